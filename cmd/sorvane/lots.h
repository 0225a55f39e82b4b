// The lot commands: "lot" gathers the files decided "archiver" into a new lot,
// "valider" records who validates it, "archiver" moves its files to the archive,
// "restaurer" brings them back and "verifier" checks the archived copies. All
// take "--test", which works on the test copy of the index where nothing moves.
#pragma once

#include <span>
#include <string>

#include "commandes.h"
#include "pilote/pilote.h"

namespace sorvane::cmd {

// "lot --nom <nom> --destination <chemin> [--index] [--test]".
Fin cmdLot(Contexte& c, std::span<const std::string> args);
// "valider --lot <nom> --qui <personne> [--index] [--test]".
Fin cmdValider(Contexte& c, std::span<const std::string> args);
// "archiver --lot <nom> [--racine] [--blanc] [--marqueur] [--empreintes] [--index] [--test]".
Fin cmdArchiver(Contexte& c, std::span<const std::string> args);
// "restaurer --lot <nom> [--racine] [--qui] [--index] [--test]".
Fin cmdRestaurer(Contexte& c, std::span<const std::string> args);
// The report of a verification: the counts that are not zero, the problems kept,
// how many problems they leave out, and an empty line.
void imprimerVerification(Contexte& c, const pilote::ResultatVerification& r);
// "verifier [--lot <nom>] [--empreintes] [--index] [--test]".
Fin cmdVerifier(Contexte& c, std::span<const std::string> args);

}  // namespace sorvane::cmd
