/*
 * Supplies the default bodies behind the tracking and journal interfaces, and builds the one-line
 * summary of a run. The group operations loop over their single-item counterparts, so an
 * implementation that overrides only the single ones still works, one item at a time. They stop at
 * the first error and undo nothing already recorded. The token calls that take a descriptor fall
 * back on the path.
 */
#include "archive/archive.h"

#include "scan/scan.h"

namespace sorvane::archive {

// The destructors are defined here so that each interface has one home for its vtable.
Suivi::~Suivi() = default;
SondeTest::~SondeTest() = default;
Journaliseur::~Journaliseur() = default;

Resultat<void> Suivi::EcrireJetonSur(int, const std::string& chemin, const std::string& jeton) {
  return EcrireJeton(chemin, jeton);
}

Resultat<std::string> Suivi::LireJetonDe(int, const std::string& chemin) { return LireJeton(chemin); }

// The ids follow the order of `liste`: ids[k] belongs to liste[k], and an empty list gives an
// empty vector.
Resultat<std::vector<std::int64_t>> Journaliseur::OuvrirIntentions(const std::vector<model::Intention>& liste) const {
  std::vector<std::int64_t> ids;
  for (const auto& i : liste) {
    auto id = OuvrirIntention(i);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

Resultat<void> Journaliseur::NoterCopies(const std::vector<std::pair<std::int64_t, std::string>>& copies,
                                         std::size_t& faits) const {
  // Reset before the loop, so a count left from an earlier call cannot survive. If the third of
  // three copies fails, the caller reads 2, the index of the first copy not recorded.
  faits = 0;
  for (const auto& [id, h] : copies) {
    if (auto r = NoterCopie(id, h); !r) return r;
    ++faits;
  }
  return {};
}

Resultat<void> Journaliseur::TerminerArchivages(const std::vector<FinArchivage>& liste, std::size_t& faits) const {
  faits = 0;
  for (const auto& a : liste) {
    if (auto r = TerminerArchivage(a.Intention, a.Fichier, a.Empreinte); !r) return r;
    ++faits;
  }
  return {};
}

Resultat<void> Journaliseur::TerminerRestitutions(const std::vector<FinRestitution>& liste, std::size_t& faits) const {
  faits = 0;
  for (const auto& a : liste) {
    if (auto r = TerminerRestitution(a.Intention, a.Fichier); !r) return r;
    ++faits;
  }
  return {};
}

std::string Bilan(std::string_view verbe, bool archivage, const BilanArchivage& b) {
  std::string s = std::string(verbe) + " " + scan::Nombre(b.Deplaces);
  if (b.Simules > 0) s += " · Simulés " + scan::Nombre(b.Simules);
  if (b.Octets > 0) s += " · " + scan::TailleLisible(b.Octets);
  if (b.Refuses > 0) s += " · Refus " + scan::Nombre(b.Refuses);
  // The explicit std::string is needed: the separator and the chosen label are both plain
  // character pointers, which cannot be added.
  if (b.DejaFaits > 0) s += std::string(" · ") + (archivage ? "Déjà archivés " : "Déjà en place ") + scan::Nombre(b.DejaFaits);
  return s;
}

}  // namespace sorvane::archive
