// The retention policy: loading with its refusals, bounds, keeping durations,
// folder exclusions and the shell-style pattern matcher.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "rules/rules.h"

namespace sorvane::rules {
namespace {

using namespace std::chrono_literals;

// Exercises the retention policy from its built-in values through loading, writing back as JSON
// and the questions asked of it: durations, minimum age and excluded folders, with the pattern and
// path helpers beneath. The built-in policy is the baseline: a loaded file is laid over it and a
// refused file hands it back beside the error, so the 42 durations counted here return in the
// loading tests. Tests that need odd settings change a local copy, which leaves the others
// untouched.
TEST(Politique, ParDefaut) {
  const Politique p = PolitiqueParDefaut();
  EXPECT_EQ(p.Nom, "Politique française prudente");
  EXPECT_EQ(p.Conservation.size(), 42u);
  EXPECT_EQ(p.Conservation.at("acte_propriete"), 99);
  EXPECT_EQ(p.Conservation.at("bulletin_paie"), 50);
  EXPECT_DOUBLE_EQ(p.SeuilCertitude, 0.8);
  EXPECT_EQ(p.AgeMinimumJours, 1095);
  EXPECT_EQ(p.TailleMinimaleOctets, 65536);
  EXPECT_TRUE(p.IBANSeulBloque);
  EXPECT_EQ(p.Dov.HorizonJours, 365);
  EXPECT_EQ(p.Dov.ExtraitCaracteres, 1500);
  EXPECT_TRUE(p.Dov.ParDossier);
  EXPECT_EQ(p.DossiersExclus.size(), 7u);
  EXPECT_TRUE(p.Valider());
  // Every retention key is a known nature.
  for (const auto& [cle, ans] : p.Conservation) EXPECT_TRUE(LibellesNatures().contains(cle)) << cle;
  // Each call gives its own tables.
  Politique q = PolitiqueParDefaut();
  q.Conservation.clear();
  EXPECT_EQ(PolitiqueParDefaut().Conservation.size(), 42u);
}

// Files that load: what they change and what they keep.
TEST(Politique, ChargementAccepte) {
  {
    auto [p, err] = ChargerPolitique(R"({"nom": "X"})");
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(p.Nom, "X");
    EXPECT_EQ(p.Conservation.size(), 42u);
  }
  {
    // The key is normalised before it is stored, so "Facture Client" lands under "facture_client".
    // That nature has no built-in duration, hence 42 + 1 = 43 entries, and the untouched "facture"
    // shows that the table is merged rather than replaced.
    auto [p, err] = ChargerPolitique(R"({"conservation_ans": {"Facture Client": 12}})");
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(p.Conservation.at("facture_client"), 12);
    EXPECT_EQ(p.Conservation.size(), 43u);
    EXPECT_EQ(p.Conservation.at("facture"), 10);
  }
  {
    // Two spellings of one label with the same years are one entry.
    auto [p, err] = ChargerPolitique(R"({"conservation_ans": {"Facture-Client": 12, "facture client": 12}})");
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(p.Conservation.at("facture_client"), 12);
  }
  {
    // Record keys in any case; a nested absent key keeps its built-in value.
    auto [p, err] = ChargerPolitique(R"({"NOM": "Y", "Dov": {"Plafond_Dollars": 5}, "Seuil_Certitude": 1})");
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(p.Nom, "Y");
    EXPECT_DOUBLE_EQ(p.Dov.PlafondDollars, 5);
    EXPECT_EQ(p.Dov.HorizonJours, 365);
    EXPECT_EQ(p.Dov.ExtraitCaracteres, 1500);
    EXPECT_TRUE(p.Dov.ParDossier);
    EXPECT_DOUBLE_EQ(p.SeuilCertitude, 1);
  }
  {
    // Null differs from an absent key here: it empties the duration table, as [] empties the
    // exclusions. The age of 73000 days is the highest accepted value.
    auto [p, err] = ChargerPolitique(R"({"conservation_ans": null, "dossiers_exclus": [], "age_minimum_jours": 73000,
        "cloisonnement": {"paie": ["admin", "rh"]}, "destinations": {"/srv/archive": {"Support": "bande"}}})");
    ASSERT_FALSE(err) << err->message();
    EXPECT_TRUE(p.Conservation.empty());
    EXPECT_TRUE(p.DossiersExclus.empty());
    EXPECT_EQ(p.AgeMinimumJours, 73000);
    EXPECT_EQ(p.Cloisonnement.at("paie"), (std::vector<std::string>{"admin", "rh"}));
    EXPECT_EQ(p.Destinations.at("/srv/archive").Support, "bande");
    EXPECT_EQ(p.DureeConservation("facture"), 0ns);
  }
  {
    // 200 years is the last accepted value: 200 × 31,557,600 s is about 6.3e18 ns, under the
    // signed 64-bit limit of about 9.2e18.
    auto [p, err] = ChargerPolitique(R"({"conservation_ans": {"facture": 200}})");
    EXPECT_FALSE(err);
  }
}

// Files that are refused: the exact message, and the built-in policy beside it.
TEST(Politique, ChargementRefuse) {
  // Errors of shape carry the prefix "politique illisible", while broken bounds, labels and
  // exclusion patterns have messages of their own. Byte positions count from 1: in the two-object
  // case the first object fills bytes 1 to 12, a space is byte 13, and the second brace is refused
  // at 14. The label " - " splits into no word, so it counts as missing.
  struct {
    std::string_view json, message;
  } cas[] = {
      {R"({"seuil": 0.5})", R"(politique illisible : clé inconnue "seuil")"},
      {R"({"dov": {"horizon": 3}})", R"(politique illisible : clé inconnue "horizon" dans « dov »)"},
      {R"({"destinations": {"/a": {"lieu": "x"}}})",
       R"(politique illisible : clé inconnue "lieu" dans la destination "/a")"},
      {R"({"conservation_ans": {"facture": 2.5}})",
       "politique illisible : conservation_ans « facture » : nombre entier attendu (lu 2.5)"},
      {R"({"age_minimum_jours": "dix"})", R"(politique illisible : age_minimum_jours : nombre entier attendu (lu "dix"))"},
      {R"({"nom": "X"} {"nom": "Y"})", "politique illisible : JSON mal formé (octet 14)"},
      {"", "politique illisible : JSON mal formé (octet 1)"},
      {"[1]", "politique illisible : contenu : objet attendu (lu [1])"},
      {R"({"conservation_ans": {"Facture-Client": 12, "facture client": 10}})",
       "« Facture-Client » et « facture client » désignent la même étiquette mais portent des durées différentes "
       "(12 ans et 10 ans) : choisissez-en une"},
      {R"({"conservation_ans": {"factures": 3}})",
       "nature inconnue « factures » dans conservation_ans : les natures sont celles de la table des libellés "
       "(facture, bulletin_paie, contrat_client…)"},
      {R"({"conservation_ans": {" - ": 3}})", "une durée de conservation est écrite sans étiquette"},
      {R"({"conservation_ans": {"facture": 201}})",
       "durée de conservation de 201 ans pour « facture » : au-delà de 200 ans la durée ne peut plus être calculée"},
      {R"({"conservation_ans": {"facture": -1}})", "durée de conservation négative pour « facture »"},
      {R"({"age_minimum_jours": 73001})",
       "âge minimum de 73001 jours : au-delà de 73000 jours la durée ne peut plus être calculée"},
      {R"({"age_minimum_jours": -1})", "âge minimum négatif : -1"},
      {R"({"taille_minimale_octets": -5})", "taille minimale négative : -5"},
      {R"({"seuil_certitude": 1.5})", "seuil de certitude hors bornes : 1.5"},
      {R"({"dov": {"horizon_jours": -1}})",
       "réglages Dov hors bornes : plafond 0 $, horizon -1 jours, extrait 1500 caractères"},
      {R"({"dossiers_exclus": ["[paie*"]})", "motif d'exclusion « [paie* » mal écrit : syntaxe du motif invalide"},
  };
  for (const auto& c : cas) {
    auto [p, err] = ChargerPolitique(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err->message(), c.message) << c.json;
    EXPECT_EQ(p.Nom, "Politique française prudente") << c.json;
    // A refused file must leave no trace: in the two-spellings case a half-filled table would hold
    // 43 entries instead of 42.
    EXPECT_EQ(p.Conservation.size(), 42u) << c.json;
  }
}

TEST(Politique, ChargementFichier) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const auto dossier = std::filesystem::temp_directory_path() / ("regles-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dossier);
  const std::string chemin = (dossier / "politique.json").string();
  {
    // The stream is a temporary destroyed at the end of this statement, so the text is flushed and
    // the file closed before it is loaded.
    std::ofstream(chemin) << R"({"nom": "Maison", "seuil_certitude": 0.6})";
    auto [p, err] = ChargerPolitiqueFichier(chemin);
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(p.Nom, "Maison");
    EXPECT_DOUBLE_EQ(p.SeuilCertitude, 0.6);
  }
  {
    auto [p, err] = ChargerPolitiqueFichier((dossier / "absent.json").string());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("politique introuvable : ")) << err->message();
    EXPECT_EQ(err->numeroSysteme(), ENOENT);
    EXPECT_EQ(p.Nom, "Politique française prudente");
  }
  std::filesystem::remove_all(dossier);
}

TEST(Politique, JSON) {
  // The conversion goes through the to_json overload for Politique; ordered_json keeps insertion
  // order, which lets the first key be checked below.
  nlohmann::ordered_json j = PolitiqueParDefaut();
  EXPECT_FALSE(j.contains("cloisonnement"));
  EXPECT_FALSE(j.contains("destinations"));
  EXPECT_EQ(j.begin().key(), "nom");
  EXPECT_EQ(j["dov"]["horizon_jours"], 365);
  // What is written reads back as the same policy.
  auto [p, err] = ChargerPolitique(j.dump());
  ASSERT_FALSE(err) << err->message();
  // Politique has no equality operator, so the reloaded policy is turned into JSON again and
  // compared in that form.
  EXPECT_EQ(nlohmann::ordered_json(p), j);
}

TEST(Politique, Durees) {
  Politique p = PolitiqueParDefaut();
  EXPECT_EQ(p.DureeConservation("Bulletin paie"), 50 * kAn);
  EXPECT_EQ(p.DureeConservation(" facture "), 10 * kAn);
  EXPECT_EQ(p.DureeConservation(""), 0ns);
  // Setting the fields directly skips the bounds checked at loading, so the getters must clamp by
  // themselves. "inconnue" is not in the table and takes the default, where -3 years becomes zero.
  p.ConservationDefautAns = -3;
  EXPECT_EQ(p.DureeConservation("inconnue"), 0ns);
  // 1000 years would be about 3.2e19 ns, past what 64 bits hold, so the clamp has to act on the
  // years before they become nanoseconds.
  p.ConservationDefautAns = 1000;
  EXPECT_EQ(p.DureeConservation("inconnue"), 200 * kAn);
  EXPECT_EQ(p.AgeMinimum(), 1095 * kJour);
  p.AgeMinimumJours = -4;
  EXPECT_EQ(p.AgeMinimum(), 0ns);
  p.AgeMinimumJours = 1'000'000;
  EXPECT_EQ(p.AgeMinimum(), 73000 * kJour);
}

TEST(Politique, DossierExclu) {
  Politique p = PolitiqueParDefaut();
  // Patterns without "/" are tried on single path components once the folder is normalised:
  // "D:\Partage\Paie 2020" gives the component "paie 2020", which "*paie*" matches.
  struct {
    std::string_view dossier;
    bool exclu;
    std::string_view motif;
  } cas[] = {
      {R"(D:\Partage\RH\2019)", true, "rh"},
      {R"(D:\Partage\Paie 2020)", true, "*paie*"},
      {"/srv/partage/Ressources Humaines/", true, "*ressources humaines*"},
      {"/srv/partage/archives", false, ""},
      {"/srv/partage/rhone", false, ""},  // "rh" names a whole component only
      {"", false, ""},
      {"  ", false, ""},
  };
  for (const auto& c : cas) {
    const auto [exclu, motif] = p.DossierExclu(c.dossier);
    EXPECT_EQ(exclu, c.exclu) << c.dossier;
    EXPECT_EQ(motif, c.motif) << c.dossier;
  }
  // A pattern holding "/" matches a leading part; the pattern comes back as written.
  p.DossiersExclus = {"  /SRV/Compta/*  ", "[", "/srv/a"};
  EXPECT_EQ(p.DossierExclu("/srv/compta/2020/janvier"), (std::pair<bool, std::string>{true, "  /SRV/Compta/*  "}));
  EXPECT_EQ(p.DossierExclu("/srv/compta").first, false);
  // A malformed pattern still decides, by equality.
  EXPECT_EQ(p.DossierExclu("/srv/[").first, true);
  EXPECT_EQ(p.DossierExclu("/srv/a/b").second, "/srv/a");
}

// Each thread keeps its last answer: it must be given again only for the same
// folder under the same patterns, whichever policy asks.
TEST(Politique, DossierExcluRedemandeParUneAutrePolitique) {
  // The three policies differ only in their patterns and are asked about one folder holding both
  // "RH" and "Compta", so the right answers differ: "rh", none, "compta".
  Politique rh = PolitiqueParDefaut(), aucun = PolitiqueParDefaut(), compta = PolitiqueParDefaut();
  aucun.DossiersExclus.clear();
  compta.DossiersExclus = {"compta"};
  const std::string dossier = R"(D:\Partage\RH\Compta)";
  for (int tour = 0; tour < 2; ++tour) {
    EXPECT_EQ(rh.DossierExclu(dossier), (std::pair<bool, std::string>{true, "rh"}));
    EXPECT_EQ(rh.DossierExclu(dossier), (std::pair<bool, std::string>{true, "rh"}));
    // A kept answer matched on the folder alone would return "rh" here.
    EXPECT_EQ(aucun.DossierExclu(dossier), (std::pair<bool, std::string>{false, ""}));
    EXPECT_EQ(compta.DossierExclu(dossier), (std::pair<bool, std::string>{true, "compta"}));
    EXPECT_EQ(compta.DossierExclu(R"(D:\Partage\Ventes)").first, false);
    // The same policy whose patterns changed meanwhile.
    compta.DossiersExclus = {"ventes"};
    // The object and the folder are those of the previous question and only the patterns changed,
    // so recognising a policy by its address would return the old refusal to exclude.
    EXPECT_EQ(compta.DossierExclu(R"(D:\Partage\Ventes)"), (std::pair<bool, std::string>{true, "ventes"}));
    EXPECT_EQ(compta.DossierExclu(dossier).first, false);
    compta.DossiersExclus = {"compta"};
  }
}

TEST(Politique, Correspond) {
  // For "a*b*c" on "axxbyyc" the stars take "xx" and "yy"; for "*.txt" on "notes.txt.txt" the star
  // cannot settle for "notes" and must stretch to "notes.txt", since the whole text has to match.
  struct {
    std::string_view motif, texte;
    bool attendu;
  } cas[] = {
      {"*paie*", "paie 2020", true},
      {"*paie*", "a/paie", false},  // "*" never crosses "/"
      {"*", "", true},
      {"*", "a/b", false},
      {"?", "é", true},             // one character, not one byte
      {"?", "/", false},
      {"a?c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*.txt", "notes.txt.txt", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[é]", "é", true},
      {"rh", "rh", true},
      {"rh", "rhone", false},
      {"[paie*", "[paie*", true},   // malformed: equality
      {"[paie*", "[paie", false},
      {"[]a]", "[]a]", true},       // an empty class is malformed
      {"a[", "a[", true},
      {"[a-]", "[a-]", true},
  };
  for (const auto& c : cas) EXPECT_EQ(correspond(c.motif, c.texte), c.attendu) << c.motif << " ~ " << c.texte;
  // Malformed patterns are reported whatever the text.
  for (auto m : {"[paie*", "[]", "[^]", "x[a-", "*[z"}) EXPECT_FALSE(essayerMotif(m, "x")) << m;
  // This checks that no error is reported, not that the text matches: the result holds false for
  // "x", yet counts as true because it has a value.
  EXPECT_TRUE(essayerMotif("*paie*", "x"));
}

TEST(Politique, Normaliser) {
  // Outer spaces go before trailing separators; otherwise the space after "RH\" would hide the
  // separator. A path of slashes alone keeps one, so the root does not become the empty key.
  struct {
    std::string_view entree, attendu;
  } cas[] = {
      {R"(  D:\Partage\RH\ )", "d:/partage/rh"}, {"/", "/"}, {"///", "/"}, {"/srv/ÉTÉ//", "/srv/été"}, {"", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(normaliser(c.entree), c.attendu) << c.entree;
}

TEST(Politique, IBANSeul) {
  using L = std::vector<std::string>;
  // "iban" or "rib" may stand beside a weaker motif such as "email", but a strong one such as
  // "nir" makes the answer false.
  EXPECT_TRUE(IBANSeul(L{"iban", "email"}));
  EXPECT_TRUE(IBANSeul(L{"rib"}));
  EXPECT_FALSE(IBANSeul(L{"rib", "nir"}));
  EXPECT_FALSE(IBANSeul(L{"email"}));
  EXPECT_FALSE(IBANSeul(L{}));
  EXPECT_EQ(MotifsForts().size(), 9u);
}

}  // namespace
}  // namespace sorvane::rules
