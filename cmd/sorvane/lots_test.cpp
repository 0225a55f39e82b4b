// The lot commands' own texts: the refusals of a run with more refused files than
// messages kept, and the lot required before any index is opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "commandes.h"
#include "lots.h"

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;

TEST(Refus, CinquanteMessagesGardesSurSoixante) {
  std::ostringstream out, err;
  Contexte c{out, err, false, {}, {}};
  archive::BilanArchivage b;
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
  un.Refuses = 1;
  un.Messages = {"/srv/a : modifié depuis la validation, il repasse par la qualification"};
  refus(c2, un);
  EXPECT_EQ(seul.str(), "  refusé : /srv/a : modifié depuis la validation, il repasse par la qualification\n");
}

TEST(Refus, LotObligatoireAvantToutIndex) {
  const fs::path dossier = fs::temp_directory_path() / ("cmd-lots-" + std::to_string(::getpid()));
  fs::create_directories(dossier);
  const std::string index = (dossier / "X.db").string();
  for (auto commande : {cmdArchiver, cmdRestaurer}) {
    std::ostringstream out, err;
    Contexte c{out, err, false, {}, {}};
    const std::vector<std::string> args = {"--index", index};
    Fin f = commande(c, args);
    ASSERT_FALSE(f);
    EXPECT_EQ(std::get<Erreur>(f.error().cause).message(), "--lot est obligatoire");
    EXPECT_FALSE(fs::exists(index));
  }
  fs::remove_all(dossier);
}

}  // namespace
}  // namespace sorvane::cmd
