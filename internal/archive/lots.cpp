#include "archive/lots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "archive/chemins.h"
#include "archive/deplacement.h"
#include "archive/manifeste.h"
#include "archive/operations.h"
#include "archive/reprise.h"
#include "plateforme/fichier.h"
#include "protection/protection.h"

namespace sorvane::archive {

namespace {

const char* const kNonValide = "ce lot n'a pas été validé : rien ne se déplace";
const char* const kSansDestination = "aucune destination d'archive";
const char* const kIndexDeTest = "index de test : aucun fichier n'est déplacé";
const char* const kPasDeTest = "simulation refusée : l'index n'est pas une copie de test";
const char* const kEcarte = "Modifié pendant l'archivage : l'archivage de ce fichier a été annulé, il attend une décision.";
const char* const kEcarteOccupe =
    "Fichier en cours d'utilisation : il reste à sa place, son archivage a été annulé, il attend une décision.";

bool arrete(const OptionsArchivage& o) { return o.Contexte.stop_possible() && o.Contexte.stop_requested(); }

void refuser(BilanArchivage& b, std::string message) {
  ++b.Refuses;
  b.Messages.push_back(std::move(message));
}

void compter(BilanArchivage& b, const model::Fichier& f) {
  ++b.Deplaces;
  b.Octets += f.Taille;
}

// The checks of the lot and its destination shared by archiving and its simulation.
std::optional<Erreur> verifierDestination(const OptionsArchivage& o) {
  if (auto r = VerifierPerimetre(o.Racine, o.Destination); !r) return r.error();
  if (auto p = ProblemeChemin(o.Destination); !p.empty()) return Erreur("destination d'archive inutilisable : " + p);
  // Made protected with its lot, it may have been opened to others since: links could then be planted inside.
  if (auto r = protection::VerifierExistant(o.Destination); !r)
    return Erreur::enveloppe("destination d'archive inutilisable", r.error());
  return std::nullopt;
}

std::string texteDe(const Erreur& e) { return e.message(); }

}  // namespace

bool indexDeTest(const Journaliseur& j) {
  auto* s = dynamic_cast<const SondeTest*>(&j);
  return s && s->EstTest();
}

std::string jetonDe(Suivi* suivi, std::int64_t fichier, const std::string& chemin) {
  if (!suivi) return "";
  if (auto j = suivi->LireJeton(chemin); j && !j->empty()) return *j;
  return suivi->Connu(fichier).Jeton;
}

void noterAvis(const Journaliseur& j, const std::vector<std::string>& avis, std::int64_t fichier, std::int64_t lot,
               const std::string& qui, const std::string& avant, const std::string& apres, const std::string& quoi) {
  for (const auto& a : avis) {
    model::EntreeJournal e;
    e.Quoi = quoi;
    e.FichierID = fichier;
    e.LotID = lot;
    e.Qui = qui;
    e.Detail = a;
    e.Avant = avant;
    e.Apres = apres;
    (void)j.Journaliser(e);
  }
}

bool revenuIntact(const model::Fichier& f, const std::string& chemin) {
  if (f.Empreinte.empty() || !present(chemin)) return false;
  auto h = empreinte(chemin);
  return h && *h == f.Empreinte;
}

bool Change(const model::Fichier& f) {
  if (f.Modifie == 0) return false;
  auto m = plateforme::Statx(AT_FDCWD, f.Chemin);
  if (!m) return false;
  if (m->taille != f.Taille) return true;
  return m->modifie.sec != f.Modifie;
}

Verification Verifier(bool rehacher, const model::Fichier& f, const OptionsArchivage& o) {
  auto chemin = cheminArchive(o, f);
  if (!chemin) return {1, texteDe(chemin.error())};
  struct stat st {};
  if (::stat(chemin->c_str(), &st) != 0) {
    if (revenuIntact(f, f.Chemin)) return {4, "revenu à sa place d'origine, intact"};
    return {1, "introuvable à " + *chemin};
  }
  if (f.Taille > 0 && st.st_size != f.Taille)
    return {2, fmt::format("taille {} au lieu de {}", static_cast<std::int64_t>(st.st_size), f.Taille)};
  if (f.Empreinte.empty()) return {3, "aucune empreinte enregistrée au moment de l'archivage"};
  if (rehacher) {
    auto h = empreinte(*chemin);
    if (!h) return {1, "illisible : " + h.error().message()};
    if (*h != f.Empreinte) return {2, "le contenu a changé depuis le dépôt"};
  }
  return {0, ""};
}

BilanArchivage Archiver(const std::vector<model::Fichier>& fichiers, const Journaliseur& j, const model::Lot& lot,
                        const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (!o.Blanc) {
    if (lot.Valide == 0) { erreur = Erreur(kNonValide); return b; }
    if (o.Destination.empty()) { erreur = Erreur(kSansDestination); return b; }
    if (indexDeTest(j)) { erreur = Erreur(kIndexDeTest); return b; }
  }
  if (auto e = verifierDestination(o)) { erreur = *e; return b; }
  std::unique_ptr<Manifeste> manifeste;
  if (!o.Blanc) {
    auto m = ouvrirManifeste(o.Destination, lot.Nom);
    if (!m) { erreur = Erreur::enveloppe("manifeste d'archive", m.error()); return b; }
    manifeste = std::move(*m);
  }
  auto finir = [&](std::optional<Erreur> e) {
    if (manifeste) (void)manifeste->fermer();
    if (e) erreur = std::move(e);
    return b;
  };
  for (const auto& f : fichiers) {
    if (arrete(o)) break;
    if (f.Sensible) { refuser(b, f.Chemin + " : données personnelles, non déplacé"); continue; }
    auto cible = cheminArchive(o, f);
    if (!cible) { refuser(b, texteDe(cible.error())); continue; }
    if (o.Blanc) { compter(b, f); continue; }
    auto securite = operations.LireSecurite(f.Chemin);
    if (!securite) {
      refuser(b, f.Chemin + " : droits NTFS illisibles, le fichier reste à sa place (" + securite.error().message() + ")");
      continue;
    }
    const std::string jeton = jetonDe(o.Suivi, f.ID, f.Chemin);
    model::Intention i;
    i.Sens = "archivage";
    i.FichierID = f.ID;
    i.LotID = lot.ID;
    i.LotNom = lot.Nom;
    i.De = f.Chemin;
    i.Vers = *cible;
    i.Destination = o.Destination;
    i.Qui = o.Qui;
    i.Marqueur = o.Marqueur;
    i.Securite = *securite;
    i.Partiel = jetonAuHasard();
    auto id = j.OuvrirIntention(i);
    if (!id) return finir(Erreur::enveloppe("journal", id.error()));
    i.ID = *id;
    std::vector<std::string> avis;
    ParametresDeplacement p;
    p.Securite = *securite;
    p.Droits = 0;
    p.Jeton = jeton;
    p.Suivi = o.Suivi;
    p.NoterEmpreinte = [&j, id = i.ID](const std::string& h) { return j.NoterCopie(id, h); };
    p.Avis = [&avis](const std::string& a) { avis.push_back(a); };
    std::vector<std::string> remarques;
    p.Remarque = [&remarques](const std::string& a) { remarques.push_back(a); };
    p.UnSeulNom = true;
    auto h = deplacer(f.Chemin, *cible, o.Empreintes, i.Partiel, p);
    noterAvis(j, remarques, f.ID, lot.ID, o.Qui, f.Chemin, *cible, "attribut_non_repris");
    if (!h) {
      auto issue = reprendreUne(j, f, nullptr, i);
      if (issue.erreur) return finir(issue.erreur);
      if (issue.texte == "archivé") { compter(b, f); continue; }
      const bool occupe = h.error().est(Genre::en_cours_utilisation);
      if (occupe || h.error().est(Genre::modifie_pendant_archivage))
        if (auto r = j.Ecarter(f.ID, occupe ? kEcarteOccupe : kEcarte, false); !r)
          return finir(Erreur::enveloppe("mise à l'écart de " + f.Chemin, r.error()));
      refuser(b, f.Chemin + " : " + h.error().message());
      model::EntreeJournal e;
      e.Quoi = "archivage_echec";
      e.FichierID = f.ID;
      e.LotID = lot.ID;
      e.Detail = h.error().message();
      e.Avant = f.Chemin;
      e.Apres = *cible;
      (void)j.Journaliser(e);
      continue;
    }
    if (o.Marqueur) ecrireMarqueur(*cible, lot.Nom, *securite, f);
    if (auto r = manifeste->ajouter(*cible, *h, lot.Nom, o.Qui, f); !r)
      return finir(Erreur::enveloppe("manifeste d'archive", r.error()));
    if (auto r = j.TerminerArchivage(i.ID, f.ID, *h); !r)
      return finir(Erreur::enveloppe("fin de l'archivage de " + f.Chemin, r.error()));
    noterAvis(j, avis, f.ID, lot.ID, o.Qui, f.Chemin, *cible, "proprietaire_non_repris");
    compter(b, f);
  }
  return finir(std::nullopt);
}

BilanArchivage Restaurer(const std::vector<model::Fichier>& fichiers, const Journaliseur& j,
                         const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (indexDeTest(j)) { erreur = Erreur(kIndexDeTest); return b; }
  Retours retours(o.Destination);
  auto finir = [&](std::optional<Erreur> e) {
    (void)retours.fermer();
    if (e) erreur = std::move(e);
    return b;
  };
  const std::string occupe = " : un autre fichier porte déjà ce nom, restitution refusée — rien n'est écrasé";
  for (const auto& fo : fichiers) {
    if (arrete(o)) break;
    model::Fichier f = fo;
    auto archive = cheminArchive(o, f);
    if (!archive) { refuser(b, texteDe(archive.error())); continue; }
    std::string retour = f.Chemin;
    if (!o.AutreRacine.empty()) {
      auto rel = cheminRelatif(o.Racine, f.Chemin);
      if (!rel) { refuser(b, texteDe(rel.error())); continue; }
      retour = o.AutreRacine.back() == '/' ? o.AutreRacine + *rel : o.AutreRacine + "/" + *rel;
      f.Dossier = dossierDe(retour);
    }
    struct stat st {};
    const bool copie = ::stat(archive->c_str(), &st) == 0;
    struct stat sr {};
    const bool occupee = ::lstat(retour.c_str(), &sr) == 0;
    if (!copie && !revenuIntact(f, retour)) {
      refuser(b, f.Nom + " : introuvable dans l'archive (" + *archive + ")");
      continue;
    }
    if (copie && occupee && !revenuIntact(f, retour)) { refuser(b, retour + occupe); continue; }
    if (!f.Empreinte.empty() && copie) {
      auto h = empreinte(*archive);
      if (!h) { refuser(b, f.Nom + " : archive illisible (" + h.error().message() + ")"); continue; }
      if (*h != f.Empreinte) {
        refuser(b, f.Nom + " : l'archive a été modifiée depuis son dépôt, restitution refusée");
        model::EntreeJournal e;
        e.Quoi = "restauration_refusee";
        e.FichierID = f.ID;
        e.LotID = f.LotID;
        e.Qui = o.Qui;
        e.Detail = "empreinte différente de celle enregistrée";
        e.Avant = *archive;
        e.Apres = retour;
        (void)j.Journaliser(e);
        continue;
      }
    }
    model::Intention i;
    i.Sens = "restitution";
    i.FichierID = f.ID;
    i.LotID = f.LotID;
    i.De = *archive;
    i.Vers = retour;
    i.Destination = o.Destination;
    i.Empreinte = f.Empreinte;
    i.Qui = o.Qui;
    i.Partiel = jetonAuHasard();
    auto id = j.OuvrirIntention(i);
    if (!id) return finir(Erreur::enveloppe("journal", id.error()));
    i.ID = *id;
    if (occupee) {
      auto issue = reprendreUne(j, f, &retours, i);
      if (issue.erreur) return finir(issue.erreur);
      if (issue.texte == "restitué") compter(b, f);
      else if (issue.texte == "abandon") refuser(b, retour + occupe);
      else refuser(b, retour + " : " + issue.texte);
      continue;
    }
    ParametresDeplacement p;
    if (o.Suivi) {
      auto connu = o.Suivi->Connu(f.ID);
      p.Securite = connu.Securite;
      p.Jeton = connu.Jeton;
      if (auto lu = o.Suivi->LireJeton(*archive); lu && !lu->empty()) p.Jeton = *lu;
    }
    p.Droits = 1;
    if (p.Securite.empty()) {
      if (auto s = operations.LireSecurite(*archive); s && !s->empty()) {
        p.Securite = *s;
        p.Droits = 2;
      }
    }
    std::vector<std::string> avis;
    p.Suivi = o.Suivi;
    p.NoterEmpreinte = [&j, id = i.ID](const std::string& h) { return j.NoterCopie(id, h); };
    p.Avis = [&avis](const std::string& a) { avis.push_back(a); };
    std::vector<std::string> remarques;
    p.Remarque = [&remarques](const std::string& a) { remarques.push_back(a); };
    auto h = deplacer(*archive, retour, false, i.Partiel, p);
    noterAvis(j, remarques, f.ID, f.LotID, o.Qui, *archive, retour, "attribut_non_repris");
    if (!h) {
      auto issue = reprendreUne(j, f, &retours, i);
      if (issue.erreur) return finir(issue.erreur);
      if (issue.texte == "restitué") compter(b, f);
      else refuser(b, retour + " : " + h.error().message());
      continue;
    }
    if (auto r = finirRestitution(j, f, false, &retours, i); !r)
      return finir(Erreur::enveloppe("fin de la restitution de " + retour, r.error()));
    noterAvis(j, avis, f.ID, f.LotID, o.Qui, *archive, retour, "proprietaire_non_repris");
    compter(b, f);
  }
  return finir(std::nullopt);
}

BilanArchivage SimulerArchivage(const std::vector<model::Fichier>& fichiers, const Simulateur& s,
                                const model::Lot& lot, const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (!s.EstTest()) { erreur = Erreur(kPasDeTest); return b; }
  if (lot.Valide == 0) { erreur = Erreur(kNonValide); return b; }
  if (o.Destination.empty()) { erreur = Erreur(kSansDestination); return b; }
  if (auto e = verifierDestination(o)) { erreur = *e; return b; }
  for (const auto& f : fichiers) {
    if (arrete(o)) break;
    if (f.Sensible) { refuser(b, f.Chemin + " : données personnelles, non déplacé"); continue; }
    auto cible = cheminArchive(o, f);
    if (!cible) { refuser(b, texteDe(cible.error())); continue; }
    auto m = plateforme::Statx(AT_FDCWD, f.Chemin);
    if (!m) { refuser(b, f.Chemin + " : " + m.error().message()); continue; }
    if (!m->fichier()) {
      refuser(b, f.Chemin + " : ce n'est pas un fichier ordinaire : " + nature(*m));
      continue;
    }
    std::string h;
    if (o.Empreintes) {
      auto e = empreinte(f.Chemin);
      if (!e) { refuser(b, f.Chemin + " : " + e.error().message()); continue; }
      h = *e;
    }
    if (auto r = s.SimulerArchivage(f.ID, lot.ID, o.Qui, *cible, h); !r) {
      erreur = Erreur::enveloppe("simulation de l'archivage de " + f.Chemin, r.error());
      return b;
    }
    ++b.Simules;
    b.Octets += f.Taille;
  }
  return b;
}

BilanArchivage SimulerRestitution(const std::vector<model::Fichier>& fichiers, const Simulateur& s,
                                  const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (!s.EstTest()) { erreur = Erreur(kPasDeTest); return b; }
  for (const auto& f : fichiers) {
    if (arrete(o)) break;
    if (auto r = s.SimulerRestitution(f.ID, f.LotID, o.Qui); !r) {
      erreur = Erreur::enveloppe("simulation de la restitution de " + f.Chemin, r.error());
      return b;
    }
    ++b.Simules;
    b.Octets += f.Taille;
  }
  return b;
}

}  // namespace sorvane::archive
