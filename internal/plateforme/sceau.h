// Secrets kept at rest for the user who owns them: AES-256-GCM under a key of
// 32 random bytes held in an owner-only (0600) file, made on first use. Every
// process of that user that reads the key file opens what another sealed; a
// copy of the sealed bytes alone opens nothing.
#pragma once

#include <string>
#include <string_view>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

class Sceau {
 public:
  // The key of the file at `cheminCle`, made when the file is missing: written
  // whole under a temporary name, then linked into place without replacing, so
  // that two processes making it at once both end up with the one that won.
  static Resultat<Sceau> Ouvrir(const std::string& cheminCle);

  // A fresh 12-byte nonce, the cipher text and its 16-byte tag, in that order.
  Resultat<std::string> Sceller(std::string_view clair) const;
  // The clear bytes; empty when the tag does not check (damaged, or sealed
  // under another key) or the text is too short.
  std::string Desceller(std::string_view scelle) const;

 private:
  explicit Sceau(std::string cle) : cle_(std::move(cle)) {}
  std::string cle_;  // 32 bytes
};

}  // namespace sorvane::plateforme
