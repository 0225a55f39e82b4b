// Archive destination folder: its name, and a folder nobody but its owner may enter.
#include "protection/protection.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvane::protection {
namespace {

namespace fs = std::filesystem;

TEST(Destination, RacineDesArchives) {
  struct Cas {
    std::string entree, attendu;
  } cas[] = {
      {"/srv/Archives", "/srv/Archives/Sorvane"},
      {"/srv/Archives/sorvane/", "/srv/Archives/sorvane"},
      {"/srv/Archives/SORVANE", "/srv/Archives/SORVANE"},
      {"/srv//Archives/./x/..", "/srv/Archives/Sorvane"},
      {"/srv/Sorvane2", "/srv/Sorvane2/Sorvane"},
      {"/", "/Sorvane"},
  };
  for (const auto& c : cas) EXPECT_EQ(Destination(c.entree), c.attendu) << c.entree;
}

// The text of a folder's access or default list.
std::string liste(const fs::path& p, acl_type_t type) {
  acl_t a = ::acl_get_file(p.c_str(), type);
  if (!a) return "erreur " + std::to_string(errno);
  char* t = ::acl_to_text(a, nullptr);
  std::string r = t ? t : "";
  ::acl_free(t);
  ::acl_free(a);
  return r;
}

// Whether a process running as the unprivileged user "nobody" can list the folder.
bool ouvrableParUnAutre(const fs::path& p) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    DIR* d = ::opendir(p.c_str());
    ::_exit(d ? 0 : (errno == EACCES ? 1 : 2));
  }
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  EXPECT_TRUE(WIFEXITED(statut));
  EXPECT_NE(WEXITSTATUS(statut), 3) << "setuid impossible";
  return WEXITSTATUS(statut) == 0;
}

class DossierProtege : public ::testing::Test {
 protected:
  void SetUp() override {
    racine_ = fs::temp_directory_path() / ("protection-" + std::to_string(::getpid()));
    fs::create_directories(racine_);
    fs::permissions(racine_, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    ancien_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(ancien_);
    fs::remove_all(racine_);
  }
  fs::path racine_;
  mode_t ancien_ = 0;
};

TEST_F(DossierProtege, NouveauDossierFermeAuxAutres) {
  auto cible = racine_ / "a" / "b" / "Sorvane";
  auto p = Preparer(cible.string());
  EXPECT_TRUE(p.cree);
  ASSERT_FALSE(p.erreur) << p.erreur->message();
  struct stat st {};
  ASSERT_EQ(::stat(cible.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((racine_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The access list and the list inherited by what is created inside grant
  // nothing to the group, other users or named entries; root's bypass aside,
  // this is what keeps others out.
  EXPECT_EQ(liste(cible, ACL_TYPE_ACCESS), "user::rwx\ngroup::---\nother::---\n");
  EXPECT_EQ(liste(cible, ACL_TYPE_DEFAULT), "user::rwx\ngroup::---\nother::---\n");
  if (::geteuid() == 0) {
    EXPECT_FALSE(ouvrableParUnAutre(cible));
    EXPECT_TRUE(ouvrableParUnAutre(racine_ / "a" / "b"));  // the check itself can open an open folder
  }
  // Files created inside inherit the closed list.
  std::ofstream(cible / "manifeste.csv") << "x";
  EXPECT_EQ(liste(cible / "manifeste.csv", ACL_TYPE_ACCESS), "user::rw-\ngroup::---\nother::---\n");
}

TEST_F(DossierProtege, ExistantLaisseTelQuel) {
  auto dossier = racine_ / "existe";
  fs::create_directory(dossier);
  fs::permissions(dossier, fs::perms::all);
  auto fichier = racine_ / "fichier";
  std::ofstream(fichier) << "x";
  for (const auto& p : {dossier, fichier}) {
    auto r = Preparer(p.string());
    EXPECT_FALSE(r.cree) << p;
    EXPECT_FALSE(r.erreur) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dossier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(DossierProtege, ParentImpossible) {
  std::ofstream(racine_ / "fichier") << "x";
  auto r = Preparer((racine_ / "fichier" / "sous" / "Sorvane").string());
  EXPECT_FALSE(r.cree);
  ASSERT_TRUE(r.erreur);
  EXPECT_EQ(r.erreur->numeroSysteme(), ENOTDIR);
  // The part before a NUL exists; the path as given does not and cannot be made.
  r = Preparer(racine_.string() + std::string("\0x", 2));
  EXPECT_FALSE(r.cree);
  ASSERT_TRUE(r.erreur);
  EXPECT_EQ(r.erreur->numeroSysteme(), EINVAL);
}

}  // namespace
}  // namespace sorvane::protection
