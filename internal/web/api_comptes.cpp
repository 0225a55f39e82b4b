// Sign-in by password, sign-out, who-am-I, the demonstration role, and the
// opening of a session that every way of signing in ends with.
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {
namespace {

// Larger bodies are refused as "demande illisible": objet sees the request marked too long before
// it parses anything.
constexpr std::size_t kCorpsConnexion = 4096;
constexpr std::size_t kCorpsRole = 1024;
constexpr std::string_view kCookieSession = "sorvane_session";
constexpr std::string_view kCookieRole = "sorvane_role_demo";

}  // namespace

// Reads the body as a JSON object and type-checks only the keys it is given. A missing or null key
// passes and later reads as empty or false; {"email": 3} is refused outright. Keys that are not
// listed pass unchecked. Every failure gives nullopt, which the handlers here answer with a 400.
std::optional<nlohmann::json> objet(const Requete& r, std::initializer_list<std::string_view> textes,
                                    std::initializer_list<std::string_view> drapeaux) {
  if (r.tropLong) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value, which the next line tests,
  // instead of throwing out of the handler.
  auto j = nlohmann::json::parse(r.corps(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  for (auto cle : textes) {
    auto it = j.find(cle);
    if (it != j.end() && !it->is_null() && !it->is_string()) return std::nullopt;
  }
  for (auto cle : drapeaux) {
    auto it = j.find(cle);
    if (it != j.end() && !it->is_null() && !it->is_boolean()) return std::nullopt;
  }
  return j;
}

// Gives an empty string for a missing, null or non-string key, so a caller need not tell an absent
// field from a blank one.
std::string texteDe(const nlohmann::json& j, std::string_view cle) {
  auto it = j.find(cle);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool drapeauDe(const nlohmann::json& j, std::string_view cle) {
  auto it = j.find(cle);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Secure follows the scheme of this request. A maxAge of 0 makes the browser drop the cookie,
// which is how sign-out uses it.
Cookie cookie(const Requete& r, std::string_view nom, std::string valeur, std::int64_t maxAge) {
  Cookie c;
  c.nom = nom;
  c.valeur = std::move(valeur);
  c.maxAge = maxAge;
  c.secure = https(r);
  return c;
}

// The store's result is dropped on purpose: a journal line that cannot be written does not change
// the answer to the request.
void journaliser(serveur& srv, std::string quoi, std::string qui, std::string detail) {
  model::EntreeJournal e;
  e.Quoi = std::move(quoi);
  e.Qui = std::move(qui);
  e.Detail = std::move(detail);
  (void)srv.s.Journaliser(e);
}

namespace {

void apiConnexion(serveur& srv, Reponse& w, Requete& r) {
  // A demonstration ignores sessions: checking a password there would only tell
  // a visitor whether it is right.
  if (!srv.roleDemo.empty()) {
    envoyerCode(w, 403, nlohmann::ordered_json{{"erreur", "Démonstration en lecture seule"}});
    return;
  }
  auto corps = objet(r, {"email", "nom", "mdp"}, {"garder"});
  if (!corps) return refuser(w, 400, "demande illisible");
  std::string identifiant(texte::rogner(texteDe(*corps, "email")));
  // The name counts only when the address is blank after trimming, so "   " with "paul" signs in
  // as paul.
  if (identifiant.empty()) identifiant = texte::rogner(texteDe(*corps, "nom"));
  const bool garder = drapeauDe(*corps, "garder");

  auto n = srv.s.NbComptes();
  if (!n || *n == 0) {
    envoyerCode(w, 409,
                nlohmann::ordered_json{{"erreur", "aucun compte n'existe : créez le premier avec « sorvane compte ajouter »"}});
    return;
  }

  const std::string adresse = adresseDe(r);
  const auto regles = comptes::ReglesConnexion(adresse, identifiant);
  // Checked and counted at once: guesses sent together cannot all pass during the slow check.
  auto essai = srv.tentatives->Tenter(regles);
  if (essai.Bloque) {
    repondreTropDEssais(w, essai.Jusqua);
    return;
  }
  auto compte = srv.s.CompteParIdentifiant(identifiant);
  // This is a store failure, not an unknown account, which is an empty optional inside a good
  // result. The attempt is handed back so that a failing store does not use up the visitor's
  // tries.
  if (!compte) {
    srv.tentatives->Rendre(essai.Billet);
    erreur(w, compte);
    return;
  }
  // An unknown account goes through the same check with an empty hash and gets the same 401. The
  // dereference below relies on that check failing for an empty hash.
  if (comptes::VerifierOuLeurre(*compte ? (*compte)->Hash : std::string(), texteDe(*corps, "mdp"))) {
    srv.tentatives->Rendre(essai.Billet);
    // Only the second rule is cleared, so the order in which ReglesConnexion returns its rules
    // matters here. Failures counted under the other rule stay.
    srv.tentatives->Reussite(regles[1].Cle);
    auto l = srv.ouvrirSession(w, r, **compte, garder, "mot de passe");
    if (erreur(w, l)) return;
    envoyer(w, srv.moi(r, *l));
    return;
  }
  // The journal tells a wrong password from an unknown account; the answer below does not.
  if (*compte)
    journaliser(srv, "connexion_refusee", (*compte)->Nom, "mot de passe · depuis " + adresse);
  else
    journaliser(srv, "connexion_refusee", "", "mot de passe · adresse inconnue, depuis " + adresse);
  envoyerCode(w, 401, nlohmann::ordered_json{{"erreur", "adresse ou mot de passe incorrect"}});
}

void apiDeconnexion(serveur& srv, Reponse& w, Requete& r) {
  srv.oublierMode(r);
  if (auto jeton = r.cookie(kCookieSession)) srv.sessions->Fermer(*jeton);
  // Sent even when no session cookie came in, so signing out twice gives the same answer.
  poserCookie(w, cookie(r, kCookieSession, "", 0));
  envoyer(w, nlohmann::ordered_json{{"message", "Déconnecté."}});
}

void apiMoi(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  const auto record = srv.moi(r, l);
  // The refusal carries the full record, because moi fills in the other ways of signing in for
  // exactly this visitor.
  if (l.mode == "compte" && l.compte.empty()) return envoyerCode(w, 401, record);
  envoyer(w, record);
}

void apiRoleDemo(serveur& srv, Reponse& w, Requete& r) {
  if (srv.roleDemo != "choix") {
    envoyerCode(w, 403,
                nlohmann::ordered_json{{"erreur", "le rôle ne se choisit qu'en démonstration (--role-demo choix)"}});
    return;
  }
  auto corps = objet(r, {"role"});
  if (!corps) return refuser(w, 400, "demande illisible");
  const std::string role = texte::minuscules(texte::rogner(texteDe(*corps, "role")));
  if (!comptes::RoleDemoPermis(role)) {
    std::string roles;
    for (const auto& x : comptes::RolesDemo()) roles += (roles.empty() ? "" : ", ") + x;
    envoyerCode(w, 400, nlohmann::ordered_json{{"erreur", "rôle refusé en démonstration : " + roles}});
    return;
  }
  poserCookie(w, cookie(r, kCookieRole, role, dureeCookie(false)));
  // The request still carries the role cookie it arrived with, if any, so the record is built from
  // the new role and not read back from the request.
  envoyer(w, srv.moi(r, lecteur{"demo", "", 0, role, srv.vuePour(role)}));
}

}  // namespace

// In seconds: 2592000 (30 days) when the session is kept, otherwise 43200 (12 hours).
std::int64_t dureeCookie(bool garder) { return garder ? 30 * 24 * 3600 : 12 * 3600; }

std::vector<std::string> actionsPermises(const lecteur& l) { return comptes::ActionsPermises(l.mode, l.compte, l.role); }

void repondreTropDEssais(Reponse& w, comptes::Instant jusqua) {
  w.entetes().set(http::field::retry_after,
                  std::to_string(comptes::SecondesAvant(jusqua, comptes::HorlogeSysteme())));
  envoyerCode(w, 429, nlohmann::ordered_json{{"erreur", comptes::MessageTropDEssais(jusqua)}});
}

// A non-null error wins over the message and code; an empty code is left out of the JSON.
void repondreCode(Reponse& w, std::string_view message, std::string_view code, const Erreur* e) {
  if (e) return envoyerCode(w, 400, nlohmann::ordered_json{{"erreur", e->message()}});
  nlohmann::ordered_json j{{"message", message}};
  if (!code.empty()) j["code"] = code;
  envoyer(w, j);
}

std::optional<comptes::Session> serveur::sessionDe(const Requete& r) {
  auto jeton = r.cookie(kCookieSession);
  if (!jeton || !sessions) return std::nullopt;
  return sessions->Lire(*jeton);
}

// The session is opened first: if that fails, no cookie is set and no sign-in is journaled.
// Otherwise the token goes into the cookie, and the caller writes the body from the returned
// reader.
Resultat<lecteur> serveur::ouvrirSession(Reponse& w, const Requete& r, const comptes::Compte& c, bool garder,
                                         std::string_view methode) {
  auto jeton = sessions->Ouvrir(c, garder);
  if (!jeton) return std::unexpected(jeton.error());
  (void)s.NoterConnexion(c.ID);
  journaliser(*this, "connexion", c.Nom,
              std::string(methode) + " · rôle " + comptes::LibelleRole(c.Role) + ", depuis " + adresseDe(r));
  poserCookie(w, cookie(r, kCookieSession, *jeton, dureeCookie(garder)));
  oublierMode(r);
  return lecteur{"compte", c.Nom, c.ID, c.Role, vuePour(c.Role)};
}

nlohmann::ordered_json serveur::moi(const Requete& r, const lecteur& l) {
  comptes::EtatMoi e;
  e.Mode = l.mode;
  e.Nom = l.compte;
  e.ID = l.id;
  e.Role = l.role;
  e.VueLecteur = l.vue;
  e.LectureSeule = lecture;
  e.Site = site;
  e.Choix = roleDemo == "choix";
  e.Test = enTest(r, l);
  e.Bascule = peutBasculer(l);
  if (l.mode == "compte" && l.compte.empty()) {
    e.Courrier = courrierDisponible({});
    e.Google = googlePossible();
    e.GoogleWeb = googleWeb(r);
  }
  // The account is read again by its ID so the record can show stored fields that the reader
  // lacks. If the read fails or finds nothing, e.Lu keeps its default.
  if (l.mode == "compte" && l.id != 0)
    if (auto c = s.CompteParID(l.id); c && *c) e.Lu = **c;
  return comptes::Moi(e);
}

// Each route carries its own body limit, and methodes answers other verbs with a 405 and the given
// text.
void serveur::brancherComptes() {
  route("/api/connexion", kCorpsConnexion,
        methodes({"POST"}, "la connexion demande un POST", [this](Reponse& w, Requete& r) { apiConnexion(*this, w, r); }));
  route("/api/deconnexion", kSansCorps,
        methodes({"POST"}, "la déconnexion demande un POST",
                 [this](Reponse& w, Requete& r) { apiDeconnexion(*this, w, r); }));
  route("/api/comptes", 4096, [this](Reponse& w, Requete& r) { apiComptes(w, r); });
  route("/api/moi", kSansCorps, [this](Reponse& w, Requete& r) { apiMoi(*this, w, r); });
  route("/api/demo/role", kCorpsRole,
        methodes({"POST"}, "le changement de rôle demande un POST",
                 [this](Reponse& w, Requete& r) { apiRoleDemo(*this, w, r); }));
}

}  // namespace sorvane::web
