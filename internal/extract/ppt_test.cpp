// The PowerPoint reader: hand-built record trees (master placeholders, masked
// groups, repeated and "*" atoms, deep nesting, records longer than their
// container, encryption marks), a LibreOffice fixture, and catppt as an
// independent oracle when installed.
#include "extract/ppt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "extract/extract.h"
#include "extract/fixtures_essai.h"
#include "extract/lecteurs.h"
#include "extract/ole.h"
#include "extract/ole_ecrivain_test.h"

namespace sorvane::extract {
namespace {

using essai::CFB;
using essai::o16;
using essai::utf16;

// ---- Builders ----


// A record: version and instance, type, length (the data's own unless given).
std::string enr(std::uint16_t verInst, std::uint16_t type, const std::string& d, std::int64_t longueur = -1) {
  return o16(verInst) + o16(type) + CFB::mot(static_cast<std::uint32_t>(longueur >= 0 ? longueur : static_cast<std::int64_t>(d.size()))) + d;
}
std::string conteneur(std::uint16_t type, const std::string& enfants) { return enr(0x000F, type, enfants); }
std::string caracteres(const std::u16string& s) { return enr(0, 0x0FA0, utf16(s)); }
std::string octets(const std::string& latin1) { return enr(0, 0x0FA8, latin1); }

// A shape: its client data holding a PlaceholderAtom (when `placement` is
// not negative), then its text box with the text.
std::string forme(int placement, const std::string& texte, const std::string& dedans = "") {
  std::string donnees;
  if (placement >= 0) {
    std::string atome = CFB::mot(0) + std::string(1, static_cast<char>(placement)) + std::string(3, '\0');
    donnees = conteneur(0xF011, enr(0, 0x0BC3, atome));
  }
  return conteneur(0xF004, donnees + conteneur(0xF00D, enr(0, 0x0F9F, CFB::mot(0)) + texte) + dedans);
}
// A drawing of shapes, as slides, notes and masters hold them.
std::string dessin(const std::string& formes) { return conteneur(0x040C, conteneur(0xF002, conteneur(0xF003, formes))); }

// A presentation with these records in its "PowerPoint Document" stream and
// the other streams given.
std::string presentation(const std::string& document, std::vector<std::pair<std::u16string, std::string>> autres = {}) {
  autres.insert(autres.begin(), {u"PowerPoint Document", document});
  return essai::fichierSimple(autres);
}

model::Extrait lirePpt(const std::string& f, int limite = 4000) {
  SourceMemoire src(f);
  auto o = ouvrirOLE(src, src.taille());
  if (!o) return sansTexte("ouverture");
  return extrairePpt(*o, limite);
}

using O = std::vector<std::uint8_t>;
O b(const std::string& s) { return O(s.begin(), s.end()); }

// ---- Placeholders ----

TEST(PptMasque, MasterPlaceholdersOnly) {
  const std::string entete("\x00\x00\xC3\x0B\x08\x00\x00\x00", 8);
  auto espace = [&](int id) { return entete + std::string(4, '\0') + std::string(1, static_cast<char>(id)) + std::string(3, '\0'); };
  struct Cas {
    const char* nom;
    std::string donnees;
    std::uint16_t type;
    bool masque;
  } cas[] = {
      {"titre du masque", espace(1), 0xF004, true},
      {"en-tête du masque", espace(10), 0xF004, true},
      {"date du masque après d'autres données", "xyz" + espace(7), 0xF004, true},
      {"titre de diapositive", espace(13), 0xF004, false},
      {"corps des notes", espace(12), 0xF004, false},
      {"placement 0", espace(0), 0xF004, false},
      {"placement 11", espace(11), 0xF004, false},
      {"autre conteneur que la forme", espace(1), 0xF003, false},
      {"motif trop près de la fin", espace(1).substr(0, 12), 0xF004, false},
      {"second espace réservé masquant", espace(13) + espace(2), 0xF004, true},
      {"aucun espace réservé", std::string(40, '\0'), 0xF004, false},
  };
  for (const auto& c : cas) EXPECT_EQ(estMasque(b(c.donnees), c.type), c.masque) << c.nom;
}

// A master's placeholder is left out with its sample text; a slide title,
// speaker notes and a slide marked hidden are read.
TEST(PptMarche, SlidesNotesAndMasters) {
  const std::string masque =
      conteneur(0x03F8, dessin(forme(1, caracteres(u"Cliquez pour modifier le titre")) +
                               forme(2, caracteres(u"Cliquez pour modifier le texte")) +
                               forme(-1, caracteres(u"Logo de la société"))));
  const std::string diapo = conteneur(0x03EE, dessin(forme(13, caracteres(u"Titre de la diapositive")) +
                                                     forme(14, caracteres(u"Premier point\rSecond point"))));
  // SlideAtom with the hidden flag, the way a hidden slide is marked.
  const std::string cachee = conteneur(0x03EE, enr(2, 0x03EF, std::string(24, '\0')) + dessin(forme(13, caracteres(u"Diapositive cachée"))));
  const std::string notes = conteneur(0x03F0, dessin(forme(12, caracteres(u"Note de l'orateur"))));
  auto e = lirePpt(presentation(conteneur(0x03E8, "") + masque + diapo + cachee + notes));
  EXPECT_EQ(e.Raison, "");
  EXPECT_EQ(e.Texte, "Logo de la société Titre de la diapositive Premier point Second point Diapositive cachée Note de l'orateur");
}

TEST(PptMarche, MaskedGroupSkipsTheShapesItHolds) {
  const std::string groupe = forme(2, caracteres(u"modèle"), forme(13, caracteres(u"dedans")) + forme(-1, octets("aussi")));
  const std::string apres = forme(-1, caracteres(u"après"));
  EXPECT_EQ(lirePpt(presentation(dessin(groupe + apres))).Texte, "après");
}

TEST(PptMarche, WhichAtomsAreAdded) {
  struct Cas {
    const char* nom;
    std::string atomes;
    const char* attendu;
  } cas[] = {
      {"étoile seule", caracteres(u"*") + caracteres(u" * ") + octets("\t*\r") + caracteres(u"fin"), "fin"},
      {"étoile dans un texte", caracteres(u"**") + caracteres(u"a * b"), "** a * b"},
      {"répétition consécutive", caracteres(u"A") + caracteres(u"A") + octets("A") + caracteres(u"B") + caracteres(u"A"), "A B A"},
      // The last string is the untouched one: "x\r" and "x " differ.
      {"répétition avant remplacement", caracteres(u"x\r") + caracteres(u"x ") + caracteres(u"x\r"), "x x x"},
      {"retours chariot", caracteres(u"ligne un\rligne deux\r\rfin"), "ligne un ligne deux fin"},
      // Latin-1, not Windows-1252: 0x80 is a control character, not the euro sign.
      {"octets Latin-1", octets("\xe9t\xe9 \x80 \xff"), "été ÿ"},
      {"demi-caractère ignoré", enr(0, 0x0FA0, utf16(u"ok") + "z"), "ok"},
      {"surrogats", enr(0, 0x0FA0, utf16(u"\U0001F600") + o16(0xDC00) + utf16(u"!")), "\U0001F600!"},
      {"autres atomes", enr(0, 0x0FA1, "texte de style") + enr(0, 0x0FBA, utf16(u"CString")) + caracteres(u"vu"), "vu"},
  };
  for (const auto& c : cas) EXPECT_EQ(lirePpt(presentation(conteneur(0x0FF0, c.atomes))).Texte, c.attendu) << c.nom;
}

// Containers nested 40 deep: the 33rd and all it holds are skipped, the walk
// goes on after it.
TEST(PptMarche, DeepNestingSkipsThe33rdLevel) {
  std::string arbre;
  for (int niveau = 40; niveau >= 1; --niveau) {
    const std::u16string nom = u"n" + std::u16string(1, static_cast<char16_t>(u'A' + (niveau - 1) % 26)) +
                               std::u16string(1, static_cast<char16_t>(u'0' + niveau / 26));
    arbre = conteneur(0x0FF0, caracteres(nom) + arbre + (niveau == 32 ? caracteres(u"après33") : ""));
  }
  auto e = lirePpt(presentation(arbre + caracteres(u"fin")));
  std::string attendu;
  for (int niveau = 1; niveau <= 32; ++niveau) {
    attendu += "n";
    attendu += static_cast<char>('A' + (niveau - 1) % 26);
    attendu += static_cast<char>('0' + niveau / 26);
    attendu += ' ';
  }
  EXPECT_EQ(e.Texte, attendu + "après33 fin");
}

TEST(PptMarche, RecordsAreCutToTheirContainer) {
  struct Cas {
    const char* nom;
    std::string document;
    const char* attendu;
  } cas[] = {
      // The atom claims 1000 bytes; its container ends after "coupé".
      {"atome plus long que son conteneur",
       conteneur(0x0FF0, enr(0, 0x0FA0, utf16(u"coupé"), 1000)) + caracteres(u"suivant"), "coupé suivant"},
      // A container claiming more than its parent ends with the parent.
      {"conteneur plus long que son parent",
       conteneur(0x0FF0, enr(0x000F, 0x0FF0, caracteres(u"dedans"), 5000)) + caracteres(u"dehors"), "dedans dehors"},
      // The last record claims more than the stream holds.
      {"atome au-delà du flux", caracteres(u"avant") + enr(0, 0x0FA0, utf16(u"reste"), 0x7FFFFFFF), "avant reste"},
      // A header that spans its container's end: the record ends right after its header.
      {"en-tête à cheval", enr(0x000F, 0x0FF0, caracteres(u"a") + std::string(2, '\0')) + std::string("\xA1\x0F\0\0\0\0", 6) +
                              caracteres(u"b"),
       "a b"},
      {"longueur maximale", enr(0, 0x0FA0, utf16(u"tout"), 0xFFFFFFFF), "tout"},
  };
  for (const auto& c : cas) EXPECT_EQ(lirePpt(presentation(c.document)).Texte, c.attendu) << c.nom;
}

// ---- Protection and damage ----

TEST(PptRaisons, ProtectionAndDamage) {
  const std::string texte = conteneur(0x0FF0, caracteres(u"texte"));
  auto utilisateur = [](std::uint32_t jeton, std::size_t taille = 44) {
    std::string s(taille, '\0');
    if (taille >= 16) CFB::poser32(s, 12, jeton);
    return s;
  };
  const essai::CasExtrait cas[] = {
      {"EncryptedSummary", presentation(texte, {{u"EncryptedSummary", "x"}}), "", "protege"},
      {"jeton chiffré", presentation(texte, {{u"Current User", utilisateur(0xF3D1C4DF)}}), "", "protege"},
      {"jeton ordinaire", presentation(texte, {{u"Current User", utilisateur(0xE391C05F)}}), "texte", ""},
      {"Current User trop court", presentation(texte, {{u"Current User", std::string(12, '\0') + "\xDF\xC4\xD1"}}), "texte", ""},
      {"CryptSession10Container", presentation(texte + conteneur(0x0FF0, enr(0x000F, 0x2F14, ""))), "", "protege"},
      {"aucun flux de présentation", essai::fichierSimple({{u"Autre", texte}}), "", "corrompu"},
      {"flux de moins de 8 octets", presentation(std::string("\x0F\x00\xE8\x03", 4)), "", "corrompu"},
      {"rien que des masques", presentation(dessin(forme(1, caracteres(u"modèle")))), "", "sans_texte"},
      {"espaces seulement", presentation(caracteres(u" \r ")), "", "sans_texte"},
  };
  essai::verifierExtraits(cas, [](const std::string& f) { return lirePpt(f); });
}

TEST(PptRaisons, TextIsCapped) {
  std::string atomes;
  for (int i = 0; i < 3000; ++i) atomes += caracteres(i % 2 ? u"pair" : u"impair");
  auto e = lirePpt(presentation(atomes), 24);
  EXPECT_EQ(e.Texte, "impair pair impair pair");
  EXPECT_EQ(lirePpt(presentation(atomes), 100000).Texte.size(), 1500u * 12 - 1);
}

// ---- A presentation written by LibreOffice ----

TEST(PptFixtures, PresentationThroughTheEntry) {
  auto r = Extraire(essai::cheminFixture("diaporama97.ppt"), 4000);
  ASSERT_FALSE(r.erreur);
  EXPECT_EQ(r.extrait.Raison, "");
  // The master's sample texts ("Click to edit...") and its "*" fields are left out.
  EXPECT_EQ(r.extrait.Texte,
            "Bilan trimestriel des ventes Direction régionale, mars 2024 Résultats par région Île-de-France en hausse "
            "de douze pour cent Provence stable Bretagne en léger recul Diapositive masquée : prévisions confidentielles "
            "Rappeler les objectifs fixés en janvier.");
}

// catppt reads the text lists of the document container, where PowerPoint
// keeps the text of slides and notes, and not the drawings, where LibreOffice
// keeps it: it is compared on the fixture and on a presentation laid out as
// PowerPoint writes it.
TEST(PptOracle, SameWordsAsCatppt) {
  if (!essai::sortieOutil("catppt", "", "/dev/null")) GTEST_SKIP() << "catppt absent";
  auto liste = [](std::uint16_t instance, const std::string& textes) {
    return enr(static_cast<std::uint16_t>(instance << 4 | 0xF), 0x0FF0, enr(0, 0x03F3, std::string(20, '\0')) + textes);
  };
  auto entete = [](std::uint32_t t) { return enr(0, 0x0F9F, CFB::mot(t)); };
  const std::string document = conteneur(
      0x03E8, enr(0, 0x03E9, std::string(40, '\0')) +
                  liste(0, entete(0) + caracteres(u"Compte rendu de la réunion du comité") + entete(1) +
                               caracteres(u"Budget adopté à l'unanimité\rTravaux du bâtiment reportés") + entete(0) +
                               octets("Questions diverses et cl\xf4ture")) +
                  liste(2, entete(2) + caracteres(u"Penser à envoyer le procès-verbal aux délégués")));
  const std::string ecrit = presentation(document + conteneur(0x03EE, dessin(forme(13, caracteres(u"Compte rendu")))),
                                         {{u"Current User", std::string(64, '\0')}});
  const std::string temporaire = (std::filesystem::temp_directory_path() / ("sorvane_ppt_" + std::to_string(getpid()) + ".ppt")).string();
  std::ofstream(temporaire, std::ios::binary) << ecrit;
  const std::pair<std::string, std::string> cas[] = {{temporaire, ecrit},
                                                     {essai::cheminFixture("diaporama97.ppt"), essai::lireFixture("diaporama97.ppt")}};
  for (const auto& [chemin, octets] : cas) {
    auto attendu = essai::sortieOutil("catppt", "-d utf-8", chemin);
    ASSERT_TRUE(attendu) << chemin;
    EXPECT_GE(essai::couverture(lirePpt(octets, 1000000).Texte, *attendu), 0.95) << chemin << " : " << *attendu;
  }
  EXPECT_GT(essai::motsComptes(*essai::sortieOutil("catppt", "-d utf-8", temporaire)).size(), 20u);
  std::filesystem::remove(temporaire);
}

TEST(PptCorruption, TruncatedAndFlippedPresentation) {
  const std::string f = essai::lireFixture("diaporama97.ppt");
  ASSERT_FALSE(f.empty());
  EXPECT_GT(essai::verifierAbimes(essai::variantesAbimees(f, 30, 120, 6, 777, true), &extrairePpt, 200), 0);
}

}  // namespace
}  // namespace sorvane::extract
