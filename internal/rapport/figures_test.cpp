// The report's formatting and the geometry of its figures, on hand-made reports.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "rapport/page.h"
#include "rapport/rapport.h"

namespace sorvane::rapport {
namespace {

// The six age bands with the given bytes, in their fixed order.
std::vector<store::Tranche> tranches(const std::vector<std::int64_t>& octets) {
  auto t = store::TranchesAge();
  // Bands beyond the given list keep the bytes they came with, and values beyond the last band are
  // ignored.
  for (std::size_t i = 0; i < octets.size() && i < t.size(); ++i) t[i].Octets = octets[i];
  return t;
}

TEST(Formatage, PourcentEtPart) {
  struct Cas {
    double a, b;
    std::string pourcent;
    double part;
  };
  // A zero or negative total has no percentage and shows a dash, while 0 out of 10 is a real "0
  // %". 3 out of 1000 is 0.3 %, shown as "< 1 %" rather than rounded to zero. For 5 out of 4 the
  // text says 125 %, but the numeric share stops at 100.
  const Cas cas[] = {
      {0, 0, "—", 0}, {3, 1000, "< 1 %", 0.3}, {1, 3, "33 %", 100.0 / 3}, {5, 4, "125 %", 100},
      {0, 10, "0 %", 0},  {1, -1, "—", 0},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(Rapport::Pourcent(c.a, c.b), c.pourcent) << c.a << "/" << c.b;
    EXPECT_DOUBLE_EQ(Rapport::Part(c.a, c.b), c.part) << c.a << "/" << c.b;
  }
}

TEST(Formatage, FonctionsDuGabarit) {
  EXPECT_EQ(pct(0), "0");
  EXPECT_EQ(pct(0.4), "< 1");
  EXPECT_EQ(pct(12.6), "13");
  // Cents are rounded away and the thousands are grouped with no-break spaces, so the amount
  // cannot wrap in the page.
  EXPECT_EQ(eurosNombre(1234567.4), "1\u00a0234\u00a0567");
  // The first letter takes two bytes in UTF-8, so changing only the first byte would break it.
  EXPECT_EQ(majuscule("écrit"), "Écrit");
  EXPECT_EQ(majuscule(""), "");
  EXPECT_EQ(tailleNombre("1,5 Go"), "1,5");
  EXPECT_EQ(tailleUnite("1,5 Go"), "Go");
  // Without a unit the whole text is the number and the unit is empty.
  EXPECT_EQ(tailleNombre("12"), "12");
  EXPECT_EQ(tailleUnite("12"), "");
  EXPECT_EQ(Rapport::MaxPart({}), 0);
  EXPECT_EQ(Rapport::MaxPart({{"a", 1, 5}, {"b", 1, 9}, {"c", 1, 2}}), 9);
}

// The flags build up from one step to the next, each step removing one reason so that the
// following one shows. At the start the rate is also unknown, which proves that the same-disk
// message takes precedence.
TEST(Formatage, SansEconomieDansSonOrdre) {
  cout::Calcul c;
  c.MemeDisque = true;
  EXPECT_EQ(sansEco(c), "Même disque — aucune place libérée");
  c.MemeDisque = false;
  EXPECT_EQ(sansEco(c), "Tarif actuel non renseigné : aucune économie chiffrée");
  c.Connu = true;
  EXPECT_EQ(sansEco(c), "Stockage déjà payé : aucune dépense supprimée");
  c.Supprimable = true;
  EXPECT_EQ(sansEco(c), "Économie inférieure à 1 € par an : non chiffrée");
}

TEST(Police, RegleAvecLaPoliceEntiere) {
  const std::string regle = policeEmbarquee();
  const std::string debut =
      "@font-face{font-family:\"Geist\";font-style:normal;font-weight:400 600;src:url(data:font/woff2;base64,";
  const std::string fin = ") format(\"woff2\")}";
  ASSERT_TRUE(regle.starts_with(debut));
  ASSERT_TRUE(regle.ends_with(fin));
  // What remains between the fixed prefix and suffix is the base64 text alone.
  const std::string b64 = regle.substr(debut.size(), regle.size() - debut.size() - fin.size());
  // Decoding yields three bytes for every four characters, so a buffer as long as the base64 text
  // is large enough.
  std::string octets(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(octets.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock returns -1 on malformed input, so stop before looking at the bytes.
  ASSERT_GT(n, 0);
  // The decoder counts the padding as bytes; 29 400 is a multiple of 3.
  EXPECT_EQ(n, 29400);
  // These four bytes are the signature that opens a WOFF2 font.
  EXPECT_EQ(octets.substr(0, 4), "wOF2");
}

TEST(Anneau, ArcsEtDecalages) {
  Rapport r;
  r.Tranches = tranches({700, 300});
  r.Octets = 1000;
  const std::string svg = r.Anneau();
  EXPECT_TRUE(svg.starts_with(
      R"(<svg class="donut" viewBox="0 0 300 300" role="img" aria-label="Ancienneté des fichiers, en volume">)"));
  // The circumference is 2π × 118 = 741.42. The first band holds 700 of 1000 bytes, which is
  // 518.99, and its dash is 2 units shorter to leave a gap. The offset is zero and must print
  // without a minus sign.
  EXPECT_NE(svg.find(R"(stroke="#DCE9E4" stroke-width="34" stroke-dasharray="516.99 741.42" stroke-dashoffset="0.00")"),
            std::string::npos)
      << svg;
  // The second band takes 222.42 less the gap. It is shifted by the full 518.99 of the band before
  // it, not by the shortened dash, so the gaps do not accumulate.
  EXPECT_NE(svg.find(R"(stroke="#B3D3C8" stroke-width="34" stroke-dasharray="220.42 741.42" stroke-dashoffset="-518.99")"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<title>moins d&#39;un an : 700 o</title>"), std::string::npos) << svg;
  // Nothing dormant: no outer arc.
  EXPECT_EQ(svg.find(R"(r="144.0")"), std::string::npos);
  // The centre text comes from the report's own total, not from the sum of the bands, and is split
  // into a number and a unit on two lines.
  EXPECT_TRUE(svg.ends_with(R"(<text x="150" y="152" text-anchor="middle" class="svg-chiffre">1 000</text>)"
                            R"(<text x="150" y="178" text-anchor="middle" class="svg-texte">o au total</text></svg>)"))
      << svg;
}

TEST(Anneau, ArcDormantEtPetiteTranche) {
  Rapport r;
  // 1/1000 of the ring is under 2 units: not drawn, but it shifts the next offsets.
  r.Tranches = tranches({1, 499, 0, 0, 500, 0});
  r.Octets = 1000;
  const std::string svg = r.Anneau();
  // The first band's colour must be absent: its arc would be 0.74 long, less than the gap taken
  // from it.
  EXPECT_EQ(svg.find("#DCE9E4"), std::string::npos);
  // 499 thousandths of the ring is 369.97, less 2. The offset of 0.74 is the length of the undrawn
  // first band.
  EXPECT_NE(svg.find(R"(stroke-dasharray="367.97 741.42" stroke-dashoffset="-0.74")"), std::string::npos) << svg;
  // Half the ring is dormant: 452.39 − 2 long, starting after the recent half.
  EXPECT_NE(svg.find(R"(r="144.0" fill="none" stroke="#161615" stroke-width="2" stroke-dasharray="450.39 904.78" )"
                     R"(stroke-dashoffset="-452.39")"),
            std::string::npos)
      << svg;
}

// With no bytes in the bands the arcs are skipped, which also avoids dividing by a zero sum, but
// the centre text is still written.
TEST(Anneau, InventaireVide) {
  Rapport r;
  r.Tranches = tranches({});
  const std::string svg = r.Anneau();
  EXPECT_EQ(svg.find("<circle"), std::string::npos);
  EXPECT_NE(svg.find(R"(class="svg-chiffre">0</text>)"), std::string::npos) << svg;
  EXPECT_NE(svg.find(R"(class="svg-texte">o au total</text>)"), std::string::npos) << svg;
}

TEST(Anneau, NomDeTrancheEchappe) {
  Rapport r;
  r.Tranches = {{"<b>&", 0, 1, 1, 10}};
  r.Octets = 10;
  // The SVG is assembled as plain text, so a band name has to be escaped before it enters the
  // title.
  EXPECT_NE(r.Anneau().find("<title>&lt;b&gt;&amp; : 10 o</title>"), std::string::npos);
}

TEST(Dormant, SegmentsParTranchesDeCinqPourCent) {
  struct Cas {
    std::int64_t dormants, total;
    int allumes;
  };
  // 12.5 % gives 2.5 segments, rounded away from zero.
  const Cas cas[] = {{125, 1000, 3}, {974, 1000, 19}, {1000, 1000, 20}, {0, 1000, 0}, {5, 0, 0}};
  for (const auto& c : cas) {
    Rapport r;
    // The fifth band is the first dormant one. In the last case the first band gets -5, which has
    // no effect: the segments use only the dormant bytes and the total, and a zero total gives no
    // segment.
    r.Tranches = tranches({c.total - c.dormants, 0, 0, 0, c.dormants});
    r.Octets = c.total;
    int n = 0;
    const auto s = r.Segments();
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i]) ++n;
      if (i > 0 && s[i]) {
        EXPECT_TRUE(s[i - 1]);  // the lit ones come first
      }
    }
    EXPECT_EQ(n, c.allumes) << c.dormants << "/" << c.total;
  }
}

TEST(Ages, CouleursPartsEtTranchesDormantes) {
  Rapport r;
  // The report's total is left unset: the shares are taken from the sum of the bands, here 1000,
  // so 100 bytes make 10 %.
  r.Tranches = tranches({100, 0, 0, 100, 100, 700});
  const auto a = r.Ages();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].Couleur, "#DCE9E4");
  EXPECT_EQ(a[5].Couleur, "#16433F");
  EXPECT_DOUBLE_EQ(a[0].Part, 10);
  EXPECT_DOUBLE_EQ(a[5].Part, 70);
  EXPECT_FALSE(a[3].Dort);  // 3 to 5 years
  EXPECT_TRUE(a[4].Dort);
  EXPECT_TRUE(a[5].Dort);
  EXPECT_EQ(r.OctetsDormants(), 800);
}

// A report whose projection holds these years with these bytes.
Rapport annees(int courante, const std::vector<std::pair<std::string, std::int64_t>>& parts) {
  Rapport r;
  r.AnneeCourante = courante;
  // Entries are added as given, without sorting or merging, so a test can pass repeated or
  // unreadable years.
  for (const auto& [cle, octets] : parts) r.Projection.Annees.push_back({cle, 1, octets});
  return r;
}

TEST(Histogramme, DixSeptColonnesEtLeursAxes) {
  std::vector<std::pair<std::string, std::int64_t>> parts;
  // The bytes rise by one each year, so the last three columns are the largest.
  for (int a = 2010; a <= 2026; ++a) parts.push_back({std::to_string(a), a - 2000});
  const auto c = annees(2026, parts).Histogramme();
  ASSERT_EQ(c.size(), 17u);
  std::vector<std::size_t> etiquetees;
  for (std::size_t k = 0; k < c.size(); ++k)
    if (!c[k].Axe.empty()) etiquetees.push_back(k);
  // The axis step is 17 / 8 + 1 = 3 in whole numbers. The last column is always labelled, even
  // when it directly follows a regular label, as 16 does 15.
  EXPECT_EQ(etiquetees, (std::vector<std::size_t>{0, 3, 6, 9, 12, 15, 16}));
  EXPECT_EQ(c[0].Axe, "’10");
  EXPECT_EQ(c[16].Axe, "’26");
  EXPECT_TRUE(c[0].Vieille);
  EXPECT_TRUE(c[11].Vieille);   // 2021: five years old
  EXPECT_FALSE(c[12].Vieille);  // 2022
  // The largest column reaches 86 % of the plot, not 100, to leave room for its size text.
  EXPECT_DOUBLE_EQ(c[16].Haut, 86);
  // The three largest carry their size.
  for (std::size_t k = 0; k < c.size(); ++k) EXPECT_EQ(c[k].Etiquette, k >= 14) << k;
}

TEST(Histogramme, AnneesHorsBornesTrousEtColonnesVides) {
  // The first four entries are all dropped: before 1980, after the current year, not a number, and
  // a number with trailing text. The two entries for 2018 add up to 200.
  const auto r = annees(2026, {{"1979", 50}, {"2027", 50}, {"inconnue", 50}, {"2020x", 9}, {"2018", 100},
                               {"2020", 0}, {"2018", 100}});
  const auto c = r.Histogramme();
  ASSERT_EQ(c.size(), 3u);  // 2018 to 2020, the gap of 2019 included
  EXPECT_EQ(c[0].Annee, 2018);
  EXPECT_EQ(c[0].Octets, 200);
  EXPECT_EQ(c[1].Octets, 0);
  EXPECT_DOUBLE_EQ(c[1].Haut, 1);  // an empty year keeps a stub
  EXPECT_TRUE(c[0].Etiquette);
  EXPECT_FALSE(c[1].Etiquette);  // no size to show
  EXPECT_EQ(r.Pic().Annee, 2018);
  // When the only year is out of range no column is built, not even an empty one.
  EXPECT_TRUE(annees(2026, {{"1970", 5}}).Histogramme().empty());
}

TEST(Histogramme, LimiteDormante) {
  struct Cas {
    std::vector<std::pair<std::string, std::int64_t>> parts;
    double limite;
  };
  // The limit is the index of the first recent column over the number of columns. In the last case
  // the gap years count too: index 2 of 4 columns gives 50.
  const Cas cas[] = {
      {{{"2026", 10}}, 0},                    // all from the current year
      {{{"2019", 10}, {"2020", 5}}, 100},     // newest six years old
      {{}, 100},                               // no column
      {{{"2020", 10}, {"2023", 5}}, 50},      // 2020 and 2021 are old, 2022 is not
  };
  for (const auto& c : cas) EXPECT_DOUBLE_EQ(annees(2026, c.parts).LimiteDormant(), c.limite);
  // All zero: no height, and the first column is the peak.
  const auto r = annees(2026, {{"2024", 0}, {"2025", 0}});
  // With a maximum of zero the heights are never computed, so even the stub of 1 is absent.
  EXPECT_DOUBLE_EQ(r.Histogramme()[0].Haut, 0);
  // Only a strictly larger column replaces the peak, so the earliest year wins a tie.
  EXPECT_EQ(r.Pic().Annee, 2024);
  // Without columns the peak is a default one, so callers need no special case.
  EXPECT_EQ(Rapport{}.Pic().Octets, 0);
}

// The size texts above the year columns, checked as boxes on the narrowest plot the page lays out
// (240 px wide, 190 px high, 3 px between columns, 6.5 px per character, 14 px high): none meets a
// column, another text or the dormant line's caption, and each stands above its own column.
TEST(Histogramme, EtiquettesSansChevauchement) {
  constexpr double largeur = 240, haut = 190, ecart = 3;
  const auto mo = [](double x) { return static_cast<std::int64_t>(x * 1024 * 1024); };
  std::vector<std::pair<std::string, std::int64_t>> longue;
  // Multiples of 7 from 2002 to 2023 get 30 Mo, giving four tall columns among low ones.
  for (int a = 1996; a <= 2026; ++a) longue.push_back({std::to_string(a), a % 7 == 0 ? mo(30) : mo(1)});
  longue[15].second = mo(89);  // 2011 and 2013 on each side of 2012 (90 Mo): three neighbouring peaks
  longue[16].second = mo(90);
  longue[17].second = mo(88);
  struct Cas {
    const char* nom;
    std::vector<std::pair<std::string, std::int64_t>> parts;
  };
  // In the first case columns stand 13.5 px apart, so a six-character text of 39 px reaches over
  // its neighbours. In the third, the 2022 column is 163.4 px high and its text would span 166.4
  // to 180.4, while the caption starts at 176; the text has to move above the caption, to 192.
  const Cas cas[] = {
      {"petit pic contre un grand voisin",
       {{"2009", mo(0.4)}, {"2010", mo(0.6)}, {"2011", mo(1.9)}, {"2012", mo(9)}, {"2013", mo(0.2)}, {"2014", mo(1.5)},
        {"2015", mo(0.1)}, {"2016", mo(0.3)}, {"2017", mo(0.2)}, {"2018", mo(0.5)}, {"2019", mo(0.1)},
        {"2020", mo(0.6)}, {"2021", mo(0.2)}, {"2022", mo(0.3)}, {"2023", mo(0.2)}, {"2024", mo(0.4)},
        {"2025", mo(0.1)}, {"2026", mo(0.2)}}},
      {"trois pics voisins de même hauteur", {{"2018", mo(1.9)}, {"2019", mo(1.9)}, {"2020", mo(1.8)}, {"2021", 10}}},
      {"pic juste après la ligne des cinq ans", {{"2019", 10}, {"2020", 10}, {"2021", 10}, {"2022", mo(5)}, {"2023", 10}}},
      {"trente et une années, pics voisins", longue},
  };
  struct Boite {
    double g, d, bas, haut;
  };
  // The comparisons are strict, so boxes that only share an edge do not overlap.
  const auto chevauche = [](const Boite& a, const Boite& b) {
    return a.g < b.d && a.d > b.g && a.bas < b.haut && a.haut > b.bas;
  };
  for (const auto& c : cas) {
    const auto r = annees(2026, c.parts);
    const auto colonnes = r.Histogramme();
    const double n = static_cast<double>(colonnes.size()), pas = (largeur + ecart) / n;
    std::vector<Boite> barres, textes;
    for (std::size_t k = 0; k < colonnes.size(); ++k)
      barres.push_back({k * pas, k * pas + pas - ecart, 0, colonnes[k].Haut / 100 * haut});
    // The caption starts 4 px to the right of the dormant line and takes the top 14 px of the plot
    // over a width of 80.
    const double limite = r.LimiteDormant() / 100 * (largeur + ecart) + 4;
    const Boite legende{limite, limite + 80, haut - 14, haut};
    int vus = 0;
    for (std::size_t k = 0; k < colonnes.size(); ++k) {
      if (!colonnes[k].Etiquette) continue;
      ++vus;
      const double m = k * pas + (pas - ecart) / 2;
      std::size_t car = 0;
      // UTF-8 continuation bytes are skipped, so an accented letter or a no-break space counts as
      // one character.
      for (char x : Rapport::Taille(colonnes[k].Octets)) car += (x & 0xC0) != 0x80;
      // Each character adds 3.25 px on both sides of the column's middle, half of 6.5.
      const Boite t{m - 3.25 * car, m + 3.25 * car, colonnes[k].EtiquetteBas, colonnes[k].EtiquetteBas + 14};
      EXPECT_GE(t.bas, barres[k].haut + 3) << c.nom << " " << colonnes[k].Annee;
      // The text's own column is left out, as the check above already requires 3 px of clearance
      // from it.
      for (std::size_t j = 0; j < barres.size(); ++j)
        EXPECT_FALSE(j != k && chevauche(t, barres[j])) << c.nom << " " << colonnes[k].Annee << " / " << colonnes[j].Annee;
      // Comparing with the texts seen so far covers each pair once.
      for (const auto& u : textes) EXPECT_FALSE(chevauche(t, u)) << c.nom << " " << colonnes[k].Annee;
      // At 0 or 100 the line is not inside the plot, and the layout reserves no room for a
      // caption.
      if (r.LimiteDormant() > 0 && r.LimiteDormant() < 100) {
        EXPECT_FALSE(chevauche(t, legende)) << c.nom;
      }
      textes.push_back(t);
    }
    // Every case has at least three years with bytes; without this count the checks would also
    // pass if no text were placed.
    EXPECT_EQ(vus, 3) << c.nom;
  }
  // The tallest column's text keeps its place just above it.
  const auto seul = annees(2026, {{"2020", mo(1)}, {"2021", mo(2)}}).Histogramme();
  // Both years are dormant, so there is no caption to avoid: 86 % of 190 is 163.4, and the text
  // stands at 166.4.
  EXPECT_DOUBLE_EQ(seul[1].EtiquetteBas, seul[1].Haut / 100 * haut + 3);
}

TEST(Frise, LargeursClassesEtFondements) {
  Rapport r;
  r.Retentions = {
      {"a", 6, "article L123-22 du code de commerce ; pièces comptables", 1, 10},
      {"b", 10, "article L3243-4 du code du travail", 1, 20},
      {"c", 30, "article 2224 du code civil", 1, 30},
      {"d", 10, "aucune obligation légale ; usage", 1, 40},
      {"e", 10, "article X", 1, 50},
  };
  const auto f = r.Frise();
  ASSERT_EQ(f.size(), 5u);
  struct Attendu {
    std::string etiquette;
    double largeur;
    std::string classe, article, precision;
  };
  // Rows go by years, longest first, then by bytes: e, d and b all last 10 years and hold 50, 40
  // and 20. Widths are on a 12-year track, so 30 years is capped at 100 and 6 gives 50. Row d is
  // "usage" because the word "aucune" is tested before the duration. Text after " ; " becomes the
  // precision.
  const Attendu attendus[] = {
      {"c", 100, "longue", "Art. 2224 du code civil", ""},
      {"e", 250.0 / 3, "forte", "Art. X", ""},
      {"d", 250.0 / 3, "usage", "aucune obligation légale", "usage"},
      {"b", 250.0 / 3, "forte", "Art. L3243-4 du code du travail", ""},
      {"a", 50, "moyenne", "Art. L123-22 du code de commerce", "pièces comptables"},
  };
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].Etiquette, attendus[i].etiquette) << i;
    EXPECT_NEAR(f[i].Largeur, attendus[i].largeur, 1e-9) << i;
    EXPECT_EQ(f[i].Classe, attendus[i].classe) << i;
    EXPECT_EQ(f[i].Article, attendus[i].article) << i;
    EXPECT_EQ(f[i].Precision, attendus[i].precision) << i;
  }
  const auto g = Rapport::Graduations();
  ASSERT_EQ(g.size(), 4u);
  // The marks share the bars' 12-year scale, so 1 year stands at 1/12, or 8.333 %.
  EXPECT_NEAR(g[0].Pos, 8.333, 1e-3);
  EXPECT_DOUBLE_EQ(g[1].Pos, 25);
  EXPECT_NEAR(g[2].Pos, 41.667, 1e-3);
  EXPECT_NEAR(g[3].Pos, 83.333, 1e-3);
  EXPECT_EQ(g[3].Texte, "10 ans");
}

TEST(Cartes, NomsEtDetails) {
  Rapport r;
  // The keys cover the possible lookups: one with its own name and detail, one with a detail only,
  // one known only to the rules, and one unknown.
  r.Motifs = {{"nir", 2, 20}, {"carte", 1, 5}, {"sante", 1, 1}, {"inconnu", 3, 3}};
  const auto c = r.CartesMotifs();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].Nom, "Numéro de sécurité sociale");
  EXPECT_EQ(c[0].Detail, "clé de contrôle vérifiée");
  EXPECT_EQ(c[0].N, 2);
  EXPECT_FALSE(c[1].Nom.empty());
  // The card's name comes from the rules, so the test only requires that it is not the fallback,
  // without fixing its wording.
  EXPECT_NE(c[1].Nom, "Motif non répertorié");
  EXPECT_EQ(c[1].Detail, "numéro vérifié par sa clé");
  EXPECT_EQ(c[2].Detail, "");
  EXPECT_EQ(c[3].Nom, "Motif non répertorié");
}

TEST(Cout, BarreApresArchivage) {
  struct Cas {
    double actuel, archive, barre;
  };
  // The bar never falls below 1.2 once there is a current cost, so a free or nearly free archive
  // stays visible. With no current cost it is 0, which avoids the division.
  const Cas cas[] = {{100, 0, 1.2}, {0, 5, 0}, {100, 50, 50}, {100, 1, 1.2}};
  for (const auto& c : cas) {
    Rapport r;
    r.Cout.CoutActuel = c.actuel;
    r.Cout.CoutArchive = c.archive;
    EXPECT_DOUBLE_EQ(r.BarreArchive(), c.barre) << c.actuel << " " << c.archive;
  }
}

TEST(Page, GabaritEnEchecNEcritRien) {
  std::string ecrit;
  const Sortie sortie = [&](std::string_view o) -> Resultat<void> {
    ecrit.append(o);
    return {};
  };
  // The text is produced in full before anything reaches the sink, so a failing template leaves
  // the output untouched and its error comes back unchanged.
  auto r = ecrirePage([]() -> Resultat<std::string> { return echec("gabarit cassé"); }, sortie);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gabarit cassé");
  EXPECT_TRUE(ecrit.empty());
  ASSERT_TRUE(ecrirePage([]() -> Resultat<std::string> { return std::string("<p>"); }, sortie));
  EXPECT_EQ(ecrit, "<p>");
}

TEST(Page, EchappementParContexte) {
  EXPECT_EQ(echapper(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(echapper("été"), "été");
  // The explicit length is needed because the NUL would otherwise end the literal after "a". The
  // NUL and the invalid byte 0xFF each become the replacement character.
  EXPECT_EQ(echapper(std::string("a\0b\xff", 4)), "a\uFFFDb\uFFFD");
}

}  // namespace
}  // namespace sorvane::rapport
