// The console's actions and task state as curl meets them on a console served
// over a generated share: the common guard, the long actions run as the
// background task and polled, the lot road from creation to restoring, the root
// and decision checks, the busy registry and the busy index, and the roles.
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "canon/canon.h"
#include "client_test.h"
#include "egares/egares.h"
#include "pilote/pilote.h"
#include "scan/scan.h"
#include "taches/taches.h"
#include "texte/texte.h"

namespace sorvane::web {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

// session() signs in with this password, so an account used by these tests must have been created
// with it.
constexpr std::string_view kMotDePasse = kMotDePasseEssai;

// The hex SHA-256 of a file's bytes.
std::string empreinte(const fs::path& p) {
  // Binary mode keeps the bytes as they lie on disk. A path that cannot be opened gives the digest
  // of zero bytes, not an error.
  std::ifstream f(p, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string octets((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the digest's length, 32 bytes for SHA-256, so the unused rest of the
  // larger buffer never reaches the hex text.
  EVP_Digest(octets.data(), octets.size(), h, &n, EVP_sha256(), nullptr);
  return texte::hexa(h, n);
}

// Creates the missing parent folders, then replaces whatever the file held. The stream is a
// temporary, closed at the end of its statement, so the content is written before the function
// returns.
void ecrire(const fs::path& p, const std::string& contenu) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contenu;
}

// Fixture for the action routes: it adds a generated share, task polling and sign-in to the
// Console fixture. A test prepares its files and options first, then calls demarrer(), then sends
// requests; Reclassement builds on it in turn.
class Actions : public Console {
 protected:
  // This and archives() give paths without creating anything: genererPartage() makes the share,
  // and the archive folder is passed to the console as a destination.
  fs::path partage() const { return dossier_ / "partage"; }
  fs::path archives() const { return dossier_ / "archives"; }

  // A small share: plain notes in two folders.
  void genererPartage() {
    for (int i = 1; i <= 3; ++i) {
      // The number in the text makes each note's content different. Together with the plans this
      // gives six files and no duplicates, which the expected "Fichiers 6" and "Groupes 0" rest
      // on.
      ecrire(partage() / "compta" / ("note" + std::to_string(i) + ".txt"),
             "Compte rendu de la réunion numéro " + std::to_string(i) + " sur le budget des fournitures.\n");
      // The run of x is 200, 400 then 600 characters long, so the three plans differ in size as
      // well as in text.
      ecrire(partage() / "projets" / ("plan" + std::to_string(i) + ".txt"),
             std::string(200 * i, 'x') + "\nPlan du projet " + std::to_string(i) + ".\n");
    }
  }

  // The task state as JSON. The optional header lines carry the session cookie in the test that
  // signs in.
  J etat(const std::string& entetes = "") { return json(demander("GET", "/api/tache", "", entetes)); }
  // Polls "/api/tache" until the task has ended; its last state.
  J attendre(const std::string& entetes = "") {
    // A limit on the steady clock turns a task that hangs into a failed test instead of an endless
    // run, and a change of the system time does not move it.
    const auto limite = std::chrono::steady_clock::now() + 60s;
    J e;
    while (std::chrono::steady_clock::now() < limite) {
      e = etat(entetes);
      // An answer holding "erreur" at its top level is a refusal, not a task state, so more
      // polling would be pointless. A failed task has its "erreur" inside "tache" and does not
      // stop here.
      if (e.contains("erreur")) break;
      // "tache" is null until a first task has been started, so its type is tested before its
      // state is read. Called with no task at all, the loop runs to the time limit.
      if (e["tache"].is_object() && e["tache"]["etat"] != "en_cours") return e;
      std::this_thread::sleep_for(20ms);
    }
    // ADD_FAILURE marks the test as failed without leaving the function, so the caller still gets
    // the last state.
    ADD_FAILURE() << "la tâche ne finit pas : " << e.dump();
    return e;
  }
  // Starts a long action, checks its task record and gives its end.
  J tache(std::string_view chemin, const J& corps, const std::string& nom, std::string entetes = "") {
    auto r = poster(chemin, corps, std::move(entetes));
    EXPECT_EQ(r.statut, 200) << r.corps;
    J t = json(r)["tache"];
    EXPECT_EQ(t["nom"], nom);
    EXPECT_EQ(t["etat"], "en_cours");
    // A task still running has the zero time as its end, not null and not a missing key.
    EXPECT_EQ(t["fin"], "0001-01-01T00:00:00Z");
    J e = attendre();
    // The state also shows a task that has already ended, so comparing IDs proves that the end
    // seen belongs to the task just started and not to an earlier one.
    EXPECT_EQ(e["tache"]["id"], t["id"]);
    return e["tache"];
  }
  // The IDs of the files the index holds, in the order the index lists them.
  std::vector<std::int64_t> ids() {
    auto f = index_->TousLesFichiers();
    EXPECT_TRUE(f);
    std::vector<std::int64_t> r;
    for (const auto& x : *f) r.push_back(x.ID);
    return r;
  }
  // Signs in and gives the cookie header line of the session.
  std::string session(std::string_view email) {
    auto r = poster("/api/connexion", J{{"email", email}, {"mdp", kMotDePasse}});
    EXPECT_EQ(r.statut, 200) << r.corps;
    const std::string c = r.entete("Set-Cookie");
    // Keeps what stands before the first semicolon: "s=abc; Path=/" becomes "Cookie: s=abc". The
    // closing line break makes it a complete header line, ready to be added to a request.
    return "Cookie: " + c.substr(0, c.find(';')) + "\r\n";
  }
};

// The routes and their answers that do not depend on the index.
const char* const kActions[] = {"analyser", "lot",     "valider",   "archiver",  "restaurer",
                                "verifier", "doublons", "decider", "reclasser", "interrompre"};

// The body checks go through interrompre because it needs no field: with no task running, an
// accepted body gets one fixed message, and any other answer comes from the guard.
TEST_F(Actions, CommonGuardMethodBodyAndEmptyRecord) {
  demarrer();
  auto get = demander("GET", "/api/action/analyser");
  EXPECT_EQ(get.statut, 405);
  EXPECT_EQ(get.entete("Allow"), "POST");
  EXPECT_EQ(get.corps, "cette action demande un POST\n");

  // Each case gives the start of the expected answer, since a refusal may go on with details. The
  // first body is well-formed JSON, so it is its 70,000-odd bytes that make it unreadable. An
  // empty body and a JSON null both count as a record with no field set, and a null "qui" counts
  // as absent.
  struct Cas {
    const char* nom;
    std::string corps;
    int statut;
    std::string debut;
  } cas[] = {
      {"corps de 70 000 octets", "{\"qui\":\"" + std::string(70000, 'a') + "\"}", 400, "demande illisible : "},
      {"JSON mal formé", "{\"qui\":", 400, "demande illisible : JSON mal formé"},
      {"pas un objet", "[1,2]", 400, "demande illisible : un objet JSON est attendu"},
      {"qui n'est pas un texte", "{\"qui\":3}", 400, "demande illisible : « qui » doit être un texte"},
      {"ids pas entiers", "{\"ids\":[1.5]}", 400, "demande illisible : « ids » doit être une liste"},
      {"corps vide : le record vide", "", 200, "{\"message\":\"Aucune opération en cours\"}"},
      {"null : le record vide", "null", 200, "{\"message\":\"Aucune opération en cours\"}"},
      {"clés inconnues ignorées", "{\"autre\":[{}],\"qui\":null}", 200, "{\"message\":\"Aucune opération en cours\"}"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // The body goes out as raw text through demander(): an empty or cut-off body could not be
    // built as a JSON value for poster().
    auto r = demander("POST", "/api/action/interrompre", c.corps);
    EXPECT_EQ(r.statut, c.statut) << r.corps;
    EXPECT_TRUE(r.corps.starts_with(c.debut)) << r.corps;
  }
}

// Calls the body reader directly, without a console, to see the fields themselves and not just the
// answers they lead to.
TEST(LireDemande, BodyTextsAreTrimmedButNotTheDecision) {
  Requete r;
  // The lot starts with a no-break space (U+00A0), so trimming has to know more than the ASCII
  // blanks. The unknown spelling of a decision must survive: " garder " keeps both its spaces.
  r.message.body() =
      J{{"racine", " /srv/a \t"}, {"lot", "\u00a0printemps "}, {"destination", " /arch "}, {"qui", "  Claire "},
        {"decision", " garder "}, {"ids", {3, 9}}, {"blanc", true}}
          .dump();
  auto d = lireDemande(r);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Racine, "/srv/a");
  EXPECT_EQ(d->Lot, "printemps");
  EXPECT_EQ(d->Destination, "/arch");
  EXPECT_EQ(d->Qui, "Claire");
  EXPECT_EQ(d->Decision, " garder ");
  EXPECT_EQ(d->IDs, (std::vector<std::int64_t>{3, 9}));
  EXPECT_TRUE(d->Blanc);
  // An absent "confirme" reads as false, so a caller that leaves it out is refused by archiver and
  // restaurer instead of moving files.
  EXPECT_FALSE(d->Confirme);
}

// The empty body would earn several of these actions a 400 for a missing field. Getting 403 for
// each shows that the read-only check comes before the checks on the fields.
TEST_F(Actions, ReadOnlyConsoleRefusesEveryActionButAnswersTheTaskState) {
  Options o;
  o.Lecture = true;
  o.Racine = "/srv/partage";
  o.Destination = "/srv/archives";
  demarrer(o);
  for (const char* a : kActions) {
    SCOPED_TRACE(a);
    auto r = poster(std::string("/api/action/") + a, J::object());
    EXPECT_EQ(r.statut, 403);
    EXPECT_EQ(r.corps, "Console en lecture seule\n");
  }
  auto r = demander("GET", "/api/tache");
  ASSERT_EQ(r.statut, 200);
  EXPECT_EQ(r.entete("Content-Type"), "application/json; charset=utf-8");
  // The whole text is compared, so key order, the final newline, the null task and the empty list
  // (not null) are part of what the page can rely on.
  EXPECT_EQ(r.corps,
            "{\"tache\":null,\"passees\":[],\"occupe\":false,\"lecture\":true,\"racine\":\"/srv/partage\","
            "\"destination\":\"/srv/archives\"}\n");
}

// With a demonstration role set beside Lecture, a decision is still refused as read-only and the
// task state still reports "lecture" as true.
TEST_F(Actions, DemonstrationConsoleIsReadOnlyToo) {
  Options o;
  o.Lecture = true;
  o.RoleDemo = "direction";
  demarrer(o);
  auto r = poster("/api/action/decider", J{{"qui", "x"}});
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "Console en lecture seule\n");
  EXPECT_EQ(etat()["lecture"], true);
}

TEST_F(Actions, ShareRootChecks) {
  genererPartage();
  // The name partage2 begins with the name of the share, so a comparison of plain text prefixes
  // would wrongly let it in.
  fs::create_directories(dossier_ / "partage2");
  // The link lies outside the share but leads into it, which tells a check on resolved paths from
  // a check on the path as written.
  fs::create_symlink(partage() / "compta", dossier_ / "lien");
  Options o;
  o.Racine = partage().string();
  demarrer(o);

  const std::string p = partage().string();
  // A path outside the share gives 403, a path inside it that cannot be read gives 400. "Partage"
  // is refused with 403 although the test never creates it, so where the path lies is judged
  // first. The messages repeat the path as it was sent, with its "..".
  struct Cas {
    const char* nom;
    std::string racine;
    int statut;
    std::string corps;
  } cas[] = {
      {"dossier voisin au nom du partage", (dossier_ / "partage2").string(), 403,
       (dossier_ / "partage2").string() + " n'est pas dans le partage configuré (" + p + ")\n"},
      {"autre casse", (dossier_ / "Partage").string(), 403,
       (dossier_ / "Partage").string() + " n'est pas dans le partage configuré (" + p + ")\n"},
      {"remontée par ..", p + "/../partage2", 403, p + "/../partage2 n'est pas dans le partage configuré (" + p + ")\n"},
      {"sous-dossier absent", p + "/absent", 400, "racine illisible : " + p + "/absent : "},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto r = poster("/api/action/analyser", J{{"racine", c.racine}});
    EXPECT_EQ(r.statut, c.statut);
    // Only the start is compared, because the message for the absent folder ends with the reason
    // it could not be read.
    EXPECT_TRUE(r.corps.starts_with(c.corps)) << r.corps;
  }

  // A link into the share is inside it.
  const std::string lien = (dossier_ / "lien").string();
  // The task is named after the link as it was sent, not after the folder it leads to.
  J fin = tache("/api/action/analyser", J{{"racine", lien}}, "Analyse de " + lien);
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
  // Without "racine": the configured share.
  fin = tache("/api/action/analyser", J::object(), "Analyse de " + p);
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
}

TEST_F(Actions, WithoutConfiguredRootTheLastAnalysisRootIsTheShare) {
  genererPartage();
  demarrer();
  // With no root configured and no analysis in the index there is nothing to compare with, so even
  // an existing folder is refused.
  auto r = poster("/api/action/analyser", J{{"racine", partage().string()}});
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "Aucun partage configuré\n");

  // Runs the analysis straight on the index, without the console, so that the index has a last
  // root while the console still has none configured.
  pilote::OptionsAnalyse o;
  o.Racine = (partage() / "projets").string();
  // Despite its name, the erreur member tests as true when the run went well.
  ASSERT_TRUE(pilote::Analyser({}, *index_, {}, o).erreur);
  // The expected text uses the canonical form because the root comes back resolved, and the
  // temporary folder may itself be reached through a link.
  const std::string racine = canon::Canonique(o.Racine);
  // compta lies in the generated share but beside projets, the last root analysed, so it is
  // outside what the console now takes as the share.
  r = poster("/api/action/analyser", J{{"racine", (partage() / "compta").string()}});
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, (partage() / "compta").string() + " n'est pas dans le partage configuré (" + racine + ")\n");
  J fin = tache("/api/action/analyser", J::object(), "Analyse de " + racine);
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
}

TEST_F(Actions, AnUnchangedShareAnalysedAgainEndsWell) {
  genererPartage();
  Options o;
  o.Racine = partage().string();
  demarrer(o);
  const std::string p = partage().string();
  // The second round finds nothing changed, yet it must end as "terminee" and still count all six
  // files, not just new or modified ones.
  for (int fois = 0; fois < 2; ++fois) {
    J fin = tache("/api/action/analyser", J::object(), "Analyse de " + p);
    EXPECT_EQ(fin["etat"], "terminee") << fois << " " << fin.dump();
    EXPECT_TRUE(fin.value("resultat", "").starts_with("Fichiers 6 · ")) << fin.dump();
  }
}

// The steps build on each other and must keep this order: the analysis fills the index, the
// decision marks the files, the lot gathers them, the validation allows archiving, and only
// archived files can be checked and restored.
TEST_F(Actions, AnalysisThenTheLotFromCreationToRestoring) {
  genererPartage();
  Options o;
  o.Racine = partage().string();
  demarrer(o);

  J avant = etat();
  EXPECT_TRUE(avant["tache"].is_null());
  EXPECT_EQ(avant["passees"], J::array());
  EXPECT_EQ(avant["occupe"], false);

  const std::string p = partage().string();
  // The root is sent with a space on each side, while the task name is expected without them: the
  // body's texts are trimmed before use.
  J fin = tache("/api/action/analyser", J{{"racine", " " + p + " "}, {"qui", "Claire"}}, "Analyse de " + p);
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
  EXPECT_EQ(fin["par"], "Claire");
  const std::string resultat = fin.value("resultat", "");
  EXPECT_TRUE(resultat.starts_with("Fichiers 6 · ")) << resultat;
  EXPECT_NE(resultat.find(" — Qualifiés "), std::string::npos) << resultat;
  J apres = etat();
  // The last ended task stays visible as "tache" and also stands first among the past ones, so the
  // same record is found twice.
  EXPECT_EQ(apres["tache"], apres["passees"][0]);
  EXPECT_EQ(apres["passees"].size(), 1u);
  EXPECT_EQ(apres["occupe"], false);

  // Every file proposed for archiving, then the lot.
  const auto tous = ids();
  // Asserted, not just expected, because the refusal cases below read tous[0].
  ASSERT_EQ(tous.size(), 6u);
  // The digests taken before anything moves serve three times: the files still exist after the dry
  // run, differ after archiving and match again after restoring.
  std::map<fs::path, std::string> empreintes;
  for (const auto& e : fs::recursive_directory_iterator(partage()))
    if (e.is_regular_file()) empreintes[e.path()] = empreinte(e.path());
  auto r = poster("/api/action/decider", J{{"ids", tous}, {"decision", "archiver"}, {"qui", "Claire"}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Proposés à l'archivage 6 · Par Claire");

  // Neither the request nor the options name a destination, so the lot is refused. The same name
  // is accepted just after, so the refusal has not used it up.
  r = poster("/api/action/lot", J{{"lot", "printemps"}});
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "Destination d'archive requise\n");
  r = poster("/api/action/lot", J{{"lot", "printemps"}, {"destination", archives().string()}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  J lot = json(r);
  ASSERT_TRUE(lot["lot"]["o"].is_number_integer());
  // The size is taken from the answer and not written into the test; the dry run, the archiving
  // and the restoring must then all report the same total.
  const std::int64_t octets = lot["lot"]["o"];
  const std::string taille = scan::TailleLisible(octets);
  EXPECT_EQ(lot["lot"]["nom"], "printemps");
  EXPECT_EQ(lot["lot"]["n"], 6);
  EXPECT_FALSE(lot["lot"]["destination"].get<std::string>().empty());
  EXPECT_EQ(lot["message"], "Lot printemps · Fichiers 6 · " + taille + " · À valider");
  // The parsed object keeps its keys sorted, so "lot" being first also proves that no
  // "avertissement", which would sort before it, came with the answer.
  EXPECT_EQ(lot.begin().key(), "lot");

  // The first case shows an order: the lot is also unvalidated, yet it is the missing confirmation
  // that is reported. None of these refusals may change the lot, since the steps below still find
  // it whole and waiting for validation.
  struct Refus {
    const char* nom;
    const char* route;
    J corps;
    std::string attendu;
  } refus[] = {
      {"sans confirmation", "archiver", J{{"lot", "printemps"}}, "Confirmation requise\n"},
      {"sans lot", "archiver", J{{"confirme", true}}, "Lot à archiver requis\n"},
      {"lot inconnu", "archiver", J{{"lot", "hiver"}, {"confirme", true}}, "Lot hiver introuvable\n"},
      {"non validé", "archiver", J{{"lot", "printemps"}, {"confirme", true}}, "Lot printemps non validé\n"},
      {"restitution sans lot", "restaurer", J{{"confirme", true}}, "Lot à restituer requis\n"},
      {"restitution non confirmée", "restaurer", J{{"lot", "printemps"}}, "Confirmation requise\n"},
      {"validation sans personne", "valider", J{{"lot", "printemps"}}, "Qui valide — requis\n"},
      {"validation d'un lot inconnu", "valider", J{{"lot", "hiver"}, {"qui", "Claire"}}, "lot hiver introuvable\n"},
      {"décision sans personne", "decider", J{{"ids", tous}, {"decision", "garder"}}, "Qui tranche — requis\n"},
      {"décision d'un fichier du lot", "decider", J{{"ids", {tous[0]}}, {"decision", "garder"}, {"qui", "C"}},
       "est déjà dans un lot"},
      {"décision inconnue", "decider", J{{"ids", {tous[0]}}, {"decision", "jeter"}, {"qui", "C"}},
       "décision inconnue : jeter\n"},
  };
  for (const auto& c : refus) {
    SCOPED_TRACE(c.nom);
    r = poster(std::string("/api/action/") + c.route, c.corps);
    EXPECT_EQ(r.statut, 400);
    // Searches for the text anywhere in the answer, because some cases give just a part of the
    // message.
    EXPECT_NE(r.corps.find(c.attendu), std::string::npos) << r.corps;
  }

  // The dry run of an unvalidated lot changes nothing on disk.
  fin = tache("/api/action/archiver", J{{"lot", "printemps"}, {"blanc", true}}, "Passe à blanc du lot printemps");
  // The dry run needs neither validation nor confirmation. It announces "À déplacer" with the same
  // count and size that the real run then reports as "Déplacés".
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
  EXPECT_EQ(fin["resultat"], "À déplacer 6 · " + taille);
  for (const auto& [chemin, h] : empreintes) EXPECT_TRUE(fs::exists(chemin)) << chemin;

  // Nobody is signed in here, so the "qui" of the body names the person who validates.
  r = poster("/api/action/valider", J{{"lot", "printemps"}, {"qui", "Claire"}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Lot printemps · Validé par Claire · Fichiers 6");

  // This is the request refused above as not validated; the validation in between is what lets it
  // through.
  fin = tache("/api/action/archiver", J{{"lot", "printemps"}, {"confirme", true}}, "Archivage du lot printemps");
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
  EXPECT_EQ(fin["resultat"], "Déplacés 6 · " + taille);
  for (const auto& [chemin, h] : empreintes) EXPECT_NE(empreinte(chemin), h) << chemin;  // a stub stands there

  // Checked while the files are in the archive: all six must be found intact before they are
  // brought back.
  fin = tache("/api/action/verifier", J::object(), "Contrôle d'intégrité");
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
  EXPECT_EQ(fin["resultat"], "Intacts 6");

  fin = tache("/api/action/restaurer", J{{"lot", "printemps"}, {"confirme", true}, {"qui", "Paul"}},
              "Restitution du lot printemps");
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
  EXPECT_EQ(fin["resultat"], "Restitués 6 · " + taille);
  // Equal digests mean that each original is back at its own path, byte for byte, in place of the
  // stub.
  for (const auto& [chemin, h] : empreintes) EXPECT_EQ(empreinte(chemin), h) << chemin;

  fin = tache("/api/action/doublons", J::object(), "Recherche de doublons");
  EXPECT_EQ(fin["etat"], "terminee") << fin.dump();
  EXPECT_TRUE(fin.value("resultat", "").starts_with("Groupes 0 · ")) << fin.dump();
  // The six are the analysis, the dry run, the archiving, the integrity check, the restoring and
  // the search for duplicates. Decisions, lot creation, validation and refused requests leave no
  // task record.
  EXPECT_EQ(etat()["passees"].size(), 6u);
}

TEST_F(Actions, LotWithoutNameIsNamedAfterTheLocalTime) {
  demarrer();
  // The clock is read on both sides of the request, and the name of each second in between is
  // accepted, so the test holds even when the second changes during the call.
  const auto avant = std::time(nullptr);
  auto r = poster("/api/action/lot", J{{"destination", archives().string()}});
  const auto apres = std::time(nullptr);
  ASSERT_EQ(r.statut, 200) << r.corps;
  const std::string nom = json(r)["lot"]["nom"];
  std::set<std::string> attendus;
  for (auto t = avant; t <= apres; ++t) attendus.insert(texte::dateLocale(t, "%Y-%m-%d-%H%M%S"));
  EXPECT_TRUE(attendus.contains(nom)) << nom;
  // Ten characters of date, a hyphen and six digits of time: 17 in all.
  EXPECT_EQ(nom.size(), std::string("2026-03-09-140512").size());
  // No file was proposed for archiving, and a lot with zero files is still created, not refused.
  EXPECT_EQ(json(r)["message"], "Lot " + nom + " · Fichiers 0 · " + scan::TailleLisible(0) + " · À valider");
}

// A lot recorded (or validated) whose journal line the index refuses is answered as done,
// the journal's failure said beside it; a failure before the change stays a refusal.
TEST_F(Actions, LotCreatedOrValidatedWhoseJournalLineFailsIsAnsweredAsDone) {
  demarrer();
  // The trigger makes the index refuse journal lines of kind "lot" and no others, so the lot
  // itself can still be recorded. The text given to RAISE comes back at the end of the warning.
  ASSERT_TRUE(index_->DB().executer("CREATE TRIGGER piege BEFORE INSERT ON journal WHEN NEW.quoi = 'lot' "
                                    "BEGIN SELECT RAISE(ABORT, 'journal plein'); END"));
  auto r = poster("/api/action/lot", J{{"lot", "automne"}, {"destination", archives().string()}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  const J j = json(r);
  EXPECT_EQ(j["lot"]["nom"], "automne");
  EXPECT_EQ(j["message"], "Lot automne · Fichiers 0 · " + scan::TailleLisible(0) + " · À valider");
  const std::string avertissement = j.value("avertissement", "");
  EXPECT_TRUE(avertissement.starts_with("journal non écrit : ")) << avertissement;
  EXPECT_TRUE(avertissement.ends_with("journal plein")) << avertissement;
  // Read back from the index, to prove that the lot was really recorded and not merely announced.
  auto lot = index_->LotParNom("automne");
  ASSERT_TRUE(lot) << lot.error().message();

  // A second trigger is needed because the first one lets lines of kind "validation" through.
  ASSERT_TRUE(index_->DB().executer("CREATE TRIGGER piege3 BEFORE INSERT ON journal WHEN NEW.quoi = 'validation' "
                                    "BEGIN SELECT RAISE(ABORT, 'journal saturé'); END"));
  r = poster("/api/action/valider", J{{"lot", "automne"}, {"qui", "Claire"}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Lot automne · Validé par Claire · Fichiers 0");
  const std::string avertiValidation = json(r).value("avertissement", "");
  EXPECT_TRUE(avertiValidation.starts_with("journal non écrit : ")) << avertiValidation;
  EXPECT_TRUE(avertiValidation.ends_with("journal saturé")) << avertiValidation;
  lot = index_->LotParNom("automne");
  ASSERT_TRUE(lot) << lot.error().message();
  EXPECT_EQ(lot->ValidePar, "Claire");

  // This trigger blocks the lots table itself. Now the change fails and not its trace, so the
  // answer must be a refusal instead of a success with a warning.
  ASSERT_TRUE(index_->DB().executer("CREATE TRIGGER piege2 BEFORE INSERT ON lots "
                                    "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END"));
  r = poster("/api/action/lot", J{{"lot", "hiver"}, {"destination", archives().string()}});
  EXPECT_EQ(r.statut, 400);
  EXPECT_NE(r.corps.find("enregistrement du lot hiver : "), std::string::npos) << r.corps;
}

TEST_F(Actions, BusyRegistryAndInterruption) {
  // The test shares its registry with the console, so a task it launches itself, with a body it
  // controls, is seen by the routes as the running one.
  auto registre = std::make_shared<taches::Registre>();
  Options o;
  // An existing folder as root leaves analyser no reason to refuse other than the running task.
  o.Racine = dossier_.string();
  o.Taches = registre;
  demarrer(o);

  auto r = poster("/api/action/interrompre", J::object());
  EXPECT_EQ(json(r)["message"], "Aucune opération en cours");

  // A task that runs until it is asked to stop.
  auto lancee = registre->Lancer("Analyse de /srv/partage", "Claire",
                                 [](std::stop_token t, const taches::Registre::Rapport& avance) -> Resultat<std::string> {
                                   // One progress report is sent before the wait; the registry
                                   // keeps it, and it is read back once the task has ended.
                                   taches::Avancement a;
                                   a.Phase = "Inventaire";
                                   a.Fait = 12;
                                   avance(a);
                                   while (!t.stop_requested()) std::this_thread::sleep_for(5ms);
                                   // The body ends normally with a result, yet the task is
                                   // recorded as "interrompue" because a stop was requested, and
                                   // the result is kept.
                                   return "Fichiers 12";
                                 });
  ASSERT_TRUE(lancee);
  // The lot and the confirmation are there so that restaurer gets past its own field checks and
  // meets the busy registry.
  for (const char* a : {"analyser", "restaurer", "verifier", "doublons"}) {
    SCOPED_TRACE(a);
    r = poster(std::string("/api/action/") + a, J{{"lot", "x"}, {"confirme", true}});
    EXPECT_EQ(r.statut, 409);
    EXPECT_EQ(r.entete("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.entete("Cache-Control"), "no-store");
    EXPECT_EQ(r.corps, "{\"erreur\":\"une opération est déjà en cours : Analyse de /srv/partage\"}\n");
  }
  J e = etat();
  EXPECT_EQ(e["occupe"], true);
  EXPECT_EQ(e["tache"]["etat"], "en_cours");
  // The running task is shown as "tache" and joins the past ones only when it has ended.
  EXPECT_TRUE(e["passees"].empty());

  // This merely asks for the stop: the answer comes at once, and attendre() is needed to see the
  // task really end.
  r = poster("/api/action/interrompre", J::object());
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(json(r)["message"], "Arrêt demandé — fichier en cours terminé avant l'arrêt");
  e = attendre();
  EXPECT_EQ(e["tache"]["etat"], "interrompue");
  EXPECT_EQ(e["tache"]["resultat"], "Fichiers 12");
  // The object is compared whole, so the progress fields the task never set must be left out, not
  // sent as zero or empty.
  EXPECT_EQ(e["tache"]["avancement"], (J{{"phase", "Inventaire"}, {"fait", 12}}));
  r = poster("/api/action/interrompre", J::object());
  EXPECT_EQ(json(r)["message"], "Aucune opération en cours");
}

TEST_F(Actions, ShortActionWhileTheIndexIsHeldIsBusy) {
  demarrer();
  auto chemin = index_->Chemin();
  ASSERT_TRUE(chemin);
  // Takes the hold on the index as another operation would, outside the console's registry. It
  // must last to the end of the test, since the long action at the bottom has to meet it too.
  auto tenu = taches::Prendre(*chemin, "analyse de /srv/ailleurs");
  ASSERT_TRUE(tenu) << tenu.error().message();
  // Neither lot "a" nor file 1 exists in this index. Getting 409 and not a refusal about them
  // shows that the hold is tried before the content is looked up.
  for (const auto& [route, corps] :
       {std::pair{"lot", J{{"destination", archives().string()}}}, std::pair{"valider", J{{"lot", "a"}, {"qui", "C"}}},
        std::pair{"decider", J{{"ids", {1}}, {"decision", "garder"}, {"qui", "C"}}}}) {
    SCOPED_TRACE(route);
    auto r = poster(std::string("/api/action/") + route, corps);
    EXPECT_EQ(r.statut, 409);
    EXPECT_TRUE(r.corps.starts_with("une autre opération écrit dans l'index : analyse de /srv/ailleurs (")) << r.corps;
    // This 409 is plain text, whereas the one for a task already running is JSON with "erreur"; a
    // client has to tell them apart by content type.
    EXPECT_EQ(r.entete("Content-Type"), "text/plain; charset=utf-8");
  }
  // A long action starts; its failure is the task's.
  auto r = poster("/api/action/doublons", J::object());
  ASSERT_EQ(r.statut, 200);
  // The route answers 200 because the registry was free. The task then meets the held index on its
  // own, so the refusal is found in its "erreur" and not in the HTTP status.
  J fin = attendre()["tache"];
  EXPECT_EQ(fin["etat"], "echouee");
  EXPECT_TRUE(fin.value("erreur", "").starts_with("une autre opération écrit dans l'index")) << fin.dump();
}

TEST_F(Actions, RolesAndThePersonActing) {
  ajouter("alice@exemple.fr", "alice", "admin");
  ajouter("denis@exemple.fr", "denis", "dsi");
  ajouter("lea@exemple.fr", "lea", "lecture");
  // The two files exist in the index alone, not on disk: decisions are recorded there and do not
  // need the files themselves.
  model::Fichier paie, note;
  paie.Chemin = "/srv/partage/rh/paie-mars.pdf";
  paie.Dossier = "/srv/partage/rh";
  paie.Nom = "paie-mars.pdf";
  note.Chemin = "/srv/partage/compta/note.txt";
  note.Dossier = "/srv/partage/compta";
  note.Nom = "note.txt";
  ASSERT_TRUE(index_->EnregistrerFichiers({paie, note}));
  // The IDs are given by the index when the files are recorded, so they are read back by path.
  auto lus = index_->FichiersParChemins({paie.Chemin, note.Chemin});
  ASSERT_TRUE(lus);
  const std::int64_t idPaie = lus->at(paie.Chemin).ID, idNote = lus->at(note.Chemin).ID;
  // The nature "paie" is what closes this file to the dsi role; the "courrier" beside it stays
  // open to it.
  ASSERT_TRUE(index_->MajQualification(idPaie, "paie", "", 0.9, "a_decider", ""));
  ASSERT_TRUE(index_->MajQualification(idNote, "courrier", "", 0.9, "a_decider", ""));
  demarrer();

  const std::string lea = session("lea@exemple.fr");
  auto r = poster("/api/action/decider", J{{"ids", {idNote}}, {"decision", "garder"}}, lea);
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "Opération fermée au rôle lecture\n");
  // No task is running, yet the role is refused instead of being told so: the role is checked
  // before the action looks at the registry.
  r = poster("/api/action/interrompre", J::object(), lea);
  EXPECT_EQ(r.corps, "Opération fermée au rôle lecture\n");

  const std::string denis = session("denis@exemple.fr");
  // One protected file is enough to refuse the whole request. The open note sent with it must stay
  // at "a_decider", and the journal must hold no decision, so nothing is half applied.
  r = poster("/api/action/decider", J{{"ids", {idNote, idPaie}}, {"decision", "archiver"}, {"qui", "x"}}, denis);
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "Fichier protégé : décision fermée à ce rôle\n");
  EXPECT_TRUE(journal("decision").empty());
  auto f = index_->FichiersParIDs({idNote, idPaie});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at(idNote).Decision_, "a_decider");
  EXPECT_EQ(f->at(idPaie).Decision_, "a_decider");

  // The name in the body is ignored once someone is signed in: the answer and the journal name the
  // account.
  r = poster("/api/action/decider", J{{"ids", {idNote}}, {"decision", "garder"}, {"qui", "Quelqu'un d'autre"}}, denis);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Gardés sur place 1 · Par denis");

  const std::string alice = session("alice@exemple.fr");
  // The same decision on the same payslip, refused to denis above, is open to the admin role.
  r = poster("/api/action/decider", J{{"ids", {idPaie}}, {"decision", "archiver"}, {"qui", "Bob"}}, alice);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Proposés à l'archivage 1 · Par alice");
  // Keeps the lines about a file and drops the sign-ins. The refused attempts must not appear, so
  // two names are left.
  std::vector<std::string> qui;
  const auto lignes = index_->Journal(100);
  ASSERT_TRUE(lignes);
  for (const auto& e : *lignes)
    if (e.FichierID != 0 && e.Quoi != "connexion") qui.push_back(e.Qui);
  // Newest first: denis decided before alice, so his line comes after hers.
  EXPECT_EQ(qui, (std::vector<std::string>{"alice", "denis"}));

  // A signed-in admin starts tasks under its own name.
  r = poster("/api/action/doublons", J{{"qui", "Bob"}}, alice);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["tache"]["par"], "alice");
  // Polls with the session cookie of alice, since this console has accounts.
  EXPECT_EQ(attendre(alice)["tache"]["etat"], "terminee");
}

// Two misplaced files: a contract among payslips and a payslip among contracts,
// each with the other's folder as its home.
class Reclassement : public Actions {
 protected:
  void poser() {
    std::vector<std::pair<std::string, std::string>> fichiers;  // path, nature
    // Twenty payslips and twenty contracts, plus one stray in each folder. A folder thus has 20
    // files of its own nature out of 21, about 95 %, which marks it clearly as the home of that
    // nature.
    for (int i = 1; i <= 20; ++i) {
      fichiers.emplace_back("/srv/partage/rh/paies/paie" + std::to_string(i) + ".pdf", "paie");
      fichiers.emplace_back("/srv/partage/juridique/contrats/contrat" + std::to_string(i) + ".pdf", "contrat");
    }
    fichiers.emplace_back("/srv/partage/rh/paies/contrat-dupont.pdf", "contrat");
    fichiers.emplace_back("/srv/partage/juridique/contrats/paie-egaree.pdf", "paie");
    std::vector<model::Fichier> v;
    std::vector<std::string> chemins;
    for (const auto& [chemin, nature] : fichiers) {
      model::Fichier f;
      f.Chemin = chemin;
      f.Dossier = texte::dossierDe(chemin);
      f.Nom = texte::nomDe(chemin);
      f.Extension = ".pdf";
      f.Taille = 100;
      v.push_back(f);
      chemins.push_back(chemin);
    }
    // The files must be recorded first: the qualification below is set by ID, and the IDs exist
    // only from here on.
    ASSERT_TRUE(index_->EnregistrerFichiers(v));
    auto lus = index_->FichiersParChemins(chemins);
    ASSERT_TRUE(lus);
    for (const auto& [chemin, nature] : fichiers)
      ASSERT_TRUE(index_->MajQualification(lus->at(chemin).ID, nature, "", 0.9, "garder", ""));
    contrat = lus->at("/srv/partage/rh/paies/contrat-dupont.pdf").ID;
    paie = lus->at("/srv/partage/juridique/contrats/paie-egaree.pdf").ID;
    // A payslip in its proper folder, used to show that a file which is not misplaced is passed
    // over.
    autre = lus->at("/srv/partage/rh/paies/paie1.pdf").ID;
    // Runs the search with its default settings, so that the tests compare the route with the
    // confidence and the folder it finds instead of with fixed figures.
    auto trouves = egares::Chercher(*index_, egares::ParDefaut());
    ASSERT_TRUE(trouves.erreur);
    for (const auto& e : trouves.resultat.Egares) egares_[e.ID] = e;
    // Both strays must be found, or the expectations built from egares_ would compare with empty
    // records.
    ASSERT_TRUE(egares_.contains(contrat) && egares_.contains(paie));
  }
  std::string detail(std::int64_t id) {
    // The confidence is rounded to a whole percentage: 0.952 gives 95.2, then "confiance 95 %".
    // The journal line must round in the same way.
    return fmt::format("reclassement proposé, confiance {} %", static_cast<int>(std::lround(egares_[id].Confiance * 100)));
  }
  std::int64_t contrat = 0, paie = 0, autre = 0;
  std::map<std::int64_t, egares::Egare> egares_;
};

TEST_F(Reclassement, ProposalsAreJournaledAndNothingMoves) {
  poser();
  demarrer();
  // In the last case a well-placed file and an unknown ID get the same answer as files already
  // decided: with nothing left to propose, the request is refused.
  struct Cas {
    const char* nom;
    J corps;
    std::string attendu;
  } cas[] = {
      {"sans personne", J{{"ids", {contrat}}}, "Qui propose — requis\n"},
      {"sans fichier", J{{"qui", "Claire"}, {"ids", J::array()}}, "Aucun fichier coché\n"},
      {"aucun fichier égaré", J{{"qui", "Claire"}, {"ids", {autre, 999999}}}, "Fichiers déjà décidés\n"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto r = poster("/api/action/reclasser", c.corps);
    EXPECT_EQ(r.statut, 400);
    EXPECT_EQ(r.corps, c.attendu);
  }
  // None of the refused requests may have left a line in the journal.
  EXPECT_TRUE(journal("reclassement").empty());

  // Three files are sent and two are noted: the well-placed one is skipped without failing the
  // others. The name is sent with spaces around it and journaled without them.
  auto r = poster("/api/action/reclasser", J{{"qui", " Claire "}, {"ids", {paie, autre, contrat}}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Propositions notées 2 · Par Claire · Déplacés 0");
  auto lignes = journal("reclassement");
  ASSERT_EQ(lignes.size(), 2u);
  // Grouped by file, so the checks do not depend on the order in which the journal gives the two
  // lines.
  std::map<std::int64_t, model::EntreeJournal> parFichier;
  for (const auto& e : lignes) parFichier[e.FichierID] = e;
  for (std::int64_t id : {contrat, paie}) {
    SCOPED_TRACE(id);
    const auto& e = parFichier[id];
    EXPECT_EQ(e.Qui, "Claire");
    EXPECT_EQ(e.Detail, detail(id));
    EXPECT_EQ(e.Avant, egares_[id].Chemin);
    // The line records where the file would go: the proposed folder, a slash and the unchanged
    // file name.
    EXPECT_EQ(e.Apres, egares_[id].Proposition + "/" + egares_[id].Nom);
  }
  // Written out in full, so that this one does not rely on the search that filled egares_.
  EXPECT_EQ(parFichier[contrat].Apres, "/srv/partage/juridique/contrats/contrat-dupont.pdf");
  auto f = index_->FichiersParIDs({contrat});
  ASSERT_TRUE(f);
  // The index still has the old path: a proposal is a journal line and moves nothing.
  EXPECT_EQ(f->at(contrat).Chemin, "/srv/partage/rh/paies/contrat-dupont.pdf");
}

TEST_F(Reclassement, FilesClosedToTheRoleAreSkippedWithoutAWord) {
  poser();
  ajouter("denis@exemple.fr", "denis", "dsi");
  demarrer();
  const std::string denis = session("denis@exemple.fr");
  // The payslip is misplaced but closed to dsi. The answer is the one for files already decided,
  // so it does not reveal that a protected file is there, unlike decider, which says so with a
  // 403.
  auto r = poster("/api/action/reclasser", J{{"qui", "x"}, {"ids", {paie}}}, denis);
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "Fichiers déjà décidés\n");
  EXPECT_TRUE(journal("reclassement").empty());

  // In a mixed request the payslip is dropped and the contract is noted, where decider refuses
  // such a request whole. The count of 1 and the single journal line cover the contract alone.
  r = poster("/api/action/reclasser", J{{"qui", "x"}, {"ids", {paie, contrat}}}, denis);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Propositions notées 1 · Par denis · Déplacés 0");
  auto lignes = journal("reclassement");
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0].FichierID, contrat);
  EXPECT_EQ(lignes[0].Qui, "denis");
}

TEST(DansLePartage, ComparesResolvedPathsComponentByComponent) {
  // The process ID in the name keeps test runs going on at the same time out of each other's
  // folders.
  const auto base = fs::temp_directory_path() / ("partage-" + std::to_string(::getpid()));
  // Clears what an interrupted run with the same process ID may have left, so the folders and the
  // link start fresh.
  fs::remove_all(base);
  fs::create_directories(base / "srv" / "partage" / "sous");
  fs::create_directories(base / "srv" / "partage2");
  fs::create_symlink(base / "srv" / "partage" / "sous", base / "raccourci");
  const std::string p = (base / "srv" / "partage").string();
  // Paths that do not exist yet are judged too: "sous/absent/plus-bas" is inside. "sous/../.."
  // climbs to srv, the parent of the share, and is outside although its text begins with the
  // share's path.
  struct Cas {
    std::string chemin;
    bool dedans;
  } cas[] = {
      {p, true},
      {p + "/", true},
      {p + "/sous/absent/plus-bas", true},
      {(base / "raccourci").string(), true},
      {(base / "raccourci" / "x").string(), true},
      {(base / "srv" / "partage2").string(), false},
      {(base / "srv" / "Partage").string(), false},
      {(base / "srv").string(), false},
      {p + "/../partage2", false},
      {p + "/sous/../..", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.chemin);
    auto r = dansLePartage(p, c.chemin);
    EXPECT_EQ(r.has_value(), c.dedans);
    if (!r) {
      // The message quotes both paths as they were given, not in their resolved form.
      EXPECT_EQ(r.error().message(), c.chemin + " n'est pas dans le partage configuré (" + p + ")");
    }
  }
  // The root is a special case for a check by text: "/" with a separator added gives "//", which
  // no ordinary path begins with. As a share it must contain any absolute path.
  EXPECT_TRUE(dansLePartage("/", "/tmp/x"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace sorvane::web
