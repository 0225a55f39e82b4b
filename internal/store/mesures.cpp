// Figures of one folder read in a single statement, so that a folder of any
// size is measured without loading its records.
#include "store/fichiers.h"

namespace sorvane::store {

Resultat<std::pair<std::int64_t, std::int64_t>> IndexFichiers::MesureDossier(std::string_view dossier) const {
  auto a = DB();
  auto st = a.preparer("SELECT COUNT(*), IFNULL(SUM(taille), 0) FROM fichiers WHERE dossier = ?");
  if (!st) return echec("mesure du dossier " + std::string(dossier), st.error());
  st->lier(dossier);
  auto l = st->suivante();
  if (!l) return echec("mesure du dossier " + std::string(dossier), l.error());
  return std::pair{st->entier(0), st->entier(1)};
}

}  // namespace sorvane::store
