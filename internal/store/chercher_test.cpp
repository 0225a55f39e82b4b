// The ranked search query: column masks and parts, all or any word, periods
// judged on the file's own dates, filters, the reader's scope, the page and
// its total, and the failures returned unchanged.
#include "store/commun_test.h"
#include "store/requetes.h"

namespace sorvane::store {
namespace {

constexpr std::array<double, 5> kPoids = {1.0, 0.8, 0.9, 0.85, 0.6};

// One file of the fixture: its row in `fichiers` and its search row.
struct Fiche {
  std::int64_t id;
  std::array<std::string, 5> mots;
  std::int64_t modifie = 1000;
  std::string etiquette = "";
  std::string proprietaire = "";
  std::string etat = "inventorie";
  std::string dossier = "/p";
  std::int64_t nomDe = 0, nomA = 0;
  std::int64_t dossierDe = 0, dossierA = 0;
  std::vector<std::string> themes = {};
};

class Classement : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }

  void construire(const std::vector<Fiche>& fiches) {
    std::vector<LigneIndex> lignes;
    for (const auto& f : fiches) {
      auto a = s->DB();
      auto st = a.preparer(
          "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
          "proprietaire, etat, sensible, motifs_sensibles, lot_id) VALUES (?,?,?,?,'pdf',?,?,0,0,?,?,?,?,?,?)");
      ASSERT_TRUE(st);
      const std::string nom = "f" + std::to_string(f.id) + ".pdf";
      st->lier(f.id, f.dossier + "/" + nom, f.dossier, nom, 10 * f.id, f.modifie, f.etiquette, f.proprietaire, f.etat,
               f.id == 1 ? 1 : 0, f.id == 1 ? "[\"iban\"]" : "[]", f.id == 1 ? 7 : 0);
      ASSERT_TRUE(st->executer());
      LigneIndex l;
      l.ID = f.id;
      l.Mots = f.mots;
      l.Themes = f.themes;
      l.NomDe = f.nomDe;
      l.NomA = f.nomA;
      l.NomPrec = f.nomDe ? "jour" : "";
      l.DossierDe = f.dossierDe;
      l.DossierA = f.dossierA;
      lignes.push_back(std::move(l));
    }
    ASSERT_TRUE(s->DebuterIndexRecherche());
    ASSERT_TRUE(s->EcrireThemesRecherche({}));
    ASSERT_TRUE(s->EcrireIndexRecherche(lignes));
    ASSERT_TRUE(s->BasculerIndexRecherche(EtatRecherche{1, "5", 0, 0, {}}));
  }

  static RequeteRecherche requete(std::vector<std::string> mots, bool tous = true) {
    RequeteRecherche q;
    for (auto& m : mots) q.Mots.push_back("\"" + m + "\"");
    q.Poids = kPoids;
    q.Tous = tous;
    q.Limite = 50;
    return q;
  }

  std::vector<TrouveRecherche> chercher(const RequeteRecherche& q, std::int64_t* total = nullptr) {
    auto r = s->ChercherIndex(q);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    if (total) *total = r->second;
    return r->first;
  }

  static std::vector<std::int64_t> ids(const std::vector<TrouveRecherche>& t) {
    std::vector<std::int64_t> v;
    for (const auto& x : t) v.push_back(x.ID);
    return v;
  }

  std::unique_ptr<Store> s;
};

// The parts of one word by the columns it matched, in weight order.
TEST_F(Classement, PartOfAWordByItsColumns) {
  construire({
      {1, {"alpha", "", "", "", "alpha"}},
      {2, {"", "alpha", "", "", "alpha"}},
      {3, {"", "alpha", "alpha", "alpha", "alpha"}},
      {4, {"", "", "", "", "alpha"}},
      {5, {"", "", "", "alpha", ""}},
      {6, {"beta", "", "", "", ""}},
  });
  std::int64_t total = 0;
  const auto t = chercher(requete({"alpha"}), &total);
  EXPECT_EQ(total, 5);
  struct Attendu {
    std::int64_t id;
    int champs;
    double score;
  };
  const std::vector<Attendu> attendus = {{1, 1 | 16, 1.0}, {3, 2 | 4 | 8 | 16, 0.99}, {5, 8, 0.85},
                                         {2, 2 | 16, 0.83}, {4, 16, 0.6}};
  ASSERT_EQ(t.size(), attendus.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t[i].ID);
    EXPECT_EQ(t[i].ID, attendus[i].id);
    EXPECT_EQ(t[i].Champs, std::vector<int>{attendus[i].champs});
    EXPECT_NEAR(t[i].Score, attendus[i].score, 1e-9);
  }
  // The output columns of the file.
  EXPECT_EQ(t[0].Nom, "f1.pdf");
  EXPECT_EQ(t[0].Dossier, "/p");
  EXPECT_EQ(t[0].Extension, "pdf");
  EXPECT_EQ(t[0].Taille, 10);
  EXPECT_TRUE(t[0].Sensible);
  EXPECT_EQ(t[0].Motifs, "[\"iban\"]");
  EXPECT_EQ(t[0].LotID, 7);
  EXPECT_EQ(t[0].DatePar, "fichier");
  EXPECT_FALSE(t[1].Sensible);

  // A factor of 0.8 caps the heaviest column's part at 0.8.
  auto q = requete({"alpha"});
  q.Facteurs = {0.8};
  const auto f = chercher(q);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].ID, 1);
  EXPECT_NEAR(f[0].Score, 0.8, 1e-9);

  // Weights in another order change which column wins: content first.
  q = requete({"alpha"});
  q.Poids = {0.1, 0.2, 0.3, 0.4, 0.7};
  const auto p = chercher(q);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_NEAR(p[0].Score, 0.79, 1e-9);  // id 3: content 0.7 + 3 more columns
  EXPECT_EQ(p[0].ID, 3);
}

TEST_F(Classement, AllWordsOrAnyWord) {
  construire({
      {1, {"alpha beta", "", "", "", ""}, 1000},
      {2, {"alpha", "", "", "", ""}, 3000},
      {3, {"", "", "", "", "beta"}, 2000},
      {4, {"gamma", "", "", "", ""}},
  });
  std::int64_t total = 0;
  auto t = chercher(requete({"alpha", "beta"}), &total);
  EXPECT_EQ(ids(t), std::vector<std::int64_t>{1});
  EXPECT_EQ(total, 1);
  EXPECT_EQ(t[0].Champs, (std::vector<int>{1, 1}));
  EXPECT_NEAR(t[0].Score, 1.0, 1e-9);

  t = chercher(requete({"alpha", "beta"}, false), &total);
  EXPECT_EQ(total, 3);
  // Half of each part: 0.5 for the name, 0.3 for the content.
  ASSERT_EQ(ids(t), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_NEAR(t[1].Score, 0.5, 1e-9);
  EXPECT_EQ(t[1].Champs, (std::vector<int>{1, 0}));
  EXPECT_NEAR(t[2].Score, 0.3, 1e-9);
  EXPECT_EQ(t[2].Champs, (std::vector<int>{0, 16}));

  // A prefix expression.
  auto q = requete({});
  q.Mots = {"\"gam\"*"};
  EXPECT_EQ(ids(chercher(q)), std::vector<std::int64_t>{4});
}

// Equal scores go by modification time, then id, both descending; the page and
// its total; a page past the end still tells the real total.
TEST_F(Classement, OrderPageAndTotal) {
  construire({
      {1, {"alpha", "", "", "", ""}, 500},
      {2, {"alpha", "", "", "", ""}, 900},
      {3, {"alpha", "", "", "", ""}, 900},
      {4, {"alpha", "", "", "", ""}, 100},
      {5, {"", "", "", "", "alpha"}, 9999},
  });
  EXPECT_EQ(ids(chercher(requete({"alpha"}))), (std::vector<std::int64_t>{3, 2, 1, 4, 5}));
  struct Cas {
    std::int64_t decalage, limite;
    std::vector<std::int64_t> ids;
  };
  for (const Cas& c : {Cas{0, 2, {3, 2}}, Cas{2, 2, {1, 4}}, Cas{4, 2, {5}}, Cas{6, 2, {}}, Cas{100, 50, {}},
                       Cas{0, 0, {}}}) {
    SCOPED_TRACE(std::to_string(c.decalage) + "+" + std::to_string(c.limite));
    auto q = requete({"alpha"});
    q.Decalage = c.decalage;
    q.Limite = c.limite;
    std::int64_t total = -1;
    EXPECT_EQ(ids(chercher(q, &total)), c.ids);
    EXPECT_EQ(total, 5);
  }
  // Nothing found: no hit, a total of 0.
  std::int64_t total = -1;
  auto q = requete({"absent"});
  q.Decalage = 50;
  EXPECT_TRUE(chercher(q, &total).empty());
  EXPECT_EQ(total, 0);
}

// Without words every file passing the filters is a hit of score 0.
TEST_F(Classement, NoWordsAndFilters) {
  construire({
      {1, {"a1", "", "", "", ""}, 100, "facture", "alice", "inventorie", "/p", 0, 0, 0, 0, {"atlas"}},
      {2, {"a2", "", "", "", ""}, 300, "contrat", "bob", "archive"},
      {3, {"a3", "", "", "", ""}, 300, "facture", "bob", "qualifie", "/p", 0, 0, 0, 0, {"atlas", "zeta"}},
      {4, {"a4", "", "", "", ""}, 200, "", "alice", "inventorie", "/p", 5000, 6000},
  });
  struct Cas {
    const char* nom;
    std::function<void(RequeteRecherche&)> regler;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Cas> cas = {
      {"aucun filtre", [](RequeteRecherche&) {}, {3, 2, 4, 1}},
      {"nature", [](RequeteRecherche& q) { q.Nature = "facture"; }, {3, 1}},
      {"propriétaire", [](RequeteRecherche& q) { q.Proprietaire = "alice"; }, {4, 1}},
      {"vivant", [](RequeteRecherche& q) { q.Etat = "vivant"; }, {3, 4, 1}},
      {"archivé", [](RequeteRecherche& q) { q.Etat = "archive"; }, {2}},
      {"autre état", [](RequeteRecherche& q) { q.Etat = "x"; }, {3, 2, 4, 1}},
      {"thème", [](RequeteRecherche& q) { q.Theme = "atlas"; }, {3, 1}},
      {"thème rare", [](RequeteRecherche& q) { q.Theme = "zeta"; }, {3}},
      // The range is judged on the name's dates for file 4 (5000 to 6000).
      {"plage", [](RequeteRecherche& q) { q.Entre = Intervalle{150, 301, 0}; }, {3, 2}},
      {"plage du nom", [](RequeteRecherche& q) { q.Entre = Intervalle{5500, 5600, 0}; }, {4}},
      {"plage ouverte", [](RequeteRecherche& q) { q.Entre = Intervalle{-(1LL << 62), 1LL << 62, 0}; }, {3, 2, 4, 1}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto q = requete({});
    c.regler(q);
    std::int64_t total = 0;
    const auto t = chercher(q, &total);
    EXPECT_EQ(ids(t), c.ids);
    EXPECT_EQ(total, static_cast<std::int64_t>(c.ids.size()));
    for (const auto& x : t) {
      EXPECT_EQ(x.Score, 0);
      EXPECT_TRUE(x.Champs.empty());
      EXPECT_EQ(x.Periode, 0);
    }
  }
}

// A period: inside scores 1.0, near it within the tolerance 0.8, others are
// left out; a file dated by its name is judged on the name, then the folder.
TEST_F(Classement, PeriodOnTheFilesOwnDates) {
  construire({
      {1, {"alpha", "", "", "", ""}, 1500},                                      // inside
      {2, {"alpha", "", "", "", ""}, 2050},                                      // near
      {3, {"alpha", "", "", "", ""}, 5000},                                      // far
      {4, {"alpha", "", "", "", ""}, 5000, "", "", "inventorie", "/p", 1200, 1300},  // name inside
      {5, {"alpha", "", "", "", ""}, 1500, "", "", "inventorie", "/p", 8000, 9000},  // name far
      {6, {"alpha", "", "", "", ""}, 5000, "", "", "inventorie", "/p", 0, 0, 1100, 1900},  // folder inside
  });
  for (bool mots : {false, true}) {
    SCOPED_TRACE(mots);
    auto q = requete(mots ? std::vector<std::string>{"alpha"} : std::vector<std::string>{});
    q.Periode = Intervalle{1000, 2000, 100};
    const auto t = chercher(q);
    ASSERT_EQ(ids(t), (std::vector<std::int64_t>{6, 4, 1, 2}));
    const std::vector<std::string> par = {"dossier", "nom", "fichier", "fichier"};
    for (std::size_t i = 0; i < t.size(); ++i) {
      SCOPED_TRACE(t[i].ID);
      EXPECT_EQ(t[i].Periode, i < 3 ? 2 : 1);
      EXPECT_NEAR(t[i].Score, i < 3 ? 1.0 : 0.8, 1e-9);
      EXPECT_EQ(t[i].DatePar, par[i]);
    }
    EXPECT_EQ(t[1].NomDe, 1200);
    EXPECT_EQ(t[1].NomA, 1300);
    EXPECT_EQ(t[1].NomPrec, "jour");
    EXPECT_EQ(t[0].NomDe, 0);
  }
}

// A file the reader may only know to exist is found through its nature only,
// never by any word, a theme or an owner, and its path dates are not used.
TEST_F(Classement, FileOnlyKnownToExist) {
  construire({
      {1, {"alpha beta", "", "", "", ""}, 1500, "facture", "alice"},
      {2, {"alpha", "", "", "beta alpha", ""}, 5000, "facture", "bob", "inventorie", "/cache", 1200, 1300,
       0, 0, {"atlas"}},
      {3, {"alpha beta", "", "", "", ""}, 1500, "", "carl", "inventorie", "/secret"},
      {4, {"beta", "", "", "alpha", ""}, 1500, "", "bob", "inventorie", "/cache"},
  });
  Portee portee;
  portee.Voir = {"proprietaire = ?", {std::string("alice")}};
  portee.Existence = {"dossier = ?", {std::string("/cache")}};

  auto q = requete({"alpha", "beta"});
  q.Portee = portee;
  auto t = chercher(q);
  ASSERT_EQ(ids(t), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(t[0].Masque);
  const auto& m = t[1];
  EXPECT_TRUE(m.Masque);
  EXPECT_EQ(m.Champs, (std::vector<int>{8, 8}));
  EXPECT_NEAR(m.Score, 0.85, 1e-9);
  EXPECT_EQ(m.NomDe, 0);
  EXPECT_EQ(m.NomA, 0);
  EXPECT_EQ(m.NomPrec, "");
  EXPECT_EQ(m.DatePar, "");
  EXPECT_EQ(m.Nom, "f2.pdf");  // filled; the caller hides it

  // Its name dates lie in the period but only its modification time counts.
  q.Periode = Intervalle{1000, 2000, 0};
  EXPECT_EQ(ids(chercher(q)), std::vector<std::int64_t>{1});
  q.Periode.reset();

  // Any word: only files seen whole.
  q.Tous = false;
  EXPECT_EQ(ids(chercher(q)), std::vector<std::int64_t>{1});
  // One word: file 4 has "alpha" in its nature but "beta" only in its name.
  auto un = requete({"alpha"});
  un.Portee = portee;
  EXPECT_EQ(ids(chercher(un)), (std::vector<std::int64_t>{1, 2, 4}));
  un.Mots = {"\"beta\""};
  EXPECT_EQ(ids(chercher(un)), (std::vector<std::int64_t>{1, 2}));
  // A theme or an owner filter keeps files seen whole only.
  un.Theme = "atlas";
  EXPECT_TRUE(chercher(un).empty());
  un.Theme.clear();
  un.Proprietaire = "bob";
  EXPECT_TRUE(chercher(un).empty());

  // Without words, the visible files; an empty existence clause shows none.
  auto rien = requete({});
  rien.Portee = portee;
  EXPECT_EQ(ids(chercher(rien)), (std::vector<std::int64_t>{2, 4, 1}));
  rien.Portee->Existence = {};
  EXPECT_EQ(ids(chercher(rien)), std::vector<std::int64_t>{1});
  // An empty scope sees every file whole.
  rien.Portee = Portee{};
  EXPECT_EQ(chercher(rien).size(), 4u);
}

// A page is kept between calls only while the file stays as it was: a commit
// through the index, one from another connection (another process), and the
// same query under two scopes or with two values of one scope each read their own.
TEST_F(Classement, KeptPagesFollowCommitsAndScopes) {
  // In the nature column, the one a file only known to exist is found by.
  construire({{1, {"", "", "", "alpha", ""}}, {2, {"", "", "", "alpha", ""}}, {3, {"", "", "", "beta", ""}}});
  auto q = requete({"alpha"});
  auto vus = [&] {
    std::vector<std::string> v;
    for (const auto& t : chercher(q)) v.push_back(t.Masque ? "masqué " + std::to_string(t.ID) : t.Nom);
    std::sort(v.begin(), v.end());
    return v;
  };
  using Noms = std::vector<std::string>;
  EXPECT_EQ(vus(), (Noms{"f1.pdf", "f2.pdf"}));
  EXPECT_EQ(vus(), (Noms{"f1.pdf", "f2.pdf"}));
  {
    auto a = s->DB();
    ASSERT_TRUE(executerSur(a, "UPDATE fichiers SET nom = 'un.pdf' WHERE id = 1"));
  }
  EXPECT_EQ(vus(), (Noms{"f2.pdf", "un.pdf"}));
  sqlBrut(chemin(), "UPDATE fichiers SET nom = 'deux.pdf' WHERE id = 2");
  EXPECT_EQ(vus(), (Noms{"deux.pdf", "un.pdf"}));

  // The scoped reader after the whole view, one value of its clause then
  // another (the fixture's sizes are ten times the id), then the whole view again.
  q.Portee = Portee{{"taille <> ?", {std::int64_t{10}}}, {"taille = ?", {std::int64_t{10}}}};
  EXPECT_EQ(vus(), (Noms{"deux.pdf", "masqué 1"}));
  q.Portee = Portee{{"taille <> ?", {std::int64_t{20}}}, {"taille = ?", {std::int64_t{20}}}};
  EXPECT_EQ(vus(), (Noms{"masqué 2", "un.pdf"}));
  q.Portee.reset();
  EXPECT_EQ(vus(), (Noms{"deux.pdf", "un.pdf"}));

  // A search index rebuilt in place: the new words are found at once.
  construire({{4, {"alpha", "", "", "", ""}}});
  EXPECT_EQ(vus(), (Noms{"f4.pdf"}));
}

// The statement's failures come back unchanged; a quoted expression is one
// phrase, whatever operators it holds.
TEST_F(Classement, FailuresAndBoundExpressions) {
  auto avant = s->ChercherIndex(requete({"alpha"}));
  ASSERT_FALSE(avant);
  EXPECT_NE(avant.error().message().find("no such table: recherche_"), std::string::npos) << avant.error().message();

  construire({{1, {"alpha", "", "", "", ""}}, {2, {"beta", "", "", "", ""}}});
  auto q = requete({});
  q.Mots = {"\"alpha"};
  auto r = s->ChercherIndex(q);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unterminated string"), std::string::npos) << r.error().message();

  q.Mots = {"\"alpha OR beta\""};
  EXPECT_TRUE(chercher(q).empty());
  q.Mots = {"\"alpha\" OR \"beta\""};  // an expression is the caller's: operators work
  EXPECT_EQ(chercher(q).size(), 2u);

  q.Mots.assign(kMotsRechercheMax + 1, "\"alpha\"");
  r = s->ChercherIndex(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "requête de 51 mots : au plus 50");
  q.Mots.assign(kMotsRechercheMax, "\"alpha\"");
  EXPECT_EQ(ids(chercher(q)), std::vector<std::int64_t>{1});
}

// The one-pass column mask gives what bm25 weighted on each column alone tells.
TEST_F(Classement, ColumnMaskAsBm25PerColumn) {
  construire({
      {1, {"alpha beta", "beta", "", "alphabet", "gamma alpha"}},
      {2, {"", "alpha alpha", "beta", "", "alpha beta"}},
      {3, {"beta", "", "alphabet", "alpha", ""}},
  });
  std::string bm25;
  for (int k = 0; k < 5; ++k) {
    std::string poids;
    for (int j = 0; j < 5; ++j) poids += j == k ? ", 1" : ", 0";
    bm25 += std::string(k ? " + " : "") + "(CASE WHEN bm25(recherche_fts" + poids + ") <> 0 THEN " +
            std::to_string(1 << k) + " ELSE 0 END)";
  }
  for (const char* e : {"\"alpha\"", "\"alpha\"*", "\"beta\"", "\"alpha beta\"", "\"gamma\"", "\"alph\"*"}) {
    SCOPED_TRACE(e);
    auto a = s->DB();
    auto st = a.preparer("SELECT rowid, masque_colonnes(recherche_fts), " + bm25 +
                         " FROM recherche_fts WHERE recherche_fts MATCH ?");
    ASSERT_TRUE(st) << st.error().message();
    st->lier(e);
    int n = 0;
    ASSERT_TRUE(st->pourChaque([&] {
      ++n;
      EXPECT_EQ(st->entier(1), st->entier(2)) << "rowid " << st->entier(0);
      EXPECT_GT(st->entier(1), 0);
    }));
    EXPECT_GT(n, 0);
  }
}

}  // namespace
}  // namespace sorvane::store
