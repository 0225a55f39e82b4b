// Mail: the texts, address checks and wire form, the SMTP dialogue against a
// fake server (STARTTLS, TLS from the first byte, PLAIN or LOGIN, refusals),
// the signed relay requests and its cached readiness, and the route choice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <atomic>
#include <ctime>

#include "courrier/courrier.h"
#include "courrier/faux_test.h"

namespace sorvane::courrier {
namespace {

using namespace std::chrono_literals;

// Base mail for the cases below. Par, Serveur and Role stay empty, so a test sets only the fields
// it is about.
Message code(std::string type, std::string duree = "10 minutes") {
  Message m;
  m.Type = std::move(type);
  m.A = "ana@exemple.fr";
  m.Code = "123456";
  m.Duree = std::move(duree);
  return m;
}

TEST(Textes, SujetsEtCorpsParType) {
  struct Cas {
    Message m;
    std::string sujet, corps;
  };
  // The same invitation is written twice: inv has all three optional fields, so its first line
  // reads "Invitation de Chloé · serveur fs01 · rôle Paie", while nue has none and that line
  // shrinks to "Invitation" with no separator left behind.
  Message inv = code("invitation", "7 jours");
  inv.Par = "Chloé";
  inv.Serveur = "fs01";
  inv.Role = "Paie";
  Message nue = code("invitation", "7 jours");
  Message court = code("reinitialisation", "30 minutes");
  // Five digits instead of six, so the code must reach the body ungrouped, as "12345".
  court.Code = "12345";
  const Cas cas[] = {
      {code("connexion"), "Sorvane — code de connexion",
       "Code : 123 456\nValable 10 minutes, une seule fois.\n\nDans Sorvane : « Recevoir un code par mail », puis "
       "saisissez ce code.\n\nDemande non faite par vous : ignorez ce message, personne ne se connecte sans ce code.\n"},
      {code("verification", "30 minutes"), "Sorvane — confirmation de l'adresse",
       "Code : 123 456\nValable 30 minutes.\n\nDans l'installation de Sorvane : saisissez ce code sous votre "
       "adresse.\n\nInstallation non lancée par vous : ignorez ce message.\n"},
      {court, "Sorvane — code de réinitialisation",
       "Code : 12345\nValable 30 minutes, une seule fois.\n\nDans Sorvane : « Mot de passe oublié ? », puis « Nouveau "
       "mot de passe ».\n\nDemande non faite par vous : ignorez ce message, le mot de passe reste inchangé.\n"},
      {inv, "Sorvane — invitation",
       "Invitation de Chloé · serveur fs01 · rôle Paie\n\nCode d'invitation : 123 456\nValable 7 jours.\n\nDans "
       "Sorvane : « Continuer avec Google » avec cette adresse,\nou « Code d'invitation » pour choisir un mot de "
       "passe.\n"},
      {nue, "Sorvane — invitation",
       "Invitation\n\nCode d'invitation : 123 456\nValable 7 jours.\n\nDans Sorvane : « Continuer avec Google » avec "
       "cette adresse,\nou « Code d'invitation » pour choisir un mot de passe.\n"},
  };
  for (const auto& c : cas) {
    auto [sujet, corps] = Rediger(c.m);
    EXPECT_EQ(sujet, c.sujet);
    EXPECT_EQ(corps, c.corps);
  }
  // Codes are text, not numbers: the leading zeros have to survive the grouping. Seven digits,
  // like five, come back unchanged.
  EXPECT_EQ(GrouperCode("000042"), "000 042");
  EXPECT_EQ(GrouperCode("1234567"), "1234567");
}

TEST(Textes, AdresseValide) {
  // The two long entries sit on either side of the 254-byte limit. "@exemple.fr" takes 11 bytes,
  // so 242 + 11 = 253 passes and 244 + 11 = 255 is refused.
  const std::pair<std::string, bool> cas[] = {
      {"ana@exemple.fr", true},
      {"a.b+c@sous.exemple.fr", true},
      {"Ana <ana@exemple.fr>", false},
      {"ana @exemple.fr", false},
      {"ana@exemple", false},
      {"@exemple.fr", false},
      {"ana@@exemple.fr", false},
      {"ana@exemple.fr,", false},
      {"ana..b@exemple.fr", false},
      {"(x)ana@exemple.fr", false},
      {"ana@exemple.fr\n", false},
      {"", false},
      {std::string(242, 'a') + "@exemple.fr", true},
      {std::string(244, 'a') + "@exemple.fr", false},
  };
  for (const auto& [a, ok] : cas) EXPECT_EQ(AdresseValide(a), ok) << a;
  EXPECT_EQ(partieAdresse("Sorvane <robot@exemple.fr>"), "robot@exemple.fr");
  EXPECT_EQ(partieAdresse("robot@exemple.fr"), "robot@exemple.fr");
}

TEST(Textes, MessageSurLeFil) {
  // Each part of this body triggers one encoding rule: 100 characters exceed the line limit, "é"
  // is two bytes outside ASCII, and the space before the last line feed may not end an encoded
  // line as it is.
  std::string corps = "Code : 123 456\n" + std::string(100, 'x') + "\nfin é \n";
  std::string m = composer("Sorvane <robot@exemple.fr>", "ana@exemple.fr", "Sorvane — code de connexion", corps);
  auto fin = m.find("\r\n\r\n");
  ASSERT_NE(fin, std::string::npos);
  // The header part keeps the CRLF of its last header (fin + 2), so a search for a full header
  // line with its ending also matches the last one. The body starts after the empty line (fin +
  // 4).
  std::string tete = m.substr(0, fin + 2), bas = m.substr(fin + 4);
  EXPECT_EQ(tete.find("From: Sorvane <robot@exemple.fr>\r\nTo: ana@exemple.fr\r\n"), 0u);
  EXPECT_NE(tete.find("Subject: =?utf-8?q?Sorvane_=E2=80=94_code_de_connexion?=\r\n"), std::string::npos);
  EXPECT_NE(tete.find("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\nAuto-Submitted: auto-generated\r\n"),
            std::string::npos);
  auto id = tete.find("Message-ID: <");
  ASSERT_NE(id, std::string::npos);
  // "Message-ID: <" is 13 characters and the identifier after it 24. The 14 that follow are the
  // sender's domain, the closing bracket and CRLF.
  EXPECT_EQ(tete.substr(id + 13 + 24, 14), "@exemple.fr>\r\n");
  // The soft break counts towards the limit: 75 "x" and the "=" make 76, and the other 25 go to
  // the next line. The trailing space becomes "=20".
  EXPECT_EQ(bas, "Code : 123 456\r\n" + std::string(75, 'x') + "=\r\n" + std::string(25, 'x') + "\r\nfin =C3=A9=20\r\n");
  // Measures each line of the whole message, headers included, without its CRLF.
  for (std::size_t p = 0, q; (q = m.find("\r\n", p)) != std::string::npos; p = q + 2) EXPECT_LE(q - p, 76u);

  // A sender with no "@" has no domain to lend to the Message-ID, so a fixed one is used. In the
  // next check the line break inside the sender must vanish, otherwise the text after it would
  // become a header of its own.
  EXPECT_NE(composer("robot", "a@b.c", "s", "").find("@localhost.sorvane>"), std::string::npos);
  EXPECT_EQ(composer("x\r\nBcc: y@z.fr", "a@b.c", "s", "").find("\r\nBcc:"), std::string::npos);
}

TEST(Textes, DateEnAnglaisAvecZoneNumerique) {
  const std::int64_t t = 1781000000;
  std::time_t tt = t;
  std::tm tm{};
  // The expected text goes through the local zone too, so the test holds whatever zone the machine
  // is set to.
  localtime_r(&tt, &tm);
  char attendu[64];
  std::strftime(attendu, sizeof attendu, "%a, %d %b %Y %H:%M:%S %z", &tm);  // C locale: English names
  EXPECT_EQ(dateRfc5322(t), attendu);
}

// ---- SMTP against the fake

class Smtp : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The fake presents its own certificate, which
  // the client can accept only if that file is among its authorities.
  static void SetUpTestSuite() { AutoritesDeTest(faux::Certificat::commun().fichier); }
  // Settings for a fake on the given port. The user name and password must equal those the fake
  // expects by default, as it answers 535 to any other pair.
  static SMTP reglage(int port, std::string securite = "starttls") {
    SMTP s;
    s.Hote = "127.0.0.1";
    s.Port = port;
    s.Securite = std::move(securite);
    s.Utilisateur = "robot";
    s.MotDePasse = "Secret-2026";
    s.Expediteur = "Sorvane <robot@exemple.fr>";
    return s;
  }
};

TEST_F(Smtp, MecanismeEtChiffrementSelonLeServeur) {
  struct Cas {
    const char* nom;
    faux::SMTP::Reglage serveur;
    std::string securite, mecanisme;
  };
  faux::SMTP::Reglage loginSeul, implicite;
  loginSeul.auth = "LOGIN";
  // TLS from the first byte leaves nothing to upgrade, so this server does not offer STARTTLS.
  implicite.starttls = false;
  implicite.implicite = true;
  const Cas cas[] = {
      {"PLAIN et LOGIN", {}, "starttls", "PLAIN"},
      {"LOGIN seul", loginSeul, "starttls", "LOGIN"},
      {"TLS implicite", implicite, "tls", "PLAIN"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // A new fake for each case, so exactly one mail is expected in its list.
    faux::SMTP serveur(c.serveur);
    auto r = EnvoyerSMTP({}, reglage(serveur.port, c.securite), code("connexion"));
    ASSERT_TRUE(r) << r.error().message();
    auto recus = serveur.recus();
    ASSERT_EQ(recus.size(), 1u);
    const auto& m = recus[0];
    // The fake overwrites this at each EHLO, so with STARTTLS it is the name given again after the
    // handshake.
    EXPECT_EQ(m.ehlo, "localhost");
    EXPECT_EQ(m.mecanisme, c.mecanisme);
    // Recorded when AUTH arrives: the password must never travel before TLS is up.
    EXPECT_TRUE(m.chiffreALAuth);
    EXPECT_EQ(m.utilisateur, "robot");
    EXPECT_EQ(m.mdp, "Secret-2026");
    EXPECT_EQ(m.de, "FROM:<robot@exemple.fr>");
    EXPECT_EQ(m.a, "TO:<ana@exemple.fr>");
    EXPECT_NE(m.donnees.find("From: Sorvane <robot@exemple.fr>\r\n"), std::string::npos);
    EXPECT_NE(m.donnees.find("Subject: =?utf-8?q?Sorvane_=E2=80=94_code_de_connexion?="), std::string::npos);
    EXPECT_NE(m.donnees.find("\r\n\r\nCode : 123 456\r\n"), std::string::npos);
    EXPECT_NE(m.donnees.find("=C2=AB Recevoir un code par mail =C2=BB"), std::string::npos);
  }
}

TEST_F(Smtp, Refus) {
  faux::SMTP::Reglage sansTLS;
  sansTLS.starttls = false;
  faux::SMTP nu(sansTLS);
  faux::SMTP normal;
  auto r = EnvoyerSMTP({}, reglage(nu.port), code("connexion"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "le serveur de mail ne propose pas STARTTLS");
  // The fake records a mail only once its DATA is complete, so an empty list means that none was
  // delivered in clear.
  EXPECT_TRUE(nu.recus().empty());

  auto faux = reglage(normal.port);
  faux.MotDePasse = "autre";
  r = EnvoyerSMTP({}, faux, code("connexion"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("authentification refusée par le serveur de mail : "))
      << r.error().message();

  // TLS from the first byte against a server speaking in clear.
  r = EnvoyerSMTP({}, reglage(nu.port, "tls"), code("connexion"));
  // The fake's plain "220" greeting arrives where the client expects a TLS record. The handshake
  // fails, and this is reported like a server that can't be reached.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("serveur de mail injoignable : ")) << r.error().message();

  // The failed login above is already in this count, since the fake counts a connection before it
  // greets. Any later increase would come from the refusals below.
  const int avant = normal.connexions();
  for (const char* a : {"Ana <ana@exemple.fr>", "ana @exemple.fr", "ana@exemple"}) {
    Message m = code("connexion");
    m.A = a;
    r = EnvoyerSMTP({}, reglage(normal.port), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "adresse de destination invalide");
  }
  auto mauvais = reglage(normal.port);
  // Not empty, so SMTP::Regle() still holds: it is the check of the address itself that must
  // refuse it.
  mauvais.Expediteur = "robot sans adresse";
  r = EnvoyerSMTP({}, mauvais, code("connexion"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expéditeur invalide");
  EXPECT_EQ(normal.connexions(), avant) << "refusé avant toute connexion";

  // A port nobody listens on.
  int libre;
  {
    // The local variable named faux does not hide the namespace here, because a name before "::"
    // is looked up among namespaces and types only. Leaving the block destroys the fake and closes
    // its listener, which frees the port.
    faux::SMTP ferme;
    libre = ferme.port;
  }
  r = EnvoyerSMTP({}, reglage(libre), code("connexion"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("serveur de mail injoignable : ")) << r.error().message();
}

TEST_F(Smtp, ArretDuContexteCoupeLAttente) {
  faux::SMTP::Reglage lent;
  // The fake accepts the connection and then keeps silent for 40 seconds, so the client is waiting
  // for the greeting when the stop comes after 300 ms.
  lent.accueil = 40s;
  faux::SMTP serveur(lent);
  std::stop_source arret;
  // Only the stop token is set; the time limit stays at its maximum, so this context can end only
  // through the stop request.
  Contexte ctx{arret.get_token()};
  auto debut = std::chrono::steady_clock::now();
  std::jthread coupe([&] {
    std::this_thread::sleep_for(300ms);
    arret.request_stop();
  });
  auto r = EnvoyerSMTP(ctx, reglage(serveur.port), code("connexion"));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, 5s);
}

// ---- Relay

struct PenduleRelais {
  std::atomic<std::int64_t> s{1'800'000'000};
  // The returned clock points to this object, which must therefore outlive the Relais that uses
  // it. The tests declare it first for that reason.
  Horloge horloge() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(s.load())); };
  }
};

// Exactly 17 characters, the only length NouveauRelais accepts.
constexpr const char* kCle = "cle-de-17-octets!";

TEST(Relais, RequeteSigneeClesDansLOrdre) {
  faux::HTTP serveur([](const auto&) { return std::pair{200, std::string("ok")}; });
  PenduleRelais p;
  Relais r(serveur.url() + "/envoi", kCle, nullptr, p.horloge());
  r.PoserInstallation("0123456789abcdef0123456789abcdef");
  Message m = code("invitation", "7 jours");
  m.Par = "Chloé";
  ASSERT_TRUE(r.Envoyer({}, m));
  // One second later the same mail must get another signature, as the time is part of what is
  // signed.
  p.s += 1;
  ASSERT_TRUE(r.Envoyer({}, m));
  auto q = serveur.recues();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].methode, "POST");
  EXPECT_EQ(q[0].cible, "/envoi");
  EXPECT_EQ(q[0].entetes["content-type"], "application/json");
  EXPECT_EQ(q[0].entetes["x-sorvane-installation"], "0123456789abcdef0123456789abcdef");
  // Compared as raw text because the order of the keys matters. The empty Serveur and Role leave
  // no key.
  EXPECT_EQ(q[0].corps,
            R"({"type":"invitation","a":"ana@exemple.fr","code":"123456","par":"Chloé","duree":"7 jours"})");
  EXPECT_EQ(q[0].entetes["x-sorvane-horodatage"], "1800000000");
  // The relay's side: HMAC over the time header, a line feed and the body.
  for (auto& x : q) {
    // Recomputed from the header and body as received, so a body altered after signing would show
    // up here.
    const std::string attendu = Signer(kCle, std::stoll(x.entetes["x-sorvane-horodatage"]), x.corps);
    EXPECT_EQ(x.entetes["x-sorvane-signature"], attendu);
    EXPECT_EQ(attendu.size(), 64u);
  }
  EXPECT_NE(q[0].entetes["x-sorvane-signature"], q[1].entetes["x-sorvane-signature"]);
  EXPECT_EQ(Signer("k", 1, "b"), Signer("k", 1, "b"));
  EXPECT_NE(Signer("k", 1, "b"), Signer("l", 1, "b"));

  // The body is larger than the 4096 bytes the client reads; the error must carry the status
  // alone.
  serveur.changer([](const auto&) { return std::pair{503, std::string(10000, 'x')}; });
  auto e = r.Envoyer({}, m);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "relais : 503");
  int libre;
  { faux::HTTP ferme([](const auto&) { return std::pair{200, std::string()}; }); libre = ferme.port; }
  Relais absent("http://127.0.0.1:" + std::to_string(libre), kCle);
  e = absent.Envoyer({}, m);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("relais injoignable : ")) << e.error().message();
}

TEST(Relais, PretGardeSaReponseDixMinutes) {
  // Atomic because the handler reads it on the fake's thread while the test changes it.
  std::atomic<bool> pret{false};
  faux::HTTP serveur([&](const auto&) {
    return std::pair{200, std::string(pret ? R"({"pret":true})" : R"({"pret":false})")};
  });
  PenduleRelais p;
  Relais r(serveur.url() + "/", kCle, nullptr, p.horloge());
  EXPECT_FALSE(r.Pret({}));
  pret = true;
  // 599 seconds after the first answer it is still served from memory, although the relay has
  // changed its mind. One more second makes 600, the full 10 minutes, and a second request goes
  // out.
  p.s += 599;
  EXPECT_FALSE(r.Pret({})) << "toujours la réponse gardée";
  EXPECT_EQ(serveur.recues().size(), 1u);
  // The final "/" of the address must not be doubled.
  EXPECT_EQ(serveur.recues()[0].cible, "/etat");
  p.s += 1;
  EXPECT_TRUE(r.Pret({}));
  EXPECT_EQ(serveur.recues().size(), 2u);

  serveur.changer([](const auto&) { return std::pair{200, std::string("pas du JSON")}; });
  // The kept answer is "ready", so it has to expire before the unreadable one can be seen. A body
  // that is not JSON counts as not ready.
  p.s += 600;
  EXPECT_FALSE(r.Pret({}));
}

TEST(Relais, ClientSeulementAvecAdresseEtCle) {
  EXPECT_TRUE(NouveauRelais("https://relais.exemple.fr/v1", kCle));
  EXPECT_TRUE(NouveauRelais("http://127.0.0.1:8080", kCle));
  EXPECT_TRUE(NouveauRelais("http://[::1]:8080", kCle));
  EXPECT_FALSE(NouveauRelais("http://relais.exemple.fr", kCle));
  // What stands before "@" is user information. The real host is relais.exemple.fr, so plain HTTP
  // is refused despite the loopback address in front.
  EXPECT_FALSE(NouveauRelais("http://127.0.0.1@relais.exemple.fr", kCle));
  EXPECT_FALSE(NouveauRelais("https://relais.exemple.fr", "courte"));
  EXPECT_FALSE(NouveauRelais("", kCle));
  EXPECT_FALSE(NouveauRelais("ftp://relais.exemple.fr", kCle));
}

// ---- Route choice

class Note : public Envoyeur {
 public:
  // Keeps a copy and reports success, which shows that the forced sender was the route taken.
  Resultat<void> Envoyer(const Contexte&, const Message& m) override {
    recus.push_back(m);
    return {};
  }
  std::vector<Message> recus;
};

TEST(Service, ChoixDeLaRoute) {
  faux::HTTP relais([](const auto& q) {
    return std::pair{200, std::string(q.cible == "/etat" ? R"({"pret":true})" : "")};
  });
  Service s;
  EXPECT_FALSE(s.Disponible({}));
  auto e = s.Envoyer({}, code("connexion"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "envoi de mail non configuré");

  Reglage r;
  r.Smtp.Hote = "127.0.0.1";
  r.Smtp.Port = 1;  // nothing listens: the relay is not tried
  // The lambda refers to r itself, so each later change to r takes effect in the service without
  // setting it again.
  s.Reglage = [&] { return r; };
  s.Relais = NouveauRelais(relais.url(), kCle);
  EXPECT_TRUE(s.Disponible({})) << "SMTP sans expéditeur : le relais";
  ASSERT_TRUE(s.Envoyer({}, code("connexion")));
  EXPECT_EQ(relais.recues().back().methode, "POST");

  r.Smtp.Expediteur = "robot@exemple.fr";
  // Complete settings are enough to be available; nothing is tried on the port, where the sending
  // below fails.
  EXPECT_TRUE(s.Disponible({}));
  const auto avant = relais.recues().size();
  e = s.Envoyer({}, code("connexion"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("serveur de mail injoignable : "));
  // The relay received nothing more: a failure of the configured server does not fall back on it.
  EXPECT_EQ(relais.recues().size(), avant);

  // Both routes are closed now: the SMTP settings are incomplete again and the relay is switched
  // off.
  r.Smtp.Expediteur.clear();
  r.SansRelais = true;
  EXPECT_FALSE(s.Disponible({}));
  e = s.Envoyer({}, code("connexion"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "envoi de mail non configuré");

  auto note = std::make_shared<Note>();
  // The forced sender comes before the other routes, so it works even with the settings that just
  // gave an error.
  s.Force = note;
  EXPECT_TRUE(s.Disponible({}));
  ASSERT_TRUE(s.Envoyer({}, code("connexion")));
  EXPECT_EQ(note->recus.size(), 1u);

  // Converting to plain json sorts the keys, which is why "sans_relais" comes first here whatever
  // order EnJSON gives. The empty password leaves no "mdp" key.
  nlohmann::json j = EnJSON(r);
  EXPECT_EQ(j.dump(), R"({"sans_relais":true,"smtp":{"expediteur":"","hote":"127.0.0.1","port":1,"securite":"","utilisateur":""}})");
  auto lu = DepuisJSON(j);
  EXPECT_EQ(lu.Smtp.Hote, "127.0.0.1");
  EXPECT_TRUE(lu.SansRelais);
}

}  // namespace
}  // namespace sorvane::courrier
