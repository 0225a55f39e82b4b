// A libFuzzer entry over the Outlook mailbox reader, called straight on the
// store. Its clock stands still, so that both readings meet the same bounds
// and a reading that only the time budget would stop shows as slow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "extract/fuzz_commun.h"
#include "extract/lecteurs.h"
#include "extract/pst.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const SourceMemoire source(std::span<const std::uint8_t>(donnees, taille));
  const HorlogePST arretee = [] { return std::chrono::steady_clock::time_point{}; };
  fuzz::verifier([&] { return extrairePSTAvec(source, source.taille(), kLimiteParDefaut, arretee); },
                 kLimiteParDefaut);
  return 0;
}
