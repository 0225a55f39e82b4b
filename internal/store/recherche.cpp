// The search tables: a contentless full-text table of five word fields per
// file, the themes and the files carrying them, the periods read from paths,
// a vocabulary view and a state table. A complete build fills shadow tables
// ("_neuf") that one short transaction swaps in; between builds the rows of
// changed files are replaced in place. None of these tables exists before the
// first swap.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <cstdlib>
#include <utility>

#include <sqlite3.h>

#include "store/requetes.h"
#include "store/recherche.h"
#include "texte/texte.h"

namespace sorvane::store {

namespace {

// The four tables of a build, in the order they are dropped, made and swapped.
constexpr const char* kTables[] = {"recherche_fts", "recherche_themes", "recherche_fichier_themes",
                                   "recherche_dates"};

// The definition of each of the four tables, the suffix placed after its name.
std::string definition(int i, std::string_view suffixe) {
  const std::string nom = std::string(kTables[i]) + std::string(suffixe);
  switch (i) {
    case 0:
      return "CREATE VIRTUAL TABLE " + nom +
             " USING fts5(nom, dossier, themes, nature, contenu, content='', contentless_delete=1, "
             "tokenize='unicode61 remove_diacritics 2', prefix='2 3')";
    case 1:
      return "CREATE TABLE " + nom +
             " (cle TEXT PRIMARY KEY, libelle TEXT NOT NULL, n INTEGER NOT NULL, octets INTEGER NOT NULL)";
    case 2:
      return "CREATE TABLE " + nom +
             " (fichier_id INTEGER NOT NULL, cle TEXT NOT NULL, PRIMARY KEY (fichier_id, cle)) WITHOUT ROWID";
    default:
      return "CREATE TABLE " + nom +
             " (fichier_id INTEGER PRIMARY KEY, nom_de INTEGER, nom_a INTEGER, nom_precision TEXT, "
             "dossier_de INTEGER, dossier_a INTEGER)";
  }
}

constexpr const char* kVocab = "CREATE VIRTUAL TABLE IF NOT EXISTS recherche_vocab USING fts5vocab(recherche_fts, 'row')";
constexpr const char* kMeta = "CREATE TABLE IF NOT EXISTS recherche_meta (cle TEXT PRIMARY KEY, valeur TEXT NOT NULL)";

// "?,?,?" for n values.
std::string marques(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// The result of `lire` on the read `a`, kept under `cle` at the pool's
// generation taken first: the same statement and values read at the same
// generation give the same result. A read on the main connection keeps nothing.
template <class T, class F>
Resultat<T> garder(const Lecture& a, ReponsesGardees& gardees, const std::string& cle, F&& lire) {
  auto generation = a.generation();
  if (!generation) return echec(generation.error());
  if (*generation) {
    std::lock_guard g(gardees.M);
    if (auto it = gardees.ParRequete.find(cle); it != gardees.ParRequete.end() && it->second.first == **generation)
      return *std::static_pointer_cast<const T>(it->second.second);
  }
  Resultat<T> r = lire();
  if (r && *generation) {
    std::lock_guard g(gardees.M);
    if (gardees.ParRequete.size() >= kReponsesGardees && !gardees.ParRequete.contains(cle)) gardees.ParRequete.clear();
    gardees.ParRequete[cle] = {**generation, std::make_shared<const T>(*r)};
  }
  return r;
}

// A decimal integer, 0 when the text is not one.
std::int64_t decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fin != s.data() + s.size()) return 0;
  return v;
}

// The full-text insertion of rows, inside the open transaction, with the row's
// texts bound where they stand rather than copied: the step reads them before
// the row goes. On a build of many rows the copies cost the writing thread a
// twentieth of its time.
class InsertionTexte {
 public:
  static Resultat<InsertionTexte> preparer(const Acces& a, const std::string& sql) {
    if (!a.brut()) return echec(Erreur::sqlite(SQLITE_MISUSE, "index fermé"));
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(a.brut(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
      Erreur e = erreurSqlite(a.brut(), rc);
      sqlite3_finalize(st);
      return echec(std::move(e));
    }
    return InsertionTexte(a.brut(), st);
  }
  InsertionTexte(InsertionTexte&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  InsertionTexte(const InsertionTexte&) = delete;
  InsertionTexte& operator=(const InsertionTexte&) = delete;
  ~InsertionTexte() { sqlite3_finalize(st_); }

  Resultat<void> inserer(const LigneIndex& l) {
    int rc = sqlite3_bind_int64(st_, 1, l.ID);
    for (int i = 0; i < 5 && rc == SQLITE_OK; ++i) {
      // Bound up to its terminating NUL, a text is read in place by the
      // full-text table; bound with its length, it would be copied there to be
      // terminated. A text holding a NUL is copied with its length, whole.
      const std::string& t = l.Mots[static_cast<std::size_t>(i)];
      rc = t.find('\0') == std::string::npos
               ? sqlite3_bind_text(st_, i + 2, t.c_str(), -1, SQLITE_STATIC)
               : sqlite3_bind_text64(st_, i + 2, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(st_);
    Resultat<void> r;
    if (rc != SQLITE_DONE) r = echec(erreurSqlite(db_, rc));
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return r;
  }

 private:
  InsertionTexte(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// Writes rows into the tables of the suffix, inside the open transaction: the
// full-text row, each theme key once, and the periods when there is one.
Resultat<void> ecrire(const Acces& a, std::string_view suffixe, const std::vector<LigneIndex>& lignes) {
  const std::string s(suffixe);
  auto fts = InsertionTexte::preparer(a, "INSERT INTO recherche_fts" + s +
                                             " (rowid, nom, dossier, themes, nature, contenu) VALUES (?,?,?,?,?,?)");
  if (!fts) return echec(fts.error());
  auto th = a.preparer("INSERT OR IGNORE INTO recherche_fichier_themes" + s + " (fichier_id, cle) VALUES (?,?)");
  if (!th) return echec(th.error());
  // A zero bound is stored as NULL; the precision always as text.
  auto da = a.preparer("INSERT INTO recherche_dates" + s +
                       " (fichier_id, nom_de, nom_a, nom_precision, dossier_de, dossier_a) "
                       "VALUES (?, NULLIF(?,0), NULLIF(?,0), ?, NULLIF(?,0), NULLIF(?,0))");
  if (!da) return echec(da.error());
  for (const auto& l : lignes) {
    if (auto r = fts->inserer(l); !r) return r;
    for (const auto& cle : l.Themes) {
      th->lier(l.ID, cle);
      if (auto r = th->executer(); !r) return r;
    }
    if (l.NomDe != 0 || l.DossierDe != 0) {
      da->lier(l.ID, l.NomDe, l.NomA, l.NomPrec, l.DossierDe, l.DossierA);
      if (auto r = da->executer(); !r) return r;
    }
  }
  return {};
}

// Writes the themes into the table of the suffix, inside the open transaction;
// a later theme of a key replaces an earlier one.
Resultat<void> ecrireThemes(const Acces& a, std::string_view suffixe, const std::vector<Theme>& themes) {
  auto st = a.preparer("INSERT OR REPLACE INTO recherche_themes" + std::string(suffixe) +
                       " (cle, libelle, n, octets) VALUES (?,?,?,?)");
  if (!st) return echec(st.error());
  for (const auto& t : themes) {
    st->lier(t.Cle, t.Libelle, t.N, t.Octets);
    if (auto r = st->executer(); !r) return r;
  }
  return {};
}

Resultat<std::vector<LigneAIndexer>> lireLignes(Instruction& st) {
  std::vector<LigneAIndexer> liste;
  auto r = st.pourChaque([&] {
    liste.push_back(LigneAIndexer{st.entier(0), st.texte(1), st.texte(2), st.texte(3), st.entier(4), st.texte(5),
                                  st.texte(6)});
  });
  if (!r) return echec(r.error());
  return liste;
}

}  // namespace

Resultat<std::pair<std::int64_t, std::int64_t>> IndexRecherche::CouvertureFichiers() const {
  // Asked before every search: the count walks the whole table, so it is kept.
  static const std::string sql = "SELECT COUNT(*), COALESCE(MAX(id),0) FROM fichiers";
  auto a = Lire();
  return garder<std::pair<std::int64_t, std::int64_t>>(
      a, *reponses, sql, [&]() -> Resultat<std::pair<std::int64_t, std::int64_t>> {
        auto st = a.preparer(sql);
        if (!st) return echec(st.error());
        auto l = st->suivante();
        if (!l) return echec(l.error());
        return std::pair{st->entier(0), st->entier(1)};
      });
}

Resultat<std::vector<LigneAIndexer>> IndexRecherche::LireAIndexer(std::int64_t apres, int n, bool extrait) const {
  auto a = DB();
  auto st = a.preparer(std::string("SELECT id, nom, dossier, extension, taille, etiquette, ") +
                       (extrait ? "extrait" : "''") + " FROM fichiers WHERE id > ? ORDER BY id LIMIT ?");
  if (!st) return echec(st.error());
  st->lier(apres, n);
  return lireLignes(*st);
}

Resultat<std::vector<LigneAIndexer>> IndexRecherche::LireAIndexerIDs(const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return std::vector<LigneAIndexer>{};
  auto a = DB();
  auto st = a.preparer("SELECT id, nom, dossier, extension, taille, etiquette, extrait FROM fichiers WHERE id IN (" +
                       marques(ids.size()) + ") ORDER BY id");
  if (!st) return echec(st.error());
  for (std::size_t i = 0; i < ids.size(); ++i) st->lierUn(static_cast<int>(i + 1), ids[i]);
  return lireLignes(*st);
}

namespace {

// Drops any shadow table and makes the four of a new set, inside the open
// transaction; with `vivantes`, drops the live tables and their vocabulary
// first and makes the new set under the live names. A failed drop is returned
// unchanged beside the live tables; any other failure says it is the index's.
Resultat<void> preparer(const Acces& a, bool vivantes) {
  std::vector<std::string> script;
  // The vocabulary view reads the full-text table: it goes first.
  if (vivantes) script.push_back("DROP TABLE IF EXISTS recherche_vocab");
  for (const char* t : kTables) {
    if (vivantes) script.push_back(std::string("DROP TABLE IF EXISTS ") + t);
    script.push_back(std::string("DROP TABLE IF EXISTS ") + t + "_neuf");
  }
  for (const auto& sql : script)
    if (auto r = a.executer(sql); !r) return vivantes ? echec("index de recherche", r.error()) : r;
  for (int i = 0; i < 4; ++i)
    if (auto r = a.executer(definition(i, vivantes ? "" : "_neuf")); !r) return echec("index de recherche", r.error());
  return {};
}

}  // namespace

Resultat<void> IndexRecherche::DebuterIndexRecherche() const {
  // One transaction: one commit and one flush for the whole preparation rather
  // than one for each of its statements (the full-text table alone makes five
  // tables), and a failure leaves no part of a new set behind.
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  if (auto r = preparer(tx->acces(), false); !r) return r;
  return tx->valider();
}

Resultat<void> IndexRecherche::EcrireThemesRecherche(const std::vector<Theme>& themes) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  if (auto r = ecrireThemes(tx->acces(), "_neuf", themes); !r) return r;
  return tx->valider();
}

Resultat<void> IndexRecherche::EcrireIndexRecherche(const std::vector<LigneIndex>& lignes) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  if (auto r = ecrire(tx->acces(), "_neuf", lignes); !r) return r;
  return tx->valider();
}

namespace {

constexpr const char* kAbandonnee = "reconstruction de l'index de recherche terminée ou abandonnée après un échec";

// Completes a build whose rows stand in the live tables, inside its open
// transaction: the themes' key index, the vocabulary view and the state. A
// failing statement is named after `quoi`.
Resultat<void> achever(const Acces& a, const EtatRecherche& e, std::string_view quoi) {
  for (const char* sql : {"CREATE INDEX IF NOT EXISTS idx_recherche_themes_cle ON recherche_fichier_themes(cle)",
                          kVocab, kMeta, "DELETE FROM recherche_meta"})
    if (auto r = a.executer(sql); !r) return echec(std::string(quoi) + " (" + sql + ")", r.error());
  auto st = a.preparer("INSERT INTO recherche_meta (cle, valeur) VALUES (?,?)");
  if (!st) return echec(st.error());
  const std::pair<const char*, std::string> valeurs[] = {
      {"construit", std::to_string(e.Construit)},
      {"version", e.Version},
      {"n", std::to_string(e.N)},
      {"max", std::to_string(e.Max)},
      {"duree_ms", std::to_string(e.Duree.count())},
  };
  for (const auto& [cle, valeur] : valeurs) {
    st->lier(cle, valeur);
    if (auto r = st->executer(); !r) return r;
  }
  return {};
}

}  // namespace

namespace {

// Swaps the shadow tables in and records the state, inside the open transaction.
Resultat<void> basculer(const Acces& a, const EtatRecherche& e) {
  std::vector<std::string> script{"DROP TABLE IF EXISTS recherche_vocab"};
  for (const char* t : kTables) {
    script.push_back(std::string("DROP TABLE IF EXISTS ") + t);
    script.push_back(std::string("ALTER TABLE ") + t + "_neuf RENAME TO " + t);
  }
  constexpr std::string_view quoi = "bascule de l'index de recherche";
  for (const auto& sql : script)
    if (auto r = a.executer(sql); !r) return echec(std::string(quoi) + " (" + sql + ")", r.error());
  return achever(a, e, quoi);
}

}  // namespace

Resultat<void> IndexRecherche::BasculerIndexRecherche(const EtatRecherche& e) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  if (auto r = basculer(tx->acces(), e); !r) return r;
  return tx->valider();
}

namespace {

// The memory of the full-text table's pending terms, which it writes out as a
// new segment when full (and at each commit), to be merged later with the
// others: 16 MiB while a build beside the live tables fills the table, a
// fraction of the merging that SQLite's default of 1 MiB brings on a build of
// many small rows; the default again once it is built, for the replacements of
// some rows that follow. A build straight into the live tables, small, keeps
// the default: each setting written costs more than it spares there.
constexpr std::int64_t kAttenteConstruction = 16 << 20;
constexpr std::int64_t kAttenteApres = 1 << 20;

Resultat<void> tailleAttente(const Acces& a, const std::string& table, std::int64_t octets) {
  return a.executer("INSERT INTO " + table + " (" + table + ", rank) VALUES ('hashsize', " + std::to_string(octets) +
                    ")");
}

}  // namespace

Resultat<ReconstructionRecherche> IndexRecherche::ReconstruireIndexRecherche(bool aCote) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const auto& a = tx->acces();
  const std::string suffixe = aCote ? "_neuf" : "";
  if (auto r = preparer(a, !aCote); !r) return echec(r.error());
  if (aCote)
    if (auto r = tailleAttente(a, "recherche_fts" + suffixe, kAttenteConstruction); !r)
      return echec("index de recherche", r.error());
  return ReconstructionRecherche(std::move(*tx), *this, suffixe);
}

Resultat<void> ReconstructionRecherche::garder(Resultat<void> r) {
  if (!r && !fini_) {
    fini_ = true;
    tx_.reset();
  }
  return r;
}

Resultat<void> ReconstructionRecherche::EcrireThemes(const std::vector<Theme>& themes) {
  if (fini_) return echec(kAbandonnee);
  return garder(ecrireThemes(tx_->acces(), suffixe_, themes));
}

Resultat<void> ReconstructionRecherche::Ecrire(const std::vector<LigneIndex>& lignes) {
  if (fini_) return echec(kAbandonnee);
  return garder(ecrire(tx_->acces(), suffixe_, lignes));
}

Resultat<void> ReconstructionRecherche::Valider() {
  if (fini_) return echec(kAbandonnee);
  if (suffixe_.empty()) return {};
  if (auto r = garder(tx_->valider()); !r) return r;
  auto tx = index_->Debuter();
  if (!tx) return garder(echec(tx.error()));
  tx_.emplace(std::move(*tx));
  return {};
}

Resultat<void> ReconstructionRecherche::Terminer(const EtatRecherche& e) {
  if (fini_) return echec(kAbandonnee);
  const auto& a = tx_->acces();
  if (!suffixe_.empty())
    if (auto r = garder(tailleAttente(a, "recherche_fts" + suffixe_, kAttenteApres)); !r) return r;
  if (auto r = garder(suffixe_.empty() ? achever(a, e, "fin de la reconstruction de l'index de recherche")
                                       : basculer(a, e));
      !r)
    return r;
  fini_ = true;
  auto tx = std::move(*tx_);
  tx_.reset();
  return tx.valider();
}

Resultat<void> IndexRecherche::RemplacerIndexRecherche(const std::vector<LigneIndex>& lignes,
                                              const std::vector<std::int64_t>& retirer) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const auto& a = tx->acces();
  auto cles = a.preparer("SELECT cle FROM recherche_fichier_themes WHERE fichier_id = ?");
  if (!cles) return echec(cles.error());
  Instruction effacer[3];
  const char* sqlEffacer[] = {"DELETE FROM recherche_fts WHERE rowid = ?",
                              "DELETE FROM recherche_fichier_themes WHERE fichier_id = ?",
                              "DELETE FROM recherche_dates WHERE fichier_id = ?"};
  for (int i = 0; i < 3; ++i) {
    auto st = a.preparer(sqlEffacer[i]);
    if (!st) return echec(st.error());
    effacer[i] = std::move(*st);
  }
  std::set<std::string> touchees;
  // The removals of the given rows first, then of the vanished files.
  auto retirerUn = [&](std::int64_t id, const std::vector<std::string>& themes) -> Resultat<void> {
    cles->lier(id);
    if (auto r = cles->pourChaque([&] { touchees.insert(cles->texte(0)); }); !r) return r;
    cles->reinitialiser();
    for (auto& st : effacer) {
      st.lier(id);
      if (auto r = st.executer(); !r) return r;
    }
    touchees.insert(themes.begin(), themes.end());
    return {};
  };
  for (const auto& l : lignes)
    if (auto r = retirerUn(l.ID, l.Themes); !r) return r;
  for (auto id : retirer)
    if (auto r = retirerUn(id, {}); !r) return r;
  if (auto r = ecrire(a, "", lignes); !r) return r;

  auto compte = a.preparer(
      "UPDATE recherche_themes SET n = (SELECT COUNT(*) FROM recherche_fichier_themes WHERE cle = ?), "
      "octets = (SELECT COALESCE(SUM(f.taille),0) FROM recherche_fichier_themes t JOIN fichiers f "
      "ON f.id = t.fichier_id WHERE t.cle = ?) WHERE cle = ?");
  if (!compte) return echec(compte.error());
  for (const auto& cle : touchees) {
    compte->lier(cle, cle, cle);
    if (auto r = compte->executer(); !r) return r;
  }
  return tx->valider();
}

Resultat<EtatRecherche> IndexRecherche::LireEtatRecherche() const {
  auto a = Lire();
  auto existe = a.preparer("SELECT COUNT(*) FROM sqlite_master WHERE name='recherche_meta'");
  if (!existe) return echec(existe.error());
  auto l = existe->suivante();
  if (!l) return echec(l.error());
  EtatRecherche e;
  if (existe->entier(0) == 0) return e;
  auto st = a.preparer("SELECT cle, valeur FROM recherche_meta");
  if (!st) return echec(st.error());
  auto r = st->pourChaque([&] {
    const std::string cle = st->texte(0);
    const std::string valeur = st->texte(1);
    if (cle == "n") e.N = decimal(valeur);
    else if (cle == "max") e.Max = decimal(valeur);
    else if (cle == "duree_ms") e.Duree = std::chrono::milliseconds(decimal(valeur));
    else if (cle == "construit") e.Construit = decimal(valeur);
    else if (cle == "version") e.Version = valeur;
  });
  if (!r) return echec(r.error());
  return e;
}

Resultat<void> IndexRecherche::MajEtatRecherche(const EtatRecherche& e) const {
  auto a = DB();
  auto st = a.preparer("INSERT OR REPLACE INTO recherche_meta (cle, valeur) VALUES (?,?)");
  if (!st) return echec(st.error());
  st->lier("n", std::to_string(e.N));
  if (auto r = st->executer(); !r) return r;
  st->lier("max", std::to_string(e.Max));
  return st->executer();
}

Resultat<std::vector<std::string>> IndexRecherche::ClesThemes() const {
  auto a = DB();
  auto st = a.preparer("SELECT cle FROM recherche_themes");
  if (!st) return echec(st.error());
  std::vector<std::string> cles;
  if (auto r = st->pourChaque([&] { cles.push_back(st->texte(0)); }); !r) return echec(r.error());
  return cles;
}

Resultat<std::int64_t> IndexRecherche::FrequenceMot(std::string_view terme, bool prefixe) const {
  auto a = Lire();
  auto st = a.preparer(prefixe ? "SELECT COALESCE(MAX(doc),0) FROM recherche_vocab WHERE term >= ? AND term < ?"
                               : "SELECT COALESCE(MAX(doc),0) FROM recherche_vocab WHERE term = ?");
  if (!st) return echec(st.error());
  if (prefixe)
    st->lier(terme, std::string(terme) + "\xF4\x8F\xBF\xBF");
  else
    st->lier(terme);
  auto l = st->suivante();
  if (!l) return echec(l.error());
  return st->entier(0);
}

Resultat<std::map<std::string, std::int64_t>> IndexRecherche::Vocabulaire() const {
  auto a = Lire();
  auto st = a.preparer("SELECT term, doc FROM recherche_vocab");
  if (!st) return echec(st.error());
  std::map<std::string, std::int64_t> v;
  if (auto r = st->pourChaque([&] { v[st->texte(0)] = st->entier(1); }); !r) return echec(r.error());
  return v;
}

Resultat<std::string> IndexRecherche::MarqueRecherche() const {
  auto a = Lire();
  // The state rows, and the structure record of the full-text index (row 10 of
  // its data table), which FTS5 rewrites with a new cookie at every write.
  auto st = a.preparer(
      "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN ('recherche_meta', 'recherche_fts_data'))");
  if (!st) return echec(st.error());
  auto l = st->suivante();
  if (!l) return echec(l.error());
  if (st->entier(0) < 2) return std::string();
  auto m = a.preparer(
      "SELECT IFNULL((SELECT group_concat(cle || '=' || valeur, ';') FROM "
      "(SELECT cle, valeur FROM recherche_meta ORDER BY cle)), ''), "
      "IFNULL((SELECT hex(block) FROM recherche_fts_data WHERE id = 10), '')");
  if (!m) return echec(m.error());
  auto lu = m->suivante();
  if (!lu) return echec(lu.error());
  return m->texte(0) + "|" + m->texte(1);
}

Resultat<std::map<std::int64_t, std::vector<std::string>>> IndexRecherche::ThemesDe(
    const std::vector<std::int64_t>& ids) const {
  std::map<std::int64_t, std::vector<std::string>> m;
  if (ids.empty()) return m;
  auto a = Lire();
  auto st = a.preparer(
      "SELECT t.fichier_id, r.libelle FROM recherche_fichier_themes t JOIN recherche_themes r ON r.cle = t.cle "
      "WHERE t.fichier_id IN (" + marques(ids.size()) + ") ORDER BY r.n DESC, r.cle");
  if (!st) return echec(st.error());
  for (std::size_t i = 0; i < ids.size(); ++i) st->lierUn(static_cast<int>(i + 1), ids[i]);
  if (auto r = st->pourChaque([&] { m[st->entier(0)].push_back(st->texte(1)); }); !r) return echec(r.error());
  return m;
}

Resultat<std::map<std::int64_t, Archivage>> IndexRecherche::ArchivagesDe(const std::vector<std::int64_t>& ids) const {
  std::map<std::int64_t, Archivage> m;
  if (ids.empty()) return m;
  auto a = Lire();
  auto st = a.preparer(
      "SELECT j.fichier_id, MAX(j.id), j.quand, j.apres, j.lot_id, COALESCE(l.nom,''), COALESCE(l.destination,'') "
      "FROM journal j LEFT JOIN lots l ON l.id = j.lot_id WHERE j.quoi = 'archivage' AND j.fichier_id IN (" +
      marques(ids.size()) + ") GROUP BY j.fichier_id");
  if (!st) return echec(st.error());
  for (std::size_t i = 0; i < ids.size(); ++i) st->lierUn(static_cast<int>(i + 1), ids[i]);
  auto r = st->pourChaque([&] {
    m[st->entier(0)] = Archivage{st->entier(2), st->texte(3), st->entier(4), st->texte(5), st->texte(6)};
  });
  if (!r) return echec(r.error());
  return m;
}

Resultat<std::pair<std::vector<Theme>, std::int64_t>> IndexRecherche::ThemesPrincipaux(int n, const Portee* portee) const {
  // The base set: the stored counts, or counts over the files the reader sees whole.
  std::string base = "SELECT cle, libelle, n, octets FROM recherche_themes";
  if (portee) {
    const std::string voir = portee->Voir.Sql.empty() ? "1" : portee->Voir.Sql;
    base = "SELECT r.cle AS cle, r.libelle AS libelle, COUNT(*) AS n, COALESCE(SUM(f.taille),0) AS octets "
           "FROM recherche_fichier_themes t JOIN recherche_themes r ON r.cle = t.cle "
           "JOIN (SELECT id, taille FROM fichiers WHERE (" + voir + ")) f ON f.id = t.fichier_id "
           "GROUP BY r.cle HAVING COUNT(*) >= ?";
  }
  auto a = Lire();
  auto lier = [&](Instruction& st) {
    if (!portee) return 1;
    lierValeurs(st, portee->Voir.Valeurs);
    const int i = static_cast<int>(portee->Voir.Valeurs.size()) + 1;
    st.lierUn(i, std::int64_t{3});
    return i + 1;
  };
  auto total = a.preparer("SELECT COUNT(*) FROM (" + base + ")");
  if (!total) return echec(total.error());
  lier(*total);
  auto l = total->suivante();
  if (!l) return echec(l.error());
  const std::int64_t nombre = total->entier(0);

  auto st = a.preparer("SELECT cle, libelle, n, octets FROM (" + base + ") ORDER BY n DESC, cle ASC LIMIT ?");
  if (!st) return echec(st.error());
  st->lierUn(lier(*st), n);
  std::vector<Theme> themes;
  auto r = st->pourChaque([&] { themes.push_back(Theme{st->texte(0), st->texte(1), st->entier(2), st->entier(3)}); });
  if (!r) return echec(r.error());
  return std::pair{std::move(themes), nombre};
}

namespace {

// A number written into the ranked statement, always read back as a real.
std::string reelSql(double x) {
  if (!std::isfinite(x)) return "0.0";
  std::string t = texte::v(x);
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

// a + b without overflow.
std::int64_t somme(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The ranked statement and its values, in the order of its placeholders.
struct Classement {
  std::string sql;
  std::vector<ValeurSql> valeurs;
};

Classement classement(const RequeteRecherche& q) {
  Classement c;
  auto lier = [&](const std::vector<ValeurSql>& v) { c.valeurs.insert(c.valeurs.end(), v.begin(), v.end()); };
  const std::size_t n = q.Mots.size();
  std::string& sql = c.sql;

  // The word sub-results: id and the columns matched (the connection's
  // auxiliary function, one pass over the row's instances), then the candidates.
  if (n > 0) {
    const std::string masque = "masque_colonnes(recherche_fts)";
    sql += "WITH ";
    for (std::size_t i = 0; i < n; ++i) {
      sql += "t" + std::to_string(i) + " AS MATERIALIZED (SELECT rowid AS id, " + masque +
             " AS m FROM recherche_fts WHERE recherche_fts MATCH ?), ";
      c.valeurs.emplace_back(q.Mots[i]);
    }
    if (n > 1) {
      sql += "cand AS (";
      for (std::size_t i = 0; i < n; ++i)
        sql += std::string(i ? (q.Tous ? " INTERSECT " : " UNION ") : "") + "SELECT id FROM t" + std::to_string(i);
      sql += ") ";
    } else {
      sql.resize(sql.size() - 2);  // the one word's sub-result is the candidate list
      sql += " ";
    }
  }

  // The base selection: visibility, the file's period and its match.
  const bool portee = q.Portee.has_value();
  const std::string voir = portee && !q.Portee->Voir.Sql.empty() ? "(" + q.Portee->Voir.Sql + ")" : "1";
  const std::string existence =
      portee && !q.Portee->Existence.Sql.empty() ? "(" + q.Portee->Existence.Sql + ")" : "0";
  const std::vector<ValeurSql> aucune;
  const auto& valeursVoir = portee ? q.Portee->Voir.Valeurs : aucune;
  const std::string debut = portee ? "(CASE WHEN " + voir + " THEN COALESCE(d.nom_de, d.dossier_de, f.modifie) "
                                         "ELSE f.modifie END)"
                                   : "COALESCE(d.nom_de, d.dossier_de, f.modifie)";
  const std::string fin = portee ? "(CASE WHEN " + voir + " THEN COALESCE(d.nom_a, d.dossier_a, f.modifie + 1) "
                                       "ELSE f.modifie + 1 END)"
                                 : "COALESCE(d.nom_a, d.dossier_a, f.modifie + 1)";
  std::string base = "SELECT f.id AS id, f.modifie AS modifie, ";
  if (n == 1) base += "t0.m AS m, ";
  if (portee) {
    base += "(CASE WHEN " + voir + " THEN 2 WHEN " + existence + " THEN 1 ELSE 0 END) AS vis, ";
    lier(q.Portee->Voir.Valeurs);
    lier(q.Portee->Existence.Valeurs);
  } else {
    base += "2 AS vis, ";
  }
  if (q.Periode) {
    const auto& p = *q.Periode;
    base += "(CASE WHEN " + debut + " >= ? AND " + fin + " <= ? THEN 2 WHEN " + debut + " < ? AND " + fin +
            " > ? THEN 1 ELSE 0 END) AS pm ";
    for (std::int64_t borne : {p.De, p.A, somme(p.A, p.Marge), somme(p.De, -p.Marge)}) {
      lier(valeursVoir);
      c.valeurs.emplace_back(borne);
    }
  } else {
    base += "0 AS pm ";
  }
  // The candidates drive the selection, each joined to the narrow index of the
  // file columns read here: the wide rows (their extracts) are read only for the page.
  base += "FROM ";
  if (n == 1) base += "t0 JOIN ";
  if (n > 1) base += "cand c JOIN ";
  base += "fichiers f INDEXED BY idx_fichiers_recherche";
  if (n == 1) base += " ON f.id = t0.id";
  if (n > 1) base += " ON f.id = c.id";
  base += " LEFT JOIN recherche_dates d ON d.fichier_id = f.id WHERE 1";
  if (q.Entre) {
    base += " AND " + debut + " < ? AND " + fin + " > ?";
    lier(valeursVoir);
    c.valeurs.emplace_back(q.Entre->A);
    lier(valeursVoir);
    c.valeurs.emplace_back(q.Entre->De);
  }
  if (!q.Theme.empty()) {
    base += " AND EXISTS (SELECT 1 FROM recherche_fichier_themes ft WHERE ft.fichier_id = f.id AND ft.cle = ?)";
    c.valeurs.emplace_back(q.Theme);
  }
  if (!q.Nature.empty()) {
    base += " AND f.etiquette = ?";
    c.valeurs.emplace_back(q.Nature);
  }
  if (!q.Proprietaire.empty()) {
    base += " AND f.proprietaire = ?";
    c.valeurs.emplace_back(q.Proprietaire);
  }
  if (q.Etat == "vivant") base += " AND f.etat <> 'archive'";
  else if (q.Etat == "archive") base += " AND f.etat = 'archive'";

  // The masks, one per word, reduced to the nature bit for a file only known to exist.
  std::string masques = "SELECT b.id AS id, b.modifie AS modifie, b.vis AS vis, b.pm AS pm";
  std::string jointures;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string t = n == 1 ? "b" : "t" + std::to_string(i), m = "COALESCE(" + t + ".m, 0)";
    masques += ", (CASE WHEN b.vis = 1 THEN " + m + " & 8 ELSE " + m + " END) AS m" + std::to_string(i);
    if (n > 1) jointures += " LEFT JOIN " + t + " ON " + t + ".id = b.id";
  }
  masques += " FROM (" + base + ") b" + jointures + " WHERE b.vis > 0";
  if (q.Periode) masques += " AND b.pm > 0";
  if (n > 0 && !q.Tous) masques += " AND b.vis = 2";
  if (!q.Theme.empty() || !q.Proprietaire.empty()) masques += " AND b.vis = 2";

  // The score: per word the heaviest column of its mask, tried in descending
  // weight, plus 0.03 per further column, capped at 1, times its factor.
  std::array<int, 5> ordre;
  std::iota(ordre.begin(), ordre.end(), 0);
  std::stable_sort(ordre.begin(), ordre.end(), [&](int a, int b) { return q.Poids[a] > q.Poids[b]; });
  const std::string facteurPeriode = "(CASE WHEN pm = 2 THEN 1.0 ELSE 0.8 END)";
  std::string score;
  if (n > 0) {
    std::string parts;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string m = "m" + std::to_string(i);
      std::string poids = "(CASE";
      for (int k : ordre) poids += " WHEN " + m + " & " + std::to_string(1 << k) + " THEN " + reelSql(q.Poids[k]);
      poids += " ELSE 0.0 END)";
      std::string colonnes;
      for (int k = 0; k < 5; ++k)
        colonnes += std::string(k ? " + " : "") + "((" + m + " & " + std::to_string(1 << k) + ") > 0)";
      const double facteur = i < q.Facteurs.size() ? q.Facteurs[i] : 1.0;
      parts += std::string(i ? " + " : "") + "MIN(1.0, " + poids + " + 0.03 * MAX(0, " + colonnes + " - 1)) * " +
               reelSql(facteur);
    }
    score = "(" + parts + ") / " + std::to_string(n) + ".0";
    if (q.Periode) score += " * " + facteurPeriode;
  } else {
    score = q.Periode ? facteurPeriode : "NULL";
  }
  std::string notes = "SELECT id, modifie, vis, pm, " + score + " AS score, COUNT(*) OVER () AS total";
  for (std::size_t i = 0; i < n; ++i) notes += ", m" + std::to_string(i);
  notes += " FROM (" + masques + ")";
  if (n > 0) {
    notes += " WHERE ";
    for (std::size_t i = 0; i < n; ++i)
      notes += std::string(i ? (q.Tous ? " AND " : " OR ") : "") + "m" + std::to_string(i) + " > 0";
  }
  notes += " ORDER BY score DESC, modifie DESC, id DESC LIMIT ? OFFSET ?";
  c.valeurs.emplace_back(std::max<std::int64_t>(0, q.Limite));
  c.valeurs.emplace_back(std::max<std::int64_t>(0, q.Decalage));

  // The page joined back to its files.
  sql += "SELECT p.id, p.vis = 1, f.nom, f.dossier, f.extension, f.taille, f.modifie, f.etiquette, f.etat, "
         "f.proprietaire, f.sensible = 1, f.motifs_sensibles, f.lot_id, "
         "CASE WHEN p.vis = 1 THEN 0 ELSE COALESCE(d.nom_de, 0) END, "
         "CASE WHEN p.vis = 1 THEN 0 ELSE COALESCE(d.nom_a, 0) END, "
         "CASE WHEN p.vis = 1 THEN '' ELSE COALESCE(d.nom_precision, '') END, "
         "CASE WHEN p.vis = 1 THEN '' WHEN d.nom_de IS NOT NULL THEN 'nom' WHEN d.dossier_de IS NOT NULL "
         "THEN 'dossier' ELSE 'fichier' END, "
         "p.score, p.pm, p.total";
  for (std::size_t i = 0; i < n; ++i) sql += ", p.m" + std::to_string(i);
  sql += " FROM (" + notes + ") p JOIN fichiers f ON f.id = p.id LEFT JOIN recherche_dates d ON d.fichier_id = p.id "
         "ORDER BY p.score DESC, p.modifie DESC, p.id DESC";
  return c;
}

}  // namespace

Resultat<std::pair<std::vector<TrouveRecherche>, std::int64_t>> IndexRecherche::ChercherIndex(
    const RequeteRecherche& q) const {
  if (q.Mots.size() > kMotsRechercheMax)
    return echec("requête de " + std::to_string(q.Mots.size()) + " mots : au plus " +
                 std::to_string(kMotsRechercheMax));
  const Classement c = classement(q);
  auto a = Lire();
  using Page = std::pair<std::vector<TrouveRecherche>, std::int64_t>;
  auto lire = [&](std::int64_t limite, std::int64_t decalage, std::vector<TrouveRecherche>& page)
      -> Resultat<std::int64_t> {
    auto st = a.preparer(c.sql);
    if (!st) return echec(st.error());
    lierValeurs(*st, c.valeurs);
    const int n = static_cast<int>(c.valeurs.size());
    st->lierUn(n - 1, limite);
    st->lierUn(n, decalage);
    std::int64_t total = 0;
    auto r = st->pourChaque([&] {
      TrouveRecherche t;
      t.ID = st->entier(0);
      t.Masque = st->drapeau(1);
      t.Nom = st->texte(2);
      t.Dossier = st->texte(3);
      t.Extension = st->texte(4);
      t.Taille = st->entier(5);
      t.Modifie = st->entier(6);
      t.Etiquette = st->texte(7);
      t.Etat = st->texte(8);
      t.Proprietaire = st->texte(9);
      t.Sensible = st->drapeau(10);
      t.Motifs = st->texte(11);
      t.LotID = st->entier(12);
      t.NomDe = st->entier(13);
      t.NomA = st->entier(14);
      t.NomPrec = st->texte(15);
      t.DatePar = st->texte(16);
      t.Score = st->reel(17);
      t.Periode = static_cast<int>(st->entier(18));
      total = st->entier(19);
      for (std::size_t i = 0; i < q.Mots.size(); ++i) t.Champs.push_back(static_cast<int>(st->entier(20 + static_cast<int>(i))));
      page.push_back(std::move(t));
    });
    if (!r) return echec(r.error());
    return total;
  };
  // A repeated query (a page asked again, another reader of the same scope) is not ranked again.
  return garder<Page>(a, *reponses, cleRequete(c.sql, c.valeurs), [&]() -> Resultat<Page> {
    std::vector<TrouveRecherche> page;
    auto total = lire(std::max<std::int64_t>(0, q.Limite), std::max<std::int64_t>(0, q.Decalage), page);
    if (!total) return echec(total.error());
    // An empty page past the end, or of no rows, still tells the real total.
    if (page.empty() && (q.Decalage > 0 || q.Limite <= 0)) {
      std::vector<TrouveRecherche> premier;
      total = lire(1, 0, premier);
      if (!total) return echec(total.error());
    }
    return Page{std::move(page), *total};
  });
}

}  // namespace sorvane::store
