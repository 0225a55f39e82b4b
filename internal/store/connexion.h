// The binding to SQLite: the one connection of an index behind its mutex, the
// exclusive access that holds that mutex, the RAII prepared statement and the
// immediate write transaction. Every database error carries its result code.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "erreur/erreur.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvane::store {

// The error of the connection's last failed call, with its primary result code.
Erreur erreurSqlite(sqlite3* db, int code);

// A prepared statement, finalised when it goes out of scope. Values are bound
// by position; a binding failure is reported by the next step.
class Instruction {
 public:
  Instruction() = default;
  Instruction(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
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
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int erreurLiaison_ = 0;
};

// The single SQLite connection of an index, shared by a handle and its
// scoped copies; closed by fermer() or when the last owner goes.
class Connexion {
 public:
  explicit Connexion(sqlite3* db) : db_(db) {}
  Connexion(const Connexion&) = delete;
  Connexion& operator=(const Connexion&) = delete;
  ~Connexion();

  // Closes the connection; later statements fail with "index fermé".
  Resultat<void> fermer();

 private:
  friend class Acces;
  std::recursive_mutex mutex_;
  sqlite3* db_;
};

// Exclusive use of the connection for as long as it lives.
class Acces {
 public:
  explicit Acces(Connexion& c) : verrou_(c.mutex_), db_(c.db_) {}

  // The raw connection, null once the index is closed.
  sqlite3* brut() const { return db_; }
  // Prepares one statement.
  Resultat<Instruction> preparer(std::string_view sql) const;
  // Runs a script of one or more statements without values.
  Resultat<void> executer(const std::string& script) const;
  // Rows changed by the last statement.
  std::int64_t changements() const;
  // Row id of the last insertion.
  std::int64_t dernierId() const;

 private:
  std::unique_lock<std::recursive_mutex> verrou_;
  sqlite3* db_;
};

// A write transaction begun with BEGIN IMMEDIATE, holding the connection until
// it ends; rolled back when it goes out of scope without valider().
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
  std::unique_ptr<Acces> acces_;
  bool ouverte_ = true;
};

}  // namespace sorvane::store
