// The pieces of the search routes that their tests check one by one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rules/rules.h"

namespace sorvane::web {

// A date of the search filters in local time: "2024-03-15", "2024-03" or "2024",
// trimmed. Its start, or with `fin` the start of the next day, month or year
// (the exclusive end); none when no form reads it.
std::optional<std::int64_t> lireDate(std::string_view texte, bool fin);
// The support and delay of the policy's destination that names an archive
// destination (itself or its "Sorvane" folder); none when no entry does.
std::optional<std::pair<std::string, std::string>> destinationDe(
    const std::map<std::string, rules::Destination, std::less<>>& destinations, std::string_view chemin);

}  // namespace sorvane::web
