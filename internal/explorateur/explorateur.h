// The file manager's entry "Sorvane — fiche du fichier" that runs "fiche" on a
// file or folder, as a freedesktop .desktop entry of the user (under
// $XDG_DATA_HOME) or of every user (/usr/local/share), with its icon.
#pragma once

#include <string>
#include <string_view>

#include "erreur/erreur.h"

namespace sorvane::explorateur {

inline constexpr std::string_view kNom = "Sorvane — fiche du fichier";
// The entry's and its icon's file names.
inline constexpr std::string_view kEntree = "sorvane-fiche.desktop";
inline constexpr std::string_view kIcone = "sorvane-fiche.png";

// A value written as a Desktop Entry string: "\\" for a backslash, "\n", "\t"
// and "\r" for those characters.
std::string EchapperValeur(std::string_view s);
// One argument of an Exec line, before the string escaping: between double
// quotes (with '"', '`', '$' and '\' escaped by a backslash) when it holds a
// reserved character or is empty, and every "%" doubled.
std::string ArgumentExec(std::string_view arg);

// The data folder holding "applications" and "icons": $XDG_DATA_HOME when it is
// an absolute path, else ~/.local/share; /usr/local/share for every user.
Resultat<std::string> DossierDonnees(bool tous);

// The entry's text for the program at `programme` and the icon at `icone`;
// fails on a path that is not UTF-8 or holds a control character other than
// tab, line feed or carriage return.
Resultat<std::string> Contenu(const std::string& programme, const std::string& icone);

// Writes (or overwrites) the entry and its icon.
Resultat<void> Installer(const std::string& programme, bool tous);
// Removes them; what is already missing is passed over.
Resultat<void> Desinstaller(bool tous);

}  // namespace sorvane::explorateur
