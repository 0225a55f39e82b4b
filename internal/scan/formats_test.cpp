// Counts and sizes for people, the judgement of access dates and folder rights.
#include <acl/libacl.h>
#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/acl.h>

#include "plateforme/securite.h"
#include "scan/commun_test.h"
#include "scan/scan.h"

namespace sorvane::scan {
namespace {

// The UTF-8 bytes of U+00A0, the no-break space expected between groups of three digits.
const std::string nb = "\xc2\xa0";

// Grouping starts at the fourth digit, and the minus sign stays attached to the first group.
TEST(Formats, Nombre) {
  EXPECT_EQ(Nombre(0), "0");
  EXPECT_EQ(Nombre(999), "999");
  EXPECT_EQ(Nombre(1000), "1" + nb + "000");
  EXPECT_EQ(Nombre(-1234567), "-1" + nb + "234" + nb + "567");
}

// Tenths are cut, not rounded: 1126 / 1024 is 1.0996, which gives 10 tenths and so "1 Ko". In the
// same way 1048575 stays at 1 023,9 Ko instead of becoming 1 Mo. A negative size takes the plain
// "o" branch whatever its magnitude, and 2^60 shows 1024 Po because the division stops at the
// fifth unit.
TEST(Formats, TailleLisible) {
  struct Cas {
    std::int64_t n;
    std::string attendu;
  } cas[] = {
      {0, "0 o"},
      {1023, "1" + nb + "023 o"},
      {1024, "1 Ko"},
      {1126, "1 Ko"},
      {1536, "1,5 Ko"},
      {1048575, "1" + nb + "023,9 Ko"},
      {1048576, "1 Mo"},
      {5LL * 1024 * 1024 * 1024, "5 Go"},
      {-2048, "-2" + nb + "048 o"},
      {1LL << 60, "1" + nb + "024 Po"},
  };
  for (const auto& c : cas) EXPECT_EQ(TailleLisible(c.n), c.attendu) << c.n;
}

// `n` files of which `proches` were last read within a second of their change, on `jours` days.
std::vector<model::Fichier> echantillon(int n, int proches, int jours) {
  std::vector<model::Fichier> r(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Consecutive days, taken in turn, so `jours` must not be 0 and `n` must be at least `jours`
    // for every day to appear.
    r[i].Modifie = 1'700'000'000 + (i % jours) * 86400;
    // The base date lies 80000 seconds into its UTC day, so even 5000 seconds more (85000 of
    // 86400) keeps the access on the day of the change. The number of distinct access days is
    // therefore exactly `jours`.
    r[i].Accede = r[i].Modifie + (i < proches ? 1 : 5000);
  }
  return r;
}

// Each case sits on a limit: 19 files are one too few, 18 close dates of 20 make 90 % and still
// pass, 19 make 95 % and fail, and two distinct days fail even with no close date.
TEST(Formats, AccesFiable) {
  EXPECT_FALSE(AccesFiable(echantillon(19, 0, 5)));
  EXPECT_TRUE(AccesFiable(echantillon(20, 18, 3)));
  EXPECT_FALSE(AccesFiable(echantillon(20, 19, 3)));
  EXPECT_FALSE(AccesFiable(echantillon(20, 0, 2)));
}

// Different masks may share a label, and one added bit may change it: 0x40000000 alone reads
// "Écriture", with 0x10000 it reads "Modification".
TEST(Droits, Libelles) {
  struct Cas {
    std::uint32_t masque;
    std::string libelle;
  } cas[] = {
      {0x10000000, "Contrôle total"}, {0x1F01FF, "Contrôle total"}, {0x1301BF, "Modification"},
      {0x40010000, "Modification"},   {0x2, "Écriture"},            {0x40000000, "Écriture"},
      {0x1200A9, "Lecture"},          {0x80000000, "Lecture"},      {0x1, "Lecture"},
      {0x100000, "Spéciales"},
  };
  for (const auto& c : cas) EXPECT_EQ(libelleMasque(c.masque), c.libelle) << std::hex << c.masque;
}

using DroitsDossierTest = DossierTest;

// Follows one folder's POSIX lists through three outputs: the entries of DroitsDossier, their JSON
// form and the SDDL text.
TEST_F(DroitsDossierTest, ListePosixEnEntrees) {
  const std::string d = racine_.string();
  // A list with a named user must also carry a mask; rwx here leaves the rights of root and of the
  // group uncut.
  acl_t liste = ::acl_from_text("u::rwx,u:0:r--,g::r-x,m::rwx,o::---");
  ASSERT_NE(liste, nullptr);
  if (::acl_set_file(d.c_str(), ACL_TYPE_ACCESS, liste) != 0) {
    ::acl_free(liste);
    GTEST_SKIP() << "listes d'accès POSIX refusées sur " << d;
  }
  ::acl_free(liste);
  // Once the access list was accepted, a refusal of the default one is a failure and no reason to
  // skip.
  acl_t defaut = ::acl_from_text("u::rwx,g::---,o::r--");
  ASSERT_EQ(::acl_set_file(d.c_str(), ACL_TYPE_DEFAULT, defaut), 0);
  ::acl_free(defaut);

  auto droits = DroitsDossier(d);
  ASSERT_TRUE(droits) << droits.error().message();
  // The default list is inherit-only; "other" has nothing; root, named with
  // less than the group, is first refused what the group has beyond it.
  ASSERT_EQ(droits->size(), 4u);
  const std::string root = plateforme::NomDuSID("S-1-22-1-0");
  EXPECT_EQ((*droits)[0].Compte, root);
  EXPECT_TRUE((*droits)[0].Refus);
  EXPECT_EQ((*droits)[1].Compte, plateforme::NomDuSID(plateforme::SidUtilisateur(::geteuid())));
  EXPECT_EQ((*droits)[1].Droits, "Contrôle total");
  EXPECT_EQ((*droits)[2].Compte, root);
  EXPECT_EQ((*droits)[2].Droits, "Lecture");
  EXPECT_FALSE((*droits)[2].Refus);
  EXPECT_EQ((*droits)[3].Droits, "Lecture");
  // The refusal (execute only: "Spéciales") is recorded as the walk records it.
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  // Owner and group are read from the folder itself, since a new folder may take its group from a
  // setgid parent and not from the process.
  const std::string proprietaire = plateforme::SidUtilisateur(st.st_uid), groupe = plateforme::SidGroupe(st.st_gid);
  // "refus" is written only for a refusal; the allowed entries leave the key out.
  EXPECT_EQ(DroitsEnJson(*droits), R"([{"compte":")" + root + R"(","droits":"Spéciales","refus":true},)" +
                                       R"({"compte":")" + plateforme::NomDuSID(proprietaire) +
                                       R"(","droits":"Contrôle total"},{"compte":")" + root +
                                       R"(","droits":"Lecture"},{"compte":")" + plateforme::NomDuSID(groupe) +
                                       R"(","droits":"Lecture"}])");

  auto s = plateforme::LireSecurite(d);
  ASSERT_TRUE(s);
  // The refusal must precede the grants, because such a list is read in order. The two OICIIO
  // entries come from the default list: they pass to children without applying to the folder,
  // which is why DroitsDossier counted four entries and not six.
  EXPECT_EQ(plateforme::EnSDDL(*s), "O:" + proprietaire + "G:" + groupe + "D:P(D;;0x1200a0;;;S-1-22-1-0)(A;;0x1f01ff;;;" +
                                        proprietaire + ")(A;;0x120089;;;S-1-22-1-0)(A;;0x1200a9;;;" + groupe +
                                        ")(A;OICIIO;0x1f01ff;;;" + proprietaire + ")(A;OICIIO;0x120089;;;S-1-1-0)");
  EXPECT_FALSE(DroitsDossier((racine_ / "absent").string()));
}

// Mode 0755 lets everyone read, nobody included, so only a refusal placed ahead of that grant
// keeps the user out.
TEST_F(DroitsDossierTest, UtilisateurPriveParSetfaclRefuseAvantTousLesAutres) {
  const std::string d = racine_.string();
  ::chmod(d.c_str(), 0755);
  const std::string commande = "setfacl -m u:nobody:--- '" + d + "' 2>/dev/null";
  // A non-zero status covers both a missing command and a volume that refuses the list.
  if (std::system(commande.c_str()) != 0) GTEST_SKIP() << "setfacl absent ou listes refusées";
  auto droits = DroitsDossier(d);
  ASSERT_TRUE(droits) << droits.error().message();
  ASSERT_FALSE(droits->empty());
  EXPECT_EQ((*droits)[0].Compte, "nobody");
  EXPECT_TRUE((*droits)[0].Refus);
  auto tous = std::find_if(droits->begin(), droits->end(), [](const Droit& x) { return x.Compte == "Tout le monde"; });
  ASSERT_NE(tous, droits->end());
  EXPECT_EQ(tous->Droits, "Lecture");
  EXPECT_FALSE(tous->Refus);
  for (const auto& x : *droits) {
    EXPECT_TRUE(x.Compte != "nobody" || x.Refus) << "nobody ne doit jamais paraître autorisé";
  }
}

// A SID that resolves to no account comes back unchanged; the large uid is chosen to have none.
TEST(Comptes, NomDuSID) {
  EXPECT_EQ(plateforme::NomDuSID("S-1-22-1-0"), "root");
  EXPECT_EQ(plateforme::NomDuSID("S-1-1-0"), "Tout le monde");
  EXPECT_EQ(plateforme::NomDuSID("S-1-22-1-4000000000"), "S-1-22-1-4000000000");
  EXPECT_EQ(plateforme::NomDuSID("S-1-5-21-1"), "S-1-5-21-1");
}

}  // namespace
}  // namespace sorvane::scan
