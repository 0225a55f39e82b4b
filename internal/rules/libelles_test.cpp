// Labels, label keys, legal bases and reading states.
#include <gtest/gtest.h>

#include "rules/rules.h"

namespace sorvane::rules {
namespace {

TEST(Libelles, Tables) {
  // The exact sizes make an added or lost entry visible, as well as a key written twice, which a
  // map keeps only once. They have to be updated along with the tables.
  EXPECT_EQ(LibellesNatures().size(), 51u);
  EXPECT_EQ(LibellesMotifs().size(), 15u);
  EXPECT_EQ(LibellesLectures().size(), 21u);
  // The sum of the nine groups: 9 + 4 + 2 + 9 + 3 + 1 + 2 + 1 + 2.
  EXPECT_EQ(Fondements().size(), 33u);
  // Every reading reason of the index has a label.
  for (const auto& l : model::LecturesNonAnalysees()) EXPECT_TRUE(LibellesLectures().contains(l)) << l;
  for (const auto& l : model::NaturesSansTexte()) EXPECT_TRUE(LibellesLectures().contains(l)) << l;
  // A nature with a legal basis but no label would be shown in a reason as unlisted.
  for (const auto& [nature, f] : Fondements()) EXPECT_TRUE(LibellesNatures().contains(nature)) << nature;
}

// The cases cover runs of separators, separators at the ends, input made only of them, accents,
// and no-break spaces, which are trimmed like ordinary ones.
TEST(Libelles, CleEtiquette) {
  struct {
    std::string_view entree, attendu;
  } cas[] = {
      {"Facture-Client", "facture_client"}, {"  facture   client ", "facture_client"},
      {"FACTURE__client-", "facture_client"}, {" - ", ""}, {"", ""}, {"Relevé Bancaire", "relevé_bancaire"},
      {"\u00a0bilan\u00a0", "bilan"},
  };
  for (const auto& c : cas) EXPECT_EQ(cleEtiquette(c.entree), c.attendu) << c.entree;
}

TEST(Libelles, Libelles) {
  EXPECT_EQ(LibelleNature(" facture "), "Facture");
  // The lookup does not fold case, unlike the one by legal basis checked further down, which goes
  // through cleEtiquette.
  EXPECT_EQ(LibelleNature("Facture"), "Nature non répertoriée");
  EXPECT_EQ(LibelleNature(""), "Non classé");
  EXPECT_EQ(LibelleNature("impot"), "Impôts");
  EXPECT_EQ(LibelleMotif("nir"), "Numéro de sécurité sociale");
  EXPECT_EQ(LibelleMotif("adn"), "Motif non répertorié");
  EXPECT_EQ(LibelleLecture("boite"), "Boîte aux lettres, lecture partielle");
  EXPECT_EQ(LibelleLecture("inconnu"), "Non renseigné");
  EXPECT_EQ(cleDeLibelleLecture("protégé par mot de passe"), "protege");
  // Accented capitals must fold too, so lowering ASCII letters alone would fail here.
  EXPECT_EQ(cleDeLibelleLecture("BOÎTE AUX LETTRES, LECTURE PARTIELLE"), "boite");
  EXPECT_EQ(cleDeLibelleLecture("illisible"), std::nullopt);
  EXPECT_EQ(LibelleSourceNature("dossier", 5), "Dossier (5 fichiers lus)");
  // A count of zero leaves the plain label rather than announcing no files read.
  EXPECT_EQ(LibelleSourceNature("dossier", 0), "Dossier");
  EXPECT_EQ(LibelleSourceNature("plafond", 0), "Classement local (plafond de dépense atteint)");
  EXPECT_EQ(LibelleSourceNature("memoire", 3), "");
  EXPECT_EQ(Fondement("Bulletin-Paie"), "article L3243-4 du code du travail ; 50 ans pour la carrière du salarié");
  EXPECT_EQ(Fondement("rapport"), "");
}

TEST(Libelles, FondementCourt) {
  // The set reduces the 33 natures to their distinct short forms. Because equality is checked, a
  // new basis must be added to the expected list, which shows at once how it is shortened.
  std::set<std::string> courts;
  for (const auto& [nature, f] : Fondements()) courts.insert(FondementCourt(f));
  EXPECT_EQ(courts, (std::set<std::string>{"Art. L123-22 C. com.", "Art. L102 B LPF", "Art. L3243-4 C. trav.",
                                           "Art. 2224 C. civ.", "Art. L110-4 C. com.",
                                           "Art. L114-1 du code des assurances",
                                           "Art. 1792-4-1 C. civ. (garantie décennale)", "conservation sans limite",
                                           "usage, aucune obligation"}));
}

// Covers wildcards at both ends, a last part made only of wildcards, a trailing backslash, an
// underscore shown as a space, a leading "$" left alone, and a short accented name treated as an
// acronym.
TEST(Libelles, DossierDuMotif) {
  struct {
    std::string_view motif, attendu;
  } cas[] = {
      {"*paie*", "Paie"},
      {"*ressources humaines*", "Ressources humaines"},
      {"rh", "RH"},
      {"$recycle.bin", "$recycle.bin"},
      {"*system volume information*", "System volume information"},
      {"**", "Dossier exclu par la politique"},
      {"compta/*", "Compta"},
      {R"(D:\archives_2019\)", "Archives 2019"},
      {"*été*", "ÉTÉ"},
      {"", "Dossier exclu par la politique"},
  };
  for (const auto& c : cas) EXPECT_EQ(dossierDuMotif(c.motif), c.attendu) << c.motif;
}

TEST(Libelles, Lecture) {
  // Builds a file from the four fields that Lecture reads; the others keep their defaults.
  auto fichier = [](std::string ext, std::string lecture, bool extractible, std::string etat) {
    model::Fichier f;
    f.Extension = std::move(ext);
    f.Lecture = std::move(lecture);
    f.Extractible = extractible;
    f.Etat_ = std::move(etat);
    return f;
  };
  // The three .docx rows differ only by state and flag: a reason is due for the qualified file
  // without text, not for the inventoried or extractible one. The .png row has a stored state that
  // calls for no reason.
  struct {
    model::Fichier f;
    std::string_view attendu;
  } cas[] = {
      {fichier(".PST", "", false, "qualifie"), "boite"},
      {fichier(".jpg", "", false, "qualifie"), ""},
      {fichier(".docx", "", false, "qualifie"), "non_renseigne"},
      {fichier(".docx", "", false, "inventorie"), ""},
      {fichier(".docx", "", true, "qualifie"), ""},
      {fichier(".png", "image", false, "qualifie"), ""},
      {fichier(".pdf", "protege", false, "qualifie"), "protege"},
  };
  for (const auto& c : cas) EXPECT_EQ(Lecture(c.f), c.attendu) << c.f.Extension << " " << c.f.Lecture;
  EXPECT_TRUE(SansTexteParNature(".mp3"));
  // Folding the case is left to the caller.
  EXPECT_FALSE(SansTexteParNature(".MP3"));
}

}  // namespace
}  // namespace sorvane::rules
