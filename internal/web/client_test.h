// What the console server tests share: an index in a temporary folder, a
// server started on a loopback port chosen by the system (or on any listener),
// a raw HTTP client over a socket and libcurl for HTTPS and real curl uploads.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "comptes/comptes.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {

using namespace std::chrono_literals;

// One answer as read from the wire.
struct Lu {
  int statut = 0;
  std::multimap<std::string, std::string> entetes;  // names lower-cased
  std::string corps;
  bool complet = false;  // the body arrived whole (chunked: its closing chunk)

  std::string entete(const std::string& nom) const {
    auto it = entetes.find(texte::minuscules(nom));
    return it == entetes.end() ? "" : it->second;
  }
  bool a(const std::string& nom) const { return entetes.count(texte::minuscules(nom)) > 0; }
};

// Parses a whole answer (status line, headers, body by length or chunks).
inline Lu analyser(const std::string& brut) {
  Lu r;
  auto fin = brut.find("\r\n\r\n");
  if (fin == std::string::npos || brut.size() < 12) return r;
  r.statut = std::stoi(brut.substr(9, 3));
  std::string tete = brut.substr(0, fin);
  std::size_t i = tete.find("\r\n");
  while (i != std::string::npos && i < tete.size()) {
    std::size_t j = tete.find("\r\n", i + 2);
    std::string ligne = tete.substr(i + 2, j == std::string::npos ? std::string::npos : j - i - 2);
    auto deux = ligne.find(':');
    if (deux != std::string::npos)
      r.entetes.emplace(texte::minuscules(ligne.substr(0, deux)), std::string(texte::rogner(ligne.substr(deux + 1))));
    i = j;
  }
  std::string reste = brut.substr(fin + 4);
  if (texte::minuscules(r.entete("Transfer-Encoding")) == "chunked") {
    std::size_t p = 0;
    for (;;) {
      auto eol = reste.find("\r\n", p);
      if (eol == std::string::npos) break;
      std::size_t n = std::stoul(reste.substr(p, eol - p), nullptr, 16);
      if (n == 0) {
        r.complet = true;
        break;
      }
      if (eol + 2 + n > reste.size()) {
        r.corps += reste.substr(eol + 2);
        break;
      }
      r.corps += reste.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
  } else {
    std::size_t n = r.a("Content-Length") ? std::stoul(r.entete("Content-Length")) : reste.size();
    r.corps = reste.substr(0, n);
    r.complet = reste.size() >= n;
  }
  return r;
}

// A connected client socket, closed with the object.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  static Client tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return Client(fd);
  }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // False when the peer closed or reset.
  bool envoyer(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what arrives within the delay; true when the peer closed (or reset).
  bool lire(std::string& dans, std::chrono::milliseconds delai, std::size_t max = SIZE_MAX) {
    auto fin = std::chrono::steady_clock::now() + delai;
    char b[65536];
    while (dans.size() < max) {
      auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
      if (reste.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(reste.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, b, std::min(sizeof b, max - dans.size()), 0);
      if (n <= 0) return true;
      dans.append(b, static_cast<std::size_t>(n));
    }
    return false;
  }
  // Sends a request and reads until the server closes (the request should ask it). The long
  // default wait only matters when a test fails: password hashing under the sanitizers is slow.
  Lu demander(const std::string& requete, std::chrono::milliseconds delai = 60s) {
    envoyer(requete);
    std::string brut;
    lire(brut, delai);
    return analyser(brut);
  }
  // Reads one answer of a kept-alive connection (known length only; `tete`: the answer to HEAD).
  Lu uneReponse(std::chrono::milliseconds delai = 60s, bool tete = false) {
    auto limite = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < limite) {
      auto fin = tampon_.find("\r\n\r\n");
      if (fin != std::string::npos) {
        Lu r = analyser(tampon_);
        std::size_t n = !tete && r.a("Content-Length") ? std::stoul(r.entete("Content-Length")) : 0;
        if (tampon_.size() >= fin + 4 + n) {
          r.corps = tampon_.substr(fin + 4, n);
          tampon_.erase(0, fin + 4 + n);
          return r;
        }
      }
      if (lire(tampon_, 50ms, tampon_.size() + 65536)) break;
    }
    return analyser(tampon_);
  }

 private:
  int fd_ = -1;
  std::string tampon_;
};

// A request text: method, path, extra header lines (each ending "\r\n"), body.
inline std::string requete(std::string_view methode, std::string_view chemin, std::string_view entetes = "",
                           std::string_view corps = "", bool fermer = true, std::string_view hote = "127.0.0.1") {
  std::string s = std::string(methode) + " " + std::string(chemin) + " HTTP/1.1\r\nHost: " + std::string(hote) + "\r\n";
  s += entetes;
  if (!corps.empty() || methode == "POST") s += "Content-Length: " + std::to_string(corps.size()) + "\r\n";
  if (fermer) s += "Connection: close\r\n";
  s += "\r\n";
  s += corps;
  return s;
}

// The five security headers, exactly.
inline void verifierEntetes(const Lu& r) {
  EXPECT_EQ(r.entete("Cache-Control"), "no-store");
  EXPECT_EQ(r.entete("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.entete("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.entete("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.entete("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
            "frame-ancestors 'none'");
}

// The password of the accounts the tests make.
inline constexpr std::string_view kMotDePasseEssai = "Bonjour-2026";

// An index in a fresh temporary folder and a console served from it, with the
// requests, accounts and journal reads the console tests share.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dossier_ = std::filesystem::temp_directory_path() /
               ("web-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dossier_);
    std::filesystem::create_directories(dossier_);
    auto s = store::Ouvrir((dossier_ / "index.db").string());
    ASSERT_TRUE(s) << s.error().message();
    index_ = std::move(*s);
  }
  void TearDown() override {
    arreter();
    if (index_) (void)index_->Fermer();
    std::filesystem::remove_all(dossier_);
  }

  // Serves on the listener (a loopback TCP one by default) with extra routes.
  void demarrer(Options o = {}, Limites l = {}, std::function<void(serveur&)> routes = {},
                std::shared_ptr<Ecoute> ecoute = nullptr) {
    if (!ecoute) {
      auto e = EcouterTCP("127.0.0.1:0");
      ASSERT_TRUE(e) << e.error().message();
      ecoute = std::move(*e);
    }
    ecoute_ = ecoute;
    o.Adresse = ecoute->Adresse();
    // The tests stand for clients behind a reverse proxy on the loopback: they
    // choose their address with "X-Forwarded-For".
    if (o.Proxy.empty()) o.Proxy = "127.0.0.1";
    port_ = std::stoi(o.Adresse.substr(o.Adresse.rfind(':') + 1));
    auto srv = construire(*index_, o);
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = srv->get();
    (*srv)->limites = l;
    if (routes) routes(**srv);
    std::shared_ptr<serveur> partage(std::move(*srv));
    fil_ = std::thread([this, partage, ecoute] { fin_ = servir(partage, ecoute); });
  }
  void arreter() {
    if (ecoute_) ecoute_->Fermer();
    if (fil_.joinable()) fil_.join();
    ecoute_.reset();
    srv_ = nullptr;
  }

  Client client() { return Client::tcp(port_); }
  // The journal entries of one kind, newest first (among the last 1000).
  std::vector<model::EntreeJournal> journal(std::string_view quoi) {
    std::vector<model::EntreeJournal> r;
    auto j = index_->Journal(1000);
    EXPECT_TRUE(j);
    for (const auto& e : *j)
      if (e.Quoi == quoi) r.push_back(e);
    return r;
  }

  // A request on a new connection; a POST says its body is JSON.
  Lu demander(std::string_view methode, std::string_view chemin, std::string_view corps = "",
              std::string entetes = "") {
    if (methode == "POST") entetes = "Content-Type: application/json\r\n" + entetes;
    return client().demander(requete(methode, chemin, entetes, corps));
  }
  Lu poster(std::string_view chemin, const nlohmann::json& corps, std::string entetes = "") {
    return demander("POST", chemin, corps.dump(), std::move(entetes));
  }
  static nlohmann::json json(const Lu& r) { return nlohmann::json::parse(r.corps, nullptr, false); }

  // An account as `sorvane compte ajouter` makes it, with the tests' password.
  comptes::Compte ajouter(std::string email, std::string nom, std::string role) {
    auto h = comptes::Hacher(kMotDePasseEssai);
    EXPECT_TRUE(h);
    auto c = index_->AjouterCompteEmail(email, nom, role, *h, "");
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return *c;
  }
  // An account with a session opened on the served console; gives the session cookie header.
  std::string session(const std::string& nom, const std::string& role) {
    auto c = index_->AjouterCompte(nom, role, "$argon2id$inutilise");
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    EXPECT_TRUE(srv_);
    auto jeton = srv_->sessions->Ouvrir(*c, false);
    EXPECT_TRUE(jeton);
    return "Cookie: sorvane_session=" + *jeton + "\r\n";
  }

  std::filesystem::path dossier_;
  std::unique_ptr<store::Store> index_;
  std::shared_ptr<Ecoute> ecoute_;
  std::thread fil_;
  Resultat<void> fin_;
  int port_ = 0;
  serveur* srv_ = nullptr;  // the console served, while it is
};

}  // namespace sorvane::web
