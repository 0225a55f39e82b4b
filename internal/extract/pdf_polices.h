// Text from PDF fonts: the plausibility tests a decoded text must pass, the
// glyph tables of embedded TrueType/OpenType programs, character maps,
// one-byte encodings, glyph names and the decoder of one font.
// Internal to package extract.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extract/pdf.h"

namespace sorvane::extract {

// ---- Plausibility of a decoded text ----

// A decoded character worth keeping: no control, no surrogate, at most U+10FFFF.
bool caractereUtile(char32_t c);
// A letter of running text: ASCII, Latin-1 letters, the OE ligatures, and
// every Unicode letter from U+0370 on.
bool estLettreTexte(char32_t c);
// At least `minimum` characters, and reads like text (letters in words,
// mostly ordinary characters).
bool lisible(std::string_view texte, std::size_t minimum);
// False only when the text's Latin words are mostly improbable.
bool plausible(std::string_view texte);
// Whether a word has a plausible shape (a vowel, no five non-vowels in a row).
bool motProbable(std::span<const char32_t> mot);
bool estVoyelle(char32_t c);
// Whether a text decoded through a map that knew `ratio` of its codes may be kept.
bool recevable(std::string_view texte, double ratio);

// ---- Embedded font programs ----

using tableGlyphes = std::unordered_map<std::uint16_t, char32_t>;

inline constexpr std::size_t kTablesPoliceMax = 512;
inline constexpr std::size_t kEnregistrementsCmapMax = 32;
inline constexpr std::uint32_t kPairesPoliceMax = 65536;
inline constexpr std::uint32_t kSegmentsMax = 20000;

struct sousTable {
  std::uint32_t offset = 0;
  int rang = 9;
  bool symbole = false;
};

// The glyph table of a TrueType/OpenType program (first font of a collection), or none.
std::optional<tableGlyphes> lirePoliceTT(std::span<const std::uint8_t> b);
// The glyph table of a 'cmap' table, or none.
std::optional<tableGlyphes> inverserCmap(std::span<const std::uint8_t> b);

// Receives one (code, glyph) pair; gives false to stop the subtable.
class recepteurCmap {
 public:
  virtual ~recepteurCmap() = default;
  virtual bool recevoir(std::uint32_t code, std::uint32_t glyphe) = 0;
};
void lireSousTable(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat0(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat4(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat6(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat12(std::span<const std::uint8_t> b, recepteurCmap& r);

}  // namespace sorvane::extract
