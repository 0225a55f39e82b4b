// The report's CSV form: one five-cell record per figure, grouped by section.
#include <fmt/format.h>

#include "rapport.h"
#include "rules/rules.h"
#include "tableur/tableur.h"

namespace sorvane::rapport {

namespace {

// The decimal mark is a point whatever the locale, since the format asks for no localisation:
// 1234.5 gives "1234.50 €/an".
std::string euroAn(double montant) { return fmt::format("{:.2f} €/an", montant); }

}  // namespace

Resultat<void> CSV(const Rapport& r, const Sortie& sortie) {
  // The UTF-8 byte order mark goes straight to the sink before the writer exists, so it comes
  // ahead of the header; spreadsheets use it to read the accents correctly. If the sink refuses
  // it, nothing else is attempted.
  if (auto e = sortie("\xEF\xBB\xBF"); !e) return e;
  tableur::Ecrivain w(sortie, tableur::FinDeLigne::LF);
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  // Takes the five cells by value and moves them on. The result of each write is dropped here, so
  // the final flush is the only place where a failed record is reported.
  const auto ligne = [&w](std::string section, std::string libelle, std::string fichiers, std::string octets,
                          std::string detail) {
    (void)w.Ecrire({std::move(section), std::move(libelle), std::move(fichiers), std::move(octets),
                    std::move(detail)});
  };

  ligne("section", "libellé", "fichiers", "octets", "détail");
  if (r.Test) ligne("mode", "Mode test — aucun fichier n'est déplacé", "", "", "");
  ligne("serveur", r.Serveur, n(r.NbFichiers), n(r.Octets), r.Client);
  ligne("décision", "à archiver", n(r.Archivables), n(r.OctetsArchivable), "");
  ligne("décision", "données personnelles — reste sur place", n(r.Sensibles), "", "");
  ligne("décision", "à décider", n(r.ADecider), "", "");
  ligne("décision", "lié à une application", n(r.Dependants), "", "");
  if (r.Cout.Chiffrable()) {
    ligne("coût", r.CoutNomActuel, "", "", euroAn(r.Cout.CoutActuel));
    ligne("coût", r.CoutNomArchive, "", "", euroAn(r.Cout.CoutArchive));
    ligne("coût", "économie annuelle", "", "", euroAn(r.Cout.Economie));
  }
  for (const auto& t : r.Tranches) ligne("âge", t.Cle, n(t.N), n(t.Octets), "");
  for (const auto& p : r.Etiquettes) ligne("nature", rules::LibelleNature(p.Cle), n(p.N), n(p.Octets), "");
  for (const auto& p : r.Proprietaires) ligne("propriétaire", p.Cle, n(p.N), n(p.Octets), "");
  for (const auto& p : r.Motifs) ligne("donnée personnelle", rules::LibelleMotif(p.Cle), n(p.N), n(p.Octets), "");
  // The total shares its section name with the per-key rows that follow; only the "total" label
  // tells them apart.
  if (r.NonAnalyses > 0) ligne("non analysé", "total", n(r.NonAnalyses), n(r.OctetsNonAnalyse), "");
  for (const auto& p : r.Lectures) ligne("non analysé", rules::LibelleLecture(p.Cle), n(p.N), n(p.Octets), "");
  // Counts the bytes beyond one kept copy: 3 copies of 100 bytes give 200. The cast comes before
  // the product, so it is computed in 64 bits. Only the first path is listed, and a group without
  // paths leaves the cell empty.
  for (const auto& g : r.Doublons)
    ligne("doublon", g.Nom, n(g.Copies), n(static_cast<std::int64_t>(g.Copies - 1) * g.Taille),
          g.Chemins.empty() ? "" : g.Chemins.front());
  for (const auto& t : r.Retentions)
    ligne("rétention", rules::LibelleNature(t.Etiquette), n(t.N), n(t.Octets),
          fmt::format("{} ans — {}", t.Annees, t.Fondement));
  // The writer keeps its first failure: the flush gives it back.
  return w.Vider();
}

}  // namespace sorvane::rapport
