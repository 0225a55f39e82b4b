// What every document reader sees of its input: a random-access source over
// the open file (or a buffer), and a bounds-checked cursor over bytes. An
// access out of bounds raises Defaut, which the extraction entry turns into
// "corrompu"; Defaut never leaves the package.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::extract {

// A reader's fault on malformed input.
class Defaut : public std::runtime_error {
 public:
  explicit Defaut(const std::string& quoi) : std::runtime_error(quoi) {}
};

// Random-access bytes of a file or a buffer.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to dst.size() bytes at `pos`; returns how many were read (fewer
  // only at the end). A system read error raises Defaut.
  virtual std::size_t lireA(std::span<std::uint8_t> dst, std::int64_t pos) const = 0;
  virtual std::int64_t taille() const = 0;

  // Exactly n bytes at pos, or Defaut.
  std::vector<std::uint8_t> octets(std::int64_t pos, std::size_t n) const;
  // Up to n bytes at pos (fewer at the end of the source).
  std::vector<std::uint8_t> jusqua(std::int64_t pos, std::size_t n) const;
};

// A source over an open file descriptor (pread; the descriptor is not owned).
class SourceFichier final : public Source {
 public:
  SourceFichier(int fd, std::int64_t taille) : fd_(fd), taille_(taille) {}
  std::size_t lireA(std::span<std::uint8_t> dst, std::int64_t pos) const override;
  std::int64_t taille() const override { return taille_; }

 private:
  int fd_;
  std::int64_t taille_;
};

// A source over bytes in memory (not owned).
class SourceMemoire final : public Source {
 public:
  explicit SourceMemoire(std::span<const std::uint8_t> d) : d_(d) {}
  explicit SourceMemoire(std::string_view s)
      : d_(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
  std::size_t lireA(std::span<std::uint8_t> dst, std::int64_t pos) const override;
  std::int64_t taille() const override { return static_cast<std::int64_t>(d_.size()); }

 private:
  std::span<const std::uint8_t> d_;
};

// A bounds-checked little-endian cursor with save and restore (position/aller).
class Curseur {
 public:
  Curseur() = default;
  explicit Curseur(std::span<const std::uint8_t> d) : d_(d) {}
  explicit Curseur(std::string_view s) : d_(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}

  std::size_t position() const { return pos_; }
  std::size_t taille() const { return d_.size(); }
  std::size_t reste() const { return d_.size() - pos_; }
  bool fin() const { return pos_ >= d_.size(); }
  void aller(std::size_t p) {
    if (p > d_.size()) throw Defaut("position hors limites");
    pos_ = p;
  }
  void sauter(std::size_t n) {
    besoin(n);
    pos_ += n;
  }

  std::uint8_t u8() {
    besoin(1);
    return d_[pos_++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(lire(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(lire(4)); }
  std::uint64_t u64() { return lire(8); }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint16_t u16be() { return static_cast<std::uint16_t>(lireBE(2)); }
  std::uint32_t u32be() { return static_cast<std::uint32_t>(lireBE(4)); }

  // n bytes from the current position, advancing past them.
  std::span<const std::uint8_t> octets(std::size_t n) {
    besoin(n);
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A sub-cursor over [debut, debut+n) of the same bytes.
  Curseur sous(std::size_t debut, std::size_t n) const {
    if (debut > d_.size() || n > d_.size() - debut) throw Defaut("sous-partie hors limites");
    return Curseur(d_.subspan(debut, n));
  }
  // Byte at an absolute index, bounds-checked.
  std::uint8_t at(std::size_t i) const {
    if (i >= d_.size()) throw Defaut("octet hors limites");
    return d_[i];
  }
  std::span<const std::uint8_t> donnees() const { return d_; }

 private:
  void besoin(std::size_t n) const {
    if (n > d_.size() - pos_) throw Defaut("lecture hors limites");
  }
  std::uint64_t lire(int n) {
    besoin(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | d_[pos_ + static_cast<std::size_t>(i)];
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  std::uint64_t lireBE(int n) {
    besoin(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | d_[pos_ + static_cast<std::size_t>(i)];
    pos_ += static_cast<std::size_t>(n);
    return v;
  }

  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

}  // namespace sorvane::extract
