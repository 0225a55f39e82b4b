// The "console" command, which serves the web console of one index, and the
// "demarrer" command's headless start: the first-run assistant on a machine
// without configuration, else the configured console.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "commandes.h"
#include "installation/installation.h"
#include "oidc/oidc.h"
#include "web/web.h"

namespace sorvane::cmd {

// The console server's settings every start begins from: the version, and what
// the environment decides (a Dov key set, the mail relay's address).
web::Options modele();

// The test hook of the browser tests' program: when set, every start takes its
// Google provider from it in place of oidc::Google(). The program never sets it.
void poserGoogleDeTest(std::function<std::shared_ptr<oidc::Fournisseur>()> f);

// The status of a plain-HTTP GET of the address, no proxy, the body read and
// dropped; 0 when no answer came within the delay.
long statutGet(const std::string& url, long delaiMs);

// The environment variable through which a program that starts a console hands
// it its password ("--jeton" without the command line): read when "--jeton" is
// empty, then taken out of the environment.
inline constexpr std::string_view kVariableJeton = "SORVANE_JETON";

// "console [--index] [--adresse] [--jeton] ...": serves until the server stops.
Fin cmdConsole(Contexte& c, std::span<const std::string> args);
// "demarrer [--sans-navigateur] [--connexion]".
Fin cmdDemarrer(Contexte& c, std::span<const std::string> args);

// Headless first run: the assistant served on a loopback address behind its installation link.
Fin installer(Contexte& c, const std::string& dossier);
// Headless start of a configured machine, unless a console already answers at its address.
Fin consoleInstallee(Contexte& c, const std::string& dossier, const installation::Config& config);

// Whether a console must draw its own password: a listener beyond the machine, no
// password given nor refused, and no account in the index or a demonstration.
bool tirerMotDePasse(const std::string& adresse, const std::string& jeton, bool sansMotDePasse,
                     std::int64_t comptes, const std::string& roleDemo);

}  // namespace sorvane::cmd
