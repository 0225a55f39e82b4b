#include "fiche.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "console.h"
#include "natif.h"
#include "plateforme/processus.h"
#include "scan/scan.h"
#include "texte/texte.h"
#include "texte/requete.h"
#include "web/web.h"

namespace sorvane::cmd {
namespace {

std::unexpected<Echec> rate(Erreur e) { return std::unexpected(Echec(std::move(e))); }

constexpr int kSondes = 50;
constexpr auto kEntreSondes = std::chrono::milliseconds(100);

// The path made absolute and clean: no "." or ".." element, no final "/".
Resultat<std::string> absolu(const std::string& chemin) {
  if (auto r = plateforme::VerifierChemin(chemin); !r) return std::unexpected(r.error());
  std::error_code ec;
  auto p = std::filesystem::absolute(chemin, ec);
  if (ec) return echecSysteme(ec.value(), "chemin absolu de " + texte::q(chemin));
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The name the detached console shows in the process list: the program's own path.
std::string nomDuProgramme() {
  char tampon[4096];
  const ssize_t n = ::readlink("/proc/self/exe", tampon, sizeof tampon);
  return n > 0 && static_cast<std::size_t>(n) < sizeof tampon ? std::string(tampon, static_cast<std::size_t>(n))
                                                              : std::string("sorvane");
}

}  // namespace

bool consoleRepond(const std::string& adresse) { return statutGet("http://" + adresse + "/api/etat", 700) != 0; }

std::string requeteFiche(std::string_view cle, const std::string& chemin, const std::string& jeton) {
  std::map<std::string, std::string> valeurs{{std::string(cle), chemin}};
  if (!jeton.empty()) valeurs["jeton"] = jeton;
  return texte::requete(valeurs);
}

Fin cmdFiche(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("fiche");
  std::string& index = d.texte("index", std::string(kIndexParDefaut), "fichier d'index");
  std::string& adresse = d.texte("adresse", "127.0.0.1:8099", "adresse de la console");
  bool& sansNavigateur =
      d.booleen("sans-navigateur", false, "écrire l'adresse de la fiche sans ouvrir de navigateur");
  auto reste = d.analyser(args, c.erreurs);
  if (!reste) return std::unexpected(Echec(reste.error()));
  if (reste->size() != 1) return rate(Erreur("donne le chemin d'un fichier"));

  auto chemin = absolu((*reste)[0]);
  if (!chemin) return rate(chemin.error());
  // A token that cannot be read counts as none: the card is then found by its path.
  std::string jeton;
  if (auto j = scan::LireJeton(*chemin)) jeton = *j;

  if (!sansNavigateur) {
    if (auto r = demarrerNatif(c, "/#fiche?" + requeteFiche("chemin", *chemin, jeton)); !r) return r;
    return {};
  }

  const std::string lien = "http://" + adresse + "/?" + requeteFiche("fiche", *chemin, jeton);
  std::string motDePasse;
  if (!consoleRepond(adresse)) {
    auto indexAbsolu = absolu(index);
    if (!indexAbsolu) return rate(indexAbsolu.error().contexte("la console ne démarre pas"));
    plateforme::Lancement detache;
    detache.detache = true;
    // A console heard from the network asks a password, which it would print
    // where no one reads (its output goes nowhere): the password is drawn here,
    // handed over in its environment (never on its command line, which every
    // user sees) and shown to the person.
    if (!web::Boucle(adresse)) {
      auto tire = web::NouveauJeton();
      if (!tire) return rate(tire.error().contexte("la console ne démarre pas : tirage du mot de passe"));
      motDePasse = *tire;
      detache.variables.push_back(std::string(kVariableJeton) + "=" + motDePasse);
    }
    auto lance = plateforme::Lancer("/proc/self/exe", nomDuProgramme(),
                                    {"console", "--index", *indexAbsolu, "--adresse", adresse}, detache);
    if (!lance) return rate(lance.error().contexte("la console ne démarre pas"));
    for (int i = 0; i < kSondes && !consoleRepond(adresse); ++i) std::this_thread::sleep_for(kEntreSondes);
  }
  c.sortie << lien << '\n' << std::flush;
  if (!motDePasse.empty())
    c.erreurs << "La console démarrée est exposée au réseau : sans compte dans l'index, elle demande ce mot de passe.\n\n"
              << "    utilisateur : sorvane\n"
              << "    mot de passe : " << motDePasse << "\n\n"
              << "Avec des comptes dans l'index, chacun se connecte avec le sien.\n"
              << std::flush;
  return {};
}

}  // namespace sorvane::cmd
