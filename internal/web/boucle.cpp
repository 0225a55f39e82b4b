// Serving: the TCP listener, the accept loop under the connection cap, and the
// one session loop, templated on the stream, that reads requests under their
// time limits and the route's body cap and writes the answers.
//
// Every stream operation is asynchronous (so its expiry holds) and runs on the
// connection's strand; the connection's own thread waits for it, so handlers,
// which block, never run on the I/O threads.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "texte/texte.h"
#include "web/beast.h"
#include "web/web.h"

namespace sorvane::web {

namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

Message depuisBeast(http::request<http::string_body>&& m) {
  Message r;
  r.method_string(m.method_string());
  r.target(m.target());
  r.version(m.version());
  for (const auto& f : m) r.insert(f.name_string(), f.value());
  r.body() = std::move(m.body());
  return r;
}

namespace {

std::string adresseDeSockaddr(const sockaddr_storage& a) {
  char texte[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, texte, sizeof texte);
    return std::string(texte) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, texte, sizeof texte);
    return "[" + std::string(texte) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "127.0.0.1:0";
}

// A TCP listening socket.
class EcouteTCP final : public Ecoute {
 public:
  EcouteTCP(plateforme::Descripteur fd, std::string adresse, std::shared_ptr<net::ssl::context> tls)
      : fd_(std::move(fd)), adresse_(std::move(adresse)), tls_(std::move(tls)) {}

  Resultat<Connexion> Accepter() override {
    for (;;) {
      if (ferme_) return echec("écoute fermée");
      sockaddr_storage pair{};
      socklen_t n = sizeof pair;
      int c = ::accept4(fd_.fd(), reinterpret_cast<sockaddr*>(&pair), &n, SOCK_CLOEXEC);
      if (c >= 0) return Connexion{plateforme::Descripteur(c), adresseDeSockaddr(pair)};
      int e = errno;
      if (ferme_) return echec("écoute fermée");
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait for connections to close rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return echecSysteme(e, "écoute sur " + adresse_);
    }
  }
  void Fermer() override {
    ferme_ = true;
    ::shutdown(fd_.fd(), SHUT_RDWR);
  }
  std::string Adresse() const override { return adresse_; }
  std::shared_ptr<net::ssl::context> TLS() const override { return tls_; }

 private:
  plateforme::Descripteur fd_;
  std::string adresse_;
  std::shared_ptr<net::ssl::context> tls_;
  std::atomic<bool> ferme_{false};
};

// ---- Waiting on the strand

struct Attente {
  std::mutex m;
  std::condition_variable cv;
  bool fini = false;
  beast::error_code ec;
  std::size_t n = 0;
};

// Starts an operation on the stream's strand under a deadline and waits for it.
template <class Flux, class Initier>
std::pair<beast::error_code, std::size_t> attendre(Flux& flux, Clock::time_point echeance, Initier initier) {
  auto a = std::make_shared<Attente>();
  net::post(flux.get_executor(), [&flux, a, echeance, &initier] {
    beast::get_lowest_layer(flux).expires_at(echeance);
    initier([a](beast::error_code ec, std::size_t n) {
      std::lock_guard l(a->m);
      a->ec = ec;
      a->n = n;
      a->fini = true;
      a->cv.notify_one();
    });
  });
  std::unique_lock l(a->m);
  a->cv.wait(l, [&] { return a->fini; });
  return {a->ec, a->n};
}

template <class Flux, class Initier>
std::pair<beast::error_code, std::size_t> attendre(Flux& flux, std::chrono::milliseconds d, Initier initier) {
  return attendre(flux, Clock::now() + d, std::move(initier));
}

// The connection's writes: slices, each under the no-progress limit.
template <class Flux>
class CanalDe final : public Canal {
 public:
  CanalDe(Flux& f, std::chrono::milliseconds limite) : f_(f), limite_(limite) {}
  bool ecrire(std::string_view o) override {
    while (!o.empty()) {
      auto morceau = net::buffer(o.data(), std::min<std::size_t>(o.size(), 64 * 1024));
      auto [ec, n] = attendre(f_, limite_, [&](auto h) { f_.async_write_some(morceau, std::move(h)); });
      if (ec) return false;
      o.remove_prefix(n);
    }
    return true;
  }

 private:
  Flux& f_;
  std::chrono::milliseconds limite_;
};

bool erreurDeSyntaxe(const beast::error_code& ec) {
  static const auto& categorie = http::make_error_code(http::error::bad_target).category();
  return ec.category() == categorie && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool egalSansCasse(std::string_view a, std::string_view b) {
  return texte::minuscules(a) == texte::minuscules(b);
}

}  // namespace

// ---- The serving state of one Servir

struct Service {
  std::shared_ptr<serveur> srv;
  Limites limites;
  net::io_context ioc;
  std::mutex m;
  std::condition_variable cv;
  int actives = 0;
  std::int64_t suivante = 0;
  std::map<std::int64_t, int> ouvertes;  // connection -> its socket, while it is open
  // Keep-alive connections waiting between requests -> since when; the longest
  // idle are closed to make room when every slot is taken.
  std::map<std::int64_t, Clock::time_point> auRepos;
  std::set<std::int64_t> pourLaPlace;  // closed for room, their threads not yet ended
  bool arret = false;

  explicit Service(std::shared_ptr<serveur> s) : srv(std::move(s)), limites(srv->limites) {}

  // Forgets a connection's socket; called before the socket closes, so that
  // the end of serving never shuts a descriptor down that was reused.
  void desinscrire(std::int64_t id) {
    std::lock_guard l(m);
    ouvertes.erase(id);
    auRepos.erase(id);
  }

  // The connection waits for its next request; the accept loop may close it.
  void auReposDepuis(std::int64_t id) {
    std::lock_guard l(m);
    auRepos[id] = Clock::now();
    cv.notify_all();
  }
  // The connection got bytes; false when it was closed for room meanwhile.
  bool reprendre(std::int64_t id) {
    std::lock_guard l(m);
    return auRepos.erase(id) == 1;
  }

  // With every slot taken: closes the longest-idle keep-alive connection not
  // yet closed; false when there is none. Mutex held.
  bool faireDeLaPlace() {
    if (auRepos.empty()) return false;
    auto plusVieux = auRepos.begin();
    for (auto i = auRepos.begin(); i != auRepos.end(); ++i)
      if (i->second < plusVieux->second) plusVieux = i;
    if (auto o = ouvertes.find(plusVieux->first); o != ouvertes.end()) ::shutdown(o->second, SHUT_RDWR);
    pourLaPlace.insert(plusVieux->first);
    auRepos.erase(plusVieux);
    return true;
  }
};

namespace {

// Half-closes, then reads and drops what the client still sends for a moment,
// so that the answer is not lost to a reset of unread data.
template <class Flux>
void fermerProprement(Flux& flux) {
  auto& bas = beast::get_lowest_layer(flux);
  beast::error_code ec;
  bas.socket().shutdown(net::socket_base::shutdown_send, ec);
  auto echeance = Clock::now() + std::chrono::milliseconds(500);
  char poubelle[16 * 1024];
  std::size_t total = 0;
  while (total < 256 * 1024) {
    auto [e, n] = attendre(bas, echeance, [&](auto h) { bas.async_read_some(net::buffer(poubelle), std::move(h)); });
    if (e) break;
    total += n;
  }
}

// Answers a request the loop could not read, and closes.
template <class Flux>
void repondreIlLisible(Flux& flux, const Limites& lim) {
  Reponse w;
  entetes(w);
  refuser(w, 400, "requête invalide");
  w.fermer();
  CanalDe<Flux> canal(flux, lim.ecriture);
  if (canal.ecrire(w.enteteBrut(w.corps().size()) + w.corps())) fermerProprement(flux);
}

// Writes the whole answer; false when the connection failed.
bool envoyerEntier(Canal& canal, const Reponse& w, bool tete) {
  std::string e = w.enteteBrut(w.corps().size());
  if (tete) return canal.ecrire(e);
  if (w.corps().size() <= 16 * 1024) return canal.ecrire(e + w.corps());
  return canal.ecrire(e) && canal.ecrire(w.corps());
}

// The session loop of one connection.
template <class Flux>
void sessionSur(Service& sv, std::int64_t id, Flux& flux, const std::string& distant, bool tls) {
  struct Fin {
    Service& sv;
    std::int64_t id;
    ~Fin() { sv.desinscrire(id); }
  } fin{sv, id};
  const Limites& lim = sv.limites;
  serveur& srv = *sv.srv;
  CanalDe<Flux> canal(flux, lim.ecriture);
  beast::flat_buffer tampon;
  bool premiere = true;
  for (;;) {
    if (!premiere && tampon.size() == 0) {
      sv.auReposDepuis(id);
      auto [ec, n] = attendre(flux, lim.repos, [&](auto h) { flux.async_read_some(tampon.prepare(4096), std::move(h)); });
      if (!sv.reprendre(id) || ec) return;
      tampon.commit(n);
    }
    premiere = false;

    http::request_parser<http::empty_body> pe;
    pe.header_limit(64 * 1024);
    // No limit yet (the route's comes after the header); Beast 1.74 reads an empty limit as zero.
    pe.body_limit(std::numeric_limits<std::uint64_t>::max());
    {
      auto [ec, n] = attendre(flux, lim.entete, [&](auto h) { http::async_read_header(flux, tampon, pe, std::move(h)); });
      if (ec) {
        if (erreurDeSyntaxe(ec)) repondreIlLisible(flux, lim);
        return;
      }
    }

    Requete r;
    bool garder = false;
    r.distant = distant;
    r.proxy = srv.proxy;
    r.tls = tls;
    {
      // The route's cap decides how much of the body is read.
      Requete essai;
      essai.message.target(pe.get().target());
      if (!essai.preparer()) {
        repondreIlLisible(flux, lim);
        return;
      }
      const Routes::Route* route = srv.routes.trouver(essai.chemin());
      const std::size_t plafond = route ? route->plafond : 0;
      auto longueur = pe.content_length();
      const bool continuer = egalSansCasse(
          std::string_view(pe.get()[http::field::expect].data(), pe.get()[http::field::expect].size()), "100-continue");

      http::request_parser<http::string_body> p(std::move(pe));
      if (longueur && *longueur > plafond) {
        r.tropLong = true;
      } else if (!p.is_done()) {
        if (continuer && !canal.ecrire("HTTP/1.1 100 Continue\r\n\r\n")) return;
        p.body_limit(plafond);
        auto [ec, n] = attendre(flux, lim.corps, [&](auto h) { http::async_read(flux, tampon, p, std::move(h)); });
        if (ec == http::error::body_limit) {
          r.tropLong = true;
        } else if (ec) {
          if (erreurDeSyntaxe(ec)) repondreIlLisible(flux, lim);
          return;
        }
      }
      garder = p.get().keep_alive();
      r.message = depuisBeast(p.release());
      if (r.tropLong) r.message.body().clear();
      r.preparer();
    }

    const bool tete = r.message.method() == http::verb::head;
    Reponse w(&canal, tete);
    if (r.tropLong || !garder) w.fermer();
    bool jete = false;
    try {
      srv.chaine(w, r);
    } catch (...) {
      jete = true;
    }
    if (w.enFlux()) {
      if (w.echoue()) return;
      if (jete || w.abandonne()) {
        fermerProprement(flux);
        return;
      }
      if (!tete && !canal.ecrire("0\r\n\r\n")) return;
    } else if (jete) {
      Reponse panne;
      entetes(panne);
      refuser(panne, 500, "erreur interne du serveur");
      panne.fermer();
      if (envoyerEntier(canal, panne, tete)) fermerProprement(flux);
      return;
    } else if (!envoyerEntier(canal, w, tete)) {
      return;
    }
    if (w.aFermer()) {
      fermerProprement(flux);
      return;
    }
  }
}

// Serves one stream, through TLS when the listener asks for it.
template <class Brut>
void servirFlux(Service& sv, std::int64_t id, Brut& brut, const std::string& distant,
                const std::shared_ptr<net::ssl::context>& tls) {
  if (!tls) return sessionSur(sv, id, brut, distant, false);
  net::ssl::stream<Brut&> flux(brut, *tls);
  auto [ec, n] = attendre(flux, sv.limites.entete, [&](auto h) {
    flux.async_handshake(net::ssl::stream_base::server,
                         [h = std::move(h)](beast::error_code e) mutable { h(e, 0); });
  });
  (void)n;
  if (ec) return;
  sessionSur(sv, id, flux, distant, true);
}

void servirConnexion(Service& sv, std::int64_t id, Connexion c, const std::shared_ptr<net::ssl::context>& tls) {
  // Runs before `c` closes its descriptor on the early returns.
  struct Fin {
    Service& sv;
    std::int64_t id;
    ~Fin() { sv.desinscrire(id); }
  } fin{sv, id};
  // The stream owns the descriptor from here: forget it before the stream closes it.
  auto session = [&](auto& brut) {
    try {
      servirFlux(sv, id, brut, c.distant, tls);
    } catch (...) {
    }
    sv.desinscrire(id);
  };
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (::getsockname(c.fd.fd(), reinterpret_cast<sockaddr*>(&a), &n) != 0) return;
  auto fil = net::make_strand(sv.ioc);
  beast::error_code ec;
  if (a.ss_family == AF_UNIX) {
    using Local = net::local::stream_protocol;
    Local::socket s(fil);
    s.assign(Local(), c.fd.fd(), ec);
    if (ec) return;
    c.fd.liberer();
    beast::basic_stream<Local> brut(std::move(s));
    session(brut);
  } else {
    net::ip::tcp::socket s(fil);
    s.assign(a.ss_family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4(), c.fd.fd(), ec);
    if (ec) return;
    c.fd.liberer();
    s.set_option(net::ip::tcp::no_delay(true), ec);
    beast::tcp_stream brut(std::move(s));
    session(brut);
  }
}

}  // namespace

Resultat<std::unique_ptr<Ecoute>> EcouterTCP(const std::string& adresse, std::shared_ptr<net::ssl::context> tls) {
  std::string hote, port;
  auto deux = adresse.rfind(':');
  if (deux == std::string::npos) return echec("adresse d'écoute sans port : " + adresse);
  hote = adresse.substr(0, deux);
  port = adresse.substr(deux + 1);
  if (hote.size() >= 2 && hote.front() == '[' && hote.back() == ']') hote = hote.substr(1, hote.size() - 2);
  addrinfo indices{};
  indices.ai_family = AF_UNSPEC;
  indices.ai_socktype = SOCK_STREAM;
  indices.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(hote.empty() ? nullptr : hote.c_str(), port.c_str(), &indices, &res);
  if (g != 0) return echec("écoute sur " + adresse + " : " + ::gai_strerror(g));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> garde(res, ::freeaddrinfo);
  // Without a host, the IPv6 wildcard also takes IPv4 when the system allows it.
  const addrinfo* choisi = res;
  if (hote.empty())
    for (const addrinfo* i = res; i; i = i->ai_next)
      if (i->ai_family == AF_INET6) choisi = i;
  int derniere = 0;
  for (const addrinfo* i = choisi; i; i = i == choisi && choisi != res ? res : i->ai_next) {
    plateforme::Descripteur fd(::socket(i->ai_family, i->ai_socktype | SOCK_CLOEXEC, i->ai_protocol));
    if (!fd.valide()) {
      derniere = errno;
      if (i == choisi && choisi != res) continue;
      continue;
    }
    int un = 1;
    ::setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    if (i->ai_family == AF_INET6 && hote.empty()) {
      int zero = 0;
      ::setsockopt(fd.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.fd(), i->ai_addr, i->ai_addrlen) != 0 || ::listen(fd.fd(), SOMAXCONN) != 0) {
      derniere = errno;
      continue;
    }
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&a), &n);
    std::string propre = adresseDeSockaddr(a);
    return std::unique_ptr<Ecoute>(new EcouteTCP(std::move(fd), std::move(propre), std::move(tls)));
  }
  return echecSysteme(derniere ? derniere : EADDRNOTAVAIL, "écoute sur " + adresse);
}

Resultat<void> servir(std::shared_ptr<serveur> srv, std::shared_ptr<Ecoute> ecoute) {
  auto sv = std::make_shared<Service>(std::move(srv));
  auto travail = net::make_work_guard(sv->ioc);
  std::vector<std::jthread> es;
  for (int i = 0; i < std::max(1, sv->limites.filsES); ++i)
    es.emplace_back([s = sv.get()] {
      for (;;) {
        try {
          s->ioc.run();
          return;
        } catch (...) {
        }
      }
    });
  auto tls = ecoute->TLS();
  Erreur fin;
  for (;;) {
    {
      // At the cap, idle keep-alive connections give way to the next client:
      // the longest idle is closed, one per slot still missing.
      std::unique_lock l(sv->m);
      while (sv->actives >= sv->limites.connexions)
        if (sv->actives - static_cast<int>(sv->pourLaPlace.size()) < sv->limites.connexions || !sv->faireDeLaPlace()) sv->cv.wait(l);
    }
    auto c = ecoute->Accepter();
    if (!c) {
      fin = c.error();
      break;
    }
    std::int64_t id;
    {
      std::lock_guard l(sv->m);
      id = ++sv->suivante;
      ++sv->actives;
      sv->ouvertes[id] = c->fd.fd();
    }
    try {
      std::thread([sv, id, tls, c = std::move(*c)]() mutable {
        try {
          servirConnexion(*sv, id, std::move(c), tls);
        } catch (...) {
        }
        std::lock_guard l(sv->m);
        --sv->actives;
        sv->pourLaPlace.erase(id);
        sv->cv.notify_all();
      }).detach();
    } catch (...) {
      // No thread for it: the connection closes with its descriptor.
      std::lock_guard l(sv->m);
      sv->ouvertes.erase(id);
      --sv->actives;
    }
  }
  // Serving ends: cut the open connections and wait for their threads.
  {
    std::unique_lock l(sv->m);
    sv->arret = true;
    for (auto& [id, fd] : sv->ouvertes) ::shutdown(fd, SHUT_RDWR);
    sv->cv.wait(l, [&] { return sv->actives == 0; });
  }
  travail.reset();
  sv->ioc.stop();
  es.clear();
  ecoute->Fermer();
  return std::unexpected(fin);
}

Resultat<void> Servir(store::Store& s, Options o, const Limites& limites) {
  if (o.Ecoute) {
    o.Adresse = o.Ecoute->Adresse();
    if (!o.Taches) o.Taches = o.Ecoute->Registre();
  }
  auto srv = construire(s, o);
  if (!srv) {
    if (o.Ecoute) o.Ecoute->Fermer();
    return std::unexpected(srv.error());
  }
  (*srv)->limites = limites;
  std::shared_ptr<Ecoute> ecoute = o.Ecoute;
  if (!ecoute) {
    auto e = EcouterTCP(o.Adresse);
    if (!e) return std::unexpected(e.error());
    ecoute = std::move(*e);
  }
  return servir(std::shared_ptr<serveur>(std::move(*srv)), std::move(ecoute));
}

}  // namespace sorvane::web
