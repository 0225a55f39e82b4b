// Typed reading of the fields of a JSON settings object, with French messages:
// shared by the policy files of the package and by the cost file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "erreur/erreur.h"

namespace sorvane::rules {

// Parses JSON text without throwing: "JSON mal formé (octet N)" on failure.
Resultat<nlohmann::ordered_json> analyserJSON(std::string_view octets);
// "ou : attendu (lu valeur)".
std::unexpected<Erreur> mauvaisType(std::string_view ou, std::string_view attendu, const nlohmann::ordered_json& v);
// Each reader leaves `dest` as it is for null and refuses a value of another type.
Resultat<void> lireTexte(const nlohmann::ordered_json& v, std::string_view ou, std::string& dest);
Resultat<void> lireBooleen(const nlohmann::ordered_json& v, std::string_view ou, bool& dest);
// A finite number, whole or not.
Resultat<void> lireNombre(const nlohmann::ordered_json& v, std::string_view ou, double& dest);
// A whole number written without fraction or exponent, within 64 bits.
Resultat<void> lireEntier(const nlohmann::ordered_json& v, std::string_view ou, std::int64_t& dest);
// A list of texts; null empties it.
Resultat<void> lireTextes(const nlohmann::ordered_json& v, std::string_view ou, std::vector<std::string>& dest);
// Refuses what is not an object.
Resultat<void> lireObjet(const nlohmann::ordered_json& v, std::string_view ou);

}  // namespace sorvane::rules
