// Latency of one page of the ranked search (`Chercher`, page of 50) on an index
// of generated files, for a rare word, a common word and a misspelt common
// word; the peer is a bare `MATCH ... ORDER BY rank LIMIT 50` of the same
// expression on the same full-text table, in the same run.
// With a folder, the index is written there as index.db and kept (for
// bench/recherche_console.sh, which serves it to wrk).
//   bench_chercher [files (default 100000)] [rounds (default 50)] [folder]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recherche/recherche.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace sorvane;

namespace {

const char* kMots[] = {"contrat", "client",  "montant",  "échéance",  "règlement", "prestation", "société",
                       "période", "annexe",  "article",  "paiement",  "livraison", "délai",      "bilan",
                       "rapport", "réunion", "commande", "devis",     "signature", "planning",   "budget",
                       "relevé",  "banque",  "salaire",  "formation", "projet",    "avenant",    "courrier"};
const char* kDossiers[] = {"Compta", "Contrats", "Clients", "Projets", "Direction générale", "Technique", "RH"};

using Horloge = std::chrono::steady_clock;

struct Mesure {
  double premier, mediane, p99;
};

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string charge() {
  std::string t;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char l[128] = {};
    if (std::fgets(l, sizeof l, f)) t = l;
    std::fclose(f);
  }
  std::size_t n = 0, i = 0;
  for (; i < t.size() && n < 3; ++i) n += t[i] == ' ';
  return t.substr(0, n == 3 ? i - 1 : t.size());
}

// The first call is timed apart: it fills the caches a process keeps (the
// vocabulary a correction reads); the median and p99 are those of the next ones.
Mesure mesurer(int tours, const std::function<void()>& f) {
  const auto t0 = Horloge::now();
  f();
  const double premier = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
  std::vector<double> ms;
  for (int i = 0; i < tours; ++i) {
    const auto t = Horloge::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto rang = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {premier, rang(0.5), rang(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int tours = argc > 2 ? std::atoi(argv[2]) : 50;
  const bool garder = argc > 3;
  const fs::path base =
      garder ? fs::path(argv[3]) : fs::temp_directory_path() / ("sorvane-banc-chercher-" + std::to_string(::getpid()));
  fs::create_directories(base);
  auto o = store::Ouvrir((base / "index.db").string());
  if (!o) {
    std::fprintf(stderr, "erreur : %s\n", o.error().message().c_str());
    return 1;
  }
  const auto& s = **o;

  // The inventory: one file in three an invoice, one in a thousand an "orchidée".
  std::mt19937 alea(42);
  std::uniform_int_distribution<int> mot(0, std::size(kMots) - 1), dossier(0, std::size(kDossiers) - 1);
  {
    auto tx = s.Debuter();
    if (!tx) return 1;
    auto st = tx->acces().preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, extrait) "
        "VALUES (?,?,?,?,'pdf',?,?,0,0,?,?)");
    if (!st) return 1;
    for (int i = 1; i <= n; ++i) {
      const std::string d = std::string("/partage/") + kDossiers[dossier(alea)] + "/lot" + std::to_string(i / 500);
      const bool facture = i % 3 == 0, rare = i % 1000 == 7;
      const std::string nom = std::string(facture ? "facture " : kMots[mot(alea)]) + (rare ? " orchidée " : " ") +
                              std::to_string(i) + ".pdf";
      std::string extrait;
      for (int k = 0; k < 40; ++k) extrait += std::string(kMots[mot(alea)]) + " n" + std::to_string(alea() % 5000) + " ";
      st->lier(i, d + "/" + nom, d, nom, 1000 + i, 1600000000 + i, facture ? "facture" : "", extrait);
      if (!st->executer()) return 1;
    }
    if (!tx->valider()) return 1;
  }
  const auto t0 = Horloge::now();
  auto e = recherche::Reindexer({}, s);
  if (!e) {
    std::fprintf(stderr, "erreur : %s\n", e.error().message().c_str());
    return 1;
  }
  std::printf("index de %d fichiers construit en %.1f s\n", n,
              std::chrono::duration<double>(Horloge::now() - t0).count());

  std::printf("charge de la machine : %s\n", charge().c_str());
  std::printf("%-22s %10s %10s %10s %12s %12s %8s %8s\n", "requête", "premier", "médiane", "p99", "pair méd.",
              "pair p99", "ratio", "total");
  for (auto [requete, expression] : {std::pair{"orchidée ", "\"orchidee\""}, std::pair{"facture ", "\"facture\""},
                                     std::pair{"factrue ", "\"facture\""}}) {
    std::int64_t total = 0;
    const auto m = mesurer(tours, [&] {
      auto r = recherche::Chercher(s, requete, std::nullopt, 1, {});
      if (r) total = r->Total;
    });
    const auto pair = mesurer(tours, [&] {
      auto a = s.DB();
      auto st = a.preparer("SELECT rowid FROM recherche_fts WHERE recherche_fts MATCH ? ORDER BY rank LIMIT 50");
      if (!st) return;
      st->lier(expression);
      (void)st->pourChaque([] {});
    });
    std::printf("%-22s %8.2f ms %8.2f ms %8.2f ms %9.2f ms %9.2f ms %8.1f %8lld\n", requete, m.premier, m.mediane,
                m.p99, pair.mediane, pair.p99, m.mediane / pair.mediane, static_cast<long long>(total));
  }
  std::printf("objectif : moins de 100 ms par page (charge à la fin : %s)\n", charge().c_str());
  o->reset();
  if (!garder) fs::remove_all(base);
  return 0;
}
