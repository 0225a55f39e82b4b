// Right-to-left lines stored in visual order put back into reading order:
// Hebrew final forms beginning words tell a reversed text, and each line is
// reversed by clusters with its left-to-right runs restored.
#include <utf8proc.h>

#include "extract/pdf_texte.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

utf8proc_category_t categorie(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

bool estLettre(char32_t c) {
  switch (categorie(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Spacing combining marks (category Mc) are not counted, so in inverser they form clusters of
// their own.
bool estMarque(char32_t c) {
  const auto k = categorie(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_ME;
}

bool nonEspacante(char32_t c) { return categorie(c) == UTF8PROC_CATEGORY_MN; }

bool estLettreHebreu(char32_t c) { return c >= 0x05D0 && c <= 0x05EA; }

// A negative result from the decoder becomes U+FFFD, so a line that is turned comes back with that
// character in place of the unreadable bytes.
std::u32string versU32(std::string_view s) {
  std::u32string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t c = texte::decoder(s, i);
    r.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return r;
}

std::string versUTF8(std::u32string_view s) {
  std::string r;
  r.reserve(s.size() * 2);
  for (const char32_t c : s) texte::encoder(r, static_cast<std::int32_t>(c));
  return r;
}

}  // namespace

bool estDroiteGauche(char32_t c) {
  return (c >= 0x0590 && c <= 0x05FF) || (c >= 0x0600 && c <= 0x07BF) || (c >= 0x0860 && c <= 0x08FF) ||
         (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

bool estFinaleHebreu(char32_t c) { return c == 0x05DA || c == 0x05DD || c == 0x05DF || c == 0x05E3 || c == 0x05E5; }

// Digits count as left-to-right even inside the Arabic block: U+0663 satisfies both this test and
// estDroiteGauche. Below U+0100 only 0 to 9 are digits, so superscript two is refused.
bool estGaucheDroite(char32_t c) {
  if (c < 0x100 && c >= U'0' && c <= U'9') return true;
  if (c >= 0x100 && categorie(c) == UTF8PROC_CATEGORY_ND) return true;
  return estLettre(c) && !estDroiteGauche(c);
}

// Both neighbours must be left-to-right: the point of "3.1" joins, while the one opening ".1" does
// not.
bool estLiantLatin(std::u32string_view s, std::size_t i) {
  if (i == 0 || i + 1 >= s.size()) return false;
  if (std::u32string_view(U"'+,-./:").find(s[i]) == std::u32string_view::npos) return false;
  return estGaucheDroite(s[i - 1]) && estGaucheDroite(s[i + 1]);
}

bool aDuBidi(std::string_view texte) {
  for (std::size_t i = 0; i < texte.size();) {
    const std::int32_t c = texte::decoder(texte, i);
    if (c >= 0 && estDroiteGauche(static_cast<char32_t>(c))) return true;
  }
  return false;
}

// Needs at least three final forms at word edges and strictly more at beginnings than at ends. Two
// reversed words alone give 2 + 0 and are refused; two beginnings against two ends reach 4 but
// tie, and are refused too.
bool ecritALEnvers(std::string_view texte) {
  int debuts = 0, fins = 0;
  std::size_t lettres = 0;
  char32_t premiere = 0, derniere = 0;
  auto clore = [&] {
    // In a one-letter word the same letter would count as both beginning and end.
    if (lettres >= 2) {
      debuts += estFinaleHebreu(premiere);
      fins += estFinaleHebreu(derniere);
    }
    lettres = 0;
  };
  for (std::size_t i = 0; i < texte.size();) {
    const std::int32_t lu = texte::decoder(texte, i);
    const char32_t c = lu < 0 ? U'\uFFFD' : static_cast<char32_t>(lu);
    if (estLettreHebreu(c)) {
      if (lettres == 0) premiere = c;
      derniere = c;
      ++lettres;
    } else if (!nonEspacante(c)) {
      clore();
    }
  }
  clore();
  return debuts + fins >= 3 && debuts > fins;
}

std::u32string inverser(std::u32string_view s) {
  std::vector<std::u32string_view> grappes;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i + 1;
    while (j < s.size() && estMarque(s[j])) ++j;
    grappes.push_back(s.substr(i, j - i));
    i = j;
  }
  std::u32string r;
  r.reserve(s.size());
  for (auto g = grappes.rbegin(); g != grappes.rend(); ++g) r += *g;
  return r;
}

void remettreLatin(std::u32string& s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!estGaucheDroite(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && (estGaucheDroite(s[j]) || estLiantLatin(s, j))) ++j;
    // The run is a separate string, so replacing part of s does not disturb it; having the same
    // length, it leaves j just past the run.
    const std::u32string run = inverser(std::u32string_view(s).substr(i, j - i));
    s.replace(i, j - i, run);
    i = j;
  }
}

std::string retournerLigne(std::string_view ligne) {
  if (ligne.empty()) return std::string(ligne);
  const std::u32string s = versU32(ligne);
  std::size_t droite = 0, gauche = 0;
  for (const char32_t c : s) {
    // Right-to-left digits fail estLettre and so are counted on the left side.
    if (estDroiteGauche(c) && estLettre(c)) ++droite;
    else if (estGaucheDroite(c)) ++gauche;
  }
  if (droite == 0) return std::string(ligne);
  // Left-to-right characters dominate: only the right-to-left stretches turn and the rest keeps
  // its place. A tie goes to the full reversal below.
  if (droite < gauche) {
    std::u32string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      if (!estDroiteGauche(s[i])) {
        r.push_back(s[i++]);
        continue;
      }
      // Spaces are taken in so that neighbouring Hebrew words turn as one stretch and swap places;
      // those at its end are put back after it.
      std::size_t j = i + 1;
      while (j < s.size() && (estDroiteGauche(s[j]) || nonEspacante(s[j]) || s[j] == U' ')) ++j;
      std::size_t fin = j;
      while (fin > i && s[fin - 1] == U' ') --fin;
      r += inverser(std::u32string_view(s).substr(i, fin - i));
      r.append(j - fin, U' ');
      i = j;
    }
    return versUTF8(r);
  }
  // The full reversal also turns numbers and Latin words, "3.14" into "41.3", so this second pass
  // must follow it.
  std::u32string r = inverser(s);
  remettreLatin(r);
  return versUTF8(r);
}

// The decision is made once on the whole text, since a single line may hold fewer than three final
// forms; then every line is turned.
std::string ordreLogique(std::string_view texte) {
  if (!aDuBidi(texte) || !ecritALEnvers(texte)) return std::string(texte);
  std::string r;
  r.reserve(texte.size());
  for (std::size_t debut = 0;;) {
    const std::size_t fin = texte.find('\n', debut);
    r += retournerLigne(texte.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
    if (fin == std::string_view::npos) break;
    r.push_back('\n');
    debut = fin + 1;
  }
  return r;
}

}  // namespace sorvane::extract
