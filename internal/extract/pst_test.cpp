// The Outlook mailbox reader: stores built by the test writer (each of the
// three encodings, B-trees over several pages, subnodes and XBLOCKs), the
// header checks, the budgets of messages and time, and the entry through
// the dispatch.
#include "extract/pst.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "extract/extract.h"
#include "extract/lecteurs.h"
#include "extract/pst_ecrivain_test.h"

namespace sorvane::extract {
namespace {

using namespace essai;
using namespace std::string_literals;

model::Extrait lire(const std::string& octets, int limite = 4000) {
  SourceMemoire s(octets);
  return extrairePST(s, s.taille(), limite);
}

std::size_t occurrences(const std::string& t, const std::string& m) {
  std::size_t n = 0;
  for (auto p = t.find(m); p != std::string::npos; p = t.find(m, p + 1)) ++n;
  return n;
}

TEST(TablesPST, PermutationsEtInverses) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(kPermutationI[kPermutationR[b]], b);
    EXPECT_EQ(kPermutationS[kPermutationS[b]], b);
  }
}

// Known answers worked out apart from this code.
TEST(DecoderPST, ReponsesConnues) {
  struct Cas {
    int methode;
    std::vector<std::uint8_t> code;
  } cas[] = {
      {0, {'B', 'o', 'n', 'j', 'o', 'u', 'r'}},
      {1, {0x56, 0x86, 0x3a, 0x05, 0x86, 0x78, 0x06}},
      {2, {0xc6, 0x63, 0x62, 0xa2, 0x6b, 0xab, 0xbd}},
  };
  for (auto& c : cas) {
    decoderPST(c.code, c.methode, 0xABCD12345678ULL);
    EXPECT_EQ(vue(c.code), "Bonjour") << c.methode;
  }
}

// A message with every field; its body is long enough for an XBLOCK in a subnode.
StorePST boiteComplete(int methode) {
  StorePST s;
  s.methode = methode;
  std::string corps;
  for (int i = 0; i < 800; ++i) corps += "ligne " + std::to_string(i) + " ";
  corps += "FIN";
  s.message(0, {unicode(0x0037, "Réunion budget"), unicode(0x0C1A, "Alice Martin"), unicode(0x0E04, "Bob Durand"),
                unicode(0x0E03, "Chloé Petit"), unicode(0x1000, corps)});
  s.message(1, {chaine8(0x0037, "Café"), chaine8(0x0C1A, "Denis"), unicode(0x1000, "Deuxième corps")});
  return s;
}

TEST(ExtrairePST, MessagesDansLesTroisCodages) {
  for (int methode : {0, 1, 2}) {
    const auto e = lire(boiteComplete(methode).construire(), 100000);
    EXPECT_EQ(e.Raison, "boite") << methode;
    EXPECT_TRUE(e.Extractible) << methode;
    EXPECT_NE(e.Texte.find("Objet : Réunion budget De : Alice Martin À : Bob Durand Cc : Chloé Petit ligne 0 ligne 1"),
              std::string::npos)
        << methode << " " << e.Texte.substr(0, 200);
    EXPECT_NE(e.Texte.find("ligne 799 FIN"), std::string::npos) << methode;
    // An 8-bit value read whole keeps its last character.
    EXPECT_NE(e.Texte.find("Objet : Café De : Denis Deuxième corps"), std::string::npos) << methode;
  }
}

TEST(ExtrairePST, CasLimites) {
  auto avecMessage = [](std::vector<ProprietePST> p) {
    StorePST s;
    s.message(0, std::move(p));
    return s.construire();
  };
  auto entete = [](std::size_t i, std::string octets) {
    StorePST s;
    s.message(0, {unicode(0x0037, "Lu")});
    std::string f = s.construire();
    f.replace(i, octets.size(), octets);
    return f;
  };
  StorePST motDePasse;
  motDePasse.noeuds[0].proprietes.push_back(entier(0x67FF, 0x1234));
  motDePasse.message(0, {unicode(0x0037, "Secret")});
  StorePST motDePasseNul;
  motDePasseNul.noeuds[0].proprietes.push_back(entier(0x67FF, 0));
  motDePasseNul.message(0, {unicode(0x0037, "Ouvert")});
  StorePST autres;
  autres.noeuds.push_back({(0x500u << 5) | 8, kNidDossierEssai, {unicode(0x0037, "Associé")}});
  autres.noeuds.push_back({(0x501u << 5) | 2, kNidDossierEssai, {unicode(0x0037, "Dossier")}});
  autres.noeuds.push_back({(0x502u << 5) | 5, kNidDossierEssai, {unicode(0x0037, "Pièce")}});
  StorePST sansBoite;
  sansBoite.noeuds.erase(sansBoite.noeuds.begin());
  sansBoite.message(0, {unicode(0x0037, "Orphelin")});

  struct Cas {
    const char* nom;
    std::string octets;
    std::string texte;
    std::string raison;
  } cas[] = {
      {"boîte vide", StorePST().construire(), "", "boite"},
      {"mot de passe", motDePasse.construire(), "", "protege"},
      {"mot de passe nul", motDePasseNul.construire(), "Objet : Ouvert", "boite"},
      {"chiffrement 16", entete(513, "\x10"), "", "protege"},
      {"méthode inconnue", entete(513, "\x03"), "", "corrompu"},
      {"ANSI 14", entete(10, "\x0e\x00"s), "", "format"},
      {"ANSI 15", entete(10, "\x0f\x00"s), "", "format"},
      {"pages de 4 Kio", entete(10, "\x24\x00"s), "", "format"},
      {"version 35", entete(10, "\x23\x00"s), "Objet : Lu", "boite"},
      {"mauvaise signature", entete(0, "!BDM"), "", "corrompu"},
      {"mauvais client", entete(8, "SN"), "", "corrompu"},
      {"515 octets", entete(0, "").substr(0, 515), "", "corrompu"},
      {"sans boîte aux lettres", sansBoite.construire(), "", "corrompu"},
      {"objet en U+0001", avecMessage({unicode(0x0037, "\x01" "éSuite du dossier")}), "Objet : Suite du dossier", "boite"},
      {"U+0001 seul, gardé", avecMessage({unicode(0x0037, "\x01")}), "Objet :", "boite"},
      {"corps HTML", avecMessage({unicode(0x1000, "  "), binaire(0x1013, "<html><body><p>Texte <b>gras</b></p></body></html>")}),
       "Texte gras", "boite"},
      {"associés, dossiers et pièces", autres.construire(), "", "boite"},
  };
  for (const auto& c : cas) {
    const auto e = lire(c.octets);
    EXPECT_EQ(e.Texte, c.texte) << c.nom;
    EXPECT_EQ(e.Raison, c.raison) << c.nom;
    EXPECT_EQ(e.Extractible, !c.texte.empty()) << c.nom;
  }
}

StorePST boiteDe(int n) {
  StorePST s;
  // Written in reverse: the order read is the order of the node keys.
  for (int i = n - 1; i >= 0; --i) s.message(static_cast<std::uint32_t>(i), {unicode(0x0037, "Message " + std::to_string(i))});
  return s;
}

TEST(ExtrairePST, QuatreCentsPremiersMessagesDansL_OrdreDesCles) {
  const auto e = lire(boiteDe(500).construire(), 1000000);
  ASSERT_EQ(e.Raison, "boite");
  EXPECT_EQ(occurrences(e.Texte, "Objet : "), 400u);
  EXPECT_EQ(e.Texte.rfind("Objet : Message 0 ", 0), 0u) << e.Texte.substr(0, 80);
  EXPECT_NE(e.Texte.find("Message 398 Objet : Message 399"), std::string::npos);
  EXPECT_EQ(e.Texte.find("Message 400"), std::string::npos);
}

TEST(ExtrairePST, LeTexteSArreteASixFoisLaLimite) {
  const auto e = lire(boiteDe(100).construire(), 100);
  ASSERT_EQ(e.Raison, "boite");
  EXPECT_EQ(e.Texte.rfind("Objet : Message 0 Objet : Message 1", 0), 0u) << e.Texte;
  EXPECT_LE(e.Texte.size(), 100u);
}

TEST(ExtrairePST, UnePageQuiSeDesigneEstLueUneFois) {
  StorePST s = boiteDe(40);
  s.boucleNBT = true;
  const auto e = lire(s.construire(), 100000);
  ASSERT_EQ(e.Raison, "boite");
  EXPECT_EQ(occurrences(e.Texte, "Objet : "), 40u);
  EXPECT_EQ(occurrences(e.Texte, "Message 7 "), 1u);
}

TEST(ExtrairePST, LeDelaiDeTroisSecondesRendCeQuiEstLu) {
  const std::string f = boiteDe(300).construire();
  SourceMemoire s(f);
  const auto debut = std::chrono::steady_clock::now();
  int appels = 0;
  // Each look at the clock moves it on 10 ms: the deadline falls in the middle of the walk.
  const HorlogePST horloge = [&] { return debut + std::chrono::milliseconds(10) * appels++; };
  const auto e = extrairePSTAvec(s, s.taille(), 1000000, horloge);
  EXPECT_EQ(e.Raison, "boite");
  EXPECT_EQ(e.Texte.rfind("Objet : Message 0 ", 0), 0u);
  const auto n = occurrences(e.Texte, "Objet : ");
  EXPECT_GT(n, 5u);
  EXPECT_LT(n, 300u);
  EXPECT_GE(appels, 301);
}

// A damaged heap passes its message over; the others are read.
TEST(ExtrairePST, UnMessageIllisibleEstSaute) {
  StorePST s;
  s.message(0, {unicode(0x0037, "Premier")});
  s.message(1, {unicode(0x0037, "Abîmé")});
  s.message(2, {unicode(0x0037, "Troisième")});
  std::string f = s.construire();
  const auto p = f.find(utf16("Abîmé"));
  ASSERT_NE(p, std::string::npos);
  // The heap is smaller than 64 bytes: its block starts at the boundary before its subject.
  const std::size_t tas = p / 64 * 64;
  ASSERT_EQ(static_cast<unsigned char>(f[tas + 2]), 0xEC);
  f[tas + 2] = 0;
  const auto e = lire(f);
  EXPECT_EQ(e.Raison, "boite");
  EXPECT_NE(e.Texte.find("Objet : Premier"), std::string::npos);
  EXPECT_NE(e.Texte.find("Objet : Troisième"), std::string::npos);
}

TEST(ExtrairePST, ParLAiguillage) {
  const auto dossier = std::filesystem::temp_directory_path() / ("sorvane-pst-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dossier);
  const auto chemin = (dossier / "boite.pst").string();
  {
    std::ofstream o(chemin, std::ios::binary);
    o << boiteComplete(1).construire();
  }
  const auto r = Extraire(chemin, 4000);
  std::filesystem::remove_all(dossier);
  ASSERT_FALSE(r.erreur);
  EXPECT_EQ(r.extrait.Raison, "boite");
  EXPECT_NE(r.extrait.Texte.find("Objet : Réunion budget De : Alice Martin"), std::string::npos);
}

}  // namespace
}  // namespace sorvane::extract
