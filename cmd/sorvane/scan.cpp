// The "scan" command over the driver's analysis run.
#include "scan.h"

#include <chrono>
#include <utility>

#include "pilote/pilote.h"
#include "texte/texte.h"

namespace sorvane::cmd {

// Runs one analysis of a share into the index and prints its outcome. Flags become the driver's
// options; the driver then reports through a progress callback, which also prints the heading the
// first time it is called. Once the run ends, unreadable entries go to the error stream, and the
// duration, totals and notes on tokens and access dates go to the output. The heading must come
// before that summary even when no progress was reported.
Fin cmdScan(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("scan");
  std::string& racine = d.texte("racine", "", "racine du partage à inventorier");
  std::string& index = d.texte("index", std::string(kIndexParDefaut), "fichier d'index");
  bool& blanc = d.booleen("blanc", false, "compter sans rien écrire");
  std::int64_t& tailleMin =
      d.entier("taille-min", 0, "plancher d'inventaire ; à laisser à zéro, un petit fichier peut contenir un RIB");
  bool& incremental =
      d.booleen("incremental", false, "ne relire et ne requalifier que ce qui est nouveau ou modifié");
  bool& jeton = d.booleen(
      "jeton", false,
      "poser un jeton sur chaque fichier (flux NTFS / attribut étendu) : il le suit s'il est renommé ou déplacé");
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));
  // Checked before the opening, so a missing root leaves the index alone.
  if (racine.empty()) return std::unexpected(Echec(Erreur("--racine est obligatoire")));

  auto s = ouvrir(c, index);
  if (!s) return std::unexpected(Echec(s.error()));
  FermetureIndex fermeture{**s};

  // Announced once the analysis holds the index lock (its first progress report
  // comes after it), so that a refused scan prints its error only.
  bool annonce = false;
  auto annoncer = [&] {
    // exchange sets the flag and returns its old value: the first call gets false and prints,
    // later ones return here.
    if (std::exchange(annonce, true)) return;
    c.sortie << "Inventaire de " << racine << " (linux)\n" << std::flush;
  };
  pilote::OptionsAnalyse o;
  o.Racine = racine;
  o.TailleMin = tailleMin;
  o.Blanc = blanc;
  o.Jeton = jeton;
  o.Incremental = incremental;
  auto progres = [&](const taches::Avancement& a) {
    annoncer();
    avancement(c, "  {}", a.Detail);
  };
  pilote::FinAnalyse fin = pilote::Analyser(std::stop_token{}, **s, progres, o);
  // Without a progress report there is no progress line to end.
  if (annonce) finAvancement(c);
  if (!fin.erreur) return std::unexpected(Echec(fin.erreur.error()));
  // Covers a successful run too short to report progress; after a failure the return above skips
  // it.
  annoncer();

  const auto& res = fin.resultat;
  // The first unreadable entries and their cause, then how many more.
  for (const auto& i : res.Illisibles) c.erreurs << "illisible : " << i.Chemin << " : " << i.Cause << '\n';
  // The list may hold fewer entries than the count: 25 errors with 10 listed print "… et 15
  // autres".
  if (const auto autres = res.Erreurs - static_cast<std::int64_t>(res.Illisibles.size()); autres > 0)
    c.erreurs << "… et " << scan::Nombre(autres) << " autres entrées illisibles\n";
  c.erreurs << std::flush;
  const auto secondes = std::chrono::round<std::chrono::seconds>(res.Duree);
  c.sortie << "Terminé en " << texte::duree(secondes) << " : " << res.String() << '\n';
  if (jeton)
    c.sortie << "Jetons : " << res.Suivi.JetonsPoses << " posés, " << res.Suivi.EchecsJeton
             << " refusés par le volume (FAT32, lecture seule, partage réseau).\n";
  // A dry run comes first, so it says nothing about access dates, whatever the volume does.
  if (blanc)
    c.sortie << "Passe à blanc : rien n'a été écrit.\n";
  else if (res.AccesFiable)
    c.sortie << "La date de dernier accès est tenue sur ce volume : elle sera utilisée.\n";
  else
    c.sortie << "Date de dernier accès non tenue sur ce volume (défaut Windows) — âge calculé sur la date de "
                "modification.\n";
  c.sortie << std::flush;
  return {};
}

}  // namespace sorvane::cmd
