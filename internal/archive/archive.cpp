#include "archive/archive.h"

#include "scan/scan.h"

namespace sorvane::archive {

// The destructors are defined here so that each interface has one home for its vtable.
Suivi::~Suivi() = default;
SondeTest::~SondeTest() = default;
Journaliseur::~Journaliseur() = default;

std::string Bilan(std::string_view verbe, bool archivage, const BilanArchivage& b) {
  std::string s = std::string(verbe) + " " + scan::Nombre(b.Deplaces);
  if (b.Simules > 0) s += " · Simulés " + scan::Nombre(b.Simules);
  if (b.Octets > 0) s += " · " + scan::TailleLisible(b.Octets);
  if (b.Refuses > 0) s += " · Refus " + scan::Nombre(b.Refuses);
  if (b.DejaFaits > 0) s += std::string(" · ") + (archivage ? "Déjà archivés " : "Déjà en place ") + scan::Nombre(b.DejaFaits);
  return s;
}

}  // namespace sorvane::archive
