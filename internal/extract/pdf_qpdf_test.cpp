// The PDF document structure against qpdf on files written by LibreOffice,
// groff and ghostscript and on qpdf's own copies of them (object streams, QDF
// form; testdata/fabriquer_pdf.sh): every object qpdf lists is found where it
// says, and every stream qpdf can filter decodes to the same bytes. Skipped
// when qpdf is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf.h"

namespace sorvane::extract {
namespace {

const std::string kDossier = std::string(SORVANE_SOURCE) + "/internal/extract/testdata/pdf/";

// The output of a command, and whether it ended well.
std::pair<std::string, bool> sortie(const std::string& commande) {
  // The command goes through a shell, which is what lets callers use redirections and the `command
  // -v` builtin.
  std::string s;
  FILE* f = popen(commande.c_str(), "r");
  if (!f) return {s, false};
  char tampon[65536];
  // Bytes are appended by count, since decoded stream data may hold NUL bytes.
  std::size_t n;
  while ((n = std::fread(tampon, 1, sizeof tampon, f)) > 0) s.append(tampon, n);
  // Any non-zero exit status counts as failure, even when output was produced.
  return {s, pclose(f) == 0};
}

bool qpdfPresent() { return sortie("command -v qpdf >/dev/null 2>&1").second; }

std::string lire(const std::string& chemin) {
  std::ifstream in(chemin, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

class DocPDFContreQpdf : public testing::TestWithParam<std::string> {};

TEST_P(DocPDFContreQpdf, ObjetsEtFluxCommeQpdf) {
  if (!qpdfPresent()) GTEST_SKIP() << "qpdf absent";
  const std::string chemin = kDossier + GetParam();
  const std::string pdf = lire(chemin);
  ASSERT_FALSE(pdf.empty()) << chemin;
  auto doc = ouvrirPDF(SourceMemoire(pdf), static_cast<std::int64_t>(pdf.size()));
  ASSERT_TRUE(doc) << chemin;
  ASSERT_TRUE(doc->racine());

  auto [xref, ok] = sortie("qpdf --show-xref '" + chemin + "' 2>/dev/null");
  ASSERT_TRUE(ok);
  std::istringstream lignes(xref);
  std::string ligne;
  int objets = 0, flux = 0;
  while (std::getline(lignes, ligne)) {
    // `%lld` needs long long, which may be a different type from std::int64_t, so the number is
    // scanned into `n` and then copied to `num`.
    long long n = 0, a = 0, b = 0;
    int gen = 0;
    std::int64_t num = 0;
    // The count of conversions tells the two line forms apart: "7/0: uncompressed; offset = 1234"
    // gives 3, while a "compressed" line stops at the literal after 2 and falls to the next test.
    if (std::sscanf(ligne.c_str(), "%lld/%d: uncompressed; offset = %lld", &n, &gen, &a) == 3) {
      num = n;
      // Presence is asserted first because `at` throws on a missing key.
      ASSERT_TRUE(doc->positions().contains(num)) << ligne;
      EXPECT_EQ(doc->positions().at(num), a) << ligne;
    } else if (std::sscanf(ligne.c_str(), "%lld/%d: compressed; stream = %lld, index = %lld", &n, &gen, &a, &b) == 4) {
      num = n;
      ASSERT_TRUE(doc->dansStm().contains(num)) << ligne;
      // The expected pair is the number of the containing object stream, then the index inside it.
      EXPECT_EQ(doc->dansStm().at(num), std::make_pair(std::int64_t{a}, std::int64_t{b})) << ligne;
    } else {
      continue;
    }
    ++objets;
    const valeurPDF v = doc->objet(num);
    EXPECT_FALSE(v.nul()) << ligne;
    const fluxPDF* f = v.flux();
    if (!f) continue;
    auto [attendu, filtre] = sortie("qpdf --show-object=" + std::to_string(num) + " --filtered-stream-data '" +
                                    chemin + "' 2>/dev/null");
    // qpdf fails on a stream it cannot filter, which leaves no reference bytes to compare with.
    if (!filtre) continue;
    const auto donnees = doc->contenuFlux(*f);
    ASSERT_TRUE(donnees) << ligne;
    EXPECT_EQ(std::string(donnees->begin(), donnees->end()), attendu) << ligne;
    ++flux;
  }
  // These floors keep the test from passing without checking anything, as it would if no line of
  // the listing matched either pattern.
  EXPECT_GT(objets, 5);
  EXPECT_GT(flux, 0);
}

std::vector<std::string> fixtures() {
  std::vector<std::string> noms;
  for (const auto& e : std::filesystem::directory_iterator(kDossier))
    if (e.path().extension() == ".pdf") noms.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting keeps the parameter order the same between
  // runs.
  std::sort(noms.begin(), noms.end());
  return noms;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DocPDFContreQpdf, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<std::string>& i) {
                           // Drops the four characters of ".pdf", then replaces what gtest does
                           // not accept in a test name: "a-b.pdf" becomes "a_b".
                           std::string n = i.param.substr(0, i.param.size() - 4);
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace sorvane::extract
