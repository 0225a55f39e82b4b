// The configuration folder: where it is, reading and writing its files, and the
// opening of an address whose token must stay off every command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "installation/installation.h"
#include "rules/rules.h"

namespace sorvane::installation {
namespace {

namespace fs = std::filesystem;

// Exercises the configuration folder and the browser opening on real files, in a temporary folder
// made for each test. The fixture saves the environment variables the tests change and restores
// them afterwards, since they belong to the whole process and would steer later tests. Written
// files are read back whole through lireTout and compared as text, so key order, indentation and
// the final newline count too. The browser is replaced by a small script placed first on PATH,
// which records the arguments it receives.
std::string lireTout(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh folder per test, with the environment variables it changes put back.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dossier_ = fs::temp_directory_path() / ("installation-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    // An unset variable is saved as nullopt, not as an empty string, so that TearDown can unset it
    // again instead of leaving it empty.
    for (const char* v : {"SORVANE_CONFIG", "HOME", "XDG_RUNTIME_DIR", "PATH"})
      if (const char* x = std::getenv(v)) sauves_.emplace_back(v, x);
      else sauves_.emplace_back(v, std::nullopt);
  }
  void TearDown() override {
    for (const auto& [v, x] : sauves_)
      if (x) ::setenv(v.c_str(), x->c_str(), 1);
      else ::unsetenv(v.c_str());
    fs::remove_all(dossier_);
  }
  fs::path dossier_;
  std::vector<std::pair<std::string, std::optional<std::string>>> sauves_;
};

TEST_F(Installation, FolderFromTheEnvironmentTheProgramFolderOrHome) {
  const fs::path ici = fs::current_path();
  ::setenv("SORVANE_CONFIG", "config-relative", 1);
  EXPECT_EQ(*Repertoire(), (ici / "config-relative").string());  // even though it does not exist

  ::unsetenv("SORVANE_CONFIG");
  ::setenv("HOME", dossier_.c_str(), 1);
  // Holds only while no "sorvane.json" lies beside the test program, because the program's folder
  // is tried before the home folder.
  EXPECT_EQ(*Repertoire(), (dossier_ / ".sorvane").string());

  const fs::path programme = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path config = programme / "sorvane.json";
  { std::ofstream(config) << "{}"; }
  auto r = Repertoire();
  // Removed before the result is checked, so that the file does not stay beside the program and
  // change what Repertoire returns in later tests.
  fs::remove(config);
  EXPECT_EQ(*r, programme.string());
}

TEST_F(Installation, ReadingAConfiguration) {
  const std::string d = dossier_.string();
  auto absente = Lire(d);
  ASSERT_FALSE(absente);
  EXPECT_EQ(absente.error().message(), "aucune configuration");
  EXPECT_TRUE(absente.error().est(Genre::sans_configuration));

  { std::ofstream(dossier_ / "sorvane.json") << R"({"version": 1, "racine": "/srv/partage", "inconnue": [1]})"; }
  // The file has no "index", so Index falls back to "sorvane.db" in the folder, and the unknown
  // key "inconnue" is ignored although its value is a list.
  auto c = Lire(d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Index, (dossier_ / "sorvane.db").string());
  EXPECT_EQ(c->Racine, "/srv/partage");
  EXPECT_EQ(c->Version, 1);

  // Three separate ways to fail: text cut short, which the parser rejects; valid JSON that is not
  // an object; and a key holding a number where a text is expected.
  for (const char* mauvais : {"{\"racine\": ", "[1, 2]", "{\"index\": 3}"}) {
    { std::ofstream(dossier_ / "sorvane.json") << mauvais; }
    auto m = Lire(d);
    ASSERT_FALSE(m) << mauvais;
    EXPECT_TRUE(m.error().message().starts_with((dossier_ / "sorvane.json").string() + " illisible : "))
        << m.error().message();
    // A damaged file must not pass for a missing one, or the caller would take the folder for a
    // new installation.
    EXPECT_FALSE(m.error().est(Genre::sans_configuration));
  }
}

TEST_F(Installation, WritingTwiceKeepsThePolicyAndDropsTheCost) {
  // Neither "a" nor "b" exists yet, so Ecrire has to create both levels.
  const std::string d = (dossier_ / "a" / "b").string();
  cout::Politique cout;
  cout.ActuelToAn = 120;
  cout.ActuelNom = "NAS";
  auto un = Ecrire(d, "/srv/partage", "/archives", "127.0.0.1:8099", "claire", &cout);
  ASSERT_FALSE(un.erreur) << un.erreur->message();
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* f : {"sorvane.json", "politique.json", "cout.json"})
    EXPECT_EQ(fs::status(fs::path(d) / f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << f;
  const std::string politique = lireTout(fs::path(d) / "politique.json");
  // Pins the default policy byte for byte, including the order of its keys.
  EXPECT_EQ(politique,
            "{\n  \"age_minimum_jours\": 1095,\n  \"dossiers_exclus\": [\n    \"*paie*\",\n    \"*ressources "
            "humaines*\",\n    \"rh\",\n    \"*juridique*\",\n    \"*direction*\",\n    \"$recycle.bin\",\n    "
            "\"*system volume information*\"\n  ],\n  \"iban_seul_bloque\": true,\n  \"nom\": \"Politique française "
            "prudente\",\n  \"seuil_certitude\": 0.8,\n  \"taille_minimale_octets\": 65536\n}\n");
  EXPECT_FALSE(rules::ChargerPolitiqueFichier((fs::path(d) / "politique.json").string()).erreur);
  auto lu = Lire(d);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->Cout, (fs::path(d) / "cout.json").string());
  EXPECT_EQ(lu->Par, "claire");
  EXPECT_EQ(lu->Adresse, "127.0.0.1:8099");
  // The installation time is produced inside Ecrire, so it is compared with the returned
  // configuration and not with a fixed value.
  EXPECT_EQ(lu->Installe, un.config.Installe);

  // An administrator's edit of the policy survives a second write.
  const std::string modifiee = "{\"nom\": \"Maison\"}\n";
  { std::ofstream(fs::path(d) / "politique.json") << modifiee; }
  // A null cost policy asks for the cost file of the first write to be removed, and the "cout" key
  // must disappear with it.
  auto deux = Ecrire(d, "/srv/autre", "/archives", "127.0.0.1:8099", "paul", nullptr);
  ASSERT_FALSE(deux.erreur) << deux.erreur->message();
  EXPECT_EQ(lireTout(fs::path(d) / "politique.json"), modifiee);
  EXPECT_FALSE(fs::exists(fs::path(d) / "cout.json"));
  const std::string config = lireTout(fs::path(d) / "sorvane.json");
  EXPECT_EQ(config.find("\"cout\""), std::string::npos);
  EXPECT_TRUE(config.starts_with("{\n  \"version\": 1,\n  \"index\": "));
  EXPECT_EQ(config.back(), '\n');
  EXPECT_EQ(Lire(d)->Racine, "/srv/autre");

  // An invalid policy stops the write before the configuration changes.
  { std::ofstream(fs::path(d) / "politique.json") << "{\"seuil_certitude\": 3}"; }
  // The cost policy is valid, but the existing policy file is checked first and its 3 is refused.
  // So "cout.json", removed by the second write, must not come back, and "sorvane.json" must still
  // hold the second root.
  auto trois = Ecrire(d, "/srv/troisieme", "/archives", "", "paul", &cout);
  ASSERT_TRUE(trois.erreur);
  EXPECT_EQ(Lire(d)->Racine, "/srv/autre");
  EXPECT_FALSE(fs::exists(fs::path(d) / "cout.json"));
  // The returned configuration shows what the failed call was trying to write, unlike the file on
  // disk.
  EXPECT_EQ(trois.config.Racine, "/srv/troisieme");
}

TEST_F(Installation, JsonWriteNeverFollowsALinkAtTheTemporaryName) {
  const fs::path cible = dossier_ / "x.json";
  const fs::path victime = dossier_ / "victime";
  { std::ofstream(victime) << "intact"; }
  // Occupies the temporary name with a link to another file. ecrireJSON must delete the link
  // itself and create a new file there; writing through it would overwrite "victime".
  fs::create_symlink(victime, dossier_ / "x.json.tmp");
  ASSERT_TRUE(ecrireJSON(cible.string(), nlohmann::ordered_json{{"a", 1}}));
  EXPECT_EQ(lireTout(victime), "intact");
  EXPECT_EQ(lireTout(cible), "{\n  \"a\": 1\n}\n");
}

TEST_F(Installation, BrowserOpenedWithoutTheTokenOnAnyCommandLine) {
  const fs::path bin = dossier_ / "bin", run = dossier_ / "run";
  fs::create_directories(bin);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const fs::path trace = dossier_ / "arguments";
  {
    std::ofstream f(bin / "xdg-open");
    // The script waits one second, so a trace already present after the call would mean that
    // OuvrirNavigateur had waited for it. It writes one argument per line under a temporary name
    // and then renames the file, so the polling loop never reads a half-written trace.
    f << "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$@\" > " << trace.string() << ".tmp\nmv " << trace.string()
      << ".tmp " << trace.string() << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

  const std::string lien = "http://127.0.0.1:8099/?installation=jeton-secret-42";
  ASSERT_TRUE(OuvrirNavigateur(lien));
  EXPECT_FALSE(fs::exists(trace));  // returned without waiting
  // Polls for at most 200 × 50 ms, about 10 seconds, so a browser that never starts makes the test
  // fail instead of hanging.
  for (int i = 0; i < 200 && !fs::exists(trace); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string args = lireTout(trace);
  EXPECT_EQ(args.find("jeton-secret-42"), std::string::npos) << args;
  // The first recorded line is the first argument, which must be the path of a page in the runtime
  // folder and not the address.
  const std::string page = args.substr(0, args.find('\n'));
  EXPECT_TRUE(page.starts_with(run.string() + "/")) << page;
  EXPECT_NE(lireTout(page).find("url=http://127.0.0.1:8099/?installation=jeton-secret-42\""), std::string::npos);
  struct stat st {};
  // lstat looks at the page itself, so a link in its place would not pass for a file with mode
  // 0600.
  ASSERT_EQ(::lstat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without this removal the next loop would stop at once on the old trace and compare the
  // arguments of the first opening.
  fs::remove(trace);
  // This address has no query or fragment, so it is handed to the browser as it is, with no page
  // in between.
  ASSERT_TRUE(OuvrirNavigateur("http://127.0.0.1:8099/"));
  for (int i = 0; i < 200 && !fs::exists(trace); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lireTout(trace), "http://127.0.0.1:8099/\n");
  // Text starting with a dash would be read by xdg-open as an option, so it must be refused.
  EXPECT_FALSE(OuvrirNavigateur("--help"));
}

}  // namespace
}  // namespace sorvane::installation
