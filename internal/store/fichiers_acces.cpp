// The last-access judgement of an analysis: the sample it is made from and the
// flag it leaves on the file rows the analysis saw.
#include "store/analyses.h"
#include "store/requetes.h"

namespace sorvane::store {

Resultat<std::vector<model::Fichier>> IndexSuivi::EchantillonAcces(std::int64_t analyse, int n) const {
  std::vector<model::Fichier> liste;
  if (n < 1) return liste;
  // Row r of the t seen rows (0-based, by id) is kept when r*n mod t < n: exactly one
  // row per n-th part of the ids, or every row when there are n or fewer. The count
  // and the ranks come from the seen-mark index alone, read in id order without a
  // sort or a copy of the rows; only the sampled rows are read whole.
  auto a = DB();
  auto total = entierSur(a, "SELECT COUNT(*) FROM fichiers WHERE vu_analyse = ?", analyse);
  if (!total) return echec(total.error());
  const std::int64_t t = *total;
  if (t == 0) return liste;
  std::vector<std::int64_t> ids;
  {
    auto st = a.preparer("SELECT id FROM fichiers WHERE vu_analyse = ? ORDER BY id");
    if (!st) return echec(st.error());
    st->lier(analyse);
    std::int64_t r = 0;
    auto fin = st->pourChaque([&] {
      if (r < t && (r * n) % t < n) ids.push_back(st->entier(0));
      ++r;
    });
    if (!fin) return echec(fin.error());
  }
  auto st = a.preparer("SELECT " + ColonnesFichier() + " FROM fichiers WHERE id = ?");
  if (!st) return echec(st.error());
  for (std::int64_t id : ids) {
    st->lier(id);
    auto l = st->suivante();
    if (!l) return echec(l.error());
    if (*l) liste.push_back(LireFichier(*st));
    st->reinitialiser();
  }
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
