// The resume of interrupted moves: each disk state an interruption can leave
// (nothing moved, both places full, only the target, neither), the hashes
// that decide whether a lone target may be taken for the file, the manifest
// and returns lines never written twice, and a mover killed at each step.
#include "archive/reprise.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/chemins.h"
#include "archive/index_factice_test.h"
#include "archive/deplacement.h"
#include "archive/env_essai_test.h"
#include "archive/fichiers_essai_test.h"
#include "plateforme/fichier.h"

namespace sorvane::archive {
namespace {

namespace fs = std::filesystem;

// The ";" after the reference keeps sorvane-5 from matching sorvane-50. Lines are counted in the
// raw text, without the CSV reader under test.
int lignesPour(const std::string& chemin, const std::string& ref) {
  std::stringstream in(lire(chemin));
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l.rfind(ref + ";", 0) == 0;
  return n;
}

// Gives each test its own root, named from the process and the test, with a departure folder and
// an archive folder. Neither f.txt exists at the start: a test writes the files that make up the
// disk state it wants to resume from.
class Reprises : public ::testing::Test {
 protected:
  void SetUp() override {
    racine_ = fs::temp_directory_path() / ("reprise-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(racine_);
    fs::create_directories(racine_ / "partage");
    fs::create_directories(racine_ / "arch" / "lot");
    de_ = (racine_ / "partage" / "f.txt").string();
    vers_ = (racine_ / "arch" / "lot" / "f.txt").string();
  }
  void TearDown() override { fs::remove_all(racine_); }

  // Both hashes are left empty, so unless a test sets them the decision rests on comparing the two
  // files, or on the record when the arrival is alone.
  model::Intention intention(std::string sens = "archivage") const {
    model::Intention i;
    i.ID = 3;
    i.Sens = std::move(sens);
    i.FichierID = 5;
    i.LotID = 12;
    i.LotNom = "L";
    i.De = de_;
    i.Vers = vers_;
    i.Destination = (racine_ / "arch").string();
    i.Qui = "marie";
    i.Partiel = "abcd";
    return i;
  }
  // The index's record of the file as it was at `chemin`.
  static model::Fichier record(const std::string& chemin) {
    // Size and date are read from the disk, so the file must exist at this moment; otherwise both
    // are 0 and match no real file.
    auto m = plateforme::Statx(AT_FDCWD, chemin);
    model::Fichier f;
    f.ID = 5;
    f.Nom = "f.txt";
    f.Chemin = chemin;
    f.Taille = m ? m->taille : 0;
    f.Modifie = m ? m->modifie.sec : 0;
    f.LotID = 12;
    return f;
  }
  std::string manifeste() const { return cheminManifeste((racine_ / "arch").string(), "L"); }

  fs::path racine_;
  std::string de_, vers_;
};

// Only the departure and a partial copy exist, so the intent is abandoned, the partial copy goes
// and the original is untouched.
TEST_F(Reprises, RienNAvaitBougeEtCopieProvisoireRetiree) {
  for (std::string partiel : {"abcd", ""}) {
    ecrire(de_, "contenu");
    auto i = intention();
    i.Partiel = partiel;
    // Mirrors the naming rule of reprendreUne: an intent without a partial name uses its own ID,
    // here 3.
    const std::string p = cheminPartiel(vers_, partiel.empty() ? "3" : partiel);
    ecrire(p, "cont");
    IndexFactice idx;
    auto issue = reprendreUne(idx, record(de_), nullptr, i);
    EXPECT_EQ(issue.texte, "abandon");
    EXPECT_FALSE(issue.erreur);
    EXPECT_EQ(idx.abandons, std::vector<std::string>{"3 rien n'avait bougé"});
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(lire(de_), "contenu");
  }
}

// Both places hold the same content, so the departure is deleted and the move finished. The second
// round puts both files back and uses a fresh index but keeps the manifest, which is the state
// after a stop between the manifest line and the closing of the intent.
TEST_F(Reprises, DeuxPlacesMemeContenuFinitUneSeuleLigne) {
  for (int tour = 0; tour < 2; ++tour) {
    ecrire(de_, "contenu");
    ecrire(vers_, "contenu");
    auto f = record(de_);
    IndexFactice idx;
    idx.fichiers = {f};
    idx.intentions = {intention()};
    std::optional<Erreur> e;
    auto r = Reprendre(idx, e);
    ASSERT_FALSE(e) << e->message();
    ASSERT_EQ(r.Faits.size(), 1u);
    // "contenu" is 7 bytes long, and the size comes from the index record.
    EXPECT_EQ(r.Faits[0].Octets, 7);
    EXPECT_EQ(r.Terminees("archivage", 12).Nombre, 1);
    EXPECT_EQ(r.Terminees("archivage", 12).Octets, 7);
    EXPECT_EQ(r.Terminees("restitution", 12).Nombre, 0);
    EXPECT_FALSE(fs::exists(de_));
    EXPECT_EQ(lire(vers_), "contenu");
    EXPECT_EQ(idx.termines, std::vector<std::int64_t>{3});
    EXPECT_EQ(lignesPour(manifeste(), "sorvane-5"), 1);  // the second round finds the line already there
  }
}

// Both places are full but differ, and each case takes another way to "abandon". With "0000"
// expected, the arrival is refused before the departure is hashed. With no hash, the two contents
// are compared and the arrival is left alone. With the copy's hash recorded, the arrival is known
// as our own, so it is removed and the file set aside.
TEST_F(Reprises, DeuxFichiersDifferents) {
  struct Cas { std::string nom, empreinte, copie; std::string abandon; bool cibleRetiree; } cas[] = {
      {"attendue enregistrée", "0000", "", "3 un autre fichier occupe ", false},
      {"rien d'enregistré", "", "", "3 un autre fichier porte le nom ", false},
      {"copie d'un original changé", "", "COPIE", "3 l'original a changé depuis la copie : copie retirée", true},
  };
  for (const auto& c : cas) {
    ecrire(de_, "original modifié");
    ecrire(vers_, "ancienne copie");
    auto i = intention();
    i.Empreinte = c.empreinte;
    // "COPIE" stands for the hash of the arrival just written, which the table cannot know
    // beforehand.
    i.EmpreinteCopie = c.copie == "COPIE" ? *empreinte(vers_) : c.copie;
    IndexFactice idx;
    auto issue = reprendreUne(idx, record(de_), nullptr, i);
    EXPECT_EQ(issue.texte, "abandon") << c.nom;
    ASSERT_EQ(idx.abandons.size(), 1u) << c.nom;
    // Only the start is compared, since two of the reasons end with the path of the arrival.
    EXPECT_EQ(idx.abandons[0].rfind(c.abandon, 0), 0u) << idx.abandons[0];
    EXPECT_EQ(lire(de_), "original modifié") << c.nom;
    EXPECT_EQ(fs::exists(vers_), !c.cibleRetiree) << c.nom;
    EXPECT_EQ(idx.ecartes.size(), c.cibleRetiree ? 1u : 0u) << c.nom;
    fs::remove(vers_);
  }
}

// The departure is never written here, so arriveeAttendue alone decides. A recorded hash must
// match; without one the size and date of the record must; with neither, the arrival is accepted.
TEST_F(Reprises, CibleSeuleFinieSeulementQuandProuvee) {
  struct Cas {
    std::string nom;
    std::string empreinte, copie;  // "BON" stands for the target's own hash
    bool fiche, ficheFausse;
    bool fini;
  } cas[] = {
      {"empreinte attendue égale", "BON", "", true, false, true},
      {"empreinte attendue différente", "0000", "", true, false, false},
      {"empreinte de copie égale", "", "BON", true, false, true},
      {"empreinte de copie différente", "", "0000", true, false, false},
      {"sans empreinte, fiche conforme", "", "", true, false, true},
      {"sans empreinte, fiche d'une autre taille", "", "", true, true, false},
      {"sans empreinte ni fiche", "", "", false, false, true},
  };
  for (const auto& c : cas) {
    ecrire(vers_, "contenu");
    const std::string h = *empreinte(vers_);
    auto i = intention();
    i.Empreinte = c.empreinte == "BON" ? h : c.empreinte;
    i.EmpreinteCopie = c.copie == "BON" ? h : c.copie;
    std::optional<model::Fichier> f;
    if (c.fiche) {
      // Taken from the arrival itself, so size and date agree by construction; the false record
      // then claims 8 bytes against the 7 on disk.
      f = record(vers_);
      f->Chemin = de_;
      if (c.ficheFausse) f->Taille += 1;
    }
    IndexFactice idx;
    auto issue = reprendreUne(idx, f, nullptr, i);
    EXPECT_FALSE(issue.erreur) << c.nom;
    EXPECT_TRUE(fs::exists(vers_)) << c.nom;  // the only copy is never deleted
    if (c.fini) {
      EXPECT_EQ(issue.texte, "archivé") << c.nom;
      EXPECT_EQ(lignesPour(manifeste(), "sorvane-5"), 1) << c.nom;
    } else {
      EXPECT_EQ(issue.texte, "le fichier arrivé à " + vers_ + " n'a pas l'empreinte attendue") << c.nom;
      EXPECT_TRUE(idx.termines.empty()) << c.nom;
      EXPECT_EQ(lignesPour(manifeste(), "sorvane-5"), 0) << c.nom;
    }
    // Drops the manifest between cases. A line left by a finished case would otherwise be counted
    // in the next one, where 0 may be expected.
    fs::remove_all(racine_ / "arch" / ".sorvane");
  }
}

// With neither hash nor record the arrival is accepted, and the manifest line has to be built from
// the intent alone.
TEST_F(Reprises, FichierOublieParLIndex) {
  ecrire(vers_, "contenu");
  IndexFactice idx;  // holds no record of file 5
  idx.intentions = {intention()};
  std::optional<Erreur> e;
  auto r = Reprendre(idx, e);
  ASSERT_FALSE(e);
  ASSERT_EQ(r.Faits.size(), 1u);
  EXPECT_EQ(r.Faits[0].Octets, 0);
  std::stringstream in(lire(manifeste()));
  std::string l;
  // The first read skips the header, the second gets the line of the file.
  std::getline(in, l);
  std::getline(in, l);
  // Name and departure path come from the intent; the size 0 and the date 0001-01-01 are what an
  // unfilled record gives.
  EXPECT_EQ(l.rfind("sorvane-5;f.txt;" + de_ + ";" + vers_ + ";0;0001-01-01;", 0), 0u) << l;
  EXPECT_NE(l.find(";;;L;marie;"), std::string::npos) << l;  // empty nature and reason
}

// With the file at neither place nothing can be decided: the intent is neither abandoned nor
// closed, and one message names the file and both paths.
TEST_F(Reprises, NiLUnNiLAutre) {
  IndexFactice idx;
  idx.intentions = {intention()};
  std::optional<Erreur> e;
  auto r = Reprendre(idx, e);
  ASSERT_FALSE(e);
  EXPECT_EQ(r.Messages, std::vector<std::string>{"f.txt : introuvable à " + de_ + " comme à " + vers_});
  EXPECT_TRUE(idx.abandons.empty());
  EXPECT_TRUE(idx.termines.empty());
}

// Covers two early stops: a test copy, which must not even read the intents, and an index that
// fails when asked for the file.
TEST_F(Reprises, CopieDeTestEtPanneDeLIndex) {
  IndexFactice test;
  test.test = true;
  test.intentions = {intention()};
  std::optional<Erreur> e;
  auto r = Reprendre(test, e);
  EXPECT_FALSE(e);
  EXPECT_EQ(test.lectures, 0);
  EXPECT_TRUE(r.Faits.empty() && r.Messages.empty() && r.Abandonnees == 0);

  // With only the departure present this intent would be abandoned if it were reached, so the
  // empty list of abandons below proves the loop stopped before it.
  ecrire(de_, "x");
  IndexFactice panne;
  panne.panneFichier = true;
  panne.intentions = {intention()};
  Reprendre(panne, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "index illisible");
  EXPECT_TRUE(panne.abandons.empty());
}

// The returns file is kept across the rounds. Lot 12 writes a line, lot 12 again finds it and adds
// none, and lot 13 adds a second one for the same reference.
TEST_F(Reprises, RestitutionNoteeUneFoisParLot) {
  const std::string archive = vers_, retour = de_;
  for (auto [lot, lignesAttendues] : {std::pair{12, 1}, std::pair{12, 1}, std::pair{13, 2}}) {
    ecrire(retour, "contenu");  // the file is back; the archived copy is gone
    auto i = intention("restitution");
    // A restoring runs the other way: it leaves the archive and arrives in the share.
    i.De = archive;
    i.Vers = retour;
    i.LotID = lot;
    // The stub carries the reference of file 5, unlike the notes at the end of the test, which
    // must survive under the same name.
    ecrire(retour + ".sorvane.txt", "Ce fichier a été archivé.\r\n\r\nRéférence       : sorvane-5\r\n");
    IndexFactice idx;
    auto issue = reprendreUne(idx, std::nullopt, nullptr, i);
    EXPECT_EQ(issue.texte, "restitué");
    EXPECT_FALSE(fs::exists(retour + ".sorvane.txt"));  // our own stub goes
    EXPECT_EQ(lignesPour(cheminRetours((racine_ / "arch").string()), "sorvane-5"), lignesAttendues);
  }
  // A user's file named like a stub stays.
  ecrire(retour + ".sorvane.txt", "mes notes");
  auto i = intention("restitution");
  i.De = archive;
  i.Vers = retour;
  IndexFactice idx;
  reprendreUne(idx, std::nullopt, nullptr, i);
  EXPECT_EQ(lire(retour + ".sorvane.txt"), "mes notes");
}

// A returns line that cannot be written must not hold the restoring back: it gives one journal
// entry, no error, and a closed intent.
TEST_F(Reprises, RetourNonNoteJournalise) {
  ecrire(de_, "contenu");
  auto i = intention("restitution");
  i.De = vers_;
  i.Vers = de_;
  // A plain file stands where the archive needs a folder, so writing the returns line fails.
  ecrire((racine_ / "arch" / ".sorvane").string(), "pas un dossier");
  IndexFactice idx;
  auto issue = reprendreUne(idx, std::nullopt, nullptr, i);
  EXPECT_EQ(issue.texte, "restitué");
  EXPECT_FALSE(issue.erreur);
  ASSERT_EQ(idx.journal.size(), 1u);
  EXPECT_EQ(idx.journal[0].Quoi, "retour_non_note");
  EXPECT_EQ(idx.journal[0].Detail.rfind(
                "fichier rendu, mais le journal des retours de l'archive n'a pas pu être écrit : dossier des bordereaux : ",
                0),
            0u);
  EXPECT_EQ(idx.termines, std::vector<std::int64_t>{3});
}

TEST(CsvContient, LectureIndulgente) {
  const std::string p = (fs::temp_directory_path() / ("csv-" + std::to_string(::getpid()))).string();
  // The second row has a quote inside an unquoted cell, which stays text. The third has an x after
  // a closing quote, so the row is ignored. The last has a quoted cell holding a separator, a line
  // feed and doubled quotes; it reads as one cell, which leaves 7 in column 2.
  ecrire(p, "\xEF\xBB\xBFreference;nom;lot\nsorvane-1;a\"b;12\n\"sorvane-2\"x;;3\nsorvane-3;\"x;\n\"\"y\"\"\";7\n");
  // Column -1 asks for the reference alone. Column 5 is past the end of the row and must give no
  // match, even against an empty value.
  struct Cas { std::string ref; int col; std::string val; bool trouve; } cas[] = {
      {"sorvane-1", -1, "", true},  {"sorvane-1", 2, "12", true}, {"sorvane-1", 2, "13", false},
      {"sorvane-1", 5, "", false},  {"sorvane-2", -1, "", false}, {"sorvane-3", 2, "7", true},
      {"reference", 0, "x", false}, {"sorvane-9", -1, "", false},
  };
  for (const auto& c : cas) {
    auto r = csvContient(p, c.ref, c.col, c.val);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.trouve) << c.ref << " " << c.col;
  }
  fs::remove(p);
  // The file has just been removed: a missing file answers false and is not an error.
  auto absent = csvContient(p, "sorvane-1", -1, "");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// A mover killed at each step of a move across volumes: after the resume the
// content exists exactly once, the manifest has at most one line for it and
// no partial copy is left.
TEST_F(Reprises, MoteurTueAChaqueEtape) {
  // copie dies when a hash is first asked for, renomme when the original is about to be deleted,
  // efface just after that deletion, and avantCloture once the manifest line is written but the
  // intent is still open.
  enum Point { copie, renomme, efface, avantCloture };
  for (Point point : {copie, renomme, efface, avantCloture}) {
    // Clears the manifest too, so the line counts at the end belong to this point alone.
    fs::remove_all(racine_ / "arch");
    fs::create_directories(racine_ / "arch" / "lot");
    ecrire(de_, std::string(100000, 'z'));
    // Taken before the fork, while the original is sure to exist; the resume later compares its
    // size and date with a lone arrival.
    const auto fiche = record(de_);
    const auto i = intention();
    // SIGKILL needs a real process to end. The replaced operations also stay in the child, so the
    // parent resumes with the real ones.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Keeps the real functions, which the replacements below still call.
      Operations reel = operations;
      // Refuses a rename whose target is not a partial name with EXDEV, the error the system gives
      // across volumes.
      operations.Renommer = [reel](const std::string& de, const std::string& vers) -> Resultat<void> {
        if (vers.find(".sorvane-partiel-") == std::string::npos)
          return echec(Erreur::systeme(EXDEV, "rename"));  // the copy road
        return reel.Renommer(de, vers);
      };
      if (point == copie)
        operations.Empreinte = [](const std::string&) -> Resultat<std::string> { ::raise(SIGKILL); return ""; };
      if (point == renomme)
        operations.Effacer = [](const std::string&) -> Resultat<void> { ::raise(SIGKILL); return {}; };
      // The original is really deleted before the kill, so the resume finds the arrival alone and,
      // with no hash in the intent, must accept it on size and date.
      if (point == efface)
        operations.Effacer = [reel](const std::string& c) -> Resultat<void> {
          (void)reel.Effacer(c);
          ::raise(SIGKILL);
          return {};
        };
      auto h = deplacer(de_, vers_, false, i.Partiel, {});
      if (h && point == avantCloture) {
        auto m = ouvrirManifeste(i.Destination, i.LotNom);
        if (m) (void)(*m)->ajouter(vers_, *h, i.LotNom, i.Qui, fiche);
        ::raise(SIGKILL);
      }
      ::_exit(3);
    }
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    // A child that missed its kill point ends with _exit(3), which is no signal, so the test fails
    // instead of passing without an interruption.
    ASSERT_TRUE(WIFSIGNALED(statut)) << point;
    IndexFactice idx;
    idx.fichiers = {fiche};
    idx.intentions = {i};
    std::optional<Erreur> e;
    auto r = Reprendre(idx, e);
    ASSERT_FALSE(e) << e->message();
    EXPECT_TRUE(r.Messages.empty()) << point << " " << r.Messages[0];
    const bool ici = fs::exists(de_), la = fs::exists(vers_);
    // Exactly one of the two places must hold the file: both would mean a duplicate, neither a
    // loss.
    EXPECT_NE(ici, la) << point;
    EXPECT_EQ(lire(ici ? de_ : vers_), std::string(100000, 'z')) << point;
    EXPECT_LE(lignesPour(manifeste(), "sorvane-5"), 1) << point;
    // Stricter than the bound above: a file at the arrival has its one line, and an abandoned move
    // has none. For avantCloture the child wrote that line, and the resume must not add another.
    EXPECT_EQ(lignesPour(manifeste(), "sorvane-5"), la ? 1 : 0) << point;
    for (auto& d : fs::directory_iterator(racine_ / "arch" / "lot"))
      EXPECT_EQ(d.path().filename().string().find(".sorvane-partiel-"), std::string::npos) << point;
  }
}

}  // namespace
}  // namespace sorvane::archive
