// Security descriptors: POSIX lists read as SDDL (refusals first, default
// lists as inherit-only entries), entries parsed back, and descriptors laid on
// another file reading back as the same entries.
#include "plateforme/securite.h"
#include "plateforme/plateforme.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <filesystem>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane::plateforme {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test an empty folder racine_, with helpers that lay a POSIX list and
// fill in the expected SDDL.
class SecuriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs apart; the remove_all below clears what an
    // earlier process with the same id may have left.
    racine_ = fs::temp_directory_path() / ("plateforme-securite-" + std::to_string(::getpid()));
    fs::remove_all(racine_);
    fs::create_directories(racine_);
  }
  void TearDown() override { fs::remove_all(racine_); }

  // Lays a POSIX list given as text; false when the file system refuses lists.
  static bool poserListe(const fs::path& p, acl_type_t type, const char* texte) {
    // A null list, from text that cannot be parsed, gives false as well.
    acl_t l = ::acl_from_text(texte);
    if (!l) return false;
    int r = ::acl_set_file(p.c_str(), type, l);
    ::acl_free(l);
    return r == 0;
  }

  // `modele` with "{u}" and "{g}" replaced by the SIDs of the path's owner and group.
  static std::string attendu(const fs::path& p, std::string modele) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The search restarts from the beginning after each replacement and ends because a SID
    // contains neither key. With uid and gid 65534, "O:{u}G:{g}" becomes
    // "O:S-1-22-1-65534G:S-1-22-2-65534".
    for (auto [cle, valeur] : {std::pair{std::string("{u}"), SidUtilisateur(st.st_uid)},
                               std::pair{std::string("{g}"), SidGroupe(st.st_gid)}})
      for (std::size_t i; (i = modele.find(cle)) != std::string::npos;) modele.replace(i, cle.size(), valeur);
    return modele;
  }

  fs::path racine_;
};

TEST_F(SecuriteTest, ListesPosixEnSDDLAvecLesRefusDevant) {
  // In the expected masks r is 0x120089 and x is 0x1200a0, which together make 0x1200a9; the
  // owner's rwx is 0x1f01ff. A named account is first refused what a broader entry would otherwise
  // give it: in the third case the user has r-- and the group r-x, so x is refused as 0x1200a0,
  // then r is granted as 0x120089. In the fourth, the mask r-- cuts the user's rwx to r--, the
  // group and others have no more than that, and no refusal appears.
  const struct {
    const char* nom;
    const char* acces;
    const char* defaut;  // nullptr: no default list
    // Refusals of both lists precede the grants, so the inherit-only D entry of the last case
    // comes before the access entries. Named groups are expected in id order, 65533 before 65534,
    // though the list text gives them the other way round.
    const char* sddl;
  } cas[] = {
      {"mode seul", "u::rwx,g::r-x,o::---", nullptr, "O:{u}G:{g}D:P(A;;0x1f01ff;;;{u})(A;;0x1200a9;;;{g})"},
      {"utilisateur nommé sans rien, les autres lisent", "u::rwx,u:65534:---,g::r-x,m::r-x,o::r-x", nullptr,
       "O:{u}G:{g}D:P(D;;0x1f01ff;;;S-1-22-1-65534)(A;;0x1f01ff;;;{u})(A;;0x1200a9;;;{g})(A;;0x1200a9;;;S-1-1-0)"},
      {"utilisateur nommé privé de ce que le groupe a", "u::rw-,u:65534:r--,g::r-x,m::r-x,o::---", nullptr,
       "O:{u}G:{g}D:P(D;;0x1200a0;;;S-1-22-1-65534)(A;;0x1f019f;;;{u})(A;;0x120089;;;S-1-22-1-65534)"
       "(A;;0x1200a9;;;{g})"},
      {"le masque borne l'utilisateur nommé, aucun refus", "u::rwx,u:65534:rwx,g::r--,m::r--,o::r--", nullptr,
       "O:{u}G:{g}D:P(A;;0x1f01ff;;;{u})(A;;0x120089;;;S-1-22-1-65534)(A;;0x120089;;;{g})(A;;0x120089;;;S-1-1-0)"},
      {"groupe nommé vide et groupe nommé moindre", "u::rwx,g::r-x,g:65534:---,g:65533:r--,m::r-x,o::r-x", nullptr,
       "O:{u}G:{g}D:P(D;;0x1200a0;;;S-1-22-2-65533)(D;;0x1f01ff;;;S-1-22-2-65534)(A;;0x1f01ff;;;{u})"
       "(A;;0x1200a9;;;{g})(A;;0x120089;;;S-1-22-2-65533)(A;;0x1200a9;;;S-1-1-0)"},
      {"liste par défaut avec un refus", "u::rwx,g::r-x,o::r-x", "u::rwx,u:65534:---,g::r-x,m::r-x,o::r-x",
       "O:{u}G:{g}D:P(D;OICIIO;0x1f01ff;;;S-1-22-1-65534)(A;;0x1f01ff;;;{u})(A;;0x1200a9;;;{g})"
       "(A;;0x1200a9;;;S-1-1-0)(A;OICIIO;0x1f01ff;;;{u})(A;OICIIO;0x1200a9;;;{g})(A;OICIIO;0x1200a9;;;S-1-1-0)"},
  };
  int i = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // A new folder per case, so no list laid by an earlier case remains.
    const fs::path d = racine_ / std::to_string(i++);
    fs::create_directory(d);
    // The skip returns from the test function, so it ends the whole test and not just this case.
    if (!poserListe(d, ACL_TYPE_ACCESS, c.acces)) {
      GTEST_SKIP() << "listes d'accès POSIX refusées sur " << d;
    }
    if (c.defaut) {
      // The file system has just accepted an access list, so a refusal here is a failure and not a
      // reason to skip.
      ASSERT_TRUE(poserListe(d, ACL_TYPE_DEFAULT, c.defaut));
    }
    auto s = LireSecurite(d);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(EnSDDL(*s), attendu(d, c.sddl));
    // The same read on the folder open as a descriptor (its default list included).
    Descripteur ouvert(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto parDescripteur = LireSecurite(ouvert.fd(), d.string());
    ASSERT_TRUE(parDescripteur) << parDescripteur.error().message();
    EXPECT_EQ(EnSDDL(*parDescripteur), attendu(d, c.sddl));
  }
}

TEST(LireEntree, FormesAcceptees) {
  // Entries are written without their parentheses, as six fields separated by semicolons. OICIIO
  // is 0x01 + 0x02 + 0x08 = 0x0b; FRFW joins 0x120089 and 0x120116 into 0x12019f; WD stands for
  // everyone, S-1-1-0.
  const struct {
    const char* texte;
    std::uint8_t type, drapeaux;
    std::uint32_t masque;
    const char* sid;
  } bons[] = {
      {"A;;0x1200a9;;;S-1-22-1-5", 0, 0, 0x1200a9, "S-1-22-1-5"},
      {"D;OICIIO;0x1f01ff;;;S-1-22-2-7", 1, 0x0b, 0x1f01ff, "S-1-22-2-7"},
      {"A;ID;FR;;;WD", 0, kHerite, 0x120089, "S-1-1-0"},
      {"A;;FRFW;;;S-1-1-0", 0, 0, 0x12019f, "S-1-1-0"},
  };
  for (const auto& c : bons) {
    auto e = LireEntree(c.texte);
    ASSERT_TRUE(e) << c.texte << " : " << e.error().message();
    EXPECT_EQ(e->type, c.type) << c.texte;
    EXPECT_EQ(e->drapeaux, c.drapeaux) << c.texte;
    EXPECT_EQ(e->masque, c.masque) << c.texte;
    EXPECT_EQ(e->sid, c.sid) << c.texte;
  }
  // In order: five fields instead of six, an audit type, an unknown flag, a mask that is not
  // hexadecimal, an object GUID, the alias BA, an empty mask, and half a flag.
  for (const char* mauvais : {"A;;FA;;S-1-1-0", "AU;;FA;;;S-1-1-0", "A;XX;FA;;;S-1-1-0", "A;;0xZZ;;;S-1-1-0",
                              "A;;FA;guid;;S-1-1-0", "A;;FA;;;BA", "A;;;;;S-1-1-0", "A;O;FA;;;S-1-1-0"})
    EXPECT_FALSE(LireEntree(mauvais)) << mauvais;
}

// Parses the entries of an SDDL text written by EnSDDL.
std::vector<EntreeAcces> entreesDe(const std::string& sddl) {
  std::vector<EntreeAcces> v;
  for (std::size_t i = sddl.find('('); i != std::string::npos; i = sddl.find('(', i + 1)) {
    // The length leaves out both parentheses: in "D:P(A;;FR;;;WD)" they stand at 3 and 14, which
    // gives 14 - 3 - 1 = 10 characters. The owner and group part holds no parenthesis and is
    // passed over.
    auto e = LireEntree(sddl.substr(i + 1, sddl.find(')', i) - i - 1));
    // An ASSERT returns without a value and cannot be used in a function that returns a vector, so
    // a bad entry is reported here and then left out.
    EXPECT_TRUE(e);
    if (e) v.push_back(*e);
  }
  return v;
}

TEST_F(SecuriteTest, PoseeSurUnAutreFichierSeRelitPareil) {
  const fs::path a = racine_ / "a", b = racine_ / "b";
  for (const auto& p : {a, b}) ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
  // The list mixes a user with nothing, a user below the group and a group with write access, so
  // both refusals and grants must survive the round trip.
  if (!poserListe(a, ACL_TYPE_ACCESS, "u::rw-,u:65534:---,u:65533:r--,g::r-x,g:65534:rw-,m::rwx,o::r--"))
    GTEST_SKIP() << "listes d'accès POSIX refusées";
  auto s = LireSecurite(a);
  ASSERT_TRUE(s);
  const std::string sddl = EnSDDL(*s);
  // The entries go through their SDDL text, so writing, parsing and laying are checked together.
  Securite pose{s->proprietaire, s->groupe, entreesDe(sddl)};
  auto r = PoserSecurite(b, pose);
  ASSERT_TRUE(r) << r.error().message();
  auto relu = LireSecurite(b);
  ASSERT_TRUE(relu);
  EXPECT_EQ(EnSDDL(*relu), sddl);
  struct stat sa {}, sb {};
  ::stat(a.c_str(), &sa);
  ::stat(b.c_str(), &sb);
  // With named entries the group bits of st_mode show the mask, so this compares the mask too:
  // r--, r-x and rw- join into rwx, which makes both modes 0674.
  EXPECT_EQ(sa.st_mode, sb.st_mode);

  // Laid and read back on a file open read-only as a descriptor, the same.
  const fs::path c = racine_ / "c";
  Descripteur fc(::open(c.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(PoserSecurite(fc.fd(), c.string(), pose));
  auto reluDe = LireSecurite(fc.fd(), c.string());
  ASSERT_TRUE(reluDe) << reluDe.error().message();
  EXPECT_EQ(EnSDDL(*reluDe), sddl);
  // Reading again by path shows that the list reached the file itself.
  auto reluChemin = LireSecurite(c);
  ASSERT_TRUE(reluChemin);
  EXPECT_EQ(EnSDDL(*reluChemin), sddl);
  // A descriptor of something else than a file or a folder is refused.
  const fs::path tube = racine_ / "tube";
  ASSERT_EQ(::mkfifo(tube.c_str(), 0600), 0);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
  Descripteur ft(::open(tube.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_FALSE(PoserSecurite(ft.fd(), tube.string(), pose));

  // The same entries written in letter codes give the same list.
  Securite lettres{"", "", entreesDe("D:P(A;;FA;;;" + s->proprietaire + ")(A;;FR;;;S-1-1-0)")};
  ASSERT_TRUE(PoserSecurite(b, lettres));
  ::stat(b.c_str(), &sb);
  // FA gives the owner 7, FR gives others 4, and no entry names the group, hence 0. The named
  // entries laid earlier must be gone too, or the group bits would show their mask.
  EXPECT_EQ(sb.st_mode & 0777, 0704u);

  // Refused: a link, an account without a POSIX equivalent, a default list on a file.
  fs::create_symlink(a, racine_ / "lien");
  EXPECT_FALSE(PoserSecurite((racine_ / "lien").string(), pose));
  EXPECT_FALSE(PoserSecurite(b, Securite{"S-1-5-32-544", "", {}}));
  // 0x0b is OICIIO, an inherit-only entry, which only a folder can hold as a default list.
  EXPECT_FALSE(PoserSecurite(b, Securite{"", "", {EntreeAcces{0, 0x0b, 0x1f01ff, "S-1-1-0"}}}));
  ::stat(b.c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0704u) << "un refus ne touche pas au fichier";
}

TEST_F(SecuriteTest, DossierEtSaListeParDefaut) {
  const fs::path a = racine_ / "a", b = racine_ / "b";
  fs::create_directory(a);
  fs::create_directory(b);
  // The wide-open default list on b differs from a's, so the first round must replace it rather
  // than merely add to it.
  if (!poserListe(a, ACL_TYPE_DEFAULT, "u::rwx,u:65534:---,g::r-x,m::r-x,o::r-x") ||
      !poserListe(b, ACL_TYPE_DEFAULT, "u::rwx,g::rwx,o::rwx"))
    GTEST_SKIP() << "listes d'accès POSIX refusées";
  // The first round copies a, which has a default list, onto b; the second copies racine_, which
  // was given none. The order matters, since the second round needs a default list on b to remove.
  for (const auto& [source, cible] : {std::pair{a, b}, std::pair{racine_, b}}) {
    auto s = LireSecurite(source);
    ASSERT_TRUE(s);
    const std::string sddl = EnSDDL(*s);
    ASSERT_TRUE(PoserSecurite(b, Securite{s->proprietaire, s->groupe, entreesDe(sddl)}));
    auto relu = LireSecurite(cible);
    ASSERT_TRUE(relu);
    EXPECT_EQ(EnSDDL(*relu), sddl);  // the second round drops b's default list
  }
}

// When the wanted group cannot be given, its rights must go to a named entry, not to the group the
// file keeps.
TEST_F(SecuriteTest, GroupeNonDonneDevientUnGroupeNomme) {
  if (::geteuid() != 0) GTEST_SKIP() << "il faut pouvoir donner le fichier à un autre compte";
  const fs::path a = racine_ / "a";
  ::close(::open(a.c_str(), O_CREAT | O_WRONLY, 0640));
  // As another user without CAP_CHOWN, the group 0 cannot be given: a child
  // process drops its rights and lays the descriptor on its own file.
  ASSERT_EQ(::chown(racine_.c_str(), 65534, 65534), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The user id goes last, because once root is dropped the two group calls would fail. Exit
    // codes 10 to 13 tell the parent which step failed, and _exit keeps the child from running the
    // test program's own cleanup.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const std::string b = (racine_ / "b").string();
    ::close(::open(b.c_str(), O_CREAT | O_WRONLY, 0600));
    // The file stays in group 65534, which must gain nothing: read access for group 0 is expected
    // back as the grant to S-1-22-2-0, with no entry for 65534 as a group.
    Securite s{SidUtilisateur(65534), SidGroupe(0),
               {EntreeAcces{0, 0, 0x1f01ff, SidUtilisateur(65534)}, EntreeAcces{0, 0, 0x120089, SidGroupe(0)}}};
    if (!PoserSecurite(b, s)) ::_exit(11);
    auto relu = LireSecurite(b);
    if (!relu) ::_exit(12);
    ::_exit(EnSDDL(*relu) == "O:S-1-22-1-65534G:S-1-22-2-65534D:P(A;;0x1f01ff;;;S-1-22-1-65534)"
                             "(A;;0x120089;;;S-1-22-2-0)"
                ? 0
                : 13);
  }
  int statut = 0;
  // Waiting here also keeps TearDown from removing the folder while the child still works in it.
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  // The exit code means something only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(statut));
  EXPECT_EQ(WEXITSTATUS(statut), 0);
}

}  // namespace
}  // namespace sorvane::plateforme
