// The "scan" command: walks a share into the index, following moved, renamed,
// copied and vanished files, and prints the inventory's summary.
#pragma once

#include <span>
#include <string>

#include "commandes.h"

namespace sorvane::cmd {

// "scan --racine <chemin> [--index] [--blanc] [--taille-min] [--incremental] [--jeton]".
Fin cmdScan(Contexte& c, std::span<const std::string> args);

}  // namespace sorvane::cmd
