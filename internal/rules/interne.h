// Text helpers shared by the files of the package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "texte/texte.h"

namespace sorvane::rules {

using texte::majuscules;
using texte::minuscules;
using texte::rogner;
// The pieces of `s` between occurrences of `sep` (empty pieces kept).
std::vector<std::string_view> decouper(std::string_view s, std::string_view sep);

}  // namespace sorvane::rules
