// The core every facet of the index stands on: the one connection with its
// lock, the pool of readers, the folder scope, the test-copy state and the flag
// telling that the account tables exist, with the accesses and helpers every
// facet uses. The facets derive from it virtually, so that `Store`, which
// derives from all of them, holds one core.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/connexion.h"
#include "store/lecteurs.h"

namespace sorvane::store {

class Store;

// One value bound to a statement: a whole number or a text.
using ValeurSql = std::variant<std::int64_t, std::string>;

// An SQL text with its values, in the order of its placeholders.
struct Condition {
  std::string Sql;
  std::vector<ValeurSql> Valeurs;
};

// One sort key: the order expression, and whether sorting by it would place a
// closed row by a value its reader may not see.
struct CleTri {
  std::string Expression;
  bool Revelatrice = false;
};
using TableTris = std::map<std::string, CleTri, std::less<>>;

// Results read on the reader pool and kept between calls (a search page, the
// count of the file table), by statement and values, each with the pool's
// generation it was read at: at most kReponsesGardees, all forgotten at once beyond.
struct ReponsesGardees {
  std::mutex M;
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<const void>>> ParRequete;
};
inline constexpr std::size_t kReponsesGardees = 256;

class Noyau {
 public:
  // Copied and moved with the handle; an assignment copies, even from a handle
  // being moved, since the handle that joins the facets assigns its one core
  // once per facet (a second move would find it emptied by the first).
  Noyau(const Noyau&) = default;
  Noyau(Noyau&&) = default;
  Noyau& operator=(const Noyau&) = default;
  // Closes the connection; returns the close error.
  Resultat<void> Fermer();
  // Exclusive access to the connection, under its mutex, for as long as it lives.
  Acces DB() const { return Acces(*db); }
  // A read that may run beside those of other threads, on a read-only
  // connection of the index (the main one within this thread's own access).
  Lecture Lire() const { return Lecture(*db, lecteurs); }
  // Begins an immediate write transaction on the connection.
  Resultat<Transaction> Debuter() const { return Transaction::debuter(*db); }
  // Checkpoints the write-ahead log into the file and truncates it, best effort:
  // called when a long operation ends; a reader of another process leaves it
  // partly done.
  Resultat<void> TronquerWal() const { return db->tronquerWal(); }
  // The connection this handle and its scoped copies share, to key per-index state.
  std::weak_ptr<const Connexion> Lien() const { return db; }
  // Appends one journal line (fichiers.cpp).
  Resultat<void> Journaliser(const model::EntreeJournal& e) const;

 protected:
  Noyau() = default;
  Noyau(std::shared_ptr<Connexion> c, bool estTest, std::int64_t depuis)
      : db(std::move(c)), lecteurs(std::make_shared<Lecteurs>(db->fichier())), test(estTest), testDepuis(depuis),
        comptesPrets(std::make_shared<std::atomic<bool>>(false)), reponses(std::make_shared<ReponsesGardees>()) {}

  // The upsert of walked files inside an open transaction (fichiers.cpp).
  Resultat<void> enregistrer(const Transaction& tx, const std::vector<model::Fichier>& fichiers) const;
  // The scoped file set: "fichiers" or the subquery of the scope's rows (statistiques.cpp).
  std::string fichiers() const;

  std::shared_ptr<Connexion> db;
  std::shared_ptr<Lecteurs> lecteurs;  // after db: closed before it
  std::string portee;
  bool test = false;
  std::int64_t testDepuis = 0;
  std::shared_ptr<std::atomic<bool>> comptesPrets;
  std::shared_ptr<ReponsesGardees> reponses;  // shared by the scoped copies, as the pool is

 private:
  friend struct SondeStore;  // lets the tests read the fields
};

// ---- Helpers shared by the operations of the index.

// "lecture IN ('scan',...,'non_renseigne')": the condition over the fifteen
// not-analysed reading reasons, in their fixed order.
const std::string& ClauseNonAnalyse();
// The statement that gives a reading reason to rows analysed before the
// column `lecture` existed.
const std::string& RattrapageLecture();
// True when the table has a column of exactly that name.
Resultat<bool> colonnePresente(const Acces& a, std::string_view table, std::string_view colonne);
// Local time moved back by whole calendar years, in Unix seconds.
std::int64_t AnneesAvant(std::time_t t, int annees);
// The 26 columns of the full file selection, in order, prefixed by `alias.` when given.
std::string ColonnesFichier(std::string_view alias = "");
// Reads the full file selection starting at column `debut`.
model::Fichier LireFichier(const Instruction& st, int debut = 0);
// Reads the seven leading columns every file selection starts with (id, chemin,
// dossier, nom, extension, taille, modifie) from column `debut` into `f`.
void LireIdentite(const Instruction& st, model::Fichier& f, int debut = 0);
// The journal columns (id, quand, quoi, fichier_id, lot_id, qui, detail, avant, apres).
std::string ColonnesJournal(std::string_view alias = "");
// Reads one journal line from the journal columns starting at column 0.
model::EntreeJournal LireEntree(const Instruction& st);
// Reads a list of strings stored as JSON; anything else gives an empty list.
std::vector<std::string> ListeJson(std::string_view texte);
// Writes a list of strings as JSON ("[]" when empty).
std::string EnJson(const std::vector<std::string>& liste);
// The text as an SQL string literal, single quotes doubled.
std::string Litteral(std::string_view texte);

}  // namespace sorvane::store
