// Whether a decoded PDF text is worth keeping: letters, word shapes and
// character classes only, no dictionary and no language.
#include <utf8proc.h>

#include <string_view>
#include <vector>

#include "extract/pdf_polices.h"
#include "texte/texte.h"

namespace sorvane::extract {
namespace {

// The code points of a UTF-8 text; an invalid byte counts as U+FFFD.
std::vector<char32_t> caracteres(std::string_view s) {
  std::vector<char32_t> r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The loop has no step of its own: decoder must move i forward, on an invalid byte too, or
    // this would never end.
    std::int32_t c = texte::decoder(s, i);
    r.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return r;
}

utf8proc_category_t categorie(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

bool estChiffre(char32_t c) {
  if (c < 0x100) return c >= U'0' && c <= U'9';
  return categorie(c) == UTF8PROC_CATEGORY_ND;
}

bool ponctuationPlausible(char32_t c) {
  constexpr std::u32string_view kPonctuation = U".,;:!?'\"()-/%&+*=_[]\u00B0\u20AC$@";
  return kPonctuation.find(c) != std::u32string_view::npos;
}

}  // namespace

// Refuses control characters, surrogates and values past U+10FFFF. Zero is refused with them,
// which lets policeDoc::traduire read a zero slot of an encoding table as no character.
bool caractereUtile(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c <= 0x10FFFF;
}

bool estLettreTexte(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
  if (c == 0x152 || c == 0x153) return true;
  // Between U+0100 and U+036F only the two oe ligatures above count as letters, so U+0101 breaks a
  // word. From U+0370 on, the Unicode category decides.
  if (c < 0x370 || c > 0x10FFFF) return false;
  switch (categorie(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

mesureLisible mesurerLisible(std::string_view texte) {
  const auto cs = caracteres(texte);
  mesureLisible m;
  m.caracteres = cs.size();
  std::size_t suite = 0;
  for (char32_t c : cs) {
    auto cat = categorie(c);
    // Combining marks and format characters leave the run as it stands, so a soft hyphen inside a
    // word does not cut it.
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_CF) continue;
    ++m.total;
    bool lettre = estLettreTexte(c);
    if (lettre || estChiffre(c) || c == U' ' || ponctuationPlausible(c)) ++m.plausibles;
    if (lettre) {
      ++suite;
      // The fourth letter brings in the three before it: "abc" adds 0, "abcd" adds 4, "abcde" adds
      // 5.
      if (suite == 4) m.lettresMots += 4;
      else if (suite > 4) ++m.lettresMots;
    } else {
      suite = 0;
    }
  }
  return m;
}

// A fifth of the counted characters must be letters in runs of four or more, and seven tenths must
// be plausible. "abcd ##^^" has 4 such letters of 9 (20 >= 9) but 5 plausible ones (50 < 63), so
// it fails.
bool lisible(std::string_view texte, std::size_t minimum) {
  if (texte.size() < minimum) return false;  // fewer bytes, fewer characters
  const mesureLisible m = mesurerLisible(texte);
  if (m.caracteres < minimum) return false;
  return m.lettresMots * 5 >= m.total && m.plausibles * 10 >= m.total * 7;
}

mesurePlausible mesurerPlausible(std::string_view texte) {
  const auto cs = caracteres(texte);
  mesurePlausible m;
  for (char32_t c : cs)
    if (c > 0x24F && estLettreTexte(c)) ++m.horsLatin;
  std::size_t i = 0;
  while (i < cs.size()) {
    if (!estLettreTexte(cs[i])) {
      ++i;
      continue;
    }
    std::size_t debut = i;
    bool latin = true;
    while (i < cs.size() && estLettreTexte(cs[i])) {
      if (cs[i] > 0x24F) latin = false;
      ++i;
    }
    // Runs of one or two letters are not judged. A longer run with a single letter above U+024F
    // counts in mots but not in latins.
    if (i - debut < 3) continue;
    ++m.mots;
    if (!latin) continue;
    ++m.latins;
    if (motProbable(std::span<const char32_t>(cs).subspan(debut, i - debut))) ++m.probables;
  }
  return m;
}

// Only a text with at least four words, half of them Latin, is judged on word shapes; anything
// else passes, an empty text included. With five Latin words, four probable ones pass (40 >= 35)
// and three do not (30 < 35).
bool plausible(std::string_view texte) {
  const mesurePlausible m = mesurerPlausible(texte);
  if (m.horsLatin >= 20) return true;
  if (m.mots >= 4 && m.latins * 2 >= m.mots) return m.probables * 10 >= m.latins * 7;
  return true;
}

// What is not a vowel counts as a consonant. "strengths" fails on the five letters after its e,
// "bcdfa" passes with four before its vowel, and an empty word fails for want of one.
bool motProbable(std::span<const char32_t> mot) {
  int consonnes = 0;
  bool voyelle = false;
  for (char32_t c : mot) {
    if (estVoyelle(c)) {
      consonnes = 0;
      voyelle = true;
    } else if (++consonnes >= 5) {
      return false;
    }
  }
  return voyelle;
}

bool estVoyelle(char32_t c) {
  char32_t m = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  if (m == U'a' || m == U'e' || m == U'i' || m == U'o' || m == U'u' || m == U'y') return true;
  return (c >= 0xC0 && c <= 0xC6) || (c >= 0xC8 && c <= 0xCF) || (c >= 0xD2 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xDD) || (c >= 0xE0 && c <= 0xE6) || (c >= 0xE8 && c <= 0xEF) ||
         (c >= 0xF2 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFD) || c == 0x152 || c == 0x153;
}

bool recevable(std::string_view texte, double ratio) {
  // Written as a negation so that a NaN ratio is refused too.
  if (!(ratio >= 0.6)) return false;
  if (caracteres(texte).size() < 12) return false;
  return lisible(texte, 12) || plausible(texte);
}

}  // namespace sorvane::extract
