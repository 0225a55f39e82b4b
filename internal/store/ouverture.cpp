// Opening the index: refusals of unusable paths, connection settings, the base
// script, the migrations with their catch-ups, and the reading of the test mode.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plateforme/plateforme.h"
#include "store/requetes.h"
#include "store/store.h"
#include "store/totaux.h"
#include "texte/texte.h"

namespace sorvane::store {

namespace {

// The members of a set, each between single quotes, separated by commas
// (the set keeps them sorted).
std::string listeSql(const std::set<std::string, std::less<>>& ensemble) {
  std::string s;
  for (const auto& m : ensemble) {
    if (!s.empty()) s += ",";
    s += Litteral(m);
  }
  return s;
}

// The connection's settings, run before anything else (outside a transaction,
// where SQLite refuses a change of journal mode).
constexpr const char* kReglages = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
PRAGMA foreign_keys = ON;
)sql";

// The first four tables, with the first 26 columns of `fichiers`.
constexpr const char* kScriptBase = R"sql(
CREATE TABLE IF NOT EXISTS fichiers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  chemin TEXT NOT NULL UNIQUE,
  dossier TEXT NOT NULL,
  nom TEXT NOT NULL,
  extension TEXT NOT NULL,
  taille INTEGER NOT NULL,
  modifie INTEGER NOT NULL,
  accede INTEGER NOT NULL,
  cree INTEGER NOT NULL,
  acces_fiable INTEGER NOT NULL DEFAULT 0,
  proprietaire TEXT NOT NULL DEFAULT '',
  etat TEXT NOT NULL DEFAULT 'inventorie',
  extrait TEXT NOT NULL DEFAULT '',
  extractible INTEGER NOT NULL DEFAULT 0,
  lecture TEXT NOT NULL DEFAULT '',
  sensible INTEGER NOT NULL DEFAULT 0,
  motifs_sensibles TEXT NOT NULL DEFAULT '[]',
  etiquette TEXT NOT NULL DEFAULT '',
  entite TEXT NOT NULL DEFAULT '',
  certitude REAL NOT NULL DEFAULT 0,
  decision TEXT NOT NULL DEFAULT '',
  motif TEXT NOT NULL DEFAULT '',
  empreinte TEXT NOT NULL DEFAULT '',
  sha_contenu TEXT NOT NULL DEFAULT '',
  groupe_doublon INTEGER NOT NULL DEFAULT 0,
  lot_id INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_fichiers_dossier ON fichiers(dossier);
CREATE INDEX IF NOT EXISTS idx_fichiers_etat ON fichiers(etat);
CREATE INDEX IF NOT EXISTS idx_fichiers_decision ON fichiers(decision);
CREATE INDEX IF NOT EXISTS idx_fichiers_lot ON fichiers(lot_id);
CREATE INDEX IF NOT EXISTS idx_fichiers_taille ON fichiers(taille);
CREATE TABLE IF NOT EXISTS dossiers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  chemin TEXT NOT NULL UNIQUE,
  nb_fichiers INTEGER NOT NULL DEFAULT 0,
  taille INTEGER NOT NULL DEFAULT 0,
  dernier_acces INTEGER NOT NULL DEFAULT 0,
  applicatif INTEGER NOT NULL DEFAULT 0,
  homogene INTEGER NOT NULL DEFAULT 0,
  type_dominant TEXT NOT NULL DEFAULT '',
  decision TEXT NOT NULL DEFAULT '',
  motif TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS lots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nom TEXT NOT NULL UNIQUE,
  cree INTEGER NOT NULL,
  valide_par TEXT NOT NULL DEFAULT '',
  valide INTEGER NOT NULL DEFAULT 0,
  destination TEXT NOT NULL DEFAULT '',
  nb_fichiers INTEGER NOT NULL DEFAULT 0,
  taille INTEGER NOT NULL DEFAULT 0,
  racine TEXT NOT NULL DEFAULT '',
  dossier TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS journal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  quand INTEGER NOT NULL,
  quoi TEXT NOT NULL,
  fichier_id INTEGER NOT NULL DEFAULT 0,
  lot_id INTEGER NOT NULL DEFAULT 0,
  qui TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  avant TEXT NOT NULL DEFAULT '',
  apres TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_journal_fichier ON journal(fichier_id);
CREATE INDEX IF NOT EXISTS idx_journal_quand ON journal(quand);
)sql";

// One column of the first migration list.
struct Colonne {
  const char* table;
  const char* nom;
  const char* definition;
  bool rattrapageLecture;
};

constexpr Colonne kPremiereListe[] = {
    {"fichiers", "empreinte", "TEXT NOT NULL DEFAULT ''", false},
    {"fichiers", "sha_contenu", "TEXT NOT NULL DEFAULT ''", false},
    {"fichiers", "groupe_doublon", "INTEGER NOT NULL DEFAULT 0", false},
    {"fichiers", "jeton", "TEXT NOT NULL DEFAULT ''", false},
    {"fichiers", "vu_analyse", "INTEGER NOT NULL DEFAULT 0", false},
    {"fichiers", "vu_premier", "INTEGER NOT NULL DEFAULT 0", false},
    {"fichiers", "premiere_vue", "INTEGER NOT NULL DEFAULT 0", false},
    {"fichiers", "empreinte_rapide", "TEXT NOT NULL DEFAULT ''", false},
    {"lots", "racine", "TEXT NOT NULL DEFAULT ''", false},
    {"fichiers", "securite", "TEXT NOT NULL DEFAULT ''", false},
    {"fichiers", "origine", "TEXT NOT NULL DEFAULT ''", false},
    {"lots", "dossier", "TEXT NOT NULL DEFAULT ''", false},
    {"fichiers", "lecture", "TEXT NOT NULL DEFAULT ''", true},
    {"fichiers", "source_nature", "TEXT NOT NULL DEFAULT ''", false},
    {"fichiers", "appui_nature", "INTEGER NOT NULL DEFAULT 0", false},
};

// The second list: indexes and tables, each created only when missing.
constexpr const char* kSecondeListe[] = {
    "CREATE INDEX IF NOT EXISTS idx_fichiers_doublon ON fichiers(groupe_doublon)",
    "CREATE INDEX IF NOT EXISTS idx_fichiers_lecture ON fichiers(lecture) WHERE lecture <> ''",
    "CREATE INDEX IF NOT EXISTS idx_fichiers_jeton ON fichiers(jeton) WHERE jeton <> ''",
    "CREATE INDEX IF NOT EXISTS idx_fichiers_vu ON fichiers(vu_analyse)",
    "CREATE INDEX IF NOT EXISTS idx_fichiers_vu_premier ON fichiers(vu_premier)",
    R"sql(
CREATE TABLE IF NOT EXISTS analyses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  racine TEXT NOT NULL,
  debut INTEGER NOT NULL,
  fin INTEGER NOT NULL DEFAULT 0,
  incremental INTEGER NOT NULL DEFAULT 0,
  jeton INTEGER NOT NULL DEFAULT 0,
  fichiers INTEGER NOT NULL DEFAULT 0,
  nouveaux INTEGER NOT NULL DEFAULT 0,
  modifies INTEGER NOT NULL DEFAULT 0,
  renommes INTEGER NOT NULL DEFAULT 0,
  deplaces INTEGER NOT NULL DEFAULT 0,
  disparus INTEGER NOT NULL DEFAULT 0,
  revenus INTEGER NOT NULL DEFAULT 0,
  jetons_poses INTEGER NOT NULL DEFAULT 0,
  echecs_jeton INTEGER NOT NULL DEFAULT 0,
  acces_fiable INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chemins (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  fichier_id INTEGER NOT NULL,
  chemin TEXT NOT NULL,
  depuis INTEGER NOT NULL DEFAULT 0,
  jusqu INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chemins_fichier ON chemins(fichier_id);
CREATE INDEX IF NOT EXISTS idx_chemins_chemin ON chemins(chemin);
CREATE TABLE IF NOT EXISTS disparus (
  id INTEGER PRIMARY KEY,
  chemin TEXT NOT NULL,
  dossier TEXT NOT NULL,
  nom TEXT NOT NULL,
  extension TEXT NOT NULL,
  taille INTEGER NOT NULL,
  modifie INTEGER NOT NULL,
  accede INTEGER NOT NULL,
  cree INTEGER NOT NULL,
  proprietaire TEXT NOT NULL DEFAULT '',
  etat TEXT NOT NULL DEFAULT '',
  sensible INTEGER NOT NULL DEFAULT 0,
  motifs_sensibles TEXT NOT NULL DEFAULT '[]',
  etiquette TEXT NOT NULL DEFAULT '',
  certitude REAL NOT NULL DEFAULT 0,
  decision TEXT NOT NULL DEFAULT '',
  motif TEXT NOT NULL DEFAULT '',
  jeton TEXT NOT NULL DEFAULT '',
  premiere_vue INTEGER NOT NULL DEFAULT 0,
  disparu INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_disparus_jeton ON disparus(jeton) WHERE jeton <> '';
CREATE INDEX IF NOT EXISTS idx_disparus_chemin ON disparus(chemin);
CREATE TABLE IF NOT EXISTS droits_dossiers (
  dossier TEXT PRIMARY KEY,
  entrees TEXT NOT NULL,
  releve INTEGER NOT NULL
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS intentions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  quand INTEGER NOT NULL,
  sens TEXT NOT NULL,
  fichier_id INTEGER NOT NULL,
  lot_id INTEGER NOT NULL DEFAULT 0,
  lot_nom TEXT NOT NULL DEFAULT '',
  de TEXT NOT NULL,
  vers TEXT NOT NULL,
  destination TEXT NOT NULL DEFAULT '',
  empreinte TEXT NOT NULL DEFAULT '',
  qui TEXT NOT NULL DEFAULT '',
  marqueur INTEGER NOT NULL DEFAULT 0,
  securite TEXT NOT NULL DEFAULT '',
  partiel TEXT NOT NULL DEFAULT '',
  empreinte_copie TEXT NOT NULL DEFAULT '',
  fin INTEGER NOT NULL DEFAULT 0,
  issue TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_intentions_ouvertes ON intentions(fin);
)sql",
    "CREATE INDEX IF NOT EXISTS idx_journal_lot ON journal(lot_id, quoi)",
    R"sql(
CREATE TABLE IF NOT EXISTS lecture_seule (
  chemin TEXT PRIMARY KEY,
  quand INTEGER NOT NULL
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS dov_memoire (
  cle TEXT PRIMARY KEY,
  etiquette TEXT NOT NULL,
  certitude REAL NOT NULL,
  source TEXT NOT NULL DEFAULT 'dov',
  appui INTEGER NOT NULL DEFAULT 0,
  quand INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS qualifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  debut INTEGER NOT NULL,
  fin INTEGER NOT NULL,
  fichiers INTEGER NOT NULL DEFAULT 0,
  appels INTEGER NOT NULL DEFAULT 0,
  jetons INTEGER NOT NULL DEFAULT 0,
  plafond INTEGER NOT NULL DEFAULT 0,
  sources TEXT NOT NULL DEFAULT '{}'
);
)sql",
    "CREATE INDEX IF NOT EXISTS idx_fichiers_source_nature ON fichiers(source_nature) WHERE source_nature <> ''",
    // The file list sorted by name reads its page from here instead of sorting every row.
    "CREATE INDEX IF NOT EXISTS idx_fichiers_nom ON fichiers(nom COLLATE NOCASE)",
    // The columns the ranked search filters its candidates on, narrow: a common
    // word's thousands of candidates are read here instead of from the wide rows.
    "CREATE INDEX IF NOT EXISTS idx_fichiers_recherche ON fichiers(id, modifie, etat, etiquette, proprietaire, "
    "motifs_sensibles)",
    // The sizes of the files not archived: the duplicate search finds the shared
    // ones here alone, without reading a single row.
    "CREATE INDEX IF NOT EXISTS idx_fichiers_taille_presents ON fichiers(taille) WHERE etat <> 'archive'",
    // The files of one size and modification time: the close of an analysis looks
    // a moved file up here, whatever the number of files that moved with it.
    "CREATE INDEX IF NOT EXISTS idx_fichiers_taille_date ON fichiers(taille, modifie)",
};

// The third list: late columns of `intentions`.
constexpr Colonne kTroisiemeListe[] = {
    {"intentions", "securite", "TEXT NOT NULL DEFAULT ''", false},
    {"intentions", "partiel", "TEXT NOT NULL DEFAULT ''", false},
    {"intentions", "empreinte_copie", "TEXT NOT NULL DEFAULT ''", false},
};

}  // namespace

// True when the table has a column of exactly that name.
Resultat<bool> colonnePresente(const Acces& a, std::string_view table, std::string_view colonne) {
  auto st = a.preparer("SELECT name FROM pragma_table_info(?)");
  if (!st) return echec(st.error());
  st->lier(table);
  for (;;) {
    auto r = st->suivante();
    if (!r) return echec(r.error());
    if (!*r) return false;
    if (st->texte(0) == colonne) return true;
  }
}

namespace {

// "ajout de table.colonne : cause" / "rattrapage de table.colonne : cause".
Erreur erreurColonne(std::string_view quoi, std::string_view table, std::string_view colonne,
                     const Erreur& cause) {
  std::string ctx(quoi);
  ctx += " de ";
  ctx += table;
  ctx += ".";
  ctx += colonne;
  return Erreur::enveloppe(ctx, cause);
}

// Adds one column of the first list with its catch-up, in one immediate
// transaction that also makes the check deciding it: a second process opening
// a new index at the same moment waits, then finds the column there.
Resultat<void> ajouterColonne(Connexion& c, const Colonne& col) {
  auto tx = Transaction::debuter(c);
  if (!tx) return echec(tx.error());
  auto present = colonnePresente(tx->acces(), col.table, col.nom);
  if (!present) return echec(present.error());
  if (*present) return tx->valider();
  std::string sql = std::string("ALTER TABLE ") + col.table + " ADD COLUMN " + col.nom + " " + col.definition;
  if (auto r = tx->acces().executer(sql); !r) return echec(erreurColonne("ajout", col.table, col.nom, r.error()));
  if (col.rattrapageLecture) {
    if (auto r = tx->acces().executer(RattrapageLecture()); !r)
      return echec(erreurColonne("rattrapage", col.table, col.nom, r.error()));
  }
  return tx->valider();
}

// Adds a column when absent. The first look takes no write lock, so that the
// usual opening of an index already up to date never waits for a writer.
Resultat<void> assurerColonne(Connexion& c, const Colonne& col) {
  {
    Acces a(c);
    auto p = colonnePresente(a, col.table, col.nom);
    if (!p) return echec(p.error());
    if (*p) return {};
  }
  return ajouterColonne(c, col);
}

// Archived rows without origin take back the archived path of their latest
// "archivage" line; a row whose target path another row holds stays as it is.
Resultat<void> rattraperChemins(Connexion& c) {
  constexpr const char* kCandidats = R"sql(
SELECT f.id, (SELECT j.apres FROM journal j
              WHERE j.fichier_id = f.id AND j.quoi = 'archivage' AND j.apres <> ''
              ORDER BY j.id DESC LIMIT 1) AS cible
FROM fichiers f
WHERE f.etat = 'archive' AND f.origine = '' AND cible IS NOT NULL
ORDER BY f.id)sql";
  std::vector<std::pair<std::int64_t, std::string>> candidats;
  {
    Acces a(c);
    auto st = a.preparer(kCandidats);
    if (!st) return echec(st.error());
    if (auto r = st->pourChaque([&] { candidats.emplace_back(st->entier(0), st->texte(1)); }); !r)
      return echec(r.error());
  }
  if (candidats.empty()) return {};
  // One row at a time, so that two rows aiming at one path never collide.
  auto tx = Transaction::debuter(c);
  if (!tx) return echec(tx.error());
  auto st = tx->acces().preparer(
      "UPDATE fichiers SET origine = chemin, chemin = ?1 "
      "WHERE id = ?2 AND etat = 'archive' AND origine = '' AND NOT EXISTS (SELECT 1 FROM fichiers g WHERE g.chemin = ?1 AND g.id <> ?2)");
  if (!st) return echec(st.error());
  for (const auto& [id, cible] : candidats) {
    st->lier(cible, id);
    if (auto r = st->executer(); !r) return echec(r.error());
  }
  return tx->valider();
}

// Brings the schema up to date; every step is idempotent.
Resultat<void> migrer(Connexion& c) {
  for (const auto& col : kPremiereListe)
    if (auto r = assurerColonne(c, col); !r) return r;
  {
    Acces a(c);
    for (const char* sql : kSecondeListe)
      if (auto r = a.executer(sql); !r) return echec("index", r.error());
  }
  // The totals of the whole inventory and their triggers (totaux.cpp).
  if (auto r = AssurerTotaux(c); !r) return r;
  for (const auto& col : kTroisiemeListe)
    if (auto r = assurerColonne(c, col); !r) return r;
  return rattraperChemins(c);
}

// Creates a missing index owner-only (SQLite gives its -wal and -shm files the
// same mode), and refuses what SQLite must not open: a link, a non-regular file,
// or a file with other names, each of which would get its own lock file and
// write-ahead log, so that two writers would corrupt it. A place that cannot be
// opened here is left for SQLite to report. Gives the path to hand SQLite: the
// folder resolved (SQLite, told never to follow a link, refuses one anywhere in
// the path, while a folder reached through one is the administrator's choice).
Resultat<std::string> preparerFichier(const std::string& chemin) {
  if (chemin == ":memory:") return chemin;
  int fd = ::open(chemin.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP)
      return echec("ouverture de l'index : " + texte::q(chemin) + " est un lien symbolique, qui n'est pas suivi");
    if (errno == ENOENT) {
      const std::string dossier = texte::dossierDe(chemin);
      struct stat sd {};
      if (::stat(dossier.c_str(), &sd) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return echec("ouverture de l'index : le dossier " + texte::q(dossier) + " n'existe pas");
    }
    return chemin;
  }
  struct stat st {};
  const bool lu = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!lu) return chemin;
  if (!S_ISREG(st.st_mode))
    return echec("ouverture de l'index : " + texte::q(chemin) + " n'est pas un fichier ordinaire");
  if (st.st_nlink > 1)
    return echec("ouverture de l'index : " + texte::q(chemin) + " porte " + std::to_string(st.st_nlink) +
                 " noms (liens physiques) ; chacun aurait son propre verrou et son propre journal, et deux écritures "
                 "simultanées le corrompraient : ouvrez-le sous un seul nom");
  if (auto r = VerifierAnnexes(chemin, st.st_uid); !r) return echec("ouverture de l'index", r.error());
  const std::string dossier = texte::dossierDe(chemin);
  char* reel = ::realpath(dossier.c_str(), nullptr);
  if (!reel) return chemin;
  std::string r(reel);
  std::free(reel);
  if (r.back() != '/') r += '/';
  return r + texte::nomDe(chemin);
}

}  // namespace

// A side file of this process's own account is no plant either: SQLite, not
// running as root, cannot give the files it creates to the index's owner.
Resultat<void> VerifierAnnexes(const std::string& index, uid_t proprietaire) {
  for (const char* suffixe : {"-wal", "-shm", "-journal"}) {
    const std::string annexe = index + suffixe;
    if (auto v = plateforme::VerifierChemin(annexe); !v) return v;
    struct stat st {};
    if (::lstat(annexe.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return echecSysteme(errno, "examen de " + texte::q(annexe));
    }
    const auto refus = [&](int numero, std::string_view pourquoi) {
      return echec(Erreur::systeme(numero, texte::q(annexe) + " : " + std::string(pourquoi) + ", refusé"));
    };
    if (S_ISLNK(st.st_mode)) return refus(ELOOP, "lien symbolique");
    if (!S_ISREG(st.st_mode)) return refus(EINVAL, "pas un fichier ordinaire");
    if (st.st_nlink > 1) return refus(EMLINK, "fichier à plusieurs noms (liens physiques)");
    if (st.st_uid != proprietaire && st.st_uid != ::geteuid()) return refus(EPERM, "fichier d'un autre propriétaire que l'index");
  }
  return {};
}

Resultat<std::pair<bool, std::int64_t>> LireModeTest(Connexion& c) {
  Acces a(c);
  auto st = a.preparer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'mode_test'");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r || st->entier(0) == 0) return std::pair{false, std::int64_t{0}};
  auto lu = a.preparer("SELECT depuis FROM mode_test WHERE id = 1");
  if (!lu) return echec(lu.error());
  auto l = lu->suivante();
  if (!l) return echec(l.error());
  return std::pair{true, *l ? lu->entier(0) : std::int64_t{0}};
}

const std::string& ClauseNonAnalyse() {
  static const std::string clause = [] {
    std::string s = "lecture IN (";
    bool premier = true;
    for (const auto& l : model::LecturesNonAnalysees()) {
      if (!premier) s += ",";
      premier = false;
      s += Litteral(l);
    }
    return s + ")";
  }();
  return clause;
}

const std::string& RattrapageLecture() {
  static const std::string sql = [] {
    std::string boites = listeSql(model::ExtensionsBoites());
    std::string sansTexte = listeSql(model::ExtensionsSansTexte());
    return "UPDATE fichiers SET lecture = CASE WHEN LOWER(extension) IN (" + boites +
           ") THEN 'boite' ELSE 'non_renseigne' END "
           "WHERE lecture = '' AND etat <> 'inventorie' AND (extractible = 0 OR LOWER(extension) IN (" +
           boites + ")) AND LOWER(extension) NOT IN (" + sansTexte + ")";
  }();
  return sql;
}

std::string Litteral(std::string_view texte) {
  std::string s = "'";
  for (char ch : texte) {
    if (ch == '\'') s += '\'';
    s += ch;
  }
  return s + "'";
}

Resultat<std::unique_ptr<Store>> Ouvrir(const std::string& chemin) {
  // Built before any index is opened, so that later readers only read them.
  (void)ClauseNonAnalyse();
  (void)RattrapageLecture();

  bool blanc = std::all_of(chemin.begin(), chemin.end(), [](unsigned char ch) { return std::isspace(ch); });
  if (blanc) return echec("ouverture de l'index : aucun chemin donné");
  if (chemin.find('?') != std::string::npos)
    return echec("ouverture de l'index : " + texte::q(chemin) +
                 " contient un « ? », que SQLite lirait comme un réglage");

  auto pourSqlite = preparerFichier(chemin);
  if (!pourSqlite) return std::unexpected(pourSqlite.error());
  auto connexion = Connecter(*pourSqlite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  if (!connexion) return echec("ouverture de l'index", connexion.error());
  auto c = std::move(*connexion);

  bool cree = false;  // made whole just now
  {
    // Processes opening a new index at once: while one switches it to the
    // write-ahead log, SQLite answers the others "locked" without its busy
    // wait. The script only creates what is missing, so they run it again,
    // for as long as that wait would have lasted.
    Acces a(*c);
    const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAttenteMs);
    for (;;) {
      auto r = a.executer(kReglages);
      if (r) {
        // A file without any table is a new index: its whole schema is then
        // made in one transaction, one wait for the disk instead of one per
        // table, index and column. A process making it at the same moment
        // waits for the write lock, then finds everything there.
        auto tables = entierSur(a, "SELECT COUNT(*) FROM sqlite_master");
        if (!tables) r = echec(tables.error());
        else if (*tables == 0) {
          auto tx = Transaction::debuter(*c);
          if (!tx) return echec("création du schéma", tx.error());
          if (auto e = tx->acces().executer(kScriptBase); !e) return echec("création du schéma", e.error());
          if (auto e = migrer(*c); !e) return echec("mise à jour du schéma", e.error());
          if (auto e = tx->valider(); !e) return echec("création du schéma", e.error());
          cree = true;
        } else {
          r = a.executer(kScriptBase);
        }
      }
      if (r) break;
      const bool occupe = (sqlite3_errcode(a.brut()) & 0xff) == SQLITE_BUSY;
      if (!occupe || std::chrono::steady_clock::now() >= limite) return echec("création du schéma", r.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!cree)
    if (auto r = migrer(*c); !r) return echec("mise à jour du schéma", r.error());
  auto mode = LireModeTest(*c);
  if (!mode) return echec("lecture du mode", mode.error());
  return std::unique_ptr<Store>(new Store(std::move(c), mode->first, mode->second));
}

Resultat<void> Noyau::Fermer() {
  lecteurs->fermer();
  return db->fermer();
}

}  // namespace sorvane::store
