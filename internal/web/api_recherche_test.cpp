// The search routes as the console calls them: the refusals of bad filters, the
// empty query answered without the search index, a real search with its echo,
// and the date and destination readings.
#include <nlohmann/json.hpp>

#include "client_test.h"
#include "web/recherche.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;

// Midnight in the machine's own time zone, so the expected values below hold wherever the test
// runs. tm_isdst at -1 leaves summer time to mktime; a fixed 0 would shift summer dates by an hour
// in zones that observe it.
std::int64_t local(int an, int mois, int jour) {
  std::tm t{};
  t.tm_year = an - 1900;
  t.tm_mon = mois - 1;
  t.tm_mday = jour;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

TEST(Recherche, LireDate) {
  // With fin set, the bound is the first instant after the period: "2024-02" gives 1 March,
  // "2024-03-15" gives 16 March, and "2024-12" rolls over into 2025. Surrounding spaces are
  // accepted; one-digit months, two-digit years and days that do not exist are not.
  struct Cas {
    const char* texte;
    bool fin;
    std::optional<std::int64_t> attendu;
  } cas[] = {
      {"2024-02", false, local(2024, 2, 1)},  {"2024-02", true, local(2024, 3, 1)},
      {" 2024-03-15 ", false, local(2024, 3, 15)}, {"2024-03-15", true, local(2024, 3, 16)},
      {"2024", true, local(2025, 1, 1)},      {"2024-12", true, local(2025, 1, 1)},
      {"15/03/2024", false, std::nullopt},    {"2024-02-30", false, std::nullopt},
      {"2024-13", false, std::nullopt},       {"24", false, std::nullopt},
      {"2024-3-1", false, std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(lireDate(c.texte, c.fin), c.attendu) << c.texte << " " << c.fin;
}

TEST(Recherche, DestinationDe) {
  // One key in Windows form and one in Unix form. The first must match whatever the case and the
  // direction of the slashes, and both must also cover the folders below them.
  const std::map<std::string, rules::Destination, std::less<>> d = {
      {"D:\\Archives", {"Bande", "48 h"}}, {"/srv/archives", {"Disque", ""}}};
  EXPECT_EQ(destinationDe(d, "d:/archives/sorvane"), (std::pair<std::string, std::string>{"Bande", "48 h"}));
  EXPECT_EQ(destinationDe(d, "/srv/archives/Sorvane"), (std::pair<std::string, std::string>{"Disque", ""}));
  // Trailing slashes do not prevent a match with the folder itself.
  EXPECT_EQ(destinationDe(d, "/srv/archives//"), (std::pair<std::string, std::string>{"Disque", ""}));
  EXPECT_FALSE(destinationDe(d, "/srv/Archives"));  // case counts outside the Windows forms
  EXPECT_FALSE(destinationDe(d, "/ailleurs"));
}

class RechercheConsole : public Console {
 protected:
  Lu get(const std::string& chemin) { return client().demander(requete("GET", chemin)); }
};

TEST_F(RechercheConsole, FiltresRefusesEtRequeteVide) {
  demarrer();
  // The last case has two bad filters and no q: the state is reported rather than the date, and
  // the filters are judged before the missing query gets its empty answer.
  struct Cas {
    const char* chemin;
    const char* corps;
  } cas[] = {
      {"/api/recherche?q=x&etat=archiv%C3%A9", "État invalide (vivant ou archive)\n"},
      {"/api/recherche?q=x&de=15/03/2024", "de : AAAA, AAAA-MM ou AAAA-MM-JJ\n"},
      {"/api/recherche?q=x&a=mars", "a : AAAA, AAAA-MM ou AAAA-MM-JJ\n"},
      {"/api/recherche?etat=x&de=bof", "État invalide (vivant ou archive)\n"},
  };
  for (const auto& c : cas) {
    auto r = get(c.chemin);
    EXPECT_EQ(r.statut, 400) << c.chemin;
    EXPECT_EQ(r.corps, c.corps);
  }
  // The requested page 3 comes back as page 1 of 0. The whole body is compared as text, so the
  // order of the fields is held too, and ms must be exactly 0.
  auto r = get("/api/recherche?q=&page=3");
  ASSERT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, "{\"requete\":{\"mots\":[]},\"lignes\":[],\"total\":0,\"page\":1,\"parPage\":50,\"pages\":0,"
                     "\"vide\":true,\"ms\":0}\n");
}

TEST_F(RechercheConsole, UneRecherche) {
  std::vector<model::Fichier> fichiers;
  for (int i = 0; i < 3; ++i) {
    model::Fichier f;
    f.Dossier = "/partage/compta";
    f.Nom = "facture-fournisseur-" + std::to_string(i) + ".pdf";
    f.Chemin = f.Dossier + "/" + f.Nom;
    f.Extension = ".pdf";
    f.Taille = 100 + i;
    fichiers.push_back(f);
  }
  ASSERT_TRUE(index_->EnregistrerFichiers(fichiers));
  demarrer();
  // The trailing %20 must not add a word to the query, and page 0 is brought up to 1. Three hits
  // at 50 per page make a single page.
  auto r = get("/api/recherche?q=facture%20&page=0");
  ASSERT_EQ(r.statut, 200) << r.corps;
  const auto j = J::parse(r.corps);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["pages"], 1);
  EXPECT_EQ(j["mode"], "tous");
  // Only the answer to an empty query is expected to carry this key, so its absence shows that a
  // search really ran.
  EXPECT_FALSE(j.contains("vide"));
  ASSERT_EQ(j["lignes"].size(), 3u);
  const auto& l = j["lignes"][0];
  // Stored as ".pdf", sent without its dot.
  EXPECT_EQ(l["ext"], "pdf");
  EXPECT_EQ(l["etat"], "vivant");
  EXPECT_TRUE(l.contains("pertinence"));
  EXPECT_EQ(l["trouve"][0]["mot"], "facture");
  EXPECT_EQ(j["requete"]["mots"][0]["tape"], "facture");

  // A limit of 501 is still answered with 200 and a list, not refused.
  auto t = get("/api/themes?limite=501");
  ASSERT_EQ(t.statut, 200) << t.corps;
  EXPECT_TRUE(J::parse(t.corps).contains("themes"));
}

// A payroll slip and a plain circular both named "bulletin": a reader whose role
// closes payroll gets the slip as a masked hit, without anything that names it.
TEST_F(RechercheConsole, TrouvesMasquesPourUnRoleCloisonne) {
  std::vector<model::Fichier> fichiers;
  for (const char* chemin : {"/partage/RH/paie/bulletin-salaire-2024-03.pdf", "/partage/com/bulletin-information.pdf"}) {
    model::Fichier f;
    f.Chemin = chemin;
    f.Dossier = f.Chemin.substr(0, f.Chemin.rfind('/'));
    f.Nom = f.Chemin.substr(f.Chemin.rfind('/') + 1);
    f.Extension = ".pdf";
    f.Taille = 10;
    f.Proprietaire = "alice";
    fichiers.push_back(f);
  }
  ASSERT_TRUE(index_->EnregistrerFichiers(fichiers));
  // The store gives out the identifiers, so the slip is read back by its path. The identifier then
  // serves to qualify it and to find its hit once the name is masked.
  auto lus = index_->FichiersParChemins({fichiers[0].Chemin});
  ASSERT_TRUE(lus && lus->size() == 1);
  const std::int64_t paie = lus->begin()->second.ID;
  // The qualification, not the folder or the file name, is what puts the slip in the payroll
  // category here.
  ASSERT_TRUE(index_->MajQualification(paie, "paie", "", 0.9, "garder", ""));
  serveur* srv = nullptr;
  // The callback gives the test the running serveur, whose session table is needed to open
  // sessions without going through a login page.
  demarrer({}, {}, [&](serveur& s) { srv = &s; });
  std::map<std::string, std::string> cookies;
  for (const char* role : {"admin", "comptabilite"}) {
    auto c = index_->AjouterCompte(std::string("c-") + role, role, "");
    ASSERT_TRUE(c);
    auto jeton = srv->sessions->Ouvrir(*c, false);
    ASSERT_TRUE(jeton);
    cookies[role] = "Cookie: sorvane_session=" + *jeton + "\r\n";
  }
  auto chercher = [&](const std::string& role) {
    Lu r = client().demander(requete("GET", "/api/recherche?q=bulletin", cookies[role]));
    EXPECT_EQ(r.statut, 200) << r.corps;
    return r;
  };
  // Looks up the hit by identifier, the one field that is the same for both readers; gives a null
  // value when the slip is not among the hits.
  auto ligneDe = [&](const J& j) {
    for (const auto& l : j["lignes"])
      if (l["id"] == paie) return l;
    return J();
  };

  // The administrator's view is the control: it proves that the name and the owner are there to be
  // hidden.
  const Lu admin = chercher("admin");
  const J vue = ligneDe(J::parse(admin.corps));
  ASSERT_FALSE(vue.is_null()) << admin.corps;
  EXPECT_EQ(vue["nom"], "bulletin-salaire-2024-03.pdf");
  EXPECT_EQ(vue["proprietaire"], "alice");

  const Lu compta = chercher("comptabilite");
  const J j = J::parse(compta.corps);
  // Masking does not remove the hit: both files still count in the total.
  EXPECT_EQ(j["total"], 2);
  const J m = ligneDe(j);
  ASSERT_FALSE(m.is_null()) << compta.corps;
  EXPECT_EQ(m["masque"], true);
  EXPECT_TRUE(m["nom"].get<std::string>().starts_with("Document protégé")) << m;
  EXPECT_EQ(m["ext"], "");
  for (const char* cle : {"themes", "dateNom", "proprietaire", "datePar"}) EXPECT_FALSE(m.contains(cle)) << cle;
  // The search covers the whole body, so a leak through a path, an excerpt or any other field
  // fails too. The word "salaire" is not in the query, so the echo cannot contain it.
  EXPECT_EQ(compta.corps.find("salaire"), std::string::npos) << compta.corps;
}

// A search index never built is rebuilt in the request up to 20 000 files; from
// 20 001 the build runs in the background and the route answers 503 until it ends.
TEST_F(RechercheConsole, ReconstructionEnLigneJusquA20000Fichiers) {
  for (int n : {20000, 20001}) {
    SCOPED_TRACE(n);
    // The fixture is torn down and set up by hand so that the second size starts from a new index
    // instead of adding to the 20 000 rows of the first.
    TearDown();
    SetUp();
    // Rows are generated inside SQLite and written straight to the table. The integer division i /
    // 1000 spreads them over folders of at most 1 000 files: note-999 goes to /p/d0, note-1000 to
    // /p/d1.
    auto r = index_->DB().executer(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree) "
        "SELECT '/p/d' || (i / 1000) || '/note-' || i || '.txt', '/p/d' || (i / 1000), 'note-' || i || '.txt', "
        "'.txt', 1, 1700000000, 0, 0 FROM n");
    ASSERT_TRUE(r) << r.error().message();
    demarrer();
    Lu l = get("/api/recherche?q=note");
    if (n == 20000) {
      EXPECT_EQ(l.statut, 200) << l.corps;
      EXPECT_EQ(J::parse(l.corps)["total"], 20000);
      continue;
    }
    ASSERT_EQ(l.statut, 503) << l.corps;
    // The refusal tells the client when to come back, and the body below gives the phase and the
    // progress to display.
    EXPECT_EQ(l.entete("Retry-After"), "2");
    const J j = J::parse(l.corps);
    EXPECT_EQ(j["construction"], true);
    EXPECT_TRUE(j["phase"].is_string() && !j["phase"].get<std::string>().empty()) << l.corps;
    EXPECT_TRUE(j.contains("fait") && j.contains("total")) << l.corps;
    // The wait is bounded, so a build that never ends fails the test instead of hanging it.
    const auto limite = std::chrono::steady_clock::now() + 240s;
    while (l.statut == 503 && std::chrono::steady_clock::now() < limite) {
      std::this_thread::sleep_for(100ms);
      l = get("/api/recherche?q=note");
    }
    EXPECT_EQ(l.statut, 200) << l.corps;
    EXPECT_EQ(J::parse(l.corps, nullptr, false)["total"], 20001);
  }
}

}  // namespace
}  // namespace sorvane::web
