// The flag parser: reading a command's flags, its error messages and exit codes, the
// usage layout, and the readers of integer, float and boolean values.
#include "drapeaux.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace sorvane::cmd {
namespace {

// A flag set of every kind, as a batch command defines it.
struct Jeu {
  // Must stay the first member: members are initialised in declaration order, and the references
  // below are bound by calls on d. They point into d, so a copied Jeu would still refer to the
  // values of the original.
  Drapeaux d{"scan"};
  std::string& racine = d.texte("racine", "", "racine du partage à inventorier");
  std::string& index = d.texte("index", "sorvane.db", "fichier d'index");
  bool& blanc = d.booleen("blanc", false, "compter sans rien écrire");
  std::int64_t& tailleMin = d.entier("taille-min", 0, "plancher d'inventaire");
  double& seuil = d.decimal("seuil", 0, "seuil de certitude");
  std::int64_t& extrait = d.entier("extrait", 4000, "taille de l'extrait");
};

using Args = std::vector<std::string>;

// Covers where a value may come from, that repeated flags overwrite, and where reading stops.
// After "fichier", "--" or a lone "-", even "--blanc" and "-h" are returned as plain text.
TEST(Drapeaux, LitLesFormesPermises) {
  struct Cas {
    Args args;
    // These defaults repeat those of Jeu, so a row names only what its arguments change. A default
    // changed in one place must be changed in the other.
    std::string racine = "", index = "sorvane.db";
    bool blanc = false;
    std::int64_t tailleMin = 0;
    double seuil = 0;
    std::int64_t extrait = 4000;
    Args positionnels = {};
  } cas[] = {
      {.args = {}},
      {.args = {"--racine", "/srv/partage"}, .racine = "/srv/partage"},
      {.args = {"-racine=/srv/a=b"}, .racine = "/srv/a=b"},
      {.args = {"--racine", "-x"}, .racine = "-x"},  // a value is taken whatever it looks like
      {.args = {"--racine=", "reste"}, .racine = "", .positionnels = {"reste"}},
      {.args = {"--index", "a.db", "--index=b.db"}, .index = "b.db"},  // the last one holds
      {.args = {"--blanc"}, .blanc = true},
      {.args = {"-blanc=true", "-blanc=false"}, .blanc = false},
      {.args = {"--blanc=1"}, .blanc = true},
      {.args = {"--blanc", "false"}, .blanc = true, .positionnels = {"false"}},
      {.args = {"--taille-min", "0x10"}, .tailleMin = 16},
      {.args = {"--taille-min=1_000"}, .tailleMin = 1000},
      {.args = {"--taille-min", "-5"}, .tailleMin = -5},
      {.args = {"--seuil", "0.8"}, .seuil = 0.8},
      {.args = {"--seuil=.5", "--extrait", "12"}, .seuil = 0.5, .extrait = 12},
      {.args = {"--racine", "r", "fichier", "--blanc"}, .racine = "r", .positionnels = {"fichier", "--blanc"}},
      {.args = {"--blanc", "--", "--racine", "x"}, .blanc = true, .positionnels = {"--racine", "x"}},
      {.args = {"-", "--blanc"}, .positionnels = {"-", "--blanc"}},
      {.args = {"fichier", "-h"}, .positionnels = {"fichier", "-h"}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each row, because analyser writes into the flags and a value from one row
    // would otherwise remain for the next.
    Jeu j;
    std::ostringstream err;
    auto r = j.d.analyser(c.args, err);
    // Dereferencing r without a value would be undefined, so a failure ends the whole test here
    // and the remaining rows are not run.
    ASSERT_TRUE(r.has_value()) << err.str();
    EXPECT_EQ(*r, c.positionnels);
    EXPECT_EQ(j.racine, c.racine);
    EXPECT_EQ(j.index, c.index);
    EXPECT_EQ(j.blanc, c.blanc);
    EXPECT_EQ(j.tailleMin, c.tailleMin);
    // Exact equality is meant: 0.8 read from text must give the same double as the literal 0.8.
    EXPECT_EQ(j.seuil, c.seuil);
    EXPECT_EQ(j.extrait, c.extrait);
    EXPECT_EQ(err.str(), "");
  }
}

// The first problem met ends the reading. "--inconnu" is reported although "--blanc=oui" after it
// is wrong too, and "-h" gives code 0 although an unknown flag follows.
TEST(Drapeaux, ErreursEtAideArretentAvecLUsage) {
  struct Cas {
    Args args;
    int code;
    std::string message;  // the line before the usage; empty for the usage alone
  } cas[] = {
      {{"--inconnu"}, 2, "flag provided but not defined: -inconnu"},
      {{"-inconnu=3"}, 2, "flag provided but not defined: -inconnu"},
      {{"--racine"}, 2, "flag needs an argument: -racine"},
      {{"--blanc", "--extrait"}, 2, "flag needs an argument: -extrait"},
      {{"--blanc=oui"}, 2, "invalid boolean value \"oui\" for -blanc: parse error"},
      {{"--blanc="}, 2, "invalid boolean value \"\" for -blanc: parse error"},
      {{"--extrait", "abc"}, 2, "invalid value \"abc\" for flag -extrait: parse error"},
      {{"--extrait=9223372036854775808"}, 2,
       "invalid value \"9223372036854775808\" for flag -extrait: value out of range"},
      {{"--seuil", "0,8"}, 2, "invalid value \"0,8\" for flag -seuil: parse error"},
      {{"--seuil", "1e400"}, 2, "invalid value \"1e400\" for flag -seuil: value out of range"},
      {{"--taille-min", "\"x\ty\""}, 2, "invalid value \"\\\"x\\ty\\\"\" for flag -taille-min: parse error"},
      {{"---racine"}, 2, "bad flag syntax: ---racine"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"--racine", "r", "--inconnu", "--blanc=oui"}, 2, "flag provided but not defined: -inconnu"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--blanc", "-h", "--inconnu"}, 0, ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Jeu j;
    std::ostringstream err;
    auto r = j.d.analyser(c.args, err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    // The usage prints the defaults and not the current values, so it is the same after "--racine
    // r" has been read. Its exact layout is not fixed here, since both sides come from usage();
    // the next test does that.
    EXPECT_EQ(err.str(), (c.message.empty() ? "" : c.message + "\n") + j.d.usage());
  }
}

// The flags are defined out of order to show that the usage sorts them. No default is printed for
// the empty string, 0 or false, so only -extrait and -index show one here.
TEST(Drapeaux, UsageTrieAvecSortesEtDefauts) {
  Drapeaux d("qualifier");
  d.texte("index", "sorvane.db", "fichier d'index");
  d.texte("cle", "", "clé API Dov (sinon SORVANE_DOV_CLE)");
  d.decimal("seuil", 0, "seuil de certitude (0 = celui de la politique)");
  d.entier("extrait", 4000, "taille de l'extrait de texte, en caractères");
  d.booleen("incremental", false, "ne qualifier que ce qui est nouveau");
  d.entier("taille-min", 0, "plancher");
  EXPECT_EQ(d.usage(),
            "Usage of qualifier:\n"
            "  -cle string\n"
            "    \tclé API Dov (sinon SORVANE_DOV_CLE)\n"
            "  -extrait int\n"
            "    \ttaille de l'extrait de texte, en caractères (default 4000)\n"
            "  -incremental\n"
            "    \tne qualifier que ce qui est nouveau\n"
            "  -index string\n"
            "    \tfichier d'index (default \"sorvane.db\")\n"
            "  -seuil float\n"
            "    \tseuil de certitude (0 = celui de la politique)\n"
            "  -taille-min int\n"
            "    \tplancher\n");

  // The opposite cases: defaults that are printed, including true and a negative number, a quote
  // escaped inside a string default, and a help text whose second line gets the same indentation
  // as the first.
  Drapeaux e("compte ajouter");
  e.decimal("seuil", 0.8, "seuil");
  e.booleen("tous", true, "pour tous");
  e.texte("nom", "a\"b", "deux lignes\nd'aide");
  e.entier("port", -1, "port");
  EXPECT_EQ(e.usage(),
            "Usage of compte ajouter:\n"
            "  -nom string\n"
            "    \tdeux lignes\n"
            "    \td'aide (default \"a\\\"b\")\n"
            "  -port int\n"
            "    \tport (default -1)\n"
            "  -seuil float\n"
            "    \tseuil (default 0.8)\n"
            "  -tous\n"
            "    \tpour tous (default true)\n");

  // Without flags the heading stands alone.
  EXPECT_EQ(Drapeaux("sensible").usage(), "Usage of sensible:\n");
}

// The same digits change value with the prefix: "017" and "0o17" are both 8 + 7 = 15, and "0x1F"
// is 16 + 15 = 31. The last two rows are the exact ends of the 64-bit range.
TEST(Drapeaux, LireEntier) {
  struct { std::string_view s; std::int64_t n; } bons[] = {
      {"0", 0}, {"-0", 0}, {"+7", 7}, {"0x1F", 31}, {"0X1f", 31}, {"0o17", 15}, {"017", 15},
      {"0b101", 5}, {"1_000", 1000}, {"0x_1f", 31}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (auto& c : bons) {
    auto r = lireEntier(c.s);
    ASSERT_TRUE(r.has_value()) << c.s << " : " << r.error().message();
    EXPECT_EQ(*r, c.n) << c.s;
  }
  // "08" fails because the leading zero selects octal, where 8 is not a digit. The range errors
  // come from two places: 9223372036854775808 fits in the unsigned magnitude and is refused by
  // lireEntier, while 99999999999999999999 already overflows in lireNaturel.
  struct { std::string_view s, message; } mauvais[] = {
      {"", "parse error"}, {"+", "parse error"}, {"-", "parse error"}, {"0x", "parse error"},
      {"08", "parse error"}, {"1__0", "parse error"}, {"_1", "parse error"}, {"1_", "parse error"},
      {"1.5", "parse error"}, {" 1", "parse error"}, {"1e3", "parse error"}, {"0b12", "parse error"},
      {"9223372036854775808", "value out of range"}, {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"}, {"0xffffffffffffffffff", "value out of range"},
  };
  for (auto& c : mauvais) {
    auto r = lireEntier(c.s);
    ASSERT_FALSE(r.has_value()) << c.s;
    EXPECT_EQ(r.error().message(), c.message) << c.s;
  }
}

// Hexadecimal floats scale by a power of two: "0x1p-2" is 1/4, and "0x1.8P1" is 1.5 * 2 = 3.
// "1e-400" is too small for a double and is accepted as 0, unlike "1e400" below.
TEST(Drapeaux, LireDecimal) {
  struct { std::string_view s; double x; } bons[] = {
      {"0", 0}, {"0.8", 0.8}, {"-2.5", -2.5}, {"+.5", 0.5}, {"5.", 5}, {"1e3", 1000},
      {"1E-2", 0.01}, {"1_000.5", 1000.5}, {"0x1p-2", 0.25}, {"0x1.8P1", 3}, {"1e-400", 0},
      {"inf", INFINITY}, {"-Inf", -INFINITY}, {"+INFINITY", INFINITY},
  };
  for (auto& c : bons) {
    auto r = lireDecimal(c.s);
    ASSERT_TRUE(r.has_value()) << c.s << " : " << r.error().message();
    EXPECT_EQ(*r, c.x) << c.s;
  }
  // Kept out of the table because a NaN is not equal even to itself, so EXPECT_EQ would fail.
  EXPECT_TRUE(std::isnan(lireDecimal("NaN").value()));
  // A number must fill the whole text: a leading or trailing space, a decimal comma or a second
  // point makes it a parse error. "0x1.8" lacks the "p" exponent that a hexadecimal mantissa
  // needs.
  struct { std::string_view s, message; } mauvais[] = {
      {"", "parse error"}, {".", "parse error"}, {"e5", "parse error"}, {"1e", "parse error"},
      {"1e+", "parse error"}, {"1e_5", "parse error"}, {"0x1.8", "parse error"}, {"1,5", "parse error"},
      {"infx", "parse error"}, {"infini", "parse error"}, {"+nan", "parse error"},
      {"1__0", "parse error"}, {"abc", "parse error"}, {" 1", "parse error"}, {"1 ", "parse error"},
      {"1.2.3", "parse error"}, {"1e400", "value out of range"}, {"-1e400", "value out of range"},
  };
  for (auto& c : mauvais) {
    auto r = lireDecimal(c.s);
    ASSERT_FALSE(r.has_value()) << c.s;
    EXPECT_EQ(r.error().message(), c.message) << c.s;
  }
}

TEST(Drapeaux, LireBooleen) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(lireBooleen(s), true) << s;
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(lireBooleen(s), false) << s;
  // Case is not folded and spaces are not trimmed, so "tRUE" and " true" are refused although
  // "true" and "TRUE" are accepted. A number other than 0 or 1 does not count as true.
  for (std::string_view s : {"", "oui", "yes", "tRUE", "2", " true"}) {
    auto r = lireBooleen(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().message(), "parse error");
  }
}

}  // namespace
}  // namespace sorvane::cmd
