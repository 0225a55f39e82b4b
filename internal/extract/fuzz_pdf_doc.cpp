// A libFuzzer entry over the PDF document structure: the file opened (its
// cross-reference chain, or its repair), then every known object resolved and
// every stream decoded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "extract/fuzz_commun.h"
#include "extract/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const SourceMemoire source(std::span<const std::uint8_t>(donnees, taille));
  fuzz::parcourir([&] {
    auto doc = ouvrirPDF(source, source.taille());
    if (!doc) return;
    (void)doc->chiffre();
    (void)doc->racine();
    std::vector<std::int64_t> nums;
    for (const auto& [n, off] : doc->positions()) nums.push_back(n);
    for (const auto& [n, ou] : doc->dansStm()) nums.push_back(n);
    for (const std::int64_t n : nums) {
      const valeurPDF v = doc->resoudre(valeurPDF(refPDF{n, 0}));
      if (const fluxPDF* f = v.flux()) (void)doc->contenuFlux(*f);
    }
  });
  return 0;
}
