// What the file card, misplaced-files and activity routes share with their tests.
#pragma once

#include <vector>

#include "activite/activite.h"
#include "web/web.h"

namespace sorvane::web {

// The rows of one entity's activity as the reader may see them: a folder more
// than half closed becomes "Dossier protégé — " and its dominant category's
// label, folders of the same category merged into one row with shares recomputed.
Resultat<std::vector<activite::Entite>> activiteVue(serveur& srv, const Requete& r,
                                                    std::vector<activite::Entite> lignes);

}  // namespace sorvane::web
