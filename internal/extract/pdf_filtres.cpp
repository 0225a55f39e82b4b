// PDF stream filters: FlateDecode, LZWDecode, ASCII85Decode, ASCIIHexDecode,
// RunLengthDecode and the identity Crypt, with the TIFF and PNG predictors.
// Every decoder's output is bounded; any failure makes the stream undecodable.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "extract/pdf.h"

namespace sorvane::extract {

namespace {

// Without a document the value comes back as it is, so an indirect reference then counts as
// neither a name, a list nor a number for the callers below.
valeurPDF suivre(docPDF* doc, const valeurPDF& v) { return doc ? doc->resoudre(v) : v; }

// The filter names of "Filter", or of "F" when "Filter" gives none.
std::vector<std::string> nomsFiltres(const dicoPDF& dico, docPDF* doc) {
  std::vector<std::string> noms;
  // "F" can also hold something other than a filter, such as a file name string. That yields no
  // name, and the stream is then treated as unfiltered.
  for (const char* cle : {"Filter", "F"}) {
    const valeurPDF v = suivre(doc, dico[cle]);
    if (const auto* n = v.nom()) {
      noms.push_back(*n);
    } else if (const auto* l = v.liste()) {
      for (const auto& e : *l)
        if (const auto* n = e.nom()) noms.push_back(*n);
    }
    // The first key that gives a name wins, so names from the two keys are never mixed in one
    // chain.
    if (!noms.empty()) break;
  }
  return noms;
}

// A numeric parameter (references followed, reals truncated), or the default.
std::int64_t parametre(const dicoPDF& p, std::string_view cle, std::int64_t defaut, docPDF* doc) {
  const valeurPDF v = suivre(doc, p[cle]);
  return v.nombre() ? v.entier() : defaut;
}

}  // namespace

// Gives exactly n slots, one per filter, null where a filter has no parameters. The dictionaries
// are shared, so they outlive the resolved values they were read from.
std::vector<std::shared_ptr<const dicoPDF>> parametresFiltres(docPDF* doc, const dicoPDF& dico, std::size_t n) {
  std::vector<std::shared_ptr<const dicoPDF>> params(n);
  const valeurPDF* brut = dico.trouver("DecodeParms");
  // The short key is read only when "DecodeParms" is absent, not when it is present but unusable.
  if (!brut) brut = dico.trouver("DP");
  if (!brut || n == 0) return params;
  const valeurPDF v = suivre(doc, *brut);
  if (v.dico()) {
    // A lone dictionary goes to the first filter and the later ones get none.
    params[0] = v.dicoPartage();
  } else if (const auto* l = v.liste()) {
    // Entries pair with filters by position. A null or other non-dictionary entry leaves its slot
    // empty, and entries past n are ignored.
    for (std::size_t i = 0; i < n && i < l->size(); ++i) {
      const valeurPDF e = suivre(doc, (*l)[i]);
      if (e.dico()) params[i] = e.dicoPartage();
    }
  }
  return params;
}

// Runs the filters in the order they are listed, each one reading the output of the one before.
// With no filter the bytes are copied unchanged, even when there are none.
std::optional<octetsPDF> derouleFiltres(std::span<const std::uint8_t> b, const dicoPDF& dico, docPDF* doc) {
  const auto noms = nomsFiltres(dico, doc);
  if (noms.empty()) return octetsPDF(b.begin(), b.end());
  if (noms.size() > kFiltresMax) return std::nullopt;
  const auto params = parametresFiltres(doc, dico, noms.size());
  std::optional<octetsPDF> courant;
  for (std::size_t i = 0; i < noms.size(); ++i) {
    // This is a view into the previous output, so that buffer must stay alive until unFiltre has
    // returned; it is replaced only after that.
    std::span<const std::uint8_t> entree = courant ? std::span<const std::uint8_t>(*courant) : b;
    if (entree.empty()) return std::nullopt;
    auto sortie = unFiltre(entree, noms[i], params[i].get(), doc);
    if (!sortie) return std::nullopt;
    courant = std::move(sortie);
  }
  return courant;
}

// Applies one filter, then its predictor if it has a parameters dictionary. Names are matched
// exactly, case included, in their long or short form.
std::optional<octetsPDF> unFiltre(std::span<const std::uint8_t> b, std::string_view filtre, const dicoPDF* params,
                                  docPDF* doc) {
  octetsPDF out;
  if (filtre == "FlateDecode" || filtre == "Fl") {
    out = inflater(b);
  } else if (filtre == "LZWDecode" || filtre == "LZW") {
    // Early change is the default, and it stays on when the entry is missing or is not a number.
    bool avance = true;
    if (params) {
      const valeurPDF e = suivre(doc, (*params)["EarlyChange"]);
      if (e.nombre()) avance = e.entier() != 0;
    }
    out = decoderLZW(b, avance);
  } else if (filtre == "ASCII85Decode" || filtre == "A85") {
    auto d = ascii85Lecteur(nettoyerASCII85(b));
    out = deroule(*d);
  } else if (filtre == "ASCIIHexDecode" || filtre == "AHx") {
    out = hexaFiltre(b);
  } else if (filtre == "RunLengthDecode" || filtre == "RL") {
    out = decoderRunLength(b);
  } else if (filtre == "Crypt") {
    out.assign(b.begin(), b.end());
  } else {
    return std::nullopt;
  }
  // The decoders return plain bytes with no error flag, so an empty result is what stands for
  // failure here.
  if (out.empty()) return std::nullopt;
  if (!params) return out;
  return defairePredicteur(std::move(out), *params, doc);
}

std::optional<octetsPDF> defairePredicteur(octetsPDF b, const dicoPDF& params, docPDF* doc) {
  const std::int64_t predicteur = parametre(params, "Predictor", 0, doc);
  // This comes before the checks on the row shape, so bad "Columns" do no harm when there is no
  // predictor to undo.
  if (predicteur < 2) return b;
  const std::int64_t colonnes = parametre(params, "Columns", 1, doc);
  const std::int64_t couleurs = parametre(params, "Colors", 1, doc);
  const std::int64_t bits = parametre(params, "BitsPerComponent", 8, doc);
  // These limits also bound the row: 1048576 columns of 32 colours at 16 bits make 64 MiB.
  if (colonnes < 1 || colonnes > 1048576 || couleurs < 1 || couleurs > 32) return std::nullopt;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return std::nullopt;
  // Rows are rounded up to whole bytes: 3 columns of one 4-bit colour take (12 + 7) / 8 = 2 bytes.
  const auto ligne = static_cast<std::size_t>((colonnes * couleurs * bits + 7) / 8);
  const auto bpp = static_cast<std::size_t>(std::max<std::int64_t>(1, (couleurs * bits + 7) / 8));
  if (predicteur == 2) {
    if (bits != 8) return std::nullopt;
    // Going left to right in place makes each sum use the neighbour already restored: with bpp 2,
    // 1 2 3 4 becomes 1 2 4 6. A partial row at the end is left as it is.
    for (std::size_t debut = 0; debut + ligne <= b.size(); debut += ligne)
      for (std::size_t i = bpp; i < ligne; ++i)
        b[debut + i] = static_cast<std::uint8_t>(b[debut + i] + b[debut + i - bpp]);
    return b;
  }
  // Any value above 2 leads here, because the tag in front of each row, not the number in the
  // dictionary, selects the row's predictor.
  return predicteurPNG(b, ligne, bpp);
}

std::uint8_t paeth(std::uint8_t gauche, std::uint8_t haut, std::uint8_t hautGauche) {
  // Computed as int because it can leave the byte range: 100, 50 and 200 give p = -50, with
  // distances 150, 100 and 250, so the upper byte is chosen. On ties the left byte goes first,
  // then the upper one.
  const int p = gauche + haut - hautGauche;
  const int pa = std::abs(p - gauche), pb = std::abs(p - haut), pc = std::abs(p - hautGauche);
  if (pa <= pb && pa <= pc) return gauche;
  if (pb <= pc) return haut;
  return hautGauche;
}

std::optional<octetsPDF> predicteurPNG(std::span<const std::uint8_t> b, std::size_t ligne, std::size_t bpp) {
  // Rows are decoded in place in the output; the previous row is the one
  // before it there (zeros for the first).
  octetsPDF out;
  std::size_t i = 0;
  bool une = false;
  while (i < b.size()) {
    const std::uint8_t tag = b[i++];
    if (i >= b.size()) break;  // a tag with nothing after it
    if (tag > 4) return std::nullopt;
    const std::size_t n = std::min(ligne, b.size() - i);
    const std::size_t debut = out.size();
    // Growing the output can move it, so the pointers to the current and previous rows are taken
    // again after this for each row.
    out.resize(debut + ligne);
    std::uint8_t* cour = out.data() + debut;
    std::memcpy(cour, b.data() + i, n);
    std::memset(cour + n, 0, ligne - n);
    i += n;
    const std::uint8_t* prec = une ? cour - ligne : nullptr;
    for (std::size_t k = 0; k < ligne; ++k) {
      // The left neighbour is read from the output, already decoded. Neighbours before the first
      // pixel or above the first row count as zero.
      const std::uint8_t g = k >= bpp ? cour[k - bpp] : 0;
      const std::uint8_t h = prec ? prec[k] : 0;
      const std::uint8_t hg = prec && k >= bpp ? prec[k - bpp] : 0;
      std::uint8_t ajout = 0;
      switch (tag) {
        case 1: ajout = g; break;
        case 2: ajout = h; break;
        case 3: ajout = static_cast<std::uint8_t>((static_cast<unsigned>(g) + h) / 2); break;
        case 4: ajout = paeth(g, h, hg); break;
        default: break;
      }
      cour[k] = static_cast<std::uint8_t>(cour[k] + ajout);
    }
    une = true;
  }
  if (!une) return std::nullopt;
  return out;
}

octetsPDF decoderLZW(std::span<const std::uint8_t> b, bool changementAvance) {
  // Each entry is its prefix code and its last byte; its bytes are found by
  // walking the prefixes back.
  struct entreeLZW {
    int prefixe = -1;
    std::uint8_t octet = 0;
    std::uint8_t premier = 0;
    // Knowing the length lets the output be grown once and then filled from its end, since the
    // prefixes give the bytes last to first.
    std::uint32_t longueur = 0;
  };
  std::vector<entreeLZW> table(4096);
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = {-1, static_cast<std::uint8_t>(c),
                                                                      static_cast<std::uint8_t>(c), 1};
  int suivant = 258, largeur = 9, prec = -1;
  std::uint32_t tampon = 0;
  int bitsTampon = 0;
  std::size_t i = 0;
  octetsPDF out;
  while (true) {
    while (bitsTampon < largeur && i < b.size()) {
      // At most 11 bits are pending before a byte is added, so 19 fit easily. Bits already used
      // stay above them and are masked off when the code is taken.
      tampon = (tampon << 8) | b[i++];
      bitsTampon += 8;
    }
    if (bitsTampon < largeur) break;
    const int code = static_cast<int>((tampon >> (bitsTampon - largeur)) & ((1u << largeur) - 1));
    bitsTampon -= largeur;
    if (code == 256) {
      // Old entries are not erased; lowering the next free code is enough to make them
      // unreachable.
      suivant = 258;
      largeur = 9;
      prec = -1;
      continue;
    }
    if (code == 257) break;
    std::size_t debut = out.size();
    std::uint8_t premier = 0;
    if (code < suivant && (code < 256 || code >= 258)) {
      const entreeLZW& e = table[static_cast<std::size_t>(code)];
      out.resize(debut + e.longueur);
      int c = code;
      for (std::size_t k = e.longueur; k > 0; --k) {
        out[debut + k - 1] = table[static_cast<std::size_t>(c)].octet;
        c = table[static_cast<std::size_t>(c)].prefixe;
      }
      premier = e.premier;
    } else if (code == suivant && prec >= 0) {
      const entreeLZW& e = table[static_cast<std::size_t>(prec)];
      out.resize(debut + e.longueur + 1);
      int c = prec;
      for (std::size_t k = e.longueur; k > 0; --k) {
        out[debut + k - 1] = table[static_cast<std::size_t>(c)].octet;
        c = table[static_cast<std::size_t>(c)].prefixe;
      }
      out[debut + e.longueur] = e.premier;
      premier = e.premier;
    } else {
      break;
    }
    if (out.size() > kSortieLongue) {
      out.resize(kSortieLongue);
      break;
    }
    // The first code after a clear adds nothing, having no predecessor. Once 4096 entries exist
    // the table stays as it is until the next clear.
    if (prec >= 0 && suivant < 4096) {
      const entreeLZW& p = table[static_cast<std::size_t>(prec)];
      table[static_cast<std::size_t>(suivant)] = {prec, premier, p.premier, p.longueur + 1};
      ++suivant;
    }
    // With early change the width goes from 9 to 10 bits when the next free code is 511, otherwise
    // when it is 512. It never exceeds 12.
    if (suivant + (changementAvance ? 1 : 0) >= (1 << largeur) && largeur < 12) ++largeur;
    prec = code;
  }
  return out;
}

octetsPDF decoderRunLength(std::span<const std::uint8_t> b) {
  octetsPDF out;
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t l = b[i++];
    if (l == 128) break;
    // A length below 128 announces l + 1 literal bytes, cut to what is left of the input. One
    // above 128 repeats the next byte 257 - l times, so 254 gives three copies.
    if (l < 128) {
      const std::size_t n = std::min<std::size_t>(l + 1u, b.size() - i);
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    } else {
      if (i >= b.size()) break;
      out.insert(out.end(), 257u - l, b[i++]);
    }
    if (out.size() > kSortieLongue) {
      out.resize(kSortieLongue);
      break;
    }
  }
  return out;
}

}  // namespace sorvane::extract
