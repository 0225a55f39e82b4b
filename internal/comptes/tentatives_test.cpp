// Throttling on a hand-driven clock: the rule tables, blocking and its end,
// forgetting one key, and concurrent attempts counted in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "comptes/comptes.h"
#include "comptes/pendule_test.h"

namespace sorvane::comptes {
namespace {

using namespace std::chrono_literals;

TEST(Regles, KeysMaximaAndWindows) {
  struct Attendu {
    std::string cle;
    int max;
    std::chrono::nanoseconds fenetre;
  };
  struct Cas {
    std::vector<Regle> regles;
    std::vector<Attendu> attendu;
  } cas[] = {
      {ReglesConnexion("192.0.2.7", "  Claire@Exemple.FR \t"),
       {{"ip:192.0.2.7", 5, 15min}, {"nomip:claire@exemple.fr|192.0.2.7", 5, 15min}, {"nom:claire@exemple.fr", 30, 2min}}},
      {ReglesConnexion(" ::1", "Élodie"), {{"ip: ::1", 5, 15min}, {"nomip:élodie| ::1", 5, 15min}, {"nom:élodie", 30, 2min}}},
      {ReglesCode("192.0.2.7", " Marc@Exemple.fr"), {{"code:marc@exemple.fr", 5, 1h}, {"codeip:192.0.2.7", 30, 1h}}},
      {ReglesSaisieCode("192.0.2.7"), {{"saisie:192.0.2.7", 20, 15min}}},
  };
  for (const auto& c : cas) {
    ASSERT_EQ(c.regles.size(), c.attendu.size());
    for (std::size_t i = 0; i < c.regles.size(); ++i) {
      EXPECT_EQ(c.regles[i].Cle, c.attendu[i].cle);
      EXPECT_EQ(c.regles[i].Max, c.attendu[i].max) << c.attendu[i].cle;
      EXPECT_EQ(c.regles[i].Fenetre, c.attendu[i].fenetre) << c.attendu[i].cle;
    }
  }
}

TEST(Tentatives, FiveAddressFailuresBlockUntilTheOldestPlusFifteenMinutes) {
  Pendule p;
  Tentatives t(p.horloge());
  EXPECT_FALSE(t.BloqueSelon({}));
  const Instant premier = p.t;
  const char* noms[] = {"a", "b", "c", "d", "e"};
  for (const char* nom : noms) {
    auto regles = ReglesConnexion("192.0.2.7", nom);
    ASSERT_FALSE(t.BloqueSelon(regles)) << nom;
    t.EchecSelon(regles);
    p.t += 1min;
  }
  // Another name from the same address: blocked by the address rule alone.
  auto regles = ReglesConnexion("192.0.2.7", "claire");
  auto bloque = t.BloqueSelon(regles);
  ASSERT_TRUE(bloque);
  EXPECT_EQ(*bloque, premier + 15min);
  EXPECT_FALSE(t.BloqueSelon(ReglesConnexion("192.0.2.8", "claire")));

  // Forgetting an identifier-and-address key leaves the address count.
  t.Reussite("nomip:a|192.0.2.7");
  EXPECT_TRUE(t.BloqueSelon(regles));

  p.t = premier + 15min - 1ns;
  EXPECT_TRUE(t.BloqueSelon(regles));
  p.t = premier + 15min;
  EXPECT_FALSE(t.BloqueSelon(regles));
}

TEST(Tentatives, ThirtyFailuresForOneNameBlockItFromANewAddress) {
  Pendule p;
  Tentatives t(p.horloge());
  for (int i = 0; i < 30; ++i) {
    t.EchecSelon(ReglesConnexion("198.51.100." + std::to_string(i), "Claire"));
    p.t += 2s;
  }
  const Instant dernier = p.t - 2s;
  auto bloque = t.BloqueSelon(ReglesConnexion("203.0.113.1", "claire"));
  ASSERT_TRUE(bloque);
  EXPECT_EQ(*bloque, dernier - 29 * 2s + 2min);
  EXPECT_FALSE(t.BloqueSelon(ReglesConnexion("203.0.113.1", "marc")));

  // Older than 2 minutes they no longer block the name, but stay recorded for 15.
  p.t = dernier + 2min;
  EXPECT_FALSE(t.BloqueSelon(ReglesConnexion("203.0.113.1", "claire")));
  EXPECT_TRUE(t.BloqueSelon({{"nom:claire", 30, 15min}}));
  t.EchecSelon(ReglesConnexion("203.0.113.1", "claire"));
  EXPECT_TRUE(t.BloqueSelon({{"nom:claire", 30, 15min}}));
}

TEST(Tentatives, TheSpentKeepsAtLeastTheLongestWindow) {
  // An hour-long rule keeps its failures while many other keys come and go.
  Pendule p;
  Tentatives t(p.horloge());
  auto code = ReglesCode("192.0.2.7", "marc@exemple.fr");
  for (int i = 0; i < 5; ++i) t.EchecSelon(code);
  p.t += 40min;
  for (int i = 0; i < 3000; ++i) t.EchecSelon(ReglesSaisieCode("10.0.0." + std::to_string(i)));
  p.t += 19min;
  EXPECT_TRUE(t.BloqueSelon(code));
  p.t += 1min;
  EXPECT_FALSE(t.BloqueSelon(code));
}

TEST(Tentatives, TicketsCountAttemptsInOrder) {
  Pendule p;
  Tentatives t(p.horloge());
  // Four wrong passwords, then a right one that gives its ticket back.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(t.Tenter(ReglesConnexion("192.0.2.7", "claire")).Bloque);
  auto juste = t.Tenter(ReglesConnexion("192.0.2.7", "claire"));
  ASSERT_FALSE(juste.Bloque);
  t.Rendre(juste.Billet);
  t.Reussite("nomip:claire|192.0.2.7");
  // The address still counts its four failures: a fifth for another name, then the sixth is blocked.
  ASSERT_FALSE(t.Tenter(ReglesConnexion("192.0.2.7", "marc")).Bloque);
  auto sixieme = t.Tenter(ReglesConnexion("192.0.2.7", "claire"));
  EXPECT_TRUE(sixieme.Bloque);
  EXPECT_EQ(sixieme.Jusqua, p.t + 15min);
}

TEST(Tentatives, ConcurrentAttemptsPassTheLimitAtMostMaxTimes) {
  Tentatives t;
  std::atomic<int> admis = 0, bloques = 0;
  {
    std::vector<std::jthread> fils;
    for (int i = 0; i < 20; ++i)
      fils.emplace_back([&] {
        auto e = t.Tenter(ReglesConnexion("192.0.2.7", "claire"));
        ++(e.Bloque ? bloques : admis);
      });
  }
  EXPECT_EQ(admis, 5);
  EXPECT_EQ(bloques, 15);
}

}  // namespace
}  // namespace sorvane::comptes
