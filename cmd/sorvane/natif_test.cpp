// The desktop start's connections without a window: the console served in
// memory and its start-up wait, the local connection and its release, which
// waits for the running task before the index closes, and the index held by
// the local service; without configuration, the paired server or nothing.
#include "natif.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "console.h"

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test an empty folder and a configuration that names an index inside it; the index
// itself does not exist until a test opens it.
class Natif : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the removal below clears
    // what an earlier run with the same id left behind.
    dossier_ = fs::temp_directory_path() / ("sorvane-natif-" + std::to_string(::getpid()));
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    config_.Index = (dossier_ / "sorvane.db").string();
  }
  void TearDown() override { fs::remove_all(dossier_); }
  // True when the index mutex is free: taken here and given back at once.
  bool mutexLibre() {
    auto v = service::VerrouIndex(config_.Index);
    // An error and a held mutex both count as not free.
    if (!v || !*v) return false;
    (**v)();
    return true;
  }
  fs::path dossier_;
  installation::Config config_;
  std::ostringstream erreurs_;
};

TEST_F(Natif, ConsoleStartWaitsThreeHundredMilliseconds) {
  // Still serving after 300 ms: started, and the worker is handed back.
  std::atomic<bool> fin{false};
  const auto debut = std::chrono::steady_clock::now();
  auto fil = demarrerConsole([&]() -> Resultat<void> {
    while (!fin) std::this_thread::sleep_for(5ms);
    return {};
  });
  ASSERT_TRUE(fil);
  // Only the lower bound is checked, since a loaded machine may take longer than 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - debut, 300ms);
  EXPECT_TRUE(fil->joinable());
  // The flag must be set before the join, or the serving loop would never end.
  fin = true;
  fil->join();

  // Both early ends are errors: a clean return gets the general message, a failure keeps its own.
  auto arret = demarrerConsole([]() -> Resultat<void> { return {}; });
  ASSERT_FALSE(arret);
  EXPECT_EQ(arret.error().message(), "la console s'est arrêtée au démarrage");
  auto panne = demarrerConsole([]() -> Resultat<void> { return echec("port pris"); });
  ASSERT_FALSE(panne);
  EXPECT_EQ(panne.error().message(), "port pris");
}

TEST_F(Natif, ServerRefusalComesBackAndTheMutexIsGivenBack) {
  auto v = service::VerrouIndex(config_.Index);
  ASSERT_TRUE(v && *v);
  web::Options o = modele();
  o.RoleDemo = "direction";  // refused without Lecture
  // The mutex is moved in, so the test no longer holds it and its return to free is the work of
  // ouvrirLocale.
  auto l = ouvrirLocale(config_.Index, std::move(o), std::move(**v));
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("--role-demo exige --lecture-seule"), std::string::npos) << l.error().message();
  EXPECT_TRUE(mutexLibre());
}

TEST_F(Natif, LocalConnectionServesInMemoryAndItsReleaseFreesTheIndex) {
  auto pont = fenetre::NouveauPont();
  auto liberer = brancherLocal(*pont, dossier_.string(), config_, erreurs_);
  ASSERT_TRUE(liberer) << liberer.error().message();
  EXPECT_EQ(pont->LeMode(), "local");
  auto etat = pont->Appeler("GET", "/api/etat");
  EXPECT_FALSE(etat.Err);
  EXPECT_EQ(etat.Code, 200) << etat.Corps;
  // The mutex refuses a second hold even inside the process that has it, which is what lets
  // mutexLibre observe the connection.
  EXPECT_FALSE(mutexLibre());
  (*liberer)();
  EXPECT_TRUE(mutexLibre());
  // A bridge call after the release finds the listener closed, and fails.
  EXPECT_TRUE(pont->Appeler("GET", "/api/etat").Err);
}

TEST_F(Natif, ReleaseWaitsForARunningTaskThatIgnoresCancellation) {
  auto v = service::VerrouIndex(config_.Index);
  ASSERT_TRUE(v && *v);
  auto l = ouvrirLocale(config_.Index, modele(), std::move(**v));
  ASSERT_TRUE(l) << l.error().message();
  // A second owner of the Locale lets the test look at its registry and worker after the release
  // has run.
  auto locale = *l;
  std::atomic<bool> lancee{false}, indexLu{false};
  // An analysis looks at no cancellation: it ends in its own time, then writes.
  auto t = locale->taches->Lancer("analyse", "", [&](std::stop_token, const taches::Registre::Rapport&)
                                                     -> Resultat<std::string> {
    // Tells the test that the task is really running, so the release cannot come before it starts.
    lancee = true;
    std::this_thread::sleep_for(400ms);
    // Read at the very end of the task: this succeeds only if the release has kept the index open
    // until then.
    auto n = locale->index->NbComptes();
    indexLu = n.has_value();
    return std::string("fini");
  });
  ASSERT_TRUE(t);
  while (!lancee) std::this_thread::sleep_for(1ms);
  const auto debut = std::chrono::steady_clock::now();
  liberation(locale)();
  // The task sleeps 400 ms; asking for 300 leaves 100 ms for the delay between its start and the
  // clock's.
  EXPECT_GE(std::chrono::steady_clock::now() - debut, 300ms);
  EXPECT_TRUE(indexLu);
  ASSERT_TRUE(locale->taches->Courante());
  // The task returned "fini", yet it is recorded as interrupted because the stop was requested
  // while it ran.
  EXPECT_EQ(locale->taches->Courante()->Etat_, taches::EtatInterrompue);
  // No longer joinable, as the release has already waited for the worker.
  EXPECT_FALSE(locale->console.joinable());
  EXPECT_TRUE(mutexLibre());
}

TEST_F(Natif, IndexHeldByTheServiceIsReachedAsAWorkstation) {
  auto v = service::VerrouIndex(config_.Index);  // the service's hold
  ASSERT_TRUE(v && *v);
  auto pont = fenetre::NouveauPont();
  // Without a readable, complete description file: refused.
  const std::vector<std::string> descriptions = {"", "{\"port\": 8443}",
                                                 "{\"port\": 0, \"empreinte\": \"" + std::string(64, 'a') + "\"}"};
  // In turn: no file at all, a port without a fingerprint, and a full-length fingerprint with port
  // 0. Each one leaves the bridge unconnected.
  for (const std::string& contenu : descriptions) {
    fs::remove(dossier_ / "service.json");
    if (!contenu.empty()) std::ofstream(dossier_ / "service.json") << contenu;
    auto r = brancherLocal(*pont, dossier_.string(), config_, erreurs_);
    ASSERT_FALSE(r) << contenu;
    EXPECT_EQ(r.error().message(), kIndexDejaOuvert);
    EXPECT_EQ(pont->LeMode(), "");
  }
  const std::string empreinte(64, 'c');
  // With port 8443 and a 64-character fingerprint the description is complete, and the same call
  // now succeeds.
  ASSERT_TRUE(service::EcrireInfo(dossier_.string(), {8443, empreinte, "2026-01-01T00:00:00+01:00"}));
  auto r = brancherLocal(*pont, dossier_.string(), config_, erreurs_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pont->LeMode(), "poste");
  EXPECT_EQ(pont->LePoste().Adresse, "localhost:8443");
  EXPECT_EQ(pont->LePoste().Empreinte, empreinte);
  // The local service is reached without a recorded acceptance, unlike a paired server.
  EXPECT_EQ(pont->LePoste().Accepte, "");
  (*r)();
  EXPECT_FALSE(mutexLibre());  // still the service's
  (**v)();
}

TEST_F(Natif, UnreadablePolicyGivesTheMutexBack) {
  { std::ofstream(dossier_ / "politique.json") << "{ pas du json"; }
  // The policy is read after the mutex has been taken, so this failure has something to give back.
  config_.Politique = (dossier_ / "politique.json").string();
  auto pont = fenetre::NouveauPont();
  auto r = brancherLocal(*pont, dossier_.string(), config_, erreurs_);
  ASSERT_FALSE(r);
  EXPECT_EQ(pont->LeMode(), "");
  // Free again although no Locale was ever made: brancherLocal released the mutex by itself.
  EXPECT_TRUE(mutexLibre());
}

// The desktop start with a window that records what it was given.
class Demarrage : public Natif {
 protected:
  void SetUp() override {
    // The base comes first because the paths set below are built on dossier_.
    Natif::SetUp();
    // The old value is copied into a string, as the pointer from getenv may not survive the setenv
    // that follows.
    if (const char* v = std::getenv("SORVANE_CONFIG")) ancien_ = v;
    ::setenv("SORVANE_CONFIG", dossier_.c_str(), 1);
    // The pairing file of this test, never the user's.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) ancienXDG_ = v;
    ::setenv("XDG_CONFIG_HOME", (dossier_ / "xdg").c_str(), 1);
    // Stands in for the session's instance check: it records each path and answers with seul_ as
    // it is at the time of the call, so a test can change it after SetUp.
    f_.Instance = [this](const std::string& chemin) -> Resultat<bool> {
      remis_.push_back(chemin);
      return seul_;
    };
  }
  void TearDown() override {
    // A variable that was set gets its value back and one that was absent is removed, so later
    // tests see the environment they would have had.
    if (ancien_) ::setenv("SORVANE_CONFIG", ancien_->c_str(), 1);
    else ::unsetenv("SORVANE_CONFIG");
    if (ancienXDG_) ::setenv("XDG_CONFIG_HOME", ancienXDG_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    Natif::TearDown();
  }
  Fenetre f_;
  bool seul_ = true;
  std::vector<std::string> remis_;
  // Optional, to tell a variable that was not set from one set to an empty string.
  std::optional<std::string> ancien_, ancienXDG_;
};

TEST_F(Demarrage, ARunningWindowTakesTheStartPathOver) {
  seul_ = false;
  bool ouverte = false;
  f_.Lancer = [&](fenetre::Pont&, const std::string&, const std::string&) -> Resultat<void> {
    ouverte = true;
    return {};
  };
  EXPECT_TRUE(demarrerNatif(f_, "/", erreurs_));
  EXPECT_TRUE(demarrerNatif(f_, "/#fiche?chemin=%2Fa", erreurs_));
  // Shows the one translation made on the way: "/" arrives empty, the other path arrives
  // unchanged.
  EXPECT_EQ(remis_, (std::vector<std::string>{"", "/#fiche?chemin=%2Fa"}));
  EXPECT_FALSE(ouverte);
  // The hand-over returns before any configuration is read, so no index has been created.
  EXPECT_FALSE(fs::exists(dossier_ / "sorvane.db"));

  // An error from the instance check comes back with its message untouched, unlike a false answer,
  // which is a success.
  f_.Instance = [](const std::string&) -> Resultat<bool> { return echec("Sorvane démarre déjà dans cette session"); };
  auto r = demarrerNatif(f_, "/", erreurs_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Sorvane démarre déjà dans cette session");
  // A Fenetre whose two operations are empty is refused before either is called.
  EXPECT_FALSE(demarrerNatif(Fenetre{}, "/", erreurs_));
}

TEST_F(Demarrage, ConfiguredMachineOpensOnTheInMemoryConsoleAndReleasesAfterTheWindow) {
  { std::ofstream(dossier_ / "sorvane.json") << "{\"index\": \"" << config_.Index << "\"}"; }
  f_.Lancer = [&](fenetre::Pont& pont, const std::string& depart, const std::string& titre) -> Resultat<void> {
    EXPECT_EQ(depart, "/#fiche?chemin=%2Fa");
    EXPECT_EQ(titre, "");
    EXPECT_EQ(pont.LeMode(), "local");
    EXPECT_TRUE(pont.OuvrirNavigateur);
    EXPECT_EQ(pont.Appeler("GET", "/api/etat").Code, 200);
    // Still held while the window is open; the same check after the call finds it free.
    EXPECT_FALSE(mutexLibre());
    // The window ends with an error on purpose, to show that the release runs all the same and
    // that the message reaches the caller.
    return echec("fenêtre détruite");
  };
  auto r = demarrerNatif(f_, "/#fiche?chemin=%2Fa", erreurs_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fenêtre détruite");
  EXPECT_TRUE(mutexLibre());
}

TEST_F(Demarrage, UnconfiguredMachineInstallsFromTheWindow) {
  // This subfolder does not exist yet, so the install has to create it and its mode can be checked
  // afterwards.
  const fs::path sousDossier = dossier_ / "config";
  ::setenv("SORVANE_CONFIG", sousDossier.c_str(), 1);
  // Points mutexLibre at the index the install will create rather than at the fixture's own.
  config_.Index = installation::IndexDe(sousDossier.string());
  f_.Lancer = [&](fenetre::Pont& pont, const std::string&, const std::string&) -> Resultat<void> {
    EXPECT_EQ(pont.LeMode(), "");
    EXPECT_TRUE(pont.Installer);
    // Calling an empty std::function would throw, so the window stops here when the hook is
    // missing.
    if (!pont.Installer) return {};
    auto r = pont.Installer();
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(pont.LeMode(), "local");
    EXPECT_FALSE(mutexLibre());
    // A second install finds the index taken and leaves the first one in place.
    auto encore = pont.Installer();
    EXPECT_FALSE(encore);
    EXPECT_EQ(encore ? std::string() : encore.error().message(), kIndexDejaOuvert);
    // The window is admitted to the assistant: the bridge holds its cookie, the console its phase.
    auto etat = pont.Appeler("GET", "/api/installation");
    EXPECT_EQ(etat.Code, 200) << etat.Corps;
    auto j = nlohmann::json::parse(etat.Corps, nullptr, false);
    EXPECT_EQ(j.value("phase", ""), "assistant") << etat.Corps;
    EXPECT_EQ(j.value("autorise", false), true) << etat.Corps;
    // While the assistant is being served, the ordinary state call answers 409 instead of the 200
    // seen on a configured machine.
    EXPECT_EQ(pont.Appeler("GET", "/api/etat").Code, 409);
    return {};
  };
  ASSERT_TRUE(demarrerNatif(f_, "/", erreurs_));
  struct stat st {};
  ASSERT_EQ(::stat(sousDossier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(config_.Index));
  // The release was put in the slot by the hook during the window's life, and it ran once the
  // window had closed.
  EXPECT_TRUE(mutexLibre());
}

TEST_F(Demarrage, UnconfiguredMachineConnectsToThePairedServerWhenItsFileReads) {
  const std::string fichier = (dossier_ / "xdg/sorvane/poste.json").string();
  const std::string empreinte(64, 'a');
  struct Cas {
    const char* nom;
    std::function<void()> preparer;
    fenetre::Poste attendu;  // empty: no connection
  } cas[] = {
      {"no file", [] {}, {}},
      {"accepted pairing",
       [&] { ASSERT_TRUE(fenetre::EcrirePoste(fichier, "srv:8443", empreinte, "2026-03-01T10:00:00+01:00")); },
       {"srv:8443", empreinte, "2026-03-01T10:00:00+01:00"}},
      {"not JSON", [&] { std::ofstream(fichier, std::ios::trunc) << "pas du json"; }, {}},
      {"no fingerprint", [&] { std::ofstream(fichier, std::ios::trunc) << R"({"adresse": "srv:8443"})"; }, {}},
  };
  // The order of the cases matters: the accepted pairing writes the file and its folder, and the
  // two after it overwrite that same file, since an ofstream creates no folders.
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    c.preparer();
    bool ouverte = false;
    f_.Lancer = [&](fenetre::Pont& pont, const std::string&, const std::string&) -> Resultat<void> {
      ouverte = true;
      // An empty expected address means the bridge must have been left without a mode.
      EXPECT_EQ(pont.LeMode(), c.attendu.Adresse.empty() ? "" : "poste");
      // Kept in a named variable because std::tie binds to lvalues and cannot take the members of
      // a temporary.
      const auto p = pont.LePoste();
      EXPECT_EQ(std::tie(p.Adresse, p.Empreinte, p.Accepte),
                std::tie(c.attendu.Adresse, c.attendu.Empreinte, c.attendu.Accepte));
      // The install hook is there in every case.
      EXPECT_TRUE(pont.Installer);
      return {};
    };
    EXPECT_TRUE(demarrerNatif(f_, "/", erreurs_));
    // Without this check, a window that never opened would skip the expectations above and the
    // case would still pass.
    EXPECT_TRUE(ouverte);
  }
  // None of the four cases runs the install hook, so no index appears on this machine.
  EXPECT_FALSE(fs::exists(config_.Index));
}

}  // namespace
}  // namespace sorvane::cmd
