/*
 * Checks the action word and the arguments left after parsing, then hands the work to explorateur
 * and reports the result on the output stream. A failure at any step returns at once as an Echec,
 * so the success text appears only once the entry has really been installed or removed.
 */
#include "menu.h"

#include <filesystem>

#include "explorateur/explorateur.h"

namespace sorvane::cmd {

Fin cmdMenuExplorateur(Contexte& c, std::span<const std::string> args) {
  const std::string kRefus = "menu-explorateur installer|desinstaller [--tous]";
  if (args.empty() || (args[0] != "installer" && args[0] != "desinstaller"))
    return std::unexpected(Echec(Erreur(kRefus)));
  Drapeaux d("menu-explorateur " + args[0]);
  bool& tous = d.booleen("tous", false,
                         "pour tous les utilisateurs de la machine (administrateur ; c'est ce que fait l'installateur)");
  auto reste = d.analyser(args.subspan(1), c.erreurs);
  // A parser error passes on with its own message, while a leftover word gets the usage text.
  if (!reste) return std::unexpected(Echec(reste.error()));
  if (!reste->empty()) return std::unexpected(Echec(Erreur(kRefus)));

  if (args[0] == "desinstaller") {
    if (auto r = explorateur::Desinstaller(tous); !r) return std::unexpected(Echec(r.error()));
    c.sortie << "L'entrée « " << explorateur::kNom << " » est retirée du clic droit.\n" << std::flush;
    return {};
  }
  std::error_code ec;
  // The link resolves to the running executable, and the ec overload reports a failed read instead
  // of throwing.
  const std::string programme = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::unexpected(Echec(echecSysteme(ec.value(), "chemin du programme").error()));
  if (auto r = explorateur::Installer(programme, tous); !r) return std::unexpected(Echec(r.error()));
  c.sortie << "Clic droit sur un fichier ou un dossier : « " << explorateur::kNom << " ».\n"
           << "Pour l'enlever : sorvane menu-explorateur desinstaller\n"
           << std::flush;
  return {};
}

}  // namespace sorvane::cmd
