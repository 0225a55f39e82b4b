// The Outlook mailbox reader's pieces that its tests reach: the injectable
// clock of its time budget, the block decoding and the substitution tables
// of the store's two encodings. `extrairePST` (lecteurs.h) is its entry.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "extract/source.h"
#include "model/model.h"

namespace sorvane::extract {

// The clock of a mailbox's time budget.
using HorlogePST = std::function<std::chrono::steady_clock::time_point()>;

// `extrairePST` with the given clock: the reading stops quietly once the
// clock has passed 3 seconds from the start.
model::Extrait extrairePSTAvec(const Source& ra, std::int64_t taille, int limite, const HorlogePST& horloge);

// The substitution tables of the store encodings: the permutation that
// encodes, the self-inverse one of the cyclic encoding, and the inverse of
// the first, which decodes.
extern const std::array<std::uint8_t, 256> kPermutationR;
extern const std::array<std::uint8_t, 256> kPermutationS;
extern const std::array<std::uint8_t, 256> kPermutationI;

// Decodes a data block in place: method 1 permutative, 2 cyclic keyed by the
// low 32 bits of the block's BID, 0 (or any other) leaves it as it is.
void decoderPST(std::span<std::uint8_t> donnees, int methode, std::uint64_t bid);

}  // namespace sorvane::extract
