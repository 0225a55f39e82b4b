// What people do about their own access and what an administrator does about
// others': the accounts list and operations, invitations and their acceptance,
// codes by mail to sign in or to choose a new password, the change of one's own
// password, and the mail settings with their password sealed at rest.
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <thread>

#include "plateforme/sceau.h"
#include "plateforme/systeme.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {
namespace {

using J = nlohmann::ordered_json;

// Number of tries granted to each stored code. It is handed to the store both when a try is
// reserved and when the tries are closed, so the two calls must keep using the same value.
constexpr int kEssaisCode = 5;
// Lifetimes are in seconds and are added to maintenant(): 604800 here, then 1800 and 600. The
// mails state the same spans in words ("7 jours", "30 minutes", "10 minutes"), so a change here
// has to be made there too.
constexpr std::int64_t kDureeInvitation = 7 * 24 * 3600;
constexpr std::int64_t kDureeReinitialisation = 30 * 60;
constexpr std::int64_t kDureeConnexionCode = 10 * 60;
// Prefix that tells a sealed password from a plain one in the stored settings. ecrireReglage adds
// it and reglageCourrier looks for it, so changing it would make sealed passwords already stored
// be read as plain text.
constexpr std::string_view kMarqueScelle = "scelle:";
// One wording for an unknown address, a wrong code, an expired one and spent tries, so the answer
// does not tell which of them happened.
constexpr std::string_view kCodeFaux = "code incorrect ou expiré";

std::int64_t maintenant() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Subject mixed into an account code's fingerprint, "compte:42" for id 42. Setting and checking a
// code must build the same string, and the id stays valid if the name or address changes.
std::string sujetCompte(std::int64_t id) { return "compte:" + std::to_string(id); }

void refusJSON(Reponse& w, unsigned statut, std::string_view message) {
  envoyerCode(w, statut, J{{"erreur", message}});
}

// "HH:MM" of an instant in local time.
std::string heureMinute(comptes::Instant t) {
  // The instant may be finer than a second, and dateLocale is given whole seconds.
  return texte::dateLocale(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(), "%H:%M");
}

std::string enBase64(std::string_view s) {
  // Base64 gives 4 characters per started group of 3 bytes, plus one byte for the terminating NUL
  // that EVP_EncodeBlock writes. For 5 bytes that is 4 * 2 + 1 = 9, and the resize to the returned
  // 8 drops the NUL.
  std::string r(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  r.resize(static_cast<std::size_t>(n));
  return r;
}

std::optional<std::string> deBase64(std::string_view s) {
  // Padded base64 comes in groups of four, so another length is refused before decoding.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string r(3 * (s.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for as decoded zeros, so they are taken
  // off by hand. "YWI=" decodes to n = 3 with one '=', which leaves the 2 bytes "ab".
  std::size_t pad = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it == '=' && pad < 2; ++it) ++pad;
  r.resize(static_cast<std::size_t>(n) - pad);
  return r;
}

// True means the 403 has already been sent, so the caller must return at once without writing
// another answer.
bool demonstration(serveur& srv, Reponse& w) {
  if (srv.roleDemo.empty()) return false;
  refusJSON(w, 403, "Démonstration en lecture seule");
  return true;
}

// ---- The sealed mail password

// The sealing key beside the index, read afresh so that a key file replaced
// meanwhile is the one used.
Resultat<plateforme::Sceau> sceauDe(serveur& srv) {
  std::string chemin = srv.cleCourrier;
  // An explicitly configured path wins. Otherwise the key path is derived from the index path,
  // which is empty for an in-memory index, and that case is an error since there is no place to
  // look for a key.
  if (chemin.empty()) {
    auto c = srv.s.Chemin();
    if (!c) return echec(c.error());
    if (c->empty()) return echec("index en mémoire : pas de clé pour protéger le mot de passe du mail");
    chemin = texte::dossierDe(*c) + "/sorvane.cle";
  }
  auto s = plateforme::Sceau::Ouvrir(chemin);
  if (!s) return echec("clé du mot de passe du mail", s.error());
  return s;
}

// ---- Codes

struct Saisie {
  // False with no erreur is an ordinary refusal: either the code was wrong or no try was left.
  bool juste = false;
  std::optional<Erreur> erreur;  // an index error
};

// Compares a typed code with a stored fingerprint after reserving one of its
// tries, so that guesses sent together cannot all be compared; the try is given
// back when the code is right, and the code is gone once its tries are spent.
Saisie comparer(serveur& srv, const std::function<Resultat<bool>()>& reserver,
                const std::function<Resultat<void>()>& rendre, const std::function<Resultat<void>()>& clore,
                const std::function<bool()>& egal) {
  auto pris = reserver();
  if (!pris) return {false, pris.error()};
  // No try could be reserved, so the code is refused without being compared, even if it is right.
  if (!*pris) return {};
  // Optional hook that runs between the reservation and the comparison, the window in which
  // simultaneous requests overlap.
  if (srv.avantComparaison) srv.avantComparaison();
  if (egal()) {
    // If the try cannot be given back, the index error wins and the right code is not accepted.
    if (auto r = rendre(); !r) return {false, r.error()};
    return {true, std::nullopt};
  }
  // Runs after each wrong comparison. The callers pass kEssaisCode along, and the store decides
  // from it whether the tries are spent.
  if (auto r = clore(); !r) return {false, r.error()};
  return {};
}

// ---- The accounts record

J enregistrementComptes(serveur& srv, bool demo, Resultat<void>& erreur) {
  // On an index failure the error goes into erreur and the returned value is null, so the caller
  // must test erreur before sending the result.
  J comptesJ = J::array();
  auto liste = srv.s.Comptes();
  if (!liste) {
    erreur = std::unexpected(liste.error());
    return {};
  }
  for (const auto& c : *liste) {
    J j{{"id", c.ID}, {"nom", c.Nom}};
    // Demonstration readers see the accounts without addresses. Invitations and the mail state are
    // withheld from them further down.
    if (!demo && !c.Email.empty()) j["email"] = c.Email;
    j["role"] = c.Role;
    if (!c.GoogleSub.empty()) j["google"] = true;
    if (c.AMotDePasse) j["mdp"] = true;
    j["cree"] = c.Cree;
    // Zero stands for no recorded sign-in. The key is then left out, like the other optional ones,
    // so a client must treat absence as the normal empty case.
    if (c.Connexion != 0) j["connexion"] = c.Connexion;
    comptesJ.push_back(std::move(j));
  }
  J cloison = J::array();
  for (const auto& cat : comptes::Categories()) {
    // Every known category is listed, even one with no entry in the partition, which then carries
    // an empty roles array.
    auto it = srv.cloison.Listes.find(cat);
    J roles = J::array();
    if (it != srv.cloison.Listes.end())
      for (const auto& r : it->second) roles.push_back(r);
    cloison.push_back(J{{"categorie", cat}, {"libelle", comptes::LibelleCategorie(cat)}, {"roles", std::move(roles)}});
  }
  J invitations = J::array();
  if (!demo) {
    auto inv = srv.s.Invitations();
    if (!inv) {
      erreur = std::unexpected(inv.error());
      return {};
    }
    const auto t = maintenant();
    for (const auto& i : *inv) {
      J j{{"email", i.Email}, {"role", i.Role}};
      if (!i.Nom.empty()) j["nom"] = i.Nom;
      if (!i.Par.empty()) j["par"] = i.Par;
      j["cree"] = i.Cree;
      j["expire"] = i.Expire;
      // An expired invitation stays in the list and is only flagged, which lets an administrator
      // resend or cancel it. The second equal to Expire is not yet flagged.
      if (t > i.Expire) j["expiree"] = true;
      if (i.Envoye) j["envoye"] = true;
      invitations.push_back(std::move(j));
    }
  }
  J r{{"comptes", std::move(comptesJ)}, {"roles", comptes::Roles()}, {"cloisonnement", std::move(cloison)},
      {"invitations", std::move(invitations)}};
  if (!demo) r["courrier"] = srv.courrierDisponible({});
  return r;
}

struct AvecCode {
  // An empty code means the mail went out. Otherwise it holds the grouped code for the
  // administrator to pass on by hand.
  std::string message, code;
};

// Shared by "inviter" and "renvoyer". Validation and the search for an existing account come
// before the throttle, so a refused request does not use up one of the address's sends.
Resultat<AvecCode> inviter(serveur& srv, const courrier::Contexte& ctx, const std::string& par,
                           std::string_view emailBrut, std::string_view roleBrut, std::string_view nomBrut) {
  // The normalized address is used for the lookup, the throttle key, the stored invitation and the
  // fingerprint. apiAccepterInvitation normalizes in the same way, without which the fingerprints
  // would not match.
  const std::string email = store::NormaliserEmail(emailBrut);
  if (auto r = comptes::ValiderEmail(email); !r) return echec(r.error());
  const std::string role = texte::minuscules(texte::rogner(roleBrut));
  if (!comptes::RoleValide(role))
    return echec("rôle inconnu " + texte::q(role) + " (connus : " + comptes::RolesJoints() + ")");
  const std::string nom(texte::rogner(nomBrut));
  if (!nom.empty())
    if (auto r = comptes::ValiderNom(nom); !r) return echec(r.error());
  auto deja = srv.s.CompteParEmail(email);
  if (!deja) return echec(deja.error());
  if (*deja) return echec("un compte " + email + " existe déjà");
  // Five invitations per hour for one address, whichever administrator asks.
  const std::vector<comptes::Regle> regle{{"invitation:" + email, 5, std::chrono::hours(1)}};
  // Checked and counted at once: every invitation counts, sent or not.
  if (auto essai = srv.tentatives->Tenter(regle); essai.Bloque)
    return echec("trop d'envois pour " + email + " : réessayez après " + heureMinute(essai.Jusqua));

  const std::string code = comptes::NouveauCode();
  store::Invitation i;
  i.Email = email;
  i.Role = role;
  i.Nom = nom;
  i.Par = par;
  i.Cree = maintenant();
  i.Expire = i.Cree + kDureeInvitation;
  // The store is given the fingerprint and not the code itself, which remains only in the mail or
  // in the answer. Storing comes before sending so that a code which arrives is already usable.
  if (auto r = srv.s.Inviter(i, comptes::EmpreinteCode("invitation", email, code)); !r) return echec(r.error());

  bool envoye = false;
  if (srv.courrierDisponible(ctx)) {
    courrier::Message m;
    m.Type = "invitation";
    m.A = email;
    m.Code = code;
    m.Par = par;
    m.Role = comptes::LibelleRole(role);
    m.Duree = "7 jours";
    // A failed send is not an error for the caller: the invitation stands, and the code is
    // returned for handing over instead.
    envoye = srv.envoyerMessage(ctx, m).has_value();
    // The result is ignored because the mail has already left; a failure here leaves just the sent
    // mark missing.
    if (envoye) (void)srv.s.NoterEnvoi(email);
  }
  journaliser(srv, "invitation", par,
              email + " · rôle " + comptes::LibelleRole(role) + " · " +
                  (envoye ? "envoyée" : "non envoyée, code remis par l'administrateur"));
  if (envoye) return AvecCode{"Invitation envoyée à " + email + ".", ""};
  return AvecCode{"Invitation créée pour " + email + ", non envoyée.", courrier::GrouperCode(code)};
}

// Administrator's counterpart of the forgotten-password request. It sets the same kind of pending
// code as envoyerCode, so apiNouveauMotDePasse accepts either one, but it answers at once and can
// return the code.
Resultat<AvecCode> reinitialiserPour(serveur& srv, const courrier::Contexte& ctx, const std::string& admin,
                                     std::string_view designation) {
  auto c = srv.s.CompteDesignant(designation);
  if (!c) return echec(c.error());
  if (!*c) return echec("aucun compte " + texte::q(texte::rogner(designation)));
  const comptes::Compte& compte = **c;
  const std::string code = comptes::NouveauCode();
  // The kind "reinitialisation" is part of the fingerprint and verifierCode is given the same
  // word, so a code issued for signing in does not pass as one for choosing a password.
  if (auto r = srv.s.PoserReinitialisation(compte.ID,
                                           comptes::EmpreinteCode("reinitialisation", sujetCompte(compte.ID), code),
                                           maintenant() + kDureeReinitialisation);
      !r)
    return echec(r.error());
  bool envoye = false;
  // An account without an address can still be reset: no mail is tried and the code goes back to
  // the administrator.
  if (!compte.Email.empty() && srv.courrierDisponible(ctx)) {
    courrier::Message m;
    m.Type = "reinitialisation";
    m.A = compte.Email;
    m.Code = code;
    m.Duree = "30 minutes";
    envoye = srv.envoyerMessage(ctx, m).has_value();
  }
  journaliser(srv, "reinitialisation_demandee", admin,
              "pour " + compte.Nom + " · " + (envoye ? "code envoyé" : "code remis par l'administrateur"));
  if (envoye) return AvecCode{"Code envoyé à " + compte.Email + ".", ""};
  return AvecCode{"Code de réinitialisation pour " + compte.Nom + ", valable 30 minutes.",
                  courrier::GrouperCode(code)};
}

Erreur aucunCompte(std::string_view designation) { return Erreur("aucun compte " + texte::q(designation)); }

// Runs one account operation and returns the sentence that apiComptes both journals and shows.
// Operations on an existing account close its sessions once the store has accepted the change, so
// a refused change signs nobody out.
Resultat<std::string> gererCompte(serveur& srv, std::string_view operation, std::string_view nomBrut,
                                  std::string_view email, std::string_view roleBrut, std::string_view mdp) {
  const std::string nom(texte::rogner(nomBrut));
  const std::string role = texte::minuscules(texte::rogner(roleBrut));
  if (operation == "role") {
    auto c = srv.s.ChangerRole(nom, role);
    if (!c) return echec(c.error());
    // Sessions are closed so that none goes on under the former role.
    srv.sessions->FermerCompte(c->ID);
    return "Compte " + c->Nom + " : rôle " + comptes::LibelleRole(c->Role) + ".";
  }
  if (operation == "email") {
    auto c = srv.s.CompteDesignant(nom);
    if (!c) return echec(c.error());
    if (!*c) return echec(aucunCompte(nom));
    auto n = srv.s.ChangerEmail((*c)->ID, email);
    if (!n) return echec(n.error());
    srv.sessions->FermerCompte(n->ID);
    return "Compte " + n->Nom + " : adresse " + store::NormaliserEmail(email) + ".";
  }
  if (operation == "ajouter") {
    const std::string e = store::NormaliserEmail(email);
    // The address is optional here, so its format is checked only when one was given.
    if (!e.empty())
      if (auto r = comptes::ValiderEmail(e); !r) return echec(r.error());
    // The password is judged against the name the account will bear, which NomDeCompte works out
    // from the name and the address. Checking comes before hashing so that a refused password
    // costs no hash.
    if (auto r = comptes::ValiderMotDePasse(comptes::NomDeCompte(nom, e), mdp); !r) return echec(r.error());
    auto h = comptes::Hacher(mdp);
    if (!h) return echec(h.error());
    auto c = srv.s.AjouterCompteEmail(e, nom, role, *h, "");
    if (!c) return echec(c.error());
    return "Compte " + c->Nom + " créé, rôle " + comptes::LibelleRole(c->Role) + ".";
  }
  if (operation == "supprimer") {
    auto c = srv.s.SupprimerCompte(nom);
    if (!c) return echec(c.error());
    // The id comes from the account that SupprimerCompte returns, since it could no longer be
    // looked up by name afterwards.
    srv.sessions->FermerCompte(c->ID);
    return "Compte " + c->Nom + " supprimé.";
  }
  if (operation == "mot-de-passe") {
    auto c = srv.s.CompteDesignant(nom);
    if (!c) return echec(c.error());
    if (!*c) return echec(aucunCompte(nom));
    if (auto r = comptes::ValiderMotDePasse(comptes::NomDeCompte((*c)->Nom, (*c)->Email), mdp); !r)
      return echec(r.error());
    auto h = comptes::Hacher(mdp);
    if (!h) return echec(h.error());
    // The change goes by id, so it reaches the account that was found and validated above even if
    // its name has changed meanwhile.
    if (auto r = srv.s.ChangerMotDePasseID((*c)->ID, *h); !r) return echec(r.error());
    srv.sessions->FermerCompte((*c)->ID);
    return "Compte " + (*c)->Nom + " : mot de passe changé.";
  }
  return echec("opération inconnue " + texte::q(operation) +
               " (inviter, renvoyer, annuler-invitation, reinitialiser, email, role, supprimer, mot-de-passe)");
}

// ---- Invitation acceptance and codes

void apiAccepterInvitation(serveur& srv, Reponse& w, Requete& r) {
  // Order matters: throttle, code, name and password checks, then acceptance. A code is proved
  // before anything about the invitation is used, and nothing is consumed until the typed values
  // are valid.
  if (demonstration(srv, w)) return;
  auto corps = objet(r, {"email", "code", "nom", "mdp"}, {"garder"});
  if (!corps) return refuser(w, 400, "demande illisible");
  // Counts a try against the caller's address, besides the tries kept for the invitation itself.
  // The ticket gives this one back if it turns out not to be a wrong guess.
  auto essai = srv.tentatives->Tenter(comptes::ReglesSaisieCode(adresseDe(r)));
  if (essai.Bloque) return repondreTropDEssais(w, essai.Jusqua);
  const std::string email = store::NormaliserEmail(texteDe(*corps, "email"));
  const std::string saisi = texteDe(*corps, "code");
  auto inv = srv.s.InvitationDe(email);
  if (!inv) {
    // An index failure is no wrong guess, so the try is returned.
    srv.tentatives->Rendre(essai.Billet);
    erreur(w, inv);
    return;
  }
  // With no invitation for the address this stays at its default, a plain refusal, and the answer
  // is the same as for a wrong code.
  Saisie s;
  if (*inv) {
    s = comparer(
        srv, [&] { return srv.s.ReserverEssaiInvitation(email, kEssaisCode); },
        [&] { return srv.s.RendreEssaiInvitation(email); },
        [&] { return srv.s.CloreEssaisInvitation(email, kEssaisCode); },
        [&] { return comptes::CodeEgal((*inv)->second, "invitation", email, saisi); });
  }
  if (s.erreur) return (void)erreur(w, &*s.erreur);
  if (!s.juste) return refusJSON(w, 400, kCodeFaux);
  srv.tentatives->Rendre(essai.Billet);

  const store::Invitation& i = (*inv)->first;
  // A name set by the administrator takes precedence, and the typed one counts only when the
  // invitation has none.
  const std::string nom = i.Nom.empty() ? std::string(texte::rogner(texteDe(*corps, "nom"))) : i.Nom;
  if (!nom.empty())
    if (auto v = comptes::ValiderNom(nom); !v) return refusJSON(w, 400, v.error().message());
  const std::string mdp = texteDe(*corps, "mdp");
  // A refusal here leaves the invitation open. The right code has given back both of its tries, so
  // the person can send the form again with another password.
  if (auto v = comptes::ValiderMotDePasse(comptes::NomDeCompte(nom, email), mdp); !v)
    return refusJSON(w, 400, v.error().message());
  auto h = comptes::Hacher(mdp);
  // erreur answers the request and returns true on failure, hence the bare return, here and in the
  // other handlers.
  if (erreur(w, h)) return;
  // The store creates the account from the invitation. Its refusal is shown to the person as a 400
  // with the store's own message.
  auto c = srv.s.AccepterInvitation(email, nom, *h, "");
  if (!c) return refusJSON(w, 400, c.error().message());
  journaliser(srv, "invitation_acceptee", c->Nom, email + " · mot de passe · rôle " + comptes::LibelleRole(c->Role));
  auto l = srv.ouvrirSession(w, r, *c, drapeauDe(*corps, "garder"), "mot de passe");
  if (erreur(w, l)) return;
  envoyer(w, srv.moi(r, *l));
}

// A code asked for by mail: to choose a new password, or to sign in.
struct Demande {
  std::string journal;   // the journal kind
  // Goes unchanged into both the mail and the fingerprint, so it must equal the type that the
  // matching handler passes to verifierCode.
  std::string type;      // the mail's and the fingerprint's kind
  std::int64_t duree;    // seconds
  std::string enMots;    // the validity as the mail says it
  // The 409 text when no mail can be sent; it names the other way in.
  std::string sansCourrier;
};

// These two have static storage, which apiDemanderCode relies on: it passes them by reference to a
// background task that outlives the request.
const Demande kOubli{"reinitialisation_demandee", "reinitialisation", kDureeReinitialisation, "30 minutes",
                     "Envoi de mail non configuré — un administrateur peut réinitialiser votre mot de passe"};
const Demande kCodeConnexion{"connexion_code_demandee", "connexion", kDureeConnexionCode, "10 minutes",
                             "Envoi de mail non configuré — connectez-vous avec le mot de passe"};

// The sending after the answer: the account, its pending code, the mail, the journal.
void envoyerCode(serveur& srv, const Demande& d, const std::string& email, const std::string& ip,
                 const courrier::Contexte& ctx) {
  // The request has already been answered, so failures can reach only the journal. An index error
  // ends the task without an entry.
  auto c = srv.s.CompteParEmail(email);
  if (!c) return;
  // The journal notes that the address has no account but does not record the address itself.
  if (!*c) return journaliser(srv, d.journal, "", "adresse sans compte · depuis " + ip);
  const comptes::Compte& compte = **c;
  const std::string code = comptes::NouveauCode();
  // Set before the mail is sent, so the code works as soon as it is read.
  if (!srv.s.PoserReinitialisation(compte.ID, comptes::EmpreinteCode(d.type, sujetCompte(compte.ID), code),
                                   maintenant() + d.duree))
    return;
  courrier::Message m;
  m.Type = d.type;
  m.A = compte.Email;
  m.Code = code;
  m.Duree = d.enMots;
  auto r = srv.envoyerMessage(ctx, m);
  journaliser(srv, d.journal, compte.Nom,
              (r ? std::string("code envoyé") : "échec d'envoi : " + r.error().message()) + " · depuis " + ip);
}

void apiDemanderCode(serveur& srv, const Demande& d, Reponse& w, Requete& r) {
  if (demonstration(srv, w)) return;
  auto corps = objet(r, {"email"});
  if (!corps) return refuser(w, 400, "demande illisible");
  const std::string email = store::NormaliserEmail(texteDe(*corps, "email"));
  if (!comptes::ValiderEmail(email)) return refusJSON(w, 400, "adresse e-mail invalide");
  // Depends on the mail configuration alone and not on the address, so it says nothing about
  // whether an account exists.
  if (!srv.courrierDisponible({})) return refusJSON(w, 409, d.sansCourrier);
  const std::string ip = adresseDe(r);
  // A throttled request queues nothing yet gets the same answer below as one that went through.
  // The lookup and the sending happen in the task, so neither the text nor the waiting time
  // depends on the account.
  if (!srv.tentatives->Tenter(comptes::ReglesCode(ip, email)).Bloque)
    srv.enArrierePlan([&srv, &d, email, ip](const courrier::Contexte& ctx) { envoyerCode(srv, d, email, ip, ctx); });
  envoyer(w, J{{"message", "Code envoyé si l'adresse a un compte"}});
}

// The account's pending code checked against the typed one, under the code-entry throttle.
struct Verifie {
  // May be set even when the code was refused, which lets the caller name the account in the
  // journal.
  std::optional<comptes::Compte> compte;
  // Non-empty only when the typed code was right. The caller hands it to
  // ConsommerReinitialisation, so what is consumed is exactly what was checked.
  std::string empreinte;
  bool repondu = false;  // a refusal went out
};

// The caller looks at repondu first and returns if it is set, then at an empty empreinte, which is
// a refusal still to be sent. Success does not consume the code; that is left to the caller.
Verifie verifierCode(serveur& srv, Reponse& w, const Requete& r, const nlohmann::json& corps, bool parIdentifiant,
                     std::string_view type) {
  Verifie v;
  auto essai = srv.tentatives->Tenter(comptes::ReglesSaisieCode(adresseDe(r)));
  if (essai.Bloque) {
    repondreTropDEssais(w, essai.Jusqua);
    v.repondu = true;
    return v;
  }
  const std::string id = texteDe(corps, "email");
  // Choosing a password accepts whatever CompteParIdentifiant resolves, while signing in by code
  // looks up by address only.
  auto c = parIdentifiant ? srv.s.CompteParIdentifiant(id) : srv.s.CompteParEmail(id);
  // Common exit for index errors: the throttle try is given back, the error is sent and repondu is
  // set so that the caller stays silent.
  auto finErreur = [&](const Erreur& e) {
    srv.tentatives->Rendre(essai.Billet);
    erreur(w, &e);
    v.repondu = true;
    return v;
  };
  if (!c) return finErreur(c.error());
  Saisie s;
  if (*c) {
    v.compte = **c;
    auto fp = srv.s.Reinitialisation(v.compte->ID);
    if (!fp) return finErreur(fp.error());
    v.empreinte = *fp;
    const std::int64_t cid = v.compte->ID;
    const std::string saisi = texteDe(corps, "code");
    // An empty fingerprint means that no code is pending. No try is reserved then, and the result
    // is an ordinary refusal.
    if (!fp->empty())
      s = comparer(
          srv, [&] { return srv.s.ReserverEssaiReinitialisation(cid, kEssaisCode); },
          [&] { return srv.s.RendreEssaiReinitialisation(cid); },
          [&] { return srv.s.CloreEssaisReinitialisation(cid, kEssaisCode); },
          [&] { return comptes::CodeEgal(*fp, type, sujetCompte(cid), saisi); });
  }
  if (s.erreur) return finErreur(*s.erreur);
  if (!s.juste) {
    // The stored fingerprint was copied before the comparison, so it must be cleared for a wrong
    // code not to look like a success.
    v.empreinte.clear();
    return v;
  }
  srv.tentatives->Rendre(essai.Billet);
  return v;
}

void apiNouveauMotDePasse(serveur& srv, Reponse& w, Requete& r) {
  if (demonstration(srv, w)) return;
  auto corps = objet(r, {"email", "code", "mdp"}, {"garder"});
  if (!corps) return refuser(w, 400, "demande illisible");
  auto v = verifierCode(srv, w, r, *corps, true, "reinitialisation");
  if (v.repondu) return;
  if (v.empreinte.empty()) return refusJSON(w, 400, kCodeFaux);
  const comptes::Compte& c = *v.compte;
  const std::string mdp = texteDe(*corps, "mdp");
  if (auto e = comptes::ValiderMotDePasse(comptes::NomDeCompte(c.Nom, c.Email), mdp); !e)
    return refusJSON(w, 400, e.error().message());
  auto h = comptes::Hacher(mdp);
  if (erreur(w, h)) return;
  // Placed after validation and hashing, so a rejected password does not cost the person the code.
  // The store checks the fingerprint again: if another request has used the code in the meantime,
  // this one is refused.
  auto pris = srv.s.ConsommerReinitialisation(c.ID, v.empreinte);
  if (!pris || !*pris) return refusJSON(w, 400, kCodeFaux);
  if (erreur(w, srv.s.ChangerMotDePasseID(c.ID, *h))) return;
  // Sessions opened under the old password end here, before the new one is opened below.
  srv.sessions->FermerCompte(c.ID);
  journaliser(srv, "reinitialisation", c.Nom, "depuis " + adresseDe(r));
  auto l = srv.ouvrirSession(w, r, c, drapeauDe(*corps, "garder"), "mot de passe");
  if (erreur(w, l)) return;
  envoyer(w, srv.moi(r, *l));
}

void apiConnexionCode(serveur& srv, Reponse& w, Requete& r) {
  if (demonstration(srv, w)) return;
  auto corps = objet(r, {"email", "code"}, {"garder"});
  if (!corps) return refuser(w, 400, "demande illisible");
  auto v = verifierCode(srv, w, r, *corps, false, "connexion");
  if (v.repondu) return;
  if (v.empreinte.empty()) {
    // A refused sign-in is journaled with the account name when the address matched one, and with
    // an empty name otherwise.
    journaliser(srv, "connexion_refusee", v.compte ? v.compte->Nom : "", "code par mail · depuis " + adresseDe(r));
    return refusJSON(w, 400, kCodeFaux);
  }
  // Consuming before opening the session makes the code good for one sign-in, even if two requests
  // passed verifierCode together.
  auto pris = srv.s.ConsommerReinitialisation(v.compte->ID, v.empreinte);
  if (!pris || !*pris) return refusJSON(w, 400, kCodeFaux);
  auto l = srv.ouvrirSession(w, r, *v.compte, drapeauDe(*corps, "garder"), "code par mail");
  if (erreur(w, l)) return;
  envoyer(w, srv.moi(r, *l));
}

void apiMotDePasse(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  // Only a reader signed in with a real account may go on; the demonstration mode fails this test
  // too.
  if (l.mode != "compte" || l.id == 0) return refusJSON(w, 403, "connexion requise");
  auto corps = objet(r, {"actuel", "nouveau"});
  if (!corps) return refuser(w, 400, "demande illisible");
  auto lu = srv.s.CompteParID(l.id);
  if (erreur(w, lu)) return;
  if (!*lu) return refusJSON(w, 403, "connexion requise");
  const comptes::Compte c = **lu;
  // Uses the sign-in throttle rules, so guesses at the current password count as sign-in attempts
  // do. A wrong one keeps its try, and a right one returns it before the new password is judged.
  auto essai = srv.tentatives->Tenter(comptes::ReglesConnexion(adresseDe(r), c.Nom));
  if (essai.Bloque) return refusJSON(w, 429, comptes::MessageTropDEssais(essai.Jusqua));
  if (!comptes::VerifierOuLeurre(c.Hash, texteDe(*corps, "actuel")))
    return refusJSON(w, 400, "mot de passe actuel incorrect");
  srv.tentatives->Rendre(essai.Billet);
  const std::string nouveau = texteDe(*corps, "nouveau");
  if (auto e = comptes::ValiderMotDePasse(comptes::NomDeCompte(c.Nom, c.Email), nouveau); !e)
    return refusJSON(w, 400, e.error().message());
  auto h = comptes::Hacher(nouveau);
  if (erreur(w, h)) return;
  // Must be read before FermerCompte, which closes this session as well. The replacement session
  // keeps the same long or short duration.
  const auto session = srv.sessionDe(r);
  const bool longue = session && session->Longue;
  if (erreur(w, srv.s.ChangerMotDePasseID(c.ID, *h))) return;
  srv.sessions->FermerCompte(c.ID);
  journaliser(srv, "mot_de_passe", c.Nom, "depuis " + adresseDe(r));
  // The person's own session has just been closed, so a new token is issued and its cookie
  // replaces the old one. Without this, changing the password would sign them out.
  auto jeton = srv.sessions->Ouvrir(c, longue);
  if (erreur(w, jeton)) return;
  poserCookie(w, cookie(r, "sorvane_session", *jeton, dureeCookie(longue)));
  envoyer(w, J{{"message", "Mot de passe changé. Autres sessions fermées."}});
}

// ---- Mail settings

Resultat<void> ecrireReglage(serveur& srv, courrier::Reglage reg) {
  // reg is a copy, so the caller's settings keep the plain password while the stored ones get the
  // sealed form. An empty password is stored empty and needs no key.
  if (!reg.Smtp.MotDePasse.empty()) {
    auto sc = sceauDe(srv);
    if (!sc) return echec(sc.error());
    auto scelle = sc->Sceller(reg.Smtp.MotDePasse);
    if (!scelle) return echec(scelle.error());
    // Sealed bytes are arbitrary binary, which a JSON string cannot hold, hence the base64.
    reg.Smtp.MotDePasse = std::string(kMarqueScelle) + enBase64(*scelle);
  }
  // Compact output; the replace handler substitutes invalid UTF-8, which dump would otherwise
  // throw on.
  return srv.s.PoserReglage("courrier", courrier::EnJSON(reg).dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace));
}

bool portValide(std::string_view s, int& port) {
  // Five digits bound v at 99999, so the sum cannot overflow an int. "587" builds 5, 58, 587;
  // "70000" gets through the loop and fails the range check. port is written only on success.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

void apiCourrier(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  if (!administre(l)) return refuser(w, 403, "réservé à l'administrateur");
  const courrier::Reglage actuel = srv.reglageCourrier();
  // Answered before the read-only test, so the settings can still be consulted on a read-only
  // console.
  if (r.message.method() == http::verb::get) return envoyer(w, srv.etatCourrier(r));
  if (r.message.method() != http::verb::post) return refuserMethode(w, "GET, POST", "GET ou POST");
  if (srv.lecture) return refuser(w, 403, "Console en lecture seule");
  auto corps = objet(r, {"hote", "port", "securite", "utilisateur", "mdp", "expediteur"});
  if (!corps) return refuser(w, 400, "demande illisible");
  courrier::Reglage reg;
  // The form has no field for this, so the present value is carried over; otherwise saving would
  // reset it.
  reg.SansRelais = actuel.SansRelais;
  reg.Smtp.Hote = texte::rogner(texteDe(*corps, "hote"));
  reg.Smtp.Utilisateur = texte::rogner(texteDe(*corps, "utilisateur"));
  reg.Smtp.Expediteur = texte::rogner(texteDe(*corps, "expediteur"));
  reg.Smtp.Securite = texte::minuscules(texte::rogner(texteDe(*corps, "securite")));
  std::string message;
  // An empty host means giving up SMTP: the checks on the other fields are skipped and the former
  // password is not carried over.
  if (reg.Smtp.Hote.empty()) {
    message = "Envoi par SMTP retiré.";
  } else {
    if (!portValide(texte::rogner(texteDe(*corps, "port")), reg.Smtp.Port))
      return refusJSON(w, 400, "port : un nombre, 587 ou 465");
    // With no choice given, port 465 implies TLS from the first byte, and another port such as 587
    // implies STARTTLS.
    if (reg.Smtp.Securite.empty()) reg.Smtp.Securite = reg.Smtp.Port == 465 ? "tls" : "starttls";
    if (reg.Smtp.Securite != "starttls" && reg.Smtp.Securite != "tls")
      return refusJSON(w, 400, "sécurité : starttls ou tls");
    if (!courrier::AdresseValide(reg.Smtp.Expediteur)) return refusJSON(w, 400, "expéditeur : une adresse e-mail");
    // SMTP is a line protocol, so a line break or a space inside these values would disturb its
    // commands.
    if ((reg.Smtp.Hote + reg.Smtp.Utilisateur).find_first_of("\r\n ") != std::string::npos)
      return refusJSON(w, 400, "serveur ou utilisateur illisible");
    const std::string mdp = texteDe(*corps, "mdp");
    // An empty field means "keep the present password". etatCourrier tells only whether one
    // exists, so the form cannot send it back.
    reg.Smtp.MotDePasse = mdp.empty() ? actuel.Smtp.MotDePasse : mdp;
    message = "Envoi par " + reg.Smtp.Hote + ":" + std::to_string(reg.Smtp.Port) + ".";
  }
  if (erreur(w, ecrireReglage(srv, reg))) return;
  journaliser(srv, "compte", l.compte, "Envoi des mails : " + message);
  envoyer(w, J{{"message", message}});
}

}  // namespace

// ---- Operations of the server state

serveur::Envois::~Envois() {
  // Asks the running tasks to stop, then waits for the count to reach zero, because their threads
  // are detached and still use the server.
  arret.request_stop();
  std::unique_lock v(mu);
  fini.wait(v, [this] { return n == 0; });
}

void serveur::enArrierePlan(std::function<void(const courrier::Contexte&)> tache) {
  {
    // Counted before the thread starts, so the destructor cannot see zero while a task is about to
    // begin.
    std::lock_guard v(envois.mu);
    ++envois.n;
  }
  courrier::Contexte ctx{envois.arret.get_token()};
  std::thread([this, tache = std::move(tache), ctx] {
    // An exception leaving a thread's function would end the whole process.
    try {
      tache(ctx);
    } catch (...) {
    }
    // The notification is sent with the lock held: the destructor cannot get past its wait, and so
    // destroy the condition variable, until this thread has released it.
    std::lock_guard v(envois.mu);
    if (--envois.n == 0) envois.fini.notify_all();
  }).detach();
}

courrier::Reglage serveur::reglageCourrier() {
  auto brut = s.Reglage("courrier");
  if (!brut || brut->empty()) return {};
  // The false argument turns off parse exceptions; unreadable text becomes a discarded value that
  // DepuisJSON receives.
  auto reg = courrier::DepuisJSON(nlohmann::json::parse(*brut, nullptr, false));
  // A view into reg's own string, so it must not be read again after the assignment below. The
  // decoded bytes are a separate copy.
  std::string_view mdp = reg.Smtp.MotDePasse;
  // A password written before it was sealed still reads as it stands.
  if (mdp.starts_with(kMarqueScelle)) {
    auto octets = deBase64(mdp.substr(kMarqueScelle.size()));
    auto sc = sceauDe(*this);
    // If the base64 or the key is unusable the password comes back empty, and the rest of the
    // settings is still returned.
    reg.Smtp.MotDePasse = octets && sc ? sc->Desceller(*octets) : std::string();
  }
  return reg;
}

bool serveur::courrierDisponible(const courrier::Contexte& ctx) { return courrier && courrier->Disponible(ctx); }

Resultat<void> serveur::envoyerMessage(const courrier::Contexte& ctx, courrier::Message m) {
  if (!courrier) return echec(courrier::ErrNonConfigure());
  m.Serveur = nomDuServeur();
  if (courrier->Relais && courrier->Relais->Installation().empty()) {
    // The identifier is made under mu, so simultaneous sends cannot create two. The Sous variant
    // is called because idInstallation would lock mu again.
    std::lock_guard v(mu);
    if (courrier->Relais->Installation().empty()) courrier->Relais->PoserInstallation(idInstallationSous());
  }
  // The send is bounded to 45 seconds, so an unresponsive mail server does not hold a request or a
  // background task longer.
  return courrier->Envoyer(ctx.borne(std::chrono::seconds(45)), m);
}

std::string serveur::idInstallation() {
  std::lock_guard v(mu);
  return idInstallationSous();
}

// The caller must hold mu: reading, generating and storing form one step, and two threads doing it
// together could return different identifiers.
std::string serveur::idInstallationSous() {
  auto lu = s.Reglage("installation_id");
  // Only 32 lowercase hexadecimal digits are accepted. Anything else, a failed read included,
  // leads to a new identifier.
  if (lu && lu->size() == 32 && lu->find_first_not_of("0123456789abcdef") == std::string::npos) return *lu;
  unsigned char alea[16];
  if (RAND_bytes(alea, sizeof alea) != 1) return "";
  std::string id;
  for (unsigned char o : alea) {
    // High half first, then low: byte 0xA7 gives 'a' then '7', so 16 bytes make the 32 characters
    // that the check above expects.
    id += "0123456789abcdef"[o >> 4];
    id += "0123456789abcdef"[o & 15];
  }
  (void)s.PoserReglage("installation_id", id);
  return id;
}

std::string serveur::nomDuServeur() const {
  // The configured name wins over the host's, and an unavailable host name gives an empty string.
  if (!nomServeur.empty()) return nomServeur;
  auto h = plateforme::NomHote();
  return h ? *h : std::string();
}

// The password itself is left out; "mdp" is a boolean telling whether one is set.
nlohmann::ordered_json serveur::etatCourrier(const Requete&) {
  const auto reg = reglageCourrier();
  return J{{"hote", reg.Smtp.Hote},
           {"port", reg.Smtp.Port},
           {"securite", reg.Smtp.Securite},
           {"utilisateur", reg.Smtp.Utilisateur},
           {"expediteur", reg.Smtp.Expediteur},
           {"mdp", !reg.Smtp.MotDePasse.empty()},
           {"relais", !reg.SansRelais && courrier && courrier->Relais != nullptr},
           {"disponible", courrierDisponible({})}};
}

void serveur::apiComptes(Reponse& w, Requete& r) {
  const lecteur l = lecteurDe(r);
  const bool get = r.message.method() == http::verb::get;
  // A demonstration reader may only read the list. Changes need the admin role on a real account.
  if (!((l.mode == "compte" && l.role == "admin") || (l.mode == "demo" && get)))
    return refusJSON(w, 403, "réservé au rôle admin");
  if (get) {
    Resultat<void> e;
    auto j = enregistrementComptes(*this, l.mode == "demo", e);
    if (erreur(w, e)) return;
    return envoyer(w, j);
  }
  if (r.message.method() != http::verb::post) return refuserMethode(w, "GET, POST", "GET ou POST");
  if (lecture) return refuser(w, 403, "Console en lecture seule");
  auto corps = objet(r, {"operation", "nom", "email", "role", "mdp"});
  if (!corps) return refuser(w, 400, "demande illisible");
  const std::string op = texteDe(*corps, "operation");
  const std::string email = texteDe(*corps, "email");
  const courrier::Contexte ctx;
  if (op == "inviter" || op == "renvoyer") {
    std::string role = texteDe(*corps, "role"), nom = texteDe(*corps, "nom");
    // A resend takes the role and name from the stored invitation and ignores those in the
    // request. It then goes through inviter, so it gets a new code and seven more days, and counts
    // towards the hourly limit.
    if (op == "renvoyer") {
      auto inv = s.Invitations();
      if (erreur(w, inv)) return;
      const std::string e = store::NormaliserEmail(email);
      auto it = std::find_if(inv->begin(), inv->end(), [&](const auto& i) { return i.Email == e; });
      if (it == inv->end()) return refusJSON(w, 400, "aucune invitation pour " + email);
      role = it->Role;
      nom = it->Nom;
    }
    auto res = inviter(*this, ctx, l.compte, email, role, nom);
    // Exactly one side is filled: a message with a possibly empty code, or the error.
    return res ? repondreCode(w, res->message, res->code, nullptr) : repondreCode(w, "", "", &res.error());
  }
  if (op == "annuler-invitation") {
    const std::string e = store::NormaliserEmail(email);
    auto n = s.AnnulerInvitation(e);
    if (erreur(w, n)) return;
    if (!*n) return refusJSON(w, 400, "aucune invitation pour " + email);
    const std::string message = "Invitation annulée : " + e + ".";
    journaliser(*this, "compte", l.compte, message);
    return envoyer(w, J{{"message", message}});
  }
  if (op == "reinitialiser") {
    // The address is tried first, and the name serves only when the address is blank.
    std::string designation(texte::rogner(email));
    if (designation.empty()) designation = texte::rogner(texteDe(*corps, "nom"));
    auto res = reinitialiserPour(*this, ctx, l.compte, designation);
    return res ? repondreCode(w, res->message, res->code, nullptr) : repondreCode(w, "", "", &res.error());
  }
  auto m = gererCompte(*this, op, texteDe(*corps, "nom"), email, texteDe(*corps, "role"), texteDe(*corps, "mdp"));
  if (!m) return refusJSON(w, 400, m.error().message());
  journaliser(*this, "compte", l.compte, *m);
  envoyer(w, J{{"message", *m}});
}

void serveur::brancherIdentite() {
  // Wraps a plain handler function as a POST route, paired with the limit that is handed to route.
  auto poste = [this](std::size_t plafond, void (*h)(serveur&, Reponse&, Requete&)) {
    return std::pair{plafond, methodes({"POST"}, "POST", [this, h](Reponse& w, Requete& r) { h(*this, w, r); })};
  };
  auto ajouter = [this](std::string motif, std::pair<std::size_t, Gestionnaire> p) {
    route(std::move(motif), p.first, std::move(p.second));
  };
  // The two code requests share one handler that also needs a Demande, which the function pointer
  // taken by poste has no room for, so each has its own lambda.
  ajouter("/api/mdp/oubli", std::pair{std::size_t{1024}, methodes({"POST"}, "POST", [this](Reponse& w, Requete& r) {
                                        apiDemanderCode(*this, kOubli, w, r);
                                      })});
  ajouter("/api/connexion/code/demande",
          std::pair{std::size_t{1024}, methodes({"POST"}, "POST", [this](Reponse& w, Requete& r) {
                      apiDemanderCode(*this, kCodeConnexion, w, r);
                    })});
  ajouter("/api/mdp/nouveau", poste(4096, apiNouveauMotDePasse));
  ajouter("/api/invitation/accepter", poste(4096, apiAccepterInvitation));
  ajouter("/api/connexion/code", poste(2048, apiConnexionCode));
  ajouter("/api/mot-de-passe", poste(4096, apiMotDePasse));
  // Registered without the POST wrapper because apiCourrier serves GET as well and refuses other
  // methods itself.
  route("/api/parametres/courrier", 4096, [this](Reponse& w, Requete& r) { apiCourrier(*this, w, r); });
  brancherGoogle();
}

}  // namespace sorvane::web
