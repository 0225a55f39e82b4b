// The dashboard, the file record, the audit report and the folder list, with
// the console's file record and the folder view that hides folders mostly
// closed to the reader.
#include <ctime>
#include <nlohmann/json.hpp>

#include "activite/activite.h"
#include "plateforme/systeme.h"
#include "rapport/rapport.h"
#include "rules/rules.h"
#include "scan/scan.h"
#include "store/store.h"
#include "store/tableau.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {

using OJ = nlohmann::ordered_json;

namespace {

// The category's label, or the category itself when it has none.
std::string libelleOuCle(std::string_view categorie) {
  std::string l = comptes::LibelleCategorie(categorie);
  return l.empty() ? std::string(categorie) : l;
}

// The server name shown: the configured one, else the machine's (empty when unreadable).
std::string nomAffiche(const serveur& srv) {
  if (!srv.nomServeur.empty()) return srv.nomServeur;
  auto h = plateforme::NomHote();
  return h ? *h : std::string();
}

// Today's local date as year-month-day.
std::string dateDuJour() { return texte::dateLocale(static_cast<std::int64_t>(std::time(nullptr)), "%Y-%m-%d"); }

// The six sign-in kinds removed from the counts of a reader who may not see them.
void sansConnexions(std::map<std::string, std::int64_t>& compte) {
  // Erasing a kind that was not counted does nothing, and an erased one disappears from the JSON
  // instead of showing as zero.
  for (const auto& k : sortesConnexion()) compte.erase(k);
}

// The retention lines as the dashboard gives them.
OJ retentionsDe(const std::vector<rapport::Retention>& retentions) {
  // Created as an array so that an empty list is sent as [] and not null.
  OJ liste = OJ::array();
  for (const auto& r : retentions)
    liste.push_back(
        OJ{{"etiquette", r.Etiquette}, {"annees", r.Annees}, {"fondement", r.Fondement}, {"n", r.N}, {"o", r.Octets}});
  return liste;
}

// One top-level folder of the dashboard, with its closed-file working counts.
struct Perim {
  // n and o add up files and bytes, while fermes and parCategorie count only the files of masked
  // entries. They decide whether the folder itself is shown as masked, and under which category.
  std::string chemin;
  std::int64_t n = 0, o = 0;
  bool applicatif = false;
  std::int64_t fermes = 0;
  std::map<std::string, std::int64_t> parCategorie;
};

// Each read that fails answers through erreur and returns, and the JSON is sent only at the end,
// so the client gets one answer. The entity narrows only what LireTableau reads: folders, batches,
// duplicates and journal counts cover the whole store.
void apiEtat(serveur& srv, Reponse& w, Requete& r) {
  const std::string entite(texte::rogner(r.parametre("entite").value_or("")));
  std::string dossier;
  if (!entite.empty()) {
    auto chemin = activite::CheminDe(srv.s, entite, static_cast<model::Temps>(std::time(nullptr)));
    if (erreur(w, chemin)) return;
    // An empty path without an error means the entity was not found. It must stop here, because an
    // empty dossier below stands for the whole store.
    if (chemin->empty()) return refuser(w, 404, "entité inconnue");
    dossier = *chemin;
  }
  // The summary, decisions, labels, years, age bands, personal-data reasons and
  // reading reasons of the scope in one pass over its files.
  auto tableau = store::LireTableau(srv.s, dossier);
  if (erreur(w, tableau)) return;
  // The smaller of 12 and the list size keeps the end iterator in range: 30 labels give 12, 5 give
  // 5. The retentions further down still use the full list.
  const auto douze = static_cast<std::ptrdiff_t>(std::min<std::size_t>(12, tableau->Etiquettes.size()));
  const std::vector<store::Part> etiquettes(tableau->Etiquettes.begin(), tableau->Etiquettes.begin() + douze);

  auto vus = srv.dossiersVus(r);
  if (erreur(w, vus)) return;
  auto lots = srv.s.Lots();
  if (erreur(w, lots)) return;
  auto journal = srv.s.CompterJournal();
  if (erreur(w, journal)) return;
  if (!voitLesConnexions(srv.lecteurDe(r))) sansConnexions(*journal);

  auto doublons = srv.s.ResumeDoublons();
  if (erreur(w, doublons)) return;

  // The last qualification gives the date, or the last scan when there is none. If neither can be
  // read it stays 0, since a missing date should not cost the reader the dashboard.
  model::Temps analyse = 0;
  if (auto q = srv.s.DerniereAnalyse("qualification"); q && *q != 0) analyse = *q;
  else if (auto sc = srv.s.DerniereAnalyse("scan"); sc) analyse = *sc;

  // perims keeps the folders in the order they are first met, and index gives the position of each
  // path in it.
  std::vector<Perim> perims;
  std::map<std::string, std::size_t> index;
  const comptes::RacinesPreparees racines = srv.racinesPreparees();
  for (const auto& v : vus->first) {
    const std::string cle = racines.PremierNiveau(v.D.Chemin);
    // try_emplace stores the current size only for a new path, and that is exactly the position
    // the emplace_back below fills. The two must stay together.
    auto [it, neuf] = index.try_emplace(cle, perims.size());
    if (neuf) {
      perims.emplace_back();
      perims.back().chemin = cle;
    }
    // The reference is taken after the possible emplace_back, which can move the elements.
    Perim& p = perims[it->second];
    p.n += v.D.NbFichiers;
    p.o += v.D.Taille;
    if (v.D.Applicatif) p.applicatif = true;
    if (v.Masque) {
      p.fermes += v.D.NbFichiers;
      p.parCategorie[v.Protege] += v.D.NbFichiers;
    }
  }
  // Largest first. The stable sort leaves folders of equal size in the order they were met.
  std::stable_sort(perims.begin(), perims.end(), [](const Perim& a, const Perim& b) { return a.o > b.o; });
  OJ perimetre = OJ::array();
  for (const auto& p : perims) {
    OJ j{{"chemin", p.chemin}, {"n", p.n}, {"o", p.o}};
    if (p.applicatif) j["applicatif"] = true;
    // Masked when more than half the files are closed: with 10 files, 5 closed gives 10 < 10 and
    // stays open, 6 gives 10 < 12 and is masked. An empty folder, 0 < 0, stays open.
    if (p.n < 2 * p.fermes) {
      j["masque"] = true;
      if (std::string c = catDominante(p.parCategorie); !c.empty()) j["protege"] = libelleOuCle(c);
    }
    perimetre.push_back(std::move(j));
  }

  auto restaures = srv.s.RestauresParLot();
  if (erreur(w, restaures)) return;
  auto archives = srv.s.ArchivesParLot();
  if (erreur(w, archives)) return;
  OJ lotsJ = OJ::array();
  for (const auto& l : *lots) {
    OJ j{{"id", l.ID}, {"nom", l.Nom}, {"cree", l.Cree}};
    // Zero and empty values are left out, so the page reads a missing key as nothing to show. The
    // keys keep the order in which they are added.
    if (l.Valide != 0) j["valide"] = l.Valide;
    if (!l.ValidePar.empty()) j["validePar"] = l.ValidePar;
    j["destination"] = l.Destination;
    j["n"] = l.NbFichiers;
    j["o"] = l.Taille;
    if (auto it = restaures->find(l.ID); it != restaures->end() && it->second != 0) j["restaures"] = it->second;
    if (auto it = archives->find(l.ID); it != archives->end()) {
      if (it->second.N != 0) j["archives"] = it->second.N;
      if (it->second.Octets != 0) j["archivesO"] = it->second.Octets;
    }
    lotsJ.push_back(std::move(j));
  }

  const std::string nom = nomAffiche(srv);
  auto cloisonnement = srv.etatCloisonnement(r);
  if (erreur(w, cloisonnement)) return;

  const store::Resume& re = tableau->Resume_;
  // The folder count at the end is the number read before masking, so merging closed folders does
  // not change it for the reader.
  OJ resumeJ{{"n", re.NbFichiers},
             {"o", re.TailleTotale},
             {"archivables", re.NbArchivables},
             {"oArchivables", re.TailleArchivable},
             {"sensibles", re.NbSensibles},
             {"aDecider", re.NbADecider},
             {"dependants", re.NbDependants},
             {"nonExtraits", re.NbNonExtraits},
             {"exceptions", re.NbNonAnalyses},
             {"oNonAnalyses", re.TailleNonAnalysee},
             {"partDormante", re.PartDormante},
             {"dossiers", vus->second}};

  const auto [groupes, copies, octetsCopies] = *doublons;
  OJ j;
  j["natures"] = rules::LibellesNatures();
  j["natureInconnue"] = "Nature non répertoriée";
  j["lectures"] = rules::LibellesLectures();
  j["nonAnalyses"] = tableau->Lectures;
  j["serveur"] = nom;
  j["entite"] = entite;
  j["test"] = srv.s.EstTest();
  j["cloisonnement"] = *cloisonnement;
  j["version"] = srv.version;
  j["dov"] = srv.dov;
  j["seuil"] = srv.politique.SeuilCertitude;
  j["analyse"] = analyse;
  j["resume"] = std::move(resumeJ);
  // The cost is worked out on the archivable bytes only, not on the total size.
  j["cout"] = srv.coutJSON(re.TailleArchivable);
  j["tranches"] = tableau->Tranches;
  j["doublons"] = OJ{{"groupes", groupes}, {"copies", copies}, {"o", octetsCopies}};
  j["retentions"] = retentionsDe(rapport::Retentions(tableau->Etiquettes));
  j["decisions"] = tableau->Decisions;
  j["etiquettes"] = etiquettes;
  j["annees"] = tableau->Annees;
  j["motifs"] = tableau->Motifs;
  j["perimetre"] = std::move(perimetre);
  j["lots"] = std::move(lotsJ);
  j["journal"] = *journal;
  envoyer(w, j);
}

// Finds the file, lets consulter decide what this reader may see, then sends the full or the
// masked record together with its folder.
void apiFichier(serveur& srv, Reponse& w, Requete& r) {
  auto lu = srv.s.FichierParID(idDe(r));
  if (erreur(w, lu)) return;
  if (!*lu) return refuser(w, 404, "404 page not found");
  model::Fichier f = std::move(**lu);
  // The extracted text is dropped at once, so no later step can pass it on.
  f.Extrait.clear();

  std::int64_t n = 0, o = 0;
  // If the measure fails, the folder shows 0 and 0 and the file record is still sent.
  if (auto m = srv.s.MesureDossier(f.Dossier)) std::tie(n, o) = *m;
  OJ dossier{{"chemin", f.Dossier}, {"n", n}, {"o", o}};

  OJ fichier;
  // A non-empty return means the file is closed to this reader. The folder then loses its file
  // count and size as well, leaving only its path.
  if (std::string c = srv.consulter(r, f); !c.empty()) {
    fichier = versJSONMasque(f);
    dossier = OJ{{"chemin", f.Dossier}};
  } else {
    fichier = versJSON(f);
  }
  envoyer(w, OJ{{"fichier", std::move(fichier)}, {"dossier", std::move(dossier)}});
}

void apiRapport(serveur& srv, Reponse& w, Requete& r) {
  rapport::OptionsRapport o;
  o.Client = texteLibre(r.parametre("client").value_or(""));
  o.Auteur = texteLibre(r.parametre("auteur").value_or(""));
  o.Entite = r.parametre("entite").value_or("");
  o.Cout = srv.leCout();
  o.Test = srv.s.EstTest();
  o.Serveur = nomAffiche(srv);
  // Done after the cleaning, so a client made only of spaces or control characters also falls back
  // to the server name.
  if (o.Client.empty()) o.Client = o.Serveur;
  // The report is built before any header is set, so a failure can still be answered as an error
  // and not as a broken download.
  auto rapport = rapport::Construire(srv.s, o);
  if (erreur(w, rapport)) return;

  const std::string nom = (o.Test ? "audit-test-" : "audit-") + dateDuJour();
  // The writers call this with each piece of the document. Appending to the response reports no
  // failure, which is why their results are ignored below.
  auto sortie = [&w](std::string_view octets) -> Resultat<void> {
    w.ecrire(octets);
    return {};
  };
  auto& e = w.entetes();
  if (r.parametre("format").value_or("") == "csv") {
    e.set(http::field::content_type, "text/csv; charset=utf-8");
    e.set(http::field::content_disposition, "attachment; filename=\"" + nom + ".csv\"");
    (void)rapport::CSV(*rapport, sortie);
    return;
  }
  e.set(http::field::content_type, "text/html; charset=utf-8");
  // The page opens in the browser by default and becomes a download only on request, while the CSV
  // is always one.
  if (r.parametre("telecharger").value_or("") == "1")
    e.set(http::field::content_disposition, "attachment; filename=\"" + nom + ".html\"");
  (void)rapport::HTML(*rapport, sortie);
}

void apiDossiers(serveur& srv, Reponse& w, Requete& r) {
  auto vus = srv.dossiersVus(r);
  if (erreur(w, vus)) return;
  // The export receives the list already masked for this reader, so it shows no more than the page
  // does.
  if (veutCSV(r)) return srv.exporterDossiers(w, r, vus->first);
  OJ liste = OJ::array();
  for (const auto& v : vus->first) {
    const model::Dossier& d = v.D;
    OJ j{{"chemin", d.Chemin}, {"n", d.NbFichiers}, {"o", d.Taille}};
    if (v.Masque) {
      // The path here is already only the top-level folder, and the protected label takes the
      // place of the real name. Nothing else is given beyond counts, size and category.
      const std::string nom = nomDossierMasque(v.Protege);
      j["chemin"] = d.Chemin + "/" + nom;
      j["nom"] = nom;
      j["masque"] = true;
      j["protege"] = libelleOuCle(v.Protege);
    } else {
      if (d.Applicatif) j["applicatif"] = true;
      if (d.Homogene) j["homogene"] = true;
      if (!d.TypeDominant.empty()) j["type"] = d.TypeDominant;
      if (!d.Decision_.empty()) j["decision"] = d.Decision_;
      if (!d.Motif.empty()) j["motif"] = d.Motif;
      if (d.DernierAcces != 0) j["acces"] = d.DernierAcces;
    }
    liste.push_back(std::move(j));
  }
  envoyer(w, OJ{{"dossiers", std::move(liste)}});
}

}  // namespace

// ---- The console's file record

std::string nomDossierMasque(std::string_view categorie) { return "Dossier protégé — " + libelleOuCle(categorie); }

// The category with the most closed files, in category order; a later one wins
// only with strictly more files.
std::string catDominante(const std::map<std::string, std::int64_t>& parCategorie) {
  std::string choix;
  std::int64_t max = 0;
  for (const auto& c : comptes::Categories()) {
    auto it = parCategorie.find(c);
    // Only known categories are looked at, and a count of zero or less cannot win. If nothing
    // qualifies the result is "". With 3 files each, the first in category order is kept.
    if (it == parCategorie.end() || it->second <= 0) continue;
    if (choix.empty() || it->second > max) {
      choix = c;
      max = it->second;
    }
  }
  return choix;
}

OJ versJSON(const model::Fichier& f) {
  OJ j{{"id", f.ID}, {"nom", f.Nom}, {"dossier", f.Dossier}};
  // Only a leading dot is removed: ".pdf" gives "pdf", and "pdf" stays as it is.
  j["ext"] = f.Extension.starts_with('.') ? f.Extension.substr(1) : f.Extension;
  j["taille"] = f.Taille;
  j["modifie"] = f.Modifie;
  // The access date is sent only when it is marked reliable, so the page does not show a
  // misleading one.
  if (f.AccesFiable && f.Accede != 0) j["accede"] = f.Accede;
  j["etiquette"] = f.Etiquette;
  j["certitude"] = f.Certitude;
  if (std::string d = rules::LibelleSourceNature(f.SourceNature, f.AppuiNature); !d.empty()) j["nature_d_apres"] = d;
  j["decision"] = f.Decision_;
  if (!f.Motif.empty()) j["motif"] = f.Motif;
  // The motif is also read as a rule, and "regle" appears only when that reading finds a code.
  if (rules::Regle regle = rules::Lire(f.Motif); !regle.Code.empty()) j["regle"] = regle;
  if (f.Sensible) j["sensible"] = true;
  if (!f.MotifsSensibles.empty()) j["motifs"] = f.MotifsSensibles;
  j["lisible"] = f.Extractible;
  if (std::string l = rules::Lecture(f); !l.empty()) j["lecture"] = l;
  if (!f.Empreinte.empty()) j["empreinte"] = f.Empreinte;
  if (f.LotID != 0) j["lot"] = f.LotID;
  if (auto c = comptes::CategoriesDe(f); !c.empty()) j["protege"] = comptes::LibelleCategorie(c.front());
  return j;
}

// Starts from the full record and removes what explains the decision. A field added to versJSON
// therefore appears here too, unless it is erased as well.
OJ versJSONMasque(const model::Fichier& masque) {
  OJ j = versJSON(masque);
  j.erase("lecture");
  j.erase("motif");
  if (auto it = j.find("regle"); it != j.end()) {
    // If the rule has no such key, this creates it as null, and the array test then skips it.
    auto& champs = (*it)["champs"];
    if (champs.is_array()) {
      OJ restent = OJ::array();
      // The fields to keep go into a new list, which avoids erasing from the array while it is
      // being walked. The field labelled "Raison" is dropped because it would give back the motif
      // removed above.
      for (auto& c : champs)
        if (c.value("l", "") != "Raison") restent.push_back(c);
      champs = std::move(restent);
    }
  }
  j["masque"] = true;
  return j;
}

// Cleans text typed by the user for the report in three steps: control characters out, outer
// spaces trimmed, then at most 120 characters kept.
std::string texteLibre(std::string_view s) {
  std::string propre;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t debut = i;
    const std::int32_t cp = texte::decoder(s, i);
    // Drops the control characters, line breaks and delete included: "A\r\nB" becomes "AB".
    // Everything else is copied with its original bytes.
    if ((cp >= 0 && cp <= 0x1f) || (cp >= 0x7f && cp <= 0x9f)) continue;
    propre.append(s.substr(debut, i - debut));
  }
  std::string_view t = texte::rogner(propre);
  std::size_t i = 0;
  // decoder moves i past one whole character, so the cut counts characters and does not split one:
  // 120 times "é" is kept as 240 bytes.
  for (int n = 0; n < 120 && i < t.size(); ++n) texte::decoder(t, i);
  return std::string(t.substr(0, i));
}

bool voitLesConnexions(const lecteur& l) {
  // With an account, only the role admin sees the sign-in lines. A mode not listed here, such as
  // demo, gets false.
  return l.mode == "jeton" || l.mode == "libre" || (l.mode == "compte" && !l.compte.empty() && l.role == "admin");
}

const std::vector<std::string>& sortesConnexion() {
  // Built once at the first call, so returning a reference is fine. apiEtat removes these kinds
  // from its counts, so a new sign-in event must be added here to be hidden there.
  static const std::vector<std::string> k = {"connexion",      "connexion_refusee",
                                             "connexion_code_demandee", "reinitialisation_demandee",
                                             "reinitialisation", "mot_de_passe"};
  return k;
}

OJ retentionsJSON(const store::Store& s) { return retentionsDe(rapport::Retentions(s)); }

// ---- Server methods

OJ serveur::coutJSON(std::int64_t octets) const {
  const cout::Politique p = leCout();
  const cout::Calcul c = cout::Estimer(octets, p);
  return OJ{{"connu", c.Connu},
            {"supprimable", c.Supprimable},
            {"chiffrable", c.Chiffrable()},
            {"memeDisque", c.MemeDisque},
            {"coutActuel", c.CoutActuel},
            {"coutArchive", c.CoutArchive},
            {"economie", c.Economie},
            {"nomActuel", p.ActuelNom},
            {"nomArchive", p.ArchiveNom},
            {"avertissement", c.Avertissement},
            {"to", c.To}};
}

Resultat<std::string> serveur::etatCloisonnement(const Requete& r) {
  // The demonstration counts as partitioned whatever the accounts table holds, so it is answered
  // before the database is read.
  if (lecteurDe(r).mode == "demo") return std::string("actif");
  auto n = s.NbComptes();
  if (!n) return echec("état du cloisonnement", n.error());
  return std::string(*n == 0 ? "inactif" : "actif");
}

// Gives the folders as this reader may see them, with the number read before masking. Folders
// mostly closed to the reader are merged into one entry per top-level folder and category, so
// neither their names nor their number show.
Resultat<std::pair<std::vector<dossierVu>, std::int64_t>> serveur::dossiersVus(const Requete& r) {
  auto dossiers = s.Dossiers();
  if (!dossiers) return echec("lecture des dossiers", dossiers.error());
  const std::int64_t lus = static_cast<std::int64_t>(dossiers->size());
  const comptes::Vue vue = lecteurDe(r).vue;
  const auto [clause, valeurs] = vue.ClauseFermee();
  std::vector<dossierVu> liste;
  liste.reserve(dossiers->size());
  // An empty clause means nothing is closed to this reader, so the folders go out as they are and
  // the two further queries are spared.
  if (clause.empty()) {
    for (auto& d : *dossiers) liste.push_back(dossierVu{std::move(d), false, ""});
    return std::pair{std::move(liste), lus};
  }

  auto contenu = s.ContenuFerme(clause, valeurs);
  if (!contenu) return echec("lecture des dossiers protégés", contenu.error());
  auto parDossier = s.FichiersParDossier();
  if (!parDossier) return echec("lecture des dossiers", parDossier.error());
  struct Fermes {
    std::int64_t n = 0;
    std::map<std::string, std::int64_t> parCategorie;
  };
  std::map<std::string, Fermes, std::less<>> fermes;
  for (const auto& g : *contenu) {
    // Each row stands for N files sharing a label and reasons. A file with just those two fields
    // is enough for Bloque to decide, and an empty answer means the group is open after all.
    model::Fichier f;
    f.Etiquette = g.Etiquette;
    f.MotifsSensibles = g.Motifs;
    const std::string c = vue.Bloque(f);
    if (c.empty()) continue;
    auto& x = fermes[g.Dossier];
    x.n += g.N;
    x.parCategorie[c] += g.N;
  }

  std::map<std::pair<std::string, std::string>, std::size_t> masques;
  const comptes::RacinesPreparees racines = racinesPreparees();
  for (auto& d : *dossiers) {
    auto compte = parDossier->find(d.Chemin);
    const std::int64_t n = compte == parDossier->end() ? 0 : compte->second;
    auto f = fermes.find(d.Chemin);
    const std::int64_t fermesIci = f == fermes.end() ? 0 : f->second.n;
    // With 4 files, 2 closed gives 4 >= 4 and the folder stays visible; 3 closed gives 4 < 6 and
    // it is masked. Past this test fermesIci is above zero, so f is a valid iterator below.
    if (n == 0 || n >= 2 * fermesIci) {
      liste.push_back(dossierVu{std::move(d), false, ""});
      continue;
    }
    const std::string categorie = catDominante(f->second.parCategorie);
    const std::string haut = racines.PremierNiveau(d.Chemin);
    // The first masked folder of a pair records the position its entry is about to take, and later
    // ones find it and only add to it.
    auto [it, neuf] = masques.try_emplace({haut, categorie}, liste.size());
    if (neuf) {
      dossierVu v;
      v.D.Chemin = haut;
      v.Masque = true;
      v.Protege = categorie;
      liste.push_back(std::move(v));
    }
    // The entry is reached by its index, because a push_back in an earlier round may have moved
    // the elements.
    liste[it->second].D.NbFichiers += d.NbFichiers;
    liste[it->second].D.Taille += d.Taille;
  }
  return std::pair{std::move(liste), lus};
}

void serveur::routeLecture(std::string motif, void (*h)(serveur&, Reponse&, Requete&)) {
  // The lambda keeps a pointer to this server, so the routes must not outlive it.
  route(std::move(motif), kSansCorps, [this, h](Reponse& w, Requete& r) { h(*this, w, r); });
}

// Registers the read routes of this file, then leaves the list routes to brancherListes.
void serveur::brancherAPI() {
  routeLecture("/api/etat", apiEtat);
  routeLecture("/api/fichier", apiFichier);
  routeLecture("/api/rapport", apiRapport);
  routeLecture("/api/dossiers", apiDossiers);
  brancherListes();
}

}  // namespace sorvane::web
