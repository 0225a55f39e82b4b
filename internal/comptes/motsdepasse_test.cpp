// Addresses, names, password criteria, Argon2id hashes (other parameters, hostile
// parameters, the cap on parallel computations) and one-time codes.
#include <gtest/gtest.h>
#include <argon2.h>

#include <thread>

#include "comptes/comptes.h"

namespace sorvane::comptes {
namespace {

// Success becomes an empty string, so one column of a table can hold either the expected message
// or acceptance.
std::string message(const Resultat<void>& r) { return r ? "" : r.error().message(); }

TEST(Adresses, AcceptedAndRefused) {
  const std::string invalide = "adresse e-mail invalide";
  // 2 + 249 + 3 = 254 bytes, the longest address accepted; the "x" added in the table makes the
  // first refused length.
  std::string a254 = "a@" + std::string(249, 'b') + ".fr";
  ASSERT_EQ(a254.size(), 254u);
  struct Cas {
    std::string adresse, attendu;
  } cas[] = {
      {"  claire@exemple.fr \t", ""},
      {a254, ""},
      {a254 + "x", invalide},
      {"", "indiquez l'adresse e-mail"},
      {"   ", "indiquez l'adresse e-mail"},
      {"claire@exemple", invalide},
      {"claire@exemple.fr.", invalide},
      {"a@b@exemple.fr", invalide},
      {"claire,martin@exemple.fr", invalide},
      {"@exemple.fr", invalide},
      {"claire.exemple.fr", invalide},
      {"cl aire@exemple.fr", invalide},
      {"claire@exem(ple.fr", invalide},
  };
  for (const auto& c : cas) EXPECT_EQ(message(ValiderEmail(c.adresse)), c.attendu) << c.adresse;
}

TEST(Noms, DisplayNamesAndAccountNames) {
  std::string quatreVingts;
  // Each "é" is two bytes in UTF-8, so the string has 160 bytes for a width of 80. It would be
  // refused if the limit counted bytes.
  for (int i = 0; i < 80; ++i) quatreVingts += "é";
  struct Cas {
    std::string nom, attendu;
  } cas[] = {
      {" Claire Martin ", ""},
      {quatreVingts, ""},
      {quatreVingts + "e", "nom trop long : 80 caractères au plus"},
      {" \t ", "indiquez le nom de la personne"},
      {"Claire\tMartin", "le nom tient sur une ligne"},
      {"Claire\nMartin", "le nom tient sur une ligne"},
  };
  for (const auto& c : cas) EXPECT_EQ(message(ValiderNom(c.nom)), c.attendu) << c.nom;

  // The cases follow the order of preference: a plain name trimmed, the address when the name is
  // empty or is itself an address, then the name's own part before the '@' when no address is
  // given.
  EXPECT_EQ(NomDeCompte(" Claire ", "claire@exemple.fr"), "Claire");
  EXPECT_EQ(NomDeCompte("", "claire@exemple.fr"), "claire");
  EXPECT_EQ(NomDeCompte("c@x.fr", "claire@exemple.fr"), "claire");
  EXPECT_EQ(NomDeCompte(" c@x.fr ", ""), "c");
  EXPECT_EQ(NomDeCompte("", ""), "");
}

TEST(MotsDePasse, CriteriaAndFirstUnmet) {
  // Cases sit on the boundaries: "Abcdefghij1" has 11 characters and "Ab1defghijkl" has 12. In
  // "abc def ghij kl" the spaces count as symbols, leaving the missing capital as the one unmet
  // criterion. The empty password fails all four, yet the message names the length.
  struct Cas {
    std::string nom, mdp;
    std::vector<bool> ok;
    std::string erreur;
  } cas[] = {
      {"claire", "Abcdefghij1", {false, true, true, true}, "mot de passe : 12 caractères au moins"},
      {"claire", "Ab1defghijkl", {true, true, true, true}, ""},
      {" Claire ", "Ab1CLAIREjkl", {true, true, true, false}, "mot de passe : sans le nom du compte"},
      {"claire", "", {false, false, false, false}, "mot de passe : 12 caractères au moins"},
      {"claire", "abc def ghij kl", {true, false, true, true}, "mot de passe : minuscule et majuscule"},
      {"claire", "AbcdefghijKl", {true, true, false, true}, "mot de passe : chiffre ou symbole"},
      {"", "Éléphantesque1", {true, true, true, true}, ""},
      {"claire", "ÉLÉPHANTé١٢٣", {true, true, true, true}, ""},  // Arabic-Indic digits are digits
  };
  for (const auto& c : cas) {
    auto cr = Criteres(c.nom, c.mdp);
    ASSERT_EQ(cr.size(), 4u);
    // The first and last entries are pinned because the order of the list decides which message
    // ValiderMotDePasse returns.
    EXPECT_EQ(cr[0].Cle, "longueur");
    EXPECT_EQ(cr[3].Libelle, "Sans le nom du compte");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cr[i].OK, c.ok[i]) << c.mdp << " " << cr[i].Cle;
    EXPECT_EQ(message(ValiderMotDePasse(c.nom, c.mdp)), c.erreur) << c.mdp;
  }
}

// A hash written by the library itself with the given parameters.
std::string hashAvec(std::uint32_t t, std::uint32_t m, std::uint32_t p, const std::string& mdp) {
  const std::string sel = "sel-de-seize-oct";
  // The library writes a C string into this buffer; the resize below cuts it at the NUL so that
  // the unused tail isn't taken for part of the key.
  std::string encode(256, '\0');
  EXPECT_EQ(argon2id_hash_encoded(t, m, p, mdp.data(), mdp.size(), sel.data(), sel.size(), 32, encode.data(),
                                  encode.size()),
            ARGON2_OK);
  encode.resize(encode.find('\0'));
  return encode;
}

TEST(Hachage, WrittenFormVerifiesAndRefuses) {
  auto h = Hacher("Secret-123456");
  ASSERT_TRUE(h) << h.error().message();
  // 31 characters of prefix, 22 of salt, a '$' and 43 of key. The offsets used further down to cut
  // out the salt and key depend on this layout.
  EXPECT_EQ(h->size(), 97u);
  EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=65536,t=3,p=2$"));
  EXPECT_TRUE(Verifier(*h, "Secret-123456"));
  EXPECT_FALSE(Verifier(*h, "Secret-123457"));
  EXPECT_NE(*Hacher("Secret-123456"), *h);  // a new salt each time

  // The version field is not compared: the key is derived as version 19 whatever the text says, so
  // the relabelled hash still matches.
  std::string v16 = *h;
  v16.replace(v16.find("v=19"), 4, "v=16");
  EXPECT_TRUE(Verifier(v16, "Secret-123456"));

  // Parameters other than those Hacher writes, to show that Verifier computes with the ones it
  // reads.
  const std::string autre = hashAvec(2, 19456, 1, "mot de passe");
  EXPECT_TRUE(Verifier(autre, "mot de passe"));
  EXPECT_FALSE(Verifier(autre, "Mot de passe"));

  // The salt starts after the 31-character prefix and runs for 22; position 53 holds the '$' and
  // the key runs from 54 to the end.
  const std::string sel = h->substr(31, 22), cle = h->substr(54);
  // The password passed is the right one. The entries with another variant or a padded key hold
  // the genuine salt and key, so they would verify if the altered field were ignored.
  for (const std::string& mauvais : {
           std::string("$argon2id$v=19$m=65536,t=3,p=2$") + sel,                 // five fields
           "$argon2i$v=19$m=65536,t=3,p=2$" + sel + "$" + cle,                  // another variant
           "$argon2id$v=19$m=65536,t=3$" + sel + "$" + cle,                     // no lanes
           "$argon2id$v=19$m=65536,t=3,p=0$" + sel + "$" + cle,                 // zero lanes
           "$argon2id$v=19$m=65536,t=3,p=256$" + sel + "$" + cle,               // lanes above 8 bits
           "$argon2id$v=19$m=2097152,t=3,p=2$" + sel + "$" + cle,               // 2 GiB
           "$argon2id$v=19$m=65536,t=17,p=2$" + sel + "$" + cle,                // too many passes
           "$argon2id$v=19$m=65536,t=3,p=2$" + sel + "$",                       // empty key
           "$argon2id$v=19$m=65536,t=3,p=2$" + sel + "$" + cle + "=",           // padded key
           "$argon2id$v=19$m=65536,t=3,p=2$" + sel + "$" + cle.substr(0, 42) + "!",
           std::string(""),
       })
    EXPECT_FALSE(Verifier(mauvais, "Secret-123456")) << mauvais;
}

TEST(Hachage, DecoyForAnEmptyHash) {
  // The second call gives the decoy's own phrase: the computation matches, and the answer must be
  // false all the same. The last check uses cheap parameters, 64 KiB and one pass, to show that a
  // non-empty hash takes the ordinary path.
  EXPECT_FALSE(VerifierOuLeurre("", ""));
  EXPECT_FALSE(VerifierOuLeurre("", "leurre-de-verification-26c"));
  const std::string h = hashAvec(1, 64, 1, "Secret-123456");
  EXPECT_TRUE(VerifierOuLeurre(h, "Secret-123456"));
}

TEST(Hachage, ParallelComputationsStayUnderTheCap) {
  const std::string h = hashAvec(2, 19456, 1, "Secret-123456");
  std::atomic<int> justes = 0;
  {
    // The threads join when this vector is destroyed at the end of the block, so the count is
    // complete before it is read.
    std::vector<std::jthread> fils;
    for (int i = 0; i < 20; ++i)
      fils.emplace_back([&] {
        if (Verifier(h, "Secret-123456")) ++justes;
      });
  }
  EXPECT_EQ(justes, 20);
  // The peak belongs to the process, so it also covers tests run earlier in it. The upper bound
  // must hold in any case; the lower one shows that computations do go through the counter.
  EXPECT_LE(PicCalculs(), kCalculsSimultanes);
  EXPECT_GE(PicCalculs(), 1);
}

TEST(Codes, DrawNormaliseAndCompare) {
  // The size check catches a lost leading zero, which about one draw in ten would show.
  for (int i = 0; i < 50; ++i) {
    auto c = NouveauCode();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
  }
  // The literal is split after \xa0 because a hexadecimal escape takes as many digits as follow:
  // "56" would be read as part of it. The "x" stays, since normalising removes separators and
  // doesn't filter for digits.
  EXPECT_EQ(NormaliserCode("1 2\t3-4\xc2\xa0" "56x"), "123456x");

  const std::string e = EmpreinteCode("invitation", "claire@exemple.fr", "123456");
  EXPECT_EQ(e.size(), 64u);
  EXPECT_EQ(e.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same person and code typed differently must give the same fingerprint, while a change of
  // purpose or of a single digit must not.
  EXPECT_EQ(EmpreinteCode("invitation", "  Claire@Exemple.FR ", "123 456"), e);
  EXPECT_NE(EmpreinteCode("verification", "claire@exemple.fr", "123456"), e);
  EXPECT_NE(EmpreinteCode("invitation", "claire@exemple.fr", "123457"), e);

  for (const char* bon : {"123456", "123 456", "123-456", " 123\xc2\xa0" "456 "})
    EXPECT_TRUE(CodeEgal(e, "invitation", "claire@exemple.fr", bon)) << bon;
  // "1234567", "12345" and the empty entry fail on length; "123457" has the right length and fails
  // on the fingerprint.
  for (const char* mauvais : {"1234567", "12345", "123457", ""})
    EXPECT_FALSE(CodeEgal(e, "invitation", "claire@exemple.fr", mauvais)) << mauvais;
  EXPECT_FALSE(CodeEgal("", "invitation", "claire@exemple.fr", "123456"));
  // The right code for the right address is refused under another purpose, so an invitation code
  // can't serve for a sign-in.
  EXPECT_FALSE(CodeEgal(e, "connexion", "claire@exemple.fr", "123456"));
}

}  // namespace
}  // namespace sorvane::comptes
