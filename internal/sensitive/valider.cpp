// Shared string functions, the published checks and the masks of the finders.
#include <algorithm>
#include <array>
#include <cstdint>

#include "sensitive/trouveurs.h"

namespace sorvane::sensitive {

namespace {

// Provides the stateless helpers that turn a matched piece of text into a checked and masked
// finding. compacter() and majuscules() bring a match to the bare upper-case form that the IBAN,
// NIR and RIB checks require, since these refuse separators and lower case rather than correct
// them. The masquer functions then replace most characters with bullets. The search helpers work
// on the text before compaction, in byte offsets with exclusive ends, and finApresNCaracteres()
// leads from a compacted length back to such an offset.
constexpr std::string_view kPuce = "\xe2\x80\xa2";  // U+2022

// compacter() and finApresNCaracteres() both rely on this set. They must keep sharing it, or a
// length counted in the compacted form would no longer lead to the right place in the text.
bool separateur(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '.';
}

bool chiffre(char c) { return c >= '0' && c <= '9'; }

// `n` bullets.
std::string puces(std::size_t n) {
  std::string r;
  // A bullet takes three bytes in UTF-8, so a mask is longer in bytes than in characters: four
  // bullets make 12 bytes.
  r.reserve(n * kPuce.size());
  for (std::size_t i = 0; i < n; ++i) r += kPuce;
  return r;
}

struct Pays {
  std::string_view code;
  int longueur;
};

// Lengths cover the whole IBAN, with country code and check digits: FR has 27, that is 4 plus the
// 23 characters of the RIB.
constexpr std::array<Pays, 86> kPays{{
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24},
    {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18},
    {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28},
    {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30},
    {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21},
    {"LY", 25}, {"MA", 28}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MN", 20}, {"MR", 27},
    {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"PK", 24}, {"PL", 28}, {"PS", 29},
    {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33}, {"SA", 24}, {"SC", 31}, {"SD", 18},
    {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SO", 23}, {"ST", 25}, {"SV", 28}, {"TL", 23},
    {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20},
}};

}  // namespace

// An unlisted type, such as "telephone", "email" or a lexicon type, shares the last value, 9.
int priorite(std::string_view typ) {
  if (typ == "iban") return 0;
  if (typ == "nir") return 1;
  if (typ == "piece_identite") return 2;
  if (typ == "carte") return 3;
  if (typ == "siret") return 4;
  if (typ == "siren") return 5;
  return 9;
}

// Codes are compared in upper case only, so "fr" is as unknown as "US". The 0 means unknown and
// must not be taken for a length.
int longueurIBANAttendue(std::string_view pays) {
  for (const auto& p : kPays)
    if (p.code == pays) return p.longueur;
  return 0;
}

// Plain ASCII ranges, independent of the locale. The bytes of an accented letter are not word
// characters, so a term next to one still counts as standalone.
bool motDeCaractere(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || chiffre(c) || c == '_';
}

// The start of the text glues to nothing, and the upper bound keeps the index inside the string
// even for a `debut` past the end.
bool collePrecedent(std::string_view s, std::size_t debut) {
  return debut > 0 && debut <= s.size() && motDeCaractere(s[debut - 1]);
}

bool colleSuivant(std::string_view s, std::size_t fin) {
  return fin < s.size() && motDeCaractere(s[fin]);
}

// `fin` is exclusive, so the character looked at after the match is s[fin]: "smic" in "smic2" is
// refused because of the 2.
bool seul(std::string_view s, std::size_t debut, std::size_t fin) {
  return !collePrecedent(s, debut) && !colleSuivant(s, fin);
}

std::string compacter(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s)
    if (!separateur(c)) r += c;
  return r;
}

std::string majuscules(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// A plain substring search without word boundaries. An empty list gives false.
bool contientUnDe(std::string_view s, std::span<const std::string_view> mots) {
  return std::ranges::any_of(mots, [&](std::string_view m) { return s.find(m) != s.npos; });
}

bool motProche(std::string_view s, std::size_t debut, std::size_t fin,
               std::span<const std::string_view> mots, std::size_t distance) {
  // The offsets are unsigned: without the test, a candidate near the start of the text would wrap
  // round to a huge position. The window runs from `distance` bytes before the candidate to
  // `distance` after it, and a word cut by its edge is not found.
  std::size_t a = debut > distance ? debut - distance : 0;
  std::size_t b = std::min(s.size(), fin + distance);
  if (a >= b) return false;
  return contientUnDe(s.substr(a, b - a), mots);
}

std::vector<std::size_t> positionsTerme(std::string_view s, std::string_view terme) {
  std::vector<std::size_t> r;
  // An empty term would be found at every position.
  if (terme.empty()) return r;
  // Moves on by one byte rather than by the term's length, so overlapping occurrences are looked
  // at too.
  for (std::size_t p = s.find(terme); p != s.npos; p = s.find(terme, p + 1))
    if (seul(s, p, p + terme.size())) r.push_back(p);
  return r;
}

bool contientChiffre(std::string_view s) { return std::ranges::any_of(s, chiffre); }

// Gives the offset just after the n-th character that is not a separator: in "fr76 3000 60", the
// sixth is at index 6, so the result is 7. If there are fewer, or if n is 0, the result is the
// length of the text.
std::size_t finApresNCaracteres(std::string_view s, std::size_t n) {
  std::size_t vus = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (separateur(s[i])) continue;
    if (++vus == n) return i + 1;
  }
  return s.size();
}

std::vector<suite> suitesDeChiffres(std::string_view s) {
  std::vector<suite> r;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!chiffre(s[i])) { ++i; continue; }
    std::size_t d = i;
    while (i < s.size() && chiffre(s[i])) ++i;
    // Each run is as long as possible and its end is exclusive. Offsets are kept on 32 bits, which
    // bounds the size of the text.
    r.push_back({std::uint32_t(d), std::uint32_t(i)});
  }
  return r;
}

// Checks characters and key only; the length due for the country comes from
// longueurIBANAttendue().
bool ibanValide(std::string_view s) {
  if (s.size() < 4) return false;
  for (char c : s)
    if (!chiffre(c) && !(c >= 'A' && c <= 'Z')) return false;
  // The number is far too long for an integer, so only its remainder is carried along. A letter
  // stands for two digits, A for 10 up to Z for 35, hence the factor 100.
  unsigned reste = 0;
  auto ajouter = [&](char c) {
    if (chiffre(c)) reste = (reste * 10 + unsigned(c - '0')) % 97;
    else reste = (reste * 100 + unsigned(c - 'A' + 10)) % 97;
  };
  // The country code and key are read last, as if moved to the end. The order matters, because the
  // remainder depends on each digit's place.
  for (char c : s.substr(4)) ajouter(c);
  for (char c : s.substr(0, 4)) ajouter(c);
  return reste == 1;
}

bool nirValide(std::string_view s) {
  if (s.size() != 15) return false;
  std::string n(s.substr(0, 13));
  // Must come before the digits are read, where a letter is refused. Only offset 5 is handled, so
  // a letter elsewhere still fails.
  if (n.compare(5, 2, "2A") == 0) n.replace(5, 2, "19");
  else if (n.compare(5, 2, "2B") == 0) n.replace(5, 2, "18");
  std::uint64_t valeur = 0;
  for (char c : n) {
    if (!chiffre(c)) return false;
    valeur = valeur * 10 + std::uint64_t(c - '0');
  }
  if (!chiffre(s[13]) || !chiffre(s[14])) return false;
  std::uint64_t cle = std::uint64_t(s[13] - '0') * 10 + std::uint64_t(s[14] - '0');
  // For 1850578006084 the remainder is 6, so the key must be 91. With 2A read as 19, 2900119004012
  // leaves 95 and the key is 02.
  return cle == 97 - valeur % 97;
}

int lettreRIB(char c) {
  if (c >= 'A' && c <= 'I') return c - 'A' + 1;
  if (c >= 'J' && c <= 'R') return c - 'J' + 1;
  // The last group starts at 2, not 1, because it has only eight letters: S is 2 and Z is 9.
  if (c >= 'S' && c <= 'Z') return c - 'S' + 2;
  return -1;
}

bool ribValide(std::string_view s) {
  if (s.size() != 23) return false;
  // Each part read as a decimal number modulo 97, a letter by its RIB value.
  auto lire = [](std::string_view partie, long& valeur) {
    valeur = 0;
    for (char c : partie) {
      int v = chiffre(c) ? c - '0' : lettreRIB(c);
      if (v < 0) return false;
      // Reducing at each digit keeps the value small and leaves the final sum modulo 97 unchanged.
      valeur = (valeur * 10 + v) % 97;
    }
    return true;
  };
  long banque, guichet, compte;
  if (!lire(s.substr(0, 5), banque) || !lire(s.substr(5, 5), guichet) || !lire(s.substr(10, 11), compte))
    return false;
  if (!chiffre(s[21]) || !chiffre(s[22])) return false;
  long cle = (s[21] - '0') * 10 + (s[22] - '0');
  // For 30006 00001 12345678901 89 the parts leave 33, 1 and 21: 89 * 33 + 15 + 63 + 89 = 3104,
  // which is 32 * 97.
  return (89 * banque + 15 * guichet + 3 * compte + cle) % 97 == 0;
}

bool luhn(std::string_view s) {
  if (s.empty()) return false;
  int somme = 0;
  // Read from the right, the last digit counts as it is and every second one is doubled. Starting
  // from the left would give another sum for an odd length.
  bool doubler = false;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (!chiffre(*it)) return false;
    int d = *it - '0';
    if (doubler) {
      d *= 2;
      // Same as adding the two digits of the product: 7 gives 14, then 5.
      if (d > 9) d -= 9;
    }
    somme += d;
    doubler = !doubler;
  }
  return somme % 10 == 0;
}

// Numbers with this prefix follow their own rule, a digit sum divisible by 5: 35600000000001 adds
// up to 15 and passes, though Luhn refuses it. The length is not checked here.
bool siretValide(std::string_view s) {
  if (s.starts_with("356000000")) {
    int somme = 0;
    for (char c : s) {
      if (!chiffre(c)) return false;
      somme += c - '0';
    }
    return somme % 5 == 0;
  }
  return luhn(s);
}

// Here `debut` and `fin` are numbers of characters to keep, not offsets. Each is capped at 4
// whatever the caller asks.
std::string masquerNombre(std::string_view s, std::size_t debut, std::size_t fin) {
  debut = std::min<std::size_t>(debut, 4);
  fin = std::min<std::size_t>(fin, 4);
  // When the kept ends would meet or overlap, the whole value is hidden instead.
  if (debut + fin >= s.size()) return puces(s.size());
  std::string r(s.substr(0, debut));
  r += puces(s.size() - debut - fin);
  r += s.substr(s.size() - fin);
  return r;
}

std::string masquerIBAN(std::string_view s) {
  // With fewer than eight characters, the first four and the last four would overlap.
  if (s.size() < 8) return puces(s.size());
  std::string r(s.substr(0, 4));
  r += ' ';
  // Two fixed groups of bullets whatever the country, so the mask does not give the length away.
  r += puces(4);
  r += ' ';
  r += puces(4);
  r += ' ';
  r += s.substr(s.size() - 4);
  return r;
}

std::string masquerEmail(std::string_view s) {
  // The last "@" separates the parts, and nothing can be kept if no character comes before it.
  std::size_t i = s.rfind('@');
  if (i == s.npos || i == 0) return puces(s.size());
  std::string r(s.substr(0, 1));
  r += puces(i - 1);
  r += '@';
  std::string_view domaine = s.substr(i + 1);
  std::size_t point = domaine.rfind('.');
  if (point == domaine.npos) {
    r += puces(domaine.size());
  } else {
    r += puces(point);
    r += domaine.substr(point);
  }
  return r;
}

}  // namespace sorvane::sensitive
