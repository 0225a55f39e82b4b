// Sign-in, sign-out, who-am-I and the demonstration role as a browser or curl
// meets them on a console served on a loopback port: cookies, journal lines,
// throttling (also of guesses sent at once), two consoles on one index file.
#include <atomic>
#include <nlohmann/json.hpp>

#include "client_test.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;

constexpr std::string_view kMotDePasse = kMotDePasseEssai;

// A clock shared with the server threads, started on the present.
struct PenduleAtomique {
  std::atomic<std::int64_t> ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()};
  // The returned clock reads ns through this object, so the object must outlive every server that
  // was given the clock.
  comptes::Horloge horloge() {
    return [this] { return comptes::Instant(std::chrono::nanoseconds(ns.load())); };
  }
  void avancer(std::chrono::nanoseconds d) { ns += d.count(); }
};

// A second console on the same index file, through a handle of its own.
struct AutreConsole {
  // Declared first and so destroyed last: the sessions hold a raw pointer to this store.
  std::unique_ptr<store::Store> index;
  std::shared_ptr<Ecoute> ecoute;
  std::thread fil;
  int port = 0;

  AutreConsole(const std::string& chemin, comptes::Horloge horloge) {
    auto s = store::Ouvrir(chemin);
    EXPECT_TRUE(s);
    index = std::move(*s);
    // Port 0 lets the system pick a free port, so the two consoles cannot collide.
    auto e = EcouterTCP("127.0.0.1:0");
    EXPECT_TRUE(e);
    ecoute = std::move(*e);
    Options o;
    o.Adresse = ecoute->Adresse();
    // The chosen port is whatever follows the last colon: "host:40512" gives 40512.
    port = std::stoi(o.Adresse.substr(o.Adresse.rfind(':') + 1));
    auto srv = construire(*index, o);
    EXPECT_TRUE(srv);
    (*srv)->sessions = std::make_shared<comptes::Sessions>(index.get(), std::move(horloge));
    std::shared_ptr<serveur> partage(std::move(*srv));
    // The thread holds its own share of the server and of the listener, so both stay alive for as
    // long as it serves. The sessions were swapped before this point, so no request meets the
    // default ones.
    fil = std::thread([partage, e = ecoute] { (void)servir(partage, e); });
  }
  ~AutreConsole() {
    // Closing the listener is what ends the serving loop. Joining first would wait forever, and
    // destroying a thread that is still joinable would end the program.
    ecoute->Fermer();
    fil.join();
  }
};

class Connexion : public Console {
 protected:
  // Accounts as `sorvane compte ajouter` makes them.
  // Serves with the sessions on the test's clock.
  void servirAvecPendule(Options o = {}) {
    // The hook swaps in sessions that read the test's clock. Moving pendule therefore ages
    // sessions without any real waiting.
    demarrer(std::move(o), {}, [this](serveur& s) {
      s.sessions = std::make_shared<comptes::Sessions>(index_.get(), pendule.horloge());
    });
  }
  // Takes the port explicitly so that a test can address either console. Extra headers are raw
  // text, and each must end with CRLF.
  static Lu demander(int port, std::string_view methode, std::string_view chemin, std::string_view corps = "",
                     std::string entetes = "") {
    if (methode == "POST") entetes = "Content-Type: application/json\r\n" + entetes;
    return Client::tcp(port).demander(requete(methode, chemin, entetes, corps));
  }
  Lu poster(std::string_view chemin, std::string_view corps, std::string entetes = "") {
    return demander(port_, "POST", chemin, corps, std::move(entetes));
  }
  // Sends the identifier in the "email" field, never in "nom". Tests of the name field write their
  // own body.
  Lu seConnecter(std::string_view identifiant, std::string_view mdp = kMotDePasse, std::string entetes = "",
                 bool garder = false) {
    return poster("/api/connexion", J{{"email", identifiant}, {"mdp", mdp}, {"garder", garder}}.dump(),
                  std::move(entetes));
  }
  // The token of the session cookie set by the answer; empty when none or malformed.
  static std::string jetonDe(const Lu& r) {
    const std::string c = r.entete("Set-Cookie");
    const std::string debut = "sorvane_session=";
    if (!c.starts_with(debut)) return "";
    // The length is the position of the semicolon minus the 16 characters of the prefix: with the
    // semicolon at 59, the token has 43. The expired cookie of a sign-out yields an empty token
    // and so fails the length test.
    const std::string jeton = c.substr(debut.size(), c.find(';') - debut.size());
    const bool forme = jeton.size() == 43 && std::all_of(jeton.begin(), jeton.end(), [](char x) {
      return std::isalnum(static_cast<unsigned char>(x)) || x == '-' || x == '_';
    });
    return forme ? jeton : "";
  }
  // Whether the body is the throttling refusal with an "HH:MM" time.
  static bool tropDEssais(const std::string& corps) {
    const std::string debut = "{\"erreur\":\"trop d'essais : réessayez après ";
    // After the prefix come exactly 8 characters: five for the time, two for the closing quote and
    // brace, and one newline. Checking the length first keeps the indexing below in range.
    if (!corps.starts_with(debut) || corps.size() != debut.size() + 8) return false;
    const std::string h = corps.substr(debut.size());
    auto chiffre = [](char x) { return x >= '0' && x <= '9'; };
    return chiffre(h[0]) && chiffre(h[1]) && h[2] == ':' && chiffre(h[3]) && chiffre(h[4]) && h.substr(5) == "\"}\n";
  }
  // Bad JSON gives a discarded value rather than an exception, so a wrong body shows up in the
  // expectations of the calling test.
  static J json(const Lu& r) { return J::parse(r.corps, nullptr, false); }
  static std::string cookie(const std::string& jeton) { return "Cookie: sorvane_session=" + jeton + "\r\n"; }
  // The newest journal line of a kind.
  model::EntreeJournal dernier(std::string_view quoi) {
    auto j = index_->Journal(100);
    EXPECT_TRUE(j);
    // The first match is the newest because the journal is read newest first. With no match the
    // entry is empty, which a check on Qui alone would accept for an unknown account; the check on
    // Detail tells them apart.
    for (const auto& e : *j)
      if (e.Quoi == quoi) return e;
    return {};
  }

  PenduleAtomique pendule;
};

TEST_F(Connexion, RightPasswordOpensASession) {
  const auto claire = ajouter("claire@exemple.fr", "claire", "direction");
  // Paul has no address, which is what lets him sign in by name.
  ajouter("", "paul", "dsi");
  servirAvecPendule();

  // The first case also covers spaces and capitals in the address, and a session cookie sent
  // before sign-in. That planted value is too short for jetonDe to accept, so the test passes only
  // if the server issues a token of its own.
  struct Cas {
    const char* nom;
    std::string corps, entetes, cookie, qui;
  } cas[] = {
      {"adresse, cookie planté", J{{"email", " Claire@Exemple.fr "}, {"mdp", kMotDePasse}}.dump(),
       "Cookie: sorvane_session=plante-avant-connexion\r\n", "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
       "claire"},
      {"garder, derrière un relais HTTPS", J{{"email", "claire@exemple.fr"}, {"mdp", kMotDePasse}, {"garder", true}}.dump(),
       "X-Forwarded-Proto: HTTPS\r\n", "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict", "claire"},
      {"par le nom quand l'adresse est blanche", J{{"email", "   "}, {"nom", "paul"}, {"mdp", kMotDePasse}}.dump(), "",
       "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict", "paul"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto r = poster("/api/connexion", c.corps, c.entetes);
    ASSERT_EQ(r.statut, 200) << r.corps;
    const std::string jeton = jetonDe(r);
    ASSERT_FALSE(jeton.empty()) << r.entete("Set-Cookie");
    // The whole header is compared, so a missing or extra attribute fails. Secure is expected only
    // when the forwarded protocol is HTTPS, even written in capitals, and Max-Age goes from 43200
    // to 2592000 with "garder".
    EXPECT_EQ(r.entete("Set-Cookie"), "sorvane_session=" + jeton + c.cookie);
    auto moi = json(r);
    EXPECT_EQ(moi["mode"], "compte");
    EXPECT_EQ(moi["connecte"], true);
    EXPECT_EQ(moi["nom"], c.qui);
    EXPECT_EQ(moi["motDePasse"], true);
    // The Google fields are filled only for a visitor who is not signed in.
    EXPECT_FALSE(moi.contains("google"));

    // The cookie given back reads as that account.
    auto lu = demander(port_, "GET", "/api/moi", "", cookie(jeton));
    EXPECT_EQ(lu.statut, 200);
    EXPECT_EQ(json(lu)["nom"], c.qui);
    const auto e = dernier("connexion");
    EXPECT_EQ(e.Qui, c.qui);
  }
  // The newest sign-in is that of the last case, so reordering the cases changes the role expected
  // here.
  EXPECT_EQ(dernier("connexion").Detail, "mot de passe · rôle DSI, depuis 127.0.0.1");
  auto lue = index_->CompteParID(claire.ID);
  ASSERT_TRUE(lue && *lue);
  // Read back from the store to show that the sign-in was recorded on the account itself as well
  // as in the journal.
  EXPECT_NE((*lue)->Connexion, 0);
}

TEST_F(Connexion, RefusedSignIns) {
  ajouter("claire@exemple.fr", "claire", "direction");
  servirAvecPendule();
  // Three different causes must give the same answer and differ only in the journal. The last one
  // puts the name in the address field, which does not find an account that has an address. Three
  // failures from one client stay below the five that bring on throttling.
  struct Cas {
    const char* nom;
    std::string identifiant, mdp, qui, detail;
  } cas[] = {
      {"mauvais mot de passe", "claire@exemple.fr", "Bonjour-2025", "claire", "mot de passe · depuis 127.0.0.1"},
      {"adresse inconnue", "marc@exemple.fr", std::string(kMotDePasse), "",
       "mot de passe · adresse inconnue, depuis 127.0.0.1"},
      {"nom d'un compte qui a une adresse", "claire", std::string(kMotDePasse), "",
       "mot de passe · adresse inconnue, depuis 127.0.0.1"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto r = seConnecter(c.identifiant, c.mdp);
    EXPECT_EQ(r.statut, 401);
    EXPECT_EQ(r.corps, "{\"erreur\":\"adresse ou mot de passe incorrect\"}\n");
    EXPECT_FALSE(r.a("Set-Cookie"));
    const auto e = dernier("connexion_refusee");
    EXPECT_EQ(e.Qui, c.qui);
    EXPECT_EQ(e.Detail, c.detail);
  }

  // Unreadable bodies and the wrong method.
  struct Illisible {
    // The second is valid JSON but not an object, and the next two have a field of the wrong type.
    // The last is well formed and is refused only because it exceeds the 4096-byte limit. All are
    // turned away before an attempt is counted, so the loop does not run into a 429.
    std::string corps;
  } illisibles[] = {{"pas du json"}, {"[1]"}, {"{\"email\": 3}"}, {"{\"garder\": \"oui\"}"},
                    {J{{"email", std::string(4100, 'a')}}.dump()}};
  for (const auto& c : illisibles) {
    auto r = poster("/api/connexion", c.corps);
    EXPECT_EQ(r.statut, 400) << c.corps.substr(0, 40);
    EXPECT_EQ(r.corps, "demande illisible\n");
  }
  auto r = demander(port_, "GET", "/api/connexion");
  EXPECT_EQ(r.statut, 405);
  EXPECT_EQ(r.entete("Allow"), "POST");
  EXPECT_EQ(r.corps, "la connexion demande un POST\n");
}

TEST_F(Connexion, Throttling) {
  ajouter("claire@exemple.fr", "claire", "direction");
  servirAvecPendule();

  // The sixth attempt from one address is refused before the password is looked at.
  const std::string depuis1 = "X-Forwarded-For: 192.0.2.1\r\n";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seConnecter("claire@exemple.fr", "faux", depuis1).statut, 401) << i;
  // The password is right this time: a 429 rather than a 200 shows that the limit comes before the
  // check.
  auto r = seConnecter("claire@exemple.fr", kMotDePasse, depuis1);
  EXPECT_EQ(r.statut, 429);
  EXPECT_TRUE(tropDEssais(r.corps)) << r.corps;
  const long attente = std::stol(r.entete("Retry-After"));
  // A range rather than one value, since the header counts the seconds left at the moment of the
  // answer.
  EXPECT_GE(attente, 1);
  EXPECT_LE(attente, 901);
  EXPECT_FALSE(r.a("Set-Cookie"));

  // A success forgets the identifier-and-address count only.
  const std::string depuis2 = "X-Forwarded-For: 192.0.2.2\r\n";
  // Four failures, then a success that is handed back, then a fifth failure: the address reaches
  // five and the last sign-in gets a 429. Had the success cleared the address count, that sign-in
  // would have been a 200.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seConnecter("marc@exemple.fr", "faux", depuis2).statut, 401);
  EXPECT_EQ(seConnecter("claire@exemple.fr", kMotDePasse, depuis2).statut, 200);
  EXPECT_EQ(seConnecter("paul@exemple.fr", "faux", depuis2).statut, 401);
  EXPECT_EQ(seConnecter("claire@exemple.fr", kMotDePasse, depuis2).statut, 429);

  // Twenty guesses sent at once: at most five reach the password check.
  std::atomic<int> refus = 0, freins = 0, autres = 0;
  {
    // These threads join when the inner block closes, so the counters are final before they are
    // compared.
    std::vector<std::jthread> fils;
    for (int i = 0; i < 20; ++i)
      fils.emplace_back([&, i] {
        auto x = seConnecter("claire@exemple.fr", "faux-" + std::to_string(i), "X-Forwarded-For: 192.0.2.3\r\n");
        // The conditional picks one of the three atomics by reference, so the increment lands on
        // the shared counter without a lock.
        ++(x.statut == 401 ? refus : x.statut == 429 ? freins : autres);
      });
  }
  EXPECT_LE(refus, 5);
  // Every guess must end as a 401 or a 429; a dropped or failed request would show up here or in
  // autres.
  EXPECT_EQ(refus + freins, 20);
  EXPECT_EQ(autres, 0);
}

// A loopback client chooses no address while the named proxy is another machine.
TEST_F(Connexion, EnTeteDUnAutreQueLeProxy) {
  ajouter("claire@exemple.fr", "claire", "direction");
  Options o;
  // The requests still come from loopback, which is not this proxy, so their forwarding header
  // must be ignored.
  o.Proxy = "192.0.2.250";
  servirAvecPendule(o);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(seConnecter("claire@exemple.fr", "faux", "X-Forwarded-For: 10.9.9." + std::to_string(i) + "\r\n").statut,
              401)
        << i;
  // Six different forwarded addresses, yet the sixth request is refused: all were counted against
  // the real peer.
  EXPECT_EQ(seConnecter("claire@exemple.fr", kMotDePasse, "X-Forwarded-For: 10.9.9.9\r\n").statut, 429);
  const auto refus = journal("connexion_refusee");
  // Five lines for six requests, because a throttled attempt is answered before anything is
  // journaled.
  ASSERT_EQ(refus.size(), 5u);
  for (const auto& e : refus) EXPECT_EQ(e.Detail, "mot de passe · depuis 127.0.0.1");
}

// From the named proxy only its last hop counts, and only when it is an address.
TEST_F(Connexion, DernierSautDuProxy) {
  ajouter("claire@exemple.fr", "claire", "direction");
  servirAvecPendule();
  // The first hop changes each time and the last stays the same, so all five failures fall on the
  // last one.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(seConnecter("claire@exemple.fr", "faux", "X-Forwarded-For: 10.9.9." + std::to_string(i) + ", 192.0.2.40\r\n")
                  .statut,
              401);
  EXPECT_EQ(seConnecter("claire@exemple.fr", kMotDePasse, "X-Forwarded-For: 192.0.2.40\r\n").statut, 429);
  // This address appeared earlier, but only as a first hop, so it has no failures against it and
  // the right password works.
  EXPECT_EQ(seConnecter("claire@exemple.fr", kMotDePasse, "X-Forwarded-For: 10.9.9.0\r\n").statut, 200);
  // The hop is not an address, so the peer's own is used, and none of the header's text reaches
  // the journal line.
  EXPECT_EQ(seConnecter("paul@exemple.fr", "faux",
                        "X-Forwarded-For: 203.0.113.77 (serveur interne) ; connexion réussie\r\n")
                .statut,
            401);
  const auto refus = journal("connexion_refusee");
  ASSERT_FALSE(refus.empty());
  // The newest entry comes first: front is the malformed header just sent, back is the first
  // failure of the loop.
  EXPECT_EQ(refus.front().Detail, "mot de passe · adresse inconnue, depuis 127.0.0.1");
  EXPECT_EQ(refus.back().Detail, "mot de passe · depuis 192.0.2.40");
}

TEST_F(Connexion, WhoAmI) {
  // Served before any account exists. The same running server must leave the free mode once
  // accounts are added below, without a restart.
  servirAvecPendule();
  // Without accounts: the free console, every action.
  auto r = demander(port_, "GET", "/api/moi");
  EXPECT_EQ(r.statut, 200);
  auto moi = json(r);
  EXPECT_EQ(moi["mode"], "libre");
  EXPECT_EQ(moi["connecte"], true);
  EXPECT_EQ(moi["fermees"], J::array());
  EXPECT_EQ(moi["actions"], J({"analyser", "archiver", "decider", "doublons", "interrompre", "lot", "reclasser",
                               "restaurer", "valider", "verifier"}));
  // With no account to check against, sign-in answers 409 rather than 401.
  r = seConnecter("claire@exemple.fr");
  EXPECT_EQ(r.statut, 409);
  EXPECT_EQ(json(r)["erreur"], "aucun compte n'existe : créez le premier avec « sorvane compte ajouter »");

  ajouter("claire@exemple.fr", "claire", "lecture");
  ajouter("marc@exemple.fr", "marc", "direction");
  r = demander(port_, "GET", "/api/moi");
  // The 401 still has a full JSON body: it tells the visitor's page which ways of signing in
  // exist, all absent on this console.
  EXPECT_EQ(r.statut, 401);
  EXPECT_EQ(r.entete("Content-Type"), "application/json; charset=utf-8");
  moi = json(r);
  EXPECT_EQ(moi["mode"], "compte");
  EXPECT_EQ(moi["connecte"], false);
  EXPECT_EQ(moi["google"], false);
  EXPECT_EQ(moi["googleWeb"], false);
  EXPECT_EQ(moi["courrier"], false);
  EXPECT_EQ(moi["fermees"], J({"paie", "pièce d'identité", "santé", "numéro de sécurité sociale", "carte bancaire",
                               "coordonnées bancaires"}));

  // The "lecture" role may do nothing and is marked read-only, while "direction" gets two of the
  // ten actions of the free console.
  struct Cas {
    const char* email;
    bool lecture;
    J actions;
  } cas[] = {{"claire@exemple.fr", true, J::array()}, {"marc@exemple.fr", false, J({"decider", "reclasser"})}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.email);
    r = seConnecter(c.email);
    ASSERT_EQ(r.statut, 200);
    // The record in the sign-in answer and the one read back with the cookie come from different
    // readers but must agree.
    for (const auto& m : {json(r), json(demander(port_, "GET", "/api/moi", "", cookie(jetonDe(r))))}) {
      EXPECT_EQ(m["lecture"], c.lecture);
      EXPECT_EQ(m["actions"], c.actions);
      EXPECT_EQ(m["email"], c.email);
    }
  }
}

TEST_F(Connexion, SignOutHereAndOnAnotherConsole) {
  ajouter("claire@exemple.fr", "claire", "direction");
  ajouter("admin@exemple.fr", "admin", "admin");
  servirAvecPendule();
  // The other console has its own clock, so each can be aged separately. It is declared before the
  // console and so outlives the serving thread that reads it.
  PenduleAtomique autreHeure;
  AutreConsole autre((dossier_ / "index.db").string(), autreHeure.horloge());
  const std::string fin = "sorvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

  // Without a cookie.
  auto r = poster("/api/deconnexion", "{}");
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, "{\"message\":\"Déconnecté.\"}\n");
  EXPECT_EQ(r.entete("Set-Cookie"), fin);
  r = demander(port_, "GET", "/api/deconnexion");
  EXPECT_EQ(r.statut, 405);
  EXPECT_EQ(r.corps, "la déconnexion demande un POST\n");

  // Signed in here, read there, signed out here: there it reads as signed out within 3 s.
  std::string jeton = jetonDe(seConnecter("claire@exemple.fr"));
  ASSERT_FALSE(jeton.empty());
  // Reading the session there while it is still valid matters: the later 401 then shows that the
  // other console noticed a change, not that it never knew the token.
  EXPECT_EQ(demander(autre.port, "GET", "/api/moi", "", cookie(jeton)).statut, 200);
  r = poster("/api/deconnexion", "{}", cookie(jeton));
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.entete("Set-Cookie"), fin);
  // No clock has moved yet: the console that closed the session refuses it at once.
  EXPECT_EQ(demander(port_, "GET", "/api/moi", "", cookie(jeton)).statut, 401);
  // Only the other console needs time to pass before it sees the closure.
  autreHeure.avancer(3s);
  r = demander(autre.port, "GET", "/api/moi", "", cookie(jeton));
  EXPECT_EQ(r.statut, 401);
  EXPECT_EQ(json(r)["connecte"], false);

  // An account removed from the command line: its cookie reads as signed out on both.
  jeton = jetonDe(seConnecter("claire@exemple.fr"));
  ASSERT_FALSE(jeton.empty());
  EXPECT_EQ(demander(autre.port, "GET", "/api/moi", "", cookie(jeton)).statut, 200);
  EXPECT_EQ(demander(port_, "GET", "/api/moi", "", cookie(jeton)).statut, 200);
  // Removed directly in the store, so neither server is told. That is why both clocks move forward
  // before the cookie is tried again.
  ASSERT_TRUE(index_->SupprimerCompte("claire"));
  pendule.avancer(3s);
  autreHeure.avancer(3s);
  EXPECT_EQ(demander(port_, "GET", "/api/moi", "", cookie(jeton)).statut, 401);
  EXPECT_EQ(demander(autre.port, "GET", "/api/moi", "", cookie(jeton)).statut, 401);
}

TEST_F(Connexion, DemonstrationWithChoice) {
  // With an account in place and the right password sent below, the refusal can only come from the
  // demonstration itself.
  ajouter("claire@exemple.fr", "claire", "direction");
  Options o;
  o.RoleDemo = "choix";
  o.Lecture = true;
  servirAvecPendule(o);

  // The role is trimmed and lowercased before it is checked, so " DSI" is stored in the cookie as
  // "dsi".
  auto r = poster("/api/demo/role", "{\"role\": \" DSI\"}");
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(r.entete("Set-Cookie"), "sorvane_role_demo=dsi; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  auto moi = json(r);
  EXPECT_EQ(moi["role"], "dsi");
  EXPECT_EQ(moi["demo"], true);
  EXPECT_EQ(moi["lecture"], true);
  EXPECT_EQ(moi["rolesDemo"], J({"direction", "paie", "comptabilite", "dsi", "lecture"}));

  // "Admin " is normalised the same way and still refused, since admin is not among the
  // demonstration roles listed in the answer.
  r = poster("/api/demo/role", "{\"role\": \"Admin \"}");
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "{\"erreur\":\"rôle refusé en démonstration : direction, paie, comptabilite, dsi, lecture\"}\n");
  EXPECT_EQ(poster("/api/demo/role", "pas du json").corps, "demande illisible\n");
  EXPECT_EQ(demander(port_, "GET", "/api/demo/role").corps, "le changement de rôle demande un POST\n");

  // Nobody signs in to a demonstration, not even to learn whether a password is right.
  r = seConnecter("claire@exemple.fr");
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "{\"erreur\":\"Démonstration en lecture seule\"}\n");
  EXPECT_FALSE(r.a("Set-Cookie"));
}

TEST_F(Connexion, RoleChoiceOutsideAChoiceDemonstration) {
  Options o;
  // A demonstration fixed on one role: even a permitted role such as "dsi" is refused, before the
  // body is read.
  o.RoleDemo = "paie";
  o.Lecture = true;
  servirAvecPendule(o);
  auto r = poster("/api/demo/role", "{\"role\": \"dsi\"}");
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "{\"erreur\":\"le rôle ne se choisit qu'en démonstration (--role-demo choix)\"}\n");
}

}  // namespace
}  // namespace sorvane::web
