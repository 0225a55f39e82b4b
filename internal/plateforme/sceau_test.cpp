// Sealed secrets: what one opening of the key file seals, another opens; a
// damaged text or another key opens as empty; the key file is made once, 0600.
#include "plateforme/sceau.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace sorvane::plateforme {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty folder, so key files made by one test are never found by another;
// the tests name files inside it through chemin().
class SceauTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's folder.
    dossier_ = fs::temp_directory_path() /
               ("plateforme-sceau-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run that had the same process id would bring an old key with it.
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
  }
  void TearDown() override { fs::remove_all(dossier_); }
  std::string chemin(const char* nom) const { return (dossier_ / nom).string(); }
  fs::path dossier_;
};

TEST_F(SceauTest, UnAutreProcessusOuvreCeQuiEstScelle) {
  auto a = Sceau::Ouvrir(chemin("cle"));
  ASSERT_TRUE(a) << a.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(chemin("cle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(dossier_), fs::directory_iterator{}), 1) << "nom temporaire resté";

  // The explicit length keeps the zero byte inside the text, where a plain C string would stop; 18
  // clear bytes give 12 + 18 + 16 = 46 sealed ones.
  const std::string clair = std::string("mot de passe \xc3\xa9\0 fin", 18);
  auto s1 = a->Sceller(clair);
  auto s2 = a->Sceller(clair);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 12 + clair.size() + 16);
  EXPECT_NE(s1->substr(0, 12), s2->substr(0, 12)) << "un nonce neuf à chaque écriture";
  EXPECT_EQ(s1->find("mot de passe"), std::string::npos);

  auto b = Sceau::Ouvrir(chemin("cle"));  // the same key file, read back
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Desceller(*s1), clair);
  EXPECT_EQ(b->Desceller(*s2), clair);
  auto vide = a->Sceller("");
  ASSERT_TRUE(vide);
  EXPECT_EQ(b->Desceller(*vide), "");
}

TEST_F(SceauTest, TexteAbimeOuAutreCleDonneVide) {
  auto a = Sceau::Ouvrir(chemin("cle"));
  auto autre = Sceau::Ouvrir(chemin("autre"));
  ASSERT_TRUE(a && autre);
  auto s = a->Sceller("secret");
  ASSERT_TRUE(s);
  EXPECT_EQ(autre->Desceller(*s), "");
  // One flipped bit in each part: byte 0 is in the nonce, byte 12 starts the cipher text, and the
  // last byte (33 for "secret") ends the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, s->size() - 1}) {
    std::string abime = *s;
    abime[i] ^= 1;
    EXPECT_EQ(a->Desceller(abime), "") << "octet " << i;
  }
  // 27 bytes is one short of the smallest sealed text, 12 of nonce plus 16 of tag.
  EXPECT_EQ(a->Desceller(s->substr(0, 27)), "");
  EXPECT_EQ(a->Desceller(""), "");
}

TEST_F(SceauTest, CreationsSimultaneesGardentUneCle) {
  constexpr int kFils = 8;
  // Optional slots, because Sceau has no public default constructor; each thread fills only its
  // own, so no lock is needed.
  std::vector<std::optional<Sceau>> sceaux(kFils);
  {
    std::barrier depart(kFils);
    // Declared after the barrier, so the threads are joined before it is destroyed, and before the
    // slots are read below.
    std::vector<std::jthread> fils;
    for (int i = 0; i < kFils; ++i)
      fils.emplace_back([&, i] {
        // Holds every thread until all eight are ready, so that their openings compete to create
        // the key.
        depart.arrive_and_wait();
        auto s = Sceau::Ouvrir(chemin("cle"));
        if (s) sceaux[i].emplace(std::move(*s));
      });
  }
  auto s = sceaux[0]->Sceller("un");
  ASSERT_TRUE(s);
  // A text sealed by the first opens under all eight only if they hold the same key.
  for (int i = 0; i < kFils; ++i) {
    ASSERT_TRUE(sceaux[i]) << i;
    EXPECT_EQ(sceaux[i]->Desceller(*s), "un") << i;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dossier_), fs::directory_iterator{}), 1);
}

TEST_F(SceauTest, CleIllisibleRefusee) {
  { FILE* f = std::fopen(chemin("courte").c_str(), "w"); std::fputs("abc", f); std::fclose(f); }
  auto r = Sceau::Ouvrir(chemin("courte"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("32 octets"), std::string::npos);
  // The link's target does not exist: opening must fail without creating a key there.
  fs::create_symlink(chemin("ailleurs"), chemin("lien"));
  EXPECT_FALSE(Sceau::Ouvrir(chemin("lien")));
  EXPECT_FALSE(fs::exists(chemin("ailleurs")));
  EXPECT_FALSE(Sceau::Ouvrir((dossier_ / "absent" / "cle").string()));
}

}  // namespace
}  // namespace sorvane::plateforme
