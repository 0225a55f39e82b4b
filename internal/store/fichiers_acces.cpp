// The last-access judgement of an analysis: the sample it is made from and the
// flag it leaves on the file rows the analysis saw.
#include "store/analyses.h"

namespace sorvane::store {

Resultat<std::vector<model::Fichier>> IndexSuivi::EchantillonAcces(std::int64_t analyse, int n) const {
  std::vector<model::Fichier> liste;
  if (n < 1) return liste;
  // Row r of the t seen rows (0-based, by id) is kept when r*n mod t < n: exactly one
  // row per n-th part of the ids, or every row when there are n or fewer.
  auto a = DB();
  // The ranks come from the seen-mark index alone; only the sampled rows are read whole.
  auto st = a.preparer("SELECT " + ColonnesFichier() +
                       " FROM fichiers WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY id) - 1 "
                       "AS r, COUNT(*) OVER () AS t FROM fichiers WHERE vu_analyse = ?1) WHERE (r * ?2) % t < ?2) "
                       "ORDER BY id");
  if (!st) return echec(st.error());
  st->lier(analyse, n);
  if (auto r = st->pourChaque([&] { liste.push_back(LireFichier(*st)); }); !r) return echec(r.error());
  return liste;
}

Resultat<void> IndexSuivi::NoterAccesFiable(std::int64_t analyse, bool fiable) const {
  auto a = DB();
  auto st = a.preparer("UPDATE fichiers SET acces_fiable = ?1 WHERE vu_analyse = ?2 AND acces_fiable <> ?1");
  if (!st) return echec(st.error());
  st->lier(fiable, analyse);
  return st->executer();
}

}  // namespace sorvane::store
