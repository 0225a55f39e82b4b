// The ZIP package readers' own pieces: the guard against packages built to
// exhaust memory, the choice of parts, the walk that gathers the character
// data of chosen XML elements, and the raw text of an OOXML or OpenDocument
// package before normalisation.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extract/source.h"
#include "extract/xml.h"
#include "extract/zip.h"
#include "model/model.h"

namespace sorvane::extract {

// Largest declared sum of uncompressed sizes of a package (equal is allowed).
inline constexpr std::uint64_t kSommeMax = 4294967296ULL;
// Most decompressed bytes read from one part, and the part size over which a part is abnormal.
inline constexpr std::uint64_t kPartieMax = 16777216ULL;
// Most OOXML parts read.
inline constexpr std::size_t kPartiesMax = 24;
// Most bytes of an OpenDocument manifest searched.
inline constexpr std::size_t kManifesteMax = 1048576;

// True when an entry's declared sizes are abnormal: over 16 MiB, or over 1 MiB
// and compressed more than 1000 to 1.
bool bombe(const EntreeZip& e);

// The entries whose name passes the test, sorted by name in byte order.
std::vector<const EntreeZip*> choisir(const PaquetZip& p, const std::function<bool(std::string_view)>& test);

// Appends to `recueil` the character data inside text elements, and a space
// at each start and end of a separator element (elements matched by local
// name), until the part ends, an XML error occurs or `recueil` holds `plafond` bytes.
void texteXML(const LecteurXML::Remplir& partie, std::span<const std::string_view> textes,
              std::span<const std::string_view> separateurs, std::string& recueil, std::size_t plafond);

// The raw text of a package, or the reason it has none.
struct Brut {
  std::string texte;
  std::string_view raison;  // empty when the package was read (a static reason code otherwise)
};

// The raw text of an OOXML package read by its extension (".docx", ".pptx", ".xlsx" and their macro forms).
Brut brutOOXML(const Source& r, std::int64_t taille, std::string_view extension, int limite);
// The raw text of an OpenDocument package's "content.xml".
Brut brutODF(const Source& r, std::int64_t taille, int limite);

// Six times the limit (a limit of 0 or below counting as 4000): the raw text a reader gathers.
std::size_t plafondBrut(int limite);
// The extract of a package's raw text: normalised with the limit, or its reason.
model::Extrait conclure(const Brut& b, int limite);

}  // namespace sorvane::extract
