// The "rapport" command: the inventory's summary on the console, or the audit
// report written as an HTML page and a CSV file.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "commandes.h"
#include "cout/cout.h"
#include "rapport/rapport.h"

namespace sorvane::cmd {

// "rapport [--index] [--html] [--csv] [--client] [--serveur] [--entite] [--auteur] [--cout]".
Fin cmdRapport(Contexte& c, std::span<const std::string> args);

// The cost settings read from a file, or the default ones without a path; a file
// that cannot be read is reported on `erreurs` and the default ones are used.
cout::Politique politiqueCout(const std::string& chemin, std::ostream& erreurs);

// Builds the audit report and writes the requested files, the HTML page first,
// printing "Écrit : " and each path on `sortie`; the first failure stops it.
Resultat<void> ecrireRapport(const store::Store& s, const std::string& html, const std::string& csv,
                             const rapport::OptionsRapport& options, std::ostream& sortie);

}  // namespace sorvane::cmd
