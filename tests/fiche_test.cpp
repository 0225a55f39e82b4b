// "fiche --sans-navigateur" as a user runs it after "scan --jeton": the card's
// address printed, a console started in the background that outlives the
// command, and no second console on the next run.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "programme.h"
#include "service_outils.h"

namespace {

namespace fs = std::filesystem;

// The status and body of a GET, with HTTP Basic credentials when given; status 0 without an answer.
std::pair<long, std::string> obtenir(const std::string& url, const std::string& identifiants = "") {
  std::string corps;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!identifiants.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, identifiants.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* x, size_t t, size_t n, void* c) {
    static_cast<std::string*>(c)->append(x, t * n);
    return t * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &corps);
  long statut = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &statut);
  curl_easy_cleanup(h);
  return {statut, corps};
}

// A path as the address's query carries it: every byte but letters, digits and "-_.~" as %XX.
std::string echapper(const std::string& s) {
  std::string r;
  char b[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", c);
      r += b;
    }
  }
  return r;
}

// The processes whose command line is the console of that index and address.
std::vector<pid_t> consoles(const std::string& index, const std::string& adresse) {
  const std::string voulu = std::string("console") + '\0' + "--index" + '\0' + index + '\0' + "--adresse" + '\0' +
                            adresse + '\0';
  std::vector<pid_t> r;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string nom = e.path().filename();
    if (nom.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    const std::string ligne = o.str();
    if (ligne.find('\0') != std::string::npos && ligne.substr(ligne.find('\0') + 1) == voulu)
      r.push_back(std::stoi(nom));
  }
  return r;
}

// The session of a process, read from /proc/<pid>/stat.
long session(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  std::istringstream champs(stat.substr(stat.rfind(')') + 2));
  char etat;
  long parent, groupe, s = -1;
  champs >> etat >> parent >> groupe >> s;
  return s;
}

TEST(Fiche, SansNavigateurStartsOneDetachedConsoleAndPrintsTheCardAddress) {
  // Under the build folder: /tmp may keep no user attributes.
  const fs::path dossier = fs::current_path() / ("fiche-bout-" + std::to_string(::getpid()));
  fs::remove_all(dossier);
  fs::create_directories(dossier / "racine");
  const std::string racine = (dossier / "racine").string(), index = (dossier / "index.db").string();
  const std::string note = racine + "/note.txt", autre = (dossier / "autre.txt").string();
  { std::ofstream(note) << "compte rendu"; }
  { std::ofstream(autre) << "hors inventaire"; }
  if (::setxattr(racine.c_str(), "user.sorvane.essai", "1", 1, 0) != 0) {
    fs::remove_all(dossier);
    GTEST_SKIP() << "attributs étendus refusés par ce volume";
  }
  Execution scan = lancer({"scan", "--racine", racine, "--index", index, "--jeton"});
  ASSERT_EQ(scan.code, 0) << scan.erreurs;
  char jeton[64] = {};
  ASSERT_EQ(::getxattr(note.c_str(), "user.sorvane.jeton", jeton, sizeof jeton), 32);

  const std::string adresse = "127.0.0.1:" + std::to_string(portLibre());
  // The index named relative to the current folder reaches the console as an absolute path.
  const std::string relatif = fs::relative(index).string();
  Execution e = lancer({"fiche", "--sans-navigateur", "--index", relatif, "--adresse", adresse, note});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  const std::string lien = "http://" + adresse + "/?fiche=" + echapper(note) + "&jeton=" + std::string(jeton);
  EXPECT_EQ(e.sortie, lien + "\n");
  EXPECT_EQ(e.erreurs, "");

  auto lancees = consoles(index, adresse);
  ASSERT_EQ(lancees.size(), 1u);
  const pid_t console = lancees[0];
  EXPECT_EQ(session(console), console);  // its own session: the launching shell's end does not reach it
  auto page = obtenir(lien);
  EXPECT_EQ(page.first, 200);
  EXPECT_NE(page.second.find("<html"), std::string::npos);

  // A second run finds the console answering; a file without token has no "jeton".
  Execution f = lancer({"fiche", "--sans-navigateur", "--index", index, "--adresse", adresse, autre});
  EXPECT_EQ(f.code, 0) << f.erreurs;
  EXPECT_EQ(f.sortie, "http://" + adresse + "/?fiche=" + echapper(autre) + "\n");
  EXPECT_EQ(consoles(index, adresse), lancees);

  ::kill(console, SIGTERM);
  for (int i = 0; i < 100 && !consoles(index, adresse).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::remove_all(dossier);
}

// A console started for a card on an address beyond the machine asks a password:
// the person is given the one it asks, which never shows on its command line.
TEST(Fiche, SansNavigateurSurLeReseauDonneLeMotDePasseDeLaConsole) {
  const fs::path dossier = fs::current_path() / ("fiche-reseau-" + std::to_string(::getpid()));
  fs::remove_all(dossier);
  fs::create_directories(dossier);
  const std::string index = (dossier / "index.db").string(), note = (dossier / "note.txt").string();
  { std::ofstream(note) << "compte rendu"; }
  const std::string port = std::to_string(portLibre()), adresse = "0.0.0.0:" + port;
  Execution e = lancer({"fiche", "--sans-navigateur", "--index", index, "--adresse", adresse, note});
  const auto lancees = consoles(index, adresse);
  // The consoles it started end with the test, whatever fails.
  struct Fin {
    const std::vector<pid_t>& pids;
    std::function<bool()> restantes;
    fs::path dossier;
    ~Fin() {
      for (pid_t p : pids) ::kill(p, SIGTERM);
      for (int n = 0; n < 100 && restantes(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      fs::remove_all(dossier);
    }
  } fin{lancees, [&] { return !consoles(index, adresse).empty(); }, dossier};
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(e.sortie, "http://" + adresse + "/?fiche=" + echapper(note) + "\n");
  const std::string marque = "    mot de passe : ";
  const auto i = e.erreurs.find(marque);
  ASSERT_NE(i, std::string::npos) << e.erreurs;
  const std::string mdp = e.erreurs.substr(i + marque.size(), e.erreurs.find('\n', i) - i - marque.size());
  EXPECT_TRUE(e.erreurs.starts_with("La console démarrée est exposée au réseau : sans compte dans l'index, elle "
                                    "demande ce mot de passe.\n\n    utilisateur : sorvane\n"))
      << e.erreurs;
  EXPECT_GE(mdp.size(), 16u);

  ASSERT_EQ(lancees.size(), 1u);
  const std::string api = "http://127.0.0.1:" + port + "/api/etat";
  EXPECT_EQ(obtenir(api).first, 401);
  EXPECT_EQ(obtenir(api, "sorvane:" + mdp).first, 200);
  EXPECT_EQ(obtenir(api, "sorvane:" + mdp + "x").first, 401);
  std::ifstream f("/proc/" + std::to_string(lancees[0]) + "/cmdline", std::ios::binary);
  std::ostringstream ligne;
  ligne << f.rdbuf();
  EXPECT_EQ(ligne.str().find(mdp), std::string::npos);
}

}  // namespace
