// A tiny compound-file writer for the tests: streams and storages laid out
// in regular sectors or in the mini stream, with every table (FAT, mini FAT,
// directory, header) open to changes before the bytes are produced, so that
// tests can build looping, crossed or truncated files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane::extract::essai {

constexpr std::uint32_t kLibre = 0xFFFFFFFF;
constexpr std::uint32_t kFin = 0xFFFFFFFE;
constexpr std::uint32_t kSecteurFat = 0xFFFFFFFD;

struct EntreeT {
  std::u16string nom;
  std::uint8_t typ = 2;
  std::uint32_t gauche = kLibre, droite = kLibre, enfant = kLibre;
  std::uint32_t debut = kFin;
  std::uint64_t taille = 0;
};

class CFB {
 public:
  explicit CFB(unsigned decalage = 9) : decal(decalage), ss(1u << decalage) {
    EntreeT r;
    r.nom = u"Root Entry";
    r.typ = 5;
    dir.push_back(r);
  }

  // Sectors holding `d`, chained in the FAT; returns the first (kFin when empty).
  std::uint32_t chaine(const std::string& d) {
    if (d.empty()) return kFin;
    std::uint32_t premier = static_cast<std::uint32_t>(secteurs.size());
    for (std::size_t o = 0; o < d.size(); o += ss) {
      std::string s = d.substr(o, ss);
      s.resize(ss, '\0');
      secteurs.push_back(s);
      fat.push_back(static_cast<std::uint32_t>(secteurs.size()));
    }
    fat.back() = kFin;
    return premier;
  }

  // Adds a stream (to the mini stream when smaller than the cutoff) and
  // returns its directory index; it is not linked in any tree.
  std::uint32_t flux(const std::u16string& nom, const std::string& d) {
    EntreeT e;
    e.nom = nom;
    e.taille = d.size();
    if (d.size() < coupure) {
      e.debut = static_cast<std::uint32_t>(mini.size() / 64);
      for (std::size_t o = 0; o < d.size(); o += 64) {
        std::string s = d.substr(o, 64);
        s.resize(64, '\0');
        mini += s;
        minifat.push_back(static_cast<std::uint32_t>(mini.size() / 64));
      }
      if (!d.empty()) minifat.back() = kFin;
    } else {
      e.debut = chaine(d);
    }
    dir.push_back(e);
    return static_cast<std::uint32_t>(dir.size() - 1);
  }

  // Adds a storage and returns its index.
  std::uint32_t stockage(const std::u16string& nom) {
    EntreeT e;
    e.nom = nom;
    e.typ = 1;
    e.debut = 0;
    dir.push_back(e);
    return static_cast<std::uint32_t>(dir.size() - 1);
  }

  // Links `membres` under `parent` as a chain of right siblings.
  void lier(std::uint32_t parent, const std::vector<std::uint32_t>& membres) {
    if (membres.empty()) return;
    dir[parent].enfant = membres[0];
    for (std::size_t i = 0; i + 1 < membres.size(); ++i) dir[membres[i]].droite = membres[i + 1];
  }

  // Reserves the first sectors of the file for the FAT (before any chain).
  void reserverFat(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      secteursFat.push_back(static_cast<std::uint32_t>(secteurs.size()));
      secteurs.emplace_back(ss, '\0');
      fat.push_back(kSecteurFat);
    }
  }

  // Places the mini stream, the mini FAT, the directory and the FAT in sectors.
  void disposer() {
    dir[0].debut = chaine(mini);
    dir[0].taille = mini.size();
    std::string mf;
    for (auto v : minifat) mf += mot(v);
    debutMiniFat = chaine(mf);
    nbMiniFat = static_cast<std::uint32_t>((mf.size() + ss - 1) / ss);
    std::size_t nEntrees = std::max<std::size_t>(dir.size(), 1);
    debutDir = chaine(std::string((nEntrees * 128 + ss - 1) / ss * ss, '\0'));
    secteursDir = static_cast<std::uint32_t>(secteurs.size()) - debutDir;
    while (secteursFat.empty() || secteurs.size() * 4 > secteursFat.size() * ss) {
      secteursFat.push_back(static_cast<std::uint32_t>(secteurs.size()));
      secteurs.emplace_back(ss, '\0');
      fat.push_back(kSecteurFat);
    }
    fat.resize(secteursFat.size() * ss / 4, kLibre);
    nbFat = static_cast<std::uint32_t>(secteursFat.size());
  }

  // The file's bytes, from the tables as they stand.
  std::string octets() const {
    std::string h(512, '\0');
    const std::string sig = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    h.replace(0, 8, sig);
    poser16(h, 24, 0x3E);
    poser16(h, 26, decal == 12 ? 4 : 3);
    poser16(h, 28, 0xFFFE);
    poser16(h, 30, static_cast<std::uint16_t>(decal));
    poser16(h, 32, 6);
    poser32(h, 44, nbFat);
    poser32(h, 48, debutDir);
    poser32(h, 56, coupure);
    poser32(h, 60, debutMiniFat);
    poser32(h, 64, nbMiniFat);
    poser32(h, 68, debutDifat);
    poser32(h, 72, 0);
    for (std::size_t i = 0; i < 109; ++i) poser32(h, 76 + 4 * i, i < secteursFat.size() ? secteursFat[i] : kLibre);
    std::vector<std::string> s = secteurs;
    for (std::size_t i = 0; i < secteursFat.size(); ++i) {
      for (std::size_t j = 0; j < ss / 4; ++j) poser32(s[secteursFat[i]], 4 * j, fat[i * ss / 4 + j]);
    }
    std::string d;
    for (const auto& e : dir) d += entree(e);
    for (std::size_t i = 0; i < secteursDir && i * ss < d.size() && debutDir + i < s.size(); ++i) {
      std::string part = d.substr(i * ss, ss);
      s[debutDir + i].replace(0, part.size(), part);
    }
    std::string f = h;
    if (ss > 512) f.resize(ss, '\0');
    for (const auto& x : s) f += x;
    return f;
  }

  static std::string mot(std::uint32_t v) {
    std::string s(4, '\0');
    poser32(s, 0, v);
    return s;
  }
  static void poser16(std::string& s, std::size_t o, std::uint16_t v) {
    s[o] = static_cast<char>(v & 0xFF);
    s[o + 1] = static_cast<char>(v >> 8);
  }
  static void poser32(std::string& s, std::size_t o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[o + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static void poser64(std::string& s, std::size_t o, std::uint64_t v) {
    poser32(s, o, static_cast<std::uint32_t>(v));
    poser32(s, o + 4, static_cast<std::uint32_t>(v >> 32));
  }

  unsigned decal;
  std::size_t ss;
  std::uint32_t coupure = 4096;
  std::vector<std::string> secteurs;
  std::vector<std::uint32_t> fat, minifat, secteursFat;
  std::string mini;
  std::vector<EntreeT> dir;
  std::uint32_t debutDir = kFin, secteursDir = 0, debutMiniFat = kFin, nbMiniFat = 0, nbFat = 0;
  std::uint32_t debutDifat = kFin;

 private:
  static std::string entree(const EntreeT& e) {
    std::string b(128, '\0');
    std::size_t n = std::min<std::size_t>(e.nom.size(), 31);
    for (std::size_t i = 0; i < n; ++i) poser16(b, 2 * i, static_cast<std::uint16_t>(e.nom[i]));
    poser16(b, 64, static_cast<std::uint16_t>(2 * (n + 1)));
    b[66] = static_cast<char>(e.typ);
    b[67] = 1;
    poser32(b, 68, e.gauche);
    poser32(b, 72, e.droite);
    poser32(b, 76, e.enfant);
    poser32(b, 116, e.debut);
    poser64(b, 120, e.taille);
    return b;
  }
};

// A well-formed file holding the named streams directly under the root.
inline std::string fichierSimple(const std::vector<std::pair<std::u16string, std::string>>& flux, unsigned decalage = 9) {
  CFB c(decalage);
  std::vector<std::uint32_t> ids;
  for (const auto& [nom, d] : flux) ids.push_back(c.flux(nom, d));
  c.lier(0, ids);
  c.disposer();
  return c.octets();
}

}  // namespace sorvane::extract::essai
