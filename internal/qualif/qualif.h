// The qualification chain: gives every file of a batch a nature, a certainty,
// the source of that verdict and its support, trying the cheap local means first
// (extension, no stake, memory, folder sampling, identical documents) and paying
// for a call to the Dov service only where the nature can change the decision.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dov/dov.h"
#include "erreur/erreur.h"
#include "model/model.h"
#include "rules/rules.h"

namespace sorvane::qualif {

// The origin of a verdict: "extension", "sans_enjeu", "dov", "dossier",
// "doublon", "echec", "plafond", "local".
using Source = std::string;

struct Verdict {
  std::string Etiquette;
  double Certitude = 0;
  Source Source_;
  int Appui = 0;
};

// One file to qualify.
struct Cas {
  model::Fichier F;
  model::Dossier Dossier;
  model::DemandeQualification Demande;
  std::optional<Verdict> Verdict_;
};

// The memory of earlier answers.
class Memoire {
 public:
  virtual ~Memoire() = default;
  virtual Resultat<void> EcrireMemoire(const std::vector<model::Souvenir>& souvenirs) = 0;
  virtual Resultat<std::map<std::string, model::Souvenir>> LireMemoire(const std::vector<std::string>& cles) = 0;
};

// The tally of one qualification pass.
class Bilan {
 public:
  struct Copie {
    int Appels = 0;
    std::int64_t Jetons = 0;
    bool Plafond = false;
    std::map<std::string, int> Sources;
  };
  // Counts one verdict; an absent tally does nothing.
  static void Compter(Bilan* b, std::string_view source);
  void appel(std::int64_t jetons);
  void plafondAtteint();
  Copie copie() const;
  // The tally's tokens in dollars.
  double Dollars() const;

 private:
  mutable std::mutex m_;
  Copie c_;
};

// Tokens in dollars, at 0.042 dollars per million.
double Dollars(std::int64_t jetons);
// A dollar cap in tokens, truncated.
std::int64_t PlafondJetons(double dollars);

// The fixed refusal of the spending cap.
inline constexpr std::string_view kErrPlafond = "plafond de dépense de la passe atteint";
Erreur ErrPlafond();

// One answer of Demander.
struct Reponse {
  std::string Etiquette;
  double Certitude = 0;
  std::optional<Erreur> Err;
};

// The shared state of the paid calls of one pass.
class Interrogateur {
 public:
  dov::Client Client;
  std::shared_ptr<model::Classifieur> Moteur;
  Memoire* Memoire_ = nullptr;
  Bilan* Bilan_ = nullptr;
  std::int64_t Plafond = 0;  // in tokens; 0 or less: no cap
  int Parallele = 0;         // 0 or less: 8

  // One answer per case, in case order; the error is a memory write's only.
  std::pair<std::vector<Reponse>, std::optional<Erreur>> Demander(std::stop_token arret, const std::vector<Cas*>& cas);
  // One paid call under the cap.
  Resultat<std::pair<std::string, double>> un(std::stop_token arret, const Cas& c);

 private:
  std::mutex m_;
  std::int64_t engages_ = 0;
};

// The content key of a request ("d:" and 64 hex digits), none for an extract under 200 characters.
std::optional<std::string> CleDoublon(const dov::Client& c, const model::DemandeQualification& d);
// The file-name pattern of a name, or an empty text.
std::string Gabarit(std::string_view nom);
// The sample of a folder group: 3 cases (5 from 40 on), evenly spaced by name.
std::vector<Cas*> Echantillon(const std::vector<Cas*>& groupe);

// One step of the chain: it decides some of the open cases it is given.
class Etape {
 public:
  virtual ~Etape() = default;
  virtual std::string Nom() const = 0;
  virtual Resultat<void> Trancher(std::stop_token arret, const std::vector<Cas*>& ouverts) = 0;
};

struct OptionsChaine {
  rules::Politique Politique;
  Interrogateur* It = nullptr;  // none without a service key
  model::Temps Maintenant = 0;
  Bilan* Bilan_ = nullptr;
  bool Complet = false;
};

class Chaine {
 public:
  std::vector<std::shared_ptr<Etape>> Etapes;
  Bilan* Bilan_ = nullptr;
  // Gives every case a verdict and counts each case's source once.
  Resultat<void> Qualifier(std::stop_token arret, std::vector<Cas>& cas) const;
};

Chaine Construire(const OptionsChaine& o);

}  // namespace sorvane::qualif
