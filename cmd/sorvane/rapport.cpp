// The "rapport" command over the audit report.
#include "rapport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "plateforme/plateforme.h"
#include "scan/scan.h"
#include "tableur/tableur.h"

namespace sorvane::cmd {

namespace {

// Creates (or empties) the file, writes one form of the report into it and closes
// it; a failure of the closing itself is not reported. A link planted at the path
// is not followed and only a regular file is emptied, since the program often runs
// as root over folders others can write to.
Resultat<void> ecrireFichier(const std::string& chemin,
                             Resultat<void> (*forme)(const rapport::Rapport&, const rapport::Sortie&),
                             const rapport::Rapport& r) {
  // A refused path ends here, before the opening could create anything.
  if (auto v = plateforme::VerifierChemin(chemin); !v) return echec("création de " + chemin, v.error());
  // O_TRUNC is left out on purpose: the content must survive until the descriptor is known to be a
  // regular file. O_NONBLOCK keeps the opening of a FIFO without a reader from hanging, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW covers the last
  // component of the path, not the directories before it.
  plateforme::Descripteur d(
      ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!d.valide()) {
    // ELOOP is what O_NOFOLLOW yields on a symbolic link, hence a message of its own.
    if (errno == ELOOP) return echec("création de " + chemin + " : lien symbolique, qui n'est pas suivi");
    return echecSysteme(errno, "création de " + chemin);
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the file examined is the very one emptied and written,
  // even if the path is replaced meanwhile.
  if (::fstat(d.fd(), &st) != 0) return echecSysteme(errno, "création de " + chemin);
  if (!S_ISREG(st.st_mode)) return echec("création de " + chemin + " : pas un fichier ordinaire");
  if (::ftruncate(d.fd(), 0) != 0) return echecSysteme(errno, "création de " + chemin);
  const int f = ::fcntl(d.fd(), F_GETFL);
  // Non-blocking mode served the opening alone; it is lifted so that the writes do not have to
  // deal with EAGAIN.
  if (f >= 0) ::fcntl(d.fd(), F_SETFL, f & ~O_NONBLOCK);
  // The form produces text piece by piece and the callback writes it out. The callback holds the
  // bare number while `d` keeps ownership, so it must not be used after this function returns.
  auto ecrit = forme(r, [fd = d.fd()](std::string_view o) { return tableur::EcrireTout(fd, o); });
  if (!ecrit) return echec("écriture de " + chemin, ecrit.error());
  return {};
}

// Prints the console summary. The labels are padded by hand so that the figures line up; a changed
// label needs its spaces recounted.
void resume(Contexte& c, const store::Resume& r) {
  auto& o = c.sortie;
  o << "\n  CE QUE CONTIENT VOTRE SERVEUR\n  ";
  // One dash for each of the 29 characters of the title above. The dash takes several bytes in
  // UTF-8, so it is repeated as a string rather than as a char.
  for (int i = 0; i < 29; ++i) o << "─";
  o << '\n';
  o << "  Fichiers analysés            " << nombre(r.NbFichiers) << '\n';
  o << "  Volume total                 " << scan::TailleLisible(r.TailleTotale) << '\n';
  // The share is a fraction: 0.42 prints as 42 %.
  o << fmt::format("  Non modifiés depuis 5 ans    {:.0f} %\n", r.PartDormante * 100);
  o << '\n';
  o << "  Proposé à l'archivage        " << nombre(r.NbArchivables) << " fichiers, "
    << scan::TailleLisible(r.TailleArchivable) << '\n';
  o << "  Données personnelles         " << nombre(r.NbSensibles) << "  (restent sur place)\n";
  o << "  Dépendants d'une application " << nombre(r.NbDependants) << "  (ne se déplacent pas seuls)\n";
  o << "  À décider                    " << nombre(r.NbADecider) << "  (sous le seuil, ou sans texte)\n";
  o << "  Sans texte exploitable       " << nombre(r.NbNonExtraits) << '\n';
  o << '\n';
  if (r.NbArchivables == 0)
    o << "  Rien n'est proposé à l'archivage. Si l'inventaire est fait, c'est que\n"
         "  les fichiers sont trop récents ou encore sous obligation de conservation.\n";
}

}  // namespace

// The caller picks where the warning goes: the rapport command gives its error stream, the service
// a string stream whose content it logs. A bad file therefore does not stop either of them.
cout::Politique politiqueCout(const std::string& chemin, std::ostream& erreurs) {
  if (chemin.empty()) return cout::ParDefaut();
  auto p = cout::Charger(chemin);
  if (p) return *p;
  erreurs << "politique de coût ignorée : " << p.error().message() << '\n' << std::flush;
  return cout::ParDefaut();
}

Resultat<void> ecrireRapport(const store::Store& s, const std::string& html, const std::string& csv,
                             const rapport::OptionsRapport& options, std::ostream& sortie) {
  // Built once, before any file is opened: both forms carry the same figures, and a failure here
  // leaves existing files untouched.
  auto r = rapport::Construire(s, options);
  if (!r) return echec(r.error());
  // Pairs each path with the function that writes its form; the order of this table is the order
  // of writing.
  const std::pair<const std::string*, Resultat<void> (*)(const rapport::Rapport&, const rapport::Sortie&)>
      formes[] = {{&html, rapport::HTML}, {&csv, rapport::CSV}};
  for (const auto& [chemin, forme] : formes) {
    // An empty path means that this form was not asked for.
    if (chemin->empty()) continue;
    // When the CSV fails, the HTML page already written stays in place.
    if (auto e = ecrireFichier(*chemin, forme, *r); !e) return e;
    sortie << "Écrit : " << *chemin << '\n' << std::flush;
  }
  return {};
}

// Has two exclusive modes: with --html or --csv it writes files, otherwise it prints the console
// summary. The client, server, entity, author and cost flags have an effect in the first mode
// alone.
Fin cmdRapport(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("rapport");
  std::string& index = d.texte("index", std::string(kIndexParDefaut), "fichier d'index");
  std::string& html = d.texte("html", "", "écrire le rapport client dans ce fichier HTML");
  std::string& csv = d.texte("csv", "", "écrire les mêmes chiffres dans ce fichier CSV");
  std::string& client = d.texte("client", "", "nom du client, tel qu'il doit figurer sur le rapport");
  std::string& serveur = d.texte("serveur", "", "nom du serveur audité");
  std::string& entite = d.texte("entite", "", "entité juridique concernée, s'il y en a plusieurs");
  std::string& auteur = d.texte("auteur", "", "qui établit le rapport");
  std::string& fichierCout = d.texte("cout", "", "fichier JSON : ce que le client paie aujourd'hui son stockage");
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));

  auto s = ouvrir(c, index);
  if (!s) return std::unexpected(Echec(s.error()));
  // Closes the index on each return below, so it must come after the check that the opening
  // succeeded.
  FermetureIndex fermeture{**s};

  if (!html.empty() || !csv.empty()) {
    rapport::OptionsRapport o;
    o.Client = client;
    o.Serveur = serveur;
    o.Entite = entite;
    o.Auteur = auteur;
    o.Cout = politiqueCout(fichierCout, c.erreurs);
    if (auto e = ecrireRapport(**s, html, csv, o, c.sortie); !e) return std::unexpected(Echec(e.error()));
    // The estimate is used here just to learn whether the current storage price is known. The hint
    // comes after the files are written, since a report without savings is still a valid result.
    if (!cout::Estimer(0, o.Cout).Connu)
      c.sortie << "\nAucune économie n'est chiffrée : le prix du stockage actuel n'est pas connu.\n"
                  "Il se lit sur la facture du client, et s'écrit dans un fichier JSON :\n"
                  "  {\"actuel_nom\":\"stockage supplémentaire Microsoft 365\",\"actuel_to_an\":2200,\n"
                  "   \"actuel_facture_au_volume\":true,\"archive_nom\":\"OVHcloud Cold Archive\",\"archive_to_an\":15.6}\n"
                  "puis : sorvane rapport --cout ce-fichier.json --html rapport.html\n"
               << std::flush;
    return {};
  }

  // Reached when no file was asked for.
  auto r = (*s)->Resumer();
  if (!r) return std::unexpected(Echec(r.error()));
  resume(c, *r);
  c.sortie << std::flush;
  return {};
}

}  // namespace sorvane::cmd
