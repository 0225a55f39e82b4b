// A folder's access list as readable entries, with the rights label of each mask.
#include <nlohmann/json.hpp>

#include "plateforme/securite.h"
#include "scan/scan.h"

namespace sorvane::scan {

// Turns a folder's access list into readable entries, and those into JSON. The list is read by
// path or through an open descriptor, and both ways feed one converter that names the account,
// reduces the mask to a single French label and notes refusal and inheritance. A failed read is
// passed on as its error.
std::string libelleMasque(std::uint32_t m) {
  auto tous = [m](std::uint32_t bits) { return (m & bits) == bits; };
  constexpr std::uint32_t kGeneriqueTout = 0x10000000, kGeneriqueEcriture = 0x40000000,
                          kGeneriqueLecture = 0x80000000;
  // The sets are nested, so the widest is tested first: 0x1F01FF contains the bits of 0x1301BF,
  // which contains those of 0x1200A9.
  if ((m & kGeneriqueTout) || tous(0x1F01FF)) return "Contrôle total";
  if (tous(0x1301BF)) return "Modification";
  if ((m & kGeneriqueEcriture) && (m & plateforme::kSuppression)) return "Modification";
  if ((m & plateforme::kEcritureDonnees) || (m & kGeneriqueEcriture)) return "Écriture";
  if (tous(0x1200A9) || (m & kGeneriqueLecture) || (m & plateforme::kLectureDonnees)) return "Lecture";
  return "Spéciales";
}

namespace {

// The readable entries of a descriptor read: allowances and refusals that apply to the folder itself.
Resultat<std::vector<Droit>> entrees(const Resultat<plateforme::Securite>& s) {
  if (!s) return std::unexpected(s.error());
  std::vector<Droit> droits;
  for (const auto& e : s->entrees) {
    if (e.type > 1 || (e.drapeaux & plateforme::kHeriteSeulement)) continue;
    droits.push_back({plateforme::NomDuSID(e.sid), libelleMasque(e.masque), e.type == 1,
                      (e.drapeaux & plateforme::kHerite) != 0});
  }
  return droits;
}

}  // namespace

Resultat<std::vector<Droit>> DroitsDossier(const std::string& dossier) {
  return entrees(plateforme::LireSecurite(dossier));
}

Resultat<std::vector<Droit>> DroitsDossier(int fd, const std::string& dossier) {
  return entrees(plateforme::LireSecurite(fd, dossier));
}

std::string DroitsEnJson(const std::vector<Droit>& droits) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& d : droits) {
    nlohmann::ordered_json o = {{"compte", d.Compte}, {"droits", d.Droits}};
    // Both flags are written only when true, so a missing key means false.
    if (d.Refus) o["refus"] = true;
    if (d.Herite) o["herite"] = true;
    a.push_back(std::move(o));
  }
  // Invalid UTF-8 in an account name becomes replacement characters; the default handler would
  // throw.
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sorvane::scan
