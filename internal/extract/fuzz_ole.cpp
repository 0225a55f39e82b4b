// A libFuzzer entry over the compound file container: the directory walked
// from the root, every stream read (at most 1 MiB each), then the routing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "extract/fuzz_commun.h"
#include "extract/ole.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const SourceMemoire source(std::span<const std::uint8_t>(donnees, taille));
  fuzz::parcourir([&] {
    auto f = ouvrirOLE(source, source.taille());
    if (!f) return;
    std::vector<bool> vu(f->dir().size());
    std::vector<int> pile{0};
    while (!pile.empty()) {
      const int i = pile.back();
      pile.pop_back();
      if (i < 0 || static_cast<std::size_t>(i) >= vu.size() || vu[static_cast<std::size_t>(i)]) continue;
      vu[static_cast<std::size_t>(i)] = true;
      (void)f->lirePartiel(i, 1 << 20);
      for (int e : f->enfants(i)) pile.push_back(e);
    }
  });
  fuzz::verifier([&] { return extraireOLE(source, source.taille(), kLimiteParDefaut); }, kLimiteParDefaut);
  return 0;
}
