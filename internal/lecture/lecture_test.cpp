// Reading without access update: times untouched, only regular files opened.
#include "lecture/lecture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace sorvane::lecture
