// Archiving a validated lot of 10 000 files of 64 KiB (by default) from one
// file system to another: the share is scanned into an index, every file is
// decided "archiver", the lot is made and validated, then `archive::Archiver`
// moves it page by page as the driver does (an intent per file, copy, flush,
// rename, manifest line, erasure). The peer does the copy and its checks by
// hand on the same files in the same run: cp -a of the tree, sync, then
// sha256sum of both trees. Only the moves are timed on our side.
// Usage: bench_archivage [source folder] [archive folder] [files] [KiB]
// By default the share lies on a tmpfs (/dev/shm) and the archive and the
// index on the disk (/var/tmp), so that every flush reaches a real device.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/lots.h"
#include "pilote/pilote.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace sorvane;
using Horloge = std::chrono::steady_clock;

namespace {

double secondes(Horloge::time_point debut) { return std::chrono::duration<double>(Horloge::now() - debut).count(); }

std::string guillemets(const std::string& s) { return "'" + s + "'"; }

// `n` files of `kio` KiB of varied bytes, 100 per folder.
bool fabriquer(const fs::path& racine, int n, int kio) {
  std::string bloc(static_cast<std::size_t>(kio) * 1024, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < n; ++i) {
    const fs::path d = racine / ("dossier " + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(d);
    for (auto& o : bloc) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      o = static_cast<char>(x);
    }
    std::ofstream f(d / ("fichier " + std::to_string(i) + ".bin"), std::ios::binary);
    if (!f.write(bloc.data(), static_cast<std::streamsize>(bloc.size()))) return false;
  }
  return std::system("sync") == 0;
}

int arreter(const std::string& quoi, const Erreur& e) {
  std::fprintf(stderr, "%s : %s\n", quoi.c_str(), e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? argv[1] : "/dev/shm/sorvane-banc-partage";
  const fs::path cible = argc > 2 ? argv[2] : "/var/tmp/sorvane-banc-archive";
  const int n = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int kio = argc > 4 ? std::atoi(argv[4]) : 64;
  fs::remove_all(source);
  fs::remove_all(cible);
  const fs::path racine = source / "partage";
  const fs::path pair = cible / "pair";
  const fs::path destination = cible / "archive";
  fs::create_directories(racine);
  fs::create_directories(destination);
  struct stat a {}, b {};
  ::stat(racine.c_str(), &a);
  ::stat(destination.c_str(), &b);
  if (a.st_dev == b.st_dev) std::fprintf(stderr, "attention : les deux dossiers sont sur le même volume\n");
  if (!fabriquer(racine, n, kio)) {
    std::fprintf(stderr, "écriture de %s impossible\n", racine.c_str());
    return 1;
  }

  // The peer: copy, flush, then hash both trees.
  auto t0 = Horloge::now();
  const std::string commande = "cp -a " + guillemets(racine.string()) + " " + guillemets(pair.string()) +
                               " && sync && find " + guillemets(racine.string()) + " " + guillemets(pair.string()) +
                               " -type f -print0 | xargs -0 sha256sum >/dev/null";
  if (std::system(commande.c_str()) != 0) std::fprintf(stderr, "le pair a échoué\n");
  const double tPair = secondes(t0);
  fs::remove_all(pair);
  (void)std::system("sync");

  // The lot: scanned, decided, made and validated.
  auto s = store::Ouvrir((cible / "index.db").string());
  if (!s) return arreter("index", s.error());
  const store::Store& st = **s;
  pilote::OptionsAnalyse oa;
  oa.Racine = racine.string();
  if (auto f = pilote::Analyser({}, st, nullptr, oa); !f.erreur) return arreter("analyse", f.erreur.error());
  auto tous = st.TousLesFichiers();
  if (!tous) return arreter("fichiers", tous.error());
  std::vector<std::int64_t> ids;
  for (const auto& f : *tous) ids.push_back(f.ID);
  if (auto r = st.DeciderManuellement(ids, "archiver", "banc"); !r) return arreter("décision", r.error());
  auto lot = st.CreerLot("Banc", destination.string());
  if (!lot) return arreter("lot", lot.error());
  if (auto r = st.ValiderLot(lot->ID, "banc"); !r) return arreter("validation", r.error());
  auto valide = st.LotParNom("Banc");
  if (!valide) return arreter("lot", valide.error());
  archive::OptionsArchivage o;
  o.Destination = destination.string();
  o.DossierLot = "Banc";
  o.Racine = racine.string();
  o.Qui = "banc";

  // Ours: the moves, page by page.
  t0 = Horloge::now();
  std::int64_t deplaces = 0, refuses = 0, apres = 0;
  for (;;) {
    auto page = st.FichiersDuLotPage(valide->ID, apres, 1000);
    if (!page) return arreter("page du lot", page.error());
    if (page->empty()) break;
    apres = page->back().ID;
    std::optional<Erreur> e;
    const auto bilan = archive::Archiver(*page, st, *valide, o, e);
    if (e) return arreter("archivage", *e);
    deplaces += bilan.Deplaces;
    refuses += bilan.Refuses;
    if (!bilan.Messages.empty()) std::fprintf(stderr, "%s\n", bilan.Messages.front().c_str());
  }
  const double tNous = secondes(t0);
  (void)(*s)->Fermer();

  std::printf("%d fichiers de %d Kio, %s -> %s (index sur le volume de l'archive)\n", n, kio, racine.c_str(),
              destination.c_str());
  std::printf("cp -a + sync + sha256sum x2 (pair) %8.2f s  %8.0f fichiers/s\n", tPair, n / tPair);
  std::printf("sorvane Archiver                   %8.2f s  %8.0f fichiers/s  (%lld déplacés, %lld refusés)\n", tNous,
              static_cast<double>(deplaces) / tNous, static_cast<long long>(deplaces), static_cast<long long>(refuses));
  std::printf("rapport des durées (sorvane / pair) : %.2f (objectif : au plus 3,0)\n", tNous / tPair);
  fs::remove_all(source);
  fs::remove_all(cible);
  return 0;
}
