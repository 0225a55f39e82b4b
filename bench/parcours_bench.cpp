// Walks a generated tree of 200 000 files into a fresh index and prints files/s
// beside `find -printf '%p %s %T@ %A@ %u %g %m\n'` (the same metadata: path,
// size, times, owner, group, mode) on the same tree, in the same run.
// Usage: bench_parcours [folder] [files]  (default: ./banc-parcours, 200000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "scan/scan.h"
#include "store/store.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace sorvane;

namespace {

// Seconds elapsed while f runs.
template <class F>
double chrono(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Makes `n` files of a few bytes: 20 folders of 10 sub-folders of n/200 files each.
void generer(const fs::path& racine, long n) {
  const fs::path repere = racine.parent_path() / (".genere-" + std::to_string(n));
  if (fs::exists(repere)) return;
  fs::remove_all(racine);
  fs::create_directories(racine);
  const long parDossier = n / 200;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 10; ++j) {
      const fs::path d = racine / ("service" + std::to_string(i)) / ("annee" + std::to_string(2000 + j));
      fs::create_directories(d);
      for (long k = 0; k < parDossier; ++k) {
        const std::string p = (d / ("document-" + std::to_string(k) + (k % 3 ? ".pdf" : ".docx"))).string();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)!::write(fd, "contenu", static_cast<std::size_t>(1 + k % 7));
          ::close(fd);
        }
      }
    }
  std::ofstream(repere) << "";
}

// What find prints of each file: what the walk reads.
constexpr const char* kFormatFind = "%p %s %T@ %A@ %u %g %m\n";

// Runs find on the tree, its output thrown away, without a shell.
bool lancerFind(const fs::path& racine) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string r = racine.string();
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(r.c_str()), const_cast<char*>("-printf"),
                  const_cast<char*>(kFormatFind), nullptr};
  pid_t pid = 0;
  int e = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return false;
  int statut = 0;
  return ::waitpid(pid, &statut, 0) == pid && WIFEXITED(statut) && WEXITSTATUS(statut) == 0;
}

// Writes each batch into the index with the sightings, as an analysis does.
struct VersIndex : scan::Ecrivain {
  store::Store& s;
  std::int64_t analyse;
  std::vector<store::Vu> vus;
  VersIndex(store::Store& st, std::int64_t a) : s(st), analyse(a) {}
  Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& fs) override {
    vus.clear();
    for (const auto& f : fs) vus.push_back({f.Chemin, true, "", ""});
    return s.EnregistrerEtNoter(fs, analyse, vus);
  }
};

// Discards every batch.
struct Nulle : scan::Ecrivain {
  Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path dossier = fs::absolute(argc > 1 ? argv[1] : "banc-parcours").lexically_normal();
  const long n = argc > 2 ? std::stol(argv[2]) : 200000;
  const fs::path arbre = dossier / "arbre";
  std::printf("arbre de %ld fichiers sous %s\n", n, arbre.c_str());
  std::fflush(stdout);
  const double tGen = chrono([&] { generer(arbre, n); });
  std::printf("génération : %.2f s\n", tGen);

  // One pass of each first, so that both read from a warm cache.
  lancerFind(arbre);
  Nulle nulle;
  scan::Parcourir(nulle, nullptr, scan::OptionsParDefaut(arbre.string()));

  bool findOk = false;
  const double tFind = chrono([&] { findOk = lancerFind(arbre); });
  scan::Bilan seul;
  const double tSeul = chrono([&] { seul = scan::Parcourir(nulle, nullptr, scan::OptionsParDefaut(arbre.string())); });

  const std::string index = (dossier / "index.db").string();
  for (const char* suffixe : {"", "-wal", "-shm"}) fs::remove(index + suffixe);
  auto s = store::Ouvrir(index);
  if (!s) {
    std::fprintf(stderr, "erreur : %s\n", s.error().what());
    return 1;
  }
  scan::Bilan b;
  const double tIndex = chrono([&] {
    auto a = (*s)->OuvrirAnalyse(arbre.string(), false, false);
    if (!a) return;
    VersIndex v(**s, a->first);
    b = scan::Parcourir(v, nullptr, scan::OptionsParDefaut(arbre.string()));
  });
  if (!b.resultat) {
    std::fprintf(stderr, "erreur : %s\n", b.resultat.error().what());
    return 1;
  }
  (void)(*s)->Fermer();

  const double f = static_cast<double>(b.progression.Fichiers);
  std::printf("find -printf '%%p %%s %%T@ %%A@ %%u %%g %%m\\n' : %.3f s, %.0f fichiers/s%s\n", tFind, f / tFind,
              findOk ? "" : " (find a échoué)");
  std::printf("parcours seul             : %.3f s, %.0f fichiers/s (%lld fichiers)\n", tSeul, f / tSeul,
              static_cast<long long>(seul.progression.Fichiers));
  std::printf("parcours + index          : %.3f s, %.0f fichiers/s (%lld fichiers, %lld dossiers)\n", tIndex,
              f / tIndex, static_cast<long long>(b.progression.Fichiers),
              static_cast<long long>(b.progression.Dossiers));
  std::printf("parcours seul / find      : %.2f\n", tSeul / tFind);
  std::printf("parcours + index / find   : %.2f (objectif : 3 au plus)\n", tIndex / tFind);
  return 0;
}
