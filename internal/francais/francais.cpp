/*
 * Turns French text into plain, comparable index words and measures how far apart two words lie.
 * Plier lower-cases and folds the characters, Decouper cuts the folded text into runs of letters
 * or digits, and Mots drops the stop words and passes what is left to Racine. EstMotVide compares
 * folded forms, so it belongs after Plier or Decouper. Distance works alone on code points and
 * folds nothing. The elision and stop-word sets are built on first use and stay unchanged
 * afterwards.
 */
#include "francais/francais.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <memory_resource>

#include "texte/texte.h"

namespace sorvane::francais {

namespace {

constexpr std::int32_t kRemplacement = 0xFFFD;

// The replacement text of a lower-case character, empty when it stays itself.
std::string_view replie(std::int32_t cp) {
  switch (cp) {
    case 0xE0: case 0xE2: case 0xE4: case 0xE1: case 0xE3: case 0xE5: return "a";
    case 0xE7: return "c";
    case 0xE9: case 0xE8: case 0xEA: case 0xEB: return "e";
    case 0xEE: case 0xEF: case 0xED: case 0xEC: return "i";
    case 0xF4: case 0xF6: case 0xF3: case 0xF2: case 0xF5: case 0xF8: return "o";
    case 0xF9: case 0xFB: case 0xFC: case 0xFA: return "u";
    case 0xFF: case 0xFD: return "y";
    case 0xF1: return "n";
    case 0x153: return "oe";
    case 0xE6: return "ae";
    case 0xDF: return "ss";
    case 0x2019: case 0x2018: case 0x2BC: case 0x60: return "'";
    default: return {};
  }
}

const std::unordered_set<std::string>& elisions() {
  static const std::unordered_set<std::string> t = {
      "l", "d", "j", "m", "n", "s", "t", "c", "qu", "jusqu", "lorsqu", "puisqu", "quoiqu"};
  return t;
}

bool finit(std::string_view mot, std::string_view fin) {
  return mot.size() >= fin.size() && mot.substr(mot.size() - fin.size()) == fin;
}

// The code points of a word, invalid bytes as U+FFFD.
std::pmr::vector<std::int32_t> points(std::string_view s, std::pmr::memory_resource* r) {
  std::pmr::vector<std::int32_t> p(r);
  // A code point takes at least one byte, so the byte count is room enough.
  p.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t cp = texte::decoder(s, i);
    p.push_back(cp < 0 ? kRemplacement : cp);
  }
  return p;
}

}  // namespace

bool EstLettre(std::int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool EstChiffre(std::int32_t cp) { return utf8proc_category(cp) == UTF8PROC_CATEGORY_ND; }

std::string Plier(std::string_view s) {
  // One case mapping for the whole program; invalid bytes survive it and are
  // replaced here.
  const std::string bas = texte::minuscules(s);
  std::string o;
  o.reserve(bas.size());
  for (std::size_t i = 0; i < bas.size();) {
    const std::int32_t cp = texte::decoder(bas, i);
    if (cp < 0) {
      texte::encoder(o, kRemplacement);
      continue;
    }
    // The text is already lower-case here, so replie needs no capitals: "É" has become "é" and
    // gives "e".
    if (const auto r = replie(cp); !r.empty())
      o += r;
    else
      texte::encoder(o, cp);
  }
  return o;
}

std::vector<std::string> Decouper(std::string_view s) {
  const std::string plie = Plier(s);
  std::vector<std::string> mots;
  std::string mot;
  bool chiffres = false;  // kind of the current word
  auto emettre = [&] {
    if (!mot.empty()) mots.push_back(std::move(mot));
    // A moved-from string has no specified content, so it is emptied before the next word.
    mot.clear();
  };
  for (std::size_t i = 0; i < plie.size();) {
    const std::size_t debut = i;
    const std::int32_t cp = texte::decoder(plie, i);  // never negative after Plier
    const bool lettre = EstLettre(cp), chiffre = !lettre && EstChiffre(cp);
    if (lettre || chiffre) {
      // A switch between letters and digits ends the word without any separator: "v2" gives "v"
      // and "2".
      if (!mot.empty() && chiffres != chiffre) emettre();
      chiffres = chiffre;
      mot.append(plie, debut, i - debut);
    } else if (cp == '\'') {
      // The look-ahead moves a copy, so the letter after the apostrophe is still read by the next
      // turn. In "c'est" the "c" is cleared; in "aujourd'hui" the first part is no elision and is
      // emitted.
      std::size_t j = i;
      const bool lettreSuit = j < plie.size() && EstLettre(texte::decoder(plie, j));
      if (lettreSuit && elisions().contains(mot))
        mot.clear();
      else
        emettre();
    } else {
      emettre();
    }
  }
  emettre();
  return mots;
}

std::string Racine(std::string_view mot) {
  std::size_t i = 0;
  if (mot.size() <= 3 || !EstLettre(texte::decoder(mot, i))) return std::string(mot);
  // Tested before "aux", which would turn "bateaux" into "bateal"; here only the x goes.
  if (finit(mot, "eaux")) return std::string(mot.substr(0, mot.size() - 1));
  // Longer words only, counted in bytes: "journaux" gives "journ" + "al", while "taux" falls
  // through to the last rule and gives "tau".
  if (finit(mot, "aux") && mot.size() > 5) return std::string(mot.substr(0, mot.size() - 3)) + "al";
  if (finit(mot, "ss")) return std::string(mot);
  if (finit(mot, "s") || finit(mot, "x")) return std::string(mot.substr(0, mot.size() - 1));
  return std::string(mot);
}

std::vector<std::string> Mots(std::string_view s) {
  std::vector<std::string> mots;
  for (const auto& m : Decouper(s))
    if (!EstMotVide(m)) mots.push_back(Racine(m));
  return mots;
}

int Distance(std::string_view a, std::string_view b, int borne) {
  // Words are short: their code points and rows live on the stack.
  std::array<std::byte, 4096> pile;
  std::pmr::monotonic_buffer_resource memoire(pile.data(), pile.size());
  const auto x = points(a, &memoire), y = points(b, &memoire);
  const int n = static_cast<int>(x.size()), m = static_cast<int>(y.size());
  // Each missing character costs at least one edit, so the lengths alone can settle it.
  if (std::abs(n - m) > borne) return borne + 1;
  // Three rows suffice: avant is row i-2, prec row i-1 and cour the row being filled.
  std::pmr::vector<int> avant(m + 1, 0, &memoire), prec(m + 1, 0, &memoire), cour(m + 1, 0, &memoire);
  for (int j = 0; j <= m; ++j) prec[j] = j;
  for (int i = 1; i <= n; ++i) {
    cour[0] = i;
    int plusPetit = i;
    for (int j = 1; j <= m; ++j) {
      int c = std::min({prec[j - 1] + (x[i - 1] != y[j - 1] ? 1 : 0), cour[j - 1] + 1, prec[j] + 1});
      // Swapped neighbours cost one edit from row i-2: "ab" to "ba" takes avant[0] + 1 = 1.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) c = std::min(c, avant[j - 2] + 1);
      cour[j] = c;
      plusPetit = std::min(plusPetit, c);
    }
    // Later rows cannot come back under the bound. A transposition skips this row, but its cost,
    // avant + 1, was also offered to this row as a deletion.
    if (plusPetit > borne) return borne + 1;
    std::swap(avant, prec);
    std::swap(prec, cour);
  }
  return prec[m];
}

std::unordered_set<std::string> ensemble(std::string_view mots) {
  std::unordered_set<std::string> e;
  std::size_t i = 0;
  auto blanc = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < mots.size()) {
    while (i < mots.size() && blanc(mots[i])) ++i;
    const std::size_t debut = i;
    while (i < mots.size() && !blanc(mots[i])) ++i;
    if (i > debut) e.insert(Plier(mots.substr(debut, i - debut)));
  }
  return e;
}

const std::unordered_set<std::string>& MotsVides() {
  static const std::unordered_set<std::string> t = ensemble(
      "le la les un une des de du d l au aux a à et ou en dans pour par sur sous avec sans ce ces cet cette "
      "son sa ses leur leurs mon ma mes ton ta tes notre nos votre vos qui que quoi dont ne pas plus se y il "
      "elle ils elles on nous vous je tu est sont entre chez vers comme mais donc car si tout tous toute "
      "toutes the of and for");
  return t;
}

bool EstMotVide(std::string_view mot) { return MotsVides().contains(std::string(mot)); }

}  // namespace sorvane::francais
