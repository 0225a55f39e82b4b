// Serving: the same requests over TCP, TLS and socket pairs; the reply
// conventions on the wire; and the hostile clients (slow header, stalled body,
// oversized body, idle keep-alive, stalled reader, too many connections), with
// the time limits scaled down.
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "client_test.h"
#include "service/service.h"

namespace sorvane::web {
namespace {

// Limits short enough for tests; the defaults are checked apart.
Limites courtes() {
  // The connection cap keeps its default and only the four delays shrink to 300 ms. Tests using
  // these limits accept a cut from 250 ms on, or 150 ms for the idle case, to leave slack for
  // timers.
  Limites l;
  l.entete = 300ms;
  l.corps = 300ms;
  l.repos = 300ms;
  l.ecriture = 300ms;
  return l;
}

// No server runs here. LesConnexionsAuReposCedentLaPlace reads the cap from Limites, but
// PasPlusDe512Connexions repeats 512 by hand, so a change of the default has to reach both.
TEST(Limites, ValeursParDefaut) {
  Limites l;
  EXPECT_EQ(l.entete, 10s);
  EXPECT_EQ(l.corps, 30s);
  EXPECT_EQ(l.repos, 120s);
  EXPECT_EQ(l.ecriture, 60s);
  EXPECT_EQ(l.connexions, 512);
}

// ---- Reply conventions, without a connection

TEST(Reponses, Conventions) {
  {
    Reponse w;
    // ordered_json keeps insertion order, so "b" stays before "a". The bytes FF and FE are not
    // valid UTF-8: each becomes U+FFFD (EF BF BD) instead of making the serialization throw, and a
    // newline ends the body.
    envoyer(w, nlohmann::ordered_json{{"b", std::string("\xff\xfe")}, {"a", 1}});
    EXPECT_EQ(w.statut(), 200u);
    EXPECT_EQ(w.corps(), "{\"b\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"a\":1}\n");
    EXPECT_EQ(w.entetes()[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(w.entetes()[http::field::cache_control], "no-store");
  }
  {
    Reponse w;
    envoyerCode(w, 409, nlohmann::json{{"erreur", "installation déjà faite"}});
    EXPECT_EQ(w.statut(), 409u);
    EXPECT_EQ(w.corps(), "{\"erreur\":\"installation déjà faite\"}\n");
    EXPECT_EQ(w.entetes()[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(w.entetes()[http::field::cache_control], "no-store");
  }
  {
    Reponse w;
    // With nothing to report, erreur returns false and leaves the reply untouched; with a failed
    // Resultat it writes the 500 and returns true. A handler can therefore test it and return at
    // once.
    EXPECT_FALSE(erreur(w, nullptr));
    EXPECT_EQ(w.corps(), "");
    Resultat<int> r = echec("index illisible");
    EXPECT_TRUE(erreur(w, r));
    EXPECT_EQ(w.statut(), 500u);
    EXPECT_EQ(w.corps(), "index illisible\n");
    EXPECT_EQ(w.entetes()[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(w.entetes()["X-Content-Type-Options"], "nosniff");
  }
  {
    Reponse w;
    Requete r;
    r.message.method(http::verb::delete_);
    // The FAIL() in the inner handler proves that a refused method never reaches it. The Allow
    // value follows the order of the list given here.
    methodes({"GET", "POST"}, "méthode non acceptée", [](Reponse&, Requete&) { FAIL(); })(w, r);
    EXPECT_EQ(w.statut(), 405u);
    EXPECT_EQ(w.entetes()[http::field::allow], "GET, POST");
    EXPECT_EQ(w.corps(), "méthode non acceptée\n");
  }
  {
    Reponse w;
    // A Max-Age of 0 makes the browser drop the cookie, while nullopt leaves the attribute out and
    // gives a session cookie. The last flag decides on "Secure", as the two expected strings show.
    poserCookie(w, Cookie{"sorvane_session", "", "/", 0, true, "Strict", true});
    poserCookie(w, Cookie{"sorvane_installation", "abc", "/", std::nullopt, true, "Strict", false});
    std::vector<std::string> c;
    // Each cookie has its own Set-Cookie field and operator[] would return only the first, so the
    // loop walks on from the first match and filters by name.
    for (auto it = w.entetes().find(http::field::set_cookie); it != w.entetes().end(); ++it)
      if (it->name() == http::field::set_cookie) c.emplace_back(it->value());
    EXPECT_EQ(c, (std::vector<std::string>{"sorvane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict",
                                           "sorvane_installation=abc; Path=/; HttpOnly; SameSite=Strict"}));
  }
}

TEST(Requetes, CheminParametresCookies) {
  Requete r;
  // Covers decoding and lookup: %2F becomes a slash in the path, "+" a space, %C3%A9 an "é". The
  // first "q" wins over the second, and "vide" without "=" is present but empty, unlike an absent
  // name, which gives nullopt.
  r.message.target("/api/fichiers%2Fx?tri=nom&decalage=100&q=a+b%C3%A9&q=second&vide");
  r.message.insert(http::field::cookie, "a=1; sorvane_session=premier; sorvane_session=second");
  // A second Cookie field checks that the lookup spans fields and still returns the first match,
  // "premier".
  r.message.insert(http::field::cookie, "sorvane_session=troisieme");
  ASSERT_TRUE(r.preparer());
  EXPECT_EQ(r.chemin(), "/api/fichiers/x");
  EXPECT_EQ(r.parametre("tri"), "nom");
  EXPECT_EQ(r.parametre("q"), "a bé");
  EXPECT_EQ(r.parametre("vide"), "");
  EXPECT_EQ(r.parametre("absent"), std::nullopt);
  EXPECT_EQ(r.cookie("sorvane_session"), "premier");
  EXPECT_EQ(r.cookie("b"), std::nullopt);
  Requete mal;
  // "zz" is not a pair of hex digits, so preparer fails; RequeteIllisible checks that the same
  // target gives a 400 on the wire.
  mal.message.target("/api/%zz");
  EXPECT_FALSE(mal.preparer());
}

// ---- Routes of the serving tests

struct Bloqueur {
  // Guards the counters and the flag below, which the handlers of /api/bloque share with the test
  // thread.
  std::mutex m;
  std::condition_variable cv;
  // actifs counts the handlers now waiting, max the highest value actifs has reached, servis those
  // that have left the wait.
  int actifs = 0, max = 0, servis = 0;
  bool lache = false;
};

// Timing of /api/flux, written by the handler and read by the test under m: echec minus dernier is
// how long the server waited on a reader that made no progress.
struct Flux {
  std::mutex m;
  std::chrono::steady_clock::time_point dernier{}, echec{};
  bool aEchoue = false;
};

// Builds the function that demarrer applies to the server. The shared pointers are captured by
// value, so the handlers keep them alive. Without b the route /api/bloque does not exist; without
// f the stream runs untimed.
std::function<void(serveur&)> routes(std::shared_ptr<Bloqueur> b = nullptr, std::shared_ptr<Flux> f = nullptr) {
  return [b, f](serveur& s) {
    // 4096 is the body cap of this route. Past it the handler still runs, with tropLong set, and
    // answers its own 400; the tests expect "(0)" there because no part of the body is handed
    // over.
    s.route("/api/essai", 4096, [](Reponse& w, Requete& r) {
      if (r.tropLong) return refuser(w, 400, "corps trop long (" + std::to_string(r.corps().size()) + ")");
      envoyer(w, nlohmann::ordered_json{{"recu", r.corps().size()}});
    });
    s.route("/api/qui", kSansCorps, [](Reponse& w, Requete& r) {
      envoyer(w, nlohmann::ordered_json{{"adresse", adresseDe(r)}, {"https", https(r)}});
    });
    s.route("/api/panne", kSansCorps, [](Reponse&, Requete&) { throw std::runtime_error("panne"); });
    s.route("/api/coupe", kSansCorps, [](Reponse& w, Requete&) {
      // The first chunk sends the 200 and its headers, so abandoning afterwards can only show as a
      // missing final chunk, not as an error status.
      w.morceau("début");
      w.abandonner();
    });
    s.route("/api/flux", kSansCorps, [f](Reponse& w, Requete& r) {
      const std::string bloc(64 * 1024, 'x');
      // Without "n" the stream is 2^20 blocks of 64 KiB, or 64 GiB: in practice it ends only when
      // a write fails.
      const int n = r.parametre("n") ? std::stoi(*r.parametre("n")) : 1 << 20;
      for (int i = 0; i < n; ++i) {
        if (!w.morceau(bloc)) {
          if (f) {
            // The lock is taken after morceau returns, not around it: a write to a stalled client
            // can block, and the test polls the same mutex meanwhile.
            std::lock_guard l(f->m);
            f->echec = std::chrono::steady_clock::now();
            f->aEchoue = true;
          }
          return;
        }
        if (f) {
          std::lock_guard l(f->m);
          f->dernier = std::chrono::steady_clock::now();
        }
      }
    });
    if (b)
      s.route("/api/bloque", kSansCorps, [b](Reponse& w, Requete&) {
        std::unique_lock l(b->m);
        // The increment and the new maximum happen under one lock, so max cannot miss a peak. The
        // notification then wakes the test waiting for 512 active handlers.
        b->max = std::max(b->max, ++b->actifs);
        b->cv.notify_all();
        // The wait frees the mutex so other handlers can enter. After 20 s it gives up and answers
        // anyway, so a failed test does not leave handlers blocked forever.
        b->cv.wait_for(l, 20s, [&] { return b->lache; });
        --b->actifs;
        ++b->servis;
        // Unlocked before the answer is written, so a slow client cannot hold up the other
        // handlers or the test.
        l.unlock();
        envoyer(w, nlohmann::ordered_json{{"ok", true}});
      });
  };
}

// ---- libcurl

struct RepCurl {
  // Stays 0 when no HTTP answer arrived; code then tells why the transfer failed.
  long statut = 0;
  std::string corps, entetes;
  CURLcode code = CURLE_OK;
};

// libcurl hands over data in pieces and takes any return value other than the piece's size as an
// error. The same function collects body and headers, each into the string passed as s.
std::size_t ajouter(char* p, std::size_t t, std::size_t n, void* s) {
  static_cast<std::string*>(s)->append(p, t * n);
  return t * n;
}

RepCurl curler(const std::string& url, const std::string& methode = "GET", std::vector<std::string> entetes = {},
               const std::string& corps = "") {
  RepCurl r;
  CURL* c = curl_easy_init();
  curl_slist* liste = nullptr;
  // curl_slist_append copies the text and returns the head of the list, which starts as null for
  // an empty list.
  for (const auto& e : entetes) liste = curl_slist_append(liste, e.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, liste);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ajouter);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.corps);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ajouter);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.entetes);
  // The TLS test generates its certificate on the spot, so peer and host name checks are turned
  // off for this client.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with a process running
  // server threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Any method other than "POST" is sent as a GET, and corps is then ignored.
  if (methode == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so corps must live until the transfer ends. The
    // explicit size avoids a strlen, which would stop at a NUL byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, corps.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corps.size()));
  }
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.statut);
  // The list has to outlive curl_easy_perform, which reads the headers from it.
  curl_slist_free_all(liste);
  curl_easy_cleanup(c);
  return r;
}

// ---- A listener of socket pairs, as the window's in-memory one hands them over

class EcoutePaires final : public Ecoute {
 public:
  // Blocks until a pair is queued or the listener closes; closing wins over anything queued. A
  // descriptor taken here has left the queue, so Fermer will not close it. The made-up peer
  // address is what /api/qui reports as 127.0.0.1.
  Resultat<Connexion> Accepter() override {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return ferme_ || !file_.empty(); });
    if (ferme_) return echec("écoute fermée");
    int fd = file_.front();
    file_.pop_front();
    return Connexion{plateforme::Descripteur(fd), "127.0.0.1:0"};
  }
  // Closes the server ends nobody accepted, so their clients see an end of stream. Emptying the
  // queue keeps a second call from closing them twice, and the wake-up lets a blocked Accepter
  // return its error.
  void Fermer() override {
    std::lock_guard l(m_);
    ferme_ = true;
    for (int fd : file_) ::close(fd);
    file_.clear();
    cv_.notify_all();
  }
  // No socket is bound to this address. It matters in ServirSurLAdresseDeLEcoute, where a loopback
  // address is needed for installation mode.
  std::string Adresse() const override { return "127.0.0.1:8099"; }
  std::shared_ptr<taches::Registre> Registre() const override { return registre_; }

  // One end is queued for Accepter, the other goes to the client, which can write at once: the
  // kernel buffers the bytes until the server accepts. EXPECT is used because ASSERT cannot appear
  // in a function that returns a value.
  Client connecter() {
    int p[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    std::lock_guard l(m_);
    file_.push_back(p[0]);
    cv_.notify_all();
    return Client(p[1]);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Raw descriptors not yet accepted, to be closed by this class as long as they stay here;
  // guarded by m_, like ferme_.
  std::deque<int> file_;
  bool ferme_ = false;
  std::shared_ptr<taches::Registre> registre_ = std::make_shared<taches::Registre>();
};

class Transports : public Console {};

TEST_F(Transports, TCPAvecCurl) {
  demarrer({}, {}, routes());
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  RepCurl r = curler(base + "/api/installation");
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, "{\"installation\":false}\n");
  // The last address of the list is the one kept. A proxy appends the peer it saw at the end,
  // while earlier entries may be whatever the client sent.
  RepCurl q = curler(base + "/api/qui", "GET", {"X-Forwarded-For: 203.0.113.9, 10.0.0.1"});
  EXPECT_EQ(q.corps, "{\"adresse\":\"10.0.0.1\",\"https\":false}\n");
  // curl asks "100 Continue" above 1 KiB; a body within the cap is read whole.
  RepCurl p = curler(base + "/api/essai", "POST", {"Content-Type: application/json"}, std::string(3000, ' '));
  EXPECT_EQ(p.statut, 200);
  EXPECT_EQ(p.corps, "{\"recu\":3000}\n");
  // The path has no route, so a 403 instead of a 404 shows that the Host check comes before
  // routing.
  RepCurl h = curler(base + "/nope", "GET", {"Host: evil.example"});
  EXPECT_EQ(h.statut, 403);
}

TEST_F(Transports, TLS) {
  auto empreinte = service::Engendrer(dossier_.string(), {"localhost", "127.0.0.1"});
  ASSERT_TRUE(empreinte) << empreinte.error().message();
  auto tls = service::ConfigTLS(dossier_.string());
  ASSERT_TRUE(tls) << tls.error().message();
  auto e = EcouterTCP("127.0.0.1:0", *tls);
  ASSERT_TRUE(e);
  Options o;
  o.Jeton = "secret";
  demarrer(o, {}, routes(), std::move(*e));
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  // CURLE_OK with a 401 separates the two layers: the TLS handshake succeeded and the refusal is
  // an HTTP answer.
  RepCurl refus = curler(base + "/api/qui");
  EXPECT_EQ(refus.code, CURLE_OK) << curl_easy_strerror(refus.code);
  EXPECT_EQ(refus.statut, 401);
  EXPECT_NE(refus.entetes.find("WWW-Authenticate: Basic realm=\"Sorvane\", charset=\"UTF-8\""), std::string::npos);
  const std::string mdp = "Authorization: Basic eDpzZWNyZXQ=";  // x:secret
  RepCurl r = curler(base + "/api/qui", "GET", {mdp});
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, "{\"adresse\":\"127.0.0.1\",\"https\":true}\n");
  EXPECT_NE(r.entetes.find("Content-Security-Policy: default-src 'self';"), std::string::npos);
  EXPECT_EQ(curler(base + "/api/nope", "GET", {mdp}).statut, 404);
  // The right token is not enough: a POST whose content type is not JSON is refused before the
  // handler runs.
  RepCurl texte = curler(base + "/api/essai", "POST", {mdp, "Content-Type: text/plain"}, "{}");
  EXPECT_EQ(texte.statut, 403);
  EXPECT_EQ(texte.corps, "corps JSON attendu\n");
  // A client that never starts TLS is cut like any slow header.
  Client nu = client();
  // Plain text on a TLS port. This server runs with the default limits, so the 12 s wait leaves
  // room for the 10 s header limit.
  nu.envoyer("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string brut;
  EXPECT_TRUE(nu.lire(brut, 12s));
}

// Every slot held by idle keep-alive connections: the longest idle gives way,
// so a new client is served at once rather than after the idle time.
TEST_F(Transports, LesConnexionsAuReposCedentLaPlace) {
  // The default idle limit is 120 s, so the newcomer's answer within one second cannot come from
  // an idle connection expiring by itself.
  demarrer({}, {}, routes());
  constexpr int kPlaces = Limites{}.connexions;
  std::vector<Client> auRepos;
  auRepos.reserve(kPlaces);
  for (int i = 0; i < kPlaces; ++i) {
    auRepos.push_back(Client::tcp(port_));
    // The final false keeps the connection open after the answer. Reading that answer before going
    // on leaves the connection idle and its slot taken.
    ASSERT_TRUE(auRepos.back().envoyer(requete("GET", "/api/installation", "", "", false)));
    ASSERT_EQ(auRepos.back().uneReponse().statut, 200) << i;
  }
  const auto debut = std::chrono::steady_clock::now();
  Lu r = Client::tcp(port_).demander(requete("GET", "/api/installation"), std::chrono::seconds(5));
  EXPECT_EQ(r.statut, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(1));
  // The room was made by closing idle connections, not more than the one slot needed.
  int fermees = 0;
  for (auto& c : auRepos) {
    // A poll with no timeout only looks at the present state. POLLRDHUP or POLLHUP means the
    // server closed its side; POLLIN alone could just be data.
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP))) ++fermees;
  }
  // One newcomer needs one slot; a second closed connection is tolerated, more would mean idle
  // clients are dropped needlessly.
  EXPECT_GE(fermees, 1);
  EXPECT_LE(fermees, 2);
}

TEST_F(Transports, PairesDeSockets) {
  auto paires = std::make_shared<EcoutePaires>();
  demarrer({}, {}, routes(), paires);
  Lu r = paires->connecter().demander(requete("GET", "/api/installation"));
  EXPECT_EQ(r.statut, 200);
  verifierEntetes(r);
  EXPECT_EQ(paires->connecter().demander(requete("GET", "/api/nope")).corps, "404 page not found\n");
  EXPECT_EQ(paires->connecter().demander(requete("GET", "/api/qui")).corps,
            "{\"adresse\":\"127.0.0.1\",\"https\":false}\n");
  EXPECT_EQ(paires->connecter().demander(requete("GET", "/api/qui", "X-Forwarded-For: 198.51.100.4\r\n")).corps,
            "{\"adresse\":\"198.51.100.4\",\"https\":false}\n");
  EXPECT_EQ(paires->connecter().demander(requete("GET", "/api/qui", "", "", true, "evil.example")).statut, 403);
  // The body and its type are valid, so the foreign Origin alone causes the 403.
  EXPECT_EQ(paires->connecter().demander(requete("POST", "/api/essai", "Origin: http://evil\r\nContent-Type: application/json\r\n", "{}")).statut, 403);
}

TEST_F(Transports, ServirSurLAdresseDeLEcoute) {
  auto paires = std::make_shared<EcoutePaires>();
  Options o;
  o.Ecoute = paires;
  o.Adresse = "0.0.0.0:1";  // replaced by the listener's own (loopback) address
  o.Installation = dossier_.string();
  o.JetonInstallation = "abcdef-ghijkl-mnopqr-stuvwx";
  Resultat<void> fin;
  // Servir blocks for as long as the listener accepts, hence the thread. It writes fin by
  // reference, so fin may be read only after the join.
  std::thread t([&] { fin = Servir(*index_, o); });
  Lu r = paires->connecter().demander(requete("GET", "/api/installation"));
  EXPECT_EQ(r.statut, 200);
  // Makes Accepter fail; Servir then returns that same error, which is the only way this test ends
  // it.
  paires->Fermer();
  t.join();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "écoute fermée");
}

// ---- Answers on the wire

class Fil : public Console {};

TEST_F(Fil, GardeLaConnexionEtTeteSansCorps) {
  demarrer({}, {}, routes());
  Client c = client();
  for (int i = 0; i < 3; ++i) {
    c.envoyer(requete("GET", "/api/installation", "", "", false));
    Lu r = c.uneReponse();
    EXPECT_EQ(r.statut, 200) << i;
    EXPECT_EQ(r.corps, "{\"installation\":false}\n");
  }
  // The 23 announced bytes are those of {"installation":false} plus its newline, the body a GET
  // would send. The true passed to uneReponse tells it not to wait for them.
  c.envoyer(requete("HEAD", "/api/installation", "", "", false));
  Lu h = c.uneReponse(10s, true);
  EXPECT_EQ(h.statut, 200);
  EXPECT_EQ(h.entete("Content-Length"), "23");
  EXPECT_EQ(h.corps, "");
  c.envoyer(requete("GET", "/api/nope", "", "", false));
  EXPECT_EQ(c.uneReponse().corps, "404 page not found\n");  // nothing of HEAD's body came in between
}

TEST_F(Fil, PanneEtFluxCoupe) {
  demarrer({}, {}, routes());
  Lu panne = client().demander(requete("GET", "/api/panne"));
  EXPECT_EQ(panne.statut, 500);
  verifierEntetes(panne);
  // The status is still 200 because the headers left with the first chunk, before the handler gave
  // up.
  Lu coupe = client().demander(requete("GET", "/api/coupe"));
  EXPECT_EQ(coupe.statut, 200);
  EXPECT_EQ(coupe.corps, "début");
  EXPECT_FALSE(coupe.complet);  // no closing chunk
  Lu entier = client().demander(requete("GET", "/api/flux?n=3"));
  EXPECT_EQ(entier.corps.size(), 3u * 64 * 1024);
  EXPECT_TRUE(entier.complet);
  EXPECT_EQ(client().demander(requete("GET", "/api/installation")).statut, 200);  // still serving
}

TEST_F(Fil, RequeteIllisible) {
  demarrer({}, courtes(), routes());
  Lu r = client().demander("GET /api/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r.statut, 400);
  verifierEntetes(r);
  Lu s = client().demander("N'IMPORTE QUOI\r\n\r\n");
  EXPECT_EQ(s.statut, 400);
}

// ---- Hostile clients

using Horloge = std::chrono::steady_clock;

// Waits until the server closes the connection; the time it took, or none within the delay.
std::optional<std::chrono::milliseconds> fermeApres(Client& c, Horloge::time_point depuis, std::chrono::milliseconds delai) {
  // What arrives is thrown away: only the close counts, and the time runs from the caller's
  // starting point, not from this call.
  std::string poubelle;
  if (!c.lire(poubelle, delai)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - depuis);
}

class Hostiles : public Console {};

TEST_F(Hostiles, EnteteGoutteAGoutteCoupe) {
  demarrer({}, courtes(), routes());
  Client c = client();
  const auto debut = Horloge::now();
  // No blank line ends this header. At up to 50 ms a byte it would take over 10 s, yet each gap is
  // well below 300 ms: only a limit on the whole header, not one restarted by each byte, cuts it
  // in time.
  const std::string lent = "GET /api/installation HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lent: " + std::string(200, 'a');
  bool ferme = false;
  for (char o : lent) {
    if (!c.envoyer(std::string_view(&o, 1))) break;
    std::string recu;
    if (c.lire(recu, 50ms)) {
      ferme = true;
      break;
    }
  }
  auto duree = Horloge::now() - debut;
  EXPECT_TRUE(ferme);
  EXPECT_GE(duree, 250ms);
  EXPECT_LT(duree, 3s);
}

TEST_F(Hostiles, CorpsArreteCoupe) {
  demarrer({}, courtes(), routes());
  Client c = client();
  // Announces 100 bytes and sends 5, so the server waits for the other 95 until the body limit.
  c.envoyer("POST /api/essai HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
  auto d = fermeApres(c, Horloge::now(), 3s);
  ASSERT_TRUE(d);
  EXPECT_GE(*d, 250ms);
}

TEST_F(Hostiles, CorpsAuDelaDuPlafond) {
  demarrer({}, courtes(), routes());
  // curl with a 1 MiB body: the route's own 400, before the body is sent.
  RepCurl r = curler("http://127.0.0.1:" + std::to_string(port_) + "/api/essai", "POST",
                     {"Content-Type: application/json"}, std::string(1 << 20, ' '));
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "corps trop long (0)\n");

  // Chunked: the server answers once the cap is passed, long before the 1 MiB is sent.
  Client c = client();
  c.envoyer("POST /api/essai HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are in hex: 2000 is 8192 bytes, so the first chunk alone passes the 4096 cap.
  const std::string morceau = "2000\r\n" + std::string(0x2000, ' ') + "\r\n";
  std::size_t envoye = 0;
  std::string recu;
  while (envoye < (1u << 20) && recu.empty()) {
    if (!c.envoyer(morceau)) break;
    envoye += 0x2000;
    // The short wait gives the server time to answer between chunks; the loop stops at the first
    // bytes of a reply, or after 128 chunks, which is 1 MiB.
    c.lire(recu, 5ms);
  }
  c.lire(recu, 2s);
  Lu l = analyser(recu);
  EXPECT_EQ(l.statut, 400);
  EXPECT_EQ(l.corps, "corps trop long (0)\n");
  EXPECT_LT(envoye, 1u << 20);
  // A body at the cap passes.
  Lu juste = client().demander(requete("POST", "/api/essai", "Content-Type: application/json\r\n", std::string(4096, ' ')));
  EXPECT_EQ(juste.corps, "{\"recu\":4096}\n");
}

TEST_F(Hostiles, ConnexionAuReposFermee) {
  demarrer({}, courtes(), routes());
  Client c = client();
  c.envoyer(requete("GET", "/api/installation", "", "", false));
  EXPECT_EQ(c.uneReponse().statut, 200);
  // Measured from the answer's arrival, which a loaded machine delays past the moment the
  // server's idle clock starts: half the 300 ms limit still tells a wait from none.
  auto d = fermeApres(c, Horloge::now(), 3s);
  ASSERT_TRUE(d);
  EXPECT_GE(*d, 150ms);
}

TEST_F(Hostiles, LecteurArreteCoupeLecteurLentServi) {
  auto f = std::make_shared<Flux>();
  demarrer({}, courtes(), routes(nullptr, f));
  {
    // Stops reading: cut one limit after the last progress.
    Client arrete = client();
    // Without "n" the stream is practically endless, so the socket buffers fill up and a write has
    // to block.
    arrete.envoyer(requete("GET", "/api/flux"));
    // Polls for up to 5 s, sleeping without the lock so the handler can record its times.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard l(f->m);
      if (f->aEchoue) break;
    }
    std::lock_guard l(f->m);
    ASSERT_TRUE(f->aEchoue);
    auto silence = f->echec - f->dernier;
    EXPECT_GE(silence, 250ms);
    EXPECT_LT(silence, 2s);
  }
  {
    // Reads slowly but steadily, far longer than the limit in all: gets everything.
    Client lent = client();
    // A small receive buffer keeps the kernel from absorbing much of the 2 MiB, so the server
    // really has to wait for this reader.
    int petit = 16 * 1024;
    ::setsockopt(lent.fd(), SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
    lent.envoyer(requete("GET", "/api/flux?n=32"));
    std::string brut;
    const auto debut = Horloge::now();
    for (int i = 0; i < 2000; ++i) {
      // Each turn takes at most 32 KiB, so 2 MiB needs at least 64 turns with 10 ms pauses, about
      // 640 ms: more than the 300 ms limit, which therefore has to restart on progress.
      if (lent.lire(brut, 10ms, brut.size() + 32 * 1024)) break;
      std::this_thread::sleep_for(10ms);
    }
    Lu r = analyser(brut);
    EXPECT_TRUE(r.complet);
    EXPECT_EQ(r.corps.size(), 32u * 64 * 1024);
    EXPECT_GT(Horloge::now() - debut, 300ms);
  }
}

TEST_F(Hostiles, PasPlusDe512Connexions) {
  auto b = std::make_shared<Bloqueur>();
  demarrer({}, {}, routes(b));
  std::vector<Client> clients;
  // 88 more clients than the cap, each asking for a route that holds its connection until the test
  // lets go.
  for (int i = 0; i < 600; ++i) {
    clients.push_back(client());
    clients.back().envoyer(requete("GET", "/api/bloque"));
  }
  {
    std::unique_lock l(b->m);
    EXPECT_TRUE(b->cv.wait_for(l, 30s, [&] { return b->actifs >= 512; }));
  }
  // Gives a 513th handler time to enter if the cap did not hold; without the pause the check on
  // max could pass too early.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard l(b->m);
    EXPECT_EQ(b->max, 512);
    b->lache = true;
    b->cv.notify_all();
  }
  int ok = 0;
  // The 88 clients left over are served as the first ones finish, so all 600 succeed: the cap
  // delays connections but does not refuse them.
  for (auto& c : clients) {
    std::string brut;
    c.lire(brut, 20s);
    ok += analyser(brut).statut == 200;
  }
  EXPECT_EQ(ok, 600);
  std::lock_guard l(b->m);
  EXPECT_EQ(b->max, 512);
}

}  // namespace
}  // namespace sorvane::web
