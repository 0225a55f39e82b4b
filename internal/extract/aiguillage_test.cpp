// The dispatch: extensions and categories, the HTML sniffing, the choice of
// reader by signature and extension, the crash net and the compound-file routing.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "extract/lecteurs.h"

namespace sorvane::extract {
namespace {

using namespace std::string_literals;

// The lookup wants the extension with its dot and already in lower case: ".PDF" comes back as
// catInconnue, as an unknown or empty extension does, so a caller has to fold case first.
TEST(Categorie, Table) {
  const std::vector<std::pair<std::string, categorieFichier>> cas = {
      {".txt", catTexte},     {".sql", catTexte},       {".rtf", catTexte},   {".pptm", catOOXML},
      {".pdf", catPDF},       {".wpd", catOffice97},    {".msg", catOffice97}, {".nef", catImage},
      {".tiff", catImage},    {".m4v", catVideo},       {".aif", catSon},     {".ocx", catProgramme},
      {".so", catProgramme},  {".tgz", catArchive},     {".gz", catArchive},  {".edb", catBase},
      {".pst", catBase},      {".otg", catODF},         {".xyz", catInconnue}, {"", catInconnue},
      {".PDF", catInconnue},
  };
  for (const auto& [ext, cat] : cas) EXPECT_EQ(categorie(ext), cat) << ext;
}

// The sniff skips leading blanks and a byte order mark and ignores case, but wants a telling
// start: "<p>" alone is refused and passes only with the Office namespace in the head. Text before
// the first tag, as in "texte <html>", rules HTML out.
TEST(SembleHTML, Table) {
  const std::vector<std::pair<std::string, bool>> cas = {
      {" \t\r\n\xef\xbb\xbf<!DOCTYPE HTML><html>", true},
      {"<HTML><body>", true},
      {"<Table border=1>", true},
      {"<?XML version=\"1.0\"?>", true},
      {"<p>xmlns:o=\"urn:schemas-microsoft-com:office:office\"", true},
      {"<p>bonjour</p>", false},
      {"texte <html>", false},
      {"", false},
  };
  for (const auto& [tete, attendu] : cas) EXPECT_EQ(sembleHTML(octetsDe(tete)), attendu) << tete;
}

// Reader slots that only say which reader was chosen, and with which extension.
model::Extrait marque(std::string quoi) {
  model::Extrait e;
  e.Texte = std::move(quoi);
  e.Extractible = true;
  return e;
}
model::Extrait pdf(const Source&, std::int64_t, int) { return marque("[pdf]"); }
model::Extrait pst(const Source&, std::int64_t, int) { return marque("[pst]"); }
model::Extrait odf(const Source&, std::int64_t, int) { return marque("[odf]"); }
model::Extrait oleMarque(const Source&, std::int64_t, int) { return marque("[ole]"); }
// The received extension goes into the mark because the dispatch may pass on another one than the
// file's: a ZIP named .xls shows as "[ooxml .xlsx]".
model::Extrait ooxml(const Source&, std::int64_t, std::string_view ext, int) {
  return marque("[ooxml " + std::string(ext) + "]");
}

// Slots are filled by position. Four of these readers share one signature, so swapping two would
// still compile and show only as wrong marks in the table of cases.
const Branchements kMarques{&pdf, &pst, &ooxml, &odf, &oleMarque, {}};

// The answer of the dispatch for a content under an extension: the chosen
// reader's mark, the text read, or the reason code.
std::string aiguillerVers(const Branchements& b, const std::string& contenu, std::string_view ext) {
  SourceMemoire s(contenu);
  // The head stops at 512 bytes, or at the whole content when shorter. The case with 512 'x'
  // before "%PDF-1.4" relies on this: the signature lies just past the head, and the .pdf answers
  // "corrompu".
  auto tete = octetsDe(contenu).first(std::min<std::size_t>(contenu.size(), 512));
  auto e = aiguiller(b, s, s.taille(), ext, tete, 1000);
  EXPECT_EQ(e.Extractible, !e.Texte.empty());
  return e.Extractible ? e.Texte : e.Raison;
}

TEST(Aiguiller, ParSignatureEtExtension) {
  const std::string zip = "PK\x03\x04"s + std::string(60, '\0');
  // Four signature bytes and 26 zeros fill the 30 bytes of a ZIP local header, so the entry name
  // "mimetype" starts at offset 30 with its content right after it.
  const std::string odt = "PK\x03\x04"s + std::string(26, '\0') + "mimetypeapplication/vnd.oasis.opendocument.text";
  const std::string compose = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"s + std::string(100, '\0');
  // The literal is split because "\x7fE" would take the E as one more hexadecimal digit.
  const std::string binaire = "\x7f" "ELF\x02\x01\x01"s + std::string(40, '\0');
  struct Cas {
    std::string contenu;
    std::string ext;
    std::string attendu;
  };
  // Under .txt and .docx a PDF signature wins over the extension. A ZIP under an old Office name
  // goes to the package reader: .xls becomes .xlsx and .ppt becomes .pptx, while .pps and .xlt
  // fall back to .docx. The same bytes can give different reasons: the ELF head is "ancien" under
  // .doc, "programme" under .so and "binaire" without extension.
  const std::vector<Cas> cas = {
      {"abc", ".txt", "abc"},
      {"texte puis %PDF-1.4", ".txt", "[pdf]"},
      {"%PDF-1.7", ".docx", "[pdf]"},
      {std::string(512, 'x') + "%PDF-1.4", ".pdf", "corrompu"},
      {"{\\rtf1 Bonjour}", ".doc", "Bonjour"},
      {"{\\rtf1 Bonjour}", ".inconnue", "Bonjour"},
      {"!BDN" + std::string(20, '\0'), ".pst", "[pst]"},
      {"!BDN", ".bin", "[pst]"},
      {"pas une boîte", ".pst", "base"},
      {"<p>Bonjour</p>", ".html", "Bonjour"},
      {compose, ".docx", "[ole]"},
      {zip, ".docx", "[ooxml .docx]"},
      {zip, ".xlsm", "[ooxml .xlsm]"},
      {"du texte", ".docx", "corrompu"},
      {"PK\x03", ".docx", "corrompu"},
      {compose, ".doc", "[ole]"},
      {zip, ".xls", "[ooxml .xlsx]"},
      {zip, ".ppt", "[ooxml .pptx]"},
      {zip, ".pps", "[ooxml .docx]"},
      {zip, ".xlt", "[ooxml .docx]"},
      {odt, ".doc", "[odf]"},
      {"MIME-Version: 1.0\r\n", ".doc", "format"},
      {"<html><body>Salut</body></html>", ".doc", "Salut"},
      {"un document en texte", ".doc", "un document en texte"},
      {binaire, ".doc", "ancien"},
      {"x", ".tif", "scan"},
      {"x", ".tiff", "scan"},
      {"\x89PNG\r\n\x1a\n", ".png", "image"},
      {"x", ".mkv", "video"},
      {"x", ".flac", "son"},
      {binaire, ".so", "programme"},
      {zip, ".gz", "archive"},
      {zip, ".zip", "archive"},
      {"x", ".sqlite", "base"},
      {odt, ".odt", "[odf]"},
      {zip, ".ods", "[odf]"},
      {"du texte", ".odt", "corrompu"},
      {zip, ".inconnue", "archive"},
      {odt, ".inconnue", "[odf]"},
      {compose, "", "[ole]"},
      {"Lisez-moi\n", "", "Lisez-moi"},
      {binaire, "", "binaire"},
  };
  for (const auto& c : cas) EXPECT_EQ(aiguillerVers(kMarques, c.contenu, c.ext), c.attendu) << c.ext << " " << c.contenu;
}

TEST(Aiguiller, UnLecteurAbsentDonneFormat) {
  const Branchements aucun;
  EXPECT_EQ(aiguillerVers(aucun, "%PDF-1.4", ".pdf"), "format");
  EXPECT_EQ(aiguillerVers(aucun, "PK\x03\x04"s + std::string(40, '\0'), ".docx"), "format");
  EXPECT_EQ(aiguillerVers(aucun, "\xd0\xcf\x11\xe0"s + std::string(40, '\0'), ".doc"), "format");
  EXPECT_EQ(aiguillerVers(aucun, "!BDN", ".pst"), "format");
}

// A source whose reads fail with whatever a broken reader could raise.
template <class Faute>
class SourceFautive final : public Source {
 public:
  std::size_t lireA(std::span<std::uint8_t>, std::int64_t) const override { throw Faute(); }
  std::int64_t taille() const override { return 10; }
};

// Derives from nothing, so a handler for std::exception misses it, although it would catch
// std::bad_alloc.
struct FauteQuelconque {};

TEST(SousFilet, UnDefautDeLecteurDonneCorrompu) {
  const SourceFautive<std::bad_alloc> memoire;
  const SourceFautive<FauteQuelconque> quelconque;
  for (const Source* s : std::initializer_list<const Source*>{&memoire, &quelconque}) {
    // The head handed over is readable text and the size agrees with taille(), so the throwing
    // read is what leads to "corrompu".
    auto e = sousFilet(*s, 10, ".txt", octetsDe("abc"), 100);
    EXPECT_EQ(e.Raison, "corrompu");
    EXPECT_FALSE(e.Extractible);
    EXPECT_EQ(e.Texte, "");
  }
}

// A compound file seen through its root entries only.
struct FauxOLE {
  std::vector<std::string> noms;
  // Entries are numbered from 1 in list order, as 0 is the root: with {"Workbook", "PowerPoint
  // Document"} the second is 2. Case is ignored; an absent name or another parent gives -1.
  int trouver(int parent, std::string_view nom) const {
    if (parent != 0) return -1;
    for (std::size_t i = 0; i < noms.size(); ++i)
      if (minuscules(noms[i]) == minuscules(nom)) return static_cast<int>(i) + 1;
    return -1;
  }
};
model::Extrait doc(const FauxOLE&, int) { return marque("[doc]"); }
model::Extrait xls(const FauxOLE&, int) { return marque("[xls]"); }
model::Extrait ppt(const FauxOLE&, int) { return marque("[ppt]"); }
model::Extrait msg(const FauxOLE&, int) { return marque("[msg]"); }
const LecteursOLE<FauxOLE> kDocuments{&doc, &xls, &ppt, &msg};

// Rows holding two known names fix the priority: encryption before Word, Word before the workbook,
// the workbook before PowerPoint. A container with none of the known names, or no entry at all,
// gives "format" rather than "corrompu".
TEST(RouterOLE, PremiereRegleQuiS_Applique) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cas = {
      {{"WordDocument", "EncryptionInfo"}, "protege"},
      {{"EncryptedPackage"}, "protege"},
      {{"worddocument", "Workbook"}, "[doc]"},
      {{"Workbook", "PowerPoint Document"}, "[xls]"},
      {{"BOOK"}, "[xls]"},
      {{"PowerPoint Document"}, "[ppt]"},
      {{"__properties_version1.0", "__substg1.0_0037001F"}, "[msg]"},
      {{"\x05SummaryInformation"}, "format"},
      {{}, "format"},
  };
  for (const auto& [noms, attendu] : cas) {
    auto e = routerOLE(FauxOLE{noms}, 100, kDocuments);
    EXPECT_EQ(e.Extractible ? e.Texte : e.Raison, attendu) << attendu;
  }
}

// Both openers ignore their source, so the one-byte content in the test plays no part; only the
// outcome of the opening differs.
Resultat<FauxOLE> ouvrirIllisible(const Source&, std::int64_t) { return echec("conteneur OLE2 illisible"); }
Resultat<FauxOLE> ouvrirWord(const Source&, std::int64_t) { return FauxOLE{{"WordDocument"}}; }

TEST(RouterOLE, ConteneurIllisibleDonneCorrompu) {
  SourceMemoire s("x"s);
  EXPECT_EQ(ouvrirEtRouterOLE<FauxOLE>(s, 1, 100, &ouvrirIllisible, kDocuments).Raison, "corrompu");
  EXPECT_EQ(ouvrirEtRouterOLE<FauxOLE>(s, 1, 100, &ouvrirWord, kDocuments).Texte, "[doc]");
  // A document whose reader is not built in yet.
  EXPECT_EQ(ouvrirEtRouterOLE<FauxOLE>(s, 1, 100, &ouvrirWord, LecteursOLE<FauxOLE>{}).Raison, "format");
}

}  // namespace
}  // namespace sorvane::extract
