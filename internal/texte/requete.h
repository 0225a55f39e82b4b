// URL queries as the console's addresses carry them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace sorvane::texte {

// A value escaped for a URL query: ASCII letters, digits and "-_.~" kept, a
// space as "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string echapperRequete(std::string_view s);
// The pairs as a query "cle=valeur&...", keys in byte order, both sides escaped.
std::string requete(const std::map<std::string, std::string>& valeurs);

}  // namespace sorvane::texte
