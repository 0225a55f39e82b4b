#include "recherche/recherche.h"
#include "store/totaux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace sorvane::recherche {
namespace {

class Index : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dossier_ = std::filesystem::temp_directory_path() /
               ("recherche-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dossier_);
    std::filesystem::create_directories(dossier_);
    auto o = store::Ouvrir((dossier_ / "index.db").string());
    ASSERT_TRUE(o) << o.error().message();
    s = std::move(*o);
  }
  void TearDown() override {
    s.reset();
    std::filesystem::remove_all(dossier_);
  }

  void fichier(std::int64_t id, const std::string& dossier, const std::string& nom, const std::string& etiquette = "",
               const std::string& extrait = "") {
    auto a = s->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "extrait) VALUES (?,?,?,?,'pdf',10,0,0,0,?,?)");
    ASSERT_TRUE(st);
    st->lier(id, dossier + "/" + nom + "#" + std::to_string(id), dossier, nom, etiquette, extrait);
    ASSERT_TRUE(st->executer());
  }

  std::set<std::string> cles() {
    auto c = s->ClesThemes();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::set<std::string>(c->begin(), c->end()) : std::set<std::string>{};
  }

  // Every row of the search tables, table after table.
  static std::vector<std::string> tables(const store::Store& x) {
    std::vector<std::string> l;
    auto a = x.DB();
    for (const char* sql :
         {"SELECT rowid, nom, dossier, themes, nature, contenu FROM recherche_fts ORDER BY rowid",
          "SELECT fichier_id, cle FROM recherche_fichier_themes ORDER BY fichier_id, cle",
          "SELECT fichier_id, nom_de, nom_a, nom_precision, dossier_de, dossier_a FROM recherche_dates "
          "ORDER BY fichier_id",
          "SELECT cle, libelle, n, octets FROM recherche_themes ORDER BY cle",
          "SELECT term, doc, cnt FROM recherche_vocab ORDER BY term"}) {
      auto st = a.preparer(sql);
      EXPECT_TRUE(st) << sql;
      if (!st) continue;
      (void)st->pourChaque([&] {
        std::string ligne;
        for (int c = 0; c < st->colonnes(); ++c) ligne += st->texte(c) + "|";
        l.push_back(ligne);
      });
    }
    return l;
  }

  std::filesystem::path dossier_;
  std::unique_ptr<store::Store> s;
};

TEST(Nature, SearchWordsOfTheLabel) {
  EXPECT_EQ(motsNature(""), "");
  EXPECT_EQ(motsNature("facture"), "facture facture avoir");
  EXPECT_EQ(motsNature("donnees_applicatives"), "donnee applicative application");
  EXPECT_EQ(motsNature("paie"), "paie paie bulletin salaire fiche paie");
  EXPECT_EQ(motsNature("inconnue"), "inconnue");
}

TEST(Melange, SplitMixStep) {
  // First outputs of SplitMix64 seeded with 0: melange(0), melange(golden ratio).
  EXPECT_EQ(melange(0), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(melange(0x9e3779b97f4a7c15ULL), 0x6e789e6aa1b965f4ULL);
}

// A key found in folders: kept in 10 of 20 files, dropped in 11; in 19 files
// it may be everywhere.
TEST_F(Index, ThemeShareOfTheInventory) {
  struct Cas {
    int fichiers, avecCle;
    bool garde;
  };
  for (const Cas& c : {Cas{20, 10, true}, Cas{20, 11, false}, Cas{19, 19, true}, Cas{20, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.fichiers) + "/" + std::to_string(c.avecCle));
    ASSERT_TRUE(s->DB().executer("DELETE FROM fichiers"));
    for (int i = 1; i <= c.fichiers; ++i)
      fichier(i, i <= c.avecCle ? "/c" + std::to_string(i) + "/geotechnique" : "/d" + std::to_string(i),
              "note" + std::to_string(i) + ".pdf");
    auto e = Reindexer({}, *s);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->N, c.fichiers);
    EXPECT_EQ(cles().count("geotechnique"), c.garde ? 1u : 0u);
  }
}

TEST_F(Index, PayrollNamesAndFolderThemes) {
  // Payroll files named after people give no theme; a shared folder does.
  for (int i = 1; i <= 3; ++i) fichier(i, "/rh/Paie " + std::to_string(i), "Dupont Jean 2023-0" + std::to_string(i) + ".pdf", "paie");
  for (int i = 4; i <= 6; ++i) fichier(i, "/p/Projet Atlas Lyon", "Doc" + std::to_string(i) + ".pdf");
  for (int i = 7; i <= 30; ++i) fichier(i, "/autre/x" + std::to_string(i), "f.pdf");
  ASSERT_TRUE(Reindexer({}, *s));
  auto c = cles();
  EXPECT_EQ(c.count("dupont"), 0u);
  EXPECT_EQ(c.count("atla-lyon"), 1u);
  auto th = s->ThemesDe({4});
  ASSERT_TRUE(th);
  EXPECT_EQ(th->at(4), std::vector<std::string>{"atlas lyon"});
  EXPECT_EQ(*s->FrequenceMot("atla", false), 3);
  EXPECT_TRUE(*AJour(*s));
}

TEST_F(Index, UpdateInPlaceAndFallbackToRebuild) {
  EXPECT_FALSE(*AJour(*s));  // never built: no error
  for (int i = 1; i <= 3; ++i) fichier(i, "/p/Projet Atlas Lyon", "Doc" + std::to_string(i) + ".pdf");
  for (int i = 4; i <= 30; ++i) fichier(i, "/autre/x" + std::to_string(i), "f.pdf");
  // No index yet: the update builds it.
  ASSERT_TRUE(MettreAJour({}, *s, {1}));
  ASSERT_TRUE(*AJour(*s));
  const auto construit = s->LireEtatRecherche()->Construit;
  EXPECT_EQ(*s->FrequenceMot("atla", false), 3);

  // A renamed file, a vanished file and a new file in the theme's folder.
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET nom = 'Contrat Zephyr.pdf' WHERE id = 2; "
                               "DELETE FROM fichiers WHERE id = 3"));
  fichier(31, "/p/Projet Atlas Lyon", "Nouveau.pdf");
  EXPECT_FALSE(*AJour(*s));
  ASSERT_TRUE(s->DB().executer("UPDATE recherche_meta SET valeur = '1' WHERE cle = 'construit'"));
  auto r = MettreAJour({}, *s, {2, 3, 31});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*AJour(*s));
  EXPECT_EQ(s->LireEtatRecherche()->Construit, 1);  // not rebuilt
  EXPECT_EQ(*s->FrequenceMot("zephyr", false), 1);
  EXPECT_EQ(*s->FrequenceMot("doc2", false), 0);
  EXPECT_EQ(*s->FrequenceMot("doc3", false), 0);
  auto th = s->ThemesPrincipaux(10);
  ASSERT_TRUE(th);
  ASSERT_EQ(th->first.size(), 1u);
  EXPECT_EQ(th->first[0].N, 3);  // files 1, 2 and 31
  EXPECT_EQ(th->first[0].Octets, 30);

  // More ids than a fifth of the files: a full rebuild.
  std::vector<std::int64_t> beaucoup;
  for (int i = 1; i <= 7; ++i) beaucoup.push_back(i);
  ASSERT_TRUE(MettreAJour({}, *s, beaucoup));
  EXPECT_GE(s->LireEtatRecherche()->Construit, construit);

  // A cancelled update stops with the cancellation.
  std::stop_source arret;
  arret.request_stop();
  auto annule = MettreAJour(arret.get_token(), *s, {1});
  ASSERT_FALSE(annule);
  EXPECT_TRUE(annule.error().est(Genre::annule));
}

// Rows made by several threads: the same tables as one thread makes, for a
// rebuild whose pages are cut in slices (themes tallied apart and added up, a
// theme's files spread over every slice and page) and for an update.
TEST_F(Index, RowsMadeByManyThreadsAreTheRowsOfOne) {
  auto autre = store::Ouvrir((dossier_ / "seul.db").string());
  ASSERT_TRUE(autre) << autre.error().message();
  const char* projets[] = {"Atlas", "Boreal", "Cygne", "Delta", "Egee", "Fjord", "Geyser"};
  const char* villes[] = {"Lyon", "Nantes", "Brest", "Arles", "Metz"};
  const int n = 1200;  // two pages of the second pass
  auto remplir = [&](store::Store& x) {
    auto tx = x.Debuter();
    ASSERT_TRUE(tx);
    auto st = tx->acces().preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "extrait) VALUES (?,?,?,?,'pdf',?,0,0,0,?,?)");
    ASSERT_TRUE(st);
    for (int i = 1; i <= n; ++i) {
      const std::string dossier = std::string("/p/Projet ") + projets[i % 7] + " " + villes[i % 5] + "/" +
                                  std::to_string(2015 + i % 9);
      const std::string nom = i % 11 == 0 ? "Dupont Jean 2023-0" + std::to_string(1 + i % 9) + ".pdf"
                                          : "Compte rendu " + std::string(villes[(i / 5) % 5]) + " " +
                                                std::to_string(i % 13) + ".pdf";
      st->lier(i, dossier + "/" + nom + "#" + std::to_string(i), dossier, nom, i % 97,
               i % 11 == 0 ? "paie" : (i % 3 ? "facture" : ""), "Réunion du chantier n° " + std::to_string(i % 17));
      ASSERT_TRUE(st->executer());
    }
    ASSERT_TRUE(tx->valider());
  };
  remplir(*s);
  remplir(**autre);
  std::vector<std::int64_t> tous;
  for (int i = 1; i <= n; ++i) tous.push_back(i);
  ASSERT_TRUE(MettreAJour({}, *s, tous, 8));
  ASSERT_TRUE(MettreAJour({}, **autre, tous, 1));
  const auto huit = tables(*s);
  EXPECT_GT(huit.size(), static_cast<std::size_t>(2 * n));
  EXPECT_EQ(huit, tables(**autre));
  EXPECT_GE(cles().size(), 10u);
  // The update's rebuild, written straight into the live tables, leaves what
  // the complete build beside them and its swap leave.
  auto bascule = Reindexer({}, **autre);
  ASSERT_TRUE(bascule) << bascule.error().message();
  EXPECT_EQ(tables(**autre), huit);
  EXPECT_EQ(s->LireEtatRecherche()->N, bascule->N);
  EXPECT_EQ(s->LireEtatRecherche()->Max, bascule->Max);

  // An update of a few renamed files, one gone.
  for (store::Store* x : {s.get(), autre->get()})
    ASSERT_TRUE(x->DB().executer("UPDATE fichiers SET nom = 'Avenant Atlas ' || id || '.pdf', extrait = 'avenant' "
                                 "WHERE id % 50 = 0; DELETE FROM fichiers WHERE id = 4000"));
  std::vector<std::int64_t> quelques;
  for (int i = 50; i <= n; i += 50) quelques.push_back(i);
  quelques.push_back(4000);
  ASSERT_TRUE(MettreAJour({}, *s, quelques, 8));
  ASSERT_TRUE(MettreAJour({}, **autre, quelques, 1));
  EXPECT_NE(tables(*s), huit);
  EXPECT_EQ(tables(*s), tables(**autre));
}

// An update of more files than one group: each group's rows are made while the
// group before is written. The tables must be those one thread leaves, with the
// rows of the vanished files of both groups removed and the theme recounted.
TEST_F(Index, AnUpdateInSeveralGroupsLeavesWhatOneThreadLeaves) {
  const int n = 5110;  // an update of 1 020 files is not more than a fifth of them
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(i);
  {
    auto tx = s->Debuter();
    ASSERT_TRUE(tx);
    auto st = tx->acces().preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "extrait) VALUES (?,?,?,?,'pdf',7,0,0,0,?,?)");
    ASSERT_TRUE(st);
    // One batch of rows, the totals moved once rather than by each row's triggers.
    ASSERT_TRUE(store::EcrireEnLot(tx->acces(), ids, [&]() -> Resultat<void> {
      for (int i = 1; i <= n; ++i) {
        const std::string dossier = i % 4 ? "/p/Projet Atlas Lyon/" + std::to_string(2010 + i % 12) : "/p/divers";
        const std::string nom =
            "Compte rendu " + std::to_string(i % 31) + " 2023-0" + std::to_string(1 + i % 9) + ".pdf";
        st->lier(i, dossier + "/" + nom + "#" + std::to_string(i), dossier, nom, i % 5 ? "facture" : "",
                 "Réunion du chantier n° " + std::to_string(i % 17));
        if (auto r = st->executer(); !r) return r;
      }
      return {};
    }));
    ASSERT_TRUE(tx->valider());
  }
  // Two files, one in each group, that vanish once indexed.
  ASSERT_TRUE(s->DB().executer("DELETE FROM fichiers WHERE id IN (10, 1012)"));
  ids.resize(1020);
  // The same live index before each update: the theme, and the rows of the two vanished files.
  auto depart = [&] {
    store::LigneIndex l10, l1012;
    l10.ID = 10;
    l10.Mots = {"ancien", "", "atla", "", ""};
    l10.Themes = {"atla-lyon"};
    l10.NomDe = 5;
    l1012.ID = 1012;
    l1012.Mots = {"ancien", "", "", "", ""};
    ASSERT_TRUE(s->DebuterIndexRecherche());
    ASSERT_TRUE(s->EcrireThemesRecherche({{"atla-lyon", "atlas lyon", 1, 7}}));
    ASSERT_TRUE(s->EcrireIndexRecherche({l10, l1012}));
    ASSERT_TRUE(s->BasculerIndexRecherche(store::EtatRecherche{1, std::string(kVersion), n, n, {}}));
  };
  depart();
  ASSERT_TRUE(MettreAJour({}, *s, ids, 8));
  EXPECT_EQ(s->LireEtatRecherche()->Construit, 1);  // updated in place, not rebuilt
  const auto huit = tables(*s);
  EXPECT_EQ(*s->FrequenceMot("chantier", false), 1018);
  EXPECT_EQ(*s->FrequenceMot("ancien", false), 0);
  auto th = s->ThemesPrincipaux(10);
  ASSERT_TRUE(th);
  ASSERT_EQ(th->first.size(), 1u);
  EXPECT_EQ(th->first[0].N, 764);  // the files of the project's folders, less the one gone

  depart();
  ASSERT_TRUE(MettreAJour({}, *s, ids, 1));
  EXPECT_EQ(tables(*s), huit);
}

TEST_F(Index, ProgressOfARebuild) {
  for (int i = 1; i <= 4; ++i) fichier(i, "/d", "f" + std::to_string(i) + ".pdf");
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> vus;
  ASSERT_TRUE(Reindexer({}, *s, [&](std::string_view p, std::int64_t f, std::int64_t t) {
    vus.emplace_back(std::string(p), f, t);
  }));
  EXPECT_EQ(vus, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{{"Thèmes", 4, 8}, {"Index", 8, 8}}));
}

// Waits for the background build to end; false after 30 s.
bool attendre(const store::Store& s) {
  for (int i = 0; i < 3000; ++i) {
    if (!Construction(s).first) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Index, BackgroundBuild) {
  for (int i = 1; i <= 4; ++i) fichier(i, "/d", "f" + std::to_string(i) + ".pdf");
  {
    auto tenu = s->DB();  // the worker waits on the connection
    Assurer(*s);
    Assurer(*s);
    auto [avancement, erreur] = Construction(*s);
    ASSERT_TRUE(avancement);
    EXPECT_EQ(avancement->Phase, "Préparation");
  }
  ASSERT_TRUE(attendre(*s));
  EXPECT_FALSE(Construction(*s).second);
  EXPECT_TRUE(*AJour(*s));

  // A failing build is reported through Construction, and cleared by the next Assurer.
  fichier(5, "/d", "g.pdf");
  ASSERT_TRUE(s->DB().executer("CREATE VIEW recherche_themes_neuf AS SELECT 1"));
  Assurer(*s);
  ASSERT_TRUE(attendre(*s));
  auto erreur = Construction(*s).second;
  ASSERT_TRUE(erreur);
  EXPECT_EQ(erreur->message().rfind("index de recherche : ", 0), 0u) << erreur->message();
  ASSERT_TRUE(s->DB().executer("DROP VIEW recherche_themes_neuf"));
  Assurer(*s);
  ASSERT_TRUE(attendre(*s));
  EXPECT_FALSE(Construction(*s).second);
  EXPECT_TRUE(*AJour(*s));
}

}  // namespace
}  // namespace sorvane::recherche
