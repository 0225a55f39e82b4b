// The assembly of the console server: its state from the options, the route
// table and the request chain.
#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"
#include "web/installation.h"
#include "web/statique.h"

namespace sorvane::web {

cout::Politique serveur::leCout() const {
  std::lock_guard verrou(mu);
  return cout_;
}

std::string serveur::laDestination() const {
  std::lock_guard verrou(mu);
  return destination;
}

std::string serveur::laRacine() const {
  std::lock_guard verrou(mu);
  return racine;
}

void serveur::changer(std::optional<cout::Politique> c, std::optional<std::string> r,
                      std::optional<std::string> d) {
  std::lock_guard verrou(mu);
  if (c) cout_ = std::move(*c);
  if (r) racine = std::move(*r);
  if (d) destination = std::move(*d);
}

void serveur::brancherConsole() {
  // The console's page answers "/" and 404 for every path no other route claims;
  // the browser's return from Google sign-in comes back there too.
  route("/", kSansCorps, [this](Reponse& w, Requete& r) {
    if (estRetourGoogle(r)) return retourGoogleWeb(w, r);
    web::console(w, r);
  });
  route("/static/", kSansCorps, statique);
  brancherAPI();
  brancherActions();
  brancherRecherche();
  brancherReglages();
  brancherInstallation();
  brancherTrace();
}

Resultat<std::unique_ptr<serveur>> construire(store::Store& s, const Options& o) {
  if (!o.Installation.empty() && !Boucle(o.Adresse))
    return echec("mode installation : écoute limitée à la boucle locale, " + o.Adresse + " refusé");

  // An assistant without its drawn token would be open to anyone on the machine.
  if (!o.Installation.empty() && o.JetonInstallation.empty())
    return echec("mode installation : jeton d'installation manquant");

  auto srv = std::make_unique<serveur>(s);
  if (!o.Installation.empty()) {
    srv->install = nouvelleInstallation(o.Installation, o.JetonInstallation, o.Ecoute ? o.Ecoute->Adresse() : o.Adresse);
    // No switch to test mode before the installation has ended.
    srv->phaseInstallation = [etat = srv->install] { return etat->laPhase(); };
  }
  srv->politique = o.Politique.SeuilCertitude == 0 ? rules::PolitiqueParDefaut() : o.Politique;
  srv->taches = o.Taches ? o.Taches : std::make_shared<taches::Registre>();

  srv->version = o.Version;
  srv->dov = o.Dov;
  srv->nomServeur = o.Serveur;
  srv->lecture = o.Lecture;
  srv->site = o.Site;
  srv->roleDemo = o.RoleDemo;
  if (!o.Proxy.empty()) {
    auto proxy = adresseIP(o.Proxy);
    if (!proxy) return echec("--proxy attend une adresse IP : " + texte::q(o.Proxy));
    srv->proxy = *proxy;
  }
  srv->changer(o.Cout, o.Racine, o.Destination);
  if (o.RoleDemo.empty()) srv->google = o.Google;
  srv->sessions = comptes::NouvellesSessionsDans(&s);
  srv->tentatives = comptes::NouvellesTentatives();
  // Mail: the settings of the index, the forced sender, and the relay (its key
  // from the environment) only for a console that may write.
  srv->courrier = std::make_shared<courrier::Service>();
  serveur* x0 = srv.get();
  srv->courrier->Reglage = [x0] { return x0->reglageCourrier(); };
  srv->courrier->Force = o.Envoyeur;
  if (!o.Relais.empty() && o.RoleDemo.empty() && !o.Lecture)
    srv->courrier->Relais = courrier::NouveauRelais(o.Relais, courrier::RelaisDeLEnvironnement().second);

  auto cloison = comptes::Charger(srv->politique.Cloisonnement);
  if (!cloison) return std::unexpected(cloison.error());
  srv->cloison = std::move(*cloison);

  if (!o.RoleDemo.empty()) {
    if (o.RoleDemo != "choix" && !comptes::RoleValide(o.RoleDemo))
      return echec("rôle de démonstration inconnu " + texte::q(o.RoleDemo));
    if (!o.Lecture) return echec("--role-demo exige --lecture-seule");
  }

  srv->brancherConsole();
  srv->brancherComptes();
  srv->brancherIdentite();
  srv->brancherMode();

  serveur& x = *srv;
  x.chaine = gardeRequete(
      Boucle(o.Adresse),
      x.gardeInstallation(x.garde(o.Jeton, x.aiguiller(x.tracerRapport(x.routes.gestionnaire())))));
  return srv;
}

}  // namespace sorvane::web
