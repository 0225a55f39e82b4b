// Tests of the French word handling: folding, cutting, stop words, stems and
// the bounded distance.
#include "francais/francais.h"

#include <gtest/gtest.h>

using namespace sorvane::francais;

namespace {

using Liste = std::vector<std::string>;

TEST(Plier, LowerCasesAndFolds) {
  const struct {
    std::string entree, attendu;
  } cas[] = {
      {"L’Été", "l'ete"},
      {"ŒUVRE", "oeuvre"},
      {"Straße", "strasse"},
      {"l`avion", "l'avion"},
      {"‘ʼ’", "'''"},
      {"ÀÂÄÁÃÅ Ç ÉÈÊË ÎÏÍÌ ÔÖÓÒÕØ ÙÛÜÚ Ÿ Ý Ñ Æ", "aaaaaa c eeee iiii oooooo uuuu y y n ae"},
      {"ΑΒΓ Жук", "αβγ жук"},         // other scripts are only lower-cased
      {"Ab\xff" "C", "ab\xef\xbf\xbd" "c"},  // an invalid byte becomes U+FFFD
      {"n°12 & co!", "n°12 & co!"},
      {"", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(Plier(c.entree), c.attendu) << c.entree;
}

TEST(Decouper, WordsAreRunsOfLettersOrDigitsWithoutElisions) {
  const struct {
    std::string entree;
    Liste attendu;
  } cas[] = {
      {"Les factures d'électricité (2023)", {"les", "factures", "electricite", "2023"}},
      {"facture2023v2", {"facture", "2023", "v", "2"}},
      {"c'est-à-dire", {"est", "a", "dire"}},
      {"qu'il jusqu’au lorsqu'on", {"il", "au", "on"}},
      {"l`avion", {"avion"}},
      {"aujourd'hui", {"aujourd", "hui"}},
      {"l'", {"l"}},
      {"l'2023", {"l", "2023"}},  // elision only before a letter
      {"n°12", {"n", "12"}},
      {"'", {}},
      {"", {}},
      {"Jean-Noël_ÉTÉ", {"jean", "noel", "ete"}},
  };
  for (const auto& c : cas) EXPECT_EQ(Decouper(c.entree), c.attendu) << c.entree;
}

TEST(Racine, RemovesPluralEndings) {
  const struct {
    std::string mot, attendu;
  } cas[] = {
      {"bus", "bus"},           {"2023", "2023"},       {"eaux", "eau"},
      {"bateaux", "bateau"},    {"journaux", "journal"}, {"travaux", "traval"},
      {"taux", "tau"},          {"stress", "stress"},   {"process", "process"},
      {"factures", "facture"},  {"prix", "pri"},        {"facture", "facture"},
      {"_abs", "_abs"},         {"2023s", "2023s"},     {"écrits", "écrit"},
  };
  for (const auto& c : cas) EXPECT_EQ(Racine(c.mot), c.attendu) << c.mot;
}

TEST(Mots, DropsStopWordsThenStems) {
  EXPECT_EQ(Mots("Les factures d'électricité"), (Liste{"facture", "electricite"}));
  EXPECT_EQ(Mots("les de la"), Liste{});
  // Stop words are tested before stemming, duplicates are kept.
  EXPECT_EQ(Mots("Tous les prix, les PRIX et À Paris"), (Liste{"pri", "pri", "pari"}));
}

TEST(MotsVides, HoldsTheFoldedStopWords) {
  const auto& v = MotsVides();
  EXPECT_EQ(v.size(), 78u);  // 79 written, "à" folding onto "a"
  for (const char* m : {"le", "a", "toutes", "the", "for", "d", "l"}) EXPECT_TRUE(EstMotVide(m)) << m;
  for (const char* m : {"à", "facture", "", "tou"}) EXPECT_FALSE(EstMotVide(m)) << m;
}

TEST(Ensemble, FoldsWordsSplitOnWhiteSpace) {
  EXPECT_EQ(ensemble("  Été\tété\nÉTÉ  Œil "), (std::unordered_set<std::string>{"ete", "oeil"}));
  EXPECT_TRUE(ensemble(" \t ").empty());
}

TEST(Distance, IsBoundedOptimalStringAlignment) {
  const struct {
    std::string a, b;
    int borne, attendu;
  } cas[] = {
      {"facture", "factrue", 1, 1},  // one transposition
      {"facture", "facture", 0, 0},
      {"abc", "abcdef", 2, 3},       // the lengths alone exceed the bound
      {"", "ab", 2, 2},
      {"", "", 0, 0},
      {"kitten", "sitting", 3, 3},
      {"ca", "abc", 3, 3},           // restricted: no edit inside a transposed pair
      {"éte", "ete", 1, 1},          // characters, not bytes
      {"ab", "ba", 1, 1},
  };
  for (const auto& c : cas) EXPECT_EQ(Distance(c.a, c.b, c.borne), c.attendu) << c.a << " / " << c.b;
  // Beyond the bound only "more than the bound" is promised.
  EXPECT_GT(Distance("facture", "voiture", 1), 1);
  EXPECT_GT(Distance("abcd", "wxyz", 2), 2);
  EXPECT_GT(Distance("kitten", "sitting", 2), 2);
}

TEST(Distance, LongWordsLeaveTheStackBuffer) {
  const std::string a(3000, 'a');
  std::string b = a;
  b[1500] = 'b';
  EXPECT_EQ(Distance(a, b, 2), 1);
  EXPECT_GT(Distance(a, std::string(3000, 'z'), 5), 5);
}

}  // namespace
