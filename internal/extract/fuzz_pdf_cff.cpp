// A libFuzzer entry over the built-in encoding of a bare CFF font program:
// the input is the program. Two readings must agree, a table must hold some
// character, and decoding the program's own first bytes through it must stay
// within the codes read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "extract/fuzz_commun.h"
#include "extract/pdf_polices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const std::span<const std::uint8_t> b(donnees, taille);
  fuzz::parcourir([&] {
    const auto t = encodageCFF(b);
    if (t != encodageCFF(b)) fuzz::echec("deux lectures différentes");
    if (!t) return;
    if (std::all_of(t->begin(), t->end(), [](char32_t c) { return c == 0; })) fuzz::echec("table sans caractère");
    policeDoc p;
    p.simple = *t;
    std::u32string s;
    p.decoder(b.first(std::min<std::size_t>(b.size(), 4096)), s);
    if (p.resolus > p.total || s.size() > static_cast<std::size_t>(p.total)) fuzz::echec("plus de caractères que de codes");
  });
  return 0;
}
