// Decoding of text bytes: UTF-8, UTF-16 (by byte order mark or by its NUL
// bytes) and Windows-1252, and the sniffing of a head that looks like text.
#include <array>

#include "extract/lecteurs.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

// Bytes 0x80 to 0x9F of Windows-1252; U+FFFD for the five undefined ones.
constexpr std::array<char32_t, 32> kWin1252 = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Whether the bytes end with a complete, valid UTF-8 character.
bool finValide(std::span<const std::uint8_t> o) {
  const std::size_t fin = o.size();
  const std::size_t lim = fin >= 4 ? fin - 4 : 0;
  std::size_t debut = fin - 1;
  while (debut > lim && (o[debut] & 0xC0) == 0x80) --debut;
  std::size_t i = debut;
  const std::int32_t c = texte::decoder(vue(o), i);
  return c >= 0 && i == fin;
}

}  // namespace

char32_t runeWin1252(std::uint8_t b) {
  if (b >= 0x80 && b <= 0x9F) return kWin1252[b - 0x80];
  return b;
}

std::string decoderWin1252(std::span<const std::uint8_t> octets) {
  std::string s;
  s.reserve(octets.size());
  for (std::uint8_t b : octets) texte::encoder(s, static_cast<std::int32_t>(runeWin1252(b)));
  return s;
}

std::string latin1(std::span<const std::uint8_t> octets) {
  std::string s;
  s.reserve(octets.size());
  for (std::uint8_t b : octets) texte::encoder(s, b);
  return s;
}

std::string decoderUTF16(std::span<const std::uint8_t> octets, bool grosBoutien) {
  std::string s;
  const std::size_t n = octets.size() / 2;
  s.reserve(n);
  auto unite = [&](std::size_t k) -> std::uint32_t {
    const std::uint8_t a = octets[2 * k], b = octets[2 * k + 1];
    return grosBoutien ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
  };
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t u = unite(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      const std::uint32_t v = unite(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        texte::encoder(s, static_cast<std::int32_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
        ++k;
        continue;
      }
    }
    // A lone surrogate is written as U+FFFD by the encoder.
    texte::encoder(s, static_cast<std::int32_t>(u));
  }
  return s;
}

std::span<const std::uint8_t> rognerRunePartielle(std::span<const std::uint8_t> octets) {
  for (int k = 0; k < 4 && !octets.empty() && !finValide(octets); ++k) octets = octets.first(octets.size() - 1);
  return octets;
}

std::string decoderTexte(std::span<const std::uint8_t> octets, bool entier) {
  const bool bomUTF8 = octets.size() >= 3 && octets[0] == 0xEF && octets[1] == 0xBB && octets[2] == 0xBF;
  if (bomUTF8) {
    octets = octets.subspan(3);
  } else if (octets.size() >= 2 && octets[0] == 0xFF && octets[1] == 0xFE) {
    return decoderUTF16(octets.subspan(2), false);
  } else if (octets.size() >= 2 && octets[0] == 0xFE && octets[1] == 0xFF) {
    return decoderUTF16(octets.subspan(2), true);
  }
  // UTF-16 without byte order mark shows as NUL bytes on one side (`compterNuls`).
  std::size_t pairs = 0, impairs = 0;
  for (std::size_t i = 0; i < octets.size(); ++i)
    if (octets[i] == 0) ++(i % 2 ? impairs : pairs);
  if (pairs + impairs > 0) {
    if (impairs > 4 && impairs > 4 * pairs) return decoderUTF16(octets, false);
    if (pairs > 4 && pairs > 4 * impairs) return decoderUTF16(octets, true);
  }
  const auto rogne = entier ? octets : rognerRunePartielle(octets);
  if (texte::utf8Valide(vue(rogne))) return std::string(vue(rogne));
  return decoderWin1252(octets);
}

bool semblerTexte(std::span<const std::uint8_t> tete) {
  if (tete.empty()) return false;
  std::size_t imprimables = 0;
  for (std::uint8_t b : tete) {
    if (b == 0) return false;
    if (b == '\n' || b == '\r' || b == '\t' || (b >= 32 && b != 127)) ++imprimables;
  }
  return imprimables * 10 >= tete.size() * 9;
}

}  // namespace sorvane::extract
