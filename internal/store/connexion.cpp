#include "store/connexion.h"

#include <sqlite3.h>

#include <utility>

namespace sorvane::store {

namespace {

// The error given to a statement run on a closed index.
Erreur erreurFerme() { return Erreur::sqlite(SQLITE_MISUSE, "index fermé"); }

}  // namespace

Erreur erreurSqlite(sqlite3* db, int code) {
  const char* m = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Erreur::sqlite(code & 0xff, m ? m : sqlite3_errstr(code));
}

Instruction::Instruction(Instruction&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      st_(std::exchange(o.st_, nullptr)),
      erreurLiaison_(std::exchange(o.erreurLiaison_, 0)) {}

Instruction& Instruction::operator=(Instruction&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    erreurLiaison_ = std::exchange(o.erreurLiaison_, 0);
  }
  return *this;
}

Instruction::~Instruction() { sqlite3_finalize(st_); }

void Instruction::noterLiaison(int rc) {
  if (rc != SQLITE_OK && erreurLiaison_ == 0) erreurLiaison_ = rc;
}

void Instruction::lierUn(int position, std::int64_t v) {
  noterLiaison(sqlite3_bind_int64(st_, position, v));
}

void Instruction::lierUn(int position, double v) {
  noterLiaison(sqlite3_bind_double(st_, position, v));
}

void Instruction::lierUn(int position, std::string_view v) {
  // An empty view may have no data: bind a real empty text, never NULL.
  noterLiaison(sqlite3_bind_text64(st_, position, v.empty() ? "" : v.data(), v.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
}

Resultat<bool> Instruction::suivante() {
  if (erreurLiaison_ != 0) {
    int rc = std::exchange(erreurLiaison_, 0);
    return echec(erreurSqlite(db_, rc));
  }
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Erreur e = erreurSqlite(db_, rc);
  sqlite3_reset(st_);
  return echec(std::move(e));
}

Resultat<void> Instruction::executer() {
  for (;;) {
    auto r = suivante();
    if (!r) {
      reinitialiser();
      return echec(r.error());
    }
    if (!*r) break;
  }
  reinitialiser();
  return {};
}

void Instruction::reinitialiser() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  erreurLiaison_ = 0;
}

std::int64_t Instruction::entier(int colonne) const { return sqlite3_column_int64(st_, colonne); }

double Instruction::reel(int colonne) const { return sqlite3_column_double(st_, colonne); }

std::string Instruction::texte(int colonne) const {
  const auto* p = sqlite3_column_text(st_, colonne);
  int n = sqlite3_column_bytes(st_, colonne);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

int Instruction::colonnes() const { return sqlite3_column_count(st_); }

bool Instruction::nul(int colonne) const { return sqlite3_column_type(st_, colonne) == SQLITE_NULL; }

Connexion::~Connexion() {
  if (db_) sqlite3_close_v2(db_);
}

Resultat<void> Connexion::fermer() {
  std::lock_guard verrou(mutex_);
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Statements still open elsewhere: let SQLite close once they are gone.
    Erreur e = erreurSqlite(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return echec(std::move(e));
  }
  db_ = nullptr;
  return {};
}

Resultat<Instruction> Acces::preparer(std::string_view sql) const {
  if (!db_) return echec(erreurFerme());
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return echec(erreurSqlite(db_, rc));
  }
  return Instruction(db_, st);
}

Resultat<void> Acces::executer(const std::string& script) const {
  if (!db_) return echec(erreurFerme());
  char* message = nullptr;
  int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Erreur e = Erreur::sqlite(rc & 0xff, message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return echec(std::move(e));
  }
  return {};
}

std::int64_t Acces::changements() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t Acces::dernierId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

Resultat<Transaction> Transaction::debuter(Connexion& c) {
  auto a = std::make_unique<Acces>(c);
  if (auto r = a->executer("BEGIN IMMEDIATE"); !r) return echec(r.error());
  return Transaction(std::move(a));
}

Transaction::Transaction(Transaction&& o) noexcept
    : acces_(std::move(o.acces_)), ouverte_(std::exchange(o.ouverte_, false)) {}

Transaction::~Transaction() { annuler(); }

Resultat<void> Transaction::valider() {
  if (!ouverte_) return {};
  ouverte_ = false;
  auto r = acces_->executer("COMMIT");
  if (!r) {
    // A failed commit can leave the transaction open: end it.
    if (acces_->brut() && !sqlite3_get_autocommit(acces_->brut())) (void)acces_->executer("ROLLBACK");
    return r;
  }
  return {};
}

void Transaction::annuler() {
  if (!ouverte_) return;
  ouverte_ = false;
  if (acces_->brut() && !sqlite3_get_autocommit(acces_->brut())) (void)acces_->executer("ROLLBACK");
}

}  // namespace sorvane::store
