// The bridge in mode "poste": a real console over TLS on a loopback port with
// a certificate made for the test, pinned by its fingerprint; another
// certificate at the same address; the fingerprint forms.
#include "pont_test.h"

namespace sorvane::fenetre {
namespace {

TEST(Empreintes, StoredAndTypedForms) {
  EXPECT_EQ(Empreinte(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Empreinte("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string e = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Case, colons, dashes and spaces are tolerated, but exactly 64 hexadecimal digits must remain:
  // 63, 65 or a "g" give an empty result. The tab case has 63 digits and must not pass on its
  // length of 64.
  struct Cas {
    std::string tape, attendu;
  } cas[] = {
      {e, e},
      {service::Lisible(e), e},
      {"BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD", e},
      {"  ba78-16bf 8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad ", e},
      {e.substr(1), ""},
      {e + "0", ""},
      {"g" + e.substr(1), ""},
      {e.substr(0, 63) + "\t", ""},
      {"", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(NormaliserEmpreinte(c.tape), c.attendu) << c.tape;
}

TEST_F(Banc, PinnedServerIsServedAndAnotherCertificateRefused) {
  auto [premier, empreinte] = certificat("premier");
  auto [second, autre] = certificat("second");
  // With equal fingerprints the second half of the test would prove nothing.
  ASSERT_NE(empreinte, autre);
  const std::string adresse = servirTLS(premier);

  // The fingerprint as shown to people pins it.
  pont_->BrancherPoste(adresse, service::Lisible(empreinte), "2026-12-16T08:00:00+01:00");
  EXPECT_EQ(pont_->LeMode(), "poste");
  EXPECT_EQ(pont_->LePoste().Adresse, adresse);
  auto moi = get("/api/moi");
  ASSERT_EQ(moi.Code, 200) << moi.Corps;
  EXPECT_EQ(json(moi)["mode"], "libre");
  EXPECT_EQ(moi.entete("Strict-Transport-Security"), "");
  auto e = json(get("/essai/entetes"))["entetes"];
  // The request is addressed to the internal host, yet the console must receive its own address in
  // Host.
  EXPECT_EQ(e["Host"][0], adresse);
  auto loc = get("/essai/aller?vers=/suite");
  // The console answers with "/suite" alone; the bridge must turn it into a URL of the internal
  // origin, so the page stays behind the bridge.
  EXPECT_EQ(loc.entete("Location"), OrigineInterne() + "/suite");

  // The same address now presents another certificate.
  consoles_.clear();
  // Clearing the consoles closed the first listener and joined its thread, which frees the port.
  // The address carries that port, so the second console takes the same place while the pin is
  // unchanged.
  servirTLS(second, adresse);
  auto r = get("/api/moi", {{"Accept", {"application/json"}}});
  EXPECT_EQ(r.Code, 502);
  // One text is expected on four routes: the header, the JSON body, the HTML reply's header and
  // the error of Appeler.
  const std::string message =
      "Le serveur présente un autre certificat que celui accepté sur ce poste. Si le service a été réinstallé, "
      "comparez la nouvelle empreinte avec celle affichée sur le serveur avant de l'accepter.";
  EXPECT_EQ(r.entete("X-Sorvane-Pont"), message);
  EXPECT_EQ(json(r), J({{"erreur", message}}));
  // The same failure, but Accept asks for HTML: the body becomes a page showing the address and
  // the cause, with links to retry or change server.
  auto page = get("/api/moi", {{"Accept", {"text/html"}}});
  EXPECT_EQ(page.Code, 502);
  EXPECT_EQ(page.entete("X-Sorvane-Pont"), message);
  EXPECT_EQ(page.entete("Content-Type"), "text/html; charset=utf-8");
  for (const std::string& morceau :
       {std::string("<html lang=\"fr\">"), std::string("<title>Sorvane</title>"),
        std::string("href=\"/_sorvane/static/pages.css\""), std::string("<dd>" + adresse + "</dd>"),
        std::string("<dd>le certificat du serveur a changé</dd>"), std::string("href=\"/\">Réessayer</a>"),
        std::string("href=\"/_sorvane/connexion\">Changer de serveur</a>")})
    EXPECT_NE(page.Corps.find(morceau), std::string::npos) << morceau;
  // Appeler has to report the refusal through Err, not leave it to be read from a reply.
  auto a = pont_->Appeler("GET", "/api/moi");
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(a.Err->message(), message);

  // Pinned to the new one, it is served again; with no valid pin, nothing is.
  pont_->BrancherPoste(adresse, autre, "");
  EXPECT_EQ(get("/api/moi").Code, 200);
  // The console is still running and was reachable a moment ago, so this refusal comes from the
  // unusable pin alone: an invalid fingerprint must not mean "accept any certificate".
  pont_->BrancherPoste(adresse, "pas une empreinte", "");
  EXPECT_EQ(get("/api/moi").entete("X-Sorvane-Pont"), message);
  pont_->Debrancher();
  EXPECT_EQ(pont_->LeMode(), "");
  // 503 stands for no server chosen, as against 502 for a chosen server that fails.
  EXPECT_EQ(get("/api/moi").Code, 503);
}

TEST_F(Banc, OperationsOverHTTPS) {
  auto [dossier, empreinte] = certificat("certificat");
  web::Options lecture;
  // Read-only mode gives the console a reason to refuse the stop with a message of its own, which
  // must reach the caller intact.
  lecture.Lecture = true;
  const std::string adresse = servirTLS(dossier, "127.0.0.1:0", lecture);
  pont_->BrancherPoste(adresse, empreinte, "");
  // Nothing runs; a read-only console refuses the stop, and its refusal is the error.
  auto o = pont_->OperationEnCours();
  // An idle server is a success with Occupe false and an empty name, distinct from the error
  // expected once the console is gone.
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->Occupe);
  EXPECT_EQ(o->Nom, "");
  auto i = pont_->Interrompre();
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(), "Console en lecture seule");

  // A server that does not answer.
  consoles_.clear();
  // The bridge is still set to the address, but its listener went with the console, so the
  // connection itself fails.
  auto r = get("/api/moi");
  EXPECT_EQ(r.Code, 502);
  EXPECT_EQ(r.entete("X-Sorvane-Pont"), "Le serveur Sorvane ne répond pas.");
  // The operation calls must give the same text as the header, not a low-level network error.
  o = pont_->OperationEnCours();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "Le serveur Sorvane ne répond pas.");
}

TEST_F(Banc, FailurePageEscapesItsValues) {
  // No console is started: the failure page is built directly, and the address serves only as a
  // displayed value holding each character to escape. The 64 letters form a well-shaped
  // fingerprint.
  pont_->BrancherPoste("srv<b>&\"':8443", std::string(64, 'a'), "");
  auto page = pont_->injoignable(requete("GET", "/", {{"Accept", {"text/html"}}}),
                                 Erreur("refus <b>&\"' du serveur"));
  EXPECT_EQ(page.Code, 502);
  // Address and cause are checked separately because each is inserted on its own. "&" must come
  // out as "&amp;" once, without escaping the other entities again.
  EXPECT_NE(page.Corps.find("<dd>srv&lt;b&gt;&amp;&#34;&#39;:8443</dd>"), std::string::npos) << page.Corps;
  EXPECT_NE(page.Corps.find("<dd>refus &lt;b&gt;&amp;&#34;&#39; du serveur</dd>"), std::string::npos);
  EXPECT_EQ(page.Corps.find("<b>"), std::string::npos);
  // The header keeps the general message; the precise cause appears only in the page.
  EXPECT_EQ(page.entete("X-Sorvane-Pont"), "Le serveur Sorvane ne répond pas.");
  // Without "text/html" in Accept, the same failure is JSON.
  auto json = pont_->injoignable(requete("GET", "/"), Erreur("refus"));
  EXPECT_EQ(json.entete("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.Corps, R"({"erreur":"Le serveur Sorvane ne répond pas."})");
}

}  // namespace
}  // namespace sorvane::fenetre
