/*
 * Takes, shares, tests and releases byte ranges through fcntl's OFD commands. Changes go through
 * one helper that returns an error number, which each public function turns into its result; the
 * test calls fcntl itself because it needs the structure the kernel fills in.
 */
#include "plateforme/verrou.h"

#include <cerrno>
#include <fcntl.h>

namespace sorvane::plateforme {

namespace {

// The description of one OFD lock request.
struct flock demande(short type, off_t position, off_t longueur) {
  struct flock f {};
  f.l_type = type;
  f.l_whence = SEEK_SET;
  f.l_start = position;
  f.l_len = longueur;
  f.l_pid = 0;  // required by OFD locks
  return f;
}

// Applies one OFD lock request, retrying when a signal interrupts it.
int poser(int fd, short type, off_t position, off_t longueur, int commande = F_OFD_SETLK) {
  struct flock f = demande(type, position, longueur);
  int r;
  do r = ::fcntl(fd, commande, &f);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace

Resultat<bool> VerrouillerOctets(int fd, off_t position, off_t longueur) {
  int e = poser(fd, F_WRLCK, position, longueur);
  if (e == 0) return true;
  // Either number means a conflicting lock, which is an answer and not a failure.
  if (e == EAGAIN || e == EACCES) return false;
  return echecSysteme(e, "fcntl F_OFD_SETLK");
}

Resultat<void> PartagerOctets(int fd, off_t position, off_t longueur) {
  if (int e = poser(fd, F_RDLCK, position, longueur, F_OFD_SETLKW); e != 0)
    return echecSysteme(e, "fcntl F_OFD_SETLKW");
  return {};
}

Resultat<bool> OctetsTenus(int fd, off_t position, off_t longueur) {
  struct flock f = demande(F_WRLCK, position, longueur);
  // Probing with a write lock makes shared holders count as well as exclusive ones. The kernel
  // overwrites f with a conflicting lock, or sets l_type to F_UNLCK if there is none.
  if (::fcntl(fd, F_OFD_GETLK, &f) != 0) return echecSysteme(errno, "fcntl F_OFD_GETLK");
  return f.l_type != F_UNLCK;
}

Resultat<void> DeverrouillerOctets(int fd, off_t position, off_t longueur) {
  int e = poser(fd, F_UNLCK, position, longueur);
  if (e != 0) return echecSysteme(e, "fcntl F_OFD_SETLK");
  return {};
}

}  // namespace sorvane::plateforme
