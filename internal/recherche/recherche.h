// The search index of the inventory: what each file's row holds, which words
// become themes, the complete rebuild beside the live tables, the in-place
// update after an analysis or a qualification, and the background rebuild with
// its progress. Builds and updates of one index never interleave.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/store.h"
#include "themes/themes.h"

namespace sorvane::recherche {

// The version of the row content; an index of another version is rebuilt.
inline constexpr std::string_view kVersion = "5";

// The progress of a build.
struct Avancement {
  std::string Phase;
  std::int64_t Fait = 0;
  std::int64_t Total = 0;
};

// Called with a phase, a count done and a total each time a batch is finished.
using Progres = std::function<void(std::string_view phase, std::int64_t fait, std::int64_t total)>;

// How a complete build writes. Straight into the live tables (`Directe`), it is
// one transaction; beside them, it commits after `LignesParValidation` rows or
// `OctetsParValidation` bytes of their texts, whichever comes first: each commit
// writes out the full-text table's pending terms and syncs the log, and lets
// the index's other writers in, which wait for the build between two commits
// (a second or two of writing), while searches read the live tables throughout.
struct Limites {
  bool Directe = false;
  std::int64_t LignesParValidation = 50000;
  std::int64_t OctetsParValidation = std::int64_t{64} << 20;
};

// Rebuilds the whole search index and swaps it in; gives the new state.
Resultat<store::EtatRecherche> Reindexer(std::stop_token arret, const store::Store& s, const Progres& progres = {});
// Brings the rows of the given files up to date, or rebuilds when the index is
// missing, of another version, or when more than a fifth of the files changed;
// the rebuild of an inventory of at most 10 000 files is written straight into
// the live tables in one transaction, a larger one beside them and swapped in.
// `parallele` threads make the rows (the same rows whatever their number); the
// index is read and written on the calling thread alone.
Resultat<void> MettreAJour(std::stop_token arret, const store::Store& s, const std::vector<std::int64_t>& ids,
                           int parallele = 1);
// The complete build with its limits given, `parallele` threads making the rows
// (for the tests; `Reindexer` builds beside the live tables on one thread).
Resultat<store::EtatRecherche> ReindexerAvec(std::stop_token arret, const store::Store& s, int parallele,
                                             const Limites& limites, const Progres& progres = {});
// Whether the search index matches the inventory.
Resultat<bool> AJour(const store::Store& s);
// The progress of the running background build, or none with the error of the
// last background build (none when it succeeded or none ran).
std::pair<std::optional<Avancement>, std::optional<Erreur>> Construction(const store::Store& s);
// Starts a background rebuild of an index that is not current, unless one runs.
void Assurer(const store::Store& s);

// The nature field of a file's row, from its nature label.
std::string motsNature(std::string_view etiquette);
// One step of SplitMix64.
std::uint64_t melange(std::uint64_t x);

// ---- The query side: reading a query, correcting its words, the ranked search.

// The page size of a search.
inline constexpr int kParPage = 50;
// Column weights of a match: nom, dossier, themes, nature, contenu.
inline constexpr std::array<double, 5> kPoids = {1.0, 0.8, 0.9, 0.85, 0.6};
// The factor of a corrected word.
inline constexpr double kFacteurCorrige = 0.8;

// One query word.
struct Mot {
  std::string Tape;     // the raw token it comes from
  std::string Racine;   // the stem of the folded word
  std::string Corrige;  // the vocabulary term that replaces it, or empty
  bool Prefixe = false;
  // The full-text match expression of the word: the term quoted, a star for a prefix.
  std::string expression() const;
};

// A period read from a query: local-time instants, start included, end excluded.
struct Periode {
  std::string Texte;  // the raw tokens that gave it
  model::Temps De = 0;
  model::Temps A = 0;
  std::chrono::seconds Marge{0};
  std::string Precision;  // "plage", "saison", "mois", "annee"
};

struct RequeteAnalysee {
  std::string Texte;
  std::vector<Mot> Mots;
  std::vector<std::string> Ignores;  // raw tokens holding stop words
  std::optional<recherche::Periode> Periode;
};

// The console's filters; an empty field (zero time) filters nothing.
struct FiltresRecherche {
  std::string Theme;
  std::string Nature;
  std::string Proprietaire;
  std::string Etat;  // "vivant", "archive" or empty
  model::Temps De = 0;
  model::Temps A = 0;
};

struct ResultatRecherche {
  RequeteAnalysee Requete;  // its words carry their corrections
  std::string Mode;         // "tous", "certains", empty without words
  std::vector<store::TrouveRecherche> Trouves;
  std::int64_t Total = 0;
  std::chrono::nanoseconds Duree{0};
};

// Reads a query: its words, its ignored stop words and its first period.
RequeteAnalysee Analyser(std::string_view texte);
// One page (from 1) of the ranked search of a query, its words corrected
// against the index; any word is enough when all together find nothing.
Resultat<ResultatRecherche> Chercher(const store::Store& s, std::string_view texte,
                                     const std::optional<store::Portee>& portee, int page,
                                     const FiltresRecherche& filtres);
// The percentage shown for a hit.
int Pertinence(const store::TrouveRecherche& t);
// The column names of a match mask, in column order.
std::vector<std::string> Champs(int masque);

// The steps of the query reading, for the tests.
// The raw tokens of a query.
std::vector<std::string> decouperBrut(std::string_view texte);
// The folded form of a raw token, cut after its last apostrophe.
std::string plierJeton(std::string_view brut);
// The year of a folded token (four digits, 1980 to 2040), 0 for none.
int annee(std::string_view jeton);
// The month of a numeric token ("03/2023", "2023-3").
std::optional<themes::Date> moisChiffre(std::string_view jeton);
// The first period of the tokens; marks in `utilises` the tokens it used.
std::optional<Periode> lirePeriode(const std::vector<std::string>& bruts, const std::vector<std::string>& plies,
                                   std::vector<bool>& utilises);
// Corrects one word against the index's vocabulary, in place.
Resultat<void> corriger(const store::Store& s, Mot& m);

// The caches of the query side, per index: the vocabulary and the remembered
// corrections. Dropped by every rebuild and update.
// The cached vocabulary, read from the index on first use.
Resultat<std::shared_ptr<const std::map<std::string, std::int64_t>>> vocabulaire(const store::Store& s);
// A remembered correction (empty text: remembered as having none).
std::optional<std::string> correctionConnue(const store::Store& s, const std::string& cle);
// Remembers a correction while the table holds fewer than 10000 entries.
void retenirCorrection(const store::Store& s, const std::string& cle, const std::string& correction);
// Drops the vocabulary and corrections of the index.
void oublierVocabulaire(const store::Store& s);
// Drops both caches of the index when its search tables were rebuilt or updated
// since the last look, by this process or another one (a scan beside the console).
Resultat<void> suivreIndex(const store::Store& s);

}  // namespace sorvane::recherche
