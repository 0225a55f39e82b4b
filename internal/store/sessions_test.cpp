// Sign-in sessions kept in the index: two consoles opened on one index file
// see each other's sign-outs, account removals and role changes within 3 s.
#include "comptes/pendule_test.h"
#include "store/commun_test.h"

namespace sorvane::store {
namespace {

using namespace std::chrono_literals;
using SessionsIndex = DossierTemporaire;

TEST_F(SessionsIndex, TwoConsolesOnOneIndexFile) {
  auto a = ouvrir();
  auto b = ouvrir();
  ASSERT_TRUE(a && b);
  auto claire = a->AjouterCompte("claire", "direction", "");
  ASSERT_TRUE(claire) << claire.error().message();
  ASSERT_TRUE(a->AjouterCompte("admin", "admin", ""));

  // Clocks on the present: the index drops rows whose expiry has passed.
  comptes::Pendule pa, pb;
  pa.t = pb.t = comptes::Instant(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  comptes::Sessions ici(a.get(), pa.horloge());
  comptes::Sessions la(b.get(), pb.horloge());

  // Sign-out here reaches the other console at its first check after 3 s.
  auto jeton = ici.Ouvrir(*claire, true);
  ASSERT_TRUE(jeton);
  auto lu = la.Lire(*jeton);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->Nom, "claire");
  EXPECT_EQ(lu->Role, "direction");
  EXPECT_TRUE(lu->Longue);
  ici.Fermer(*jeton);
  EXPECT_FALSE(ici.Lire(*jeton));
  EXPECT_TRUE(la.Lire(*jeton));
  pb.t += 3s;
  EXPECT_FALSE(la.Lire(*jeton));

  // A role change (which drops the stored sessions) and a removal, made from the command line.
  jeton = ici.Ouvrir(*claire, false);
  ASSERT_TRUE(jeton);
  ASSERT_TRUE(la.Lire(*jeton));
  ASSERT_TRUE(a->ChangerRole("claire", "dsi"));
  pb.t += 3s;
  EXPECT_FALSE(la.Lire(*jeton));

  jeton = ici.Ouvrir(*claire, false);
  ASSERT_TRUE(jeton);
  ASSERT_TRUE(la.Lire(*jeton));
  ASSERT_TRUE(a->SupprimerCompte("claire"));
  pb.t += 3s;
  EXPECT_FALSE(la.Lire(*jeton));
  pa.t += 3s;
  EXPECT_FALSE(ici.Lire(*jeton));

  // A console started later takes a live session from the index.
  auto admin = a->CompteParNom("admin");
  ASSERT_TRUE(admin && *admin);
  jeton = ici.Ouvrir(**admin, false);
  ASSERT_TRUE(jeton);
  comptes::Sessions neuve(b.get(), pb.horloge());
  lu = neuve.Lire(*jeton);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->Role, "admin");
}

}  // namespace
}  // namespace sorvane::store
