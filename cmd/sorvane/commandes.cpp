/*
 * Turns the words typed after the program's name into one command run and an exit code. The table
 * pairs each word with a handler; the dispatcher picks the entry, passes it the remaining
 * arguments, and maps its result to 0, to the handler's own code, or to a printed error and 1. The
 * context carries the streams and the path of the opened index: the opening helpers write that
 * path, and the dispatcher reads it back when translating an error. The remaining helpers format
 * the counts, refusals and progress lines that commands print.
 */
#include "commandes.h"

#include "compte.h"
#include "console.h"
#include "doublons.h"
#include "fiche.h"
#include "lots.h"
#include "menu.h"
#include "qualifier.h"
#include "rapport.h"
#include "scan.h"
#include "sensible.h"
#include "service.h"
#include "taches/taches.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "texte/texte.h"

namespace sorvane::cmd {

// The text starts right after the opening parenthesis, so that the title is its first line, and it
// ends with its own line break because the writers add none. commandes_test.cpp checks the number
// of lines and several columns, so an added command changes that test too.
const std::string_view kUsage = R"U(sorvane 0.1.0 — archivage qualifié d'un serveur de fichiers

  sorvane                              premier lancement : l'assistant ; ensuite, la console
  sorvane demarrer  [--connexion]      la même chose, en toutes lettres ; --connexion : choisir le serveur d'un poste
  sorvane scan      --racine <chemin> [--index <fichier>] [--blanc] [--incremental] [--jeton]
  sorvane qualifier [--index] [--cle <clé Dov>] [--seuil 0.80] [--incremental]
  sorvane rapport   [--index]
  sorvane lot       --nom <nom> --destination <chemin> [--index] [--test]
  sorvane valider   --lot <nom> --qui <personne> [--index] [--test]
  sorvane archiver  --lot <nom> [--index] [--blanc] [--test]
  sorvane restaurer --lot <nom> [--index] [--test]   restitue les fichiers d'un lot
  sorvane console   [--index] [--adresse :8099]
  --test : sur la copie de test de l'index (sorvane-test.db) ; tout est vrai sauf les
           déplacements : aucun fichier ne bouge, aucun dossier n'est créé.
  sorvane sensible  <fichier>...    passe des documents au filtre local, sans rien envoyer
  sorvane doublons  [--index]       cherche les fichiers dont le contenu est identique
  sorvane rapport   --html <fichier> [--csv <fichier>] [--client] [--serveur] [--cout <json>]
  sorvane verifier  [--lot <nom>] [--test]   contrôle que les archives sont là et intactes
  sorvane fiche     [--sans-navigateur] <chemin>   ouvre la console sur la fiche d'un fichier
  sorvane menu-explorateur installer|desinstaller [--tous]   le clic droit du gestionnaire de fichiers
  sorvane service   installer|desinstaller|demarrer|arreter|etat [--port 8443]
                                       la console pour les postes du réseau, en HTTPS (Windows)
  sorvane compte    ajouter|lister|supprimer|mot-de-passe|adresse [<adresse>] [--email] [--nom] [--role]   comptes de la console

L'index est un seul fichier SQLite, par défaut ./sorvane.db. Lancé sans commande, Sorvane
range sa configuration et son index dans %ProgramData%\Sorvane (~/.sorvane hors Windows),
ou dans le dossier de SORVANE_CONFIG.
La clé Dov peut aussi venir de la variable d'environnement SORVANE_DOV_CLE.
)U";

// The vector is built on the first call and lives until the process ends, which keeps the returned
// span valid for callers that store it.
std::span<const Commande> table() {
  // One entry per command; each command joins here in the change that builds it, in
  // the order of the usage text ("demarrer", "scan", "qualifier", "rapport", ...).
  static const std::vector<Commande> commandes = {
      {{"demarrer"}, cmdDemarrer},
      {{"scan"}, cmdScan},
      {{"qualifier"}, cmdQualifier},
      {{"rapport"}, cmdRapport},
      {{"lot"}, cmdLot},
      {{"valider"}, cmdValider},
      {{"archiver"}, cmdArchiver},
      {{"restaurer"}, cmdRestaurer},
      {{"console"}, cmdConsole},
      {{"sensible"},
       [](Contexte& c, std::span<const std::string> a) -> Fin {
         // cmdSensible takes only its arguments and the output stream, so this adapter drops the
         // rest of the context and wraps the error as an Echec, which ends in exit code 1.
         if (auto r = cmdSensible({a.begin(), a.end()}, c.sortie); !r) return std::unexpected(Echec(r.error()));
         return {};
       }},
      {{"doublons"}, cmdDoublons},
      {{"verifier"}, cmdVerifier},
      {{"fiche"}, cmdFiche},
      {{"menu-explorateur"}, cmdMenuExplorateur},
      {{"service"}, cmdService},
      {{"compte"}, cmdCompte},
      {{"aide", "-h", "--help"}, aide},
      {{"version", "-v", "--version"}, version},
  };
  return commandes;
}

int executer(std::span<const std::string> args, std::span<const Commande> commandes, Contexte& c) {
  // No argument, or "--sans-navigateur" first: the desktop start, with every argument.
  std::vector<std::string> mots;
  // For example, "--sans-navigateur --connexion" becomes "demarrer --sans-navigateur --connexion",
  // while "--connexion" alone is looked up as a command word, matches nothing and gives the usage
  // text with code 2.
  if (args.empty() || args[0] == "--sans-navigateur") mots.push_back("demarrer");
  mots.insert(mots.end(), args.begin(), args.end());

  // This refers into the vector and is read again after the handler returns, so nothing may be
  // added to the vector from here on.
  const std::string& mot = mots[0];
  auto entree = std::find_if(commandes.begin(), commandes.end(), [&](const Commande& cmd) {
    return std::find(cmd.mots.begin(), cmd.mots.end(), mot) != cmd.mots.end();
  });
  if (entree == commandes.end()) {
    c.erreurs << kUsage << std::flush;
    return 2;
  }

  Fin fin = entree->gestionnaire(c, std::span<const std::string>(mots).subspan(1));
  if (fin) return 0;
  // An exit code of the command's own means that its message is already out, so neither the error
  // line nor the box follows.
  if (const Arret* arret = std::get_if<Arret>(&fin.error().cause)) return arret->code;

  // A busy or locked index becomes the index-busy error naming the lock's holder.
  const Erreur erreur = taches::Traduire(c.cheminIndex, std::get<Erreur>(fin.error().cause));
  c.erreurs << "erreur : " << erreur.message() << '\n' << std::flush;
  // The word tested is the resolved one, so a launch without arguments counts as "demarrer" and
  // can show the box.
  if ((mot == "demarrer" || mot == "fiche") && c.boite)
    c.boite("Sorvane ne s'ouvre pas.\n\n" + erreur.message());
  return 1;
}

Fin aide(Contexte& c, std::span<const std::string>) {
  c.erreurs << kUsage << std::flush;
  return {};
}

Fin version(Contexte& c, std::span<const std::string>) {
  c.sortie << kLigneVersion << '\n' << std::flush;
  return {};
}

Resultat<std::unique_ptr<store::Store>> ouvrir(Contexte& c, std::string_view chemin) {
  // The path is recorded before the opening, so that a failed opening also leaves it for the error
  // translation.
  c.cheminIndex = chemin.empty() ? std::string(kIndexParDefaut) : std::string(chemin);
  return store::Ouvrir(c.cheminIndex);
}

Resultat<std::unique_ptr<store::Store>> ouvrirMode(Contexte& c, std::string_view chemin, bool test) {
  auto s = ouvrir(c, chemin);
  if (!s) return s;
  if (test && !(*s)->EstTest()) {
    // The copy is made from the open real index, which is then closed before the result is
    // checked, so that both outcomes release it. Until the copy's own path is known, cheminIndex
    // keeps naming the real index.
    auto copie = store::OuvrirTest(**s, false);
    (void)(*s)->Fermer();
    if (!copie) return copie;
    auto cheminCopie = (*copie)->Chemin();
    if (!cheminCopie) return echec(cheminCopie.error());
    c.cheminIndex = std::move(*cheminCopie);
    c.sortie << kLigneTest << '\n' << std::flush;
    return copie;
  }
  if ((*s)->EstTest()) c.sortie << kLigneTest << '\n' << std::flush;
  return s;
}

bool estTerminal(int fd) {
  struct stat st;
  // The type check turns away files and pipes; isatty then settles character devices that are no
  // terminal, such as /dev/null.
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return isatty(fd) == 1;
}

void finAvancement(Contexte& c) {
  if (c.estTerminal) c.sortie << '\n' << std::flush;
}

void refus(Contexte& c, const archive::BilanArchivage& b) {
  for (const auto& m : b.Messages) c.sortie << "  refusé : " << m << '\n';
  // With 25 refusals and 20 kept messages, the line announces 5 others. The size is cast to a
  // signed type so that the subtraction cannot wrap around, and a result of zero or less prints
  // nothing.
  if (const auto autres = b.Refuses - static_cast<std::int64_t>(b.Messages.size()); autres > 0)
    c.sortie << "  … et " << autres << " autres refus.\n";
  c.sortie << std::flush;
}

std::string nombre(std::int64_t n) { return texte::groupe(n, " "); }

std::string_view pluriel(std::int64_t n) { return n >= 2 ? "s" : ""; }

}  // namespace sorvane::cmd
