// The mover's replaceable operations: package-level slots, each set at start
// to the real operation, through which tests make a rename, an erase, a
// read-back, a flush or a rights operation fail.
#pragma once

#include <functional>
#include <string>

#include "erreur/erreur.h"

namespace sorvane::archive {

struct Operations {
  // The same-volume rename, never replacing the target (renommerSansEcraser).
  std::function<Resultat<void>(const std::string& de, const std::string& vers)> Renommer;
  // The erase of an original (unlink).
  std::function<Resultat<void>(const std::string& chemin)> Effacer;
  // The hash that reads a copy back (empreinte).
  std::function<Resultat<std::string>(const std::string& chemin)> Empreinte;
  // The flush of an open file, used by the manifests (fsync).
  std::function<Resultat<void>(int fd)> Synchroniser;
  // The reading of a file's descriptor as SDDL (lireSecuriteSysteme).
  std::function<Resultat<std::string>(const std::string& chemin)> LireSecurite;
  // The laying of a descriptor (poserSecuriteSysteme): path, SDDL text,
  // protected flag and the owning group's SID ("" to leave the group).
  std::function<Resultat<void>(const std::string& chemin, const std::string& sddl, bool protege,
                               const std::string& groupe)>
      PoserSecurite;
};

// The slots in use; a test saves them, replaces one and puts them back.
extern Operations operations;

// The real operations, as the slots hold them at start.
Operations operationsReelles();

}  // namespace sorvane::archive
