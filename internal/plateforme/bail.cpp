#include "plateforme/bail.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>

namespace sorvane::plateforme {

namespace {

// The descriptor holding each place's lease (-1: free) and whether it was broken.
std::atomic<int> gFd[kBauxMax];
std::atomic<bool> gRompu[kBauxMax];
std::once_flag gInstalle;
int gSignal = 0;

void surRupture(int, siginfo_t* info, void*) {
  if (!info) return;
  const int fd = info->si_fd;
  for (std::size_t i = 0; i < kBauxMax; ++i) {
    if (gFd[i].load() != fd) continue;
    // Marked before it is let go, so that the writer, once on its way, finds it
    // marked; fcntl is async-signal-safe and the writer goes on at once.
    gRompu[i].store(true);
    const int e = errno;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = e;
  }
}

void installer() {
  for (std::size_t i = 0; i < kBauxMax; ++i) {
    gFd[i].store(-1);
    gRompu[i].store(false);
  }
  struct sigaction sa {};
  sa.sa_sigaction = surRupture;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  const int s = SIGRTMIN + 4;
  if (::sigaction(s, &sa, nullptr) == 0) gSignal = s;
}

}  // namespace

Bail::Bail(int fd) {
  std::call_once(gInstalle, installer);
  if (gSignal == 0) {
    erreur_ = ENOSYS;
    return;
  }
  for (std::size_t i = 0; i < kBauxMax && place_ < 0; ++i) {
    int libre = -1;
    if (gFd[i].compare_exchange_strong(libre, fd)) place_ = static_cast<int>(i);
  }
  if (place_ < 0) {
    erreur_ = ENOLCK;
    return;
  }
  gRompu[place_].store(false);
  if (::fcntl(fd, F_SETSIG, gSignal) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    erreur_ = errno;
    etat_ = erreur_ == EAGAIN || erreur_ == EBUSY ? Etat::occupe : Etat::impossible;
    gFd[place_].store(-1);
    place_ = -1;
    return;
  }
  fd_ = fd;
  etat_ = Etat::tenu;
}

Bail::~Bail() { lacher(); }

bool Bail::rompu() const { return rompu_ || (place_ >= 0 && gRompu[place_].load()); }

void Bail::lacher() {
  if (place_ < 0) return;
  rompu_ = gRompu[place_].load();
  if (!rompu_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  gFd[place_].store(-1);
  place_ = -1;
}

void Bail::oublier() {
  if (place_ < 0) return;
  rompu_ = gRompu[place_].load();
  gFd[place_].store(-1);
  place_ = -1;
}

}  // namespace sorvane::plateforme
