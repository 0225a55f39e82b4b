#include "extract/source.h"

#include <cerrno>
#include <unistd.h>

namespace sorvane::extract {

std::vector<std::uint8_t> Source::octets(std::int64_t pos, std::size_t n) const {
  auto v = jusqua(pos, n);
  if (v.size() != n) throw Defaut("fin de fichier prématurée");
  return v;
}

std::vector<std::uint8_t> Source::jusqua(std::int64_t pos, std::size_t n) const {
  if (pos < 0) throw Defaut("position négative");
  std::int64_t t = taille();
  if (pos >= t) return {};
  if (static_cast<std::uint64_t>(t - pos) < n) n = static_cast<std::size_t>(t - pos);
  std::vector<std::uint8_t> v(n);
  v.resize(lireA(v, pos));
  return v;
}

std::size_t SourceFichier::lireA(std::span<std::uint8_t> dst, std::int64_t pos) const {
  std::size_t fait = 0;
  while (fait < dst.size()) {
    ssize_t n = ::pread(fd_, dst.data() + fait, dst.size() - fait, pos + static_cast<std::int64_t>(fait));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Defaut("erreur de lecture");
    }
    if (n == 0) break;
    fait += static_cast<std::size_t>(n);
  }
  return fait;
}

std::size_t SourceMemoire::lireA(std::span<std::uint8_t> dst, std::int64_t pos) const {
  if (pos < 0 || static_cast<std::uint64_t>(pos) >= d_.size()) return 0;
  std::size_t n = std::min(dst.size(), d_.size() - static_cast<std::size_t>(pos));
  std::memcpy(dst.data(), d_.data() + pos, n);
  return n;
}

}  // namespace sorvane::extract
