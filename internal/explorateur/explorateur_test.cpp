// The file manager's entry: the Exec quoting as a table, every entry checked by
// desktop-file-validate, and the data folder.
#include "explorateur/explorateur.h"

#include "explorateur/banc_test.h"

namespace sorvane::explorateur {
namespace {

using namespace essai;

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

}  // namespace
}  // namespace sorvane::explorateur
