// Settings, backup, about and preferences as an administrator, another role, a
// read-only console and a demonstration meet them; the backup file's mode and
// integrity; the preference keys and their cap.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "client_test.h"
#include "web/reglages.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;

TEST(Reglages, CheminDeSauvegarde) {
  // The extension is looked for after the last separator only, whichever slash is used: the dots
  // of b.d do not count, x.DB already has its extension, and x.db.old does not.
  struct Cas {
    const char* destination;
    const char* chemin;
  } cas[] = {
      {"/srv/sauv/index", "/srv/sauv/index.db"},
      {"/srv/b/x.DB", "/srv/b/x.DB"},
      {"/srv/b.d/x", "/srv/b.d/x.db"},
      {"/srv/b/x.db.old", "/srv/b/x.db.old.db"},
      {"C:\\Sauvegardes\\index", "C:\\Sauvegardes\\index.db"},
      {"C:\\b.d\\x", "C:\\b.d\\x.db"},
  };
  for (const auto& c : cas) EXPECT_EQ(cheminSauvegarde(c.destination), c.chemin) << c.destination;
}

TEST(Reglages, DureeArrondieAuDixieme) {
  using namespace std::chrono;
  // Covers both directions of rounding: 349 ms goes down to 300 ms, 62 460 ms goes up to 62.5 s.
  // 40 ms falls to zero, and a zero minute is still written between hours and seconds.
  struct Cas {
    nanoseconds d;
    const char* texte;
  } cas[] = {{0ns, "0s"},           {40ms, "0s"},         {300ms, "300ms"},       {349ms, "300ms"},
             {1230ms, "1.2s"},      {62460ms, "1m2.5s"},  {3600s + 500ms, "1h0m0.5s"}};
  for (const auto& c : cas) EXPECT_EQ(dureeArrondie(c.d), c.texte) << c.d.count();
}

TEST(Reglages, ClesDePreference) {
  // The last two cases sit on either side of the limit: nine characters of prefix plus 31 letters
  // make the 40 allowed, and one more letter is refused.
  struct Cas {
    std::string cle;
    bool ok;
  } cas[] = {{"recherches", true},          {"colonnes.inventaire", true}, {"colonnes.Inventaire", false},
             {"colonnes.jour2", false},     {"colonnes.", false},          {"colonnes", false},
             {"recherches2", false},        {"couleur", false},            {"colonnes.a-b", false},
             {"colonnes." + std::string(31, 'a'), true}, {"colonnes." + std::string(32, 'a'), false}};
  for (const auto& c : cas) EXPECT_EQ(clePreferenceValide(c.cle), c.ok) << c.cle;
}

TEST(Reglages, SauvegardeProposee) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // Months count from 0, so 8 is September, the 09 of the expected name. The date is built and
  // formatted in local time, so the result is the same in any zone.
  t.tm_mon = 8;
  t.tm_mday = 23;
  t.tm_hour = 15;
  t.tm_min = 30;
  t.tm_isdst = -1;
  EXPECT_EQ(sauvegardeProposee("/var/lib/sorvane/index.db", std::mktime(&t)),
            "/var/lib/sorvane/Sauvegardes/sorvane-2026-09-23-1530.db");
  EXPECT_EQ(sauvegardeProposee("", std::mktime(&t)), "");
}

class ReglagesConsole : public Console {
 protected:
  void servir(Options o = {}) { demarrer(std::move(o)); }
  Lu demander(std::string_view methode, std::string_view chemin, const std::string& entetes = "",
              std::string_view corps = "") {
    std::string e = entetes;
    // Whatever is not a GET is sent as JSON. The type goes in front of the caller's own headers,
    // which usually hold the session cookie.
    if (methode != "GET") e = "Content-Type: application/json\r\n" + e;
    return client().demander(requete(methode, chemin, e, corps));
  }
  Lu sauvegarder(const std::string& destination, const std::string& entetes = "") {
    return demander("POST", "/api/parametres/sauvegarder", entetes, J{{"destination", destination}}.dump());
  }
  // The value is inserted as raw JSON text, which lets a test send null, an object or a number.
  // The key is encoded, so any string can be tried.
  Lu preference(const std::string& cle, const std::string& valeur, const std::string& entetes = "") {
    return demander("POST", "/api/preferences", entetes, "{\"cle\":" + J(cle).dump() + ",\"valeur\":" + valeur + "}");
  }
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string.
std::string contenu(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(ReglagesConsole, SauvegardeOwnerOnlyIntegreEtJamaisEcrasee) {
  model::Fichier f;
  f.Chemin = "/partage/a.txt";
  f.Dossier = "/partage";
  f.Nom = "a.txt";
  ASSERT_TRUE(index_->EnregistrerFichiers({f}));
  servir();
  // Neither frais nor sauv exists yet, so the request has to create two levels, and the name is
  // given without its extension.
  const auto dossier = dossier_ / "frais";
  const std::string voulu = (dossier / "sauv" / "idx").string();
  auto r = sauvegarder(voulu);
  ASSERT_EQ(r.statut, 200) << r.corps;
  const auto j = J::parse(r.corps);
  const std::string chemin = voulu + ".db";
  EXPECT_EQ(j["chemin"], chemin);
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("Sauvegardé · ")) << r.corps;
  struct stat st{};
  ASSERT_EQ(::stat(chemin.c_str(), &st), 0);
  // Only the permission bits are compared. The copy must be readable by its owner alone, and its
  // new folder closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dossier / "sauv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // The copy is opened as a store of its own, which proves that it is a complete index and not
    // just a file of the right name.
    auto copie = store::Ouvrir(chemin);
    ASSERT_TRUE(copie) << copie.error().message();
    {
      // The inner block ends the query and its database handle before the store is closed.
      auto a = (*copie)->DB();
      auto q = a.preparer("PRAGMA integrity_check");
      ASSERT_TRUE(q);
      ASSERT_TRUE(q->suivante());
      EXPECT_EQ(q->texte(0), "ok");
    }
    auto tous = (*copie)->TousLesFichiers();
    ASSERT_TRUE(tous);
    ASSERT_EQ(tous->size(), 1u);
    EXPECT_EQ((*tous)[0].Chemin, "/partage/a.txt");
    (void)(*copie)->Fermer();
  }
  auto journal = index_->Journal(10);
  ASSERT_TRUE(journal);
  ASSERT_FALSE(journal->empty());
  // The newest entry comes first in the journal. No session was used, so the author is "console".
  EXPECT_EQ((*journal)[0].Quoi, "sauvegarde");
  EXPECT_EQ((*journal)[0].Qui, "console");
  EXPECT_EQ((*journal)[0].Apres, chemin);
  EXPECT_FALSE((*journal)[0].Detail.empty());

  const std::string avant = contenu(chemin);
  // Both spellings lead to the same file, since the missing .db is added before the check.
  for (const auto& d : {voulu, chemin}) {
    r = sauvegarder(d);
    EXPECT_EQ(r.statut, 409);
    EXPECT_EQ(r.corps, "{\"erreur\":\"Fichier déjà présent\"}\n");
  }
  // Comparing the bytes shows that the refused attempts did not touch the first backup.
  EXPECT_EQ(contenu(chemin), avant);

  // A link planted at the path is refused and not followed.
  const auto cible = dossier_ / "cible.db";
  // The link points to a file that does not exist: a check that followed links would find nothing
  // there and let the copy go ahead.
  std::filesystem::create_symlink(cible, dossier_ / "lien.db");
  EXPECT_EQ(sauvegarder((dossier_ / "lien.db").string()).statut, 409);
  EXPECT_FALSE(std::filesystem::exists(cible));
}

TEST_F(ReglagesConsole, SauvegardeRefusee) {
  { std::ofstream(dossier_ / "fichier") << "x"; }
  servir();
  // Two kinds of answer are expected: JSON when the destination itself is the problem, plain text
  // when the request cannot be read. The long case exceeds the 4 096 bytes allowed, and the last
  // one asks for a folder where an ordinary file stands.
  struct Cas {
    const char* nom;
    std::string corps;
    unsigned statut;
    std::string reponse;
  } cas[] = {
      {"relatif", J{{"destination", "sauv/idx"}}.dump(), 400, "{\"erreur\":\"Chemin complet attendu\"}\n"},
      {"espaces", J{{"destination", "   "}}.dump(), 400, "{\"erreur\":\"Chemin complet attendu\"}\n"},
      {"absent", "{}", 400, "{\"erreur\":\"Chemin complet attendu\"}\n"},
      {"illisible", "{\"destination\":", 400, "demande illisible\n"},
      {"pas un texte", "{\"destination\":3}", 400, "demande illisible\n"},
      {"trop long", J{{"destination", "/x/" + std::string(5000, 'a')}}.dump(), 400, "demande illisible\n"},
      {"dossier sous un fichier", J{{"destination", (dossier_ / "fichier" / "idx").string()}}.dump(), 400,
       "{\"erreur\":\"Dossier non créé : n'est pas un dossier\"}\n"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto r = demander("POST", "/api/parametres/sauvegarder", "", c.corps);
    EXPECT_EQ(r.statut, c.statut);
    EXPECT_EQ(r.corps, c.reponse);
  }
  // The wrong method is stopped before the handler, with the accepted one named in Allow.
  auto m = demander("GET", "/api/parametres/sauvegarder");
  EXPECT_EQ(m.statut, 405);
  EXPECT_EQ(m.entete("Allow"), "POST");
  EXPECT_EQ(m.corps, "la sauvegarde demande un POST\n");
}

TEST_F(ReglagesConsole, ReserveALAdministrateur) {
  servir();
  const auto dsi = session("david", "dsi");
  const auto admin = session("alice", "admin");
  // Both routes must give the other role the same plain refusal.
  for (const auto& r : {demander("GET", "/api/parametres", dsi), sauvegarder((dossier_ / "x").string(), dsi)}) {
    EXPECT_EQ(r.statut, 403);
    EXPECT_EQ(r.corps, "réservé à l'administrateur\n");
  }
  EXPECT_EQ(demander("GET", "/api/parametres", admin).statut, 200);
  EXPECT_EQ(sauvegarder((dossier_ / "y").string(), admin).statut, 200);
  auto journal = index_->Journal(1);
  ASSERT_TRUE(journal);
  // With a session, the journal names the account instead of "console".
  EXPECT_EQ((*journal)[0].Qui, "alice");
  arreter();

  // The console is started again on the same index, and the administrator's cookie from before the
  // restart still works.
  Options o;
  o.Lecture = true;
  servir(o);
  EXPECT_EQ(demander("GET", "/api/parametres", admin).statut, 200);
  auto r = sauvegarder((dossier_ / "z").string(), admin);
  // The settings just answered 200 to the same cookie, so this refusal comes from read-only mode
  // and not from the role.
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "Console en lecture seule\n");
  arreter();

  // No cookie is sent: the demonstration role applies to the visitor, and it is not the
  // administrator's.
  o.RoleDemo = "direction";
  servir(o);
  EXPECT_EQ(demander("GET", "/api/parametres").statut, 403);
}

TEST_F(ReglagesConsole, ParametresEnVigueur) {
  Options o;
  o.Politique = rules::PolitiqueParDefaut();
  // The zero duration must disappear from the list, and the two equal ones put the ordering by
  // label to the test.
  o.Politique.Conservation = {{"facture", 10}, {"bulletin_paie", 10}, {"brouillon", 0}, {"contrat", 30}};
  // Given out of order, with one destination that has neither support nor delay. The installed
  // destination below is absent from this list and must be added to it.
  o.Politique.Destinations = {{"/archives/b", {"Bande", "48 h"}}, {"/archives/a", {"", ""}}};
  o.Politique.Cloisonnement = {{"sante", {"direction"}}};
  o.Destination = "/archives/installee";
  o.Racine = "/partage";
  o.Cout.ArchiveNom = "archive froide";
  servir(o);
  auto r = demander("GET", "/api/parametres");
  ASSERT_EQ(r.statut, 200) << r.corps;
  const auto j = J::parse(r.corps);
  std::vector<std::string> cles;
  for (auto it = j.begin(); it != j.end(); ++it) cles.push_back(it.key());
  // The count fixes the number of sections in the answer: adding or removing one means changing
  // this test too.
  EXPECT_EQ(cles.size(), 11u);

  const auto& durees = j["politique"]["durees"];
  ASSERT_EQ(durees.size(), 3u);
  EXPECT_EQ(durees[0]["ans"], 30);
  EXPECT_EQ(durees[1]["ans"], 10);
  EXPECT_EQ(durees[2]["ans"], 10);
  // Both last ten years, so their labels decide the order.
  EXPECT_LT(durees[1]["nature"].get<std::string>(), durees[2]["nature"].get<std::string>());

  EXPECT_EQ(j["destinations"], J::parse(R"([{"chemin":"/archives/a"},{"chemin":"/archives/b","support":"Bande","delai":"48 h"},{"chemin":"/archives/installee"}])"));
  EXPECT_EQ(j["racine"], "/partage");
  EXPECT_EQ(j["cout"]["archiveNom"], "archive froide");
  // No run was recorded in this index, hence null rather than an object of zeros.
  EXPECT_EQ(j["dov"]["derniere"], nullptr);

  const auto& cl = j["cloisonnement"];
  ASSERT_EQ(cl.size(), 6u);
  // The order of the categories is part of what the page receives, so it is checked position by
  // position.
  const char* ordre[] = {"paie", "piece_identite", "sante", "nir", "carte", "iban"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(cl[i]["categorie"], comptes::LibelleCategorie(ordre[i]));
    EXPECT_EQ(cl[i]["roles"][0], "admin");
  }
  // The policy opens this category to one role; the administrator is added without being named in
  // it.
  EXPECT_EQ(cl[2]["roles"], J::parse(R"(["admin","direction"])"));

  const std::string chemin = (dossier_ / "index.db").string();
  EXPECT_EQ(j["index"]["chemin"], chemin);
  EXPECT_GT(j["index"]["o"].get<std::int64_t>(), 0);
  // Only the beginning is compared, because the rest of the name holds the time of the request.
  EXPECT_TRUE(j["sauvegarde"].get<std::string>().starts_with((dossier_ / "Sauvegardes" / "sorvane-").string()));
  EXPECT_EQ(j["lecture"], false);
  EXPECT_EQ(j["courrier"]["mdp"], false);

  // A stored mail password shows as a flag, never as itself.
  auto p = demander("POST", "/api/parametres/courrier", "",
                    R"({"hote":"smtp.exemple.fr","port":"587","expediteur":"sorvane@exemple.fr","mdp":"Secret-9fz"})");
  ASSERT_EQ(p.statut, 200) << p.corps;
  r = demander("GET", "/api/parametres");
  ASSERT_EQ(r.statut, 200) << r.corps;
  const auto c = J::parse(r.corps)["courrier"];
  EXPECT_EQ(c["hote"], "smtp.exemple.fr");
  // Sent as text, the port comes back as a number.
  EXPECT_EQ(c["port"], 587);
  EXPECT_EQ(c["mdp"], true);
  // The whole answer is searched, so the password may not appear under another key either.
  EXPECT_EQ(r.corps.find("Secret-9fz"), std::string::npos);
}

TEST_F(ReglagesConsole, AProposEmpreinteEtComposants) {
  servir();
  auto r = demander("GET", "/api/apropos");
  ASSERT_EQ(r.statut, 200);
  const auto j = J::parse(r.corps);
  // The link is resolved here, in the test process. Passed on as it is, /proc/self/exe would mean
  // the program that the shell starts.
  const auto programme = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string attendu;
  if (FILE* p = ::popen(("sha256sum '" + programme + "'").c_str(), "r")) {
    char ligne[256] = {};
    // sha256sum prints the digest first, and its 64 hexadecimal characters are all that is kept.
    // It serves as a reference computed outside the tested code.
    if (std::fgets(ligne, sizeof ligne, p)) attendu = std::string(ligne).substr(0, 64);
    ::pclose(p);
  }
  // Stops the test if the tool gave nothing; otherwise two empty digests would compare as equal.
  ASSERT_EQ(attendu.size(), 64u);
  EXPECT_EQ(j["empreinte"], attendu);
  EXPECT_EQ(j["editeur"], "Talveno");
  EXPECT_TRUE(j["go"].get<std::string>().starts_with("g++ "));
  bool polices = false;
  std::string precedent;
  for (const auto& c : j["composants"]) {
    const std::string nom = c["nom"];
    // Strictly increasing names prove both that the list is sorted and that no component appears
    // twice.
    EXPECT_LT(precedent, nom);
    precedent = nom;
    // The fonts are the one entry allowed an empty version; an empty one elsewhere means that its
    // build constant was not filled in.
    if (nom == "Geist, Geist Mono (polices)") {
      polices = true;
      EXPECT_EQ(c["version"], "");
      EXPECT_EQ(c["licence"], "OFL-1.1");
    } else {
      EXPECT_FALSE(c["version"].get<std::string>().empty()) << nom;
    }
  }
  EXPECT_TRUE(polices);
}

TEST_F(ReglagesConsole, Preferences) {
  servir();
  // Two valid keys with different shapes of value, then three keys refused for a capital, a digit
  // and a length of 41.
  struct Cas {
    std::string cle, valeur;
    unsigned statut;
  } cas[] = {
      {"colonnes.inventaire", "{\"cachees\":[\"taille\"]}", 200},
      {"recherches", "[\"paie 2024\"]", 200},
      {"colonnes.Inventaire", "1", 400},
      {"colonnes.jour2", "1", 400},
      {"colonnes." + std::string(32, 'a'), "1", 400},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cle);
    auto r = preference(c.cle, c.valeur);
    EXPECT_EQ(r.statut, c.statut);
    EXPECT_EQ(r.corps, c.statut == 200 ? "{\"ok\":true}\n" : "préférence refusée\n");
  }
  // Leaving out the value is an error, unlike sending null, which deletes the key further down.
  EXPECT_EQ(demander("POST", "/api/preferences", "", "{\"cle\":\"recherches\"}").statut, 400);
  EXPECT_EQ(demander("POST", "/api/preferences", "", "{\"cle\":\"recherches\",\"valeur\":").statut, 400);
  auto g = demander("GET", "/api/preferences");
  ASSERT_EQ(g.statut, 200);
  // The values come back as real JSON, not as quoted text, and the refused keys left nothing
  // behind.
  EXPECT_EQ(J::parse(g.corps), J::parse(R"({"preferences":{"colonnes.inventaire":{"cachees":["taille"]},"recherches":["paie 2024"]},"garde":true})"));
  EXPECT_EQ(preference("recherches", "null").statut, 200);
  // A stored text that is not JSON is left out.
  {
    auto a = index_->DB();
    // Written directly to the table, since the route would refuse such a body. Account 0 is the
    // one used by requests without a session here.
    ASSERT_TRUE(a.executer("INSERT INTO preferences_comptes VALUES (0, 'colonnes.abimee', '{pas', 0)"));
  }
  g = demander("GET", "/api/preferences");
  EXPECT_EQ(J::parse(g.corps)["preferences"], J::parse(R"({"colonnes.inventaire":{"cachees":["taille"]}})"));
  auto m = demander("PUT", "/api/preferences", "", "{}");
  EXPECT_EQ(m.statut, 405);
  EXPECT_EQ(m.entete("Allow"), "GET, POST");
  EXPECT_EQ(m.corps, "GET ou POST\n");
}

TEST_F(ReglagesConsole, AuPlus64ClesParCompte) {
  servir();
  const auto alice = session("alice", "lecture");
  const auto bruno = session("bruno", "lecture");
  // Builds 64 different keys from letters alone, as digits are not allowed: 0 gives a, 25 gives z,
  // 26 gives aa, 27 gives ba and 63 gives lb.
  for (int i = 0; i < 64; ++i) {
    std::string cle = "colonnes.";
    for (int k = i; k >= 0; k = k / 26 - 1) cle += static_cast<char>('a' + k % 26);
    ASSERT_EQ(preference(cle, std::to_string(i), alice).statut, 200) << cle;
  }
  // The 65th key is refused for a reader whose 64 places are taken.
  auto r = preference("recherches", "[]", alice);
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "préférence refusée\n");
  // Replacing a value takes no new place, so it passes even when the account is full. Deleting a
  // key then frees the place that "recherches" takes.
  EXPECT_EQ(preference("colonnes.a", "\"remplacee\"", alice).statut, 200);
  EXPECT_EQ(preference("colonnes.b", "null", alice).statut, 200);
  EXPECT_EQ(preference("recherches", "[]", alice).statut, 200);
  // Another account keeps its own.
  EXPECT_EQ(preference("recherches", "[1]", bruno).statut, 200);
  const auto pa = J::parse(demander("GET", "/api/preferences", alice).corps)["preferences"];
  // 64 keys, less one deleted, plus one added.
  EXPECT_EQ(pa.size(), 64u);
  EXPECT_EQ(pa["colonnes.a"], "remplacee");
  EXPECT_EQ(pa["recherches"], J::array());
  EXPECT_EQ(J::parse(demander("GET", "/api/preferences", bruno).corps)["preferences"],
            J::parse(R"({"recherches":[1]})"));
}

TEST_F(ReglagesConsole, PreferencesEnDemonstration) {
  Options o;
  o.Lecture = true;
  o.RoleDemo = "direction";
  servir(o);
  auto g = demander("GET", "/api/preferences");
  EXPECT_EQ(g.statut, 200);
  // Reading succeeds with nothing in it, and "garde" at false announces the refusal that the write
  // below receives.
  EXPECT_EQ(g.corps, "{\"preferences\":{},\"garde\":false}\n");
  auto p = preference("recherches", "[]");
  EXPECT_EQ(p.statut, 403);
  EXPECT_EQ(p.corps, "préférences non gardées en démonstration\n");
}

}  // namespace
}  // namespace sorvane::web
