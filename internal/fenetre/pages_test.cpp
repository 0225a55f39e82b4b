// The window's internal routes and workstation pairing: typed addresses and
// fingerprints, the probe and acceptance against a TLS console on a loopback
// port, the pairing file, the pages set and the routes' refusals.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "pont_test.h"
#include "texte/texte.h"

namespace sorvane::fenetre {
namespace {

namespace fs = std::filesystem;

// Each case gives either the expected address or the expected error. The accepted forms show the
// rules: the scheme is matched in any case, the path and outer spaces are dropped, the host keeps
// its case, and a missing port becomes 8443. A bare IPv6 address gains its brackets.
TEST(Adresses, TypedFormsAndTheirErrors) {
  struct Cas {
    std::string tape, attendu, erreur;
  } cas[] = {
      {"srv", "srv:8443", ""},
      {"HTTPS://Srv:9443/console/", "Srv:9443", ""},
      {"  https://srv.exemple.fr//  ", "srv.exemple.fr:8443", ""},
      {"https://", "", "adresse vide"},
      {"   ", "", "adresse vide"},
      {"http://srv", "", "le service Sorvane ne parle que HTTPS"},
      {"HTTP://srv:8443", "", "le service Sorvane ne parle que HTTPS"},
      {"fe80::1", "[fe80::1]:8443", ""},
      {"[::1]", "[::1]:8443", ""},
      {"[::1]:9000", "[::1]:9000", ""},
      {"srv:", "", "adresse invalide : \"srv:\""},
      {":8443", "", "adresse invalide : \":8443\""},
      {"srv exemple", "", "adresse invalide : \"srv exemple\""},
      {"srv?x=1", "", "adresse invalide : \"srv?x=1\""},
      {"moi@srv", "", "adresse invalide : \"moi@srv\""},
      {"srv\t:1", "", "adresse invalide : \"srv\\t:1\""},
  };
  for (const auto& c : cas) {
    auto a = NormaliserAdresse(c.tape);
    // An empty `erreur` marks a case that must succeed.
    if (c.erreur.empty()) {
      ASSERT_TRUE(a) << c.tape << " : " << a.error().message();
      EXPECT_EQ(*a, c.attendu) << c.tape;
    } else {
      // The streamed *a is evaluated only when the assertion fails, that is when `a` does hold a
      // value.
      ASSERT_FALSE(a) << c.tape << " -> " << *a;
      EXPECT_EQ(a.error().message(), c.erreur) << c.tape;
    }
  }
}

TEST(Empreintes, ShownForm) {
  const std::string e = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string lisible = "BA78 16BF 8F01 CFEA 4141 40DE 5DAE 2223 B003 61A3 9617 7A9C B410 FF61 F200 15AD";
  // 64 hexadecimal digits in 16 groups of 4, with 15 spaces between them: 64 + 15 = 79.
  EXPECT_EQ(lisible.size(), 79u);
  for (const std::string& t : {e, lisible, sorvane::texte::majuscules(e), std::string("ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:"
                                                                              "b0:03:61:a3:96:17:7a:9c:b4:10:ff:61:f2:00:15:ad")})
    EXPECT_EQ(EmpreinteLisible(t), lisible) << t;
  // One digit short, one too many, a letter outside hexadecimal, and nothing at all: each gives an
  // empty text rather than an error.
  for (const std::string& t : {e.substr(1), e + "0", "g" + e.substr(1), std::string()})
    EXPECT_EQ(EmpreinteLisible(t), "") << t;
}

// The SHA-256 fingerprint openssl gives for a certificate file, in the stored form.
std::string empreinteOpenssl(const std::string& crt) {
  // Without openssl on the machine the shell's complaint is discarded and nothing is printed, so
  // the function returns "" and the caller skips its comparison.
  std::string commande = "openssl x509 -in '" + crt + "' -noout -fingerprint -sha256 2>/dev/null";
  FILE* f = ::popen(commande.c_str(), "r");
  if (!f) return "";
  char b[256] = {};
  // One line is enough: 32 bytes written as pairs with colons take 95 characters, which leaves
  // ample room in the buffer for the label before them.
  std::string s = std::fgets(b, sizeof b, f) ? b : "";
  ::pclose(f);
  // The value follows the '='. The line's newline is trimmed before the colons and case are
  // normalised.
  auto egal = s.find('=');
  return egal == std::string::npos ? "" : NormaliserEmpreinte(sorvane::texte::rogner(s.substr(egal + 1)));
}

class Appariement : public Banc {
 protected:
  // This FichierPoste is the bridge's member holding the path in use, not the free function that
  // computes the default path.
  std::string fichier() const { return pont_->FichierPoste; }
};

// One pairing followed through its life: probed, accepted, refused once the certificate changes,
// accepted anew, then forgotten. Each step starts from the state the previous one left, so their
// order matters.
TEST_F(Appariement, ProbeAcceptThenTheCertificateChanges) {
  auto [premier, empreinte] = certificat("premier");
  auto [second, autre] = certificat("second");
  const std::string adresse = servirTLS(premier);
  // The port follows the last ':'. The server is then reached as "localhost", and that typed form
  // is what the answers and the file must carry.
  const std::string port = adresse.substr(adresse.rfind(':') + 1);
  const std::string local = "localhost:" + port;

  auto s = post("/_sorvane/sonder", J{{"adresse", local}});
  ASSERT_EQ(s.Code, 200) << s.Corps;
  EXPECT_EQ(s.entete("Cache-Control"), "no-store");
  EXPECT_TRUE(s.Corps.ends_with("}\n"));
  auto j = json(s);
  EXPECT_EQ(j["adresse"], local);
  EXPECT_EQ(j["empreinte"], empreinte);
  // A second opinion on the fingerprint from an independent tool, made only where openssl could
  // answer.
  if (auto o = empreinteOpenssl(premier + "/service.crt"); !o.empty()) {
    EXPECT_EQ(j["empreinte"], o);
  }
  EXPECT_EQ(j["lisible"], EmpreinteLisible(empreinte));
  EXPECT_EQ(j["sujet"], "localhost");
  ASSERT_TRUE(j["expire"].is_string());
  // The date depends on the generated certificate, so only its shape is checked: ten characters
  // with a slash in third place, as in 01/02/2030.
  EXPECT_EQ(j["expire"].get<std::string>().size(), 10u) << j["expire"];
  EXPECT_EQ(j["expire"].get<std::string>()[2], '/');

  // The fingerprint as shown, accepted: the file is written owner-only and the console is reached.
  auto a = post("/_sorvane/accepter", J{{"adresse", local}, {"empreinte", j["lisible"]}});
  ASSERT_EQ(a.Code, 200) << a.Corps;
  // The grouped form shown to the user was sent back, spaces included; acceptance has to normalise
  // it before comparing.
  EXPECT_EQ(json(a), J({{"ok", true}, {"adresse", local}}));
  struct stat st{};
  ASSERT_EQ(::stat(fichier().c_str(), &st), 0);
  // The mask leaves out the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(fs::path(fichier()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file may remain beside the pairing once it is written.
  EXPECT_FALSE(fs::exists(fichier() + ".tmp"));
  std::ifstream in(fichier());
  std::string contenu((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(contenu.ends_with("}\n"));
  EXPECT_NE(contenu.find("\n  \"adresse\": "), std::string::npos) << contenu;
  auto lu = LirePoste(fichier());
  ASSERT_TRUE(lu) << lu.error().message();
  EXPECT_EQ(lu->Adresse, local);
  EXPECT_EQ(lu->Empreinte, empreinte);
  // The time comes from the clock, so the test only asks that it reads as RFC 3339.
  EXPECT_TRUE(sorvane::texte::lireRfc3339(lu->Accepte)) << lu->Accepte;
  // Accepting also connects: the mode, the pairing held in memory and a console request are
  // checked without any further call.
  EXPECT_EQ(pont_->LeMode(), "poste");
  EXPECT_EQ(pont_->LePoste().Adresse, local);
  EXPECT_EQ(get("/api/moi").Code, 200);
  EXPECT_EQ(json(get("/_sorvane/etat")), J({{"mode", "poste"}, {"adresse", local}, {"lisible", j["lisible"]}}));

  // The server now presents another certificate: accepting the old one is refused, nothing written.
  consoles_.clear();
  // Takes the same address again, which is why the first server had to be dropped just before. To
  // the bridge, only the certificate differs.
  servirTLS(second, adresse);
  auto refus = post("/_sorvane/accepter", J{{"adresse", local}, {"empreinte", empreinte}});
  EXPECT_EQ(refus.Code, 502);
  EXPECT_EQ(json(refus), J({{"erreur", "le certificat du serveur a changé"}}));
  EXPECT_EQ(LirePoste(fichier())->Empreinte, empreinte);
  // With 63 digits the fingerprint is malformed, and the error says so instead of blaming the
  // certificate.
  auto invalide = pont_->Accepter(local, empreinte.substr(1));
  ASSERT_FALSE(invalide);
  EXPECT_EQ(invalide.error().message(), "empreinte invalide");
  // The new one, probed again and accepted, replaces the pairing.
  auto nouveau = pont_->Accepter(local, autre);
  ASSERT_TRUE(nouveau) << nouveau.error().message();
  EXPECT_EQ(LirePoste(fichier())->Empreinte, autre);
  // The file and the bridge's memory must agree on the new fingerprint.
  EXPECT_EQ(pont_->LePoste().Empreinte, autre);

  // Forgetting deletes the file and leaves mode "poste"; forgetting again is no error.
  auto o = post("/_sorvane/oublier", J::object());
  EXPECT_EQ(o.Code, 200);
  EXPECT_EQ(json(o), J({{"ok", true}}));
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_EQ(pont_->LeMode(), "");
  // The file is already gone and the mode is already empty, so this second call has nothing to
  // delete or disconnect.
  EXPECT_EQ(post("/_sorvane/oublier", J::object()).Code, 200);
  EXPECT_EQ(json(get("/_sorvane/etat")), J({{"mode", ""}, {"adresse", ""}, {"lisible", ""}}));
}

TEST_F(Appariement, ProbeFailures) {
  // A port where nothing listens, then a plain-HTTP server.
  std::string ferme;
  {
    // Port 0 lets the system choose a free port. The address is noted while the listener is open,
    // then the listener is closed so that nothing answers there.
    auto e = web::EcouterTCP("127.0.0.1:0", nullptr);
    ASSERT_TRUE(e);
    ferme = (*e)->Adresse();
    (*e)->Fermer();
  }
  auto r = Sonder(ferme);
  ASSERT_FALSE(r);
  // Only the start is compared, because the reason after it depends on the system.
  EXPECT_TRUE(r.error().message().starts_with(ferme + " ne répond pas en HTTPS : ")) << r.error().message();
  auto clair = web::EcouterTCP("127.0.0.1:0", nullptr);
  ASSERT_TRUE(clair);
  std::shared_ptr<web::Ecoute> ecoute(std::move(*clair));
  const std::string http = ecoute->Adresse();
  // This console speaks plain HTTP: the connection itself succeeds and the TLS handshake is what
  // fails. Keeping it in consoles_ leaves it running during the probe.
  consoles_.push_back(std::make_unique<ConsoleServie>(*index_, ecoute));
  r = Sonder("https://" + http + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(http + " ne répond pas en HTTPS : ")) << r.error().message();

  auto s = post("/_sorvane/sonder", J{{"adresse", "http://srv"}});
  // The body was readable, so an address refused by Sonder is a 502 and not a 400.
  EXPECT_EQ(s.Code, 502);
  EXPECT_EQ(json(s), J({{"erreur", "le service Sorvane ne parle que HTTPS"}}));
  for (const char* chemin : {"/_sorvane/sonder", "/_sorvane/accepter"})
    for (const std::string corps : {"pas du json", "[1]", "{\"adresse\": 3}"}) {
      // Built by hand, since `post` is given JSON values and two of these bodies are not objects.
      // They cover the three ways to be unreadable: not JSON, not an object, and a member that is
      // not a text.
      auto q = pont_->Traiter(requete("POST", chemin, {{"Content-Type", {"application/json"}}}, corps));
      EXPECT_EQ(q.Code, 400) << chemin << " " << corps;
      EXPECT_EQ(json(q), J({{"erreur", "requête illisible"}})) << chemin << " " << corps;
    }
  // None of the failed requests may leave a pairing behind.
  EXPECT_FALSE(fs::exists(fichier()));
}

TEST_F(Appariement, PairingFile) {
  const std::string f = fichier();
  auto absent = LirePoste(f);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "aucun serveur retenu");
  // 64 times 'a' has the form of a fingerprint, which is enough here as no server is contacted.
  ASSERT_TRUE(EcrirePoste(f, "srv:8443", std::string(64, 'a'), "2026-12-16T09:00:00+01:00"));
  auto lu = LirePoste(f);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->Accepte, "2026-12-16T09:00:00+01:00");
  // `debut` is the start of the expected message. Text that is not JSON is reported with the
  // file's path; valid JSON lacking a usable address or fingerprint counts as no pairing at all.
  struct Cas {
    std::string contenu, debut;
  } cas[] = {
      {"pas du json", f + " illisible : "},
      {R"({"adresse": "srv:8443", "accepte": ""})", "aucun serveur retenu"},
      {R"({"adresse": "", "empreinte": ")" + std::string(64, 'a') + "\"}", "aucun serveur retenu"},
      {R"({"adresse": "srv:8443", "empreinte": "zz"})", "aucun serveur retenu"},
      {"[]", "aucun serveur retenu"},
  };
  for (const auto& c : cas) {
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before LirePoste opens the file.
    std::ofstream(f, std::ios::trunc) << c.contenu;
    auto r = LirePoste(f);
    ASSERT_FALSE(r) << c.contenu;
    EXPECT_TRUE(r.error().message().starts_with(c.debut)) << r.error().message();
    // For unreadable JSON something must follow the prefix: the reason for the failure. The other
    // message is complete as it stands.
    if (c.debut != "aucun serveur retenu") {
      EXPECT_GT(r.error().message().size(), c.debut.size());
    }
  }
  EXPECT_TRUE(OublierPoste(f));
  // Deleting a file that is already absent succeeds.
  EXPECT_TRUE(OublierPoste(f));
  EXPECT_FALSE(fs::exists(f));

  // The default path follows XDG_CONFIG_HOME, else HOME.
  const char* avant = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv runs. Afterwards
  // `avant` only tells whether the variable existed.
  const std::string garde = avant ? avant : "";
  ::setenv("XDG_CONFIG_HOME", "/conf", 1);
  EXPECT_EQ(*FichierPoste(), "/conf/sorvane/poste.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(FichierPoste());
  // The test needs HOME to be set, as the expected path is built from it.
  EXPECT_EQ(*FichierPoste(), std::string(std::getenv("HOME")) + "/.config/sorvane/poste.json");
  // The environment belongs to the whole process, so the earlier value is put back for the tests
  // that follow.
  if (avant) ::setenv("XDG_CONFIG_HOME", garde.c_str(), 1);
}

TEST_F(Appariement, ForgetInLocalModeKeepsTheConsole) {
  brancherLocal();
  // Written directly, to have a pairing file while the local console is the one connected.
  ASSERT_TRUE(EcrirePoste(fichier(), "srv:8443", std::string(64, 'a'), ""));
  EXPECT_EQ(post("/_sorvane/oublier", J::object()).Code, 200);
  EXPECT_FALSE(fs::exists(fichier()));
  // The route disconnects only in mode "poste", so the local console must still answer.
  EXPECT_EQ(pont_->LeMode(), "local");
  EXPECT_EQ(get("/api/moi").Code, 200);
  // A pairing file that cannot be deleted (its folder is read-only to us) is the error.
  if (::geteuid() != 0) {
    // The previous request deleted the file, so it is written again, and before the folder loses
    // its write permission. Root is left out because these permissions would not stop it.
    ASSERT_TRUE(EcrirePoste(fichier(), "srv:8443", std::string(64, 'a'), ""));
    ::chmod(fs::path(fichier()).parent_path().c_str(), 0500);
    // With mode 0500 the folder can still be entered and read, but no entry can be removed from
    // it.
    auto r = post("/_sorvane/oublier", J::object());
    ::chmod(fs::path(fichier()).parent_path().c_str(), 0700);
    // Checked once the folder's mode is restored, so that it can be cleaned up whatever the
    // result.
    EXPECT_EQ(r.Code, 500);
  }
}

TEST_F(Appariement, InstallHook) {
  // No hook is set yet, which the route reports as 501.
  auto r = post("/_sorvane/installer", J::object());
  EXPECT_EQ(r.Code, 501);
  EXPECT_EQ(json(r), J({{"erreur", "installation impossible depuis cette fenêtre"}}));
  int appels = 0;
  pont_->Installer = [&]() -> Resultat<void> {
    ++appels;
    return echec("disque plein");
  };
  r = post("/_sorvane/installer", J::object());
  // The hook's own message reaches the page. Its failure leaves the mode empty, so the next
  // attempt is not refused with 409.
  EXPECT_EQ(r.Code, 500);
  EXPECT_EQ(json(r), J({{"erreur", "disque plein"}}));
  pont_->Installer = [&]() -> Resultat<void> {
    ++appels;
    // The hook connects the console itself; the route only reports that it succeeded.
    brancherLocal();
    return {};
  };
  r = post("/_sorvane/installer", J::object());
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(json(r), J({{"ok", true}}));
  EXPECT_EQ(pont_->LeMode(), "local");
  // Connected: 409, and the hook is not run.
  r = post("/_sorvane/installer", J::object());
  EXPECT_EQ(r.Code, 409);
  EXPECT_EQ(json(r), J({{"erreur", "une console est déjà branchée"}}));
  // One failed run and one successful run. The 409 was decided before the hook could be called.
  EXPECT_EQ(appels, 2);
}

TEST_F(Appariement, PagesSetAndRouteRefusals) {
  // The pages, with the mark in place of "{{logo}}"; the static route keeps it.
  for (const char* nom : {"accueil", "connexion"}) {
    auto p = get(std::string("/_sorvane/") + nom);
    EXPECT_EQ(p.Code, 200) << nom;
    EXPECT_EQ(p.entete("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(p.entete("Cache-Control"), "no-store");
    EXPECT_EQ(p.Corps.find("{{logo}}"), std::string::npos);
    EXPECT_NE(p.Corps.find(std::string(Logo())), std::string::npos);
    EXPECT_NE(p.Corps.find("<html lang=\"fr\">"), std::string::npos);
    // The same page through the static route, under its file name: its marker must survive, as the
    // replacement is made on a copy.
    auto brut = get(std::string("/_sorvane/static/") + nom + ".html");
    EXPECT_NE(brut.Corps.find("{{logo}}"), std::string::npos);
  }
  EXPECT_NE(Logo().find("viewBox=\"0 0 100 100\""), std::string::npos);
  EXPECT_NE(Logo().find("aria-hidden=\"true\""), std::string::npos);
  // "/" with nothing connected is the home page.
  auto accueil = get("/");
  EXPECT_EQ(accueil.Code, 200);
  EXPECT_NE(accueil.Corps.find("Installer ici"), std::string::npos);

  struct Cas {
    std::string nom, type;
  } cas[] = {{"pages.css", "text/css; charset=utf-8"},
             {"pages.js", "text/javascript; charset=utf-8"},
             {"pont.js", "text/javascript; charset=utf-8"},
             {"geist-latin.woff2", "font/woff2"},
             {"geist-mono-latin.woff2", "font/woff2"}};
  for (const auto& c : cas) {
    auto r = get("/_sorvane/static/" + c.nom);
    EXPECT_EQ(r.Code, 200) << c.nom;
    EXPECT_EQ(r.entete("Content-Type"), c.type) << c.nom;
    // The 404 text is only 19 bytes long with its newline, so this threshold rules out an empty or
    // refused answer.
    EXPECT_GT(r.Corps.size(), 100u) << c.nom;
  }
  // The fonts are the console's own bytes.
  for (const char* p : {"geist-latin", "geist-mono-latin"}) {
    // The console keeps its fonts under "polices/", while the pages ask for them by file name
    // alone.
    const web::Embarque* console = web::fichierConsole(std::string("polices/") + p + ".woff2");
    ASSERT_TRUE(console);
    EXPECT_EQ(get(std::string("/_sorvane/static/") + p + ".woff2").Corps,
              std::string(reinterpret_cast<const char*>(console->octets), console->taille));
  }
  // HEAD on a GET route: the headers without the body.
  auto tete = pont_->Traiter(requete("HEAD", "/_sorvane/static/pages.css"));
  EXPECT_EQ(tete.Code, 200);
  EXPECT_EQ(tete.entete("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(tete.Corps, "");
  // A JSON route accepts HEAD too, as it shares the method list of the page routes.
  EXPECT_EQ(pont_->Traiter(requete("HEAD", "/_sorvane/etat")).Code, 200);

  // Another method: 405 naming the allowed ones; other paths: 404.
  auto g = get("/_sorvane/sonder");
  EXPECT_EQ(g.Code, 405);
  EXPECT_EQ(g.entete("Allow"), "POST");
  auto p = post("/_sorvane/etat", J::object());
  EXPECT_EQ(p.Code, 405);
  // The methods appear in the order the route lists them.
  EXPECT_EQ(p.entete("Allow"), "GET, HEAD");
  // In turn: the root of the routes, an empty file name, an unknown one, a font under the
  // console's own path, a path below an exact route, and a different letter case.
  for (const char* chemin : {"/_sorvane/", "/_sorvane/static/", "/_sorvane/static/absent.css",
                             "/_sorvane/static/polices/geist-latin.woff2", "/_sorvane/accueil/x", "/_sorvane/ETAT"}) {
    auto r = get(chemin);
    EXPECT_EQ(r.Code, 404) << chemin;
    // The handler passes the text without a newline; the one expected here is added when the
    // refusal is sent.
    EXPECT_EQ(r.Corps, "404 page not found\n") << chemin;
    EXPECT_EQ(r.entete("Content-Type"), "text/plain; charset=utf-8") << chemin;
  }
}

}  // namespace
}  // namespace sorvane::fenetre
