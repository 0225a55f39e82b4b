// Byte-range locks on open file descriptions (OFD locks): held by one open of
// a file, released when that open is closed or its process ends, and never
// dropped by another close in the same process as classic POSIX locks are.
#pragma once

#include <sys/types.h>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

// Tries to lock `longueur` bytes at `position` exclusively without waiting:
// true when obtained, false when another open of the file holds them.
Resultat<bool> VerrouillerOctets(int fd, off_t position, off_t longueur);

// Locks `longueur` bytes at `position` in shared mode, waiting while another
// open holds them exclusively. On an open that holds them exclusively, turns
// that lock into a shared one.
Resultat<void> PartagerOctets(int fd, off_t position, off_t longueur);

// True when another open of the file holds a lock on any of those bytes; looks
// without taking anything (F_OFD_GETLK).
Resultat<bool> OctetsTenus(int fd, off_t position, off_t longueur);

// Unlocks the bytes that VerrouillerOctets or PartagerOctets locked on the same open.
Resultat<void> DeverrouillerOctets(int fd, off_t position, off_t longueur);

}  // namespace sorvane::plateforme
