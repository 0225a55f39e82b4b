// One outbound exchange over libcurl, with the state its callbacks share.
#include "sortant/sortant.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "texte/texte.h"

namespace sorvane::sortant {

namespace {

using Horloge = std::chrono::steady_clock;

// The state of one exchange, seen by every callback.
struct Etat {
  const Reglages* r = nullptr;
  Issue* issue = nullptr;
  int statutCourant = 0;
  bool entetesLus = false;
  bool envoye = false;
  Horloge::time_point envoyeA{};
  bool annulee = false;
  bool delaiEntetes = false;
};

std::size_t surCorps(char* p, std::size_t t, std::size_t n, void* d) {
  auto* e = static_cast<Etat*>(d);
  std::string& corps = e->issue->corps;
  const std::size_t k = t * n;
  const std::size_t place = e->r->plafond - std::min(e->r->plafond, corps.size());
  corps.append(p, std::min(k, place));
  if (k > place) {
    e->issue->tronque = true;
    return 0;  // the rest is not read
  }
  return k;
}

std::size_t surEntete(char* p, std::size_t t, std::size_t n, void* d) {
  auto* e = static_cast<Etat*>(d);
  std::string_view ligne(p, t * n);
  while (!ligne.empty() && (ligne.back() == '\n' || ligne.back() == '\r')) ligne.remove_suffix(1);
  if (ligne.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue): only the last one counts.
    e->issue->entetes.clear();
    auto sp = ligne.find(' ');
    e->statutCourant = sp == std::string_view::npos ? 0 : std::atoi(std::string(ligne.substr(sp + 1, 3)).c_str());
  } else if (ligne.empty()) {
    if (e->statutCourant >= 200) e->entetesLus = true;
  } else if (auto deux = ligne.find(':'); deux != std::string_view::npos) {
    e->issue->entetes.emplace_back(std::string(ligne.substr(0, deux)), std::string(texte::rogner(ligne.substr(deux + 1))));
  }
  return t * n;
}

// Ends the exchange when asked, or when the answer's headers are late once the request is sent.
int surProgres(void* d, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* e = static_cast<Etat*>(d);
  if (e->r->arret && e->r->arret()) {
    e->annulee = true;
    return 1;
  }
  if (e->r->attenteEntetes.count() <= 0 || e->entetesLus) return 0;
  const auto maintenant = Horloge::now();
  if (!e->envoye && ulnow >= ultotal) {
    e->envoye = true;
    e->envoyeA = maintenant;
  }
  if (e->envoye && maintenant - e->envoyeA > e->r->attenteEntetes) {
    e->delaiEntetes = true;
    return 1;
  }
  return 0;
}

// The handshake accepts the server only when its leaf certificate is the pinned one.
int verifierFeuille(X509_STORE_CTX* ctx, void* d) {
  auto* v = static_cast<Poignee::Verification*>(d);
  const std::string& attendue = v->epingle;
  X509* feuille = X509_STORE_CTX_get0_cert(ctx);
  bool bon = false;
  if (feuille && attendue.size() == 64) {
    unsigned char* der = nullptr;
    int n = i2d_X509(feuille, &der);
    if (n > 0) {
      std::string v = Empreinte(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
      bon = CRYPTO_memcmp(v.data(), attendue.data(), 64) == 0;
    }
    OPENSSL_free(der);
  }
  if (!bon) {
    v->refuse = true;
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

}  // namespace

std::string Empreinte(std::string_view der) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), h);
  return texte::hexa(h, sizeof h);
}

bool ReglerTLS(CURL* h, const std::string& autorites) {
  bool ok = true;
  auto opt = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(h, o, v) == CURLE_OK; };
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!autorites.empty()) opt(CURLOPT_CAINFO, autorites.c_str());
  return ok;
}

Poignee::Poignee() {
  static std::once_flag une;
  std::call_once(une, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
  h_ = ::curl_easy_init();
}

Poignee::~Poignee() {
  if (h_) ::curl_easy_cleanup(h_);
}

Issue Executer(Poignee& p, const Demande& d, const Reglages& r) {
  Issue issue;
  if (!p) {
    issue.fin = Fin::indisponible;
    issue.cause = "libcurl indisponible";
    return issue;
  }
  CURL* c = p.h_;
  Etat e;
  e.r = &r;
  e.issue = &issue;
  char message[CURL_ERROR_SIZE] = {};

  // Options are set afresh on each use; the handle keeps only its connection.
  ::curl_easy_reset(c);
  bool ok = true;
  auto opt = [&](CURLoption o, auto v) { ok = ok && ::curl_easy_setopt(c, o, v) == CURLE_OK; };
  p.v_.refuse = false;
  if (!r.tls.epingle) {
    ok = ReglerTLS(c, r.tls.autorites);
  } else {
    // The pin replaces the usual checks; a resumed session would skip it, so none is kept.
    p.v_.epingle = *r.tls.epingle;
    opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    opt(CURLOPT_SSL_VERIFYPEER, 0L);
    opt(CURLOPT_SSL_VERIFYHOST, 0L);
    opt(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    opt(CURLOPT_SSL_CTX_FUNCTION, surContexteTLS);
    opt(CURLOPT_SSL_CTX_DATA, &p.v_);
  }
  opt(CURLOPT_URL, d.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, r.protocoles.c_str());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_ERRORBUFFER, message);
  if (r.sansProxy) opt(CURLOPT_PROXY, "");
  if (r.http11) opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (r.connexionsGardees > 0) opt(CURLOPT_MAXCONNECTS, r.connexionsGardees);
  if (r.ageMaxConnexion > 0) opt(CURLOPT_MAXAGE_CONN, r.ageMaxConnexion);
  if (!r.encodages.empty()) opt(CURLOPT_ACCEPT_ENCODING, r.encodages.c_str());
  if (r.delaiMs > 0) opt(CURLOPT_TIMEOUT_MS, r.delaiMs);
  if (r.connexionMs > 0) opt(CURLOPT_CONNECTTIMEOUT_MS, r.connexionMs);
  opt(CURLOPT_WRITEFUNCTION, surCorps);
  opt(CURLOPT_WRITEDATA, &e);
  opt(CURLOPT_HEADERFUNCTION, surEntete);
  opt(CURLOPT_HEADERDATA, &e);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, surProgres);
  opt(CURLOPT_XFERINFODATA, &e);
  if (d.methode == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (d.methode == "GET" && d.corps.empty()) {
    opt(CURLOPT_HTTPGET, 1L);
  } else {
    opt(CURLOPT_POSTFIELDS, d.corps.data());
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d.corps.size()));
    if (d.methode != "POST") opt(CURLOPT_CUSTOMREQUEST, d.methode.c_str());
  }
  curl_slist* liste = nullptr;
  for (const auto& l : d.entetes) liste = ::curl_slist_append(liste, l.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> garde(liste, curl_slist_free_all);
  if (liste) opt(CURLOPT_HTTPHEADER, liste);
  if (!ok) {
    // Never send with a setting missing (the pin, the TLS floor, a limit).
    issue.fin = Fin::reglage;
    issue.cause = "réglage de libcurl refusé";
    return issue;
  }

  const CURLcode code = ::curl_easy_perform(c);
  ::curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &issue.statut);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && issue.tronque)) return issue;
  issue.cause = message[0] ? message : ::curl_easy_strerror(code);
  issue.lectureRompue = code == CURLE_RECV_ERROR;
  issue.fin = p.v_.refuse   ? Fin::certificat
              : e.delaiEntetes   ? Fin::entetes
              : e.annulee        ? Fin::annulee
                                 : Fin::transport;
  return issue;
}

Issue Executer(const Demande& d, const Reglages& r) {
  Poignee p;
  return Executer(p, d, r);
}

}  // namespace sorvane::sortant

// libcurl loaded on demand. The program does not link it: the libcurl functions
// its clients call are defined here and hand over to the library, loaded at the
// first of them. A command that never goes out (most of them: scan,
// qualification, reports) thus never maps libcurl and its two dozen libraries
// at start. Without the library the calls fail as libcurl's own do when it
// cannot give a handle: no handle, no URL, an error code.
namespace sorvane::sortant {
namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  void (*free)(void*);
  time_t (*getdate)(const char*, const time_t*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
};

// The library's functions, or null when it or one of them is missing; loaded once.
const Curl* curl() {
  static const Curl* const c = [] () -> const Curl* {
    void* b = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!b) return nullptr;
    static Curl f;
    bool complet = true;
    auto prendre = [&](auto& fn, const char* nom) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(b, nom));
      complet = complet && fn;
    };
    prendre(f.global_init, "curl_global_init");
    prendre(f.easy_init, "curl_easy_init");
    prendre(f.easy_setopt, "curl_easy_setopt");
    prendre(f.easy_perform, "curl_easy_perform");
    prendre(f.easy_cleanup, "curl_easy_cleanup");
    prendre(f.easy_getinfo, "curl_easy_getinfo");
    prendre(f.easy_reset, "curl_easy_reset");
    prendre(f.easy_strerror, "curl_easy_strerror");
    prendre(f.slist_append, "curl_slist_append");
    prendre(f.slist_free_all, "curl_slist_free_all");
    prendre(f.free, "curl_free");
    prendre(f.getdate, "curl_getdate");
    prendre(f.url, "curl_url");
    prendre(f.url_cleanup, "curl_url_cleanup");
    prendre(f.url_set, "curl_url_set");
    prendre(f.url_get, "curl_url_get");
    // The library stays loaded for the process: handles may outlive any caller.
    return complet ? &f : nullptr;
  }();
  return c;
}

}  // namespace
}  // namespace sorvane::sortant

// The names are parenthesised: libcurl's header may define some of them as
// macros that check the argument's type.
extern "C" {

CURLcode(curl_global_init)(long flags) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)(void) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->easy_init() : nullptr;
}

// Every option takes one argument, of the type its number's range gives.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption o, ...) {
  const auto* c = sorvane::sortant::curl();
  if (!c) return CURLE_FAILED_INIT;
  std::va_list a;
  va_start(a, o);
  CURLcode r;
  if (o < CURLOPTTYPE_OBJECTPOINT) r = c->easy_setopt(h, o, va_arg(a, long));
  else if (o < CURLOPTTYPE_FUNCTIONPOINT) r = c->easy_setopt(h, o, va_arg(a, void*));
  else if (o < CURLOPTTYPE_OFF_T) r = c->easy_setopt(h, o, va_arg(a, void (*)()));
  else if (o < CURLOPTTYPE_BLOB) r = c->easy_setopt(h, o, va_arg(a, curl_off_t));
  else r = c->easy_setopt(h, o, va_arg(a, void*));
  va_end(a);
  return r;
}

CURLcode(curl_easy_perform)(CURL* h) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->easy_perform(h) : CURLE_FAILED_INIT;
}

void(curl_easy_cleanup)(CURL* h) {
  if (const auto* c = sorvane::sortant::curl()) c->easy_cleanup(h);
}

// Every query takes one pointer to where the answer goes.
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO i, ...) {
  const auto* c = sorvane::sortant::curl();
  if (!c) return CURLE_FAILED_INIT;
  std::va_list a;
  va_start(a, i);
  void* p = va_arg(a, void*);
  va_end(a);
  return c->easy_getinfo(h, i, p);
}

void(curl_easy_reset)(CURL* h) {
  if (const auto* c = sorvane::sortant::curl()) c->easy_reset(h);
}

const char*(curl_easy_strerror)(CURLcode e) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->easy_strerror(e) : "bibliothèque libcurl introuvable";
}

curl_slist*(curl_slist_append)(curl_slist* l, const char* s) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->slist_append(l, s) : nullptr;
}

void(curl_slist_free_all)(curl_slist* l) {
  if (const auto* c = sorvane::sortant::curl()) c->slist_free_all(l);
}

void(curl_free)(void* p) {
  if (const auto* c = sorvane::sortant::curl()) c->free(p);
}

time_t(curl_getdate)(const char* p, const time_t* inutile) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->getdate(p, inutile) : -1;
}

CURLU*(curl_url)(void) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->url() : nullptr;
}

void(curl_url_cleanup)(CURLU* u) {
  if (const auto* c = sorvane::sortant::curl()) c->url_cleanup(u);
}

CURLUcode(curl_url_set)(CURLU* u, CURLUPart quoi, const char* part, unsigned int drapeaux) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->url_set(u, quoi, part, drapeaux) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode(curl_url_get)(CURLU* u, CURLUPart quoi, char** part, unsigned int drapeaux) {
  const auto* c = sorvane::sortant::curl();
  return c ? c->url_get(u, quoi, part, drapeaux) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
