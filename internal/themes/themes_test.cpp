// Tests of what paths say: person names, theme candidates and dates read from
// names and folders as local-time intervals.
#include "themes/themes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "texte/texte.h"

using namespace sorvane;
using namespace sorvane::themes;

namespace {

using Liste = std::vector<std::string>;

// Dates are local: the tests run in Paris time, daylight saving included,
// written as a rule so that no time-zone database is needed.
class Heure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) ancien_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (ancien_)
      setenv("TZ", ancien_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> ancien_;
};

// A date as "start → end (precision)" in local RFC 3339, "aucune" when none.
std::string ecrit(const std::optional<Date>& d) {
  if (!d) return "aucune";
  return texte::rfc3339(d->De) + " → " + texte::rfc3339(d->A) + " (" + std::string(d->Precision) + ")";
}

std::string jourDu(const char* debut, const char* fin) {
  return std::string(debut) + "T00:00:00+02:00 → " + fin + "T00:00:00+02:00 (jour)";
}

using DateDuNomTest = Heure;

TEST_F(DateDuNomTest, ReadsTheFirstValidReadingOfTheGrammar) {
  const struct {
    std::string nom, attendu;
  } cas[] = {
      // The eight-digit piece comes first; the six digits after it match nothing.
      {"IMG_20230512_143015.jpg", jourDu("2023-05-12", "2023-05-13")},
      {"Facture 15.03.2022.pdf", "2022-03-15T00:00:00+01:00 → 2022-03-16T00:00:00+01:00 (jour)"},
      {"CR 2023-05-17 reunion.docx", jourDu("2023-05-17", "2023-05-18")},
      {"Paie 2023-05.pdf", "2023-05-01T00:00:00+02:00 → 2023-06-01T00:00:00+02:00 (mois)"},
      {"Releve 05-2023.pdf", "2023-05-01T00:00:00+02:00 → 2023-06-01T00:00:00+02:00 (mois)"},
      // A month after a four-digit year needs exactly two digits.
      {"Releve 2023-5.pdf", "2023-01-01T00:00:00+01:00 → 2024-01-01T00:00:00+01:00 (annee)"},
      {"Bilan janvier 2023.xlsx", "2023-01-01T00:00:00+01:00 → 2023-02-01T00:00:00+01:00 (mois)"},
      {"2023 Février bilan.xlsx", "2023-02-01T00:00:00+01:00 → 2023-03-01T00:00:00+01:00 (mois)"},
      {"Décembre2024.pdf", "2024-12-01T00:00:00+01:00 → 2025-01-01T00:00:00+01:00 (mois)"},
      // No 31 February: the pair 02-2023 is then read as a month.
      {"31-02-2023.pdf", "2023-02-01T00:00:00+01:00 → 2023-03-01T00:00:00+01:00 (mois)"},
      // An invalid eight-digit piece lets the later rules try.
      {"20231399 2021-07.pdf", "2021-07-01T00:00:00+02:00 → 2021-08-01T00:00:00+02:00 (mois)"},
      {"Budget 2019-2020.xlsx", "2019-01-01T00:00:00+01:00 → 2020-01-01T00:00:00+01:00 (annee)"},
      // A month name tries every four-digit piece until one is a good year.
      {"mars 1975 2001.pdf", "2001-03-01T00:00:00+01:00 → 2001-04-01T00:00:00+02:00 (mois)"},
      {"Scan 0001.pdf", "aucune"},
      {"Archives 1975.pdf", "aucune"},
      {"Noel 25-12-23.pdf", "aucune"},  // no four-digit year
      {"rapport.2023", "aucune"},       // ".2023" is the extension
      {"2041.pdf", "aucune"},
      {"2023 - 05.pdf", "2023-01-01T00:00:00+01:00 → 2024-01-01T00:00:00+01:00 (annee)"},  // spaced: no separator
      {"Facture ٢٠٢٣.pdf", "aucune"},  // only 0 to 9 count as digit values
      {"", "aucune"},
  };
  for (const auto& c : cas) EXPECT_EQ(ecrit(DateDuNom(c.nom)), c.attendu) << c.nom;
}

TEST_F(DateDuNomTest, DaysFollowLocalMidnights) {
  // The day daylight saving starts has 23 hours, the day it ends 25.
  const auto printemps = DateDuNom("2023-03-26.txt"), automne = DateDuNom("29.10.2023.txt");
  ASSERT_TRUE(printemps && automne);
  EXPECT_EQ(printemps->A - printemps->De, 23 * 3600);
  EXPECT_EQ(automne->A - automne->De, 25 * 3600);
  EXPECT_EQ(ecrit(DateDuNom("29.02.2024.txt")), "2024-02-29T00:00:00+01:00 → 2024-03-01T00:00:00+01:00 (jour)");
  // No 29 February 2023: the month is what remains.
  EXPECT_EQ(ecrit(DateDuNom("29.02.2023.txt")), "2023-02-01T00:00:00+01:00 → 2023-03-01T00:00:00+01:00 (mois)");
  EXPECT_EQ(ecrit(DateDuNom("2023.02.29.txt")), "2023-02-01T00:00:00+01:00 → 2023-03-01T00:00:00+01:00 (mois)");
}

// The same day read again after the zone changed is that zone's midnight: what
// a thread keeps of the days it read goes with the zone.
TEST_F(DateDuNomTest, AChangeOfZoneIsSeenAtTheNextDate) {
  const auto paris = DateDuNom("2023-05-12.txt");
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->De, 1683842400);  // 22:00 UTC the day before
  setenv("TZ", "UTC0", 1);
  tzset();
  const auto utc = DateDuNom("2023-05-12.txt");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->De, 1683849600);
  EXPECT_EQ(utc->A - utc->De, 24 * 3600);
  unsetenv("TZ");
  tzset();
  std::tm t{};
  t.tm_year = 123, t.tm_mon = 4, t.tm_mday = 12, t.tm_isdst = -1;
  const auto locale = DateDuNom("2023-05-12.txt");
  ASSERT_TRUE(locale);
  EXPECT_EQ(locale->De, std::mktime(&t));  // the system's zone when TZ is unset
}

using DateDuDossierTest = Heure;

TEST_F(DateDuDossierTest, TakesTheDeepestPartHoldingADate) {
  const struct {
    std::string dossier, attendu;
  } cas[] = {
      // Parts are never combined: "Mars" alone holds no date.
      {"Clients/2021/Dupont/Mars", "2021-01-01T00:00:00+01:00 → 2022-01-01T00:00:00+01:00 (annee)"},
      {"Compta/2022-06", "2022-06-01T00:00:00+02:00 → 2022-07-01T00:00:00+02:00 (mois)"},
      {"Archives\\2020\\\\2022-06-15 CR", jourDu("2022-06-15", "2022-06-16")},
      {"/srv/partage/rapport.2023", "2023-01-01T00:00:00+01:00 → 2024-01-01T00:00:00+01:00 (annee)"},
      {"Clients/Dupont", "aucune"},
      {"", "aucune"},
  };
  for (const auto& c : cas) EXPECT_EQ(ecrit(DateDuDossier(c.dossier)), c.attendu) << c.dossier;
}

using PeriodeTest = Heure;

TEST_F(PeriodeTest, MonthsAndYears) {
  EXPECT_EQ(ecrit(Mois(2023, 12)), "2023-12-01T00:00:00+01:00 → 2024-01-01T00:00:00+01:00 (mois)");
  EXPECT_EQ(ecrit(Mois(1980, 1)), "1980-01-01T00:00:00+01:00 → 1980-02-01T00:00:00+01:00 (mois)");
  for (const auto& [annee, mois] : {std::pair{1979, 6}, {2041, 1}, {2023, 0}, {2023, 13}})
    EXPECT_FALSE(Mois(annee, mois)) << annee << "-" << mois;
  EXPECT_EQ(ecrit(AnneeEntiere(2024)), "2024-01-01T00:00:00+01:00 → 2025-01-01T00:00:00+01:00 (annee)");
}

TEST(MoisNomme, ReadsFoldedMonthNames) {
  const struct {
    std::string mot;
    int mois;
  } cas[] = {
      {"janvier", 1}, {"janv", 1}, {"jan", 1},   {"fevrier", 2},   {"fevr", 2},  {"fev", 2},
      {"mars", 3},    {"avril", 4}, {"avr", 4},  {"mai", 5},       {"juin", 6},  {"juillet", 7},
      {"juil", 7},    {"aout", 8},  {"septembre", 9}, {"sept", 9}, {"octobre", 10}, {"oct", 10},
      {"novembre", 11}, {"nov", 11}, {"decembre", 12}, {"dec", 12},
      // Not stemmed nor folded here: the caller folds.
      {"fevriers", 0}, {"février", 0}, {"Mars", 0}, {"", 0}, {"lundi", 0},
  };
  for (const auto& c : cas) EXPECT_EQ(MoisNomme(c.mot), c.mois) << c.mot;
}

TEST(Personnes, FindsNamesAfterCivilitiesAndFirstNames) {
  const struct {
    std::string dossier, nom;
    Liste attendu;
  } cas[] = {
      {"", "Courrier M. Dupont.docx", {"dupont"}},
      {"", "Mme Marie Durand - contrat.pdf", {"marie", "durand", "marie"}},
      {"", "Lettre à Nicolas.docx", {"nicola"}},
      // Two capitalised names after a civility, unless the second is a noise word.
      {"", "M. Dupont Martin.pdf", {"dupont", "martin"}},
      {"", "M. Dupont Facture.pdf", {"dupont"}},
      {"", "M. dupont Martin.pdf", {"dupont"}},
      // Particles carry the run on; at most four words follow a civility.
      {"", "Monsieur Jean de la Fontaine.pdf", {"jean", "de", "la", "fontaine", "jean"}},
      {"", "Dr de la de la Roche.pdf", {"de", "la", "de", "la"}},
      {"", "Facture Dupont M.pdf", {}},
      // Folders first, from the root; the name's extension is not read.
      {"RH/Mme Leroy/Thomas", "Contrat Sophie.Nicolas", {"leroy", "thoma", "sophie"}},
  };
  for (const auto& c : cas) EXPECT_EQ(Personnes(c.dossier, c.nom), c.attendu) << c.dossier << " | " << c.nom;
}

TEST(Candidats, KeepsDistinctiveWordsOncePerKey) {
  const struct {
    std::string dossier, nom;
    std::vector<Candidat> attendu;
  } cas[] = {
      // "devis" is noise and "atla" already seen: the name adds nothing.
      {"Projet Atlas - Lyon", "Devis Atlas.pdf", {{"atla", "atlas", false}, {"lyon", "lyon", false}}},
      {"", "Courrier M. Dupont.docx", {}},
      {"", "Société Lumière.pdf", {{"societe", "société", true}, {"lumiere", "lumière", true}}},
      {"", "Société Générale.pdf", {{"societe", "société", true}}},
      // Short, stop, digit, first-name and noise words never make candidates.
      {"/srv/partage/Clients", "Le CR du 2023 pour Julie - Images Orange_v2.pdf",
       {{"srv", "srv", false}, {"orange", "orange", true}}},
      // Folder parts cut at both separators, from the root down.
      {"Chantiers\\Vinci//Toulouse\\", "Pylones Vinci.dwg",
       {{"chantier", "chantiers", false}, {"vinci", "vinci", false}, {"toulouse", "toulouse", false},
        {"pylone", "pylones", true}}},
      // Mixed runs are cut; an elided article is dropped before the word.
      {"", "l'Hôtel2024Nantes.pdf", {{"hotel", "hôtel", true}, {"nante", "nantes", true}}},
  };
  for (const auto& c : cas) {
    const auto obtenu = Candidats(c.dossier, c.nom);
    ASSERT_EQ(obtenu.size(), c.attendu.size()) << c.dossier << " | " << c.nom;
    for (std::size_t i = 0; i < obtenu.size(); ++i) {
      EXPECT_EQ(obtenu[i].Cle, c.attendu[i].Cle) << c.nom;
      EXPECT_EQ(obtenu[i].Libelle, c.attendu[i].Libelle) << c.nom;
      EXPECT_EQ(obtenu[i].DuNom, c.attendu[i].DuNom) << c.nom;
    }
  }
}

}  // namespace
