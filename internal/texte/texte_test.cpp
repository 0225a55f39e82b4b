// Formatting rules: each one against a table of cases.
#include "texte/texte.h"
#include "texte/requete.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace sorvane::texte {
namespace {

using namespace std::chrono_literals;

TEST(Texte, Guillemets) {
  // A hexadecimal escape in a literal takes every hexadecimal digit that follows, so the "b" after
  // \xa0 sits in a literal of its own.
  struct { std::string_view entree, attendu; } cas[] = {
      {"", "\"\""},
      {"C:\\Partage\\a\"b", "\"C:\\\\Partage\\\\a\\\"b\""},
      {"ligne\nsuivante\t", "\"ligne\\nsuivante\\t\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"é€", "\"é€\""},
      {"a\xc2\xa0" "b", "\"a\\u00a0b\""},
      {"\xff", "\"\\xff\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is no valid UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (auto& c : cas) EXPECT_EQ(q(c.entree), c.attendu) << c.entree;
}

TEST(Texte, FlottantCourt) {
  // The pairs 123456 and 1e6, then 0.0001 and 0.00001, lie on both sides of the limits where the
  // exponent form starts. The last case needs 17 digits to read back as the same double.
  struct { double x; std::string_view attendu; } cas[] = {
      {0, "0"}, {0.8, "0.8"}, {0.799, "0.799"}, {12, "12"}, {-2.5, "-2.5"},
      {123456, "123456"}, {1e6, "1e+06"}, {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e21, "1e+21"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (auto& c : cas) EXPECT_EQ(v(c.x), c.attendu) << c.x;
  // A bool matches its own overload exactly, so it is not converted to double and shown as "1".
  EXPECT_EQ(v(true), "true");
}

TEST(Texte, Durees) {
  // Zero units stay once a larger one is present ("1h0m5s"), and 26 hours are not split into a day
  // and two hours.
  struct { std::chrono::nanoseconds d; std::string_view attendu; } cas[] = {
      {0s, "0s"}, {45s, "45s"}, {2min, "2m0s"}, {1h + 5s, "1h0m5s"}, {1500ms, "1.5s"},
      {250ms, "250ms"}, {1500us, "1.5ms"}, {7ns, "7ns"}, {-3s, "-3s"}, {26h + 3min, "26h3m0s"},
  };
  for (auto& c : cas) EXPECT_EQ(duree(c.d), c.attendu);
}

TEST(Texte, Rfc3339) {
  // The expected offsets hold only in this zone. The variable is not restored, so it stays set for
  // tests that run later in the same process.
  setenv("TZ", "Europe/Paris", 1);
  // localtime_r is not required to read TZ again by itself, so the change is applied here.
  tzset();
  // One winter and one summer date, so both offsets of the zone are checked in each direction. The
  // value 0 stands apart: it is exchanged with the zero date-time, not with 1970.
  struct { std::int64_t t; std::string_view attendu; } cas[] = {
      {0, "0001-01-01T00:00:00Z"},
      {1765832645, "2025-12-15T22:04:05+01:00"},
      {1751320800, "2025-07-01T00:00:00+02:00"},
  };
  for (auto& c : cas) {
    EXPECT_EQ(rfc3339(c.t), c.attendu);
    EXPECT_EQ(lireRfc3339(c.attendu).value(), c.t) << c.attendu;
  }
  // The same instant as the winter case, now written in UTC; the fraction on the next line does
  // not change it.
  EXPECT_EQ(lireRfc3339("2025-12-15T21:04:05Z").value(), 1765832645);
  EXPECT_EQ(lireRfc3339("2025-12-15T21:04:05.123Z").value(), 1765832645);
  // In order: empty, date without time, month 13, no zone, and a character left over after the
  // zone.
  for (auto mauvais : {"", "2025-12-15", "2025-13-15T21:04:05Z", "2025-12-15T21:04:05", "2025-12-15T21:04:05Zx"})
    EXPECT_FALSE(lireRfc3339(mauvais)) << mauvais;
  EXPECT_EQ(dateLocale(1765832645, "%d/%m/%Y %H:%M"), "15/12/2025 22:04");
}

TEST(Texte, LargeurEtGroupes) {
  // The text has five bytes but three code points.
  EXPECT_EQ(largeur("été"), 3u);
  EXPECT_EQ(aGauche("é", 3), "é  ");
  // Six bytes but five code points, so one space is added; counting bytes would add none.
  EXPECT_EQ(aDroite("1\xc2\xa0" "023", 6), " 1\xc2\xa0" "023");
  // 999 and 1000 lie on both sides of the first separator, and -12345 checks that the sign is not
  // counted as a digit.
  struct { std::int64_t n; std::string_view attendu; } cas[] = {
      {0, "0"}, {999, "999"}, {1000, "1 000"}, {1234567, "1 234 567"}, {-12345, "-12 345"},
  };
  for (auto& c : cas) EXPECT_EQ(groupe(c.n, " "), c.attendu);
  EXPECT_EQ(groupe(1000000, kInsecable), "1\xc2\xa0" "000\xc2\xa0" "000");
}

TEST(Texte, Utf8) {
  std::string o;
  // One value for each encoded length from one to four bytes, then a surrogate and a value above
  // the limit, which both become EF BF BD.
  for (std::int32_t cp : {0x41, 0xE9, 0x20AC, 0x1F600, 0xD800, 0x110000}) encoder(o, cp);
  EXPECT_EQ(o, "Aé€\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(utf8Valide(o));
  // In order: an overlong "/", a sequence cut short, a continuation byte alone, and a value just
  // above U+10FFFF.
  for (auto mauvais : {"\xc0\xaf", "\xe2\x82", "\x80", "\xf4\x90\x80\x80"}) EXPECT_FALSE(utf8Valide(mauvais)) << mauvais;
  EXPECT_EQ(minuscules("ÉCOLE.PDF\xff"), "école.pdf\xff");
  EXPECT_EQ(majuscules("œuvre"), "ŒUVRE");
}

// Unicode white space at both ends goes, invalid bytes and inner spaces stay.
TEST(Texte, Rogner) {
  struct { std::string_view entree, attendu; } cas[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xc2\xa0 Relevé\xe2\x80\xaf\xe3\x80\x80", "Relevé"},  // no-break, narrow and ideographic spaces
      {"a  b", "a  b"},
      {" \xff ", "\xff"},
      {"\xc2\x85x\xc2\x85", "x"},  // U+0085, next line
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},  // U+200B is not white space
  };
  // The failure message goes through q, which makes the invisible characters of the case readable.
  for (auto& c : cas) EXPECT_EQ(rogner(c.entree), c.attendu) << q(c.entree);
}

TEST(Texte, RognerOctets) {
  // The second column is a set of bytes, not a sequence: "*?[] " removes "**" in front and "?*"
  // behind, in whatever order they come.
  struct { std::string_view entree, octets, attendu; } cas[] = {
      {"", kBlancsAscii, ""},
      {" \t\r\n\v\f", kBlancsAscii, ""},
      {"\v a b\f", kBlancsAscii, "a b"},
      {"\xc2\xa0x\xc2\xa0", kBlancsAscii, "\xc2\xa0x\xc2\xa0"},  // only ASCII white space goes
      {"[\"a\"]", "[]", "\"a\""},
      {"**Compta?*", "*?[] ", "Compta"},
      {"***", "*", ""},
  };
  for (auto& c : cas) EXPECT_EQ(rognerOctets(c.entree, c.octets), c.attendu) << q(c.entree);
}

TEST(Chemins, DossierNomDernierElement) {
  // The columns differ most on trailing slashes: for "/srv/partage/" the name is empty, while the
  // last element is still "partage".
  struct { std::string_view chemin, dossier, nom, dernier; } cas[] = {
      {"/srv/partage/a.txt", "/srv/partage", "a.txt", "a.txt"},
      {"/a.txt", "/", "a.txt", "a.txt"},
      {"a.txt", ".", "a.txt", "a.txt"},
      {"/srv/partage/", "/srv/partage", "", "partage"},
      {"/srv/partage//", "/srv/partage/", "", "partage"},
      {"/", "/", "", "/"},
      {"///", "//", "", "/"},
      {"", ".", "", ""},
      {"C:\\Docs\\a.txt", ".", "C:\\Docs\\a.txt", "C:\\Docs\\a.txt"},  // "\\" is a character of a name
  };
  for (auto& c : cas) {
    EXPECT_EQ(dossierDe(c.chemin), c.dossier) << q(c.chemin);
    EXPECT_EQ(nomDe(c.chemin), c.nom) << q(c.chemin);
    EXPECT_EQ(dernierElement(c.chemin), c.dernier) << q(c.chemin);
  }
}

TEST(ExtensionDe, Table) {
  // Dots in folder names are ignored with either separator, a leading or final dot counts, and an
  // invalid byte in the extension stays while the letter after it is lower-cased.
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"/partage/Rapport.PDF", ".pdf"},
      {"/partage/Note.DocX", ".docx"},
      {"/partage/sauvegarde.tar.gz", ".gz"},
      {"/partage/dossier.v2/LISEZMOI", ""},
      {"C:\\Docs\\dossier.v2\\LISEZMOI", ""},
      {"C:\\Docs\\Note.TXT", ".txt"},
      {"/partage/.bashrc", ".bashrc"},
      {"/partage/fin.", "."},
      {"/partage/\xc3\x89T\xc3\x89.\xc3\x89T\xc3\x89", ".\xc3\xa9t\xc3\xa9"},
      {"/partage/n.\xff" "X", ".\xff" "x"},
      {"sans-chemin.Log", ".log"},
      {"", ""},
  };
  for (const auto& [chemin, ext] : cas) EXPECT_EQ(extensionDe(chemin), ext) << chemin;
}

TEST(Requete, EscapingAndKeyOrder) {
  // The case with control bytes gives its length, 4, because a plain literal would stop at the
  // zero byte.
  const std::vector<std::pair<std::string, std::string>> valeurs = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"/srv/partage/a b.txt", "%2Fsrv%2Fpartage%2Fa+b.txt"},
      {"x=1&y=2+3?#%", "x%3D1%26y%3D2%2B3%3F%23%25"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {std::string("\n\t\x00\xff", 4), "%0A%09%00%FF"},
      {"", ""},
  };
  for (const auto& [v, attendu] : valeurs) EXPECT_EQ(echapperRequete(v), attendu) << q(v);
  // The pairs are given with "jeton" first, yet "chemin" comes out first because the map sorts its
  // keys.
  EXPECT_EQ(requete({{"jeton", "0a"}, {"chemin", "/a b"}}), "chemin=%2Fa+b&jeton=0a");
  EXPECT_EQ(requete({{"fiche", "/x"}}), "fiche=%2Fx");
  EXPECT_EQ(requete({}), "");
}

}  // namespace
}  // namespace sorvane::texte
