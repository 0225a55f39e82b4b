// The PDF stream filters: chains and their parameters, LZW with and without
// early change, run-length, the TIFF and PNG predictors, and their failures.
#include <zlib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf.h"

namespace sorvane::extract {
namespace {

std::string texte(const octetsPDF& o) { return std::string(o.begin(), o.end()); }
// Takes ints so that the tables below can mix numbers and character literals without casts.
octetsPDF octets(std::initializer_list<int> l) {
  octetsPDF o;
  for (int x : l) o.push_back(static_cast<std::uint8_t>(x));
  return o;
}

// Parses the text with the reader's own parser; anything that is not a dictionary gives an empty
// one.
dicoPDF dicoDe(std::string_view s) {
  analyseur a(octetsDe(s), 0);
  const valeurPDF v = a.objet();
  return v.dico() ? *v.dico() : dicoPDF{};
}

std::string zlib(std::string_view s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  // On entry n is the room available, on return the size really written, hence the resize that
  // follows.
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}

// Codes written most significant bit first, each of its width.
class bits {
 public:
  void ecrire(unsigned code, int largeur) {
    for (int i = largeur - 1; i >= 0; --i) {
      acc_ = static_cast<std::uint8_t>(acc_ << 1 | ((code >> i) & 1));
      if (++n_ == 8) {
        o_.push_back(acc_);
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  std::string fin() {
    // The last byte is filled with zero bits on the right, so the pending bits keep their place at
    // the top.
    if (n_ > 0) o_.push_back(static_cast<std::uint8_t>(acc_ << (8 - n_)));
    n_ = 0;
    return std::string(o_.begin(), o_.end());
  }

 private:
  octetsPDF o_;
  std::uint8_t acc_ = 0;
  int n_ = 0;
};

// A plain LZW encoder whose code width follows the reader's table, with or
// without early change.
std::string encoderLZW(std::string_view s, bool avance) {
  bits b;
  int largeur = 9;
  // The reader creates an entry one code later than this encoder does, so its count, not
  // `suivant`, has to drive the width.
  int lecteur = 258;  // the reader's next free code
  bool premier = true;
  auto emettre = [&](unsigned code) {
    b.ecrire(code, largeur);
    // The reader adds no entry for the first code after a clear, and none once its table is full.
    if (!premier && lecteur < 4096) ++lecteur;
    premier = false;
    // The same test as in decoderLZW; the two must stay in step or the streams stop matching.
    if (lecteur + (avance ? 1 : 0) >= (1 << largeur) && largeur < 12) ++largeur;
  };
  std::map<std::string, unsigned> table;
  for (int c = 0; c < 256; ++c) table[std::string(1, static_cast<char>(c))] = static_cast<unsigned>(c);
  unsigned suivant = 258;
  // Written directly, not through `emettre`, because a clear adds no entry on the reader's side.
  b.ecrire(256, largeur);
  std::string w;
  for (char c : s) {
    std::string wc = w + c;
    if (table.contains(wc)) {
      w = wc;
      continue;
    }
    emettre(table[w]);
    // When the table is full the encoder goes on with the strings it has and sends no second
    // clear.
    if (suivant < 4096) table[wc] = suivant++;
    w = std::string(1, c);
  }
  if (!w.empty()) emettre(table[w]);
  // The width was already updated after the last code, so the end marker has the size the reader
  // expects.
  b.ecrire(257, largeur);
  return b.fin();
}

TEST(FiltresPDF, LZWExempleDeLaNorme) {
  bits b;
  // The first 258 arrives before its entry exists and gives 45 45. The second one finds it and
  // creates 259 as 45 45 45, which is used after 65.
  for (unsigned c : {256u, 45u, 258u, 258u, 65u, 259u, 66u, 257u}) b.ecrire(c, 9);
  const std::string donnees = b.fin();
  EXPECT_EQ(decoderLZW(octetsDe(donnees), true), octets({45, 45, 45, 45, 45, 65, 45, 45, 45, 66}));
}

TEST(FiltresPDF, LZWChangementAvanceOuNon) {
  std::string s;
  // The numbers come back after 1201 steps, so the text has repeats to compress, and it is long
  // enough to need codes wider than nine bits.
  for (int i = 0; i < 3000; ++i) s += std::to_string(i * 7919 % 1201) + (i % 7 ? " " : "\n");
  const std::string avec = encoderLZW(s, true);
  const std::string sans = encoderLZW(s, false);
  // With no parameters at all, early change must be assumed.
  EXPECT_EQ(texte(*unFiltre(octetsDe(avec), "LZWDecode", nullptr, nullptr)), s);
  const dicoPDF zero = dicoDe("<</EarlyChange 0>>");
  EXPECT_EQ(texte(*unFiltre(octetsDe(sans), "LZW", &zero, nullptr)), s);
  // Read with the other width rule, the data goes wrong past code 511.
  EXPECT_NE(texte(decoderLZW(octetsDe(sans), true)), s);
  const dicoPDF un = dicoDe("<</EarlyChange 1>>");
  EXPECT_EQ(texte(*unFiltre(octetsDe(avec), "LZWDecode", &un, nullptr)), s);
}

TEST(FiltresPDF, LZWCodeAuDelaDuSuivantArrete) {
  bits b;
  // After 65 and 66 the next free code is 259, so 300 cannot be valid. Decoding stops there, keeps
  // "AB" and never reaches 67.
  for (unsigned c : {256u, 65u, 66u, 300u, 67u, 257u}) b.ecrire(c, 9);
  const std::string donnees = b.fin();
  EXPECT_EQ(texte(decoderLZW(octetsDe(donnees), true)), "AB");
}

TEST(FiltresPDF, RunLength) {
  struct Cas {
    octetsPDF entree;
    std::string attendu;
  };
  // In order: a literal run, a repeat of 257 - 254 = 3 and the end mark; the shortest runs; a
  // literal run asking for six bytes with two left; a repeat with no byte to copy; an end mark at
  // once.
  const Cas cas[] = {
      {octets({2, 'a', 'b', 'c', 254, 'x', 128, 'z'}), "abcxxx"},
      {octets({0, 'a', 255, 'b'}), "abb"},
      {octets({5, 'a', 'b'}), "ab"},
      {octets({200}), ""},
      {octets({128, 0, 'a'}), ""},
  };
  for (const auto& c : cas) EXPECT_EQ(texte(decoderRunLength(c.entree)), c.attendu);
  // The decoder alone returns empty bytes for this input, and unFiltre turns them into a failure.
  EXPECT_FALSE(unFiltre(octets({128}), "RunLengthDecode", nullptr, nullptr));
}

TEST(FiltresPDF, RunLengthBorneA64Mio) {
  octetsPDF bombe;
  // Each pair gives 257 - 129 = 128 bytes, so the data goes ten runs past the limit and has to be
  // cut.
  for (std::size_t i = 0; i < kSortieLongue / 128 + 10; ++i) bombe.insert(bombe.end(), {129, 'x'});
  EXPECT_EQ(decoderRunLength(bombe).size(), kSortieLongue);
}

TEST(FiltresPDF, Paeth) {
  struct Cas {
    int g, h, hg, attendu;
  };
  // The cases cover each of the three choices, ties, and estimates outside a byte: 10, 0 and 20
  // give -10, which is nearest to 0.
  const Cas cas[] = {{10, 20, 10, 20}, {10, 20, 20, 10}, {5, 5, 5, 5}, {100, 50, 200, 50}, {200, 10, 100, 100},
                     {0, 0, 0, 0},     {7, 9, 8, 8},    {10, 0, 20, 0}, {10, 10, 0, 10}};
  for (const auto& c : cas)
    EXPECT_EQ(paeth(static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.h), static_cast<std::uint8_t>(c.hg)),
              c.attendu)
        << c.g << " " << c.h << " " << c.hg;
}

TEST(FiltresPDF, PredicteursPNG) {
  struct Cas {
    octetsPDF entree;
    std::size_t ligne, bpp;
    std::optional<octetsPDF> attendu;
  };
  // In the first average case the second row is 0 + (0 + 10) / 2 = 5, then 0 + (5 + 25) / 2 = 15:
  // the left byte is the decoded one. In the short row, the missing byte still gets the 3 above
  // it.
  const Cas cas[] = {
      // Sub with three bytes per pixel looks three bytes back.
      {octets({1, 1, 2, 3, 1, 1, 1}), 6, 3, octets({1, 2, 3, 2, 3, 4})},
      // Up adds the previous row; the first row's previous row is zeros.
      {octets({2, 1, 2, 3, 4, 2, 1, 1, 1, 1}), 4, 1, octets({1, 2, 3, 4, 2, 3, 4, 5})},
      // Average, rounded down, without overflow.
      {octets({3, 10, 20, 3, 0, 0}), 2, 1, octets({10, 25, 5, 15})},
      {octets({0, 255, 255, 3, 0, 0}), 2, 1, octets({255, 255, 127, 191})},
      // Paeth on the second row picks the up byte, then the left one.
      {octets({0, 20, 20, 4, 1, 1}), 2, 1, octets({20, 20, 21, 22})},
      // A short last row is completed with zeros; a lone last tag ends.
      {octets({0, 1, 2, 3, 2, 9, 0}), 3, 1, octets({1, 2, 3, 10, 2, 3})},
      {octets({0, 1, 2}), 2, 1, octets({1, 2})},
      {octets({5, 1, 2}), 2, 1, std::nullopt},
      {octets({0}), 2, 1, std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(predicteurPNG(c.entree, c.ligne, c.bpp), c.attendu);
}

TEST(FiltresPDF, ParametresDuPredicteur) {
  struct Cas {
    std::string params;
    octetsPDF entree;
    std::optional<octetsPDF> attendu;
  };
  // Columns 0 passes with Predictor 1, where the shape is not read, and fails with 12. Columns 2.9
  // counts as 2. Two 4-bit columns share one byte, so the last case has two rows of a tag and one
  // byte.
  const Cas cas[] = {
      {"<<>>", octets({1, 2}), octets({1, 2})},
      {"<</Predictor 1 /Columns 0>>", octets({1, 2}), octets({1, 2})},
      {"<</Predictor 2 /Columns 3>>", octets({1, 1, 1, 1}), octets({1, 2, 3, 1})},
      {"<</Predictor 2 /Columns 2 /Colors 2>>", octets({1, 2, 3, 4}), octets({1, 2, 4, 6})},
      {"<</Predictor 2 /BitsPerComponent 16>>", octets({1, 2}), std::nullopt},
      {"<</Predictor 12 /Columns 0>>", octets({0, 1}), std::nullopt},
      {"<</Predictor 12 /Columns 1048577>>", octets({0, 1}), std::nullopt},
      {"<</Predictor 12 /Colors 33>>", octets({0, 1}), std::nullopt},
      {"<</Predictor 12 /BitsPerComponent 3>>", octets({0, 1}), std::nullopt},
      {"<</Predictor 12 /Columns 2.9>>", octets({1, 1, 1}), octets({1, 2})},
      {"<</Predictor 15 /Columns 2 /BitsPerComponent 4>>", octets({1, 1, 2, 1}), octets({1, 2})},
  };
  for (const auto& c : cas) EXPECT_EQ(defairePredicteur(c.entree, dicoDe(c.params), nullptr), c.attendu) << c.params;
}

TEST(FiltresPDF, Chaines) {
  const std::string a85 = "87cURD]i,\"Ebo7~>";
  struct Cas {
    std::string dico;
    std::string donnees;
    std::optional<std::string> attendu;
  };
  // Filters are listed in decoding order, so the ASCII85 text is what gets compressed in the
  // second case. A string under "F" is no filter, and nine filters are refused whatever the data.
  const Cas cas[] = {
      {"<<>>", "brut", "brut"},
      {"<</Filter [/FlateDecode /ASCII85Decode]>>", zlib(a85), "Hello World"},
      {"<</Filter /Fl>>", zlib("court"), "court"},
      {"<</F /AHx>>", "41 42 43>", "ABC"},
      {"<</F (externe.dat)>>", "tel quel", "tel quel"},
      {"<</Filter [/Crypt /ASCIIHexDecode] /DecodeParms [null <</Predictor 1>>]>>", "4142", "AB"},
      {"<</Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 4>>>>",
       zlib(std::string("\x02\x01\x02\x03\x04\x02\x01\x01\x01\x01", 10)), std::string("\x01\x02\x03\x04\x02\x03\x04\x05")},
      {"<</Filter [/AHx /FlateDecode] /DP [<<>> <</Predictor 2 /Columns 2>>]>>", "", std::nullopt},
      {"<</Filter /DCTDecode>>", "\xFF\xD8\xFF", std::nullopt},
      {"<</Filter /flatedecode>>", zlib("x"), std::nullopt},
      {"<</Filter [/AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx]>>", "3", std::nullopt},
      {"<</Filter /FlateDecode>>", "", std::nullopt},
      {"<</Filter /RunLengthDecode>>", "\x80", std::nullopt},
  };
  for (const auto& c : cas) {
    const auto r = derouleFiltres(octetsDe(c.donnees), dicoDe(c.dico), nullptr);
    if (!c.attendu) {
      EXPECT_FALSE(r) << c.dico;
    } else {
      ASSERT_TRUE(r) << c.dico;
      EXPECT_EQ(texte(*r), *c.attendu) << c.dico;
    }
  }
  // Eight filters are still decoded.
  std::string donnees = "41";
  // The text is already one hexadecimal layer; seven more make eight, doubling it each time from 2
  // to 256 characters.
  for (int i = 0; i < 7; ++i) {
    std::string h;
    for (unsigned char ch : donnees) {
      static const char* chiffres = "0123456789ABCDEF";
      h += chiffres[ch >> 4];
      h += chiffres[ch & 15];
    }
    donnees = h;
  }
  const auto huit = derouleFiltres(octetsDe(donnees), dicoDe("<</Filter [/AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx]>>"),
                                   nullptr);
  ASSERT_TRUE(huit);
  EXPECT_EQ(texte(*huit), "A");
}

TEST(FiltresPDF, HexadecimalBorneAUnMio) {
  // These digits stand for one and a half times the limit. The result is cut at the limit, not
  // refused.
  const std::string donnees(3 * kSortieHexa, 'a');
  const auto r = unFiltre(octetsDe(donnees), "ASCIIHexDecode", nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kSortieHexa);
}

}  // namespace
}  // namespace sorvane::extract
