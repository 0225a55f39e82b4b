// The machine's and the process user's names, as the system gives them.
#pragma once

#include <string>
#include <sys/types.h>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

// The machine's host name (gethostname).
Resultat<std::string> NomHote();

// The login name of a user id (getpwuid_r); an error when the id has no entry.
Resultat<std::string> NomUtilisateur(uid_t uid);
// The name of a group id (getgrgid_r); an error when the id has no entry.
Resultat<std::string> NomGroupe(gid_t gid);

// The login name of the process's effective user.
Resultat<std::string> UtilisateurCourant();

// The home folder the password database gives a user id (getpwuid_r).
Resultat<std::string> DossierPersonnel(uid_t uid);

}  // namespace sorvane::plateforme
