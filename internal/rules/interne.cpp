/*
 * Cuts text at each separator, returning views that must not outlive the source text; empty input
 * yields one empty piece.
 */
#include "rules/interne.h"


#include "texte/texte.h"

namespace sorvane::rules {

std::vector<std::string_view> decouper(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> o;
  for (;;) {
    const auto p = s.find(sep);
    if (p == std::string_view::npos) {
      o.push_back(s);
      return o;
    }
    o.push_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
}

}  // namespace sorvane::rules
