// Helpers shared by the source files of package comptes; not for other packages.
#pragma once

#include <string>
#include <string_view>

namespace sorvane::comptes::interne {

// The bytes in unpadded base64, standard or URL-safe alphabet.
std::string base64(std::string_view octets, bool url);

}  // namespace sorvane::comptes::interne
