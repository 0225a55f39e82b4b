// The ";" CSV files written for people: the guard that keeps a spreadsheet from
// taking a cell for a formula, the quoting of one cell, and the one CSV writer
// of the program (manifests, returns files, the report's CSV, console exports).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"

namespace sorvane::tableur {

// The formula guard alone: a non-empty cell whose first byte is "=", "+",
// "-", "@", a tab or a CR gets a leading "'"; any other cell is unchanged.
std::string Neutraliser(std::string_view cellule);

// The guard, then the quoting of one cell of the console's own ";" files:
// quoted (inner quotes doubled) when it holds ";", a double quote, a CR or an
// LF. Leading white space is not quoted here.
std::string Cellule(std::string_view cellule);

// Writes all the bytes to an open descriptor (short writes and EINTR retried);
// a failure gives the system's error.
Resultat<void> EcrireTout(int fd, std::string_view octets);

// How the writer ends its lines.
enum class FinDeLigne { LF, CRLF };

// Writes ";" lines through a 4096-byte buffer to a sink. Every cell passes the
// guard, then is quoted when it holds ";", a double quote, a CR or an LF, when
// it starts with a Unicode white-space character, or when it is exactly "\.".
// The first failure of the sink is kept: later writes do nothing and give it.
class Ecrivain {
 public:
  using Sortie = std::function<Resultat<void>(std::string_view)>;
  static constexpr std::size_t kTampon = 4096;

  explicit Ecrivain(Sortie sortie, FinDeLigne fin = FinDeLigne::LF);
  // A writer over an open file descriptor (short writes and EINTR retried).
  static Ecrivain SurDescripteur(int fd, FinDeLigne fin = FinDeLigne::LF);

  // Appends one line; the buffer goes to the sink whenever it fills.
  Resultat<void> Ecrire(const std::vector<std::string>& cellules);
  // Hands everything buffered to the sink.
  Resultat<void> Vider();
  // The error kept from the sink, if any.
  const std::optional<::sorvane::Erreur>& EnAttente() const { return erreur_; }

 private:
  Resultat<void> pousser(std::string_view octets);

  Sortie sortie_;
  FinDeLigne fin_;
  std::string tampon_;
  std::optional<::sorvane::Erreur> erreur_;
};

// Appends one cell written by the writer's rules (guard and quoting) to `sortie`.
void ecrireCellule(std::string& sortie, std::string_view cellule);

}  // namespace sorvane::tableur
