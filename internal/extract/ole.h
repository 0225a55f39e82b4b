// A read-only compound file (versions 3 and 4) over a random-access source:
// the header, the FAT, the DIFAT, the mini FAT and the directory are read once
// at opening; streams are read whole, by name, or by units for slices. Every
// chain is walked with a visited set and every read is bounded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "extract/source.h"

namespace sorvane::extract {

inline constexpr std::uint32_t kFinChaine = 0xFFFFFFFE;  // ENDOFCHAIN
inline constexpr std::uint32_t kSansFlux = 0xFFFFFFFF;   // NOSTREAM
inline constexpr std::int64_t kFluxMax = 0x4000000;      // 64 MiB per stream
inline constexpr std::size_t kMiniSecteur = 64;

// The one error of the container.
inline constexpr std::string_view kOLEIllisible = "conteneur OLE2 illisible";

// Little-endian values inside a buffer already known to hold them.
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8) |
         (static_cast<std::uint32_t>(b[o + 2]) << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
}

// One directory entry.
struct entreeOLE {
  std::string nom;
  std::uint8_t typ = 0;  // 1 storage, 2 stream, 5 root storage
  std::uint32_t gauche = kSansFlux;
  std::uint32_t droite = kSansFlux;
  std::uint32_t enfant = kSansFlux;
  std::uint32_t debut = kFinChaine;
  std::uint64_t taille = 0;
  int parent = -1;  // the storage that holds the entry; -1 when none reaches it
};

// An open compound file; belongs to the extraction that opened it.
class ole {
 public:
  // The first entry after the root whose parent is `parent` and whose name
  // equals `nom` without regard to case; -1 when none.
  int trouver(int parent, std::string_view nom) const;
  // The stream at `index`, cut to `limite` bytes (and to 64 MiB).
  Resultat<std::vector<std::uint8_t>> lire(int index, std::int64_t limite) const;
  // Like lire, but gives what was gathered even when the read failed.
  std::vector<std::uint8_t> lirePartiel(int index, std::int64_t limite) const;
  // trouver then lire; a missing entry gives empty bytes and no error.
  Resultat<std::vector<std::uint8_t>> lireNomme(int parent, std::string_view nom, std::int64_t limite) const;
  // Every entry after the root held by the storage `index`, in directory order.
  std::vector<int> enfants(int index) const;

  // The FAT chain from `debut`, at most `n` sector numbers.
  std::vector<std::uint32_t> chaine(std::uint32_t debut, std::size_t n) const;
  // The mini FAT chain from `debut`, at most `n` mini sector numbers.
  std::vector<std::uint32_t> chaineMini(std::uint32_t debut, std::size_t n) const;
  // Reads one unit (a sector, or a 64-byte mini sector when `mini`) into `tampon`.
  bool lireUnite(std::uint32_t n, bool mini, std::span<std::uint8_t> tampon) const;
  // Reads the units in order into `tampon` (unit size each), runs of units that
  // follow each other in the file in one read; answers how many leading units
  // were read.
  std::size_t lireUnites(std::span<const std::uint32_t> unites, bool mini, std::span<std::uint8_t> tampon) const;

  const std::vector<entreeOLE>& dir() const { return dir_; }
  std::int64_t tailleSecteur() const { return ss_; }
  std::uint64_t coupure() const { return coupure_; }
  // Size of one unit: a sector, or a mini sector.
  std::size_t tailleUnite(bool mini) const { return mini ? kMiniSecteur : static_cast<std::size_t>(ss_); }

 private:
  friend Resultat<ole> ouvrirOLE(const Source& ra, std::int64_t taille);
  explicit ole(const Source& ra) : ra_(&ra) {}

  // Reads sector n.
  bool lireSecteur(std::uint32_t n, std::span<std::uint8_t> tampon) const;
  // The content of the FAT chain from `debut`, cut to `limite`; false on a broken start or a failed read.
  bool lireChaine(std::uint32_t debut, std::int64_t limite, std::vector<std::uint8_t>& sortie) const;
  // `longueur` bytes of the mini stream chain from `debut`; false when the chain runs out.
  bool lireMini(std::uint32_t debut, std::int64_t longueur, std::vector<std::uint8_t>& sortie) const;
  // The stream read behind lire and lirePartiel: what was gathered stays in `sortie`.
  bool lireDans(int index, std::int64_t limite, std::vector<std::uint8_t>& sortie) const;
  // Sets each entry's parent by walking the sibling trees from the root.
  void rattacher();
  // The file offset of a sector or of a mini sector.
  std::int64_t decalage(std::uint32_t n, bool mini) const;

  const Source* ra_;
  std::int64_t taille_ = 0;
  std::int64_t ss_ = 512;
  std::uint32_t nbSecteurs_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> minifat_;
  std::uint64_t coupure_ = 4096;
  std::vector<entreeOLE> dir_;
  std::vector<std::uint32_t> racine_;
};

// Opens the compound file held by `ra` (of `taille` bytes), or fails with
// "conteneur OLE2 illisible". The source must outlive the container.
Resultat<ole> ouvrirOLE(const Source& ra, std::int64_t taille);

}  // namespace sorvane::extract
