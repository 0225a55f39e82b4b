// French word handling of the search: folding, cutting into words, the shared
// stop words, a light plural stemmer and the bounded edit distance. Index terms
// and query terms go through the same steps so that they meet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sorvane::francais {

// The text lower-cased, accents removed, ligatures spelt out and every
// apostrophe made plain; invalid UTF-8 becomes U+FFFD.
std::string Plier(std::string_view s);

// The folded words of a text in order: runs of letters or runs of digits,
// elided articles ("l'", "qu'") dropped.
std::vector<std::string> Decouper(std::string_view s);

// The stem of one folded word (plural "s", "x", "aux", "eaux" removed).
std::string Racine(std::string_view mot);

// The index words of a text: its words without stop words, each stemmed.
std::vector<std::string> Mots(std::string_view s);

// The edit distance of two words (transpositions counted as one) when it is at
// most `borne`; a larger value when it is not.
int Distance(std::string_view a, std::string_view b, int borne);

// The set of the folded forms of words separated by white space.
std::unordered_set<std::string> ensemble(std::string_view mots);

// The one stop-word set of the search, in folded form.
const std::unordered_set<std::string>& MotsVides();
// Whether a folded word is a stop word.
bool EstMotVide(std::string_view mot);

// Whether a code point is a Unicode letter (L*) or a decimal digit (Nd).
bool EstLettre(std::int32_t cp);
bool EstChiffre(std::int32_t cp);

}  // namespace sorvane::francais
