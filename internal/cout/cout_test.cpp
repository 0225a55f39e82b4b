// The storage-cost estimate: its cases, the euro amounts, the cost file and the offers.
#include "cout/cout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace sorvane::cout {
namespace {

// Starts from the defaults, so FactureAnnuelle stays 0 and MemeDisque false: with two positive
// prices a saving can show, and the tests then change one condition at a time.
Politique facturee(double actuel, double archive) {
  Politique p = ParDefaut();
  p.ActuelToAn = actuel;
  p.ArchiveToAn = archive;
  p.ActuelFactureAuVolume = true;
  return p;
}

TEST(Cout, Estimer) {
  Politique p = facturee(2200, 15.6);
  p.FactureAnnuelle = 11000;
  // 2.5 TB cost 2.5 x 2200 = 5500 now and 2.5 x 15.6 = 39 archived, saving 5461; PartFacture is a
  // percentage, 5461 / 11000 = 49.645.
  Calcul c = Estimer(2'500'000'000'000, p);
  EXPECT_DOUBLE_EQ(c.To, 2.5);
  EXPECT_DOUBLE_EQ(c.CoutActuel, 5500);
  EXPECT_DOUBLE_EQ(c.CoutArchive, 39);
  EXPECT_DOUBLE_EQ(c.Economie, 5461);
  EXPECT_NEAR(c.PartFacture, 49.645, 0.001);
  EXPECT_EQ(c.Avertissement, "");
  EXPECT_TRUE(c.Connu && c.Supprimable);
  EXPECT_TRUE(c.Chiffrable());

  // The other settings are kept, so the same disk alone brings the saving and its share of the
  // bill down to 0.
  p.MemeDisque = true;
  c = Estimer(2'500'000'000'000, p);
  EXPECT_FALSE(c.Supprimable);
  EXPECT_TRUE(c.MemeDisque);
  EXPECT_EQ(c.Economie, 0);
  EXPECT_EQ(c.PartFacture, 0);
  EXPECT_EQ(c.Avertissement, "Même disque — aucune place libérée.");
  EXPECT_FALSE(c.Chiffrable());

  // Rebuilt so that MemeDisque does not carry over. Without billing by volume the current cost is
  // still worked out, but no saving is claimed.
  p = facturee(2200, 15.6);
  p.ActuelFactureAuVolume = false;
  c = Estimer(1'000'000'000'000, p);
  EXPECT_TRUE(c.Connu);
  EXPECT_DOUBLE_EQ(c.CoutActuel, 2200);
  EXPECT_EQ(c.Economie, 0);
  EXPECT_EQ(c.Avertissement,
            "Le stockage actuel n'est pas facturé au volume : sortir ces fichiers libère de la place, mais ne "
            "supprime aucune dépense tant qu'un achat n'est pas évité.");
  EXPECT_FALSE(c.Chiffrable());

  // A current price of 0 means unknown, not free: the archive cost is still given, while the
  // saving is withheld.
  p = facturee(0, 15.6);
  c = Estimer(1'000'000'000'000, p);
  EXPECT_FALSE(c.Connu);
  EXPECT_FALSE(c.Supprimable);
  EXPECT_DOUBLE_EQ(c.CoutArchive, 15.6);
  EXPECT_EQ(c.CoutActuel, 0);
  EXPECT_EQ(c.Avertissement,
            "Le prix du stockage actuel n'a pas été renseigné : aucune économie n'est calculée. Il se lit sur la "
            "facture du client.");
}

// At exactly one terabyte the saving equals the price difference: 0.49 falls short, and 10.5 - 10
// is exactly 0.5 in binary, so it tests the edge without rounding.
TEST(Cout, Chiffrable) {
  struct {
    double actuel, archive;
    bool attendu;
  } cas[] = {{10, 20, false}, {10.49, 10, false}, {10.5, 10, true}, {10, 10, false}};
  for (const auto& c : cas)
    EXPECT_EQ(Estimer(1'000'000'000'000, facturee(c.actuel, c.archive)).Chiffrable(), c.attendu)
        << c.actuel << " / " << c.archive;
  // A dearer archive gives a negative saving, 10 - 20 = -10, which is kept rather than raised to
  // 0.
  EXPECT_LT(Estimer(1'000'000'000'000, facturee(10, 20)).Economie, 0);
}

TEST(Cout, Euros) {
  const std::string e = "\u00a0";  // no-break space
  // 999.5 rounds up and gains a group, -0.4 rounds to zero but keeps its sign, and 1e30 stops at
  // the largest 64-bit integer.
  struct {
    double montant;
    std::string attendu;
  } cas[] = {
      {1234567.4, "1" + e + "234" + e + "567" + e + "€"},
      {999.5, "1" + e + "000" + e + "€"},
      {-0.4, "-0" + e + "€"},
      {-1500, "-1" + e + "500" + e + "€"},
      {0, "0" + e + "€"},
      {1e30, "9" + e + "223" + e + "372" + e + "036" + e + "854" + e + "775" + e + "807" + e + "€"},
  };
  for (const auto& c : cas) EXPECT_EQ(Euros(c.montant), c.attendu) << c.montant;
}

TEST(Cout, Charger) {
  const auto dossier = std::filesystem::temp_directory_path() / ("cout-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dossier);
  const std::string chemin = (dossier / "cout.json").string();
  {
    // The temporary stream closes at the end of the statement, so the content is on file before
    // Charger reads it.
    std::ofstream(chemin) << R"({"actuel_to_an": 2200, "ACTUEL_FACTURE_AU_VOLUME": true, "inconnue": 3})";
    auto p = Charger(chemin);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ActuelToAn, 2200);
    EXPECT_TRUE(p->ActuelFactureAuVolume);
    EXPECT_EQ(p->ArchiveNom, "archive froide");
  }
  {
    // Opening the stream again truncates the file, leaving only the wrongly typed value.
    std::ofstream(chemin) << R"({"archive_to_an": "cher"})";
    auto p = Charger(chemin);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), chemin + R"( : archive_to_an : nombre attendu (lu "cher"))");
  }
  {
    auto p = Charger((dossier / "absent.json").string());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().numeroSysteme(), ENOENT);
    EXPECT_TRUE(p.error().message().ends_with(" : " + texteSysteme(ENOENT))) << p.error().message();
  }
  std::filesystem::remove_all(dossier);
}

TEST(Cout, JSONEtTarifs) {
  nlohmann::ordered_json j = ParDefaut();
  // Zero prices and an empty current name are written, whereas the zero annual bill and the false
  // same-disk flag are left out.
  EXPECT_EQ(j.dump(), R"({"actuel_to_an":0.0,"actuel_nom":"","actuel_facture_au_volume":false,)"
                      R"("archive_to_an":0.0,"archive_nom":"archive froide"})");
  j = Estimer(0, ParDefaut());
  EXPECT_FALSE(j.contains("part_facture"));
  EXPECT_TRUE(j.contains("avertissement"));

  ASSERT_EQ(Tarifs().size(), 10u);
  EXPECT_EQ(Tarifs().front().EurosToAn, 2200);
  EXPECT_EQ(Tarifs()[7].Nom, "OVHcloud Cold Archive (France)");
  EXPECT_EQ(Tarifs().back().Source, "relevé de prix constructeur");
  for (const auto& t : Tarifs()) EXPECT_EQ(t.Releve, "2026-09-20") << t.Nom;
  // Restitution and Engagement have no key in this offer's output.
  j = Tarifs()[5];
  EXPECT_EQ(j.dump(), R"({"nom":"AWS S3 Glacier Instant Retrieval","euros_to_an":44.0,)"
                      R"("source":"https://aws.amazon.com/fr/s3/pricing/","releve":"2026-09-20"})");
}

}  // namespace
}  // namespace sorvane::cout
