// Rights of moved files: SDDL parsing and rewriting, the archive and return
// forms, comparisons, and laying rights through the slots (an in-memory
// system standing in for folders that pass rights down) and on real files.
#include "archive/droits.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/env_essai_test.h"
#include "plateforme/securite.h"

namespace sorvane::archive {
namespace {

namespace fs = std::filesystem;

// Puts the real operations back at the end of a test.
struct RestaurerOperations {
  // Copies the whole table on construction; the destructor puts it back even when a failed ASSERT
  // leaves the test early.
  Operations avant = operations;
  ~RestaurerOperations() { operations = avant; }
};

TEST(SDDL, Lecture) {
  auto d = lireSDDL("O:S-1-5-32-544G:S-1-5-18D:AI(A;ID;FA;;;SY)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->proprietaire, "S-1-5-32-544");
  EXPECT_EQ(d->groupe, "S-1-5-18");
  EXPECT_EQ(d->drapeaux, "AI");
  EXPECT_EQ(d->entrees, std::vector<std::string>{"A;ID;FA;;;SY"});
  // The group was read but is not written back, which is why the laying functions take it as a
  // separate argument.
  EXPECT_EQ(d->String(), "O:S-1-5-32-544D:AI(A;ID;FA;;;SY)");

  // Texts that must parse: a list without entries, one followed by an audit list with or without
  // entries before it, the group ahead of the owner, and an entry with nested parentheses.
  const struct {
    const char* texte;
    const char* proprietaire;
    const char* drapeaux;
    std::vector<std::string> entrees;
  } bons[] = {
      {"D:P", "", "P", {}},
      {"O:BAD:PS:AI", "BA", "P", {}},
      {"D:(A;;FA;;;SY)(A;;FR;;;BU)S:(AU;SA;FA;;;WD)", "", "", {"A;;FA;;;SY", "A;;FR;;;BU"}},
      {"G:SYO:BAD:(A;(x);FA;;;SY)", "BA", "", {"A;(x);FA;;;SY"}},
  };
  for (const auto& c : bons) {
    auto r = lireSDDL(c.texte);
    ASSERT_TRUE(r) << c.texte;
    EXPECT_EQ(r->proprietaire, c.proprietaire) << c.texte;
    EXPECT_EQ(r->drapeaux, c.drapeaux) << c.texte;
    EXPECT_EQ(r->entrees, c.entrees) << c.texte;
  }
  // One text for each way of failing: no "D:" at all, a parenthesis left open, and one closed too
  // many. The message quotes the whole text.
  const struct {
    const char* texte;
    const char* erreur;
  } mauvais[] = {
      {"O:BAG:SY", "descripteur sans DACL : \"O:BAG:SY\""},
      {"D:(A;;FA;;;SY", "descripteur mal formé : \"D:(A;;FA;;;SY\""},
      {"D:(A;;FA;;;SY))", "descripteur mal formé : \"D:(A;;FA;;;SY))\""},
  };
  for (const auto& c : mauvais) {
    auto r = lireSDDL(c.texte);
    ASSERT_FALSE(r) << c.texte;
    EXPECT_EQ(r.error().message(), c.erreur);
  }
}

TEST(SDDL, Entrees) {
  // "CIDI" contains the letters "ID" across two codes and must stay as it is. The last two entries
  // lack a second ";", so they have no flags field and come back unchanged, even "A;ID".
  const struct {
    const char* entree;
    bool heritee;
    const char* explicite;
  } cas[] = {
      {"A;OICIID;FA;;;SY", true, "A;OICI;FA;;;SY"},
      {"A;CIDI;FA;;;SY", false, "A;CIDI;FA;;;SY"},
      {"A;ID;FR;;;BU", true, "A;;FR;;;BU"},
      {"A;IDIDCI;FR;;;BU", true, "A;CI;FR;;;BU"},
      {"A;;FA;;;SY", false, "A;;FA;;;SY"},
      {"sans champ", false, "sans champ"},
      {"A;ID", false, "A;ID"},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(heritee(c.entree), c.heritee) << c.entree;
    EXPECT_EQ(explicite(c.entree), c.explicite) << c.entree;
  }
  auto champ = drapeauxEntree("A;OICI;FA;;;SY");
  EXPECT_EQ(champ.texte, "OICI");
  EXPECT_EQ(champ.debut, 2);
  EXPECT_EQ(champ.fin, 6);
  EXPECT_FALSE(drapeauxEntree("A;OICI").present());
  EXPECT_EQ(drapeauxEntree("A").debut, -1);
}

TEST(SDDL, FormesArchiveEtRetour) {
  // The inherited entry survives as an explicit one, "AI" gives way to "P" and the group is
  // dropped.
  EXPECT_EQ(securitePourArchive("O:S-1-5-32-544G:S-1-5-18D:AI(A;ID;FA;;;SY)").value_or(""),
            "O:S-1-5-32-544D:P(A;;FA;;;SY)");
  // "PAI" counts as protected, so the inherited entry is kept without its mark, and the flags are
  // reduced to "P".
  auto protegee = securitePourRetour("O:BAD:PAI(A;OICIID;FA;;;SY)(A;;FR;;;BU)");
  ASSERT_TRUE(protegee);
  EXPECT_TRUE(protegee->protege);
  EXPECT_EQ(protegee->texte, "O:BAD:P(A;OICI;FA;;;SY)(A;;FR;;;BU)");
  // Same entries without the "P": the inherited one is dropped and only the explicit one is laid
  // back.
  auto ouverte = securitePourRetour("O:BAD:AI(A;OICIID;FA;;;SY)(A;;FR;;;BU)");
  ASSERT_TRUE(ouverte);
  EXPECT_FALSE(ouverte->protege);
  EXPECT_EQ(ouverte->texte, "O:BAD:(A;;FR;;;BU)");
  EXPECT_FALSE(securitePourArchive("D:(A;;FA;;;SY"));
  EXPECT_FALSE(securitePourRetour("O:BA"));
}

TEST(SDDL, Comparaisons) {
  // The pairs cover a different order, a lost protection, an inherited mark under protection,
  // inherited extras in an unprotected list, changed rights and an added entry.
  const struct {
    const char* voulu;
    const char* relu;
    bool protege;
    bool memes;
  } cas[] = {
      {"D:P(A;;FA;;;SY)(A;;FR;;;BU)", "O:BAD:P(A;;FR;;;BU)(A;;FA;;;SY)", true, true},
      {"D:P(A;;FA;;;SY)", "D:AI(A;;FA;;;SY)", true, false},
      {"D:P(A;;FA;;;SY)", "D:P(A;ID;FA;;;SY)", true, true},
      {"D:(A;;FR;;;BU)", "D:AI(A;;FR;;;BU)(A;ID;FA;;;SY)", false, true},
      {"D:(A;;FR;;;BU)", "D:AI(A;;FA;;;BU)", false, false},
      {"D:P(A;;FA;;;SY)", "D:P(A;;FA;;;SY)(A;;FR;;;WD)", true, false},
      // The owner's entry follows whoever owns the file.
      {"O:S-1-22-1-0D:P(A;;0x1f01ff;;;S-1-22-1-0)", "O:S-1-22-1-7D:P(A;;0x1f01ff;;;S-1-22-1-7)", true, true},
      {"O:S-1-22-1-0D:P(A;;0x1f01ff;;;S-1-22-1-0)", "O:S-1-22-1-7D:P(A;;0x1f01ff;;;S-1-22-1-0)", true, false},
  };
  for (const auto& c : cas) {
    auto r = memesDroits(c.voulu, c.relu, c.protege);
    ASSERT_TRUE(r) << c.voulu;
    EXPECT_EQ(*r, c.memes) << c.voulu << " / " << c.relu;
  }
  // Malformed text must give an error, which is not the same as an answer of false.
  EXPECT_FALSE(memesDroits("D:(", "D:", true));
  // The fallback in value_or is the opposite of the expected answer, here and on the next line, so
  // an error cannot pass for a success. Here FR for BU is known once its mark is removed, and the
  // S-1-5-21-9 entry is the gain.
  EXPECT_TRUE(gagneDesDroits("D:P(A;;FR;;;BU)", "D:(A;ID;FR;;;BU)(A;ID;FA;;;S-1-5-21-9)").value_or(false));
  EXPECT_FALSE(gagneDesDroits("D:P(A;ID;FR;;;BU)(A;;FA;;;SY)", "D:(A;;FA;;;SY)(A;ID;FR;;;BU)").value_or(true));
  EXPECT_FALSE(gagneDesDroits("O:BA", "D:"));
}

// An in-memory system: a file laid unprotected inherits its folder's extra entry.
class SystemeFictif {
 public:
  explicit SystemeFictif(std::string transmis = "") : transmis_(std::move(transmis)) {}
  void installer() {
    // Both slots hold `this`, so they may be called only while the object lives. The tests declare
    // their RestaurerOperations first, so it is destroyed last and clears them from the table.
    operations.PoserSecurite = [this](const std::string& c, const std::string& t, bool protege,
                                      const std::string& groupe) -> Resultat<void> {
      ++poses;
      dernierGroupe = groupe;
      auto d = lireSDDL(t);
      if (!d) return std::unexpected(d.error());
      // Stands for a system that keeps another owner without reporting an error.
      if (refuserProprietaire) d->proprietaire = "S-1-5-21-7";
      // The stored flags follow the `protege` argument and not the flags in the text, so a caller
      // that passes the wrong argument is caught when reading back.
      d->drapeaux = protege ? "P" : "AI";
      if (!protege && !transmis_.empty()) d->entrees.push_back(transmis_);
      // String leaves the group out, so the group received is kept in `dernierGroupe` for the
      // tests to look at.
      fichiers[c] = d->String();
      return {};
    };
    operations.LireSecurite = [this](const std::string& c) -> Resultat<std::string> {
      if (auto i = fichiers.find(c); i != fichiers.end()) return i->second;
      return echec("absent");
    };
  }
  std::map<std::string, std::string> fichiers;
  int poses = 0;
  bool refuserProprietaire = false;
  std::string dernierGroupe;

 private:
  std::string transmis_;
};

TEST(Appliquer, FormesSelonLeMode) {
  RestaurerOperations garde;
  // One inherited and one explicit entry, so the archive form, which keeps both, differs from the
  // return form, which keeps only the second.
  const std::string enregistre = "O:S-1-5-21-1G:S-1-5-21-2D:AI(A;ID;FA;;;SY)(A;;FR;;;BU)";
  {
    SystemeFictif s;
    s.installer();
    ASSERT_TRUE(appliquerSecurite("/a", enregistre, 0));
    EXPECT_EQ(s.fichiers["/a"], "O:S-1-5-21-1D:P(A;;FA;;;SY)(A;;FR;;;BU)");
    EXPECT_EQ(s.dernierGroupe, "S-1-5-21-2");
    // Any mode other than 1 gives the archive form, so 2 must leave the same result as 0.
    ASSERT_TRUE(appliquerSecurite("/b", enregistre, 2));
    EXPECT_EQ(s.fichiers["/b"], s.fichiers["/a"]);
    // This folder passes nothing down: the first laying grants nothing new, and the file stays
    // unprotected with its explicit entry.
    ASSERT_TRUE(appliquerSecurite("/c", enregistre, 1));
    EXPECT_EQ(s.fichiers["/c"], "O:S-1-5-21-1D:AI(A;;FR;;;BU)");
  }
  {
    // The folder the file goes back to grants a group the recorded rights do
    // not name: the file ends protected with exactly the recorded entries.
    SystemeFictif s("A;ID;FA;;;S-1-5-21-99");
    s.installer();
    // The first laying reads back as "D:AI(A;;FR;;;BU)(A;ID;FA;;;S-1-5-21-99)" after the owner.
    // The check accepts it because inherited entries are ignored there, but gagneDesDroits finds
    // the entry for 99 missing from the record, so the archive form is laid over it. That makes
    // two layings.
    ASSERT_TRUE(appliquerSecurite("/r", enregistre, 1));
    EXPECT_EQ(s.fichiers["/r"], "O:S-1-5-21-1D:P(A;;FA;;;SY)(A;;FR;;;BU)");
    EXPECT_EQ(s.poses, 2);
  }
  {
    // An owner the system would not give: the rights are in place all the same.
    SystemeFictif s;
    s.refuserProprietaire = true;
    s.installer();
    // Owners take no part in memesDroits, and the BU entry names neither owner, so the lists still
    // agree.
    ASSERT_TRUE(appliquerSecurite("/o", "O:S-1-5-21-1D:P(A;;FR;;;BU)", 0));
    EXPECT_EQ(s.fichiers["/o"], "O:S-1-5-21-7D:P(A;;FR;;;BU)");
  }
}

TEST(Appliquer, EchecsNommes) {
  RestaurerOperations garde;
  SystemeFictif s;
  s.installer();
  // The text is refused while being parsed, before either slot is called.
  EXPECT_EQ(appliquerSecurite("/a", "O:BA", 0).error().message(), "descripteur sans DACL : \"O:BA\"");
  // Only the reading slot is replaced from here on; laying still succeeds in memory, so each
  // failure comes from the reading back or from the comparison.
  operations.LireSecurite = [](const std::string&) -> Resultat<std::string> { return echec("illisible"); };
  EXPECT_EQ(poserEtVerifier("/a", "D:P(A;;FA;;;SY)", true, "").error().message(), "relecture des droits : illisible");
  operations.LireSecurite = [](const std::string&) -> Resultat<std::string> { return std::string("D:P(A;;FR;;;SY)"); };
  EXPECT_EQ(poserEtVerifier("/a", "D:P(A;;FA;;;SY)", true, "").error().message(),
            "les droits relus sur la copie ne sont pas ceux de l'original (D:P(A;;FR;;;SY) au lieu de D:P(A;;FA;;;SY))");
  operations.LireSecurite = [](const std::string&) -> Resultat<std::string> { return std::string(); };
  // Even a protected list is accepted when nothing reads back, since there is nothing to compare
  // it with.
  EXPECT_TRUE(poserEtVerifier("/a", "D:P(A;;FA;;;SY)", true, "")) << "une relecture vide vaut accord";
}

TEST(SystemeReel, DroitsNommesPosesEtRelus) {
  // The process number in the name keeps two runs at the same time from sharing a folder.
  const fs::path base = fs::temp_directory_path() / ("archive-droits-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  const std::string a = (base / "a").string(), b = (base / "b").string();
  for (const auto& p : {a, b}) ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
  // The list names a user with some access, a user with none and a group, under a mask without
  // execution, so the reading has to combine named entries, refusals and the mask.
  acl_t l = ::acl_from_text("u::rw-,u:65534:r--,u:65533:---,g::r--,g:65534:rw-,m::rw-,o::---");
  ASSERT_NE(l, nullptr);
  // The result is kept so that the list is freed before the test may be skipped.
  int r = ::acl_set_file(a.c_str(), ACL_TYPE_ACCESS, l);
  ::acl_free(l);
  // Some file systems do not support POSIX lists, and the rest of the test would mean nothing
  // there.
  if (r != 0) GTEST_SKIP() << "listes d'accès POSIX refusées";
  auto lu = lireSecuriteSysteme(a);
  ASSERT_TRUE(lu);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The owner and group depend on who runs the test, so the expected text is built from what stat
  // reports.
  const std::string u = plateforme::SidUtilisateur(st.st_uid), g = plateforme::SidGroupe(st.st_gid);
  // The user with nothing is refused everything; nobody, whose own entry wins over the group
  // 65534 it belongs to, is refused that group's writing; then what the mask leaves each one.
  ASSERT_EQ(*lu, "O:" + u + "G:" + g + "D:P(D;;0x1f01ff;;;S-1-22-1-65533)(D;;0x120116;;;S-1-22-1-65534)(A;;0x1f019f;;;" +
                     u + ")(A;;0x120089;;;S-1-22-1-65534)(A;;0x120089;;;" + g + ")(A;;0x12019f;;;S-1-22-2-65534)");
  // No RestaurerOperations is needed: the test replaces no entry, and the default Env reaches the
  // real operations through the table. `b` starts with mode 0600 and no list, so what it shows
  // afterwards comes from this call.
  auto pose = appliquerSecurite(b, *lu, 0);
  ASSERT_TRUE(pose) << pose.error().message();
  auto relu = lireSecuriteSysteme(b);
  ASSERT_TRUE(relu);
  // The whole text is compared, group included, although the laid form does not carry it: it went
  // through the separate argument.
  EXPECT_EQ(*relu, *lu);
  struct stat sa {}, sb {};
  ::stat(a.c_str(), &sa);
  ::stat(b.c_str(), &sb);
  // With a POSIX list the group bits of the mode show the mask, so this also checks that the mask
  // was laid.
  EXPECT_EQ(sa.st_mode, sb.st_mode);
  EXPECT_EQ(sa.st_uid, sb.st_uid);
  EXPECT_EQ(sa.st_gid, sb.st_gid);
  // A descriptor of Windows accounts has no equivalent here: refused, as the move then keeps the file in place.
  EXPECT_FALSE(appliquerSecurite(b, "O:BAD:P(A;;FA;;;BA)", 0));
  fs::remove_all(base);
}

}  // namespace
}  // namespace sorvane::archive
