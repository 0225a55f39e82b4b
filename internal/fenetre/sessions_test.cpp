// Sessions kept across launches: which cookies a file retains, what a new
// connection's jar gets back, files that cannot be opened, and the console's
// own sign-in surviving a new bridge on the same session folder.
#include <sys/stat.h>

#include <fstream>

#include "comptes/comptes.h"
#include "fenetre/client.h"
#include "plateforme/sceau.h"
#include "pont_test.h"

namespace sorvane::fenetre {
namespace {

namespace fs = std::filesystem;

std::int64_t maintenant() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lire(const std::string& chemin) {
  std::ifstream in(chemin, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Sessions : public Banc {
 protected:
  std::string fichier(const std::string& cle = "local") { return fichierSessions(pont_->Sessions, cle); }
};

TEST(FichierSessions, NamedAfterTheKey) {
  const std::string f = fichierSessions("/d", "local");
  EXPECT_TRUE(f.starts_with("/d/session-")) << f;
  EXPECT_TRUE(f.ends_with(".bin"));
  EXPECT_EQ(f.size(), std::string("/d/session-").size() + 16 + 4);
  EXPECT_EQ(f.substr(11, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each paired server, by address and fingerprint, has its own file.
  EXPECT_NE(fichierSessions("/d", "poste srv:8443 " + std::string(64, 'a')),
            fichierSessions("/d", "poste srv:8443 " + std::string(64, 'b')));
  EXPECT_EQ(fichierSessions("", "local"), "");
  EXPECT_EQ(fichierSessions("/d", ""), "");
}

TEST_F(Sessions, RetainOnlyLongLivedCookies) {
  struct Cas {
    std::vector<std::string> cookies;
    std::map<std::string, std::pair<std::string, std::string>> apres;  // name -> value, path
  } cas[] = {
      {{"a=1; Path=/; Max-Age=2592000; HttpOnly"}, {{"a", {"1", "/"}}}},
      {{"b=2; Path=/api; Max-Age=43201", "c=3; Max-Age=43200", "d=4", "e=; Max-Age=2592000"},
       {{"a", {"1", "/"}}, {"b", {"2", "/api"}}}},
      {{"b=5; Max-Age=86400"}, {{"a", {"1", "/"}}, {"b", {"5", "/"}}}},
      // A shorter cookie of a retained name, or its deletion, removes it.
      {{"a=6; Max-Age=600"}, {{"b", {"5", "/"}}}},
      {{"pas un cookie", "x=1; Max-Age=0"}, {{"b", {"5", "/"}}}},
      {{"b=; Path=/; Max-Age=0"}, {}},
  };
  for (std::size_t i = 0; i < std::size(cas); ++i) {
    const auto avant = maintenant();
    pont_->retenir("local", cas[i].cookies);
    Retenues m = lireRetenues(fichier());
    ASSERT_EQ(m.size(), cas[i].apres.size()) << i;
    for (const auto& [nom, vc] : cas[i].apres) {
      ASSERT_TRUE(m.count(nom)) << i << " " << nom;
      EXPECT_EQ(m[nom].valeur, vc.first) << i;
      EXPECT_EQ(m[nom].chemin, vc.second) << i;
      EXPECT_GE(m[nom].expire, avant + 43201) << i;
    }
  }
  // The last one gone, the file is gone.
  EXPECT_FALSE(fs::exists(fichier()));
  // No folder, no key or no cookie: nothing is written.
  pont_->retenir("", {"a=1; Max-Age=2592000"});
  pont_->retenir("local", {});
  EXPECT_FALSE(fs::exists(fichier()));
}

TEST_F(Sessions, RestoreIntoTheJar) {
  const auto t = maintenant();
  ecrireRetenues(fichier(), {{"vivant", {"v1-jeton-vivant", "/api", t + 3600}}, {"mort", {"v2", "/", t - 1}}});
  struct stat st{};
  ASSERT_EQ(::stat(fichier().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pont_->Sessions.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(fichier() + ".tmp"));
  // Neither names nor values are in clear.
  const std::string octets = lire(fichier());
  // Every value looked for is long enough that random sealed bytes never hold it by chance.
  for (const char* clair : {"vivant", "v1-jeton-vivant", "mort", "/api", "valeur"}) EXPECT_EQ(octets.find(clair), std::string::npos);

  for (const char* base : {"https://srv:8443", "http://localhost"}) {
    Bocal b;
    pont_->restaurer("local", b, base);
    auto tous = b.Tous();
    ASSERT_EQ(tous.size(), 1u) << base;
    EXPECT_EQ(tous[0].nom, "vivant");
    EXPECT_EQ(tous[0].valeur, "v1-jeton-vivant");
    EXPECT_EQ(tous[0].chemin, "/api");
    EXPECT_TRUE(tous[0].httpOnly);
    EXPECT_EQ(tous[0].secure, std::string_view(base).starts_with("https")) << base;
    ASSERT_TRUE(tous[0].expire);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(tous[0].expire->time_since_epoch()).count(), t + 3600);
    // Something is left: the file is not rewritten.
    EXPECT_EQ(lire(fichier()), octets);
  }
  // Only expired entries: nothing restored and the file deleted.
  ecrireRetenues(fichier(), {{"mort", {"v2", "/", t - 1}}});
  Bocal b;
  pont_->restaurer("local", b, "http://localhost");
  EXPECT_TRUE(b.Tous().empty());
  EXPECT_FALSE(fs::exists(fichier()));
}

TEST_F(Sessions, UnreadableFilesAreEmpty) {
  const std::string f = fichier();
  fs::create_directories(pont_->Sessions);
  const std::string json = R"({"a":{"valeur":"v","chemin":"/","expire":9999999999}})";
  auto autre = plateforme::Sceau::Ouvrir((dossier_ / "autre.cle").string());
  ASSERT_TRUE(autre);
  auto propre = plateforme::Sceau::Ouvrir(pont_->Sessions + "/sessions.cle");
  ASSERT_TRUE(propre);
  struct Cas {
    std::string nom, contenu;
  } cas[] = {
      {"another key", *autre->Sceller(json)},
      {"damaged", [&] {
         std::string s = *propre->Sceller(json);
         s[s.size() / 2] ^= 1;
         return s;
       }()},
      {"clear JSON", json},
      {"not an object", *propre->Sceller("[1,2]")},
      {"wrong record", *propre->Sceller(R"({"a":{"valeur":1}})")},
      {"empty", ""},
  };
  for (const auto& c : cas) {
    std::ofstream(f, std::ios::binary | std::ios::trunc) << c.contenu;
    EXPECT_TRUE(lireRetenues(f).empty()) << c.nom;
  }
  // The same content under this user's key reads back.
  std::ofstream(f, std::ios::binary | std::ios::trunc) << *propre->Sceller(json);
  EXPECT_EQ(lireRetenues(f).size(), 1u);
  EXPECT_TRUE(lireRetenues("").empty());
  EXPECT_TRUE(lireRetenues(f + ".absent").empty());
}

TEST_F(Sessions, KeptSignInSurvivesANewBridge) {
  auto h = comptes::Hacher("Bonjour-2026");
  ASSERT_TRUE(h);
  ASSERT_TRUE(index_->AjouterCompteEmail("claire@exemple.fr", "claire", "admin", *h, ""));
  const std::string dossier = pont_->Sessions;
  auto relancer = [&] {
    pont_ = NouveauPont();
    pont_->Sessions = dossier;
    pont_->BrancherLocal(ecoute_);
  };
  brancherLocal();

  // A plain sign-in (12 h) does not survive.
  auto c = post("/api/connexion", J{{"email", "claire@exemple.fr"}, {"mdp", "Bonjour-2026"}});
  ASSERT_EQ(c.Code, 200) << c.Corps;
  EXPECT_FALSE(fs::exists(fichier()));
  relancer();
  EXPECT_EQ(get("/api/etat").Code, 401);

  // "garder" (30 days) does, and the file holds neither the cookie's name nor its value.
  c = post("/api/connexion", J{{"email", "claire@exemple.fr"}, {"mdp", "Bonjour-2026"}, {"garder", true}});
  ASSERT_EQ(c.Code, 200) << c.Corps;
  ASSERT_TRUE(fs::exists(fichier()));
  EXPECT_EQ(lire(fichier()).find("sorvane_session"), std::string::npos);
  const auto m = lireRetenues(fichier());
  ASSERT_TRUE(m.count("sorvane_session"));
  EXPECT_EQ(lire(fichier()).find(m.at("sorvane_session").valeur), std::string::npos);
  relancer();
  EXPECT_EQ(json(get("/api/moi"))["nom"], "claire");

  // A paired server has another key: it starts signed out.
  EXPECT_TRUE(lireRetenues(fichier("poste 127.0.0.1:8443 " + std::string(64, 'a'))).empty());

  // Signing out deletes the file; the next launch is signed out.
  EXPECT_EQ(post("/api/deconnexion", J::object()).Code, 200);
  EXPECT_FALSE(fs::exists(fichier()));
  relancer();
  EXPECT_EQ(get("/api/etat").Code, 401);

  // A file written under another key: signed out, no error.
  c = post("/api/connexion", J{{"email", "claire@exemple.fr"}, {"mdp", "Bonjour-2026"}, {"garder", true}});
  ASSERT_EQ(c.Code, 200);
  fs::remove(dossier + "/sessions.cle");
  relancer();
  EXPECT_EQ(get("/api/etat").Code, 401);
  // The next sign-in replaces it.
  c = post("/api/connexion", J{{"email", "claire@exemple.fr"}, {"mdp", "Bonjour-2026"}, {"garder", true}});
  ASSERT_EQ(c.Code, 200);
  EXPECT_EQ(lireRetenues(fichier()).size(), 1u);
}

}  // namespace
}  // namespace sorvane::fenetre
