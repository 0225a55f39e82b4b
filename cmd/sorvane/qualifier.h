// The "qualifier" command: gives the inventoried files a nature and a decision,
// through the Dov service when a key is given, else the local classifier.
#pragma once

#include <span>
#include <string>

#include "commandes.h"

namespace sorvane::cmd {

// "qualifier [--index] [--cle] [--url] [--seuil] [--extrait] [--politique] [--parallele] [--groupe] [--incremental]".
Fin cmdQualifier(Contexte& c, std::span<const std::string> args);

}  // namespace sorvane::cmd
