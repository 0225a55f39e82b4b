// Folder analysis of a qualification batch: counts, last activity and dominant
// type of each folder, recognition of the folders of installed applications
// (whose files must not move one by one), and the decisions carried to files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace sorvane::folder {

// One record per distinct folder key among the files, sorted by key.
std::vector<model::Dossier> Analyser(const std::vector<model::Fichier>& fichiers);

// The files with their folders' decisions carried over: files given as a
// temporary are changed in place rather than copied whole.
std::vector<model::Fichier> AppliquerAuxFichiers(const std::vector<model::Dossier>& dossiers,
                                                 std::vector<model::Fichier> fichiers);

// The sentence that sets aside a database, installer or program lying in a
// folder of documents; none for any other file.
std::optional<std::string> fichierTechniqueIsole(std::string_view nom, std::string_view extension);

// Whether a file is an installer (".msi", or a name holding an installer word).
bool estInstalleur(std::string_view nom, std::string_view extension);

// Whether `chemin` lies strictly below `parent`, compared as folder keys
// (rules::normaliser).
bool estSous(std::string_view chemin, std::string_view parent);

}  // namespace sorvane::folder
