// The lot commands' own texts: the refusals of a run with more refused files than
// messages kept, the verification report with the problems it leaves out, and the
// lot required before any index is opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "commandes.h"
#include "lots.h"

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;

// Calls refus directly with more refusals than messages: the 50 kept are printed in order, then 60
// - 50 = 10 are announced as the rest.
TEST(Refus, CinquanteMessagesGardesSurSoixante) {
  std::ostringstream out, err;
  Contexte c{out, err, false, {}, {}};
  archive::BilanArchivage b;
  // Refuses counts the refused files and Messages holds only the texts kept, so the two are set
  // separately.
  b.Refuses = 60;
  for (int i = 0; i < 50; ++i) b.Messages.push_back("/srv/f" + std::to_string(i) + " : données personnelles, non déplacé");
  refus(c, b);
  std::string attendu;
  for (int i = 0; i < 50; ++i) attendu += "  refusé : /srv/f" + std::to_string(i) + " : données personnelles, non déplacé\n";
  attendu += "  … et 10 autres refus.\n";
  EXPECT_EQ(out.str(), attendu);

  std::ostringstream seul;
  Contexte c2{seul, err, false, {}, {}};
  archive::BilanArchivage un;
  // One refusal with its message leaves 1 - 1 = 0 unlisted, so no closing line may appear.
  un.Refuses = 1;
  un.Messages = {"/srv/a : modifié depuis la validation, il repasse par la qualification"};
  refus(c2, un);
  EXPECT_EQ(seul.str(), "  refusé : /srv/a : modifié depuis la validation, il repasse par la qualification\n");
}

TEST(Verification, RapportEtProblemesNonListes) {
  // The counts are passed in an order of their own, not the one in which the report prints them.
  // The last argument sets only how many messages are kept, whatever the counts say.
  auto resultat = [](std::int64_t intacts, std::int64_t manquants, std::int64_t abimes, std::int64_t sans,
                     std::int64_t revenus, std::int64_t suspens, int messages) {
    pilote::ResultatVerification r;
    r.Intacts = intacts;
    r.Manquants = manquants;
    r.Abimes = abimes;
    r.SansEmpreinte = sans;
    r.Revenus = revenus;
    r.EnSuspens = suspens;
    for (int i = 0; i < messages; ++i) r.Messages.push_back("f" + std::to_string(i) + " : introuvable");
    return r;
  };
  // The first case shows that the intact line survives a count of 0, and the second that thousands
  // are set apart. In the third, 1 returned and 1 pending match the 2 messages; the 2 files
  // without a hash must not be counted, or a line about 2 others would appear.
  struct Cas {
    pilote::ResultatVerification r;
    std::string attendu;
  } cas[] = {
      {resultat(0, 0, 0, 0, 0, 0, 0), "  0 intacts\n\n"},
      {resultat(12345, 3, 1, 0, 0, 0, 4),
       "  12 345 intacts\n"
       "  3 MANQUANTS — ils ne sont plus à l'emplacement d'archive\n"
       "  1 ABÎMÉS — leur contenu a changé depuis le dépôt\n"
       "  f0 : introuvable\n  f1 : introuvable\n  f2 : introuvable\n  f3 : introuvable\n\n"},
      {resultat(1, 0, 0, 2, 1, 1, 2),
       "  1 intacts\n"
       "  2 présents mais sans empreinte enregistrée : leur intégrité n'est pas vérifiable\n"
       "  1 revenus à leur place d'origine (plus à l'archive)\n"
       "  1 déplacements interrompus, en attente de reprise — relancez l'opération\n"
       "  f0 : introuvable\n  f1 : introuvable\n\n"},
  };
  for (const auto& c : cas) {
    std::ostringstream out, err;
    Contexte ctx{out, err, false, {}, {}};
    imprimerVerification(ctx, c.r);
    EXPECT_EQ(out.str(), c.attendu);
  }

  // 35 missing, 4 back in place and 1 pending with the first 30 messages: 10 left out.
  std::ostringstream out, err;
  Contexte ctx{out, err, false, {}, {}};
  imprimerVerification(ctx, resultat(0, 35, 0, 0, 4, 1, 30));
  EXPECT_TRUE(out.str().ends_with("  f29 : introuvable\n  … et 10 autres.\n\n")) << out.str();
}

// Runs the two commands that insist on a lot, giving them only an index path where no file exists.
TEST(Refus, LotObligatoireAvantToutIndex) {
  const fs::path dossier = fs::temp_directory_path() / ("cmd-lots-" + std::to_string(::getpid()));
  fs::create_directories(dossier);
  const std::string index = (dossier / "X.db").string();
  for (auto commande : {cmdArchiver, cmdRestaurer}) {
    std::ostringstream out, err;
    Contexte c{out, err, false, {}, {}};
    const std::vector<std::string> args = {"--index", index};
    Fin f = commande(c, args);
    // Has to be an ASSERT: reading error() from a Fin that succeeded would be undefined behaviour.
    ASSERT_FALSE(f);
    EXPECT_EQ(std::get<Erreur>(f.error().cause).message(), "--lot est obligatoire");
    // The index file still being absent shows that the refusal came before any opening that could
    // create it.
    EXPECT_FALSE(fs::exists(index));
  }
  fs::remove_all(dossier);
}

}  // namespace
}  // namespace sorvane::cmd
