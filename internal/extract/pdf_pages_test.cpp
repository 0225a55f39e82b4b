// Page text through the document model, over documents written here: the
// spacing of the positioning operators, the page tree and its bounds, fonts
// and their reliability, forms, and hostile contents that must stay short.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf_essai.h"
#include "extract/pdf_texte.h"

namespace sorvane::extract {
namespace {

using essai::fabrique;
using essai::zlib;

constexpr const char* kHelvetica = "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding>>";

// A document: catalog 1, Pages 2, Helvetica 3; the caller adds the rest.
struct document {
  fabrique f;
  document() {
    f.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    f.obj(3, kHelvetica);
  }
  std::string fin() {
    f.table("<</Size 9999 /Root 1 0 R>>");
    return f.s;
  }
};

// One page drawing `contenu` with /F1, and the given extra resources.
std::string unePage(const std::string& contenu, const std::string& ressources = "") {
  document d;
  d.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  d.f.obj(4, "<</Type /Page /Parent 2 0 R /Resources <</Font <</F1 3 0 R>> " + ressources + ">> /Contents 5 0 R>>");
  d.f.flux(5, "<</Length " + std::to_string(contenu.size()) + ">>", contenu);
  return d.fin();
}

// The pieces of a reading joined as they stand, before assembly.
struct lecture {
  std::unique_ptr<docPDF> doc;
  std::unique_ptr<lecteurTexte> l;
  std::string brut;
};
lecture lire(const std::string& pdf, int max = 4000) {
  lecture r;
  r.doc = ouvrirPDF(SourceMemoire(pdf), static_cast<std::int64_t>(pdf.size()));
  EXPECT_TRUE(r.doc);
  if (!r.doc) return r;
  r.l = std::make_unique<lecteurTexte>(*r.doc, max);
  r.l->parcourirPages();
  for (const segment& s : r.l->segments()) r.brut += s.texte;
  return r;
}

std::size_t occurrences(const std::string& s, const std::string& m) {
  std::size_t n = 0;
  for (std::size_t p = s.find(m); p != std::string::npos; p = s.find(m, p + 1)) ++n;
  return n;
}

TEST(PagesPDF, Espacements) {
  struct Cas {
    const char* nom;
    std::string contenu, brut;
  } cas[] = {
      {"Td vers la ligne suivante", "BT /F1 12 Tf 72 700 Td (Bonjour) Tj 0 -14 Td (le monde) Tj ET",
       "\n\nBonjour\nle monde\n"},
      {"Tm sur la même ligne, loin", "BT /F1 10 Tf 1 0 0 1 72 700 Tm (A) Tj 1 0 0 1 90 700 Tm (B) Tj ET", "\nA B\n"},
      {"Tm sur la même ligne, près", "BT /F1 10 Tf 1 0 0 1 72 700 Tm (A) Tj 1 0 0 1 80 700 Tm (B) Tj ET", "\nAB\n"},
      {"Tm vers la gauche", "BT /F1 10 Tf 1 0 0 1 72 700 Tm (A) Tj 1 0 0 1 60 700 Tm (B) Tj ET", "\nA\nB\n"},
      {"TJ avec un grand écart", "BT /F1 10 Tf [(Bon) -200 (jour)] TJ ET", "\nBon jour\n"},
      {"TJ avec un petit écart", "BT /F1 10 Tf [(Bon) -100 (jour)] TJ ET", "\nBonjour\n"},
      {"Td court sur la ligne", "BT /F1 10 Tf (A) Tj 11 0 Td (B) Tj 13 0 Td (C) Tj ET", "\nAB C\n"},
      {"T* et apostrophe", "BT /F1 10 Tf (un) Tj T* (deux) Tj (trois) ' ET", "\nun\ndeux\ntrois\n"},
      {"texte avant Tf", "BT (perdu) Tj /F1 10 Tf (vu) Tj ET", "\nvu\n"},
      {"police inconnue", "BT /F9 10 Tf (perdu) Tj ET", "\n\n"},
      {"opérandes non numériques", "BT /F1 10 Tf (A) Tj /x (y) Td (B) Tj ET", "\nAB\n"},
      {"image en ligne sautée", "BT /F1 10 Tf (A) Tj ET BI /W 1 /H 1 ID \x01(Tj)\x02 EI BT (B) Tj ET", "\nA\n\nB\n"},
      {"image en ligne sans EI", "BT /F1 10 Tf (A) Tj ET BI /W 1 ID (B) Tj", "\nA\n"},
  };
  for (const auto& c : cas) EXPECT_EQ(lire(unePage(c.contenu)).brut, c.brut) << c.nom;
}

// With the font's widths, a move counts from the end of the text shown since
// the line start: a word cut by a kerning move stays whole.
TEST(PagesPDF, EspacementsAvecLesChasses) {
  struct Cas {
    const char* nom;
    std::string contenu, brut;
  } cas[] = {
      {"mot coupé par un déplacement", "BT /F2 10 Tf (AB) Tj 12 0 Td (C) Tj ET", "\nABC\n"},
      {"blanc après le texte", "BT /F2 10 Tf (AB) Tj 15 0 Td (C) Tj ET", "\nAB C\n"},
      {"écart de TJ compté", "BT /F2 10 Tf [(AB) -100] TJ 13 0 Td (C) Tj ET", "\nABC\n"},
      {"code sans chasse", "BT /F2 10 Tf (AZ) Tj 13 0 Td (C) Tj ET", "\nAZ C\n"},
      // justified text: the word and character spacing widen what was shown
      {"espacement des mots compté", "BT /F2 10 Tf 3 Tw (A B) Tj 16 0 Td (C) Tj ET", "\nA BC\n"},
      {"sans espacement des mots", "BT /F2 10 Tf (A B) Tj 16 0 Td (C) Tj ET", "\nA B C\n"},
      {"espacement des caractères compté", "BT /F2 10 Tf 1 Tc (AB) Tj 15 0 Td (C) Tj ET", "\nABC\n"},
      {"sans espacement des caractères", "BT /F2 10 Tf (AB) Tj 15 0 Td (C) Tj ET", "\nAB C\n"},
      {"espacements posés par le guillemet", "BT /F2 10 Tf 3 1 (A B) \" 19 0 Td (C) Tj ET", "\n\nA BC\n"},
      {"composite, chasses W", "BT /F3 10 Tf <00410042> Tj 6 0 Td <0043> Tj ET", "\nABC\n"},
      {"composite, chasse par défaut", "BT /F3 10 Tf <0043> Tj 10 0 Td <0041> Tj 12 0 Td <0041> Tj ET", "\nCA A\n"},
  };
  for (const auto& c : cas) {
    document d;
    d.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
    d.f.obj(4, "<</Type /Page /Resources <</Font <</F2 6 0 R /F3 7 0 R>>>> /Contents 5 0 R>>");
    d.f.flux(5, "<</Length " + std::to_string(c.contenu.size()) + ">>", c.contenu);
    d.f.obj(6, "<</Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding /FirstChar 65 "
               "/Widths [600 600 600]>>");
    std::string bf = "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange "
                     "1 beginbfrange <0041> <0043> <0041> endbfrange endcmap";
    d.f.obj(7, "<</Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 8 0 R /DescendantFonts [9 0 R]>>");
    d.f.flux(8, "<</Length " + std::to_string(bf.size()) + ">>", bf);
    d.f.obj(9, "<</Type /Font /Subtype /CIDFontType2 /W [65 66 300]>>");
    EXPECT_EQ(lire(d.fin()).brut, c.brut) << c.nom;
  }
}

TEST(PagesPDF, TexteAssembleEtNormalise) {
  const std::string pdf = unePage("BT /F1 12 Tf 72 700 Td (Bonjour) Tj 0 -14 Td (le monde entier) Tj ET");
  auto doc = ouvrirPDF(SourceMemoire(pdf), static_cast<std::int64_t>(pdf.size()));
  ASSERT_TRUE(doc);
  const auto [t, ok] = texteStructure(*doc, 4000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(t, "Bonjour le monde entier");
}

// Two columns drawn one after the other read column by column.
TEST(PagesPDF, DeuxColonnes) {
  std::string c = "BT /F1 11 Tf 72 700 Td (Premier paragraphe de gauche) Tj 0 -14 Td (suite de la gauche) Tj ET ";
  c += "BT /F1 11 Tf 320 700 Td (Second paragraphe de droite) Tj 0 -14 Td (suite de la droite) Tj ET";
  const std::string pdf = unePage(c);
  auto doc = ouvrirPDF(SourceMemoire(pdf), static_cast<std::int64_t>(pdf.size()));
  ASSERT_TRUE(doc);
  const auto [t, ok] = texteStructure(*doc, 4000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(t, "Premier paragraphe de gauche suite de la gauche Second paragraphe de droite suite de la droite");
}

TEST(PagesPDF, ContenusLusJusquAu24e) {
  document d;
  d.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  std::string contenus;
  for (int i = 0; i < 30; ++i) {
    const std::string c = "BT /F1 10 Tf (mot" + std::to_string(i + 1) + ") Tj ET";
    d.f.flux(10 + i, "<</Length " + std::to_string(c.size()) + ">>", c);
    contenus += std::to_string(10 + i) + " 0 R ";
  }
  d.f.obj(4, "<</Type /Page /Resources <</Font <</F1 3 0 R>>>> /Contents [" + contenus + "]>>");
  const auto r = lire(d.fin());
  EXPECT_NE(r.brut.find("mot24"), std::string::npos);
  EXPECT_EQ(r.brut.find("mot25"), std::string::npos);
}

TEST(PagesPDF, SoixanteCinquiemePolice) {
  document d;
  d.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  std::string polices, contenu = "BT ";
  for (int i = 1; i <= 65; ++i) {
    d.f.obj(100 + i, kHelvetica);
    polices += "/P" + std::to_string(i) + " " + std::to_string(100 + i) + " 0 R ";
    contenu += "/P" + std::to_string(i) + " 10 Tf (police" + std::to_string(i) + ") Tj ";
  }
  // A key met again gives its cached font and builds nothing.
  contenu += "/P1 10 Tf (encore) Tj ET";
  d.f.obj(4, "<</Type /Page /Resources <</Font <<" + polices + ">>>> /Contents 5 0 R>>");
  d.f.flux(5, "<</Length " + std::to_string(contenu.size()) + ">>", contenu);
  const auto r = lire(d.fin());
  EXPECT_EQ(r.l->nbPolices(), 64);
  EXPECT_NE(r.brut.find("police64"), std::string::npos);
  EXPECT_EQ(r.brut.find("police65"), std::string::npos);
  EXPECT_NE(r.brut.find("encore"), std::string::npos);
}

// Font F2 knows 70 of the 100 codes it meets (a ToUnicode map over codes 1 to 70).
std::string policesFiables(bool avecF1) {
  std::string bf = "begincmap 1 beginbfrange <0001> <0046> <0061> endbfrange endcmap";
  document d;
  d.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  d.f.obj(6, "<</Type /Font /Subtype /Type0 /BaseFont /Parti#1Belle /Encoding /Identity-H /ToUnicode 7 0 R>>");
  d.f.flux(7, "<</Length " + std::to_string(bf.size()) + ">>", bf);
  std::string codes;
  for (int i = 1; i <= 100; ++i) codes += essai::be(static_cast<std::uint64_t>(i), 2);
  std::string contenu = "BT /F2 10 Tf <";
  for (unsigned char c : codes) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", c);
    contenu += h;
  }
  contenu += "> Tj ET";
  if (avecF1) {
    contenu += " BT /F1 10 Tf";
    for (int i = 0; i < 30; ++i) contenu += " 0 -12 Td (Une ligne de texte lisible.) Tj";
    contenu += " ET";
  }
  d.f.obj(4, "<</Type /Page /Resources <</Font <</F1 3 0 R /F2 6 0 R>>>> /Contents 5 0 R>>");
  d.f.flux(5, "<</Length " + std::to_string(contenu.size()) + ">>", contenu);
  return d.fin();
}

TEST(PagesPDF, PoliceNonFiable) {
  // Alone, F2 found 70 % of its codes: below 75 %, the reading fails.
  auto seule = lire(policesFiables(false));
  EXPECT_FALSE(seule.l->assembler(4000).second);
  // Beside a font that found all of its codes, the reading passes, F2's piece becoming a space.
  auto deux = lire(policesFiables(true));
  bilanStructure b;
  const auto [t, ok] = deux.l->assembler(4000, &b);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(t.starts_with("Une ligne de texte lisible.")) << t;
  EXPECT_EQ(t.find("abc"), std::string::npos);
  // The diagnostic names the unreliable font and its counts, and only that one.
  EXPECT_EQ(b.nonFiables, 1);
  ASSERT_EQ(b.detailNonFiables.size(), 1u);
  EXPECT_EQ(b.detailNonFiables[0].nom, "Type0 Parti?elle");  // an escape byte of the name is not printed
  EXPECT_EQ(b.detailNonFiables[0].codes, 100);
  EXPECT_EQ(b.detailNonFiables[0].resolus, 70);
}

TEST(PagesPDF, FormeQuiSeDessineElleMeme) {
  const std::string forme = "BT /F1 10 Tf (niveau) Tj ET /X0 Do";
  document d;
  d.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  d.f.obj(4, "<</Type /Page /Resources 6 0 R /Contents 5 0 R>>");
  d.f.flux(5, "<</Length 6>>", "/X0 Do");
  d.f.obj(6, "<</Font <</F1 3 0 R>> /XObject <</X0 7 0 R /X1 8 0 R /X2 9 0 R>>>>");
  d.f.flux(7, "<</Type /XObject /Subtype /Form /Resources 6 0 R /Length " + std::to_string(forme.size()) + ">>", forme);
  const auto r = lire(d.fin());
  EXPECT_EQ(occurrences(r.brut, "niveau"), 6u);
}

TEST(PagesPDF, FormesSansPoliceOuSansSousType) {
  const std::string forme = "BT (sans police) Tj ET";
  document d;
  d.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  d.f.obj(4, "<</Type /Page /Resources 6 0 R /Contents 5 0 R>>");
  const std::string page = "BT /F1 10 Tf (page) Tj ET /X0 Do /X1 Do";
  d.f.flux(5, "<</Length " + std::to_string(page.size()) + ">>", page);
  d.f.obj(6, "<</Font <</F1 3 0 R>> /XObject <</X0 7 0 R /X1 8 0 R>>>>");
  d.f.flux(7, "<</Subtype /Form /Length " + std::to_string(forme.size()) + ">>", forme);
  const std::string autre = "BT /F1 10 Tf (pas une forme) Tj ET";
  d.f.flux(8, "<</Subtype /Image /Length " + std::to_string(autre.size()) + ">>", autre);
  const auto r = lire(d.fin());
  EXPECT_EQ(r.brut, "\npage\n\n\n");  // the form's BT and ET only
}

// A chain of Pages nodes, each the only kid of the one before, with a page at the bottom.
std::string arbre(int profondeur) {
  document d;
  for (int n = 0; n < profondeur; ++n)
    d.f.obj(n == 0 ? 2 : 100 + n, "<</Type /Pages /Kids [" + std::to_string(100 + n + 1) + " 0 R]>>");
  d.f.obj(100 + profondeur, "<</Type /Page /Resources <</Font <</F1 3 0 R>>>> /Contents 5 0 R>>");
  const std::string c = "BT /F1 10 Tf (feuille) Tj ET";
  d.f.flux(5, "<</Length " + std::to_string(c.size()) + ">>", c);
  return d.fin();
}

TEST(PagesPDF, ProfondeurDeLArbre) {
  EXPECT_EQ(lire(arbre(32)).l->pagesLues(), 1);
  EXPECT_EQ(lire(arbre(33)).l->pagesLues(), 0);
}

TEST(PagesPDF, NoeudsPartagesOuCycliques) {
  document d;
  // Kids naming the same page twice, a node naming its parent, a node naming itself.
  d.f.obj(2, "<</Type /Pages /Kids [10 0 R 10 0 R 11 0 R 12 0 R]>>");
  d.f.obj(10, "<</Type /Page /Resources <</Font <</F1 3 0 R>>>> /Contents 5 0 R>>");
  d.f.obj(11, "<</Type /Pages /Kids [2 0 R 11 0 R 13 0 R]>>");
  d.f.obj(12, "<</Type /Pages /Kids [12 0 R]>>");
  d.f.obj(13, "<</Type /Page /Resources <</Font <</F1 3 0 R>>>> /Contents 6 0 R>>");
  d.f.flux(5, "<</Length 24>>", "BT /F1 10 Tf (une) Tj ET");
  d.f.flux(6, "<</Length 25>>", "BT /F1 10 Tf (deux) Tj ET");
  const auto r = lire(d.fin());
  EXPECT_EQ(r.l->pagesLues(), 2);
  EXPECT_EQ(r.brut, "\nune\n\ndeux\n");
}

TEST(PagesPDF, DixMillePagesAuPlus) {
  document d;
  std::string kids;
  for (int i = 0; i < 10005; ++i) {
    d.f.obj(100 + i, "<</Type /Page /Contents 5 0 R>>");
    kids += std::to_string(100 + i) + " 0 R ";
  }
  d.f.obj(2, "<</Type /Pages /Kids [" + kids + "]>>");
  d.f.flux(5, "<</Length 2>>", "ET");
  EXPECT_EQ(lire(d.fin()).l->pagesLues(), kPagesMax);
}

TEST(PagesPDF, TexteBorneASixFoisLePlafond) {
  std::string c = "BT /F1 10 Tf";
  for (int i = 0; i < 2000; ++i) c += " (mot) Tj";
  c += " ET";
  const auto r = lire(unePage(c), 100);
  EXPECT_LE(r.l->longueur(), 600 + 3);
  EXPECT_GT(r.l->longueur(), 600);
}

// ---- Hostile contents ----

double tempsProcesseur() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// Unbounded work costs minutes; the bound only catches that.
constexpr double kPlafondSecondes = 10.0;

TEST(PagesPDFHostile, ContenusQuiCoutentSansFin) {
  // A form drawing itself a thousand times at each of six levels.
  std::string forme;
  for (int i = 0; i < 1000; ++i) forme += "/X0 Do ";
  document eventail;
  eventail.f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  eventail.f.obj(4, "<</Type /Page /Resources 6 0 R /Contents 5 0 R>>");
  eventail.f.flux(5, "<</Length 6>>", "/X0 Do");
  eventail.f.obj(6, "<</Font <</F1 3 0 R>> /XObject <</X0 7 0 R>>>>");
  const std::string fz = zlib(forme);
  eventail.f.flux(7, "<</Subtype /Form /Resources 6 0 R /Filter /FlateDecode /Length " + std::to_string(fz.size()) + ">>", fz);

  // Millions of operands, nested arrays, strings without a font.
  std::string operandes = "BT /F1 10 Tf ";
  while (operandes.size() < (4u << 20)) operandes += "1 2 3 4 5 6 7 8 9 ";
  operandes += "(fin) Tj [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[(x)]]]]]]]]]]]]]]]]]]]]]]] TJ ET";
  const std::string oz = zlib(operandes);

  // Ten thousand pages, each drawing a large form that shows nothing.
  document pages;
  std::string kids;
  for (int i = 0; i < 12000; ++i) kids += "4 0 R ";
  pages.f.obj(2, "<</Type /Pages /Kids [" + kids + "]>>");
  std::string vide;
  for (int i = 0; i < 200; ++i) vide += "/X0 Do ";
  pages.f.obj(4, "<</Type /Page /Resources 6 0 R /Contents 5 0 R>>");
  pages.f.flux(5, "<</Length " + std::to_string(vide.size()) + ">>", vide);
  pages.f.obj(6, "<</XObject <</X0 7 0 R>>>>");
  std::string gros;
  while (gros.size() < (1u << 20)) gros += "(rien sans police) Tj ";
  const std::string gz = zlib(gros);
  pages.f.flux(7, "<</Subtype /Form /Filter /FlateDecode /Length " + std::to_string(gz.size()) + ">>", gz);

  // The document's budgets are those of the reader, made smaller here so
  // that the sanitizers reach them quickly; each case spends one of them.
  const std::string cas[] = {
      eventail.fin(),
      unePage(oz).replace(unePage(oz).find("<</Length"), 9, "<</Filter /FlateDecode /Length"),
      pages.fin(),
  };
  for (const std::string& pdf : cas) {
    const double t0 = tempsProcesseur();
    auto doc = ouvrirPDF(SourceMemoire(pdf), static_cast<std::int64_t>(pdf.size()));
    ASSERT_TRUE(doc);
    lecteurTexte l(*doc, 4000, kObjetsContenuMax / 25, kOctetsContenuMax / 8);
    l.parcourirPages();
    (void)l.assembler(4000);
    EXPECT_TRUE(l.budgetEpuise());
    EXPECT_LT(tempsProcesseur() - t0, kPlafondSecondes);
  }
}

}  // namespace
}  // namespace sorvane::extract
