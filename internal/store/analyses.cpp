// The index's side of file tracking: analysis records, the marks a walk leaves
// on file rows, the reconciliation queries, the changes of identity (merge,
// vanishing, return), folder rights and the lifted read-only attributes.
#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "canon/canon.h"
#include "store/requetes.h"
#include "store/analyses.h"
#include "store/totaux.h"
#include "texte/texte.h"

namespace sorvane::store {

namespace {

constexpr const char* kColonnesTrace =
    "id, chemin, dossier, nom, taille, modifie, jeton, empreinte_rapide, etat, lot_id, premiere_vue";
// No open move intent names the row.
constexpr const char* kSansIntention =
    "NOT EXISTS (SELECT 1 FROM intentions i WHERE i.fin = 0 AND i.fichier_id = fichiers.id)";
constexpr std::size_t kIdsParInstruction = 900;
// Below one new row per this many rows of the table, the shared tokens are looked
// for among the new rows' tokens instead of over the whole token index.
constexpr std::int64_t kNeufsParCandidat = 8;

std::int64_t maintenant() { return static_cast<std::int64_t>(std::time(nullptr)); }

// "?,?,?" for n values.
std::string places(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Inserts n rows by multi-row statements of `tete` followed by up to
// kLignesParInsertion copies of `ligne` (one row's placeholders), `lier(st,
// position, i)` binding row i from `position` on and giving the next position:
// one statement per group of rows, so that a table's AUTOINCREMENT counter and
// the statement's own costs are paid once per group instead of once per row.
constexpr std::size_t kLignesParInsertion = 100;
template <class Lier>
Resultat<void> insererEnLots(const Acces& a, const std::string& tete, const std::string& ligne, std::size_t n,
                             Lier&& lier) {
  std::optional<Instruction> pleine;
  for (std::size_t debut = 0; debut < n; debut += kLignesParInsertion) {
    const std::size_t k = std::min(kLignesParInsertion, n - debut);
    std::optional<Instruction> reste;
    std::optional<Instruction>& st = k == kLignesParInsertion ? pleine : reste;
    if (!st) {
      std::string sql = tete;
      for (std::size_t i = 0; i < k; ++i) (sql += i ? ", " : " ") += ligne;
      auto p = a.preparer(sql);
      if (!p) return std::unexpected(p.error());
      st.emplace(std::move(*p));
    }
    int position = 1;
    for (std::size_t i = debut; i < debut + k; ++i) position = lier(*st, position, i);
    if (auto r = st->executer(); !r) return r;
  }
  return {};
}

// Reads every row of a prepared trace query, in result order.
Resultat<std::vector<Trace>> lireTraces(Instruction& st) {
  std::vector<Trace> r;
  auto fin = st.pourChaque([&] {
    r.push_back({st.entier(0), st.texte(1), st.texte(2), st.texte(3), st.entier(4), st.entier(5), st.texte(6),
                 st.texte(7), st.texte(8), st.entier(9), st.entier(10)});
  });
  if (!fin) return std::unexpected(fin.error());
  return r;
}

// Prepares, binds and reads a trace query.
template <class... A>
Resultat<std::vector<Trace>> traces(const Noyau& s, const std::string& sql, const A&... valeurs) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return std::unexpected(st.error());
  st->lier(valeurs...);
  return lireTraces(*st);
}

// The "under the root" condition on chemin, compared on bytes (so that it holds
// for names that are not valid UTF-8 and uses the unique index on chemin), with
// the prefix and its upper bound (`borne`) as values.
std::string sousLaRacine() { return "(chemin >= ? AND chemin < ?)"; }

// The first text after every text that begins with the prefix: its last byte,
// a separator, raised by one.
std::string borne(std::string p) {
  p.back() = static_cast<char>(p.back() + 1);
  return p;
}

// The two statements that send back to qualification the rows that `ou` picks
// (a condition on their id, its values bound from the first placeholder); the
// others' conditions keep the planner on the ids.
template <class... A>
Resultat<void> requalifierOu(const Acces& a, const std::string& ou, const A&... valeurs) {
  if (auto r = executerSur(a,
                           "UPDATE fichiers SET etat = 'inventorie', lot_id = 0, decision = 'a_decider', motif = "
                           "'Modifié, renommé ou déplacé depuis la validation du lot : il repasse par la "
                           "qualification.' WHERE " + ou + " AND +lot_id <> 0 AND +etat IN ('inventorie', 'extrait', "
                           "'qualifie', 'valide')",
                           valeurs...);
      !r)
    return r;
  // A row already 'inventorie' is left alone: rewriting the same state would
  // rewrite the indexes over it.
  return executerSur(a,
                     "UPDATE fichiers SET etat = 'inventorie' WHERE " + ou + " AND +lot_id = 0 AND +etat IN "
                     "('extrait', 'qualifie', 'restaure')",
                     valeurs...);
}

// The two statements that send a file back to qualification.
Resultat<void> requalifier(const Acces& a, std::int64_t id) { return requalifierOu(a, "id = ?", id); }

// Stamps the sightings, each row found by its id where the sighting has one
// (no descent of the path index), else by its path.
Resultat<void> noterVus(const Acces& a, std::int64_t analyse, const std::vector<Vu>& vus) {
  const std::string sql =
      "UPDATE fichiers SET vu_analyse = ?1, "
      "vu_premier = CASE WHEN ?2 = 1 THEN ?1 ELSE vu_premier END, "
      "premiere_vue = CASE WHEN ?2 = 1 AND premiere_vue = 0 THEN ?3 ELSE premiere_vue END, "
      "jeton = CASE WHEN ?4 <> '' THEN ?4 ELSE jeton END, "
      "empreinte_rapide = CASE WHEN ?5 <> '' THEN ?5 ELSE empreinte_rapide END WHERE ";
  auto parChemin = a.preparer(sql + "chemin = ?6");
  if (!parChemin) return std::unexpected(parChemin.error());
  auto parId = a.preparer(sql + "id = ?6");
  if (!parId) return std::unexpected(parId.error());
  const std::int64_t quand = maintenant();
  for (const auto& v : vus) {
    Instruction& st = v.ID != 0 ? *parId : *parChemin;
    st.lier(analyse, v.Nouveau, quand, v.Jeton, v.Empreinte);
    if (v.ID != 0) {
      st.lierUn(6, v.ID);
    } else {
      st.lierUn(6, v.Chemin);
    }
    if (auto r = st.executer(); !r) return r;
  }
  return {};
}

// True when each sighting is the file at the same place in the batch: the batch
// can then be written with one statement per file.
bool alignes(const std::vector<model::Fichier>& fichiers, const std::vector<Vu>& vus) {
  if (fichiers.size() != vus.size()) return false;
  for (std::size_t i = 0; i < vus.size(); ++i)
    if (fichiers[i].Chemin != vus[i].Chemin) return false;
  return true;
}

// The files one upsert statement writes. Inside the batch's transaction each
// statement journals every page it first changes (the statistics triggers make
// it one that may have to be undone alone): several files a statement share
// those copies. 13 values a file, far below SQLite's limit of values.
constexpr std::size_t kFichiersParInstruction = 500;
constexpr int kValeursParFichier = 13;

// The upsert of n files with their sightings: ?1 the analysis, ?2 the time of
// first sighting, then 13 values per file.
std::string upsertVus(std::size_t n) {
  std::string sql =
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, acces_fiable, "
      "proprietaire, etat, vu_analyse, vu_premier, premiere_vue, jeton, empreinte_rapide) VALUES ";
  for (std::size_t i = 0; i < n; ++i) {
    const int b = 3 + kValeursParFichier * static_cast<int>(i);
    fmt::format_to(std::back_inserter(sql),
                   "{}(?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, 'inventorie', ?1, CASE WHEN ?{} = 1 THEN ?1 "
                   "ELSE 0 END, CASE WHEN ?{} = 1 THEN ?2 ELSE 0 END, ?{}, ?{})",
                   i > 0 ? ", " : "", b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10,
                   b + 10, b + 11, b + 12);
  }
  // A file first seen carries vu_premier = the analysis (never 0) in `excluded`.
  sql += R"sql(
ON CONFLICT(chemin) DO UPDATE SET
  taille = excluded.taille,
  modifie = excluded.modifie,
  accede = CASE WHEN excluded.accede > 0 THEN excluded.accede ELSE fichiers.accede END,
  proprietaire = CASE WHEN excluded.proprietaire <> '' THEN excluded.proprietaire ELSE fichiers.proprietaire END,
  vu_analyse = excluded.vu_analyse,
  vu_premier = CASE WHEN excluded.vu_premier <> 0 THEN excluded.vu_premier ELSE fichiers.vu_premier END,
  premiere_vue = CASE WHEN excluded.vu_premier <> 0 AND fichiers.premiere_vue = 0 THEN ?2 ELSE fichiers.premiere_vue END,
  jeton = CASE WHEN excluded.jeton <> '' THEN excluded.jeton ELSE fichiers.jeton END,
  empreinte_rapide = CASE WHEN excluded.empreinte_rapide <> '' THEN excluded.empreinte_rapide ELSE fichiers.empreinte_rapide END
)sql";
  return sql;
}

// Upserts each file of the batch together with its sighting, the same changes as
// the file write followed by the sighting's stamp, in one pass over the row and
// its indexes instead of two, kFichiersParInstruction files a statement.
Resultat<void> enregistrerVus(const Acces& a, const std::vector<model::Fichier>& fichiers, std::int64_t analyse,
                              const std::vector<Vu>& vus) {
  const std::int64_t quand = maintenant();
  for (std::size_t debut = 0; debut < fichiers.size(); debut += kFichiersParInstruction) {
    const std::size_t n = std::min(kFichiersParInstruction, fichiers.size() - debut);
    static const std::string plein = upsertVus(kFichiersParInstruction);
    auto st = a.preparer(n == kFichiersParInstruction ? plein : upsertVus(n));
    if (!st) return std::unexpected(st.error());
    st->lier(analyse, quand);
    for (std::size_t i = 0; i < n; ++i) {
      const model::Fichier& f = fichiers[debut + i];
      const Vu& v = vus[debut + i];
      const int b = 3 + kValeursParFichier * static_cast<int>(i);
      const std::string extension = texte::minuscules(f.Extension);
      st->lierUn(b, f.Chemin);
      st->lierUn(b + 1, f.Dossier);
      st->lierUn(b + 2, f.Nom);
      st->lierUn(b + 3, extension);
      st->lierUn(b + 4, f.Taille);
      st->lierUn(b + 5, f.Modifie);
      st->lierUn(b + 6, f.Accede);
      st->lierUn(b + 7, f.Cree);
      st->lierUn(b + 8, f.AccesFiable);
      st->lierUn(b + 9, f.Proprietaire);
      st->lierUn(b + 10, v.Nouveau);
      st->lierUn(b + 11, v.Jeton);
      st->lierUn(b + 12, v.Empreinte);
    }
    if (auto r = st->executer(); !r) {
      const std::vector<model::Fichier> part(fichiers.begin() + static_cast<std::ptrdiff_t>(debut),
                                             fichiers.begin() + static_cast<std::ptrdiff_t>(debut + n));
      return echec(enregistrementDe(part), r.error());
    }
  }
  return {};
}

// True when two roots overlap: one comparable form begins with the other.
bool chevauchent(const std::string& a, const std::string& b) {
  const std::string x = racineComparable(a), y = racineComparable(b);
  return x.starts_with(y) || y.starts_with(x);
}

}  // namespace

std::string prefixe(std::string_view racine) {
  if (racine.empty()) return "/";
  if (!canon::FormeWindows(racine))  // "/" alone separates; "\\" belongs to a name
    return racine.ends_with('/') ? std::string(racine) : std::string(racine) + "/";
  if (racine.ends_with('/') || racine.ends_with('\\')) return std::string(racine);
  return std::string(racine) + (racine.find('\\') == std::string_view::npos ? "/" : "\\");
}

std::string racineComparable(std::string_view racine) {
  std::string s(texte::rognerOctets(racine));
  if (!canon::FormeWindows(s)) {
    // The program's one comparison of POSIX paths: exact, case kept.
    s = canon::Comparable(racine);
    return s.ends_with('/') ? s : s + "/";
  }
  for (char& c : s)
    if (c == '\\') c = '/';
  s = texte::minuscules(s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/";
}

// ---- Analysis records

Resultat<bool> IndexSuivi::JetonsDejaPoses(std::string_view racine) const {
  auto a = DB();
  auto st = a.preparer("SELECT racine FROM analyses WHERE jeton = 1");
  if (!st) return std::unexpected(st.error());
  bool trouve = false;
  const std::string r(racine);
  auto fin = st->pourChaque([&] { trouve = trouve || chevauchent(st->texte(0), r); });
  if (!fin) return std::unexpected(fin.error());
  return trouve;
}

Resultat<std::pair<std::int64_t, bool>> IndexSuivi::OuvrirAnalyse(std::string_view racine, bool incremental,
                                                             bool jeton) const {
  auto a = DB();
  const std::string p = prefixe(racine), q = borne(p);
  auto connue = entierSur(a, "SELECT 1 FROM fichiers WHERE " + sousLaRacine() + " LIMIT 1", p, q);
  if (!connue) return std::unexpected(connue.error());
  if (auto r = executerSur(a, "INSERT INTO analyses (racine, debut, incremental, jeton) VALUES (?, ?, ?, ?)", racine,
                           maintenant(), incremental, jeton);
      !r)
    return std::unexpected(r.error());
  const std::int64_t id = a.dernierId();

  // Cut analyses: their new-file marks under the new root move to this one.
  std::vector<std::int64_t> coupees;
  {
    auto st = a.preparer("SELECT id, racine FROM analyses WHERE fin = 0 AND id < ? ORDER BY id");
    if (!st) return std::unexpected(st.error());
    st->lier(id);
    const std::string r(racine);
    auto fin = st->pourChaque([&] {
      if (chevauchent(st->texte(1), r)) coupees.push_back(st->entier(0));
    });
    if (!fin) return std::unexpected(fin.error());
  }
  for (std::int64_t c : coupees) {
    const std::string sql = "UPDATE fichiers SET vu_premier = ? WHERE vu_premier = ? AND " + sousLaRacine();
    if (auto r = executerSur(a, sql.c_str(), id, c, p, q); !r) return std::unexpected(r.error());
  }
  return std::pair{id, *connue == 1};
}

Resultat<void> IndexSuivi::RythmeAnalyse(bool pendant) const {
  auto a = DB();
  return a.executer("PRAGMA wal_autocheckpoint = " + std::to_string(pendant ? kPagesWalAnalyse : 1000));
}

Resultat<void> IndexSuivi::CloreAnalyse(const Analyse& an) const {
  auto a = DB();
  return executerSur(a,
                     "UPDATE analyses SET fin = ?, fichiers = ?, nouveaux = ?, modifies = ?, renommes = ?, "
                     "deplaces = ?, disparus = ?, revenus = ?, jetons_poses = ?, echecs_jeton = ?, acces_fiable = ? "
                     "WHERE id = ?",
                     maintenant(), an.Fichiers, an.Nouveaux, an.Modifies, an.Renommes, an.Deplaces, an.Disparus,
                     an.Revenus, an.JetonsPoses, an.EchecsJeton, an.AccesFiable, an.ID);
}

Resultat<Analyse> IndexSuivi::DerniereAnalyseTrace() const {
  auto a = DB();
  auto st = a.preparer(
      "SELECT id, racine, debut, fin, incremental, jeton, fichiers, nouveaux, modifies, renommes, deplaces, "
      "disparus, revenus, jetons_poses, echecs_jeton, acces_fiable FROM analyses WHERE fin > 0 "
      "ORDER BY id DESC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  auto l = st->suivante();
  if (!l) return std::unexpected(l.error());
  if (!*l) return Analyse{};
  return Analyse{st->entier(0),  st->texte(1),   st->entier(2),  st->entier(3),  st->drapeau(4),  st->drapeau(5),
                 st->entier(6),  st->entier(7),  st->entier(8),  st->entier(9),  st->entier(10), st->entier(11),
                 st->entier(12), st->entier(13), st->entier(14), st->drapeau(15)};
}

// ---- Sightings

Resultat<std::map<std::string, Connu>> IndexSuivi::ConnusDuDossier(std::string_view dossier) const {
  // On a reader connection when one is free: the walk reads its next folders
  // while its batches are written on the main one.
  auto a = Lire();
  auto st = a.preparer(
      "SELECT nom, id, taille, modifie, jeton, empreinte_rapide, etat, lot_id, vu_premier, accede, proprietaire "
      "FROM fichiers WHERE dossier = ? AND etat <> 'archive'");
  if (!st) return std::unexpected(st.error());
  st->lier(dossier);
  std::map<std::string, store::Connu> r;  // the record, not the method Store::Connu
  auto fin = st->pourChaque([&] {
    r[st->texte(0)] = {st->entier(1), st->entier(2), st->entier(3), st->texte(4),  st->texte(5),
                       st->texte(6),  st->entier(7), st->entier(8), st->entier(9), st->texte(10)};
  });
  if (!fin) return std::unexpected(fin.error());
  return r;
}

Resultat<void> IndexSuivi::EnregistrerEtNoter(const std::vector<model::Fichier>& fichiers, std::int64_t analyse,
                                         const std::vector<Vu>& vus) const {
  auto tx = Debuter();
  if (!tx) return std::unexpected(tx.error());
  // The sightings change no totals column: the batch's totals are its files'.
  auto ecrit = EcrireEnLot(tx->acces(), fichiers, [&]() -> Resultat<void> {
    if (alignes(fichiers, vus)) return enregistrerVus(tx->acces(), fichiers, analyse, vus);
    if (auto r = enregistrer(*tx, fichiers); !r) return r;
    return noterVus(tx->acces(), analyse, vus);
  });
  if (!ecrit) return ecrit;
  if (auto r = tx->valider(); !r) return echec(enregistrementDe(fichiers), r.error());
  return {};
}

Resultat<void> IndexSuivi::NoterVus(std::int64_t analyse, const std::vector<Vu>& vus) const {
  auto tx = Debuter();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = noterVus(tx->acces(), analyse, vus); !r) return r;
  return tx->valider();
}

Resultat<void> IndexSuivi::MarquerVus(std::int64_t analyse, const std::vector<std::int64_t>& ids) const {
  auto a = DB();
  for (std::size_t debut = 0; debut < ids.size(); debut += kIdsParInstruction) {
    const std::size_t n = std::min(kIdsParInstruction, ids.size() - debut);
    std::string sql = "UPDATE fichiers SET vu_analyse = ? WHERE id IN (?";
    for (std::size_t i = 1; i < n; ++i) sql += ",?";
    sql += ")";
    auto st = a.preparer(sql);
    if (!st) return std::unexpected(st.error());
    st->lierUn(1, analyse);
    for (std::size_t i = 0; i < n; ++i) st->lierUn(static_cast<int>(i) + 2, ids[debut + i]);
    if (auto r = st->executer(); !r) return r;
  }
  return {};
}

Resultat<void> IndexSuivi::Requalifier(const std::vector<std::int64_t>& ids) const {
  auto a = DB();
  for (std::int64_t id : ids)
    if (auto r = requalifier(a, id); !r) return r;
  return {};
}

// ---- Reconciliation queries

Resultat<std::vector<std::int64_t>> IndexSuivi::NonRevusIds(std::string_view racine, std::int64_t analyse) const {
  // One pass over the paths under the root; the ids are sorted here, once, where a
  // page query ordered by id would sort every row under the root at each page.
  const std::string p = prefixe(racine);
  auto a = DB();
  auto st = a.preparer("SELECT id FROM fichiers WHERE " + sousLaRacine() +
                       " AND vu_analyse < ? AND etat <> 'archive' AND " + kSansIntention);
  if (!st) return std::unexpected(st.error());
  st->lier(p, borne(p), analyse);
  std::vector<std::int64_t> ids;
  if (auto r = st->pourChaque([&] { ids.push_back(st->entier(0)); }); !r) return std::unexpected(r.error());
  std::sort(ids.begin(), ids.end());
  return ids;
}

Resultat<std::vector<Trace>> IndexSuivi::NonRevus(std::string_view racine, std::int64_t analyse,
                                                  std::span<const std::int64_t> ids) const {
  // Each row found by its id, one lookup each whatever the planner's statistics;
  // the conditions are read again, since the close may have changed the rows
  // since their ids were read.
  const std::string p = prefixe(racine), q = borne(p);
  auto a = DB();
  auto st = a.preparer(std::string("SELECT ") + kColonnesTrace +
                       " FROM fichiers WHERE id = ? AND +chemin >= ? AND +chemin < ? AND +vu_analyse < ? AND "
                       "+etat <> 'archive' AND " + kSansIntention);
  if (!st) return std::unexpected(st.error());
  std::vector<Trace> r;
  for (std::int64_t id : ids) {
    st->lier(id, p, q, analyse);
    auto lues = lireTraces(*st);
    st->reinitialiser();
    if (!lues) return std::unexpected(lues.error());
    for (auto& t : *lues) r.push_back(std::move(t));
  }
  return r;
}

Resultat<std::vector<Trace>> IndexSuivi::NeufsParJeton(std::int64_t analyse, std::string_view jeton) const {
  // On the token index (the non-empty test lets the partial index serve): the
  // rows new in this analysis, a whole moved folder of them, are never read.
  return traces(*this,
                std::string("SELECT ") + kColonnesTrace +
                    " FROM fichiers WHERE jeton = ? AND jeton <> '' AND +vu_premier = ?",
                jeton, analyse);
}

Resultat<std::vector<Trace>> IndexSuivi::NonRevusParJeton(std::string_view racine, std::int64_t analyse,
                                                          std::string_view jeton) const {
  auto r = NonRevusParJetons(racine, analyse, {std::string(jeton)});
  if (!r) return std::unexpected(r.error());
  auto i = r->find(jeton);
  return i == r->end() ? std::vector<Trace>{} : std::move(i->second);
}

Resultat<std::map<std::string, std::vector<Trace>, std::less<>>> IndexSuivi::NonRevusParJetons(
    std::string_view racine, std::int64_t analyse, std::vector<std::string> jetons) const {
  // On the token index: a handful of rows per token, whatever the size of the root;
  // the tokens in order, so that each statement's lookups go one way through it.
  // The rows are then read by id, in the table's order: read in the tokens' order
  // (random ones), each row of a moved folder would cost a page of its own.
  std::sort(jetons.begin(), jetons.end());
  jetons.erase(std::unique(jetons.begin(), jetons.end()), jetons.end());
  const std::string p = prefixe(racine), q = borne(p);
  std::map<std::string, std::vector<Trace>, std::less<>> r;
  // On a reader connection when the calling thread holds no write: the walk looks
  // its next batch's tokens up while the batches before it are written.
  auto a = Lire();
  for (std::size_t debut = 0; debut < jetons.size(); debut += kIdsParInstruction) {
    const std::size_t n = std::min(kIdsParInstruction, jetons.size() - debut);
    auto st = a.preparer(std::string("SELECT ") + kColonnesTrace +
                         " FROM fichiers WHERE id IN (SELECT id FROM fichiers WHERE jeton IN (" + places(n) +
                         ") AND jeton <> '') AND +vu_analyse < ? AND +vu_premier <> ? AND +etat <> 'archive' AND "
                         "+chemin >= ? AND +chemin < ? AND " + kSansIntention + " ORDER BY jeton, id");
    if (!st) return std::unexpected(st.error());
    int i = 0;
    for (std::size_t k = 0; k < n; ++k) st->lierUn(++i, jetons[debut + k]);
    st->lierUn(++i, analyse);
    st->lierUn(++i, analyse);
    st->lierUn(++i, p);
    st->lierUn(++i, q);
    auto lues = lireTraces(*st);
    if (!lues) return std::unexpected(lues.error());
    for (auto& t : *lues) r[t.Jeton].push_back(std::move(t));
  }
  return r;
}

Resultat<std::set<std::pair<std::int64_t, std::int64_t>>> IndexSuivi::TaillesDatesPartagees(std::int64_t analyse,
                                                                                      std::int64_t tailleMin) const {
  std::set<std::pair<std::int64_t, std::int64_t>> paires;
  auto a = DB();
  auto st = a.preparer(
      "SELECT taille, modifie FROM fichiers WHERE vu_analyse = ?1 AND taille >= ?2 "
      "GROUP BY taille, modifie HAVING COUNT(*) > 1");
  if (!st) return std::unexpected(st.error());
  st->lier(analyse, tailleMin);
  if (auto r = st->pourChaque([&] { paires.emplace(st->entier(0), st->entier(1)); }); !r)
    return std::unexpected(r.error());
  return paires;
}

Resultat<std::vector<Trace>> IndexSuivi::SansEmpreinteRapide(std::int64_t analyse, std::int64_t tailleMin,
                                                        std::int64_t apres, int limite) const {
  std::vector<Trace> lignes;
  auto a = DB();
  auto st = a.preparer(
      "SELECT id, chemin, taille, modifie FROM fichiers WHERE id > ?3 AND +vu_analyse = ?1 "
      "AND empreinte_rapide = '' AND +taille >= ?2 AND etat <> 'archive' ORDER BY id LIMIT ?4");
  if (!st) return std::unexpected(st.error());
  st->lier(analyse, tailleMin, apres, limite);
  auto r = st->pourChaque([&] {
    Trace t;
    t.ID = st->entier(0);
    t.Chemin = st->texte(1);
    t.Taille = st->entier(2);
    t.Modifie = st->entier(3);
    lignes.push_back(std::move(t));
  });
  if (!r) return std::unexpected(r.error());
  return lignes;
}

Resultat<std::vector<Trace>> IndexSuivi::NeufsParTailleDate(std::int64_t analyse, std::int64_t taille,
                                                       std::int64_t modifie) const {
  return traces(*this,
                std::string("SELECT ") + kColonnesTrace +
                    " FROM fichiers WHERE taille = ? AND modifie = ? AND +vu_premier = ?",
                taille, modifie, analyse);
}

Resultat<std::int64_t> IndexSuivi::NonRevusParTailleDate(std::string_view racine, std::int64_t analyse,
                                                    std::int64_t taille, std::int64_t modifie) const {
  const std::string p = prefixe(racine);
  auto a = DB();
  return entierSur(a,
                   // On the size and date index: neither the rows not seen again nor those
                   // under the root are walked for each file.
                   std::string("SELECT COUNT(*) FROM fichiers WHERE taille = ? AND modifie = ? AND +vu_analyse < ? "
                               "AND +etat <> 'archive' AND ") +
                       kSansIntention + " AND +chemin >= ? AND +chemin < ?",
                   taille, modifie, analyse, p, borne(p));
}

Resultat<std::vector<Trace>> IndexSuivi::NeufsAvecJeton(std::int64_t analyse, std::int64_t apres, int limite) const {
  return traces(*this,
                std::string("SELECT ") + kColonnesTrace +
                    " FROM fichiers WHERE vu_premier = ? AND jeton <> '' AND id > ? ORDER BY id LIMIT ?",
                analyse, apres, limite > 0 ? limite : 1000);
}

Resultat<std::int64_t> IndexSuivi::CompterNeufs(std::int64_t analyse) const {
  auto a = DB();
  return entierSur(a, "SELECT COUNT(*) FROM fichiers WHERE vu_premier = ?", analyse);
}

Resultat<std::pair<std::int64_t, std::string>> IndexSuivi::DisparuParJeton(std::string_view jeton) const {
  auto a = DB();
  auto st = a.preparer("SELECT id, chemin FROM disparus WHERE jeton = ? AND jeton <> '' ORDER BY disparu DESC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  st->lier(jeton);
  auto l = st->suivante();
  if (!l) return std::unexpected(l.error());
  if (!*l) return std::pair<std::int64_t, std::string>{0, ""};
  return std::pair{st->entier(0), st->texte(1)};
}

Resultat<std::vector<JetonPartage>> IndexSuivi::JetonsPartages(std::int64_t analyse) const {
  std::vector<std::string> jetons;
  {
    auto a = DB();
    // A shared token is held by a row new in the analysis. Few new rows (a rescan):
    // their tokens alone are candidates, each looked up below; many (a first scan):
    // one pass over the token index finds the shared ones.
    auto neufs = entierSur(a, "SELECT COUNT(*) FROM fichiers WHERE vu_premier = ?", analyse);
    if (!neufs) return std::unexpected(neufs.error());
    if (*neufs == 0) return std::vector<JetonPartage>{};
    auto lignes = entierSur(a, "SELECT COALESCE(MAX(id), 0) FROM fichiers");
    if (!lignes) return std::unexpected(lignes.error());
    auto st = a.preparer(*neufs * kNeufsParCandidat <= *lignes
                             ? "SELECT DISTINCT jeton FROM fichiers WHERE vu_premier = ? AND jeton <> ''"
                             : "SELECT jeton FROM fichiers WHERE jeton <> '' GROUP BY jeton "
                               "HAVING COUNT(*) > 1 AND SUM(vu_premier = ?) > 0");
    if (!st) return std::unexpected(st.error());
    st->lier(analyse);
    auto fin = st->pourChaque([&] { jetons.push_back(st->texte(0)); });
    if (!fin) return std::unexpected(fin.error());
  }
  std::sort(jetons.begin(), jetons.end());  // the tokens in the same order either way
  std::vector<JetonPartage> r;
  for (const auto& j : jetons) {
    auto t = traces(*this,
                    std::string("SELECT ") + kColonnesTrace +
                        " FROM fichiers WHERE jeton = ? AND jeton <> '' ORDER BY (vu_premier = ?), id",
                    j, analyse);
    if (!t) return std::unexpected(t.error());
    if (t->size() < 2) continue;
    JetonPartage p{j, (*t)[0].Chemin, {}};
    p.Copies.assign(t->begin() + 1, t->end());
    r.push_back(std::move(p));
  }
  return r;
}

// ---- Changes of identity and tokens

namespace {

// The older row's columns a change of identity may rewrite, in kColonnesReprises' order.
constexpr const char* kColonnesReprises[] = {"chemin",       "dossier", "nom",    "extension", "jeton", "empreinte_rapide",
                                             "proprietaire", "accede",  "taille", "modifie",   "cree"};

// The older row's values of kColonnesReprises, read before anything is written:
// a missing row is the no-row error with nothing changed.
Resultat<std::vector<ValeurSql>> reprises(const Acces& a, std::int64_t id) {
  auto st = a.preparer(
      "SELECT chemin, dossier, nom, extension, jeton, empreinte_rapide, proprietaire, accede, taille, modifie, cree "
      "FROM fichiers WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->lier(id);
  auto l = st->suivante();
  if (!l) return std::unexpected(l.error());
  if (!*l) return echec("aucune ligne", Genre::aucune_ligne);
  std::vector<ValeurSql> v;
  for (int i = 0; i < 7; ++i) v.emplace_back(st->texte(i));
  for (int i = 7; i < 11; ++i) v.emplace_back(st->entier(i));
  return v;
}

// What the newer sighting brings besides its path, token and fingerprint.
struct Releve {
  std::string proprietaire;
  std::int64_t accede = 0, taille = 0, modifie = 0, cree = 0;
};

// The older row's values of kColonnesReprises once it has taken the newer
// sighting's place.
std::vector<ValeurSql> valeursReprises(const Trace& ancien, const std::vector<ValeurSql>& vieux, const Trace& nouveau,
                                       const Releve& r) {
  // A file edited since the older sighting takes its new size and times: its
  // age is that of its new content.
  const bool change = r.taille != ancien.Taille || r.modifie != ancien.Modifie;
  return {
      nouveau.Chemin,
      nouveau.Dossier,
      nouveau.Nom,
      texte::extensionDe(nouveau.Nom),
      nouveau.Jeton.empty() ? ancien.Jeton : nouveau.Jeton,
      nouveau.Empreinte.empty() ? ancien.Empreinte : nouveau.Empreinte,
      r.proprietaire.empty() ? vieux[6] : ValeurSql(r.proprietaire),
      r.accede > 0 ? ValeurSql(r.accede) : vieux[7],
      change ? ValeurSql(r.taille) : vieux[8],
      change ? ValeurSql(r.modifie) : vieux[9],
      change ? ValeurSql(r.cree) : vieux[10],
  };
}

// The older row takes the newer sighting's place (whose own row, if any, is
// already gone): its path's history, the requalification and the journal line.
Resultat<void> prendreLaPlace(const Noyau& n, const Acces& a, const Trace& ancien, const std::vector<ValeurSql>& vieux,
                              const Trace& nouveau, const Releve& r, std::int64_t analyse, std::string_view quoi,
                              std::string_view detail, bool requalifie) {
  // Only the columns whose value changes are written, so that only the indexes
  // over them are rewritten.
  const std::vector<ValeurSql> valeurs = valeursReprises(ancien, vieux, nouveau, r);
  std::string sql = "UPDATE fichiers SET vu_analyse = ?";
  std::vector<ValeurSql> lies = {analyse};
  for (std::size_t i = 0; i < valeurs.size(); ++i)
    if (valeurs[i] != vieux[i]) {
      sql += std::string(", ") + kColonnesReprises[i] + " = ?";
      lies.push_back(valeurs[i]);
    }
  sql += " WHERE id = ?";
  lies.emplace_back(ancien.ID);
  {
    auto st = a.preparer(sql);
    if (!st) return std::unexpected(st.error());
    lierValeurs(*st, lies);
    if (auto e = st->executer(); !e) return e;
  }
  const std::int64_t quand = maintenant();
  std::int64_t depuis = ancien.PremVue;
  {
    auto st = a.preparer("SELECT MAX(jusqu) FROM chemins WHERE fichier_id = ?");
    if (st) {
      st->lier(ancien.ID);
      if (auto l = st->suivante(); l && *l && !st->nul(0)) depuis = st->entier(0);
    }
  }
  if (auto e = executerSur(a, "INSERT INTO chemins (fichier_id, chemin, depuis, jusqu) VALUES (?, ?, ?, ?)",
                           ancien.ID, ancien.Chemin, depuis, quand);
      !e)
    return e;
  if (requalifie)
    if (auto e = requalifier(a, ancien.ID); !e) return e;
  model::EntreeJournal j{0, quand, std::string(quoi), ancien.ID, ancien.LotID, "", std::string(detail),
                         ancien.Chemin, nouveau.Chemin};
  return n.Journaliser(j);
}

}  // namespace

Resultat<void> IndexSuivi::Fusionner(const Trace& ancien, const Trace& nouveau, std::int64_t analyse,
                                std::string_view quoi, std::string_view detail, bool requalifie) const {
  auto tx = Debuter();
  if (!tx) return std::unexpected(tx.error());
  const Acces& a = tx->acces();
  // Both rows read before anything is written.
  auto neuf = reprises(a, nouveau.ID);
  if (!neuf) return std::unexpected(neuf.error());
  auto vieux = reprises(a, ancien.ID);
  if (!vieux) return std::unexpected(vieux.error());
  auto entierDe = [&](int i) { return std::get<std::int64_t>((*neuf)[i]); };
  const Releve r{std::get<std::string>((*neuf)[6]), entierDe(7), entierDe(8), entierDe(9), entierDe(10)};
  if (auto e = executerSur(a, "DELETE FROM fichiers WHERE id = ?", nouveau.ID); !e) return e;
  if (auto e = prendreLaPlace(*this, a, ancien, *vieux, nouveau, r, analyse, quoi, detail, requalifie); !e) return e;
  return tx->valider();
}

Resultat<bool> IndexSuivi::Reprendre(const Trace& ancien, const model::Fichier& f, const Vu& vu, std::int64_t analyse,
                                   std::string_view quoi, std::string_view detail) const {
  auto r = ReprendreTous({Reprise{ancien, &f, &vu, std::string(quoi), std::string(detail)}}, analyse);
  if (!r) return std::unexpected(r.error());
  return r->front();
}

Resultat<std::vector<bool>> IndexSuivi::ReprendreTous(const std::vector<Reprise>& liste, std::int64_t analyse) const {
  std::vector<bool> pris(liste.size(), false);
  if (liste.empty()) return pris;
  auto tx = Debuter();
  if (!tx) return std::unexpected(tx.error());
  const Acces& a = tx->acces();

  // The older rows' values (kColonnesReprises' order, then whether the row may
  // have to go back to qualification) and the rows already at the new paths,
  // read before anything is written, kIdsParInstruction at a time.
  struct Vieux {
    std::vector<ValeurSql> valeurs;
    bool aRequalifier = false;
    std::optional<std::int64_t> depuis;  // the end of its path's last history line
  };
  std::unordered_map<std::int64_t, Vieux> vieux;
  std::unordered_map<std::string, std::int64_t> occupants;
  vieux.reserve(liste.size());
  for (std::size_t debut = 0; debut < liste.size(); debut += kIdsParInstruction) {
    const std::size_t n = std::min(kIdsParInstruction, liste.size() - debut);
    auto st = a.preparer(
        "SELECT id, chemin, dossier, nom, extension, jeton, empreinte_rapide, proprietaire, accede, taille, modifie, "
        "cree, lot_id <> 0 OR etat IN ('extrait', 'qualifie', 'restaure'), (SELECT MAX(c.jusqu) FROM chemins c WHERE "
        "c.fichier_id = fichiers.id) FROM fichiers WHERE id IN (" + places(n) + ")");
    if (!st) return std::unexpected(st.error());
    for (std::size_t k = 0; k < n; ++k) st->lierUn(static_cast<int>(k + 1), liste[debut + k].Ancien.ID);
    auto lu = st->pourChaque([&] {
      Vieux v;
      v.valeurs.reserve(11);
      for (int c = 1; c < 8; ++c) v.valeurs.emplace_back(st->texte(c));
      for (int c = 8; c < 12; ++c) v.valeurs.emplace_back(st->entier(c));
      v.aRequalifier = st->entier(12) != 0;
      v.depuis = st->nul(13) ? std::nullopt : std::optional<std::int64_t>(st->entier(13));
      vieux[st->entier(0)] = std::move(v);
    });
    if (!lu) return std::unexpected(lu.error());
    auto oc = a.preparer("SELECT chemin, id FROM fichiers WHERE chemin IN (" + places(n) + ")");
    if (!oc) return std::unexpected(oc.error());
    for (std::size_t k = 0; k < n; ++k) oc->lierUn(static_cast<int>(k + 1), liste[debut + k].Fichier->Chemin);
    if (auto r = oc->pourChaque([&] { occupants[oc->texte(0)] = oc->entier(1); }); !r)
      return std::unexpected(r.error());
  }

  // Each entry in the list's order, as if the ones before it had been taken
  // already: a row at the new path keeps it unless an earlier entry's row has
  // just left it; rows written one at a time in that order never hold the same
  // path at once. Each row's update sets only the columns whose value changes, so
  // that only the indexes over those are rewritten: one statement per set of
  // changed columns, prepared once, each writing its one row by id (a temporary
  // table joined to the file table cost more than these updates themselves).
  std::unordered_set<std::int64_t> partis;
  partis.reserve(liste.size());
  std::map<int, Instruction> miseAJour;
  // The taken entries, each with the start of its history line.
  std::vector<std::pair<std::size_t, std::int64_t>> ordre;
  ordre.reserve(liste.size());
  Trace nouveau;
  for (std::size_t k = 0; k < liste.size(); ++k) {
    const Reprise& e = liste[k];
    const model::Fichier& f = *e.Fichier;
    if (auto o = occupants.find(f.Chemin); o != occupants.end() && !partis.contains(o->second)) continue;
    auto v = vieux.find(e.Ancien.ID);
    if (v == vieux.end() || partis.contains(e.Ancien.ID)) continue;
    const std::vector<ValeurSql>& avant = v->second.valeurs;
    nouveau.Chemin = f.Chemin;
    nouveau.Dossier = f.Dossier;
    nouveau.Nom = f.Nom;
    nouveau.Jeton = e.Vue->Jeton;
    nouveau.Empreinte = e.Vue->Empreinte;
    const Releve releve{f.Proprietaire, f.Accede, f.Taille, f.Modifie, f.Cree};
    const std::vector<ValeurSql> valeurs = valeursReprises(e.Ancien, avant, nouveau, releve);
    int masque = 0;
    for (std::size_t c = 0; c < valeurs.size(); ++c)
      if (valeurs[c] != avant[c]) masque |= 1 << c;
    auto m = miseAJour.find(masque);
    if (m == miseAJour.end()) {
      std::string sql = "UPDATE fichiers SET vu_analyse = ?";
      for (int c = 0; c < 11; ++c)
        if (masque & (1 << c)) sql += std::string(", ") + kColonnesReprises[c] + " = ?";
      auto st = a.preparer(sql + " WHERE id = ?");
      if (!st) return std::unexpected(st.error());
      m = miseAJour.emplace(masque, std::move(*st)).first;
    }
    Instruction& maj = m->second;
    int i = 0;
    maj.lierUn(++i, analyse);
    for (std::size_t c = 0; c < valeurs.size(); ++c)
      if (masque & (1 << c)) std::visit([&](const auto& x) { maj.lierUn(++i, x); }, valeurs[c]);
    maj.lierUn(++i, e.Ancien.ID);
    if (auto r = maj.executer(); !r) return std::unexpected(r.error());
    if (v->second.aRequalifier)
      if (auto r = requalifier(a, e.Ancien.ID); !r) return std::unexpected(r.error());
    partis.insert(e.Ancien.ID);
    ordre.emplace_back(k, v->second.depuis.value_or(e.Ancien.PremVue));
    pris[k] = true;
  }
  // Their paths' history, each line from the end of the row's last one (its first
  // sighting when it has none), then the journal lines, in the list's order.
  const std::int64_t quand = maintenant();
  if (auto r = insererEnLots(a, "INSERT INTO chemins (fichier_id, chemin, depuis, jusqu) VALUES",
                             "(?, ?, ?, ?)", ordre.size(),
                             [&](Instruction& st, int p, std::size_t i) {
                               const Trace& t = liste[ordre[i].first].Ancien;
                               st.lierUn(p, t.ID);
                               st.lierUn(p + 1, t.Chemin);
                               st.lierUn(p + 2, ordre[i].second);
                               st.lierUn(p + 3, quand);
                               return p + 4;
                             });
      !r)
    return std::unexpected(r.error());
  if (auto r = insererEnLots(a, "INSERT INTO journal (quand, quoi, fichier_id, lot_id, qui, detail, avant, apres) VALUES",
                             "(?, ?, ?, ?, '', ?, ?, ?)", ordre.size(),
                             [&](Instruction& st, int p, std::size_t i) {
                               const Reprise& e = liste[ordre[i].first];
                               st.lierUn(p, quand);
                               st.lierUn(p + 1, e.Quoi);
                               st.lierUn(p + 2, e.Ancien.ID);
                               st.lierUn(p + 3, e.Ancien.LotID);
                               st.lierUn(p + 4, e.Detail);
                               st.lierUn(p + 5, e.Ancien.Chemin);
                               st.lierUn(p + 6, e.Fichier->Chemin);
                               return p + 7;
                             });
      !r)
    return std::unexpected(r.error());
  if (auto r = tx->valider(); !r) return std::unexpected(r.error());
  return pris;
}

Resultat<void> IndexSuivi::Disparaitre(std::int64_t id, std::string_view detail) const {
  auto tx = Debuter();
  if (!tx) return std::unexpected(tx.error());
  const Acces& a = tx->acces();
  std::string chemin;
  std::int64_t lot = 0;
  {
    auto st = a.preparer("SELECT chemin, lot_id FROM fichiers WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    st->lier(id);
    auto l = st->suivante();
    if (!l) return std::unexpected(l.error());
    if (!*l) return echec("aucune ligne", Genre::aucune_ligne);
    chemin = st->texte(0);
    lot = st->entier(1);
  }
  const std::int64_t quand = maintenant();
  if (auto r = executerSur(
          a,
          "INSERT OR REPLACE INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, "
          "proprietaire, etat, sensible, motifs_sensibles, etiquette, certitude, decision, motif, jeton, "
          "premiere_vue, disparu) SELECT id, chemin, dossier, nom, extension, taille, modifie, accede, cree, "
          "proprietaire, etat, sensible, motifs_sensibles, etiquette, certitude, decision, motif, jeton, "
          "premiere_vue, ? FROM fichiers WHERE id = ?",
          quand, id);
      !r)
    return r;
  if (auto r = executerSur(a, "DELETE FROM fichiers WHERE id = ?", id); !r) return r;
  model::EntreeJournal e{0, quand, "disparu", id, lot, "", std::string(detail), chemin, ""};
  if (auto r = Journaliser(e); !r) return r;
  return tx->valider();
}

Resultat<void> IndexSuivi::Revenir(const Trace& nouveau, std::int64_t ancienId, std::string_view ancienChemin) const {
  auto tx = Debuter();
  if (!tx) return std::unexpected(tx.error());
  const Acces& a = tx->acces();
  std::int64_t premiere = 0, disparu = 0;
  {
    auto st = a.preparer("SELECT premiere_vue, disparu FROM disparus WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    st->lier(ancienId);
    auto l = st->suivante();
    if (!l) return std::unexpected(l.error());
    if (!*l) return echec("aucune ligne", Genre::aucune_ligne);
    premiere = st->entier(0);
    disparu = st->entier(1);
  }
  if (auto r = executerSur(a, "UPDATE fichiers SET id = ?, premiere_vue = ? WHERE id = ?", ancienId, premiere,
                           nouveau.ID);
      !r)
    return r;
  if (auto r = executerSur(a, "DELETE FROM disparus WHERE id = ?", ancienId); !r) return r;
  if (auto r = executerSur(a, "INSERT INTO chemins (fichier_id, chemin, depuis, jusqu) VALUES (?, ?, ?, ?)",
                           ancienId, ancienChemin, premiere, disparu);
      !r)
    return r;
  model::EntreeJournal e{0,  maintenant(), "revenu", ancienId, 0, "", "reconnu à son jeton", std::string(ancienChemin),
                         nouveau.Chemin};
  if (auto r = Journaliser(e); !r) return r;
  return tx->valider();
}

Resultat<void> IndexSuivi::RemplacerJeton(std::int64_t id, std::string_view jeton) const {
  auto a = DB();
  return executerSur(a, "UPDATE fichiers SET jeton = ? WHERE id = ?", jeton, id);
}

Resultat<std::vector<std::int64_t>> IndexSuivi::OublierMarqueurs(std::string_view fin) const {
  auto a = DB();
  const auto n = static_cast<std::int64_t>(texte::largeur(fin));
  std::vector<std::int64_t> ids;
  {
    auto st = a.preparer("SELECT id FROM fichiers WHERE substr(nom, -?) = ?");
    if (!st) return std::unexpected(st.error());
    st->lier(n, fin);
    auto r = st->pourChaque([&] { ids.push_back(st->entier(0)); });
    if (!r) return std::unexpected(r.error());
  }
  if (ids.empty()) return ids;
  if (auto r = executerSur(a, "DELETE FROM fichiers WHERE substr(nom, -?) = ?", n, fin); !r)
    return std::unexpected(r.error());
  return ids;
}

// ---- Folder rights and lifted read-only attributes

Resultat<void> IndexSuivi::EnregistrerDroits(std::string_view dossier, std::string_view entrees) const {
  auto a = DB();
  return executerSur(a,
                     "INSERT INTO droits_dossiers (dossier, entrees, releve) VALUES (?, ?, ?) "
                     "ON CONFLICT(dossier) DO UPDATE SET entrees = excluded.entrees, releve = excluded.releve",
                     dossier, entrees, maintenant());
}

Resultat<std::pair<std::string, model::Temps>> IndexSuivi::DroitsDuDossier(std::string_view dossier) const {
  auto a = DB();
  auto st = a.preparer("SELECT entrees, releve FROM droits_dossiers WHERE dossier = ?");
  if (!st) return std::unexpected(st.error());
  st->lier(dossier);
  auto l = st->suivante();
  if (!l) return std::unexpected(l.error());
  if (!*l) return std::pair<std::string, model::Temps>{"", 0};
  return std::pair{st->texte(0), st->entier(1)};
}

Resultat<void> IndexSuivi::NoterLectureSeule(std::string_view chemin) const {
  auto a = DB();
  // The attribute is lifted right after the note: a note inside an open
  // transaction would not be on disk yet, and a crash would leave the file
  // writable with nothing to put its attribute back.
  if (!sqlite3_get_autocommit(a.brut()))
    return echec("note de la lecture seule de " + std::string(chemin) +
                 " : une transaction est ouverte, la note ne serait pas encore sur le disque");
  return executerSur(a, "INSERT OR REPLACE INTO lecture_seule (chemin, quand) VALUES (?, unixepoch())", chemin);
}

Resultat<void> IndexSuivi::LectureSeuleRemise(std::string_view chemin) const {
  auto a = DB();
  return executerSur(a, "DELETE FROM lecture_seule WHERE chemin = ?", chemin);
}

Resultat<std::vector<std::string>> IndexSuivi::LecturesSeulesARemettre() const {
  auto a = DB();
  auto st = a.preparer("SELECT chemin FROM lecture_seule ORDER BY chemin");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> r;
  auto fin = st->pourChaque([&] { r.push_back(st->texte(0)); });
  if (!fin) return std::unexpected(fin.error());
  return r;
}

}  // namespace sorvane::store
