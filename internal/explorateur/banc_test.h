// What the file manager's entry tests share: a data folder of their own as
// $XDG_DATA_HOME, a file read whole, an entry's line, and desktop-file-validate.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace sorvane::explorateur::essai {

namespace fs = std::filesystem;

inline std::string lireTout(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// The line of the entry that starts with `cle` and "=", without them.
inline std::string ligne(const std::string& contenu, const std::string& cle) {
  std::istringstream in(contenu);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(cle + "=")) return l.substr(cle.size() + 1);
  return "(absente)";
}

// desktop-file-validate's verdict on the text: empty when it accepts it; skipped
// (nullopt) when the tool is missing.
inline std::optional<std::string> valider(const std::string& contenu, const fs::path& dossier) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path f = dossier / "essai.desktop", sortie = dossier / "verdict";
  { std::ofstream(f, std::ios::binary) << contenu; }
  const std::string commande = "desktop-file-validate '" + f.string() + "' > '" + sortie.string() + "' 2>&1";
  const int code = std::system(commande.c_str());
  std::string verdict = lireTout(sortie);
  if (code != 0 && verdict.empty()) verdict = "code " + std::to_string(code);
  return verdict;
}

class Menu : public testing::Test {
 protected:
  void SetUp() override {
    dossier_ = fs::temp_directory_path() / ("sorvane-menu-" + std::to_string(::getpid()));
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    if (const char* x = std::getenv("XDG_DATA_HOME")) ancien_ = x;
    ::setenv("XDG_DATA_HOME", (dossier_ / "donnees").c_str(), 1);
  }
  void TearDown() override {
    if (ancien_) ::setenv("XDG_DATA_HOME", ancien_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(dossier_);
  }
  fs::path dossier_;
  std::optional<std::string> ancien_;
};

}  // namespace sorvane::explorateur::essai
