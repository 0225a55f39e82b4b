#include "recherche/recherche.h"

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
