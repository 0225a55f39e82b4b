// When the console draws its own password.
#include <gtest/gtest.h>

#include "console.h"

namespace sorvane::cmd {
namespace {

TEST(Console, QuandUnMotDePasseEstTire) {
  struct Cas {
    std::string adresse, jeton;
    bool sansMotDePasse;
    std::int64_t comptes;
    std::string roleDemo;
    bool tire;
  };
  const Cas cas[] = {
      {"0.0.0.0:8099", "", false, 0, "", true},
      {":8099", "", false, 0, "", true},  // an empty host listens on every interface
      {"[::]:8099", "", false, 0, "", true},
      {"serveur.example:8099", "", false, 0, "", true},
      {"127.0.0.1:8099", "", false, 0, "", false},
      {"localhost:8099", "", false, 0, "", false},
      {"[::1]:8099", "", false, 0, "", false},
      {"0.0.0.0:8099", "abc", false, 0, "", false},
      {"0.0.0.0:8099", "", true, 0, "", false},
      {"0.0.0.0:8099", "", false, 1, "", false},
      {"0.0.0.0:8099", "", false, 2, "choix", true},  // a demonstration never signs in
      {"127.0.0.1:8099", "", false, 2, "choix", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.adresse + " jeton=" + c.jeton + " comptes=" + std::to_string(c.comptes) + " " + c.roleDemo);
    EXPECT_EQ(tirerMotDePasse(c.adresse, c.jeton, c.sansMotDePasse, c.comptes, c.roleDemo), c.tire);
  }
}

}  // namespace
}  // namespace sorvane::cmd
