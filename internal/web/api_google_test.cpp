// Google sign-in as curl meets it on a console served on a loopback port, with
// the fake provider on a port of its own: the start, the browser's return on
// "/", the window's return on "/api/google/code", the accounts an identity
// opens, the journal, the limits and the console without a Google client.
#include "client_test.h"
#include "oidc/faux_test.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;
namespace faux = oidc::faux;

// The value of a cookie an answer sets, with its attributes; empty when not set.
std::string cookieDe(const Lu& r, const std::string& nom) {
  // An answer may set several cookies, each in its own header line, so all of them are searched.
  auto [a, b] = r.entetes.equal_range("set-cookie");
  for (auto it = a; it != b; ++it)
    if (it->second.starts_with(nom + "=")) return it->second;
  return "";
}
std::string valeurCookie(const Lu& r, const std::string& nom) {
  std::string c = cookieDe(r, nom);
  if (c.empty()) return "";
  // With "sorvane_oidc=abc; Path=/" the name has 12 characters and the ";" is at 16: the value
  // starts at 13 and runs 16 - 12 - 1 = 3 characters, "abc".
  return c.substr(nom.size() + 1, c.find(';') - nom.size() - 1);
}
// A query parameter of an address, percent-decoded.
std::string parametre(const std::string& url, const std::string& nom) {
  // A match counts only at the start or right after "?" or "&": for "code" in "?xcode=1&code=2"
  // the first hit follows an "x" and is passed over.
  auto p = url.find(nom + "=");
  while (p != std::string::npos && p > 0 && url[p - 1] != '?' && url[p - 1] != '&') p = url.find(nom + "=", p + 1);
  if (p == std::string::npos) return "";
  std::string v = url.substr(p + nom.size() + 1);
  v = v.substr(0, v.find('&'));
  std::string o;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // "%2F" becomes "/" and the index skips the two digits. A "%" with fewer than two characters
    // after it is kept as it stands.
    if (v[i] == '%' && i + 2 < v.size()) {
      o += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      o += v[i] == '+' ? ' ' : v[i];
    }
  }
  return o;
}

// The console, the fake provider and the tests read one hand-driven clock, so expiry is tested
// without waiting. A test usually adds its accounts, calls lancer, starts an attempt with
// commencer, then comes back through retour for the browser's way or retourFenetre for the
// window's.
class Google : public Console {
 protected:
  void SetUp() override {
    Console::SetUp();
    // The provider dates its tokens by the test's clock; on real time they would drift from the
    // console's as soon as a test moves it.
    fake.regler([this](faux::Fournisseur& f) { f.horloge = [this] { return pendule.secondes(); }; });
  }
  void lancer(bool avecGoogle = true, Options o = {}, std::shared_ptr<Ecoute> ecoute = nullptr) {
    if (avecGoogle) o.Google = fake.client(pendule.horloge());
    demarrer(o, {}, {}, ecoute);
    // The port is known only once the console listens, so the helpers that send requests need
    // lancer first.
    hote = "127.0.0.1:" + std::to_string(port_);
  }
  comptes::Compte ajouter(std::string email, std::string nom, std::string role, std::string sub = "") {
    auto c = index_->AjouterCompteEmail(email, nom, role, "", sub);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return *c;
  }
  // Extra headers are pasted in as they are, so each must end with its own CRLF. An empty h stands
  // for the console's own address.
  Lu poster(std::string_view chemin, const J& corps, std::string entetes = "", std::string h = "") {
    return client().demander(requete("POST", chemin, "Content-Type: application/json\r\n" + entetes, corps.dump(), true,
                                     h.empty() ? hote : h));
  }
  Lu obtenir(std::string_view chemin, std::string entetes = "", std::string h = "") {
    return client().demander(requete("GET", chemin, entetes, "", true, h.empty() ? hote : h));
  }

  // One start: the answer, the attempt key of its cookie and the authorisation address.
  struct Depart {
    Lu r;
    std::string cle, url;
  };
  // On a refused start the key and the address stay empty, and a plain-text answer does not throw
  // because parsing runs without exceptions. The tests check the status in r.
  Depart commencer(J corps = J::object(), std::string entetes = "", std::string h = "") {
    Depart d;
    d.r = poster("/api/google/debut", corps, std::move(entetes), std::move(h));
    d.cle = valeurCookie(d.r, "sorvane_oidc");
    auto j = J::parse(d.r.corps, nullptr, false);
    if (j.is_object() && j.contains("url")) d.url = j["url"];
    return d;
  }
  static std::string avecCle(const std::string& cle) { return "Cookie: sorvane_oidc=" + cle + "\r\n"; }
  // The browser's trip to the provider and back to "/" with the attempt's cookie.
  Lu retour(const Depart& d, bool refuser = false) {
    const std::string adresse = fake.autoriser(d.url, refuser);
    return obtenir(adresse.substr(adresse.find("/?")), avecCle(d.cle));
  }
  // The window's return: the code and state the provider gave, through "/api/google/code".
  Lu retourFenetre(const Depart& d, bool refuser = false) {
    const std::string adresse = fake.autoriser(d.url, refuser);
    // The values are decoded from the address first, as they travel in JSON here. A parameter the
    // provider did not send goes as an empty string, so "erreur" is empty on success.
    return poster("/api/google/code",
                  J{{"code", parametre(adresse, "code")}, {"state", parametre(adresse, "state")},
                    {"erreur", parametre(adresse, "error")}},
                  avecCle(d.cle));
  }
  // Tokens the fake issues from now on, made from the valid claims for the code's nonce.
  void emettre(std::function<std::string(J claims)> f) {
    fake.regler([this, f](faux::Fournisseur& x) {
      // The claims are built when the code is exchanged, with that attempt's nonce, so a token
      // fails only for what the test changed. f is copied because the hook outlives this call.
      x.emettre = [this, f](const std::string& nonce) { return f(faux::revendications(nonce, pendule.secondes())); };
    });
  }

  faux::Pendule pendule;
  faux::Fournisseur fake;
  std::string hote;
};

// The whole browser way in one pass: the start's cookie and address, the return, the session it
// opens, the subject linked to the account and the journal entry, then a replay.
TEST_F(Google, BrowserSignIn) {
  ajouter("alice@exemple.fr", "Alice", "admin");
  lancer();
  auto d = commencer(J{{"garder", true}});
  ASSERT_EQ(d.r.statut, 200) << d.r.corps;
  // 32 bytes are 256 bits, which take 43 characters at 6 bits each without padding.
  EXPECT_EQ(d.cle.size(), 43u);
  // The whole header is compared, so an attribute added, lost or moved shows up.
  EXPECT_EQ(cookieDe(d.r, "sorvane_oidc"), "sorvane_oidc=" + d.cle + "; Path=/; Max-Age=300; HttpOnly; SameSite=Lax");
  ASSERT_TRUE(d.url.starts_with(fake.base() + "/auth?")) << d.url;
  EXPECT_EQ(parametre(d.url, "redirect_uri"), "http://" + hote + "/");

  auto r = retour(d);
  ASSERT_EQ(r.statut, 303) << r.corps;
  EXPECT_EQ(r.entete("Location"), "/?google=ok");
  EXPECT_EQ(cookieDe(r, "sorvane_oidc"), "sorvane_oidc=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  const std::string session = valeurCookie(r, "sorvane_session");
  ASSERT_FALSE(session.empty());
  // 2592000 seconds are 30 days, the long session asked for with "garder"; WindowSignIn sees 43200
  // without it.
  EXPECT_NE(cookieDe(r, "sorvane_session").find("Max-Age=2592000"), std::string::npos);
  // The challenge sent at the start is the S256 of the verifier the exchange carried.
  EXPECT_TRUE(fake.pkceJuste());
  EXPECT_EQ(fake.dernierEchange()["redirect_uri"], "http://" + hote + "/");

  auto moi = obtenir("/api/moi", "Cookie: sorvane_session=" + session + "\r\n");
  ASSERT_EQ(moi.statut, 200);
  EXPECT_EQ(J::parse(moi.corps)["nom"], "Alice");
  auto c = index_->CompteParEmail("alice@exemple.fr");
  ASSERT_TRUE(c && *c);
  // The account was added without a subject, so this one was written by the sign-in.
  EXPECT_EQ((*c)->GoogleSub, "sub-alice");
  ASSERT_EQ(journal("connexion").size(), 1u);
  EXPECT_TRUE(journal("connexion")[0].Detail.starts_with("Google · rôle ")) << journal("connexion")[0].Detail;

  // The same return again finds no attempt.
  const std::string adresse = "/?state=" + parametre(d.url, "state") + "&code=code-1";
  // The cookie is sent by hand although the answer cleared it, so the refusal comes from the
  // server having removed the attempt.
  r = obtenir(adresse, avecCle(d.cle));
  EXPECT_EQ(r.statut, 303);
  EXPECT_EQ(r.entete("Location"), "/?google=expire");
  // Still the single exchange of the first return: the replay stopped before reaching the
  // provider.
  EXPECT_EQ(fake.recues("/jeton"), 1);
}

// Each refusal is checked for its status, its exact message and the absence of a cookie, then the
// limit on starts is reached from an address of its own.
TEST_F(Google, StartRefusals) {
  ajouter("alice@exemple.fr", "Alice", "admin");
  lancer();
  const std::string seul = "connexion Google depuis l'application Sorvane seulement";
  // An empty hote means the console's own address with its port.
  struct Cas {
    std::string nom;
    std::string corps, entetes, hote;
    int statut;
    std::string reponse;  // the JSON "erreur", or the plain text
  } cas[] = {
      {"TLS", "{}", "X-Forwarded-Proto: https\r\n", "", 409, seul},
      {"hôte sans port", "{}", "", "localhost", 409, seul},
      {"retour avec requête", R"({"redirect":"http://127.0.0.1:9/?a=1"})", "", "", 400, "adresse de retour refusée"},
      {"retour avec utilisateur", R"({"redirect":"http://u@127.0.0.1:9/"})", "", "", 400, "adresse de retour refusée"},
      {"retour avec chemin", R"({"redirect":"http://127.0.0.1:9/x"})", "", "", 400, "adresse de retour refusée"},
      {"retour hors boucle", R"({"redirect":"http://exemple.fr:9/"})", "", "", 400, "adresse de retour refusée"},
      {"retour https", R"({"redirect":"https://127.0.0.1:9/"})", "", "", 400, "adresse de retour refusée"},
      {"but inconnu", R"({"but":"autre"})", "", "", 400, "but inconnu"},
      {"installation", R"({"but":"installation"})", "", "", 403, "installation déjà faite"},
      {"corps illisible", R"({"garder":"oui"})", "", "", 400, "demande illisible"},
      {"corps trop long", R"({"redirect":")" + std::string(2100, 'x') + "\"}", "", "", 400, "demande illisible"},
  };
  // Seven of these cases get as far as the counter, well under 30, so the limit cannot disturb the
  // table.
  for (const auto& c : cas) {
    auto r = client().demander(requete("POST", "/api/google/debut", "Content-Type: application/json\r\n" + c.entetes,
                                       c.corps, true, c.hote.empty() ? hote : c.hote));
    EXPECT_EQ(r.statut, c.statut) << c.nom << " : " << r.corps;
    auto j = J::parse(r.corps, nullptr, false);
    // Some refusals answer in JSON and others in plain text; the text is trimmed before it is
    // compared.
    EXPECT_EQ(j.is_object() ? j.value("erreur", "") : std::string(texte::rogner(r.corps)), c.reponse) << c.nom;
    // The cookie is set only at the very end of a successful start.
    EXPECT_TRUE(cookieDe(r, "sorvane_oidc").empty()) << c.nom;
  }
  auto r = obtenir("/api/google/debut");
  EXPECT_EQ(r.statut, 405);
  EXPECT_EQ(r.entete("Allow"), "POST");
  // A refused return address still counted: 30 starts from one address, then 429.
  const std::string ip = "X-Forwarded-For: 198.51.100.7\r\n";
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(commencer(J{{"redirect", "http://127.0.0.1:9/?a=1"}}, ip).r.statut, 400) << i;
  // The body is now a valid start, so the 429 can only come from the 30 refused ones before it.
  auto d = commencer(J::object(), ip);
  EXPECT_EQ(d.r.statut, 429);
  EXPECT_EQ(J::parse(d.r.corps)["erreur"], "trop d'essais : réessayez dans quelques minutes");
  // The count is kept per address: the neighbouring one still starts at once.
  EXPECT_EQ(commencer(J::object(), "X-Forwarded-For: 198.51.100.8\r\n").r.statut, 200);
}

TEST_F(Google, NonLoopbackHost) {
  ajouter("alice@exemple.fr", "Alice", "admin");
  lancer();
  auto r = commencer(J::object(), "", "sorvane.exemple:8099").r;
  // A console bound to loopback turns a foreign Host away with its own message, which is not one
  // of the start's refusals.
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(texte::rogner(r.corps), "hôte refusé");
  arreter();
  // A console listening beyond loopback takes the Host, and refuses the browser way.
  auto e = EcouterTCP("0.0.0.0:0");
  ASSERT_TRUE(e) << e.error().message();
  lancer(true, {}, std::move(*e));
  r = commencer(J::object(), "", "sorvane.exemple:8099").r;
  // Here the Host passes, but it is not a local name, so googleWeb refuses to build a return
  // address from it.
  EXPECT_EQ(r.statut, 409) << r.corps;
  EXPECT_EQ(J::parse(r.corps)["erreur"], "connexion Google depuis l'application Sorvane seulement");
  // The window way still works there: its loopback return address is its own.
  EXPECT_EQ(commencer(J{{"redirect", "http://127.0.0.1:9/"}}, "", "sorvane.exemple:8099").r.statut, 200);
}

// The ways a return can fail before any exchange, each from a fresh attempt where the previous one
// was consumed. The provider's count of exchanges must stay at zero throughout.
TEST_F(Google, ReturnOutcomes) {
  ajouter("alice@exemple.fr", "Alice", "admin");
  lancer();
  // Any status but 303 is turned into text, so a failure shows what came instead of a redirect.
  auto issue = [](const Lu& r) { return r.statut == 303 ? r.entete("Location") : "statut " + std::to_string(r.statut); };

  // Five minutes and one second after the start.
  auto d = commencer();
  // The helper sends the cookie whatever its Max-Age, so it is the attempt's own expiry that is
  // tested, one second past the five minutes.
  pendule.avancer(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(issue(retour(d)), "/?google=expire");
  // The person declined: no exchange.
  d = commencer();
  EXPECT_EQ(issue(retour(d, true)), "/?google=annule");
  // Another state than the attempt's, no cookie, an unknown key.
  d = commencer();
  // The key is right and only the state differs: the attempt is found, consumed and refused.
  EXPECT_EQ(issue(obtenir("/?state=autre&code=c", avecCle(d.cle))), "/?google=expire");
  d = commencer();
  // The state is right here, but without its cookie it opens nothing; the next line pairs it with
  // a key that was never given.
  EXPECT_EQ(issue(obtenir("/?state=" + parametre(d.url, "state") + "&code=c")), "/?google=expire");
  EXPECT_EQ(issue(obtenir("/?state=" + parametre(d.url, "state") + "&code=c", avecCle("inconnue"))), "/?google=expire");
  EXPECT_EQ(fake.recues("/jeton"), 0);
  // A window attempt returned through "/" is consumed: the window then gets "expire" too.
  d = commencer(J{{"redirect", "http://127.0.0.1:9/"}});
  ASSERT_EQ(d.r.statut, 200);
  const std::string adresse = fake.autoriser(d.url);
  EXPECT_EQ(issue(obtenir(adresse.substr(adresse.find("/?")), avecCle(d.cle))), "/?google=expire");
  // The same code and state by the right way come too late, as the attempt was taken out before
  // the ways were compared.
  auto w = poster("/api/google/code",
                  J{{"code", parametre(adresse, "code")}, {"state", parametre(adresse, "state")}}, avecCle(d.cle));
  EXPECT_EQ(w.statut, 401);
  EXPECT_EQ(J::parse(w.corps), (J{{"erreur", "Connexion Google expirée — recommencez"}, {"issue", "expire"}}));
  // And the reverse: a browser attempt handed to the window's route.
  d = commencer();
  w = retourFenetre(d);
  EXPECT_EQ(w.statut, 401);
  EXPECT_EQ(J::parse(w.corps)["issue"], "expire");
  EXPECT_EQ(fake.recues("/jeton"), 0);
  // A page address that is no return is the page itself.
  EXPECT_EQ(obtenir("/?state=x").statut, 200);
}

TEST_F(Google, WindowSignIn) {
  ajouter("alice@exemple.fr", "Alice", "lecture");
  lancer();
  // No trailing slash: the address must reach the provider exactly as given, without being
  // normalised.
  auto d = commencer(J{{"redirect", "http://localhost:45678"}});
  ASSERT_EQ(d.r.statut, 200) << d.r.corps;
  EXPECT_EQ(parametre(d.url, "redirect_uri"), "http://localhost:45678");
  auto r = retourFenetre(d);
  ASSERT_EQ(r.statut, 200) << r.corps;
  auto j = J::parse(r.corps);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["moi"]["nom"], "Alice");
  EXPECT_EQ(j["moi"]["role"], "lecture");
  EXPECT_FALSE(valeurCookie(r, "sorvane_session").empty());
  // 43200 seconds are 12 hours, the session without "garder".
  EXPECT_NE(cookieDe(r, "sorvane_session").find("Max-Age=43200"), std::string::npos);

  d = commencer(J{{"redirect", "http://127.0.0.1:45678/"}});
  // The person declined: the window gets a 401 with the outcome's word and message, and no session
  // cookie.
  r = retourFenetre(d, true);
  EXPECT_EQ(r.statut, 401);
  EXPECT_EQ(J::parse(r.corps), (J{{"erreur", "Connexion Google annulée"}, {"issue", "annule"}}));
  EXPECT_TRUE(valeurCookie(r, "sorvane_session").empty());
}

// Every refused token ends in "refuse" with the check's message in the journal.
TEST_F(Google, RefusedTokens) {
  ajouter("alice@exemple.fr", "Alice", "admin");
  lancer();
  // Read once: no case moves the clock, so the claims built from it stay right for the whole test.
  const long long t = pendule.secondes();
  // Signs the claims with the given key under the given key name, so a case can change the claims,
  // the key or both.
  auto rs = [](const J& c, const faux::CleRSA& k = faux::cle2048(), std::string kid = "k2048") {
    return faux::jeton(J{{"alg", "RS256"}, {"kid", kid}}, c, &k);
  };
  // Each case spoils one thing in an otherwise valid token, and message is the reason expected in
  // the journal.
  struct Cas {
    std::string nom, message;
    std::function<std::string(J)> jeton;
  } cas[] = {
      {"alg none", "signature du jeton invalide", [](J c) { return faux::jeton(J{{"alg", "none"}}, c); }},
      {"HS256", "signature du jeton invalide", [](J c) { return faux::jeton(J{{"alg", "HS256"}, {"kid", "k2048"}}, c); }},
      {"1024 bits", "signature du jeton invalide", [&](J c) { return rs(c, faux::cle1024(), "k1024"); }},
      {"exp 3 min", "jeton expiré", [&](J c) { c["exp"] = t - 180; return rs(c); }},
      {"iat à venir", "jeton expiré", [&](J c) { c["iat"] = t + 180; return rs(c); }},
      {"aud liste", "jeton émis pour une autre application", [&](J c) { c["aud"] = {faux::kClient, "x"}; return rs(c); }},
      {"verified True", "adresse non vérifiée par Google", [&](J c) { c["email_verified"] = "True"; return rs(c); }},
      {"verified 1", "adresse non vérifiée par Google", [&](J c) { c["email_verified"] = 1; return rs(c); }},
      {"quatre parties", "jeton illisible", [&](J c) { return rs(c) + ".e30"; }},
  };
  for (const auto& c : cas) {
    emettre(c.jeton);
    // A new attempt each time, since the previous one was consumed. Nine cases and the two
    // sign-ins after them stay under the 30 starts allowed.
    auto r = retour(commencer());
    EXPECT_EQ(r.entete("Location"), "/?google=refuse") << c.nom;
    EXPECT_TRUE(valeurCookie(r, "sorvane_session").empty()) << c.nom;
    // The journal gives the newest entry first, so at(0) belongs to this case.
    EXPECT_EQ(journal("connexion_refusee").at(0).Detail, "Google · " + c.message + " · depuis 127.0.0.1") << c.nom;
    // No name is recorded: the token was refused before any account was looked up.
    EXPECT_EQ(journal("connexion_refusee").at(0).Qui, "") << c.nom;
  }
  // Accepted at the edges: "exp" 90 s past, "email_verified" as the string "true", a one-element "aud".
  emettre([&](J c) {
    // 90 seconds late passes while 180 was refused above, so the tolerance lies between the two.
    c["exp"] = t - 90;
    c["email_verified"] = "true";
    c["aud"] = {faux::kClient};
    c["azp"] = "x";
    return rs(c);
  });
  EXPECT_EQ(retour(commencer()).entete("Location"), "/?google=ok");
  // The exchange refused by the provider.
  fake.regler([](faux::Fournisseur& x) {
    x.statutJeton = 400;
    x.corpsJeton = R"({"error":"invalid_grant"})";
  });
  EXPECT_EQ(retour(commencer()).entete("Location"), "/?google=refuse");
  EXPECT_EQ(journal("connexion_refusee").at(0).Detail, "Google · échange du code refusé (400) · depuis 127.0.0.1");
}

// What an identity opens, in turn: an invitation, an account linked to another subject, nothing at
// all, and an account not linked yet.
TEST_F(Google, AccountsOfAnIdentity) {
  ajouter("admin@exemple.fr", "Admin", "admin");
  lancer();
  store::Invitation i;
  i.Email = "bob@exemple.fr";
  i.Role = "paie";
  i.Par = "Admin";
  i.Cree = pendule.secondes();
  i.Expire = std::time(nullptr) + 3600;
  ASSERT_TRUE(index_->Inviter(i, "empreinte"));
  // From here on the provider vouches for this address and subject. Both are copied into the hook,
  // which runs later, during the exchange.
  auto comme = [&](std::string email, std::string sub) {
    emettre([email, sub](J c) {
      c["email"] = email;
      c["sub"] = sub;
      c["name"] = "Bob Durand";
      return faux::jeton(J{{"alg", "RS256"}, {"kid", "k2048"}}, c);
    });
  };

  // An invitation and no account: the account is made with the invitation's role and the subject.
  comme("bob@exemple.fr", "sub-bob");
  auto r = retour(commencer());
  EXPECT_EQ(r.entete("Location"), "/?google=ok");
  auto c = index_->CompteParEmail("bob@exemple.fr");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Role, "paie");
  EXPECT_EQ((*c)->GoogleSub, "sub-bob");
  // The name comes from the identity, as the invitation holds only an address and a role.
  EXPECT_EQ((*c)->Nom, "Bob Durand");
  auto j = index_->Journal(10);
  ASSERT_TRUE(j && j->size() >= 2);
  // Newest first: the accepted invitation was written before the session opened, so it comes
  // second.
  EXPECT_EQ((*j)[1].Quoi, "invitation_acceptee");
  EXPECT_EQ((*j)[1].Qui, "Bob Durand");
  EXPECT_EQ((*j)[1].Detail, "bob@exemple.fr · Google · rôle " + comptes::LibelleRole("paie"));
  EXPECT_EQ((*j)[0].Quoi, "connexion");
  auto inv = index_->InvitationDe("bob@exemple.fr");
  // The lookup succeeds but finds nothing: the invitation was used up when the account was made.
  EXPECT_TRUE(inv && !*inv);

  // Another subject for that address later.
  comme("bob@exemple.fr", "sub-autre");
  r = retour(commencer());
  // The address finds Bob's account, but its stored subject is "sub-bob", so no session opens.
  EXPECT_EQ(r.entete("Location"), "/?google=autre");
  // Here the account is known, so the refusal is recorded under its name, unlike a refused token.
  EXPECT_EQ(journal("connexion_refusee").at(0).Qui, "Bob Durand");
  EXPECT_EQ(journal("connexion_refusee").at(0).Detail,
            "Google · autre compte Google pour bob@exemple.fr · depuis 127.0.0.1");
  // An address with neither account nor invitation.
  comme("eve@exemple.fr", "sub-eve");
  // Taken by the window's way to see the message too, which the browser's redirect does not carry.
  r = retourFenetre(commencer(J{{"redirect", "http://127.0.0.1:9/"}}));
  EXPECT_EQ(r.statut, 401);
  EXPECT_EQ(J::parse(r.corps), (J{{"erreur", "Aucun compte pour cette adresse"}, {"issue", "inconnu"}}));
  EXPECT_EQ(journal("connexion_refusee").at(0).Detail, "Google · eve@exemple.fr sans compte · depuis 127.0.0.1");
  // A password account with no subject yet is linked at its first Google sign-in.
  ajouter("carole@exemple.fr", "Carole", "dsi");
  comme("carole@exemple.fr", "sub-carole");
  EXPECT_EQ(retour(commencer()).entete("Location"), "/?google=ok");
  c = index_->CompteParEmail("carole@exemple.fr");
  EXPECT_EQ((*c)->GoogleSub, "sub-carole");
}

// Fills the 500 places with real starts, sees the next one refused, then lets time free them.
TEST_F(Google, PendingAttemptsCap) {
  ajouter("alice@exemple.fr", "Alice", "admin");
  lancer();
  int ok = 0;
  // One address may start 30 times, so 17 are needed: 16 give 480 and the last adds 20 to reach
  // 500.
  for (int ip = 1; ip <= 17 && ok < 500; ++ip)
    for (int n = 0; n < 30 && ok < 500; ++n) {
      auto d = commencer(J::object(), "X-Forwarded-For: 203.0.113." + std::to_string(ip) + "\r\n");
      ASSERT_EQ(d.r.statut, 200) << ok;
      ++ok;
    }
  // An address not used before, so that the answer is the 503 of the full table and not the 429 of
  // the limit.
  auto d = commencer(J::object(), "X-Forwarded-For: 203.0.113.99\r\n");
  EXPECT_EQ(d.r.statut, 503);
  EXPECT_EQ(J::parse(d.r.corps)["erreur"], "trop de connexions en cours");
  // A refused start must not leave a key in the browser.
  EXPECT_TRUE(d.cle.empty());
  // Once they expire, the next start purges them.
  pendule.avancer(std::chrono::minutes(6));
  EXPECT_EQ(commencer(J::object(), "X-Forwarded-For: 203.0.113.99\r\n").r.statut, 200);
}

TEST_F(Google, WithoutAClient) {
  ajouter("alice@exemple.fr", "Alice", "admin");
  Options demo;
  // The demonstration console is handed a Google client by lancer and must still answer as if it
  // had none.
  demo.Lecture = true;
  demo.RoleDemo = "direction";
  struct Cas {
    std::string nom;
    bool google;
    Options o;
  } cas[] = {{"sans client", false, {}}, {"démonstration", true, demo}};
  for (auto& c : cas) {
    lancer(c.google, c.o);
    for (auto chemin : {"/api/google/debut", "/api/google/code"}) {
      // An empty object is enough, as the missing client is answered before the body is read.
      auto r = poster(chemin, J::object());
      EXPECT_EQ(r.statut, 404) << c.nom << chemin;
      EXPECT_EQ(J::parse(r.corps), (J{{"erreur", "connexion Google non configurée"}})) << c.nom;
    }
    auto r = obtenir("/?state=s&code=c", avecCle("x"));
    // The return on "/" still redirects without a client, so the browser is not left on an address
    // with a code in it.
    EXPECT_EQ(r.entete("Location"), "/?google=expire") << c.nom;
    arreter();
  }
  // The page learns from "/api/moi" which ways to offer: none without a client, then both flags
  // with one.
  lancer(false);
  auto j = J::parse(obtenir("/api/moi").corps);
  EXPECT_EQ(j["google"], false);
  EXPECT_EQ(j["googleWeb"], false);
  arreter();
  lancer();
  j = J::parse(obtenir("/api/moi").corps);
  EXPECT_EQ(j["google"], true);
  EXPECT_EQ(j["googleWeb"], true);
  // The same console asked without a port in the Host: Google stays available, but the browser way
  // does not.
  j = J::parse(obtenir("/api/moi", "", "127.0.0.1").corps);
  EXPECT_EQ(j["google"], true);
  EXPECT_EQ(j["googleWeb"], false);
}

// With no account at all there is nothing to sign in to, so the start is refused before an attempt
// is made.
TEST_F(Google, NoAccountYet) {
  lancer();
  auto r = commencer();
  EXPECT_EQ(r.r.statut, 409);
  EXPECT_EQ(J::parse(r.r.corps), (J{{"erreur", "aucun compte n'existe"}}));
}


// The installation purpose: only in the assistant phase with its cookie; the
// identity goes to the assistant, whose launch makes the Google administrator.
TEST_F(Google, InstallationIdentity) {
  const auto config = dossier_ / "config";
  const auto partage = dossier_ / "partage";
  std::filesystem::create_directories(partage / "Compta");
  Options o;
  o.Installation = config.string();
  o.JetonInstallation = "abcdef-ghijkl-mnopqr-stuvwx";
  lancer(true, o);
  const std::string installation = "Cookie: sorvane_installation=abcdef-ghijkl-mnopqr-stuvwx\r\n";
  // Without the installation cookie the request is stopped with another message than the start's
  // own "installation déjà faite".
  EXPECT_EQ(J::parse(poster("/api/google/debut", J{{"but", "installation"}}).corps)["erreur"], "lien d'installation requis");
  auto compte = poster("/api/installation/compte", J{{"google", true}}, installation);
  // Asking for a Google administrator fails until an identity has come back; the same request
  // succeeds further down.
  EXPECT_EQ(J::parse(compte.corps)["erreur"], "connexion Google à refaire");

  auto d = commencer(J{{"but", "installation"}, {"redirect", "http://127.0.0.1:45678/"}}, installation);
  ASSERT_EQ(d.r.statut, 200) << d.r.corps;
  const std::string adresse = fake.autoriser(d.url, false);
  // Two Cookie lines in one request, and both must be read: one opens the installation, the other
  // names the attempt.
  auto r = poster("/api/google/code",
                  J{{"code", parametre(adresse, "code")}, {"state", parametre(adresse, "state")}},
                  installation + "Cookie: sorvane_oidc=" + d.cle + "\r\n");
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(J::parse(r.corps), (J{{"ok", true}, {"email", "alice@exemple.fr"}, {"nom", "Alice Martin"}}));
  // This purpose opens no session; the one that follows comes with the launch.
  EXPECT_TRUE(valeurCookie(r, "sorvane_session").empty());
  EXPECT_EQ(J::parse(obtenir("/api/installation", installation).corps)["identite"],
            (J{{"email", "alice@exemple.fr"}, {"nom", "Alice Martin"}}));
  compte = poster("/api/installation/compte", J{{"google", true}}, installation);
  EXPECT_EQ(J::parse(compte.corps)["ok"], true) << compte.corps;

  auto lance = poster("/api/installation/lancer",
                      J{{"admin", {{"google", true}}}, {"partage", partage.string()},
                        {"destination", (dossier_ / "archives").string()}},
                      installation);
  ASSERT_EQ(lance.statut, 200) << lance.corps;
  EXPECT_EQ(J::parse(lance.corps)["moi"]["nom"], "Alice Martin");
  auto c = index_->CompteParEmail("alice@exemple.fr");
  ASSERT_TRUE(c && *c);
  // The subject went from the token through the assistant to the new account, which is thus linked
  // from the start.
  EXPECT_EQ((*c)->GoogleSub, "sub-alice");
  EXPECT_EQ((*c)->Role, "admin");
  ASSERT_EQ(journal("compte").size(), 1u);
  EXPECT_TRUE(journal("compte")[0].Detail.ends_with("à l'installation · Google.")) << journal("compte")[0].Detail;
  // Once the assistant phase is over, the purpose is refused.
  const std::string session = "Cookie: sorvane_session=" + valeurCookie(lance, "sorvane_session") + "\r\n";
  // Even the installation cookie and the new administrator's session together do not reopen the
  // purpose.
  EXPECT_EQ(commencer(J{{"but", "installation"}, {"redirect", "http://127.0.0.1:45678/"}}, installation + session).r.statut,
            403);
  // The launch may have left work running: wait until it is idle, at most 400 times 50 ms, or 20
  // seconds, before the fixture is torn down.
  for (int i = 0; i < 400 && srv_->taches->Occupe(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace sorvane::web
