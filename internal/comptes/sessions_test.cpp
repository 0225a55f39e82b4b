// Sign-in sessions on a hand-driven clock: expiry, tokens and keys, two
// processes sharing one store, and a store that fails.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "comptes/comptes.h"
#include "comptes/pendule_test.h"

namespace sorvane::comptes {
namespace {

using namespace std::chrono_literals;

// The index as a map, shared by the "processes" of a test; it can be made to fail.
class MagasinMemoire : public Magasin {
 public:
  struct Compteurs {
    int lectures = 0, touchers = 0, suppressions = 0;
  };
  mutable std::map<std::string, Session> lignes;
  mutable std::map<std::int64_t, std::pair<std::string, std::string>> comptes;  // id -> name, role
  mutable Compteurs n;
  bool panne = false;
  // Run once, inside the next read once the row is found, or before the next removal.
  mutable std::function<void()> pendantLecture, avantSuppression;

  static void lancer(std::function<void()>& f) {
    if (auto g = std::exchange(f, nullptr)) g();
  }

  Resultat<void> EcrireSession(const std::string& cle, const Session& s) const override {
    if (panne) return echec("index illisible");
    lignes[cle] = s;
    return {};
  }
  Resultat<std::optional<Session>> LireSession(const std::string& cle) const override {
    ++n.lectures;
    if (panne) return echec("index illisible");
    auto it = lignes.find(cle);
    if (it == lignes.end() || !comptes.contains(it->second.CompteID)) return std::optional<Session>{};
    Session s = it->second;
    lancer(pendantLecture);
    s.Nom = comptes[s.CompteID].first;
    s.Role = comptes[s.CompteID].second;
    return std::optional<Session>(s);
  }
  Resultat<void> SupprimerSession(const std::string& cle) const override {
    ++n.suppressions;
    lancer(avantSuppression);
    if (panne) return echec("index illisible");
    lignes.erase(cle);
    return {};
  }
  Resultat<void> SupprimerSessionsCompte(std::int64_t compte) const override {
    lancer(avantSuppression);
    if (panne) return echec("index illisible");
    std::erase_if(lignes, [&](const auto& l) { return l.second.CompteID == compte; });
    return {};
  }
  Resultat<void> ToucherSession(const std::string& cle, model::Temps vu) const override {
    ++n.touchers;
    if (panne) return echec("index illisible");
    if (auto it = lignes.find(cle); it != lignes.end()) it->second.Vu = vu;
    return {};
  }
};

Compte compte(std::int64_t id, std::string nom, std::string role) {
  Compte c;
  c.ID = id;
  c.Nom = std::move(nom);
  c.Role = std::move(role);
  return c;
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.comptes[1] = {"claire", "direction"};
    store.comptes[2] = {"marc", "paie"};
  }
  MagasinMemoire store;
  Pendule pendule;
};

TEST_F(SessionsTest, ExpiryOfShortAndLongSessions) {
  // Each case opens a session, uses it every `pas` until `jusqua`, then reads it at `fin`.
  struct Cas {
    const char* nom;
    bool longue;
    std::chrono::nanoseconds pas, jusqua, fin;
    bool vivante;
  } cas[] = {
      {"courte, utilisée chaque heure, 12 h pile", false, 1h, 11h, 12h, true},
      {"courte, utilisée chaque heure, 12 h et 1 ns", false, 1h, 11h, 12h + 1ns, false},
      {"courte, inactive 2 h", false, 0s, 0s, 2h, true},
      {"courte, inactive 2 h et 1 s", false, 0s, 0s, 2h + 1s, false},
      {"longue, utilisée chaque mois, 30 jours pile", true, 24h * 29, 24h * 29, 24h * 30, true},
      {"longue, utilisée chaque mois, 30 jours et 1 ns", true, 24h * 29, 24h * 29, 24h * 30 + 1ns, false},
      {"longue, inactive 29 jours", true, 0s, 0s, 24h * 29, true},
  };
  for (bool avecMagasin : {false, true}) {
    for (const auto& c : cas) {
      SCOPED_TRACE(std::string(c.nom) + (avecMagasin ? " (index)" : " (mémoire)"));
      MagasinMemoire index;
      index.comptes[1] = {"claire", "direction"};
      Pendule p;
      const Instant debut = p.t;
      Sessions s(avecMagasin ? &index : nullptr, p.horloge());
      auto jeton = s.Ouvrir(compte(1, "claire", "direction"), c.longue);
      ASSERT_TRUE(jeton);
      if (c.pas > 0s)
        for (auto t = c.pas; t <= c.jusqua; t += c.pas) {
          p.t = debut + t;
          ASSERT_TRUE(s.Lire(*jeton));
        }
      p.t = debut + c.fin;
      EXPECT_EQ(s.Lire(*jeton).has_value(), c.vivante);
      if (!c.vivante) {
        // Once refused it stays refused, and the index no longer holds it.
        EXPECT_FALSE(s.Lire(*jeton));
        EXPECT_TRUE(index.lignes.empty());
      }
    }
  }
}

TEST_F(SessionsTest, TokensAndKeys) {
  Sessions s(&store, pendule.horloge());
  std::set<std::string> vus;
  for (int i = 0; i < 20; ++i) {
    auto jeton = s.Ouvrir(compte(1, "claire", "direction"), false);
    ASSERT_TRUE(jeton);
    ASSERT_EQ(jeton->size(), 43u);
    for (char c : *jeton) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *jeton;
    EXPECT_TRUE(vus.insert(*jeton).second);
    // The index knows the hex SHA-256 of the token, never the token.
    const std::string cle = CleSession(*jeton);
    ASSERT_TRUE(store.lignes.contains(cle));
    EXPECT_EQ(cle.size(), 64u);
    EXPECT_EQ(cle.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(CleSession("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(store.lignes.size(), 20u);
  const Session& ligne = store.lignes.begin()->second;
  EXPECT_EQ(ligne.CompteID, 1);
  EXPECT_EQ(ligne.Debut, 1'800'000'000);
  EXPECT_EQ(ligne.Vu, 1'800'000'000);
  EXPECT_FALSE(ligne.Longue);
}

TEST_F(SessionsTest, ReadCloseAndCloseAccount) {
  Sessions s(&store, pendule.horloge());
  EXPECT_FALSE(s.Lire(""));
  EXPECT_FALSE(s.Lire("inconnu"));
  auto a = s.Ouvrir(compte(1, "claire", "direction"), false);
  auto b = s.Ouvrir(compte(1, "claire", "direction"), true);
  auto c = s.Ouvrir(compte(2, "marc", "paie"), false);
  ASSERT_TRUE(a && b && c);
  auto lu = s.Lire(*a);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->Nom, "claire");
  EXPECT_EQ(lu->Role, "direction");

  s.Fermer(*a);
  EXPECT_FALSE(s.Lire(*a));
  EXPECT_FALSE(store.lignes.contains(CleSession(*a)));
  s.FermerCompte(1);
  EXPECT_FALSE(s.Lire(*b));
  EXPECT_TRUE(s.Lire(*c));
  EXPECT_EQ(store.lignes.size(), 1u);
}

// A read of the index racing a closing in the same process: whichever comes
// first, the closed session never answers again, not even for the 3 s before
// the next check. The session was opened by another process, so that this one
// takes it from the index.
TEST_F(SessionsTest, ClosedWhileReadNeverComesBack) {
  struct Cas {
    const char* nom;
    bool pendantLecture;  // the closing runs inside the read, else the read inside the closing
    bool compte;          // the whole account is closed
  } cas[] = {
      {"fermée pendant la lecture", true, false},
      {"lue pendant la fermeture", false, false},
      {"compte fermé pendant la lecture", true, true},
      {"lue pendant la fermeture du compte", false, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Sessions ailleurs(&store, pendule.horloge());
    Sessions ici(&store, pendule.horloge());
    auto jeton = ailleurs.Ouvrir(compte(1, "claire", "direction"), false);
    ASSERT_TRUE(jeton);
    const auto fermer = [&] { c.compte ? ici.FermerCompte(1) : ici.Fermer(*jeton); };
    std::optional<Session> lu;
    if (c.pendantLecture) {
      store.pendantLecture = fermer;
      lu = ici.Lire(*jeton);
    } else {
      store.avantSuppression = [&] { lu = ici.Lire(*jeton); };
      fermer();
    }
    EXPECT_FALSE(lu);
    EXPECT_FALSE(store.pendantLecture || store.avantSuppression) << "the race did not happen";
    for (auto pas : {0s, 1s, 2s, 2s}) {
      pendule.t += pas;
      EXPECT_FALSE(ici.Lire(*jeton));
    }
    // The account signs in again: its new session lives.
    auto neuf = ailleurs.Ouvrir(compte(1, "claire", "direction"), false);
    ASSERT_TRUE(neuf);
    pendule.t += 1s;
    EXPECT_TRUE(ici.Lire(*neuf));
  }
}

TEST_F(SessionsTest, TwoProcessesOnOneIndex) {
  Pendule p2;
  Sessions ici(&store, pendule.horloge());
  Sessions ailleurs(&store, p2.horloge());
  auto jeton = ici.Ouvrir(compte(1, "claire", "direction"), false);
  ASSERT_TRUE(jeton);

  // The other process takes the session from the index at its first use.
  ASSERT_TRUE(ailleurs.Lire(*jeton));
  const int lectures = store.n.lectures;
  p2.t += 2s;
  ASSERT_TRUE(ailleurs.Lire(*jeton));
  EXPECT_EQ(store.n.lectures, lectures) << "read again before 3 s";

  // A role change shows within 3 s.
  store.comptes[1].second = "dsi";
  p2.t += 1s;
  auto lu = ailleurs.Lire(*jeton);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->Role, "dsi");

  // Closing the account here reaches the other process within 3 s of its next use.
  ici.FermerCompte(1);
  EXPECT_FALSE(ici.Lire(*jeton));
  p2.t += 2s;
  EXPECT_TRUE(ailleurs.Lire(*jeton));
  p2.t += 1s;
  EXPECT_FALSE(ailleurs.Lire(*jeton));
}

TEST_F(SessionsTest, SessionUsedElsewhereStaysAlive) {
  // Process B saw the session last 3 hours ago; A used it every minute since.
  Pendule pb;
  Sessions a(&store, pendule.horloge());
  Sessions b(&store, pb.horloge());
  auto jeton = a.Ouvrir(compte(1, "claire", "direction"), false);
  ASSERT_TRUE(jeton);
  ASSERT_TRUE(b.Lire(*jeton));
  for (int i = 0; i < 180; ++i) {
    pendule.t += 1min;
    ASSERT_TRUE(a.Lire(*jeton)) << i;
  }
  pb.t = pendule.t;
  EXPECT_TRUE(b.Lire(*jeton));
  EXPECT_TRUE(store.lignes.contains(CleSession(*jeton)));
  pendule.t += 1min;
  EXPECT_TRUE(a.Lire(*jeton));
}

TEST_F(SessionsTest, IndexTouchedAtMostOnceAMinute) {
  Sessions s(&store, pendule.horloge());
  auto jeton = s.Ouvrir(compte(1, "claire", "direction"), false);
  ASSERT_TRUE(jeton);
  const Instant debut = pendule.t;
  for (int i = 1; i <= 600; ++i) {
    pendule.t = debut + i * 500ms;  // 5 minutes, twice a second
    ASSERT_TRUE(s.Lire(*jeton));
  }
  EXPECT_EQ(store.n.touchers, 5);
  EXPECT_EQ(store.n.lectures, 100);  // every 3 s
  EXPECT_EQ(store.lignes[CleSession(*jeton)].Vu, 1'800'000'300);
}

TEST_F(SessionsTest, FailingIndex) {
  Sessions s(&store, pendule.horloge());
  auto tenue = s.Ouvrir(compte(1, "claire", "direction"), false);
  ASSERT_TRUE(tenue);
  Sessions autre(&store, pendule.horloge());
  auto inconnue = autre.Ouvrir(compte(2, "marc", "paie"), false);
  ASSERT_TRUE(inconnue);

  store.panne = true;
  // Opening fails and keeps nothing.
  auto rate = s.Ouvrir(compte(1, "claire", "direction"), false);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message(), "ouverture de session : index illisible");

  // A session in memory goes on; the next check waits 3 s; one memory lacks is refused.
  pendule.t += 5s;
  EXPECT_TRUE(s.Lire(*tenue));
  const int lectures = store.n.lectures;
  pendule.t += 2s;
  EXPECT_TRUE(s.Lire(*tenue));
  EXPECT_EQ(store.n.lectures, lectures);
  EXPECT_FALSE(s.Lire(*inconnue));

  store.panne = false;
  EXPECT_TRUE(s.Lire(*inconnue));
}

TEST_F(SessionsTest, OpeningPurgesExpiredSessions) {
  Sessions s(nullptr, pendule.horloge());
  auto vieille = s.Ouvrir(compte(1, "claire", "direction"), false);
  ASSERT_TRUE(vieille);
  pendule.t += 3h;
  ASSERT_TRUE(s.Ouvrir(compte(2, "marc", "paie"), false));
  // Memory only: a purged session cannot come back from anywhere.
  pendule.t -= 3h;
  EXPECT_FALSE(s.Lire(*vieille));
}

}  // namespace
}  // namespace sorvane::comptes
