#include <gtest/gtest.h>

#include <string>

#include "extract/controle.h"
#include "extract/fuzz_commun.h"

namespace sorvane::extract {
namespace {

model::Extrait extrait(std::string texte, bool extractible, std::string raison) {
  return {std::move(texte), extractible, std::move(raison)};
}

TEST(ControleExtrait, Defauts) {
  struct Cas {
    const char* nom;
    model::Extrait e;
    int limite;
    bool sain;
  };
  const Cas cas[] = {
      {"texte sain", extrait("café", true, ""), 5, true},
      {"sans texte avec raison", extrait("", false, "corrompu"), 10, true},
      {"limite 0 vaut 4000", extrait(std::string(4000, 'a'), true, ""), 0, true},
      {"au-delà de la limite", extrait("café", true, ""), 4, false},
      {"UTF-8 invalide", extrait("caf\xc3", true, ""), 10, false},
      {"saut de ligne", extrait("a\nb", true, ""), 10, false},
      {"tabulation", extrait("a\tb", true, ""), 10, false},
      {"texte non extractible", extrait("a", false, "vide"), 10, false},
      {"extractible sans texte", extrait("", true, ""), 10, false},
      {"raison avec texte", extrait("a", true, "vide"), 10, false},
      {"raison inconnue", extrait("", false, "illisible"), 10, false},
      {"raison absente", extrait("", false, ""), 10, false},
  };
  for (const auto& c : cas) EXPECT_EQ(defautExtrait(c.e, c.limite).empty(), c.sain) << c.nom;
}

// A harness aborts on an unsound extract and on two readings that differ,
// so a corpus file that shows either fails its replay.
TEST(ControleExtraitDeathTest, HarnaisInterrompu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fuzz::verifier([] { return extrait("a\nb", true, ""); }, 10), "plusieurs lignes");
  int n = 0;
  EXPECT_DEATH(fuzz::verifier([&] { return extrait(++n == 1 ? "a" : "b", true, ""); }, 10), "deux lectures");
  // A bounds fault is the reader's normal way out, and passes.
  fuzz::verifier([]() -> model::Extrait { throw Defaut("hors limites"); }, 10);
}

}  // namespace
}  // namespace sorvane::extract
