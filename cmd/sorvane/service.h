// The "service" command: installs, removes, starts, stops and tells the state
// of the service that serves the console to the network over HTTPS, and runs
// its body ("executer", started by the service manager).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "commandes.h"
#include "service/controle.h"
#include "taches/taches.h"

namespace sorvane::cmd {

// "service installer|desinstaller|demarrer|arreter|etat|executer [--port N]".
Fin cmdService(Contexte& c, std::span<const std::string> args);

// What a test may watch of the body.
struct TemoinsService {
  // Given the body's task registry once it serves.
  std::function<void(std::shared_ptr<taches::Registre>)> registre;
  // Told each step of the body's end ("tâche <état>", "fermeture de l'index").
  std::function<void(std::string_view)> etape;
};

// The body of the service for a configuration folder and a port: its checks,
// then the console over TLS on every interface until the stop is asked. Every
// refusal is written to "service.log" after "refus : ".
Resultat<void> servirService(const std::string& dossier, int port, const std::string& proxy, std::stop_token arret,
                             const std::function<void()>& pret, const TemoinsService& temoins = {});

// "installer": the checks, the certificate, the registration, the description
// file, the start and the access notice.
Resultat<void> serviceInstaller(Contexte& c, const std::string& dossier, int port, service::Gerant& g);
// "etat": whether it is installed and runs, and the access notice when known.
Resultat<void> serviceEtat(Contexte& c, const std::string& dossier, service::Gerant& g);

// The access notice for the port and the fingerprint (stored form).
void afficherAcces(std::ostream& o, std::string_view hote, int port, std::string_view empreinte);
// A host and a port joined as "host:port", an IPv6 host in brackets.
std::string hotePort(std::string_view hote, int port);

}  // namespace sorvane::cmd
