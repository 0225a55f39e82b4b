// The index's own helpers for moves and lots, shared by the intents, the lots and the
// test copy: the lot's root with its containment test and parent folder, the reason
// given to a file put back in its place, and the no-row error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "erreur/erreur.h"
#include "store/connexion.h"

namespace sorvane::store {

// The reason given to a file put back in its place.
inline constexpr std::string_view kMotifRendu =
    "Rendu à sa place : il reste sur place jusqu'à sa prochaine qualification.";

// The error of a lookup that found no row (kind aucune_ligne), which callers test.
inline Erreur AucuneLigne() { return Erreur("aucune ligne trouvée", Genre::aucune_ligne); }

// True when the path is the root (trailing separators aside) or lies under it; an
// empty root contains nothing, "/" every absolute POSIX path. Only "/" separates
// in a POSIX path; a Windows-form path also splits at "\".
bool Dedans(std::string_view racine, std::string_view chemin);
// The parent folder; a folder at a drive's or the file system's root keeps its
// separator ("/srv" gives "/", "C:\x" gives "C:\").
std::string ParentDe(std::string_view chemin);
// The folder and the last element of a path; the folder of a file at a root
// keeps its separator ("/x" gives "/", "C:\\x" gives "C:\\"). Only "/" separates
// in a POSIX path; in a Windows-form path both separators count.
std::pair<std::string, std::string> dossierEtNom(std::string_view p);
// The common leading path of the folders of the lot's files and of the files archived
// with it; empty when there is none.
Resultat<std::string> RacineCalculee(const Acces& a, std::int64_t lot);

}  // namespace sorvane::store
