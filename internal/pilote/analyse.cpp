// The analysis run: the walk of a share into the index with the tracking of
// moved and vanished files, the judgement of last-access dates and the journal.
#include <optional>
#include <set>

#include "canon/canon.h"
#include "pilote/pilote.h"
#include "texte/texte.h"

namespace sorvane::pilote {

namespace {

// Files sampled to judge whether the volume keeps last-access dates.
constexpr int kEchantillonAcces = 200;

// The index's own files, and those of the test copy beside it: never
// inventoried, even when the index lies inside the walked tree.
std::set<std::string> fichiersDeLIndex(const store::Store& s) {
  std::set<std::string> r;
  auto lu = s.Chemin();
  if (!lu || lu->empty()) return r;
  const std::string& chemin = *lu;
  for (const std::string& base : {canon::Canonique(chemin), canon::Canonique(store::CheminTest(chemin))})
    for (const char* fin : {"", "-wal", "-shm", "-journal", ".verrou", ".garde"}) r.insert(base + fin);
  return r;
}

// The index's log checkpointed at the analysis's rhythm while it runs, SQLite's
// back at every end (best effort: the rhythm changes no data).
class Rythme {
 public:
  explicit Rythme(const store::Store& s) : s_(s) { pose_ = s_.RythmeAnalyse(true).has_value(); }
  Rythme(const Rythme&) = delete;
  Rythme& operator=(const Rythme&) = delete;
  ~Rythme() {
    if (pose_) (void)s_.RythmeAnalyse(false);
  }

 private:
  const store::Store& s_;
  bool pose_ = false;
};

}  // namespace

std::string ResultatAnalyse::String() const {
  std::string s = "Fichiers " + scan::Nombre(Fichiers) + " · " + scan::TailleLisible(Octets) + " · Dossiers " +
                  scan::Nombre(Dossiers);
  if (Erreurs > 0) s += " · Erreurs de lecture " + scan::Nombre(Erreurs);
  if (Suivi.Analyse > 0 && !Suivi.Premier) s += " · " + Suivi.String();
  return s;
}

FinAnalyse Analyser(std::stop_token, const store::Store& s, const Rapporteur& rapporteur, const OptionsAnalyse& o) {
  FinAnalyse fin;
  ResultatAnalyse& res = fin.resultat;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    return fin;
  };
  if (o.Racine.empty()) return echouer(Erreur("aucune racine indiquée"));

  auto verrou = tenirEtReprendre(s, "analyse de " + o.Racine);
  if (!verrou) return echouer(verrou.error());

  const std::string racine = canon::Canonique(o.Racine);
  scan::Options marche = scan::OptionsParDefaut(racine);
  marche.TailleMin = o.TailleMin;
  for (const auto& e : o.Exclus) marche.CheminsExclus.push_back(canon::Canonique(e));
  // Unread lot destinations would be walked and their archives inventoried as share files.
  auto lots = s.Lots();
  if (!lots) return echouer(Erreur::enveloppe("lecture des destinations des lots", lots.error()));
  for (const auto& l : *lots)
    if (!l.Destination.empty()) marche.CheminsExclus.push_back(canon::Canonique(l.Destination));

  bool jeton = o.Jeton;
  std::set<std::string> archivees;
  if (s.EstTest()) {
    auto origines = s.OriginesArchivees();
    if (!origines) return echouer(Erreur::enveloppe("lecture des fichiers archivés", origines.error()));
    archivees = std::move(*origines);
    jeton = false;
  }
  const std::set<std::string> propres = fichiersDeLIndex(s);
  marche.Ignorer = [&archivees, &propres](const std::string& chemin) {
    return propres.contains(chemin) || archivees.contains(chemin);
  };

  Neant neant;
  std::optional<Rythme> rythme;
  std::unique_ptr<trace::Suivi> suivi;
  scan::Ecrivain* recepteur = &neant;
  if (!o.Blanc) {
    auto commence = trace::Commencer(s, racine, jeton, o.Incremental);
    if (!commence) return echouer(Erreur::enveloppe("ouverture de l'analyse de " + racine, commence.error()));
    suivi = std::move(*commence);
    rythme.emplace(s);
    recepteur = suivi.get();
    marche.SurErreur = [&suivi](const std::string& chemin) { suivi->SurErreur(chemin); };
    marche.SurDossier = [&suivi](int fd, const std::string& dossier) { suivi->DroitsDe(fd, dossier); };
    if (o.Incremental)
      marche.Connu = [&suivi](const std::string& chemin, std::int64_t taille, std::int64_t modifie) {
        return suivi->Connu(chemin, taille, modifie);
      };
  }

  auto progres = [&](const scan::Progression& p) {
    if (!rapporteur) return;
    taches::Avancement a;
    a.Phase = "Inventaire";
    a.Fait = p.Fichiers;
    a.Detail = scan::TailleLisible(p.Octets) + " · " + std::to_string(p.Dossiers) + " dossiers";
    a.Octets = p.Octets;
    a.Dossier = texte::dossierDe(p.Courant);
    rapporteur(a);
  };
  const auto debut = std::chrono::steady_clock::now();
  scan::Bilan walk = scan::Parcourir(*recepteur, progres, marche);
  res.Duree = std::chrono::steady_clock::now() - debut;
  res.Fichiers = walk.progression.Fichiers;
  res.Dossiers = walk.progression.Dossiers;
  res.Erreurs = walk.progression.Erreurs;
  res.Octets = walk.progression.Octets;
  res.Illisibles = std::move(walk.illisibles);
  if (!walk.resultat) return echouer(Erreur::enveloppe("inventaire de " + racine, walk.resultat.error()));
  if (o.Blanc) return fin;
  // The walk's last batches committed as part of it, and the indexes a first walk left aside made again.
  if (auto r = suivi->FinirMarche(); !r) return echouer(Erreur::enveloppe("inventaire de " + racine, r.error()));

  if (rapporteur) {
    taches::Avancement a;
    a.Phase = "Inventaire";
    a.Fait = res.Fichiers;
    a.Total = res.Fichiers;
    a.Detail = "rapprochement";
    a.Octets = res.Octets;
    rapporteur(a);
  }

  const std::int64_t analyse = suivi->bilan().Analyse;
  auto echantillon = s.EchantillonAcces(analyse, kEchantillonAcces);
  if (!echantillon) return echouer(Erreur::enveloppe("échantillon des dates d'accès", echantillon.error()));
  res.AccesFiable = scan::AccesFiable(*echantillon);

  trace::Cloture cloture = suivi->Clore(res.AccesFiable);
  res.Suivi = cloture.bilan;
  if (!cloture.resultat) return echouer(Erreur::enveloppe("clôture de l'analyse de " + racine, cloture.resultat.error()));
  // The judgement reaches every row the analysis saw, merged and returned rows included.
  if (auto r = s.NoterAccesFiable(analyse, res.AccesFiable); !r)
    return echouer(Erreur::enveloppe("enregistrement de la fiabilité des dates d'accès", r.error()));

  model::EntreeJournal e;
  e.Quoi = "scan";
  e.Detail = std::to_string(res.Fichiers) + " fichiers, " + scan::TailleLisible(res.Octets) +
             ", dernier accès fiable : " + (res.AccesFiable ? "true" : "false");
  e.Avant = racine;
  if (auto r = s.Journaliser(e); !r) fin.erreur = echec("journal de l'analyse", r.error());
  rythme.reset();
  (void)s.TronquerWal();  // the log grown by the run goes back to nothing, best effort
  return fin;
}

}  // namespace sorvane::pilote
