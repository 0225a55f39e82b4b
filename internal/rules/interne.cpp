#include "rules/interne.h"


#include "texte/texte.h"

namespace sorvane::rules {

namespace {

// White space as Unicode defines it (the set Go's TrimSpace uses).
bool blanc(std::int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view rogner(std::string_view s) {
  std::size_t debut = 0;
  while (debut < s.size()) {
    std::size_t i = debut;
    const std::int32_t cp = texte::decoder(s, i);
    if (cp < 0 || !blanc(cp)) break;
    debut = i;
  }
  s.remove_prefix(debut);
  // From the end: step back over one code point at a time.
  while (!s.empty()) {
    std::size_t d = s.size() - 1;
    while (d > 0 && (static_cast<unsigned char>(s[d]) & 0xC0) == 0x80 && s.size() - d < 4) --d;
    std::size_t i = d;
    const std::int32_t cp = texte::decoder(s, i);
    if (cp < 0 || i != s.size() || !blanc(cp)) break;
    s.remove_suffix(s.size() - d);
  }
  return s;
}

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
