// Read-only ZIP packages over a reader's Source, through libzip: the central
// directory with each entry's name and declared sizes, and streaming
// decompression of stored and deflated entries (any other method is refused).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "extract/source.h"

struct zip;
struct zip_file;

namespace sorvane::extract {

// One entry of the central directory, as declared there.
struct EntreeZip {
  std::string nom;              // the name's bytes, unconverted
  std::uint64_t taille = 0;     // declared uncompressed size
  std::uint64_t compresse = 0;  // declared compressed size
  std::int32_t methode = 0;     // compression method
  std::uint64_t index = 0;      // position in the directory
};

// One entry opened for reading its decompressed bytes, up to a cap.
class FluxZip {
 public:
  FluxZip(zip_file* f, std::uint64_t plafond) : f_(f), reste_(plafond) {}
  ~FluxZip();
  FluxZip(const FluxZip&) = delete;
  FluxZip& operator=(const FluxZip&) = delete;

  // Reads up to dst.size() decompressed bytes; 0 at the end of the entry, at
  // the cap, or on a read or decompression error (erreur() then holds).
  std::size_t lire(std::span<char> dst);
  bool erreur() const { return erreur_; }

 private:
  zip_file* f_;
  std::uint64_t reste_;
  bool erreur_ = false;
};

struct EtatSourceZip;

// An open package; it reads its Source for as long as it lives.
class PaquetZip {
 public:
  // Opens the package read through `r`, of `taille` bytes; nullptr when it is
  // no readable ZIP.
  static std::unique_ptr<PaquetZip> ouvrir(const Source& r, std::int64_t taille);
  ~PaquetZip();
  PaquetZip(const PaquetZip&) = delete;
  PaquetZip& operator=(const PaquetZip&) = delete;

  // Every entry, in directory order.
  const std::vector<EntreeZip>& entrees() const { return entrees_; }
  // Opens an entry for reading at most `plafond` decompressed bytes; nullptr
  // when it cannot be opened (method other than stored or deflate, encrypted,
  // damaged header).
  std::unique_ptr<FluxZip> ouvrirEntree(const EntreeZip& e, std::uint64_t plafond) const;

 private:
  PaquetZip() = default;
  std::unique_ptr<EtatSourceZip> etat_;
  zip* z_ = nullptr;
  std::vector<EntreeZip> entrees_;
};

}  // namespace sorvane::extract
