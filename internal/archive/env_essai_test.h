// The test Env of the archive tests: its file-system operations that tests
// replace are reached through a table, each entry set at start to the real
// system's; it is the default Env of the test program, so that the mover, the
// resume and the manifests use it wherever a test hands them no other.
#pragma once

#include <functional>
#include <string>

#include "archive/operations.h"

namespace sorvane::archive {

struct Operations {
  std::function<Resultat<void>(const std::string& de, const std::string& vers)> Renommer;
  std::function<Resultat<void>(const std::string& chemin)> Effacer;
  std::function<Resultat<std::string>(const std::string& chemin)> Empreinte;
  std::function<Resultat<void>(int fd)> Synchroniser;
  std::function<Resultat<std::string>(const std::string& chemin)> LireSecurite;
  std::function<Resultat<void>(const std::string& chemin, const std::string& sddl, bool protege,
                               const std::string& groupe)>
      PoserSecurite;
};

inline Operations operationsReelles() {
  Env& s = Env::Systeme();
  return Operations{
      [&s](const std::string& de, const std::string& vers) { return s.Renommer(de, vers); },
      [&s](const std::string& c) { return s.Effacer(c); },
      [&s](const std::string& c) { return s.Empreinte(c); },
      [&s](int fd) { return s.Synchroniser(fd); },
      [&s](const std::string& c) { return s.LireSecurite(c); },
      [&s](const std::string& c, const std::string& t, bool p, const std::string& g) {
        return s.PoserSecurite(c, t, p, g);
      },
  };
}

// The table in use; a test saves it, replaces an entry and puts it back.
inline Operations operations = operationsReelles();

class EnvTable : public Env {
 public:
  Resultat<void> Renommer(const std::string& de, const std::string& vers, int, int) override {
    return operations.Renommer(de, vers);
  }
  Resultat<void> Effacer(const std::string& c) override { return operations.Effacer(c); }
  Resultat<std::string> Empreinte(const std::string& c, int, int) override { return operations.Empreinte(c); }
  Resultat<void> Synchroniser(int fd) override { return operations.Synchroniser(fd); }
  Resultat<std::string> LireSecurite(const std::string& c, int) override { return operations.LireSecurite(c); }
  Resultat<void> PoserSecurite(const std::string& c, const std::string& t, bool p, const std::string& g, int) override {
    return operations.PoserSecurite(c, t, p, g);
  }
};

inline EnvTable envTable;
inline Env* const envAvantTable = Env::Installer(&envTable);

}  // namespace sorvane::archive
