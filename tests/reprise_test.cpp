// A move killed after its copy was laid in place, then "scan" run as a user
// would: the scan first finishes the move (original erased once, one manifest
// line, the archiving journaled) and leaves no intent open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "programme.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

std::string valeur(const sorvane::store::Store& s, const std::string& sql) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return "<erreur>";
  auto r = st->suivante();
  return r && *r ? st->texte(0) : "<aucune>";
}

TEST(Reprise, ScanFinitUnDeplacementInterrompuApresLaCopie) {
  const fs::path base = fs::current_path() / ("reprise-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const std::string racine = (base / "partage").string(), index = (base / "X.db").string();
  fs::create_directories(racine);
  fs::create_directories(base / "archives");
  std::ofstream(racine + "/devis.txt", std::ios::binary) << "devis de mars";
  Execution e = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s);
    const std::int64_t id = std::stoll(valeur(**s, "SELECT id FROM fichiers WHERE nom = 'devis.txt'"));
    fs::copy_file(racine + "/devis.txt", base / "archives" / "devis.txt");  // the copy in place, the original still there
    sorvane::model::Intention i;
    i.Sens = "archivage";
    i.FichierID = id;
    i.LotNom = "L";
    i.De = racine + "/devis.txt";
    i.Vers = (base / "archives" / "devis.txt").string();
    i.Destination = (base / "archives").string();
    i.Partiel = "0123456789abcdef";
    ASSERT_TRUE((*s)->OuvrirIntention(i));
  }
  e = lancer({"scan", "--racine", racine, "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_FALSE(fs::exists(racine + "/devis.txt"));
  std::ifstream f(base / "archives" / "devis.txt");
  std::stringstream lu;
  lu << f.rdbuf();
  EXPECT_EQ(lu.str(), "devis de mars");
  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  EXPECT_EQ(valeur(**s, "SELECT COUNT(*) FROM intentions WHERE fin = 0"), "0");
  EXPECT_EQ(valeur(**s, "SELECT COUNT(*) FROM journal WHERE quoi = 'archivage'"), "1");
  std::ifstream m(base / "archives" / ".sorvane" / "lot-L.csv");
  int lignes = 0;
  for (std::string l; std::getline(m, l);) lignes += l.starts_with("sorvane-");
  EXPECT_EQ(lignes, 1);
  fs::remove_all(base);
}

}  // namespace
