// The OpenID Connect client against the fake provider: the provider from the
// environment, the authorisation address, the return-address rule, the code
// exchange, every ID-token check in its order, and the signing-key cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "oidc/faux_test.h"

namespace sorvane::oidc {
namespace {

using namespace std::chrono_literals;
using faux::J;

// The S256 challenge computed apart from the client: SHA-256 of the verifier's text as sent, not
// of the bytes it encodes, then unpadded URL-safe base64. The explicit length matters because the
// digest may hold a zero byte.
std::string s256(const std::string& v) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), d);
  return base64url(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// Client and fake provider read one hand-moved clock, so a test crosses an expiry by advancing it,
// without sleeping. Each test gets a new client, hence an empty key cache and request counts
// starting from zero.
class Oidc : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.regler([this](faux::Fournisseur& f) { f.horloge = [this] { return pendule.secondes(); }; });
    f = fake.client(pendule.horloge());
  }
  // The default nonce is the one valides() writes, so a token built from it passes unless the test
  // changes something.
  Resultat<Identite> verifier(const std::string& jeton, std::string_view nonce = "nonce-1") {
    return f->Verifier({}, jeton, nonce);
  }
  // The signing key and the announced kid are separate arguments, so a case can sign with one key
  // while naming another.
  static std::string rs256(const J& claims, const faux::CleRSA* cle = &faux::cle2048(), std::string kid = "k2048") {
    return faux::jeton(J{{"alg", "RS256"}, {"kid", kid}}, claims, cle);
  }
  // The claims are dated at the moment of the call; built again after the clock moves, they are
  // fresh again.
  J valides() { return faux::revendications("nonce-1", pendule.secondes()); }

  // Declaration order matters: the clock is built first and destroyed last, after the provider
  // whose callback reads it through the fixture and after the client.
  faux::Pendule pendule;
  faux::Fournisseur fake;
  std::shared_ptr<Fournisseur> f;
};

// The identifier alone decides whether a provider exists. A missing secret still gives one, with
// an empty ClientSecret, while a secret without an identifier gives none.
TEST(Google, FromTheEnvironmentOnly) {
  struct Cas {
    const char* id;
    const char* secret;
    bool fournisseur;
  } cas[] = {{"id-1", "secret-1", true}, {"id-1", nullptr, true}, {"", "secret-1", false}, {nullptr, "secret-1", false}};
  for (const auto& c : cas) {
    // A null entry unsets the variable, which is a different case from setting it to an empty
    // string. Both variables are written on each turn so that nothing remains from the previous
    // case.
    c.id ? setenv("SORVANE_GOOGLE_ID", c.id, 1) : unsetenv("SORVANE_GOOGLE_ID");
    c.secret ? setenv("SORVANE_GOOGLE_SECRET", c.secret, 1) : unsetenv("SORVANE_GOOGLE_SECRET");
    auto g = Google();
    ASSERT_EQ(g != nullptr, c.fournisseur) << (c.id ? c.id : "(absent)");
    if (!g) continue;
    EXPECT_EQ(g->ClientID, "id-1");
    EXPECT_EQ(g->ClientSecret, c.secret ? c.secret : "");
    for (const auto& u : {g->AuthURL, g->JetonURL, g->ClesURL}) EXPECT_TRUE(u.starts_with("https://")) << u;
    // The provider's issuer is accepted with and without its scheme; the token checks below
    // exercise both spellings.
    EXPECT_EQ(g->Emetteurs, (std::vector<std::string>{"https://accounts.google.com", "accounts.google.com"}));
  }
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("SORVANE_GOOGLE_ID");
  unsetenv("SORVANE_GOOGLE_SECRET");
}

TEST_F(Oidc, AttemptAndAuthorisationAddress) {
  auto t = f->Commencer("http://127.0.0.1:8099/");
  ASSERT_TRUE(t);
  // Without padding, 32 bytes are 256 bits, or 43 characters of 6 bits rounded up; the verifier's
  // 48 bytes are 384 bits, exactly 64 characters.
  EXPECT_EQ(t->State.size(), 43u);
  EXPECT_EQ(t->Nonce.size(), 43u);
  EXPECT_EQ(t->Verifier.size(), 64u);
  // Exact equality is possible because the clock stands still between the draw and this line.
  EXPECT_EQ(t->Expire, pendule.maintenant() + 5min);
  auto u = f->Commencer("x");
  EXPECT_NE(u->State, t->State);

  const std::string a = f->Adresse(*t);
  // The whole address is compared, which fixes the byte order of the parameters and their
  // encoding: the redirect's colons and slashes are escaped, and the spaces between scopes become
  // plus signs.
  EXPECT_EQ(a, fake.base() + "/auth?client_id=client-sorvane.exemple&code_challenge=" + s256(t->Verifier) +
                   "&code_challenge_method=S256&nonce=" + t->Nonce +
                   "&prompt=select_account&redirect_uri=http%3A%2F%2F127.0.0.1%3A8099%2F&response_type=code"
                   "&scope=openid+email+profile&state=" + t->State);
  // The pairs are given out of order to show the sort. The é becomes its two UTF-8 bytes C3 A9,
  // the space a plus, and the four marks after x stay as they are.
  EXPECT_EQ(formulaire({{"b", "é &="}, {"a", "x~-_."}}), "a=x~-_.&b=%C3%A9+%26%3D");
}

// The port limits are tried on both sides: 1 and 65535 pass, 0 and 65536 do not. Scheme and host
// ignore case, and the host must be one of the accepted names: a neighbouring loopback address is
// refused too.
TEST(RetourBoucle, LoopbackWithPortOnly) {
  struct Cas {
    std::string_view adresse;
    bool ok;
  } cas[] = {
      {"http://127.0.0.1:8099/", true},     {"http://127.0.0.1:8099", true},    {"HTTP://LocalHost:1", true},
      {"http://[::1]:65535/", true},        {"http://127.0.0.1/", false},       {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:65536/", false},   {"http://127.0.0.1:80a/", false},   {"http://127.0.0.1:8099/x", false},
      {"http://127.0.0.1:8099/?a=1", false}, {"http://127.0.0.1:8099/#f", false}, {"https://127.0.0.1:8099/", false},
      {"http://u@127.0.0.1:8099/", false},  {"http://127.0.0.2:8099/", false},  {"http://exemple.fr:8099/", false},
      {"http://[::2]:8099/", false},        {"127.0.0.1:8099", false},          {"", false},
  };
  for (const auto& c : cas) EXPECT_EQ(RetourBoucle(c.adresse), c.ok) << c.adresse;
}

TEST(DureeCache, MaxAgeBounded) {
  struct Cas {
    std::string_view entete;
    std::chrono::seconds vie;
  } cas[] = {
      {"public, max-age=60", 5min},          {"max-age=172800", 24h},          {"no-cache", 1h},
      {"", 1h},                              {"max-age=21600, must-revalidate", 6h}, {"Max-Age=600", 1h},
      {"max-age=abc, max-age=900", 15min},   {" max-age=-5", 5min},            {"s-maxage=60,max-age=1200", 20min},
  };
  // 60 s is raised to 5 min and 172800 s, 48 h, is cut to 24 h. An unreadable max-age is passed
  // over for the next one, a negative one counts as readable and is raised to the minimum, and
  // s-maxage is not taken for max-age.
  for (const auto& c : cas) EXPECT_EQ(dureeCache(c.entete), c.vie) << c.entete;
}

TEST(Base64url, StrictAndUnpadded) {
  // Lengths 0 to 4 meet each remainder modulo 3, where unpadded endings differ. The last value
  // encodes to two underscores then 4A, so it exercises the URL-safe alphabet; its explicit length
  // keeps the final zero byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\x00", 3)}) {
    auto e = base64url(s);
    EXPECT_EQ(e.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(deBase64url(e), s);
  }
  // One character carries 6 bits, too few for a byte; the others hold padding, characters of the
  // standard alphabet, and a space.
  for (std::string_view s : {"a", "ab=", "a+b/", "ab c"}) EXPECT_FALSE(deBase64url(s)) << s;
}

// Every check of a token, in its order, the first failed one deciding.
TEST_F(Oidc, TokenChecks) {
  const long long t = pendule.secondes();
  // Changes one valid set of claims and signs the result, so the signature holds and the altered
  // claim alone decides the outcome.
  auto avec = [&](std::function<void(J&)> m) {
    J c = valides();
    m(c);
    return rs256(c);
  };
  auto hs = [&](const J& c) { return faux::jeton(J{{"alg", "HS256"}, {"kid", "k2048"}}, c); };
  // The time cases bracket the tolerance on both sides: an expiry 90 s past or an issue date 90 s
  // ahead passes, 180 s does not. A missing expiry counts as expired, but one written as text
  // makes the token unreadable.
  struct Cas {
    std::string nom, jeton, erreur;  // empty: accepted
  } cas[] = {
      {"valide", rs256(valides()), ""},
      {"quatre parties", rs256(valides()) + ".e30", "jeton illisible"},
      {"deux parties", base64url("{}") + "." + base64url("{}"), "jeton illisible"},
      {"base64 rembourré", rs256(valides()) + "=", "jeton illisible"},
      {"entête non JSON", base64url("pas du json") + "." + base64url("{}") + ".", "jeton illisible"},
      {"alg none", faux::jeton(J{{"alg", "none"}}, valides()), "signature du jeton invalide"},
      {"alg HS256", hs(valides()), "signature du jeton invalide"},
      {"alg rs256", faux::jeton(J{{"alg", "rs256"}, {"kid", "k2048"}}, valides()), "signature du jeton invalide"},
      {"clé de 1024 bits", rs256(valides(), &faux::cle1024(), "k1024"), "signature du jeton invalide"},
      {"signée par une autre clé", rs256(valides(), &faux::cle1024(), "k2048"), "signature du jeton invalide"},
      {"charge modifiée",
       [&] {
         // Keeps the header with its dot and the signature with its dot, and puts other claims
         // between them; the signature no longer covers what it accompanies.
         const std::string j = rs256(valides());
         J autre = valides();
         autre["email"] = "eve@exemple.fr";
         return j.substr(0, j.find('.') + 1) + base64url(autre.dump()) + j.substr(j.rfind('.'));
       }(),
       "signature du jeton invalide"},
      {"charge non JSON", faux::jeton(J{{"alg", "RS256"}, {"kid", "k2048"}}, J("x")), "jeton illisible"},
      {"émetteur", avec([](J& c) { c["iss"] = "https://exemple.fr"; }), "émetteur du jeton inconnu"},
      {"émetteur sans schéma", avec([](J& c) { c["iss"] = "accounts.google.com"; }), ""},
      {"autre audience", avec([](J& c) { c["aud"] = "autre"; }), "jeton émis pour une autre application"},
      {"azp différent", avec([](J& c) { c["azp"] = "autre"; }), "jeton émis pour une autre application"},
      {"aud liste sans azp", avec([](J& c) { c["aud"] = {faux::kClient, "autre"}; }),
       "jeton émis pour une autre application"},
      {"aud liste azp client", avec([](J& c) { c["aud"] = {faux::kClient, "autre"}; c["azp"] = faux::kClient; }), ""},
      {"aud liste d'un élément", avec([](J& c) { c["aud"] = {faux::kClient}; c["azp"] = "autre"; }), ""},
      {"aud nombre", avec([](J& c) { c["aud"] = 5; }), "jeton émis pour une autre application"},
      {"exp 90 s passé", avec([&](J& c) { c["exp"] = t - 90; }), ""},
      {"exp 3 min passé", avec([&](J& c) { c["exp"] = t - 180; }), "jeton expiré"},
      {"exp absent", avec([](J& c) { c.erase("exp"); }), "jeton expiré"},
      {"iat 3 min à venir", avec([&](J& c) { c["iat"] = t + 180; }), "jeton expiré"},
      {"iat 90 s à venir", avec([&](J& c) { c["iat"] = t + 90; }), ""},
      {"exp texte", avec([&](J& c) { c["exp"] = std::to_string(t); }), "jeton illisible"},
      {"nonce", avec([](J& c) { c["nonce"] = "nonce-2"; }), "jeton rejoué"},
      {"nonce préfixe", avec([](J& c) { c["nonce"] = "nonce-"; }), "jeton rejoué"},
      {"verified texte true", avec([](J& c) { c["email_verified"] = "true"; }), ""},
      {"verified texte True", avec([](J& c) { c["email_verified"] = "True"; }), "adresse non vérifiée par Google"},
      {"verified 1", avec([](J& c) { c["email_verified"] = 1; }), "adresse non vérifiée par Google"},
      {"verified absent", avec([](J& c) { c.erase("email_verified"); }), "adresse non vérifiée par Google"},
      {"adresse blanche", avec([](J& c) { c["email"] = "  "; }), "jeton sans adresse"},
      {"sujet absent", avec([](J& c) { c.erase("sub"); }), "jeton sans adresse"},
  };
  for (const auto& c : cas) {
    auto r = verifier(c.jeton);
    if (c.erreur.empty()) {
      EXPECT_TRUE(r) << c.nom << " : " << (r ? "" : r.error().message());
    } else {
      // The assertion leaves the test at the first token wrongly accepted, since the next line
      // reads an error that would not exist.
      ASSERT_FALSE(r) << c.nom;
      EXPECT_EQ(r.error().message(), c.erreur) << c.nom;
    }
  }
  // The identity as read, and an empty expected nonce refused.
  auto id = verifier(avec([](J& c) { c["email"] = " Alice@Exemple.FR "; }));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Email, "alice@exemple.fr");
  EXPECT_EQ(id->Sub, "sub-alice");
  EXPECT_EQ(id->Nom, "Alice Martin");
  // Token and expectation both carry an empty nonce, so a bare comparison would find them equal;
  // the refusal must come from a check on the expected value itself.
  auto vide = f->Verifier({}, faux::jeton(J{{"alg", "RS256"}, {"kid", "k2048"}}, faux::revendications("", t)), "");
  ASSERT_FALSE(vide);
  EXPECT_EQ(vide.error().message(), "jeton rejoué");
  // One fetch served every case above: the keys stay an hour.
  EXPECT_EQ(fake.recues("/cles"), 1);
}

TEST_F(Oidc, Exchange) {
  auto t = f->Commencer("http://127.0.0.1:8099/");
  ASSERT_TRUE(t);
  // The browser's visit to the authorisation page gives the code.
  const std::string retour = fake.autoriser(f->Adresse(*t));
  const std::string code = retour.substr(retour.find("code=") + 5);
  auto id = f->Echanger({}, code, *t);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Email, "alice@exemple.fr");
  // The fake judges the verifier it received against the challenge from the authorisation address,
  // so this needs the visit and the exchange above, in that order.
  EXPECT_TRUE(fake.pkceJuste());
  auto form = fake.dernierEchange();
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], "http://127.0.0.1:8099/");
  EXPECT_EQ(form["client_id"], faux::kClient);
  EXPECT_EQ(form["code_verifier"], t->Verifier);
  // With no secret configured the field is left out of the form, not sent empty.
  EXPECT_FALSE(form.contains("client_secret"));

  // The outcome is ignored because the invented code does not matter here: the form that reached
  // the fake is what gets examined.
  auto avecSecret = fake.client(pendule.horloge(), "s3cret");
  (void)avecSecret->Echanger({}, "code-x", *t);
  EXPECT_EQ(fake.dernierEchange()["client_secret"], "s3cret");

  // Refusals without a request, on the endpoint's status, on its body.
  const int avant = fake.recues("/jeton");
  // An empty code and one of 2049 characters are turned away before any request, which the
  // unchanged count confirms below.
  for (const std::string& c : {std::string(), std::string(2049, 'c')}) {
    auto r = f->Echanger({}, c, *t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "échange du code refusé");
  }
  EXPECT_EQ(fake.recues("/jeton"), avant);
  // The refusal carries the status when the endpoint answers 400, and no detail when a 200 brings
  // no usable ID token. The last body does hold one, so it passes on to the verification, which
  // finds four parts instead of three.
  struct Cas {
    int statut;
    std::string corps, erreur;
  } cas[] = {{400, R"({"error":"invalid_grant"})", "échange du code refusé (400)"},
             {200, "pas du json", "échange du code refusé"},
             {200, R"({"access_token":"x"})", "échange du code refusé"},
             {200, R"({"id_token":""})", "échange du code refusé"},
             {200, R"({"id_token":"a.b.c.d"})", "jeton illisible"}};
  for (const auto& c : cas) {
    fake.regler([&](faux::Fournisseur& x) {
      x.statutJeton = c.statut;
      x.corpsJeton = c.corps;
    });
    auto r = f->Echanger({}, "code-y", *t);
    ASSERT_FALSE(r) << c.corps;
    EXPECT_EQ(r.error().message(), c.erreur) << c.corps;
  }
  // A transport failure names its cause; plain HTTP beyond loopback is never sent.
  auto ferme = fake.client(pendule.horloge());
  // Port 1 on loopback is expected to have no listener, so the connection itself fails and the
  // cause follows the fixed text.
  ferme->JetonURL = "http://127.0.0.1:1/jeton";
  auto r = ferme->Echanger({}, "code-z", *t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("échange du code refusé : ")) << r.error().message();
  ferme->JetonURL = "http://exemple.invalid/jeton";
  r = ferme->Echanger({}, "code-z", *t);
  ASSERT_FALSE(r);
  // The full message is compared because a failed name lookup would also be a refusal; this
  // wording shows that the address was rejected by rule before sending.
  EXPECT_EQ(r.error().message(), "échange du code refusé : HTTP en clair refusé hors de la boucle locale : "
                                 "http://exemple.invalid/jeton");
}

TEST_F(Oidc, KeyCache) {
  // The token is made anew at each call, dated by the current clock. The jumps of 25 h below
  // therefore age the key cache without expiring the token.
  const auto avecKid = [&](std::string kid) {
    return verifier(faux::jeton(J{{"alg", "RS256"}, {"kid", kid}}, faux::revendications("nonce-1", pendule.secondes())));
  };
  ASSERT_TRUE(avecKid("k2048"));
  EXPECT_EQ(fake.recues("/cles"), 1);
  // A missing kid: no fetch within a minute of the last one, one fetch after.
  pendule.avancer(30s);
  auto r = avecKid("inconnu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature du jeton invalide");
  EXPECT_EQ(fake.recues("/cles"), 1);
  // 30 s plus 60 s puts the clock 90 s after the first fetch, past the one-minute wait, so the
  // same unknown kid now causes a second one.
  pendule.avancer(60s);
  r = avecKid("inconnu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature du jeton invalide");
  EXPECT_EQ(fake.recues("/cles"), 2);
  // The life follows max-age within its bounds.
  struct Cas {
    std::string entete;
    std::chrono::seconds vie;
  } cas[] = {{"max-age=60", 5min}, {"public, max-age=172800", 24h}, {"no-cache", 1h}};
  for (const auto& c : cas) {
    fake.regler([&](faux::Fournisseur& x) { x.cacheControl = c.entete; });
    // 25 h exceeds the longest life of 24 h, so whatever the previous case left is stale and the
    // next verification fetches under the new header.
    pendule.avancer(25h);
    ASSERT_TRUE(avecKid("k2048"));
    // The count is taken after that refresh, so each case measures from its own fetch.
    const int n = fake.recues("/cles");
    pendule.avancer(c.vie - 1s);
    ASSERT_TRUE(avecKid("k2048"));
    EXPECT_EQ(fake.recues("/cles"), n) << c.entete;
    // One second before the end plus two seconds gives one second past it: for a life of 5 min,
    // the cache serves at 299 s and is fetched again at 301 s.
    pendule.avancer(2s);
    ASSERT_TRUE(avecKid("k2048"));
    EXPECT_EQ(fake.recues("/cles"), n + 1) << c.entete;
  }
  // A stale key serves while the key set cannot be read; an unknown kid then gets the fetch's error.
  fake.regler([](faux::Fournisseur& x) { x.statutCles = 503; });
  pendule.avancer(25h);
  const int n = fake.recues("/cles");
  EXPECT_TRUE(avecKid("k2048"));
  // The fetch was attempted and failed, so the success above came from the key already held.
  EXPECT_EQ(fake.recues("/cles"), n + 1);
  pendule.avancer(2min);
  r = avecKid("inconnu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "clés du fournisseur : 503");
}

TEST_F(Oidc, KeySetRefusals) {
  // A fresh provider with no cache gets the fetch's error; an unreadable set leaves no cache.
  fake.regler([](faux::Fournisseur& x) { x.statutCles = 500; });
  auto r = verifier(rs256(valides()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "clés du fournisseur : 500");
  // A second client has its own cache and borrows nothing from the first.
  auto ferme = fake.client(pendule.horloge());
  ferme->ClesURL = "http://127.0.0.1:1/cles";
  r = ferme->Verifier({}, rs256(valides()), "nonce-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("clés du fournisseur : ")) << r.error().message();
  // A failed fetch does not count as one: the next verification asks again at once.
  fake.regler([](faux::Fournisseur& x) { x.statutCles = 200; });
  EXPECT_TRUE(verifier(rs256(valides())));
  // One request answered 500 and one answered 200; the second client's attempt went to another
  // port and is not counted here.
  EXPECT_EQ(fake.recues("/cles"), 2);
}

// Eight threads start on an empty cache. As the mutex is held during the fetch, the first to enter
// reads the keys while the others wait, then find them in place; releasing it around the request
// would allow several fetches.
TEST_F(Oidc, ConcurrentVerificationsShareOneFetch) {
  const std::string j = rs256(valides());
  std::vector<std::thread> fils;
  // Atomic because the threads add to it at the same time; the verdict is left to the main thread.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    fils.emplace_back([&] {
      if (verifier(j)) ++ok;
    });
  // The threads use the token and the counter by reference, so they must all end before the count
  // is read and before those locals disappear.
  for (auto& t : fils) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(fake.recues("/cles"), 1);
}

}  // namespace
}  // namespace sorvane::oidc
