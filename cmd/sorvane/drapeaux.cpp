/*
 * Turns the head of an argument list into typed values held inside a Drapeaux. The typed definers
 * go through definir, which creates the map entry, then put in its variant the alternative that
 * matches its Sorte; the reference they return is the storage poser later overwrites. analyser
 * splits an argument into name and value, looks the name up and hands the text to poser, which
 * picks the reader for the flag's kind. Flags must therefore be defined before analyser runs, and
 * their values are read through those references afterwards.
 */
#include "drapeaux.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "texte/texte.h"

namespace sorvane::cmd {
namespace {

constexpr std::string_view kSyntaxe = "parse error";
constexpr std::string_view kPlage = "value out of range";

// An ASCII letter in lower case; any other byte unchanged.
char minuscule(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when every "_" of a number sits between digits, or between a base prefix and a digit.
bool soulignesPermis(std::string_view s) {
  // A base prefix counts as a digit, which is why "0x_1f" passes. In "1__0" the second underscore
  // finds '_' instead of '0' and is refused.
  char vu = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hexa = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char b = minuscule(s[1]);
    if (b == 'b' || b == 'o' || b == 'x') {
      i = 2;
      vu = '0';
      hexa = b == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Letters are digits only after "0x". In a decimal float the "e" falls through to '!', so an
    // underscore touching it on either side is refused.
    if ((c >= '0' && c <= '9') || (hexa && minuscule(c) >= 'a' && minuscule(c) <= 'f')) {
      vu = '0';
      continue;
    }
    if (c == '_') {
      if (vu != '0') return false;
      vu = '_';
      continue;
    }
    if (vu == '_') return false;
    vu = '!';
  }
  return vu != '_';
}

// The unsigned magnitude of an integer written without its sign, base chosen by its prefix.
Resultat<std::uint64_t> lireNaturel(std::string_view s) {
  // Also catches a lone sign, since lireEntier has already removed it.
  if (s.empty()) return echec(std::string(kSyntaxe));
  const std::string_view entier = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // With fewer than three characters there is no digit after the prefix: "0x" is then read as
    // octal, where "x" is worth 33 and fails. "0" alone leaves nothing to read and gives 0.
    const char b = s.size() >= 3 ? minuscule(s[1]) : '\0';
    if (b == 'b' || b == 'o' || b == 'x') {
      base = b == 'b' ? 2 : b == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with the base no longer fits in 64 bits. In base 16 it is 2^60,
  // as 2^60 * 16 = 2^64.
  const std::uint64_t plafond = std::numeric_limits<std::uint64_t>::max() / base + 1;
  std::uint64_t n = 0;
  bool soulignes = false;
  for (char c : s) {
    if (c == '_') {
      soulignes = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (minuscule(c) >= 'a' && minuscule(c) <= 'z') {
      d = static_cast<unsigned>(minuscule(c) - 'a' + 10);
    } else {
      return echec(std::string(kSyntaxe));
    }
    if (d >= base) return echec(std::string(kSyntaxe));
    if (n >= plafond) return echec(std::string(kPlage));
    n *= base;
    const std::uint64_t n1 = n + d;
    // The product fits but adding the digit may still wrap: 18446744073709551610 + 6 comes back as
    // 0, which is below n.
    if (n1 < n) return echec(std::string(kPlage));
    n = n1;
  }
  // Checked on the text with its prefix, because an underscore right after "0x" is allowed and s
  // no longer shows the prefix.
  if (soulignes && !soulignesPermis(entier)) return echec(std::string(kSyntaxe));
  return n;
}

// The length of the float text at the head of `s` (sign, mantissa, exponent), 0 when none.
std::size_t longueurFlottant(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hexa = false;
  if (i + 2 < s.size() && s[i] == '0' && minuscule(s[i + 1]) == 'x') {
    hexa = true;
    i += 2;
  }
  bool point = false, chiffres = false, soulignes = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      soulignes = true;
    } else if (c == '.') {
      // A second point ends the number instead of failing: "1.2.3" gives length 3, and lireDecimal
      // refuses it because 3 is not the full 5.
      if (point) break;
      point = true;
    } else if ((c >= '0' && c <= '9') || (hexa && minuscule(c) >= 'a' && minuscule(c) <= 'f')) {
      chiffres = true;
    } else {
      break;
    }
  }
  if (!chiffres) return 0;
  // "e" is a digit in hexadecimal, so the exponent letter there is "p".
  if (i < s.size() && minuscule(s[i]) == (hexa ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent must begin with a digit, which refuses "1e", "1e+" and "1e_5" before
    // underscores are examined.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i)
      if (s[i] == '_') soulignes = true;
  } else if (hexa) {
    return 0;  // a hexadecimal mantissa needs its "p" exponent
  }
  if (soulignes && !soulignesPermis(s.substr(0, i))) return 0;
  return i;
}

// Length of the common head of `s` and `mot`, letters compared without case.
std::size_t prefixeCommun(std::string_view s, std::string_view mot) {
  // Only s is folded to lower case, so mot must be given in lower case.
  std::size_t n = 0;
  while (n < s.size() && n < mot.size() && minuscule(s[n]) == mot[n]) ++n;
  return n;
}

}  // namespace

Resultat<std::int64_t> lireEntier(std::string_view s) {
  if (s.empty()) return echec(std::string(kSyntaxe));
  bool negatif = false;
  std::string_view corps = s;
  if (corps[0] == '+' || corps[0] == '-') {
    negatif = corps[0] == '-';
    corps.remove_prefix(1);
  }
  auto n = lireNaturel(corps);
  if (!n) return echec(n.error());
  // 2^63 is one more than the largest positive value but exactly the magnitude of the smallest
  // negative one, hence the two different comparisons.
  constexpr std::uint64_t limite = std::uint64_t{1} << 63;
  if ((!negatif && *n >= limite) || (negatif && *n > limite)) return echec(std::string(kPlage));
  // Negated while still unsigned: for 2^63 this yields 2^63 again, which converts to INT64_MIN,
  // whereas negating a signed value would overflow.
  if (negatif) return static_cast<std::int64_t>(0 - *n);
  return static_cast<std::int64_t>(*n);
}

Resultat<double> lireDecimal(std::string_view s) {
  // Infinities (signed, "inf" or "infinity") and "nan", in any case.
  {
    std::string_view t = s;
    double signe = 1;
    bool avecSigne = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      signe = t[0] == '-' ? -1 : 1;
      avecSigne = true;
      t.remove_prefix(1);
    }
    const std::size_t inf = prefixeCommun(t, "infinity");
    // The common length tells the cases apart: "infx" matches 3 letters but has 4, "infini"
    // matches 6 and is refused further down.
    if (inf == 3 || inf == 8) {
      if (inf != t.size()) return echec(std::string(kSyntaxe));
      return signe * std::numeric_limits<double>::infinity();
    }
    if (inf > 3) return echec(std::string(kSyntaxe));  // "inf" followed by other letters
    // A signed "nan" is not taken here and fails below, where longueurFlottant finds no digit.
    if (!avecSigne && prefixeCommun(t, "nan") == 3) {
      if (t.size() != 3) return echec(std::string(kSyntaxe));
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  // The empty text needs its own test, since its length 0 would equal its size.
  if (s.empty() || longueurFlottant(s) != s.size()) return echec(std::string(kSyntaxe));
  std::string propre;
  for (char c : s)
    if (c != '_') propre += c;
  // Read in the C locale: the program's own locale may want a decimal comma.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l sets errno on a range error but never clears it, so an earlier error would otherwise
  // be mistaken for this one.
  errno = 0;
  char* fin = nullptr;
  const double x = strtod_l(propre.c_str(), &fin, c);
  if (fin != propre.c_str() + propre.size()) return echec(std::string(kSyntaxe));
  // ERANGE can also mean a result too small. "1e-400" is accepted as 0; only an overflow to
  // infinity is refused.
  if (errno == ERANGE && std::isinf(x)) return echec(std::string(kPlage));
  return x;
}

Resultat<bool> lireBooleen(std::string_view s) {
  for (std::string_view vrai : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == vrai) return true;
  for (std::string_view faux : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == faux) return false;
  return echec(std::string(kSyntaxe));
}

Drapeaux::Drapeau& Drapeaux::definir(std::string_view nom, Sorte sorte, std::string aide,
                                     std::string defaut) {
  // The variant starts as an empty string until the caller emplaces the right type. Map entries do
  // not move when others are added, so references already handed out stay valid.
  auto [it, nouveau] = drapeaux_.try_emplace(std::string(nom), Drapeau{sorte, std::move(aide), std::move(defaut), {}});
  if (!nouveau) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", nom_.c_str(), static_cast<int>(nom.size()), nom.data());
    std::abort();
  }
  return it->second;
}

std::string& Drapeaux::texte(std::string_view nom, std::string defaut, std::string aide) {
  // defaut is copied here for the usage text and moved only on the next line; moving it here would
  // leave the flag's value without it.
  Drapeau& d = definir(nom, Sorte::texte, std::move(aide), defaut);
  return d.valeur.emplace<std::string>(std::move(defaut));
}

std::int64_t& Drapeaux::entier(std::string_view nom, std::int64_t defaut, std::string aide) {
  return definir(nom, Sorte::entier, std::move(aide), std::to_string(defaut)).valeur.emplace<std::int64_t>(defaut);
}

double& Drapeaux::decimal(std::string_view nom, double defaut, std::string aide) {
  return definir(nom, Sorte::decimal, std::move(aide), sorvane::texte::v(defaut)).valeur.emplace<double>(defaut);
}

bool& Drapeaux::booleen(std::string_view nom, bool defaut, std::string aide) {
  return definir(nom, Sorte::booleen, std::move(aide), sorvane::texte::v(defaut)).valeur.emplace<bool>(defaut);
}

// std::get throws if the variant does not hold the type that sorte announces, so the definers must
// keep the two in step. A value that cannot be read returns before the assignment and leaves the
// flag as it was.
Resultat<void> Drapeaux::poser(Drapeau& d, std::string_view valeur) {
  switch (d.sorte) {
    case Sorte::texte:
      std::get<std::string>(d.valeur) = std::string(valeur);
      return {};
    case Sorte::entier: {
      auto n = lireEntier(valeur);
      if (!n) return echec(n.error());
      std::get<std::int64_t>(d.valeur) = *n;
      return {};
    }
    case Sorte::decimal: {
      auto x = lireDecimal(valeur);
      if (!x) return echec(x.error());
      std::get<double>(d.valeur) = *x;
      return {};
    }
    case Sorte::booleen: {
      auto b = lireBooleen(valeur);
      if (!b) return echec(b.error());
      std::get<bool>(d.valeur) = *b;
      return {};
    }
  }
  return {};
}

std::expected<std::vector<std::string>, Arret> Drapeaux::analyser(std::span<const std::string> args,
                                                                  std::ostream& erreurs) {
  auto refus = [&](const std::string& message) {
    erreurs << message << '\n' << usage() << std::flush;
    return std::unexpected(Arret{2});
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is positional too. This break keeps the argument for the result, while "--" is
    // skipped first.
    if (s.size() < 2 || s[0] != '-') break;  // the first positional argument
    std::size_t tirets = 1;
    if (s[1] == '-') {
      tirets = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string nom = s.substr(tirets);
    if (nom.empty() || nom[0] == '-' || nom[0] == '=') return refus("bad flag syntax: " + s);
    ++i;
    bool avecValeur = false;
    std::string valeur;
    // The first "=" splits, so "-racine=/srv/a=b" gives the value "/srv/a=b".
    if (auto egal = nom.find('=', 1); egal != std::string::npos) {
      valeur = nom.substr(egal + 1);
      nom.resize(egal);
      avecValeur = true;
    }
    // Looked up before the help names, so a command may define its own "h" or "help".
    auto it = drapeaux_.find(nom);
    if (it == drapeaux_.end()) {
      if (nom == "help" || nom == "h") {
        erreurs << usage() << std::flush;
        return std::unexpected(Arret{0});
      }
      return refus("flag provided but not defined: -" + nom);
    }
    Drapeau& d = it->second;
    if (d.sorte == Sorte::booleen) {
      // A boolean never takes the next argument: in "--blanc false" the flag becomes true and
      // "false" is the first positional argument.
      if (!avecValeur) valeur = "true";
      if (auto r = poser(d, valeur); !r)
        return refus("invalid boolean value " + sorvane::texte::q(valeur) + " for -" + nom + ": " + r.error().message());
      continue;
    }
    if (!avecValeur && i < args.size()) {  // the value is the next argument, whatever it looks like
      valeur = args[i++];
      avecValeur = true;
    }
    // avecValeur, not an empty valeur, tells a missing value from the empty one given by
    // "--racine=".
    if (!avecValeur) return refus("flag needs an argument: -" + nom);
    if (auto r = poser(d, valeur); !r)
      return refus("invalid value " + sorvane::texte::q(valeur) + " for flag -" + nom + ": " + r.error().message());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string Drapeaux::usage() const {
  std::string u = "Usage of " + nom_ + ":\n";
  for (const auto& [nom, d] : drapeaux_) {
    u += "  -" + nom;
    switch (d.sorte) {
      case Sorte::texte: u += " string"; break;
      case Sorte::entier: u += " int"; break;
      case Sorte::decimal: u += " float"; break;
      case Sorte::booleen: break;
    }
    u += "\n    \t";
    for (char c : d.aide) {  // a help text on several lines keeps its indentation
      u += c;
      if (c == '\n') u += "    \t";
    }
    // Strings are tested apart: an empty default is omitted, while a string default "0" would
    // still be printed, in quotes.
    if (d.sorte == Sorte::texte) {
      if (!d.defaut.empty()) u += " (default " + sorvane::texte::q(d.defaut) + ")";
    } else if (d.defaut != "0" && d.defaut != "false") {
      u += " (default " + d.defaut + ")";
    }
    u += '\n';
  }
  return u;
}

}  // namespace sorvane::cmd
