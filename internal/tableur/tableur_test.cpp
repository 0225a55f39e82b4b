// The cell guard, the quoting of cells and the buffered ";" writer.
#include "tableur/tableur.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sorvane::tableur {
namespace {

TEST(Neutraliser, GardeLesDebutsDeFormuleSeulement) {
  // Only the first byte counts: " =x" and "a=b" pass unchanged. "'=x" shows that guarding a
  // guarded cell adds nothing.
  struct Cas { std::string entree, attendu; } cas[] = {
      {"-12", "'-12"},         {"=SOMME(A1)", "'=SOMME(A1)"}, {"+33 1", "'+33 1"}, {"@x", "'@x"},
      {"\tx", "'\tx"},         {"\rx", "'\rx"},             {"", ""},            {"a=b", "a=b"},
      {"éte", "éte"},          {"'=x", "'=x"},              {" =x", " =x"},
  };
  for (const auto& c : cas) EXPECT_EQ(Neutraliser(c.entree), c.attendu) << c.entree;
}

TEST(Cellule, GardePuisCite) {
  // "-a;b" fixes the order, with the "'" inside the quotes. A lone double quote becomes four: two
  // around it and two for itself. " tête" stays bare here, where ecrireCellule would quote it.
  struct Cas { std::string entree, attendu; } cas[] = {
      {"a;b", "\"a;b\""}, {"\"", "\"\"\"\""}, {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},
      {" tête", " tête"}, {"-a;b", "\"'-a;b\""}, {"simple", "simple"}, {"", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(Cellule(c.entree), c.attendu) << c.entree;
}

// The writer's own rules: guard on every cell, then quoting that also covers a
// leading Unicode space and the two characters "\.".
TEST(Ecrivain, RegleDesCellules) {
  // The bytes C2 A0 are one character, U+00A0, so the test on white space must decode rather than
  // look at a single byte. "\.x" stays bare because only the exact cell "\." is quoted, and "\tx"
  // because the guard has already put "'" in front.
  struct Cas { std::string entree, attendu; } cas[] = {
      {" nom", "\" nom\""},           {"\xc2\xa0nom", "\"\xc2\xa0nom\""}, {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},               {"=SOMME(A1).xlsx", "'=SOMME(A1).xlsx"},
      {"a;b", "\"a;b\""},             {"dit \"oui\"", "\"dit \"\"oui\"\"\""}, {"", ""},
      {"\tx", "'\tx"},                {"été", "été"},
  };
  for (const auto& c : cas) {
    std::string s;
    ecrireCellule(s, c.entree);
    EXPECT_EQ(s, c.attendu) << c.entree;
  }
}

TEST(Ecrivain, FinsDeLigneEtSeparateur) {
  // The empty cell in the middle must still give its place between two separators, hence ";;". The
  // ending applies to the last line too.
  for (auto [fin, attendu] : {std::pair{FinDeLigne::LF, std::string("a;;b\n1;2;3\n")},
                              std::pair{FinDeLigne::CRLF, std::string("a;;b\r\n1;2;3\r\n")}}) {
    std::string sortie;
    Ecrivain e([&](std::string_view o) -> Resultat<void> { sortie += o; return {}; }, fin);
    ASSERT_TRUE(e.Ecrire({"a", "", "b"}));
    ASSERT_TRUE(e.Ecrire({"1", "2", "3"}));
    EXPECT_EQ(sortie, "");  // nothing leaves before the buffer fills or is flushed
    ASSERT_TRUE(e.Vider());
    EXPECT_EQ(sortie, attendu);
  }
}

TEST(Ecrivain, TamponDe4096Octets) {
  std::vector<std::size_t> envois;
  std::string tout;
  Ecrivain e([&](std::string_view o) -> Resultat<void> {
    envois.push_back(o.size());
    tout += o;
    return {};
  });
  std::string cellule(999, 'x');  // 1000 bytes a line with its LF
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e.Ecrire({cellule}));
  // Four lines make 4000 bytes; the fifth gives its first 96 to complete the block, and that block
  // leaves during Ecrire, before any call to Vider.
  ASSERT_EQ(envois, std::vector<std::size_t>{4096});
  ASSERT_TRUE(e.Vider());
  EXPECT_EQ(envois, (std::vector<std::size_t>{4096, 904}));
  EXPECT_EQ(tout.size(), 5000u);
  // Byte 999 is the LF of the first line; with the total of 5000, it shows that the cut inside the
  // fifth line neither adds nor loses bytes.
  EXPECT_EQ(tout.substr(999, 1), "\n");
}

TEST(Ecrivain, PremiereErreurGardee) {
  int appels = 0;
  Ecrivain e([&](std::string_view) -> Resultat<void> {
    ++appels;
    return echec("disque plein");
  });
  // Succeeds because "a" and its LF only reach the buffer; the sink is first called by Vider.
  ASSERT_TRUE(e.Ecrire({"a"}));
  auto r = e.Vider();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disque plein");
  EXPECT_FALSE(e.Ecrire({"b"}));
  EXPECT_FALSE(e.Vider());
  // Both later calls return the kept error before reaching the sink, so it is called once only.
  EXPECT_EQ(appels, 1);
  ASSERT_TRUE(e.EnAttente());
  EXPECT_EQ(e.EnAttente()->message(), "disque plein");
}

// A failed write says what the system refused in French, with its number kept.
TEST(Ecrivain, EchecDuSystemeEnFrancais) {
  struct Cas {
    const char* nom;
    int fd;
    // The device /dev/full opens normally and refuses every write with ENOSPC; the descriptor -1
    // is refused with EBADF.
    int numero;
  } cas[] = {{"volume plein", ::open("/dev/full", O_WRONLY | O_CLOEXEC), ENOSPC}, {"descripteur fermé", -1, EBADF}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // The expected number is looked at as well, since the other case has a negative descriptor on
    // purpose.
    if (c.numero == ENOSPC && c.fd < 0) GTEST_SKIP() << "/dev/full absent";
    Ecrivain e = Ecrivain::SurDescripteur(c.fd, FinDeLigne::CRLF);
    // A bad descriptor goes unnoticed here: three bytes stay in the buffer, and the system is
    // asked only by Vider.
    ASSERT_TRUE(e.Ecrire({"a"}));
    auto r = e.Vider();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().numeroSysteme(), c.numero);
    EXPECT_EQ(r.error().message(), texteSysteme(c.numero));
    if (c.fd >= 0) ::close(c.fd);
  }
}

}  // namespace
}  // namespace sorvane::tableur
