// The "scan" command run as a user would: first inventory with its progress on a
// terminal, rename and move recognised by the next scan and shown on the file
// card, the dry count that writes nothing, and the missing root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "programme.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("scan-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    racine = (base_ / "partage").string();
    index = (base_ / "X.db").string();
    ecrire("compta/facture-2023.txt", "facture numero 2023-001, montant 1200 euros");  // 43 bytes
    ecrire("compta/releve.txt", "releve de compte du mois de mars");                   // 32 bytes
    ecrire("direction/rapport.txt", "rapport annuel de la direction");               // 30 bytes
    ecrire("note.txt", "courte");                                                    // 6 bytes
  }
  void TearDown() override { fs::remove_all(base_); }

  void ecrire(const std::string& rel, const std::string& contenu) {
    fs::path p = fs::path(racine) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenu;
  }
  // The summary after "Terminé en <durée> : ", up to the line's end.
  static std::string resume(const std::string& sortie) {
    auto p = sortie.find("Terminé en ");
    if (p == std::string::npos) return "<absent>";
    p = sortie.find(" : ", p);
    return sortie.substr(p + 3, sortie.find('\n', p) - p - 3);
  }

  fs::path base_;
  std::string racine, index;
};

TEST_F(Scan, FirstScanOnATerminalShowsProgressAndTheCountsOfTheTree) {
  Execution e = lancer({"scan", "--racine", racine, "--index", index}, true);
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(e.sortie.starts_with("Inventaire de " + racine + " (linux)\n")) << e.sortie;
  EXPECT_NE(e.sortie.find("\r  111 o · 3 dossiers "), std::string::npos) << e.sortie;
  EXPECT_EQ(resume(e.sortie), "Fichiers 4 · 111 o · Dossiers 3");
  EXPECT_TRUE(e.sortie.ends_with(
      "Date de dernier accès non tenue sur ce volume (défaut Windows) — âge calculé sur la date de modification.\n"))
      << e.sortie;

  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  auto j = (*s)->Journal(1);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0].Quoi, "scan");
  EXPECT_EQ((*j)[0].Detail, "4 fichiers, 111 o, dernier accès fiable : false");
}

TEST_F(Scan, RedirectedOutputHasNoProgress) {
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(e.sortie.find('\r'), std::string::npos);
  // Three lines only: the root, the summary after its duration, the last-access line.
  EXPECT_TRUE(e.sortie.starts_with("Inventaire de " + racine + " (linux)\nTerminé en ")) << e.sortie;
  EXPECT_EQ(resume(e.sortie), "Fichiers 4 · 111 o · Dossiers 3");
  EXPECT_TRUE(e.sortie.ends_with("s : Fichiers 4 · 111 o · Dossiers 3\n"
                                 "Date de dernier accès non tenue sur ce volume (défaut Windows) — âge calculé sur "
                                 "la date de modification.\n"))
      << e.sortie;
  EXPECT_EQ(std::count(e.sortie.begin(), e.sortie.end(), '\n'), 3);
}

TEST_F(Scan, RenameAndMoveAreRecognisedAndTheCardShowsBothPlaces) {
  if (::setxattr(racine.c_str(), "user.sorvane.essai", "1", 1, 0) != 0)
    GTEST_SKIP() << "attributs étendus refusés par ce volume";
  Execution premier = lancer({"scan", "--racine", racine, "--index", index, "--jeton"});
  ASSERT_EQ(premier.code, 0) << premier.erreurs;
  EXPECT_NE(premier.sortie.find("Jetons : 4 posés, 0 refusés par le volume (FAT32, lecture seule, partage réseau).\n"),
            std::string::npos)
      << premier.sortie;

  fs::rename(fs::path(racine) / "compta/facture-2023.txt", fs::path(racine) / "compta/facture-2023-payee.txt");
  fs::rename(fs::path(racine) / "direction/rapport.txt", fs::path(racine) / "compta/rapport.txt");
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(resume(e.sortie).ends_with(" · 0 nouveaux · 0 modifiés · 1 renommés · 1 déplacés · 0 disparus"))
      << e.sortie;

  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  for (auto [avant, apres] : {std::pair{"compta/facture-2023.txt", "compta/facture-2023-payee.txt"},
                              std::pair{"direction/rapport.txt", "compta/rapport.txt"}}) {
    auto f = (*s)->FicheParChemin(racine + "/" + apres);
    ASSERT_TRUE(f && *f);
    ASSERT_EQ((*f)->Chemins.size(), 2u);
    EXPECT_EQ((*f)->Chemins[0].Chemin, racine + "/" + avant);
    EXPECT_EQ((*f)->Chemins[1].Chemin, racine + "/" + apres);
    // The former path leads to the same card.
    auto ancien = (*s)->FicheParChemin(racine + "/" + avant);
    ASSERT_TRUE(ancien && *ancien);
    EXPECT_EQ((*ancien)->Fichier.ID, (*f)->Fichier.ID);
  }
}

TEST_F(Scan, DryCountWritesNothing) {
  Execution e = lancer({"scan", "--racine", racine, "--index", index, "--blanc", "--jeton"});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(resume(e.sortie), "Fichiers 4 · 111 o · Dossiers 3");
  EXPECT_TRUE(e.sortie.ends_with("Jetons : 0 posés, 0 refusés par le volume (FAT32, lecture seule, partage réseau).\n"
                                 "Passe à blanc : rien n'a été écrit.\n"))
      << e.sortie;
  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  for (const char* table : {"fichiers", "journal", "analyses", "droits_dossiers"}) {
    auto a = (*s)->DB();
    auto st = a.preparer(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(st && *st->suivante());
    EXPECT_EQ(st->entier(0), 0) << table;
  }
  char tampon[64];
  EXPECT_LT(::getxattr((racine + "/note.txt").c_str(), "user.sorvane.jeton", tampon, sizeof tampon), 0);
}

TEST_F(Scan, MissingRootFailsBeforeAnyIndexIsCreated) {
  Execution e = lancer({"scan", "--index", index});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.erreurs, "erreur : --racine est obligatoire\n");
  EXPECT_EQ(e.sortie, "");
  EXPECT_FALSE(fs::exists(index));
}

TEST_F(Scan, RootWithoutValueIsAFlagError) {
  Execution e = lancer({"scan", "--racine"});
  EXPECT_EQ(e.code, 2);
  EXPECT_TRUE(e.erreurs.starts_with("flag needs an argument: -racine\nUsage of scan:\n")) << e.erreurs;
}

}  // namespace
