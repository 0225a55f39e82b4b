// Text from PDF fonts: the plausibility tests a decoded text must pass, the
// glyph tables of embedded TrueType/OpenType programs, character maps,
// one-byte encodings, glyph names and the decoder of one font.
// Internal to package extract.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extract/pdf.h"

namespace sorvane::extract {

// ---- Plausibility of a decoded text ----

// A decoded character worth keeping: no control, no surrogate, at most U+10FFFF.
bool caractereUtile(char32_t c);
// A letter of running text: ASCII, Latin-1 letters, the OE ligatures, and
// every Unicode letter from U+0370 on.
bool estLettreTexte(char32_t c);
// At least `minimum` characters, and reads like text (letters in words,
// mostly ordinary characters).
bool lisible(std::string_view texte, std::size_t minimum);
// False only when the text's Latin words are mostly improbable.
bool plausible(std::string_view texte);
// Whether a word has a plausible shape (a vowel, no five non-vowels in a row).
bool motProbable(std::span<const char32_t> mot);
bool estVoyelle(char32_t c);
// Whether a text decoded through a map that knew `ratio` of its codes may be kept.
bool recevable(std::string_view texte, double ratio);

// The counts `lisible` judges: characters, counted ones (marks and format
// characters left out), plausible ones, and letters in runs of four or more.
struct mesureLisible {
  std::size_t caracteres = 0, total = 0, plausibles = 0, lettresMots = 0;
};
mesureLisible mesurerLisible(std::string_view texte);
// The counts `plausible` judges: letters above U+024F, words of three letters
// or more, the Latin ones among them, and the probable Latin ones.
struct mesurePlausible {
  std::size_t horsLatin = 0, mots = 0, latins = 0, probables = 0;
};
mesurePlausible mesurerPlausible(std::string_view texte);

// ---- Embedded font programs ----

using tableGlyphes = std::unordered_map<std::uint16_t, char32_t>;

inline constexpr std::size_t kTablesPoliceMax = 512;
inline constexpr std::size_t kEnregistrementsCmapMax = 32;
inline constexpr std::uint32_t kPairesPoliceMax = 65536;
inline constexpr std::uint32_t kSegmentsMax = 20000;

struct sousTable {
  std::uint32_t offset = 0;
  int rang = 9;
  bool symbole = false;
};

// The glyph table of a TrueType/OpenType program (first font of a collection), or none.
std::optional<tableGlyphes> lirePoliceTT(std::span<const std::uint8_t> b);
// The glyph table of a 'cmap' table, or none.
std::optional<tableGlyphes> inverserCmap(std::span<const std::uint8_t> b);

// Receives one (code, glyph) pair; gives false to stop the subtable.
class recepteurCmap {
 public:
  virtual ~recepteurCmap() = default;
  virtual bool recevoir(std::uint32_t code, std::uint32_t glyphe) = 0;
};
void lireSousTable(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat0(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat4(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat6(std::span<const std::uint8_t> b, recepteurCmap& r);
void cmapFormat12(std::span<const std::uint8_t> b, recepteurCmap& r);

// ---- Character maps, encodings and fonts ----

inline constexpr std::size_t kBlocsMax = 4096;
inline constexpr std::size_t kJetonsMax = 200000;
inline constexpr std::uint32_t kPlageMax = 65536;
inline constexpr std::size_t kCidGidMax = 2u << 20;

// The bytes between each begin marker and the next end marker (at most 4096 blocks).
std::vector<std::span<const std::uint8_t>> blocsEntre(std::span<const std::uint8_t> b, std::string_view debut,
                                                      std::string_view fin);

struct jetonCMap {
  octetsPDF hexa;
  char crochet = 0;  // '[' or ']' for a bracket, 0 for a string
};
std::vector<jetonCMap> jetonsCMap(std::span<const std::uint8_t> bloc);
struct jetonCID {
  octetsPDF hexa;  // empty for a number
  std::int64_t nombre = 0;
};
std::vector<jetonCID> jetonsCID(std::span<const std::uint8_t> bloc);

// The big-endian integer of the first 4 bytes at most.
std::uint32_t valeurHexa(std::span<const std::uint8_t> o);
// The bytes with `n` added, modulo 65536, to their last two bytes.
octetsPDF decalerHexa(std::span<const std::uint8_t> o, std::uint32_t n);
// A destination of two bytes or more as UTF-16BE text; nothing below two bytes.
std::string texteUTF16BE(std::span<const std::uint8_t> o);

// A ToUnicode map. Ranges are kept as intervals and their text made at
// lookup, so a small stream cannot expand into millions of entries. The
// first mapping recorded for a code stays.
class cmap {
 public:
  void analyser(std::span<const std::uint8_t> b);
  void analyserPlage(const std::vector<jetonCMap>& jetons);
  // Records codes bas..haut, sources of `largeur` bytes, to the destination
  // shifted by (code - bas); the width's counter rises by the range's size.
  void ajouter(std::size_t largeur, std::uint32_t bas, std::uint32_t haut, std::span<const std::uint8_t> dest);
  // The text of a code, or nothing.
  std::optional<std::string> trouver(std::uint32_t code) const;
  bool vide() const { return plages_.empty(); }
  int taille() const;
  const std::array<std::uint64_t, 5>& tailles() const { return tailles_; }
  // The text of byte strings (an empty one is a word break) and the share of known codes.
  std::pair<std::string, double> decoder(const std::vector<octetsPDF>& chaines) const;

 private:
  struct plage {
    std::uint32_t haut, origine;
    octetsPDF dest;
  };
  std::map<std::uint32_t, plage> plages_;  // disjoint, by low code
  std::array<std::uint64_t, 5> tailles_{};
};

// A code-to-CID map: intervals, a later mapping replacing an earlier one.
class carteCID {
 public:
  void ajouter(std::uint32_t bas, std::uint32_t haut, std::uint64_t cid);
  std::optional<std::uint32_t> trouver(std::uint32_t code) const;
  bool vide() const { return plages_.empty(); }

 private:
  struct plage {
    std::uint32_t haut;
    std::uint64_t cid;  // CID of the low code
  };
  std::map<std::uint32_t, plage> plages_;
};
std::optional<std::pair<carteCID, int>> analyserCMapCID(std::span<const std::uint8_t> b);

// The character of a glyph name after the Adobe Glyph List, uniXXXX and uXXXX[XX].
std::optional<char32_t> runeDuNom(std::string_view nom);

using tableSimple = std::array<char32_t, 256>;
const tableSimple& encodageWinAnsi();
const tableSimple& encodageMacRoman();
const tableSimple& encodageStandard();
// The table a base encoding name selects, or null.
const tableSimple* encodageNomme(std::string_view nom);
// The built-in encoding of a Type 1 font program, read from its clear-text
// part (before "eexec", at most kClairType1Max bytes): "StandardEncoding", or
// the entries "dup <code> /<name> put". None when it gives no character.
inline constexpr std::size_t kClairType1Max = 64 * 1024;
std::optional<tableSimple> encodageType1(std::span<const std::uint8_t> programme);
// The built-in encoding of a bare CFF program (FontFile3 of Subtype Type1C):
// the standard encoding, or the expert or the program's own encoding with its
// supplements, each code's glyph named through the charset. None for a
// CID-keyed or malformed program, or when it gives no character. A Top DICT
// over kDicoCFFMax bytes and a glyph name over kNomCFFMax bytes are not read.
inline constexpr std::size_t kDicoCFFMax = 64 * 1024;
inline constexpr std::size_t kNomCFFMax = 255;
std::optional<tableSimple> encodageCFF(std::span<const std::uint8_t> programme);

// The decoder of one font, and its counts of codes met and resolved.
struct policeDoc {
  bool deuxOctets = false;
  std::optional<carteCID> codeCID;
  int tailleCode = 0;
  std::optional<cmap> unicode;
  std::optional<tableSimple> simple;
  std::optional<std::vector<std::uint16_t>> cidGid;
  std::optional<tableGlyphes> glyphes;
  std::int64_t total = 0;
  std::int64_t resolus = 0;

  void decoder(std::span<const std::uint8_t> b, std::u32string& sortie);
  std::pair<std::u32string, bool> traduire(std::uint32_t code) const;
};

// Helpers of docPDF::construirePolice.
std::shared_ptr<const dicoPDF> premierDescendant(docPDF& doc, const dicoPDF& police);
bool lireEncodageType0(docPDF& doc, const dicoPDF& police, policeDoc& p);
bool symbolique(docPDF& doc, const dicoPDF& police);
void lireEncodageSimple(docPDF& doc, const dicoPDF& police, std::string_view sousType, policeDoc& p);
void lireCidGid(docPDF& doc, const dicoPDF& descendant, policeDoc& p);
void lirePolicePhysique(docPDF& doc, const dicoPDF& police, policeDoc& p);

}  // namespace sorvane::extract
