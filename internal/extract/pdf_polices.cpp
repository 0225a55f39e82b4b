// PDF fonts: ToUnicode maps, embedded code-to-CID maps, the one-byte
// encodings with their Differences, glyph names, and the decoder of one font.
// Ranges are kept as intervals, so a map's cost follows its size on disk.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pdf_polices.h"
#include "texte/texte.h"

namespace sorvane::extract {

extern const char kListeGlyphes[];
extern const std::array<char32_t, 256> kStandard;
extern const std::array<char32_t, 256> kMacRoman;

namespace {

// Gives a position counted from the start of b, not from depuis, or npos.
std::size_t chercher(std::span<const std::uint8_t> b, std::size_t depuis, std::string_view m) {
  std::string_view v(reinterpret_cast<const char*>(b.data()), b.size());
  return v.find(m, depuis);
}

void encoderU32(std::u32string& s, std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    std::int32_t c = texte::decoder(utf8, i);
    s.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
}

}  // namespace

// ---- Blocks and tokens ----

std::vector<std::span<const std::uint8_t>> blocsEntre(std::span<const std::uint8_t> b, std::string_view debut,
                                                      std::string_view fin) {
  // The pieces point into b, which must outlive them. An opening mark with no closing one ends the
  // search, and the next search starts after the closing mark, so blocks do not overlap.
  std::vector<std::span<const std::uint8_t>> r;
  std::size_t p = 0;
  while (r.size() < kBlocsMax) {
    std::size_t d = chercher(b, p, debut);
    if (d == std::string_view::npos) break;
    d += debut.size();
    std::size_t f = chercher(b, d, fin);
    if (f == std::string_view::npos) break;
    r.push_back(b.subspan(d, f - d));
    p = f + fin.size();
  }
  return r;
}

// Keeps hexadecimal strings, with crochet at 0, and the two brackets, with crochet set to the
// character. Other bytes are passed over, so comments or operators between tokens do not stop the
// walk.
std::vector<jetonCMap> jetonsCMap(std::span<const std::uint8_t> bloc) {
  std::vector<jetonCMap> r;
  r.reserve(std::min<std::size_t>(kJetonsMax, std::count_if(bloc.begin(), bloc.end(), [](std::uint8_t c) {
              return c == '<' || c == '[' || c == ']';
            })));
  std::size_t p = 0;
  while (p < bloc.size() && r.size() < kJetonsMax) {
    std::uint8_t c = bloc[p];
    if (c == '<') {
      auto [o, suite] = lireHexa(bloc, p);
      r.push_back({std::move(o), 0});
      // Moves at least one byte, whatever end lireHexa reports, so the loop finishes on malformed
      // strings.
      p = std::max(suite, p + 1);
    } else if (c == '[' || c == ']') {
      r.push_back({{}, static_cast<char>(c)});
      ++p;
    } else {
      ++p;
    }
  }
  return r;
}

// Keeps hexadecimal strings and decimal numbers. A number has an empty hexa, which is how
// analyserCMapCID tells the two apart.
std::vector<jetonCID> jetonsCID(std::span<const std::uint8_t> bloc) {
  std::vector<jetonCID> r;
  // every token is followed by a byte that is not part of it
  r.reserve(std::min<std::size_t>(kJetonsMax, std::count_if(bloc.begin(), bloc.end(), [](std::uint8_t c) {
              return c == '<' || c == ' ' || c == '\n' || c == '\r';
            })));
  std::size_t p = 0;
  while (p < bloc.size() && r.size() < kJetonsMax) {
    std::uint8_t c = bloc[p];
    if (c == '<') {
      auto [o, suite] = lireHexa(bloc, p);
      r.push_back({std::move(o), 0});
      p = std::max(suite, p + 1);
    } else if (c >= '0' && c <= '9') {
      std::int64_t v = 0;
      int n = 0;
      // Ten digits at most keep v far from overflow; a longer run of digits goes on as another
      // token.
      while (p < bloc.size() && bloc[p] >= '0' && bloc[p] <= '9' && n < 10) {
        v = v * 10 + (bloc[p] - '0');
        ++p;
        ++n;
      }
      r.push_back({{}, v});
    } else {
      ++p;
    }
  }
  return r;
}

// Big-endian, over the first four bytes only: 00 41 gives 0x41, and an empty string gives 0.
std::uint32_t valeurHexa(std::span<const std::uint8_t> o) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < o.size() && i < 4; ++i) v = (v << 8) | o[i];
  return v;
}

// Adds n to the last two bytes, modulo 65536, with no carry into the bytes before them. For a
// surrogate pair this moves the low half: D83D DE00 plus 1 gives D83D DE01. A string under two
// bytes comes back unchanged.
octetsPDF decalerHexa(std::span<const std::uint8_t> o, std::uint32_t n) {
  octetsPDF r(o.begin(), o.end());
  if (r.size() >= 2) {
    std::uint32_t v = ((std::uint32_t{r[r.size() - 2]} << 8) | r.back()) + n;
    r[r.size() - 2] = static_cast<std::uint8_t>(v >> 8);
    r.back() = static_cast<std::uint8_t>(v);
  }
  return r;
}

std::string texteUTF16BE(std::span<const std::uint8_t> o) {
  if (o.size() < 2) return {};
  return decoderUTF16(o, true);
}

// ---- ToUnicode maps ----

void cmap::ajouter(std::size_t largeur, std::uint32_t bas, std::uint32_t haut, std::span<const std::uint8_t> dest) {
  // A destination needs at least one UTF-16 unit, and a code has one to four bytes, the most
  // valeurHexa can hold.
  if (dest.size() < 2 || largeur < 1 || largeur > 4 || haut < bas) return;
  // Counted before overlaps are looked at, so codes already mapped still weigh in the choice made
  // by taille().
  tailles_[largeur] += std::uint64_t{haut} - bas + 1;
  // fill only the gaps between what is already recorded: the first mapping stays
  std::uint64_t c = bas;
  // Intervals are keyed by their first code and never overlap, so only the one just before this
  // position can already cover bas.
  auto it = plages_.upper_bound(bas);
  if (it != plages_.begin()) {
    auto av = std::prev(it);
    if (av->second.haut >= bas) c = std::uint64_t{av->second.haut} + 1;
  }
  // c has 64 bits so that stepping past 0xFFFFFFFF ends the loop instead of wrapping to 0.
  while (c <= haut) {
    std::uint64_t finTrou = haut;
    if (it != plages_.end() && it->first <= haut) finTrou = std::uint64_t{it->first} - 1;
    if (c <= finTrou) {
      // The piece keeps bas as its origin, not its own first code, so that offsets into the
      // destination stay right. With 0x43 already mapped, adding 0x41 to 0x45 towards 0061 records
      // 41-42 and 44-45, and 0x44 still gives 0061 + 3 = 0064.
      plage p{static_cast<std::uint32_t>(finTrou), bas, octetsPDF(dest.begin(), dest.end())};
      plages_.emplace_hint(it, static_cast<std::uint32_t>(c), std::move(p));
    }
    if (it == plages_.end() || it->first > haut) break;
    c = std::uint64_t{it->second.haut} + 1;
    ++it;
  }
}

// The last interval starting at or before code is the only candidate. Its destination is shifted
// by the distance from the origin of the range; a destination that yields no text counts as not
// found.
std::optional<std::string> cmap::trouver(std::uint32_t code) const {
  auto it = plages_.upper_bound(code);
  if (it == plages_.begin()) return std::nullopt;
  --it;
  if (it->second.haut < code) return std::nullopt;
  auto t = texteUTF16BE(decalerHexa(it->second.dest, code - it->second.origine));
  if (t.empty()) return std::nullopt;
  return t;
}

// The width that covers the most codes wins, not the one with the most entries: a single two-byte
// range of 256 codes outweighs ten one-byte codes. The strict comparison gives a tie to the
// narrower width.
int cmap::taille() const {
  int meilleure = 1;
  for (int w = 2; w <= 4; ++w)
    if (tailles_[w] > tailles_[meilleure]) meilleure = w;
  return meilleure;
}

void cmap::analyserPlage(const std::vector<jetonCMap>& j) {
  std::size_t i = 0;
  while (i < j.size()) {
    // A range must open with two strings. On a bracket in either place, move by one token and try
    // again, which finds the next range after a damaged one.
    if (j[i].crochet || i + 1 >= j.size() || j[i + 1].crochet) {
      ++i;
      continue;
    }
    if (i + 2 >= j.size()) break;
    const auto& bas = j[i].hexa;
    const std::uint32_t lo = valeurHexa(bas), hi = valeurHexa(j[i + 1].hexa);
    const auto& dest = j[i + 2];
    i += 3;
    if (dest.crochet == '[') {
      std::uint64_t code = lo;
      // In the array form each string maps one code, counted up from lo, and the array's length
      // decides how many codes are recorded.
      while (i < j.size() && !j[i].crochet) {
        if (code <= 0xFFFFFFFFu) ajouter(bas.size(), static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(code), j[i].hexa);
        ++code;
        ++i;
      }
      if (i < j.size() && j[i].crochet == ']') ++i;
    } else if (dest.crochet == 0) {
      // A reversed range, or one over 65536 codes, is dropped: decalerHexa only has 16 bits to
      // shift in.
      if (hi >= lo && hi - lo <= 65535) ajouter(bas.size(), lo, hi, dest.hexa);
    }
  }
}

// Single codes are read before ranges, wherever they stand in the stream. As ajouter keeps the
// first mapping, a bfchar entry wins over a bfrange covering the same code.
void cmap::analyser(std::span<const std::uint8_t> b) {
  for (auto bloc : blocsEntre(b, "beginbfchar", "endbfchar")) {
    auto j = jetonsCMap(bloc);
    for (std::size_t i = 0; i + 1 < j.size(); i += 2) {
      if (j[i].crochet || j[i + 1].crochet) continue;
      const std::uint32_t code = valeurHexa(j[i].hexa);
      ajouter(j[i].hexa.size(), code, code, j[i + 1].hexa);
    }
  }
  for (auto bloc : blocsEntre(b, "beginbfrange", "endbfrange")) analyserPlage(jetonsCMap(bloc));
}

// Cuts each string into codes of the map's dominant width and returns the text with the share of
// codes found. An unknown code adds no text and lowers the ratio: 7 found of 10 gives 0.7.
// Leftover bytes shorter than a code are ignored.
std::pair<std::string, double> cmap::decoder(const std::vector<octetsPDF>& chaines) const {
  if (vide()) return {{}, 0.0};
  const std::size_t w = static_cast<std::size_t>(taille());
  std::string texte;
  std::uint64_t comptes = 0, connus = 0;
  for (const auto& s : chaines) {
    // An empty string stands for a space and is not counted in the ratio.
    if (s.empty()) {
      texte += ' ';
      continue;
    }
    for (std::size_t p = 0; p + w <= s.size(); p += w) {
      ++comptes;
      if (auto t = trouver(valeurHexa(std::span<const std::uint8_t>(s).subspan(p, w)))) {
        texte += *t;
        ++connus;
      }
    }
  }
  // With no code read, the spaces gathered so far are dropped too, and the division by zero is
  // avoided.
  if (comptes == 0) return {{}, 0.0};
  return {texte, static_cast<double>(connus) / static_cast<double>(comptes)};
}

// ---- Code-to-CID maps ----

void carteCID::ajouter(std::uint32_t bas, std::uint32_t haut, std::uint64_t cid) {
  // a later mapping replaces: cut what overlaps, keep the pieces outside
  auto it = plages_.upper_bound(bas);
  // An interval that starts before bas keeps its left part, and its tail if it reaches past haut.
  // With 10-50 mapped from CID 100, adding 20-30 leaves 10-19 from 100 and 31-50 from 100 + 21 =
  // 121.
  if (it != plages_.begin()) {
    auto av = std::prev(it);
    if (av->first < bas && av->second.haut >= bas) {
      plage ancienne = av->second;
      av->second.haut = bas - 1;
      if (ancienne.haut > haut)
        plages_.emplace(haut + 1, plage{ancienne.haut, ancienne.cid + (std::uint64_t{haut} + 1 - av->first)});
    }
  }
  it = plages_.lower_bound(bas);
  // Intervals starting inside the new range are removed. As they are disjoint, only the last can
  // reach past haut; its tail goes back with its CID moved forward, and the walk stops there.
  while (it != plages_.end() && it->first <= haut) {
    plage ancienne = it->second;
    std::uint32_t debut = it->first;
    it = plages_.erase(it);
    if (ancienne.haut > haut) {
      plages_.emplace(haut + 1, plage{ancienne.haut, ancienne.cid + (std::uint64_t{haut} + 1 - debut)});
      break;
    }
  }
  // Inserted last, once nothing overlaps it, so that trouver need look at one interval only.
  plages_[bas] = plage{haut, cid};
}

std::optional<std::uint32_t> carteCID::trouver(std::uint32_t code) const {
  auto it = plages_.upper_bound(code);
  if (it == plages_.begin()) return std::nullopt;
  --it;
  if (it->second.haut < code) return std::nullopt;
  return static_cast<std::uint32_t>(it->second.cid + (code - it->first));
}

// Returns the map with its code width, or nothing when no mapping was read. Ranges come after
// single codes and carteCID::ajouter replaces, so here a range wins over a single code, the
// reverse of cmap.
std::optional<std::pair<carteCID, int>> analyserCMapCID(std::span<const std::uint8_t> b) {
  carteCID carte;
  std::array<std::uint64_t, 256> largeurs{};
  // Tallies codes by byte length; lengths of 255 and over share the last slot so the index stays
  // in the array.
  auto compter = [&](std::size_t n, std::uint64_t k) { largeurs[std::min<std::size_t>(n, 255)] += k; };
  for (auto bloc : blocsEntre(b, "begincidchar", "endcidchar")) {
    auto j = jetonsCID(bloc);
    for (std::size_t i = 0; i + 1 < j.size(); i += 2) {
      // A pair is a string then a number; one of another shape is skipped whole.
      if (j[i].hexa.empty() || !j[i + 1].hexa.empty()) continue;
      std::uint32_t c = valeurHexa(j[i].hexa);
      carte.ajouter(c, c, static_cast<std::uint64_t>(j[i + 1].nombre));
      compter(j[i].hexa.size(), 1);
    }
  }
  for (auto bloc : blocsEntre(b, "begincidrange", "endcidrange")) {
    auto j = jetonsCID(bloc);
    for (std::size_t i = 0; i + 2 < j.size(); i += 3) {
      if (j[i].hexa.empty() || j[i + 1].hexa.empty() || !j[i + 2].hexa.empty()) continue;
      std::uint32_t lo = valeurHexa(j[i].hexa), hi = valeurHexa(j[i + 1].hexa);
      // Same limit as for ToUnicode ranges: reversed, or more than 65536 codes, and the range is
      // ignored.
      if (hi < lo || hi - lo > 65535) continue;
      carte.ajouter(lo, hi, static_cast<std::uint64_t>(j[i + 2].nombre));
      compter(j[i].hexa.size(), std::uint64_t{hi} - lo + 1);
    }
  }
  if (carte.vide()) return std::nullopt;
  std::size_t w = 0;
  for (std::size_t n = 1; n < largeurs.size(); ++n)
    if (largeurs[n] > largeurs[w]) w = n;
  // Codes are read in one to four bytes. If the most frequent length falls outside that, two bytes
  // are assumed.
  if (w < 1 || w > 4) w = 2;
  return std::pair{std::move(carte), static_cast<int>(w)};
}

// ---- Glyph names and encodings ----

namespace {

// Filled on the first call under call_once and only read afterwards, so threads can share it. The
// keys are views into kListeGlyphes, not copies.
const std::unordered_map<std::string_view, char32_t>& nomsGlyphes() {
  static std::once_flag once;
  static std::unordered_map<std::string_view, char32_t> table;
  std::call_once(once, [] {
    table.reserve(4096);
    std::string_view liste(kListeGlyphes);
    while (!liste.empty()) {
      auto fin = liste.find('\n');
      std::string_view ligne = liste.substr(0, fin);
      liste = fin == std::string_view::npos ? std::string_view{} : liste.substr(fin + 1);
      auto esp = ligne.find(' ');
      if (esp == std::string_view::npos || esp == 0) continue;
      std::uint32_t v = 0;
      auto h = ligne.substr(esp + 1);
      auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
      // The rest of the line must be one hexadecimal number; a line giving several code points is
      // skipped. For a repeated name, emplace below keeps the first entry.
      if (ec != std::errc{} || p != h.data() + h.size()) continue;
      table.emplace(ligne.substr(0, esp), static_cast<char32_t>(v));
    }
  });
  return table;
}

// The whole string must be hexadecimal. The value's range is not checked here: traduire filters it
// through caractereUtile.
std::optional<char32_t> hexaNom(std::string_view h) {
  std::uint32_t v = 0;
  if (h.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
  if (ec != std::errc{} || p != h.data() + h.size()) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

// Tries the glyph list first, then the forms uniXXXX and uXXXX to uXXXXXX. A suffix after a dot is
// dropped, so "a.sc" reads as "a". A longer uni name gives its first four digits only:
// "uni00660069" yields U+0066.
std::optional<char32_t> runeDuNom(std::string_view nom) {
  if (nom.empty() || nom == ".notdef") return std::nullopt;
  auto point = nom.find('.');
  if (point != std::string_view::npos && point > 0) nom = nom.substr(0, point);
  const auto& t = nomsGlyphes();
  if (auto it = t.find(nom); it != t.end()) return it->second;
  if (nom.size() >= 7 && nom.starts_with("uni")) return hexaNom(nom.substr(3, 4));
  if (nom.size() >= 5 && nom.size() <= 7 && nom.starts_with("u")) return hexaNom(nom.substr(1));
  return std::nullopt;
}

const tableSimple& encodageWinAnsi() {
  static const tableSimple t = [] {
    tableSimple r{};
    for (int i = 0; i < 256; ++i) r[i] = runeWin1252(static_cast<std::uint8_t>(i));
    // The non-breaking space and the soft hyphen become a plain space and hyphen; the five bytes
    // that Windows-1252 leaves unassigned become 0, meaning no character.
    r[0xA0] = U' ';
    r[0xAD] = U'-';
    for (int i : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) r[i] = 0;
    return r;
  }();
  return t;
}
const tableSimple& encodageMacRoman() { return kMacRoman; }
const tableSimple& encodageStandard() { return kStandard; }

// An unknown name gives null, which leaves lireEncodageSimple free to try its other sources.
const tableSimple* encodageNomme(std::string_view nom) {
  if (nom == "WinAnsiEncoding") return &encodageWinAnsi();
  if (nom == "MacRomanEncoding") return &encodageMacRoman();
  if (nom == "StandardEncoding" || nom == "PDFDocEncoding") return &encodageStandard();
  return nullptr;
}

// Reads the encoding in the clear part of a Type 1 program, which ends at eexec where the
// encrypted part begins. Returns nothing when no entry gives a usable character, so that the
// caller falls back on a default instead of an empty table.
std::optional<tableSimple> encodageType1(std::span<const std::uint8_t> programme) {
  std::string_view v = vue(programme.first(std::min(programme.size(), kClairType1Max)));
  if (auto e = v.find("eexec"); e != std::string_view::npos) v = v.substr(0, e);
  const std::size_t debut = v.find("/Encoding");
  if (debut == std::string_view::npos) return std::nullopt;
  v = v.substr(debut + 9);
  const auto blanc = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; };
  std::size_t i = 0;
  while (i < v.size() && blanc(v[i])) ++i;
  if (v.substr(i).starts_with("StandardEncoding")) return encodageStandard();
  tableSimple t{};
  bool un = false;
  // Each "dup <code> /<name> put"; the walk goes on after any piece that is not one.
  for (std::size_t p = v.find("dup", i); p != std::string_view::npos; p = v.find("dup", p + 3)) {
    // "dup 65 /A put" sets slot 65 to U+0041. Any mismatch goes on to the next "dup" after p, not
    // after k, so a broken entry cannot hide the one following it.
    std::size_t k = p + 3;
    const auto sauter = [&] {
      while (k < v.size() && blanc(v[k])) ++k;
    };
    sauter();
    unsigned code = 0;
    auto [fin, ec] = std::from_chars(v.data() + k, v.data() + v.size(), code);
    if (ec != std::errc{} || code > 255) continue;
    k = static_cast<std::size_t>(fin - v.data());
    sauter();
    if (k >= v.size() || v[k] != '/') continue;
    const std::size_t n = ++k;
    while (k < v.size() && !blanc(v[k]) && v[k] != '/' && v[k] != '[' && v[k] != '(' && v[k] != '{') ++k;
    const std::string_view nom = v.substr(n, k - n);
    sauter();
    if (!v.substr(k).starts_with("put")) continue;
    // An unknown name leaves its slot at 0 and does not count as a find.
    if (auto c = runeDuNom(nom); c && *c != 0) {
      t[code] = *c;
      un = true;
    }
  }
  if (!un) return std::nullopt;
  return t;
}

// ---- Fonts ----

std::shared_ptr<const dicoPDF> premierDescendant(docPDF& doc, const dicoPDF& police) {
  // Takes the descendant given directly as a dictionary or as the first item of an array. The
  // shared pointer keeps it alive once the local values are gone.
  valeurPDF d = doc.resoudre(police["DescendantFonts"]);
  if (d.dico()) return d.dicoPartage();
  if (auto l = d.liste(); l && !l->empty()) {
    valeurPDF e = doc.resoudre((*l)[0]);
    if (e.dico()) return e.dicoPartage();
  }
  return nullptr;
}

// Tells whether the font's codes can be read. The Identity names leave codeCID unset, so traduire
// takes the code itself as the CID; a stream supplies its own map and code width. Any other
// encoding gives false, and construirePolice then stops before the ToUnicode map.
bool lireEncodageType0(docPDF& doc, const dicoPDF& police, policeDoc& p) {
  valeurPDF e = doc.resoudre(police["Encoding"]);
  if (e.estNom("Identity-H") || e.estNom("Identity-V")) return true;
  if (auto f = e.flux()) {
    auto contenu = doc.contenuFlux(*f);
    if (!contenu) return false;
    auto carte = analyserCMapCID(*contenu);
    if (!carte) return false;
    p.codeCID = std::move(carte->first);
    p.tailleCode = carte->second;
    return true;
  }
  return false;
}

// In the descriptor's Flags, 4 marks a symbolic font and 32 a nonsymbolic one. Flags of 4 give
// true; 36, with both set, gives false, as does a missing descriptor.
bool symbolique(docPDF& doc, const dicoPDF& police) {
  valeurPDF d = doc.resoudre(police["FontDescriptor"]);
  if (!d.dico()) return false;
  valeurPDF f = doc.resoudre((*d.dico())["Flags"]);
  if (!f.nombre()) return false;
  std::int64_t v = f.entier();
  return (v & 4) != 0 && (v & 32) == 0;
}

// Builds the table in layers: the named encoding, else the program's own, else a default for the
// subtype, and the Differences over whichever was found.
void lireEncodageSimple(docPDF& doc, const dicoPDF& police, std::string_view sousType, policeDoc& p) {
  const bool sym = symbolique(doc, police);
  valeurPDF e = doc.resoudre(police["Encoding"]);
  const tableSimple* base = nullptr;
  if (auto n = e.nom()) base = encodageNomme(*n);
  else if (auto d = e.dico()) {
    valeurPDF b = doc.resoudre((*d)["BaseEncoding"]);
    if (auto n = b.nom()) base = encodageNomme(*n);
  }
  // With no encoding named, an embedded Type 1 or bare CFF program's own
  // encoding is the base: TeX's fonts carry their letters there and nowhere else.
  std::optional<tableSimple> propre;
  if (!base && sousType != "TrueType") {
    if (const dicoPDF* fd = doc.resoudre(police["FontDescriptor"]).dico()) {
      const valeurPDF ff = doc.resoudre((*fd)["FontFile"]);
      const valeurPDF ff3 = doc.resoudre((*fd)["FontFile3"]);
      if (const fluxPDF* f = ff.flux()) {
        if (auto c = doc.contenuFlux(*f)) propre = encodageType1(*c);
      } else if (const fluxPDF* f3 = ff3.flux(); f3 && f3->dico && doc.resoudre((*f3->dico)["Subtype"]).estNom("Type1C")) {
        if (auto c = doc.contenuFlux(*f3)) propre = encodageCFF(*c);
      }
    }
    // base now points into propre, which has to stay alive until the table is copied into t.
    if (propre) base = &*propre;
  }
  // A symbolic font gets no default, since its codes need not follow a Latin table; only the
  // Differences can then fill it.
  if (!base && !sym) base = sousType == "TrueType" ? &encodageWinAnsi() : &encodageStandard();
  tableSimple t{};
  if (base) t = *base;
  if (auto d = e.dico()) {
    valeurPDF diff = doc.resoudre((*d)["Differences"]);
    if (auto l = diff.liste()) {
      // A number sets the position and each name takes the next code: [65 /A /B 97 /a] fills 65,
      // 66 and 97. Starting at -1 ignores names placed before the first number.
      std::int64_t code = -1;
      for (const auto& v : *l) {
        if (v.nombre()) {
          code = v.entier();
        } else if (auto n = v.nom()) {
          if (code >= 0 && code <= 255) {
            // An unknown name writes 0 over the base character and still uses up its code;
            // otherwise the names after it would all be shifted by one.
            t[static_cast<std::size_t>(code)] = runeDuNom(*n).value_or(0);
            ++code;
          }
        }
      }
    }
  }
  // A table with no character at all is not kept, so p.simple stays unset.
  if (std::any_of(t.begin(), t.end(), [](char32_t c) { return c != 0; })) p.simple = t;
}

// The stream holds one big-endian glyph number of two bytes per CID: bytes 4 and 5 are for CID 2.
// When the entry is not a stream, cidGid stays unset and traduire uses the CID as the glyph
// number.
void lireCidGid(docPDF& doc, const dicoPDF& descendant, policeDoc& p) {
  valeurPDF m = doc.resoudre(descendant["CIDToGIDMap"]);
  auto f = m.flux();
  if (!f) return;
  auto c = doc.contenuFlux(*f);
  if (!c || c->size() < 2 || c->size() > kCidGidMax) return;
  std::vector<std::uint16_t> t(c->size() / 2);
  for (std::size_t i = 0; i < t.size(); ++i)
    t[i] = static_cast<std::uint16_t>((std::uint32_t{(*c)[2 * i]} << 8) | (*c)[2 * i + 1]);
  p.cidGid = std::move(t);
}

// Takes glyph characters from the first embedded program that lirePoliceTT can read. One that is
// absent or unreadable leads to the next key, and with none p.glyphes is left as it was.
void lirePolicePhysique(docPDF& doc, const dicoPDF& police, policeDoc& p) {
  valeurPDF d = doc.resoudre(police["FontDescriptor"]);
  if (!d.dico()) return;
  for (const char* cle : {"FontFile2", "FontFile3", "FontFile"}) {
    valeurPDF f = doc.resoudre((*d.dico())[cle]);
    auto flux = f.flux();
    if (!flux) continue;
    auto c = doc.contenuFlux(*flux);
    if (!c) continue;
    if (auto g = lirePoliceTT(*c)) {
      p.glyphes = std::move(*g);
      return;
    }
  }
}

// Only a null dictionary gives nothing. A font whose encoding cannot be read is still returned, so
// its codes are counted by policeDoc::decoder as unresolved.
std::optional<policeDoc> docPDF::construirePolice(const dicoPDF* police) {
  if (!police) return std::nullopt;
  policeDoc p;
  valeurPDF st = resoudre((*police)["Subtype"]);
  const std::string sousType = st.nom() ? *st.nom() : std::string();
  if (sousType == "Type0") {
    p.deuxOctets = true;
    if (!lireEncodageType0(*this, *police, p)) return p;
    if (auto d = premierDescendant(*this, *police)) {
      // Both are read from the descendant, where a Type0 font keeps its glyph map and descriptor,
      // not from the font itself.
      lireCidGid(*this, *d, p);
      lirePolicePhysique(*this, *d, p);
    }
  } else {
    lireEncodageSimple(*this, *police, sousType, p);
    lirePolicePhysique(*this, *police, p);
  }
  valeurPDF tu = resoudre((*police)["ToUnicode"]);
  if (auto f = tu.flux()) {
    if (auto c = contenuFlux(*f)) {
      cmap m;
      m.analyser(*c);
      // A simple font reads one byte at a time, so a map made mainly of two-byte codes is set
      // aside and its encoding table serves instead.
      if (!m.vide() && (p.deuxOctets || m.taille() != 2)) p.unicode = std::move(m);
    }
  }
  return p;
}

// Tries the ToUnicode map, then the one-byte table, then the embedded program's glyphs. A source
// that has no answer for this code passes it to the next, so a partial ToUnicode map does not hide
// the others.
std::pair<std::u32string, bool> policeDoc::traduire(std::uint32_t code) const {
  if (unicode) {
    if (auto t = unicode->trouver(code); t && !t->empty()) {
      // The map can give several characters for one code, as for a ligature; the other two sources
      // give exactly one.
      std::u32string r;
      encoderU32(r, *t);
      return {r, true};
    }
  }
  if (simple) {
    char32_t c = (*simple)[code & 0xFF];
    if (caractereUtile(c)) return {std::u32string(1, c), true};
  }
  if (glyphes && !glyphes->empty()) {
    // The path is code, CID, glyph number, character. If codeCID takes code 5 to CID 12 and
    // cidGid[12] is 40, the character is the one recorded for glyph 40. A code missing from
    // codeCID, or a CID past the end of cidGid, fails here.
    std::uint32_t cid = code;
    if (codeCID) {
      auto c = codeCID->trouver(code);
      if (!c) return {{}, false};
      cid = *c;
    }
    std::uint32_t g;
    if (cidGid) {
      if (cid >= cidGid->size()) return {{}, false};
      g = (*cidGid)[cid];
    } else {
      g = cid & 0xFFFF;
    }
    if (auto it = glyphes->find(static_cast<std::uint16_t>(g)); it != glyphes->end() && caractereUtile(it->second))
      return {std::u32string(1, it->second), true};
  }
  return {{}, false};
}

// Appends the characters found to sortie. An unknown code adds nothing there but still raises
// total, so resolus against total, kept across calls, shows how well the font is understood. A
// last piece shorter than a code is ignored.
void policeDoc::decoder(std::span<const std::uint8_t> b, std::u32string& sortie) {
  // An embedded code map sets the width; without one, it is two bytes for a Type0 font and one for
  // the others.
  std::size_t w = codeCID && tailleCode >= 1 ? static_cast<std::size_t>(tailleCode) : (deuxOctets ? 2 : 1);
  for (std::size_t p = 0; p + w <= b.size(); p += w) {
    ++total;
    auto [t, trouve] = traduire(valeurHexa(b.subspan(p, w)));
    if (trouve) {
      ++resolus;
      sortie += t;
    }
  }
}

}  // namespace sorvane::extract
