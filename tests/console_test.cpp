// The console and the headless start as a user runs them: the program started on a
// free loopback port, asked over HTTP, then stopped.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "programme.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
namespace model = sorvane::model;
using J = nlohmann::json;

// A listening socket on the loopback address; port 0 lets the system choose.
struct Prise {
  int fd = -1;
  int port = 0;
  explicit Prise(int voulu = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // As the server's own listener does: a port left in TIME_WAIT by an earlier test is still taken here.
    const int un = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(voulu));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Prise() {
    if (fd >= 0) ::close(fd);
  }
};

// A port free at the time of asking.
int portLibre() { return Prise().port; }

// The program running in the background: its output read line by line until a line
// shows, then stopped.
class Lance {
 public:
  Lance(const std::vector<std::string>& args, const std::string& config = "") {
    int sortie[2], err[2];
    if (::pipe(sortie) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!config.empty()) ::setenv("SORVANE_CONFIG", config.c_str(), 1);
      ::dup2(sortie[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      std::vector<std::string> copie = args;
      std::string programme = SORVANE_PROGRAMME;
      std::vector<char*> argv{programme.data()};
      for (auto& a : copie) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(sortie[1]);
    ::close(err[1]);
    sortie_ = sortie[0];
    erreurs_ = err[0];
  }
  ~Lance() { arreter(); }

  // Reads the output until it holds `texte` (30 s at most); false when the program ended first.
  bool attendre(const std::string& texte) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sortie.find(texte) == std::string::npos) {
      if (std::chrono::steady_clock::now() > fin) return false;
      pollfd p{sortie_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char tampon[4096];
      const ssize_t n = ::read(sortie_, tampon, sizeof tampon);
      if (n <= 0) return false;
      sortie.append(tampon, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Stops the program and reads what it wrote on its error stream.
  void arreter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &statut, 0);
    pid_ = -1;
    erreurs = toutLire(erreurs_);
    ::close(sortie_);
    ::close(erreurs_);
  }

  std::string sortie, erreurs;
  int statut = 0;  // the wait status, once stopped

 private:
  pid_t pid_ = -1;
  int sortie_ = -1, erreurs_ = -1;
};

// What one request carries besides its address.
struct Demande {
  std::string methode = "GET";
  std::string corps;
  std::vector<std::string> entetes;
  std::string utilisateur;  // "nom:mot de passe" for the console's basic authentication
  std::string depuis;       // the loopback address the request leaves from
};

// One HTTP exchange: the status (0 without an answer), the body and the header lines.
struct Echange {
  long statut = 0;
  std::string corps;
  std::vector<std::string> entetes;
  // The value of the first header of that name; empty when none.
  std::string entete(std::string_view nom) const {
    for (const auto& l : entetes)
      if (l.size() > nom.size() && l[nom.size()] == ':' && ::strncasecmp(l.data(), nom.data(), nom.size()) == 0)
        return l.substr(l.find_first_not_of(' ', nom.size() + 1));
    return "";
  }
  int combien(std::string_view nom) const {
    int n = 0;
    for (const auto& l : entetes) n += l.size() > nom.size() && ::strncasecmp(l.data(), nom.data(), nom.size()) == 0;
    return n;
  }
};

// Sends the request as curl would. The program prints its address just before it
// listens: a refused connection is tried again for a few seconds.
Echange demander(const std::string& url, const Demande& d = {}) {
  for (int essai = 0; essai < 50; ++essai) {
    Echange e;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, d.methode.c_str());
    if (!d.corps.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, d.corps.c_str());
    auto ajouter = +[](char* x, size_t t, size_t n, void* c) {
      static_cast<std::string*>(c)->append(x, t * n);
      return t * n;
    };
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ajouter);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &e.corps);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* x, size_t t, size_t n, void* c) {
      std::string l(x, t * n);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (!l.empty()) static_cast<std::vector<std::string>*>(c)->push_back(std::move(l));
      return t * n;
    });
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &e.entetes);
    curl_slist* entetes = nullptr;
    for (const auto& x : d.entetes) entetes = curl_slist_append(entetes, x.c_str());
    if (!d.corps.empty()) entetes = curl_slist_append(entetes, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, entetes);
    if (!d.utilisateur.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, d.utilisateur.c_str());
    const std::string interface = "host!" + d.depuis;
    if (!d.depuis.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, interface.c_str());
    const CURLcode r = curl_easy_perform(h);
    if (r == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &e.statut);
    curl_slist_free_all(entetes);
    curl_easy_cleanup(h);
    if (r != CURLE_COULDNT_CONNECT) return e;
    ::usleep(100'000);
  }
  return {};
}

// The status of a GET, 0 without an answer, and its body when asked.
long statutGET(const std::string& url, const std::string& utilisateur = "", std::string* corps = nullptr) {
  Demande d;
  d.utilisateur = utilisateur;
  auto e = demander(url, d);
  if (corps) *corps = e.corps;
  return e.statut;
}

// The text after `debut` up to the end of its line.
std::string apres(const std::string& texte, const std::string& debut) {
  auto i = texte.find(debut);
  if (i == std::string::npos) return "";
  i += debut.size();
  return texte.substr(i, texte.find('\n', i) - i);
}

constexpr std::string_view kCloisonnement =
    "Cloisonnement inactif — aucun compte : qui ouvre la console voit tous les fichiers,\n"
    "données personnelles comprises. Pour l'activer : sorvane compte ajouter --email \"…\" --role admin.\n";
constexpr std::string_view kAvertissementHTTP =
    "⚠ Console en HTTP non chiffré : mots de passe et fichiers passent en clair sur le réseau.";
constexpr std::string_view kSansMotDePasse =
    "⚠ Console exposée au réseau SANS mot de passe : n'importe qui sur ce réseau\n"
    "  peut lire l'inventaire, y compris la liste des fichiers à données personnelles.\n";

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("console-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    index = (base_ / "x.db").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  void comptes(int n) {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE((*s)->AjouterCompte("compte" + std::to_string(nbComptes_++), "admin", ""));
    ASSERT_TRUE((*s)->Fermer());
  }

  fs::path base_;
  std::string index;
  int nbComptes_ = 0;
};

TEST_F(Console, SurLaBoucleLocaleSansMotDePasse) {
  const std::string adresse = "127.0.0.1:" + std::to_string(portLibre());
  Lance p({"console", "--index", index, "--adresse", adresse, "--sans-mot-de-passe"});
  ASSERT_TRUE(p.attendre("Console sur")) << p.sortie;
  ASSERT_TRUE(p.attendre("\n"));
  EXPECT_EQ(p.sortie, std::string(kCloisonnement) + "Console sur http://" + adresse + "\n");
  EXPECT_EQ(statutGET("http://" + adresse + "/api/installation"), 200);
  std::string moi;
  EXPECT_EQ(statutGET("http://" + adresse + "/api/moi", "", &moi), 200);
  EXPECT_EQ(J::parse(moi, nullptr, false)["mode"], "libre") << moi;
  EXPECT_EQ(J::parse(moi, nullptr, false)["actions"], J({"analyser", "archiver", "decider", "doublons", "interrompre",
                                                          "lot", "reclasser", "restaurer", "valider", "verifier"}));
  p.arreter();
  EXPECT_EQ(p.erreurs.find(kAvertissementHTTP), std::string::npos) << p.erreurs;
}

TEST_F(Console, AuReseauUnMotDePasseNeufAChaqueDemarrage) {
  std::string motsDePasse[2];
  for (auto& mdp : motsDePasse) {
    const int port = portLibre();
    const std::string adresse = "0.0.0.0:" + std::to_string(port);
    Lance p({"console", "--index", index, "--adresse", adresse});
    ASSERT_TRUE(p.attendre("Console sur http://" + adresse + "\n")) << p.sortie;
    mdp = apres(p.sortie, "    mot de passe : ");
    ASSERT_EQ(mdp.size(), 27u) << p.sortie;
    EXPECT_EQ(p.sortie, "Cette console est exposée au réseau : elle demande donc un mot de passe.\n\n"
                        "    utilisateur : sorvane\n    mot de passe : " + mdp +
                            "\n\nIl change à chaque démarrage. Pour le fixer : --jeton <mot de passe>.\n" +
                            std::string(kCloisonnement) + "Console sur http://" + adresse + "\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(statutGET(url), 401);
    EXPECT_EQ(statutGET(url, "x:faux"), 401);
    const long admis = statutGET(url, "x:" + mdp);
    EXPECT_NE(admis, 401);
    EXPECT_NE(admis, 0);
    p.arreter();
    EXPECT_NE(p.erreurs.find(kAvertissementHTTP), std::string::npos) << p.erreurs;
    EXPECT_EQ(p.erreurs.find(mdp), std::string::npos);
  }
  EXPECT_NE(motsDePasse[0], motsDePasse[1]);
}

// When no password is drawn: one given, accounts in the index, a loopback name, or
// refused with its warning.
TEST_F(Console, SansMotDePasseTire) {
  struct Cas {
    const char* nom;
    int comptes;
    std::string hote;
    std::vector<std::string> plus;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"jeton donné", 0, "0.0.0.0", {"--jeton", "abc"}, std::string(kCloisonnement)},
      {"localhost", 0, "localhost", {}, std::string(kCloisonnement)},
      {"::1", 0, "[::1]", {}, std::string(kCloisonnement)},
      {"refusé", 0, "0.0.0.0", {"--sans-mot-de-passe"}, std::string(kCloisonnement) + std::string(kSansMotDePasse)},
      {"un compte", 1, "0.0.0.0", {}, "1 compte dans l'index : chacun se connecte avec le sien, le mot de passe unique ne sert plus.\n"},
      {"deux comptes", 2, "0.0.0.0", {}, "2 comptes dans l'index : chacun se connecte avec le sien, le mot de passe unique ne sert plus.\n"},
  };
  int deja = 0;  // accounts only grow: the cases with accounts come last
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    if (c.comptes > deja) {
      comptes(c.comptes - deja);
      deja = c.comptes;
    }
    const std::string adresse = c.hote + ":" + std::to_string(portLibre());
    std::vector<std::string> args = {"console", "--index", index, "--adresse", adresse};
    args.insert(args.end(), c.plus.begin(), c.plus.end());
    Lance p(args);
    ASSERT_TRUE(p.attendre("Console sur http://" + adresse + "\n")) << p.sortie;
    EXPECT_EQ(p.sortie, c.attendu + "Console sur http://" + adresse + "\n");
    if (c.plus.size() == 2) {
      const std::string url = "http://127.0.0.1:" + adresse.substr(adresse.rfind(':') + 1) + "/";
      EXPECT_EQ(statutGET(url), 401);
      EXPECT_NE(statutGET(url, "x:abc"), 401);
    }
  }
}

// The checks that end the command: nothing is opened before the flags pass them.
TEST_F(Console, Refus) {
  Prise prise;
  ASSERT_GT(prise.port, 0);
  struct Cas {
    std::vector<std::string> args;
    int code;
    std::string erreur;
    bool index;  // whether the index file exists afterwards
  };
  const std::vector<Cas> cas = {
      {{"console", "--index", index, "--role-demo", "choix"}, 1,
       "erreur : --role-demo exige --lecture-seule : une démonstration ne se connecte pas, elle ne doit rien pouvoir faire\n",
       false},
      {{"console", "--index", index, "--site", "ftp://x"}, 1, "erreur : --site attend une adresse http(s) : \"ftp://x\"\n",
       false},
      {{"console", "--index", index, "--inconnu"}, 2, "flag provided but not defined: -inconnu\n", false},
      {{"console", "--index", index, "--politique", (base_ / "absente.json").string()}, 1, "erreur : ", false},
      {{"console", "--index", index, "--adresse", "127.0.0.1:" + std::to_string(prise.port)}, 1, "erreur : ", true},
      {{"console", "--index", index, "--proxy", "proxy.exemple.fr"}, 1,
       "erreur : --proxy attend une adresse IP : \"proxy.exemple.fr\"\n", false},
      // The tests run without a display: the window cannot open.
      {{"demarrer"}, 1, "erreur : aucun affichage graphique n'est disponible : lancez « sorvane demarrer --sans-navigateur »", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    fs::remove(index);
    auto e = lancer(c.args);
    EXPECT_EQ(e.code, c.code) << e.sortie << e.erreurs;
    EXPECT_EQ(e.erreurs.substr(0, c.erreur.size()), c.erreur) << e.erreurs;
    EXPECT_EQ(fs::exists(index), c.index);
    // An address is printed only once something listens on it.
    EXPECT_EQ(e.sortie.find("Console sur"), std::string::npos) << e.sortie;
  }
}

// The printed address takes a connection at once, with no retry.
TEST_F(Console, AdresseAfficheeDejaALEcoute) {
  for (int essai = 0; essai < 3; ++essai) {
    const int port = portLibre();
    Lance p({"console", "--index", index, "--adresse", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(p.attendre("Console sur http://127.0.0.1:" + std::to_string(port) + "\n")) << p.sortie;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << essai;
    ::close(fd);
    p.arreter();
    EXPECT_TRUE(WIFEXITED(p.statut) && WEXITSTATUS(p.statut) == 0) << p.statut << p.erreurs;
  }
}

// SIGTERM during an analysis waiting on a classification service that never
// answers: the task is interrupted and waited for, the index closed (its
// write-ahead log folded back and removed), the process ends with code 0.
TEST_F(Console, SIGTERMInterromptLaTacheEtFermeLIndex) {
  const fs::path partage = base_ / "partage";
  fs::create_directories(partage);
  ecrireVieuxComptesRendus(partage);
  // The classification service: a loopback port that takes connections and never answers.
  Prise muet;
  ASSERT_GT(muet.port, 0);
  ::setenv("SORVANE_DOV_CLE", "cle-essai", 1);
  ::setenv("SORVANE_DOV_HOTE", ("127.0.0.1:" + std::to_string(muet.port)).c_str(), 1);
  const std::string adresse = "127.0.0.1:" + std::to_string(portLibre());
  Lance p({"console", "--index", index, "--adresse", adresse, "--racine", partage.string()});
  ::unsetenv("SORVANE_DOV_CLE");
  ::unsetenv("SORVANE_DOV_HOTE");
  ASSERT_TRUE(p.attendre("Console sur http://" + adresse + "\n")) << p.sortie;

  Demande d;
  d.methode = "POST";
  d.corps = "{}";
  auto lancee = demander("http://" + adresse + "/api/action/analyser", d);
  ASSERT_EQ(lancee.statut, 200) << lancee.corps;
  pollfd attente{muet.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&attente, 1, 60000), 1) << demander("http://" + adresse + "/api/tache").corps;
  ASSERT_TRUE(fs::exists(index + "-wal"));

  p.arreter();
  ASSERT_TRUE(WIFEXITED(p.statut)) << p.statut;
  EXPECT_EQ(WEXITSTATUS(p.statut), 0) << p.erreurs;
  EXPECT_NE(p.erreurs.find("Arrêt demandé : tâche « Analyse de " + partage.string() + " » interrompue.\n"),
            std::string::npos)
      << p.erreurs;
  EXPECT_FALSE(fs::exists(index + "-wal"));
  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s) << s.error().message();
  auto resume = (*s)->Resumer();
  ASSERT_TRUE(resume) << resume.error().message();
  EXPECT_EQ(resume->NbFichiers, 3);
  (void)(*s)->Fermer();
}

// The window's module is loaded from beside the program only as a regular file
// of its owner that no one else may write: otherwise the window does not open
// and says why. The program is linked (or copied) into a folder of the test's.
TEST_F(Console, ModuleDeLaFenetre) {
  const fs::path dossier = base_ / "programme";
  fs::create_directories(dossier);
  const fs::path programme = dossier / "sorvane", module = dossier / "sorvane-fenetre.so";
  const fs::path construit = fs::path(SORVANE_PROGRAMME).parent_path() / "sorvane-fenetre.so";
  std::error_code ec;
  fs::create_hard_link(SORVANE_PROGRAMME, programme, ec);
  if (ec) fs::copy_file(SORVANE_PROGRAMME, programme);
  struct Cas {
    std::string nom;
    std::function<void()> poser;
    std::string erreur;
  };
  const std::string indisponible = "erreur : fenêtre indisponible : ";
  const std::vector<Cas> cas = {
      {"absent", [] {}, indisponible + "ouverture de " + module.string() + " : "},
      {"lien", [&] { fs::create_symlink(construit, module); }, indisponible + "ouverture de " + module.string() + " : "},
      {"modifiable par le groupe",
       [&] {
         fs::copy_file(construit, module);
         fs::permissions(module, fs::perms(0664));
       },
       indisponible + module.string() + " : pas un fichier ordinaire du propriétaire, modifiable par lui seul"},
      {"sûr",
       [&] {
         fs::copy_file(construit, module);
         fs::permissions(module, fs::perms(0755));
       },
       "erreur : aucun affichage graphique n'est disponible"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove(module);
    c.poser();
    auto e = lancer({"demarrer"}, false, "", [] {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
    }, programme.string());
    EXPECT_EQ(e.code, 1) << e.erreurs;
    EXPECT_EQ(e.erreurs.substr(0, c.erreur.size()), c.erreur) << e.erreurs;
  }
}

TEST_F(Console, PremierLancementSansNavigateur) {
  const fs::path dossier = base_ / "a" / "config";
  // 8099 taken, by this test or, when another test's server holds it, by that one for as long as it does.
  std::optional<Prise> occupe;
  for (int i = 0; i < 50 && (!occupe || occupe->fd < 0); i++) {
    if (occupe) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    occupe.emplace(8099);
  }
  Lance p({"demarrer", "--sans-navigateur", "--connexion"}, dossier.string());
  ASSERT_TRUE(p.attendre("elle est la console.\n")) << p.sortie;
  const std::string lien = apres(p.sortie, "    console       : ");
  ASSERT_TRUE(lien.starts_with("http://127.0.0.1:")) << p.sortie;
  if (occupe->fd >= 0) {
    EXPECT_EQ(lien.find("127.0.0.1:8099/"), std::string::npos);
  }
  const std::string jeton = lien.substr(lien.find("/?installation=") + 15);
  EXPECT_EQ(jeton.size(), 27u);
  EXPECT_EQ(p.sortie, "Sorvane 0.1.0 — installation\n\n    configuration : " + dossier.string() +
                          "\n    console       : " + lien + "\n\nGardez cette fenêtre ouverte : elle est la console.\n");
  struct stat st {};
  ASSERT_EQ(::stat(dossier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(dossier / "sorvane.db"));
  EXPECT_EQ(statutGET(lien.substr(0, lien.find("/?")) + "/api/installation"), 200);
  p.arreter();
  EXPECT_EQ(p.erreurs.find(jeton), std::string::npos);
}

TEST_F(Console, MachineConfiguree) {
  const fs::path dossier = base_ / "config";
  fs::create_directories(dossier);
  const std::string adresse = "127.0.0.1:" + std::to_string(portLibre());
  std::ofstream(dossier / "sorvane.json") << "{\"version\":1,\"index\":\"" << index << "\",\"racine\":\"\","
                                          << "\"destination\":\"\",\"politique\":\"\",\"adresse\":\"" << adresse
                                          << "\"}";
  Lance premier({"demarrer", "--sans-navigateur"}, dossier.string());
  ASSERT_TRUE(premier.attendre("Console sur http://" + adresse + "\n")) << premier.sortie;
  EXPECT_EQ(premier.sortie, "    configuration : " + dossier.string() + "\n" + std::string(kCloisonnement) +
                                "Console sur http://" + adresse + "\n");

  ASSERT_EQ(statutGET("http://" + adresse + "/api/installation"), 200);  // the first one listens

  ::setenv("SORVANE_CONFIG", dossier.c_str(), 1);
  auto second = lancer({"demarrer", "--sans-navigateur"});
  ::unsetenv("SORVANE_CONFIG");
  EXPECT_EQ(second.code, 0) << second.erreurs;
  EXPECT_EQ(second.sortie, "Sorvane tourne déjà : http://" + adresse + "/\n");
}

// Accounts made with "sorvane compte", then sign-in, who-am-I, throttling and
// sign-out asked with curl as a person would, on consoles over that index.
class Connexion : public Console {
 protected:
  static constexpr std::string_view kMotDePasse = "Bonjour-2026";

  // An account as a person adds it, the password given on standard input.
  void ajouter(std::vector<std::string> args) {
    args.insert(args.begin(), {"compte", "ajouter"});
    args.insert(args.end(), {"--index", index});
    auto e = lancer(args, false, std::string(kMotDePasse) + "\n");
    ASSERT_EQ(e.code, 0) << e.erreurs;
  }
  static Echange seConnecter(const std::string& base, const std::string& identifiant,
                             std::string_view mdp = kMotDePasse, const std::string& depuis = "",
                             std::vector<std::string> entetes = {}, bool garder = false) {
    Demande d;
    d.methode = "POST";
    d.corps = J{{"email", identifiant}, {"mdp", mdp}, {"garder", garder}}.dump();
    d.entetes = std::move(entetes);
    d.depuis = depuis;
    return demander(base + "/api/connexion", d);
  }
  // "/api/moi" with the session cookie of that token (none when empty).
  static Echange moi(const std::string& base, const std::string& jeton = "") {
    Demande d;
    if (!jeton.empty()) d.entetes = {"Cookie: sorvane_session=" + jeton};
    return demander(base + "/api/moi", d);
  }
  // The token of the session cookie set by the answer; empty when none or malformed.
  static std::string jetonDe(const Echange& r) {
    const std::string c = r.entete("Set-Cookie"), debut = "sorvane_session=";
    if (!c.starts_with(debut)) return "";
    const std::string jeton = c.substr(debut.size(), c.find(';') - debut.size());
    const bool forme = jeton.size() == 43 && std::all_of(jeton.begin(), jeton.end(), [](char x) {
      return std::isalnum(static_cast<unsigned char>(x)) || x == '-' || x == '_';
    });
    return forme ? jeton : "";
  }
  static J json(const Echange& r) { return J::parse(r.corps, nullptr, false); }
  // The newest journal line of a kind, read through a handle of our own.
  model::EntreeJournal dernier(std::string_view quoi) {
    auto s = sorvane::store::Ouvrir(index);
    EXPECT_TRUE(s);
    if (!s) return {};
    model::EntreeJournal trouve;
    if (auto j = (*s)->Journal(100); j)
      for (const auto& e : *j)
        if (e.Quoi == quoi) {
          trouve = e;
          break;
        }
    (void)(*s)->Fermer();
    return trouve;
  }
  static std::string adresseLibre() { return "127.0.0.1:" + std::to_string(portLibre()); }
};

TEST_F(Connexion, SeConnecterEtQuiSuisJe) {
  ajouter({"admin@exemple.fr", "--role", "admin"});
  ajouter({"claire@exemple.fr", "--nom", "claire", "--role", "direction"});
  ajouter({"lea@exemple.fr", "--role", "lecture"});
  const std::string adresse = adresseLibre(), base = "http://" + adresse;
  Lance p({"console", "--index", index, "--adresse", adresse});
  ASSERT_TRUE(p.attendre("Console sur")) << p.sortie;

  auto r = moi(base);
  EXPECT_EQ(r.statut, 401);
  auto m = json(r);
  EXPECT_EQ(m["connecte"], false);
  for (auto cle : {"google", "googleWeb", "courrier"}) EXPECT_TRUE(m.contains(cle)) << cle;
  EXPECT_EQ(m["fermees"], J({"paie", "pièce d'identité", "santé", "numéro de sécurité sociale", "carte bancaire",
                             "coordonnées bancaires"}));

  struct Cas {
    const char* nom;
    std::string email;
    bool garder;
    std::vector<std::string> entetes;
    std::string attributs;
    bool lecture;
    J actions;
  };
  const std::vector<Cas> cas = {
      {"cookie planté avant", "claire@exemple.fr", false, {"Cookie: sorvane_session=plante-avant-connexion"},
       "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict", false, J({"decider", "reclasser"})},
      {"garder, derrière un relais HTTPS", "lea@exemple.fr", true, {"X-Forwarded-Proto: HTTPS"},
       "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict", true, J::array()},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    r = seConnecter(base, c.email, kMotDePasse, "", c.entetes, c.garder);
    ASSERT_EQ(r.statut, 200) << r.corps;
    EXPECT_EQ(r.combien("Set-Cookie"), 1);
    const std::string jeton = jetonDe(r);
    ASSERT_FALSE(jeton.empty()) << r.entete("Set-Cookie");
    EXPECT_EQ(r.entete("Set-Cookie"), "sorvane_session=" + jeton + c.attributs);
    for (const auto& lu : {json(r), json(moi(base, jeton))}) {
      EXPECT_EQ(lu["connecte"], true);
      EXPECT_EQ(lu["email"], c.email);
      EXPECT_EQ(lu["lecture"], c.lecture);
      EXPECT_EQ(lu["actions"], c.actions);
      EXPECT_FALSE(lu.contains("google"));
    }
  }
  EXPECT_EQ(dernier("connexion").Detail, "mot de passe · rôle Lecture, depuis 127.0.0.1");

  struct Refus {
    const char* nom;
    std::string identifiant, mdp, qui, detail;
  };
  const std::vector<Refus> refus = {
      {"mauvais mot de passe", "claire@exemple.fr", "Bonjour-2025", "claire", "mot de passe · depuis 127.0.0.1"},
      {"adresse inconnue", "marc@exemple.fr", std::string(kMotDePasse), "",
       "mot de passe · adresse inconnue, depuis 127.0.0.1"},
      {"nom d'un compte qui a une adresse", "claire", std::string(kMotDePasse), "",
       "mot de passe · adresse inconnue, depuis 127.0.0.1"},
  };
  for (const auto& c : refus) {
    SCOPED_TRACE(c.nom);
    r = seConnecter(base, c.identifiant, c.mdp);
    EXPECT_EQ(r.statut, 401);
    EXPECT_EQ(r.corps, "{\"erreur\":\"adresse ou mot de passe incorrect\"}\n");
    EXPECT_EQ(r.combien("Set-Cookie"), 0);
    const auto e = dernier("connexion_refusee");
    EXPECT_EQ(e.Qui, c.qui);
    EXPECT_EQ(e.Detail, c.detail);
  }
}

// Each loopback address below is a client of its own: the counters by address do not mix.
TEST_F(Connexion, TropDEssais) {
  ajouter({"claire@exemple.fr", "--role", "admin"});
  const std::string adresse = adresseLibre(), base = "http://" + adresse;
  Lance p({"console", "--index", index, "--adresse", adresse});
  ASSERT_TRUE(p.attendre("Console sur")) << p.sortie;

  // The sixth attempt from one address is refused, the right password too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seConnecter(base, "claire@exemple.fr", "faux", "127.0.0.2").statut, 401) << i;
  auto r = seConnecter(base, "claire@exemple.fr", kMotDePasse, "127.0.0.2");
  EXPECT_EQ(r.statut, 429);
  EXPECT_TRUE(r.corps.starts_with("{\"erreur\":\"trop d'essais : réessayez après ")) << r.corps;
  EXPECT_GE(std::stol("0" + r.entete("Retry-After")), 1);
  EXPECT_EQ(r.combien("Set-Cookie"), 0);
  EXPECT_EQ(dernier("connexion_refusee").Detail, "mot de passe · depuis 127.0.0.2");

  // A success does not clear the address's count for other identifiers.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seConnecter(base, "marc@exemple.fr", "faux", "127.0.0.3").statut, 401);
  EXPECT_EQ(seConnecter(base, "claire@exemple.fr", kMotDePasse, "127.0.0.3").statut, 200);
  EXPECT_EQ(seConnecter(base, "paul@exemple.fr", "faux", "127.0.0.3").statut, 401);
  EXPECT_EQ(seConnecter(base, "claire@exemple.fr", kMotDePasse, "127.0.0.3").statut, 429);

  // Twenty guesses sent at once: at most five are checked.
  std::atomic<int> refuses = 0, freines = 0, autres = 0;
  {
    std::vector<std::jthread> fils;
    for (int i = 0; i < 20; ++i)
      fils.emplace_back([&, i] {
        const long s = seConnecter(base, "claire@exemple.fr", "faux-" + std::to_string(i), "127.0.0.4").statut;
        ++(s == 401 ? refuses : s == 429 ? freines : autres);
      });
  }
  EXPECT_LE(refuses, 5);
  EXPECT_EQ(refuses + freines, 20);
  EXPECT_EQ(autres, 0);
}

// "X-Forwarded-For" is believed only from the proxy named by --proxy, and then
// only its last hop: a client beside the proxy chooses neither its throttling
// count nor what the journal says.
TEST_F(Connexion, EnTeteTransmisSeulementParLeProxyNomme) {
  ajouter({"claire@exemple.fr", "--role", "admin"});
  const std::string adresse = adresseLibre(), base = "http://" + adresse;
  Lance p({"console", "--index", index, "--adresse", adresse, "--proxy", "127.0.0.2"});
  ASSERT_TRUE(p.attendre("Console sur")) << p.sortie;

  // Beside the proxy: five guesses under five made-up addresses are counted under the real one.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(seConnecter(base, "claire@exemple.fr", "faux", "127.0.0.3", {"X-Forwarded-For: 10.9.9." + std::to_string(i)})
                  .statut,
              401);
  EXPECT_EQ(seConnecter(base, "claire@exemple.fr", kMotDePasse, "127.0.0.3", {"X-Forwarded-For: 10.9.9.9"}).statut, 429);
  EXPECT_EQ(seConnecter(base, "paul@exemple.fr", "faux", "127.0.0.4",
                        {"X-Forwarded-For: 203.0.113.77 (serveur interne) ; connexion réussie"})
                .statut,
            401);
  EXPECT_EQ(dernier("connexion_refusee").Detail, "mot de passe · adresse inconnue, depuis 127.0.0.4");

  // Through the proxy: the last hop is the client; the hops before it are the client's own words.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(seConnecter(base, "claire@exemple.fr", "faux", "127.0.0.2",
                          {"X-Forwarded-For: 10.9.9." + std::to_string(i) + ", 192.0.2.7"})
                  .statut,
              401);
  EXPECT_EQ(dernier("connexion_refusee").Detail, "mot de passe · depuis 192.0.2.7");
  EXPECT_EQ(seConnecter(base, "claire@exemple.fr", kMotDePasse, "127.0.0.2", {"X-Forwarded-For: 192.0.2.7"}).statut, 429);
  EXPECT_EQ(seConnecter(base, "claire@exemple.fr", kMotDePasse, "127.0.0.2", {"X-Forwarded-For: 192.0.2.8"}).statut, 200);
  // The proxy's own requests without the header count as its own address.
  EXPECT_EQ(seConnecter(base, "paul@exemple.fr", "faux", "127.0.0.2").statut, 401);
  EXPECT_EQ(dernier("connexion_refusee").Detail, "mot de passe · adresse inconnue, depuis 127.0.0.2");
}

// Signed out on one console, or removed from the command line: the cookie reads as
// signed out here at once, and on a second console of the same index within 3 s.
TEST_F(Connexion, DeconnexionVueDUneAutreConsole) {
  ajouter({"admin@exemple.fr", "--role", "admin"});
  ajouter({"claire@exemple.fr", "--role", "direction"});
  ajouter({"paul@exemple.fr", "--role", "dsi"});
  const std::string a = adresseLibre(), b = adresseLibre(), ici = "http://" + a, la = "http://" + b;
  Lance premiere({"console", "--index", index, "--adresse", a});
  ASSERT_TRUE(premiere.attendre("Console sur")) << premiere.sortie;
  Lance seconde({"console", "--index", index, "--adresse", b});
  ASSERT_TRUE(seconde.attendre("Console sur")) << seconde.sortie;

  const std::string fin = "sorvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  Demande sortir;
  sortir.methode = "POST";
  sortir.corps = "{}";
  auto r = demander(ici + "/api/deconnexion", sortir);
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, "{\"message\":\"Déconnecté.\"}\n");
  EXPECT_EQ(r.entete("Set-Cookie"), fin);

  const std::string claire = jetonDe(seConnecter(ici, "claire@exemple.fr"));
  const std::string paul = jetonDe(seConnecter(ici, "paul@exemple.fr"));
  ASSERT_FALSE(claire.empty());
  ASSERT_FALSE(paul.empty());
  for (const auto& jeton : {claire, paul}) ASSERT_EQ(moi(la, jeton).statut, 200);  // now known there

  sortir.entetes = {"Cookie: sorvane_session=" + claire};
  r = demander(ici + "/api/deconnexion", sortir);
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.entete("Set-Cookie"), fin);
  const auto depuis = std::chrono::steady_clock::now();
  auto e = lancer({"compte", "supprimer", "paul@exemple.fr", "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(moi(ici, claire).statut, 401);

  // Polled until every one reads as signed out; well past 3 s is a failure.
  struct Lecture {
    std::string base, jeton;
    bool sorti = false;
  } lectures[] = {{la, claire}, {la, paul}, {ici, paul}};
  for (bool reste = true; reste;) {
    reste = false;
    for (auto& l : lectures) {
      if (l.sorti) continue;
      r = moi(l.base, l.jeton);
      l.sorti = r.statut == 401 && json(r)["connecte"] == false;
      reste = reste || !l.sorti;
    }
    if (reste && std::chrono::steady_clock::now() - depuis > std::chrono::seconds(5)) break;
    if (reste) ::usleep(100'000);
  }
  for (const auto& l : lectures) EXPECT_TRUE(l.sorti) << l.base << (l.jeton == claire ? " claire" : " paul");
}

TEST_F(Connexion, DemonstrationAuChoix) {
  ajouter({"claire@exemple.fr", "--role", "admin"});
  const std::string adresse = adresseLibre(), base = "http://" + adresse;
  Lance p({"console", "--index", index, "--adresse", adresse, "--lecture-seule", "--role-demo", "choix"});
  ASSERT_TRUE(p.attendre("Console sur")) << p.sortie;

  Demande d;
  d.methode = "POST";
  d.corps = "{\"role\": \" DSI\"}";
  auto r = demander(base + "/api/demo/role", d);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(r.entete("Set-Cookie"), "sorvane_role_demo=dsi; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_EQ(json(r)["role"], "dsi");
  d.corps = "{\"role\": \"Admin \"}";
  r = demander(base + "/api/demo/role", d);
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "{\"erreur\":\"rôle refusé en démonstration : direction, paie, comptabilite, dsi, lecture\"}\n");

  r = seConnecter(base, "claire@exemple.fr");
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "{\"erreur\":\"Démonstration en lecture seule\"}\n");
  EXPECT_EQ(r.combien("Set-Cookie"), 0);
}

// A GET with a session cookie: status, body, and whether the body arrived whole.
struct Reponse {
  long statut = 0;
  std::string corps;
  bool complet = false;
  std::string erreur;  // libcurl's word when no whole answer came
};
// A GET with the session cookie. The console prints its address before it
// listens: a refused connection is tried again for up to 5 s, as a person would.
Reponse lireAvec(const std::string& url, const std::string& cookie) {
  Reponse r;
  for (int essai = 0; essai < 50; ++essai) {
    if (essai > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = Reponse{};
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t t, size_t n, void* c) {
      static_cast<std::string*>(c)->append(d, t * n);
      return t * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.corps);
    const CURLcode code = curl_easy_perform(h);
    r.complet = code == CURLE_OK;
    if (!r.complet) r.erreur = curl_easy_strerror(code);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.statut);
    curl_easy_cleanup(h);
    if (code != CURLE_COULDNT_CONNECT) break;
  }
  return r;
}

// Every read route, JSON and CSV, for one signed-in account of each role, on an
// index holding payroll, identity, health, card and bank files: nothing that
// names a file closed to the role reaches it, and "proteges" counts them.
TEST_F(Console, LecturesMasqueesParRole) {
  struct Protege {
    std::int64_t id;
    std::string etiquette, motifs;
  };
  // Each closed file lies in a folder of four whose three others are plain, so
  // the folder itself stays listed by its path.
  const std::vector<Protege> proteges = {{1, "paie", "[]"},         {2, "", "[\"cni\"]"},   {3, "", "[\"sante\"]"},
                                         {4, "", "[\"carte\"]"},     {5, "", "[\"iban\"]"},  {6, "", "[\"nir\"]"}};
  std::vector<sorvane::model::Fichier> secrets;
  std::map<std::string, std::string> cookies;
  {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s) << s.error().message();
    auto& x = **s;
    ASSERT_TRUE(x.DB().executer("INSERT INTO analyses (racine, debut, fin) VALUES ('/partage', 1, 2);"
                                "INSERT INTO lots (id, nom, cree, destination) VALUES (1, 'Lot 1', 5, '/arch')"));
    std::int64_t id = 100;
    for (const auto& p : proteges) {
      const std::string dossier = "/partage/Service" + std::to_string(p.id) + "/docs";
      sorvane::model::Fichier f;
      f.ID = p.id;
      f.Dossier = dossier;
      f.Nom = "secret-" + std::to_string(p.id) + ".pdf";
      f.Chemin = dossier + "/" + f.Nom;
      f.Proprietaire = "proprio-" + std::to_string(p.id);
      f.Empreinte = "empreinte-secrete-" + std::to_string(p.id);
      f.Etiquette = p.etiquette;
      f.MotifsSensibles = sorvane::store::ListeJson(p.motifs);
      secrets.push_back(f);
      auto a = x.DB();
      auto st = a.preparer(
          "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
          "motifs_sensibles, sensible, proprietaire, empreinte, lot_id, groupe_doublon, etat) "
          "VALUES (?, ?, ?, ?, '.pdf', 10, 1, 0, 0, ?, ?, ?, ?, ?, 1, ?, 'archive')");
      ASSERT_TRUE(st);
      st->lier(f.ID, f.Chemin, dossier, f.Nom, p.etiquette, p.motifs, p.motifs != "[]", f.Proprietaire, f.Empreinte,
               p.id);
      auto fait = st->executer();
      ASSERT_TRUE(fait) << fait.error().message();
      for (int k = 0; k < 3; ++k, ++id) {
        auto o = a.preparer(
            "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, groupe_doublon) "
            "VALUES (?, ?, ?, ?, '.txt', 10, 1, 0, 0, ?)");
        ASSERT_TRUE(o);
        o->lier(id, dossier + "/plain-" + std::to_string(id) + ".txt", dossier, "plain-" + std::to_string(id) + ".txt",
                k == 0 ? p.id : std::int64_t{0});
        auto ok = o->executer();
        ASSERT_TRUE(ok) << ok.error().message();
      }
      ASSERT_TRUE(x.DB().executer("INSERT INTO dossiers (chemin, nb_fichiers, taille) VALUES ('" + dossier +
                                  "', 4, 40)"));
      sorvane::model::EntreeJournal e;
      e.Quoi = "archivage";
      e.FichierID = f.ID;
      e.Avant = f.Chemin;
      e.Apres = "/arch" + f.Chemin;
      e.Detail = "archivé " + f.Nom;
      ASSERT_TRUE(x.Journaliser(e));
    }
    auto sessions = sorvane::comptes::NouvellesSessionsDans(&x);
    for (const auto& role : sorvane::comptes::Roles()) {
      auto c = x.AjouterCompte("lecteur-" + role, role, "");
      ASSERT_TRUE(c);
      auto jeton = sessions->Ouvrir(*c, false);
      ASSERT_TRUE(jeton);
      cookies[role] = "sorvane_session=" + *jeton;
    }
    ASSERT_TRUE(x.Fermer());
  }

  const std::string adresse = "127.0.0.1:" + std::to_string(portLibre());
  Lance p({"console", "--index", index, "--adresse", adresse});
  ASSERT_TRUE(p.attendre("Console sur http://" + adresse + "\n")) << p.sortie << p.erreurs;
  ASSERT_EQ(statutGET("http://" + adresse + "/api/installation"), 200);

  std::vector<std::string> routes = {"/api/etat",    "/api/fichiers",  "/api/dossiers", "/api/lot",
                                     "/api/journal?quoi=tout", "/api/archives", "/api/doublons"};
  for (std::size_t i = 1; i < 7; ++i) routes.push_back(routes[i] + (routes[i].find('?') == std::string::npos ? "?" : "&") + "format=csv");
  for (const auto& f : secrets) routes.push_back("/api/fichier?id=" + std::to_string(f.ID));

  const auto cloison = sorvane::comptes::CloisonnementParDefaut();
  for (const auto& role : sorvane::comptes::Roles()) {
    SCOPED_TRACE(role);
    sorvane::comptes::Vue vue{role, false, cloison, {"/partage"}};
    int fermes = 0;
    for (const auto& f : secrets) fermes += !vue.Bloque(f).empty();
    for (const auto& route : routes) {
      const Reponse r = lireAvec("http://" + adresse + route, cookies.at(role));
      EXPECT_EQ(r.statut, 200) << route << " " << r.corps;
      EXPECT_TRUE(r.complet) << route;
      for (const auto& f : secrets) {
        if (vue.Bloque(f).empty()) continue;
        for (const auto& revele : {f.Nom, f.Chemin, f.Proprietaire, f.Empreinte})
          EXPECT_EQ(r.corps.find(revele), std::string::npos) << route << " montre " << revele;
      }
      if (route == "/api/fichiers") {
        EXPECT_NE(r.corps.find("\"proteges\":" + std::to_string(fermes) + ","), std::string::npos) << r.corps;
      }
    }
  }
  // The report: refused to the roles that do not open every category.
  EXPECT_EQ(lireAvec("http://" + adresse + "/api/rapport", cookies.at("lecture")).statut, 403);
  EXPECT_EQ(lireAvec("http://" + adresse + "/api/rapport", cookies.at("admin")).statut, 200);
}

// ---- First run: the assistant's gate and its folder routes, asked with curl.

// A small ext2 volume mounted through a loop device under the test's folder; not
// mounted (and the test skipped) where this machine does not let the test mount one.
struct VolumeEssai {
  fs::path point;
  bool monte = false;
  explicit VolumeEssai(const fs::path& base, const std::string& nom) : point(base / nom) {
    if (::geteuid() != 0) return;
    fs::create_directories(point);
    const fs::path image = base / (nom + ".img");
    const std::string faire = "truncate -s 4M '" + image.string() + "' && mkfs.ext2 -q -F '" + image.string() +
                              "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" + point.string() +
                              "' 2>/dev/null";
    monte = std::system(faire.c_str()) == 0;
  }
  ~VolumeEssai() {
    if (monte) ::umount2(point.c_str(), MNT_DETACH);
  }
};

// The names in a folder, sorted.
std::vector<std::string> entrees(const fs::path& p) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(p)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

class Assistant : public Console {
 protected:
  // Starts the headless first run on the configuration folder; gives its link.
  std::string demarrerAssistant(std::unique_ptr<Lance>& p) {
    p = std::make_unique<Lance>(std::vector<std::string>{"demarrer", "--sans-navigateur"}, (base_ / "config").string());
    EXPECT_TRUE(p->attendre("elle est la console.\n")) << p->sortie;
    return apres(p->sortie, "    console       : ");
  }
  static Echange avec(const std::string& url, const std::string& cookie, std::string methode = "GET",
                      std::string corps = "", std::vector<std::string> entetes = {}) {
    Demande d;
    d.methode = std::move(methode);
    d.corps = std::move(corps);
    d.entetes = std::move(entetes);
    if (!cookie.empty()) d.entetes.push_back("Cookie: sorvane_installation=" + cookie);
    return demander(url, d);
  }
};

TEST_F(Assistant, LienCookieEtConfinement) {
  std::unique_ptr<Lance> p;
  const std::string lien = demarrerAssistant(p);
  ASSERT_FALSE(lien.empty());
  const std::string base = lien.substr(0, lien.find("/?"));
  const std::string jeton = lien.substr(lien.find("/?installation=") + 15);

  const J etat = J::parse(avec(base + "/api/installation", "").corps, nullptr, false);
  EXPECT_EQ(etat["phase"], "assistant");
  EXPECT_EQ(etat["autorise"], false);
  EXPECT_EQ(etat["systeme"], "linux");
  EXPECT_EQ(etat["repertoire"], (base_ / "config").string());
  EXPECT_EQ(etat["criteres"].size(), 4u);
  EXPECT_EQ(etat["tarifs"]["archiveDefaut"], "OVHcloud Cold Archive (France)");
  EXPECT_EQ(J::parse(avec(base + "/api/installation", jeton).corps, nullptr, false)["autorise"], true);

  const Echange entree = avec(lien, "");
  EXPECT_EQ(entree.statut, 303);
  EXPECT_EQ(entree.entete("Location"), "/");
  EXPECT_EQ(entree.entete("Set-Cookie"), "sorvane_installation=" + jeton + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(avec(base + "/?installation=", "").statut, 200);

  // Without the cookie: the page, its files and the task pass; the assistant's routes do not.
  const Echange sans = avec(base + "/api/installation/partage", "", "POST", "{\"chemin\":\"/srv\"}");
  EXPECT_EQ(sans.statut, 403);
  EXPECT_EQ(sans.corps, "{\"erreur\":\"lien d'installation requis\"}\n");
  for (const char* chemin : {"/", "/static/console.css", "/api/tache"}) EXPECT_EQ(avec(base + chemin, "").statut, 200) << chemin;
  const Echange etatConsole = avec(base + "/api/etat", jeton);
  EXPECT_EQ(etatConsole.statut, 409);
  EXPECT_EQ(J::parse(etatConsole.corps, nullptr, false)["installation"], true);
  std::string autre = jeton;
  autre.back() = autre.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(avec(base + "/api/installation/partage", autre, "POST", "{}").corps,
            "{\"erreur\":\"lien d'installation requis\"}\n");

  // Other host names are refused by the outer guard of this loopback console.
  char machine[256] = {};
  ::gethostname(machine, sizeof machine - 1);
  std::vector<std::string> hotes = {"localhost.:8099"};
  if (std::string(machine) != "localhost" && machine[0]) hotes.push_back(std::string("Host: ") + machine);
  for (auto h : hotes) {
    if (!h.starts_with("Host: ")) h = "Host: " + h;
    const Echange r = avec(base + "/", jeton, "GET", "", {h});
    EXPECT_EQ(r.statut, 403) << h;
    EXPECT_EQ(r.corps, "hôte refusé\n") << h;
  }

  // With the cookie: the POST gate and the body reader.
  const Echange get = avec(base + "/api/installation/lancer", jeton);
  EXPECT_EQ(get.statut, 405);
  EXPECT_EQ(get.entete("Allow"), "POST");
  const Echange gros = avec(base + "/api/installation/partage", jeton, "POST",
                            "{\"chemin\":\"" + std::string(20000, 'a') + "\"}");
  EXPECT_EQ(gros.statut, 400);
  EXPECT_TRUE(gros.corps.starts_with("demande illisible : ")) << gros.corps;
  const Echange illisible = avec(base + "/api/installation/partage", jeton, "POST", "pas du JSON");
  EXPECT_EQ(illisible.statut, 400);
  EXPECT_TRUE(illisible.corps.starts_with("demande illisible : ")) << illisible.corps;
  fs::create_directories(base_ / "partage");
  const Echange partage = avec(base + "/api/installation/partage", jeton, "POST",
                               J{{"chemin", (base_ / "partage").string()}, {"inconnue", true}}.dump());
  EXPECT_EQ(partage.statut, 200) << partage.corps;

  // A new start draws a new token: the old link is stale.
  p.reset();
  const std::string second = demarrerAssistant(p);
  const std::string base2 = second.substr(0, second.find("/?"));
  const Echange perime = avec(base2 + "/?installation=" + jeton, "");
  EXPECT_EQ(perime.statut, 403);
  EXPECT_EQ(perime.corps, "lien d'installation périmé\n");
  EXPECT_EQ(avec(base2 + "/api/installation/dossiers", jeton).statut, 403);
}

TEST_F(Assistant, PropositionsDesVolumesEtCreationDeDossiers) {
  std::unique_ptr<Lance> p;
  const std::string lien = demarrerAssistant(p);
  ASSERT_FALSE(lien.empty());
  const std::string base = lien.substr(0, lien.find("/?"));
  const std::string jeton = lien.substr(lien.find("/?installation=") + 15);

  // Folders: created owner-only as destinations, names checked.
  const fs::path partage = base_ / "partage";
  fs::create_directories(partage / "Compta");
  auto creer = [&](const J& corps) {
    return avec(base + "/api/installation/creer-dossier", jeton, "POST", corps.dump());
  };
  const fs::path dest = base_ / "archives";
  const Echange cree = creer({{"archives", true}, {"chemin", dest.string()}, {"partage", partage.string()}});
  EXPECT_EQ(cree.statut, 200) << cree.corps;
  EXPECT_EQ(J::parse(cree.corps, nullptr, false)["test"]["ok"], true) << cree.corps;
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Echange englobe = creer({{"archives", true}, {"chemin", base_.string()}, {"partage", partage.string()}});
  EXPECT_EQ(englobe.statut, 200);
  EXPECT_EQ(J::parse(englobe.corps, nullptr, false)["test"]["ok"], false);
  EXPECT_EQ(J::parse(englobe.corps, nullptr, false)["test"]["contientPartage"], true);
  for (const char* nom : {"a/b", "..", "  "})
    EXPECT_EQ(creer({{"parent", base_.string()}, {"nom", nom}}).corps, "{\"erreur\":\"Nom invalide\"}\n") << nom;
  EXPECT_EQ(creer({{"parent", base_.string()}, {"nom", "partage"}}).corps, "{\"erreur\":\"Existe déjà\"}\n");

  // Two test volumes, no Samba share: ranked folder names, in rank order.
  VolumeEssai a(base_, "vol-a"), b(base_, "vol-b");
  if (!a.monte || !b.monte) GTEST_SKIP() << "no loop-mounted volume here: the volume rules are not tried";
  fs::create_directories(a.point / "Commun");
  fs::create_directories(b.point / "Partage");
  fs::create_directories(b.point / "Data");
  fs::create_directories(b.point / "Divers");
  const Echange partages = avec(base + "/api/installation/propositions?quoi=partages", jeton);
  ASSERT_EQ(partages.statut, 200) << partages.corps;
  const J liste = J::parse(partages.corps, nullptr, false)["propositions"];
  ASSERT_TRUE(liste.is_array()) << partages.corps;
  if (!liste.empty() && liste[0]["source"] == "Partage réseau") GTEST_SKIP() << "this machine shares folders with Samba";
  std::vector<std::string> nous;
  for (const auto& x : liste) {
    const std::string c = x["chemin"];
    if (c.starts_with(base_.string())) nous.push_back(c);
  }
  EXPECT_EQ(nous, (std::vector<std::string>{(b.point / "Partage").string(), (a.point / "Commun").string(),
                                            (b.point / "Data").string()}));

  // Destinations for the share on b: every one tested, and nothing left behind.
  const std::string share = (b.point / "Partage").string();
  const auto avantA = entrees(a.point), avantB = entrees(b.point), avantP = entrees(share);
  const Echange dests = avec(base + "/api/installation/propositions?quoi=destinations&partage=" + share, jeton);
  ASSERT_EQ(dests.statut, 200) << dests.corps;
  const J d = J::parse(dests.corps, nullptr, false)["propositions"];
  ASSERT_TRUE(d.is_array() && !d.empty()) << dests.corps;
  for (const auto& x : d) {
    EXPECT_TRUE(x.contains("test")) << x.dump();
    if (x["source"] == "Nouveau") {
      EXPECT_FALSE(fs::exists(std::string(x["chemin"]))) << x.dump();
    }
  }
  EXPECT_EQ(entrees(a.point), avantA);
  EXPECT_EQ(entrees(b.point), avantB);
  EXPECT_EQ(entrees(share), avantP);
}

TEST_F(Console, PropositionsSansEtatNEcriventRien) {
  const fs::path partage = base_ / "partage";
  fs::create_directories(partage / "Compta");
  const std::string adresse = "127.0.0.1:" + std::to_string(portLibre());
  Lance p({"console", "--index", index, "--adresse", adresse, "--sans-mot-de-passe"});
  ASSERT_TRUE(p.attendre("Console sur")) << p.sortie;
  auto date = [](const fs::path& x) {
    struct stat st {};
    ::stat(x.c_str(), &st);
    return std::pair{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  std::vector<fs::path> temoins = {partage, base_, "/"};
  if (fs::exists("/srv")) temoins.push_back("/srv");
  std::vector<std::pair<long, long>> avant;
  for (const auto& t : temoins) avant.push_back(date(t));
  std::string corps;
  EXPECT_EQ(statutGET("http://" + adresse + "/api/propositions?quoi=destinations&partage=" + partage.string(), "",
                      &corps),
            200);
  const J d = J::parse(corps, nullptr, false)["propositions"];
  ASSERT_TRUE(d.is_array() && !d.empty()) << corps;
  for (const auto& x : d) EXPECT_TRUE(x.contains("test")) << x.dump();
  for (std::size_t i = 0; i < temoins.size(); ++i) EXPECT_EQ(date(temoins[i]), avant[i]) << temoins[i];
  EXPECT_EQ(entrees(partage), std::vector<std::string>{"Compta"});

  EXPECT_EQ(statutGET("http://" + adresse + "/api/propositions?quoi=volumes", "", &corps), 400);
  EXPECT_EQ(corps, "quoi : partages, destinations ou m365\n");
  EXPECT_EQ(statutGET("http://" + adresse + "/api/installation", "", &corps), 200);
  EXPECT_EQ(corps, "{\"installation\":false}\n");
}

}  // namespace

namespace {

// A generated share holding payroll, identity, health, card and bank files,
// analysed with "scan" then "qualifier", read through the console by one
// signed-in account per role: no route names a file closed to the role, the
// payroll record is masked for "dsi" and plain for "direction" (which journals
// one consultation), and the inventory export holds the whole share as a
// spreadsheet-safe CSV.
TEST_F(Console, PartageAnalyseLuParChaqueRole) {
  ::unsetenv("SORVANE_DOV_CLE");
  const fs::path racine = base_ / "partage";
  auto ecrire = [&](const std::string& rel, const std::string& tete) {
    const fs::path p = racine / rel;
    fs::create_directories(p.parent_path());
    std::string contenu = tete + "\n";
    while (contenu.size() < 70000) contenu += "Ligne de texte ordinaire sans rien de particulier. ";
    std::ofstream(p, std::ios::binary) << contenu;
  };
  const std::string paie = "RH/paie/bulletin-mars.txt";
  const std::vector<std::pair<std::string, std::string>> sensibles = {
      {paie, "Fiche de paie. Né le 12/03/1985. Net à payer."},
      {"RH/identite/passeport-dupont.txt", "Copie du passeport 12AB34567"},
      {"RH/sante/arret-maladie.txt", "SÉCURITÉ SOCIALE, MUTUELLE, ARRÊT MALADIE"},
      {"Compta/cartes/carte-societe.txt", "Carte bancaire 4111 1111 1111 1111"},
      {"Compta/banque/coordonnees.txt", "N° sécu 1 85 05 78 006 084 91, IBAN FR76 3000 6000 0112 3456 7890 189"},
  };
  for (const auto& [rel, tete] : sensibles) ecrire(rel, tete);
  // Three plain files beside each, so that every folder stays listed by its path.
  for (const auto& [rel, _] : sensibles)
    for (int k = 0; k < 3; ++k)
      ecrire(fs::path(rel).parent_path().string() + "/note-" + fs::path(rel).parent_path().filename().string() + "-" +
                 std::to_string(k) + ".txt",
             "Note de service numéro " + std::to_string(k));
  ecrire("Projets/=cmd.xlsx", "pas un classeur");
  // Payslips in two folders of four: three of four closed to "dsi" hide their
  // folder, two of four leave it listed.
  std::vector<std::string> bulletins;
  for (const auto& [dossier, n] : std::vector<std::pair<std::string, int>>{{"Direction/lot-a", 3},
                                                                           {"Direction/lot-b", 2}})
    for (int k = 0; k < 4; ++k) {
      const std::string rel = dossier + (k < n ? "/bulletin-" : "/note-") + std::to_string(k) + ".txt";
      ecrire(rel, k < n ? "Fiche de paie numéro " + std::to_string(k) + ". Né le 12/03/1985. Net à payer."
                        : "Note de service " + std::to_string(k));
      if (k < n) bulletins.push_back(rel);
    }
  // A name longer than a search is kept.
  const std::string long120(120, 'z');
  ecrire("Projets/a" + long120 + "b.txt", "Compte rendu");

  Execution scan = lancer({"scan", "--racine", racine.string(), "--index", index});
  ASSERT_EQ(scan.code, 0) << scan.sortie << scan.erreurs;
  Execution qualifier = lancer({"qualifier", "--index", index});
  ASSERT_EQ(qualifier.code, 0) << qualifier.sortie << qualifier.erreurs;

  std::vector<sorvane::model::Fichier> fichiers;
  std::map<std::string, std::string> cookies;
  {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s) << s.error().message();
    auto tout = (*s)->ListerFichiers(sorvane::store::FiltreFichiers{});
    ASSERT_TRUE(tout) << tout.error().message();
    fichiers = std::move(tout->first);
    ASSERT_EQ(fichiers.size(), 30u);
    // Every sensitive file was found so, and falls in a protected category.
    std::vector<std::string> proteges = bulletins;
    for (const auto& [rel, _] : sensibles) proteges.push_back(rel);
    for (const auto& rel : proteges) {
      auto f = std::find_if(fichiers.begin(), fichiers.end(),
                            [&](const auto& x) { return x.Chemin == (racine / rel).string(); });
      ASSERT_NE(f, fichiers.end()) << rel;
      EXPECT_FALSE(sorvane::comptes::CategoriesDe(*f).empty()) << rel << " " << f->Etiquette;
    }
    ASSERT_TRUE((*s)->DB().executer("INSERT INTO lots (nom, cree, destination) VALUES ('Lot 3/2026: RH?', 5, '/arch')"));
    ASSERT_TRUE((*s)->Fermer());
  }
  // The same index without accounts, for the console in free mode.
  const std::string libre = (base_ / "libre.db").string();
  fs::copy_file(index, libre);
  if (fs::exists(index + "-wal")) fs::copy_file(index + "-wal", libre + "-wal");
  {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s) << s.error().message();
    auto sessions = sorvane::comptes::NouvellesSessionsDans(s->get());
    for (const auto& role : sorvane::comptes::Roles()) {
      auto c = (*s)->AjouterCompte("lecteur-" + role, role, "");
      ASSERT_TRUE(c);
      auto jeton = sessions->Ouvrir(*c, false);
      ASSERT_TRUE(jeton);
      cookies[role] = "sorvane_session=" + *jeton;
    }
    for (const char* quoi : {"connexion", "mot_de_passe"}) {
      sorvane::model::EntreeJournal e;
      e.Quand = 10;
      e.Quoi = quoi;
      e.Qui = "lecteur-admin";
      ASSERT_TRUE((*s)->Journaliser(e));
    }
    ASSERT_TRUE((*s)->Fermer());
  }
  auto idDe = [&](const std::string& rel) {
    for (const auto& f : fichiers)
      if (f.Chemin == (racine / rel).string()) return f.ID;
    return std::int64_t{0};
  };

  const std::string adresse = "127.0.0.1:" + std::to_string(portLibre());
  const std::string base = "http://" + adresse;
  Lance p({"console", "--index", index, "--adresse", adresse});
  ASSERT_TRUE(p.attendre("Console sur " + base + "\n")) << p.sortie << p.erreurs;

  std::vector<std::string> routes = {"/api/etat",    "/api/fichiers",     "/api/fichiers?tri=nom&sens=DESC",
                                     "/api/dossiers", "/api/journal?quoi=tout", "/api/doublons"};
  for (const auto& r : std::vector<std::string>(routes.begin() + 1, routes.end()))
    routes.push_back(r + (r.find('?') == std::string::npos ? "?" : "&") + "format=csv");
  for (const auto& [rel, _] : sensibles) routes.push_back("/api/fichier?id=" + std::to_string(idDe(rel)));

  const auto cloison = sorvane::comptes::CloisonnementParDefaut();
  for (const auto& role : sorvane::comptes::Roles()) {
    SCOPED_TRACE(role);
    sorvane::comptes::Vue vue{role, false, cloison, {racine.string()}};
    std::vector<const sorvane::model::Fichier*> fermes;
    for (const auto& f : fichiers)
      if (!vue.Bloque(f).empty()) fermes.push_back(&f);
    if (role == "dsi") {
      EXPECT_GE(fermes.size(), 4u);
    }
    for (const auto& route : routes) {
      const Reponse r = lireAvec(base + route, cookies.at(role));
      EXPECT_EQ(r.statut, 200) << route << " " << r.corps << r.erreur;
      EXPECT_TRUE(r.complet) << route;
      for (const auto* f : fermes)
        for (const auto& revele : {f->Nom, f->Chemin})
          EXPECT_EQ(r.corps.find(revele), std::string::npos) << route << " montre " << revele;
      if (route == "/api/fichiers") {
        EXPECT_NE(r.corps.find("\"proteges\":" + std::to_string(fermes.size()) + ","), std::string::npos) << r.corps;
      }
    }
  }

  // The payroll record: masked for "dsi", plain for "direction" with one consultation journalled.
  const std::string fiche = base + "/api/fichier?id=" + std::to_string(idDe(paie));
  const auto masquee = nlohmann::json::parse(lireAvec(fiche, cookies.at("dsi")).corps);
  EXPECT_EQ(masquee["fichier"].value("masque", false), true) << masquee.dump();
  EXPECT_EQ(masquee.dump().find("bulletin-mars.txt"), std::string::npos) << masquee.dump();
  for (const char* cle : {"lecture", "motif", "empreinte"}) EXPECT_FALSE(masquee["fichier"].contains(cle)) << cle;
  EXPECT_EQ(masquee["dossier"].size(), 1u) << masquee.dump();
  EXPECT_TRUE(masquee["dossier"].contains("chemin")) << masquee.dump();
  auto consultations = [&] {
    return nlohmann::json::parse(lireAvec(base + "/api/journal?quoi=consultation", cookies.at("admin")).corps)
        .value("total", -1);
  };
  const int avant = consultations();
  const Reponse claire = lireAvec(fiche, cookies.at("direction"));
  EXPECT_EQ(nlohmann::json::parse(claire.corps)["fichier"].value("masque", false), false) << claire.corps;
  EXPECT_NE(claire.corps.find("bulletin-mars.txt"), std::string::npos) << claire.corps;
  EXPECT_EQ(consultations(), avant + 1);

  // The inventory export: a byte order mark, ";" between cells, CRLF after each
  // row, every file of the share, and a name starting with "=" kept as text.
  const Reponse csv = lireAvec(base + "/api/fichiers?format=csv", cookies.at("admin"));
  ASSERT_TRUE(csv.complet);
  EXPECT_TRUE(csv.corps.starts_with("\xEF\xBB\xBFNom;Emplacement;")) << csv.corps.substr(0, 40);
  std::size_t lignes = 0;
  for (std::size_t i = 0; (i = csv.corps.find('\n', i)) != std::string::npos; ++i, ++lignes)
    EXPECT_EQ(csv.corps[i - 1], '\r');
  EXPECT_EQ(lignes, fichiers.size() + 1);
  EXPECT_NE(csv.corps.find("\r\n'=cmd.xlsx;"), std::string::npos);

  const auto json = [&](const std::string& route, const std::string& role) {
    const Reponse r = lireAvec(base + route, cookies.at(role));
    EXPECT_EQ(r.statut, 200) << route << " " << r.corps;
    return nlohmann::json::parse(r.corps, nullptr, false);
  };
  const auto avec = [&](const std::string& route, const std::string& role) {
    Demande d;
    d.entetes = {"Cookie: " + cookies.at(role)};
    return demander(base + route, d);
  };
  std::string aujourdhui(16, '\0');
  {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    aujourdhui.resize(std::strftime(aujourdhui.data(), aujourdhui.size(), "%Y-%m-%d", &tm));
  }

  // The masked record's rule keeps no reason; an id that is not a number is no file.
  if (masquee["fichier"].contains("regle")) {
    EXPECT_EQ(masquee["fichier"]["regle"].dump().find("Raison"), std::string::npos) << masquee.dump();
  }
  const Echange sansId = avec("/api/fichier?id=abc", "admin");
  EXPECT_EQ(sansId.statut, 404);
  EXPECT_EQ(sansId.corps, "404 page not found\n");

  // The report: the page for admin, its CSV as a dated attachment, refused to "lecture".
  const Echange page = avec("/api/rapport", "admin");
  EXPECT_EQ(page.statut, 200);
  EXPECT_TRUE(page.entete("Content-Type").starts_with("text/html")) << page.entete("Content-Type");
  const Echange rapport = avec("/api/rapport?format=csv", "admin");
  EXPECT_EQ(rapport.statut, 200);
  EXPECT_EQ(rapport.entete("Content-Disposition"), "attachment; filename=\"audit-" + aujourdhui + ".csv\"");
  const Echange refus = avec("/api/rapport", "lecture");
  EXPECT_EQ(refus.statut, 403);
  EXPECT_EQ(refus.corps, "réservé aux rôles qui ouvrent toutes les catégories protégées\n");

  // A lot's export is named after the lot with the forbidden characters replaced,
  // and journaled under that name for the signed-in reader.
  const auto exportsJournalises = [&] { return json("/api/journal?quoi=export", "admin").value("total", -1); };
  const int exportsAvant = exportsJournalises();
  const Echange lot = avec("/api/lot?format=csv", "admin");
  EXPECT_EQ(lot.statut, 200);
  EXPECT_EQ(lot.entete("Content-Disposition"), "attachment; filename=\"lot-Lot 3-2026- RH--" + aujourdhui + ".csv\"");
  EXPECT_TRUE(lot.corps.starts_with("\xEF\xBB\xBFNom;")) << lot.corps.substr(0, 20);
  EXPECT_EQ(exportsJournalises(), exportsAvant + 1);
  EXPECT_EQ(json("/api/journal?quoi=export", "admin")["entrees"][0].value("detail", ""), "lot-Lot 3-2026- RH-");

  // Filters and paging as the list reads them.
  std::string ids = "1";
  for (int i = 2; i <= 5001; ++i) ids += "," + std::to_string(i);
  for (const std::string& q : {std::string("decision=non_qualifie"), "ids=" + ids}) {
    const Echange r = avec("/api/fichiers?" + q, "admin");
    EXPECT_EQ(r.statut, 400) << q.substr(0, 30);
    EXPECT_EQ(r.corps, "filtre inconnu\n");
  }
  const auto parTaille = json("/api/fichiers?tri=taille&sens=DESC", "admin")["lignes"];
  ASSERT_EQ(parTaille.size(), fichiers.size());
  for (std::size_t i = 1; i < parTaille.size(); ++i)
    EXPECT_LE(parTaille[i - 1]["taille"].get<std::int64_t>(), parTaille[i]["taille"].get<std::int64_t>());
  EXPECT_EQ(json("/api/fichiers?decalage=-3", "admin")["decalage"], 0);
  EXPECT_EQ(json("/api/fichiers?q=" + long120 + std::string(10, 'y'), "admin")["total"], 1);

  // Sign-in kinds: never for "dsi", with "tout" for admin.
  for (const std::string route : {"/api/journal", "/api/journal?quoi=tout"}) {
    const auto j = json(route, "dsi");
    for (const auto& e : j["entrees"]) EXPECT_NE(e["quoi"], "connexion") << route;
    EXPECT_FALSE(j["compte"].contains("connexion")) << route;
    EXPECT_FALSE(j["compte"].contains("mot_de_passe")) << route;
  }
  EXPECT_FALSE(json("/api/etat", "dsi")["journal"].contains("connexion"));
  EXPECT_EQ(json("/api/journal?quoi=tout", "admin")["compte"].value("connexion", 0), 1);
  EXPECT_EQ(json("/api/etat", "admin")["journal"].value("mot_de_passe", 0), 1);

  // The dashboard scoped to an entity; an unknown one; a single space is none.
  const auto tout = json("/api/etat", "admin");
  const auto rh = json("/api/etat?entite=RH", "admin");
  EXPECT_EQ(rh["entite"], "RH");
  EXPECT_EQ(rh["resume"]["n"], 12) << "the three folders of four under RH";
  EXPECT_EQ(rh["resume"]["dossiers"], tout["resume"]["dossiers"]) << "the folder count covers the whole index";
  EXPECT_EQ(rh["lots"], tout["lots"]);
  const Echange inconnue = avec("/api/etat?entite=Nulle", "admin");
  EXPECT_EQ(inconnue.statut, 404);
  EXPECT_EQ(inconnue.corps, "entité inconnue\n");
  const auto espace = json("/api/etat?entite=%20", "admin");
  EXPECT_EQ(espace["entite"], "");
  EXPECT_EQ(espace["resume"]["n"], tout["resume"]["n"]);

  // Folders for "dsi": three of four payslips closed hide the folder under its
  // top folder, two of four leave it listed by its path.
  const std::string direction = (racine / "Direction").string();
  const std::string masque = direction + "/Dossier protégé — " + sorvane::comptes::LibelleCategorie("paie");
  std::vector<std::string> chemins;
  const auto dossiers = json("/api/dossiers", "dsi");
  for (const auto& d : dossiers["dossiers"]) chemins.push_back(d.value("chemin", ""));
  EXPECT_NE(std::find(chemins.begin(), chemins.end(), masque), chemins.end()) << nlohmann::json(chemins).dump();
  EXPECT_EQ(std::find(chemins.begin(), chemins.end(), direction + "/lot-a"), chemins.end());
  EXPECT_NE(std::find(chemins.begin(), chemins.end(), direction + "/lot-b"), chemins.end());
  p.arreter();

  // A console without accounts (free mode) journals neither the opened payroll
  // file nor an export.
  const std::string adresseLibre = "127.0.0.1:" + std::to_string(portLibre());
  Lance l({"console", "--index", libre, "--adresse", adresseLibre});
  ASSERT_TRUE(l.attendre("Console sur http://" + adresseLibre + "\n")) << l.sortie << l.erreurs;
  const std::string baseLibre = "http://" + adresseLibre;
  EXPECT_EQ(lireAvec(baseLibre + "/api/fichier?id=" + std::to_string(idDe(paie)), "").statut, 200);
  EXPECT_TRUE(lireAvec(baseLibre + "/api/fichiers?format=csv", "").complet);
  const auto journal = nlohmann::json::parse(lireAvec(baseLibre + "/api/journal?quoi=tout", "").corps);
  EXPECT_FALSE(journal["compte"].contains("consultation")) << journal.dump();
  EXPECT_FALSE(journal["compte"].contains("export")) << journal.dump();
}

}  // namespace
