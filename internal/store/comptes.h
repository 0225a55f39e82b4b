// The accounts facet of the index: the console's accounts with their role and
// password hash, invitations, reset codes, the sign-in sessions that
// `comptes::Magasin` stores, named settings, the per-account preferences and the
// getting-started checklist's mask (comptes.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comptes/comptes.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Records of the accounts storage (comptes.cpp).

// A pending invitation; its code digest travels beside it. Times are Unix seconds.
struct Invitation {
  std::string Email, Role, Nom, Par;
  model::Temps Cree = 0, Expire = 0;
  int Essais = 0;
  bool Envoye = false;
};
// The address as stored: trimmed, lower-cased.
std::string NormaliserEmail(std::string_view email);
// "c'est le dernier compte admin : créez-en un autre avant", kind dernier_administrateur.
Erreur ErrDernierAdmin();

// Accounts, invitations, sign-in sessions and settings over the handle's connection.
class IndexComptes : public virtual Noyau, public comptes::Magasin {
 public:
  // ---- Accounts, invitations, sign-in sessions and settings (comptes.cpp)
  // The tables are made on first use. Addresses are trimmed and lower-cased first.
  // Number of accounts.
  Resultat<std::int64_t> NbComptes() const;
  // Creates an account (address, name, Google subject may be empty; the name defaults to the address).
  Resultat<comptes::Compte> AjouterCompteEmail(std::string_view email, std::string_view nom, std::string_view role,
                                               std::string_view hash, std::string_view googleSub) const;
  // Creates an account without address nor Google subject.
  Resultat<comptes::Compte> AjouterCompte(std::string_view nom, std::string_view role, std::string_view hash) const;
  // Lookups; none when nothing matches.
  Resultat<std::optional<comptes::Compte>> CompteParNom(std::string_view nom) const;
  Resultat<std::optional<comptes::Compte>> CompteParEmail(std::string_view email) const;
  Resultat<std::optional<comptes::Compte>> CompteParID(std::int64_t id) const;
  // What a person types to sign in: an address, or the name of an account without address.
  Resultat<std::optional<comptes::Compte>> CompteParIdentifiant(std::string_view identifiant) const;
  // What an administrator types to name an account: its address, else its name.
  Resultat<std::optional<comptes::Compte>> CompteDesignant(std::string_view designation) const;
  // Every account by name, with AMotDePasse set and the hash emptied.
  Resultat<std::vector<comptes::Compte>> Comptes() const;
  // Sets the hash of the designated account; gives the account as read.
  Resultat<comptes::Compte> ChangerMotDePasse(std::string_view designation, std::string_view hash) const;
  // Sets the hash, drops the pending code and every session, in one transaction.
  Resultat<void> ChangerMotDePasseID(std::int64_t id, std::string_view hash) const;
  // Sets a checked address, unlinks Google, drops invitations to it and the sessions.
  Resultat<comptes::Compte> ChangerEmail(std::int64_t id, std::string_view email) const;
  // Binds a Google subject to an account that has none.
  Resultat<void> LierGoogle(std::int64_t id, std::string_view sub) const;
  // Changes the role, refusing to demote the last admin, and drops the sessions; one transaction.
  Resultat<comptes::Compte> ChangerRole(std::string_view designation, std::string_view role) const;
  // Deletes the account, refusing the last admin, with its code and sessions; one transaction.
  Resultat<comptes::Compte> SupprimerCompte(std::string_view designation) const;
  // Records a sign-in now.
  Resultat<void> NoterConnexion(std::int64_t id) const;
  // Inserts or replaces the invitation of an address, attempts reset.
  Resultat<void> Inviter(const Invitation& i, std::string_view code) const;
  // Records that the invitation mail went out.
  Resultat<void> NoterEnvoi(std::string_view email) const;
  // The pending, unexpired invitation of an address and its code digest.
  Resultat<std::optional<std::pair<Invitation, std::string>>> InvitationDe(std::string_view email) const;
  // Every invitation, newest first, expired ones included.
  Resultat<std::vector<Invitation>> Invitations() const;
  // Counts one wrong attempt; the invitation goes at the maximum.
  Resultat<void> EssaiInvitation(std::string_view email, int max) const;
  // Takes one attempt before the code is compared: true when one was left. An
  // invitation with none left is deleted.
  Resultat<bool> ReserverEssaiInvitation(std::string_view email, int max) const;
  // Gives back a reserved attempt once the code proved right.
  Resultat<void> RendreEssaiInvitation(std::string_view email) const;
  // Deletes the invitation once its attempts reach the maximum (after a wrong code).
  Resultat<void> CloreEssaisInvitation(std::string_view email, int max) const;
  // Deletes an invitation; true when there was one.
  Resultat<bool> AnnulerInvitation(std::string_view email) const;
  // Creates the invited account (the code already checked) and deletes the invitation.
  Resultat<comptes::Compte> AccepterInvitation(std::string_view email, std::string_view nom, std::string_view hash,
                                               std::string_view googleSub) const;
  // Inserts or replaces the account's pending code, attempts reset.
  Resultat<void> PoserReinitialisation(std::int64_t compte, std::string_view code, model::Temps expire) const;
  // The account's unexpired code digest; empty when none (an expired one is deleted).
  Resultat<std::string> Reinitialisation(std::int64_t compte) const;
  // Counts one wrong attempt; the code goes at the maximum.
  Resultat<void> EssaiReinitialisation(std::int64_t compte, int max) const;
  // Takes one attempt before the code is compared; true when one was left.
  Resultat<bool> ReserverEssaiReinitialisation(std::int64_t compte, int max) const;
  // Gives back a reserved attempt once the code proved right.
  Resultat<void> RendreEssaiReinitialisation(std::int64_t compte) const;
  // Deletes the pending code once its attempts reach the maximum (after a wrong code).
  Resultat<void> CloreEssaisReinitialisation(std::int64_t compte, int max) const;
  // Deletes the code when it matches and has not expired; true when it was used.
  Resultat<bool> ConsommerReinitialisation(std::int64_t compte, std::string_view code) const;
  // A named setting, empty when absent.
  Resultat<std::string> Reglage(std::string_view cle) const;
  // Sets a named setting; an empty value deletes it.
  Resultat<void> PoserReglage(std::string_view cle, std::string_view valeur) const;
  // The console preferences kept for an account (0 for the shared reader): key and JSON text.
  Resultat<std::vector<std::pair<std::string, std::string>>> Preferences(std::int64_t compte) const;
  // Sets a preference, in one transaction; false, with nothing written, when the
  // key is new and the account already keeps `max` of them.
  Resultat<bool> PoserPreference(std::int64_t compte, std::string_view cle, std::string_view valeur,
                                 std::int64_t max) const;
  // Forgets a preference.
  Resultat<void> OterPreference(std::int64_t compte, std::string_view cle) const;
  // Whether the account (as given, compared without case) hid the getting-started checklist.
  Resultat<bool> PremiersPasMasques(std::string_view compte) const;
  // Hides the checklist for the account, now.
  Resultat<void> MasquerPremiersPas(std::string_view compte) const;
  // The session storage.
  Resultat<void> EcrireSession(const std::string& cle, const comptes::Session& s) const override;
  Resultat<std::optional<comptes::Session>> LireSession(const std::string& cle) const override;
  Resultat<void> SupprimerSession(const std::string& cle) const override;
  Resultat<void> SupprimerSessionsCompte(std::int64_t compte) const override;
  Resultat<void> ToucherSession(const std::string& cle, model::Temps vu) const override;

 private:
  // Makes the account tables once per opened index (comptes.cpp).
  Resultat<void> tableComptes() const;
};

}  // namespace sorvane::store
