// The index: the one SQLite file that holds everything the program knows.
// `Ouvrir` opens it (settings, schema, migrations, test mode) and gives the
// handle `Store` that every subsystem receives; its operations are grouped below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/connexion.h"

namespace sorvane::store {

// ---- Shared SQL fragments, built once at program start.

// "lecture IN ('scan',...,'non_renseigne')": the condition over the fifteen
// not-analysed reading reasons, in their fixed order.
const std::string& ClauseNonAnalyse();
// The statement that gives a reading reason to rows analysed before the
// column `lecture` existed.
const std::string& RattrapageLecture();

class Store;

// Opens or creates the index at `chemin`; nothing is left open on failure.
Resultat<std::unique_ptr<Store>> Ouvrir(const std::string& chemin);

// The handle on the index. Copies made by `Sous` share its connection and
// must not be closed; the handle that `Ouvrir` gave closes it.
class Store {
 public:
  // ---- Opening, connection and test mode (ouverture.cpp)
  // Closes the connection; returns the close error.
  Resultat<void> Fermer();
  // Exclusive access to the connection, under its mutex, for as long as it lives.
  Acces DB() const { return Acces(*db); }
  // Begins an immediate write transaction on the connection.
  Resultat<Transaction> Debuter() const { return Transaction::debuter(*db); }
  // True when the file is a test copy.
  bool EstTest() const { return test; }

 private:
  friend Resultat<std::unique_ptr<Store>> Ouvrir(const std::string& chemin);
  friend struct SondeStore;  // lets the tests read the fields

  Store(std::shared_ptr<Connexion> c, bool estTest, std::int64_t depuis)
      : db(std::move(c)), test(estTest), testDepuis(depuis),
        comptesPrets(std::make_shared<std::atomic<bool>>(false)) {}

  std::shared_ptr<Connexion> db;
  std::string portee;
  bool test = false;
  std::int64_t testDepuis = 0;
  std::shared_ptr<std::atomic<bool>> comptesPrets;
};

// ---- Helpers shared by the operations of the index.

// The text as an SQL string literal, single quotes doubled.
std::string Litteral(std::string_view texte);

}  // namespace sorvane::store
