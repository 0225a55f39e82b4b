/*
 * Turns the main stream of a binary Word document into plain text or a reason code. extraireDoc
 * checks the header and hands older formats to extraireDoc95; both end with a list of pieces, each
 * a range of character positions with its place in the stream. lirePiecesWord reads those ranges
 * as 16-bit units through lecteurFlux, which keeps the stream's sector chain after its first read,
 * and texteWord drops field instructions and control marks before the text goes to finir. A piece
 * that cannot be read gives kCorrompu, not a partial text.
 */
#include "extract/doc.h"

#include <algorithm>

#include "extract/lecteurs.h"

namespace sorvane::extract {

namespace {

constexpr std::uint16_t kWord97 = 0xA5EC;
constexpr std::uint16_t kWord6 = 0xA5DC;
constexpr std::uint16_t kWord95 = 0xA699;
constexpr std::uint16_t fComplex = 0x0004;
constexpr std::uint16_t fEncrypted = 0x0100;
constexpr std::uint16_t fWhichTblStm = 0x0200;
constexpr std::uint16_t fExtChar = 0x1000;
constexpr std::uint16_t fObfuscated = 0x8000;
constexpr std::int64_t kClxMax = 0x800000;  // 8 MiB
constexpr std::size_t kNiveauxMax = 64;

// A signed little-endian 32-bit value.
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t o) { return static_cast<std::int32_t>(le32(b, o)); }

// The limit in units of raw text: six times the byte cap.
std::int64_t limiteBrute(int limite) { return 6 * static_cast<std::int64_t>(limite); }

}  // namespace

std::optional<std::vector<std::uint8_t>> lecteurFlux::lireA(std::int64_t offset, std::int64_t longueur) {
  const std::vector<entreeOLE>& dir = f_->dir();
  if (index_ <= 0 || static_cast<std::size_t>(index_) >= dir.size()) return std::nullopt;
  const entreeOLE& e = dir[static_cast<std::size_t>(index_)];
  if (e.typ != 2 || offset < 0 || longueur < 0 || longueur > kFluxMax) return std::nullopt;
  if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(longueur) > e.taille) return std::nullopt;
  if (!liste_) {
    // A stream below the cutoff lives in mini sectors, so both its unit size and its chain differ.
    mini_ = e.taille < f_->coupure();
    std::uint64_t u = f_->tailleUnite(mini_);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>((e.taille + u - 1) / u, std::uint64_t{1} << 32));
    unites_ = mini_ ? f_->chaineMini(e.debut, n) : f_->chaine(e.debut, n);
    liste_ = true;
  }
  std::vector<std::uint8_t> sortie;
  if (longueur == 0) return sortie;
  const std::int64_t u = static_cast<std::int64_t>(f_->tailleUnite(mini_));
  // Whole units are read, then cut: 100 bytes from offset 500 in units of 512 take units 0 and 1,
  // and the copy starts 500 bytes into the buffer. A zero length has to return earlier, since the
  // last unit is computed from the last byte.
  std::size_t premier = static_cast<std::size_t>(offset / u);
  std::size_t dernier = static_cast<std::size_t>((offset + longueur - 1) / u);
  if (dernier >= unites_.size()) return std::nullopt;
  std::size_t n = dernier - premier + 1;
  std::vector<std::uint8_t> tampon(n * static_cast<std::size_t>(u));
  std::span<const std::uint32_t> l(unites_.data() + premier, n);
  if (f_->lireUnites(l, mini_, tampon) != n) return std::nullopt;
  auto debut = tampon.begin() + static_cast<std::ptrdiff_t>(offset - static_cast<std::int64_t>(premier) * u);
  sortie.assign(debut, debut + static_cast<std::ptrdiff_t>(longueur));
  return sortie;
}

std::optional<std::vector<pieceWord>> piecesWord(std::span<const std::uint8_t> clx, bool word95) {
  std::size_t pos = 0;
  // Prc entries (formatting) come first and are skipped.
  while (pos < clx.size() && clx[pos] == 1) {
    if (clx.size() - pos < 3) return std::nullopt;
    std::int16_t cb = static_cast<std::int16_t>(le16(clx, pos + 1));
    if (cb < 0) return std::nullopt;
    pos += static_cast<std::size_t>(cb) + 3;
  }
  if (pos >= clx.size() || clx[pos] != 2 || clx.size() - pos < 5) return std::nullopt;
  std::uint32_t lcb = le32(clx, pos + 1);
  if (lcb < 4 || lcb > clx.size() - pos - 5) return std::nullopt;
  // n pieces take n + 1 positions of 4 bytes, then n descriptors of 8: a length of 28 gives 2
  // pieces.
  std::size_t n = (lcb - 4) / 12;
  if (n < 1 || n > 65536) return std::nullopt;
  std::span<const std::uint8_t> plc = clx.subspan(pos + 5, lcb);
  std::vector<pieceWord> pieces(n);
  for (std::size_t i = 0; i < n; ++i) {
    pieceWord& p = pieces[i];
    p.cpDebut = i32(plc, 4 * i);
    // The end of a piece is the start of the next, so checking each pair keeps the whole list in
    // ascending order.
    p.cpFin = i32(plc, 4 * (i + 1));
    if (p.cpDebut < 0 || p.cpFin < p.cpDebut) return std::nullopt;
    std::uint32_t brut = le32(plc, 4 * (n + 1) + 8 * i + 2);
    if (word95) {
      p.fc = static_cast<std::int32_t>(brut);
      // Provisional: extraireDoc95 sets the width of every piece from the header flag.
      p.compresse = true;
    } else {
      p.compresse = (brut & 0x40000000u) != 0;
      p.fc = brut & 0x3FFFFFFFu;
      // One-byte text stores its offset doubled, with bit 30 set: 0x40000800 means byte 0x400.
      if (p.compresse) p.fc /= 2;
    }
  }
  return pieces;
}

std::optional<std::vector<std::uint16_t>> lirePiecesWord(lecteurFlux& doc, const std::vector<pieceWord>& pieces,
                                                         std::int64_t nbCar, std::int64_t limiteUnites) {
  std::vector<std::uint16_t> unites;
  for (const pieceWord& p : pieces) {
    if (static_cast<std::int64_t>(unites.size()) >= limiteUnites) break;
    // Pieces come in ascending order, so no later one can start before nbCar.
    if (p.cpDebut >= nbCar) break;
    std::int64_t n = std::min(nbCar, p.cpFin) - p.cpDebut;
    n = std::min(n, limiteUnites - static_cast<std::int64_t>(unites.size()));
    if (n <= 0) continue;
    auto b = doc.lireA(p.fc, p.compresse ? n : 2 * n);
    if (!b) return std::nullopt;
    if (p.compresse) {
      for (std::uint8_t x : *b) unites.push_back(static_cast<std::uint16_t>(runeWin1252(x)));
    } else {
      for (std::size_t i = 0; i + 1 < b->size(); i += 2) unites.push_back(le16(*b, i));
    }
  }
  return unites;
}

// Characters 0x13, 0x14 and 0x15 open a field, start its result and close it. Only results are
// kept: 0x13 PAGE 0x14 7 0x15 gives "7". A field inside another's instructions is dropped along
// with its result, since every open level must be past its instructions.
std::string texteWord(std::span<const std::uint16_t> unites) {
  // Open fields, each true while in its instructions, false in its result.
  std::vector<bool> niveaux;
  // Equals the number of true entries in niveaux; the guards below keep this unsigned count from
  // going under zero.
  std::size_t enCode = 0;
  std::vector<std::uint8_t> sortie;
  sortie.reserve(unites.size() * 2);
  auto ecrire = [&](std::uint16_t u) {
    sortie.push_back(static_cast<std::uint8_t>(u & 0xFF));
    sortie.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::uint16_t u : unites) {
    switch (u) {
      case 0x13:
        if (niveaux.size() < kNiveauxMax) {
          niveaux.push_back(true);
          ++enCode;
        }
        continue;
      case 0x14:
        if (!niveaux.empty() && niveaux.back()) {
          niveaux.back() = false;
          --enCode;
        }
        continue;
      case 0x15:
        if (!niveaux.empty()) {
          if (niveaux.back()) --enCode;
          niveaux.pop_back();
        }
        continue;
      default:
        break;
    }
    if (enCode > 0) continue;
    switch (u) {
      case 0x07:
      case 0x09:
      case 0x0B:
      case 0x0C:
      case 0x0D:
      case 0x0E:
        ecrire(' ');
        break;
      case 0x1E:
        ecrire('-');
        break;
      default:
        // Other control characters vanish without a space, so a word holding an optional hyphen,
        // 0x1F, stays whole.
        if (u >= 0x20) ecrire(u);
    }
  }
  return decoderUTF16(sortie, false);
}

model::Extrait rendreWord(std::span<const std::uint16_t> unites, int limite) { return finir(texteWord(unites), limite); }

// Judges whether one-byte text was really Western once decoded as Windows-1252, since another code
// page tends to give runs of accented letters. Short of 6 high characters the first test says
// nothing; with 10, fewer than 20 plain letters refuse the text.
bool plausibleWin1252(std::span<const std::uint16_t> unites) {
  std::size_t lettres = 0, hauts = 0;
  for (std::uint16_t u : unites) {
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) ++lettres;
    if (u >= 128 && u <= 255) ++hauts;
  }
  if (hauts >= 6 && lettres < 2 * hauts) return false;
  auto accent = [](std::uint16_t u) { return u >= 192 && u <= 255 && u != 215 && u != 247; };
  std::size_t mots = 0, motsHauts = 0, longueur = 0;
  bool queHauts = true;
  auto finMot = [&] {
    if (longueur >= 3) {
      ++mots;
      if (queHauts) ++motsHauts;
    }
    longueur = 0;
    queHauts = true;
  };
  for (std::uint16_t u : unites) {
    bool ascii = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    if (ascii || accent(u)) {
      ++longueur;
      if (ascii) queHauts = false;
    } else {
      finMot();
    }
  }
  finMot();
  // One all-accented word is tolerated; two need more than 40 words of three letters or more in
  // total, so 40 fail and 41 pass.
  return motsHauts < 2 || mots > 20 * motsHauts;
}

bool langueOccidentale(std::uint16_t lid) {
  static constexpr std::uint16_t kLangues[] = {0, 3, 6, 7, 9, 10, 11, 12, 15, 16, 19, 20, 22, 29, 33, 45, 54, 60, 62, 65, 86};
  // The low ten bits hold the primary language: 0x040C gives 12, which is listed, whatever the
  // regional variant.
  std::uint16_t primaire = lid & 0x3FF;
  return std::find(std::begin(kLangues), std::end(kLangues), primaire) != std::end(kLangues);
}

model::Extrait extraireDoc95(const ole& f, int index, std::span<const std::uint8_t> fib, std::uint16_t flags, int limite) {
  if (fib.size() < 360) return sansTexte(kCorrompu);
  const bool etendu = (flags & fExtChar) != 0;
  if (!etendu && !langueOccidentale(le16(fib, 6))) return sansTexte(kAncien);
  std::int64_t nbCar = 0;
  for (std::size_t o = 52; o <= 80; o += 4) nbCar += std::max(0, i32(fib, o));
  if (nbCar < 1) return sansTexte(kSansTexte);
  lecteurFlux doc(f, index);
  std::vector<pieceWord> pieces;
  // A complex file keeps its piece table in the document stream itself; otherwise the text is one
  // run from the offset stored at byte 24.
  if (flags & fComplex) {
    std::uint32_t fcClx = le32(fib, 352), lcbClx = le32(fib, 356);
    if (lcbClx < 1 || lcbClx > kClxMax) return sansTexte(kCorrompu);
    auto clx = doc.lireA(fcClx, lcbClx);
    if (!clx) return sansTexte(kCorrompu);
    auto p = piecesWord(*clx, true);
    if (!p) return sansTexte(kCorrompu);
    pieces = std::move(*p);
  } else {
    pieces.push_back({0, nbCar, static_cast<std::int64_t>(le32(fib, 24)), true});
  }
  for (pieceWord& p : pieces) p.compresse = !etendu;
  auto unites = lirePiecesWord(doc, pieces, nbCar, limiteBrute(limite));
  if (!unites) return sansTexte(kCorrompu);
  if (etendu || plausibleWin1252(*unites)) return rendreWord(*unites, limite);
  return sansTexte(kAncien);
}

model::Extrait extraireDoc(const ole& f, int limite) {
  int index = f.trouver(0, "WordDocument");
  auto lu = f.lire(index, 1024);
  if (!lu || lu->size() < 32) return sansTexte(kCorrompu);
  const std::vector<std::uint8_t>& fib = *lu;
  const std::uint16_t ident = le16(fib, 0), nFib = le16(fib, 2), flags = le16(fib, 10);
  // Tested before the format, so a protected older file answers kProtege too.
  if (flags & (fEncrypted | fObfuscated)) return sansTexte(kProtege);
  if (nFib < 193 && (ident == kWord6 || ident == kWord95)) return extraireDoc95(f, index, fib, flags, limite);
  if (ident != kWord97) return sansTexte(kCorrompu);

  // The FIB's variable parts: fibRgW, fibRgLw, then the fc/lcb pairs.
  const std::size_t csw = fib.size() >= 34 ? le16(fib, 32) : 0;
  const std::size_t oCslw = 34 + 2 * csw;
  const std::size_t cslw = fib.size() >= oCslw + 2 ? le16(fib, oCslw) : 0;
  const std::size_t oCb = 36 + 2 * csw + 4 * cslw;
  const std::size_t cbRgFcLcb = fib.size() >= oCb + 2 ? le16(fib, oCb) : 0;
  // Ensures that the first count, index 3, and pair 33 exist. Pairs take 8 bytes, so pair 33 runs
  // from blob + 264 to blob + 272, which is 310 plus the variable parts. With csw 14 and cslw 22,
  // blob is 154 and fcClx is read at 418.
  if (cslw <= 3 || cbRgFcLcb <= 33 || fib.size() < 310 + 2 * csw + 4 * cslw) return sansTexte(kCorrompu);
  std::int64_t nbCar = 0;
  for (std::size_t i = 3; i <= 10 && i < cslw; ++i) nbCar += std::max(0, i32(fib, 36 + 2 * csw + 4 * i));
  const std::size_t blob = oCb + 2;
  const std::uint32_t fcClx = le32(fib, blob + 264), lcbClx = le32(fib, blob + 268);

  int table = f.trouver(0, (flags & fWhichTblStm) ? "1Table" : "0Table");
  // The sum is made in 64 bits, so a large fcClx cannot wrap round and pass.
  if (table < 0 || lcbClx == 0 || lcbClx > kClxMax ||
      static_cast<std::uint64_t>(fcClx) + lcbClx > f.dir()[static_cast<std::size_t>(table)].taille)
    return sansTexte(kCorrompu);
  lecteurFlux tbl(f, table);
  auto clx = tbl.lireA(fcClx, lcbClx);
  if (!clx) return sansTexte(kCorrompu);
  auto pieces = piecesWord(*clx, false);
  if (!pieces) return sansTexte(kCorrompu);
  lecteurFlux doc(f, index);
  auto unites = lirePiecesWord(doc, *pieces, nbCar, limiteBrute(limite));
  if (!unites) return sansTexte(kCorrompu);
  return rendreWord(*unites, limite);
}

}  // namespace sorvane::extract
