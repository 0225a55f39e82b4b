// The guards under which every long operation runs: the cross-process index
// lock with the record naming its holder, the registry that runs one
// background task at a time in a console process, and the errors that tell
// people an operation is already under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "erreur/erreur.h"
#include "plateforme/plateforme.h"

namespace sorvane::taches {

// The progress record every long operation reports.
struct Avancement {
  std::string Phase;
  std::int64_t Fait = 0;
  std::int64_t Total = 0;  // 0 when unknown
  std::string Detail;
  std::int64_t Octets = 0;
  std::string Dossier;
};

// "phase", "fait", then "total", "detail", "octets", "dossier" when set.
nlohmann::ordered_json VersJson(const Avancement& a);

// A task's state.
using Etat = std::string;
inline constexpr std::string_view EtatEnCours = "en_cours";
inline constexpr std::string_view EtatTerminee = "terminee";
inline constexpr std::string_view EtatEchouee = "echouee";
inline constexpr std::string_view EtatInterrompue = "interrompue";

// A point in time; the default value stands for no time.
using Instant = std::chrono::system_clock::time_point;

// One background task, as the registry hands it out (a copy).
struct Tache {
  std::int64_t ID = 0;
  std::string Nom;
  Etat Etat_;
  Instant Debut{};
  Instant Fin{};  // no time while the task runs
  Avancement Av;
  std::string Resultat_;  // for "terminee" and "interrompue"
  std::string Erreur_;    // for "echouee" only
  std::string Par;
};

// "id", "nom", "etat", "debut", "fin" (the zero date-time while running),
// "avancement", then "resultat", "erreur", "par" when set. Texts may hold bad
// UTF-8: dump with error_handler_t::replace.
nlohmann::ordered_json VersJson(const Tache& t);

// An RFC 3339 date-time in local time with fractional seconds as needed;
// the default instant gives the zero date-time.
std::string Horodatage(Instant t);

// The record the holder of the index lock writes into the lock file.
struct Occupant {
  std::string Quoi;       // what the holder does ("qualification", "analyse de /srv/x")
  std::string Programme;  // the holder program and its command
  std::int64_t PID = 0;   // the holder process
  std::string Depuis;     // RFC 3339, local offset, fractional seconds
};

// "quoi", "programme", "pid", "depuis".
nlohmann::ordered_json VersJson(const Occupant& o);

// The index-busy error: another operation holds the index. A zero record
// (PID 0) stands for a holder that could not be named.
struct ErrIndexOccupe : Occupant {
  // The message for people, naming the holder when known.
  std::string Error() const;
  // The error value, of kind Genre::index_occupe.
  Erreur erreur() const;
};

// The task-busy error: a task already runs in this process.
struct ErrOccupe {
  std::string Nom;  // the running task's name
  // "une opération est déjà en cours : " and the name.
  std::string Error() const;
  // The error value, of kind Genre::tache_en_cours.
  Erreur erreur() const;
};

// A held index lock, given back by Rendre or when it goes out of scope.
class Verrou {
 public:
  Verrou() = default;
  explicit Verrou(plateforme::Descripteur f) : f_(std::move(f)) {}
  Verrou(Verrou&&) noexcept = default;
  Verrou& operator=(Verrou&& o) noexcept {
    if (this != &o) {
      Rendre();
      f_ = std::move(o.f_);
    }
    return *this;
  }
  ~Verrou() { Rendre(); }

  // Empties the lock file, unlocks it and closes it; nothing on an absent or given-back lock.
  void Rendre();
  // True while the lock is held.
  bool tenu() const { return f_.valide(); }

 private:
  plateforme::Descripteur f_;
};

// Takes the index lock (the index path followed by ".verrou") for an operation
// described by `quoi`: a held lock, the index-busy error naming the holder, or
// "verrou de l'index : " and the cause.
Resultat<Verrou> Prendre(const std::string& index, std::string_view quoi);

// The error to show people for an error met while working on an index: a
// SQLite busy or locked error becomes the index-busy error (naming the lock's
// holder when it is held); any other error comes back unchanged.
Erreur Traduire(const std::string& index, const Erreur& e);

// The registry of background tasks of one process: one task at a time, the
// last 20 ended ones kept. Every method may be called from any thread.
class Registre {
 public:
  using Rapport = std::function<void(const Avancement&)>;
  // The work: receives the task's stop token and its progress function and
  // returns a one-line result, or an error.
  using Travail = std::function<Resultat<std::string>(std::stop_token, const Rapport&)>;

  // An empty registry; the first task gets ID 1.
  Registre() = default;
  Registre(const Registre&) = delete;
  Registre& operator=(const Registre&) = delete;
  // Asks the running task to stop and waits for its thread.
  ~Registre();

  // Starts the work on its own thread; the task-busy error while a task runs,
  // or the system's refusal of a new thread (the registry then stays free).
  Resultat<Tache> Lancer(std::string nom, std::string par, Travail travail);
  // The running or last task; none before the first task.
  std::optional<Tache> Courante() const;
  // The ended tasks, newest first (at most 20).
  std::vector<Tache> Passees() const;
  // Asks the running task to stop; false when no task runs.
  bool Interrompre();
  // True while a task is "en_cours".
  bool Occupe() const;

 private:
  // The task thread's body: runs the work, then records how it ended.
  void executer(std::shared_ptr<Tache> t, std::stop_source annuler, const Travail& travail);

  mutable std::mutex mu_;
  std::int64_t suivant_ = 1;
  std::shared_ptr<Tache> courante_;
  std::stop_source annuler_;  // the running or last task's cancellation
  std::deque<std::shared_ptr<Tache>> passees_;
  std::jthread fil_;  // the last task's thread
};

}  // namespace sorvane::taches
