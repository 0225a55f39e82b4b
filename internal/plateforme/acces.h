// Folders only their owner may enter: owner-only mode bits and a POSIX access
// list (and default list, inherited by what is created inside) with no entry
// for the group, other users or named users and groups.
#pragma once

#include <string>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

// Sets mode 0700 and the access and default lists "u::rwx,g::---,o::---" on an
// open folder, through its descriptor only (the default list through the
// descriptor's /proc entry), so that a name swapped meanwhile changes nothing.
Resultat<void> RestreindreAuProprietaire(int dossier);

// Sets mode 0600 and the access list "u::rw-,g::---,o::---" on an open file
// (`chemin` names it in errors only).
Resultat<void> RestreindreFichierAuProprietaire(int fd, const std::string& chemin);

}  // namespace sorvane::plateforme
