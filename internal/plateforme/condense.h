// The SHA-256 digest of OpenSSL, fetched from its provider once for the process:
// asking for it by name at each digest's start costs more than hashing a small file.
#pragma once

#include <openssl/evp.h>

namespace sorvane::plateforme {

// SHA-256 as fetched once (the built-in one when the provider gives none).
const EVP_MD* Sha256();

}  // namespace sorvane::plateforme
