// Opening the index of a command: the default path, the test copy under "--test"
// with its line and recorded path, the real index left as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commandes.h"

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;

class Ouverture : public ::testing::Test {
 protected:
  void SetUp() override {
    dossier_ = fs::temp_directory_path() / ("cmd-ouvrir-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
  }
  void TearDown() override { fs::remove_all(dossier_); }
  std::string chemin(const std::string& nom) const { return (dossier_ / nom).string(); }

  // The bytes of a file.
  static std::string contenu(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
  }

  fs::path dossier_;
  std::ostringstream out, err;
  Contexte c{out, err, false, {}, {}};
};

TEST_F(Ouverture, EmptyPathIsTheDefaultIndex) {
  const auto ici = fs::current_path();
  fs::current_path(dossier_);
  auto s = ouvrir(c, "");
  fs::current_path(ici);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(c.cheminIndex, "sorvane.db");
  EXPECT_TRUE(fs::exists(dossier_ / "sorvane.db"));
  EXPECT_EQ(out.str(), "");

  auto refus = ouvrir(c, "a?b.db");
  ASSERT_FALSE(refus);
  EXPECT_EQ(c.cheminIndex, "a?b.db");
  EXPECT_EQ(refus.error().message(),
            "ouverture de l'index : \"a?b.db\" contient un « ? », que SQLite lirait comme un réglage");
}

TEST_F(Ouverture, TestFlagWorksOnTheCopyAndLeavesTheRealIndexAlone) {
  const std::string reel = chemin("index.db");
  {
    auto s = store::Ouvrir(reel);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->DB().executer(
        "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, decision) "
        "VALUES ('/srv/a.txt', '/srv', 'a.txt', '.txt', 1, 0, 0, 0, 'archiver')"));
  }
  const std::string avant = contenu(reel);

  for (int fois = 0; fois < 2; ++fois) {
    out.str("");
    auto t = ouvrirMode(c, reel, true);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE((*t)->EstTest());
    EXPECT_EQ(c.cheminIndex, chemin("sorvane-test.db"));
    EXPECT_EQ(out.str(), "Mode test — aucun fichier n'est déplacé\n");
    if (fois == 0) {
      ASSERT_TRUE((*t)->CreerLot("essai", "/archives"));
    }
    // Reused the second time: the lot made in the copy is still there.
    EXPECT_TRUE((*t)->LotParNom("essai")) << fois;
  }
  EXPECT_EQ(contenu(reel), avant);

  // Without the flag the real index opens, with no line.
  out.str("");
  auto r = ouvrirMode(c, reel, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->EstTest());
  EXPECT_EQ(c.cheminIndex, reel);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE((*r)->LotParNom("essai"));

  // The copy named directly is still the copy, flag or not.
  for (bool test : {false, true}) {
    out.str("");
    auto t = ouvrirMode(c, chemin("sorvane-test.db"), test);
    ASSERT_TRUE(t);
    EXPECT_TRUE((*t)->EstTest());
    EXPECT_EQ(c.cheminIndex, chemin("sorvane-test.db"));
    EXPECT_EQ(out.str(), "Mode test — aucun fichier n'est déplacé\n");
  }
}

TEST_F(Ouverture, AFileInTheCopysPlaceIsReportedUnchanged) {
  std::ofstream(chemin("sorvane-test.db")) << "pas une base";
  auto t = ouvrirMode(c, chemin("index.db"), true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            chemin("sorvane-test.db") + " existe et n'est pas une copie de test : rien n'est remplacé");
  EXPECT_EQ(c.cheminIndex, chemin("index.db"));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(contenu(chemin("sorvane-test.db")), "pas une base");
}

}  // namespace
}  // namespace sorvane::cmd
