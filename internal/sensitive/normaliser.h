// The detector's inner steps: the normalised copy of a text with its map back
// to the given bytes, and the arbitration between overlapping candidates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sensitive/trouveurs.h"

namespace sorvane::sensitive {

// The normalised string, for each of its bytes the offset in the given text
// of the character that produced it, and the given text itself.
struct texteNormalise {
  std::string texte;
  std::vector<std::int32_t> positions;
  std::string_view origine;
};

// Lower case, the common accents dropped, one apostrophe, one dash, one space,
// format characters removed; invalid UTF-8 bytes read as U+FFFD.
texteNormalise normaliser(std::string_view texte);
// The same into `n`, whose buffers are reused.
void normaliserDans(std::string_view texte, texteNormalise& n);
// The offset in the given text of offset i of the normalised string.
std::size_t posOrigine(const texteNormalise& n, std::int64_t i);
// The candidates that survive arbitration: by priority then start, each kept
// unless it overlaps one already kept.
std::vector<candidat> departager(std::vector<candidat> tous);
// Every finder over the normalised string, arbitrated, sorted by start.
std::vector<candidat> candidats(std::string_view normalise);

}  // namespace sorvane::sensitive
