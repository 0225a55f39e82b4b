// The extraction entry on files of a temporary folder: each kind of file
// gives its text or its reason, file-system failures give an error, a FIFO
// never blocks, and no extract exceeds its limit or cuts a character.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "extract/extract.h"
#include "extract/controle.h"
#include "extract/lecteurs.h"
#include "plateforme/privilege_test.h"
#include "texte/texte.h"

namespace sorvane::extract {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

class ExtraireFichiers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modele = (fs::temp_directory_path() / "sorvane-extraire-XXXXXX").string();
    ASSERT_NE(::mkdtemp(modele.data()), nullptr);
    dossier_ = modele;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dossier_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::directory_iterator(dossier_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dossier_, ec);
  }
  std::string ecrire(const std::string& nom, const std::string& contenu) {
    const std::string chemin = (dossier_ / nom).string();
    std::ofstream(chemin, std::ios::binary) << contenu;
    return chemin;
  }
  fs::path dossier_;
};

std::string utf16le(std::u16string_view s) {
  std::string o;
  for (char16_t c : s) o += static_cast<char>(c & 0xFF), o += static_cast<char>(c >> 8);
  return o;
}

TEST_F(ExtraireFichiers, ChaqueGenreDeFichier) {
  const std::string elf = "\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3e\0"s + std::string(200, '\x01');
  struct Cas {
    std::string nom;
    std::string contenu;
    std::string texte;
    std::string raison;
  };
  const std::vector<Cas> cas = {
      {"utf16.txt", utf16le(u"Relevé de compte\r\nMars"), "Relev\xc3\xa9 de compte Mars", ""},
      {"ansi.txt", "Caf\xe9 cr\xe8me \x80 5\r\n\x9c" "uvre", "Caf\xc3\xa9 cr\xc3\xa8me \xe2\x82\xac 5 \xc5\x93uvre", ""},
      {"utf8.txt", "D\xc3\xa9j\xc3\xa0 vu\n\n\tfin \xef\xac\x81n", "D\xc3\xa9j\xc3\xa0 vu fin fin", ""},
      {"NOTE.TXT", "Majuscules", "Majuscules", ""},
      {"page.html",
       "<!DOCTYPE html><html><head><style>body{color:red}</style><script>var x='secret';</script></head>"
       "<body><h1>Facture</h1><p>Montant&nbsp;: 12&euro;</p><!-- note --></body></html>",
       "Facture Montant : 12\xe2\x82\xac", ""},
      {"lettre.rtf",
       "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}{\\*\\generator Riched20 10.0;}"
       "\\uc1 Ch\\'e8re cliente,\\par le d\\u233?p\\u244?t est fait.}",
       "Ch\xc3\xa8re cliente, le d\xc3\xa9p\xc3\xb4t est fait.", ""},
      {"image.png", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"s, "", "image"},
      {"x.so", elf, "", "programme"},
      {"x", elf, "", "binaire"},
      {"vide.txt", "", "", "vide"},
      {"court.txt", "abc", "abc", ""},
      {"faux.pdf", "pas un PDF", "", "corrompu"},
  };
  for (const auto& c : cas) {
    auto r = Extraire(ecrire(c.nom, c.contenu), 1000);
    EXPECT_FALSE(r.erreur.has_value()) << c.nom;
    EXPECT_EQ(r.extrait.Texte, c.texte) << c.nom;
    EXPECT_EQ(r.extrait.Raison, c.raison) << c.nom;
    EXPECT_EQ(r.extrait.Extractible, !c.texte.empty()) << c.nom;
  }
}

TEST_F(ExtraireFichiers, DossierSansErreur) {
  fs::create_directory(dossier_ / "sous.dossier");
  auto r = Extraire((dossier_ / "sous.dossier").string(), 1000);
  EXPECT_EQ(r.extrait.Raison, "dossier");
  EXPECT_FALSE(r.extrait.Extractible);
  EXPECT_FALSE(r.erreur.has_value());
}

TEST_F(ExtraireFichiers, FichierAbsentDonneLectureImpossible) {
  const std::string chemin = (dossier_ / "absent.txt").string();
  auto r = Extraire(chemin, 1000);
  EXPECT_EQ(r.extrait.Raison, "lecture_impossible");
  ASSERT_TRUE(r.erreur.has_value());
  EXPECT_EQ(r.erreur->numeroSysteme(), ENOENT);
  EXPECT_EQ(r.erreur->message(), "stat " + chemin + " : " + texteSysteme(ENOENT));
}

TEST_F(ExtraireFichiers, FifoNeBloquePas) {
  const std::string chemin = (dossier_ / "tube.txt").string();
  ASSERT_EQ(::mkfifo(chemin.c_str(), 0644), 0);
  // Without a writer, an open or a read of the FIFO would block this test for ever.
  auto r = Extraire(chemin, 1000);
  EXPECT_EQ(r.extrait.Raison, "lecture_impossible");
  ASSERT_TRUE(r.erreur.has_value());
  EXPECT_EQ(r.erreur->message(), "stat " + chemin + " : pas un fichier ordinaire");
}

// The reason, the text and the errno of an extraction run without privilege
// (as nobody when the tests run as root, who reads everything).
std::string extraireSansPrivilege(const std::string& chemin) {
  return plateforme::sansPrivilege([&] {
    auto r = Extraire(chemin, 1000);
    return r.extrait.Raison + " texte=" + texte::q(r.extrait.Texte) +
           " errno=" + (r.erreur ? std::to_string(r.erreur->numeroSysteme()) : "aucun");
  });
}

TEST_F(ExtraireFichiers, FichierInterditDonneAcces) {
  ASSERT_EQ(::chmod(dossier_.c_str(), 0755), 0);
  const std::string chemin = ecrire("secret.txt", "confidentiel");
  ASSERT_EQ(::chmod(chemin.c_str(), 0), 0);
  EXPECT_EQ(extraireSansPrivilege(chemin), "acces texte=\"\" errno=" + std::to_string(EACCES));
}

TEST_F(ExtraireFichiers, DossierInterditDonneAcces) {
  ASSERT_EQ(::chmod(dossier_.c_str(), 0755), 0);
  fs::create_directory(dossier_ / "ferme");
  const std::string chemin = ecrire("ferme/note.txt", "texte");
  ASSERT_EQ(::chmod((dossier_ / "ferme").c_str(), 0), 0);
  EXPECT_EQ(extraireSansPrivilege(chemin), "acces texte=\"\" errno=" + std::to_string(EACCES));
}

TEST_F(ExtraireFichiers, LimiteNulleOuNegativeVaut4000) {
  std::string t;
  while (t.size() < 20000) t += "mot \xc3\xa9t\xc3\xa9 ";
  const std::string chemin = ecrire("long.txt", t);
  for (int limite : {0, -5}) {
    auto r = Extraire(chemin, limite);
    EXPECT_LE(r.extrait.Texte.size(), 4000u);
    EXPECT_GE(r.extrait.Texte.size(), 3990u);
  }
  EXPECT_LE(Extraire(chemin, 100).extrait.Texte.size(), 100u);
}

// Whatever the bytes and the extension, an extract stays within its limit,
// is valid UTF-8 on one line, and the dispatch never crashes.
TEST(ExtraireRobustesse, OctetsAleatoires) {
  std::mt19937 gen(20261215);
  const std::vector<std::string> exts = {".txt", ".rtf", ".html", ".doc", ".docx", ".odt", ".pdf", ".pst", "", ".xyz"};
  const std::vector<std::string> debuts = {"", "{\\rtf1 ", "<html>", "\xff\xfe", "\xef\xbb\xbf", "PK\x03\x04",
                                           "\xd0\xcf\x11\xe0", "%PDF-1.4 ", "MIME-Version:"};
  const std::string alphabet = "{}\\'*uc0123456789abef-_~ <>&;#\r\n\t\x00\x80\x9c\xc3\xa9\xe2\x82\xac\xef\xac\x81\xf0\x9f"s;
  for (int i = 0; i < 3000; ++i) {
    std::string contenu = debuts[gen() % debuts.size()];
    const std::size_t n = gen() % 300;
    for (std::size_t k = 0; k < n; ++k)
      contenu += gen() % 4 ? alphabet[gen() % alphabet.size()] : static_cast<char>(gen());
    const int limite = 1 + static_cast<int>(gen() % 120);
    SourceMemoire s(contenu);
    auto tete = octetsDe(contenu).first(std::min<std::size_t>(contenu.size(), 512));
    const std::string ext = exts[gen() % exts.size()];
    auto e = sousFilet(s, s.taille(), ext, tete, limite);
    ASSERT_EQ(defautExtrait(e, limite), "");
    ASSERT_TRUE(memeExtrait(e, sousFilet(s, s.taille(), ext, tete, limite)));
  }
}

}  // namespace
}  // namespace sorvane::extract
