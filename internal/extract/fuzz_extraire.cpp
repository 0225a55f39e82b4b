// A libFuzzer entry over the dispatch: the first byte chooses the extension,
// the rest is the file. Built only with clang (-fsanitize=fuzzer).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "extract/lecteurs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  static constexpr std::string_view kExts[] = {".txt", ".rtf", ".html", ".doc", ".docx", ".xls", ".odt",
                                               ".pdf", ".pst", ".msg", "", ".xyz"};
  if (taille == 0) return 0;
  const std::string_view ext = kExts[donnees[0] % std::size(kExts)];
  const std::span<const std::uint8_t> fichier(donnees + 1, taille - 1);
  const SourceMemoire source(fichier);
  const int limite = 1 + static_cast<int>(donnees[0]) * 16;
  const auto e = sousFilet(source, source.taille(), ext, fichier.first(std::min<std::size_t>(fichier.size(), 512)), limite);
  if (e.Texte.size() > static_cast<std::size_t>(limite)) __builtin_trap();
  return 0;
}
