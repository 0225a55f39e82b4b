// The ZIP package over a Source: directory, streaming with a cap, and
// directories whose counts or offsets lie.
#include "extract/zip.h"

#include <gtest/gtest.h>

#include "extract/zip_essai.h"

namespace sorvane::extract {
namespace {

std::string toutLire(FluxZip& f) {
  std::string r;
  // A small buffer forces many calls, so the cap and the end of an entry fall inside a buffer.
  char t[7];
  for (std::size_t n; (n = f.lire(t)) > 0;) r.append(t, n);
  return r;
}

TEST(PaquetZip, RepertoireEtLectureBornee) {
  std::string z = essai::zipper({{"a.xml", "stocke", true}, {"b/c.xml", std::string(5000, 'x')}});
  // The package keeps a pointer to `s`; declared first, `s` is destroyed after it and its streams.
  SourceMemoire s(z);
  auto p = PaquetZip::ouvrir(s, s.taille());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->entrees().size(), 2u);
  EXPECT_EQ(p->entrees()[1].nom, "b/c.xml");
  EXPECT_EQ(p->entrees()[1].taille, 5000u);
  EXPECT_LT(p->entrees()[1].compresse, 100u);
  auto f = p->ouvrirEntree(p->entrees()[0], 1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(toutLire(*f), "stocke");
  // The cap of 1234 is below the 5000 bytes: 176 reads of 7 make 1232, one more gives 2, and the
  // next returns 0 without an error.
  auto g = p->ouvrirEntree(p->entrees()[1], 1234);
  ASSERT_TRUE(g);
  EXPECT_EQ(toutLire(*g).size(), 1234u);
  EXPECT_FALSE(g->erreur());
}

TEST(PaquetZip, DonneesTronqueesOuCorrompues) {
  std::string z = essai::zipper({{"a.xml", std::string(100000, 'a') + std::string(100000, 'b')}});
  // Compressed bytes damaged in the middle: reading stops with an error.
  std::string abime = z;
  auto [c, l] = essai::entetes(abime, "a.xml");
  // The offset skips the 30 fixed bytes of the local header and the 5 of "a.xml", then 20 more; 40
  // bytes are overwritten. The directory is untouched, so the package and the entry still open and
  // the damage shows only while reading.
  for (std::size_t i = l + 30 + 5 + 20; i < l + 30 + 5 + 60; ++i) abime[i] = '\xff';
  SourceMemoire s(abime);
  auto p = PaquetZip::ouvrir(s, s.taille());
  ASSERT_TRUE(p);
  auto f = p->ouvrirEntree(p->entrees()[0], UINT64_MAX);
  ASSERT_TRUE(f);
  EXPECT_LT(toutLire(*f).size(), 200000u);
  EXPECT_TRUE(f->erreur());
  (void)c;
}

TEST(PaquetZip, RepertoireMensonger) {
  std::string z = essai::zipper({{"a.xml", "<a/>"}, {"b.xml", "<b/>"}});
  std::size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  // `champ` is an offset in the end-of-directory record: 8 and 10 hold the entry counts, 12 the
  // directory's size, 16 its offset.
  struct {
    const char* nom;
    std::size_t champ;
    int octets;
    std::uint32_t valeur;
  } cas[] = {
      {"65535 entrees annoncees", 8, 2, 0xFFFF},
      {"65535 entrees au total", 10, 2, 0xFFFF},
      {"repertoire au-dela du fichier", 16, 4, 0x7FFFFFF0},
      {"repertoire geant", 12, 4, 0x7FFFFFF0},
  };
  for (const auto& k : cas) {
    std::string faux = z;
    if (k.octets == 2) essai::ecrire16(faux, eocd + k.champ, static_cast<std::uint16_t>(k.valeur));
    else essai::ecrire32(faux, eocd + k.champ, k.valeur);
    SourceMemoire s(faux);
    auto p = PaquetZip::ouvrir(s, s.taille());
    // Refusing the package is as good as listing no more than the two real entries.
    EXPECT_TRUE(!p || p->entrees().size() <= 2) << k.nom;
  }
  // A local header offset past the end: the entry cannot be opened.
  std::string faux = z;
  auto [c, l] = essai::entetes(faux, "b.xml");
  essai::ecrire32(faux, c + 42, 0x7FFFFFF0);
  SourceMemoire s(faux);
  auto p = PaquetZip::ouvrir(s, s.taille());
  // Opening may already refuse this directory; the entry is tried only if it does not.
  if (p) {
    EXPECT_FALSE(p->ouvrirEntree(p->entrees()[1], 100)) << "offset beyond the file";
  }
  (void)l;
}

}  // namespace
}  // namespace sorvane::extract
