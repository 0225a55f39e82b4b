// Archiving, verifying and restoring a validated lot as a user does (the
// driver's archiver, verifier and restaurer: an intent per file, copies
// grouped and flushed together, manifest lines, erasures), beside the peer run
// in the same process on the same files: cp -a of the tree, sync, then
// sha256sum of the source and the copy. Paired runs, in alternating order
// (A B, then B A), each on a freshly made share and index; medians printed.
// With --flush, one more run of each operation under `strace -f -c`, attached
// to this process for that operation alone, counts the flushes (fsync,
// fdatasync, syncfs, sync_file_range, SQLite's included) per file. Beside each
// wall time, the processor time it took (user and system: the peer's
// programs' for the peer), which the waits of a shared disk leave out.
// Usage: bench_archivage <share folder> <archive folder> <files> <bytes per file> [runs] [--flush]
// The index lies beside the share. Share and archive on one volume take the
// rename road; on two (an archive on /dev/shm), the copy road.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pilote/pilote.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace sorvane;
using Horloge = std::chrono::steady_clock;

namespace {

double secondes(Horloge::time_point debut) { return std::chrono::duration<double>(Horloge::now() - debut).count(); }

// User and system time so far of this process (RUSAGE_SELF) or of its waited-for children.
double processeur(int qui) {
  struct rusage u {};
  ::getrusage(qui, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string guillemets(const std::string& s) { return "'" + s + "'"; }

double mediane(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `n` files of `octets` bytes of varied content, 100 per folder.
bool fabriquer(const fs::path& racine, int n, std::int64_t octets) {
  std::string bloc(static_cast<std::size_t>(std::min<std::int64_t>(octets, 1 << 20)), '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < n; ++i) {
    const fs::path d = racine / ("dossier " + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(d);
    std::ofstream f(d / ("fichier " + std::to_string(i) + ".bin"), std::ios::binary);
    for (std::int64_t reste = octets; reste > 0;) {
      for (std::size_t k = 0; k < bloc.size(); k += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(bloc.data() + k, &x, std::min<std::size_t>(8, bloc.size() - k));
      }
      const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(reste, static_cast<std::int64_t>(bloc.size())));
      if (!f.write(bloc.data(), n)) return false;
      reste -= n;
    }
  }
  return std::system("sync") == 0;
}

// `strace -f -c` attached to this process, counting the flushes until `arreter`.
class Compteur {
 public:
  explicit Compteur(const std::string& sortie) : sortie_(sortie) {
    const std::string pid = std::to_string(::getpid());
    pid_ = ::fork();
    if (pid_ == 0) {
      // SORVANE_BANC_TOUT set: every call is counted, with its wall time, and the table printed.
      if (std::getenv("SORVANE_BANC_TOUT"))
        ::execlp("strace", "strace", "-f", "-c", "-w", "-o", sortie.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
      else
        ::execlp("strace", "strace", "-f", "-c", "-e", "trace=fsync,fdatasync,syncfs,sync_file_range", "-o",
                 sortie.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Attached once this process names a tracer.
    for (int i = 0; i < 500; ++i) {
      std::ifstream st("/proc/self/status");
      std::string l;
      while (std::getline(st, l))
        if (l.starts_with("TracerPid:") && std::atoi(l.c_str() + 10) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The flushes counted.
  long arreter() {
    ::kill(pid_, SIGINT);
    int statut = 0;
    ::waitpid(pid_, &statut, 0);
    std::ifstream f(sortie_);
    long total = 0;
    const bool tout = std::getenv("SORVANE_BANC_TOUT") != nullptr;
    for (std::string l; std::getline(f, l);) {
      if (tout) std::fprintf(stderr, "%s\n", l.c_str());
      // "% time, seconds, usecs/call, calls, [errors,] syscall": the name is the last word.
      std::istringstream c(l);
      double pct = 0, sec = 0;
      long usecs = 0, appels = 0;
      if (c >> pct >> sec >> usecs >> appels) {
        std::string mot, nom;
        while (c >> mot) nom = mot;
        if (nom == "fsync" || nom == "fdatasync" || nom == "syncfs" || nom == "sync_file_range") total += appels;
      }
    }
    fs::remove(sortie_);
    return total;
  }

 private:
  std::string sortie_;
  pid_t pid_ = -1;
};

struct Chantier {
  fs::path racine, destination, index, pair;
};

// A share made, scanned into a fresh index, every file decided "archiver", the
// lot made and validated; the step that failed is said.
bool preparer(const Chantier& c, int n, std::int64_t octets) {
  auto rate = [](const char* etape, const std::string& detail = "") {
    std::fprintf(stderr, "préparation : %s%s%s\n", etape, detail.empty() ? "" : " : ", detail.c_str());
    return false;
  };
  fs::remove_all(c.racine.parent_path());
  fs::remove_all(c.destination);
  fs::create_directories(c.racine);
  fs::create_directories(c.destination);
  if (!fabriquer(c.racine, n, octets)) return rate("fabrication des fichiers");
  auto s = store::Ouvrir(c.index.string());
  if (!s) return rate("ouverture de l'index", s.error().message());
  const store::Store& st = **s;
  pilote::OptionsAnalyse oa;
  oa.Racine = c.racine.string();
  if (auto f = pilote::Analyser({}, st, nullptr, oa); !f.erreur) return rate("analyse", f.erreur.error().message());
  auto tous = st.TousLesFichiers();
  if (!tous) return rate("lecture des fichiers", tous.error().message());
  std::vector<std::int64_t> ids;
  for (const auto& f : *tous) ids.push_back(f.ID);
  if (auto d = st.DeciderManuellement(ids, "archiver", "banc"); !d) return rate("décision", d.error().message());
  if (auto l = pilote::CreerLot(st, "Banc", c.destination.string()); !l.erreur)
    return rate("création du lot", l.erreur.error().message());
  if (auto v = pilote::ValiderLot(st, "Banc", "banc"); !v.erreur)
    return rate("validation du lot", v.erreur.error().message());
  (void)(*s)->Fermer();
  return std::system("sync") == 0 || rate("sync");
}

// The peer: copy, flush, then hash both trees; its programs' processor time in `cpu`.
double pair(const Chantier& c, double& cpu) {
  fs::remove_all(c.pair);
  const double c0 = processeur(RUSAGE_CHILDREN);
  auto t0 = Horloge::now();
  const std::string commande = "cp -a " + guillemets(c.racine.string()) + " " + guillemets(c.pair.string()) +
                               " && sync && find " + guillemets(c.racine.string()) + " " + guillemets(c.pair.string()) +
                               " -type f -print0 | xargs -0 sha256sum >/dev/null";
  if (std::system(commande.c_str()) != 0) std::fprintf(stderr, "le pair a échoué\n");
  const double t = secondes(t0);
  cpu = processeur(RUSAGE_CHILDREN) - c0;
  fs::remove_all(c.pair);
  (void)std::system("sync");
  return t;
}

struct Mesure {
  double archiver = 0, verifier = 0, restaurer = 0;
  double cArchiver = 0, cVerifier = 0, cRestaurer = 0;  // processor time
  long fArchiver = 0, fVerifier = 0, fRestaurer = 0;
  bool ok = true;
};

// Ours: archiver, verifier, restaurer, each timed (and counted under strace with `compter`).
Mesure nous(const Chantier& c, int n, bool compter) {
  Mesure m;
  auto s = store::Ouvrir(c.index.string());
  if (!s) return m.ok = false, m;
  const store::Store& st = **s;
  const std::string trace = (c.index.parent_path() / "strace.txt").string();
  std::optional<Compteur> compteur;

  pilote::OptionsArchiverLot o;
  o.Lot = "Banc";
  o.Empreintes = true;
  if (compter) compteur.emplace(trace);
  auto t0 = Horloge::now();
  double c0 = processeur(RUSAGE_SELF);
  auto a = pilote::Archiver({}, st, nullptr, o);
  m.archiver = secondes(t0);
  m.cArchiver = processeur(RUSAGE_SELF) - c0;
  if (compteur) m.fArchiver = compteur->arreter(), compteur.reset();
  if (!a.erreur || a.bilan.Deplaces != n) {
    std::fprintf(stderr, "archivage : %s (%lld déplacés)\n", a.erreur ? "" : a.erreur.error().message().c_str(),
                 static_cast<long long>(a.bilan.Deplaces));
    if (!a.bilan.Messages.empty()) std::fprintf(stderr, "%s\n", a.bilan.Messages.front().c_str());
    m.ok = false;
  }

  if (compter) compteur.emplace(trace);
  t0 = Horloge::now();
  c0 = processeur(RUSAGE_SELF);
  auto v = pilote::Verifier({}, st, "Banc", true, nullptr);
  m.verifier = secondes(t0);
  m.cVerifier = processeur(RUSAGE_SELF) - c0;
  if (compteur) m.fVerifier = compteur->arreter(), compteur.reset();
  if (!v.erreur || v.resultat.Intacts != n) {
    std::fprintf(stderr, "vérification : %s\n", v.resultat.String().c_str());
    m.ok = false;
  }

  if (compter) compteur.emplace(trace);
  t0 = Horloge::now();
  c0 = processeur(RUSAGE_SELF);
  auto r = pilote::RestaurerVers({}, st, "Banc", "banc", "", nullptr);
  m.restaurer = secondes(t0);
  m.cRestaurer = processeur(RUSAGE_SELF) - c0;
  if (compteur) m.fRestaurer = compteur->arreter(), compteur.reset();
  if (!r.erreur || r.bilan.Deplaces != n) {
    std::fprintf(stderr, "restitution : %s (%lld rendus)\n", r.erreur ? "" : r.erreur.error().message().c_str(),
                 static_cast<long long>(r.bilan.Deplaces));
    m.ok = false;
  }
  (void)(*s)->Fermer();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage : bench_archivage <partage> <archive> <fichiers> <octets> [passes] [--flush]\n");
    return 2;
  }
  const fs::path base = argv[1], archive = argv[2];
  const int n = std::atoi(argv[3]);
  const std::int64_t octets = std::atoll(argv[4]);
  const int passes = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const bool flush = argc > 6 && std::string(argv[6]) == "--flush";
  // The peer copies to the archive's volume, as ours does.
  Chantier c{base / "partage", archive / "archive", base / "index.db", archive / "pair"};
  fs::create_directories(base);
  fs::create_directories(archive);
  struct stat a {}, b {};
  ::stat(base.c_str(), &a);
  ::stat(archive.c_str(), &b);
  const bool meme = a.st_dev == b.st_dev;

  std::vector<double> tp, ta, tv, tr, cp, ca, cv, cr;
  for (int k = 0; k < passes; ++k) {
    if (!preparer(c, n, octets)) {
      std::fprintf(stderr, "préparation du lot impossible\n");
      return 1;
    }
    // A B, then B A: the peer and ours alternate who runs first.
    double p = 0, pc = 0;
    if (k % 2 == 0) p = pair(c, pc);
    Mesure m = nous(c, n, false);
    if (!m.ok) return 1;
    if (k % 2 == 1) p = pair(c, pc);
    tp.push_back(p);
    ta.push_back(m.archiver);
    tv.push_back(m.verifier);
    tr.push_back(m.restaurer);
    cp.push_back(pc);
    ca.push_back(m.cArchiver);
    cv.push_back(m.cVerifier);
    cr.push_back(m.cRestaurer);
  }
  Mesure f;
  if (flush) {
    if (!preparer(c, n, octets)) return 1;
    f = nous(c, n, true);
  }

  const double p = mediane(tp);
  std::printf("%d fichiers de %lld octets, %s -> %s (%s), médianes de %d passes\n", n,
              static_cast<long long>(octets), c.racine.c_str(), c.destination.c_str(),
              meme ? "même volume : renommages" : "autre volume : copies", passes);
  const double pc = mediane(cp);
  std::printf("  pair cp -a + sync + sha256sum x2  %8.2f s                 processeur %6.2f s\n", p, pc);
  auto ligne = [&](const char* quoi, const std::vector<double>& t, const std::vector<double>& c, long flushes) {
    std::printf("  sorvane %-10s               %8.2f s  %6.2f x le pair  processeur %6.2f s  %6.2f x", quoi,
                mediane(t), mediane(t) / p, mediane(c), pc > 0 ? mediane(c) / pc : 0.0);
    if (flush) std::printf("  %8.3f vidage(s) par fichier (%ld)", static_cast<double>(flushes) / n, flushes);
    std::printf("\n");
  };
  ligne("archiver", ta, ca, f.fArchiver);
  ligne("verifier", tv, cv, f.fVerifier);
  ligne("restaurer", tr, cr, f.fRestaurer);
  fs::remove_all(base);
  fs::remove_all(archive);
  return 0;
}
