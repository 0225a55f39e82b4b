// What a connection keeps about itself beside SQLite: how many rows of the
// file table it has changed, and what readers derive from that table and keep
// between calls. It hangs on the SQLite connection (client data) and goes
// with it when the connection closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "store/connexion.h"

namespace sorvane::store {

// What a result drawn from the file table was read from: the rows of
// "fichiers" changed through the connection, the changes committed by other
// connections, the highest file id (a table emptied at once passes the update
// hook by). Equal states read the same table.
struct EtatFichiers {
  std::uint64_t Changements = 0;
  std::int64_t Version = 0, MaxID = 0;
  bool operator==(const EtatFichiers&) const = default;
};

// The counts of the file lists, by statement and values, with the state each
// was read at (at most kComptesGardes, forgotten all at once beyond).
struct ComptesFichiers {
  std::mutex M;
  std::map<std::string, std::pair<EtatFichiers, std::int64_t>> ParRequete;
};
inline constexpr std::size_t kComptesGardes = 256;

struct Suivi {
  // Rows of a table named "fichiers" inserted, changed or deleted through the
  // connection, counted by SQLite's update hook (committed or not). Changes
  // made by other connections show in PRAGMA data_version instead.
  std::atomic<std::uint64_t> Fichiers{0};
  // The dashboard's passes (statistiques.cpp), made on first use.
  std::mutex M;
  std::shared_ptr<void> Memo;
  ComptesFichiers Comptes;
};

// Hangs a fresh record on the connection and starts counting.
void Suivre(sqlite3* db);
// The connection's record; null for a closed connection or one never followed.
Suivi* SuiviDe(sqlite3* db);
// The state now, read on the connection held by `a`; to be read before the
// result it keys, so that a change made meanwhile only makes the next call
// read again.
Resultat<EtatFichiers> EtatDesFichiers(const Acces& a, const Suivi& suivi);

}  // namespace sorvane::store
