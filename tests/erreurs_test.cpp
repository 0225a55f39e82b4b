// Errors of the program that say where they happened, as a user reads them:
// an index in a folder that does not exist, a read-only index, and a disk that
// fills up under the index during an inventory; side files planted beside
// the index; and indexes that are no database, damaged, or on a full volume.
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
  const std::string plein = " : plus de place sur le volume de \"" + (petit / "X.db").string() + "\"\n";
  EXPECT_TRUE(e.erreurs.ends_with(".txt" + plein) ||
              (e.erreurs.find(".txt et des ") != std::string::npos &&
               e.erreurs.ends_with(" fichiers suivants" + plein)))
      << e.erreurs;
}

// A file planted beside the index by someone else, at the name of one of the
// side files SQLite writes (its log, its shared memory), is refused before it is
// written through: for an inventory, for the console, and for the test copy of
// a command under --test; the planted file keeps every byte.
TEST_F(Erreurs, FichierAnnexePlanteRefuseSansEtreEcrit) {
  const std::string index = (base_ / "X.db").string();
  const std::string copie = (base_ / "sorvane-test.db").string();
  const std::string victime = (base_ / "victime").string();
  const std::string garde = "le seul exemplaire d'un document, à garder intact\n";
  Execution premier = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(premier.code, 0) << premier.erreurs;
  const auto enFinDeCompte = [] { ::alarm(60); };  // a console that starts anyway ends all the same
  struct Cas {
    std::string annexe;
    std::vector<std::string> args;
  } cas[] = {
      {index + "-wal", {"scan", "--racine", racine, "--index", index}},
      {index + "-shm", {"scan", "--racine", racine, "--index", index}},
      {index + "-wal", {"console", "--index", index, "--adresse", "127.0.0.1:0", "--sans-mot-de-passe"}},
      {index + "-shm", {"console", "--index", index, "--adresse", "127.0.0.1:0", "--sans-mot-de-passe"}},
      {copie + "-wal", {"lot", "--nom", "essai", "--destination", (base_ / "archives").string(), "--index", index,
                        "--test"}},
      {copie + "-shm", {"lot", "--nom", "essai", "--destination", (base_ / "archives").string(), "--index", index,
                        "--test"}},
  };
  for (const auto& c : cas) {
    const std::string trace = c.args[0] + " " + c.annexe;
    std::ofstream(victime, std::ios::binary) << garde;
    ASSERT_EQ(::link(victime.c_str(), c.annexe.c_str()), 0) << trace;
    Execution e = lancer(c.args, false, "", enFinDeCompte);
    EXPECT_EQ(e.code, 1) << trace << "\n" << e.erreurs;
    EXPECT_NE(e.erreurs.find("\"" + c.annexe + "\" : fichier à plusieurs noms (liens physiques), refusé\n"),
              std::string::npos)
        << trace << "\n" << e.erreurs;
    std::ifstream lu(victime, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lu), {}), garde) << trace;
    ASSERT_EQ(::unlink(c.annexe.c_str()), 0) << trace;
    // The copy is made by the first --test run: the second meets it already there.
    if (c.args[0] == "lot" && !fs::exists(copie)) {
      Execution fait = lancer({"lot", "--nom", "preparation", "--destination", (base_ / "archives").string(),
                               "--index", index, "--test"});
      ASSERT_TRUE(fs::exists(copie)) << fait.erreurs;
    }
  }
}

// An index that cannot be used says why in French and names the file: not a
// database, damaged, on a volume with no room left.
TEST_F(Erreurs, IndexInutilisableDitPourquoiEnFrancais) {
  const std::string faux = (base_ / "notes.db").string();
  std::ofstream(faux, std::ios::binary) << std::string(4096, 'n');
  Execution pasUneBase = lancer({"scan", "--racine", racine, "--index", faux});
  EXPECT_EQ(pasUneBase.code, 1);
  EXPECT_EQ(pasUneBase.erreurs, "erreur : création du schéma : l'index \"" + faux + "\" n'est pas une base SQLite\n");

  const std::string abime = (base_ / "abime.db").string();
  for (int i = 0; i < 200; ++i) ecrire("encore/f" + std::to_string(i) + ".txt", "contenu " + std::to_string(i));
  Execution fait = lancer({"scan", "--racine", racine, "--index", abime});
  ASSERT_EQ(fait.code, 0) << fait.erreurs;
  for (const char* suffixe : {"-wal", "-shm"}) fs::remove(abime + suffixe);
  const auto taille = fs::file_size(abime);
  ASSERT_GT(taille, 8192u);
  fs::resize_file(abime, 8192);
  Execution tronque = lancer({"scan", "--racine", racine, "--index", abime});
  EXPECT_EQ(tronque.code, 1);
  EXPECT_TRUE(tronque.erreurs.starts_with("erreur : ")) << tronque.erreurs;
  EXPECT_TRUE(tronque.erreurs.ends_with(" : l'index \"" + abime + "\" est endommagé\n")) << tronque.erreurs;

  if (::geteuid() != 0) GTEST_SKIP() << "monter un petit tmpfs demande d'être root";
  const fs::path petit = base_ / "petit";
  fs::create_directories(petit);
  if (::mount("tmpfs", petit.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "montage d'un tmpfs refusé ici : " << std::strerror(errno);
  monte_ = petit.string();
  {
    std::ofstream plein(petit / "plein", std::ios::binary);
    const std::string bloc(4096, 'p');
    for (int i = 0; i < 64 && plein; ++i) plein << bloc << std::flush;
  }
  const std::string index = (petit / "X.db").string();
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(e.erreurs.starts_with("erreur : ")) << e.erreurs;
  EXPECT_TRUE(e.erreurs.ends_with(" : plus de place sur le volume de \"" + index + "\"\n")) << e.erreurs;
}

}  // namespace
