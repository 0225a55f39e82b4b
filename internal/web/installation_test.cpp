// The installation gate on its own, the assistant's POST gate and body reader,
// and the folder, proposal, creation, checklist and report-tracer routes of an
// installed console, served in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "store/connexion.h"
#include "web/client_test.h"
#include "web/installation.h"

namespace sorvane::web {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

// Four groups of six letters. The gate test changes the last letter to get a wrong token of the
// same length.
constexpr std::string_view kJeton = "abcdef-ghijkl-mnopqr-stuvwx";

// A request as the serving loop hands it over.
Requete demande(std::string_view methode, std::string_view cible, std::string_view hote = "127.0.0.1:8099",
                std::string_view cookie = "", std::string corps = "") {
  // Method, target, headers and body are all set before preparer() runs. The result is checked
  // with EXPECT because ASSERT needs a void function, so a failed preparation still hands the
  // request back.
  Requete r;
  r.message.method_string(boost::beast::string_view(methode.data(), methode.size()));
  r.message.target(boost::beast::string_view(cible.data(), cible.size()));
  r.message.set(http::field::host, boost::beast::string_view(hote.data(), hote.size()));
  // With an empty cookie the header is left out altogether, which is how the tests stand for a
  // browser that has none.
  if (!cookie.empty()) r.message.set(http::field::cookie, boost::beast::string_view(cookie.data(), cookie.size()));
  r.message.body() = std::move(corps);
  EXPECT_TRUE(r.preparer());
  return r;
}

// The fixture builds a server but opens no port: passer() runs the gate, and PostGateAndBodyReader
// runs the routes behind it. The index and the temporary folder come from Console.
class Installation : public Console {
 protected:
  // A server in installation mode, not served: its gate is called directly.
  std::unique_ptr<serveur> assistant() {
    Options o;
    o.Adresse = "127.0.0.1:8099";
    // This folder also decides where the assistant reports its index: the gate test expects
    // config/sorvane.db under the same temporary folder.
    o.Installation = (dossier_ / "config").string();
    o.JetonInstallation = std::string(kJeton);
    auto srv = construire(*index_, o);
    EXPECT_TRUE(srv) << srv.error().message();
    // A failed build is recorded and gives a null pointer, so each caller must ASSERT on the
    // result before using it.
    return srv ? std::move(*srv) : nullptr;
  }
  // The gate in front of a marker handler; what it answered, and whether it passed on.
  struct Passage {
    unsigned statut;
    std::string corps;
    // When this is true the marker ran and wrote nothing, so statut and corps say nothing about
    // the gate's decision.
    bool suite;
    // An absent header and an empty one both read as "".
    std::string entete(std::string_view nom) const { return entetes.count(nom) ? std::string(entetes.at(nom)) : ""; }
    // The keys are views on the string literals listed in passer(), which live as long as the
    // program. A key taken from a temporary string would dangle once the Passage is returned.
    std::map<std::string_view, std::string> entetes;
  };
  // The request is taken by value because the handler wants a modifiable one; each call works on
  // its own copy.
  static Passage passer(serveur& srv, Requete r) {
    bool suite = false;
    // The marker holds a reference to the local flag, which is valid because the gate is called
    // before this function returns.
    Gestionnaire g = srv.gardeInstallation([&](Reponse&, Requete&) { suite = true; });
    Reponse w;
    g(w, r);
    // Built after the gate has run, since suite is copied here and would still be false before the
    // call.
    Passage p{w.statut(), w.corps(), suite, {}};
    // Just these headers are kept. A test that looks at another one must add it here, or entete()
    // will answer "" even when the gate set it.
    for (std::string_view nom : {"Set-Cookie", "Location", "Allow", "Content-Type", "X-Frame-Options"})
      if (auto it = w.entetes().find(boost::beast::string_view(nom.data(), nom.size())); it != w.entetes().end())
        p.entetes[nom] = std::string(it->value());
    return p;
  }
};

// Installation mode is asked for but JetonInstallation stays empty, so the build itself fails and
// no server exists without a token.
TEST_F(Installation, AnInstallationWithoutItsTokenDoesNotStart) {
  Options o;
  o.Adresse = "127.0.0.1:8099";
  o.Installation = (dossier_ / "config").string();
  auto srv = construire(*index_, o);
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().message(), "mode installation : jeton d'installation manquant");
}

TEST_F(Installation, GateConfinesTheConsoleToTheAssistant) {
  auto srv = assistant();
  ASSERT_TRUE(srv);
  const std::string cookie = "sorvane_installation=" + std::string(kJeton);
  std::string autre(kJeton);
  // The length is unchanged and one letter differs, so a comparison of lengths or of a prefix
  // would not be enough to refuse it.
  autre.back() = 'y';
  struct Cas {
    const char* methode;
    std::string cible, hote, cookie;
    unsigned statut;
    std::string corps;  // "" with suite: passed on
    bool suite;
  };
  // The host is compared without regard to case, with or without a port, and IPv6 loopback comes
  // in brackets. An empty installation parameter counts as no link at all, while a wrong one is
  // refused. The cookie is also found behind another one. A POST with the right cookie gets 400
  // for its empty body, which shows that it got past the token check.
  const std::vector<Cas> cas = {
      {"GET", "/", "LOCALHOST", "", 200, "", true},
      {"GET", "/?installation=", "[::1]:8099", "", 200, "", true},
      {"GET", "/static/console.css", "127.0.0.1:8099", "", 200, "", true},
      {"GET", "/api/tache", "127.0.0.1:8099", "", 200, "", true},
      {"GET", "/", "serveur-compta:8099", "", 403, "installation : hôte refusé\n", false},
      {"GET", "/?installation=" + autre, "127.0.0.1:8099", "", 403, "lien d'installation périmé\n", false},
      {"POST", "/api/installation/partage", "127.0.0.1:8099", "", 403, "{\"erreur\":\"lien d'installation requis\"}\n",
       false},
      {"POST", "/api/installation/partage", "127.0.0.1:8099", "sorvane_installation=" + autre, 403,
       "{\"erreur\":\"lien d'installation requis\"}\n", false},
      {"GET", "/api/google/debut", "127.0.0.1:8099", "", 403, "{\"erreur\":\"lien d'installation requis\"}\n", false},
      // The assistant's steps are answered by the gate itself, before the access guard.
      {"POST", "/api/installation/partage", "127.0.0.1:8099", cookie, 400, "demande illisible : corps vide\n", false},
      {"GET", "/api/google/code", "127.0.0.1:8099", "autre=1; " + cookie, 200, "", true},
      {"GET", "/api/etat", "127.0.0.1:8099", cookie, 409, "{\"erreur\":\"installation en cours\",\"installation\":true}\n",
       false},
      {"GET", "/api/dossiers-serveur", "127.0.0.1:8099", cookie, 409,
       "{\"erreur\":\"installation en cours\",\"installation\":true}\n", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::string(c.methode) + " " + c.cible + " " + c.hote + " " + c.cookie);
    // The rows share one server, so no row may move the installation to another phase; the POST
    // that is let in stops at its empty body.
    auto p = passer(*srv, demande(c.methode, c.cible, c.hote, c.cookie));
    EXPECT_EQ(p.suite, c.suite);
    // For a request passed on, the marker leaves the response as it was, so the 200 and "" in
    // those rows are placeholders.
    if (!c.suite) {
      EXPECT_EQ(p.statut, c.statut);
      EXPECT_EQ(p.corps, c.corps);
    }
    // Checked on each row, the passed ones included, so the gate has to set this header before it
    // hands over to the next handler.
    EXPECT_EQ(p.entete("X-Frame-Options"), "DENY");
  }

  // The install link: the cookie for the browser's session, then back to "/".
  auto lien = passer(*srv, demande("GET", "/?installation=" + std::string(kJeton)));
  EXPECT_FALSE(lien.suite);
  // A 303 makes the browser fetch "/" with a GET, and the token no longer stands in the address it
  // shows.
  EXPECT_EQ(lien.statut, 303u);
  EXPECT_EQ(lien.entete("Location"), "/");
  EXPECT_EQ(lien.entete("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  // "/api/installation" is answered whatever the host, the cookie deciding "autorise" only.
  for (bool avec : {false, true}) {
    auto p = passer(*srv, demande("GET", "/api/installation", "127.0.0.1:8099", avec ? cookie : ""));
    // A request passed on would leave no JSON to parse, so the test stops here instead of throwing
    // on the next line.
    ASSERT_FALSE(p.suite);
    auto j = J::parse(p.corps);
    EXPECT_EQ(j["phase"], "assistant");
    EXPECT_EQ(j["autorise"], avec);
    EXPECT_EQ(j["systeme"], "linux");
    EXPECT_EQ(j["index"], (dossier_ / "config" / "sorvane.db").string());
    EXPECT_EQ(j["criteres"].size(), 4u);
    EXPECT_EQ(j["identite"], nullptr);
    EXPECT_EQ(j["tarifs"]["archiveDefaut"], "OVHcloud Cold Archive (France)");
    EXPECT_EQ(j["tarifs"]["m365"]["nom"], "Microsoft 365 — stockage supplémentaire");
    EXPECT_EQ(j["tarifs"]["archives"].size(), 9u);
    EXPECT_TRUE(j["tarifs"]["serveur"]["prix"].is_number());
  }
  // The first field, "s", does not come back: the expected object holds the address and the name
  // alone. Without the cookie the identity stays null even though it is now known.
  srv->install->google = identiteInstallation{"s", "claire@x.fr", "Claire"};
  EXPECT_EQ(J::parse(passer(*srv, demande("GET", "/api/installation")).corps)["identite"], nullptr);
  EXPECT_EQ(J::parse(passer(*srv, demande("GET", "/api/installation", "localhost", cookie)).corps)["identite"],
            J({{"email", "claire@x.fr"}, {"nom", "Claire"}}));

  // Once the installation is over everything passes on, and "/api/installation" says so.
  srv->install->poser("fini");
  EXPECT_TRUE(passer(*srv, demande("GET", "/api/etat", "serveur-compta")).suite);
  EXPECT_EQ(passer(*srv, demande("GET", "/api/installation")).corps, "{\"installation\":false}\n");
}

// In the "analyse" phase the gate answers the task status itself for an admin session and passes
// the other requests on, whatever their session.
TEST_F(Installation, DuringTheFirstAnalysisTheAdministratorFollowsItDirectly) {
  auto srv = assistant();
  ASSERT_TRUE(srv);
  auto admin = index_->AjouterCompte("Claire", "admin", "");
  auto autre = index_->AjouterCompte("Bob", "direction", "");
  ASSERT_TRUE(admin && autre);
  const std::string sAdmin = "sorvane_session=" + *srv->sessions->Ouvrir(*admin, false);
  const std::string sAutre = "sorvane_session=" + *srv->sessions->Ouvrir(*autre, false);
  {
    // The block releases the mutex before the gate is called; if the gate takes the same one while
    // this thread holds it, the test would hang.
    std::lock_guard verrou(srv->install->mu);
    srv->install->phase = "analyse";
    srv->install->tache = 7;
  }
  // No cookie is sent here: the status is open in this phase and holds just the phase and the task
  // number set above.
  EXPECT_EQ(passer(*srv, demande("GET", "/api/installation")).corps,
            "{\"installation\":true,\"phase\":\"analyse\",\"tache\":7}\n");
  auto suivi = passer(*srv, demande("GET", "/api/tache", "127.0.0.1:8099", sAdmin));
  EXPECT_FALSE(suivi.suite);
  EXPECT_EQ(suivi.statut, 200u);
  EXPECT_TRUE(J::parse(suivi.corps).contains("tache")) << suivi.corps;
  // Another role, then no session at all: both go on to the next handler instead of being answered
  // here.
  EXPECT_TRUE(passer(*srv, demande("GET", "/api/tache", "127.0.0.1:8099", sAutre)).suite);
  EXPECT_TRUE(passer(*srv, demande("GET", "/api/tache")).suite);
  // The shortcut covers the task status, not the administrator's other requests.
  EXPECT_TRUE(passer(*srv, demande("GET", "/api/etat", "127.0.0.1:8099", sAdmin)).suite);
}

// The handlers are taken from the route table and called without the gate, so no installation
// cookie is needed and each refusal comes from the route.
TEST_F(Installation, PostGateAndBodyReader) {
  auto srv = assistant();
  ASSERT_TRUE(srv);
  auto h = srv->routes.trouver("/api/installation/partage");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->plafond, kCorpsInstallation);
  auto appeler = [&](const char* methode, const char* chemin, std::string corps, bool tropLong = false) {
    Requete r = demande(methode, chemin, "127.0.0.1", "", std::move(corps));
    // The flag is set by hand because no body is read from a socket. It alone causes the refusal:
    // the call below sends an empty body and is still told that it is too long.
    r.tropLong = tropLong;
    Reponse w;
    srv->routes.trouver(chemin)->h(w, r);
    return std::pair{w.statut(), w.corps()};
  };
  // The body is empty too, yet the answer is 405 and not 400, so the method is checked before the
  // body is read.
  auto [s1, c1] = appeler("GET", "/api/installation/lancer", "");
  EXPECT_EQ(s1, 405u);
  EXPECT_EQ(c1, "POST\n");
  auto [s2, c2] = appeler("POST", "/api/installation/partage", "", true);
  EXPECT_EQ(s2, 400u);
  EXPECT_EQ(c2, "demande illisible : corps de plus de 16384 octets\n");
  // A form-encoded body is not accepted in place of JSON.
  auto [s3, c3] = appeler("POST", "/api/installation/partage", "chemin=/srv");
  EXPECT_EQ(s3, 400u);
  EXPECT_TRUE(c3.starts_with("demande illisible : JSON mal formé")) << c3;
  fs::create_directories(dossier_ / "partage");
  // The extra key "inconnu" is ignored rather than refused, and the folder has just been created
  // so that it can be reported as accessible.
  auto [s4, c4] = appeler("POST", "/api/installation/partage",
                          J{{"chemin", (dossier_ / "partage").string()}, {"inconnu", 1}}.dump());
  EXPECT_EQ(s4, 200u);
  EXPECT_EQ(J::parse(c4)["accessible"], true) << c4;
  // This route lies outside /api/installation but reports an unreadable body with the same prefix.
  auto [s5, c5] = appeler("POST", "/api/creer-dossier", "[1");
  EXPECT_EQ(s5, 400u);
  EXPECT_TRUE(c5.starts_with("demande illisible : ")) << c5;

  srv->install->poser("fini");
  // The body is well-formed JSON, so the 409 comes from the finished phase.
  auto [s6, c6] = appeler("POST", "/api/installation/lancer", "{}");
  EXPECT_EQ(s6, 409u);
  EXPECT_EQ(c6, "{\"erreur\":\"installation déjà faite\"}\n");
}

// An installed console (no installation state), with one signed-in account per role.
class Installee : public Console {
 protected:
  // Must run before lire() and poster(), which look the role up with at() and throw if it has no
  // cookie. The sessions are opened straight in the store, without a sign-in request. A failed
  // ASSERT leaves this function, not the test that called it.
  void servir(Options o = {}) {
    demarrer(o, {}, [&](serveur& s) { srv_ = &s; });
    ASSERT_TRUE(srv_);
    for (const auto& role : comptes::Roles()) {
      auto c = index_->AjouterCompte("Compte-" + role, role, "");
      ASSERT_TRUE(c) << c.error().message();
      // Kept as a whole header line with its line ending, so poster() can append Content-Type
      // right behind it.
      cookies_[role] = "Cookie: sorvane_session=" + *srv_->sessions->Ouvrir(*c, false) + "\r\n";
    }
  }
  Lu lire(const std::string& chemin, const std::string& role) {
    return client().demander(requete("GET", chemin, cookies_.at(role)));
  }
  Lu poster(const std::string& chemin, const std::string& role, const J& corps) {
    return client().demander(
        requete("POST", chemin, cookies_.at(role) + "Content-Type: application/json\r\n", corps.dump()));
  }
  int lignesRapport() {
    // COUNT(*) yields one row even when nothing matches, so the step must succeed and the result
    // is then 0.
    auto st = index_->DB().preparer("SELECT COUNT(*) FROM journal WHERE quoi = 'rapport'");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->suivante());
    return static_cast<int>(st->entier(0));
  }
  // Borrowed: the startup callback stores the address, and this class never deletes it.
  serveur* srv_ = nullptr;
  std::map<std::string, std::string> cookies_;
};

TEST_F(Installee, ServerFoldersForAdministratorsOnly) {
  servir();
  Lu admin = lire("/api/dossiers-serveur", "admin");
  EXPECT_EQ(admin.statut, 200);
  // Without a chemin parameter the listing starts at the root of the file system.
  EXPECT_EQ(J::parse(admin.corps)["dossiers"][0]["chemin"], "/") << admin.corps;
  Lu direction = lire("/api/dossiers-serveur", "direction");
  EXPECT_EQ(direction.statut, 403);
  EXPECT_EQ(direction.corps, "{\"erreur\":\"réservé au rôle admin\"}\n");
  // A missing folder is treated as a bad request, 400, and not as 404.
  Lu absent = lire("/api/dossiers-serveur?chemin=" + (dossier_ / "absent").string(), "admin");
  EXPECT_EQ(absent.statut, 400);
  EXPECT_EQ(absent.corps, "{\"erreur\":\"Chemin introuvable\"}\n");
  Lu quoi = lire("/api/propositions?quoi=volumes", "admin");
  EXPECT_EQ(quoi.statut, 400);
  EXPECT_EQ(quoi.corps, "quoi : partages, destinations ou m365\n");
  Lu m365 = lire("/api/propositions?quoi=m365&partage=" + dossier_.string(), "admin");
  EXPECT_EQ(m365.corps, "{\"m365\":false}\n");
  // The assistant's own routes stay closed once installed.
  Lu lancer = poster("/api/installation/lancer", "admin", J::object());
  EXPECT_EQ(lancer.statut, 409);
}

// In read-only mode the administrator gets the same refusal, word for word, as a role without the
// right.
TEST_F(Installee, ReadOnlyConsoleShowsNoServerFolder) {
  Options o;
  o.Lecture = true;
  servir(o);
  for (const char* role : {"admin", "direction"}) {
    Lu r = lire("/api/dossiers-serveur", role);
    EXPECT_EQ(r.statut, 403) << role;
    EXPECT_EQ(r.corps, "{\"erreur\":\"réservé au rôle admin\"}\n");
  }
}

TEST_F(Installee, FolderCreationAndDestinationCreation) {
  servir();
  const fs::path partage = dossier_ / "partage";
  fs::create_directories(partage);
  // The surrounding spaces are trimmed, so the folder on disk is "Nouveau".
  Lu cree = poster("/api/creer-dossier", "admin", {{"parent", dossier_.string()}, {"nom", " Nouveau "}});
  EXPECT_EQ(cree.statut, 200);
  EXPECT_EQ(J::parse(cree.corps)["chemin"], (dossier_ / "Nouveau").string());
  EXPECT_TRUE(fs::is_directory(dossier_ / "Nouveau"));
  // "a/b" would reach into another folder, ".." would name the parent's parent, and two spaces are
  // empty once trimmed.
  for (const char* nom : {"a/b", "..", "  "}) {
    Lu r = poster("/api/creer-dossier", "admin", {{"parent", dossier_.string()}, {"nom", nom}});
    EXPECT_EQ(r.statut, 400);
    EXPECT_EQ(r.corps, "{\"erreur\":\"Nom invalide\"}\n") << nom;
  }
  Lu deja = poster("/api/creer-dossier", "admin", {{"parent", dossier_.string()}, {"nom", "Nouveau"}});
  EXPECT_EQ(deja.corps, "{\"erreur\":\"Existe déjà\"}\n");

  // Neither level exists yet, so one call has to create both Archives and Sorvane.
  const fs::path dest = dossier_ / "Archives" / "Sorvane";
  // With archives set, the folder is given as a full path instead of parent and name, and the
  // share is sent along so the two can be compared.
  Lu archives = poster("/api/creer-dossier", "admin",
                       {{"archives", true}, {"chemin", dest.string()}, {"partage", partage.string()}});
  EXPECT_EQ(archives.statut, 200);
  auto test = J::parse(archives.corps)["test"];
  EXPECT_EQ(test["ok"], true) << archives.corps;
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Just the permission bits are compared. Under the common umask 022 a plain mkdir would give
  // 0755, so 0700 means the mode was chosen for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The destination is the parent of the share, so archives would contain the files they come
  // from. The request still succeeds with 200; the verdict is in test.
  Lu englobe = poster("/api/creer-dossier", "admin",
                      {{"archives", true}, {"chemin", dossier_.string()}, {"partage", partage.string()}});
  EXPECT_EQ(englobe.statut, 200);
  EXPECT_EQ(J::parse(englobe.corps)["test"]["ok"], false);
  EXPECT_EQ(J::parse(englobe.corps)["test"]["contientPartage"], true);

  Lu direction = poster("/api/creer-dossier", "direction", {{"parent", dossier_.string()}, {"nom", "X"}});
  EXPECT_EQ(direction.statut, 403);
  // The disk is checked as well as the status, so a refusal sent after the folder was made would
  // fail here.
  EXPECT_FALSE(fs::exists(dossier_ / "X"));
  Lu get = lire("/api/creer-dossier", "admin");
  EXPECT_EQ(get.statut, 405);
  EXPECT_EQ(get.entete("Allow"), "POST");
}

TEST_F(Installee, TestCopyCreatesNothing) {
  // Declared before the server built on it, so it is destroyed after that server.
  auto copie = store::OuvrirTest(*index_, true);
  ASSERT_TRUE(copie) << copie.error().message();
  auto srv = construire(**copie, Options{});
  ASSERT_TRUE(srv);
  auto appeler = [&](const J& corps) {
    Requete r = demande("POST", "/api/creer-dossier", "127.0.0.1", "", corps.dump());
    Reponse w;
    (*srv)->routes.trouver("/api/creer-dossier")->h(w, r);
    return std::pair{w.statut(), J::parse(w.corps())};
  };
  auto [s1, j1] = appeler({{"parent", dossier_.string()}, {"nom", "Nouveau"}});
  EXPECT_EQ(s1, 200u);
  // The answer gives the path the folder would have, marked as simulated.
  EXPECT_EQ(j1, J({{"chemin", (dossier_ / "Nouveau").string()}, {"simule", true}}));
  auto [s2, j2] = appeler({{"archives", true}, {"chemin", (dossier_ / "A" / "B").string()}});
  EXPECT_EQ(s2, 200u);
  EXPECT_EQ(j2["simule"], true);
  // The simulated test says that the destination exists although nothing was written; the two
  // checks on disk below prove the difference.
  EXPECT_EQ(j2["test"]["existe"], true);
  EXPECT_FALSE(fs::exists(dossier_ / "Nouveau"));
  EXPECT_FALSE(fs::exists(dossier_ / "A"));
}

TEST_F(Installee, ReportViewsJournaledAndCountedByTheChecklist) {
  servir();
  Lu avant = lire("/api/premiers-pas", "admin");
  // The fourth point of the checklist is the one tied to the report; it is false before any report
  // has been read.
  EXPECT_EQ(J::parse(avant.corps)["points"][3]["fait"], false) << avant.corps;
  EXPECT_EQ(lire("/api/rapport", "admin").statut, 200);
  EXPECT_EQ(lire("/api/rapport?format=csv", "admin").statut, 200);
  EXPECT_EQ(lire("/api/rapport?telecharger=1", "admin").statut, 200);
  EXPECT_EQ(lire("/api/rapport", "lecture").statut, 403);  // a refused report is not journaled
  // Four requests were sent and one was refused, which leaves three lines.
  EXPECT_EQ(lignesRapport(), 3);
  auto st = index_->DB().preparer("SELECT qui, detail FROM journal WHERE quoi = 'rapport' ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> details;
  while (*st->suivante()) {
    EXPECT_EQ(st->texte(0), "Compte-admin");
    details.push_back(st->texte(1));
  }
  // Ordering by id gives the lines in the order of the calls. A CSV counts as downloaded even
  // without telecharger=1, while the HTML page counts as viewed unless that parameter is set.
  EXPECT_EQ(details, (std::vector<std::string>{"Rapport d'audit — HTML consulté", "Rapport d'audit — CSV téléchargé",
                                               "Rapport d'audit — HTML téléchargé"}));
  J apres = J::parse(lire("/api/premiers-pas", "admin").corps);
  EXPECT_EQ(apres["points"][3]["fait"], true);
  EXPECT_EQ(apres["visible"], true);

  EXPECT_EQ(lire("/api/premiers-pas", "direction").corps, "{\"visible\":false,\"points\":[]}\n");
  Lu refuse = poster("/api/premiers-pas/masquer", "direction", J::object());
  EXPECT_EQ(refuse.statut, 403);
  EXPECT_EQ(refuse.corps, "{\"erreur\":\"réservé au rôle admin\"}\n");
  // Hiding is remembered by the server: the next read says that the checklist is no longer
  // visible.
  Lu masque = poster("/api/premiers-pas/masquer", "admin", J::object());
  EXPECT_EQ(masque.corps, "{\"masque\":true}\n");
  EXPECT_EQ(J::parse(lire("/api/premiers-pas", "admin").corps)["visible"], false);
}

// The report is still served in read-only mode, but reading it writes nothing to the index.
TEST_F(Installee, ReadOnlyConsoleJournalsNoReport) {
  Options o;
  o.Lecture = true;
  servir(o);
  EXPECT_EQ(lire("/api/rapport", "admin").statut, 200);
  EXPECT_EQ(lignesRapport(), 0);
}

}  // namespace
}  // namespace sorvane::web
