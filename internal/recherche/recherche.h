// The search index of the inventory: what each file's row holds, which words
// become themes, the complete rebuild beside the live tables, the in-place
// update after an analysis or a qualification, and the background rebuild with
// its progress. Builds and updates of one index never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "store/store.h"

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

// Rebuilds the whole search index and swaps it in; gives the new state.
Resultat<store::EtatRecherche> Reindexer(std::stop_token arret, const store::Store& s, const Progres& progres = {});
// Brings the rows of the given files up to date, or rebuilds when the index is
// missing, of another version, or when more than a fifth of the files changed.
Resultat<void> MettreAJour(std::stop_token arret, const store::Store& s, const std::vector<std::int64_t>& ids);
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

}  // namespace sorvane::recherche
