// Google sign-in from the window: the provider's page opens in the system
// browser, which comes back to a loopback port of this machine; the bridge
// relays the code to the console through the connection, so that the
// console's sign-in cookie lands in the bridge's jar. The page starts the
// attempt and polls its state through "/_sorvane/google".
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <thread>

#include "fenetre/fenetre.h"
#include "texte/texte.h"
#include "web/beast.h"

namespace sorvane::fenetre {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using OJ = nlohmann::ordered_json;

namespace {

constexpr auto kDureeTentative = std::chrono::minutes(5);
constexpr auto kDelaiEntetes = std::chrono::seconds(10);
// Typed as the steady clock's own duration because the server loop compares it with a difference
// of raw ticks.
constexpr std::chrono::steady_clock::duration kGrace = std::chrono::seconds(2);
// One step for three waits: each slice of the server loop, its pause when idle, and each look at
// the slot and deadline in attendre.
constexpr auto kVeille = std::chrono::milliseconds(50);
constexpr std::size_t kCorpsRetourMax = 8192;
constexpr std::string_view kExpiree = "Connexion Google expirée — recommencez";
constexpr std::string_view kSansNavigateur = "navigateur indisponible";
constexpr std::string_view kAdresseRefusee = "adresse de connexion refusée";

constexpr std::string_view kPageRetour =
    "<!doctype html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n<title>Sorvane</title>\n"
    "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#F6F5F1;font-family:system-ui,sans-serif;color:#161615}"
    ".carte{background:#FFFFFF;border:1px solid #E6E3DC;border-radius:14px;padding:24px 32px;text-align:center}"
    ".carte p{margin:6px 0 0;color:#6B6A64}</style>\n</head>\n<body>\n<div class=\"carte\"><strong>Sorvane</strong>"
    "<p>Connexion reçue — retour à l'application</p></div>\n</body>\n</html>\n";

// A query's parameters, form-decoded, read as the console reads its own.
web::Requete requeteDe(std::string_view cible) {
  web::Requete q;
  q.message.target(std::string(cible));
  (void)q.preparer();
  return q;
}

// The "code" and "error" parameters of an accepted return; an absent one is an empty string.
struct Retour {
  std::string code, refus;
};

}  // namespace

// ---- One attempt: its loopback server, its one-slot queue and its cancellation

struct Pont::tentativeGoogle {
  // Given under google_.mu when the attempt becomes the current one; poser compares it with the
  // current number, so a replaced attempt cannot overwrite its successor's state.
  std::uint64_t numero = 0;
  std::string state;
  std::chrono::steady_clock::time_point echeance;

  // Guards recu and annulee. It may be taken while google_.mu is held, since the cancel hook runs
  // that way, so code holding it must never take google_.mu.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Retour> recu;  // the one slot
  bool annulee = false;

  // The loopback server, on a thread of its own.
  net::io_context ioc;
  tcp::acceptor acc{ioc};
  // Shared with the sessions because handlers still pending are destroyed with ioc, after this
  // member is gone, and each session's destructor still decrements the count.
  std::shared_ptr<std::atomic<int>> ouvertes = std::make_shared<std::atomic<int>>(0);  // connections served
  std::atomic<bool> fermee{false};
  std::atomic<std::chrono::steady_clock::rep> fermeeLe{0};
  std::thread fil;

  void annuler() {
    std::lock_guard l(mu);
    annulee = true;
    cv.notify_all();
  }

  // Offers a return without waiting; dropped when the slot is full.
  void offrir(Retour r) {
    std::lock_guard l(mu);
    // A reloaded return page gets the same answer, but only the first code is relayed.
    if (recu) return;
    recu = std::move(r);
    cv.notify_all();
  }

  void servir(tcp::socket s);
  void accepter() {
    // Each accept starts the next one; closing the acceptor makes the pending accept complete with
    // an error, which ends the chain.
    acc.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      servir(std::move(s));
      accepter();
    });
  }
  // Runs the server until it is closed and its connections have ended, or 2 s after the close.
  void demarrer() {
    fil = std::thread([this] {
      for (;;) {
        try {
          // Runs in 50 ms slices so that the thread notices the close even while a connection is
          // idle. An exception from a handler drops out of the slice without ending the thread.
          ioc.run_for(kVeille);
        } catch (...) {
        }
        if (fermee.load()) {
          const auto depuis = std::chrono::steady_clock::now().time_since_epoch().count() - fermeeLe.load();
          if (ouvertes->load() == 0 || std::chrono::steady_clock::duration(depuis) >= kGrace) return;
        }
        // A context that ran out of work returns from run_for at once until it is restarted; the
        // pause keeps the loop from spinning.
        if (ioc.stopped()) {
          std::this_thread::sleep_for(kVeille);
          ioc.restart();
        }
      }
    });
  }
  // Stops accepting at once; the connections under way get 2 s to end.
  void fermer() {
    // The waiting task, a failed start and the destructor may all call this; only the first call
    // acts.
    if (fermee.exchange(true)) return;
    fermeeLe.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // The acceptor is not thread-safe, so the server's own thread closes it.
    net::post(ioc, [this] {
      beast::error_code ec;
      acc.close(ec);
    });
  }
  void fin() {
    if (fil.joinable()) fil.join();
  }
  // Handlers and sessions hold raw pointers to the attempt, so its last shared reference is never
  // dropped on the server's thread, which could not join itself.
  ~tentativeGoogle() {
    fermer();
    fin();
  }
};

namespace {

// One connection, one request, one answer. The pending handler's shared pointer is what keeps the
// session alive; when no handler is left, it is destroyed and the count drops.
struct Session : std::enable_shared_from_this<Session> {
  Pont::tentativeGoogle* t;  // used only by handlers, which run while the server's thread does
  std::shared_ptr<std::atomic<int>> ouvertes;
  beast::tcp_stream flux;
  beast::flat_buffer tampon;
  bhttp::request_parser<bhttp::string_body> analyseur;
  bhttp::response<bhttp::string_body> reponse;

  Session(Pont::tentativeGoogle* t, tcp::socket s) : t(t), ouvertes(t->ouvertes), flux(std::move(s)) {
    ++*ouvertes;
    analyseur.header_limit(16 * 1024);
    analyseur.body_limit(kCorpsRetourMax);
  }
  ~Session() { --*ouvertes; }
  void lire() {
    // The limit covers the whole request, body included. A timeout or an oversized request ends
    // the connection without an answer.
    flux.expires_after(kDelaiEntetes);
    bhttp::async_read(flux, tampon, analyseur, [moi = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      moi->repondre();
    });
  }
  void repondre() {
    web::Requete q;
    q.message = web::depuisBeast(analyseur.release());
    const bool lisible = q.preparer();
    const auto state = q.parametre("state");
    reponse.version(11);
    reponse.keep_alive(false);
    reponse.set(bhttp::field::cache_control, "no-store");
    // Only the path "/" in origin form with this attempt's exact state is accepted. The sizes are
    // compared first because CRYPTO_memcmp reads that many bytes from both sides. A refused return
    // leaves the slot empty, so the attempt goes on waiting.
    if (lisible && q.chemin() == "/" && std::string_view(q.message.target()).starts_with("/") && state &&
        state->size() == t->state.size() && CRYPTO_memcmp(state->data(), t->state.data(), state->size()) == 0) {
      reponse.result(200);
      reponse.set(bhttp::field::content_type, "text/html; charset=utf-8");
      // The page's address carries the code and the state; this keeps them out of any Referer
      // header.
      reponse.set("Referrer-Policy", "no-referrer");
      reponse.body() = std::string(kPageRetour);
      // The waiting task may wake and close the server before the page below is written; the 2 s
      // grace gives that write time to finish.
      t->offrir(Retour{q.parametre("code").value_or(""), q.parametre("error").value_or("")});
    } else {
      reponse.result(400);
      reponse.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      reponse.body() = "requête inattendue";
    }
    reponse.prepare_payload();
    flux.expires_after(kDelaiEntetes);
    bhttp::async_write(flux, reponse, [moi = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code e;
      moi->flux.socket().shutdown(tcp::socket::shutdown_both, e);
    });
  }
};

}  // namespace

void Pont::tentativeGoogle::servir(tcp::socket s) { std::make_shared<Session>(this, std::move(s))->lire(); }

// ---- The relay

std::string erreurDe(std::string_view corps, int code, const Erreur* e) {
  if (e) return e->message();
  auto j = nlohmann::json::parse(corps, nullptr, false);
  // An empty "erreur" does not count: {"erreur":""} falls through and is shown whole as the
  // trimmed body.
  if (j.is_object() && j.contains("erreur") && j["erreur"].is_string() && !j["erreur"].get<std::string>().empty())
    return j["erreur"].get<std::string>();
  const std::string_view court = texte::rogner(corps);
  // The limit is in bytes: 199 are shown as they stand, 200 give "refusé (500)" for a status of
  // 500.
  if (!court.empty() && court.size() < 200) return std::string(court);
  return "refusé (" + std::to_string(code) + ")";
}

bool adresseAutorisee(std::string_view adresse) {
  // The parser below reads a C string and would stop at a NUL, leaving the rest of the address
  // unchecked although the browser hook receives all of it.
  if (adresse.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  CURLU* u = ::curl_url();
  if (!u) return false;
  std::string schema, hote;
  const std::string a(adresse);
  // The flag lets schemes unknown to libcurl parse, so that the tests below decide on them; an
  // address that does not parse leaves the host empty and is refused.
  if (::curl_url_set(u, CURLUPART_URL, a.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* v = nullptr;
    if (::curl_url_get(u, CURLUPART_SCHEME, &v, 0) == CURLUE_OK && v) schema = texte::minuscules(v);
    ::curl_free(v);
    v = nullptr;
    if (::curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK && v) hote = texte::minuscules(v);
    ::curl_free(v);
  }
  ::curl_url_cleanup(u);
  if (hote.empty()) return false;
  if (schema == "https") return true;
  if (schema != "http") return false;
  if (hote == "localhost") return true;
  // libcurl gives an IPv6 host in brackets, which inet_pton does not take: "[::1]" becomes "::1".
  if (hote.size() > 2 && hote.front() == '[' && hote.back() == ']') hote = hote.substr(1, hote.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, hote.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, hote.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::chrono::steady_clock::time_point Pont::maintenant() const {
  return Horloge ? Horloge() : std::chrono::steady_clock::now();
}

void Pont::poser(std::uint64_t numero, std::string etat, std::string erreur, std::optional<std::string> resultat) {
  std::lock_guard l(google_.mu);
  // A stale number means that another attempt took over or that the bridge is stopping; the write
  // is dropped.
  if (numero != google_.numero) return;
  google_.etat = std::move(etat);
  google_.erreur = std::move(erreur);
  google_.resultat = std::move(resultat);
}

// Up to the lock on google_.mu everything works on a new attempt of its own, so a failure there
// leaves the current attempt and its state untouched. After it, the old attempt is cancelled, the
// server starts, the browser opens, and a waiting task takes over.
Resultat<void> Pont::CommencerGoogle(const std::string& but, bool garder) {
  if (LeMode().empty()) return echec("aucune console branchée");
  if (!OuvrirNavigateur) return echec(std::string(kSansNavigateur));

  auto t = std::make_shared<tentativeGoogle>();
  {
    beast::error_code ec;
    // Port 0 lets the system pick a free one. It must be bound before the console is called,
    // because the return address sent to it contains the port.
    const tcp::endpoint ici(net::ip::address_v4::loopback(), 0);
    t->acc.open(ici.protocol(), ec);
    if (!ec) t->acc.bind(ici, ec);
    if (!ec) t->acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return echec("port de retour : " + ec.message());
  }
  const std::string retour = "http://127.0.0.1:" + std::to_string(t->acc.local_endpoint().port()) + "/";

  Appel debut = Appeler("POST", "/api/google/debut", nlohmann::json{{"but", but}, {"garder", garder}, {"redirect", retour}});
  if (debut.Err || debut.Code != 200) return echec(erreurDe(debut.Corps, debut.Code, debut.Err ? &*debut.Err : nullptr));
  auto j = nlohmann::json::parse(debut.Corps, nullptr, false);
  const std::string url = j.is_object() && j.contains("url") && j["url"].is_string() ? j["url"].get<std::string>() : "";
  {
    const auto q = url.find('?');
    const auto diese = url.find('#', q == std::string::npos ? 0 : q);
    const std::string requete =
        q == std::string::npos ? "" : url.substr(q + 1, diese == std::string::npos ? std::string::npos : diese - q - 1);
    web::Requete p = requeteDe("/?" + requete);
    // The address must name this attempt's own return port and carry a state, otherwise no return
    // could ever match.
    if (url.empty() || !adresseAutorisee(url) || p.parametre("state").value_or("").empty() ||
        p.parametre("redirect_uri").value_or("") != retour)
      return echec(std::string(kAdresseRefusee));
    // Set before the server's thread starts and never changed afterwards, so it is read there
    // without a lock.
    t->state = *p.parametre("state");
  }

  t->echeance = maintenant() + kDureeTentative;
  std::uint64_t numero = 0;
  std::vector<std::thread> finis;
  {
    std::lock_guard l(google_.mu);
    // The cancelled task can only report through poser, which needs the lock held here; by the
    // time it gets it, the number has moved on and its report is dropped.
    if (google_.arreter) google_.arreter();
    numero = ++google_.numero;
    t->numero = numero;
    google_.etat = "attente";
    google_.erreur.clear();
    google_.resultat.reset();
    google_.arreter = [t] { t->annuler(); };
    // The waiting tasks of earlier attempts that have ended are joined here.
    std::erase_if(google_.taches, [&](Attente& a) {
      if (!a.finie->load()) return false;
      // The handle is moved out first because destroying or overwriting a joinable std::thread
      // ends the process.
      finis.push_back(std::move(a.fil));
      return true;
    });
  }
  for (auto& f : finis) f.join();

  // The server runs before the browser opens, since the hook may follow the address before it
  // returns. A return that early waits in the slot for the task started further down.
  t->accepter();
  t->demarrer();

  // No waiting task exists yet, so this branch closes and joins the server itself. The hook's own
  // cause is replaced by the fixed message.
  if (auto o = OuvrirNavigateur(url); !o) {
    t->annuler();
    t->fermer();
    t->fin();
    {
      std::lock_guard l(google_.mu);
      // A newer attempt may have installed its own cancel hook meanwhile; that one must stay.
      if (google_.numero == numero) google_.arreter = nullptr;
    }
    poser(numero, "erreur", std::string(kSansNavigateur));
    return echec(std::string(kSansNavigateur));
  }

  auto finie = std::make_shared<std::atomic<bool>>(false);
  std::thread attente([this, t, finie] {
    try {
      attendre(t);
    } catch (...) {
      poser(t->numero, "erreur", "erreur interne du pont");
    }
    // Last step of the task: once this reads true, joining the thread does not wait for a relay.
    finie->store(true);
  });
  std::lock_guard l(google_.mu);
  google_.taches.push_back(Attente{std::move(attente), std::move(finie)});
  return {};
}

void Pont::attendre(const std::shared_ptr<tentativeGoogle>& t) {
  std::optional<Retour> recu;
  bool annulee = false;
  {
    // Waits in short steps instead of until the deadline, because Horloge may jump and nothing
    // would signal it.
    std::unique_lock l(t->mu);
    while (!t->recu && !t->annulee && maintenant() < t->echeance) t->cv.wait_for(l, kVeille);
    recu = t->recu;
    annulee = t->annulee;
  }
  // A cancellation wins over a return already received, while a return in the slot wins over the
  // deadline.
  if (recu && !annulee) {
    // The port stops accepting before the relay, but the join is left to the end so that the relay
    // does not wait for the return page's connection.
    t->fermer();
    if (AuRetour) AuRetour();
    // A refusal at the provider is relayed too, with an empty code and the provider's error, so
    // the console words the message.
    Appel a = Appeler("POST", "/api/google/code",
                      nlohmann::json{{"code", recu->code}, {"state", t->state}, {"erreur", recu->refus}});
    if (a.Err || a.Code != 200)
      poser(t->numero, "erreur", erreurDe(a.Corps, a.Code, a.Err ? &*a.Err : nullptr));
    else
      poser(t->numero, "fini", "", a.Corps);
    {
      std::lock_guard l(google_.mu);
      if (google_.numero == t->numero) google_.arreter = nullptr;
    }
    t->fin();
    return;
  }
  // The server has ended before the state changes, so the page may read "attente" for up to about
  // 2 s more while a connection finishes.
  t->fermer();
  t->fin();
  if (annulee)
    poser(t->numero, "", "");
  else
    poser(t->numero, "erreur", std::string(kExpiree));
}

EtatConnexionGoogle Pont::EtatGoogle() {
  std::lock_guard l(google_.mu);
  return {google_.etat, google_.erreur, google_.resultat};
}

void Pont::AbandonnerGoogle() {
  std::lock_guard l(google_.mu);
  // Only signals: the waiting task writes the empty state later. A second call finds no hook and
  // does nothing.
  if (google_.arreter) std::exchange(google_.arreter, nullptr)();
}

void Pont::arreterGoogle() {
  std::vector<std::thread> fils;
  {
    std::lock_guard l(google_.mu);
    if (google_.arreter) std::exchange(google_.arreter, nullptr)();
    ++google_.numero;  // nothing left may write
    for (auto& a : google_.taches) fils.push_back(std::move(a.fil));
    google_.taches.clear();
  }
  // Joined without the lock, which the tasks still need in order to finish; holding it here would
  // deadlock.
  for (auto& f : fils)
    if (f.joinable()) f.join();
}

std::vector<RouteInterne> Pont::routesGoogle() {
  std::vector<RouteInterne> r;
  r.push_back({"/_sorvane/google", {"GET", "HEAD", "POST"}, [this](web::Reponse& w, web::Requete& q) {
                 if (q.methode() != "POST") {
                   EtatConnexionGoogle e = EtatGoogle();
                   OJ resultat = nullptr;
                   if (e.resultat) {
                     // The stored answer is nested as JSON, not as a quoted string; one that does
                     // not parse becomes null.
                     resultat = OJ::parse(*e.resultat, nullptr, false);
                     if (resultat.is_discarded()) resultat = nullptr;
                   }
                   return web::envoyer(w, OJ{{"etat", e.etat}, {"erreur", e.erreur}, {"resultat", resultat}});
                 }
                 auto j = nlohmann::json::parse(q.corps(), nullptr, false);
                 // A missing or null "garder" counts as false; any other type that is not a
                 // boolean is refused.
                 const bool bon = j.is_object() && j.contains("but") && j["but"].is_string() &&
                                  (j["but"] == "connexion" || j["but"] == "installation") &&
                                  (!j.contains("garder") || j["garder"].is_boolean() || j["garder"].is_null());
                 if (!bon) return web::envoyerCode(w, 400, OJ{{"erreur", "requête illisible"}});
                 const bool garder = j.contains("garder") && j["garder"].is_boolean() && j["garder"].get<bool>();
                 if (auto c = CommencerGoogle(j["but"].get<std::string>(), garder); !c)
                   return web::envoyerCode(w, 502, OJ{{"erreur", c.error().message()}});
                 web::envoyer(w, OJ{{"ok", true}});
               }});
  r.push_back({"/_sorvane/google/abandon", {"POST"}, [this](web::Reponse& w, web::Requete&) {
                 AbandonnerGoogle();
                 web::envoyer(w, OJ{{"ok", true}});
               }});
  return r;
}

}  // namespace sorvane::fenetre
