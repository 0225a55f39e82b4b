// The misplaced-file search on generated indexes: rare natures with their home,
// documents among media, misleading names, the threshold and held-back counts,
// the surroundings taken from a parent, homes passed over, the options'
// defaults, the order and limit, and the path rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "egares/egares.h"
#include "store/store.h"

namespace sorvane::egares {
namespace {

namespace fs = std::filesystem;

// One file to generate: folder, name, nature, certainty, personal data.
struct F {
  std::string dossier, nom, nature;
  double certitude = 0.9;
  bool sensible = false;
};

// n files of one nature in a folder, named prefix1.ext ... prefixn.ext.
std::vector<F> serie(const std::string& dossier, const std::string& prefixe, const std::string& ext,
                     const std::string& nature, int n) {
  std::vector<F> v;
  // Certainty and personal data keep their defaults, 0.9 and false.
  for (int i = 1; i <= n; ++i) v.push_back({dossier, prefixe + std::to_string(i) + ext, nature});
  return v;
}

// Gives each test an empty index in its own temporary folder. Tests that run several cases call
// TearDown and SetUp themselves to start again from an empty index.
class Misplaced : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test's name keep tests running at the same time out of each
    // other's folder.
    base_ = fs::temp_directory_path() / ("egares-" + std::to_string(::getpid()) + "-" + info->name());
    // Clears what an interrupted run with the same process number may have left.
    fs::remove_all(base_);
    fs::create_directories(base_);
    auto s = store::Ouvrir((base_ / "index.db").string());
    ASSERT_TRUE(s) << s.error().message();
    index = std::move(*s);
  }
  void TearDown() override {
    // The store goes before its folder, so that its file is no longer in use when it is deleted.
    index.reset();
    fs::remove_all(base_);
  }
  // Records the files, then gives each its nature through the qualification.
  void poser(const std::vector<F>& fichiers) {
    std::vector<model::Fichier> v;
    for (const auto& f : fichiers) {
      model::Fichier m;
      m.Chemin = f.dossier + "/" + f.nom;
      m.Dossier = f.dossier;
      m.Nom = f.nom;
      m.Extension = fs::path(f.nom).extension().string();
      m.Taille = 100;
      m.Modifie = 1700000000;
      v.push_back(m);
    }
    ASSERT_TRUE(index->EnregistrerFichiers(v));
    std::vector<std::string> chemins;
    for (const auto& m : v) chemins.push_back(m.Chemin);
    // The natures are set by ID, so the files just recorded are read back by path to learn theirs.
    auto lus = index->FichiersParChemins(chemins);
    ASSERT_TRUE(lus) << lus.error().message();
    for (const auto& f : fichiers) {
      const std::int64_t id = lus->at(f.dossier + "/" + f.nom).ID;
      ASSERT_TRUE(index->MajQualification(id, f.nature, "", f.certitude, "garder", ""));
      if (f.sensible) {
        ASSERT_TRUE(index->MarquerSensible(id, {"email"}));
      }
    }
  }
  // Called after poser in the tests, it marks a folder whose files are already recorded.
  void applicatif(const std::string& dossier) {
    model::Dossier d;
    d.Chemin = dossier;
    d.Applicatif = true;
    ASSERT_TRUE(index->EnregistrerDossiers({d}));
  }
  // EXPECT rather than ASSERT, since a function returning a value cannot use ASSERT; the partial
  // result is returned even on an error.
  Resultat chercher(Options o = ParDefaut()) {
    Fin f = Chercher(*index, o);
    EXPECT_TRUE(f.erreur) << f.erreur.error().message();
    return f.resultat;
  }
  fs::path base_;
  std::unique_ptr<store::Store> index;
};

// A folder of 20 payslips and a contract, and a folder elsewhere where contracts gather.
std::vector<F> paiesEtContrat(double certitude, bool sensible = false) {
  // The contract is 1 of 21 files, a share of 0.048 that stays just within the default 0.05. With
  // 18 payslips it would be 1 of 19 and pass only as a lone file.
  auto v = serie("/srv/partage/rh/paies", "paie", ".pdf", "paie", 20);
  v.push_back({"/srv/partage/rh/paies", "contrat-dupont.pdf", "contrat", certitude, sensible});
  auto c = serie("/srv/partage/juridique/contrats", "contrat", ".pdf", "contrat", 6);
  v.insert(v.end(), c.begin(), c.end());
  // Brings the contracts' share of their folder down to 6/7, so that the home's share shows in the
  // confidence. The letter is itself alone in its folder but has no home, so it is not reported.
  v.push_back({"/srv/partage/juridique/contrats", "note.pdf", "courrier"});
  return v;
}

TEST_F(Misplaced, RareNatureWithItsHomeAndTheThresholds) {
  struct Cas {
    const char* nom;
    double certitude;
    bool sensible;
    // What each case must leave in the result: findings listed, then those counted below the
    // threshold, then those held back.
    std::int64_t listes, sousSeuil, retenus;
  } cas[] = {
      {"certain enough: listed with the contracts' folder proposed", 0.8, false, 1, 0, 0},
      {"at 0.5 exactly: listed", 0.5, false, 1, 0, 0},
      {"at 0.3, its share 1/21 above half the rare share: below the threshold", 0.3, false, 0, 1, 0},
      {"personal data: held back, not listed", 0.8, true, 0, 0, 1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // The framework has already called SetUp once, hence the TearDown first; each case then starts
    // from an empty index.
    TearDown();
    SetUp();
    poser(paiesEtContrat(c.certitude, c.sensible));
    const Resultat r = chercher();
    EXPECT_EQ(static_cast<std::int64_t>(r.Egares.size()), c.listes);
    EXPECT_EQ(r.Total, c.listes);
    EXPECT_EQ(r.SousSeuil, c.sousSeuil);
    EXPECT_EQ(r.Retenus, c.retenus);
    // The two cases that list nothing have only their counts to check.
    if (r.Egares.empty()) continue;
    const Egare& e = r.Egares[0];
    EXPECT_EQ(e.Nom, "contrat-dupont.pdf");
    EXPECT_EQ(e.Raison, "nature_rare");
    EXPECT_EQ(e.Nature, "contrat");
    EXPECT_EQ(e.NatureIci, "paie");
    EXPECT_DOUBLE_EQ(e.PartIci, 20.0 / 21);
    EXPECT_EQ(e.Contexte, "/srv/partage/rh/paies");
    EXPECT_EQ(e.Proposition, "/srv/partage/juridique/contrats");
    EXPECT_EQ(e.FichiersLa, 6);
    EXPECT_DOUBLE_EQ(e.PartLaBas, 6.0 / 7);
    // For certainty 0.8 this is 0.8 × 20/21 × 13/14, about 0.71; for 0.5 it is about 0.44, still
    // above the threshold of 0.4.
    EXPECT_DOUBLE_EQ(e.Confiance, c.certitude * (1 - 1.0 / 21) * (0.5 * 6.0 / 7 + 0.5));
    EXPECT_EQ(e.Modifie, 1700000000);
  }
}

// The contract is as rare as in the previous test, but no folder has contracts for half of its
// files.
TEST_F(Misplaced, RareNatureWithoutHomeIsNotReported) {
  auto v = serie("/srv/partage/rh/paies", "paie", ".pdf", "paie", 20);
  v.push_back({"/srv/partage/rh/paies", "contrat-dupont.pdf", "contrat", 0.9});
  poser(v);
  const Resultat r = chercher();
  EXPECT_TRUE(r.Egares.empty());
  // The sum covers the three counters at once: a nature without a home is dropped before its files
  // are even looked up.
  EXPECT_EQ(r.SousSeuil + r.Retenus + r.Total, 0);
}

TEST_F(Misplaced, DocumentAmongMediaEvenWithoutHome) {
  // 0.5 is the lowest certainty that skips the test for uncertain natures, and it still gives
  // 30/31 × 0.5, about 0.48, above the threshold.
  for (double certitude : {0.5, 0.9}) {
    SCOPED_TRACE(certitude);
    TearDown();
    SetUp();
    auto v = serie("/srv/partage/photos", "IMG_", ".jpg", "media", 30);
    // 1 invoice in 31 files is rare at 0.032, and media hold 30/31 of the folder, above the 0.8
    // that makes it a media folder.
    v.push_back({"/srv/partage/photos", "facture-2024.pdf", "facture", certitude});
    poser(v);
    const Resultat r = chercher();
    ASSERT_EQ(r.Egares.size(), 1u);
    const Egare& e = r.Egares[0];
    EXPECT_EQ(e.Raison, "document_en_mediatheque");
    EXPECT_EQ(e.NatureIci, "media");
    EXPECT_DOUBLE_EQ(e.Confiance, 30.0 / 31 * certitude);
    // No folder gathers invoices, so the finding carries no proposal and its count stays 0.
    EXPECT_EQ(e.Proposition, "");
    EXPECT_EQ(e.FichiersLa, 0);
  }
}

TEST_F(Misplaced, MisleadingNames) {
  // Six invoices make this folder a home, the only one outside the branch of /srv/partage/divers.
  auto v = serie("/srv/partage/compta", "facture", ".pdf", "facture", 6);
  v.push_back({"/srv/partage/divers", "IMG_0042.pdf", "facture", 0.3});
  // Has a media word and the nature of an invoice, but its media extension keeps it out.
  v.push_back({"/srv/partage/divers", "IMG_0042.jpg", "facture"});
  // The name reads like a photo's, but "autre" is a neutral nature and is passed over.
  v.push_back({"/srv/partage/divers", "photo.docx", "autre"});
  v.push_back({"/srv/partage/divers", "dsc-0001.pdf", "facture"});  // "dsc_" sought literally
  poser(v);
  const Resultat r = chercher();
  ASSERT_EQ(r.Egares.size(), 1u);
  const Egare& e = r.Egares[0];
  EXPECT_EQ(e.Nom, "IMG_0042.pdf");
  EXPECT_EQ(e.Raison, "nom_trompeur");
  EXPECT_DOUBLE_EQ(e.Confiance, 0.5);  // the larger of 0.3 and 0.5
  EXPECT_EQ(e.Proposition, "/srv/partage/compta");
  // The folder's 4 files are too few and its parent's subtree gives the surroundings.
  EXPECT_EQ(e.Contexte, "/srv/partage");
  EXPECT_EQ(e.NatureIci, "facture");
  // Six invoices in compta and three in divers, out of ten files; the tenth is the "autre"
  // document.
  EXPECT_DOUBLE_EQ(e.PartIci, 9.0 / 10);
}

TEST_F(Misplaced, FileFoundTwiceIsReportedOnceUnderTheFirstReason) {
  auto v = serie("/srv/partage/photos", "IMG_", ".jpg", "media", 30);
  // Found by both steps: an invoice that is 1 of 31 among media, and a name that holds "photo".
  v.push_back({"/srv/partage/photos", "photo-facture.pdf", "facture", 0.9});
  poser(v);
  const Resultat r = chercher();
  ASSERT_EQ(r.Egares.size(), 1u);
  EXPECT_EQ(r.Egares[0].Raison, "document_en_mediatheque");
  // The second find leaves no trace in the counters either.
  EXPECT_EQ(r.SousSeuil, 0);
}

TEST_F(Misplaced, SurroundingsFromTheParentSubtreeUnlessItIsAnApplication) {
  // 3 files of their own, 13 in the parent's subtree (10 payslips beside them).
  std::vector<F> v = serie("/srv/partage/rh/paies", "paie", ".pdf", "paie", 9);
  v.push_back({"/srv/partage/rh/2024", "bulletin1.pdf", "paie"});
  v.push_back({"/srv/partage/rh/2024", "bulletin2.pdf", "paie"});
  v.push_back({"/srv/partage/rh/2024", "devis.pdf", "devis"});
  // Lies directly in the parent folder, so the counts hold a row of that folder; the subtree's
  // application mark is set from such a row alone.
  v.push_back({"/srv/partage/rh", "modele.pdf", "paie"});
  // All five files are quotes, which makes this folder their home with a share of 1.
  auto d = serie("/srv/partage/ventes", "devis", ".pdf", "devis", 5);
  v.insert(v.end(), d.begin(), d.end());
  for (bool app : {false, true}) {
    SCOPED_TRACE(app);
    TearDown();
    SetUp();
    poser(v);
    // With the parent marked, the folder's surroundings end there: the search does not climb on to
    // /srv/partage, which also has enough files.
    if (app) applicatif("/srv/partage/rh");
    const Resultat r = chercher();
    if (app) {
      EXPECT_TRUE(r.Egares.empty());
      continue;
    }
    ASSERT_EQ(r.Egares.size(), 1u);
    const Egare& e = r.Egares[0];
    EXPECT_EQ(e.Nom, "devis.pdf");
    EXPECT_EQ(e.Contexte, "/srv/partage/rh");
    EXPECT_EQ(e.Raison, "nature_rare");  // alone of its kind: 1 in 13, payslips at 12/13
    // Nine payslips in paies, two in 2024 and one in the parent itself, out of 13 files.
    EXPECT_DOUBLE_EQ(e.PartIci, 12.0 / 13);
    EXPECT_EQ(e.Proposition, "/srv/partage/ventes");
  }
}

TEST_F(Misplaced, TheVolumeIsNeverTheSurroundings) {
  // /srv holds 4 files in two folders: only the volume "/", overwhelmingly media
  // through /opt/photos, would reach 5 files and make the invoice stand out.
  std::vector<F> v = serie("/srv/a", "p", ".jpg", "media", 2);
  v.push_back({"/srv/b", "facture.pdf", "facture"});
  v.push_back({"/srv/b", "p.jpg", "media"});
  auto p = serie("/opt/photos", "p", ".jpg", "media", 40);
  v.insert(v.end(), p.begin(), p.end());
  poser(v);
  // At the volume, media would hold 43 of 44 files and the invoice 1 of 44, enough to report it as
  // a document among media. The climb stops at /srv with 4 files, so there are no surroundings at
  // all.
  EXPECT_TRUE(chercher().Egares.empty());
}

TEST_F(Misplaced, HomesAroundTheFolderAreNeverProposedAndTiesGoToTheLarger) {
  // The contract lies in /s/x/y; /s/x (containing it) and /s/x/y/z (inside it) are
  // both contract homes; /s/p and /s/q share one component with it, /s/q has more contracts.
  std::vector<F> v = serie("/s/x/y", "paie", ".pdf", "paie", 20);
  v.push_back({"/s/x/y", "contrat.pdf", "contrat"});
  auto add = [&](std::vector<F> w) { v.insert(v.end(), w.begin(), w.end()); };
  add(serie("/s/x/y/z", "c", ".pdf", "contrat", 40));
  add(serie("/s/x/k", "c", ".pdf", "contrat", 40));
  add(serie("/s/p", "c", ".pdf", "contrat", 5));
  add(serie("/s/q", "c", ".pdf", "contrat", 7));
  poser(v);
  const Resultat r = chercher();
  ASSERT_EQ(r.Egares.size(), 1u);
  // /s/x/k is nearer (2 common components) but its subtree /s/x contains the folder;
  // /s/x/k itself shares "s" and "x": the nearest home that is neither.
  EXPECT_EQ(r.Egares[0].Proposition, "/s/x/k");
  TearDown();
  SetUp();
  // Without /s/x/k the nearest candidates left share one component with the folder. /s/x still has
  // enough contracts through /s/x/y/z, but it contains the folder and is passed over again.
  v.erase(std::remove_if(v.begin(), v.end(), [](const F& f) { return f.dossier == "/s/x/k"; }), v.end());
  poser(v);
  const Resultat r2 = chercher();
  ASSERT_EQ(r2.Egares.size(), 1u);
  // /s/p and /s/q tie on the shared component, and 7 contracts beat 5.
  EXPECT_EQ(r2.Egares[0].Proposition, "/s/q");
}

TEST_F(Misplaced, OptionsOrderLimitAndJson) {
  // Four misleading names of different certainties.
  std::vector<F> v = serie("/srv/compta", "facture", ".pdf", "facture", 6);
  // All are above the floor of 0.5, so each certainty is also the finding's confidence.
  const double certs[] = {0.9, 0.7, 0.6, 0.8};
  for (int i = 0; i < 4; ++i)
    v.push_back({"/srv/divers", "img_" + std::to_string(i) + ".pdf", "facture", certs[i]});
  poser(v);

  Options o;
  // A threshold of 0 asks for every default. The limit and the file minimum set below must then
  // have no effect: otherwise only 2 findings would be listed.
  o.Seuil = 0;
  o.Limite = 2;
  o.MinFichiers = 1000;
  const Resultat defauts = chercher(o);  // every default, the limit 500 included
  EXPECT_DOUBLE_EQ(defauts.Seuil, 0.4);
  ASSERT_EQ(defauts.Egares.size(), 4u);
  std::vector<std::string> noms;
  for (const auto& e : defauts.Egares) noms.push_back(e.Nom);
  // By falling confidence: 0.9, 0.8, 0.7 and 0.6, which is not the order of the names.
  EXPECT_EQ(noms, (std::vector<std::string>{"img_0.pdf", "img_3.pdf", "img_1.pdf", "img_2.pdf"}));

  o = ParDefaut();
  o.Limite = 2;
  // Lies between 0.6 and 0.7: one finding falls below it and three stay, of which the limit lists
  // two.
  o.Seuil = 0.65;
  const Resultat r = chercher(o);
  EXPECT_EQ(r.Total, 3);
  EXPECT_EQ(r.SousSeuil, 1);
  ASSERT_EQ(r.Egares.size(), 2u);
  EXPECT_EQ(r.Egares[1].Nom, "img_3.pdf");

  // The ordered type keeps the keys as to_json writes them, which the check of their order below
  // relies on.
  const nlohmann::ordered_json j = r;
  EXPECT_EQ(j["seuil"], 0.65);
  EXPECT_EQ(j["egares"][0]["raison"], "nom_trompeur");
  std::vector<std::string> cles;
  for (const auto& [k, val] : j["egares"][0].items()) cles.push_back(k);
  EXPECT_EQ(cles, (std::vector<std::string>{"id", "nom", "chemin", "dossier", "nature", "taille", "modifie",
                                            "raison", "nature_dossier", "part_nature_ici", "contexte",
                                            "proposition", "part_nature_proposition", "semblables_proposition",
                                            "confiance"}));
}

TEST_F(Misplaced, EmptyIndexGivesAnEmptyArray) {
  const Resultat r = chercher();
  // Plain nlohmann::json sorts its keys, hence an order here that differs from the one in to_json.
  EXPECT_EQ(nlohmann::json(r).dump(), R"({"egares":[],"retenus":0,"seuil":0.4,"sous_seuil":0,"total":0})");
}

TEST_F(Misplaced, IndexErrorIsReturnedWithTheThreshold) {
  // Makes the first query of the search fail, before anything is counted.
  ASSERT_TRUE(index->DB().executer("DROP TABLE fichiers"));
  Fin f = Chercher(*index, ParDefaut());
  // A result holding an error converts to false.
  EXPECT_FALSE(f.erreur);
  EXPECT_DOUBLE_EQ(f.resultat.Seuil, 0.4);
  EXPECT_TRUE(f.resultat.Egares.empty());
}

TEST(MisplacedPaths, PrefixesContainmentAndCommonComponents) {
  EXPECT_EQ(ascendants("D:\\Compta\\2024"), (std::vector<std::string>{"D:", "D:\\Compta", "D:\\Compta\\2024"}));
  EXPECT_EQ(ascendants("/srv/partage"), (std::vector<std::string>{"/", "/srv", "/srv/partage"}));
  // In a POSIX path the backslash is an ordinary character of a name, so "a\b" stays one
  // component.
  EXPECT_EQ(ascendants("/srv/a\\b"), (std::vector<std::string>{"/", "/srv", "/srv/a\\b"}));
  struct Cas {
    const char *maison, *dossier;
    bool dedans;
  } cas[] = {
      {"/srv/partage", "/srv/partage/compta", true}, {"/srv/partage", "/srv/partage2", false},
      {"/srv/partage", "/srv/partage", false},       {"/", "/srv", true},
      {"D:", "D:\\Compta", true},                    {"D:\\Compta", "D:\\Compta/2024", true},
      {"/srv/a", "/srv/a\\b", false},
  };
  // The cases hold a sibling whose name merely begins alike, the folder itself, the volume and a
  // Windows path with mixed separators.
  for (const auto& c : cas) EXPECT_EQ(contient(c.maison, c.dossier), c.dedans) << c.maison << " " << c.dossier;
  EXPECT_EQ(composantesCommunes("/s/x/y", "/s/x/k"), 2);
  // Components are compared with their letter case, so only "s" is shared.
  EXPECT_EQ(composantesCommunes("/s/X", "/s/x"), 1);
  // "D:" and "a" match although the two paths use different separators.
  EXPECT_EQ(composantesCommunes("D:\\a\\b", "D:/a/c"), 2);
}

}  // namespace
}  // namespace sorvane::egares
