// File helpers shared by the files of the service package.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "erreur/erreur.h"
#include "service/controle.h"

namespace sorvane::service {

// Writes `contenu` to `chemin` through a new file beside it ("<nom>.tmp", made
// only if nothing is there, never through a link), with the given mode, synced,
// then renamed over the target. `proteger` runs on the new file before any byte
// is written (the key's owner-only access list).
Resultat<void> ecrireRemplacer(const std::string& chemin, std::string_view contenu, mode_t mode, bool proteger);

// Makes the folder and its missing parents with the mode.
Resultat<void> creerDossiers(const std::string& dossier, mode_t mode);

// The refusal of access when the error comes from EACCES or EPERM, else the error.
Erreur refusOuErreur(const Erreur& e);

// The state-file manager's side of Notifier.
void notifierFichier(EtatProcessus e);

}  // namespace sorvane::service
