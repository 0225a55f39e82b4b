// The file manager's entry command: installation and removal under a test data
// folder, and the command's messages.
#include "menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "explorateur/banc_test.h"
#include "explorateur/explorateur.h"

namespace sorvane::cmd {
namespace {

using namespace explorateur::essai;
using Args = std::vector<std::string>;

struct Banc {
  std::ostringstream out, err;
  Contexte c{out, err, false, {}, {}};
  // Goes through the full command table, so the exit code and the "erreur : " prefix are tested
  // along with the command.
  int lancer(const Args& args) { return executer(args, table(), c); }
};

TEST_F(Menu, InstallOverwriteAndRemoveTwice) {
  const fs::path entree = dossier_ / "donnees/applications/sorvane-fiche.desktop";
  const fs::path icone = dossier_ / "donnees/icons/sorvane-fiche.png";
  // The second pass installs over the files of the first and must give the same code and text.
  for (int fois = 0; fois < 2; ++fois) {
    Banc b;
    ASSERT_EQ(b.lancer({"menu-explorateur", "installer"}), 0) << b.err.str();
    EXPECT_EQ(b.out.str(),
              "Clic droit sur un fichier ou un dossier : « Sorvane — fiche du fichier ».\n"
              "Pour l'enlever : sorvane menu-explorateur desinstaller\n");
  }
  const std::string contenu = lireTout(entree);
  const std::string programme = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(ligne(contenu, "Exec"), explorateur::EchapperValeur(explorateur::ArgumentExec(programme)) + " fiche %f");
  EXPECT_EQ(ligne(contenu, "Icon"), icone.string());
  // A PNG file starts with one non-ASCII byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(lireTout(icone).substr(1, 3), "PNG");
  struct stat st {};
  ASSERT_EQ(::stat(entree.c_str(), &st), 0);
  // The mask drops the file type bits: 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(entree.string() + ".tmp"));
  // The content is judged only when valider gives a verdict, and an empty verdict means no
  // complaint.
  if (auto verdict = valider(contenu, dossier_)) {
    EXPECT_EQ(*verdict, "");
  }

  // The second removal finds nothing left to delete and still succeeds with the same message.
  for (int fois = 0; fois < 2; ++fois) {
    Banc b;
    EXPECT_EQ(b.lancer({"menu-explorateur", "desinstaller"}), 0) << b.err.str();
    EXPECT_EQ(b.out.str(), "L'entrée « Sorvane — fiche du fichier » est retirée du clic droit.\n");
  }
  EXPECT_FALSE(fs::exists(entree));
  EXPECT_FALSE(fs::exists(icone));
}

TEST_F(Menu, Refusals) {
  // No action, an unknown action, an option in the action's place and a surplus word all end in
  // the same usage text.
  for (const Args& args : {Args{"menu-explorateur"}, Args{"menu-explorateur", "ajouter"},
                           Args{"menu-explorateur", "--tous"}, Args{"menu-explorateur", "installer", "en-trop"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Banc b;
    EXPECT_EQ(b.lancer(args), 1);
    EXPECT_EQ(b.err.str(), "erreur : menu-explorateur installer|desinstaller [--tous]\n");
  }
  Banc b;
  // The unknown option gives code 2 where the usage refusals above give 1; after all five calls no
  // data folder exists.
  EXPECT_EQ(b.lancer({"menu-explorateur", "desinstaller", "--tout"}), 2);
  EXPECT_FALSE(fs::exists(dossier_ / "donnees"));
}

}  // namespace
}  // namespace sorvane::cmd
