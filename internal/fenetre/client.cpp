// The bridge's client over libcurl: a pool of easy handles (each keeps its one
// connection alive), the in-memory dialling of mode "local", the fingerprint
// check of mode "poste" made during the TLS handshake, and the cookie jar.
#include "fenetre/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "sortant/sortant.h"
#include "texte/texte.h"

namespace sorvane::fenetre {

namespace {

using Horloge = std::chrono::steady_clock;

// The limit holds for each pool separately: libres_ of the client and libres of Local.
constexpr std::size_t kInactivesMax = 8;
// Both pools drop what has been idle longer than this, and libcurl gets the same value as the
// maximum age of a connection.
constexpr auto kInactivite = std::chrono::seconds(90);
constexpr long kPoigneeMs = 8000;
// The error text in envoyerHTTPS spells out "60 s", so a change here has to be made there too.
constexpr auto kAttenteEntetes = std::chrono::seconds(60);

bool egalSansCasse(std::string_view a, std::string_view b) { return texte::minuscules(a) == texte::minuscules(b); }

}  // namespace

// ---- The jar

std::optional<CookieRecu> LireSetCookie(std::string_view setCookie) {
  CookieRecu c;
  auto premier = setCookie.substr(0, setCookie.find(';'));
  auto egal = premier.find('=');
  // Only the part before the first ";" is searched, so an "=" inside an attribute cannot make a
  // nameless value pass.
  if (egal == std::string_view::npos) return std::nullopt;
  c.nom = std::string(texte::rogner(premier.substr(0, egal)));
  c.valeur = std::string(texte::rogner(premier.substr(egal + 1)));
  if (c.nom.empty()) return std::nullopt;
  // One pair of enclosing quotes is dropped; the size test keeps a lone quote from counting as
  // both ends.
  if (c.valeur.size() >= 2 && c.valeur.front() == '"' && c.valeur.back() == '"') c.valeur = c.valeur.substr(1, c.valeur.size() - 2);
  // At the top of each pass i stands on a ";". For sid="a b"; Path=/app; Max-Age=60 it starts at
  // 9, the pass reads from 10 to the ";" at 20, and the next one finds no further ";" and sets i
  // to the end, which stops the loop. A trailing ";" only gives an empty attribute that matches no
  // name.
  std::size_t i = premier.size();
  while (i < setCookie.size()) {
    ++i;
    auto fin = setCookie.find(';', i);
    auto attr = texte::rogner(setCookie.substr(i, fin == std::string_view::npos ? std::string_view::npos : fin - i));
    i = fin == std::string_view::npos ? setCookie.size() : fin;
    auto eq = attr.find('=');
    // With no "=", eq is npos and the whole attribute becomes the name, which is how "Secure" and
    // "HttpOnly" are recognised.
    auto cle = texte::rogner(attr.substr(0, eq));
    auto val = eq == std::string_view::npos ? std::string_view() : texte::rogner(attr.substr(eq + 1));
    if (egalSansCasse(cle, "path")) {
      // Another value leaves the path unset, and Recevoir then falls back to the default path.
      if (val.starts_with('/')) c.chemin = std::string(val);
    } else if (egalSansCasse(cle, "max-age")) {
      // std::stoll throws on an empty, non-numeric or out-of-range value; maxAge then stays unset
      // and Expires can still decide.
      try {
        c.maxAge = std::stoll(std::string(val));
      } catch (...) {
      }
    } else if (egalSansCasse(cle, "expires")) {
      std::string d(val);
      // An unreadable date gives -1 and leaves expires unset, so without a Max-Age the cookie
      // lasts for the session.
      time_t t = ::curl_getdate(d.c_str(), nullptr);
      if (t != -1) c.expires = std::chrono::system_clock::from_time_t(t);
    } else if (egalSansCasse(cle, "secure")) {
      c.secure = true;
    } else if (egalSansCasse(cle, "httponly")) {
      c.httpOnly = true;
    }
  }
  return c;
}

void Bocal::Recevoir(std::string_view setCookie, std::string_view chemin) {
  auto c = LireSetCookie(setCookie);
  if (!c) return;
  Biscuit b;
  b.nom = std::move(c->nom);
  b.valeur = std::move(c->valeur);
  b.secure = c->secure;
  b.httpOnly = c->httpOnly;
  // The default path: the request path up to its last "/".
  auto dernier = chemin.rfind('/');
  // A request for "/a/b" gives "/a" and one for "/a/" also gives "/a"; "/a" or a path with no
  // slash gives "/".
  b.chemin = c->chemin  ? *c->chemin
             : dernier == 0 || dernier == std::string_view::npos ? "/"
                                                                 : std::string(chemin.substr(0, dernier));
  // Max-Age wins over Expires.
  const auto maintenant = std::chrono::system_clock::now();
  bool supprime = false;
  if (c->maxAge) {
    // Zero or a negative age is how a server asks for removal; no expiry needs to be computed
    // then.
    if (*c->maxAge <= 0)
      supprime = true;
    else
      b.expire = maintenant + std::chrono::seconds(*c->maxAge);
  } else {
    b.expire = c->expires;
  }
  if (b.expire && *b.expire <= maintenant) supprime = true;
  std::lock_guard l(mu_);
  // Name and path together identify a cookie, so the same name under another path stays. The old
  // one goes even when nothing replaces it, which is what carries out a removal.
  std::erase_if(biscuits_, [&](const Biscuit& x) { return x.nom == b.nom && x.chemin == b.chemin; });
  if (!supprime) biscuits_.push_back(std::move(b));
}

// Expiry is not tested here: a cookie already expired is stored, but Pour and Tous pass over it.
void Bocal::Poser(Biscuit b) {
  std::lock_guard l(mu_);
  std::erase_if(biscuits_, [&](const Biscuit& x) { return x.nom == b.nom && x.chemin == b.chemin; });
  biscuits_.push_back(std::move(b));
}

std::string Bocal::Pour(std::string_view chemin, bool https) const {
  const auto maintenant = std::chrono::system_clock::now();
  // These point into biscuits_, so they hold only while mu_ is locked, which lasts until the
  // string is built.
  std::vector<const Biscuit*> pris;
  std::lock_guard l(mu_);
  for (const auto& b : biscuits_) {
    if (b.expire && *b.expire <= maintenant) continue;
    if (b.secure && !https) continue;
    // A cookie for "/app" covers "/app" and "/app/x" but not "/application". Equality is tested
    // first, so in the second branch the request path is longer than the cookie's and the index is
    // in range.
    const bool couvre = chemin == b.chemin ||
                        (chemin.starts_with(b.chemin) && (b.chemin.ends_with('/') || chemin[b.chemin.size()] == '/'));
    if (couvre) pris.push_back(&b);
  }
  // The sort is stable, so paths of equal length keep the order in which the cookies were stored.
  std::stable_sort(pris.begin(), pris.end(), [](auto* a, auto* b) { return a->chemin.size() > b->chemin.size(); });
  std::string s;
  for (auto* b : pris) {
    if (!s.empty()) s += "; ";
    s += b->nom + "=" + b->valeur;
  }
  return s;
}

// Gives copies, so the caller can read them without the lock.
std::vector<Biscuit> Bocal::Tous() const {
  const auto maintenant = std::chrono::system_clock::now();
  std::lock_guard l(mu_);
  std::vector<Biscuit> r;
  for (const auto& b : biscuits_)
    if (!b.expire || *b.expire > maintenant) r.push_back(b);
  return r;
}

// ---- One easy handle, with the connection it keeps

struct Client::Poignee {
  sortant::Poignee h;
  // Set by rendre when the handle goes back to the pool, and compared by prendre with the idle
  // limit.
  Horloge::time_point derniere{};
};

namespace {

using Poignee = Client::Poignee;

// The request target's path, for the jar.
std::string cheminDe(std::string_view url) {
  auto sep = url.find("://");
  auto debut = url.find('/', sep == std::string_view::npos ? 0 : sep + 3);
  if (debut == std::string_view::npos) return "/";
  auto fin = url.find_first_of("?#", debut);
  return std::string(url.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
}

// The request target (path and query) of an absolute URL.
std::string cibleDe(std::string_view url) {
  auto sep = url.find("://");
  auto debut = url.find('/', sep == std::string_view::npos ? 0 : sep + 3);
  if (debut == std::string_view::npos) return "/";
  // Unlike cheminDe this keeps the query, "/a/b?x=1" for the same address; a fragment is never
  // sent to a server.
  auto fin = url.find('#', debut);
  return std::string(url.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
}

}  // namespace

// ---- Plain HTTP over the connections of a dialler

namespace net = boost::asio;
namespace http = boost::beast::http;

struct Client::Local {
  struct Liaison {
    net::generic::stream_protocol::socket s;
    boost::beast::flat_buffer tampon;
    Horloge::time_point derniere{};
    explicit Liaison(net::io_context& ioc) : s(ioc) {}
  };
  net::io_context ioc;  // only for the sockets: their operations are synchronous
  std::mutex mu;
  // Declared after ioc and so destroyed before it: the sockets close while their context still
  // exists.
  std::vector<std::unique_ptr<Liaison>> libres;
};

Resultat<Recu> Client::envoyerLocal(const Envoi& e) {
  Local& L = *local_;
  http::request<http::string_body> q;
  q.method_string(e.methode);
  q.target(cibleDe(e.url));
  q.version(11);
  q.set(http::field::host, "localhost");
  for (const auto& [nom, valeur] : e.entetes) q.insert(nom, valeur);
  // Passing false keeps Secure cookies off this plain connection, whatever https_ says.
  std::string cookies = bocal.Pour(cheminDe(e.url), false);
  if (!cookies.empty()) q.set(http::field::cookie, cookies);
  q.body() = e.corps;
  // Computes the length header from the method and body, so it has to follow both.
  q.prepare_payload();
  q.keep_alive(true);
  const bool tete = e.methode == "HEAD";

  // A kept connection the console closed meanwhile fails before any answer:
  // the request is then sent once more on a new one.
  for (int essai = 0;; ++essai) {
    std::unique_ptr<Local::Liaison> l;
    {
      std::lock_guard g(L.mu);
      const auto maintenant = Horloge::now();
      // Erasing a Liaison destroys its socket, which closes the connection.
      std::erase_if(L.libres, [&](const auto& x) { return maintenant - x->derniere > kInactivite; });
      if (!L.libres.empty()) {
        l = std::move(L.libres.back());
        L.libres.pop_back();
      }
    }
    // Noted before a new connection fills l, because only a kept one may justify a second try.
    const bool reprise = l != nullptr;
    if (!l) {
      // Called once the lock is released, since dialling can block: Ecoute::Composer waits until
      // an Accept takes the other end.
      auto fd = transport_.composer();
      if (!fd) return std::unexpected(fd.error());
      l = std::make_unique<Local::Liaison>(L.ioc);
      boost::system::error_code ec;
      // The family is read from the socket itself, as the dialler may give a Unix pair, which
      // takes protocol 0, or a TCP socket.
      sockaddr_storage a{};
      socklen_t n = sizeof a;
      ::getsockname(fd->fd(), reinterpret_cast<sockaddr*>(&a), &n);
      l->s.assign(net::generic::stream_protocol(a.ss_family, a.ss_family == AF_UNIX ? 0 : IPPROTO_TCP), fd->fd(), ec);
      if (ec) return echec("connexion en mémoire : " + ec.message());
      // Given up only after assign succeeded: from then on the Asio socket closes the descriptor,
      // and two owners would close it twice.
      fd->liberer();
    }
    boost::system::error_code ec;
    http::write(l->s, q, ec);
    http::response_parser<http::string_body> p;
    p.header_limit(1 << 20);
    // Beast's default limit would make large answers fail.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may announce a length with no body behind it; without the skip the read
    // would wait for those bytes.
    if (tete) p.skip(true);
    if (!ec) http::read(l->s, l->tampon, p, ec);
    if (ec) {
      // got_some tells whether any byte of the answer was parsed. Once some has come, or on the
      // second pass, the failure is final.
      if (reprise && essai == 0 && !p.got_some()) continue;
      return echec("échange avec la console : " + ec.message());
    }
    auto m = p.release();
    Recu recu;
    recu.code = static_cast<int>(m.result_int());
    for (const auto& f : m)
      recu.entetes.emplace_back(std::string(f.name_string()), std::string(f.value()));
    recu.corps = std::move(m.body());
    // Bytes left in the buffer would be read as the start of the next answer, so such a connection
    // is dropped, as is one the peer means to close.
    if (m.keep_alive() && l->tampon.size() == 0) {
      std::lock_guard g(L.mu);
      if (L.libres.size() < kInactivesMax) {
        l->derniere = Horloge::now();
        L.libres.push_back(std::move(l));
      }
    }
    return recu;
  }
}

// ---- The client

Client::Client(Transport t, bool https) : transport_(std::move(t)), https_(https), local_(std::make_unique<Local>()) {}

// Frees idle handles only; one in use belongs to the running envoyerHTTPS, so the client must
// outlive its calls.
Client::~Client() {
  for (auto* p : libres_) delete p;
}

Poignee* Client::prendre() {
  {
    std::lock_guard l(mu_);
    const auto maintenant = Horloge::now();
    // Handles idle too long close their connection.
    std::erase_if(libres_, [&](Poignee* p) {
      // The vector holds raw pointers, so the predicate itself must delete each handle it reports
      // for removal.
      if (maintenant - p->derniere <= kInactivite) return false;
      delete p;
      return true;
    });
    if (!libres_.empty()) {
      // The handle returned last is taken first, as its connection is the likeliest to be still
      // open.
      Poignee* p = libres_.back();
      libres_.pop_back();
      return p;
    }
  }
  auto* p = new Poignee;
  if (!p->h) {
    delete p;
    return nullptr;
  }
  return p;
}

// Takes p back in every case: it is pooled, or deleted when garder is false or the pool is full,
// so the caller must not use it afterwards.
void Client::rendre(Poignee* p, bool garder) {
  if (garder) {
    std::lock_guard l(mu_);
    if (libres_.size() < kInactivesMax) {
      p->derniere = Horloge::now();
      libres_.push_back(p);
      return;
    }
  }
  delete p;
}

Resultat<Recu> Client::Envoyer(const Envoi& e) {
  // A transport with a dialler goes through Beast; one without, such as TransportEpingle gives,
  // goes through libcurl.
  auto recu = transport_.composer ? envoyerLocal(e) : envoyerHTTPS(e);
  if (!recu) return recu;
  const std::string chemin = cheminDe(e.url);
  for (const auto& [nom, valeur] : recu->entetes)
    if (egalSansCasse(nom, "Set-Cookie")) bocal.Recevoir(valeur, chemin);
  return recu;
}

Resultat<Recu> Client::envoyerHTTPS(const Envoi& e) {
  Poignee* p = prendre();
  if (!p) return echec("initialisation de libcurl");
  sortant::Demande d{e.methode, e.url, {}, e.corps};
  // Only the headers given: curl's own Accept, Expect and form type are left out.
  bool accept = false, type = false;
  for (const auto& [nom, valeur] : e.entetes) {
    if (egalSansCasse(nom, "Accept")) accept = true;
    if (egalSansCasse(nom, "Content-Type")) type = true;
    // In libcurl's header list "X-A;" sends the header with an empty value, while "X-A:" would
    // remove it.
    d.entetes.push_back(nom + (valeur.empty() ? ";" : ": " + valeur));
  }
  std::string cookies = bocal.Pour(cheminDe(e.url), https_);
  if (!cookies.empty()) d.entetes.push_back("Cookie: " + cookies);
  if (!accept) d.entetes.push_back("Accept:");
  if (!type) d.entetes.push_back("Content-Type:");
  // Otherwise libcurl may announce a larger body with "Expect: 100-continue" and wait before
  // sending it.
  d.entetes.push_back("Expect:");

  sortant::Reglages r;
  r.protocoles = "https";
  r.connexionMs = kPoigneeMs;
  r.attenteEntetes = kAttenteEntetes;
  r.sansProxy = true;
  r.http11 = true;
  // One connection per handle, so the pool's limit on idle handles also limits the idle
  // connections.
  r.connexionsGardees = 1;
  r.ageMaxConnexion = static_cast<long>(kInactivite.count());
  r.encodages = "gzip";
  r.tls.epingle = transport_.epingle;  // pinned always: an invalid pin accepts no server

  sortant::Issue x = sortant::Executer(p->h, d, r);
  switch (x.fin) {
    case sortant::Fin::reponse:
      rendre(p, true);
      return Recu{static_cast<int>(x.statut), std::move(x.entetes), std::move(x.corps)};
    case sortant::Fin::indisponible:
    case sortant::Fin::reglage:
      rendre(p, false);
      // Never send without the pin: a libcurl without these settings is refused.
      return echec("réglage de libcurl refusé");
    // Has its own fixed message, kCertificatChange, so that a changed certificate can be told from
    // an ordinary transport failure.
    case sortant::Fin::certificat:
      rendre(p, false);
      return echec(std::string(kCertificatChange));
    case sortant::Fin::entetes:
      rendre(p, false);
      return echec("pas de réponse du serveur en 60 s");
    default:
      // As in each case but an answer, the handle is dropped with its connection, and a later
      // request cannot inherit a broken exchange.
      rendre(p, false);
      return echec("échange avec la console : " + x.cause);
  }
}

}  // namespace sorvane::fenetre
