// Certificate pinning: the fingerprint of a certificate, the typed forms that
// name one, and the transport that trusts only the certificate pinned.
#include "fenetre/fenetre.h"
#include "sortant/sortant.h"

namespace sorvane::fenetre {

std::string Empreinte(std::string_view der) { return sortant::Empreinte(der); }

std::string NormaliserEmpreinte(std::string_view t) {
  std::string s;
  for (char c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ' || c == '-' || c == ':') continue;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      s += c;
      continue;
    }
    return "";
  }
  return s.size() == 64 ? s : "";
}

Transport TransportEpingle(std::string_view empreinte) { return Transport{nullptr, NormaliserEmpreinte(empreinte)}; }

}  // namespace sorvane::fenetre
