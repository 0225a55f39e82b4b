// The archive destination folder: its name under the folder people choose,
// and its creation as a folder that only its owner (and root) may enter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "erreur/erreur.h"

namespace sorvane::protection {

// The archive root under a chosen folder: the folder itself when its last
// component is "Sorvane" in any case, else the folder joined with "Sorvane".
std::string Destination(std::string_view dossier);

// What Preparer did: whether it created the folder, and the error met, if any.
// A created folder whose protection failed gives cree with an error.
struct Preparation {
  bool cree = false;
  std::optional<Erreur> erreur;
};

// Creates a folder (its missing parents with mode 0755) that only its owner
// may enter. A real folder of this process's user (or root) that no one else
// may write already there is accepted as it is (cree false, no error); a link,
// a non-folder, a folder of anyone else or one that others may write is
// refused, named in the error, and left untouched.
Preparation Preparer(const std::string& dossier);

// The same terms for a folder already there, which is never changed: absent
// passes, anything Preparer would refuse is refused with its message.
Resultat<void> VerifierExistant(const std::string& dossier);

}  // namespace sorvane::protection
