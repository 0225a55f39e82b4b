// What keeping a volume of files costs each year on the current storage and on
// an archive offer, what moving it would save, and the table of outside offers.
// Prices are euros per terabyte (10^12 bytes) per year.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "erreur/erreur.h"

namespace sorvane::cout {

// The cost settings ("cout.json").
struct Politique {
  double ActuelToAn = 0;
  std::string ActuelNom;
  bool ActuelFactureAuVolume = false;
  double ArchiveToAn = 0;
  std::string ArchiveNom;
  double FactureAnnuelle = 0;
  bool MemeDisque = false;
};

// One estimate.
struct Calcul {
  std::int64_t Octets = 0;
  double To = 0;
  double CoutActuel = 0;
  double CoutArchive = 0;
  double Economie = 0;
  double PartFacture = 0;
  bool Connu = false;
  bool Supprimable = false;
  bool MemeDisque = false;
  std::string Avertissement;

  // True when the estimate shows a saving worth writing in euros (half a euro or more).
  bool Chiffrable() const;
};

// One outside storage offer.
struct Tarif {
  std::string Nom;
  double EurosToAn = 0;
  std::string Restitution;
  std::string Engagement;
  std::string Source;
  std::string Releve;
};

// The JSON forms, keys in the record's order, optional keys left out when empty.
void to_json(nlohmann::ordered_json& j, const Politique& p);
void to_json(nlohmann::ordered_json& j, const Calcul& c);
void to_json(nlohmann::ordered_json& j, const Tarif& t);

// The ten outside offers, dearest first.
const std::vector<Tarif>& Tarifs();

// The default settings: everything zero, the archive named "archive froide".
Politique ParDefaut();
// Reads a cost file over the defaults (unknown keys ignored, keys in any case).
Resultat<Politique> Charger(const std::string& chemin);
// The estimate for a volume in bytes.
Calcul Estimer(std::int64_t octets, const Politique& p);
// Whole euros grouped by threes with no-break spaces, then " €" ("1 234 567 €").
std::string Euros(double montant);

}  // namespace sorvane::cout
