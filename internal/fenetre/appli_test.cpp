// The window's logic without a display: a fake host records what the window
// asks of the toolkit, a fake console stands for the bridge's operation checks,
// and the test thread plays the user-interface thread.
#include "fenetre/appli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace sorvane::fenetre {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Plays the toolkit in memory: each call is either stored in the window's Fen, added to the
// journal or kept for the test to answer. Apart from reveils, which is atomic because reveiller
// may come from any thread, nothing here is locked, so Appli must make these calls on the test
// thread, inside vider or a direct call.
struct FauxHote : Hote {
  struct Fen {
    bool principale = false;
    std::string titre, url;
    bool reduite = false;
    std::vector<std::string> scripts;
  };
  // The methods reach windows through operator[], which creates an entry for an unknown id. A call
  // made on a window already destroyed therefore brings back an empty one, and the test that
  // expects no window left would fail.
  std::map<IdFenetre, Fen> fenetres;
  // Starts at 1 because 0 means no window; ouvrir returns the value before the increment, which is
  // also the key just filled.
  IdFenetre suivant = 1;
  bool pret = true;
  // Must point to the Appli under test before a window is destroyed, since detruire calls back
  // through it.
  Appli* appli = nullptr;
  std::vector<std::string> journal;  // presenter, naviguer, boite…
  // Each folder request leaves its start folder and its completion callback here. Nothing answers
  // by itself: the test calls the callbacks, in the order it chooses.
  std::vector<std::pair<std::string, std::function<void(Resultat<std::string>)>>> selecteurs;
  std::atomic<int> reveils{0};
  bool fini = false;

  Resultat<IdFenetre> ouvrir(bool principale, const std::string& titre, const std::string& url) override {
    fenetres[suivant] = Fen{principale, titre, url, false, {}};
    return suivant++;
  }
  bool prete(IdFenetre) override { return pret; }
  void naviguer(IdFenetre f, const std::string& url) override {
    fenetres[f].url = url;
    journal.push_back("naviguer " + url);
  }
  void executer(IdFenetre f, const std::string& s) override { fenetres[f].scripts.push_back(s); }
  void titrer(IdFenetre f, const std::string& t) override { fenetres[f].titre = t; }
  void presenter(IdFenetre f) override {
    fenetres[f].reduite = false;
    journal.push_back("presenter");
  }
  void reduire(IdFenetre f) override { fenetres[f].reduite = true; }
  void detruire(IdFenetre f) override {
    // The entry goes before the report, so a second call for the same id, for instance while
    // Appli::detruite is closing the remaining windows, finds nothing and returns without
    // reporting twice.
    if (!fenetres.erase(f)) return;
    appli->detruite(f);
  }
  void choisirDossier(IdFenetre, const std::string& depart,
                      std::function<void(Resultat<std::string>)> fin) override {
    selecteurs.emplace_back(depart, std::move(fin));
  }
  void boite(const std::string& t) override { journal.push_back("boite " + t); }
  void quitter() override { fini = true; }
  void reveiller() override { ++reveils; }

  const std::vector<std::string>& scripts(IdFenetre f) { return fenetres[f].scripts; }
};

// A console whose running operation the test sets; its checks are counted.
struct FausseConsole {
  // Guards the operation's state, which poser can change while a watcher is checking from a worker
  // thread. The two counters stay outside it, being atomic.
  std::mutex mu;
  Mode mode = "local";
  bool occupe = false;
  std::string nom;
  std::optional<Erreur> refus;        // Interrompre's error
  std::chrono::milliseconds retard{0};  // each check hangs this long
  std::atomic<int> verifications{0}, interruptions{0};
  // When false, an interruption is accepted but the operation stays busy, which drives the close
  // protocol to its last try.
  bool finitALInterruption = true;

  // The closures keep a pointer to this object, so changes made after the Appli was built are seen
  // at the next call, and this object must outlive every check still running.
  Console console() {
    return Console{[this] {
                     std::lock_guard l(mu);
                     return mode;
                   },
                   [this]() -> Resultat<Operation> {
                     ++verifications;
                     // The delay is copied under the lock and slept without it, so a hanging check
                     // does not block poser or the mode. The state is read after the sleep: the
                     // answer is the one that holds when the check ends.
                     std::chrono::milliseconds r;
                     {
                       std::lock_guard l(mu);
                       r = retard;
                     }
                     std::this_thread::sleep_for(r);
                     std::lock_guard l(mu);
                     return Operation{occupe, occupe ? nom : ""};
                   },
                   [this]() -> Resultat<bool> {
                     ++interruptions;
                     std::lock_guard l(mu);
                     // A refusal leaves the operation running, whatever finitALInterruption says.
                     if (refus) return std::unexpected(*refus);
                     if (finitALInterruption) occupe = false;
                     return true;
                   }};
  }
  void poser(bool o, std::string n = "") {
    std::lock_guard l(mu);
    occupe = o;
    nom = std::move(n);
  }
};

class Fenetre : public ::testing::Test {
 protected:
  // The folder name carries the process id and the test name, so tests running at the same time do
  // not share files; leftovers are removed first. Pointing XDG_CACHE_HOME there sends the
  // application's log into this folder, where log() reads it.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dossier_ = fs::temp_directory_path() / ("appli-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    ::setenv("XDG_CACHE_HOME", dossier_.c_str(), 1);
  }
  void TearDown() override {
    // The Appli goes first because it holds references to the host and closures on the console and
    // the pause list, and because its log lies in the folder removed next.
    appli_.reset();
    fs::remove_all(dossier_);
  }
  // The pause is replaced by one that only records its length and returns at once; the close
  // protocol's 240 pauses of 500 ms would otherwise take two minutes. The limits are copied into
  // the Appli, so later changes to delais_ have no effect on it.
  void demarrer(Options o = {}) {
    delais_.dormir = [this](std::chrono::milliseconds d) {
      std::lock_guard l(muPauses_);
      pauses_.push_back(d);
    };
    appli_ = std::make_unique<Appli>(hote_, console_.console(), std::move(o), delais_);
    hote_.appli = appli_.get();
    // The false leaves the hand-over socket unopened; tests call recu directly. A failed ASSERT
    // here ends only this helper, and the calling test goes on.
    ASSERT_TRUE(appli_->demarrer(false));
  }
  // Plays the user-interface thread until the condition holds (at most 5 s).
  bool attendre(const std::function<bool()>& c) {
    // The queue is run before each look at the condition, so the effects of closures posted by
    // worker threads are visible to it. Without this call nothing queued would ever run, as no
    // real event loop exists here.
    for (auto fin = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < fin;) {
      appli_->vider();
      if (c()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  IdFenetre p() { return appli_->principale(); }
  std::string log() {
    std::ifstream f(dossier_ / "sorvane" / "fenetre.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dossier_;
  FauxHote hote_;
  FausseConsole console_;
  // Only the check limit differs from the defaults, 50 ms instead of 3 s; the counts and pauses
  // keep their real values so that the tests can compare them. demarrer fills in the empty pause
  // function.
  Delais delais_{50ms, 240, 500ms, 3000ms, nullptr};
  std::mutex muPauses_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::unique_ptr<Appli> appli_;
};

// ---- Pure pieces

TEST(Pieces, HandOverContent) {
  EXPECT_EQ(EncoderMessage(""), "{}");
  EXPECT_EQ(EncoderMessage("/#fiche?id=3"), R"({"chemin":"/#fiche?id=3"})");
  // Each malformed content must give an empty path rather than an error. The last one is valid
  // JSON, but its 65535 letters and the 13 bytes around them make 65548, so it is refused for its
  // length alone.
  struct Cas {
    std::string contenu, chemin;
  } cas[] = {
      {R"({"chemin":"/#fiche?id=3"})", "/#fiche?id=3"},
      {"{}", ""},
      {"", ""},
      {"pas du json", ""},
      {R"(["/x"])", ""},
      {R"({"chemin":12})", ""},
      {R"({"chemin":")" + std::string(kMessageMax, 'a') + "\"}", ""},  // beyond 65535 bytes
  };
  for (const auto& c : cas) EXPECT_EQ(DecoderMessage(c.contenu), c.chemin) << c.contenu.substr(0, 40);
}

// In the first case 94 % of 1366 × 728 is 1284 × 684 once cut to whole pixels, smaller than the
// wanted 1480 × 940, so the cap decides. Centring then gives x = (1366 - 1284) / 2 = 41 and y =
// (728 - 684) / 2 = 22.
TEST(Pieces, Placement) {
  // 1366 × 728 at 96 DPI: 94 % of the work area, centred.
  EXPECT_EQ(Placer({0, 0, 1366, 728}, 96, true), (Rect{41, 22, 1284, 684}));
  EXPECT_EQ(Placer({0, 0, 1366, 728}, 0, true), (Rect{41, 22, 1284, 684}));
  // A large work area: the wanted sizes, the second window 32 px right and down.
  EXPECT_EQ(Placer({0, 0, 3000, 2000}, 96, true), (Rect{760, 530, 1480, 940}));
  EXPECT_EQ(Placer({0, 0, 3000, 2000}, 96, false), (Rect{940 + 32, 570 + 32, 1120, 860}));
  // 144 DPI scales by 1.5: 1480 × 940 becomes 2220 × 1410, under the cap of 2820 × 1880. The
  // margins (3000 - 2220) / 2 = 390 and (2000 - 1410) / 2 = 295 are added to the work area's own
  // origin.
  EXPECT_EQ(Placer({100, 50, 3000, 2000}, 144, true), (Rect{100 + 390, 50 + 295, 2220, 1410}));
  // The offset of a second window is scaled too: 32 × 1.5 = 48, on top of the centred position
  // (4000 - 1680) / 2 = 1160 and (3000 - 1290) / 2 = 855.
  EXPECT_EQ(Placer({0, 0, 4000, 3000}, 144, false), (Rect{1160 + 48, 855 + 48, 1680, 1290}));
  EXPECT_EQ(TailleMinimale(144), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(TailleMinimale(0), (Rect{0, 0, 960, 600}));
}

TEST(Pieces, StartFolder) {
  // Blanks and surrounding quotes are dropped first, then the form decides. A drive path gets
  // backslashes and loses its last separator, except at the root, where "E:" gains one. A relative
  // path, or a letter without its colon, gives nothing.
  struct Cas {
    std::string texte, depart;
  } cas[] = {
      {"  \"D:/Partages/\"  ", "D:\\Partages"},
      {"E:", "E:\\"},
      {"C:\\", "C:\\"},
      {"\\\\srv\\partage\\", "\\\\srv\\partage"},
      {"partage", ""},
      {"", ""},
      {"  ", ""},
      {"C", ""},
      {" \"/srv/partages/\" ", "/srv/partages"},
      {"/srv", "/srv"},
      {"/", "/"},
      {"///", "/"},
      {"srv/partages", ""},
      {"./srv", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(DepartDossier(c.texte), c.depart) << c.texte;
}

TEST(Pieces, DeveloperSettings) {
  for (auto [v, actif] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {"1 ", false}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}})
    EXPECT_EQ(OutilsActifs(v), actif) << (v ? v : "(absent)");

  const fs::path d = fs::temp_directory_path() / ("essai-port-" + std::to_string(::getpid()));
  fs::create_directories(d);
  EXPECT_EQ(PortEssai(d), "");  // no file
  // Blanks are accepted around the digits but not between them. 70000 and 123456 consist of digits
  // only and are still refused, since a port cannot exceed 65535.
  for (auto [contenu, port] : std::initializer_list<std::pair<std::string, std::string>>{
           {"9222\n", "9222"}, {"  9222 ", "9222"}, {"92 22", ""}, {"", ""}, {"\n", ""}, {"-1", ""},
           {"9222x", ""}, {"70000", ""}, {"123456", ""}}) {
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before PortEssai reads it; each opening also empties the file of the previous case.
    std::ofstream(d / "essai.port") << contenu;
    EXPECT_EQ(PortEssai(d), port) << contenu;
  }
  fs::remove_all(d);
}

TEST(Pieces, LogIsOwnerOnly) {
  const fs::path d = fs::temp_directory_path() / ("journal-" + std::to_string(::getpid())) / "sorvane";
  fs::remove_all(d.parent_path());
  // Only the parent is created, so that journalDans has to make the log's folder itself and its
  // mode can be checked.
  fs::create_directories(d.parent_path());
  journalDans(d, "seconde fenêtre : refus");
  journalDans(d, "deux");
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d / "fenetre.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(d / "fenetre.log");
  std::string l1, l2;
  std::getline(f, l1);
  std::getline(f, l2);
  // "YYYY-MM-DD HH:MM:SS  message"
  ASSERT_EQ(l1.size(), 21 + std::string("seconde fenêtre : refus").size()) << l1;
  EXPECT_EQ(l1[4], '-');
  EXPECT_EQ(l1[10], ' ');
  // The date takes bytes 0 to 9, a blank byte 10 and the time bytes 11 to 18, so the separator
  // sits at 19 and 20 and the message starts at byte 21.
  EXPECT_EQ(l1.substr(19, 2), "  ");
  EXPECT_TRUE(l1.ends_with("  seconde fenêtre : refus"));
  EXPECT_TRUE(l2.ends_with("  deux"));
  fs::remove_all(d.parent_path());
}

TEST(Pieces, Scripts) {
  // The id and the path are written as JSON strings: a quote in a folder name is escaped and
  // cannot end the literal early in the script.
  EXPECT_EQ(ReponseDossier("2", "/srv/\"x\""), R"(window.__sorvane && window.__sorvane.dossierChoisi("2", "/srv/\"x\""))");
  // The else branch covers a page without the bridge object: it cannot show the box, so the script
  // itself posts the "arriere-plan" choice and the close request still gets an outcome.
  EXPECT_EQ(ScriptFermeture("Analyse"),
            R"(if (window.__sorvane) window.__sorvane.fermer({"operation":"Analyse"}); else )"
            R"(window.webkit.messageHandlers.sorvane.postMessage(JSON.stringify({"fermer": "arriere-plan"})))");
  EXPECT_EQ(ScriptChemin("/#fiche?id=3\"</script>"),
            R"(if (location.pathname === "/") location.hash = "#fiche?id=3\"</script>"; else location.href = )"
            R"("sorvane://sorvane.localhost/#fiche?id=3\"</script>";)");
  // The folder picker only in mode "local".
  auto local = ScriptPont("local"), poste = ScriptPont("poste");
  // The script is a function called at once with the picker's availability as its argument, so the
  // end of the text shows which value the mode produced. An empty mode counts as not local.
  EXPECT_TRUE(local.ends_with("})(true);\n")) << local.substr(local.size() - 20);
  EXPECT_TRUE(poste.ends_with("})(false);\n"));
  EXPECT_TRUE(ScriptPont("").ends_with("})(false);\n"));
  EXPECT_TRUE(local.starts_with("// ")) << local.substr(0, 20);
}

// Without a runtime folder the session folder lies under the user's home, where
// no other user can make it first: never a folder of /tmp.
TEST(Pieces, SessionFolderWithoutRuntimeFolderIsUnderTheHome) {
  // DossierSession prefers the /run/user folder when it exists, so the path under the home could
  // not be reached on such a machine.
  if (fs::exists("/run/user/" + std::to_string(::geteuid()))) GTEST_SKIP() << "dossier /run/user présent";
  const fs::path maison = fs::temp_directory_path() / ("maison-" + std::to_string(::getpid()));
  fs::remove_all(maison);
  fs::create_directories(maison);
  // The values are copied into strings because the pointer given by getenv may no longer hold once
  // the variable is changed or removed.
  auto garder = [](const char* nom) -> std::optional<std::string> {
    if (const char* v = std::getenv(nom)) return v;
    return std::nullopt;
  };
  const auto xdg = garder("XDG_RUNTIME_DIR"), home = garder("HOME"), sudo = garder("SUDO_UID");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("SUDO_UID");
  ::setenv("HOME", maison.c_str(), 1);
  auto d = DossierSession();
  // The variables are put back before the first ASSERT, which would leave the test on failure and
  // let the following tests run with the temporary home.
  for (auto [nom, v] : {std::pair{"XDG_RUNTIME_DIR", &xdg}, {"HOME", &home}, {"SUDO_UID", &sudo}})
    if (*v) ::setenv(nom, (*v)->c_str(), 1);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (maison / ".cache/sorvane/session").string());
  // All three levels were created by the call, so each must be 0700, not just the last one. lstat
  // looks at the entry itself instead of following a link.
  for (const fs::path& p : {maison / ".cache", maison / ".cache/sorvane", maison / ".cache/sorvane/session"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  fs::remove_all(maison);
}

// A session folder open to others, or not a folder, is refused rather than used.
TEST(Pieces, SessionFolderUnderTheHomeIsRefusedWhenOpenOrNotAFolder) {
  const fs::path maison = fs::temp_directory_path() / ("maison-refus-" + std::to_string(::getpid()));
  const fs::path session = maison / ".cache/sorvane/session";
  struct Cas {
    const char* nom;
    std::function<void()> preparer;
  } cas[] = {
      {"ouvert au groupe", [&] { fs::create_directories(session), fs::permissions(session, fs::perms(0750)); }},
      {"lien symbolique", [&] {
         // The link's target is a folder of this user with mode 0700, acceptable in every respect,
         // so the refusal can come only from the link itself.
         fs::create_directories(maison / "ailleurs");
         fs::permissions(maison / "ailleurs", fs::perms(0700));
         fs::create_directories(session.parent_path());
         fs::create_directory_symlink(maison / "ailleurs", session);
       }},
      {"fichier", [&] { fs::create_directories(session.parent_path()), std::ofstream(session) << "x"; }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(maison);
    c.preparer();
    auto d = DossierSessionSous(maison.string());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(),
              "dossier de session " + session.string() + " : il doit être un dossier de cet utilisateur, fermé aux autres");
  }
  // An empty or relative home is refused; it would otherwise place the session folder relative to
  // the current directory.
  EXPECT_FALSE(DossierSessionSous(""));
  EXPECT_FALSE(DossierSessionSous("maison"));
  fs::remove_all(maison);
}

// ---- Hand-over over the session's socket

class Transmission : public Fenetre {};

// The callback runs on the socket's own thread, hence the lock around recus. The answers show both
// ways out: 1 makes TransmettreA true, 0 makes it false, even though the content did arrive.
TEST_F(Transmission, SocketAnswersAndDecodes) {
  const std::string prise = (dossier_ / "prise").string();
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::string>> recus;
  auto a = Accueil::Ouvrir(prise, [&](std::uint32_t e, std::string_view c) {
    std::lock_guard l(mu);
    recus.emplace_back(e, std::string(c));
    return e == kEtiquette ? 1 : 0;
  });
  ASSERT_TRUE(a) << a.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(prise.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(TransmettreA(prise, kEtiquette, EncoderMessage("/#fiche?id=4"), 2s));
  EXPECT_FALSE(TransmettreA(prise, 0x1234, "{}", 2s));
  const std::string gros = EncoderMessage("/" + std::string(70000, 'x'));
  EXPECT_TRUE(TransmettreA(prise, kEtiquette, gros, 2s));
  EXPECT_TRUE(TransmettreA(prise, kEtiquette, "", 2s));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(recus.size(), 4u);
    EXPECT_EQ(recus[0].second, R"({"chemin":"/#fiche?id=4"})");
    EXPECT_EQ(recus[1].first, 0x1234u);
    // Beyond the limit the content is not handed on: it decodes as no path.
    EXPECT_GT(recus[2].second.size(), kMessageMax);
    EXPECT_EQ(DecoderMessage(recus[2].second), "");
    EXPECT_EQ(recus[3].second, "");
  }
  // The arrow reaches the unique_ptr inside the result, so this destroys the Accueil and with it
  // the socket file; sending to the same path must then fail.
  a->reset();
  EXPECT_FALSE(fs::exists(prise));
  EXPECT_FALSE(TransmettreA(prise, kEtiquette, "{}", 1s));
}

TEST_F(Transmission, AnotherUserIsAnsweredZero) {
  EXPECT_TRUE(PairAdmis(1000, 1000));
  EXPECT_TRUE(PairAdmis(0, 1000));
  EXPECT_FALSE(PairAdmis(1001, 1000));
  if (::geteuid() != 0) GTEST_SKIP() << "il faut root pour parler sous un autre utilisateur";
  // A folder and a socket the other user may reach, so that only the peer check stands in its way.
  fs::permissions(dossier_, fs::perms::all);
  const std::string prise = (dossier_ / "prise").string();
  std::atomic<int> recus{0};
  // The callback counts and always answers 1, so a 0 received by the child can come only from the
  // check on the peer.
  auto a = Accueil::Ouvrir(prise, [&](std::uint32_t, std::string_view) { return ++recus, 1; });
  ASSERT_TRUE(a);
  ::chmod(prise.c_str(), 0666);
  pid_t fils = ::fork();
  if (fils == 0) {
    // The group is changed first, because the process loses the right to do so once it is no
    // longer root. Exit code 3 means the switch failed, 1 that the path was accepted and 0 that it
    // was refused. _exit keeps the child from running the parent's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(TransmettreA(prise, kEtiquette, EncoderMessage("/#fiche?id=1"), 2s) ? 1 : 0);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(fils, &statut, 0), fils);
  ASSERT_TRUE(WIFEXITED(statut));
  EXPECT_EQ(WEXITSTATUS(statut), 0);
  // The socket's thread lives in the parent, fork copying only the calling thread, so this counter
  // shows whether the other user's content reached the callback.
  EXPECT_EQ(recus, 0);
  // The user's own process still gets through.
  EXPECT_TRUE(TransmettreA(prise, kEtiquette, "{}", 2s));
  EXPECT_EQ(recus, 1);
}

TEST_F(Transmission, SingleInstance) {
  plateforme::Descripteur premier, second;
  int pauses = 0;
  std::chrono::milliseconds pause{};
  auto dormir = [&](std::chrono::milliseconds d) { ++pauses, pause = d; };
  auto r = InstanceDans(dossier_, "", premier, 50, kPauseTransmission, dormir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(premier.valide());

  // The lock is held and nobody answers: 50 tries 200 ms apart, then the message.
  r = InstanceDans(dossier_, "/#fiche?id=2", second, 50, kPauseTransmission, dormir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Sorvane démarre déjà dans cette session");
  // A pause follows every failed try, the last included: 50 × 200 ms would be 10 s of real
  // waiting.
  EXPECT_EQ(pauses, 50);
  EXPECT_EQ(pause, 200ms);
  EXPECT_FALSE(second.valide());

  // The running window answers: the second launch ends at once with its path handed over.
  std::string recu;
  auto a = Accueil::Ouvrir(PriseSession(dossier_), [&](std::uint32_t, std::string_view c) {
    recu = DecoderMessage(c);
    return 1;
  });
  ASSERT_TRUE(a);
  pauses = 0;
  r = InstanceDans(dossier_, "/#fiche?id=2", second, 50, kPauseTransmission, dormir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(recu, "/#fiche?id=2");

  // Once the first window's lock is gone, the next launch is the first.
  premier.fermer();
  // The socket opened above still answers at this point; the launch becomes the first window
  // because the lock is free, which shows that the lock is tried before any hand-over.
  r = InstanceDans(dossier_, "", second, 50, kPauseTransmission, dormir);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// ---- The window application

TEST_F(Fenetre, ReceivedPaths) {
  demarrer({nullptr, "", "", ""});
  EXPECT_EQ(hote_.fenetres[p()].url, "sorvane://sorvane.localhost/");
  EXPECT_EQ(hote_.fenetres[p()].titre, "Sorvane");
  // A plain path navigates, a path with "#" runs a script, and one that is undecodable, too long
  // or without a leading "/" does nothing more than bring the window forward.
  struct Cas {
    std::string contenu;
    std::string effet;  // the last thing done after bringing the window forward
  } cas[] = {
      {EncoderMessage("/rapport"), "naviguer sorvane://sorvane.localhost/rapport"},
      {EncoderMessage("/#fiche?id=7"), "script"},
      {"{}", ""},
      {"pas du json", ""},
      {EncoderMessage("fiche?id=7"), ""},
      {EncoderMessage("/" + std::string(70000, 'x')), ""},
  };
  for (const auto& c : cas) {
    hote_.journal.clear();
    hote_.fenetres[p()].scripts.clear();
    hote_.fenetres[p()].reduite = true;
    // The answer is 1 even for content that does not decode: recu checks the tag and the main
    // window, and the path is dealt with later, when the queue runs.
    EXPECT_EQ(appli_->recu(kEtiquette, c.contenu), 1);
    appli_->vider();
    ASSERT_FALSE(hote_.journal.empty());
    EXPECT_EQ(hote_.journal[0], "presenter");
    EXPECT_FALSE(hote_.fenetres[p()].reduite);
    if (c.effet == "script") {
      ASSERT_EQ(hote_.scripts(p()).size(), 1u);
      EXPECT_EQ(hote_.scripts(p())[0], ScriptChemin("/#fiche?id=7"));
    } else {
      EXPECT_TRUE(hote_.scripts(p()).empty());
      EXPECT_EQ(hote_.journal.size() == 2 ? hote_.journal[1] : "", c.effet) << c.contenu.substr(0, 30);
    }
  }
  EXPECT_EQ(appli_->recu(0x1234, "{}"), 0);
  // Not ready: only brought forward.
  hote_.pret = false;
  hote_.journal.clear();
  appli_->recu(kEtiquette, EncoderMessage("/rapport"));
  appli_->vider();
  EXPECT_EQ(hote_.journal, std::vector<std::string>{"presenter"});
}

TEST_F(Fenetre, PageMessages) {
  demarrer({nullptr, "/_sorvane/connexion", "Titre", ""});
  EXPECT_EQ(hote_.fenetres[p()].url, "sorvane://sorvane.localhost/_sorvane/connexion");
  EXPECT_EQ(hote_.fenetres[p()].titre, "Titre");
  // Rejected messages must not even queue a closure, so the number of wake-ups is compared as well
  // as the number of windows.
  const int avant = hote_.reveils;
  // The addresses fail on another host, on the internal name used as the start of a longer one, on
  // a port and on a user name. The others have an empty value, a wrong type or no usable key.
  for (const char* m : {R"({"ouvrir":"https://exemple.fr/rapport"})", R"({"ouvrir":"https://sorvane.localhost.exemple.fr/"})",
                        R"({"ouvrir":"sorvane://sorvane.localhost:8080/x"})", R"({"ouvrir":"sorvane://u@sorvane.localhost/x"})",
                        R"({"ouvrir":""})", R"({"ouvrir":7})", "pas du json", "[]", R"({"fermer":""})",
                        R"({"dossier":"x"})", R"({"dossier":{"id":3}})"})
    appli_->message(p(), m);
  appli_->vider();
  EXPECT_EQ(hote_.fenetres.size(), 1u);
  EXPECT_EQ(hote_.reveils, avant);

  // "ouvrir" to the internal host in any case opens a second window on the internal origin.
  appli_->message(p(), R"({"ouvrir":"https://SORVANE.localhost/rapport?x=1#haut"})");
  EXPECT_GT(hote_.reveils, avant);
  appli_->vider();
  ASSERT_EQ(appli_->secondes().size(), 1u);
  const auto s = appli_->secondes()[0];
  EXPECT_FALSE(hote_.fenetres[s].principale);
  EXPECT_EQ(hote_.fenetres[s].titre, "Sorvane");
  EXPECT_EQ(hote_.fenetres[s].url, "sorvane://sorvane.localhost/rapport?x=1#haut");

  // "dossier" comes before "ouvrir" and "fermer".
  appli_->message(s, R"({"fermer":"annuler","ouvrir":"sorvane://sorvane.localhost/","dossier":{"id":"1","depart":"/srv/"}})");
  appli_->vider();
  ASSERT_EQ(hote_.selecteurs.size(), 1u);
  EXPECT_EQ(hote_.selecteurs[0].first, "/srv");
  // Still one second window: the "ouvrir" of the same message was ignored.
  EXPECT_EQ(appli_->secondes().size(), 1u);

  // The menu command goes to the connection page.
  appli_->changerServeur(p());
  EXPECT_EQ(hote_.fenetres[p()].url, "sorvane://sorvane.localhost/_sorvane/connexion");

  // A second window closing is forgotten; the main one takes the others with it.
  appli_->message(p(), R"({"ouvrir":"sorvane://sorvane.localhost/b"})");
  appli_->vider();
  ASSERT_EQ(appli_->secondes().size(), 2u);
  hote_.detruire(s);
  EXPECT_EQ(appli_->secondes().size(), 1u);
  // Destroying the main window makes Appli::detruite destroy the remaining second window through
  // the host and then end the loop. With principale back at 0, later hand-overs are answered 0.
  hote_.detruire(p());
  EXPECT_TRUE(hote_.fenetres.empty());
  EXPECT_TRUE(hote_.fini);
  EXPECT_EQ(appli_->principale(), 0u);
  EXPECT_EQ(appli_->recu(kEtiquette, "{}"), 0);
}

TEST_F(Fenetre, FolderRequests) {
  demarrer();
  appli_->message(p(), R"({"dossier":{"id":"1","depart":"\"/srv/a/\""}})");
  appli_->message(p(), R"({"dossier":{"id":"2"}})");
  appli_->message(p(), R"({"dossier":{"id":"3","depart":"partage"}})");
  appli_->vider();
  // Three requests may be pending together. An unusable start folder such as "partage" does not
  // cancel the request; the picker opens without one.
  ASSERT_EQ(hote_.selecteurs.size(), 3u);
  EXPECT_EQ(hote_.selecteurs[0].first, "/srv/a");
  EXPECT_EQ(hote_.selecteurs[1].first, "");
  EXPECT_EQ(hote_.selecteurs[2].first, "");
  // Answered in another order, each under its own id; a failure is logged and answered empty.
  hote_.selecteurs[1].second(std::string("/home/b"));
  hote_.selecteurs[0].second(std::string(""));
  hote_.selecteurs[2].second(std::unexpected(Erreur("échec")));
  EXPECT_EQ(hote_.scripts(p()), (std::vector<std::string>{ReponseDossier("2", "/home/b"), ReponseDossier("1", ""),
                                                          ReponseDossier("3", "")}));
  EXPECT_NE(log().find("  sélecteur de dossier : échec\n"), std::string::npos) << log();

  // Connected to a paired server, no native picker: answered empty at once.
  console_.mode = "poste";
  // The mode is read at each request, so changing it on the console takes effect without
  // restarting the application.
  hote_.fenetres[p()].scripts.clear();
  appli_->message(p(), R"({"dossier":{"id":"4","depart":"/srv"}})");
  appli_->vider();
  EXPECT_EQ(hote_.selecteurs.size(), 3u);
  EXPECT_EQ(hote_.scripts(p()), std::vector<std::string>{ReponseDossier("4", "")});
}

// ---- Close protocol

TEST_F(Fenetre, CloseWithoutOperationOrOnAServer) {
  for (auto [mode, occupe] : std::initializer_list<std::pair<const char*, bool>>{
           {"poste", true}, {"", true}, {"local", false}}) {
    // The host is shared by the three turns, so the flag left by the previous close must be
    // cleared or attendre would succeed at once.
    hote_.fini = false;
    console_.mode = mode;
    console_.poser(occupe, "Analyse");
    demarrer();
    // The counter runs on across the turns; only the difference belongs to this close.
    const int verifs = console_.verifications;
    appli_->demanderFermeture();
    EXPECT_TRUE(attendre([&] { return hote_.fini; })) << mode;
    EXPECT_TRUE(appli_->accordee());
    // A server's operations go on without the window: it is not even asked.
    EXPECT_EQ(console_.verifications - verifs, std::string(mode) == "local" ? 1 : 0) << mode;
    appli_.reset();
  }
}

TEST_F(Fenetre, CloseAsksThenBackground) {
  console_.poser(true, "Analyse");
  demarrer();
  appli_->demanderFermeture();
  ASSERT_TRUE(attendre([&] { return !hote_.scripts(p()).empty(); }));
  EXPECT_EQ(hote_.scripts(p())[0], ScriptFermeture("Analyse"));
  EXPECT_FALSE(hote_.fini);
  EXPECT_FALSE(appli_->accordee());

  // "annuler" keeps the window; the next close asks again.
  appli_->message(p(), R"({"fermer":"annuler"})");
  appli_->vider();
  EXPECT_FALSE(hote_.fini);
  appli_->demanderFermeture();
  ASSERT_TRUE(attendre([&] { return hote_.scripts(p()).size() == 2; }));

  // Background: reduced, titled, and the watcher closes once the operation ends.
  appli_->message(p(), R"({"fermer":"arriere-plan"})");
  appli_->vider();
  EXPECT_TRUE(appli_->arrierePlan());
  EXPECT_TRUE(hote_.fenetres[p()].reduite);
  EXPECT_EQ(hote_.fenetres[p()].titre, "Sorvane — Analyse en cours");
  EXPECT_EQ(hote_.scripts(p()).back(), kScriptAbandon);
  // The pauses are recorded by the watcher's thread, hence the lock. Waiting for a second one lets
  // the watcher go round with the operation still running, so the check that the window stays open
  // means something.
  ASSERT_TRUE(attendre([&] {
    std::lock_guard l(muPauses_);
    return pauses_.size() >= 2;
  }));
  EXPECT_FALSE(hote_.fini);
  {
    std::lock_guard l(muPauses_);
    EXPECT_EQ(pauses_[0], 3000ms);
  }
  console_.poser(false);
  EXPECT_TRUE(attendre([&] { return hote_.fini; }));
}

TEST_F(Fenetre, RestoringCancelsTheBackgroundClose) {
  console_.poser(true, "");
  demarrer();
  // The page is not ready: background at once, titled with no name.
  hote_.pret = false;
  appli_->demanderFermeture();
  ASSERT_TRUE(attendre([&] { return appli_->arrierePlan(); }));
  EXPECT_EQ(hote_.fenetres[p()].titre, "Sorvane — Opération en cours");
  EXPECT_TRUE(hote_.scripts(p()).empty());
  appli_->restauree();
  EXPECT_EQ(hote_.fenetres[p()].titre, "Sorvane");
  EXPECT_FALSE(appli_->arrierePlan());
  console_.poser(false);
  // The watcher ends at its next turn without closing.
  std::this_thread::sleep_for(50ms);
  // Runs whatever the watcher may have queued; without it, a close wrongly posted would stay in
  // the queue and the next check would pass for nothing.
  appli_->vider();
  EXPECT_FALSE(hote_.fini);
}

TEST_F(Fenetre, HangingCheckShowsTheBoxWithoutName) {
  console_.poser(true, "Analyse");
  console_.retard = 300ms;  // beyond the 50 ms limit of this test
  demarrer();
  appli_->demanderFermeture();
  ASSERT_TRUE(attendre([&] { return !hote_.scripts(p()).empty(); }));
  EXPECT_EQ(hote_.scripts(p())[0], ScriptFermeture(""));
  EXPECT_EQ(appli_->operation(), "");
  // 350 ms outlasts the 300 ms hang. The late check still uses the fixture's console, which must
  // not be destroyed before it returns.
  std::this_thread::sleep_for(350ms);  // the abandoned check ends
}

TEST_F(Fenetre, Interruption) {
  // Refused: the box goes, a warning, the window stays.
  console_.poser(true, "Archivage");
  console_.refus = Erreur("la tâche ne répond pas");
  demarrer();
  appli_->message(p(), R"({"fermer":"interrompre"})");
  ASSERT_TRUE(attendre([&] { return !hote_.journal.empty(); }));
  EXPECT_EQ(hote_.journal.back(),
            "boite L'interruption a été refusée ; l'opération continue.\n\nla tâche ne répond pas");
  EXPECT_EQ(hote_.scripts(p()), std::vector<std::string>{std::string(kScriptAbandon)});
  EXPECT_FALSE(hote_.fini);
  EXPECT_FALSE(appli_->accordee());

  // Accepted: closes once the operation has ended.
  console_.refus.reset();
  appli_->message(p(), R"({"fermer":"interrompre"})");
  EXPECT_TRUE(attendre([&] { return hote_.fini; }));
  // Ends this application before the console and the pause list are reset for the next case.
  appli_.reset();

  // An operation that never ends: 240 checks 500 ms apart, then the window closes anyway.
  hote_.fini = false;
  console_.finitALInterruption = false;
  console_.poser(true, "Archivage");
  pauses_.clear();
  demarrer();
  const int v = console_.verifications;
  appli_->message(p(), R"({"fermer":"interrompre"})");
  EXPECT_TRUE(attendre([&] { return hote_.fini; }));
  // Only checks of the running operation are counted, not the interruption request. Each is paired
  // with one pause, so the limit is reached after 240 × 500 ms, two minutes in real use.
  EXPECT_EQ(console_.verifications - v, 240);
  std::lock_guard l(muPauses_);
  ASSERT_EQ(pauses_.size(), 240u);
  EXPECT_EQ(pauses_.back(), 500ms);
}

TEST_F(Fenetre, QueueWithoutWindowWaits) {
  // Built without demarrer, so there is no main window yet. A closure posted now is kept but wakes
  // nobody; 11 = 1 + 10 at the end shows that it ran along with the one posted after the window
  // opened.
  appli_ = std::make_unique<Appli>(hote_, console_.console(), Options{});
  hote_.appli = appli_.get();
  int fait = 0;
  appli_->surFil([&] { ++fait; });
  EXPECT_EQ(hote_.reveils, 0);
  ASSERT_TRUE(appli_->demarrer(false));
  appli_->surFil([&] { fait += 10; });
  EXPECT_EQ(hote_.reveils, 1);
  appli_->vider();
  EXPECT_EQ(fait, 11);
}

}  // namespace
}  // namespace sorvane::fenetre
