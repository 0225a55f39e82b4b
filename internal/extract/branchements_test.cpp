// The readers plugged into the dispatch answer through the one entry.
#include "extract/extract.h"

#include <gtest/gtest.h>

namespace sorvane::extract {
namespace {

TEST(Branchements, DocumentWordParLEntree) {
  auto r = Extraire(std::string(SORVANE_SOURCE) + "/internal/extract/testdata/lettre.doc", 4000);
  ASSERT_FALSE(r.erreur);
  EXPECT_EQ(r.extrait.Raison, "");
  EXPECT_TRUE(r.extrait.Extractible);
  EXPECT_NE(r.extrait.Texte.find("facture n° 2024-117"), std::string::npos) << r.extrait.Texte;
}

}  // namespace
}  // namespace sorvane::extract
