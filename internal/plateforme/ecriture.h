// Whole files replaced in one step and folders made with their parents.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

// Writes `contenu` to `chemin` through a new file beside it ("<nom>.tmp", made
// only if nothing is there, never through a link), with the given mode, synced,
// then renamed over the target; nothing is left of the new file on a failure.
// `preparer`, when given, runs on the new file before any byte is written.
Resultat<void> RemplacerFichier(const std::string& chemin, std::string_view contenu, mode_t mode,
                                const std::function<Resultat<void>(int fd, const std::string& tmp)>& preparer = {});

// Makes the folder and its missing parents with the mode; existing ones stay as they are.
Resultat<void> CreerDossiers(const std::string& dossier, mode_t mode);

}  // namespace sorvane::plateforme
