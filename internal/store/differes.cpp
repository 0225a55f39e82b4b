// The file table's secondary indexes left aside while a first walk fills an
// empty table, and made again, one sort each, once the walk is over.
#include <array>

#include "store/analyses.h"
#include "store/requetes.h"

namespace sorvane::store {

namespace {

// The indexes that the statements of a first walk into an empty table never
// read (they find a row by its path alone, through the path's own unique index)
// and whose keys come in no order the walk follows: each walked row would land
// anywhere in them, where one sort at the end writes each page once. Those keyed
// by the walk's order (folder) or by a value shared by every walked row (state,
// decision, lot, seen marks...) only ever grow at their end and cost less kept
// row by row than made again by a scan of the table. The partial indexes on
// columns a walk leaves empty take none of its rows. Each one is made again by
// the opening of the index when missing, so a walk cut off before it makes them
// again leaves them to the next opening.
constexpr std::array<const char*, 6> kDifferables = {
    "idx_fichiers_taille",          "idx_fichiers_jeton",       "idx_fichiers_nom",
    "idx_fichiers_taille_presents", "idx_fichiers_taille_date", "idx_fichiers_modifie",
};

}  // namespace

Resultat<std::vector<IndexDiffere>> IndexSuivi::DiffererIndex() const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  std::vector<IndexDiffere> differes;
  auto rempli = entierSur(a, "SELECT EXISTS (SELECT 1 FROM fichiers)");
  if (!rempli) return echec(rempli.error());
  if (*rempli == 1) return differes;
  {
    auto st = a.preparer("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'fichiers' AND name = ?");
    if (!st) return echec(st.error());
    for (const char* nom : kDifferables) {
      st->lier(std::string_view(nom));
      auto l = st->suivante();
      if (!l) return echec(l.error());
      if (*l) differes.push_back({nom, st->texte(0)});
      st->reinitialiser();
    }
  }
  for (const auto& d : differes)
    if (auto r = a.executer("DROP INDEX \"" + d.Nom + "\""); !r) return echec("retrait de " + d.Nom, r.error());
  if (auto r = tx->valider(); !r) return echec(r.error());
  return differes;
}

Resultat<void> IndexSuivi::RetablirIndex(const std::vector<IndexDiffere>& differes) const {
  if (differes.empty()) return {};
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  // Another process's opening may have made some of them again meanwhile.
  auto st = a.preparer("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?)");
  if (!st) return echec(st.error());
  for (const auto& d : differes) {
    st->lier(d.Nom);
    auto l = st->suivante();
    if (!l) return echec(l.error());
    const bool present = *l && st->entier(0) == 1;
    st->reinitialiser();
    if (present) continue;
    if (auto r = a.executer(d.Definition); !r) return echec("construction de " + d.Nom, r.error());
  }
  return tx->valider();
}

}  // namespace sorvane::store
