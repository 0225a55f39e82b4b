// The PDF byte-level readers: literal and hexadecimal strings, text strings,
// inflation with its fallbacks and bound, and ASCII85.
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf.h"

namespace sorvane::extract {
namespace {

// Pins down the byte-level PDF readers one behaviour at a time, giving each a short input and
// checking the bytes returned and, for strings, the position where reading stopped. The string
// tests run tables of cases, while the inflation tests compress their own data with deflater and
// expect it back whole, cut short or bounded. Byte results go through texte so that they compare
// and print as strings.
std::string texte(const octetsPDF& o) { return std::string(o.begin(), o.end()); }

// Deflated bytes, with the zlib wrapper (fenetre 15) or raw (fenetre -15).
std::string deflater(std::string_view s, int fenetre) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, fenetre, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case for this input, so the single deflate call with Z_FINISH below
  // has room to finish; total_out then trims the excess.
  std::string out(deflateBound(&z, s.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ChainesPDF, LitteralesEtEchappements) {
  struct Cas {
    std::string entree;
    std::string attendu;
    std::size_t pos;  // npos: the end of the input
  };
  // pos counts from the opening parenthesis to just past the closing one. In (\101\0612) an octal
  // escape takes at most three digits, so \061 gives 1 and the 2 stays literal: A12, ending at 11.
  const Cas cas[] = {
      {"(a\\(b\\)c) suite", "a(b)c", 9},
      {"(x(y)z)", "x(y)z", 7},
      {"(\\101\\0612)", "A12", 11},
      {"(\\501)", "A", 6},  // 0501 is 321: only its low byte stays
      {"(\\n\\r\\t\\b\\f)", "\n\r\t\b\f", 12},
      {"(a\\\r\nb)", "ab", 7},
      {"(a\\\nb)", "ab", 6},
      {"(a\\\rb)", "ab", 6},
      {"(\\q\\\\\\))", "q\\)", 8},
      {"(non fermée", "non ferm\xC3\xA9" "e", std::string::npos},
      {"(ab\\", "ab", std::string::npos},
  };
  for (const auto& c : cas) {
    auto [o, p] = lireChaine(octetsDe(c.entree), 0);
    EXPECT_EQ(texte(o), c.attendu) << c.entree;
    EXPECT_EQ(p, c.pos == std::string::npos ? c.entree.size() : c.pos) << c.entree;
  }
}

TEST(ChainesPDF, UneChaineSArreteAUnMio) {
  const std::string longue = "(" + std::string(kChaineMax + 100, 'a') + ")";
  // Reading stops at the bound and leaves the position there, not past the closing parenthesis:
  // one byte for the opening plus kChaineMax.
  auto [o, p] = lireChaine(octetsDe(longue), 0);
  EXPECT_EQ(o.size(), kChaineMax);
  EXPECT_EQ(p, kChaineMax + 1);
  const std::string hexa = "<" + std::string(2 * kChaineMax + 10, '4') + ">";
  auto [h, q] = lireHexa(octetsDe(hexa), 0);
  EXPECT_EQ(h.size(), kChaineMax);
  EXPECT_EQ(q, 2 * kChaineMax + 1);
}

TEST(ChainesPDF, Hexadecimales) {
  struct Cas {
    std::string entree;
    std::string attendu;
    std::size_t pos;
  };
  // An odd last digit is completed by 0, so 417 reads as 41 70, or Ap; characters that are not
  // hexadecimal digits are skipped, as the x in 4x1.
  const Cas cas[] = {
      {"<48 65 6c 6C 6f> x", "Hello", 16},
      {"<417>", "Ap", 5},
      {"<4x1\n>", "A", 6},
      {"<4142", "AB", 5},
      {"<>", "", 2},
  };
  for (const auto& c : cas) {
    auto [o, p] = lireHexa(octetsDe(c.entree), 0);
    EXPECT_EQ(texte(o), c.attendu) << c.entree;
    EXPECT_EQ(p, c.pos) << c.entree;
  }
}

TEST(ChainesPDF, ChainesDeTexte) {
  // The length is given because the text holds zero bytes, which would end a plain literal. The
  // last pair, D83D DE00, is the surrogate form of U+1F600, four bytes in UTF-8.
  const std::string utf16("\xFE\xFF\x00\xE9\x00t\x00\xE9\xD8\x3D\xDE\x00", 12);
  EXPECT_EQ(decoderChainePDF(octetsDe(utf16)), "\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(decoderChainePDF(octetsDe("\xE9t\xE9 \x80")), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
  // FF FE is no byte order mark for a PDF string: both bytes are Windows-1252.
  EXPECT_EQ(decoderChainePDF(octetsDe("\xFF\xFE")), "\xC3\xBF\xC3\xBE");
}

TEST(ChainesPDF, InflationZlibPuisDeflateBrut) {
  const std::string clair = "BT /F1 12 Tf (Bonjour) Tj ET\n";
  EXPECT_EQ(texte(inflater(octetsDe(deflater(clair, 15)))), clair);
  EXPECT_EQ(texte(inflater(octetsDe(deflater(clair, -15)))), clair);
  EXPECT_TRUE(inflater(octetsDe("pas du tout compressé")).empty());
  EXPECT_TRUE(inflater({}).empty());
  // Raw data is refused by the zlib reader alone, which shows that the second check above went
  // through the fallback.
  EXPECT_EQ(zlibLecteur(octetsDe(deflater(clair, -15))), nullptr);
}

TEST(ChainesPDF, InflationTronqueeGardeLeDebut) {
  std::string clair;
  for (int i = 0; i < 20000; ++i) clair += std::to_string(i) + " ";
  const std::string z = deflater(clair, 15);
  const octetsPDF o = inflater(octetsDe(std::string_view(z).substr(0, z.size() / 2)));
  ASSERT_GT(o.size(), 1000u);
  ASSERT_LT(o.size(), clair.size());
  EXPECT_EQ(texte(o), clair.substr(0, o.size()));
}

TEST(ChainesPDF, InflationBorneeA16Mio) {
  const std::string bombe = deflater(std::string(kDerouleMax + 4096, 'x'), 15);
  ASSERT_LT(bombe.size(), 100000u);
  const octetsPDF o = inflater(octetsDe(bombe));
  EXPECT_EQ(o.size(), kDerouleMax);
}

TEST(ChainesPDF, ASCII85) {
  auto a85 = [](std::string_view s) {
    auto d = ascii85Lecteur(nettoyerASCII85(octetsDe(s)));
    return texte(deroule(*d));
  };
  EXPECT_EQ(a85("87cURD]i,\"Ebo7"), "Hello World");
  EXPECT_EQ(a85("<~87cURD]i,\"Ebo7~>"), "Hello World");
  EXPECT_EQ(a85("87cUR D]i,\n\"Ebo7~>junk"), "Hello World");
  EXPECT_EQ(a85("z@:B"), std::string("\0\0\0\0ab", 6));
  // A bad character ends the decoding with the groups before it.
  EXPECT_EQ(a85("87cURD]i,\"v"), "Hello Wo");
  // v lies one past u, the last ASCII85 digit, so here nothing at all is decoded.
  EXPECT_EQ(a85("v"), "");
}

}  // namespace
}  // namespace sorvane::extract
