// Where a test program finds the built program it runs and the source folder's
// fixtures, learnt at run time so that no path of the checkout or of the build
// folder is compiled in (a build in another folder then reuses the compiler
// cache). Included ahead of every test source by the build.
//
// SORVANE_PROGRAMME and SORVANE_SOURCE in the environment win; without them
// (a test program run by hand) the build folder is the nearest parent of the
// test program holding CMakeCache.txt, which names the source folder.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace sorvane_essai {

// The build folder this test program was built in, or "" when none is found.
inline std::string dossierConstruction() {
  char tampon[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", tampon, sizeof tampon - 1);
  if (n <= 0) return {};
  std::string dossier(tampon, static_cast<std::size_t>(n));
  for (auto fin = dossier.rfind('/'); fin != std::string::npos && fin > 0; fin = dossier.rfind('/')) {
    dossier.resize(fin);
    if (::access((dossier + "/CMakeCache.txt").c_str(), R_OK) == 0) return dossier;
  }
  return {};
}

// The value of `cle` in the build folder's CMakeCache.txt ("CLE:TYPE=valeur").
inline std::string valeurCache(const std::string& construction, const std::string& cle) {
  std::ifstream f(construction + "/CMakeCache.txt");
  for (std::string ligne; std::getline(f, ligne);) {
    if (ligne.compare(0, cle.size() + 1, cle + ":") != 0) continue;
    if (auto egal = ligne.find('='); egal != std::string::npos) return ligne.substr(egal + 1);
  }
  return {};
}

// The environment's value of `variable`, else `deduit()`.
template <typename F>
inline std::string chemin(const char* variable, F deduit) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0' ? std::string(v) : deduit();
}

inline const char* programme() {
  static const std::string valeur = chemin("SORVANE_PROGRAMME", [] {
    const std::string construction = dossierConstruction();
    return construction.empty() ? std::string("sorvane") : construction + "/sorvane";
  });
  return valeur.c_str();
}

inline const char* source() {
  static const std::string valeur = chemin("SORVANE_SOURCE", [] {
    const std::string construction = dossierConstruction();
    return construction.empty() ? std::string(".") : valeurCache(construction, "CMAKE_HOME_DIRECTORY");
  });
  return valeur.c_str();
}

}  // namespace sorvane_essai

#define SORVANE_PROGRAMME (::sorvane_essai::programme())
#define SORVANE_SOURCE (::sorvane_essai::source())
