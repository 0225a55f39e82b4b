// PDF fonts: ToUnicode maps (bfchar, bfrange, widths), embedded code-to-CID
// maps, glyph names, the one-byte encodings with Differences, the built-in
// encodings of Type 1 and bare CFF programs, fonts built from small
// documents, and the maps of a few KiB that describe billions of codes.
#include <zlib.h>

#include <gtest/gtest.h>

#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/pdf_essai.h"
#include "extract/pdf_polices.h"
#include "extract/source.h"

namespace sorvane::extract {
namespace {

// The span only views the characters, so the string must outlive it. A temporary passed straight
// into a call lasts until that full expression ends, which is long enough for a parser that
// returns its own result.
std::span<const std::uint8_t> oct(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// compressBound gives the largest size the output can need. compress2 then rewrites n with the
// size really used, and the final resize cuts the unused tail off.
std::string zlib(std::string_view s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 9);
  out.resize(n);
  return out;
}

// Encodes by hand so that expected values can be written as plain bytes. U+2019, for example,
// takes the three-byte branch: 0xE0|2, 0x80|0 and 0x80|0x19 give E2 80 99.
std::string utf8(std::u32string_view s) {
  std::string r;
  for (char32_t c : s) {
    if (c < 0x80) r += static_cast<char>(c);
    else if (c < 0x800) r += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
      r += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
    else
      r += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return r;
}

cmap lue(std::string_view s) {
  cmap m;
  m.analyser(oct(s));
  return m;
}

// Each case parses a small map and looks codes up one by one. Since a lookup with no result is
// turned into "", an expected "" means the code must give no text.
TEST(PolicesPDF, ToUnicode) {
  struct Cas {
    const char* nom;
    std::string donnees;
    std::vector<std::pair<std::uint32_t, std::string>> attendus;  // "" : no text
  };
  // Some cases turn on order or limits. A bfchar for 0x21 keeps "Z" although the later range would
  // give "B", while the range still fills 0x20 and 0x22. Adding 1 to <0041FFFF> wraps the last two
  // bytes to 0000 with no carry, hence "A" then U+0000. The range 0 to 0x10000 holds 65537 codes,
  // one more than kPlageMax, and is refused whole.
  const Cas cas[] = {
      {"bfchar deux octets", "1 beginbfchar <0041> <0048> endbfchar", {{0x41, "H"}}},
      {"bfchar un octet", "1 beginbfchar <41> <0048> endbfchar", {{0x41, "H"}, {0x42, ""}}},
      {"bfrange", "1 beginbfrange <0020> <0022> <0041> endbfrange", {{0x20, "A"}, {0x21, "B"}, {0x22, "C"}, {0x23, ""}}},
      {"bfrange tableau", "1 beginbfrange <0020> <0022> [<0058> <0059>] endbfrange",
       {{0x20, "X"}, {0x21, "Y"}, {0x22, ""}}},
      {"destination d'un octet", "1 beginbfchar <0041> <48> endbfchar", {{0x41, ""}}},
      {"premier enregistrement garde", "2 beginbfchar <0041> <0048> <0041> <0049> endbfchar", {{0x41, "H"}}},
      {"plage apres caractere", "beginbfchar <0021> <005A> endbfchar beginbfrange <0020> <0022> <0041> endbfrange",
       {{0x20, "A"}, {0x21, "Z"}, {0x22, "C"}}},
      {"decalage modulo 65536", "beginbfrange <01> <02> <0041FFFF> endbfrange", {{1, "A\xef\xbf\xbf"}, {2, std::string("A\0", 2)}}},
      {"plage trop large", "beginbfrange <00000000> <00010000> <0041> endbfrange", {{0, ""}}},
      {"plage a l'envers", "beginbfrange <0022> <0020> <0041> endbfrange", {{0x20, ""}}},
      {"deux paires UTF-16", "beginbfchar <01> <D83DDE00> endbfchar", {{1, "\xf0\x9f\x98\x80"}}},
      {"paire a crochet passee", "beginbfchar [<01>] <0041> <02> <0042> endbfchar", {{1, ""}, {2, "B"}}},
      {"bloc sans fin", "beginbfchar <01> <0041>", {{1, ""}}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto m = lue(c.donnees);
    for (const auto& [code, texte] : c.attendus) EXPECT_EQ(m.trouver(code).value_or(""), texte) << code;
  }
  // a refused duplicate still counts for the width
  auto m = lue("beginbfchar <41> <0048> <41> <0049> <0042> <0043> endbfchar");
  // The index is the source width in bytes: <41> written twice makes 2 for width one, <0042> makes
  // 1 for width two, so taille() answers 1.
  EXPECT_EQ(m.tailles()[1], 2u);
  EXPECT_EQ(m.tailles()[2], 1u);
  EXPECT_EQ(m.taille(), 1);
  EXPECT_EQ(lue("beginbfchar <41> <0048> <0042> <0043> endbfchar").taille(), 1);  // tie: the smaller
  // With no mapping at all the counters are all zero, and the width still has to be a usable 1.
  EXPECT_EQ(cmap().taille(), 1);
}

// The map's sources are two bytes wide, so strings are cut into pairs. The first gives "ab", the
// empty one a space, the third "c", then the unknown 0x0050; its odd last byte 7 is not counted.
// Three known codes out of four make 0.75.
TEST(PolicesPDF, DecoderAvecLaCarte) {
  auto m = lue("beginbfrange <0041> <0043> <0061> endbfrange");
  auto [t, ratio] = m.decoder({octetsPDF{0, 0x41, 0, 0x42}, {}, octetsPDF{0, 0x43, 0, 0x50, 7}});
  EXPECT_EQ(t, "ab c");
  EXPECT_DOUBLE_EQ(ratio, 0.75);
  EXPECT_EQ(cmap().decoder({octetsPDF{1}}), (std::pair<std::string, double>{"", 0.0}));
  // One byte is less than a two-byte code, so no code is read at all; the ratio must then be 0 and
  // not the result of a division by zero.
  EXPECT_EQ(m.decoder({octetsPDF{1}}), (std::pair<std::string, double>{"", 0.0}));
}

TEST(PolicesPDF, CMapCID) {
  // The CID is the range's first CID plus the distance from its low code: 100 + 0x10 = 116. The
  // width 2 comes from the two-byte sources.
  auto r = analyserCMapCID(oct("begincidrange <0000> <00ff> 100 endcidrange"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.trouver(0x10), 116u);
  EXPECT_EQ(r->second, 2);
  // a later mapping replaces an earlier one (char blocks are read before range blocks)
  r = analyserCMapCID(oct("begincidrange <0000> <00ff> 100 endcidrange begincidchar <0010> 7 endcidchar "
                          "begincidrange <0020> <0120> 1000 endcidrange"));
  ASSERT_TRUE(r);
  // The bfchar-like single entry gave 7 to code 0x10, but the first range is applied after it and
  // restores 116, even though it stands earlier in the stream.
  EXPECT_EQ(r->first.trouver(0x10), 116u);
  EXPECT_EQ(r->first.trouver(0x11), 117u);
  // The second range takes over from 0x20, so the first must be trimmed to end at 0x1F: 100 + 31 =
  // 131. At the far end, 0x120 is 0x100 past the low code, hence 1000 + 256.
  EXPECT_EQ(r->first.trouver(0x1F), 131u);
  EXPECT_EQ(r->first.trouver(0x20), 1000u);
  EXPECT_EQ(r->first.trouver(0x120), 1256u);
  EXPECT_FALSE(r->first.trouver(0x121));
  // a range inside a range splits it
  r = analyserCMapCID(oct("begincidrange <0000> <00ff> 100 <0010> <0011> 5 endcidrange"));
  ASSERT_TRUE(r);
  // The inner range covers only 0x10 and 0x11. The piece left on its right has to keep counting
  // from the original low code: 0x12 is 18, so 118, not a count restarted at 100.
  EXPECT_EQ(r->first.trouver(0x0F), 115u);
  EXPECT_EQ(r->first.trouver(0x11), 6u);
  EXPECT_EQ(r->first.trouver(0x12), 118u);
  EXPECT_EQ(r->first.trouver(0xFF), 355u);
  // one-byte codes dominate; a width of 5 bytes becomes 2
  r = analyserCMapCID(oct("begincidchar <01> 1 <02> 2 <0003> 3 endcidchar"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, 1);
  r = analyserCMapCID(oct("begincidchar <0102030405> 1 endcidchar"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, 2);
  // A reversed range records nothing, and a map left empty is reported as no map, just like a
  // stream without any block.
  EXPECT_FALSE(analyserCMapCID(oct("begincidrange <00ff> <0000> 100 endcidrange")));
  EXPECT_FALSE(analyserCMapCID(oct("nothing here")));
}

TEST(PolicesPDF, NomsDeGlyphes) {
  struct Cas {
    const char* nom;
    char32_t attendu;  // 0: nothing
  };
  // A uni name of several characters gives only the first. A suffix after a dot is dropped, so
  // "A.sc" is A, while ".A" has nothing before its dot and gives none. "u41" has too few digits
  // for the u form, which takes four to six.
  const Cas cas[] = {
      {"uni0041", U'A'}, {"uni004100420043", U'A'}, {"u0041", U'A'}, {"u1F600", 0x1F600}, {"u41", 0},
      {".notdef", 0},    {"", 0},                   {"A.sc", U'A'},  {"eacute", 0xE9},    {"quoteright", 0x2019},
      {"Euro", 0x20AC},  {"afii10017", 0x410},            {"uniXYZW", 0},  {".A", 0},           {"foo", 0},
      // names above U+3000: the ligatures and other text characters are kept,
      // the private-use names (small capitals, old-style figures) are not
      {"ff", 0xFB00},    {"fi", 0xFB01},                  {"fl", 0xFB02},  {"ffi", 0xFB03},     {"ffl", 0xFB04},
      {"fi.alt", 0xFB01}, {"ahiragana", 0x3042},          {"amonospace", 0xFF41},                 {"Asmall", 0},
      {"zerooldstyle", 0},
  };
  for (const auto& c : cas) EXPECT_EQ(runeDuNom(c.nom).value_or(0), c.attendu) << c.nom;
}

TEST(PolicesPDF, EncodageDUnProgrammeType1) {
  // The loop that fills the array with /.notdef also contains "put", but no "dup <code> /<name>"
  // before it, so this preamble alone must give no entry.
  const std::string tete = "%!PS-AdobeFont-1.0: CMR10 003.002\n/FontName /CMR10 def\n/Encoding 256 array\n"
                           "0 1 255 {1 index exch /.notdef put} for\n";
  // Bad entries must not stop the reading: code 300 does not fit a 256-entry table and is passed
  // over, and "dup 65 /A" without its "put" is left behind, yet 66 is set to B in both programs.
  struct Cas {
    const char* nom;
    std::string programme;
    std::uint8_t code;
    char32_t attendu;  // 0: nothing; no table at all when every entry is nothing
  } cas[] = {
      {"entrée dup", tete + "dup 12 /fi put\ndup 65 /A put\nreadonly def\ncurrentfile eexec\n", 12, 0xFB01},
      {"autre entrée", tete + "dup 12 /fi put\ndup 65 /A put\nreadonly def\ncurrentfile eexec\n", 65, U'A'},
      {"code non posé", tete + "dup 12 /fi put\nreadonly def\ncurrentfile eexec\n", 66, 0},
      {"encodage standard", "/Encoding StandardEncoding def\ncurrentfile eexec", 0x27, 0x2019},
      {"après eexec : chiffré, non lu", tete + "currentfile eexec\ndup 65 /A put\n", 65, 0},
      {"code hors table", tete + "dup 300 /A put dup 66 /B put", 66, U'B'},
      {"entrée incomplète", tete + "dup 65 /A dup 66 /B put", 66, U'B'},
      {"sans /Encoding", "dup 65 /A put", 65, 0},
  };
  for (const Cas& c : cas) {
    const auto t = encodageType1(oct(c.programme));
    // A missing table and an unset code both read as 0 here, so one expected value serves for
    // programs refused whole and for single gaps.
    EXPECT_EQ(t ? (*t)[c.code] : 0, c.attendu) << c.nom;
  }
  // Only the clear-text start is read.
  const std::string loin = tete + std::string(kClairType1Max, ' ') + "dup 65 /A put";
  EXPECT_FALSE(encodageType1(oct(loin)));
  // A name that gives the code point 0 is no character: no table at all.
  EXPECT_FALSE(encodageType1(oct(tete + "dup 65 /uni0000 put")));
}

// The built-in encoding of bare CFF programs: each form of Encoding and of
// charset, then programs cut short or malformed, refused without a table.
TEST(PolicesPDF, EncodageDUnProgrammeCFF) {
  using essai::be;
  using essai::programmeCFF;
  // Encoding format 0 for glyphs 1 to 4, charset format 0 naming them A, fi,
  // the program's own uni00E9 and an unknown name.
  programmeCFF f0;
  // The CFF standard strings take numbers 0 to 390, so 391 and 392 are the first and second of the
  // program's own strings. Number 34 is A and 109 is fi.
  f0.chaines = {"uni00E9", "zzglyphe"};
  f0.jeu = std::string("\x00", 1) + be(34, 2) + be(109, 2) + be(391, 2) + be(392, 2);
  // Format 0, a count of 4, then one code for each glyph from 1 on: 0x41 to glyph 1, 0x0C to 2,
  // 0x80 to 3, 0x81 to 4. The explicit length keeps the leading zero byte, at which a plain
  // literal would end.
  f0.encodage = std::string("\x00\x04\x41\x0c\x80\x81", 6);
  // Glyph 0 is .notdef and counts too, though neither the charset nor the encoding lists it.
  f0.glyphes = 5;
  programmeCFF peuDeGlyphes = f0;
  // Leaves glyphs 0 to 2 only. Code 0x0C still reaches glyph 2, but 0x80 points at glyph 3 and
  // must give nothing.
  peuDeGlyphes.glyphes = 3;
  programmeCFF sansChaines = f0;
  sansChaines.chaines.clear();
  // Format 1 ranges: 0x61-0x63 to glyphs 1-3 (charset range a-c), 0x0C to glyph 4 (fi).
  programmeCFF f1;
  // A range holds its first value and how many follow it, not its length: 66 with 2 left is a, b,
  // c, and 109 with 0 left is fi alone.
  f1.jeu = "\x01" + be(66, 2) + "\x02" + be(109, 2) + std::string("\x00", 1);
  f1.encodage = std::string("\x01\x02\x61\x02\x0c\x00", 6);
  f1.glyphes = 5;
  // Charset format 2: A-Z for glyphs 1-26, reached by codes 0x41-0x5A.
  programmeCFF f2;
  // Format 2 differs from format 1 by its two-byte count: 34 with 25 left covers the 26 capitals,
  // so with .notdef the program needs 27 glyphs.
  f2.jeu = "\x02" + be(34, 2) + be(25, 2);
  f2.encodage = "\x01\x01\x41\x19";
  f2.glyphes = 27;
  // Supplements: 0xE9 names eacute and 0x27 quoteright besides 0x41 for glyph 1.
  programmeCFF supplements;
  supplements.jeu = std::string("\x00", 1) + be(34, 2);
  // The high bit of the format byte announces supplements after the ordinary codes. Each pairs a
  // code with a string number and not with a glyph: 207 is eacute and 8 is quoteright.
  supplements.encodage = "\x80\x01\x41\x02\xe9" + be(207, 2) + "\x27" + be(8, 2);
  supplements.glyphes = 2;
  // Predefined charsets, reached by the range of codes 0x20-0x41 for glyphs 1-34.
  programmeCFF isoAdobe;
  // One range: code 0x20 and 0x21 (33) more, so glyph n is reached by code 0x1F + n. In the ISO
  // Adobe charset the glyph number is also the string number, hence glyph 34, A, at 0x41.
  isoAdobe.encodage = "\x01\x01\x20\x21";
  isoAdobe.glyphes = 40;
  programmeCFF jeuExpert = isoAdobe;
  // The encoding is unchanged, so a different result can only come from the charset. The comma is
  // glyph 12 in the expert charset, code 0x2B, and glyph 8 in the expert subset, code 0x27.
  jeuExpert.jeuPredefini = 1;
  programmeCFF jeuExpertReduit = isoAdobe;
  jeuExpertReduit.jeuPredefini = 2;
  programmeCFF standard;
  programmeCFF expert;
  expert.encodagePredefini = 1;
  // The cases refer to the programs above without copying them, so those variables must live as
  // long as this array.
  struct Cas {
    const char* nom;
    const programmeCFF& p;
    std::uint8_t code;
    char32_t attendu;  // 0: nothing
  } cas[] = {
      {"format 0", f0, 0x41, U'A'},
      {"format 0, ligature", f0, 0x0C, 0xFB01},
      {"format 0, nom du programme", f0, 0x80, 0xE9},
      {"format 0, nom inconnu", f0, 0x81, 0},
      {"format 0, code non posé", f0, 0x42, 0},
      {"glyphe au-delà du nombre de glyphes", peuDeGlyphes, 0x80, 0},
      {"glyphe en deçà", peuDeGlyphes, 0x0C, 0xFB01},
      {"chaîne absente de l'INDEX", sansChaines, 0x80, 0},
      {"format 1", f1, 0x61, U'a'},
      {"format 1, fin de plage", f1, 0x63, U'c'},
      {"format 1, seconde plage", f1, 0x0C, 0xFB01},
      {"format 1, après la plage", f1, 0x64, 0},
      {"jeu format 2", f2, 0x5A, U'Z'},
      {"supplément", supplements, 0xE9, 0xE9},
      {"second supplément", supplements, 0x27, 0x2019},
      {"code principal avec supplément", supplements, 0x41, U'A'},
      {"jeu ISO Adobe", isoAdobe, 0x41, U'A'},
      {"jeu ISO Adobe, premier glyphe", isoAdobe, 0x20, U' '},
      {"jeu expert", jeuExpert, 0x2B, U','},
      {"jeu expert réduit", jeuExpertReduit, 0x27, U','},
      {"encodage standard", standard, 0x27, 0x2019},
      {"encodage standard, lettre", standard, 0x41, U'A'},
      {"encodage expert", expert, 0x56, 0xFB00},
      {"encodage expert, virgule", expert, 0x2C, U','},
      {"encodage expert, sans glyphe", expert, 0x41, 0},
  };
  for (const Cas& c : cas) {
    // The bytes stay in a named string because the span passed to the decoder only views them.
    const std::string b = c.p.octets();
    const auto t = encodageCFF(oct(b));
    // A table is required even where the expected character is 0: these programs all name some
    // character, and only the code looked up is empty.
    ASSERT_TRUE(t) << c.nom;
    EXPECT_EQ((*t)[c.code], c.attendu) << c.nom;
  }

  // Every cut of a program before the end of its glyph count is refused; a
  // later cut leaves only glyph programs, which are not read.
  const std::string entier = f0.octets();
  // The glyph INDEX closes the program, so taking its size from the total gives where it starts.
  // The 2 added bytes are its count field, the last thing a cut may not touch.
  const std::size_t compte = entier.size() - programmeCFF::index(std::vector<std::string>(5, "\x0e")).size() + 2;
  for (std::size_t n = 0; n < entier.size(); ++n)
    EXPECT_EQ(encodageCFF(oct(std::string_view(entier).substr(0, n))).has_value(), n >= compte) << n << " octets";

  // Its single glyph is named uni0000, which counts as no character, so the encoding is well
  // formed but the table would be empty.
  programmeCFF nomNul;
  nomNul.chaines = {"uni0000"};
  nomNul.jeu = std::string("\x00", 1) + be(391, 2);
  nomNul.encodage = std::string("\x00\x01\x41", 3);
  nomNul.glyphes = 2;
  // The program is taken by value, so each case alters its own copy and f0 stays intact for the
  // next one.
  const auto modifie = [](programmeCFF p, auto f) {
    f(p);
    return p.octets();
  };
  // Positions count from the start of the program. After the four header bytes, byte 5 is the low
  // byte of the font name count and byte 6 the offset size, which may only be 1 to 4.
  const auto octetPose = [&](std::size_t pos, char v) {
    std::string s = entier;
    s[pos] = v;
    return s;
  };
  // The inserted DICT bytes each break one rule. 0C 1E is the operator ROS, which marks a
  // CID-keyed font; FF is reserved; 1E 1F is a real number placed before operator 10 (hex),
  // Encoding, which needs an integer offset; and 49 operands exceed the 48 a DICT may stack.
  struct Refus {
    const char* nom;
    std::string programme;
  } refus[] = {
      {"version 2", modifie(f0, [](programmeCFF& p) { p.majeure = 2; })},
      {"police à CID", modifie(f0, [](programmeCFF& p) { p.dicoEnTete = "\x8b\x8b\x8b\x0c\x1e"; })},
      {"octet réservé dans le DICT", modifie(f0, [](programmeCFF& p) { p.dicoEnTete = "\xff"; })},
      {"décalage réel", modifie(f0, [](programmeCFF& p) { p.dicoEnTete = "\x1e\x1f\x10"; })},
      {"pile de 49 opérandes", modifie(f0, [](programmeCFF& p) { p.dicoEnTete = std::string(49, '\x8b') + '\x00'; })},
      {"format d'encodage inconnu", modifie(f0, [](programmeCFF& p) { p.encodage = std::string("\x02\x00", 2); })},
      {"encodage au-delà du programme", modifie(f0, [](programmeCFF& p) {
         // Without an encoding of its own, the program carries the bare number. Only 0 and 1 name
         // predefined encodings, so 100000 is taken as an offset, far past the end of these few
         // bytes.
         p.encodage.clear();
         p.encodagePredefini = 100000;
       })},
      {"format de jeu inconnu", modifie(f0, [](programmeCFF& p) { p.jeu = "\x03"; })},
      {"aucun glyphe", modifie(f0, [](programmeCFF& p) { p.glyphes = 0; })},
      {"taille d'offset 5", octetPose(6, 5)},
      {"dernier offset hors du programme", octetPose(11, '\x7f')},
      {"aucun nom de police", octetPose(5, 0)},
      {"seul nom : le point de code 0", nomNul.octets()},
  };
  for (const Refus& r : refus) EXPECT_FALSE(encodageCFF(oct(r.programme))) << r.nom;
}

TEST(PolicesPDF, Encodages) {
  struct Cas {
    const tableSimple* t;
    std::uint8_t code;
    char32_t attendu;
  };
  // WinAnsi turns 0xA0 into a plain space and 0xAD into a hyphen, while MacRoman keeps the
  // no-break space at 0xCA. In the standard encoding 0x27 and 0x60 are curly quotes and not the
  // ASCII characters.
  const Cas cas[] = {
      {&encodageWinAnsi(), 0x92, 0x2019}, {&encodageWinAnsi(), 0xA0, U' '},    {&encodageWinAnsi(), 0xAD, U'-'},
      {&encodageWinAnsi(), 0x81, 0},      {&encodageWinAnsi(), 0x9D, 0},       {&encodageWinAnsi(), 0xE9, 0xE9},
      {&encodageWinAnsi(), 0x80, 0x20AC}, {&encodageMacRoman(), 0xDB, 0x20AC}, {&encodageMacRoman(), 0xF0, 0xF8FF},
      {&encodageMacRoman(), 0xCA, 0xA0},  {&encodageMacRoman(), 0xDE, 0xFB01}, {&encodageMacRoman(), 0x8E, 0xE9},
      {&encodageStandard(), 0x27, 0x2019}, {&encodageStandard(), 0x60, 0x2018}, {&encodageStandard(), 0xA0, 0},
      {&encodageStandard(), 0xE1, 0xC6},  {&encodageStandard(), 0x41, U'A'},
  };
  for (const auto& c : cas) EXPECT_EQ((*c.t)[c.code], c.attendu) << int(c.code);
  // A name with no table of its own may still select one: PDFDocEncoding shares the standard
  // table, whereas Symbol gives null.
  EXPECT_EQ(encodageNomme("PDFDocEncoding"), &encodageStandard());
  EXPECT_EQ(encodageNomme("Symbol"), nullptr);
}

// A PDF of the given objects (numbered from 1; object 1 the catalog).
std::string document(const std::vector<std::string>& objets) {
  std::string s = "%PDF-1.7\n";
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < objets.size(); ++i) {
    // The offset is taken before the object's text is appended, since the cross-reference table
    // must point at its "N 0 obj" line.
    offs.push_back(s.size());
    s += std::to_string(i + 1) + " 0 obj\n" + objets[i] + "\nendobj\n";
  }
  const std::size_t x = s.size();
  // The size is one more than the number of objects because entry 0, the head of the free list,
  // comes first.
  s += "xref\n0 " + std::to_string(objets.size() + 1) + "\n0000000000 65535 f\r\n";
  for (auto o : offs) {
    char e[32];
    // A cross-reference entry is exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter and a two-byte line end. Readers find entries by multiplication, so another length
    // would shift all that follow.
    std::snprintf(e, sizeof e, "%010zu 00000 n\r\n", o);
    s += e;
  }
  s += "trailer\n<</Size " + std::to_string(objets.size() + 1) + " /Root 1 0 R>>\nstartxref\n" + std::to_string(x) +
       "\n%%EOF\n";
  return s;
}

// The length counts the data alone; the line break before "endstream" is outside it.
std::string flux(std::string_view dico, std::string_view donnees) {
  return "<<" + std::string(dico) + " /Length " + std::to_string(donnees.size()) + ">>\nstream\n" +
         std::string(donnees) + "\nendstream";
}

// These two take object numbers 1 and 2. The page tree can stay empty because the font is fetched
// by its number and not through a page.
const std::string kCatalogue = "<</Type /Catalog /Pages 2 0 R>>";
const std::string kPages = "<</Type /Pages /Kids [] /Count 0>>";

// Decodes `octets` with font object 3 of a document whose objects 4 and on are `autres`.
struct essaiPolice {
  std::string police;
  std::vector<std::string> autres;
};
std::pair<std::string, policeDoc> decoder(const essaiPolice& e, std::string_view octets) {
  // Order fixes the numbers: the font becomes object 3 and the first of the others object 4, as
  // references such as "4 0 R" in the cases expect.
  std::vector<std::string> objets{kCatalogue, kPages, e.police};
  objets.insert(objets.end(), e.autres.begin(), e.autres.end());
  const std::string pdf = document(objets);
  SourceMemoire src(oct(pdf));
  auto doc = ouvrirPDF(src, static_cast<std::int64_t>(pdf.size()));
  // A failure comes back as a readable text that no case expects, so the comparison fails and
  // shows at which stage it stopped.
  if (!doc) return {"(pas de document)", {}};
  valeurPDF v = doc->resoudre(refPDF{3, 0});
  auto p = doc->construirePolice(v.dico());
  if (!p) return {"(pas de police)", {}};
  std::u32string sortie;
  p->decoder(oct(octets), sortie);
  return {utf8(sortie), *p};
}

TEST(PolicesPDF, PolicesSimples) {
  // A number sets the next code and each name advances it: 32 and 33 are space and exclam, 65 to
  // 68 are A.sc, uni00E9, u1F600 and foo. The unknown foo leaves code 68 without a character, so
  // "D" gives nothing.
  const std::string diff = "<</Type /Font /Subtype /Type1 /Encoding <</Differences [32 /space /exclam 65 /A.sc "
                           "/uni00E9 /u1F600 /foo]>> /FontDescriptor <</Flags 4>>>>";
  struct Cas {
    const char* nom;
    essaiPolice police;
    std::string octets, attendu;
  };
  // With no Encoding, TrueType falls back to WinAnsi and Type 1 to the standard table. Flags 4
  // means symbolic and removes that fallback, also when written 4.0, but 36 is 32 + 4 and the
  // nonsymbolic bit wins. A one-byte ToUnicode is consulted first and the table fills its gaps:
  // "AB" becomes "HB".
  const Cas cas[] = {
      {"TrueType sans Encoding", {"<</Type /Font /Subtype /TrueType>>", {}}, "\x92", "\xe2\x80\x99"},
      {"Type1 sans Encoding", {"<</Type /Font /Subtype /Type1>>", {}}, "'", "\xe2\x80\x99"},
      {"symbolique sans Encoding",
       {"<</Type /Font /Subtype /TrueType /FontDescriptor <</Flags 4.0>>>>", {}}, "AB", ""},
      {"symbolique et non symbolique",
       {"<</Type /Font /Subtype /TrueType /FontDescriptor <</Flags 36>>>>", {}}, "\x92", "\xe2\x80\x99"},
      {"MacRoman nomme", {"<</Subtype /Type1 /Encoding /MacRomanEncoding>>", {}}, "\xdb", "\xe2\x82\xac"},
      {"BaseEncoding", {"<</Subtype /Type1 /Encoding <</BaseEncoding /WinAnsiEncoding>>>>", {}}, "\x80", "\xe2\x82\xac"},
      {"Differences", {diff, {}}, " !ABCD", " !A\xc3\xa9\xf0\x9f\x98\x80"},
      {"ToUnicode d'un octet",
       {"<</Subtype /Type1 /ToUnicode 4 0 R>>", {flux("", "beginbfchar <41> <0048> endbfchar")}}, "AB", "HB"},
      {"ToUnicode de deux octets abandonne",
       {"<</Subtype /Type1 /ToUnicode 4 0 R>>", {flux("", "beginbfchar <0041> <0048> endbfchar")}}, "A", "A"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto [t, p] = decoder(c.police, c.octets);
    EXPECT_EQ(t, c.attendu);
  }
  auto [t, p] = decoder({"<</Type /Font /Subtype /TrueType /FontDescriptor <</Flags 4>>>>", {}}, "AB");
  EXPECT_FALSE(p.simple);
  // Codes without a character are still counted, so the share of resolved codes shows that the
  // font could not be read.
  EXPECT_EQ(p.total, 2);
  EXPECT_EQ(p.resolus, 0);
  // Nothing is decoded here; the call only serves to build the font and look into its table.
  auto [t2, d] = decoder({diff, {}}, "");
  ASSERT_TRUE(d.simple);
  EXPECT_EQ((*d.simple)[68], 0u);
  EXPECT_EQ((*d.simple)[66], 0xE9u);
  EXPECT_EQ((*d.simple)[67], 0x1F600u);
}

TEST(PolicesPDF, PolicesType0) {
  const std::string tu = flux("", "beginbfchar <0041> <0048> endbfchar beginbfrange <0100> <0102> <0061> endbfrange");
  struct Cas {
    const char* nom;
    essaiPolice police;
    std::string octets, attendu;
    std::int64_t total, resolus;
  };
  // In the first case the bytes split into 0041 and 0102, giving H and c, and the odd last byte is
  // not counted. Under the refused predefined CMap both codes are counted but unresolved, although
  // ToUnicode knows them. The one-byte CMap makes "AB" two codes, of which only 0x41 has a text.
  const Cas cas[] = {
      {"Identity-H et ToUnicode",
       {"<</Subtype /Type0 /Encoding /Identity-H /ToUnicode 4 0 R>>", {tu}}, std::string("\0A\1\2\1", 5), "Hc", 2, 2},
      {"CMap predefinie refusee",
       {"<</Subtype /Type0 /Encoding /UniGB-UCS2-H /ToUnicode 4 0 R>>", {tu}}, std::string("\0A\1\2", 4), "", 2, 0},
      {"CMap integree d'un octet",
       {"<</Subtype /Type0 /Encoding 4 0 R /ToUnicode 5 0 R>>",
        {flux("", "begincidrange <00> <ff> 0 endcidrange"), flux("", "beginbfchar <41> <0048> endbfchar")}},
       "AB", "H", 2, 1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto [t, p] = decoder(c.police, c.octets);
    EXPECT_EQ(t, c.attendu);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.resolus, c.resolus);
  }
  // CIDToGIDMap: 3 bytes give one entry, 1 byte none, Identity none
  struct CasGid {
    std::string carte;
    std::optional<std::vector<std::uint16_t>> attendu;
  };
  // Entries are two-byte big-endian glyph numbers: 00 05 gives 5 and the spare 07 is dropped. A
  // lone byte makes no entry, and then no table is kept.
  const CasGid gids[] = {
      {flux("", std::string("\x00\x05\x07", 3)), std::vector<std::uint16_t>{5}},
      {flux("", std::string("\x07", 1)), std::nullopt},
      {"/Identity", std::nullopt},
  };
  for (const auto& g : gids) {
    // A stream object starts with "<<" and a name with "/". Only a stream needs an object of its
    // own, number 5, after the descendant font at 4.
    const bool flux = g.carte[0] == '<';
    essaiPolice e{"<</Subtype /Type0 /Encoding /Identity-H /DescendantFonts [4 0 R]>>",
                  {"<</Subtype /CIDFontType2 /CIDToGIDMap " + std::string(flux ? "5 0 R" : g.carte) + ">>"}};
    if (flux) e.autres.push_back(g.carte);
    auto [t, p] = decoder(e, "");
    EXPECT_EQ(p.cidGid, g.attendu);
  }
}

TEST(PolicesPDF, TraduireParLesGlyphes) {
  policeDoc p;
  p.deuxOctets = true;
  p.glyphes = tableGlyphes{{5, U'A'}, {6, U'B'}, {7, 0x1F}};
  p.cidGid = std::vector<std::uint16_t>{0, 5, 6, 7};
  std::u32string s;
  // Codes 1 and 2 go through glyphs 5 and 6 to A and B. Code 3 reaches glyph 7, whose 0x1F is a
  // control character and is refused; code 9 lies past the four entries of the table. The last
  // single byte is no code, so the total is 4.
  p.decoder(std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3, 0, 9, 0}, s);
  EXPECT_EQ(s, U"AB");
  EXPECT_EQ(p.total, 4);
  EXPECT_EQ(p.resolus, 2);
  // through an embedded CMap first: a code it lacks gives nothing
  p.codeCID = analyserCMapCID(oct("begincidchar <41> 2 endcidchar"))->first;
  p.tailleCode = 1;
  // Three steps are chained: code 0x41 gives CID 2, entry 2 of the table gives glyph 6, and glyph
  // 6 is B.
  EXPECT_EQ(p.traduire(0x41).first, U"B");
  EXPECT_FALSE(p.traduire(0x42).second);
}

// Ranges of a few KiB that name billions of codes: kept as intervals.
TEST(PolicesPDF, PlagesImmensesBornees) {
  std::string bf = "beginbfrange\n", cid = "begincidrange\n";
  // Each line spans all 65536 two-byte codes, so 60000 of them describe about 3.9 billion mappings
  // per map.
  for (int i = 0; i < 60000; ++i) {
    bf += "<0000> <FFFF> <0000>\n";
    cid += "<0000> <FFFF> 0\n";
  }
  bf += "endbfrange\n";
  // One last range with another first CID makes it visible which mapping won: 9 gives 509 only if
  // it replaced those before it.
  cid += "<0000> <FFFF> 500\nendcidrange\n";
  const std::string tu = zlib(bf), cc = zlib(cid);
  // Checks the premise of the test: the repeated lines must really shrink to a few KiB, or the
  // input would not be small for the work it asks.
  ASSERT_LT(tu.size() + cc.size(), 16u * 1024);
  const std::clock_t t0 = std::clock();  // processor time: a loaded machine does not skew it
  auto [t, p] = decoder({"<</Subtype /Type0 /Encoding 4 0 R /ToUnicode 5 0 R>>",
                         {flux("/Filter /FlateDecode", cc), flux("/Filter /FlateDecode", tu)}},
                        std::string("\x00\x42\x00\x43", 4));
  // Unbounded work costs minutes; the bound only catches that, whatever the load.
  EXPECT_LT(static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC, 10.0);
  EXPECT_EQ(t, "BC");
  ASSERT_TRUE(p.unicode);
  // Every range adds its full size even though only the first is recorded. The product exceeds a
  // signed 32-bit integer, hence the ull suffix.
  EXPECT_EQ(p.unicode->tailles()[2], 60000ull * 65536);
  // The destination 0000 shifted by 0xFFFF reaches U+FFFF, the last value before the two bytes
  // would wrap.
  EXPECT_EQ(p.unicode->trouver(0xFFFF).value_or(""), "\xef\xbf\xbf");
  ASSERT_TRUE(p.codeCID);
  EXPECT_EQ(p.tailleCode, 2);
  EXPECT_EQ(p.codeCID->trouver(9), 509u);  // the last range replaced the others
  EXPECT_FALSE(p.codeCID->trouver(0x10000));
}

}  // namespace
}  // namespace sorvane::extract
