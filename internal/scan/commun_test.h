// What the package's tests share: a fresh folder per test and small file makers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sorvane::scan {

// A temporary folder per test, removed afterwards.
class DossierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    racine_ = std::filesystem::temp_directory_path() /
              ("scan-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(racine_);
    std::filesystem::create_directories(racine_);
  }
  void TearDown() override { std::filesystem::remove_all(racine_); }

  // Writes a file of `taille` bytes at a path relative to the root, with its folders.
  std::string fichier(const std::string& relatif, std::size_t taille = 1) {
    auto p = racine_ / relatif;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(taille, 'x');
    return p.string();
  }

  std::filesystem::path racine_;
};

}  // namespace sorvane::scan
