// What every fuzz harness of the package shares: the reading of one input
// twice under the shared check. A bounds fault (Defaut) is the reader's
// normal way out of malformed bytes and ends the reading; std::bad_alloc and
// std::length_error are not caught, so that an allocation sized from the
// file shows as a finding instead of being hidden as "corrompu".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "extract/controle.h"

namespace sorvane::extract::fuzz {

[[noreturn]] inline void echec(const std::string& quoi) {
  std::fprintf(stderr, "contrôle d'extrait en échec : %s\n", quoi.c_str());
  std::abort();
}

// What `lire()` gives, or nothing when it ends on Defaut.
template <class Lire>
auto essayer(Lire&& lire) -> std::optional<decltype(lire())> {
  try {
    return lire();
  } catch (const Defaut&) {
    return std::nullopt;
  }
}

// Reads twice: both readings must end alike and give a sound extract.
template <class Lire>
void verifier(Lire&& lire, int limite) {
  const auto a = essayer(lire);
  const auto b = essayer(lire);
  if (a.has_value() != b.has_value() || (a && !memeExtrait(*a, *b))) echec("deux lectures différentes");
  if (!a) return;
  if (const std::string d = defautExtrait(*a, limite); !d.empty()) echec(d);
}

// Runs `faire()` as a harness of a reader ground without an extract: only a
// sanitizer or an uncaught fault can fail it.
template <class Faire>
void parcourir(Faire&& faire) {
  try {
    faire();
  } catch (const Defaut&) {
  }
}

}  // namespace sorvane::extract::fuzz
