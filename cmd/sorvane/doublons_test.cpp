// The "doublons" command: names cut to 44 bytes on a character boundary, and the
// built program on a scanned tree of three copies and two look-alikes, with a
// higher minimum size, and run by an unprivileged user who cannot read one copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "doublons.h"
#include "texte/texte.h"

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;

TEST(Tronquer, FortyFourBytesAtMostOnACharacterBoundary) {
  const std::string a42(42, 'a'), a43(43, 'a'), a44(44, 'a');
  struct Cas {
    std::string nom, attendu;
  } cas[] = {
      {"", ""},
      {a44, a44},
      {a44 + "b", a43 + "…"},
      // Byte 43 is the second byte of "é": the cut steps back before it.
      {a42 + "é" + "fin", a42 + "…"},
      // "é" ends exactly at byte 43: it is kept.
      {std::string(41, 'a') + "é" + "fin", std::string(41, 'a') + "é" + "…"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string t = tronquer(c.nom);
    EXPECT_EQ(t, c.attendu);
    EXPECT_TRUE(texte::utf8Valide(t));
  }
}

// What one run of the program gave.
struct Execution {
  int code = -1;
  std::string sortie, erreurs;
};

// Reads a descriptor to its end.
std::string toutLire(int fd) {
  std::string s;
  char tampon[4096];
  for (ssize_t n; (n = ::read(fd, tampon, sizeof tampon)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    s.append(tampon, static_cast<std::size_t>(n));
  }
  return s;
}

// Runs the program with the arguments, as the user "nobody" when asked; the error
// stream goes to a file read afterwards.
Execution lancer(const std::vector<std::string>& args, const fs::path& dossier, bool personne = false) {
  std::vector<std::string> tous{SORVANE_PROGRAMME};
  tous.insert(tous.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : tous) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = (dossier / "erreurs.txt").string();
  int sortie[2];
  if (::pipe(sortie) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(sortie[1], STDOUT_FILENO);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(e, STDERR_FILENO);
    if (personne && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(sortie[1]);
  Execution r;
  r.sortie = toutLire(sortie[0]);
  ::close(sortie[0]);
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  r.code = WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
  std::ifstream in(err);
  r.erreurs.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

class Commande : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("doublons-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    racine = base_ / "partage";
    fs::create_directories(racine / "sous");
    index = (base_ / "X.db").string();
    // Three copies of 102 400 bytes and two of that size that differ from them, and
    // from each other, in their first 4 KiB.
    std::string copie(102400, 'c');
    for (std::size_t i = 0; i < copie.size(); ++i) copie[i] = static_cast<char>('a' + i % 23);
    std::string autre1 = copie, autre2 = copie;
    autre1[100] = '#';
    autre2[4000] = '#';
    ecrire("copie-a.bin", copie);
    ecrire("sous/copie-b.bin", copie);
    ecrire("sous/copie-c.bin", copie);
    ecrire("autre-1.bin", autre1);
    ecrire("autre-2.bin", autre2);
    Execution scan = lancer({"scan", "--racine", racine.string(), "--index", index}, base_);
    ASSERT_EQ(scan.code, 0) << scan.erreurs;
  }
  void TearDown() override { fs::remove_all(base_); }
  void ecrire(const std::string& rel, const std::string& contenu) {
    std::ofstream(racine / rel, std::ios::binary) << contenu;
  }
  // The output without the duration, which varies.
  static std::string sansDuree(std::string s) {
    auto p = s.find(" (en ");
    if (p != std::string::npos) s.erase(p + 5, s.find(')', p) - p - 5);
    return s;
  }
  fs::path base_, racine;
  std::string index;
};

TEST_F(Commande, ThreeCopiesMakeOneGroupAndAHigherMinimumNone) {
  Execution e = lancer({"doublons", "--index", index}, base_);
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(sansDuree(e.sortie),
            "Doublons : Groupes 1 · En trop 2 · Récupérable 200 Ko · Relus 8 (en )\n"
            "  320 Ko relus sur le partage pour en être sûr.\n"
            "  " + texte::aGauche("copie-a.bin", 44) + "  3 copies      200 Ko perdus\n");
  EXPECT_EQ(e.erreurs, "");

  Execution haut = lancer({"doublons", "--index", index, "--taille-min", "200000"}, base_);
  ASSERT_EQ(haut.code, 0) << haut.erreurs;
  EXPECT_EQ(sansDuree(haut.sortie),
            "Doublons : Groupes 0 · En trop 0 · Récupérable 0 o · Relus 0 (en )\n"
            "  0 o relus sur le partage pour en être sûr.\n");

  Execution mauvais = lancer({"doublons", "--parallele", "beaucoup"}, base_);
  EXPECT_EQ(mauvais.code, 2);
  EXPECT_NE(mauvais.erreurs.find("Usage of doublons:"), std::string::npos) << mauvais.erreurs;
}

TEST_F(Commande, AnUnreadableCopyIsAnErrorAndTheOtherTwoStillAGroup) {
  const fs::path illisible = racine / "sous/copie-c.bin";
  bool personne = ::geteuid() == 0;
  if (personne) {
    // Everything belongs to "nobody" but the copy, which stays root's alone.
    for (const auto& p : fs::recursive_directory_iterator(base_))
      ASSERT_EQ(::lchown(p.path().c_str(), 65534, 65534), 0) << p.path();
    ASSERT_EQ(::chown(base_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(illisible.c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chmod(illisible.c_str(), 0), 0);
  Execution e = lancer({"doublons", "--index", index}, base_, personne);
  ASSERT_NE(e.code, 125) << "setuid impossible";
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_NE(e.sortie.find("Doublons : Groupes 1 · En trop 1 · Récupérable 100 Ko · Relus 6 · Erreurs 1 (en "),
            std::string::npos)
      << e.sortie;
  EXPECT_NE(e.sortie.find("  2 copies      100 Ko perdus\n"), std::string::npos) << e.sortie;
}

}  // namespace
}  // namespace sorvane::cmd
