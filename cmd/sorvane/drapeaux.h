// Command-line flags of one command: a set of named flags ("-nom valeur", "--nom=valeur",
// a boolean alone or with "=false"), read up to the first positional argument or "--",
// with the usual parser's English messages and "Usage of ..." layout.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "erreur/erreur.h"

namespace sorvane::cmd {

// An end of the process with this exit code, decided before the command did any work
// (2 after a flag error, 0 after a usage asked with -h).
struct Arret {
  int code;
};

// The flag set of one command, named after it ("scan", "compte ajouter").
class Drapeaux {
 public:
  explicit Drapeaux(std::string nom) : nom_(std::move(nom)) {}

  // Defines a flag and returns where its value lives (the default until analyser sets it).
  // Integers of either width are held on 64 bits; a name defined twice is a programming error.
  std::string& texte(std::string_view nom, std::string defaut, std::string aide);
  std::int64_t& entier(std::string_view nom, std::int64_t defaut, std::string aide);
  double& decimal(std::string_view nom, double defaut, std::string aide);
  bool& booleen(std::string_view nom, bool defaut, std::string aide);

  // Reads the flags at the head of `args` and gives the positional arguments that follow.
  // A flag error writes its message and the usage on `erreurs` and gives Arret{2};
  // "-h" or "-help" (when not defined) writes the usage and gives Arret{0}.
  std::expected<std::vector<std::string>, Arret> analyser(std::span<const std::string> args,
                                                          std::ostream& erreurs);

  // "Usage of <nom>:" then one entry per flag in alphabetical order.
  std::string usage() const;

  const std::string& nom() const { return nom_; }

 private:
  enum class Sorte { texte, entier, decimal, booleen };
  struct Drapeau {
    Sorte sorte;
    std::string aide;
    std::string defaut;  // the default written as the parser prints it
    std::variant<std::string, std::int64_t, double, bool> valeur;
  };

  Drapeau& definir(std::string_view nom, Sorte sorte, std::string aide, std::string defaut);
  // Gives the value to the flag; the error's message is the text after "...: ".
  static Resultat<void> poser(Drapeau& d, std::string_view valeur);

  std::string nom_;
  std::map<std::string, Drapeau, std::less<>> drapeaux_;  // sorted: the usage's order
};

// A signed integer as the parser reads it: optional sign, "0x"/"0o"/"0b" or a leading
// "0" for octal, "_" between digits; fails with "parse error" or "value out of range".
Resultat<std::int64_t> lireEntier(std::string_view s);
// A decimal or hexadecimal ("0x1p-2") float, "inf", "infinity", "nan", "_" between
// digits; fails with "parse error" or, beyond the largest double, "value out of range".
Resultat<double> lireDecimal(std::string_view s);
// "1", "t", "T", "true", "TRUE", "True" and their false forms; else "parse error".
Resultat<bool> lireBooleen(std::string_view s);

}  // namespace sorvane::cmd
