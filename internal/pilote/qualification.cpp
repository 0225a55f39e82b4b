// The qualification run: every waiting file is read, screened for personal data,
// studied with its folder, given a nature by the chain and decided by the policy,
// batch after batch of whole folders, each batch written in a few transactions.
#include <atomic>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>

#include "dov/dov.h"
#include "folder/folder.h"
#include "pilote/pilote.h"
#include "recherche/recherche.h"
#include "qualif/qualif.h"
#include "sensitive/sensitive.h"
#include "texte/texte.h"

namespace sorvane::pilote {

namespace {

constexpr std::string_view kInventorie = model::EtatInventorie;
constexpr std::string_view kExtrait = model::EtatExtrait;

// The index as the chain's memory of earlier answers.
class MemoireIndex : public qualif::Memoire {
 public:
  explicit MemoireIndex(const store::Store& s) : s_(s) {}
  Resultat<void> EcrireMemoire(const std::vector<model::Souvenir>& l) override {
    if (l.empty()) return {};
    return s_.EcrireMemoire(l);
  }
  Resultat<std::map<std::string, model::Souvenir>> LireMemoire(const std::vector<std::string>& cles) override {
    return s_.LireMemoire(cles);
  }

 private:
  const store::Store& s_;
};

// The run's counters, shared by the preparation workers.
struct Compteurs {
  std::atomic<std::int64_t> qualifies{0}, sensibles{0}, nonExtraits{0}, echecs{0}, ibanSeul{0};
};

model::DemandeQualification demande(const model::Fichier& f, std::string extrait, std::string contexte) {
  model::DemandeQualification d;
  d.Nom = f.Nom;
  d.Extension = f.Extension;
  d.CheminRelatif = texte::dernierElement(f.Dossier);
  d.Extrait = std::move(extrait);
  d.ContexteDossier = std::move(contexte);
  d.Etiquettes = dov::Natures();
  return d;
}

// Reads and screens one file; changes the record in memory only.
void preparerFichier(model::Fichier& f, const sensitive::Detecteur& det, int extrait, Compteurs& n,
                     const rules::Politique& p) {
  // Stored paths are canonical: no link lies on their way unless the tree was
  // swapped after the analysis, and such a file is not read.
  extract::Extraction x = ExtraireSansPanique(f.Chemin, extrait, "/");
  f.Extrait = std::move(x.extrait.Texte);
  f.Extractible = x.extrait.Extractible;
  f.Lecture = x.extrait.Raison;
  if (!f.Extractible) {
    ++n.nonExtraits;
    return;
  }
  const sensitive::Verdict v = det.EstSensible(f.Extrait);
  if (!v.Sensible) return;
  if (rules::IBANSeul(v.Motifs)) {
    ++n.ibanSeul;
    if (!p.IBANSeulBloque) return;
  }
  f.Sensible = true;
  f.MotifsSensibles = v.Motifs;
  f.Extrait.clear();
  ++n.sensibles;
  const model::ReponseQualification r = dov::QualifierLocal(demande(f, "", std::string(texte::dernierElement(f.Dossier))));
  f.Etiquette = r.Etiquette;
  f.Certitude = r.Certitude;
  f.SourceNature = "local";
}

// Runs `travail(i)` for every index below n on a fixed pool of `places` threads.
void enParallele(std::size_t n, int places, const std::function<void(std::size_t)>& travail) {
  std::atomic<std::size_t> suivant{0};
  auto ouvrier = [&] {
    for (std::size_t i; (i = suivant.fetch_add(1)) < n;) travail(i);
  };
  std::vector<std::jthread> fils;
  const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(places));
  for (std::size_t j = 1; j < k; ++j) fils.emplace_back(ouvrier);
  if (k > 0) ouvrier();
}

}  // namespace

std::string dollars(double montant) {
  if (montant > 0 && montant < 0.01) return "moins de 0,01 $";
  std::string s = fmt::format("{:.2f}", montant);
  for (char& c : s)
    if (c == '.') c = ',';
  return s + " $";
}

std::string ResultatQualification::String() const {
  std::string s = "Qualifiés " + scan::Nombre(Qualifies) + " · Données personnelles " + scan::Nombre(Sensibles) +
                  " · Sans texte " + scan::Nombre(NonExtraits);
  if (Echecs > 0) s += " · Échecs " + scan::Nombre(Echecs);
  if (IbanSeul > 0) s += " · IBAN seul " + scan::Nombre(IbanSeul);
  if (Appels > 0) s += " · Appels à Dov " + scan::Nombre(Appels) + " · Coût estimé " + dollars(qualif::Dollars(Jetons));
  if (Plafond) s += " · Plafond atteint";
  return s;
}

extract::Extraction ExtraireSansPanique(const std::string& chemin, int limite, const std::string& racine) {
  try {
    return extract::Extraire(chemin, limite, racine);
  } catch (...) {
    extract::Extraction x;
    x.extrait.Raison = "lecture_impossible";
    return x;
  }
}

Resultat<std::int64_t> reprendreReportes(const store::Store& s, model::Temps date, const rules::Politique& p) {
  const rules::Duree horizon = rules::kJour * std::clamp<std::int64_t>(p.Dov.HorizonJours, 0, 73000);
  std::vector<std::int64_t> ids;
  auto r = s.NaturesReportees({"sans_enjeu", "plafond", "echec"}, [&](const std::vector<store::Reporte>& page) {
    for (const auto& x : page)
      if (!x.Fichier.Sensible && p.NatureDecide(x.Fichier, x.Dossier, date, horizon, dov::Natures()))
        ids.push_back(x.Fichier.ID);
    return Resultat<void>{};
  });
  if (!r) return std::unexpected(Erreur::enveloppe("natures à revoir", r.error()));
  if (ids.empty()) return 0;
  if (auto q = s.Requalifier(ids); !q) return std::unexpected(Erreur::enveloppe("natures à revoir", q.error()));
  return static_cast<std::int64_t>(ids.size());
}

FinQualification Qualifier(std::stop_token contexte, const store::Store& s, const Rapporteur& rapporteur,
                           OptionsQualification o) {
  FinQualification fin;
  ResultatQualification& res = fin.resultat;
  auto echouer = [&](Erreur e) {
    fin.erreur = echec(std::move(e));
    return fin;
  };

  if (o.Extrait < 1) o.Extrait = 4000;
  if (o.Parallele < 1) o.Parallele = 8;
  if (o.Groupe < 1) o.Groupe = 2000;
  if (o.Maintenant == 0) o.Maintenant = std::time(nullptr);
  if (o.Politique.SeuilCertitude == 0) o.Politique = rules::PolitiqueParDefaut();
  const rules::Politique& politique = o.Politique;
  if (auto v = politique.Valider(); !v) return echouer(v.error());

  auto verrou = tenirEtReprendre(s, "qualification");
  if (!verrou) return echouer(verrou.error());

  const sensitive::Detecteur detecteur = sensitive::Nouveau();
  dov::TestSensible test = [&detecteur, &politique](std::string_view t) {
    sensitive::Verdict v = detecteur.EstSensible(t);
    if (v.Sensible && !politique.IBANSeulBloque && rules::IBANSeul(v.Motifs)) v.Sensible = false;
    return std::make_pair(v.Sensible, v.Motifs);
  };

  qualif::Bilan bilan;
  MemoireIndex memoire(s);
  qualif::Interrogateur it;
  const bool avecCle = !o.Cle.empty();
  if (avecCle) {
    auto client = std::make_shared<dov::Client>(dov::Nouveau(o.Cle, o.URL));
    client->ExtraitMax = static_cast<int>(std::clamp<std::int64_t>(politique.Dov.ExtraitCaracteres, 0, 1 << 20));
    auto garde = std::make_shared<dov::Garde>(client, test);
    it.Client = *client;
    it.Moteur = garde;
    it.Memoire_ = o.Complet ? nullptr : &memoire;
    it.Bilan_ = &bilan;
    it.Plafond = qualif::PlafondJetons(politique.Dov.PlafondDollars);
    it.Parallele = o.Parallele;
    res.Moteur = garde->Nom();
  } else {
    res.Moteur = dov::Local().Nom() + "+garde";
  }
  const qualif::Chaine chaine =
      qualif::Construire({politique, avecCle ? &it : nullptr, o.Maintenant, &bilan, o.Complet});

  auto repris = reprendreReportes(s, o.Maintenant, politique);
  if (!repris) return echouer(repris.error());
  res.Repris = *repris;

  std::vector<std::string> dossiers;
  {
    std::set<std::string> vus;
    for (auto etat : {kInventorie, kExtrait}) {
      auto l = s.DossiersATraiter(etat);
      if (!l) return echouer(Erreur::enveloppe("dossiers à qualifier", l.error()));
      for (auto& d : *l)
        if (vus.insert(d).second) dossiers.push_back(std::move(d));
    }
  }
  if (dossiers.empty()) {
    if (o.Incremental) return fin;
    return echouer(Erreur("rien à qualifier : aucune analyse"));
  }

  const model::Temps debutUnix = std::time(nullptr);
  const auto debut = std::chrono::steady_clock::now();
  Compteurs n;
  std::vector<model::Fichier> lot, contexteLot;
  std::string dernier;

  auto traiter = [&]() -> Resultat<void> {
    if (lot.empty()) return {};
    enParallele(lot.size(), o.Parallele, [&](std::size_t i) {
      try {
        preparerFichier(lot[i], detecteur, o.Extrait, n, politique);
      } catch (...) {
        lot[i].Extrait.clear();
        lot[i].Extractible = false;
        lot[i].Lecture = "lecture_impossible";
      }
    });

    std::vector<std::pair<std::int64_t, model::Extrait>> extraits;
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> sensibles;
    for (const auto& f : lot) {
      res.Traites.push_back(f.ID);
      extraits.push_back({f.ID, {f.Extrait, f.Extractible, f.Lecture}});
      if (f.Sensible) {
        sensibles.push_back({f.ID, f.MotifsSensibles});
        qualif::Bilan::Compter(&bilan, "local");
      }
    }
    if (auto r = s.MajExtraits(extraits); !r) return r;
    if (auto r = s.MarquerSensibles(sensibles); !r) return r;

    std::vector<model::Fichier> etudies = lot;
    etudies.insert(etudies.end(), contexteLot.begin(), contexteLot.end());
    const std::vector<model::Dossier> fiches = folder::Analyser(etudies);
    if (auto r = s.EnregistrerDossiers(fiches); !r) return std::unexpected(Erreur::enveloppe("dossiers", r.error()));
    const auto dossierDe = rules::DossierDe(fiches);

    std::vector<qualif::Cas> cas;
    std::vector<std::size_t> rang;
    for (std::size_t i = 0; i < lot.size(); ++i) {
      if (lot[i].Sensible) continue;
      qualif::Cas c;
      c.F = lot[i];
      c.Dossier = dossierDe(lot[i].Dossier);
      c.Demande = demande(lot[i], lot[i].Extrait, "");
      cas.push_back(std::move(c));
      rang.push_back(i);
    }
    if (auto r = chaine.Qualifier(contexte, cas); !r) return std::unexpected(Erreur::enveloppe("qualification", r.error()));
    for (std::size_t k = 0; k < cas.size(); ++k) {
      model::Fichier& f = lot[rang[k]];
      const qualif::Verdict& v = *cas[k].Verdict_;
      f.Etiquette = v.Etiquette;
      f.Certitude = v.Certitude;
      f.SourceNature = v.Source_;
      f.AppuiNature = v.Appui;
      if (v.Source_ == "echec") ++n.echecs;
      else ++n.qualifies;
    }

    // The policy decides every file, then the folder rule lays its own decisions over it:
    // an application folder's files follow their folder, an isolated technical file that
    // the policy would archive is set aside.
    const std::vector<model::Fichier> decides =
        folder::AppliquerAuxFichiers(fiches, rules::Appliquer(lot, fiches, politique));
    if (auto r = s.MajQualificationsNature(decides); !r) return r;

    lot.clear();
    contexteLot.clear();
    if (rapporteur) {
      taches::Avancement a;
      a.Phase = "Qualification";
      a.Fait = res.Vus;
      a.Detail = scan::Nombre(res.Dossiers) + " dossiers · " + scan::Nombre(n.sensibles) + " données personnelles";
      a.Dossier = dernier;
      rapporteur(a);
    }
    return {};
  };

  // A batch holds whole folders, read in order: it is named by the last one.
  auto auGroupe = [&] { return "qualification des fichiers jusqu'au dossier " + dernier; };
  for (const std::string& d : dossiers) {
    if (contexte.stop_requested()) break;
    // Every extract is read again from its file or dropped, so none is read from the index.
    auto tous = s.FichiersDuDossierSansExtrait(d);
    if (!tous) return echouer(Erreur::enveloppe("lecture du dossier " + d, tous.error()));
    std::vector<model::Fichier> attente;
    for (auto etat : {kInventorie, kExtrait})
      for (const auto& f : *tous)
        if (f.Etat_ == etat) attente.push_back(f);
    if (!attente.empty()) {
      res.Dossiers++;
      res.Vus += static_cast<std::int64_t>(attente.size());
      dernier = d;
      for (auto& f : attente) lot.push_back(std::move(f));
    }
    for (auto& f : *tous)
      if (f.Etat_ != kInventorie && f.Etat_ != kExtrait) contexteLot.push_back(std::move(f));
    if (lot.size() >= static_cast<std::size_t>(o.Groupe))
      if (auto r = traiter(); !r) return echouer(Erreur::enveloppe(auGroupe(), r.error()));
  }
  if (auto r = traiter(); !r) return echouer(Erreur::enveloppe(auGroupe(), r.error()));

  auto rattaches = s.PropagerDossiersApplicatifs();
  if (!rattaches) return echouer(Erreur::enveloppe("dossiers d'application", rattaches.error()));
  res.Rattaches = *rattaches;

  if (auto r = recherche::MettreAJour(contexte, s, res.Traites); !r)
    return echouer(Erreur::enveloppe("mise à jour de l'index de recherche", r.error()));

  const qualif::Bilan::Copie copie = bilan.copie();
  res.Qualifies = n.qualifies;
  res.Sensibles = n.sensibles;
  res.NonExtraits = n.nonExtraits;
  res.Echecs = n.echecs;
  res.IbanSeul = n.ibanSeul;
  res.Appels = copie.Appels;
  res.Jetons = copie.Jetons;
  res.Plafond = copie.Plafond;
  res.Sources = copie.Sources;
  res.Duree = std::chrono::steady_clock::now() - debut;

  store::BilanQualification b;
  b.Debut = debutUnix;
  b.Fin = std::time(nullptr);
  b.Fichiers = static_cast<int>(res.Vus);
  b.Appels = res.Appels;
  b.Jetons = res.Jetons;
  b.Plafond = res.Plafond;
  b.Sources = res.Sources;
  if (auto r = s.EnregistrerBilan(b); !r) return echouer(Erreur::enveloppe("bilan de qualification", r.error()));

  (void)s.TronquerWal();

  model::EntreeJournal e;
  e.Quoi = "qualification";
  e.Detail = fmt::format("{} fichiers, {} données personnelles, {} sans texte, moteur {}, {} appels à Dov, {} jetons",
                         res.Vus, res.Sensibles, res.NonExtraits, res.Moteur, res.Appels, res.Jetons);
  fin.erreur = s.Journaliser(e);
  return fin;
}

}  // namespace sorvane::pilote
