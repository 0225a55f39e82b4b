// The connection under other processes: the write-ahead log cut back once a long
// reader has gone and truncated when an operation ends, and a writer waiting
// for another process's write lock that leaves the connection to the process's
// readers meanwhile.
#include <atomic>
#include <chrono>
#include <functional>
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

}  // namespace
}  // namespace sorvane::store
