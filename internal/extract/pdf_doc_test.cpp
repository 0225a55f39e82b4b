// The PDF document structure over files built here: cross-reference tables
// and streams, incremental updates, hybrids, object streams, the repair scan,
// reference cycles and the bounds that keep hostile files short.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf.h"
#include "extract/pdf_essai.h"

namespace sorvane::extract {
namespace {

// Builds small PDF files in memory with fabrique, opens them through ouvrir and checks which
// objects, positions and streams come back. fabrique appends objects to its text s and keeps their
// offsets in section, from which it writes the tables, so a test that adds bytes by hand has to
// keep those offsets right. A first group covers the normal structures and the repair of damaged
// files; the hostile group at the end checks bounded results and, in part, the processor time
// used.
std::string texte(const octetsPDF& o) { return std::string(o.begin(), o.end()); }

using essai::be;
using essai::fabrique;
using essai::zlib;

std::unique_ptr<docPDF> ouvrir(std::string_view s) { return ouvrirPDF(SourceMemoire(s), static_cast<std::int64_t>(s.size())); }

// Gives ? for anything but a string, so a missing object fails the comparison instead of crashing
// the test.
std::string chaineDe(docPDF& d, std::int64_t n) {
  const valeurPDF v = d.objet(n);
  return v.chaine() ? texte(*v.chaine()) : "?";
}

TEST(DocPDF, TableClassiqueDe19Ou20Octets) {
  // An entry is 18 bytes plus its line end, so these give 20, 20 and 19 bytes.
  for (const std::string fin : {"\r\n", " \n", "\n"}) {
    fabrique f;
    f.base();
    f.obj(3, "(trois)");
    // Listed in no table, so it must read as null; finding it would mean that the repair scan had
    // run.
    f.s += "9 0 obj (hors table) endobj\n";
    std::string t = "xref\n0 4\n0000000000 65535 f" + fin;
    for (int n = 1; n <= 3; ++n) {
      char e[32];
      std::snprintf(e, sizeof e, "%010zu 00000 n", f.section[n]);
      t += e + fin;
    }
    // A free entry, an entry at offset 0 and one beyond the file are ignored.
    t += "4 3\n0000000015 00000 f" + fin + "0000000000 00000 n" + fin + "0000999999 00000 n" + fin;
    const std::size_t off = f.s.size();
    f.s += t + "trailer\n<</Size 7 /Root 1 0 R>>\nstartxref\n" + std::to_string(off) + "\n%%EOF\n";
    auto d = ouvrir(f.s);
    ASSERT_TRUE(d) << fin.size();
    EXPECT_TRUE(d->racine());
    EXPECT_EQ(chaineDe(*d, 3), "trois");
    EXPECT_EQ(d->positions().size(), 3u) << fin.size();
    EXPECT_TRUE(d->objet(9).nul());
    EXPECT_FALSE(d->chiffre());
  }
}

TEST(DocPDF, MisesAJourIncrementales) {
  fabrique f;
  f.base();
  f.obj(3, "(ancien)");
  f.obj(5, "(seulement dans la plus ancienne)");
  const std::size_t t1 = f.table("<</Size 6 /Root 1 0 R>>");
  f.obj(3, "(moyen)");
  f.obj(4, "(seconde)");
  // Each table names the previous one in Prev, so opening starts at the last and works back.
  // Object 3 has an entry in all three, and the newest must win.
  const std::size_t t2 = f.table("<</Size 6 /Root 1 0 R /Prev " + std::to_string(t1) + ">>");
  f.obj(3, "(neuf)");
  f.table("<</Size 6 /Root 1 0 R /Prev " + std::to_string(t2) + ">>");
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  EXPECT_EQ(chaineDe(*d, 3), "neuf");
  EXPECT_EQ(chaineDe(*d, 4), "seconde");
  EXPECT_EQ(chaineDe(*d, 5), "seulement dans la plus ancienne");
  EXPECT_EQ(d->positions().size(), 5u);
}

TEST(DocPDF, FichierHybride) {
  fabrique f;
  f.base();
  // Object stream 5 holds objects 3 and 4.
  const std::string tete = "3 0 4 8 ";
  f.flux(5, "<</Type /ObjStm /N 2 /First " + std::to_string(tete.size()) + " /Length " +
                std::to_string(tete.size() + 15) + ">>",
         tete + "(trois) (quatre)");
  std::map<int, std::size_t> classiques = f.section;
  f.section.clear();
  // The cross-reference stream that only readers of streams see.
  const std::string donnees = "\x02" + be(5, 4) + be(0, 2) + "\x02" + be(5, 4) + be(1, 2);
  const std::size_t xs = f.s.size();
  // W [1 4 2] splits each row into a type, a stream number and an index, and Index [3 2] numbers
  // the two rows 3 and 4. Object 6 is written by hand, so it is not in section and gets no table
  // entry.
  f.s += "6 0 obj\n<</Type /XRef /W [1 4 2] /Index [3 2] /Size 7 /Length " + std::to_string(donnees.size()) +
         ">>\nstream\n" + donnees + "\nendstream\nendobj\n";
  f.section = classiques;
  f.table("<</Size 7 /Root 1 0 R /XRefStm " + std::to_string(xs) + ">>");
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  EXPECT_EQ(chaineDe(*d, 3), "trois");
  EXPECT_EQ(chaineDe(*d, 4), "quatre");
  EXPECT_EQ(d->dansStm().size(), 2u);
  EXPECT_EQ(d->nStm(), 1);
}

TEST(DocPDF, FluxDeReferencesCompressesAvecPredicteur) {
  fabrique f;
  f.base();
  f.obj(3, "(trois)");
  // Rows of W [1 2 1] tagged Up, as writers of compressed sections do.
  const std::size_t off = f.s.size();
  std::map<int, std::size_t> lignes = f.section;
  // The section lists itself, as object 4 at the offset where it is about to be written.
  lignes[4] = off;
  std::string brut;
  std::string prec(4, '\0');
  for (int n = 0; n <= 4; ++n) {
    std::string l = n == 0 ? std::string("\x00\x00\x00\xFF", 4) : "\x01" + be(lignes[n], 2) + std::string(1, '\0');
    brut += '\x02';
    // Up stores the difference with the byte above, modulo 256; the row above the first one counts
    // as zeros, hence prec. A 5 below a 9 is stored as FC.
    for (int i = 0; i < 4; ++i) brut += static_cast<char>(l[static_cast<std::size_t>(i)] - prec[static_cast<std::size_t>(i)]);
    prec = l;
  }
  const std::string z = zlib(brut);
  f.s += "4 0 obj\n<</Type /XRef /W [1 2 1] /Size 5 /Root 1 0 R /Filter /FlateDecode /DecodeParms "
         "<</Predictor 12 /Columns 4>> /Length " +
         std::to_string(z.size()) + ">>\nstream\n" + z + "\nendstream\nendobj\nstartxref\n" + std::to_string(off) +
         "\n%%EOF\n";
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  EXPECT_EQ(chaineDe(*d, 3), "trois");
  ASSERT_EQ(d->positions().size(), 4u);
  EXPECT_EQ(d->positions().at(3), static_cast<std::int64_t>(lignes[3]));
}

TEST(DocPDF, ChampsEtPlagesDUnFluxDeReferences) {
  fabrique f;
  f.base();
  // Two ranges of W [1 2 1]; a first width of 0 makes every entry type 1; a width of 9 is unreadable.
  f.flux(7, "<</W [1 2 1] /Index [10 2 20 1] /Length 12>>",
         "\x01" + be(16, 2) + std::string(1, '\0') + "\x01" + be(17, 2) + std::string(1, '\0') + "\x02" + be(7, 2) + "\x03");
  f.flux(8, "<</W [0 2 1] /Index [30 2] /Length 6>>", be(18, 2) + std::string(1, '\0') + be(19, 2) + std::string(1, '\0'));
  f.flux(9, "<</W [1 9 1] /Size 1 /Length 11>>", std::string(11, '\x01'));
  f.flux(12, "<</W [1 2] /Size 1 /Length 3>>", "\x01\x00\x10");
  f.table("<</Size 13 /Root 1 0 R>>");
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  // Calls the section reader directly on a document already open, so its entries are added to
  // those of the table. The offsets 16 to 19 only need to lie inside the file; nothing is read
  // there.
  auto lire = [&](int n) { return d->lireFluxXref(*d->objet(n).flux()); };
  EXPECT_TRUE(lire(7).second);
  EXPECT_EQ(d->positions().at(10), 16);
  EXPECT_EQ(d->positions().at(11), 17);
  // Third row: type 2, stream 7, index 3, numbered 20 by the second range.
  ASSERT_TRUE(d->dansStm().contains(20));
  EXPECT_EQ(d->dansStm().at(20), std::make_pair(std::int64_t{7}, std::int64_t{3}));
  EXPECT_TRUE(lire(8).second);
  EXPECT_EQ(d->positions().at(30), 18);
  EXPECT_EQ(d->positions().at(31), 19);
  EXPECT_FALSE(lire(9).second);
  EXPECT_FALSE(lire(12).second);
}

TEST(DocPDF, ReparationDesFichiersAbimes) {
  auto corps = [] {
    fabrique f;
    f.base();
    f.obj(3, "(trois)");
    return f;
  };
  struct Cas {
    std::string nom;
    std::string pdf;
  };
  std::vector<Cas> cas;
  {
    fabrique f = corps();
    f.table("<</Size 4 /Root 1 0 R>>");
    const auto p = f.s.rfind("startxref\n");
    // The table is intact but startxref no longer leads to it.
    cas.push_back({"startxref faux", f.s.substr(0, p) + "startxref\n5\n%%EOF\n"});
  }
  cas.push_back({"sans table", corps().s});
  {
    fabrique f = corps();
    // The chain reads well here but gives no root, so ouvrirPDF turns to the repair.
    f.table("<</Size 4>>");
    cas.push_back({"trailer sans Root", f.s});
  }
  {
    fabrique f = corps();
    f.table("<</Size 4 /Root 1 0 R>>");
    // All offsets are now 1000 too small, while the header is still within the 1024 bytes
    // searched.
    cas.push_back({"1000 octets avant l'entête", std::string(1000, 'x') + f.s});
  }
  for (const auto& c : cas) {
    auto d = ouvrir(c.pdf);
    ASSERT_TRUE(d) << c.nom;
    auto r = d->racine();
    ASSERT_TRUE(r) << c.nom;
    EXPECT_TRUE((*r)["Type"].estNom("Catalog")) << c.nom;
    EXPECT_EQ(chaineDe(*d, 3), "trois") << c.nom;
  }
  fabrique f = corps();
  f.table("<</Size 4 /Root 1 0 R>>");
  // At 2000 bytes the header is out of reach, and the file is refused before any repair.
  EXPECT_FALSE(ouvrir(std::string(2000, 'x') + f.s));
}

TEST(DocPDF, LaReparationPrendLaDerniereDefinitionEtLesFluxDObjets) {
  fabrique f;
  f.obj(2, "<</Type /Pages /Kids [] /Count 0>>");
  f.obj(3, "(premier)");
  f.obj(3, "(dernier)");
  const std::string objets = "<</Type /Catalog /Pages 2 0 R /Extra 4 0 R>> (dans le flux)";
  // The header pairs each number with its offset in objets: the catalog at 0, the string where
  // (dans begins.
  const std::string tete = "1 0 4 " + std::to_string(objets.find("(dans")) + " ";
  // Length 999 does not match the data, so the repair also has to find the end by endstream.
  f.flux(5, "<</Type /ObjStm /N 2 /First " + std::to_string(tete.size()) + " /Length 999>>", tete + objets);
  // Here obj touches the dictionary, and two objects share a line: neither may hide a definition
  // from the scan.
  f.s += "9 0 obj<</Marque (x)>>endobj 10 0 obj 77 endobj";
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  EXPECT_EQ(chaineDe(*d, 3), "dernier");
  EXPECT_EQ(chaineDe(*d, 4), "dans le flux");
  EXPECT_EQ(d->objet(10).entier(), 77);
  EXPECT_TRUE(d->objet(9).dico());
  ASSERT_TRUE(d->trailer()["Root"].ref());
  // There is no trailer at all: the root was found by its Type, inside the object stream.
  EXPECT_EQ(d->trailer()["Root"].ref()->num, 1);
}

TEST(DocPDF, NumeroDObjetLuEnArriere) {
  struct Cas {
    std::string avant;
    std::optional<std::pair<std::int64_t, std::size_t>> attendu;
  };
  // Each pair is the number and the offset of its first digit. In "x\n 7\t0\r" the digit 7 is the
  // fourth byte, so the offset is 3.
  const Cas cas[] = {
      {"12 0 ", std::make_pair(12, 0)},
      {"x\n 7\t0\r", std::make_pair(7, 3)},
      {"1234567890 0 ", std::make_pair(234567890, 1)},
      {"5 1234567890 ", std::make_pair(1, 2)},  // the number is what the long generation leaves: 1
      {"0 0 ", std::nullopt},
      {"end", std::nullopt},
      {"12 ", std::nullopt},
  };
  for (const auto& c : cas) {
    const std::string s = c.avant + "obj";
    EXPECT_EQ(numeroObjetA(octetsDe(s), c.avant.size()), c.attendu) << c.avant;
  }
}

TEST(DocPDF, TaillesEtLecturesRatees) {
  fabrique f;
  f.base();
  f.table("<</Size 3 /Root 1 0 R>>");
  EXPECT_TRUE(ouvrir(f.s));
  EXPECT_FALSE(ouvrirPDF(SourceMemoire(f.s), 0));
  // Exactly the largest size allowed. The padding pushes startxref out of the 2048 bytes searched
  // at the end, so this file opens through the repair.
  std::string plein = f.s + std::string(static_cast<std::size_t>(kTaillePDFMax) - f.s.size(), ' ');
  EXPECT_TRUE(ouvrir(plein));
  plein += ' ';
  EXPECT_FALSE(ouvrir(plein));

  // A read that fails after its first chunk keeps what was read.
  struct SourceCassee final : Source {
    std::string s;
    std::size_t casse;
    std::size_t lireA(std::span<std::uint8_t> dst, std::int64_t pos) const override {
      if (static_cast<std::size_t>(pos) >= casse) throw Defaut("erreur de lecture");
      const std::size_t n = std::min(dst.size(), s.size() - static_cast<std::size_t>(pos));
      std::memcpy(dst.data(), s.data() + pos, n);
      return n;
    }
    std::int64_t taille() const override { return static_cast<std::int64_t>(s.size()); }
  };
  SourceCassee tard;
  tard.s = f.s + std::string(3 << 20, ' ');
  // The first chunk of 1 MiB holds the whole document and succeeds; the second starts at casse and
  // throws.
  tard.casse = 1 << 20;
  EXPECT_TRUE(ouvrirPDF(tard, tard.taille()));
  SourceCassee tot;
  tot.s = f.s;
  tot.casse = 0;
  EXPECT_FALSE(ouvrirPDF(tot, tot.taille()));
}

TEST(DocPDF, ChainesDeSectionsBouclesEtCentSections) {
  // Section 2 points back to itself through section 1.
  {
    fabrique f;
    f.base();
    f.obj(3, "(un)");
    // Ten zeros hold the place of an offset not known yet. The real one is written over them with
    // the same width, so nothing after it moves.
    const std::size_t a = f.table("<</Size 5 /Root 1 0 R /Prev 0000000000>>");
    f.obj(4, "(deux)");
    const std::size_t b = f.table("<</Size 5 /Root 1 0 R /Prev " + std::to_string(a) + ">>");
    char prev[11];
    std::snprintf(prev, sizeof prev, "%010zu", b);
    f.s.replace(f.s.find("/Prev 0000000000") + 6, 10, prev);
    auto d = ouvrir(f.s);
    ASSERT_TRUE(d);
    EXPECT_EQ(chaineDe(*d, 3), "un");
    EXPECT_EQ(chaineDe(*d, 4), "deux");
  }
  // A hundred sections: the newest 64 are read.
  {
    fabrique f;
    std::size_t prec = 0;
    for (int i = 1; i <= 100; ++i) {
      // Only the newest section has the catalog and the pages, which keeps the root within the
      // sections read.
      if (i == 100) f.base();
      f.obj(100 + i, "(section " + std::to_string(i) + ")");
      prec = f.table("<</Size 201 /Root 1 0 R" + (prec ? " /Prev " + std::to_string(prec) : std::string()) + ">>");
    }
    auto d = ouvrir(f.s);
    ASSERT_TRUE(d);
    // One object for each of the sections 37 to 100, plus objects 1 and 2.
    EXPECT_EQ(d->positions().size(), 64u + 2u);
    EXPECT_EQ(chaineDe(*d, 137), "section 37");
    EXPECT_TRUE(d->objet(136).nul());
  }
}

TEST(DocPDF, ReferencesEnCycleOuTropLongues) {
  fabrique f;
  f.base();
  f.obj(3, "4 0 R");
  f.obj(4, "3 0 R");
  for (int n = 10; n < 27; ++n) f.obj(n, std::to_string(n + 1) + " 0 R");
  f.obj(27, "(fin)");
  f.table("<</Size 28 /Root 1 0 R>>");
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->resoudre(refPDF{3, 0}).nul());
  // From 12 the string in 27 is 16 objects away counting both ends, the most allowed; from 11 it
  // is 17.
  const valeurPDF seize = d->resoudre(refPDF{12, 0});
  ASSERT_TRUE(seize.chaine());
  EXPECT_EQ(texte(*seize.chaine()), "fin");
  EXPECT_TRUE(d->resoudre(refPDF{11, 0}).nul());
}

TEST(DocPDF, UnObjetQuiSeContientNeBouclePas) {
  fabrique f;
  f.base();
  // The stream's Length is the stream itself, and 100 streams take their
  // lengths from the next one: both end at their "endstream".
  f.flux(3, "<</Length 3 0 R>>", "auto");
  for (int n = 10; n < 110; ++n) f.flux(n, "<</Length " + std::to_string(n + 1) + " 0 R>>", "chaine " + std::to_string(n));
  // Even the last length is wrong: 8 bytes stop short of the ten of "chaine 109", so that stream
  // too is cut at its endstream.
  f.obj(110, "8");
  f.table("<</Size 111 /Root 1 0 R>>");
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  const valeurPDF v = d->objet(3);
  ASSERT_TRUE(v.flux());
  EXPECT_EQ(texte(*d->contenuFlux(*v.flux())), "auto");
  for (int n = 10; n < 110; ++n) {
    const valeurPDF w = d->objet(n);
    ASSERT_TRUE(w.flux()) << n;
    EXPECT_EQ(texte(*d->contenuFlux(*w.flux())), "chaine " + std::to_string(n)) << n;
  }
}

TEST(DocPDF, LongueursDeFlux) {
  fabrique f;
  f.base();
  f.flux(3, "<</Length 4>>", "juste");  // wrong: cut at endstream
  f.flux(4, "<</Length 99999>>", "trop long");
  f.flux(5, "<</Length 9 0 R>>", "par reference");
  // Length 9 covers exact and both line ends, 5 + 4 bytes. As endstream follows, they are kept;
  // the fallback would have trimmed them.
  f.s += "6 0 obj\n<</Length 9>>\nstream\r\nexact\r\n\r\nendstream\nendobj\n";
  f.section[6] = f.s.rfind("6 0 obj");
  // A filter that is not undone here gives no content, rather than the raw bytes.
  f.flux(7, "<</Filter /DCTDecode /Length 3>>", "\xFF\xD8\xFF");
  f.flux(8, "<</Length 5>>", "a\nb\rc");
  f.obj(9, "13");
  // This stream has to come last: any endstream further on would serve as its end.
  f.s += "10 0 obj\n<</Length 3>>\nstream\nsans fin";
  f.section[10] = f.s.rfind("10 0 obj");
  f.s += "\nendobj\n";
  f.table("<</Size 11 /Root 1 0 R>>");
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  auto contenu = [&](int n) -> std::string {
    const valeurPDF v = d->objet(n);
    if (!v.flux()) return "<pas un flux>";
    auto c = d->contenuFlux(*v.flux());
    return c ? texte(*c) : "<indécodable>";
  };
  EXPECT_EQ(contenu(3), "juste");
  EXPECT_EQ(contenu(4), "trop long");
  EXPECT_EQ(contenu(5), "par reference");
  EXPECT_EQ(contenu(6), "exact\r\n\r\n");
  EXPECT_EQ(contenu(7), "<indécodable>");
  EXPECT_EQ(contenu(8), "a\nb\rc");
  // No "endstream" follows "sans fin": the object is unreadable.
  EXPECT_EQ(contenu(10), "<pas un flux>");
  EXPECT_TRUE(d->racine());
}

TEST(DocPDF, TroisCentsFluxDObjets) {
  fabrique f;
  f.base();
  std::map<int, std::pair<int, int>> comprimes;
  for (int i = 0; i < 300; ++i) {
    const std::string tete = std::to_string(1000 + i) + " 0 ";
    const std::string corps = "(objet " + std::to_string(i) + ")";
    f.flux(2000 + i, "<</Type /ObjStm /N 1 /First " + std::to_string(tete.size()) + " /Length " +
                         std::to_string(tete.size() + corps.size()) + ">>",
           tete + corps);
    comprimes[1000 + i] = {2000 + i, 0};
  }
  f.fluxXref(3000, "/Root 1 0 R", comprimes);
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  for (int i = 0; i < 300; ++i) {
    // Only 256 object streams are unpacked for a document. Reading in order spends them on the
    // first 256, so the others give null.
    if (i < 256) {
      EXPECT_EQ(chaineDe(*d, 1000 + i), "objet " + std::to_string(i));
    } else {
      EXPECT_TRUE(d->objet(1000 + i).nul()) << i;
    }
  }
  EXPECT_EQ(d->nStm(), 256);
}

TEST(DocPDF, DocumentChiffre) {
  fabrique f;
  f.base();
  f.obj(3, "<</Filter /Standard /V 2>>");
  f.table("<</Size 4 /Root 1 0 R /Encrypt 3 0 R>>");
  auto d = ouvrir(f.s);
  // Opening does not fail on encryption; chiffre only reports that the trailer has an Encrypt
  // entry.
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->chiffre());
}

TEST(DocPDF, ValeursEpuiseesPlusRienNeSeLit) {
  fabrique f;
  f.base();
  f.obj(3, "(lu avant)");
  // More values than the budget of 4 set below, so reading it runs out partway.
  f.obj(4, "[1 2 3 4 5 6 7 8]");
  f.table("<</Size 5 /Root 1 0 R>>");
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  // Read now so that it is in the cache when the budget falls.
  EXPECT_EQ(chaineDe(*d, 3), "lu avant");
  *d->budgetValeurs() = 4;
  // Once the document's values are spent, new objects read as nothing; those read before stay.
  EXPECT_TRUE(d->objet(4).nul());
  EXPECT_EQ(chaineDe(*d, 3), "lu avant");
  EXPECT_LE(*d->budgetValeurs(), 0);
}

// ---- Hostile files: each ends quickly and in bounded memory ----

// Damaged copies of the committed documents (bytes changed, cut, inserted):
// each opens or not, and every object and stream of it reads without fault.
TEST(DocPDFHostile, CopiesAbimeesDesDocumentsReels) {
  const std::string dossier = std::string(SORVANE_SOURCE) + "/internal/extract/testdata/pdf/";
  // The seed is fixed, so the generator gives the same draws at each run.
  std::mt19937 alea(20240317);
  int essais = 0;
  for (const auto& e : std::filesystem::directory_iterator(dossier)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    const std::string original = o.str();
    for (int k = 0; k < 25; ++k) {
      std::string s = original;
      for (unsigned m = 0, n = 1 + alea() % 16; m < n && !s.empty(); ++m) {
        const std::size_t p = alea() % s.size();
        switch (alea() % 4) {
          case 0: s[p] = static_cast<char>(alea()); break;
          case 1: s.erase(p, alea() % 64); break;
          case 2: s.insert(p, std::string(1 + alea() % 8, "0123456789 <>[]()/R\n"[alea() % 20])); break;
          default: s.resize(s.size() - std::min<std::size_t>(s.size() - 1, alea() % 256)); break;
        }
      }
      ++essais;
      auto d = ouvrir(s);
      if (!d) continue;
      d->racine();
      for (std::int64_t num = 0; num < 200; ++num) {
        const valeurPDF v = d->resoudre(d->objet(num));
        if (const fluxPDF* f = v.flux()) d->contenuFlux(*f);
      }
    }
  }
  // Guards against an empty folder passing unnoticed: 25 copies each, so at least 8 documents.
  EXPECT_GE(essais, 200);
}

// The processor time of this thread: the work a file costs, whatever the
// load of the machine that runs the tests.
double tempsProcesseur() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double secondes(double t0) { return tempsProcesseur() - t0; }

// Unbounded work on these files costs minutes to hours; the bound is well above
// what the sanitizers cost on a loaded two-core machine, so it only catches that.
constexpr double kPlafondSecondes = 10.0;

TEST(DocPDFHostile, SectionsQuiSeRenvoientLUneALAutre) {
  fabrique f;
  f.base();
  f.s += "xref\n0 0\ntrailer\n<</Root 1 0 R /Prev 9 /XRefStm 9>>\n";
  const std::size_t off = f.s.rfind("xref");
  // The section now names itself as Prev. The longer text moves only what follows it, so off,
  // which lies before, stays right.
  f.s.replace(f.s.find("/Prev 9"), 7, "/Prev " + std::to_string(off));
  f.s += "startxref\n" + std::to_string(off) + "\n%%EOF\n";
  const double t0 = tempsProcesseur();
  auto d = ouvrir(f.s);
  EXPECT_TRUE(d);
  EXPECT_LT(secondes(t0), kPlafondSecondes);
}

TEST(DocPDFHostile, BombesDeCompression) {
  // Twice the limit for one stream, and zeros compress to very little, so each copy is cut at
  // kFluxMaxPDF.
  const std::string bombe = zlib(std::string(static_cast<std::size_t>(kFluxMaxPDF) * 2, '\0'));
  fabrique f;
  f.base();
  for (int n = 10; n < 40; ++n) f.flux(n, "<</Filter /FlateDecode /Length " + std::to_string(bombe.size()) + ">>", bombe);
  f.table("<</Size 40 /Root 1 0 R>>");
  const double t0 = tempsProcesseur();
  auto d = ouvrir(f.s);
  ASSERT_TRUE(d);
  int lus = 0;
  std::int64_t total = 0;
  for (int n = 10; n < 40; ++n) {
    const valeurPDF v = d->objet(n);
    ASSERT_TRUE(v.flux());
    if (auto c = d->contenuFlux(*v.flux())) {
      EXPECT_EQ(static_cast<std::int64_t>(c->size()), kFluxMaxPDF);
      ++lus;
      total += static_cast<std::int64_t>(c->size());
    }
  }
  // The shared budget is spent after 16 full streams, and the 14 that remain are refused.
  EXPECT_EQ(lus, 16);
  EXPECT_LE(total, kDecodeTotalMax);
  EXPECT_LT(secondes(t0), kPlafondSecondes);
}

TEST(DocPDFHostile, FluxSansFinRepetes) {
  // No endstream anywhere: if each stream were searched to the end of the file, the cost would
  // grow with the square of its size.
  const std::string motif = "1 0 obj << >> stream\n";
  std::string memes = "%PDF-1.7\n";
  while (memes.size() + motif.size() <= static_cast<std::size_t>(kTaillePDFMax)) memes += motif;
  std::string distincts = "%PDF-1.7\n";
  // Different numbers make each header a separate recorded object, whereas the first file has one
  // number repeated; 40 bytes is more than a line needs.
  for (int n = 1; distincts.size() + 40 <= static_cast<std::size_t>(kTaillePDFMax); ++n)
    distincts += std::to_string(n) + " 0 obj << >> stream\n";
  for (const std::string* s : {&memes, &distincts}) {
    const double t0 = tempsProcesseur();
    EXPECT_FALSE(ouvrir(*s));
    EXPECT_LT(secondes(t0), kPlafondSecondes);
  }
}

}  // namespace
}  // namespace sorvane::extract
