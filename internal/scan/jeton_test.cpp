// File tokens: reading tolerant of white space and strict on format, writing
// that leaves times and mode as they were (read-only files included, with the
// Garde told), and a volume that refuses extended attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "scan/commun_test.h"
#include "scan/interne.h"

namespace sorvane::scan {
namespace {

constexpr const char* kJeton = "0123456789abcdef0123456789abcdef";

// Notes the calls it receives.
struct GardeTest : Garde {
  std::vector<std::string> appels;
  Resultat<void> Noter(const std::string& c) override {
    appels.push_back("Noter " + c);
    return {};
  }
  Resultat<void> Remise(const std::string& c) override {
    appels.push_back("Remise " + c);
    return {};
  }
};

class Jeton : public DossierTest {
 protected:
  void SetUp() override {
    DossierTest::SetUp();
    if (garde()) return;
    // The temporary folder may be a tmpfs without user attributes: try the build folder.
    std::filesystem::remove_all(racine_);
    racine_ = std::filesystem::current_path() / racine_.filename();
    std::filesystem::create_directories(racine_);
    if (!garde()) GTEST_SKIP() << "aucun système de fichiers ici ne garde les attributs étendus user.* (essayé : "
                               << std::filesystem::temp_directory_path() << " et " << racine_ << ")";
  }
  // True when the test folder keeps user extended attributes.
  bool garde() {
    const std::string essai = fichier("essai");
    return ::setxattr(essai.c_str(), "user.essai", "1", 1, 0) == 0;
  }
  // Lays a raw value in the token attribute.
  void poser(const std::string& chemin, const std::string& valeur) {
    ASSERT_EQ(::setxattr(chemin.c_str(), kAttributJeton, valeur.data(), valeur.size(), 0), 0);
  }
  static struct statx lire(const std::string& chemin) {
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, chemin.c_str(), 0, STATX_BASIC_STATS, &sx), 0);
    return sx;
  }
};

TEST_F(Jeton, Lecture) {
  const std::string f = fichier("f.txt");
  struct Cas {
    std::string valeur, attendu;
  } cas[] = {
      {kJeton, kJeton},
      {std::string(kJeton) + "\r\n", kJeton},
      {"  " + std::string(kJeton), kJeton},
      {"0123456789ABCDEF0123456789ABCDEF", ""},
      {std::string(kJeton).substr(1), ""},
      {"", ""},
  };
  for (const auto& c : cas) {
    poser(f, c.valeur);
    auto j = LireJeton(f);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(*j, c.attendu) << c.valeur;
  }
  auto sans = LireJeton(fichier("sans.txt"));
  ASSERT_TRUE(sans);
  EXPECT_EQ(*sans, "");
  auto absent = LireJeton((racine_ / "absent").string());
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "");
}

TEST_F(Jeton, EcritureLaisseDatesEtMode) {
  for (mode_t mode : {mode_t{0640}, mode_t{0444}}) {
    const std::string f = fichier("f" + std::to_string(mode), 12);
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    struct timespec t[2] = {{1500000000, 123456789}, {1400000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
    GardeTest g;
    auto r = EcrireJetonGarde(f, kJeton, &g);
    ASSERT_TRUE(r) << r.error().message();
    auto sx = lire(f);
    EXPECT_EQ(sx.stx_mode & 07777, mode);
    EXPECT_EQ(sx.stx_atime.tv_sec, 1500000000);
    EXPECT_EQ(sx.stx_atime.tv_nsec, 123456789u);
    EXPECT_EQ(sx.stx_mtime.tv_sec, 1400000000);
    EXPECT_EQ(sx.stx_mtime.tv_nsec, 987654321u);
    EXPECT_EQ(sx.stx_size, 12u);
    if (mode == 0444)
      EXPECT_EQ(g.appels, (std::vector<std::string>{"Noter " + f, "Remise " + f}));
    else
      EXPECT_TRUE(g.appels.empty());
    auto j = LireJeton(f);
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, kJeton);
    // Reading back moved no date either.
    EXPECT_EQ(lire(f).stx_atime.tv_sec, 1500000000);
  }
}

TEST_F(Jeton, RemettreLectureSeule) {
  const std::string f = fichier("f");
  ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  ASSERT_TRUE(RemettreLectureSeule(f));
  EXPECT_EQ(lire(f).stx_mode & 07777, 0464u);
  ASSERT_TRUE(RemettreLectureSeule(f));
  EXPECT_EQ(lire(f).stx_mode & 07777, 0464u);
  EXPECT_FALSE(RemettreLectureSeule((racine_ / "absent").string()));
}

// A volume without extended attributes, and faults of the other steps.
TEST_F(Jeton, VolumeSansAttributsEtFautes) {
  const std::string f = fichier("f");
  ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
  const auto avant = lire(f);
  for (int numero : {ENOTSUP, EPERM}) {
    auto ops = operationsSysteme();
    ops.ecrire = [numero](int, const std::string&) -> Resultat<void> { return echecSysteme(numero, "fsetxattr"); };
    GardeTest g;
    auto r = ecrireJetonAvec(ops, f, kJeton, &g);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().est(Genre::refus_volume));
    EXPECT_EQ(r.error().message(), "ce volume n'accepte pas de jeton : " + f + " : fsetxattr : " + texteSysteme(numero));
    const auto apres = lire(f);
    EXPECT_EQ(apres.stx_mode, avant.stx_mode);
    EXPECT_EQ(apres.stx_mtime.tv_sec, avant.stx_mtime.tv_sec);
    EXPECT_EQ(apres.stx_mtime.tv_nsec, avant.stx_mtime.tv_nsec);
    EXPECT_EQ(apres.stx_atime.tv_nsec, avant.stx_atime.tv_nsec);
    EXPECT_EQ(g.appels.size(), 2u);
  }
  auto ops = operationsSysteme();
  ops.ecrire = [](int, const std::string&) -> Resultat<void> { return echecSysteme(ENOSPC, "fsetxattr"); };
  auto r = ecrireJetonAvec(ops, f, kJeton, nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().est(Genre::refus_volume));

  ops = operationsSysteme();
  ops.dates = [](int, const plateforme::Instant&, const plateforme::Instant&) -> Resultat<void> {
    return echec("refusé");
  };
  r = ecrireJetonAvec(ops, f, kJeton, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "jeton posé, mais les dates n'ont pas pu être remises : " + f + " : refusé");

  ops = operationsSysteme();
  ops.mode = [](int, mode_t) -> Resultat<void> { return echec("refusé"); };
  GardeTest g;
  r = ecrireJetonAvec(ops, f, kJeton, &g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fichier en lecture seule, attribut impossible à lever : " + f + " : refusé");
  EXPECT_EQ(g.appels, std::vector<std::string>{"Noter " + f});

  struct GardeRefus : Garde {
    Resultat<void> Noter(const std::string&) override { return echec("index fermé"); }
    Resultat<void> Remise(const std::string&) override { return {}; }
  } refus;
  const std::string neuf = fichier("neuf");
  ASSERT_EQ(::chmod(neuf.c_str(), 0444), 0);
  r = EcrireJetonGarde(neuf, kJeton, &refus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "index fermé");
  auto j = LireJeton(neuf);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "");
  EXPECT_EQ(lire(neuf).stx_mode & 07777, 0444u);
}

// Between the check and the write the file's name is swapped for a link to
// another file (a share user racing the writer): every step after the open goes
// to the file first opened, and the other file keeps its mode, times and attributes.
TEST_F(Jeton, NomRemplaceParUnLienPendantLEcriture) {
  const std::string f = fichier("partage/f.txt", 5);
  const std::string autre = fichier("autre/secret.txt", 7);
  ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(autre.c_str(), 0400), 0);
  struct timespec t[2] = {{1500000000, 1}, {1400000000, 2}};
  ASSERT_EQ(::utimensat(AT_FDCWD, autre.c_str(), t, 0), 0);
  const auto avant = lire(autre);

  for (int etape = 0; etape < 2; ++etape) {
    ASSERT_EQ(::unlink(f.c_str()) == 0 || errno == ENOENT, true);
    std::ofstream(f) << "12345";
    ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
    auto ops = operationsSysteme();
    auto remplacer = [&] {
      ASSERT_EQ(::rename(f.c_str(), (f + ".ancien").c_str()), 0);
      ASSERT_EQ(::symlink(autre.c_str(), f.c_str()), 0);
    };
    // Swapped after the mode was lifted, or just before the attribute is written.
    if (etape == 0) {
      auto mode = ops.mode;
      ops.mode = [mode, remplacer, premier = true](int fd, mode_t m) mutable {
        auto r = mode(fd, m);
        if (std::exchange(premier, false)) remplacer();
        return r;
      };
    } else {
      auto ecrire = ops.ecrire;
      ops.ecrire = [ecrire, remplacer](int fd, const std::string& j) {
        remplacer();
        return ecrire(fd, j);
      };
    }
    GardeTest g;
    auto r = ecrireJetonAvec(ops, f, kJeton, &g, racine_.string());
    EXPECT_TRUE(r) << r.error().message();
    const auto apres = lire(autre);
    EXPECT_EQ(apres.stx_mode, avant.stx_mode);
    EXPECT_EQ(apres.stx_atime.tv_sec, avant.stx_atime.tv_sec);
    EXPECT_EQ(apres.stx_atime.tv_nsec, avant.stx_atime.tv_nsec);
    EXPECT_EQ(apres.stx_mtime.tv_sec, avant.stx_mtime.tv_sec);
    EXPECT_EQ(apres.stx_mtime.tv_nsec, avant.stx_mtime.tv_nsec);
    EXPECT_LT(::getxattr(autre.c_str(), kAttributJeton, nullptr, 0), 0);
    // The token and the mode went to the file first opened.
    auto j = LireJeton(f + ".ancien");
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, kJeton);
    EXPECT_EQ(lire(f + ".ancien").stx_mode & 07777, 0444u);
    ::unlink(f.c_str());
    ::unlink((f + ".ancien").c_str());
  }
}

// Below the analysed root, a folder that is a link is never gone through, by the
// reader, the writer or the read-only restorer; named without a root, the path
// is taken as given.
TEST_F(Jeton, LienSousLaRacine) {
  const std::string cible = fichier("ailleurs/f.txt");
  poser(cible, kJeton);
  ASSERT_EQ(::chmod(cible.c_str(), 0664), 0);
  std::filesystem::create_directories(racine_ / "partage");
  std::filesystem::create_symlink(racine_ / "ailleurs", racine_ / "partage" / "d");
  const std::string racine = (racine_ / "partage").string();
  const std::string parLeLien = racine + "/d/f.txt";

  auto lu = LireJeton(parLeLien, racine);
  ASSERT_FALSE(lu);
  EXPECT_EQ(lu.error().numeroSysteme(), ELOOP);
  EXPECT_NE(lu.error().message().find("lien symbolique"), std::string::npos) << lu.error().message();
  auto ecrit = EcrireJetonGarde(parLeLien, "ffffffffffffffffffffffffffffffff", nullptr, racine);
  ASSERT_FALSE(ecrit);
  EXPECT_FALSE(ecrit.error().est(Genre::refus_volume));
  EXPECT_FALSE(RemettreLectureSeule(parLeLien, racine));
  EXPECT_EQ(lire(cible).stx_mode & 07777, 0664u);

  auto tel = LireJeton(parLeLien);
  ASSERT_TRUE(tel) << tel.error().message();
  EXPECT_EQ(*tel, kJeton);
}

// A file deep under a path longer than PATH_MAX keeps a token like any other.
TEST_F(Jeton, CheminPlusLongQuePathMax) {
  std::string chemin = racine_.string();
  int dossier = ::open(chemin.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dossier, 0);
  const std::string nom(200, 'd');
  while (chemin.size() < 4900) {
    ASSERT_EQ(::mkdirat(dossier, nom.c_str(), 0755), 0);
    int suivant = ::openat(dossier, nom.c_str(), O_PATH | O_DIRECTORY);
    ::close(dossier);
    ASSERT_GE(suivant, 0);
    dossier = suivant;
    chemin += "/" + nom;
  }
  int f = ::openat(dossier, "f.txt", O_CREAT | O_WRONLY, 0444);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "abc", 3), 3);
  ::close(f);
  ::close(dossier);
  chemin += "/f.txt";

  GardeTest g;
  auto r = EcrireJetonGarde(chemin, kJeton, &g, racine_.string());
  ASSERT_TRUE(r) << r.error().message();
  auto j = LireJeton(chemin, racine_.string());
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j, kJeton);
  ASSERT_TRUE(RemettreLectureSeule(chemin, racine_.string()));
  EXPECT_EQ(g.appels.size(), 2u);
}

}  // namespace
}  // namespace sorvane::scan
