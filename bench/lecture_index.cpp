// Fills an index with generated file rows, as an analysed share leaves it:
// qualified files spread over folders of 500, with nature labels, decisions,
// owners, a few sensitive files of each kind and unreadable ones, and the
// folder rows with their counts and sizes. The schema is the program's own
// (`store::Ouvrir`); the rows go in 50 000 a transaction.
//   bench_lecture_index <index> [files (default 1000000)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"

using namespace sorvane;
using Horloge = std::chrono::steady_clock;

namespace {

// The lot number i / 500 picks the top folder here and also the year, in cycles of 7 and 15.
const char* kHauts[] = {"Compta", "RH", "Direction générale", "Projets", "Clients", "Technique", "Commercial"};
// Words repeat freely across file names: what keeps a path unique is the row number added after
// them.
const char* kMots[] = {"facture", "contrat", "devis", "rapport", "réunion", "budget", "planning",
                       "avenant", "courrier", "bilan", "commande", "relevé", "annexe", "note"};
// The dot stays in the file name and in the `extension` column; the folder row's `TypeDominant`
// drops it with `substr(1)`.
const char* kExtensions[] = {".pdf", ".docx", ".xlsx", ".txt", ".odt", ".jpg", ".msg"};
const char* kNatures[] = {"facture", "contrat", "courrier", "rapport", "devis", "bulletin de paie", "autre"};
// "archiver" is listed twice so that a uniform draw gives it two times in five. "sensible" is
// absent because only the sensitive branch below sets it.
const char* kDecisions[] = {"garder", "archiver", "archiver", "a_decider", "dependant"};
const char* kProprietaires[] = {"CORP\\martin", "CORP\\bernard", "CORP\\dubois", "CORP\\petit", "CORP\\durand"};
// Sensitive kinds and the reason the store writes for them.
const char* kSensibles[] = {"paie", "piece_identite", "sante", "carte", "iban"};
const char* kLectures[] = {"scan", "protege", "corrompu", "trop_gros"};

int arreter(const char* quoi, const Erreur& e) {
  std::fprintf(stderr, "%s : %s\n", quoi, e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage : bench_lecture_index <index> [fichiers]\n");
    return 2;
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const auto t0 = Horloge::now();
  auto o = store::Ouvrir(argv[1]);
  if (!o) return arreter("index", o.error());
  const store::Store& s = **o;

  // The fixed seed makes the same build generate the same rows on each run, so timings taken on
  // two indexes can be compared. Adding, removing or moving a draw changes the rows that follow.
  std::mt19937 alea(43);
  // Takes the array by reference so that `std::size` still knows its length; the upper bound is
  // inclusive, hence the - 1.
  auto un = [&](auto& t) { return t[std::uniform_int_distribution<std::size_t>(0, std::size(t) - 1)(alea)]; };
  // Folder totals build up here across all the transactions and are written once at the end, in
  // path order since the map is sorted.
  std::map<std::string, model::Dossier> dossiers;
  constexpr int kParTransaction = 50000;
  // The last batch may be short: 120000 files go in as 50000, 50000 and 20000.
  for (int debut = 0; debut < n; debut += kParTransaction) {
    auto tx = s.Debuter();
    if (!tx) return arreter("transaction", tx.error());
    auto st = tx->acces().preparer(
        "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, acces_fiable, "
        "proprietaire, etat, extractible, lecture, sensible, motifs_sensibles, etiquette, certitude, decision, motif) "
        "VALUES (?,?,?,?,?,?,?,?,1,?,'qualifie',?,?,?,?,?,?,?,?)");
    if (!st) return arreter("insertion", st.error());
    for (int i = debut; i < std::min(n, debut + kParTransaction); ++i) {
      // For i = 12345 the lot is 24: the year is 2010 + 24 % 15 = 2019 and the top folder is 24 %
      // 7 = 3, giving "/partage/Projets/2019/lot 24".
      const int annee = 2010 + (i / 500) % 15;
      const std::string dossier = std::string("/partage/") + kHauts[(i / 500) % std::size(kHauts)] + "/" +
                                  std::to_string(annee) + "/lot " + std::to_string(i / 500);
      const std::string ext = un(kExtensions);
      const std::string nom = std::string(un(kMots)) + " " + std::to_string(alea() % 100000) + " n" +
                              std::to_string(i) + ext;
      const std::int64_t taille = 1000 + static_cast<std::int64_t>(alea() % 5000000);
      const std::int64_t modifie = 1262304000 + static_cast<std::int64_t>(annee - 2010) * 31536000 + i % 31536000;
      // A row is never both sensitive and unreadable: the first needs i to end in 7, the second in
      // 3. Changing either remainder can make them overlap.
      const bool sensible = i % 50 == 7;
      const bool illisible = i % 40 == 3;
      std::string motifs = "[]", decision = un(kDecisions), motif = "Règle de démonstration.", nature = un(kNatures);
      // A sensitive row overrides the decision drawn above, and its kind rotates with i / 50: i =
      // 7 gives "paie", i = 57 "piece_identite". `motifs` is the kind as a one-element JSON array.
      if (sensible) {
        const std::string m = kSensibles[(i / 50) % std::size(kSensibles)];
        motifs = "[\"" + m + "\"]";
        decision = "sensible";
        motif = store::Store::MotifSensible({m});
        if (m == "paie") nature = "bulletin de paie";
      }
      // The values follow the order of the question marks, with `acces_fiable` and `etat` already
      // fixed in the SQL. Last access is one day after modification, and certainty runs from 0.60
      // to 0.99 as i % 40 goes from 0 to 39.
      st->lier(dossier + "/" + nom, dossier, nom, ext, taille, modifie, modifie + 86400, modifie,
               un(kProprietaires), !illisible, illisible ? un(kLectures) : "", sensible, motifs, nature,
               0.6 + (i % 40) / 100.0, decision, motif);
      if (auto r = st->executer(); !r) return arreter("insertion", r.error());
      auto& d = dossiers[dossier];
      d.Chemin = dossier;
      ++d.NbFichiers;
      d.Taille += taille;
      d.DernierAcces = std::max<model::Temps>(d.DernierAcces, modifie + 86400);
      d.TypeDominant = ext.substr(1);
      d.Decision_ = "archiver";
    }
    if (auto r = tx->valider(); !r) return arreter("validation", r.error());
  }
  // The folders are moved out of the map, which must not be read after this.
  std::vector<model::Dossier> liste;
  for (auto& [_, d] : dossiers) liste.push_back(std::move(d));
  if (auto r = s.EnregistrerDossiers(liste); !r) return arreter("dossiers", r.error());
  if (auto r = s.TronquerWal(); !r) return arreter("journal d'écriture", r.error());
  std::printf("%d fichiers et %zu dossiers écrits en %.1f s\n", n, liste.size(),
              std::chrono::duration<double>(Horloge::now() - t0).count());
  return 0;
}
