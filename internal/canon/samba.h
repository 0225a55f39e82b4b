// Internal to canon: the machine's names and its Samba shares, read once per
// process, and the parsers of the Samba files and of the mount table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canon/canon.h"

namespace sorvane::canon {

// The host name and its part before the first dot; read once, empty on failure.
const std::vector<std::string>& hotes();

// The Samba shares of this machine, read once (smb.conf, then usershares).
const std::vector<Partage>& partagesLocaux();

// Reads the text of a file named by an "include =" line; nothing when it cannot
// or must not be read.
using Inclusion = std::function<std::optional<std::string>(const std::string& chemin)>;

// The disk shares of an smb.conf text, in the order of their first section; a
// section met again merges into it, its later values winning. `usershares`
// receives the "usershare path" of the global section when it has one; included
// files are read through `inclure` (none when it is empty), a bounded depth deep.
std::vector<Partage> lireSmbConf(std::string_view texte, std::string* usershares, const Inclusion& inclure = {});

// The share of one usershare file (named after the share), when it has a path.
std::optional<Partage> lireUsershare(std::string_view nomFichier, std::string_view texte);

// The shares of a Samba configuration file (with the files it includes) and of
// its usershares folder (the default folder when the configuration names none);
// none without the file. Each file is opened once, never through a final link,
// and read only when it is a regular file of bounded size.
std::vector<Partage> partagesSamba(const std::string& smbConf, const std::string& usersharesParDefaut);

// The UNC path ("//host/share/rest") of a resolved path lying on an SMB mount
// of the given mount table (/proc/self/mountinfo format).
std::optional<std::string> uncDeMontage(std::string_view chemin, std::string_view mountinfo);

}  // namespace sorvane::canon
