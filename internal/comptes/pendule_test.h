// A clock for the tests of sessions and throttling, moved by hand.
#pragma once

#include "comptes/comptes.h"

namespace sorvane::comptes {

// Starts on a whole second, as the index keeps times.
struct Pendule {
  Instant t = Instant(std::chrono::seconds(1'800'000'000));
  Horloge horloge() {
    return [this] { return t; };
  }
};

}  // namespace sorvane::comptes
