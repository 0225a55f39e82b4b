// Files, folders and journal: the upsert and what it keeps, all-or-nothing
// batches, the readers and their limits, the sensitive reason, the passing
// down of "dependant" and the append-only journal.
#include <ctime>
#include <thread>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

using model::Fichier;

// A walked file at `chemin` (folder and name taken from the path).
Fichier fichier(const std::string& chemin, std::int64_t taille = 10, model::Temps modifie = 1000) {
  Fichier f;
  f.Chemin = chemin;
  // Either separator ends the folder, so "C:\Logiciel\bin\d.dll" splits at its last backslash and
  // "/p/Appli\y/z.dat" at its last slash. Without a separator, npos makes the folder the whole
  // path, and npos + 1 wraps to 0, so the name is the whole path too.
  auto p = chemin.find_last_of("/\\");
  f.Dossier = chemin.substr(0, p);
  f.Nom = chemin.substr(p + 1);
  auto point = f.Nom.rfind('.');
  // The dot and the case are kept, ".PDF" stays ".PDF", which lets the tests show that the
  // lower-casing is done by the store. A name without a dot has no extension.
  f.Extension = point == std::string::npos ? "" : f.Nom.substr(point);
  f.Taille = taille;
  f.Modifie = modifie;
  f.Accede = modifie;
  // A fixed creation time that differs from the other times and from the 9 tried later, so a test
  // can tell which walk's value was kept.
  f.Cree = 500;
  return f;
}

// The paths of a list of files.
std::vector<std::string> chemins(const std::vector<Fichier>& l) {
  // Order is preserved, so comparing these lists checks a reader's sort as well as its content.
  std::vector<std::string> r;
  for (const auto& f : l) r.push_back(f.Chemin);
  return r;
}

class Files : public DossierTemporaire {
 protected:
  void SetUp() override {
    // The base prepares its part before the store is opened. A failed assertion here makes the
    // test framework skip the test body, so the tests can dereference s without checking it.
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }
  // The id of the file at a path.
  std::int64_t id(const std::string& chemin) {
    // The query's value comes back as text. stoll throws when it is not a number, so a bad lookup
    // stops the test instead of passing a made-up id on.
    return std::stoll(valeur(*s, "SELECT id FROM fichiers WHERE chemin = " + Litteral(chemin)));
  }
  std::unique_ptr<Store> s;
};

// b.PDF is recorded before a.txt, so id order (b, a, c, d, e) differs from path order and each
// expected list shows which of the two a reader sorts by.
TEST_F(Files, RecordedInBatchesAndReadBackByStateFolderAndPage) {
  ASSERT_TRUE(s->EnregistrerFichiers({fichier("/s/b.PDF"), fichier("/s/a.txt"), fichier("/s/sub/c.ÉTÉ")}));
  ASSERT_TRUE(s->EnregistrerFichiers({fichier("/s/sub/d.doc"), fichier("/t/e.doc")}));

  auto tous = s->TousLesFichiers();
  ASSERT_TRUE(tous);
  EXPECT_EQ(chemins(*tous),
            (std::vector<std::string>{"/s/a.txt", "/s/b.PDF", "/s/sub/c.ÉTÉ", "/s/sub/d.doc", "/t/e.doc"}));
  const Fichier& b = (*tous)[1];
  // The extension is lower-cased on recording, accented letters included, which SQLite's built-in
  // lower() would leave alone. The name keeps its case.
  EXPECT_EQ(b.Extension, ".pdf");
  EXPECT_EQ((*tous)[2].Extension, ".été");
  EXPECT_EQ(b.Dossier, "/s");
  EXPECT_EQ(b.Nom, "b.PDF");
  // The helper sets no state: a newly recorded file starts as "inventorie".
  EXPECT_EQ(b.Etat_, "inventorie");
  EXPECT_EQ(b.Cree, 500);
  EXPECT_TRUE(b.MotifsSensibles.empty());

  // Extraction moves a.txt to "extrait". Four files stay inventoried, and the limit of 3 cuts off
  // e.doc, which has the highest id.
  ASSERT_TRUE(s->MajExtrait(id("/s/a.txt"), {"bonjour", true, ""}));
  auto inv = s->FichiersParEtat("inventorie", 3);
  ASSERT_TRUE(inv);
  EXPECT_EQ(chemins(*inv), (std::vector<std::string>{"/s/b.PDF", "/s/sub/c.ÉTÉ", "/s/sub/d.doc"}));
  auto ext = s->FichiersParEtat("extrait", 10);
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->size(), 1u);
  EXPECT_EQ((*ext)[0].Extrait, "bonjour");
  EXPECT_TRUE((*ext)[0].Extractible);

  auto dossier = s->FichiersDuDossier("/s");
  ASSERT_TRUE(dossier);
  // The match is on the exact folder: the files of /s/sub are not counted as part of /s.
  EXPECT_EQ(chemins(*dossier), (std::vector<std::string>{"/s/a.txt", "/s/b.PDF"}));
  // Without the extract: the same records, the extract alone left empty.
  auto sansExtrait = s->FichiersDuDossierSansExtrait("/s");
  ASSERT_TRUE(sansExtrait);
  ASSERT_EQ(chemins(*sansExtrait), chemins(*dossier));
  EXPECT_EQ((*dossier)[0].Extrait, "bonjour");
  EXPECT_EQ((*sansExtrait)[0].Extrait, "");
  EXPECT_TRUE((*sansExtrait)[0].Extractible);
  EXPECT_EQ((*sansExtrait)[0].Etat_, "extrait");
  EXPECT_EQ((*sansExtrait)[1].Etat_, (*dossier)[1].Etat_);
  auto dossierEtat = s->FichiersDuDossierEtat("/s", "inventorie");
  ASSERT_TRUE(dossierEtat);
  EXPECT_EQ(chemins(*dossierEtat), (std::vector<std::string>{"/s/b.PDF"}));
  auto aTraiter = s->DossiersATraiter("inventorie");
  ASSERT_TRUE(aTraiter);
  // /s/sub holds two inventoried files yet appears once, and /s is still listed because of b.PDF
  // although a.txt has moved on.
  EXPECT_EQ(*aTraiter, (std::vector<std::string>{"/s", "/s/sub", "/t"}));

  ASSERT_TRUE(s->MajQualification(id("/s/sub/d.doc"), "contrat", "ACME", 0.9, "garder", "Contrat en cours"));
  ASSERT_TRUE(s->MajQualification(id("/t/e.doc"), "facture", "", 0.8, "garder", "Facture récente"));
  // An empty decision also takes files that have none yet. Pages follow ids, so b.PDF comes before
  // a.txt here.
  auto page1 = s->Page("", 0, 2);
  ASSERT_TRUE(page1);
  EXPECT_EQ(chemins(*page1), (std::vector<std::string>{"/s/b.PDF", "/s/a.txt"}));
  // The next page starts above the last id received rather than at an offset, so the caller has to
  // pass on the id of the last row it got.
  auto page2 = s->Page("", page1->back().ID, 2);
  ASSERT_TRUE(page2);
  EXPECT_EQ(chemins(*page2), (std::vector<std::string>{"/s/sub/c.ÉTÉ", "/s/sub/d.doc"}));
  auto garder = s->Page("garder", 0, 10);
  ASSERT_TRUE(garder);
  EXPECT_EQ(chemins(*garder), (std::vector<std::string>{"/s/sub/d.doc", "/t/e.doc"}));
  const Fichier& d = (*garder)[0];
  EXPECT_EQ(d.Etat_, "qualifie");
  EXPECT_EQ(d.Etiquette, "contrat");
  EXPECT_EQ(d.Entite, "ACME");
  EXPECT_DOUBLE_EQ(d.Certitude, 0.9);
  EXPECT_EQ(d.Motif, "Contrat en cours");
}

TEST_F(Files, PageLimitOutsideOneToThousandGivesTwoHundred) {
  // 1001 rows, one more than the highest accepted limit: were 1001 or 5000 taken literally, the
  // page would hold 1001 rows instead of 200.
  ASSERT_TRUE(s->DB().executer(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree) "
      "SELECT '/s/' || i, '/s', i, '', 1, 1, 1, 1 FROM n"));
  for (int limite : {0, -3, 1001, 5000}) {
    auto p = s->Page("", 0, limite);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 200u) << limite;
  }
  // Both ends of the accepted range, 1000 and 1, are honoured as given.
  EXPECT_EQ(s->Page("", 0, 1000)->size(), 1000u);
  EXPECT_EQ(s->Page("", 0, 1)->size(), 1u);
}

TEST_F(Files, AllFilesRefusedAboveFiftyThousand) {
  // Exactly 50000 rows, the last count still accepted. The single file recorded afterwards tips
  // the index over to 50001.
  ASSERT_TRUE(s->DB().executer(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree) "
      "SELECT '/s/' || i, '/s', i, '', 1, 1, 1, 1 FROM n"));
  auto tous = s->TousLesFichiers();
  ASSERT_TRUE(tous);
  EXPECT_EQ(tous->size(), 50000u);
  ASSERT_TRUE(s->EnregistrerFichiers({fichier("/s/un de trop")}));
  auto refus = s->TousLesFichiers();
  ASSERT_FALSE(refus);
  // The refusal gives the real count and the ceiling, and points to the readers that work in
  // pieces. This exact text is part of what the test holds fixed.
  EXPECT_EQ(refus.error().message(),
            "index de 50001 fichiers : trop gros pour être chargé d'un bloc (plafond 50000), passe par Page ou "
            "FichiersDuDossierEtat");
}

TEST_F(Files, RerecordingKeepsWhatQualificationLearntAndTakesTheNewSizeAndTime) {
  Fichier f = fichier("/s/rapport.docx", 100, 1000);
  f.Accede = 1500;
  f.Proprietaire = "alice";
  f.AccesFiable = true;
  ASSERT_TRUE(s->EnregistrerFichiers({f}));
  auto n = id(f.Chemin);
  ASSERT_TRUE(s->MajExtrait(n, {"texte du rapport", true, ""}));
  ASSERT_TRUE(s->MajQualification(n, "rapport", "", 0.7, "archiver", "Vieux rapport"));
  // The batch and the token are set by direct SQL, so that the second walk has values to preserve
  // that its own record does not carry.
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET lot_id = 4, jeton = 'j' WHERE id = " + std::to_string(n)));

  // The same path makes this an update of the existing row. The zero access time and empty owner
  // stand for values the walk could not give, and must not erase the known ones.
  Fichier g = fichier("/s/rapport.docx", 250, 3000);
  g.Accede = 0;
  g.Proprietaire = "";
  g.AccesFiable = false;
  // Folder, name, extension and creation time are set to wrong values to show that an update
  // ignores them: they stay as first recorded.
  g.Dossier = "/ailleurs";
  g.Nom = "autre";
  g.Extension = ".xlsx";
  g.Cree = 9;
  ASSERT_TRUE(s->EnregistrerFichiers({g}));
  // Reading by the old folder is itself a check: had "/ailleurs" been written, this list would be
  // empty.
  auto l = s->FichiersDuDossier("/s");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  const Fichier& r = (*l)[0];
  EXPECT_EQ(r.ID, n);
  EXPECT_EQ(r.Taille, 250);
  EXPECT_EQ(r.Modifie, 3000);
  EXPECT_TRUE(r.AccesFiable);  // left to the analysis's judgement, not rewritten by the walk
  EXPECT_EQ(r.Accede, 1500);
  EXPECT_EQ(r.Proprietaire, "alice");
  EXPECT_EQ(r.Extrait, "texte du rapport");
  // A new size and modification time do not send the file back to "inventorie": state, decision
  // and extract all survive the walk.
  EXPECT_EQ(r.Etat_, "qualifie");
  EXPECT_EQ(r.Decision_, "archiver");
  EXPECT_EQ(r.LotID, 4);
  EXPECT_EQ(r.Nom, "rapport.docx");
  EXPECT_EQ(r.Extension, ".docx");
  EXPECT_EQ(r.Cree, 500);
  EXPECT_EQ(valeur(*s, "SELECT jeton FROM fichiers"), "j");

  // A new access time and owner are taken.
  g.Accede = 4000;
  g.Proprietaire = "bob";
  ASSERT_TRUE(s->EnregistrerFichiers({g}));
  EXPECT_EQ(lignes(*s, "SELECT accede, proprietaire FROM fichiers")[0], (std::vector<std::string>{"4000", "bob"}));
}

TEST_F(Files, BatchWhoseThirdFileFailsLeavesNoneOfItAndNamesThatPath) {
  // The trigger fires on the third insert, when a.txt and b.txt are already written inside the
  // transaction, so a count of 0 afterwards proves the rollback.
  ASSERT_TRUE(s->DB().executer("CREATE TRIGGER refus BEFORE INSERT ON fichiers WHEN NEW.chemin = '/s/c.txt' "
                               "BEGIN SELECT RAISE(ABORT, 'refusé'); END"));
  auto r = s->EnregistrerFichiers(
      {fichier("/s/a.txt"), fichier("/s/b.txt"), fichier("/s/c.txt"), fichier("/s/d.txt")});
  ASSERT_FALSE(r);
  // The path of the failing file is put in front of the database's own message, here the trigger's
  // text.
  EXPECT_EQ(r.error().message(), "enregistrement de /s/c.txt : refusé");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers"), "0");
  // The connection is usable again afterwards.
  ASSERT_TRUE(s->EnregistrerFichiers({fichier("/s/a.txt")}));
  // The trigger is still in place but refuses c.txt alone, so this one file goes in.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers"), "1");
}

TEST_F(Files, SensitiveReasonSentences) {
  // The sentence for bank details alone. It serves both {"iban"} and {"iban", "rib"}, since a
  // second bank code adds no other personal data.
  const std::string bancaire =
      "Un identifiant bancaire (IBAN) a été repéré, sans aucune autre donnée personnelle autour : c'est le plus "
      "souvent une facture fournisseur. Le fichier reste sur place et son texte n'est jamais sorti. Votre politique "
      "peut autoriser l'archivage de ces fichiers-là.";
  // The cases cover no code, bank codes alone, one kind, two joined by "et", three with a comma
  // then "et", and an unknown code, which is shown as it stands.
  struct Cas {
    std::vector<std::string> motifs;
    std::string phrase;
  } cas[] = {
      {{},
       "Une donnée personnelle a été repérée sur votre serveur : ce fichier reste sur place et son texte n'est "
       "jamais sorti."},
      {{"iban"}, bancaire},
      {{"iban", "rib"}, bancaire},
      {{"nir"}, "Ce fichier contient un numéro de sécurité sociale : il reste sur place et son texte n'est jamais "
                "sorti."},
      {{"iban", "nir"},
       "Ce fichier contient un identifiant bancaire (IBAN) et un numéro de sécurité sociale : il reste sur place "
       "et son texte n'est jamais sorti."},
      {{"nir", "paie", "sante"},
       "Ce fichier contient un numéro de sécurité sociale, des termes de bulletin de paie et des données de santé "
       ": il reste sur place et son texte n'est jamais sorti."},
      {{"inconnu", "email"},
       "Ce fichier contient inconnu et une adresse électronique : il reste sur place et son texte n'est jamais "
       "sorti."},
  };
  ASSERT_TRUE(s->EnregistrerFichiers({fichier("/s/a.txt")}));
  auto n = id("/s/a.txt");
  for (const auto& c : cas) {
    EXPECT_EQ(Store::MotifSensible(c.motifs), c.phrase);
    // The same file serves each case, so its extract is put back first. Otherwise the empty
    // extract checked below could be left over from the previous round.
    ASSERT_TRUE(s->MajExtrait(n, {"IBAN FR76...", true, ""}));
    ASSERT_TRUE(s->MarquerSensible(n, c.motifs));
    // The file is still found under "extrait": marking it sensitive writes a decision and a reason
    // but leaves the state alone.
    auto f = s->FichiersParEtat("extrait", 1);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 1u);
    EXPECT_TRUE((*f)[0].Sensible);
    // The codes are stored as given, even where the sentence merges them, as with "iban" and
    // "rib".
    EXPECT_EQ((*f)[0].MotifsSensibles, c.motifs);
    EXPECT_EQ((*f)[0].Extrait, "");
    EXPECT_EQ((*f)[0].Decision_, "sensible");
    EXPECT_EQ((*f)[0].Motif, c.phrase);
  }
  // What remains is the list of the last case, stored as a JSON array.
  EXPECT_EQ(valeur(*s, "SELECT motifs_sensibles FROM fichiers"), R"(["inconnu","email"])");
  // A stored list that does not decode reads as no reasons.
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET motifs_sensibles = 'pas du json'"));
  EXPECT_TRUE(s->FichiersParEtat("extrait", 1)->at(0).MotifsSensibles.empty());
}

TEST_F(Files, DependantReachesSubFoldersOnly) {
  // Folders pass "dependant" down in two ways: by the application flag (/p/App, /p/Électricité) or
  // by already having that decision (C:\Logiciel). "/p/App 2" merely shares the beginning of a
  // name, and /p/App has no reason of its own, so the default one is used below it.
  ASSERT_TRUE(s->EnregistrerDossiers({
      {0, "/p/App", 3, 30, 0, true, false, "", "", ""},
      {0, "/p/App/sub", 1, 10, 0, false, false, "", "garder", ""},
      {0, "/p/App 2", 1, 10, 0, false, false, "", "", ""},
      {0, "C:\\Logiciel", 1, 10, 0, false, false, "", "dependant", "Motif du logiciel"},
      {0, "/p/Électricité", 1, 10, 0, true, false, "", "", "Dossier d'application"},
  }));
  ASSERT_TRUE(s->EnregistrerFichiers({
      fichier("/p/App/direct.dll"),
      fichier("/p/App/sub/a.dat"),
      fichier("/p/App/sub/deep/b.dat"),
      fichier("/p/App/sub/s.dat"),
      fichier("/p/App/sub/deja.dat"),
      fichier("/p/App 2/c.dat"),
      fichier("C:\\Logiciel\\bin\\d.dll"),
      fichier("/p/Électricité/x/e.dat"),
  }));
  // This has to precede the passing down, to show that a "sensible" decision is not overwritten.
  ASSERT_TRUE(s->MarquerSensible(id("/p/App/sub/s.dat"), {"nir"}));
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET decision = 'dependant', motif = 'déjà' WHERE nom = 'deja.dat'"));

  auto n = s->PropagerDossiersApplicatifs();
  ASSERT_TRUE(n);
  // Four file rows change: a.dat, b.dat, d.dll and e.dat. s.dat and deja.dat keep their decisions,
  // direct.dll lies in the application folder itself, and the changed folder /p/App/sub is not
  // counted.
  EXPECT_EQ(*n, 4);
  const std::string defaut = "Ce fichier est sous un dossier d'application : il ne peut pas être déplacé séparément.";
  auto r = lignes(*s, "SELECT nom, decision, motif FROM fichiers ORDER BY id");
  EXPECT_EQ(r, (std::vector<std::vector<std::string>>{
                   {"direct.dll", "", ""},
                   {"a.dat", "dependant", defaut},
                   {"b.dat", "dependant", defaut},
                   {"s.dat", "sensible", Store::MotifSensible({"nir"})},
                   {"deja.dat", "dependant", "déjà"},
                   {"c.dat", "", ""},
                   {"d.dll", "dependant", "Motif du logiciel"},
                   {"e.dat", "dependant", "Dossier d'application"},
               }));
  auto d = s->Dossiers();
  ASSERT_TRUE(d);
  std::vector<std::vector<std::string>> dossiers;
  for (const auto& x : *d) dossiers.push_back({x.Chemin, x.Decision_, x.Motif});
  // The sub-folder loses its "garder" to "dependant", while the application folders stay as they
  // were. The order is by bytes: a space sorts before a slash, so "/p/App 2" precedes
  // "/p/App/sub".
  EXPECT_EQ(dossiers, (std::vector<std::vector<std::string>>{
                          {"/p/App", "", ""},
                          {"/p/App 2", "", ""},
                          {"/p/App/sub", "dependant", defaut},
                          {"/p/Électricité", "", "Dossier d'application"},
                          {"C:\\Logiciel", "dependant", "Motif du logiciel"},
                      }));
  auto encore = s->PropagerDossiersApplicatifs();
  ASSERT_TRUE(encore);
  // A second run finds nothing to change, as rows already "dependant" are not rewritten, so it can
  // be repeated at will.
  EXPECT_EQ(*encore, 0);
}

TEST_F(Files, BackslashIsANameCharacterOnPosixPaths) {
  ASSERT_TRUE(s->EnregistrerDossiers({{0, "/p/Appli", 2, 20, 0, true, false, "", "dependant", "Motif"}}));
  ASSERT_TRUE(s->EnregistrerFichiers({fichier("/p/Appli/sous/x.dat"), fichier("/p/Appli\\y/z.dat")}));
  auto n = s->PropagerDossiersApplicatifs();
  ASSERT_TRUE(n);
  // Only x.dat changes. "/p/Appli\y" starts with the folder's name and a backslash, but in a path
  // that begins with a slash this is a sibling folder, whereas under C:\Logiciel the backslash
  // does separate.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(lignes(*s, "SELECT nom, decision FROM fichiers ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"x.dat", "dependant"}, {"z.dat", ""}}));
}

TEST_F(Files, FoldersAreUpsertedWhole) {
  ASSERT_TRUE(s->EnregistrerDossiers({{0, "/b", 2, 20, 100, true, true, "bureautique", "dependant", "m"},
                                      {0, "/a", 1, 10, 0, false, false, "", "", ""}}));
  // Unlike files, a folder takes each new value, even zero, false or empty: the access time goes
  // from 100 to 0 and the dominant type from "bureautique" to nothing.
  ASSERT_TRUE(s->EnregistrerDossiers({{0, "/b", 5, 50, 0, false, false, "", "garder", ""}}));
  auto d = s->Dossiers();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].Chemin, "/a");
  const auto& b = (*d)[1];
  EXPECT_EQ(b.NbFichiers, 5);
  EXPECT_EQ(b.Taille, 50);
  EXPECT_EQ(b.DernierAcces, 0);
  EXPECT_FALSE(b.Applicatif);
  EXPECT_EQ(b.TypeDominant, "");
  EXPECT_EQ(b.Decision_, "garder");
}

TEST_F(Files, JournalIsAppendedNewestFirst) {
  // The clock is read before and after the writes because a line with a time of 0 gets the current
  // time. The bounds are inclusive, so a run within one second passes.
  auto avant = static_cast<model::Temps>(std::time(nullptr));
  model::EntreeJournal e{99, 0, "scan", 0, 0, "", "analyse", "", ""};
  ASSERT_TRUE(s->Journaliser(e));
  ASSERT_TRUE(s->Journaliser(e));  // the record's id is ignored: a second line
  ASSERT_TRUE(s->Journaliser({0, 1234, "archivage", 7, 3, "alice", "déplacé", "/s/a", "/arch/a"}));
  auto apres = static_cast<model::Temps>(std::time(nullptr));

  auto j = s->Journal(2);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 2u);
  const auto& dernier = (*j)[0];
  // The third line written has id 3, so the 99 given in the earlier record had no effect on the
  // numbering.
  EXPECT_EQ(dernier.ID, 3);
  EXPECT_EQ(dernier.Quand, 1234);
  EXPECT_EQ(dernier.Quoi, "archivage");
  EXPECT_EQ(dernier.FichierID, 7);
  EXPECT_EQ(dernier.LotID, 3);
  EXPECT_EQ(dernier.Qui, "alice");
  EXPECT_EQ(dernier.Detail, "déplacé");
  EXPECT_EQ(dernier.Avant, "/s/a");
  EXPECT_EQ(dernier.Apres, "/arch/a");
  // This line carries the current time and still comes after the one dated 1234: "newest" means
  // last written, not latest date.
  EXPECT_EQ((*j)[1].ID, 2);
  EXPECT_GE((*j)[1].Quand, avant);
  EXPECT_LE((*j)[1].Quand, apres);
  // Lines of one second keep their order of writing.
  ASSERT_TRUE(s->Journaliser({0, 5000, "b", 0, 0, "", "", "", ""}));
  ASSERT_TRUE(s->Journaliser({0, 5000, "a", 0, 0, "", "", "", ""}));
  auto tout = s->Journal(10);
  ASSERT_TRUE(tout);
  ASSERT_EQ(tout->size(), 5u);
  // "b" was written before "a" at the same time 5000, so "a" comes first.
  EXPECT_EQ((*tout)[0].Quoi, "a");
  EXPECT_EQ((*tout)[1].Quoi, "b");
  EXPECT_EQ((*tout)[4].ID, 1);
}

TEST_F(Files, ThreadsShareTheOneConnection) {
  // Writers and readers on several threads: every statement waits for the connection.
  std::vector<std::thread> fils;
  // t is captured by value, since the loop goes on changing it while the threads run. The store is
  // shared by reference.
  for (int t = 0; t < 4; ++t)
    fils.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(s->Journaliser({0, 0, "fil" + std::to_string(t), 0, 0, "", "", "", ""}));
        // The thread number and the turn make each path unique, so no upsert falls on an existing
        // row and the final count is exact.
        EXPECT_TRUE(s->EnregistrerFichiers({fichier("/s/" + std::to_string(t) + "-" + std::to_string(i))}));
        EXPECT_TRUE(s->Journal(5));
      }
    });
  // Joining comes before the counts so that all writes are done, and a thread destroyed while
  // still joinable would end the program.
  for (auto& f : fils) f.join();
  // 4 threads of 20 turns give 80 lines: a write lost between threads would show as a smaller
  // count.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "80");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers"), "80");
}

}  // namespace
}  // namespace sorvane::store
