// The lot commands over the driver's lot operations.
#include "lots.h"

#include "archive/archive.h"
#include "pilote/pilote.h"
#include "scan/scan.h"

namespace sorvane::cmd {

namespace {

// Turns an error into the failed Fin that a command returns.
Fin erreur(const Erreur& e) { return std::unexpected(Echec(e)); }

// The flags every lot command has: "index" first, "test" defined last by the caller.
std::string& drapeauIndex(Drapeaux& d) { return d.texte("index", std::string(kIndexParDefaut), "fichier d'index"); }
// The reference is bound before the command line is read, so its value means something only once
// analyser has succeeded. The same holds for the other options declared below.
bool& drapeauTest(Drapeaux& d) {
  return d.booleen("test", false, "mode test : sur la copie de test de l'index, aucun fichier ne bouge");
}

}  // namespace

// Sets the pattern the other commands follow: declare the options, parse them, open the index in
// the chosen mode, let the driver do the work, then print what it returned.
Fin cmdLot(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("lot");
  std::string& index = drapeauIndex(d);
  std::string& nom = d.texte("nom", "", "nom du lot");
  std::string& destination = d.texte("destination", "", "racine d'archive");
  bool& test = drapeauTest(d);
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));

  auto s = ouvrirMode(c, index, test);
  if (!s) return erreur(s.error());
  // Built as soon as the index is open, so its destructor runs on the error return as well as the
  // normal one. Being declared after s, it is destroyed first, while the index it refers to still
  // exists.
  FermetureIndex fermeture{**s};
  pilote::FinLot fin = pilote::CreerLot(**s, nom, destination);
  // Despite its name, fin.erreur tests true on success; it holds an error only when the test is
  // false.
  if (!fin.erreur) return erreur(fin.erreur.error());
  // The text uses the lot returned by the driver, not the options typed. The reference stays valid
  // because fin lives until the end of the function.
  const model::Lot& l = fin.lot;
  c.sortie << fmt::format("Lot {} : {} fichiers, {}, destination {}\n", l.Nom, l.NbFichiers,
                          scan::TailleLisible(l.Taille), l.Destination)
           << "Ce lot n'est pas validé. Rien ne bougera avant « sorvane valider ».\n"
           << std::flush;
  return {};
}

// Both names go to the driver as typed, and its error is what refuses the command.
Fin cmdValider(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("valider");
  std::string& index = drapeauIndex(d);
  std::string& lot = d.texte("lot", "", "nom du lot");
  std::string& qui = d.texte("qui", "", "qui valide");
  bool& test = drapeauTest(d);
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));

  auto s = ouvrirMode(c, index, test);
  if (!s) return erreur(s.error());
  FermetureIndex fermeture{**s};
  pilote::FinLot fin = pilote::ValiderLot(**s, lot, qui);
  if (!fin.erreur) return erreur(fin.erreur.error());
  c.sortie << fmt::format("Lot {} validé par {} : {} fichiers.\n", fin.lot.Nom, qui, fin.lot.NbFichiers)
           << std::flush;
  return {};
}

Fin cmdArchiver(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("archiver");
  std::string& index = drapeauIndex(d);
  std::string& lot = d.texte("lot", "", "nom du lot");
  std::string& racine = d.texte("racine", "", "racine du partage (pour garder l'arborescence)");
  bool& blanc = d.booleen("blanc", false, "dire ce qui serait fait, sans rien déplacer");
  bool& marqueur = d.booleen("marqueur", true, "laisser un fichier texte à la place de l'original");
  bool& empreintes = d.booleen("empreintes", true,
                               "calculer l'empreinte de chaque fichier (une lecture de plus quand la destination est "
                               "sur le même volume ; --empreintes=false pour s'en passer)");
  bool& test = drapeauTest(d);
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));
  // Checked before ouvrirMode, so that a command without a lot leaves no index file behind.
  if (lot.empty()) return erreur(Erreur("--lot est obligatoire"));

  auto s = ouvrirMode(c, index, test);
  if (!s) return erreur(s.error());
  FermetureIndex fermeture{**s};
  // Markers and hashes are on unless the command line turns them off, whereas the dry run has to
  // be asked for.
  pilote::OptionsArchiverLot o;
  o.Lot = lot;
  o.Racine = racine;
  o.Blanc = blanc;
  o.Marqueur = marqueur;
  o.Empreintes = empreintes;
  auto progres = [&c](const taches::Avancement& a) { avancement(c, "  {} fichiers · {}", a.Fait, a.Detail); };
  // A default stop_token has no source behind it, so no stop is ever requested: the run ends by
  // itself or on an error.
  pilote::FinArchivage fin = pilote::Archiver(std::stop_token{}, **s, progres, o);
  // Ends the progress display before the error test, so that neither the error nor the report is
  // written while it is still open.
  finAvancement(c);
  if (!fin.erreur) return erreur(fin.erreur.error());
  // A dry run goes through the same driver call and the same report; only the heading changes.
  // Refused files are listed after it and do not make the command fail.
  c.sortie << archive::Bilan(blanc ? "À déplacer" : "Déplacés", true, fin.bilan) << '\n';
  refus(c, fin.bilan);
  return {};
}

// Like cmdArchiver, it insists on a lot before opening anything. An empty racine is accepted and
// passed on as it is, since the driver can work from the lot.
Fin cmdRestaurer(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("restaurer");
  std::string& index = drapeauIndex(d);
  std::string& lot = d.texte("lot", "", "nom du lot");
  std::string& racine = d.texte("racine", "", "racine du partage (déduite du lot si vide)");
  std::string& qui = d.texte("qui", "", "qui demande la restitution");
  bool& test = drapeauTest(d);
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));
  if (lot.empty()) return erreur(Erreur("--lot est obligatoire"));

  auto s = ouvrirMode(c, index, test);
  if (!s) return erreur(s.error());
  FermetureIndex fermeture{**s};
  auto progres = [&c](const taches::Avancement& a) { avancement(c, "  {} fichiers sur {}", a.Fait, a.Total); };
  pilote::FinArchivage fin = pilote::RestaurerVers(std::stop_token{}, **s, lot, qui, racine, progres);
  finAvancement(c);
  if (!fin.erreur) return erreur(fin.erreur.error());
  c.sortie << archive::Bilan("Restitués", false, fin.bilan) << '\n';
  refus(c, fin.bilan);
  return {};
}

// The intact count is printed even when it is 0, unlike the others, so the report is never blank.
void imprimerVerification(Contexte& c, const pilote::ResultatVerification& r) {
  std::ostream& o = c.sortie;
  o << "  " << nombre(r.Intacts) << " intacts\n";
  // Files without a recorded hash are neither intact nor a problem: they get their own line but
  // stay out of the total of unlisted problems computed below.
  if (r.SansEmpreinte > 0)
    o << "  " << nombre(r.SansEmpreinte)
      << " présents mais sans empreinte enregistrée : leur intégrité n'est pas vérifiable\n";
  if (r.Revenus > 0) o << "  " << nombre(r.Revenus) << " revenus à leur place d'origine (plus à l'archive)\n";
  if (r.EnSuspens > 0)
    o << "  " << nombre(r.EnSuspens) << " déplacements interrompus, en attente de reprise — relancez l'opération\n";
  if (r.Manquants > 0) o << "  " << nombre(r.Manquants) << " MANQUANTS — ils ne sont plus à l'emplacement d'archive\n";
  if (r.Abimes > 0) o << "  " << nombre(r.Abimes) << " ABÎMÉS — leur contenu a changé depuis le dépôt\n";
  for (const auto& m : r.Messages) o << "  " << m << '\n';
  // Every problem that has a message (missing, damaged, returned, pending) but is not listed.
  const std::int64_t autres =
      r.Manquants + r.Abimes + r.Revenus + r.EnSuspens - static_cast<std::int64_t>(r.Messages.size());
  // With 3 missing, 1 damaged and 4 messages, 3 + 1 - 4 = 0 and the line is left out; with 2
  // messages it would announce 2 others.
  if (autres > 0) o << "  … et " << autres << " autres.\n";
  // Flushed so that the report is out before the error cmdVerifier may return after it.
  o << '\n' << std::flush;
}

// The lot is optional here, as it only narrows the check, so an empty name goes to the driver
// instead of being refused.
Fin cmdVerifier(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("verifier");
  std::string& index = drapeauIndex(d);
  std::string& lot = d.texte("lot", "", "ne vérifier qu'un lot");
  bool& empreintes = d.booleen("empreintes", true, "recalculer l'empreinte de chaque fichier (lecture complète)");
  bool& test = drapeauTest(d);
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));

  auto s = ouvrirMode(c, index, test);
  if (!s) return erreur(s.error());
  FermetureIndex fermeture{**s};
  auto progres = [&c](const taches::Avancement& a) { avancement(c, "  {} fichiers sur {}", a.Fait, a.Total); };
  pilote::FinVerification fin = pilote::Verifier(std::stop_token{}, **s, lot, empreintes, progres);
  finAvancement(c);
  if (!fin.erreur) return erreur(fin.erreur.error());

  const pilote::ResultatVerification& r = fin.resultat;
  imprimerVerification(c, r);
  // The report is printed first in either case. Only missing or damaged files make the command
  // fail: 3 and 1 give an error about 4 files, while returned, pending or unhashed files alone
  // still end in success.
  if (const std::int64_t graves = r.Manquants + r.Abimes; graves > 0)
    return erreur(Erreur(fmt::format("{} fichier(s) d'archive manquant(s) ou abîmé(s)", graves)));
  return {};
}

}  // namespace sorvane::cmd
