// The desktop start: the window of the session opened on a start path, and the
// connections it may make before the window opens. The console served inside
// this process over the in-memory listener (brancherLocal), or the local
// service reached as a workstation when it holds the index.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "commandes.h"
#include "fenetre/fenetre.h"
#include "installation/installation.h"
#include "service/service.h"
#include "store/store.h"
#include "taches/taches.h"
#include "web/web.h"

namespace sorvane::cmd {

inline constexpr std::string_view kIndexDejaOuvert =
    "l'index de Sorvane est déjà ouvert par une autre console sur ce serveur";

// The window's own operations.
struct Fenetre {
  // Makes this process the session's window holder (true), or hands `chemin`
  // over to the session's running window (false).
  std::function<Resultat<bool>(const std::string& chemin)> Instance;
  // Opens the window on the start path and returns once it is destroyed.
  std::function<Resultat<void>(fenetre::Pont& pont, const std::string& depart, const std::string& titre)> Lancer;
};
// The program's window, as the entry point gave it; both operations are empty
// in a build that links no window (the command tests).
Fenetre fenetreNative();
void poserFenetreNative(Fenetre f);

// Opens the window on `depart` (a path under the window's internal address:
// "/", "/#fiche?..."); ends once the window is closed, or at once when another
// window of the session took the path over.
Fin demarrerNatif(Contexte& c, const std::string& depart);
// The same with the given window: the bridge is connected before the window
// opens, and what the connection holds is released after it closed.
Resultat<void> demarrerNatif(const Fenetre& f, const std::string& depart, std::ostream& erreurs);

// Starts the console on the in-memory listener in a worker: once it has served
// 300 ms it is taken as started and the worker is given back, still serving;
// an earlier end gives its error, or "la console s'est arrêtée au démarrage".
Resultat<std::jthread> servirEnMemoire(store::Store& index, std::shared_ptr<fenetre::Ecoute> ecoute, web::Options o);
// The same over any serving function (the console server in servirEnMemoire).
Resultat<std::jthread> demarrerConsole(std::function<Resultat<void>()> servir);

// What this process holds while its window talks to the console it serves.
struct Locale {
  std::unique_ptr<store::Store> index;
  std::shared_ptr<taches::Registre> taches;
  std::shared_ptr<fenetre::Ecoute> ecoute;
  std::jthread console;
  service::Liberation mutex;  // gives the index mutex back
};

// Opens the index, makes the task registry and the in-memory listener and
// serves the console on it with `o`; `mutex` (held by the caller) is given back
// on a failure and by the release.
Resultat<std::shared_ptr<Locale>> ouvrirLocale(const std::string& index, web::Options o, service::Liberation mutex);

// The release of a local connection, to run once: the registry's running task
// is asked to stop and waited for, then the listener is closed and the
// console's worker waited for, and only then the index closed and the mutex
// given back.
std::function<void()> liberation(std::shared_ptr<Locale> l);

// The test hook of the window's test program: given each local connection
// once it serves, and told the steps of its release ("tâche <état>" once the
// running task has ended, then "index fermé").
struct SuiviLocale {
  std::function<void(const std::shared_ptr<Locale>&)> ouverte;
  std::function<void(const std::string&)> etape;
};
void poserSuiviLocale(SuiviLocale s);

// Connects the bridge for a configured machine: to the console served in this
// process when the index mutex is free, else, the local service holding it, to
// that service as a workstation. Gives the release function.
Resultat<std::function<void()>> brancherLocal(fenetre::Pont& pont, const std::string& dossier,
                                              const installation::Config& config, std::ostream& erreurs);

// Installs on this machine from the window: the configuration folder made
// owner-only, its index opened under the index mutex, the first-run assistant
// served in memory behind a drawn installation token, which the bridge then
// presents so that the window is admitted to it. Gives the release function.
Resultat<std::function<void()>> installerLocal(fenetre::Pont& pont, const std::string& dossier);

}  // namespace sorvane::cmd
