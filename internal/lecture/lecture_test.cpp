// Reading without access update: times untouched, only regular files opened.
#include "lecture/lecture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace sorvane::lecture {
namespace {

namespace fs = std::filesystem;

class Lecture : public ::testing::Test {
 protected:
  void SetUp() override {
    dossier_ = fs::temp_directory_path() / ("lecture-" + std::to_string(::getpid()));
    fs::create_directories(dossier_);
  }
  void TearDown() override { fs::remove_all(dossier_); }
  fs::path dossier_;
};

TEST_F(Lecture, LaisseLaDateDAccesDe2020) {
  auto p = (dossier_ / "a.txt").string();
  std::ofstream(p) << "bonjour";
  const timespec t2020{1577880000, 0};  // 2020-01-01
  timespec temps[2] = {t2020, {UTIME_OMIT, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), temps, 0), 0);
  auto contenu = Lire(p);
  ASSERT_TRUE(contenu) << contenu.error().message();
  EXPECT_EQ(std::string(contenu->begin(), contenu->end()), "bonjour");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, t2020.tv_sec);
}

TEST_F(Lecture, RefuseCeQuiNEstPasUnFichierOrdinaire) {
  auto fifo = (dossier_ / "tube").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto lien = (dossier_ / "lien").string();
  std::ofstream((dossier_ / "cible").string()) << "x";
  fs::create_symlink(dossier_ / "cible", lien);
  for (const auto& p : {fifo, lien, dossier_.string(), (dossier_ / "absent").string()}) {
    auto r = Ouvrir(p);  // a FIFO must not block
    EXPECT_FALSE(r) << p;
  }
  EXPECT_EQ(Ouvrir((dossier_ / "absent").string()).error().numeroSysteme(), ENOENT);
  // A NUL would cut the path at "cible": refused rather than reading another file.
  auto nul = Ouvrir((dossier_ / "cible").string() + std::string("\0.bak", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().numeroSysteme(), EINVAL);
}

// The descriptor given back reads, blocking, and only reads; for the file's
// owner it leaves the access date alone.
TEST_F(Lecture, LeDescripteurLitEnBloquantSansDateDAcces) {
  const auto p = (dossier_ / "a.txt").string();
  std::ofstream(p) << "bonjour";
  for (const bool avecRacine : {false, true}) {
    SCOPED_TRACE(avecRacine ? "sous la racine" : "chemin seul");
    plateforme::Dossiers cache;
    auto d = avecRacine ? Ouvrir(p, dossier_.string(), cache) : Ouvrir(p);
    ASSERT_TRUE(d) << d.error().message();
    const int f = ::fcntl(d->fd(), F_GETFL);
    ASSERT_GE(f, 0);
    EXPECT_EQ(f & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(f & O_NONBLOCK, 0);
    EXPECT_EQ(f & O_NOATIME, O_NOATIME);  // the test's user owns the file
    EXPECT_NE(::fcntl(d->fd(), F_GETFD) & FD_CLOEXEC, 0);
    char t[16];
    EXPECT_EQ(::read(d->fd(), t, sizeof t), 7);
  }
}

// A file under another program's write lease is refused at once rather than
// waited for until the system breaks the lease; once let go, it opens.
TEST_F(Lecture, UnFichierSousLeBailDUnAutreEstRefuseSansAttendre) {
  const auto p = (dossier_ / "tenu.txt").string();
  std::ofstream(p) << "tenu";
  const int signal = SIGRTMIN + 7;
  std::signal(signal, SIG_IGN);  // the holder never lets go by itself
  const int tenu = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(tenu, 0);
  ASSERT_EQ(::fcntl(tenu, F_SETSIG, signal), 0);
  if (::fcntl(tenu, F_SETLEASE, F_WRLCK) != 0) {
    ::close(tenu);
    GTEST_SKIP() << "baux refusés ici";
  }
  plateforme::Dossiers cache;
  auto parChemin = Ouvrir(p);
  auto sousRacine = Ouvrir(p, dossier_.string(), cache);
  ::fcntl(tenu, F_SETLEASE, F_UNLCK);
  ::close(tenu);
  for (const auto* r : {&parChemin, &sousRacine}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().numeroSysteme(), EWOULDBLOCK) << r->error().message();
  }
  auto d = Ouvrir(p);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(::fcntl(d->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Lecture, LitAussiQuandONeLaissePasSuspendreLaDateDAcces) {
  // O_NOATIME is refused to whoever does not own the file: run as "nobody" on a
  // file of root's, the read must still succeed through the ordinary open.
  if (::geteuid() != 0) GTEST_SKIP() << "demande root pour lire en tant qu'un autre utilisateur";
  auto p = (dossier_ / "a.txt").string();
  std::ofstream(p) << "bonjour";
  ::chmod(p.c_str(), 0644);
  ::chmod(dossier_.c_str(), 0755);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::open(p.c_str(), O_RDONLY | O_NOATIME) >= 0 || errno != EPERM) ::_exit(4);
    auto c = Lire(p);
    ::_exit(c && std::string(c->begin(), c->end()) == "bonjour" ? 0 : 1);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  ASSERT_TRUE(WIFEXITED(statut));
  EXPECT_EQ(WEXITSTATUS(statut), 0);
}

// An inventoried file is read below its root: after the walk a share user swaps a
// folder for a link to a private folder holding a file of the same name; the read
// is refused, says a link was met, and nothing of the private file comes back.
// The same path named by a user is read as given.
TEST_F(Lecture, SousLaRacineAucunLienNEstSuivi) {
  const fs::path partage = dossier_ / "partage";
  fs::create_directories(partage / "d");
  std::ofstream((partage / "d" / "f.txt").string()) << "public";
  fs::create_directories(dossier_ / "prive");
  std::ofstream((dossier_ / "prive" / "f.txt").string()) << "IBAN FR76 3000 6000 0112 3456 7890 189";
  ::chmod((dossier_ / "prive").c_str(), 0700);
  const std::string racine = partage.string();
  const std::string f = (partage / "d" / "f.txt").string();
  auto avant = Lire(f, racine);
  ASSERT_TRUE(avant) << avant.error().message();
  EXPECT_EQ(std::string(avant->begin(), avant->end()), "public");

  fs::remove_all(partage / "d");
  fs::create_symlink(dossier_ / "prive", partage / "d");
  auto apres = Lire(f, racine);
  ASSERT_FALSE(apres);
  EXPECT_EQ(apres.error().numeroSysteme(), ELOOP);
  EXPECT_EQ(apres.error().message(),
            "open " + f + " : lien symbolique rencontré sous la racine analysée, qui n'est pas suivi");
  auto tel = Lire(f);
  ASSERT_TRUE(tel);
  EXPECT_NE(std::string(tel->begin(), tel->end()).find("IBAN"), std::string::npos);

  // Nothing outside the root, no way up, no root itself.
  struct Cas {
    std::string chemin;
    int numero;
  } cas[] = {
      {(dossier_ / "prive" / "f.txt").string(), EXDEV},
      {racine + "/../prive/f.txt", EXDEV},
      {racine + "x/f.txt", EXDEV},
      {racine, EXDEV},
      {racine + "/d", ELOOP},
      {racine + "/absent/f.txt", ENOENT},
  };
  for (const auto& c : cas) {
    auto r = Ouvrir(c.chemin, racine);
    ASSERT_FALSE(r) << c.chemin;
    EXPECT_EQ(r.error().numeroSysteme(), c.numero) << c.chemin << " : " << r.error().message();
  }
}

// Through a cache of open folders: the same refusals, files of cached folders
// read, and a folder swapped for a link after it was cached never leads away.
TEST_F(Lecture, CacheDeDossiers) {
  const fs::path partage = dossier_ / "partage";
  for (const char* d : {"a", "b", "c"}) {
    fs::create_directories(partage / d);
    for (const char* n : {"1", "2"}) std::ofstream((partage / d / n).string()) << d << n;
  }
  fs::create_directories(dossier_ / "prive");
  std::ofstream((dossier_ / "prive" / "1").string()) << "IBAN";
  const std::string racine = partage.string();
  plateforme::Dossiers cache(2);  // fewer places than folders read
  auto lire = [&](const std::string& chemin) -> std::string {
    auto d = Ouvrir(chemin, racine, cache);
    if (!d) return "erreur " + std::to_string(d.error().numeroSysteme());
    char t[16];
    const ssize_t n = ::read(d->fd(), t, sizeof t);
    return std::string(t, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  for (int tour = 0; tour < 2; ++tour)
    for (const char* d : {"a", "b", "c", "a"})
      for (const char* n : {"1", "2"}) EXPECT_EQ(lire(racine + "/" + d + "/" + n), std::string(d) + n);

  const std::vector<std::pair<std::string, std::string>> refus = {
      {(dossier_ / "prive" / "1").string(), "erreur " + std::to_string(EXDEV)},
      {racine + "/../prive/1", "erreur " + std::to_string(EXDEV)},
      {racine + "/a/..", "erreur " + std::to_string(EXDEV)},
      {racine + "/a/.", "erreur " + std::to_string(EINVAL)},  // a folder, not a regular file
      {racine + "/a", "erreur " + std::to_string(EINVAL)},
      {racine + "/absent/1", "erreur " + std::to_string(ENOENT)},
  };
  for (const auto& [chemin, attendu] : refus) EXPECT_EQ(lire(chemin), attendu) << chemin;

  EXPECT_EQ(lire(racine + "/a/1"), "a1");
  fs::remove_all(partage / "a");
  fs::create_symlink(dossier_ / "prive", partage / "a");
  EXPECT_EQ(lire(racine + "/a/1"), "erreur " + std::to_string(ENOENT));  // the folder opened, now gone
  plateforme::Dossiers neuf;
  EXPECT_EQ(Ouvrir(racine + "/a/1", racine, neuf).error().numeroSysteme(), ELOOP);
}

// Folder by folder from the root, a file deeper than PATH_MAX is read.
TEST_F(Lecture, CheminPlusLongQuePathMax) {
  std::string chemin = dossier_.string();
  int dossier = ::open(chemin.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dossier, 0);
  const std::string nom(250, 'x');
  while (chemin.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(dossier, nom.c_str(), 0700), 0);
    int suivant = ::openat(dossier, nom.c_str(), O_PATH | O_DIRECTORY);
    ::close(dossier);
    dossier = suivant;
    chemin += "/" + nom;
  }
  int f = ::openat(dossier, "f.txt", O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(::write(f, "profond", 7), 7);
  ::close(f);
  ::close(dossier);
  auto c = Lire(chemin + "/f.txt", dossier_.string());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(std::string(c->begin(), c->end()), "profond");
}

// A terminal reached by a name is never opened: a session leader without a
// controlling terminal that asks to read one does not acquire it.
TEST_F(Lecture, UnTerminalNEstJamaisOuvert) {
  int maitre = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (maitre < 0) GTEST_SKIP() << "pas de pseudo-terminal ici";
  ASSERT_EQ(::grantpt(maitre), 0);
  ASSERT_EQ(::unlockpt(maitre), 0);
  const std::string esclave = ::ptsname(maitre);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setsid() < 0) ::_exit(3);
    if (Ouvrir(esclave)) ::_exit(4);
    ::_exit(::open("/dev/tty", O_RDONLY) < 0 ? 0 : 1);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  ::close(maitre);
  ASSERT_TRUE(WIFEXITED(statut));
  EXPECT_EQ(WEXITSTATUS(statut), 0);
}

}  // namespace
}  // namespace sorvane::lecture
