// The OOXML and OpenDocument package readers on packages built here: part
// choice and order, element sets, the bomb guard and the declared-size bounds,
// encrypted packages, and the raw-text cap.
#include "extract/ooxml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/lecteurs.h"
#include "extract/zip_essai.h"

namespace sorvane::extract {
namespace {

using essai::Piece;
using essai::zipper;

Brut ooxml(const std::string& z, std::string_view ext, int limite = 4000) {
  // The source lives for this call alone; the result can outlast it because Brut owns its text and
  // its reason is a static code.
  SourceMemoire s(z);
  return brutOOXML(s, s.taille(), ext, limite);
}

Brut odf(const std::string& z, int limite = 4000) {
  SourceMemoire s(z);
  return brutODF(s, s.taille(), limite);
}

// The raw text with runs of spaces folded and the ends trimmed, to compare words.
std::string mots(const std::string& s) {
  std::string r;
  // A space is only remembered here and written before the next other character, so leading and
  // trailing ones vanish: "  a  b " gives "a b". Tabs and line breaks are kept as they are.
  bool blanc = false;
  for (char c : s) {
    if (c == ' ') {
      blanc = true;
      continue;
    }
    if (blanc && !r.empty()) r += ' ';
    blanc = false;
    r += c;
  }
  return r;
}

std::string document(const std::string& corps) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"urn:w\" xmlns:wp=\"urn:wp\"><w:body>" +
         corps + "</w:body></w:document>";
}

std::string diapo(const std::string& texte) {
  return "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + texte +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

std::string diaporama(int n) {
  // The first entry belongs to no slide, so it must add nothing to the words read.
  std::vector<Piece> p{{"[Content_Types].xml", "<Types/>"}};
  for (int i = 1; i <= n; ++i) {
    std::string s = std::to_string(i);
    p.push_back({"ppt/slides/slide" + s + ".xml", diapo("s" + s)});
    // The text "rels" sits in a t element on purpose: if the choice of parts ever took these
    // entries, the word would show up in the expected strings.
    p.push_back({"ppt/slides/_rels/slide" + s + ".xml.rels", "<Relationships><t>rels</t></Relationships>"});
  }
  return zipper(p);
}

TEST(TexteXML, ElementsEtSeparateurs) {
  // "Bon" and "jour" sit in two runs of one paragraph, and r is no separator, so they must join
  // into one word. The third paragraph mixes an attribute and a field instruction, both left out,
  // with an m:t that is kept because the prefix plays no part in the match.
  std::string xml = document(
      "<w:p><w:r><w:t>Bon</w:t></w:r><w:r><w:t xml:space=\"preserve\">jour</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>un</w:t><w:tab/><w:t>deux</w:t><w:br/><w:t>trois</w:t></w:r></w:p>"
      "<w:p><w:r><wp:docPr descr=\"texte alternatif\"/><w:instrText>PAGE</w:instrText><m:t>x</m:t></w:r></w:p>");
  const std::string_view textes[] = {"t"};
  const std::string_view seps[] = {"p", "br", "tab"};
  // Starting from a filled string shows that the walk appends; the space after "deja" comes from
  // the opening of the first p.
  std::string r = "deja";
  texteXML(essai::remplisseur(xml), textes, seps, r, 1000);
  EXPECT_EQ(mots(r), "deja Bonjour un deux trois x");
}

TEST(TexteXML, ErreurGardeCeQuiPrecede) {
  // The unknown entity is kept as written and the walk goes on, but the bare "<" in "a < b" is an
  // XML error: what came before it stays and "perdu" is not reached.
  std::string xml = "<w:p><w:t>avant &inconnue; fin</w:t></w:p><w:p><w:t>a < b</w:t></w:p><w:t>perdu</w:t>";
  const std::string_view textes[] = {"t"};
  const std::string_view seps[] = {"p"};
  std::string r;
  texteXML(essai::remplisseur(xml), textes, seps, r, 1000);
  EXPECT_EQ(mots(r), "avant &inconnue; fin a");
}

TEST(Bombe, TailleDeclarees) {
  // Each bound is tried on both sides. 1048576 / 104 is over 10000 but the size is not above 1
  // MiB, so the ratio is not judged; 2097152 / 2097 is a little over 1000 and integer division
  // brings it back to 1000, which is allowed.
  struct {
    std::uint64_t taille, compresse;
    bool bombe;
  } cas[] = {
      {2097152, 1024, true},        // 2 MiB from 1 KiB
      {1048576, 104, false},        // exactly 1 MiB, ten thousand to one
      {1048577, 1047, true},        // just over 1 MiB, over 1000 to 1
      {1048577, 1048, false},       // integer quotient 1000
      {2097152, 2097, false},       // quotient exactly 1000
      {16777216, 0, false},         // compressed size 0: the 16 MiB bound alone
      {16777217, 0, true},
      {16777217, 16777217, true},   // over 16 MiB whatever the ratio
      {0, 0, false},
  };
  for (const auto& c : cas) {
    EntreeZip e;
    e.taille = c.taille;
    e.compresse = c.compresse;
    EXPECT_EQ(bombe(e), c.bombe) << c.taille << "/" << c.compresse;
  }
}

TEST(OOXML, DiapositivesDansLOrdreDesNoms) {
  // Names sort as bytes, not as numbers: "slide1.xml" comes before "slide10.xml" because "." is
  // below "0", and "slide10.xml" comes before "slide2.xml" because "1" is below "2".
  EXPECT_EQ(mots(ooxml(diaporama(12), ".pptx").texte), "s1 s10 s11 s12 s2 s3 s4 s5 s6 s7 s8 s9");
  // Thirty slides meet the limit of 24 parts after sorting: s1, s10 to s19, s2, s20 to s29, s3 and
  // s30 make 24, so s4 to s9 are left out.
  EXPECT_EQ(mots(ooxml(diaporama(30), ".pptm").texte),
            "s1 s10 s11 s12 s13 s14 s15 s16 s17 s18 s19 s2 s20 s21 s22 s23 s24 s25 s26 s27 s28 s29 s3 s30");
}

TEST(OOXML, ClasseurChainesPartageesPuisFeuilles) {
  // The entries are written in the reverse of the expected order, so the result depends on the
  // choice and the sort rather than on the archive. Numbers and formulas lie in v and f elements,
  // which are not text elements, so 42, 0, 84 and the SUM do not appear. "Fac" and "ture" join
  // because r does not separate.
  std::string z = zipper({
      {"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>deuxieme</t></is></c>"
                                   "</row></sheetData></worksheet>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c><v>42</v></c><c t=\"s\"><v>0</v></c>"
                                   "<c><f>SUM(A1:A2)</f><v>84</v></c><c t=\"inlineStr\"><is><t>en ligne</t></is></c>"
                                   "</row></sheetData></worksheet>"},
      {"xl/worksheets/_rels/sheet1.xml.rels", "<r><t>non</t></r>"},
      {"xl/sharedStrings.xml", "<sst><si><t>Dupont</t></si><si><r><t>Fac</t></r><r><t>ture</t></r></si></sst>"},
  });
  EXPECT_EQ(mots(ooxml(z, ".xlsx").texte), "Dupont Facture en ligne deuxieme");
  // A workbook reached through ".xls" is read by the extension the dispatch gives.
  EXPECT_EQ(mots(ooxml(z, ".xlsm").texte), "Dupont Facture en ligne deuxieme");
  // The same package has no "word/document.xml", so the extension alone turns a readable workbook
  // into a refusal.
  EXPECT_EQ(ooxml(z, ".docx").raison, "corrompu");
}

TEST(OOXML, RaisonsDuPaquet) {
  std::string docx = zipper({{"word/document.xml", document("<w:p><w:r><w:t>texte</w:t></w:r></w:p>")}});
  std::string sansPartie = zipper({{"word/styles.xml", "<w:styles/>"}});
  std::string chiffre = zipper({{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}});
  // The document part is present here, and the name has a digit after "EncryptedPackage": the
  // match is on the prefix and comes before any part is chosen.
  std::string chiffre2 = zipper({{"word/document.xml", document("")}, {"EncryptedPackage2", "y"}});
  const std::string vide = essai::kZipVide;
  // "corrompu" is reached by three roads: a package that does not open, one without entries, and
  // one where the extension picks no part. The ".pps" row takes the third, since the document is
  // sound but the extension is in no family.
  struct {
    const char* nom;
    std::string z;
    std::string_view ext;
    const char* raison;
  } cas[] = {
      {"lisible", docx, ".docx", ""},
      {"macro", docx, ".docm", ""},
      {"sans document.xml", sansPartie, ".docx", "corrompu"},
      {"extension hors table", docx, ".pps", "corrompu"},
      {"pas un zip", "PK\x03\x04 pas vraiment un paquet", ".docx", "corrompu"},
      {"zip vide", vide, ".docx", "corrompu"},
      {"EncryptionInfo", chiffre, ".docx", "protege"},
      {"EncryptedPackage...", chiffre2, ".docx", "protege"},
  };
  for (const auto& c : cas) {
    Brut b = ooxml(c.z, c.ext);
    EXPECT_EQ(b.raison, c.raison) << c.nom;
    // An empty reason means the package was read, so the text is compared in those rows alone.
    if (*c.raison == 0) {
      EXPECT_EQ(mots(b.texte), "texte") << c.nom;
    }
  }
}

TEST(OOXML, SommeDesTaillesDeclarees) {
  const std::string doc = document("<w:p><w:r><w:t>texte</w:t></w:r></w:p>");
  std::vector<Piece> p;
  // These media entries are not among the parts chosen for ".docx", so their huge declared sizes
  // count in the sum but do not meet the guard on a single part.
  for (int i = 0; i < 4; ++i) p.push_back({"word/media/m" + std::to_string(i) + ".bin", "x", true});
  p.push_back({"word/document.xml", doc});
  // Declares 3 GiB, then `dernier` bytes, beside the document's own size.
  auto paquet = [&](std::uint32_t dernier, const std::vector<Piece>& pieces) {
    std::string z = zipper(pieces);
    for (int i = 0; i < 3; ++i) essai::declarer(z, "word/media/m" + std::to_string(i) + ".bin", 1073741824u, 1);
    essai::declarer(z, "word/media/m3.bin", dernier, 1);
    return z;
  };
  // The three declared GiB, this value and the document's own size add up to exactly 4294967296,
  // the largest sum allowed; one more byte must be refused.
  const std::uint32_t juste = 1073741824u - static_cast<std::uint32_t>(doc.size());
  EXPECT_EQ(mots(ooxml(paquet(juste, p), ".docx").texte), "texte") << "exactly 4 GiB is allowed";
  EXPECT_EQ(ooxml(paquet(juste + 1, p), ".docx").raison, "archive_anormale");
  // Close to the largest 32-bit size. With the 3 GiB it makes 7516192752, which a 32-bit sum would
  // wrap to 3221225456 and let through.
  EXPECT_EQ(ooxml(paquet(0xFFFFFFF0u, p), ".docx").raison, "archive_anormale");

  // An encryption entry anywhere in the directory wins over the sum.
  p.push_back({"EncryptionInfo", "x", true});
  EXPECT_EQ(ooxml(paquet(0xFFFFFFF0u, p), ".docx").raison, "protege");
}

TEST(OOXML, PartieAnormaleApresUnePartieLisible) {
  // The second slide holds nothing but spaces, just under 2 MiB once the tags are counted, so with
  // its true sizes it is read and adds no word.
  std::string z = zipper({{"ppt/slides/slide1.xml", diapo("premiere")},
                          {"ppt/slides/slide2.xml", diapo(std::string(2097152 - 200, ' '))}});
  ASSERT_EQ(mots(ooxml(z, ".pptx").texte), "premiere");
  // 2097152 / 1024 is 2048, over the ratio of 1000. The first slide has been read by then, yet its
  // text is dropped with the refusal.
  essai::declarer(z, "ppt/slides/slide2.xml", 2097152, 1024);
  EXPECT_EQ(ooxml(z, ".pptx").raison, "archive_anormale");
}

// A part whose declared sizes say 1000 bytes but which inflates to 17 MiB is
// read through its first 16 MiB only.
TEST(OOXML, TaillesMensongeresBorneesA16Mio) {
  std::string avant = "<w:p><w:r><w:t>debut</w:t></w:r></w:p><w:p>";
  // The 300 bytes held back leave room for the document header and the "dedans" element, which
  // therefore end inside the first 16 MiB; the extra MiB of spaces pushes "dehors" beyond. The
  // padding lies outside any t element, so it does not fill the raw-text cap and end the walk
  // early.
  std::string bourrage(kPartieMax - avant.size() - 300, ' ');
  std::string xml = document(avant + bourrage + "<w:t>dedans</w:t>" + std::string(1 << 20, ' ') + "<w:t>dehors</w:t></w:p>");
  std::string z = zipper({{"word/document.xml", xml}});
  // The compressed size stays true so that the data can be read; the uncompressed size lies.
  auto [c, l] = essai::entetes(z, "word/document.xml");
  // The uncompressed size stands 24 bytes into a central directory header and 22 bytes into a
  // local one; both are changed so that the two headers agree.
  essai::ecrire32(z, c + 24, 1000);
  essai::ecrire32(z, l + 22, 1000);
  EXPECT_EQ(mots(ooxml(z, ".docx").texte), "debut dedans");
}

TEST(OOXML, MethodeAutreQueStockeeOuDeflateeRefusee) {
  std::string z = zipper({{"ppt/slides/slide1.xml", diapo("un"), true}, {"ppt/slides/slide2.xml", diapo("deux"), true}});
  // A slide that cannot be opened is skipped without a reason, so the other slide's text is still
  // returned.
  essai::methode(z, "ppt/slides/slide1.xml", 12);  // bzip2
  Brut b = ooxml(z, ".pptx");
  EXPECT_EQ(b.raison, "");
  EXPECT_EQ(mots(b.texte), "deux");
}

TEST(OOXML, CentPagesLuesJusquaSixFoisLaLimite) {
  std::string corps;
  // Each paragraph gives about 25 bytes, so 3000 of them hold far more than the 24000 gathered for
  // a limit of 4000.
  for (int i = 0; i < 3000; ++i) corps += "<w:p><w:r><w:t>Ligne " + std::to_string(i) + " du long document</w:t></w:r></w:p>";
  std::string z = zipper({{"word/document.xml", document(corps)}});
  Brut b = ooxml(z, ".docx", 4000);
  EXPECT_GE(b.texte.size(), 24000u);
  // The walk stops at the first token boundary at or past the cap. The overshoot is less than one
  // line of text, at most 27 bytes here, hence the margin of 40.
  EXPECT_LT(b.texte.size(), 24000u + 40);
  EXPECT_LT(ooxml(z, ".docx", 0).texte.size(), 24000u + 40) << "a limit of 0 counts as 4000";
}

std::string contenu(const std::string& texte) {
  // The word "styles" is character data outside any paragraph or heading, so it must not turn up
  // in the text read.
  return "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\" xmlns:table=\"ta\">"
         "<office:automatic-styles><style:style style:name=\"P1\">styles</style:style></office:automatic-styles>"
         "<office:body><office:text>" +
         texte + "</office:text></office:body></office:document-content>";
}

const char* kManifeste =
    "<manifest:manifest xmlns:manifest=\"m\"><manifest:file-entry manifest:full-path=\"/\"/></manifest:manifest>";
// The encryption-data element is what marks the package as protected; the content built beside it
// in the tests is plain XML, so the manifest alone decides.
const char* kManifesteChiffre =
    "<manifest:manifest xmlns:manifest=\"m\"><manifest:file-entry manifest:full-path=\"content.xml\">"
    "<manifest:encryption-data manifest:checksum-type=\"SHA1/1K\"/></manifest:file-entry></manifest:manifest>";

TEST(ODF, ElementsEtRaisons) {
  // Tab, s and line-break elements stand between words with no spaces around them, so each must
  // separate. The paragraphs inside cells and list items are read like the others, and the frame's
  // title attribute is not.
  std::string texte =
      "<text:h>Titre</text:h><text:p>un<text:tab/>deux<text:s/>trois<text:line-break/>quatre</text:p>"
      "<table:table><table:table-row><table:table-cell><text:p>A1</text:p></table:table-cell>"
      "<table:table-cell><text:p>B1</text:p></table:table-cell></table:table-row></table:table>"
      "<text:list><text:list-item><text:p>puce</text:p></text:list-item></text:list>"
      "<draw:frame svg:title=\"attribut\"><draw:image/></draw:frame><text:p>fin</text:p>";
  std::string z = zipper({{"mimetype", "application/vnd.oasis.opendocument.text", true},
                          {"content.xml", contenu(texte)},
                          {"META-INF/manifest.xml", kManifeste}});
  Brut b = odf(z);
  EXPECT_EQ(b.raison, "");
  EXPECT_EQ(mots(b.texte), "Titre un deux trois quatre A1 B1 puce fin");

  EXPECT_EQ(odf(zipper({{"content.xml", contenu("x")}, {"META-INF/manifest.xml", kManifesteChiffre}})).raison,
            "protege");
  EXPECT_EQ(odf(zipper({{"META-INF/manifest.xml", kManifeste}})).raison, "corrompu");
  EXPECT_EQ(odf(essai::kZipVide).raison, "corrompu");

  std::string illisible = zipper({{"content.xml", contenu("x")}});
  // Here the sole content part cannot be opened, which gives a reason, where an unreadable slide
  // among others was passed over.
  essai::methode(illisible, "content.xml", 14);
  EXPECT_EQ(odf(illisible).raison, "corrompu");

  std::string anormal = zipper({{"content.xml", contenu("x")}});
  // One byte over the 16 MiB allowed for a part, so the size bound alone refuses it.
  essai::declarer(anormal, "content.xml", 16777217, 100);
  EXPECT_EQ(odf(anormal).raison, "archive_anormale");

  // An abnormal manifest is not read and decides nothing.
  std::string manifesteAnormal = zipper({{"content.xml", contenu("<text:p>lu</text:p>")},
                                         {"META-INF/manifest.xml", kManifesteChiffre}});
  // With its true sizes this manifest would make the package "protege"; reading "lu" shows that it
  // was set aside.
  essai::declarer(manifesteAnormal, "META-INF/manifest.xml", 16777217, 100);
  EXPECT_EQ(mots(odf(manifesteAnormal).texte), "lu");

  // The last of two entries of the same name counts.
  std::string deux = zipper({{"content.xml", contenu("<text:p>premier</text:p>")},
                             {"content.xmX", contenu("<text:p>second</text:p>")}});
  auto [c, l] = essai::entetes(deux, "content.xmX");
  // The name follows 46 fixed bytes in the central header and 30 in the local one, and its last
  // letter is at index 10; both copies must change for the names to match.
  deux[c + 46 + 10] = 'l';
  deux[l + 30 + 10] = 'l';
  EXPECT_EQ(mots(odf(deux).texte), "second");
}

}  // namespace
}  // namespace sorvane::extract

namespace sorvane::extract {
namespace {

// A fixture made by testdata/fabriquer.sh, read through a file descriptor.
model::Extrait fixture(const std::string& nom, std::string_view ext, int limite = 4000) {
  std::string chemin = std::string(SORVANE_SOURCE) + "/internal/extract/testdata/" + nom;
  int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT and not ASSERT, since an ASSERT needs a function returning void.
  EXPECT_GE(fd, 0) << chemin;
  struct stat st {};
  ::fstat(fd, &st);
  SourceFichier s(fd, st.st_size);
  // An empty extension stands for the OpenDocument reader, which takes none.
  model::Extrait e = ext.empty() ? extraireODF(s, st.st_size, limite) : extraireOOXML(s, st.st_size, ext, limite);
  ::close(fd);
  return e;
}

TEST(LibreOffice, TexteDesDocuments) {
  const std::string lettre =
      "Facture n° 2024-017 Client : Émilie Durand Montant : 1 250,00 € Échéance : 15 mars 2024 Désignation Prix "
      "Maintenance annuelle 1 250,00 Règlement par virement Pénalités de retard Fin du document.";
  // The pairs differ by format. The .xlsx gives no amounts because numeric cells hold them outside
  // t elements, while the .ods gives them as text. The .pptx slides come in byte order of their
  // names, and the .odp pages in document order.
  struct {
    const char* fichier;
    std::string_view ext;
    std::string texte;
  } cas[] = {
      {"facture.docx", ".docx", lettre},
      {"facture.odt", "", lettre},
      {"classeur.xlsx", ".xlsx", "Nom Montant Dupont Lefèvre Total Budget prévisionnel"},
      {"classeur.ods", "", "Nom Montant Dupont 1200 Lefèvre 987654 Total 988854 Budget prévisionnel"},
      {"diaporama.pptx", ".pptx",
       "Diapositive 1 Diapositive 10 Diapositive 11 Diapositive 12 Diapositive 2 Diapositive 3 Diapositive 4 "
       "Diapositive 5 Diapositive 6 Diapositive 7 Diapositive 8 Diapositive 9"},
      {"diaporama.odp", "",
       "Diapositive 1 Diapositive 2 Diapositive 3 Diapositive 4 Diapositive 5 Diapositive 6 Diapositive 7 "
       "Diapositive 8 Diapositive 9 Diapositive 10 Diapositive 11 Diapositive 12"},
  };
  for (const auto& c : cas) {
    model::Extrait e = fixture(c.fichier, c.ext);
    EXPECT_EQ(e.Texte, c.texte) << c.fichier;
    EXPECT_TRUE(e.Extractible) << c.fichier;
    EXPECT_EQ(e.Raison, "") << c.fichier;
  }
  // The degree sign takes two bytes in UTF-8, so the expected text is exactly 20 bytes long.
  EXPECT_EQ(fixture("facture.docx", ".docx", 20).Texte, "Facture n° 2024-017");
}

TEST(LibreOffice, RaisonsDesFixtures) {
  // An .odt saved with a password: its manifest holds "encryption-data".
  model::Extrait e = fixture("protege.odt", "");
  EXPECT_EQ(e.Raison, "protege");
  EXPECT_FALSE(e.Extractible);
  EXPECT_EQ(e.Texte, "");
  // The letter read as a workbook lacks its parts; an OpenDocument package is no OOXML one.
  EXPECT_EQ(fixture("facture.docx", ".xlsx").Raison, "corrompu");
  EXPECT_EQ(fixture("facture.odt", ".docx").Raison, "corrompu");
}

// The dispatch with these readers in their slots: a workbook under ".xls" is
// read as ".xlsx", a letter under ".pps" as ".docx", an OpenDocument package
// under an unknown extension as OpenDocument.
TEST(LibreOffice, AiguillageVersLesLecteursDePaquets) {
  Branchements b;
  b.ooxml = &extraireOOXML;
  b.odf = &extraireODF;
  auto lire = [&](const std::string& nom, std::string_view ext) {
    std::ifstream f(std::string(SORVANE_SOURCE) + "/internal/extract/testdata/" + nom, std::ios::binary);
    std::string octets((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SourceMemoire s(octets);
    // At most the first 512 bytes are handed over as the head, fewer when the file is shorter.
    auto tete = std::span(reinterpret_cast<const std::uint8_t*>(octets.data()), std::min<std::size_t>(512, octets.size()));
    return aiguiller(b, s, s.taille(), ext, tete, 4000);
  };
  EXPECT_EQ(lire("classeur.xlsx", ".xls").Texte, "Nom Montant Dupont Lefèvre Total Budget prévisionnel");
  EXPECT_THAT(lire("facture.docx", ".pps").Texte, testing::StartsWith("Facture n° 2024-017 Client"));
  EXPECT_THAT(lire("diaporama.pptx", ".ppt").Texte, testing::StartsWith("Diapositive 1 Diapositive 10"));
  // Under ".pps" the workbook is read as a letter, and it has no "word/document.xml".
  EXPECT_EQ(lire("classeur.xlsx", ".pps").Raison, "corrompu");
  EXPECT_THAT(lire("classeur.ods", ".bidule").Texte, testing::StartsWith("Nom Montant Dupont 1200"));
  EXPECT_EQ(lire("protege.odt", ".odt").Raison, "protege");
}

// Damaged and truncated packages: no fault, never more than the limit, and
// only the reasons these readers give.
TEST(LibreOffice, PaquetsAbimes) {
  // A fixed seed repeats the same damage from run to run, so a failure can be replayed from the
  // fixture name and trial number in the message.
  std::mt19937 alea(7);
  for (const char* nom : {"facture.docx", "diaporama.pptx", "classeur.xlsx", "facture.odt", "protege.odt"}) {
    std::ifstream f(std::string(SORVANE_SOURCE) + "/internal/extract/testdata/" + nom, std::ios::binary);
    const std::string octets((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string_view ext = std::string_view(nom).substr(std::string_view(nom).rfind('.'));
    const bool odt = ext == ".odt";
    for (int essai = 0; essai < 120; ++essai) {
      std::string abime = octets;
      // One trial in four cuts the file to a length from 0 to one byte less than its size. The
      // others overwrite from two to eight positions, which may coincide.
      if (essai % 4 == 0) {
        abime.resize(std::uniform_int_distribution<std::size_t>(0, abime.size() - 1)(alea));
      } else {
        for (int k = 0, n = 1 + essai % 8; k < n; ++k)
          abime[std::uniform_int_distribution<std::size_t>(0, abime.size() - 1)(alea)] = static_cast<char>(alea());
      }
      SourceMemoire s(abime);
      // Limits from 50 to 169 move the cut through the text, so the bound is checked at many
      // lengths.
      const int limite = 50 + essai;
      model::Extrait e = odt ? extraireODF(s, s.taille(), limite) : extraireOOXML(s, s.taille(), ext, limite);
      EXPECT_LE(e.Texte.size(), static_cast<std::size_t>(limite)) << nom << " " << essai;
      EXPECT_THAT(e.Raison, testing::AnyOf("", "corrompu", "sans_texte", "protege", "archive_anormale")) << nom;
    }
  }
}

TEST(LibreOffice, SansTexte) {
  // The raw text is not empty here, as it holds the blanks of the t element; the reason therefore
  // comes from normalisation and not from the package reader.
  std::string z = zipper({{"word/document.xml", document("<w:p><w:r><w:t> \t </w:t></w:r></w:p>")}});
  SourceMemoire s(z);
  model::Extrait e = extraireOOXML(s, s.taille(), ".docx", 4000);
  EXPECT_EQ(e.Raison, "sans_texte");
  EXPECT_FALSE(e.Extractible);
}

}  // namespace
}  // namespace sorvane::extract
