// Moving one file of 1 GiB (by default) from one file system to another with
// the archive mover (copy hashed while written, flushed, read back, original
// erased) beside the peer that does the same work by hand: cp, sync, then
// sha256sum of the source and of the copy, on the same file in the same run.
// Usage: bench_deplacement <source folder> <target folder on another volume> [MiB]
// Without folders, run as root: a tmpfs is mounted under /tmp as the target
// and the source lies in /var/tmp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/deplacement.h"

namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;

namespace {

double secondes(Horloge::time_point debut) {
  return std::chrono::duration<double>(Horloge::now() - debut).count();
}

// Writes `mio` MiB of varied bytes, flushed, so that both runs start alike.
bool fabriquer(const std::string& chemin, long mio) {
  int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> bloc(1 << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (long i = 0; i < mio; ++i) {
    for (auto& o : bloc) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      o = static_cast<unsigned char>(x);
    }
    if (::write(fd, bloc.data(), bloc.size()) != static_cast<ssize_t>(bloc.size())) return ::close(fd), false;
  }
  ::fsync(fd);
  return ::close(fd) == 0;
}

std::string guillemets(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  std::string dossierSource = argc > 1 ? argv[1] : "/var/tmp/sorvane-banc-source";
  std::string dossierCible = argc > 2 ? argv[2] : "/tmp/sorvane-banc-tmpfs";
  const long mio = argc > 3 ? std::atol(argv[3]) : 1024;
  bool monte = false;
  fs::create_directories(dossierSource);
  fs::create_directories(dossierCible);
  if (argc <= 2) {
    monte = ::mount("tmpfs", dossierCible.c_str(), "tmpfs", 0, ("size=" + std::to_string(mio + 64) + "m").c_str()) == 0;
    if (!monte) {
      std::fprintf(stderr, "donnez deux dossiers sur deux volumes (ou lancez en root pour un tmpfs)\n");
      return 2;
    }
  }
  struct stat a {}, b {};
  ::stat(dossierSource.c_str(), &a);
  ::stat(dossierCible.c_str(), &b);
  if (a.st_dev == b.st_dev) std::fprintf(stderr, "attention : les deux dossiers sont sur le même volume\n");

  const std::string source = dossierSource + "/banc.bin";
  const std::string copiePair = dossierCible + "/pair.bin";
  const std::string cible = dossierCible + "/Lot/banc.bin";
  fs::remove(copiePair);
  fs::remove_all(dossierCible + "/Lot");
  if (!fabriquer(source, mio)) {
    std::fprintf(stderr, "écriture de %s impossible\n", source.c_str());
    return 1;
  }
  const double mo = static_cast<double>(mio) * 1048576.0 / 1e6;

  auto t0 = Horloge::now();
  const std::string pair = "cp " + guillemets(source) + " " + guillemets(copiePair) + " && sync && sha256sum " +
                           guillemets(source) + " " + guillemets(copiePair) + " >/dev/null";
  if (std::system(pair.c_str()) != 0) std::fprintf(stderr, "le pair a échoué\n");
  const double tPair = secondes(t0);
  fs::remove(copiePair);

  t0 = Horloge::now();
  auto r = sorvane::archive::deplacer(source, cible, false, "", {});
  const double tNous = secondes(t0);
  if (!r) {
    std::fprintf(stderr, "déplacement : %s\n", r.error().message().c_str());
    return 1;
  }

  std::printf("fichier de %ld Mio, %s -> %s\n", mio, dossierSource.c_str(), dossierCible.c_str());
  std::printf("cp + sync + sha256sum x2 (pair) %8.2f s  %8.1f Mo/s\n", tPair, mo / tPair);
  std::printf("sorvane deplacer                %8.2f s  %8.1f Mo/s\n", tNous, mo / tNous);
  std::printf("rapport des durées (sorvane / pair) : %.2f (objectif : au plus 1,0)\n", tNous / tPair);
  fs::remove_all(dossierCible + "/Lot");
  if (monte) ::umount2(dossierCible.c_str(), MNT_DETACH);
  return 0;
}
