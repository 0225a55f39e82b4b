// The Word reader: hand-built Word 97 and Word 6/95 documents (FIB, piece
// table, fields, languages), LibreOffice fixtures, and antiword or catdoc as
// an independent oracle when installed.
#include "extract/doc.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "extract/fixtures_essai.h"
#include "extract/lecteurs.h"
#include "extract/ole_ecrivain_test.h"

namespace sorvane::extract {
namespace {

using essai::CFB;

// ---- Builders ----

// The bytes of UTF-16LE text.
std::string utf16(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) {
    b += static_cast<char>(c & 0xFF);
    b += static_cast<char>(c >> 8);
  }
  return b;
}

// A CLX: optional Prc bytes, then the piece table with these character
// positions and raw fc values.
std::string clx(const std::vector<std::int32_t>& cps, const std::vector<std::uint32_t>& fcs, const std::string& prc = "") {
  std::string plc;
  for (auto cp : cps) plc += CFB::mot(static_cast<std::uint32_t>(cp));
  for (auto fc : fcs) {
    std::string pcd(8, '\0');
    CFB::poser32(pcd, 2, fc);
    plc += pcd;
  }
  return prc + '\x02' + CFB::mot(static_cast<std::uint32_t>(plc.size())) + plc;
}

// Raw fc of a one-byte piece at byte offset `o`.
std::uint32_t compresse(std::uint32_t o) { return 0x40000000u | (2 * o); }

// A Word 97 document: the FIB, then `texte` at byte 1024 of WordDocument;
// the CLX at offset 0 of the table stream.
struct Doc97 {
  std::uint16_t ident = 0xA5EC;
  std::uint16_t flags = 0;
  std::int32_t ccpText = 0;
  std::int32_t ccpFtn = 0;
  std::string texte;
  std::string clx;
  std::u16string nomTable = u"0Table";
  std::size_t tailleFib = 1024;
  std::int64_t lcbClx = -1;  // the CLX's own size unless set

  std::string fichier() const {
    std::string w(1024, '\0');
    CFB::poser16(w, 0, ident);
    CFB::poser16(w, 2, 0xC1);
    CFB::poser16(w, 10, flags);
    CFB::poser16(w, 32, 14);    // csw
    CFB::poser16(w, 62, 22);    // cslw
    CFB::poser32(w, 76, static_cast<std::uint32_t>(ccpText));
    CFB::poser32(w, 80, static_cast<std::uint32_t>(ccpFtn));
    CFB::poser16(w, 152, 93);   // cbRgFcLcb
    CFB::poser32(w, 418, 0);    // fcClx
    CFB::poser32(w, 422, static_cast<std::uint32_t>(lcbClx >= 0 ? lcbClx : static_cast<std::int64_t>(clx.size())));
    w.resize(tailleFib);
    if (tailleFib == 1024) w += texte;
    return essai::fichierSimple({{u"WordDocument", w}, {nomTable, clx}});
  }
};

// A Word 6/95 document: a 0x300-byte FIB, then `texte` at fcMin 0x300.
struct Doc95 {
  std::uint16_t ident = 0xA5DC;
  std::uint16_t lid = 0x040C;  // French
  std::uint16_t flags = 0;
  std::int32_t ccpText = 0;
  std::string texte;
  std::string clx;  // placed after the text when fComplex is set
  std::size_t tailleFib = 0x300;

  std::string fichier() const {
    std::string w(0x300, '\0');
    CFB::poser16(w, 0, ident);
    CFB::poser16(w, 2, 101);
    CFB::poser16(w, 6, lid);
    CFB::poser16(w, 10, flags);
    CFB::poser32(w, 24, 0x300);
    CFB::poser32(w, 52, static_cast<std::uint32_t>(ccpText));
    CFB::poser32(w, 352, static_cast<std::uint32_t>(0x300 + texte.size()));
    CFB::poser32(w, 356, static_cast<std::uint32_t>(clx.size()));
    w.resize(tailleFib);
    if (tailleFib == 0x300) w += texte + clx;
    return essai::fichierSimple({{u"WordDocument", w}});
  }
};

// The extract of a compound file in memory.
model::Extrait lireDoc(const std::string& f, int limite = 4000) {
  SourceMemoire src(f);
  auto o = ouvrirOLE(src, src.taille());
  if (!o) return sansTexte("ouverture");
  return extraireDoc(*o, limite);
}

std::vector<std::uint16_t> unites(const std::u16string& s) { return {s.begin(), s.end()}; }

// ---- Word 97 ----

TEST(Word97, PiecesOfBothWidthsUpToTheCharacterCount) {
  // Piece 1: "Cœur € " one byte each, with 0x9C (oe) and 0x80 (euro);
  // piece 2: UTF-16 "était élevé", of which the count keeps "était".
  Doc97 d;
  std::string un = "C\x9Cur \x80 ";
  std::string deux = utf16(u"\u00e9tait \u00e9lev\u00e9");
  d.texte = un + deux;
  d.ccpText = 7 + 5;
  d.clx = clx({0, 7, 7 + 11}, {compresse(1024), 1024 + 7});
  EXPECT_EQ(lireDoc(d.fichier()).Texte, "C\u0153ur \u20ac \u00e9tait");
}

TEST(Word97, FootnotesCountedAndPrcSkipped) {
  Doc97 d;
  d.texte = "Corps\rNote";
  d.ccpText = 6;
  d.ccpFtn = 4;
  std::string prc = std::string("\x01\x03\x00", 3) + "abc" + std::string("\x01\x00\x00", 3);
  d.clx = clx({0, 10}, {compresse(1024)}, prc);
  auto e = lireDoc(d.fichier());
  EXPECT_EQ(e.Texte, "Corps Note");
  EXPECT_TRUE(e.Extractible);
  EXPECT_EQ(e.Raison, "");
}

TEST(Word97, ReasonsForBrokenOrProtectedDocuments) {
  auto base = [] {
    Doc97 d;
    d.texte = "Bonjour";
    d.ccpText = 7;
    d.clx = clx({0, 7}, {compresse(1024)});
    return d;
  };
  struct Cas {
    const char* nom;
    Doc97 d;
    const char* raison;
  };
  std::vector<Cas> cas;
  auto ajouter = [&](const char* nom, auto modifier, const char* raison) {
    Doc97 d = base();
    modifier(d);
    cas.push_back({nom, d, raison});
  };
  ajouter("lisible", [](Doc97&) {}, "");
  ajouter("chiffre", [](Doc97& d) { d.flags = 0x0100; }, "protege");
  ajouter("obscurci", [](Doc97& d) { d.flags = 0x8000; }, "protege");
  ajouter("identifiant inconnu", [](Doc97& d) { d.ident = 0x1234; }, "corrompu");
  ajouter("FIB trop court", [](Doc97& d) { d.tailleFib = 400; }, "corrompu");
  ajouter("FIB de 20 octets", [](Doc97& d) { d.tailleFib = 20; }, "corrompu");
  ajouter("1Table absente", [](Doc97& d) { d.flags = 0x0200; }, "corrompu");
  ajouter("1Table presente", [](Doc97& d) { d.flags = 0x0200; d.nomTable = u"1Table"; }, "");
  ajouter("CLX vide", [](Doc97& d) { d.lcbClx = 0; }, "corrompu");
  ajouter("CLX hors du flux", [](Doc97& d) { d.lcbClx = 100; }, "corrompu");
  ajouter("position negative", [](Doc97& d) { d.clx = clx({-1, 7}, {compresse(1024)}); }, "corrompu");
  ajouter("position decroissante", [](Doc97& d) { d.clx = clx({0, 5, 3}, {compresse(1024), compresse(1029)}); }, "corrompu");
  ajouter("pas de Pcdt", [](Doc97& d) { d.clx[0] = 3; }, "corrompu");
  ajouter("Prc negatif", [](Doc97& d) { d.clx = std::string("\x01\xff\xff", 3) + d.clx; }, "corrompu");
  ajouter("texte hors du flux", [](Doc97& d) { d.clx = clx({0, 7}, {compresse(900000)}); }, "corrompu");
  ajouter("sans texte", [](Doc97& d) { d.texte = "\r\r\r\r\r\r\r"; }, "sans_texte");
  for (const auto& c : cas) {
    auto e = lireDoc(c.d.fichier());
    EXPECT_EQ(e.Raison, c.raison) << c.nom;
    EXPECT_EQ(e.Extractible, std::string(c.raison).empty()) << c.nom;
  }
}

TEST(Word97, RawTextStopsAtSixTimesTheCap) {
  Doc97 d;
  d.texte = std::string(100000, 'a');
  for (std::size_t i = 0; i < d.texte.size(); i += 10) d.texte[i] = ' ';
  d.ccpText = 100000;
  d.clx = clx({0, 100000}, {compresse(1024)});
  std::string f = d.fichier();
  SourceMemoire src(f);
  auto o = ouvrirOLE(src, src.taille());
  ASSERT_TRUE(o);
  int idx = o->trouver(0, "WordDocument");
  lecteurFlux doc(*o, idx);
  auto pieces = piecesWord(std::vector<std::uint8_t>(d.clx.begin(), d.clx.end()), false);
  ASSERT_TRUE(pieces);
  auto u = lirePiecesWord(doc, *pieces, 100000, 600);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->size(), 600u);
  auto e = extraireDoc(*o, 100);
  EXPECT_EQ(e.Texte.size(), 99u);  // ten words of nine letters and their spaces
}

TEST(LecteurFlux, SlicesAcrossSectorsAndMiniSectors) {
  std::string grand(20000, '\0'), petit(1000, '\0');
  for (std::size_t i = 0; i < grand.size(); ++i) grand[i] = static_cast<char>(i * 7);
  for (std::size_t i = 0; i < petit.size(); ++i) petit[i] = static_cast<char>(i * 3);
  std::string f = essai::fichierSimple({{u"G", grand}, {u"P", petit}});
  SourceMemoire src(f);
  auto o = ouvrirOLE(src, src.taille());
  ASSERT_TRUE(o);
  lecteurFlux g(*o, 1), p(*o, 2);
  for (auto [off, n] : std::vector<std::pair<int, int>>{{0, 1}, {500, 30}, {511, 2}, {1000, 9000}, {19999, 1}, {20000, 0}}) {
    auto b = g.lireA(off, n);
    ASSERT_TRUE(b) << off;
    EXPECT_EQ(std::string(b->begin(), b->end()), grand.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(n)));
  }
  auto b = p.lireA(60, 200);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->begin(), b->end()), petit.substr(60, 200));
  EXPECT_FALSE(g.lireA(19990, 11));
  EXPECT_FALSE(g.lireA(-1, 1));
  EXPECT_FALSE(lecteurFlux(*o, 0).lireA(0, 1));
}

// ---- Fields and control characters ----

TEST(RenduWord, FieldsAndControlCharacters) {
  struct Cas {
    std::u16string entree;
    std::string attendu;
  };
  std::u16string profond(66, u'\x13');
  std::vector<Cas> cas = {
      {u"Voir \x13 HYPERLINK \"x\" \x14le site\x15 ici", "Voir le site ici"},
      {u"A\x13 REF \x14r\x13 PAGE \x14" u"3\x15s\x15Z", "Ar3sZ"},
      {u"A\x13 IF \x13 PAGE \x14" u"9\x15 \x14oui\x15Z", "AouiZ"},
      {u"A\x13 sans fin", "A"},
      {u"\x15\x14libre", "libre"},
      {profond + u"a" + std::u16string(64, u'\x15') + u"b", "b"},
      {profond + u"a" + std::u16string(63, u'\x15') + u"b", ""},
      {u"un\rdeux\tTrois\x07quatre\x0C" u"cinq\x0B" u"six\x0Esept", "un deux Trois quatre cinq six sept"},
      {u"non\x1E" u"coupant op\x1Ftion\x01\x02", "non-coupant option"},
      {u"\xD83D\xDE00 \xD800x", "\U0001F600 x"},
  };
  for (const auto& c : cas) {
    auto u = unites(c.entree);
    EXPECT_EQ(nettoyer(texteWord(u), 1000), c.attendu) << c.attendu;
  }
  auto e = rendreWord(unites(u"\r\t\x13 X \x15"), 100);
  EXPECT_EQ(e.Raison, "sans_texte");
  EXPECT_EQ(rendreWord(unites(u"d\u00e9j\u00e0 vu"), 4).Texte, "d\u00e9j");
}

// ---- Word 6/95 ----

TEST(Word95, LanguagesPiecesAndPlausibility) {
  std::string francais = "Le cr\xe9" "dit de l'\xe9l\xe8ve est accord\xe9.";
  std::string cyrillique;  // Windows-1251 bytes of Russian words
  for (int i = 0; i < 8; ++i) cyrillique += "\xcf\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0 \xe4\xee\xe1\xf0\xfb\xe9 ";
  struct Cas {
    const char* nom;
    Doc95 d;
    const char* texte;
    const char* raison;
  };
  auto doc = [](std::uint16_t lid, std::uint16_t flags, const std::string& t, std::int32_t n) {
    Doc95 d;
    d.lid = lid;
    d.flags = flags;
    d.texte = t;
    d.ccpText = n;
    return d;
  };
  std::int32_t nf = static_cast<std::int32_t>(francais.size());
  std::vector<Cas> cas = {
      {"francais depuis fcMin", doc(0x040C, 0, francais, nf), "Le cr\u00e9dit de l'\u00e9l\u00e8ve est accord\u00e9.", ""},
      {"Word 95", [&] { Doc95 d = doc(0x0409, 0, "Hello world", 11); d.ident = 0xA699; return d; }(), "Hello world", ""},
      {"russe", doc(0x0419, 0, cyrillique, static_cast<std::int32_t>(cyrillique.size())), "", "ancien"},
      {"cyrillique sous anglais", doc(0x0409, 0, cyrillique, static_cast<std::int32_t>(cyrillique.size())), "", "ancien"},
      {"russe en UTF-16", doc(0x0419, 0x1000, utf16(u"\u041f\u0440\u0438\u0432\u0435\u0442"), 6), "\u041f\u0440\u0438\u0432\u0435\u0442", ""},
      {"aucun caractere", doc(0x040C, 0, francais, 0), "", "sans_texte"},
      {"FIB court", [&] { Doc95 d = doc(0x040C, 0, francais, nf); d.tailleFib = 300; return d; }(), "", "corrompu"},
      {"chiffre", doc(0x040C, 0x0100, francais, nf), "", "protege"},
      {"texte hors du flux", doc(0x040C, 0, francais, 5000), "", "corrompu"},
  };
  {  // Complex: two pieces out of order, the fc read as a plain byte offset.
    Doc95 d = doc(0x040C, 0x0004, "monde Bonjour ", 13);
    d.clx = clx({0, 8, 13}, {0x300 + 6, 0x300});
    cas.push_back({"pieces", d, "Bonjour monde", ""});
    Doc95 m = d;
    m.clx = clx({0, 8, 13}, {0x300 + 6, 0xFFFFFFF0});
    cas.push_back({"fc negatif", m, "", "corrompu"});
    Doc95 v = d;
    v.clx = "";
    cas.push_back({"CLX vide", v, "", "corrompu"});
  }
  for (const auto& c : cas) {
    auto e = lireDoc(c.d.fichier());
    EXPECT_EQ(e.Texte, c.texte) << c.nom;
    EXPECT_EQ(e.Raison, c.raison) << c.nom;
  }
}

TEST(Word95, Win1252Plausibility) {
  auto depuis = [](const std::string& octets) {
    std::vector<std::uint16_t> u;
    for (unsigned char c : octets) u.push_back(static_cast<std::uint16_t>(runeWin1252(c)));
    return u;
  };
  EXPECT_TRUE(plausibleWin1252(depuis("Le caf\xe9 \xe0 c\xf4t\xe9 de l'h\xf4tel, d\xe9j\xe0 ferm\xe9.")));
  EXPECT_TRUE(plausibleWin1252(depuis("\xe9\xe9\xe9 un seul mot")));  // fewer than 6 high characters
  EXPECT_FALSE(plausibleWin1252(depuis("\xcf\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0 ab")));
  // Two words made only of high letters among enough Western words stay plausible.
  std::string ouest;
  for (int i = 0; i < 41; ++i) ouest += "mot ";
  EXPECT_TRUE(plausibleWin1252(depuis(ouest + "\xe9\xe9\xe9 \xe8\xe8\xe8")));
  EXPECT_FALSE(plausibleWin1252(depuis(ouest.substr(0, 4 * 30) + "\xe9\xe9\xe9 \xe8\xe8\xe8")));
  EXPECT_TRUE(langueOccidentale(0x040C));
  EXPECT_TRUE(langueOccidentale(0x0C0A));
  EXPECT_FALSE(langueOccidentale(0x0419));
}

// ---- Documents written by LibreOffice ----

std::string fixture(const std::string& nom) { return essai::lireFixture(nom); }

TEST(WordFixtures, LetterWithFieldsTableAndFootnote) {
  auto e = lireDoc(fixture("lettre.doc"), 200000);
  EXPECT_EQ(e.Raison, "");
  EXPECT_EQ(e.Texte,
            "Objet : facture n\u00b0 2024-117 Madame, nous accusons r\u00e9ception de votre r\u00e8glement de 1 250 \u20ac "
            "du 3 mars. R\u00e9f\u00e9rence dossier \u0152uvre \u00e0 suivre ; l'\u00e9l\u00e8ve a re\u00e7u sa lettre. "
            "Consultez votre espace client pour le d\u00e9tail. Fait le 3/5/24 \u00e0 Lyon. Article Montant Maintenance "
            "830 \u20ac Veuillez agr\u00e9er nos salutations distingu\u00e9es. Note de bas de page.");
}

TEST(WordFixtures, LongDocumentIsCapped) {
  std::string f = fixture("long.doc");
  auto e = lireDoc(f, 4000);
  ASSERT_EQ(e.Raison, "");
  EXPECT_LE(e.Texte.size(), 4000u);
  EXPECT_GT(e.Texte.size(), 3900u);
  EXPECT_EQ(e.Texte.rfind("Paragraphe 1 : ", 0), 0u);
  auto tout = lireDoc(f, 1000000);
  EXPECT_NE(tout.Texte.find("Paragraphe 600 : "), std::string::npos);
}

// Share of the words of `a` and `b` that both hold, over the larger count.
double accord(const std::string& a, const std::string& b) {
  auto ma = essai::motsComptes(a), mb = essai::motsComptes(b);
  int na = 0, nb = 0, commun = 0;
  for (auto& [w, n] : ma) {
    na += n;
    auto it = mb.find(w);
    if (it != mb.end()) commun += std::min(n, it->second);
  }
  for (auto& [w, n] : mb) nb += n;
  return std::max(na, nb) == 0 ? 0 : static_cast<double>(commun) / std::max(na, nb);
}

// The output of a tool run on a fixture, or nothing when the tool is absent.
std::optional<std::string> oracle(const std::string& outil, const std::string& options, const std::string& nom) {
  return essai::sortieOutil(outil, options, essai::cheminFixture(nom));
}

TEST(WordOracle, SameWordsAsAntiwordAndCatdoc) {
  struct Cas {
    const char* outil;
    const char* options;
    const char* fichier;
  };
  // catdoc writes field instructions, so it is compared on the document without fields.
  std::vector<Cas> cas = {{"antiword", "-m UTF-8.txt -w 0", "lettre.doc"},
                          {"antiword", "-m UTF-8.txt -w 0", "long.doc"},
                          {"catdoc", "-d utf-8 -w", "long.doc"}};
  int faits = 0;
  for (const auto& c : cas) {
    auto attendu = oracle(c.outil, c.options, c.fichier);
    if (!attendu || attendu->empty()) continue;
    ++faits;
    auto e = lireDoc(fixture(c.fichier), 1000000);
    EXPECT_GE(accord(e.Texte, *attendu), 0.95) << c.outil << " " << c.fichier;
  }
  if (faits == 0) GTEST_SKIP() << "ni antiword ni catdoc";
}

}  // namespace
}  // namespace sorvane::extract

namespace sorvane::extract {
namespace {

// Damaged documents: every variant opens or fails at once, and the reader
// answers with text or one of its reasons, never with a fault.
TEST(WordCorruption, TruncatedAndFlippedDocuments) {
  int ouverts = 0;
  for (const char* nom : {"lettre.doc", "long.doc"})
    ouverts += essai::verifierAbimes(essai::variantesAbimees(fixture(nom), 40, 100, 4, 12345, true), &extraireDoc, 4000);
  EXPECT_GT(ouverts, 0);
}

TEST(WordCorruption, LoopingTextChainIsCorrupt) {
  Doc97 d;
  d.texte = std::string(20000, 'x');
  d.ccpText = 20000;
  d.clx = clx({0, 20000}, {compresse(1024)});
  std::string w = d.fichier();
  // The same streams again, in a writer whose FAT the test can reach.
  SourceMemoire src0(w);
  auto o0 = ouvrirOLE(src0, src0.taille());
  ASSERT_TRUE(o0);
  auto mot = o0->lire(1, 1 << 20);
  auto table = o0->lire(2, 1 << 20);
  ASSERT_TRUE(mot && table);
  CFB c;
  std::uint32_t a = c.flux(u"WordDocument", std::string(mot->begin(), mot->end()));
  std::uint32_t b = c.flux(u"0Table", std::string(table->begin(), table->end()));
  c.lier(0, {a, b});
  c.fat[c.dir[a].debut + 20] = c.dir[a].debut + 10;
  c.disposer();
  std::string f = c.octets();
  EXPECT_EQ(lireDoc(f).Raison, "corrompu");
  // The first sectors, before the loop, still read.
  EXPECT_EQ(lireDoc(f, 10).Raison, "");
}

}  // namespace
}  // namespace sorvane::extract
