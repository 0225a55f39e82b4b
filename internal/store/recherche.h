// The search facet of the index: the full-text search tables (built whole in
// shadow tables and swapped in, or updated file by file), their state, themes and
// vocabulary, and the ranked search over them (recherche.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/noyau.h"

namespace sorvane::store {

// ---- Records of the search tables (recherche.cpp).

// What the inventory gives for one file to index.
struct LigneAIndexer {
  std::int64_t ID = 0;
  std::string Nom;
  std::string Dossier;
  std::string Extension;
  std::int64_t Taille = 0;
  std::string Etiquette;
  std::string Extrait;  // empty when not asked for
};

// One search row to write: the five word fields (name, folder, themes, nature,
// content), the theme keys and the periods read from the name and the folder
// (Unix seconds, end excluded, 0 for none).
struct LigneIndex {
  std::int64_t ID = 0;
  std::array<std::string, 5> Mots;
  std::vector<std::string> Themes;
  std::int64_t NomDe = 0;
  std::int64_t NomA = 0;
  std::string NomPrec;
  std::int64_t DossierDe = 0;
  std::int64_t DossierA = 0;
};

// The state of the search index; `Construit` 0 when never built.
struct EtatRecherche {
  model::Temps Construit = 0;
  std::string Version;
  std::int64_t N = 0;
  std::int64_t Max = 0;
  std::chrono::milliseconds Duree{0};
};

// One theme: its key, label, number of files and their bytes.
struct Theme {
  std::string Cle;
  std::string Libelle;
  std::int64_t N = 0;
  std::int64_t Octets = 0;
};
template <class J>
void to_json(J& j, const Theme& t) {
  j = J{{"cle", t.Cle}, {"libelle", t.Libelle}, {"n", t.N}, {"o", t.Octets}};
}

// The latest archiving of a file.
struct Archivage {
  model::Temps Quand = 0;
  std::string Apres;
  std::int64_t LotID = 0;
  std::string Lot;
  std::string Destination;
};

// A reader's scope over the inventory for the search reads: the files seen whole,
// and the files only known to exist. Clauses over the columns of `fichiers`,
// inserted unchanged, their values bound.
struct Portee {
  Condition Voir;
  Condition Existence;
};

// A period or a date range in Unix seconds (end excluded), with a tolerance.
struct Intervalle {
  std::int64_t De = 0;
  std::int64_t A = 0;
  std::int64_t Marge = 0;
};

// The most words a ranked search takes.
inline constexpr std::size_t kMotsRechercheMax = 50;

// One page of a ranked full-text search. Column order of `Poids` and of the
// match bits: nom, dossier, themes, nature, contenu.
struct RequeteRecherche {
  std::vector<std::string> Mots;   // one match expression per word
  std::vector<double> Facteurs;    // per word; a missing entry counts 1
  std::array<double, 5> Poids{};
  bool Tous = true;                // every word must match, else any
  std::optional<Intervalle> Periode;
  std::optional<Intervalle> Entre;  // `Marge` unused
  std::string Theme;
  std::string Nature;
  std::string Proprietaire;
  std::string Etat;  // "vivant", "archive", anything else: no filter
  std::optional<store::Portee> Portee;  // none: every file seen whole
  std::int64_t Decalage = 0;
  std::int64_t Limite = 0;
};

// One hit of a ranked search. A masked hit carries no name dates nor `DatePar`.
struct TrouveRecherche {
  std::int64_t ID = 0;
  bool Masque = false;
  std::string Nom;
  std::string Dossier;
  std::string Extension;
  std::int64_t Taille = 0;
  model::Temps Modifie = 0;
  std::string Etiquette;
  std::string Etat;
  std::string Proprietaire;
  bool Sensible = false;
  std::string Motifs;
  std::int64_t LotID = 0;
  std::int64_t NomDe = 0;
  std::int64_t NomA = 0;
  std::string NomPrec;
  std::vector<int> Champs;  // per word, the columns it matched as bits (nom 1 ... contenu 16)
  double Score = 0;
  int Periode = 0;  // 2 inside the asked period, 1 near it, 0 none asked
  std::string DatePar;  // "nom", "dossier" or "fichier"
};

// ---- A complete build (recherche.cpp), written straight into the live tables
// or beside them into the shadow tables, then swapped in.
// Straight into the live tables, it is one transaction that holds the write lock
// from its start to Terminer: nothing of it is seen before Terminer commits, and
// a build dropped unfinished, or one of whose steps failed, leaves the earlier
// index as it was. It spares the shadow tables' renames at the swap and every
// commit but one; it suits a build small enough to keep the index's writers
// waiting for its whole length.
// Beside the live tables, the rows are committed where the builder says
// (Valider), so that the other writers of the index get their turn, and the
// swap is committed with the last rows: searches read the live tables until
// then. A failure rolls back what was written since the last commit; the live
// tables stay as they were, and the next build drops the shadow tables.
// The handle it was made from must outlive it.
class ReconstructionRecherche {
 public:
  ReconstructionRecherche(ReconstructionRecherche&&) noexcept = default;
  // Writes the themes of the build.
  Resultat<void> EcrireThemes(const std::vector<Theme>& themes);
  // Writes one batch of rows.
  Resultat<void> Ecrire(const std::vector<LigneIndex>& lignes);
  // Beside the live tables: commits what was written and goes on in a new
  // transaction. Straight into the live tables it does nothing.
  Resultat<void> Valider();
  // Merges the full-text segments, records the state, swaps the shadow tables
  // in when beside, and commits.
  Resultat<void> Terminer(const EtatRecherche& e);

 private:
  friend class IndexRecherche;
  ReconstructionRecherche(Transaction tx, const Noyau& index, std::string suffixe)
      : tx_(std::move(tx)), index_(&index), suffixe_(std::move(suffixe)) {}
  // Passes `r` on; a failure rolls back what was not committed, and every later call fails.
  Resultat<void> garder(Resultat<void> r);
  std::optional<Transaction> tx_;
  const Noyau* index_;
  std::string suffixe_;  // of the tables written: "_neuf" beside the live ones
  bool fini_ = false;
};

// The search tables over the handle's connection.
class IndexRecherche : public virtual Noyau {
 public:
  // ---- Search tables (recherche.cpp)
  // Number of files and their largest id (0 when empty), whatever the scope.
  Resultat<std::pair<std::int64_t, std::int64_t>> CouvertureFichiers() const;
  // The files whose id is above `apres`, ascending, at most `n`; extracts when asked.
  Resultat<std::vector<LigneAIndexer>> LireAIndexer(std::int64_t apres, int n, bool extrait) const;
  // The listed files that still exist, ascending, extracts included.
  Resultat<std::vector<LigneAIndexer>> LireAIndexerIDs(const std::vector<std::int64_t>& ids) const;
  // Drops and recreates the shadow tables of a complete build.
  Resultat<void> DebuterIndexRecherche() const;
  // Writes the themes of a complete build into the shadow tables.
  Resultat<void> EcrireThemesRecherche(const std::vector<Theme>& themes) const;
  // Writes one batch of rows of a complete build into the shadow tables.
  Resultat<void> EcrireIndexRecherche(const std::vector<LigneIndex>& lignes) const;
  // Swaps the shadow tables in and records the state, all or nothing.
  Resultat<void> BasculerIndexRecherche(const EtatRecherche& e) const;
  // Begins a complete build. Straight into the live tables: drops them, with
  // any shadow table an interrupted build left, and makes them afresh, all
  // uncommitted. Beside them (`aCote`): drops and makes the shadow tables.
  Resultat<ReconstructionRecherche> ReconstruireIndexRecherche(bool aCote = false) const;
  // Replaces the rows of some files in the live tables and removes others.
  Resultat<void> RemplacerIndexRecherche(const std::vector<LigneIndex>& lignes,
                                         const std::vector<std::int64_t>& retirer) const;
  // The search state; the zero state when nothing was ever built.
  Resultat<EtatRecherche> LireEtatRecherche() const;
  // Records the coverage (`N` and `Max` only).
  Resultat<void> MajEtatRecherche(const EtatRecherche& e) const;
  // Every theme key.
  Resultat<std::vector<std::string>> ClesThemes() const;
  // The document frequency of a term, or the largest among the terms it begins.
  Resultat<std::int64_t> FrequenceMot(std::string_view terme, bool prefixe) const;
  // Every indexed term with its document frequency.
  Resultat<std::map<std::string, std::int64_t>> Vocabulaire() const;
  // A mark of the live search tables that changes with every rebuild and every
  // update, made here or by another process; empty before the first build.
  Resultat<std::string> MarqueRecherche() const;
  // The theme labels of the listed files, largest theme first.
  Resultat<std::map<std::int64_t, std::vector<std::string>>> ThemesDe(const std::vector<std::int64_t>& ids) const;
  // The latest archiving of each listed file that was archived.
  Resultat<std::map<std::int64_t, Archivage>> ArchivagesDe(const std::vector<std::int64_t>& ids) const;
  // The largest themes, at most `n`, over the files the scope shows whole (all
  // when none), with the number of themes in that set.
  Resultat<std::pair<std::vector<Theme>, std::int64_t>> ThemesPrincipaux(int n, const Portee* portee = nullptr) const;
  // One page of a ranked search and the number of hits over all pages.
  Resultat<std::pair<std::vector<TrouveRecherche>, std::int64_t>> ChercherIndex(const RequeteRecherche& q) const;
};

}  // namespace sorvane::store
