// Tests of the qualification chain: its steps, the paid calls under the cap, the
// memory of earlier answers and the tally.
#include "qualif/qualif.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>

using namespace sorvane;
using namespace sorvane::qualif;

namespace {

// Read once, so the file dates and the clock given to the chain agree throughout the run.
const model::Temps kMaintenant = std::time(nullptr);
constexpr model::Temps kAn = 365 * 86400;

// A classifier standing for the guarded Dov client: counts its calls and answers
// through a function of the request.
struct FauxMoteur : model::Classifieur {
  // Left empty, it answers "contrat" at 0.95, certain enough for a folder sample to agree under
  // the default policy. Demander calls it from several threads, so a function set here must not
  // change shared state without a lock.
  std::function<Resultat<model::ReponseQualification>(const model::DemandeQualification&)> repondre;
  std::atomic<int> appels{0};
  std::string Nom() const override { return "faux"; }
  Resultat<model::ReponseQualification> Qualifier(const model::DemandeQualification& d) override {
    // Counted before the answer is made, so failed calls count here although the tally leaves them
    // out.
    ++appels;
    if (!repondre) return model::ReponseQualification{"contrat", 0.95, "dov", 0};
    return repondre(d);
  }
};

// Needs no lock: the chain reads and writes memory from the calling thread, after the workers have
// been joined.
struct FausseMemoire : Memoire {
  std::map<std::string, model::Souvenir> table;
  int lectures = 0, ecritures = 0;
  Resultat<void> EcrireMemoire(const std::vector<model::Souvenir>& s) override {
    ++ecritures;
    for (const auto& x : s) table[x.Cle] = x;
    return {};
  }
  Resultat<std::map<std::string, model::Souvenir>> LireMemoire(const std::vector<std::string>& cles) override {
    ++lectures;
    // Unknown keys are left out of the result, which is how the memory step recognises a miss.
    std::map<std::string, model::Souvenir> r;
    for (const auto& c : cles)
      if (auto it = table.find(c); it != table.end()) r[c] = it->second;
    return r;
  }
};

// A big old document, whose nature decides whether it leaves.
Cas cas(std::string nom, std::string dossier = "/srv/p/Docs", std::string extrait = "texte") {
  Cas c;
  c.F.Nom = nom;
  c.F.Dossier = dossier;
  c.F.Chemin = dossier + "/" + nom;
  const auto p = nom.rfind('.');
  c.F.Extension = p == std::string::npos ? "" : nom.substr(p);
  // Extractable text keeps the case past the extension step; tests of that step turn this off.
  c.F.Extractible = true;
  c.F.Taille = 1 << 20;
  c.F.Modifie = c.F.Accede = c.F.Cree = kMaintenant - 20 * kAn;
  c.Dossier.Chemin = dossier;
  c.Demande.Nom = nom;
  c.Demande.Extension = c.F.Extension;
  // Keeps the last folder name, so the same file under A and B makes two different requests.
  c.Demande.CheminRelatif = dossier.substr(dossier.rfind('/') + 1);
  c.Demande.Extrait = std::move(extrait);
  c.Demande.Etiquettes = dov::Natures();
  return c;
}

// A pass with a fake service: the interrogator, its tally and memory.
struct Passe {
  // The interrogator points into this same object, to the tally and the memory, so a Passe has to
  // stay where it was built.
  Bilan bilan;
  FausseMemoire memoire;
  std::shared_ptr<FauxMoteur> moteur = std::make_shared<FauxMoteur>();
  Interrogateur it;
  rules::Politique politique = rules::PolitiqueParDefaut();

  explicit Passe(bool avecMemoire = true) {
    // The client serves for keys and token estimates; the calls themselves go to the fake engine.
    it.Client = dov::Nouveau("cle", "https://dov.example/v1/systemone");
    it.Moteur = moteur;
    it.Memoire_ = avecMemoire ? &memoire : nullptr;
    it.Bilan_ = &bilan;
  }
  Chaine chaine(bool cle = true, bool complet = false) {
    // The policy is copied into the chain here, so a test must change it before calling chaine.
    return Construire({politique, cle ? &it : nullptr, kMaintenant, &bilan, complet});
  }
};

std::vector<std::string> sources(const std::vector<Cas>& v) {
  std::vector<std::string> s;
  // The placeholder makes a case without a verdict show up as a failed comparison instead of
  // reading an empty optional.
  for (const auto& c : v) s.push_back(c.Verdict_ ? c.Verdict_->Source_ : "(aucun)");
  return s;
}

}  // namespace

TEST(Chaine, EtapesSelonLaCle) {
  Passe p;
  auto noms = [](const Chaine& c) {
    std::vector<std::string> n;
    for (const auto& e : c.Etapes) n.push_back(e->Nom());
    return n;
  };
  // Without an interrogator just the two free steps remain; what they leave open is settled by
  // Qualifier itself.
  EXPECT_EQ(noms(p.chaine(false)), (std::vector<std::string>{"extension", "sans_enjeu"}));
  EXPECT_EQ(noms(p.chaine(true)), (std::vector<std::string>{"extension", "sans_enjeu", "memoire", "dossier", "dov"}));
  EXPECT_EQ(noms(p.chaine(true, true)), (std::vector<std::string>{"dov"}));
  p.politique.Dov.ParDossier = false;
  EXPECT_EQ(noms(p.chaine(true)), (std::vector<std::string>{"extension", "sans_enjeu", "memoire", "dov"}));
}

TEST(Chaine, SansCleToutEstLocal) {
  Passe p;
  // One case for each local outcome: the first is old and large, so its nature matters and it
  // falls to the final "local" verdict; the second has no stake; the third is an image without
  // text.
  std::vector<Cas> v = {cas("Facture 2019.pdf"), cas("petit.txt"), cas("IMG_2041.jpg", "/srv/p/Photos chantier")};
  v[1].F.Taille = 10;  // too small to ever leave: no stake
  v[1].F.Modifie = kMaintenant;
  v[2].F.Extractible = false;
  v[2].F.Lecture = "image";
  ASSERT_TRUE(p.chaine(false).Qualifier({}, v));
  EXPECT_EQ(sources(v), (std::vector<std::string>{"local", "sans_enjeu", "extension"}));
  EXPECT_EQ(v[0].Verdict_->Etiquette, "facture");
  EXPECT_EQ(v[2].Verdict_->Etiquette, "media");
  EXPECT_EQ(p.moteur->appels, 0);
  const auto c = p.bilan.copie();
  EXPECT_EQ(c.Sources, (std::map<std::string, int>{{"extension", 1}, {"local", 1}, {"sans_enjeu", 1}}));
}

TEST(ParDossier, TaillesDeGroupe) {
  struct Cas_ {
    int n;
    int appels;
  };
  // Either side of both size limits: 7 files are below the minimum of 8 and are all asked, 8 give
  // a sample of 3, and 40 give a sample of 5.
  for (auto [n, appels] : {Cas_{7, 7}, Cas_{8, 3}, Cas_{40, 5}}) {
    Passe p;
    std::vector<Cas> v;
    // The names differ after "Contrat", which is the whole pattern, so they form one group. The
    // extracts are short and distinct, so no calls are saved by merging copies.
    for (int i = 0; i < n; ++i) v.push_back(cas("Contrat client " + std::to_string(100 + i) + ".pdf", "/srv/p/Contrats", "x" + std::to_string(i)));
    ASSERT_TRUE(p.chaine().Qualifier({}, v));
    EXPECT_EQ(p.moteur->appels, appels) << n;
    if (n >= 8) {
      int dossier = 0;
      for (const auto& c : v) dossier += c.Verdict_->Source_ == "dossier";
      // The unsampled files take the group's label: 8 - 3 = 5, and 40 - 5 = 35.
      EXPECT_EQ(dossier, n - appels);
      for (const auto& c : v) {
        if (c.Verdict_->Source_ == "dossier") {
          EXPECT_EQ(c.Verdict_->Appui, appels);
        }
      }
      // The agreed answers are remembered for the files they stand for.
      int souvenirs = 0;
      for (const auto& [k, s] : p.memoire.table) souvenirs += s.Source == "dossier";
      EXPECT_EQ(souvenirs, n - appels);
    }
  }
}

TEST(ParDossier, SeuilEtAccord) {
  struct Cas_ {
    double seuil;
    double certitude;
    bool accord;
  };
  // The bar is the threshold plus 0.1, at least 0.9. A threshold of 0.85 asks for 0.95 and refuses
  // 0.94; 0.7 is raised to 0.9; 0.8 gives exactly 0.9, where a floating-point excess would refuse
  // an answer at 0.9.
  for (auto [seuil, certitude, accord] : {Cas_{0.85, 0.94, false}, Cas_{0.7, 0.9, true}, Cas_{0.8, 0.9, true}}) {
    Passe p;
    p.politique.SeuilCertitude = seuil;
    p.moteur->repondre = [c = certitude](const model::DemandeQualification&) -> Resultat<model::ReponseQualification> {
      return model::ReponseQualification{"contrat", c, "dov", 0};
    };
    std::vector<Cas> v;
    for (int i = 0; i < 8; ++i) v.push_back(cas("Contrat " + std::to_string(i) + ".pdf", "/srv/p/C", "x" + std::to_string(i)));
    ASSERT_TRUE(p.chaine().Qualifier({}, v));
    // Without agreement, the 3 sampled files keep their answers and the other 5 are asked one by
    // one, which makes 8.
    EXPECT_EQ(p.moteur->appels, accord ? 3 : 8) << seuil;
  }

  // In an agreeing group, a local "autre" takes the group's label; another nature goes on to the service.
  Passe p;
  std::vector<Cas> v;
  for (int i = 0; i < 8; ++i) v.push_back(cas("Contrat " + std::to_string(i) + ".pdf", "/srv/p/C", "x" + std::to_string(i)));
  // The new name still sorts fifth, outside the sample at positions 0, 3 and 7, so it meets the
  // check on local labels and not the vote.
  v[4].F.Nom = v[4].Demande.Nom = "Contrat 4 facture.pdf";  // local label "facture": a nature of its own
  ASSERT_TRUE(p.chaine().Qualifier({}, v));
  int dov = 0;
  for (const auto& c : v) dov += c.Verdict_->Source_ == "dov";
  // Three sampled files plus the one with a nature of its own; the other four take the label from
  // the group.
  EXPECT_EQ(dov, 4);
  EXPECT_EQ(v[4].Verdict_->Source_, "dov");
}

TEST(Interroger, CopiesIdentiquesUnSeulAppel) {
  // Well over the 200 characters that a content key needs, while "court" falls under it.
  const std::string long_(400, 'a');
  for (bool longs : {true, false}) {
    Passe p;
    std::vector<Cas> v = {cas("Devis.pdf", "/srv/p/A", longs ? long_ : "court"),
                          cas("Devis.pdf", "/srv/p/B", longs ? long_ : "court")};
    ASSERT_TRUE(p.chaine().Qualifier({}, v));
    EXPECT_EQ(p.moteur->appels, longs ? 1 : 2);
    // The folders differ, so the two requests do too: the long copy is matched by content and
    // marked "doublon", while the short ones each pay for a call.
    EXPECT_EQ(sources(v), (std::vector<std::string>{"dov", longs ? "doublon" : "dov"}));
  }
}

TEST(Interroger, Plafond) {
  // A cap smaller than one estimate refuses every call; 0 means no cap.
  for (std::int64_t plafond : {std::int64_t{100}, std::int64_t{0}}) {
    Passe p;
    p.it.Plafond = plafond;
    std::vector<Cas> v = {cas("Facture a.pdf"), cas("Rapport b.pdf")};
    ASSERT_TRUE(p.chaine().Qualifier({}, v));
    const auto c = p.bilan.copie();
    if (plafond > 0) {
      EXPECT_EQ(p.moteur->appels, 0);
      EXPECT_TRUE(c.Plafond);
      EXPECT_EQ(sources(v), (std::vector<std::string>{"plafond", "plafond"}));
      // The refused case still gets a label, the one its name gives locally.
      EXPECT_EQ(v[0].Verdict_->Etiquette, "facture");
    } else {
      EXPECT_EQ(p.moteur->appels, 2);
      EXPECT_FALSE(c.Plafond);
      EXPECT_EQ(c.Appels, 2);
    }
  }
}

TEST(Interroger, JetonsEtEchecs) {
  Passe p;
  p.moteur->repondre = [](const model::DemandeQualification& d) -> Resultat<model::ReponseQualification> {
    if (d.Nom == "panne.pdf") return echec("appel à Dov : panne");
    // Covers both ways of charging: a count reported by the service is taken as it is, while 0
    // makes the estimate count.
    return model::ReponseQualification{"facture", 0.9, "dov", d.Nom == "compte.pdf" ? 1500000 : 0};
  };
  std::vector<Cas> v = {cas("compte.pdf"), cas("estime.pdf"), cas("panne.pdf")};
  ASSERT_TRUE(p.chaine().Qualifier({}, v));
  EXPECT_EQ(sources(v), (std::vector<std::string>{"dov", "dov", "echec"}));
  EXPECT_EQ(v[2].Verdict_->Etiquette, "autre");
  const auto c = p.bilan.copie();
  // The failed call is missing from the tally, though the engine below saw all three.
  EXPECT_EQ(c.Appels, 2);
  EXPECT_EQ(c.Jetons, 1500000 + p.it.Client.EstimerJetons(v[1].Demande));
  EXPECT_EQ(p.moteur->appels, 3);

  // A sensitive file that reaches a call is refused without calling.
  Cas secret = cas("secret.pdf");
  secret.F.Sensible = true;
  // Calls un directly, to show that the refusal does not depend on the steps before it.
  auto r = p.it.un({}, secret);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().est(Genre::extrait_sensible));
  EXPECT_EQ(p.moteur->appels, 3);
  // A cancelled pass calls no more.
  std::stop_source arret;
  arret.request_stop();
  auto [reponses, err] = p.it.Demander(arret.get_token(), {&v[0], &v[1]});
  // A cancelled pass still returns one slot for each case, holding the error in place of an
  // answer.
  EXPECT_TRUE(reponses[0].Err && reponses[0].Err->est(Genre::annule));
  EXPECT_EQ(p.moteur->appels, 3);
}

TEST(Repris, MemoireParRequeteEtParContenu) {
  Passe p;
  const std::string long_(400, 'b');
  // The first two share their text and name but not their folder, so they have one content key and
  // two fingerprints. The third is in neither entry and must be asked.
  std::vector<Cas> v = {cas("Bail.pdf", "/srv/p/A", long_), cas("Bail.pdf", "/srv/p/B", long_), cas("Autre.pdf")};
  const std::string requete = p.it.Client.Empreinte(v[0].Demande);
  const std::string contenu = *CleDoublon(p.it.Client, v[0].Demande);
  // The first case matches both entries; its source and its support of 3 show that the exact
  // request wins over the content.
  p.memoire.table[requete] = {requete, "contrat", 0.91, "dossier", 3};
  p.memoire.table[contenu] = {contenu, "contrat", 0.92, "", 0};
  ASSERT_TRUE(p.chaine().Qualifier({}, v));
  EXPECT_EQ(sources(v), (std::vector<std::string>{"dossier", "doublon", "dov"}));
  EXPECT_EQ(v[0].Verdict_->Appui, 3);
  // The certainty comes from the content entry, not from the 0.91 stored for the first file's
  // request.
  EXPECT_DOUBLE_EQ(v[1].Verdict_->Certitude, 0.92);
  // One read covers all three files.
  EXPECT_EQ(p.memoire.lectures, 1);
  EXPECT_EQ(p.moteur->appels, 1);

  // Full mode: no memory step, every file asked.
  Passe complet(false);
  std::vector<Cas> w = {cas("Bail.pdf", "/srv/p/A", long_), cas("Bail.pdf", "/srv/p/B", long_)};
  ASSERT_TRUE(complet.chaine(true, true).Qualifier({}, w));
  // These two would merge by content in the normal chain; full mode pays for both.
  EXPECT_EQ(complet.moteur->appels, 2);
}

TEST(Petites, GabaritEchantillonDollars) {
  struct G {
    std::string nom, gabarit;
  };
  // Each name tests one rule: stopping at the first non-letter, a generic word, accents removed,
  // too few letters, letters counted rather than bytes, and a dot that belongs to a folder.
  for (const auto& g : std::vector<G>{{"Facture_2024_03.pdf", "facture"},
                                      {"IMG_0042.jpg", ""},
                                      {"Relevé 03.pdf", "releve"},
                                      {"AB-12.doc", ""},
                                      {"ÉTÉ.pdf", "ete"},
                                      {"dossier.v2/Contrat.pdf", "dossier"}})
    EXPECT_EQ(Gabarit(g.nom), g.gabarit) << g.nom;

  auto positions = [](int n) {
    std::vector<Cas> v;
    // Built in descending order, so the expected samples come out only if the cases are sorted by
    // name first.
    for (int i = 0; i < n; ++i) v.push_back(cas("f" + std::to_string(1000 + (n - i))));  // names in reverse order
    std::vector<Cas*> ptr;
    for (auto& c : v) ptr.push_back(&c);
    std::vector<std::string> noms;
    for (Cas* c : Echantillon(ptr)) noms.push_back(c->F.Nom);
    return noms;
  };
  // Positions 0, 3 and 7 of the sorted names: 7 * 1 / 2 rounds down to 3, hence f1004.
  EXPECT_EQ(positions(8), (std::vector<std::string>{"f1001", "f1004", "f1008"}));
  EXPECT_EQ(positions(40), (std::vector<std::string>{"f1001", "f1010", "f1020", "f1030", "f1040"}));

  EXPECT_DOUBLE_EQ(Dollars(1000000), 0.042);
  // The inverse of the line above: the price of a million tokens buys a million tokens.
  EXPECT_EQ(PlafondJetons(0.042), 1000000);
  Bilan vide;
  EXPECT_TRUE(vide.copie().Sources.empty());
  Bilan::Compter(nullptr, "local");
  EXPECT_TRUE(ErrPlafond().est(Genre::plafond));
  // Wrapping an error keeps its kind, so a cap refusal can still be recognised after context is
  // added.
  EXPECT_TRUE(Erreur::enveloppe("lot", ErrPlafond()).est(Genre::plafond));
}
