// Lots before and around their moves: creation, validation, lookups and pages
// of their files; the inventory summary; the manual decision on a selection.
#include <ctime>

#include <fmt/format.h>

#include "store/deplacements.h"
#include "store/lots.h"

namespace sorvane::store {

namespace {

// lireLot reads these columns by position, so adding, removing or moving one here means changing
// its indexes too.
constexpr const char* kColonnesLot = "id, nom, cree, valide_par, valide, destination, nb_fichiers, taille, dossier";

model::Lot lireLot(const Instruction& st) {
  model::Lot l;
  l.ID = st.entier(0);
  l.Nom = st.texte(1);
  l.Cree = st.entier(2);
  l.ValidePar = st.texte(3);
  l.Valide = st.entier(4);
  l.Destination = st.texte(5);
  l.NbFichiers = static_cast<int>(st.entier(6));
  l.Taille = st.entier(7);
  l.Dossier = st.texte(8);
  return l;
}

}  // namespace

// The lot row goes in first because the files need its id. The count, the size and the root are
// then worked out from the files just attached and written back to the row. With no file to take,
// the lot is still created, with a count and size of 0.
Resultat<model::Lot> IndexLots::CreerLot(std::string_view nom, std::string_view destination) const {
  const auto maintenant = static_cast<model::Temps>(std::time(nullptr));
  // One transaction: a failure half-way leaves no named lot without its files or root.
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  const std::string contexte = fmt::format("création du lot {}", nom);
  auto ins = a.preparer("INSERT INTO lots (nom, cree, destination) VALUES (?, ?, ?)");
  if (!ins) return echec(Erreur::enveloppe(contexte, ins.error()));
  ins->lier(nom, maintenant, destination);
  if (auto r = ins->executer(); !r) return echec(Erreur::enveloppe(contexte, r.error()));

  model::Lot lot;
  // This is the id of the insert just run, so no other insert may come between the two.
  lot.ID = a.dernierId();
  lot.Nom = std::string(nom);
  lot.Cree = maintenant;
  lot.Destination = std::string(destination);

  // A lot_id of 0 means "in no lot", so files already claimed by an earlier lot stay where they
  // are.
  auto affecter = a.preparer("UPDATE fichiers SET lot_id = ? WHERE decision = 'archiver' AND lot_id = 0");
  if (!affecter) return echec(affecter.error());
  affecter->lier(lot.ID);
  if (auto r = affecter->executer(); !r) return echec(r.error());

  // SUM over no rows gives NULL, which IFNULL turns into 0 for an empty lot.
  auto compte = a.preparer("SELECT COUNT(*), IFNULL(SUM(taille), 0) FROM fichiers WHERE lot_id = ?");
  if (!compte) return echec(compte.error());
  compte->lier(lot.ID);
  // A COUNT without GROUP BY gives exactly one row, so only an error needs checking here.
  auto la = compte->suivante();
  if (!la) return echec(la.error());
  lot.NbFichiers = static_cast<int>(compte->entier(0));
  lot.Taille = compte->entier(1);
  // The read stopped on its first row; resetting it keeps the statement from staying open through
  // the update and the commit.
  compte->reinitialiser();

  // This must follow the attachment of the files. It is given the transaction's own access,
  // through which the rows not yet committed are visible.
  auto racine = RacineCalculee(a, lot.ID);
  if (!racine) return echec(racine.error());

  auto maj = a.preparer("UPDATE lots SET nb_fichiers = ?, taille = ?, racine = ? WHERE id = ?");
  if (!maj) return echec(maj.error());
  maj->lier(lot.NbFichiers, lot.Taille, *racine, lot.ID);
  if (auto r = maj->executer(); !r) return echec(r.error());
  if (auto r = tx->valider(); !r) return echec(r.error());
  return lot;
}

// Both updates share one transaction, so a lot cannot be recorded as validated while its files
// keep their former state.
Resultat<void> IndexLots::ValiderLot(std::int64_t lot, std::string_view qui) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  auto st = a.preparer("UPDATE lots SET valide_par = ?, valide = ? WHERE id = ?");
  if (!st) return echec(st.error());
  st->lier(qui, static_cast<std::int64_t>(std::time(nullptr)), lot);
  if (auto r = st->executer(); !r) return r;
  // Files already archived keep their state. In a lot of 10 with 4 archived, validating again
  // touches the other 6 and does not make the 4 look as if they still had to be moved.
  auto f = a.preparer("UPDATE fichiers SET etat = 'valide' WHERE lot_id = ? AND etat <> 'archive'");
  if (!f) return echec(f.error());
  f->lier(lot);
  if (auto r = f->executer(); !r) return r;
  return tx->valider();
}

Resultat<model::Lot> IndexLots::LotParNom(std::string_view nom) const {
  auto a = DB();
  auto st = a.preparer(std::string("SELECT ") + kColonnesLot + " FROM lots WHERE nom = ?");
  if (!st) return echec(st.error());
  st->lier(nom);
  auto la = st->suivante();
  if (!la) return echec(la.error());
  // No match is reported as the AucuneLigne error, so a caller can tell an unknown name from a
  // failed query.
  if (!*la) return echec(AucuneLigne());
  return lireLot(*st);
}

Resultat<std::vector<model::Lot>> IndexLots::Lots() const {
  auto a = DB();
  auto st = a.preparer(std::string("SELECT ") + kColonnesLot + " FROM lots ORDER BY id DESC");
  if (!st) return echec(st.error());
  std::vector<model::Lot> lots;
  if (auto r = st->pourChaque([&] { lots.push_back(lireLot(*st)); }); !r) return echec(r.error());
  return lots;
}

// Loads the whole lot in memory with each of the standard file columns; FichiersDuLotPage reads
// fewer columns, one page at a time.
Resultat<std::vector<model::Fichier>> IndexLots::FichiersDuLot(std::int64_t lot) const {
  auto a = DB();
  auto st = a.preparer("SELECT " + ColonnesFichier() + " FROM fichiers WHERE lot_id = ? ORDER BY id");
  if (!st) return echec(st.error());
  st->lier(lot);
  std::vector<model::Fichier> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(LireFichier(*st)); }); !r) return echec(r.error());
  return liste;
}

// Pages by cursor: the caller passes the last id it received, starting from 0. With ids 3, 5, 9
// and a limit of 2, the first call gives 3 and 5, and a call with 5 gives 9. Rows that leave the
// lot between two calls do not shift the next page, as they would with an offset.
Resultat<std::vector<model::Fichier>> IndexLots::FichiersDuLotPage(std::int64_t lot, std::int64_t apres,
                                                               int limite) const {
  // A limit out of range falls back to 1000 and is not clipped: 6000 gives 1000 rows, not 5000.
  if (limite < 1 || limite > 5000) limite = 1000;
  auto a = DB();
  // Where origine is set it takes the place of chemin in the second column. Fields not selected
  // here keep their default values in the result.
  auto st = a.preparer(
      "SELECT id, CASE WHEN origine <> '' THEN origine ELSE chemin END, dossier, nom, extension, taille, modifie, "
      "sensible, etiquette, motif, empreinte, lot_id, etat FROM fichiers WHERE lot_id = ? AND id > ? "
      "ORDER BY id LIMIT ?");
  if (!st) return echec(st.error());
  st->lier(lot, apres, limite);
  std::vector<model::Fichier> page;
  auto r = st->pourChaque([&] {
    model::Fichier f;
    // LireIdentite takes the first seven columns, 0 to 6, so the reads below start at 7. The
    // SELECT must keep that order.
    LireIdentite(*st, f);
    f.Sensible = st->drapeau(7);
    f.Etiquette = st->texte(8);
    f.Motif = st->texte(9);
    f.Empreinte = st->texte(10);
    f.LotID = st->entier(11);
    f.Etat_ = st->texte(12);
    page.push_back(std::move(f));
  });
  if (!r) return echec(r.error());
  return page;
}

// State and fingerprint change in one statement, so neither is stored without the other. The file
// keeps its lot_id.
Resultat<void> IndexLots::MarquerArchive(std::int64_t fichier, std::string_view empreinte) const {
  auto a = DB();
  auto st = a.preparer("UPDATE fichiers SET etat = 'archive', empreinte = ? WHERE id = ?");
  if (!st) return echec(st.error());
  st->lier(empreinte, fichier);
  return st->executer();
}

// Setting lot_id back to 0 puts the file outside any lot again, which is what CreerLot and
// DeciderManuellement test before they take or change a file.
Resultat<void> IndexLots::MarquerRestaure(std::int64_t fichier) const {
  auto a = DB();
  auto st = a.preparer("UPDATE fichiers SET etat = 'restaure', lot_id = 0 WHERE id = ?");
  if (!st) return echec(st.error());
  st->lier(fichier);
  return st->executer();
}

Resultat<Resume> IndexLots::Resumer() const {
  const std::string ensemble = fichiers();
  auto a = DB();
  // One count (and its bytes) over the scoped files matching a condition.
  auto compter = [&](const std::string& condition, std::int64_t& n, std::int64_t* octets) -> Resultat<void> {
    // The condition is joined into the SQL text and not bound, so it must be built from constants
    // and numbers, as below, never from a user's input.
    auto st = a.preparer("SELECT COUNT(*), IFNULL(SUM(taille), 0) FROM " + ensemble + " WHERE " + condition);
    if (!st) return echec(st.error());
    auto la = st->suivante();
    if (!la) return echec(la.error());
    n = st->entier(0);
    if (octets) *octets = st->entier(1);
    return {};
  };
  Resume r;
  std::int64_t dormants = 0;
  const std::string avant = std::to_string(AnneesAvant(std::time(nullptr), 5));
  // The condition "1" holds for each row and so counts them all; a null second pointer means that
  // the bytes are not wanted. The groups overlap, so they need not add up to the total: a
  // sensitive file still to be decided counts in both.
  const std::pair<std::string, std::pair<std::int64_t*, std::int64_t*>> comptes[] = {
      {"1", {&r.NbFichiers, &r.TailleTotale}},
      {"decision = 'archiver'", {&r.NbArchivables, &r.TailleArchivable}},
      {"sensible = 1", {&r.NbSensibles, nullptr}},
      {"decision = 'a_decider'", {&r.NbADecider, nullptr}},
      {"decision = 'dependant'", {&r.NbDependants, nullptr}},
      {"extractible = 0 AND etat <> 'inventorie'", {&r.NbNonExtraits, nullptr}},
      {ClauseNonAnalyse(), {&r.NbNonAnalyses, &r.TailleNonAnalysee}},
      {"modifie < " + avant, {&dormants, nullptr}},
  };
  for (const auto& [condition, cibles] : comptes)
    if (auto c = compter(condition, *cibles.first, cibles.second); !c) return echec(c.error());
  // Avoids dividing by zero on an empty index. With 2 dormant files out of 8 the share is 0.25.
  if (r.NbFichiers > 0) r.PartDormante = static_cast<double>(dormants) / static_cast<double>(r.NbFichiers);
  return r;
}

// All or nothing: the first refused id ends the call before the commit. With ids 4, 5 and 6, if 5
// is already in a lot, the decision just written for 4 is not kept and 6 is never read.
Resultat<std::int64_t> IndexLots::DeciderManuellement(const std::vector<std::int64_t>& ids, std::string_view decision,
                                                  std::string_view qui) const {
  if (ids.empty()) return echec("aucun fichier sélectionné");
  if (qui.empty()) return echec("indiquez qui tranche : ce nom part au journal d'audit");
  // Only these three can be set by hand; other stored values, such as 'dependant', are refused
  // before a transaction is opened.
  if (decision != model::DecisionGarder && decision != model::DecisionArchiver &&
      decision != model::DecisionADecider)
    return echec(fmt::format("décision inconnue : {}", decision));

  const auto maintenant = static_cast<model::Temps>(std::time(nullptr));
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  auto lire = a.preparer("SELECT chemin, sensible, lot_id FROM fichiers WHERE id = ?");
  if (!lire) return echec(lire.error());
  auto maj = a.preparer("UPDATE fichiers SET decision = ?, motif = ? WHERE id = ?");
  if (!maj) return echec(maj.error());
  const std::string motif = fmt::format("Tranché par {}.", qui);
  std::int64_t decides = 0;
  for (std::int64_t id : ids) {
    lire->lier(id);
    auto la = lire->suivante();
    // A failed read and an unknown id give the same message.
    if (!la || !*la) return echec(fmt::format("fichier {} introuvable", id));
    std::string chemin = lire->texte(0);
    const bool sensible = lire->entier(1) == 1;
    const bool enLot = lire->entier(2) > 0;
    // The statement must be reset before the next id is bound to it. The path and both flags are
    // copied out first, because the row is gone afterwards.
    lire->reinitialiser();
    if (sensible)
      return echec(fmt::format(
          "{} contient des données personnelles : sa place ne se décide pas depuis une liste", chemin));
    if (enLot)
      return echec(fmt::format(
          "{} est déjà dans un lot : retirez-le du lot avant d'en changer la décision", chemin));
    maj->lier(decision, motif, id);
    if (auto r = maj->executer(); !r) return echec(r.error());
    model::EntreeJournal e;
    e.Quand = maintenant;
    e.Quoi = "decision";
    e.FichierID = id;
    e.Qui = std::string(qui);
    e.Detail = std::string(decision);
    // This holds the path of the file, not its former decision; the new decision is in Detail.
    e.Avant = chemin;
    if (auto r = Journaliser(e); !r) return echec(r.error());
    ++decides;
  }
  if (auto r = tx->valider(); !r) return echec(r.error());
  return decides;
}

}  // namespace sorvane::store
