// The glyph tables of embedded TrueType programs: subtable choice, the
// Symbol and private-use rules, each format with its bounds, collections,
// and the installed DejaVuSans.ttf against the table fontTools gives.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extract/pdf_polices.h"

namespace sorvane::extract {
namespace {

using octets = std::vector<std::uint8_t>;

void m16(octets& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void m32(octets& o, std::uint32_t v) {
  m16(o, v >> 16);
  m16(o, v & 0xFFFF);
}

struct segment {
  std::uint32_t debut, fin, delta, decalage;
};

// A format 4 subtable; `glyphes` follows the idRangeOffset array.
octets format4(const std::vector<segment>& segs, const std::vector<std::uint16_t>& glyphes = {}) {
  octets o;
  const std::uint32_t n = static_cast<std::uint32_t>(segs.size());
  m16(o, 4);
  m16(o, 0);
  m16(o, 0);
  m16(o, 2 * n);
  m16(o, 0);
  m16(o, 0);
  m16(o, 0);
  for (auto& s : segs) m16(o, s.fin);
  m16(o, 0);
  for (auto& s : segs) m16(o, s.debut);
  for (auto& s : segs) m16(o, s.delta);
  for (auto& s : segs) m16(o, s.decalage);
  for (auto g : glyphes) m16(o, g);
  return o;
}

octets format0(const std::vector<std::uint8_t>& glyphes) {
  octets o;
  m16(o, 0);
  m16(o, static_cast<std::uint32_t>(6 + glyphes.size()));
  m16(o, 0);
  o.insert(o.end(), glyphes.begin(), glyphes.end());
  return o;
}

octets format6(std::uint32_t premier, const std::vector<std::uint16_t>& glyphes, std::uint32_t annonce) {
  octets o;
  m16(o, 6);
  m16(o, 0);
  m16(o, 0);
  m16(o, premier);
  m16(o, annonce);
  for (auto g : glyphes) m16(o, g);
  return o;
}

struct groupe {
  std::uint32_t debut, fin, glyphe;
};
octets format12(const std::vector<groupe>& gs) {
  octets o;
  m16(o, 12);
  m16(o, 0);
  m32(o, 0);
  m32(o, 0);
  m32(o, static_cast<std::uint32_t>(gs.size()));
  for (auto& g : gs) {
    m32(o, g.debut);
    m32(o, g.fin);
    m32(o, g.glyphe);
  }
  return o;
}

struct enregistrement {
  std::uint32_t plateforme, encodage;
  octets sousTable;
};
octets tableCmap(const std::vector<enregistrement>& es) {
  octets o;
  m16(o, 0);
  m16(o, static_cast<std::uint32_t>(es.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(4 + 8 * es.size());
  for (auto& e : es) {
    m16(o, e.plateforme);
    m16(o, e.encodage);
    m32(o, offset);
    offset += static_cast<std::uint32_t>(e.sousTable.size());
  }
  for (auto& e : es) o.insert(o.end(), e.sousTable.begin(), e.sousTable.end());
  return o;
}

// A font of one table ("cmap" unless told) placed at `base` within the data.
octets police(const octets& cmap, std::uint32_t base = 0, const char* etiquette = "cmap") {
  octets o;
  m32(o, 0x00010000);
  m16(o, 2);
  m16(o, 0);
  m16(o, 0);
  m16(o, 0);
  o.insert(o.end(), {'h', 'e', 'a', 'd'});
  m32(o, 0);
  m32(o, 0);
  m32(o, 0);
  o.insert(o.end(), etiquette, etiquette + 4);
  m32(o, 0);
  m32(o, base + 12 + 32);
  m32(o, static_cast<std::uint32_t>(cmap.size()));
  o.insert(o.end(), cmap.begin(), cmap.end());
  return o;
}

octets sousTableUnique(std::uint32_t code, std::uint32_t glyphe) {
  return format4({{code, code, (glyphe - code) & 0xFFFF, 0}, {0xFFFF, 0xFFFF, 1, 0}});
}

TEST(PoliceTT, ChoixDesSousTables) {
  // (3,1) maps glyphs 1 and 2; (1,0) maps glyph 1 otherwise, and glyph 3 alone
  auto win = format4({{0x41, 0x42, (1 - 0x41) & 0xFFFF, 0}, {0xFFFF, 0xFFFF, 1, 0}});
  auto mac = format0({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3});  // '1' glyph 1, '2' glyph 3
  auto t = inverserCmap(tableCmap({{3, 1, win}, {1, 0, mac}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (tableGlyphes{{1, U'A'}, {2, U'B'}, {3, U'2'}}));

  // rank order: (3,10) before (0,4) before (3,1) before (0,3), whatever the record order
  struct Cas {
    std::vector<enregistrement> es;
    char32_t attendu;
  };
  const Cas cas[] = {
      {{{0, 3, sousTableUnique('d', 5)}, {3, 1, sousTableUnique('c', 5)}, {0, 4, sousTableUnique('b', 5)},
        {3, 10, sousTableUnique('a', 5)}},
       U'a'},
      {{{0, 3, sousTableUnique('d', 5)}, {3, 1, sousTableUnique('c', 5)}, {0, 4, sousTableUnique('b', 5)}}, U'b'},
      {{{0, 3, sousTableUnique('d', 5)}, {3, 1, sousTableUnique('c', 5)}}, U'c'},
      {{{7, 7, sousTableUnique('e', 5)}, {3, 0, sousTableUnique('f', 5)}, {1, 0, sousTableUnique('g', 5)}}, U'g'},
      {{{7, 7, sousTableUnique('e', 5)}, {3, 0, sousTableUnique('f', 5)}}, U'f'},
      // equal ranks keep the table's order
      {{{0, 1, sousTableUnique('h', 5)}, {0, 0, sousTableUnique('i', 5)}}, U'h'},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(static_cast<char>(c.attendu));
    auto r = inverserCmap(tableCmap(c.es));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at(5), c.attendu);
  }
}

TEST(PoliceTT, SymboleReserveEtCaracteresInutiles) {
  // Symbol: F041 is A; outside Symbol F041 is private use
  auto sym = inverserCmap(tableCmap({{3, 0, sousTableUnique(0xF041, 7)}}));
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->at(7), U'A');
  auto prive = inverserCmap(tableCmap({{3, 1, sousTableUnique(0xF041, 7)}}));
  ASSERT_TRUE(prive);
  EXPECT_EQ(prive->at(7), char32_t{0xF041});

  // glyph 9 mapped to E001 first then to E9 keeps E9; glyph 8 only to E001 keeps it
  auto t = inverserCmap(tableCmap({{3, 1, format4({{0xE9, 0xE9, (9 - 0xE9) & 0xFFFF, 0},
                                                    {0xE001, 0xE001, (8 - 0xE001) & 0xFFFF, 0},
                                                    {0xFFFF, 0xFFFF, 1, 0}})},
                                    {3, 10, format12({{0xE001, 0xE001, 9}})}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (tableGlyphes{{9, 0xE9}, {8, 0xE001}}));

  // controls, DEL and C1 codes are never recorded; glyph 0 never appears
  std::vector<std::uint8_t> g(256, 0);
  for (int i = 0; i < 256; ++i) g[i] = static_cast<std::uint8_t>(i);
  auto f0 = inverserCmap(tableCmap({{1, 0, format0(g)}}));
  ASSERT_TRUE(f0);
  EXPECT_EQ(f0->size(), 256u - 32 - 1 - 32);
  for (auto [glyphe, c] : *f0) EXPECT_TRUE(caractereUtile(c)) << glyphe;
  EXPECT_FALSE(f0->contains(0));
  EXPECT_FALSE(inverserCmap(tableCmap({{3, 1, format0({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4})}})));
}

TEST(PoliceTT, FormatsEtLeursBornes) {
  struct Cas {
    const char* nom;
    octets sousTable;
    tableGlyphes attendu;
  };
  const Cas cas[] = {
      {"format 4, segment FFFF passe", format4({{0xFFFF, 0xFFFF, 3, 0}}), {}},
      {"format 4, fin avant debut", format4({{0x42, 0x41, 3, 0}, {0xFFFF, 0xFFFF, 1, 0}}), {}},
      // idRangeOffset 2 from the last offset word: the glyph array right after it
      {"format 4, tableau de glyphes", format4({{0x41, 0x43, 10, 2}}, {5, 0, 6}), {{15, U'A'}, {16, U'C'}}},
      {"format 4, tableau hors table", format4({{0x41, 0x43, 0, 200}}), {}},
      {"format 4, delta modulo 65536", format4({{0x41, 0x41, 0xFFFF, 0}}), {{0x40, U'A'}}},
      {"format 6", format6(0x61, {1, 0, 3}, 3), {{1, U'a'}, {3, U'c'}}},
      {"format 6, entrees tronquees", format6(0x61, {1, 2}, 500), {{1, U'a'}, {2, U'b'}}},
      {"format 12", format12({{0x1F600, 0x1F601, 4}, {0x42, 0x41, 9}}), {{4, 0x1F600}, {5, 0x1F601}}},
      {"format 12, groupe trop large", format12({{0x10000, 0x20000, 4}}), {}},
      {"format 12, glyphes au-dela de FFFF", format12({{0x41, 0x44, 0xFFFE}}), {{0xFFFE, U'A'}, {0xFFFF, U'B'}}},
      {"format 2 inconnu", octets{0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto t = inverserCmap(tableCmap({{3, 1, c.sousTable}}));
    EXPECT_EQ(t.value_or(tableGlyphes{}), c.attendu);
  }
  // a truncated format 4 ends at the segment that does not fit
  auto tronque = format4({{0x41, 0x41, 1, 0}, {0x42, 0x42, 1, 0}});
  tronque.resize(tronque.size() - 1);
  EXPECT_EQ(inverserCmap(tableCmap({{3, 1, tronque}})).value_or(tableGlyphes{}), (tableGlyphes{{0x42, U'A'}}));
  EXPECT_FALSE(inverserCmap(octets{0, 0, 0}));
}

TEST(PoliceTT, ProgrammesEtCollections) {
  const auto cmapA = tableCmap({{3, 1, sousTableUnique('A', 3)}});
  const auto cmapB = tableCmap({{3, 1, sousTableUnique('B', 3)}});
  auto simple = lirePoliceTT(police(cmapA));
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->at(3), U'A');

  auto otto = police(cmapA);
  otto[0] = 'O', otto[1] = 'T', otto[2] = 'T', otto[3] = 'O';
  EXPECT_TRUE(lirePoliceTT(otto));
  auto autre = police(cmapA);
  autre[0] = 'w';
  EXPECT_FALSE(lirePoliceTT(autre));
  EXPECT_FALSE(lirePoliceTT(police(cmapA, 0, "glyf")));

  // a collection of two fonts: only the first one's cmap is read
  octets ttc{'t', 't', 'c', 'f'};
  m32(ttc, 0x00010000);
  m32(ttc, 2);
  m32(ttc, 20);
  const auto premiere = police(cmapA, 20);
  m32(ttc, static_cast<std::uint32_t>(20 + premiere.size()));
  ttc.insert(ttc.end(), premiere.begin(), premiere.end());
  const auto seconde = police(cmapB, static_cast<std::uint32_t>(ttc.size()));
  ttc.insert(ttc.end(), seconde.begin(), seconde.end());
  auto col = lirePoliceTT(ttc);
  ASSERT_TRUE(col);
  EXPECT_EQ(*col, (tableGlyphes{{3, U'A'}}));
  ttc[15] = 0xFF;  // first font beyond the data
  EXPECT_FALSE(lirePoliceTT(ttc));

  // a table record cut short ends the search
  auto coupe = police(cmapA);
  coupe.resize(30);
  EXPECT_FALSE(lirePoliceTT(coupe));
}

TEST(PoliceTT, DejaVuSansCommeFontTools) {
  std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  ASSERT_TRUE(f) << "fonts-dejavu-core manque";
  octets prog((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::ifstream o(std::string(SORVANE_SOURCE) + "/internal/extract/testdata/dejavusans_glyphes.txt");
  ASSERT_TRUE(o);
  tableGlyphes attendu;
  unsigned g;
  std::string hexa;
  while (o >> g >> hexa) attendu[static_cast<std::uint16_t>(g)] = static_cast<char32_t>(std::stoul(hexa, nullptr, 16));
  ASSERT_GT(attendu.size(), 5000u);
  auto t = lirePoliceTT(prog);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), attendu.size());
  std::size_t ecarts = 0;
  for (auto [gl, c] : attendu) {
    auto it = t->find(gl);
    if (it == t->end() || it->second != c) {
      if (++ecarts <= 10) ADD_FAILURE() << "glyphe " << gl << " attendu " << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(ecarts, 0u);
}

TEST(PoliceTT, Format4DeGlyphesNulsBorne) {
  // 20000 segments of 65535 codes whose lookups all point at a zero glyph
  std::vector<segment> segs;
  for (std::uint32_t i = 0; i < 20000; ++i) segs.push_back({0, 0xFFFE, 0, static_cast<std::uint32_t>(2 * (20000 - i))});
  auto cmap = tableCmap({{3, 1, format4(segs, {0})}, {3, 10, format12({{0x41, 0x41, 7}})}});
  const std::clock_t t0 = std::clock();  // processor time: a loaded machine does not skew it
  auto t = inverserCmap(cmap);
  // Unbounded work costs minutes; the bound only catches that, whatever the load.
  EXPECT_LT(static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC, 10.0);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (tableGlyphes{{7, U'A'}}));
  // with glyphs that are not zero, the pairs stop at 65536 all the same
  std::vector<segment> pleins(20000, segment{0x20, 0xFFFE, 1, 0});
  auto p = inverserCmap(tableCmap({{3, 1, format4(pleins)}}));
  ASSERT_TRUE(p);
  EXPECT_LE(p->size(), 65536u);
}

}  // namespace
}  // namespace sorvane::extract
