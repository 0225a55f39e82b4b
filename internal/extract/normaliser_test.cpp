// The final normalisation and the text decoders shared by every reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/lecteurs.h"
#include "texte/texte.h"

namespace sorvane::extract {
namespace {

struct CasNettoyer {
  const char* nom;
  std::string entree;
  int limite;
  std::string attendu;
};

TEST(Nettoyer, Table) {
  const std::vector<CasNettoyer> cas = {
      {"blancs pliés", "  a \t\r\n b\x0b\x0c  c  ", 100, "a b c"},
      {"contrôles latin-1 et U+0085", "a\x01\x7f" "b\xc2\x85" "c\xc2\x9f" "d", 100, "a b c d"},
      {"insécable et espaces Unicode", "a\xc2\xa0" "b\xe2\x80\x83" "c\xe3\x80\x80" "d\xe2\x80\xaf" "e", 100, "a b c d e"},
      {"U+200B n'est pas un blanc", "a\xe2\x80\x8b" "b", 100, "a\xe2\x80\x8b" "b"},
      {"U+FEFF et U+FFFD retirés sans espace", "\xef\xbb\xbf" "a\xef\xbf\xbd" "b", 100, "ab"},
      {"U+FFFD entre deux blancs", "a \xef\xbf\xbd b", 100, "a b"},
      {"octets invalides : un espace", "a\xff\xfe" "b\xc3" "c", 100, "a b c"},
      {"ligature fi", "\xef\xac\x81n", 100, "fin"},
      {"toutes les ligatures", "\xef\xac\x80 \xef\xac\x82 \xef\xac\x83 \xef\xac\x84 \xef\xac\x85 \xef\xac\x86", 100,
       "ff fl ffi ffl st st"},
      {"rien que des blancs", " \t\r\n\x01\xc2\xa0 ", 100, ""},
      // The two-byte letter does not fit and nothing after it is tried.
      {"coupure avant un caractère de deux octets", "ab c\xc3\xa9" "de", 5, "ab c"},
      {"limite exacte", "ab cd", 5, "ab cd"},
      {"espace avant l'arrêt retiré", "abcd efgh", 5, "abcd"},
      {"ligature qui ne tient pas", "ab\xef\xac\x83", 4, "ab"},
      {"limite plus petite que le premier caractère", "\xe2\x82\xac" "abc", 2, ""},
      {"limite nulle", "abc", 0, ""},
      {"limite négative", "abc", -3, ""},
  };
  for (const auto& c : cas) EXPECT_EQ(nettoyer(c.entree, c.limite), c.attendu) << c.nom;
}

TEST(Nettoyer, NeDepassePasLaLimiteNiNeCoupeUnCaractere) {
  std::string t;
  for (int i = 0; i < 500; ++i) t += "é€𝄞 \t x\xff";
  for (int limite = 1; limite < 60; ++limite) {
    std::string r = nettoyer(t, limite);
    EXPECT_LE(r.size(), static_cast<std::size_t>(limite));
    EXPECT_TRUE(texte::utf8Valide(r)) << limite;
  }
}

TEST(Finir, TexteOuSansTexte) {
  auto e = finir("  bonjour  ", 100);
  EXPECT_EQ(e.Texte, "bonjour");
  EXPECT_TRUE(e.Extractible);
  EXPECT_EQ(e.Raison, "");
  e = finir(" \n ", 100);
  EXPECT_EQ(e.Texte, "");
  EXPECT_FALSE(e.Extractible);
  EXPECT_EQ(e.Raison, "sans_texte");
}

struct CasDecoder {
  const char* nom;
  std::string entree;
  std::string attendu;
};

TEST(DecoderTexte, Table) {
  std::string utf16le, utf16be;
  for (char c : std::string("Bonjour tout le monde")) {
    utf16le += c, utf16le += '\0';
    utf16be += '\0', utf16be += c;
  }
  const std::vector<CasDecoder> cas = {
      {"UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"UTF-8 avec BOM", "\xef\xbb\xbf" "caf\xc3\xa9", "caf\xc3\xa9"},
      {"UTF-16LE avec BOM", std::string("\xff\xfe" "e\0\xe9\0", 6), "e\xc3\xa9"},
      {"UTF-16BE avec BOM", std::string("\xfe\xff\0e\0\xe9", 6), "e\xc3\xa9"},
      {"UTF-16LE sans BOM", utf16le, "Bonjour tout le monde"},
      {"UTF-16BE sans BOM", utf16be, "Bonjour tout le monde"},
      {"trois NUL ne font pas de l'UTF-16", std::string("a\0b\0c\0d", 7), std::string("a\0b\0c\0d", 7)},
      {"caractère coupé à la fin", "caf\xc3\xa9 \xe2\x82", "caf\xc3\xa9 "},
      {"U+FFFD valide à la fin gardé", "a\xef\xbf\xbd", "a\xef\xbf\xbd"},
      {"octet invalide au milieu : Windows-1252", "caf\xe9 cr\xe8me \xc3\xa9", "caf\xc3\xa9 cr\xc3\xa8me \xc3\x83\xc2\xa9"},
      {"euro, oe et octet indéfini", "\x80\x9c\x81z", "\xe2\x82\xac\xc5\x93\xef\xbf\xbdz"},
  };
  for (const auto& c : cas) EXPECT_EQ(decoderTexte(octetsDe(c.entree)), c.attendu) << c.nom;
}

// A value read whole keeps its last byte: only a head cut from a file may end inside a character.
TEST(DecoderTexte, ValeurEntiereOuTeteCoupee) {
  struct Cas {
    const char* nom;
    std::string entree;
    bool entier;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"8 bits entier : Windows-1252", "Relev\xe9", true, "Relev\xc3\xa9"},
      {"8 bits en tête coupée : octet rogné", "Relev\xe9", false, "Relev"},
      {"UTF-8 entier", "Relev\xc3\xa9", true, "Relev\xc3\xa9"},
      {"UTF-8 coupé dans une valeur entière : Windows-1252", "caf\xc3\xa9 \xe2\x82", true,
       "caf\xc3\x83\xc2\xa9 \xc3\xa2\xe2\x80\x9a"},
  };
  for (const auto& c : cas) EXPECT_EQ(decoderTexte(octetsDe(c.entree), c.entier), c.attendu) << c.nom;
}

TEST(DecoderUTF16, PairesEtSurrogatsIsoles) {
  // U+1D11E as a pair, then a lone high surrogate, a lone low one, and an odd last byte.
  const std::string le("\x34\xd8\x1e\xdd" "\x00\xd8" "a\x00" "\x00\xdc" "z", 11);
  EXPECT_EQ(decoderUTF16(octetsDe(le), false), "\xf0\x9d\x84\x9e\xef\xbf\xbd" "a\xef\xbf\xbd");
  const std::string be("\xd8\x34\xdd\x1e\x00" "b", 6);
  EXPECT_EQ(decoderUTF16(octetsDe(be), true), "\xf0\x9d\x84\x9e" "b");
}

TEST(RognerRunePartielle, Table) {
  EXPECT_EQ(rognerRunePartielle(octetsDe("ab\xf0\x9d\x84")).size(), 2u);
  EXPECT_EQ(rognerRunePartielle(octetsDe("ab\xc3\xa9")).size(), 4u);
  EXPECT_EQ(rognerRunePartielle(octetsDe("\xff\xff\xff\xff\xff")).size(), 1u);  // four bytes at most
  EXPECT_EQ(rognerRunePartielle(octetsDe("")).size(), 0u);
}

TEST(SemblerTexte, Table) {
  EXPECT_FALSE(semblerTexte(octetsDe("")));
  EXPECT_FALSE(semblerTexte(octetsDe(std::string("abc\0def", 7))));
  EXPECT_TRUE(semblerTexte(octetsDe("ligne\r\n\tcaf\xc3\xa9")));
  // 9 printable bytes of 10 pass, 8 of 10 do not.
  EXPECT_TRUE(semblerTexte(octetsDe("abcdefghi\x01")));
  EXPECT_FALSE(semblerTexte(octetsDe("abcdefgh\x01\x7f")));
}

}  // namespace
}  // namespace sorvane::extract
