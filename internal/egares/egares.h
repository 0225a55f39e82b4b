// Misplaced files: among the files of the index, those whose nature is rare in
// their surroundings, documents lying in media folders and documents named like
// photos, each with a proposed home where files of its nature gather. Works on
// the natures and folders of the index alone; no file of the share is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "store/doublons.h"

namespace sorvane::egares {

// The search's settings; `ParDefaut` gives the defaults.
struct Options {
  double Seuil = 0.4;       // findings below this confidence are not listed; 0 or below: every default
  double PartRare = 0.05;   // a nature whose share of the surroundings is at most this is rare
  double PartMaison = 0.5;  // share from which a folder is a home for a nature
  int MinFichiers = 5;      // files a folder needs to serve as surroundings or as a home
  int Limite = 500;         // most findings listed; 0 or below: no limit
};

// The default settings.
Options ParDefaut();

// One misplaced file.
struct Egare {
  std::int64_t ID = 0;
  std::string Nom, Chemin, Dossier, Nature;
  std::int64_t Taille = 0;
  std::int64_t Modifie = 0;  // Unix seconds, 0 when the index has none
  std::string Raison;        // "nature_rare", "document_en_mediatheque" or "nom_trompeur"
  std::string NatureIci;     // dominant nature of the surroundings, empty when none
  double PartIci = 0;
  std::string Contexte;  // the folder whose files served as surroundings
  std::string Proposition;
  double PartLaBas = 0;
  std::int64_t FichiersLa = 0;
  double Confiance = 0;
};

// The findings listed and what was counted without being listed.
struct Resultat {
  std::vector<Egare> Egares;
  std::int64_t Total = 0;      // findings listed before the limit
  std::int64_t Retenus = 0;    // findings held back because the file holds personal data
  std::int64_t SousSeuil = 0;  // candidates too uncertain or below the threshold
  double Seuil = 0;            // the threshold used
};

// A search's end: the result reached and the index error that stopped it, if any.
struct Fin {
  Resultat resultat;
  ::sorvane::Resultat<void> erreur;
};

// Looks for misplaced files in the whole index.
Fin Chercher(const store::IndexDoublons& s, Options o);

template <class J>
void to_json(J& j, const Egare& e) {
  j = J{{"id", e.ID},
        {"nom", e.Nom},
        {"chemin", e.Chemin},
        {"dossier", e.Dossier},
        {"nature", e.Nature},
        {"taille", e.Taille},
        {"modifie", e.Modifie},
        {"raison", e.Raison},
        {"nature_dossier", e.NatureIci},
        {"part_nature_ici", e.PartIci},
        {"contexte", e.Contexte},
        {"proposition", e.Proposition},
        {"part_nature_proposition", e.PartLaBas},
        {"semblables_proposition", e.FichiersLa},
        {"confiance", e.Confiance}};
}

// "egares" is an empty array when nothing is listed.
template <class J>
void to_json(J& j, const Resultat& r) {
  J liste = J::array();
  for (const auto& e : r.Egares) liste.push_back(J(e));
  j = J{{"egares", std::move(liste)},
        {"total", r.Total},
        {"retenus", r.Retenus},
        {"sous_seuil", r.SousSeuil},
        {"seuil", r.Seuil}};
}

// ---- Path rules, shared with the tests.

// The prefixes of a folder path, shortest first, the folder last. An absolute
// POSIX path begins with "/", which stands for the volume.
std::vector<std::string> ascendants(std::string_view chemin);
// True when `dossier` lies strictly inside `maison`.
bool contient(std::string_view maison, std::string_view dossier);
// The leading path components two paths share.
int composantesCommunes(std::string_view a, std::string_view b);

}  // namespace sorvane::egares
