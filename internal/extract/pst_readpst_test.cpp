// readpst and pffinfo as independent oracles of the test store writer and of
// the reader: they must read the same subjects and the same encoding from
// the stores, so the writer and the reader cannot share a wrong table or
// layout. Skipped when the tools are not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "extract/lecteurs.h"
#include "extract/pst.h"
#include "extract/pst_ecrivain_test.h"

namespace sorvane::extract {
namespace {

using namespace essai;

bool present(const std::string& outil) { return std::system(("command -v " + outil + " >/dev/null 2>&1").c_str()) == 0; }

std::string sortie(const std::string& commande) {
  std::string s;
  if (FILE* p = popen(commande.c_str(), "r")) {
    char tampon[4096];
    std::size_t n;
    while ((n = fread(tampon, 1, sizeof tampon, p)) > 0) s.append(tampon, n);
    pclose(p);
  }
  return s;
}

TEST(OraclesPST, ReadpstEtPffinfoLisentLesMemesBoites) {
  if (!present("readpst") || !present("pffinfo")) GTEST_SKIP() << "readpst ou pffinfo absent";
  const auto dossier = std::filesystem::temp_directory_path() / ("sorvane-readpst-" + std::to_string(::getpid()));
  struct Cas {
    int methode;
    const char* codage;
  } cas[] = {{0, "none"}, {1, "compressible"}, {2, "high"}};
  for (const auto& c : cas) {
    std::filesystem::remove_all(dossier);
    std::filesystem::create_directories(dossier / "sortie");
    StorePST s;
    s.methode = c.methode;
    std::string corps;
    for (int i = 0; i < 1500; ++i) corps += "mot" + std::to_string(i) + " ";
    // readpst writes out only the notes that carry a sender.
    s.message(0, {unicode(0x001A, "IPM.Note"), unicode(0x0037, "Premier sujet"), unicode(0x0C1A, "Alice"), unicode(0x1000, corps)});
    s.message(1, {unicode(0x001A, "IPM.Note"), chaine8(0x0037, "Second sujet"), unicode(0x0C1A, "Bob"), unicode(0x1000, "Court")});
    const std::string octets = s.construire();
    const auto chemin = dossier / "boite.pst";
    std::ofstream(chemin, std::ios::binary) << octets;

    const std::string lu = sortie("readpst -q -o '" + (dossier / "sortie").string() + "' '" + chemin.string() +
                                  "' >/dev/null 2>&1; find '" + (dossier / "sortie").string() +
                                  "' -type f -exec cat {} +");
    EXPECT_NE(lu.find("Subject: Premier sujet"), std::string::npos) << c.codage << "\n" << lu.substr(0, 400);
    EXPECT_NE(lu.find("Subject: Second sujet"), std::string::npos) << c.codage;
    EXPECT_NE(lu.find("mot1499"), std::string::npos) << c.codage;
    const std::string info = sortie("pffinfo '" + chemin.string() + "' 2>&1");
    EXPECT_NE(info.find(std::string("Encryption type:\t") + c.codage), std::string::npos) << info;

    SourceMemoire m(octets);
    const auto e = extrairePST(m, m.taille(), 100000);
    EXPECT_EQ(e.Raison, "boite");
    EXPECT_NE(e.Texte.find("Objet : Premier sujet De : Alice mot0 mot1"), std::string::npos) << c.codage;
    EXPECT_NE(e.Texte.find("mot1499 Objet : Second sujet De : Bob Court"), std::string::npos) << c.codage;
  }
  std::filesystem::remove_all(dossier);
}

}  // namespace
}  // namespace sorvane::extract
