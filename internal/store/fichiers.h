// The files facet of the index: the upsert of walked files, the writes of each
// qualification stage, the readers of files and folders, the passing down of
// "dependant", the journal's latest lines (fichiers.cpp, mesures.cpp), and the
// card of one file, present or vanished (fiche.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Records of the file card.

// One place a file has lain, from `Depuis` until `Jusqu` (0: none, or still there).
struct Passage {
  std::string Chemin;
  model::Temps Depuis = 0;
  model::Temps Jusqu = 0;
};

// Everything the index knows of one file, present or vanished.
struct Fiche {
  model::Fichier Fichier;  // without its extract
  std::string Jeton;
  model::Temps PremiereVue = 0;
  model::Temps Disparu = 0;  // 0 for a file still in the inventory
  std::vector<Passage> Chemins;  // oldest first, the current or last place last
  std::vector<model::EntreeJournal> Chronologie;  // oldest first, at most 500
};

// Files, folders, the journal and the file card over the handle's connection.
class IndexFichiers : public virtual Noyau {
 public:
  // A virtual base of the memory facet too: assigned by copy, as the core is.
  IndexFichiers() = default;
  IndexFichiers(const IndexFichiers&) = default;
  IndexFichiers(IndexFichiers&&) = default;
  IndexFichiers& operator=(const IndexFichiers&) = default;

  // ---- Files, folders and journal (fichiers.cpp)
  // Records the walked files with the upsert, all in one transaction.
  Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& fichiers) const;
  // Writes a file's text extract and reading reason; state "extrait".
  Resultat<void> MajExtrait(std::int64_t id, const model::Extrait& e) const;
  // Marks a file as holding personal data of the given kinds.
  Resultat<void> MarquerSensible(std::int64_t id, const std::vector<std::string>& motifs) const;
  // The reason sentence of a sensitive file, from its kind codes.
  static std::string MotifSensible(const std::vector<std::string>& motifs);
  // Writes a file's nature and decision; state "qualifie".
  Resultat<void> MajQualification(std::int64_t id, std::string_view etiquette, std::string_view entite,
                                  double certitude, std::string_view decision,
                                  std::string_view motif) const;
  // The files in a state, by id ascending, at most n.
  Resultat<std::vector<model::Fichier>> FichiersParEtat(std::string_view etat, int n) const;
  // How many files the qualification takes: those inventoried or extracted, whatever the scope.
  Resultat<std::int64_t> NbAQualifier() const;
  // Every file by path, refused above 50000 files.
  Resultat<std::vector<model::Fichier>> TousLesFichiers() const;
  // The files of exactly that folder, by name.
  Resultat<std::vector<model::Fichier>> FichiersDuDossier(std::string_view dossier) const;
  // The same with their extracts left unread (empty).
  Resultat<std::vector<model::Fichier>> FichiersDuDossierSansExtrait(std::string_view dossier) const;
  // The number of files of exactly that folder and their total size, in one query.
  Resultat<std::pair<std::int64_t, std::int64_t>> MesureDossier(std::string_view dossier) const;
  // The files of that folder in one state, by name.
  Resultat<std::vector<model::Fichier>> FichiersDuDossierEtat(std::string_view dossier,
                                                              std::string_view etat) const;
  // The distinct folders of the files in a state, ascending.
  Resultat<std::vector<std::string>> DossiersATraiter(std::string_view etat) const;
  // The files with a decision (any when empty) and an id above `apres`, at most `limite`.
  Resultat<std::vector<model::Fichier>> Page(std::string_view decision, std::int64_t apres,
                                             int limite) const;
  // Upserts every folder in one transaction.
  Resultat<void> EnregistrerDossiers(const std::vector<model::Dossier>& dossiers) const;
  // Every folder by path.
  Resultat<std::vector<model::Dossier>> Dossiers() const;
  // Passes "dependant" down from application folders; gives the file rows changed.
  Resultat<std::int64_t> PropagerDossiersApplicatifs() const;
  // The n most recent journal lines, newest first.
  Resultat<std::vector<model::EntreeJournal>> Journal(int n) const;

  // ---- File card (fiche.cpp); the whole index, whatever the scope
  // The card of the file with that id, present or vanished; none when unknown.
  Resultat<std::optional<Fiche>> FicheParID(std::int64_t id) const;
  // The card of a file holding that token; none for an empty or unknown token.
  Resultat<std::optional<Fiche>> FicheParJeton(std::string_view jeton) const;
  // The card of a path: the file there, the file that lay there last, or the only
  // file whose path ends like it; none for an empty path.
  Resultat<std::optional<Fiche>> FicheParChemin(std::string_view chemin) const;
};

}  // namespace sorvane::store
