// The lot entries: archiving and restoring through a recording index, the
// refusals that leave a file in place, the verification table, the change
// test, and simulations that touch nothing on disk.
#include "archive/lots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "archive/deplacement.h"
#include "archive/index_factice_test.h"
#include "archive/manifeste.h"
#include "archive/operations.h"
#include "plateforme/fichier.h"

namespace sorvane::archive {
namespace {

namespace fs = std::filesystem;

std::string lire(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void ecrire(const std::string& p, const std::string& contenu) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << contenu;
}

std::vector<std::string> arbre(const fs::path& d) {
  std::vector<std::string> r;
  for (auto& e : fs::recursive_directory_iterator(d)) r.push_back(e.path().string());
  std::sort(r.begin(), r.end());
  return r;
}

class Lots : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("lots-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    o_.Racine = (base_ / "partage").string();
    o_.Destination = (base_ / "arch").string();
    o_.DossierLot = "lot";
    o_.Qui = "marie";
    o_.Empreintes = true;
    lot_.ID = 12;
    lot_.Nom = "L";
    lot_.Valide = 1'700'000'000;
  }
  void TearDown() override { fs::remove_all(base_); }
  model::Fichier fichier(std::int64_t id, const std::string& rel, const std::string& contenu) {
    model::Fichier f;
    f.ID = id;
    f.Chemin = o_.Racine + "/" + rel;
    f.Nom = fs::path(f.Chemin).filename().string();
    ecrire(f.Chemin, contenu);
    auto m = plateforme::Statx(AT_FDCWD, f.Chemin);
    f.Taille = m->taille;
    f.Modifie = m->modifie.sec;
    f.LotID = 12;
    return f;
  }
  std::string archive(const std::string& rel) const { return o_.Destination + "/lot/" + rel; }

  fs::path base_;
  OptionsArchivage o_;
  model::Lot lot_;
};

TEST_F(Lots, ArchiverPuisRestaurer) {
  auto a = fichier(1, "a/b.txt", "bonjour");
  auto s = fichier(2, "paie.txt", "secret");
  s.Sensible = true;
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Archiver({a, s}, idx, lot_, o_, e);
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 1);
  EXPECT_EQ(b.Octets, 7);
  EXPECT_EQ(b.Messages, std::vector<std::string>{s.Chemin + " : données personnelles, non déplacé"});
  EXPECT_FALSE(fs::exists(a.Chemin));
  EXPECT_EQ(lire(archive("a/b.txt")), "bonjour");
  EXPECT_TRUE(fs::exists(s.Chemin));
  ASSERT_EQ(idx.ouvertes.size(), 1u);
  EXPECT_EQ(idx.ouvertes[0].Sens, "archivage");
  EXPECT_FALSE(idx.ouvertes[0].Partiel.empty());
  EXPECT_EQ(idx.termines, std::vector<std::int64_t>{101});
  EXPECT_NE(lire(cheminManifeste(o_.Destination, "L")).find("sorvane-1;b.txt;" + a.Chemin), std::string::npos);

  a.Empreinte = *empreinte(archive("a/b.txt"));
  IndexFactice idx2;
  b = Restaurer({a}, idx2, o_, e);
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 1);
  EXPECT_EQ(lire(a.Chemin), "bonjour");
  EXPECT_FALSE(fs::exists(archive("a/b.txt")));
  EXPECT_NE(lire(cheminRetours(o_.Destination)).find("sorvane-1;b.txt;" + archive("a/b.txt") + ";" + a.Chemin + ";12;marie;"),
            std::string::npos);
}

TEST_F(Lots, RestaurerUneCopieAltereeEstRefuse) {
  auto a = fichier(1, "b.txt", "bonjour");
  a.Empreinte = *empreinte(a.Chemin);
  fs::remove(a.Chemin);
  ecrire(archive("b.txt"), "bonjouR");
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Restaurer({a}, idx, o_, e);
  ASSERT_FALSE(e);
  EXPECT_EQ(b.Refuses, 1);
  EXPECT_EQ(b.Messages, std::vector<std::string>{"b.txt : l'archive a été modifiée depuis son dépôt, restitution refusée"});
  ASSERT_EQ(idx.journal.size(), 1u);
  EXPECT_EQ(idx.journal[0].Quoi, "restauration_refusee");
  EXPECT_EQ(idx.journal[0].Detail, "empreinte différente de celle enregistrée");
  EXPECT_EQ(lire(archive("b.txt")), "bonjouR");
  EXPECT_FALSE(fs::exists(a.Chemin));
  EXPECT_TRUE(idx.ouvertes.empty());
}

TEST_F(Lots, RestaurerUnFichierDejaRevenu) {
  auto a = fichier(1, "b.txt", "bonjour");
  a.Empreinte = *empreinte(a.Chemin);
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Restaurer({a}, idx, o_, e);
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 1);
  EXPECT_EQ(lire(a.Chemin), "bonjour");
}

TEST_F(Lots, CopieDeTestRefuseeEtSimulationsSansEffet) {
  auto a = fichier(1, "b.txt", "bonjour");
  IndexFactice test;
  test.test = true;
  std::optional<Erreur> e;
  Archiver({a}, test, lot_, o_, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "index de test : aucun fichier n'est déplacé");
  Restaurer({a}, test, o_, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "index de test : aucun fichier n'est déplacé");

  const auto avant = arbre(base_);
  auto b = SimulerArchivage({a}, test, lot_, o_, e);
  ASSERT_FALSE(e);
  EXPECT_EQ(b.Simules, 1);
  EXPECT_EQ(b.Octets, 7);
  EXPECT_EQ(test.simules, std::vector<std::string>{"1 " + archive("b.txt")});
  b = SimulerRestitution({a}, test, o_, e);
  ASSERT_FALSE(e);
  EXPECT_EQ(b.Simules, 1);
  EXPECT_EQ(arbre(base_), avant);

  IndexFactice reel;
  SimulerArchivage({a}, reel, lot_, o_, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "simulation refusée : l'index n'est pas une copie de test");
  SimulerRestitution({a}, reel, o_, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "simulation refusée : l'index n'est pas une copie de test");
}

TEST_F(Lots, EssaiABlancSansValidationNiManifeste) {
  auto a = fichier(1, "b.txt", "bonjour");
  lot_.Valide = 0;
  o_.Blanc = true;
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Archiver({a}, idx, lot_, o_, e);
  ASSERT_FALSE(e);
  EXPECT_EQ(b.Deplaces, 1);
  EXPECT_FALSE(fs::exists(o_.Destination));
  EXPECT_TRUE(idx.ouvertes.empty());
  o_.Blanc = false;
  Archiver({a}, idx, lot_, o_, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "ce lot n'a pas été validé : rien ne se déplace");
}

TEST_F(Lots, Verifier) {
  auto a = fichier(1, "b.txt", "bonjour");
  const std::string h = *empreinte(a.Chemin);
  struct Cas {
    std::string nom, archive;  // "" for no archived copy
    bool enPlace;
    std::string empreinte;
    std::int64_t taille;
    bool rehacher;
    int code;
    std::string message;
  } cas[] = {
      {"intacte", "bonjour", false, h, 7, true, 0, ""},
      {"sans relecture", "bonjouR", false, h, 7, false, 0, ""},
      {"contenu changé", "bonjouR", false, h, 7, true, 2, "le contenu a changé depuis le dépôt"},
      {"taille", "bon", false, h, 7, true, 2, "taille 3 au lieu de 7"},
      {"sans empreinte", "bonjour", false, "", 7, true, 3, "aucune empreinte enregistrée au moment de l'archivage"},
      {"sans empreinte ni relecture", "bonjour", false, "", 7, false, 3,
       "aucune empreinte enregistrée au moment de l'archivage"},
      {"manquante", "", false, h, 7, true, 1, "introuvable à " + archive("b.txt")},
      {"revenue", "", true, h, 7, true, 4, "revenu à sa place d'origine, intact"},
  };
  for (const auto& c : cas) {
    fs::remove(archive("b.txt"));
    fs::remove(a.Chemin);
    if (!c.archive.empty()) ecrire(archive("b.txt"), c.archive);
    if (c.enPlace) ecrire(a.Chemin, "bonjour");
    auto f = a;
    f.Empreinte = c.empreinte;
    f.Taille = c.taille;
    auto v = Verifier(c.rehacher, f, o_);
    EXPECT_EQ(v.Code, c.code) << c.nom;
    EXPECT_EQ(v.Message, c.message) << c.nom;
  }
}

TEST_F(Lots, Change) {
  auto a = fichier(1, "b.txt", "bonjour");
  EXPECT_FALSE(Change(a));
  auto b = a;
  b.Taille = 8;
  EXPECT_TRUE(Change(b));
  b = a;
  b.Modifie -= 1;
  EXPECT_TRUE(Change(b));
  b.Modifie = 0;
  EXPECT_FALSE(Change(b));
  fs::remove(a.Chemin);
  EXPECT_FALSE(Change(a));
}

// A file that changes while it is copied stays in place, leaves its lot and
// gets its failure journaled.
TEST_F(Lots, FichierModifiePendantLeDeplacement) {
  auto a = fichier(1, "b.txt", "bonjour");
  Operations avant = operations;
  operations.Renommer = [avant](const std::string& de, const std::string& vers) -> Resultat<void> {
    if (vers.find(".sorvane-partiel-") == std::string::npos) return echec(Erreur::systeme(EXDEV, "rename"));
    return avant.Renommer(de, vers);
  };
  operations.Empreinte = [avant, chemin = a.Chemin](const std::string& c) {
    ecrire(chemin, "bonjour, modifié");
    return avant.Empreinte(c);
  };
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Archiver({a}, idx, lot_, o_, e);
  operations = avant;
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 0);
  EXPECT_EQ(b.Refuses, 1);
  EXPECT_EQ(lire(a.Chemin), "bonjour, modifié");
  EXPECT_FALSE(fs::exists(archive("b.txt")));
  ASSERT_FALSE(idx.ecartes.empty());
  EXPECT_EQ(idx.ecartes.back(),
            "1 Modifié pendant l'archivage : l'archivage de ce fichier a été annulé, il attend une décision.");
  ASSERT_FALSE(idx.journal.empty());
  EXPECT_EQ(idx.journal.back().Quoi, "archivage_echec");
  EXPECT_TRUE(idx.termines.empty());
}

}  // namespace
}  // namespace sorvane::archive
