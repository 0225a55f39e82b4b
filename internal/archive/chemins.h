// Archive paths: a file's place under the archive destination (destination,
// lot folder, path under the perimeter's root), the Windows naming rules that
// every destination and archive path must meet (archives may sit on a share
// read from Windows), the lot's folder name, the perimeter check and the name
// of a move's partial copy. Paths are POSIX paths compared exactly.
#pragma once

#include <string>
#include <string_view>

#include "archive/archive.h"
#include "erreur/erreur.h"
#include "model/model.h"

namespace sorvane::archive {

// The path of `chemin` under the root, or why it has none.
Resultat<std::string> cheminRelatif(std::string_view racine, std::string_view chemin);

// True when `enfant` is `parent` itself or lies under it.
bool sousChemin(std::string_view parent, std::string_view enfant);

// Why Windows could not recreate a file of this name; empty when it can.
std::string ProblemeNomWindows(std::string_view nom);

// The folder name of a lot under the destination.
std::string DossierDuLot(std::string_view nom);

// The first problem of a destination or archive path; empty when none.
std::string ProblemeChemin(std::string_view chemin);

// A path without its drive ("C:") or network server and share ("\\srv\share").
std::string sansVolume(std::string_view chemin);

// Refuses a destination that is the perimeter or holds it.
Resultat<void> VerifierPerimetre(std::string_view racine, std::string_view destination);

// The archive path of a file: destination, lot folder, path under the root.
Resultat<std::string> cheminArchive(const OptionsArchivage& options, const model::Fichier& fichier);

// The partial copy of a move: ".sorvane-partiel-<jeton>" beside the target.
std::string cheminPartiel(std::string_view cible, std::string_view jeton);

// The folder holding a path ("." for a bare name, "/" for the root).
std::string dossierDe(std::string_view chemin);
// The last component of a path.
std::string nomDe(std::string_view chemin);

}  // namespace sorvane::archive
