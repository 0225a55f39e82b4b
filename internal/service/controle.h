// The service "Sorvane" on this machine: its registration with the service
// manager (a systemd unit driven with systemctl, or, where systemd does not
// run, a state-file manager that starts the program detached), its firewall
// rule (a table of its own in nftables), the control handler that runs the
// service's body until a stop is asked, and the service's log file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/plateforme.h"

namespace sorvane::service {

inline constexpr int kPortParDefaut = 8443;

// The refusal of a command run without administrator rights.
Erreur ErrAccesRefuse();

// What is registered: the program to run and its port, and the configuration
// folder the service is given (it runs as root, whose own folder is not the
// installer's).
struct Reglages {
  std::string Programme;
  int Port = 0;
  std::string Configuration;
  std::string Proxy{};  // the reverse proxy's IP address the service trusts; empty: none
};

// Where a registered service stands.
enum class EtatProcessus { arrete, demarrage, marche, arret };

// One service manager: each operation does one step and does not wait.
class Gerant {
 public:
  virtual ~Gerant() = default;
  virtual Resultat<bool> Existe() = 0;
  // Registers the service for automatic start.
  virtual Resultat<void> Inscrire(const Reglages& r) = 0;
  // Deletes the registration (the service is stopped first by the caller).
  virtual Resultat<void> Retirer() = 0;
  // Asks the start; nothing when it already runs.
  virtual Resultat<void> Lancer() = 0;
  // Asks the stop of a running service.
  virtual Resultat<void> Stopper() = 0;
  virtual Resultat<EtatProcessus> Interroger() = 0;
};

// systemd: the unit "sorvane.service" under `racine` + "/etc/systemd/system".
std::unique_ptr<Gerant> GerantSystemd(std::string racine = "");
// The state-file manager: the settings and the running process recorded in `dossier`.
std::unique_ptr<Gerant> GerantFichiers(std::string dossier);
// This machine's manager: systemd when it runs (/run/systemd/system exists),
// else the state-file manager in /var/lib/sorvane-service. SORVANE_SERVICE_RACINE,
// when set, is a test root: the state-file manager under it, whatever runs.
std::unique_ptr<Gerant> GerantDuSysteme();

// ---- The operations of the `service` command

// Registers the service and opens its port in the firewall. False when the
// firewall has no tool ("nft" missing): the rule is not applied.
Resultat<bool> Installer(Gerant& g, const Reglages& r);
// Stops and removes the service and its firewall rule; a missing service is no error.
Resultat<void> Desinstaller(Gerant& g, std::chrono::milliseconds pas = std::chrono::milliseconds(250));
// Starts the service and waits until it serves (60 queries `pas` apart).
Resultat<void> Demarrer(Gerant& g, std::chrono::milliseconds pas = std::chrono::milliseconds(250));
// Stops the service and waits until it has stopped (120 queries `pas` apart).
Resultat<void> Arreter(Gerant& g, std::chrono::milliseconds pas = std::chrono::milliseconds(250));

struct EtatService {
  bool Installe = false;
  bool EnMarche = false;
};
// Whether the service is installed and runs; needs no administrator rights.
Resultat<EtatService> Etat(Gerant& g);

// ---- The unit and its quoting

// A word of a unit line quoted by systemd's rules when it needs it: "%" doubled,
// and "$" doubled where variables are expanded (ExecStart).
std::string CiterSystemd(std::string_view mot, bool variables);
// The text of "sorvane.service".
std::string TexteUnite(const Reglages& r);
// Writes the unit under `racine` (its folders made when missing); gives its path.
Resultat<std::string> EcrireUnite(const std::string& racine, const Reglages& r);

// ---- The firewall rule

// The arguments of "nft" that open TCP `port` in the table "inet sorvane"
// (made with its input chain, in one transaction), and those that delete that table.
std::vector<std::string> CommandeOuverture(int port);
std::vector<std::string> CommandeFermeture();
// Opens the port: false when "nft" is not on PATH; an error of the tool is
// "%v : %s" with its output.
Resultat<bool> OuvrirPort(int port);
// Deletes the table; its absence, the tool's, and its failures are ignored.
void FermerPort();

// Runs a program found on PATH with the arguments, without a shell, its
// standard output and error collected together; a failure is "%v : %s" with
// the collected output trimmed.
Resultat<std::string> Outil(const std::string& programme, const std::vector<std::string>& args);
// The path of an executable named `nom` on PATH; empty when none.
std::string SurChemin(std::string_view nom);

// ---- The control handler

// The body of the service: given the stop request, and the function by which it
// says that it serves, it runs until the stop or a failure.
using Corps = std::function<Resultat<void>(std::stop_token arret, const std::function<void()>& pret)>;

// Runs the calling process as the service: the body on a worker; SIGTERM or
// SIGINT raise the stop, after which the body is given `delai` and the
// process ends with success (when the body is still running then, the process
// exits 0 at once, so that nothing of it goes on). A body that ends on its own
// gives its error, or success.
Resultat<void> Executer(Corps corps, std::chrono::milliseconds delai = std::chrono::seconds(20));

// Tells the manager that started this process that it serves (marche) or stops
// (arret): systemd through NOTIFY_SOCKET, the state-file manager through the
// folder it names in SORVANE_SERVICE_ETAT; nothing when neither is set.
void Notifier(EtatProcessus e);

// ---- The service's log

// "service.log" of a configuration folder, opened for appending; when it cannot
// be opened, the lines are dropped.
class Journal {
 public:
  explicit Journal(const std::string& dossier);
  // Writes "YYYY-MM-DD HH:MM:SS  message\n" in local time, in one write.
  void Ecrire(std::string_view message);

 private:
  plateforme::Descripteur fd_;
};

}  // namespace sorvane::service
