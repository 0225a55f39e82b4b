// Workstation pairing: the typed server address, the probe that shows the
// server's certificate before it is trusted, the acceptance that pins it, and
// the per-user pairing file "poste.json".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "fenetre/fenetre.h"
#include "lecture/lecture.h"
#include "plateforme/ecriture.h"
#include "service/service.h"
#include "texte/texte.h"

namespace sorvane::fenetre {

namespace {

using Horloge = std::chrono::steady_clock;
// One budget shared by the TCP connection and the TLS handshake: Sonder turns it into a single end
// time and hands that to both. The timeout messages below spell out "6 s", so they must change
// with this value.
constexpr auto kDelaiSonde = std::chrono::seconds(6);
constexpr std::string_view kPortParDefaut = "8443";

struct HotePort {
  std::string hote, port;
};

// Splits "host:port" or "[host]:port" as a URL authority would; none when the
// text holds no port, too many colons or stray brackets. The port may be empty.
std::optional<HotePort> separer(std::string_view s) {
  // The last colon is the one before the port. For "[::1]:8443" it is at index 5 and the bracket
  // closes at index 4, so fin + 1 == i holds and the host is "::1".
  const auto i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view hote;
  if (!s.empty() && s.front() == '[') {
    const auto fin = s.find(']');
    if (fin == std::string_view::npos || fin + 1 != i) return std::nullopt;
    hote = s.substr(1, fin - 1);
  } else {
    // Without brackets a second colon makes the split ambiguous, so "::1" yields none here and
    // NormaliserAdresse adds the brackets and the default port itself.
    hote = s.substr(0, i);
    if (hote.find(':') != std::string_view::npos) return std::nullopt;
  }
  const std::string_view port = s.substr(i + 1);
  if (hote.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return HotePort{std::string(hote), std::string(port)};
}

// The per-user folder under an XDG variable, else under HOME; empty when neither is set.
std::string dossierXDG(const char* variable, const char* sousHome) {
  // Only an absolute value counts, for the variable as for HOME. A relative one is treated as
  // unset, since it would make the folder depend on the current directory.
  const char* v = std::getenv(variable);
  if (v && *v == '/') return std::string(v) + "/sorvane";
  const char* maison = std::getenv("HOME");
  if (maison && *maison == '/') return std::string(maison) + "/" + sousHome + "/sorvane";
  return "";
}

// Deleters for unique_ptr, so that each early return in Sonder releases the OpenSSL objects it
// holds.
struct FermerSSL {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct FermerCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct FermerX509 {
  void operator()(X509* x) const { X509_free(x); }
};

// Takes the oldest queued OpenSSL error and empties the rest, so a later call does not report a
// stale one. The default text serves when the queue is empty, as when the peer just closes the
// connection.
std::string erreurSSL(std::string_view defaut) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(defaut);
  char b[256];
  ERR_error_string_n(e, b, sizeof b);
  return b;
}

// Waits for the descriptor until the deadline; false when it passed.
bool attendre(int fd, short evenements, Horloge::time_point fin) {
  for (;;) {
    // The remaining time is computed again on each turn, so a poll interrupted by a signal resumes
    // with what is left and not with the full delay.
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Horloge::now()).count();
    if (reste <= 0) return false;
    pollfd p{fd, evenements, 0};
    const int n = ::poll(&p, 1, static_cast<int>(reste));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A TCP connection to one of the host's addresses before the deadline.
Resultat<plateforme::Descripteur> connecter(const HotePort& a, Horloge::time_point fin) {
  // Tries the addresses in the order the resolver gives them and returns the first that connects.
  // A refused address moves on to the next one, and the last failure is what the caller gets if
  // none works. The returned socket stays non-blocking, which the handshake loop in Sonder relies
  // on.
  addrinfo indices{};
  indices.ai_family = AF_UNSPEC;
  indices.ai_socktype = SOCK_STREAM;
  addrinfo* liste = nullptr;
  if (int e = ::getaddrinfo(a.hote.c_str(), a.port.c_str(), &indices, &liste); e != 0)
    return echec(std::string("nom introuvable : ") + ::gai_strerror(e));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> garde(liste, ::freeaddrinfo);
  Erreur derniere("aucune adresse");
  for (addrinfo* ai = liste; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait is bounded by
    // the deadline instead of the system's own connection timeout.
    plateforme::Descripteur fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valide()) {
      derniere = Erreur::systeme(errno, "socket");
      continue;
    }
    if (::connect(fd.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        derniere = Erreur(texteSysteme(errno));
        continue;
      }
      // The deadline is common to the addresses, so once it has passed there is no time left for
      // another one and the loop ends here.
      if (!attendre(fd.fd(), POLLOUT, fin)) return echec("délai de 6 s dépassé");
      // A socket becomes writable when the connection fails as well as when it succeeds; SO_ERROR
      // tells the two apart, with 0 for success.
      int e = 0;
      socklen_t n = sizeof e;
      ::getsockopt(fd.fd(), SOL_SOCKET, SO_ERROR, &e, &n);
      if (e != 0) {
        derniere = Erreur(texteSysteme(e));
        continue;
      }
    }
    return fd;
  }
  return std::unexpected(derniere);
}

// The certificate's subject common name, possibly empty.
std::string sujet(X509* x) {
  // The -1 starts the search before the first entry, so with several common names the first is
  // used. The result is for display: a missing or unconvertible name gives an empty string, not an
  // error.
  X509_NAME* n = X509_get_subject_name(x);
  const int i = n ? X509_NAME_get_index_by_NID(n, NID_commonName, -1) : -1;
  if (i < 0) return "";
  unsigned char* u = nullptr;
  const int l = ASN1_STRING_to_UTF8(&u, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
  if (l < 0) return "";
  // The length comes from the conversion, not from a terminating zero, and the buffer belongs to
  // OpenSSL, hence the copy before it is freed.
  std::string s(reinterpret_cast<char*>(u), static_cast<std::size_t>(l));
  OPENSSL_free(u);
  return s;
}

// The end of validity as day/month/year, in the time the certificate states (UTC).
std::string expiration(X509* x) {
  // std::tm counts months from 0 and years from 1900, so tm_mon 0 and tm_year 127 print as month
  // 01 of 2027.
  std::tm tm{};
  const ASN1_TIME* t = X509_get0_notAfter(x);
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char b[16];
  std::snprintf(b, sizeof b, "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return b;
}

}  // namespace

// ---- Addresses and fingerprints

Resultat<std::string> NormaliserAdresse(std::string_view tape) {
  std::string_view s = texte::rogner(tape);
  const std::string bas = texte::minuscules(s.substr(0, 8));
  if (bas.starts_with("http://")) return echec(std::string(kSeulementHTTPS));
  if (bas == "https://") s.remove_prefix(8);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // A path is dropped rather than refused, since only the authority is stored and dialled.
  s = s.substr(0, s.find('/'));
  if (s.empty()) return echec("adresse vide");
  if (s.find_first_of(" \t?#@") != std::string_view::npos) return echec("adresse invalide : " + texte::q(s));
  std::string a(s);
  // No split means no port, or a bare IPv6 address. Surrounding brackets are taken off first so
  // that "[::1]" and "::1" end in the same form.
  if (!separer(a)) {
    std::string_view h = s;
    if (h.starts_with('[')) h.remove_prefix(1);
    if (h.ends_with(']')) h.remove_suffix(1);
    a = h.find(':') != std::string_view::npos ? "[" + std::string(h) + "]:" + std::string(kPortParDefaut)
                                              : std::string(h) + ":" + std::string(kPortParDefaut);
  }
  // The second split covers both branches and catches what separer lets through: "srv:" has an
  // empty port and ":8443" an empty host.
  auto hp = separer(a);
  if (!hp || hp->hote.empty() || hp->port.empty()) return echec("adresse invalide : " + texte::q(s));
  return a;
}

// An empty result means the text is not a fingerprint; the formatting only sees the normalised
// form.
std::string EmpreinteLisible(std::string_view texte) {
  const std::string e = NormaliserEmpreinte(texte);
  return e.empty() ? "" : service::Lisible(e);
}

// ---- The probe

Resultat<Sonde> Sonder(std::string_view tape) {
  // Goes from typed text to normalised address, TCP connection, handshake and leaf certificate. It
  // saves nothing and leaves the bridge alone; Accepter does both after comparing the fingerprint.
  auto adresse = NormaliserAdresse(tape);
  if (!adresse) return std::unexpected(adresse.error());
  const auto fin = Horloge::now() + kDelaiSonde;
  auto injoignable = [&](const Erreur& cause) {
    return echec(Erreur::avecCause(*adresse + " ne répond pas en HTTPS : " + cause.message(), cause));
  };
  // Dereferenced without a test because NormaliserAdresse succeeds only when this same split
  // works.
  const HotePort hp = *separer(*adresse);
  auto fd = connecter(hp, fin);
  if (!fd) return injoignable(fd.error());

  std::unique_ptr<SSL_CTX, FermerCtx> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return injoignable(Erreur(erreurSSL("contexte TLS")));
  // Nothing is verified: the probe only shows what the server presents.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // SSL_set_fd does not take ownership of the descriptor, so fd must outlive ssl. Declaring fd
  // first ensures it, as locals are destroyed in reverse order.
  std::unique_ptr<SSL, FermerSSL> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->fd()) != 1) return injoignable(Erreur(erreurSSL("connexion TLS")));
  // The server name goes with the handshake unless the host is an IP address.
  in6_addr ip{};
  // The buffer is only scratch space: in6_addr is large enough for either family, and the parsed
  // address is not used.
  if (::inet_pton(AF_INET, hp.hote.c_str(), &ip) != 1 && ::inet_pton(AF_INET6, hp.hote.c_str(), &ip) != 1)
    SSL_set_tlsext_host_name(ssl.get(), hp.hote.c_str());
  // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a simple
  // "want read" look like a failure.
  ERR_clear_error();
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    // On a non-blocking socket this means the handshake is unfinished, not failed: wait for the
    // direction OpenSSL asks for, then call SSL_connect again.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!attendre(fd->fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, fin))
        return injoignable(Erreur("délai de 6 s dépassé"));
      continue;
    }
    return injoignable(Erreur(erreurSSL(e == SSL_ERROR_SYSCALL ? "connexion fermée pendant la négociation TLS"
                                                               : "négociation TLS refusée")));
  }
  std::unique_ptr<X509, FermerX509> feuille(SSL_get1_peer_certificate(ssl.get()));
  if (!feuille) return echec(*adresse + " ne présente aucun certificat");
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is freed below. The
  // fingerprint is taken over these DER bytes.
  unsigned char* der = nullptr;
  const int n = i2d_X509(feuille.get(), &der);
  if (n <= 0) return echec(*adresse + " ne présente aucun certificat");
  Sonde s;
  s.Adresse = *adresse;
  s.Empreinte = Empreinte(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  s.Lisible = service::Lisible(s.Empreinte);
  s.Sujet = sujet(feuille.get());
  s.Expire = expiration(feuille.get());
  (void)SSL_shutdown(ssl.get());
  return s;
}

// ---- The pairing file

Resultat<std::string> FichierPoste() {
  const std::string d = dossierXDG("XDG_CONFIG_HOME", ".config");
  if (d.empty()) return echec("aucun dossier de configuration pour cet utilisateur");
  return d + "/poste.json";
}

Resultat<Poste> LirePoste(const std::string& chemin) {
  auto octets = lecture::Lire(chemin);
  if (!octets) {
    // A missing file is the ordinary state before pairing and gets its own message; other read
    // errors go up unchanged.
    if (octets.error().numeroSysteme() == ENOENT) return echec(std::string(kAucunServeur));
    return std::unexpected(octets.error());
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(octets->begin(), octets->end());
  } catch (const std::exception& x) {
    return echec(Erreur::avecCause(chemin + " illisible : " + x.what(), Erreur(x.what())));
  }
  // A missing field, a field of another type or a root that is not an object all read as empty, so
  // the check below treats such a file as no pairing.
  auto champ = [&](const char* nom) {
    return j.is_object() && j.contains(nom) && j[nom].is_string() ? j[nom].get<std::string>() : std::string();
  };
  Poste p{champ("adresse"), champ("empreinte"), champ("accepte")};
  if (p.Adresse.empty() || NormaliserEmpreinte(p.Empreinte).empty()) return echec(std::string(kAucunServeur));
  return p;
}

Resultat<void> EcrirePoste(const std::string& chemin, const std::string& adresse, const std::string& empreinte,
                           const std::string& accepte) {
  // The folder is created first, for its owner alone, and the file is likewise readable only by
  // its owner. Invalid UTF-8 in a value is replaced, where the default dump would throw.
  if (auto r = plateforme::CreerDossiers(texte::dossierDe(chemin), 0700); !r) return r;
  nlohmann::ordered_json j{{"adresse", adresse}, {"empreinte", empreinte}, {"accepte", accepte}};
  return plateforme::RemplacerFichier(chemin, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                                      0600);
}

Resultat<void> OublierPoste(const std::string& chemin) {
  // A file already gone counts as success, so forgetting twice is harmless.
  if (::unlink(chemin.c_str()) != 0 && errno != ENOENT) return echecSysteme(errno, "suppression de " + chemin);
  return {};
}

// ---- Acceptance

std::string Pont::cheminPoste() const {
  if (!FichierPoste.empty()) return FichierPoste;
  // The qualifier is needed: inside the class, FichierPoste names the member. An empty result
  // tells Accepter to connect without saving.
  auto d = fenetre::FichierPoste();
  return d ? *d : "";
}

Resultat<Poste> Pont::Accepter(std::string_view adresse, std::string_view empreinte) {
  // Checked before the probe, so a malformed fingerprint fails without touching the network.
  const std::string epingle = NormaliserEmpreinte(empreinte);
  if (epingle.empty()) return echec("empreinte invalide");
  auto s = Sonder(adresse);
  if (!s) return std::unexpected(s.error());
  // The server is probed afresh, and what it presents now must equal the fingerprint the caller
  // accepted; otherwise nothing is written or connected.
  if (s->Empreinte != epingle) return echec(std::string(kCertificatChange));
  Poste p{s->Adresse, s->Empreinte, texte::rfc3339(static_cast<std::int64_t>(std::time(nullptr)))};
  // Saving comes before connecting: if the write fails, the bridge keeps its previous connection.
  if (const std::string chemin = cheminPoste(); !chemin.empty())
    if (auto r = EcrirePoste(chemin, p.Adresse, p.Empreinte, p.Accepte); !r) return std::unexpected(r.error());
  BrancherPoste(p.Adresse, p.Empreinte, p.Accepte);
  return p;
}

}  // namespace sorvane::fenetre
