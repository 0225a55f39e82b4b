// The Excel 97-2003 (BIFF8) and 5.0/95 (BIFF5) workbook reader's pieces: the
// strings of cells and sheet names, the shared-string table read across its
// CONTINUE records, and numbers and dates written as people read them.
// `extraireXls` (lecteurs.h) is its entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::extract {

// A byte reader over a list of segments (a record's data, then the data of
// each CONTINUE record after it); values may straddle two segments.
class lectureSegments {
 public:
  explicit lectureSegments(std::vector<std::span<const std::uint8_t>> segments) : segments_(std::move(segments)) {}
  // One byte, moving to the next segment when the current one is used up.
  bool octet(std::uint8_t& o);
  // Little-endian values read byte by byte; false when a byte is missing.
  bool u16(std::uint16_t& v);
  bool u32(std::uint32_t& v);
  // Skips `n` bytes across segments; false when fewer were left.
  bool sauter(std::uint64_t n);
  // Whether no byte remains.
  bool fini();
  // Moves past used-up segments and answers the index of the current one.
  std::size_t segment();
  // The index of the segment of the last byte read, without moving.
  std::size_t ici() const { return courant_; }

 private:
  std::vector<std::span<const std::uint8_t>> segments_;
  std::size_t courant_ = 0;
  std::size_t pos_ = 0;
};

// The shared strings, kept end to end so that a table of many empty strings
// costs four bytes each.
class chainesPartagees {
 public:
  std::size_t size() const { return fins_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t debut = i == 0 ? 0 : fins_[i - 1];
    return std::string_view(texte_).substr(debut, fins_[i] - debut);
  }
  void ajouter(std::string_view s) {
    texte_ += s;
    fins_.push_back(static_cast<std::uint32_t>(texte_.size()));
  }
  std::size_t octets() const { return texte_.size(); }

 private:
  std::string texte_;
  std::vector<std::uint32_t> fins_;
};

// A string of a record: the count (`largeur` 1 or 2 bytes), then, in BIFF8,
// the flags byte and one- or two-byte characters; in BIFF5, Windows-1252 bytes.
std::string chaineXL(std::span<const std::uint8_t> o, bool biff8, int largeur);
// The shared strings of an SST record and its CONTINUE records; past 4 MiB
// of text, strings are kept empty so that indices keep their places.
chainesPartagees lireSST(lectureSegments& l);
// A number in plain decimal notation, never with an exponent; empty for NaN
// and infinities.
std::string nombreXL(double v);
// The date "dd/mm/yyyy" of a serial in the 1900 or 1904 date system, or
// nothing for a serial out of range.
std::optional<std::string> dateXL(bool date1904, double serie);
// Whether a number format code shows a date.
bool codeEstDate(std::string_view code);
// Whether a built-in format index is a date format.
bool formatDateIntegre(std::uint16_t f);
// The number of an RK value.
double valeurRK(std::uint32_t rk);

}  // namespace sorvane::extract
