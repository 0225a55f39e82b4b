// The report's data: gathered from the index once, and the formatting its forms share.
#include "rapport.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "rules/rules.h"
#include "scan/scan.h"
#include "texte/texte.h"

namespace sorvane::rapport {

namespace {

// Duplicate groups listed when the options ask for none.
constexpr int kDoublonsParDefaut = 20;
// The largest natures shown, the owners shown, the natures looked at for retention.
constexpr int kNatures = 15;
constexpr int kProprietaires = 10;
// Serves both as the limit of the index query and as the bound of the loop over a list that a
// caller passes in.
constexpr int kNaturesRetention = 40;

}  // namespace

std::string Rapport::Taille(std::int64_t octets) { return scan::TailleLisible(octets); }
std::string Rapport::Nombre(std::int64_t n) { return scan::Nombre(n); }
std::string Rapport::Euros(double montant) { return cout::Euros(montant); }

double Rapport::Part(double a, double b) {
  // Guards the division. The cap below works only upwards: 3 of 2 gives 100, but a negative a
  // stays negative.
  if (b <= 0) return 0;
  return std::min(a / b * 100, 100.0);
}

std::string Rapport::Pourcent(double a, double b) {
  if (b <= 0) return "—";
  // Unlike Part, this share is not capped, so 3 of 2 reads "150 %". A share of exactly 0 skips the
  // "< 1 %" case and reads "0 %".
  const double p = a / b * 100;
  if (p > 0 && p < 1) return "< 1 %";
  return fmt::format("{:.0f} %", p);
}

std::vector<Retention> Retentions(const store::Store& s) {
  auto natures = s.ParEtiquette(kNaturesRetention);
  // The error is dropped here, so a caller can't tell a failed read from an index with no nature
  // under a legal duration.
  if (!natures) return {};
  return Retentions(*natures);
}

std::vector<Retention> Retentions(const std::vector<store::Part>& natures) {
  std::vector<Retention> liste;
  const rules::Politique politique = rules::PolitiqueParDefaut();
  for (std::size_t i = 0; i < natures.size() && i < static_cast<std::size_t>(kNaturesRetention); ++i) {
    const store::Part& p = natures[i];
    const auto duree = politique.DureeConservation(p.Cle);
    // A nature is listed only with both a positive duration and a legal basis; missing either one
    // leaves it out without an error.
    if (duree.count() <= 0) continue;
    std::string fondement = rules::Fondement(p.Cle);
    if (fondement.empty()) continue;
    // Whole hours, then two integer divisions: 87600 hours are 3650 days, hence 10 years of 365
    // days. The division rounds down, so the few extra leap days in a duration don't add a year.
    const auto heures = std::chrono::duration_cast<std::chrono::hours>(duree).count();
    liste.push_back({p.Cle, static_cast<int>(heures / 24 / 365), std::move(fondement), p.N, p.Octets});
  }
  // Being stable, the sort leaves natures of equal size in the order they were given.
  std::stable_sort(liste.begin(), liste.end(),
                   [](const Retention& a, const Retention& b) { return a.Octets > b.Octets; });
  return liste;
}

// Fills the report step by step and stops at the first required read that fails, returning its
// error with a French label naming the step. The summary comes first because the cost estimate and
// the growth projection use its totals.
Resultat<Rapport> Construire(const store::Store& s, const OptionsRapport& o) {
  Rapport r;
  auto resume = s.Resumer();
  if (!resume) return echec("résumé de l'index", resume.error());
  r.NbFichiers = resume->NbFichiers;
  r.Octets = resume->TailleTotale;
  r.Archivables = resume->NbArchivables;
  r.OctetsArchivable = resume->TailleArchivable;
  r.Sensibles = resume->NbSensibles;
  r.ADecider = resume->NbADecider;
  r.Dependants = resume->NbDependants;
  r.NonAnalyses = resume->NbNonAnalyses;
  r.OctetsNonAnalyse = resume->TailleNonAnalysee;

  // The clock is read once, so that the printed date and the current year come from the same
  // instant.
  const std::time_t maintenant = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&maintenant, &local);
  r.Test = o.Test || s.EstTest();
  r.Date = texte::dateLocale(maintenant, "%d/%m/%Y");
  // tm_year counts from 1900, so 125 means 2025.
  r.AnneeCourante = local.tm_year + 1900;
  r.Client = o.Client;
  r.Serveur = o.Serveur;
  r.Entite = o.Entite;
  r.Auteur = o.Auteur;
  r.Tarifs = cout::Tarifs();
  // The fallback names go only into the report's own fields; Estimer below still receives the
  // options as given.
  r.CoutNomActuel = o.Cout.ActuelNom.empty() ? "stockage actuel" : o.Cout.ActuelNom;
  r.CoutNomArchive = o.Cout.ArchiveNom.empty() ? "archive froide" : o.Cout.ArchiveNom;
  r.Cout = cout::Estimer(r.OctetsArchivable, o.Cout);

  // Neither the folder count nor the last analysis may fail the report.
  if (auto n = s.NbDossiers()) r.NbDossiers = *n;
  // A failed read, no recorded analysis and a zero time all leave the field empty.
  if (auto quand = s.DerniereAnalyse("qualification"); quand && *quand > 0)
    r.DerniereAnalyse = texte::dateLocale(*quand, "%d/%m/%Y à %H:%M");

  auto etiquettes = s.ParEtiquette(kNatures);
  if (!etiquettes) return echec("répartition par nature", etiquettes.error());
  r.Etiquettes = std::move(*etiquettes);
  auto motifs = s.ParMotifSensible();
  if (!motifs) return echec("répartition par motif sensible", motifs.error());
  r.Motifs = std::move(*motifs);
  auto lectures = s.ParLecture();
  if (!lectures) return echec("répartition par dernière lecture", lectures.error());
  r.Lectures = std::move(*lectures);
  auto proprietaires = s.ParProprietaire(kProprietaires);
  if (!proprietaires) return echec("répartition par propriétaire", proprietaires.error());
  r.Proprietaires = std::move(*proprietaires);
  auto tranches = s.ParTrancheAge();
  if (!tranches) return echec("répartition par âge", tranches.error());
  r.Tranches = std::move(*tranches);
  auto projection = s.Projeter(r.Octets);
  if (!projection) return echec("projection de la croissance", projection.error());
  r.Projection = std::move(*projection);
  // The default replaces zero and negative limits alike, so no setting here turns the list off.
  auto doublons = s.Doublons(o.Doublons > 0 ? o.Doublons : kDoublonsParDefaut);
  if (!doublons) return echec("lecture des doublons", doublons.error());
  r.Doublons = std::move(*doublons);

  // One owner tells nothing worth a table.
  if (r.Proprietaires.size() < 2) r.Proprietaires.clear();
  // This queries the natures again instead of reusing r.Etiquettes, which stops at 15 while
  // retention looks at up to 40.
  r.Retentions = Retentions(s);
  return r;
}

}  // namespace sorvane::rapport
