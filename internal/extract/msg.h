// The Outlook message reader's pieces: the property streams of a message
// storage, its code pages and 8-bit decoding, the compressed RTF body, and
// the MAPI string forms and labelled text that the mailbox reader shares.
// `extraireMsg` (lecteurs.h) is its entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extract/ole.h"

namespace sorvane::extract {

// The labels of a message's text, with their spaces; the body has none.
inline constexpr std::string_view kEtiquetteObjet = "Objet : ";
inline constexpr std::string_view kEtiquetteDe = "De : ";
inline constexpr std::string_view kEtiquetteA = "À : ";
inline constexpr std::string_view kEtiquetteCc = "Cc : ";
inline constexpr std::string_view kEtiquetteAdresses = "Adresses : ";
inline constexpr std::string_view kEtiquettePieces = "Pièces jointes : ";

// A text property and whether its bytes could be decoded.
struct TexteDecode {
  std::string texte;
  bool decode = true;
};

// The message's code pages; 0 when the property stream does not give one.
struct PagesDeCode {
  std::uint32_t message = 0;
  std::uint32_t internet = 0;
};

// UTF-16LE up to the first unit 0, as UTF-8 (pairs joined, a lone surrogate is U+FFFD).
std::string chaineMAPI16(std::span<const std::uint8_t> octets);

// The bytes up to the first byte 0, handed to `decodeur`; its answer is the result.
template <class Decodeur>
auto chaineMAPI8(std::span<const std::uint8_t> octets, Decodeur&& decodeur) {
  const auto fin = std::find(octets.begin(), octets.end(), std::uint8_t{0});
  return decodeur(octets.first(static_cast<std::size_t>(fin - octets.begin())));
}

// Appends `etiquette`, the value without surrounding white space, a space and
// a line feed, when that value is not empty and `texte` holds fewer than
// `plafond` bytes.
void ajouterEtiquette(std::string& texte, std::string_view etiquette, std::string_view valeur,
                      std::size_t plafond = std::string::npos);

// An 8-bit decoder: the bytes of a value and whether they are the whole value
// (false when the read stopped at its limit, possibly inside a character).
using Decodeur8 = std::function<TexteDecode(std::span<const std::uint8_t>, bool entier)>;

// One text property of the storage `stockage` (0: the message itself): the
// UTF-16 stream of `identifiant`, at most `limite` characters, else its 8-bit
// stream handed to `decodeur`. A missing stream is an empty property; a read
// that fails keeps the bytes gathered before it.
TexteDecode proprieteMsg(const ole& f, int stockage, std::uint16_t identifiant, std::size_t limite,
                         const Decodeur8& decodeur);

// The message and internet code pages of the root's property stream.
PagesDeCode pagesDeCodeMsg(const ole& f);

// 8-bit bytes in code page `page` as UTF-8. Not decoded (empty text) when the
// bytes cannot be read in it: beyond ASCII in a page other than the Western
// ones and UTF-8, or, with no page, a text that does not look Western.
TexteDecode decoder8Msg(std::span<const std::uint8_t> octets, std::uint32_t page, bool entier = true);

// The RTF held by a compressed RTF stream ("LZFu" or the uncompressed "MELA"),
// at most `limite` bytes; nothing when the stream is too short, of another
// type, or broken before any byte came out.
std::optional<std::vector<std::uint8_t>> decompresserRTF(std::span<const std::uint8_t> octets, std::size_t limite);

}  // namespace sorvane::extract
