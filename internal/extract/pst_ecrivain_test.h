// A small writer of Unicode Outlook stores for the tests: the header, the
// node and block B-trees in as many 512-byte pages as they need, blocks with
// their trailers (encoded by the store's method), heaps holding one property
// context each, and the values too large for a heap in subnodes, as a block
// or an XBLOCK under an SLBLOCK.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/pst.h"

namespace sorvane::extract::essai {

using namespace std::string_literals;

struct ProprietePST {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::string octets;        // the value of a string or binary property
  std::uint32_t entier = 0;  // the value of a PT_LONG
};

// UTF-8 (ASCII and Latin-1 letters are enough for the tests) as UTF-16LE.
inline std::string utf16(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t u = c;
    std::size_t n = 1;
    if (c >= 0xE0) {
      u = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0) {
      u = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    r += static_cast<char>(u & 0xFF);
    r += static_cast<char>(u >> 8);
    i += n;
  }
  return r;
}

inline ProprietePST unicode(std::uint16_t id, std::string_view utf8) { return {id, 31, utf16(utf8), 0}; }
inline ProprietePST chaine8(std::uint16_t id, std::string_view octets) { return {id, 30, std::string(octets), 0}; }
inline ProprietePST binaire(std::uint16_t id, std::string_view octets) { return {id, 0x102, std::string(octets), 0}; }
inline ProprietePST entier(std::uint16_t id, std::uint32_t v) { return {id, 3, {}, v}; }

struct NoeudPST {
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;
  std::vector<ProprietePST> proprietes;
};

constexpr std::uint32_t kNidBoiteEssai = 0x21;
constexpr std::uint32_t kNidDossierEssai = 0x122;
// The NID of the i-th message (type 4), in key order.
inline std::uint32_t nidMessage(std::uint32_t i) { return ((0x400 + i) << 5) | 4; }

class StorePST {
 public:
  int methode = 0;
  std::uint16_t version = 23;
  // Adds to the root of the node B-tree an entry that points back at that root.
  bool boucleNBT = false;
  std::vector<NoeudPST> noeuds;

  // A store with its message store node and one folder.
  StorePST() {
    // The message store names its top folder by an entry ID that ends with the folder's NID.
    noeuds.push_back({kNidBoiteEssai, 0,
                      {unicode(0x3001, "Boîte d'essai"), binaire(0x35E0, std::string(20, '\0') + "\x22\x01\x00\x00"s)}});
    noeuds.push_back({kNidDossierEssai, kNidDossierEssai, {unicode(0x3001, "Boîte de réception"), entier(0x3602, 0)}});
  }

  void message(std::uint32_t i, std::vector<ProprietePST> p) { noeuds.push_back({nidMessage(i), kNidDossierEssai, std::move(p)}); }

  std::string construire() {
    f_.assign(0x4400, '\0');
    blocs_.clear();
    prochainBID_ = 1;
    std::vector<Entree> nbt;
    for (const auto& n : noeuds) {
      auto [data, sub] = contexte(n.proprietes);
      nbt.push_back({n.nid, data, sub, n.parent});
    }
    std::sort(nbt.begin(), nbt.end(), [](const Entree& a, const Entree& b) { return a.cle < b.cle; });
    std::vector<Entree> bbt = blocs_;
    std::sort(bbt.begin(), bbt.end(), [](const Entree& a, const Entree& b) { return a.cle < b.cle; });
    const std::uint64_t racineNBT = arbre(nbt, 0x81, 32, boucleNBT);
    const std::uint64_t racineBBT = arbre(bbt, 0x80, 24, false);
    std::string e(564, '\0');
    e.replace(0, 4, "!BDN");
    poser(e, 8, 0x4D53, 2);
    poser(e, 10, version, 2);
    poser(e, 12, 19, 2);
    e[14] = e[15] = 1;
    poser(e, 184, f_.size(), 8);
    poser(e, 216, racineNBT / 512, 8);
    poser(e, 224, racineNBT, 8);
    poser(e, 232, racineBBT / 512, 8);
    poser(e, 240, racineBBT, 8);
    e[512] = static_cast<char>(0x80);
    e[513] = static_cast<char>(methode);
    poser(e, 4, crc(e.substr(8, 471)), 4);
    poser(e, 524, crc(e.substr(8, 516)), 4);
    f_.replace(0, e.size(), e);
    return f_;
  }

 private:
  struct Entree {
    std::uint64_t cle = 0;  // NID or BID
    std::uint64_t a = 0;    // bidData, or the block's offset
    std::uint64_t b = 0;    // bidSub, or the block's size
    std::uint64_t c = 0;    // the parent NID
  };

  static void poser(std::string& s, std::size_t i, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) s[i + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  static void ajouter(std::string& s, std::uint64_t v, int n) {
    s.append(static_cast<std::size_t>(n), '\0');
    poser(s, s.size() - static_cast<std::size_t>(n), v, n);
  }

  // The store's CRC: the reflected CRC-32 without its initial and final inversions.
  static std::uint32_t crc(std::string_view d) {
    std::uint32_t c = 0;
    for (unsigned char o : d) {
      c ^= o;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
    }
    return c;
  }
  static std::uint16_t signature(std::uint64_t ib, std::uint64_t bid) {
    ib ^= bid;
    return static_cast<std::uint16_t>((ib >> 16) ^ ib);
  }

  std::uint64_t bid(bool interne) { return (prochainBID_++ << 2) | (interne ? 2 : 0); }

  std::uint64_t bloc(std::string d, bool interne) {
    if (d.empty() || d.size() > 8192) throw std::logic_error("bloc de taille impossible");
    const std::uint64_t b = bid(interne);
    if (!interne && methode == 1)
      for (auto& c : d) c = static_cast<char>(kPermutationR[static_cast<unsigned char>(c)]);
    if (!interne && methode == 2) decoderPST({reinterpret_cast<std::uint8_t*>(d.data()), d.size()}, 2, b);
    f_.resize((f_.size() + 63) / 64 * 64, '\0');
    const std::uint64_t ib = f_.size();
    const std::size_t etendue = (d.size() + 79) / 64 * 64;
    const std::size_t cb = d.size();
    const std::uint32_t somme = crc(d);
    d.resize(etendue - 16, '\0');
    ajouter(d, cb, 2);
    ajouter(d, signature(ib, b), 2);
    ajouter(d, somme, 4);
    ajouter(d, b, 8);
    f_ += d;
    blocs_.push_back({b, ib, cb, 0});
    return b;
  }

  // A value's data tree: one block, or an XBLOCK over blocks of 8176 bytes.
  std::uint64_t donnees(const std::string& d) {
    constexpr std::size_t kMax = 8176;
    if (d.size() <= kMax) return bloc(d, false);
    std::string x;
    std::vector<std::uint64_t> enfants;
    for (std::size_t i = 0; i < d.size(); i += kMax) enfants.push_back(bloc(d.substr(i, kMax), false));
    ajouter(x, 1, 1);
    ajouter(x, 1, 1);
    ajouter(x, enfants.size(), 2);
    ajouter(x, d.size(), 4);
    for (auto e : enfants) ajouter(x, e, 8);
    return bloc(x, true);
  }

  // The heap of a property context (and its subnodes): its bidData and bidSub.
  std::pair<std::uint64_t, std::uint64_t> contexte(std::vector<ProprietePST> p) {
    std::sort(p.begin(), p.end(), [](const ProprietePST& a, const ProprietePST& b) { return a.id < b.id; });
    std::vector<std::string> allocations(2);
    std::string sous;  // SLENTRY records
    std::uint32_t prochainSous = 1;
    std::string enregistrements;
    for (const auto& v : p) {
      std::uint32_t valeur = v.entier;
      if (v.type != 3) {
        if (v.octets.empty()) {
          valeur = 0;
        } else if (v.octets.size() <= 3580) {
          allocations.push_back(v.octets);
          valeur = static_cast<std::uint32_t>(allocations.size()) << 5;
        } else {
          valeur = (prochainSous++ << 5) | 0x1F;
          ajouter(sous, valeur, 8);
          ajouter(sous, donnees(v.octets), 8);
          ajouter(sous, 0, 8);
        }
      }
      ajouter(enregistrements, v.id, 2);
      ajouter(enregistrements, v.type, 2);
      ajouter(enregistrements, valeur, 4);
    }
    allocations[1] = enregistrements;
    std::string bth;
    ajouter(bth, 0xB5, 1);
    ajouter(bth, 2, 1);
    ajouter(bth, 6, 1);
    ajouter(bth, 0, 1);
    ajouter(bth, enregistrements.empty() ? 0 : 2 << 5, 4);
    allocations[0] = bth;
    std::string tas(12, '\0');
    std::vector<std::size_t> debuts;
    for (const auto& a : allocations) {
      debuts.push_back(tas.size());
      tas += a;
    }
    debuts.push_back(tas.size());
    if (tas.size() % 2) tas += '\0';
    poser(tas, 0, tas.size(), 2);
    tas[2] = static_cast<char>(0xEC);
    tas[3] = static_cast<char>(0xBC);
    poser(tas, 4, 1 << 5, 4);
    ajouter(tas, allocations.size(), 2);
    ajouter(tas, 0, 2);
    for (auto d : debuts) ajouter(tas, d, 2);
    const std::uint64_t data = bloc(tas, false);
    std::uint64_t sub = 0;
    if (!sous.empty()) {
      std::string sl;
      ajouter(sl, 2, 1);
      ajouter(sl, 0, 1);
      ajouter(sl, sous.size() / 24, 2);
      ajouter(sl, 0, 4);
      sub = bloc(sl + sous, true);
    }
    return {data, sub};
  }

  // Writes the pages of a B-tree over sorted entries; the root's offset.
  std::uint64_t arbre(const std::vector<Entree>& entrees, std::uint8_t ptype, std::size_t cbFeuille, bool boucle) {
    struct Enfant {
      std::uint64_t cle, ib;
    };
    std::vector<Enfant> niveau;
    const std::size_t parFeuille = 488 / cbFeuille;
    for (std::size_t i = 0; i < entrees.size() || (i == 0 && entrees.empty()); i += parFeuille) {
      std::string d;
      const std::size_t fin = std::min(entrees.size(), i + parFeuille);
      for (std::size_t k = i; k < fin; ++k) {
        const auto& e = entrees[k];
        ajouter(d, e.cle, 8);
        if (ptype == 0x81) {
          ajouter(d, e.a, 8);
          ajouter(d, e.b, 8);
          ajouter(d, e.c, 4);
          ajouter(d, 0, 4);
        } else {
          ajouter(d, e.a, 8);
          ajouter(d, e.b, 2);
          ajouter(d, 1, 2);
          ajouter(d, 0, 4);
        }
      }
      niveau.push_back({entrees.empty() ? 0 : entrees[i].cle, page(d, fin - i, cbFeuille, 0, ptype, std::nullopt)});
      if (entrees.empty()) break;
    }
    for (int cLevel = 1; niveau.size() > 1 || (boucle && cLevel == 1); ++cLevel) {
      std::vector<Enfant> haut;
      for (std::size_t i = 0; i < niveau.size(); i += 20) {
        const std::size_t fin = std::min(niveau.size(), i + 20);
        const bool racine = niveau.size() <= 20;
        std::string d;
        std::size_t n = 0;
        for (std::size_t k = i; k < fin; ++k, ++n) {
          ajouter(d, niveau[k].cle, 8);
          ajouter(d, niveau[k].ib / 512, 8);
          ajouter(d, niveau[k].ib, 8);
        }
        std::optional<std::size_t> soi;
        if (racine && boucle) {
          soi = d.size() + 16;
          ajouter(d, 0xFFFFFFF0, 8);
          ajouter(d, 0, 8);
          ajouter(d, 0, 8);
          ++n;
        }
        haut.push_back({niveau[i].cle, page(d, n, 24, cLevel, ptype, soi)});
      }
      niveau = haut;
      if (niveau.size() == 1) break;
    }
    return niveau.front().ib;
  }

  // One page; `soi` is where its own offset goes, for a page that points at itself.
  std::uint64_t page(std::string d, std::size_t cEnt, std::size_t cbEnt, int cLevel, std::uint8_t ptype,
                     std::optional<std::size_t> soi) {
    f_.resize((f_.size() + 511) / 512 * 512, '\0');
    const std::uint64_t ib = f_.size();
    if (soi) poser(d, *soi, ib, 8);
    d.resize(512, '\0');
    d[488] = static_cast<char>(cEnt);
    d[489] = static_cast<char>(488 / cbEnt);
    d[490] = static_cast<char>(cbEnt);
    d[491] = static_cast<char>(cLevel);
    d[496] = d[497] = static_cast<char>(ptype);
    const std::uint64_t bidPage = ib / 512;
    poser(d, 498, signature(ib, bidPage), 2);
    poser(d, 500, crc(std::string_view(d).substr(0, 496)), 4);
    poser(d, 504, bidPage, 8);
    f_ += d;
    return ib;
  }

  std::string f_;
  std::vector<Entree> blocs_;
  std::uint64_t prochainBID_ = 1;
};

}  // namespace sorvane::extract::essai
