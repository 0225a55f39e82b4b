// Security descriptors of files and folders in Windows form: owner, group and
// the POSIX access list (with the default list as inherit-only entries) read as
// access entries and SDDL text, users as "S-1-22-1-<uid>", groups as
// "S-1-22-2-<gid>", other users as "S-1-1-0"; and the account names behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

// Access-mask bits of the Windows file rights that the entries use.
inline constexpr std::uint32_t kLectureDonnees = 0x1;      // FILE_READ_DATA
inline constexpr std::uint32_t kEcritureDonnees = 0x2;     // FILE_WRITE_DATA
inline constexpr std::uint32_t kSuppression = 0x10000;     // DELETE
inline constexpr std::uint8_t kHeriteSeulement = 0x08;     // INHERIT_ONLY_ACE
inline constexpr std::uint8_t kHerite = 0x10;              // INHERITED_ACE

// One access entry: type 0 allows, 1 denies; flags and mask as Windows has them.
struct EntreeAcces {
  std::uint8_t type = 0;
  std::uint8_t drapeaux = 0;
  std::uint32_t masque = 0;
  std::string sid;
};

// What a file's descriptor holds.
struct Securite {
  std::string proprietaire;  // SID of the owner
  std::string groupe;        // SID of the group
  std::vector<EntreeAcces> entrees;
};

// The SID of a user id and of a group id.
std::string SidUtilisateur(std::uint32_t uid);
std::string SidGroupe(std::uint32_t gid);

// Reads owner, group, mode and access lists of a path (a final link is not followed).
Resultat<Securite> LireSecurite(const std::string& chemin);

// The descriptor as SDDL text: "O:<sid>G:<sid>D:(A;;0x1f01ff;;;<sid>)...".
std::string EnSDDL(const Securite& s);

// The account name of a SID: the user's or group's name, "Tout le monde" for
// S-1-1-0, the SID itself when it names no known account. Answers are kept
// for the life of the process.
std::string NomDuSID(const std::string& sid);

}  // namespace sorvane::plateforme
