// The one-line summary of an archiving or restoring run.
#include <gtest/gtest.h>

#include "archive/archive.h"

namespace sorvane::archive {
namespace {

TEST(Bilan, LigneDuneArchivageOuDuneRestitution) {
  // The arguments do not follow the order of the printed line, where simulated files come before
  // the size.
  auto bilan = [](std::int64_t deplaces, std::int64_t octets, std::int64_t refuses, std::int64_t deja,
                  std::int64_t simules) {
    BilanArchivage b;
    b.Deplaces = deplaces;
    b.Octets = octets;
    b.Refuses = refuses;
    b.DejaFaits = deja;
    b.Simules = simules;
    return b;
  };
  struct Cas {
    std::string verbe;
    bool archivage;
    BilanArchivage b;
    std::string attendu;
  } cas[] = {
      {"Déplacés", true, bilan(0, 0, 0, 0, 0), "Déplacés 0"},
      {"Déplacés", true, bilan(1234, 1536, 2, 5, 0), "Déplacés 1\u00a0234 · 1,5 Ko · Refus 2 · Déjà archivés 5"},
      {"À déplacer", true, bilan(3, 210000, 0, 0, 0), "À déplacer 3 · 205 Ko"},
      {"Déplacés", true, bilan(0, 4096, 0, 0, 2), "Déplacés 0 · Simulés 2 · 4 Ko"},
      {"Restitués", false, bilan(2, 0, 1, 1000, 0), "Restitués 2 · Refus 1 · Déjà en place 1\u00a0000"},
  };
  for (const auto& c : cas) EXPECT_EQ(Bilan(c.verbe, c.archivage, c.b), c.attendu) << c.attendu;
}

}  // namespace
}  // namespace sorvane::archive
