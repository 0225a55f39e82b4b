// The console's accounts in the index: accounts with their role and password hash,
// sign-in sessions keyed by the token's SHA-256, pending invitations, pending reset
// and sign-in codes (digests only), and named settings. The tables are made on
// first use, with the console's per-account preferences and the getting-started
// checklist's mask; nothing here ever sees a password, a token or a code in clear.
#include <ctime>

#include "store/requetes.h"
#include "store/comptes.h"
#include "texte/texte.h"

namespace sorvane::store {
namespace {

using comptes::Compte;

// Session lifetimes in seconds, counted from the start of the session: 30 days is 2,592,000 and 12
// hours is 43,200. EcrireSession turns them into the stored `expire`.
constexpr std::int64_t kSessionLongue = 30 * 24 * 3600;
constexpr std::int64_t kSessionCourte = 12 * 3600;

// lireCompte reads these columns by position, so a column added, removed or moved here needs the
// same change there.
constexpr const char* kColonnes = "id, nom, role, hash, cree, connexion, email, google_sub";

// The first script makes `comptes` without `email` and `google_sub`, which tableComptes adds
// afterwards, so a new table and one that lacks them go through the same steps. NOCASE makes
// "Alice" and "alice" the same name, for ASCII letters only. AUTOINCREMENT never gives a deleted
// account's id to a later one, so rows keyed by an old id cannot pass to somebody else.
constexpr const char* kTablesDebut = R"sql(
CREATE TABLE IF NOT EXISTS comptes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nom TEXT NOT NULL UNIQUE COLLATE NOCASE,
  role TEXT NOT NULL,
  hash TEXT NOT NULL,
  cree INTEGER NOT NULL,
  connexion INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sessions (
  cle TEXT PRIMARY KEY,
  compte_id INTEGER NOT NULL,
  debut INTEGER NOT NULL,
  vu INTEGER NOT NULL,
  expire INTEGER NOT NULL,
  longue INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sessions_compte ON sessions(compte_id);
)sql";

// This script must run after the two columns are added, since its first index names `email`. That
// index leaves out empty addresses: many accounts may have none, while a filled address belongs to
// one account. The primary keys of `invitations` and `reinitialisations` allow one pending
// invitation per address and one pending code per account, which the INSERT OR REPLACE statements
// below rely on.
constexpr const char* kTablesFin = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_comptes_email ON comptes(email) WHERE email != '';
CREATE TABLE IF NOT EXISTS invitations (
  email TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  nom TEXT NOT NULL DEFAULT '',
  par TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL,
  cree INTEGER NOT NULL,
  expire INTEGER NOT NULL,
  essais INTEGER NOT NULL DEFAULT 0,
  envoye INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS reinitialisations (
  compte_id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  cree INTEGER NOT NULL,
  expire INTEGER NOT NULL,
  essais INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS reglages (
  cle TEXT PRIMARY KEY,
  valeur TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS preferences_comptes (compte INTEGER NOT NULL, cle TEXT NOT NULL, valeur TEXT NOT NULL, maj INTEGER NOT NULL, PRIMARY KEY (compte, cle));
CREATE TABLE IF NOT EXISTS premiers_pas (compte TEXT PRIMARY KEY COLLATE NOCASE, masque INTEGER NOT NULL);
)sql";

std::int64_t maintenant() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The statement must stand on a row selected with kColonnes. The password hash is read too;
// Comptes removes it from what it lists.
Compte lireCompte(const Instruction& st) {
  Compte c;
  c.ID = st.entier(0);
  c.Nom = st.texte(1);
  c.Role = st.texte(2);
  c.Hash = st.texte(3);
  c.Cree = st.entier(4);
  c.Connexion = st.entier(5);
  c.Email = st.texte(6);
  c.GoogleSub = st.texte(7);
  return c;
}

// The one account a selection over kColonnes gives, bound to one value.
template <class V>
Resultat<std::optional<Compte>> unCompte(const Acces& a, std::string_view condition, const V& valeur) {
  // The condition is pasted into the SQL, so it must be fixed text with a single placeholder; only
  // the value is bound. A failure is an error, while no matching row is a success holding an empty
  // optional.
  auto st = a.preparer(std::string("SELECT ") + kColonnes + " FROM comptes WHERE " + std::string(condition));
  if (!st) return echec(st.error());
  st->lier(valeur);
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r) return std::optional<Compte>{};
  return std::optional<Compte>(lireCompte(*st));
}

// The lookup's error, or "aucun compte %q" when it found nothing.
Erreur introuvable(const Resultat<std::optional<Compte>>& r, std::string_view designation) {
  // Call it only after a lookup that failed or found nothing: given a found account, it would
  // still say there is none.
  if (!r) return r.error();
  return Erreur("aucun compte " + texte::q(designation), Genre::aucune_ligne);
}

// Refuses when the admin about to go is the only one.
Resultat<void> verifierDernierAdmin(const Acces& a) {
  // It counts every administrator, the one about to go included, so two or more pass and one is
  // refused. The caller first checks that the account is an administrator, and calls this inside
  // its own write transaction so that the count still holds when the change is written.
  auto st = a.preparer("SELECT COUNT(*) FROM comptes WHERE role = 'admin'");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (*r && st->entier(0) > 1) return {};
  return echec(ErrDernierAdmin());
}

// Used to recognise SQLite errors by their text, case-sensitively, as in "UNIQUE constraint
// failed: comptes.email".
bool contient(const Erreur& e, std::string_view mot) { return e.message().find(mot) != std::string::npos; }

}  // namespace

std::string NormaliserEmail(std::string_view email) { return texte::minuscules(texte::rogner(email)); }

Erreur ErrDernierAdmin() {
  return Erreur("c'est le dernier compte admin : créez-en un autre avant", Genre::dernier_administrateur);
}

// Makes the tables ready in three ordered steps: base tables, missing columns, then the index on
// `email` and the other tables. Each step can be repeated, so after a failure halfway the next
// call starts again and completes the work. Methods below that do not call this one expect an
// earlier call to have made the tables, and otherwise return SQLite's error.
Resultat<void> IndexComptes::tableComptes() const {
  // Once the flag is set, a call costs one atomic read, so methods can call this freely, even from
  // inside a transaction.
  if (comptesPrets->load()) return {};
  Acces a = DB();
  if (auto r = a.executer(kTablesDebut); !r) return r;
  for (const char* colonne : {"email", "google_sub"}) {
    auto p = colonnePresente(a, "comptes", colonne);
    if (!p) return echec(p.error());
    if (*p) continue;
    auto r = a.executer(std::string("ALTER TABLE comptes ADD COLUMN ") + colonne + " TEXT NOT NULL DEFAULT ''");
    // Another connection may add the column between the check and the ALTER. SQLite then reports a
    // duplicate column, which is the wanted state and not a failure.
    if (!r && !contient(r.error(), "duplicate column"))
      return echec(Erreur::enveloppe(std::string("ajout de comptes.") + colonne, r.error()));
  }
  if (auto r = a.executer(kTablesFin); !r) return r;
  // Set last, so that a failed step above is tried again by the next call.
  comptesPrets->store(true);
  return {};
}

// ---- Accounts

Resultat<std::int64_t> IndexComptes::NbComptes() const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer("SELECT COUNT(*) FROM comptes");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  return *r ? st->entier(0) : 0;
}

// Checks the address, the name and the role before touching the database, then lets the UNIQUE
// constraints find duplicates. Looking for the name or address first would leave a gap in which
// another writer could take it. The address and the hash may both be empty.
Resultat<Compte> IndexComptes::AjouterCompteEmail(std::string_view emailBrut, std::string_view nomBrut, std::string_view role,
                                           std::string_view hash, std::string_view googleSub) const {
  const std::string email = NormaliserEmail(emailBrut);
  const std::string nom(texte::rogner(nomBrut));
  if (!email.empty())
    if (auto r = comptes::ValiderEmail(email); !r) return echec(r.error());
  const std::string affiche = nom.empty() ? email : nom;
  if (auto r = comptes::ValiderNom(affiche); !r) return echec(r.error());
  if (!comptes::RoleValide(role))
    return echec("rôle inconnu " + texte::q(role) + " (connus : " + comptes::RolesJoints() + ")");
  if (auto r = tableComptes(); !r) return echec(r.error());
  Compte c;
  c.Nom = affiche;
  c.Role = std::string(role);
  c.Hash = std::string(hash);
  c.Cree = maintenant();
  c.Email = email;
  c.GoogleSub = std::string(googleSub);
  Acces a = DB();
  auto r = executer(a, "INSERT INTO comptes (nom, role, hash, cree, email, google_sub) VALUES (?, ?, ?, ?, ?, ?)",
                    c.Nom, c.Role, c.Hash, c.Cree, c.Email, c.GoogleSub);
  if (!r) {
    // SQLite names the column that collided: `comptes.email` leads to the message about the
    // address, `comptes.nom` to the one about the name. Any other failure is returned as it came.
    if (!contient(r.error(), "UNIQUE")) return echec(r.error());
    if (!email.empty() && contient(r.error(), "email"))
      return echec(Erreur::avecCause("un compte " + email + " existe déjà", r.error()));
    return echec(Erreur::avecCause("un compte " + texte::q(affiche) + " existe déjà", r.error()));
  }
  // The id is the last one inserted on this connection, so it is read before anything else is
  // inserted through it.
  c.ID = a.dernierId();
  return c;
}

// An account made this way has no address, so CompteParIdentifiant finds it by its name.
Resultat<Compte> IndexComptes::AjouterCompte(std::string_view nom, std::string_view role, std::string_view hash) const {
  return AjouterCompteEmail("", nom, role, hash, "");
}

// Only the surrounding blanks are removed here; letter case is left to the NOCASE collation of the
// `nom` column.
Resultat<std::optional<Compte>> IndexComptes::CompteParNom(std::string_view nom) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  return unCompte(DB(), "nom = ?", texte::rogner(nom));
}

Resultat<std::optional<Compte>> IndexComptes::CompteParEmail(std::string_view email) const {
  const std::string e = NormaliserEmail(email);
  // Without this return, an empty address would match any account that has none.
  if (e.empty()) return std::optional<Compte>{};
  if (auto r = tableComptes(); !r) return echec(r.error());
  return unCompte(DB(), "email = ?", e);
}

Resultat<std::optional<Compte>> IndexComptes::CompteParID(std::int64_t id) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  return unCompte(DB(), "id = ?", id);
}

Resultat<std::optional<Compte>> IndexComptes::CompteParIdentifiant(std::string_view identifiant) const {
  const std::string_view t = texte::rogner(identifiant);
  if (t.empty()) return std::optional<Compte>{};
  if (t.find('@') != std::string_view::npos) {
    auto r = CompteParEmail(t);
    // An error or a found account ends the search; only an address without an account goes on to
    // the names, since a name may itself be an address.
    if (!r || *r) return r;
  }
  auto r = CompteParNom(t);
  if (r && *r && !(*r)->Email.empty()) return std::optional<Compte>{};
  return r;
}

// Looks up the account to change or delete. Unlike CompteParIdentifiant, it also accepts the name
// of an account that has an address.
Resultat<std::optional<Compte>> IndexComptes::CompteDesignant(std::string_view designation) const {
  const std::string_view t = texte::rogner(designation);
  if (t.find('@') != std::string_view::npos) {
    auto r = CompteParEmail(t);
    if (!r || *r) return r;
  }
  return CompteParNom(t);
}

Resultat<std::vector<Compte>> IndexComptes::Comptes() const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer(std::string("SELECT ") + kColonnes + " FROM comptes ORDER BY nom");
  if (!st) return echec(st.error());
  std::vector<Compte> v;
  auto r = st->pourChaque([&] {
    Compte c = lireCompte(*st);
    // The flag is taken from the hash before the hash is cleared, so the list tells who has a
    // password without carrying any hash.
    c.AMotDePasse = !c.Hash.empty();
    c.Hash.clear();
    v.push_back(std::move(c));
  });
  if (!r) return echec(r.error());
  return v;
}

Resultat<Compte> IndexComptes::ChangerMotDePasse(std::string_view designation, std::string_view hash) const {
  auto c = CompteDesignant(designation);
  if (!c || !*c) return echec(introuvable(c, designation));
  if (auto r = ChangerMotDePasseID((*c)->ID, hash); !r) return echec(r.error());
  return **c;
}

// The new hash, the removal of any pending code and the end of all sessions are committed
// together: a code or a session obtained under the former password does not outlive it. valider
// comes last, so every earlier return leaves without committing.
Resultat<void> IndexComptes::ChangerMotDePasseID(std::int64_t id, std::string_view hash) const {
  if (auto r = tableComptes(); !r) return r;
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  auto n = executer(a, "UPDATE comptes SET hash = ? WHERE id = ?", hash, id);
  if (!n) return echec(n.error());
  // SQLite counts a matched row even when the value does not change, so 0 means that no account
  // has this id.
  if (*n == 0) return echec("compte introuvable", Genre::aucune_ligne);
  if (auto r = executer(a, "DELETE FROM reinitialisations WHERE compte_id = ?", id); !r) return echec(r.error());
  if (auto r = executer(a, "DELETE FROM sessions WHERE compte_id = ?", id); !r) return echec(r.error());
  return tx->valider();
}

// Moves an account to another address, which also unlinks its Google identity, drops an invitation
// pending for that address and ends its sessions. Giving the address it already has is no
// conflict, but has the same effects.
Resultat<Compte> IndexComptes::ChangerEmail(std::int64_t id, std::string_view emailBrut) const {
  const std::string email = NormaliserEmail(emailBrut);
  if (auto r = comptes::ValiderEmail(email); !r) return echec(r.error());
  auto c = CompteParID(id);
  if (!c || !*c) return echec(introuvable(c, std::to_string(id)));
  Acces a = DB();
  // The Google link went with the former address. Emptying it also lets LierGoogle set a new one,
  // since that method writes only over an empty value.
  if (auto r = executer(a, "UPDATE comptes SET email = ?, google_sub = '' WHERE id = ?", email, id); !r) {
    if (contient(r.error(), "UNIQUE"))
      return echec(Erreur::avecCause("un compte " + email + " existe déjà", r.error()));
    return echec(r.error());
  }
  (void)executer(a, "DELETE FROM invitations WHERE email = ?", email);
  // The account was read before the update, so the copy returned is brought in line by hand.
  Compte compte = **c;
  compte.Email = email;
  compte.GoogleSub.clear();
  if (auto r = executer(a, "DELETE FROM sessions WHERE compte_id = ?", id); !r) return echec(r.error());
  return compte;
}

// The condition on an empty `google_sub` means that an existing link is never replaced. An unknown
// id or an account already linked changes nothing and still returns success.
Resultat<void> IndexComptes::LierGoogle(std::int64_t id, std::string_view sub) const {
  auto r = executer(DB(), "UPDATE comptes SET google_sub = ? WHERE id = ? AND google_sub = ''", sub, id);
  if (!r) return echec(r.error());
  return {};
}

// Changes the role and ends the account's sessions in one transaction, so the person signs in
// again under the new role.
Resultat<Compte> IndexComptes::ChangerRole(std::string_view designation, std::string_view role) const {
  if (!comptes::RoleValide(role)) return echec("rôle inconnu " + texte::q(role));
  if (auto r = tableComptes(); !r) return echec(r.error());
  // The count of administrators and the change it allows happen under one write
  // lock, so that two demotions at once cannot leave no administrator.
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  auto c = CompteDesignant(designation);
  if (!c || !*c) return echec(introuvable(c, designation));
  Compte compte = **c;
  // Only a demotion needs the count: giving "admin" to an administrator removes none.
  if (compte.Role == "admin" && role != "admin")
    if (auto r = verifierDernierAdmin(a); !r) return echec(r.error());
  if (auto r = executer(a, "UPDATE comptes SET role = ? WHERE id = ?", role, compte.ID); !r) return echec(r.error());
  if (auto r = executer(a, "DELETE FROM sessions WHERE compte_id = ?", compte.ID); !r) return echec(r.error());
  if (auto r = tx->valider(); !r) return echec(r.error());
  compte.Role = std::string(role);
  return compte;
}

// The account is looked up, checked and deleted under the same write lock, for the reason given in
// ChangerRole. The account returned is the one read before the deletion, for the caller to report.
Resultat<Compte> IndexComptes::SupprimerCompte(std::string_view designation) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  auto c = CompteDesignant(designation);
  if (!c || !*c) return echec(introuvable(c, designation));
  const Compte compte = **c;
  if (compte.Role == "admin")
    if (auto r = verifierDernierAdmin(a); !r) return echec(r.error());
  if (auto r = executer(a, "DELETE FROM comptes WHERE id = ?", compte.ID); !r) return echec(r.error());
  (void)executer(a, "DELETE FROM reinitialisations WHERE compte_id = ?", compte.ID);
  if (auto r = executer(a, "DELETE FROM sessions WHERE compte_id = ?", compte.ID); !r) return echec(r.error());
  if (auto r = tx->valider(); !r) return echec(r.error());
  return compte;
}

Resultat<void> IndexComptes::NoterConnexion(std::int64_t id) const {
  auto r = executer(DB(), "UPDATE comptes SET connexion = ? WHERE id = ?", maintenant(), id);
  if (!r) return echec(r.error());
  return {};
}

// ---- Invitations

Resultat<void> IndexComptes::Inviter(const Invitation& i, std::string_view code) const {
  // A new invitation to the same address replaces the pending one whole: the former code stops
  // working and the count of tries starts again at 0, whatever `i.Essais` holds.
  if (auto r = tableComptes(); !r) return r;
  auto r = executer(DB(),
                    "INSERT OR REPLACE INTO invitations (email, role, nom, par, code, cree, expire, essais, envoye) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
                    NormaliserEmail(i.Email), i.Role, i.Nom, i.Par, code, i.Cree, i.Expire, i.Envoye);
  if (!r) return echec(r.error());
  return {};
}

// Marks the invitation as sent; when none is pending for the address, nothing changes and no error
// is returned.
Resultat<void> IndexComptes::NoterEnvoi(std::string_view email) const {
  auto r = executer(DB(), "UPDATE invitations SET envoye = 1 WHERE email = ?", NormaliserEmail(email));
  if (!r) return echec(r.error());
  return {};
}

namespace {

// `code` stays last: lireInvitation reads positions 0 to 7, and InvitationDe alone takes the code,
// at position 8.
constexpr const char* kColonnesInvitation = "email, role, nom, par, cree, expire, essais, envoye, code";

Invitation lireInvitation(const Instruction& st) {
  Invitation i;
  i.Email = st.texte(0);
  i.Role = st.texte(1);
  i.Nom = st.texte(2);
  i.Par = st.texte(3);
  i.Cree = st.entier(4);
  i.Expire = st.entier(5);
  i.Essais = static_cast<int>(st.entier(6));
  i.Envoye = st.drapeau(7);
  return i;
}

}  // namespace

// Gives the pending invitation with its stored code, or nothing when there is none or it has
// expired. An expired row is left in place, so Invitations still lists it.
Resultat<std::optional<std::pair<Invitation, std::string>>> IndexComptes::InvitationDe(std::string_view email) const {
  using Trouvee = std::optional<std::pair<Invitation, std::string>>;
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer(std::string("SELECT ") + kColonnesInvitation + " FROM invitations WHERE email = ?");
  if (!st) return echec(st.error());
  st->lier(NormaliserEmail(email));
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r) return Trouvee{};
  Invitation i = lireInvitation(*st);
  // The last second is included: with `Expire` at 1000, the invitation holds at 1000 and is gone
  // at 1001.
  if (maintenant() > i.Expire) return Trouvee{};
  return Trouvee(std::pair{std::move(i), st->texte(8)});
}

Resultat<std::vector<Invitation>> IndexComptes::Invitations() const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer(std::string("SELECT ") + kColonnesInvitation + " FROM invitations ORDER BY cree DESC");
  if (!st) return echec(st.error());
  std::vector<Invitation> v;
  if (auto r = st->pourChaque([&] { v.push_back(lireInvitation(*st)); }); !r) return echec(r.error());
  return v;
}

// Counts a failed try and removes the invitation when the limit is reached: with `max` at 5, the
// fifth call brings the count to 5 and deletes the row.
Resultat<void> IndexComptes::EssaiInvitation(std::string_view email, int max) const {
  const std::string e = NormaliserEmail(email);
  Acces a = DB();
  if (auto r = executer(a, "UPDATE invitations SET essais = essais + 1 WHERE email = ?", e); !r) return echec(r.error());
  if (auto r = executer(a, "DELETE FROM invitations WHERE email = ? AND essais >= ?", e, max); !r)
    return echec(r.error());
  return {};
}

// Takes one try before the code is compared. The test and the increment are one statement, so two
// requests at once cannot both take the last try. With `max` at 5, a count of 4 becomes 5 and
// gives true; the next call updates no row, deletes the invitation and gives false. False is also
// the answer when no invitation exists.
Resultat<bool> IndexComptes::ReserverEssaiInvitation(std::string_view email, int max) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  const std::string e = NormaliserEmail(email);
  Acces a = DB();
  auto n = executer(a, "UPDATE invitations SET essais = essais + 1 WHERE email = ? AND essais < ?", e, max);
  if (!n) return echec(n.error());
  // The row outlives the last try granted, unlike in EssaiInvitation, so its code can still be
  // read for that try.
  if (*n == 1) return true;
  if (auto r = executer(a, "DELETE FROM invitations WHERE email = ? AND essais >= ?", e, max); !r)
    return echec(r.error());
  return false;
}

// Gives back a try taken by ReserverEssaiInvitation. The count never goes below 0, which would
// grant more tries than the limit.
Resultat<void> IndexComptes::RendreEssaiInvitation(std::string_view email) const {
  auto r = executer(DB(), "UPDATE invitations SET essais = essais - 1 WHERE email = ? AND essais > 0",
                    NormaliserEmail(email));
  if (!r) return echec(r.error());
  return {};
}

// Removes an invitation whose tries are used up without counting a new one, since
// ReserverEssaiInvitation leaves the row there after the last try.
Resultat<void> IndexComptes::CloreEssaisInvitation(std::string_view email, int max) const {
  auto r = executer(DB(), "DELETE FROM invitations WHERE email = ? AND essais >= ?", NormaliserEmail(email), max);
  if (!r) return echec(r.error());
  return {};
}

// True means that a row was removed, even one already expired.
Resultat<bool> IndexComptes::AnnulerInvitation(std::string_view email) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  auto n = executer(DB(), "DELETE FROM invitations WHERE email = ?", NormaliserEmail(email));
  if (!n) return echec(n.error());
  return *n > 0;
}

// Turns a pending invitation into an account. No code is compared here, so the caller must have
// done it before. The address and the role come from the invitation, never from the arguments.
Resultat<Compte> IndexComptes::AccepterInvitation(std::string_view email, std::string_view nomDonne, std::string_view hash,
                                           std::string_view googleSub) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  auto inv = InvitationDe(email);
  if (!inv) return echec(inv.error());
  if (!*inv) return echec("aucune invitation en attente pour cette adresse", Genre::aucune_ligne);
  const Invitation& i = (*inv)->first;
  // The name chosen by whoever invited wins over the one given on acceptance.
  std::string nom = i.Nom.empty() ? std::string(nomDonne) : i.Nom;
  if (!nom.empty()) {
    auto deja = CompteParNom(nom);
    if (!deja) return echec(deja.error());
    // A name already taken or not valid does not block the acceptance: it is dropped, and
    // AjouterCompteEmail uses the address as the name.
    if (*deja || !comptes::ValiderNom(nom)) nom.clear();
  }
  auto c = AjouterCompteEmail(i.Email, nom, i.Role, hash, googleSub);
  if (!c) return c;
  // The invitation goes only after the account exists, so a failed creation leaves it usable.
  if (auto r = executer(DB(), "DELETE FROM invitations WHERE email = ?", i.Email); !r) return echec(r.error());
  return c;
}

// ---- Reset and sign-in codes

Resultat<void> IndexComptes::PoserReinitialisation(std::int64_t compte, std::string_view code, model::Temps expire) const {
  // An account has one code at a time: a new one replaces the former and its count of tries
  // restarts at 0.
  if (auto r = tableComptes(); !r) return r;
  auto r = executer(DB(),
                    "INSERT OR REPLACE INTO reinitialisations (compte_id, code, cree, expire, essais) "
                    "VALUES (?, ?, ?, ?, 0)",
                    compte, code, maintenant(), expire);
  if (!r) return echec(r.error());
  return {};
}

// Returns the stored code, or an empty string when there is none or it has expired. The caller
// must treat empty as "no code" before comparing anything with it.
Resultat<std::string> IndexComptes::Reinitialisation(std::int64_t compte) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer("SELECT code, expire FROM reinitialisations WHERE compte_id = ?");
  if (!st) return echec(st.error());
  st->lier(compte);
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r) return std::string();
  // An expired row is deleted on reading, and the answer is empty whether or not that deletion
  // succeeds.
  if (maintenant() > st->entier(1)) {
    (void)executer(a, "DELETE FROM reinitialisations WHERE compte_id = ?", compte);
    return std::string();
  }
  return st->texte(0);
}

// Same rule as EssaiInvitation: the try that brings the count to `max` also removes the code.
Resultat<void> IndexComptes::EssaiReinitialisation(std::int64_t compte, int max) const {
  Acces a = DB();
  if (auto r = executer(a, "UPDATE reinitialisations SET essais = essais + 1 WHERE compte_id = ?", compte); !r)
    return echec(r.error());
  if (auto r = executer(a, "DELETE FROM reinitialisations WHERE compte_id = ? AND essais >= ?", compte, max); !r)
    return echec(r.error());
  return {};
}

// Same rule as ReserverEssaiInvitation: one conditional UPDATE takes the try, and a refusal
// removes a code whose tries are used up. It does not look at the expiry, which Reinitialisation
// and ConsommerReinitialisation check.
Resultat<bool> IndexComptes::ReserverEssaiReinitialisation(std::int64_t compte, int max) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto n = executer(a, "UPDATE reinitialisations SET essais = essais + 1 WHERE compte_id = ? AND essais < ?",
                    compte, max);
  if (!n) return echec(n.error());
  if (*n == 1) return true;
  if (auto r = executer(a, "DELETE FROM reinitialisations WHERE compte_id = ? AND essais >= ?", compte, max); !r)
    return echec(r.error());
  return false;
}

Resultat<void> IndexComptes::RendreEssaiReinitialisation(std::int64_t compte) const {
  auto r = executer(DB(), "UPDATE reinitialisations SET essais = essais - 1 WHERE compte_id = ? AND essais > 0",
                    compte);
  if (!r) return echec(r.error());
  return {};
}

// Called after a failed try, it removes the code only if that try was the last one allowed.
Resultat<void> IndexComptes::CloreEssaisReinitialisation(std::int64_t compte, int max) const {
  auto r = executer(DB(), "DELETE FROM reinitialisations WHERE compte_id = ? AND essais >= ?", compte, max);
  if (!r) return echec(r.error());
  return {};
}

// Comparing and deleting are one statement, so a code serves once: of two requests carrying the
// same code, one deletes the row and gets true, the other gets false. A wrong or expired code
// deletes nothing. `expire >= now` accepts the last second, as Reinitialisation does.
Resultat<bool> IndexComptes::ConsommerReinitialisation(std::int64_t compte, std::string_view code) const {
  auto n = executer(DB(), "DELETE FROM reinitialisations WHERE compte_id = ? AND code = ? AND expire >= ?", compte,
                    code, maintenant());
  if (!n) return echec(n.error());
  return *n == 1;
}

// ---- Settings

Resultat<std::string> IndexComptes::Reglage(std::string_view cle) const {
  // A setting never stored reads as an empty string, not as an error.
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer("SELECT valeur FROM reglages WHERE cle = ?");
  if (!st) return echec(st.error());
  st->lier(cle);
  auto r = st->suivante();
  if (!r) return echec(r.error());
  return *r ? st->texte(0) : std::string();
}

Resultat<void> IndexComptes::PoserReglage(std::string_view cle, std::string_view valeur) const {
  if (auto r = tableComptes(); !r) return r;
  // An empty value deletes the row. Since Reglage gives an empty string for a missing key, both
  // read the same.
  auto r = valeur.empty() ? executer(DB(), "DELETE FROM reglages WHERE cle = ?", cle)
                          : executer(DB(), "INSERT OR REPLACE INTO reglages (cle, valeur) VALUES (?, ?)", cle, valeur);
  if (!r) return echec(r.error());
  return {};
}

// ---- Console preferences and the getting-started checklist

Resultat<std::vector<std::pair<std::string, std::string>>> IndexComptes::Preferences(std::int64_t compte) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer("SELECT cle, valeur FROM preferences_comptes WHERE compte = ?");
  if (!st) return echec(st.error());
  st->lier(compte);
  std::vector<std::pair<std::string, std::string>> prefs;
  if (auto r = st->pourChaque([&] { prefs.emplace_back(st->texte(0), st->texte(1)); }); !r) return echec(r.error());
  return prefs;
}

// Stores one preference, with at most `max` keys per account. The count and the write share a
// transaction, so two new keys written at once cannot both take the last place. False means that
// the cap refused the key; it is not an error.
Resultat<bool> IndexComptes::PoserPreference(std::int64_t compte, std::string_view cle, std::string_view valeur,
                                      std::int64_t max) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const auto& a = tx->acces();
  // Replacing a stored key always works; a new one only below the cap.
  auto st = a.preparer("SELECT COUNT(*), IFNULL(SUM(cle = ?), 0) FROM preferences_comptes WHERE compte = ?");
  if (!st) return echec(st.error());
  // The key is bound first because its placeholder, inside the SUM, comes before the account's.
  // SUM adds 1 for a row with this key; over no rows it is NULL, which IFNULL turns into 0.
  st->lier(cle, compte);
  auto la = st->suivante();
  if (!la) return echec(la.error());
  // With `max` at 3 and three keys stored, writing one of them again passes, while a fourth is
  // refused.
  const bool nouvelle = st->entier(1) == 0;
  const bool pleine = st->entier(0) >= max;
  // Both answers are copied out before the reset, which ends the read before the write starts.
  st->reinitialiser();
  if (nouvelle && pleine) return false;
  auto ins = a.preparer("INSERT INTO preferences_comptes (compte, cle, valeur, maj) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (compte, cle) DO UPDATE SET valeur = excluded.valeur, maj = excluded.maj");
  if (!ins) return echec(ins.error());
  ins->lier(compte, cle, valeur, maintenant());
  if (auto x = ins->executer(); !x) return echec(x.error());
  if (auto v = tx->valider(); !v) return echec(v.error());
  return true;
}

// Removing a key that is not stored succeeds too.
Resultat<void> IndexComptes::OterPreference(std::int64_t compte, std::string_view cle) const {
  if (auto r = tableComptes(); !r) return r;
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  auto st = tx->acces().preparer("DELETE FROM preferences_comptes WHERE compte = ? AND cle = ?");
  if (!st) return echec(st.error());
  st->lier(compte, cle);
  if (auto x = st->executer(); !x) return echec(x.error());
  return tx->valider();
}

// The account is given here as text compared without ASCII case, not by its numeric id as in
// Preferences. `masque` holds the time of hiding, so any value above 0 means hidden.
Resultat<bool> IndexComptes::PremiersPasMasques(std::string_view compte) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer("SELECT COUNT(*) FROM premiers_pas WHERE compte = ? AND masque > 0");
  if (!st) return echec(st.error());
  st->lier(compte);
  auto la = st->suivante();
  if (!la) return echec(la.error());
  return *la && st->entier(0) > 0;
}

// Hiding again only refreshes the stored time.
Resultat<void> IndexComptes::MasquerPremiersPas(std::string_view compte) const {
  if (auto r = tableComptes(); !r) return r;
  Acces a = DB();
  auto st = a.preparer(
      "INSERT INTO premiers_pas (compte, masque) VALUES (?, ?) ON CONFLICT (compte) DO UPDATE SET masque = excluded.masque");
  if (!st) return echec(st.error());
  st->lier(compte, maintenant());
  return st->executer();
}

// ---- Sessions

Resultat<void> IndexComptes::EcrireSession(const std::string& cle, const comptes::Session& s) const {
  if (auto r = tableComptes(); !r) return r;
  Acces a = DB();
  // Each new session first clears the expired ones of all accounts, which keeps the table from
  // growing without a separate cleanup.
  if (auto r = executer(a, "DELETE FROM sessions WHERE expire < ?", maintenant()); !r) return echec(r.error());
  // The end is fixed from the start of the session, not from its last use: a short session started
  // at 1,000,000 ends at 1,043,200, however often ToucherSession is called.
  const std::int64_t expire = s.Debut + (s.Longue ? kSessionLongue : kSessionCourte);
  auto r = executer(a,
                    "INSERT OR REPLACE INTO sessions (cle, compte_id, debut, vu, expire, longue) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    cle, s.CompteID, s.Debut, s.Vu, expire, s.Longue);
  if (!r) return echec(r.error());
  return {};
}

// The name and the role come from the account through the join, so they are the current ones, and
// a session whose account is gone is not found. `expire` is not compared here; the start, the last
// use and the length are returned for the caller to judge.
Resultat<std::optional<comptes::Session>> IndexComptes::LireSession(const std::string& cle) const {
  if (auto r = tableComptes(); !r) return echec(r.error());
  Acces a = DB();
  auto st = a.preparer(
      "SELECT s.compte_id, c.nom, c.role, s.debut, s.vu, s.longue FROM sessions s "
      "JOIN comptes c ON c.id = s.compte_id WHERE s.cle = ?");
  if (!st) return echec(st.error());
  st->lier(cle);
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r) return std::optional<comptes::Session>{};
  comptes::Session s;
  s.CompteID = st->entier(0);
  s.Nom = st->texte(1);
  s.Role = st->texte(2);
  s.Debut = st->entier(3);
  s.Vu = st->entier(4);
  s.Longue = st->drapeau(5);
  return std::optional<comptes::Session>(std::move(s));
}

// Moves only the time of last use. An unknown key changes nothing and returns success.
Resultat<void> IndexComptes::ToucherSession(const std::string& cle, model::Temps vu) const {
  auto r = executer(DB(), "UPDATE sessions SET vu = ? WHERE cle = ?", vu, cle);
  if (!r) return echec(r.error());
  return {};
}

// Signing out twice is no error: a missing key deletes nothing.
Resultat<void> IndexComptes::SupprimerSession(const std::string& cle) const {
  auto r = executer(DB(), "DELETE FROM sessions WHERE cle = ?", cle);
  if (!r) return echec(r.error());
  return {};
}

// Ends every session of the account, on all its devices, and leaves the account and its password
// as they are.
Resultat<void> IndexComptes::SupprimerSessionsCompte(std::int64_t compte) const {
  if (auto r = tableComptes(); !r) return r;
  auto r = executer(DB(), "DELETE FROM sessions WHERE compte_id = ?", compte);
  if (!r) return echec(r.error());
  return {};
}

}  // namespace sorvane::store
