// The audit report: its data gathered once from the index (`Construire`), then
// written as a sectioned CSV file or as one self-contained HTML page with its
// figures (ring, age bars, dormant share, histogram, legal-retention timeline).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cout/cout.h"
#include "erreur/erreur.h"
#include "store/store.h"

namespace sorvane::rapport {

// Where a report is written: each call hands over the next bytes.
using Sortie = std::function<Resultat<void>(std::string_view)>;

// What `Construire` is given besides the index.
struct OptionsRapport {
  std::string Client;
  std::string Serveur;
  std::string Entite;
  std::string Auteur;
  cout::Politique Cout;
  int Doublons = 0;  // duplicate groups to list; 0 or less means 20
  bool Test = false;
};

// One nature under a legal keeping duration.
struct Retention {
  std::string Etiquette;
  int Annees = 0;
  std::string Fondement;
  std::int64_t N = 0;
  std::int64_t Octets = 0;
};

// ---- Records made for the page.

// One age band of the legend.
struct LigneAge : store::Tranche {
  std::string Couleur;
  double Part = 0;  // percent of the bands' bytes
  bool Dort = false;
};

// One year of the histogram.
struct Colonne {
  int Annee = 0;
  std::int64_t Octets = 0;
  double Haut = 0;  // percent of the plot height
  bool Vieille = false;
  bool Etiquette = false;  // its size is shown above it
  double EtiquetteBas = 0; // pixels from the plot's floor to the bottom of that size's text
  std::string Axe;         // the text under it
};

// One row of the legal-retention timeline.
struct LigneFrise : Retention {
  double Largeur = 0;  // percent of the track
  std::string Classe;
  std::string Article;
  std::string Precision;
};

// One tick of the timeline's axis.
struct Graduation {
  double Pos = 0;
  std::string Texte;
};

// One personal-data card.
struct Motif : store::Part {
  std::string Nom;
  std::string Detail;
};

// The palette of the age bands, in band order.
inline constexpr std::array<std::string_view, 6> kPalette = {"#DCE9E4", "#B3D3C8", "#7FB3A4",
                                                             "#4E8F80", "#2C6A60", "#16433F"};

// The report, field by field; sizes in bytes, counts in files.
struct Rapport {
  std::string Client;
  std::string Serveur;
  std::string Entite;
  std::string Auteur;
  std::string Date;  // "02/01/2006"
  bool Test = false;
  int AnneeCourante = 0;
  std::int64_t NbFichiers = 0;
  std::int64_t Octets = 0;
  std::int64_t NbDossiers = 0;
  std::string DerniereAnalyse;  // "02/01/2006 à 15:04", empty when none
  std::int64_t Archivables = 0;
  std::int64_t OctetsArchivable = 0;
  std::int64_t Sensibles = 0;
  std::int64_t ADecider = 0;
  std::int64_t Dependants = 0;
  std::int64_t NonAnalyses = 0;
  std::int64_t OctetsNonAnalyse = 0;
  cout::Calcul Cout;
  std::string CoutNomActuel;
  std::string CoutNomArchive;
  std::vector<cout::Tarif> Tarifs;
  std::vector<store::GroupeDoublon> Doublons;
  std::vector<store::Tranche> Tranches;
  std::vector<store::Part> Etiquettes;
  std::vector<store::Part> Proprietaires;
  std::vector<store::Part> Motifs;
  std::vector<store::Part> Lectures;
  store::Projection Projection;
  std::vector<Retention> Retentions;

  // ---- Formatting used by the page.
  static std::string Taille(std::int64_t octets);
  static std::string Nombre(std::int64_t n);
  static std::string Euros(double montant);
  // a / b × 100, at most 100; 0 when b ≤ 0.
  static double Part(double a, double b);
  // "—" when b ≤ 0, "< 1 %" for a share above 0 and below 1, else "33 %".
  static std::string Pourcent(double a, double b);

  // ---- Figures.
  // Bytes of the bands not modified for at least five years.
  std::int64_t OctetsDormants() const;
  // Their share of the total size, in percent, at most 100.
  double PartDormanteVolume() const;
  // Twenty flags, one per 5 % of the dormant share, the first ones on.
  std::array<bool, 20> Segments() const;
  // The ring of the age bands, as SVG markup with its values already escaped.
  std::string Anneau() const;
  std::vector<LigneAge> Ages() const;
  std::vector<Colonne> Histogramme() const;
  // Where the first recent column starts, in percent of the histogram's width.
  double LimiteDormant() const;
  // The first column with the most bytes (a zero column when there is none).
  Colonne Pic() const;
  std::vector<LigneFrise> Frise() const;
  static std::vector<Graduation> Graduations();
  std::vector<Motif> CartesMotifs() const;
  // Width in percent of the bar of the cost after archiving.
  double BarreArchive() const;
  // The largest bytes of a list (0 when empty).
  static std::int64_t MaxPart(const std::vector<store::Part>& liste);
};

// Gathers the report from the index.
Resultat<Rapport> Construire(const store::Store& s, const OptionsRapport& o);
// The natures of the index under a legal keeping duration, largest first; empty on failure.
std::vector<Retention> Retentions(const store::Store& s);
// The same from the index's parts by nature, largest first (the first 40 are read).
std::vector<Retention> Retentions(const std::vector<store::Part>& natures);

// Writes the CSV form: a byte order mark, then ";" lines ending in LF.
Resultat<void> CSV(const Rapport& r, const Sortie& sortie);
// Writes the HTML page, built whole in memory first.
Resultat<void> HTML(const Rapport& r, const Sortie& sortie);

// ---- The page's helpers, also read by the console.

// The amount without its final no-break space and euro sign.
std::string eurosNombre(double montant);
// The text with its first character upper-cased.
std::string majuscule(std::string_view s);
// The part of a readable size before its first space, and the part after it.
std::string tailleNombre(std::string_view taille);
std::string tailleUnite(std::string_view taille);
// "< 1" for a share above 0 and below 1, else rounded to a whole number.
std::string pct(double x);
// The "@font-face" rule of the embedded typeface.
std::string policeEmbarquee();
// Why no saving is given.
std::string sansEco(const cout::Calcul& c);

// Runs a page builder and writes its page only when it succeeded; otherwise
// its error comes back and nothing is written.
Resultat<void> ecrirePage(const std::function<Resultat<std::string>()>& construire, const Sortie& sortie);

}  // namespace sorvane::rapport
