// The "menu-explorateur" command: installs or removes the file manager's entry
// "Sorvane — fiche du fichier" (package explorateur).
#pragma once

#include <span>
#include <string>

#include "commandes.h"

namespace sorvane::cmd {

// "menu-explorateur installer|desinstaller [--tous]".
Fin cmdMenuExplorateur(Contexte& c, std::span<const std::string> args);

}  // namespace sorvane::cmd
