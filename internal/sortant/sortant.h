// Outbound HTTP over libcurl: one exchange with the settings every client of
// the program shares (TLS 1.2 at least, the system's authorities or a pinned
// leaf certificate, no redirect, a body cap, proxy off when asked), each client
// giving its own limits and turning the outcome into its own messages.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane::sortant {

using Entetes = std::vector<std::pair<std::string, std::string>>;

// The TLS settings of a connection.
struct Tls {
  std::string autorites;  // a PEM file of authorities trusted in place of the system's; empty: the system's
  // Set: no chain or name check, only a leaf certificate whose Empreinte is
  // this is accepted (an empty or malformed pin accepts none).
  std::optional<std::string> epingle;
};

// Sets TLS 1.2 at least and the check of the chain and the host name against
// the system's authorities (or the file `autorites` when given) on the handle,
// for HTTPS and mail alike; false when libcurl refuses one of them.
bool ReglerTLS(CURL* h, const std::string& autorites);

// SHA-256 of the bytes (a certificate's DER), 64 lower-case hex digits.
std::string Empreinte(std::string_view der);

struct Demande;
struct Reglages;
struct Issue;

// One easy handle, kept between exchanges by a client that reuses its connection.
class Poignee {
 public:
  Poignee();
  ~Poignee();
  Poignee(const Poignee&) = delete;
  Poignee& operator=(const Poignee&) = delete;
  explicit operator bool() const { return h_ != nullptr; }

  // The pin its connections are checked against, and whether a handshake
  // refused a certificate; it lives as long as the connections it checks.
  struct Verification {
    std::string epingle;
    bool refuse = false;
  };

 private:
  friend Issue Executer(Poignee& p, const Demande& d, const Reglages& r);
  CURL* h_;
  Verification v_;
};

struct Demande {
  std::string methode = "GET";       // HEAD reads no body; GET without body sends none; others send theirs
  std::string url;
  std::vector<std::string> entetes;  // "Nom: valeur" lines as libcurl takes them
  std::string corps;
};

struct Reglages {
  std::string protocoles = "https";               // the schemes allowed, as libcurl names them
  long delaiMs = 0;                               // the whole exchange; 0: no limit
  long connexionMs = 0;                           // the dial and the handshake; 0: libcurl's
  std::chrono::milliseconds attenteEntetes{0};    // the answer's headers once the request is sent; 0: no limit
  std::size_t plafond = std::numeric_limits<std::size_t>::max();  // body bytes read; the read stops there
  bool sansProxy = false;                         // direct connection, whatever the environment says
  bool http11 = false;                            // HTTP/1.1 only
  long connexionsGardees = 0;                     // connections the handle keeps; 0: libcurl's
  long ageMaxConnexion = 0;                       // seconds an idle kept connection may be reused; 0: libcurl's
  std::string encodages;                          // Accept-Encoding offered and decoded; empty: none
  Tls tls;
  std::function<bool()> arret;                    // asked during the exchange: true ends it
};

// How an exchange ended.
enum class Fin {
  reponse,       // an answer came (its body perhaps cut at the cap)
  indisponible,  // libcurl gave no handle
  reglage,       // libcurl refused a setting: nothing was sent
  annulee,       // `arret` answered true
  certificat,    // the leaf certificate is not the pinned one
  entetes,       // no answer headers within `attenteEntetes`
  transport,     // any other failure: `cause` says which
};

struct Issue {
  Fin fin = Fin::reponse;
  std::string cause;       // why the exchange failed: libcurl's own text for a transport failure
  bool lectureRompue = false;  // the connection broke while the answer was read
  long statut = 0;         // of the last answer (after an interim one), 0 when none came
  Entetes entetes;         // of that answer, in their order, values trimmed
  std::string corps;
  bool tronque = false;    // the body went beyond the cap
};

// One exchange on the handle (its kept connection reused when libcurl can).
Issue Executer(Poignee& p, const Demande& d, const Reglages& r);
// One exchange on a handle of its own.
Issue Executer(const Demande& d, const Reglages& r);

}  // namespace sorvane::sortant
