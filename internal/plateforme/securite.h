// Security descriptors of files and folders in Windows form: owner, group and
// the POSIX access list (with the default list as inherit-only entries) read as
// access entries and SDDL text, users as "S-1-22-1-<uid>", groups as
// "S-1-22-2-<gid>", other users as "S-1-1-0"; the same entries laid back on a
// file; and the account names behind them.
//
// Windows adds up the allowances of every entry that names a user, POSIX gives
// a named user or group only its own entry. So that a user whom the list gives
// less than "other" (or, for a named user, the groups) is never shown that
// access, such an entry also yields a refusal of what it lacks, placed before
// every allowance; an entry that gives nothing is a refusal of everything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
// The same of a file already open as a descriptor (not a path-only one);
// `chemin` names it in errors.
Resultat<Securite> LireSecurite(int fd, const std::string& chemin);

// The descriptor as SDDL text: "O:<sid>G:<sid>D:P(D;;0x1f01ff;;;<sid>)(A;;0x1200a9;;;<sid>)...".
// The list is marked protected ("P"): a POSIX list inherits nothing once the
// file exists.
std::string EnSDDL(const Securite& s);

// One access entry read back from its SDDL text ("A;OICIIO;0x1200a9;;;S-1-1-0"):
// types A and D, flags OI, CI, NP, IO and ID, rights in hexadecimal or as
// letter codes (FA, FR, GR...), the account as a SID or "WD" for everyone.
Resultat<EntreeAcces> LireEntree(std::string_view texte);

// Lays a descriptor on a path, the inverse of LireSecurite: owner and group
// with fchownat (a refusal, for want of CAP_CHOWN, is not an error: the file
// keeps the owner or group the system gave it), then the access list made
// from the entries (read, write and execute bits of each account's
// allowances minus its refusals; the owner's entry goes to the file's owner
// class, the group's to its group class, "everyone" to other users, every other
// account to a named entry; the mask recomputed), and on a folder the default
// list from the inherit-only entries. An empty owner or group leaves it as it
// is. When the group cannot be given, the recorded group's entry becomes a
// named group entry, so that its members keep their access. A final link is
// refused; accounts without a POSIX equivalent are errors.
Resultat<void> PoserSecurite(const std::string& chemin, const Securite& s);
// The same on a file already open as a descriptor; `chemin` names it in errors.
Resultat<void> PoserSecurite(int fd, const std::string& chemin, const Securite& s);

// The account name of a SID: the user's or group's name, "Tout le monde" for
// S-1-1-0, the SID itself when it names no known account. Answers are kept
// for the life of the process.
std::string NomDuSID(const std::string& sid);

}  // namespace sorvane::plateforme
