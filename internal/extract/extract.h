// Document text extraction: one entry that turns a file of the share into a
// short line of plain text, or a reason code saying why it has none, read by
// the program's own readers without touching the file's last-access date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "erreur/erreur.h"
#include "model/model.h"
#include "plateforme/dessous.h"

namespace sorvane::extract {

// What an extraction gives: the extract, and the error of the failing
// file-system step when the reason is "acces" or "lecture_impossible".
struct Extraction {
  model::Extrait extrait;
  std::optional<Erreur> erreur;
};

// The extract of the file at `chemin`, at most `limite` bytes of UTF-8
// (0 or less means 4000). Safe to call from many threads at once.
// With `racine`, the file is opened beneath it without following any link on
// the way (an inventoried file reached through a link reads as unreadable).
Extraction Extraire(const std::string& chemin, int limite, const std::string& racine = {});
// The same, the file's folders taken from (and kept in) the calling thread's
// cache of open folders, with the same checks.
Extraction Extraire(const std::string& chemin, int limite, const std::string& racine, plateforme::Dossiers& dossiers);

}  // namespace sorvane::extract
