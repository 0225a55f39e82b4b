// Speed of the qualification run without a Dov key: a share of generated text
// files and copies of the committed .docx and .doc fixtures is scanned, then
// qualified on 8 workers; the peer is the bare extraction of the same files on
// 8 threads, in the same run.
//   bench_qualification [files (default 20000)] [workers (default 8)]
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mesure.h"
#include "pilote/pilote.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace sorvane;

namespace {

const char* kMots[] = {"facture", "contrat", "client",  "montant",  "échéance", "règlement", "prestation",
                       "société", "période", "annexe",  "article",  "paiement", "livraison", "délai",
                       "bilan",   "rapport", "réunion", "commande", "devis",    "signature"};
const char* kDossiers[] = {"Compta", "Contrats", "Clients", "Projets", "Direction générale", "Technique"};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int fils = argc > 2 ? std::atoi(argv[2]) : 8;
  const fs::path base = fs::temp_directory_path() / ("sorvane-banc-qualif-" + std::to_string(::getpid()));
  const fs::path racine = base / "partage";
  const fs::path source = fs::path(SORVANE_SOURCE) / "internal/extract/testdata";
  // The fixed seed makes every run draw the same folders and words with a given standard library.
  std::mt19937 alea(42);
  // The bounds are inclusive, hence the size minus one.
  std::uniform_int_distribution<int> mot(0, std::size(kMots) - 1), dossier(0, std::size(kDossiers) - 1);
  std::vector<std::string> chemins;
  for (int i = 0; i < n; ++i) {
    // The batch number changes every 200 files but the parent is drawn for each one, so file 450
    // goes to a "lot2" under any of the six folders.
    const fs::path d = racine / kDossiers[dossier(alea)] / ("lot" + std::to_string(i / 200));
    fs::create_directories(d);
    fs::path f;
    // Of six files in a row one is a .docx, one a .doc and four are text: 20 000 files make 3 334,
    // 3 334 and 13 332. The number in each name keeps the names distinct, and copy_file would fail
    // on an existing target.
    if (i % 6 == 0) {
      f = d / ("facture " + std::to_string(i) + ".docx");
      fs::copy_file(source / "facture.docx", f);
    } else if (i % 6 == 1) {
      f = d / ("lettre " + std::to_string(i) + ".doc");
      fs::copy_file(source / "lettre.doc", f);
    } else {
      f = d / (std::string(kMots[mot(alea)]) + " " + std::to_string(i) + ".txt");
      std::string t;
      // 600 words, with a line break after every twelfth, make 50 lines.
      for (int k = 0; k < 600; ++k) t += std::string(kMots[mot(alea)]) + (k % 12 == 11 ? "\n" : " ");
      std::ofstream(f) << t;
    }
    chemins.push_back(fs::canonical(f).string());
  }

  // The peer: the bare extraction of every file.
  const double extraction =
      banc::mesurer(chemins, 1, static_cast<unsigned>(fils), [](const std::string& c) {
        return pilote::ExtraireSansPanique(c, 4000).extrait.Texte.size();
      }) * fils;

  // The index lies beside the scanned folder and not inside it, so the scan does not meet its own
  // database.
  auto s = store::Ouvrir((base / "index.db").string());
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }
  pilote::OptionsAnalyse a;
  a.Racine = racine.string();
  // The scan must come before the qualification, which is given the store and no folder. `erreur`
  // converts to true on success, so the negated test is the failure case.
  if (auto f = pilote::Analyser({}, **s, nullptr, a); !f.erreur) {
    std::fprintf(stderr, "%s\n", f.erreur.error().what());
    return 1;
  }
  pilote::OptionsQualification o;
  o.Parallele = fils;
  // The clock starts after the scan, so the figure covers the qualification alone.
  const auto debut = std::chrono::steady_clock::now();
  pilote::FinQualification q = pilote::Qualifier({}, **s, nullptr, o);
  const double secondes = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
  if (!q.erreur) {
    std::fprintf(stderr, "%s\n", q.erreur.error().what());
    return 1;
  }
  (void)(*s)->Fermer();
  // Removed only after the store is closed, since the index file is in this folder.
  fs::remove_all(base);

  // The rate uses the number of files the run reports, not the number generated.
  const double qualification = static_cast<double>(q.resultat.Vus) / secondes;
  std::printf("%d fichiers, %d fils\n", n, fils);
  std::printf("  extraction seule (pair)  : %9.0f fichiers/s\n", extraction);
  std::printf("  qualification locale     : %9.0f fichiers/s  (%s)\n", qualification, q.resultat.String().c_str());
  // A ratio of 1 would mean that qualifying costs no more than extracting: 900 files/s against 1
  // 500 gives 0.60.
  std::printf("  rapport qualification / extraction : %.2f (objectif : au moins 500 fichiers/s)\n",
              qualification / extraction);
  return 0;
}
