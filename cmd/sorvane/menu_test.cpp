// The file manager's entry: the Exec quoting as a table, every entry checked by
// desktop-file-validate, installation and removal under a test data folder, and
// the command's messages.
#include "menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string lireTout(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// The line of the entry that starts with `cle` and "=", without them.
std::string ligne(const std::string& contenu, const std::string& cle) {
  std::istringstream in(contenu);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(cle + "=")) return l.substr(cle.size() + 1);
  return "(absente)";
}

// desktop-file-validate's verdict on the text: empty when it accepts it; skipped
// (nullopt) when the tool is missing.
std::optional<std::string> valider(const std::string& contenu, const fs::path& dossier) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path f = dossier / "essai.desktop", sortie = dossier / "verdict";
  { std::ofstream(f, std::ios::binary) << contenu; }
  const std::string commande = "desktop-file-validate '" + f.string() + "' > '" + sortie.string() + "' 2>&1";
  const int code = std::system(commande.c_str());
  std::string verdict = lireTout(sortie);
  if (code != 0 && verdict.empty()) verdict = "code " + std::to_string(code);
  return verdict;
}

class Menu : public testing::Test {
 protected:
  void SetUp() override {
    dossier_ = fs::temp_directory_path() / ("sorvane-menu-" + std::to_string(::getpid()));
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    if (const char* x = std::getenv("XDG_DATA_HOME")) ancien_ = x;
    ::setenv("XDG_DATA_HOME", (dossier_ / "donnees").c_str(), 1);
  }
  void TearDown() override {
    if (ancien_) ::setenv("XDG_DATA_HOME", ancien_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(dossier_);
  }
  fs::path dossier_;
  std::optional<std::string> ancien_;
};

TEST_F(Menu, ExecQuotingAndValidEntries) {
  struct Cas {
    std::string programme, exec;
  } cas[] = {
      {"/usr/local/bin/sorvane", "/usr/local/bin/sorvane fiche %f"},
      {"/opt/Mon Sorvane/sorvane", "\"/opt/Mon Sorvane/sorvane\" fiche %f"},
      {"/opt/l'été/sorvane", "\"/opt/l'été/sorvane\" fiche %f"},
      // Inside quotes '"', '`', '$' and '\' take a backslash, which the string
      // escaping doubles again.
      {"/opt/a\"b`c$d\\e/sorvane", "\"/opt/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e/sorvane\" fiche %f"},
      {"/opt/100%/sorvane", "/opt/100%%/sorvane fiche %f"},
      {"/opt/x;y|z&(w)/sorvane", "\"/opt/x;y|z&(w)/sorvane\" fiche %f"},
      {"/opt/a\tb/sorvane", "\"/opt/a\\tb/sorvane\" fiche %f"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.programme);
    auto contenu = explorateur::Contenu(c.programme, "/usr/share/icons/sorvane-fiche.png");
    ASSERT_TRUE(contenu) << contenu.error().message();
    EXPECT_EQ(ligne(*contenu, "Exec"), c.exec);
    EXPECT_EQ(ligne(*contenu, "Name"), "Sorvane — fiche du fichier");
    EXPECT_EQ(ligne(*contenu, "MimeType"), "application/octet-stream;inode/directory;");
    if (auto verdict = valider(*contenu, dossier_)) {
      EXPECT_EQ(*verdict, "") << *contenu;
    }
  }
  EXPECT_EQ(explorateur::ArgumentExec(""), "\"\"");
  EXPECT_FALSE(explorateur::Contenu("/opt/\xff/sorvane", "/i.png"));
  EXPECT_FALSE(explorateur::Contenu("/opt/a\x01/sorvane", "/i.png"));
}

TEST_F(Menu, DataFolder) {
  EXPECT_EQ(explorateur::DossierDonnees(true).value_or(""), "/usr/local/share");
  EXPECT_EQ(explorateur::DossierDonnees(false).value_or(""), (dossier_ / "donnees").string());
  // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
  ::setenv("XDG_DATA_HOME", "relatif", 1);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(explorateur::DossierDonnees(false).value_or(""), std::string(home) + "/.local/share");
}

struct Banc {
  std::ostringstream out, err;
  Contexte c{out, err, false, {}, {}};
  int lancer(const Args& args) { return executer(args, table(), c); }
};

TEST_F(Menu, InstallOverwriteAndRemoveTwice) {
  const fs::path entree = dossier_ / "donnees/applications/sorvane-fiche.desktop";
  const fs::path icone = dossier_ / "donnees/icons/sorvane-fiche.png";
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
  EXPECT_EQ(lireTout(icone).substr(1, 3), "PNG");
  struct stat st {};
  ASSERT_EQ(::stat(entree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(entree.string() + ".tmp"));
  if (auto verdict = valider(contenu, dossier_)) {
    EXPECT_EQ(*verdict, "");
  }

  for (int fois = 0; fois < 2; ++fois) {
    Banc b;
    EXPECT_EQ(b.lancer({"menu-explorateur", "desinstaller"}), 0) << b.err.str();
    EXPECT_EQ(b.out.str(), "L'entrée « Sorvane — fiche du fichier » est retirée du clic droit.\n");
  }
  EXPECT_FALSE(fs::exists(entree));
  EXPECT_FALSE(fs::exists(icone));
}

TEST_F(Menu, Refusals) {
  for (const Args& args : {Args{"menu-explorateur"}, Args{"menu-explorateur", "ajouter"},
                           Args{"menu-explorateur", "--tous"}, Args{"menu-explorateur", "installer", "en-trop"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Banc b;
    EXPECT_EQ(b.lancer(args), 1);
    EXPECT_EQ(b.err.str(), "erreur : menu-explorateur installer|desinstaller [--tous]\n");
  }
  Banc b;
  EXPECT_EQ(b.lancer({"menu-explorateur", "desinstaller", "--tout"}), 2);
  EXPECT_FALSE(fs::exists(dossier_ / "donnees"));
}

}  // namespace
}  // namespace sorvane::cmd
