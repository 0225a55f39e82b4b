// Error values: messages, kinds and codes found through a cause chain.
#include "erreur/erreur.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace sorvane {
namespace {

// Four levels are stacked so that each way of wrapping is checked on the same root: enveloppe
// joins texts, avecCause replaces them, and contexte joins again on top of the replaced one.
TEST(Erreur, ChaineDeCauses) {
  Erreur base = Erreur::sqlite(5, "database is locked");
  Erreur milieu = Erreur::enveloppe("rattrapage de fichiers.lecture", base);
  Erreur haut = Erreur::avecCause("index occupé", milieu, Genre::index_occupe);
  Erreur enveloppee = haut.contexte("ouverture de l'index");

  struct Cas {
    // A reference, so the rows look at the very errors built above, which outlive the table.
    const Erreur& e;
    std::string message;
    bool occupe;
    int sqlite;
  } cas[] = {
      {base, "database is locked", false, 5},
      {milieu, "rattrapage de fichiers.lecture : database is locked", false, 5},
      {haut, "index occupé", true, 5},
      {enveloppee, "ouverture de l'index : index occupé", true, 5},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.est(Genre::index_occupe), c.occupe) << c.message;
    EXPECT_EQ(c.e.codeSqlite(), c.sqlite) << c.message;
    // The root's 5 belongs to the SQLite domain, so it must not come out as an errno.
    EXPECT_EQ(c.e.numeroSysteme(), 0);
  }
}

TEST(Erreur, ResultatEtErrno) {
  auto f = [](bool ok) -> Resultat<int> {
    if (ok) return 3;
    return echecSysteme(ENOENT, "lecture de x");
  };
  EXPECT_EQ(f(true).value(), 3);
  auto r = f(false);
  // An ASSERT and not an EXPECT: calling error() on a result that holds a value is undefined, so
  // the test has to stop here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeroSysteme(), ENOENT);
  EXPECT_EQ(r.error().message(), "lecture de x : aucun fichier ou dossier de ce nom");
  EXPECT_FALSE(r.error().est(Genre::annule));
}

// No system text reaches a person in the C library's English: every errno the
// system defines has a French text, and an unknown number is shown as a number.
TEST(Erreur, TextesSystemeEnFrancais) {
  // Pins strerror to its English texts, which the loop compares against.
  std::setlocale(LC_ALL, "C");
  for (int n = 1; n < 134; ++n) {
    // Numbers without a name, such as 41 on Linux, are skipped. The null check comes first because
    // a std::string cannot be built from a null pointer.
    if (std::string(strerrorname_np(n) ? strerrorname_np(n) : "").empty()) continue;
    const std::string t = texteSysteme(n);
    EXPECT_NE(t, std::strerror(n)) << n << " " << strerrorname_np(n);
    EXPECT_FALSE(t.empty()) << n;
  }
  // EWOULDBLOCK and EOPNOTSUPP check that aliases reach their twin's text, and 9999 checks the
  // numeric fallback.
  struct Cas {
    int numero;
    std::string texte;
  } cas[] = {
      {EPERM, "opération non permise"},
      {ENOSPC, "plus de place sur le volume"},
      {EWOULDBLOCK, "ressource temporairement indisponible"},
      {EOPNOTSUPP, "opération non prise en charge"},
      {9999, "erreur système n° 9999"},
  };
  for (const auto& c : cas) EXPECT_EQ(texteSysteme(c.numero), c.texte) << c.numero;
}

}  // namespace
}  // namespace sorvane
