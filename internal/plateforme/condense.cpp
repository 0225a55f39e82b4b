/*
 * Lends callers one shared digest object, which they must not free.
 */
#include "plateforme/condense.h"

namespace sorvane::plateforme {

const EVP_MD* Sha256() {
  // Concurrent first calls wait for this one initialisation.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

}  // namespace sorvane::plateforme
