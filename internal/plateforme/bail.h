// A read lease on an open file (fcntl F_SETLEASE F_RDLCK): it cannot be taken
// while anyone holds the file open for writing, and the system breaks it when
// someone opens the file for writing or truncates it. The break is signalled
// with a real-time signal of our own (the default SIGIO would end the
// process); its handler lets the lease go at once, so that the other program
// is never kept waiting, and marks it broken. At most kBauxMax leases are held
// at once in the process.
#pragma once

#include <cstddef>

namespace sorvane::plateforme {

inline constexpr std::size_t kBauxMax = 1024;

class Bail {
 public:
  enum class Etat {
    tenu,         // held: nobody writes to the file
    occupe,       // someone holds the file open for writing (EAGAIN)
    impossible,   // not offered here: another owner without CAP_LEASE, a file system without leases, no free place
  };

  Bail() = default;
  // Tries to take the lease on `fd`, which must be open read-only and stay
  // open while the lease lives.
  explicit Bail(int fd);
  ~Bail();
  Bail(const Bail&) = delete;
  Bail& operator=(const Bail&) = delete;

  Etat etat() const { return etat_; }
  // The errno that refused the lease (impossible or occupe), 0 otherwise.
  int erreur() const { return erreur_; }
  // True when the lease was taken and someone has since opened the file for writing.
  bool rompu() const;
  // Lets the lease go (also done by the destructor).
  void lacher();
  // For a descriptor closed right after: its closing lets the lease go, so
  // only the lease's place is given back (no call to the system).
  void oublier();

 private:
  Etat etat_ = Etat::impossible;
  int erreur_ = 0;
  int place_ = -1;
  int fd_ = -1;
  bool rompu_ = false;
};

}  // namespace sorvane::plateforme
