// The "doublons" command: finds the files whose content is identical and prints
// the groups that waste most.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commandes.h"

namespace sorvane::cmd {

// "doublons [--index] [--parallele 4] [--taille-min 65536]".
Fin cmdDoublons(Contexte& c, std::span<const std::string> args);

// The text itself up to 44 bytes, else at most its first 43 bytes, stepped back to
// the start of a character, followed by "…".
std::string tronquer(std::string_view texte);

}  // namespace sorvane::cmd
