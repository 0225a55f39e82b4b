// The bridge against a real console: in mode "local" over the in-memory
// listener (addresses, cookies, headers both ways, redirects, failures, the
// shared registry), and the bad input a page can send.
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "comptes/comptes.h"
#include "pont_test.h"

namespace sorvane::fenetre {
namespace {

using namespace std::chrono_literals;

// Whether this process holds an IPv4 or IPv6 socket.
bool socketReseau() {
  // Lists this process's open descriptors through Linux's /proc, where each entry is named by its
  // number.
  for (const auto& f : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(f.path().filename().c_str());
    int domaine = 0;
    socklen_t n = sizeof domaine;
    // getsockopt fails on descriptors that are not sockets, including the one used to read the
    // directory, so those are skipped. SO_DOMAIN then separates IP sockets from Unix ones.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domaine, &n) == 0 && (domaine == AF_INET || domaine == AF_INET6))
      return true;
  }
  return false;
}

TEST_F(Banc, LocalReachesTheConsoleWithoutNetwork) {
  brancherLocal();
  EXPECT_EQ(pont_->LeMode(), "local");
  auto moi = get("/api/moi");
  EXPECT_EQ(moi.Code, 200) << moi.Corps;
  EXPECT_EQ(json(moi)["mode"], "libre");
  // The console's own security headers came through.
  EXPECT_EQ(moi.entete("X-Frame-Options"), "DENY");
  // One of the names in kRetenues, dropped on the way back while X-Frame-Options passes.
  EXPECT_EQ(moi.entete("Content-Length"), "");
  // A path the console does not know is the console's own answer.
  auto etat = get("/api/etat");
  EXPECT_EQ(etat.Code, 200) << etat.Corps;
  EXPECT_TRUE(json(etat).contains("resume")) << etat.Corps;
  auto inconnu = get("/api/inconnue");
  EXPECT_EQ(inconnu.Code, 404);
  EXPECT_EQ(inconnu.Corps, "404 page not found\n");

  // The host in capitals is the internal host; the scheme is not looked at.
  auto r = pont_->Traiter(Requete{"GET", "http://SORVANE.LocalHost/api/moi", {}, ""});
  EXPECT_EQ(r.Code, 200);
  // The first host merely begins with the internal one, which shows that the whole name is
  // compared. The others are foreign hosts, text that does not parse, a line break, an unclosed
  // bracket and an empty string; all end in the same 403.
  for (const char* url : {"https://sorvane.localhost.exemple.fr/api/moi", "https://localhost/api/moi",
                          "https://127.0.0.1/api/moi", "pas une adresse", "https://sorvane.localhost\r\nX: y/",
                          "https://[sorvane.localhost/", ""}) {
    auto refus = pont_->Traiter(Requete{"GET", url, {}, ""});
    EXPECT_EQ(refus.Code, 403) << url;
    EXPECT_EQ(refus.Corps, "adresse hors de Sorvane") << url;
    EXPECT_EQ(refus.entete("Content-Type"), "text/plain; charset=utf-8");
  }
  // Checked after the requests, so a network connection kept open by the client would show up
  // here.
  EXPECT_FALSE(socketReseau());
}

// The fixture's bridge is used without brancherLocal, so its mode is still empty.
TEST_F(Banc, WithoutConnection) {
  auto r = get("/api/etat");
  EXPECT_EQ(r.Code, 503);
  EXPECT_EQ(r.Corps, R"({"erreur":"aucune console branchée"})");
  EXPECT_EQ(r.entete("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(pont_->LeMode(), "");
  // The internal routes answer whatever the mode; their prefix is compared exactly.
  EXPECT_EQ(get("/_sorvane/nulle-part").Code, 404);
  // In capitals the path misses the internal prefix and falls through to the mode check, hence 503
  // and not 404.
  EXPECT_EQ(get("/_SORVANE/connexion").Code, 503);

  // "/" is the home page of the internal routes, asked with no headers and no body.
  std::string vu;
  // Replaces the internal handler to record what the bridge passes on: method, target, number of
  // header fields and body.
  pont_->interne = [&](web::Reponse& w, web::Requete& r) {
    vu = std::string(r.methode()) + " " + std::string(r.message.target()) + " " +
         std::to_string(std::distance(r.message.begin(), r.message.end())) + " [" + r.corps() + "]";
    w.ecrire("accueil");
  };
  // A POST with a query, a header and a body, all of which must be gone on arrival: the handler
  // sees a GET, the fixed target, 0 fields and an empty body.
  auto accueil = pont_->Traiter(requete("POST", "/?x=1", {{"Accept", {"text/html"}}}, "corps"));
  EXPECT_EQ(accueil.Code, 200);
  EXPECT_EQ(accueil.Corps, "accueil");
  EXPECT_EQ(vu, "GET /_sorvane/accueil 0 []");
}

TEST_F(Banc, ManyThreadsShareTheConnections) {
  brancherLocal();
  std::atomic<int> bons{0};
  std::vector<std::thread> fils;
  // The index is captured by value because the loop changes it while threads run; the rest may go
  // by reference since the threads are joined before those locals end.
  for (int i = 0; i < 8; ++i)
    fils.emplace_back([&, i] {
      for (int k = 0; k < 15; ++k) {
        auto r = get("/essai/entetes?fil=" + std::to_string(i));
        if (r.Code == 200 && json(r)["methode"] == "GET") ++bons;
      }
    });
  for (auto& f : fils) f.join();
  // Counted in an atomic and asserted once after the joins: 8 threads of 15 requests make 120, so
  // a single failed answer shows.
  EXPECT_EQ(bons.load(), 8 * 15);
}

TEST_F(Banc, InternalRoutesAreServedInProcessWhenConnected) {
  brancherLocal();
  Requete vu;
  // The copy recorded here proves the request stayed in the process even though a console is
  // connected.
  pont_->interne = [&](web::Reponse& w, web::Requete& r) {
    vu.Methode = std::string(r.methode());
    vu.URL = std::string(r.message.target());
    vu.Corps = r.corps();
    vu.Entetes_["Accept"] = {std::string(r.champ("Accept"))};
    w.statut(201);
    w.entetes().set("X-Essai", "oui");
    w.ecrire("interne");
  };
  // The fragment "#haut" is dropped and the query kept, so the handler must see
  // "/_sorvane/connexion?a=1".
  auto r = pont_->Traiter(requete("POST", "/_sorvane/connexion?a=1#haut", {{"Accept", {"text/html"}}}, "{}"));
  EXPECT_EQ(r.Code, 201);
  EXPECT_EQ(r.Corps, "interne");
  EXPECT_EQ(r.entete("X-Essai"), "oui");
  EXPECT_EQ(vu.Methode, "POST");
  EXPECT_EQ(vu.URL, "/_sorvane/connexion?a=1");
  EXPECT_EQ(vu.Corps, "{}");
  EXPECT_EQ(vu.Entetes_["Accept"][0], "text/html");
  // Its prefix in capitals goes to the console.
  EXPECT_EQ(get("/_SORVANE/connexion").Corps, "404 page not found\n");
}

TEST_F(Banc, TheJarKeepsTheSessionAwayFromThePage) {
  auto h = comptes::Hacher("Bonjour-2026");
  ASSERT_TRUE(h);
  ASSERT_TRUE(index_->AjouterCompteEmail("claire@exemple.fr", "claire", "admin", *h, ""));
  brancherLocal();
  // Once the index has an account, a request without a session is refused; without one, the first
  // test reads the mode "libre".
  EXPECT_EQ(get("/api/etat").Code, 401);

  auto c = post("/api/connexion", J{{"email", "claire@exemple.fr"}, {"mdp", "Bonjour-2026"}});
  ASSERT_EQ(c.Code, 200) << c.Corps;
  // Checked twice: the header is absent by name, and the cookie's name appears nowhere in the raw
  // header text the page would get.
  EXPECT_EQ(c.entete("Set-Cookie"), "");
  EXPECT_EQ(EntetesBruts(c).find("sorvane_session"), std::string::npos);

  auto moi = get("/api/moi");
  EXPECT_EQ(json(moi)["nom"], "claire") << moi.Corps;
  // The page's own cookie, origin, referrer and credentials stay behind; the jar's cookie goes.
  auto e = json(post("/essai/entetes", J::object(),
                     {{"Cookie", {"sorvane_session=plante"}},
                      {"Origin", {"https://ailleurs.exemple.fr"}},
                      {"Referer", {"https://ailleurs.exemple.fr/page"}},
                      {"Authorization", {"Basic dTpw"}},
                      {"X-Autre", {"1"}}}))["entetes"];
  ASSERT_TRUE(e.is_object()) << e;
  for (const char* absent : {"Origin", "Referer", "Authorization", "X-Autre"}) EXPECT_FALSE(e.contains(absent)) << absent;
  // Exactly one Cookie header arrives, and it is the jar's: it names the session but does not
  // carry the planted value.
  ASSERT_EQ(e["Cookie"].size(), 1u);
  EXPECT_TRUE(e["Cookie"][0].get<std::string>().starts_with("sorvane_session=")) << e["Cookie"];
  EXPECT_EQ(e["Cookie"][0].get<std::string>().find("plante"), std::string::npos);
  // The host comes from the bridge's base address, not from the internal origin the page used.
  EXPECT_EQ(e["Host"][0], "localhost");

  // Signing out empties the jar: the next request is signed out.
  EXPECT_EQ(post("/api/deconnexion", J::object()).Code, 200);
  // The same request as at the start of the test, with the same result.
  EXPECT_EQ(get("/api/etat").Code, 401);
}

// The mode header goes through: a page still showing the other mode cannot start an action on the other index,
// and without the header the session's own mode serves the request.
TEST_F(Banc, AStaleModeHeaderIsRefusedThroughTheBridge) {
  auto h = comptes::Hacher("Bonjour-2026");
  ASSERT_TRUE(h);
  ASSERT_TRUE(index_->AjouterCompteEmail("claire@exemple.fr", "claire", "admin", *h, ""));
  brancherLocal();
  ASSERT_EQ(post("/api/connexion", J{{"email", "claire@exemple.fr"}, {"mdp", "Bonjour-2026"}}).Code, 200);
  auto bascule = post("/api/mode", J{{"test", true}});
  ASSERT_EQ(bascule.Code, 200) << bascule.Corps;

  // The header is what a page believes the mode to be; the session, held by the jar, knows the
  // real one.
  const Entetes reel{{"X-Sorvane-Mode", {"reel"}}}, test{{"X-Sorvane-Mode", {"test"}}};
  // The session is now in test mode, so a page announcing "reel" is refused before the action
  // runs.
  auto r = post("/api/action/interrompre", J::object(), reel);
  EXPECT_EQ(r.Code, 409);
  EXPECT_EQ(r.entete("Content-Type"), "application/json; charset=utf-8");
  // The final newline shows that this body is the console's: the bridge's own JSON ends without
  // one.
  EXPECT_EQ(r.Corps, "{\"erreur\":\"Mode changé — rechargez la page\"}\n");
  // "/essai/entetes" exists on the real console only: the test console answers 404.
  EXPECT_EQ(post("/essai/entetes", J::object(), reel).Code, 409);
  EXPECT_EQ(post("/essai/entetes", J::object()).Code, 404);
  EXPECT_EQ(post("/essai/entetes", J::object(), test).Code, 404);
  // Only the mode check matters here, so the test excludes 409 without fixing the action's own
  // status.
  auto action = post("/api/action/interrompre", J::object());
  EXPECT_NE(action.Code, 409) << action.Corps;

  // Back in real mode the roles are reversed: "test" is now the stale header, and "reel" or none
  // is served.
  ASSERT_EQ(post("/api/mode", J{{"test", false}}).Code, 200);
  EXPECT_EQ(post("/essai/entetes", J::object(), test).Code, 409);
  EXPECT_EQ(post("/essai/entetes", J::object(), reel).Code, 200);
  EXPECT_EQ(post("/essai/entetes", J::object()).Code, 200);
}

TEST_F(Banc, AllowedRequestHeadersInOrder) {
  brancherLocal();
  // The names are given out of the expected order, and the Content-Type value hides a line break
  // that would start a second header.
  auto r = pont_->Traiter(requete("GET", "/essai/entetes",
                                  {{"If-Modified-Since", {"Mon, 02 Jan 2026 10:00:00 GMT"}},
                                   {"Range", {"bytes=0-1"}},
                                   {"Accept", {"text/html", "application/json"}},
                                   {"Accept-Language", {"fr"}},
                                   {"If-None-Match", {"\"v1\""}},
                                   {"X-Sorvane-Mode", {"reel"}},
                                   {"Content-Type", {"text/plain\r\nX-Injecte: 1"}},
                                   {"User-Agent", {"page"}}}));
  auto e = json(r)["entetes"];
  ASSERT_TRUE(e.is_object()) << r.Corps;
  // Two values for one name arrive as two values, not joined.
  EXPECT_EQ(e["Accept"], J({"text/html", "application/json"}));
  EXPECT_EQ(e["Range"], J({"bytes=0-1"}));
  EXPECT_EQ(e["X-Sorvane-Mode"], J({"reel"}));
  EXPECT_FALSE(e.contains("User-Agent"));
  EXPECT_FALSE(e.contains("X-Injecte"));
  // A value with a line break is left out whole, not cut short, so neither its clean beginning nor
  // the injected line arrives.
  EXPECT_FALSE(e.contains("Content-Type"));
  // The allowed ones go in their own order, whatever the page's.
  std::vector<std::string> noms;
  // A named copy is needed: before C++23, a range loop over json(r)["ordre"] would keep a
  // reference into a temporary already destroyed.
  const J ordre = json(r)["ordre"];
  for (const auto& n : ordre)
    if (n != "Host" && n != "Cookie") noms.push_back(n);
  // The order of kTransmises without Content-Type. Accept appears twice, once per value; Host and
  // Cookie are left out because they do not come from the page.
  EXPECT_EQ(noms, (std::vector<std::string>{"Accept", "Accept", "Accept-Language", "Range", "If-None-Match",
                                            "If-Modified-Since", "X-Sorvane-Mode"}));
}

TEST_F(Banc, RedirectsStayOnTheInternalOrigin) {
  brancherLocal();
  const std::string origine = OrigineInterne();
  // Each case pairs the Location the console sends with the one the page must see. Relative ones
  // and those on the console's own host and port move to the internal origin; another host, or the
  // same host on port 8099, keeps its address.
  struct Cas {
    std::string vers, attendu;
  } cas[] = {
      {"/", origine + "/"},
      {"etat", origine + "/etat"},
      {"/api/moi?x=1#bas", origine + "/api/moi?x=1#bas"},
      {"http://localhost/suite", origine + "/suite"},
      {"https://accounts.exemple.com/o/auth?client=1&etat=2", "https://accounts.exemple.com/o/auth?client=1&etat=2"},
      {"http://localhost:8099/suite", "http://localhost:8099/suite"},
  };
  for (const auto& c : cas) {
    std::string echappe;
    // Reserved characters are escaped so that the whole target stays inside the "vers" parameter:
    // "/api/moi?x=1#bas" becomes "/api/moi%3Fx%3D1%23bas". Left raw, "#bas" would be taken as the
    // fragment of the outer URL and never sent.
    for (char x : c.vers) {
      if (std::isalnum(static_cast<unsigned char>(x)) || x == '/' || x == '.' || x == '-')
        echappe += x;
      else {
        // Room for "%", two hexadecimal digits and the closing NUL.
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(x));
        echappe += b;
      }
    }
    auto r = get("/essai/aller?vers=" + echappe);
    EXPECT_EQ(r.Code, 303) << c.vers;
    EXPECT_EQ(r.entete("Location"), c.attendu) << c.vers;
  }
}

TEST_F(Banc, FailuresOfTheBridgeAndOfTheConsole) {
  brancherLocal();
  // The console's own 502 passes as it is.
  auto panne = get("/essai/panne");
  EXPECT_EQ(panne.Code, 502);
  // The missing header is how Appeler knows that the console did answer, so the call below has
  // code 502 but no error.
  EXPECT_EQ(panne.entete("X-Sorvane-Pont"), "");
  auto a = pont_->Appeler("GET", "/essai/panne");
  EXPECT_EQ(a.Code, 502);
  EXPECT_FALSE(a.Err);
  EXPECT_EQ(a.Corps, "panne de la console\n");

  // From here on nothing answers the in-memory listener, so sending itself fails and the bridge
  // writes the 502.
  consoles_.front()->arreter();
  auto r = get("/api/moi", {{"Accept", {"application/json"}}});
  EXPECT_EQ(r.Code, 502);
  EXPECT_EQ(r.entete("X-Sorvane-Pont"), "Le serveur Sorvane ne répond pas.");
  EXPECT_EQ(r.Corps, R"({"erreur":"Le serveur Sorvane ne répond pas."})");
  // The same failure as above; only the Accept header turns the answer from JSON into a page.
  auto page = get("/api/moi", {{"Accept", {"text/html,application/xhtml+xml"}}});
  EXPECT_EQ(page.Code, 502);
  EXPECT_EQ(page.entete("Content-Type"), "text/html; charset=utf-8");
  // The page also shows the underlying error as its detail, while the JSON answer gives only the
  // general message.
  EXPECT_NE(page.Corps.find("écoute en mémoire fermée"), std::string::npos) << page.Corps;
  auto b = pont_->Appeler("GET", "/api/moi");
  EXPECT_EQ(b.Code, 502);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err->message(), "Le serveur Sorvane ne répond pas.");
}

TEST_F(Banc, TheSharedRegistryInLocalMode) {
  brancherLocal();
  auto o = pont_->OperationEnCours();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Occupe);
  auto sans = pont_->Interrompre();
  ASSERT_TRUE(sans);
  // Having nothing to interrupt is a successful call that returns false, not an error.
  EXPECT_FALSE(*sans);

  // The task runs until its stop token fires, so it is surely still running when the bridge is
  // asked about it.
  auto t = registre_->Lancer("Analyse de /srv/partage", "", [](std::stop_token st, const taches::Registre::Rapport&)
                                                                 -> Resultat<std::string> {
    while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
    return "3 fichiers";
  });
  ASSERT_TRUE(t);
  o = pont_->OperationEnCours();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Occupe);
  EXPECT_EQ(o->Nom, "Analyse de /srv/partage");
  auto oui = pont_->Interrompre();
  ASSERT_TRUE(oui);
  EXPECT_TRUE(*oui);
  // Interrupting only requests the stop, so the test polls for the task's end, for at most 400
  // waits of 5 ms, about 2 seconds, rather than hanging.
  for (int i = 0; i < 400 && registre_->Occupe(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(registre_->Courante());
  EXPECT_EQ(registre_->Courante()->Etat_, "interrompue");
  o = pont_->OperationEnCours();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Occupe);
  // The registry still returns the interrupted task as the current one, but its state is no longer
  // the running one, so no name is reported.
  EXPECT_EQ(o->Nom, "");
}

TEST(Occupation, ReadsTheTaskAnswer) {
  Erreur panne("injoignable");
  struct Cas {
    int code;
    std::string corps;
    const Erreur* e;
    // In the second case "occupe" is false but the task is running, so the result is still busy.
    // In the third the task is over, so both the flag and the name are empty.
    bool occupe;
    std::string nom;
  } cas[] = {
      {200, R"({"occupe":true,"tache":{"nom":"Analyse de /srv","etat":"en_cours"}})", nullptr, true, "Analyse de /srv"},
      {200, R"({"occupe":false,"tache":{"nom":"Analyse de /srv","etat":"en_cours"}})", nullptr, true, "Analyse de /srv"},
      {200, R"({"occupe":false,"tache":{"nom":"Analyse de /srv","etat":"terminee"}})", nullptr, false, ""},
      {200, R"({"occupe":true,"tache":null})", nullptr, true, ""},
      {200, R"({"occupe":false,"tache":null,"passees":[]})", nullptr, false, ""},
      {200, R"({"occupe":"oui","tache":null})", nullptr, false, ""},
      {200, R"({"occupe":true})", nullptr, false, ""},
      {200, R"({"occupe":true,"tache":{"nom":3,"etat":"en_cours"}})", nullptr, false, ""},
      {200, "pas du JSON", nullptr, false, ""},
      {500, R"({"occupe":true,"tache":null})", nullptr, false, ""},
      {200, R"({"occupe":true,"tache":null})", &panne, false, ""},
  };
  // Wrong types, a missing "tache", text that is not JSON, a code other than 200 and a transport
  // error all give the idle result, even where the body says busy.
  for (const auto& c : cas) {
    auto o = Occupation(c.code, c.corps, c.e);
    EXPECT_EQ(o.Occupe, c.occupe) << c.corps;
    EXPECT_EQ(o.Nom, c.nom) << c.corps;
  }
}

TEST_F(Banc, BadInputNeverCrashes) {
  brancherLocal();
  // A space, a line break, a separator and a byte outside ASCII: none may appear in a token, so
  // jeton refuses each before the console is contacted.
  for (const char* m : {"GE T", "GET\r\n", "(", "G\xC3\xA9T"}) {
    auto r = pont_->Traiter(requete(m, "/api/moi"));
    EXPECT_EQ(r.Code, 400) << m;
    EXPECT_TRUE(r.Corps.starts_with("méthode invalide ")) << r.Corps;
    EXPECT_EQ(r.entete("Content-Type"), "text/plain; charset=utf-8");
  }
  // A body of 20 MiB reaches the console whole.
  std::string gros(20 << 20, 'x');
  auto r = pont_->Traiter(requete("PUT", "/essai/entetes", {{"Content-Type", {"application/json"}}}, gros));
  // Only the first 200 bytes are printed on failure, as the echoed answer may be long.
  ASSERT_EQ(r.Code, 200) << r.Corps.substr(0, 200);
  // The size the console counted must be the full 20 << 20, that is 20971520 bytes.
  EXPECT_EQ(json(r)["taille"], gros.size());
  EXPECT_EQ(json(r)["methode"], "PUT");
  // Method names are passed as given, HEAD included.
  auto tete = pont_->Traiter(requete("HEAD", "/api/moi"));
  EXPECT_EQ(tete.Code, 200);
  EXPECT_EQ(tete.Corps, "");

  Reponse brute;
  // Once CR and LF are removed, the second line of this value is glued to the first, giving
  // "aSet-Cookie: b=1" and no new header.
  brute.Entetes_["X-Essai"] = {"a\r\nSet-Cookie: b=1", "c"};
  brute.Entetes_["Content-Type"] = {"text/plain"};
  // Content-Type comes first although it was added last: the order follows the names, not the
  // insertion.
  EXPECT_EQ(EntetesBruts(brute), "Content-Type: text/plain\r\nX-Essai: aSet-Cookie: b=1\r\nX-Essai: c\r\n");
}

TEST(Ecoute, CloseAndCompose) {
  // The listener needs no task registry to connect two ends.
  auto e = NouvelleEcoute(nullptr);
  EXPECT_EQ(e->Addr(), "127.0.0.1:8099");
  // A dial meets an accept; both ends talk.
  std::thread accepteur([&] {
    // The accept runs in its own thread because a dial waits for someone to take it. A failed
    // ASSERT there only leaves the lambda, not the test.
    auto c = e->Accept();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->distant, "127.0.0.1:0");
    EXPECT_EQ(::write(c->fd.fd(), "ok", 2), 2);
  });
  auto c = e->Composer();
  ASSERT_TRUE(c) << c.error().message();
  char b[2];
  EXPECT_EQ(::read(c->fd(), b, 2), 2);
  accepteur.join();

  // A dial with nobody accepting ends with its stop token.
  std::stop_source arret;
  // The pause lets the dial below begin waiting first, so that the stop has to wake it.
  std::thread arreter([&] {
    std::this_thread::sleep_for(20ms);
    arret.request_stop();
  });
  auto abandon = e->Composer(arret.get_token());
  arreter.join();
  ASSERT_FALSE(abandon);
  // A dial given up by its caller has its own kind of error, distinct from the closed listener's
  // message checked further down.
  EXPECT_TRUE(abandon.error().est(Genre::annule));

  // The close wakes a waiting Composer, and then fails every Accept.
  std::thread compose([&] {
    auto a = e->Composer();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "écoute en mémoire fermée");
  });
  // Gives the dial time to block before the close. Should the close win the race, the dial fails
  // with the same message, as the later call shows.
  std::this_thread::sleep_for(20ms);
  e->Close();
  // Closing twice is allowed and changes nothing.
  e->Close();
  compose.join();
  auto apres = e->Composer();
  ASSERT_FALSE(apres);
  EXPECT_EQ(apres.error().message(), "écoute en mémoire fermée");
  // Accept after the close returns the error at once, which is what lets an accepting loop end.
  auto accept = e->Accept();
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().message(), "écoute en mémoire fermée");
}

}  // namespace
}  // namespace sorvane::fenetre
