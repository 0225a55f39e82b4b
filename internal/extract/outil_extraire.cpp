// sorvane-extraire: prints the reading reason and the extract of each file
// given, so that every reader can be checked by hand.
//   sorvane-extraire [-l LIMITE] FICHIER...
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "extract/extract.h"

namespace {

int usage() {
  std::fputs("usage : sorvane-extraire [-l LIMITE] FICHIER...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int limite = 0;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "-l") {
    if (i + 1 >= argc) return usage();
    const std::string_view v = argv[i + 1];
    auto [fin, ec] = std::from_chars(v.data(), v.data() + v.size(), limite);
    if (ec != std::errc{} || fin != v.data() + v.size()) {
      std::fprintf(stderr, "erreur : limite invalide : %s\n", argv[i + 1]);
      return 2;
    }
    i += 2;
  }
  if (i >= argc) return usage();
  int code = 0;
  for (; i < argc; ++i) {
    const auto r = sorvane::extract::Extraire(argv[i], limite);
    std::printf("%s\n", argv[i]);
    std::printf("  raison : %s\n", r.extrait.Raison.empty() ? "(aucune)" : r.extrait.Raison.c_str());
    if (r.erreur) {
      std::printf("  erreur : %s\n", r.erreur->message().c_str());
      code = 1;
    }
    std::printf("  octets : %zu\n", r.extrait.Texte.size());
    std::printf("  texte : %s\n", r.extrait.Texte.c_str());
  }
  return code;
}
