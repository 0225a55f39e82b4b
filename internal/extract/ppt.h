// The PowerPoint 97-2003 reader's pieces: which shape containers hold the
// sample text of a master's placeholders. `extrairePpt` (lecteurs.h) is its entry.
#pragma once

#include <cstdint>
#include <span>

namespace sorvane::extract {

// Whether the text under a container (its data and record type) is left out:
// a shape holding a placeholder of a master (title, body, date, footer...).
bool estMasque(std::span<const std::uint8_t> donnees, std::uint16_t type);

}  // namespace sorvane::extract
