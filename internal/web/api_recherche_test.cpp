// The search routes as the console calls them: the refusals of bad filters, the
// empty query answered without the search index, a real search with its echo,
// and the date and destination readings.
#include "client_test.h"
#include "web/recherche.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;

std::int64_t local(int an, int mois, int jour) {
  std::tm t{};
  t.tm_year = an - 1900;
  t.tm_mon = mois - 1;
  t.tm_mday = jour;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

TEST(Recherche, LireDate) {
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
  const std::map<std::string, rules::Destination, std::less<>> d = {
      {"D:\\Archives", {"Bande", "48 h"}}, {"/srv/archives", {"Disque", ""}}};
  EXPECT_EQ(destinationDe(d, "d:/archives/sorvane"), (std::pair<std::string, std::string>{"Bande", "48 h"}));
  EXPECT_EQ(destinationDe(d, "/srv/archives/Sorvane"), (std::pair<std::string, std::string>{"Disque", ""}));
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
  auto r = get("/api/recherche?q=facture%20&page=0");
  ASSERT_EQ(r.statut, 200) << r.corps;
  const auto j = J::parse(r.corps);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["pages"], 1);
  EXPECT_EQ(j["mode"], "tous");
  EXPECT_FALSE(j.contains("vide"));
  ASSERT_EQ(j["lignes"].size(), 3u);
  const auto& l = j["lignes"][0];
  EXPECT_EQ(l["ext"], "pdf");
  EXPECT_EQ(l["etat"], "vivant");
  EXPECT_TRUE(l.contains("pertinence"));
  EXPECT_EQ(l["trouve"][0]["mot"], "facture");
  EXPECT_EQ(j["requete"]["mots"][0]["tape"], "facture");

  auto t = get("/api/themes?limite=501");
  ASSERT_EQ(t.statut, 200) << t.corps;
  EXPECT_TRUE(J::parse(t.corps).contains("themes"));
}

}  // namespace
}  // namespace sorvane::web
