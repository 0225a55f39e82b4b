// The lenient XML tokenizer: entities, mismatched end tags, skipped
// constructs, CDATA, attributes and syntax errors, fed whole and byte by byte.
#include "extract/xml.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "extract/zip_essai.h"

namespace sorvane::extract {
namespace {

// The tokens of `xml` written as "+name", "-name", "'text'", then "." at a
// clean end or "!" on an error; the input is fed `morceau` bytes at a time.
std::string jetons(std::string_view xml, std::size_t morceau) {
  // The feeder keeps a view of `xml`, not a copy, so the characters must last until the loop below
  // ends.
  LecteurXML lx(essai::remplisseur(xml, morceau));
  std::string r;
  JetonXML j;
  // The views in `j` end with the next call of `suivant`, so each name or text is copied into `r`
  // before the loop goes round.
  while (lx.suivant(j)) {
    if (!r.empty()) r += ' ';
    switch (j.sorte) {
      case SorteJeton::Ouverture: r += "+" + std::string(j.nom); break;
      case SorteJeton::Fermeture: r += "-" + std::string(j.nom); break;
      case SorteJeton::Texte: r += "'" + std::string(j.texte) + "'"; break;
    }
  }
  // `suivant` returns false both at the end and on a syntax error; only erreur() tells them apart.
  // The space is left out when no token came, so "</a>x" gives just "!".
  r += std::string(r.empty() ? "" : " ") + (lx.erreur() ? "!" : ".");
  return r;
}

struct Cas {
  const char* nom;
  const char* xml;
  const char* attendu;
};

// The end tag carries the name of the element it closes, not the name written: in
// "<a><b>x</a>y</b>" the "</a>" closes b and comes out as "-b", then "</b>" closes a as "-a".
// Input that ends with an element still open, as "<a>x", counts as an error.
const Cas kCas[] = {
    {"entites standard", "<a>x&lt;y&gt;&amp;&apos;&quot;</a>", "+a 'x<y>&'\"' -a ."},
    {"references de caracteres", "<a>&#233;t&#xE9;&#x20AC;</a>", "+a '\xc3\xa9t\xc3\xa9\xe2\x82\xac' -a ."},
    {"entite inconnue gardee", "<a>&nbsp;&eacute;x</a>", "+a '&nbsp;&eacute;x' -a ."},
    {"entite sans point-virgule", "<a>R&D &amp co</a>", "+a 'R&D &amp co' -a ."},
    {"esperluette seule", "<a>a & b</a>", "+a 'a & b' -a ."},
    {"nom d'entite trop long", "<a>&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;&amp;</a>",
     "+a '&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;&' -a ."},
    {"references invalides gardees", "<a>&#xZZ;&#0;&#1114112;&#xD800;&#;</a>",
     "+a '&#xZZ;&#0;&#1114112;&#xD800;&#;' -a ."},
    {"fermeture discordante ferme l'element ouvert", "<a><b>x</a>y</b>", "+a +b 'x' -b 'y' -a ."},
    {"fermeture discordante d'un texte", "<w:t>abc</w:p>d", "+w:t 'abc' -w:t 'd' ."},
    {"element vide", "<a><br/><c x='1'/></a>", "+a +br -br +c -c -a ."},
    {"constructions ignorees",
     "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"<v>\">]><!-- <a>x</a> --><r>t<?pi x?></r>",
     "+r 't' -r ."},
    {"commentaire a tirets", "<r><!-- a - b -- c --->t</r>", "+r 't' -r ."},
    {"CDATA inchange", "<a><![CDATA[<b>&amp;]]]]></a>", "+a '<b>&amp;]]' -a ."},
    {"attributs ignores", "<a x=\"1>2\" y='<z>' w=nu n>t</a>", "+a 't' -a ."},
    {"fin dans une balise", "<a>x<b", "+a 'x' !"},
    {"fin dans un element", "<a>x", "+a 'x' !"},
    {"fermeture sans element ouvert", "</a>x", "!"},
    {"fermeture sans nom", "<a>x</>", "+a 'x' !"},
    {"chevron sans nom", "<a>1 < 2</a>", "+a '1 ' !"},
    {"commentaire non ferme", "<a>x<!-- y", "+a 'x' !"},
    {"texte hors element", "avant<a/>apres", "'avant' +a -a 'apres' ."},
};

TEST(LecteurXML, CasIndulgents) {
  for (const auto& c : kCas) {
    // Pieces of 1 and 3 bytes cut entities, tags and the "]]>" mark across fills; 1 << 20 is
    // longer than any case, so only the span asked for limits a call.
    for (std::size_t morceau : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      EXPECT_EQ(jetons(c.xml, morceau), c.attendu) << c.nom << " (morceaux de " << morceau << ")";
    }
  }
}

// Long character data and CDATA sections come in pieces of bounded size whose
// concatenation is the whole text, whatever the feeding.
TEST(LecteurXML, LongsTextesEnMorceaux) {
  std::string long1 = std::string(100000, 'x') + "&amp;" + std::string(100000, 'y');
  std::string cdata;
  // The section holds 180,000 bytes full of brackets that do not end it. Its last "]" touches the
  // real terminator, giving "]]]>", of which the first bracket is still text.
  for (int i = 0; i < 30000; ++i) cdata += "ab]]c]";
  std::string xml = "<a>" + long1 + "<b><![CDATA[" + cdata + "]]></b></a>";
  for (std::size_t morceau : {std::size_t{7}, std::size_t{65536}, std::size_t{1} << 22}) {
    LecteurXML lx(essai::remplisseur(xml, morceau));
    std::string texte, plusLong;
    std::size_t maxi = 0;
    JetonXML j;
    while (lx.suivant(j)) {
      if (j.sorte == SorteJeton::Texte) {
        texte += j.texte;
        maxi = std::max(maxi, j.texte.size());
      }
    }
    EXPECT_FALSE(lx.erreur());
    EXPECT_EQ(texte, std::string(100000, 'x') + "&" + std::string(100000, 'y') + cdata) << morceau;
    // Tokens may pass 64 KiB by at most 16 bytes; the text before "<b>" alone has 200,001 decoded
    // characters, so it cannot arrive as one token.
    EXPECT_LE(maxi, std::size_t{65536 + 16}) << morceau;
  }
}

// A prefix is dropped only when a single colon follows at least one character; "a:b:c" and ":t"
// come back whole.
TEST(LecteurXML, NomLocal) {
  EXPECT_EQ(nomLocal("w:t"), "t");
  EXPECT_EQ(nomLocal("t"), "t");
  EXPECT_EQ(nomLocal("a:b:c"), "a:b:c");
  EXPECT_EQ(nomLocal(":t"), ":t");
}

}  // namespace
}  // namespace sorvane::extract
