#include "recherche/recherche.h"
#include "store/totaux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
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
               const std::string& extrait = "", std::int64_t taille = 10) {
    auto a = s->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "extrait) VALUES (?,?,?,?,'pdf',?,0,0,0,?,?)");
    ASSERT_TRUE(st);
    st->lier(id, dossier + "/" + nom + "#" + std::to_string(id), dossier, nom, taille, etiquette, extrait);
    ASSERT_TRUE(st->executer());
  }

  std::set<std::string> cles() {
    auto c = s->ClesThemes();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::set<std::string>(c->begin(), c->end()) : std::set<std::string>{};
  }

  // Every row of the search tables, table after table.
  static std::vector<std::string> tables(const store::Store& x) {
    return rangees(x, {"SELECT rowid, nom, dossier, themes, nature, contenu FROM recherche_fts ORDER BY rowid",
                       "SELECT fichier_id, cle FROM recherche_fichier_themes ORDER BY fichier_id, cle",
                       "SELECT fichier_id, nom_de, nom_a, nom_precision, dossier_de, dossier_a FROM recherche_dates "
                       "ORDER BY fichier_id",
                       "SELECT cle, libelle, n, octets FROM recherche_themes ORDER BY cle",
                       "SELECT term, doc, cnt FROM recherche_vocab ORDER BY term"});
  }

  // The rows of the queries, one after the other, each column followed by "|".
  static std::vector<std::string> rangees(const store::Store& x, std::initializer_list<const char*> requetes) {
    std::vector<std::string> l;
    auto a = x.DB();
    for (const char* sql : requetes) {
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

  // Beside the live tables with a commit after each page: while it runs,
  // another connection reads the live tables as they were; cancelled once its
  // first page is committed, it leaves them so, and the next build ends alike.
  auto lecteur = store::Ouvrir((dossier_ / "seul.db").string());
  ASSERT_TRUE(lecteur) << lecteur.error().message();
  std::stop_source arret;
  std::vector<std::vector<std::string>> vus;
  auto annule = ReindexerAvec(arret.get_token(), **autre, 3, Limites{false, 1, 1},
                              [&](std::string_view phase, std::int64_t, std::int64_t) {
                                if (phase != "Index") return;
                                vus.push_back(tables(**lecteur));
                                arret.request_stop();
                              });
  ASSERT_FALSE(annule);
  EXPECT_TRUE(annule.error().est(Genre::annule));
  ASSERT_FALSE(vus.empty());
  for (const auto& v : vus) EXPECT_EQ(v, huit);
  EXPECT_EQ(tables(**autre), huit);
  EXPECT_TRUE(*AJour(**autre));
  auto valide = ReindexerAvec({}, **autre, 3, Limites{false, 1, 1});
  ASSERT_TRUE(valide) << valide.error().message();
  EXPECT_EQ(tables(**autre), huit);
  EXPECT_EQ(tables(**lecteur), huit);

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

// A small inventory whose search content is known: project folders and cities
// (themes), a payroll folder named after a person, a civility and a name in a
// folder, dates in names and folders, accented extracts.
struct Temoin {
  std::int64_t id;
  const char* dossier;
  const char* nom;
  std::int64_t taille;
  const char* etiquette;
  const char* extrait;
};
const Temoin kTemoins[] = {
    {3, "/p/Projet Atlas Lyon/2021", "Compte rendu chantier 2021-03-15.pdf", 1200, "rapport",
     "Réunion de chantier à Lyon : échéance prévue en mars."},
    {4, "/p/Projet Atlas Lyon/2021", "Compte rendu chantier 2021-04-12.pdf", 800, "rapport",
     "Réunion de chantier, béton coulé."},
    {5, "/p/Projet Atlas Lyon/2021", "Planning Atlas.xlsx", 300, "", "Planning des équipes du chantier."},
    {7, "/p/Projet Atlas Lyon/2022", "Facture Atlas 12.05.2022.pdf", 450, "facture", "Facture n° 17 : montant dû 1 200 €."},
    {8, "/p/Boréal Nantes", "Devis Boréal n°1.docx", 90, "commercial", "Devis pour la société Boréal."},
    {9, "/p/Boréal Nantes", "Devis Boréal n°2.docx", 95, "commercial", "Devis révisé pour la société Boréal."},
    {10, "/p/Boréal Nantes/archives", "Contrat Boréal juin 2020.pdf", 2000, "contrat", "Contrat de prestation signé."},
    {12, "/rh/Paie", "Bulletin Dupont 03-2022.pdf", 60, "paie", "Bulletin de salaire de mars."},
    {13, "/rh/Paie", "Bulletin Dupont 04-2022.pdf", 61, "paie", "Bulletin de salaire d'avril."},
    {14, "/rh/Paie", "Bulletin Dupont 05-2022.pdf", 62, "paie", "Bulletin de salaire de mai."},
    {15, "/direction/M. Martin Paul", "Courrier géomètre.odt", 33, "correspondance", "Lettre au géomètre expert."},
    {16, "/direction/M. Martin Paul", "Courrier notaire.odt", 34, "correspondance", "Lettre au notaire."},
    {17, "/direction/M. Martin Paul", "Courrier banque.odt", 35, "correspondance", "Lettre à la banque."},
    {18, "/divers/2019", "note géomètre.txt", 5, "", "géomètre"},
    {19, "/divers/2019", "note géomètre bis.txt", 6, "", ""},
    {20, "/divers/photos", "IMG_0001.jpg", 5000, "media", ""},
    {21, "/divers/photos", "IMG_0002.jpg", 5100, "media", ""},
    {22, "/divers", "Liste Lyon.txt", 7, "", "Lyon Nantes Brest"},
    {23, "/divers", "Liste Nantes.txt", 8, "", "Nantes"},
    {24, "/divers", "Liste géomètre.txt", 9, "", ""},
    {25, "/archives/2018/Projet Cygne Brest", "Rapport final Cygne.pdf", 700, "rapport",
     "Rapport final du projet Cygne à Brest."},
    {26, "/archives/2018/Projet Cygne Brest", "Rapport intermédiaire Cygne.pdf", 650, "rapport", "Rapport d'étape."},
    {27, "/archives/2018/Projet Cygne Brest", "Annexe Cygne.pdf", 40, "", ""},
    {30, "/archives/2018", "Inventaire 2018.ods", 12, "comptabilite", "Inventaire des stocks."},
};

// Paris time, daylight saving included, for the dates read from paths.
class HeureDeParis {
 public:
  HeureDeParis() {
    if (const char* tz = std::getenv("TZ")) ancien_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  ~HeureDeParis() {
    if (ancien_)
      ::setenv("TZ", ancien_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> ancien_;
};

// The known content of the fixture, whichever way it is built: the themes, each
// file's theme keys, the periods, the vocabulary (term, files, occurrences) and
// the hits of a few searches (id, score in thousandths, fields of each word).
TEST_F(Index, EveryWayOfBuildingGivesTheKnownContent) {
  HeureDeParis heure;
  for (const auto& t : kTemoins) fichier(t.id, t.dossier, t.nom, t.etiquette, t.extrait, t.taille);
  auto contenu = [&] {
    auto l = rangees(
        *s, {"SELECT 'T', cle, libelle, n, octets FROM recherche_themes ORDER BY cle",
             "SELECT 'F', fichier_id, group_concat(cle, ',') FROM (SELECT fichier_id, cle FROM "
             "recherche_fichier_themes ORDER BY fichier_id, cle) GROUP BY fichier_id ORDER BY fichier_id",
             "SELECT 'D', fichier_id, quote(nom_de), quote(nom_a), quote(nom_precision), quote(dossier_de), "
             "quote(dossier_a) FROM recherche_dates ORDER BY fichier_id",
             "SELECT 'V', group_concat(term || ':' || doc || ':' || cnt, ' ') FROM (SELECT term, doc, cnt FROM "
             "recherche_vocab ORDER BY term)"});
    for (const char* q : {"chantier lyon", "geometre", "boreal 2020", "rapport cygne", "bulletin"}) {
      auto r = Chercher(*s, q, std::nullopt, 1, {});
      EXPECT_TRUE(r) << q;
      if (!r) continue;
      std::string ligne = std::string("C|") + q + "|" + r->Mode + "|" + std::to_string(r->Total);
      for (const auto& t : r->Trouves) {
        ligne += " " + std::to_string(t.ID) + ":" + std::to_string(std::lround(t.Score * 1000));
        for (int m : t.Champs) ligne += ":" + std::to_string(m);
      }
      l.push_back(ligne);
    }
    return l;
  };
  const std::vector<std::string> attendu = {
      "T|archive|archives|5|3402|",
      "T|atla|atlas|4|2750|",
      "T|boreal|boréal|3|2185|",
      "T|cygne-brest|cygne brest|3|1390|",
      "T|direction|direction|3|102|",
      "T|geometre|géomètre|4|53|",
      "T|lyon|lyon|5|2757|",
      "T|nante|nantes|4|2193|",
      "F|3|atla,lyon|",
      "F|4|atla,lyon|",
      "F|5|atla,lyon|",
      "F|7|atla,lyon|",
      "F|8|boreal,nante|",
      "F|9|boreal,nante|",
      "F|10|archive,boreal,nante|",
      "F|15|direction,geometre|",
      "F|16|direction|",
      "F|17|direction|",
      "F|18|geometre|",
      "F|19|geometre|",
      "F|22|lyon|",
      "F|23|nante|",
      "F|24|geometre|",
      "F|25|archive,cygne-brest|",
      "F|26|archive,cygne-brest|",
      "F|27|archive,cygne-brest|",
      "F|30|archive|",
      "D|3|1615762800|1615849200|'jour'|1609455600|1640991600|",
      "D|4|1618178400|1618264800|'jour'|1609455600|1640991600|",
      "D|5|NULL|NULL|''|1609455600|1640991600|",
      "D|7|1652306400|1652392800|'jour'|1640991600|1672527600|",
      "D|10|1590962400|1593554400|'mois'|NULL|NULL|",
      "D|12|1646089200|1648764000|'mois'|NULL|NULL|",
      "D|13|1648764000|1651356000|'mois'|NULL|NULL|",
      "D|14|1651356000|1654034400|'mois'|NULL|NULL|",
      "D|18|NULL|NULL|''|1546297200|1577833200|",
      "D|19|NULL|NULL|''|1546297200|1577833200|",
      "D|25|NULL|NULL|''|1514761200|1546297200|",
      "D|26|NULL|NULL|''|1514761200|1546297200|",
      "D|27|NULL|NULL|''|1514761200|1546297200|",
      "D|30|1514761200|1546297200|'annee'|1514761200|1546297200|",
      "V|0001:1:1 0002:1:1 03:2:2 04:2:2 05:2:2 1:2:2 12:2:2 15:1:1 17:1:1 2:1:1 200:1:1 2018:4:5 "
      "2019:2:2 2020:1:1 2021:3:5 2022:4:5 annexe:1:1 archive:5:10 atla:4:10 avenant:1:1 avoir:1:1 "
      "avril:1:1 bail:1:1 balance:1:1 banque:1:2 beton:1:1 bilan:1:1 bis:1:1 boreal:3:11 brest:4:8 "
      "bulletin:3:9 chantier:3:5 commercial:2:4 comptabilite:1:2 comptable:1:1 compte:4:6 contrat:1:4 "
      "convention:1:1 correspondance:3:6 coule:1:1 courrier:3:6 cygne:3:10 devi:2:6 direction:3:6 "
      "diver:7:7 doc:2:2 dupont:3:3 echeance:1:1 equipe:1:1 etape:1:1 expert:1:1 facture:1:4 fiche:3:3 "
      "final:1:2 geometre:4:10 grand:1:1 image:2:2 img:2:2 intermediaire:1:1 inventaire:1:2 jpg:2:2 "
      "juin:1:1 lettre:3:6 liste:3:3 livre:1:1 lyon:5:12 m:3:3 mai:1:1 mar:2:2 martin:3:3 media:2:4 "
      "montant:1:1 n:3:3 nante:5:10 notaire:1:2 note:2:2 ods:1:1 odt:3:3 p:7:7 paie:3:12 paul:3:3 "
      "pdf:10:10 photo:2:4 planning:1:2 prestation:1:1 prevue:1:1 projet:7:8 proposition:2:2 "
      "rapport:4:12 rendu:4:6 reunion:2:2 revise:1:1 rh:3:3 salaire:3:6 signe:1:1 societe:2:2 stock:1:1 "
      "txt:5:5 video:2:2 xls:1:1|",
      "C|chantier lyon|tous|3 3:980:17:22 4:965:17:6 5:765:16:6",
      "C|geometre|tous|4 24:1000:5 19:1000:5 18:1000:21 15:1000:21",
      "C|boreal 2020|tous|1 10:1000:7",
      "C|rapport cygne|tous|2 26:1000:25:7 25:1000:25:23",
      "C|bulletin|tous|3 14:1000:25 13:1000:25 12:1000:25",
  };
  std::vector<std::int64_t> ids;
  for (const auto& t : kTemoins) ids.push_back(t.id);
  // Beside the live tables on one thread, or with a commit after each page;
  // straight into them on four threads, or as an update rebuilds it.
  struct Voie {
    const char* nom;
    std::function<Resultat<void>()> construire;
  };
  auto avec = [&](int fils, Limites l) -> Resultat<void> {
    auto e = ReindexerAvec({}, *s, fils, l);
    if (!e) return echec(e.error());
    return {};
  };
  const Voie voies[] = {
      {"à côté", [&]() -> Resultat<void> {
         auto e = Reindexer({}, *s);
         if (!e) return echec(e.error());
         return {};
       }},
      {"à côté, une validation par page", [&] { return avec(2, Limites{false, 1, 1}); }},
      {"directe, quatre fils", [&] { return avec(4, Limites{true, 1, 1}); }},
      {"mise à jour", [&] { return MettreAJour({}, *s, ids, 3); }},
  };
  for (const auto& v : voies) {
    SCOPED_TRACE(v.nom);
    auto r = v.construire();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(contenu(), attendu);
    EXPECT_EQ(s->LireEtatRecherche()->N, 24);
  }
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
