// The bridge's client over libcurl: a pool of easy handles (each keeps its one
// connection alive), the in-memory dialling of mode "local", the fingerprint
// check of mode "poste" made during the TLS handshake, and the cookie jar.
#include "fenetre/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "texte/texte.h"

namespace sorvane::fenetre {

namespace {

using Horloge = std::chrono::steady_clock;

constexpr std::size_t kInactivesMax = 8;
constexpr auto kInactivite = std::chrono::seconds(90);
constexpr long kPoigneeMs = 8000;
constexpr auto kAttenteEntetes = std::chrono::seconds(60);

bool egalSansCasse(std::string_view a, std::string_view b) { return texte::minuscules(a) == texte::minuscules(b); }

}  // namespace

// ---- The jar

std::optional<CookieRecu> LireSetCookie(std::string_view setCookie) {
  CookieRecu c;
  auto premier = setCookie.substr(0, setCookie.find(';'));
  auto egal = premier.find('=');
  if (egal == std::string_view::npos) return std::nullopt;
  c.nom = std::string(texte::rogner(premier.substr(0, egal)));
  c.valeur = std::string(texte::rogner(premier.substr(egal + 1)));
  if (c.nom.empty()) return std::nullopt;
  if (c.valeur.size() >= 2 && c.valeur.front() == '"' && c.valeur.back() == '"') c.valeur = c.valeur.substr(1, c.valeur.size() - 2);
  std::size_t i = premier.size();
  while (i < setCookie.size()) {
    ++i;
    auto fin = setCookie.find(';', i);
    auto attr = texte::rogner(setCookie.substr(i, fin == std::string_view::npos ? std::string_view::npos : fin - i));
    i = fin == std::string_view::npos ? setCookie.size() : fin;
    auto eq = attr.find('=');
    auto cle = texte::rogner(attr.substr(0, eq));
    auto val = eq == std::string_view::npos ? std::string_view() : texte::rogner(attr.substr(eq + 1));
    if (egalSansCasse(cle, "path")) {
      if (val.starts_with('/')) c.chemin = std::string(val);
    } else if (egalSansCasse(cle, "max-age")) {
      try {
        c.maxAge = std::stoll(std::string(val));
      } catch (...) {
      }
    } else if (egalSansCasse(cle, "expires")) {
      std::string d(val);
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
  b.chemin = c->chemin  ? *c->chemin
             : dernier == 0 || dernier == std::string_view::npos ? "/"
                                                                 : std::string(chemin.substr(0, dernier));
  // Max-Age wins over Expires.
  const auto maintenant = std::chrono::system_clock::now();
  bool supprime = false;
  if (c->maxAge) {
    if (*c->maxAge <= 0)
      supprime = true;
    else
      b.expire = maintenant + std::chrono::seconds(*c->maxAge);
  } else {
    b.expire = c->expires;
  }
  if (b.expire && *b.expire <= maintenant) supprime = true;
  std::lock_guard l(mu_);
  std::erase_if(biscuits_, [&](const Biscuit& x) { return x.nom == b.nom && x.chemin == b.chemin; });
  if (!supprime) biscuits_.push_back(std::move(b));
}

void Bocal::Poser(Biscuit b) {
  std::lock_guard l(mu_);
  std::erase_if(biscuits_, [&](const Biscuit& x) { return x.nom == b.nom && x.chemin == b.chemin; });
  biscuits_.push_back(std::move(b));
}

std::string Bocal::Pour(std::string_view chemin, bool https) const {
  const auto maintenant = std::chrono::system_clock::now();
  std::vector<const Biscuit*> pris;
  std::lock_guard l(mu_);
  for (const auto& b : biscuits_) {
    if (b.expire && *b.expire <= maintenant) continue;
    if (b.secure && !https) continue;
    const bool couvre = chemin == b.chemin ||
                        (chemin.starts_with(b.chemin) && (b.chemin.ends_with('/') || chemin[b.chemin.size()] == '/'));
    if (couvre) pris.push_back(&b);
  }
  std::stable_sort(pris.begin(), pris.end(), [](auto* a, auto* b) { return a->chemin.size() > b->chemin.size(); });
  std::string s;
  for (auto* b : pris) {
    if (!s.empty()) s += "; ";
    s += b->nom + "=" + b->valeur;
  }
  return s;
}

std::vector<Biscuit> Bocal::Tous() const {
  const auto maintenant = std::chrono::system_clock::now();
  std::lock_guard l(mu_);
  std::vector<Biscuit> r;
  for (const auto& b : biscuits_)
    if (!b.expire || *b.expire > maintenant) r.push_back(b);
  return r;
}

// ---- One easy handle and the state of its current exchange

struct Client::Poignee {
  CURL* h = nullptr;
  Horloge::time_point derniere{};
  std::string epingle;  // set once per handle
  // Of the exchange under way.
  Recu* recu = nullptr;
  int statutCourant = 0;
  bool entetesLus = false;
  bool envoye = false;
  Horloge::time_point envoyeA{};
  bool certificatRefuse = false;
  bool delaiEntetes = false;
  char message[CURL_ERROR_SIZE] = {};
};

namespace {

using Poignee = Client::Poignee;

std::size_t surCorps(char* p, std::size_t t, std::size_t n, void* d) {
  static_cast<Poignee*>(d)->recu->corps.append(p, t * n);
  return t * n;
}

std::size_t surEntete(char* p, std::size_t t, std::size_t n, void* d) {
  auto* x = static_cast<Poignee*>(d);
  std::string_view ligne(p, t * n);
  while (!ligne.empty() && (ligne.back() == '\n' || ligne.back() == '\r')) ligne.remove_suffix(1);
  if (ligne.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue): only the last one counts.
    x->recu->entetes.clear();
    auto sp = ligne.find(' ');
    x->statutCourant = sp == std::string_view::npos ? 0 : std::atoi(std::string(ligne.substr(sp + 1, 3)).c_str());
  } else if (ligne.empty()) {
    if (x->statutCourant >= 200) x->entetesLus = true;
  } else if (auto deux = ligne.find(':'); deux != std::string_view::npos) {
    x->recu->entetes.emplace_back(std::string(ligne.substr(0, deux)), std::string(texte::rogner(ligne.substr(deux + 1))));
  }
  return t * n;
}

// Waits at most 60 s for the answer's headers once the request is sent.
int surProgres(void* d, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* x = static_cast<Poignee*>(d);
  if (x->entetesLus) return 0;
  const auto maintenant = Horloge::now();
  if (!x->envoye && ulnow >= ultotal) {
    x->envoye = true;
    x->envoyeA = maintenant;
  }
  if (x->envoye && maintenant - x->envoyeA > kAttenteEntetes) {
    x->delaiEntetes = true;
    return 1;
  }
  return 0;
}

// The handshake accepts the server only when its leaf certificate is the pinned one.
int verifierFeuille(X509_STORE_CTX* ctx, void* d) {
  auto* x = static_cast<Poignee*>(d);
  X509* feuille = X509_STORE_CTX_get0_cert(ctx);
  bool bon = false;
  if (feuille && x->epingle.size() == 64) {
    unsigned char* der = nullptr;
    int n = i2d_X509(feuille, &der);
    if (n > 0) {
      std::string e = Empreinte(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
      bon = CRYPTO_memcmp(e.data(), x->epingle.data(), 64) == 0;
    }
    OPENSSL_free(der);
  }
  if (!bon) {
    x->certificatRefuse = true;
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  }
  return bon ? 1 : 0;
}

CURLcode surContexteTLS(CURL*, void* sslctx, void* d) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifierFeuille, d);
  return CURLE_OK;
}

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
  std::string cookies = bocal.Pour(cheminDe(e.url), false);
  if (!cookies.empty()) q.set(http::field::cookie, cookies);
  q.body() = e.corps;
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
      std::erase_if(L.libres, [&](const auto& x) { return maintenant - x->derniere > kInactivite; });
      if (!L.libres.empty()) {
        l = std::move(L.libres.back());
        L.libres.pop_back();
      }
    }
    const bool reprise = l != nullptr;
    if (!l) {
      auto fd = transport_.composer();
      if (!fd) return std::unexpected(fd.error());
      l = std::make_unique<Local::Liaison>(L.ioc);
      boost::system::error_code ec;
      sockaddr_storage a{};
      socklen_t n = sizeof a;
      ::getsockname(fd->fd(), reinterpret_cast<sockaddr*>(&a), &n);
      l->s.assign(net::generic::stream_protocol(a.ss_family, a.ss_family == AF_UNIX ? 0 : IPPROTO_TCP), fd->fd(), ec);
      if (ec) return echec("connexion en mémoire : " + ec.message());
      fd->liberer();
    }
    boost::system::error_code ec;
    http::write(l->s, q, ec);
    http::response_parser<http::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (tete) p.skip(true);
    if (!ec) http::read(l->s, l->tampon, p, ec);
    if (ec) {
      if (reprise && essai == 0 && !p.got_some()) continue;
      return echec("échange avec la console : " + ec.message());
    }
    auto m = p.release();
    Recu recu;
    recu.code = static_cast<int>(m.result_int());
    for (const auto& f : m)
      recu.entetes.emplace_back(std::string(f.name_string()), std::string(f.value()));
    recu.corps = std::move(m.body());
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

Client::Client(Transport t, bool https) : transport_(std::move(t)), https_(https), local_(std::make_unique<Local>()) {
  static std::once_flag une;
  std::call_once(une, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() {
  for (auto* p : libres_) {
    ::curl_easy_cleanup(p->h);
    delete p;
  }
}

Poignee* Client::prendre() {
  {
    std::lock_guard l(mu_);
    const auto maintenant = Horloge::now();
    // Handles idle too long close their connection.
    std::erase_if(libres_, [&](Poignee* p) {
      if (maintenant - p->derniere <= kInactivite) return false;
      ::curl_easy_cleanup(p->h);
      delete p;
      return true;
    });
    if (!libres_.empty()) {
      Poignee* p = libres_.back();
      libres_.pop_back();
      return p;
    }
  }
  auto* p = new Poignee;
  p->h = ::curl_easy_init();
  if (!p->h) {
    delete p;
    return nullptr;
  }
  p->epingle = transport_.epingle;
  return p;
}

void Client::rendre(Poignee* p, bool garder) {
  if (garder) {
    std::lock_guard l(mu_);
    if (libres_.size() < kInactivesMax) {
      p->derniere = Horloge::now();
      libres_.push_back(p);
      return;
    }
  }
  ::curl_easy_cleanup(p->h);
  delete p;
}

Resultat<Recu> Client::Envoyer(const Envoi& e) {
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
  CURL* c = p->h;
  Recu recu;
  p->recu = &recu;
  p->statutCourant = 0;
  p->entetesLus = p->envoye = p->certificatRefuse = p->delaiEntetes = false;
  p->message[0] = 0;

  // Options that keep the connection and its settings are set again on each use.
  ::curl_easy_reset(c);
  bool ok = true;
  auto opt = [&](CURLoption o, auto v) { ok = ok && ::curl_easy_setopt(c, o, v) == CURLE_OK; };
  opt(CURLOPT_URL, e.url.c_str());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_MAXCONNECTS, 1L);
  opt(CURLOPT_MAXAGE_CONN, static_cast<long>(kInactivite.count()));
  opt(CURLOPT_ACCEPT_ENCODING, "gzip");
  opt(CURLOPT_ERRORBUFFER, p->message);
  opt(CURLOPT_WRITEFUNCTION, surCorps);
  opt(CURLOPT_WRITEDATA, p);
  opt(CURLOPT_HEADERFUNCTION, surEntete);
  opt(CURLOPT_HEADERDATA, p);
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_SSL_VERIFYPEER, 0L);
  opt(CURLOPT_SSL_VERIFYHOST, 0L);
  opt(CURLOPT_SSL_CTX_FUNCTION, surContexteTLS);
  opt(CURLOPT_SSL_CTX_DATA, p);
  opt(CURLOPT_CONNECTTIMEOUT_MS, kPoigneeMs);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, surProgres);
  opt(CURLOPT_XFERINFODATA, p);
  // The method and body as given: HEAD reads no body, any other method sends its body.
  if (e.methode == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (e.methode == "GET" && e.corps.empty()) {
    opt(CURLOPT_HTTPGET, 1L);
  } else {
    if (!e.corps.empty() || e.methode != "GET") {
      opt(CURLOPT_POSTFIELDS, e.corps.data());
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e.corps.size()));
    }
    opt(CURLOPT_CUSTOMREQUEST, e.methode.c_str());
  }
  // Only the headers given: curl's own Accept, Expect and form type are left out.
  curl_slist* liste = nullptr;
  bool accept = false, type = false;
  for (const auto& [nom, valeur] : e.entetes) {
    if (egalSansCasse(nom, "Accept")) accept = true;
    if (egalSansCasse(nom, "Content-Type")) type = true;
    std::string ligne = nom + (valeur.empty() ? ";" : ": " + valeur);
    liste = ::curl_slist_append(liste, ligne.c_str());
  }
  std::string cookies = bocal.Pour(cheminDe(e.url), https_);
  if (!cookies.empty()) liste = ::curl_slist_append(liste, ("Cookie: " + cookies).c_str());
  if (!accept) liste = ::curl_slist_append(liste, "Accept:");
  if (!type) liste = ::curl_slist_append(liste, "Content-Type:");
  liste = ::curl_slist_append(liste, "Expect:");
  opt(CURLOPT_HTTPHEADER, liste);
  if (!ok) {
    ::curl_slist_free_all(liste);
    rendre(p, false);
    // Never send without the pin: a libcurl without these settings is refused.
    return echec("réglage de libcurl refusé");
  }

  const CURLcode r = ::curl_easy_perform(c);
  ::curl_slist_free_all(liste);
  if (r != CURLE_OK) {
    Erreur err = p->certificatRefuse ? Erreur(std::string(kCertificatChange))
                 : p->delaiEntetes    ? Erreur("pas de réponse du serveur en 60 s")
                                      : Erreur(std::string("échange avec la console : ") +
                                               (p->message[0] ? p->message : ::curl_easy_strerror(r)));
    rendre(p, false);
    return std::unexpected(std::move(err));
  }
  long statut = 0;
  ::curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &statut);
  recu.code = static_cast<int>(statut);
  p->recu = nullptr;
  rendre(p, true);
  return recu;
}

}  // namespace sorvane::fenetre
