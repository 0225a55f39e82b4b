// What every run of the driver does around its work: no run on an index whose
// path cannot be read, and the write-ahead log truncated once an analysis ends.

#include <filesystem>
#include <fstream>

#include "pilote/pilote.h"
#include "trace/partage_test.h"

namespace sorvane::pilote {
namespace {

namespace fs = std::filesystem;

using Ends = trace::PartageEssai;

TEST_F(Ends, AnIndexWhosePathCannotBeReadIsNotTakenForOneInMemory) {
  ASSERT_TRUE(index->Fermer());
  auto v = tenirEtReprendre(*index, "qualification");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "chemin de l'index : index fermé");
}

TEST_F(Ends, AnAnalysisLeavesTheLogTruncated) {
  for (int i = 0; i < 30; ++i) ecrire("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", "contenu");
  OptionsAnalyse o;
  o.Racine = racine;
  std::uintmax_t pendant = 0;
  FinAnalyse f = Analyser({}, *index, [&](const taches::Avancement&) {
    std::error_code ec;
    pendant = std::max(pendant, fs::file_size(cheminIndex + "-wal", ec));
  }, o);
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Fichiers, 30);
  EXPECT_GT(pendant, 0u);  // the run wrote through the log
  std::error_code ec;
  EXPECT_EQ(fs::file_size(cheminIndex + "-wal", ec), 0u);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers"), "30");
}

// Every run first settles the moves a stop left open: here nothing had moved,
// so the intent is given up and the resume's result comes back with the lock.
TEST_F(Ends, TheFirstStepSettlesOpenIntents) {
  ecrire("rapport.txt", "contenu");
  model::Intention i;
  i.Sens = "archivage";
  i.FichierID = 1;
  i.De = racine + "/rapport.txt";
  i.Vers = racine + "/../archives/rapport.txt";
  auto id = index->OuvrirIntention(i);
  ASSERT_TRUE(id) << id.error().message();
  {
    auto t = tenirEtReprendre(*index, "analyse");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Reprise.Abandonnees, 1);
  }
  auto ouvertes = index->IntentionsOuvertes();
  ASSERT_TRUE(ouvertes);
  EXPECT_TRUE(ouvertes->empty());
  EXPECT_TRUE(fs::exists(racine + "/rapport.txt"));
}

// As a user meets it: a move killed while its copy was under way leaves the
// original and a partial copy; the next analysis of the share settles it first.
TEST_F(Ends, AnAnalysisFirstSettlesAMoveKilledDuringItsCopy) {
  ecrire("devis.txt", "contenu");
  const fs::path archives = base_ / "archives";
  fs::create_directories(archives);
  std::ofstream((archives / ".sorvane-partiel-0123456789abcdef").string()) << "cont";
  model::Intention i;
  i.Sens = "archivage";
  i.FichierID = 1;
  i.De = racine + "/devis.txt";
  i.Vers = (archives / "devis.txt").string();
  i.Partiel = "0123456789abcdef";
  ASSERT_TRUE(index->OuvrirIntention(i));
  OptionsAnalyse o;
  o.Racine = racine;
  FinAnalyse f = Analyser({}, *index, {}, o);
  EXPECT_EQ(valeur("SELECT issue FROM intentions"), "abandon : rien n'avait bougé");
  EXPECT_EQ(index->IntentionsOuvertes()->size(), 0u);
  EXPECT_FALSE(fs::exists(archives / ".sorvane-partiel-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(racine + "/devis.txt"));
}

}  // namespace
}  // namespace sorvane::pilote
