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

}  // namespace sorvane::extract
