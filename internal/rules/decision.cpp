// The per-file retention decision, its reason sentences and wording.
#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <unordered_map>

#include "rules/interne.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::rules {

namespace {

using model::Temps;

// The reason given by dateIncoherente when DateReference reports a date that cannot be used.
constexpr std::string_view kDateIllisible =
    "Ce fichier n'a pas de date exploitable (date perdue) : son âge ne peut pas être établi, il vous est soumis "
    "plutôt qu'archivé.";
// Used when the folder has no reason of its own to show.
constexpr std::string_view kEnsembleApplicatif =
    "Ce fichier appartient à un ensemble applicatif : il ne peut pas être déplacé séparément.";

// Seconds as a duration, saturated at the bounds of 64-bit nanoseconds.
Duree enDuree(__int128 secondes) {
  // The longest whole number of seconds that fits is 9223372036, about 292 years. Converting more
  // than that to nanoseconds would overflow, so longer spans stop at the bound.
  constexpr __int128 max = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (secondes > max) return Duree::max();
  if (secondes < -max) return Duree::min();
  return std::chrono::seconds(static_cast<std::int64_t>(secondes));
}

// `date` + `d`, whole seconds, saturated.
Temps plus(Temps date, Duree d) {
  // The sum is made in 128 bits and then clamped, because adding a long horizon to a date near the
  // limit would overflow a 64-bit value.
  const __int128 s = __int128(date) + std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s > std::numeric_limits<Temps>::max()) return std::numeric_limits<Temps>::max();
  if (s < std::numeric_limits<Temps>::min()) return std::numeric_limits<Temps>::min();
  return static_cast<Temps>(s);
}

// The natures kept per fiscal year, which get one more year.
const std::set<std::string, std::less<>>& naturesExercice() {
  // These names must match the whole label, unlike the fragments below, which may stand anywhere
  // in it.
  static const std::set<std::string, std::less<>> s{
      "facture", "facture_fournisseur", "facture_client", "bilan", "compte_resultat", "livre_journal",
      "grand_livre", "piece_comptable", "releve_bancaire", "comptabilite", "balance", "immobilisations",
      "declaration_fiscale", "tva", "justificatif_fiscal", "fiscal", "liasse_fiscale", "impot", "paie",
      "bulletin_paie", "charges_sociales", "dsn", "urssaf"};
  return s;
}

// Fragments of a label that also give the fiscal-year margin.
constexpr std::string_view kFragmentsExercice[] = {
    "compta", "fiscal",          "facture",         "bilan", "paie",   "salaire",          "livre_journal", "grand_livre",
    "piece_comptable", "releve_bancaire", "compte_resultat", "tva", "urssaf", "charges_sociales", "impot"};

// The folder part of a path, with "\" as "/"; empty when it has none.
std::string dossierDuChemin(std::string_view chemin) {
  std::string s(chemin);
  for (char& c : s)
    if (c == '\\') c = '/';
  // "C:\a\b.txt" gives "C:/a". A file directly under the root gives "/" and not an empty string,
  // which would mean that the path has no folder.
  const auto p = s.rfind('/');
  if (p == std::string::npos) return {};
  return p == 0 ? std::string("/") : s.substr(0, p);
}

}  // namespace

// Returns the date that the age is counted from, and whether it can be used. The last access
// replaces the modification when it is marked reliable and is later. Zero, a date that cannot be
// converted and any local year up to 1970 are unusable, so callers must test the second value
// first.
std::pair<Temps, bool> DateReference(const model::Fichier& f) {
  Temps ref = f.Modifie;
  if (f.AccesFiable && f.Accede > f.Modifie) ref = f.Accede;
  if (ref == 0) return {ref, false};
  const std::time_t t = static_cast<std::time_t>(ref);
  std::tm tm{};
  // localtime_r returns null when the year does not fit in its result.
  if (::localtime_r(&t, &tm) == nullptr) return {ref, false};
  return {ref, tm.tm_year + 1900 > 1970};
}

Duree ageEffectifA(Temps date, const model::Fichier& f) {
  const auto [ref, utilisable] = DateReference(f);
  // An unusable date and one in the future both give zero, which looks like a file used just now.
  // That is why the decision calls dateIncoherente before it relies on the age.
  if (!utilisable || date <= ref) return Duree::zero();
  return enDuree(__int128(date) - ref);
}

std::pair<bool, std::string> dateIncoherente(Temps date, const model::Fichier& f) {
  const auto [ref, utilisable] = DateReference(f);
  if (!utilisable) return {true, std::string(kDateIllisible)};
  // One day ahead is tolerated: a gap of 86400 seconds passes and 86401 does not. The widening to
  // 128 bits comes before the subtraction, which could overflow with extreme dates.
  if (__int128(ref) - date > 86'400)
    return {true, fmt::format("La date de ce fichier est dans le futur ({}) : son âge ne peut pas être établi, il "
                              "vous est soumis plutôt qu'archivé.",
                              texte::dateLocale(ref, "%d/%m/%Y"))};
  return {false, {}};
}

// The margin is one year or nothing, and does not add up when several names match. "facture_eau"
// gets it through the fragment "facture", while "dsn" gets it as a whole label but "dsn_2023" does
// not.
Duree margeExercice(std::string_view etiquette) {
  const std::string e = minuscules(rogner(etiquette));
  if (e.empty()) return Duree::zero();
  if (naturesExercice().contains(e)) return kAn;
  for (auto fragment : kFragmentsExercice)
    if (e.find(fragment) != std::string::npos) return kAn;
  return Duree::zero();
}

std::string libelleEtiquette(std::string_view etiquette) {
  std::string s(rogner(etiquette));
  if (s.empty()) return "type non identifié";
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

std::string enAnnees(Duree d) {
  // The divisions drop the remainder, with years of 365 days and months of 30: 729 days read "1
  // an" and 364 days "12 mois".
  const std::int64_t jours = d / kJour;
  if (jours >= 365) {
    const std::int64_t ans = jours / 365;
    return ans == 1 ? std::string("1 an") : fmt::format("{} ans", ans);
  }
  if (jours >= 30) return fmt::format("{} mois", jours / 30);
  if (jours >= 2) return fmt::format("{} jours", jours);
  return "moins d'un jour";
}

std::string enOctets(std::int64_t octets) {
  // Units are powers of 1024, tried from the largest down: 1572864 bytes read "1.5 Mo".
  constexpr std::int64_t ko = 1024, mo = ko * 1024, go = mo * 1024;
  const double x = static_cast<double>(octets);
  if (octets >= go) return fmt::format("{:.1f} Go", x / go);
  if (octets >= mo) return fmt::format("{:.1f} Mo", x / mo);
  if (octets < ko) return fmt::format("{} octets", octets);
  return fmt::format("{:.0f} Ko", x / ko);
}

std::int64_t pourcent(double fraction) {
  // Adding 0.5 before cutting rounds a half upwards: 0.125 gives 13.
  const double x = std::trunc(fraction * 100 + 0.5);
  if (std::isnan(x)) return 0;
  // Kept inside 64 bits: a certainty comes from outside and may be anything.
  if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

namespace {

// The decision once the file is known to be neither sensitive, nor in an excluded
// folder, nor in an application's folder: it depends on its age, nature and certainty.
Verdict deciderSelonNature(Temps date, const model::Fichier& f, const Politique& p);

}  // namespace

// The first rule that applies wins, so a sensitive file is reported as sensitive even inside an
// excluded or an application's folder. The date is a parameter, which lets a decision be computed
// for another moment than now.
Verdict DeciderA(Temps date, const model::Fichier& f, const model::Dossier& d, const Politique& p) {
  if (f.Sensible) {
    if (f.MotifsSensibles.empty())
      return {std::string(model::DecisionSensible), "Ce fichier contient une donnée personnelle : il reste sur place et son contenu n'est "
                          "jamais envoyé à l'extérieur."};
    std::string liste;
    for (const auto& m : f.MotifsSensibles) liste += (liste.empty() ? "" : ", ") + m;
    return {std::string(model::DecisionSensible), fmt::format("Ce fichier contient une donnée personnelle ({}) : il reste sur place et son "
                                    "contenu n'est jamais envoyé à l'extérieur.",
                                    liste)};
  }

  // The folder recorded with the file is preferred; the path is cut up when that field is empty.
  const std::string dossier = f.Dossier.empty() ? dossierDuChemin(f.Chemin) : f.Dossier;
  if (const auto [exclu, motif] = p.DossierExclu(dossier); exclu)
    return {std::string(model::DecisionGarder), fmt::format("Ce dossier est exclu de l'archivage par votre politique (règle « {} »).", motif)};

  if (d.Decision_ == model::DecisionDependant || d.Applicatif)
    return {std::string(model::DecisionDependant), d.Motif.empty() ? std::string(kEnsembleApplicatif) : d.Motif};
  return deciderSelonNature(date, f, p);
}

namespace {

// The order of the tests decides the outcome: retention comes before the reading state, so an
// unread file that must be kept is kept, and certainty comes last, so it matters just for files
// that would otherwise be archived.
Verdict deciderSelonNature(Temps date, const model::Fichier& f, const Politique& p) {
  if (auto [incoherente, phrase] = dateIncoherente(date, f); incoherente) return {std::string(model::DecisionADecider), std::move(phrase)};

  const Duree age = ageEffectifA(date, f);
  const Duree conservation = p.DureeConservation(f.Etiquette);
  // A duration of zero means no obligation, and then the margin does not count either. With ten
  // years of retention, an invoice aged ten and a half is still kept, because its limit is eleven.
  if (conservation > Duree::zero() && age < conservation + margeExercice(f.Etiquette))
    return {std::string(model::DecisionGarder), fmt::format("Ce document ({}) doit être conservé {} ; il en a {}. Il reste à disposition "
                                  "immédiate.",
                                  libelleEtiquette(f.Etiquette), enAnnees(conservation), enAnnees(age))};

  if (const std::string etat = Lecture(f); !etat.empty())
    return {std::string(model::DecisionADecider), fmt::format("Le contenu de ce fichier n'a pas pu être lu ({}). Son texte n'a donc jamais "
                                     "pu être vérifié : il vous est soumis plutôt qu'archivé.",
                                     minuscules(LibelleLecture(etat)))};

  const Duree ageMinimum = p.AgeMinimum();
  if (ageMinimum > Duree::zero() && age < ageMinimum)
    return {std::string(model::DecisionGarder),
            fmt::format("Ce fichier a encore servi il y a {} : il travaille et reste sur place.", enAnnees(age))};

  // The comparison is strict: a file of exactly the minimum size goes on to the next test. The
  // same holds for the certainty threshold below.
  if (f.Taille < p.TailleMinimaleOctets)
    return {std::string(model::DecisionGarder), fmt::format("Ce fichier est trop petit ({}) pour que son déplacement économise quoi que ce soit.",
                                  enOctets(f.Taille))};

  if (f.Certitude < p.SeuilCertitude)
    return {std::string(model::DecisionADecider), fmt::format("La nature de ce fichier n'est pas assez sûre ({} % de certitude, seuil de {} %) "
                                     ": il vous est soumis.",
                                     pourcent(f.Certitude), pourcent(p.SeuilCertitude))};

  return {std::string(model::DecisionArchiver), fmt::format("Ce document ({}) n'a plus servi depuis {} et n'est soumis à aucune obligation de "
                                  "conservation : proposé à l'archivage ({} libérés).",
                                  libelleEtiquette(f.Etiquette), enAnnees(age), enOctets(f.Taille))};
}

}  // namespace

Verdict Decider(const model::Fichier& f, const model::Dossier& d, const Politique& p) {
  return DeciderA(static_cast<Temps>(std::time(nullptr)), f, d, p);
}

// The returned function shares ownership of the table, so it stays valid after the list of folders
// is gone, and copying it does not copy the table. An unknown folder gives a default Dossier.
std::function<model::Dossier(std::string_view)> DossierDe(const std::vector<model::Dossier>& dossiers) {
  auto table = std::make_shared<std::unordered_map<std::string, model::Dossier>>();
  // Paths are normalised here and again at lookup, so that two spellings of a folder meet. If two
  // entries share a normalised path, the later one replaces the earlier.
  for (const auto& d : dossiers) (*table)[normaliser(d.Chemin)] = d;
  return [table](std::string_view chemin) {
    const auto it = table->find(normaliser(chemin));
    return it != table->end() ? it->second : model::Dossier{};
  };
}

// Works on its own copy of the list and returns it in the same order; a caller that no longer
// needs its list can move it in.
std::vector<model::Fichier> Appliquer(std::vector<model::Fichier> fichiers,
                                      const std::vector<model::Dossier>& dossiers, const Politique& p) {
  const auto dossierDe = DossierDe(dossiers);
  for (auto& f : fichiers) {
    auto v = Decider(f, dossierDe(f.Dossier), p);
    f.Decision_ = std::move(v.Decision);
    f.Motif = std::move(v.Motif);
    f.Etat_ = model::EtatQualifie;
  }
  return fichiers;
}

namespace {

// Finds the folder the same way as DeciderA, so that both reach the same answer on exclusion.
bool dossierDuFichierExclu(const Politique& p, const model::Fichier& f) {
  return p.DossierExclu(f.Dossier.empty() ? dossierDuChemin(f.Chemin) : f.Dossier).first;
}

}  // namespace

// Tells whether the nature or the certainty can change the decision, by trying them and stopping
// at the first difference. One reference serves both dates, so a decision that changes between
// them also answers true. With an empty list nothing is tried and the answer is false.
bool Politique::NatureDecide(const model::Fichier& f, const model::Dossier& d, Temps date, Duree horizon,
                             const std::vector<std::string>& natures) const {
  // Natures with the same duration and margin lead to the same decision: try one each.
  std::vector<std::string_view> gardees;
  // If two natures both have ten years and a one-year margin, the second is skipped. The kept
  // names are views into `natures`, which outlives them.
  std::set<std::pair<Duree::rep, Duree::rep>> paires;
  for (const auto& n : natures)
    if (paires.emplace(DureeConservation(n).count(), margeExercice(n).count()).second) gardees.push_back(n);

  std::vector<Temps> dates{date};
  if (horizon > Duree::zero()) dates.push_back(plus(date, horizon));

  // A sensitive file, an excluded folder or an application's folder decide alone:
  // no nature changes that (checked once, not for every nature tried).
  if (f.Sensible) return false;
  if (dossierDuFichierExclu(*this, f)) return false;
  // These three exits mirror the first rules of DeciderA, which the loop below bypasses by calling
  // deciderSelonNature directly. A rule added there before the nature is looked at needs its
  // counterpart here.
  if (d.Decision_ == model::DecisionDependant || d.Applicatif) return false;

  std::optional<model::Decision> reference;
  // The trials overwrite the label and the certainty of this copy; the caller's file stays as it
  // was.
  model::Fichier copie = f;
  for (const Temps t : dates)
    for (const auto nature : gardees)
      for (const double certitude : {0.0, 1.0}) {
        copie.Etiquette.assign(nature);
        copie.Certitude = certitude;
        // With a threshold of 0.7, a file that passes the other tests is submitted at certainty 0
        // and archived at 1, so the answer is true.
        const model::Decision decision = deciderSelonNature(t, copie, *this).Decision;
        if (!reference)
          reference = decision;
        else if (decision != *reference)
          return true;
      }
  return false;
}

}  // namespace sorvane::rules
