// Classification memory and qualification records: keys read in slices,
// replacement, the default source, run summaries, and the paged walk of the
// files to decide again.
#include <sqlite3.h>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

class Memory : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }
  std::unique_ptr<Store> s;
};

// Counts the statements that read the memory table.
int compterLectures(unsigned, void* n, void* st, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(st));
  if (sql && std::string_view(sql).starts_with("SELECT cle")) ++*static_cast<int*>(n);
  return 0;
}

TEST_F(Memory, KeysAreReadInSlicesOfFourHundred) {
  std::vector<Souvenir> souvenirs;
  std::vector<std::string> cles;
  for (int i = 0; i < 401; ++i) {
    cles.push_back("cle" + std::to_string(i));
    if (i % 2 == 0 || i == 400) souvenirs.push_back({cles.back(), "facture", 0.5, "dov", i});
  }
  ASSERT_TRUE(s->EcrireMemoire(souvenirs));
  int lectures = 0;
  {
    auto a = s->DB();
    sqlite3_trace_v2(a.brut(), SQLITE_TRACE_STMT, compterLectures, &lectures);
  }
  auto m = s->LireMemoire(cles);
  {
    auto a = s->DB();
    sqlite3_trace_v2(a.brut(), 0, nullptr, nullptr);
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(lectures, 2);
  EXPECT_EQ(m->size(), souvenirs.size());
  ASSERT_TRUE(m->contains("cle400"));
  EXPECT_EQ(m->at("cle400").Appui, 400);
  EXPECT_FALSE(m->contains("cle1"));

  auto vide = s->LireMemoire({});
  ASSERT_TRUE(vide);
  EXPECT_TRUE(vide->empty());
}

TEST_F(Memory, WritingReplacesAndDefaultsTheSource) {
  ASSERT_TRUE(s->EcrireMemoire({{"k", "facture", 0.4, "", 1}, {"k", "contrat", 0.9, "", 3}, {"l", "paie", 1, "local", 0}}));
  auto m = s->LireMemoire({"k", "l", "absente"});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  const auto& k = m->at("k");
  EXPECT_EQ(k.Etiquette, "contrat");
  EXPECT_DOUBLE_EQ(k.Certitude, 0.9);
  EXPECT_EQ(k.Source, "dov");
  EXPECT_EQ(k.Appui, 3);
  EXPECT_EQ(m->at("l").Source, "local");
  EXPECT_NE(valeur(*s, "SELECT quand FROM dov_memoire WHERE cle = 'k'"), "0");

  // A failure keeps nothing of the list.
  ASSERT_TRUE(s->DB().executer("CREATE TRIGGER refus BEFORE INSERT ON dov_memoire WHEN NEW.cle = 'z' "
                               "BEGIN SELECT RAISE(ABORT, 'non'); END"));
  ASSERT_FALSE(s->EcrireMemoire({{"y", "autre", 0.1, "", 0}, {"z", "autre", 0.1, "", 0}}));
  EXPECT_TRUE(s->LireMemoire({"y"})->empty());
}

TEST_F(Memory, RunSummaries) {
  auto aucun = s->DernierBilan();
  ASSERT_TRUE(aucun);
  EXPECT_FALSE(aucun->has_value());

  ASSERT_TRUE(s->EnregistrerBilan({100, 200, 5, 2, 1234, false, {}}));
  ASSERT_TRUE(s->EnregistrerBilan({300, 400, 7, 3, 5678, true, {{"dov", 3}, {"extension", 4}}}));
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
  auto r = s->NaturesReportees({"plafond", "echec"}, [&](const std::vector<Reporte>& page) -> Resultat<void> {
    tailles.push_back(page.size());
    tous.insert(tous.end(), page.begin(), page.end());
    // The function may write to the index: the walk neither skips nor repeats.
    return s->MajQualificationNature(
        [&] {
          model::Fichier f = page.front().Fichier;
          f.Etiquette = "facture";
          f.SourceNature = "dov";
          return f;
        }());
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(tailles, (std::vector<std::size_t>{1000, 204}));
  ASSERT_EQ(tous.size(), 1204u);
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
  EXPECT_FALSE(dernier.Dossier.Applicatif);
  EXPECT_EQ(dernier.Dossier.Decision_, "");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE source_nature = 'dov' AND etiquette = 'facture'"), "2");

  int appels = 0;
  auto compter = [&](const std::vector<Reporte>&) -> Resultat<void> {
    ++appels;
    return {};
  };
  ASSERT_TRUE(s->NaturesReportees({"sans_enjeu"}, compter));
  ASSERT_TRUE(s->NaturesReportees({}, compter));
  EXPECT_EQ(appels, 0);

  auto arret = s->NaturesReportees({"plafond"}, [](const std::vector<Reporte>&) -> Resultat<void> {
    return echec("assez");
  });
  ASSERT_FALSE(arret);
  EXPECT_EQ(arret.error().message(), "assez");
}

}  // namespace
}  // namespace sorvane::store
