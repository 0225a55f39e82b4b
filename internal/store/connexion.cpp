#include "store/connexion.h"
#include "store/lecteurs.h"
#include "store/suivi.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace sorvane::store {

namespace {

// The error given to a statement run on a closed index.
Erreur erreurFerme() { return Erreur::sqlite(SQLITE_MISUSE, "index fermé"); }

// The pauses between two tries of the write lock, the last one repeated.
constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};

// The connection's busy wait in milliseconds, as last set on it (read at
// every write lock taken: its statement is kept in the cache).
int attenteDe(sqlite3* db, Cache& cache) {
  static constexpr std::string_view kSql = "PRAGMA busy_timeout";
  sqlite3_stmt* st = cache.prendre(kSql);
  if (!st && sqlite3_prepare_v3(db, kSql.data(), static_cast<int>(kSql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return kAttenteMs;
  }
  int ms = kAttenteMs;
  if (sqlite3_step(st) == SQLITE_ROW) ms = sqlite3_column_int(st, 0);
  cache.rendre(st);
  return ms;
}

// True when a statement that changes the database may run in a transaction:
// not a pragma, VACUUM, ATTACH or DETACH, which SQLite refuses or runs
// differently inside one, and not a transaction statement itself.
// The statement's first word in capitals (at most 10 letters).
std::string premierMot(sqlite3_stmt* st) {
  const char* sql = sqlite3_sql(st);
  std::string mot;
  if (!sql) return mot;
  while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
  while (std::isalpha(static_cast<unsigned char>(*sql)) && mot.size() < 10)
    mot += static_cast<char>(std::toupper(static_cast<unsigned char>(*sql++)));
  return mot;
}

// True when the statement creates, changes or drops a table, index or trigger.
bool changeSchema(sqlite3_stmt* st) {
  if (sqlite3_stmt_readonly(st)) return false;
  const std::string mot = premierMot(st);
  return mot == "CREATE" || mot == "ALTER" || mot == "DROP";
}

bool ecritEnTransaction(sqlite3_stmt* st) {
  if (sqlite3_stmt_readonly(st)) return false;
  const std::string mot = premierMot(st);
  for (const char* exclu : {"PRAGMA", "VACUUM", "ATTACH", "DETACH", "BEGIN", "COMMIT", "END", "ROLLBACK",
                            "SAVEPOINT", "RELEASE"})
    if (mot == exclu) return false;
  return true;
}

// Runs one statement without values directly on the connection.
int executerBrut(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// masque_colonnes(table): the columns of the current full-text row in which
// the match has an instance, as bits (first column 1), in one pass.
void masqueColonnes(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* res, int, sqlite3_value**) {
  int n = 0;
  if (const int rc = api->xInstCount(ctx, &n); rc != SQLITE_OK) return sqlite3_result_error_code(res, rc);
  int masque = 0;
  for (int i = 0; i < n; ++i) {
    int phrase = 0, colonne = 0, position = 0;
    if (const int rc = api->xInst(ctx, i, &phrase, &colonne, &position); rc != SQLITE_OK)
      return sqlite3_result_error_code(res, rc);
    if (colonne >= 0 && colonne < 30) masque |= 1 << colonne;
  }
  sqlite3_result_int(res, masque);
}

// Adds the connection's own full-text auxiliary functions.
int enregistrerFonctions(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    rc = sqlite3_finalize(st);
  }
  if (rc != SQLITE_OK) return rc;
  if (!api || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, "masque_colonnes", nullptr, masqueColonnes, nullptr);
}

}  // namespace

namespace {

// The French text of a result code that says what is wrong with the file itself,
// naming it; empty for the other codes.
std::string causeFichier(sqlite3* db, int code) {
  const char* f = db ? sqlite3_db_filename(db, "main") : nullptr;
  std::string nom;  // appended piece by piece: GCC 12 sees a false overlap in a chain of +
  if (f && *f) nom.append("\"").append(f).append("\"");
  const std::string index = nom.empty() ? std::string("l'index") : "l'index " + nom;
  const int numero = db ? sqlite3_system_errno(db) : 0;
  switch (code & 0xff) {
    case SQLITE_NOTADB:
      return index + " n'est pas une base SQLite";
    case SQLITE_CORRUPT:
      return index + " est endommagé";
    case SQLITE_FULL:
      return "plus de place sur le volume de " + (nom.empty() ? std::string("l'index") : nom);
    case SQLITE_IOERR:
      if (numero == ENOSPC || numero == EDQUOT) return causeFichier(db, SQLITE_FULL);
      return "erreur d'entrée-sortie sur " + index + (numero ? " : " + texteSysteme(numero) : std::string());
    case SQLITE_CANTOPEN:
      return "impossible d'ouvrir " + index + (numero ? " : " + texteSysteme(numero) : std::string());
    default:
      return {};
  }
}

}  // namespace

Erreur erreurSqlite(sqlite3* db, int code) {
  if (std::string cause = causeFichier(db, code); !cause.empty()) return Erreur::sqlite(code & 0xff, std::move(cause));
  const char* m = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // SQLite's own text is kept after the French one, for whoever looks it up.
  if ((code & 0xff) == SQLITE_READONLY)
    return Erreur::sqlite(SQLITE_READONLY, std::string("index en lecture seule, Sorvane ne peut pas y écrire (") +
                                               (m ? m : sqlite3_errstr(code)) + ")");
  return Erreur::sqlite(code & 0xff, m ? m : sqlite3_errstr(code));
}

Instruction::Instruction(Connexion* c, sqlite3* db, sqlite3_stmt* st, std::shared_ptr<Cache> cache, bool garder)
    : c_(c),
      db_(db),
      st_(st),
      cache_(std::move(cache)),
      garder_(garder),
      schema_(st && changeSchema(st)),
      ecriture_(c && st && ecritEnTransaction(st)) {}

Instruction::Instruction(Instruction&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)),
      db_(std::exchange(o.db_, nullptr)),
      st_(std::exchange(o.st_, nullptr)),
      cache_(std::move(o.cache_)),
      garder_(std::exchange(o.garder_, false)),
      schema_(std::exchange(o.schema_, false)),
      erreurLiaison_(std::exchange(o.erreurLiaison_, 0)),
      ecriture_(std::exchange(o.ecriture_, false)),
      seule_(std::exchange(o.seule_, false)) {}

Instruction& Instruction::operator=(Instruction&& o) noexcept {
  if (this != &o) {
    liberer();
    if (seule_) (void)terminerSeule(true);
    c_ = std::exchange(o.c_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    cache_ = std::move(o.cache_);
    garder_ = std::exchange(o.garder_, false);
    schema_ = std::exchange(o.schema_, false);
    erreurLiaison_ = std::exchange(o.erreurLiaison_, 0);
    ecriture_ = std::exchange(o.ecriture_, false);
    seule_ = std::exchange(o.seule_, false);
  }
  return *this;
}

Instruction::~Instruction() {
  liberer();
  if (seule_) (void)terminerSeule(true);
}

void Instruction::liberer() {
  sqlite3_stmt* st = std::exchange(st_, nullptr);
  auto cache = std::exchange(cache_, nullptr);
  if (!st) return;
  if (cache && garder_ && !schema_) return cache->rendre(st);
  sqlite3_finalize(st);
  if (cache && schema_) cache->oublier();
}

sqlite3_stmt* Cache::prendre(std::string_view sql) {
  std::lock_guard g(m_);
  if (ferme_) return nullptr;
  auto it = entrees_.find(sql);
  if (it == entrees_.end() || it->second.libres.empty()) return nullptr;
  it->second.usage = ++horloge_;
  sqlite3_stmt* st = it->second.libres.back();
  it->second.libres.pop_back();
  return st;
}

void Cache::rendre(sqlite3_stmt* st) {
  // Reset here, so that a kept copy holds no read snapshot and no value.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  {
    std::lock_guard g(m_);
    const char* sql = sqlite3_sql(st);
    if (!ferme_ && sql) {
      auto it = entrees_.find(std::string_view(sql));
      if (it == entrees_.end() && entrees_.size() >= kInstructionsGardees) {
        // Full: the text used least recently makes room.
        auto vieille = entrees_.begin();
        for (auto e = entrees_.begin(); e != entrees_.end(); ++e)
          if (e->second.usage < vieille->second.usage) vieille = e;
        for (sqlite3_stmt* x : vieille->second.libres) sqlite3_finalize(x);
        entrees_.erase(vieille);
      }
      if (it == entrees_.end()) it = entrees_.try_emplace(std::string(sql)).first;
      if (it->second.libres.size() < kCopiesGardees) {
        it->second.usage = ++horloge_;
        it->second.libres.push_back(st);
        return;
      }
    }
  }
  sqlite3_finalize(st);
}

void Cache::vider() {
  std::unordered_map<std::string, Entree, Hachage, std::equal_to<>> entrees;
  {
    std::lock_guard g(m_);
    ferme_ = true;
    entrees.swap(entrees_);
  }
  for (auto& [sql, e] : entrees)
    for (sqlite3_stmt* st : e.libres) sqlite3_finalize(st);
}

void Cache::oublier() {
  std::unordered_map<std::string, Entree, Hachage, std::equal_to<>> entrees;
  {
    std::lock_guard g(m_);
    entrees.swap(entrees_);
  }
  for (auto& [sql, e] : entrees)
    for (sqlite3_stmt* st : e.libres) sqlite3_finalize(st);
}

std::size_t Cache::copies() {
  std::lock_guard g(m_);
  std::size_t n = 0;
  for (const auto& [sql, e] : entrees_) n += e.libres.size();
  return n;
}

Resultat<void> Instruction::terminerSeule(bool reussie) {
  seule_ = false;
  if (!db_ || sqlite3_get_autocommit(db_)) return {};
  if (reussie && executerBrut(db_, "COMMIT") == SQLITE_OK) return {};
  Erreur e = erreurSqlite(db_, sqlite3_errcode(db_));
  if (!sqlite3_get_autocommit(db_)) (void)executerBrut(db_, "ROLLBACK");
  if (!reussie) return {};
  return echec(std::move(e));
}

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
  // A write outside a transaction takes the write lock the way a transaction
  // does, so that it never waits for it holding the connection.
  if (ecriture_ && !seule_ && !sqlite3_stmt_busy(st_) && sqlite3_get_autocommit(db_)) {
    if (auto r = c_->prendreEcriture(); !r) return echec(r.error());
    if (c_->db_ != db_) return echec(erreurFerme());
    seule_ = true;
  }
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (seule_) {
      sqlite3_reset(st_);
      if (auto r = terminerSeule(true); !r) return echec(r.error());
    }
    return false;
  }
  Erreur e = erreurSqlite(db_, rc);
  sqlite3_reset(st_);
  if (seule_) (void)terminerSeule(false);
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
  if (seule_) (void)terminerSeule(true);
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
  cache_->vider();
  if (db_) sqlite3_close_v2(db_);
  if (garde_ >= 0) ::close(garde_);
}

Resultat<void> Connexion::fermer() {
  std::lock_guard verrou(mutex_);
  if (garde_ >= 0) ::close(std::exchange(garde_, -1));
  if (!db_) return {};
  // The kept statements would make the close fail as statements still open.
  cache_->vider();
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

void Connexion::garder(int fd) {
  std::lock_guard verrou(mutex_);
  if (garde_ >= 0) ::close(garde_);
  garde_ = fd;
}

bool Connexion::tenueIci() {
  // The mutex is recursive: this thread gets it back at once when it holds it.
  if (!mutex_.try_lock()) return false;
  const bool tenue = profondeur_ > 0;
  mutex_.unlock();
  return tenue;
}

std::string Connexion::fichier() {
  std::lock_guard verrou(mutex_);
  const char* f = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return f ? f : "";
}

bool Connexion::enCours() const {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st; st = sqlite3_next_stmt(db_, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

Resultat<void> Connexion::prendreEcriture() {
  using Horloge = std::chrono::steady_clock;
  if (!db_) return echec(erreurFerme());
  const int attente = attenteDe(db_, *cache_);
  const auto limite = Horloge::now() + std::chrono::milliseconds(attente);
  for (int essai = 0;; ++essai) {
    if (!db_) return echec(erreurFerme());
    sqlite3_busy_timeout(db_, 0);
    int rc = executerBrut(db_, "BEGIN IMMEDIATE");
    Erreur e = rc == SQLITE_OK ? Erreur() : erreurSqlite(db_, rc);
    const int etendu = sqlite3_extended_errcode(db_);
    sqlite3_busy_timeout(db_, attente);
    if (rc == SQLITE_OK) return {};
    if (!sqlite3_get_autocommit(db_)) (void)executerBrut(db_, "ROLLBACK");
    // A snapshot of this thread's own open read would never become current.
    const auto reste = limite - Horloge::now();
    if ((rc & 0xff) != SQLITE_BUSY || etendu == SQLITE_BUSY_SNAPSHOT || reste <= Horloge::duration::zero())
      return echec(std::move(e));
    const auto pause = std::min<Horloge::duration>(
        std::chrono::milliseconds(kPausesMs[std::min<std::size_t>(essai, std::size(kPausesMs) - 1)]), reste);
    // Held once and with nothing under way, the connection is let go during the
    // pause: the other threads of the process read in the meantime.
    const bool lacher = profondeur_ == 1 && !enCours();
    if (lacher) {
      profondeur_ = 0;
      mutex_.unlock();
    }
    std::this_thread::sleep_for(pause);
    if (lacher) {
      mutex_.lock();
      profondeur_ = 1;
    }
  }
}

Resultat<void> Connexion::tronquerWal() {
  Acces a(*this);
  if (!db_) return echec(erreurFerme());
  const int attente = attenteDe(db_, *cache_);
  sqlite3_busy_timeout(db_, 0);
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  Erreur e = rc == SQLITE_OK ? Erreur() : erreurSqlite(db_, rc);
  sqlite3_busy_timeout(db_, attente);
  if (rc != SQLITE_OK) return echec(std::move(e));
  return {};
}

Resultat<bool> Connexion::reporterWal() {
  Acces a(*this);
  if (!db_) return echec(erreurFerme());
  const int attente = attenteDe(db_, *cache_);
  sqlite3_busy_timeout(db_, 0);
  int journal = 0, copiees = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &journal, &copiees);
  Erreur e = rc == SQLITE_OK ? Erreur() : erreurSqlite(db_, rc);
  sqlite3_busy_timeout(db_, attente);
  if (rc != SQLITE_OK) return echec(std::move(e));
  return copiees == journal;
}

namespace {
constexpr const char* kSuivi = "sorvane.suivi";
}  // namespace

void Suivre(sqlite3* db) {
  auto* suivi = new Suivi;
  sqlite3_set_clientdata(db, kSuivi, suivi, [](void* x) { delete static_cast<Suivi*>(x); });
  sqlite3_update_hook(
      db,
      [](void* x, int, const char*, const char* table, sqlite3_int64) {
        if (std::string_view(table) == "fichiers") static_cast<Suivi*>(x)->Fichiers.fetch_add(1);
      },
      suivi);
}

Resultat<EtatFichiers> EtatDesFichiers(const Acces& a, const Suivi& suivi) {
  EtatFichiers e;
  e.Changements = suivi.Fichiers.load();
  auto st = a.preparer("SELECT (SELECT IFNULL(MAX(id), 0) FROM fichiers), (SELECT data_version FROM pragma_data_version)");
  if (!st) return std::unexpected(st.error());
  auto r = st->suivante();
  if (!r) return std::unexpected(r.error());
  e.MaxID = st->entier(0);
  e.Version = st->entier(1);
  return e;
}

Suivi* SuiviDe(sqlite3* db) { return db ? static_cast<Suivi*>(sqlite3_get_clientdata(db, kSuivi)) : nullptr; }

Resultat<std::shared_ptr<Connexion>> Connecter(const std::string& chemin, int drapeaux) {
  sqlite3* brut = nullptr;
  int rc = sqlite3_open_v2(chemin.c_str(), &brut, drapeaux | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Erreur e = erreurSqlite(brut, rc);
    sqlite3_close_v2(brut);
    return echec(std::move(e));
  }
  auto c = std::make_shared<Connexion>(brut);
  Suivre(brut);
  sqlite3_busy_timeout(brut, kAttenteMs);
  // Without a limit the log keeps the size it reached behind a long reader.
  const std::string limite = "PRAGMA journal_size_limit = " + std::to_string(kLimiteWal);
  if (executerBrut(brut, limite.c_str()) != SQLITE_OK) return echec(erreurSqlite(brut, sqlite3_errcode(brut)));
  // SQLite's default cache of 2 MiB rereads the pages of an index of some thousands
  // of files at every query; pages are only held as they are read.
  const std::string cache = "PRAGMA cache_size = " + std::to_string(-kCacheKio);
  (void)executerBrut(brut, cache.c_str());  // a hint: a file that is no index fails at its first real statement
  // A writer keeps its statement and savepoint journals in memory whatever their
  // size (each is freed when its statement or savepoint ends, so it holds the
  // pages one statement or one change of identity touches): past SQLite's 64 KiB
  // a journal moves to a temporary file, and each page journalled there is a
  // write call, about 100 for each moved file the close follows. Readers never
  // journal, and keep their sorts on disk.
  if ((drapeaux & SQLITE_OPEN_READWRITE) != 0 && executerBrut(brut, "PRAGMA temp_store = MEMORY") != SQLITE_OK)
    return echec(erreurSqlite(brut, sqlite3_errcode(brut)));
  if (const int rc = enregistrerFonctions(brut); rc != SQLITE_OK)
    return echec("fonctions de recherche", erreurSqlite(brut, rc));
  return c;
}

Lecteurs::Lecteurs(std::string fichier) : fichier_(std::move(fichier)) {
  struct stat st {};
  if (fichier_.empty() || ::stat(fichier_.c_str(), &st) != 0) {
    fichier_.clear();
    return;
  }
  peripherique_ = st.st_dev;
  inode_ = st.st_ino;
}

bool Lecteurs::memeFichier() const {
  struct stat st {};
  return ::stat(fichier_.c_str(), &st) == 0 && st.st_dev == peripherique_ && st.st_ino == inode_;
}

Resultat<std::shared_ptr<Connexion>> Lecteurs::ouvrir() const {
  // A file replaced under the same name (a fresh test copy) is not this index.
  if (!memeFichier()) return echec(std::string("fichier remplacé"));
  auto c = Connecter(fichier_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!c) return echec(c.error());
  if (!memeFichier()) return echec(std::string("fichier remplacé"));
  Acces a(**c);
  const std::string cache = "PRAGMA cache_size = " + std::to_string(-kCacheLecteurKio);
  (void)executerBrut(a.brut(), cache.c_str());
  return std::move(*c);
}

std::shared_ptr<Connexion> Lecteurs::preter() {
  std::unique_lock g(m_);
  for (;;) {
    if (ferme_ || refuse_ || fichier_.empty()) return nullptr;
    if (!libres_.empty()) {
      auto c = std::move(libres_.back());
      libres_.pop_back();
      return c;
    }
    if (ouverts_ < kLecteurs) {
      // Opened on need only: a process opening the index meanwhile meets as
      // few readers as the reads ask for.
      ++ouverts_;
      g.unlock();
      auto c = ouvrir();
      g.lock();
      if (!c) {
        --ouverts_;
        refuse_ = true;
        libre_.notify_all();
        return nullptr;
      }
      return std::move(*c);
    }
    libre_.wait(g);
  }
}

void Lecteurs::rendre(std::shared_ptr<Connexion> c) {
  if (!c) return;
  {
    std::lock_guard g(m_);
    if (!ferme_) {
      libres_.push_back(std::move(c));
      libre_.notify_one();
      return;
    }
  }
  (void)c->fermer();
}

void Lecteurs::fermer() {
  std::vector<std::shared_ptr<Connexion>> libres;
  {
    std::lock_guard g(m_);
    ferme_ = true;
    libres.swap(libres_);
  }
  libre_.notify_all();
  for (auto& c : libres) (void)c->fermer();
}

Resultat<std::int64_t> Lecteurs::versionDe(const Acces& a) {
  auto st = a.preparer("PRAGMA data_version");
  if (!st) return echec(st.error());
  auto l = st->suivante();
  if (!l) return echec(l.error());
  return *l ? st->entier(0) : -1;
}

Resultat<std::uint64_t> Lecteurs::generation(const Connexion& c, const Acces& a) {
  auto lue = versionDe(a);
  if (!lue) return echec(lue.error());
  const std::int64_t version = *lue;
  std::lock_guard g(m_);
  auto [it, neuve] = versions_.try_emplace(&c, version);
  if (neuve || it->second != version) {
    it->second = version;
    ++generation_;
  }
  return generation_;
}

Lecture::Lecture(Connexion& principale, const std::shared_ptr<Lecteurs>& lecteurs) : lecteurs_(lecteurs) {
  if (lecteurs_ && !principale.tenueIci()) pretee_ = lecteurs_->preter();
  acces_.emplace(pretee_ ? *pretee_ : principale);
}

Lecture::~Lecture() {
  acces_.reset();
  if (pretee_) lecteurs_->rendre(std::move(pretee_));
}

Resultat<Instruction> Lecture::preparer(std::string_view sql) const { return acces_->preparer(sql); }

Resultat<std::optional<std::uint64_t>> Lecture::generation() const {
  if (!pretee_) return std::optional<std::uint64_t>();
  auto g = lecteurs_->generation(*pretee_, *acces_);
  if (!g) return echec(g.error());
  return std::optional<std::uint64_t>(*g);
}

Acces::Acces(Connexion& c) : c_(c) {
  c_.mutex_.lock();
  ++c_.profondeur_;
}

Acces::~Acces() {
  --c_.profondeur_;
  c_.mutex_.unlock();
}

Resultat<Instruction> Acces::preparer(std::string_view sql) const {
  if (!c_.db_) return echec(erreurFerme());
  if (sqlite3_stmt* st = c_.cache_->prendre(sql)) return Instruction(&c_, c_.db_, st, c_.cache_, true);
  sqlite3_stmt* st = nullptr;
  const char* reste = nullptr;
  int rc = sqlite3_prepare_v3(c_.db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              &reste);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return echec(erreurSqlite(c_.db_, rc));
  }
  // Kept only when the text is the statement whole, so that it is found again
  // by the same text; a text with more after its first statement is not.
  const char* garde = st ? sqlite3_sql(st) : nullptr;
  const bool entier = reste == sql.data() + sql.size() && garde && std::string_view(garde) == sql;
  return Instruction(&c_, c_.db_, st, c_.cache_, entier);
}

Resultat<void> Acces::executer(const std::string& script) const {
  // Statement by statement, each through Instruction, so that a write outside a
  // transaction takes the write lock as a single statement does.
  const char* reste = script.c_str();
  while (*reste) {
    if (!c_.db_) return echec(erreurFerme());
    sqlite3_stmt* st = nullptr;
    const char* suite = nullptr;
    int rc = sqlite3_prepare_v2(c_.db_, reste, -1, &st, &suite);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return echec(erreurSqlite(c_.db_, rc));
    }
    reste = suite;
    if (!st) continue;  // only white space or a comment was left
    Instruction i(&c_, c_.db_, st, c_.cache_);
    if (auto r = i.executer(); !r) return r;
  }
  return {};
}

std::int64_t Acces::changements() const { return c_.db_ ? sqlite3_changes64(c_.db_) : 0; }

std::int64_t Acces::dernierId() const { return c_.db_ ? sqlite3_last_insert_rowid(c_.db_) : 0; }

Resultat<Transaction> Transaction::debuter(Connexion& c) {
  auto a = std::make_unique<Acces>(c);
  // The connection is this thread's: a transaction open on it is this thread's own.
  if (c.db_ && !sqlite3_get_autocommit(c.db_)) {
    if (auto r = a->executer("SAVEPOINT imbriquee"); !r) return echec(r.error());
    Transaction t(std::move(a));
    t.imbriquee_ = true;
    return t;
  }
  if (auto r = c.prendreEcriture(); !r) return echec(r.error());
  return Transaction(std::move(a));
}

Transaction::Transaction(Transaction&& o) noexcept
    : acces_(std::move(o.acces_)), ouverte_(std::exchange(o.ouverte_, false)), imbriquee_(o.imbriquee_) {}

Transaction::~Transaction() { annuler(); }

Resultat<void> Transaction::valider() {
  if (!ouverte_) return {};
  ouverte_ = false;
  if (imbriquee_) {
    auto r = acces_->executer("RELEASE imbriquee");
    if (!r) annulerSavepoint();
    return r;
  }
  auto r = acces_->executer("COMMIT");
  if (!r) {
    // A failed commit can leave the transaction open: end it.
    if (acces_->brut() && !sqlite3_get_autocommit(acces_->brut())) (void)acces_->executer("ROLLBACK");
    return r;
  }
  return {};
}

void Transaction::annulerSavepoint() {
  if (acces_->brut() && !sqlite3_get_autocommit(acces_->brut()))
    (void)acces_->executer("ROLLBACK TO imbriquee; RELEASE imbriquee");
}

void Transaction::annuler() {
  if (!ouverte_) return;
  ouverte_ = false;
  if (imbriquee_) return annulerSavepoint();
  if (acces_->brut() && !sqlite3_get_autocommit(acces_->brut())) (void)acces_->executer("ROLLBACK");
}

}  // namespace sorvane::store
