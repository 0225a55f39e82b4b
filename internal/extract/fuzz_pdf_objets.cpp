// A libFuzzer entry over the PDF object syntax: values read one after the
// other to the end of the input under a budget, their text strings decoded.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extract/fuzz_commun.h"
#include "extract/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  const std::span<const std::uint8_t> b(donnees, taille);
  fuzz::parcourir([&] {
    std::int64_t budget = 100000;
    analyseur a(b, 0, &budget);
    while (!a.fini()) {
      const std::size_t avant = a.pos();
      const valeurPDF v = a.objet();
      if (const octetsPDF* c = v.chaine()) (void)decoderChainePDF(*c);
      (void)v.entier();
      if (a.pos() <= avant) fuzz::echec("l'analyseur n'avance plus");
    }
  });
  return 0;
}
