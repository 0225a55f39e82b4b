// Speed of the personal-data detector on a 512 KiB French text with findings
// scattered through it, beside two peers run on the same text in the same run:
// one RE2 find-all scan for the IBAN pattern alone (the cost of a single pattern
// pass), and `grep -E -o -i` with that pattern on the same text in a file.
// A table of amounts and references, dense in digits, is measured beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "sensitive/sensitive.h"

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

// Seconds per run of f, over enough runs to last about a second.
template <class F>
double secondesParTour(F&& f) {
  f();  // warm the lazily built matchers
  int tours = 0;
  auto debut = Horloge::now();
  double ecoule = 0;
  while (ecoule < 1.0) {
    f();
    ++tours;
    ecoule = std::chrono::duration<double>(Horloge::now() - debut).count();
  }
  return ecoule / tours;
}

// A table of amounts and references, dense in digits: the numbers patterns'
// worst ordinary case.
std::string texteChiffre(std::size_t taille) {
  std::string s;
  s.reserve(taille + 128);
  unsigned x = 7;
  while (s.size() < taille) {
    x = x * 1103515245u + 12345u;
    char ligne[128];
    std::snprintf(ligne, sizeof ligne, "%05u;%02u/%02u/20%02u;%u,%02u;REF-%07u;%u %03u %03u\n", x % 100000,
                  1 + x % 28, 1 + x % 12, x % 30, x % 100000, x % 100, x % 10000000, x % 1000, x % 997, x % 991);
    s += ligne;
  }
  s.resize(taille);
  return s;
}

// Seconds of one run of `grep -E -o -i motif fichier`, its output thrown away;
// a negative value when grep cannot be started.
double secondesGrep(const std::string& motif, const std::string& fichier) {
  auto lancer = [&] {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string m = motif, f = fichier;
    char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-E"), const_cast<char*>("-o"),
                    const_cast<char*>("-i"), m.data(), f.data(), nullptr};
    pid_t pid;
    int r = posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return false;
    int statut = 0;
    waitpid(pid, &statut, 0);
    return WIFEXITED(statut) && WEXITSTATUS(statut) <= 1;
  };
  if (!lancer()) return -1;
  return secondesParTour([&] { lancer(); });
}

}  // namespace

int main() {
  const std::string texte = texteFrancais(512 * 1024);
  const double mo = double(texte.size()) / 1e6;
  const auto detecteur = sorvane::sensitive::Nouveau();

  std::size_t trouvees = 0;
  double tDetecteur = secondesParTour([&] { trouvees = detecteur.Analyser(texte).size(); });

  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_case_sensitive(false);
  RE2 iban(R"(\b[a-z]{2}[0-9]{2}(?:[ .\t\n\r-]*[a-z0-9])+)", o);
  std::size_t correspondances = 0;
  double tPair = secondesParTour([&] {
    correspondances = 0;
    re2::StringPiece t(texte), m;
    std::size_t pos = 0;
    while (iban.Match(t, pos, t.size(), RE2::UNANCHORED, &m, 1)) {
      ++correspondances;
      pos = std::size_t(m.data() - t.data()) + m.size();
    }
  });

  // Eight workers sharing one detector, as during qualification.
  const unsigned fils = 8;
  auto debut = Horloge::now();
  const int tours = 8;
  {
    std::vector<std::jthread> travailleurs;
    for (unsigned k = 0; k < fils; ++k)
      travailleurs.emplace_back([&] {
        for (int i = 0; i < tours; ++i) detecteur.Analyser(texte);
      });
  }
  double tParallele = std::chrono::duration<double>(Horloge::now() - debut).count();

  char modele[] = "/tmp/bench-sensible-XXXXXX";
  int fd = mkstemp(modele);
  double tGrep = -1;
  if (fd >= 0) {
    close(fd);
    std::ofstream(modele, std::ios::binary) << texte;
    tGrep = secondesGrep(R"(\b[a-z]{2}[0-9]{2}([ .	-]*[a-z0-9])+)", modele);
    unlink(modele);
  }

  const std::string chiffre = texteChiffre(512 * 1024);
  std::size_t trouveesChiffre = 0;
  double tChiffre = secondesParTour([&] { trouveesChiffre = detecteur.Analyser(chiffre).size(); });

  std::printf("texte : %.2f Mo, %zu trouvailles\n", mo, trouvees);
  std::printf("detecteur (Analyser, 1 fil)        : %8.1f Mo/s\n", mo / tDetecteur);
  std::printf("pair : RE2, motif IBAN seul, 1 fil : %8.1f Mo/s (%zu correspondances)\n", mo / tPair,
              correspondances);
  if (tGrep > 0)
    std::printf("pair : grep -E -o -i, motif IBAN     : %8.1f Mo/s (processus compris)\n", mo / tGrep);
  else
    std::printf("pair : grep introuvable\n");
  std::printf("detecteur, tableau de chiffres     : %8.1f Mo/s (%zu trouvailles)\n", mo / tChiffre,
              trouveesChiffre);
  std::printf("detecteur partage par %u fils      : %8.1f Mo/s au total (%u coeurs)\n", fils,
              mo * fils * tours / tParallele, std::thread::hardware_concurrency());
  return 0;
}
