// The detector's inner steps: the normalised copy of a text with its map back
// to the given bytes, and the arbitration between overlapping candidates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sensitive/trouveurs.h"

namespace sorvane::sensitive {

// A character outside ASCII as normalisation wrote it: `ecrits` bytes from
// offset `normalise` of the normalised string, made from the `lus` bytes at
// offset `origine` of the given text.
struct transcrit {
  std::uint32_t normalise = 0, origine = 0;
  std::uint8_t ecrits = 0, lus = 0;
};

// The normalised string, the characters outside ASCII with where they came
// from (an ASCII byte is written as itself, so the bytes between two of them
// map one to one), and the given text itself.
struct texteNormalise {
  std::string texte;
  std::vector<transcrit> transcrits;
  std::string_view origine;
};

// Lower case, the common accents dropped, one apostrophe, one dash, one space,
// format characters removed; invalid UTF-8 bytes read as U+FFFD.
texteNormalise normaliser(std::string_view texte);
// The same into `n`, whose buffers are reused.
void normaliserDans(std::string_view texte, texteNormalise& n);
// The offset in the given text of the character that wrote byte i of the
// normalised string: 0 below 0, the text's length from the string's end on.
std::size_t posOrigine(const texteNormalise& n, std::int64_t i);
// The candidates that survive arbitration: by priority then start, each kept
// unless it overlaps one already kept.
std::vector<candidat> departager(std::vector<candidat> tous);
// Every finder over the normalised string, arbitrated, sorted by start.
std::vector<candidat> candidats(std::string_view normalise);

}  // namespace sorvane::sensitive
