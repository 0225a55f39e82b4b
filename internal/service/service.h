// What the service needs to serve the console over HTTPS: its own certificate
// and key in the configuration folder, the description file that the window
// and the `service` command read, and the machine-wide mutex by which the
// window and the service keep each other from holding the same index.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"

namespace boost::asio::ssl {
class context;
}

namespace sorvane::service {

// The description record "service.json".
struct Info {
  int Port = 0;
  std::string Empreinte;  // fingerprint of "service.crt", 64 lower-case hex digits
  std::string Installe;   // local date-time of the installation, RFC 3339
};

// Makes the service certificate and key in `dossier` from the host names, or
// reuses the existing pair; gives the certificate's fingerprint (stored form).
Resultat<std::string> Engendrer(const std::string& dossier, const std::vector<std::string>& hotes);

// The host names to put in a new certificate: the machine's name, the loopback
// names, then the addresses of its interfaces (neither loopback nor link-local).
std::vector<std::string> Hotes();
// The same list from a machine name (empty when unknown) and interface addresses.
std::vector<std::string> HotesDe(std::string_view nom, const std::vector<std::string>& adresses);

// TLS server settings with the folder's certificate and key, TLS 1.2 at least.
Resultat<std::shared_ptr<boost::asio::ssl::context>> ConfigTLS(const std::string& dossier);

// The fingerprint of the folder's "service.crt" (SHA-256 of its DER bytes).
Resultat<std::string> EmpreinteDe(const std::string& dossier);

// The shown form of a fingerprint: upper case, groups of four joined by spaces.
std::string Lisible(std::string_view empreinte);

Resultat<Info> LireInfo(const std::string& dossier);
// Writes "service.json" through "service.json.tmp" and a rename.
Resultat<void> EcrireInfo(const std::string& dossier, const Info& info);
// Removes "service.json"; a missing file is no error.
Resultat<void> EffacerInfo(const std::string& dossier);

// Test-and-hold of the index mutex: a release function, or nothing when the
// mutex is held by another process (of any user, the service included).
using Liberation = std::function<void()>;
Resultat<std::optional<Liberation>> VerrouIndex(const std::string& index);
// The lock file that stands for the mutex of an index: beside it, its absolute
// path followed by ".instance", compared exactly.
Resultat<std::string> FichierMutex(const std::string& index);

}  // namespace sorvane::service
