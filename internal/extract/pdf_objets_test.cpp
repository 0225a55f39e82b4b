// The PDF object parser: names, numbers and references, arrays and
// dictionaries with their bounds, comments, and the values budget.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf.h"

namespace sorvane::extract {
namespace {

// A compact text of a value, to compare parses in tables.
std::string montrer(const valeurPDF& v) {
  // Integers and reals get different prefixes, so a table can tell "4" (i4) from "4." (r4), which
  // would otherwise print alike.
  if (v.nul()) return "null";
  if (const bool* b = v.booleen()) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return "i" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v.v)) {
    // to_string writes six decimals, so 0.500000 is cut to 0.5. The zeros are removed only as far
    // as the point, which then goes too: 1000.000000 becomes 1000 and not 1.
    std::string s = std::to_string(*d);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return "r" + s;
  }
  if (const auto* n = v.nom()) return "/" + *n;
  if (const auto* c = v.chaine()) return "(" + std::string(c->begin(), c->end()) + ")";
  if (const auto* r = v.ref()) return std::to_string(r->num) + " " + std::to_string(r->gen) + " R";
  if (const auto* m = v.mot()) return "op:" + *m;
  if (const auto* l = v.liste()) {
    std::string s = "[";
    for (const auto& e : *l) s += (s.size() > 1 ? " " : "") + montrer(e);
    return s + "]";
  }
  if (const auto* d = v.dico()) {
    std::string s = "<<";
    for (const auto& [k, e] : d->entrees()) s += (s.size() > 2 ? " " : "") + k + "=" + montrer(e);
    return s + ">>";
  }
  return "?";
}

// Every value of the input, read until the end.
std::string tout(std::string_view entree) {
  analyseur a(octetsDe(entree), 0);
  std::string s;
  while (!a.fini()) {
    const std::size_t avant = a.pos();
    const valeurPDF v = a.objet();
    // Stops if a read makes no progress, so a parser regression shows up as a wrong result and not
    // as an endless loop.
    if (a.pos() == avant) break;
    if (!s.empty()) s += " ";
    s += montrer(v);
  }
  return s;
}

TEST(ObjetsPDF, ValeursSimples) {
  const std::string deuxCents(200, 'a');
  struct Cas {
    std::string entree;
    std::string attendu;
  };
  // The expected text lists every value read from the input, so leftovers show as well: a
  // 200-letter name gives 127 letters and then an operator of 73. The integer too large for 64
  // bits comes back as the nearest double, hence its different last digits.
  const Cas cas[] = {
      {"/A#42C", "/ABC"},
      {"/A#4 /B#2", "/A#4 /B#2"},
      {"/" + deuxCents, "/" + std::string(127, 'a') + " op:" + std::string(73, 'a')},
      {"/Type/Page", "/Type /Page"},
      {"12 0 R", "12 0 R"},
      {"12 0 obj", "i12 i0 op:obj"},
      {"12 0 Rx", "i12 i0 op:Rx"},
      {"12 0 R/F", "12 0 R /F"},
      {"12 1234567 R", "i12 i1234567 op:R"},
      {"12 % note\n 3 R", "12 3 R"},
      {"-.5 4. 1e3 +7 -0", "r-0.5 r4 r1000 i7 i0"},
      {"--5 1-2 - .", "null null null null"},
      {"12345678901234567890", "r12345678901234567168"},
      {"9223372036854775807 -9223372036854775808", "i9223372036854775807 i-9223372036854775808"},
      {"true false null", "true false null"},
      {"(a b) <41 42>", "(a b) (AB)"},
      {"[1 2 null 3]", "[i1 i2 null i3]"},
      {"[1 BT 2]", "[i1 i2]"},
      {"[1 [2 3] 4", "[i1 [i2 i3] i4]"},
      {"[1 % un\n 2]", "[i1 i2]"},
      {"<</A 1 /A 2>>", "<<A=i2>>"},
      {"<</K null /L 5>>", "<<K=null L=i5>>"},
      {"<</A 1> /B", "<<A=i1>> /B"},
      {"<</A % x\n 1 % y\n>>", "<<A=i1>>"},
      {"<</A 1 2 /B 3>>", "<<A=i1 B=i3>>"},
      {"<</A BT /B 1>>", "<<B=i1>>"},
      {"<</A", "<<>>"},
      {") ] } x", "null null null op:x"},
      {"{", "null"},
  };
  for (const auto& c : cas) EXPECT_EQ(tout(c.entree), c.attendu) << c.entree;
}

// Covers a comment with no line end after it, and input with no bytes at all, where the position
// must stay at 0.
TEST(ObjetsPDF, ALaFinRienNeBouge) {
  analyseur a(octetsDe("  % seulement un commentaire"), 0);
  EXPECT_TRUE(a.objet().nul());
  EXPECT_TRUE(a.fini());
  const std::string_view vide;
  analyseur b(octetsDe(vide), 0);
  EXPECT_TRUE(b.objet().nul());
  EXPECT_EQ(b.pos(), 0u);
}

// contient() reports that the key is there even when its value is null, which reading through
// operator[] cannot show.
TEST(ObjetsPDF, LaPresenceDUneCleNulle) {
  analyseur a(octetsDe("<</K null>>"), 0);
  const valeurPDF v = a.objet();
  ASSERT_NE(v.dico(), nullptr);
  EXPECT_TRUE(v.dico()->contient("K"));
  EXPECT_FALSE(v.dico()->contient("L"));
}

TEST(ObjetsPDF, ProfondeurBornee) {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "[";
  s += "7";
  for (int i = 0; i < 40; ++i) s += "]";
  analyseur a(octetsDe(s), 0);
  // The loop goes down 31 times from the outermost list, so v ends on the 32nd, the last one that
  // is read as a list.
  valeurPDF v = a.objet();
  // 32 levels of lists are read; nothing below them holds the 7.
  for (int niveau = 1; niveau < 32; ++niveau) {
    ASSERT_NE(v.liste(), nullptr) << niveau;
    ASSERT_EQ(v.liste()->size(), 1u) << niveau;
    // The element lives in the list that v owns. Assigning it directly to v could free that list
    // during the assignment, so it is copied out first.
    valeurPDF e = v.liste()->front();
    v = e;
  }
  ASSERT_NE(v.liste(), nullptr);
  EXPECT_EQ(montrer(v).find("i7"), std::string::npos);
}

TEST(ObjetsPDF, AuPlus20000ElementsOuCles) {
  std::string l = "[";
  // The numbers run from 0 to 20000, one more than fits. The list keeps 0 to 19999, and the next
  // read must return 20000, which shows that nothing was skipped at the limit.
  for (int i = 0; i < 20001; ++i) l += std::to_string(i) + " ";
  l += "]";
  analyseur a(octetsDe(l), 0);
  const valeurPDF v = a.objet();
  ASSERT_NE(v.liste(), nullptr);
  EXPECT_EQ(v.liste()->size(), 20000u);
  EXPECT_EQ(montrer(a.objet()), "i20000");

  std::string d = "<<";
  // The keys must differ, because a repeated key replaces its value and does not bring the
  // dictionary closer to its limit.
  for (int i = 0; i < 20001; ++i) d += "/k" + std::to_string(i) + " 1 ";
  d += ">>";
  analyseur b(octetsDe(d), 0);
  const valeurPDF w = b.objet();
  ASSERT_NE(w.dico(), nullptr);
  EXPECT_EQ(w.dico()->taille(), 20000u);
  EXPECT_EQ(montrer(b.objet()), "/k20000");
}

TEST(ObjetsPDF, LeBudgetDeValeursEpuiseToutVaALaFin) {
  // The first number costs 1 and the list costs 3: one for itself and one for each element. The
  // closing bracket is free, so exactly 4 units are gone when the third read begins.
  std::int64_t budget = 4;
  const std::string_view s = "1 [2 3] 4 5 6";
  analyseur a(octetsDe(s), 0, &budget);
  EXPECT_EQ(montrer(a.objet()), "i1");
  EXPECT_EQ(montrer(a.objet()), "[i2 i3]");
  EXPECT_TRUE(a.objet().nul());
  EXPECT_TRUE(a.fini());
  EXPECT_EQ(budget, 0);
}

TEST(ObjetsPDF, EntierBorne) {
  struct Cas {
    valeurPDF v;
    std::int64_t attendu;
  };
  // The literal 9223372036854775807.0 has no exact double and rounds up to 2^63, so it tests the
  // upper clamp and not the plain conversion.
  const Cas cas[] = {
      {valeurPDF(3.9), 3},
      {valeurPDF(-3.9), -3},
      {valeurPDF(1e300), std::numeric_limits<std::int64_t>::max()},
      {valeurPDF(-1e300), std::numeric_limits<std::int64_t>::min()},
      {valeurPDF(std::nan("")), 0},
      {valeurPDF(9223372036854775807.0), std::numeric_limits<std::int64_t>::max()},
      {valeurPDF(nomPDF{"x"}), 0},
  };
  for (const auto& c : cas) EXPECT_EQ(c.v.entier(), c.attendu) << montrer(c.v);
}

}  // namespace
}  // namespace sorvane::extract
