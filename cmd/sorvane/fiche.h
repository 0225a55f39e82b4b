// The "fiche" command: the card of one file, in the desktop window or, with
// "--sans-navigateur", as an address of a console started in the background
// when none answers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commandes.h"

namespace sorvane::cmd {

// True when a GET of "http://" + adresse + "/api/etat" gets an HTTP answer,
// whatever its status, within 700 ms.
bool consoleRepond(const std::string& adresse);

// The query naming a card: `cle` set to the path and, when there is one,
// "jeton" set to the token, keys in alphabetical order.
std::string requeteFiche(std::string_view cle, const std::string& chemin, const std::string& jeton);

// "fiche [--index] [--adresse] [--sans-navigateur] <chemin>".
Fin cmdFiche(Contexte& c, std::span<const std::string> args);

}  // namespace sorvane::cmd
