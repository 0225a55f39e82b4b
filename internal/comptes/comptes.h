// Console accounts: the six roles and what each may launch, the partition of the
// protected categories and the reader's view that masks what a role may not see,
// the account and session records, the rules of passwords, names, addresses
// and one-time codes, the sign-in sessions and the counting of failed attempts.
// The index stores the records through Magasin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A sign-in session. Times are Unix seconds, as the index keeps them.
struct Session {
  std::int64_t CompteID = 0;
  std::string Nom;   // the account's, filled when read back
  std::string Role;  // the account's, filled when read back
  model::Temps Debut = 0;
  model::Temps Vu = 0;
  bool Longue = false;  // opened with "garder": 30 days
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

// The category's label ("paie", "pièce d'identité", ...); empty for an unknown one.
std::string LibelleCategorie(std::string_view categorie);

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

// The analysed roots made ready once for many folders: separators turned to
// "/", trailing slashes cut, empty roots dropped, each lowered. PremierNiveau
// gives what PremierNiveauSous gives for these roots.
class RacinesPreparees {
 public:
  explicit RacinesPreparees(const std::vector<std::string>& racines);
  std::string PremierNiveau(std::string_view dossier) const;

 private:
  struct Racine {
    std::string chemin;   // "/"-separated, without trailing slash
    std::string basse;    // the same, lowered
  };
  std::vector<Racine> liste_;
};

// The first two components of a path, "/"-separated; a native absolute path
// keeps its leading "/".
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

// ---- Sign-in sessions

using Instant = std::chrono::system_clock::time_point;
// A clock: the system clock in production, a hand-driven one in tests.
using Horloge = std::function<Instant()>;
Instant HorlogeSysteme();

// Whether the session has expired at `maintenant`: a long one more than 30 days
// after its start, a short one more than 12 hours after its start or more than
// 2 hours after its last use.
bool Expire(const Session& s, Instant maintenant);

// The sessions of one console: a memory table keyed by the SHA-256 of the
// token, backed by the index so that a restart or another process sharing the
// index sees them. The token itself is kept nowhere. No store call is made
// while the table's mutex is held.
class Sessions {
 public:
  // `magasin` may be null for a memory-only table; it must outlive the table.
  explicit Sessions(const Magasin* magasin, Horloge maintenant = HorlogeSysteme);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Opens a session for the account and gives its token (43 characters of
  // unpadded URL-safe base64 over 32 random bytes); nothing is kept on error.
  Resultat<std::string> Ouvrir(const Compte& compte, bool garder);
  // The live session of a token; none when unknown, closed or expired. The
  // index is read at most every 3 seconds and written at most once a minute.
  std::optional<Session> Lire(std::string_view jeton);
  // Closes one session, in memory and in the index.
  void Fermer(std::string_view jeton);
  // Closes every session of an account, in memory and in the index.
  void FermerCompte(std::int64_t compte);

 private:
  struct Fiche {
    Session s;
    Instant ecrit;     // last write of the last use to the index
    Instant verifie;   // last comparison with the index
  };
  // A closing under way or whose removal from the index failed: a session that a
  // read of the index finds meanwhile is not taken back into memory.
  struct Fermeture {
    std::string cle;          // the session's key, or empty for a whole account
    std::int64_t compte = 0;  // the account, for an empty key
    model::Temps jusqua = 0;  // for an account, the sessions begun up to then
    bool faite = false;       // removed from the index
  };
  // Drops the expired sessions; mutex held.
  void purger(Instant maintenant);
  // Whether a closing forbids taking the session back; mutex held.
  bool fermee(const std::string& cle, const Session& s) const;
  // Records a closing and removes its sessions from memory; mutex held.
  std::list<Fermeture>::iterator fermer(Fermeture f);
  // Marks a closing done once the index removal went well, and forgets the
  // closings done once no read of the index is under way; mutex held.
  void terminer(std::list<Fermeture>::iterator f, bool faite);

  std::mutex mutex_;
  std::unordered_map<std::string, Fiche> m_;  // raw SHA-256 of the token -> session
  std::list<Fermeture> fermetures_;
  int lecturesEnCours_ = 0;  // reads of the index made outside the mutex
  const Magasin* magasin_;
  Horloge maintenant_;
};

// An empty table backed by the store, on the system clock.
std::unique_ptr<Sessions> NouvellesSessionsDans(const Magasin* magasin);

// The 64 lower-case hexadecimal digits of the SHA-256 of a token: the key the index knows.
std::string CleSession(std::string_view jeton);

// ---- Throttling of failed attempts

// Failures under `Cle` block once `Max` of them fall within `Fenetre`.
struct Regle {
  std::string Cle;
  int Max = 0;
  std::chrono::nanoseconds Fenetre{};
};

// Password sign-in: "ip:" address (5 in 15 min), "nomip:" name "|" address
// (5 in 15 min), "nom:" name (30 in 2 min). The name is trimmed and lowered.
std::vector<Regle> ReglesConnexion(std::string_view adresse, std::string_view nom);
// Sending mailed codes: "code:" mail address (5 an hour), "codeip:" address (30 an hour).
std::vector<Regle> ReglesCode(std::string_view adresse, std::string_view email);
// Entering a mailed or invitation code: "saisie:" address (20 in 15 min).
std::vector<Regle> ReglesSaisieCode(std::string_view adresse);

// The failure counters, in memory only.
class Tentatives {
 public:
  // The failures recorded by one Tenter, to hand back when the attempt succeeds.
  struct Ticket {
    std::uint64_t Numero = 0;
    std::vector<std::string> Cles;
  };
  // The outcome of Tenter: blocked until `Jusqua`, or counted under `Billet`.
  struct Essai {
    bool Bloque = false;
    Instant Jusqua{};
    Ticket Billet;
  };

  explicit Tentatives(Horloge maintenant = HorlogeSysteme);
  Tentatives(const Tentatives&) = delete;
  Tentatives& operator=(const Tentatives&) = delete;

  // Until when the rules block now, or none; an empty list never blocks.
  std::optional<Instant> BloqueSelon(const std::vector<Regle>& regles);
  // Records one failure now under every rule's key.
  void EchecSelon(const std::vector<Regle>& regles);
  // Forgets every failure under one key.
  void Reussite(std::string_view cle);

  // BloqueSelon and, when nothing blocks, EchecSelon, under one hold of the
  // mutex: concurrent attempts each see the ones before them. A rate limit
  // keeps the count; a successful attempt hands its ticket back with Rendre.
  Essai Tenter(const std::vector<Regle>& regles);
  // Removes the failures a Tenter recorded.
  void Rendre(const Ticket& billet);

 private:
  struct Echec {
    Instant quand;
    std::uint64_t numero;  // the Tenter that recorded it, 0 for EchecSelon
  };
  // The failures under the key younger than the window, oldest first; mutex held.
  std::vector<Instant> recentsSur(const std::string& cle, Instant maintenant, std::chrono::nanoseconds fenetre) const;
  std::optional<Instant> bloque(const std::vector<Regle>& regles, Instant maintenant) const;
  void noter(const std::vector<Regle>& regles, Instant maintenant, std::uint64_t numero);

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Echec>> echecs_;
  Horloge maintenant_;
  std::uint64_t dernier_ = 0;               // last ticket number
  std::chrono::nanoseconds plusLongue_{};   // longest window recorded so far
  std::size_t seuilMenage_ = 1024;          // key count that triggers dropping stale lists
};

// An empty failure table on the system clock.
std::unique_ptr<Tentatives> NouvellesTentatives();

// ---- What the console tells about sign-in

// The five roles a demonstration visitor may choose: every role but "admin", in order.
const std::vector<std::string>& RolesDemo();
// Whether a visitor may read as that role in a demonstration.
bool RoleDemoPermis(std::string_view role);

// The actions a reader may launch: those of its role in a demonstration or
// once signed in, else (modes "libre", "jeton", "compte" before sign-in) all ten.
std::vector<std::string> ActionsPermises(std::string_view mode, std::string_view compte, std::string_view role);

// What the who-am-I record is made of; the console gathers it for one request.
struct EtatMoi {
  std::string Mode;  // "demo", "compte", "jeton" or "libre"
  std::string Nom;   // the signed-in account's name, else empty
  std::int64_t ID = 0;
  std::string Role;
  Vue VueLecteur;  // what the reader may see
  bool LectureSeule = false;  // the console runs read-only
  std::string Site;           // the demonstration site link of the server
  bool Choix = false;         // the demonstration role is the visitor's choice
  bool Test = false, Bascule = false;
  bool Google = false, GoogleWeb = false, Courrier = false;  // before sign-in only
  std::optional<Compte> Lu;   // the signed-in account as the index still holds it
};
// The who-am-I record, keys in the page's order; lists are never null.
nlohmann::ordered_json Moi(const EtatMoi& e);

// "trop d'essais : réessayez après HH:MM", the end of the block in local time.
std::string MessageTropDEssais(Instant jusqua);
// The "Retry-After" of a block: whole seconds until its end, plus one.
std::int64_t SecondesAvant(Instant jusqua, Instant maintenant);

}  // namespace sorvane::comptes
