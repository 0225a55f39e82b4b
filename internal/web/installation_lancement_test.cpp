// The assistant's administrator step with its mailed code, the launch and its
// refusals, the first analysis and its resume, as curl meets them on a console
// started in installation mode on a loopback port, with the fake SMTP server.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "client_test.h"
#include "courrier/faux_test.h"
#include "web/installation.h"
#include "store/connexion.h"

namespace sorvane::web {
namespace {

namespace fs = std::filesystem;
namespace faux = courrier::faux;
using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

constexpr std::string_view kJeton = "abcdef-ghijkl-mnopqr-stuvwx";
const std::string kCookieInstallation = "Cookie: sorvane_installation=" + std::string(kJeton) + "\r\n";

class Lancement : public Console {
 protected:
  static void SetUpTestSuite() { courrier::AutoritesDeTest(faux::Certificat::commun().fichier); }

  void SetUp() override {
    Console::SetUp();
    // Neither config_ nor destination_ is created here: the tests check that refusals write no
    // configuration and that the launch makes both with mode 0700. Share and destination sit under
    // the same folder, hence on one volume, which the same-disk test needs.
    config_ = dossier_ / "config";
    partage_ = dossier_ / "partage";
    destination_ = dossier_ / "archives";
    fs::create_directories(partage_ / "Compta");
    for (int i = 0; i < 12; ++i) std::ofstream(partage_ / "Compta" / ("facture-" + std::to_string(i) + ".txt")) << "Facture " << i;
  }

  // The console in installation mode; with a port, its mail goes to the fake SMTP server there.
  void assistant(int smtp = 0) {
    // The setting is stored before demarrer starts the console. With 0 nothing is stored, and the
    // address step then answers "sans_courrier". The ASSERT leaves only this helper, not the
    // calling test.
    if (smtp) {
      OJ reglage{{"smtp", OJ{{"hote", "127.0.0.1"}, {"port", smtp}, {"utilisateur", "robot"}, {"mdp", "Secret-2026"},
                             {"expediteur", "robot@exemple.fr"}}},
                 {"sans_relais", true}};
      ASSERT_TRUE(index_->PoserReglage("courrier", reglage.dump()));
    }
    Options o;
    o.Installation = config_.string();
    o.JetonInstallation = std::string(kJeton);
    o.Cout = cout::ParDefaut();
    demarrer(o);
  }

  Lu etape(std::string_view chemin, const J& corps, const std::string& cookie = kCookieInstallation) {
    return poster(chemin, corps, cookie);
  }
  // Valid as it stands; tests then alter what they need so that a refusal has a single cause.
  J admin(std::string email = "admin@exemple.fr") const {
    return J{{"email", email}, {"nom", "Alice"}, {"mdp", kMotDePasseEssai}, {"confirmation", kMotDePasseEssai}};
  }
  J lancement(J cout = nullptr) const {
    return J{{"admin", admin()}, {"partage", partage_.string()}, {"destination", destination_.string()},
             {"cout", std::move(cout)}};
  }

  static std::string sessionDe(const Lu& r) {
    // Keeps what lies between the name and the first ";": "sorvane_session=abc; Path=/" gives the
    // request line "Cookie: sorvane_session=abc". A different first cookie gives an empty string.
    const std::string c = r.entete("Set-Cookie");
    const std::string debut = "sorvane_session=";
    if (!c.starts_with(debut)) return "";
    return "Cookie: sorvane_session=" + c.substr(debut.size(), c.find(';') - debut.size()) + "\r\n";
  }
  // Polls "/api/tache" until the task of that id has ended; gives its record.
  J fin(std::int64_t id, const std::string& session) {
    // A task that does not end costs two minutes and gives a null value, so a caller that checks
    // "etat" fails instead of hanging.
    const auto limite = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < limite) {
      J t = json(demander("GET", "/api/tache", "", session));
      // The id is compared because the route may still show an earlier task, as after a resume.
      if (t["tache"].is_object() && t["tache"]["id"] == id && t["tache"]["etat"] != "en_cours") return t["tache"];
      std::this_thread::sleep_for(50ms);
    }
    return J();
  }
  static std::string lireFichier(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path config_, partage_, destination_;
};

// No mail setting, so the typed address passes unconfirmed and one run can cover the refusals, the
// files written, the journal, the session and the task's end.
TEST_F(Lancement, SansCourrierLeLancementInstalleEtSuitLaPremiereAnalyse) {
  assistant();
  Lu compte = etape("/api/installation/compte", admin());
  ASSERT_EQ(compte.statut, 200) << compte.corps;
  EXPECT_EQ(json(compte)["adresse"], "sans_courrier");
  EXPECT_EQ(json(compte)["ok"], true);
  EXPECT_FALSE(json(compte).contains("erreur"));
  EXPECT_EQ(json(compte)["criteres"].size(), 4u);
  Lu google = etape("/api/installation/compte", J{{"google", true}});
  EXPECT_EQ(json(google)["ok"], false);
  EXPECT_EQ(json(google)["erreur"], "connexion Google à refaire");
  EXPECT_FALSE(json(google).contains("adresse"));

  // Refusals, each with its step; the assistant stays open after them.
  struct Refus {
    const char* quoi;
    J corps;
    int etape;
    std::string erreur;
  };
  J absent = lancement();
  absent["partage"] = (dossier_ / "absent").string();
  J dansLui = lancement();
  dansLui["destination"] = partage_.string();
  J mauvais = lancement();
  mauvais["admin"]["confirmation"] = "autre";
  const std::vector<Refus> refus = {
      {"partage absent", absent, 2, "partage : Chemin introuvable"},
      {"destination = partage", dansLui, 3, "destination : Contient le dossier analysé"},
      {"prix nul", lancement(J{{"type", "serveur"}, {"prix", 0}}), 4, "prix par To et par an : entre 0 et 100 000 €"},
      {"confirmation", mauvais, 1, "la confirmation ne correspond pas"},
  };
  // The launch checks its steps in order, so the case refused at step 4 also shows that
  // administrator, share and destination passed.
  for (const auto& r : refus) {
    SCOPED_TRACE(r.quoi);
    Lu l = etape("/api/installation/lancer", r.corps);
    EXPECT_EQ(l.statut, 400);
    EXPECT_EQ(json(l)["etape"], r.etape) << l.corps;
    EXPECT_EQ(json(l)["erreur"], r.erreur);
  }
  // The body is 17000 letters plus 14 characters of JSON, 17014 bytes against a limit of 16384. It
  // is refused at reading, in plain text and without a step.
  Lu gros = demander("POST", "/api/installation/lancer", "{\"partage\":\"" + std::string(17000, 'a') + "\"}",
                     kCookieInstallation);
  EXPECT_EQ(gros.statut, 400);
  EXPECT_EQ(gros.corps, "demande illisible : corps de plus de 16384 octets\n");
  Lu pasJSON = demander("POST", "/api/installation/lancer", "{admin", kCookieInstallation);
  EXPECT_EQ(pasJSON.statut, 400);
  EXPECT_TRUE(pasJSON.corps.starts_with("demande illisible : ")) << pasJSON.corps;
  EXPECT_FALSE(fs::exists(config_ / "sorvane.json"));

  Lu l = etape("/api/installation/lancer", lancement(J{{"type", "serveur"}, {"prix", 120}}));
  ASSERT_EQ(l.statut, 200) << l.corps;
  const J r = json(l);
  EXPECT_EQ(r["tache"]["nom"], "Première analyse");
  EXPECT_EQ(r["tache"]["par"], "Alice");
  EXPECT_EQ(r["moi"]["nom"], "Alice");
  EXPECT_EQ(r["moi"]["role"], "admin");
  const std::string cookie = l.entete("Set-Cookie");
  EXPECT_TRUE(cookie.ends_with("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")) << cookie;
  const std::string session = sessionDe(l);

  // The configuration files, owner-only, keys in order.
  for (const char* nom : {"sorvane.json", "politique.json", "cout.json"}) EXPECT_EQ(mode(config_ / nom), 0600u) << nom;
  EXPECT_EQ(mode(config_), 0700u);
  // Parsed as ordered_json because plain json sorts its keys and would hide the order in the file.
  const OJ conf = OJ::parse(lireFichier(config_ / "sorvane.json"));
  std::vector<std::string> cles;
  for (const auto& [k, v] : conf.items()) cles.push_back(k);
  EXPECT_EQ(cles, (std::vector<std::string>{"version", "index", "racine", "destination", "politique", "cout",
                                            "adresse", "installe", "par"}));
  EXPECT_EQ(conf["racine"], partage_.string());
  EXPECT_EQ(conf["destination"], destination_.string());
  EXPECT_EQ(conf["par"], "Alice");
  const J cout = J::parse(lireFichier(config_ / "cout.json"));
  EXPECT_EQ(cout["actuel_nom"], "Serveur de fichiers déjà payé");
  EXPECT_EQ(cout["actuel_to_an"], 120);
  EXPECT_EQ(mode(destination_), 0700u);

  auto installation = journal("installation");
  ASSERT_EQ(installation.size(), 1u);
  EXPECT_EQ(installation[0].Qui, "Alice");
  EXPECT_EQ(installation[0].Detail,
            "Serveur de fichiers déjà payé, 120 €/To/an · configuration " + config_.string());
  EXPECT_EQ(installation[0].Avant, partage_.string());
  EXPECT_EQ(installation[0].Apres, destination_.string());
  auto creation = journal("compte");
  ASSERT_EQ(creation.size(), 1u);
  EXPECT_EQ(creation[0].Detail, "Compte Alice (admin@exemple.fr) créé, rôle " + comptes::LibelleRole("admin") +
                                    ", à l'installation · mot de passe.");

  // The task is followed with the session cookie, during the analysis as after it.
  const J tache = fin(r["tache"]["id"], session);
  EXPECT_EQ(tache["etat"], "terminee") << tache.dump();
  // The dash is what corpsPremiereAnalyse puts between the analysis summary and the
  // qualification's; looking for it checks that the body went past the qualification, since an
  // interrupted one returns the first part alone.
  EXPECT_NE(std::string(tache.value("resultat", "")).find(" — "), std::string::npos) << tache.dump();
  EXPECT_EQ(srv_->install->laPhase(), "fini");
  // Both cookies are sent. The text expected is "déjà faite", not the "déjà lancée" of
  // apiInstLancer, so the request is turned away ahead of that handler's own checks.
  Lu encore = etape("/api/installation/lancer", lancement(), kCookieInstallation + session);
  EXPECT_EQ(encore.statut, 409);
  EXPECT_EQ(encore.corps, "{\"erreur\":\"installation déjà faite\"}\n");
  EXPECT_EQ(json(demander("GET", "/api/moi", "", session))["nom"], "Alice");
}

TEST_F(Lancement, MemeDisqueSansCoutEtDeuxLancementsEnsemble) {
  assistant();
  std::vector<Lu> lus(2);
  std::vector<std::thread> fils;
  // Each thread writes to its own slot, so the results need no lock; either of the two may win.
  for (int i = 0; i < 2; ++i) fils.emplace_back([&, i] { lus[i] = etape("/api/installation/lancer", lancement()); });
  for (auto& f : fils) f.join();
  const int reussi = lus[0].statut == 200 ? 0 : 1;
  ASSERT_EQ(lus[reussi].statut, 200) << lus[0].corps << lus[1].corps;
  EXPECT_EQ(lus[1 - reussi].statut, 409);
  EXPECT_EQ(lus[1 - reussi].corps, "{\"erreur\":\"installation déjà lancée\"}\n");

  // No cost was given, yet the policy file exists: the destination is on the share's volume, so
  // the launch builds a default policy with the archive name and MemeDisque. Its price stays 0,
  // and its empty storage name makes the journal detail start with the comma.
  const J cout = J::parse(lireFichier(config_ / "cout.json"));
  EXPECT_EQ(cout["archive_nom"], "archive froide");
  EXPECT_EQ(cout["meme_disque"], true);
  EXPECT_EQ(cout["actuel_to_an"], 0);
  auto installation = journal("installation");
  ASSERT_EQ(installation.size(), 1u);
  EXPECT_EQ(installation[0].Detail, ", 0 €/To/an · configuration " + config_.string());
  EXPECT_TRUE(srv_->leCout().MemeDisque);
  EXPECT_EQ(srv_->laDestination(), destination_.string());
  EXPECT_EQ(srv_->laRacine(), partage_.string());
  // Waits for the background task, which still uses the store and the share, before the fixture is
  // taken down.
  fin(json(lus[reussi])["tache"]["id"], sessionDe(lus[reussi]));
}

// A check that fails while another launch holds the running mark sees that
// launch's half-made work: the answer is that the installation is launched.
TEST_F(Lancement, VerificationEchoueePendantUnAutreLancement) {
  assistant();
  J partageAbsent = lancement();
  partageAbsent["partage"] = (dossier_ / "absent").string();
  J sansAdmin = lancement();
  sansAdmin["admin"]["mdp"] = "court";
  struct Cas {
    bool engage;
    const J* corps;
    unsigned statut;
    int etape;  // 0: the launch refusal
  };
  const std::vector<Cas> cas = {
      {false, &partageAbsent, 400, 2},
      {true, &partageAbsent, 409, 0},
      {true, &sansAdmin, 409, 0},
      {false, &sansAdmin, 400, 1},
  };
  for (const auto& c : cas) {
    {
      std::lock_guard verrou(srv_->install->mu);
      // The mark is set by hand in place of a second launch, which makes the timing certain; mu is
      // held as in the launch itself.
      srv_->install->engage = c.engage;
    }
    Lu r = etape("/api/installation/lancer", *c.corps);
    EXPECT_EQ(r.statut, c.statut) << c.engage << " " << r.corps;
    if (c.etape)
      EXPECT_EQ(json(r)["etape"], c.etape) << r.corps;
    else
      EXPECT_EQ(r.corps, "{\"erreur\":\"installation déjà lancée\"}\n");
  }
}

TEST_F(Lancement, UnIndexQuiAUnAdministrateurEstRepris) {
  // The account exists before the assistant starts, as when an index is reused. The launch then
  // has to take it over with its own password instead of creating one.
  ajouter("admin@exemple.fr", "Alice", "admin");
  assistant();
  J faux = lancement();
  // Password and confirmation change together, so the form check passes and the refusal comes from
  // compteAdmin, which compares with the stored hash.
  faux["admin"]["mdp"] = faux["admin"]["confirmation"] = "Autre-Secret-2026!";
  Lu refus = etape("/api/installation/lancer", faux);
  EXPECT_EQ(refus.statut, 400);
  EXPECT_EQ(json(refus)["etape"], 1);
  EXPECT_EQ(json(refus)["erreur"], "cet index a déjà des comptes : reprenez celui de l'administrateur");

  Lu l = etape("/api/installation/lancer", lancement());
  ASSERT_EQ(l.statut, 200) << l.corps;
  // Taking over returns before the account creation and its journal line: still one account and no
  // "compte" entry.
  EXPECT_EQ(*index_->NbComptes(), 1);
  EXPECT_TRUE(journal("compte").empty());
  fin(json(l)["tache"]["id"], sessionDe(l));
}

TEST_F(Lancement, InterruptionALaQualificationPuisReprise) {
  assistant();
  Lu l = etape("/api/installation/lancer", lancement());
  ASSERT_EQ(l.statut, 200) << l.corps;
  const std::string session = sessionDe(l);
  // The analysis runs to its end whatever is asked: the interruption takes effect at the qualification.
  Lu stop = demander("POST", "/api/action/interrompre", "{}", session);
  EXPECT_EQ(stop.statut, 200) << stop.corps;
  const J tache = fin(json(l)["tache"]["id"], session);
  EXPECT_EQ(tache["etat"], "interrompue") << tache.dump();
  // The phase closes on interruption too, through the destructor in corpsPremiereAnalyse, and the
  // resume is accepted from there.
  EXPECT_EQ(srv_->install->laPhase(), "fini");

  // Qualified because the local variable session hides the fixture's function of that name.
  const std::string direction = Console::session("Direction", "direction");
  Lu refus = demander("POST", "/api/installation/reprendre", "{}", direction);
  EXPECT_EQ(refus.statut, 403);
  EXPECT_EQ(refus.corps, "{\"erreur\":\"réservé à l'administrateur, après l'installation\"}\n");
  Lu get = demander("GET", "/api/installation/reprendre", "", session);
  EXPECT_EQ(get.statut, 405);
  EXPECT_EQ(get.entete("Allow"), "POST");

  Lu reprise = demander("POST", "/api/installation/reprendre", "{}", session);
  ASSERT_EQ(reprise.statut, 200) << reprise.corps;
  const std::int64_t id = json(reprise)["tache"]["id"];
  EXPECT_GT(id, json(l)["tache"]["id"].get<std::int64_t>());
  // Posted while the resumed task is running: the refusal comes from the task registry, through
  // premiereAnalyse, and not from the phase.
  Lu double_ = demander("POST", "/api/installation/reprendre", "{}", session);
  EXPECT_EQ(double_.statut, 409);
  EXPECT_TRUE(std::string(json(double_)["erreur"]).starts_with("une opération est déjà en cours")) << double_.corps;
  EXPECT_EQ(fin(id, session)["etat"], "terminee");
}

TEST_F(Lancement, AdresseConfirmeeParLeCodeRecu) {
  faux::SMTP smtp;
  assistant(smtp.port);
  // The label "Code : " is 7 characters long, and so is the code as mailed: three digits, a space,
  // three digits. A missing mail or label gives an empty string, which the size checks catch.
  auto codeDe = [&](std::size_t i) {
    auto recus = smtp.recus();
    if (recus.size() <= i) return std::string();
    const std::string& d = recus[i].donnees;
    auto p = d.find("Code : ");
    return p == std::string::npos ? std::string() : d.substr(p + 7, 7);
  };

  // The launch checks the confirmation by itself, whether or not the address step was called. It
  // sends no mail, as the count of one after the next step confirms.
  Lu l = etape("/api/installation/lancer", lancement());
  EXPECT_EQ(l.statut, 400);
  EXPECT_EQ(json(l)["erreur"], "adresse e-mail à confirmer par le code reçu");
  EXPECT_EQ(json(l)["etape"], 1);

  J a = admin();
  Lu envoi = etape("/api/installation/compte", a);
  EXPECT_EQ(json(envoi)["adresse"], "envoye");
  EXPECT_EQ(json(envoi)["ok"], false);
  EXPECT_FALSE(json(envoi).contains("erreur")) << envoi.corps;
  ASSERT_EQ(smtp.recus().size(), 1u);
  EXPECT_NE(smtp.recus()[0].donnees.find("Valable 30 minutes."), std::string::npos);
  const std::string code = codeDe(0);
  ASSERT_EQ(code.size(), 7u) << smtp.recus()[0].donnees;
  // Asking again at once, or a resend within 30 s: no second mail.
  etape("/api/installation/compte", a);
  J renvoi = a;
  renvoi["renvoyer"] = true;
  EXPECT_EQ(json(etape("/api/installation/compte", renvoi))["adresse"], "envoye");
  EXPECT_EQ(smtp.recus().size(), 1u);

  J faux = a;
  // Picks a guess that differs from the real code even if that one is all zeros. It uses the first
  // of the five tries.
  faux["code"] = code == "000 000" ? "111111" : "000000";
  Lu mauvais = etape("/api/installation/compte", faux);
  EXPECT_EQ(json(mauvais)["erreur"], "code incorrect ou expiré");
  EXPECT_EQ(json(mauvais)["adresse"], "envoye");

  // Ten wrong guesses together, then the right code: the five tries hold.
  std::atomic<int> bloques{0};
  // The hook runs between the counting of a try and the comparison. The pause keeps several
  // requests in that gap together, so a count made after the comparison would let too many
  // through.
  srv_->avantComparaison = [&] { std::this_thread::sleep_for(20ms); };
  std::vector<std::thread> fils;
  for (int i = 0; i < 10; ++i)
    fils.emplace_back([&] {
      if (json(etape("/api/installation/compte", faux))["erreur"] == "code incorrect ou expiré") ++bloques;
    });
  for (auto& f : fils) f.join();
  // One try was already used: four of these ten guesses reach the comparison, six find the code
  // spent. Both get the same text, so all ten count here.
  EXPECT_EQ(bloques, 10);
  J juste = a;
  juste["code"] = code;
  Lu trop = etape("/api/installation/compte", juste);
  EXPECT_EQ(json(trop)["erreur"], "code incorrect ou expiré");

  // Asking again sends a new code; the right one typed with a hyphen confirms.
  Lu nouveau = etape("/api/installation/compte", a);
  EXPECT_EQ(json(nouveau)["adresse"], "envoye");
  ASSERT_EQ(smtp.recus().size(), 2u);
  std::string second = codeDe(1);
  ASSERT_EQ(second.size(), 7u);
  // The space in the middle becomes a hyphen, "123 456" to "123-456"; NormaliserCode has to bring
  // both to the same form.
  second[3] = '-';
  juste["code"] = second;
  Lu ok = etape("/api/installation/compte", juste);
  EXPECT_EQ(json(ok)["adresse"], "confirmee") << ok.corps;
  EXPECT_EQ(json(ok)["ok"], true);
  J casse = a;
  // Same address once trimmed and lowercased, so the confirmation already holds and neither code
  // nor mail is needed.
  casse["email"] = "  ADMIN@exemple.fr ";
  EXPECT_EQ(json(etape("/api/installation/compte", casse))["adresse"], "confirmee");

  Lu lance = etape("/api/installation/lancer", lancement());
  ASSERT_EQ(lance.statut, 200) << lance.corps;
  fin(json(lance)["tache"]["id"], sessionDe(lance));
}

TEST_F(Lancement, EnvoiImpossible) {
  // The fake server is started only to obtain a port and then destroyed, so that nothing should
  // listen there and the sending fails.
  int port = 0;
  {
    faux::SMTP ferme;
    port = ferme.port;
  }
  assistant(port);
  Lu r = etape("/api/installation/compte", admin());
  EXPECT_EQ(json(r)["adresse"], "");
  EXPECT_EQ(json(r)["ok"], false);
  EXPECT_EQ(json(r)["erreur"], "envoi du code impossible — vérifiez l'adresse");
}

}  // namespace
}  // namespace sorvane::web
