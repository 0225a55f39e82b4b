// What the compound-file readers' tests share: the committed fixtures, the
// output of an independent tool run on one of them (nothing when the tool is
// absent), the words of a text, and damaged copies of a file with the check
// that a reader answers them with text or one of its reasons, never a fault.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "extract/lecteurs.h"
#include "extract/ole.h"

namespace sorvane::extract::essai {

// The little-endian bytes of a 16-bit value, and UTF-16LE text.
inline std::string o16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string utf16(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) b += o16(static_cast<std::uint16_t>(c));
  return b;
}

// One case of a table: a file, and the text and reason expected of it.
struct CasExtrait {
  const char* nom;
  std::string fichier;
  const char* texte;
  const char* raison;
};

// Checks a table of cases: `lire` of each file gives the expected text and reason.
template <class Cas, class Lecteur>
void verifierExtraits(const Cas& cas, Lecteur lire) {
  for (const auto& c : cas) {
    auto e = lire(c.fichier);
    EXPECT_EQ(e.Texte, c.texte) << c.nom;
    EXPECT_EQ(e.Raison, c.raison) << c.nom;
  }
}

// The path of a committed fixture.
inline std::string cheminFixture(const std::string& nom) {
  return std::string(SORVANE_SOURCE) + "/internal/extract/testdata/" + nom;
}

// The bytes of a committed fixture.
inline std::string lireFixture(const std::string& nom) {
  std::ifstream in(cheminFixture(nom), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The output of `outil options 'chemin'`, or nothing when the tool is absent.
inline std::optional<std::string> sortieOutil(const std::string& outil, const std::string& options, const std::string& chemin) {
  if (std::system(("command -v " + outil + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  FILE* p = popen((outil + " " + options + " '" + chemin + "' 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string s;
  char tampon[4096];
  std::size_t n;
  while ((n = fread(tampon, 1, sizeof tampon, p)) > 0) s.append(tampon, n);
  pclose(p);
  return s;
}

// The words of a text (runs of ASCII letters and digits and of bytes of 0x80
// and above) with their counts.
inline std::map<std::string, int> motsComptes(const std::string& t) {
  std::map<std::string, int> m;
  std::string cur;
  for (unsigned char c : t) {
    if (std::isalnum(c) || c >= 0x80) {
      cur += static_cast<char>(c);
    } else if (!cur.empty()) {
      ++m[cur];
      cur.clear();
    }
  }
  if (!cur.empty()) ++m[cur];
  return m;
}

// The share of the words of `reference`, counted with repeats, that `texte` holds.
inline double couverture(const std::string& texte, const std::string& reference) {
  const auto a = motsComptes(texte), r = motsComptes(reference);
  int total = 0, trouves = 0;
  for (const auto& [mot, n] : r) {
    total += n;
    auto it = a.find(mot);
    if (it != a.end()) trouves += std::min(n, it->second);
  }
  return total == 0 ? 1.0 : static_cast<double>(trouves) / total;
}

// Copies of `f` cut after 512 bytes and on (`coupes` of them, evenly spaced),
// and `retournes` copies with `octets` bytes changed each; with `enTete`,
// every other change falls in the first 512 bytes, where the tables are.
inline std::vector<std::string> variantesAbimees(const std::string& f, std::size_t coupes, int retournes, int octets,
                                                 std::uint32_t graine, bool enTete) {
  std::vector<std::string> variantes;
  for (std::size_t n = 512; n < f.size(); n += std::max<std::size_t>(1, f.size() / coupes)) variantes.push_back(f.substr(0, n));
  for (int i = 0; i < retournes; ++i) {
    std::string v = f;
    for (int j = 0; j < octets; ++j) {
      graine = graine * 1103515245u + 12345u;
      const std::size_t pos = (enTete && j % 2 == 0) ? graine % 512 : graine % v.size();
      v[pos] = static_cast<char>(graine >> 16);
    }
    variantes.push_back(v);
  }
  return variantes;
}

// Runs `lire` (container, cap) on every variant that opens as a compound
// file and checks its answer; answers how many opened.
template <class Lecteur>
int verifierAbimes(const std::vector<std::string>& variantes, Lecteur lire, int limite) {
  const std::set<std::string> raisons = {"", "corrompu", "sans_texte", "protege", "ancien"};
  int ouverts = 0;
  for (const auto& v : variantes) {
    SourceMemoire src(v);
    auto o = ouvrirOLE(src, src.taille());
    if (!o) continue;
    ++ouverts;
    model::Extrait e;
    try {
      e = lire(*o, limite);
    } catch (const Defaut&) {
      e = sansTexte(kCorrompu);
    }
    EXPECT_TRUE(raisons.count(e.Raison)) << e.Raison;
    EXPECT_LE(e.Texte.size(), static_cast<std::size_t>(limite));
  }
  return ouverts;
}

}  // namespace sorvane::extract::essai
