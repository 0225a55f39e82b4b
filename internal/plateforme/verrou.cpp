#include "plateforme/verrou.h"

#include <cerrno>
#include <fcntl.h>

namespace sorvane::plateforme {

namespace {

// Applies one OFD lock request, retrying when a signal interrupts it.
int poser(int fd, short type, off_t position, off_t longueur) {
  struct flock f {};
  f.l_type = type;
  f.l_whence = SEEK_SET;
  f.l_start = position;
  f.l_len = longueur;
  f.l_pid = 0;  // required by OFD locks
  int r;
  do r = ::fcntl(fd, F_OFD_SETLK, &f);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace

Resultat<bool> VerrouillerOctets(int fd, off_t position, off_t longueur) {
  int e = poser(fd, F_WRLCK, position, longueur);
  if (e == 0) return true;
  if (e == EAGAIN || e == EACCES) return false;
  return echecSysteme(e, "fcntl F_OFD_SETLK");
}

Resultat<void> DeverrouillerOctets(int fd, off_t position, off_t longueur) {
  int e = poser(fd, F_UNLCK, position, longueur);
  if (e != 0) return echecSysteme(e, "fcntl F_OFD_SETLK");
  return {};
}

}  // namespace sorvane::plateforme
