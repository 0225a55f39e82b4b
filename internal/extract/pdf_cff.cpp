// The built-in encoding of a bare CFF font program (a FontFile3 stream of
// Subtype Type1C): code to glyph number by the program's Encoding, glyph
// number to string id by its charset, string id to glyph name by the standard
// strings or the program's String INDEX, then the glyph-name table. Every
// offset and count is checked against the program before it is used; only the
// first 256 glyphs' names are ever read, and nothing recurses.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "extract/pdf_polices.h"

namespace sorvane::extract {

extern const std::array<std::string_view, 391> kChainesCFF;
extern const std::array<std::uint16_t, 256> kEncodageExpertCFF;
extern const std::array<std::uint16_t, 166> kJeuExpertCFF;
extern const std::array<std::uint16_t, 87> kJeuExpertReduitCFF;

namespace {

using octets = std::span<const std::uint8_t>;

// One INDEX of the program: entry i lies at [base + off(i), base + off(i + 1)).
struct indexCFF {
  std::size_t offsets = 0;  // position of the offset array
  std::uint32_t nombre = 0;
  unsigned tailleOff = 0;
  std::size_t base = 0;  // position of the data, minus one
  std::size_t fin = 0;   // first byte after the INDEX
};

class lecteurCFF {
 public:
  explicit lecteurCFF(octets b) : b_(b) {}

  // The big-endian integer of n bytes (1 to 4) at pos, or none past the end.
  std::optional<std::uint32_t> nombre(std::size_t pos, unsigned n) const {
    if (pos > b_.size() || n > b_.size() - pos) return std::nullopt;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | b_[pos + i];
    return v;
  }

  std::optional<indexCFF> index(std::size_t pos) const {
    auto n = nombre(pos, 2);
    if (!n) return std::nullopt;
    indexCFF x;
    x.nombre = *n;
    if (x.nombre == 0) {
      x.fin = pos + 2;
      return x;
    }
    auto t = nombre(pos + 2, 1);
    if (!t || *t < 1 || *t > 4) return std::nullopt;
    x.tailleOff = *t;
    x.offsets = pos + 3;
    const std::size_t tableau = (std::size_t{x.nombre} + 1) * x.tailleOff;
    if (x.offsets > b_.size() || tableau > b_.size() - x.offsets) return std::nullopt;
    x.base = x.offsets + tableau - 1;
    auto dernier = nombre(x.offsets + std::size_t{x.nombre} * x.tailleOff, x.tailleOff);
    if (!dernier || *dernier < 1 || *dernier > b_.size() - x.base) return std::nullopt;
    x.fin = x.base + *dernier;
    return x;
  }

  std::optional<octets> entree(const indexCFF& x, std::uint32_t i) const {
    if (i >= x.nombre) return std::nullopt;
    auto a = nombre(x.offsets + std::size_t{i} * x.tailleOff, x.tailleOff);
    auto b = nombre(x.offsets + (std::size_t{i} + 1) * x.tailleOff, x.tailleOff);
    if (!a || !b || *a < 1 || *a > *b || x.base + *b > x.fin) return std::nullopt;
    return b_.subspan(x.base + *a, *b - *a);
  }

 private:
  octets b_;
};

// What the reading needs from the Top DICT: offsets of the charset, the
// Encoding and the CharStrings INDEX, and whether the font is CID-keyed.
struct dicoHaut {
  std::int64_t charset = 0;
  std::int64_t encodage = 0;
  std::int64_t charStrings = -1;
  bool cid = false;
};

// The Top DICT, read operand by operand; none on a reserved byte, a number
// cut short, an operand stack past its limit of 48, or an offset operator
// without one integer operand.
std::optional<dicoHaut> lireDicoHaut(octets d) {
  if (d.size() > kDicoCFFMax) return std::nullopt;
  dicoHaut r;
  std::array<std::int64_t, 48> pile{};
  std::array<bool, 48> entier{};
  std::size_t n = 0;
  std::size_t i = 0;
  const auto empiler = [&](std::int64_t v, bool e) {
    if (n == pile.size()) return false;
    pile[n] = v;
    entier[n] = e;
    ++n;
    return true;
  };
  while (i < d.size()) {
    const std::uint8_t b0 = d[i++];
    if (b0 <= 21) {
      int op = b0;
      if (b0 == 12) {
        if (i >= d.size()) return std::nullopt;
        op = 1200 + d[i++];
      }
      if (op == 15 || op == 16 || op == 17) {
        if (n != 1 || !entier[0]) return std::nullopt;
        (op == 15 ? r.charset : op == 16 ? r.encodage : r.charStrings) = pile[0];
      } else if (op == 1230) {
        r.cid = true;
      }
      n = 0;
    } else if (b0 == 28 || b0 == 29) {
      const std::size_t l = b0 == 28 ? 2 : 4;
      if (d.size() - i < l) return std::nullopt;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < l; ++k) v = (v << 8) | d[i + k];
      i += l;
      const std::int64_t s = b0 == 28 ? std::int64_t{static_cast<std::int16_t>(v)} : static_cast<std::int32_t>(v);
      if (!empiler(s, true)) return std::nullopt;
    } else if (b0 == 30) {
      // A real: nibbles up to the one of value 0xf; its value is not needed.
      bool fini = false;
      while (!fini && i < d.size()) {
        const std::uint8_t o = d[i++];
        fini = (o >> 4) == 0xF || (o & 0xF) == 0xF;
      }
      if (!fini || !empiler(0, false)) return std::nullopt;
    } else if (b0 >= 32 && b0 <= 246) {
      if (!empiler(std::int64_t{b0} - 139, true)) return std::nullopt;
    } else if (b0 >= 247 && b0 <= 254) {
      if (i >= d.size()) return std::nullopt;
      const std::int64_t v = b0 <= 250 ? (std::int64_t{b0} - 247) * 256 + d[i] + 108
                                       : -(std::int64_t{b0} - 251) * 256 - d[i] - 108;
      ++i;
      if (!empiler(v, true)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return r;
}

// The offset of a DICT entry as a position in the program, or none.
std::optional<std::size_t> position(std::int64_t v, std::size_t taille) {
  if (v < 0 || static_cast<std::uint64_t>(v) >= taille) return std::nullopt;
  return static_cast<std::size_t>(v);
}

}  // namespace

std::optional<tableSimple> encodageCFF(std::span<const std::uint8_t> programme) {
  const lecteurCFF l(programme);
  const auto majeure = l.nombre(0, 1);
  const auto entete = l.nombre(2, 1);
  if (!majeure || *majeure != 1 || !entete || *entete < 4) return std::nullopt;
  const auto noms = l.index(*entete);
  if (!noms || noms->nombre == 0) return std::nullopt;
  const auto hauts = l.index(noms->fin);
  if (!hauts) return std::nullopt;
  const auto chaines = l.index(hauts->fin);
  const auto d = l.entree(*hauts, 0);
  if (!chaines || !d) return std::nullopt;
  const auto dh = lireDicoHaut(*d);
  if (!dh || dh->cid) return std::nullopt;
  if (dh->encodage == 0) return encodageStandard();

  const auto cs = position(dh->charStrings, programme.size());
  const auto nGlyphes = cs ? l.nombre(*cs, 2) : std::nullopt;
  if (!nGlyphes || *nGlyphes == 0) return std::nullopt;

  // Code to glyph number (0: none), and code to string id for the expert
  // encoding and the supplements.
  std::array<std::uint32_t, 256> glyphe{};
  std::array<std::uint16_t, 256> sid{};
  if (dh->encodage == 1) {
    sid = kEncodageExpertCFF;
  } else {
    const auto pos = position(dh->encodage, programme.size());
    if (!pos) return std::nullopt;
    const auto format = l.nombre(*pos, 1);
    const auto nb = l.nombre(*pos + 1, 1);
    if (!format || !nb) return std::nullopt;
    std::size_t k = *pos + 2;
    if ((*format & 0x7F) == 0) {
      for (std::uint32_t g = 1; g <= *nb; ++g, ++k) {
        const auto code = l.nombre(k, 1);
        if (!code) return std::nullopt;
        glyphe[*code] = g;
      }
    } else if ((*format & 0x7F) == 1) {
      std::uint32_t g = 1;
      for (std::uint32_t r = 0; r < *nb; ++r, k += 2) {
        const auto premier = l.nombre(k, 1);
        const auto reste = l.nombre(k + 1, 1);
        if (!premier || !reste) return std::nullopt;
        for (std::uint32_t c = *premier; c <= *premier + *reste; ++c, ++g)
          if (c < 256) glyphe[c] = g;
      }
    } else {
      return std::nullopt;
    }
    if (*format & 0x80) {
      const auto nSup = l.nombre(k, 1);
      if (!nSup) return std::nullopt;
      ++k;
      for (std::uint32_t s = 0; s < *nSup; ++s, k += 3) {
        const auto code = l.nombre(k, 1);
        const auto nom = l.nombre(k + 1, 2);
        if (!code || !nom) return std::nullopt;
        glyphe[*code] = 0;
        sid[*code] = static_cast<std::uint16_t>(*nom);
      }
    }
  }

  // String ids of the glyphs the codes reach, from the charset; a glyph
  // number at or past the glyph count has none.
  std::uint32_t haut = 0;
  for (std::uint32_t& g : glyphe) {
    if (g >= *nGlyphes) g = 0;
    haut = std::max(haut, g);
  }
  std::array<std::uint16_t, 256> sidGlyphe{};  // index: glyph number below 256
  std::vector<std::uint16_t> sidLoin;            // glyph numbers from 256 on
  sidLoin.resize(haut >= 256 ? haut - 255 : 0);
  const auto poser = [&](std::uint32_t g, std::uint32_t s) {
    if (s > 0xFFFF) s = 0;
    if (g < 256) sidGlyphe[g] = static_cast<std::uint16_t>(s);
    else sidLoin[g - 256] = static_cast<std::uint16_t>(s);
  };
  if (haut > 0) {
    if (dh->charset >= 0 && dh->charset <= 2) {
      const std::span<const std::uint16_t> jeu = dh->charset == 1 ? std::span<const std::uint16_t>(kJeuExpertCFF)
                                                 : dh->charset == 2 ? std::span<const std::uint16_t>(kJeuExpertReduitCFF)
                                                                    : std::span<const std::uint16_t>();
      for (std::uint32_t g = 1; g <= haut; ++g) {
        if (dh->charset == 0) poser(g, g < 229 ? g : 0);
        else poser(g, g < jeu.size() ? jeu[g] : 0);
      }
    } else {
      const auto pos = position(dh->charset, programme.size());
      const auto format = pos ? l.nombre(*pos, 1) : std::nullopt;
      if (!format) return std::nullopt;
      std::size_t k = *pos + 1;
      if (*format == 0) {
        for (std::uint32_t g = 1; g <= haut; ++g, k += 2) {
          const auto s = l.nombre(k, 2);
          if (!s) return std::nullopt;
          poser(g, *s);
        }
      } else if (*format == 1 || *format == 2) {
        const unsigned tailleReste = *format == 1 ? 1 : 2;
        // Each range names at least one glyph, so the walk ends by the highest glyph.
        for (std::uint32_t g = 1; g <= haut; k += 2 + tailleReste) {
          const auto premier = l.nombre(k, 2);
          const auto reste = l.nombre(k + 2, tailleReste);
          if (!premier || !reste) return std::nullopt;
          for (std::uint32_t s = *premier; s <= *premier + *reste && g <= haut; ++s, ++g) poser(g, s);
        }
      } else {
        return std::nullopt;
      }
    }
  }

  tableSimple t{};
  bool un = false;
  for (std::size_t code = 0; code < 256; ++code) {
    std::uint32_t s = sid[code];
    if (const std::uint32_t g = glyphe[code]; g != 0) s = g < 256 ? sidGlyphe[g] : sidLoin[g - 256];
    if (s == 0) continue;
    std::string_view nom;
    if (s < kChainesCFF.size()) {
      nom = kChainesCFF[s];
    } else if (auto e = l.entree(*chaines, s - static_cast<std::uint32_t>(kChainesCFF.size()));
               e && e->size() <= kNomCFFMax) {
      nom = std::string_view(reinterpret_cast<const char*>(e->data()), e->size());
    }
    if (auto c = runeDuNom(nom); c && *c != 0) {
      t[code] = *c;
      un = true;
    }
  }
  if (!un) return std::nullopt;
  return t;
}

}  // namespace sorvane::extract
