// The lot entries: archiving and restoring through a recording index, the
// refusals that leave a file in place, the verification table, the change
// test, and simulations that touch nothing on disk.
#include "archive/lots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "archive/chemins.h"
#include "archive/deplacement.h"
#include "archive/index_factice_test.h"
#include "archive/manifeste.h"
#include "archive/env_essai_test.h"
#include "archive/fichiers_essai_test.h"
#include "plateforme/fichier.h"

namespace sorvane::archive {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> arbre(const fs::path& d) {
  std::vector<std::string> r;
  for (auto& e : fs::recursive_directory_iterator(d)) r.push_back(e.path().string());
  std::sort(r.begin(), r.end());
  return r;
}

// The process's open descriptors, and how many of them hold an erased file.
std::pair<std::size_t, std::size_t> descripteurs() {
  std::size_t n = 0, effaces = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    ++n;
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().ends_with(" (deleted)")) ++effaces;
  }
  return {n, effaces};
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

// Restoring into a share where someone replaced the file's folder with a
// link: nothing is written through the link, the copy stays in the archive.
TEST_F(Lots, RestaurerAuTraversDUnLienPlanteRefuse) {
  auto a = fichier(1, "Compta/b.txt", "bonjour");
  a.Empreinte = *empreinte(a.Chemin);
  ecrire(archive("Compta/b.txt"), "bonjour");
  fs::remove_all(o_.Racine + "/Compta");
  const fs::path ailleurs = base_ / "ailleurs";
  fs::create_directories(ailleurs);
  fs::create_directory_symlink(ailleurs, o_.Racine + "/Compta");
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Restaurer({a}, idx, o_, e);
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 0);
  EXPECT_EQ(b.Messages, std::vector<std::string>{a.Chemin + " : « " + o_.Racine +
                                                 "/Compta » est un lien : il n'est pas suivi, rien n'est déplacé "
                                                 "au travers"});
  EXPECT_TRUE(fs::is_empty(ailleurs));
  EXPECT_EQ(lire(archive("Compta/b.txt")), "bonjour");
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

// A file another program holds open for writing stays with its reason and
// goes back to the decision; a file with a second name stays with its reason;
// the other files of the lot move.
TEST_F(Lots, FichiersQuiRestentASaPlace) {
  auto ouvert = fichier(1, "ouvert.log", "journal");
  auto lie = fichier(2, "lie.txt", "deux noms");
  auto libre = fichier(3, "libre.txt", "libre");
  ASSERT_EQ(::link(lie.Chemin.c_str(), (o_.Racine + "/autre-nom.txt").c_str()), 0);
  plateforme::Descripteur ecrivain(::open(ouvert.Chemin.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(ecrivain.valide());
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Archiver({ouvert, lie, libre}, idx, lot_, o_, e);
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 1);
  EXPECT_EQ(b.Messages, (std::vector<std::string>{
                            ouvert.Chemin + " : fichier en cours d'utilisation : il reste à sa place",
                            lie.Chemin + " : fichier à 2 noms (liens physiques) : déplacer un nom ne déplacerait pas "
                                         "les autres, il reste à sa place",
                        }));
  EXPECT_EQ(idx.ecartes, std::vector<std::string>{"1 Fichier en cours d'utilisation : il reste à sa place, son "
                                                  "archivage a été annulé, il attend une décision."});
  ASSERT_EQ(::write(ecrivain.fd(), " suite", 6), 6);
  EXPECT_EQ(lire(ouvert.Chemin), "journal suite");
  EXPECT_EQ(lire(lie.Chemin), "deux noms");
  EXPECT_FALSE(fs::exists(archive("ouvert.log")));
  EXPECT_FALSE(fs::exists(archive("lie.txt")));
  EXPECT_EQ(lire(archive("libre.txt")), "libre");
}

// A destination that others may write is refused before anything moves: a
// link planted inside would choose where the files go.
TEST_F(Lots, DestinationOuverteAAutruiRefusee) {
  auto a = fichier(1, "a.txt", "a");
  fs::create_directories(o_.Destination);
  fs::permissions(o_.Destination, fs::perms::all);
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Archiver({a}, idx, lot_, o_, e);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->message().starts_with("destination d'archive inutilisable : \"" + o_.Destination +
                                       "\" existe déjà et d'autres que son propriétaire peuvent y écrire (droits 0777"))
      << e->message();
  EXPECT_EQ(b.Deplaces, 0);
  EXPECT_EQ(lire(a.Chemin), "a");
  EXPECT_TRUE(fs::is_empty(o_.Destination));
}

// Restoring under another root puts each file at the same relative place
// under it, leaves the original place empty and notes the new place in the
// returns file; a file outside the perimeter is refused, the others go on.
TEST_F(Lots, RestaurerSousUneAutreRacine) {
  auto a = fichier(1, "a/b.txt", "bonjour");
  auto c = fichier(2, "c.txt", "salut");
  IndexFactice idx;
  std::optional<Erreur> e;
  auto b = Archiver({a, c}, idx, lot_, o_, e);
  ASSERT_FALSE(e) << e->message();
  ASSERT_EQ(b.Deplaces, 2);
  a.Empreinte = *empreinte(archive("a/b.txt"));
  c.Empreinte = *empreinte(archive("c.txt"));
  auto dehors = a;
  dehors.ID = 3;
  dehors.Chemin = (base_ / "ailleurs" / "d.txt").string();
  dehors.Nom = "d.txt";

  for (const std::string& racine : {(base_ / "retour").string(), (base_ / "retour2").string() + "/"}) {
    SCOPED_TRACE(racine);
    o_.AutreRacine = racine;
    const std::string dossier = racine.ends_with('/') ? racine : racine + "/";
    IndexFactice idx2;
    b = Restaurer({a, dehors, c}, idx2, o_, e);
    ASSERT_FALSE(e) << e->message();
    EXPECT_EQ(b.Deplaces, 2);
    EXPECT_EQ(b.Octets, 12);
    EXPECT_EQ(b.Messages, std::vector<std::string>{dehors.Chemin + " est hors du périmètre " + o_.Racine});
    EXPECT_EQ(lire(dossier + "a/b.txt"), "bonjour");
    EXPECT_EQ(lire(dossier + "c.txt"), "salut");
    EXPECT_FALSE(fs::exists(a.Chemin));
    EXPECT_FALSE(fs::exists(c.Chemin));
    EXPECT_FALSE(fs::exists(archive("a/b.txt")));
    ASSERT_EQ(idx2.ouvertes.size(), 2u);
    EXPECT_EQ(idx2.ouvertes[0].Vers, dossier + "a/b.txt");
    EXPECT_EQ(idx2.ouvertes[0].De, archive("a/b.txt"));
    EXPECT_EQ(idx2.termines.size(), 2u);
    EXPECT_NE(lire(cheminRetours(o_.Destination)).find(";" + archive("a/b.txt") + ";" + dossier + "a/b.txt;12;marie;"),
              std::string::npos);
    // Archived again from the new place for the next round.
    a.Chemin = dossier + "a/b.txt";
    c.Chemin = dossier + "c.txt";
    o_.Racine = racine;
    b = Archiver({a, c}, idx, lot_, o_, e);
    ASSERT_FALSE(e) << e->message();
    ASSERT_EQ(b.Deplaces, 2);
    o_.Racine = (base_ / "partage").string();
    a.Chemin = o_.Racine + "/a/b.txt";
    c.Chemin = o_.Racine + "/c.txt";
  }

  // The file already at its place under the other root, intact, counts as restored;
  // another file there is never overwritten.
  o_.AutreRacine = (base_ / "retour3").string();
  ecrire(o_.AutreRacine + "/a/b.txt", "bonjour");
  ecrire(o_.AutreRacine + "/c.txt", "autre");
  IndexFactice idx3;
  b = Restaurer({a, c}, idx3, o_, e);
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 1);
  EXPECT_EQ(b.Messages, std::vector<std::string>{o_.AutreRacine + "/c.txt" +
                                                 " : un autre fichier porte déjà ce nom, restitution refusée — rien n'est écrasé"});
  EXPECT_EQ(lire(o_.AutreRacine + "/c.txt"), "autre");
  EXPECT_EQ(lire(archive("c.txt")), "salut");
}

// A cancellation during a file's move lets that move finish (manifest line,
// intent closed), then stops before the next file: nothing lost, the rest in
// place with their intents closed as untouched, no partial copy left;
// restoring stops the same way.
TEST_F(Lots, AnnulationEntreDeuxFichiers) {
  o_.Paralleles = 1;  // one file at a time: the stop lands between the second and the third
  std::vector<model::Fichier> fichiers;
  for (int i = 1; i <= 4; ++i) fichiers.push_back(fichier(i, "d/f" + std::to_string(i) + ".txt", "contenu " + std::to_string(i)));
  std::stop_source arret;
  o_.Contexte = arret.get_token();
  IndexFactice idx;
  const Operations avant = operations;
  int renommages = 0;
  operations.Renommer = [&](const std::string& de, const std::string& vers) {
    if (++renommages == 2) arret.request_stop();  // while the second file moves
    return avant.Renommer(de, vers);
  };
  std::optional<Erreur> e;
  auto b = Archiver(fichiers, idx, lot_, o_, e);
  operations = avant;
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 2);
  EXPECT_EQ(b.Refuses, 0);
  EXPECT_EQ(idx.termines, (std::vector<std::int64_t>{101, 102}));
  EXPECT_EQ(idx.abandons, (std::vector<std::string>{"103 rien n'avait bougé", "104 rien n'avait bougé"}));
  for (int i = 1; i <= 4; ++i) {
    const std::string rel = "d/f" + std::to_string(i) + ".txt";
    EXPECT_EQ(fs::exists(fichiers[i - 1].Chemin), i > 2) << i;
    EXPECT_EQ(fs::exists(archive(rel)), i <= 2) << i;
    EXPECT_EQ(lire(i <= 2 ? archive(rel) : fichiers[i - 1].Chemin), "contenu " + std::to_string(i)) << i;
  }
  const std::string m = lire(cheminManifeste(o_.Destination, "L"));
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 3) << m;
  for (const auto& p : arbre(base_)) EXPECT_EQ(p.find(".sorvane-partiel"), std::string::npos) << p;

  // Restoring the two archived files stops the same way: the stop raised
  // while the first one moves lets it finish, the second stays untouched.
  for (int i = 0; i < 2; ++i) fichiers[i].Empreinte = *empreinte(archive("d/f" + std::to_string(i + 1) + ".txt"));
  std::stop_source arret2;
  o_.Contexte = arret2.get_token();
  operations.Renommer = [&](const std::string& de, const std::string& vers) {
    arret2.request_stop();
    return avant.Renommer(de, vers);
  };
  IndexFactice idx2;
  b = Restaurer({fichiers[0], fichiers[1]}, idx2, o_, e);
  operations = avant;
  ASSERT_FALSE(e) << e->message();
  EXPECT_EQ(b.Deplaces, 1) << (b.Messages.empty() ? "" : b.Messages.front());
  EXPECT_EQ(idx2.termines, std::vector<std::int64_t>{101});
  EXPECT_EQ(idx2.abandons, std::vector<std::string>{"102 rien n'avait bougé"});
  const std::string r = lire(cheminRetours(o_.Destination));
  EXPECT_NE(r.find("\nsorvane-1;"), std::string::npos) << r;
  EXPECT_EQ(r.find("\nsorvane-2;"), std::string::npos) << r;
  EXPECT_EQ(lire(fichiers[0].Chemin), "contenu 1");
  EXPECT_FALSE(fs::exists(archive("d/f1.txt")));
  EXPECT_EQ(lire(archive("d/f2.txt")), "contenu 2");
  EXPECT_FALSE(fs::exists(fichiers[1].Chemin));

  // Already cancelled: nothing is touched.
  std::stop_source deja;
  deja.request_stop();
  o_.Contexte = deja.get_token();
  IndexFactice idx3;
  b = Archiver({fichiers[2]}, idx3, lot_, o_, e);
  ASSERT_FALSE(e);
  EXPECT_EQ(b.Deplaces, 0);
  EXPECT_TRUE(idx3.ouvertes.empty());
  EXPECT_TRUE(fs::exists(fichiers[2].Chemin));
}

// A stop raised while the first file of a group moves, four threads working:
// no new file is begun after it, those begun finish and are recorded, the
// others stay in place with their intents closed as untouched; on both roads.
TEST_F(Lots, AnnulationPendantUnGroupeEnVol) {
  for (bool copie : {false, true}) {
    fs::remove_all(base_);
    o_.Paralleles = 4;
    std::vector<model::Fichier> fichiers;
    for (int i = 1; i <= 12; ++i)
      fichiers.push_back(fichier(i, "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                                 std::string(static_cast<std::size_t>(1000 * i), static_cast<char>('a' + i))));
    std::stop_source arret;
    o_.Contexte = arret.get_token();
    const Operations avant = operations;
    operations.Renommer = [&arret, avant, copie](const std::string& de, const std::string& vers) -> Resultat<void> {
      const bool partiel = vers.find(".sorvane-partiel-") != std::string::npos;
      if (!partiel) arret.request_stop();
      if (copie && !partiel) return echec(Erreur::systeme(EXDEV, "rename " + de + " " + vers));
      return avant.Renommer(de, vers);
    };
    IndexFactice idx;
    std::optional<Erreur> e;
    auto b = Archiver(fichiers, idx, lot_, o_, e);
    operations = avant;
    const std::string cas = copie ? "par copie" : "par renommage";
    ASSERT_FALSE(e) << cas << " : " << e->message();
    EXPECT_GE(b.Deplaces, 1) << cas;
    EXPECT_LE(b.Deplaces, 4) << cas;
    EXPECT_EQ(b.Refuses, 0) << cas;
    EXPECT_EQ(idx.termines.size(), static_cast<std::size_t>(b.Deplaces)) << cas;
    EXPECT_EQ(idx.termines.size() + idx.abandons.size(), fichiers.size()) << cas;
    const std::string m = lire(cheminManifeste(o_.Destination, "L"));
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), b.Deplaces + 1) << cas << "\n" << m;
    for (const auto& f : fichiers) {
      const std::string la = o_.Destination + "/lot" + f.Chemin.substr(o_.Racine.size());
      const bool parti = fs::exists(la);
      EXPECT_NE(fs::exists(f.Chemin), parti) << cas << " " << f.Chemin;
      EXPECT_EQ(lire(parti ? la : f.Chemin).size(), static_cast<std::size_t>(f.Taille)) << cas << " " << f.Chemin;
      EXPECT_EQ(m.find("\nsorvane-" + std::to_string(f.ID) + ";") != std::string::npos, parti) << cas << " " << f.Chemin;
    }
    for (const auto& p : arbre(base_)) EXPECT_EQ(p.find(".sorvane-partiel"), std::string::npos) << cas << " " << p;
  }
}

// An Env that counts the flushes and, for the copy road, refuses renames
// across the volume as another volume would.
class EnvCompteur : public Env {
 public:
  explicit EnvCompteur(bool copie) : copie_(copie) {}
  std::atomic<int> vidages{0};  // the mover's threads may flush too
  Resultat<void> Renommer(const std::string& de, const std::string& vers, int dDe, int dVers) override {
    if (copie_) return echec(Erreur::systeme(EXDEV, "rename " + de + " " + vers));
    return Env::Systeme().Renommer(de, vers, dDe, dVers);
  }
  Resultat<void> Synchroniser(int fd) override { return ++vidages, Env::Systeme().Synchroniser(fd); }
  Resultat<void> SynchroniserVolume(int fd) override { return ++vidages, Env::Systeme().SynchroniserVolume(fd); }
  Resultat<void> SynchroniserDossier(int fd) override { return ++vidages, Env::Systeme().SynchroniserDossier(fd); }

 private:
  bool copie_;
};

// A lot of small files in several folders goes to the archive and back with
// a few flushes for the whole page, not some for each file, on both roads.
TEST_F(Lots, VidagesGroupesAllerEtRetour) {
  for (bool copie : {true, false}) {
    fs::remove_all(base_);
    std::vector<model::Fichier> fichiers;
    for (int i = 1; i <= 60; ++i)
      fichiers.push_back(fichier(i, "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", std::string(100 + i, 'x')));
    EnvCompteur aller(copie);
    o_.Env = &aller;
    IndexFactice idx;
    std::optional<Erreur> e;
    // Every erased file's descriptor is closed by the time the run returns.
    const auto avant = descripteurs();
    auto b = Archiver(fichiers, idx, lot_, o_, e);
    ASSERT_FALSE(e) << e->message();
    EXPECT_EQ(b.Deplaces, 60);
    EXPECT_LE(aller.vidages, 6) << (copie ? "copies" : "renommages");
    EXPECT_EQ(descripteurs(), avant);

    for (auto& f : fichiers) f.Empreinte = *empreinte(*cheminArchive(o_, f));
    EnvCompteur retour(copie);
    o_.Env = &retour;
    IndexFactice idx2;
    b = Restaurer(fichiers, idx2, o_, e);
    o_.Env = nullptr;
    ASSERT_FALSE(e) << e->message();
    EXPECT_EQ(b.Deplaces, 60);
    EXPECT_EQ(descripteurs(), avant);
    EXPECT_EQ(idx2.termines.size(), 60u);
    EXPECT_LE(retour.vidages, 6) << (copie ? "copies" : "renommages");
    const std::string r = lire(cheminRetours(o_.Destination));
    for (const auto& f : fichiers) {
      EXPECT_EQ(lire(f.Chemin), std::string(static_cast<std::size_t>(f.Taille), 'x')) << f.Chemin;
      EXPECT_FALSE(fs::exists(*cheminArchive(o_, f))) << f.Chemin;
      EXPECT_NE(r.find("\nsorvane-" + std::to_string(f.ID) + ";"), std::string::npos) << f.Chemin;
    }
    for (const auto& p : arbre(base_)) EXPECT_EQ(p.find(".sorvane-partiel"), std::string::npos) << p;
  }
}

// Swaps the target folder for a link once the first file is renamed there:
// the run keeps that folder open for the next file.
class EnvEchange : public Env {
 public:
  EnvEchange(fs::path dossier, fs::path ailleurs) : dossier_(std::move(dossier)), ailleurs_(std::move(ailleurs)) {}
  Resultat<void> Renommer(const std::string& de, const std::string& vers, int dDe, int dVers) override {
    auto r = Env::Systeme().Renommer(de, vers, dDe, dVers);
    if (!std::exchange(fait_, true)) {
      fs::rename(dossier_, dossier_.string() + "-vrai");
      fs::create_directory_symlink(ailleurs_, dossier_);
    }
    return r;
  }

 private:
  bool fait_ = false;
  fs::path dossier_, ailleurs_;
};

// A target folder swapped for a link in the middle of a run, both ways: the
// next file into it is refused and nothing goes through the link.
TEST_F(Lots, DossierCibleRemplaceParUnLienEnCoursDeRoute) {
  o_.Paralleles = 1;  // one file after the other: the second comes once the folder is swapped
  for (const bool retour : {false, true}) {
    SCOPED_TRACE(retour ? "restitution" : "archivage");
    fs::remove_all(base_);
    std::vector<model::Fichier> fichiers{fichier(1, "Compta/a.txt", "un"), fichier(2, "Compta/b.txt", "deux")};
    const fs::path ailleurs = base_ / "ailleurs";
    fs::create_directories(ailleurs);
    if (retour) {
      for (auto& f : fichiers) {
        f.Empreinte = *empreinte(f.Chemin);
        ecrire(*cheminArchive(o_, f), lire(f.Chemin));
        fs::remove(f.Chemin);
      }
    }
    const std::string dossier = retour ? o_.Racine + "/Compta" : archive("Compta");
    fs::create_directories(dossier);
    EnvEchange env(dossier, ailleurs);
    o_.Env = &env;
    IndexFactice idx;
    std::optional<Erreur> e;
    auto b = retour ? Restaurer(fichiers, idx, o_, e) : Archiver(fichiers, idx, lot_, o_, e);
    o_.Env = nullptr;
    ASSERT_FALSE(e) << e->message();
    EXPECT_EQ(b.Deplaces, 1);
    ASSERT_EQ(b.Messages.size(), 1u);
    EXPECT_NE(b.Messages[0].find("« " + dossier + " » est un lien : il n'est pas suivi"), std::string::npos)
        << b.Messages[0];
    EXPECT_TRUE(fs::is_empty(ailleurs));
    EXPECT_EQ(lire(retour ? *cheminArchive(o_, fichiers[1]) : fichiers[1].Chemin), "deux");
    EXPECT_EQ(lire(dossier + "-vrai/a.txt"), "un");
  }
}

}  // namespace
}  // namespace sorvane::archive
