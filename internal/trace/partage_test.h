// What the tracking and analysis tests share: a share folder and an index made
// under the build folder (user extended attributes may be missing in /tmp),
// files written with chosen times, and single values read back from the index.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/store.h"

namespace sorvane::trace {

class PartageEssai : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = std::filesystem::current_path() /
            (std::string(info->test_suite_name()) + "-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "partage");
    racine = (base_ / "partage").string();
    cheminIndex = (base_ / "index.db").string();
    auto s = store::Ouvrir(cheminIndex);
    ASSERT_TRUE(s) << s.error().message();
    index = std::move(*s);
  }
  void TearDown() override {
    index.reset();
    std::filesystem::remove_all(base_);
  }

  // Writes a file under the share with its content and its modification and access times.
  void ecrire(const std::string& rel, const std::string& contenu, std::int64_t modifie = 1'600'000'000,
              std::int64_t accede = 1'600'000'000) {
    std::filesystem::path p = std::filesystem::path(racine) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenu;
    struct timespec t[2] = {{accede, 0}, {modifie, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }

  // The single value of a query, as text ("<aucune>" without a row).
  std::string valeur(const std::string& sql) {
    auto a = index->DB();
    auto st = a.preparer(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return "<erreur>";
    auto r = st->suivante();
    return r && *r ? st->texte(0) : "<aucune>";
  }

  std::filesystem::path base_;
  std::string racine, cheminIndex;
  std::unique_ptr<store::Store> index;
};

}  // namespace sorvane::trace
