// File card: places over renames, vanished files, the journal cap, the path
// fallbacks (past places, path endings, bare names) and the last-access sample
// and flag of an analysis.
#include "store/commun_test.h"

namespace sorvane::store {
namespace {

using model::Fichier;

// A walked file at `chemin`, folder and name cut at the last "/" or "\".
Fichier fichier(const std::string& chemin, std::int64_t taille = 10) {
  // For "/s/a" the cut is at 2, giving folder "/s" and name "a". Paths need a separator: without
  // one, find_last_of returns npos and both fields would hold the whole text. The extension stays
  // empty.
  Fichier f;
  f.Chemin = chemin;
  auto p = chemin.find_last_of("/\\");
  f.Dossier = chemin.substr(0, p);
  f.Nom = chemin.substr(p + 1);
  f.Taille = taille;
  f.Modifie = 1000;
  f.Accede = 1000;
  f.Cree = 500;
  return f;
}

class Card : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }
  // Records files and gives the id of the first.
  std::int64_t poser(const std::vector<Fichier>& f) {
    // Recording is an upsert by path, so calling this again with a known path keeps its row and
    // its id. The list must not be empty, as f[0] is read next.
    EXPECT_TRUE(s->EnregistrerFichiers(f));
    // The write gives no ids back, hence the lookup by path.
    return std::stoll(valeur(*s, "SELECT id FROM fichiers WHERE chemin = " + Litteral(f[0].Chemin)));
  }
  void sql(const std::string& script) {
    auto r = s->DB().executer(script);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The path of the card found for a path, "<aucune>" when there is none.
  std::string trouve(const std::string& chemin) {
    // An error also ends as "<aucune>", but it is recorded as a failure first, so it cannot pass
    // for a missing card.
    auto f = s->FicheParChemin(chemin);
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return f && *f ? (*f)->Fichier.Chemin : "<aucune>";
  }
  std::unique_ptr<Store> s;
};

TEST_F(Card, FileRenamedTwiceShowsThreePlacesAndItsJournal) {
  auto id = poser({fichier("/s/c.txt")});
  const auto n = std::to_string(id);
  // Recording a walked file does not set the token, first sighting, extract or batch, so they are
  // put in by SQL.
  sql("UPDATE fichiers SET jeton = '0123456789abcdef0123456789abcdef', premiere_vue = 100, extrait = 'secret', "
      "lot_id = 3 WHERE id = " + n);
  // The later place is inserted first, so the expected order a, b can come only from the end times
  // 150 and 300, not from the ids.
  sql("INSERT INTO chemins (fichier_id, chemin, depuis, jusqu) VALUES (" + n + ", '/s/b.txt', 150, 300), (" + n +
      ", '/s/a.txt', 100, 150)");
  // The third line belongs to file 999 and must stay out of the journal checked below.
  sql("INSERT INTO journal (quand, quoi, fichier_id, detail) VALUES (150, 'renomme', " + n + ", 'un'), (300, "
      "'renomme', " + n + ", 'deux'), (310, 'autre', 999, 'ailleurs')");

  auto f = s->FicheParID(id);
  ASSERT_TRUE(f && *f);
  const Fiche& c = **f;
  EXPECT_EQ(c.Fichier.Chemin, "/s/c.txt");
  EXPECT_EQ(c.Fichier.Extrait, "");  // the extract is never read
  EXPECT_EQ(c.Fichier.LotID, 3);
  EXPECT_EQ(c.Jeton, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c.PremiereVue, 100);
  EXPECT_EQ(c.Disparu, 0);
  // Two stored past places plus the current one, which has no row in chemins and is added from the
  // file itself.
  ASSERT_EQ(c.Chemins.size(), 3u);
  EXPECT_EQ(c.Chemins[0].Chemin, "/s/a.txt");
  EXPECT_EQ(c.Chemins[1].Chemin, "/s/b.txt");
  EXPECT_EQ(c.Chemins[2].Chemin, "/s/c.txt");
  // The current place starts where the last past one ended, and its end is 0 while the file is
  // still there.
  EXPECT_EQ(c.Chemins[2].Depuis, 300);
  EXPECT_EQ(c.Chemins[2].Jusqu, 0);
  ASSERT_EQ(c.Chronologie.size(), 2u);
  EXPECT_EQ(c.Chronologie[0].Detail, "un");
  EXPECT_EQ(c.Chronologie[1].Detail, "deux");

  auto parJeton = s->FicheParJeton("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(parJeton && *parJeton);
  EXPECT_EQ((*parJeton)->Fichier.ID, id);
  // A former path finds the file that lay there.
  EXPECT_EQ(trouve("/s/a.txt"), "/s/c.txt");
}

TEST_F(Card, FileWithoutPastPlaceLiesThereSinceFirstSighting) {
  auto id = poser({fichier("/s/seul.txt")});
  // With no row in chemins, the start of the only place falls back to this first sighting.
  sql("UPDATE fichiers SET premiere_vue = 4242");
  auto f = s->FicheParID(id);
  ASSERT_TRUE(f && *f);
  ASSERT_EQ((*f)->Chemins.size(), 1u);
  EXPECT_EQ((*f)->Chemins[0].Chemin, "/s/seul.txt");
  EXPECT_EQ((*f)->Chemins[0].Depuis, 4242);
  EXPECT_EQ((*f)->Chemins[0].Jusqu, 0);
}

TEST_F(Card, VanishedFileComesFromTheVanishedTableLatestFirst) {
  // Two vanished files share a path; number 7 went at 900 and number 8 at 500, so a search by path
  // must give 7. The table has no columns for access reliability, extractability or batch, which
  // read as constants in the card.
  sql("INSERT INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, proprietaire, etat, "
      "sensible, motifs_sensibles, etiquette, certitude, decision, motif, jeton, premiere_vue, disparu) VALUES "
      "(7, '/s/parti.pdf', '/s', 'parti.pdf', '.pdf', 55, 1000, 1100, 900, 'alice', 'qualifie', 1, '[\"iban\"]', "
      "'facture', 0.9, 'sensible', 'm', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 200, 900), "
      "(8, '/s/parti.pdf', '/s', 'parti.pdf', '.pdf', 1, 1, 1, 1, '', 'inventorie', 0, 'pas du json', '', 0, '', '', "
      "'', 100, 500)");
  sql("INSERT INTO chemins (fichier_id, chemin, depuis, jusqu) VALUES (7, '/s/avant.pdf', 200, 600)");
  sql("INSERT INTO journal (quand, quoi, fichier_id) VALUES (900, 'disparu', 7)");

  // No live file has this path, so the lookup moves on to the vanished files before it tries any
  // past place.
  auto f = s->FicheParChemin("/s/parti.pdf");
  ASSERT_TRUE(f && *f);
  const Fiche& c = **f;
  EXPECT_EQ(c.Fichier.ID, 7);
  EXPECT_EQ(c.Disparu, 900);
  EXPECT_FALSE(c.Fichier.AccesFiable);
  EXPECT_FALSE(c.Fichier.Extractible);
  EXPECT_EQ(c.Fichier.LotID, 0);
  EXPECT_EQ(c.Fichier.Proprietaire, "alice");
  EXPECT_EQ(c.Fichier.MotifsSensibles, std::vector<std::string>{"iban"});
  ASSERT_EQ(c.Chemins.size(), 2u);
  // The last place runs from the end of the past one, 600, to the vanishing at 900, instead of
  // staying open at 0.
  EXPECT_EQ(c.Chemins[1].Depuis, 600);
  EXPECT_EQ(c.Chemins[1].Jusqu, 900);
  ASSERT_EQ(c.Chronologie.size(), 1u);
  EXPECT_EQ(c.Chronologie[0].Quoi, "disparu");

  // The older of the two remains reachable by its id.
  auto autre = s->FicheParID(8);
  ASSERT_TRUE(autre && *autre);
  EXPECT_TRUE((*autre)->Fichier.MotifsSensibles.empty());  // undecodable list reads empty
}

TEST_F(Card, JournalStopsAtFiveHundredOldestLines) {
  auto id = poser({fichier("/s/bavard.txt")});
  // The recursive query writes 600 lines numbered 1 to 600 in detail, in a single statement.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO journal (quand, quoi, fichier_id, detail) SELECT i, 'x', " + std::to_string(id) +
      ", CAST(i AS TEXT) FROM n");
  auto f = s->FicheParID(id);
  ASSERT_TRUE(f && *f);
  // Lines are read by ascending id, so the cap drops 501 to 600, the newest.
  ASSERT_EQ((*f)->Chronologie.size(), 500u);
  EXPECT_EQ((*f)->Chronologie.front().Detail, "1");
  EXPECT_EQ((*f)->Chronologie.back().Detail, "500");
}

TEST_F(Card, PathEndingsFindTheOnlyFileThatEndsSo) {
  poser({fichier("D:\\Archives\\Compta\\2023\\facture.pdf"), fichier("/srv/a/rapport.odt"),
         fichier("/srv/b/rapport.odt"), fichier("/srv/c/2023/devis.odt"), fichier("/srv/d/2024/devis.odt")});
  // No file has this exact path. The ending "\Compta\2023\facture.pdf", three components long,
  // fits a single file, so the differing folder above it does not matter.
  EXPECT_EQ(trouve("D:\\Partage\\Compta\\2023\\facture.pdf"), "D:\\Archives\\Compta\\2023\\facture.pdf");
  // A bare name has one component, so the search starts directly at the name.
  EXPECT_EQ(trouve("facture.pdf"), "D:\\Archives\\Compta\\2023\\facture.pdf");
  // Two files end with the same name: no card.
  EXPECT_EQ(trouve("rapport.odt"), "<aucune>");
  // Unique on three components; no shorter ending is tried once two match.
  EXPECT_EQ(trouve("/x/c/2023/devis.odt"), "/srv/c/2023/devis.odt");
  // The endings of three and two components fit nothing; the name alone fits two files, and an
  // ambiguous match gives no card.
  EXPECT_EQ(trouve("/x/y/z/devis.odt"), "<aucune>");
  // Same three components, but with "/" as separator. Endings are tried with both separators and
  // their ids pooled, so the path that was unique above now has two candidates.
  poser({fichier("/autre/Compta/2023/facture.pdf")});
  EXPECT_EQ(trouve("D:\\Partage\\Compta\\2023\\facture.pdf"), "<aucune>");
  EXPECT_EQ(trouve("/inconnu/rien.txt"), "<aucune>");
}

TEST_F(Card, EmptyTokenOrPathOrUnknownIdGivesNoCard) {
  poser({fichier("/s/a.txt")});
  // A row with an empty token exists, so searching for "" would find it if the method did not
  // return beforehand.
  sql("UPDATE fichiers SET jeton = ''");
  for (auto f : {s->FicheParJeton(""), s->FicheParChemin(""), s->FicheParID(99), s->FicheParJeton("inconnu")}) {
    // Not finding a card is a success holding an empty optional, distinct from an error.
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f);
  }
}

TEST_F(Card, DatabaseErrorsComeBackUnchanged) {
  // Recording files does not touch chemins, so poser still works; the card fails later, when its
  // past places are read.
  sql("DROP TABLE chemins");
  auto id = poser({fichier("/s/a.txt")});
  auto f = s->FicheParID(id);
  ASSERT_FALSE(f);
  // The message of the database names the missing table, which shows that it was passed up intact.
  EXPECT_NE(f.error().message().find("chemins"), std::string::npos) << f.error().message();
}

// ---- Last-access sample and flag of one analysis.

TEST_F(Card, AccessSampleTakesAnEvenStrideOverTheAnalysisRows) {
  std::vector<Fichier> f;
  for (int i = 0; i < 2000; ++i) f.push_back(fichier("/s/f" + std::to_string(10000 + i)));
  poser(f);
  // Splits the rows by even and odd id, so neighbouring rows of one analysis are two ids apart.
  sql("UPDATE fichiers SET vu_analyse = CASE WHEN id % 2 = 0 THEN 7 ELSE 6 END");
  auto e = s->EchantillonAcces(7, 200);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 200u);
  // 1000 rows of analysis 7: every fifth of them.
  const std::int64_t premier = std::stoll(valeur(*s, "SELECT MIN(id) FROM fichiers WHERE vu_analyse = 7"));
  // 1000 rows for 200 samples is a stride of 5 rows, and 5 x 2 makes 10 in ids. The sample starts
  // at the first row.
  for (std::size_t i = 0; i < e->size(); ++i) EXPECT_EQ((*e)[i].ID, premier + 10 * std::int64_t(i)) << i;

  // Asking for more than the 1000 rows there are gives them all, without repeats.
  auto peu = s->EchantillonAcces(6, 1200);
  ASSERT_TRUE(peu);
  EXPECT_EQ(peu->size(), 1000u);
  auto aucun = s->EchantillonAcces(8, 200);
  ASSERT_TRUE(aucun);
  EXPECT_TRUE(aucun->empty());
}

TEST_F(Card, AccessFlagGoesOnTheRowsOfTheAnalysisOnly) {
  Fichier a = fichier("/s/a"), b = fichier("/s/b");
  poser({a, b});
  // Row b stays outside analysis 3 and serves as the control.
  sql("UPDATE fichiers SET vu_analyse = 3 WHERE chemin = '/s/a'");
  ASSERT_TRUE(s->NoterAccesFiable(3, true));
  // The inner query sorts by path, so the text reads a, then b.
  EXPECT_EQ(valeur(*s, "SELECT group_concat(acces_fiable, ',') FROM (SELECT acces_fiable FROM fichiers ORDER BY "
                       "chemin)"),
            "1,0");
  // A later walk of the same file does not undo the judgement.
  poser({a});
  // The upsert leaves acces_fiable out of its conflict branch, although the walked file carries
  // false.
  EXPECT_EQ(valeur(*s, "SELECT acces_fiable FROM fichiers WHERE chemin = '/s/a'"), "1");
  // The judgement can also be taken back, not just set.
  ASSERT_TRUE(s->NoterAccesFiable(3, false));
  EXPECT_EQ(valeur(*s, "SELECT acces_fiable FROM fichiers WHERE chemin = '/s/a'"), "0");
}

}  // namespace
}  // namespace sorvane::store
