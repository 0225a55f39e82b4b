// Path forms: one canonical form for every path (so that a typed root, a link,
// a mounted share of this machine and the local folder behind it compare
// equal), its comparison key, and the Windows long-path forms as text rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::canon {

// One disk share of this machine: its name and the local folder it publishes.
struct Partage {
  std::string Nom;
  std::string Chemin;
};

// The lexical cleaning of a POSIX path: repeated "/" folded, "." dropped, ".."
// applied, no trailing "/" but for the root; an empty path gives ".".
std::string Nettoyer(std::string_view chemin);

// The canonical absolute form of a path: made absolute, its deepest ancestor
// that exists as written resolved as the system resolves it (links followed,
// ".." after a link naming the parent of its target, a mounted share of this
// machine mapped back to its local folder), and the missing tail kept as typed,
// cleaned as text. Never fails.
std::string Canonique(std::string_view chemin);

// The comparison key of a path: cleaned, without trailing "/" (case is kept:
// the file systems here are case-sensitive).
std::string Comparable(std::string_view chemin);

// True for a path in Windows form: a drive letter and ":" first, or "\\" first.
// Such paths keep the Windows rules ("\" separates, case does not count); in
// every other path "/" alone separates and "\" is a character of a name.
bool FormeWindows(std::string_view chemin);

// True when two paths name the same place once canonical.
bool Meme(std::string_view a, std::string_view b);

// The Windows long-path form ("\\?\" or "\\?\UNC\" prefix) of an absolute
// drive or UNC path; device paths, prefixed, relative and drive-relative paths
// are returned unchanged.
std::string CheminLong(std::string_view chemin);

// A Windows path without its long-path prefix.
std::string SansPrefixeLong(std::string_view chemin);

// The lexical cleaning of a Windows path: "\" alone separates, empty and "."
// steps dropped, ".." removing the step before it but never the root (the drive,
// "X:" or "X:\", or the "\\" of a UNC path with the host after it).
std::string NettoyerWindows(std::string_view chemin);

// The local folder behind a UNC path ("\\host\share\rest", either separator)
// naming one of this machine's shares, given its host names and its shares.
std::optional<std::string> VersLocal(std::string_view chemin, const std::vector<std::string>& hotes,
                                     const std::vector<Partage>& partages);

}  // namespace sorvane::canon
