// The glyph table of an embedded TrueType/OpenType program: its 'cmap'
// inverted, glyph number to character, every reading bounded by the counts of
// the table itself and by a cap of pairs per font.
#include <algorithm>
#include <cstring>

#include "extract/pdf_polices.h"

namespace sorvane::extract {
namespace {

// Big-endian read: bytes 01 02 give 258. `v` is left untouched on failure, and the 64-bit position
// keeps sums of 32-bit offsets from wrapping before the bounds test.
bool lire16(std::span<const std::uint8_t> b, std::uint64_t p, std::uint32_t& v) {
  if (p + 2 > b.size()) return false;
  v = (std::uint32_t{b[p]} << 8) | b[p + 1];
  return true;
}

bool lire32(std::span<const std::uint8_t> b, std::uint64_t p, std::uint32_t& v) {
  if (p + 4 > b.size()) return false;
  v = (std::uint32_t{b[p]} << 24) | (std::uint32_t{b[p + 1]} << 16) | (std::uint32_t{b[p + 2]} << 8) | b[p + 3];
  return true;
}

// Compares exactly four bytes with memcmp, as a tag may contain NUL bytes.
bool etiquette(std::span<const std::uint8_t> b, std::uint64_t p, const char* e) {
  return p + 4 <= b.size() && std::memcmp(b.data() + p, e, 4) == 0;
}

// Lower ranks are read first, and the first character recorded for a glyph stays, so this order
// decides which subtable wins: (3,10) gives 0, (0,3) gives 3, (1,0) gives 5.
int rangDe(std::uint32_t plateforme, std::uint32_t encodage) {
  if (plateforme == 3 && encodage == 10) return 0;
  if (plateforme == 0 && encodage >= 4) return 1;
  if (plateforme == 3 && encodage == 1) return 2;
  if (plateforme == 0) return 3;
  if (plateforme == 1 && encodage == 0) return 5;
  if (plateforme == 3 && encodage == 0) return 6;
  return 9;
}

// Fills the result and the private-use reserve under the shared pair counter.
class inversion : public recepteurCmap {
 public:
  // Describes the subtable being read; it must be set before each one.
  bool symbole = false;
  // Runs on across all subtables of the font and is never reset between them.
  std::uint32_t paires = 0;
  tableGlyphes resultat, reserve;

  // Returning false tells the format reader to stop; a pair that is merely unusable returns true
  // so that reading goes on.
  bool recevoir(std::uint32_t code, std::uint32_t glyphe) override {
    if (paires >= kPairesPoliceMax) return false;
    // Counted before the filters below, so the cap bounds the work done and not just the entries
    // kept.
    ++paires;
    // Glyph 0 is the missing glyph, and a number above 0xFFFF would not fit the 16-bit key.
    if (glyphe == 0 || glyphe > 0xFFFF) return true;
    // Symbol subtables place their codes at F000 to F0FF: 0xF041 becomes 0x41, "A".
    if (symbole && code >= 0xF000 && code <= 0xF0FF) code &= 0xFF;
    char32_t c = static_cast<char32_t>(code);
    if (!caractereUtile(c)) return true;
    auto& t = (c >= 0xE000 && c <= 0xF8FF) ? reserve : resultat;
    // An existing entry is kept, so when several codes share a glyph the first one met wins.
    t.try_emplace(static_cast<std::uint16_t>(glyphe), c);
    return true;
  }
};

}  // namespace

void cmapFormat0(std::span<const std::uint8_t> b, recepteurCmap& r) {
  // The glyph bytes follow a 6-byte header; a truncated array is read as far as it goes.
  for (std::uint32_t i = 0; i < 256 && 6 + i < b.size(); ++i)
    if (!r.recevoir(i, b[6 + i])) return;
}

void cmapFormat4(std::span<const std::uint8_t> b, recepteurCmap& r) {
  std::uint32_t x2 = 0;
  if (b.size() < 8 || !lire16(b, 6, x2)) return;
  const std::uint32_t n = x2 / 2;
  if (n < 1 || n > kSegmentsMax) return;
  // Byte length of each of the four parallel arrays. With two segments it is 4: ends start at 14,
  // starts at 20 (after two bytes of padding), deltas at 24 and range offsets at 28.
  const std::uint64_t e = x2 & ~1u;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t fin, debut, delta, decalage;
    const std::uint64_t posDecalage = 16 + 3 * e + 2 * i;
    if (!lire16(b, 14 + 2 * i, fin) || !lire16(b, 16 + e + 2 * i, debut) || !lire16(b, 16 + 2 * e + 2 * i, delta) ||
        !lire16(b, posDecalage, decalage))
      return;
    // A segment starting at 0xFFFF is the closing sentinel and maps nothing. The 32-bit counter
    // below lets the loop end when `fin` is 0xFFFF.
    if (fin < debut || debut == 0xFFFF) continue;
    for (std::uint32_t c = debut; c <= fin; ++c) {
      std::uint32_t g;
      if (decalage == 0) {
        // The sum is modulo 65536, which lets a delta act as negative: 0x41 + 0xFFE4 gives glyph
        // 0x25.
        g = (c + delta) & 0xFFFF;
      } else {
        // The range offset counts from the position of its own word: at position 30 with offset 4,
        // the second code of the segment reads at 36.
        std::uint32_t v;
        // a code passed over still counts against the font's pairs
        if (!lire16(b, posDecalage + decalage + 2 * (c - debut), v) || v == 0) {
          if (!r.recevoir(c, 0)) return;
          continue;
        }
        // The delta applies only to a non-zero entry, zero meaning no glyph.
        g = (v + delta) & 0xFFFF;
      }
      if (!r.recevoir(c, g)) return;
    }
  }
}

void cmapFormat6(std::span<const std::uint8_t> b, recepteurCmap& r) {
  std::uint32_t premier, n;
  if (b.size() < 10 || !lire16(b, 6, premier) || !lire16(b, 8, n)) return;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t g;
    if (!lire16(b, 10 + 2 * std::uint64_t{i}, g)) return;
    if (!r.recevoir(premier + i, g)) return;
  }
}

void cmapFormat12(std::span<const std::uint8_t> b, recepteurCmap& r) {
  std::uint32_t n;
  if (b.size() < 16 || !lire32(b, 12, n)) return;
  // An excessive group count is clamped and the first groups are still read, whereas format 4
  // drops the whole subtable.
  n = std::min(n, kSegmentsMax);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t debut, fin, glyphe;
    const std::uint64_t p = 16 + 12 * std::uint64_t{i};
    if (!lire32(b, p, debut) || !lire32(b, p + 4, fin) || !lire32(b, p + 8, glyphe)) return;
    // An inverted group or one of more than 65536 codes is skipped whole, without using up any
    // pairs.
    if (fin < debut || fin - debut >= 65536) continue;
    for (std::uint64_t c = debut; c <= fin; ++c) {
      std::uint64_t g = glyphe + (c - debut);
      // Glyph numbers only grow within a group, so nothing after this point could fit.
      if (g > 0xFFFF) break;
      if (!r.recevoir(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(g))) return;
    }
  }
}

void lireSousTable(std::span<const std::uint8_t> b, recepteurCmap& r) {
  std::uint32_t format;
  if (!lire16(b, 0, format)) return;
  switch (format) {
    case 0: return cmapFormat0(b, r);
    case 4: return cmapFormat4(b, r);
    case 6: return cmapFormat6(b, r);
    case 12: return cmapFormat12(b, r);
    default: return;
  }
}

std::optional<tableGlyphes> inverserCmap(std::span<const std::uint8_t> b) {
  std::uint32_t n;
  if (b.size() < 4 || !lire16(b, 2, n)) return std::nullopt;
  n = std::min<std::uint32_t>(n, kEnregistrementsCmapMax);
  std::vector<sousTable> tables;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t plateforme, encodage, offset;
    const std::uint64_t p = 4 + 8 * std::uint64_t{i};
    if (!lire16(b, p, plateforme) || !lire16(b, p + 2, encodage) || !lire32(b, p + 4, offset)) continue;
    if (offset >= b.size()) continue;
    int rang = rangDe(plateforme, encodage);
    tables.push_back({offset, rang, plateforme == 3 && encodage == 0});
  }
  // Stable, so subtables of equal rank keep their order in the file.
  std::stable_sort(tables.begin(), tables.end(), [](const sousTable& a, const sousTable& c) { return a.rang < c.rang; });
  inversion inv;
  for (const auto& t : tables) {
    if (inv.paires >= kPairesPoliceMax) break;
    inv.symbole = t.symbole;
    // The span runs to the end of the cmap table; the subtable's own length field is not
    // consulted.
    lireSousTable(b.subspan(t.offset), inv);
  }
  // Merged only after every subtable, so a private-use character is used only for a glyph that got
  // no other.
  for (const auto& [g, c] : inv.reserve) inv.resultat.try_emplace(g, c);
  if (inv.resultat.empty()) return std::nullopt;
  return std::move(inv.resultat);
}

std::optional<tableGlyphes> lirePoliceTT(std::span<const std::uint8_t> b) {
  std::uint64_t debut = 0;
  // For a collection, only the first font is read; its offset sits at byte 12.
  if (etiquette(b, 0, "ttcf") && b.size() >= 16) {
    std::uint32_t o;
    lire32(b, 12, o);
    if (o >= b.size()) return std::nullopt;
    debut = o;
  }
  if (!(etiquette(b, debut, "\x00\x01\x00\x00") || etiquette(b, debut, "OTTO") || etiquette(b, debut, "true")))
    return std::nullopt;
  std::uint32_t n;
  if (!lire16(b, debut + 4, n)) return std::nullopt;
  n = std::min<std::uint32_t>(n, kTablesPoliceMax);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Table records of 16 bytes follow a 12-byte header: tag, checksum, offset, length. The header
    // position is relative to `debut`, but the table offset below counts from the start of the
    // data.
    const std::uint64_t p = debut + 12 + 16 * std::uint64_t{i};
    if (p + 16 > b.size()) return std::nullopt;
    if (!etiquette(b, p, "cmap")) continue;
    std::uint32_t offset = 0, longueur = 0;
    lire32(b, p + 8, offset);
    lire32(b, p + 12, longueur);
    if (offset == 0 || offset >= b.size()) return std::nullopt;
    // A zero length, or one running past the data, is taken as reaching the end of the data.
    std::uint64_t fin = (longueur == 0 || std::uint64_t{offset} + longueur > b.size()) ? b.size()
                                                                                       : std::uint64_t{offset} + longueur;
    return inverserCmap(b.subspan(offset, fin - offset));
  }
  return std::nullopt;
}

}  // namespace sorvane::extract
