// The server's folders for the assistant and the installed console (listing,
// proposals, creation), the getting-started checklist, and the tracer that
// journals each view of the audit report.
#include "installation/assistant.h"
#include "installation/propositions.h"
#include "installation/verification.h"
#include "store/store.h"
#include "web/installation.h"

namespace sorvane::web {

namespace {

using OJ = nlohmann::ordered_json;

// The creation body.
struct creation {
  // Archives selects the fields used: the creation handler reads Chemin and Partage when it is
  // true, Parent and Nom when it is false.
  std::string Parent, Nom, Chemin, Partage;
  bool Archives = false;
};

// A null body gives the defaults, and so does a key that is missing or null: {"parent": "/srv",
// "nom": null} yields Parent "/srv" and an empty Nom. Unknown keys are ignored.
Resultat<creation> creationDe(const nlohmann::json& j) {
  creation c;
  if (j.is_null()) return c;
  if (!j.is_object()) return echec("un objet JSON est attendu");
  for (auto [cle, champ] : {std::pair{"parent", &c.Parent}, std::pair{"nom", &c.Nom},
                            std::pair{"chemin", &c.Chemin}, std::pair{"partage", &c.Partage}}) {
    auto it = j.find(cle);
    if (it == j.end() || it->is_null()) continue;
    // Nothing is converted: {"nom": 12} is refused with the key named in the message.
    if (!it->is_string()) return echec(std::string("champ \"") + cle + "\" : texte attendu");
    *champ = it->get<std::string>();
  }
  if (auto it = j.find("archives"); it != j.end() && !it->is_null()) {
    // The string "true" and the number 1 are refused too.
    if (!it->is_boolean()) return echec("champ \"archives\" : vrai ou faux attendu");
    c.Archives = it->get<bool>();
  }
  return c;
}

OJ liste(const std::vector<installation::Proposition>& p) {
  // Starting from an array makes an empty list come out as [] and not as null.
  OJ l = OJ::array();
  for (const auto& x : p) l.push_back(x);
  return l;
}

void apiDossiersServeur(serveur& srv, Reponse& w, Requete& r) {
  if (!srv.voitLeServeur(w, r)) return;
  // A missing parameter is passed on as the empty path, and the listing decides what to show for
  // it.
  auto l = installation::ListerDossiers(r.parametre("chemin").value_or(""));
  if (!l) return envoyerCode(w, 400, OJ{{"erreur", installation::Raison(l.error())}});
  envoyer(w, OJ(*l));
}

void apiPropositions(serveur& srv, Reponse& w, Requete& r) {
  if (!srv.voitLeServeur(w, r)) return;
  const std::string quoi = r.parametre("quoi").value_or("");
  const std::string partage = r.parametre("partage").value_or("");
  if (quoi == "partages") return envoyer(w, OJ{{"propositions", liste(installation::ProposerPartages())}});
  if (quoi == "destinations") {
    // The write probe only where it is shown: in the assistant, behind its cookie,
    // or on a write request; a GET that another site can send creates nothing.
    const bool assistant = srv.install && srv.install->laPhase() == "assistant";
    const bool lecture = r.message.method() == http::verb::get || r.message.method() == http::verb::head;
    // In test mode the probe is off whatever the request. Otherwise a GET during the assistant
    // probes, a GET on the installed console does not, and a POST there does.
    const bool essai = !srv.s.EstTest() && (assistant || !lecture);
    return envoyer(w, OJ{{"propositions", liste(installation::proposerDestinations(partage, essai))}});
  }
  if (quoi == "m365") return envoyer(w, OJ{{"m365", installation::DetecterM365(partage)}});
  refuser(w, 400, "quoi : partages, destinations ou m365");
}

void apiCreerDossier(serveur& srv, Reponse& w, Requete& r) {
  if (!srv.voitLeServeur(w, r)) return;
  // Passing creationDe gives its errors the same "demande illisible : " opening as those of the
  // JSON parser.
  auto c = lireInstallation(r, creationDe);
  if (!c) return refuser(w, 400, c.error().message());
  // Test mode takes the simulating functions and returns before the creating ones below; its
  // successful replies carry "simule" so the page can tell them apart.
  if (srv.s.EstTest()) {
    if (c->Archives) {
      auto d = installation::SimulerDestination(c->Chemin, c->Partage);
      if (!d.Erreur.empty()) return envoyerCode(w, 400, OJ{{"erreur", d.Erreur}, {"test", d}, {"simule", true}});
      return envoyer(w, OJ{{"test", d}, {"simule", true}});
    }
    auto [chemin, e] = installation::SimulerNouveauDossier(c->Parent, c->Nom);
    if (e) return envoyerCode(w, 400, OJ{{"erreur", installation::RaisonNom(*e)}});
    return envoyer(w, OJ{{"chemin", chemin}, {"simule", true}});
  }
  if (c->Archives) {
    auto d = installation::CreerDestination(c->Chemin, c->Partage);
    // The test result goes along with the error, so the page can show both from one reply.
    if (d.erreur) return envoyerCode(w, 400, OJ{{"erreur", d.test.Erreur}, {"test", d.test}});
    return envoyer(w, OJ{{"test", d.test}});
  }
  auto [chemin, e] = installation::NouveauDossier(c->Parent, c->Nom);
  if (e) return envoyerCode(w, 400, OJ{{"erreur", installation::RaisonNom(*e)}});
  envoyer(w, OJ{{"chemin", chemin}});
}

// Stricter than voitLeServeur: the "libre" and "jeton" modes do not count, because the checklist
// is read and hidden for a given account.
bool adminConnecte(const lecteur& l) { return l.mode == "compte" && l.role == "admin"; }

void apiPremiersPas(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  // Other readers get a normal reply with nothing to show, whereas the route that hides the list
  // answers them with 403.
  if (!adminConnecte(l)) return envoyer(w, OJ{{"visible", false}, {"points", OJ::array()}});
  auto p = installation::LirePremiersPas(srv.s, l.compte);
  if (erreur(w, p)) return;
  envoyer(w, OJ(*p));
}

void apiMasquerPremiersPas(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  if (!adminConnecte(l)) return envoyerCode(w, 403, OJ{{"erreur", "réservé au rôle admin"}});
  auto m = installation::MasquerPremiersPas(srv.s, l.compte);
  if (erreur(w, m)) return;
  envoyer(w, OJ{{"masque", true}});
}

// Records the status an answer ends with: the status set, 200 when none was.
struct statutCapte {
  // A reference, not a copy: the status is read when statut() is called, hence after the handler
  // has run.
  const Reponse& w;
  unsigned statut() const { return w.statut(); }
};

}  // namespace

bool serveur::voitLeServeur(Reponse& w, Requete& r) {
  // No cookie test is needed here: during the assistant the gate has already required it for the
  // "/api/installation/" names and answered 409 to the others.
  if (install && install->laPhase() == "assistant") return true;
  const lecteur l = lecteurDe(r);
  // With lecture set, nobody passes. Otherwise an admin does, and so does a "libre" or "jeton"
  // reader without an account; one with an account needs the admin role.
  if (!lecture && (l.role == "admin" || ((l.mode == "libre" || l.mode == "jeton") && l.compte.empty()))) return true;
  envoyerCode(w, 403, OJ{{"erreur", "réservé au rôle admin"}});
  return false;
}

Gestionnaire serveur::tracerRapport(Gestionnaire suivant) {
  return [this, suivant = std::move(suivant)](Reponse& w, Requete& r) {
    if (r.chemin() != "/api/rapport" || r.methode() != "GET" || lecture) return suivant(w, r);
    statutCapte capte{w};
    // The report is served first and journaled after, so a view that ends in 403 or 500 leaves no
    // entry.
    suivant(w, r);
    if (capte.statut() != 200) return;
    std::string fait = "HTML consulté";
    // The format wins over the download flag: format=csv with telecharger=1 is recorded as a CSV
    // download.
    if (r.parametre("format").value_or("") == "csv")
      fait = "CSV téléchargé";
    else if (r.parametre("telecharger").value_or("") == "1")
      fait = "HTML téléchargé";
    journaliser(*this, "rapport", lecteurDe(r).compte, "Rapport d'audit — " + fait);
  };
}

void brancherDossiersServeur(serveur& srv) {
  // The handlers keep this pointer, so the server must outlive its routes.
  serveur* s = &srv;
  auto h = [s](void (*f)(serveur&, Reponse&, Requete&)) {
    return [s, f](Reponse& w, Requete& r) { f(*s, w, r); };
  };
  for (const char* motif : {"/api/installation/dossiers", "/api/dossiers-serveur"})
    srv.route(motif, kSansCorps, h(apiDossiersServeur));
  // No method filter here, because a write request is what turns the destination probe on in the
  // installed console.
  for (const char* motif : {"/api/installation/propositions", "/api/propositions"})
    srv.route(motif, kCorpsInstallation, h(apiPropositions));
  for (const char* motif : {"/api/installation/creer-dossier", "/api/creer-dossier"})
    srv.route(motif, kCorpsInstallation, methodes({"POST"}, "POST", h(apiCreerDossier)));
  srv.route("/api/premiers-pas", kSansCorps, h(apiPremiersPas));
  srv.route("/api/premiers-pas/masquer", kCorpsInstallation, methodes({"POST"}, "POST", h(apiMasquerPremiersPas)));
}

}  // namespace sorvane::web
