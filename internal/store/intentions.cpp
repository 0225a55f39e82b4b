// Move intents: opening, noting, abandoning and the closing transaction that
// records a finished move on the file, the journal and the intent together;
// taking a changed file out of its lot; and the lot's root.
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "canon/canon.h"

#include "store/deplacements.h"
#include "store/intentions.h"
#include "texte/texte.h"

namespace sorvane::store {

namespace {

// The columns of an intent record, in the order lireIntention reads them.
constexpr const char* kColonnesIntention =
    "id, quand, sens, fichier_id, lot_id, lot_nom, de, vers, destination, empreinte, qui, marqueur, "
    "securite, partiel, empreinte_copie";

model::Intention lireIntention(const Instruction& st) {
  model::Intention i;
  i.ID = st.entier(0);
  i.Quand = st.entier(1);
  i.Sens = st.texte(2);
  i.FichierID = st.entier(3);
  i.LotID = st.entier(4);
  i.LotNom = st.texte(5);
  i.De = st.texte(6);
  i.Vers = st.texte(7);
  i.Destination = st.texte(8);
  i.Empreinte = st.texte(9);
  i.Qui = st.texte(10);
  i.Marqueur = st.drapeau(11);
  i.Securite = st.texte(12);
  i.Partiel = st.texte(13);
  i.EmpreinteCopie = st.texte(14);
  return i;
}

bool separateur(char c) { return c == '/' || c == '\\'; }

// The path without its trailing separators.
std::string_view sansSeparateurFinal(std::string_view p) {
  while (!p.empty() && separateur(p.back())) p.remove_suffix(1);
  return p;
}

// A POSIX path without its trailing "/"; "/" itself stays.
std::string_view sansBarreFinale(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}


// The bringing back of a vanished row, inside the closing transaction, once
// the file's row was found missing.
Resultat<void> retablirDisparu(const Noyau& s, const Acces& a, std::int64_t fichier, std::int64_t lot,
                               model::Temps maintenant) {
  auto copie = a.preparer(
      "INSERT INTO fichiers (id, chemin, origine, dossier, nom, extension, taille, modifie, accede, cree, "
      "proprietaire, sensible, motifs_sensibles, etiquette, certitude, decision, motif, jeton, premiere_vue, "
      "etat, lot_id) "
      "SELECT id, 'sorvane-retablie:' || id, chemin, dossier, nom, extension, taille, modifie, accede, cree, "
      "proprietaire, sensible, motifs_sensibles, etiquette, certitude, decision, motif, jeton, premiere_vue, "
      "'valide', ? FROM disparus WHERE id = ?");
  if (!copie) return echec(Erreur::enveloppe(fmt::format("fiche {} à rétablir", fichier), copie.error()));
  copie->lier(lot, fichier);
  if (auto r = copie->executer(); !r)
    return echec(Erreur::enveloppe(fmt::format("fiche {} à rétablir", fichier), r.error()));
  if (a.changements() == 0)
    return echec(fmt::format(
        "fiche {} introuvable, ni dans l'inventaire ni parmi les disparus : l'intention reste ouverte", fichier));
  auto sup = a.preparer("DELETE FROM disparus WHERE id = ?");
  if (!sup) return echec(sup.error());
  sup->lier(fichier);
  if (auto r = sup->executer(); !r) return r;
  model::EntreeJournal e;
  e.Quand = maintenant;
  e.Quoi = "fiche_retablie";
  e.FichierID = fichier;
  e.LotID = lot;
  e.Detail = "déclaré disparu pendant qu'un déplacement était en cours : la fiche est rétablie";
  return s.Journaliser(e);
}

}  // namespace

// The folder and the last element of a path; the folder of a file at a root
// keeps its separator ("/x" gives "/", "C:\x" gives "C:\"). Only "/" separates
// in a POSIX path; in a Windows-form path both separators count.
std::pair<std::string, std::string> dossierEtNom(std::string_view p) {
  if (!canon::FormeWindows(p)) {
    std::size_t i = p.rfind('/');
    if (i == std::string_view::npos) return {".", std::string(p)};
    std::string_view d = sansBarreFinale(p.substr(0, i));
    return {d.empty() ? std::string("/") : std::string(d), std::string(p.substr(i + 1))};
  }
  std::size_t i = p.find_last_of("/\\");
  if (i == std::string_view::npos) return {".", std::string(p)};
  std::string nom(p.substr(i + 1));
  std::string_view d = p.substr(0, i);
  while (d.size() > 1 && separateur(d.back()) && d[d.size() - 2] != ':') d.remove_suffix(1);
  if (d.empty() || d.back() == ':') d = p.substr(0, d.size() + 1);
  return {std::string(d), nom};
}

Resultat<std::int64_t> IndexIntentions::OuvrirIntention(const model::Intention& i) const {
  if (i.Sens != "archivage" && i.Sens != "restitution") return echec("intention : sens inconnu " + texte::q(i.Sens));
  auto a = DB();
  auto st = a.preparer(
      "INSERT INTO intentions (quand, sens, fichier_id, lot_id, lot_nom, de, vers, destination, empreinte, qui, "
      "marqueur, securite, partiel) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return echec("intention", st.error());
  st->lier(static_cast<std::int64_t>(std::time(nullptr)), i.Sens, i.FichierID, i.LotID, i.LotNom, i.De, i.Vers,
           i.Destination, i.Empreinte, i.Qui, i.Marqueur, i.Securite, i.Partiel);
  if (auto r = st->executer(); !r) return echec("intention", r.error());
  return a.dernierId();
}

Resultat<std::vector<model::Intention>> IndexIntentions::IntentionsOuvertes() const {
  auto a = DB();
  auto st = a.preparer(std::string("SELECT ") + kColonnesIntention + " FROM intentions WHERE fin = 0 ORDER BY id");
  if (!st) return echec(st.error());
  std::vector<model::Intention> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(lireIntention(*st)); }); !r) return echec(r.error());
  return liste;
}

Resultat<std::map<std::int64_t, std::string>> IndexIntentions::FichiersEnCours() const {
  auto a = DB();
  auto st = a.preparer("SELECT fichier_id, sens FROM intentions WHERE fin = 0 ORDER BY id");
  if (!st) return echec(st.error());
  std::map<std::int64_t, std::string> enCours;
  if (auto r = st->pourChaque([&] { enCours[st->entier(0)] = st->texte(1); }); !r) return echec(r.error());
  return enCours;
}

Resultat<void> IndexIntentions::NoterCopie(std::int64_t intention, const std::string& empreinte) const {
  auto a = DB();
  auto st = a.preparer("UPDATE intentions SET empreinte_copie = ? WHERE id = ?");
  if (!st) return echec(st.error());
  st->lier(empreinte, intention);
  return st->executer();
}

Resultat<void> IndexIntentions::AbandonnerIntention(std::int64_t intention, const std::string& raison) const {
  auto a = DB();
  auto st = a.preparer("UPDATE intentions SET fin = ?, issue = ? WHERE id = ? AND fin = 0");
  if (!st) return echec(st.error());
  st->lier(static_cast<std::int64_t>(std::time(nullptr)), "abandon : " + raison, intention);
  return st->executer();
}

Resultat<void> IndexIntentions::TerminerArchivage(std::int64_t intention, std::int64_t fichier,
                                        const std::string& empreinte) const {
  return terminer(intention, fichier, true, empreinte);
}

Resultat<void> IndexIntentions::TerminerRestitution(std::int64_t intention, std::int64_t fichier) const {
  return terminer(intention, fichier, false, "");
}

Resultat<void> IndexIntentions::terminer(std::int64_t intention, std::int64_t fichier, bool archivage,
                               const std::string& empreinte) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  if (auto r = terminerDans(tx->acces(), intention, fichier, archivage, empreinte); !r) return r;
  return tx->valider();
}

Resultat<void> IndexIntentions::terminerDans(const Acces& a, std::int64_t intention, std::int64_t fichier,
                                             bool archivage, const std::string& empreinte) const {
  const auto maintenant = static_cast<model::Temps>(std::time(nullptr));

  // 1. The intent, when there is one: it must still be open.
  std::string de, vers, qui, securite;
  std::int64_t lot = 0;
  if (intention > 0) {
    auto contexte = fmt::format("intention {}", intention);
    auto st = a.preparer("SELECT de, vers, lot_id, qui, securite, fin FROM intentions WHERE id = ?");
    if (!st) return echec(Erreur::enveloppe(contexte, st.error()));
    st->lier(intention);
    auto la = st->suivante();
    if (!la) return echec(Erreur::enveloppe(contexte, la.error()));
    if (!*la) return echec(Erreur::enveloppe(contexte, AucuneLigne()));
    if (st->entier(5) != 0) return echec(contexte + " : déjà close");
    de = st->texte(0);
    vers = st->texte(1);
    lot = st->entier(2);
    qui = st->texte(3);
    securite = st->texte(4);
  }

  // 2. The file's row, read once: its existence, and what an archiving's
  // journal line says of it. A row that a walk declared vanished meanwhile
  // comes back under its id, and is read then.
  model::EntreeJournal e;
  std::string dossierActuel, nomActuel;
  auto lireLigne = [&]() -> Resultat<bool> {
    auto st = a.preparer("SELECT etiquette, motif, chemin, dossier, nom FROM fichiers WHERE id = ?");
    if (!st) return echec(st.error());
    st->lier(fichier);
    auto la = st->suivante();
    if (!la) return echec(la.error());
    if (*la && archivage) {
      e.Detail = st->texte(0) + " — " + st->texte(1);
      if (de.empty()) de = st->texte(2);
    }
    if (*la) {
      dossierActuel = st->texte(3);
      nomActuel = st->texte(4);
    }
    return *la;
  };
  auto la = lireLigne();
  if (!la) return echec(la.error());
  if (!*la) {
    if (auto r = retablirDisparu(*this, a, fichier, lot, maintenant); !r) return r;
    if (auto relue = lireLigne(); !relue) return echec(relue.error());
  }

  // 3. and 4. The journal line of the move, before the row changes.
  e.Quand = maintenant;
  e.Quoi = archivage ? "archivage" : "restauration";
  e.FichierID = fichier;
  e.LotID = lot;
  e.Qui = qui;
  e.Avant = de;
  e.Apres = vers;
  if (auto r = Journaliser(e); !r) return r;

  // 5. The file's row.
  if (archivage) {
    auto st = a.preparer(
        "UPDATE fichiers SET etat = 'archive', empreinte = ?1, "
        "securite = CASE WHEN ?2 <> '' THEN ?2 ELSE securite END, "
        "origine = CASE WHEN ?3 <> '' AND origine = '' THEN chemin ELSE origine END, "
        "chemin = CASE WHEN ?3 <> '' THEN ?3 ELSE chemin END WHERE id = ?4");
    if (!st) return echec(st.error());
    st->lier(empreinte, securite, vers, fichier);
    if (auto r = st->executer(); !r) return r;
  } else if (!vers.empty()) {
    auto sup = a.preparer("DELETE FROM fichiers WHERE chemin = ? AND id <> ?");
    if (!sup) return echec(sup.error());
    sup->lier(vers, fichier);
    if (auto r = sup->executer(); !r) return r;
    auto [dossier, nom] = dossierEtNom(vers);
    // Back to the folder and name the row has (archiving leaves both): their
    // indexes are left alone, as SQLite rewrites those of every column set.
    const bool memePlace = dossier == dossierActuel && nom == nomActuel;
    auto st = a.preparer(memePlace ? "UPDATE fichiers SET etat = 'restaure', lot_id = 0, decision = 'garder', motif = ?, "
                                     "chemin = ?, origine = '' WHERE id = ?"
                                   : "UPDATE fichiers SET etat = 'restaure', lot_id = 0, decision = 'garder', motif = ?, "
                                     "chemin = ?, dossier = ?, nom = ?, origine = '' WHERE id = ?");
    if (!st) return echec(st.error());
    if (memePlace) st->lier(kMotifRendu, vers, fichier);
    else st->lier(kMotifRendu, vers, dossier, nom, fichier);
    if (auto r = st->executer(); !r) return r;
  } else {
    auto st = a.preparer(
        "UPDATE fichiers SET etat = 'restaure', lot_id = 0, decision = 'garder', motif = ?, "
        "chemin = CASE WHEN origine <> '' THEN origine ELSE chemin END, origine = '' WHERE id = ?");
    if (!st) return echec(st.error());
    st->lier(kMotifRendu, fichier);
    if (auto r = st->executer(); !r) return r;
  }

  // 6. The intent ends here, once.
  if (intention > 0) {
    auto st = a.preparer("UPDATE intentions SET fin = ?, issue = ? WHERE id = ?");
    if (!st) return echec(st.error());
    st->lier(maintenant, archivage ? "archivé" : "restitué", intention);
    if (auto r = st->executer(); !r) return r;
  }
  return {};
}

namespace {

// Runs `dansLeGroupe` on each item inside one transaction, with no savepoint
// of its own: when an item fails, part way or not, the whole transaction is
// undone and the items are run again one by one with `un` (each its own
// transaction) up to that failure, so that what is kept is what a run one
// after the other keeps.
template <typename T, typename G, typename F>
Resultat<void> enUneFois(const Noyau& s, const std::vector<T>& liste, std::size_t& faits, G dansLeGroupe, F un) {
  faits = 0;
  if (liste.empty()) return {};
  if (liste.size() > 1) {
    auto tx = s.Debuter();
    if (!tx) return echec(tx.error());
    bool ok = true;
    for (const auto& x : liste)
      if (!dansLeGroupe(tx->acces(), x)) { ok = false; break; }
    if (ok && tx->valider()) {
      faits = liste.size();
      return {};
    }
  }
  // One by one: undone, nothing of the transaction was kept.
  for (const auto& x : liste) {
    if (auto r = un(x); !r) return r;
    ++faits;
  }
  return {};
}

// The same when an item's own work needs no transaction of its own.
template <typename T, typename F>
Resultat<void> enUneFois(const Noyau& s, const std::vector<T>& liste, std::size_t& faits, F un) {
  return enUneFois(s, liste, faits, [&](const Acces&, const T& x) { return un(x); }, un);
}

}  // namespace

Resultat<std::vector<std::int64_t>> IndexIntentions::OuvrirIntentions(const std::vector<model::Intention>& liste) const {
  std::vector<std::int64_t> ids;
  std::size_t faits = 0;
  auto r = enUneFois(*this, liste, faits, [&](const model::Intention& i) -> Resultat<void> {
    auto id = OuvrirIntention(i);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
    return {};
  });
  ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(std::min(faits, ids.size())));
  if (!r) return std::unexpected(r.error());
  return ids;
}

Resultat<void> IndexIntentions::NoterCopies(const std::vector<std::pair<std::int64_t, std::string>>& copies,
                                  std::size_t& faits) const {
  return enUneFois(*this, copies, faits, [&](const auto& c) { return NoterCopie(c.first, c.second); });
}

Resultat<void> IndexIntentions::TerminerArchivages(const std::vector<FinArchivage>& liste, std::size_t& faits) const {
  return enUneFois(
      *this, liste, faits,
      [&](const Acces& a, const FinArchivage& f) { return terminerDans(a, f.Intention, f.Fichier, true, f.Empreinte); },
      [&](const FinArchivage& f) { return TerminerArchivage(f.Intention, f.Fichier, f.Empreinte); });
}

Resultat<void> IndexIntentions::TerminerRestitutions(const std::vector<FinRestitution>& liste, std::size_t& faits) const {
  return enUneFois(
      *this, liste, faits,
      [&](const Acces& a, const FinRestitution& f) { return terminerDans(a, f.Intention, f.Fichier, false, ""); },
      [&](const FinRestitution& f) { return TerminerRestitution(f.Intention, f.Fichier); });
}

Resultat<void> IndexIntentions::Ecarter(std::int64_t fichier, const std::string& raison, bool relire) const {
  auto a = DB();
  auto st = a.preparer(
      "UPDATE fichiers SET lot_id = 0, etat = ?, decision = 'a_decider', motif = ? WHERE id = ? AND etat <> 'archive'");
  if (!st) return echec(st.error());
  st->lier(relire ? model::EtatInventorie : model::EtatQualifie, raison, fichier);
  return st->executer();
}

std::pair<std::string, std::string> IndexIntentions::Connu(std::int64_t fichier) const {
  // Asked by the mover's threads while the run's closes write: a reader of
  // its own serves them beside the writer.
  auto a = Lire();
  auto st = a.preparer("SELECT jeton, securite FROM fichiers WHERE id = ?");
  if (!st) return {};
  st->lier(fichier);
  auto la = st->suivante();
  if (!la || !*la) return {};
  return {st->texte(0), st->texte(1)};
}

// ---- Lot roots

std::string PrefixeCommun(std::string_view a, std::string_view b) {
  const char sep = canon::FormeWindows(a) && a.find('\\') != std::string_view::npos ? '\\' : '/';
  std::string commun;
  std::size_t i = 0, j = 0;
  bool premier = true;
  for (;;) {
    std::size_t fa = a.find(sep, i), fb = b.find(sep, j);
    std::string_view pa = a.substr(i, fa == std::string_view::npos ? std::string_view::npos : fa - i);
    std::string_view pb = b.substr(j, fb == std::string_view::npos ? std::string_view::npos : fb - j);
    if (pa != pb) break;
    if (!premier) commun += sep;
    commun += pa;
    premier = false;
    if (fa == std::string_view::npos || fb == std::string_view::npos) break;
    i = fa + 1;
    j = fb + 1;
  }
  // Two absolute POSIX paths share at least the root.
  if (commun.empty() && !premier && sep == '/') return "/";
  return commun;
}

bool Dedans(std::string_view racine, std::string_view chemin) {
  if (!canon::FormeWindows(racine)) {
    racine = sansBarreFinale(racine);
    if (racine == "/") return chemin.starts_with('/');
    if (racine.empty()) return false;
    return chemin == racine || (chemin.starts_with(racine) && chemin.size() > racine.size() &&
                                chemin[racine.size()] == '/');
  }
  racine = sansSeparateurFinal(racine);
  if (racine.empty()) return false;
  if (chemin == racine) return true;
  return chemin.size() > racine.size() && chemin.substr(0, racine.size()) == racine &&
         separateur(chemin[racine.size()]);
}

std::string ParentDe(std::string_view chemin) {
  if (!canon::FormeWindows(chemin)) {
    std::string_view p = sansBarreFinale(chemin);
    std::size_t i = p.rfind('/');
    if (i == std::string_view::npos) return std::string(p);
    return i == 0 ? std::string("/") : std::string(p.substr(0, i));
  }
  std::string_view p = sansSeparateurFinal(chemin);
  std::size_t i = p.find_last_of("/\\");
  if (i == std::string_view::npos || i == 0) return std::string(p);
  if (p[i - 1] == ':' || (i == 1 && separateur(p[0]))) return std::string(p.substr(0, i + 1));
  return std::string(p.substr(0, i));
}

Resultat<std::string> RacineCalculee(const Acces& a, std::int64_t lot) {
  auto st = a.preparer(
      "SELECT dossier FROM fichiers WHERE lot_id = ?1 "
      "UNION SELECT f.dossier FROM journal j JOIN fichiers f ON f.id = j.fichier_id "
      "WHERE j.lot_id = ?1 AND j.quoi = 'archivage'");
  if (!st) return echec(st.error());
  st->lier(lot);
  std::string racine;
  bool premier = true;
  auto r = st->pourChaque([&] {
    if (premier) {
      racine = st->texte(0);
      premier = false;
    } else {
      racine = PrefixeCommun(racine, st->texte(0));
    }
  });
  if (!r) return echec(r.error());
  return racine;
}

namespace {

// The guard that keeps a lot's root once one of its files is archived.
constexpr const char* kSansArchivage =
    "NOT EXISTS (SELECT 1 FROM journal WHERE lot_id = ?3 AND quoi = 'archivage')";

}  // namespace

Resultat<void> IndexIntentions::OrganiserLot(std::int64_t lot, std::string_view dossier) const {
  auto a = DB();
  auto calcul = RacineCalculee(a, lot);
  if (!calcul) return echec(calcul.error());
  std::string racine = *calcul;
  if (!racine.empty()) {
    auto st = a.preparer("SELECT racine FROM analyses GROUP BY racine ORDER BY MIN(id)");
    if (!st) return echec(st.error());
    std::string meilleure;
    bool trouvee = false;
    auto r = st->pourChaque([&] {
      std::string analysee = st->texte(0);
      if (Dedans(analysee, racine) && (!trouvee || analysee.size() > meilleure.size())) {
        meilleure = std::move(analysee);
        trouvee = true;
      }
    });
    if (!r) return echec(r.error());
    racine = trouvee ? meilleure : ParentDe(racine);
  }
  auto st = a.preparer(std::string("UPDATE lots SET dossier = ?1, racine = ?2 WHERE id = ?3 AND ") + kSansArchivage);
  if (!st) return echec(st.error());
  st->lier(dossier, racine, lot);
  return st->executer();
}

Resultat<void> IndexIntentions::PoserRacineDuLot(std::int64_t lot, std::string_view racine) const {
  auto a = DB();
  auto st = a.preparer(std::string("UPDATE lots SET racine = ?2 WHERE id = ?3 AND ") + kSansArchivage);
  if (!st) return echec(st.error());
  st->lierUn(2, racine);
  st->lierUn(3, lot);
  return st->executer();
}

Resultat<std::string> IndexIntentions::RacineDuLot(std::int64_t lot) const {
  // The stored root, read by a statement reset at once: a read left open would
  // pin an old snapshot, and the update below would then fail under any other
  // writer.
  auto stockee = [&](const Acces& a) -> Resultat<std::optional<std::string>> {
    auto st = a.preparer("SELECT racine FROM lots WHERE id = ?");
    if (!st) return echec(st.error());
    st->lier(lot);
    auto la = st->suivante();
    if (!la) return echec(la.error());
    if (!*la) return echec(fmt::format("lot {} introuvable", lot));
    std::string racine = st->texte(0);
    st->reinitialiser();
    if (racine.empty()) return std::nullopt;
    return racine;
  };
  {
    auto lue = stockee(DB());
    if (!lue) return echec(lue.error());
    if (*lue) return **lue;
  }
  // Computed and stored in one transaction; a root another writer stored
  // meanwhile is the one kept and returned.
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  auto lue = stockee(a);
  if (!lue) return echec(lue.error());
  if (*lue) return **lue;
  auto racine = RacineCalculee(a, lot);
  if (!racine || racine->empty()) return racine;
  auto maj = a.preparer("UPDATE lots SET racine = ? WHERE id = ? AND racine = ''");
  if (!maj) return echec(maj.error());
  maj->lier(*racine, lot);
  if (auto r = maj->executer(); !r) return echec(r.error());
  if (auto r = tx->valider(); !r) return echec(r.error());
  return racine;
}

}  // namespace sorvane::store
