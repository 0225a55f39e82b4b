// The duplicate run: refused on a busy index before anything is read, and run
// under the lock it names with each progress report passed on.
#include <fstream>

#include "pilote/pilote.h"
#include "trace/partage_test.h"

namespace sorvane::pilote {
namespace {

class DuplicateRun : public trace::PartageEssai {};

TEST_F(DuplicateRun, BusyIndexIsRefusedAndGroupsStayAsTheyWere) {
  // The row is written straight into the index with group 3, so a run that touched the groups
  // despite the refusal would show in the last check.
  ASSERT_TRUE(index->DB().executer(
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, groupe_doublon) "
      "VALUES ('/x/a', '/x', 'a', '', 5, 0, 0, 0, 3)"));
  // Stays held in a local until the test ends, so Doublons finds the index already locked under
  // another name.
  auto tenu = taches::Prendre(cheminIndex, "qualification");
  ASSERT_TRUE(tenu) << tenu.error().message();
  doublons::Fin f = Doublons({}, *index, 4, 0, {});
  // A true erreur means success, so false is the expected refusal and error() can be read next.
  ASSERT_FALSE(f.erreur);
  EXPECT_TRUE(f.erreur.error().est(Genre::index_occupe)) << f.erreur.error().message();
  EXPECT_EQ(valeur("SELECT groupe_doublon FROM fichiers"), "3");
}

TEST_F(DuplicateRun, RunsUnderItsLockAndPassesProgressOn) {
  ecrire("a.txt", std::string(300, 'x'));
  ecrire("b.txt", std::string(300, 'x'));
  OptionsAnalyse o;
  o.Racine = racine;
  // Doublons gets no root, only the index, so the two files must be recorded there first.
  FinAnalyse analyse = Analyser({}, *index, {}, o);
  ASSERT_TRUE(analyse.erreur) << analyse.erreur.error().message();

  std::vector<std::string> vus;
  std::string verrou;
  doublons::Fin f = Doublons({}, *index, 2, 0, [&](const taches::Avancement& a) {
    vus.push_back(a.Phase + " " + std::to_string(a.Fait) + "/" + std::to_string(a.Total));
    // Read from inside the callback, while the run still holds its lock; later reports skip this
    // once text was found.
    if (verrou.empty()) {
      std::ifstream in(cheminIndex + ".verrou");
      verrou.assign(std::istreambuf_iterator<char>(in), {});
    }
  });
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Groupes, 1);
  // Pins the order and number of reports, so a change in how often the search reports breaks this.
  EXPECT_EQ(vus, (std::vector<std::string>{"Tailles identiques 1/0", "Comparaison 1/1", "Comparaison 1/1"}));
  EXPECT_NE(verrou.find("\"quoi\":\"recherche de doublons\""), std::string::npos) << verrou;
  // The lock is given back.
  EXPECT_TRUE(taches::Prendre(cheminIndex, "autre chose"));
}

}  // namespace
}  // namespace sorvane::pilote
