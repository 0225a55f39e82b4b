// The routes that follow files and folders over time: the card of one file
// (found by id, token or path) with its places, folder rights, dates and
// journal; the misplaced files, as JSON or CSV; the activity table of the
// analysed root or of one entity. Each hides what the reader's role may not see.
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "activite/activite.h"
#include "egares/egares.h"
#include "rules/rules.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/fiche.h"
#include "web/web.h"

namespace sorvane::web {

using OJ = nlohmann::ordered_json;

namespace {

// Sent both when nothing matches and when a path leads to a file closed to the reader, so the two
// answers cannot be told apart.
constexpr std::string_view kAucuneFiche = "aucun fichier de l'index ne correspond";

// The part after the last "/" or "\".
std::string dernierSegment(std::string_view chemin) {
  const auto i = chemin.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? chemin : chemin.substr(i + 1));
}

// The text before the last "/" or "\"; empty when that separator is missing or first.
std::string parentDe(std::string_view chemin) {
  const auto i = chemin.find_last_of("/\\");
  if (i == std::string_view::npos || i == 0) return {};
  return std::string(chemin.substr(0, i));
}

// "disparu", else "archive" or "restaure" when the stage is that, else "vivant".
std::string etatFiche(const store::Fiche& f) {
  // Tested first: a vanished file reads "disparu" whatever stage it had reached before it went.
  if (f.Disparu != 0) return "disparu";
  if (f.Fichier.Etat_ == model::EtatArchive) return "archive";
  if (f.Fichier.Etat_ == model::EtatRestaure) return "restaure";
  return "vivant";
}

// A bound of 0 is left out, so the current path of a living file has "depuis" but no "jusqu". The
// path is passed apart from the passage because the caller may have cut it down for a masked card.
OJ passageJSON(std::string chemin, const store::Passage& p) {
  OJ j{{"chemin", std::move(chemin)}};
  if (p.Depuis != 0) j["depuis"] = p.Depuis;
  if (p.Jusqu != 0) j["jusqu"] = p.Jusqu;
  return j;
}

// Writes the entry as it stands, so any masking must be done before the call. Empty texts and a
// batch of 0 give no key at all.
OJ evenementJSON(const model::EntreeJournal& e) {
  OJ j{{"id", e.ID}, {"quand", e.Quand}, {"quoi", e.Quoi}};
  if (!e.Qui.empty()) j["qui"] = e.Qui;
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  if (!e.Avant.empty()) j["avant"] = e.Avant;
  if (!e.Apres.empty()) j["apres"] = e.Apres;
  if (e.LotID != 0) j["lot"] = e.LotID;
  return j;
}

// The stored rights of the folder as {"dossier", "releve", "entrees"}; null when
// they were never read, cannot be read or do not decode as a list of entries.
OJ droitsJSON(const serveur& srv, const std::string& dossier) {
  // A read failure and an absent record both end as null: the card is still served, only without
  // its rights.
  auto lu = srv.s.DroitsDuDossier(dossier);
  if (!lu || lu->first.empty()) return nullptr;
  // With the last argument false, bad JSON gives a discarded value instead of throwing; it is not
  // an array, so the next test turns it into null.
  const auto brut = nlohmann::json::parse(lu->first, nullptr, false);
  if (!brut.is_array()) return nullptr;
  OJ entrees = OJ::array();
  for (const auto& e : brut) {
    // One malformed entry drops the whole list, since a partial list would look like the complete
    // rights of the folder.
    if (!e.is_object()) return nullptr;
    auto compte = e.find("compte");
    auto droits = e.find("droits");
    if (compte == e.end() || !compte->is_string() || droits == e.end() || !droits->is_string()) return nullptr;
    OJ x{{"compte", *compte}, {"droits", *droits}};
    // Both flags are optional and only a true one is copied: {"refus": false} gives no key, while
    // {"refus": "oui"} makes the whole result null.
    for (const char* drapeau : {"refus", "herite"}) {
      auto it = e.find(drapeau);
      if (it == e.end()) continue;
      if (!it->is_boolean()) return nullptr;
      if (it->get<bool>()) x[drapeau] = true;
    }
    entrees.push_back(std::move(x));
  }
  return OJ{{"dossier", dossier}, {"releve", lu->second}, {"entrees", std::move(entrees)}};
}

// Tries id, then token, then path, each only when the one before succeeded without finding
// anything; a store error skips the rest and is answered at once. The card is then built from a
// file that consulter may have masked, so what needs the real name is read before that call.
void apiFiche(serveur& srv, Reponse& w, Requete& r) {
  // Starts as a success holding nothing, so a request without a usable id goes straight on to the
  // token.
  Resultat<std::optional<store::Fiche>> lu = std::optional<store::Fiche>{};
  bool parChemin = false;
  if (const std::int64_t id = idDe(r); id > 0) lu = srv.s.FicheParID(id);
  if (lu && !*lu) {
    // The token is trimmed and lowercased before the lookup, so a pasted one with spaces or
    // capitals still matches; one made only of blanks counts as absent.
    const std::string jeton = texte::minuscules(texte::rogner(r.parametre("jeton").value_or("")));
    if (!jeton.empty()) lu = srv.s.FicheParJeton(jeton);
  }
  if (lu && !*lu) {
    const std::string chemin = r.parametre("chemin").value_or("");
    if (!chemin.empty()) {
      lu = srv.s.FicheParChemin(chemin);
      // Set only when the path lookup really ran: a card already found by id or token stays a
      // masked card, even if the request also carries a path.
      parChemin = true;
    }
  }
  if (erreur(w, lu)) return;
  if (!*lu) return refuser(w, 404, kAucuneFiche);
  store::Fiche fiche = std::move(**lu);
  // A reference, not a copy: what is masked through f is also what etatFiche and the fields below
  // read from fiche.
  model::Fichier& f = fiche.Fichier;

  // Found by path, a closed file is not admitted to exist; by id or token it is shown masked.
  if (parChemin && !srv.lecteurDe(r).vue.Bloque(f).empty()) return refuser(w, 404, kAucuneFiche);

  // The first path is the oldest one, so its last segment is the original name. With a single path
  // the file never moved and its present name serves.
  std::string nomOrigine = fiche.Chemins.size() > 1 ? dernierSegment(fiche.Chemins.front().Chemin) : f.Nom;
  // Gives the category that closes the file to this reader, empty when it is open. It changes f in
  // place when masking, and an opening in clear is journalled, so it must run once per request.
  const std::string protege = srv.consulter(r, f);
  const bool masque = !protege.empty();
  // f.Nom is now the masked name; the original name worked out above would otherwise reveal the
  // real one.
  if (masque) nomOrigine = f.Nom;

  // On a masked card each path loses its file name and is then cut to its first level:
  // "/srv/partage/RH/paie/brouillon.pdf" becomes "/srv/partage/RH".
  OJ chemins = OJ::array();
  for (const auto& p : fiche.Chemins)
    chemins.push_back(passageJSON(masque ? srv.premierNiveau(parentDe(p.Chemin)) : p.Chemin, p));

  OJ chronologie = OJ::array();
  for (auto e : fiche.Chronologie) {
    if (masque) {
      // The folder part first, so that a file lying at the top of a share keeps its name hidden.
      if (!e.Avant.empty()) e.Avant = srv.premierNiveau(parentDe(e.Avant));
      if (!e.Apres.empty()) e.Apres = srv.premierNiveau(parentDe(e.Apres));
      // The detail can quote a former name, as in "brouillon.pdf renommé", so the masked name
      // replaces it entirely.
      if (!e.Detail.empty()) e.Detail = f.Nom;
    }
    chronologie.push_back(evenementJSON(e));
  }

  rules::Regle regle = rules::Lire(f.Motif);
  // A masked reader still gets the rule and its other fields, but not "Raison", which may hold
  // words that describe the file.
  if (masque) std::erase_if(regle.Champs, [](const rules::Champ& c) { return c.L == "Raison"; });
  const std::string lecture = masque || fiche.Disparu != 0 ? std::string() : rules::Lecture(f);

  // Read before any output, so a failure here can still be answered as an error. It only supplies
  // the flag telling whether access dates are reliable.
  auto analyse = srv.s.DerniereAnalyseTrace();
  if (erreur(w, analyse)) return;

  // The ordered type keeps the keys in the order they are assigned below.
  OJ j;
  j["id"] = f.ID;
  j["jeton"] = masque ? std::string() : fiche.Jeton;
  j["masque"] = masque;
  j["protege"] = protege;
  j["nom"] = f.Nom;
  j["nom_origine"] = std::move(nomOrigine);
  j["chemin"] = f.Chemin;
  j["dossier"] = f.Dossier;
  // ".pdf" is sent as "pdf"; an extension stored without its dot goes out unchanged.
  j["ext"] = f.Extension.starts_with('.') ? f.Extension.substr(1) : f.Extension;
  j["taille"] = f.Taille;
  j["etat"] = etatFiche(fiche);
  j["etat_index"] = f.Etat_;
  j["chemins"] = std::move(chemins);
  j["proprietaire"] = f.Proprietaire;
  // Rights name accounts, so a masked card does not even read them.
  j["droits"] = masque ? OJ(nullptr) : droitsJSON(srv, f.Dossier);
  j["dates"] = OJ{{"cree", f.Cree},
                  {"modifie", f.Modifie},
                  {"accede", f.Accede},
                  {"acces_fiable", analyse->AccesFiable},
                  {"premiere_vue", fiche.PremiereVue},
                  {"disparu", fiche.Disparu}};
  j["nature"] = f.Etiquette;
  j["certitude"] = f.Certitude;
  j["nature_d_apres"] = rules::LibelleSourceNature(f.SourceNature, f.AppuiNature);
  j["decision"] = f.Decision_;
  j["motif"] = masque ? std::string() : f.Motif;
  j["regle"] = regle.Code.empty() ? OJ(nullptr) : OJ(regle);
  j["lecture"] = lecture;
  j["sensible"] = f.Sensible;
  j["motifs"] = f.MotifsSensibles;
  j["lot"] = f.LotID;
  j["chronologie"] = std::move(chronologie);
  envoyer(w, j);
}

// A decimal number read whole; none otherwise.
std::optional<double> nombre(std::string_view s) {
  double v = 0;
  // The whole text must be consumed: "1x" stops before its end and is refused like an empty text
  // or a value out of range.
  auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fin != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<int> entier(std::string_view s) {
  int v = 0;
  auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fin != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void apiEgares(serveur& srv, Reponse& w, Requete& r) {
  egares::Options o = egares::ParDefaut();
  // A bad value is ignored and the default kept, without an error. from_chars also accepts "nan"
  // and "inf", and the bounds reject both, as nan > 0 and inf <= 1 are false.
  if (auto s = nombre(r.parametre("seuil").value_or("")); s && *s > 0 && *s <= 1) o.Seuil = *s;
  if (auto l = entier(r.parametre("limite").value_or("")); l && *l >= 1 && *l <= 5000) o.Limite = *l;

  egares::Fin fin = egares::Chercher(srv.s, o);
  if (erreur(w, fin.erreur)) return;
  egares::Resultat& res = fin.resultat;

  const comptes::Vue vue = srv.lecteurDe(r).vue;
  // Masquer works on a Fichier, so one is rebuilt from the fields the search returned. Each file
  // dropped moves from Total to Retenus: 2 found with 1 closed gives a total of 1 and 1 withheld.
  std::erase_if(res.Egares, [&](const egares::Egare& e) {
    model::Fichier f;
    f.ID = e.ID;
    f.Nom = e.Nom;
    f.Chemin = e.Chemin;
    f.Dossier = e.Dossier;
    f.Etiquette = e.Nature;
    if (vue.Masquer(f).empty()) return false;
    ++res.Retenus;
    --res.Total;
    return true;
  });

  if (!veutCSV(r)) return envoyer(w, OJ(res));
  // Journalled before the first line is written, so an export cut short still leaves its trace.
  srv.tracerExport(r, "egares");
  exportCSV x(w, "fichiers-egares",
              {"Nom", "Nature", "Dossier actuel", "Dossier proposé", "Confiance", "Taille (octets)", "Modifié"});
  // A line that cannot be written ends the loop, and the export is still closed by fin. Confidence
  // is rounded to a whole percentage: 0.666 gives "67 %".
  for (const auto& e : res.Egares)
    if (!x.ligne({e.Nom, rules::LibelleNature(e.Nature), e.Dossier, e.Proposition,
                  std::to_string(std::lround(e.Confiance * 100)) + " %", std::to_string(e.Taille),
                  dateUnixCSV(e.Modifie)}))
      break;
  x.fin();
}

void apiActivite(serveur& srv, Reponse& w, Requete& r) {
  const std::string entite = r.parametre("entite").value_or("");
  auto t = activite::Calculer(srv.s, entite, static_cast<model::Temps>(std::time(nullptr)));
  if (erreur(w, t)) return;
  // Only the table of one entity is folded for the reader; that of the whole root goes out as
  // calculated.
  if (!entite.empty()) {
    auto vues = activiteVue(srv, r, std::move(t->Lignes));
    if (erreur(w, vues)) return;
    t->Lignes = std::move(*vues);
  }
  envoyer(w, OJ(*t));
}

// The path with "\" turned into "/".
std::string barres(std::string_view chemin) {
  std::string s(chemin);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A zero total gives 0 rather than a NaN or an infinity, which JSON cannot carry.
double part(double n, double sur) { return sur == 0 ? 0 : n / sur; }

}  // namespace

// Counts, for each row, the closed files at or below its folder, and folds the rows where they are
// more than half into one masked row per category. Other rows pass unchanged and keep their order;
// a masked row stands where its first folder stood.
Resultat<std::vector<activite::Entite>> activiteVue(serveur& srv, const Requete& r,
                                                    std::vector<activite::Entite> lignes) {
  const comptes::Vue vue = srv.lecteurDe(r).vue;
  const auto [clause, valeurs] = vue.ClauseFermee();
  // An empty clause means nothing is closed to this reader, so the rows are returned without
  // querying the index.
  if (clause.empty() || lignes.empty()) return lignes;
  auto contenu = srv.s.ContenuFerme(clause, valeurs);
  if (!contenu) return echec("masquage de l'activité", contenu.error());

  // The closed groups with the category that closes each to the reader.
  struct Groupe {
    std::string dossier, categorie;
    std::int64_t n = 0;
  };
  std::vector<Groupe> groupes;
  for (const auto& g : *contenu) {
    model::Fichier f;
    f.Etiquette = g.Etiquette;
    f.MotifsSensibles = g.Motifs;
    if (std::string c = vue.Bloque(f); !c.empty()) groupes.push_back({barres(g.Dossier), std::move(c), g.N});
  }

  std::vector<activite::Entite> vues;
  // Positions rather than pointers, because vues may reallocate as it grows.
  std::vector<std::size_t> masquees;
  std::map<std::string, std::size_t> parCategorie;  // the masked row of each category
  for (auto& l : lignes) {
    // Slashes are unified and trailing ones removed so that both sides compare alike. The test for
    // "/" just after the prefix below keeps "/RH/paie" from counting under "/RH/pai".
    std::string chemin = barres(l.Chemin);
    while (!chemin.empty() && chemin.back() == '/') chemin.pop_back();
    std::int64_t fermes = 0;
    std::map<std::string, std::int64_t> parCat;
    for (const auto& g : groupes)
      if (g.dossier == chemin || (g.dossier.size() > chemin.size() && g.dossier.starts_with(chemin) &&
                                  g.dossier[chemin.size()] == '/')) {
        fermes += g.n;
        parCat[g.categorie] += g.n;
      }
    // Kept when at most half is closed: 10 files with 2 closed pass (10 >= 4), 10 with 6 do not
    // (10 >= 12 fails). An empty folder is kept too.
    if (l.Fichiers == 0 || l.Fichiers >= 2 * fermes) {
      vues.push_back(std::move(l));
      continue;
    }
    const std::string categorie = catDominante(parCat);
    if (auto it = parCategorie.find(categorie); it != parCategorie.end()) {
      activite::Entite& m = vues[it->second];
      m.Fichiers += l.Fichiers;
      m.Octets += l.Octets;
      m.ArchivesN += l.ArchivesN;
      m.ArchivesOct += l.ArchivesOct;
      // Windows are paired by their length in days, not by position. Only the counts are added
      // here; the shares wait for the last loop.
      for (auto& fm : m.Fenetres)
        for (const auto& fl : l.Fenetres)
          if (fm.Jours == fl.Jours) {
            fm.Modifies += fl.Modifies;
            fm.OctetsMod += fl.OctetsMod;
            fm.Consultes += fl.Consultes;
          }
      continue;
    }
    const std::string nom = nomDossierMasque(categorie);
    // The masked name replaces the last segment, so the real folder name is gone from the path as
    // well as from the label.
    l.Chemin = parentDe(l.Chemin) + "/" + nom;
    l.Entite = nom;
    // No date is given for a masked row, and later merges leave it at 0.
    l.DernierMod = 0;
    // The size before the push is the position the row is about to take, so both records must come
    // first.
    parCategorie[categorie] = vues.size();
    masquees.push_back(vues.size());
    vues.push_back(std::move(l));
  }

  // Shares cannot be added, so they are recomputed once every row is merged: 2 of 10 and 1 of 4
  // modified become 3 of 14. Rows that were not masked keep the shares they came with.
  for (std::size_t i : masquees)
    for (auto& f : vues[i].Fenetres) {
      const auto& e = vues[i];
      f.PartMod = part(static_cast<double>(f.Modifies), static_cast<double>(e.Fichiers));
      f.PartModVol = part(static_cast<double>(f.OctetsMod), static_cast<double>(e.Octets));
      f.PartConsult = f.Consultes != 0 ? part(static_cast<double>(f.Consultes), static_cast<double>(e.Fichiers)) : 0;
    }
  return vues;
}

// The handlers live in the unnamed namespace, so this registration is the only way to reach them
// from outside the file.
void serveur::brancherTrace() {
  routeLecture("/api/fiche", apiFiche);
  routeLecture("/api/egares", apiEgares);
  routeLecture("/api/activite", apiActivite);
}

}  // namespace sorvane::web
