// The paged lists of the console (files, lot, journal, archives, duplicates),
// their CSV exports and the CSV download they share with the other exports.
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "rules/rules.h"
#include "scan/scan.h"
#include "store/store.h"
#include "tableur/tableur.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {

using OJ = nlohmann::ordered_json;

namespace {

// Page size shared by the five JSON lists. The CSV branches return before it is applied.
constexpr int kParPage = 100;
// Largest number of ids one "ids" parameter may carry; one more refuses the whole request instead
// of being dropped.
constexpr std::size_t kIdsMax = 5000;
// Counted in bytes, not characters. A longer search text is shortened, not refused.
constexpr std::size_t kRechercheMax = 120;

// The fifteen reading reasons meaning the content was not analysed.
const std::set<std::string, std::less<>>& raisonsNonAnalyse() {
  // Built on the first call and kept for the life of the process. The transparent comparator
  // std::less<> allows lookups without building a std::string key.
  static const std::set<std::string, std::less<>> r = {
      "scan",  "archive",            "archive_anormale", "protege", "corrompu", "format",     "ancien",
      "trop_gros", "acces", "lecture_impossible", "boite", "base", "binaire", "sans_texte", "non_renseigne"};
  return r;
}

// Decisions a request may filter on. The code "non_qualifie" has a label in kDecisions but is not
// accepted here.
const std::set<std::string, std::less<>>& decisionsFiltre() {
  static const std::set<std::string, std::less<>> d = {"garder", "archiver", "sensible", "a_decider", "dependant"};
  return d;
}

// An absent parameter and an empty one both come back as "", so callers cannot tell them apart.
std::string premier(const Requete& r, std::string_view cle) { return r.parametre(cle).value_or(""); }

// A decimal integer, none when the text is anything else.
std::optional<std::int64_t> entier(std::string_view s) {
  // from_chars skips no spaces and takes no leading plus sign, but accepts a minus. The whole text
  // must be consumed: "42" gives 42, while "42x", "" and a value beyond 64 bits all give none.
  std::int64_t v = 0;
  auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fin != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The reader's closed clause and its values, into a file or journal filter.
template <class Filtre>
void fermer(serveur& srv, const Requete& r, Filtre& f) {
  // The clause and its values travel as a pair and must come from the same call, since the values
  // belong to that clause. Each list handler here that builds a filter goes through this function,
  // for the page and for the export alike.
  auto [clause, valeurs] = srv.lecteurDe(r).vue.ClauseFermee();
  f.Fermee = std::move(clause);
  f.FermeeArgs = std::move(valeurs);
}

// The file filter of a request, with the name its export takes; none for a value
// outside the accepted sets.
struct FiltreNomme {
  store::FiltreFichiers f;
  std::string nom;
};
// An unknown decision, reading reason or motif, or a malformed id, yields none, which apiFichiers
// turns into a 400. Empty values mean no constraint and pass. The result carries no offset or
// limit; apiFichiers adds those for the JSON page only.
std::optional<FiltreNomme> filtreFichiersDe(serveur& srv, const Requete& r) {
  store::FiltreFichiers f;
  f.Decision = premier(r, "decision");
  if (!f.Decision.empty() && !decisionsFiltre().contains(f.Decision)) return std::nullopt;
  // The three flags are on only for the exact text "1". Another value counts as off and is not
  // refused.
  f.Sensible = premier(r, "sensible") == "1";
  f.Illisible = premier(r, "illisible") == "1";
  f.NonAnalyse = premier(r, "nonlu") == "1";
  f.Lecture = premier(r, "lecture");
  if (!f.Lecture.empty() && !raisonsNonAnalyse().contains(f.Lecture)) return std::nullopt;
  f.Motif = premier(r, "motif");
  if (!f.Motif.empty() && !rules::LibellesMotifs().contains(f.Motif)) return std::nullopt;
  const std::string q = premier(r, "q");
  // Trimming comes before the cut, so leading spaces do not use up the allowed length.
  f.Recherche = std::string(texte::rogner(q).substr(0, kRechercheMax));
  if (const std::string ids = premier(r, "ids"); !ids.empty()) {
    // This view points into ids, which the if statement keeps alive for the whole loop.
    std::string_view reste = ids;
    for (;;) {
      const auto virgule = reste.find(',');
      // Each item is trimmed, then must be a full integer: "3, 7" gives 3 and 7, while "3,,7" and
      // "3," are refused because of the empty item. On the last item virgule is npos, so substr
      // takes all that remains. The size test runs before the push, so exactly kIdsMax ids are
      // still accepted. Duplicates are kept.
      auto id = entier(texte::rogner(reste.substr(0, virgule)));
      if (!id || f.IDs.size() == kIdsMax) return std::nullopt;
      f.IDs.push_back(*id);
      if (virgule == std::string_view::npos) break;
      reste.remove_prefix(virgule + 1);
    }
  }
  fermer(srv, r, f);
  std::tie(f.Tri, f.Desc) = ordreDe(r, store::TrisFichiers());

  // The first matching test wins, so order decides when several filters are combined: sensible=1
  // with illisible=1 gives "donnees-personnelles", and a list of ids gives "selection" whatever
  // else is set. A search text or a motif alone leaves "inventaire".
  std::string nom = "inventaire";
  if (!f.IDs.empty()) nom = "selection";
  else if (f.Sensible) nom = "donnees-personnelles";
  else if (f.Illisible) nom = "exceptions";
  else if (f.NonAnalyse || !f.Lecture.empty()) nom = "non-analyses";
  else if (f.Decision == "a_decider") nom = "revue";
  return FiltreNomme{std::move(f), std::move(nom)};
}

// The journal filter: sign-in kinds only for a reader who may see them.
store::FiltreJournal filtreJournalDe(serveur& srv, const Requete& r) {
  // Four outcomes: no kind asked hides the sign-in kinds, even for a reader allowed to see them;
  // "tout" lifts the restriction for such a reader and falls back to the default for others;
  // "connexions" or one sign-in kind selects those lines; another value is passed on as the kind
  // without being checked against a list.
  store::FiltreJournal f;
  const std::string quoi = premier(r, "quoi");
  const bool voit = voitLesConnexions(srv.lecteurDe(r));
  const auto& connexions = sortesConnexion();
  const bool connexion = std::find(connexions.begin(), connexions.end(), quoi) != connexions.end();
  if (quoi.empty() || (quoi == "tout" && !voit)) {
    f.Exclure = connexions;
  } else if (quoi == "tout") {
  } else if (quoi == "connexions" || connexion) {
    // A reader without the right gets a placeholder kind that has no entry in kJournal, not an
    // error. This test must stay ahead of the two that follow, which set the real sign-in kinds.
    if (!voit) f.Quoi = {"-"};
    else if (connexion) f.Quoi = {quoi};
    else f.Quoi = connexions;
  } else {
    f.Quoi = {quoi};
  }
  fermer(srv, r, f);
  std::tie(f.Tri, f.Desc) = ordreDe(r, store::TrisJournal());
  return f;
}

// The file name an entry is about: the masked detail, else the last part of its path.
std::string fichierDEntree(const model::EntreeJournal& e) {
  // A masked entry carries its replacement name in Detail, so this test comes first. Otherwise the
  // path after the operation is preferred to the one before, and both slash styles are recognised:
  // "D:\a\b.txt" gives "b.txt". A path without a separator is returned whole.
  if (e.Detail.starts_with("Document protégé")) return e.Detail;
  const std::string& chemin = e.Apres.empty() ? e.Avant : e.Apres;
  const auto sep = chemin.find_last_of("/\\");
  return sep == std::string::npos ? chemin : chemin.substr(sep + 1);
}

// Optional fields are left out when empty or zero, so the client must treat a missing key as no
// value. Entries must already be masked by the caller, as nothing is hidden here.
OJ versEntrees(const store::Store& s, const std::vector<model::EntreeJournal>& entrees) {
  OJ liste = OJ::array();
  for (const auto& e : entrees) {
    OJ j{{"id", e.ID}, {"quand", e.Quand}, {"quoi", e.Quoi}, {"qui", e.Qui}};
    if (!e.Detail.empty()) j["detail"] = e.Detail;
    if (!e.Avant.empty()) j["avant"] = e.Avant;
    if (!e.Apres.empty()) j["apres"] = e.Apres;
    if (e.FichierID != 0) j["fichier"] = e.FichierID;
    if (s.LigneDeTest(e.ID)) j["test"] = true;
    liste.push_back(std::move(j));
  }
  return liste;
}

// The export row of one file, masked for the reader.
std::vector<std::string> ligneFichierCSV(serveur& srv, const Requete& r, model::Fichier f) {
  // Masking works on this function's own copy and must run before f is read for the cells. A
  // non-empty result is the category that closes the file to this reader; the motifs, the
  // extension and the reading reason are then left blank.
  const std::string ferme = srv.masquer(r, f);
  const bool masque = !ferme.empty();
  std::string motifs;
  if (!masque)
    for (const auto& m : f.MotifsSensibles) motifs += (motifs.empty() ? "" : ", ") + rules::LibelleMotif(m);
  std::string protege;
  // For a masked file the category comes from masquer; for a visible one it is the first of its
  // own categories, if there is one.
  if (masque) protege = comptes::LibelleCategorie(ferme);
  else if (auto c = comptes::CategoriesDe(f); !c.empty()) protege = comptes::LibelleCategorie(c.front());
  std::string lecture;
  if (!masque)
    if (std::string l = rules::Lecture(f); !l.empty()) lecture = rules::LibelleLecture(l);
  // The cells follow the header order in exporterFichiers, twelve on both sides, so a column must
  // be added in both places. An empty decision is shown as "non_qualifie", and a certainty of
  // 0.874 becomes "87 %" while zero leaves the cell blank.
  return {f.Nom,
          f.Dossier,
          masque ? "" : (f.Extension.starts_with('.') ? f.Extension.substr(1) : f.Extension),
          std::to_string(f.Taille),
          scan::TailleLisible(f.Taille),
          dateCSV(f.Modifie),
          rules::LibelleNature(f.Etiquette),
          libelleDecision(f.Decision_.empty() ? "non_qualifie" : f.Decision_),
          f.Certitude > 0 ? std::to_string(std::lround(f.Certitude * 100)) + " %" : "",
          motifs,
          protege,
          lecture};
}

// Walks every file of the filter into the download; an index or masking error
// cuts the download so that the client sees it incomplete.
void exporterFichiers(serveur& srv, Reponse& w, const Requete& r, const std::string& nom,
                      const store::FiltreFichiers& f) {
  // The journal line is written before the first byte of the download, so an export that is later
  // interrupted is still recorded.
  srv.tracerExport(r, nom);
  exportCSV x(w, nom,
              {"Nom", "Emplacement", "Type", "Taille (octets)", "Taille", "Modifié", "Nature", "Décision", "Certitude",
               "Données personnelles", "Protégé", "Contenu non analysé"});
  // Files are masked and written page by page, so the full result is never held here. Returning a
  // failure from the callback is how a lost connection is reported to the walk; it then ends in
  // couper, like an index error.
  auto fait = srv.s.ParcourirFichiers(f, [&](const std::vector<model::Fichier>& page) -> Resultat<void> {
    for (const auto& fichier : page)
      if (!x.ligne(ligneFichierCSV(srv, r, fichier))) return echec("connexion interrompue");
    return {};
  });
  if (fait) x.fin();
  else x.couper();
}

// Walks journal entries, a page at a time, masked, into the download.
template <class Parcours, class Ligne>
void exporterEntrees(serveur& srv, Reponse& w, const Requete& r, const std::string& nom,
                     const std::vector<std::string>& entete, Parcours&& parcourir, Ligne&& ligne) {
  srv.tracerExport(r, nom);
  exportCSV x(w, nom, entete);
  auto fait = parcourir([&](const std::vector<model::EntreeJournal>& page) -> Resultat<void> {
    // The page received is const, so masking is done on a copy. The whole page is masked before
    // its first row is written, and a masking failure therefore lets none of that page out.
    auto masquees = page;
    if (auto m = srv.masquerEntrees(r, masquees); !m) return m;
    for (const auto& e : masquees)
      if (!x.ligne(ligne(e))) return echec("connexion interrompue");
    return {};
  });
  if (fait) x.fin();
  else x.couper();
}

void apiFichiers(serveur& srv, Reponse& w, Requete& r) {
  auto filtre = filtreFichiersDe(srv, r);
  if (!filtre) return refuser(w, 400, "filtre inconnu");
  // The export leaves before the offset and limit are set, so it covers the whole filter and not
  // the page on screen.
  if (veutCSV(r)) return exporterFichiers(srv, w, r, filtre->nom, filtre->f);
  // The reported "ms" covers the listing, the count of closed files and the masking, but not the
  // parsing of the filter or the sending.
  const auto debut = std::chrono::steady_clock::now();
  store::FiltreFichiers& f = filtre->f;
  f.Decalage = decalageDe(r);
  f.Limite = kParPage;
  auto page = srv.s.ListerFichiers(f);
  if (erreur(w, page)) return;
  auto proteges = srv.s.CompterFermesListe(f);
  if (erreur(w, proteges)) return;
  OJ lignes = srv.fichiersVus(r, page->first);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut);
  envoyer(w, OJ{{"lignes", std::move(lignes)},
                {"total", page->second},
                {"proteges", *proteges},
                {"decalage", f.Decalage},
                {"ms", ms.count()}});
}

void apiLot(serveur& srv, Reponse& w, Requete& r) {
  const std::int64_t id = idDe(r);
  // The pointer chosen below points into this vector, which must therefore stay alive and
  // unchanged until the end of the function.
  auto lots = srv.s.Lots();
  if (erreur(w, lots)) return;
  const model::Lot* lot = nullptr;
  // An id of 0, which is also what an absent or malformed id gives, picks the first lot in the
  // order returned by Lots(). With no lot at all, or an unknown id, the pointer stays null and the
  // answer is 404.
  for (const auto& l : *lots)
    if (id == 0 || l.ID == id) {
      lot = &l;
      break;
    }
  if (!lot) return refuser(w, 404, "404 page not found");

  store::FiltreFichiers f;
  f.Lot = lot->ID;
  fermer(srv, r, f);
  std::tie(f.Tri, f.Desc) = ordreDe(r, store::TrisFichiers());
  // The lot name is free text, so it goes through nomDeFichier before entering the download name.
  if (veutCSV(r)) return exporterFichiers(srv, w, r, "lot-" + nomDeFichier(lot->Nom), f);

  f.Decalage = decalageDe(r);
  f.Limite = kParPage;
  auto page = srv.s.ListerFichiers(f);
  if (erreur(w, page)) return;
  auto proteges = srv.s.CompterFermesListe(f);
  if (erreur(w, proteges)) return;
  // Counts only the files of the page being sent, not those of the whole lot, unlike "total".
  std::int64_t avecEmpreinte = 0;
  for (const auto& x : page->first)
    if (!x.Empreinte.empty()) ++avecEmpreinte;
  OJ lotJ{{"id", lot->ID},
          {"nom", lot->Nom},
          {"cree", lot->Cree},
          {"valide", lot->Valide},
          {"validePar", lot->ValidePar},
          {"destination", lot->Destination},
          {"n", lot->NbFichiers},
          {"o", lot->Taille}};
  envoyer(w, OJ{{"lot", std::move(lotJ)},
                {"fichiers", srv.fichiersVus(r, page->first)},
                {"total", page->second},
                {"proteges", *proteges},
                {"decalage", f.Decalage},
                {"avecEmpreinte", avecEmpreinte}});
}

void apiJournal(serveur& srv, Reponse& w, Requete& r) {
  // The filter is built once and serves both branches, so the export follows the same sign-in
  // restriction as the screen.
  store::FiltreJournal f = filtreJournalDe(srv, r);
  if (veutCSV(r))
    return exporterEntrees(
        srv, w, r, "journal", {"Quand", "Quoi", "Qui", "Fichier", "De", "Vers", "Détail"},
        [&](const auto& page) { return srv.s.ParcourirJournal(f, page); },
        [](const model::EntreeJournal& e) {
          return std::vector<std::string>{dateCSV(e.Quand), libelleJournal(e.Quoi), e.Qui, fichierDEntree(e),
                                          e.Avant,          e.Apres,              e.Detail};
        });
  f.Decalage = decalageDe(r);
  f.Limite = kParPage;
  auto page = srv.s.ListerJournal(f);
  if (erreur(w, page)) return;
  // Masking must precede versEntrees, which copies paths and details as they are.
  if (auto m = srv.masquerEntrees(r, page->first); erreur(w, m)) return;
  auto compte = srv.s.CompterJournal();
  if (erreur(w, compte)) return;
  // The counts per kind are taken without the filter, so sign-in kinds have to be removed from
  // them here as well; otherwise their number would show even though their lines are hidden.
  if (!voitLesConnexions(srv.lecteurDe(r)))
    for (const auto& k : sortesConnexion()) compte->erase(k);
  envoyer(w, OJ{{"entrees", versEntrees(srv.s, page->first)},
                {"compte", *compte},
                {"total", page->second},
                {"decalage", f.Decalage}});
}

void apiArchives(serveur& srv, Reponse& w, Requete& r) {
  // Archives have no filter object, so the order, the closed clause and its values are passed one
  // by one, identically to the walk and to the paged listing.
  const auto [tri, desc] = ordreDe(r, store::TrisJournal());
  auto [fermee, args] = srv.lecteurDe(r).vue.ClauseFermee();
  if (veutCSV(r))
    return exporterEntrees(
        srv, w, r, "archives", {"Nom", "Retiré de", "Déposé dans", "Quand", "Par"},
        [&](const auto& page) { return srv.s.ParcourirArchivees(tri, desc, fermee, args, page); },
        [](const model::EntreeJournal& e) {
          return std::vector<std::string>{fichierDEntree(e), e.Avant, e.Apres, dateCSV(e.Quand), e.Qui};
        });
  const int decalage = decalageDe(r);
  auto page = srv.s.ListerArchivees(tri, desc, fermee, args, decalage, kParPage);
  if (erreur(w, page)) return;
  if (auto m = srv.masquerEntrees(r, *page); erreur(w, m)) return;
  auto n = srv.s.CompterArchivees();
  if (erreur(w, n)) return;
  envoyer(w, OJ{{"entrees", versEntrees(srv.s, *page)}, {"n", n->N}, {"o", n->Octets}, {"decalage", decalage}});
}

OJ groupesJSON(const std::vector<store::GroupeDoublon>& groupes) {
  OJ liste = OJ::array();
  for (const auto& g : groupes) liste.push_back(g);
  return liste;
}

void apiDoublons(serveur& srv, Reponse& w, Requete& r) {
  const auto [tri, desc] = ordreDe(r, store::TrisDoublons());
  if (veutCSV(r)) {
    // The groups are fetched and masked in full before the download begins, so a failure here can
    // still be answered as an ordinary error. Once exportCSV has started, the headers are set for
    // a CSV.
    auto groupes = srv.s.ListerDoublons(tri, desc, 0, 0, 1000);
    if (erreur(w, groupes)) return;
    if (auto m = srv.masquerDoublons(r, *groupes); erreur(w, m)) return;
    srv.tracerExport(r, "doublons");
    exportCSV x(w, "doublons", {"Fichier", "Copies", "Taille (octets)", "En trop (octets)", "En trop", "Exemplaire"});
    // One row per path: a group with three paths gives three rows repeating the same name, copies
    // and sizes, and only the last cell differs. Summing a size column over the rows would
    // therefore count a group several times.
    for (const auto& g : *groupes)
      for (const auto& chemin : g.Chemins)
        if (!x.ligne({g.Nom, std::to_string(g.Copies), std::to_string(g.Taille), std::to_string(g.OctetsPerd),
                      scan::TailleLisible(g.OctetsPerd), chemin}))
          return;
    return x.fin();
  }
  const int decalage = decalageDe(r);
  auto groupes = srv.s.ListerDoublons(tri, desc, decalage, kParPage, 4);
  if (erreur(w, groupes)) return;
  if (auto m = srv.masquerDoublons(r, *groupes); erreur(w, m)) return;
  auto resume = srv.s.ResumeDoublons();
  if (erreur(w, resume)) return;
  const auto [n, copies, octets] = *resume;
  envoyer(w, OJ{{"groupes", groupesJSON(*groupes)}, {"n", n}, {"copies", copies}, {"o", octets}, {"decalage", decalage}});
}

// Both members are views, so entries must refer to text that lives as long as the tables, as the
// literals below do.
struct Libelle {
  std::string_view cle, libelle;
};

// Holds a label for "non_qualifie", used by the file export when a file has no decision.
constexpr Libelle kDecisions[] = {
    {"archiver", "À archiver"},   {"sensible", "Données personnelles"}, {"dependant", "Lié à une application"},
    {"a_decider", "À décider"},   {"garder", "Reste sur place"},        {"non_qualifie", "Non qualifié"},
};

constexpr Libelle kJournal[] = {
    {"scan", "Inventaire"},
    {"qualification", "Qualification"},
    {"lot", "Constitution de lot"},
    {"validation", "Validation"},
    {"archivage", "Archivage"},
    {"archivage_echec", "Échec d'archivage"},
    {"restauration", "Restitution"},
    {"restauration_refusee", "Restitution refusée"},
    {"retour_non_note", "Retour non noté"},
    {"proprietaire_non_repris", "Propriétaire non repris"},
    {"verification", "Vérification"},
    {"gel", "Gel"},
    {"politique", "Politique"},
    {"decision", "Décision humaine"},
    {"renomme", "Renommé"},
    {"deplace", "Déplacé"},
    {"modifie", "Modifié"},
    {"disparu", "Disparu"},
    {"revenu", "Revenu"},
    {"copie", "Copie"},
    {"jeton", "Pose des jetons"},
    {"connexion", "Connexion"},
    {"connexion_refusee", "Connexion refusée"},
    {"consultation", "Consultation"},
    {"compte", "Compte"},
    {"reclassement", "Reclassement proposé"},
    {"installation", "Installation"},
    {"rapport", "Rapport d'audit"},
    {"export", "Export"},
    {"sauvegarde", "Sauvegarde de l'index"},
    {"invitation", "Invitation"},
    {"invitation_acceptee", "Invitation acceptée"},
    {"reinitialisation_demandee", "Code de réinitialisation"},
    {"connexion_code_demandee", "Code de connexion"},
    {"reinitialisation", "Mot de passe réinitialisé"},
    {"mot_de_passe", "Mot de passe changé"},
    {"mode_test", "Mode test activé"},
    {"mode_reel", "Mode test désactivé"},
    {"mode_test_recopie", "Données de test réinitialisées"},
};

// Linear search, with the table size deduced from the argument. A code without an entry is
// returned unchanged, so a new kind shows its raw code until a label is added.
template <std::size_t N>
std::string chercher(const Libelle (&table)[N], std::string_view cle) {
  for (const auto& l : table)
    if (l.cle == cle) return std::string(l.libelle);
  return std::string(cle);
}

}  // namespace

// ---- Labels and query readers

std::string libelleDecision(std::string_view code) { return chercher(kDecisions, code); }
std::string libelleJournal(std::string_view quoi) { return chercher(kJournal, quoi); }

// Unlike the file filters, a bad offset is not refused: "-5", "abc", "12x" or a number too large
// for an int all restart the list at 0.
int decalageDe(const Requete& r) {
  int v = 0;
  const std::string s = premier(r, "decalage");
  auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fin != s.data() + s.size() || v < 0) return 0;
  return v;
}

// Returns 0 for an absent or invalid id, so callers read 0 as no id given.
std::int64_t idDe(const Requete& r) { return entier(premier(r, "id")).value_or(0); }

bool veutCSV(const Requete& r) { return premier(r, "format") == "csv"; }

// Zero stands for no date and leaves the cell empty instead of printing the first day of 1970.
std::string dateUnixCSV(std::int64_t secondes) {
  return secondes == 0 ? std::string() : texte::dateLocale(secondes, "%d/%m/%Y %H:%M");
}
std::string dateCSV(model::Temps t) { return dateUnixCSV(t); }

std::string nomDeFichier(std::string_view nom) {
  std::string r(nom);
  // Control characters and those Windows forbids in file names become a dash: "Lot 3/4" gives "Lot
  // 3-4". Replacing the double quote also keeps the quoted name in the Content-Disposition header
  // whole. The cast to unsigned char matters, because accented letters have bytes above 0x7F that
  // a signed char would make negative and thus below 0x20.
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      c = '-';
  return r;
}

// ---- The CSV download

exportCSV::exportCSV(Reponse& w, std::string_view nom, const std::vector<std::string>& entete) : w_(w) {
  const std::string fichier = std::string(nom) + "-" +
                              texte::dateLocale(static_cast<std::int64_t>(std::time(nullptr)), "%Y-%m-%d") + ".csv";
  // The headers must be set before the first chunk leaves, and the first flush can come as soon as
  // the header row is written.
  auto& e = w_.entetes();
  e.set(http::field::content_type, "text/csv; charset=utf-8");
  e.set(http::field::content_disposition, "attachment; filename=\"" + fichier + "\"");
  e.set(http::field::cache_control, "no-store");
  tampon_.reserve(kTampon + 4096);
  // The UTF-8 byte order mark opens the file so that spreadsheets read accents correctly. It must
  // come before the header row.
  tampon_ = "\xEF\xBB\xBF";
  ligne(entete);
}

bool exportCSV::ligne(const std::vector<std::string>& cellules) {
  // Once a send has failed, further rows are dropped and the answer stays false, which lets
  // callers stop their walk.
  if (!ok_) return false;
  for (std::size_t i = 0; i < cellules.size(); ++i) {
    if (i) tampon_ += ';';
    tampon_ += tableur::Cellule(cellules[i]);
  }
  tampon_ += "\r\n";
  // A row is appended whole before the size is tested, so flushes fall between rows and the buffer
  // can exceed kTampon by one row. True may only mean that the row is buffered; the last rows
  // leave with fin.
  return tampon_.size() < kTampon || vider();
}

bool exportCSV::vider() {
  // ok_ never returns to true after a failed send. The buffer is emptied in either case, so it
  // does not grow on a dead connection.
  if (ok_ && !tampon_.empty()) ok_ = w_.morceau(tampon_);
  tampon_.clear();
  return ok_;
}

// Must be called after the last row, or whatever is still below the kTampon threshold is never
// sent.
void exportCSV::fin() { vider(); }

void exportCSV::couper() {
  // Rows already buffered are sent first, then the response is abandoned instead of ended
  // normally, which is how the client can tell a partial file from a full one.
  vider();
  w_.abandonner();
}

// ---- Server methods

void serveur::tracerExport(const Requete& r, std::string_view nom) {
  const lecteur l = lecteurDe(r);
  // A reader without an account name leaves no line, as there would be nobody to attribute the
  // export to.
  if (l.compte.empty()) return;
  model::EntreeJournal e;
  e.Quoi = "export";
  e.Qui = l.compte;
  e.Detail = std::string(nom);
  (void)s.Journaliser(e);  // the download goes on without its journal line
}

OJ serveur::fichiersVus(const Requete& r, const std::vector<model::Fichier>& page) {
  OJ liste = OJ::array();
  // Each file is copied because masquer works on it. An empty result means the reader may see the
  // file; otherwise the masked JSON form is sent, so the list keeps its length.
  for (model::Fichier f : page) liste.push_back(masquer(r, f).empty() ? versJSON(f) : versJSONMasque(f));
  return liste;
}

void serveur::exporterDossiers(Reponse& w, const Requete& r, const std::vector<dossierVu>& vus) {
  tracerExport(r, "dossiers");
  exportCSV x(w, "dossiers",
              {"Dossier", "Fichiers", "Volume (octets)", "Volume", "Type dominant", "Application", "Dernier accès",
               "Décision"});
  for (const auto& v : vus) {
    const model::Dossier& d = v.D;
    std::vector<std::string> cellules;
    // A masked folder keeps its counts and sizes, but its name is replaced by a label drawn from
    // its category and the four descriptive cells are blank. Both branches must supply eight cells
    // in header order.
    if (v.Masque) {
      cellules = {d.Chemin + "/" + nomDossierMasque(v.Protege),
                  std::to_string(d.NbFichiers),
                  std::to_string(d.Taille),
                  scan::TailleLisible(d.Taille),
                  "",
                  "",
                  "",
                  ""};
    } else {
      cellules = {d.Chemin,
                  std::to_string(d.NbFichiers),
                  std::to_string(d.Taille),
                  scan::TailleLisible(d.Taille),
                  d.TypeDominant,
                  d.Applicatif ? "Oui" : "",
                  dateCSV(d.DernierAcces),
                  d.Decision_.empty() ? "" : libelleDecision(d.Decision_)};
    }
    if (!x.ligne(cellules)) return;
  }
  x.fin();
}

// The handlers are local to this file, so these registrations are what makes them reachable.
void serveur::brancherListes() {
  routeLecture("/api/fichiers", apiFichiers);
  routeLecture("/api/lot", apiLot);
  routeLecture("/api/journal", apiJournal);
  routeLecture("/api/archives", apiArchives);
  routeLecture("/api/doublons", apiDoublons);
}

}  // namespace sorvane::web
