// Share and destination tests, the wording of failures and the folder browser,
// on real folders made by each test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "installation/verification.h"

namespace sorvane::installation {
namespace {

namespace fs = std::filesystem;

// Runs path normalisation, both tests, the error wording and the browser against real files, links
// and mounts. The Verification fixture gives each test an empty temporary folder, held as a path
// in dossier_ and as text in d_. Tests that need a chosen errno or an event in the middle of a
// probe set a hook in crochets; the hooks are global, so TearDown clears them before the folder
// goes. Case tables are walked in loops, with the case often streamed into the failure message.
// The helper here creates or overwrites one small file and does not report a failed write.
void ecrire(const fs::path& p, const std::string& contenu = "x") { std::ofstream(p) << contenu; }

// Holds what a test must undo: its folder, the two hooks and, where one was made, a mount.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test name keep test programs that run side by side out of each
    // other's folders.
    dossier_ = fs::temp_directory_path() / ("verification-" + std::to_string(::getpid()) + "-" + info->name());
    // Clears what an interrupted run with the same process number may have left, since several
    // tests count entries exactly.
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    d_ = dossier_.string();
  }
  void TearDown() override {
    // The hooks hold lambdas that capture a test's local variables by reference; left set, they
    // would be called after those variables are gone.
    crochets::lecture = nullptr;
    crochets::avantNettoyage = nullptr;
    // Comes before remove_all, which cannot remove a folder that is still a mount point.
    // MNT_DETACH detaches it even while something has it open.
    if (monte_) ::umount2(monte_->c_str(), MNT_DETACH);
    fs::remove_all(dossier_);
  }
  fs::path dossier_;
  // The text of dossier_; a test that moves one must set the other too, as the browser test does.
  std::string d_;
  // Empty unless the test itself mounted something, so TearDown leaves other mounts alone.
  std::optional<std::string> monte_;
};

TEST(Normaliser, WindowsFormsKeepTheWindowsRules) {
  struct Cas {
    const char* entree;
    const char* attendu;
  };
  // In the fifth case "." is dropped, ".." cancels "b" and the doubled end separator goes, leaving
  // D:\a\c. The leading pair of the network path must survive that same cleaning.
  for (const Cas& c : std::initializer_list<Cas>{{"c", "C:\\"},
                                                 {"c:", "C:\\"},
                                                 {" Z: ", "Z:\\"},
                                                 {"\"D:/Partage/\"", "D:\\Partage"},
                                                 {"D:\\a\\.\\b\\..\\c\\\\", "D:\\a\\c"},
                                                 {"\\\\srv\\partage\\x\\", "\\\\srv\\partage\\x"},
                                                 {"   ", ""},
                                                 {"", ""}})
    EXPECT_EQ(NormaliserWindows(c.entree), c.attendu) << c.entree;
  // Normaliser itself gives drive paths the same rules.
  EXPECT_EQ(Normaliser("\"D:/Partage/\""), "D:\\Partage");
  // With the colon this is a drive; a bare "c" given to Normaliser is a file name instead, as the
  // next test shows.
  EXPECT_EQ(Normaliser("c:"), "C:\\");
}

TEST(Normaliser, PosixPathsMadeAbsoluteAndClean) {
  // Relative cases are resolved against the working folder, so the expected text is built from it
  // at run time.
  const std::string cwd = fs::current_path().string();
  struct Cas {
    std::string entree, attendu;
  };
  // ".." at the root stays at the root, quotes around nothing count as blank, and a backslash
  // inside a POSIX path is an ordinary character that must be kept.
  for (const Cas& c : std::vector<Cas>{{"/srv//partage/", "/srv/partage"},
                                       {"  \"/srv/./a/../b\"  ", "/srv/b"},
                                       {"/", "/"},
                                       {"/../..", "/"},
                                       {"\t\n", ""},
                                       {"\"\"", ""},
                                       {"c", cwd + "/c"},
                                       {"rel/./x/", cwd + "/rel/x"},
                                       {"/srv/a\\b", "/srv/a\\b"}})
    EXPECT_EQ(Normaliser(c.entree), c.attendu) << c.entree;
}

TEST(Raison, ErrnoWordedInFrench) {
  struct Cas {
    int numero;
    const char* attendu;
  };
  // One row for each errno that raison names, then two it does not name, which take the default
  // wording.
  for (const Cas& c : std::initializer_list<Cas>{{ENOENT, "Chemin introuvable"},
                                                 {ENOTDIR, "Chemin introuvable"},
                                                 {EACCES, "Accès refusé"},
                                                 {EPERM, "Accès refusé"},
                                                 {EBUSY, "Fichier verrouillé"},
                                                 {ETXTBSY, "Fichier verrouillé"},
                                                 {EAGAIN, "Fichier verrouillé"},
                                                 {ENOSPC, "Disque plein"},
                                                 {EDQUOT, "Disque plein"},
                                                 {EIO, "Opération impossible"},
                                                 {ENAMETOOLONG, "Opération impossible"}}) {
    // The errno is found below the context a layer added.
    const Erreur e = Erreur::systeme(c.numero, "open /x").contexte("test du partage");
    EXPECT_EQ(raison(e), c.attendu) << c.numero;
    EXPECT_EQ(Raison(e), c.attendu);
  }
  // An error that carries no errno must still get a phrase.
  EXPECT_EQ(raison(Erreur("sans code")), "Opération impossible");
}

TEST_F(Verification, HiddenAndVisibleEntries) {
  struct Cas {
    const char* nom;
    bool cache, visible;
  };
  // The two flags differ on purpose: "$data" and "Windows" are not hidden for cache, yet visible
  // refuses them. Expected values are for entries made as folders.
  const std::vector<Cas> cas{{"Docs", false, true},        {".git", true, false},
                             {"$RECYCLE.BIN", false, false}, {"$data", false, false},
                             {"Windows", false, false},     {"AppData", false, false},
                             {"Program Files (x86)", false, false},
                             {"PAGEFILE.SYS", true, false}, {"Archives 2024", false, true}};
  // Every name, even PAGEFILE.SYS, becomes a folder, so a refusal by visible can come only from
  // the name.
  for (const auto& c : cas) fs::create_directory(dossier_ / c.nom);
  for (const auto& c : cas) {
    EXPECT_EQ(cache(d_, c.nom), c.cache) << c.nom;
    EXPECT_EQ(visible(d_, c.nom), c.visible) << c.nom;
  }
  // A link to a folder is shown, a link to a file, a dangling link and a file are not.
  ecrire(dossier_ / "fichier.txt");
  fs::create_directory_symlink(dossier_ / "Docs", dossier_ / "lien");
  fs::create_symlink(dossier_ / "fichier.txt", dossier_ / "lienFichier");
  // The target is not created, so stat fails on this link.
  fs::create_symlink(dossier_ / "absent", dossier_ / "pendant");
  EXPECT_TRUE(visible(d_, "lien"));
  EXPECT_FALSE(visible(d_, "lienFichier"));
  EXPECT_FALSE(visible(d_, "pendant"));
  EXPECT_FALSE(visible(d_, "fichier.txt"));
}

TEST_F(Verification, ShareCountsAndReadsItsSample) {
  for (const char* n : {"a", "b", "c"}) fs::create_directory(dossier_ / n);
  ecrire(dossier_ / "un.txt");
  ecrire(dossier_ / "deux.txt", "");  // an empty file reads as a success
  // lister types the link itself, so the counts do not depend on whether the target exists.
  fs::create_symlink("/etc/hostname", dossier_ / "lien");  // counted as neither
  // A FIFO is neither counted nor sampled: opening it for reading would hang the test.
  ASSERT_EQ(::mkfifo((dossier_ / "0-tube").c_str(), 0600), 0);
  Partage p = TesterPartage(d_);
  EXPECT_EQ(p.Chemin, d_);
  EXPECT_TRUE(p.Accessible);
  EXPECT_TRUE(p.Lecture);
  EXPECT_EQ(p.Dossiers, 3);
  EXPECT_EQ(p.Fichiers, 2);
  EXPECT_FALSE(p.Systeme);
  EXPECT_TRUE(p.OK);
  EXPECT_EQ(p.Erreur, "");

  fs::path vide = dossier_ / "a";
  // Blanks, quotes and a trailing slash together: the record must carry the plain path.
  Partage v = TesterPartage("  \"" + vide.string() + "/\" ");
  EXPECT_EQ(v.Chemin, vide.string());
  // With nothing to sample, no read can fail, and an empty share passes.
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Dossiers, 0);
  EXPECT_EQ(v.Fichiers, 0);
}

TEST_F(Verification, SampleTakesTenVisibleRegularFilesOneLevelDown) {
  ecrire(dossier_ / "b.txt");
  // This file and the next two entries must be skipped: a dot name, a system file name and a link,
  // each beside the one file that counts.
  ecrire(dossier_ / ".cache");
  ecrire(dossier_ / "pagefile.sys");
  fs::create_symlink(dossier_ / "b.txt", dossier_ / "a-lien");
  // "profond" lies two levels down, beyond what the sample looks at.
  fs::create_directories(dossier_ / "d1" / "profond");
  // Numbered f10 to f21, all with two digits, so that byte order is also numeric order.
  for (int i = 0; i < 12; ++i) ecrire(dossier_ / "d1" / ("f" + std::to_string(10 + i)));
  ecrire(dossier_ / "d1" / "profond" / "x");
  // "W" sorts before "d" in byte order, so this folder would be sampled ahead of d1 if its name
  // were not refused; the cap of ten cannot explain its absence.
  fs::create_directory(dossier_ / "Windows");
  ecrire(dossier_ / "Windows" / "w");
  fs::create_directory(dossier_ / ".git");
  ecrire(dossier_ / ".git" / "g");

  std::vector<std::string> noms;
  for (const auto& e : fs::directory_iterator(dossier_)) noms.push_back(e.path().filename().string());
  // directory_iterator gives no order, and candidatsLecture expects sorted names.
  std::sort(noms.begin(), noms.end());
  auto c = candidatsLecture(d_, noms);
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c[0], d_ + "/b.txt");
  EXPECT_EQ(c[1], d_ + "/d1/f10");
  // b.txt takes one place of ten, leaving nine for d1: f10 to f18.
  EXPECT_EQ(c[9], d_ + "/d1/f18");
  for (const auto& f : c) EXPECT_EQ(f.find("Windows"), std::string::npos) << f;
}

TEST_F(Verification, ShareWhoseFilesRefuseOrAreInUse) {
  ecrire(dossier_ / "a.txt");
  ecrire(dossier_ / "b.txt");
  fs::create_directory(dossier_ / "sous");
  ecrire(dossier_ / "sous" / "c.txt");
  struct Cas {
    std::vector<int> erreurs;  // per sampled file, in order; 0 reads
    bool lecture;
    const char* erreur;
  };
  // The three files are tried as a.txt, b.txt, then sous/c.txt. Busy codes never count as a
  // refusal, one success outweighs the refusals, and in the last row the first refusal, EIO,
  // decides the wording.
  for (const Cas& cas : std::vector<Cas>{{{EACCES, EACCES, EACCES}, false, "Accès refusé"},
                                         {{EBUSY, ETXTBSY, EAGAIN}, true, ""},
                                         {{EBUSY, EPERM, EBUSY}, false, "Accès refusé"},
                                         {{EACCES, 0, EACCES}, true, ""},
                                         {{EIO, EACCES, EACCES}, false, "Opération impossible"}}) {
    // Counts the hook's calls within one row. In the row with a 0 the third entry is not used,
    // because TesterPartage stops at the first success.
    std::size_t n = 0;
    crochets::lecture = [&](const std::string& chemin, const std::string& partage) -> Resultat<void> {
      EXPECT_EQ(partage, d_);
      // at() throws if more files are tried than the row has entries, so an oversized sample fails
      // the test.
      int e = cas.erreurs.at(n++);
      if (e == 0) return {};
      return echec(Erreur::systeme(e, "open " + chemin));
    };
    Partage p = TesterPartage(d_);
    EXPECT_TRUE(p.Accessible);
    EXPECT_EQ(p.Lecture, cas.lecture) << cas.erreurs[0];
    EXPECT_EQ(p.OK, cas.lecture);
    EXPECT_EQ(p.Erreur, cas.erreur);
  }
}

TEST_F(Verification, ShareRefusals) {
  fs::create_directory(dossier_ / "Windows");
  fs::create_directory(dossier_ / "users");
  Partage s = TesterPartage(d_);
  EXPECT_TRUE(s.Systeme);
  // The system flag is a remark, not a refusal: the share still passes.
  EXPECT_TRUE(s.OK);

  ecrire(dossier_ / "f.txt");
  Partage f = TesterPartage(d_ + "/f.txt");
  EXPECT_EQ(f.Erreur, "Pas un dossier");
  // The path exists, but Accessible is set only once it is known to be a folder.
  EXPECT_FALSE(f.Accessible);
  EXPECT_FALSE(f.OK);
  EXPECT_EQ(TesterPartage(d_ + "/absent").Erreur, "Chemin introuvable");
  Partage vide = TesterPartage("  ");
  EXPECT_EQ(vide.Erreur, "Chemin vide");
  // A blank path returns before any disk access, with Chemin left empty.
  EXPECT_EQ(vide.Chemin, "");
}

TEST_F(Verification, DestinationHoldingTheShare) {
  const fs::path share = dossier_ / "srv" / "partage";
  fs::create_directories(share / "Archives");
  // One link leads above the share and the other inside it, so comparing the typed text alone
  // would give the wrong answer for both.
  fs::create_directory_symlink(dossier_ / "srv", dossier_ / "versParent");
  fs::create_directory_symlink(share / "Archives", dossier_ / "versDedans");
  // The share itself, with and without a slash, its parent, the root, and the same places reached
  // through the link.
  for (const std::string& dest :
       {share.string(), share.string() + "/", (dossier_ / "srv").string(), std::string("/"),
        (dossier_ / "versParent").string(), (dossier_ / "versParent" / "partage").string()}) {
    // The variant without a probe is used because "/" and the share are among the destinations and
    // nothing should be written there.
    Destination d = EvaluerDestination(dest, share.string());
    EXPECT_TRUE(d.ContientPartage) << dest;
    EXPECT_FALSE(d.DansPartage) << dest;
    EXPECT_EQ(d.Erreur, "Contient le dossier analysé") << dest;
    EXPECT_FALSE(d.OK) << dest;
  }
  // The last path does not exist: its link must still be resolved for the new folder to be found
  // inside the share.
  for (const std::string& dest : {(share / "Archives").string(), (dossier_ / "versDedans").string(),
                                  (dossier_ / "versDedans" / "neuf").string()}) {
    Destination d = EvaluerDestination(dest, share.string());
    EXPECT_TRUE(d.DansPartage) << dest;
    EXPECT_FALSE(d.ContientPartage) << dest;
    EXPECT_TRUE(d.MemeVolume) << dest;
    // A destination inside the share is allowed, in contrast to the loop above.
    EXPECT_TRUE(d.OK) << dest;
    EXPECT_EQ(d.Erreur, "");
  }
  // Case counts: another folder, and a name that only starts like the share.
  fs::create_directories(dossier_ / "srv" / "Partage");
  // "partage2" begins with the share's name but is another folder; a plain prefix comparison would
  // take it for a child.
  for (const std::string& dest : {(dossier_ / "srv" / "Partage").string(), share.string() + "2"}) {
    Destination d = EvaluerDestination(dest, share.string());
    EXPECT_FALSE(d.ContientPartage) << dest;
    EXPECT_FALSE(d.DansPartage) << dest;
  }
}

TEST_F(Verification, ProbeCreatesWritesAndRemovesOnlyItsOwn) {
  const fs::path share = dossier_ / "partage";
  fs::create_directory(share);
  // Three levels are missing, so the probe has to create and remove a, b and c.
  const std::string dest = (dossier_ / "a" / "b" / "c").string();
  Destination d = TesterDestination(dest, share.string());
  // Existe describes the state before the probe, although the folder did exist for a moment during
  // it.
  EXPECT_FALSE(d.Existe);
  EXPECT_TRUE(d.Ecriture);
  EXPECT_TRUE(d.OK);
  EXPECT_GT(d.Total, 0);
  EXPECT_GT(d.Libre, 0);
  EXPECT_TRUE(d.MemeVolume);
  // If the outermost folder is gone, so are the two inside it.
  EXPECT_FALSE(fs::exists(dossier_ / "a"));

  // Something put into a meanwhile stays, and so does a; b and c, empty, go.
  std::string vu;
  // Runs after the probe file is deleted and before any folder is removed, the moment at which
  // another program could drop a file in.
  crochets::avantNettoyage = [&](const std::string& premier) {
    vu = premier;
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_TRUE(fs::is_empty(dest));  // the probe file is already gone
    // The file makes rmdir fail on a, while b and c are still empty and can go.
    ecrire(fs::path(premier) / "autrui.txt", "à garder");
  };
  EXPECT_TRUE(TesterDestination(dest, share.string()).OK);
  // The hook receives the outermost created folder, not the destination.
  EXPECT_EQ(vu, (dossier_ / "a").string());
  EXPECT_TRUE(fs::exists(dossier_ / "a" / "autrui.txt"));
  EXPECT_FALSE(fs::exists(dossier_ / "a" / "b"));

  // An existing destination keeps itself and gets no leftover file.
  Destination e = TesterDestination(share.string() + "/../a", share.string());
  // The path normalises to a, which the previous probe left behind. Nothing is created this time,
  // so nothing is removed.
  EXPECT_TRUE(e.Existe);
  EXPECT_TRUE(e.Ecriture);
  // The one entry is autrui.txt; a forgotten probe file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dossier_ / "a"), {}), 1);
}

TEST_F(Verification, EvaluationWritesNothing) {
  const std::string dest = (dossier_ / "x" / "y").string();
  // An empty share skips the path comparisons and the volume comparison.
  Destination d = EvaluerDestination(dest, "");
  EXPECT_FALSE(d.Existe);
  // Here this means only that an ancestor exists, since no write is tried.
  EXPECT_TRUE(d.Ecriture);
  EXPECT_TRUE(d.OK);
  // x does not exist, so the size is that of the volume holding the fixture's folder.
  EXPECT_GT(d.Total, 0);
  EXPECT_FALSE(d.MemeVolume);  // no share given
  EXPECT_FALSE(fs::exists(dossier_ / "x"));
}

TEST_F(Verification, DestinationRefusals) {
  ecrire(dossier_ / "f");
  // The two functions have the same signature, so one body checks that they refuse alike.
  for (auto* test : {&TesterDestination, &EvaluerDestination}) {
    EXPECT_EQ(test(d_ + "/f", d_ + "/p").Erreur, "Pas un dossier");
    // A file stands where a folder is needed, so stat fails with ENOTDIR, which is worded like a
    // missing path.
    Destination sous = test(d_ + "/f/x", d_ + "/p");
    EXPECT_EQ(sous.Erreur, "Chemin introuvable");
    EXPECT_FALSE(sous.OK);
    EXPECT_EQ(test(" ", d_).Erreur, "Chemin vide");
  }
  // A probe that cannot create its folder says why and leaves nothing.
  Destination p = TesterDestination("/proc/sorvane-essai/x", "");
  // /proc does not let folders be created, so the probe fails at its first mkdir, even for root.
  EXPECT_FALSE(p.Ecriture);
  EXPECT_FALSE(p.OK);
  // Only the presence of a reason is checked, as the errno may depend on the system.
  EXPECT_NE(p.Erreur, "");
}

TEST_F(Verification, OtherVolume) {
  const fs::path share = dossier_ / "partage";
  fs::create_directories(share);
  std::string ailleurs;
  fs::create_directory(dossier_ / "tmpfs");
  // Mounting needs privileges; without them the test falls back to /dev/shm. The size is fixed so
  // that the total can be checked exactly below.
  if (::mount("tmpfs", (dossier_ / "tmpfs").c_str(), "tmpfs", 0, "size=1m") == 0) {
    // Recorded at once, so that TearDown unmounts it even if a later assertion ends the test.
    monte_ = (dossier_ / "tmpfs").string();
    ailleurs = *monte_;
  } else {
    struct stat a {}, b {};
    // A device number different from that of /dev shows that /dev/shm is a mount of its own and
    // not a plain folder.
    if (::stat("/dev/shm", &a) == 0 && ::stat("/dev", &b) == 0 && a.st_dev != b.st_dev) ailleurs = "/dev/shm";
  }
  if (ailleurs.empty()) GTEST_SKIP() << "aucun autre volume disponible";
  struct stat sp {}, sa {};
  ASSERT_EQ(::stat(share.c_str(), &sp), 0);
  ASSERT_EQ(::stat(ailleurs.c_str(), &sa), 0);
  // The temporary folder may itself lie on the fallback volume, and the comparison would then
  // prove nothing.
  if (sp.st_dev == sa.st_dev) GTEST_SKIP() << "le dossier temporaire est sur le même volume";

  Destination d = TesterDestination(ailleurs + "/archives-sorvane", share.string());
  // The destination does not exist, so the answer comes from its parent, the root of the other
  // volume.
  EXPECT_FALSE(d.MemeVolume);
  EXPECT_TRUE(d.OK);
  EXPECT_FALSE(fs::exists(ailleurs + "/archives-sorvane"));
  EXPECT_TRUE(EvaluerDestination(d_ + "/voisin", share.string()).MemeVolume);
  // The added "/." checks that the path is resolved before the climb to the mount point.
  auto v = volumeDe(ailleurs + "/.");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, ailleurs);
  if (monte_) {
    auto es = espace(*monte_);
    ASSERT_TRUE(es);
    // size=1m is 1 << 20, that is 1,048,576 bytes.
    EXPECT_EQ(es->second, 1 << 20);
    auto racs = racines();
    EXPECT_EQ(std::find(racs.begin(), racs.end(), *monte_), racs.end());  // memory file systems are left out
  }
}

TEST_F(Verification, AncestorsAndFirstMissing) {
  fs::create_directories(dossier_ / "a");
  EXPECT_EQ(ancetreExistant(d_ + "/a"), d_ + "/a");
  EXPECT_EQ(ancetreExistant(d_ + "/a/b/c"), d_ + "/a");
  EXPECT_EQ(premierManquant(d_ + "/a"), "");
  // b and c are both missing; b is the answer because its parent a exists.
  EXPECT_EQ(premierManquant(d_ + "/a/b/c"), d_ + "/a/b");
  // Nothing but the root exists on this path, so the climb ends there.
  EXPECT_EQ(ancetreExistant("/sorvane-absent/x"), "/");
  // A Windows-form path names an entry of the current folder here: that folder is its ancestor.
  EXPECT_EQ(ancetreExistant("D:\\sorvane-absent"), ".");
  // The first path is not created; its ancestor a stands in for it.
  auto m = memeVolume(d_ + "/a/neuf", d_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(*m);
}

TEST_F(Verification, BrowserListsFirstThousandVisibleFolders) {
  // 1 500 folders are made and removed in memory when it can: far faster than on disk.
  if (fs::is_directory("/dev/shm")) {
    // The folder made by SetUp is removed here because TearDown will know only the new one.
    fs::remove_all(dossier_);
    dossier_ = fs::path("/dev/shm") / dossier_.filename();
    // Must follow dossier_, or the listing below would read the folder just removed.
    d_ = dossier_.string();
    fs::create_directories(dossier_);
  }
  for (int i = 0; i < 1500; ++i) {
    // Mixed case so that byte order and lower-case order differ.
    std::string n = (i % 2 ? "D" : "d") + std::to_string(10000 + i);
    fs::create_directory(dossier_ / n);
  }
  // Three names the browser must leave out: a dot name, a "$" name and a system folder.
  for (const char* n : {".git", "$RECYCLE.BIN", "Windows"}) fs::create_directory(dossier_ / n);
  // Sorts right after d10000, which is a prefix of its name, so links are seen to be ordered among
  // the folders.
  fs::create_directory_symlink(dossier_ / "d10000", dossier_ / "d10000-lien");
  ecrire(dossier_ / "d10001.txt");
  // The trailing slash must not show in Chemin or in the paths of the entries.
  auto l = ListerDossiers(d_ + "/");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Chemin, d_);
  EXPECT_EQ(l->Parent, dossier_.parent_path().string());
  ASSERT_EQ(l->Dossiers.size(), 1000u);
  EXPECT_EQ(l->Dossiers[0].Nom, "d10000");
  EXPECT_EQ(l->Dossiers[1].Nom, "d10000-lien");
  EXPECT_EQ(l->Dossiers[1].Chemin, d_ + "/d10000-lien");  // the link's own path, not its target
  EXPECT_EQ(l->Dossiers[2].Nom, "D10001");
  // The link takes index 1, so from index 2 on, entry k is folder number 10000 + k - 1: entry 999
  // is 10998, an even number and therefore "d".
  EXPECT_EQ(l->Dossiers[999].Nom, "d10998");
  for (const auto& e : l->Dossiers) {
    EXPECT_NE(e.Nom, "Windows");
    EXPECT_NE(e.Nom, "d10001.txt");
  }

  auto racine = ListerDossiers("/");
  ASSERT_TRUE(racine);
  // The root has no parent; an empty text marks the top, as it does in the list of volumes.
  EXPECT_EQ(racine->Parent, "");
  // Unlike the two tests, the browser returns the error itself, with its errno intact.
  EXPECT_EQ(ListerDossiers(d_ + "/absent").error().numeroSysteme(), ENOENT);
  ecrire(dossier_ / "f");
  // The file exists, but opening it as a folder is refused.
  EXPECT_EQ(ListerDossiers(d_ + "/f").error().numeroSysteme(), ENOTDIR);
}

TEST(ListerDossiers, EmptyPathGivesTheVolumes) {
  auto l = ListerDossiers("  ");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Chemin, "");
  EXPECT_EQ(l->Parent, "");
  ASSERT_FALSE(l->Dossiers.empty());
  // The root leads the list whatever the mount table says.
  EXPECT_EQ(l->Dossiers[0].Nom, "/");
  for (const auto& e : l->Dossiers) {
    // A volume has no shorter name than its mount point, so both fields hold the same text.
    EXPECT_EQ(e.Nom, e.Chemin);
    EXPECT_TRUE(fs::is_directory(e.Chemin)) << e.Chemin;
    EXPECT_FALSE(e.Chemin.starts_with("/proc") || e.Chemin.starts_with("/sys")) << e.Chemin;
  }
}

TEST(Records, JsonKeysInOrder) {
  // Filled by position: a field added in the middle of Partage would shift these values.
  nlohmann::ordered_json p = Partage{"/s", true, true, 3, 2, false, "", true};
  EXPECT_EQ(p.dump(),
            R"({"chemin":"/s","accessible":true,"lecture":true,"dossiers":3,"fichiers":2,"systeme":false,"ok":true})");
  Destination d;
  d.Chemin = "/d";
  // Above 4,294,967,295, so a 32-bit field or conversion would show up in the text.
  d.Libre = 5000000000;
  d.Erreur = "Chemin vide";
  EXPECT_EQ(nlohmann::ordered_json(d).dump(),
            R"({"chemin":"/d","existe":false,"ecriture":false,"libre":5000000000,"total":0,"dansPartage":false,)"
            R"("contientPartage":false,"memeVolume":false,"erreur":"Chemin vide","ok":false})");
  // An empty listing must still carry "dossiers" as [], not as null or a missing key.
  EXPECT_EQ(nlohmann::ordered_json(Liste{}).dump(), R"({"chemin":"","parent":"","dossiers":[]})");
  EXPECT_EQ(nlohmann::ordered_json(Liste{"/a", "/", {{"b", "/a/b"}}}).dump(),
            R"({"chemin":"/a","parent":"/","dossiers":[{"nom":"b","chemin":"/a/b"}]})");
}

TEST_F(Verification, HostileInputGivesARecord) {
  // The explicit length of 4 keeps the NUL and the "b"; built from the literal alone, the text
  // would end at "/a".
  const std::string nul = d_ + std::string("/a\0b", 4);
  // 5000 bytes exceed the 4096 of PATH_MAX on Linux, so the system calls refuse it.
  const std::string long5000 = "/" + std::string(4999, 'x');
  const std::string blancs = " \t  \n ";
  for (const std::string& c : {nul, long5000, blancs}) {
    Partage p = TesterPartage(c);
    EXPECT_NE(p.Erreur, "");
    EXPECT_FALSE(p.OK);
    for (auto* test : {&TesterDestination, &EvaluerDestination}) {
      Destination d = test(c, d_);
      EXPECT_NE(d.Erreur, "");
      EXPECT_FALSE(d.OK);
      // The destination is a fresh folder under the fixture's, so the probe creates and removes it
      // on each pass.
      d = test(d_ + "/dest", c);  // a hostile share does not break the destination test
      EXPECT_TRUE(d.Ecriture);
    }
    auto l = ListerDossiers(c);
    // Blank input is a request for the volumes and succeeds; the other two name no folder that can
    // be opened.
    if (c == blancs)
      EXPECT_TRUE(l);
    else
      EXPECT_FALSE(l);
    // Without the replace handler, dump throws on text that is not valid UTF-8. No value is
    // compared; the call just has to return.
    nlohmann::ordered_json(p).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  EXPECT_EQ(TesterPartage(blancs).Erreur, "Chemin vide");
  // After all the probes the folder must be empty: no probe file and no "dest" left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dossier_), {}), 0);
}

}  // namespace
}  // namespace sorvane::installation
