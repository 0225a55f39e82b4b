// The fixed vocabularies of reading reasons and extensions.
#include "model/model.h"

#include <gtest/gtest.h>

namespace sorvane::model {
namespace {

// Pins the reading-reason and extension sets by their sizes and a few sample entries, so adding or
// removing an entry means updating the counts here.
TEST(Model, RaisonsDeLecture) {
  struct { std::string_view lecture; bool nonAnalyse; } cas[] = {
      {"", false}, {"image", false}, {"dossier", false}, {"scan", true}, {"non_renseigne", true}, {"boite", true},
  };
  for (auto& c : cas) EXPECT_EQ(NonAnalyse(c.lecture), c.nonAnalyse) << c.lecture;
  const auto& l = LecturesNonAnalysees();
  ASSERT_EQ(l.size(), 15u);
  EXPECT_EQ(l.front(), "scan");
  EXPECT_EQ(l.back(), "non_renseigne");
  for (const auto& r : l) EXPECT_TRUE(NonAnalyse(r)) << r;
}

TEST(Model, Extensions) {
  EXPECT_EQ(ExtensionsSansTexte().size(), 33u);
  EXPECT_TRUE(ExtensionsSansTexte().contains(".jpg"));
  // Lookup compares exact text and the set holds lower-case extensions, so a caller must
  // lower-case before asking.
  EXPECT_FALSE(ExtensionsSansTexte().contains(".JPG"));
  EXPECT_TRUE(ExtensionsBoites().contains(".ost"));
  EXPECT_EQ(NaturesSansTexte().size(), 6u);
}

}  // namespace
}  // namespace sorvane::model
