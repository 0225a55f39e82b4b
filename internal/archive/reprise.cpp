/*
 * Settles interrupted moves by comparing what sits at the departure and at the arrival. Reprendre
 * walks the open intents in order and sorts the text returned by reprendreUne, so the exact words
 * "abandon", "archivé" and "restitué" are a contract between the two. reprendreUne clears the
 * partial copy, then lets presence and hashes decide, and passes a finished move to finirArchivage
 * or finirRestitution. Those try the manifest or returns line before closing the intent: a stop in
 * between leaves the intent open, and the lookup through csvContient keeps the next resume from
 * writing the line again.
 */
#include "archive/reprise.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/chemins.h"
#include "archive/deplacement.h"
#include "archive/operations.h"
#include "plateforme/fichier.h"

namespace sorvane::archive {

namespace {

// When the index has no record, one is rebuilt from the intent; size and date keep their defaults
// because the intent does not carry them.
model::Fichier fiche(const std::optional<model::Fichier>& f, const model::Intention& i) {
  if (f) return *f;
  model::Fichier r;
  r.ID = i.FichierID;
  r.Chemin = i.De;
  r.Nom = nomDe(i.De);
  r.LotID = i.LotID;
  return r;
}

// The text is kept even when the closing failed, so Reprendre still counts the outcome before it
// stops on the error.
Issue avec(std::string texte, Resultat<void> r) {
  Issue s{std::move(texte), {}};
  if (!r) s.erreur = r.error();
  return s;
}

// Reads the ";" lines of a file with lenient quoting; a line that does not
// parse gives nullopt.
std::vector<std::optional<std::vector<std::string>>> lignesCSV(std::string_view s) {
  std::vector<std::optional<std::vector<std::string>>> lignes;
  std::size_t i = 0;
  // The end is tested before a line starts, so "a\n" gives one line and not a second empty one.
  while (i < s.size()) {
    std::vector<std::string> cellules;
    bool valide = true;
    for (;;) {
      std::string c;
      // A quote is special only as the first character of a cell; in a"b it is plain text.
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool ferme = false;
        while (i < s.size()) {
          if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') { c += '"'; i += 2; continue; }
            ++i;
            ferme = true;
            break;
          }
          c += s[i++];
        }
        // An unclosed quote, or text after the closing one as in "a"x, spoils the whole line.
        // Reading still goes on to the line's end so that the next line starts in the right place.
        if (!ferme || (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '\r')) valide = false;
      }
      while (i < s.size() && s[i] != ';' && s[i] != '\n') {
        // Drops a CR that stands before an LF or ends the text, and keeps one in the middle of a
        // cell.
        if (s[i] != '\r' || (i + 1 < s.size() && s[i + 1] != '\n')) c += s[i];
        ++i;
      }
      cellules.push_back(std::move(c));
      if (i < s.size() && s[i] == ';') { ++i; continue; }
      if (i < s.size()) ++i;  // the LF
      break;
    }
    if (valide) lignes.emplace_back(std::move(cellules));
    else lignes.emplace_back(std::nullopt);
  }
  return lignes;
}

// Whether the file found alone at the target may be taken for the moved file.
bool arriveeAttendue(const std::string& h, const std::optional<model::Fichier>& f, const model::Intention& i) {
  // Recorded hashes decide alone when there are any; size and date are not consulted then.
  if (!i.Empreinte.empty() || !i.EmpreinteCopie.empty()) return h == i.Empreinte || h == i.EmpreinteCopie;
  if (!f) return true;
  // The weaker proof: same size and same modification second. A failed Statx counts as no match.
  auto m = plateforme::Statx(AT_FDCWD, i.Vers);
  return m && m->taille == f->Taille && m->modifie.sec == f->Modifie;
}

}  // namespace

// Octets adds recorded sizes, so a file the index had forgotten raises Nombre by one and Octets by
// 0.
Reprise::Terminees_ Reprise::Terminees(const std::string& sens, std::int64_t lot) const {
  Terminees_ t;
  for (const auto& f : Faits) {
    if (f.Sens != sens || f.LotID != lot) continue;
    t.Fichiers.push_back(f.FichierID);
    ++t.Nombre;
    t.Octets += f.Octets;
  }
  return t;
}

// A Statx that fails for whatever reason reads as absent.
bool present(const std::string& chemin) {
  auto m = plateforme::Statx(AT_FDCWD, chemin);
  return m && m->fichier();
}

Resultat<bool> csvContient(const std::string& chemin, const std::string& reference, int colonne,
                           const std::string& valeur) {
  int fd = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No file means no line was written yet, which is an answer and not a failure. Other errors go
    // up, so that an unreadable file is not mistaken for one without the line.
    if (errno == ENOENT) return false;
    return echecSysteme(errno, "open " + chemin);
  }
  plateforme::Descripteur garde(fd);
  std::string s;
  char tampon[65536];
  for (;;) {
    ssize_t n = ::read(fd, tampon, sizeof tampon);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return echecSysteme(errno, "read " + chemin);
    if (n == 0) break;
    s.append(tampon, static_cast<std::size_t>(n));
  }
  std::string_view v(s);
  // With the byte order mark left in, the first cell of the file would never equal its reference.
  if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
  for (const auto& l : lignesCSV(v)) {
    if (!l || l->empty() || (*l)[0] != reference) continue;
    if (colonne < 0) return true;
    // A line too short for the column is no match. The search goes on after a mismatch because one
    // reference can have several lines, one per lot for instance.
    if (static_cast<std::size_t>(colonne) < l->size() && (*l)[static_cast<std::size_t>(colonne)] == valeur) return true;
  }
  return false;
}

Resultat<void> finirArchivage(const Journaliseur& j, const std::optional<model::Fichier>& f,
                              const std::string& h, const model::Intention& i, Env* env) {
  model::Fichier fi = fiche(f, i);
  fi.Chemin = i.De;
  if (i.Marqueur) ecrireMarqueur(i.Vers, i.LotNom, i.Securite, fi);
  if (!i.Destination.empty()) {
    const std::string manifeste = cheminManifeste(i.Destination, i.LotNom);
    auto deja = csvContient(manifeste, reference(fi.ID), -1, "");
    if (!deja) return echec(Erreur::enveloppe("manifeste d'archive", deja.error()));
    if (!*deja) {
      auto m = ouvrirManifeste(i.Destination, i.LotNom, envDe(env));
      if (!m) return echec(Erreur::enveloppe("manifeste d'archive", m.error()));
      auto a = (*m)->ajouter(i.Vers, h, i.LotNom, i.Qui, fi);
      // Closed before either result is looked at, so a failed ajouter does not leave the manifest
      // open; its error is reported ahead of the closing one.
      auto c = (*m)->fermer();
      if (!a) return echec(Erreur::enveloppe("manifeste d'archive", a.error()));
      if (!c) return echec(Erreur::enveloppe("manifeste d'archive", c.error()));
    }
  }
  return j.TerminerArchivage(i.ID, fi.ID, h);
}

Resultat<void> finirRestitution(const Journaliseur& j, const std::optional<model::Fichier>& f, bool reprise,
                                Retours* retours, const model::Intention& i) {
  model::Fichier fi = fiche(f, i);
  fi.Chemin = i.Vers;
  fi.LotID = i.LotID;
  retirerMarqueur(i.Vers, fi.ID);
  bool trouve = false;
  if (reprise && !i.Destination.empty()) {
    // The lot is compared too, since a file restored from lot 12 and later from lot 13 needs two
    // lines. A failed lookup counts as not found and the line is tried.
    auto c = csvContient(cheminRetours(i.Destination), reference(fi.ID), 4, std::to_string(i.LotID));
    trouve = c && *c;
  }
  if (!trouve && !i.Destination.empty()) {
    std::optional<Retours> propre;
    Retours* r = retours;
    // The caller's Retours serves only its own destination; otherwise one is opened here and
    // closed after the note.
    if (!r || r->Destination != i.Destination) r = &propre.emplace(i.Destination);
    auto n = r->noter(i.De, i.Qui, fi);
    if (propre) (void)propre->fermer();
    // The file is already back, so a line that could not be written goes to the journal and the
    // intent is still closed.
    if (!n) {
      model::EntreeJournal e;
      e.Quoi = "retour_non_note";
      e.FichierID = fi.ID;
      e.LotID = i.LotID;
      e.Qui = i.Qui;
      e.Detail = "fichier rendu, mais le journal des retours de l'archive n'a pas pu être écrit : " +
                 n.error().message();
      e.Avant = i.De;
      e.Apres = i.Vers;
      (void)j.Journaliser(e);
    }
  }
  return j.TerminerRestitution(i.ID, fi.ID);
}

Issue reprendreUne(const Journaliseur& j, const std::optional<model::Fichier>& f, Retours* retours,
                   const model::Intention& i, Env* e) {
  Env& env = envDe(e);
  const std::string partiel = cheminPartiel(i.Vers, i.Partiel.empty() ? std::to_string(i.ID) : i.Partiel);
  // ENOENT is the usual case, no partial copy left. Another failure leaves the intent open before
  // the two places are even looked at.
  if (auto r = retirerCopie(partiel, env); !r && r.error().numeroSysteme() != ENOENT)
    return {"copie provisoire impossible à retirer (" + partiel + ") : " + r.error().message(), {}};
  const bool src = present(i.De), dst = present(i.Vers);
  if (src && !dst) return avec("abandon", j.AbandonnerIntention(i.ID, "rien n'avait bougé"));
  if (!dst) return {"introuvable à " + i.De + " comme à " + i.Vers, {}};
  auto h = env.Empreinte(i.Vers);
  if (!h) return {"arrivée illisible : " + h.error().message(), {}};
  // Applies only while the departure still exists. Without it the arrival may be the sole copy,
  // and arriveeAttendue decides further down.
  if (!i.Empreinte.empty() && *h != i.Empreinte && src)
    return avec("abandon", j.AbandonnerIntention(i.ID, "un autre fichier occupe " + i.Vers));
  if (src) {
    auto hs = env.Empreinte(i.De);
    if (!hs) return {"départ illisible : " + hs.error().message(), {}};
    if (*hs != *h) {
      // The arrival has the hash recorded for the copy, so it is our own copy and the original
      // changed after it. Only then may the arrival be removed; otherwise it belongs to someone
      // else and stays.
      if (i.Sens == "archivage" && !i.EmpreinteCopie.empty() && i.EmpreinteCopie == *h) {
        if (auto r = retirerCopie(i.Vers, env); !r)
          return {"copie d'un original modifié impossible à retirer : " + r.error().message(), {}};
        synchroniserDossier(dossierDe(i.Vers), env);
        // The file is set aside before the intent is abandoned: if this fails, the intent stays
        // open and the next resume sees it again.
        auto e = j.Ecarter(i.FichierID,
                           "Modifié pendant l'archivage : l'archivage de ce fichier a été annulé, il attend une "
                           "décision.",
                           false);
        if (!e) return {"abandon", e.error()};
        return avec("abandon", j.AbandonnerIntention(i.ID, "l'original a changé depuis la copie : copie retirée"));
      }
      return avec("abandon", j.AbandonnerIntention(i.ID, "un autre fichier porte le nom " + i.Vers));
    }
    // Reached only when both places hold the same hash, so deleting the departure loses no
    // content.
    if (auto r = effacerOriginal(i.De, env); !r) return {r.error().message(), {}};
    synchroniserDossier(dossierDe(i.De), env);
  } else if (!arriveeAttendue(*h, f, i)) {
    return {"le fichier arrivé à " + i.Vers + " n'a pas l'empreinte attendue", {}};
  }
  if (i.Sens == "restitution") return avec("restitué", finirRestitution(j, f, true, retours, i));
  return avec("archivé", finirArchivage(j, f, *h, i, &env));
}

Reprise Reprendre(const Repreneur& r, std::optional<Erreur>& erreur) {
  Reprise res;
  erreur.reset();
  // Returns before the intents are read, so a test copy touches neither index nor disk.
  if (auto* sonde = dynamic_cast<const SondeTest*>(&r); sonde && sonde->EstTest()) return res;
  auto ouvertes = r.IntentionsOuvertes();
  if (!ouvertes) {
    erreur = ouvertes.error();
    return res;
  }
  for (const auto& i : *ouvertes) {
    auto f = r.FichierParID(i.FichierID);
    if (!f) {
      erreur = f.error();
      break;
    }
    auto issue = reprendreUne(r, *f, nullptr, i);
    if (issue.texte == "abandon") ++res.Abandonnees;
    else if (issue.texte == "archivé" || issue.texte == "restitué")
      res.Faits.push_back({i.Sens, i.LotID, i.FichierID, *f ? (*f)->Taille : 0});
    else res.Messages.push_back(nomDe(i.De) + " : " + issue.texte);
    // Checked after the sorting above, so the intent that failed is already in the result when the
    // loop stops.
    if (issue.erreur) {
      erreur = issue.erreur;
      break;
    }
  }
  return res;
}

}  // namespace sorvane::archive
