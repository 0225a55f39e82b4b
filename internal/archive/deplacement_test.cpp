// Moving one file: both roads (a rename on one file system, a copy across
// two, forced everywhere through the rename slot and for real across a tmpfs
// mount where the test may mount one), what a copy carries, every refusal
// that leaves both files as they were, changes during the move, faults
// injected through the slots, the stub left in the file's place, and what a
// file keeps on Linux through an archive and back.
#include "archive/deplacement.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <openssl/evp.h>
#include <sstream>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "archive/chemins.h"
#include "archive/droits.h"
#include "archive/env_essai_test.h"

namespace sorvane::archive {
namespace {

namespace fs = std::filesystem;

// Holds a copy of the global `operations` table and puts it back on scope exit, including when a
// failed ASSERT returns early. It must be declared before a slot is replaced. The replaced slots
// often capture locals by reference, so one left installed would later call into dead variables.
struct RestaurerOperations {
  Operations avant = operations;
  ~RestaurerOperations() { operations = avant; }
};

// Computes the expected hash straight through OpenSSL rather than through `empreinte`, so a
// mistake in the hashing being tested cannot also hide in the expected value.
std::string sha256(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string h;
  // Two digits and the terminating zero: the byte 0x0a becomes "0a", the leading zero kept, which
  // is what makes 32 bytes give 64 digits.
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    h += b;
  }
  return h;
}

// Creates the missing parent folders, then truncates and rewrites. An existing file keeps its
// inode, its mode and its attributes; only the content and times change. A stream that fails to
// open says nothing here, and the loss shows only in a later comparison.
void ecrire(const std::string& p, const std::string& contenu) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << contenu;
}

// A missing file and an empty one both read as "", so where the difference matters the tests also
// check `fs::exists`.
std::string lire(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Rewrites a file in place with other bytes of the same length.
void alterer(const std::string& p) {
  // The exclusive or with 0x20 changes every byte and keeps the length: "version un" stays 10
  // bytes, its 'v' (0x76) becoming 'V' (0x56). A size check cannot notice such a change; it takes
  // the modification time or the hash.
  std::string c = lire(p);
  for (auto& ch : c) ch = static_cast<char>(ch ^ 0x20);
  // Opening with `in | out` and no `trunc` writes over the existing bytes, so the inode stays the
  // same and the size never passes through zero.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.write(c.data(), static_cast<std::streamsize>(c.size()));
}

// Stands in for the rename slot and answers as the system does between two file systems, without
// touching either path. EXDEV is the error that sends the mover to the copy road, so tests can
// take that road inside one volume.
Resultat<void> changeDeVolume(const std::string& de, const std::string& vers) {
  return echec(Erreur::systeme(EXDEV, "rename " + de + " " + vers + " : " + texteSysteme(EXDEV)));
}

// Tokens kept as the driver keeps them, in an extended attribute.
class SuiviXattr : public Suivi {
 public:
  Connaissance Connu(std::int64_t) override { return {}; }
  // The path is noted before the attempt, so `ecrits` also lists writes that failed. With
  // O_NOFOLLOW a link as the last part of the path is refused instead of its target receiving the
  // token.
  Resultat<void> EcrireJeton(const std::string& chemin, const std::string& jeton) override {
    ecrits.push_back(chemin);
    plateforme::Descripteur d(::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valide()) return echecSysteme(errno, "open " + chemin);
    return plateforme::EcrireAttribut(d.fd(), "user.sorvane.jeton", jeton);
  }
  // An absent attribute, a volume without attributes and a value longer than 64 bytes all read as
  // an empty token, never as an error. The tokens used in these tests have 32 characters and fit.
  Resultat<std::string> LireJeton(const std::string& chemin) override {
    char v[64];
    ssize_t n = ::lgetxattr(chemin.c_str(), "user.sorvane.jeton", v, sizeof v);
    return n < 0 ? std::string() : std::string(v, static_cast<std::size_t>(n));
  }
  std::vector<std::string> ecrits;
};

// Gives each test its own tree: "partage" holds the sources and "archive" receives them.
// "archive/Lot", where `cible` points, is deliberately not created in SetUp, so a successful move
// also shows that the mover made the missing folder.
class Deplacement : public ::testing::Test {
 protected:
  // Virtual so that a derived fixture can place the same tree on another file system. SetUp may
  // call it because the object is fully constructed by then.
  virtual fs::path racine() const { return fs::temp_directory_path(); }
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test name keep apart tests that run at the same time in several
    // processes. The removal that follows clears what an interrupted process with the same number
    // may have left.
    base_ = (racine() / ("archive-deplacement-" + std::to_string(::getpid()) + "-" + info->name()))
                .string();
    fs::remove_all(base_);
    fs::create_directories(base_ + "/partage");
    fs::create_directories(base_ + "/archive");
  }
  void TearDown() override {
    // The unmount has to come before the removal, since a mount point cannot be deleted while
    // something is mounted on it. MNT_DETACH lets it go through even when a descriptor inside is
    // still open.
    if (monte_) ::umount2((base_ + "/tmpfs").c_str(), MNT_DETACH);
    fs::remove_all(base_);
  }
  std::string source(const std::string& nom = "rapport.docx") { return base_ + "/partage/" + nom; }
  std::string cible(const std::string& nom = "rapport.docx") { return base_ + "/archive/Lot/" + nom; }
  // Files of a folder whose name starts with ".sorvane-partiel-".
  std::vector<std::string> partiels(const std::string& dossier) {
    std::vector<std::string> v;
    // A refused move may never have created the folder, and iterating over a missing folder
    // throws; here it simply counts as holding no partial copy.
    if (!fs::exists(dossier)) return v;
    for (const auto& e : fs::directory_iterator(dossier))
      if (e.path().filename().string().starts_with(".sorvane-partiel-")) v.push_back(e.path().string());
    return v;
  }
  // A tmpfs mounted under the base, for a real second file system.
  bool monterTmpfs() {
    fs::create_directories(base_ + "/tmpfs");
    // Mounting needs a privilege that an ordinary account lacks. On false the callers skip, or
    // fall back on the simulated EXDEV. `monte_` becomes true only for a mount that succeeded, so
    // TearDown never unmounts something else.
    monte_ = ::mount("tmpfs", (base_ + "/tmpfs").c_str(), "tmpfs", 0, "size=16m") == 0;
    return monte_;
  }

  std::string base_;
  bool monte_ = false;
};

TEST_F(Deplacement, RenommageSurUnMemeVolume) {
  ecrire(source(), "contenu du rapport");
  ParametresDeplacement p;
  auto r = deplacer(source(), cible(), false, "", p);
  ASSERT_TRUE(r) << r.error().message();
  // The rename road does not read the content unless asked, hence the empty hash. The second move
  // passes true for `empreinteDAbord` and must give the hash of "bbb", although the bytes are
  // never copied.
  EXPECT_EQ(*r, "") << "sans empreinte demandée, un renommage n'en relève aucune";
  EXPECT_FALSE(fs::exists(source()));
  EXPECT_EQ(lire(cible()), "contenu du rapport");

  ecrire(source("b.txt"), "bbb");
  r = deplacer(source("b.txt"), cible("b.txt"), true, "", p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, sha256("bbb"));
  EXPECT_TRUE(partiels(base_ + "/archive/Lot").empty());
}

TEST_F(Deplacement, RenommageDUnFichierQuiChangeEstDefait) {
  RestaurerOperations garde;
  ecrire(source(), "avant");
  // The slot is the last point before the rename, after the mover has read the source's size and
  // times. Appending there gives a file that no longer matches what was read. The flag drops at
  // the first call, so a further call, such as the one that puts the file back, renames without
  // appending again.
  operations.Renommer = [](const std::string& de, const std::string& vers) {
    static bool premier = true;
    if (std::exchange(premier, false)) std::ofstream(de, std::ios::app) << " et après";
    return renommerSansEcraser(de, vers);
  };
  auto r = deplacer(source(), cible(), false, "", ParametresDeplacement{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().est(Genre::modifie_pendant_archivage));
  EXPECT_EQ(r.error().message(), "modifié pendant l'archivage");
  // The appended text is present exactly once and under the original name: the rename was undone
  // and the other program's bytes were kept.
  EXPECT_EQ(lire(source()), "avant et après");
  EXPECT_FALSE(fs::exists(cible()));
}

TEST_F(Deplacement, CopieEntreDeuxVolumesPorteDatesJetonEtLectureSeule) {
  RestaurerOperations garde;
  operations.Renommer = changeDeVolume;
  const std::string contenu(3 << 20, 'z');  // more than one buffer
  ecrire(source(), contenu);
  ::chmod(source().c_str(), 0444);
  // The first entry is the access time and the second the modification time. They differ in
  // seconds and in nanoseconds, so swapping the two, or rounding to microseconds (123456789 would
  // become 123456000), would fail the checks below.
  const struct timespec t[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source().c_str(), t, 0), 0);
  SuiviXattr suivi;
  std::vector<std::string> notees;
  ParametresDeplacement p;
  p.Jeton = "0123456789abcdef0123456789abcdef";
  p.Suivi = &suivi;
  p.NoterEmpreinte = [&](const std::string& h) -> Resultat<void> {
    notees.push_back(h);
    return {};
  };
  // The given token "7f" makes the partial name predictable, ".sorvane-partiel-7f". An empty one
  // would draw a random name that could not be compared.
  auto r = deplacer(source(), cible(), false, "7f", p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, sha256(contenu));
  EXPECT_EQ(notees, std::vector<std::string>{sha256(contenu)});
  EXPECT_FALSE(fs::exists(source()));
  // The only write of the token goes to the partial name, which shows that it is laid before the
  // copy takes its final name: a copy seen at the target already carries it.
  ASSERT_EQ(suivi.ecrits, std::vector<std::string>{base_ + "/archive/Lot/.sorvane-partiel-7f"});
  auto j = suivi.LireJeton(cible());
  // Three outcomes are accepted because the temporary folder's volume may refuse user attributes;
  // what is ruled out is a token other than the one given.
  EXPECT_TRUE(!j || j->empty() || *j == p.Jeton) << "le jeton voyage (quand le volume garde les attributs)";
  struct stat st {};
  ASSERT_EQ(::lstat(cible().c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u) << "la lecture seule voyage";
  EXPECT_EQ(lire(cible()), contenu);  // read last: reading may move the access time
  EXPECT_TRUE(partiels(base_ + "/archive/Lot").empty());
}

TEST_F(Deplacement, CopieVersUnTmpfs) {
  // No slot is replaced in this test: the EXDEV comes from the kernel itself, which checks that
  // the simulated error used elsewhere leads down the same road.
  if (!monterTmpfs()) GTEST_SKIP() << "pas de tmpfs montable ici";
  ecrire(source(), "vers un autre volume");
  const std::string c = base_ + "/tmpfs/Lot/rapport.docx";
  auto r = deplacer(source(), c, false, "", ParametresDeplacement{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, sha256("vers un autre volume")) << "la route de copie relève toujours l'empreinte";
  EXPECT_FALSE(fs::exists(source()));
  EXPECT_EQ(lire(c), "vers un autre volume");
  EXPECT_TRUE(partiels(base_ + "/tmpfs/Lot").empty());
}

// getfacl's view of a file, without the file name line.
std::string getfacl(const std::string& p) {
  // Identifiers are asked for as numbers, so the text does not depend on which accounts exist on
  // the machine. The "# file:" line is dropped because source and target have different paths and
  // would never compare equal. A command that cannot be started gives "".
  std::string sortie;
  FILE* f = ::popen(("getfacl -n --absolute-names '" + p + "' 2>/dev/null").c_str(), "r");
  if (!f) return "";
  char ligne[512];
  while (std::fgets(ligne, sizeof ligne, f))
    if (!std::string_view(ligne).starts_with("# file:")) sortie += ligne;
  ::pclose(f);
  return sortie;
}

TEST_F(Deplacement, CopieEnRootGardeProprietaireGroupeModeEtListe) {
  if (::geteuid() != 0) GTEST_SKIP() << "il faut CAP_CHOWN pour reposer un propriétaire";
  if (std::system("command -v getfacl >/dev/null") != 0) GTEST_SKIP() << "getfacl absent";
  RestaurerOperations garde;
  const bool tmpfs = monterTmpfs();
  // A real second file system is preferred; the simulated EXDEV serves only where mounting is
  // refused, the copy then staying within the volume of the base folder.
  if (!tmpfs) operations.Renommer = changeDeVolume;
  const std::string racineCible = tmpfs ? base_ + "/tmpfs" : base_ + "/archive";
  for (mode_t mode : {0640, 0440}) {
    SCOPED_TRACE(mode);
    // `std::to_string` writes the mode in decimal: 0640 gives the name "f416" and 0440 gives
    // "f288".
    const std::string nom = "f" + std::to_string(mode), s = source(nom), c = racineCible + "/Lot/" + nom;
    ecrire(s, "données " + nom);
    ASSERT_EQ(::chown(s.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(s.c_str(), mode), 0);
    // With an access list, the group bits of the mode show the mask. The first list, with
    // "m::rw-", therefore turns 0640 into 0660, and the second, with "m::r--" and "o::r--", turns
    // 0440 into 0444. The state compared later is read after the list is laid. "u:1:---" checks
    // that an entry granting nothing is carried too.
    acl_t l = ::acl_from_text(mode == 0640 ? "u::rw-,u:65533:r--,u:1:---,g::r--,g:65533:rw-,m::rw-,o::---"
                                           : "u::r--,u:65533:r--,g::r--,m::r--,o::r--");
    ASSERT_NE(l, nullptr);
    const bool liste = ::acl_set_file(s.c_str(), ACL_TYPE_ACCESS, l) == 0;
    ::acl_free(l);
    if (!liste) GTEST_SKIP() << "listes d'accès POSIX refusées";
    struct stat avant {};
    ASSERT_EQ(::lstat(s.c_str(), &avant), 0);
    const std::string facl = getfacl(s);
    auto sddl = lireSecuriteSysteme(s);
    ASSERT_TRUE(sddl);
    SuiviXattr suivi;
    const std::string jeton = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(suivi.EcrireJeton(s, jeton));
    // Read again once the token is on the source, so that the comparison is made with the file
    // exactly as the mover finds it.
    ASSERT_EQ(::lstat(s.c_str(), &avant), 0);
    int avis = 0;
    ParametresDeplacement p;
    p.Securite = *sddl;
    p.Jeton = jeton;
    p.Suivi = &suivi;
    p.Avis = [&](const std::string&) { ++avis; };
    auto r = deplacer(s, c, true, "", p);
    ASSERT_TRUE(r) << r.error().message();
    struct stat apres {};
    // The target's times are read before anything opens its content, since a read could move the
    // access time that is compared below.
    ASSERT_EQ(::lstat(c.c_str(), &apres), 0);
    EXPECT_EQ(apres.st_uid, avant.st_uid);
    EXPECT_EQ(apres.st_gid, avant.st_gid);
    EXPECT_EQ(apres.st_mode, avant.st_mode);
    EXPECT_EQ(apres.st_mtim.tv_sec, avant.st_mtim.tv_sec);
    EXPECT_EQ(apres.st_mtim.tv_nsec, avant.st_mtim.tv_nsec);
    EXPECT_EQ(apres.st_atim.tv_sec, avant.st_atim.tv_sec);
    EXPECT_EQ(apres.st_atim.tv_nsec, avant.st_atim.tv_nsec);
    EXPECT_EQ(suivi.LireJeton(c).value_or(""), jeton);
    EXPECT_EQ(getfacl(c), facl);
    // A notice would mean that something, such as the owner, could not be laid again; as root,
    // nothing may be missing.
    EXPECT_EQ(avis, 0);
    EXPECT_FALSE(fs::exists(s));
  }
}

TEST_F(Deplacement, ProprietaireNonReposeDonneUnAvis) {
  RestaurerOperations garde;
  operations.Renommer = changeDeVolume;
  // The laying slot lays everything, then the owner goes back to the account
  // that made the copy, as when the system refuses to give it.
  const uid_t moi = ::geteuid();
  // The real function runs first, so that the rights are truly in place, and only the owner is
  // then taken back. The group argument -1 leaves the group as it is. Giving a file to oneself
  // needs no privilege when one already owns it, so the slot also serves an ordinary account.
  operations.PoserSecurite = [moi](const std::string& c, const std::string& t, bool protege,
                                   const std::string& groupe) -> Resultat<void> {
    auto r = poserSecuriteSysteme(c, t, protege, groupe);
    if (r) ::lchown(c.c_str(), moi, static_cast<gid_t>(-1));
    return r;
  };
  ecrire(source(), "à moi");
  // The recorded owner must differ from the account running the test, or there would be nothing to
  // report: root records 65534, and any other account records 0.
  const std::string autre = moi == 0 ? "S-1-22-1-65534" : "S-1-22-1-0";
  const std::string sddl = "O:" + autre + "D:P(A;;0x1f019f;;;" + autre + ")(A;;0x120089;;;S-1-1-0)";
  std::vector<std::string> avis;
  ParametresDeplacement p;
  p.Securite = sddl;
  p.Avis = [&](const std::string& a) { avis.push_back(a); };
  auto r = deplacer(source(), cible(), false, "", p);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(avis.size(), 1u);
  EXPECT_EQ(avis[0], "propriétaire d'origine (" + autre + ") non reposé, faute du privilège CAP_CHOWN : le fichier "
                     "appartient à S-1-22-1-" + std::to_string(moi));
  struct stat st {};
  ASSERT_EQ(::lstat(cible().c_str(), &st), 0);
  // The descriptor names the owner and everyone (S-1-1-0) but no group, which gives read and
  // write, nothing, and read: 0604. A missing owner must not cost the file these rights.
  EXPECT_EQ(st.st_mode & 0777, 0604u) << "les droits sont là, propriétaire ou non";
}

TEST_F(Deplacement, SansCapChownLeDeplacementReussitAvecUnAvis) {
  if (::geteuid() != 0) GTEST_SKIP() << "il faut pouvoir prendre l'identité d'un autre compte";
  // The child will run as 65534 and has to create and delete in these folders, which root has just
  // made for itself.
  ASSERT_EQ(::chown(base_.c_str(), 65534, 65534), 0);
  for (const char* d : {"/partage", "/archive"}) ASSERT_EQ(::chown((base_ + d).c_str(), 65534, 65534), 0);
  // Giving up root cannot be undone in the process, so it happens in a child; the parent stays
  // root and can still clean up the tree.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: `setuid` takes away the right to change groups, so the supplementary
    // groups and the group go first.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    operations.Renommer = changeDeVolume;
    ecrire(source(), "chez nobody");
    int avis = 0;
    ParametresDeplacement p;
    // The descriptor records uid 0 as owner while the file belongs to 65534. Without CAP_CHOWN the
    // child cannot give the file away, so the move must succeed and produce one notice.
    p.Securite = "O:S-1-22-1-0G:S-1-22-2-65534D:P(A;;0x1f019f;;;S-1-22-1-0)(A;;0x120089;;;S-1-22-2-65534)";
    p.Avis = [&](const std::string&) { ++avis; };
    auto r = deplacer(source(), cible(), false, "", p);
    // The child reports by its exit code, since assertions made in it would not reach the parent:
    // 10 when the identity could not be changed, 11 when the move failed, 12 when it succeeded
    // with a wrong result, 0 when it went well. `_exit` leaves without running the parent's
    // cleanup or the remaining tests.
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      ::_exit(11);
    }
    ::_exit(avis == 1 && lire(cible()) == "chez nobody" && !fs::exists(source()) ? 0 : 12);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  ASSERT_TRUE(WIFEXITED(statut));
  EXPECT_EQ(WEXITSTATUS(statut), 0);
}

TEST_F(Deplacement, RienNEstEcrase) {
  RestaurerOperations garde;
  operations.Renommer = changeDeVolume;
  ecrire(source(), "original");
  {
    // Another file at the target.
    ecrire(cible(), "autre");
    // The target holds 5 bytes and the source 8, so this cannot be taken for an earlier copy
    // waiting to be finished; `CibleIdentiqueTermineSansCopier` covers that situation.
    auto r = deplacer(source(), cible(), true, "", ParametresDeplacement{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), cible() + " existe déjà : rien n'est écrasé");
    EXPECT_EQ(lire(source()), "original");
    EXPECT_EQ(lire(cible()), "autre");
    fs::remove(cible());
  }
  {
    // A partial name already taken.
    const std::string partiel = cheminPartiel(cible(), "42");
    // The partial file is created only if its name is free, so a file already holding the name
    // "42" leads to stops the move. It must also survive the cleanup that follows the failure: the
    // mover removes only a partial copy it made itself.
    ecrire(partiel, "à quelqu'un");
    auto r = deplacer(source(), cible(), false, "42", ParametresDeplacement{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "une copie provisoire porte déjà le nom " + partiel + " : rien n'est écrasé");
    EXPECT_EQ(lire(partiel), "à quelqu'un");
    EXPECT_EQ(lire(source()), "original");
    EXPECT_FALSE(fs::exists(cible()));
    fs::remove(partiel);
  }
  {
    // A rename that would replace: the target appears just before the copy takes its name.
    ParametresDeplacement p;
    // The recorder is called once the copy is complete and just before it takes its final name.
    // Creating the target there gets past the earlier check that the target is free, so only a
    // rename that refuses to replace can protect it.
    p.NoterEmpreinte = [&](const std::string&) -> Resultat<void> {
      ecrire(cible(), "arrivé entre-temps");
      return {};
    };
    auto r = deplacer(source(), cible(), false, "", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().numeroSysteme(), EEXIST);
    EXPECT_EQ(lire(cible()), "arrivé entre-temps");
    EXPECT_EQ(lire(source()), "original");
    EXPECT_TRUE(partiels(base_ + "/archive/Lot").empty());
  }
}

TEST_F(Deplacement, CibleIdentiqueTermineSansCopier) {
  RestaurerOperations garde;
  int renommages = 0;
  // The slot counts its calls and fails, so a mover that tried to rename instead of recognising
  // the finished copy would be caught twice: by the error and by the count.
  operations.Renommer = [&](const std::string&, const std::string&) -> Resultat<void> {
    ++renommages;
    return echec("aucun renommage attendu");
  };
  ecrire(source(), "même contenu");
  // Only the content is made equal; the two files are written one after the other and their dates
  // are not aligned. The move ends by erasing the source and giving the hash of the content.
  ecrire(cible(), "même contenu");
  auto r = deplacer(source(), cible(), false, "", ParametresDeplacement{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, sha256("même contenu"));
  EXPECT_EQ(renommages, 0);
  EXPECT_FALSE(fs::exists(source()));
  EXPECT_EQ(lire(cible()), "même contenu");
  EXPECT_TRUE(partiels(base_ + "/archive/Lot").empty());
}

TEST_F(Deplacement, SourceQuiChangePendantLaCopie) {
  RestaurerOperations garde;
  const struct {
    const char* nom;
    bool empreinteDAbord;
    // Chooses where the change happens: in the rename slot, before the copy is read, or in the
    // recorder, when the copy is complete and already hashed. `grandit` then chooses between added
    // bytes and same-length bytes.
    bool pendantLaCopie;  // changed before the copy is read (else once it is in place)
    bool grandit;
    const char* debutMessage;
  } cas[] = {
      {"avec empreinte d'abord", true, true, false, "modifié pendant l'archivage : rapport.docx a changé pendant la copie"},
      {"sans empreinte, vu par la dernière vérification", false, false, false, "modifié pendant l'archivage"},
      {"le fichier grandit", false, true, true, "copie incomplète de "},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ecrire(source(), "version un");
    const std::string s = source();
    // The change is made before EXDEV is returned, so the copy that follows reads the changed
    // file. Appending " et plus" takes the source from 10 to 18 bytes, which the size reveals;
    // `alterer` keeps 10 bytes, which the hash taken first reveals.
    operations.Renommer = [&](const std::string& de, const std::string& vers) {
      if (c.pendantLaCopie) {
        if (c.grandit) std::ofstream(s, std::ios::app) << " et plus";
        else alterer(s);
      }
      return changeDeVolume(de, vers);
    };
    ParametresDeplacement p;
    p.NoterEmpreinte = [&](const std::string&) -> Resultat<void> {
      if (!c.pendantLaCopie) {
        alterer(s);
        // The modification time is pushed far ahead, so that the last check sees a difference even
        // where the clock of the file system is too coarse to separate two close writes.
        // UTIME_OMIT leaves the access time alone.
        const struct timespec t[2] = {{UTIME_OMIT, UTIME_OMIT}, {2000000000, 0}};
        ::utimensat(AT_FDCWD, s.c_str(), t, 0);
      }
      return {};
    };
    auto r = deplacer(s, cible(), c.empreinteDAbord, "", p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.debutMessage)) << r.error().message();
    // A file that grew is reported as an incomplete copy, so its kind of error is not checked
    // here; the two other cases must be recognisable as a change during the move.
    EXPECT_TRUE(c.grandit || r.error().est(Genre::modifie_pendant_archivage));
    EXPECT_TRUE(fs::exists(s)) << "la source reste en place";
    EXPECT_NE(lire(s), "version un");
    // In the second case the change is found by the last check, after the copy took its final
    // name, so it is the file at the target that has to be withdrawn and not just a partial one.
    EXPECT_FALSE(fs::exists(cible())) << "sa copie est retirée";
    EXPECT_TRUE(partiels(base_ + "/archive/Lot").empty());
    fs::remove(s);
  }
  // The numbers of the message, traced: the size read before the move is 5, the slot appends 3
  // bytes, and the copy finds 8 where 5 were expected.
  ecrire(source(), "12345");
  operations.Renommer = [&](const std::string& de, const std::string& vers) {
    std::ofstream(de, std::ios::app) << "678";
    return changeDeVolume(de, vers);
  };
  EXPECT_EQ(deplacer(source(), cible(), false, "", {}).error().message(),
            "copie incomplète de " + source() + " : 8 octets sur 5");
}

// Another file slipped under the source's name between its opening and the
// rename, of the same size and date: it is not the file hashed, so it goes
// back and nothing is archived under the first file's hash.
TEST_F(Deplacement, AutreFichierSousLeNomAvantLeRenommage) {
  RestaurerOperations garde;
  ecrire(source(), "contenu A");
  const std::string s = source(), ailleurs = source() + ".ailleurs";
  bool glisse = false;
  operations.Renommer = [&](const std::string& de, const std::string& vers) {
    // `std::exchange` gives false the first time, which lets the swap below happen once; later
    // calls, such as the one that brings the file back, only rename.
    if (std::exchange(glisse, true)) return renommerSansEcraser(de, vers);
    struct stat st {};
    ::stat(de.c_str(), &st);
    // The original goes on living under another name, with the inode that the mover opened and
    // hashed, while a new inode takes the name about to be renamed.
    fs::rename(de, ailleurs);
    ecrire(de, "contenu B");
    // Both contents have 9 bytes, and the new file receives the old one's times. Size and date are
    // thus equal, and only the identity of the file or its content can tell the two apart.
    const struct timespec t[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, de.c_str(), t, AT_SYMLINK_NOFOLLOW);
    return renommerSansEcraser(de, vers);
  };
  auto r = deplacer(s, cible(), true, "", {});
  ASSERT_FALSE(r) << "archivé sous l'empreinte " << *r;
  // Either kind is accepted, since the swap can be noticed as a change or as a use by someone
  // else; what counts is that the move is refused and both files are kept.
  EXPECT_TRUE(r.error().est(Genre::modifie_pendant_archivage) || r.error().est(Genre::en_cours_utilisation))
      << r.error().message();
  EXPECT_EQ(lire(s), "contenu B") << "le fichier glissé revient à sa place";
  EXPECT_EQ(lire(ailleurs), "contenu A");
  EXPECT_FALSE(fs::exists(cible()));
}

TEST_F(Deplacement, SourceDisparuePendantLaCopieGardeLaCopie) {
  RestaurerOperations garde;
  operations.Renommer = changeDeVolume;
  ecrire(source(), "seul exemplaire");
  for (bool avantLaVerification : {true, false}) {
    SCOPED_TRACE(avantLaVerification);
    // The first pass ends with the source gone and a copy at the target. The source is made again
    // and the target removed, otherwise the second pass would only finish an existing copy instead
    // of making one.
    if (!fs::exists(source())) ecrire(source(), "seul exemplaire");
    fs::remove(cible());
    ParametresDeplacement p;
    // Gone before the last check, or refused to the erase while someone else removes it.
    if (avantLaVerification) {
      // Removes the source after the copy was read and before the last check. The copy is then the
      // only one left: treating the missing source as a failure and withdrawing the copy would
      // lose the content.
      p.NoterEmpreinte = [&](const std::string&) -> Resultat<void> {
        fs::remove(source());
        return {};
      };
    } else {
      // The file is really gone although the slot reports EIO. The mover has to look at whether
      // the source still exists rather than trust the error alone, otherwise it would delete the
      // last copy.
      operations.Effacer = [](const std::string& c) -> Resultat<void> {
        ::unlink(c.c_str());
        return echec(Erreur::systeme(EIO, "remove " + c));
      };
    }
    auto r = deplacer(source(), cible(), false, "", p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, sha256("seul exemplaire"));
    EXPECT_EQ(lire(cible()), "seul exemplaire");
  }
}

TEST_F(Deplacement, FautesInjecteesLaissentLOriginal) {
  RestaurerOperations garde;
  ecrire(source(), "original");
  const struct {
    const char* nom;
    // `installer` breaks a single slot and `attendu` recognises the error that must come out of
    // it; the checks after the move are common to the four faults, because what must remain on
    // disk is the same.
    std::function<void()> installer;
    std::function<bool(const Erreur&)> attendu;
  } cas[] = {
      {"relecture différente",
       [] { operations.Empreinte = [](const std::string&) -> Resultat<std::string> { return std::string(64, '0'); }; },
       [](const Erreur& e) {
         return e.est(Genre::copie_differente) &&
                e.message() == "la copie ne correspond pas à l'original : rapport.docx";
       }},
      {"relecture impossible",
       [] { operations.Empreinte = [](const std::string&) -> Resultat<std::string> { return echec("disque parti"); }; },
       [](const Erreur& e) { return e.message() == "relecture de la copie impossible : disque parti"; }},
      {"droits refusés",
       [] {
         operations.PoserSecurite = [](const std::string&, const std::string&, bool,
                                       const std::string&) -> Resultat<void> { return echec("refus"); };
       },
       [](const Erreur& e) { return e.message() == "droits NTFS non recopiés, le fichier reste à sa place : refus"; }},
      {"effacement impossible",
       [] {
         // The erasure comes after the copy took its final name, so on this failure the target
         // itself must be removed. The slot refuses whatever it is given, so that removal cannot
         // depend on it.
         operations.Effacer = [](const std::string&) -> Resultat<void> {
           return echec(Erreur::systeme(EBUSY, "remove : occupé"));
         };
       },
       [](const Erreur& e) {
         return e.message().find("même après avoir levé la lecture seule — il est probablement ouvert par quelqu'un") !=
                std::string::npos;
       }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Puts the saved slots back before the next fault is installed; otherwise the faults would add
    // up and a case could pass because of the one before it.
    operations = garde.avant;
    operations.Renommer = changeDeVolume;
    c.installer();
    ParametresDeplacement p;
    // The rights slot is reached only with a recorded descriptor, since an empty one leaves the
    // rights untouched. Reading it from the source makes the "droits refusés" case effective.
    p.Securite = lireSecuriteSysteme(source()).value_or("");
    auto r = deplacer(source(), cible(), false, "", p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(c.attendu(r.error())) << r.error().message();
    EXPECT_EQ(lire(source()), "original");
    EXPECT_FALSE(fs::exists(cible()));
    EXPECT_TRUE(partiels(base_ + "/archive/Lot").empty());
  }
}

TEST_F(Deplacement, EffacementDUnOriginalEnLectureSeule) {
  RestaurerOperations garde;
  ecrire(source(), "x");
  ::chmod(source().c_str(), 0444);
  int essais = 0;
  // The first attempt fails whatever the mode, and later ones fail as long as the owner's write
  // bit is missing. Success therefore needs both a second attempt and the bit set in between,
  // which the count of 2 confirms.
  operations.Effacer = [&](const std::string& c) -> Resultat<void> {
    struct stat st {};
    ::lstat(c.c_str(), &st);
    // As Windows refuses to erase a read-only file.
    if (++essais == 1 || !(st.st_mode & S_IWUSR)) return echec(Erreur::systeme(EACCES, "remove " + c));
    ::unlink(c.c_str());
    return {};
  };
  ASSERT_TRUE(effacerOriginal(source()));
  EXPECT_EQ(essais, 2);
  EXPECT_FALSE(fs::exists(source()));

  ecrire(source(), "y");
  ::chmod(source().c_str(), 0444);
  operations.Effacer = [](const std::string& c) -> Resultat<void> { return echec(Erreur::systeme(EBUSY, "remove " + c)); };
  auto r = effacerOriginal(source());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeroSysteme(), EBUSY);
  struct stat st {};
  ::lstat(source().c_str(), &st);
  // The read-only bit is lifted for the second attempt; when that fails too, 0444 has to come
  // back, so that a file staying in place is not left writable.
  EXPECT_EQ(st.st_mode & 0777, 0444u) << "les bits d'origine reviennent";
}

TEST_F(Deplacement, EntreesQuiNeSontPasDesFichiers) {
  fs::create_directory(source("dossier"));
  // The link points to an existing folder: the expected message speaks of a link, so the entry
  // itself is judged and not what it leads to.
  fs::create_symlink(source("dossier"), source("lien"));
  // A plain open of a named pipe for reading waits until somebody writes to it. The refusal must
  // therefore come without such an open, or the test would hang here.
  ASSERT_EQ(::mkfifo(source("tube").c_str(), 0600), 0);
  const struct {
    const char* nom;
    const char* nature;
  } cas[] = {{"dossier", "un dossier"}, {"lien", "un lien (raccourci, jonction ou lien symbolique)"}, {"tube", "un tube nommé"}};
  for (const auto& c : cas) {
    auto r = deplacer(source(c.nom), cible(c.nom), true, "", {});
    ASSERT_FALSE(r) << c.nom;
    EXPECT_TRUE(r.error().est(Genre::pas_fichier_ordinaire));
    EXPECT_EQ(r.error().message(), std::string("ce n'est pas un fichier ordinaire : ") + c.nature);
    EXPECT_FALSE(fs::exists(cible(c.nom)));
  }
  EXPECT_TRUE(fs::is_directory(source("dossier")));
  EXPECT_TRUE(fs::is_symlink(source("lien")));
}

TEST_F(Deplacement, UnFichierSurLeCheminDeLArchive) {
  ecrire(source(), "x");
  // The obstacle sits two levels above the file to create: "Lot" is a file while the target needs
  // "Lot/Compta". The message has to name the path that blocks, not the deeper folder that could
  // not be made.
  ecrire(base_ + "/archive/Lot", "je suis un fichier");
  auto r = deplacer(source(), base_ + "/archive/Lot/Compta/rapport.docx", false, "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "l'arborescence d'archive ne peut pas être créée : « " + base_ +
                                     "/archive/Lot » est un fichier, alors qu'il faudrait un dossier de ce nom — "
                                     "déplacez ou renommez-le");
  EXPECT_EQ(lire(source()), "x");
  EXPECT_EQ(premierNonDossier(base_ + "/archive"), "");
  // "Lot/a/b" and "Lot/a" do not exist, so the search climbs to "Lot", finds it and sees that it
  // is no folder. An existing folder, as in the check above, gives an empty answer.
  EXPECT_EQ(premierNonDossier(base_ + "/archive/Lot/a/b"), base_ + "/archive/Lot");
}

TEST(Petites, JetonEtRenommageSansEcraser) {
  const std::string a = jetonAuHasard(), b = jetonAuHasard();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The two values come from 64 random bits each, so equal ones point to a generator that does not
  // draw rather than to chance.
  EXPECT_NE(a, b);
  EXPECT_EQ(proprietaire("O:S-1-22-1-5G:S-1-22-2-5D:P"), "S-1-22-1-5");
  EXPECT_EQ(proprietaire("pas un descripteur"), "");

  const fs::path d = fs::temp_directory_path() / ("archive-renommer-" + std::to_string(::getpid()));
  fs::create_directories(d);
  ecrire((d / "a").string(), "a");
  ecrire((d / "b").string(), "b");
  // The target exists, so a plain `rename` would have replaced "b" without a word. EEXIST and the
  // untouched content show the form that refuses, and the same source then moves to the free name
  // "c".
  auto r = renommerSansEcraser((d / "a").string(), (d / "b").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeroSysteme(), EEXIST);
  EXPECT_TRUE(r.error().message().starts_with("rename " + (d / "a").string() + " " + (d / "b").string()))
      << r.error().message();
  EXPECT_EQ(lire((d / "b").string()), "b");
  ASSERT_TRUE(renommerSansEcraser((d / "a").string(), (d / "c").string()));
  EXPECT_EQ(lire((d / "c").string()), "a");
  EXPECT_TRUE(nettoyerCopiePartielle((d / "absent").string())) << "une copie absente compte comme retirée";
  // The two removals differ on a missing file: `nettoyerCopiePartielle` counts it as done, since
  // the aim is that no partial copy remains, while `retirerCopie` reports ENOENT so that its
  // caller learns that the copy was not there.
  EXPECT_EQ(retirerCopie((d / "absent").string()).error().numeroSysteme(), ENOENT);

  // A copy's folder swapped for a link is not removed through: the file behind it stays.
  fs::create_directories(d / "ailleurs");
  ecrire((d / "ailleurs" / "copie").string(), "x");
  fs::create_directory_symlink(d / "ailleurs", d / "lot");
  auto lien = retirerCopie((d / "lot" / "copie").string());
  ASSERT_FALSE(lien);
  EXPECT_EQ(lien.error().numeroSysteme(), ELOOP) << lien.error().message();
  EXPECT_EQ(lire((d / "ailleurs" / "copie").string()), "x");
  // The same file is removed when reached by its true folder, which shows that the refusal above
  // came from the link on the way and not from the file.
  ASSERT_TRUE(retirerCopie((d / "ailleurs" / "copie").string()));
  EXPECT_FALSE(fs::exists(d / "ailleurs" / "copie"));
  fs::remove_all(d);
}

TEST_F(Deplacement, Marqueur) {
  model::Fichier f;
  f.ID = 42;
  f.Nom = "rapport.docx";
  f.Chemin = source();
  ecrire(source(), "parti");
  const std::string t = texteMarqueur(f, cible(), "Clôture 2024");
  // The comparison stops right before the date, which depends on when the test runs; the next
  // check resumes at the line after it.
  EXPECT_TRUE(t.starts_with("Ce fichier a été archivé.\r\n\r\nNom d'origine   : rapport.docx\r\nEmplacement     : " +
                            source() + "\r\nArchivé le      : "));
  EXPECT_NE(t.find("\r\nLot             : Clôture 2024\r\nEmplacement d'archive : " + cible() +
                   "\r\nRéférence       : sorvane-42\r\n\r\nPour le récupérer, demandez la référence ci-dessus à votre "
                   "service\r\ninformatique. Le fichier n'a pas été supprimé : il a été déplacé, et\r\nil revient à sa "
                   "place d'origine.\r\n"),
            std::string::npos);
  EXPECT_TRUE(t.ends_with("d'origine.\r\n"));

  const std::string stub = source() + ".sorvane.txt";
  EXPECT_EQ(stub, base_ + "/partage/rapport.docx.sorvane.txt");
  ecrireMarqueur(cible(), "Lot A", "", f);
  EXPECT_TRUE(lire(stub).ends_with("\r\n"));
  EXPECT_NE(lire(stub).find("Référence       : sorvane-42\r\n"), std::string::npos);
  EXPECT_NE(lire(stub).find("Lot             : Lot A\r\n"), std::string::npos);
  struct stat st {};
  ::lstat(stub.c_str(), &st);
  // With an empty descriptor there are no rights to lay, and the stub is readable by everyone,
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // This file's own stub is rewritten.
  ecrireMarqueur(cible(), "Lot B", "", f);
  EXPECT_NE(lire(stub).find("Lot             : Lot B\r\n"), std::string::npos);

  // A user's file of that name, another file's stub, a link: left as they were.
  const std::string autreStub = "Ce fichier a été archivé.\r\n\r\nRéférence       : sorvane-421\r\n";
  for (const std::string& contenu : {std::string("notes personnelles"), autreStub}) {
    ecrire(stub, contenu);
    ecrireMarqueur(cible(), "Lot C", "", f);
    EXPECT_EQ(lire(stub), contenu);
  }
  fs::remove(stub);
  const std::string vise = base_ + "/vise.txt";
  ecrire(vise, "ne pas toucher");
  // Writing through this link would overwrite "vise.txt". Both the link and the file behind it are
  // checked afterwards, as replacing the link would also destroy something belonging to the user.
  fs::create_symlink(vise, stub);
  ecrireMarqueur(cible(), "Lot C", "", f);
  EXPECT_TRUE(fs::is_symlink(stub));
  EXPECT_EQ(lire(vise), "ne pas toucher");
  fs::remove(stub);

  // Rights that cannot be laid: no stub rather than one readable by more people.
  ecrireMarqueur(cible(), "Lot D", "O:BAD:P(A;;FA;;;BA)", f);
  EXPECT_FALSE(fs::exists(stub));
  // The recorded rights travel to the stub (return form).
  auto sddl = lireSecuriteSysteme(source());
  ASSERT_TRUE(sddl);
  ::chmod(source().c_str(), 0600);
  // Read again after the mode became 0600; this second descriptor is the one given to the stub.
  // The rights differ from the 0644 of a stub without a descriptor, so the final check cannot pass
  // by default.
  sddl = lireSecuriteSysteme(source());
  ecrireMarqueur(cible(), "Lot E", *sddl, f);
  ::lstat(stub.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a file keeps through an archive and back on Linux (extended
// attributes, the exact POSIX list, setgid and read-only bits, times), files
// that another program holds open for writing, files with several names, and
// links planted in the tree the mover creates.

// The user attributes of a path, name to value.
std::map<std::string, std::string> attributs(const std::string& p) {
  std::map<std::string, std::string> m;
  char noms[4096];
  ssize_t n = ::llistxattr(p.c_str(), noms, sizeof noms);
  // The names arrive one after the other, each ended by a zero byte, so the step is the length of
  // the name plus one. When the listing fails, n is -1, the loop does not start and the map stays
  // empty.
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(noms + i)) + 1) {
    const std::string nom(noms + i);
    if (!nom.starts_with("user.")) continue;
    char v[4096];
    ssize_t k = ::lgetxattr(p.c_str(), nom.c_str(), v, sizeof v);
    // "?" keeps an attribute that is listed but unreadable apart from one that is absent. The
    // string is built with its length because a value may contain zero bytes.
    m[nom] = k < 0 ? "?" : std::string(v, static_cast<std::size_t>(k));
  }
  return m;
}

// The access list as text, mask and masked entries included; "" without one.
std::string listeExacte(const std::string& p) {
  acl_t a = ::acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (!a) return "";
  // Entries are separated by commas and identifiers written as numbers, so two lists compare as
  // plain text whether or not the accounts have names on the machine.
  char* t = ::acl_to_any_text(a, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string r = t ? t : "";
  ::acl_free(t);
  ::acl_free(a);
  return r;
}

// What a person compares before and after: content, size, mode with its
// special bits, owner, group, modification time, user attributes and list.
struct Etat {
  std::string contenu, liste;
  std::map<std::string, std::string> attributs;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec modifie {};
};

// Uses `lstat`, so a link found in the file's place would show in the mode instead of being
// followed. A missing file fails the check with its path and leaves the numeric fields at zero.
Etat etat(const std::string& p) {
  Etat e;
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.modifie = st.st_mtim;
  e.liste = listeExacte(p);
  e.attributs = attributs(p);
  e.contenu = lire(p);
  return e;
}

// Uses EXPECT throughout, so that one run shows the complete set of differences; a lost bit and a
// lost list often come together.
void comparer(const Etat& a, const Etat& b) {
  EXPECT_EQ(a.contenu, b.contenu);
  EXPECT_EQ(a.mode, b.mode) << std::oct << a.mode << " " << b.mode;
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.modifie.tv_sec, b.modifie.tv_sec);
  EXPECT_EQ(a.modifie.tv_nsec, b.modifie.tv_nsec);
  EXPECT_EQ(a.liste, b.liste);
  EXPECT_EQ(a.attributs, b.attributs);
}

// The same, beside the build, where user attributes are kept (not every /tmp keeps them).
class Fidelite : public Deplacement {
 protected:
  fs::path racine() const override { return fs::current_path(); }
};

// Archived and brought back by each road, each file comes back with all it
// left with. The list with a mask below its named group ("g:2003:rw-" then
// chmod 0444) is the one the rights text alone would rewrite.
TEST_F(Fidelite, AllerRetourGardeAttributsListeEtBits) {
  if (::setxattr(base_.c_str(), "user.essai", "1", 1, 0) != 0) GTEST_SKIP() << "attributs utilisateur refusés ici";
  RestaurerOperations garde;
  const bool root = ::geteuid() == 0;
  const bool tmpfs = monterTmpfs();
  struct Route {
    // The three roads are a real rename, a copy forced within the same volume, and a copy that the
    // kernel itself imposes by refusing to rename towards the tmpfs.
    const char* nom;
    bool copie;  // the rename slot refuses, as across volumes
    std::string racine;
  } routes[] = {
      {"même volume", false, base_ + "/archive"},
      {"copie sur le même volume", true, base_ + "/archive"},
      {"copie vers un tmpfs", false, base_ + "/tmpfs"},
  };
  // Each file carries something that a plain copy loses: entries above the mask, the setgid bit,
  // the missing write bit, or a foreign owner.
  struct Fichier {
    const char* nom;
    const char* liste;  // laid before the mode; nullptr: none
    mode_t mode;
    bool autrui;  // given to uid and gid 65534 (as root only)
  } fichiers[] = {
      {"masque.txt", "u::rw-,g::r--,g:2003:rw-,u:2004:rwx,m::rwx,o::r--", 0444, false},
      {"setgid.sh", nullptr, 02750, true},
      {"lecture-seule.pdf", nullptr, 0444, false},
      {"ordinaire.odt", nullptr, 0640, true},
  };
  for (const auto& route : routes) {
    if (route.racine == base_ + "/tmpfs" && !tmpfs) continue;
    SCOPED_TRACE(route.nom);
    operations.Renommer = route.copie ? changeDeVolume : renommerSansEcraser;
    for (const auto& f : fichiers) {
      SCOPED_TRACE(f.nom);
      const std::string s = source(f.nom), c = route.racine + "/Lot/" + f.nom;
      ecrire(s, std::string("contenu de ") + f.nom);
      if (f.autrui && root) {
        // The order of the preparation matters: changing the owner can clear the setgid bit of an
        // executable file, so the mode 02750 is laid after it.
        ASSERT_EQ(::chown(s.c_str(), 65534, 65534), 0);
      }
      if (f.liste) {
        acl_t l = ::acl_from_text(f.liste);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(::acl_set_file(s.c_str(), ACL_TYPE_ACCESS, l), 0);
        ::acl_free(l);
      }
      // On a file whose list has a mask, chmod changes the mask and not the owning group's entry.
      // For "masque.txt", 0444 brings "m::rwx" down to "m::r--" while "g:2003:rw-" stays written
      // as it was, its write right merely ineffective. That exact list has to come back.
      ASSERT_EQ(::chmod(s.c_str(), f.mode), 0);
      ASSERT_EQ(::setxattr(s.c_str(), "user.commentaire", "à relire", std::strlen("à relire"), 0), 0);
      // Three bytes with a zero in the middle: code handling the value as a C string would carry
      // one byte instead of three.
      ASSERT_EQ(::setxattr(s.c_str(), "user.somme", "\x01\x00\x02", 3, 0), 0);
      // Set after the content is written, since a write would replace the modification time; the
      // attributes and the list do not touch it.
      const struct timespec t[2] = {{1500000000, 5}, {1600000000, 123456789}};
      ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
      const Etat avant = etat(s);
      auto sddl = lireSecuriteSysteme(s);
      ASSERT_TRUE(sddl) << sddl.error().message();

      std::vector<std::string> remarques;
      ParametresDeplacement aller;
      aller.Securite = *sddl;
      aller.UnSeulNom = true;
      aller.Remarque = [&](const std::string& r) { remarques.push_back(r); };
      auto r = deplacer(s, c, true, "", aller);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_FALSE(fs::exists(s));
      comparer(avant, etat(c));

      ParametresDeplacement retour = aller;
      // The way back asks for the return form of the rights and accepts files with several names,
      // while the way out used the archive form and refused them. The descriptor stays the one
      // recorded before the first move.
      retour.Droits = 1;
      retour.UnSeulNom = false;
      r = deplacer(c, s, false, "", retour);
      ASSERT_TRUE(r) << r.error().message();
      comparer(avant, etat(s));
      // No remark is allowed over both moves: besides arriving intact, the file must not be
      // announced as having lost something.
      EXPECT_EQ(remarques, std::vector<std::string>{});
      ASSERT_EQ(::chmod(s.c_str(), 0600), 0);
      fs::remove(s);
    }
  }
}

// A program that keeps the file open for writing (appending every 100 ms)
// keeps it in place, with every byte it wrote, by either road.
TEST_F(Fidelite, FichierOuvertEnEcritureResteEnPlace) {
  RestaurerOperations garde;
  for (bool copie : {false, true}) {
    SCOPED_TRACE(copie ? "copie" : "renommage");
    operations.Renommer = copie ? changeDeVolume : renommerSansEcraser;
    const std::string s = source("journal.log"), c = base_ + "/archive/Lot/journal.log";
    ecrire(s, "");
    std::atomic<bool> arreter{false};
    std::atomic<int> lignes{0};
    // Opened before the move starts. The kernel grants a read lease only on a file that nobody
    // holds open for writing, so this descriptor is enough for the mover to see the file in use.
    int fd = ::open(s.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread ecrivain([&] {
      while (!arreter.load()) {
        // A line is counted only when its 6 bytes were written, so the expected content is the
        // count times "ligne\n", whatever the pace of the thread.
        if (::write(fd, "ligne\n", 6) == 6) ++lignes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    auto r = deplacer(s, c, true, "", ParametresDeplacement{});
    // Let it write a little more after the refusal: those bytes must land in the share too.
    const int vues = lignes.load();
    // Waits for two more lines, about 200 ms at the writer's pace, and gives up after 200 turns of
    // 20 ms, that is 4 seconds of sleep, so that a blocked writer cannot hang the test.
    for (int i = 0; i < 200 && lignes.load() < vues + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    arreter = true;
    // The thread is joined before the first ASSERT that follows: leaving the function with a
    // running thread object would end the whole process. The descriptor is closed only after that,
    // when nobody writes to it any more.
    ecrivain.join();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().est(Genre::en_cours_utilisation));
    EXPECT_EQ(r.error().message(), "fichier en cours d'utilisation : il reste à sa place");
    EXPECT_FALSE(fs::exists(c));
    std::string attendu;
    for (int i = 0; i < lignes.load(); ++i) attendu += "ligne\n";
    EXPECT_EQ(lire(s), attendu);
    fs::remove(s);
  }
}

// Once a move is over, moved or refused after its lease was taken, another
// program opens the file for writing without waiting: no lease is left behind.
TEST_F(Fidelite, AucunBailNeResteApresLeDeplacement) {
  RestaurerOperations garde;
  const std::string s = source("note.txt"), c = base_ + "/archive/Lot/note.txt";
  const struct {
    const char* nom;
    bool copie;
    bool relectureFausse;  // the copy reads back wrong: refused, the source stays
  } cas[] = {{"renommé", false, false}, {"copie refusée", true, true}};
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    ecrire(s, "note");
    operations.Renommer = k.copie ? changeDeVolume : renommerSansEcraser;
    // One slot serves both cases: the real hash for the rename, and a false one that makes the
    // copy be refused after the lease was taken on the source.
    operations.Empreinte = [&](const std::string& chemin) -> Resultat<std::string> {
      if (k.relectureFausse) return std::string(64, '0');
      return empreinte(chemin);
    };
    auto r = deplacer(s, c, true, "", ParametresDeplacement{});
    EXPECT_EQ(static_cast<bool>(r), !k.relectureFausse);
    const std::string reste = r ? c : s;
    // Opening a leased file for writing normally waits until the lease is let go. With O_NONBLOCK
    // it fails at once instead, so a valid descriptor shows that no lease remains, without a wait
    // that could hide it.
    plateforme::Descripteur d(::open(reste.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(d.valide()) << reste << " : " << std::strerror(errno);
    fs::remove(reste);
  }
}

// A file opened for writing while it is being moved goes back to its place,
// and the process lives through the lease break; a writer that also changed
// it is told as a change.
TEST_F(Fidelite, OuvertEnEcriturePendantLeDeplacement) {
  RestaurerOperations garde;
  const std::string s = source("devis.ods"), c = base_ + "/archive/Lot/devis.ods";
  // Plays the other program: an open for writing breaks the mover's read lease, even when it
  // leaves the content alone. An ASSERT failing inside leaves this lambda only, not the test.
  auto ouvrirPourEcrire = [&](bool ecrireAussi) {
    int fd = ::open(s.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (ecrireAussi) {
      ASSERT_EQ(::write(fd, "+", 1), 1);
    }
    ::close(fd);
  };
  struct Cas {
    const char* nom;
    bool copie;
    bool ecrit;
    Genre genre;
    std::string contenu;
  } cas[] = {
      {"pendant le renommage", false, false, Genre::en_cours_utilisation, "devis"},
      {"pendant la copie", true, false, Genre::en_cours_utilisation, "devis"},
      {"pendant la copie, en écrivant", true, true, Genre::modifie_pendant_archivage, "devis+"},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    ecrire(s, "devis");
    // Copied into the slots by value, because the slots stay installed beyond the turn of the loop
    // that set them.
    const bool ecrit = k.ecrit;
    if (k.copie) {
      operations.Renommer = changeDeVolume;
      // No first hash is asked for in this test, so this slot marks the read-back of the copy: the
      // writer arrives when the copy is complete and the source still has to be checked and
      // erased.
      operations.Empreinte = [&, ecrit](const std::string& chemin) {
        ouvrirPourEcrire(ecrit);
        return empreinte(chemin);
      };
    } else {
      operations.Empreinte = empreinte;
      operations.Renommer = [&, ecrit](const std::string& de, const std::string& vers) {
        // Acts only when the source is the file being renamed. On the way back the name is the
        // target's, and opening `s` then would look for a file that is not there yet.
        if (de == s) ouvrirPourEcrire(ecrit);
        return renommerSansEcraser(de, vers);
      };
    }
    auto r = deplacer(s, c, false, "", ParametresDeplacement{});
    ASSERT_FALSE(r);
    // A writer that only opened the file gives the "in use" kind. The one that added "+" made
    // "devis+", and the change takes precedence over the use in what is reported.
    EXPECT_TRUE(r.error().est(k.genre)) << r.error().message();
    EXPECT_EQ(lire(s), k.contenu);
    EXPECT_FALSE(fs::exists(c));
    fs::remove(s);
  }
}

// In a folder with a default list, a file made before the list (with none of
// its own) and one made after it (with the inherited one) each come back with
// exactly what they had, by the copy road.
TEST_F(Fidelite, DossierAListeParDefaut) {
  RestaurerOperations garde;
  operations.Renommer = changeDeVolume;
  const std::string equipe = base_ + "/partage/Equipe";
  fs::create_directories(equipe);
  // Written before the folder has its default list, which is not applied to existing files: this
  // one keeps only its ordinary mode.
  ecrire(equipe + "/ancien.txt", "ancien");
  acl_t d = ::acl_from_text("u::rwx,g::r-x,g:2003:rwx,m::rwx,o::---");
  ASSERT_NE(d, nullptr);
  const bool pose = ::acl_set_file(equipe.c_str(), ACL_TYPE_DEFAULT, d) == 0;
  ::acl_free(d);
  if (!pose) GTEST_SKIP() << "listes par défaut refusées ici";
  // This file inherits the list at creation. It is created with 0666, which limits the owner and
  // the mask to "rw-", so it starts with the mode 0660 and with "g:2003:rwx" still written in its
  // list.
  ecrire(equipe + "/nouveau.txt", "nouveau");
  for (const char* nom : {"ancien.txt", "nouveau.txt"}) {
    SCOPED_TRACE(nom);
    const std::string s = equipe + "/" + nom, c = base_ + "/archive/Lot/Equipe/" + nom;
    const Etat avant = etat(s);
    auto sddl = lireSecuriteSysteme(s);
    ASSERT_TRUE(sddl) << sddl.error().message();
    ParametresDeplacement p;
    p.Securite = *sddl;
    ASSERT_TRUE(deplacer(s, c, true, "", p));
    p.Droits = 1;
    // The copy is created anew in a folder whose default list applies to new files. "ancien.txt"
    // must therefore come back without the list it would now inherit, and "nouveau.txt" with its
    // own one unchanged.
    auto r = deplacer(c, s, false, "", p);
    ASSERT_TRUE(r) << r.error().message();
    comparer(avant, etat(s));
  }
}

// Another program's write lease never keeps the mover waiting: the file is
// opened without waiting and stays where it is for that program.
TEST_F(Fidelite, BailDEcritureDUnAutreProgramme) {
  const std::string s = source("tenu.txt");
  ecrire(s, "tenu");
  const int signal = SIGRTMIN + 6;
  // A lease break sends a signal to the holder, here this same process. The default one, SIGIO,
  // would end it; a real-time signal that is ignored takes its place before the lease is
  // requested.
  std::signal(signal, SIG_IGN);
  plateforme::Descripteur tenu(::open(s.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(tenu.valide());
  ASSERT_EQ(::fcntl(tenu.fd(), F_SETSIG, signal), 0);
  // A write lease is granted only while nobody else has the file open, so it is taken before the
  // move. It is not released while the move runs: an ordinary open by the mover would wait for it.
  if (::fcntl(tenu.fd(), F_SETLEASE, F_WRLCK) != 0) GTEST_SKIP() << "baux refusés ici";
  auto r = deplacer(s, cible("tenu.txt"), true, "", ParametresDeplacement{});
  ::fcntl(tenu.fd(), F_SETLEASE, F_UNLCK);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().est(Genre::en_cours_utilisation)) << r.error().message();
  EXPECT_EQ(lire(s), "tenu");
  EXPECT_FALSE(fs::exists(cible("tenu.txt")));
}

// A volume that keeps no user attributes: the file moves, and each attribute
// it could not take is told, never dropped in silence.
TEST_F(Fidelite, AttributRefuseParLaCibleEstSignale) {
  const std::string s = source("note.txt"), ram = base_ + "/ramfs";
  fs::create_directories(ram);
  if (::mount("ramfs", ram.c_str(), "ramfs", 0, "") != 0) GTEST_SKIP() << "pas de ramfs montable ici";
  // The fixture unmounts its own tmpfs only, so this mount needs its own guard. It acts when the
  // test body ends, also after a failed ASSERT, and thus before TearDown removes the tree.
  struct Demontage {
    std::string d;
    ~Demontage() { ::umount2(d.c_str(), MNT_DETACH); }
  } demontage{ram};
  ecrire(s, "note");
  ASSERT_EQ(::setxattr(s.c_str(), "user.commentaire", "garder", 6, 0), 0);
  std::vector<std::string> remarques;
  ParametresDeplacement p;
  p.Remarque = [&](const std::string& r) { remarques.push_back(r); };
  auto r = deplacer(s, ram + "/Lot/note.txt", true, "", p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lire(ram + "/Lot/note.txt"), "note");
  // Exactly one remark, naming the attribute and the system's reason. The move itself succeeds:
  // losing an attribute is reported but does not hold the file back.
  EXPECT_EQ(remarques, std::vector<std::string>{"attribut étendu « user.commentaire » non recopié : fsetxattr "
                                                "user.commentaire : opération non prise en charge"});
}

// A file with a second name stays where it is when archived; brought back, a
// copy with a second name in the archive moves (its other name stays there).
TEST_F(Fidelite, FichierAPlusieursNoms) {
  RestaurerOperations garde;
  operations.Renommer = changeDeVolume;
  const std::string s = source("budget.xlsx"), autre = source("budget-copie.xlsx");
  ecrire(s, "budget");
  // A hard link: both names lead to one inode. Archiving by copy would erase one name and leave
  // the content reachable by the other, which is why `UnSeulNom` refuses it.
  ASSERT_EQ(::link(s.c_str(), autre.c_str()), 0);
  ParametresDeplacement p;
  p.UnSeulNom = true;
  auto r = deplacer(s, base_ + "/archive/Lot/budget.xlsx", true, "", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "fichier à 2 noms (liens physiques) : déplacer un nom ne déplacerait pas les autres, il reste à sa place");
  struct stat st {};
  ASSERT_EQ(::stat(s.c_str(), &st), 0);
  // The count is still 2, so neither name was removed by the refused attempt.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_FALSE(fs::exists(base_ + "/archive/Lot/budget.xlsx"));

  p.UnSeulNom = false;
  r = deplacer(s, base_ + "/archive/Lot/budget.xlsx", true, "", p);
  ASSERT_TRUE(r) << r.error().message();
  // With the option off, only the name that was asked for goes away; the other still leads to the
  // content.
  EXPECT_EQ(lire(autre), "budget");
}

// A link planted at any folder of the tree the mover creates is refused, not
// followed: nothing reaches the folder it points to, and the file stays.
TEST_F(Fidelite, LienPlanteDansLArborescence) {
  RestaurerOperations garde;
  const std::string ailleurs = base_ + "/ailleurs";
  // The folder behind the link really has a "Compta" inside, so a mover that followed the link
  // would succeed. The refusal can then only come from the link, not from something missing behind
  // it.
  fs::create_directories(ailleurs + "/Compta");
  struct Cas {
    const char* nom;
    std::string lien;  // where the link is planted
    std::string cible;
  } cas[] = {
      {"dossier du lot", base_ + "/archive/Lot", base_ + "/archive/Lot/Compta/rapport.docx"},
      {"dossier plus profond", base_ + "/archive/Lot2/Compta", base_ + "/archive/Lot2/Compta/rapport.docx"},
  };
  for (bool copie : {false, true}) {
    operations.Renommer = copie ? changeDeVolume : renommerSansEcraser;
    for (const auto& k : cas) {
      SCOPED_TRACE(std::string(k.nom) + (copie ? ", copie" : ", renommage"));
      fs::create_directories(fs::path(k.lien).parent_path());
      // The link leads to the level matching its own name: "Lot" to "ailleurs", and "Compta" to
      // "ailleurs/Compta". Followed, either one would put the file in "ailleurs/Compta", which is
      // the folder checked for emptiness below.
      fs::create_directory_symlink(k.lien.ends_with("Compta") ? ailleurs + "/Compta" : ailleurs, k.lien);
      const std::string s = source("rapport.docx");
      ecrire(s, "rapport");
      auto r = deplacer(s, k.cible, true, "", ParametresDeplacement{});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().numeroSysteme(), ELOOP);
      EXPECT_EQ(r.error().message(), "« " + k.lien + " » est un lien : il n'est pas suivi, rien n'est déplacé au travers");
      EXPECT_EQ(lire(s), "rapport");
      EXPECT_TRUE(fs::is_empty(ailleurs + "/Compta"));
      // Removes the link itself and not the folder it points to, which serves again for the next
      // case.
      fs::remove(k.lien);
      fs::remove(s);
    }
  }
}

// The targets' folders kept for a run: the same folder again while its name
// leads to it; swapped for a link, refused as the walk from "/" refuses it;
// gone, made again.
TEST_F(Fidelite, DossiersCiblesGardesTantQueLeurNomYMene) {
  DossiersCibles cibles;
  const std::string d = base_ + "/archive/Lot/Compta";
  auto inode = [](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
  };
  auto a = cibles.ouvrir(d, Env::Defaut());
  ASSERT_TRUE(a) << a.error().message();
  // The second call gives another descriptor on the same folder: the caller owns what it receives
  // and may close it without closing the one that is kept.
  auto b = cibles.ouvrir(d, Env::Defaut());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(a->fd(), b->fd());
  EXPECT_EQ(inode(a->fd()), inode(b->fd()));

  // The kept folder still exists and is still open, but under another name. Using it without
  // looking at the name again would archive files into "Compta-vrai" unnoticed.
  fs::rename(d, d + "-vrai");
  const std::string ailleurs = base_ + "/ailleurs";
  fs::create_directories(ailleurs);
  fs::create_directory_symlink(ailleurs, d);
  auto c = cibles.ouvrir(d, Env::Defaut());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().numeroSysteme(), ELOOP);

  fs::remove(d);
  auto n = cibles.ouvrir(d, Env::Defaut());
  ASSERT_TRUE(n) << n.error().message();
  // The first folder still exists under its new name and `a` holds it open, so its inode number
  // cannot be given to the new one; a different number therefore proves a newly made folder.
  EXPECT_NE(inode(n->fd()), inode(a->fd()));
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_TRUE(fs::is_empty(ailleurs));
}

}  // namespace
}  // namespace sorvane::archive
