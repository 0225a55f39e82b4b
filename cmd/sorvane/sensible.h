// The "sensible" command: passes the files named on the command line through the
// local personal-data filter and prints its verdict and masked findings, without
// opening any index and without sending anything off the machine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "erreur/erreur.h"

namespace sorvane::cmd {

// Every argument is a file path ("-h" included); prints on the standard output.
Resultat<void> cmdSensible(const std::vector<std::string>& args);
// The same, printing on `sortie`.
Resultat<void> cmdSensible(const std::vector<std::string>& args, std::ostream& sortie);

}  // namespace sorvane::cmd
