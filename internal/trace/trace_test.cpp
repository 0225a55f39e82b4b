// Tracking across analyses of a real folder: first pass, renames and moves
// recognised by token, fingerprint or size and date, ties, copies, returns,
// unreadable places, stubs, modified and unchanged files, quick fingerprints
// and the summary line.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <malloc.h>

#include <filesystem>
#include <sqlite3.h>
#include <fstream>

#include "canon/canon.h"
#include "recherche/recherche.h"
#include "scan/scan.h"
#include "store/store.h"
#include "trace/partage_test.h"
#include "trace/trace.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator
#endif

namespace sorvane::trace {
namespace {

namespace fs = std::filesystem;
const std::string kNbsp = "\xc2\xa0";

// The share with a tracked analysis run on it, and whether it takes user attributes.
class Tracking : public PartageEssai {
 protected:
  void SetUp() override {
    PartageEssai::SetUp();
    racine = canon::Canonique(racine);
    xattr = ::setxattr(racine.c_str(), "user.sorvane.essai", "1", 1, 0) == 0;
  }

  void deplacer(const std::string& de, const std::string& vers) {
    fs::create_directories((fs::path(racine) / vers).parent_path());
    fs::rename(fs::path(racine) / de, fs::path(racine) / vers);
  }
  std::string chemin(const std::string& rel) const { return racine + "/" + rel; }

  // One whole analysis: start, walk, close; `avant` runs between walk and close.
  Bilan analyser(bool jeton = false, bool incremental = false, const std::function<void(Suivi&)>& avant = {}) {
    auto suivi = Commencer(*index, racine, jeton, incremental);
    EXPECT_TRUE(suivi) << suivi.error().message();
    if (!suivi) return {};
    Suivi& sv = **suivi;
    scan::Options o = scan::OptionsParDefaut(racine);
    o.SurErreur = [&](const std::string& c) { sv.SurErreur(c); };
    if (incremental) o.Connu = [&](const std::string& c, std::int64_t t, std::int64_t m) { return sv.Connu(c, t, m); };
    auto w = scan::Parcourir(sv, nullptr, o);
    EXPECT_TRUE(w.resultat) << w.resultat.error().message();
    if (avant) avant(sv);
    auto fin = sv.Clore(false);
    EXPECT_TRUE(fin.resultat) << fin.resultat.error().message();
    return fin.bilan;
  }

  std::string id(const std::string& rel) { return valeur("SELECT id FROM fichiers WHERE chemin = " + store::Litteral(chemin(rel))); }
  // The kinds and details of the journal, oldest first, one "kind: detail" per line.
  std::string journal(const std::string& quoi) {
    return valeur("SELECT group_concat(quoi || ': ' || detail, '\n') FROM (SELECT * FROM journal WHERE quoi = '" +
                  quoi + "' ORDER BY id)");
  }

  bool xattr = false;
};

TEST_F(Tracking, FirstPassRecordsEveryFileWithoutFingerprintsAndReconcilesNothing) {
  ecrire("a.txt", "premier fichier de test");
  ecrire("sous/b.txt", "second fichier de test");
  Bilan b = analyser();
  EXPECT_TRUE(b.Premier);
  EXPECT_EQ(b.Nouveaux, 2);
  EXPECT_EQ(b.String(), "premier passage, 2 fichiers");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE empreinte_rapide <> ''"), "0");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE vu_premier = " + std::to_string(b.Analyse) +
                   " AND premiere_vue > 0"),
            "2");
  EXPECT_EQ(valeur("SELECT fin > 0 FROM analyses WHERE id = " + std::to_string(b.Analyse)), "1");
}

TEST_F(Tracking, RenamedAndMovedFilesKeepTheirIdentityByToken) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("a/rapport.txt", "contenu du rapport annuel");
  ecrire("a/devis.txt", "contenu du devis client");
  ecrire("a/note.txt", "contenu de la note interne");
  Bilan premier = analyser(true);
  EXPECT_EQ(premier.JetonsPoses, 3);
  EXPECT_EQ(premier.String(), "premier passage, 3 fichiers · 3 jetons posés · 0 refus du volume");
  const std::string rapport = id("a/rapport.txt"), devis = id("a/devis.txt"), note = id("a/note.txt");

  deplacer("a/rapport.txt", "a/rapport-2024.txt");
  deplacer("a/devis.txt", "b/devis.txt");
  deplacer("a/note.txt", "b/memo.txt");
  Bilan b = analyser();
  EXPECT_EQ(b.String(), "0 nouveaux · 0 modifiés · 1 renommés · 2 déplacés · 0 disparus");
  EXPECT_EQ(id("a/rapport-2024.txt"), rapport);
  EXPECT_EQ(id("b/devis.txt"), devis);
  EXPECT_EQ(id("b/memo.txt"), note);
  EXPECT_EQ(journal("renomme"), "renomme: renommé — reconnu à son jeton");
  EXPECT_EQ(journal("deplace"),
            "deplace: déplacé — reconnu à son jeton\ndeplace: déplacé et renommé — reconnu à son jeton");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM chemins"), "3");
  EXPECT_EQ(b.Requalifies, 3);
}

// Tokens laid by the tracker, on a new file and on a known one that had none:
// each file keeps its content, times and mode (a read-only one is read-only
// again and no lifted attribute is left noted), carries the token its row holds,
// and the new file's row holds its content's fingerprint.
TEST_F(Tracking, TokensLaidOnNewAndKnownFilesLeaveThemAsTheyWere) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("a/connu.txt", "un fichier vu avant les jetons", 1'600'000'000, 1'600'000'100);
  analyser();
  ecrire("a/neuf.txt", "un fichier arrivé depuis", 1'600'000'200, 1'600'000'300);
  for (const char* nom : {"a/connu.txt", "a/neuf.txt"}) fs::permissions(chemin(nom), fs::perms::owner_read);
  Bilan b = analyser(true);
  EXPECT_EQ(b.JetonsPoses, 2);
  EXPECT_EQ(b.EchecsJeton, 0);
  struct Cas {
    const char* nom;
    std::int64_t modifie, accede;
  };
  for (Cas c : {Cas{"a/connu.txt", 1'600'000'000, 1'600'000'100}, Cas{"a/neuf.txt", 1'600'000'200, 1'600'000'300}}) {
    struct stat st {};
    ASSERT_EQ(::stat(chemin(c.nom).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u) << c.nom;
    EXPECT_EQ(st.st_mtim.tv_sec, c.modifie) << c.nom;
    EXPECT_EQ(st.st_atim.tv_sec, c.accede) << c.nom;
    auto lu = scan::LireJeton(chemin(c.nom));
    ASSERT_TRUE(lu) << c.nom;
    EXPECT_TRUE(scan::jetonValide(*lu)) << c.nom;
    EXPECT_EQ(valeur("SELECT jeton FROM fichiers WHERE chemin = " + store::Litteral(chemin(c.nom))), *lu) << c.nom;
  }
  EXPECT_EQ(valeur("SELECT empreinte_rapide FROM fichiers WHERE nom = 'neuf.txt'"),
            EmpreinteRapide(chemin("a/neuf.txt")));
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM lecture_seule"), "0");
}

// A batch's file reads are shared among threads: known files without a token,
// edited ones and new ones, some read-only, all get their token (each read-only
// one read-only again, nothing left noted), the edited ones their fingerprint,
// and a move of them all is then followed file by file.
TEST_F(Tracking, TheReadsOfABatchSharedAmongThreadsLayEveryTokenAndFollowEveryMove) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  auto nom = [](const char* dossier, int i) { return std::string(dossier) + "/f" + std::to_string(i) + ".txt"; };
  auto seul = [&](const std::string& rel) { fs::permissions(chemin(rel), fs::perms::owner_read); };
  for (int i = 0; i < 200; ++i) ecrire(nom("a", i), "contenu " + std::to_string(i), 1'600'000'000 + i);
  analyser();
  for (int i = 0; i < 200; i += 10) ecrire(nom("a", i), "contenu changé " + std::to_string(i), 1'700'000'000 + i);
  for (int i = 0; i < 100; ++i) ecrire(nom("b", i), "nouveau " + std::to_string(i), 1'650'000'000 + i);
  std::vector<std::string> seuls;
  for (int i = 0; i < 200; i += 25) seuls.push_back(nom("a", i + (i % 50 ? 0 : 10)));  // unchanged and edited ones
  for (int i = 3; i < 100; i += 30) seuls.push_back(nom("b", i));
  for (const auto& rel : seuls) seul(rel);

  Bilan b = analyser(true);
  EXPECT_EQ(b.JetonsPoses, 300);
  EXPECT_EQ(b.EchecsJeton, 0);
  EXPECT_EQ(b.Modifies, 20);
  EXPECT_EQ(b.Nouveaux, 100);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM lecture_seule"), "0");
  for (const auto& rel : seuls) {
    struct stat st {};
    ASSERT_EQ(::stat(chemin(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u) << rel;
  }
  int differents = 0;
  for (const char* dossier : {"a", "b"})
    for (int i = 0; i < (dossier[0] == 'a' ? 200 : 100); ++i) {
      const std::string rel = nom(dossier, i);
      auto lu = scan::LireJeton(chemin(rel));
      if (!lu || !scan::jetonValide(*lu) ||
          valeur("SELECT jeton FROM fichiers WHERE chemin = " + store::Litteral(chemin(rel))) != *lu)
        ++differents;
    }
  EXPECT_EQ(differents, 0);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE dossier = " + store::Litteral(chemin("a")) +
                   " AND modifie >= 1700000000 AND empreinte_rapide <> ''"),
            "20");

  deplacer("a", "c/a");
  b = analyser(true);
  EXPECT_EQ(b.Deplaces, 200);
  EXPECT_EQ(b.Nouveaux, 0);
  EXPECT_EQ(b.JetonsPoses, 0);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers"), "300");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE dossier = " + store::Litteral(chemin("c/a"))), "200");
}

// A folder of 20 000 files moved as one: each file is followed to its new place
// under its old identity, and the index holds one row per file once the close
// has ended. With tokens when the volume takes them, else by size and date,
// every file having a time of its own.
TEST_F(Tracking, AMovedFolderOfTwentyThousandFilesIsFollowedFileByFile) {
  constexpr int kFichiers = 20000;
  for (int i = 0; i < kFichiers; ++i)
    ecrire("gros/f" + std::to_string(i) + ".txt", "contenu du fichier numero " + std::to_string(i),
           1'600'000'000 + i);
  Bilan premier = analyser(xattr);
  ASSERT_EQ(premier.Nouveaux, kFichiers);
  const std::string ids = valeur("SELECT SUM(id) || ' ' || MAX(id) FROM fichiers");
  deplacer("gros", "ailleurs/gros-deplace");
  Bilan b = analyser();
  EXPECT_EQ(b.Deplaces, kFichiers);
  EXPECT_EQ(b.Nouveaux, 0);
  EXPECT_EQ(b.Disparus, 0);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers"), std::to_string(kFichiers));
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE dossier = " + store::Litteral(chemin("ailleurs/gros-deplace"))),
            std::to_string(kFichiers));
  EXPECT_EQ(valeur("SELECT SUM(id) || ' ' || MAX(id) FROM fichiers"), ids);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM journal WHERE quoi = 'deplace'"), std::to_string(kFichiers));
}

TEST_F(Tracking, WithoutTokensAMoveIsRecognisedBySizeAndDateOnlyWhenUnambiguous) {
  ecrire("a/seul.txt", "un contenu assez long pour compter");
  ecrire("a/renomme.txt", "un autre contenu, assez long aussi", 1'600'000'100);
  ecrire("a/court.txt", "15 octets exact", 1'600'000'200);
  ecrire("a/parti.txt", "encore un autre contenu bien long", 1'600'000'300);
  analyser();
  const std::string seul = id("a/seul.txt");

  deplacer("a/seul.txt", "b/seul.txt");          // same name elsewhere: recognised
  deplacer("a/renomme.txt", "b/nouveau.txt");    // other folder and name: not recognised
  deplacer("a/court.txt", "b/court.txt");        // 15 bytes: never matched by size and date
  Bilan b = analyser();
  EXPECT_EQ(id("b/seul.txt"), seul);
  EXPECT_EQ(journal("deplace"),
            "deplace: déplacé — reconnu à sa taille et sa date de modification, seules de leur espèce");
  EXPECT_EQ(b.Deplaces, 1);
  EXPECT_EQ(b.Nouveaux, 2);
  EXPECT_EQ(b.Disparus, 2);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM disparus"), "2");
}

TEST_F(Tracking, LookAlikesGetFingerprintsAndTheOneBearingTheNameWins) {
  // Two files of one size and date: the close fingerprints both for the next analysis.
  ecrire("a/facture.txt", "facture numero 0001 du client");
  ecrire("a/autre.txt", "facture numero 0002 du client");
  analyser();
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE empreinte_rapide <> ''"), "2");
  const std::string facture = id("a/facture.txt");

  // facture.txt leaves; two identical copies of it appear elsewhere, one under its name.
  deplacer("a/facture.txt", "b/facture.txt");
  ecrire("c/copie.txt", "facture numero 0001 du client");
  Bilan b = analyser();
  EXPECT_EQ(id("b/facture.txt"), facture);
  EXPECT_EQ(journal("deplace"), "deplace: déplacé — reconnu à son empreinte et sa taille");
  EXPECT_EQ(b.Nouveaux, 1);

  // Again, with neither new copy bearing its name: it is declared vanished.
  deplacer("b/facture.txt", "d/x.txt");
  ecrire("e/y.txt", "facture numero 0001 du client");
  fs::remove(fs::path(racine) / "c/copie.txt");
  Bilan c = analyser();
  EXPECT_EQ(c.Deplaces, 0);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM disparus WHERE id = " + facture), "1");
}

TEST_F(Tracking, LookAlikesOverSeveralPagesEachGetTheirOwnFileFingerprint) {
  // 2 500 files of one size and date over three folders: the close reads them
  // 1 000 rows at a time and stamps them together; each row must carry the
  // fingerprint of its own file, and files of a lone size none.
  constexpr int kSosies = 2500;
  for (int i = 0; i < kSosies; ++i) {
    char contenu[32];
    std::snprintf(contenu, sizeof contenu, "sosie numero %06d", i);
    ecrire("d" + std::to_string(i % 3) + "/s" + std::to_string(i) + ".txt", contenu);
  }
  ecrire("d0/seul.txt", "une taille que personne ne partage ici");
  analyser();
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE empreinte_rapide <> ''"), std::to_string(kSosies));
  EXPECT_EQ(valeur("SELECT empreinte_rapide FROM fichiers WHERE nom = 'seul.txt'"), "");
  int faux = 0;
  auto a = index->DB();
  auto st = a.preparer("SELECT chemin, empreinte_rapide FROM fichiers WHERE empreinte_rapide <> ''");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->pourChaque([&] { faux += EmpreinteRapide(st->texte(0)) != st->texte(1); }));
  EXPECT_EQ(faux, 0);
}

TEST_F(Tracking, ACopyCarryingATokenIsJournalledAndGetsItsOwn) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("a/contrat.txt", "le contrat signé par les deux parties");
  analyser(true);
  const std::string jeton = valeur("SELECT jeton FROM fichiers");
  fs::create_directories(fs::path(racine) / "b");
  fs::copy_file(fs::path(racine) / "a/contrat.txt", fs::path(racine) / "b/contrat.txt");
  ASSERT_EQ(::setxattr(chemin("b/contrat.txt").c_str(), "user.sorvane.jeton", jeton.data(), jeton.size(), 0), 0);

  Bilan b = analyser(true);
  EXPECT_EQ(b.Copies, 1);
  EXPECT_EQ(b.JetonsPoses, 1);
  EXPECT_EQ(b.String(), "1 nouveaux · 0 modifiés · 0 renommés · 0 déplacés · 0 disparus · dont 1 copies · 1 jetons "
                        "posés · 0 refus du volume");
  EXPECT_EQ(valeur("SELECT avant || ' > ' || apres FROM journal WHERE quoi = 'copie'"),
            chemin("a/contrat.txt") + " > " + chemin("b/contrat.txt"));
  auto nouveau = scan::LireJeton(chemin("b/contrat.txt"));
  ASSERT_TRUE(nouveau);
  EXPECT_NE(*nouveau, jeton);
  EXPECT_EQ(valeur("SELECT jeton FROM fichiers WHERE chemin = " + store::Litteral(chemin("b/contrat.txt"))), *nouveau);
}

// Read-only copies get their token too: the close's open group is committed
// before each lifted attribute is noted (a note inside an open transaction is
// refused), and every attribute is back once its token is laid.
TEST_F(Tracking, ReadOnlyCopiesGetTheirTokenAndTheirAttributeBack) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("a/contrat.txt", "le contrat signé par les deux parties");
  analyser(true);
  const std::string jeton = valeur("SELECT jeton FROM fichiers");
  const std::vector<std::string> copies = {"b/contrat.txt", "c/contrat.txt", "d/contrat.txt"};
  for (const auto& c : copies) {
    fs::create_directories((fs::path(racine) / c).parent_path());
    fs::copy_file(fs::path(racine) / "a/contrat.txt", fs::path(racine) / c);
    ASSERT_EQ(::setxattr(chemin(c).c_str(), "user.sorvane.jeton", jeton.data(), jeton.size(), 0), 0);
    fs::permissions(chemin(c), fs::perms::owner_read);
  }

  Bilan b = analyser(true);
  EXPECT_EQ(b.Copies, 3);
  EXPECT_EQ(b.JetonsPoses, 3);
  EXPECT_EQ(b.EchecsJeton, 0);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM lecture_seule"), "0");
  for (const auto& c : copies) {
    SCOPED_TRACE(c);
    auto nouveau = scan::LireJeton(chemin(c));
    ASSERT_TRUE(nouveau);
    EXPECT_NE(*nouveau, jeton);
    struct stat st {};
    ASSERT_EQ(::stat(chemin(c).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
  }
}

// The walk hands a file carrying a token its old row only when that row's path
// is gone: a copy walked before its original stays a copy, and of a file moved
// then copied the first place walked keeps the identity, the other is the copy.
TEST_F(Tracking, AFileTakesItsRowDuringTheWalkOnlyOnceItsOldPathIsGone) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  struct Cas {
    const char* nom;
    bool deplacer;            // the original leaves a/ for b/
    const char* copie;        // where a copy carrying its token appears
    const char* identite;     // where the original identity ends
    std::int64_t deplaces;
  };
  const std::string partage = racine;
  int n = 0;
  for (const Cas c : {Cas{"copie avant l'original", false, "0/contrat.txt", "a/contrat.txt", 0},
                      Cas{"déplacé puis copié", true, "c/contrat.txt", "b/contrat.txt", 1}}) {
    SCOPED_TRACE(c.nom);
    racine = partage + "/cas" + std::to_string(++n);  // a root of its own each
    fs::create_directories(racine);
    ecrire("a/contrat.txt", "le contrat signé par les deux parties");
    ecrire("reste.txt", "un fichier qui ne bouge pas", 1'600'000'900);
    analyser(true);
    const std::string original = id("a/contrat.txt");
    const std::string jeton = valeur("SELECT jeton FROM fichiers WHERE id = " + original);
    if (c.deplacer) deplacer("a/contrat.txt", "b/contrat.txt");
    fs::create_directories((fs::path(racine) / c.copie).parent_path());
    fs::copy_file(fs::path(racine) / c.identite, fs::path(racine) / c.copie);
    ASSERT_EQ(::setxattr(chemin(c.copie).c_str(), "user.sorvane.jeton", jeton.data(), jeton.size(), 0), 0);

    Bilan b = analyser(true);
    EXPECT_EQ(b.Deplaces, c.deplaces);
    EXPECT_EQ(b.Copies, 1);
    EXPECT_EQ(b.Disparus, 0);
    EXPECT_EQ(id(c.identite), original);
    EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE dossier LIKE " + store::Litteral(racine + "%")), "3");
    auto nouveau = scan::LireJeton(chemin(c.copie));
    ASSERT_TRUE(nouveau);
    EXPECT_NE(*nouveau, jeton);
    EXPECT_EQ(valeur("SELECT avant FROM journal WHERE quoi = 'copie' AND apres = " + store::Litteral(chemin(c.copie))),
              chemin(c.identite));
  }
}

// A folder moved away and made again with a file of a former name, each file in a
// batch of its own, written while the walk reads on: the row of that name stays
// with its path (modified) and its moved twin is a copy, the other moved file
// keeps its row, as when the batches were written one after the other.
TEST_F(Tracking, AFolderMadeAgainWhereOneWasMovedFromKeepsItsRowsAcrossBatches) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("courant/releve.txt", "le relevé du mois dernier");
  ecrire("courant/note.txt", "la note du mois dernier");
  analyser(true);
  const std::string releve = id("courant/releve.txt"), note = id("courant/note.txt");
  deplacer("courant", "vieux");
  ecrire("courant/releve.txt", "le relevé de ce mois, plus long que le précédent");
  auto suivi = Commencer(*index, racine, true, false);
  ASSERT_TRUE(suivi) << suivi.error().message();
  scan::Options o = scan::OptionsParDefaut(racine);
  o.Groupe = 1;
  ASSERT_TRUE(scan::Parcourir(**suivi, nullptr, o).resultat);
  auto fin = (*suivi)->Clore(false);
  ASSERT_TRUE(fin.resultat) << fin.resultat.error().message();
  EXPECT_EQ(fin.bilan.String(),
            "1 nouveaux · 1 modifiés · 0 renommés · 1 déplacés · 0 disparus · dont 1 copies · 1 jetons posés · "
            "0 refus du volume");
  EXPECT_EQ(id("courant/releve.txt"), releve);
  EXPECT_EQ(id("vieux/note.txt"), note);
  EXPECT_NE(id("vieux/releve.txt"), releve);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers"), "3");
}

// A run cut off after the walk followed a move leaves the row at its new place:
// the next analysis finds it known there, and the move stays journalled once.
TEST_F(Tracking, AWalkCutOffAfterFollowingAMoveLeavesTheRowAtItsNewPlace) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("a/plan.txt", "le plan de la maison");
  ecrire("reste.txt", "un fichier qui ne bouge pas", 1'600'000'900);
  analyser(true);
  const std::string plan = id("a/plan.txt");
  deplacer("a/plan.txt", "b/plan.txt");
  {
    auto suivi = Commencer(*index, racine, false, false);
    ASSERT_TRUE(suivi);
    auto w = scan::Parcourir(**suivi, nullptr, scan::OptionsParDefaut(racine));
    ASSERT_TRUE(w.resultat) << w.resultat.error().message();
  }  // no close: as if the run were killed here
  EXPECT_EQ(id("b/plan.txt"), plan);
  Bilan b = analyser();
  EXPECT_EQ(b.String(), "0 nouveaux · 0 modifiés · 0 renommés · 0 déplacés · 0 disparus");
  EXPECT_EQ(id("b/plan.txt"), plan);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers"), "2");
  EXPECT_EQ(journal("deplace"), "deplace: déplacé — reconnu à son jeton");
}

// The walk's batches share a commit, but a lifted read-only attribute is noted
// durably first: the batches waiting are committed before the note, which a
// connection of its own then sees, and nothing stays noted once the token is laid.
TEST_F(Tracking, BatchesWaitingAreCommittedBeforeALiftedReadOnlyIsNoted) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("a/libre.txt", "un fichier que l'on peut écrire");
  ecrire("b/verrouille.txt", "un fichier en lecture seule");
  fs::permissions(chemin("b/verrouille.txt"), fs::perms::owner_read);
  auto engages = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(cheminIndex.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(nom) FROM fichiers", -1, &st, nullptr), SQLITE_OK);
    std::string r = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                        ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                        : "";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return r;
  };
  auto suivi = Commencer(*index, racine, true, false);
  ASSERT_TRUE(suivi) << suivi.error().message();
  struct Relais : scan::Ecrivain {
    Suivi* s;
    std::vector<std::string>* vus;
    std::function<std::string()> lire;
    Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& lot) override {
      auto r = s->EnregistrerFichiers(lot);
      vus->push_back(lire());
      return r;
    }
  };
  std::vector<std::string> vus;
  Relais relais;
  relais.s = suivi->get();
  relais.vus = &vus;
  relais.lire = engages;
  scan::Options o = scan::OptionsParDefaut(racine);
  o.Groupe = 1;
  auto w = scan::Parcourir(relais, nullptr, o);
  ASSERT_TRUE(w.resultat) << w.resultat.error().message();
  ASSERT_EQ(vus.size(), 2u);
  EXPECT_EQ(vus[1], "libre.txt");  // committed when the second file's attribute was lifted
  ASSERT_TRUE((*suivi)->Clore(false).resultat);
  EXPECT_EQ(engages(), "libre.txt,verrouille.txt");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM lecture_seule"), "0");
  struct stat st {};
  ASSERT_EQ(::stat(chemin("b/verrouille.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(Tracking, AVanishedFileComingBackWithItsTokenTakesBackItsIdentity) {
  if (!xattr) GTEST_SKIP() << "attributs étendus refusés par ce volume";
  ecrire("a/plan.txt", "le plan de la maison");
  ecrire("reste.txt", "un fichier qui ne bouge pas", 1'600'000'900);  // the root stays known
  analyser(true);
  const std::string plan = id("a/plan.txt");
  const std::string premiere = valeur("SELECT premiere_vue FROM fichiers WHERE id = " + plan);
  fs::rename(fs::path(racine) / "a/plan.txt", base_ / "plan.txt");
  EXPECT_EQ(analyser().Disparus, 1);

  fs::rename(base_ / "plan.txt", fs::path(racine) / "a/plan-revenu.txt");
  Bilan b = analyser();
  EXPECT_EQ(b.Revenus, 1);
  EXPECT_EQ(id("a/plan-revenu.txt"), plan);
  EXPECT_EQ(valeur("SELECT premiere_vue FROM fichiers WHERE id = " + plan), premiere);
  EXPECT_EQ(journal("revenu"), "revenu: reconnu à son jeton");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM disparus"), "0");
}

TEST_F(Tracking, FilesUnderAnUnreadablePlaceAreNeverDeclaredVanished) {
  ecrire("a/x.txt", "un fichier dans un dossier");
  ecrire("b/y.txt", "un fichier dans un autre dossier");
  analyser();
  fs::remove_all(fs::path(racine) / "a");
  fs::remove_all(fs::path(racine) / "b");
  Bilan b = analyser(false, false, [&](Suivi& s) { s.SurErreur(chemin("a")); });
  EXPECT_EQ(b.Illisibles, 1);
  EXPECT_EQ(b.Disparus, 1);
  EXPECT_NE(id("a/x.txt"), "<aucune>");
}

// The known files of a folder can no longer be read, on any connection of the
// index (the walk reads them beside the writer's): a column they are read with
// is renamed for the walk's length.
TEST_F(Tracking, AFolderWhoseKnownFilesCannotBeReadStopsTheBatch) {
  ecrire("a.txt", "un fichier deja connu");
  analyser();
  auto suivi = Commencer(*index, racine, false, false);
  ASSERT_TRUE(suivi);
  scan::Options o = scan::OptionsParDefaut(racine);
  ASSERT_TRUE(index->DB().executer("ALTER TABLE fichiers RENAME COLUMN accede TO accede_cache"));
  auto w = scan::Parcourir(**suivi, nullptr, o);
  ASSERT_TRUE(index->DB().executer("ALTER TABLE fichiers RENAME COLUMN accede_cache TO accede"));
  // Taken as empty, the folder would make its known file new again.
  ASSERT_FALSE(w.resultat);
  EXPECT_NE(w.resultat.error().message().find("lecture des fichiers connus de " + racine), std::string::npos)
      << w.resultat.error().message();
  suivi->reset();
  EXPECT_EQ(valeur("SELECT vu_premier || ' ' || vu_analyse FROM fichiers"), "1 1");
}

// The batches are written beside the walk: a batch the index refuses is not
// reported as written. Its failure comes back by a later batch or by the commit
// the walk ends with, its group is rolled back, and no batch after it is written.
TEST_F(Tracking, ABatchTheIndexRefusesStopsTheWalkAndNoLaterBatchIsWritten) {
  for (const char* nom : {"a.txt", "b.txt", "c.txt", "d.txt"}) ecrire(nom, std::string("contenu de ") + nom);
  ASSERT_TRUE(index->DB().executer(
      "CREATE TRIGGER refus_essai BEFORE INSERT ON fichiers WHEN NEW.nom = 'b.txt' "
      "BEGIN SELECT RAISE(ABORT, 'ligne refusée pour l''essai'); END"));
  auto suivi = Commencer(*index, racine, false, false);
  ASSERT_TRUE(suivi);
  scan::Options o = scan::OptionsParDefaut(racine);
  o.Groupe = 1;
  auto w = scan::Parcourir(**suivi, nullptr, o);
  Resultat<void> fin = w.resultat ? (*suivi)->ValiderLots() : w.resultat;
  ASSERT_FALSE(fin);
  EXPECT_NE(fin.error().message().find("ligne refusée pour l'essai"), std::string::npos) << fin.error().message();
  EXPECT_FALSE((*suivi)->ValiderLots());  // the failure stays: nothing more is written
  suivi->reset();
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE nom IN ('b.txt', 'c.txt', 'd.txt')"), "0");
}

TEST_F(Tracking, StubsLeftInTheIndexAreRemovedAtTheClose) {
  ecrire("a.txt", "un fichier ordinaire");
  analyser();
  ASSERT_TRUE(index->DB().executer(
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree) VALUES "
      "('" + chemin("r.pdf.sorvane.txt") + "', '" + racine + "', 'r.pdf.sorvane.txt', '.txt', 1, 1, 1, 1), "
      "('" + chemin("R.PDF.SORVANE.TXT") + "', '" + racine + "', 'R.PDF.SORVANE.TXT', '.txt', 1, 1, 1, 1)"));
  analyser();
  // The stub is forgotten; the other name is an ordinary file, gone like any other.
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE nom LIKE '%sorvane%'"), "0");
  EXPECT_EQ(valeur("SELECT group_concat(nom) FROM disparus"), "R.PDF.SORVANE.TXT");
}

TEST_F(Tracking, ModifiedFilesAreJournalledAndUnchangedOnesOnlyMarkedSeen) {
  ecrire("a.txt", "version un du document", 1'600'000'000);
  ecrire("b.txt", "contenu stable du second", 1'600'000'000);
  analyser();
  ASSERT_TRUE(index->DB().executer("UPDATE fichiers SET etat = 'qualifie'"));
  ecrire("a.txt", "version deux du document, plus longue", 1'600'000'500);

  Bilan b = analyser(false, true);
  EXPECT_EQ(b.Modifies, 1);
  EXPECT_EQ(b.Inchanges, 1);
  EXPECT_EQ(b.Requalifies, 1);
  EXPECT_EQ(journal("modifie"), "modifie: contenu changé depuis l'analyse précédente");
  EXPECT_EQ(valeur("SELECT etat FROM fichiers WHERE nom = 'a.txt'"), "inventorie");
  EXPECT_EQ(valeur("SELECT etat FROM fichiers WHERE nom = 'b.txt'"), "qualifie");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE vu_analyse = " + std::to_string(b.Analyse)), "2");
  EXPECT_EQ(b.String(), "0 nouveaux · 1 modifiés · 0 renommés · 0 déplacés · 0 disparus");
}

// A full rescan rewrites an unchanged file only when the dates or owner read
// again differ from the index's: those are brought back, the others only marked seen.
TEST_F(Tracking, AFullRescanBringsBackTheDatesAndOwnerOfUnchangedFiles) {
  ecrire("a.txt", "premier document stable", 1'600'000'000);
  ecrire("b.txt", "second document stable", 1'600'000'000);
  ecrire("c.txt", "troisieme document stable", 1'600'000'000);
  analyser();
  const std::string avant = valeur("SELECT group_concat(nom || ' ' || accede || ' ' || proprietaire, ', ') FROM "
                                   "(SELECT * FROM fichiers ORDER BY nom)");
  ASSERT_TRUE(index->DB().executer("UPDATE fichiers SET proprietaire = 'quelquun' WHERE nom = 'b.txt'"));
  ASSERT_TRUE(index->DB().executer("UPDATE fichiers SET accede = 1 WHERE nom = 'c.txt'"));

  Bilan b = analyser();
  EXPECT_EQ(b.Inchanges, 3);
  EXPECT_EQ(valeur("SELECT group_concat(nom || ' ' || accede || ' ' || proprietaire, ', ') FROM "
                   "(SELECT * FROM fichiers ORDER BY nom)"),
            avant);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE vu_analyse = " + std::to_string(b.Analyse)), "3");
  EXPECT_EQ(b.String(), "0 nouveaux · 0 modifiés · 0 renommés · 0 déplacés · 0 disparus");
}

// Once a search index exists, the close brings it up to date for the rows it
// touched, and an upkeep that fails ends the close with its error.
TEST_F(Tracking, TheCloseKeepsTheSearchIndexUpToDate) {
  ecrire("a/ancienzebre.txt", "un contenu assez long pour compter");
  ecrire("a/autre.txt", "un autre contenu different de longueur");
  // Enough files for one change to be updated in place rather than rebuilt.
  for (int i = 0; i < 15; ++i) ecrire("b/f" + std::to_string(i) + ".txt", "contenu numero " + std::string(i + 1, 'x'));
  analyser();
  ASSERT_TRUE(recherche::Reindexer({}, *index));
  ASSERT_EQ(*index->FrequenceMot("ancienzebre", false), 1);
  ASSERT_TRUE(index->DB().executer("UPDATE recherche_meta SET valeur = '1' WHERE cle = 'construit'"));
  const auto construit = index->LireEtatRecherche()->Construit;

  deplacer("a/ancienzebre.txt", "a/nouveaugirafe.txt");
  analyser();
  EXPECT_EQ(*index->FrequenceMot("nouveaugirafe", false), 1);
  EXPECT_EQ(*index->FrequenceMot("ancienzebre", false), 0);
  EXPECT_TRUE(*recherche::AJour(*index));
  EXPECT_EQ(index->LireEtatRecherche()->Construit, construit);  // updated, not rebuilt

  ASSERT_TRUE(index->DB().executer("DROP TABLE recherche_fichier_themes"));
  deplacer("a/autre.txt", "a/encore.txt");
  auto suivi = Commencer(*index, racine, false, false);
  ASSERT_TRUE(suivi);
  scan::Options o = scan::OptionsParDefaut(racine);
  ASSERT_TRUE(scan::Parcourir(**suivi, nullptr, o).resultat);
  auto fin = (*suivi)->Clore(false);
  ASSERT_FALSE(fin.resultat);
  EXPECT_NE(fin.resultat.error().message().find("recherche_fichier_themes"), std::string::npos)
      << fin.resultat.error().message();
}

// Bytes the process holds on its heap now.
std::size_t tasOccupe() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A chain of 4 000 folders with a file in each, every path as long as its depth:
// what the tracker keeps from batch to batch is a few paths' worth, not one path
// per folder met (that would be 4 000 × 8 kB / 2, some 16 MB).
TEST_F(Tracking, ADeepChainOfFoldersKeepsTheTrackersMemoryLinear) {
  constexpr int kNiveaux = 4000;
  // 4 000 rows of paths up to 8 kB each: in memory when possible.
  const fs::path ailleurs = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / base_.filename() : base_ / "shm";
  fs::create_directories(ailleurs);
  {
    auto s = store::Ouvrir((ailleurs / "profond.db").string());
    ASSERT_TRUE(s) << s.error().message();
    auto suivi = Commencer(**s, racine, false, false);
    ASSERT_TRUE(suivi) << suivi.error().message();
    const std::size_t avant = tasOccupe();
    std::string dossier = racine;
    std::vector<model::Fichier> lot;
    for (int i = 0; i < kNiveaux; ++i) {
      dossier += "/d";
      model::Fichier f;
      f.Dossier = dossier;
      f.Nom = "f";
      f.Chemin = dossier + "/f";
      f.Taille = 1;
      lot.push_back(std::move(f));
      if (lot.size() < 2000 && i + 1 < kNiveaux) continue;
      auto r = (*suivi)->EnregistrerFichiers(lot);
      ASSERT_TRUE(r) << r.error().message();
      std::vector<model::Fichier>().swap(lot);
    }
    std::string().swap(dossier);
    // The batches written first: a batch handed over is held until it is.
    ASSERT_TRUE((*suivi)->ValiderLots());
    sqlite3_db_release_memory((*s)->DB().brut());  // the index's page cache is not the tracker's
    const std::size_t apres = tasOccupe();
    EXPECT_LT(static_cast<std::int64_t>(apres) - static_cast<std::int64_t>(avant), 6 << 20);
  }
  fs::remove_all(ailleurs);
}

TEST(QuickFingerprint, HashesTheSizeAndAtMostTheFirstAndLastBlocks) {
  const fs::path d = fs::current_path() / ("empreinte-" + std::to_string(::getpid()));
  fs::create_directories(d);
  struct Cas {
    std::size_t taille;
    bool entier;
  };
  for (Cas c : {Cas{0, true}, Cas{5, true}, Cas{65536, true}, Cas{100000, true}, Cas{131072, true},
                Cas{200000, false}}) {
    std::string contenu(c.taille, '\0');
    for (std::size_t i = 0; i < c.taille; ++i) contenu[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    const fs::path p = d / ("f" + std::to_string(c.taille));
    std::ofstream(p, std::ios::binary) << contenu;
    // The expected digest, computed in one go over the text it should cover.
    std::string couvert = std::to_string(c.taille) + ":" +
                          (c.entier ? contenu : contenu.substr(0, 65536) + contenu.substr(c.taille - 65536));
    unsigned char h[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(couvert.data()), couvert.size(), h);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", h[i]);
    EXPECT_EQ(EmpreinteRapide(p.string()), hex) << c.taille;
  }
  EXPECT_EQ(EmpreinteRapide((d / "absent").string()), "");

  // Below the analysed root a folder swapped for a link is not gone through: the
  // private file behind it is not read, while the path named as given still is.
  fs::create_directories(d / "prive");
  std::ofstream(d / "prive" / "f5", std::ios::binary) << "IBAN";
  fs::permissions(d / "prive", fs::perms::owner_all);
  fs::create_directories(d / "partage");
  fs::create_directory_symlink(d / "prive", d / "partage" / "d");
  const std::string parLeLien = (d / "partage" / "d" / "f5").string();
  EXPECT_EQ(EmpreinteRapide(parLeLien, (d / "partage").string()), "");
  EXPECT_NE(EmpreinteRapide(parLeLien), "");
  fs::remove_all(d);
}

TEST(Token, ThirtyTwoLowerCaseHexDigitsDrawnAfresh) {
  const std::string a = NouveauJeton(), b = NouveauJeton();
  EXPECT_TRUE(scan::jetonValide(a)) << a;
  EXPECT_NE(a, b);
}

TEST(Summary, LineForPeople) {
  Bilan b;
  b.Nouveaux = 1234;
  b.Modifies = 2;
  b.Renommes = 3;
  b.Deplaces = 4;
  b.Disparus = 5;
  EXPECT_EQ(b.String(), "1" + kNbsp + "234 nouveaux · 2 modifiés · 3 renommés · 4 déplacés · 5 disparus");
  b.Revenus = 1;
  b.Copies = 2;
  b.EchecsJeton = 1;
  EXPECT_EQ(b.String(), "1" + kNbsp +
                            "234 nouveaux · 2 modifiés · 3 renommés · 4 déplacés · 5 disparus · 1 revenus · dont 2 "
                            "copies · 0 jetons posés · 1 refus du volume");
  Bilan p;
  p.Premier = true;
  p.Nouveaux = 7;
  EXPECT_EQ(p.String(), "premier passage, 7 fichiers");
}

}  // namespace
}  // namespace sorvane::trace
