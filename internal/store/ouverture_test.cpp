// Opening the index: refusals, connection settings, the schema of a new index,
// reopening, the migration of an older index with its catch-ups, the test mode.
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

using Opening = DossierTemporaire;

// The columns of a table, in order.
std::vector<std::string> colonnes(const Store& s, const std::string& table) {
  // ORDER BY cid gives the declaration order, with columns added later by ALTER TABLE at the end.
  // A table that doesn't exist yields no rows, so the result is an empty list rather than an
  // error.
  std::vector<std::string> r;
  for (auto& l : lignes(s, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) r.push_back(l[0]);
  return r;
}

// Every object of the schema with its SQL text.
std::vector<std::vector<std::string>> schema(const Store& s) {
  // Indexes that SQLite makes by itself for UNIQUE have a NULL sql, turned into '' so that each
  // cell compares as text. Sorting by type and name makes two dumps comparable whatever the order
  // of creation.
  return lignes(s, "SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name");
}

// The 35 columns in the order of a new index, where lecture is the 15th. In a migrated index it is
// the 33rd, because ALTER TABLE can only append; SQL on this table must therefore name its columns
// and not count on their positions.
const std::vector<std::string> kColonnesFichiersNeuf = {
    "id",           "chemin",     "dossier",     "nom",           "extension",      "taille",
    "modifie",      "accede",     "cree",        "acces_fiable",  "proprietaire",   "etat",
    "extrait",      "extractible", "lecture",    "sensible",      "motifs_sensibles", "etiquette",
    "entite",       "certitude",  "decision",    "motif",         "empreinte",      "sha_contenu",
    "groupe_doublon", "lot_id",   "jeton",       "vu_analyse",    "vu_premier",     "premiere_vue",
    "empreinte_rapide", "securite", "origine",   "source_nature", "appui_nature"};

// Both refusals are decided from the text of the path alone. A path counts as missing when it
// holds nothing but blanks; a leading space before a real path is kept and shown in the message,
// and a double quote inside it is escaped with a backslash.
TEST_F(Opening, RefusesBlankPathAndQuestionMarkWithoutTouchingAnyFile) {
  struct Cas {
    std::string chemin;
    std::string message;
  } cas[] = {
      {"", "ouverture de l'index : aucun chemin donné"},
      {" \t\n ", "ouverture de l'index : aucun chemin donné"},
      {chemin("index.db?mode=ro"), "ouverture de l'index : \"" + chemin("index.db?mode=ro") +
                                       "\" contient un « ? », que SQLite lirait comme un réglage"},
      {" " + chemin("a\"b?.db"), "ouverture de l'index : \" " + chemin("a\\\"b?.db") +
                                     "\" contient un « ? », que SQLite lirait comme un réglage"},
  };
  for (const auto& c : cas) {
    auto s = Ouvrir(c.chemin);
    ASSERT_FALSE(s) << c.chemin;
    EXPECT_EQ(s.error().message(), c.message);
  }
  // An empty folder after the four attempts shows that the refusals come before anything is
  // created on disk.
  EXPECT_TRUE(std::filesystem::is_empty(dossier_));
}

// The prefix of the message tells which step failed: a missing parent folder stops the opening
// itself, whereas a file with foreign content gets as far as the creation of the schema.
TEST_F(Opening, UnusableFilesAreReportedWithTheirStep) {
  auto absent = Ouvrir(chemin("absent/index.db"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "ouverture de l'index : le dossier \"" + chemin("absent") + "\" n'existe pas");

  {
    std::FILE* f = std::fopen(chemin("faux.db").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("ceci n'est pas une base SQLite, mais un texte assez long pour en avoir l'air", f);
    // Closing flushes the text to disk; without it Ouvrir could find an empty file, which SQLite
    // accepts as a new database.
    std::fclose(f);
  }
  auto faux = Ouvrir(chemin("faux.db"));
  ASSERT_FALSE(faux);
  // SQLite checks a file's header when it first reads it, not in sqlite3_open, hence an error that
  // carries the schema step and not the opening step.
  EXPECT_EQ(faux.error().message(), "création du schéma : l'index \"" + chemin("faux.db") + "\" n'est pas une base SQLite");
  EXPECT_EQ(faux.error().codeSqlite(), SQLITE_NOTADB);
}

// The lists below are compared whole and in order, so a table, column, index or trigger added to
// the schema has to be added here too.
TEST_F(Opening, NewIndexHasTheWholeSchemaAndNothingElse) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  std::vector<std::string> tables;
  // The name filter drops SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT
  // brings.
  for (auto& l : lignes(*s, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                            "ORDER BY name"))
    tables.push_back(l[0]);
  // No mode_test among them: the mere presence of that table puts an index in test mode, as
  // TestModeIsReadFromTheModeTable shows, so a new index must not have it.
  EXPECT_EQ(tables, (std::vector<std::string>{"analyses", "chemins", "disparus", "dossiers", "dov_memoire",
                                              "droits_dossiers", "fichiers", "intentions", "journal", "lecture_seule",
                                              "lots", "qualifications", "statistiques",
                                              "statistiques_lot"}));

  EXPECT_EQ(colonnes(*s, "fichiers"), kColonnesFichiersNeuf);
  const std::map<std::string, std::vector<std::string>> attendues = {
      {"dossiers",
       {"id", "chemin", "nb_fichiers", "taille", "dernier_acces", "applicatif", "homogene", "type_dominant",
        "decision", "motif"}},
      {"lots",
       {"id", "nom", "cree", "valide_par", "valide", "destination", "nb_fichiers", "taille", "racine", "dossier"}},
      {"journal", {"id", "quand", "quoi", "fichier_id", "lot_id", "qui", "detail", "avant", "apres"}},
      {"analyses",
       {"id", "racine", "debut", "fin", "incremental", "jeton", "fichiers", "nouveaux", "modifies", "renommes",
        "deplaces", "disparus", "revenus", "jetons_poses", "echecs_jeton", "acces_fiable"}},
      {"chemins", {"id", "fichier_id", "chemin", "depuis", "jusqu"}},
      {"disparus",
       {"id", "chemin", "dossier", "nom", "extension", "taille", "modifie", "accede", "cree", "proprietaire", "etat",
        "sensible", "motifs_sensibles", "etiquette", "certitude", "decision", "motif", "jeton", "premiere_vue",
        "disparu"}},
      {"droits_dossiers", {"dossier", "entrees", "releve"}},
      {"intentions",
       {"id", "quand", "sens", "fichier_id", "lot_id", "lot_nom", "de", "vers", "destination", "empreinte", "qui",
        "marqueur", "securite", "partiel", "empreinte_copie", "fin", "issue"}},
      {"lecture_seule", {"chemin", "quand"}},
      {"dov_memoire", {"cle", "etiquette", "certitude", "source", "appui", "quand"}},
      {"qualifications", {"id", "debut", "fin", "fichiers", "appels", "jetons", "plafond", "sources"}},
      {"statistiques", {"axe", "cle", "n", "o"}},
  };
  for (const auto& [table, cols] : attendues) EXPECT_EQ(colonnes(*s, table), cols) << table;

  // Every index on its table and columns; the partial ones leave out empty values or archived files.
  std::vector<std::vector<std::string>> index;
  for (auto& l : lignes(*s, "SELECT m.name, m.tbl_name, group_concat(i.name, ','), m.sql LIKE '%WHERE%' "
                            "FROM sqlite_master m, pragma_index_info(m.name) i "
                            "WHERE m.type = 'index' AND m.sql IS NOT NULL GROUP BY m.name ORDER BY m.name"))
    index.push_back(l);
  // Column order counts: (modifie, taille) serves a filter or sort on the date first, (taille,
  // modifie) one on the size first. SQLite uses a partial index only when the query's own WHERE
  // implies the index's, so idx_fichiers_taille_presents doesn't replace idx_fichiers_taille.
  const std::vector<std::vector<std::string>> indexAttendus = {
      {"idx_chemins_chemin", "chemins", "chemin", "0"},
      {"idx_chemins_fichier", "chemins", "fichier_id", "0"},
      {"idx_disparus_chemin", "disparus", "chemin", "0"},
      {"idx_disparus_jeton", "disparus", "jeton", "1"},
      {"idx_fichiers_decision", "fichiers", "decision", "0"},
      {"idx_fichiers_dossier", "fichiers", "dossier", "0"},
      {"idx_fichiers_doublon", "fichiers", "groupe_doublon", "0"},
      {"idx_fichiers_etat", "fichiers", "etat", "0"},
      {"idx_fichiers_jeton", "fichiers", "jeton", "1"},
      {"idx_fichiers_lecture", "fichiers", "lecture", "1"},
      {"idx_fichiers_lot", "fichiers", "lot_id", "0"},
      {"idx_fichiers_modifie", "fichiers", "modifie,taille", "0"},
      {"idx_fichiers_nom", "fichiers", "nom", "0"},
      {"idx_fichiers_recherche", "fichiers", "id,modifie,etat,etiquette,proprietaire,motifs_sensibles", "0"},
      {"idx_fichiers_sensibles", "fichiers", "motifs_sensibles,taille,sensible", "1"},
      {"idx_fichiers_source_nature", "fichiers", "source_nature", "1"},
      {"idx_fichiers_taille", "fichiers", "taille", "0"},
      {"idx_fichiers_taille_date", "fichiers", "taille,modifie", "0"},
      {"idx_fichiers_taille_presents", "fichiers", "taille", "1"},
      {"idx_fichiers_vu", "fichiers", "vu_analyse", "0"},
      {"idx_fichiers_vu_premier", "fichiers", "vu_premier", "0"},
      {"idx_intentions_ouvertes", "intentions", "fin", "0"},
      {"idx_journal_fichier", "journal", "fichier_id", "0"},
      {"idx_journal_lot", "journal", "lot_id,quoi", "0"},
      {"idx_journal_quand", "journal", "quand", "0"},
  };
  EXPECT_EQ(index, indexAttendus);
  // The triggers that keep the dashboard's totals.
  std::vector<std::string> declencheurs;
  // All nine hang on fichiers, so a plain SQL write to that table sets them off without the caller
  // doing anything.
  for (auto& l : lignes(*s, "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"))
    declencheurs.push_back(l[0]);
  EXPECT_EQ(declencheurs,
            (std::vector<std::string>{"statistiques_ajout fichiers", "statistiques_changement_date fichiers",
                                      "statistiques_changement_decision fichiers",
                                      "statistiques_changement_etiquette fichiers",
                                      "statistiques_changement_lecture fichiers",
                                      "statistiques_changement_non_extrait fichiers",
                                      "statistiques_changement_sensible fichiers",
                                      "statistiques_changement_tout fichiers", "statistiques_retrait fichiers"}));

  // Defaults of a row given only what the walk writes.
  ASSERT_TRUE(s->DB().executer(
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree) "
      "VALUES ('/a', '/', 'a', '', 0, 0, 0, 0)"));
  // The default of motifs_sensibles is the text of an empty list, "[]", and not an empty string; a
  // reader of that column has to expect it. The empty lecture means that no reason has been
  // recorded.
  EXPECT_EQ(lignes(*s, "SELECT etat, motifs_sensibles, lecture, jeton, appui_nature FROM fichiers")[0],
            (std::vector<std::string>{"inventorie", "[]", "", "", "0"}));
  EXPECT_FALSE(s->EstTest());
  EXPECT_EQ(SondeStore::testDepuis(*s), 0);
}

// The values are read back through the store's own connection, since all but journal_mode belong
// to a connection and not to the file: another program opening the index gets its own.
TEST_F(Opening, ConnectionSettings) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  EXPECT_EQ(valeur(*s, "PRAGMA journal_mode"), "wal");
  // 2 is FULL: in WAL mode the log is synced at each commit, so a committed transaction survives a
  // power cut.
  EXPECT_EQ(valeur(*s, "PRAGMA synchronous"), "2");
  // SQLite leaves foreign keys off unless told otherwise, so this has to be set again at each
  // opening.
  EXPECT_EQ(valeur(*s, "PRAGMA foreign_keys"), "1");
  // In milliseconds: a statement that meets a lock keeps trying for up to ten seconds before it
  // gives SQLITE_BUSY.
  EXPECT_EQ(valeur(*s, "PRAGMA busy_timeout"), "10000");
}

TEST_F(Opening, WriteTransactionTakesTheLockAtItsStartAndBusyKeepsItsCode) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  {
    // The transaction is never committed here. Leaving the block destroys it and must free the
    // lock, otherwise the BEGIN IMMEDIATE of the second half would fail.
    auto tx = s->Debuter();
    ASSERT_TRUE(tx);
    // Another connection cannot take the write lock while the transaction is open,
    // although it has written nothing yet.
    sqlite3* autre = nullptr;
    // A bare connection has no busy timeout, so the refusal comes at once instead of after a wait.
    ASSERT_EQ(sqlite3_open(chemin().c_str(), &autre), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(autre, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    sqlite3_close(autre);
  }
  // The roles are now swapped: the outside connection holds the write lock and the store has to be
  // refused.
  sqlite3* autre = nullptr;
  ASSERT_EQ(sqlite3_open(chemin().c_str(), &autre), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(autre, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto a = s->DB();
    // Brings the wait down from 10000 ms to 20 ms for this connection, so that the refusal below
    // doesn't hold up the test for ten seconds.
    sqlite3_busy_timeout(a.brut(), 20);
  }
  auto tx = s->Debuter();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().codeSqlite(), SQLITE_BUSY);
  // Wrapping adds context to the message but must hand on the SQLite code, so that a caller
  // several layers up can still tell a busy index from a broken one.
  auto enveloppee = Erreur::enveloppe("lot", tx.error());
  EXPECT_EQ(enveloppee.codeSqlite(), SQLITE_BUSY);
  sqlite3_exec(autre, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(autre);
}

TEST_F(Opening, ReopeningChangesNothing) {
  std::vector<std::vector<std::string>> avant;
  {
    auto s = ouvrir();
    ASSERT_TRUE(s);
    // The row is chosen to match row 1 of the older index below: a .pst file, in state qualifie,
    // with extractible at 0. There the reading catch-up turns lecture into "boite"; if it ran here
    // by mistake, the last check would show it.
    ASSERT_TRUE(s->DB().executer(
        "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, extractible) "
        "VALUES ('/a.pst', '/', 'a.pst', '.pst', 1, 2, 3, 4, 'qualifie', 0)"));
    // Taken before Fermer, because a closed store refuses queries.
    avant = schema(*s);
    ASSERT_TRUE(s->Fermer());
  }
  auto s = ouvrir();
  ASSERT_TRUE(s);
  EXPECT_EQ(schema(*s), avant);
  // A new index never runs the reading catch-up: the row keeps its empty reason.
  EXPECT_EQ(valeur(*s, "SELECT lecture FROM fichiers"), "");
}

// Closing leaves the Store object usable: DB() can still be called, and the statement fails with
// an ordinary error instead of reaching a closed connection. A second Fermer succeeds, so callers
// needn't remember whether they have closed already.
TEST_F(Opening, ClosedHandleRefusesStatements) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Fermer());
  auto r = s->DB().executer("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "index fermé");
  EXPECT_TRUE(s->Fermer());
}

// An index as an older version wrote it: no `lecture`, none of the nine
// later columns, lots without root nor folder.
constexpr const char* kAncienSchema = R"sql(
CREATE TABLE fichiers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, chemin TEXT NOT NULL UNIQUE, dossier TEXT NOT NULL, nom TEXT NOT NULL,
  extension TEXT NOT NULL, taille INTEGER NOT NULL, modifie INTEGER NOT NULL, accede INTEGER NOT NULL,
  cree INTEGER NOT NULL, acces_fiable INTEGER NOT NULL DEFAULT 0, proprietaire TEXT NOT NULL DEFAULT '',
  etat TEXT NOT NULL DEFAULT 'inventorie', extrait TEXT NOT NULL DEFAULT '', extractible INTEGER NOT NULL DEFAULT 0,
  sensible INTEGER NOT NULL DEFAULT 0, motifs_sensibles TEXT NOT NULL DEFAULT '[]',
  etiquette TEXT NOT NULL DEFAULT '', entite TEXT NOT NULL DEFAULT '', certitude REAL NOT NULL DEFAULT 0,
  decision TEXT NOT NULL DEFAULT '', motif TEXT NOT NULL DEFAULT '', empreinte TEXT NOT NULL DEFAULT '',
  sha_contenu TEXT NOT NULL DEFAULT '', groupe_doublon INTEGER NOT NULL DEFAULT 0, lot_id INTEGER NOT NULL DEFAULT 0);
CREATE TABLE lots (id INTEGER PRIMARY KEY AUTOINCREMENT, nom TEXT NOT NULL UNIQUE, cree INTEGER NOT NULL,
  valide_par TEXT NOT NULL DEFAULT '', valide INTEGER NOT NULL DEFAULT 0, destination TEXT NOT NULL DEFAULT '',
  nb_fichiers INTEGER NOT NULL DEFAULT 0, taille INTEGER NOT NULL DEFAULT 0);
CREATE TABLE journal (id INTEGER PRIMARY KEY AUTOINCREMENT, quand INTEGER NOT NULL, quoi TEXT NOT NULL,
  fichier_id INTEGER NOT NULL DEFAULT 0, lot_id INTEGER NOT NULL DEFAULT 0, qui TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '', avant TEXT NOT NULL DEFAULT '', apres TEXT NOT NULL DEFAULT '');
CREATE TABLE intentions (id INTEGER PRIMARY KEY AUTOINCREMENT, quand INTEGER NOT NULL, sens TEXT NOT NULL,
  fichier_id INTEGER NOT NULL, lot_id INTEGER NOT NULL DEFAULT 0, lot_nom TEXT NOT NULL DEFAULT '',
  de TEXT NOT NULL, vers TEXT NOT NULL, destination TEXT NOT NULL DEFAULT '', empreinte TEXT NOT NULL DEFAULT '',
  qui TEXT NOT NULL DEFAULT '', marqueur INTEGER NOT NULL DEFAULT 0, fin INTEGER NOT NULL DEFAULT 0,
  issue TEXT NOT NULL DEFAULT '');
INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, extractible) VALUES
  (1, '/s/a.pst', '/s', 'a.pst', '.pst', 1, 1, 1, 1, 'qualifie', 0),
  (2, '/s/b.docx', '/s', 'b.docx', '.docx', 1, 1, 1, 1, 'qualifie', 0),
  (3, '/s/c.jpg', '/s', 'c.jpg', '.jpg', 1, 1, 1, 1, 'qualifie', 0),
  (4, '/s/d.docx', '/s', 'd.docx', '.docx', 1, 1, 1, 1, 'inventorie', 0),
  (5, '/s/e.OST', '/s', 'e.OST', '.OST', 1, 1, 1, 1, 'extrait', 1),
  (6, '/s/f.txt', '/s', 'f.txt', '.txt', 1, 1, 1, 1, 'qualifie', 1),
  (7, '/s/g.JPG', '/s', 'g.JPG', '.JPG', 1, 1, 1, 1, 'qualifie', 0),
  (10, '/s/x.doc', '/s', 'x.doc', '.doc', 1, 1, 1, 1, 'archive', 1),
  (11, '/s/y.doc', '/s', 'y.doc', '.doc', 1, 1, 1, 1, 'archive', 1),
  (12, '/arch/y.doc', '/arch', 'y.doc', '.doc', 1, 1, 1, 1, 'qualifie', 1),
  (13, '/s/z.doc', '/s', 'z.doc', '.doc', 1, 1, 1, 1, 'archive', 1),
  (14, '/s/w.doc', '/s', 'w.doc', '.doc', 1, 1, 1, 1, 'qualifie', 1);
INSERT INTO journal (id, quand, quoi, fichier_id, apres) VALUES
  (1, 10, 'archivage', 10, '/arch/ancien/x.doc'),
  (2, 11, 'archivage', 10, '/arch/x.doc'),
  (3, 12, 'restauration', 10, '/ailleurs/x.doc'),
  (4, 13, 'archivage', 10, ''),
  (5, 14, 'archivage', 11, '/arch/y.doc'),
  (6, 15, 'archivage', 14, '/arch/w.doc');
)sql";

TEST_F(Opening, OlderIndexIsMigratedWithItsCatchUps) {
  // Writing the tables directly, before the first opening, is what makes Ouvrir meet an index to
  // migrate instead of creating one.
  sqlBrut(chemin(), kAncienSchema);
  auto s = ouvrir();
  ASSERT_TRUE(s);

  auto cols = colonnes(*s, "fichiers");
  // 25 old columns plus 10 added ones. The check has to stop the test when it fails, because
  // begin() + 25 below would run past the end of a shorter list.
  ASSERT_EQ(cols.size(), 35u);
  EXPECT_EQ(std::vector<std::string>(cols.begin() + 25, cols.end()),
            (std::vector<std::string>{"jeton", "vu_analyse", "vu_premier", "premiere_vue", "empreinte_rapide",
                                      "securite", "origine", "lecture", "source_nature", "appui_nature"}));
  auto colsLots = colonnes(*s, "lots");
  EXPECT_EQ(std::vector<std::string>(colsLots.end() - 2, colsLots.end()),
            (std::vector<std::string>{"racine", "dossier"}));

  // The old table ends with fin and issue, so the three added columns come after them; in a new
  // index they stand before them.
  auto colsIntentions = colonnes(*s, "intentions");
  EXPECT_EQ(std::vector<std::string>(colsIntentions.end() - 3, colsIntentions.end()),
            (std::vector<std::string>{"securite", "partiel", "empreinte_copie"}));

  std::map<std::string, std::string> lecture;
  // Ids below 10 are the rows for the reading catch-up; those from 10 on are for the archived
  // paths, checked further down.
  for (auto& l : lignes(*s, "SELECT id, lecture FROM fichiers WHERE id < 10")) lecture[l[0]] = l[1];
  // Rows 1 and 5 are mailboxes: .pst and .OST both match, so case is ignored, and row 5 shows that
  // extractible at 1 doesn't prevent it. Row 2, a .docx already qualified but not extractible,
  // gets "non_renseigne". Row 4 is only inventoried, row 6 is extractible, and rows 3 and 7 are
  // images in either case of the extension: all four stay empty.
  EXPECT_EQ(lecture, (std::map<std::string, std::string>{{"1", "boite"},
                                                         {"2", "non_renseigne"},
                                                         {"3", ""},
                                                         {"4", ""},
                                                         {"5", "boite"},
                                                         {"6", ""},
                                                         {"7", ""}}));

  // The latest non-empty "archivage" line gives the archived path; the
  // conflict leaves both rows; an unarchived row is never touched.
  auto chemins = lignes(*s, "SELECT id, chemin, origine FROM fichiers WHERE id >= 10 ORDER BY id");
  EXPECT_EQ(chemins, (std::vector<std::vector<std::string>>{{"10", "/arch/x.doc", "/s/x.doc"},
                                                           {"11", "/s/y.doc", ""},
                                                           {"12", "/arch/y.doc", ""},
                                                           {"13", "/s/z.doc", ""},
                                                           {"14", "/s/w.doc", ""}}));

  auto apres = schema(*s);
  ASSERT_TRUE(s->Fermer());
  auto t = ouvrir();
  ASSERT_TRUE(t);
  // SQLite rewrites a table's stored SQL when a column is added, so a migration step repeated at
  // the second opening would show up in this comparison.
  EXPECT_EQ(schema(*t), apres);
}

// Unlike rows 11 and 12, nothing holds the target beforehand: the clash arises during the catch-up
// itself, once row 20 has taken /arch/v. Row 21 then keeps its own path, and the UNIQUE constraint
// must not make the whole opening fail.
TEST_F(Opening, TwoArchivedRowsAimingAtOnePathDoNotBlockTheOpening) {
  sqlBrut(chemin(), kAncienSchema);
  sqlBrut(chemin(), "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etat) "
                    "VALUES (20, '/s/v1', '/s', 'v1', '', 1, 1, 1, 1, 'archive'), "
                    "(21, '/s/v2', '/s', 'v2', '', 1, 1, 1, 1, 'archive');"
                    "INSERT INTO journal (quand, quoi, fichier_id, apres) VALUES "
                    "(1, 'archivage', 20, '/arch/v'), (1, 'archivage', 21, '/arch/v');");
  auto s = ouvrir();
  ASSERT_TRUE(s);
  EXPECT_EQ(lignes(*s, "SELECT id, chemin FROM fichiers WHERE id >= 20 ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"20", "/arch/v"}, {"21", "/s/v2"}}));
}

TEST_F(Opening, FailedCatchUpKeepsTheColumnOutAndIsTakenUpNextTime) {
  sqlBrut(chemin(), kAncienSchema);
  // The trigger aborts any UPDATE that reaches a row of fichiers, which makes the catch-up fail
  // after its column has been added.
  sqlBrut(chemin(), "CREATE TRIGGER refus BEFORE UPDATE ON fichiers BEGIN SELECT RAISE(ABORT, 'refusé'); END;");
  auto s = Ouvrir(chemin());
  ASSERT_FALSE(s);
  // The message stacks three layers: the step, the catch-up concerned, then the text given by
  // SQLite.
  EXPECT_EQ(s.error().message(), "mise à jour du schéma : rattrapage de fichiers.lecture : refusé");
  {
    // A bare connection is needed to look at the file as the failure left it; Ouvrir would start
    // the migration again.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(chemin().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pragma_table_info('fichiers') WHERE name = 'lecture'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Zero means that the added column was rolled back together with its failed catch-up. Had it
    // stayed, the next opening would find the column in place and have no sign that the old rows
    // still need their values.
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  sqlBrut(chemin(), "DROP TRIGGER refus;");
  auto t = ouvrir();
  ASSERT_TRUE(t);
  EXPECT_EQ(valeur(*t, "SELECT lecture FROM fichiers WHERE id = 1"), "boite");
}

// The index file itself: created owner-only (its journal files with it), never
// opened through a planted link, and refused when it bears a second name.
TEST_F(Opening, IndexFileOwnerOnlyNoLinkOneName) {
  {
    auto s = ouvrir();
    ASSERT_TRUE(s);
    // The write puts content in the -wal file. The three files are examined while the store is
    // still open, because SQLite removes -wal and -shm when the last connection closes.
    ASSERT_TRUE(s->DB().executer("INSERT INTO journal (quand, quoi) VALUES (1, 'scan')"));
    for (const char* suffixe : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((chemin() + suffixe).c_str(), &st), 0) << suffixe;
      // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
      // bits, so 0600 means read and write for the owner and nothing else.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << suffixe;
    }
  }

  const std::string cible = chemin("cible");
  std::ofstream(cible) << "à garder";
  ASSERT_EQ(::symlink(cible.c_str(), chemin("lien.db").c_str()), 0);
  // The second link points to nothing. An opening that followed it would create the target, which
  // the check on "nulle-part" after the loop rules out.
  ASSERT_EQ(::symlink(chemin("nulle-part").c_str(), chemin("pendant.db").c_str()), 0);
  for (const char* nom : {"lien.db", "pendant.db"}) {
    auto r = Ouvrir(chemin(nom));
    ASSERT_FALSE(r) << nom;
    EXPECT_EQ(r.error().message(),
              "ouverture de l'index : \"" + chemin(nom) + "\" est un lien symbolique, qui n'est pas suivi");
  }
  EXPECT_FALSE(std::filesystem::exists(chemin("nulle-part")));
  EXPECT_EQ(std::filesystem::file_size(cible), std::string("à garder").size());

  ASSERT_EQ(::link(chemin().c_str(), chemin("y.db").c_str()), 0);
  // The link count belongs to the file and not to a name, so the original path is refused just
  // like the added one.
  for (const std::string& nom : {chemin("y.db"), chemin()}) {
    auto r = Ouvrir(nom);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ouverture de l'index : \"" + nom +
                                       "\" porte 2 noms (liens physiques) ; chacun aurait son propre verrou et son "
                                       "propre journal, et deux écritures simultanées le corrompraient : ouvrez-le "
                                       "sous un seul nom");
  }
  // Removing the second name brings the count back to 1, and the index opens again with the
  // journal line written at the start.
  ASSERT_EQ(::unlink(chemin("y.db").c_str()), 0);
  auto s = ouvrir();
  ASSERT_TRUE(s);
  EXPECT_EQ(valeur(*s, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "1");

  // A folder reached through a link is the administrator's choice: the index opens there.
  std::filesystem::create_directory(dossier_ / "reel");
  std::filesystem::create_directory_symlink(dossier_ / "reel", dossier_ / "par-lien");
  auto la = Ouvrir(chemin("par-lien/i.db"));
  ASSERT_TRUE(la) << la.error().message();
  // Chemin() gives the path with the folder's link resolved, not the one passed in.
  EXPECT_EQ((*la)->Chemin(), chemin("reel/i.db"));
}

// The side files SQLite opens beside the index, planted by someone else to be
// written through: refused before SQLite touches them, on a new index as on an
// existing one, the planted target left byte for byte; the index opens once
// they are gone.
TEST_F(Opening, PlantedSideFilesAreRefusedBeforeSqliteOpensThem) {
  const std::string victime = chemin("victime");
  // The text isn't empty, so a truncation would be noticed as well as a write.
  const std::string garde = "des données d'un autre, à garder intactes";
  struct Cas {
    const char* suffixe;
    const char* pose;  // "lien", "symbolique", "dossier", "autrui"
    std::string refus;
  } cas[] = {
      {"-wal", "lien", "fichier à plusieurs noms (liens physiques), refusé"},
      {"-shm", "lien", "fichier à plusieurs noms (liens physiques), refusé"},
      {"-journal", "lien", "fichier à plusieurs noms (liens physiques), refusé"},
      {"-wal", "symbolique", "lien symbolique, refusé"},
      {"-shm", "dossier", "pas un fichier ordinaire, refusé"},
      {"-wal", "autrui", "fichier d'un autre propriétaire que l'index, refusé"},
  };
  // Both states are tried because a new index has no file yet to compare the side file with, while
  // an existing one does.
  for (bool existant : {false, true}) {
    for (const auto& c : cas) {
      const std::string trace = std::string(c.suffixe) + " " + c.pose + (existant ? " existant" : " neuf");
      // Compared through string_view, since == between two char pointers would compare addresses.
      if (std::string_view(c.pose) == "autrui" && ::geteuid() != 0) continue;  // chown needs root
      std::filesystem::remove(chemin());
      if (existant) {
        // Opening and closing leaves a complete index with no connection on it, so the side file
        // planted next is the only one in the way.
        ASSERT_TRUE(ouvrir()->Fermer()) << trace;
      }
      std::ofstream(victime) << garde;
      const std::string annexe = chemin() + c.suffixe;
      std::filesystem::remove_all(annexe);
      const std::string pose = c.pose;
      if (pose == "lien") {
        // Seen through its link, the victim is an ordinary file; its link count of 2 is what gives
        // it away.
        ASSERT_EQ(::link(victime.c_str(), annexe.c_str()), 0) << trace;
      }
      if (pose == "symbolique") {
        ASSERT_EQ(::symlink(victime.c_str(), annexe.c_str()), 0) << trace;
      }
      if (pose == "dossier") std::filesystem::create_directory(annexe);
      if (pose == "autrui") {
        std::ofstream(annexe) << "";
        // The file is ordinary, empty and has one name, so its owner is the only ground for
        // refusal. The id merely has to differ from that of the index's owner.
        ASSERT_EQ(::chown(annexe.c_str(), 65534, 65534), 0) << trace;
      }
      auto r = Ouvrir(chemin());
      ASSERT_FALSE(r) << trace;
      EXPECT_EQ(r.error().message(), "ouverture de l'index : \"" + annexe + "\" : " + c.refus) << trace;
      EXPECT_EQ(contenu(victime), garde) << trace;
      std::filesystem::remove_all(annexe);
      auto s = Ouvrir(chemin());
      // The text after << is evaluated only when the assertion fails, so error() isn't called on a
      // successful result.
      ASSERT_TRUE(s) << trace << " : " << s.error().message();
      EXPECT_TRUE((*s)->Fermer());
      EXPECT_EQ(contenu(victime), garde) << trace;
    }
  }
}

// Several processes opening a new or an older index at the same moment: each
// waits for the others' migration and finds the columns there; none fails.
TEST_F(Opening, FirstOpeningsAtOnceAllSucceed) {
  // A race may not show in a single try, hence 6 rounds of 3 processes, 18 openings in all.
  constexpr int kTours = 6, kProcessus = 3;
  for (int tour = 0; tour < kTours; ++tour) {
    const std::string index = chemin("t" + std::to_string(tour) + ".db");
    // Rounds 1, 3 and 5 start from an older index to migrate; 0, 2 and 4 start with no file, so
    // the processes compete to create it.
    if (tour % 2 == 1) sqlBrut(index, kAncienSchema);
    int depart[2];
    // The pipe serves as a starting gate. read returns at end of file only once every copy of the
    // write end is closed, so each child closes its own and the parent closes the last one after
    // all the forks.
    ASSERT_EQ(::pipe(depart), 0);
    std::vector<pid_t> enfants;
    for (int i = 0; i < kProcessus; ++i) {
      // The parent calls ouvrir on this index only after the children have ended, because a SQLite
      // connection must not be carried across a fork.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(depart[1]);
        char c;
        (void)::read(depart[0], &c, 1);  // all start when the pipe closes
        auto s = Ouvrir(index);
        // _exit ends the child on the spot; returning would run the rest of the test and the
        // fixture's teardown a second time. Status 2 singles out "duplicate column", the error
        // seen when two processes both decide to add the same column.
        if (s) ::_exit((*s)->Fermer() ? 0 : 1);
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        ::_exit(s.error().message().find("duplicate column") != std::string::npos ? 2 : 1);
      }
      enfants.push_back(pid);
    }
    ::close(depart[0]);
    ::close(depart[1]);
    for (pid_t pid : enfants) {
      int statut = 0;
      ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
      // WEXITSTATUS has a meaning only for a child that ended by itself, so one killed by a signal
      // has to be caught first.
      ASSERT_TRUE(WIFEXITED(statut));
      EXPECT_EQ(WEXITSTATUS(statut), 0) << "tour " << tour;
    }
    auto s = ouvrir(std::filesystem::path(index).filename().string());
    ASSERT_TRUE(s);
    EXPECT_EQ(valeur(*s, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(colonnes(*s, "fichiers").size(), 35u);
    // The archived-path catch-up ran once: the former path is not lost to a second run.
    if (tour % 2 == 1) {
      EXPECT_EQ(lignes(*s, "SELECT chemin, origine FROM fichiers WHERE id = 10"),
                (std::vector<std::vector<std::string>>{{"/arch/x.doc", "/s/x.doc"}}));
    }
  }
}

// The table's presence alone decides EstTest, and its row gives the starting time. A table without
// a row gives true with 0, so a zero there doesn't mean that the test mode is off.
TEST_F(Opening, TestModeIsReadFromTheModeTable) {
  struct Cas {
    const char* script;
    bool test;
    std::int64_t depuis;
  } cas[] = {
      {"", false, 0},
      {"CREATE TABLE mode_test (id INTEGER PRIMARY KEY, depuis INTEGER NOT NULL);", true, 0},
      {"CREATE TABLE mode_test (id INTEGER PRIMARY KEY, depuis INTEGER NOT NULL);"
       "INSERT INTO mode_test VALUES (1, 42);",
       true, 42},
  };
  int i = 0;
  for (const auto& c : cas) {
    std::string nom = "t" + std::to_string(i++) + ".db";
    // The script runs before the opening, each time on a file of its own: t0.db, t1.db, t2.db.
    sqlBrut(chemin(nom), c.script);
    auto s = ouvrir(nom);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->EstTest(), c.test) << c.script;
    EXPECT_EQ(SondeStore::testDepuis(*s), c.depuis) << c.script;
  }
}

TEST_F(Opening, CompiledSqliteHasContentlessDeleteFts5) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  auto a = s->DB();
  // A contentless table keeps the search index but not the text. Without contentless_delete, FTS5
  // refuses a DELETE on it, so the statement below fails if the linked library lacks the option.
  ASSERT_TRUE(a.executer("CREATE VIRTUAL TABLE t USING fts5(a, content='', contentless_delete=1)"));
  ASSERT_TRUE(a.executer("INSERT INTO t(rowid, a) VALUES (1, 'bonjour'); DELETE FROM t WHERE rowid = 1"));
}

// These functions return pieces of SQL as text, so no index is opened.
TEST(Fragments, NotAnalysedClauseAndReadingCatchUp) {
  // The two values set by the reading catch-up, "boite" and "non_renseigne", are both in the list.
  // The empty string isn't, so a file without a recorded reason doesn't count as not analysed.
  EXPECT_EQ(ClauseNonAnalyse(),
            "lecture IN ('scan','archive','archive_anormale','protege','corrompu','format','ancien','trop_gros',"
            "'acces','lecture_impossible','boite','base','binaire','sans_texte','non_renseigne')");
  // Extensions are written in lower case here; the older index above shows .OST matching all the
  // same.
  EXPECT_NE(RattrapageLecture().find("IN ('.ost','.pst')"), std::string::npos);
  EXPECT_NE(RattrapageLecture().find("NOT IN ('.aac','.arw','.avi','.bin','.bmp',"), std::string::npos);
  // A quote is doubled, as SQL requires inside a literal, and the accented letter passes through
  // unchanged.
  EXPECT_EQ(Litteral("l'été"), "'l''été'");
}

}  // namespace
}  // namespace sorvane::store
