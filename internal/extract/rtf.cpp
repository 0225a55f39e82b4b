// The RTF reader: the visible text of an RTF 1.x document, with its escapes
// decoded and its destination groups (fonts, pictures, generator data) skipped.
#include <charconv>

#include "extract/lecteurs.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

constexpr std::size_t kMaxCaracteres = 1048576;

// An ASCII letter, the start of a control word.
bool estLettre(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of a hexadecimal digit, -1 for any other byte.
int hex(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The state of one RTF reading.
struct lecteurRTF {
  std::span<const std::uint8_t> donnees;
  std::size_t pos = 0;
  std::string sortie;
  std::size_t nbCaracteres = 0;
  int profondeur = 0;
  int sauterDe = 0;
  int uc = 1;
  int aSauter = 0;
  bool ansi = true;

  // Appends a character unless a group is being skipped.
  void ecrire(std::int32_t c) {
    if (sauterDe != 0) return;
    texte::encoder(sortie, c);
    ++nbCaracteres;
  }

  // Counts off one fallback character of a "\u" word; true when it was one.
  bool decompter() {
    if (aSauter <= 0) return false;
    --aSauter;
    return true;
  }

  // Starts skipping the current group, unless already skipping or at depth 0.
  void sauterGroupe() {
    if (sauterDe == 0 && profondeur > 0) sauterDe = profondeur;
  }

  // Reads the whole input, or up to the character cap.
  void lire() {
    while (pos < donnees.size() && nbCaracteres < kMaxCaracteres) {
      const std::uint8_t c = donnees[pos];
      if (c == '\r' || c == '\n') {
        ++pos;
      } else if (c == '\\') {
        motControle();
      } else if (c == '{') {
        ++pos;
        ++profondeur;
        if (sauterDe == 0 && pos + 1 < donnees.size() && donnees[pos] == '\\' && donnees[pos + 1] == '*')
          sauterDe = profondeur;
      } else if (c == '}') {
        ++pos;
        if (sauterDe == profondeur) sauterDe = 0;
        if (profondeur > 0) --profondeur;
      } else {
        ++pos;
        if (!decompter()) ecrire(static_cast<std::int32_t>(runeWin1252(c)));
      }
    }
  }

  // A control word, a hexadecimal escape or a control symbol at a "\".
  void motControle() {
    ++pos;
    if (pos >= donnees.size()) return;
    const std::uint8_t c = donnees[pos];
    if (estLettre(c)) return motLettres();
    if (c == '\'' && pos + 2 < donnees.size()) {
      const int h = hex(donnees[pos + 1]), l = hex(donnees[pos + 2]);
      pos += 3;
      if (h < 0 || l < 0) return;
      if (decompter()) return;
      const auto b = static_cast<std::uint8_t>(h * 16 + l);
      if (b < 128 || ansi) ecrire(static_cast<std::int32_t>(runeWin1252(b)));
      else ecrire(' ');
      return;
    }
    ++pos;
    if (c == '-') return;
    if (decompter()) return;
    if (c == '\r' || c == '\n' || c == '~') ecrire(' ');
    else if (c == '_') ecrire('-');
    else ecrire(static_cast<std::int32_t>(runeWin1252(c)));
  }

  // A control word: its letters, its signed parameter and one delimiting space.
  void motLettres() {
    const std::size_t debut = pos;
    while (pos < donnees.size() && estLettre(donnees[pos])) ++pos;
    const std::string_view mot(reinterpret_cast<const char*>(donnees.data()) + debut, pos - debut);
    const std::size_t debutParam = pos;
    while (pos < donnees.size() && (donnees[pos] == '-' || (donnees[pos] >= '0' && donnees[pos] <= '9'))) ++pos;
    const char* p = reinterpret_cast<const char*>(donnees.data()) + debutParam;
    const char* fin = reinterpret_cast<const char*>(donnees.data()) + pos;
    std::int64_t param = 0;
    if (auto [q, ec] = std::from_chars(p, fin, param); ec != std::errc{} || q != fin) param = 0;
    if (pos < donnees.size() && donnees[pos] == ' ') ++pos;

    if (mot == "u") {
      aSauter = 0;
      if (param < 0) param += 65536;
      // A surrogate half or a value above U+10FFFF is written as U+FFFD.
      if (param >= 1 && param <= 1114111) ecrire(static_cast<std::int32_t>(param));
      aSauter = uc;
    } else if (mot == "uc") {
      if (param >= 0 && param <= 7) uc = static_cast<int>(param);
    } else if (mot == "par" || mot == "row" || mot == "tab" || mot == "cell" || mot == "line" ||
               mot == "page" || mot == "sect") {
      aSauter = 0;
      ecrire(' ');
    } else if (mot == "pict" || mot == "info" || mot == "object" || mot == "fonttbl" || mot == "colortbl" ||
               mot == "themedata" || mot == "stylesheet") {
      sauterGroupe();
    } else if (mot == "ansicpg") {
      ansi = param == 1252 || param == 28591 || param == 0;
    } else if (mot == "bin") {
      // Binary data: its N bytes are skipped, never read as text.
      if (param > 0) {
        const std::size_t reste = donnees.size() - pos;
        pos += static_cast<std::uint64_t>(param) < reste ? static_cast<std::size_t>(param) : reste;
      }
    }
  }
};

}  // namespace

std::string retirerRTF(std::span<const std::uint8_t> rtf) {
  lecteurRTF l;
  l.donnees = rtf;
  l.lire();
  return std::move(l.sortie);
}

}  // namespace sorvane::extract
