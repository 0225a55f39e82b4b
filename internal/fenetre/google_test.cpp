// Google sign-in from the window against the fake provider on loopback: the
// browser hook follows the sign-in address as a browser would, the loopback
// return is relayed to the console through the bridge; wrong returns, a
// replaced attempt, the 5 minutes, and the routes' refusals.
#include <curl/curl.h>

#include <utility>

#include "oidc/faux_test.h"
#include "pont_test.h"

namespace sorvane::fenetre {
namespace {

using namespace std::chrono_literals;
namespace faux = oidc::faux;

TEST(ErreurDe, MessageOfAFailedCall) {
  const Erreur e("Le serveur Sorvane ne répond pas.");
  struct Cas {
    std::string corps;
    int code;
    const Erreur* err;
    std::string attendu;
  } cas[] = {
      {R"({"erreur":"x"})", 502, &e, "Le serveur Sorvane ne répond pas."},
      {R"({"erreur":"aucun compte n'existe"})", 409, nullptr, "aucun compte n'existe"},
      {R"({"erreur":""})", 401, nullptr, R"({"erreur":""})"},
      {"  demande illisible\n", 400, nullptr, "demande illisible"},
      {std::string(200, 'x'), 500, nullptr, "refusé (500)"},
      {std::string(199, 'x'), 500, nullptr, std::string(199, 'x')},
      {" \n", 503, nullptr, "refusé (503)"},
  };
  for (const auto& c : cas) EXPECT_EQ(erreurDe(c.corps, c.code, c.err), c.attendu) << c.corps;
}

TEST(AdresseAutorisee, SchemesAndHosts) {
  struct Cas {
    std::string adresse;
    bool bon;
  } cas[] = {
      {"https://accounts.google.com/o/oauth2/v2/auth?state=x", true},
      {"HTTPS://exemple.fr", true},
      {"http://127.0.0.1:8123/auth", true},
      {"http://127.8.9.10/auth", true},
      {"http://localhost:9/auth", true},
      {"http://[::1]:9/auth", true},
      {"http://exemple.fr/auth", false},
      {"http://128.0.0.1/auth", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://exemple.fr/", false},
      {"https://", false},
      {"pas une adresse", false},
      {"", false},
  };
  for (const auto& c : cas) EXPECT_EQ(adresseAutorisee(c.adresse), c.bon) << c.adresse;
}

// A GET of the address as a browser would send it: its status and body.
std::pair<long, std::string> obtenir(const std::string& url) {
  CURL* c = ::curl_easy_init();
  std::string corps;
  ::curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(c, CURLOPT_PROXY, "");
  ::curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  ::curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t t, std::size_t n, void* d) {
    static_cast<std::string*>(d)->append(p, t * n);
    return t * n;
  });
  ::curl_easy_setopt(c, CURLOPT_WRITEDATA, &corps);
  long code = 0;
  if (::curl_easy_perform(c) == CURLE_OK) ::curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  ::curl_easy_cleanup(c);
  return {code, corps};
}

// The port of a return address "http://127.0.0.1:P/?…".
std::string racineDe(const std::string& retour) { return retour.substr(0, retour.find('/', 8) + 1); }

class Relais : public Banc {
 protected:
  void SetUp() override {
    Banc::SetUp();
    ASSERT_TRUE(index_->AjouterCompteEmail("alice@exemple.fr", "alice", "admin", "", ""));
  }
  void lancer(std::shared_ptr<oidc::Fournisseur> f = nullptr) {
    web::Options o;
    o.Google = f ? f : fake.client();
    brancherLocal(o);
  }
  // The hook remembers each sign-in address and, when `suivre`, follows it at once.
  void navigateur(bool suivre) {
    pont_->OuvrirNavigateur = [this, suivre](const std::string& url) -> Resultat<void> {
      std::string retour = fake.autoriser(url, refuser_);
      {
        std::lock_guard l(mu_);
        retours_.push_back(retour);
      }
      if (suivre) derniere_ = obtenir(retour);
      return {};
    };
  }
  std::string retour(std::size_t i) {
    std::lock_guard l(mu_);
    return retours_.at(i);
  }
  // Polls the state until it leaves "attente" (at most 20 s).
  J attendreFin() {
    J e;
    for (auto fin = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < fin;) {
      e = json(get("/_sorvane/google"));
      if (e["etat"] != "attente") break;
      std::this_thread::sleep_for(20ms);
    }
    return e;
  }
  Reponse commencer(J corps = J{{"but", "connexion"}, {"garder", false}}) { return post("/_sorvane/google", corps); }

  faux::Fournisseur fake;
  std::mutex mu_;
  std::vector<std::string> retours_;
  std::pair<long, std::string> derniere_;
  bool refuser_ = false;
};

TEST_F(Relais, SignInThroughTheBrowserAndTheLoopbackPort) {
  lancer();
  navigateur(true);
  int retours = 0;
  pont_->AuRetour = [&] { ++retours; };
  auto r = commencer();
  ASSERT_EQ(r.Code, 200) << r.Corps;
  EXPECT_EQ(json(r), J({{"ok", true}}));
  auto e = attendreFin();
  EXPECT_EQ(e["etat"], "fini") << e;
  EXPECT_EQ(e["erreur"], "");
  EXPECT_EQ(e["resultat"]["ok"], true) << e;
  EXPECT_EQ(e["resultat"]["moi"]["nom"], "alice") << e;
  EXPECT_EQ(retours, 1);
  // The browser saw the small page.
  EXPECT_EQ(derniere_.first, 200);
  EXPECT_NE(derniere_.second.find("Connexion reçue — retour à l'application"), std::string::npos);
  EXPECT_NE(derniere_.second.find("<html lang=\"fr\">"), std::string::npos);
  // The console's session is in the bridge's jar.
  EXPECT_EQ(json(get("/api/moi"))["nom"], "alice");
  // The state stays readable.
  EXPECT_EQ(json(get("/_sorvane/google")), e);
  // The port is closed once the return was relayed.
  EXPECT_EQ(obtenir(racineDe(retour(0))).first, 0);
}

TEST_F(Relais, WrongReturnsAreRefusedAndTheAttemptGoesOn) {
  lancer();
  navigateur(false);
  ASSERT_EQ(commencer().Code, 200);
  const std::string bon = retour(0);
  const std::string racine = racineDe(bon);
  for (const std::string& faux : {racine + "?state=autre&code=x", racine + "ailleurs" + bon.substr(racine.size()),
                                  racine + "?code=x", racine}) {
    auto [code, corps] = obtenir(faux);
    EXPECT_EQ(code, 400) << faux;
    EXPECT_EQ(corps, "requête inattendue") << faux;
  }
  EXPECT_EQ(json(get("/_sorvane/google"))["etat"], "attente");
  auto [code, corps] = obtenir(bon);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(attendreFin()["etat"], "fini");
}

TEST_F(Relais, ASecondAttemptReplacesTheFirst) {
  lancer();
  navigateur(false);
  ASSERT_EQ(commencer().Code, 200);
  ASSERT_EQ(commencer(J{{"but", "connexion"}}).Code, 200);
  const std::string premier = retour(0), second = retour(1);
  ASSERT_NE(racineDe(premier), racineDe(second));
  // The first one's port closes; its late return never shows.
  bool ferme = false;
  for (auto fin = std::chrono::steady_clock::now() + 10s; !ferme && std::chrono::steady_clock::now() < fin;) {
    ferme = obtenir(premier).first == 0;
    if (!ferme) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ferme);
  EXPECT_EQ(json(get("/_sorvane/google"))["etat"], "attente");
  EXPECT_EQ(obtenir(second).first, 200);
  EXPECT_EQ(attendreFin()["etat"], "fini");
}

TEST_F(Relais, RefusalExpiryAbandon) {
  lancer();
  // Refused at the provider's page: the console's message.
  refuser_ = true;
  navigateur(true);
  ASSERT_EQ(commencer().Code, 200);
  auto e = attendreFin();
  EXPECT_EQ(e["etat"], "erreur");
  EXPECT_EQ(e["erreur"], "Connexion Google annulée");
  EXPECT_EQ(e["resultat"], nullptr);

  // No return within 5 minutes.
  std::atomic<std::int64_t> decalage{0};
  pont_->Horloge = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(decalage.load()); };
  navigateur(false);
  ASSERT_EQ(commencer().Code, 200);
  EXPECT_EQ(json(get("/_sorvane/google"))["etat"], "attente");
  decalage = 5 * 60 + 1;
  e = attendreFin();
  EXPECT_EQ(e["etat"], "erreur");
  EXPECT_EQ(e["erreur"], "Connexion Google expirée — recommencez");
  decalage = 0;

  // Abandoned by the page: the empty state.
  ASSERT_EQ(commencer().Code, 200);
  auto a = post("/_sorvane/google/abandon", J::object());
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(json(a), J({{"ok", true}}));
  e = attendreFin();
  EXPECT_EQ(e, J({{"etat", ""}, {"erreur", ""}, {"resultat", nullptr}}));
}

TEST_F(Relais, StartRefusals) {
  // Nothing connected; then no browser.
  auto r = commencer();
  EXPECT_EQ(r.Code, 502);
  EXPECT_EQ(json(r), J({{"erreur", "aucune console branchée"}}));
  lancer();
  r = commencer();
  EXPECT_EQ(r.Code, 502);
  EXPECT_EQ(json(r), J({{"erreur", "navigateur indisponible"}}));
  // A browser that cannot start: the state says so too.
  pont_->OuvrirNavigateur = [](const std::string&) -> Resultat<void> { return echec("xdg-open absent"); };
  r = commencer();
  EXPECT_EQ(json(r), J({{"erreur", "navigateur indisponible"}}));
  EXPECT_EQ(json(get("/_sorvane/google")), J({{"etat", "erreur"}, {"erreur", "navigateur indisponible"}, {"resultat", nullptr}}));

  for (const std::string corps : {"pas du json", R"({"but":"autre"})", R"({"garder":true})", R"({"but":"connexion","garder":"oui"})"}) {
    auto q = pont_->Traiter(requete("POST", "/_sorvane/google", {{"Content-Type", {"application/json"}}}, corps));
    EXPECT_EQ(q.Code, 400) << corps;
    EXPECT_EQ(json(q), J({{"erreur", "requête illisible"}})) << corps;
  }
  // The console's refusal of the start is its message.
  navigateur(true);
  r = commencer(J{{"but", "installation"}});
  EXPECT_EQ(r.Code, 502);
  EXPECT_EQ(json(r), J({{"erreur", "installation déjà faite"}}));
}

TEST_F(Relais, SignInAddressesOutsideHttpsAndLoopbackAreRefused) {
  for (const char* auth : {"http://exemple.fr/auth", "javascript:alert(1)//"}) {
    auto f = fake.client();
    f->AuthURL = auth;
    consoles_.clear();
    lancer(f);
    navigateur(true);
    auto r = commencer();
    EXPECT_EQ(r.Code, 502) << auth;
    EXPECT_EQ(json(r), J({{"erreur", "adresse de connexion refusée"}})) << auth;
    std::lock_guard l(mu_);
    EXPECT_TRUE(retours_.empty()) << auth;
  }
}

}  // namespace
}  // namespace sorvane::fenetre
