// Lots: creation in one transaction with its root, validation, lookups and pages;
// the inventory summary; the manual decision on a selection, all or none.
#include "store/deplacements_test.h"

namespace sorvane::store {
namespace {

using Lots = DossierTemporaire;

// Runs one creation and validation per case and follows two roots that differ on purpose: the one
// the creation writes in the lot row, and the one RacineDuLot returns once the lot is organised.
TEST_F(Lots, CreatedAndValidatedWithTheRootOfItsFiles) {
  const std::string partage = "/srv/partage";
  struct Cas {
    const char* nom;
    std::vector<std::string> chemins;
    // Deepest folder shared by the case's files: compta/a.txt and rh/b.txt share only
    // /srv/partage, while two files of compta/2019 keep that whole path.
    std::string calculee;  // written by the creation
  } cas[] = {
      {"un dossier", {"/srv/partage/compta/2019/a.txt", "/srv/partage/compta/2019/b.txt"}, "/srv/partage/compta/2019"},
      {"deux dossiers", {"/srv/partage/compta/a.txt", "/srv/partage/rh/b.txt"}, "/srv/partage"},
      {"racine du partage", {"/srv/partage/a.txt", "/srv/partage/b.txt"}, "/srv/partage"},
  };
  int n = 0;
  for (const auto& c : cas) {
    // Each case needs its own database: all of them name their lot "printemps", a name the index
    // accepts once, and the queries below have no WHERE because they count on a single lot.
    auto s = ouvrir("index" + std::to_string(n++) + ".db");
    executerSql(*s, "INSERT INTO analyses (racine, debut) VALUES ('" + partage + "', 1)");
    std::int64_t taille = 0;
    for (const auto& ch : c.chemins) {
      ajouter(*s, {.chemin = ch, .decision = "archiver", .taille = 100});
      taille += 100;
    }
    // Must stay out of the lot, so its size is not added to the expected total; it is the
    // "qualifie:0" that ends the last check of the loop.
    ajouter(*s, {.chemin = "/srv/partage/garde.txt", .decision = "garder"});
    auto lot = s->CreerLot("printemps", "/archives");
    ASSERT_TRUE(lot) << lot.error().message();
    EXPECT_EQ(lot->Nom, "printemps");
    EXPECT_EQ(lot->Destination, "/archives");
    EXPECT_EQ(lot->NbFichiers, static_cast<int>(c.chemins.size())) << c.nom;
    EXPECT_EQ(lot->Taille, taille);
    EXPECT_GT(lot->Cree, 0);
    EXPECT_EQ(lot->Valide, 0);
    EXPECT_EQ(valeur(*s, "SELECT racine FROM lots"), c.calculee) << c.nom;
    // The racine column is checked before this call. Afterwards RacineDuLot must give the analysed
    // root in every case: the first goes from /srv/partage/compta/2019 to /srv/partage.
    ASSERT_TRUE(s->OrganiserLot(lot->ID, "printemps"));
    EXPECT_EQ(*s->RacineDuLot(lot->ID), partage) << c.nom;

    ASSERT_TRUE(s->ValiderLot(lot->ID, "Claire Martin"));
    auto lu = s->LotParNom("printemps");
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->ValidePar, "Claire Martin");
    EXPECT_GT(lu->Valide, 0);
    EXPECT_EQ(lu->Dossier, "printemps");
    EXPECT_EQ(lu->NbFichiers, lot->NbFichiers);
    EXPECT_EQ(valeur(*s, "SELECT group_concat(etat || ':' || lot_id, ' ') FROM fichiers"),
              "valide:1 valide:1 qualifie:0");
  }
}

TEST_F(Lots, EmptyLotsAndLotsMadeOneAfterTheOther) {
  auto s = ouvrir();
  auto vide = s->CreerLot("vide", "/archives");
  ASSERT_TRUE(vide);
  EXPECT_EQ(vide->NbFichiers, 0);
  EXPECT_EQ(vide->Taille, 0);
  // Read while this lot is the only one: with no file to compute a root from, the creation
  // succeeds and leaves the root empty.
  EXPECT_EQ(valeur(*s, "SELECT racine FROM lots"), "");

  ajouter(*s, {.chemin = "/srv/a.txt", .decision = "archiver"});
  // The first creation takes the only file decided "archiver"; the second finds none free and
  // still succeeds, with a count of 0.
  auto premier = s->CreerLot("premier", "/archives");
  auto second = s->CreerLot("second", "/archives");
  ASSERT_TRUE(premier && second);
  EXPECT_EQ(premier->NbFichiers, 1);
  EXPECT_EQ(second->NbFichiers, 0);

  auto lots = s->Lots();
  ASSERT_TRUE(lots);
  ASSERT_EQ(lots->size(), 3u);
  EXPECT_EQ((*lots)[0].Nom, "second");
  EXPECT_EQ((*lots)[2].Nom, "vide");

  auto absent = s->LotParNom("inconnu");
  ASSERT_FALSE(absent);
  // The error's kind, and not its text, lets a caller tell a missing lot from a failed read.
  EXPECT_TRUE(absent.error().est(Genre::aucune_ligne));
}

TEST_F(Lots, NameAlreadyUsedAssignsNothing) {
  auto s = ouvrir();
  // Created before the file exists, so this lot is empty and the file is still free when the
  // second creation fails. In the other order the file would already belong to this lot and the
  // check on lot_id would prove nothing.
  ASSERT_TRUE(s->CreerLot("printemps", "/archives"));
  ajouter(*s, {.chemin = "/srv/a.txt", .decision = "archiver"});
  auto r = s->CreerLot("printemps", "/ailleurs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "création du lot printemps : UNIQUE constraint failed: lots.nom");
  EXPECT_EQ(valeur(*s, "SELECT lot_id FROM fichiers"), "0");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM lots"), "1");
}

// A failure after the lot row is written undoes the row and the assignment.
TEST_F(Lots, CreationIsOneTransaction) {
  auto s = ouvrir();
  ajouter(*s, {.chemin = "/srv/a.txt", .decision = "archiver"});
  // Fires on the update of the count, not on the insert, so the lot row is already written when
  // the failure comes. ABORT undoes only the statement that failed; the row can disappear only if
  // the whole transaction is rolled back.
  executerSql(*s,
              "CREATE TRIGGER panne BEFORE UPDATE OF nb_fichiers ON lots "
              "BEGIN SELECT RAISE(ABORT, 'panne simulée'); END");
  auto r = s->CreerLot("printemps", "/archives");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "panne simulée");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM lots"), "0");
  EXPECT_EQ(valeur(*s, "SELECT lot_id FROM fichiers"), "0");

  // The same lot name is used again next, which also shows that the undone creation did not keep
  // it reserved.
  executerSql(*s, "DROP TRIGGER panne");
  auto lot = s->CreerLot("printemps", "/archives");
  ASSERT_TRUE(lot);
  executerSql(*s,
              "CREATE TRIGGER panne BEFORE UPDATE OF etat ON fichiers "
              "BEGIN SELECT RAISE(ABORT, 'panne simulée'); END");
  ASSERT_FALSE(s->ValiderLot(lot->ID, "Claire"));
  // An empty validator joined to a zero date gives "0": the validation recorded on the lot is
  // undone along with the failed change of its files.
  EXPECT_EQ(valeur(*s, "SELECT valide_par || valide FROM lots"), "0");
}

TEST_F(Lots, ValidationSkipsArchivedFilesAndPagesGiveFormerPaths) {
  auto s = ouvrir();
  auto a = ajouter(*s, {.chemin = "/srv/a.txt", .decision = "archiver"});
  auto b = ajouter(*s, {.chemin = "/srv/b.txt", .decision = "archiver"});
  auto lot = s->CreerLot("l", "/archives");
  ASSERT_TRUE(lot);
  // Puts the first file by hand in the state of a moved one: new path in chemin, former path in
  // origine.
  executerSql(*s, "UPDATE fichiers SET etat = 'archive', origine = chemin, chemin = '/archives/a.txt' WHERE id = " +
                      std::to_string(a));
  ASSERT_TRUE(s->ValiderLot(lot->ID, "Claire"));
  EXPECT_EQ(valeur(*s, "SELECT group_concat(etat, ' ') FROM fichiers ORDER BY id"), "archive valide");

  auto page = s->FichiersDuLotPage(lot->ID, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  // The same row gives two paths: the page shows the former one, /srv/a.txt, and the full listing
  // further down the present one, /archives/a.txt.
  EXPECT_EQ((*page)[0].Chemin, "/srv/a.txt");
  EXPECT_EQ((*page)[0].Etat_, "archive");
  EXPECT_EQ((*page)[0].Etiquette, "facture");
  // The page leaves the decision unfilled although the row holds "archiver", as the full listing
  // shows; code working on a page must not rely on it.
  EXPECT_EQ((*page)[0].Decision_, "");
  EXPECT_EQ((*page)[1].ID, b);
  // The bound is exclusive: passing the last id read gives an empty page, which can end a walk.
  EXPECT_TRUE(s->FichiersDuLotPage(lot->ID, b, 10)->empty());
  auto tous = s->FichiersDuLot(lot->ID);
  ASSERT_TRUE(tous);
  ASSERT_EQ(tous->size(), 2u);
  EXPECT_EQ((*tous)[0].Chemin, "/archives/a.txt");
  EXPECT_EQ((*tous)[0].Decision_, "archiver");

  ASSERT_TRUE(s->MarquerRestaure(a));
  ASSERT_TRUE(s->MarquerArchive(b, "h"));
  EXPECT_EQ(valeur(*s, "SELECT group_concat(etat || ':' || lot_id || ':' || empreinte, ' ') FROM fichiers"),
            "restaure:0: archive:1:h");
}

TEST_F(Lots, PageLimitOutsideItsRangeGivesAThousand) {
  auto s = ouvrir();
  // Writes 1005 rows directly in lot 4, five more than the fallback limit, so that a full page and
  // a complete read give different sizes.
  executerSql(*s,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
              "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, lot_id) "
              "SELECT '/srv/' || i, '/srv', i, '', 1, 0, 0, 0, 4 FROM n");
  // A limit too high falls back to 1000 and is not cut to the highest one allowed: 5000 is
  // accepted, so such a cut would have returned all 1005 rows.
  for (int limite : {0, -3, 10000}) EXPECT_EQ(s->FichiersDuLotPage(4, 0, limite)->size(), 1000u) << limite;
  EXPECT_EQ(s->FichiersDuLotPage(4, 0, 5000)->size(), 1005u);
  // After id 1000 only 1001 to 1005 remain, fewer than the 7 asked for.
  EXPECT_EQ(s->FichiersDuLotPage(4, 1000, 7)->size(), 5u);
}

TEST_F(Lots, SummaryCounts) {
  auto s = ouvrir();
  // With no file the share must be 0, not the result of a division by zero.
  EXPECT_EQ(s->Resumer()->PartDormante, 0);
  const std::int64_t recent = std::time(nullptr) - 86400;
  // One day beyond the five-year bound, so the result does not hang on the second at which the
  // summary runs.
  const std::int64_t vieux = AnneesAvant(std::time(nullptr), 5) - 86400;
  ajouter(*s, {.chemin = "/srv/a/1", .decision = "archiver", .taille = 100, .modifie = vieux});
  ajouter(*s, {.chemin = "/srv/a/2", .decision = "archiver", .taille = 50, .etat = "archive", .modifie = recent});
  ajouter(*s, {.chemin = "/srv/b/3", .decision = "sensible", .taille = 7, .sensible = 1, .modifie = recent});
  ajouter(*s, {.chemin = "/srv/b/4", .decision = "a_decider", .taille = 1, .modifie = 0, .extractible = 0,
               .lecture = "scan"});
  ajouter(*s, {.chemin = "/srv/b/5", .decision = "dependant", .taille = 2, .etat = "inventorie",
               .modifie = recent, .extractible = 0});
  ajouter(*s, {.chemin = "/srv/c/6", .decision = "garder", .taille = 4, .modifie = recent, .extractible = 0,
               .lecture = "image"});
  auto r = s->Resumer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NbFichiers, 6);
  EXPECT_EQ(r->TailleTotale, 164);
  EXPECT_EQ(r->NbArchivables, 2);
  // 100 + 50: a file already archived still counts as archivable.
  EXPECT_EQ(r->TailleArchivable, 150);
  EXPECT_EQ(r->NbSensibles, 1);
  EXPECT_EQ(r->NbADecider, 1);
  EXPECT_EQ(r->NbDependants, 1);
  EXPECT_EQ(r->NbNonExtraits, 2);  // the file still "inventorie" is not counted
  EXPECT_EQ(r->NbNonAnalyses, 1);
  // The size of 1 identifies the "scan" file; the "image" one, not extractible either, is left out
  // of this count.
  EXPECT_EQ(r->TailleNonAnalysee, 1);
  EXPECT_DOUBLE_EQ(r->PartDormante, 2.0 / 6.0);  // the unknown date counts as dormant

  // Counts and share are both taken within the scope: of files 3, 4 and 5 only the undated one is
  // dormant, hence 1/3.
  auto b = s->Sous("/srv/b/").Resumer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->NbFichiers, 3);
  EXPECT_EQ(b->NbArchivables, 0);
  EXPECT_DOUBLE_EQ(b->PartDormante, 1.0 / 3.0);
}

TEST_F(Lots, ManualDecisionRefusals) {
  auto s = ouvrir();
  auto a = ajouter(*s, {.chemin = "/srv/a.txt", .decision = "a_decider"});
  auto sensible = ajouter(*s, {.chemin = "/srv/paie.pdf", .decision = "sensible", .sensible = 1});
  auto c = ajouter(*s, {.chemin = "/srv/c.txt", .decision = "a_decider"});
  auto enLot = ajouter(*s, {.chemin = "/srv/lot.txt", .decision = "archiver", .lot = 2});
  // Where one file of a selection is refused, a valid one comes before it, so a decision applied
  // file by file would leave a trace. "sensible" and "dependant" exist as decisions in the index
  // but cannot be given by hand, and case counts: "Garder" is unknown.
  struct Cas {
    std::vector<std::int64_t> ids;
    std::string decision, qui, message;
  } cas[] = {
      {{}, "garder", "Claire", "aucun fichier sélectionné"},
      {{a}, "garder", "", "indiquez qui tranche : ce nom part au journal d'audit"},
      {{a}, "sensible", "Claire", "décision inconnue : sensible"},
      {{a}, "dependant", "Claire", "décision inconnue : dependant"},
      {{a}, "Garder", "Claire", "décision inconnue : Garder"},
      {{a, sensible, c}, "archiver", "Claire",
       "/srv/paie.pdf contient des données personnelles : sa place ne se décide pas depuis une liste"},
      {{a, enLot}, "garder", "Claire",
       "/srv/lot.txt est déjà dans un lot : retirez-le du lot avant d'en changer la décision"},
      {{a, 99}, "garder", "Claire", "fichier 99 introuvable"},
  };
  // Whole rows are compared, once after all the refusals, so a change to any column by any case
  // would show.
  const auto avant = lignes(*s, "SELECT * FROM fichiers");
  for (const auto& k : cas) {
    auto r = s->DeciderManuellement(k.ids, k.decision, k.qui);
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().message(), k.message);
  }
  EXPECT_EQ(lignes(*s, "SELECT * FROM fichiers"), avant);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "0");
}

TEST_F(Lots, ManualDecisionOnASelection) {
  auto s = ouvrir();
  auto a = ajouter(*s, {.chemin = "/srv/a.txt", .decision = "a_decider", .etat = "qualifie"});
  auto b = ajouter(*s, {.chemin = "/srv/b.txt", .decision = "archiver", .etat = "restaure"});
  ajouter(*s, {.chemin = "/srv/autre.txt", .decision = "a_decider"});
  // The ids are given in reverse on purpose: the journal must follow the order of the call, b then
  // a, whereas the files are read back by id.
  auto n = s->DeciderManuellement({b, a}, "garder", "Claire Martin");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // Only decision and reason change: the restored file keeps its state, and the unselected one
  // keeps its earlier reason.
  EXPECT_EQ(lignes(*s, "SELECT decision, motif, etat FROM fichiers ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"garder", "Tranché par Claire Martin.", "qualifie"},
                                                    {"garder", "Tranché par Claire Martin.", "restaure"},
                                                    {"a_decider", "parce que", "qualifie"}}));
  // The time varies from run to run, so it is reduced to a test that gives 1; the path stands in
  // avant, and apres stays empty.
  EXPECT_EQ(lignes(*s, "SELECT quoi, fichier_id, lot_id, qui, detail, avant, apres, quand > 0 FROM journal "
                       "ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"decision", std::to_string(b), "0", "Claire Martin", "garder", "/srv/b.txt", "", "1"},
                {"decision", std::to_string(a), "0", "Claire Martin", "garder", "/srv/a.txt", "", "1"}}));
}

}  // namespace
}  // namespace sorvane::store
