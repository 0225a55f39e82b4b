// The "rapport" command run as a user would over a small scanned share: the
// console summary, the two files with the cost hint, an unreadable cost file,
// and an HTML path that cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "programme.h"

namespace {

namespace fs = std::filesystem;

// Prepares a scanned share with one pair of duplicates, then runs the report with different output
// options and compares the console, the files and the error stream. The fixture runs scan before
// doublons, since duplicates are looked for among the files already in the index. No file is
// qualified, so the archiving figures stay at zero. Outputs and cost files are placed next to the
// share, not inside it.
class Rapport : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("rapport-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    racine = (base_ / "partage").string();
    index = (base_ / "X.db").string();
    // Sizes are 43, 50, 50 and 6 bytes, which gives the 149 bytes expected in the summary and in
    // the table. Changing a text here changes those figures.
    ecrire("compta/facture-2023.txt", "facture numero 2023-001, montant 1200 euros");
    // The name reads as a spreadsheet formula on purpose, so the table has a cell to neutralise;
    // the copy in archives makes it a duplicate.
    ecrire("compta/=SOMME(A1).txt", "deux fois le meme contenu, assez long pour compter");
    ecrire("archives/=SOMME(A1).txt", "deux fois le meme contenu, assez long pour compter");
    ecrire("note.txt", "courte");
    auto scan = lancer({"scan", "--racine", racine, "--index", index});
    // A fatal failure during set-up makes the framework skip the test body, so no report is judged
    // on an index that was not filled.
    ASSERT_EQ(scan.code, 0) << scan.erreurs;
    // The minimum size is lowered to one byte so that a pair of 50-byte files is taken into
    // account.
    auto doublons = lancer({"doublons", "--index", index, "--taille-min", "1"});
    ASSERT_EQ(doublons.code, 0) << doublons.erreurs;
  }
  void TearDown() override { fs::remove_all(base_); }

  void ecrire(const std::string& rel, const std::string& contenu) {
    fs::path p = fs::path(racine) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenu;
  }
  std::string chemin(const std::string& nom) const { return (base_ / nom).string(); }
  // Reads raw bytes, so the byte order mark and the line endings can be checked exactly. A missing
  // file gives an empty string, which the callers' checks on the beginning then reject.
  static std::string lire(const std::string& chemin) {
    std::ifstream in(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path base_;
  std::string racine, index;
};

// Expected after the list of written files when no storage price is known. It begins with an empty
// line and is compared in full, spacing included.
constexpr const char* kIndication =
    "\nAucune économie n'est chiffrée : le prix du stockage actuel n'est pas connu.\n"
    "Il se lit sur la facture du client, et s'écrit dans un fichier JSON :\n"
    "  {\"actuel_nom\":\"stockage supplémentaire Microsoft 365\",\"actuel_to_an\":2200,\n"
    "   \"actuel_facture_au_volume\":true,\"archive_nom\":\"OVHcloud Cold Archive\",\"archive_to_an\":15.6}\n"
    "puis : sorvane rapport --cout ce-fichier.json --html rapport.html\n";

TEST_F(Rapport, ResumeSurLaConsoleSansFichier) {
  auto e = lancer({"rapport", "--index", index, "--cout", chemin("absent.json"), "--client", "X"});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(e.erreurs, "");  // --cout is not read without a file to write
  // The whole output is compared, so any extra line fails the test. The files have just been
  // written, hence 0 % unmodified for five years. The std::string in the middle is needed because
  // two string literals cannot be joined with +.
  const std::string attendu =
      "\n  CE QUE CONTIENT VOTRE SERVEUR\n"
      "  ─────────────────────────────\n"
      "  Fichiers analysés            4\n"
      "  Volume total                 " + std::string("149 o") + "\n"
      "  Non modifiés depuis 5 ans    0 %\n"
      "\n"
      "  Proposé à l'archivage        0 fichiers, 0 o\n"
      "  Données personnelles         0  (restent sur place)\n"
      "  Dépendants d'une application 0  (ne se déplacent pas seuls)\n"
      "  À décider                    0  (sous le seuil, ou sans texte)\n"
      "  Sans texte exploitable       0\n"
      "\n"
      "  Rien n'est proposé à l'archivage. Si l'inventaire est fait, c'est que\n"
      "  les fichiers sont trop récents ou encore sous obligation de conservation.\n";
  EXPECT_EQ(e.sortie, attendu);
}

TEST_F(Rapport, PageEtCSVAvecLIndicationDuCout) {
  const std::string html = chemin("r.html"), csv = chemin("r.csv");
  auto e = lancer({"rapport", "--index", index, "--html", html, "--csv", csv, "--client",
                   "<script>alert(1)</script>", "--serveur", "srv"});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  // The page is announced before the table, and the hint comes last because no cost file was
  // given.
  EXPECT_EQ(e.sortie, "Écrit : " + html + "\nÉcrit : " + csv + "\n" + kIndication);

  const std::string page = lire(html);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // The page must hold no script element at all, neither its own nor one brought in by the client
  // name; the next check makes sure the name is still shown, in escaped form.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find(R"(<svg class="donut")"), std::string::npos);

  const std::string tableau = lire(csv);
  // The three leading bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise
  // the encoding of the accented headings.
  ASSERT_TRUE(tableau.starts_with("\xEF\xBB\xBF" "section;libellé;fichiers;octets;détail\n"));
  // The client name stays as typed here: HTML escaping belongs to the page only. The leading line
  // break in the pattern ties the match to the start of a row.
  EXPECT_NE(tableau.find("\nserveur;srv;4;149;<script>alert(1)</script>\n"), std::string::npos) << tableau;
  // Sections with nothing to say are left out rather than written empty; the cost one is absent
  // because no price was supplied.
  EXPECT_EQ(tableau.find("\nmode;"), std::string::npos);
  EXPECT_EQ(tableau.find("\npropriétaire;"), std::string::npos);  // one owner
  EXPECT_EQ(tableau.find("\ncoût;"), std::string::npos);
  // The duplicate's name begins with "=": its cell carries the guard.
  EXPECT_NE(tableau.find("\ndoublon;'=SOMME(A1).txt;2;50;"), std::string::npos) << tableau;
  // Rows end with a plain line feed, on every line of the table.
  EXPECT_EQ(tableau.find('\r'), std::string::npos);
}

TEST_F(Rapport, FichierDeCoutIlisibleIgnore) {
  const std::string csv = chemin("r.csv");
  auto e = lancer({"rapport", "--index", index, "--csv", csv, "--cout", chemin("absent.json")});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(e.erreurs.starts_with("politique de coût ignorée : ")) << e.erreurs;
  // A single warning line, and the exit code stays 0: a bad cost file costs the user the savings
  // estimate, not the report.
  EXPECT_EQ(std::count(e.erreurs.begin(), e.erreurs.end(), '\n'), 1) << e.erreurs;
  EXPECT_TRUE(e.sortie.starts_with("Écrit : " + csv + "\n"));
  EXPECT_TRUE(fs::exists(csv));

  // A readable cost file: the price is known, no hint.
  std::ofstream(chemin("cout.json")) << R"({"actuel_to_an":2200,"actuel_facture_au_volume":true})";
  auto connu = lancer({"rapport", "--index", index, "--csv", csv, "--cout", chemin("cout.json")});
  ASSERT_EQ(connu.code, 0) << connu.erreurs;
  // Exact equality here, where the earlier check looked at the beginning only: this is what proves
  // the hint is gone.
  EXPECT_EQ(connu.sortie, "Écrit : " + csv + "\n");
}

TEST_F(Rapport, PageImpossibleACreerRienDEcrit) {
  const std::string csv = chemin("r.csv");
  // The folder "manque" does not exist, so the page cannot be created. The table's path is valid,
  // yet it must not be written either, so the user is never left with half a report.
  auto e = lancer({"rapport", "--index", index, "--html", chemin("manque/r.html"), "--csv", csv});
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(e.erreurs.starts_with("erreur : création de " + chemin("manque/r.html") + " : ")) << e.erreurs;
  EXPECT_EQ(e.sortie, "");
  EXPECT_FALSE(fs::exists(csv));
}

// A link or a FIFO planted at the output path is refused (the FIFO without waiting for
// a reader) and the link's target left whole.
TEST_F(Rapport, UnLienOuUnTubeALaPlaceDeLaPageEstRefuse) {
  const std::string victime = chemin("victime.txt");
  std::ofstream(victime) << "à garder";
  fs::create_symlink(victime, chemin("lien.html"));
  ASSERT_EQ(::mkfifo(chemin("tube.html").c_str(), 0600), 0);
  // An empty reason means that only the common beginning of the message is checked, which is the
  // case for the pipe.
  const struct {
    std::string nom, motif;
  } cas[] = {{"lien.html", "lien symbolique, qui n'est pas suivi\n"}, {"tube.html", ""}};
  for (const auto& c : cas) {
    auto e = lancer({"rapport", "--index", index, "--html", chemin(c.nom)});
    EXPECT_EQ(e.code, 1) << c.nom;
    EXPECT_TRUE(e.erreurs.starts_with("erreur : création de " + chemin(c.nom) + " : " + c.motif)) << e.erreurs;
  }
  // Reading the target back shows that the refusal came before any truncation, which a message
  // alone would not prove.
  std::ifstream f(victime);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "à garder");
}

}  // namespace
