// The "fiche" command in this process: its query, its refusals, the console
// probe against small loopback servers, and the address printed when a console
// already answers.
#include "fiche.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "texte/texte.h"
#include "texte/requete.h"

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Thirty-two hexadecimal digits, which query escaping leaves unchanged, so the expected addresses
// can append the token as it stands.
const std::string kJeton = "0123456789abcdef0123456789abcdef";

// Covers the escaping that lets a path survive inside a query: a space becomes "+", so a real "+"
// has to become "%2B", and "°" goes out as its two UTF-8 bytes, "%C2%B0". An empty token leaves
// out the "jeton" key altogether instead of sending it without a value.
TEST(Fiche, Requete) {
  struct Cas {
    std::string cle, chemin, jeton, attendu;
  } cas[] = {
      {"chemin", "/srv/partage/Compta 2024/facture n°3.pdf", "",
       "chemin=%2Fsrv%2Fpartage%2FCompta+2024%2Ffacture+n%C2%B03.pdf"},
      {"chemin", "/srv/a&b=c+d?#e", kJeton, "chemin=%2Fsrv%2Fa%26b%3Dc%2Bd%3F%23e&jeton=" + kJeton},
      {"fiche", "/srv/x.txt", kJeton, "fiche=%2Fsrv%2Fx.txt&jeton=" + kJeton},
      {"fiche", "/srv/x.txt", "", "fiche=%2Fsrv%2Fx.txt"},
  };
  for (const Cas& c : cas) EXPECT_EQ(requeteFiche(c.cle, c.chemin, c.jeton), c.attendu) << c.chemin;
}

// Runs a whole command line through the same table and executer as main, with both streams and the
// message boxes captured. The context refers to out and err, and its callback reaches boites
// through this, so those members are declared before it and a Banc must stay where it was built.
struct Banc {
  std::ostringstream out, err;
  std::vector<std::string> boites;
  Contexte c{out, err, false, {}, [this](const std::string& t) { boites.push_back(t); }};
  int lancer(const Args& args) { return executer(args, table(), c); }
};

// In the last case "--index" comes after the path and the command is still refused: options
// written after the first path count as further paths. The refusal comes before any window or
// console is started.
TEST(Fiche, ExactlyOnePath) {
  for (const Args& args : {Args{"fiche"}, Args{"fiche", "a", "b"}, Args{"fiche", "--sans-navigateur"},
                           Args{"fiche", "--sans-navigateur", "a", "--index", "x.db"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Banc b;
    EXPECT_EQ(b.lancer(args), 1);
    EXPECT_EQ(b.out.str(), "");
    EXPECT_EQ(b.err.str(), "erreur : donne le chemin d'un fichier\n");
    EXPECT_EQ(b.boites, std::vector<std::string>{"Sorvane ne s'ouvre pas.\n\ndonne le chemin d'un fichier"});
  }
}

// A loopback server on a free port: each connection gets `reponse` once a
// request came; with an empty one, it stays silent for 1.5 s.
class Serveur {
 public:
  // Port 0, left by the zeroed address, makes the kernel pick a free port, which getsockname then
  // reads back for adresse. The thread starts last because it uses the listening socket.
  explicit Serveur(std::string reponse) : reponse_(std::move(reponse)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    adresse = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    fil_ = std::thread([this] { servir(); });
  }
  // The socket is closed only after the join, since the thread still polls it until it sees fin_.
  ~Serveur() {
    fin_ = true;
    fil_.join();
    ::close(fd_);
  }
  std::string adresse;
  std::atomic<int> requetes{0};
  // What the first recv of the first request returned, stored before the reply is sent; later
  // requests leave it alone.
  std::string premiere;

 private:
  void servir() {
    while (!fin_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to fin_ regularly; a blocking accept would leave the
      // destructor waiting in join when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char tampon[2048];
      const ssize_t n = ::recv(c, tampon, sizeof tampon, 0);
      // A connection closed without sending a byte is not counted. The post-increment is 0 for the
      // first request only, which is the one kept.
      if (n > 0 && requetes++ == 0) premiere.assign(tampon, static_cast<std::size_t>(n));
      // The client may already have hung up; without MSG_NOSIGNAL the resulting SIGPIPE would end
      // the test program.
      if (!reponse_.empty()) (void)!::send(c, reponse_.data(), reponse_.size(), MSG_NOSIGNAL);
      // 30 waits of 50 ms make the 1.5 s of silence, well past the probe's 700 ms. Checking fin_
      // at each turn spares the destructor the rest of it.
      for (int i = 0; reponse_.empty() && i < 30 && !fin_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(c);
    }
  }
  std::string reponse_;
  int fd_ = -1;
  std::atomic<bool> fin_{false};
  std::thread fil_;
};

TEST(Fiche, ConsoleRepondOnAnyHttpAnswerOnly) {
  {
    Serveur s("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnon");
    EXPECT_TRUE(consoleRepond(s.adresse));
    EXPECT_TRUE(s.premiere.starts_with("GET /api/etat HTTP/1.1\r\n")) << s.premiere;
  }
  // The temporary server is destroyed at the end of the statement that copies its address, which
  // leaves a port where nothing listens any more.
  std::string ferme;
  { ferme = Serveur("").adresse; }
  EXPECT_FALSE(consoleRepond(ferme));
  Serveur muet("");
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_FALSE(consoleRepond(muet.adresse));
  const auto duree = std::chrono::steady_clock::now() - debut;
  // The lower bound shows that the probe really waited for its 700 ms limit, with 50 ms of
  // tolerance; the upper one shows that it gave up by itself, before the server's 1.5 s of silence
  // ended.
  EXPECT_GE(duree, std::chrono::milliseconds(650));
  EXPECT_LT(duree, std::chrono::milliseconds(1500));
}

TEST(Fiche, AnsweringConsolePrintsTheCardAddressAndStartsNothing) {
  // Under the build folder: /tmp may keep no user attributes.
  const fs::path dossier = fs::current_path() / ("fiche-test-" + std::to_string(::getpid()));
  fs::remove_all(dossier);
  fs::create_directories(dossier / "Compta 2024");
  const fs::path marque = dossier / "Compta 2024" / "n°1 & co.txt", nu = dossier / "nu.txt";
  { std::ofstream(marque) << "a"; }
  { std::ofstream(nu) << "b"; }
  // The token is placed directly in the file's extended attribute, where the command will read it.
  // A file system that refuses such attributes skips the test, after removing the folder because
  // the removal at the end is not reached.
  if (::setxattr(marque.c_str(), "user.sorvane.jeton", kJeton.data(), kJeton.size(), 0) != 0) {
    fs::remove_all(dossier);
    GTEST_SKIP() << "attributs étendus refusés ici";
  }
  Serveur s("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const std::string base = "http://" + s.adresse + "/?fiche=";
  // Escapes the folder under a throwaway key, then drops the two characters "x=" to keep the value
  // alone.
  const std::string echappe = texte::requete({{"x", dossier.string()}}).substr(2);
  struct Cas {
    Args args;
    std::string attendu;
  } cas[] = {
      {{"fiche", "--sans-navigateur", "--adresse", s.adresse, marque.string()},
       base + echappe + "%2FCompta+2024%2Fn%C2%B01+%26+co.txt&jeton=" + kJeton + "\n"},
      // Made absolute and clean from the current folder.
      {{"fiche", "--sans-navigateur", "--adresse", s.adresse, "./" + dossier.filename().string() + "/x/../nu.txt/"},
       base + echappe + "%2Fnu.txt\n"},
      // A missing file has no token: its card is asked by path.
      {{"fiche", "--sans-navigateur", "--adresse", s.adresse, (dossier / "absent").string()},
       base + echappe + "%2Fabsent\n"},
  };
  int requetes = 0;
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Banc b;
    EXPECT_EQ(b.lancer(c.args), 0) << b.err.str();
    EXPECT_EQ(b.out.str(), c.attendu);
    EXPECT_EQ(b.err.str(), "");
    EXPECT_EQ(s.requetes, ++requetes);  // one probe, no console started
  }
  fs::remove_all(dossier);
}

}  // namespace
}  // namespace sorvane::cmd
