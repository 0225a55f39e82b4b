// The byte-level readers of the PDF roads: literal and hexadecimal strings,
// text strings, zlib and raw deflate inflation and ASCII85, every output bounded.
#include <sys/mman.h>
#include <zlib.h>

#include <cstring>
#include <new>

#include "extract/lecteurs.h"
#include "extract/pdf.h"

namespace sorvane::extract {

namespace {

// Gives -1 for a byte that is no hexadecimal digit; hexaDepuis skips such bytes rather than
// failing.
int chiffreHexa(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inflation through zlib, in zlib (15) or raw deflate (-15) mode.
class lecteurZlib final : public decodeurPDF {
 public:
  // The bytes are not copied, so they must outlive the decoder. No input is offered yet: lire
  // hands it over in slices. The const_cast only suits zlib's field type, as inflate does not
  // write to its input.
  lecteurZlib(std::span<const std::uint8_t> b, int fenetre) {
    z_.next_in = const_cast<Bytef*>(b.data());
    z_.avail_in = 0;
    reste_ = b.size();
    ok_ = inflateInit2(&z_, fenetre) == Z_OK;
  }
  ~lecteurZlib() override {
    if (ok_) inflateEnd(&z_);
  }
  // Returns the count written, 0 at the end of the data, or -1 on an error with nothing written.
  long lire(std::span<std::uint8_t> dst) override {
    if (!ok_) return -1;
    if (fini_) return 0;
    z_.next_out = dst.data();
    z_.avail_out = static_cast<uInt>(dst.size());
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0 && reste_ > 0) {
        // avail_in is narrower than size_t on 64-bit platforms, so input goes in slices of at most
        // 1 MiB. Only the count is refilled, because inflate advances next_in itself.
        const std::size_t n = std::min<std::size_t>(reste_, 1 << 20);
        z_.avail_in = static_cast<uInt>(n);
        reste_ -= n;
      }
      const uInt avant = z_.avail_out;
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        fini_ = true;
        break;
      }
      // Z_BUF_ERROR only says that this call could not progress; the next turn may supply another
      // slice.
      if (r != Z_OK && r != Z_BUF_ERROR) {
        erreur_ = true;
        break;
      }
      // No progress and no input left: the data is truncated.
      if (z_.avail_out == avant && z_.avail_in == 0 && reste_ == 0) {
        erreur_ = true;
        break;
      }
    }
    // Bytes decoded before an error are delivered first; the following call then finds nothing
    // more and returns -1.
    const long n = static_cast<long>(dst.size() - z_.avail_out);
    if (n > 0) return n;
    return erreur_ ? -1 : 0;
  }

 private:
  z_stream z_{};
  // Input not yet offered to zlib, which excludes what avail_in still counts.
  std::size_t reste_ = 0;
  bool ok_ = false;
  bool fini_ = false;
  bool erreur_ = false;
};

// A standard ASCII85 decoder: "z" for four zero bytes, white space ignored,
// a final group of 2 to 4 characters padded with "u".
class lecteurA85 final : public decodeurPDF {
 public:
  explicit lecteurA85(std::span<const std::uint8_t> b) : b_(b) {}
  long lire(std::span<std::uint8_t> dst) override {
    std::size_t n = 0;
    // A group may write four bytes, so decoding stops once fewer are free. A buffer under four
    // bytes gets 0, which looks like the end.
    while (n + 4 <= dst.size()) {
      std::uint8_t groupe[4];
      const int k = groupeSuivant(groupe);
      if (k < 0) return n > 0 ? static_cast<long>(n) : -1;
      if (k == 0) break;
      std::memcpy(dst.data() + n, groupe, static_cast<std::size_t>(k));
      n += static_cast<std::size_t>(k);
    }
    return static_cast<long>(n);
  }

 private:
  // Decodes one group: the number of bytes, 0 at the end, -1 on bad data.
  int groupeSuivant(std::uint8_t* out) {
    if (erreur_) return -1;
    std::uint64_t v = 0;
    int c = 0;
    while (i_ < b_.size() && c < 5) {
      const std::uint8_t x = b_[i_++];
      if (espacePDF(x)) continue;
      if (x == 'z' && c == 0) {
        std::memset(out, 0, 4);
        return 4;
      }
      if (x < '!' || x > 'u') {
        erreur_ = true;
        return -1;
      }
      v = v * 85 + static_cast<std::uint64_t>(x - '!');
      ++c;
    }
    if (c == 0) return 0;
    if (c == 1) {
      erreur_ = true;
      return -1;
    }
    // "5l" holds digits 20 and 75: padded with 84s, v is 1090685999, whose top byte is 65, "A".
    // Padding with zeros would give 64.
    for (int k = c; k < 5; ++k) v = v * 85 + 84;
    // Five digits can reach 85^5 - 1 = 4437053124, beyond 32 bits, hence the 64-bit v.
    if (v > 0xFFFFFFFFull) {
      erreur_ = true;
      return -1;
    }
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
    return c - 1;
  }

  std::span<const std::uint8_t> b_;
  std::size_t i_ = 0;
  bool erreur_ = false;
};

}  // namespace

// Maps one kGrandBloc more than needed, so that an aligned start must lie inside, then unmaps both
// ends. The mask requires kGrandBloc to be a power of two.
void* grandBloc(std::size_t n) {
  const std::size_t page = kGrandBloc;
  const std::size_t arrondi = (n + 4095) & ~std::size_t{4095};
  const std::size_t longueur = arrondi + page;
  void* m = mmap(nullptr, longueur, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::uint8_t*>(m);
  const auto adresse = reinterpret_cast<std::uintptr_t>(base);
  auto* p = reinterpret_cast<std::uint8_t*>((adresse + page - 1) & ~(std::uintptr_t{page} - 1));
  if (p > base) munmap(base, static_cast<std::size_t>(p - base));
  const std::size_t queue = static_cast<std::size_t>(base + longueur - (p + arrondi));
  if (queue > 0) munmap(p + arrondi, queue);
  // Only a hint: the block is usable even if the kernel declines, so the result is ignored.
  madvise(p, arrondi, MADV_HUGEPAGE);
  return p;
}

// n must be the size asked of grandBloc, so that rounding gives the same length: 5000 becomes 8192
// in both.
void libererGrandBloc(void* p, std::size_t n) {
  munmap(p, (n + 4095) & ~std::size_t{4095});
}

// Takes pos at the backslash, appends at most one byte and returns the position after the escape.
std::size_t echappementPDF(std::span<const std::uint8_t> b, std::size_t pos, octetsPDF& dst) {
  ++pos;  // the backslash
  if (pos >= b.size()) return pos;
  const std::uint8_t c = b[pos];
  switch (c) {
    case 'n': dst.push_back('\n'); return pos + 1;
    case 'r': dst.push_back('\r'); return pos + 1;
    case 't': dst.push_back('\t'); return pos + 1;
    // Backspace and form feed are font codes 8 and 12 in a font's string.
    case 'b': dst.push_back('\b'); return pos + 1;
    case 'f': dst.push_back('\f'); return pos + 1;
    // An escaped line end continues the string and adds nothing; CR LF counts as one.
    case '\n': return pos + 1;
    case '\r':
      ++pos;
      if (pos < b.size() && b[pos] == '\n') ++pos;
      return pos;
    default: break;
  }
  if (c >= '0' && c <= '7') {
    unsigned v = 0;
    int k = 0;
    while (k < 3 && pos < b.size() && b[pos] >= '0' && b[pos] <= '7') {
      v = v * 8 + (b[pos] - '0');
      ++pos;
      ++k;
    }
    // Three octal digits can exceed a byte: \777 is 511 and keeps 255.
    dst.push_back(static_cast<std::uint8_t>(v & 0xFF));
    return pos;
  }
  // For other characters only the backslash goes, so an escaped parenthesis reaches the string
  // without changing lireChaine's nesting level.
  dst.push_back(c);
  return pos + 1;
}

std::pair<octetsPDF, std::size_t> lireChaine(std::span<const std::uint8_t> b, std::size_t pos) {
  octetsPDF s;
  int niveau = 1;
  ++pos;  // the "("
  while (pos < b.size() && s.size() < kChaineMax) {
    const std::uint8_t c = b[pos];
    if (c == '\\') {
      if (pos + 1 >= b.size()) return {std::move(s), b.size()};
      pos = echappementPDF(b, pos, s);
      continue;
    }
    ++pos;
    if (c == '(') {
      ++niveau;
    } else if (c == ')') {
      // The outermost ")" returns before being stored, while inner pairs are kept: (a(b)c) gives
      // a(b)c.
      if (--niveau == 0) return {std::move(s), pos};
    }
    s.push_back(c);
  }
  return {std::move(s), std::min(pos, b.size())};
}

namespace {

// Hexadecimal pairs from `pos` up to ">" or the end, at most `max` bytes.
std::pair<octetsPDF, std::size_t> hexaDepuis(std::span<const std::uint8_t> b, std::size_t pos, std::size_t max) {
  octetsPDF s;
  int haut = -1;
  while (pos < b.size() && s.size() < max) {
    const std::uint8_t c = b[pos++];
    if (c == '>') break;
    const int h = chiffreHexa(c);
    if (h < 0) continue;
    if (haut < 0) {
      haut = h;
    } else {
      s.push_back(static_cast<std::uint8_t>(haut << 4 | h));
      haut = -1;
    }
  }
  // A last digit without a partner is the high half of a byte: 426 gives 0x42 0x60.
  if (haut >= 0 && s.size() < max) s.push_back(static_cast<std::uint8_t>(haut << 4));
  return {std::move(s), pos};
}

}  // namespace

std::pair<octetsPDF, std::size_t> lireHexa(std::span<const std::uint8_t> b, std::size_t pos) {
  return hexaDepuis(b, pos + 1, kChaineMax);
}

octetsPDF hexaFiltre(std::span<const std::uint8_t> b) { return hexaDepuis(b, 0, kSortieHexa).first; }

std::string decoderChainePDF(std::span<const std::uint8_t> b) {
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decoderUTF16(b.subspan(2), true);
  return decoderWin1252(b);
}

std::unique_ptr<decodeurPDF> zlibLecteur(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return nullptr;
  const unsigned cmf = b[0], flg = b[1];
  // Checks for deflate, a window of at most 32 KiB, a header divisible by 31 and no preset
  // dictionary. 78 9C passes: 120 * 256 + 156 = 30876 = 31 * 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) return nullptr;
  return std::make_unique<lecteurZlib>(b, 15);
}

std::unique_ptr<decodeurPDF> deflateLecteur(std::span<const std::uint8_t> b) {
  return std::make_unique<lecteurZlib>(b, -15);
}

std::unique_ptr<decodeurPDF> ascii85Lecteur(std::span<const std::uint8_t> b) {
  return std::make_unique<lecteurA85>(b);
}

octetsPDF deroule(decodeurPDF& d) {
  // The decoder writes straight into the output, which grows sixteenfold
  // (64 KiB, 1 MiB, 16 MiB: pages never written cost nothing) and is copied
  // with memcpy; a large slack is given back by one last copy.
  octetsPDF out;
  std::size_t n = 0;
  while (n < kDerouleMax) {
    if (n == out.size()) {
      octetsPDF plus(std::min(kDerouleMax, std::max<std::size_t>(64 * 1024, 16 * out.size())));
      if (n > 0) std::memcpy(plus.data(), out.data(), n);
      out.swap(plus);
    }
    const long r = d.lire(std::span<std::uint8_t>(out.data() + n, out.size() - n));
    // End and error both stop here, so damaged data still yields what was decoded before the
    // break.
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  // For 70000 bytes in a 1 MiB buffer a copy is made; for 600000 the buffer is kept.
  if (out.size() > 2 * n && out.size() > 64 * 1024) {
    octetsPDF juste(n);
    if (n > 0) std::memcpy(juste.data(), out.data(), n);
    return juste;
  }
  out.resize(n);
  return out;
}

// Raw deflate is tried from the first byte when the zlib header is refused or yields nothing.
// Partial zlib output is returned as it is.
octetsPDF inflater(std::span<const std::uint8_t> b) {
  if (auto z = zlibLecteur(b)) {
    octetsPDF out = deroule(*z);
    if (!out.empty()) return out;
  }
  auto d = deflateLecteur(b);
  return deroule(*d);
}

// Returns a view into the caller's bytes. The markers must go because lecteurA85 rejects "~";
// without an end marker, everything remaining is kept.
std::span<const std::uint8_t> nettoyerASCII85(std::span<const std::uint8_t> b) {
  if (b.size() >= 2 && b[0] == '<' && b[1] == '~') b = b.subspan(2);
  const std::string_view v = vue(b);
  const auto fin = v.find("~>");
  if (fin != std::string_view::npos) b = b.first(fin);
  return b;
}

}  // namespace sorvane::extract
