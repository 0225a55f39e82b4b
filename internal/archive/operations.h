// The file-system seam of the mover, the resume and the manifests: one object
// through which every call that changes a file or a folder, or flushes one to
// disk, is made. The default is the real system; a test hands the mover its
// own object to make a rename, an erase, a read-back, a flush or a rights
// operation fail, or to forget what was not flushed when it simulates a crash.
// The lot runs call it from a few threads at once.
#pragma once

#include <string>
#include <sys/types.h>

#include "erreur/erreur.h"

namespace sorvane::archive {

class Env {
 public:
  virtual ~Env();

  // The same-volume rename, never replacing the target (renommerSansEcraser);
  // with `dDe` and `dVers`, the folders open as descriptors that hold `de` and
  // `vers`, each is named there by its last name, not walked to from "/".
  virtual Resultat<void> Renommer(const std::string& de, const std::string& vers, int dDe = -1, int dVers = -1);
  // The erase of an original (unlink).
  virtual Resultat<void> Effacer(const std::string& chemin);
  // The hash that reads a copy back (empreinte); with `dossier`, the folder
  // open as a descriptor that holds it, the copy is opened there by its name;
  // with `fd`, the copy already open for reading is read from its start.
  virtual Resultat<std::string> Empreinte(const std::string& chemin, int dossier = -1, int fd = -1);
  // Flushes an open file, data and metadata (fsync): manifests, single copies.
  virtual Resultat<void> Synchroniser(int fd);
  // Flushes every file and folder of the volume that holds the open file
  // (syncfs): one call for a whole group of copies.
  virtual Resultat<void> SynchroniserVolume(int fd);
  // Flushes a folder open as a descriptor (fsync).
  virtual Resultat<void> SynchroniserDossier(int fd);
  // The reading of a file's descriptor as SDDL (lireSecuriteSysteme); with
  // `fd`, the file already open as a descriptor (`chemin` names it in errors).
  virtual Resultat<std::string> LireSecurite(const std::string& chemin, int fd = -1);
  // The laying of a descriptor (poserSecuriteSysteme): path, SDDL text,
  // protected flag and the owning group's SID ("" to leave the group); with
  // `fd`, laid on the file already open as that descriptor.
  virtual Resultat<void> PoserSecurite(const std::string& chemin, const std::string& sddl, bool protege,
                                       const std::string& groupe, int fd = -1);

  // The descriptor-based calls, with the system's conventions (-1 and errno).
  // openat with O_CREAT: a new file in a folder open as `dossier`.
  virtual int CreerA(int dossier, const char* nom, int drapeaux, mode_t mode);
  // mkdirat.
  virtual int CreerDossierA(int dossier, const char* nom, mode_t mode);
  // write.
  virtual ssize_t Ecrire(int fd, const void* octets, std::size_t n);
  // renameat2 with RENAME_NOREPLACE.
  virtual int RenommerA(int dDe, const char* de, int dVers, const char* vers);
  // linkat without flags (the no-replace rename where renameat2 lacks it).
  virtual int LierA(int dDe, const char* de, int dVers, const char* vers);
  // unlinkat without flags.
  virtual int RetirerA(int dossier, const char* nom);

  // The object used when a caller hands none: the real system unless a test
  // installed its own (EnvInstalle).
  static Env& Defaut();
  // The real system.
  static Env& Systeme();
  // Installs `e` as the default (nullptr: the real system again); gives the previous one.
  static Env* Installer(Env* e);
};

// The object handed, or the default one.
inline Env& envDe(Env* e) { return e ? *e : Env::Defaut(); }

}  // namespace sorvane::archive
