// The plain-text, HTML and RTF readers: tag and entity removal, RTF control
// words and escapes, and how much of a file the text reader reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/lecteurs.h"

namespace sorvane::extract {
namespace {

// Checks the text readers from their helpers up to `extraireTexte`. The two tables of `Cas` rows
// pass the raw result through `nettoyer` before comparing, so they pin the visible text and not
// its exact spacing, while the `retirerSection` checks compare bytes directly. Two fake sources
// stand in for files: one records how far it was read, the other fails on reading, which shows the
// read bound and the "corrompu" answer without a real file.
struct Cas {
  const char* nom;
  std::string entree;
  std::string attendu;
};

TEST(RetirerBalises, Table) {
  const std::vector<Cas> cas = {
      {"balises et texte", "<p>Bonjour <b>monde</b></p>", "Bonjour monde"},
      {"script en capitales", "a<SCRIPT type=x>alert(1)</ScRiPt>b", "ab"},
      {"style", "a<style>p{color:red}</style>b", "ab"},
      {"commentaire", "a<!-- rien -->b", "ab"},
      {"commentaire court", "a<!-->b", "ab"},
      {"commentaire non fermé", "a<!-- jamais fermé <p>texte", "a"},
      {"script non fermé", "a<script>x", "a"},
      {"balise non fermée", "a<p class='x", "a"},
      {"> hors balise jamais écrit", "a>b", "ab"},
      {"forme échappée d'une balise", "&lt;b&gt;gras&lt;/b&gt;", "<b>gras</b>"},
      {"entités de la table", "&eacute;t&eacute; &agrave; &ccedil;a &ugrave; &ocirc; &euro; &quot;&apos;&#39;&amp;",
       "\xc3\xa9t\xc3\xa9 \xc3\xa0 \xc3\xa7" "a \xc3\xb9 \xc3\xb4 \xe2\x82\xac \"''&"},
      {"une passe : pas de second remplacement", "&amp;lt;", "&lt;"},
      {"espaces d'entités", "a&nbsp;b&#160;c", "a b c"},
      {"autres entités inchangées", "&#233; &copy; &#x41;", "&#233; &copy; &#x41;"},
  };
  // Tags leave spaces behind: the first row gives " Bonjour  monde  " before `nettoyer` folds it.
  // Removed sections leave none, hence "ab" for the script row. The limit of 1000 is far above
  // these texts, so nothing is cut.
  for (const auto& c : cas) EXPECT_EQ(nettoyer(retirerBalises(c.entree), 1000), c.attendu) << c.nom;
}

TEST(RetirerSection, Table) {
  EXPECT_EQ(retirerSection("a<X>b</X>c<x>d</x>e", "<x>", "</x>"), "ace");
  EXPECT_EQ(retirerSection("sans marqueur", "<x>", "</x>"), "sans marqueur");
  // Without a closing marker the rest of the text is dropped, not kept.
  EXPECT_EQ(retirerSection("a<x>b", "<x>", "</x>"), "a");
  // Positions in the lower-cased copy match the text, whatever its other letters.
  EXPECT_EQ(retirerSection("\xc3\x89T\xc3\x89<X>b</X>\xc3\x80", "<x>", "</x>"), "\xc3\x89T\xc3\x89\xc3\x80");
}

TEST(RetirerRTF, Table) {
  const std::vector<Cas> cas = {
      {"texte et paragraphes", "{\\rtf1\\ansi Bonjour\\par monde}", "Bonjour monde"},
      {"groupe \\* sauté", "{\\rtf1{\\*\\generator Riched20;}Texte}", "Texte"},
      {"table des polices sautée", "{\\rtf1{\\fonttbl{\\f0 Arial;}{\\f1 Times;}}Texte}", "Texte"},
      {"info, image et feuille de styles sautées",
       "{\\rtf1{\\info{\\title T}}{\\pict 0102}{\\stylesheet{\\s0 Normal;}}Texte}", "Texte"},
      {"\\u et son caractère de repli", "{\\rtf1 caf\\u233e}", "caf\xc3\xa9"},
      {"\\uc2 et \\u8364", "{\\rtf1\\uc2 \\u8364??x}", "\xe2\x82\xacx"},
      {"\\u négatif", "{\\rtf1 \\u-4064?}", "\xef\x80\xa0"},
      {"moitiés de paire non jointes, puis U+FFFD retiré", "{\\rtf1 a\\u-10179?\\u-8418?b}", "ab"},
      {"\\u au-delà de U+10FFFF ignoré", "{\\rtf1 a\\u1114112 ?b}", "ab"},
      {"\\' en Windows-1252", "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'80}", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\\' hors Windows-1252 : un espace", "{\\rtf1\\ansi\\ansicpg1251 caf\\'e9s}", "caf s"},
      {"\\' ASCII hors Windows-1252", "{\\rtf1\\ansicpg1251 \\'41}", "A"},
      {"\\' non hexadécimal", "{\\rtf1 a\\'zzb}", "ab"},
      {"\\' comme repli de \\u", "{\\rtf1 \\u233\\'e9x}", "\xc3\xa9x"},
      {"symboles de contrôle", "{\\rtf1 a\\~b\\-c\\_d\\\\e\\{f\\}}", "a bc-d\\e{f}"},
      {"retours à la ligne ignorés", "{\\rtf1 ab\r\ncd}", "abcd"},
      {"\\binN saute ses octets", std::string("{\\rtf1 a{\\*\\blipuid x}{\\bin6 \x00\x01}{ab}b}", 38), "ab"},
      {"\\binN hors groupe sauté", "{\\rtf1 avant\\bin5 XXXXXapr\xe8s}", "avantapr\xc3\xa8s"},
      {"\\binN au-delà de la fin", "{\\rtf1 a\\bin99 xyz", "a"},
      {"accolades en trop", "}}a{b", "ab"},
      {"barre oblique finale", "ab\\", "ab"},
  };
  for (const auto& c : cas) EXPECT_EQ(nettoyer(retirerRTF(octetsDe(c.entree)), 1000), c.attendu) << c.nom;
}

TEST(RetirerRTF, SArreteAUnMillionDeCaracteres) {
  const std::string rtf = "{\\rtf1 " + std::string(1048576 + 100, 'a') + "}";
  // Measured without `nettoyer`; each 'a' is one byte of UTF-8, so the size is also the number of
  // characters, and the 100 extra ones must be missing.
  EXPECT_EQ(retirerRTF(octetsDe(rtf)).size(), 1048576u);
}

// A source that remembers the furthest byte asked for.
class SourceComptee final : public Source {
 public:
  explicit SourceComptee(std::int64_t taille) : taille_(taille) {}
  std::size_t lireA(std::span<std::uint8_t> dst, std::int64_t pos) const override {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(dst.size()), taille_ - pos));
    std::fill_n(dst.begin(), n, 'a');
    // Keeps the largest end reached, so a later read nearer the start cannot lower it.
    fin_ = std::max(fin_, pos + static_cast<std::int64_t>(n));
    return n;
  }
  std::int64_t taille() const override { return taille_; }
  std::int64_t fin() const { return fin_; }

 private:
  std::int64_t taille_;
  // Mutable because `lireA` is const in the interface. It is an exclusive end: a read from 0
  // leaves the number of bytes served.
  mutable std::int64_t fin_ = 0;
};

TEST(ExtraireTexte, LitUnSeulBlocBorne) {
  // Larger than the 1048576 cap, so the file's size never decides how much is read.
  const std::int64_t dixMio = 10 << 20;
  // The expected amount is eight times the limit, held between 65536 and 1048576: 4000 asks for
  // 32000 and is raised, 10000 gives 80000, 200000 asks for 1600000 and is lowered.
  struct {
    int limite;
    std::int64_t lu;
  } cas[] = {{4000, 65536}, {10000, 80000}, {200000, 1048576}, {0, 65536}};
  for (const auto& c : cas) {
    // A new source for each row, since the recorded end never goes back down.
    SourceComptee s(dixMio);
    auto e = extraireTexte(s, dixMio, ".txt", c.limite);
    EXPECT_EQ(s.fin(), c.lu) << c.limite;
    // For the limit 0 this demands an empty text: `extraireTexte` must not fall back on
    // `kLimiteParDefaut`.
    EXPECT_LE(e.Texte.size(), static_cast<std::size_t>(std::max(c.limite, 0)));
  }
}

// A source whose reads fail as a disk error would.
class SourceEnPanne final : public Source {
 public:
  std::size_t lireA(std::span<std::uint8_t>, std::int64_t) const override { throw Defaut("erreur de lecture"); }
  // Above zero, so that `extraireTexte` asks for 100 bytes rather than none.
  std::int64_t taille() const override { return 100; }
};

TEST(ExtraireTexte, ParExtension) {
  const std::string html = "<html><style>x</style><p>Un &eacute;t&eacute;</p></html>";
  SourceMemoire s(html);
  // The style's content goes with its tags, and the limit of 100 exceeds the 56 bytes of input, so
  // no difference comes from cutting.
  EXPECT_EQ(extraireTexte(s, s.taille(), ".html", 100).Texte, "Un \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(extraireTexte(s, s.taille(), ".xml", 100).Texte, "Un \xc3\xa9t\xc3\xa9");
  // Read as plain text, the tags stay.
  EXPECT_EQ(extraireTexte(s, s.taille(), ".txt", 100).Texte, html);
  SourceMemoire vide(" \r\n ");
  // White space alone folds to nothing, which is reported as a missing text and not as a damaged
  // file.
  EXPECT_EQ(extraireTexte(vide, vide.taille(), ".txt", 100).Raison, "sans_texte");
  SourceEnPanne panne;
  // The Defaut thrown by the source must be caught inside `extraireTexte`; if it escaped, the test
  // would fail here.
  auto e = extraireTexte(panne, panne.taille(), ".txt", 100);
  EXPECT_EQ(e.Raison, "corrompu");
  EXPECT_FALSE(e.Extractible);
}

}  // namespace
}  // namespace sorvane::extract
