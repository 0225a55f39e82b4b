// The folder activity table on generated indexes: the three windows, access
// counts only when judged reliable, lines of the whole root and of one entity,
// roots taken from the folders, archived lines, the entity's folder, index
// errors, and the path rules with drive and share roots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "activite/activite.h"

namespace sorvane::activite {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kJour = 86400;
// A fixed reference time, so that ages and windows do not depend on the day the tests run.
const std::int64_t kMaintenant = 1765800000;  // mid-December 2025

// One file to generate: folder, name, bytes, days since modified and accessed.
struct F {
  std::string dossier, nom;
  std::int64_t taille = 100;
  // The default of 1000 days lies outside the widest window, so a file given without ages counts
  // in the totals but in no window.
  int modifie = 1000, accede = 1000;
  bool archive = false;
};

class Activity : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test's name keep tests run in parallel out of each other's index.
    base_ = fs::temp_directory_path() / ("activite-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    auto s = store::Ouvrir((base_ / "index.db").string());
    ASSERT_TRUE(s) << s.error().message();
    index = std::move(*s);
  }
  void TearDown() override {
    // The store is released before its folder is removed, so the database is not deleted while
    // still open.
    index.reset();
    fs::remove_all(base_);
  }
  // Saves the files, reads them back to learn the identifiers the index gave them, then qualifies
  // each one and archives those marked so.
  void poser(const std::vector<F>& fichiers) {
    std::vector<model::Fichier> v;
    for (const auto& f : fichiers) {
      model::Fichier m;
      m.Chemin = f.dossier + "/" + f.nom;
      m.Dossier = f.dossier;
      m.Nom = f.nom;
      m.Extension = ".pdf";
      m.Taille = f.taille;
      // Ages become times before the fixed reference: 10 days is kMaintenant - 864000 seconds.
      m.Modifie = kMaintenant - f.modifie * kJour;
      m.Accede = kMaintenant - f.accede * kJour;
      v.push_back(m);
    }
    ASSERT_TRUE(index->EnregistrerFichiers(v));
    std::vector<std::string> chemins;
    for (const auto& m : v) chemins.push_back(m.Chemin);
    // The model objects built above carry no identifier, hence this lookup by path.
    auto lus = index->FichiersParChemins(chemins);
    ASSERT_TRUE(lus) << lus.error().message();
    for (const auto& f : fichiers) {
      const std::int64_t id = lus->at(f.dossier + "/" + f.nom).ID;
      ASSERT_TRUE(index->MajQualification(id, "facture", "", 0.9, "garder", ""));
      if (f.archive) {
        ASSERT_TRUE(index->MarquerArchive(id, "abc"));
      }
    }
  }
  // Records a closed analysis of that root with its access judgement.
  void analyser(const std::string& racine, bool fiable) {
    auto o = index->OuvrirAnalyse(racine, false, false);
    ASSERT_TRUE(o) << o.error().message();
    store::Analyse a;
    // Closing uses the identifier that opening returned, so the root and the access judgement land
    // on the same analysis.
    a.ID = o->first;
    a.Racine = racine;
    a.AccesFiable = fiable;
    ASSERT_TRUE(index->CloreAnalyse(a));
  }
  // A gtest ASSERT needs a function returning void, so a failure is recorded with EXPECT and an
  // empty table is returned.
  Tableau calculer(std::string_view entite = "") {
    auto t = Calculer(*index, entite, kMaintenant);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Tableau{};
  }
  fs::path base_;
  std::unique_ptr<store::Store> index;
};

// Per line: name, path, files, bytes.
struct Attendue {
  std::string entite, chemin;
  std::int64_t fichiers, octets;
};
// Cuts each line down to four fields in table order, so one comparison checks names, paths, sums
// and sorting together.
std::vector<Attendue> resume(const Tableau& t) {
  std::vector<Attendue> v;
  for (const auto& l : t.Lignes) v.push_back({l.Entite, l.Chemin, l.Fichiers, l.Octets});
  return v;
}
bool operator==(const Attendue& a, const Attendue& b) {
  return a.entite == b.entite && a.chemin == b.chemin && a.fichiers == b.fichiers && a.octets == b.octets;
}
// gtest finds this by its name and uses it to show the lines when a comparison fails.
void PrintTo(const Attendue& a, std::ostream* os) {
  *os << "{" << a.entite << ", " << a.chemin << ", " << a.fichiers << ", " << a.octets << "}";
}

TEST_F(Activity, WindowsAndAccessCountsOnlyWhenReliable) {
  // Modified 10, 60 and 200 days ago with 1, 10 and 100 bytes, so each wider window takes in one
  // more file and the byte sums tell which. Accesses 5, 100 and 400 days ago give 1, 1 and 2.
  poser({{"/srv/partage/compta", "recent.pdf", 1, 10, 5},
         {"/srv/partage/compta", "trimestre.pdf", 10, 60, 100},
         {"/srv/partage/compta", "annee.pdf", 100, 200, 400}});
  // The files stay the same in both passes; the second analysis, being the latest, replaces the
  // first one's judgement.
  for (bool fiable : {true, false}) {
    SCOPED_TRACE(fiable);
    analyser("/srv/partage", fiable);
    const Tableau t = calculer();
    EXPECT_EQ(t.AccesFiable, fiable);
    EXPECT_EQ(t.Calcule, kMaintenant);
    ASSERT_EQ(t.Lignes.size(), 1u);
    const Entite& l = t.Lignes[0];
    EXPECT_EQ(l.Fichiers, 3);
    EXPECT_EQ(l.Octets, 111);
    EXPECT_EQ(l.DernierMod, kMaintenant - 10 * kJour);
    // Windows are cumulative: the 365-day one holds 1 + 10 + 100 = 111 bytes. The access at 400
    // days falls outside all three.
    const std::int64_t modifies[] = {1, 2, 3}, octets[] = {1, 11, 111}, consultes[] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
      const Fenetre& f = l.Fenetres[i];
      EXPECT_EQ(f.Jours, (std::array{30, 90, 365})[i]);
      EXPECT_EQ(f.Modifies, modifies[i]);
      EXPECT_EQ(f.OctetsMod, octets[i]);
      EXPECT_DOUBLE_EQ(f.PartMod, modifies[i] / 3.0);
      EXPECT_DOUBLE_EQ(f.PartModVol, octets[i] / 111.0);
      EXPECT_EQ(f.Consultes, fiable ? consultes[i] : 0);
      EXPECT_DOUBLE_EQ(f.PartConsult, fiable ? consultes[i] / 3.0 : 0);
    }
    const nlohmann::ordered_json j = t;
    for (const auto* fenetres : {&j["lignes"][0]["fenetres"], &j["total"]["fenetres"]})
      for (const auto& f : *fenetres) {
        // Zero counts are left out of the JSON, but here each window has at least one access, so a
        // missing key can only come from the unreliable judgement.
        EXPECT_EQ(f.contains("consultes"), fiable);
        EXPECT_EQ(f.contains("part_consultee"), fiable);
      }
    EXPECT_FALSE(j.contains("entite"));
    // Subscript 1 is the 90-day window, which holds the files aged 10 and 60 days.
    EXPECT_EQ(j["total"]["fenetres"][1]["modifies"], 2);
  }
}

TEST_F(Activity, LinesOfTheWholeRootAndOfAnEntity) {
  // The sizes are chosen so that a sum shows which files went into it: 1110 is 10 + 100 + 1000.
  // "Compta" checks that case separates lines, and "partage2" that a shared beginning does not
  // make a folder part of the root.
  poser({{"/srv/partage", "a.pdf", 1},
         {"/srv/partage/compta", "b.pdf", 10},
         {"/srv/partage/compta/2024", "c.pdf", 100},
         {"/srv/partage/compta/2024/t1", "d.pdf", 1000},
         {"/srv/partage/Compta", "e.pdf", 20},
         {"/srv/partage2", "f.pdf", 5000}});
  analyser("/srv/partage", true);
  const Tableau t = calculer();
  EXPECT_EQ(t.Racine, "/srv/partage");
  EXPECT_EQ(resume(t), (std::vector<Attendue>{{"compta", "/srv/partage/compta", 3, 1110},
                                              {"Compta", "/srv/partage/Compta", 1, 20},
                                              {"", "/srv/partage", 1, 1}}));
  // 1 + 1110 + 20: the 5000 bytes of "partage2" are left out of the total too.
  EXPECT_EQ(t.Total.Octets, 1131);
  EXPECT_EQ(t.Total.Chemin, "/srv/partage");
  EXPECT_EQ(t.Total.Entite, "");

  const Tableau c = calculer("compta");
  EXPECT_EQ(c.Entite, "compta");
  // The folder 2024/t1 is folded into "2024", giving 100 + 1000, while the file directly in
  // "compta" goes to the line with the empty name.
  EXPECT_EQ(resume(c), (std::vector<Attendue>{{"2024", "/srv/partage/compta/2024", 2, 1100},
                                              {"", "/srv/partage/compta", 1, 10}}));
  EXPECT_EQ(c.Total.Octets, 1110);
  EXPECT_EQ(c.Total.Entite, "compta");
  EXPECT_EQ(nlohmann::json(c)["entite"], "compta");

  // An unknown entity gives a table without lines and not an error.
  EXPECT_TRUE(calculer("inconnue").Lignes.empty());
}

TEST_F(Activity, ArchivedLineShowsOnlyItsArchives) {
  poser({{"/srv/partage/vieux", "a.pdf", 300, 10, 10, true},
         {"/srv/partage/vieux", "b.pdf", 200, 10, 10, true},
         {"/srv/partage/vif", "c.pdf", 1, 10, 10}});
  analyser("/srv/partage", true);
  const Tableau t = calculer();
  ASSERT_EQ(t.Lignes.size(), 2u);
  // Chosen by name, so the checks below do not depend on the order of the lines.
  const Entite& v = t.Lignes[0].Entite == "vieux" ? t.Lignes[0] : t.Lignes[1];
  EXPECT_EQ(v.Fichiers, 0);
  EXPECT_EQ(v.Octets, 0);
  EXPECT_EQ(v.ArchivesN, 2);
  EXPECT_EQ(v.ArchivesOct, 500);
  // Both files were modified 10 days ago, yet archived files do not feed the latest modification.
  EXPECT_EQ(v.DernierMod, 0);
  for (const auto& f : v.Fenetres) {
    EXPECT_EQ(f.Modifies, 0);
    // The line has no files left, so the share's denominator is 0 and the result must be 0 and not
    // NaN.
    EXPECT_EQ(f.PartMod, 0);
    EXPECT_EQ(f.PartModVol, 0);
    EXPECT_EQ(f.PartConsult, 0);
  }
  const nlohmann::json j = v;
  // A latest modification of 0 means none, so its key is absent.
  EXPECT_FALSE(j.contains("dernier_modifie"));
  EXPECT_EQ(t.Total.ArchivesOct, 500);
  EXPECT_EQ(t.Total.Fichiers, 1);
}

TEST_F(Activity, RootFromTheFoldersWhenTheAnalysisDoesNotFit) {
  poser({{"/srv/partage/compta", "a.pdf", 10}, {"/srv/partage/rh/paies", "b.pdf", 20}});
  struct Cas {
    const char* nom;
    std::optional<std::string> analyse;
  } cas[] = {{"no closed analysis", std::nullopt}, {"an analysis of another root", "/mnt/ancien"}};
  // The order of the cases matters: they share one index, and the first needs it before any
  // analysis is recorded.
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    if (c.analyse) analyser(*c.analyse, true);
    const Tableau t = calculer();
    // The common part of /srv/partage/compta and /srv/partage/rh/paies, ending at a whole folder.
    EXPECT_EQ(t.Racine, "/srv/partage");
    EXPECT_EQ(resume(t), (std::vector<Attendue>{{"rh", "/srv/partage/rh", 1, 20},
                                                {"compta", "/srv/partage/compta", 1, 10}}));
  }
}

TEST_F(Activity, WithoutAnalysisAccessIsUnreliableAndAnEmptyIndexHasNoLines) {
  Tableau vide = calculer();
  EXPECT_FALSE(vide.AccesFiable);
  // The key is there with an empty array and not null, so readers of the JSON can loop over it
  // without a test.
  EXPECT_EQ(nlohmann::json(vide)["lignes"], nlohmann::json::array());
  poser({{"/srv/partage/compta", "a.pdf", 10, 1, 1}});
  const Tableau t = calculer();
  EXPECT_FALSE(t.AccesFiable);
  ASSERT_EQ(t.Lignes.size(), 1u);
  // The file was consulted a day ago, but without a closed analysis its access date is not relied
  // on.
  EXPECT_EQ(t.Lignes[0].Fenetres[0].Consultes, 0);
}

TEST_F(Activity, FolderOfAnEntity) {
  // The files are 1000 days old, which shows that a folder gets its line even when its windows are
  // all empty.
  poser({{"/srv/partage/compta", "a.pdf"}, {"/srv/partage/rh", "b.pdf"}});
  analyser("/srv/partage", false);
  struct Cas {
    const char *entite, *chemin;
  } cas[] = {{"compta", "/srv/partage/compta"}, {"Compta", ""}, {"inconnue", ""}};
  for (const auto& c : cas) {
    auto r = CheminDe(*index, c.entite, kMaintenant);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.chemin) << c.entite;
  }
}

TEST_F(Activity, IndexErrorsAreReturned) {
  // Removing the table that holds the files makes the queries fail; the failure has to come back
  // as an error, not as an empty table, and CheminDe has to pass on the one from Calculer.
  ASSERT_TRUE(index->DB().executer("DROP TABLE fichiers"));
  EXPECT_FALSE(Calculer(*index, "", kMaintenant));
  EXPECT_FALSE(CheminDe(*index, "compta", kMaintenant));
}

TEST(ActivityPaths, UnderTheRootSplittingAndJoining) {
  struct Cas {
    const char *dossier, *racine;
    std::optional<std::string> rel;
  } cas[] = {
      {"D:\\Partage", "D:\\Partage", ""},
      {"D:\\Partage\\Compta\\2024", "D:\\Partage", "Compta\\2024"},
      {"D:\\Partage2", "D:\\Partage", std::nullopt},
      {"D:\\Compta", "D:\\", "Compta"},
      {"D:\\partage\\x", "D:\\Partage", std::nullopt},
      {"/srv/partage/compta", "/srv/partage/", "compta"},
      {"/srv/partage2", "/srv/partage", std::nullopt},
      {"/srv/partage\\x", "/srv/partage", std::nullopt},  // a backslash is part of a POSIX name
      {"/srv", "/", "srv"},
  };
  // An empty string and none are different answers: the first is the root itself, the second a
  // folder outside it.
  for (const auto& c : cas) EXPECT_EQ(relatif(c.dossier, c.racine), c.rel) << c.dossier << " " << c.racine;

  // The root only decides which separators count: in Windows form both cut, even mixed within one
  // path.
  EXPECT_EQ(decouper("Compta\\2024/t1", "D:\\"), (std::vector<std::string>{"Compta", "2024", "t1"}));
  // Under a POSIX root the doubled slash leaves no empty piece, and the backslash stays inside the
  // name.
  EXPECT_EQ(decouper("compta//a\\b", "/srv"), (std::vector<std::string>{"compta", "a\\b"}));
  // A root that already ends with its separator does not get a second one, as for "/" and
  // "/srv/partage/" below.
  EXPECT_EQ(joindre("D:\\", {"Compta"}), "D:\\Compta");
  EXPECT_EQ(joindre("D:\\Partage", {"Compta", "2024"}), "D:\\Partage\\Compta\\2024");
  EXPECT_EQ(joindre("/", {"compta"}), "/compta");
  EXPECT_EQ(joindre("/srv/partage/", {"compta"}), "/srv/partage/compta");
  // Without pieces the root is returned as it was given.
  EXPECT_EQ(joindre("/srv/partage", {}), "/srv/partage");
}

}  // namespace
}  // namespace sorvane::activite
