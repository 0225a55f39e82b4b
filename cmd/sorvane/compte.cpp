// The "compte" command over the index's accounts.
#include "compte.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "comptes/comptes.h"
#include "installation/installation.h"
#include "texte/texte.h"

namespace sorvane::cmd {
namespace {

// Returned as an ordinary error when no operation is given, so it shows after "erreur : " and the
// exit code is 1.
constexpr std::string_view kUsageCompte =
    "sorvane compte ajouter|lister|supprimer|mot-de-passe|adresse [<adresse>] [--index] [--email] [--nom] [--role]";

std::unexpected<Echec> rate(Erreur e) { return std::unexpected(Echec(std::move(e))); }

// One line from the descriptor, without its line feed; nullopt when nothing at all could be read.
Resultat<std::optional<std::string>> lireLigne(int fd) {
  // Reading byte by byte takes nothing past the line feed, so what follows on a pipe stays there
  // for the next reader.
  std::string ligne;
  // Tells an empty line from an input that is already finished: a lone line feed gives an empty
  // string, end of input at once gives nullopt, and "abc" without a line feed still gives "abc".
  bool lu = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // A signal that interrupts the read is no failure; the same byte is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return echecSysteme(errno, "lecture du mot de passe");
    if (n == 0) break;
    lu = true;
    if (c == '\n') break;
    ligne += c;
  }
  if (!lu) return std::optional<std::string>{};
  while (!ligne.empty() && (ligne.back() == '\r' || ligne.back() == '\n')) ligne.pop_back();
  // A line ended by a carriage return and a line feed arrives here without either, so a password
  // piped from a Windows text file matches the one typed.
  return std::optional<std::string>(std::move(ligne));
}

// Asks one entry on the console with its echo off, then puts the echo back.
Resultat<std::string> saisirSansEcho(Contexte& c, int fd, std::string_view invite) {
  termios avant{};
  if (::tcgetattr(fd, &avant) != 0) return echecSysteme(errno, "lecture des réglages du terminal");
  termios muet = avant;
  // ECHONL goes too, because in line mode it would echo the line feed even with ECHO off.
  muet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // The echo goes off before the prompt shows, so that nothing typed after it is echoed.
  if (::tcsetattr(fd, TCSANOW, &muet) != 0) return echecSysteme(errno, "réglage du terminal");
  // The prompts use the error stream, which keeps them out of redirected standard output.
  c.erreurs << invite << std::flush;
  auto l = lireLigne(fd);
  ::tcsetattr(fd, TCSANOW, &avant);
  // The Enter key was not echoed, so this line break moves the cursor off the prompt. The read
  // error is examined only below, once the terminal settings have been put back.
  c.erreurs << '\n' << std::flush;
  if (!l) return std::unexpected(l.error());
  return l->value_or(std::string());
}

void journaliser(const store::Store& s, std::string quoi, std::string qui, std::string detail) {
  model::EntreeJournal e;
  e.Quoi = std::move(quoi);
  e.Qui = std::move(qui);
  e.Detail = std::move(detail);
  (void)s.Journaliser(e);  // a missing journal line does not fail the command
}

// For lookups that succeed but find no account, as opposed to lookups that fail.
Erreur aucunCompte(std::string_view designation) {
  return Erreur("aucun compte " + texte::q(designation), Genre::aucune_ligne);
}

Fin lister(Contexte& c, const store::Store& s) {
  auto liste = s.Comptes();
  if (!liste) return rate(liste.error().contexte("lecture des comptes"));
  if (liste->empty()) {
    c.sortie << "Aucun compte : la console garde son mot de passe unique.\n" << std::flush;
    return {};
  }
  // A zero connection time stands for an account that has never logged in, and an empty address is
  // replaced by a label so that the column is never blank.
  for (const auto& compte : *liste) {
    c.sortie << texte::aGauche(compte.Nom, 30) << ' '
             << texte::aGauche(compte.Email.empty() ? "(sans adresse)" : compte.Email, 34) << ' '
             << texte::aGauche(compte.Role, 13) << ' '
             << (compte.Connexion == 0 ? std::string("jamais connecté")
                                       : "dernière connexion " + texte::dateLocale(compte.Connexion, "%d/%m/%Y %H:%M"))
             << '\n';
  }
  c.sortie << std::flush;
  return {};
}

// Checks the role's presence and the address or name before asking for the password, so that a
// mistake in the arguments costs no typing. The account is then stored with the hash, written to
// the journal and announced.
Fin ajouter(Contexte& c, const store::Store& s, const std::string& designation, std::string email,
            const std::string& nom, const std::string& role) {
  if (role.empty()) return rate(Erreur("indiquez --role (" + comptes::RolesJoints() + ")"));
  // A first argument that differs from --nom is taken as the address. With "--nom Accueil" alone,
  // cmdCompte has already made "Accueil" the designation; the two are equal, so the address stays
  // empty and the name is what gets validated.
  if (email.empty() && designation != nom) email = designation;
  if (!email.empty()) {
    if (auto r = comptes::ValiderEmail(email); !r) return rate(r.error());
  } else if (auto r = comptes::ValiderNom(nom); !r) {
    return rate(r.error());
  }
  auto mdp = lireMotDePasse(c, comptes::NomDeCompte(nom, email));
  if (!mdp) return rate(mdp.error());
  auto hash = comptes::Hacher(*mdp);
  if (!hash) return rate(hash.error());
  // Counted before the insertion: zero then means that the new account is the first, which
  // triggers the notice about logging in.
  const std::int64_t avant = s.NbComptes().value_or(0);
  // The role is lowercased first, so "Admin" is stored like "admin", the spelling compared further
  // down.
  auto compte = s.AjouterCompteEmail(email, nom, texte::minuscules(role), *hash, "");
  if (!compte) return rate(compte.error());
  const std::string ligne = "Compte " + compte->Nom + " créé, rôle " + comptes::LibelleRole(compte->Role) + ".";
  journaliser(s, "compte", "ligne de commande", ligne);
  c.sortie << ligne << '\n';
  if (avant == 0) {
    c.sortie << "C'est le premier compte : la console demande désormais à chacun de se connecter.\n";
    if (compte->Role != "admin")
      c.sortie << "⚠ Aucun compte admin : personne ne pourra gérer les comptes depuis la console.\n";
  }
  c.sortie << std::flush;
  return {};
}

Fin supprimer(Contexte& c, const store::Store& s, const std::string& designation) {
  // The store hands back the account it removed, which is how its name can still be journaled and
  // shown.
  auto compte = s.SupprimerCompte(designation);
  if (!compte) return rate(compte.error());
  journaliser(s, "compte", "ligne de commande", "Compte " + compte->Nom + " supprimé.");
  c.sortie << "Compte " << compte->Nom << " supprimé. Une console déjà lancée le déconnecte à sa prochaine demande.\n"
           << std::flush;
  return {};
}

// The account is looked up before the prompt: an unknown one fails straight away, and its name is
// needed to validate the new password.
Fin motDePasse(Contexte& c, const store::Store& s, const std::string& designation) {
  auto compte = s.CompteDesignant(designation);
  if (!compte) return rate(compte.error().contexte("recherche du compte " + texte::q(designation)));
  // Two levels are checked: the result says whether the lookup worked, the optional inside whether
  // an account was found.
  if (!*compte) return rate(aucunCompte(designation));
  const comptes::Compte& a = **compte;
  auto mdp = lireMotDePasse(c, comptes::NomDeCompte(a.Nom, a.Email));
  if (!mdp) return rate(mdp.error());
  auto hash = comptes::Hacher(*mdp);
  if (!hash) return rate(hash.error());
  if (auto r = s.ChangerMotDePasseID(a.ID, *hash); !r)
    return rate(r.error().contexte("changement du mot de passe du compte " + a.Nom));
  // Journaled under the account's own name, with the command line in the detail; the other
  // operations here give "ligne de commande" as the author.
  journaliser(s, "mot_de_passe", a.Nom, "par la ligne de commande");
  c.sortie << "Mot de passe de " << a.Nom << " changé. Ses sessions sont fermées.\n" << std::flush;
  return {};
}

Fin adresse(Contexte& c, const store::Store& s, const std::string& designation, const std::string& email,
            const std::string& nom) {
  const std::string qui = premierNonVide({designation, nom});
  auto compte = s.CompteDesignant(qui);
  if (!compte) return rate(compte.error().contexte("recherche du compte " + texte::q(qui)));
  if (!*compte) return rate(aucunCompte(qui));
  auto change = s.ChangerEmail((*compte)->ID, email);
  if (!change) return rate(change.error().contexte("changement de l'adresse du compte " + (*compte)->Nom));
  // Built from the account returned by the change, so the message shows the name and address as
  // the store gives them rather than as typed.
  const std::string ligne = "Compte " + change->Nom + " : adresse " + change->Email + ".";
  journaliser(s, "compte", "ligne de commande", ligne);
  c.sortie << ligne << '\n' << std::flush;
  return {};
}

}  // namespace

// Every failure falls back to "sorvane.db" without a message: no installation folder, an
// unreadable configuration or an empty index path. cmdCompte calls it even when --index is given,
// since the flag needs its default before parsing.
std::string defautIndex() {
  auto dossier = installation::Repertoire();
  if (!dossier) return std::string(kIndexParDefaut);
  auto config = installation::Lire(*dossier);
  if (!config || config->Index.empty()) return std::string(kIndexParDefaut);
  return config->Index;
}

// Gives the first text that is not blank, trimmed: for "  " then " a " the result is "a". When all
// are blank, or there are none, it is empty.
std::string premierNonVide(std::initializer_list<std::string_view> textes) {
  for (auto t : textes)
    if (auto r = texte::rogner(t); !r.empty()) return std::string(r);
  return {};
}

Resultat<std::string> lireMotDePasse(Contexte& c, std::string_view nomCompte, int fd) {
  std::string mdp;
  // At a terminal the entry is invisible, so it is asked twice and compared; from a pipe or a file
  // one line is enough.
  if (estTerminal(fd)) {
    auto un = saisirSansEcho(c, fd, "Mot de passe : ");
    if (!un) return un;
    auto deux = saisirSansEcho(c, fd, "Encore une fois : ");
    if (!deux) return deux;
    if (*un != *deux) return echec("les deux saisies diffèrent");
    mdp = std::move(*un);
  } else {
    auto l = lireLigne(fd);
    if (!l) return std::unexpected(l.error());
    // Only an input with nothing to read stops here; an empty line goes on to the validation below
    // like any other password.
    if (!*l) return echec("mot de passe attendu sur l'entrée standard");
    mdp = std::move(**l);
  }
  if (auto r = comptes::ValiderMotDePasse(nomCompte, mdp); !r) return std::unexpected(r.error());
  return mdp;
}

// Reads the operation word, then the account and flags in either order, opens the index and hands
// over to the function for that operation.
Fin cmdCompte(Contexte& c, std::span<const std::string> args) {
  if (args.empty()) return rate(Erreur(std::string(kUsageCompte)));
  const std::string& operation = args[0];
  Drapeaux d("compte " + operation);
  // These references point at values that analyser fills in later, so they are meaningful only
  // after the parsing.
  std::string& index = d.texte("index", defautIndex(), "fichier d'index");
  std::string& email = d.texte("email", "", "adresse e-mail : c'est elle qui identifie le compte");
  std::string& nom = d.texte("nom", "", "nom affiché, tel qu'il paraîtra au journal (facultatif avec --email)");
  std::string& role = d.texte("role", "", "rôle : " + comptes::RolesJoints());

  std::span<const std::string> reste = args.subspan(1);
  std::string designation;
  // The parser stops at the first word that is not a flag, so in "mot-de-passe accueil --index
  // x.db" the account must be taken off first or --index would go unread.
  if (!reste.empty() && !reste[0].starts_with("-")) {
    designation = reste[0];
    reste = reste.subspan(1);
  }
  auto positionnels = d.analyser(reste, c.erreurs);
  if (!positionnels) return std::unexpected(Echec(positionnels.error()));
  // Covers the account written after the flags; failing that, the next line takes the address,
  // then the name, from the flags.
  if (designation.empty() && !positionnels->empty()) designation = positionnels->front();
  if (designation.empty()) designation = premierNonVide({email, nom});

  auto s = ouvrir(c, index);
  if (!s) return rate(s.error());
  // Closes the index on each return below. Declared after the pointer, it is destroyed first,
  // while the store still exists.
  struct Fermeture {
    store::Store& s;
    ~Fermeture() { (void)s.Fermer(); }
  } fermeture{**s};

  if (operation == "lister") return lister(c, **s);
  if (operation == "ajouter") return ajouter(c, **s, designation, email, nom, role);
  if (operation == "supprimer") return supprimer(c, **s, designation);
  if (operation == "mot-de-passe") return motDePasse(c, **s, designation);
  if (operation == "adresse") return adresse(c, **s, designation, email, nom);
  // An unknown operation is an ordinary error with exit code 1, unlike an unknown first word of
  // the program, which gives 2.
  return rate(Erreur("opération inconnue " + texte::q(operation) +
                     " : ajouter, lister, supprimer, mot-de-passe, adresse"));
}

}  // namespace sorvane::cmd
