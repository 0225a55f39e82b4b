// Tests of the local classifier and of the no-text nature.
#include <gtest/gtest.h>

#include "dov/dov.h"

using namespace sorvane;
using namespace sorvane::dov;

namespace {

model::DemandeQualification demande(std::string nom, std::string ext, std::string dossier = "",
                                    std::string extrait = "", std::string contexte = "") {
  model::DemandeQualification d;
  d.Nom = std::move(nom);
  d.Extension = std::move(ext);
  d.CheminRelatif = std::move(dossier);
  d.Extrait = std::move(extrait);
  d.ContexteDossier = std::move(contexte);
  return d;
}

}  // namespace

TEST(SansAccent, MinusculesSansAccents) {
  EXPECT_EQ(sansAccent("Électricité À Noël Où Ça Île Hôtel Über Œuvre"), "electricite a noel ou ca ile hotel uber œuvre");
}

TEST(Local, Natures) {
  struct Cas {
    model::DemandeQualification d;
    std::string nature;
    double certitude;
  };
  const std::vector<Cas> cas = {
      {demande("photo.JPG", ".JPG"), "media", 0.9},
      {demande("Facture client.png", ".png"), "media", 0.9},  // a media extension decides whatever the name
      {demande("base.mdb", ".mdb"), "donnees_applicatives", 0.88},
      {demande("photo.jpg.txt", ".txt"), "autre", 0.25},
      {demande("Facture 2023.pdf", ".pdf"), "facture", 0.5},
      {demande("contrat facture.pdf", ".pdf"), "facture", 0.5},  // a tie goes to the first nature
      {demande("Contrat.pdf", ".pdf", "", "le contrat"), "contrat", 0.55},
      {demande("effectif.txt", ".txt"), "comptabilite", 0.5},  // "fec" is a substring of "effectif"
      {demande("notes.txt", ".txt", "Divers"), "autre", 0.25},
      // contrat avenant bail clause: 4 keywords in the name (8) => capped at 0.75
      {demande("contrat avenant bail clause.pdf", ".pdf"), "contrat", 0.75},
      // the folder's last element counts as name text
      {demande("a.pdf", ".pdf", "Clients/Devis/"), "commercial", 0.5},
  };
  Local l;
  for (const auto& c : cas) {
    auto r = l.Qualifier(c.d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Etiquette, c.nature) << c.d.Nom;
    EXPECT_DOUBLE_EQ(r->Certitude, c.certitude) << c.d.Nom;
    EXPECT_EQ(r->Source, "local");
    EXPECT_EQ(r->Jetons, 0);
  }
  EXPECT_EQ(l.Nom(), "local");
}

TEST(Local, ScoreSeptEtPlus) {
  // bulletin, salaire, cotisation in the name (6) and urssaf in the extract (1) = 7.
  auto r = QualifierLocal(demande("bulletin salaire cotisation.pdf", ".pdf", "", "urssaf"));
  EXPECT_EQ(r.Etiquette, "paie");
  EXPECT_DOUBLE_EQ(r.Certitude, 0.75);
  auto six = QualifierLocal(demande("bulletin salaire cotisation.pdf", ".pdf"));
  EXPECT_DOUBLE_EQ(six.Certitude, 0.7);
}

TEST(NatureSansTexte, DecideOuPas) {
  struct Cas {
    model::DemandeQualification d;
    bool decide;
  };
  const std::vector<Cas> cas = {
      {demande("IMG_2041.jpg", ".jpg", "Photos chantier"), true},
      {demande("Scan facture.jpg", ".jpg"), false},  // "scan" is a document word
      {demande("Plan du rez.png", ".png"), false},   // "plan" is a keyword
      {demande("rapport.pdf", ".pdf"), false},       // not a media or data extension
      {demande("export.dat", ".dat", "Logiciel"), true},
      {demande("releve_banque.jpg", ".jpg"), false},  // "_" reads as a space: "releve"
  };
  for (const auto& c : cas) {
    auto [r, decide] = NatureSansTexte(c.d);
    EXPECT_EQ(decide, c.decide) << c.d.Nom;
    if (decide) {
      EXPECT_TRUE(r.Etiquette == "media" || r.Etiquette == "donnees_applicatives");
    }
  }
  auto [r, d] = NatureSansTexte(demande("IMG_2041.jpg", ".jpg", "Photos chantier"));
  EXPECT_EQ(r.Etiquette, "media");
  EXPECT_DOUBLE_EQ(r.Certitude, 0.9);
}
