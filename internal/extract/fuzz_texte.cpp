// A libFuzzer entry over the text reader: every input is read as plain text,
// as HTML and as RTF.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "extract/fuzz_commun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const SourceMemoire source(std::span<const std::uint8_t>(donnees, taille));
  for (const std::string_view ext : {".txt", ".html", ".rtf"})
    fuzz::verifier([&] { return extraireTexte(source, source.taille(), ext, kLimiteParDefaut); }, kLimiteParDefaut);
  return 0;
}
