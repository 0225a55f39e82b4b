// The command line of the program: the table from a first word to its command, the
// dispatch with its exit codes (0 success, 1 a command failed, 2 unknown word or flag
// error), the usage and version texts, and what every command shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.h"
#include "drapeaux.h"
#include "erreur/erreur.h"
#include "store/store.h"

namespace sorvane::cmd {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kLigneVersion = "sorvane 0.1.0";
// The index used when "--index" is not given, relative to the current folder.
inline constexpr std::string_view kIndexParDefaut = "sorvane.db";
// Printed when a command works on the test copy of the index.
inline constexpr std::string_view kLigneTest = "Mode test — aucun fichier n'est déplacé";
// Written by "aide", "-h", "--help" and after an unknown first word.
extern const std::string_view kUsage;

// What one run of a command works with. The streams are the process's own in main
// and string streams in tests.
struct Contexte {
  std::ostream& sortie;
  std::ostream& erreurs;
  // True when the standard output is a console: progress lines are shown only then.
  bool estTerminal = false;
  // The index the command opened (the test copy's path under "--test"); empty until then.
  // The busy-error translation reads it when the command fails.
  std::string cheminIndex;
  // Shows a failure of "demarrer" or "fiche" to a person who may not be looking at a
  // terminal; may be empty (nothing more is shown).
  std::function<void(const std::string&)> boite;
};

// Why a command did not succeed: an error (printed after "erreur : ", exit code 1), or
// an exit code of its own (a flag error or a usage asked with -h, already printed).
struct Echec {
  Echec(Erreur e) : cause(std::move(e)) {}
  Echec(Arret a) : cause(a) {}
  std::variant<Erreur, Arret> cause;
};
using Fin = std::expected<void, Echec>;

// A command handler: given the arguments after its word, does the work and ends.
using Gestionnaire = std::function<Fin(Contexte&, std::span<const std::string>)>;

// One entry of the command table: the words that name the command (compared exactly,
// case included) and its handler.
struct Commande {
  std::vector<std::string_view> mots;
  Gestionnaire gestionnaire;
};

// The program's command table.
std::span<const Commande> table();

// Runs the command named by `args` (the arguments after the program's name) out of
// `commandes`, and gives the process's exit code.
int executer(std::span<const std::string> args, std::span<const Commande> commandes, Contexte& c);

// "aide", "-h", "--help": the usage text on the error stream, unchanged.
Fin aide(Contexte& c, std::span<const std::string> args);
// "version", "-v", "--version": the version line on the standard output.
Fin version(Contexte& c, std::span<const std::string> args);

// Opens the index at `chemin` ("sorvane.db" when empty) and records that path in
// Contexte::cheminIndex; the opening's error comes back unchanged.
Resultat<std::unique_ptr<store::Store>> ouvrir(Contexte& c, std::string_view chemin);
// Opens the index for a command that takes "--test": with `test` on a real index, its
// test copy (made when missing, else reused), whose path goes to cheminIndex, the real
// index being closed; on a test copy, with or without the flag, the test-mode line is
// printed.
Resultat<std::unique_ptr<store::Store>> ouvrirMode(Contexte& c, std::string_view chemin, bool test);

// Closes the index a command opened on every way out of it.
struct FermetureIndex {
  store::Store& s;
  ~FermetureIndex() { (void)s.Fermer(); }
};

// True when the descriptor is a console: a character device that is a terminal; false
// for a file, a pipe, /dev/null, or when its status cannot be read.
bool estTerminal(int fd);

// One progress line, rewritten in place: a carriage return, the format (fmt's syntax)
// filled with the values and one blank, no line break; nothing when the standard output
// is not a console.
template <class... A>
void avancement(Contexte& c, fmt::format_string<A...> format, A&&... valeurs) {
  if (!c.estTerminal) return;
  c.sortie << '\r' << fmt::format(format, std::forward<A>(valeurs)...) << ' ' << std::flush;
}
// Ends the progress lines with a line break, only on a console.
void finAvancement(Contexte& c);

// The refusals of an archiving or restoring run: one "  refusé : " line per kept
// message, then how many refusals the messages leave out, when some do.
void refus(Contexte& c, const archive::BilanArchivage& b);

// A count grouped by threes with ordinary spaces: 1234567 gives "1 234 567".
std::string nombre(std::int64_t n);
// "s" when the count is 2 or more, else empty.
std::string_view pluriel(std::int64_t n);

}  // namespace sorvane::cmd
