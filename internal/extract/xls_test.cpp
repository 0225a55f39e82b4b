// The Excel reader: hand-built BIFF8 and BIFF5 workbooks (numbers, dates and
// their formats, shared strings over CONTINUE records, sheets and substreams,
// protection and code pages), LibreOffice and Gnumeric fixtures, and xls2csv
// as an independent oracle when installed.
#include "extract/xls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "extract/extract.h"
#include "extract/lecteurs.h"
#include "extract/ole.h"
#include "extract/ole_ecrivain_test.h"
#include "extract/fixtures_essai.h"

namespace sorvane::extract {
namespace {

using essai::CFB;
using essai::o16;
using essai::utf16;

// ---- Builders ----

std::string o8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string o32(std::uint32_t v) { return CFB::mot(v); }
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  std::string s(8, '\0');
  CFB::poser64(s, 0, bits);
  return s;
}

std::string rec(std::uint16_t type, const std::string& d) { return o16(type) + o16(static_cast<std::uint16_t>(d.size())) + d; }

// BIFF8 strings: a one-byte or two-byte count, the flags byte, the characters.
std::string court8(const std::string& latin1) { return o8(static_cast<std::uint8_t>(latin1.size())) + '\0' + latin1; }
std::string long8(const std::string& latin1) { return o16(static_cast<std::uint16_t>(latin1.size())) + '\0' + latin1; }
std::string long16(const std::u16string& s) { return o16(static_cast<std::uint16_t>(s.size())) + '\x01' + utf16(s); }

std::string cellule(std::uint16_t xf) { return o16(0) + o16(0) + o16(xf); }
std::string bof(std::uint16_t dt, std::uint16_t version = 0x0600) {
  return rec(0x0809, o16(version) + o16(dt) + std::string(version >= 0x0600 ? 12 : 4, '\0'));
}
std::string eof() { return rec(0x000A, ""); }
std::string xf(std::uint16_t ifmt) { return rec(0x00E0, o16(0) + o16(ifmt) + std::string(16, '\0')); }
std::string format8(std::uint16_t ifmt, const std::string& code) { return rec(0x041E, o16(ifmt) + long8(code)); }
std::string nombre(std::uint16_t x, double v) { return rec(0x0203, cellule(x) + f64(v)); }
std::string label8(const std::u16string& s) { return rec(0x0204, cellule(0) + long16(s)); }
std::string rk(std::uint16_t x, std::uint32_t v) { return rec(0x027E, cellule(x) + o32(v)); }
std::string feuille8(const std::string& nom, bool masquee = false) {
  return rec(0x0085, o32(0) + o8(masquee ? 1 : 0) + o8(0) + court8(nom));
}

// A BIFF8 workbook: the "Workbook" stream, globals BOF, `corps`, EOF.
std::string classeur(const std::string& corps) {
  return essai::fichierSimple({{u"Workbook", bof(5) + corps + eof()}});
}
// A BIFF5 workbook: the "Book" stream with a version 5 BOF.
std::string classeur5(const std::string& corps) {
  return essai::fichierSimple({{u"Book", bof(5, 0x0500) + corps + eof()}});
}

model::Extrait lireXls(const std::string& f, int limite = 4000) {
  SourceMemoire src(f);
  auto o = ouvrirOLE(src, src.taille());
  if (!o) return sansTexte("ouverture");
  return extraireXls(*o, limite);
}

// ---- Numbers, dates, formats ----

TEST(XlsNombres, PlainDecimalWithoutExponent) {
  struct Cas {
    double v;
    const char* attendu;
  } cas[] = {
      {45000, "45000"},         {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {-42, "-42"},             {1234.5678, "1234.5678"},
      {1e-7, "0.0000001"},      {-0.0, "0"},
      {1e15, "1000000000000000"}, {123456789012.25, "123456789012.25"},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {-std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& c : cas) EXPECT_EQ(nombreXL(c.v), c.attendu) << c.v;
  // The largest and smallest doubles still come out whole, without exponent.
  EXPECT_EQ(nombreXL(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_EQ(nombreXL(std::numeric_limits<double>::denorm_min()).rfind("0.000", 0), 0u);
}

TEST(XlsNombres, DatesOfBothSystems) {
  struct Cas {
    bool d1904;
    double serie;
    std::optional<std::string> attendu;
  } cas[] = {
      {false, 45000, "15/03/2023"},    {false, 45000.99, "15/03/2023"},
      {false, 59, "28/02/1900"},       {false, 60, "01/03/1900"},
      {false, 61, "01/03/1900"},       {false, 1, "01/01/1900"},
      {false, 2958465, "31/12/9999"},  {false, 2958466, std::nullopt},
      {false, 0.5, std::nullopt},      {false, -3, std::nullopt},
      {false, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {true, 1, "02/01/1904"},         {true, 45000, "16/03/2027"},
  };
  for (const auto& c : cas) EXPECT_EQ(dateXL(c.d1904, c.serie), c.attendu) << c.serie << (c.d1904 ? " 1904" : "");
}

TEST(XlsNombres, FormatCodesThatShowDates) {
  struct Cas {
    const char* code;
    bool date;
  } cas[] = {
      {"dd/mm/yyyy", true},      {"mmm-yy", true},          {"[$-40C]mmmm yyyy", true},
      {"m/d/yy h:mm", true},     {"[h]:mm:ss", false},      {"mm:ss", false},
      {"General\" m\"", false},  {"0.00\" mois\"", false},  {"\"m\"#", false},
      {"GENERAL", false},        {"Standard", false},       {"#,##0.00 \\m", false},
      {"_m0", false},            {"*m", false},             {"[Red]mm", true},
      {"", false},               {"@", false},
  };
  for (const auto& c : cas) EXPECT_EQ(codeEstDate(c.code), c.date) << c.code;
  for (std::uint16_t f : {14, 17, 22, 27, 36, 50, 58}) EXPECT_TRUE(formatDateIntegre(f)) << f;
  for (std::uint16_t f : {0, 13, 18, 21, 23, 26, 37, 49, 59, 164}) EXPECT_FALSE(formatDateIntegre(f)) << f;
}

TEST(XlsNombres, RKValues) {
  auto flottantRK = [](double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return static_cast<std::uint32_t>(bits >> 32);
  };
  EXPECT_EQ(valeurRK((42u << 2) | 2), 42);
  EXPECT_EQ(valeurRK(static_cast<std::uint32_t>(-5 * 4) | 2), -5);
  EXPECT_EQ(valeurRK((12345u << 2) | 3), 123.45);
  EXPECT_EQ(valeurRK(flottantRK(1.5)), 1.5);
  EXPECT_EQ(valeurRK(flottantRK(-2.5) | 1), -0.025);
  // The two low bits of a float RK are flags, not part of the number.
  EXPECT_EQ(valeurRK(flottantRK(1.5) | 1), 0.015);
}

// A number in a cell, through the XF and FORMAT tables of a hand-built workbook.
TEST(XlsNombres, CellNumbersThroughFormats) {
  struct Cas {
    const char* nom;
    std::uint16_t ifmt;
    const char* code;  // a FORMAT record for ifmt when set
    bool d1904;
    double v;
    const char* attendu;
  } cas[] = {
      {"format intégré 14", 14, nullptr, false, 45000, "15/03/2023"},
      {"General", 0, nullptr, false, 45000, "45000"},
      {"série 59", 14, nullptr, false, 59, "28/02/1900"},
      {"série 60", 14, nullptr, false, 60, "01/03/1900"},
      {"série 61", 14, nullptr, false, 61, "01/03/1900"},
      {"série 1", 14, nullptr, false, 1, "01/01/1900"},
      {"série 0.5 reste un nombre", 14, nullptr, false, 0.5, "0.5"},
      {"système 1904", 14, nullptr, true, 45000, "16/03/2027"},
      {"format intégré 22", 22, nullptr, false, 45000.5, "15/03/2023"},
      {"0.1", 0, nullptr, false, 0.1, "0.1"},
      {"10^20", 0, nullptr, false, 1e20, "100000000000000000000"},
      {"entier négatif", 0, nullptr, false, -17, "-17"},
      {"durée [h]:mm:ss", 164, "[h]:mm:ss", false, 45000.5, "45000.5"},
      {"jour/mois/année", 164, "dd/mm/yyyy", false, 45000, "15/03/2023"},
      {"mois-année", 164, "mmm-yy", false, 45000, "15/03/2023"},
      {"m entre guillemets", 164, "General\" m\"", false, 45000, "45000"},
      {"NaN n'ajoute rien", 0, nullptr, false, std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const auto& c : cas) {
    std::string corps = (c.d1904 ? rec(0x0022, o16(1)) : "") + (c.code ? format8(c.ifmt, c.code) : "") + xf(0) + xf(c.ifmt) +
                        nombre(1, c.v);
    auto e = lireXls(classeur(corps));
    EXPECT_EQ(e.Texte, c.attendu) << c.nom;
    EXPECT_EQ(e.Raison, *c.attendu ? "" : "sans_texte") << c.nom;
  }
}

TEST(XlsCellules, RKMulRKAndFormulas) {
  const std::uint32_t unEtDemi = 0x3FF80000;  // the high half of 1.5
  const std::string corps =
      xf(0) + xf(14) + rk(1, (45000u << 2) | 2) +
      // Two entries and the last-column field; then a record whose only entry lacks that field.
      rec(0x00BD, o16(0) + o16(0) + o16(0) + o32((12345u << 2) | 3) + o16(0) + o32(unEtDemi) + o16(1)) +
      rec(0x00BD, o16(0) + o16(0) + o16(0) + o32((7u << 2) | 2)) +
      // A cached number, a string result followed by its STRING record, a boolean result.
      rec(0x0006, cellule(0) + f64(3.5) + o16(0) + o32(0) + o16(0)) +
      rec(0x0006, cellule(0) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + o16(0) + o32(0) + o16(0)) +
      rec(0x0207, long16(u"Total général")) +
      rec(0x0006, cellule(0) + std::string("\x01\x00\x01\x00\x00\x00\xFF\xFF", 8) + o16(0) + o32(0) + o16(0)) +
      // Too short for their fields: skipped.
      rec(0x0203, cellule(0) + "1234567") + rec(0x027E, cellule(0) + "123") + rec(0x0006, cellule(0) + "1234567");
  EXPECT_EQ(lireXls(classeur(corps)).Texte, "15/03/2023 123.45 1.5 3.5 Total général");
}

// Sheet names come with their substreams, hidden or not; a chart inside a
// sheet takes none.
TEST(XlsCellules, SheetNamesAndSubstreams) {
  const std::string globales = feuille8("Ventes") + feuille8("Cach\xe9" "e", true) + feuille8("") + feuille8("Derni\xe8re");
  const std::string flux = bof(5) + globales + eof() +
                           bof(0x10) + bof(0x20) + eof() + label8(u"un") + eof() +
                           bof(0x10) + label8(u"deux") + eof() +
                           bof(0x10) + label8(u"trois") + eof() +  // the empty name adds nothing
                           bof(0x10) + label8(u"quatre") + eof() +
                           bof(0x10) + label8(u"cinq") + eof();    // no name left
  auto e = lireXls(essai::fichierSimple({{u"Workbook", flux}}));
  EXPECT_EQ(e.Texte, "Ventes un Cachée deux trois Dernière quatre cinq");
}

// Shared strings over CONTINUE records: characters that change width at the
// record boundary, a header at the end of one record, runs and extension
// data across records, indices out of range.
TEST(XlsChaines, SharedStringsAcrossContinueRecords) {
  const std::string sst = rec(0x00FC, o32(6) + o32(4) + o16(4) + o8(0) + "ab");
  const std::string c1 = rec(0x003C, o8(1) + utf16(u"éœ") +                // the width byte, then two-byte characters
                                         o16(5) + o8(0) + "suite" +         // a whole string in the same record
                                         o16(2) + o8(1));                   // a header ending the record
  const std::string c2 = rec(0x003C, o8(0) + "ok" +                       // the characters turn one-byte
                                         o16(3) + o8(0x0C) + o16(1) + o32(2) + "fin" + "RR");
  const std::string c3 = rec(0x003C, "RR" + std::string("EE"));            // rest of the run, the extension
  const std::string corps = sst + c1 + c2 + c3 + rec(0x00FD, cellule(0) + o32(0)) + rec(0x00FD, cellule(0) + o32(1)) +
                            rec(0x00FD, cellule(0) + o32(2)) + rec(0x00FD, cellule(0) + o32(3)) +
                            rec(0x00FD, cellule(0) + o32(4)) + rec(0x00FD, cellule(0) + o32(0xFFFFFFFF)) +
                            // A CONTINUE after anything but SST is skipped.
                            label8(u"dernier") + rec(0x003C, long8("ignor\xe9"));
  EXPECT_EQ(lireXls(classeur(corps)).Texte, "abéœ suite ok fin dernier");
}

TEST(XlsChaines, SharedStringsStopAtTheirDataAndCapTheirText) {
  // A string cut by the end of the data is kept as far as it goes.
  std::string d = o32(2) + o32(2) + o16(10) + o8(0) + "abc";
  lectureSegments l1({octetsDe(d)});
  auto coupe = lireSST(l1);
  ASSERT_EQ(coupe.size(), 1u);
  EXPECT_EQ(coupe[0], "abc");

  // Past 4 MiB of text, strings keep their places but not their text.
  const std::string grand(60000, 'a');
  std::string donnees = o32(80) + o32(80);
  for (int i = 0; i < 80; ++i) donnees += o16(60000) + o8(0) + grand;
  lectureSegments l2({octetsDe(donnees)});
  auto chaines = lireSST(l2);
  ASSERT_EQ(chaines.size(), 80u);
  const std::size_t pleines = (0x400000 + 59999) / 60000;  // stored while the total is below 4 MiB
  EXPECT_EQ(chaines[pleines - 1], grand);
  EXPECT_EQ(chaines[pleines], "");
  EXPECT_EQ(chaines[79], "");

  // Counts without strings, and no counts at all.
  std::string vide = o32(0);
  lectureSegments l3({octetsDe(vide)});
  EXPECT_EQ(lireSST(l3).size(), 0u);
}

TEST(XlsChaines, RecordStrings) {
  using O = std::vector<std::uint8_t>;
  auto b = [](const std::string& s) { return O(s.begin(), s.end()); };
  struct Cas {
    const char* nom;
    std::string octets;
    bool biff8;
    int largeur;
    const char* attendu;
  } cas[] = {
      {"BIFF8 un octet", long8("\xe9t\xe9"), true, 2, "été"},
      {"BIFF8 deux octets", long16(u"œuvre"), true, 2, "œuvre"},
      {"BIFF8 compte d'un octet", court8("Feuil1"), true, 1, "Feuil1"},
      {"BIFF8 compte trop grand", o16(40) + o8(0) + "abc", true, 2, "abc"},
      {"BIFF8 riche et étendu", o16(2) + o8(0x0D) + o16(1) + o32(4) + utf16(u"ok") + "RRRREEEE", true, 2, "ok"},
      {"BIFF8 riche tronqué", o16(2) + o8(0x08) + "x", true, 2, ""},
      {"BIFF8 étendu tronqué", o16(2) + o8(0x04) + "xyz", true, 2, ""},
      {"BIFF8 sans octet d'options", o16(2), true, 2, ""},
      {"BIFF8 demi-caractère ignoré", o16(2) + o8(1) + utf16(u"a") + "b", true, 2, "a"},
      {"BIFF8 surrogat isolé", o16(1) + o8(1) + o16(0xD800), true, 2, "\uFFFD"},
      {"BIFF5 Windows-1252", o16(4) + "\x80 \x9c\xe9", false, 2, "€ œé"},
      {"BIFF5 compte d'un octet", o8(3) + "abcdef", false, 1, "abc"},
      {"trop court pour le compte", o8(3), true, 2, ""},
  };
  for (const auto& c : cas) EXPECT_EQ(chaineXL(b(c.octets), c.biff8, c.largeur), c.attendu) << c.nom;
}

// ---- Protection, code pages, damaged streams ----

TEST(XlsRaisons, ProtectionCodePagesAndDamage) {
  std::string lu = bof(5) + label8(u"avant") + rec(0x0204, cellule(0) + long8("coup\xe9")).substr(0, 10);
  const essai::CasExtrait cas[] = {
      {"FILEPASS", classeur(label8(u"visible") + rec(0x002F, o16(1) + std::string(52, '\0')) + label8(u"après")), "", "protege"},
      {"BIFF5 en 1251", classeur5(rec(0x0042, o16(1251)) + rec(0x0204, cellule(0) + o16(3) + "\xcf\xf0\xe8")), "", "ancien"},
      {"BIFF5 en 1252", essai::fichierSimple({{u"Book", bof(5, 0x0500) + rec(0x0042, o16(1252)) +
                                                           rec(0x0085, o32(0) + o16(0) + o8(7) + "Donn\xe9" "es") + eof() +
                                                           bof(0x10, 0x0500) +
                                                           rec(0x0204, cellule(0) + o16(7) + "\xc9t\xe9 \x80 \x9c") + eof()}}),
       "Données Été € œ", ""},
      {"BIFF5 en 367", classeur5(rec(0x0042, o16(367)) + rec(0x0204, cellule(0) + o16(5) + "ascii")), "ascii", ""},
      {"BIFF8 ignore sa page de code", classeur(rec(0x0042, o16(1251)) + label8(u"texte")), "texte", ""},
      {"Workbook en version 5", essai::fichierSimple({{u"Workbook", bof(5, 0x0500) + rec(0x0042, o16(1251)) + eof()}}), "",
       "ancien"},
      {"aucun flux de classeur", essai::fichierSimple({{u"Autre", bof(5) + eof()}}), "", "corrompu"},
      {"flux de moins de 8 octets", essai::fichierSimple({{u"Workbook", rec(0x0809, std::string("\x00\x06", 2))}}), "", "corrompu"},
      {"premier enregistrement autre qu'un BOF", essai::fichierSimple({{u"Workbook", label8(u"x") + bof(5) + eof()}}), "",
       "corrompu"},
      {"enregistrement au-delà du flux", essai::fichierSimple({{u"Workbook", lu}}), "avant", ""},
      {"rien à lire", classeur(xf(0)), "", "sans_texte"},
  };
  essai::verifierExtraits(cas, [](const std::string& f) { return lireXls(f); });
}

TEST(XlsRaisons, TextIsCappedAndShortStringsStillCount) {
  std::string corps;
  for (int i = 0; i < 2000; ++i) corps += label8(u"mot" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
  auto e = lireXls(classeur(corps), 20);
  EXPECT_EQ(e.Texte, "mot0 mot1 mot2 mot3");
  EXPECT_EQ(lireXls(classeur(corps), 100000).Texte.size(), 2000u * 5 - 1);
}

// ---- Workbooks written by LibreOffice (Excel 97) and Gnumeric (Excel 5.0/95) ----

TEST(XlsFixtures, WorkbooksThroughTheEntry) {
  const std::string debut =
      "Ventes Région Chiffre d'affaires Échéance Remarque Île-de-France 1200 15/03/2023 Réglé en février Provence "
      "1234.56 31/01/2024 Acompte versé Bretagne -987654 0.1 Avoir émis Total -985219.44 ";
  for (const char* nom : {"classeur97.xls", "classeur95.xls"}) {
    auto r = Extraire(essai::cheminFixture(nom), 1000000);
    ASSERT_FALSE(r.erreur) << nom;
    EXPECT_EQ(r.extrait.Raison, "") << nom;
    EXPECT_EQ(r.extrait.Texte.rfind(debut, 0), 0u) << nom << " : " << r.extrait.Texte.substr(0, 300);
    // The hidden sheet, and the last row of the long one, whose shared strings span several records.
    EXPECT_NE(r.extrait.Texte.find(" Confidentiel Salaires de la direction 98765 Journal Opération 1 : "), std::string::npos) << nom;
    EXPECT_TRUE(r.extrait.Texte.ends_with("Opération 300 : archive notification fournisseur livraison bâtiment inventaire 11100"))
        << nom << " : " << r.extrait.Texte.substr(r.extrait.Texte.size() - 120);
    auto court = Extraire(essai::cheminFixture(nom), 4000);
    EXPECT_LE(court.extrait.Texte.size(), 4000u);
    EXPECT_GT(court.extrait.Texte.size(), 3900u);
  }
  // Gnumeric writes the cached text of the string formula.
  EXPECT_NE(Extraire(essai::cheminFixture("classeur95.xls"), 1000000).extrait.Texte.find("-985219.44 Total clôturé Confidentiel"),
            std::string::npos);
}

TEST(XlsFixtures, SameWordsAsXls2csv) {
  int faits = 0;
  for (const char* nom : {"classeur97.xls", "classeur95.xls"}) {
    auto attendu = essai::sortieOutil("xls2csv", "-d utf-8", essai::cheminFixture(nom));
    if (!attendu || attendu->empty()) continue;
    ++faits;
    auto e = lireXls(essai::lireFixture(nom), 1000000);
    EXPECT_GE(essai::couverture(e.Texte, *attendu), 0.95) << nom;
  }
  if (faits == 0) GTEST_SKIP() << "xls2csv absent";
}

// Damaged workbooks: every variant answers with text or one of the reader's
// reasons, never with a fault, and within the cap.
TEST(XlsCorruption, TruncatedAndFlippedWorkbooks) {
  int ouverts = 0;
  for (const char* nom : {"classeur97.xls", "classeur95.xls"}) {
    const std::string f = essai::lireFixture(nom);
    ASSERT_FALSE(f.empty()) << nom;
    ouverts += essai::verifierAbimes(essai::variantesAbimees(f, 30, 150, 6, 4321, false), &extraireXls, 300);
  }
  EXPECT_GT(ouverts, 0);
}

}  // namespace
}  // namespace sorvane::extract
