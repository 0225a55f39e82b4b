// The two written forms of a report: the CSV records and the HTML page's
// structure, its conditional parts and the escaping of every shown value.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rapport/rapport.h"
#include "rules/rules.h"

namespace sorvane::rapport {
namespace {

// A small report with one of everything.
Rapport exemple() {
  // The totals agree with their breakdowns: the age bands, the natures and the owners each add up
  // to 10 files and 5000 bytes. Several tests read these figures back as literal text, so a number
  // changed here must be changed in the expected lines too.
  Rapport r;
  r.Client = "Cabinet Martin";
  r.Serveur = "srv-fichiers";
  r.Date = "15/12/2026";
  r.AnneeCourante = 2026;
  r.NbFichiers = 10;
  r.Octets = 5000;
  r.NbDossiers = 3;
  r.Archivables = 4;
  r.OctetsArchivable = 2000;
  r.Sensibles = 2;
  r.ADecider = 1;
  r.Dependants = 1;
  r.NonAnalyses = 2;
  r.OctetsNonAnalyse = 300;
  // Names alone give no cost: r.Cout keeps its default value, so this report takes the branches
  // where no saving is put in figures.
  r.CoutNomActuel = "stockage actuel";
  r.CoutNomArchive = "archive froide";
  r.Tarifs = cout::Tarifs();
  r.Tranches = store::TranchesAge();
  // Index 0 is the band under one year and index 5 the band over ten years. The four bands between
  // them stay at zero, which lets the CSV test check that empty bands are still written.
  r.Tranches[0].N = 6;
  r.Tranches[0].Octets = 3000;
  r.Tranches[5].N = 4;
  r.Tranches[5].Octets = 2000;
  r.Etiquettes = {{"facture", 6, 3000}, {"contrat", 4, 2000}};
  r.Proprietaires = {{"alice", 6, 3000}, {"bob", 4, 2000}};
  r.Motifs = {{"iban", 2, 200}};
  r.Lectures = {{"chiffre", 2, 300}};
  // Two years twelve years apart: the histogram has to cover 2014 to 2026, that is 13 columns,
  // which the position of the five-year limit depends on.
  r.Projection.Annees = {{"2014", 4, 2000}, {"2026", 6, 3000}};
  store::GroupeDoublon g;
  g.Nom = "devis.pdf";
  // Three copies but two paths, so a test can tell which one the CSV counts: the expected record
  // says 3 files and 200 bytes, the two copies beyond the first at 100 bytes each.
  g.Copies = 3;
  g.Taille = 100;
  g.Chemins = {"/srv/a/devis.pdf", "/srv/b/devis.pdf"};
  r.Doublons = {g};
  r.Retentions = {{"facture", 10, "article L123-22 du code de commerce", 6, 3000}};
  return r;
}

// The CSV form, split into lines after its byte order mark.
std::vector<std::string> lignesCSV(const Rapport& r, std::string* brut = nullptr) {
  std::string s;
  // The sink may be called many times; the pieces are joined in order and each call reports
  // success.
  auto e = CSV(r, [&](std::string_view o) -> Resultat<void> {
    s.append(o);
    return {};
  });
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  if (brut) *brut = s;
  // EXPECT is needed here because gtest's ASSERT macros return without a value, which a function
  // returning a vector cannot do. The mark is three bytes long in UTF-8, hence substr(3) below.
  EXPECT_TRUE(s.starts_with("\xEF\xBB\xBF"));
  std::vector<std::string> lignes;
  std::istringstream in(s.substr(3));
  // getline drops the line feed but would keep a carriage return, so a change of line ending would
  // show up in each comparison.
  for (std::string l; std::getline(in, l);) lignes.push_back(l);
  return lignes;
}

// Counterpart of lignesCSV for the page: collects what HTML sends to the sink into one string and
// fails the test if writing reports an error.
std::string page(const Rapport& r) {
  std::string s;
  auto e = HTML(r, [&](std::string_view o) -> Resultat<void> {
    s.append(o);
    return {};
  });
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return s;
}

bool contient(const std::string& s, std::string_view morceau) { return s.find(morceau) != std::string::npos; }

// Compares the whole file at once, so a missing, extra or misplaced record fails as surely as a
// wrong value.
TEST(CSV, EnregistrementsDansLeurOrdre) {
  std::string brut;
  const auto l = lignesCSV(exemple(), &brut);
  EXPECT_EQ(brut.find('\r'), std::string::npos);
  // Each record has five fields, hence four semicolons even where the last ones are empty. Labels
  // owned by the rules module are fetched from it rather than copied, so rewording one there does
  // not break this test. With Test false and no cost, no "mode" or "coût" record is expected.
  const std::vector<std::string> attendu = {
      "section;libellé;fichiers;octets;détail",
      "serveur;srv-fichiers;10;5000;Cabinet Martin",
      "décision;à archiver;4;2000;",
      "décision;données personnelles — reste sur place;2;;",
      "décision;à décider;1;;",
      "décision;lié à une application;1;;",
      "âge;moins d'un an;6;3000;",
      "âge;1 à 2 ans;0;0;",
      "âge;2 à 3 ans;0;0;",
      "âge;3 à 5 ans;0;0;",
      "âge;5 à 10 ans;0;0;",
      "âge;plus de 10 ans;4;2000;",
      "nature;" + rules::LibelleNature("facture") + ";6;3000;",
      "nature;" + rules::LibelleNature("contrat") + ";4;2000;",
      "propriétaire;alice;6;3000;",
      "propriétaire;bob;4;2000;",
      "donnée personnelle;" + rules::LibelleMotif("iban") + ";2;200;",
      "non analysé;total;2;300;",
      "non analysé;" + rules::LibelleLecture("chiffre") + ";2;300;",
      "doublon;devis.pdf;3;200;/srv/a/devis.pdf",
      "rétention;" + rules::LibelleNature("facture") + ";6;3000;10 ans — article L123-22 du code de commerce",
  };
  EXPECT_EQ(l, attendu) << brut;
}

TEST(CSV, ModeTestCoutsEtGarde) {
  Rapport r = exemple();
  r.Test = true;
  r.Proprietaires.clear();
  // A name a spreadsheet would run as a formula, with quotes inside. The record expected below
  // shows the three steps: an apostrophe in front, the inner quotes doubled, then the whole field
  // quoted.
  r.Doublons[0].Nom = "=HYPERLINK(\"x\")";
  r.Doublons[0].Chemins.clear();
  // 1e12 bytes is one decimal terabyte, so the yearly price is also the cost: 1234.50 today, 0 for
  // the archive, 1234.50 saved.
  r.Cout = cout::Estimer(static_cast<std::int64_t>(1e12), {1234.5, "NAS", true, 0, "", 0, false});
  ASSERT_TRUE(r.Cout.Chiffrable());
  const auto l = lignesCSV(r);
  ASSERT_GT(l.size(), 2u);
  EXPECT_EQ(l[1], "mode;Mode test — aucun fichier n'est déplacé;;;");
  // The cost records come after the header, the mode, the server and the four decisions, hence
  // index 7. The name comes from r.CoutNomActuel, not from the "NAS" given to Estimer.
  EXPECT_EQ(l[7], "coût;stockage actuel;;;1234.50 €/an");
  EXPECT_EQ(l[8], "coût;archive froide;;;0.00 €/an");
  EXPECT_EQ(l[9], "coût;économie annuelle;;;1234.50 €/an");
  // Without this flag the loop would also pass on a file that has no duplicate record at all.
  bool doublon = false;
  for (const auto& x : l) {
    EXPECT_FALSE(x.starts_with("propriétaire;")) << x;
    if (x.starts_with("doublon;")) {
      doublon = true;
      EXPECT_EQ(x, "doublon;\"'=HYPERLINK(\"\"x\"\")\";3;200;");
    }
  }
  EXPECT_TRUE(doublon);

  // A saving not worth writing: no cost lines at all.
  r.Cout = cout::Estimer(1000, {1, "", true, 0, "", 0, false});
  ASSERT_FALSE(r.Cout.Chiffrable());
  for (const auto& x : lignesCSV(r)) EXPECT_FALSE(x.starts_with("coût;")) << x;
}

// Covers two failure points: a write after the first one, then the very first write.
TEST(CSV, PremiereErreurDEcritureRendue) {
  int appels = 0;
  auto e = CSV(exemple(), [&](std::string_view) -> Resultat<void> {
    // Only the second call fails and any later one would succeed, so the error has to be kept as
    // soon as it occurs to reach the caller.
    if (++appels == 2) return echec("disque plein");
    return {};
  });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "disque plein");
  auto bom = CSV(exemple(), [](std::string_view) -> Resultat<void> { return echec("fermé"); });
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message(), "fermé");
}

TEST(HTML, StructureEtPartiesDansLeurOrdre) {
  const std::string h = page(exemple());
  EXPECT_TRUE(h.starts_with("<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"));
  EXPECT_TRUE(contient(h, "<title>Audit du serveur de fichiers — Cabinet Martin</title>"));
  EXPECT_TRUE(contient(h, "<style>@font-face{font-family:\"Geist\""));
  EXPECT_TRUE(h.ends_with("</html>\n"));
  // Titles in page order. The closing tag after "Données personnelles" separates the small figure
  // card from the later "détectées" card, and &#39; is the apostrophe as the page escapes it.
  const char* parties[] = {
      "Peut sortir du stockage actif", "Volume analysé", "Dort depuis 5 ans", "Données personnelles</div>",
      "Ancienneté des fichiers", "Ce qu&#39;on peut libérer", "Durées légales de conservation",
      "Données personnelles détectées", "Volume par année", "Ce que contient le serveur", "Qui possède quoi",
      "Contenu non analysé", "Ce que ça coûte", "Ce que ça devient", "Tarifs publics, pour situer", "Méthode",
      "Sorvane · audit établi le 15/12/2026", "Aucun extrait de document dans ce rapport",
  };
  std::size_t pos = 0;
  for (const char* p : parties) {
    // Each search starts where the previous title was found, which turns a list of presence checks
    // into an order check. The assertion has to stop the test, since npos would be a useless
    // starting point for the next search.
    const auto trouve = h.find(p, pos);
    ASSERT_NE(trouve, std::string::npos) << p;
    pos = trouve;
  }
  // The page asks nothing of the network: no address, no outside resource.
  EXPECT_FALSE(contient(h, "http:"));
  EXPECT_FALSE(contient(h, "https:"));
  EXPECT_FALSE(contient(h, "src="));
  EXPECT_FALSE(contient(h, "href="));
  EXPECT_FALSE(contient(h, "Mode test"));
  EXPECT_TRUE(contient(h, "rapport du 15/12/2026"));
  EXPECT_TRUE(contient(h, R"(<div class="limite" style="left:61.54%"><span>plus de 5 ans</span>)"));  // 2014 to 2021 old
  // 3000 bytes divided by 1024 is 2.93, written with one decimal and a French comma.
  EXPECT_TRUE(contient(h, "pic : 2026 · 2,9 Ko"));
  EXPECT_TRUE(contient(h, "Tarif actuel non renseigné : aucune économie chiffrée"));
  EXPECT_FALSE(contient(h, "<span>Entité</span>"));
}

// Empties the optional lists and fills the optional fields, so each conditional part takes the
// opposite branch from the one it takes with exemple().
TEST(HTML, PartiesSelonLesDonnees) {
  Rapport r = exemple();
  r.Test = true;
  r.Client.clear();
  r.Entite = "Martin SAS";
  r.Auteur = "J. Dupont";
  r.DerniereAnalyse = "14/12/2026 à 09:30";
  r.Proprietaires.clear();
  r.Lectures.clear();
  r.Motifs.clear();
  r.Retentions.clear();
  r.Projection.Annees.clear();
  r.CoutNomActuel = "stockage 365";
  // 2200 less 15.6 leaves 2184.4 a year, shown below as 2 184 with no-break spaces.
  r.Cout = cout::Estimer(static_cast<std::int64_t>(1e12), {2200, "stockage 365", true, 15.6, "Cold", 4400, false});
  const std::string h = page(r);
  EXPECT_TRUE(contient(h, "<title>[Mode test] Audit du serveur de fichiers</title>"));
  EXPECT_TRUE(contient(h, "Mode test — aucun fichier n'est déplacé"));
  EXPECT_TRUE(contient(h, "analyse du 14/12/2026 à 09:30"));
  EXPECT_TRUE(contient(h, "<span>Entité</span>Martin SAS"));
  EXPECT_TRUE(contient(h, "<span>Établi par</span>J. Dupont"));
  EXPECT_TRUE(contient(h, "audit établi le 15/12/2026 par J. Dupont"));
  EXPECT_TRUE(contient(h, "Économie possible sur le stockage"));
  EXPECT_TRUE(contient(h, "2\u00a0184\u00a0€<small>par an</small>"));
  EXPECT_TRUE(contient(h, "50\u00a0% de la facture"));
  EXPECT_TRUE(contient(h, "Stockage 365"));  // "maj" of the current storage's name
  EXPECT_TRUE(contient(h, "width:1.20%"));   // 15.6 / 2200 is below 1.2 %
  EXPECT_TRUE(contient(h, "Aucune nature soumise à une durée légale n'a été trouvée sur ce serveur."));
  EXPECT_TRUE(contient(h, "Aucune donnée personnelle repérée par le filtre local."));
  EXPECT_TRUE(contient(h, "Aucune date exploitable dans l'inventaire."));
  EXPECT_TRUE(contient(h, "Moins de deux années pleines : pas d'extrapolation"));
  EXPECT_FALSE(contient(h, "Qui possède quoi"));
  EXPECT_FALSE(contient(h, "Contenu non analysé"));
  EXPECT_FALSE(contient(h, "Tarifs publics"));
  // With no owner card beside it, the nature card has to take all twelve columns.
  EXPECT_TRUE(contient(h, R"(<section class="carte c12"><h2>Ce que contient le serveur)"));
}

// Puts markup into the text fields and list keys and checks the finished page, so the result holds
// whichever function wrote the value.
TEST(HTML, ChaqueValeurEstEchappee) {
  const std::string piege = "<img src=x onerror=alert(1)>";
  const std::string script = "</title><script>alert(2)</script>";
  Rapport r = exemple();
  r.Client = script;
  r.Serveur = piege;
  r.Entite = piege;
  r.Auteur = piege + "\"'";
  r.DerniereAnalyse = piege;
  r.Proprietaires = {{piege, 1, 1}, {script, 1, 1}};
  // Nature and reading keys go through the label functions of the rules module before they are
  // written, so markup used as a key tests that path too.
  r.Etiquettes = {{piege, 1, 1}};
  r.Lectures = {{piege, 1, 1}};
  r.Tranches[0].Cle = piege;
  r.Tarifs[0].Nom = piege;
  r.Tarifs[0].Engagement = script;
  r.Retentions[0].Fondement = piege + " ; " + script;
  r.CoutNomArchive = piege;
  r.CoutNomActuel = piege;
  r.Cout = cout::Estimer(static_cast<std::int64_t>(1e12), {2200, piege, true, 15.6, piege, 0, false});
  const std::string h = page(r);
  // The page draws with svg and has no script of its own, so a match here can come only from a
  // value. On failure the message starts at the body, leaving out the embedded typeface and the
  // style.
  EXPECT_FALSE(contient(h, "<img")) << h.substr(h.find("<body>"));
  EXPECT_FALSE(contient(h, "<script"));
  // The two checks above would also pass if the values were dropped; these prove that they are
  // shown, in escaped form.
  EXPECT_TRUE(contient(h, "&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_TRUE(contient(h, "&lt;/title&gt;&lt;script&gt;alert(2)&lt;/script&gt;"));
  EXPECT_TRUE(contient(h, "&#34;&#39;"));
}

}  // namespace
}  // namespace sorvane::rapport
