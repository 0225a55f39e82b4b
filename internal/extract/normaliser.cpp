// The final normalisation of every extract and the small helpers that build
// an extract from a reason or from raw text.
#include <algorithm>

#include "extract/lecteurs.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

// White space for the normalisation: Unicode White_Space and the Latin-1 controls.
bool estBlanc(std::int32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The letters of a ligature U+FB00 to U+FB06 (`delier`), empty for any other character.
std::string_view delier(std::int32_t c) {
  switch (c) {
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05: case 0xFB06: return "st";
    default: return {};
  }
}

}  // namespace

std::string nettoyer(std::string_view texte, int limite) {
  std::string sortie;
  if (limite <= 0) return sortie;
  const auto cap = static_cast<std::size_t>(limite);
  sortie.reserve(std::min(cap, texte.size()));
  bool espace = false;
  std::size_t i = 0;
  // Writes `morceau` when it fits; false once the cap is reached.
  auto ecrire = [&](std::string_view morceau) {
    if (sortie.size() + morceau.size() > cap) return false;
    sortie += morceau;
    return true;
  };
  while (i < texte.size()) {
    const std::size_t debut = i;
    const std::int32_t c = texte::decoder(texte, i);
    // A run of invalid bytes is one space: as white space, it only sets the flag.
    if (c < 0 || estBlanc(c)) {
      espace = true;
      continue;
    }
    if (c == 0xFEFF || c == 0xFFFD) continue;
    if (espace && !sortie.empty() && !ecrire(" ")) break;
    espace = false;
    std::string_view lettres = delier(c);
    if (lettres.empty()) lettres = texte.substr(debut, i - debut);
    if (!ecrire(lettres)) break;
  }
  while (!sortie.empty() && sortie.back() == ' ') sortie.pop_back();
  return sortie;
}

model::Extrait sansTexte(std::string_view raison) {
  model::Extrait e;
  e.Raison = std::string(raison);
  return e;
}

model::Extrait finir(std::string_view brut, int limite) {
  std::string t = nettoyer(brut, limite);
  if (t.empty()) return sansTexte(kSansTexte);
  model::Extrait e;
  e.Texte = std::move(t);
  e.Extractible = true;
  return e;
}

}  // namespace sorvane::extract
