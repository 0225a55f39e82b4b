// The systemd manager: the unit "sorvane.service", written with its words
// quoted by systemd's rules, and driven with systemctl (never through a shell).
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "interne.h"
#include "service/controle.h"
#include "texte/texte.h"

namespace sorvane::service {

namespace {

constexpr const char* kUnite = "sorvane.service";

std::string dossierUnites(const std::string& racine) { return racine + "/etc/systemd/system"; }

class Systemd final : public Gerant {
 public:
  explicit Systemd(std::string racine) : racine_(std::move(racine)) {}

  Resultat<bool> Existe() override {
    struct stat st {};
    const std::string chemin = dossierUnites(racine_) + "/" + kUnite;
    if (::lstat(chemin.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return echecSysteme(errno, "lecture de " + chemin);
  }

  Resultat<void> Inscrire(const Reglages& r) override {
    auto chemin = EcrireUnite(racine_, r);
    if (!chemin) return std::unexpected(chemin.error());
    if (auto s = systemctl({"daemon-reload"}); !s) return std::unexpected(s.error());
    if (auto s = systemctl({"enable", kUnite}); !s) {
      ::unlink(chemin->c_str());
      (void)systemctl({"daemon-reload"});
      return std::unexpected(s.error());
    }
    return {};
  }

  Resultat<void> Retirer() override {
    if (auto s = systemctl({"disable", kUnite}); !s) return std::unexpected(s.error());
    const std::string chemin = dossierUnites(racine_) + "/" + kUnite;
    if (::unlink(chemin.c_str()) != 0 && errno != ENOENT)
      return echec(refusOuErreur(echecSysteme(errno, "suppression de " + chemin).error()));
    if (auto s = systemctl({"daemon-reload"}); !s) return std::unexpected(s.error());
    return {};
  }

  // The jobs are queued without waiting: the callers query the state themselves.
  Resultat<void> Lancer() override {
    if (auto s = systemctl({"start", "--no-block", kUnite}); !s) return std::unexpected(s.error());
    return {};
  }
  Resultat<void> Stopper() override {
    if (auto s = systemctl({"stop", "--no-block", kUnite}); !s) return std::unexpected(s.error());
    return {};
  }

  Resultat<EtatProcessus> Interroger() override {
    auto s = systemctl({"show", "-p", "ActiveState", "--value", kUnite});
    if (!s) return std::unexpected(s.error());
    const std::string_view etat = texte::rogner(*s);
    if (etat == "active" || etat == "reloading") return EtatProcessus::marche;
    if (etat == "activating") return EtatProcessus::demarrage;
    if (etat == "deactivating") return EtatProcessus::arret;
    return EtatProcessus::arrete;  // inactive, failed
  }

 private:
  // systemctl refuses an ordinary user through polkit or D-Bus, never with an
  // errno: any of its failures outside root is the refusal of access.
  static Resultat<std::string> systemctl(const std::vector<std::string>& args) {
    auto s = Outil("systemctl", args);
    if (!s && ::geteuid() != 0) return std::unexpected(ErrAccesRefuse());
    return s;
  }

  std::string racine_;
};

}  // namespace

std::unique_ptr<Gerant> GerantSystemd(std::string racine) { return std::make_unique<Systemd>(std::move(racine)); }

std::string CiterSystemd(std::string_view mot, bool variables) {
  std::string corps;
  bool citer = mot.empty();
  for (unsigned char c : mot) {
    switch (c) {
      case '%':
        corps += "%%";
        break;
      case '$':
        corps += variables ? "$$" : "$";
        break;
      case '\\':
        corps += "\\\\";
        citer = true;
        break;
      case '"':
        corps += "\\\"";
        citer = true;
        break;
      case '\'':
      case ' ':
      case ';':
        corps += static_cast<char>(c);
        citer = true;
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          corps += fmt::format("\\x{:02x}", c);  // tabs and line breaks too: a unit line is one line
          citer = true;
        } else {
          corps += static_cast<char>(c);
        }
    }
  }
  return citer ? "\"" + corps + "\"" : corps;
}

std::string TexteUnite(const Reglages& r) {
  const std::string port = std::to_string(r.Port);
  // The executable takes no variables: its "$" stays as it is.
  std::string exec = CiterSystemd(r.Programme, false);
  for (const char* a : {"service", "executer", "--port"}) exec += std::string(" ") + a;
  exec += " " + port;
  // An IP address, checked by the command: nothing in it for systemd to expand or split.
  if (!r.Proxy.empty()) exec += " --proxy " + r.Proxy;
  // The service tells systemd when it serves (Type=notify), so that a start
  // refused by its checks reads as a failed start. Restart only after a crash:
  // a refusal ends with exit code 1 and must not loop.
  return "[Unit]\n"
         "Description=Console Sorvane pour les postes du réseau, en HTTPS sur le port " + port + ".\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "User=root\n"
         "ExecStart=" + exec + "\n"
         "Environment=" + CiterSystemd("SORVANE_CONFIG=" + r.Configuration, false) + "\n"
         "Restart=on-abnormal\n"
         "RestartSec=10\n"
         "TimeoutStopSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Resultat<std::string> EcrireUnite(const std::string& racine, const Reglages& r) {
  for (unsigned char c : r.Programme)
    if (c == '"' || c == '\'' || c == '\\' || c < 0x20 || c == 0x7f)
      return echec("le chemin du programme " + texte::q(r.Programme) +
                   " contient un caractère que systemd refuse dans le nom d'un exécutable : placez-le ailleurs");
  const std::string dossier = dossierUnites(racine);
  if (auto d = creerDossiers(dossier, 0755); !d) return echec(refusOuErreur(d.error()));
  const std::string chemin = dossier + "/" + kUnite;
  if (auto e = ecrireRemplacer(chemin, TexteUnite(r), 0644, false); !e) return echec(refusOuErreur(e.error()));
  return chemin;
}

}  // namespace sorvane::service
