// The walk and the tracking run as a user would, where they used to fail: a tree
// deeper than the open-file limit, unreadable folders named with their cause, a
// first scan killed midway, an index inside the scanned share, roots whose names
// hold "\" or bytes that are not UTF-8, and a file moved and rewritten between
// scans.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What one run of the program gave.
struct Execution {
  int code = -1;
  std::string sortie;
  std::string erreurs;
};

// How a child is started: an open-file limit, an unprivileged user.
struct Conditions {
  std::optional<rlim_t> fichiersOuverts;
  bool sansPrivilege = false;  // as "nobody" when the tests run as root
};

// Starts the program; its output and errors go to the given files.
pid_t demarrer(const std::vector<std::string>& args, const Conditions& c, const std::string& sortie,
               const std::string& erreurs) {
  std::vector<std::string> copie = args;
  std::string programme = SORVANE_PROGRAMME;
  std::vector<char*> argv{programme.data()};
  for (auto& a : copie) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int o = ::open(sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int e = ::open(erreurs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) ::_exit(126);
  if (c.fichiersOuverts) {
    struct rlimit l {*c.fichiersOuverts, *c.fichiersOuverts};
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(125);
  }
  if (c.sansPrivilege && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(124);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

std::string contenu(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One value of a query on the index, read without the program's own layer ("" when none).
std::string valeur(const std::string& index, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string r;
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      r = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return r;
}

class Parcours : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::current_path() / ("parcours-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    racine = (base_ / "partage").string();
    index = (base_ / "X.db").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  void ecrire(const std::string& rel, const std::string& texte) {
    fs::path p = fs::path(racine) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << texte;
  }
  // Runs the program to its end.
  Execution lancer(const std::vector<std::string>& args, const Conditions& c = {}) {
    const std::string so = (base_ / "sortie").string(), se = (base_ / "erreurs").string();
    pid_t pid = demarrer(args, c, so, se);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    return {WIFEXITED(statut) ? WEXITSTATUS(statut) : -1, contenu(so), contenu(se)};
  }
  Execution scanner(const Conditions& c = {}) { return lancer({"scan", "--racine", racine, "--index", index}, c); }
  // The summary after "Terminé en <durée> : ", up to the line's end.
  static std::string resume(const std::string& sortie) {
    auto p = sortie.find("Terminé en ");
    if (p == std::string::npos) return "<absent>";
    p = sortie.find(" : ", p);
    return sortie.substr(p + 3, sortie.find('\n', p) - p - 3);
  }
  std::string sql(const std::string& requete) { return valeur(index, requete); }

  fs::path base_;
  std::string racine, index;
};

const std::string kNbsp = "\xc2\xa0";

// A chain of `niveaux` folders named "d" under `racine`, with fond.txt at its
// bottom; made and removed through descriptors, the path being far beyond PATH_MAX.
void chaine(const std::string& racine, int niveaux) {
  fs::create_directories(racine);
  int fd = ::open(racine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < niveaux && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int sous = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sous;
  }
  ASSERT_GE(fd, 0);
  int f = ::openat(fd, "fond.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(f, "au fond", 7), 7);
  ::close(f);
  ::close(fd);
}

void defaireChaine(const std::string& racine, int niveaux) {
  int fd = ::open(racine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < niveaux && fd >= 0; ++i) {
    int sous = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sous;
  }
  if (fd < 0) return;
  ::unlinkat(fd, "fond.txt", 0);
  for (int i = 0; i < niveaux; ++i) {
    int haut = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = haut;
    if (fd < 0 || ::unlinkat(fd, "d", AT_REMOVEDIR) != 0) break;
  }
  if (fd >= 0) ::close(fd);
}

TEST_F(Parcours, TwentyThousandLevelsUnderAThousandOpenFilesReachTheBottomFile) {
  constexpr int kNiveaux = 20000;
  // Removing 20 000 nested folders takes a minute on a disk, a second in memory.
  const fs::path memoire = fs::path("/dev/shm") / base_.filename();
  if (fs::is_directory("/dev/shm") && fs::create_directories(memoire)) {
    racine = (memoire / "partage").string();
    index = (memoire / "X.db").string();
  }
  chaine(racine, kNiveaux);
  Conditions c;
  c.fichiersOuverts = 1024;
  Execution e = scanner(c);
  defaireChaine(racine, kNiveaux);
  ASSERT_EQ(e.code, 0) << e.erreurs.substr(0, 500);
  EXPECT_EQ(resume(e.sortie), "Fichiers 1 · 7 o · Dossiers 20" + kNbsp + "001");
  EXPECT_EQ(e.erreurs, "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fichiers"), "1");
  EXPECT_EQ(sql("SELECT length(chemin) FROM fichiers WHERE nom = 'fond.txt'"),
            std::to_string(racine.size() + 2 * kNiveaux + 9));
  fs::remove_all(memoire);
}

TEST_F(Parcours, UnreadableFoldersAreCountedAndNamedWithTheirCause) {
  ecrire("ouvert/b.txt", "lisible");
  for (int i = 0; i < 12; ++i) {
    const std::string nom = "ferme" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ecrire(nom + "/a.txt", "cache");
    fs::permissions(fs::path(racine) / nom, fs::perms::none);
  }
  for (const auto& p : {base_, fs::path(racine), fs::path(racine) / "ouvert"})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  Conditions c;
  c.sansPrivilege = true;
  Execution e = scanner(c);
  for (const auto& d : fs::directory_iterator(racine)) fs::permissions(d.path(), fs::perms::owner_all);
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(resume(e.sortie), "Fichiers 1 · 7 o · Dossiers 14 · Erreurs de lecture 12");
  std::string attendu;
  for (int i = 0; i < 10; ++i)
    attendu += "illisible : " + racine + "/ferme0" + std::to_string(i) + " : ouverture du dossier : accès refusé\n";
  attendu += "… et 2 autres entrées illisibles\n";
  EXPECT_EQ(e.erreurs, attendu);
}

TEST_F(Parcours, AFirstScanKilledMidwayThenRerunCountsEachFileOnce) {
  constexpr int kFichiers = 8000;  // four batches: the kill lands after the first
  for (int i = 0; i < kFichiers; ++i)
    ecrire("d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt", "contenu " + std::to_string(i));
  const std::string so = (base_ / "sortie").string(), se = (base_ / "erreurs").string();
  pid_t pid = demarrer({"scan", "--racine", racine, "--index", index}, {}, so, se);
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::string n; std::chrono::steady_clock::now() < limite;) {
    n = sql("SELECT COUNT(*) FROM fichiers");
    if (!n.empty() && n != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const std::string ecrits = sql("SELECT COUNT(*) FROM fichiers");
  ASSERT_NE(ecrits, "0");
  ASSERT_LT(std::stoi(ecrits), kFichiers) << "le premier scan s'est terminé avant d'être interrompu";
  ASSERT_EQ(sql("SELECT fin FROM analyses WHERE id = 1"), "0");

  // The indexes the first walk left aside, to be made at its end, are missing.
  const std::string listeIndex =
      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name)";
  const std::string coupe = sql(listeIndex);

  Execution e = scanner();
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(sql("SELECT fichiers || ' ' || nouveaux FROM analyses WHERE fin > 0 ORDER BY id DESC LIMIT 1"),
            "8000 8000");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fichiers"), "8000");
  // Made again by the next opening: the same indexes as a new index's, whole.
  const std::string neuf = (base_ / "neuf.db").string();
  fs::create_directories(base_ / "vide");
  ASSERT_EQ(lancer({"scan", "--racine", (base_ / "vide").string(), "--index", neuf}).code, 0);
  EXPECT_NE(coupe, valeur(neuf, listeIndex));
  EXPECT_EQ(sql(listeIndex), valeur(neuf, listeIndex));
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
}

// Killed while its close merges a moved folder's rows, a scan leaves groups of
// merges each whole or absent; the next scan follows the rest, and every file has
// one row with its first identity.
TEST_F(Parcours, AScanKilledInsideItsCloseThenRerunFollowsEveryMovedFileOnce) {
  constexpr int kFichiers = 6000;
  for (int i = 0; i < kFichiers; ++i) {
    const std::string rel = "d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt";
    ecrire(rel, "contenu du fichier numero " + std::to_string(i));
    struct timespec t[2] = {{1'500'000'000 + i, 0}, {1'500'000'000 + i, 0}};  // alone of its size and date
    ASSERT_EQ(::utimensat(AT_FDCWD, (racine + "/" + rel).c_str(), t, 0), 0);
  }
  ASSERT_EQ(scanner().code, 0);
  const std::string ids = sql("SELECT SUM(id) FROM fichiers");
  for (int d = 0; d < kFichiers / 500; ++d)
    fs::rename(fs::path(racine) / ("d" + std::to_string(d)), fs::path(racine) / ("e" + std::to_string(d)));

  const std::string so = (base_ / "sortie").string(), se = (base_ / "erreurs").string();
  pid_t pid = demarrer({"scan", "--racine", racine, "--index", index}, {}, so, se);
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (std::string n; std::chrono::steady_clock::now() < limite;) {
    n = sql("SELECT COUNT(*) FROM journal WHERE quoi = 'deplace'");
    if (!n.empty() && n != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const std::string suivis = sql("SELECT COUNT(*) FROM journal WHERE quoi = 'deplace'");
  ASSERT_NE(suivis, "0");
  ASSERT_LT(std::stoi(suivis), kFichiers) << "la clôture s'est terminée avant d'être interrompue";
  ASSERT_EQ(sql("SELECT fin FROM analyses WHERE id = 2"), "0");
  // Each merge committed whole (its newer row gone, its former place noted), the
  // files not yet followed with both their rows.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fichiers"), std::to_string(2 * kFichiers - std::stoi(suivis)));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chemins"), suivis);

  Execution e = scanner();
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fichiers"), std::to_string(kFichiers));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fichiers WHERE substr(dossier, " + std::to_string(racine.size() + 2) +
                ", 1) = 'e'"),
            std::to_string(kFichiers));
  EXPECT_EQ(sql("SELECT SUM(id) FROM fichiers"), ids);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM journal WHERE quoi = 'deplace'"), std::to_string(kFichiers));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM disparus"), "0");
}

TEST_F(Parcours, AnIndexInsideTheScannedRootIsNotInventoried) {
  ecrire("compta/releve.txt", "releve de compte du mois de mars");
  ecrire("note.txt", "courte");
  index = racine + "/sorvane.db";
  for (int passe = 0; passe < 2; ++passe) {
    Execution e = scanner();
    ASSERT_EQ(e.code, 0) << e.erreurs;
    const std::string suivi = passe == 0 ? "" : " · 0 nouveaux · 0 modifiés · 0 renommés · 0 déplacés · 0 disparus";
    EXPECT_EQ(resume(e.sortie), "Fichiers 2 · 38 o · Dossiers 2" + suivi) << "passe " << passe;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fichiers"), "2");
}

// Roots whose name holds "\" (a character of a name on Linux) or bytes that are not
// UTF-8: the second scan knows the root, finds the rename and the deletion, and its
// record counts the renamed file.
TEST_F(Parcours, RootsWithBackslashOrInvalidUtf8AreTrackedAcrossScans) {
  for (const std::string nom : {"bs\\x", "inv\xff\xfe-\xc3"}) {
    SCOPED_TRACE(nom);
    racine = (base_ / nom).string();
    index = (base_ / (std::to_string(nom.size()) + ".db")).string();
    ecrire("compta/facture-2023.txt", "facture numero 2023-001, montant 1200 euros");
    ecrire("compta/releve.txt", "releve de compte du mois de mars");
    ecrire("direction/rapport.txt", "rapport annuel de la direction");
    ASSERT_EQ(scanner().code, 0);
    fs::rename(fs::path(racine) / "compta/releve.txt", fs::path(racine) / "compta/releve-mars.txt");
    fs::remove(fs::path(racine) / "direction/rapport.txt");
    Execution e = scanner();
    ASSERT_EQ(e.code, 0) << e.erreurs;
    EXPECT_TRUE(resume(e.sortie).ends_with(" · 0 nouveaux · 0 modifiés · 1 renommés · 0 déplacés · 1 disparus"))
        << resume(e.sortie);
    EXPECT_EQ(sql("SELECT group_concat(nom, ',') FROM (SELECT nom FROM fichiers ORDER BY nom)"),
              "facture-2023.txt,releve-mars.txt");
    EXPECT_EQ(sql("SELECT fichiers FROM analyses ORDER BY id DESC LIMIT 1"), "2");
  }
}

TEST_F(Parcours, AFileMovedAndRewrittenTakesItsNewSizeAndDate) {
  ecrire("compta/releve.txt", "releve de compte du mois de mars");
  ecrire("compta/autre.txt", "un autre fichier du partage");
  if (::setxattr(racine.c_str(), "user.sorvane.essai", "1", 1, 0) != 0)
    GTEST_SKIP() << "attributs étendus refusés par ce volume";
  struct timespec t[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (racine + "/compta/releve.txt").c_str(), t, 0), 0);
  ASSERT_EQ(lancer({"scan", "--racine", racine, "--index", index, "--jeton"}).code, 0);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE fichiers SET etat = 'qualifie'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  fs::create_directories(fs::path(racine) / "archives");
  fs::rename(fs::path(racine) / "compta/releve.txt", fs::path(racine) / "archives/releve.txt");
  std::ofstream(racine + "/archives/releve.txt", std::ios::binary | std::ios::trunc) << "releve corrige, bien plus long qu'avant";
  struct stat st {};
  ASSERT_EQ(::stat((racine + "/archives/releve.txt").c_str(), &st), 0);

  Execution e = scanner();
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(resume(e.sortie).ends_with(" · 0 nouveaux · 0 modifiés · 0 renommés · 1 déplacés · 0 disparus"))
      << resume(e.sortie);
  EXPECT_EQ(sql("SELECT taille || ' ' || modifie || ' ' || etat FROM fichiers WHERE nom = 'releve.txt'"),
            std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " inventorie");
  EXPECT_EQ(sql("SELECT quoi || ' ' || avant FROM journal WHERE apres = '" + racine + "/archives/releve.txt'"),
            "deplace " + racine + "/compta/releve.txt");
}

}  // namespace
