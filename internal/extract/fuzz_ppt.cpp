// A libFuzzer entry over the PowerPoint presentation reader, called straight on the
// compound file whatever its root streams say.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extract/fuzz_commun.h"
#include "extract/ole.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const SourceMemoire source(std::span<const std::uint8_t>(donnees, taille));
  auto f = fuzz::essayer([&] { return ouvrirOLE(source, source.taille()); });
  if (!f || !*f) return 0;
  fuzz::verifier([&] { return extrairePpt(**f, kLimiteParDefaut); }, kLimiteParDefaut);
  return 0;
}
