// The service as root runs it on a machine without systemd: the state-file
// manager under a test root, a fake "nft" first on PATH that records its
// arguments, a configuration folder whose index holds an admin account, and
// the console asked over HTTPS. Skipped when not run as root.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "comptes/comptes.h"
#include "programme.h"
#include "service_outils.h"
#include "service/service.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exit status and standard output of a shell command.
std::pair<int, std::string> shell(const std::string& c) {
  // The command goes through the shell and only its standard output is captured. The status is -1
  // when popen fails or when the command ends by a signal rather than by exiting.
  std::string sortie;
  FILE* f = ::popen(c.c_str(), "r");
  if (!f) return {-1, sortie};
  // fread returns 0 at the end of the stream, which ends the loop. The output is drained before
  // pclose waits for the command, so a long output cannot leave it blocked on a full pipe.
  std::array<char, 4096> t;
  while (std::size_t n = std::fread(t.data(), 1, t.size(), f)) sortie.append(t.data(), n);
  const int s = ::pclose(f);
  return {WIFEXITED(s) ? WEXITSTATUS(s) : -1, sortie};
}

// The libcurl write callback: it appends one block to the string given as WRITEDATA. It has to
// return the number of bytes it was handed, since any other count makes libcurl abort the
// transfer.
size_t garder(char* p, size_t t, size_t n, void* s) {
  static_cast<std::string*>(s)->append(p, t * n);
  return t * n;
}

// The status and body of a GET over HTTPS trusting the certificate file.
std::pair<long, std::string> obtenir(const std::string& url, const std::string& ca) {
  // Each call uses a new handle, so no cookie or open connection carries over from an earlier
  // request. The status stays 0 when the transfer itself fails, which is how a test sees that the
  // console no longer listens.
  CURL* h = curl_easy_init();
  std::string corps;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Peer and host name checks keep their libcurl defaults, so an answer also proves that the
  // server presented a certificate this file vouches for, valid for the host in the URL.
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, garder);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &corps);
  // Keeps libcurl from using signals for its timeouts, which would act on the whole test process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  long statut = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &statut);
  curl_easy_cleanup(h);
  return {statut, corps};
}

// A signed-in conversation over HTTPS trusting the certificate file: one handle, its cookies kept.
class Conversation {
 public:
  // Options that hold for the whole conversation are set once here; demander sets the ones that
  // change. libcurl copies string options, so the caller may pass a temporary path.
  explicit Conversation(const std::string& ca) : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca.c_str());
    // Turns on the cookie engine, so the cookies received at sign-in go back with the later
    // requests on this handle.
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, garder);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 10L);
    // libcurl keeps a pointer to this list instead of copying it, so the list has to live until
    // the last request is done; the destructor frees it.
    entetes_ = curl_slist_append(nullptr, "Content-Type: application/json");
  }
  ~Conversation() {
    curl_slist_free_all(entetes_);
    curl_easy_cleanup(h_);
  }
  // The status and body of a POST of the JSON text, or of a GET when there is none.
  std::pair<long, std::string> demander(const std::string& url, const std::string& json = "") {
    // The body is local to the call, so WRITEDATA is set again each time; the pointer left by the
    // previous call no longer refers to a live string.
    std::string corps;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &corps);
    if (json.empty()) {
      // The handle remembers its last method, so a GET that follows a POST has to be asked for
      // explicitly.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, entetes_);
      // Copies the text into the handle and also switches the method to POST. An action without
      // parameters has to pass "{}", because an empty text would be sent as a GET.
      curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, json.c_str());
    }
    long statut = 0;
    if (curl_easy_perform(h_) == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &statut);
    return {statut, corps};
  }

 private:
  CURL* h_;
  curl_slist* entetes_;
};

// The fingerprint line of the access notice in an output.
std::string empreinteAffichee(const std::string& sortie) {
  // The prefix is 16 bytes long. With "    empreinte : AB12\n" at the start of the output, i is 0
  // and the newline is at 20, so 20 - 0 - 16 = 4 characters are returned. Without the prefix the
  // result is empty.
  const std::string marque = "    empreinte : ";
  const auto i = sortie.find(marque);
  if (i == std::string::npos) return {};
  return sortie.substr(i + marque.size(), sortie.find('\n', i) - i - marque.size());
}

const std::string kAccesRefuse = "erreur : accès refusé : à lancer depuis une invite de commandes ouverte en administrateur\n";

// Each test gets its own folder, port and environment. The paths reach the program through
// environment variables set in the test process, so SetUp has to finish before the first launch.
class Service : public ::testing::Test {
 public:
  fs::path base, conf, racine, etat, nft;
  int port = 0;

  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, but TearDown still does, which
    // is why it repeats the same check.
    if (::geteuid() != 0) GTEST_SKIP() << "le service se gère en root";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array. The
    // result is made absolute because it ends up in PATH, in a script and in settings that other
    // processes read.
    char modele[] = "service-XXXXXX";
    base = fs::absolute(::mkdtemp(modele));
    // mkdtemp creates the folder for its owner alone. The test that runs commands as another user
    // needs it to be readable and traversable by everyone.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    conf = base / "conf";
    racine = base / "racine";
    // This folder is not created here: tests take its absence as proof that nothing was installed,
    // or that everything was removed.
    etat = racine / "var/lib/sorvane-service";
    nft = base / "nft.log";
    fs::create_directories(conf);
    fs::create_directories(base / "bin");
    // Each call appends its arguments to nft.log as text. The log does not exist before the first
    // call, so its absence shows that no firewall command was run.
    std::ofstream(base / "bin/nft") << "#!/bin/sh\necho \"$@\" >> " << nft.string() << "\n";
    fs::permissions(base / "bin/nft", fs::perms::owner_all);
    std::ofstream(conf / "sorvane.json") << "{\"version\":1}";
    port = portLibre();
    ::setenv("SORVANE_CONFIG", conf.c_str(), 1);
    ::setenv("SORVANE_SERVICE_RACINE", racine.c_str(), 1);
    // Kept so that TearDown can put PATH back; the fake folder comes first, ahead of a real nft.
    ancienChemin_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((base / "bin").string() + ":" + ancienChemin_).c_str(), 1);
  }

  void TearDown() override {
    // Without root, SetUp stopped before setting any path or variable, so there is nothing to
    // undo.
    if (::geteuid() != 0) return;
    (void)lancer({"service", "desinstaller"});  // stops what a failed test left running
    ::unsetenv("SORVANE_CONFIG");
    ::unsetenv("SORVANE_SERVICE_RACINE");
    ::setenv("PATH", ancienChemin_.c_str(), 1);
    // Comes after the uninstallation, which still needs the configuration and state folders.
    fs::remove_all(base);
  }

  // Adds admin0, admin1 and so on to the index, creating n accounts, then closes the store before
  // the program is launched on it. A failed ASSERT leaves this helper only, not the calling test.
  void comptes(int n) {
    auto s = sorvane::store::Ouvrir((conf / "sorvane.db").string());
    ASSERT_TRUE(s);
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*s)->AjouterCompte("admin" + std::to_string(i), "admin", ""));
    (void)(*s)->Fermer();
  }

  // Puts "service" in front of the arguments: {"etat"} is launched as "service etat". The optional
  // avant is handed on to lancer.
  Execution service(std::vector<std::string> args, const std::function<void()>& avant = {}) {
    args.insert(args.begin(), "service");
    return lancer(args, false, "", avant);
  }
  std::string portTexte() const { return std::to_string(port); }

 private:
  std::string ancienChemin_;
};

// One installation followed through its whole life. The steps depend on each other: each command
// is checked against the state the previous one left.
TEST_F(Service, InstallerServirArreterRetirer) {
  comptes(1);
  auto e = service({"installer", "--port", portTexte()});
  ASSERT_EQ(e.code, 0) << e.sortie << e.erreurs;
  EXPECT_TRUE(e.sortie.starts_with("Service Sorvane installé : démarrage automatique, relancé après un échec.\n"
                                   "Service démarré.\n\n"
                                   "Sur chaque poste : Sorvane → « Se connecter à un serveur »\n\n"
                                   "    adresse   : "))
      << e.sortie;
  EXPECT_TRUE(e.sortie.ends_with("\n\nLe poste affiche l'empreinte à la première connexion : elle doit être celle-ci.\n"));
  const std::string empreinte = empreinteAffichee(e.sortie);
  // A SHA-256 digest has 64 hexadecimal digits, shown as 16 groups of four with 15 spaces between
  // them: 79 characters.
  EXPECT_EQ(empreinte.size(), 16u * 4 + 15);
  auto [code, x509] = shell("openssl x509 -noout -fingerprint -sha256 -in " + (conf / "service.crt").string());
  // The comparison with openssl's own computation is made only when that command succeeds, so the
  // test also runs where the tool is not installed.
  if (code == 0) {
    std::string attendu;
    // Rebuilds the displayed form from what follows the equals sign, dropping colons and the
    // newline. "AB:CD:EF" gives "ABCD EF": at 4 characters, 4 + 1 is a multiple of 5, so a space
    // goes in before E; the next one comes at 9.
    for (char c : x509.substr(x509.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        if (!attendu.empty() && (attendu.size() + 1) % 5 == 0) attendu += ' ';
        attendu += c;
      }
    EXPECT_EQ(empreinte, attendu);
  }
  EXPECT_NE(lire(nft).find("tcp dport " + portTexte() + " accept comment \"Sorvane - console reseau\"\n"),
            std::string::npos)
      << lire(nft);

  // The request carries no session, so 401 is the expected answer: it shows that the console is
  // up, speaks TLS with the installed certificate and refuses anonymous callers.
  auto [statut, corps] = obtenir("https://localhost:" + portTexte() + "/api/moi", (conf / "service.crt").string());
  EXPECT_EQ(statut, 401);
  EXPECT_NE(corps.find("\"connecte\":false"), std::string::npos) << corps;

  e = service({"etat"});
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(e.sortie.starts_with("Service Sorvane : démarré.\n\nSur chaque poste")) << e.sortie;
  EXPECT_EQ(empreinteAffichee(e.sortie), empreinte);

  // Another user may ask the state, not stop the service.
  auto personne = [] {
    // The group is changed first, because a process that has given up root can no longer change
    // it. Status 126 keeps a failed change of user from passing for the refusal, which is status
    // 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
  };
  e = service({"arreter"}, personne);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.erreurs, kAccesRefuse);
  e = service({"etat"}, personne);
  EXPECT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(e.sortie.starts_with("Service Sorvane : démarré.\n")) << e.sortie << e.erreurs;

  e = service({"arreter"});
  EXPECT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(e.sortie, "Service Sorvane arrêté.\n");
  EXPECT_TRUE(service({"etat"}).sortie.starts_with("Service Sorvane : arrêté.\n"));
  EXPECT_NE(lire(conf / "service.log").find("  arrêt demandé\n"), std::string::npos);
  // Status 0 means that no HTTP answer came at all, unlike the 401 a running console gives.
  EXPECT_EQ(obtenir("https://localhost:" + portTexte() + "/api/moi", (conf / "service.crt").string()).first, 0);

  e = service({"demarrer"});
  EXPECT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(e.sortie, "Service Sorvane démarré.\n");
  EXPECT_EQ(obtenir("https://localhost:" + portTexte() + "/api/moi", (conf / "service.crt").string()).first, 401);

  e = service({"installer", "--port", portTexte()});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.erreurs, "erreur : le service Sorvane est déjà installé (sorvane service desinstaller pour le retirer)\n");

  // The second round runs with nothing left to remove and must give the same message and status:
  // uninstalling can be repeated.
  for (int fois = 0; fois < 2; ++fois) {
    e = service({"desinstaller"});
    EXPECT_EQ(e.code, 0) << e.erreurs;
    EXPECT_EQ(e.sortie, "Service Sorvane retiré, port refermé. L'index et le certificat restent dans " +
                            conf.string() + ".\n");
  }
  EXPECT_FALSE(fs::exists(conf / "service.json"));
  EXPECT_TRUE(fs::exists(conf / "service.crt"));
  EXPECT_TRUE(fs::exists(conf / "service.key"));
  EXPECT_FALSE(fs::exists(etat));
  EXPECT_TRUE(lire(nft).ends_with("delete table inet sorvane\n"));
  EXPECT_TRUE(service({"etat"}).sortie == "Service Sorvane : non installé.\n");

  // The certificate stays: a new installation shows the same fingerprint.
  e = service({"installer", "--port", portTexte()});
  EXPECT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(empreinteAffichee(e.sortie), empreinte);
}

// The cases share one fixture and run in table order. The first needs an index without accounts;
// the account added for the unreadable port stays there for the cases after it.
TEST_F(Service, RefusAvantToutEcrit) {
  struct Cas {
    const char* nom;
    std::vector<std::string> args;
    int code;
    std::string erreurs;  // the whole error stream, or a part of it when `partie`
    bool partie;
    std::function<void()> preparer;
  } cas[] = {
      {"sans compte", {"installer"}, 1,
       "erreur : aucun compte dans l'index : le service n'ouvre la console qu'à des comptes (sorvane compte ajouter "
       "--nom … --role admin)\n",
       false, [] {}},
      {"sans configuration", {"installer"}, 1,
       "erreur : Sorvane n'est pas encore installé sur ce serveur : ouvrez l'application une première fois, "
       "l'assistant crée la configuration\n",
       false, [this] { fs::remove(conf / "sorvane.json"); }},
      {"configuration illisible", {"installer"}, 1, "erreur : " + (conf / "sorvane.json").string() + " illisible : ",
       true, [this] { std::ofstream(conf / "sorvane.json") << "{pas du json"; }},
      {"port illisible", {"installer", "--port", "abc"}, 2, "invalid value \"abc\" for flag -port", true,
       [this] { comptes(1); }},
      {"proxy qui n'est pas une adresse", {"installer", "--proxy", "10.0.0.1; rm -rf /"}, 1,
       "erreur : --proxy attend une adresse IP : \"10.0.0.1; rm -rf /\"\n", false, [] {}},
      {"sans sous-commande", {}, 1, "erreur : sorvane service installer|desinstaller|demarrer|arreter|etat\n", false,
       [] {}},
      {"sous-commande inconnue", {"foo"}, 1,
       "erreur : sorvane service : \"foo\" inconnu (installer, desinstaller, demarrer, arreter, etat)\n", false,
       [] {}},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    c.preparer();
    auto e = service(c.args);
    EXPECT_EQ(e.code, c.code) << e.sortie << e.erreurs;
    if (c.partie) {
      EXPECT_NE(e.erreurs.find(c.erreurs), std::string::npos) << e.erreurs;
    } else {
      EXPECT_EQ(e.erreurs, c.erreurs);
    }
    EXPECT_EQ(e.sortie, "");
    // Whatever the reason for the refusal, no certificate, settings file, state folder or firewall
    // command may be left behind.
    EXPECT_FALSE(fs::exists(conf / "service.crt"));
    EXPECT_FALSE(fs::exists(conf / "service.json"));
    EXPECT_FALSE(fs::exists(etat));
    EXPECT_FALSE(fs::exists(nft));
    // Puts back a valid configuration, since one case deletes it and another fills it with broken
    // JSON; the next case must fail for its own reason.
    std::ofstream(conf / "sorvane.json") << "{\"version\":1}";
  }
}

TEST_F(Service, PortDonne) {
  comptes(1);
  auto e = service({"installer", "--port", "9443"});
  EXPECT_EQ(e.code, 0) << e.erreurs;
  EXPECT_NE(lire(nft).find("tcp dport 9443 accept"), std::string::npos) << lire(nft);
  EXPECT_NE(lire(etat / "service.json").find("\"port\":9443"), std::string::npos);
  // The started process runs "service executer --port 9443".
  const std::string processus = lire(etat / "processus.json");
  // The prefix is 6 characters long, and stoi stops at the first character that is not a digit:
  // "pid":1234, gives 1234, which names the process folder under /proc.
  const auto i = processus.find("\"pid\":");
  ASSERT_NE(i, std::string::npos) << processus;
  const std::string ligne = lire("/proc/" + std::to_string(std::stoi(processus.substr(i + 6))) + "/cmdline");
  EXPECT_NE(ligne.find(std::string("service\0executer\0--port\0" "9443\0", 24)), std::string::npos) << ligne;
}

// The proxy named at installation is the one the started service trusts.
TEST_F(Service, ProxyDonne) {
  comptes(1);
  auto e = service({"installer", "--port", portTexte(), "--proxy", "192.0.2.10"});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  const std::string processus = lire(etat / "processus.json");
  const auto i = processus.find("\"pid\":");
  ASSERT_NE(i, std::string::npos) << processus;
  const std::string ligne = lire("/proc/" + std::to_string(std::stoi(processus.substr(i + 6))) + "/cmdline");
  // cmdline separates arguments with zero bytes, so explicit lengths keep the literals from ending
  // at the first one: 8 + 9 + 7 = 24, then 9 + 11 = 20. The second literal is split because "\01"
  // would be read as one octal escape.
  const std::string attendu =
      std::string("service\0executer\0--port\0", 24) + portTexte() + std::string("\0--proxy\0" "192.0.2.10\0", 20);
  EXPECT_NE(ligne.find(attendu), std::string::npos) << ligne;
}

TEST_F(Service, IndexTenuParLaFenetre) {
  comptes(1);
  // The test process itself takes the index lock, in the place of the window, and keeps it while
  // both commands run. Both the outer result and the value inside it have to be set.
  auto tenu = sorvane::service::VerrouIndex((conf / "sorvane.db").string());
  ASSERT_TRUE(tenu && *tenu);
  auto e = service({"installer", "--port", portTexte()});
  // Installing succeeds even though the service cannot start yet, and the notice says why. An
  // explicit demarrer fails with status 1 for the same cause.
  EXPECT_EQ(e.code, 0) << e.erreurs;
  const std::string refus = "le service s'est arrêté au démarrage : voir service.log dans le répertoire de configuration";
  EXPECT_NE(e.sortie.find("Le service ne démarre pas encore : " + refus + "\n\nSur chaque poste"), std::string::npos)
      << e.sortie;
  e = service({"demarrer"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.erreurs, "erreur : " + refus + "\n");
  EXPECT_TRUE(lire(conf / "service.log")
                  .ends_with("  refus : l'index est ouvert par la fenêtre Sorvane sur ce serveur : fermez-la, puis "
                             "relancez le service\n"))
      << lire(conf / "service.log");
  (**tenu)();
}

// "executer" in the foreground: TLS 1.2 at least even where OpenSSL's own
// settings allow TLS 1.0, and SIGTERM ends it with exit code 0 and nothing
// reported by the sanitizers.
TEST_F(Service, ExecuterPuisSIGTERM) {
  comptes(1);
  // Nothing is installed in this test, so the certificate the console needs is generated directly.
  ASSERT_TRUE(sorvane::service::Engendrer(conf.string(), {"localhost", "127.0.0.1"}));
  // These settings lower OpenSSL's own limits for the server and, below, for the client. A refusal
  // of TLS 1.1 then has to come from the program's own minimum.
  const fs::path reglages = base / "openssl.cnf";
  std::ofstream(reglages) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                             "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
  const fs::path erreurs = base / "erreurs.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("OPENSSL_CONF", reglages.c_str(), 1);
    // Both output streams go to one file, so anything printed, a sanitizer report included, makes
    // the final comparison with an empty text fail.
    int fd = ::open(erreurs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // execv takes pointers to writable characters, so the arguments are held in named strings that
    // live until the program replaces this process.
    std::string programme = SORVANE_PROGRAMME, s = "service", x = "executer", p = "--port", n = portTexte();
    char* argv[] = {programme.data(), s.data(), x.data(), p.data(), n.data(), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  // Waits up to 3000 times 10 ms, about 30 seconds, for the log line that announces the console,
  // so that neither the TLS checks nor the signal come too early.
  for (int i = 0; i < 3000 && lire(conf / "service.log").find("console en HTTPS") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(lire(conf / "service.log").find("console en HTTPS sur le port " + portTexte() + "\n"), std::string::npos);

  if (shell("command -v openssl >/dev/null").first == 0) {
    // The empty standard input makes s_client leave once the handshake is over. The TLS 1.2 run is
    // the control: it shows that the TLS 1.1 failure is not merely an unreachable port.
    const std::string client = "OPENSSL_CONF=" + reglages.string() + " openssl s_client -connect 127.0.0.1:" +
                               portTexte() + " -cipher DEFAULT@SECLEVEL=0 </dev/null >/dev/null 2>&1";
    EXPECT_NE(shell(client + " -tls1_1").first, 0);
    EXPECT_EQ(shell(client + " -tls1_2").first, 0);
  }

  ::kill(pid, SIGTERM);
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  // A process killed by SIGTERM would not count as exited, so this proves that the program handled
  // the signal and returned by itself.
  ASSERT_TRUE(WIFEXITED(statut));
  EXPECT_EQ(WEXITSTATUS(statut), 0);
  EXPECT_EQ(lire(erreurs), "");
  EXPECT_TRUE(lire(conf / "service.log").ends_with("  arrêt demandé\n"));
}

// A qualification started over HTTPS through the console's actions, waiting on a
// classification service that never answers, when the service is stopped: the
// task ends "interrompue" and is logged after "arrêt demandé", the process ends
// with nothing on its output (no sanitizer report), and the index keeps the
// analysis and opens again.
TEST_F(Service, ArreterPendantUneQualification) {
  const fs::path partage = base / "partage";
  fs::create_directories(partage);
  ecrireVieuxComptesRendus(partage);
  // Replaces the minimal configuration before installation, so that the service starts with this
  // folder as its root. The temporary stream closes at the end of the statement, so the file is
  // complete by then.
  std::ofstream(conf / "sorvane.json") << "{\"version\":1,\"racine\":\"" << partage.string() << "\"}";
  {
    auto s = sorvane::store::Ouvrir((conf / "sorvane.db").string());
    ASSERT_TRUE(s);
    auto h = sorvane::comptes::Hacher("Bonjour-2026");
    ASSERT_TRUE(h);
    ASSERT_TRUE((*s)->AjouterCompteEmail("claire@exemple.fr", "claire", "admin", *h, ""));
    (void)(*s)->Fermer();
  }
  // The classification service: a loopback port that takes connections and never answers.
  const int muet = serviceMuet();
  ASSERT_GE(muet, 0);
  // serviceMuet has put its address and key in this process's environment, so it must come before
  // the launch. Both variables are removed right after, and later commands do not receive them.
  auto e = service({"installer", "--port", portTexte()});
  ::unsetenv("SORVANE_DOV_CLE");
  ::unsetenv("SORVANE_DOV_HOTE");
  ASSERT_EQ(e.code, 0) << e.sortie << e.erreurs;

  const std::string console = "https://localhost:" + portTexte();
  Conversation c((conf / "service.crt").string());
  // A successful sign-in leaves its cookies in the conversation's handle, and the following
  // requests rely on them.
  auto connexion = c.demander(console + "/api/connexion", R"({"email":"claire@exemple.fr","mdp":"Bonjour-2026"})");
  ASSERT_EQ(connexion.first, 200) << connexion.second;
  auto lancee = c.demander(console + "/api/action/analyser", "{}");
  ASSERT_EQ(lancee.first, 200) << lancee.second;
  EXPECT_NE(lancee.second.find("\"nom\":\"Analyse de " + partage.string() + "\""), std::string::npos) << lancee.second;
  // The qualification has reached the classification service.
  pollfd attente{muet, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting. The test never accepts it:
  // the system completes the connection by itself, and the caller is left waiting for an answer.
  // The limit is 60 seconds.
  ASSERT_EQ(::poll(&attente, 1, 60000), 1) << c.demander(console + "/api/tache").second;
  auto tache = c.demander(console + "/api/tache");
  EXPECT_NE(tache.second.find("\"occupe\":true"), std::string::npos) << tache.second;

  // The silent socket is closed only after the stop. Closing it earlier would break the pending
  // connection, and the task could end for that reason instead.
  e = service({"arreter"});
  ::close(muet);
  EXPECT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(e.sortie, "Service Sorvane arrêté.\n");
  const std::string journal = lire(conf / "service.log");
  const auto arret = journal.find("  arrêt demandé\n");
  ASSERT_NE(arret, std::string::npos) << journal;
  // The task's line is the last of the log and "arrêt demandé" was found in it, so the
  // interruption was logged after the stop request.
  EXPECT_TRUE(journal.ends_with("  tâche « Analyse de " + partage.string() + " » : interrompue\n")) << journal;
  EXPECT_EQ(lire(etat / "sortie.log"), "");
  // The service has stopped, so the test can open the index itself; the summary has to read back
  // and still count 3 files.
  auto s = sorvane::store::Ouvrir((conf / "sorvane.db").string());
  ASSERT_TRUE(s) << s.error().message();
  auto resume = (*s)->Resumer();
  ASSERT_TRUE(resume) << resume.error().message();
  EXPECT_EQ(resume->NbFichiers, 3);
  (void)(*s)->Fermer();
}

}  // namespace
