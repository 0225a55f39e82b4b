// The fake outside services of the browser tests, in a process of their own on
// loopback ports the system chooses: the SMTP server (STARTTLS, user "robot",
// password "Secret-2026", a self-signed certificate for 127.0.0.1) and the
// Google provider (client "client-sorvane.exemple"; it signs in
// "alice@exemple.fr", subject "sub-alice").
// It writes one JSON line on its standard output once both listen:
//   {"smtp": <port>, "google": "http://127.0.0.1:<port>", "autorites": "<PEM file>"}
// then one line per mail the SMTP server receives:
//   {"courrier": {"de": ..., "a": ..., "donnees": <the message as sent>}}
// It ends when its standard input closes or on SIGTERM, removing the PEM file.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "courrier/faux_test.h"
#include "oidc/faux_test.h"

namespace {

volatile std::sig_atomic_t arret = 0;

// The address inside "TO:<...>" or "FROM:<...>".
std::string adresse(const std::string& s) {
  auto a = s.find('<'), b = s.rfind('>');
  return a != std::string::npos && b != std::string::npos && b > a ? s.substr(a + 1, b - a - 1) : s;
}

}  // namespace

int main() {
  using namespace sorvane;
  std::signal(SIGTERM, [](int) { arret = 1; });
  std::signal(SIGINT, [](int) { arret = 1; });
  std::signal(SIGPIPE, SIG_IGN);
  const std::string autorites = courrier::faux::Certificat::commun().fichier;
  int code = 0;
  {
    courrier::faux::SMTP smtp;
    oidc::faux::Fournisseur google;
    std::cout << nlohmann::json{{"smtp", smtp.port}, {"google", google.base()}, {"autorites", autorites}}.dump()
              << std::endl;
    std::size_t vus = 0;
    while (!arret) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char b[256];
        if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
      }
      const auto recus = smtp.recus();
      for (; vus < recus.size(); ++vus) {
        const auto& r = recus[vus];
        std::cout << nlohmann::json{{"courrier", {{"de", adresse(r.de)}, {"a", adresse(r.a)}, {"donnees", r.donnees}}}}
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
      }
      if (!std::cout) {
        code = 1;
        break;
      }
    }
  }
  std::remove(autorites.c_str());
  return code;
}
