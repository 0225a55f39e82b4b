// Manifests, the returns file and the read-me of an archive destination: the
// file-safe lot name, the header laid once or repaired after an interruption,
// the cells of a line, the sync of every line, and the read-me's replacement.
#include "archive/manifeste.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "archive/env_essai_test.h"

namespace sorvane::archive {
namespace {

namespace fs = std::filesystem;

// Written out by hand instead of built from enTeteManifeste, so that a change of column, separator
// or line ending makes the tests fail.
const std::string kEnTete =
    "\xEF\xBB\xBFreference;nom;chemin_origine;chemin_archive;taille_octets;modifie_le;empreinte_sha256;"
    "nature;motif;lot;valide_par;archive_le\n";

std::string lire(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lignes(const std::string& s) {
  std::vector<std::string> l;
  std::stringstream in(s);
  for (std::string x; std::getline(in, x);) l.push_back(x);
  return l;
}

// Each test works in its own folder, named after the process and the test so that parallel runs do
// not collide. It is removed before use as well, in case a run that stopped early left one with
// the same name.
class Manifestes : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = fs::temp_directory_path() / ("manifeste-" + std::to_string(::getpid()) + "-" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(d_);
    fs::create_directories(d_);
  }
  void TearDown() override { fs::remove_all(d_); }
  std::string dest() const { return d_.string(); }
  // Modifie is left unset, which is why the expected lines carry 0001-01-01 as their date.
  static model::Fichier fichier(std::int64_t id, std::string nom) {
    model::Fichier f;
    f.ID = id;
    f.Nom = std::move(nom);
    f.Chemin = "/partage/" + f.Nom;
    f.Taille = 42;
    f.Etiquette = "facture";
    f.Motif = "durée échue";
    return f;
  }
  fs::path d_;
};

TEST_F(Manifestes, NomDuFichierDeLot) {
  // The slash and the two-byte "é" give one dash each, hence "2019--t-".
  EXPECT_EQ(cheminManifeste("/d", "Archives 2019/été"), "/d/.sorvane/lot-Archives-2019--t-.csv");
  EXPECT_EQ(cheminManifeste("/d", ""), "/d/.sorvane/lot-sans-nom.csv");
  EXPECT_EQ(cheminManifeste("/d/", "a_B-9"), "/d/.sorvane/lot-a_B-9.csv");
  EXPECT_EQ(cheminRetours("/d"), "/d/.sorvane/retours.csv");
}

TEST_F(Manifestes, EnTeteUneFoisEtLignesSynchronisees) {
  Operations avant = operations;
  int syncs = 0;
  // Counts the syncs and passes them on through the saved copy; calling operations.Synchroniser
  // here would call this lambda again without end.
  operations.Synchroniser = [&](int fd) { ++syncs; return avant.Synchroniser(fd); };
  for (int tour = 0; tour < 2; ++tour) {
    auto m = ouvrirManifeste(dest(), "Lot A");
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE((*m)->ajouter("/arch/x", tour ? "" : "abc", "Lot A", "marie", fichier(1042 + tour, "=SOMME(A1).xlsx")));
    ASSERT_TRUE((*m)->fermer());
    ASSERT_TRUE((*m)->fermer());  // a second close does nothing
  }
  operations = avant;
  // One line per round gives two syncs. The header's own fsync is a direct system call and does
  // not show in this count.
  EXPECT_EQ(syncs, 2);
  std::string s = lire(cheminManifeste(dest(), "Lot A"));
  ASSERT_EQ(s.rfind(kEnTete, 0), 0u) << s;
  auto l = lignes(s.substr(kEnTete.size()));
  ASSERT_EQ(l.size(), 2u) << s;
  // The name starting with "=" gets a leading apostrophe so that a spreadsheet does not run it as
  // a formula, while the path, which starts with "/", is left as it is. Only the start of the line
  // is compared because the last cell is the current time.
  EXPECT_EQ(l[0].rfind("sorvane-1042;'=SOMME(A1).xlsx;/partage/=SOMME(A1).xlsx;/arch/x;42;0001-01-01;abc;facture;"
                       "durée échue;Lot A;marie;",
                       0),
            0u)
      << l[0];
  EXPECT_NE(l[1].find(";42;0001-01-01;;facture;"), std::string::npos) << l[1];  // empty hash stays empty
  EXPECT_EQ(s.find('\r'), std::string::npos);
}

// Covers an empty file, a header cut at 40 bytes, and foreign content. "hello" is shorter than the
// header but is not its beginning, so it is kept and the new line follows it directly, without a
// line break between them.
TEST_F(Manifestes, ReparationDeLEnTete) {
  struct Cas { std::string avant; std::string attenduDebut; } cas[] = {
      {"", kEnTete},
      {kEnTete.substr(0, 40), kEnTete},
      {"hello", "hello"},
  };
  for (const auto& c : cas) {
    fs::create_directories(d_ / ".sorvane");
    std::string p = cheminManifeste(dest(), "l");
    { std::ofstream(p, std::ios::binary | std::ios::trunc) << c.avant; }
    auto m = ouvrirManifeste(dest(), "l");
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->ajouter("/a/f", "", "l", "qui", fichier(7, "f")));
    ASSERT_TRUE((*m)->fermer());
    std::string s = lire(p);
    EXPECT_EQ(s.rfind(c.attenduDebut + "sorvane-7;f;", 0), 0u) << s;
    fs::remove(p);
  }
}

// Cells containing the separator are put in quotes, and those starting with "-" or "@" get an
// apostrophe, as with "=".
TEST_F(Manifestes, CellulesCitees) {
  auto m = ouvrirManifeste(dest(), "l");
  ASSERT_TRUE(m);
  auto f = fichier(3, " espace;point");
  f.Motif = "-moins";
  ASSERT_TRUE((*m)->ajouter("/a", "", "l", "@qui", f));
  ASSERT_TRUE((*m)->fermer());
  auto s = lire(cheminManifeste(dest(), "l"));
  EXPECT_NE(s.find("sorvane-3;\" espace;point\";\"/partage/ espace;point\";/a;42;0001-01-01;;facture;'-moins;l;'@qui;"),
            std::string::npos)
      << s;
}

TEST_F(Manifestes, EchecDeSynchronisationRemonte) {
  Operations avant = operations;
  operations.Synchroniser = [](int) -> Resultat<void> { return echec("fsync refusé"); };
  auto m = ouvrirManifeste(dest(), "l");
  // Opening succeeds although syncing is made to fail, because the header does not go through the
  // replaced operation. The failure appears at the first line added.
  ASSERT_TRUE(m);
  auto r = (*m)->ajouter("/a", "", "l", "q", fichier(1, "f"));
  // Restored before the assertions on r, since a failing ASSERT leaves the test at once and would
  // pass the replaced operation on to the next tests.
  operations = avant;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fsync refusé");
}

TEST_F(Manifestes, RetoursRouvertsSansSecondEnTete) {
  Retours r(dest());
  ASSERT_TRUE(r.fermer());  // never opened
  auto f = fichier(9, "doc.txt");
  f.Chemin = "/retour/doc.txt";
  f.LotID = 12;
  ASSERT_TRUE(r.noter("/arch/doc.txt", "paul", f));
  ASSERT_TRUE(r.fermer());
  ASSERT_TRUE(r.noter("/arch/doc.txt", "paul", f));
  ASSERT_TRUE(r.fermer());
  auto l = lignes(lire(cheminRetours(dest())));
  // One header and two entries: the second noter reopened the file and found its header complete.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "\xEF\xBB\xBFreference;nom;chemin_archive;chemin_retour;lot;rendu_par;rendu_le");
  EXPECT_EQ(l[1].rfind("sorvane-9;doc.txt;/arch/doc.txt;/retour/doc.txt;12;paul;", 0), 0u) << l[1];
}

TEST_F(Manifestes, ModeDEmploiRemplace) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(preparerDossierManifeste((d_ / ".sorvane").string()));
  std::vector<std::string> noms;
  for (auto& e : fs::directory_iterator(d_ / ".sorvane")) noms.push_back(e.path().filename().string());
  // The second round replaces the read-me, and the exact list shows that no partial file stays
  // behind.
  EXPECT_EQ(noms, std::vector<std::string>{"LISEZ-MOI.txt"});
  auto s = lire((d_ / ".sorvane" / "LISEZ-MOI.txt").string());
  EXPECT_EQ(s.rfind("\xEF\xBB\xBF", 0), 0u);
  for (const char* t : {"REMETTRE UN FICHIER EN PLACE SANS AUCUN LOGICIEL", "VÉRIFIER QU'UN FICHIER EST INTACT",
                        "LES FICHIERS DÉJÀ REPARTIS", "certutil -hashfile", "sha256sum", "--empreintes=false"})
    EXPECT_NE(s.find(t), std::string::npos) << t;
}

// A plain file takes the folder's name, so preparation fails before any CSV is opened. The prefix
// checked is the one preparerDossierManifeste adds, which ouvrirManifeste passes on unchanged.
TEST_F(Manifestes, DossierImpossible) {
  std::ofstream((d_ / ".sorvane").string()) << "x";  // a file where the folder should be
  auto m = ouvrirManifeste(dest(), "l");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message().rfind("dossier des bordereaux : ", 0), 0u) << m.error().message();
}

}  // namespace
}  // namespace sorvane::archive
