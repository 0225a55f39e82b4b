// A libFuzzer entry over the ZIP packages: every input is read as a Word,
// Excel and PowerPoint package and as an OpenDocument package.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "extract/fuzz_commun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const SourceMemoire source(std::span<const std::uint8_t>(donnees, taille));
  for (const std::string_view ext : {".docx", ".xlsx", ".pptx"})
    fuzz::verifier([&] { return extraireOOXML(source, source.taille(), ext, kLimiteParDefaut); }, kLimiteParDefaut);
  fuzz::verifier([&] { return extraireODF(source, source.taille(), kLimiteParDefaut); }, kLimiteParDefaut);
  return 0;
}
