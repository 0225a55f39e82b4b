// The four password criteria over the table of cases that the console's page
// tests read too (criteres_cas.json beside this file), so the page's ticks and
// the server's refusal cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "comptes/comptes.h"

namespace sorvane::comptes {
namespace {

TEST(Criteres, SharedTableOfCases) {
  const auto chemin = std::filesystem::path(SORVANE_SOURCE) / "internal/comptes/criteres_cas.json";
  std::ifstream f(chemin);
  ASSERT_TRUE(f) << chemin;
  const auto table = nlohmann::json::parse(f, nullptr, false);
  ASSERT_FALSE(table.is_discarded()) << chemin;
  const auto& cas = table.at("cas");
  ASSERT_GE(cas.size(), 10u);
  const char* cles[] = {"longueur", "casse", "chiffre", "nom"};
  for (const auto& c : cas) {
    const std::string nom = c.at("nom"), email = c.at("email"), mdp = c.at("mdp");
    const auto cr = Criteres(NomDeCompte(nom, email), mdp);
    ASSERT_EQ(cr.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(cr[i].Cle, cles[i]);
      EXPECT_EQ(cr[i].OK, c.at("ok").at(i).get<bool>()) << "« " << mdp << " » nom « " << nom << " » " << cles[i];
    }
  }
}

}  // namespace
}  // namespace sorvane::comptes
