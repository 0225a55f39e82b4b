// Writes relance.msg, an Outlook message about an unpaid invoice, with the
// tests' compound-file writer. Built and run by fabriquer_msg.sh; the result is
// committed.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../ole_ecrivain_test.h"

using sorvane::extract::essai::CFB;

namespace {

// ASCII and Latin-1 text as UTF-16LE (the message below needs nothing wider).
std::string utf16le(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) {
    o += static_cast<char>(c & 0xFF);
    o += static_cast<char>(c >> 8);
  }
  return o;
}

std::u16string nomFlux(unsigned id) {
  char n[24];
  std::snprintf(n, sizeof n, "__substg1.0_%04X001F", id);
  return std::u16string(n, n + std::char_traits<char>::length(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<std::pair<unsigned, std::u16string>> proprietes = {
      {0x001A, u"IPM.Note"},
      {0x0037, u"Relance : facture n\u00b0 2009-004 impay\u00e9e"},
      {0x0C1A, u"Service comptabilit\u00e9"},
      {0x5D01, u"compta@exemple.fr"},
      {0x0E04, u"Dupont SARL"},
      {0x1000, u"Bonjour,\r\nsauf erreur de notre part, la facture n\u00b0 2009-004 d'un montant TTC de "
               u"600,00 \u20ac reste impay\u00e9e \u00e0 son \u00e9ch\u00e9ance. Merci de proc\u00e9der au "
               u"r\u00e8glement sous huit jours.\r\nCordialement,\r\nLe service comptabilit\u00e9"},
  };
  CFB c;
  std::string p(32, '\0');
  std::vector<std::uint32_t> ids{c.flux(u"__properties_version1.0", p)};
  for (const auto& [id, texte] : proprietes) ids.push_back(c.flux(nomFlux(id), utf16le(texte)));
  c.lier(0, ids);
  c.disposer();
  std::ofstream(argv[1], std::ios::binary) << c.octets();
  return 0;
}
