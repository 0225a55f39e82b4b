// A libFuzzer entry over the PDF stream filters: the first byte chooses the
// filter, the second its predictor parameters, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "extract/fuzz_commun.h"
#include "extract/pdf.h"

// Each input takes two roads over the same bytes: `unFiltre` alone with parameters built from the
// second byte, then `derouleFiltres` over a dictionary that names two filters. The decoded bytes
// are dropped, so no output is compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  static constexpr std::string_view kFiltres[] = {"FlateDecode",    "LZWDecode",       "ASCII85Decode",
                                                  "ASCIIHexDecode", "RunLengthDecode", "Fl",
                                                  "LZW",            "A85",             "AHx"};
  if (taille < 2) return 0;
  const std::string_view filtre = kFiltres[donnees[0] % std::size(kFiltres)];
  const std::uint8_t p = donnees[1];
  const std::span<const std::uint8_t> b(donnees + 2, taille - 2);
  fuzz::parcourir([&] {
    dicoPDF params;
    static constexpr std::int64_t kPredicteurs[] = {1, 2, 10, 11, 12, 13, 14, 15};
    // The bits of p are split 3, 3, 1 and 1: 0xCB gives predictor 11, 4 columns, 3 colours and 8
    // bits. When the low three bits are 0, a null pointer is passed below instead of predictor 1.
    params.mettre("Predictor", valeurPDF(kPredicteurs[p & 7]));
    params.mettre("Columns", valeurPDF(static_cast<std::int64_t>(1 + ((p >> 3) & 7) * 3)));
    params.mettre("Colors", valeurPDF(static_cast<std::int64_t>(1 + ((p >> 6) & 1) * 2)));
    params.mettre("BitsPerComponent", valeurPDF(static_cast<std::int64_t>((p >> 7) ? 8 : 4)));
    (void)unFiltre(b, filtre, (p & 7) ? &params : nullptr, nullptr);
    dicoPDF d;
    // The chosen filter comes first, so its output is what FlateDecode then receives.
    d.mettre("Filter", valeurPDF(listePDF{valeurPDF(nomPDF{std::string(filtre)}), valeurPDF(nomPDF{"FlateDecode"})}));
    (void)derouleFiltres(b, d, nullptr);
  });
  return 0;
}
