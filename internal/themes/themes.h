// What a file's folder path and name say beyond their plain words: the person
// names (which never become themes), the theme candidates counted by the index
// builder, and the dates written in names and folders, as local-time intervals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::themes {

// One theme candidate of a path.
struct Candidat {
  std::string Cle;      // stem of the folded word: the candidate's identity
  std::string Libelle;  // the word as written, lower-cased, accents kept
  bool DuNom = false;   // from the file name rather than a folder
};

// Precisions of a date.
inline constexpr std::string_view kJour = "jour";
inline constexpr std::string_view kMois = "mois";
inline constexpr std::string_view kAnnee = "annee";

// A date read from a path: local-time instants in Unix seconds, `De` included
// and `A` excluded, with its precision.
struct Date {
  std::int64_t De = 0;
  std::int64_t A = 0;
  std::string_view Precision;
};

// The stems of the person names of the folder parts, then of the name, in the
// order found, duplicates kept.
std::vector<std::string> Personnes(std::string_view dossier, std::string_view nom);

// The theme candidates of a path, each key once, folders from the root down
// and then the name.
std::vector<Candidat> Candidats(std::string_view dossier, std::string_view nom);

// The date written in a file name without its extension.
std::optional<Date> DateDuNom(std::string_view nom);
// The date of the deepest folder of a path that holds one.
std::optional<Date> DateDuDossier(std::string_view dossier);

// Local midnight of a day, in Unix seconds.
std::int64_t MinuitLocal(int annee, int mois, int jour);
// 1 January of `annee` to the next 1 January.
Date AnneeEntiere(int annee);
// The month interval; none outside the years 1980 to 2040 or months 1 to 12.
std::optional<Date> Mois(int annee, int mois);
// The month number of a folded month name ("janvier", "fevr", "sept"), 0 for none.
int MoisNomme(std::string_view mot);

}  // namespace sorvane::themes
