// Google sign-in on the console's side: the start of an attempt, the pending
// attempts between the start and the return, the two ways back (the window's
// POST "/api/google/code" and the browser's return on "/"), and the mapping of
// the verified identity to an account.
#include <openssl/crypto.h>

#include <map>

#include "oidc/oidc.h"
#include "store/store.h"
#include "web/installation.h"
#include "web/web.h"

namespace sorvane::web {

namespace {

using J = nlohmann::ordered_json;

// Largest request body of each route, in bytes, handed to route(); the start carries only a
// purpose, a return address and a flag.
constexpr std::size_t kCorpsDebut = 2048;
constexpr std::size_t kCorpsCode = 8192;
constexpr std::size_t kMaxTentatives = 500;
constexpr std::string_view kCookie = "sorvane_oidc";
// Seconds the browser keeps the attempt's key. The attempt's own Expire is checked on the server
// besides, so a client that holds the cookie longer gets "expire".
constexpr std::int64_t kDureeCookie = 300;
constexpr auto kDureeEchange = std::chrono::seconds(20);

// One pending attempt.
struct tentativeGoogle {
  oidc::Tentative t;
  std::string but;  // "connexion" or "installation"
  bool garder = false;
  // Set when the start named no return address. The return must come by the matching way: "/" for
  // true, "/api/google/code" for false.
  bool web = false;  // the console's own root is the return address
};

// The message of each outcome but "ok".
const std::map<std::string, std::string, std::less<>>& messages() {
  // apiGoogleCode looks the outcome up with at(), which throws on an absent key, so a new outcome
  // needs its entry here.
  static const std::map<std::string, std::string, std::less<>> m{
      {"expire", "Connexion Google expirée — recommencez"},
      {"annule", "Connexion Google annulée"},
      {"refuse", "Connexion Google refusée"},
      {"inconnu", "Aucun compte pour cette adresse"},
      {"autre", "Adresse liée à un autre compte Google"},
      {"installe", "Installation déjà faite"},
  };
  return m;
}

// The sizes are compared first because CRYPTO_memcmp reads the same length from both sides. Its
// time does not depend on where the bytes differ.
bool egal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void refusJSON(Reponse& w, unsigned statut, std::string_view message) { envoyerCode(w, statut, J{{"erreur", message}}); }

Cookie cookieGoogle(const Requete& r, std::string valeur, std::int64_t maxAge) {
  Cookie c = cookie(r, kCookie, std::move(valeur), maxAge);
  // Google's return is a top-level navigation from another site: Lax still sends the cookie there,
  // Strict would withhold it.
  c.sameSite = "Lax";
  return c;
}

// What finishing an attempt gives.
struct Fin {
  // Either "ok" or a key of messages(). Only "ok" comes with one of the two fields below, never
  // both.
  std::string issue;
  std::optional<lecteur> lu;            // a session was opened
  std::optional<oidc::Identite> identite;  // the identity for the installation assistant
};

Fin seule(std::string issue) {
  Fin f;
  f.issue = std::move(issue);
  return f;
}

}  // namespace

// The pending attempts, keyed by the random value of the cookie. They live in memory only, and
// both methods hold the mutex from start to end.
struct serveur::TentativesGoogle {
  std::mutex mu;
  std::map<std::string, tentativeGoogle, std::less<>> m;

  // Drops the expired attempts, then stores this one unless 500 remain.
  bool poser(std::string cle, tentativeGoogle t, oidc::Instant maintenant) {
    std::lock_guard v(mu);
    // Purging before counting keeps dead attempts from filling the 500 places. An attempt is still
    // good at the exact instant of Expire.
    std::erase_if(m, [&](const auto& p) { return p.second.t.Expire < maintenant; });
    if (m.size() >= kMaxTentatives) return false;
    m.emplace(std::move(cle), std::move(t));
    return true;
  }
  // Removes the attempt under the key; none when absent or expired.
  std::optional<tentativeGoogle> prendre(std::string_view cle, oidc::Instant maintenant) {
    std::lock_guard v(mu);
    auto it = m.find(cle);
    if (it == m.end()) return std::nullopt;
    tentativeGoogle t = std::move(it->second);
    // Erased before the expiry check, so a key serves once whatever the result.
    m.erase(it);
    if (t.t.Expire < maintenant) return std::nullopt;
    return t;
  }
};

namespace {

void apiGoogleDebut(serveur& srv, Reponse& w, Requete& r) {
  if (!srv.google) return refusJSON(w, 404, "connexion Google non configurée");
  auto corps = objet(r, {"but", "redirect"}, {"garder"});
  if (!corps) return refuser(w, 400, "demande illisible");
  std::string but = texteDe(*corps, "but");
  // An empty body object is thus a browser sign-in: purpose "connexion", no redirect.
  if (but.empty()) but = "connexion";
  if (but == "connexion") {
    auto n = srv.s.NbComptes();
    if (!n || *n == 0) return refusJSON(w, 409, "aucun compte n'existe");
  } else if (but == "installation") {
    if (!srv.install || srv.install->laPhase() != "assistant" || !srv.install->autorise(r))
      return refusJSON(w, 403, "installation déjà faite");
  } else {
    return refuser(w, 400, "but inconnu");
  }
  // Every start counts, whatever follows.
  const std::vector<comptes::Regle> regle{{"google:" + adresseDe(r), 30, std::chrono::minutes(15)}};
  // Counted before the return address is checked, so a refused address uses up one of the 30
  // starts per 15 minutes. The refusals above return earlier and do not count.
  if (srv.tentatives->Tenter(regle).Bloque)
    return refusJSON(w, 429, "trop d'essais : réessayez dans quelques minutes");

  std::string redirect = texteDe(*corps, "redirect");
  const bool web = redirect.empty();
  if (web) {
    if (!srv.googleWeb(r)) return refusJSON(w, 409, "connexion Google depuis l'application Sorvane seulement");
    redirect = "http://" + std::string(r.champ("Host")) + "/";
  }
  if (!oidc::RetourBoucle(redirect)) return refuser(w, 400, "adresse de retour refusée");

  auto t = srv.google->Commencer(std::move(redirect));
  if (erreur(w, t)) return;
  auto cle = oidc::aleatoire(32);
  if (erreur(w, cle)) return;
  const std::string adresse = srv.google->Adresse(*t);
  // Stored before the cookie is set, so that a 503 leaves the browser without a key that matches
  // nothing.
  if (!srv.tentativesGoogle->poser(*cle, {*t, but, drapeauDe(*corps, "garder"), web}, srv.google->now()))
    return refusJSON(w, 503, "trop de connexions en cours");
  poserCookie(w, cookieGoogle(r, *cle, kDureeCookie));
  envoyer(w, J{{"url", adresse}});
}

// Both ways back end here. The checks run from cheap to costly: cookie, pending attempt, way back,
// state, provider's error, and only then the code exchange. The cookie and the session are written
// to the answer's headers, so the caller sends its body or redirect afterwards.
Fin terminerGoogle(serveur& srv, Reponse& w, const Requete& r, std::string_view code, std::string_view state,
                   bool web, std::string_view erreurFournisseur) {
  auto cle = r.cookie(kCookie);
  // Cleared before any check, so that every outcome drops the cookie.
  poserCookie(w, cookieGoogle(r, "", 0));
  if (!cle || cle->empty() || !srv.google || !srv.tentativesGoogle) return seule("expire");
  // Taking the attempt consumes it: a return by the wrong way or with a wrong state cannot be
  // tried again with the same key.
  auto a = srv.tentativesGoogle->prendre(*cle, srv.google->now());
  if (!a || a->web != web) return seule("expire");
  if (!egal(state, a->t.State)) return seule("expire");
  // Looked at after the state, so a forged error without the right state gives "expire" and not
  // "annule".
  if (!erreurFournisseur.empty()) return seule("annule");

  const std::string ip = adresseDe(r);
  auto id = srv.google->Echanger(courrier::Contexte{}.borne(kDureeEchange), code, a->t);
  if (!id) {
    journaliser(srv, "connexion_refusee", "", "Google · " + id.error().message() + " · depuis " + ip);
    return seule("refuse");
  }
  // No session and no account here: the identity is left for the installation assistant, and
  // "installe" answers when it can no longer be placed.
  if (a->but == "installation") {
    if (!poserIdentiteGoogle(srv, {id->Sub, id->Email, id->Nom})) return seule("installe");
    Fin f = seule("ok");
    f.identite = *id;
    return f;
  }

  // Two levels: the outer one fails on a store error, the inner one is empty when no account has
  // the address.
  auto lu = srv.s.CompteParEmail(id->Email);
  if (!lu) return seule("refuse");
  std::optional<comptes::Compte> c = *lu;
  if (!c) {
    auto inv = srv.s.InvitationDe(id->Email);
    if (!inv) return seule("refuse");
    if (*inv) {
      auto nouveau = srv.s.AccepterInvitation(id->Email, id->Nom, "", id->Sub);
      if (nouveau) {
        journaliser(srv, "invitation_acceptee", nouveau->Nom,
                    id->Email + " · Google · rôle " + comptes::LibelleRole(nouveau->Role));
        c = *nouveau;
      }
    }
  }
  if (!c) {
    journaliser(srv, "connexion_refusee", "", "Google · " + id->Email + " sans compte · depuis " + ip);
    return seule("inconnu");
  }
  // Once an account has a subject, the address alone no longer opens it: the subject must match
  // too.
  if (!c->GoogleSub.empty()) {
    if (!egal(c->GoogleSub, id->Sub)) {
      journaliser(srv, "connexion_refusee", c->Nom, "Google · autre compte Google pour " + id->Email + " · depuis " + ip);
      return seule("autre");
    }
  } else {
    (void)srv.s.LierGoogle(c->ID, id->Sub);
  }
  // The choice made at the start is kept in the attempt, so the return cannot change it.
  auto l = srv.ouvrirSession(w, r, *c, a->garder, "Google");
  if (!l) return seule("refuse");
  Fin f = seule("ok");
  f.lu = std::move(*l);
  return f;
}

void apiGoogleCode(serveur& srv, Reponse& w, Requete& r) {
  if (!srv.google) return refusJSON(w, 404, "connexion Google non configurée");
  auto corps = objet(r, {"code", "state", "erreur"});
  if (!corps) return refuser(w, 400, "demande illisible");
  Fin f = terminerGoogle(srv, w, r, texteDe(*corps, "code"), texteDe(*corps, "state"), false, texteDe(*corps, "erreur"));
  if (f.issue == "ok" && f.identite) return envoyer(w, J{{"ok", true}, {"email", f.identite->Email}, {"nom", f.identite->Nom}});
  if (f.issue == "ok" && f.lu) return envoyer(w, J{{"ok", true}, {"moi", srv.moi(r, *f.lu)}});
  envoyerCode(w, 401, J{{"erreur", messages().at(f.issue)}, {"issue", f.issue}});
}

}  // namespace

bool serveur::googleWeb(const Requete& r) const {
  const std::string_view hote = r.champ("Host");
  // The browser way needs plain HTTP and a local Host with an explicit port; "localhost" alone
  // gives false.
  return google && !https(r) && hoteLocal(hote) && hote.find(':') != std::string_view::npos;
}

void serveur::retourGoogleWeb(Reponse& w, Requete& r) {
  std::string issue = "expire";
  if (google) {
    issue = terminerGoogle(*this, w, r, r.parametre("code").value_or(""), r.parametre("state").value_or(""), true,
                           r.parametre("error").value_or(""))
                .issue;
  } else {
    // Without a client terminerGoogle is not called, so the cookie is cleared here.
    poserCookie(w, cookieGoogle(r, "", 0));
  }
  w.statut(303);
  // The outcome is one of a few fixed plain words, so it needs no escaping in the address.
  w.entetes().set(http::field::location, "/?google=" + issue);
}

void serveur::brancherGoogle() {
  // Made before the routes that use it are registered.
  tentativesGoogle = std::make_shared<TentativesGoogle>();
  route("/api/google/debut", kCorpsDebut,
        methodes({"POST"}, "POST", [this](Reponse& w, Requete& r) { apiGoogleDebut(*this, w, r); }));
  route("/api/google/code", kCorpsCode,
        methodes({"POST"}, "POST", [this](Reponse& w, Requete& r) { apiGoogleCode(*this, w, r); }));
}

}  // namespace sorvane::web
