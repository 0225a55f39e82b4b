/*
 * Spreads numbered tasks over a few lasting threads and the calling one, each taking the next
 * number from a shared atomic counter. executer publishes the task and the counters under the
 * mutex, raises `generation` to wake the threads, works on post 0 itself, then waits until the
 * tasks are done and no thread is still inside the call. Exceptions are gathered as failures and
 * returned at the end. Calls share a single state, so two must not run at once on the same object.
 */
#include "archive/equipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace sorvane::archive {

std::size_t filsVoulus(int voulu) {
  // hardware_concurrency may return 0 when the number is unknown; the clamp then gives 1.
  std::size_t n = voulu > 0 ? static_cast<std::size_t>(voulu) : std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 1, kFilsMax);
}

struct Equipe::Etat {
  std::mutex m;
  std::condition_variable travail, fini;
  std::vector<Poste> postes;  // the caller's first
  std::vector<std::thread> fils;
  bool fin = false;
  std::uint64_t generation = 0;  // one more per call of executer
  std::size_t actifs = 0;        // threads inside the current call's tasks
  const std::function<void(std::size_t, Poste&)>* tache = nullptr;
  std::size_t nombre = 0;
  std::atomic<std::size_t> suivant{0};
  std::atomic<std::size_t> restant{0};
  std::vector<std::pair<std::size_t, Erreur>> pannes;

  // Nothing thrown by a task may get past here: it would end the program from a pool thread, and
  // `restant` would never reach 0.
  void faire(const std::function<void(std::size_t, Poste&)>& t, std::size_t n, Poste& poste) {
    std::optional<Erreur> e;
    try {
      t(n, poste);
    } catch (const std::exception& x) {
      e = Erreur(std::string("erreur interne pendant le déplacement : ") + x.what());
    } catch (...) {
      e = Erreur("erreur interne pendant le déplacement");
    }
    if (e) {
      std::lock_guard l(m);
      pannes.emplace_back(n, std::move(*e));
    }
  }

  // Takes the call's tasks one by one until none is left.
  void prendre(const std::function<void(std::size_t, Poste&)>& t, std::size_t total, Poste& poste) {
    for (;;) {
      // Each number is handed out once. The counter runs past `total`, by one for each thread that
      // finds nothing left.
      const std::size_t n = suivant.fetch_add(1);
      if (n >= total) return;
      faire(t, n, poste);
      if (restant.fetch_sub(1) == 1) {
        // Taking the mutex keeps this signal from falling between the caller's test of its
        // condition and its sleep, where it would be lost.
        std::lock_guard l(m);
        fini.notify_all();
      }
    }
  }

  void servir(std::size_t rang) {
    std::uint64_t vue = 0;
    for (;;) {
      const std::function<void(std::size_t, Poste&)>* t = nullptr;
      std::size_t total = 0;
      {
        std::unique_lock l(m);
        travail.wait(l, [&] { return fin || generation != vue; });
        if (fin) return;
        vue = generation;
        if (!tache) continue;  // that call is over already
        t = tache;
        total = nombre;
        // Counted under the same lock that copied the pointer, so executer cannot return while
        // this thread may still use the caller's function.
        ++actifs;
      }
      prendre(*t, total, postes[rang]);
      {
        std::lock_guard l(m);
        --actifs;
      }
      fini.notify_all();
    }
  }
};

Equipe::Equipe(std::size_t fils) : etat_(std::make_unique<Etat>()) {
  fils = std::clamp<std::size_t>(fils, 1, kFilsMax);
  // Sized before any thread starts, because the threads keep references to their posts while they
  // work.
  etat_->postes.resize(fils);
  for (std::size_t rang = 1; rang < fils; ++rang) {
    try {
      etat_->fils.emplace_back([e = etat_.get(), rang] { e->servir(rang); });
    } catch (const std::system_error&) {
      break;  // fewer threads: the others and the caller take their share
    }
  }
}

Equipe::~Equipe() {
  {
    std::lock_guard l(etat_->m);
    etat_->fin = true;
  }
  etat_->travail.notify_all();
  for (auto& t : etat_->fils) t.join();
}

std::size_t Equipe::taille() const { return etat_->fils.size() + 1; }

std::vector<std::pair<std::size_t, Erreur>> Equipe::executer(std::size_t nombre,
                                                              const std::function<void(std::size_t, Poste&)>& tache) {
  Etat& e = *etat_;
  if (nombre == 0) return {};
  if (e.fils.empty() || nombre == 1) {
    // Run entirely on the caller's thread, without waking the others.
    for (std::size_t n = 0; n < nombre; ++n) e.faire(tache, n, e.postes[0]);
    return std::exchange(e.pannes, {});
  }
  {
    std::unique_lock l(e.m);
    // A thread that woke late for the previous call must have left it.
    e.fini.wait(l, [&] { return e.actifs == 0; });
    e.tache = &tache;
    e.nombre = nombre;
    e.suivant.store(0);
    e.restant.store(nombre);
    ++e.generation;
  }
  e.travail.notify_all();
  e.prendre(tache, nombre, e.postes[0]);
  std::unique_lock l(e.m);
  // Both conditions are needed: `restant` at 0 means the tasks are done, `actifs` at 0 that no
  // thread still holds the pointer to `tache`, which belongs to the caller.
  e.fini.wait(l, [&] { return e.restant.load() == 0 && e.actifs == 0; });
  e.tache = nullptr;
  e.nombre = 0;
  return std::exchange(e.pannes, {});
}

}  // namespace sorvane::archive
