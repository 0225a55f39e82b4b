// A libFuzzer entry over the PDF text roads: the first byte chooses the
// limit, the rest is the file, read by the PDF entry (page text, then the raw
// scan and its candidates) and, when it opens, by the page text alone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extract/fuzz_commun.h"
#include "extract/lecteurs.h"
#include "extract/pdf_texte.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  if (taille < 1) return 0;
  const int limite = 1 + static_cast<int>(donnees[0]) * 16;
  const SourceMemoire source(std::span<const std::uint8_t>(donnees + 1, taille - 1));
  fuzz::verifier([&] { return extrairePDF(source, source.taille(), limite); }, limite);
  fuzz::parcourir([&] {
    auto doc = ouvrirPDF(source, source.taille());
    if (!doc) return;
    auto [texte, ok] = texteStructure(*doc, limite);
    if (!ok && !texte.empty()) fuzz::echec("texte rendu d'une lecture en échec");
    if (texte.size() > static_cast<std::size_t>(limite)) fuzz::echec("texte au-delà de la limite");
  });
  return 0;
}
