// Archive destination folder: its name, and a folder nobody but its owner may enter.
#include "protection/protection.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <atomic>
#include <cerrno>
#include <thread>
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

TEST_F(DossierProtege, NotreDossierExistantLaisseTelQuel) {
  auto dossier = racine_ / "existe";
  fs::create_directory(dossier);
  fs::permissions(dossier, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto r = Preparer(dossier.string());
  EXPECT_FALSE(r.cree);
  EXPECT_FALSE(r.erreur);
  struct stat st {};
  ASSERT_EQ(::stat(dossier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// What a share user may have put at the place first: a folder of theirs open to
// all, a link to another folder, a plain file. Each is refused and named, and
// nothing is changed, the link's target included.
TEST_F(DossierProtege, CeQuiEstDejaLaSansEtreANousEstRefuse) {
  auto cible = racine_ / "cible";
  fs::create_directory(cible);
  fs::permissions(cible, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  auto lien = racine_ / "lien";
  fs::create_directory_symlink(cible, lien);
  auto fichier = racine_ / "fichier";
  std::ofstream(fichier) << "x";
  auto autrui = racine_ / "autrui";
  fs::create_directory(autrui);
  fs::permissions(autrui, fs::perms::all);
  // Our own folders that others may write: open to all, to the group, or through a named entry.
  auto ouvert = racine_ / "ouvert";
  fs::create_directory(ouvert);
  fs::permissions(ouvert, fs::perms::all);
  auto groupe = racine_ / "groupe";
  fs::create_directory(groupe);
  fs::permissions(groupe, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                              fs::perms::others_exec);
  auto nomme = racine_ / "nomme";
  fs::create_directory(nomme);
  fs::permissions(nomme, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  acl_t acl = acl_from_text("u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(nomme.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(autrui.c_str(), 65534, 65534), 0);
  }
  const std::string ecrivable = "d'autres que son propriétaire peuvent y écrire (droits ";
  const std::string conseil = ", retirez-leur ce droit : chmod go-w)";

  struct Cas {
    fs::path chemin;
    int numero;
    std::string quoi;
  } cas[] = {
      {lien, ELOOP, "est un lien symbolique"},
      {fichier, ENOTDIR, "n'est pas un dossier"},
      {autrui, EPERM, "appartient à un autre utilisateur (uid 65534)"},
      {ouvert, EPERM, ecrivable + "0777" + conseil},
      {groupe, EPERM, ecrivable + "0775" + conseil},
      {nomme, EPERM, ecrivable + "0775" + conseil},
  };
  for (const auto& c : cas) {
    if (c.chemin == autrui && !root) continue;  // only root can give a folder away
    auto r = Preparer(c.chemin.string());
    EXPECT_FALSE(r.cree) << c.chemin;
    ASSERT_TRUE(r.erreur) << c.chemin;
    EXPECT_EQ(r.erreur->numeroSysteme(), c.numero);
    EXPECT_EQ(r.erreur->message(), "\"" + c.chemin.string() + "\" existe déjà et " + c.quoi +
                                       " : refusé comme dossier protégé, rien n'est changé");
  }
  struct stat st {};
  ASSERT_EQ(::stat(cible.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(liste(cible, ACL_TYPE_DEFAULT), "");
  ASSERT_EQ(::stat(autrui.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_TRUE(fs::is_regular_file(fichier));
  ASSERT_EQ(::stat(ouvert.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// While Preparer runs, another thread keeps renaming the new folder away and
// putting a link to a folder of its choice in its place. The mode and lists are
// laid on the folder made, never through the name: the link's target keeps its
// own, whoever wins each round.
TEST_F(DossierProtege, UnLienGlisseALaPlaceDuNouveauDossierNeRecoitRien) {
  auto cible = racine_ / "cible";
  fs::create_directory(cible);
  fs::permissions(cible, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const std::string dossier = (racine_ / "Sorvane").string();
  const std::string ecarte = (racine_ / "ecarte").string();
  std::atomic<bool> fin{false};
  std::atomic<int> glisses{0};
  constexpr int kTours = 2000;
  std::thread attaquant([&] {
    while (!fin.load()) {
      if (::rename(dossier.c_str(), ecarte.c_str()) == 0 && ::symlink(cible.c_str(), dossier.c_str()) == 0)
        ++glisses;
    }
  });
  for (int tour = 0; tour < kTours; ++tour) {
    (void)Preparer(dossier);
    std::error_code ec;
    fs::remove_all(dossier, ec);
    fs::remove_all(ecarte, ec);
  }
  fin = true;
  attaquant.join();
  EXPECT_GT(glisses.load(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(cible.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(liste(cible, ACL_TYPE_ACCESS), "user::rwx\ngroup::r-x\nother::r-x\n");
  EXPECT_EQ(liste(cible, ACL_TYPE_DEFAULT), "");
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
