#include "archive/archive.h"

namespace sorvane::archive {

// The destructors are defined here so that each interface has one home for its vtable.
Suivi::~Suivi() = default;
SondeTest::~SondeTest() = default;
Journaliseur::~Journaliseur() = default;

}  // namespace sorvane::archive
