// The plausibility tests of decoded PDF text: readable lines, probable words,
// character classes and the acceptance of a mapped text.
#include <gtest/gtest.h>

#include <string>

#include "extract/pdf_polices.h"

namespace sorvane::extract {
namespace {

TEST(PlausiblePDF, ClassesDeCaracteres) {
  struct Cas {
    char32_t c;
    bool utile, lettre, voyelle;
  };
  const Cas cas[] = {
      {U'a', true, true, true},        {U'Y', true, true, true},         {U'k', true, true, false},
      {0x1F, false, false, false},     {0x7F, false, false, false},      {0x85, false, false, false},
      {0xD800, false, false, false},   {0x110000, false, false, false},  {0xC9, true, true, true},
      {0xC7, true, true, false},       {0xF1, true, true, false},        {0xD7, true, false, false},
      {0xF7, true, false, false},      {0xAA, true, false, false},       {0xB5, true, false, false},
      {0x153, true, true, true},       {0x101, true, false, false},      {0x3B1, true, true, false},
      {0x416, true, true, false},      {0x4E2D, true, true, false},      {0x20AC, true, false, false},
      {U' ', true, false, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(caractereUtile(c.c), c.utile);
    EXPECT_EQ(estLettreTexte(c.c), c.lettre);
    EXPECT_EQ(estVoyelle(c.c), c.voyelle);
  }
}

TEST(PlausiblePDF, Lisible) {
  struct Cas {
    std::string texte;
    std::size_t minimum;
    bool attendu;
  };
  const Cas cas[] = {
      {"Facture num\xc3\xa9ro 2024-118 du 3 mars", 12, true},
      {"x9#q z^!k", 1, false},
      {"Facture 1234", 12, true},
      {"Facture 123", 12, false},  // 11 characters
      {"Bonjour", 12, false},
      // a combining accent and a soft hyphen count towards the minimum only
      {"abcd\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81", 12, true},
      {"abcd\xc2\xad\xc2\xad\xc2\xad\xc2\xad\xc2\xad\xc2\xad\xc2\xad\xc2\xad", 12, true},
      {"abcd#\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81", 12, true},  // 4 of 5, 4 of 5
      {"abc###\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81", 12, false},
      {"abcd ##^^", 1, false},  // enough word letters, too few plausible characters
      {"ab cd ef gh ij", 1, false},  // no run of four letters
      {"\xff\xfe\xfd\xfc", 1, false},  // invalid bytes are U+FFFD
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.texte);
    EXPECT_EQ(lisible(c.texte, c.minimum), c.attendu);
  }
}

TEST(PlausiblePDF, Plausible) {
  struct Cas {
    std::string texte;
    bool attendu;
  };
  const Cas cas[] = {
      {"bnjrkx qwrtz plmkst grrr", false},
      {"bnjrkx qwrtz plmkst grrr facture", false},
      {"bnjrkx qwrtz plmkst", true},  // three words are not judged
      {"bnjrkx qwrtz plmkst grrr ab cd", false},  // short words are not counted
      {"facture transport montant total grrr", true},  // 4 of 5
      {"facture transport montant grrr qwrtz", false},  // 3 of 5
      {"\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7\xce\xb8\xce\xb9\xce\xba "
       "\xce\xbb\xce\xbc\xce\xbd\xce\xbe\xce\xbf\xcf\x80\xcf\x81\xcf\x83\xcf\x84\xcf\x85 "
       "bnjrkx qwrtz plmkst grrr",
       true},
      // half the words non-Latin, but fewer than 20 such letters: the Latin words decide
      {"\xd0\xb4\xd0\xbe\xd0\xbc \xd0\xb4\xd0\xbe\xd0\xbc bnjrkx qwrtz", false},
      // more non-Latin words than Latin ones: not judged
      {"\xd0\xb4\xd0\xbe\xd0\xbc \xd0\xb4\xd0\xbe\xd0\xbc \xd0\xb4\xd0\xbe\xd0\xbc bnjrkx qwrtz", true},
      {"", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.texte);
    EXPECT_EQ(plausible(c.texte), c.attendu);
  }
}

TEST(PlausiblePDF, MotProbable) {
  struct Cas {
    std::u32string mot;
    bool attendu;
  };
  const Cas cas[] = {
      {U"transport", true}, {U"strengths", false}, {U"tsktsk", false}, {U"rhythm", true},
      {U"\u00c7\u00e7\u00d1\u00f1", false},  // cedillas and tildes are not vowels
      {U"\u0153uvre", true},  {U"bcdfa", true},  {U"bcdfga", false}, {U"", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::string(c.mot.begin(), c.mot.end()));
    EXPECT_EQ(motProbable(c.mot), c.attendu);
  }
}

TEST(PlausiblePDF, Recevable) {
  EXPECT_FALSE(recevable("Facture num\xc3\xa9ro 2024-118 du 3 mars", 0.59));
  EXPECT_TRUE(recevable("Facture 1234", 0.6));
  EXPECT_FALSE(recevable("Facture 123", 1.0));  // 11 characters
  // not readable (no run of four letters) but its words are plausible
  EXPECT_TRUE(recevable("ab cd ef gh ij kl", 1.0));
  EXPECT_FALSE(recevable("bnjr^^^^ qwrt^^^^ plmk^^^^ grrr^^^^", 0.9));
  // readable even though its words are not
  EXPECT_TRUE(recevable("bnjrkx#qwrtz#plmkst#grrr", 0.9));
}

}  // namespace
}  // namespace sorvane::extract
