#include "plateforme/plateforme.h"

#include <cerrno>
#include <unistd.h>

namespace sorvane::plateforme {

int Descripteur::fermer() {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

}  // namespace sorvane::plateforme
