// Reading and writing whole files in the archive tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sorvane::archive {

// The whole content of a file, empty when it cannot be read.
inline std::string lire(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes a file and its missing folders.
inline void ecrire(const std::string& p, const std::string& contenu) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << contenu;
}

}  // namespace sorvane::archive
