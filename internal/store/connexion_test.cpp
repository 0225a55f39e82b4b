// The connection under other processes: the write-ahead log cut back once a long
// reader has gone and truncated when an operation ends, and a writer waiting
// for another process's write lock that leaves the connection to the process's
// readers meanwhile; the log copied while a run waits. Then the statements kept
// prepared between uses.
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "store/deplacements_test.h"

namespace sorvane::store {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

class Connection : public DossierTemporaire {
 protected:
  // The size of the index's write-ahead log, 0 when it is missing.
  std::uintmax_t tailleWal() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(chemin() + "-wal", ec);
    return ec ? 0 : n;
  }

  // A connection of the test's own to the index, with a busy wait.
  sqlite3* autre() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(chemin().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    return db;
  }
};

TEST_F(Connection, LogCutBackAfterALongReaderAndTruncatedAtTheEnd) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  EXPECT_EQ(valeur(*s, "PRAGMA journal_size_limit"), std::to_string(kLimiteWal));

  // Another process reads all along: the log cannot start over and grows past the limit.
  sqlite3* lecteur = autre();
  ASSERT_EQ(sqlite3_exec(lecteur, "BEGIN; SELECT COUNT(*) FROM journal;", nullptr, nullptr, nullptr), SQLITE_OK);
  executerSql(*s, "PRAGMA synchronous = OFF");  // durability is not what is tried here: no sync per commit
  for (int i = 0; i < 9; ++i)
    ASSERT_NO_FATAL_FAILURE(
        executerSql(*s, "INSERT INTO journal (quand, quoi, detail) VALUES (1, 'scan', hex(zeroblob(4194304)))"));
  ASSERT_GT(tailleWal(), static_cast<std::uintmax_t>(kLimiteWal));
  ASSERT_EQ(sqlite3_exec(lecteur, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lecteur);

  // The first write after the reader copies the log back, the next one starts it over and cuts it.
  for (int i = 0; i < 2; ++i) executerSql(*s, "INSERT INTO journal (quand, quoi) VALUES (2, 'lot')");
  EXPECT_LE(tailleWal(), static_cast<std::uintmax_t>(kLimiteWal));
  EXPECT_GT(tailleWal(), 0u);

  ASSERT_TRUE(s->TronquerWal());
  EXPECT_EQ(tailleWal(), 0u);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "11");
}

TEST_F(Connection, TruncationIsBestEffortBesideAReader) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  executerSql(*s, "INSERT INTO journal (quand, quoi) VALUES (1, 'scan')");
  sqlite3* lecteur = autre();
  ASSERT_EQ(sqlite3_exec(lecteur, "BEGIN; SELECT COUNT(*) FROM journal;", nullptr, nullptr, nullptr), SQLITE_OK);
  executerSql(*s, "INSERT INTO journal (quand, quoi) VALUES (2, 'lot')");
  // The reader's snapshot keeps the log: the truncation gives up at once, without the busy wait.
  const auto debut = Horloge::now();
  auto r = s->TronquerWal();
  EXPECT_LT(Horloge::now() - debut, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codeSqlite(), SQLITE_BUSY);
  EXPECT_GT(tailleWal(), 0u);
  sqlite3_exec(lecteur, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(lecteur);
  ASSERT_TRUE(s->TronquerWal());
  EXPECT_EQ(tailleWal(), 0u);
}

// The log copied into the file while a run waits for its workers: beside a
// reader of another process it copies what it may and tells that the log is not
// all copied, at once; once the reader is gone it copies the whole log, which
// stays in place, and the next writes start it over instead of lengthening it.
TEST_F(Connection, TheLogCopiedWhileARunWaitsStartsOverAtTheNextWrites) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  auto ecrire = [&](int n) {
    for (int i = 0; i < n; ++i)
      executerSql(*s, "INSERT INTO journal (quand, quoi, detail) VALUES (1, 'lot', hex(zeroblob(65536)))");
  };
  ASSERT_NO_FATAL_FAILURE(ecrire(3));
  sqlite3* lecteur = autre();
  ASSERT_EQ(sqlite3_exec(lecteur, "BEGIN; SELECT COUNT(*) FROM journal;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_NO_FATAL_FAILURE(ecrire(3));
  const auto debut = Horloge::now();
  auto partiel = s->ReporterJournal();
  EXPECT_LT(Horloge::now() - debut, 1s);
  ASSERT_TRUE(partiel) << partiel.error().message();
  EXPECT_FALSE(*partiel);
  ASSERT_EQ(sqlite3_exec(lecteur, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lecteur);

  auto entier = s->ReporterJournal();
  ASSERT_TRUE(entier) << entier.error().message();
  EXPECT_TRUE(*entier);
  const auto taille = tailleWal();
  EXPECT_GT(taille, 0u);
  ASSERT_NO_FATAL_FAILURE(ecrire(3));
  EXPECT_EQ(tailleWal(), taille);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal WHERE quoi = 'lot'"), "9");
  ASSERT_TRUE(s->TronquerWal());
  EXPECT_EQ(tailleWal(), 0u);
}

TEST_F(Connection, AWaitingWriterLeavesTheConnectionToReaders) {
  // Another process holds the write lock; a thread of this process waits for it
  // through a transaction or a single write, while another thread reads.
  struct Cas {
    const char* nom;
    std::chrono::milliseconds tenue;
    std::function<Resultat<void>(const Store&)> ecrire;
  } cas[] = {
      {"transaction", 2000ms,
       [](const Store& s) -> Resultat<void> {
         auto tx = s.Debuter();
         if (!tx) return echec(tx.error());
         if (auto r = tx->acces().executer("INSERT INTO journal (quand, quoi) VALUES (1, 'lot')"); !r) return r;
         return tx->valider();
       }},
      {"écriture seule", 1000ms,
       [](const Store& s) { return s.DB().executer("INSERT INTO journal (quand, quoi) VALUES (1, 'lot')"); }},
  };
  for (const auto& c : cas) {
    auto s = ouvrir(std::string(c.nom) + ".db");
    ASSERT_TRUE(s);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(chemin(std::string(c.nom) + ".db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto debut = Horloge::now();
    Resultat<void> ecrit;
    std::jthread ecrivain([&] { ecrit = c.ecrire(*s); });
    std::this_thread::sleep_for(200ms);  // the writer is waiting by now

    const auto avant = Horloge::now();
    EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "0") << c.nom;
    EXPECT_LT(Horloge::now() - avant, 100ms) << c.nom;

    std::this_thread::sleep_until(debut + c.tenue);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ecrivain.join();
    sqlite3_close(db);
    // The writer went on once the lock was free, within the 10-second wait.
    ASSERT_TRUE(ecrit) << c.nom << " : " << ecrit.error().message();
    EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "1") << c.nom;
  }
}

TEST_F(Connection, ASingleWriteStillGivesUpAfterTheWait) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  sqlite3* db = autre();
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(s->DB().brut(), 50);
  auto r = s->DB().executer("INSERT INTO journal (quand, quoi) VALUES (1, 'lot')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codeSqlite(), SQLITE_BUSY);
  EXPECT_EQ(r.error().message(), "database is locked");
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // Nothing is left open: the next write goes through.
  executerSql(*s, "INSERT INTO journal (quand, quoi) VALUES (1, 'lot')");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "1");
}

// The statements the connection holds prepared, kept ones included.
int instructions(const Store& s) {
  int n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(s.DB().brut(), nullptr); st; st = sqlite3_next_stmt(s.DB().brut(), st))
    ++n;
  return n;
}

TEST_F(Connection, AKeptStatementComesBackResetWithoutItsValues) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  executerSql(*s, "INSERT INTO journal (quand, quoi) VALUES (1, 'scan'), (2, 'lot')");
  constexpr const char* kSql = "SELECT ?1, quand FROM journal ORDER BY quand";
  auto a = s->DB();
  const int avant = instructions(*s);
  {
    auto st = a.preparer(kSql);
    ASSERT_TRUE(st);
    st->lier(7);
    ASSERT_TRUE(st->suivante().value_or(false));  // left on its first row
    EXPECT_EQ(st->entier(0), 7);
    // The same text in use twice at once: a second statement, at its own first row.
    auto autre = a.preparer(kSql);
    ASSERT_TRUE(autre);
    autre->lier(8);
    ASSERT_TRUE(autre->suivante().value_or(false));
    ASSERT_TRUE(st->suivante().value_or(false));
    EXPECT_EQ(st->entier(1), 2);
    EXPECT_EQ(autre->entier(0), 8);
    EXPECT_EQ(autre->entier(1), 1);
  }
  // Both kept; the next use starts from the first row with no value bound.
  EXPECT_EQ(instructions(*s), avant + 2);
  auto st = a.preparer(kSql);
  ASSERT_TRUE(st);
  EXPECT_EQ(instructions(*s), avant + 2);
  ASSERT_TRUE(st->suivante().value_or(false));
  EXPECT_TRUE(st->nul(0));
  EXPECT_EQ(st->entier(1), 1);
}

TEST_F(Connection, KeptStatementsFollowTheSchemaAndStayBounded) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  executerSql(*s, "CREATE TABLE essai (a INTEGER)");
  executerSql(*s, "INSERT INTO essai VALUES (1)");
  EXPECT_EQ(valeur(*s, "SELECT * FROM essai"), "1");
  executerSql(*s, "ALTER TABLE essai ADD COLUMN b INTEGER NOT NULL DEFAULT 5");
  {
    // Read before its first step, the column count is already the new one.
    auto a = s->DB();
    auto st = a.preparer("SELECT * FROM essai");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->colonnes(), 2);
    ASSERT_TRUE(st->suivante().value_or(false));
    EXPECT_EQ(st->entier(1), 5);
  }
  // Many distinct texts (one per value, as a built query gives): the oldest let go.
  for (int i = 0; i < 3 * static_cast<int>(kInstructionsGardees); ++i)
    EXPECT_EQ(valeur(*s, "SELECT " + std::to_string(i)), std::to_string(i));
  EXPECT_LE(instructions(*s), static_cast<int>(kInstructionsGardees));
}

TEST_F(Connection, TheCloseFinalisesKeptStatements) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  for (const char* sql : {"SELECT COUNT(*) FROM journal", "SELECT COUNT(*) FROM fichiers"})
    EXPECT_EQ(valeur(*s, sql), "0");
  ASSERT_GT(instructions(*s), 0);
  // A kept statement would leave the close refused as busy, the file open.
  auto r = s->Fermer();
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_FALSE(s->DB().preparer("SELECT 1"));

  // One still in use at the close ends after it, finalised without a fault.
  auto t = ouvrir("autre.db");
  ASSERT_TRUE(t);
  std::optional<Instruction> vivante;
  {
    auto a = t->DB();
    auto st = a.preparer("SELECT COUNT(*) FROM journal");
    ASSERT_TRUE(st);
    vivante.emplace(std::move(*st));
  }
  (void)t->Fermer();
  vivante.reset();
}

TEST_F(Connection, ScopedCopiesAndReadersOfOtherThreadsShareNoStatement) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  for (const char* c : {"/p/a/1.txt", "/p/a/2.txt", "/p/b/3.txt"}) ajouter(*s, Ligne{.chemin = c});
  const Store a = s->Sous("/p/a");
  // The scoped summary and the whole one, alternated: each keeps its own answer.
  for (int i = 0; i < 3; ++i) {
    auto toutes = s->Resumer();
    auto sous = a.Resumer();
    ASSERT_TRUE(toutes && sous);
    EXPECT_EQ(toutes->NbFichiers, 3);
    EXPECT_EQ(sous->NbFichiers, 2);
  }
  // Reads on the lent connections of four threads while this one writes: each
  // connection's statements stay its own, and every read sees a whole count.
  std::atomic<bool> fin = false;
  std::atomic<int> lues = 0, fautes = 0;
  std::vector<std::jthread> lecteurs;
  for (int t = 0; t < 4; ++t)
    lecteurs.emplace_back([&] {
      while (!fin) {
        auto l = s->Lire();
        auto st = l.preparer("SELECT COUNT(*) FROM fichiers WHERE chemin >= ?");
        if (!st) {
          ++fautes;
          continue;
        }
        st->lier("/p/");
        auto r = st->suivante();
        if (!r || !*r || st->entier(0) < 3 || st->entier(0) > 53) ++fautes;
        ++lues;
      }
    });
  for (int i = 0; i < 50; ++i) ajouter(*s, Ligne{.chemin = "/p/c/" + std::to_string(i) + ".txt"});
  while (lues < 100) std::this_thread::yield();
  fin = true;
  lecteurs.clear();
  EXPECT_EQ(fautes, 0);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers"), "53");
}

}  // namespace
}  // namespace sorvane::store
