// The raw scan over bytes written here: stream headers and filters, the text
// operators, the merged character map, the stream index and CID-to-glyph
// references, the glyph text and its attempts, and files that must stay short.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf_essai.h"
#include "extract/pdf_texte.h"

namespace sorvane::extract {
namespace {

using essai::zlib;

std::span<const std::uint8_t> o(std::string_view s) { return octetsDe(s); }

std::string balayage(const std::string& fichier, recolte& r) {
  if (r.limite == 0) r.limite = 24000;
  balayer(SourceMemoire(fichier), static_cast<std::int64_t>(fichier.size()), r);
  return r.texteDirect;
}
std::string balayage(const std::string& fichier) {
  recolte r;
  return balayage(fichier, r);
}

std::string flux(int n, const std::string& dico, const std::string& donnees) {
  return std::to_string(n) + " 0 obj\n" + dico + "\nstream\n" + donnees + "\nendstream\nendobj\n";
}

std::string local(std::string_view contenu, recolte& r) {
  if (r.limite == 0) r.limite = 24000;
  std::string t;
  texteContenu(o(contenu), t, r);
  return t;
}
std::string local(std::string_view contenu) {
  recolte r;
  return local(contenu, r);
}

TEST(BalayagePDF, OperateursDeTexte) {
  struct Cas {
    const char* nom;
    std::string contenu;
    const char* texte;
  } cas[] = {
      {"grand écart", "BT [(Bon) -250 (jour)] TJ ET", "Bon jour "},
      {"petit écart", "BT [(Bon) -80 (jour)] TJ ET", "Bonjour "},
      {"deux Tj", "BT (Bon) Tj (jour) Tj ET", "Bonjour "},
      {"chaîne vide", "BT (Bon) Tj () Tj (jour) Tj ET", "Bon jour "},
      {"apostrophe", "(un) ' (deux) Tj", "un deux"},
      {"hexadécimale et dictionnaire", "<</A 1>> <426F6E> Tj", "Bon"},
      {"opérandes effacés par un mot", "(perdu) Td (vu) Tj", "vu"},
      {"image en ligne sautée", "(A) Tj BI /W 1 ID (x) Tj EI (B) Tj", "AB"},
      {"image sans EI", "(A) Tj BI (x) Tj", "A"},
      {"texte UTF-16", std::string("(\xFE\xFF\x00\xE9\x00t\x00\xE9) Tj", 13), "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cas) EXPECT_EQ(local(c.contenu), c.texte) << c.nom;

  recolte r;
  local("[(Bon) -250 (jour)] TJ () Tj", r);
  ASSERT_EQ(r.chaines.size(), 4u);
  EXPECT_TRUE(r.chaines[1].empty());
  EXPECT_TRUE(r.chaines[3].empty());
  EXPECT_EQ(r.volume, 7u);
}

TEST(BalayagePDF, VolumeDesChainesBorne) {
  recolte r;
  r.limite = 1 << 30;
  std::string c;
  for (int i = 0; i < 20000; ++i) c += "(abcd) Tj ";
  const std::string t = local(c, r);
  EXPECT_EQ(r.volume, kVolumeMax);
  EXPECT_EQ(t.size(), kVolumeMax);  // the direct text stops with the kept strings
  // Word breaks alone are bounded too.
  recolte s;
  std::string coupures;
  for (int i = 0; i < 100000; ++i) coupures += "T* ";
  s.limite = 1 << 30;
  local(coupures, s);
  EXPECT_EQ(s.chaines.size(), kChainesMax);
}

TEST(BalayagePDF, DictionnairesEtFiltres) {
  const std::string avant = "1 0 obj <</Type /XObject /Res <</A <<>> >> /Filter /FlateDecode>>\n";
  EXPECT_EQ(dictionnaireAvant(o(avant), avant.size()), "<</Type /XObject /Res <</A <<>> >> /Filter /FlateDecode>>");
  EXPECT_EQ(dictionnaireAvant(o("sans fin"), 8), "sans fin");
  const std::string loin = std::string(3000, 'x') + ">>";
  EXPECT_EQ(dictionnaireAvant(o(loin), loin.size()).size(), kAvantDico);

  using V = std::vector<std::string>;
  EXPECT_EQ(filtres("<</Filter /FlateDecode /Length 3>>"), V{"FlateDecode"});
  EXPECT_EQ(filtres("<</Filter [ /A85 \n/Fl ] >>"), (V{"A85", "Fl"}));
  EXPECT_EQ(filtres("<</Filter [/A85 5 0 R /Fl]>>"), V{"A85"});
  EXPECT_EQ(filtres("<</Length 3>>"), V{});

  const std::string texte = "BT (abc) Tj ET";
  struct Cas {
    const char* nom;
    std::string dico, donnees;
    bool ok;
  } cas[] = {
      {"sans filtre", "<<>>", texte, true},
      {"flate", "<</Filter /FlateDecode>>", zlib(texte), true},
      {"ascii85 puis flate", "<</Filter [/A85 /Fl]>>", "", true},
      {"hexadécimal", "<</Filter /AHx>>", "4254202861626329 20546A204554>", true},
      {"prédicteur", "<</Filter /FlateDecode /DecodeParms <</Predictor 12>>>>", zlib(texte), false},
      {"LZW", "<</Filter /LZWDecode>>", texte, false},
      {"flate vide", "<</Filter [/Fl /Fl]>>", "pas du zlib", false},
  };
  // ASCII85 of the zlib data, written here.
  {
    const std::string z = zlib(texte);
    std::string a;
    for (std::size_t i = 0; i < z.size(); i += 4) {
      std::uint32_t v = 0;
      const std::size_t n = std::min<std::size_t>(4, z.size() - i);
      for (std::size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<std::uint8_t>(z[i + k]) : 0);
      char g[5];
      for (int k = 4; k >= 0; --k) {
        g[k] = static_cast<char>('!' + v % 85);
        v /= 85;
      }
      a.append(g, n + 1);
    }
    cas[2].donnees = a + "~>";
  }
  for (const auto& c : cas) {
    auto [d, ok] = deflitrer(o(c.donnees), c.dico);
    EXPECT_EQ(ok, c.ok) << c.nom;
    if (c.ok) {
      EXPECT_EQ(std::string(d.begin(), d.end()), texte) << c.nom;
    }
  }
  EXPECT_FALSE(fluxDeTexte("<</Subtype /Image /Width 5>>"));
  EXPECT_FALSE(fluxDeTexte("<</Filter /DCTDecode>>"));
  EXPECT_TRUE(fluxDeTexte("<</Length 5>>"));
}

TEST(BalayagePDF, FluxDuFichier) {
  const std::string texte = "BT (Le rapport annuel est pr\xEAt.) Tj ET";
  struct Cas {
    const char* nom;
    std::string fichier, direct;
  } cas[] = {
      {"flux comprimé", "%PDF-1.4\n" + flux(4, "<</Filter /FlateDecode>>", zlib(texte)),
       "Le rapport annuel est pr\xC3\xAAt. "},
      {"endstream n'ouvre rien", "%PDF-1.4\nendstream endstream\n" + flux(4, "<<>>", texte),
       "Le rapport annuel est pr\xC3\xAAt. "},
      {"image non lue", "%PDF-1.4\n" + flux(4, "<</Subtype /Image>>", texte), ""},
      {"LZW non lu", "%PDF-1.4\n" + flux(4, "<</Filter /LZWDecode>>", texte), ""},
      {"prédicteur non lu", "%PDF-1.4\n" + flux(4, "<</DecodeParms <</Predictor 2>>>>", texte), ""},
      {"flux sans fin", "%PDF-1.4\n" + flux(4, "<<>>", texte) + "5 0 obj <<>> stream\n" + texte, "Le rapport annuel est pr\xC3\xAAt. "},
      // The first keyword's end is the second stream's: the two read as one.
      {"flux sans fin avalant le suivant", "%PDF-1.4\n5 0 obj <<>> stream\n" + texte + "\n" + flux(4, "<<>>", "BT (autre) Tj ET"),
       "Le rapport annuel est pr\xC3\xAAt. autre "},
  };
  for (const auto& c : cas) EXPECT_EQ(balayage(c.fichier), c.direct) << c.nom;
}

TEST(BalayagePDF, CarteUnicodeFusionnee) {
  const std::string cmap = "begincmap 1 beginbfchar <01> <0041> endbfchar BT (x) Tj ET endcmap";
  recolte r;
  const std::string t = balayage("%PDF-1.4\n" + flux(4, "<<>>", cmap) + flux(5, "<<>>", "BT (\x01) Tj ET"), r);
  EXPECT_EQ(t.find('x'), std::string::npos);
  EXPECT_EQ(r.carteUnicode.trouver(1), "A");
}

TEST(BalayagePDF, IndexDesFluxEtCidGid) {
  const std::string table = std::string("\x00\x05\x00\x07", 4);
  recolte r;
  balayage("%PDF-1.4\n"
           "3 0 obj <</CIDToGIDMap /Identity>> endobj\n"
           "4 0 obj <</CIDToGIDMap 12 0 R>> endobj\n" +
               flux(12, "<</Filter /FlateDecode>>", zlib(table)) + flux(12, "<<>>", "autre") + flux(13, "<<>>", "x"),
           r);
  EXPECT_EQ(r.refsCidGid, (std::set<std::int64_t>{12}));
  ASSERT_TRUE(r.flux.contains(12));
  EXPECT_TRUE(r.flux[12].comprime);  // the first stream with a number stays
  EXPECT_TRUE(r.flux.contains(13));
  r.resoudreCidGid(SourceMemoire(std::string()));
  EXPECT_TRUE(r.tablesCidGid.empty());  // a read beyond the source gives nothing
  const std::string f = "%PDF-1.4\n4 0 obj <</CIDToGIDMap 12 0 R>> endobj\n" + flux(12, "<</Filter /FlateDecode>>", zlib(table));
  recolte s;
  balayage(f, s);
  s.resoudreCidGid(SourceMemoire(f));
  ASSERT_EQ(s.tablesCidGid.size(), 1u);
  EXPECT_EQ(s.tablesCidGid[0], (std::vector<std::uint16_t>{5, 7}));

  EXPECT_EQ(reference(o(" 12 0 R"), 0), 12);
  EXPECT_FALSE(reference(o(" /Identity"), 0));
  EXPECT_FALSE(reference(o(" 1234567890 0 R"), 0));
  EXPECT_EQ(numeroObjetAvant(o("7 0 obj\n<<>>\n"), 13), 7);
  EXPECT_FALSE(numeroObjetAvant(o("obj <<>>"), 8));
}

// Strings of two-byte codes 1 to 4 repeated, tables that each know some glyphs.
TEST(BalayagePDF, TexteParGlyphes) {
  // "Le rapport" etc.: glyph g + 1 is the character at g of the text.
  const std::u32string texte = U"Le rapport annuel de la soci\u00E9t\u00E9 est pr\u00EAt pour la r\u00E9union";
  recolte r;
  for (std::size_t i = 0; i < texte.size(); ++i)
    r.chaines.push_back(octetsPDF{0, static_cast<std::uint8_t>(i + 1)});
  tableGlyphes entiere;
  for (std::size_t i = 0; i < texte.size(); ++i) entiere[static_cast<std::uint16_t>(i + 1)] = texte[i];
  auto [t, ratio] = decoderGlyphes(r.chaines, entiere, nullptr, 4000);
  EXPECT_EQ(ratio, 1.0);
  EXPECT_EQ(t, "Le rapport annuel de la soci\xC3\xA9t\xC3\xA9 est pr\xC3\xAAt pour la r\xC3\xA9union");
  // Through an array: code c gives glyph array[c]; codes beyond it find nothing.
  std::vector<std::uint16_t> decale(texte.size() + 1);
  for (std::size_t i = 0; i < decale.size(); ++i) decale[i] = static_cast<std::uint16_t>(i);
  EXPECT_EQ(decoderGlyphes(r.chaines, entiere, &decale, 4000).second, 1.0);
  std::vector<std::uint16_t> court(3);
  EXPECT_LT(decoderGlyphes(r.chaines, entiere, &court, 4000).second, 0.1);

  // Tables each knowing a quarter of the glyphs: only their union reads the text.
  auto quarts = [&](int n) {
    recolte q;
    q.chaines = r.chaines;
    for (int k = 0; k < n; ++k) {
      tableGlyphes t;
      for (std::size_t i = 0; i < texte.size(); ++i)
        if (static_cast<int>(i % static_cast<std::size_t>(n)) == k) t[static_cast<std::uint16_t>(i + 1)] = texte[i];
      q.tablesGlyphes.push_back(t);
    }
    q.tablesCidGid = {decale, decale};
    return q.texteParGlyphes(4000);
  };
  // Three tables and their union, with no array and two arrays: 12 combinations, the union among them.
  EXPECT_FALSE(quarts(3).empty());
  // Four tables and their union: 15 combinations, only the first 12 tried, the union never.
  EXPECT_TRUE(quarts(4).empty());
}

double tempsProcesseur() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// Unbounded work costs minutes; the bound only catches that.
constexpr double kPlafondSecondes = 10.0;

TEST(BalayagePDFHostile, FichiersQuiCoutentSansFin) {
  // Deflate bombs: each stream inflates to 16 MiB of nothing.
  const std::string bombe = zlib(std::string(32u << 20, ' '));
  std::string bombes = "%PDF-1.4\n";
  for (int i = 0; i < 40; ++i) bombes += flux(10 + i, "<</Filter /FlateDecode>>", bombe);
  // Keywords packed as tightly as they can be.
  std::string serres = "%PDF-1.4\n";
  while (serres.size() < (8u << 20)) serres += "stream\nendstream";
  // Fonts that are bombs too, and "stream" followed by a far "endstream".
  std::string polices = "%PDF-1.4\n";
  for (int i = 0; i < 40; ++i) polices += flux(10 + i, "<</Length1 5 /Filter /FlateDecode>>", bombe);
  std::string loin = "%PDF-1.4\n";
  for (int i = 0; i < 1000; ++i) loin += "1 0 obj <<>> stream\n";
  loin += std::string(4u << 20, 'x') + "endstream";
  for (const std::string* f : {&bombes, &serres, &polices, &loin}) {
    const double t0 = tempsProcesseur();
    recolte r;
    balayage(*f, r);
    EXPECT_GE(r.decodeRestant, -static_cast<std::int64_t>(kDerouleMax));  // the budget and one decompression at most
    EXPECT_LT(tempsProcesseur() - t0, kPlafondSecondes);
  }
}

}  // namespace
}  // namespace sorvane::extract
