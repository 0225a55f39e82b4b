// The ground of the PDF reader: the byte-level readers (strings, inflation,
// ASCII85), the object syntax and its value model, the stream filters, and
// the document structure (cross-reference chain, object streams, repair).
// Every loop over a file's own pointers is bounded by a count, a visited set,
// a depth or a size, and a document caps what its streams and values may cost.
// Internal to package extract.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "extract/source.h"

namespace sorvane::extract {

// Large blocks (2 MiB and more) mapped straight from the system on huge
// pages: a decoded stream of 16 MiB then costs a few page faults, not thousands.
void* grandBloc(std::size_t n);
void libererGrandBloc(void* p, std::size_t n);
inline constexpr std::size_t kGrandBloc = 2u << 20;

// Bytes whose growth does not zero-fill them first (decoders write every
// byte they keep), large blocks taken from grandBloc.
template <class T>
struct allocSansInit {
  using value_type = T;
  allocSansInit() = default;
  template <class U>
  allocSansInit(const allocSansInit<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) >= kGrandBloc) return static_cast<T*>(grandBloc(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kGrandBloc) return libererGrandBloc(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const allocSansInit<U>&) const noexcept {
    return true;
  }
};
using octetsPDF = std::vector<std::uint8_t, allocSansInit<std::uint8_t>>;

// ---- Byte-level readers ----

inline constexpr std::size_t kChaineMax = 1 << 20;            // one literal or hexadecimal string
inline constexpr std::size_t kDerouleMax = 16 * 1024 * 1024;  // one decompression

// The literal string whose "(" is at `pos`: its decoded bytes and the
// position after its closing ")" (or where reading stopped).
std::pair<octetsPDF, std::size_t> lireChaine(std::span<const std::uint8_t> b, std::size_t pos);
// One escape of a literal string, the backslash at `pos`: appends its byte (if
// any) to `dst` and gives the position after it.
std::size_t echappementPDF(std::span<const std::uint8_t> b, std::size_t pos, octetsPDF& dst);
// The hexadecimal string whose "<" is at `pos`: its bytes and the position after ">".
std::pair<octetsPDF, std::size_t> lireHexa(std::span<const std::uint8_t> b, std::size_t pos);
// The bytes of ASCIIHexDecode data: as lireHexa over "<" and the data, at most 1 MiB.
octetsPDF hexaFiltre(std::span<const std::uint8_t> b);
// A PDF text string as UTF-8: UTF-16 big-endian after FE FF, else Windows-1252.
std::string decoderChainePDF(std::span<const std::uint8_t> b);

// A decoder that yields bytes on demand.
class decodeurPDF {
 public:
  virtual ~decodeurPDF() = default;
  // Fills up to dst.size() bytes; gives how many, 0 at the end, -1 on an error.
  virtual long lire(std::span<std::uint8_t> dst) = 0;
};
// A zlib decoder over the bytes, or none when the zlib header is invalid.
std::unique_ptr<decodeurPDF> zlibLecteur(std::span<const std::uint8_t> b);
// A raw deflate decoder over the bytes.
std::unique_ptr<decodeurPDF> deflateLecteur(std::span<const std::uint8_t> b);
// A standard ASCII85 decoder over a bare body (no "<~" nor "~>").
std::unique_ptr<decodeurPDF> ascii85Lecteur(std::span<const std::uint8_t> b);
// All that a decoder yields up to 16 MiB; bytes before an error are kept.
octetsPDF deroule(decodeurPDF& d);
// The bytes inflated as zlib, or as raw deflate when that gives nothing; empty on failure.
octetsPDF inflater(std::span<const std::uint8_t> b);
// The ASCII85 body: a leading "<~" dropped, cut at the first "~>".
std::span<const std::uint8_t> nettoyerASCII85(std::span<const std::uint8_t> b);

// ---- Values ----

struct valeurPDF;
class dicoPDF;
using listePDF = std::vector<valeurPDF>;

struct nomPDF {
  std::string n;
  bool operator==(const nomPDF&) const = default;
};
struct chainePDF {
  octetsPDF o;
  bool operator==(const chainePDF&) const = default;
};
struct operateur {
  std::string mot;
  bool operator==(const operateur&) const = default;
};
struct refPDF {
  std::int64_t num = 0;
  int gen = 0;
  bool operator==(const refPDF&) const = default;
};
// A stream: its dictionary and where its data lies in the document's bytes.
struct fluxPDF {
  std::shared_ptr<const dicoPDF> dico;
  std::int64_t debut = 0;
  std::int64_t long_ = 0;
};

// One value; lists and dictionaries are shared, so copies are cheap.
struct valeurPDF {
  std::variant<std::monostate, bool, std::int64_t, double, nomPDF, chainePDF, std::shared_ptr<const listePDF>,
               std::shared_ptr<const dicoPDF>, refPDF, operateur, fluxPDF>
      v;

  valeurPDF() = default;
  template <class B>
    requires std::same_as<B, bool>
  valeurPDF(B b) : v(b) {}
  valeurPDF(std::int64_t i) : v(i) {}
  valeurPDF(double d) : v(d) {}
  valeurPDF(nomPDF n) : v(std::move(n)) {}
  valeurPDF(chainePDF c) : v(std::move(c)) {}
  valeurPDF(listePDF l);
  valeurPDF(dicoPDF d);
  valeurPDF(refPDF r) : v(r) {}
  valeurPDF(operateur o) : v(std::move(o)) {}
  valeurPDF(fluxPDF f) : v(std::move(f)) {}

  bool nul() const { return v.index() == 0; }
  bool nombre() const { return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v); }
  // The number as an integer: a real truncated toward zero and clamped to
  // int64 (NaN gives 0); 0 for a value that is no number.
  std::int64_t entier() const;
  double reel() const;
  const bool* booleen() const { return std::get_if<bool>(&v); }
  const std::string* nom() const;
  const octetsPDF* chaine() const;
  const listePDF* liste() const;
  const dicoPDF* dico() const;
  std::shared_ptr<const dicoPDF> dicoPartage() const;
  const refPDF* ref() const { return std::get_if<refPDF>(&v); }
  const std::string* mot() const;
  const fluxPDF* flux() const { return std::get_if<fluxPDF>(&v); }
  // Whether the value is the name `n`.
  bool estNom(std::string_view n) const;
};

// A dictionary: names (without the slash) to values; a key given null is present.
class dicoPDF {
 public:
  const valeurPDF* trouver(std::string_view cle) const;
  // The value of a key, null when absent.
  const valeurPDF& operator[](std::string_view cle) const;
  bool contient(std::string_view cle) const { return trouver(cle) != nullptr; }
  void mettre(std::string cle, valeurPDF v) { m_[std::move(cle)] = std::move(v); }
  void retirer(std::string_view cle);
  std::size_t taille() const { return m_.size(); }
  const std::map<std::string, valeurPDF, std::less<>>& entrees() const { return m_; }

 private:
  std::map<std::string, valeurPDF, std::less<>> m_;
};

inline valeurPDF::valeurPDF(listePDF l) : v(std::make_shared<const listePDF>(std::move(l))) {}
inline valeurPDF::valeurPDF(dicoPDF d) : v(std::make_shared<const dicoPDF>(std::move(d))) {}

// ---- Object syntax ----

inline constexpr int kProfondeurMax = 32;
inline constexpr std::size_t kElementsMax = 20000;
inline constexpr std::size_t kNomMax = 127;

bool espacePDF(std::uint8_t c);
bool delimPDF(std::uint8_t c);

// A lenient reader of PDF object syntax over a buffer, one value at a time.
// It never fails: unreadable input gives null and the position moves on.
// `budget`, when given, counts down the values the reader may still make;
// once it is spent, every value is null and the position goes to the end.
class analyseur {
 public:
  analyseur(std::span<const std::uint8_t> b, std::size_t pos, std::int64_t* budget = nullptr)
      : b_(b), pos_(pos < b.size() ? pos : b.size()), budget_(budget) {}

  valeurPDF objet();
  std::string motCle();
  nomPDF nom();
  listePDF tableau();
  dicoPDF dictionnaire();
  valeurPDF nombreOuReference();
  // After an integer: the generation of a reference when " gen R" follows
  // (the position then moves after "R"); otherwise the position is restored.
  std::optional<int> essayerReference();
  chainePDF chaineLitterale();
  chainePDF chaineHexa();
  void sauter();
  bool fini() const { return pos_ >= b_.size(); }

  std::size_t pos() const { return pos_; }
  void aller(std::size_t p) { pos_ = p < b_.size() ? p : b_.size(); }
  int profondeur() const { return profondeur_; }
  std::span<const std::uint8_t> octets() const { return b_; }

 private:
  bool epuise();

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  int profondeur_ = 0;
  std::int64_t* budget_ = nullptr;
};

inline analyseur nouvelAnalyseur(std::span<const std::uint8_t> b, std::size_t pos) { return analyseur(b, pos); }

// ---- Stream filters ----

class docPDF;
struct policeDoc;

inline constexpr std::size_t kFiltresMax = 8;
inline constexpr std::size_t kSortieLongue = 64 * 1024 * 1024;  // LZW and run-length
inline constexpr std::size_t kSortieHexa = 1 << 20;

// The stream's bytes with its filters undone, or nothing when a filter fails
// or is not supported. `doc` follows references (may be null).
std::optional<octetsPDF> derouleFiltres(std::span<const std::uint8_t> b, const dicoPDF& dico, docPDF* doc);
// One parameter dictionary (or none) per filter.
std::vector<std::shared_ptr<const dicoPDF>> parametresFiltres(docPDF* doc, const dicoPDF& dico, std::size_t n);
// One filter by its name, then its predictor when it has parameters.
std::optional<octetsPDF> unFiltre(std::span<const std::uint8_t> b, std::string_view filtre, const dicoPDF* params,
                                  docPDF* doc);
// The bytes with the TIFF or PNG predictor of the parameters undone.
std::optional<octetsPDF> defairePredicteur(octetsPDF b, const dicoPDF& params, docPDF* doc);
// Rows of a tag byte and `ligne` bytes, each decoded against the row before.
std::optional<octetsPDF> predicteurPNG(std::span<const std::uint8_t> b, std::size_t ligne, std::size_t bpp);
// The PNG Paeth prediction.
std::uint8_t paeth(std::uint8_t gauche, std::uint8_t haut, std::uint8_t hautGauche);
// LZW codes of 9 to 12 bits, most significant bit first; at most 64 MiB.
octetsPDF decoderLZW(std::span<const std::uint8_t> b, bool changementAvance);
// Run-length data up to its end mark; at most 64 MiB.
octetsPDF decoderRunLength(std::span<const std::uint8_t> b);

// ---- Document structure ----

inline constexpr std::int64_t kTaillePDFMax = 16 * 1024 * 1024;
inline constexpr std::size_t kSectionsMax = 64;
inline constexpr std::int64_t kEntreesSousSection = 200000;
inline constexpr std::size_t kObjetsMax = 200000;
inline constexpr int kReferencesMax = 16;
inline constexpr std::size_t kEnCoursMax = 65;
inline constexpr int kObjStmMax = 256;
inline constexpr std::int64_t kObjStmN = 4096;
inline constexpr std::int64_t kFluxMaxPDF = 16 * 1024 * 1024;
inline constexpr std::int64_t kDecodeTotalMax = 256LL * 1024 * 1024;  // decoded stream data per document
inline constexpr std::int64_t kValeursMax = 20000000;                // parsed values per document

// An object stream's header pair.
struct entree {
  std::int64_t num = 0;
  std::int64_t off = 0;
};

// A PDF file loaded whole in memory, with its object tables and caches.
// Belongs to the one reading that opened it.
class docPDF {
 public:
  // The catalog, or null when "Root" leads to no dictionary with a "Pages" dictionary.
  std::shared_ptr<const dicoPDF> racine();
  // Whether the trailer holds a non-null "Encrypt".
  bool chiffre() const;
  // The value of an object (null when unknown or unreadable).
  valeurPDF objet(std::int64_t num);
  // The value with references followed (at most 16).
  valeurPDF resoudre(const valeurPDF& v);
  // The decoded data of a stream, or nothing when it cannot be decoded.
  std::optional<octetsPDF> contenuFlux(const fluxPDF& f);
  // The decoder of a font dictionary (pdf_polices.h), or none without a dictionary.
  std::optional<policeDoc> construirePolice(const dicoPDF* police);

  // The object whose header begins at `off` (any number), or null.
  valeurPDF lireObjetA(std::int64_t off);
  // The object at `off` when its header carries the number `num`, or null.
  valeurPDF lireObjetVerifie(std::int64_t off, std::int64_t num);
  // From a parser placed after an object number: generation, "obj", the value
  // and an optional stream whose "endstream" is searched below `fin`.
  valeurPDF lireCorpsObjet(analyseur& a, std::size_t fin);

  // Reads the sections from "startxref" back through "Prev" (at most 64).
  void lireChaineXref();
  // One section at `off`: the previous section's offset and whether it was readable.
  std::pair<std::int64_t, bool> lireSectionXref(std::int64_t off);
  // A classic table, the parser placed after "xref"; then its trailer.
  std::pair<std::int64_t, bool> lireTableXref(analyseur& a);
  // A cross-reference stream.
  std::pair<std::int64_t, bool> lireFluxXref(const fluxPDF& f);

  // Rebuilds the tables from the "obj" keywords of the whole file.
  void reconstruire();
  // Finds a catalog for a trailer without "Root".
  void retrouverRacine();
  // The object numbers an object stream's header declares, in order.
  std::vector<std::int64_t> numerosObjStm(const fluxPDF& f);
  // The values of one object stream by index.
  std::map<std::int64_t, valeurPDF> derouleObjStm(std::int64_t num);
  // The value at `index` of object stream `stm` (at most 256 streams decoded).
  valeurPDF objetDeStm(std::int64_t stm, std::int64_t index);

  std::span<const std::uint8_t> octets() const { return b_; }
  const dicoPDF& trailer() const { return trailer_; }
  const std::unordered_map<std::int64_t, std::int64_t>& positions() const { return pos_; }
  const std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>>& dansStm() const { return dansStm_; }
  int nStm() const { return nStm_; }
  // The budget of parsed values left to the readers of this document.
  std::int64_t* budgetValeurs() { return &valeursRestantes_; }

 private:
  friend std::unique_ptr<docPDF> ouvrirPDF(const Source& ra, std::int64_t taille);

  bool noter(std::int64_t num, std::int64_t off);
  bool noterStm(std::int64_t num, std::int64_t stm, std::int64_t index);
  void fusionnerTrailer(const dicoPDF& d);
  // The first "endstream" at or after `p` and below `fin`, or npos.
  std::size_t finFlux(std::size_t p, std::size_t fin);
  valeurPDF lireObjet(std::int64_t off, std::optional<std::int64_t> num, std::size_t fin);

  octetsPDF b_;
  std::unordered_map<std::int64_t, std::int64_t> pos_;
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> dansStm_;
  std::unordered_map<std::int64_t, valeurPDF> cache_;
  std::unordered_map<std::int64_t, std::map<std::int64_t, valeurPDF>> stm_;
  dicoPDF trailer_;
  std::vector<std::int64_t> encours_;  // at most 65
  int nStm_ = 0;
  std::int64_t decodeRestant_ = kDecodeTotalMax;
  std::int64_t valeursRestantes_ = kValeursMax;
  std::vector<std::size_t> finsFlux_;  // offsets of every "endstream", found on first need
  bool finsConnues_ = false;
};

// Opens a PDF of 1 to 16 MiB read once through `ra`; null when it has no
// header within its first 1024 bytes or no catalog even after repair.
std::unique_ptr<docPDF> ouvrirPDF(const Source& ra, std::int64_t taille);
// The object number written before the "obj" at `pos`, and the offset of its first digit.
std::optional<std::pair<std::int64_t, std::size_t>> numeroObjetA(std::span<const std::uint8_t> b, std::size_t pos);

}  // namespace sorvane::extract
