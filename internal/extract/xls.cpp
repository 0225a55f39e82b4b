// The Excel workbook reader: one walk over the records of the "Workbook"
// (BIFF8) or "Book" (BIFF5) stream, in file order, gathering sheet names,
// cell strings, shared strings, cached formula results and numbers.
#include "extract/xls.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "extract/lecteurs.h"
#include "extract/ole.h"

namespace sorvane::extract {

namespace {

constexpr std::int64_t kFluxMaxXls = 0x1000000;        // 16 MiB of records
constexpr std::size_t kChainesPartageesMax = 0x400000;  // 4 MiB of shared-string text
constexpr std::size_t kXFMax = 65536;
constexpr std::size_t kFormatsDateMax = 4096;
constexpr std::size_t kFeuillesMax = 4096;

// Record types.
enum : std::uint16_t {
  kFormula = 0x0006,
  kEOF = 0x000A,
  kDatemode = 0x0022,
  kFilepass = 0x002F,
  kContinue = 0x003C,
  kCodepage = 0x0042,
  kBoundsheet = 0x0085,
  kMulrk = 0x00BD,
  kRstring = 0x00D6,
  kXF = 0x00E0,
  kSST = 0x00FC,
  kLabelsst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kString = 0x0207,
  kBOF3 = 0x0209,
  kRK = 0x027E,
  kBOF4 = 0x0409,
  kFormat = 0x041E,
  kBOF = 0x0809,
};

// String flags.
constexpr std::uint8_t fHighByte = 0x01;
constexpr std::uint8_t fExtSt = 0x04;
constexpr std::uint8_t fRichSt = 0x08;

// A little-endian 64-bit float.
double flottant(std::span<const std::uint8_t> b, std::size_t o) {
  const std::uint64_t bits = le32(b, o) | (static_cast<std::uint64_t>(le32(b, o + 4)) << 32);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The state of one walk over a workbook's records.
class marcheXls {
 public:
  marcheXls(bool biff8, int limite) : biff8_(biff8), limite_(limite), plafond_(6 * static_cast<std::size_t>(limite)) {}

  model::Extrait lire(std::span<const std::uint8_t> d) {
    std::size_t pos = 0;
    while (d.size() - pos >= 4 && texte_.size() < plafond_) {
      const std::uint16_t type = le16(d, pos), longueur = le16(d, pos + 2);
      if (longueur > d.size() - pos - 4) break;
      const std::span<const std::uint8_t> r = d.subspan(pos + 4, longueur);
      const bool premier = pos == 0;
      pos += 4 + std::size_t{longueur};
      switch (type) {
        case kBOF4:
        case kBOF:
          bof(r, premier);
          break;
        case kEOF:
          if (profondeur_ > 0) --profondeur_;
          break;
        case kDatemode:
          date1904_ = r.size() >= 2 && le16(r, 0) == 1;
          break;
        case kFilepass:
          return sansTexte(kProtege);
        case kCodepage:
          if (!biff8_ && r.size() == 2 && le16(r, 0) != 1252 && le16(r, 0) != 367) return sansTexte(kAncien);
          break;
        case kBoundsheet:
          if (r.size() >= 7 && feuilles_.size() < kFeuillesMax) feuilles_.push_back(chaineXL(r.subspan(6), biff8_, 1));
          break;
        case kXF:
          if (r.size() >= 4 && xfs_.size() < kXFMax) xfs_.push_back(le16(r, 2));
          break;
        case kFormat:
          format(r);
          break;
        case kSST:
          pos = sst(d, r, pos);
          break;
        case kLabelsst:
          if (r.size() >= 10) {
            const std::uint32_t i = le32(r, 6);
            if (i < partagees_.size()) ajouter(partagees_[i]);
          }
          break;
        case kLabel:
        case kRstring:
          if (r.size() >= 7) ajouterPlafonne(chaineXL(r.subspan(6), biff8_, 2));
          break;
        case kString:
          ajouterPlafonne(chaineXL(r, biff8_, 2));
          break;
        case kNumber:
          if (r.size() >= 14) ajouterPlafonne(formater(le16(r, 4), flottant(r, 6)));
          break;
        case kRK:
          if (r.size() >= 10) ajouterPlafonne(formater(le16(r, 4), valeurRK(le32(r, 6))));
          break;
        case kMulrk:
          for (std::size_t o = 4; o + 6 + 2 <= r.size(); o += 6) ajouterPlafonne(formater(le16(r, o), valeurRK(le32(r, o + 2))));
          break;
        case kFormula:
          // 0xFFFF in the last two bytes of the result marks a string, a boolean or an error.
          if (r.size() >= 14 && le16(r, 12) != 0xFFFF) ajouterPlafonne(formater(le16(r, 4), flottant(r, 6)));
          break;
        default:
          break;
      }
    }
    return finir(texte_, limite_);
  }

 private:
  // A BOF record: the version of the first, and the sheet name of a top-level substream.
  void bof(std::span<const std::uint8_t> r, bool premier) {
    if (premier && r.size() >= 2) biff8_ = le16(r, 0) >= 0x0600;
    if (profondeur_ == 0 && r.size() >= 4 && le16(r, 2) != 5) {
      if (feuille_ < feuilles_.size()) ajouter(feuilles_[feuille_]);
      ++feuille_;
    }
    ++profondeur_;
  }

  // A FORMAT record: its index is marked when its code shows a date.
  void format(std::span<const std::uint8_t> r) {
    if (r.size() < 3 || nbFormatsDate_ >= kFormatsDateMax) return;
    const std::uint16_t f = le16(r, 0);
    if (!codeEstDate(chaineXL(r.subspan(2), biff8_, biff8_ ? 2 : 1)) || formatsDate_[f]) return;
    formatsDate_[f] = true;
    ++nbFormatsDate_;
  }

  // The SST record `r` and the CONTINUE records right after it (from `pos`);
  // answers where the walk resumes.
  std::size_t sst(std::span<const std::uint8_t> d, std::span<const std::uint8_t> r, std::size_t pos) {
    std::vector<std::span<const std::uint8_t>> segments{r};
    while (d.size() - pos >= 4 && le16(d, pos) == kContinue) {
      const std::uint16_t longueur = le16(d, pos + 2);
      if (longueur > d.size() - pos - 4) break;
      segments.push_back(d.subspan(pos + 4, longueur));
      pos += 4 + std::size_t{longueur};
    }
    lectureSegments l(std::move(segments));
    partagees_ = lireSST(l);
    return pos;
  }

  // The text of a number in the cell format of XF `xf`.
  std::string formater(std::uint16_t xf, double v) const {
    if (xf < xfs_.size()) {
      const std::uint16_t f = xfs_[xf];
      if (formatsDate_[f] || formatDateIntegre(f)) {
        if (auto date = dateXL(date1904_, v)) return *date;
      }
    }
    return nombreXL(v);
  }

  // Appends a value and one space; an empty value adds nothing.
  void ajouter(std::string_view s) {
    if (s.empty()) return;
    texte_ += s;
    texte_ += ' ';
  }
  // The same, while the text is below its raw cap.
  void ajouterPlafonne(std::string_view s) {
    if (texte_.size() < plafond_) ajouter(s);
  }

  bool biff8_;
  int limite_;
  std::size_t plafond_;
  bool date1904_ = false;
  std::vector<std::uint16_t> xfs_;
  std::vector<bool> formatsDate_ = std::vector<bool>(65536, false);
  std::size_t nbFormatsDate_ = 0;
  std::vector<std::string> feuilles_;
  std::size_t feuille_ = 0;
  int profondeur_ = 0;
  chainesPartagees partagees_;
  std::string texte_;
};

}  // namespace

bool lectureSegments::octet(std::uint8_t& o) {
  if (segment() >= segments_.size()) return false;
  o = segments_[courant_][pos_++];
  return true;
}

bool lectureSegments::u16(std::uint16_t& v) {
  std::uint8_t a, b;
  if (!octet(a) || !octet(b)) return false;
  v = static_cast<std::uint16_t>(a | (b << 8));
  return true;
}

bool lectureSegments::u32(std::uint32_t& v) {
  std::uint16_t a, b;
  if (!u16(a) || !u16(b)) return false;
  v = a | (static_cast<std::uint32_t>(b) << 16);
  return true;
}

bool lectureSegments::sauter(std::uint64_t n) {
  while (n > 0) {
    if (segment() >= segments_.size()) return false;
    const std::size_t pas = static_cast<std::size_t>(std::min<std::uint64_t>(n, segments_[courant_].size() - pos_));
    pos_ += pas;
    n -= pas;
  }
  return true;
}

bool lectureSegments::fini() { return segment() >= segments_.size(); }

std::size_t lectureSegments::segment() {
  while (courant_ < segments_.size() && pos_ >= segments_[courant_].size()) {
    ++courant_;
    pos_ = 0;
  }
  return courant_;
}

std::string chaineXL(std::span<const std::uint8_t> o, bool biff8, int largeur) {
  const std::size_t w = largeur == 1 ? 1 : 2;
  if (o.size() < w) return {};
  const std::size_t n = w == 1 ? o[0] : le16(o, 0);
  std::span<const std::uint8_t> reste = o.subspan(w);
  if (!biff8) return decoderWin1252(reste.first(std::min(n, reste.size())));
  if (reste.empty()) return {};
  const std::uint8_t flags = reste[0];
  reste = reste.subspan(1);
  if (flags & fRichSt) {
    if (reste.size() < 2) return {};
    reste = reste.subspan(2);
  }
  if (flags & fExtSt) {
    if (reste.size() < 4) return {};
    reste = reste.subspan(4);
  }
  if (flags & fHighByte) return decoderUTF16(reste.first(2 * std::min(n, reste.size() / 2)), false);
  return latin1(reste.first(std::min(n, reste.size())));
}

chainesPartagees lireSST(lectureSegments& l) {
  chainesPartagees chaines;
  std::uint32_t total, uniques;
  if (!l.u32(total) || !l.u32(uniques)) return chaines;
  std::string unites;  // UTF-16LE of the string being read
  while (chaines.size() < uniques && !l.fini()) {
    std::uint16_t n;
    std::uint8_t flags;
    if (!l.u16(n) || !l.octet(flags)) break;
    std::uint16_t runs = 0;
    std::uint32_t extension = 0;
    if (flags & fRichSt) l.u16(runs);
    if (flags & fExtSt) l.u32(extension);
    // A CONTINUE that splits the characters starts with a byte giving their width.
    std::size_t note = l.ici();
    bool large = flags & fHighByte;
    unites.clear();
    for (std::uint16_t k = 0; k < n; ++k) {
      const std::size_t s = l.segment();
      if (s > note) {
        std::uint8_t largeur;
        if (!l.octet(largeur)) break;
        large = largeur & 1;
        note = s;
      }
      std::uint16_t u;
      if (large) {
        if (!l.u16(u)) break;
      } else {
        std::uint8_t b;
        if (!l.octet(b)) break;
        u = b;
      }
      unites += static_cast<char>(u & 0xFF);
      unites += static_cast<char>(u >> 8);
    }
    const bool coupe = !l.sauter(4 * std::uint64_t{runs}) || !l.sauter(extension);
    chaines.ajouter(chaines.octets() < kChainesPartageesMax ? decoderUTF16(octetsDe(unites), false) : std::string());
    if (coupe) break;
  }
  return chaines;
}

std::string nombreXL(double v) {
  if (!std::isfinite(v)) return {};
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  // The largest doubles take 309 digits before the point, the smallest 324 after it.
  char tampon[400];
  auto r = std::to_chars(tampon, tampon + sizeof tampon, v, std::chars_format::fixed);
  return std::string(tampon, r.ptr);
}

std::optional<std::string> dateXL(bool date1904, double serie) {
  if (!(serie >= 1 && serie <= 2958465)) return std::nullopt;
  using namespace std::chrono;
  const int jours = static_cast<int>(serie);
  // The 1900 system counts 29 February 1900, a day that never was: serials
  // up to 60 count from one day later, so that 60 and 61 both fall on 1 March.
  const sys_days origine = date1904 ? sys_days{year{1904} / January / 1}
                           : jours <= 60 ? sys_days{year{1899} / December / 31}
                                         : sys_days{year{1899} / December / 30};
  const year_month_day j{origine + days{jours}};
  char tampon[16];
  std::snprintf(tampon, sizeof tampon, "%02u/%02u/%04d", static_cast<unsigned>(j.day()), static_cast<unsigned>(j.month()),
                static_cast<int>(j.year()));
  return std::string(tampon);
}

bool codeEstDate(std::string_view code) {
  std::string garde;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t fin = code.find('"', i + 1);
      if (fin == std::string_view::npos) break;
      i = fin;
    } else if (c == '[') {
      const std::size_t fin = code.find(']', i + 1);
      if (fin == std::string_view::npos) break;
      i = fin;
    } else if (c == '*' || c == '\\' || c == '_') {
      ++i;
    } else {
      garde += static_cast<char>(c | 0x20);
    }
  }
  if (garde == "general" || garde == "standard") return false;
  auto tient = [&](char c) { return garde.find(c) != std::string::npos; };
  if (tient('d') || tient('y')) return true;
  return tient('m') && garde.find_first_of("hs0#?") == std::string::npos;
}

bool formatDateIntegre(std::uint16_t f) {
  return (f >= 14 && f <= 17) || f == 22 || (f >= 27 && f <= 36) || (f >= 50 && f <= 58);
}

double valeurRK(std::uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 0x01) ? v / 100 : v;
}

model::Extrait extraireXls(const ole& f, int limite) {
  bool biff8 = true;
  int index = f.trouver(0, "Workbook");
  if (index < 0) {
    index = f.trouver(0, "Book");
    biff8 = false;
  }
  if (index < 0) return sansTexte(kCorrompu);
  auto lu = f.lire(index, kFluxMaxXls);
  if (!lu || lu->size() < 8) return sansTexte(kCorrompu);
  const std::uint16_t premier = le16(*lu, 0);
  if (premier != kBOF3 && premier != kBOF4 && premier != kBOF) return sansTexte(kCorrompu);
  return marcheXls(biff8, limite).lire(*lu);
}

}  // namespace sorvane::extract
