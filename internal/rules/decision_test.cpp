// The per-file decision: each test in its order with its exact sentence, the
// wording functions, the nature test and the application to a batch. Every
// sentence written is also read back by Lire.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "rules/rules.h"

namespace sorvane::rules {
namespace {

using namespace std::chrono_literals;
using model::Temps;

// Fixed "now" for the tests that pass one, so ages and printed dates do not depend on the day they
// run; adding 25 hours, for example, lands on 16/06/2026, the date one expected sentence contains.
constexpr Temps kMaintenant = 1781524800;  // 2026-06-15 12:00 UTC
constexpr Temps kJourS = 86400;
// A year of 365.25 days: 365.25 × 86400 = 31557600 seconds. Whole multiples therefore sit a little
// above the same number of 365-day years.
constexpr Temps kAnS = 31557600;

// Dates in these tests are read in UTC.
const bool kFuseau = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The value only gives the initialiser something to store. What counts is that both calls run
  // while the program starts, before a test formats a date; tzset makes the C library take the new
  // TZ into account.
  return true;
}();

// An old, large, well-read document of no nature in an ordinary folder.
model::Fichier ordinaire() {
  // The baseline has to pass every test of the decision and end at "archiver", so that a case
  // changing one field shows the effect of that field alone.
  model::Fichier f;
  f.Chemin = "/srv/partage/docs/note.pdf";
  f.Dossier = "/srv/partage/docs";
  f.Extension = ".pdf";
  // 1048576 bytes, which the sentences print as "1.0 Mo" and which is well above the 65536-byte
  // minimum.
  f.Taille = 1 << 20;
  // Twenty years back is beyond both the 1095-day minimum age and the eleven years an invoice is
  // held, so age alone never keeps the baseline file.
  f.Modifie = kMaintenant - 20 * kAnS;
  f.Etat_ = "qualifie";
  // With an empty stored reading state and an extension that is not a mailbox, this flag is what
  // makes Lecture return no reason for missing text.
  f.Extractible = true;
  f.Etiquette = "rapport";
  f.Certitude = 1;
  return f;
}

// One row of the decision table. `regler` alters a fresh file, folder and policy before the call;
// `phrase` is compared character for character, and `code` is what Lire must recover from that
// sentence.
struct Cas {
  std::string_view nom;
  std::function<void(model::Fichier&, model::Dossier&, Politique&)> regler;
  std::string_view decision, phrase, code;
};

TEST(Decision, DeciderA) {
  // Neighbouring rows pin the limits from both sides: 1094 days is recent and 1095 archivable,
  // 65535 bytes is too small and 65536 is not, 0.799 falls under the threshold and 0.8 meets it.
  // The sentence for 0.799 still prints 80 %, because the comparison uses the raw value and only
  // the wording is rounded.
  const Cas cas[] = {
      {"sensible sans motif", [](auto& f, auto&, auto&) { f.Sensible = true; }, "sensible",
       "Ce fichier contient une donnée personnelle : il reste sur place et son contenu n'est jamais envoyé à "
       "l'extérieur.",
       "donnees_personnelles"},
      {"sensible dans un dossier exclu",
       [](auto& f, auto&, auto&) {
         // Sensitive and in an excluded payroll folder at once: the sensitive sentence must win,
         // which fixes that test ahead of the exclusion. The motif codes appear raw, joined by ",
         // ", the form Lire splits again.
         f.Sensible = true;
         f.MotifsSensibles = {"iban", "nir"};
         f.Dossier = R"(D:\Partage\Paie 2020)";
       },
       "sensible",
       "Ce fichier contient une donnée personnelle (iban, nir) : il reste sur place et son contenu n'est jamais "
       "envoyé à l'extérieur.",
       "donnees_personnelles"},
      {"dossier exclu et applicatif",
       [](auto& f, auto& d, auto&) {
         // Exclusion comes before the application test, since both apply here. The rule "rh" is
         // found although the folder name is in capitals and is not the last part of the path.
         f.Dossier = R"(D:\Partage\RH\2019)";
         d.Applicatif = true;
       },
       "garder", "Ce dossier est exclu de l'archivage par votre politique (règle « rh »).", "exclu"},
      {"dossier du chemin quand le dossier manque",
       [](auto& f, auto&, auto&) {
         // With no folder recorded, the exclusion rules must still see one, taken from the file's
         // path.
         f.Dossier.clear();
         f.Chemin = R"(D:\Juridique\acte.pdf)";
       },
       "garder", "Ce dossier est exclu de l'archivage par votre politique (règle « *juridique* »).", "exclu"},
      {"applicatif sans phrase", [](auto&, auto& d, auto&) { d.Applicatif = true; }, "dependant",
       "Ce fichier appartient à un ensemble applicatif : il ne peut pas être déplacé séparément.", "application"},
      {"dépendant avec sa phrase",
       [](auto& f, auto& d, auto&) {
         // Applicatif stays false: the folder's own "dependant" decision is enough to hold the
         // file. The folder's sentence is reused word for word, where the previous row, having
         // none, gets a general one.
         d.Decision_ = "dependant";
         d.Motif = "Ce dossier est contenu dans « /srv/app », qui est le dossier d'une application.";
         f.Decision_ = "archiver";  // the previous decision plays no part
       },
       "dependant", "Ce dossier est contenu dans « /srv/app », qui est le dossier d'une application.",
       "application"},
      {"dates perdues",
       [](auto& f, auto&, auto&) {
         // Zero in both fields means no date at all. The next row shows that a time inside 1970,
         // one hour after the epoch, gets the same sentence, so a nearly zero date is not read as
         // a very old file.
         f.Modifie = 0;
         f.Accede = 0;
       },
       "a_decider",
       "Ce fichier n'a pas de date exploitable (date perdue) : son âge ne peut pas être établi, il vous est "
       "soumis plutôt qu'archivé.",
       "date"},
      {"date de 1970", [](auto& f, auto&, auto&) { f.Modifie = 3600; }, "a_decider",
       "Ce fichier n'a pas de date exploitable (date perdue) : son âge ne peut pas être établi, il vous est "
       "soumis plutôt qu'archivé.",
       "date"},
      {"date 25 heures en avant", [](auto& f, auto&, auto&) { f.Modifie = kMaintenant + 25 * 3600; }, "a_decider",
       "La date de ce fichier est dans le futur (16/06/2026) : son âge ne peut pas être établi, il vous est "
       "soumis plutôt qu'archivé.",
       "date"},
      {"date 23 heures en avant", [](auto& f, auto&, auto&) { f.Modifie = kMaintenant + 23 * 3600; }, "garder",
       "Ce fichier a encore servi il y a moins d'un jour : il travaille et reste sur place.", "recent"},
      {"facture de 10 ans et demi",
       [](auto& f, auto&, auto&) {
         // Ten and a half years is past the ten stated, yet the file is kept: an invoice gets one
         // more year through margeExercice, so the hold ends at eleven. The age is printed in
         // whole years, hence "10 ans".
         f.Etiquette = "facture";
         f.Modifie = kMaintenant - 10 * kAnS - kAnS / 2;
       },
       "garder",
       "Ce document (facture) doit être conservé 10 ans ; il en a 10 ans. Il reste à disposition immédiate.",
       "duree_legale"},
      {"bulletin de paie",
       [](auto& f, auto&, auto&) {
         // 400 days is also under the 1095-day minimum age, so this row shows that the legal
         // period is tested before recent use. The underscore of the label becomes a space in the
         // sentence.
         f.Etiquette = "bulletin_paie";
         f.Modifie = kMaintenant - 400 * kJourS;
       },
       "garder",
       "Ce document (bulletin paie) doit être conservé 50 ans ; il en a 1 an. Il reste à disposition immédiate.",
       "duree_legale"},
      {"facture de 11 ans juste", [](auto& f, auto&, auto&) {
         // The upper bound is exclusive: at ten years plus the margin year the hold is over and
         // the file goes on to the later tests.
         f.Etiquette = "facture";
         f.Modifie = kMaintenant - 11 * kAnS;
       },
       "archiver",
       "Ce document (facture) n'a plus servi depuis 11 ans et n'est soumis à aucune obligation de conservation : "
       "proposé à l'archivage (1.0 Mo libérés).",
       "archivable"},
      {"dernier accès fiable plus récent",
       [](auto& f, auto&, auto&) {
         // A reliable access date later than the modification becomes the reference: the age drops
         // from 20 years to 2 and the legal period applies again.
         f.Etiquette = "facture";
         f.AccesFiable = true;
         f.Accede = kMaintenant - 2 * kAnS;
       },
       "garder",
       "Ce document (facture) doit être conservé 10 ans ; il en a 2 ans. Il reste à disposition immédiate.",
       "duree_legale"},
      {"dernier accès non fiable",
       [](auto& f, auto&, auto&) {
         // Same access date as the row above but without AccesFiable, so it is ignored and the age
         // stays at 20 years.
         f.Etiquette = "facture";
         f.Accede = kMaintenant - 2 * kAnS;
       },
       "archiver",
       "Ce document (facture) n'a plus servi depuis 20 ans et n'est soumis à aucune obligation de conservation : "
       "proposé à l'archivage (1.0 Mo libérés).",
       "archivable"},
      {"protégé par mot de passe",
       [](auto& f, auto&, auto&) {
         // The sentence uses the label of "protege" in lower case; cleDeLibelleLecture ignores
         // case, which lets Lire find the key again.
         f.Lecture = "protege";
         f.Extractible = false;
       },
       "a_decider",
       "Le contenu de ce fichier n'a pas pu être lu (protégé par mot de passe). Son texte n'a donc jamais pu être "
       "vérifié : il vous est soumis plutôt qu'archivé.",
       "texte_non_extrait"},
      {"boîte aux lettres", [](auto& f, auto&, auto&) { f.Extension = ".PST"; }, "a_decider",
       "Le contenu de ce fichier n'a pas pu être lu (boîte aux lettres, lecture partielle). Son texte n'a donc "
       "jamais pu être vérifié : il vous est soumis plutôt qu'archivé.",
       "texte_non_extrait"},
      {"encore servi", [](auto& f, auto&, auto&) { f.Modifie = kMaintenant - 1094 * kJourS; }, "garder",
       "Ce fichier a encore servi il y a 2 ans : il travaille et reste sur place.", "recent"},
      {"âge minimum juste", [](auto& f, auto&, auto&) { f.Modifie = kMaintenant - 1095 * kJourS; }, "archiver",
       "Ce document (rapport) n'a plus servi depuis 3 ans et n'est soumis à aucune obligation de conservation : "
       "proposé à l'archivage (1.0 Mo libérés).",
       "archivable"},
      {"trop petit", [](auto& f, auto&, auto&) { f.Taille = 65535; }, "garder",
       "Ce fichier est trop petit (64 Ko) pour que son déplacement économise quoi que ce soit.", "petit"},
      {"taille minimale juste", [](auto& f, auto&, auto&) { f.Taille = 65536; }, "archiver",
       "Ce document (rapport) n'a plus servi depuis 20 ans et n'est soumis à aucune obligation de conservation : "
       "proposé à l'archivage (64 Ko libérés).",
       "archivable"},
      {"sous le seuil", [](auto& f, auto&, auto&) { f.Certitude = 0.799; }, "a_decider",
       "La nature de ce fichier n'est pas assez sûre (80 % de certitude, seuil de 80 %) : il vous est soumis.",
       "seuil"},
      {"au seuil", [](auto& f, auto&, auto&) { f.Certitude = 0.8; }, "archiver",
       "Ce document (rapport) n'a plus servi depuis 20 ans et n'est soumis à aucune obligation de conservation : "
       "proposé à l'archivage (1.0 Mo libérés).",
       "archivable"},
      {"sans étiquette", [](auto& f, auto&, auto&) { f.Etiquette = "  "; }, "archiver",
       "Ce document (type non identifié) n'a plus servi depuis 20 ans et n'est soumis à aucune obligation de "
       "conservation : proposé à l'archivage (1.0 Mo libérés).",
       "archivable"},
      {"sans étiquette, durée par défaut",
       [](auto& f, auto&, auto& p) {
         // With the default policy a blank label is archived at 20 years, as the row above shows.
         // Raising the default period to 30 makes the same file fall under a retention period
         // although it has no nature.
         f.Etiquette = "";
         p.ConservationDefautAns = 30;
       },
       "garder",
       "Ce document (type non identifié) doit être conservé 30 ans ; il en a 20 ans. Il reste à disposition "
       "immédiate.",
       "duree_legale"},
  };
  for (const auto& c : cas) {
    // File, folder and policy are rebuilt for each row, so a change made by one row cannot reach
    // the next.
    model::Fichier f = ordinaire();
    model::Dossier d;
    Politique p = PolitiqueParDefaut();
    c.regler(f, d, p);
    const Verdict v = DeciderA(kMaintenant, f, d, p);
    EXPECT_EQ(v.Decision, c.decision) << c.nom;
    EXPECT_EQ(v.Motif, c.phrase) << c.nom;
    // The sentence reads back as its rule.
    EXPECT_EQ(Lire(v.Motif).Code, c.code) << c.nom;
  }
}

// Durations are cut down, not rounded: 47 hours is one full day and reads "moins d'un jour", 364
// days is twelve 30-day months, 365 days is already a year. A negative duration reads like one of
// less than a day.
TEST(Decision, Formulations) {
  struct {
    Duree d;
    std::string_view attendu;
  } durees[] = {
      {47h, "moins d'un jour"}, {48h, "2 jours"}, {29 * kJour, "29 jours"}, {30 * kJour, "1 mois"},
      {364 * kJour, "12 mois"}, {365 * kJour, "1 an"}, {730 * kJour, "2 ans"}, {-5 * kJour, "moins d'un jour"},
      {10 * kAn, "10 ans"},
  };
  for (const auto& c : durees) EXPECT_EQ(enAnnees(c.d), c.attendu) << c.d.count();

  // The unit is chosen before rounding, so 1048575 bytes stays in Ko and prints "1024 Ko". Ko are
  // whole numbers with ties going to the even one: 1.5 and 2.5 both give "2 Ko". From Mo upwards
  // one decimal is printed.
  struct {
    std::int64_t n;
    std::string_view attendu;
  } tailles[] = {
      {0, "0 octets"},          {1023, "1023 octets"},         {1024, "1 Ko"},
      {1536, "2 Ko"},           {2560, "2 Ko"},                {65535, "64 Ko"},
      {1572864, "1.5 Mo"},      {1073741824, "1.0 Go"},        {1610612736, "1.5 Go"},
      {1048575, "1024 Ko"},
  };
  for (const auto& c : tailles) EXPECT_EQ(enOctets(c.n), c.attendu) << c.n;

  EXPECT_EQ(pourcent(0.799), 80);
  EXPECT_EQ(pourcent(0.8), 80);
  // Here a half goes up, 0.5 % giving 1, unlike the ties to even of the Ko sizes.
  EXPECT_EQ(pourcent(0.005), 1);
  EXPECT_EQ(pourcent(0), 0);
  // A certainty that is not a number counts as 0, and one too large for the integer type stops at
  // its maximum, so neither reaches an undefined conversion.
  EXPECT_EQ(pourcent(std::nan("")), 0);
  EXPECT_EQ(pourcent(1e300), std::numeric_limits<std::int64_t>::max());

  EXPECT_EQ(libelleEtiquette(" contrat_client "), "contrat client");
  EXPECT_EQ(libelleEtiquette(""), "type non identifié");
  // The extra year is found whatever the capitals, the separator or the surrounding blanks, and
  // also when the accounting word is only part of the label, as in "salaire_mars".
  EXPECT_EQ(margeExercice("Facture Client"), kAn);
  EXPECT_EQ(margeExercice("salaire_mars"), kAn);
  EXPECT_EQ(margeExercice(" DSN "), kAn);
  EXPECT_EQ(margeExercice("rapport"), 0ns);
  EXPECT_EQ(margeExercice(""), 0ns);
}

TEST(Decision, Dates) {
  model::Fichier f;
  // One hour after the epoch: the second member of the result says whether the date can be used,
  // and it is false throughout 1970.
  f.Modifie = 3600;
  EXPECT_FALSE(DateReference(f).second);
  f.Modifie = 365 * kJourS + 1;  // 1971
  EXPECT_TRUE(DateReference(f).second);
  // The access date is later by 100 seconds but is not taken until AccesFiable is set two lines
  // below.
  f.Accede = f.Modifie + 100;
  EXPECT_EQ(DateReference(f).first, f.Modifie);
  f.AccesFiable = true;
  EXPECT_EQ(DateReference(f).first, f.Accede);
  // Age 0 for a date ahead; no overflow for the farthest dates.
  f.Accede = 0;
  // One hour ahead of now. The access date was cleared first because AccesFiable is still true
  // from the checks above.
  f.Modifie = kMaintenant + 3600;
  EXPECT_EQ(ageEffectifA(kMaintenant, f), 0ns);
  f.Modifie = 365 * kJourS + 1;
  // The gap between these dates is too large for a Duree, so the age must stop at its maximum
  // instead of wrapping to a small or negative value.
  EXPECT_EQ(ageEffectifA(std::numeric_limits<Temps>::max(), f), Duree::max());
  // With "now" at the lowest Temps, the file date counts as inconsistent; computing the gap by
  // plain subtraction would overflow.
  EXPECT_TRUE(dateIncoherente(std::numeric_limits<Temps>::min(), f).first);
}

TEST(Decision, NatureDecide) {
  const Politique p = PolitiqueParDefaut();
  const model::Dossier d;
  model::Fichier f = ordinaire();
  const std::vector<std::string> deux{"facture", "rapport"};
  // Without a candidate nature there is nothing to weigh, so the answer is false even for a file
  // that two candidates leave open.
  EXPECT_FALSE(p.NatureDecide(f, d, kMaintenant, 0ns, {}));
  EXPECT_TRUE(p.NatureDecide(f, d, kMaintenant, 0ns, deux));
  // An excluded folder keeps every copy.
  model::Fichier exclu = f;
  exclu.Dossier = "/srv/direction";
  EXPECT_FALSE(p.NatureDecide(exclu, d, kMaintenant, 365 * kJour, deux));
  // A 9.5-year-old invoice is kept whatever its certainty; at two years ahead it is not.
  f.Modifie = kMaintenant - 9 * kAnS - kAnS / 2;
  // Both natures rest on the same article in Fondements, so switching between them does not
  // shorten the hold.
  const std::vector<std::string> comptables{"facture", "bilan"};
  EXPECT_FALSE(p.NatureDecide(f, d, kMaintenant, 0ns, comptables));
  // Two years ahead the file is 11.5 years old, past the ten years plus the margin year, and the
  // answer turns to true.
  EXPECT_TRUE(p.NatureDecide(f, d, kMaintenant, 2 * kAn, comptables));
  // A sensitive file never changes.
  f.Sensible = true;
  // The same two candidates gave true for this file at 20 years; the sensitive flag overrides
  // them.
  EXPECT_FALSE(p.NatureDecide(f, d, kMaintenant, 2 * kAn, deux));
}

TEST(Decision, Appliquer) {
  model::Fichier logiciel = ordinaire();
  // The folder record below is written with backslashes, lower case and no final slash. The two
  // must still meet, or the file would be archived apart from its application.
  logiciel.Dossier = "/srv/Logiciels/App/";
  logiciel.Decision_ = "archiver";
  model::Fichier rapport = ordinaire();
  // A file that was only inventoried must come out "qualifie", like one that already had a
  // decision.
  rapport.Etat_ = "inventorie";
  const std::vector<model::Fichier> lot{logiciel, rapport};
  model::Dossier app;
  app.Chemin = R"(\srv\logiciels\app)";
  app.Applicatif = true;
  app.Motif = "Ce dossier est celui d'une application : il contient un programme (app.exe) qui n'est pas un "
              "installeur. Ses fichiers ne se déplacent pas séparément.";
  const auto sortie = Appliquer(lot, {app}, PolitiqueParDefaut());
  // ASSERT stops the test here on a wrong size, before the elements are indexed. Results are
  // expected in the order of the input.
  ASSERT_EQ(sortie.size(), 2u);
  EXPECT_EQ(sortie[0].Decision_, "dependant");
  EXPECT_EQ(sortie[0].Motif, app.Motif);
  EXPECT_EQ(sortie[1].Decision_, "archiver");
  for (const auto& f : sortie) EXPECT_EQ(f.Etat_, "qualifie");
  EXPECT_EQ(lot[0].Decision_, "archiver");  // the input is left as it was
  EXPECT_EQ(lot[1].Etat_, "inventorie");
  // An unknown folder gives an empty record.
  const auto dossierDe = DossierDe({app});
  // The lookup folds case and slash direction, so this spelling reaches the record stored under
  // backslashes.
  EXPECT_TRUE(dossierDe("/SRV/LOGICIELS/APP").Applicatif);
  EXPECT_FALSE(dossierDe("/srv/autre").Applicatif);
  EXPECT_EQ(dossierDe("/srv/autre").Decision_, "");
}

}  // namespace
}  // namespace sorvane::rules
