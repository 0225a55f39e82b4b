// The dashboard's figures over a folder subtree, read in one pass over its files.
#pragma once

#include <string_view>
#include <vector>

#include "store/store.h"

namespace sorvane::store {

struct Tableau {
  Resume Resume_;
  std::vector<Part> Decisions, Etiquettes, Annees, Motifs, Lectures;
  std::vector<Tranche> Tranches;
};

// The figures over the files under `dossier` ("" or "/" for all) as `Sous`
// scopes them: the same as that scope's Resumer, ParDecision, ParEtiquette
// (every label), ParAnnee, ParTrancheAge, ParMotifSensible and ParLecture.
Resultat<Tableau> LireTableau(const Store& s, std::string_view dossier);

}  // namespace sorvane::store
