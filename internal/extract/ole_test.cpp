// The compound-file container: opening, lookups, stream reads, and files that
// are truncated, looping or crossed (each must open or fail at once).
#include "extract/ole.h"

#include <gtest/gtest.h>

#include "extract/ole_ecrivain_test.h"

namespace sorvane::extract {
namespace {

using essai::CFB;
using essai::fichierSimple;

std::string motif(std::size_t n, char graine) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(graine + static_cast<char>(i % 23));
  return s;
}

Resultat<ole> ouvrir(const SourceMemoire& src) { return ouvrirOLE(src, src.taille()); }

std::string texte(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(OuvertureOLE, RefusesBrokenHeaders) {
  std::string bon = fichierSimple({{u"A", "x"}});
  struct Cas {
    const char* nom;
    std::string octets;
  };
  std::vector<Cas> cas;
  cas.push_back({"court", bon.substr(0, 511)});
  cas.push_back({"exactement 512", bon.substr(0, 512)});
  std::string s = bon;
  s[0] = 'X';
  cas.push_back({"signature", s});
  s = bon;
  CFB::poser16(s, 30, 10);
  cas.push_back({"decalage 10", s});
  {
    CFB c;
    c.dir[0].typ = 1;
    c.disposer();
    cas.push_back({"racine pas stockage", c.octets()});
  }
  {
    CFB c;
    c.flux(u"A", "x");
    c.disposer();
    c.secteursFat.clear();
    cas.push_back({"aucun secteur de FAT", c.octets()});
  }
  {
    CFB c;
    c.lier(0, {c.flux(u"A", "x")});
    c.disposer();
    c.debutDir = 5000;
    cas.push_back({"repertoire hors du fichier", c.octets()});
  }
  for (const auto& c : cas) {
    SourceMemoire src(c.octets);
    auto o = ouvrir(src);
    ASSERT_FALSE(o) << c.nom;
    EXPECT_EQ(o.error().message(), "conteneur OLE2 illisible") << c.nom;
  }
}

TEST(OuvertureOLE, ReadsSmallAndLargeStreamsByName) {
  for (unsigned decal : {9u, 12u}) {
    std::string petit = motif(300, 'a');
    std::string grand = motif(70000, 'A');
    std::string f = fichierSimple({{u"Petit", petit}, {u"WordDocument", grand}, {u"Vide", ""}}, decal);
    SourceMemoire src(f);
    auto o = ouvrir(src);
    ASSERT_TRUE(o) << decal;
    EXPECT_EQ(o->tailleSecteur(), 1 << decal);
    int i = o->trouver(0, "worddocument");
    ASSERT_EQ(i, 2);
    auto b = o->lire(i, 1 << 30);
    ASSERT_TRUE(b);
    EXPECT_EQ(texte(*b), grand);
    auto p = o->lireNomme(0, "PETIT", 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(texte(*p), petit.substr(0, 100));
    auto v = o->lireNomme(0, "Vide", 100);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->empty());
    auto absent = o->lireNomme(0, "Absent", 100);
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->empty());
    EXPECT_EQ(o->enfants(0), (std::vector<int>{1, 2, 3}));
  }
}

TEST(OuvertureOLE, CutoffDecidesWhereAStreamLives) {
  // The writer puts a stream below the cutoff in the mini stream; reading the
  // wrong place would give other bytes.
  std::string a = motif(4096, 'a'), b = motif(4095, 'b');
  std::string f = fichierSimple({{u"A", a}, {u"B", b}});
  SourceMemoire src(f);
  auto o = ouvrir(src);
  ASSERT_TRUE(o);
  EXPECT_EQ(texte(*o->lire(1, 1 << 20)), a);
  EXPECT_EQ(texte(*o->lire(2, 1 << 20)), b);
}

TEST(OuvertureOLE, SizesAbove4GiBKeptOnlyWith4096ByteSectors) {
  for (unsigned decal : {9u, 12u}) {
    CFB c(decal);
    c.lier(0, {c.flux(u"A", "abc")});
    c.dir[1].taille = 0x100000003ULL;
    c.disposer();
    std::string f = c.octets();
    SourceMemoire src(f);
    auto o = ouvrir(src);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->dir()[1].taille, decal == 12 ? 0x100000003ULL : 3ULL);
  }
}

TEST(RechercheOLE, NamesTreesAndReachability) {
  CFB c;
  std::uint32_t a = c.flux(u"Nom", "premier");
  std::uint32_t b = c.flux(u"NOM", "second");
  std::uint32_t st = c.stockage(u"Dossier");
  std::uint32_t dedans = c.flux(u"Nom", "dedans");
  std::uint32_t orphelin = c.stockage(u"Orphelin");
  std::uint32_t cache = c.flux(u"Cache", "cache");
  std::uint32_t accent = c.flux(u"\u00c9t\u00c9", "accent");
  c.lier(0, {a, b, st, accent});
  c.lier(st, {dedans});
  c.lier(orphelin, {cache});
  // A sibling that points back to the first one: a loop in the tree.
  c.dir[accent].droite = a;
  c.disposer();
  std::string f = c.octets();
  SourceMemoire src(f);
  auto o = ouvrir(src);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->trouver(0, "nom"), static_cast<int>(a));
  EXPECT_EQ(o->trouver(static_cast<int>(st), "NOM"), static_cast<int>(dedans));
  EXPECT_EQ(o->trouver(0, "été"), static_cast<int>(accent));
  EXPECT_EQ(o->trouver(0, "Orphelin"), -1);
  EXPECT_EQ(o->trouver(static_cast<int>(orphelin), "Cache"), -1);
  EXPECT_EQ(o->dir()[cache].parent, -1);
  EXPECT_EQ(o->enfants(static_cast<int>(st)), (std::vector<int>{static_cast<int>(dedans)}));
}

TEST(LectureOLE, RefusesWhatIsNoStream) {
  CFB c;
  std::uint32_t st = c.stockage(u"Dossier");
  std::uint32_t a = c.flux(u"A", "abc");
  c.lier(0, {st, a});
  c.disposer();
  std::string f = c.octets();
  SourceMemoire src(f);
  auto o = ouvrir(src);
  ASSERT_TRUE(o);
  for (int i : {0, static_cast<int>(st), -1, 3, 1000}) {
    auto r = o->lire(i, 10);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), "conteneur OLE2 illisible");
  }
  auto vide = o->lire(static_cast<int>(a), 0);
  ASSERT_TRUE(vide);
  EXPECT_TRUE(vide->empty());
}

TEST(LectureOLE, StreamLongerThanItsChainFails) {
  CFB c;
  std::uint32_t grand = c.flux(u"Grand", motif(5000, 'g'));
  std::uint32_t petit = c.flux(u"Petit", motif(100, 'p'));
  c.lier(0, {grand, petit});
  c.dir[grand].taille = 9000;
  c.dir[petit].taille = 200;
  c.disposer();
  std::string f = c.octets();
  SourceMemoire src(f);
  auto o = ouvrir(src);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->lire(static_cast<int>(grand), 1 << 20));
  EXPECT_FALSE(o->lire(static_cast<int>(petit), 1 << 20));
  // What was gathered stays available to readers that want it.
  EXPECT_EQ(o->lirePartiel(static_cast<int>(petit), 1 << 20).size(), 128u);
  // Within what the chain holds the read succeeds.
  EXPECT_TRUE(o->lire(static_cast<int>(grand), 5000));
}

TEST(LectureOLE, UnreadableMiniFatLeavesOnlySmallStreamsUnreadable) {
  CFB c;
  std::uint32_t grand = c.flux(u"Grand", motif(5000, 'g'));
  std::uint32_t petit = c.flux(u"Petit", motif(100, 'p'));
  c.lier(0, {grand, petit});
  c.disposer();
  c.debutMiniFat = 0x7FFFFFF0;
  std::string f = c.octets();
  SourceMemoire src(f);
  auto o = ouvrir(src);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->lire(static_cast<int>(grand), 1 << 20));
  EXPECT_FALSE(o->lire(static_cast<int>(petit), 1 << 20));
}

// Files whose chains loop, cross or end early: each opens or fails at once.
TEST(CorruptionOLE, LoopingAndCrossedChains) {
  {  // The directory's chain loops back on itself: it still opens.
    CFB c;
    c.lier(0, {c.flux(u"A", "abc")});
    c.disposer();
    c.fat[c.debutDir] = c.debutDir;
    std::string f = c.octets();
    SourceMemoire src(f);
    auto o = ouvrir(src);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->trouver(0, "A"), 1);
    EXPECT_EQ(o->chaine(c.debutDir, 100).size(), 1u);
  }
  {  // A stream whose chain loops: the read fails instead of running forever.
    CFB c;
    std::uint32_t g = c.flux(u"G", motif(8192, 'g'));
    c.lier(0, {g});
    std::uint32_t debut = c.dir[g].debut;
    c.fat[debut + 3] = debut + 1;
    c.dir[g].taille = 60000000;
    c.disposer();
    std::string f = c.octets();
    SourceMemoire src(f);
    auto o = ouvrir(src);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->lire(g, 1 << 30));
    EXPECT_EQ(o->chaine(debut, 1000).size(), 4u);
  }
  {  // Two streams whose chains cross: each read ends, none repeats a sector.
    CFB c;
    std::uint32_t a = c.flux(u"A", motif(4096, 'a'));
    std::uint32_t b = c.flux(u"B", motif(4096, 'b'));
    c.lier(0, {a, b});
    c.fat[c.dir[a].debut + 7] = c.dir[b].debut + 2;
    c.fat[c.dir[b].debut + 7] = c.dir[a].debut + 2;
    c.dir[a].taille = c.dir[b].taille = 1 << 20;
    c.disposer();
    std::string f = c.octets();
    SourceMemoire src(f);
    auto o = ouvrir(src);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->lire(a, 1 << 20));
    EXPECT_EQ(o->lirePartiel(a, 1 << 20).size(), 14u * 512);
  }
  {  // A mini chain that loops.
    CFB c;
    std::uint32_t p = c.flux(u"P", motif(640, 'p'));
    c.lier(0, {p});
    c.minifat[5] = 2;
    c.disposer();
    std::string f = c.octets();
    SourceMemoire src(f);
    auto o = ouvrir(src);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->lire(p, 1000));
    EXPECT_EQ(o->chaineMini(0, 100).size(), 6u);
  }
  {  // A DIFAT chain that points to itself, with a header that claims many FAT sectors.
    CFB c;
    c.lier(0, {c.flux(u"A", motif(5000, 'a'))});
    c.secteurs.emplace_back(512, '\0');
    c.fat.push_back(0xFFFFFFFC);
    std::uint32_t difat = static_cast<std::uint32_t>(c.secteurs.size() - 1);
    c.disposer();
    for (std::size_t i = 0; i < 127; ++i) CFB::poser32(c.secteurs[difat], 4 * i, essai::kLibre);
    CFB::poser32(c.secteurs[difat], 4 * 127, difat);
    c.debutDifat = difat;
    c.nbFat = 0xFFFFFFFF;
    std::string f = c.octets();
    SourceMemoire src(f);
    auto o = ouvrir(src);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->lire(1, 1 << 20));
  }
}

TEST(CorruptionOLE, TruncatedFiles) {
  CFB c;
  std::uint32_t g = c.flux(u"G", motif(6000, 'g'));
  c.lier(0, {g});
  c.disposer();
  std::string f = c.octets();
  // Cut inside the last sector (a FAT sector): the rest reads as zeros.
  {
    std::string t = f.substr(0, f.size() - 100);
    SourceMemoire src(t);
    EXPECT_TRUE(ouvrir(src));
  }
  // Cut every few hundred bytes: opening and reading always end.
  for (std::size_t n = 512; n < f.size(); n += 300) {
    std::string t = f.substr(0, n);
    SourceMemoire src(t);
    auto o = ouvrir(src);
    if (o) (void)o->lire(1, 1 << 20);
  }
}

TEST(CorruptionOLE, TruncatedDirectory) {
  // FAT first, so that cutting the file's end takes only the directory.
  CFB c;
  c.reserverFat(1);
  std::vector<std::uint32_t> ids;
  for (char16_t n = u'A'; n <= u'E'; ++n) ids.push_back(c.flux(std::u16string(1, n), "abc"));
  c.lier(0, ids);
  c.disposer();
  std::string f = c.octets();
  ASSERT_EQ(c.secteursDir, 2u);
  // Only the first directory sector left: four entries, the others missing.
  std::string t = f.substr(0, 512 + (c.debutDir + 1) * 512);
  SourceMemoire src(t);
  auto o = ouvrir(src);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->dir().size(), 4u);
  EXPECT_EQ(o->trouver(0, "C"), 3);
  EXPECT_EQ(o->trouver(0, "D"), -1);
  // No directory sector at all.
  std::string u = f.substr(0, 512 + c.debutDir * 512);
  SourceMemoire src2(u);
  auto p = ouvrir(src2);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "conteneur OLE2 illisible");
}

TEST(LectureOLE, UnitsReadAlone) {
  std::string a = motif(10000, 'a');
  std::string f = fichierSimple({{u"A", a}});
  SourceMemoire src(f);
  auto o = ouvrir(src);
  ASSERT_TRUE(o);
  auto l = o->chaine(o->dir()[1].debut, 100);
  ASSERT_EQ(l.size(), 20u);
  std::vector<std::uint8_t> t(512);
  ASSERT_TRUE(o->lireUnite(l[3], false, t));
  EXPECT_EQ(std::string(t.begin(), t.end()), a.substr(3 * 512, 512));
  EXPECT_FALSE(o->lireUnite(1000000, false, t));
  EXPECT_FALSE(o->lireUnite(1000000, true, t));
}

}  // namespace
}  // namespace sorvane::extract
