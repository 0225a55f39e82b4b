// The first-run assistant in the console server: its state, the gate that
// confines the console to the assistant during its steps, the reply of
// "/api/installation" and the assistant's routes.
#include "web/installation.h"

#include <openssl/crypto.h>
#include <unistd.h>


#include "installation/assistant.h"
#include "installation/installation.h"
#include "installation/verification.h"
#include "texte/texte.h"

namespace sorvane::web {

namespace {

using OJ = nlohmann::ordered_json;

// An empty b never matches, so a state without a token accepts no cookie and no link, not even an
// empty one. The sizes must agree before CRYPTO_memcmp, which reads the same number of bytes from
// both sides and takes a time that does not depend on where they differ.
bool egalConstant(std::string_view a, std::string_view b) {
  return !b.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string nomMachine() {
  // The zeroed buffer and the size less one keep a final null byte even when the name fills all
  // 255 usable bytes.
  char tampon[256] = {};
  if (::gethostname(tampon, sizeof tampon - 1) != 0) return {};
  return tampon;
}

OJ tarifJSON(const cout::Tarif& t) {
  return OJ{{"nom", t.Nom},         {"prix", t.EurosToAn},          {"releve", t.Releve},
            {"source", t.Source},   {"restitution", t.Restitution}, {"engagement", t.Engagement}};
}

// The M365 rate has a key of its own, so it is dropped from the archive list by comparing names.
OJ tarifsJSON() {
  OJ archives = OJ::array();
  for (const auto& t : cout::Tarifs())
    if (t.Nom != installation::TarifM365().Nom) archives.push_back(tarifJSON(t));
  return OJ{{"m365", tarifJSON(installation::TarifM365())},
            {"serveur", tarifJSON(installation::TarifServeur())},
            {"archives", std::move(archives)},
            {"archiveDefaut", installation::kArchiveDefaut}};
}

// Around the steps that only the assistant phase takes, and only by POST.
Gestionnaire postInstallation(serveur& srv, Gestionnaire h) {
  // The phase is read at each request, not at registration, so the same route turns to 409 once
  // the assistant phase ends. It is tested before the method: a GET after that phase gets the 409,
  // not the method refusal.
  return [&srv, h = std::move(h)](Reponse& w, Requete& r) {
    if (srv.install && srv.install->laPhase() == "assistant") {
      if (r.methode() == "POST") return h(w, r);
      return refuserMethode(w, "POST", "POST");
    }
    envoyerCode(w, 409, OJ{{"erreur", "installation déjà faite"}});
  };
}

// The share step: the share test of the typed path.
void apiInstPartage(serveur&, Reponse& w, Requete& r) {
  // Valid JSON that is not an object, such as [] or 3, counts as an empty path and still goes to
  // the test.
  auto j = lireInstallation(r);
  if (!j) return refuser(w, 400, j.error().message());
  const std::string chemin = j->is_object() ? texteDe(*j, "chemin") : "";
  envoyer(w, OJ(installation::TesterPartage(chemin)));
}

// The destination step: the destination test with the write probe.
void apiInstDestination(serveur&, Reponse& w, Requete& r) {
  auto j = lireInstallation(r);
  if (!j) return refuser(w, 400, j.error().message());
  const std::string chemin = j->is_object() ? texteDe(*j, "chemin") : "";
  const std::string partage = j->is_object() ? texteDe(*j, "partage") : "";
  envoyer(w, OJ(installation::TesterDestination(chemin, partage)));
}

}  // namespace

// ---- State

std::shared_ptr<installationEtat> nouvelleInstallation(std::string rep, std::string jeton, std::string adresse) {
  // These three strings are set before the pointer is shared, which is why later readers take them
  // without the mutex.
  auto e = std::make_shared<installationEtat>();
  e->rep = std::move(rep);
  e->jeton = std::move(jeton);
  e->adresse = std::move(adresse);
  return e;
}

std::string installationEtat::laPhase() const {
  // The mutex is not recursive: code that already holds it must read the phase field directly. The
  // copy returned may be out of date as soon as the lock is released.
  std::lock_guard verrou(mu);
  return phase;
}

void installationEtat::poser(std::string p) {
  std::lock_guard verrou(mu);
  phase = std::move(p);
}

bool installationEtat::autorise(const Requete& r) const {
  auto c = r.cookie("sorvane_installation");
  return c && egalConstant(*c, jeton);
}

bool installationEtat::adresseConfirmee(std::string_view adresse) const {
  std::lock_guard verrou(mu);
  // Without the first test, an empty address would match a state in which nothing has been
  // confirmed yet. The comparison is exact, so a difference in letter case counts as another
  // address.
  return !verif.confirmee.empty() && verif.confirmee == adresse;
}

std::optional<identiteInstallation> installationEtat::identiteGoogle() const {
  std::lock_guard verrou(mu);
  return google;
}

// The phase test and the write share one lock, so the assistant phase cannot end between them and
// leave a late identity behind.
bool poserIdentiteGoogle(serveur& srv, identiteInstallation id) {
  if (!srv.install) return false;
  std::lock_guard verrou(srv.install->mu);
  if (srv.install->phase != "assistant") return false;
  srv.install->google = std::move(id);
  return true;
}

// ---- Body reader

Resultat<nlohmann::json> lireInstallation(const Requete& r) {
  // The size flag comes first, so an oversized body is reported as such and not as malformed JSON.
  if (r.tropLong) return echec("demande illisible : corps de plus de " + std::to_string(kCorpsInstallation) + " octets");
  if (texte::rognerOctets(r.corps()).empty()) return echec("demande illisible : corps vide");
  try {
    // A body of "null" parses without error; each caller decides what it means.
    return nlohmann::json::parse(r.corps());
  } catch (const nlohmann::json::parse_error& e) {
    // Only the byte position is passed on, since the parser's own message can quote part of the
    // body.
    return echec("demande illisible : JSON mal formé (octet " + std::to_string(e.byte) + ")");
  } catch (const std::exception&) {
    // The parser also throws errors of other types, for instance out_of_range on a number like
    // 1e999.
    return echec("demande illisible : JSON mal formé");
  }
}

// ---- "/api/installation"

void apiInstallation(serveur& srv, Reponse& w, Requete& r) {
  const auto& e = srv.install;
  // A server without an installation state answers like one whose installation is over.
  const std::string phase = e ? e->laPhase() : "fini";
  if (phase == "fini") return envoyer(w, OJ{{"installation", false}});
  if (phase == "analyse") {
    std::int64_t tache = 0;
    {
      // The block releases the lock before the reply is sent, as the state's rule against calling
      // out under it requires.
      std::lock_guard verrou(e->mu);
      tache = e->tache;
    }
    return envoyer(w, OJ{{"installation", true}, {"phase", "analyse"}, {"tache", tache}});
  }
  // The reply also goes to a browser without the cookie; the flag tells the page so, and the
  // identity then stays null.
  const bool autorise = e->autorise(r);
  OJ identite = nullptr;
  if (autorise)
    if (auto g = e->identiteGoogle()) identite = OJ{{"email", g->email}, {"nom", g->nom}};
  // The server's own provider, as the sign-in routes use it.
  const bool google = srv.googlePossible() && srv.roleDemo.empty();
  envoyer(w, OJ{{"installation", true},
                {"phase", "assistant"},
                {"autorise", autorise},
                {"version", srv.version},
                {"serveur", nomMachine()},
                {"systeme", "linux"},
                {"repertoire", e->rep},
                {"index", installation::IndexDe(e->rep)},
                {"criteres", installation::Criteres("", "", "")},
                {"google", google},
                // A loopback console is reached from this machine's browser, where the sign-in returns.
                {"googleWeb", google},
                {"identite", std::move(identite)},
                {"tarifs", tarifsJSON()}});
}

// ---- The gate

bool serveur::suiviDirect(Reponse& w, Requete& r) {
  // False means that nothing was written and the gate must carry on. The handler is called
  // directly here, without the next handler in the chain, so the headers and the reader have to be
  // set first.
  if (r.chemin() != "/api/tache" && r.chemin() != "/api/action/interrompre") return false;
  auto session = sessionDe(r);
  if (!session || session->Role != "admin") return false;
  const Routes::Route* route = routes.trouver(r.chemin());
  if (!route) return false;
  entetes(w);
  avecLecteur(r, lecteur{"compte", session->Nom, session->CompteID, session->Role, vuePour(session->Role)});
  route->h(w, r);
  return true;
}

Gestionnaire serveur::gardeInstallation(Gestionnaire suivant) {
  return [this, suivant = std::move(suivant)](Reponse& w, Requete& r) {
    const std::string& chemin = r.chemin();
    // Answered in each phase and before the cookie test, so a page can learn the phase before it
    // has any right.
    if (chemin == "/api/installation") {
      entetes(w);
      return apiInstallation(*this, w, r);
    }
    const std::string phase = install ? install->laPhase() : "fini";
    if (phase == "analyse" && suiviDirect(w, r)) return;
    // During "analyse" the requests not answered above, and after the installation all the others,
    // take the ordinary path.
    if (phase != "assistant") return suivant(w, r);

    entetes(w);
    if (!hoteLocal(r.champ("Host"))) return refuser(w, 403, "installation : hôte refusé");
    if (chemin == "/") {
      if (auto lien = r.parametre("installation"); lien && !lien->empty()) {
        if (!egalConstant(*lien, install->jeton)) return refuser(w, 403, "lien d'installation périmé");
        poserCookie(w, Cookie{"sorvane_installation", install->jeton, "/", std::nullopt, true, "Strict", false});
        w.entetes().set(http::field::location, "/");
        // The 303 makes the browser load "/" again, now with the cookie and without the token in
        // its address. A missing or empty parameter skips this block and serves the page as usual.
        w.statut(303);
        return;
      }
    }
    // These pass without the cookie, so the page can load and show its state before the link has
    // been used.
    if (chemin == "/" || chemin.starts_with("/static/") || chemin == "/api/tache") return suivant(w, r);
    if (chemin.starts_with("/api/installation/") || chemin == "/api/google/debut" || chemin == "/api/google/code") {
      if (!install->autorise(r)) return envoyerCode(w, 403, OJ{{"erreur", "lien d'installation requis"}});
      // The assistant's own steps are answered here: an index that already holds
      // accounts would otherwise ask for a session no one has yet, and its
      // administrator could never be taken over.
      if (chemin.starts_with("/api/installation/"))
        if (const Routes::Route* route = routes.trouver(chemin)) {
          // The reader has no name, account id 0 and no role: the right to run the step comes from
          // the cookie checked above.
          avecLecteur(r, lecteur{"compte", "", 0, "", comptes::Vue{}});
          return route->h(w, r);
        }
      // Reached by the two Google paths and by an installation path that has no registered route.
      return suivant(w, r);
    }
    envoyerCode(w, 409, OJ{{"erreur", "installation en cours"}, {"installation", true}});
  };
}

// ---- Routes

void serveur::brancherInstallation() {
  const std::pair<const char*, void (*)(serveur&, Reponse&, Requete&)> etapes[] = {
      {"/api/installation/compte", apiInstCompte},
      {"/api/installation/partage", apiInstPartage},
      {"/api/installation/destination", apiInstDestination},
      {"/api/installation/lancer", apiInstLancer},
  };
  // The inner lambda copies the function pointer, so the handlers stay valid after the local table
  // is gone.
  for (const auto& [motif, h] : etapes)
    route(motif, kCorpsInstallation,
          postInstallation(*this, [this, h](Reponse& w, Requete& r) { h(*this, w, r); }));
  // This route is not wrapped in postInstallation, so it is not limited to the assistant phase;
  // only the method is filtered before the handler.
  route("/api/installation/reprendre", kCorpsInstallation,
        methodes({"POST"}, "POST", [this](Reponse& w, Requete& r) { apiInstReprendre(*this, w, r); }));
  brancherDossiersServeur(*this);
}

}  // namespace sorvane::web
