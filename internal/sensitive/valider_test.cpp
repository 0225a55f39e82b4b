// The published checks (IBAN, NIR, RIB, Luhn, SIRET), the masks and the
// shared string functions of the finders.
#include <gtest/gtest.h>

#include "sensitive/trouveurs.h"

namespace sorvane::sensitive {
namespace {

// Fixes the results of the checks, the masks and the shared string helpers with literal inputs.
// Every check has the same signature, so one table holds them all through a function pointer. The
// inputs are already compact and in upper case because the checks do not normalise, and the rows
// in lower case or with a space expect a refusal. The masks and the helpers are called directly,
// each expectation covering one limit.
struct CasValidateur {
  const char* nom;
  bool (*valide)(std::string_view);
  std::string_view entree;
  bool attendu;
};

TEST(Validateurs, TableDesNumeros) {
  // Each number is paired with neighbours that break a single rule. The same Corsican digits need
  // key 02 with 2A and 29 with 2B, so swapping the two replacements would be noticed. In the RIB
  // rows the letter A counts as 1: moved by one place, it changes the remainder of the account and
  // key 60 no longer fits.
  const CasValidateur cas[] = {
      {"iban FR", ibanValide, "FR7630006000011234567890189", true},
      {"iban DE", ibanValide, "DE89370400440532013000", true},
      {"iban NO, le plus court", ibanValide, "NO9193860111797", true},
      {"iban clé fausse", ibanValide, "FR7730006000011234567890189", false},
      {"iban minuscules", ibanValide, "fr7630006000011234567890189", false},
      {"iban trop court", ibanValide, "FR7", false},
      {"nir", nirValide, "185057800608491", true},
      {"nir clé fausse", nirValide, "185057800608492", false},
      {"nir Corse 2A", nirValide, "290012A00401202", true},
      {"nir Corse 2B", nirValide, "290012B00401229", true},
      {"nir Corse clé du 2A sur 2B", nirValide, "290012B00401202", false},
      {"nir 14 caractères", nirValide, "18505780060849", false},
      {"nir lettre ailleurs", nirValide, "1850578A0608491", false},
      {"rib", ribValide, "30006000011234567890189", true},
      {"rib compte avec une lettre", ribValide, "300060000100012345A6760", false},
      {"rib compte avec lettre et sa clé", ribValide, "30006000010001234A56760", true},
      {"rib clé fausse", ribValide, "30006000011234567890188", false},
      {"rib minuscule", ribValide, "30006000010001234a56760", false},
      {"rib clé en lettres", ribValide, "300060000112345678901AB", false},
      {"luhn visa", luhn, "4111111111111111", true},
      {"luhn faux", luhn, "4111111111111112", false},
      {"luhn 13 chiffres", luhn, "4222222222222", true},
      {"luhn 19 chiffres", luhn, "4000000000000000006", true},
      {"luhn non chiffre", luhn, "4111 1111", false},
      {"siret", siretValide, "73282932000074", true},
      {"siret faux", siretValide, "73282932000075", false},
      {"siret La Poste hors Luhn", siretValide, "35600000000001", true},
      {"siret La Poste Luhn mais somme", siretValide, "35600000000014", false},
  };
  for (const auto& c : cas) EXPECT_EQ(c.valide(c.entree), c.attendu) << c.nom;
}

TEST(Validateurs, LettresDuRIB) {
  EXPECT_EQ(lettreRIB('A'), 1);
  EXPECT_EQ(lettreRIB('I'), 9);
  EXPECT_EQ(lettreRIB('J'), 1);
  EXPECT_EQ(lettreRIB('R'), 9);
  // The values do not start again at 1 here as they do at J, an easy slip when rewriting the
  // conversion.
  EXPECT_EQ(lettreRIB('S'), 2);
  EXPECT_EQ(lettreRIB('Z'), 9);
  // Lower case is refused, so the caller has to raise the letters first.
  EXPECT_EQ(lettreRIB('a'), -1);
}

TEST(Masques, Table) {
  EXPECT_EQ(masquerNombre("4111111111111111", 0, 4), "••••••••••••1111");
  EXPECT_EQ(masquerNombre("185057800608491", 1, 0), "1••••••••••••••");
  EXPECT_EQ(masquerNombre("0612345678", 2, 0), "06••••••••");
  // Nine characters are asked for and four are kept.
  EXPECT_EQ(masquerNombre("12345678901234", 9, 0), "1234••••••••••") << "au plus 4 gardés";
  // 4 + 4 exceeds the seven characters present, so none is shown.
  EXPECT_EQ(masquerNombre("1234567", 4, 4), "•••••••") << "tout serait montré";
  EXPECT_EQ(masquerIBAN("FR7630006000011234567890189"), "FR76 •••• •••• 0189");
  EXPECT_EQ(masquerIBAN("NO9193860111797"), "NO91 •••• •••• 1797");
  // Under eight characters the usual layout is dropped for one bullet per character.
  EXPECT_EQ(masquerIBAN("FR7630"), "••••••");
  EXPECT_EQ(masquerEmail("jean.dupont@exemple.fr"), "j••••••••••@•••••••.fr");
  EXPECT_EQ(masquerEmail("a@b.co.uk"), "a@••••.uk");
  // Without a dot there is no ending to keep, so the nine characters of the domain are all hidden.
  EXPECT_EQ(masquerEmail("jean@localhost"), "j•••@•••••••••");
  // With no character before the "@", the whole string is masked, the "@" and ".fr" included.
  EXPECT_EQ(masquerEmail("@x.fr"), "•••••");
  EXPECT_EQ(masquerEmail("sansarobase"), "•••••••••••");
}

TEST(Fonctions, Partagees) {
  // The input contains each of the six separators at least once. The two expected literals join
  // into a single string.
  EXPECT_EQ(compacter("fr76 3000-6000.01\t1\r\n2"), "fr763000600001" "12");
  EXPECT_EQ(finApresNCaracteres("fr76 3000 60", 6), 7u);
  // Only four characters are not separators, so asking for nine gives the length of the text.
  EXPECT_EQ(finApresNCaracteres("fr 76", 9), 5u);
  // The first word takes 11 bytes and ", " two more. The occurrence at 0 is refused because an "s"
  // follows it.
  const std::vector<std::size_t> attendu{13};
  EXPECT_EQ(positionsTerme("cotisations, cotisation", "cotisation"), attendu);
  // The first two occurrences are glued to "_" and to "2", so only the one at 12 is left.
  EXPECT_EQ(positionsTerme("_smic smic2 smic", "smic"), std::vector<std::size_t>{12});
  const std::string_view rib[] = {"cle rib"};
  // The number fills bytes 0 to 26 and the 290 spaces put the word at 316 to 323.
  std::string loin = "30006 00001 12345678901 89" + std::string(290, ' ') + "cle rib";
  // The window ends at 326 and holds the whole word; with 290 it would end at 316, just where the
  // word begins.
  EXPECT_TRUE(motProche(loin, 0, 26, rib, 300));
  EXPECT_FALSE(motProche(loin, 0, 26, rib, 290)) << "le mot doit tenir entier dans la fenêtre";
}

}  // namespace
}  // namespace sorvane::sensitive
