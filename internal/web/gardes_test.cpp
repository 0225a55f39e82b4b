// The address tables, the token, the assembly's refusals, and the guards and
// access modes as a client meets them on a loopback port.
#include <map>
#include <nlohmann/json.hpp>

#include "client_test.h"

namespace sorvane::web {
namespace {

TEST(Adresses, Boucle) {
  const std::vector<std::pair<std::string, bool>> cas = {
      {"127.0.0.1:8099", true},  {"127.4.5.6:80", true},     {"127.0.0.1", true},       {"[::1]:8099", true},
      {"::1", true},             {"localhost:8099", true},   {"localhost", true},       {"LOCALHOST:8099", false},
      {"0.0.0.0:8099", false},   {":8099", false},           {"[::]:8099", false},      {"*:8099", false},
      {"", false},               {"192.168.1.10:8099", false}, {"serveur-fichiers:8099", false},
      {"128.0.0.1:80", false},   {"[::ffff:127.0.0.1]:80", true},
  };
  for (const auto& [adresse, attendu] : cas) EXPECT_EQ(Boucle(adresse), attendu) << adresse;
}

// The same kind of text, read as a Host header: case no longer counts, and
// "localhost.evil.example" shows that the name must match whole, not by its beginning.
TEST(Adresses, HoteLocal) {
  const std::vector<std::pair<std::string, bool>> cas = {
      {"localhost", true},  {"LOCALHOST:8099", true}, {"LocalHost", true},      {"127.0.0.1:8099", true},
      {"[::1]:8099", true}, {"::1", true},            {"127.9.9.9", true},      {"evil.example", false},
      {"evil.example:8099", false}, {"", false},      {"10.0.0.1:8099", false}, {"localhost.evil.example", false},
  };
  for (const auto& [hote, attendu] : cas) EXPECT_EQ(hoteLocal(hote), attendu) << hote;
}

TEST(Adresses, AdresseDe) {
  struct Cas {
    std::string distant, proxy, xff, attendu;
  };
  // Columns: the peer, the named proxy, the X-Forwarded-For value, the address expected. The
  // peer's port differs from anything in the proxy column, since only addresses are compared.
  const std::vector<Cas> cas = {
      {"127.0.0.1:5000", "", "", "127.0.0.1"},
      // Without a named proxy, or from a peer that is not it, the header is never believed.
      {"127.0.0.1:5000", "", "203.0.113.7", "127.0.0.1"},
      {"[::1]:5000", "", "198.51.100.2", "::1"},
      {"127.0.0.1:5000", "10.0.0.9", "203.0.113.7", "127.0.0.1"},
      {"192.168.1.20:5000", "127.0.0.1", "203.0.113.7", "192.168.1.20"},
      {"192.168.1.20", "", "", "192.168.1.20"},
      {"[2001:db8::1]:443", "", "203.0.113.7", "2001:db8::1"},
      // From the named proxy: its last hop, parsed as an address.
      {"127.0.0.1:5000", "127.0.0.1", " 203.0.113.7 , 10.0.0.1 ", "10.0.0.1"},
      {"127.0.0.1:5000", "127.0.0.1", "198.51.100.2", "198.51.100.2"},
      {"10.0.0.9:5000", "10.0.0.9", "2001:DB8::0:1", "2001:db8::1"},
      {"[::ffff:10.0.0.9]:5000", "10.0.0.9", "[2001:db8::2]", "2001:db8::2"},
      {"[::1]:5000", "::1", "::ffff:192.0.2.4", "192.0.2.4"},
      // Anything but an address in the last hop leaves the peer's.
      {"127.0.0.1:5000", "127.0.0.1", "203.0.113.77 (serveur interne) ; connexion réussie", "127.0.0.1"},
      {"127.0.0.1:5000", "127.0.0.1", "203.0.113.7, ", "127.0.0.1"},
      {"127.0.0.1:5000", "127.0.0.1", "203.0.113.7:8080", "127.0.0.1"},
      {"127.0.0.1:5000", "127.0.0.1", "", "127.0.0.1"},
  };
  for (const auto& c : cas) {
    Requete r;
    r.distant = c.distant;
    r.proxy = c.proxy;
    // An empty value leaves the header out altogether, which is the case of a proxy that sends
    // none.
    if (!c.xff.empty()) r.message.set("X-Forwarded-For", c.xff);
    EXPECT_EQ(adresseDe(r), c.attendu) << c.distant << " / " << c.proxy << " / " << c.xff;
  }
  // A proxy that adds its own line: the last line's last hop counts.
  Requete r;
  r.distant = "127.0.0.1:5000";
  r.proxy = "127.0.0.1";
  // insert adds a second line where set would replace the first; the two spellings of the name
  // check that case does not count.
  r.message.insert("X-Forwarded-For", "198.51.100.1");
  r.message.insert("x-forwarded-for", "198.51.100.2, 198.51.100.3");
  EXPECT_EQ(adresseDe(r), "198.51.100.3");
}

// Either sign is enough: the proxy's header, in any case, or a connection that is itself TLS.
TEST(Adresses, Https) {
  Requete r;
  EXPECT_FALSE(https(r));
  r.message.set("X-Forwarded-Proto", "HTTPS");
  EXPECT_TRUE(https(r));
  Requete t;
  t.tls = true;
  EXPECT_TRUE(https(t));
}

TEST(Jeton, QuatreGroupesDeSix) {
  auto a = NouveauJeton();
  auto b = NouveauJeton();
  ASSERT_TRUE(a && b);
  // Two tokens in a row must differ; with 120 random bits, an equal pair would mean the source is
  // not being read.
  EXPECT_NE(*a, *b);
  for (const auto& j : {*a, *b}) {
    // Four groups of six characters and three dashes: 24 + 3 = 27.
    ASSERT_EQ(j.size(), 27u) << j;
    for (std::size_t i = 0; i < j.size(); ++i) {
      // Groups and dashes repeat every seven characters, so the dashes fall at positions 6, 13 and
      // 20.
      if (i % 7 == 6) {
        EXPECT_EQ(j[i], '-') << j;
      } else {
        EXPECT_TRUE((j[i] >= 'a' && j[i] <= 'z') || (j[i] >= '2' && j[i] <= '7')) << j;
      }
    }
  }
}

TEST(Routes, OuvertesSansSession) {
  for (auto c : {"/", "/static/app.js", "/static/", "/api/moi", "/api/connexion", "/api/deconnexion", "/api/mdp/oubli",
                 "/api/mdp/nouveau", "/api/google/debut", "/api/google/code", "/api/connexion/code",
                 "/api/connexion/code/demande", "/api/invitation/accepter"})
    EXPECT_TRUE(routeOuverte(c)) << c;
  // Near misses of open paths: "/static" lacks the final slash and "/api/moi/" has one too many,
  // so neither is open.
  for (auto c : {"/api/etat", "/api/rapport", "/static", "/api/moi/", "/api/comptes", "/nope"})
    EXPECT_FALSE(routeOuverte(c)) << c;
}

// Each pattern gets its own body limit, used here as a mark of which one was chosen. The handlers
// are null because the test looks routes up without calling them.
TEST(Routes, LongueurDeChaqueMotif) {
  Routes t;
  t.ajouter("/", 0, nullptr);
  t.ajouter("/static/", 1, nullptr);
  t.ajouter("/api/etat", 2, nullptr);
  t.ajouter("/static/special", 3, nullptr);
  EXPECT_EQ(t.trouver("/api/etat")->plafond, 2u);
  // A pattern without a final slash matches only itself, so "/api/etat/" falls back to "/", whose
  // mark is 0.
  EXPECT_EQ(t.trouver("/api/etat/")->plafond, 0u);
  EXPECT_EQ(t.trouver("/static/a/b.css")->plafond, 1u);
  // Both "/static/" and "/static/special" fit this path, and the longer one wins.
  EXPECT_EQ(t.trouver("/static/special")->plafond, 3u);
  EXPECT_EQ(t.trouver("/nope")->plafond, 0u);
  Routes vide;
  // Without a "/" pattern nothing catches the rest, and the result is null.
  EXPECT_EQ(vide.trouver("/x"), nullptr);
}

// ---- Assembly

class Assemblage : public Console {};

// A row can break two rules at once to fix which refusal comes first: "pa\"ie" is both unknown and
// without read-only mode, and the unknown role is what gets reported.
TEST_F(Assemblage, RefusDansLOrdre) {
  struct Cas {
    std::string adresse, installation, role;
    bool lecture;
    std::string attendu;  // empty: built
  };
  const std::vector<Cas> cas = {
      {"0.0.0.0:8099", "/etc/sorvane", "", false, "mode installation : écoute limitée à la boucle locale, 0.0.0.0:8099 refusé"},
      {":8099", "/etc/sorvane", "", false, "mode installation : écoute limitée à la boucle locale, :8099 refusé"},
      {"127.0.0.1:8099", "/etc/sorvane", "", false, ""},
      {"[::1]:8099", "/etc/sorvane", "", false, ""},
      {"localhost:8099", "/etc/sorvane", "", false, ""},
      {"0.0.0.0:8099", "", "", false, ""},
      {"127.0.0.1:8099", "", "direction", false, "--role-demo exige --lecture-seule"},
      {"127.0.0.1:8099", "", "patron", true, "rôle de démonstration inconnu \"patron\""},
      {"127.0.0.1:8099", "", "pa\"ie", false, "rôle de démonstration inconnu \"pa\\\"ie\""},
      {"127.0.0.1:8099", "", "admin", true, ""},
      {"127.0.0.1:8099", "", "choix", true, ""},
  };
  for (const auto& c : cas) {
    Options o;
    o.Adresse = c.adresse;
    o.Installation = c.installation;
    if (!c.installation.empty()) o.JetonInstallation = "abcdef-ghijkl-mnopqr-stuvwx";
    o.RoleDemo = c.role;
    o.Lecture = c.lecture;
    auto s = construire(*index_, o);
    if (c.attendu.empty()) {
      EXPECT_TRUE(s) << c.adresse << " " << c.role << ": " << (s ? "" : s.error().message());
    } else {
      // ASSERT and not EXPECT: a console built by mistake has no error to read on the next line.
      ASSERT_FALSE(s) << c.adresse << " " << c.role;
      EXPECT_EQ(s.error().message(), c.attendu);
    }
  }
}

TEST_F(Assemblage, PolitiqueEtCloisonnement) {
  // The empty policy (threshold 0) gives the built-in one and its partition.
  auto s = construire(*index_, Options{});
  ASSERT_TRUE(s);
  // Options{} carries an empty policy, so the name can only come from the built-in one.
  EXPECT_EQ((*s)->politique.Nom, rules::PolitiqueParDefaut().Nom);
  // Shows that the built-in partition is really loaded: the role "lecture" does not open "paie".
  EXPECT_FALSE((*s)->cloison.Ouvre("lecture", "paie"));
  EXPECT_TRUE((*s)->taches);

  // An unknown category of the partition is the loader's own failure.
  Options o;
  // Starts from the valid built-in policy, so the added category is the only possible cause of the
  // refusal.
  o.Politique = rules::PolitiqueParDefaut();
  o.Politique.Cloisonnement["inconnue"] = {"direction"};
  // The loader is asked directly for its message, so the test follows its wording instead of
  // copying it.
  auto attendu = comptes::Charger(o.Politique.Cloisonnement);
  ASSERT_FALSE(attendu);
  auto r = construire(*index_, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), attendu.error().message());

  // A given registry is the one the handlers use.
  Options avec;
  avec.Taches = std::make_shared<taches::Registre>();
  auto t = construire(*index_, avec);
  ASSERT_TRUE(t);
  // Compares pointers: it must be the same registry, not an equal one, for both sides to see the
  // same tasks.
  EXPECT_EQ((*t)->taches, avec.Taches);
}

TEST_F(Assemblage, ServirRefuseEtFermeLEcoute) {
  auto e = EcouterTCP("127.0.0.1:0");
  ASSERT_TRUE(e);
  // The test keeps its own share of the listener, to question it after Servir has returned.
  std::shared_ptr<Ecoute> ecoute = std::move(*e);
  Options o;
  o.Ecoute = ecoute;
  // Read-only mode is left off on purpose: that makes the assembly refuse before anything is
  // served.
  o.RoleDemo = "direction";
  auto r = Servir(*index_, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "--role-demo exige --lecture-seule");
  EXPECT_FALSE(ecoute->Accepter());  // closed
}

// ---- Guards on a running console

// Test routes: one echoing the reader, one taking a JSON body of at most 4096 bytes.
void routesEssai(serveur& s) {
  // One handler serves three paths because the guards treat them differently: "/api/lecteur" needs
  // a session once accounts exist, "/api/moi" is open, and "/api/rapport" is subject to
  // refusRapport. It holds the console by reference, so the console must outlive its routes.
  auto lire = [&s](Reponse& w, Requete& r) {
    lecteur l = s.lecteurDe(r);
    // ordered_json keeps the keys in this order, which lets the tests compare the whole body as
    // text.
    envoyer(w, nlohmann::ordered_json{{"mode", l.mode}, {"role", l.role}, {"tout", l.vue.Tout}});
  };
  s.route("/api/lecteur", kSansCorps, lire);
  s.route("/api/rapport", kSansCorps, lire);
  s.route("/api/moi", kSansCorps, lire);
  s.route("/api/essai", 4096, [](Reponse& w, Requete& r) {
    if (r.tropLong) return refuser(w, 400, "corps trop long");
    // Echoes the size received: the body "{}" gives {"recu":2}.
    envoyer(w, nlohmann::ordered_json{{"recu", r.corps().size()}});
  });
}

class Gardes : public Console {};

TEST_F(Gardes, CheminsInconnusEtInstallation) {
  demarrer();
  for (auto chemin : {"/nope", "/api/nope", "/index.html"}) {
    Lu r = client().demander(requete("GET", chemin));
    EXPECT_EQ(r.statut, 404) << chemin;
    EXPECT_EQ(r.corps, "404 page not found\n");
    EXPECT_EQ(r.entete("Content-Type"), "text/plain; charset=utf-8");
    // The security headers are expected on a 404 as well, not only on the answers of known routes.
    verifierEntetes(r);
  }
  for (auto m : {"GET", "POST"}) {
    // The JSON type is there for the POST, which the write check would otherwise refuse with 403.
    Lu r = client().demander(requete(m, "/api/installation", "Content-Type: application/json\r\n", "{}"));
    EXPECT_EQ(r.statut, 200) << m;
    EXPECT_EQ(r.corps, "{\"installation\":false}\n");
    EXPECT_EQ(r.entete("Content-Type"), "application/json; charset=utf-8");
    verifierEntetes(r);
  }
}

TEST_F(Gardes, HoteDUneConsoleEnBoucle) {
  demarrer();
  Lu refus = client().demander(requete("GET", "/api/installation", "", "", true, "evil.example"));
  EXPECT_EQ(refus.statut, 403);
  EXPECT_EQ(refus.corps, "hôte refusé\n");
  verifierEntetes(refus);
  // The port in the Host header is not compared: 8099 passes although the system chose the real
  // one.
  Lu pris = client().demander(requete("GET", "/api/installation", "", "", true, "LOCALHOST:8099"));
  EXPECT_EQ(pris.statut, 200);
}

TEST_F(Gardes, HoteLibreHorsBoucle) {
  // A console listening beyond the machine does not test the host (its address is not loopback).
  auto e = EcouterTCP("0.0.0.0:0");
  ASSERT_TRUE(e);
  demarrer({}, {}, {}, std::move(*e));
  Lu r = client().demander(requete("GET", "/api/installation", "", "", true, "serveur.example:8099"));
  EXPECT_EQ(r.statut, 200);
}

TEST_F(Gardes, EcrituresJSONDeLaMemeOrigine) {
  demarrer({}, {}, routesEssai);
  // The real port is needed because the last row sends it in Origin, and the check compares host
  // and port together.
  const std::string hote = "127.0.0.1:" + std::to_string(port_);
  struct Cas {
    std::string entetes;
    int statut;
    std::string corps;
  };
  const std::vector<Cas> cas = {
      {"Content-Type: text/plain\r\n", 403, "corps JSON attendu\n"},
      {"", 403, "corps JSON attendu\n"},
      {"Content-Type: application/jsonx\r\n", 403, "corps JSON attendu\n"},
      {"Content-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n", 403, "demande venue d'une autre origine\n"},
      {"Content-Type: application/json\r\nSec-Fetch-Site: same-site\r\n", 403, "demande venue d'une autre origine\n"},
      {"Content-Type: application/json\r\nOrigin: http://evil\r\n", 403, "demande venue d'une autre origine\n"},
      {"Content-Type: application/json\r\nOrigin: null\r\n", 403, "demande venue d'une autre origine\n"},
      {"Content-Type: application/json\r\n", 200, "{\"recu\":2}\n"},
      {"Content-Type: Application/JSON; charset=utf-8\r\n", 200, "{\"recu\":2}\n"},
      {"Content-Type: application/json\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://evil\r\n", 200, "{\"recu\":2}\n"},
      {"Content-Type: application/json\r\nSec-Fetch-Site: none\r\n", 200, "{\"recu\":2}\n"},
      {"Content-Type: application/json\r\nOrigin: HTTP://" + hote + "\r\n", 200, "{\"recu\":2}\n"},
  };
  for (const auto& c : cas) {
    Lu r = client().demander(requete("POST", "/api/essai", c.entetes, "{}", true, hote));
    EXPECT_EQ(r.statut, c.statut) << c.entetes;
    EXPECT_EQ(r.corps, c.corps) << c.entetes;
    // Refusals made before the route is reached must carry the headers too.
    verifierEntetes(r);
  }
  // Reads are not write-checked.
  EXPECT_EQ(client().demander(requete("GET", "/api/lecteur", "Sec-Fetch-Site: cross-site\r\n")).statut, 200);
}

// Gives the whole header line, ready to join to others. The encoder is written here so that the
// decoder under test is not checked against itself.
std::string basique(const std::string& utilisateur, const std::string& mdp) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = utilisateur + ":" + mdp, r;
  // Three bytes become four characters; missing bytes count as zero and show as '='. "x:" is 0x78
  // 0x3A and gives "eDo=".
  for (std::size_t i = 0; i < s.size(); i += 3) {
    std::uint32_t x = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) x |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) x |= static_cast<unsigned char>(s[i + 2]);
    r += k[(x >> 18) & 63];
    r += k[(x >> 12) & 63];
    r += i + 1 < s.size() ? k[(x >> 6) & 63] : '=';
    r += i + 2 < s.size() ? k[x & 63] : '=';
  }
  return "Authorization: Basic " + r + "\r\n";
}

TEST_F(Gardes, MotDePasseSansCompteEtPuisCompte) {
  Options o;
  o.Jeton = "abcdef-ghijkl";
  demarrer(o, {}, routesEssai);
  for (auto entete : {std::string(), basique("x", "abcdef-ghijk"), basique("x", "abcdef-ghijklm"),
                      basique("x", "abcdef-ghijkL"), basique("abcdef-ghijkl", ""), std::string("Authorization: Basic !!\r\n")}) {
    Lu r = client().demander(requete("GET", "/api/lecteur", entete));
    EXPECT_EQ(r.statut, 401) << entete;
    EXPECT_EQ(r.corps, "mot de passe requis\n");
    EXPECT_EQ(r.entete("WWW-Authenticate"), "Basic realm=\"Sorvane\", charset=\"UTF-8\"");
    verifierEntetes(r);
  }
  // The user name is free: empty, with spaces or "admin", it changes neither the access nor the
  // role.
  for (auto nom : {"", "n'importe qui", "admin"}) {
    Lu r = client().demander(requete("GET", "/api/lecteur", basique(nom, "abcdef-ghijkl")));
    EXPECT_EQ(r.statut, 200) << nom;
    EXPECT_EQ(r.corps, "{\"mode\":\"jeton\",\"role\":\"\",\"tout\":true}\n");
    verifierEntetes(r);
  }

  // The first account switches the running console to accounts, without basic challenge.
  ASSERT_TRUE(index_->AjouterCompte("alice", "admin", ""));
  // The right console password no longer opens anything once an account exists.
  Lu ferme = client().demander(requete("GET", "/api/lecteur", basique("x", "abcdef-ghijkl")));
  EXPECT_EQ(ferme.statut, 401);
  EXPECT_EQ(ferme.corps, "{\"erreur\":\"connexion requise\",\"mode\":\"compte\"}\n");
  EXPECT_EQ(ferme.entete("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(ferme.a("WWW-Authenticate"));
  verifierEntetes(ferme);
  // An open route answers without a session, but its reader has no role and no total view.
  Lu ouvert = client().demander(requete("GET", "/api/moi"));
  EXPECT_EQ(ouvert.statut, 200);
  EXPECT_EQ(ouvert.corps, "{\"mode\":\"compte\",\"role\":\"\",\"tout\":false}\n");
  // The page itself stays reachable, or nobody could get to the sign-in form.
  Lu page = client().demander(requete("GET", "/"));
  EXPECT_EQ(page.statut, 200);
  EXPECT_FALSE(page.a("WWW-Authenticate"));
}

// Wrong console passwords count under the address rule of the sign-in form.
TEST_F(Gardes, MotDePasseDeConsoleFreine) {
  Options o;
  o.Jeton = "abcdef-ghijkl";
  demarrer(o, {}, routesEssai);
  const std::string ici = "X-Forwarded-For: 192.0.2.9\r\n";
  std::map<unsigned, int> statuts;
  // Each guess is a new connection with a different password, so neither the connection nor a
  // repeated password can explain the count.
  for (int i = 0; i < 300; ++i)
    ++statuts[client().demander(requete("GET", "/api/lecteur", ici + basique("x", "essai-" + std::to_string(i)))).statut];
  // The first five guesses are compared and refused; the other 295 are stopped before the
  // comparison.
  EXPECT_EQ(statuts[401], 5);
  EXPECT_EQ(statuts[429], 295);

  // The right password is stopped as well: the hold is tested before the password.
  Lu bloque = client().demander(requete("GET", "/api/lecteur", ici + basique("x", "abcdef-ghijkl")));
  EXPECT_EQ(bloque.statut, 429);
  const std::string debut = "{\"erreur\":\"trop d'essais : réessayez après ";
  // The hour varies, so only its shape is checked: five bytes such as 14:05, then three for the
  // closing quote, the brace and the line feed. That makes 8, with the colon at position 2.
  EXPECT_TRUE(bloque.corps.starts_with(debut) && bloque.corps.size() == debut.size() + 8 && bloque.corps[debut.size() + 2] == ':')
      << bloque.corps;
  const long attente = std::stol(bloque.entete("Retry-After"));
  EXPECT_GE(attente, 1);
  EXPECT_LE(attente, 901);
  // A held-off address gets no challenge, so the browser does not ask for the password again.
  EXPECT_FALSE(bloque.a("WWW-Authenticate"));
  verifierEntetes(bloque);

  // Without credentials the browser still gets its prompt; another address still gets in.
  EXPECT_EQ(client().demander(requete("GET", "/api/lecteur", ici)).statut, 401);
  EXPECT_EQ(client().demander(requete("GET", "/api/lecteur", "X-Forwarded-For: 192.0.2.10\r\n" + basique("x", "abcdef-ghijkl"))).statut,
            200);
}

TEST_F(Gardes, LibreSansMotDePasse) {
  demarrer({}, {}, routesEssai);
  Lu r = client().demander(requete("GET", "/api/lecteur"));
  EXPECT_EQ(r.corps, "{\"mode\":\"libre\",\"role\":\"\",\"tout\":true}\n");
  Lu rapport = client().demander(requete("GET", "/api/rapport"));
  // The total view closes no category, so the report is open to a console without a password.
  EXPECT_EQ(rapport.statut, 200);
}

TEST_F(Gardes, DemonstrationAuChoix) {
  Options o;
  o.RoleDemo = "choix";
  o.Lecture = true;
  // The demonstration can have a console password too, and it is asked for before the role
  // matters.
  o.Jeton = "secret";
  demarrer(o, {}, routesEssai);
  const std::string mdp = basique("", "secret");
  EXPECT_EQ(client().demander(requete("GET", "/api/lecteur")).statut, 401);
  struct Cas {
    std::string cookie, role;
  };
  // "admin" cannot be chosen and "patron" does not exist, so both fall back to "direction", as
  // does the absence of a cookie.
  for (const auto& c : std::vector<Cas>{{"admin", "direction"}, {"paie", "paie"}, {"", "direction"},
                                        {"patron", "direction"}, {"lecture", "lecture"}}) {
    // Another cookie comes first, to check that the role is found by its name and not by its
    // place.
    std::string e = mdp + (c.cookie.empty() ? "" : "Cookie: autre=1; sorvane_role_demo=" + c.cookie + "\r\n");
    Lu r = client().demander(requete("GET", "/api/lecteur", e));
    EXPECT_EQ(r.corps, "{\"mode\":\"demo\",\"role\":\"" + c.role + "\",\"tout\":false}\n") << c.cookie;
  }
  // The report is refused to a role whose view closes a category, whatever the method.
  Lu refus = client().demander(requete("GET", "/api/rapport", mdp + "Cookie: sorvane_role_demo=lecture\r\n"));
  EXPECT_EQ(refus.statut, 403);
  EXPECT_EQ(refus.corps, "réservé aux rôles qui ouvrent toutes les catégories protégées\n");
  verifierEntetes(refus);
  // The JSON type gets this POST past the write check, which also answers 403 and would hide the
  // refusal tested here.
  Lu post = client().demander(
      requete("POST", "/api/rapport", mdp + "Content-Type: application/json\r\nCookie: sorvane_role_demo=lecture\r\n", "{}"));
  EXPECT_EQ(post.statut, 403);
  EXPECT_EQ(client().demander(requete("GET", "/api/rapport", mdp)).statut, 200);  // direction
}

TEST_F(Gardes, SansLecteurAttacheLibreEtTotal) {
  // A bare request reads as mode "libre" with the total view.
  Requete r;
  EXPECT_FALSE(r.lu);
  // A bare console, neither assembled by construire nor served: its methods are called directly,
  // with no guard before them.
  serveur s(*index_);
  lecteur l = s.lecteurDe(r);
  EXPECT_EQ(l.mode, "libre");
  EXPECT_TRUE(l.vue.Tout);
  EXPECT_TRUE(administre(l));
  // The same role "admin" administers in mode "compte" but not in mode "demo"; in mode "compte",
  // "direction" does not.
  EXPECT_FALSE(administre(lecteur{"demo", "", 0, "admin", {}}));
  EXPECT_TRUE(administre(lecteur{"compte", "a", 1, "admin", {}}));
  EXPECT_FALSE(administre(lecteur{"compte", "a", 1, "direction", {}}));
  EXPECT_FALSE(s.sessionDe(r));
}

TEST_F(Gardes, RacinesAnalyseesGardeLaListeSiLaLectureEchoue) {
  serveur s(*index_);
  // This read succeeds with an empty list, which is then cached like any other.
  EXPECT_TRUE(s.racinesAnalysees().empty());  // before the first analysis
  // Zero turns the cache off; otherwise the empty list just read could still be returned after the
  // analyses below.
  s.dureeRacines = std::chrono::seconds(0);
  ASSERT_TRUE(index_->OuvrirAnalyse("/srv/partage", false, false));
  ASSERT_TRUE(index_->OuvrirAnalyse("/srv/partage/compta", false, false));
  // The most recently opened analysis comes first.
  EXPECT_EQ(s.racinesAnalysees(), (std::vector<std::string>{"/srv/partage/compta", "/srv/partage"}));
  // The deepest root counts: the level is taken under "/srv/partage/compta", where the shorter
  // root would have given "/srv/partage/compta" itself.
  EXPECT_EQ(s.premierNiveau("/srv/partage/compta/2019/paie"), "/srv/partage/compta/2019");
  // A failing read keeps the last list.
  ASSERT_TRUE(index_->DB().executer("ALTER TABLE analyses RENAME COLUMN racine TO autre;"));
  // With the column renamed the query fails, and the cache is off, so this list can only be the
  // one kept from the last good read.
  EXPECT_EQ(s.racinesAnalysees(), (std::vector<std::string>{"/srv/partage/compta", "/srv/partage"}));
  // A view carries them.
  comptes::Vue v = s.vuePour("lecture");
  EXPECT_EQ(v.Role, "lecture");
  EXPECT_FALSE(v.Tout);
  // The view is made while the read still fails, so it carries the two kept roots.
  EXPECT_EQ(v.Racines.size(), 2u);
}

}  // namespace
}  // namespace sorvane::web
