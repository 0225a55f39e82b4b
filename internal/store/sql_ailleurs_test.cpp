// SQL stays in the index package: the production sources of the other packages
// and of the command (C++ files of internal/ and cmd/, the tests, their
// fixtures and fuzz targets left out) hold no SQL text, no SQLite call and no
// raw access to the index's connection; they go through the handle's functions.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorvane::store {
namespace {

namespace fs = std::filesystem;

// True for a character of a word.
bool lettre(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The line with each run of blanks made one space.
std::string resserre(std::string_view ligne) {
  std::string s;
  for (char c : ligne) {
    const bool blanc = c == ' ' || c == '\t' || c == '\r';
    if (blanc && (s.empty() || s.back() == ' ')) continue;
    s += blanc ? ' ' : c;
  }
  return s;
}

// Where `mots` stands in `l` as whole words from `depuis` on; npos when nowhere.
std::size_t trouver(const std::string& l, std::string_view mots, std::size_t depuis = 0) {
  for (auto p = l.find(mots, depuis); p != std::string::npos; p = l.find(mots, p + 1)) {
    const bool avant = p == 0 || !lettre(l[p - 1]) || !lettre(mots.front());
    const bool apres = p + mots.size() == l.size() || !lettre(l[p + mots.size()]) || !lettre(mots.back());
    if (avant && apres) return p;
  }
  return std::string::npos;
}

// The end of the word that starts at p, past one space; p itself when no word starts there.
std::size_t finDuMot(const std::string& l, std::size_t& p) {
  if (p < l.size() && l[p] == ' ') ++p;
  std::size_t f = p;
  while (f < l.size() && lettre(l[f])) ++f;
  return f;
}

// True when the whole word `mot` stands at p, past one space.
bool motA(const std::string& l, std::size_t p, std::string_view mot) {
  const std::size_t f = finDuMot(l, p);
  return std::string_view(l).substr(p, f - p) == mot;
}

// The phrases that give SQL away: statements, the connection's settings and
// transactions, SQLite's own interface, and the index's raw access.
const std::vector<std::string>& phrases() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> p;
    for (const char* verbe : {"CREATE", "DROP", "ALTER"})
      for (const char* sorte : {"", "TEMP ", "TEMPORARY ", "UNIQUE ", "VIRTUAL "})
        for (const char* objet : {"TABLE", "INDEX", "TRIGGER", "VIEW"})
          p.push_back(std::string(verbe) + " " + sorte + objet);
    for (const char* ou : {"", "OR REPLACE ", "OR IGNORE ", "OR ABORT ", "OR FAIL ", "OR ROLLBACK "})
      p.push_back(std::string("INSERT ") + ou + "INTO");
    for (const char* x : {"REPLACE INTO", "DELETE FROM", "VACUUM", "PRAGMA", "SAVEPOINT", "BEGIN IMMEDIATE",
                          "BEGIN EXCLUSIVE", "BEGIN DEFERRED", "BEGIN TRANSACTION", "<sqlite3.h>", ".DB()",
                          "->DB()", "store/connexion.h"})
      p.push_back(x);
    return p;
  }();
  return v;
}

// What SQL the line holds, or empty.
std::string sqlDans(std::string_view brute) {
  const std::string l = resserre(brute);
  for (const auto& p : phrases())
    if (trouver(l, p) != std::string::npos) return p;
  // A call into SQLite's interface.
  for (auto p = l.find("sqlite3_"); p != std::string::npos; p = l.find("sqlite3_", p + 1))
    if (p == 0 || !lettre(l[p - 1])) return "sqlite3_";
  // UPDATE <table> SET.
  for (auto p = trouver(l, "UPDATE"); p != std::string::npos; p = trouver(l, "UPDATE", p + 1)) {
    std::size_t debut = p + 6;
    const std::size_t fin = finDuMot(l, debut);
    if (fin > debut && motA(l, fin, "SET")) return "UPDATE ... SET";
  }
  // SELECT ... FROM, or a text that opens on a query.
  if (auto p = trouver(l, "SELECT"); p != std::string::npos && trouver(l, "FROM", p) != std::string::npos)
    return "SELECT ... FROM";
  for (auto p = l.find('"'); p != std::string::npos; p = l.find('"', p + 1)) {
    std::size_t debut = p + 1;
    const std::size_t fin = finDuMot(l, debut);
    const std::string_view mot = std::string_view(l).substr(debut, fin - debut);
    if ((mot == "SELECT" || mot == "WITH") && fin < l.size() && l[fin] == ' ') return std::string(mot) + " ...";
  }
  return {};
}

// A source the scan leaves out: tests, their helpers and fixtures, fuzz targets.
bool horsProduction(const fs::path& p) {
  const std::string nom = p.filename().string();
  const auto finit = [&](std::string_view fin) { return nom.ends_with(fin); };
  if (finit("_test.cpp") || finit("_test.h") || finit("_essai.cpp") || finit("_essai.h") || nom.starts_with("fuzz_"))
    return true;
  for (const auto& partie : p)
    if (partie == "testdata" || partie == "corpus") return true;
  return false;
}

TEST(SqlOutsideStore, EachFormIsCaughtAndProseIsNot) {
  struct Cas {
    const char* ligne;
    bool sql;
  } cas[] = {
      {R"x(  a.executer("CREATE TABLE IF NOT EXISTS t (x INTEGER)");)x", true},
      {R"x("CREATE UNIQUE INDEX IF NOT EXISTS i ON t(x)")x", true},
      {R"x("INSERT OR REPLACE INTO reglages (cle, valeur) VALUES (?, ?)")x", true},
      {R"x("DELETE FROM sessions WHERE cle = ?")x", true},
      {R"x("UPDATE fichiers SET etat = 'qualifie' WHERE id = ?")x", true},
      {R"x("SELECT COUNT(*) FROM fichiers")x", true},
      {R"x(  "SELECT cle, valeur "   // the rest on the next line)x", true},
      {R"x("VACUUM INTO ?")x", true},
      {R"x(PRAGMA journal_mode = WAL;)x", true},
      {R"x("BEGIN IMMEDIATE")x", true},
      {R"x(sqlite3_exec(db, sql, nullptr, nullptr, nullptr);)x", true},
      {R"x(#include <sqlite3.h>)x", true},
      {R"x(  auto a = srv.s.DB();)x", true},
      {R"x(#include "store/connexion.h")x", true},
      {R"x(  // La sélection des fichiers à archiver, puis leur mise à jour.)x", false},
      {R"x(  if (!q.preparer()) return texte(400, "adresse illisible");)x", false},
      {R"x(    {".sqlite3", {".sqlite3-wal", ".sqlite3-shm"}},)x", false},
      {R"x(  if (e.target.tagName === "SELECT") saisie(e);)x", false},
      {R"x(  auto tx = s_.Debuter();)x", false},
  };
  for (const auto& c : cas) EXPECT_EQ(!sqlDans(c.ligne).empty(), c.sql) << c.ligne;
}

TEST(SqlOutsideStore, NoProductionSourceOutsideTheIndexHoldsAny) {
  const fs::path source(SORVANE_SOURCE);
  ASSERT_TRUE(fs::is_directory(source / "internal" / "store")) << source;
  std::vector<std::string> trouves;
  int lus = 0;
  for (const char* racine : {"internal", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(source / racine)) {
      if (!e.is_regular_file()) continue;
      const fs::path relatif = fs::relative(e.path(), source);
      const std::string ext = relatif.extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
      if (*relatif.begin() == "internal" && *std::next(relatif.begin()) == "store") continue;
      if (horsProduction(relatif)) continue;
      ++lus;
      std::ifstream f(e.path());
      int n = 0;
      for (std::string ligne; std::getline(f, ligne);) {
        ++n;
        if (const auto motif = sqlDans(ligne); !motif.empty())
          trouves.push_back(relatif.string() + ":" + std::to_string(n) + ": " + ligne + "   [" + motif + "]");
      }
    }
  }
  EXPECT_GT(lus, 100);  // the scan did read the sources
  std::string liste;
  for (const auto& t : trouves) liste += t + "\n";
  EXPECT_TRUE(trouves.empty()) << liste;
}

}  // namespace
}  // namespace sorvane::store
