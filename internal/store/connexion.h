// The binding to SQLite: the one connection of an index behind its mutex, the
// exclusive access that holds that mutex, the RAII prepared statement and the
// immediate write transaction. Every database error carries its result code.
// SQLite's write lock is never waited for under the mutex: it is tried without
// SQLite's busy wait and retried with pauses, the mutex let go between tries,
// so the other threads of the process keep reading while a writer waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "erreur/erreur.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvane::store {

class Connexion;
class Acces;
class Cache;

// The busy wait of every connection, in milliseconds.
inline constexpr int kAttenteMs = 10000;
// The size the write-ahead log is cut back to once it has been checkpointed.
inline constexpr std::int64_t kLimiteWal = 64 * 1024 * 1024;
// The page cache of each connection, in KiB.
inline constexpr std::int64_t kCacheKio = 64 * 1024;
// The read-only connections an index lends to concurrent reads, and the page
// cache of each, in KiB.
inline constexpr int kLecteurs = 8;
inline constexpr std::int64_t kCacheLecteurKio = 16 * 1024;

// The distinct SQL texts whose statements a connection keeps prepared, the
// least recently used let go past it, and the idle copies kept of each one.
inline constexpr std::size_t kInstructionsGardees = 96;
inline constexpr std::size_t kCopiesGardees = 4;

// The error of the connection's last failed call, with its primary result code.
Erreur erreurSqlite(sqlite3* db, int code);

// A prepared statement, finalised when it goes out of scope, or reset with its
// bindings cleared and given back to its connection's cache when it came from
// there. Values are bound by position; a binding failure is reported by the
// next step. A write run
// outside a transaction takes the write lock as a transaction does, in an
// immediate transaction of its own committed when the statement is done.
class Instruction {
 public:
  Instruction() = default;
  // `cache`: the connection's; the statement goes back there when `garder`.
  Instruction(Connexion* c, sqlite3* db, sqlite3_stmt* st, std::shared_ptr<Cache> cache = nullptr,
              bool garder = false);
  Instruction(const Instruction&) = delete;
  Instruction& operator=(const Instruction&) = delete;
  Instruction(Instruction&& o) noexcept;
  Instruction& operator=(Instruction&& o) noexcept;
  ~Instruction();

  // Binds the values from position 1 on, in order.
  template <class... A>
  Instruction& lier(const A&... valeurs) {
    int i = 0;
    (lierUn(++i, valeurs), ...);
    return *this;
  }
  // Binds one value at a position (1-based).
  void lierUn(int position, std::int64_t v);
  void lierUn(int position, double v);
  void lierUn(int position, std::string_view v);
  void lierUn(int position, const std::string& v) { lierUn(position, std::string_view(v)); }
  void lierUn(int position, const char* v) { lierUn(position, std::string_view(v)); }
  void lierUn(int position, bool v) { lierUn(position, std::int64_t{v ? 1 : 0}); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  void lierUn(int position, T v) {
    lierUn(position, static_cast<std::int64_t>(v));
  }

  // Steps once: true when a row is there, false when the statement is done.
  Resultat<bool> suivante();
  // Steps through every row, calling f() on each; the first failure ends it.
  template <class F>
  Resultat<void> pourChaque(F&& f) {
    for (;;) {
      auto r = suivante();
      if (!r) return std::unexpected(r.error());
      if (!*r) return {};
      f();
    }
  }
  // Runs the statement to its end and resets it with its bindings cleared.
  Resultat<void> executer();
  // Resets the statement and clears its bindings, for the next run.
  void reinitialiser();

  // Column readers of the current row (0-based); NULL reads as 0 or empty.
  std::int64_t entier(int colonne) const;
  double reel(int colonne) const;
  std::string texte(int colonne) const;
  // A flag reads true only when it holds exactly 1.
  bool drapeau(int colonne) const { return entier(colonne) == 1; }
  // Number of columns of the result.
  int colonnes() const;
  // True when the column of the current row is NULL.
  bool nul(int colonne) const;

 private:
  void noterLiaison(int rc);
  // Finalises the statement, or gives it back to the cache it came from.
  void liberer();
  // Ends the transaction this statement began for itself: committed when it
  // went well, else rolled back. The commit's failure is returned.
  Resultat<void> terminerSeule(bool reussie);
  Connexion* c_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::shared_ptr<Cache> cache_;  // the connection's
  bool garder_ = false;           // goes back to the cache instead of being finalised
  bool schema_ = false;           // changes the schema: the kept statements are let go after it
  int erreurLiaison_ = 0;
  bool ecriture_ = false;  // writes, and may run in a transaction of its own
  bool seule_ = false;     // runs in the transaction it began for itself
};

// The prepared statements of one connection kept between uses, keyed by their
// exact SQL text: preparing the same text again takes an idle copy, reset and
// with no binding left, instead of compiling it anew. A copy is lent to one
// statement at a time; a text in use twice at once gets a second copy. Its own
// mutex guards it, since a statement may end on another thread than the one
// holding the connection. Emptied (every idle copy finalised) when the
// connection closes; a copy coming back after that is finalised.
class Cache {
 public:
  explicit Cache(sqlite3* db) : db_(db) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() { vider(); }

  // An idle copy of the text, or null.
  sqlite3_stmt* prendre(std::string_view sql);
  // Takes a statement back, reset, or finalises it (closed, full, or its text
  // not the one it would be looked up by).
  void rendre(sqlite3_stmt* st);
  // Finalises every idle copy; later returns are finalised.
  void vider();
  // Finalises every idle copy, after a change of the schema: a kept statement
  // would be compiled again at its next step, but would give the old column
  // count until then.
  void oublier();
  // Idle copies kept, over all texts.
  std::size_t copies();

 private:
  struct Hachage {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entree {
    std::vector<sqlite3_stmt*> libres;
    std::uint64_t usage = 0;  // the tick of its last use
  };
  std::mutex m_;
  sqlite3* db_;
  bool ferme_ = false;
  std::uint64_t horloge_ = 0;
  std::unordered_map<std::string, Entree, Hachage, std::equal_to<>> entrees_;
};

// The single SQLite connection of an index, shared by a handle and its
// scoped copies; closed by fermer() or when the last owner goes.
class Connexion {
 public:
  explicit Connexion(sqlite3* db) : db_(db), cache_(std::make_shared<Cache>(db)) {}
  Connexion(const Connexion&) = delete;
  Connexion& operator=(const Connexion&) = delete;
  ~Connexion();

  // Closes the connection; later statements fail with "index fermé".
  Resultat<void> fermer();
  // Checkpoints the write-ahead log into the file and truncates it, without
  // waiting: a reader of another process leaves it partly done (SQLITE_BUSY).
  Resultat<void> tronquerWal();
  // Copies into the file the pages of the write-ahead log that no reader still
  // needs, synced as every checkpoint is, without waiting for a lock and without
  // truncating the log: true when the whole log was copied, after which the next
  // write starts the log again from its beginning.
  Resultat<bool> reporterWal();
  // Keeps an open file descriptor (a lock held for the connection's users) until
  // the connection is closed.
  void garder(int fd);
  // True when the calling thread holds the connection (an access or a transaction).
  bool tenueIci();
  // The file of the connection; empty for an in-memory or temporary database.
  std::string fichier();
  // The connection's cache of prepared statements.
  Cache& cache() { return *cache_; }

 private:
  friend class Acces;
  friend class Instruction;
  friend class Transaction;
  // Begins an immediate transaction on behalf of the thread holding the mutex:
  // tried without SQLite's busy wait and retried with pauses for as long as that
  // wait, the mutex let go during each pause when this thread holds it once and
  // has no statement under way. The busy error after the wait is returned.
  Resultat<void> prendreEcriture();
  // True when a statement of the connection is under way.
  bool enCours() const;
  std::recursive_mutex mutex_;
  int profondeur_ = 0;  // how many times the holding thread took the mutex
  sqlite3* db_;
  std::shared_ptr<Cache> cache_;
  int garde_ = -1;
};

// Opens a connection to the database file with the settings every index
// connection has: serialised use, the 10-second busy wait, the write-ahead log
// cut back to 64 MiB once checkpointed. `drapeaux` are SQLite's open flags.
Resultat<std::shared_ptr<Connexion>> Connecter(const std::string& chemin, int drapeaux);

// Exclusive use of the connection for as long as it lives.
class Acces {
 public:
  explicit Acces(Connexion& c);
  Acces(const Acces&) = delete;
  Acces& operator=(const Acces&) = delete;
  ~Acces();

  // The raw connection, null once the index is closed.
  sqlite3* brut() const { return c_.db_; }
  // Prepares one statement, or takes it from the connection's cache: the
  // statement goes back there when it ends.
  Resultat<Instruction> preparer(std::string_view sql) const;
  // Runs a script of one or more statements without values.
  Resultat<void> executer(const std::string& script) const;
  // Rows changed by the last statement.
  std::int64_t changements() const;
  // Row id of the last insertion.
  std::int64_t dernierId() const;

 private:
  Connexion& c_;
};

// A write transaction begun with BEGIN IMMEDIATE, holding the connection until
// it ends; rolled back when it goes out of scope without valider(). Begun inside
// a transaction of the same thread, it is a savepoint of that one: its work is
// all-or-nothing, and committed with the outer transaction.
class Transaction {
 public:
  // Takes the connection and the write lock.
  static Resultat<Transaction> debuter(Connexion& c);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // The access held by the transaction.
  const Acces& acces() const { return *acces_; }
  // Commits; the commit's failure is returned bare and the transaction is over.
  Resultat<void> valider();
  // Rolls back now.
  void annuler();

 private:
  explicit Transaction(std::unique_ptr<Acces> a) : acces_(std::move(a)) {}
  // Undoes the savepoint's work and ends it; the outer transaction stays open.
  void annulerSavepoint();
  std::unique_ptr<Acces> acces_;
  bool ouverte_ = true;
  bool imbriquee_ = false;  // a savepoint inside an open transaction
};

}  // namespace sorvane::store
