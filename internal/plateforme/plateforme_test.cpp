// Operating-system layer: OFD byte-range locks and the machine's names.
#include "plateforme/plateforme.h"
#include "plateforme/systeme.h"
#include "plateforme/verrou.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/utsname.h>
#include <unistd.h>

namespace sorvane::plateforme {
namespace {

namespace fs = std::filesystem;

// Each call makes a separate open file description, which is what owns an OFD lock; a duplicated
// descriptor would share it.
Descripteur ouvrir(const fs::path& p) { return Descripteur(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)); }

TEST(Verrou, TenuParUneOuvertureEtPasLacheParUneAutreFermeture) {
  auto p = fs::temp_directory_path() / ("plateforme-verrou-" + std::to_string(::getpid()));
  // Far past the end of the empty file: a byte range can be locked without any data there.
  const off_t octet = 0x40000000;
  {
    auto a = ouvrir(p);
    ASSERT_TRUE(a.valide());
    auto r = VerrouillerOctets(a.fd(), octet, 1);
    // Two levels: the Resultat tells whether the call worked, the value inside whether the lock
    // was obtained.
    ASSERT_TRUE(r && *r);
    // A classic POSIX lock would be dropped here by closing another open of the file.
    { auto b = ouvrir(p); }
    auto c = ouvrir(p);
    r = VerrouillerOctets(c.fd(), octet, 1);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "une autre ouverture du même processus doit trouver l'octet tenu";
    // Other bytes stay free.
    r = VerrouillerOctets(c.fd(), 0, 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    // Once `a` lets go, `c` obtains the same byte, which shows that the earlier refusal came from
    // the lock of `a`.
    ASSERT_TRUE(DeverrouillerOctets(a.fd(), octet, 1));
    r = VerrouillerOctets(c.fd(), octet, 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  // A bad descriptor must come back as an error, not as a byte held elsewhere.
  auto mauvais = VerrouillerOctets(-1, octet, 1);
  ASSERT_FALSE(mauvais);
  EXPECT_EQ(mauvais.error().numeroSysteme(), EBADF);
  fs::remove(p);
}

TEST(Systeme, NomsDeLaMachineEtDesUtilisateurs) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  auto h = NomHote();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, u.nodename);
  auto root = NomUtilisateur(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "root");
  // The cast wraps to 4294967294, a number expected to have no account.
  EXPECT_FALSE(NomUtilisateur(static_cast<uid_t>(-2)));
  EXPECT_TRUE(UtilisateurCourant());
}

}  // namespace
}  // namespace sorvane::plateforme
