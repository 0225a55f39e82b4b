// Speed of the personal-data detector on a 512 KiB French text with findings
// scattered through it, beside one RE2 find-all scan of the same text for the
// IBAN pattern alone (the cheapest honest lower bound of a single pattern pass).
#include <chrono>
#include <cstdio>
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

}  // namespace

int main() {
  const std::string texte = texteFrancais(512 * 1024);
  const double mo = double(texte.size()) / 1e6;
  const auto detecteur = sorvane::sensitive::Nouveau();

  std::size_t trouvees = 0;
  double tDetecteur = secondesParTour([&] { trouvees = detecteur.Analyser(texte).size(); });

  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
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

  std::printf("texte : %.2f Mo, %zu trouvailles\n", mo, trouvees);
  std::printf("detecteur (Analyser, 1 fil)        : %8.1f Mo/s\n", mo / tDetecteur);
  std::printf("pair : RE2, motif IBAN seul, 1 fil : %8.1f Mo/s (%zu correspondances)\n", mo / tPair,
              correspondances);
  std::printf("detecteur partage par %u fils      : %8.1f Mo/s au total (%u coeurs)\n", fils,
              mo * fils * tours / tParallele, std::thread::hardware_concurrency());
  return 0;
}
