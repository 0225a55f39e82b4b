// Tests of the Dov client against a fake service on loopback, and of the guard.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "dov/dov.h"
#include "dov/faux_dov_test.h"
#include "rules/rules.h"
#include "sensitive/sensitive.h"

using namespace sorvane;
using namespace sorvane::dov;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A transport that only counts its calls.
struct Compteur : Transport {
  // A plain int is enough: QualifierCtx calls Poster on the test's own thread.
  int appels = 0;
  Resultat<ReponseHTTP> Poster(std::stop_token, const std::string&, const std::vector<std::string>&,
                               const std::string&) override {
    ++appels;
    // An empty object carries no choice, so the client reports an error even when the call was
    // made; tests look at the count.
    return ReponseHTTP{200, "{}"};
  }
};

// The name already ends with the extension, and "inconnue" has no description, which exercises the
// empty criterion.
model::DemandeQualification bail() {
  model::DemandeQualification d;
  d.Nom = "Contrat bail.pdf";
  d.Extension = ".pdf";
  d.CheminRelatif = "Baux";
  d.Extrait = "Entre les soussignés";
  d.Etiquettes = {"contrat", "facture", "inconnue"};
  return d;
}

}  // namespace

// Each step changes one or two fields and compares the whole text, so a stray or missing line
// shows.
TEST(Client, Etat) {
  Client c = Nouveau("k", "");
  EXPECT_EQ(c.Etat(bail()), "Nom : Contrat bail.pdf\nDossier : Baux\n\nExtrait :\nEntre les soussignés");
  auto d = bail();
  // Without the extension in the name, the extension line appears; the empty extract removes its
  // heading and the blank line before it.
  d.Nom = "Contrat bail";
  d.ContexteDossier = "Baux";  // equal to the folder: no line
  d.Extrait = "";
  EXPECT_EQ(c.Etat(d), "Nom : Contrat bail\nExtension : .pdf\nDossier : Baux\n");
  d.ContexteDossier = "Immobilier";
  // The upper-case name still counts as ending with ".pdf", while a context that differs from the
  // folder gets its line.
  d.Nom = "BAIL.PDF";
  EXPECT_EQ(c.Etat(d), "Nom : BAIL.PDF\nDossier : Baux\nContexte : Immobilier\n");

  model::DemandeQualification a;
  a.Nom = "a";
  // "Nom : a" and its line feed make 8 bytes: the empty fields add nothing.
  EXPECT_EQ(c.Etat(a).size(), 8u);
  EXPECT_EQ(c.EstimerJetons(a), 603);
  EXPECT_EQ(c.Nom(), "dov");
  EXPECT_EQ(c.Modele, "dov-latest");
  // The host is left unchecked because SORVANE_DOV_HOTE may change it.
  EXPECT_TRUE(c.URL.starts_with("https://") && c.URL.ends_with("/v1/systemone"));
}

TEST(Client, Couper) {
  const std::string plein(2000, 'x');
  EXPECT_EQ(Couper(plein, 1500), std::string(1500, 'x'));
  std::string un = plein;
  // Position 1490 is inside the window 1440 to 1499, so the cut falls there and not at 1500.
  un[1490] = ' ';
  EXPECT_EQ(Couper(un, 1500), std::string(1490, 'x'));
  std::string s = plein;
  s[1490] = ' ';
  s[1489] = ' ';
  EXPECT_EQ(Couper(s, 1500), std::string(1489, 'x'));  // trailing spaces removed
  std::string loin = plein;
  // Position 1400 is below the window, so the space is ignored and the text is cut at exactly
  // 1500.
  loin[1400] = ' ';
  EXPECT_EQ(Couper(loin, 1500), loin.substr(0, 1500));
  EXPECT_EQ(Couper("court", 1500), "court");
  EXPECT_EQ(Couper(plein, 0), plein);
  // Characters, not bytes.
  const std::string accents = std::string(10, 'a') + "éééé";
  // Twelve characters are 14 bytes here; a cut by bytes would have kept a single "é".
  EXPECT_EQ(Couper(accents, 12), std::string(10, 'a') + "éé");
}

// Varies one input at a time (folder, labels, model), so each inequality shows that this input
// enters the key.
TEST(Client, Empreinte) {
  Client c = Nouveau("k", "");
  const auto d = bail();
  const std::string e = c.Empreinte(d);
  EXPECT_EQ(e.size(), 64u);
  auto autreDossier = d;
  autreDossier.CheminRelatif = "Archives";
  auto autresEtiquettes = d;
  autresEtiquettes.Etiquettes.pop_back();
  Client autreModele = c;
  autreModele.Modele = "dov-2";
  EXPECT_NE(c.Empreinte(autreDossier), e);
  EXPECT_NE(c.Empreinte(autresEtiquettes), e);
  EXPECT_NE(autreModele.Empreinte(d), e);
  // The same request gives the same key again, without which an answer could not be found by it.
  EXPECT_EQ(c.Empreinte(d), e);
}

TEST(Client, FormatDuFil) {
  FauxDov faux;
  // The probability of "contrat" and the confidence differ, so the 0.93 expected below shows which
  // one is used.
  faux.repondre(200, R"({"model":"x","answers":{"nature":{"type":"choice","choice":"contrat",
    "probabilities":{"contrat":0.93,"facture":0.07},"confidence":0.5}},"usage":{"input_tokens":812,"output_tokens":3}})");
  Client c = Nouveau("secret", faux.url());
  auto r = c.Qualifier(bail());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Etiquette, "contrat");
  EXPECT_DOUBLE_EQ(r->Certitude, 0.93);
  EXPECT_EQ(r->Source, "dov");
  EXPECT_EQ(r->Jetons, 812);
  EXPECT_EQ(faux.derniereAutorisation(), "Bearer secret");

  // Built with ordered_json because the comparison covers the order of the keys, which the plain
  // json type would sort.
  const std::string attendu =
      nlohmann::ordered_json{
          {"state", c.Etat(bail())},
          {"model", "dov-latest"},
          {"questions",
           {{"nature",
             {{"type", "choice"},
              {"instructions", "Nature de ce document d'entreprise, d'après son nom, son dossier et son extrait."},
              {"criteria",
               {{"contrat", "Contrat, avenant, convention, bail."}, {"facture", "Facture, avoir, relance."},
                {"inconnue", ""}}}}}}}}
          .dump();
  // Same keys, same order, same values.
  EXPECT_EQ(nlohmann::ordered_json::parse(faux.dernierCorps()).dump(), attendu);
}

// One fake service and one client serve all the cases; the answer is replaced before each call.
TEST(Client, Erreurs) {
  FauxDov faux;
  Client c = Nouveau("k", faux.url());
  struct Cas {
    int statut;
    std::string corps;
    std::string message;  // beginning of the error
  };
  // The rows cover a status other than 200 with padding around its body, an empty body, an
  // "answers" of the wrong type, an absent choice and an empty one.
  const std::vector<Cas> cas = {
      {429, "  trop de demandes \n", "dov a répondu 429 : trop de demandes"},
      {200, "", "réponse de Dov illisible : "},
      {200, R"({"answers":[1]})", "réponse de Dov illisible : "},
      {200, R"({"answers":{}})", "dov n'a rendu aucun choix"},
      {200, R"({"answers":{"nature":{"choice":""}}})", "dov n'a rendu aucun choix"},
  };
  for (const auto& x : cas) {
    faux.repondre(x.statut, x.corps);
    auto r = c.Qualifier(bail());
    ASSERT_FALSE(r) << x.corps;
    EXPECT_TRUE(r.error().message().starts_with(x.message)) << r.error().message();
    // Full equality shows that the padding around the body was trimmed. The unreadable cases end
    // with the JSON library's own words, so a prefix is all that is compared for them.
    if (x.statut == 429) {
      EXPECT_EQ(r.error().message(), x.message);
    }
  }

  // Certainties: "confidence" without the label's probability, clamped to 0..1.
  struct Certitude {
    std::string corps;
    double attendue;
  };
  // In order: a chosen label absent from the probabilities falls back to 0.61, 95 is lowered to 1,
  // -2 is raised to 0, an overflowing number gives 0 or an error, and no figure at all gives 0.
  for (const auto& x : std::vector<Certitude>{
           {R"({"answers":{"nature":{"choice":"facture","probabilities":{"contrat":0.9},"confidence":0.61}}})", 0.61},
           {R"({"answers":{"nature":{"choice":"facture","confidence":95}}})", 1},
           {R"({"answers":{"nature":{"choice":"facture","confidence":-2}}})", 0},
           {R"({"answers":{"nature":{"choice":"facture","confidence":1e400}}})", 0},
           {R"({"answers":{"nature":{"choice":"hors_liste"}}})", 0},
       }) {
    faux.repondre(200, x.corps);
    auto r = c.Qualifier(bail());
    if (!r) {
      // a number beyond the double range may be refused by the JSON reader
      EXPECT_TRUE(r.error().message().starts_with("réponse de Dov illisible")) << x.corps;
      continue;
    }
    EXPECT_DOUBLE_EQ(r->Certitude, x.attendue) << x.corps;
  }
  faux.repondre(200, R"({"answers":{"nature":{"choice":"hors_liste"}}})");
  // A label that was not offered comes back unchanged.
  EXPECT_EQ(c.Qualifier(bail())->Etiquette, "hors_liste");

  // The count is taken before the two refusals and compared after them, which proves that neither
  // reached the service.
  const int avant = faux.requetes();
  // The copy shares the transport and the URL, so the empty key is the one difference.
  Client sansCle = c;
  sansCle.Cle = "";
  EXPECT_EQ(sansCle.Qualifier(bail()).error().message(), "clé Dov absente");
  auto vide = bail();
  vide.Etiquettes.clear();
  EXPECT_EQ(c.Qualifier(vide).error().message(), "aucune étiquette proposée");
  EXPECT_EQ(faux.requetes(), avant);
}

TEST(Client, TransportEnPanne) {
  // A port where nothing listens.
  asio::io_context io;
  // Port 0 lets the system choose a free port; closing the acceptor then leaves that port without
  // a listener, so the connection fails.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Read before close(), since a closed acceptor has no local endpoint to give.
  const int port = a.local_endpoint().port();
  a.close();
  Client c = Nouveau("k", "http://127.0.0.1:" + std::to_string(port) + "/v1/systemone");
  auto r = c.Qualifier(bail());
  ASSERT_FALSE(r);
  // The prefix comes from QualifierCtx, which wraps whatever the transport reports.
  EXPECT_TRUE(r.error().message().starts_with("appel à Dov : ")) << r.error().message();
}

TEST(Client, CleJamaisEnClairHorsDeCetteMachine) {
  struct Cas {
    std::string url;
    // Whether the transport must be reached.
    bool envoye;
  };
  for (const auto& x : std::vector<Cas>{{"http://10.0.0.8/v1/systemone", false},
                                        {"http://dov.example/v1/systemone", false},
                                        {"ftp://127.0.0.1/x", false},
                                        {"http://127.0.0.1:9/v1/systemone", true},
                                        {"http://[::1]:9/v1/systemone", true},
                                        {"https://dov.example/v1/systemone", true}}) {
    // A new counter for each case. It replaces the libcurl transport, so no address of the table
    // is contacted.
    auto t = std::make_shared<Compteur>();
    Client c = Nouveau("k", x.url);
    c.HTTP = t;
    auto r = c.Qualifier(bail());
    // The count decides, not the result: an address that passes still ends in an error, because
    // the answer "{}" has no choice.
    EXPECT_EQ(t->appels, x.envoye ? 1 : 0) << x.url;
    if (!x.envoye) {
      ASSERT_FALSE(r);
      // A refused address carries the same prefix as a failed transport, as both are wrapped by
      // QualifierCtx.
      EXPECT_TRUE(r.error().message().starts_with("appel à Dov : ")) << r.error().message();
    }
  }
}

TEST(Garde, ExtraitSensibleNeSortPas) {
  FauxDov faux;
  faux.repondre(200, R"({"answers":{"nature":{"choice":"paie","confidence":0.9}}})");
  // Shared by both guards below, so the fake service counts the requests of both.
  auto client = std::make_shared<Client>(Nouveau("k", faux.url()));
  const auto detecteur = sensitive::Nouveau();
  // Turns the detector's result into the pair that TestSensible expects. It captures by reference,
  // so `detecteur` must outlive the guard.
  Garde g(client, [&](std::string_view t) {
    auto v = detecteur.EstSensible(t);
    return std::make_pair(v.Sensible, v.Motifs);
  });
  EXPECT_EQ(g.Nom(), "dov+garde");

  auto d = bail();
  d.Extrait = "N° sécu 1 85 05 78 006 084 91, IBAN FR76 3000 6000 0112 3456 7890 189";
  auto r = g.Qualifier(d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().est(Genre::extrait_sensible));
  EXPECT_EQ(r.error().message(), std::string(kErrSensible));
  // Still zero: the refusal comes before the wrapped client is called, not after an exchange.
  EXPECT_EQ(faux.requetes(), 0);

  d.Extrait = "Conditions générales du bail.";
  ASSERT_TRUE(g.Qualifier(d));
  // An ordinary extract goes through the same guard and makes exactly one request.
  EXPECT_EQ(faux.requetes(), 1);

  // nullptr makes an empty std::function, and the guard then passes the extract refused above: the
  // count goes to 2.
  Garde sansTest(client, nullptr);
  d.Extrait = "N° sécu 1 85 05 78 006 084 91, IBAN FR76 3000 6000 0112 3456 7890 189";
  ASSERT_TRUE(sansTest.Qualifier(d));
  EXPECT_EQ(faux.requetes(), 2);
}
