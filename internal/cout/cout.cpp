/*
 * Estimates what moving a volume of files to an archive would save per year, from prices held in a
 * Politique. Charger starts from ParDefaut and lays a JSON file over it; Estimer then turns a byte
 * count and that policy into a Calcul, which holds either a saving or a warning telling why there
 * is none. Chiffrable tells whether the saving is worth showing, Euros writes amounts, and the
 * to_json functions give the results as JSON. Tarifs is a separate reference list that the
 * calculation does not read.
 */
#include "cout/cout.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "lecture/lecture.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::cout {

using json = nlohmann::ordered_json;

// Rounds as Euros does, so a saving that would be displayed as 0 € does not count: 0.49 gives 0
// and is refused, 0.5 gives 1 and passes. Negative savings are refused too.
bool Calcul::Chiffrable() const { return Connu && Supprimable && std::trunc(Economie + 0.5) > 0; }

// Built on the first call and shared afterwards by reference. Prices are in euros per terabyte per
// year, listed from the highest to the lowest; a new entry should keep that order. Details left
// empty are omitted from the JSON.
const std::vector<Tarif>& Tarifs() {
  static const std::vector<Tarif> t = [] {
    const std::string releve = "2026-09-20";
    const std::string azure = "https://azure.microsoft.com/fr-fr/pricing/details/storage/blobs/";
    const std::string aws = "https://aws.amazon.com/fr/s3/pricing/";
    return std::vector<Tarif>{
        {"Microsoft 365 — stockage supplémentaire", 2200, "", "au mois, par Go réservé",
         "https://www.microsoft.com/fr-fr/microsoft-365/sharepoint/compare-sharepoint-plans", releve},
        {"Azure Blob — Cool", 110, "", "30 jours minimum", azure, releve},
        {"Wasabi", 88, "", "90 jours minimum", "https://wasabi.com/pricing", releve},
        {"Backblaze B2", 77, "gratuite jusqu'à 3× le volume stocké", "",
         "https://www.backblaze.com/cloud-storage/pricing", releve},
        {"Azure Blob — Cold", 50, "", "90 jours minimum", azure, releve},
        {"AWS S3 Glacier Instant Retrieval", 44, "", "", aws, releve},
        {"Scaleway Glacier (Paris)", 30, "0,009 €/Go", "", "https://www.scaleway.com/fr/glacier-cold-storage/",
         releve},
        {"OVHcloud Cold Archive (France)", 15.6, "0,005 €/Go", "6 mois minimum",
         "https://www.ovhcloud.com/fr/public-cloud/prices/", releve},
        {"AWS S3 Glacier Deep Archive", 12, "jusqu'à 0,02 $/Go, 12 h d'attente", "180 jours minimum", aws, releve},
        {"NAS interne (matériel amorti sur 5 ans, hors électricité et sauvegarde)", 9, "", "",
         "relevé de prix constructeur", releve},
    };
  }();
  return t;
}

Politique ParDefaut() {
  Politique p;
  p.ArchiveNom = "archive froide";
  return p;
}

namespace {

// The key in lower case, for matching without regard to letter case.
std::string bas(std::string_view cle) {
  // Changes ASCII letters alone, independently of the locale; accented bytes stay as they are.
  std::string s(cle);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads the JSON object over `p`.
Resultat<void> lire(std::string_view octets, Politique& p) {
  auto lu = rules::analyserJSON(octets);
  if (!lu) return std::unexpected(lu.error());
  const json& doc = *lu;
  // A document that is just null is accepted and leaves the policy as it was.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return rules::mauvaisType("contenu", "objet attendu", doc);
  for (const auto& [cle, v] : doc.items()) {
    const std::string k = bas(cle);
    // Starts as a success, so an unknown key is ignored. Keys that differ only by case are both
    // applied, in document order.
    Resultat<void> r;
    if (k == "actuel_to_an") r = rules::lireNombre(v, k, p.ActuelToAn);
    else if (k == "actuel_nom") r = rules::lireTexte(v, k, p.ActuelNom);
    else if (k == "actuel_facture_au_volume") r = rules::lireBooleen(v, k, p.ActuelFactureAuVolume);
    else if (k == "archive_to_an") r = rules::lireNombre(v, k, p.ArchiveToAn);
    else if (k == "archive_nom") r = rules::lireTexte(v, k, p.ArchiveNom);
    else if (k == "facture_annuelle") r = rules::lireNombre(v, k, p.FactureAnnuelle);
    else if (k == "meme_disque") r = rules::lireBooleen(v, k, p.MemeDisque);
    // Stops at the first bad value, with p possibly half filled; Charger then returns the error
    // and drops p.
    if (!r) return r;
  }
  return {};
}

}  // namespace

Resultat<Politique> Charger(const std::string& chemin) {
  Politique p = ParDefaut();
  auto octets = lecture::Lire(chemin);
  if (!octets) return std::unexpected(octets.error());
  if (auto r = lire(std::string_view(reinterpret_cast<const char*>(octets->data()), octets->size()), p); !r)
    return echec(chemin, r.error());
  return p;
}

// With 5e12 bytes, 2200 now and 30 in the archive: To is 5, the costs are 11000 and 150, the
// saving 10850; against a yearly bill of 21700 that is 50 %. The early returns leave Economie and
// PartFacture at their initial values.
Calcul Estimer(std::int64_t octets, const Politique& p) {
  Calcul c;
  c.Octets = octets;
  // Decimal terabytes (10^12 bytes), the unit the prices use, not 2^40.
  c.To = static_cast<double>(octets) / 1e12;
  c.CoutArchive = p.ArchiveToAn * c.To;
  c.MemeDisque = p.MemeDisque;
  // A price of zero or less counts as unknown. The archive cost is already filled in, but Connu
  // stays unset.
  if (p.ActuelToAn <= 0) {
    c.Avertissement =
        "Le prix du stockage actuel n'a pas été renseigné : aucune économie n'est calculée. Il se lit sur la facture "
        "du client.";
    return c;
  }
  c.Connu = true;
  c.CoutActuel = p.ActuelToAn * c.To;
  c.Supprimable = p.ActuelFactureAuVolume && !p.MemeDisque;
  // Tested before the billing mode, so when both reasons apply this is the warning shown.
  if (p.MemeDisque) {
    c.Avertissement = "Même disque — aucune place libérée.";
    return c;
  }
  if (!p.ActuelFactureAuVolume) {
    c.Avertissement =
        "Le stockage actuel n'est pas facturé au volume : sortir ces fichiers libère de la place, mais ne supprime "
        "aucune dépense tant qu'un achat n'est pas évité.";
    return c;
  }
  // Negative when the archive costs more than the current storage.
  c.Economie = c.CoutActuel - c.CoutArchive;
  if (p.FactureAnnuelle > 0) c.PartFacture = c.Economie / p.FactureAnnuelle * 100;
  return c;
}

// Rounds the absolute value and puts the sign back in front, so halves move away from zero:
// -1234.5 becomes -1 235 €, with no-break spaces.
std::string Euros(double montant) {
  const double arrondi = std::trunc(std::fabs(montant) + 0.5);
  // Amounts beyond 64 bits (or not a number) cannot be written digit by digit.
  std::int64_t n = 0;
  // The limit lies just under the largest 64-bit integer, about 9.223e18, because converting a
  // larger double would be undefined. NaN fails both comparisons and leaves n at 0.
  if (arrondi >= 9.2e18) n = std::numeric_limits<std::int64_t>::max();
  else if (arrondi > 0) n = static_cast<std::int64_t>(arrondi);
  std::string s = montant < 0 ? "-" : "";
  s += texte::groupe(n, texte::kInsecable);
  s += texte::kInsecable;
  s += "€";
  return s;
}

// Writes the same keys that lire accepts, so a saved policy can be loaded again; a key renamed
// here must be renamed there.
void to_json(nlohmann::ordered_json& j, const Politique& p) {
  j = json{{"actuel_to_an", p.ActuelToAn},
           {"actuel_nom", p.ActuelNom},
           {"actuel_facture_au_volume", p.ActuelFactureAuVolume},
           {"archive_to_an", p.ArchiveToAn},
           {"archive_nom", p.ArchiveNom}};
  if (p.FactureAnnuelle != 0) j["facture_annuelle"] = p.FactureAnnuelle;
  if (p.MemeDisque) j["meme_disque"] = true;
}

void to_json(nlohmann::ordered_json& j, const Calcul& c) {
  j = json{{"octets", c.Octets},
           {"to", c.To},
           {"cout_actuel", c.CoutActuel},
           {"cout_archive", c.CoutArchive},
           {"economie", c.Economie}};
  // Left out when no share was computed. The saving itself is written even at 0, so a reader needs
  // connu and supprimable to interpret it.
  if (c.PartFacture != 0) j["part_facture"] = c.PartFacture;
  j["connu"] = c.Connu;
  j["supprimable"] = c.Supprimable;
  j["meme_disque"] = c.MemeDisque;
  if (!c.Avertissement.empty()) j["avertissement"] = c.Avertissement;
}

void to_json(nlohmann::ordered_json& j, const Tarif& t) {
  j = json{{"nom", t.Nom}, {"euros_to_an", t.EurosToAn}};
  if (!t.Restitution.empty()) j["restitution"] = t.Restitution;
  if (!t.Engagement.empty()) j["engagement"] = t.Engagement;
  if (!t.Source.empty()) j["source"] = t.Source;
  if (!t.Releve.empty()) j["releve"] = t.Releve;
}

}  // namespace sorvane::cout
