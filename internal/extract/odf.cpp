#include <array>

#include "extract/lecteurs.h"
#include "extract/ooxml.h"

namespace sorvane::extract {

namespace {

constexpr std::array<std::string_view, 1> kTextesODF = {"body"};
constexpr std::array<std::string_view, 11> kSepODF = {"p",         "h",          "s",         "tab",
                                                      "line-break", "table-cell", "table-row", "page",
                                                      "list-item",  "frame",      "note-citation"};

// Whether the first MiB of the manifest mentions encryption; a manifest that
// cannot be opened, or fails while read, answers with what was read.
bool manifesteChiffre(const PaquetZip& p, const EntreeZip& m) {
  auto f = p.ouvrirEntree(m, kManifesteMax);
  if (!f) return false;
  std::string octets;
  std::array<char, 16384> tampon;
  while (octets.size() < kManifesteMax) {
    std::size_t n = f->lire(tampon);
    if (n == 0) break;
    octets.append(tampon.data(), n);
  }
  return octets.find("encryption-data") != std::string::npos;
}

}  // namespace

model::Extrait extraireODF(const Source& r, std::int64_t taille, int limite) {
  return conclure(brutODF(r, taille, limite), limite);
}

Brut brutODF(const Source& r, std::int64_t taille, int limite) {
  auto p = PaquetZip::ouvrir(r, taille);
  if (!p || p->entrees().empty()) return {{}, kCorrompu};
  std::uint64_t somme = 0;
  const EntreeZip* contenu = nullptr;
  const EntreeZip* manifeste = nullptr;
  for (const auto& e : p->entrees()) {
    somme = e.taille > UINT64_MAX - somme ? UINT64_MAX : somme + e.taille;
    if (e.nom == "content.xml") contenu = &e;
    else if (e.nom == "META-INF/manifest.xml") manifeste = &e;
  }
  if (somme > kSommeMax) return {{}, kArchiveAnormale};
  if (manifeste != nullptr && !bombe(*manifeste) && manifesteChiffre(*p, *manifeste)) return {{}, kProtege};
  if (contenu == nullptr) return {{}, kCorrompu};
  if (bombe(*contenu)) return {{}, kArchiveAnormale};
  auto f = p->ouvrirEntree(*contenu, kPartieMax);
  if (!f) return {{}, kCorrompu};
  Brut b;
  texteXML([&f](std::span<char> d) { return f->lire(d); }, kTextesODF, kSepODF, b.texte, plafondBrut(limite));
  return b;
}

}  // namespace sorvane::extract
