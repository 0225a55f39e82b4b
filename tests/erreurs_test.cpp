// Errors of the program that say where they happened, as a user reads them:
// an index in a folder that does not exist, a read-only index, and a disk that
// fills up under the index during an inventory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "plateforme/privilege_test.h"
#include "programme.h"

namespace {

namespace fs = std::filesystem;

class Erreurs : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("erreurs-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    racine = (base_ / "partage").string();
    ecrire("compta/facture.txt", "facture numero 2023-001");
    ecrire("note.txt", "courte");
  }
  void TearDown() override {
    if (monte_) ::umount2(monte_->c_str(), MNT_DETACH);
    fs::remove_all(base_);
  }

  void ecrire(const std::string& rel, const std::string& contenu) {
    fs::path p = fs::path(racine) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenu;
  }

  fs::path base_;
  std::string racine;
  std::optional<std::string> monte_;
};

TEST_F(Erreurs, IndexDansUnDossierAbsentLeDit) {
  const std::string dossier = (base_ / "absent").string();
  Execution e = lancer({"scan", "--racine", racine, "--index", dossier + "/X.db"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.erreurs, "erreur : ouverture de l'index : le dossier \"" + dossier + "\" n'existe pas\n");
  EXPECT_EQ(e.sortie, "");
  EXPECT_FALSE(fs::exists(dossier));
}

TEST_F(Erreurs, IndexEnLectureSeuleLeDitEnFrancais) {
  const std::string index = (base_ / "X.db").string();
  Execution premier = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(premier.code, 0) << premier.erreurs;
  ecrire("nouveau.txt", "un fichier de plus");
  // The folder and the side files (lock, log) stay writable; only the index is read-only. Root
  // writes through any mode, so the run is made as nobody then.
  fs::permissions(base_, fs::perms::all);
  for (const auto& e : fs::directory_iterator(base_))
    if (e.is_regular_file()) fs::permissions(e.path(), static_cast<fs::perms>(0666));
  ASSERT_EQ(::chmod(index.c_str(), 0444), 0);
  const std::string vu = sorvane::plateforme::sansPrivilege([&] {
    Execution e = lancer({"scan", "--racine", racine, "--index", index});
    return std::to_string(e.code) + " " + e.erreurs;
  });
  EXPECT_TRUE(vu.starts_with("1 erreur : ")) << vu;
  EXPECT_NE(vu.find("index en lecture seule, Sorvane ne peut pas y écrire (attempt to write a readonly database)\n"),
            std::string::npos)
      << vu;

  // The qualification says which batch of folders it was writing.
  const std::string qualif = sorvane::plateforme::sansPrivilege([&] {
    Execution e = lancer({"qualifier", "--index", index});
    return std::to_string(e.code) + " " + e.erreurs;
  });
  EXPECT_TRUE(qualif.starts_with("1 erreur : qualification des fichiers jusqu'au dossier " + racine)) << qualif;
  EXPECT_TRUE(qualif.ends_with(" : enregistrement des extraits : index en lecture seule, Sorvane ne peut pas y écrire "
                               "(attempt to write a readonly database)\n"))
      << qualif;
}

TEST_F(Erreurs, DisquePleinSousLIndexDitQuelFichierEtaitEnregistre) {
  if (::geteuid() != 0) GTEST_SKIP() << "monter un petit tmpfs demande d'être root";
  const fs::path petit = base_ / "petit";
  fs::create_directories(petit);
  if (::mount("tmpfs", petit.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=768k,mode=0700") != 0)
    GTEST_SKIP() << "montage d'un tmpfs refusé ici : " << std::strerror(errno);
  monte_ = petit.string();
  // Far more rows than the volume holds once the empty index is made.
  const std::string long_(120, 'n');
  for (int i = 0; i < 3000; ++i) ecrire("lot" + std::to_string(i / 100) + "/" + long_ + std::to_string(i) + ".txt", "x");

  Execution e = lancer({"scan", "--racine", racine, "--index", (petit / "X.db").string()});
  EXPECT_EQ(e.code, 1);
  // The index's page cache holds the batch until its commit: the failure names the file whose row
  // was written when the volume filled, or the batch being committed by its first file and count.
  const std::string debut = "erreur : inventaire de " + racine + " : enregistrement de " + racine + "/";
  EXPECT_TRUE(e.erreurs.starts_with(debut)) << e.erreurs;
  EXPECT_TRUE(e.erreurs.ends_with(".txt : database or disk is full\n") ||
              (e.erreurs.find(".txt et des ") != std::string::npos &&
               e.erreurs.ends_with(" fichiers suivants : database or disk is full\n")))
      << e.erreurs;
}

}  // namespace
