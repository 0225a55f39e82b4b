// What a reader's role may not see: file records, journal entries and
// duplicate groups lose the names and paths of files of the protected
// categories the role does not open.
#include "store/store.h"
#include "web/web.h"

namespace sorvane::web {

namespace {

// The name shown in place of a closed file: "Document protégé" when the index
// no longer knows the file, else the category's masked name.
std::string nomMasque(std::string_view categorie) {
  if (categorie == "inconnue") return "Document protégé";
  return comptes::NomMasque(categorie);
}

// The folder part of a journal entry's path (the text before its last "/" or
// "\"), so that a closed file lying straight in an analysed root is shown as
// that root and never by its own name; a value without separator stays whole.
std::string_view dossierDe(std::string_view chemin) {
  const auto i = chemin.find_last_of("/\\");
  return i == std::string_view::npos ? chemin : chemin.substr(0, i);
}

}  // namespace

std::string serveur::masquer(const Requete& r, model::Fichier& f) { return lecteurDe(r).vue.Masquer(f); }

std::string serveur::consulter(const Requete& r, model::Fichier& f) {
  const lecteur l = lecteurDe(r);
  if (std::string c = l.vue.Masquer(f); !c.empty()) return c;
  const auto categories = comptes::CategoriesDe(f);
  if (!categories.empty() && !l.compte.empty()) {
    model::EntreeJournal e;
    e.Quoi = "consultation";
    e.Qui = l.compte;
    e.FichierID = f.ID;
    e.Avant = f.Chemin;
    e.Detail = "Fichier protégé ouvert — " + comptes::LibelleCategorie(categories.front()) + " (rôle " +
               comptes::LibelleRole(l.role) + ")";
    (void)s.Journaliser(e);  // the record is shown even when the journal cannot be written
  }
  return {};
}

Resultat<void> serveur::masquerEntrees(const Requete& r, std::vector<model::EntreeJournal>& entrees) {
  const comptes::Vue vue = lecteurDe(r).vue;
  if (vue.Fermees().empty()) return {};
  std::vector<std::int64_t> ids;
  for (const auto& e : entrees)
    if (e.FichierID != 0) ids.push_back(e.FichierID);
  if (ids.empty()) return {};

  auto presents = s.FichiersParIDs(ids);
  if (!presents) return echec("masquage du journal", presents.error());
  std::vector<std::int64_t> absents;
  for (auto id : ids)
    if (!presents->contains(id)) absents.push_back(id);
  std::map<std::int64_t, model::Fichier> disparus;
  if (!absents.empty()) {
    auto d = s.DisparusParIDs(absents);
    if (!d) return echec("masquage du journal", d.error());
    disparus = std::move(*d);
  }

  for (auto& e : entrees) {
    if (e.FichierID == 0) continue;
    std::string categorie = "inconnue";
    if (auto it = presents->find(e.FichierID); it != presents->end())
      categorie = vue.Bloque(it->second);
    else if (auto jt = disparus.find(e.FichierID); jt != disparus.end())
      categorie = vue.Bloque(jt->second);
    if (categorie.empty()) continue;
    e.Avant = premierNiveau(dossierDe(e.Avant));
    e.Apres = premierNiveau(dossierDe(e.Apres));
    e.Detail = nomMasque(categorie);
  }
  return {};
}

Resultat<void> serveur::masquerDoublons(const Requete& r, std::vector<store::GroupeDoublon>& groupes) {
  const comptes::Vue vue = lecteurDe(r).vue;
  if (vue.Fermees().empty()) return {};

  const auto [clause, valeurs] = vue.ClauseFermee();
  std::vector<std::int64_t> numeros;
  for (const auto& g : groupes) numeros.push_back(g.Groupe);
  auto fermes = s.MembresFermes(numeros, clause, valeurs);
  if (!fermes) return echec("masquage des doublons", fermes.error());
  for (auto& g : groupes) {
    auto it = fermes->find(g.Groupe);
    if (it == fermes->end()) continue;
    std::string categorie = vue.Bloque(it->second);
    g.Nom = nomMasque(categorie.empty() ? "inconnue" : categorie);
  }

  std::vector<std::string> chemins;
  for (const auto& g : groupes) chemins.insert(chemins.end(), g.Chemins.begin(), g.Chemins.end());
  if (chemins.empty()) return {};
  auto fichiers = s.FichiersParChemins(chemins);
  if (!fichiers) return echec("masquage des doublons", fichiers.error());
  for (auto& g : groupes)
    for (auto& chemin : g.Chemins) {
      auto it = fichiers->find(chemin);
      if (it == fichiers->end()) continue;
      std::string categorie = vue.Bloque(it->second);
      if (categorie.empty()) continue;
      chemin = premierNiveau(it->second.Dossier);
      g.Nom = nomMasque(categorie);
    }
  return {};
}

}  // namespace sorvane::web
