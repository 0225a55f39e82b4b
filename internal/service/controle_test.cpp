// Tests of the service's registration: the unit text and its quoting, the
// firewall commands (through a fake "nft" first on PATH), the waits of the
// operations over a scripted manager, the control handler and the log.
#include "service/controle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace sorvane;
using namespace sorvane::service;
using namespace std::chrono_literals;

namespace {

// Exercises the service code without touching the machine's own service or firewall: files go to
// temporary folders, the tools are mostly shell scripts put first on PATH, and the manager can be
// a scripted one. A fake tool writes its arguments to a log, which the test then compares with the
// expected commands, and marker files beside it change its answers. Within a test the folder is
// declared before the PATH change, so PATH is given back before the folder is deleted. The control
// handler's stop is tested in a forked child, since it ends on a signal.
struct Dossier {
  fs::path p;
  Dossier() {
    char modele[] = "/tmp/sorvane-controle-XXXXXX";
    p = ::mkdtemp(modele);
  }
  ~Dossier() { fs::remove_all(p); }
  std::string operator/(const std::string& nom) const { return (p / nom).string(); }
};

std::string lire(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The default rights include execution, which the fake tools need. The stream is a temporary,
// closed at the end of its statement, so a script is no longer open for writing when it is run;
// Linux refuses to execute a file in that state.
void ecrire(const std::string& chemin, const std::string& texte, fs::perms droits = fs::perms::owner_all) {
  std::ofstream(chemin, std::ios::binary) << texte;
  fs::permissions(chemin, droits);
}

// PATH changed for the test, given back after it.
struct Chemin {
  std::string ancien;
  // With `seul`, PATH holds this folder alone, so a tool missing from it is missing for the test
  // even when the machine has it. Otherwise the folder comes first and its fakes hide the real
  // tools.
  explicit Chemin(const std::string& devant, bool seul = false) {
    const char* a = std::getenv("PATH");
    // Copied into a string, because the setenv below may invalidate the pointer that getenv gave.
    ancien = a ? a : "";
    const std::string nouveau = seul ? devant : devant + ":" + ancien;
    ::setenv("PATH", nouveau.c_str(), 1);
  }
  ~Chemin() { ::setenv("PATH", ancien.c_str(), 1); }
};

// The borders between arguments are lost here when a word contains spaces; OutilFactice checks
// those borders with brackets.
std::string joindre(const std::vector<std::string>& mots) {
  std::string s;
  for (const auto& m : mots) s += (s.empty() ? "" : " ") + m;
  return s;
}

}  // namespace

// ---- The unit and its quoting

TEST(Unite, CitationSelonSystemd) {
  // Doubling "%" or "$" brings no quotes by itself, while a space, a quote, an apostrophe, a
  // backslash, a control character or an empty word does. Control characters become hexadecimal
  // escapes (a newline gives \x0a) and accented letters pass unchanged. With `variables` false,
  // "$x" keeps its single "$".
  struct Cas {
    std::string mot;
    bool variables;
    std::string attendu;
  } cas[] = {
      {"/usr/local/bin/sorvane", true, "/usr/local/bin/sorvane"},
      {"/opt/mon dossier/sorvane", true, "\"/opt/mon dossier/sorvane\""},
      {"/opt/100%/sorvane", true, "/opt/100%%/sorvane"},
      {"--config=$HOME", true, "--config=$$HOME"},
      {"SORVANE_CONFIG=/srv/$x", false, "SORVANE_CONFIG=/srv/$x"},
      {"", true, "\"\""},
      {"/opt/a\"b", true, "\"/opt/a\\\"b\""},
      {"/opt/a\\b", true, "\"/opt/a\\\\b\""},
      {"/opt/l'ancien", true, "\"/opt/l'ancien\""},
      {"/opt/a\nb\tc", true, "\"/opt/a\\x0ab\\x09c\""},
      {"/opt/données", true, "/opt/données"},
  };
  for (const auto& c : cas) EXPECT_EQ(CiterSystemd(c.mot, c.variables), c.attendu) << c.mot;
}

TEST(Unite, Texte) {
  // The whole text is compared once, so that any added, lost or moved line shows; the cases below
  // look only at the lines that their values change. Proxy is left out here, and no "--proxy" may
  // appear.
  EXPECT_EQ(TexteUnite({"/usr/local/bin/sorvane", 8443, "/root/.sorvane"}),
            "[Unit]\n"
            "Description=Console Sorvane pour les postes du réseau, en HTTPS sur le port 8443.\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "User=root\n"
            "ExecStart=/usr/local/bin/sorvane service executer --port 8443\n"
            "Environment=SORVANE_CONFIG=/root/.sorvane\n"
            "Restart=on-abnormal\n"
            "RestartSec=10\n"
            "TimeoutStopSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  const std::string t = TexteUnite({"/opt/mon dossier/sor%vane", 9443, "/srv/la conf"});
  EXPECT_NE(t.find("ExecStart=\"/opt/mon dossier/sor%%vane\" service executer --port 9443\n"), std::string::npos) << t;
  // The quotes surround the whole assignment, name included, and not just the value after "=".
  EXPECT_NE(t.find("Environment=\"SORVANE_CONFIG=/srv/la conf\"\n"), std::string::npos) << t;
  EXPECT_NE(t.find("en HTTPS sur le port 9443.\n"), std::string::npos) << t;
  const std::string p = TexteUnite({"/usr/local/bin/sorvane", 8443, "/root/.sorvane", "192.0.2.10"});
  EXPECT_NE(p.find("ExecStart=/usr/local/bin/sorvane service executer --port 8443 --proxy 192.0.2.10\n"), std::string::npos) << p;
}

// systemd itself reads the unit written under a test root: the quoted program
// path must name the file that exists.
TEST(Unite, VerifieeParSystemd) {
  const std::string analyse = SurChemin("systemd-analyze");
  if (analyse.empty()) GTEST_SKIP() << "systemd-analyze absent (paquet systemd)";
  Dossier d;
  // The second name puts a space in a folder, and "%", a space and "$" in the file name, so each
  // quoting rule must give back the real path for systemd to find the program.
  for (const std::string nom : {"sorvane", "mon dossier/sor%vane $x"}) {
    const std::string programme = d / ("bin/" + nom);
    fs::create_directories(fs::path(programme).parent_path());
    // Any real executable will do, since the unit is only checked and never started.
    fs::copy_file("/bin/true", programme, fs::copy_options::overwrite_existing);
    auto chemin = EcrireUnite(d / "racine", {programme, 8443, d / "la conf"});
    ASSERT_TRUE(chemin) << chemin.error().message();
    EXPECT_EQ(*chemin, d / "racine/etc/systemd/system/sorvane.service");
    auto r = Outil(analyse, {"verify", *chemin});
    EXPECT_TRUE(r) << nom << " : " << (r ? "" : r.error().message());
    if (r) {
      // The tool can print a warning and still exit with success, so its collected output must be
      // empty as well.
      EXPECT_EQ(*r, "") << nom;
    }
  }
  // A name systemd refuses for an executable is said before anything is written.
  auto refus = EcrireUnite(d / "autre", {d / "bin/l'ancien", 8443, d / "conf"});
  // CiterSystemd does quote an apostrophe, as the citation test shows; the refusal is
  // EcrireUnite's own, for the program's path.
  ASSERT_FALSE(refus);
  EXPECT_EQ(refus.error().message(), "le chemin du programme \"" + d / "bin/l'ancien" +
                                         "\" contient un caractère que systemd refuse dans le nom d'un exécutable : "
                                         "placez-le ailleurs");
  EXPECT_FALSE(fs::exists(d / "autre"));
}

// ---- The firewall

TEST(PareFeu, Commandes) {
  // The lone ";" words separate three nft commands carried by a single call: table, chain, then
  // the rule, which needs both. A port other than the default shows that the argument is used.
  EXPECT_EQ(joindre(CommandeOuverture(9443)),
            "add table inet sorvane ; add chain inet sorvane entree { type filter hook input priority 0 ; policy "
            "accept ; } ; add rule inet sorvane entree tcp dport 9443 accept comment \"Sorvane - console reseau\"");
  EXPECT_EQ(joindre(CommandeFermeture()), "delete table inet sorvane");
}

TEST(PareFeu, OutilFactice) {
  Dossier d;
  const std::string journal = d / "nft.log";
  // Each argument is logged between brackets and each call ends with a newline, so a test sees
  // where one word stops. Once the file "refus" exists, "add" prints a padded message and exits
  // with 1.
  ecrire(d / "nft",
         "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> " + journal +
             "; done; echo >> " + journal + "\n[ \"$1\" = add ] && [ -e " + (d / "refus") +
             " ] && { echo '  Error: Operation not permitted  '; exit 1; }\nexit 0\n");
  Chemin chemin(d.p.string());

  auto r = OuvrirPort(9443);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  FermerPort();
  const std::string lu = lire(journal);
  // The double quotes around the rule's comment belong to the argument itself: nft parses its own
  // syntax and no shell removes them.
  EXPECT_NE(lu.find("[tcp][dport][9443][accept][comment][\"Sorvane - console reseau\"]\n"), std::string::npos) << lu;
  EXPECT_NE(lu.find("\n[delete][table][inet][sorvane]\n"), std::string::npos) << lu;

  ecrire(d / "refus", "");
  r = OuvrirPort(9443);
  ASSERT_FALSE(r);
  // The message joins the tool's name, its exit code and its output, without the spaces that the
  // script prints around it.
  EXPECT_EQ(r.error().message(), "nft : code de sortie 1 : Error: Operation not permitted");
}

TEST(PareFeu, SansOutil) {
  Dossier d;
  // PATH is reduced to an empty folder: the missing tool must give false, not an error.
  Chemin chemin(d.p.string(), true);
  auto r = OuvrirPort(8443);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  FermerPort();  // nothing to run, nothing to fail
}

// ---- The systemd manager, through a fake "systemctl" first on PATH (no systemd runs here nor on CI)

TEST(Systemd, CommandesDeSystemctl) {
  Dossier d;
  const std::string journal = d / "systemctl.log";
  // Records its arguments; "show" prints the state written in "etat"; "enable" fails when "refus" exists.
  ecrire(d / "systemctl",
         "#!/bin/sh\necho \"$*\" >> " + journal + "\n[ \"$1\" = show ] && cat " + (d / "etat") +
             "\n[ \"$1\" = enable ] && [ -e " + (d / "refus") +
             " ] && { echo 'Failed to enable unit: Access denied'; exit 1; }\nexit 0\n");
  Chemin chemin(d.p.string());
  const std::string racine = d / "racine", unite = racine + "/etc/systemd/system/sorvane.service";
  // The test root moves only the unit file; the systemctl calls still happen and reach the fake
  // one.
  auto g = GerantSystemd(racine);
  const Reglages r{"/opt/sorvane/bin/sorvane", 9443, "/home/claire/.config/sorvane"};

  ASSERT_TRUE(g->Existe());
  EXPECT_FALSE(*g->Existe());
  auto i = g->Inscrire(r);
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(lire(unite), TexteUnite(r));
  EXPECT_TRUE(*g->Existe());
  ASSERT_TRUE(g->Lancer());
  ASSERT_TRUE(g->Stopper());
  // The log is compared whole: the calls to Existe left no trace in it, so they run no systemctl.
  // The reload comes before "enable", and "--no-block" leaves the waiting to Demarrer and Arreter.
  EXPECT_EQ(lire(journal), "daemon-reload\nenable sorvane.service\nstart --no-block sorvane.service\n"
                           "stop --no-block sorvane.service\n");

  // ActiveState as the manager's states.
  struct Etat {
    const char* systemd;
    EtatProcessus attendu;
  } etats[] = {{"active", EtatProcessus::marche},       {"reloading", EtatProcessus::marche},
               {"activating", EtatProcessus::demarrage}, {"deactivating", EtatProcessus::arret},
               {"inactive", EtatProcessus::arrete},      {"failed", EtatProcessus::arrete}};
  for (const auto& e : etats) {
    ecrire(d / "etat", std::string(e.systemd) + "\n");
    auto q = g->Interroger();
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a success.
    ASSERT_TRUE(q) << e.systemd << " : " << q.error().message();
    EXPECT_EQ(*q, e.attendu) << e.systemd;
  }
  EXPECT_NE(lire(journal).find("show -p ActiveState --value sorvane.service\n"), std::string::npos);
  // The operations wait on those states.
  ecrire(d / "etat", "active\n");
  EXPECT_TRUE(Demarrer(*g, 0ms));
  ecrire(d / "etat", "inactive\n");
  EXPECT_TRUE(Arreter(*g, 0ms));

  // Empties the log, so that the next comparison sees only the calls of Retirer.
  ecrire(journal, "");
  ASSERT_TRUE(g->Retirer());
  EXPECT_FALSE(fs::exists(unite));
  // The unit is disabled while its file still exists; the reload then makes systemd forget it.
  EXPECT_EQ(lire(journal), "disable sorvane.service\ndaemon-reload\n");

  // A refused enable leaves no unit behind.
  ecrire(d / "refus", "");
  ecrire(journal, "");
  i = g->Inscrire(r);
  ASSERT_FALSE(i);
  // The same failure reads differently by user: root gets the tool's own message, anyone else the
  // refusal for missing administrator rights.
  EXPECT_EQ(i.error().message(), ::geteuid() == 0 ? "systemctl : code de sortie 1 : Failed to enable unit: Access denied"
                                                  : ErrAccesRefuse().message());
  EXPECT_FALSE(fs::exists(unite));
  // The second reload follows the removal of the unit that had just been written.
  EXPECT_EQ(lire(journal), "daemon-reload\nenable sorvane.service\ndaemon-reload\n");
}

TEST(Systemd, NotificationsSurNotifySocket) {
  Dossier d;
  const std::string chemin = d / "notify";
  // A datagram socket keeps message borders, so each notification is received as one item.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", chemin.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::setenv("NOTIFY_SOCKET", chemin.c_str(), 1);
  Notifier(EtatProcessus::marche);
  Notifier(EtatProcessus::arret);
  ::unsetenv("NOTIFY_SOCKET");
  char t[64];
  std::vector<std::string> recus;
  // Notifier has already sent when it returns, so both messages are queued. MSG_DONTWAIT ends the
  // loop when one is missing, where a blocking read would hang the test.
  for (ssize_t n; recus.size() < 2 && (n = ::recv(fd, t, sizeof t, MSG_DONTWAIT)) > 0;) recus.emplace_back(t, n);
  ::close(fd);
  EXPECT_EQ(recus, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// ---- The operations over a scripted manager

namespace {

// Answers from the test's script and records the operations that change something, in order;
// Existe and Interroger leave no trace. `etats` must hold at least one state before a query, since
// front() of an empty deque is undefined.
struct Scenario final : Gerant {
  bool existe = true;
  std::deque<EtatProcessus> etats;  // answers of the queries; the last one repeats
  std::vector<std::string> appels;
  Resultat<bool> Existe() override { return existe; }
  Resultat<void> Inscrire(const Reglages&) override {
    appels.push_back("inscrire");
    return {};
  }
  Resultat<void> Retirer() override {
    appels.push_back("retirer");
    return {};
  }
  Resultat<void> Lancer() override {
    appels.push_back("lancer");
    return {};
  }
  Resultat<void> Stopper() override {
    appels.push_back("stopper");
    return {};
  }
  Resultat<EtatProcessus> Interroger() override {
    EtatProcessus e = etats.front();
    // The last state is kept, so a wait can query as often as it likes: {marche, arret} answers
    // marche, then arret for ever.
    if (etats.size() > 1) etats.pop_front();
    return e;
  }
};

using E = EtatProcessus;

}  // namespace

TEST(Operations, DemarrerEtArreter) {
  struct Cas {
    const char* nom;
    bool arreter;
    bool existe;
    // A single repeated state makes a wait run out: demarrage for ever ends Demarrer with its "ne
    // répond pas" error. An arrete after demarrage is instead reported at once as a failed start.
    // The cases without a service still carry a state, but the missing registration decides the
    // error.
    std::deque<E> etats;
    std::string erreur;  // empty: success
  } cas[] = {
      {"démarre", false, true, {E::demarrage, E::demarrage, E::marche}, ""},
      {"refus au démarrage", false, true, {E::demarrage, E::arrete}, "le service s'est arrêté au démarrage : voir service.log dans le répertoire de configuration"},
      {"muet au démarrage", false, true, {E::demarrage}, "le service ne répond pas au démarrage"},
      {"démarrer sans service", false, false, {E::arrete}, "le service Sorvane n'est pas installé"},
      {"s'arrête", true, true, {E::marche, E::arret, E::arrete}, ""},
      {"déjà arrêté", true, true, {E::arrete}, ""},
      {"ne s'arrête pas", true, true, {E::marche, E::arret}, "le service ne s'arrête pas"},
      {"arrêter sans service", true, false, {E::arrete}, "le service Sorvane n'est pas installé"},
  };
  for (auto& c : cas) {
    Scenario g;
    g.existe = c.existe;
    g.etats = c.etats;
    // A step of 0 ms lets the waits use up all their queries without sleeping.
    auto r = c.arreter ? Arreter(g, 0ms) : Demarrer(g, 0ms);
    if (c.erreur.empty()) {
      EXPECT_TRUE(r) << c.nom << " : " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.nom;
      EXPECT_EQ(r.error().message(), c.erreur) << c.nom;
    }
    // A service found stopped must not be asked to stop again.
    if (std::string(c.nom) == "déjà arrêté") {
      EXPECT_TRUE(g.appels.empty());
    }
  }
}

TEST(Operations, InstallerEtDesinstaller) {
  Dossier d;
  Chemin chemin(d.p.string(), true);  // no nft: the rule is not applied
  Scenario g;
  g.existe = false;
  g.etats = {E::arrete};
  auto r = Installer(g, {"/usr/bin/sorvane", 8443, "/srv"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  // Installing registers and does not start: "lancer" would show here.
  EXPECT_EQ(g.appels, std::vector<std::string>{"inscrire"});
  g.existe = true;

  r = Installer(g, {"/usr/bin/sorvane", 8443, "/srv"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "le service Sorvane est déjà installé (sorvane service desinstaller pour le retirer)");

  // Now nft exists but fails. The registration comes first, so the error has to say that it was
  // done although the rule was refused.
  ecrire(d / "nft", "#!/bin/sh\necho non; exit 3\n");
  g.existe = false;
  r = Installer(g, {"/usr/bin/sorvane", 8443, "/srv"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service inscrit, mais le pare-feu refuse la règle : nft : code de sortie 3 : non");

  g.appels.clear();
  // The fake nft still exits with 3 here, and the removal succeeds all the same.
  EXPECT_TRUE(Desinstaller(g, 0ms));  // not registered: nothing to remove, no error
  EXPECT_TRUE(g.appels.empty());
  g.existe = true;
  // The first query finds the service running, so a stop is asked; the registration may go only
  // once a later query says arrete.
  g.etats = {E::marche, E::arrete};
  EXPECT_TRUE(Desinstaller(g, 0ms));
  EXPECT_EQ(g.appels, (std::vector<std::string>{"stopper", "retirer"}));
}

// ---- The control handler

TEST(Gestion, CorpsQuiFinitSeul) {
  // Without a stop request, Executer gives back what the body returned, error or success.
  auto r = Executer([](std::stop_token, const std::function<void()>&) -> Resultat<void> { return echec("refusé"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusé");
  EXPECT_TRUE(Executer([](std::stop_token, const std::function<void()>&) -> Resultat<void> { return {}; }));
}

namespace {

// Runs Executer in a child that tells its state through SORVANE_SERVICE_ETAT,
// with `delai` granted to its body to stop, waits until it serves, sends
// SIGTERM and gives its exit status and the time it took to end.
std::pair<int, std::chrono::milliseconds> arreterEnfant(const Dossier& d, bool obeit, std::chrono::milliseconds delai) {
  pid_t pid = ::fork();
  // The child must not return into the test, whose Dossier would delete the folder still used by
  // the parent; it leaves by _exit. When the body overruns its delay, Executer ends the process
  // itself and that line is not reached.
  if (pid == 0) {
    ::setenv("SORVANE_SERVICE_ETAT", d.p.c_str(), 1);
    auto r = Executer(
        [obeit](std::stop_token arret, const std::function<void()>& pret) -> Resultat<void> {
          // Writes "marche" to etat.json, which the parent waits for. A SIGTERM sent before the
          // handler is in place would kill the child and give -1. After this call a body with
          // `obeit` false loops for ever, whatever the stop request says.
          pret();
          while (!arret.stop_requested() || !obeit) std::this_thread::sleep_for(5ms);
          return echec("arrêté");  // an error after the stop does not change the exit code
        },
        delai);
    ::_exit(r ? 0 : 1);
  }
  // At most 1000 polls 5 ms apart, so about 5 s of sleep, for a child that never serves.
  for (int i = 0; i < 1000 && lire(d / "etat.json").find("marche") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(lire(d / "etat.json").find("\"marche\""), std::string::npos);
  const auto debut = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  const auto duree = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut);
  EXPECT_NE(lire(d / "etat.json").find("\"arret\""), std::string::npos);
  // A child killed by the signal has no exit code; -1 keeps it from passing for a success.
  return {WIFEXITED(statut) ? WEXITSTATUS(statut) : -1, duree};
}

}  // namespace

// A body that obeys ends well before the time it is granted (long here, so
// that a loaded machine cannot make it look forced).
TEST(Gestion, ArretDemande) {
  Dossier d;
  auto [code, duree] = arreterEnfant(d, true, 10s);
  EXPECT_EQ(code, 0);
  EXPECT_LT(duree, 10s);
}

TEST(Gestion, CorpsQuiNeRendPasLaMain) {
  Dossier d;
  auto [code, duree] = arreterEnfant(d, false, 300ms);
  EXPECT_EQ(code, 0);
  // The body never ends, so the process must last the whole 300 ms granted before it is forced
  // out, still with code 0.
  EXPECT_GE(duree, 300ms);
}

// ---- The log

TEST(Journal, LignesEtDroits) {
  Dossier d;
  const std::string dossier = d / "conf/sous";
  {
    // Neither "conf" nor "sous" exists yet, so the constructor has to make both. The block closes
    // the file before it is read.
    Journal j(dossier);
    j.Ecrire("console en HTTPS sur le port 8443");
    j.Ecrire("arrêt demandé");
  }
  const std::string lu = lire(dossier + "/service.log");
  std::istringstream lignes(lu);
  std::string ligne;
  int n = 0;
  for (; std::getline(lignes, ligne); ++n) {
    // The prefix takes 21 characters: 19 for the date and time, then two spaces. Checked first,
    // because the indexes below would pass the end of a shorter line.
    ASSERT_GE(ligne.size(), 21u) << ligne;
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(ligne[i], '-') << ligne;
    for (std::size_t i : {13u, 16u}) EXPECT_EQ(ligne[i], ':') << ligne;
    EXPECT_EQ(ligne.substr(10, 1), " ");
    EXPECT_EQ(ligne.substr(19, 2), "  ");
  }
  EXPECT_EQ(n, 2);
  // The second line's prefix is taken from the text itself, since the clock may have moved on
  // between the two writes.
  EXPECT_TRUE(lu.ends_with("  console en HTTPS sur le port 8443\n" + lu.substr(lu.find('\n') + 1, 21) + "arrêt demandé\n"))
      << lu;
  struct stat st {};
  ASSERT_EQ(::stat((dossier + "/service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dossier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder that cannot be made: the lines are dropped, nothing fails.
  ecrire(d / "fichier", "");
  // "fichier" is a plain file, so no folder can be made under it, even by root.
  Journal perdu(d / "fichier/conf");
  perdu.Ecrire("refus : rien");
}
