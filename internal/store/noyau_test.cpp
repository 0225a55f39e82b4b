// The handle's core: the facets share one, and copies, moves and assignments
// of the handle carry it whole (the assignment of a virtual base runs once per
// facet, so a move must not empty it on the first).
#include <utility>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

using Core = DossierTemporaire;

TEST_F(Core, AssignedAndMovedHandlesKeepConnectionAndScope) {
  auto s = ouvrir();
  ASSERT_TRUE(s);
  model::Dossier d;
  d.Chemin = "/d";
  ASSERT_TRUE(s->EnregistrerDossiers({d}));

  Store copie = s->Sous("/d");
  Store cible = s->Sous("/autre");
  cible = std::move(copie);  // move assignment
  EXPECT_EQ(SondeStore::portee(cible), "/d");
  auto n = cible.NbDossiers();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);

  Store encore = s->Sous("/");
  encore = cible;  // copy assignment
  Store deplace = std::move(encore);  // move construction
  EXPECT_EQ(SondeStore::portee(deplace), "/d");
  EXPECT_EQ(SondeStore::comptesPrets(deplace), SondeStore::comptesPrets(*s));
  EXPECT_TRUE(deplace.NbDossiers());
}

}  // namespace
}  // namespace sorvane::store
