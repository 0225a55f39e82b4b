// Classification memory and qualification records: keys read in slices,
// replacement, the default source, run summaries, and the paged walk of the
// files to decide again.
#include <sqlite3.h>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

// Exercises the classification memory and the qualification writes on an index opened anew for
// each test, and checks them through the store's own reads and by direct SQL. The batch tests fill
// several indexes with the same rows, give one the batch call and another the matching single
// calls, then compare dumps of the written columns and of the kept totals. Triggers that raise an
// abort on one chosen row provoke failures in mid-write, and a dump taken beforehand shows whether
// anything survived. Rows are reset or records altered before such a failure, since rewriting
// identical values would hide a partial write.
class Memory : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
    // dereference `s` without checking it again.
    ASSERT_TRUE(s);
  }
  std::unique_ptr<Store> s;
};

// Counts the statements that read the memory table.
int compterLectures(unsigned, void* n, void* st, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(st));
  // The match is on the opening words of the statement, so rewording the query of LireMemoire
  // would bring the count to 0. A cached statement is still counted at each run, because the trace
  // event fires when a statement starts running.
  if (sql && std::string_view(sql).starts_with("SELECT cle")) ++*static_cast<int*>(n);
  return 0;
}

// 401 keys is the smallest list that needs a second slice: 400 keys in the first read, "cle400"
// alone in the second.
TEST_F(Memory, KeysAreReadInSlicesOfFourHundred) {
  std::vector<Souvenir> souvenirs;
  std::vector<std::string> cles;
  for (int i = 0; i < 401; ++i) {
    cles.push_back("cle" + std::to_string(i));
    // Even numbers from 0 to 400 are remembered, 201 records in all, so both slices hold a key to
    // find and the first also holds missing ones such as "cle1". The support is the number itself,
    // which shows that each record comes back under its own key.
    if (i % 2 == 0 || i == 400) souvenirs.push_back({cles.back(), "facture", 0.5, "dov", i});
  }
  ASSERT_TRUE(s->EcrireMemoire(souvenirs));
  int lectures = 0;
  {
    auto a = s->DB();
    // The trace belongs to this one connection and keeps a pointer to the local counter.
    sqlite3_trace_v2(a.brut(), SQLITE_TRACE_STMT, compterLectures, &lectures);
  }
  auto m = s->LireMemoire(cles);
  {
    auto a = s->DB();
    // An empty mask with no callback ends the trace. It is done before the first assertion that
    // could leave the test, so the connection never keeps a pointer to a dead counter.
    sqlite3_trace_v2(a.brut(), 0, nullptr, nullptr);
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(lectures, 2);
  EXPECT_EQ(m->size(), souvenirs.size());
  ASSERT_TRUE(m->contains("cle400"));
  EXPECT_EQ(m->at("cle400").Appui, 400);
  EXPECT_FALSE(m->contains("cle1"));

  // No key at all is a success with an empty map, not an error.
  auto vide = s->LireMemoire({});
  ASSERT_TRUE(vide);
  EXPECT_TRUE(vide->empty());
}

TEST_F(Memory, WritingReplacesAndDefaultsTheSource) {
  // "k" comes twice in one list: the second record must win whole, with 0.9 and a support of 3.
  // Its empty source must be stored as "dov", while the source given for "l" stays.
  ASSERT_TRUE(s->EcrireMemoire({{"k", "facture", 0.4, "", 1}, {"k", "contrat", 0.9, "", 3}, {"l", "paie", 1, "local", 0}}));
  auto m = s->LireMemoire({"k", "l", "absente"});
  ASSERT_TRUE(m);
  // An unknown key is left out of the map instead of coming back as an empty record.
  ASSERT_EQ(m->size(), 2u);
  const auto& k = m->at("k");
  EXPECT_EQ(k.Etiquette, "contrat");
  EXPECT_DOUBLE_EQ(k.Certitude, 0.9);
  EXPECT_EQ(k.Source, "dov");
  EXPECT_EQ(k.Appui, 3);
  EXPECT_EQ(m->at("l").Source, "local");
  // The records give no time here, so a value other than 0 shows that the write stamps the row
  // itself.
  EXPECT_NE(valeur(*s, "SELECT quand FROM dov_memoire WHERE cle = 'k'"), "0");

  // A failure keeps nothing of the list.
  ASSERT_TRUE(s->DB().executer("CREATE TRIGGER refus BEFORE INSERT ON dov_memoire WHEN NEW.cle = 'z' "
                               "BEGIN SELECT RAISE(ABORT, 'non'); END"));
  // "y" goes in before the trigger refuses "z", so its absence afterwards proves that the rows
  // already written are undone too.
  ASSERT_FALSE(s->EcrireMemoire({{"y", "autre", 0.1, "", 0}, {"z", "autre", 0.1, "", 0}}));
  EXPECT_TRUE(s->LireMemoire({"y"})->empty());
}

TEST_F(Memory, RunSummaries) {
  auto aucun = s->DernierBilan();
  ASSERT_TRUE(aucun);
  EXPECT_FALSE(aucun->has_value());

  ASSERT_TRUE(s->EnregistrerBilan({100, 200, 5, 2, 1234, false, {}}));
  ASSERT_TRUE(s->EnregistrerBilan({300, 400, 7, 3, 5678, true, {{"dov", 3}, {"extension", 4}}}));
  // An empty map is stored as an empty JSON object, not as an empty text.
  EXPECT_EQ(valeur(*s, "SELECT sources FROM qualifications WHERE id = 1"), "{}");
  auto b = s->DernierBilan();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->has_value());
  const auto& d = **b;
  EXPECT_EQ(d.Debut, 300);
  EXPECT_EQ(d.Fin, 400);
  EXPECT_EQ(d.Fichiers, 7);
  EXPECT_EQ(d.Appels, 3);
  EXPECT_EQ(d.Jetons, 5678);
  EXPECT_TRUE(d.Plafond);
  EXPECT_EQ(d.Sources, (std::map<std::string, int>{{"dov", 3}, {"extension", 4}}));

  // Damaged values must not make the summary unreadable: sources that are not JSON give an empty
  // map, and a ceiling flag of 2 reads as false although it is not zero.
  ASSERT_TRUE(s->DB().executer("UPDATE qualifications SET sources = 'cassé', plafond = 2 WHERE id = 2"));
  b = s->DernierBilan();
  ASSERT_TRUE(b && b->has_value());
  EXPECT_TRUE((*b)->Sources.empty());
  EXPECT_FALSE((*b)->Plafond);
}

TEST_F(Memory, DeferredNaturesArePagedWithTheirFolder) {
  // 1203 qualified files from "plafond" and a few that must never come.
  ASSERT_TRUE(s->DB().executer(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, source_nature, "
      "extractible, lecture) "
      "SELECT '/s/' || i, '/s', i, '.pdf', i, 1, 1, 1, 'qualifie', 'plafond', 1, 'scan' FROM n;"
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, source_nature, "
      "lot_id) VALUES "
      "('/s/lot', '/s', 'lot', '', 1, 1, 1, 1, 'qualifie', 'plafond', 3), "
      "('/s/valide', '/s', 'valide', '', 1, 1, 1, 1, 'valide', 'plafond', 0), "
      "('/s/dov', '/s', 'dov', '', 1, 1, 1, 1, 'qualifie', 'dov', 0), "
      "('/t/echec', '/t', 'echec', '', 1, 1, 1, 1, 'qualifie', 'echec', 0);"
      "INSERT INTO dossiers (chemin, applicatif, decision, motif) VALUES ('/s', 1, 'dependant', 'appli');"));

  std::vector<std::size_t> tailles;
  std::vector<Reporte> tous;
  // The pages are copied before the write below, so `tous` keeps the values as they were read.
  auto r = s->NaturesReportees({"plafond", "echec"}, [&](const std::vector<Reporte>& page) -> Resultat<void> {
    tailles.push_back(page.size());
    tous.insert(tous.end(), page.begin(), page.end());
    // The function may write to the index: the walk neither skips nor repeats.
    return s->MajQualificationNature(
        [&] {
          // The new source "dov" takes the first file of the page out of the walk's own filter. A
          // walk that counted rows to skip would then miss one on the second page; ids 1 to 1000
          // must be followed by the next matching id.
          model::Fichier f = page.front().Fichier;
          f.Etiquette = "facture";
          f.SourceNature = "dov";
          return f;
        }());
  });
  ASSERT_TRUE(r) << r.error().message();
  // 1203 "plafond" files and the one from "echec" make 1204, hence 1000 then 204. The file in a
  // lot, the validated one and the one already from "dov" are left out.
  EXPECT_EQ(tailles, (std::vector<std::size_t>{1000, 204}));
  ASSERT_EQ(tous.size(), 1204u);
  // Strictly rising ids rule out a repeated file as well as a wrong order.
  for (std::size_t i = 1; i < tous.size(); ++i) ASSERT_LT(tous[i - 1].Fichier.ID, tous[i].Fichier.ID);
  const auto& premier = tous.front();
  EXPECT_EQ(premier.Fichier.Chemin, "/s/1");
  EXPECT_EQ(premier.Fichier.Extension, ".pdf");
  EXPECT_EQ(premier.Fichier.Taille, 1);
  EXPECT_TRUE(premier.Fichier.Extractible);
  EXPECT_EQ(premier.Fichier.Lecture, "scan");
  EXPECT_EQ(premier.Fichier.Etiquette, "");
  EXPECT_EQ(premier.Dossier.Chemin, "/s");
  EXPECT_TRUE(premier.Dossier.Applicatif);
  EXPECT_EQ(premier.Dossier.Decision_, "dependant");
  EXPECT_EQ(premier.Dossier.Motif, "appli");
  const auto& dernier = tous.back();
  EXPECT_EQ(dernier.Fichier.Chemin, "/t/echec");
  // "/t" has no row in `dossiers`: its file must still come, with a folder record left at its
  // defaults.
  EXPECT_FALSE(dernier.Dossier.Applicatif);
  EXPECT_EQ(dernier.Dossier.Decision_, "");
  // One file was rewritten per page, hence 2. The inserted "/s/dov" has that source too but no
  // label, so it is not counted.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE source_nature = 'dov' AND etiquette = 'facture'"), "2");

  int appels = 0;
  auto compter = [&](const std::vector<Reporte>&) -> Resultat<void> {
    ++appels;
    return {};
  };
  ASSERT_TRUE(s->NaturesReportees({"sans_enjeu"}, compter));
  ASSERT_TRUE(s->NaturesReportees({}, compter));
  // Neither a source without files nor an empty list of sources calls the function, not even with
  // an empty page.
  EXPECT_EQ(appels, 0);

  // The function's error ends the walk and comes back as it is, with no context added to its
  // message.
  auto arret = s->NaturesReportees({"plafond"}, [](const std::vector<Reporte>&) -> Resultat<void> {
    return echec("assez");
  });
  ASSERT_FALSE(arret);
  EXPECT_EQ(arret.error().message(), "assez");
}

// n inventoried rows of folder "/s" whose totals keys vary: decisions, reasons, years and days.
void remplir(const Store& x, int n) {
  // The ids are set to 1 to n so that they match those of fichierVarie. Modification times take
  // nine values about 463 days apart, and some rows already have a decision or a reading reason,
  // so the writes must move totals away from old keys and not just add new ones.
  ASSERT_TRUE(x.DB().executer(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") "
      "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, decision, lecture) "
      "SELECT i, '/s/' || i, '/s', i, '.txt', i, 1 + (i % 9) * 40000000, 1, 1, CASE i % 7 WHEN 0 THEN 'garder' ELSE '' END, "
      "CASE i % 5 WHEN 0 THEN 'scan' ELSE '' END FROM n"));
}

// The record of file i once read, screened and decided, varied with i.
model::Fichier fichierVarie(int i) {
  // The moduli differ so that the cases cross. File 3 is readable and sensitive with an empty
  // extract, the kind "iban" and a certainty of 0.75; file 12 is sensitive, unreadable and marked
  // "scan". The apostrophe and the accent in the extract test quoting and encoding.
  model::Fichier f;
  f.ID = i;
  f.Extrait = i % 3 == 0 ? "" : "texte " + std::to_string(i) + " l'été";
  f.Extractible = i % 4 != 0;
  f.Lecture = i % 4 == 0 ? "scan" : "";
  f.Sensible = i % 3 == 0;
  if (f.Sensible) f.MotifsSensibles = i % 2 ? std::vector<std::string>{"iban"} : std::vector<std::string>{"nir", "x"};
  f.Etiquette = i % 2 ? "facture" : "";
  f.Entite = "e" + std::to_string(i % 4);
  f.Certitude = 0.25 * (i % 5);
  f.Decision_ = f.Sensible ? "sensible" : (i % 2 ? "garder" : "archiver");
  f.Motif = "motif " + std::to_string(i);
  f.SourceNature = i % 2 ? "regle" : "local";
  f.AppuiNature = i % 6;
  return f;
}

// What the qualification writes to each row, one line per row by id.
std::vector<std::string> lignesQualifiees(const Store& x) {
  std::vector<std::string> l;
  auto a = x.DB();
  auto st = a.preparer(
      "SELECT id, etat, extrait, extractible, lecture, sensible, motifs_sensibles, etiquette, entite, certitude, "
      "decision, motif, source_nature, appui_nature FROM fichiers ORDER BY id");
  // An ASSERT needs a function returning void, hence the plain expectation followed by a return.
  EXPECT_TRUE(st);
  if (!st) return l;
  (void)st->pourChaque([&] {
    std::string ligne;
    // The bound must follow the number of columns selected above. Rows come by id from 1, so row i
    // is at index i - 1.
    for (int c = 0; c < 14; ++c) ligne += st->texte(c) + "|";
    l.push_back(ligne);
  });
  return l;
}

// The kept totals that are not zero.
std::vector<std::string> totauxTenus(const Store& x) {
  std::vector<std::string> l;
  auto a = x.DB();
  // Leaving out zeros lets a key that one way of writing brought back to zero equal a key the
  // other way never created.
  auto st = a.preparer("SELECT axe, cle, n, o FROM statistiques WHERE n <> 0 OR o <> 0 ORDER BY axe, cle");
  EXPECT_TRUE(st);
  if (!st) return l;
  (void)st->pourChaque([&] { l.push_back(st->texte(0) + "|" + st->texte(1) + "|" + st->texte(2) + "|" + st->texte(3)); });
  return l;
}

// The batch writes against the single writes they stand for: the same rows and
// the same totals, whatever the slice a row falls in; a duplicate id keeps its
// last record; an unknown id changes nothing; a refused row undoes the batch.
TEST_F(Memory, BatchWritesLeaveWhatTheSingleWritesLeave) {
  // `s` takes the two batch stages in turn, `b` the single writes, and `c` both stages in one
  // call.
  auto b = ouvrir("seules.db"), c = ouvrir("ensemble.db");
  ASSERT_TRUE(b);
  ASSERT_TRUE(c);
  const Store* bases[] = {s.get(), b.get(), c.get()};
  const int n = 450;  // whole slices, then remainders split in several sizes
  for (const Store* x : bases) remplir(*x, n);

  std::vector<model::Fichier> lot;
  for (int i = 1; i <= n + 2; ++i) lot.push_back(fichierVarie(i));  // n + 1 and n + 2 are unknown
  // The same file twice: the later record is the one kept.
  for (int i : {7, 9}) {
    model::Fichier f = lot[static_cast<std::size_t>(i - 1)];
    f.Extrait = "repris";
    if (f.Sensible) f.MotifsSensibles = {"paie"};
    f.Etiquette = "contrat";
    lot.push_back(f);
  }

  ASSERT_TRUE(s->MajExtraits(lot));
  // The single writes run through the whole list in order, so the repeated ids end on their last
  // record here too, and the unknown ids must succeed without effect.
  for (const auto& f : lot) {
    ASSERT_TRUE(b->MajExtrait(f.ID, {f.Extrait, f.Extractible, f.Lecture}));
    if (f.Sensible) {
      ASSERT_TRUE(b->MarquerSensible(f.ID, f.MotifsSensibles));
    }
  }
  const auto lignes = lignesQualifiees;
  const auto totaux = totauxTenus;
  auto vus = lignes(*s);
  ASSERT_EQ(vus.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(vus, lignes(*b));
  EXPECT_TRUE(vus[2].starts_with("3|extrait||1||1|[\"iban\"]|")) << vus[2];
  // Marking a file sensitive already sets its decision and a reason made from its kinds; "motif 3"
  // from the record belongs to the nature stage.
  EXPECT_NE(vus[2].find("|sensible|Un identifiant bancaire (IBAN) a été repéré"), std::string::npos) << vus[2];
  EXPECT_NE(vus[8].find("|[\"paie\"]|"), std::string::npos) << vus[8];
  EXPECT_TRUE(vus[6].starts_with("7|extrait|repris|1||0|")) << vus[6];
  EXPECT_EQ(totaux(*s), totaux(*b));

  ASSERT_TRUE(s->MajQualificationsNature(lot));
  for (const auto& f : lot) ASSERT_TRUE(b->MajQualificationNature(f));
  vus = lignes(*s);
  EXPECT_EQ(vus, lignes(*b));
  // The nature stage must leave the extract "repris" of the stage before it in place.
  EXPECT_TRUE(vus[6].starts_with("7|qualifie|repris|1||0|[]|contrat|e3|")) << vus[6];
  EXPECT_EQ(totaux(*s), totaux(*b));

  // Both stages at once leave what the two leave in turn.
  ASSERT_TRUE(c->MajExtraitsEtNatures(lot));
  EXPECT_EQ(lignes(*c), vus);
  EXPECT_EQ(totaux(*c), totaux(*s));

  // A row refused late in the batch, after whole slices went through, leaves none of it.
  ASSERT_TRUE(c->DB().executer("UPDATE fichiers SET etat = 'inventorie'"));
  ASSERT_TRUE(c->DB().executer("CREATE TRIGGER refus BEFORE UPDATE OF etat ON fichiers WHEN NEW.id = 420 "
                               "BEGIN SELECT RAISE(ABORT, 'refusé'); END"));
  const auto avantEnsemble = lignes(*c);
  auto t = c->MajExtraitsEtNatures(lot);
  ASSERT_FALSE(t);
  // The joint write reports a refusal under the name of the text stage.
  EXPECT_NE(t.error().message().find("enregistrement des extraits"), std::string::npos)
      << t.error().message();
  EXPECT_EQ(lignes(*c), avantEnsemble);
  EXPECT_TRUE(c->MajExtraitsEtNatures({}));

  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET etat = 'inventorie'"));
  ASSERT_TRUE(s->DB().executer("CREATE TRIGGER refus BEFORE UPDATE OF etat ON fichiers WHEN NEW.id = 420 "
                               "BEGIN SELECT RAISE(ABORT, 'refusé'); END"));
  for (auto& f : lot) f.Etiquette = "autre";
  const auto avant = lignes(*s);
  auto e = s->MajExtraits(lot);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("enregistrement des extraits"), std::string::npos) << e.error().message();
  auto q = s->MajQualificationsNature(lot);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message().find("enregistrement des qualifications"), std::string::npos) << q.error().message();
  // One comparison serves both refused calls, since neither may have changed a row.
  EXPECT_EQ(lignes(*s), avant);

  EXPECT_TRUE(s->MajExtraits({}));
  EXPECT_TRUE(s->MajQualificationsNature({}));
}

// A batch decided at once: its files and its folders' records in one write,
// leaving what the single writes leave over more keys than one count of the
// totals reads; a refused folder record leaves neither; commits are synced
// again after either.
TEST_F(Memory, DecidedBatchWritesFilesAndFoldersTogether) {
  auto b = ouvrir("seules.db");
  ASSERT_TRUE(b);
  const int n = 600;  // a whole count of the totals, and a last one filled up
  for (const Store* x : {s.get(), b.get()}) remplir(*x, n);
  std::vector<model::Fichier> lot;
  for (int i = 1; i <= n; ++i) lot.push_back(fichierVarie(i));
  std::vector<model::Dossier> dossiers = {{0, "/s", n, 42, 7, false, true, ".txt", "garder", "Motif"},
                                          {0, "/t", 0, 0, 0, true, false, "", "dependant", "Appli"}};
  // The folder's id is not compared, only the values recorded, in path order.
  const std::string leDossier =
      "SELECT group_concat(chemin || '|' || nb_fichiers || '|' || taille || '|' || dernier_acces || '|' || applicatif "
      "|| '|' || homogene || '|' || type_dominant || '|' || decision || '|' || motif, ';') FROM "
      "(SELECT * FROM dossiers ORDER BY chemin)";

  ASSERT_TRUE(s->EcrireLotDecide(lot, dossiers));
  for (const auto& f : lot) {
    ASSERT_TRUE(b->MajExtrait(f.ID, {f.Extrait, f.Extractible, f.Lecture}));
    if (f.Sensible) {
      ASSERT_TRUE(b->MarquerSensible(f.ID, f.MotifsSensibles));
    }
    ASSERT_TRUE(b->MajQualificationNature(f));
  }
  ASSERT_TRUE(b->EnregistrerDossiers(dossiers));
  const auto vus = lignesQualifiees(*s);
  ASSERT_EQ(vus.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(vus, lignesQualifiees(*b));
  EXPECT_TRUE(vus[0].starts_with("1|qualifie|texte 1 l'été|1||0|[]|facture|e1|")) << vus[0];
  EXPECT_EQ(totauxTenus(*s), totauxTenus(*b));
  EXPECT_EQ(valeur(*s, leDossier), valeur(*b, leDossier));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM dossiers"), "2");
  // 2 is FULL, the setting made at opening. It belongs to the connection, so a value left lowered
  // by the batch would also apply to later commits.
  EXPECT_EQ(valeur(*s, "PRAGMA synchronous"), "2");

  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET etat = 'inventorie'"));
  // "/t" exists since the first call, so recording it again is an update. It comes after "/s" in
  // the list, whose new reason must be undone with it.
  ASSERT_TRUE(s->DB().executer("CREATE TRIGGER refus BEFORE UPDATE ON dossiers WHEN NEW.chemin = '/t' "
                               "BEGIN SELECT RAISE(ABORT, 'refusé'); END"));
  for (auto& f : lot) f.Etiquette = "autre";
  for (auto& d : dossiers) d.Motif = "autre";
  const auto avant = lignesQualifiees(*s);
  const auto totauxAvant = totauxTenus(*s);
  const std::string dossiersAvant = valeur(*s, leDossier);
  auto e = s->EcrireLotDecide(lot, dossiers);
  ASSERT_FALSE(e);
  // The message starts with the folders' context, which shows that the refusal came from their
  // records and not from the files.
  EXPECT_TRUE(e.error().message().starts_with("dossiers")) << e.error().message();
  EXPECT_EQ(lignesQualifiees(*s), avant);
  EXPECT_EQ(totauxTenus(*s), totauxAvant);
  EXPECT_EQ(valeur(*s, leDossier), dossiersAvant);
  // The sync setting must come back after a failure as well as after a success.
  EXPECT_EQ(valeur(*s, "PRAGMA synchronous"), "2");
}

}  // namespace
}  // namespace sorvane::store
