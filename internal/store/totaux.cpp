// The kept totals of the file table: the table "statistiques", its triggers,
// and the batch writes that move the totals once instead of row by row.
#include "store/totaux.h"

#include <algorithm>
#include <bit>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "store/requetes.h"

namespace sorvane::store {

// The keys of the two date totals for a file row R (NEW, OLD or the table).
#define SORVANE_CLE_ANNEE(R) \
  "CASE WHEN " R ".modifie > 0 THEN IFNULL(strftime('%Y', " R ".modifie, 'unixepoch'), '') ELSE '-' END"
#define SORVANE_CLE_JOUR(R) "(" R ".modifie - ((" R ".modifie % 86400) + 86400) % 86400) / 86400"
// What one file row (R: NEW or OLD) adds to each kept total, counted S times
// (1 as it comes, -1 as it goes): the values rows of the statistics triggers.
#define SORVANE_DATES_DE_LIGNE(R, S)                                                               \
  "  ('annee', " SORVANE_CLE_ANNEE(R) ", " S ", " S " * " R ".taille),\n"                        \
  "  ('jour', " SORVANE_CLE_JOUR(R) ", " S ", " S " * " R ".taille)"
#define SORVANE_SENSIBLE_DE_LIGNE(R, S) \
  "  ('sensible', '', " S " * (" R ".sensible = 1), " S " * (" R ".sensible = 1) * " R ".taille)"
#define SORVANE_NON_EXTRAIT_DE_LIGNE(R, S) \
  "  ('non_extrait', '', " S " * (" R ".extractible = 0 AND " R ".etat <> 'inventorie'), 0)"
#define SORVANE_PARTS_DE_LIGNE(R, S)                                                                           \
  "  ('tout', '', " S ", " S " * " R ".taille),\n"                                                             \
  "  ('decision', " R ".decision, " S ", " S " * " R ".taille),\n"                                             \
  "  ('etiquette', " R ".etiquette, " S ", " S " * " R ".taille),\n"                                           \
  "  ('lecture', " R ".lecture, " S ", " S " * " R ".taille),\n" SORVANE_DATES_DE_LIGNE(R, S) ",\n"            \
  SORVANE_SENSIBLE_DE_LIGNE(R, S) ",\n" SORVANE_NON_EXTRAIT_DE_LIGNE(R, S)
// A file row's change seen by one keyed total: its old key loses it, its new key gains it.
#define SORVANE_AXE_DE_LIGNE(AXE, COLONNE) \
  "  ('" AXE "', OLD." COLONNE ", -1, -OLD.taille),\n  ('" AXE "', NEW." COLONNE ", 1, NEW.taille)"
// Every trigger stands aside while a batch keeps its own totals (EcrireEnLot):
// a row in statistiques_lot, only ever present inside that batch's savepoint.
#define SORVANE_HORS_LOT "NOT EXISTS (SELECT 1 FROM statistiques_lot)"
#define SORVANE_UPSERT "ON CONFLICT (axe, cle) DO UPDATE SET n = n + excluded.n, o = o + excluded.o;\nEND;"
// The trigger of the totals that hang on one column and the size: an update
// that changes neither (a file's extract, its reasons, its nature alone) runs
// none of the others' upserts.
#define SORVANE_CHANGEMENT_D_AXE(NOM, COLONNE, VALEURS)                                                        \
  "CREATE TRIGGER IF NOT EXISTS statistiques_changement_" NOM " AFTER UPDATE OF " COLONNE ", taille ON fichiers\n" \
  "WHEN (OLD." COLONNE " IS NOT NEW." COLONNE " OR OLD.taille IS NOT NEW.taille) AND " SORVANE_HORS_LOT         \
  " BEGIN\nINSERT INTO statistiques (axe, cle, n, o) VALUES\n" VALEURS "\n" SORVANE_UPSERT

namespace {

// The totals, kept by the file table's triggers as rows come, change and go
// (statistiques.cpp fills them once, when the row "base" is missing), and the
// two indexes that read what they do not keep: the files of one modification
// day, the reason lists of the sensitive files. An update runs only the
// triggers of the totals whose columns it changes. The single update trigger of
// earlier indexes is replaced in the same savepoint, so that no write falls
// between the two.
constexpr const char* kScriptTotaux = R"sql(
SAVEPOINT declencheurs_statistiques;
DROP TRIGGER IF EXISTS statistiques_changement;
CREATE TABLE IF NOT EXISTS statistiques (
  axe TEXT NOT NULL,
  cle TEXT NOT NULL,
  n INTEGER NOT NULL,
  o INTEGER NOT NULL,
  PRIMARY KEY (axe, cle)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS statistiques_lot (ouvert INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS statistiques_ajout AFTER INSERT ON fichiers WHEN )sql" SORVANE_HORS_LOT R"sql( BEGIN
INSERT INTO statistiques (axe, cle, n, o) VALUES
)sql" SORVANE_PARTS_DE_LIGNE("NEW", "1") "\n" SORVANE_UPSERT R"sql(
CREATE TRIGGER IF NOT EXISTS statistiques_retrait AFTER DELETE ON fichiers WHEN )sql" SORVANE_HORS_LOT R"sql( BEGIN
INSERT INTO statistiques (axe, cle, n, o) VALUES
)sql" SORVANE_PARTS_DE_LIGNE("OLD", "-1") "\n" SORVANE_UPSERT R"sql(
CREATE TRIGGER IF NOT EXISTS statistiques_changement_tout AFTER UPDATE OF taille ON fichiers
WHEN OLD.taille IS NOT NEW.taille AND )sql" SORVANE_HORS_LOT R"sql( BEGIN
INSERT INTO statistiques (axe, cle, n, o) VALUES ('tout', '', 0, NEW.taille - OLD.taille)
)sql" SORVANE_UPSERT "\n"
SORVANE_CHANGEMENT_D_AXE("decision", "decision", SORVANE_AXE_DE_LIGNE("decision", "decision")) "\n"
SORVANE_CHANGEMENT_D_AXE("etiquette", "etiquette", SORVANE_AXE_DE_LIGNE("etiquette", "etiquette")) "\n"
SORVANE_CHANGEMENT_D_AXE("lecture", "lecture", SORVANE_AXE_DE_LIGNE("lecture", "lecture")) "\n"
SORVANE_CHANGEMENT_D_AXE("date", "modifie", SORVANE_DATES_DE_LIGNE("OLD", "-1") ",\n" SORVANE_DATES_DE_LIGNE("NEW", "1")) "\n"
SORVANE_CHANGEMENT_D_AXE("sensible", "sensible", SORVANE_SENSIBLE_DE_LIGNE("OLD", "-1") ",\n" SORVANE_SENSIBLE_DE_LIGNE("NEW", "1")) R"sql(
CREATE TRIGGER IF NOT EXISTS statistiques_changement_non_extrait AFTER UPDATE OF extractible, etat ON fichiers
WHEN (OLD.extractible IS NOT NEW.extractible OR OLD.etat IS NOT NEW.etat) AND )sql" SORVANE_HORS_LOT R"sql( BEGIN
INSERT INTO statistiques (axe, cle, n, o) VALUES
)sql" SORVANE_NON_EXTRAIT_DE_LIGNE("OLD", "-1") ",\n" SORVANE_NON_EXTRAIT_DE_LIGNE("NEW", "1") "\n" SORVANE_UPSERT R"sql(
CREATE INDEX IF NOT EXISTS idx_fichiers_modifie ON fichiers(modifie, taille);
CREATE INDEX IF NOT EXISTS idx_fichiers_sensibles ON fichiers(motifs_sensibles, taille, sensible) WHERE sensible = 1;
RELEASE declencheurs_statistiques;
)sql";

// True when kScriptTotaux has nothing to make: its tables and indexes there, its
// nine triggers there, and no trigger of an earlier index.
constexpr const char* kTotauxEnPlace = R"sql(
SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN
          ('statistiques', 'statistiques_lot', 'idx_fichiers_modifie', 'idx_fichiers_sensibles')) = 4
   AND (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'fichiers'
          AND name LIKE 'statistiques%' AND instr(sql, 'statistiques_lot') > 0) = 9
   AND NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'fichiers'
          AND name LIKE 'statistiques%' AND instr(sql, 'statistiques_lot') = 0))sql";

// The totals triggers that do not stand aside for a batch: an earlier index's.
constexpr const char* kAnciensDeclencheurs =
    "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'fichiers' "
    "AND name LIKE 'statistiques%' AND instr(sql, 'statistiques_lot') = 0";

Resultat<std::vector<std::string>> anciensDeclencheurs(const Acces& a) {
  auto st = a.preparer(kAnciensDeclencheurs);
  if (!st) return echec(st.error());
  std::vector<std::string> noms;
  if (auto r = st->pourChaque([&] { noms.push_back(st->texte(0)); }); !r) return echec(r.error());
  return noms;
}

// Per keyed total, the files and bytes a batch moves.
using Mouvements = std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::int64_t>>;

// What a total's key counts of each row: the size, then each keyed total's key,
// then whether the row counts among the sensitive and the not-extracted files.
constexpr const char* kColonnesDesTotaux =
    "taille, decision, etiquette, lecture, " SORVANE_CLE_ANNEE("fichiers") ", " SORVANE_CLE_JOUR(
        "fichiers") ", sensible = 1, extractible = 0 AND etat <> 'inventorie'";

// The keys a statement reads at most; well below SQLite's limit of values.
constexpr std::size_t kClesParInstruction = 512;

// Adds to `m`, s times (1 or -1), what the rows whose `colonne` is one of the n
// distinct keys count in each total; `lier` binds the key of rank i at a position.
Resultat<void> compter(const Acces& a, std::string_view colonne, std::size_t n,
                       const std::function<void(Instruction&, int, std::size_t)>& lier, std::int64_t s,
                       Mouvements& m) {
  auto ajouter = [&m](const char* axe, std::string cle, std::int64_t nb, std::int64_t octets) {
    auto& v = m[{axe, std::move(cle)}];
    v.first += nb;
    v.second += octets;
  };
  if (n == 0) return {};
  // Statements of a few sizes only (powers of two), found prepared in the
  // connection's cache rather than compiled again for nearly every batch: a
  // slice fills the places it does not use with its last key again, which an
  // IN list counts once.
  const std::size_t places = std::bit_ceil(std::min(kClesParInstruction, n));
  std::string sql = std::string("SELECT ") + kColonnesDesTotaux + " FROM fichiers WHERE ";
  sql += colonne;
  sql += " IN (?";
  for (std::size_t i = 1; i < places; ++i) sql += ",?";
  sql += ")";
  for (std::size_t debut = 0; debut < n; debut += places) {
    const std::size_t k = std::min(places, n - debut);
    auto st = a.preparer(sql);
    if (!st) return echec(st.error());
    for (std::size_t i = 0; i < places; ++i) lier(*st, static_cast<int>(i) + 1, debut + std::min(i, k - 1));
    auto r = st->pourChaque([&] {
      const std::int64_t taille = st->entier(0), o = s * taille;
      ajouter("tout", "", s, o);
      ajouter("decision", st->texte(1), s, o);
      ajouter("etiquette", st->texte(2), s, o);
      ajouter("lecture", st->texte(3), s, o);
      ajouter("annee", st->texte(4), s, o);
      ajouter("jour", st->texte(5), s, o);
      const std::int64_t sensible = s * st->entier(6);
      ajouter("sensible", "", sensible, sensible * taille);
      ajouter("non_extrait", "", s * st->entier(7), 0);
    });
    if (!r) return echec(r.error());
  }
  return {};
}

// Moves the totals by `m`: every key met, as the triggers would have made it.
Resultat<void> deplacer(const Acces& a, const Mouvements& m) {
  auto st = a.preparer(
      "INSERT INTO statistiques (axe, cle, n, o) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (axe, cle) DO UPDATE SET n = n + excluded.n, o = o + excluded.o");
  if (!st) return echec(st.error());
  for (const auto& [cle, v] : m) {
    st->lier(cle.first, cle.second, v.first, v.second);
    if (auto r = st->executer(); !r) return r;
  }
  return {};
}

// The batch write itself, in the savepoint "totaux_du_lot": undone whole when a
// step fails or throws. Its failures come bare, as the triggers' did: the
// caller names the write.
Resultat<void> ecrireEnLot(const Acces& a, std::string_view colonne, std::size_t n,
                           const std::function<void(Instruction&, int, std::size_t)>& lier,
                           const std::function<Resultat<void>()>& ecrire) {
  if (auto r = a.executer("SAVEPOINT totaux_du_lot"); !r) return echec(r.error());
  struct Retour {
    const Acces& a;
    bool fait = false;
    ~Retour() {
      if (!fait) (void)a.executer("ROLLBACK TO totaux_du_lot; RELEASE totaux_du_lot");
    }
  } retour{a};
  Mouvements m;
  if (auto r = compter(a, colonne, n, lier, -1, m); !r) return echec(r.error());
  if (auto r = a.executer("INSERT INTO statistiques_lot (ouvert) VALUES (1)"); !r) return echec(r.error());
  if (auto r = ecrire(); !r) return r;
  if (auto r = a.executer("DELETE FROM statistiques_lot"); !r) return echec(r.error());
  if (auto r = compter(a, colonne, n, lier, 1, m); !r) return echec(r.error());
  if (auto r = deplacer(a, m); !r) return echec(r.error());
  if (auto r = a.executer("RELEASE totaux_du_lot"); !r) return echec(r.error());
  retour.fait = true;
  return {};
}

}  // namespace

Resultat<void> AssurerTotaux(Connexion& c) {
  {
    Acces a(c);
    auto enPlace = entierSur(a, kTotauxEnPlace);
    if (!enPlace) return echec("index", enPlace.error());
    if (*enPlace == 1) return {};
  }
  // Made in one immediate transaction, looked at again once the lock is held:
  // another process opening the index at the same moment may have made them.
  auto tx = Transaction::debuter(c);
  if (!tx) return echec("index", tx.error());
  auto anciens = anciensDeclencheurs(tx->acces());
  if (!anciens) return echec("index", anciens.error());
  for (const auto& nom : *anciens)
    if (auto r = tx->acces().executer("DROP TRIGGER \"" + nom + "\""); !r) return echec("index", r.error());
  if (auto r = tx->acces().executer(kScriptTotaux); !r) return echec("index", r.error());
  return tx->valider();
}

Resultat<void> EcrireEnLot(const Acces& a, const std::vector<std::int64_t>& ids,
                           const std::function<Resultat<void>()>& ecrire) {
  // Each row once: a key given twice would count its row twice.
  std::vector<std::int64_t> uniques(ids);
  std::sort(uniques.begin(), uniques.end());
  uniques.erase(std::unique(uniques.begin(), uniques.end()), uniques.end());
  return ecrireEnLot(
      a, "id", uniques.size(), [&](Instruction& st, int position, std::size_t i) { st.lierUn(position, uniques[i]); },
      ecrire);
}

Resultat<void> EcrireEnLot(const Acces& a, const std::vector<model::Fichier>& parChemin,
                           const std::function<Resultat<void>()>& ecrire) {
  std::vector<std::string_view> chemins;
  chemins.reserve(parChemin.size());
  std::unordered_set<std::string_view> vus;
  vus.reserve(parChemin.size());
  for (const auto& f : parChemin)
    if (vus.insert(f.Chemin).second) chemins.push_back(f.Chemin);
  return ecrireEnLot(
      a, "chemin", chemins.size(),
      [&](Instruction& st, int position, std::size_t i) { st.lierUn(position, chemins[i]); }, ecrire);
}

}  // namespace sorvane::store
