// The PDF entry as a user meets it: the committed documents of four producers
// against pdftotext, encryption, image-only and oversized files, damaged
// tables, large files read by the raw scan, an embedded TrueType font without
// a ToUnicode map, and Hebrew stored in visual order.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <string>

#include "extract/extract.h"
#include "extract/fixtures_essai.h"
#include "extract/lecteurs.h"
#include "extract/pdf_essai.h"
#include "extract/pdf_texte.h"
#include "texte/texte.h"

namespace sorvane::extract {
namespace {

using essai::fabrique;
using essai::zlib;

model::Extrait extraire(const std::string& pdf, int max = 4000) {
  return extrairePDF(SourceMemoire(pdf), static_cast<std::int64_t>(pdf.size()), max);
}

std::string temporaire(const std::string& nom) {
  return std::string(::testing::TempDir()) + "pdf-" + std::to_string(::getpid()) + "-" + nom;
}

// A one-page document whose content is `contenu`, with Helvetica as /F1 and `autres` objects.
std::string document(const std::string& contenu, const std::string& ressources = "",
                     const std::function<void(fabrique&)>& autres = nullptr) {
  fabrique f;
  f.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
  f.obj(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  f.obj(3, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding>>");
  f.obj(4, "<</Type /Page /Parent 2 0 R /Resources <</Font <</F1 3 0 R " + ressources + ">>>> /Contents 5 0 R>>");
  const std::string z = zlib(contenu);
  f.flux(5, "<</Filter /FlateDecode /Length " + std::to_string(z.size()) + ">>", z);
  if (autres) autres(f);
  f.table("<</Size 20 /Root 1 0 R>>");
  return f.s;
}

const std::string kPhrase = "BT /F1 12 Tf 72 700 Td (Le rapport annuel de la soci\xE9t\xE9 est pr\xEAt.) Tj ET";
const std::string kTexte = "Le rapport annuel de la soci\xC3\xA9t\xC3\xA9 est pr\xC3\xAAt.";

TEST(EntreePDF, DocumentsDeQuatreProducteursContrePdftotext) {
  for (const char* nom : {"libreoffice.pdf", "groff.pdf", "cairo.pdf", "ghostscript.pdf", "libreoffice-qdf.pdf",
                          "groff-objstm.pdf"}) {
    const std::string chemin = essai::cheminFixture(std::string("pdf/") + nom);
    const auto r = Extraire(chemin, 4000);
    EXPECT_EQ(r.extrait.Raison, "") << nom;
    EXPECT_TRUE(r.extrait.Extractible) << nom;
    // The quoted path is followed by the output file "-" (standard output).
    const auto oracle = essai::sortieOutil("pdftotext", "-enc UTF-8", chemin + "' '-");
    if (!oracle) continue;
    EXPECT_GE(essai::couverture(r.extrait.Texte, *oracle), 0.95) << nom << "\n" << r.extrait.Texte << "\n" << *oracle;
  }
}

TEST(EntreePDF, Chiffrement) {
  struct Cas {
    const char* nom;
    std::string fichier;
    bool chiffre;
  } cas[] = {
      {"référence", "%PDF-1.4\ntrailer <</Encrypt 5 0 R>>", true},
      {"dictionnaire", "%PDF-1.4\ntrailer <</Encrypt\r\n <</Filter /Standard>>>>", true},
      {"null", "%PDF-1.4\ntrailer <</Encrypt null>>", false},
      {"nom", "%PDF-1.4\n<</Encrypt /Non>>", false},
      {"hors de portée", "%PDF-1.4\n/Encrypt" + std::string(24, ' ') + "5 0 R", false},
      {"à portée", "%PDF-1.4\n/Encrypt" + std::string(23, ' ') + "5 0 R", true},
      {"EncryptMetadata d'abord", "%PDF-1.4\n<</EncryptMetadata false>> trailer <</Encrypt 9 0 R>>", true},
      {"dans les derniers 64 Kio", "%PDF-1.4\n" + std::string(200000, ' ') + "trailer <</Encrypt 9 0 R>>", true},
      {"au milieu seulement", "%PDF-1.4\n" + std::string(70000, ' ') + "/Encrypt 9 0 R" + std::string(70000, ' '),
       false},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(chiffrePDF(SourceMemoire(c.fichier), static_cast<std::int64_t>(c.fichier.size())), c.chiffre) << c.nom;
  }
  EXPECT_EQ(extraire(cas[0].fichier).Raison, "protege");

  // A document encrypted by qpdf.
  if (std::system("command -v qpdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "qpdf absent";
  const std::string clair = temporaire("clair.pdf"), chiffre = temporaire("chiffre.pdf");
  std::ofstream(clair, std::ios::binary) << document(kPhrase);
  // qpdf exits with 3 when it only warns.
  const int code = std::system(("qpdf --encrypt secret secret 256 -- '" + clair + "' '" + chiffre + "' 2>/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(code) && (WEXITSTATUS(code) == 0 || WEXITSTATUS(code) == 3)) << code;
  EXPECT_EQ(Extraire(chiffre, 4000).extrait.Raison, "protege");
  EXPECT_EQ(Extraire(clair, 4000).extrait.Texte, kTexte);
  std::filesystem::remove(clair);
  std::filesystem::remove(chiffre);
}

TEST(EntreePDF, SansTexteEtTropGros) {
  // A page that only draws an image.
  const std::string image = document("q 100 0 0 100 0 0 cm /Im1 Do Q", "", [](fabrique& f) {
    f.flux(6, "<</Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 4>>",
           std::string("\x00\xFF\xFF\x00", 4));
  });
  EXPECT_EQ(extraire(image).Raison, "scan");

  // Sparse files beginning with "%PDF-": beyond 512 MiB the reason is "trop_gros".
  for (const auto& [taille, raison] : {std::pair{600LL << 20, "trop_gros"}, std::pair{300LL << 20, "scan"}}) {
    const std::string chemin = temporaire("creux.pdf");
    const int fd = ::open(chemin.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "%PDF-1.4\n", 9), 9);
    ASSERT_EQ(::ftruncate(fd, taille), 0);
    ::close(fd);
    const auto r = Extraire(chemin, 4000);
    std::filesystem::remove(chemin);
    EXPECT_EQ(r.extrait.Raison, raison) << taille;
  }
}

TEST(EntreePDF, RouteDuBalayage) {
  // 20 MiB: past what the document model loads, read by the raw scan.
  const std::string grand = document(kPhrase, "", [](fabrique& f) {
    f.flux(6, "<</Subtype /Image /Width 4096 /Length 20971520>>", std::string(20u << 20, '\x7f'));
  });
  ASSERT_GT(grand.size(), static_cast<std::size_t>(kTaillePDFMax));
  EXPECT_EQ(extraire(grand).Texte, kTexte);

  // A cross-reference table pointing nowhere: the text comes after repair.
  std::string casse = document(kPhrase);
  const std::size_t x = casse.rfind("startxref");
  casse.replace(x, std::string::npos, "startxref\n999999\n%%EOF\n");
  const std::size_t t = casse.find("xref\n");
  casse.replace(t, 4, "xerf");
  EXPECT_EQ(extraire(casse).Texte, kTexte);
  auto doc = ouvrirPDF(SourceMemoire(casse), static_cast<std::int64_t>(casse.size()));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(texteStructure(*doc, 4000).second);

  // Text without any font: the structured road fails and the raw scan reads it.
  const std::string sansPolice = "%PDF-1.4\n1 0 obj <</Length 60>> stream\n" + kPhrase + "\nendstream endobj\n";
  EXPECT_EQ(extraire(sansPolice).Texte, kTexte);
}

TEST(EntreePDF, ChoixDesCandidats) {
  // Letters shown as the codes 1 to 26, which only the file's ToUnicode map knows:
  // the direct text is unreadable and the mapped text is chosen.
  const std::string cmap =
      "begincmap 1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfrange <01> <1A> <0061> endbfrange "
      "1 beginbfchar <20> <0020> endbfchar endcmap";
  std::string hexa;
  for (char c : std::string("le compte rendu de la seance")) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", c == ' ' ? 0x20 : c - 'a' + 1);
    hexa += h;
  }
  const std::string mappe = "%PDF-1.4\n1 0 obj <<>> stream\n" + cmap + "\nendstream endobj\n" +
                            "2 0 obj <<>> stream\nBT <" + hexa + "> Tj ET\nendstream endobj\n";
  EXPECT_EQ(extraire(mappe).Texte, "le compte rendu de la seance");
  // The cap of the extract holds on the chosen text; below 12 characters no candidate is acceptable.
  const std::string court = extraire(mappe, 20).Texte;
  EXPECT_TRUE(court.starts_with("le compte rendu")) << court;
  EXPECT_LE(court.size(), 20u);
  EXPECT_EQ(extraire(mappe, 9).Raison, "scan");

  // Direct and mapped texts of equal length, both acceptable: the direct one.
  const std::string majuscules = "%PDF-1.4\n1 0 obj <<>> stream\nbegincmap 1 begincodespacerange <00> <FF> "
                                 "endcodespacerange 1 beginbfrange <61> <7A> <0041> endbfrange 1 beginbfchar <20> <0020> "
                                 "endbfchar endcmap\nendstream endobj\n2 0 obj <<>> stream\n"
                                 "BT (le compte rendu de la seance) Tj ET\nendstream endobj\n";
  EXPECT_EQ(extraire(majuscules).Texte, "le compte rendu de la seance");

  // A structured text that passes is given as it is (the move between the two
  // strings is a line break); one that fails leads to the raw scan, which
  // joins the strings shown one after the other.
  const std::string deux = "BT /F1 12 Tf 72 700 Td (Le rapport annuel) Tj 0 -14 Td (de la soci\xE9t\xE9) Tj ET";
  EXPECT_EQ(extraire(document(deux)).Texte, "Le rapport annuel de la soci\xC3\xA9t\xC3\xA9");
  std::string sansPolice = deux;
  sansPolice.replace(sansPolice.find("/F1"), 3, "/F9");
  EXPECT_EQ(extraire(document(sansPolice)).Texte, "Le rapport annuelde la soci\xC3\xA9t\xC3\xA9");
}

// A symbolic Type 1 font with no Encoding entry and no ToUnicode map, as
// pdfTeX writes Computer Modern: its letters are in the program's encoding.
TEST(EntreePDF, EncodageDuProgrammeType1Embarque) {
  std::string programme = "%!PS-AdobeFont-1.0: CMR10 003.002\n/Encoding 256 array\n"
                          "0 1 255 {1 index exch /.notdef put} for\n";
  for (int c = 'a'; c <= 'z'; ++c) programme += "dup " + std::to_string(c + 64) + " /" + std::string(1, char(c)) + " put\n";
  programme += "dup 12 /fi put\ndup 32 /space put\nreadonly def\ncurrentfile eexec\n\x8f\x12\x34";
  std::string montre;
  for (char c : std::string("la configuration du serveur de fichiers est correcte")) {
    if (c == ' ') montre += ' ';
    else montre += static_cast<char>(c + 64);
  }
  // "fi" as the ligature code 12
  for (std::size_t p; (p = montre.find("\xA6\xA9")) != std::string::npos;) montre.replace(p, 2, "\\014");
  const std::string contenu = "BT /F2 10 Tf 72 700 Td (" + montre + ") Tj ET";
  const std::string pdf = document(contenu, "/F2 7 0 R", [&](fabrique& f) {
    f.obj(7, "<</Type /Font /Subtype /Type1 /BaseFont /ABCDEF+CMR10 /FontDescriptor 8 0 R>>");
    f.obj(8, "<</Type /FontDescriptor /FontName /ABCDEF+CMR10 /Flags 4 /FontFile 9 0 R>>");
    const std::string z = zlib(programme);
    f.flux(9, "<</Filter /FlateDecode /Length1 " + std::to_string(programme.size()) + " /Length2 3 /Length3 0 /Length " +
                  std::to_string(z.size()) + ">>", z);
  });
  EXPECT_EQ(extraire(pdf).Texte, "la configuration du serveur de fichiers est correcte");
}

// The same font embedded as a bare CFF program, as Ghostscript and xdvipdfmx
// write it; the program is read only from a Type1C stream, and a named
// encoding still wins over it.
TEST(EntreePDF, EncodageDuProgrammeCFFEmbarque) {
  using essai::be;
  essai::programmeCFF programme;
  // space, a-z, fi
  programme.jeu = "\x01" + be(1, 2) + std::string("\x00", 1) + be(66, 2) + "\x19" + be(109, 2) + std::string("\x00", 1);
  programme.encodage = std::string("\x01\x03\x20\x00\xa1\x19\x0c\x00", 8);  // 32, 0xA1-0xBA, 12
  programme.glyphes = 29;
  const std::string phrase = "la configuration du serveur de fichiers est correcte";
  std::string montre;
  for (char c : phrase) montre += c == ' ' ? ' ' : static_cast<char>(c + 64);
  for (std::size_t p; (p = montre.find("\xA6\xA9")) != std::string::npos;) montre.replace(p, 2, "\\014");
  const auto pdf = [&](const std::string& police, const std::string& sousType) {
    return document("BT /F2 10 Tf 72 700 Td (" + montre + ") Tj ET", "/F2 7 0 R", [&](fabrique& f) {
      f.obj(7, "<</Type /Font /Subtype /Type1 /BaseFont /ABCDEF+CMR10 /FontDescriptor 8 0 R" + police + ">>");
      f.obj(8, "<</Type /FontDescriptor /FontName /ABCDEF+CMR10 /Flags 4 /FontFile3 9 0 R>>");
      const std::string z = zlib(programme.octets());
      f.flux(9, "<</Filter /FlateDecode /Subtype /" + sousType + " /Length " + std::to_string(z.size()) + ">>", z);
    });
  };
  EXPECT_EQ(extraire(pdf("", "Type1C")).Texte, phrase);
  EXPECT_NE(extraire(pdf("", "OpenType")).Texte, phrase);
  EXPECT_NE(extraire(pdf(" /Encoding /WinAnsiEncoding", "Type1C")).Texte, phrase);
}

// The road a reading took, as the diagnostic tool prints it: which candidate
// was taken and why the structured reading was refused.
TEST(EntreePDF, RouteSuivie) {
  std::string hexa;
  for (char c : std::string("le compte rendu de la seance")) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", c == ' ' ? 0x20 : c - 'a' + 1);
    hexa += h;
  }
  const std::string mappe = "%PDF-1.4\n1 0 obj <<>> stream\nbegincmap 1 beginbfrange <01> <1A> <0061> endbfrange "
                            "1 beginbfchar <20> <0020> endbfchar endcmap\nendstream endobj\n"
                            "2 0 obj <<>> stream\nBT <" + hexa + "> Tj ET\nendstream endobj\n";
  std::string sansPolice = kPhrase;
  sansPolice.replace(sansPolice.find("/F1"), 3, "/F9");
  struct Cas {
    const char* nom;
    std::string pdf;
    std::string prise;
    const char* echec;  // of the structured reading; none when it was taken or not tried
  } cas[] = {
      {"texte structuré", document(kPhrase), "structure", nullptr},
      {"police absente", document(sansPolice), "direct", "aucun code montré avec une police"},
      {"police sans traduction", document("BT /F1 12 Tf 72 700 Td <0102030405060708090A0B0C0D0E0F> Tj ET"), "",
       "moins de 75 % des codes traduits par les polices"},
      {"carte du fichier", mappe, "carte", nullptr},
      {"chiffré", document(kPhrase, "", [](fabrique& f) { f.obj(9, "<</Encrypt 10 0 R>>"); }), "", nullptr},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    routePDF r;
    const auto e = extrairePDFSuivi(SourceMemoire(c.pdf), static_cast<std::int64_t>(c.pdf.size()), 4000, &r);
    EXPECT_EQ(r.prise, c.prise);
    EXPECT_EQ(e.Extractible, !c.prise.empty());
    EXPECT_EQ(r.balayage, c.prise != "structure" && !r.chiffre);
    if (c.echec) EXPECT_STREQ(r.structure.echec, c.echec);
    else EXPECT_EQ(r.structure.echec, nullptr);
  }
}

// DejaVu Sans embedded whole as a CID font, Identity-H, without a ToUnicode
// map: the text comes from the program's (3,1) cmap.
TEST(EntreePDF, PoliceTrueTypeEmbarqueeSansToUnicode) {
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  if (!in) GTEST_SKIP() << "DejaVuSans.ttf absent (fonts-dejavu-core)";
  std::ostringstream s;
  s << in.rdbuf();
  const std::string ttf = s.str();
  auto table = lirePoliceTT(octetsDe(ttf));
  ASSERT_TRUE(table);
  std::map<char32_t, std::uint16_t> glyphe;
  for (const auto& [g, c] : *table)
    if (!glyphe.contains(c) || g < glyphe[c]) glyphe[c] = g;
  const std::u32string texte = U"Le conseil a approuvé le budget de l'année prochaine.";
  std::string hexa;
  for (char32_t c : texte) {
    char h[5];
    std::snprintf(h, sizeof h, "%04X", glyphe.at(c));
    hexa += h;
  }
  const std::string contenu = "BT /F2 12 Tf 72 700 Td <" + hexa + "> Tj ET";
  const std::string pdf = document(contenu, "/F2 7 0 R", [&](fabrique& f) {
    f.obj(7, "<</Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H /DescendantFonts [8 0 R]>>");
    f.obj(8, "<</Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDToGIDMap /Identity /FontDescriptor 9 0 R>>");
    f.obj(9, "<</Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontFile2 10 0 R>>");
    const std::string z = zlib(ttf);
    f.flux(10, "<</Filter /FlateDecode /Length1 " + std::to_string(ttf.size()) + " /Length " + std::to_string(z.size()) + ">>", z);
  });
  std::string attendu;
  for (char32_t c : texte) texte::encoder(attendu, static_cast<std::int32_t>(c));
  EXPECT_EQ(extraire(pdf).Texte, attendu);

  // The same strings through the raw scan alone: the glyph text.
  recolte r;
  r.limite = 24000;
  balayer(SourceMemoire(pdf), static_cast<std::int64_t>(pdf.size()), r);
  ASSERT_EQ(r.tablesGlyphes.size(), 1u);
  EXPECT_EQ(r.texteParGlyphes(4000), attendu);
}

// A Type 1 font with its own encoding and no ToUnicode map, as TeX writes it:
// the ligature glyphs are named in its Differences and must give their letters.
TEST(EntreePDF, LigaturesNommeesSansToUnicode) {
  const std::string contenu =
      "BT /F2 11 Tf 72 700 Td (Les \001gures de la con\002guration montrent le \003ux, les e\004orts "
      "et l'e\005cacit\351 du sou\006e.) Tj ET";
  const std::string pdf = document(contenu, "/F2 7 0 R", [](fabrique& f) {
    f.obj(7, "<</Type /Font /Subtype /Type1 /BaseFont /ABCDEF+CMR10 /FirstChar 1 /LastChar 255 "
             "/Encoding 8 0 R /FontDescriptor 9 0 R>>");
    f.obj(8, "<</Type /Encoding /Differences [1 /fi /fi /fl /ff /ffi /ffl 233 /eacute]>>");
    f.obj(9, "<</Type /FontDescriptor /FontName /ABCDEF+CMR10 /Flags 32>>");
  });
  EXPECT_EQ(extraire(pdf).Texte,
            "Les figures de la configuration montrent le flux, les efforts et l\xE2\x80\x99"
            "efficacit\xC3\xA9 du souffle.");
}

// Hebrew in visual order, as shown strings in UTF-16: final forms begin the words.
TEST(EntreePDF, HebreuEnOrdreVisuel) {
  const std::u32string visuel = U"\u05DD\u05D5\u05DC\u05E9 \u05DA\u05DC\u05DE \u05DF\u05D5\u05E8\u05D0 \u05D1\u05D5\u05D8";
  const std::u32string logique = U"\u05D8\u05D5\u05D1 \u05D0\u05E8\u05D5\u05DF \u05DE\u05DC\u05DA \u05E9\u05DC\u05D5\u05DD";
  std::string utf16 = "\xFE\xFF";
  for (char32_t c : visuel) {
    utf16.push_back(static_cast<char>(c >> 8));
    utf16.push_back(static_cast<char>(c & 0xFF));
  }
  std::string hexa;
  for (unsigned char c : utf16) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", c);
    hexa += h;
  }
  const std::string contenu = "BT <" + hexa + "> Tj ET";
  const std::string pdf = "%PDF-1.4\n1 0 obj <<>> stream\n" + contenu + "\nendstream endobj\n";
  std::string attendu;
  for (char32_t c : logique) texte::encoder(attendu, static_cast<std::int32_t>(c));
  EXPECT_EQ(extraire(pdf).Texte, attendu);
}

// A document holding a bank account number is reported by the local filter.
TEST(EntreePDF, DocumentAvecIBAN) {
  const auto r = Extraire(essai::cheminFixture("pdf/cairo.pdf"), 4000);
  EXPECT_NE(r.extrait.Texte.find("IBAN FR76 3000 6000 0112 3456 7890 189"), std::string::npos) << r.extrait.Texte;
}

}  // namespace
}  // namespace sorvane::extract
