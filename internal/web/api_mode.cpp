// Test mode: a second console on the test copy of the index, the per-session
// switch that sends a session's requests to it, the routing layer of the
// chain, and the two routes that switch and reset it.
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <array>
#include <map>
#include <thread>

#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {

namespace {

using Cle = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

constexpr std::size_t kCorpsMode = 1024;
// How long a reset waits for the requests still served on the old copy.
constexpr auto kAttenteAncienne = std::chrono::seconds(10);

}  // namespace

// The test console: its index handle on the copy, its server state and its
// handler. Held by shared ownership, so a reset never closes a handle that a
// request routed there still uses.
struct ConsoleTest {
  std::unique_ptr<store::Store> index;
  std::unique_ptr<serveur> srv;
  Gestionnaire h;  // declared last: destroyed first, before the state it calls
};

struct serveur::Modes {
  std::mutex mu;
  std::shared_ptr<ConsoleTest> test;
  std::map<Cle, bool> parSession;
};

namespace {

// The session key of a request: the SHA-256 of its session cookie, zeros without one.
Cle cleMode(const Requete& r) {
  Cle c{};
  auto jeton = r.cookie("sorvane_session");
  if (jeton && !jeton->empty())
    SHA256(reinterpret_cast<const unsigned char*>(jeton->data()), jeton->size(), c.data());
  return c;
}

// Who a journal line of the console names: the account, else "console".
std::string qui(const lecteur& l) { return l.compte.empty() ? std::string("console") : l.compte; }

void journaliser(serveur& srv, std::string quoi, const lecteur& l) {
  model::EntreeJournal e;
  e.Quoi = std::move(quoi);
  e.Qui = qui(l);
  (void)srv.s.Journaliser(e);
}

// The body as a JSON object of at most the route's cap; none when unreadable.
std::optional<nlohmann::json> corpsObjet(const Requete& r) {
  if (r.tropLong) return std::nullopt;
  auto j = nlohmann::json::parse(r.corps(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void refuserJSON(Reponse& w, unsigned statut, std::string_view message) {
  envoyerCode(w, statut, nlohmann::ordered_json{{"erreur", message}});
}

const std::array<std::string_view, 18>& reelles() {
  static const std::array<std::string_view, 18> r = {
      "/api/moi",         "/api/mode",          "/api/mode/reinitialiser",  "/api/comptes",
      "/api/connexion",   "/api/deconnexion",   "/api/demo/role",           "/api/preferences",
      "/api/premiers-pas", "/api/premiers-pas/masquer", "/api/mot-de-passe", "/api/mdp/oubli",
      "/api/mdp/nouveau", "/api/google/debut",  "/api/google/code",         "/api/connexion/code",
      "/api/connexion/code/demande", "/api/invitation/accepter"};
  return r;
}

}  // namespace

bool routeReelle(std::string_view chemin) {
  if (chemin.starts_with("/api/installation/") || chemin.starts_with("/api/parametres")) return true;
  for (auto c : reelles())
    if (chemin == c) return true;
  return false;
}

bool estRetourGoogle(const Requete& r) {
  if (r.message.method() != http::verb::get || r.chemin() != "/") return false;
  auto non_vide = [&](std::string_view cle) {
    auto v = r.parametre(cle);
    return v && !v->empty();
  };
  return non_vide("state") && (non_vide("code") || non_vide("error"));
}

namespace {

// Where a request is served: whether its session is in test mode, and the test
// console, which may be missing while a failed reset left no copy. Both are
// read under one hold of the mutex.
struct Aiguillage {
  bool test = false;
  std::shared_ptr<ConsoleTest> console;
};

Aiguillage aiguillageDe(serveur::Modes& m, const Requete& r, const lecteur& l) {
  if (l.mode == "demo" || (l.mode == "compte" && l.compte.empty())) return {};
  const Cle c = cleMode(r);
  std::lock_guard verrou(m.mu);
  auto it = m.parSession.find(c);
  if (it == m.parSession.end() || !it->second) return {};
  return {true, m.test};
}

}  // namespace

bool serveur::enTest(const Requete& r, const lecteur& l) {
  if (s.EstTest()) return true;
  if (!modes) return false;
  return aiguillageDe(*modes, r, l).test;
}

bool serveur::peutBasculer(const lecteur& l) {
  if (!modes || s.EstTest()) return false;
  if (lecture || !roleDemo.empty() || l.mode == "demo") return false;
  if (phaseInstallation && phaseInstallation() != "fini") return false;
  if (l.mode == "compte" && l.compte.empty()) return false;
  return !actionsPermises(l).empty();
}

void serveur::oublierMode(const Requete& r) {
  if (!modes) return;
  const Cle c = cleMode(r);
  std::lock_guard verrou(modes->mu);
  modes->parSession.erase(c);
}

Resultat<void> serveur::consoleTest(bool neuve) {
  if (!modes) return echec("mode test indisponible sur cette console");
  std::lock_guard verrou(modes->mu);
  if (modes->test) {
    if (!neuve) return {};
    // The copy is made again only once nothing uses the old one: requests still
    // served there and background work keep its connection, which closes with
    // its last user; the copy's guard refuses the remaking before that.
    std::weak_ptr<const store::Connexion> lien = modes->test->index->Lien();
    modes->test.reset();
    const auto limite = std::chrono::steady_clock::now() + kAttenteAncienne;
    while (!lien.expired() && std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto index = store::OuvrirTest(s, neuve);
  if (!index) return std::unexpected(index.error());

  auto c = std::make_shared<ConsoleTest>();
  c->index = std::move(*index);
  c->srv = std::make_unique<serveur>(*c->index);
  serveur& t = *c->srv;
  t.version = version;
  t.dov = dov;
  t.taches = taches;
  t.politique = politique;
  t.nomServeur = nomServeur;
  t.lecture = lecture;
  t.cloison = cloison;
  t.roleDemo = roleDemo;
  t.limites = limites;
  t.dureeRacines = dureeRacines;
  t.sessions = sessions;
  t.tentatives = tentatives;
  t.changer(leCout(), laRacine(), laDestination());
  t.brancherConsole();
  c->h = t.tracerRapport(t.routes.gestionnaire());
  modes->test = std::move(c);
  return {};
}

Gestionnaire serveur::aiguiller(Gestionnaire suivant) {
  return [this, suivant = std::move(suivant)](Reponse& w, Requete& r) {
    if (!modes) return suivant(w, r);
    const lecteur l = lecteurDe(r);
    auto a = aiguillageDe(*modes, r, l);
    if (r.message.method() == http::verb::post) {
      std::string_view entete = r.champ("X-Sorvane-Mode");
      if (!entete.empty() && (entete == "test") != a.test) return refuserJSON(w, 409, "Mode changé — rechargez la page");
    }
    if (!a.test || routeReelle(r.chemin()) || estRetourGoogle(r)) {
      a.console.reset();  // a reset served here must not wait for this request
      return suivant(w, r);
    }
    // A session in test mode never reaches the real index, not even while no copy exists.
    if (!a.console) return refuserJSON(w, 503, "Données de test indisponibles : réinitialisez-les ou revenez au mode réel");
    a.console->h(w, r);
  };
}

namespace {

void apiMode(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  if (r.methode() == "GET") {
    envoyer(w, nlohmann::ordered_json{{"test", srv.enTest(r, l)}, {"bascule", srv.peutBasculer(l)}});
    return;
  }
  if (r.methode() != "POST") return refuserMethode(w, "GET, POST", "GET ou POST");
  if (!srv.peutBasculer(l)) return refuser(w, 403, "Mode test indisponible");
  auto corps = corpsObjet(r);
  if (!corps) return refuser(w, 400, "test : vrai ou faux");
  auto it = corps->find("test");
  if (it == corps->end() || !it->is_boolean()) return refuser(w, 400, "test : vrai ou faux");
  const bool voulu = it->get<bool>();
  const bool avant = srv.enTest(r, l);
  if (voulu != avant && srv.taches->Occupe()) return refuserJSON(w, 409, "Opération en cours");
  if (voulu)
    if (auto c = srv.consoleTest(false); !c) return refuserJSON(w, 500, c.error().message());
  {
    std::lock_guard verrou(srv.modes->mu);
    if (voulu)
      srv.modes->parSession[cleMode(r)] = true;
    else
      srv.modes->parSession.erase(cleMode(r));
  }
  if (voulu != avant) journaliser(srv, voulu ? "mode_test" : "mode_reel", l);
  envoyer(w, nlohmann::ordered_json{{"test", voulu}});
}

void apiReinitialiser(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  if (!srv.peutBasculer(l) || !administre(l)) return refuser(w, 403, "réservé à l'administrateur");
  auto corps = corpsObjet(r);
  if (!corps) return refuser(w, 400, "Confirmation requise");
  auto it = corps->find("confirme");
  if (it == corps->end() || !it->is_boolean() || !it->get<bool>()) return refuser(w, 400, "Confirmation requise");
  if (srv.taches->Occupe()) return refuserJSON(w, 409, "Opération en cours");
  if (auto c = srv.consoleTest(true); !c) return refuserJSON(w, 500, c.error().message());
  journaliser(srv, "mode_test_recopie", l);
  envoyer(w, nlohmann::ordered_json{{"message", "Données de test réinitialisées"}});
}

}  // namespace

void serveur::brancherMode() {
  modes = std::make_shared<Modes>();
  route("/api/mode", kCorpsMode, [this](Reponse& w, Requete& r) { apiMode(*this, w, r); });
  route("/api/mode/reinitialiser", kCorpsMode,
        methodes({"POST"}, "POST", [this](Reponse& w, Requete& r) { apiReinitialiser(*this, w, r); }));
}

}  // namespace sorvane::web
