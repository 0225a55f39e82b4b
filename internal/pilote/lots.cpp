// The road of a lot under the index lock: its creation from the files decided
// "archiver", its validation, the archiving and restoring runs page by page, the
// check of the archived copies, and the manual decisions of the console.
#include <set>

#include <fmt/format.h>

#include "archive/chemins.h"
#include "archive/deplacement.h"
#include "archive/lots.h"
#include "archive/manifeste.h"
#include "canon/canon.h"
#include "pilote/pilote.h"
#include "protection/protection.h"
#include "texte/texte.h"

namespace sorvane::pilote {

namespace {

// The files read from the index at a time.
constexpr int kPage = 1000;
// The refusal messages an archiving or restoring run keeps.
constexpr std::size_t kMessagesBilan = 50;
// The problems a verification keeps.
constexpr std::size_t kMessagesVerification = 30;

constexpr const char* kRaisonChange =
    "Modifié, renommé ou déplacé depuis la validation du lot : il n'est pas parti et repasse par la qualification.";

bool arrete(const std::stop_token& t) { return t.stop_possible() && t.stop_requested(); }

// "lot %s introuvable", the lookup's failure kept below it.
Erreur introuvable(const std::string& nom, const Erreur& cause) {
  return Erreur::avecCause(fmt::format("lot {} introuvable", nom), cause);
}

// The lot's folder under its destination, named from the lot when none was recorded.
std::string dossierDuLot(const model::Lot& l) { return l.Dossier.empty() ? archive::DossierDuLot(l.Nom) : l.Dossier; }

// The file name of the lot's manifest, which the manifest's folder holds.
std::string nomDuManifeste(const std::string& destination, const std::string& lot) {
  return archive::nomDe(archive::cheminManifeste(destination, lot));
}

// The existing lot at the same destination whose folder or manifest would be
// this new lot's, without regard to case (archives may be read from Windows).
const model::Lot* voisin(const std::vector<model::Lot>& lots, const std::string& nom, const std::string& destination) {
  const std::string dossier = texte::minuscules(archive::DossierDuLot(nom));
  const std::string manifeste = texte::minuscules(nomDuManifeste(destination, nom));
  for (const auto& l : lots) {
    if (l.Destination != destination && !canon::Meme(l.Destination, destination)) continue;
    if (texte::minuscules(dossierDuLot(l)) == dossier ||
        texte::minuscules(nomDuManifeste(l.Destination, l.Nom)) == manifeste)
      return &l;
  }
  return nullptr;
}

// Adds the messages of one part of a run while fewer than the limit are kept.
void garder(std::vector<std::string>& messages, const std::vector<std::string>& nouveaux, std::size_t limite) {
  for (const auto& m : nouveaux) {
    if (messages.size() >= limite) return;
    messages.push_back(m);
  }
}

// Adds one mover call's counts and messages to the run's.
void ajouter(archive::BilanArchivage& run, const archive::BilanArchivage& page) {
  run.Deplaces += page.Deplaces;
  run.Octets += page.Octets;
  run.Refuses += page.Refuses;
  run.Simules += page.Simules;
  garder(run.Messages, page.Messages, kMessagesBilan);
}

// What the resumption finished for the lot in that direction: counted as moved,
// its messages as refusals; gives the files it moved.
std::set<std::int64_t> compterReprise(archive::BilanArchivage& b, const archive::Reprise& r, const std::string& sens,
                                      std::int64_t lot) {
  auto t = r.Terminees(sens, lot);
  b.Deplaces += t.Nombre;
  b.Octets += t.Octets;
  garder(b.Messages, r.Messages, kMessagesBilan);
  b.Refuses += static_cast<std::int64_t>(r.Messages.size());
  return {t.Fichiers.begin(), t.Fichiers.end()};
}

void rapporter(const Rapporteur& rapporteur, std::string_view phase, std::int64_t fait, std::int64_t total,
               std::string detail = {}) {
  if (!rapporteur) return;
  taches::Avancement a;
  a.Phase = phase;
  a.Fait = fait;
  a.Total = total;
  a.Detail = std::move(detail);
  rapporteur(a);
}

// What a run keeps across its pages, handed to the mover through its
// options: the erased files' last closes and the pages' records.
struct Suite {
  archive::FermeturesDifferees fermetures;
  archive::Clotures clotures;
  explicit Suite(archive::OptionsArchivage& o) {
    o.Fermetures = &fermetures;
    o.Clotures = &clotures;
  }
};

// Ends a run's page records: what they finished joins the run's counts; gives their first failure.
std::optional<Erreur> finirClotures(archive::Clotures& c, archive::BilanArchivage& b) {
  auto e = c.finir();
  const archive::BilanArchivage faits = c.bilan();
  b.Deplaces += faits.Deplaces;
  b.Octets += faits.Octets;
  return e;
}

// The end of a page: the progress said with what the pages' records finished
// so far, which go on meanwhile; gives the failure that stops the run, the
// page's own first. Nothing said while no move is counted yet and records are
// still to come: a count of zero would belie the moves those records finish.
std::optional<Erreur> finDePage(const archive::Clotures& c, const archive::BilanArchivage& b,
                                const Rapporteur& rapporteur, std::string_view phase, std::int64_t total,
                                std::optional<Erreur> erreur) {
  const archive::BilanArchivage faits = c.bilan();
  const std::int64_t comptes = b.Deplaces + b.Simules + faits.Deplaces;
  if (comptes > 0 || !c.enSuspens())
    rapporter(rapporteur, phase, comptes, total, scan::TailleLisible(b.Octets + faits.Octets));
  if (erreur) return erreur;
  return c.erreur();
}

// The end of a run: the records left are run, and the last progress counts
// them; gives their failure.
std::optional<Erreur> finDeRun(archive::Clotures& c, archive::BilanArchivage& b, const Rapporteur& rapporteur,
                               std::string_view phase, std::int64_t total) {
  if (auto e = finirClotures(c, b)) return e;
  if (c.bilan().Deplaces > 0)
    rapporter(rapporteur, phase, b.Deplaces + b.Simules, total, scan::TailleLisible(b.Octets));
  return std::nullopt;
}

}  // namespace

// ---- The tracking seam ----------------------------------------------------------

archive::Connaissance suivi::Connu(std::int64_t fichier) {
  auto [jeton, securite] = s_.Connu(fichier);
  return {std::move(jeton), std::move(securite)};
}

Resultat<void> suivi::EcrireJeton(const std::string& chemin, const std::string& jeton) {
  return scan::EcrireJeton(chemin, jeton);
}

Resultat<std::string> suivi::LireJeton(const std::string& chemin) { return scan::LireJeton(chemin); }

Resultat<void> suivi::EcrireJetonSur(int fd, const std::string& chemin, const std::string& jeton) {
  return scan::EcrireJetonSur(fd, chemin, jeton, nullptr);
}

Resultat<std::string> suivi::LireJetonDe(int fd, const std::string&) { return scan::LireJetonDe(fd); }

// ---- Creation and validation ------------------------------------------------------

FinLot CreerLot(const store::Store& s, const std::string& nom, const std::string& destination) {
  FinLot fin;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    return fin;
  };
  if (nom.empty() || destination.empty()) return echouer(Erreur("le nom et la destination sont obligatoires"));
  auto tenue = tenirEtReprendre(s, "création du lot " + nom);
  if (!tenue) return echouer(tenue.error());

  const std::string dossier = protection::Destination(canon::Canonique(destination));
  auto lots = s.Lots();
  if (!lots) return echouer(Erreur::enveloppe("lecture des lots", lots.error()));
  for (const auto& l : *lots)
    if (l.Nom == nom) return echouer(Erreur(fmt::format("le lot {} existe déjà", nom)));
  if (const model::Lot* l = voisin(*lots, nom, dossier))
    return echouer(Erreur(fmt::format(
        "le lot {} partagerait le dossier ou le bordereau du lot {} : choisissez un autre nom", nom, l->Nom)));

  if (!s.EstTest()) {
    auto p = protection::Preparer(dossier);
    if (p.erreur) return echouer(Erreur::enveloppe(fmt::format("destination d'archive {}", dossier), *p.erreur));
  }
  auto lot = s.CreerLot(nom, dossier);
  if (!lot) return echouer(Erreur::enveloppe(fmt::format("enregistrement du lot {}", nom), lot.error()));
  fin.lot = std::move(*lot);
  fin.lot.Dossier = archive::DossierDuLot(nom);
  if (auto r = s.OrganiserLot(fin.lot.ID, fin.lot.Dossier); !r)
    return echouer(Erreur::enveloppe(fmt::format("classement du lot {} dans {}", nom, fin.lot.Dossier), r.error()));
  fin.cree = true;

  model::EntreeJournal e;
  e.Quoi = "lot";
  e.LotID = fin.lot.ID;
  e.Detail = fmt::format("{} fichiers, {}", fin.lot.NbFichiers, scan::TailleLisible(fin.lot.Taille));
  fin.erreur = s.Journaliser(e);
  (void)s.TronquerWal();
  return fin;
}

FinLot ValiderLot(const store::Store& s, const std::string& nom, const std::string& qui) {
  FinLot fin;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    return fin;
  };
  if (nom.empty() || qui.empty()) return echouer(Erreur("le lot et le nom du valideur sont obligatoires"));
  auto tenue = tenirEtReprendre(s, "validation du lot " + nom);
  if (!tenue) return echouer(tenue.error());
  auto lot = s.LotParNom(nom);
  if (!lot) return echouer(introuvable(nom, lot.error()));
  fin.lot = std::move(*lot);
  if (auto r = s.ValiderLot(fin.lot.ID, qui); !r)
    return echouer(Erreur::enveloppe(fmt::format("validation du lot {}", nom), r.error()));
  fin.valide = true;
  model::EntreeJournal e;
  e.Quoi = "validation";
  e.LotID = fin.lot.ID;
  e.Qui = qui;
  fin.erreur = s.Journaliser(e);
  (void)s.TronquerWal();
  return fin;
}

// ---- Archiving and restoring ------------------------------------------------------

FinArchivage Archiver(std::stop_token contexte, const store::Store& s, const Rapporteur& rapporteur,
                      const OptionsArchiverLot& o) {
  FinArchivage fin;
  archive::BilanArchivage& b = fin.bilan;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    (void)s.TronquerWal();
    return fin;
  };
  auto tenue = tenirEtReprendre(s, "archivage du lot " + o.Lot);
  if (!tenue) {
    fin.erreur = echec(tenue.error());
    return fin;
  }
  auto lu = s.LotParNom(o.Lot);
  if (!lu) return echouer(introuvable(o.Lot, lu.error()));
  const model::Lot lot = std::move(*lu);
  if (lot.Valide == 0 && !o.Blanc) return echouer(Erreur(fmt::format("lot {} non validé", o.Lot)));

  std::string racine;
  if (o.Racine.empty()) {
    auto r = s.RacineDuLot(lot.ID);
    if (!r) return echouer(Erreur::enveloppe(fmt::format("racine du lot {}", o.Lot), r.error()));
    racine = std::move(*r);
  } else {
    racine = canon::Canonique(o.Racine);
    if (!o.Blanc)
      if (auto r = s.PoserRacineDuLot(lot.ID, racine); !r)
        return echouer(Erreur::enveloppe(fmt::format("racine {} du lot {}", racine, o.Lot), r.error()));
  }

  const std::set<std::int64_t> repris = compterReprise(b, tenue->Reprise, "archivage", lot.ID);

  suivi seam(s);
  archive::OptionsArchivage options;
  options.Destination = lot.Destination;
  options.DossierLot = dossierDuLot(lot);
  options.Racine = racine;
  options.Qui = lot.ValidePar;
  options.Marqueur = o.Marqueur;
  options.Blanc = o.Blanc;
  options.Empreintes = o.Empreintes;
  options.Suivi = &seam;
  options.Contexte = contexte;
  const bool simuler = s.EstTest() && !o.Blanc;
  // Each page's records run beside the next page's moves; those left are
  // run before the run returns, whatever ends it.
  Suite suite(options);
  archive::Clotures& clotures = suite.clotures;
  auto arreter = [&](Erreur e) {
    (void)finirClotures(clotures, b);
    return echouer(std::move(e));
  };

  for (std::int64_t apres = 0;;) {
    if (arrete(contexte)) break;
    auto page = s.FichiersDuLotPage(lot.ID, apres, kPage);
    if (!page) return arreter(Erreur::enveloppe(fmt::format("lecture des fichiers du lot {}", lot.Nom), page.error()));
    if (page->empty()) break;
    apres = page->back().ID;

    std::vector<model::Fichier> partants;
    for (auto& f : *page) {
      if (f.Etat_ != model::EtatArchive)
        partants.push_back(std::move(f));
      else if (!repris.contains(f.ID))
        ++b.DejaFaits;
    }
    if (!o.Blanc) {
      std::vector<model::Fichier> inchanges;
      for (auto& f : partants) {
        if (!archive::Change(f)) {
          inchanges.push_back(std::move(f));
          continue;
        }
        if (auto r = s.Ecarter(f.ID, kRaisonChange, true); !r)
          return arreter(Erreur::enveloppe("mise à l'écart de " + f.Chemin, r.error()));
        ++b.Refuses;
        if (b.Messages.size() < kMessagesBilan)
          b.Messages.push_back(f.Chemin + " : modifié depuis la validation, il repasse par la qualification");
      }
      partants = std::move(inchanges);
    }

    std::optional<Erreur> erreur;
    if (!partants.empty())  // a page with nothing left to move opens no manifest
      ajouter(b, simuler ? archive::SimulerArchivage(partants, s, lot, options, erreur)
                         : archive::Archiver(partants, s, lot, options, erreur));
    if (auto e = finDePage(clotures, b, rapporteur, "Archivage", lot.NbFichiers, std::move(erreur))) return arreter(*e);
  }
  if (auto e = finDeRun(clotures, b, rapporteur, "Archivage", lot.NbFichiers)) return echouer(*e);
  (void)s.TronquerWal();
  return fin;
}

FinArchivage RestaurerVers(std::stop_token contexte, const store::Store& s, const std::string& nom,
                           const std::string& qui, const std::string& racine, const Rapporteur& rapporteur) {
  FinArchivage fin;
  archive::BilanArchivage& b = fin.bilan;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    (void)s.TronquerWal();
    return fin;
  };
  auto tenue = tenirEtReprendre(s, "restitution du lot " + nom);
  if (!tenue) {
    fin.erreur = echec(tenue.error());
    return fin;
  }
  auto lu = s.LotParNom(nom);
  if (!lu) return echouer(introuvable(nom, lu.error()));
  const model::Lot lot = std::move(*lu);

  const std::set<std::int64_t> repris = compterReprise(b, tenue->Reprise, "restitution", lot.ID);

  auto enregistree = s.RacineDuLot(lot.ID);
  if (!enregistree) return echouer(Erreur::enveloppe(fmt::format("racine du lot {}", nom), enregistree.error()));
  const std::string cible = racine.empty() ? *enregistree : canon::Canonique(racine);

  suivi seam(s);
  archive::OptionsArchivage options;
  options.Destination = lot.Destination;
  options.DossierLot = dossierDuLot(lot);
  options.Racine = *enregistree;
  options.Qui = qui;
  options.Suivi = &seam;
  if (!canon::Meme(cible, *enregistree)) options.AutreRacine = cible;
  options.Contexte = contexte;
  // Each page's records run beside the next page's moves; those left are
  // run before the run returns, whatever ends it.
  Suite suite(options);
  archive::Clotures& clotures = suite.clotures;
  auto arreter = [&](Erreur e) {
    (void)finirClotures(clotures, b);
    return echouer(std::move(e));
  };

  for (std::int64_t apres = 0;;) {
    if (arrete(contexte)) break;
    auto page = s.FichiersDuLotPage(lot.ID, apres, kPage);
    if (!page) return arreter(Erreur::enveloppe(fmt::format("lecture des fichiers du lot {}", lot.Nom), page.error()));
    if (page->empty()) break;
    apres = page->back().ID;

    std::vector<model::Fichier> revenants;
    for (auto& f : *page) {
      if (f.Etat_ == model::EtatArchive)
        revenants.push_back(std::move(f));
      else if (!repris.contains(f.ID))
        ++b.DejaFaits;
    }
    std::optional<Erreur> erreur;
    if (!revenants.empty())
      ajouter(b, s.EstTest() ? archive::SimulerRestitution(revenants, s, options, erreur)
                             : archive::Restaurer(revenants, s, options, erreur));
    if (auto e = finDePage(clotures, b, rapporteur, "Restitution", lot.NbFichiers, std::move(erreur)))
      return arreter(*e);
  }
  if (auto e = finDeRun(clotures, b, rapporteur, "Restitution", lot.NbFichiers)) return echouer(*e);
  (void)s.TronquerWal();
  return fin;
}

// ---- Verification -------------------------------------------------------------------

std::string ResultatVerification::String() const {
  std::string s = "Intacts " + scan::Nombre(Intacts);
  if (SansEmpreinte >= 1) s += " · Sans empreinte " + scan::Nombre(SansEmpreinte);
  if (Revenus > 0) s += " · Revenus à leur place " + scan::Nombre(Revenus);
  if (EnSuspens > 0) s += " · Déplacement en suspens " + scan::Nombre(EnSuspens);
  if (Manquants > 0) s += " · MANQUANTS " + scan::Nombre(Manquants);
  if (Abimes > 0) s += " · ABÎMÉS " + scan::Nombre(Abimes);
  return s;
}

FinVerification Verifier(std::stop_token contexte, const store::Store& s, const std::string& nom, bool rehacher,
                         const Rapporteur& rapporteur) {
  FinVerification fin;
  ResultatVerification& res = fin.resultat;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    return fin;
  };
  auto tenue = tenirEtReprendre(s, "contrôle d'intégrité");
  if (!tenue) return echouer(tenue.error());
  auto enCours = s.FichiersEnCours();
  if (!enCours) return echouer(Erreur::enveloppe("lecture des déplacements en cours", enCours.error()));
  auto lots = s.Lots();
  if (!lots) return echouer(Erreur::enveloppe("lecture des lots", lots.error()));

  std::int64_t verifies = 0;
  for (const auto& lot : *lots) {
    if (!nom.empty() && lot.Nom != nom) continue;
    auto racine = s.RacineDuLot(lot.ID);
    if (!racine) return echouer(Erreur::enveloppe(fmt::format("racine du lot {}", lot.Nom), racine.error()));
    archive::OptionsArchivage options;
    options.Destination = lot.Destination;
    options.DossierLot = dossierDuLot(lot);
    options.Racine = *racine;
    plateforme::Dossiers dossiers;  // the copies' folders, opened once for the lot
    for (std::int64_t apres = 0;;) {
      if (arrete(contexte)) return fin;  // stopped: no journal line
      auto page = s.FichiersDuLotPage(lot.ID, apres, kPage);
      if (!page) return echouer(Erreur::enveloppe(fmt::format("lecture des fichiers du lot {}", lot.Nom), page.error()));
      if (page->empty()) break;
      apres = page->back().ID;
      for (const auto& f : *page) {
        if (f.Etat_ != model::EtatArchive) continue;
        ++verifies;
        if (s.EstTest()) {
          ++res.Intacts;
          continue;
        }
        archive::Verification v = archive::Verifier(rehacher, f, options, &dossiers);
        if (v.Code == 1)
          if (auto i = enCours->find(f.ID); i != enCours->end()) {
            v.Code = 5;
            v.Message = i->second + " interrompu(e), en attente de reprise";
          }
        switch (v.Code) {
          case 1: ++res.Manquants; break;
          case 2: ++res.Abimes; break;
          case 3: ++res.SansEmpreinte; break;
          case 4: ++res.Revenus; break;
          case 5: ++res.EnSuspens; break;
          default: ++res.Intacts; break;
        }
        if ((v.Code == 1 || v.Code == 2 || v.Code == 4 || v.Code == 5) && res.Messages.size() < kMessagesVerification)
          res.Messages.push_back(f.Nom + " : " + v.Message);
      }
      rapporter(rapporteur, "Vérification", verifies, lot.NbFichiers);
    }
  }

  model::EntreeJournal e;
  e.Quoi = "verification";
  e.Detail = fmt::format("{} intacts, {} manquants, {} abîmés, {} sans empreinte, {} revenus à leur place, {} en suspens",
                         res.Intacts, res.Manquants, res.Abimes, res.SansEmpreinte, res.Revenus, res.EnSuspens);
  fin.erreur = s.Journaliser(e);
  (void)s.TronquerWal();
  return fin;
}

// ---- Manual decisions -----------------------------------------------------------------

Resultat<std::int64_t> Decider(const store::Store& s, const std::vector<std::int64_t>& fichiers,
                               const std::string& decision, const std::string& qui) {
  auto tenue = tenirEtReprendre(s, "décision de " + qui);
  if (!tenue) return echec(tenue.error());
  return s.DeciderManuellement(fichiers, decision, qui);
}

}  // namespace sorvane::pilote
