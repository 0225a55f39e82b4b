// Console accounts: the six roles and what each may launch, the partition of the
// protected categories and the reader's view that masks what a role may not see,
// the account and session records, and the rules of passwords, names, addresses
// and one-time codes. Pure computation; the index stores the records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"

namespace sorvane::comptes {

// ---- Records

// A console account as the index returns it. Times are Unix seconds, 0 for none.
struct Compte {
  std::int64_t ID = 0;
  std::string Nom;
  std::string Email;
  std::string Role;
  std::string Hash;       // encoded password hash; empty: no password
  std::string GoogleSub;  // Google subject bound to the account; empty: none
  model::Temps Cree = 0;
  model::Temps Connexion = 0;
  bool AMotDePasse = false;  // filled only by the account list
};

// The JSON form: "id", "nom", "email", "role" only; never the hash, subject or times.
template <class J>
void to_json(J& j, const Compte& c) {
  j = J{{"id", c.ID}, {"nom", c.Nom}, {"email", c.Email}, {"role", c.Role}};
}

// A sign-in session. Times are Unix seconds.
struct Session {
  std::int64_t CompteID = 0;
  std::string Nom;   // the account's, filled when read back
  std::string Role;  // the account's, filled when read back
  model::Temps Debut = 0;
  model::Temps Vu = 0;
  bool Longue = false;
};

// Persistent session storage. The key is the hex SHA-256 of the session token;
// the token itself never reaches the store.
class Magasin {
 public:
  virtual Resultat<void> EcrireSession(const std::string& cle, const Session& s) const = 0;
  // The session of that key; none when absent or when its account is gone.
  virtual Resultat<std::optional<Session>> LireSession(const std::string& cle) const = 0;
  virtual Resultat<void> SupprimerSession(const std::string& cle) const = 0;
  virtual Resultat<void> SupprimerSessionsCompte(std::int64_t compte) const = 0;
  virtual Resultat<void> ToucherSession(const std::string& cle, model::Temps vu) const = 0;

 protected:
  ~Magasin() = default;
};

// ---- Roles and rights

// The six role identifiers: "admin", "direction", "paie", "comptabilite", "dsi", "lecture".
const std::vector<std::string>& Roles();
// The roles joined by ", ", in their order.
std::string RolesJoints();
// Whether the text is exactly one of the six roles.
bool RoleValide(std::string_view role);
// The role's label, or "Rôle non répertorié".
std::string LibelleRole(std::string_view role);
// Whether the role may launch the console action; an unknown action gives false.
bool PeutLancer(std::string_view role, std::string_view action);
// The actions the role may launch, in byte order.
std::vector<std::string> ActionsDe(std::string_view role);
// The ten actions, in byte order.
std::vector<std::string> Actions();
// Whether the role may launch at least one action.
bool PeutAgir(std::string_view role);

// ---- Protected categories

// The six categories, in their fixed order: "paie", "piece_identite", "sante", "nir", "carte", "iban".
const std::vector<std::string>& Categories();
// The protected categories of a file from its label and motifs, each once, in category order.
std::vector<std::string> categories(std::string_view etiquette, const std::vector<std::string>& motifs);
std::vector<std::string> CategoriesDe(const model::Fichier& f);
// "Document protégé — " followed by the category's label.
std::string NomMasque(std::string_view categorie);

// Category -> the roles allowed to see it; always holds the six categories.
struct Cloisonnement {
  std::map<std::string, std::vector<std::string>, std::less<>> Listes;
  // True for admin; else whether the category's list holds the role.
  bool Ouvre(std::string_view role, std::string_view categorie) const;
};

// A fresh copy of the built-in partition.
Cloisonnement CloisonnementParDefaut();
// The built-in partition with the configured lists in place of their categories'
// (keys and roles trimmed and lowered); the first unknown category or role fails.
Resultat<Cloisonnement> Charger(const std::map<std::string, std::vector<std::string>, std::less<>>& configure);

// What one reader may see.
struct Vue {
  std::string Role;  // empty for a reader without account
  bool Tout = false;  // the total view: sees everything
  Cloisonnement Regle;
  std::vector<std::string> Racines;  // analysed share roots

  // The first category of the file closed to the role; empty when none.
  std::string Bloque(const model::Fichier& f) const;
  // The categories closed to the role, in category order.
  std::vector<std::string> Fermees() const;
  // Masks a closed file in place (name, path, folder, owner, extract, hash) and
  // gives its category; empty and the record untouched when it is open.
  std::string Masquer(model::Fichier& f) const;
  // The SQL condition (over `etiquette` and `motifs_sensibles`, "?" placeholders)
  // true exactly for the rows closed to the role, with its values; empty when nothing is closed.
  std::pair<std::string, std::vector<std::string>> ClauseFermee() const;
};

// The view that sees every category and masks nothing.
Vue VueTotale();

// The folder shown for a masked file: the root it lies under and its first
// component below it, else PremierNiveau.
std::string PremierNiveauSous(std::string_view dossier, const std::vector<std::string>& racines);
// The first two components of a path, "/"-separated.
std::string PremierNiveau(std::string_view dossier);

// ---- Names, addresses, passwords and codes

// Checks a trimmed address: "indiquez l'adresse e-mail" or "adresse e-mail invalide".
Resultat<void> ValiderEmail(std::string_view adresse);
// Checks a trimmed display name: empty, more than 80 code points, or not on one line.
Resultat<void> ValiderNom(std::string_view nom);
// The account name: the trimmed name when it holds no "@", else the local part of
// the address (or of the name when there is no address).
std::string NomDeCompte(std::string_view nom, std::string_view adresse);

// One password criterion as the checklist shows it.
struct Critere {
  std::string Cle;
  std::string Libelle;
  bool OK = false;
};
template <class J>
void to_json(J& j, const Critere& c) {
  j = J{{"cle", c.Cle}, {"libelle", c.Libelle}, {"ok", c.OK}};
}

// The four criteria "longueur", "casse", "chiffre", "nom", in this order.
std::vector<Critere> Criteres(std::string_view nomCompte, std::string_view motDePasse);
// "mot de passe : " and the first unmet criterion's label, lowered.
Resultat<void> ValiderMotDePasse(std::string_view nomCompte, std::string_view motDePasse);

// The Argon2id hash of a password, "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>".
Resultat<std::string> Hacher(std::string_view motDePasse);
// Whether the password matches the encoded hash; anything malformed or asking
// for more than 1 GiB, more than 16 passes or no lane gives false.
bool Verifier(std::string_view hash, std::string_view motDePasse);
// Verifier, or for an empty hash a check against a decoy hash and false.
bool VerifierOuLeurre(std::string_view hash, std::string_view motDePasse);

// Six random decimal digits; the process stops when the random source fails.
std::string NouveauCode();
// The code without tabs, spaces, hyphens and no-break spaces.
std::string NormaliserCode(std::string_view code);
// The hex SHA-256 fingerprint of a code for a purpose and a subject.
std::string EmpreinteCode(std::string_view but, std::string_view sujet, std::string_view code);
// Whether the entered code matches the stored fingerprint (constant-time comparison).
bool CodeEgal(std::string_view empreinte, std::string_view but, std::string_view sujet, std::string_view saisi);

// The number of Argon2id computations that may run at once in a process.
inline constexpr int kCalculsSimultanes = 3;
// The most computations seen running together since the start (for the tests).
int PicCalculs();

}  // namespace sorvane::comptes
