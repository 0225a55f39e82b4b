// What the tests of intents, lots and the test copy share: rows written straight
// into the tables, so that each case states exactly the files it starts from.
#pragma once

#include <fmt/format.h>

#include "store/commun_test.h"

namespace sorvane::store {

// One file row; the columns not given take their defaults.
struct Ligne {
  std::string chemin = "";
  std::string decision = "";
  std::int64_t taille = 10;
  std::int64_t lot = 0;
  std::string etat = "qualifie";
  int sensible = 0;
  std::int64_t modifie = 2000000000;
  int extractible = 1;
  std::string lecture = "";
};

// The folder of a path written with "/".
inline std::string dossierDe(const std::string& chemin) {
  auto i = chemin.rfind('/');
  return i == 0 ? std::string("/") : chemin.substr(0, i);
}

// Inserts a file row and gives its id.
inline std::int64_t ajouter(const Store& s, const Ligne& l) {
  auto a = s.DB();
  auto st = a.preparer(
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, decision, "
      "motif, etiquette, lot_id, sensible, extractible, lecture) "
      "VALUES (?, ?, ?, '.txt', ?, ?, 0, 0, ?, ?, 'parce que', 'facture', ?, ?, ?, ?)");
  EXPECT_TRUE(st);
  st->lier(l.chemin, dossierDe(l.chemin), l.chemin.substr(l.chemin.rfind('/') + 1), l.taille, l.modifie, l.etat,
           l.decision, l.lot, l.sensible, l.extractible, l.lecture);
  auto r = st->executer();
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return a.dernierId();
}

// Runs a statement on the handle's connection, failing the test on error.
inline void executerSql(const Store& s, const std::string& sql) {
  auto r = s.DB().executer(sql);
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace sorvane::store
