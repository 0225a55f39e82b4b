// Test mode as the console meets it: who may switch, two sessions on one console
// each in its own mode, the mode header of write requests, the reset, and the
// refusals while a task runs.
#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "client_test.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;

class ModeTest : public Console {
 protected:
  // Serves with a route that only the real console answers: on the test console
  // the same path falls to the page route's 404.
  void servir(Options o = {}) {
    demarrer(std::move(o), {}, [](serveur& s) {
      s.route("/api/essai", kSansCorps, [](Reponse& w, Requete&) { envoyer(w, nlohmann::ordered_json{{"reel", true}}); });
    });
  }
  Lu demander(std::string_view methode, std::string_view chemin, const std::string& entetes = "",
              std::string_view corps = "") {
    std::string e = entetes;
    if (methode == "POST") e = "Content-Type: application/json\r\n" + e;
    return client().demander(requete(methode, chemin, e, corps));
  }
  Lu basculer(const std::string& cookie, bool test, const std::string& autres = "") {
    return demander("POST", "/api/mode", cookie + autres, J{{"test", test}}.dump());
  }
  // Whether the request was served by the test console.
  bool surTest(const std::string& cookie) { return demander("GET", "/api/essai", cookie).statut == 404; }
};

TEST_F(ModeTest, QuiPeutBasculerSelonLeRole) {
  servir();
  struct Cas {
    const char* role;
    bool bascule;
  } cas[] = {{"admin", true}, {"dsi", true}, {"direction", true},
             {"comptabilite", false}, {"paie", false}, {"lecture", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.role);
    const auto cookie = session(std::string("p-") + c.role, c.role);
    auto r = demander("GET", "/api/mode", cookie);
    ASSERT_EQ(r.statut, 200);
    EXPECT_EQ(r.corps, std::string("{\"test\":false,\"bascule\":") + (c.bascule ? "true" : "false") + "}\n");
    EXPECT_EQ(J::parse(demander("GET", "/api/moi", cookie).corps)["bascule"], c.bascule);
    auto p = basculer(cookie, true);
    if (c.bascule) {
      EXPECT_EQ(p.statut, 200) << p.corps;
      EXPECT_EQ(p.corps, "{\"test\":true}\n");
      EXPECT_EQ(basculer(cookie, false).statut, 200);
    } else {
      EXPECT_EQ(p.statut, 403);
      EXPECT_EQ(p.corps, "Mode test indisponible\n");
    }
  }
}

TEST_F(ModeTest, ConsolesQuiNeProposentPasLeMode) {
  // Read-only, then a demonstration: never offered.
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "démonstration" : "lecture seule");
    Options o;
    o.Lecture = true;
    if (demo) o.RoleDemo = "direction";
    servir(o);
    EXPECT_EQ(demander("GET", "/api/mode").corps, "{\"test\":false,\"bascule\":false}\n");
    EXPECT_EQ(basculer("", true).statut, 403);
    arreter();
  }
}

TEST_F(ModeTest, UnIndexQuiEstDejaUneCopieDeTest) {
  auto copie = store::OuvrirTest(*index_, true);
  ASSERT_TRUE(copie) << copie.error().message();
  (void)index_->Fermer();
  index_ = std::move(*copie);
  servir();
  EXPECT_EQ(demander("GET", "/api/mode").corps, "{\"test\":true,\"bascule\":false}\n");
  EXPECT_EQ(basculer("", true).statut, 403);
}

TEST_F(ModeTest, DeuxSessionsChacuneDansSonMode) {
  servir();
  const auto a = session("alice", "admin");
  const auto b = session("bruno", "admin");
  ASSERT_EQ(basculer(a, true).statut, 200);
  EXPECT_TRUE(surTest(a));
  EXPECT_FALSE(surTest(b));
  EXPECT_EQ(demander("GET", "/api/mode", a).corps, "{\"test\":true,\"bascule\":true}\n");
  EXPECT_EQ(demander("GET", "/api/mode", b).corps, "{\"test\":false,\"bascule\":true}\n");
  // Who-am-I stays on the real console and reports the mode.
  auto moi = demander("GET", "/api/moi", a);
  ASSERT_EQ(moi.statut, 200);
  EXPECT_EQ(J::parse(moi.corps)["test"], true);
  EXPECT_EQ(J::parse(moi.corps)["nom"], "alice");
  EXPECT_TRUE(std::filesystem::exists(dossier_ / "sorvane-test.db"));

  auto lignes = journal("mode_test");
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0].Qui, "alice");
  EXPECT_TRUE(lignes[0].Detail.empty());
  // The mode already in force: no journal line.
  ASSERT_EQ(basculer(a, true).statut, 200);
  EXPECT_EQ(journal("mode_test").size(), 1u);

  // A page still showing the real mode cannot write on the test copy.
  auto r = demander("POST", "/api/essai", a + "X-Sorvane-Mode: reel\r\n", "{}");
  EXPECT_EQ(r.statut, 409);
  EXPECT_EQ(r.entete("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.corps, "{\"erreur\":\"Mode changé — rechargez la page\"}\n");
  EXPECT_EQ(demander("POST", "/api/essai", b + "X-Sorvane-Mode: test\r\n", "{}").statut, 409);
  // Without the header, or with the matching one, the test console serves it.
  EXPECT_EQ(demander("POST", "/api/essai", a, "{}").statut, 404);
  EXPECT_EQ(demander("POST", "/api/essai", a + "X-Sorvane-Mode: test\r\n", "{}").statut, 404);
  EXPECT_EQ(demander("POST", "/api/essai", b + "X-Sorvane-Mode: reel\r\n", "{}").statut, 200);

  // Signing out forgets the choice.
  ASSERT_EQ(demander("POST", "/api/deconnexion", a, "{}").statut, 200);
  EXPECT_EQ(demander("GET", "/api/mode", a).statut, 401);
  const auto a2 = session("alice2", "admin");
  EXPECT_FALSE(surTest(a2));

  ASSERT_EQ(basculer(b, true).statut, 200);
  ASSERT_EQ(basculer(b, false).statut, 200);
  EXPECT_FALSE(surTest(b));
  lignes = journal("mode_reel");
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0].Qui, "bruno");
}

TEST_F(ModeTest, CorpsEtMethodesRefuses) {
  servir();
  struct Cas {
    const char* corps;
  } cas[] = {{"{}"}, {"{\"test\":null}"}, {"{\"test\":\"oui\"}"}, {"[true]"}, {"pas du json"}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.corps);
    auto r = demander("POST", "/api/mode", "", c.corps);
    EXPECT_EQ(r.statut, 400);
    EXPECT_EQ(r.corps, "test : vrai ou faux\n");
  }
  auto trop = demander("POST", "/api/mode", "", "{\"test\":true,\"x\":\"" + std::string(1100, 'a') + "\"}");
  EXPECT_EQ(trop.statut, 400);
  auto m = demander("PUT", "/api/mode", "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(m.statut, 405);
  EXPECT_EQ(m.entete("Allow"), "GET, POST");
  EXPECT_EQ(m.corps, "GET ou POST\n");
  auto g = demander("GET", "/api/mode/reinitialiser");
  EXPECT_EQ(g.statut, 405);
  EXPECT_EQ(g.entete("Allow"), "POST");
  EXPECT_EQ(g.corps, "POST\n");
}

TEST_F(ModeTest, Reinitialisation) {
  servir();
  const auto admin = session("alice", "admin");
  const auto dsi = session("david", "dsi");
  auto r = demander("POST", "/api/mode/reinitialiser", dsi, "{\"confirme\":true}");
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "réservé à l'administrateur\n");
  r = demander("POST", "/api/mode/reinitialiser", admin, "{}");
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "Confirmation requise\n");
  EXPECT_EQ(demander("POST", "/api/mode/reinitialiser", admin, "{\"confirme\":\"oui\"}").statut, 400);

  ASSERT_EQ(basculer(admin, true).statut, 200);
  r = demander("POST", "/api/mode/reinitialiser", admin, "{\"confirme\":true}");
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(r.corps, "{\"message\":\"Données de test réinitialisées\"}\n");
  auto lignes = journal("mode_test_recopie");
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0].Qui, "alice");
  // The session stays in test mode, on the fresh copy.
  EXPECT_TRUE(surTest(admin));
  EXPECT_EQ(demander("GET", "/api/mode", admin).corps, "{\"test\":true,\"bascule\":true}\n");
}

TEST_F(ModeTest, SansComptesUnSeulDrapeauEtLaConsoleCommeAuteur) {
  servir();
  ASSERT_EQ(basculer("", true).statut, 200);
  EXPECT_TRUE(surTest(""));
  EXPECT_TRUE(surTest("Cookie: sorvane_session=\r\n"));
  auto lignes = journal("mode_test");
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0].Qui, "console");
}

TEST_F(ModeTest, TacheEnCours) {
  servir();
  std::promise<void> lancee;
  std::atomic<bool> finir{false};
  auto t = srv_->taches->Lancer("essai", "", [&](std::stop_token, const taches::Registre::Rapport&) -> Resultat<std::string> {
    lancee.set_value();
    while (!finir) std::this_thread::sleep_for(1ms);
    return std::string("fini");
  });
  ASSERT_TRUE(t);
  lancee.get_future().wait();
  auto r = basculer("", true);
  EXPECT_EQ(r.statut, 409);
  EXPECT_EQ(r.corps, "{\"erreur\":\"Opération en cours\"}\n");
  // The mode in force is accepted while the task runs, without a journal line.
  EXPECT_EQ(basculer("", false).statut, 200);
  EXPECT_TRUE(journal("mode_reel").empty());
  r = demander("POST", "/api/mode/reinitialiser", "", "{\"confirme\":true}");
  EXPECT_EQ(r.statut, 409);
  EXPECT_EQ(r.corps, "{\"erreur\":\"Opération en cours\"}\n");
  finir = true;
  while (srv_->taches->Occupe()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(basculer("", true).statut, 200);
}

TEST_F(ModeTest, CopieImpossibleLaSessionResteEnModeReel) {
  { std::ofstream(dossier_ / "sorvane-test.db") << "autre chose"; }
  servir();
  auto r = basculer("", true);
  EXPECT_EQ(r.statut, 500);
  EXPECT_EQ(J::parse(r.corps)["erreur"],
            (dossier_ / "sorvane-test.db").string() + " existe et n'est pas une copie de test : rien n'est remplacé");
  EXPECT_EQ(demander("GET", "/api/mode").corps, "{\"test\":false,\"bascule\":true}\n");
  EXPECT_TRUE(journal("mode_test").empty());
}

// A reset that cannot make the copy again leaves the session in test mode: its
// requests are refused until the copy is back, never served by the real console.
TEST_F(ModeTest, RecopieRefuseeLaSessionResteEnTest) {
  servir();
  ASSERT_EQ(basculer("", true).statut, 200);
  ASSERT_TRUE(surTest(""));
  {
    // Another handle on the copy: the reset may not replace it.
    auto tenue = store::OuvrirTest(*index_, false);
    ASSERT_TRUE(tenue) << tenue.error().message();
    auto r = demander("POST", "/api/mode/reinitialiser", "", "{\"confirme\":true}");
    EXPECT_EQ(r.statut, 500);
    EXPECT_EQ(r.corps, "{\"erreur\":\"copie de test ouverte : rien n'est remplacé\"}\n");
    EXPECT_EQ(demander("GET", "/api/mode").corps, "{\"test\":true,\"bascule\":true}\n");
    for (const char* chemin : {"/api/essai", "/api/fichiers", "/api/etat"}) {
      auto x = demander("GET", chemin);
      EXPECT_EQ(x.statut, 503) << chemin;
      EXPECT_EQ(J::parse(x.corps, nullptr, false)["erreur"],
                "Données de test indisponibles : réinitialisez-les ou revenez au mode réel")
          << x.corps;
    }
    // A write sent for the test mode is not taken for a change of mode either.
    EXPECT_EQ(demander("POST", "/api/action/analyser", "X-Sorvane-Mode: test\r\n", "{}").statut, 503);
    (void)(*tenue)->Fermer();
  }
  EXPECT_EQ(demander("POST", "/api/mode/reinitialiser", "", "{\"confirme\":true}").statut, 200);
  EXPECT_TRUE(surTest(""));
  // Back to the real mode, the real console answers again.
  EXPECT_EQ(basculer("", false).statut, 200);
  EXPECT_FALSE(surTest(""));
}

TEST_F(ModeTest, PasDeBasculePendantLInstallation) {
  std::atomic<const char*> phase{"assistant"};
  demarrer({}, {}, [&](serveur& s) {
    srv_ = &s;
    s.phaseInstallation = [&phase] { return std::string(phase.load()); };
  });
  for (const char* p : {"assistant", "analyse", "fini"}) {
    SCOPED_TRACE(p);
    phase = p;
    const bool fini = std::string_view(p) == "fini";
    EXPECT_EQ(demander("GET", "/api/mode").corps,
              std::string("{\"test\":false,\"bascule\":") + (fini ? "true" : "false") + "}\n");
    EXPECT_EQ(basculer("", true).statut, fini ? 200 : 403);
  }
}

// Resets while other requests search and read the test console: each request
// keeps the copy it started on, so none fails and nothing is freed under it
// (the sanitizers watch). A reset that finds the old copy still open after its
// wait is refused with the copy's own message; at least one goes through.
TEST_F(ModeTest, ReinitialisationsEnBoucleSousLaCharge) {
  std::vector<model::Fichier> fichiers;
  for (int i = 0; i < 20; ++i) {
    model::Fichier f;
    f.Dossier = "/partage/compta";
    f.Nom = "facture-" + std::to_string(i) + ".pdf";
    f.Chemin = f.Dossier + "/" + f.Nom;
    f.Extension = ".pdf";
    fichiers.push_back(f);
  }
  ASSERT_TRUE(index_->EnregistrerFichiers(fichiers));
  servir();
  ASSERT_EQ(basculer("", true).statut, 200);
  std::atomic<bool> fin{false};
  std::atomic<int> servies{0};
  std::vector<std::thread> fils;
  // Sixteen readers; the real console's own route shows whether one of them ever left the test mode.
  for (int i = 0; i < 16; ++i) {
    static constexpr const char* kChemins[] = {"/api/recherche?q=facture", "/api/etat", "/api/fichiers", "/api/essai"};
    fils.emplace_back([&, chemin = kChemins[i % 4]] {
      while (!fin) {
        auto r = demander("GET", chemin);
        if (std::string_view(chemin) == "/api/essai")
          EXPECT_TRUE(r.statut == 404 || r.statut == 503) << r.statut << " " << r.corps;
        else
          EXPECT_TRUE(r.statut == 200 || r.statut == 503) << chemin << " " << r.statut << " " << r.corps;
        ++servies;
      }
    });
  }
  std::size_t faites = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = demander("POST", "/api/mode/reinitialiser", "", "{\"confirme\":true}");
    if (r.statut == 200) ++faites;
    else EXPECT_EQ(r.corps, "{\"erreur\":\"copie de test ouverte : rien n'est remplacé\"}\n");
  }
  fin = true;
  for (auto& f : fils) f.join();
  EXPECT_GT(servies.load(), 0);
  EXPECT_GE(faites, 1u);
  EXPECT_EQ(journal("mode_test_recopie").size(), faites);
}

}  // namespace
}  // namespace sorvane::web
