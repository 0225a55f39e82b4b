// The retention policy and the per-file decision: the policy record and its
// loading, the decision with its French reason sentences, the labels of natures,
// motifs, reading states and sources, and the reading back of stored reasons.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "erreur/erreur.h"
#include "model/model.h"

namespace sorvane::rules {

// Durations derived from the policy: signed 64-bit nanoseconds.
using Duree = std::chrono::nanoseconds;
inline constexpr Duree kJour = std::chrono::hours(24);
// A year of retention: 365.25 days.
inline constexpr Duree kAn = std::chrono::seconds(31'557'600);
// Bounds that keep every derived duration inside 64-bit nanoseconds.
inline constexpr std::int64_t kJoursMax = 73'000;
inline constexpr std::int64_t kAnsMax = 200;

// ---- Labels, legal bases, reading states -------------------------------------------

// One labelled field of a reason read back.
struct Champ {
  std::string L;
  std::string V;
};

// A reason read back: a rule code and its labelled fields, "Règle" first.
struct Regle {
  std::string Code;
  std::vector<Champ> Champs;
};

// {"l", "v"} and {"code", "champs"}; an empty field list is written null.
void to_json(nlohmann::ordered_json& j, const Champ& c);
void to_json(nlohmann::ordered_json& j, const Regle& r);

using Table = std::map<std::string, std::string, std::less<>>;

// The labels of the 51 nature codes.
const Table& LibellesNatures();
// The labels of the 15 personal-data motif codes.
const Table& LibellesMotifs();
// The labels of the 21 reading states.
const Table& LibellesLectures();
// The legal basis of the 33 natures that have one.
const Table& Fondements();

// The normalised label key: lower case, words split at " ", "-", "_", joined with "_".
std::string cleEtiquette(std::string_view etiquette);
// The legal basis of a nature, empty when it has none.
std::string Fondement(std::string_view nature);
// The label of a nature code ("Non classé" when empty, "Nature non répertoriée" when unknown).
std::string LibelleNature(std::string_view code);
// The label of a motif code, or "Motif non répertorié".
std::string LibelleMotif(std::string_view code);
// The label of a reading state, or "Non renseigné".
std::string LibelleLecture(std::string_view etat);
// The reading state whose label equals the text without regard to case.
std::optional<std::string> cleDeLibelleLecture(std::string_view libelle);
// The label of a nature's source; `lus` is the number of files read for a folder sample.
std::string LibelleSourceNature(std::string_view source, int lus);
// The reading state that keeps a file from automatic archiving, or empty.
std::string Lecture(const model::Fichier& f);
// True for the lower-case media and program extensions that never carry text.
bool SansTexteParNature(std::string_view extension);
// The short form of a legal basis ("Art. L123-22 C. com.").
std::string FondementCourt(std::string_view fondement);
// The label of a nature as a reason sentence writes it.
std::string natureDePhrase(std::string_view nature);
// A readable folder name for an exclusion pattern.
std::string dossierDuMotif(std::string_view motif);
// A size as written in a sentence, its first "." turned into ",".
std::string tailleDePhrase(std::string_view taille);
// Reads a stored reason sentence back as a rule with labelled fields.
Regle Lire(std::string_view phrase);

// ---- Retention policy ------------------------------------------------------------

// Settings of the classification service.
struct ReglagesDov {
  double PlafondDollars = 0;
  std::int64_t HorizonJours = 0;
  std::int64_t ExtraitCaracteres = 0;
  bool ParDossier = false;
};

// How an archive destination is described on a file card.
struct Destination {
  std::string Support;
  std::string Delai;
};

// The retention policy: every rule the per-file decision applies. Never
// changed once loaded, so any number of threads may read it.
struct Politique {
  std::string Nom;
  std::map<std::string, std::int64_t, std::less<>> Conservation;  // label key -> years
  std::int64_t ConservationDefautAns = 0;
  double SeuilCertitude = 0;
  std::vector<std::string> DossiersExclus;
  std::int64_t AgeMinimumJours = 0;
  std::int64_t TailleMinimaleOctets = 0;
  bool IBANSeulBloque = false;
  std::map<std::string, std::vector<std::string>, std::less<>> Cloisonnement;
  std::map<std::string, Destination, std::less<>> Destinations;
  ReglagesDov Dov;

  // Checks the bounds of the policy; the first failure is returned.
  Resultat<void> Valider() const;
  // The minimum age, clamped to 0..73000 days.
  Duree AgeMinimum() const;
  // The keeping duration of a label, clamped to 0..200 years.
  Duree DureeConservation(std::string_view etiquette) const;
  // Whether a folder is excluded, and the pattern as the policy writes it.
  std::pair<bool, std::string> DossierExclu(std::string_view dossier) const;
  // Whether some nature of the list, or some certainty, changes the file's decision
  // at `date` or at `date` + `horizon`.
  bool NatureDecide(const model::Fichier& f, const model::Dossier& d, model::Temps date, Duree horizon,
                    const std::vector<std::string>& natures) const;
};

// {"nom", "conservation_ans", ...} in the record's order; "cloisonnement" and
// "destinations" left out when empty.
void to_json(nlohmann::ordered_json& j, const Politique& p);

// The nine strong personal-data motifs.
const std::set<std::string, std::less<>>& MotifsForts();

// The built-in policy "Politique française prudente", fresh at each call.
Politique PolitiqueParDefaut();

// A loaded policy: on any failure the built-in policy and the error.
struct PolitiqueLue {
  Politique politique;
  std::optional<Erreur> erreur;
};
// Reads a policy from the bytes of a JSON file.
PolitiqueLue ChargerPolitique(std::string_view octets);
// Reads a policy file.
PolitiqueLue ChargerPolitiqueFichier(const std::string& chemin);

// The folder key of a path: trimmed, "\" as "/", lower case, no trailing "/".
std::string normaliser(std::string_view chemin);
// Whether the whole text matches the shell-style pattern; a malformed pattern
// matches by equality.
bool correspond(std::string_view motif, std::string_view texte);
// The same, with the malformed pattern reported as an error.
Resultat<bool> essayerMotif(std::string_view motif, std::string_view texte);
// True when the motifs hold "iban" or "rib" and no strong motif.
bool IBANSeul(const std::vector<std::string>& motifs);

// ---- Per-file decision -----------------------------------------------------------

// A decision and the sentence that says why.
struct Verdict {
  model::Decision Decision;
  std::string Motif;
};

// Decides one file at a date (Unix seconds). Pure.
Verdict DeciderA(model::Temps date, const model::Fichier& f, const model::Dossier& d, const Politique& p);
// Decides one file now.
Verdict Decider(const model::Fichier& f, const model::Dossier& d, const Politique& p);
// Each file decided (decision, reason, stage "qualifie"), each with its own
// folder record: files given as a temporary are decided in place rather than
// copied whole.
std::vector<model::Fichier> Appliquer(std::vector<model::Fichier> fichiers,
                                      const std::vector<model::Dossier>& dossiers, const Politique& p);
// A lookup from a folder path to its record (an empty record when unknown).
std::function<model::Dossier(std::string_view)> DossierDe(const std::vector<model::Dossier>& dossiers);

// The file's reference date and whether it is usable.
std::pair<model::Temps, bool> DateReference(const model::Fichier& f);
// The file's age at a date (0 when its date is unusable or later).
Duree ageEffectifA(model::Temps date, const model::Fichier& f);
// Whether the file's date cannot give an age, and the sentence saying so.
std::pair<bool, std::string> dateIncoherente(model::Temps date, const model::Fichier& f);
// One year for the natures kept per fiscal year, else 0.
Duree margeExercice(std::string_view etiquette);

// A label as sentences write it ("type non identifié" when empty).
std::string libelleEtiquette(std::string_view etiquette);
// A duration as "10 ans", "12 mois", "2 jours" or "moins d'un jour".
std::string enAnnees(Duree d);
// A size as "1.5 Go", "1.5 Mo", "64 Ko" or "12 octets".
std::string enOctets(std::int64_t octets);
// A fraction as a whole percentage, rounded half up.
std::int64_t pourcent(double fraction);

// ---- Typed reading of a JSON settings object, with French messages (the
// policy files and the cost file)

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
