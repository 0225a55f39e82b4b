// Listings, filters and masked queries: each filter term, LIKE's wildcards and
// ASCII-only case folding, the closed clause in the filter, the order and the closed
// count, ties by id, pages and walks (with the number of statements they run), the
// journal with its hidden lines, archived files, lookups in chunks, the analysed
// roots and the uncalled search family.
#include <functional>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

// A reader's closed clause in the form the accounts package builds: payroll labels
// and the social-security motif are closed.
const std::string kFermee = "(LOWER(etiquette) = ? OR motifs_sensibles LIKE ?)";
// One value for each placeholder of kFermee, in order. The label is given in lower case because
// the clause lowers the column first. The quotes inside the LIKE pattern make it match a whole
// entry of the stored JSON list: ["nir","iban"] matches, while a longer word that contains nir
// would not.
const std::vector<std::string> kFermeeArgs = {"paie", "%\"nir\"%"};

// One file row with the columns the lists read.
struct Ligne {
  // Rows are filled by position, so the order of the fields matters: {2, "/s", "ferme", 10, "",
  // "paie"} gives a size, an empty decision, then the label. Several neighbours are strings, so
  // swapping two of them would still compile and quietly change what the tests store.
  std::int64_t id;
  std::string dossier, nom;
  std::int64_t taille = 10;
  std::string decision = "", etiquette = "", motifs = "[]", lecture = "";
  bool sensible = false, extractible = true;
  std::int64_t lot = 0;
  std::string etat = "qualifie";
};

// Counts the statements run on a connection, with the values each one binds.
struct Compteur {
  // One entry per statement, in the order they ran: the size gives the number of queries, and each
  // value gives the number of parameters in that query, which shows how a list was cut.
  std::vector<int> valeurs;
  // SQLite takes a plain C function here, hence a static member that gets its object back through
  // the context pointer. For SQLITE_TRACE_STMT the third argument is the prepared statement.
  static int rappel(unsigned, void* moi, void* st, void*) {
    static_cast<Compteur*>(moi)->valeurs.push_back(sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(st)));
    return 0;
  }
  // The connection keeps the raw pointer to this object, so the counter must live until debrancher
  // has run.
  void brancher(const Store& s) { sqlite3_trace_v2(s.DB().brut(), SQLITE_TRACE_STMT, &Compteur::rappel, this); }
  // An empty mask with a null callback stops the trace. The tests call this before their
  // assertions, so that an early return cannot leave the connection with a pointer to a dead
  // counter.
  void debrancher(const Store& s) { sqlite3_trace_v2(s.DB().brut(), 0, nullptr, nullptr); }
};

// Fixture around one open store. Its helpers write rows with plain SQL, so the listings are
// checked against known columns and do not depend on the code that normally fills the tables.
class Listings : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use s without
    // checking it.
    ASSERT_TRUE(s);
  }
  // The path is built from the folder and the name, and each row stores the extract 'texte lu',
  // which lets the tests see whether a query returns the extract or leaves it out. A failed
  // assertion here leaves only this helper, not the test that called it.
  void poser(const std::vector<Ligne>& lignes) {
    auto a = s->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, decision, "
        "etiquette, motifs_sensibles, lecture, sensible, extractible, lot_id, etat, extrait) "
        "VALUES (?, ?, ?, ?, '.txt', ?, 100, 100, 100, ?, ?, ?, ?, ?, ?, ?, ?, 'texte lu')");
    ASSERT_TRUE(st);
    for (const auto& l : lignes) {
      // Thirteen values for the thirteen placeholders above. The extension, the three times and
      // the extract are written in the SQL itself and take no value here.
      st->lier(l.id, l.dossier + "/" + l.nom, l.dossier, l.nom, l.taille, l.decision, l.etiquette, l.motifs,
               l.lecture, l.sensible, l.extractible, l.lot, l.etat);
      ASSERT_TRUE(st->executer());
    }
  }
  void sql(const std::string& script) {
    auto r = s->DB().executer(script);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The ids of a listed page, in order.
  std::vector<std::int64_t> ids(const FiltreFichiers& f, std::int64_t* total = nullptr) {
    auto r = s->ListerFichiers(f);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::vector<std::int64_t> v;
    // ASSERT macros return nothing, so they cannot be used in a function that returns a list. The
    // failure is recorded by EXPECT and an empty list goes back, with total left untouched.
    if (!r) return v;
    for (const auto& x : r->first) {
      // poser gives each row an extract, so an empty one here means that the list query does not
      // read that column.
      EXPECT_EQ(x.Extrait, "");
      v.push_back(x.ID);
    }
    if (total) *total = r->second;
    return v;
  }
  // The small share every filter test reads.
  void peupler() {
    // The rows contrast with each other: 2 and 3 differ in name only by "_" against "-", 5 and 6
    // hold the same accented word in the two cases, and 3 and 4 are closed for different reasons,
    // one by its label and one by its motif.
    poser({
        {1, "/s/compta", "facture 50% payee.txt", 300, "archiver"},
        {2, "/s/compta", "a_b.txt", 100, "a_decider", "", "[]", "", false, false},
        {3, "/s/compta", "a-b.txt", 200, "garder", "paie"},
        {4, "/s/rh", "bulletin.txt", 200, "sensible", "", "[\"nir\",\"iban\"]", "", true},
        {5, "/s/rh", "été.txt", 50, "a_decider", "", "[]", "protege", false, false, 7},
        {6, "/s/ÉTÉ", "Note.txt", 400, "garder", "contrat", "[\"iban\"]", "", true, true, 7},
    });
  }
  std::unique_ptr<Store> s;
};

using Ids = std::vector<std::int64_t>;

TEST_F(Listings, EachFilterTermKeepsItsFiles) {
  peupler();
  // An empty filter still gives a complete condition, so the query around it needs no special
  // case.
  EXPECT_EQ(FiltreFichiers{}.ou().Sql, "1=1");
  FiltreFichiers f;
  // Starts from a default filter and changes only what the case names. The inner f hides the outer
  // one, which stays untouched and serves as the "vide" case.
  auto avec = [](std::function<void(FiltreFichiers&)> changer) {
    FiltreFichiers f;
    changer(f);
    return f;
  };
  // Results come in id order, not in the order asked: {6, 2, 99} gives 2 then 6, and the unknown
  // 99 is dropped without an error. A motif must equal a whole entry, so "ni" does not find "nir".
  // "RH" finds 4 and 5 through their folder, since the search also reads the path and not just the
  // name.
  struct Cas {
    const char* nom;
    FiltreFichiers filtre;
    Ids attendu;
  } cas[] = {
      {"vide", f, {1, 2, 3, 4, 5, 6}},
      {"decision", avec([](auto& f) { f.Decision = "garder"; }), {3, 6}},
      {"sensible", avec([](auto& f) { f.Sensible = true; }), {4, 6}},
      {"illisible", avec([](auto& f) { f.Illisible = true; }), {2, 5}},
      {"non analyse", avec([](auto& f) { f.NonAnalyse = true; }), {5}},
      {"lecture", avec([](auto& f) { f.Lecture = "protege"; }), {5}},
      {"motif", avec([](auto& f) { f.Motif = "iban"; }), {4, 6}},
      {"motif entier", avec([](auto& f) { f.Motif = "ni"; }), {}},
      {"lot", avec([](auto& f) { f.Lot = 7; }), {5, 6}},
      {"ids", avec([](auto& f) { f.IDs = {6, 2, 99}; }), {2, 6}},
      {"termes joints", avec([](auto& f) { f.Lot = 7; f.Sensible = true; }), {6}},
      // LIKE as it stands: "%" and "_" typed by the reader are wildcards.
      {"50%", avec([](auto& f) { f.Recherche = "50%"; }), {1}},
      {"a_b", avec([](auto& f) { f.Recherche = "a_b"; }), {2, 3}},
      {"dossier", avec([](auto& f) { f.Recherche = "RH"; }), {4, 5}},
      // Case folding is ASCII only: ÉTÉ is not été.
      {"ÉTÉ", avec([](auto& f) { f.Recherche = "ÉTÉ"; }), {6}},
      {"note", avec([](auto& f) { f.Recherche = "NOTE"; }), {6}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Starting at -1 keeps a failed listing from passing as an empty one in the case that expects
    // no file and a total of 0.
    std::int64_t total = -1;
    EXPECT_EQ(ids(c.filtre, &total), c.attendu);
    // No limit is set in these cases, so the total and the number of listed rows must agree.
    EXPECT_EQ(total, static_cast<std::int64_t>(c.attendu.size()));
  }
}

TEST_F(Listings, ClosedFilesStayListedButNeverFoundByASearch) {
  peupler();  // 3 is labelled "paie", 4 holds "nir": both closed
  FiltreFichiers f;
  f.Fermee = kFermee;
  f.FermeeArgs = kFermeeArgs;
  EXPECT_EQ(ids(f), (Ids{1, 2, 3, 4, 5, 6}));
  // The count uses the same filter as the list: with no search text, files 3 and 4 are in the list
  // and both are closed.
  auto fermes = s->CompterFermesListe(f);
  ASSERT_TRUE(fermes);
  EXPECT_EQ(*fermes, 2);

  f.Recherche = "b";  // a_b, a-b, bulletin
  std::int64_t total = -1;
  // The text alone matches 2, 3 and 4. With a clause set, closed files leave both the rows and the
  // total, so the total cannot tell the reader that hidden files match.
  EXPECT_EQ(ids(f, &total), (Ids{2}));
  EXPECT_EQ(total, 1);
  fermes = s->CompterFermesListe(f);
  ASSERT_TRUE(fermes);
  // Closed files are counted among those listed, and the search has already removed them. A 2 here
  // would give away that closed files contain the text.
  EXPECT_EQ(*fermes, 0);

  // Without a clause there is nothing closed to count.
  f.Fermee.clear();
  // The arguments are still in the filter, so this also covers values left over with no clause to
  // receive them.
  fermes = s->CompterFermesListe(f);
  ASSERT_TRUE(fermes);
  EXPECT_EQ(*fermes, 0);
}

// Without a clause, ties follow the direction of the sort: files 1 and 4 are both "b.txt" and come
// out as 4, 1 when descending. With a clause and a revealing key, ties go by rising id in both
// directions, so the same two come out as 1, 4. The closed files 2 and 5 then follow, also by
// rising id.
TEST_F(Listings, SortKeysBreakTiesByIdAndPutClosedFilesLastForRevealingKeys) {
  poser({
      {1, "/s", "b.txt", 200},
      {2, "/s", "c.txt", 100, "", "paie"},  // closed
      {3, "/s", "a.txt", 200},
      {4, "/t", "b.txt", 300},
      {5, "/s", "z.txt", 100, "", "", "[\"nir\"]"},  // closed
  });
  struct Cas {
    const char* nom;
    std::string tri;
    bool desc, ferme;
    Ids attendu;
  } cas[] = {
      {"taille", "taille", false, false, {2, 5, 1, 3, 4}},
      {"taille desc: ties by id desc", "taille", true, false, {4, 3, 1, 5, 2}},
      {"taille with clause: not revealing", "taille", true, true, {4, 3, 1, 5, 2}},
      {"nom desc: ties by id desc", "nom", true, false, {5, 2, 4, 1, 3}},
      {"nom desc with clause: closed last by id", "nom", true, true, {1, 4, 3, 2, 5}},
      {"nom with clause", "nom", false, true, {3, 1, 4, 2, 5}},
      {"unknown key: id", "poids", true, false, {1, 2, 3, 4, 5}},
      {"no key: id", "", true, true, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    FiltreFichiers f;
    f.Tri = c.tri;
    f.Desc = c.desc;
    // The unmasked cases show what the clause has to hide: sorted by name descending, the closed
    // files 5 ("z.txt") and 2 ("c.txt") come first, so their position alone says something about
    // their names.
    if (c.ferme) {
      f.Fermee = kFermee;
      f.FermeeArgs = kFermeeArgs;
    }
    EXPECT_EQ(ids(f), c.attendu);
  }
  // This flag decides whether the clause takes part in the ordering. A key marked as revealing
  // puts closed files last, while the others sort all files together.
  EXPECT_TRUE(TrisFichiers().at("lecture").Revelatrice);
  EXPECT_FALSE(TrisFichiers().at("nature").Revelatrice);
}

TEST_F(Listings, PagesSkipAndLimit) {
  poser({{1, "/s", "a"}, {2, "/s", "b"}, {3, "/s", "c"}, {4, "/s", "d"}});
  // A negative offset counts as 0. A limit of 0 or less means no limit, and the offset is then
  // ignored as well: 3/0 gives all four files, not just the last one.
  struct Cas {
    int decalage, limite;
    Ids attendu;
  } cas[] = {{-5, 2, {1, 2}}, {1, 2, {2, 3}}, {3, 0, {1, 2, 3, 4}}, {0, -1, {1, 2, 3, 4}}, {10, 2, {}}};
  for (const auto& c : cas) {
    SCOPED_TRACE(testing::Message() << c.decalage << "/" << c.limite);
    FiltreFichiers f;
    f.Decalage = c.decalage;
    f.Limite = c.limite;
    std::int64_t total = -1;
    EXPECT_EQ(ids(f, &total), c.attendu);
    // The total counts the matches before paging, so it stays at 4 even for 10/2, whose page is
    // empty.
    EXPECT_EQ(total, 4);
  }
}

TEST_F(Listings, ScopeLimitsTheListItsCountsAndTheSearchCount) {
  peupler();
  // The scope is given with a trailing slash while the stored folder is "/s/rh" without one; files
  // 4 and 5 are found all the same. Sous returns a separate view and s keeps seeing all the files.
  Store rh = s->Sous("/s/rh/");
  FiltreFichiers f;
  f.Fermee = kFermee;
  f.FermeeArgs = kFermeeArgs;
  auto r = rh.ListerFichiers(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, 2);
  ASSERT_EQ(r->first.size(), 2u);
  EXPECT_EQ(r->first[0].ID, 4);
  // Files 3 and 4 are both closed, but 3 lies in /s/compta, outside this view.
  EXPECT_EQ(*rh.CompterFermesListe(f), 1);
  // All six names end in "txt", so a count of 2 can only come from the scope.
  EXPECT_EQ(*rh.CompterRecherche("", "txt", false, false), 2);
  // The lookups read the whole index.
  EXPECT_EQ(rh.FichiersParIDs({1, 4})->size(), 2u);
}

TEST_F(Listings, WalkOfExactlyAThousandFilesRunsTwoQueriesAndCallsBackOnce) {
  // A full page of exactly 1000 rows is the edge case: the walk cannot tell from it whether more
  // rows follow.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree) "
      "SELECT i, '/s/f' || i, '/s', 'f' || i, '', i, 0, 0, 0 FROM n");
  Compteur compteur;
  compteur.brancher(*s);
  std::vector<std::size_t> pages;
  FiltreFichiers f;
  f.Limite = 3;  // ignored by the walk
  auto r = s->ParcourirFichiers(f, [&](const std::vector<model::Fichier>& p) -> Resultat<void> {
    pages.push_back(p.size());
    return {};
  });
  compteur.debrancher(*s);
  ASSERT_TRUE(r) << r.error().message();
  // One page of 1000 rather than many pages of 3, with no empty page after it.
  EXPECT_EQ(pages, (std::vector<std::size_t>{1000}));
  // The second query is the one that finds nothing left. Its empty result ends the walk without
  // reaching the callback.
  EXPECT_EQ(compteur.valeurs.size(), 2u);

  // The callback's error stops the walk and comes back.
  sql("INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree) "
      "VALUES (1001, '/s/g', '/s', 'g', '', 1, 0, 0, 0)");
  int appels = 0;
  // With 1001 files a second page exists, so a single call proves that the walk stopped at the
  // error instead of reading on. The message must come back as it was, with no context added.
  r = s->ParcourirFichiers(FiltreFichiers{}, [&](const std::vector<model::Fichier>&) -> Resultat<void> {
    ++appels;
    return echec("arrêt demandé");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "arrêt demandé");
  EXPECT_EQ(appels, 1);
}

// The walks read 1000 rows a page, each page after the last row of the one
// before; over 2500 rows heavy with ties (names equal but for case, sizes,
// certainties, closed files), every sort key in both directions, with and
// without a closed clause and in a scope, they give the rows of the single
// unpaged query in its order.
TEST_F(Listings, WalksOverSeveralPagesGiveTheUnpagedOrder) {
  // Ids spread out of insertion order; five names of which four tie without case.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, decision, "
      "etiquette, motifs_sensibles, lecture, certitude) "
      "SELECT (i * 7919) % 10007 + 1, '/s/d' || (i % 3) || '/f' || i, '/s/d' || (i % 3), "
      "CASE i % 5 WHEN 0 THEN 'Nom' WHEN 1 THEN 'nom' WHEN 2 THEN 'NOM' WHEN 3 THEN 'nOm' ELSE 'autre' END, "
      "'', i % 4, i % 6, 0, 0, CASE i % 3 WHEN 0 THEN 'garder' WHEN 1 THEN 'archiver' ELSE '' END, "
      "CASE WHEN i % 9 = 0 THEN 'paie' ELSE '' END, CASE WHEN i % 11 = 0 THEN '[\"nir\"]' ELSE '[]' END, "
      "CASE WHEN i % 13 = 0 THEN 'scan' ELSE '' END, (i % 4) / 10.0 + 0.1 FROM n");
  // The file ids use the same formula as above, so each of the 2100 lines names an existing file:
  // i = 1 gives 7920 and i = 2 gives 5832. Times repeat every five lines and 'Bob' and 'bob'
  // differ only by case, which makes ties that cross page boundaries. Two lines in three are
  // archivings, 1400 in all.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
      "INSERT INTO journal (quand, quoi, fichier_id, qui, avant) "
      "SELECT i % 5, CASE i % 3 WHEN 0 THEN 'decision' ELSE 'archivage' END, (i * 7919) % 10007 + 1, "
      "CASE i % 3 WHEN 0 THEN 'Bob' WHEN 1 THEN 'bob' ELSE 'alice' END, '/s/f' || (i % 4) FROM n");
  // Nearly nine files in ten become archived, which leaves more than 1000 archiving lines to list
  // while still giving the state test something to reject.
  sql("UPDATE fichiers SET etat = 'archive' WHERE id % 10 <> 0");

  auto idsFichiers = [](const std::vector<model::Fichier>& l, Ids& v) {
    for (const auto& f : l) v.push_back(f.ID);
  };
  auto idsEntrees = [](const std::vector<model::EntreeJournal>& l, Ids& v) {
    for (const auto& e : l) v.push_back(e.ID);
  };
  // Each clause travels with its own arguments, so the pass without a clause also binds none.
  const std::vector<std::pair<std::string, std::vector<std::string>>> clauses = {{"", {}}, {kFermee, kFermeeArgs}};
  // The empty scope covers all 2500 files and needs three pages. "/s/d1" holds the 834 rows where
  // i % 3 is 1 and fits in one.
  for (const auto& portee : {std::string(), std::string("/s/d1")}) {
    const Store vue = s->Sous(portee);
    for (const auto& [fermee, args] : clauses)
      for (bool desc : {false, true}) {
        std::vector<std::string> tris = {""};
        // The keys are read from the table itself, so a new sort key is tested here without
        // changing this test. The empty key above adds the default order.
        for (const auto& [cle, _] : TrisFichiers()) tris.push_back(cle);
        for (const auto& tri : tris) {
          SCOPED_TRACE(portee + " " + fermee + " " + tri + (desc ? " DESC" : ""));
          FiltreFichiers f;
          f.Tri = tri;
          f.Desc = desc;
          f.Fermee = fermee;
          f.FermeeArgs = args;
          // No limit is set, so this single query gives the whole list and serves as the reference
          // for the walk.
          auto tout = vue.ListerFichiers(f);
          ASSERT_TRUE(tout) << tout.error().message();
          Ids attendus, vus;
          idsFichiers(tout->first, attendus);
          std::vector<std::size_t> pages;
          ASSERT_TRUE(vue.ParcourirFichiers(f, [&](const std::vector<model::Fichier>& p) -> Resultat<void> {
            pages.push_back(p.size());
            idsFichiers(p, vus);
            return {};
          }));
          // Comparing the full sequences catches a row skipped or repeated where two pages meet,
          // as well as a wrong order.
          EXPECT_EQ(vus, attendus);
          // Division rounded up: 2500 rows give 3 pages and 834 give 1. An extra empty page passed
          // to the callback would also fail here.
          EXPECT_EQ(pages.size(), (attendus.size() + 999) / 1000);
        }
      }
  }
  for (const auto& [fermee, args] : clauses)
    for (bool desc : {false, true}) {
      std::vector<std::string> tris = {""};
      for (const auto& [cle, _] : TrisJournal()) tris.push_back(cle);
      for (const auto& tri : tris) {
        SCOPED_TRACE(fermee + " " + tri + (desc ? " DESC" : ""));
        FiltreJournal f;
        f.Tri = tri;
        f.Desc = desc;
        f.Fermee = fermee;
        f.FermeeArgs = args;
        auto tout = s->ListerJournal(f);
        ASSERT_TRUE(tout) << tout.error().message();
        Ids attendus, vus;
        idsEntrees(tout->first, attendus);
        // The clause moves the lines of closed files but removes none, so the count is the same in
        // each pass.
        ASSERT_EQ(attendus.size(), 2100u);
        ASSERT_TRUE(s->ParcourirJournal(f, [&](const std::vector<model::EntreeJournal>& p) -> Resultat<void> {
          idsEntrees(p, vus);
          return {};
        }));
        EXPECT_EQ(vus, attendus);

        auto archivees = s->ListerArchivees(tri, desc, fermee, args, 0, 0);
        ASSERT_TRUE(archivees) << archivees.error().message();
        attendus.clear();
        vus.clear();
        idsEntrees(*archivees, attendus);
        // With 1000 lines or fewer the walk would fit in one page, and the comparison below would
        // say nothing about moving from one page to the next.
        ASSERT_GT(attendus.size(), 1000u);
        ASSERT_TRUE(s->ParcourirArchivees(tri, desc, fermee, args,
                                          [&](const std::vector<model::EntreeJournal>& p) -> Resultat<void> {
                                            idsEntrees(p, vus);
                                            return {};
                                          }));
        EXPECT_EQ(vus, attendus);
      }
    }
}

TEST_F(Listings, LookupsCutTheirListsInChunksOf500) {
  // Ids 1, 600 and 1201 each fall in a different chunk, so losing the result of one chunk would
  // lose a file.
  poser({{1, "/s", "a"}, {600, "/s", "b"}, {1201, "/s", "c"}});
  std::vector<std::int64_t> liste;
  for (std::int64_t i = 1; i <= 1201; ++i) liste.push_back(i);
  Compteur compteur;
  compteur.brancher(*s);
  auto m = s->FichiersParIDs(liste);
  compteur.debrancher(*s);
  ASSERT_TRUE(m);
  // Three statements for 1201 ids, and the last one has just the 201 placeholders it needs.
  EXPECT_EQ(compteur.valeurs, (std::vector<int>{500, 500, 201}));
  // Ids that match no file are simply absent from the map; they cause no error.
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at(600).Nom, "b");
  EXPECT_EQ(m->at(600).Extrait, "");

  // A path given twice yields one entry, and paths are compared with their case: "/S/B" does not
  // find "/s/b".
  auto chemins = s->FichiersParChemins({"/s/b", "/s/b", "/S/B", "/s/absent"});
  ASSERT_TRUE(chemins);
  ASSERT_EQ(chemins->size(), 1u);
  EXPECT_EQ(chemins->at("/s/b").ID, 600);
  EXPECT_EQ(chemins->at("/s/b").Extrait, "");

  // The crash resume looks files up through the resumer interface, extract included.
  const archive::Repreneur& repreneur = *s;
  auto un = repreneur.FichierParID(600);
  // The first test is that the query worked, the second that it found a file.
  ASSERT_TRUE(un && *un);
  EXPECT_EQ((*un)->Extrait, "texte lu");
  auto aucun = repreneur.FichierParID(2);
  ASSERT_TRUE(aucun);
  // An unknown id is a successful answer that holds nothing, which callers must tell apart from a
  // failed query.
  EXPECT_FALSE(*aucun);
}

TEST_F(Listings, VanishedFilesAreReadPartlyAndBadMotifsGiveAnEmptyList) {
  sql("INSERT INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, sensible, "
      "motifs_sensibles, etiquette, disparu) VALUES "
      "(8, '/s/x', '/s', 'x', '', 1, 0, 0, 0, 1, '[\"nir\"]', 'paie', 5), "
      "(9, '/s/y', '/s', 'y', '', 1, 0, 0, 0, 2, 'pas du json', '', 5)");
  auto m = s->DisparusParIDs({8, 9, 10});
  ASSERT_TRUE(m);
  // Row 9 is kept although its motifs are not JSON: only that field comes back empty and the
  // lookup still succeeds. Id 10 is left out.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(8).Chemin, "/s/x");
  EXPECT_EQ(m->at(8).Etiquette, "paie");
  EXPECT_EQ(m->at(8).MotifsSensibles, (std::vector<std::string>{"nir"}));
  EXPECT_TRUE(m->at(8).Sensible);
  EXPECT_FALSE(m->at(9).Sensible);  // 2 is not 1
  EXPECT_TRUE(m->at(9).MotifsSensibles.empty());
}

TEST_F(Listings, JournalKindsOrderAndHiddenLines) {
  // A journal line may name a file still indexed, one that has vanished or one found in neither
  // table. The rows below cover an open and a closed file in each table, plus the unknown id 99.
  poser({{1, "/s", "ouvert"}, {2, "/s", "ferme", 10, "", "paie"}});
  sql("INSERT INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, disparu) "
      "VALUES (3, '/s/parti', '/s', 'parti', '', 1, 0, 0, 0, 'paie', 5), "
      "(4, '/s/parti-ouvert', '/s', 'parti-ouvert', '', 1, 0, 0, 0, 'contrat', 5)");
  // Line ids 1..6; "avant" values chosen so that the plain order differs from the masked one.
  sql("INSERT INTO journal (quand, quoi, fichier_id, avant) VALUES "
      "(10, 'scan', 0, 'z'), "          // 1: names no file, never hidden
      "(20, 'decision', 2, 'a'), "      // 2: closed file
      "(30, 'decision', 1, 'm'), "      // 3: open file
      "(40, 'disparu', 3, 'b'), "       // 4: vanished closed file
      "(50, 'disparu', 4, 'c'), "       // 5: vanished open file
      "(60, 'decision', 99, 'd')");     // 6: a file found nowhere counts as hidden
  auto liste = [&](FiltreJournal f) {
    auto r = s->ListerJournal(f);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    Ids v;
    if (r)
      for (const auto& e : r->first) v.push_back(e.ID);
    return v;
  };
  FiltreJournal f;
  // With no key the journal goes by falling time although Desc is false. An unknown key below
  // falls back to the same order.
  EXPECT_EQ(liste(f), (Ids{6, 5, 4, 3, 2, 1}));  // newest first
  f.Desc = true;
  f.Tri = "inconnu";
  EXPECT_EQ(liste(f), (Ids{6, 5, 4, 3, 2, 1}));
  f.Tri = "avant";
  f.Desc = false;
  // Plain alphabetical order of "avant": a, b, c, d, m, z.
  EXPECT_EQ(liste(f), (Ids{2, 4, 5, 6, 3, 1}));
  f.Fermee = kFermee;
  f.FermeeArgs = kFermeeArgs;
  // The visible lines sort first as c, m, z. The hidden ones follow by id, so their place says
  // nothing about their "avant" values.
  EXPECT_EQ(liste(f), (Ids{5, 3, 1, 2, 4, 6}));
  f.Desc = true;
  // Reversing the sort turns only the visible part around; the hidden lines keep their place and
  // their rising ids.
  EXPECT_EQ(liste(f), (Ids{1, 3, 5, 2, 4, 6}));
  f.Tri = "quand";  // not revealing: the clause plays no part
  EXPECT_EQ(liste(f), (Ids{6, 5, 4, 3, 2, 1}));

  FiltreJournal genres;
  genres.Quoi = {"decision", "disparu"};
  genres.Exclure = {"disparu"};
  genres.Limite = 2;
  auto r = s->ListerJournal(genres);
  ASSERT_TRUE(r);
  // "disparu" is both asked for and excluded, and the exclusion wins. That leaves the three
  // decision lines, all counted although the limit lets two through.
  EXPECT_EQ(r->second, 3);
  ASSERT_EQ(r->first.size(), 2u);
  EXPECT_EQ(r->first[0].ID, 6);
  EXPECT_EQ(r->first[0].Avant, "d");

  int pages = 0;
  Ids vus;
  ASSERT_TRUE(s->ParcourirJournal(genres, [&](const std::vector<model::EntreeJournal>& p) -> Resultat<void> {
    ++pages;
    for (const auto& e : p) vus.push_back(e.ID);
    return {};
  }));
  // The walk ignores the limit of 2 and delivers all three lines in one page.
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(vus, (Ids{6, 3, 2}));

  auto page = s->JournalPage("decision", 6, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, 3);
  // An empty kind takes all kinds, and a cursor of 0 starts from the newest line.
  EXPECT_EQ(s->JournalPage("", 0, 1)->at(0).ID, 6);
}

TEST_F(Listings, ArchivedListKeepsFilesStillArchivedOncePerArchivingLine) {
  // The state of the file decides, not the journal. File 1 has a restoring line but is in state
  // 'archive', so both its archiving lines are listed. File 2 is in state 'restaure', so its
  // archiving line is dropped.
  poser({{1, "/s", "archive", 10, "", "", "[]", "", false, true, 0, "archive"},
         {2, "/s", "rendu", 10, "", "", "[]", "", false, true, 0, "restaure"},
         {3, "/s", "paie", 10, "", "paie", "[]", "", false, true, 0, "archive"}});
  sql("INSERT INTO journal (quand, quoi, fichier_id, avant) VALUES "
      "(1, 'archivage', 1, '/s/a'), (2, 'archivage', 2, '/s/b'), (3, 'restauration', 1, '/s/a'), "
      "(4, 'archivage', 1, '/s/c'), (5, 'archivage', 3, '/s/0')");
  auto ids = [](const Resultat<std::vector<model::EntreeJournal>>& r) {
    Ids v;
    EXPECT_TRUE(r);
    if (r)
      for (const auto& e : *r) v.push_back(e.ID);
    return v;
  };
  EXPECT_EQ(ids(s->ListerArchivees("", false, "", {}, 0, 0)), (Ids{5, 4, 1}));
  EXPECT_EQ(ids(s->ListerArchivees("avant", false, "", {}, 0, 0)), (Ids{5, 1, 4}));
  EXPECT_EQ(ids(s->ListerArchivees("avant", false, kFermee, kFermeeArgs, 0, 0)), (Ids{1, 4, 5}));
  // A negative offset counts as 0, as in the file lists.
  EXPECT_EQ(ids(s->ListerArchivees("", false, "", {}, -3, 1)), (Ids{5}));
  EXPECT_EQ(ids(s->ListerArchivees("", false, "", {}, 1, 1)), (Ids{4}));
  Ids vus;
  ASSERT_TRUE(s->ParcourirArchivees("quand", true, "", {}, [&](const std::vector<model::EntreeJournal>& p) {
    for (const auto& e : p) vus.push_back(e.ID);
    return Resultat<void>{};
  }));
  EXPECT_EQ(vus, (Ids{5, 4, 1}));
}

TEST_F(Listings, AnalysedRootsLongestFirstAndNoneWithoutTheirTable) {
  // The duplicate '/srv/a' must come back once and the empty root not at all.
  sql("INSERT INTO analyses (racine, debut) VALUES ('/srv/a', 1), ('/srv/partage', 2), ('', 3), ('/srv/a', 4), "
      "('/srv/été', 5)");
  auto r = s->RacinesAnalysees();
  ASSERT_TRUE(r);
  // "/srv/été" is 8 characters (10 bytes): shorter than "/srv/partage".
  EXPECT_EQ(*r, (std::vector<std::string>{"/srv/partage", "/srv/été", "/srv/a"}));
  sql("DROP TABLE analyses");
  // A missing table reads as no analysed root rather than as an error.
  r = s->RacinesAnalysees();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST_F(Listings, UncalledSearchFamilyPagesByCursorAndMasksOnlyBesideAText) {
  peupler();
  auto ids = [](const Resultat<std::vector<model::Fichier>>& r) {
    Ids v;
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r)
      for (const auto& f : *r) v.push_back(f.ID);
    return v;
  };
  EXPECT_EQ(ids(s->Chercher("", "", false, false, 0, 10)), (Ids{1, 2, 3, 4, 5, 6}));
  // The number before the limit is the last id already seen, not an offset: after 2, the next two
  // files are 3 and 4.
  EXPECT_EQ(ids(s->Chercher("", "", false, false, 2, 2)), (Ids{3, 4}));
  // Unlike ListerFichiers, this family returns the extract.
  EXPECT_EQ(s->Chercher("", "", false, false, 0, 1)->at(0).Extrait, "texte lu");
  EXPECT_EQ(ids(s->Chercher("a_decider", "", false, true, 0, 10)), (Ids{2, 5}));
  EXPECT_EQ(ids(s->ChercherMasque("", "b", false, false, 0, 10, kFermee, kFermeeArgs)), (Ids{2}));
  // Without a text nothing is masked, since listing a file reveals no match; the closed files 3
  // and 4 are back.
  EXPECT_EQ(ids(s->ChercherMasque("", "", false, false, 0, 10, kFermee, kFermeeArgs)), (Ids{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(*s->CompterRecherche("", "b", false, false), 3);
  EXPECT_EQ(*s->CompterRechercheMasque("", "b", false, false, kFermee, kFermeeArgs), 1);
  // File 4 is closed but still counted: the sensitive flag alone does not trigger the mask, only a
  // search text does.
  EXPECT_EQ(*s->CompterRechercheMasque("", "", true, false, kFermee, kFermeeArgs), 2);
  EXPECT_EQ(*s->CompterFermes(kFermee, kFermeeArgs), 2);
  EXPECT_EQ(*s->CompterFermes("", {}), 0);
}

}  // namespace
}  // namespace sorvane::store
