// The small records of the first-run assistant that carry rules of their own:
// the first administrator's form, the storage-cost choice that becomes the
// console's cost policy, and the administrator's getting-started checklist.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comptes/comptes.h"
#include "cout/cout.h"
#include "erreur/erreur.h"

namespace sorvane::store {
class Store;
}

namespace sorvane::installation {

// The first administrator's form.
struct Admin {
  bool Google = false;
  std::string Email;
  std::string Nom;
  std::string Mdp;
  std::string Confirmation;
  std::string Code;       // left out of the JSON when empty
  bool Renvoyer = false;  // left out when false

  // The name rule, the address, the password criteria and the confirmation, first failure returned.
  Resultat<void> Verifier() const;
};
void to_json(nlohmann::ordered_json& j, const Admin& a);
// Reads the known keys of a JSON object; keys of other kinds are an error.
Resultat<Admin> adminDe(const nlohmann::json& j);

// The password criteria for the account name made of a name and an address.
std::vector<comptes::Critere> Criteres(std::string_view nom, std::string_view email, std::string_view mdp);

// The default archive offer of the cost choice.
inline constexpr std::string_view kArchiveDefaut = "OVHcloud Cold Archive (France)";

// The storage-cost choice.
struct ChoixCout {
  std::string Type;  // "m365", "autre" or "serveur"
  double Prix = 0;   // euros per terabyte and year of today's storage
  std::string Nom;   // the other host (type "autre")
  std::string Archive;  // a tariff's name; empty for the default offer

  // The cost policy it makes; the first failed check otherwise.
  Resultat<cout::Politique> Politique() const;
};
void to_json(nlohmann::ordered_json& j, const ChoixCout& c);
Resultat<ChoixCout> choixCoutDe(const nlohmann::json& j);

// The tariff of that exact name; none when the table has none.
std::optional<cout::Tarif> Tarif(std::string_view nom);
// The table's first tariff (the Microsoft 365 offer) and its last (the company's own storage).
const cout::Tarif& TarifM365();
const cout::Tarif& TarifServeur();

// One point of the checklist.
struct Point {
  std::string Cle;
  std::string Libelle;
  std::string Ecran;
  bool Fait = false;
};
// The getting-started checklist of one account.
struct PremiersPas {
  std::vector<Point> Points;
  int Faits = 0;
  bool Masque = false;
  bool Visible = false;
};
void to_json(nlohmann::ordered_json& j, const PremiersPas& p);

// The checklist of an account name (compared without case), the table made when missing.
Resultat<PremiersPas> LirePremiersPas(const store::Store& s, std::string_view compte);
// Hides the checklist for an account name: one row per name, its time replaced.
Resultat<void> MasquerPremiersPas(const store::Store& s, std::string_view compte);

}  // namespace sorvane::installation
