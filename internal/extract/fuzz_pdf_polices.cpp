// A libFuzzer entry over the PDF font pieces read from a stream: the first
// byte chooses a ToUnicode map, a code-to-CID map, a TrueType/OpenType
// program, a bare 'cmap' table or a Type 1 program's encoding; the rest is the stream. The maps then
// decode the stream's own bytes as codes, whose text must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "extract/fuzz_commun.h"
#include "extract/pdf_polices.h"
#include "texte/texte.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace sorvane::extract;
  if (taille < 1) return 0;
  const std::uint8_t choix = donnees[0];
  const std::span<const std::uint8_t> b(donnees + 1, taille - 1);
  // The stream's first bytes taken as codes, then as the string of one code per byte pair.
  const octetsPDF codes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 4096)));
  fuzz::parcourir([&] {
    switch (choix % 5) {
      case 0: {
        cmap c;
        c.analyser(b);
        const auto [t, ratio] = c.decoder({codes, octetsPDF{}, codes});
        if (!sorvane::texte::utf8Valide(t)) fuzz::echec("texte de ToUnicode en UTF-8 invalide");
        if (ratio < 0.0 || ratio > 1.0) fuzz::echec("part de codes connus hors de [0, 1]");
        policeDoc p;
        p.deuxOctets = true;
        p.unicode = std::move(c);
        std::u32string s;
        p.decoder(codes, s);
        if (p.resolus > p.total) fuzz::echec("plus de codes résolus que de codes lus");
        break;
      }
      case 1: {
        auto carte = analyserCMapCID(b);
        if (!carte) break;
        policeDoc p;
        p.deuxOctets = true;
        p.tailleCode = carte->second;
        p.codeCID = std::move(carte->first);
        // Glyphs for the low CIDs, so that the map decides what is resolved.
        p.glyphes.emplace();
        for (std::uint16_t g = 0; g < 256; ++g) p.glyphes->emplace(g, U'a');
        std::u32string s;
        p.decoder(codes, s);
        if (p.resolus > p.total) fuzz::echec("plus de codes résolus que de codes lus");
        break;
      }
      case 2:
      case 3: {
        auto g = (choix % 5 == 2) ? lirePoliceTT(b) : inverserCmap(b);
        if (!g) break;
        for (const auto& [glyphe, c] : *g)
          if (!caractereUtile(c)) fuzz::echec("glyphe " + std::to_string(glyphe) + " vers un caractère inutile");
        break;
      }
      case 4: {
        // Decoding through the program's encoding stays within the table.
        if (auto t = encodageType1(b)) {
          policeDoc p;
          p.simple = *t;
          std::u32string s;
          p.decoder(codes, s);
          if (p.resolus > p.total) fuzz::echec("plus de codes résolus que de codes lus");
        }
        break;
      }
    }
  });
  return 0;
}
