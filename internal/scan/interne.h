// The package's own pieces that its tests reach: exclusion tests and the token
// writer over replaceable file-system operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plateforme/fichier.h"
#include "scan/scan.h"

namespace sorvane::scan {

// A text folded for comparisons without regard to case.
std::string plie(std::string_view s);
// True when the name equals an entry without regard to case or matches it as a pattern.
bool exclu(const std::string& nom, const std::vector<std::string>& liste);
// True when the folder path equals an entry once both are normalised: a POSIX
// path compares exactly, a Windows-form path ("C:\...", "\\serveur\...")
// with "\" as "/" and without regard to case.
bool cheminExclu(const std::string& chemin, const std::vector<std::string>& liste);

// A list of excluded names or patterns, folded once for the many tests of a walk.
class ListeNoms {
 public:
  explicit ListeNoms(const std::vector<std::string>& liste);
  // As exclu(nom, liste).
  bool contient(std::string_view nom) const;

 private:
  struct Motif {
    std::string plie;
    std::vector<std::int32_t> points;  // empty when the entry is no pattern or a malformed one
  };
  std::vector<Motif> motifs_;
};

// A list of excluded folder paths, normalised once.
class ListeChemins {
 public:
  explicit ListeChemins(const std::vector<std::string>& liste);
  // As cheminExclu(chemin, liste).
  bool contient(const std::string& chemin) const;

 private:
  std::vector<std::string> formes_;
};
// File-name pattern matching: "*", "?", "[...]" with "^" and ranges; a malformed pattern matches nothing.
bool correspond(std::string_view motif, std::string_view nom);

// The operations the token writer makes on the file's one open descriptor,
// replaceable in tests.
struct OperationsJeton {
  std::function<Resultat<plateforme::Metadonnees>(int fd)> lire;
  std::function<Resultat<void>(int fd, mode_t)> mode;
  std::function<Resultat<void>(int fd, const std::string&)> ecrire;
  std::function<Resultat<void>(int fd, const plateforme::Instant&, const plateforme::Instant&)> dates;
};
// The operations of the real file system.
OperationsJeton operationsSysteme();
// Writes a token through the given operations, on the file opened as lecture::Ouvrir
// opens it (below `racine` when one is given).
Resultat<void> ecrireJetonAvec(const OperationsJeton& ops, const std::string& chemin, const std::string& jeton,
                               Garde* garde, const std::string& racine = {});
// The same on a descriptor already open on the file, `chemin` naming it in errors and in the guard.
Resultat<void> ecrireJetonSurAvec(const OperationsJeton& ops, int fd, const std::string& chemin,
                                  const std::string& jeton, Garde* garde);

// The extended attribute that holds a file's token.
inline constexpr const char* kAttributJeton = "user.sorvane.jeton";

}  // namespace sorvane::scan
