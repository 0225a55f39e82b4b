// Right-to-left lines: which texts are taken for Hebrew in visual order, and
// how a line comes back in reading order (runs, clusters, numbers, spaces).
#include <gtest/gtest.h>

#include <string>

#include "extract/pdf_texte.h"

namespace sorvane::extract {
namespace {

// Hebrew words in logical order (final forms at their ends) and as a visual-order producer stores them.
const std::string kShalom = "\u05E9\u05DC\u05D5\u05DD";    // shalom, final mem last
const std::string kMolahk = "\u05DE\u05DC\u05DA";          // melekh, final kaf last
const std::string kAron = "\u05D0\u05E8\u05D5\u05DF";      // aron, final nun last
const std::string kEts = "\u05E2\u05E5";                   // ets, final tsadi last
const std::string kTov = "\u05D8\u05D5\u05D1";             // no final form

std::string aLEnvers(const std::string& s) { return retournerLigne(s); }

TEST(DroiteGauche, Detection) {
  const std::string logique = kShalom + " " + kMolahk + " " + kAron + " " + kTov;
  // The same words each reversed: final forms now begin them.
  const std::string visuel = aLEnvers(kTov) + " " + aLEnvers(kAron) + " " + aLEnvers(kMolahk) + " " + aLEnvers(kShalom);
  struct Cas {
    const char* nom;
    std::string texte;
    bool envers;
  } cas[] = {
      {"français", "Le comité se réunit le 12 mars.", false},
      {"arabe seul", "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643\u0645", false},
      {"hébreu logique", logique, false},
      {"hébreu visuel", visuel, true},
      {"deux débuts seulement", aLEnvers(kAron) + " " + aLEnvers(kMolahk), false},
      {"autant de débuts que de fins", aLEnvers(kAron) + " " + aLEnvers(kMolahk) + " " + kShalom + " " + kEts, false},
      // A vowel point inside a word does not cut its run.
      {"points voyelles", "\u05DD\u05D5\u05B9\u05DC\u05E9 \u05DA\u05DC\u05DE \u05DF\u05D5\u05E8\u05D0", true},
  };
  for (const auto& c : cas) EXPECT_EQ(ecritALEnvers(c.texte), c.envers) << c.nom;
}

TEST(DroiteGauche, OrdreLogique) {
  const std::string visuel = aLEnvers(kAron) + " " + aLEnvers(kMolahk) + " " + aLEnvers(kShalom);
  struct Cas {
    const char* nom;
    std::string entree, attendu;
  } cas[] = {
      {"français inchangé", "Le comité se réunit.", "Le comité se réunit."},
      {"arabe seul inchangé", "\u0645\u0631\u062D\u0628\u0627", "\u0645\u0631\u062D\u0628\u0627"},
      {"hébreu logique inchangé", kShalom + " " + kMolahk + " " + kAron, kShalom + " " + kMolahk + " " + kAron},
      {"hébreu visuel remis", visuel, kShalom + " " + kMolahk + " " + kAron},
      {"ligne par ligne", visuel + "\n" + aLEnvers(kEts) + " " + aLEnvers(kAron),
       kShalom + " " + kMolahk + " " + kAron + "\n" + kAron + " " + kEts},
      {"une date reste dans son ordre", visuel + " 2024-01-15",
       "2024-01-15 " + kShalom + " " + kMolahk + " " + kAron},
  };
  for (const auto& c : cas) EXPECT_EQ(ordreLogique(c.entree), c.attendu) << c.nom;
}

TEST(DroiteGauche, UneLigne) {
  struct Cas {
    const char* nom;
    std::string entree, attendu;
  } cas[] = {
      {"vide", "", ""},
      {"sans droite-à-gauche", "abc 12", "abc 12"},
      // Mostly left to right: only the Hebrew word turns, the space after it stays.
      {"mot hébreu dans du français", "le mot " + aLEnvers(kShalom) + " est court",
       "le mot " + kShalom + " est court"},
      {"espaces de fin rendus", "mot " + aLEnvers(kTov) + "  fin", "mot " + kTov + "  fin"},
      // Mostly right to left: numbers and Latin words keep their order.
      {"nombres gardés", aLEnvers(kShalom) + " 3.14 " + aLEnvers(kAron), kAron + " 3.14 " + kShalom},
      {"heure gardée", aLEnvers(kShalom) + " 12:30", "12:30 " + kShalom},
      {"latin gardé", aLEnvers(kShalom) + " " + aLEnvers(kAron) + " PDF", "PDF " + kAron + " " + kShalom},
      // A joiner at a run's edge does not join: "-" stays outside "12".
      {"liant en bord de série", aLEnvers(kShalom) + " " + aLEnvers(kAron) + " 12-", "-12 " + kAron + " " + kShalom},
      // The vowel point follows its letter once reversed.
      {"point après sa lettre", "\u05D1\u05B8\u05D0", "\u05D0\u05D1\u05B8"},
  };
  for (const auto& c : cas) EXPECT_EQ(retournerLigne(c.entree), c.attendu) << c.nom;
}

TEST(DroiteGauche, Classes) {
  EXPECT_TRUE(estGaucheDroite(U'a'));
  EXPECT_TRUE(estGaucheDroite(U'7'));
  EXPECT_TRUE(estGaucheDroite(U'\u0663'));  // Arabic-Indic three: a digit
  EXPECT_FALSE(estGaucheDroite(U'\u05D0'));
  EXPECT_FALSE(estGaucheDroite(U'\u00B2'));  // superscript two is no digit below U+0100
  EXPECT_TRUE(estLiantLatin(U"3.1", 1));
  EXPECT_FALSE(estLiantLatin(U".1", 0));
  EXPECT_FALSE(estLiantLatin(U"3 .1", 2));
  EXPECT_EQ(inverser(U"ab\u0301c"), U"cb\u0301a");
  EXPECT_EQ(inverser(U"\u0301ab"), U"ba\u0301");
}

}  // namespace
}  // namespace sorvane::extract
