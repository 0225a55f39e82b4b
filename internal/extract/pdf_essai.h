// What the PDF readers' tests share: zlib data, big-endian fields, and a
// PDF written in memory object by object with its cross-reference sections.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane::extract::essai {

inline std::string zlib(std::string_view s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}

inline std::string be(std::uint64_t v, int largeur) {
  std::string s;
  for (int i = largeur - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// A PDF written in memory: objects at known offsets, then sections.
struct fabrique {
  std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::size_t> section;  // objects written since the last section

  std::size_t obj(int n, std::string_view corps) {
    const std::size_t off = s.size();
    section[n] = off;
    s += std::to_string(n) + " 0 obj\n" + std::string(corps) + "\nendobj\n";
    return off;
  }
  std::size_t flux(int n, std::string_view dico, std::string_view donnees) {
    const std::size_t off = s.size();
    section[n] = off;
    s += std::to_string(n) + " 0 obj\n" + std::string(dico) + "\nstream\n" + std::string(donnees) +
         "\nendstream\nendobj\n";
    return off;
  }
  void base() {
    obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    obj(2, "<</Type /Pages /Kids [] /Count 0>>");
  }
  // A classic table of the section's objects (one subsection per run), its
  // trailer, and the startxref; gives the table's offset.
  std::size_t table(std::string_view trailer, std::string_view fin = "\r\n") {
    const std::size_t off = s.size();
    s += "xref\n";
    auto it = section.begin();
    while (it != section.end()) {
      auto fin_run = it;
      int n = it->first;
      while (fin_run != section.end() && fin_run->first == n) {
        ++fin_run;
        ++n;
      }
      s += std::to_string(it->first) + " " + std::to_string(n - it->first) + "\n";
      for (; it != fin_run; ++it) {
        char e[32];
        std::snprintf(e, sizeof e, "%010zu 00000 n", it->second);
        s += e + std::string(fin);
      }
    }
    s += "trailer\n" + std::string(trailer) + "\nstartxref\n" + std::to_string(off) + "\n%%EOF\n";
    section.clear();
    return off;
  }
  // A cross-reference stream (W 1 4 2) of the section's objects and the
  // given compressed entries (number, stream, index), then startxref.
  std::size_t fluxXref(int n, std::string_view extra, const std::map<int, std::pair<int, int>>& comprimes = {}) {
    const std::size_t off = s.size();
    section[n] = off;
    std::map<int, std::string> lignes;
    for (const auto& [num, o] : section) lignes[num] = "\x01" + be(o, 4) + be(0, 2);
    for (const auto& [num, p] : comprimes) lignes[num] = "\x02" + be(static_cast<std::uint64_t>(p.first), 4) +
                                                         be(static_cast<std::uint64_t>(p.second), 2);
    std::string index, donnees;
    for (const auto& [num, l] : lignes) {
      index += std::to_string(num) + " 1 ";
      donnees += l;
    }
    s += std::to_string(n) + " 0 obj\n<</Type /XRef /W [1 4 2] /Index [" + index + "] /Size " +
         std::to_string(lignes.rbegin()->first + 1) + " /Length " + std::to_string(donnees.size()) + " " +
         std::string(extra) + ">>\nstream\n" + donnees + "\nendstream\nendobj\nstartxref\n" + std::to_string(off) +
         "\n%%EOF\n";
    section.clear();
    return off;
  }
};

// A bare CFF font program written in memory: header, one font name, a Top
// DICT, the String INDEX, the charset and the Encoding (each either predefined,
// by its number, or the given bytes), and n one-byte glyph programs.
struct programmeCFF {
  std::vector<std::string> chaines;  // string ids 391 on
  int jeuPredefini = 0;              // used when `jeu` is empty
  std::string jeu;
  int encodagePredefini = 0;  // used when `encodage` is empty
  std::string encodage;
  int glyphes = 4;
  std::string dicoEnTete;  // Top DICT bytes before the offsets
  std::uint8_t majeure = 1;

  static std::string index(const std::vector<std::string>& entrees) {
    if (entrees.empty()) return be(0, 2);
    std::string donnees, offsets = be(1, 4);
    for (const auto& e : entrees) {
      donnees += e;
      offsets += be(donnees.size() + 1, 4);
    }
    return be(entrees.size(), 2) + "\x04" + offsets + donnees;
  }
  // An offset operand: the five-byte integer form, so the DICT's size is fixed.
  static std::string entier(std::uint32_t v) { return "\x1d" + be(v, 4); }

  std::string octets() const {
    const std::string tete = {static_cast<char>(majeure), 0, 4, 4};
    const std::string noms = index({"ABCDEF+CMR10"});
    const std::size_t tailleDico = dicoEnTete.size() + 3 * 6;
    const std::string vide(tailleDico, ' ');
    const std::string chainesIdx = index(chaines);
    const std::size_t posJeu = tete.size() + noms.size() + index({vide}).size() + chainesIdx.size();
    const std::size_t posEnc = posJeu + jeu.size();
    const std::size_t posCs = posEnc + encodage.size();
    const std::string dico = dicoEnTete + entier(jeu.empty() ? jeuPredefini : posJeu) + "\x0f" +
                             entier(encodage.empty() ? encodagePredefini : posEnc) + "\x10" + entier(posCs) + "\x11";
    return tete + noms + index({dico}) + chainesIdx + jeu + encodage +
           index(std::vector<std::string>(glyphes, "\x0e"));
  }
};

}  // namespace sorvane::extract::essai
