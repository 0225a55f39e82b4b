// The search index kept up to date by "scan" as a user would see it: once the
// index exists, a renamed file is found under its new name's words only, and a
// scan whose upkeep fails ends with the error and exit code 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "programme.h"
#include "recherche/recherche.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

class RechercheScan : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("recherche-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    racine = (base_ / "partage").string();
    index = (base_ / "X.db").string();
    ecrire("projets/ancienzebre.txt", "un contenu assez long pour compter");
    ecrire("projets/autre.txt", "un autre contenu de longueur differente");
    // Enough files for one change to be brought up to date in place.
    for (int i = 0; i < 12; ++i) ecrire("divers/f" + std::to_string(i) + ".txt", "contenu " + std::string(i + 1, 'x'));
  }
  void TearDown() override { fs::remove_all(base_); }

  void ecrire(const std::string& rel, const std::string& contenu) {
    fs::path p = fs::path(racine) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenu;
  }
  Execution scan() { return lancer({"scan", "--racine", racine, "--index", index}); }
  // The first scan, then the search index built on it.
  void indexer() {
    Execution e = scan();
    ASSERT_EQ(e.code, 0) << e.erreurs;
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s) << s.error().message();
    auto r = sorvane::recherche::Reindexer({}, **s);
    ASSERT_TRUE(r) << r.error().message();
    auto v = (*s)->Vocabulaire();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->contains("ancienzebre"));
    (void)(*s)->Fermer();
  }

  fs::path base_;
  std::string racine, index;
};

TEST_F(RechercheScan, UnFichierRenommeEstTrouveSousSonNouveauNomSeulement) {
  indexer();
  fs::rename(fs::path(racine) / "projets/ancienzebre.txt", fs::path(racine) / "projets/nouveaugirafe.txt");
  Execution e = scan();
  ASSERT_EQ(e.code, 0) << e.erreurs;
  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  auto v = (*s)->Vocabulaire();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->contains("nouveaugirafe"));
  EXPECT_FALSE(v->contains("ancienzebre"));
  EXPECT_TRUE(v->contains("autre"));
  auto a = sorvane::recherche::AJour(**s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(*a);
  (void)(*s)->Fermer();
}

TEST_F(RechercheScan, UnEntretienEnEchecFinitLAnalyseEnErreur) {
  indexer();
  {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->DB().executer("DROP TABLE recherche_fichier_themes"));
    (void)(*s)->Fermer();
  }
  fs::rename(fs::path(racine) / "projets/autre.txt", fs::path(racine) / "projets/encore.txt");
  Execution e = scan();
  EXPECT_EQ(e.code, 1) << e.sortie << e.erreurs;
  EXPECT_NE(e.erreurs.find("mise à jour de l'index de recherche : "), std::string::npos) << e.erreurs;
  EXPECT_NE(e.erreurs.find("recherche_fichier_themes"), std::string::npos) << e.erreurs;
  EXPECT_EQ(e.sortie.find("Terminé en "), std::string::npos) << e.sortie;
}

}  // namespace
