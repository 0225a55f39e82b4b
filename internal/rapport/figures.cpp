// The figures of the report page, computed from the report's data.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numbers>

#include <fmt/format.h>

#include "page.h"
#include "rapport.h"
#include "rules/rules.h"

namespace sorvane::rapport {

namespace {

// A band is dormant when its files have not been modified for at least five years.
bool dormante(const store::Tranche& t) { return t.Depuis > 4; }

// Years older than this are not drawn; the timeline's track spans 12 years.
constexpr int kPremiereAnnee = 1980;
constexpr double kAnneesPiste = 12;
// The tallest column fills 86 % of the plot, leaving room for its size above it.
constexpr double kHautMax = 86;

// The year plot's geometry as the page draws it (pixels): its fixed height, the gap between
// columns, the narrowest width it is laid out at, and its size texts (10.5 px figures, at most
// 6.5 px a character, 14 px high, kept 3 px above what they stand on and 2 px from each other).
// The dormant line's caption ("plus de 5 ans", 11 px) stands in the plot's top corner.
constexpr double kPlotHaut = 190, kPlotEcart = 3, kPlotLargeurMin = 240;
constexpr double kTexteCar = 6.5, kTexteHaut = 14, kTexteAuDessus = 3, kTexteEntre = 2;
constexpr double kLimiteLargeur = 80, kLimiteDecalage = 4;

// The characters of a UTF-8 text.
std::size_t caracteres(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Lifts each size text until it touches no column, no other size text and not the dormant line's
// caption. Widths are taken at the narrowest layout: a wider plot only spreads the columns, so
// what clears there clears everywhere. The tallest columns' texts are placed first.
void placerEtiquettes(std::vector<Colonne>& colonnes, double limite) {
  const double n = static_cast<double>(colonnes.size());
  const double pas = (kPlotLargeurMin + kPlotEcart) / n;
  const double largeurCol = pas - kPlotEcart;
  struct Boite {
    double g, d, bas, haut;
  };
  std::vector<Boite> obstacles;
  for (std::size_t k = 0; k < colonnes.size(); ++k) {
    const double g = static_cast<double>(k) * pas;
    obstacles.push_back({g, g + largeurCol, 0, colonnes[k].Haut / 100 * kPlotHaut});
  }
  if (limite > 0 && limite < 100) {
    const double g = limite / 100 * (kPlotLargeurMin + kPlotEcart) + kLimiteDecalage;
    obstacles.push_back({g, g + kLimiteLargeur, kPlotHaut - kTexteHaut, kPlotHaut});
  }
  std::vector<std::size_t> ordre;
  for (std::size_t k = 0; k < colonnes.size(); ++k)
    if (colonnes[k].Etiquette) ordre.push_back(k);
  std::stable_sort(ordre.begin(), ordre.end(),
                   [&](std::size_t a, std::size_t b) { return colonnes[a].Haut > colonnes[b].Haut; });
  for (const std::size_t k : ordre) {
    const double milieu = static_cast<double>(k) * pas + largeurCol / 2;
    const double demi = kTexteCar * static_cast<double>(caracteres(Rapport::Taille(colonnes[k].Octets))) / 2;
    const double g = milieu - demi, d = milieu + demi;
    double bas = obstacles[k].haut + kTexteAuDessus;
    // Each pass lifts the text above one obstacle it meets; one pass per obstacle settles it.
    for (std::size_t tour = 0; tour <= obstacles.size(); ++tour) {
      const Boite* gene = nullptr;
      for (const auto& o : obstacles)
        if (o.g < d && o.d > g && o.bas < bas + kTexteHaut + kTexteEntre && o.haut > bas - kTexteEntre &&
            (!gene || o.haut > gene->haut))
          gene = &o;
      if (!gene) break;
      bas = gene->haut + (gene->bas > 0 ? kTexteEntre : kTexteAuDessus);
    }
    colonnes[k].EtiquetteBas = bas;
    obstacles.push_back({g, d, bas, bas + kTexteHaut});
  }
}

std::int64_t octetsDesTranches(const std::vector<store::Tranche>& tranches) {
  std::int64_t s = 0;
  for (const auto& t : tranches) s += t.Octets;
  return s;
}

// Where the first recent column starts, in percent of the plot's width (100 when none is recent).
double limiteDe(const std::vector<Colonne>& colonnes) {
  for (std::size_t i = 0; i < colonnes.size(); ++i)
    if (!colonnes[i].Vieille) return static_cast<double>(i) / static_cast<double>(colonnes.size()) * 100;
  return 100;
}

// A dash length with two decimals; a zero never carries a minus sign.
std::string deux(double x) { return fmt::format("{:.2f}", x == 0 ? 0.0 : x); }

}  // namespace

std::int64_t Rapport::OctetsDormants() const {
  std::int64_t s = 0;
  for (const auto& t : Tranches)
    if (dormante(t)) s += t.Octets;
  return s;
}

double Rapport::PartDormanteVolume() const {
  if (Octets <= 0) return 0;
  return std::min(static_cast<double>(OctetsDormants()) / static_cast<double>(Octets) * 100, 100.0);
}

std::array<bool, 20> Rapport::Segments() const {
  std::array<bool, 20> s{};
  const auto n = static_cast<std::size_t>(std::clamp(std::round(PartDormanteVolume() / 5), 0.0, 20.0));
  for (std::size_t i = 0; i < n; ++i) s[i] = true;
  return s;
}

std::vector<LigneAge> Rapport::Ages() const {
  std::vector<LigneAge> lignes;
  const std::int64_t somme = octetsDesTranches(Tranches);
  for (std::size_t i = 0; i < Tranches.size(); ++i) {
    LigneAge l;
    static_cast<store::Tranche&>(l) = Tranches[i];
    l.Couleur = std::string(kPalette[i % kPalette.size()]);
    l.Part = Part(static_cast<double>(Tranches[i].Octets), static_cast<double>(somme));
    l.Dort = dormante(Tranches[i]);
    lignes.push_back(std::move(l));
  }
  return lignes;
}

std::string Rapport::Anneau() const {
  std::string svg =
      R"(<svg class="donut" viewBox="0 0 300 300" role="img" aria-label="Ancienneté des fichiers, en volume">)";
  const std::int64_t somme = octetsDesTranches(Tranches);
  if (somme > 0) {
    const double s = static_cast<double>(somme);
    const double c = 2 * std::numbers::pi * 118;
    double avant = 0;
    for (std::size_t i = 0; i < Tranches.size(); ++i) {
      const auto& t = Tranches[i];
      const double l = static_cast<double>(t.Octets) / s * c;
      if (l - 2 > 0) {
        svg += fmt::format(
            R"S(<circle cx="150" cy="150" r="118" fill="none" stroke="{}" stroke-width="34" )S"
            R"S(stroke-dasharray="{} {}" stroke-dashoffset="{}" transform="rotate(-90 150 150)"><title>)S",
            kPalette[i % kPalette.size()], deux(l - 2), deux(c), deux(-avant));
        svg += echapper(t.Cle + " : " + Taille(t.Octets));
        svg += "</title></circle>";
      }
      avant += l;
    }
    const double dormant = static_cast<double>(OctetsDormants()) / s;
    if (dormant > 0) {
      const double c2 = 2 * std::numbers::pi * 144;
      double recent = 0;
      for (const auto& t : Tranches)
        if (!dormante(t)) recent += static_cast<double>(t.Octets);
      recent /= s;
      svg += fmt::format(
          R"S(<circle cx="150" cy="150" r="144.0" fill="none" stroke="#161615" stroke-width="2" )S"
          R"S(stroke-dasharray="{} {}" stroke-dashoffset="{}" transform="rotate(-90 150 150)"/>)S",
          deux(std::max(0.0, dormant * c2 - 2)), deux(c2), deux(-(recent * c2)));
    }
  }
  const std::string total = Taille(Octets);
  svg += R"(<text x="150" y="152" text-anchor="middle" class="svg-chiffre">)" + echapper(tailleNombre(total)) +
         "</text>";
  svg += R"(<text x="150" y="178" text-anchor="middle" class="svg-texte">)" +
         echapper(tailleUnite(total) + " au total") + "</text></svg>";
  return svg;
}

std::vector<Colonne> Rapport::Histogramme() const {
  std::map<int, std::int64_t> parAnnee;
  for (const auto& a : Projection.Annees) {
    int annee = 0;
    const char* fin = a.Cle.data() + a.Cle.size();
    auto [p, ec] = std::from_chars(a.Cle.data(), fin, annee);
    if (ec != std::errc() || p != fin || a.Cle.empty()) continue;
    if (annee < kPremiereAnnee || annee > AnneeCourante) continue;
    parAnnee[annee] += a.Octets;
  }
  std::vector<Colonne> colonnes;
  if (parAnnee.empty()) return colonnes;
  for (int annee = parAnnee.begin()->first; annee <= parAnnee.rbegin()->first; ++annee) {
    Colonne c;
    c.Annee = annee;
    if (auto it = parAnnee.find(annee); it != parAnnee.end()) c.Octets = it->second;
    c.Vieille = AnneeCourante - annee > 4;
    colonnes.push_back(std::move(c));
  }
  // The three largest columns show their size; an earlier year first among equals.
  std::vector<std::size_t> rang(colonnes.size());
  for (std::size_t i = 0; i < rang.size(); ++i) rang[i] = i;
  std::stable_sort(rang.begin(), rang.end(),
                   [&](std::size_t a, std::size_t b) { return colonnes[a].Octets > colonnes[b].Octets; });
  for (std::size_t i = 0; i < rang.size() && i < 3; ++i)
    if (colonnes[rang[i]].Octets > 0) colonnes[rang[i]].Etiquette = true;

  std::int64_t max = 0;
  for (const auto& c : colonnes) max = std::max(max, c.Octets);
  if (max > 0)
    for (auto& c : colonnes)
      c.Haut = std::max(1.0, static_cast<double>(c.Octets) / static_cast<double>(max) * kHautMax);

  const std::size_t n = colonnes.size();
  const std::size_t pas = n / 8 + 1;
  for (std::size_t k = 0; k < n; ++k)
    if (k % pas == 0 || k == n - 1) colonnes[k].Axe = fmt::format("’{:02d}", colonnes[k].Annee % 100);
  placerEtiquettes(colonnes, limiteDe(colonnes));
  return colonnes;
}

double Rapport::LimiteDormant() const { return limiteDe(Histogramme()); }

Colonne Rapport::Pic() const {
  Colonne pic;
  bool premiere = true;
  for (const auto& c : Histogramme())
    if (premiere || c.Octets > pic.Octets) {
      pic = c;
      premiere = false;
    }
  return pic;
}

std::vector<LigneFrise> Rapport::Frise() const {
  std::vector<LigneFrise> lignes;
  for (const auto& r : Retentions) {
    LigneFrise l;
    static_cast<Retention&>(l) = r;
    l.Largeur = std::min(static_cast<double>(r.Annees), kAnneesPiste) / kAnneesPiste * 100;
    std::string_view article = r.Fondement;
    if (const auto p = article.find(" ; "); p != std::string_view::npos) {
      l.Precision = std::string(article.substr(p + 3));
      article = article.substr(0, p);
    }
    l.Article = std::string(article);
    if (const auto p = l.Article.find("article "); p != std::string::npos) l.Article.replace(p, 8, "Art. ");
    if (r.Fondement.find("aucune") != std::string::npos) l.Classe = "usage";
    else if (r.Annees >= 13) l.Classe = "longue";
    else if (r.Annees < 10) l.Classe = "moyenne";
    else l.Classe = "forte";
    lignes.push_back(std::move(l));
  }
  std::stable_sort(lignes.begin(), lignes.end(), [](const LigneFrise& a, const LigneFrise& b) {
    if (a.Annees != b.Annees) return a.Annees > b.Annees;
    return a.Octets > b.Octets;
  });
  return lignes;
}

std::vector<Graduation> Rapport::Graduations() {
  std::vector<Graduation> g;
  for (const auto& [annees, texte] :
       {std::pair{1, "1 an"}, std::pair{3, "3 ans"}, std::pair{5, "5 ans"}, std::pair{10, "10 ans"}})
    g.push_back({std::min(static_cast<double>(annees), kAnneesPiste) / kAnneesPiste * 100, texte});
  return g;
}

std::vector<Motif> Rapport::CartesMotifs() const {
  static const std::map<std::string, std::string, std::less<>> noms = {
      {"iban", "RIB / IBAN"},
      {"nir", "Numéro de sécurité sociale"},
      {"piece_identite", "Pièces d'identité"},
  };
  static const std::map<std::string, std::string, std::less<>> details = {
      {"iban", "relevés, factures, paie"},
      {"nir", "clé de contrôle vérifiée"},
      {"piece_identite", "CNI, passeport, titre de séjour"},
      {"carte", "numéro vérifié par sa clé"},
  };
  std::vector<Motif> cartes;
  for (const auto& p : Motifs) {
    Motif m;
    static_cast<store::Part&>(m) = p;
    if (auto it = noms.find(p.Cle); it != noms.end()) m.Nom = it->second;
    else m.Nom = rules::LibelleMotif(p.Cle);  // "Motif non répertorié" when unknown
    if (auto it = details.find(p.Cle); it != details.end()) m.Detail = it->second;
    cartes.push_back(std::move(m));
  }
  return cartes;
}

double Rapport::BarreArchive() const {
  if (Cout.CoutActuel <= 0) return 0;
  return std::max(1.2, Cout.CoutArchive / Cout.CoutActuel * 100);
}

std::int64_t Rapport::MaxPart(const std::vector<store::Part>& liste) {
  std::int64_t m = 0;
  for (const auto& p : liste) m = std::max(m, p.Octets);
  return m;
}

}  // namespace sorvane::rapport
