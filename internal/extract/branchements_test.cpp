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

// Office packages through the one entry, under their own or a foreign extension.
TEST(Branchements, PaquetsBureautiques) {
  const std::string dossier = std::string(SORVANE_SOURCE) + "/internal/extract/testdata/";
  for (const char* nom : {"facture.docx", "classeur.xlsx", "diaporama.pptx", "facture.odt", "classeur.ods", "diaporama.odp"}) {
    auto r = Extraire(dossier + nom, 4000);
    EXPECT_FALSE(r.erreur) << nom;
    EXPECT_TRUE(r.extrait.Extractible) << nom << " : " << r.extrait.Raison;
  }
  EXPECT_EQ(Extraire(dossier + "protege.odt", 4000).extrait.Raison, "protege");
}

// The committed message made by testdata/fabriquer_msg.sh, through the one entry.
TEST(Branchements, MessageOutlookParLEntree) {
  auto r = Extraire(std::string(SORVANE_SOURCE) + "/internal/extract/testdata/relance.msg", 4000);
  ASSERT_FALSE(r.erreur);
  EXPECT_TRUE(r.extrait.Extractible) << r.extrait.Raison;
  EXPECT_TRUE(r.extrait.Texte.starts_with("Objet : Relance : facture n° 2009-004 impayée De : Service")) << r.extrait.Texte;
  EXPECT_NE(r.extrait.Texte.find("600,00 € reste impayée"), std::string::npos) << r.extrait.Texte;
}

}  // namespace
}  // namespace sorvane::extract
