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
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "programme.h"
#include <sqlite3.h>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// Runs scan on a small tree of four files and checks what it prints, what it records and what it
// refuses. Tests that follow a file through a rename scan twice on the same index, the first time
// with --jeton so that each file carries a token the second scan can recognise. Other tests put
// something in the way at the lock or index path, or start several scans at once, then verify that
// the index or the link's target is intact. Exact figures come from the fixture: 43 + 32 + 30 + 6
// = 111 bytes, in three folders counting the root.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("scan-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    // The share and the index sit side by side under the test's own folder, so the index and its
    // lock file are not counted among the scanned files.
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
    // The duration varies from run to run, so it is cut away: "Terminé en 2s : Fichiers 4"
    // followed by a line break gives "Fichiers 4". The separator is searched from the found
    // position, since earlier lines could contain it too. Without a summary the result is
    // "<absent>", which makes a comparison fail with a readable value.
    auto p = sortie.find("Terminé en ");
    if (p == std::string::npos) return "<absent>";
    p = sortie.find(" : ", p);
    return sortie.substr(p + 3, sortie.find('\n', p) - p - 3);
  }

  fs::path base_;
  std::string racine, index;
};

TEST_F(Scan, FirstScanOnATerminalShowsProgressAndTheCountsOfTheTree) {
  // The last argument asks for a terminal as output, the condition for progress to be displayed.
  Execution e = lancer({"scan", "--racine", racine, "--index", index}, true);
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(e.sortie.starts_with("Inventaire de " + racine + " (linux)\n")) << e.sortie;
  // A carriage return rewrites the progress line in place, so it remains in the captured text and
  // the final count can be found there.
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
  // The journal keeps the same totals as the console, together with whether access dates could be
  // relied on for this volume.
  EXPECT_EQ((*j)[0].Detail, "4 fichiers, 111 o, dernier accès fiable : false");
}

TEST_F(Scan, RedirectedOutputHasNoProgress) {
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  // A log file or a pipe must not fill up with rewritten lines, so no carriage return is allowed.
  EXPECT_EQ(e.sortie.find('\r'), std::string::npos);
  // Three lines only: the root, the summary after its duration, the last-access line.
  EXPECT_TRUE(e.sortie.starts_with("Inventaire de " + racine + " (linux)\nTerminé en ")) << e.sortie;
  EXPECT_EQ(resume(e.sortie), "Fichiers 4 · 111 o · Dossiers 3");
  EXPECT_TRUE(e.sortie.ends_with("s : Fichiers 4 · 111 o · Dossiers 3\n"
                                 "Date de dernier accès non tenue sur ce volume (défaut Windows) — âge calculé sur "
                                 "la date de modification.\n"))
      << e.sortie;
  // Together with the checks on the beginning and the end, counting the line breaks rules out any
  // additional line in between.
  EXPECT_EQ(std::count(e.sortie.begin(), e.sortie.end(), '\n'), 3);
}

TEST_F(Scan, RenameAndMoveAreRecognisedAndTheCardShowsBothPlaces) {
  // Tokens are stored as extended attributes, so a trial one is set on the root first. On a volume
  // that refuses them the test is skipped, because the recognition it checks could not work.
  if (::setxattr(racine.c_str(), "user.sorvane.essai", "1", 1, 0) != 0)
    GTEST_SKIP() << "attributs étendus refusés par ce volume";
  Execution premier = lancer({"scan", "--racine", racine, "--index", index, "--jeton"});
  ASSERT_EQ(premier.code, 0) << premier.erreurs;
  EXPECT_NE(premier.sortie.find("Jetons : 4 posés, 0 refusés par le volume (FAT32, lecture seule, partage réseau).\n"),
            std::string::npos)
      << premier.sortie;

  // A new name in the same folder counts as a rename; the next line keeps the name and changes the
  // folder, which counts as a move.
  fs::rename(fs::path(racine) / "compta/facture-2023.txt", fs::path(racine) / "compta/facture-2023-payee.txt");
  fs::rename(fs::path(racine) / "direction/rapport.txt", fs::path(racine) / "compta/rapport.txt");
  // No --jeton this time: the tokens set by the first scan are enough for recognition.
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  // Zero new and zero vanished is the important part: an unrecognised file would appear as one of
  // each.
  EXPECT_TRUE(resume(e.sortie).ends_with(" · 0 nouveaux · 0 modifiés · 1 renommés · 1 déplacés · 0 disparus"))
      << e.sortie;

  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  for (auto [avant, apres] : {std::pair{"compta/facture-2023.txt", "compta/facture-2023-payee.txt"},
                              std::pair{"direction/rapport.txt", "compta/rapport.txt"}}) {
    auto f = (*s)->FicheParChemin(racine + "/" + apres);
    ASSERT_TRUE(f && *f);
    // Places are listed from the oldest to the current one, and the history must hold exactly
    // these two.
    ASSERT_EQ((*f)->Chemins.size(), 2u);
    EXPECT_EQ((*f)->Chemins[0].Chemin, racine + "/" + avant);
    EXPECT_EQ((*f)->Chemins[1].Chemin, racine + "/" + apres);
    // The former path leads to the same card.
    auto ancien = (*s)->FicheParChemin(racine + "/" + avant);
    ASSERT_TRUE(ancien && *ancien);
    // Comparing identifiers shows that the old path leads to the same record, not to a leftover
    // row describing the former place.
    EXPECT_EQ((*ancien)->Fichier.ID, (*f)->Fichier.ID);
  }
}

// A link planted at the lock file's name by a share user: the scan is refused
// naming the lock file, prints nothing else, and the link's target is untouched.
TEST_F(Scan, LinkAtTheLockFileIsRefusedAndItsTargetUntouched) {
  // The target lies outside the share and gets owner-only permissions, so a scan that followed the
  // link would be betrayed by changed content or changed permissions.
  const fs::path cible = base_ / "cible";
  std::ofstream(cible) << "ne pas toucher";
  fs::permissions(cible, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(cible, index + ".verrou");
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  EXPECT_EQ(e.code, 1);
  // Compared in full: the user must learn which path is at fault and why, and the output stream
  // must stay empty.
  EXPECT_EQ(e.erreurs, "erreur : verrou de l'index : open " + index + ".verrou : lien symbolique, refusé\n");
  EXPECT_EQ(e.sortie, "");
  std::ifstream lu(cible);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lu), {}), "ne pas toucher");
  EXPECT_EQ(fs::status(cible).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// An index given a second name: opened under it, it would get a lock and a
// journal of its own. Refused, and the first name's index stays sound.
TEST_F(Scan, IndexWithASecondNameIsRefused) {
  ASSERT_EQ(lancer({"scan", "--racine", racine, "--index", index}).code, 0);
  const std::string second = (base_ / "Y.db").string();
  // A hard link is a second name for the same file, not a copy, so the two paths would lead to the
  // same data with separate side files.
  fs::create_hard_link(index, second);
  Execution e = lancer({"scan", "--racine", racine, "--index", second});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.erreurs, "erreur : ouverture de l'index : \"" + second +
                           "\" porte 2 noms (liens physiques) ; chacun aurait son propre verrou et son propre "
                           "journal, et deux écritures simultanées le corrompraient : ouvrez-le sous un seul nom\n");
  EXPECT_EQ(e.sortie, "");
  sqlite3* db = nullptr;
  // Opened directly through SQLite and read-only, so that the check neither depends on the store's
  // own opening rules nor alters the index. The file still has its two names at this point.
  ASSERT_EQ(sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The integrity check returns a single row reading "ok" when it finds no damage.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  // The statement is released before the connection, because SQLite refuses to close a connection
  // that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Three scans started at once on a new index, ten times: each completes or is
// told the index is busy (and then prints nothing else); the index stays sound.
TEST_F(Scan, ThreeScansAtOnceOnANewIndex) {
  for (int tour = 0; tour < 10; ++tour) {
    // A new file for each round, so that the three scans compete every time to create the tables
    // and not only to fill them. Repeating it gives rare interleavings a chance to occur.
    const std::string neuf = (base_ / ("neuf" + std::to_string(tour) + ".db")).string();
    // Sized before any thread starts: each thread keeps a reference to its own element, and
    // growing the vector later would invalidate it. As no element is shared, no lock is needed.
    std::vector<Execution> fins(3);
    std::vector<std::thread> fils;
    for (auto& f : fins) fils.emplace_back([&f, &neuf, this] { f = lancer({"scan", "--racine", racine, "--index", neuf}); });
    // Results may be read only once all threads have ended.
    for (auto& t : fils) t.join();
    int faits = 0;
    for (const auto& f : fins) {
      // SQLite reports this when a column is added twice, the sign of two scans preparing the same
      // tables at once.
      EXPECT_EQ(f.erreurs.find("duplicate column"), std::string::npos) << f.erreurs;
      if (f.code == 0) {
        ++faits;
        EXPECT_TRUE(resume(f.sortie).starts_with("Fichiers 4 · 111 o · Dossiers 3")) << f.sortie;
        continue;
      }
      EXPECT_EQ(f.code, 1);
      // The only failure accepted is the busy index, with nothing on the output, so a refused scan
      // cannot be mistaken for a partial one.
      EXPECT_TRUE(f.erreurs.starts_with("erreur : une autre opération écrit dans l'index : ")) << f.erreurs;
      EXPECT_EQ(f.sortie, "");
    }
    // All three being refused would mean that they block one another, so at least one has to
    // finish in every round.
    EXPECT_GE(faits, 1) << "tour " << tour;
    auto s = sorvane::store::Ouvrir(neuf);
    ASSERT_TRUE(s) << s.error().message();
    auto a = (*s)->DB();
    auto st = a.preparer("PRAGMA integrity_check");
    ASSERT_TRUE(st && *st->suivante());
    EXPECT_EQ(st->texte(0), "ok");
  }
}

// A file under a path longer than PATH_MAX gets its token like any other, and
// is recognised by it once renamed.
TEST_F(Scan, FileUnderAVeryLongPathKeepsItsTokenThroughARename) {
  if (::setxattr(racine.c_str(), "user.sorvane.essai", "1", 1, 0) != 0)
    GTEST_SKIP() << "attributs étendus refusés par ce volume";
  std::string chemin = racine;
  // Each level is created relative to a handle on its parent, because a path beyond PATH_MAX is
  // refused when passed whole. O_PATH is enough, as the handle serves only as a starting point.
  int dossier = ::open(racine.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dossier, 0);
  // 200 characters stays under the usual limit of 255 for one name, so the total length is the
  // only thing put to the test.
  const std::string nom(200, 'p');
  // Each level adds 201 characters, the slash included. From a root of 100, 23 levels give 4723
  // and the 24th gives 4924, well over the 4096 of PATH_MAX on Linux.
  while (chemin.size() < 4900) {
    ASSERT_EQ(::mkdirat(dossier, nom.c_str(), 0755), 0);
    int suivant = ::openat(dossier, nom.c_str(), O_PATH | O_DIRECTORY);
    ::close(dossier);
    ASSERT_GE(suivant, 0);
    // Only the deepest handle is kept open; the file is created and later renamed through it.
    dossier = suivant;
    chemin += "/" + nom;
  }
  int f = ::openat(dossier, "profond.txt", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "un fichier tout au fond de l'arborescence", 42), 42);
  ::close(f);

  Execution premier = lancer({"scan", "--racine", racine, "--index", index, "--jeton"});
  ASSERT_EQ(premier.code, 0) << premier.erreurs;
  // Five tokens: the four files of the fixture and the deep one. None refused means that the long
  // path did not prevent the attribute from being set.
  EXPECT_NE(premier.sortie.find("Jetons : 5 posés, 0 refusés par le volume"), std::string::npos) << premier.sortie;

  ASSERT_EQ(::renameat(dossier, "profond.txt", dossier, "renomme.txt"), 0);
  ::close(dossier);
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  // The file is counted as renamed, with none new or vanished, so its token was also read back at
  // that depth.
  EXPECT_TRUE(resume(e.sortie).ends_with(" · 0 nouveaux · 0 modifiés · 1 renommés · 0 déplacés · 0 disparus"))
      << e.sortie;
}

TEST_F(Scan, DryCountWritesNothing) {
  Execution e = lancer({"scan", "--racine", racine, "--index", index, "--blanc", "--jeton"});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  // A dry pass still walks the tree and reports the real totals; only the writing is left out.
  EXPECT_EQ(resume(e.sortie), "Fichiers 4 · 111 o · Dossiers 3");
  // Even with --jeton the token count stays at zero, since a token would be a change to the user's
  // own files.
  EXPECT_TRUE(e.sortie.ends_with("Jetons : 0 posés, 0 refusés par le volume (FAT32, lecture seule, partage réseau).\n"
                                 "Passe à blanc : rien n'a été écrit.\n"))
      << e.sortie;
  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  // Counts rows in each table a normal scan could fill, the journal included: a dry pass leaves no
  // record of itself either.
  for (const char* table : {"fichiers", "journal", "analyses", "droits_dossiers"}) {
    auto a = (*s)->DB();
    auto st = a.preparer(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(st && *st->suivante());
    EXPECT_EQ(st->entier(0), 0) << table;
  }
  char tampon[64];
  // A negative result means the attribute is absent, so the files were left alone as well as the
  // index.
  EXPECT_LT(::getxattr((racine + "/note.txt").c_str(), "user.sorvane.jeton", tampon, sizeof tampon), 0);
}

TEST_F(Scan, MissingRootFailsBeforeAnyIndexIsCreated) {
  Execution e = lancer({"scan", "--index", index});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.erreurs, "erreur : --racine est obligatoire\n");
  EXPECT_EQ(e.sortie, "");
  // The option is checked before the index is opened, so a mistyped command leaves no empty index
  // behind.
  EXPECT_FALSE(fs::exists(index));
}

TEST_F(Scan, RootWithoutValueIsAFlagError) {
  Execution e = lancer({"scan", "--racine"});
  // A malformed command line gives code 2 and the usage text, whereas a well-formed one that
  // cannot be carried out gives 1, as in the previous test.
  EXPECT_EQ(e.code, 2);
  EXPECT_TRUE(e.erreurs.starts_with("flag needs an argument: -racine\nUsage of scan:\n")) << e.erreurs;
}

}  // namespace
