// Folder activity, natures and duplicate queries: calendar limits and archived
// folders, the derived nature table, names matched as plain substrings, shared
// sizes, groups with their order, summary and rollback, and the closed members.
#include <nlohmann/json.hpp>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

// Local time of a calendar date, in Unix seconds.
std::int64_t local(int annee, int mois, int jour, int heure) {
  // tm counts years from 1900 and months from 0, so 31 March 2025 goes in as 125, 2 and 31. With
  // tm_isdst at -1, mktime works out whether summer time applies, so the hour stays the wall-clock
  // hour on both sides of a clock change.
  std::tm tm{};
  tm.tm_year = annee - 1900;
  tm.tm_mon = mois - 1;
  tm.tm_mday = jour;
  tm.tm_hour = heure;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// A row of fichiers as a test wants it. Tests fill it by position, as in {1, "/s", "a", 2048} for
// id, folder, name and size, so a field inserted in the middle would shift the values in the calls
// below.
struct Ligne {
  std::int64_t id;
  std::string dossier, nom;
  std::int64_t taille = 10, modifie = 0, accede = 0;
  std::string etat = "qualifie", etiquette = "", motifs = "[]";
  bool sensible = false;
  double certitude = 0.9;
  std::string extension = ".txt";
};

class Duplicates : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }
  // Inserts by plain SQL because EnregistrerFichiers gives a new row the state 'inventorie' and
  // writes no label, motifs or certainty. The path is built from folder and name, so two rows
  // sharing both would describe the same path.
  void poser(const std::vector<Ligne>& lignes) {
    auto a = s->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, etiquette, "
        "motifs_sensibles, sensible, certitude, decision) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, 'garder')");
    ASSERT_TRUE(st);
    for (const auto& l : lignes) {
      st->lier(l.id, l.dossier + "/" + l.nom, l.dossier, l.nom, l.extension, l.taille, l.modifie, l.accede, l.etat,
               l.etiquette, l.motifs, l.sensible, l.certitude);
      ASSERT_TRUE(st->executer());
    }
  }
  // A failed ASSERT here leaves this helper, not the calling test, which goes on with the failure
  // recorded.
  void sql(const std::string& script) {
    auto r = s->DB().executer(script);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::unique_ptr<Store> s;
};

TEST_F(Duplicates, ActivityCountsFromCalendarLimitsAndArchivedFolders) {
  const std::int64_t reference = local(2025, 3, 31, 10);
  // The limits are calendar dates at the same wall-clock hour. Where clocks go forward between 1
  // and 31 March, l30 is an hour less than 30 times 86400 seconds before the reference; a limit
  // computed in seconds would then fall at 09:00 and let "avant30" into the 30-day window.
  const std::int64_t l30 = local(2025, 3, 1, 10), l365 = local(2024, 3, 31, 10);
  poser({
      {1, "/s/a", "limite30", 100, l30, l30},          // exactly at the 30-day limit: within it
      {2, "/s/a", "avant30", 200, l30 - 1, 0},          // a second earlier: within 90 days only
      {3, "/s/a", "ancien", 400, l365 - 1, l365},      // beyond a year; accessed at the year's limit
      {4, "/s/a", "archive", 800, reference, reference, "archive"},
      {5, "/s/b", "seul", 1000, l30, 0, "archive"},
  });
  auto r = s->ActiviteParDossier(reference);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const ActiviteDossier& a = (*r)[0];
  EXPECT_EQ(a.Dossier, "/s/a");
  // The archived file 4 is left out of the live totals: three files, and 100 + 200 + 400 = 700
  // bytes.
  EXPECT_EQ(a.N, 3);
  EXPECT_EQ(a.Octets, 700);
  // The windows of 30, 90 and 365 days are cumulative. File 1 is in all three, file 2 in the last
  // two and file 3 in none, which gives 1, 2, 2 and, in bytes, 100, 300, 300.
  EXPECT_EQ(a.ModN, (std::array<std::int64_t, 3>{1, 2, 2}));
  EXPECT_EQ(a.ModOctets, (std::array<std::int64_t, 3>{100, 300, 300}));
  // An access time of 0 counts in no window, so file 2 is absent. File 1 counts in all three, and
  // file 3, accessed exactly at the year's limit, in the last one.
  EXPECT_EQ(a.AccN, (std::array<std::int64_t, 3>{1, 1, 2}));
  // Had the archived file counted, this would be the reference time itself.
  EXPECT_EQ(a.DernierMod, l30);
  EXPECT_EQ(a.ArchivesN, 1);
  EXPECT_EQ(a.ArchivesOct, 800);
  // A folder holding nothing but archived files still gets a row, with live counts at zero.
  const ActiviteDossier& b = (*r)[1];
  EXPECT_EQ(b.N, 0);
  EXPECT_EQ(b.DernierMod, 0);
  EXPECT_EQ(b.ArchivesN, 1);
  EXPECT_EQ(b.ArchivesOct, 1000);

  // The first and last folder in order; "/s/b" is a bound although its one file is archived.
  auto bornes = s->BornesDossiers();
  ASSERT_TRUE(bornes);
  EXPECT_EQ(*bornes, (std::pair<std::string, std::string>{"/s/a", "/s/b"}));
  sql("DELETE FROM fichiers");
  // An empty table gives a pair of empty strings, not an error.
  EXPECT_EQ(*s->BornesDossiers(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(Duplicates, DerivedNatureOfEachKindOfFile) {
  // The rows are stored with a certainty of 0.9. A result of 0.6 therefore shows that the nature
  // was worked out for a sensitive file whose label is empty or "autre"; 0.9 shows that the stored
  // label was used as it is.
  struct Cas {
    const char* nom;
    std::string etiquette, motifs;
    bool sensible;
    std::string nature;
    double certitude;
  } cas[] = {
      {"unlabelled, iban and paie: the first row wins", "", "[\"iban\",\"paie\"]", true, "paie", 0.6},
      {"autre with iban", "autre", "[\"iban\"]", true, "facture", 0.6},
      {"autre with email only", "autre", "[\"email\"]", true, "autre", 0.6},
      {"piece_identite", "", "[\"piece_identite\"]", true, "paie", 0.6},
      {"a motif is matched whole", "", "[\"piece-identite\",\"ribs\"]", true, "", 0.6},
      {"labelled sensitive file keeps its label", "contrat", "[\"nir\"]", true, "contrat", 0.9},
      {"motifs without the sensitive mark", "", "[\"nir\"]", false, "", 0.9},
  };
  std::int64_t id = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // A folder per case keeps the rows of earlier cases out of the query.
    ++id;
    Ligne l{id, "/n/" + std::to_string(id), "f"};
    l.etiquette = c.etiquette;
    l.motifs = c.motifs;
    l.sensible = c.sensible;
    poser({l});
    // The expected nature is also the filter, so getting one row back proves that filtering and
    // the reported nature follow the same derivation.
    auto r = s->FichiersDeNature("/n/" + std::to_string(id), c.nature);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Nature, c.nature);
    EXPECT_DOUBLE_EQ((*r)[0].Certitude, c.certitude);
  }
}

TEST_F(Duplicates, NaturesPerFolderWithApplicationFolders) {
  poser({{1, "/app", "a", 1, 0, 0, "qualifie", "technique"},
         {2, "/app", "b", 1, 0, 0, "qualifie", "technique"},
         {3, "/app", "c", 1, 0, 0, "archive", "technique"},
         {4, "/dep", "d", 1, 0, 0, "qualifie", "", "[\"rib\"]", true},
         {5, "/rien", "e", 1, 0, 0, "qualifie", "facture"}});
  sql("INSERT INTO dossiers (chemin, applicatif) VALUES ('/app', 1);"
      "INSERT INTO dossiers (chemin, decision) VALUES ('/dep', 'dependant'), ('/rien', 'garder')");
  auto r = s->NaturesParDossier();
  ASSERT_TRUE(r);
  std::map<std::string, std::tuple<std::string, std::int64_t, bool>> vu;
  for (const auto& n : *r) vu[n.Dossier] = {n.Nature, n.N, n.Applicatif};
  // Checked before the lookups below, since operator[] on a map adds a missing key and would
  // change the size.
  EXPECT_EQ(vu.size(), 3u);
  // Two of the three files count, the third being archived. The application flag comes from the
  // column applicatif here, and from the decision 'dependant' for "/dep".
  EXPECT_EQ(vu["/app"], std::make_tuple(std::string("technique"), std::int64_t{2}, true));
  // The label is empty, so "facture" is derived from the motif "rib" of a sensitive file; for
  // "/rien" the same word is the stored label.
  EXPECT_EQ(vu["/dep"], std::make_tuple(std::string("facture"), std::int64_t{1}, true));
  EXPECT_EQ(vu["/rien"], std::make_tuple(std::string("facture"), std::int64_t{1}, false));
}

TEST_F(Duplicates, NamesMatchedAsPlainSubstrings) {
  Ligne a{1, "/s", "FACTURE-2023.pdf"}, b{2, "/s", "facture.tmp"}, c{3, "/s", "axb.doc"}, d{4, "/s", "a_b.doc"},
      e{5, "/s", "facture-archivee.pdf"};
  a.extension = ".pdf";
  b.extension = ".tmp";
  e.etat = "archive";
  poser({a, b, c, d, e});
  // Failures are noted with EXPECT because an ASSERT returns without a value, which a lambda
  // returning a vector does not allow.
  auto noms = [&](const std::vector<std::string>& mots, const std::vector<std::string>& exclues) {
    auto r = s->FichiersNommesComme(mots, exclues);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::vector<std::string> v;
    if (r)
      for (const auto& f : *r) v.push_back(f.Nom);
    return v;
  };
  // Case is ignored, ".tmp" removes the second file, and the archived one never shows, as the next
  // check confirms without any exclusion.
  EXPECT_EQ(noms({"facture"}, {".tmp"}), (std::vector<std::string>{"FACTURE-2023.pdf"}));
  EXPECT_EQ(noms({"facture"}, {}), (std::vector<std::string>{"FACTURE-2023.pdf", "facture.tmp"}));
  // As a LIKE pattern, "_" would stand for any character and "axb.doc" would match too. The words
  // are alternatives: "zzz" matches nothing and does not spoil the result.
  EXPECT_EQ(noms({"a_b", "zzz"}, {}), (std::vector<std::string>{"a_b.doc"}));
  // No words means no files, not every file.
  EXPECT_TRUE(noms({}, {}).empty());
}

TEST_F(Duplicates, SharedSizesLeaveOutSmallArchivedAndEmptyFiles) {
  poser({{1, "/s", "a", 2048}, {2, "/s", "b", 2048}, {3, "/s", "c", 500}, {4, "/s", "d", 500},
         {5, "/s", "e", 0}, {6, "/s", "f", 0}, {7, "/s", "g", 4096, 0, 0, "archive"},
         {8, "/s", "h", 4096, 0, 0, "archive"}, {9, "/s", "i", 4096}, {10, "/s", "j", 9000}, {11, "/s", "k", 9000}});
  // Largest size first. 4096 occurs three times but in a single live file, so it is not shared;
  // 500 is below the minimum.
  EXPECT_EQ(*s->TaillesPartagees(1024), (std::vector<std::int64_t>{9000, 2048}));
  // Even with a minimum of 0, the two empty files do not make a shared size.
  EXPECT_EQ(*s->TaillesPartagees(0), (std::vector<std::int64_t>{9000, 2048, 500}));
  auto f = s->FichiersDeTaille(4096);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].ID, 9);
  EXPECT_EQ((*f)[0].Chemin, "/s/i");
  EXPECT_EQ((*f)[0].SHA, "");
}

TEST_F(Duplicates, GroupsReadBackWithTheirOrderPathsAndSummary) {
  // The modification times run against the id order in the first two groups, so an order by id
  // would fail the checks on paths.
  poser({{1, "/s", "c1", 10, 300}, {2, "/s", "c2", 10, 100}, {3, "/s", "c3", 10, 200},
         {4, "/s", "gros1", 1000, 5, 0, "qualifie", "contrat"}, {5, "/s", "gros2", 1000, 4, 0, "archive", "contrat"},
         {6, "/t", "m1", 30, 1}, {7, "/t", "m2", 30, 2}, {8, "/t", "m3", 30, 3}, {9, "/t", "m4", 30, 4},
         {10, "/t", "m5", 30, 5}, {11, "/t", "m6", 30, 6}});
  ASSERT_TRUE(s->PoserGroupeDoublon(1, {1, 2, 3}, "aaa"));
  ASSERT_TRUE(s->PoserGroupeDoublon(2, {4, 5}, "bbb"));
  ASSERT_TRUE(s->PoserGroupeDoublon(3, {6, 7, 8, 9, 10, 11}, "ccc"));
  EXPECT_EQ(valeur(*s, "SELECT sha_contenu FROM fichiers WHERE id = 2"), "aaa");

  // Groups come by wasted bytes, that is size times copies less one: 1000 for group 2, 5 x 30 =
  // 150 for group 3 and 2 x 10 = 20 for group 1.
  auto d = s->Doublons(10);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 3u);
  const GroupeDoublon& gros = (*d)[0];
  EXPECT_EQ(gros.Groupe, 2);  // an archived member still counts
  EXPECT_EQ(gros.OctetsPerd, 1000);
  EXPECT_EQ(gros.Etiquette, "contrat");
  EXPECT_EQ(gros.Chemins, (std::vector<std::string>{"/s/gros2", "/s/gros1"}));
  EXPECT_EQ((*d)[1].Groupe, 3);
  EXPECT_EQ((*d)[1].Chemins.size(), 4u);  // at most 4 paths
  const GroupeDoublon& trois = (*d)[2];
  EXPECT_EQ(trois.Copies, 3);
  EXPECT_EQ(trois.Taille, 10);
  EXPECT_EQ(trois.OctetsPerd, 20);
  // The name is not that of the first path, which is c2.
  EXPECT_EQ(trois.Nom, "c1");
  EXPECT_EQ(trois.Chemins, (std::vector<std::string>{"/s/c2", "/s/c3", "/s/c1"}));  // oldest first
  // The limit counts groups, not files.
  EXPECT_EQ(s->Doublons(1)->size(), 1u);

  // ordered_json keeps the keys in insertion order, so the dumped text can be compared exactly.
  // The key "etiquette" is absent when the label is empty, and "chemins" when there are no paths.
  nlohmann::ordered_json j = trois;
  j["chemins"] = {"/s/c2"};
  EXPECT_EQ(j.dump(), R"({"groupe":1,"nom":"c1","copies":3,"taille":10,"perdu":20,"chemins":["/s/c2"]})");
  nlohmann::ordered_json k = GroupeDoublon{2, "x", 2, 5, 5, "contrat", {}};
  EXPECT_EQ(k.dump(), R"({"groupe":2,"nom":"x","copies":2,"taille":5,"perdu":5,"etiquette":"contrat"})");

  auto groupes = [&](std::string_view tri, bool desc, int decalage, int limite) {
    // The last argument caps the paths of a group at one, which the loop checks.
    auto r = s->ListerDoublons(tri, desc, decalage, limite, 1);
    EXPECT_TRUE(r);
    std::vector<std::int64_t> v;
    if (r)
      for (const auto& g : *r) {
        EXPECT_LE(g.Chemins.size(), 1u);
        v.push_back(g.Groupe);
      }
    return v;
  };
  using G = std::vector<std::int64_t>;
  // The copies are 6, 3 and 2. A limit of 0 still gives all three groups.
  EXPECT_EQ(groupes("copies", true, 0, 0), (G{3, 1, 2}));
  EXPECT_EQ(groupes("copies", false, 0, 0), (G{2, 1, 3}));
  // A negative offset counts as 0: sizes 10 and 30 come first, and 1000 falls past the limit of 2.
  EXPECT_EQ(groupes("taille", false, -1, 2), (G{1, 3}));
  EXPECT_EQ(groupes("taille", false, 1, 2), (G{3, 2}));
  // An unknown sort name is no error. It gives the order of Doublons, biggest waste first,
  // although ascending order was asked for.
  EXPECT_EQ(groupes("inconnue", false, 0, 0), (G{2, 3, 1}));
  EXPECT_EQ(groupes("perdu", false, 0, 0), (G{1, 3, 2}));

  // Group 1 has three members; the second argument cuts the list at two, oldest first.
  auto membres = s->FichiersDuGroupe(1, 2);
  ASSERT_TRUE(membres);
  ASSERT_EQ(membres->size(), 2u);
  EXPECT_EQ((*membres)[0].ID, 2);

  auto resume = s->ResumeDoublons();
  ASSERT_TRUE(resume);
  // Groups, surplus copies and wasted bytes: 3, then 8, then 1170.
  EXPECT_EQ(*resume, std::make_tuple(3, 2 + 1 + 5, std::int64_t{20 + 1000 + 150}));

  ASSERT_TRUE(s->OublierDoublons());
  EXPECT_EQ(*s->ResumeDoublons(), std::make_tuple(0, 0, std::int64_t{0}));
  EXPECT_EQ(valeur(*s, "SELECT sha_contenu FROM fichiers WHERE id = 2"), "aaa");  // the hash stays
}

TEST_F(Duplicates, AGroupThatFailsHalfwayLeavesNoMarkAndWritesAreSyncedAgain) {
  poser({{1, "/s", "a"}, {2, "/s", "b"}, {3, "/s", "c"}});
  // The trigger rejects file 3 alone, so the call fails on a group whose other members are
  // acceptable.
  sql("CREATE TRIGGER refus BEFORE UPDATE OF groupe_doublon ON fichiers WHEN NEW.id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
  auto r = s->PoserGroupeDoublon(1, {1, 2, 3}, "abc");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refusé"), std::string::npos) << r.error().message();
  // Looks at both columns, since the group number and the hash have to be undone together.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE groupe_doublon <> 0 OR sha_contenu <> ''"), "0");
  // Every other write is synced again, after a failed group as after a recorded one.
  EXPECT_EQ(valeur(*s, "PRAGMA synchronous"), "2");
  sql("DROP TRIGGER refus");
  // The same call now succeeds, so the failure left no transaction open behind it.
  ASSERT_TRUE(s->PoserGroupeDoublon(1, {1, 2, 3}, "abc"));
  // 2 is the FULL level of SQLite.
  EXPECT_EQ(valeur(*s, "PRAGMA synchronous"), "2");
}

TEST_F(Duplicates, ClosedMembersOnePerGroupAndNoQueryWithoutAClause) {
  // Both members of group 1 meet the clause by label, one of group 2 by its motif, and none of
  // group 3.
  poser({{1, "/s", "a", 10, 0, 0, "qualifie", "paie"}, {2, "/s", "b", 10, 0, 0, "qualifie", "paie"},
         {3, "/s", "c", 10, 0, 0, "qualifie", "contrat", "[\"nir\"]"}, {4, "/s", "d"}, {5, "/s", "e"},
         {6, "/s", "f"}});
  ASSERT_TRUE(s->PoserGroupeDoublon(1, {1, 2}, "x"));
  ASSERT_TRUE(s->PoserGroupeDoublon(2, {3, 4}, "y"));
  ASSERT_TRUE(s->PoserGroupeDoublon(3, {5, 6}, "z"));
  // The clause is inserted into the query as text, and its question marks take the values in
  // order. The quotes inside the LIKE value make "nir" match as a whole list element.
  const std::string fermee = "(LOWER(etiquette) = ? OR motifs_sensibles LIKE ?)";
  auto m = s->MembresFermes({1, 2, 3}, fermee, {"paie", "%\"nir\"%"});
  ASSERT_TRUE(m) << m.error().message();
  // Group 1 gives one member despite two matches, and group 3 has no entry at all.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(1).Etiquette, "paie");
  EXPECT_EQ(m->at(2).MotifsSensibles, (std::vector<std::string>{"nir"}));
  EXPECT_EQ(m->at(2).Chemin, "");

  // The index is closed: a query would fail, none is made.
  ASSERT_TRUE(s->Fermer());
  auto vide = s->MembresFermes({1, 2, 3}, "", {});
  ASSERT_TRUE(vide);
  EXPECT_TRUE(vide->empty());
  EXPECT_TRUE(s->MembresFermes({}, fermee, {"paie", "x"})->empty());
  // With a group and a clause both given, the query is really made, and fails on the closed store.
  EXPECT_FALSE(s->MembresFermes({1}, fermee, {"paie", "x"}));
}

}  // namespace
}  // namespace sorvane::store
