// The reader of files that are text in themselves (plain text, HTML, XML,
// RTF) and the removal of HTML tags and entities.
#include <algorithm>
#include <array>
#include <utility>

#include "extract/lecteurs.h"

namespace sorvane::extract {

namespace {

// The HTML entities that are replaced; any other stays as written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kEntites = {{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&apos;", "'"},
    {"&#39;", "'"},
    {"&eacute;", "\xc3\xa9"},
    {"&egrave;", "\xc3\xa8"},
    {"&agrave;", "\xc3\xa0"},
    {"&ccedil;", "\xc3\xa7"},
    {"&ugrave;", "\xc3\xb9"},
    {"&ocirc;", "\xc3\xb4"},
    {"&euro;", "\xe2\x82\xac"},
    {"&#160;", " "},
}};

// Replaces the entities of the table in one left-to-right pass.
std::string remplacerEntites(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      auto e = std::find_if(kEntites.begin(), kEntites.end(),
                            [&](const auto& p) { return s.substr(i, p.first.size()) == p.first; });
      if (e != kEntites.end()) {
        o += e->second;
        i += e->first.size();
        continue;
      }
    }
    o += s[i++];
  }
  return o;
}

// A copy lower-cased in A to Z only, so that its positions match the text's.
std::string minusculesASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

constexpr std::int64_t kLectureMin = 65536;
constexpr std::int64_t kLectureMax = 1048576;

}  // namespace

std::string retirerSection(std::string_view texte, std::string_view ouverture, std::string_view fermeture) {
  const std::string bas = minusculesASCII(texte);
  const std::string ouv = minusculesASCII(ouverture), fer = minusculesASCII(fermeture);
  std::string o;
  o.reserve(texte.size());
  std::size_t pos = 0;
  while (pos < texte.size()) {
    const std::size_t debut = bas.find(ouv, pos);
    if (debut == std::string::npos) break;
    o += texte.substr(pos, debut - pos);
    // The closing marker may overlap the opening one ("<!-->" is a whole comment).
    const std::size_t fin = bas.find(fer, debut);
    if (fin == std::string::npos) return o;
    pos = fin + fer.size();
  }
  if (pos < texte.size()) o += texte.substr(pos);
  return o;
}

std::string retirerBalises(std::string_view html) {
  std::string s = retirerSection(html, "<script", "</script>");
  s = retirerSection(s, "<style", "</style>");
  s = retirerSection(s, "<!--", "-->");
  std::string o;
  o.reserve(s.size());
  bool balise = false;
  for (char c : s) {
    if (c == '<') {
      o += ' ';
      balise = true;
    } else if (c == '>') {
      balise = false;
    } else if (!balise) {
      o += c;
    }
  }
  return remplacerEntites(o);
}

model::Extrait extraireTexte(const Source& ra, std::int64_t taille, std::string_view ext, int limite) {
  const std::int64_t n = std::min(std::clamp(std::int64_t{8} * limite, kLectureMin, kLectureMax),
                                  std::max<std::int64_t>(taille, 0));
  std::vector<std::uint8_t> octets;
  try {
    octets = ra.jusqua(0, static_cast<std::size_t>(n));
  } catch (const Defaut&) {
    return sansTexte(kCorrompu);
  }
  std::string texte;
  if (ext == ".rtf") {
    texte = retirerRTF(octets);
  } else {
    texte = decoderTexte(octets);
    if (ext == ".html" || ext == ".htm" || ext == ".xml") texte = retirerBalises(texte);
  }
  return finir(texte, limite);
}

}  // namespace sorvane::extract
