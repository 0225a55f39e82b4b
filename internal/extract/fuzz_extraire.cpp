// A libFuzzer entry over the dispatch under its crash net: the first byte
// chooses the extension, the second the limit, the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "extract/fuzz_commun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  static constexpr std::string_view kExts[] = {".txt", ".rtf", ".html", ".doc", ".docx", ".xls", ".odt", ".pdf",
                                               ".pst", ".msg", "",      ".xyz", ".ppt",  ".xlsx", ".pptx", ".ods"};
  if (taille < 2) return 0;
  const std::string_view ext = kExts[donnees[0] % std::size(kExts)];
  const int limite = 1 + static_cast<int>(donnees[1]) * 32;
  const std::span<const std::uint8_t> fichier(donnees + 2, taille - 2);
  const SourceMemoire source(fichier);
  const auto tete = fichier.first(std::min<std::size_t>(fichier.size(), 512));
  fuzz::verifier([&] { return sousFilet(source, source.taille(), ext, tete, limite); }, limite);
  return 0;
}
