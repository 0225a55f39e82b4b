// The analysis run: the root required before any lock, the busy index, the lock
// naming the typed root while the journal keeps the canonical one, the summary
// with and without tracking, the last-access judgement reaching the file rows,
// lot destinations left out of the walk, the dry count, and the test copy that
// leaves its archived files out and lays no token.

#include <filesystem>
#include <fstream>

#include "canon/canon.h"
#include "pilote/pilote.h"
#include "trace/partage_test.h"

#include <sqlite3.h>
#include <sys/xattr.h>

namespace sorvane::pilote {
namespace {

namespace fs = std::filesystem;

class Analysis : public trace::PartageEssai {
 protected:
  // Analyses the share (or `tape` when given) with the options named.
  FinAnalyse analyser(bool incremental = false, bool blanc = false, bool jeton = false, const std::string& tape = "",
                      const Rapporteur& r = {}) {
    OptionsAnalyse o;
    o.Racine = tape.empty() ? racine : tape;
    o.Incremental = incremental;
    o.Blanc = blanc;
    o.Jeton = jeton;
    return Analyser({}, *index, r, o);
  }

};

TEST_F(Analysis, NoRootIsRefusedBeforeAnyLock) {
  FinAnalyse f = Analyser({}, *index, {}, OptionsAnalyse{});
  ASSERT_FALSE(f.erreur);
  EXPECT_EQ(f.erreur.error().message(), "aucune racine indiquée");
  EXPECT_FALSE(fs::exists(cheminIndex + ".verrou"));
}

TEST_F(Analysis, BusyIndexIsRefusedBeforeAnythingIsRead) {
  ecrire("a.txt", "un fichier");
  auto tenu = taches::Prendre(cheminIndex, "qualification");
  ASSERT_TRUE(tenu) << tenu.error().message();
  FinAnalyse f = analyser();
  ASSERT_FALSE(f.erreur);
  EXPECT_TRUE(f.erreur.error().est(Genre::index_occupe)) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Fichiers, 0);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM analyses"), "0");
}

TEST_F(Analysis, LockNamesTheTypedRootAndTheJournalTheCanonicalOne) {
  ecrire("sous/a.txt", "premier fichier du partage");
  fs::create_directory_symlink(base_ / "partage", base_ / "lien");
  const std::string tape = (base_ / "lien").string() + "/";
  std::string verrou;
  FinAnalyse f = analyser(false, false, false, tape, [&](const taches::Avancement& a) {
    if (verrou.empty() && a.Detail != "rapprochement") {
      std::ifstream in(cheminIndex + ".verrou");
      verrou.assign(std::istreambuf_iterator<char>(in), {});
    }
  });
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_NE(verrou.find("\"quoi\":\"analyse de " + tape + "\""), std::string::npos) << verrou;
  EXPECT_EQ(valeur("SELECT avant FROM journal WHERE quoi = 'scan'"), canon::Canonique(racine));
  EXPECT_EQ(valeur("SELECT chemin FROM fichiers"), canon::Canonique(racine) + "/sous/a.txt");
}

TEST_F(Analysis, SummaryGainsTheTrackingLineAfterTheFirstPass) {
  ecrire("a.txt", "premier fichier du partage");
  ecrire("b/c.txt", "second fichier du partage");
  FinAnalyse premier = analyser();
  ASSERT_TRUE(premier.erreur) << premier.erreur.error().message();
  EXPECT_EQ(premier.resultat.String(), "Fichiers 2 · 51 o · Dossiers 2");
  EXPECT_EQ(valeur("SELECT detail FROM journal WHERE quoi = 'scan'"), "2 fichiers, 51 o, dernier accès fiable : false");

  fs::remove(fs::path(racine) / "a.txt");
  FinAnalyse second = analyser(true);
  ASSERT_TRUE(second.erreur) << second.erreur.error().message();
  EXPECT_EQ(second.resultat.String(),
            "Fichiers 1 · 25 o · Dossiers 2 · 0 nouveaux · 0 modifiés · 0 renommés · 0 déplacés · 1 disparus");
  second.resultat.Erreurs = 3;
  EXPECT_EQ(second.resultat.String(), "Fichiers 1 · 25 o · Dossiers 2 · Erreurs de lecture 3 · 0 nouveaux · 0 "
                                      "modifiés · 0 renommés · 0 déplacés · 1 disparus");
}

TEST_F(Analysis, KeptAccessDatesAreJudgedAndReachTheFileRows) {
  // 25 files read on many days, long after their last modification.
  for (int i = 0; i < 25; ++i)
    ecrire("f" + std::to_string(i) + ".txt", "contenu " + std::to_string(i), 1'600'000'000,
           1'600'000'000 + 86'400 * (i + 1));
  FinAnalyse f = analyser();
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_TRUE(f.resultat.AccesFiable);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE acces_fiable = 1"), "25");
  EXPECT_EQ(valeur("SELECT acces_fiable FROM analyses"), "1");
  // An incremental rescan judges from the dates the index kept, and keeps the flag.
  FinAnalyse g = analyser(true);
  ASSERT_TRUE(g.erreur);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE acces_fiable = 1"), "25");
}

TEST_F(Analysis, LotDestinationsInsideTheShareAreNotWalked) {
  ecrire("a.txt", "un fichier du partage");
  ecrire("archives/lot1/b.txt", "un fichier deja archive");
  ASSERT_TRUE(index->DB().executer("INSERT INTO lots (nom, cree, destination) VALUES ('lot1', 1, " +
                                   store::Litteral(racine + "/archives") + ")"));
  FinAnalyse f = analyser();
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Fichiers, 1);
  EXPECT_EQ(f.resultat.Dossiers, 1);
}

TEST_F(Analysis, AnExcludedPathHidesOnlyItselfNotAFolderNamedAlikeInAnotherCase) {
  ecrire("Archives/y.txt", "un fichier sous le dossier exclu");
  ecrire("archives/x.txt", "un fichier d'un autre dossier");
  ASSERT_TRUE(analyser().erreur);
  OptionsAnalyse o;
  o.Racine = racine;
  o.Exclus = {racine + "/Archives"};
  FinAnalyse f = Analyser({}, *index, {}, o);
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Fichiers, 1);
  // Out of the walk, y.txt has left the scope; x.txt has not.
  EXPECT_EQ(f.resultat.Suivi.Disparus, 1);
  EXPECT_EQ(valeur("SELECT group_concat(chemin) FROM fichiers"), racine + "/archives/x.txt");
}

// Refuses the reading of the lots' destinations.
int refuserDestinations(void*, int action, const char* table, const char* colonne, const char*, const char*) {
  return action == SQLITE_READ && table && colonne && std::string_view(table) == "lots" &&
                 std::string_view(colonne) == "destination"
             ? SQLITE_DENY
             : SQLITE_OK;
}

TEST_F(Analysis, UnreadableLotsStopTheAnalysisBeforeTheWalk) {
  ecrire("a.txt", "un fichier du partage");
  ecrire("archives/lot1/b.txt", "un fichier deja archive");
  ASSERT_TRUE(index->DB().executer("INSERT INTO lots (nom, cree, destination) VALUES ('lot1', 1, " +
                                   store::Litteral(racine + "/archives") + ")"));
  sqlite3_set_authorizer(index->DB().brut(), refuserDestinations, nullptr);
  FinAnalyse f = analyser();
  sqlite3_set_authorizer(index->DB().brut(), nullptr, nullptr);
  // Walked, the destination's archives would enter the inventory as share files.
  ASSERT_FALSE(f.erreur);
  EXPECT_TRUE(f.erreur.error().message().starts_with("lecture des destinations des lots : "))
      << f.erreur.error().message();
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers"), "0");
}

TEST_F(Analysis, DryCountTakesTheLockAndWritesNothing) {
  ecrire("a.txt", "un fichier du partage");
  FinAnalyse f = analyser(false, true, true);
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Fichiers, 1);
  EXPECT_EQ(f.resultat.Suivi.Analyse, 0);
  EXPECT_TRUE(fs::exists(cheminIndex + ".verrou"));
  for (const char* t : {"fichiers", "journal", "analyses"})
    EXPECT_EQ(valeur(std::string("SELECT COUNT(*) FROM ") + t), "0") << t;
}

// Each folder holding a walked file has its rights read once per analysis, the
// same as a read by its path, read again at the next analysis; a folder whose
// files are all left out, or that holds none, has none recorded.
TEST_F(Analysis, EachFolderWithFilesHasItsOwnRightsRecorded) {
  ecrire("a.txt", "un fichier à la racine");
  ecrire("prive/b.txt", "un fichier d'un dossier fermé");
  ecrire("public/sous/c.txt", "un fichier plus bas");
  ecrire("public/z.txt", "un fichier après le sous-dossier");
  ecrire("exclu/pagefile.sys", "laissé de côté par son nom");
  fs::create_directories(fs::path(racine) / "vide");
  const std::string r = canon::Canonique(racine);
  const std::vector<std::string> attendus = {r, r + "/prive", r + "/public", r + "/public/sous"};
  auto verifier = [&] {
    std::vector<std::string> dossiers;
    auto a = index->DB();
    auto st = a.preparer("SELECT dossier, entrees FROM droits_dossiers ORDER BY dossier");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->pourChaque([&] {
      dossiers.push_back(st->texte(0));
      auto lus = scan::DroitsDossier(st->texte(0));
      ASSERT_TRUE(lus) << lus.error().message();
      EXPECT_EQ(st->texte(1), scan::DroitsEnJson(*lus)) << st->texte(0);
    }));
    EXPECT_EQ(dossiers, attendus);
  };
  ::chmod((fs::path(racine) / "prive").c_str(), 0700);
  ASSERT_TRUE(analyser().erreur);
  verifier();
  EXPECT_NE(valeur("SELECT entrees FROM droits_dossiers WHERE dossier = " + store::Litteral(r + "/prive")),
            valeur("SELECT entrees FROM droits_dossiers WHERE dossier = " + store::Litteral(r + "/public")));
  ::chmod((fs::path(racine) / "prive").c_str(), 0750);
  ASSERT_TRUE(analyser().erreur);
  verifier();
}

TEST_F(Analysis, OnATestCopyArchivedFilesAreLeftOutAndNoTokenIsLaid) {
  ecrire("a.txt", "un fichier archivé dans la copie");
  ecrire("b.txt", "un fichier resté sur le partage");
  ASSERT_TRUE(analyser().erreur);
  auto copie = store::OuvrirTest(*index, true);
  ASSERT_TRUE(copie) << copie.error().message();
  const std::string a = canon::Canonique(racine) + "/a.txt";
  const std::int64_t id = std::stoll(valeur("SELECT id FROM fichiers WHERE chemin = " + store::Litteral(a)));
  ASSERT_TRUE((*copie)->SimulerArchivage(id, 1, "essai", "/archive/a.txt", ""));

  OptionsAnalyse o;
  o.Racine = racine;
  o.Jeton = true;
  FinAnalyse f = Analyser({}, **copie, {}, o);
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Fichiers, 1);
  EXPECT_EQ(f.resultat.Suivi.JetonsPoses, 0);
  char tampon[64];
  EXPECT_LT(::getxattr((racine + "/b.txt").c_str(), "user.sorvane.jeton", tampon, sizeof tampon), 0);
  // The archived row of the copy is neither rewritten nor taken for vanished.
  auto fiche = (*copie)->FicheParID(id);
  ASSERT_TRUE(fiche && *fiche);
  EXPECT_EQ((*fiche)->Fichier.Etat_, "archive");
  EXPECT_EQ((*fiche)->Disparu, 0);
}

}  // namespace
}  // namespace sorvane::pilote
