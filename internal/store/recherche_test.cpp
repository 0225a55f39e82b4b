#include "store/commun_test.h"

namespace sorvane::store {
namespace {

class Recherche : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }

  // A file row with its id, folder, name, size and nature.
  void fichier(std::int64_t id, const std::string& dossier, const std::string& nom, std::int64_t taille,
               const std::string& etiquette = "", const std::string& extrait = "") {
    auto a = s->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "extrait) VALUES (?,?,?,?,'pdf',?,0,0,0,?,?)");
    ASSERT_TRUE(st);
    st->lier(id, dossier + "/" + nom, dossier, nom, taille, etiquette, extrait);
    ASSERT_TRUE(st->executer());
  }

  static LigneIndex ligne(std::int64_t id, const std::string& nom, std::vector<std::string> themes = {}) {
    LigneIndex l;
    l.ID = id;
    l.Mots = {nom, "dossier", "", "", ""};
    l.Themes = std::move(themes);
    return l;
  }

  // A complete build: themes, one batch, swap.
  void construire(const std::vector<Theme>& themes, const std::vector<LigneIndex>& lignes,
                  std::int64_t n = 0, std::int64_t max = 0) {
    ASSERT_TRUE(s->DebuterIndexRecherche());
    ASSERT_TRUE(s->EcrireThemesRecherche(themes));
    ASSERT_TRUE(s->EcrireIndexRecherche(lignes));
    EtatRecherche e{1700000000, "5", n, max, std::chrono::milliseconds(1234)};
    auto r = s->BasculerIndexRecherche(e);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The live content that a failed operation must leave as it was.
  std::vector<std::vector<std::string>> photo() {
    auto v = lignes(*s, "SELECT term, doc FROM recherche_vocab ORDER BY term");
    for (const auto* sql : {"SELECT * FROM recherche_themes ORDER BY cle",
                            "SELECT * FROM recherche_fichier_themes ORDER BY fichier_id, cle",
                            "SELECT * FROM recherche_dates ORDER BY fichier_id",
                            "SELECT * FROM recherche_meta ORDER BY cle"}) {
      auto t = lignes(*s, sql);
      v.insert(v.end(), t.begin(), t.end());
      v.push_back({"--"});
    }
    return v;
  }

  std::unique_ptr<Store> s;
};

TEST_F(Recherche, NothingExistsBeforeTheFirstSwap) {
  auto e = s->LireEtatRecherche();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Construit, 0);
  EXPECT_EQ(e->N, 0);
  EXPECT_FALSE(s->ClesThemes());
  EXPECT_FALSE(s->FrequenceMot("x", false));
  // Shadow tables of an interrupted build are not live tables either.
  ASSERT_TRUE(s->DebuterIndexRecherche());
  EXPECT_EQ(s->LireEtatRecherche()->Construit, 0);
  EXPECT_FALSE(s->ClesThemes());
}

TEST_F(Recherche, BuildSwapsInRowsThemesPeriodsAndState) {
  fichier(1, "/p", "a.pdf", 100);
  fichier(2, "/p", "b.pdf", 50);
  LigneIndex l1 = ligne(1, "facture atlas", {"atla", "atla", "inconnu"});
  l1.NomDe = 10;
  l1.NomA = 20;
  l1.NomPrec = "jour";
  LigneIndex l2 = ligne(2, "factures devis", {"atla", "lyon"});
  l2.DossierDe = 30;
  l2.DossierA = 40;
  LigneIndex l3 = ligne(3, std::string("rien\0tout", 9));  // a text holding a NUL is indexed whole
  construire({{"atla", "atlas", 2, 150}, {"lyon", "vieux", 9, 1}, {"lyon", "lyon", 1, 50}}, {l1, l2, l3}, 2, 2);

  auto e = s->LireEtatRecherche();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Construit, 1700000000);
  EXPECT_EQ(e->Version, "5");
  EXPECT_EQ(e->N, 2);
  EXPECT_EQ(e->Max, 2);
  EXPECT_EQ(e->Duree.count(), 1234);

  // A later theme of the same key replaced the earlier one.
  EXPECT_EQ(lignes(*s, "SELECT cle, libelle, n, octets FROM recherche_themes ORDER BY cle"),
            (std::vector<std::vector<std::string>>{{"atla", "atlas", "2", "150"}, {"lyon", "lyon", "1", "50"}}));
  // The key without a theme row is stored but not listed; labels by theme size.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM recherche_fichier_themes WHERE cle = 'inconnu'"), "1");
  auto th = s->ThemesDe({1, 2, 3});
  ASSERT_TRUE(th);
  EXPECT_EQ(*th, (std::map<std::int64_t, std::vector<std::string>>{{1, {"atlas"}}, {2, {"atlas", "lyon"}}}));
  EXPECT_TRUE(s->ThemesDe({})->empty());

  // Periods: none for a row without, NULL bounds where a side is missing.
  EXPECT_EQ(lignes(*s, "SELECT fichier_id, quote(nom_de), quote(nom_a), quote(nom_precision), quote(dossier_de) "
                       "FROM recherche_dates ORDER BY fichier_id"),
            (std::vector<std::vector<std::string>>{{"1", "10", "20", "'jour'", "NULL"},
                                                   {"2", "NULL", "NULL", "''", "30"}}));

  // Vocabulary: the tokenizer folds accents and case; prefixes take the largest frequency.
  struct Cas {
    const char* terme;
    bool prefixe;
    std::int64_t attendu;
  };
  for (const Cas& c : {Cas{"facture", false, 1}, Cas{"fact", true, 1}, Cas{"dossier", false, 3},
                       Cas{"devis", false, 1}, Cas{"tout", false, 1}, Cas{"absent", false, 0}, Cas{"zz", true, 0}, Cas{"fa", false, 0}}) {
    auto f = s->FrequenceMot(c.terme, c.prefixe);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, c.attendu) << c.terme << " " << c.prefixe;
  }
  EXPECT_EQ(s->Vocabulaire()->at("dossier"), 3);
  auto cles = s->ClesThemes();
  ASSERT_TRUE(cles);
  EXPECT_EQ(std::set<std::string>(cles->begin(), cles->end()), (std::set<std::string>{"atla", "lyon"}));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_recherche_themes_cle'"), "1");

  // A second build replaces everything; the old terms are gone.
  construire({}, {ligne(1, "nouveau")}, 2, 2);
  EXPECT_EQ(*s->FrequenceMot("facture", false), 0);
  EXPECT_EQ(*s->FrequenceMot("nouveau", false), 1);
  EXPECT_TRUE(s->ClesThemes()->empty());
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_neuf%'"), "0");
}

// A failing batch or swap statement leaves the live tables, vocabulary and
// state as they were, and the next build starts clean.
TEST_F(Recherche, FailedBuildLeavesTheLiveIndex) {
  fichier(1, "/p", "a.pdf", 100);
  LigneIndex l = ligne(1, "ancien", {"atla"});
  l.NomDe = 5;
  construire({{"atla", "atlas", 1, 100}}, {l}, 1, 1);
  const auto avant = photo();

  struct Cas {
    const char* nom;
    std::function<void()> casser;  // after the themes are written
    bool parBascule;               // the failure comes from the swap
  };
  const Cas cas[] = {
      {"lot", [&] {
         LigneIndex d = ligne(7, "neuf");
         d.NomDe = 1;
         EXPECT_FALSE(s->EcrireIndexRecherche({d, d}));  // the same dates row twice
       }, false},
      {"bascule", [&] { ASSERT_TRUE(s->DB().executer("DROP TABLE recherche_dates_neuf")); }, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ASSERT_TRUE(s->DebuterIndexRecherche());
    ASSERT_TRUE(s->EcrireThemesRecherche({{"neuf", "neuf", 3, 3}}));
    ASSERT_TRUE(s->EcrireIndexRecherche({ligne(2, "neuf")}));
    c.casser();
    if (c.parBascule) {
      auto r = s->BasculerIndexRecherche(EtatRecherche{99, "5", 9, 9, {}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind("bascule de l'index de recherche (ALTER TABLE recherche_dates_neuf RENAME "
                                          "TO recherche_dates) : ", 0), 0u)
          << r.error().message();
    } else {
      // The failed batch rolled back alone: the earlier batch remains in the shadow.
      EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM recherche_fichier_themes_neuf"), "0");
      EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM recherche_dates_neuf"), "0");
      EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM recherche_themes_neuf"), "1");
    }
    EXPECT_EQ(photo(), avant);
    EXPECT_EQ(*s->FrequenceMot("ancien", false), 1);
    EXPECT_EQ(*s->FrequenceMot("neuf", false), 0);
  }
}

// A build written straight into the live tables, or beside them with commits
// on the way: the same tables as the build beside them and its swap; unseen by
// another connection until it is finished, and nothing of it left in the live
// tables when it is dropped or one of its steps fails.
TEST_F(Recherche, DirectBuildIsSeenWholeOrNotAtAll) {
  fichier(1, "/p", "a.pdf", 100);
  fichier(2, "/p", "b.pdf", 50);
  LigneIndex l1 = ligne(1, "facture atlas", {"atla", "inconnu"});
  l1.NomDe = 10;
  l1.NomA = 20;
  l1.NomPrec = "jour";
  LigneIndex l2 = ligne(2, "devis", {"atla"});
  l2.DossierDe = 30;
  const std::vector<Theme> themes{{"atla", "atlas", 2, 150}, {"atla", "atlas", 2, 150}};
  const EtatRecherche etat{1700000000, "5", 2, 2, std::chrono::milliseconds(1234)};  // construire's
  construire(themes, {l1, l2}, 2, 2);
  const auto parBascule = photo();
  const std::string sqlSchema =
      "SELECT name FROM sqlite_master WHERE name LIKE 'recherche%' OR name LIKE 'idx_recherche%' ORDER BY name";
  const auto schema = lignes(*s, sqlSchema);
  // SQLite's memory for pending terms, whether it is written or not.
  const std::string sqlAttente =
      "SELECT COALESCE((SELECT v FROM recherche_fts_config WHERE k = 'hashsize'), 1048576)";

  construire({{"vieux", "vieux", 1, 1}}, {ligne(1, "ancien")}, 1, 1);
  const auto ancien = photo();
  auto autre = ouvrir();
  ASSERT_TRUE(autre);

  for (const bool aCote : {false, true}) {
    SCOPED_TRACE(aCote ? "à côté" : "directe");
    // Dropped unfinished, after any of its steps, or finished after a failed step.
    struct Cas {
      const char* nom;
      std::function<void(ReconstructionRecherche&)> suite;
      bool aCoteSeulement;
    };
    const Cas abandons[] = {
        {"préparée", [](ReconstructionRecherche&) {}, false},
        {"écrite", [&](ReconstructionRecherche& r) {
           ASSERT_TRUE(r.EcrireThemes(themes));
           ASSERT_TRUE(r.Ecrire({l1, l2}));
           EXPECT_EQ(valeur(*autre, "SELECT COUNT(*) FROM recherche_fichier_themes"), "0");
         }, false},
        {"lot en échec", [&](ReconstructionRecherche& r) {
           ASSERT_TRUE(r.Ecrire({l1}));
           ASSERT_TRUE(r.Valider());
           EXPECT_FALSE(r.Ecrire({l2, l2}));  // the same dates row twice
           EXPECT_FALSE(r.Ecrire({l2}));
           EXPECT_FALSE(r.Valider());
           auto t = r.Terminer(etat);
           ASSERT_FALSE(t);
           EXPECT_EQ(t.error().message(), "reconstruction de l'index de recherche terminée ou abandonnée après un échec");
         }, false},
        // Committed rows are seen in the shadow tables alone.
        {"validée", [&](ReconstructionRecherche& r) {
           ASSERT_TRUE(r.EcrireThemes(themes));
           ASSERT_TRUE(r.Ecrire({l1}));
           ASSERT_TRUE(r.Valider());
           EXPECT_EQ(valeur(*autre, "SELECT COUNT(*) FROM recherche_fichier_themes_neuf"), "2");
           EXPECT_EQ(*autre->FrequenceMot("ancien", false), 1);
           EXPECT_EQ(*autre->FrequenceMot("facture", false), 0);
         }, true},
        {"bascule en échec", [&](ReconstructionRecherche& r) {
           ASSERT_TRUE(r.Ecrire({l1, l2}));
           ASSERT_TRUE(s->DB().executer("DROP TABLE recherche_dates_neuf"));
           auto t = r.Terminer(etat);
           ASSERT_FALSE(t);
           EXPECT_EQ(t.error().message().rfind("bascule de l'index de recherche (ALTER TABLE recherche_dates_neuf "
                                               "RENAME TO recherche_dates) : ", 0), 0u)
               << t.error().message();
         }, true},
    };
    for (const auto& c : abandons) {
      if (c.aCoteSeulement && !aCote) continue;
      SCOPED_TRACE(c.nom);
      {
        auto r = s->ReconstruireIndexRecherche(aCote);
        ASSERT_TRUE(r) << r.error().message();
        c.suite(*r);
      }
      EXPECT_EQ(photo(), ancien);
      EXPECT_EQ(*s->FrequenceMot("ancien", false), 1);
    }

    auto r = s->ReconstruireIndexRecherche(aCote);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->EcrireThemes(themes));
    ASSERT_TRUE(r->Ecrire({l1}));
    ASSERT_TRUE(r->Valider());
    ASSERT_TRUE(r->Ecrire({l2}));
    EXPECT_EQ(*autre->FrequenceMot("ancien", false), 1);
    ASSERT_TRUE(r->Terminer(etat));
    EXPECT_EQ(photo(), parBascule);
    EXPECT_EQ(lignes(*s, sqlSchema), schema);
    // The replacements that follow keep SQLite's memory for pending terms.
    EXPECT_EQ(valeur(*s, sqlAttente), "1048576");
    EXPECT_EQ(*autre->FrequenceMot("ancien", false), 0);
    EXPECT_EQ(*autre->FrequenceMot("devis", false), 1);
    EXPECT_FALSE(r->Ecrire({l1}));  // the build is over
    construire({{"vieux", "vieux", 1, 1}}, {ligne(1, "ancien")}, 1, 1);
    ASSERT_EQ(photo(), ancien);
  }

  // Shadow tables an interrupted build left go with the live ones.
  ASSERT_TRUE(s->DebuterIndexRecherche());
  auto ensuite = s->ReconstruireIndexRecherche();
  ASSERT_TRUE(ensuite);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_neuf%'"), "0");
}

// A preparation that fails part way leaves no table of the new set: the
// full-text table and its inner tables, made before the failure, go with it.
TEST_F(Recherche, APreparationThatFailsLeavesNoNewTable) {
  const std::string nouvelles =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'recherche%neuf%'";
  ASSERT_TRUE(s->DB().executer("CREATE INDEX recherche_dates_neuf ON fichiers(nom)"));
  auto r = s->DebuterIndexRecherche();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("index de recherche : ", 0), 0u) << r.error().message();
  EXPECT_EQ(valeur(*s, nouvelles), "0");
  ASSERT_TRUE(s->DB().executer("DROP INDEX recherche_dates_neuf"));
  ASSERT_TRUE(s->DebuterIndexRecherche());
  EXPECT_EQ(valeur(*s, nouvelles), "8");  // the four tables and the full-text table's four
}

TEST_F(Recherche, ReplacementKeepsTouchedThemeCountsExact) {
  fichier(1, "/p", "a.pdf", 100);
  fichier(2, "/p", "b.pdf", 20);
  fichier(3, "/p", "c.pdf", 3);
  construire({{"atla", "atlas", 50, 5000}, {"lyon", "lyon", 40, 4000}, {"paris", "paris", 7, 7}},
             {ligne(1, "un", {"atla"}), ligne(2, "deux", {"atla", "lyon"}), ligne(3, "trois", {"lyon"})}, 3, 3);

  // An empty replacement changes nothing.
  const auto avant = photo();
  ASSERT_TRUE(s->RemplacerIndexRecherche({}, {}));
  EXPECT_EQ(photo(), avant);

  // File 1 leaves atlas for lyon, file 3 vanishes, file 2 is both replaced and removed,
  // file 4 carries a key without a theme row.
  LigneIndex l1 = ligne(1, "renomme", {"lyon"});
  LigneIndex l2 = ligne(2, "garde", {"atla"});
  LigneIndex l4 = ligne(4, "quatre", {"orphelin"});
  fichier(4, "/p", "d.pdf", 1);
  auto r = s->RemplacerIndexRecherche({l1, l2, l4}, {3, 2});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lignes(*s, "SELECT cle, n, octets FROM recherche_themes ORDER BY cle"),
            (std::vector<std::vector<std::string>>{{"atla", "1", "20"}, {"lyon", "1", "100"}, {"paris", "7", "7"}}));
  EXPECT_EQ(*s->FrequenceMot("un", false), 0);
  EXPECT_EQ(*s->FrequenceMot("trois", false), 0);
  EXPECT_EQ(*s->FrequenceMot("renomme", false), 1);
  // Removals run before writes, so the row given for file 2 is kept.
  EXPECT_EQ(*s->FrequenceMot("garde", false), 1);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM recherche_themes WHERE cle = 'orphelin'"), "0");
  EXPECT_EQ(*s->ThemesDe({4}), (std::map<std::int64_t, std::vector<std::string>>{}));

  // A failure rolls the whole replacement back.
  const auto apres = photo();
  LigneIndex d = ligne(1, "x");
  d.NomDe = 1;
  EXPECT_FALSE(s->RemplacerIndexRecherche({d, d}, {4}));
  EXPECT_EQ(photo(), apres);
}

TEST_F(Recherche, StateReadsAndCoverageUpdate) {
  construire({}, {}, 5, 8);
  ASSERT_TRUE(s->MajEtatRecherche(EtatRecherche{1, "autre", 6, 9, std::chrono::milliseconds(7)}));
  auto e = s->LireEtatRecherche();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Construit, 1700000000);
  EXPECT_EQ(e->Version, "5");
  EXPECT_EQ(e->N, 6);
  EXPECT_EQ(e->Max, 9);
  EXPECT_EQ(e->Duree.count(), 1234);

  ASSERT_TRUE(s->DB().executer("UPDATE recherche_meta SET valeur = 'douze' WHERE cle = 'n'; "
                               "UPDATE recherche_meta SET valeur = '3x' WHERE cle = 'max'; "
                               "DELETE FROM recherche_meta WHERE cle = 'version'; "
                               "INSERT INTO recherche_meta VALUES ('autre', 'z')"));
  e = s->LireEtatRecherche();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->N, 0);
  EXPECT_EQ(e->Max, 0);
  EXPECT_EQ(e->Version, "");
  EXPECT_EQ(e->Construit, 1700000000);
}

TEST_F(Recherche, InventoryReadsForIndexing) {
  EXPECT_EQ(*s->CouvertureFichiers(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  fichier(3, "/d", "c.pdf", 30, "facture", "texte trois");
  fichier(9, "/d", "i.pdf", 90, "", "texte neuf");
  fichier(5, "/e", "e.pdf", 50);
  EXPECT_EQ(*s->CouvertureFichiers(), (std::pair<std::int64_t, std::int64_t>{3, 9}));

  auto page = s->LireAIndexer(3, 1, false);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].ID, 5);
  page = s->LireAIndexer(0, 10, true);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].Extrait, "texte trois");
  EXPECT_EQ((*page)[0].Etiquette, "facture");
  EXPECT_EQ((*page)[0].Nom, "c.pdf");
  EXPECT_EQ((*page)[0].Dossier, "/d");
  EXPECT_EQ((*page)[0].Extension, "pdf");
  EXPECT_EQ((*page)[0].Taille, 30);
  EXPECT_EQ(s->LireAIndexer(0, 10, false)->at(0).Extrait, "");

  auto ids = s->LireAIndexerIDs({9, 4, 3});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].ID, 3);
  EXPECT_EQ((*ids)[1].Extrait, "texte neuf");
  EXPECT_TRUE(s->LireAIndexerIDs({})->empty());
}

TEST_F(Recherche, MainThemesUnderAScope) {
  for (int i = 1; i <= 8; ++i) fichier(i, i <= 4 ? "/rh" : "/compta", "f" + std::to_string(i) + ".pdf", i * 10);
  construire({{"a", "a", 8, 360}, {"b", "b", 4, 100}, {"c", "c", 4, 260}},
             {ligne(1, "x", {"a", "b"}), ligne(2, "x", {"a", "b"}), ligne(3, "x", {"a", "b"}),
              ligne(4, "x", {"a", "b"}), ligne(5, "x", {"a", "c"}), ligne(6, "x", {"a", "c"}),
              ligne(7, "x", {"a", "c"}), ligne(8, "x", {"a", "c"})});

  auto tout = s->ThemesPrincipaux(2);
  ASSERT_TRUE(tout) << tout.error().message();
  EXPECT_EQ(tout->second, 3);
  ASSERT_EQ(tout->first.size(), 2u);
  EXPECT_EQ(tout->first[0].Cle, "a");
  EXPECT_EQ(tout->first[1].Cle, "b");  // equal counts by key

  // Sees /rh and file 5 only: c keeps one visible file and goes.
  Portee p{Condition{"dossier = ? OR id = ?", {std::string("/rh"), std::int64_t{5}}}, {}};
  auto vue = s->ThemesPrincipaux(10, &p);
  ASSERT_TRUE(vue) << vue.error().message();
  EXPECT_EQ(vue->second, 2);
  ASSERT_EQ(vue->first.size(), 2u);
  EXPECT_EQ(vue->first[0].Cle, "a");
  EXPECT_EQ(vue->first[0].N, 5);
  EXPECT_EQ(vue->first[0].Octets, 150);
  EXPECT_EQ(vue->first[1].Cle, "b");
  EXPECT_EQ(vue->first[1].N, 4);

  Portee vide;
  EXPECT_EQ(s->ThemesPrincipaux(10, &vide)->first[0].N, 8);
}

TEST_F(Recherche, LatestArchivingOfEachFile) {
  fichier(1, "/p", "a.pdf", 1);
  fichier(2, "/p", "b.pdf", 1);
  ASSERT_TRUE(s->DB().executer(
      "INSERT INTO lots (id, nom, cree, destination) VALUES (7, 'L7', 0, '/arch');"
      "INSERT INTO journal (quand, quoi, fichier_id, lot_id, apres) VALUES (10, 'archivage', 1, 7, '/arch/a1');"
      "INSERT INTO journal (quand, quoi, fichier_id, lot_id, apres) VALUES (20, 'restitution', 1, 7, '/p/a.pdf');"
      "INSERT INTO journal (quand, quoi, fichier_id, lot_id, apres) VALUES (30, 'archivage', 1, 8, '/arch/a2');"
      "INSERT INTO journal (quand, quoi, fichier_id, lot_id, apres) VALUES (5, 'archivage', 2, 7, '/arch/b');"
      "INSERT INTO journal (quand, quoi, fichier_id, lot_id, apres) VALUES (40, 'archivage', 3, 7, '/arch/c');"));
  auto m = s->ArchivagesDe({1, 2});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  const auto& a1 = m->at(1);
  EXPECT_EQ(a1.Quand, 30);
  EXPECT_EQ(a1.Apres, "/arch/a2");
  EXPECT_EQ(a1.LotID, 8);
  EXPECT_EQ(a1.Lot, "");  // lot 8 does not exist
  const auto& a2 = m->at(2);
  EXPECT_EQ(a2.Lot, "L7");
  EXPECT_EQ(a2.Destination, "/arch");
  EXPECT_TRUE(s->ArchivagesDe({})->empty());
}

}  // namespace
}  // namespace sorvane::store
