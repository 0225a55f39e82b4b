/*
 * Parses JSON text and copies single values of it into typed variables, reporting failure as a
 * French message in the returned Resultat. A caller parses first, then hands each value to the
 * reader of its type with `ou`, the place named in the message. The readers share no state and
 * leave `dest` untouched when they refuse, so defaults can be set beforehand.
 */
#include "rules/rules.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace sorvane::rules {

using json = nlohmann::ordered_json;

Resultat<json> analyserJSON(std::string_view octets) {
  try {
    return json::parse(octets);
  } catch (const json::parse_error& e) {
    return echec(fmt::format("JSON mal formé (octet {})", e.byte));
  } catch (const std::exception&) {
    // A number too large for a double, such as 1e999, raises out_of_range instead of parse_error
    // and has no byte position.
    return echec("JSON mal formé");
  }
}

std::unexpected<Erreur> mauvaisType(std::string_view ou, std::string_view attendu, const json& v) {
  // The replace handler matters: by default dump throws on invalid UTF-8.
  return echec(fmt::format("{} : {} (lu {})", ou, attendu, v.dump(-1, ' ', false, json::error_handler_t::replace)));
}

Resultat<void> lireTexte(const json& v, std::string_view ou, std::string& dest) {
  if (v.is_null()) return {};
  if (!v.is_string()) return mauvaisType(ou, "texte attendu", v);
  dest = v.get<std::string>();
  return {};
}

Resultat<void> lireBooleen(const json& v, std::string_view ou, bool& dest) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return mauvaisType(ou, "vrai ou faux attendu", v);
  dest = v.get<bool>();
  return {};
}

Resultat<void> lireNombre(const json& v, std::string_view ou, double& dest) {
  if (v.is_null()) return {};
  if (!v.is_number()) return mauvaisType(ou, "nombre attendu", v);
  const double x = v.get<double>();
  if (!std::isfinite(x)) return mauvaisType(ou, "nombre hors limites", v);
  dest = x;
  return {};
}

Resultat<void> lireEntier(const json& v, std::string_view ou, std::int64_t& dest) {
  if (v.is_null()) return {};
  // 9223372036854775808 is held as unsigned and would turn negative in the conversion below, so it
  // is refused first.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return mauvaisType(ou, "nombre hors limites", v);
  if (!v.is_number_integer()) return mauvaisType(ou, "nombre entier attendu", v);
  dest = v.get<std::int64_t>();
  return {};
}

Resultat<void> lireTextes(const json& v, std::string_view ou, std::vector<std::string>& dest) {
  if (v.is_null()) {
    dest.clear();
    return {};
  }
  if (!v.is_array()) return mauvaisType(ou, "liste de textes attendue", v);
  // Filled aside, so a bad element halfway leaves `dest` unchanged.
  std::vector<std::string> l;
  for (const auto& e : v) {
    if (!e.is_string()) return mauvaisType(ou, "liste de textes attendue", v);
    l.push_back(e.get<std::string>());
  }
  dest = std::move(l);
  return {};
}

Resultat<void> lireObjet(const json& v, std::string_view ou) {
  if (!v.is_object()) return mauvaisType(ou, "objet attendu", v);
  return {};
}

}  // namespace sorvane::rules
