// Speed of the personal-data detector, in MB/s per core, on three corpora: a
// 512 KiB French prose with findings scattered through it, a digit-dense ledger
// (an accounting export) and a mixed office corpus (documents of a corpus file
// written by scripts/corpus_sensible.py when one is given, else generated here).
// Beside it, in the same run and on the same texts: one RE2 find-all pass of the
// IBAN pattern (the cost of a single pattern pass) and one RE2::Set pass of all
// thirteen patterns. Each figure is measured on one thread and on eight threads
// sharing the one detector, the eight started for each measure or kept from one
// to the next (as the qualification keeps its workers); rounds alternate the
// measures (A B A B...) and the medians are printed, per core of wall-clock time and per second of CPU time
// (on a shared machine the second still tells the cost of a byte, and the
// ratio of the detector's scaling to the peer's tells what the machine gave).
//   bench_sensible [bureau.corpus] [rounds (default 5)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "sensitive/sensitive.h"
#include "sensitive/trouveurs.h"

namespace {

using Horloge = std::chrono::steady_clock;


// A deterministic French text of `taille` bytes: prose with accents, and every
// few kilobytes one finding (IBAN, telephone, e-mail, payroll terms, SIRET...).
std::string texteFrancais(std::size_t taille) {
  const char* phrases[] = {
      "Le présent courrier fait suite à notre réunion du mois dernier concernant le dossier. ",
      "Nous avons bien reçu votre demande et l'équipe technique l'étudie avec attention. ",
      "Veuillez trouver ci-joint le compte rendu de l'assemblée générale, approuvé à l'unanimité. ",
      "Les travaux de rénovation du bâtiment débuteront après l'été, selon le planning prévu. ",
      "Conformément à l'article 12 du contrat, la facture n° 2024-118 est payable à 30 jours. ",
      "Pour toute question, notre service client reste à votre disposition du lundi au vendredi. ",
  };
  const char* trouvailles[] = {
      "IBAN FR76 3000 6000 0112 3456 7890 189 BIC BNPAFRPP. ",
      "Téléphone : 01 23 45 67 89. ",
      "Écrire à jean.dupont@exemple.fr pour confirmer. ",
      "Bulletin de paie : net à payer, cotisations URSSAF. ",
      "SIRET 732 829 320 00074. ",
      "Carte bancaire 4111 1111 1111 1111, date d'expiration 12/27. ",
      "N° de sécurité sociale 1 85 05 78 006 084 91. ",
  };
  std::string s;
  s.reserve(taille + 256);
  std::size_t n = 0;
  while (s.size() < taille) {
    s += phrases[n % 6];
    if (++n % 40 == 0) s += trouvailles[(n / 40) % 7];
  }
  s.resize(taille);
  return s;
}

// A ledger of amounts, dates, references and account numbers, dense in digits:
// the numbers patterns' worst ordinary case.
std::string texteChiffre(std::size_t taille, unsigned x = 7) {
  std::string s;
  s.reserve(taille + 128);
  while (s.size() < taille) {
    x = x * 1103515245u + 12345u;
    char ligne[160];
    std::snprintf(ligne, sizeof ligne, "%05u;%02u/%02u/20%02u;%u,%02u;REF-%07u;%u %03u %03u;%u%u\n", x % 100000,
                  1 + x % 28, 1 + x % 12, x % 30, x % 100000, x % 100, x % 10000000, x % 1000, x % 997, x % 991,
                  x % 65536, (x >> 7) % 100000);
    s += ligne;
  }
  s.resize(taille);
  return s;
}

// The documents of a corpus file ("#doc <n> <length>" then the bytes), up to
// `plafond` bytes in all; empty when the file cannot be read.
std::vector<std::string> lireCorpus(const char* chemin, std::size_t plafond) {
  std::vector<std::string> docs;
  std::ifstream f(chemin, std::ios::binary);
  std::string entete;
  std::size_t total = 0;
  while (total < plafond && std::getline(f, entete)) {
    std::size_t numero = 0, taille = 0;
    if (std::sscanf(entete.c_str(), "#doc %zu %zu", &numero, &taille) != 2) break;
    std::string d(taille, '\0');
    f.read(d.data(), std::streamsize(taille));
    f.ignore(1);
    total += taille;
    docs.push_back(std::move(d));
  }
  return docs;
}

// A mixed office corpus made here: letters, ledgers and payslips of 1 to 40 KiB.
std::vector<std::string> corpusMixte() {
  std::vector<std::string> docs;
  unsigned x = 11;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245u + 12345u;
    std::size_t taille = 1024 + (x >> 8) % (40 * 1024);
    if (i % 3 == 1) {
      docs.push_back(texteChiffre(taille, x));
    } else {
      std::string t = texteFrancais(taille + 4096);
      docs.push_back(t.substr((x >> 4) % 4096, taille));
    }
  }
  return docs;
}

// Seconds for `fils` threads to run f over every document once, the documents
// shared out one by one: wall-clock time, and the CPU time of the process.
struct Duree {
  double mur = 0, cpu = 0;
};

double cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs f over every document once on `fils` threads started for this run only,
// each paying the first use of its memory (page faults on its buffers).
Duree secondes(const std::vector<std::string>& docs, unsigned fils,
               const std::function<std::size_t(const std::string&)>& f) {
  std::atomic<std::size_t> suivant{0};
  std::atomic<std::size_t> puits{0};
  const double c0 = cpu();
  auto debut = Horloge::now();
  {
    std::vector<std::jthread> t;
    for (unsigned k = 0; k < fils; ++k)
      t.emplace_back([&] {
        std::size_t n = 0;
        for (std::size_t i; (i = suivant++) < docs.size();) n += f(docs[i]);
        puits += n;
      });
  }
  return {std::chrono::duration<double>(Horloge::now() - debut).count(), cpu() - c0};
}

// Threads started once and kept from one measure to the next, as the
// qualification keeps its workers for a whole run.
class Equipe {
 public:
  explicit Equipe(unsigned fils) {
    for (unsigned k = 0; k < fils; ++k) t_.emplace_back([this] { servir(); });
  }
  ~Equipe() {
    {
      std::lock_guard l(mu_);
      arret_ = true;
    }
    cv_.notify_all();
    t_.clear();
  }
  Duree secondes(const std::vector<std::string>& docs, const std::function<std::size_t(const std::string&)>& f) {
    std::unique_lock l(mu_);
    docs_ = &docs;
    f_ = &f;
    suivant_ = 0;
    restants_ = unsigned(t_.size());
    ++tour_;
    const double c0 = cpu();
    auto debut = Horloge::now();
    cv_.notify_all();
    fini_.wait(l, [&] { return restants_ == 0; });
    return {std::chrono::duration<double>(Horloge::now() - debut).count(), cpu() - c0};
  }

 private:
  void servir() {
    std::uint64_t vu = 0;
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return arret_ || tour_ != vu; });
      if (arret_) return;
      vu = tour_;
      l.unlock();
      std::size_t n = 0;
      for (std::size_t i; (i = suivant_++) < docs_->size();) n += (*f_)((*docs_)[i]);
      puits_ += n;
      l.lock();
      if (--restants_ == 0) fini_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, fini_;
  const std::vector<std::string>* docs_ = nullptr;
  const std::function<std::size_t(const std::string&)>* f_ = nullptr;
  std::atomic<std::size_t> suivant_{0}, puits_{0};
  unsigned restants_ = 0;
  std::uint64_t tour_ = 0;
  bool arret_ = false;
  std::vector<std::jthread> t_;
};

double mediane(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The documents repeated until they hold at least `octets` bytes, so that one
// measure lasts long enough and eight threads have work to share.
std::vector<std::string> repeter(const std::vector<std::string>& docs, std::size_t octets) {
  std::vector<std::string> r;
  std::size_t total = 0;
  while (total < octets)
    for (const auto& d : docs) {
      r.push_back(d);
      total += d.size();
    }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int tours = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const unsigned huit = 8;
  const auto detecteur = sorvane::sensitive::Nouveau();

  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  using sorvane::sensitive::Motif;
  RE2 iban(sorvane::sensitive::sourceMotif(Motif::IBAN), o);
  RE2::Set tous(o, RE2::UNANCHORED);
  for (int m = 0; m <= int(Motif::Date); ++m) tous.Add(sorvane::sensitive::sourceMotif(Motif(m)), nullptr);
  tous.Compile();

  struct Corpus {
    const char* nom;
    std::vector<std::string> docs;
    std::size_t octets = 0;
  };
  std::vector<Corpus> corpus;
  corpus.push_back({"prose", repeter({texteFrancais(512 * 1024)}, 16u << 20)});
  corpus.push_back({"grand livre", repeter({texteChiffre(512 * 1024)}, 16u << 20)});
  std::vector<std::string> bureau = argc > 1 ? lireCorpus(argv[1], 32u << 20) : std::vector<std::string>{};
  const bool fichier = !bureau.empty();
  corpus.push_back({fichier ? "bureau (fichier)" : "bureau (genere)", repeter(fichier ? bureau : corpusMixte(), 16u << 20)});
  for (auto& c : corpus)
    for (const auto& d : c.docs) c.octets += d.size();

  const std::function<std::size_t(const std::string&)> mesures[] = {
      [&](const std::string& t) { return detecteur.Analyser(t).size(); },
      [&](const std::string& t) {
        std::size_t n = 0;
        re2::StringPiece s(t), m;
        std::size_t pos = 0;
        while (pos <= s.size() && iban.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
          ++n;
          std::size_t fin = std::size_t(m.data() - s.data()) + m.size();
          pos = fin > pos ? fin : pos + 1;
        }
        return n;
      },
      [&](const std::string& t) {
        std::vector<int> v;
        tous.Match(t, &v);
        return v.size();
      },
  };
  const char* noms[] = {"detecteur (Analyser)", "pair : RE2, motif IBAN seul", "pair : RE2::Set, 13 motifs"};

  std::printf("coeurs : %u ; %d tours alternes, medianes\n", std::thread::hardware_concurrency(), tours);
  std::printf("Mo/s/c : Mo/s par coeur au temps ecoule ; Mo/s CPU : par seconde de temps CPU du processus\n");
  std::printf("1 fil et 8 gardes : fils demarres une fois et gardes d'une mesure a l'autre (comme les ouvriers\n"
              "de la qualification) ; 8 neufs : fils demarres pour la mesure, qui paient le premier usage de leur memoire\n");
  Equipe un(1), equipe(huit);
  for (auto& c : corpus) {
    // [measure][0 = one kept thread, 1 = eight new, 2 = eight kept] -> per core of each round, by wall and by CPU time.
    std::vector<double> mur[3][3], parCpu[3][3];
    for (int t = 0; t < tours; ++t)
      for (int m = 0; m < 3; ++m)
        for (int f = 0; f < 3; ++f) {
          const unsigned fils = f ? huit : 1;
          const Duree d = f == 0 ? un.secondes(c.docs, mesures[m])
                          : f == 1 ? secondes(c.docs, fils, mesures[m])
                                   : equipe.secondes(c.docs, mesures[m]);
          mur[m][f].push_back(double(c.octets) / 1e6 / d.mur / fils);
          parCpu[m][f].push_back(double(c.octets) / 1e6 / d.cpu);
        }
    std::printf("\n%s : %zu documents, %.1f Mo\n", c.nom, c.docs.size(), double(c.octets) / 1e6);
    std::printf("  %-28s %10s %10s %7s %10s %7s %9s %9s %9s\n", "", "1 fil", "8 neufs/c", "8n / 1", "8 gardes/c",
                "8g / 1", "CPU 1", "CPU 8n", "CPU 8g");
    for (int m = 0; m < 3; ++m) {
      const double u = mediane(mur[m][0]), neufs = mediane(mur[m][1]), gardes = mediane(mur[m][2]);
      std::printf("  %-28s %10.1f %10.1f %6.2fx %10.1f %6.2fx %9.1f %9.1f %9.1f\n", noms[m], u, neufs,
                  neufs * huit / u, gardes, gardes * huit / u, mediane(parCpu[m][0]), mediane(parCpu[m][1]),
                  mediane(parCpu[m][2]));
    }
    std::printf("  detecteur / IBAN seul : %.2f ; detecteur / Set : %.2f (1 fil, temps CPU)\n",
                mediane(parCpu[0][0]) / mediane(parCpu[1][0]), mediane(parCpu[0][0]) / mediane(parCpu[2][0]));
    auto rapport = [&](int f) {
      return (mediane(mur[0][f]) / mediane(mur[0][0])) / (mediane(mur[1][f]) / mediane(mur[1][0]));
    };
    std::printf("  8 / 1 du detecteur rapporte a celui du pair IBAN : %.2f (neufs), %.2f (gardes)\n", rapport(1),
                rapport(2));
  }
  return 0;
}
