// The operating-system layer: the Linux mechanisms that stand in for the
// Windows facilities the program relies on (file handles, locks, tokens,
// rights, shares, services). Beside this header: verrou.h (byte-range locks),
// acces.h (owner-only folders), systeme.h (host and user names).
#pragma once

#include <string_view>
#include <utility>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

// An owned file descriptor, closed when it goes out of scope.
class Descripteur {
 public:
  Descripteur() = default;
  explicit Descripteur(int fd) : fd_(fd) {}
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  Descripteur(Descripteur&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descripteur& operator=(Descripteur&& o) noexcept {
    if (this != &o) {
      fermer();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Descripteur() { fermer(); }

  int fd() const { return fd_; }
  bool valide() const { return fd_ >= 0; }
  int liberer() { return std::exchange(fd_, -1); }
  // Closes now; returns the errno of close, 0 when it went well.
  int fermer();

 private:
  int fd_ = -1;
};

// Fails with EINVAL when a path holds a NUL character: a system call would
// silently cut it there and reach another file.
Resultat<void> VerifierChemin(std::string_view chemin);

}  // namespace sorvane::plateforme
