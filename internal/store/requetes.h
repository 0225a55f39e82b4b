// The package's own small query helpers, shared by its files: a statement run
// with its values, the rows it changed, and the single integer of a query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "store/connexion.h"
#include "store/noyau.h"

namespace sorvane::store {

// What a batch of files whose commit failed is called in the error: "enregistrement de /a.txt",
// or "enregistrement de /a.txt et des 9 fichiers suivants".
std::string enregistrementDe(const std::vector<model::Fichier>& fichiers);

// The file columns with an empty text in place of the extract.
const std::string& colonnesSansExtrait();

// Runs one statement with its values on an access.
template <class... A>
Resultat<void> executerSur(const Acces& a, std::string_view sql, const A&... valeurs) {
  auto st = a.preparer(sql);
  if (!st) return std::unexpected(st.error());
  st->lier(valeurs...);
  return st->executer();
}

// Runs one statement with its values; gives the rows changed.
template <class... A>
Resultat<std::int64_t> executer(const Acces& a, std::string_view sql, const A&... valeurs) {
  if (auto r = executerSur(a, sql, valeurs...); !r) return std::unexpected(r.error());
  return a.changements();
}

// The single integer of a query (0 when no row).
template <class... A>
Resultat<std::int64_t> entierSur(const Acces& a, std::string_view sql, const A&... valeurs) {
  auto st = a.preparer(sql);
  if (!st) return std::unexpected(st.error());
  st->lier(valeurs...);
  auto l = st->suivante();
  if (!l) return std::unexpected(l.error());
  return *l ? st->entier(0) : 0;
}

// Binds the values in order from position `depuis` on.
inline void lierValeurs(Instruction& st, const std::vector<ValeurSql>& valeurs, int depuis = 1) {
  int i = depuis;
  for (const auto& v : valeurs) std::visit([&](const auto& x) { st.lierUn(i++, x); }, v);
}

// The text that keys a statement and its values in a cache: each value
// tagged with its kind and, for a text, its length, so that no two differ
// only in where one value ends.
inline std::string cleRequete(const std::string& sql, const std::vector<ValeurSql>& valeurs) {
  std::string cle = sql;
  for (const auto& v : valeurs) {
    if (const auto* t = std::get_if<std::string>(&v)) {
      cle += "\x1fs" + std::to_string(t->size()) + ":" + *t;
    } else {
      cle += "\x1fi" + std::to_string(std::get<std::int64_t>(v));
    }
  }
  return cle;
}

}  // namespace sorvane::store
