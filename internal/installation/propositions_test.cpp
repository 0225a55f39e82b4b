// Proposals of shares and destinations, the cloud-sync rules and the creation
// of folders, on real folders and a Samba configuration made by each test.
#include "installation/propositions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sorvane::installation {
namespace {

namespace fs = std::filesystem;

// "PARTAGE-2024_v.2" shows that digits survive while the hyphen, underscore and dot go. A name of
// spaces flattens to nothing, so it can't match a ranked or archive word.
TEST(Plat, FoldsCaseFrenchAccentsAndPunctuation) {
  struct Cas {
    const char* nom;
    const char* attendu;
  };
  for (const Cas& c : std::initializer_list<Cas>{{"Données", "donnees"},
                                                 {"Partage commun", "partagecommun"},
                                                 {"PARTAGE-2024_v.2", "partage2024v2"},
                                                 {"Çà et là, où ?", "caetlaou"},
                                                 {"Ñandú", "ñandú"},  // other accents stay
                                                 {"  ", ""}})
    EXPECT_EQ(plat(c.nom), c.attendu) << c.nom;
}

// The refused cases mark the edges of the rule. "Sorvane Archives" has letters before the word,
// "Archives2023b" ends with a letter after its digits, and "2024" has nothing left once its
// leading digits are skipped.
TEST(EstDossierArchives, WordsLeadingDigitsAndNumberedSuffixes) {
  struct Cas {
    const char* nom;
    bool attendu;
  };
  for (const Cas& c : std::initializer_list<Cas>{{"Archives", true},
                                                 {"2024 - Archives", true},
                                                 {"Archive_2023", true},
                                                 {"ARCHIVAGE", true},
                                                 {"archiv", true},
                                                 {"Archives anciennes", false},
                                                 {"Archives2023b", false},
                                                 {"Sorvane Archives", false},
                                                 {"2024", false},
                                                 {"", false}})
    EXPECT_EQ(EstDossierArchives(c.nom), c.attendu) << c.nom;
}

// Nine of the twelve entries must go: four names ending in "$", three exact administrative names
// in mixed case, one empty path and one share that is not a disk.
TEST(FiltrerPartages, AdministrativeNamesPrintersAndEmptyPathsLeftOutSortedByName) {
  std::vector<PartageSMB> entree = {{"print$", "/var/spool", true}, {"C$", "/", true},       {"ADMIN$", "/", true},
                                    {"IPC$", "", true},             {"Print", "/p", true},    {"admin", "/a", true},
                                    {"ipc", "/i", true},            {"Vide", "", true},       {"Imprimante", "/x", false},
                                    {"compta", "/srv/compta", true}, {"Partage", "/srv/p", true}, {"Bureau", "/srv/b", true}};
  std::vector<std::string> noms;
  for (const auto& p : FiltrerPartages(entree)) noms.push_back(p.Nom);
  // Sorting by raw bytes would put "compta" last, after "Partage"; the expected order proves that
  // the lower-case key is used and that the original spelling is returned.
  EXPECT_EQ(noms, (std::vector<std::string>{"Bureau", "compta", "Partage"}));
}

// The first five cases give no folder names, so the path rule alone decides; the next three give
// no variables, so the names alone decide. The last supplies both, and neither may match.
TEST(SembleM365, SyncedFolderVariablesAndFolderNames) {
  struct Cas {
    const char* nom;
    std::string partage;
    std::vector<std::string> noms, variables;
    bool attendu;
  };
  const std::vector<Cas> cas = {
      {"inside the variable's folder", "/home/a/OneDrive/Equipe", {}, {"/home/a/OneDrive"}, true},
      {"the variable's folder itself, written untidily", "/home/a/OneDrive", {}, {"/home/a//OneDrive/"}, true},
      {"holding the variable's folder", "/home/a", {}, {"", "/home/a/OneDrive - Société"}, true},
      {"a neighbour with the same prefix", "/home/a/OneDriveX", {}, {"/home/a/OneDrive"}, false},
      {"paths compare with their case", "/home/a/onedrive/x", {}, {"/home/a/OneDrive"}, false},
      {"a folder named like a library", "/srv/p", {"Compta", "Société - Documents"}, {}, true},
      {"a OneDrive folder", "/srv/p", {"OneDrive - Talveno"}, {}, true},
      {"a SharePoint folder", "/srv/p", {"Sites SharePoint"}, {}, true},
      {"nothing of the kind", "/srv/p", {"Compta", "Documents"}, {"/home/b/OneDrive"}, false},
  };
  for (const auto& c : cas) EXPECT_EQ(SembleM365(c.partage, c.noms, c.variables), c.attendu) << c.nom;
}

// Gives each test an empty folder of its own and redirects the Samba settings, which are globals
// shared by the whole process. They are saved before the test and put back after it, so no test
// sees the configuration of another.
class Propositions : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test name keep apart tests that run at the same time from the
    // same working folder.
    dossier_ = fs::current_path() / ("propositions-" + std::to_string(::getpid()) + "-" + info->name());
    // A run that was interrupted may have left a folder of the same name.
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    d_ = dossier_.string();
    ancienConf_ = crochets::smbConf;
    ancienUsershares_ = crochets::usershares;
    // Nothing creates this path, so the user shares of the real machine stay out of the results.
    crochets::usershares = d_ + "/aucun";
  }
  void TearDown() override {
    crochets::smbConf = ancienConf_;
    crochets::usershares = ancienUsershares_;
    fs::remove_all(dossier_);
  }
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the code under test reads it. Calling this again replaces the earlier configuration.
  void conf(const std::string& texte) {
    std::ofstream(dossier_ / "smb.conf") << texte;
    crochets::smbConf = d_ + "/smb.conf";
  }
  // The names of the entries directly in a folder.
  static std::vector<std::string> entrees(const fs::path& p) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(p)) r.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, and the tests compare whole lists.
    std::sort(r.begin(), r.end());
    return r;
  }
  fs::path dossier_;
  std::string d_, ancienConf_, ancienUsershares_;
};

// "print$" and "IPC$" match the administrative names. "homes" and the printable share do not, and
// partagesSMB marks what it receives as disks, so those two must already be left out by the Samba
// reader.
TEST_F(Propositions, SambaShareFirstAndProbable) {
  fs::create_directories(dossier_ / "Partage" / "Compta");
  fs::create_directories(dossier_ / "Partage" / ".cache");
  fs::create_directories(dossier_ / "bureau");
  conf("[global]\n  workgroup = X\n[homes]\n  path = /home\n[print$]\n  path = /var/spool\n"
       "[IPC$]\n  path = /tmp\n[imprimante]\n  path = /var/tmp\n  printable = yes\n"
       "[Partage]\n  path = " + d_ + "/Partage\n");
  auto p = ProposerPartages();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Chemin, d_ + "/Partage");
  EXPECT_EQ(p[0].Nom, "Partage");
  EXPECT_EQ(p[0].Source, "Partage réseau");
  EXPECT_TRUE(p[0].Existe);
  EXPECT_TRUE(p[0].Probable);
  EXPECT_EQ(p[0].Dossiers, 1);  // the hidden folder is not counted
  EXPECT_GT(p[0].Total, 0);
  // "test" must be missing from the keys because a proposed share is never tested as a
  // destination, while "probable" appears because it is true.
  nlohmann::ordered_json j = p[0];
  std::vector<std::string> cles;
  for (const auto& [k, v] : j.items()) cles.push_back(k);
  EXPECT_EQ(cles, (std::vector<std::string>{"chemin", "nom", "source", "existe", "libre", "total", "dossiers", "probable"}));

  // Several shares: by name without case, only the first probable.
  conf("[Partage]\n  path = " + d_ + "/Partage\n[bureau]\n  path = " + d_ + "/bureau\n");
  p = ProposerPartages();
  ASSERT_EQ(p.size(), 2u);
  // In byte order "Partage" would precede "bureau", since capitals sort first; this checks both
  // the sort and the mark given after it.
  EXPECT_EQ(p[0].Nom, "bureau");
  EXPECT_TRUE(p[0].Probable);
  EXPECT_EQ(p[1].Nom, "Partage");
  EXPECT_FALSE(p[1].Probable);
}

TEST_F(Propositions, ArchiveFoldersOfTheShareAreProposedFirstAndTestedWithoutLeftovers) {
  const fs::path partage = dossier_ / "partage";
  fs::create_directories(partage / "2024 - Archives");
  // This folder and the hidden one are decoys: the first has letters after the archive word, the
  // second is not listed among visible folders.
  fs::create_directories(partage / "Archives anciennes");
  fs::create_directories(partage / ".archives");
  // The search also covers the real volumes of the machine, so more entries may follow. The test
  // fixes the first one and checks the others only for what must not appear.
  auto p = ProposerDestinations(partage.string());
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].Chemin, (partage / "2024 - Archives").string());
  EXPECT_EQ(p[0].Nom, "2024 - Archives");
  EXPECT_EQ(p[0].Source, "Existant");
  EXPECT_TRUE(p[0].Probable);
  ASSERT_TRUE(p[0].Test);
  EXPECT_TRUE(p[0].Test->Ecriture);
  // Being inside the share is reported by the test of the destination, yet does not stop it from
  // being proposed first.
  EXPECT_TRUE(p[0].Test->DansPartage);
  for (std::size_t i = 1; i < p.size(); ++i) {
    EXPECT_FALSE(p[i].Probable);
    EXPECT_EQ(p[i].Chemin.find("anciennes"), std::string::npos) << p[i].Chemin;
    EXPECT_EQ(p[i].Chemin.find(".archives"), std::string::npos) << p[i].Chemin;
  }
  EXPECT_TRUE(entrees(partage / "2024 - Archives").empty());  // the probe file is gone
}

TEST_F(Propositions, WithoutArchiveFolderNewOnesAreProposedAndNotLeftBehind) {
  const fs::path partage = dossier_ / "partage";
  fs::create_directories(partage / "Compta");
  // The mode without writing runs first, so a folder left by the probe can't influence it.
  for (bool essai : {false, true}) {
    SCOPED_TRACE(essai);
    auto p = proposerDestinations(partage.string(), essai);
    ASSERT_FALSE(p.empty());
    // An archive folder on any real volume prevents new ones from being suggested, and the rest of
    // this test would then have nothing to check.
    if (p[0].Source == "Existant") GTEST_SKIP() << "this machine already holds an archive folder: " << p[0].Chemin;
    // The folder inside the share is appended after the one on another volume, so it is last
    // whether there are one or two proposals.
    const auto& dernier = p.back();
    EXPECT_EQ(dernier.Chemin, (partage / "Archives").string());
    EXPECT_EQ(dernier.Source, "Nouveau");
    EXPECT_FALSE(dernier.Existe);
    ASSERT_TRUE(dernier.Test);
    // Both modes must judge a missing folder writable, with or without the probe.
    EXPECT_EQ(dernier.Test->Ecriture, true);
    EXPECT_TRUE(p[0].Probable);
    // A second proposal exists only if the machine has a volume other than the share's, so the
    // test accepts either outcome.
    if (p.size() == 2) {
      EXPECT_EQ(p[0].Nom, "Sorvane Archives");
      EXPECT_GT(p[0].Libre, 0);
    }
    // The probe may need to create the missing folder to write in it; neither that folder nor any
    // other may remain.
    EXPECT_EQ(entrees(partage), (std::vector<std::string>{"Compta"}));
    for (const auto& x : p) EXPECT_FALSE(fs::exists(x.Chemin)) << x.Chemin;
  }
}

TEST_F(Propositions, NewFolderNamesChecked) {
  fs::create_directories(dossier_ / "Existant");
  struct Cas {
    const char* nom;
    const char* raison;
  };
  for (const Cas& c : std::initializer_list<Cas>{
           {"a/b", "Nom invalide"}, {"..", "Nom invalide"}, {".", "Nom invalide"}, {"   ", "Nom invalide"},
           {"x:y", "Nom invalide"}, {"\"q\"", "Nom invalide"}, {"Existant", "Existe déjà"}, {" Existant ", "Existe déjà"}}) {
    // Both functions have the same signature and must give the same verdict on each name, so a
    // simulated run tells the user what a real one would.
    for (auto* f : {&NouveauDossier, &SimulerNouveauDossier}) {
      auto [chemin, e] = f(d_, c.nom);
      // " Existant " must collide with the folder "Existant", which shows that trimming comes
      // before the path is built.
      ASSERT_TRUE(e) << c.nom;
      EXPECT_EQ(RaisonNom(*e), c.raison) << c.nom;
    }
  }
  // The parent's trailing slash and the spaces around the name must both vanish from the resulting
  // path.
  auto [simule, e1] = SimulerNouveauDossier(d_ + "/", "  Nouveau ");
  EXPECT_FALSE(e1);
  EXPECT_EQ(simule, d_ + "/Nouveau");
  EXPECT_FALSE(fs::exists(simule));
  auto [cree, e2] = NouveauDossier(d_, "Nouveau");
  ASSERT_FALSE(e2);
  EXPECT_EQ(cree, d_ + "/Nouveau");
  EXPECT_TRUE(fs::is_directory(cree));
  // Parents are not created on the way, so a missing one surfaces as an error worded by `raison`,
  // the default branch of RaisonNom.
  auto [sansParent, e3] = NouveauDossier(d_ + "/absent", "x");
  ASSERT_TRUE(e3);
  EXPECT_EQ(RaisonNom(*e3), "Chemin introuvable");
}

TEST_F(Propositions, DestinationCreatedOwnerOnlyOrSimulated) {
  const fs::path partage = dossier_ / "partage";
  fs::create_directories(partage);
  // Two levels are missing here, which makes the preparation create the parent as well.
  const std::string neuf = d_ + "/archives/Sorvane";
  auto s = SimulerDestination(neuf, partage.string());
  EXPECT_TRUE(s.Existe);
  EXPECT_TRUE(s.Erreur.empty());
  // Checking the upper level shows that the simulation did not create even part of the path.
  EXPECT_FALSE(fs::exists(d_ + "/archives"));

  auto c = CreerDestination(neuf, partage.string());
  ASSERT_FALSE(c.erreur) << c.erreur->message();
  EXPECT_TRUE(c.test.OK);
  EXPECT_TRUE(c.test.Existe);
  struct stat st {};
  ASSERT_EQ(::stat(neuf.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0700 leaves nothing to the group
  // or to others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The write probe has run by now, so an empty folder means its file was removed.
  EXPECT_TRUE(fs::is_empty(neuf));

  // A destination holding the share is no failure of the creation, but its test says no.
  auto englobe = CreerDestination(d_, partage.string());
  EXPECT_FALSE(englobe.erreur);
  EXPECT_TRUE(englobe.test.ContientPartage);
  EXPECT_FALSE(englobe.test.OK);

  // A file in the way: the preparation fails and says so in the record.
  std::ofstream(dossier_ / "fichier") << "x";
  auto rate = CreerDestination(d_ + "/fichier", partage.string());
  ASSERT_TRUE(rate.erreur);
  // The record carries the path and a message even though the destination was never tested, so a
  // caller can show it like any other result.
  EXPECT_EQ(rate.test.Chemin, d_ + "/fichier");
  EXPECT_FALSE(rate.test.Erreur.empty());
}

TEST_F(Propositions, CloudSyncSeenInTheShareFolders) {
  const fs::path partage = dossier_ / "partage";
  // The matching name is at the second level, the deepest one that is read, and ends in " -
  // documents" once in lower case.
  fs::create_directories(partage / "Direction" / "Société - Documents");
  EXPECT_TRUE(DetecterM365(partage.string()));
  // Without this removal the first match would still be there and hide the result of the deeper
  // case.
  fs::remove_all(partage / "Direction");
  fs::create_directories(partage / "Direction" / "Compta" / "OneDrive");  // three levels down: not looked at
  EXPECT_FALSE(DetecterM365(partage.string()));
}

}  // namespace
}  // namespace sorvane::installation
