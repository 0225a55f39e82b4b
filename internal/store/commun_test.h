// What the index tests share: a temporary folder per test, raw SQL on a file,
// and a peek at the handle's fields.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"

namespace sorvane::store {

// Reads the handle's private fields for the tests.
struct SondeStore {
  static std::int64_t testDepuis(const Store& s) { return s.testDepuis; }
  static const std::string& portee(const Store& s) { return s.portee; }
  static const void* comptesPrets(const Store& s) { return s.comptesPrets.get(); }
};

// The bytes of a file, empty when it cannot be read.
inline std::string contenu(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// A fresh temporary folder removed after each test.
class DossierTemporaire : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dossier_ = std::filesystem::temp_directory_path() /
               ("store-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dossier_);
    std::filesystem::create_directories(dossier_);
  }
  void TearDown() override { std::filesystem::remove_all(dossier_); }

  std::string chemin(const std::string& nom = "index.db") const { return (dossier_ / nom).string(); }

  // Opens the index, failing the test on error.
  std::unique_ptr<Store> ouvrir(const std::string& nom = "index.db") {
    auto s = Ouvrir(chemin(nom));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  std::filesystem::path dossier_;
};

// Runs a script on a file through a connection of its own.
inline void sqlBrut(const std::string& chemin, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(chemin.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &msg);
  std::string m = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << m;
}

// The rows of a query on the handle's connection, each column as text.
inline std::vector<std::vector<std::string>> lignes(const Store& s, const std::string& sql) {
  std::vector<std::vector<std::string>> r;
  auto a = s.DB();
  auto st = a.preparer(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  if (!st) return r;
  for (;;) {
    auto l = st->suivante();
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    if (!l || !*l) break;
    std::vector<std::string> ligne;
    for (int i = 0; i < st->colonnes(); ++i) ligne.push_back(st->texte(i));
    r.push_back(std::move(ligne));
  }
  return r;
}

// The single value of a query, as text.
inline std::string valeur(const Store& s, const std::string& sql) {
  auto r = lignes(s, sql);
  return r.empty() || r[0].empty() ? std::string("<aucune>") : r[0][0];
}

}  // namespace sorvane::store
