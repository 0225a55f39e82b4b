// The raw scan of a PDF: the file read as bytes in 1 MiB windows, every
// "stream" undone of its simple filters, the text operators of content
// streams read into the direct text and the kept strings, ToUnicode maps
// merged, embedded TrueType programs and CID-to-glyph arrays gathered for
// the glyph text. Nothing here trusts the cross-reference table.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "extract/lecteurs.h"
#include "extract/pdf_texte.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

constexpr std::string_view kStream = "stream";
constexpr std::string_view kEndstream = "endstream";

bool blanc(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool chiffre(std::uint8_t c) { return c >= '0' && c <= '9'; }

// The delimiters of the raw scan's words and names.
bool delimBalayage(std::uint8_t c) {
  if (c <= 32) return true;
  switch (c) {
    case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool contient(std::string_view d, std::string_view m) { return d.find(m) != std::string_view::npos; }

// Counts a decoder's output against the harvest's budget; false once it is spent.
bool compter(recolte* r, const octetsPDF& o) {
  // A null harvest means no budget at all, so each output is accepted and nothing is counted.
  if (!r) return true;
  r->decodeRestant -= static_cast<std::int64_t>(o.size());
  // Landing exactly on zero still accepts the output just produced. With 100 bytes left, an output
  // of 100 passes here and it is budget() that refuses the next stage.
  return r->decodeRestant >= 0;
}

bool budget(const recolte* r) { return !r || r->decodeRestant > 0; }

}  // namespace

// ---- Reading the file ----

std::size_t lireA(const Source& ra, std::span<std::uint8_t> tampon, std::int64_t offset, std::int64_t taille) {
  // taille is a logical end set by the caller, often the end of an interval rather than of the
  // file, and no read goes past it.
  if (offset < 0 || offset >= taille) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(tampon.size()),
                                                                 taille - offset));
  try {
    return std::min(n, ra.lireA(tampon.first(n), offset));
  } catch (const Defaut&) {
    // A read fault comes back as 0, the same as the end of the data, so callers have a single stop
    // condition to handle.
    return 0;
  }
}

// Short reads are repeated until the interval is full or a read gives nothing. An interval that
// breaks off early returns the bytes obtained. A non-empty one that gives none returns nullopt,
// while an empty one returns an empty buffer.
std::optional<octetsPDF> lireIntervalle(const Source& ra, std::int64_t debut, std::int64_t fin, std::size_t cap) {
  if (debut < 0 || fin < debut) return std::nullopt;
  // An interval longer than cap is cut to its first cap bytes without any signal to the caller.
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(fin - debut, static_cast<std::int64_t>(cap)));
  octetsPDF o(n);
  std::size_t lu = 0;
  while (lu < n) {
    const std::size_t r = lireA(ra, std::span<std::uint8_t>(o.data() + lu, n - lu),
                                debut + static_cast<std::int64_t>(lu), fin);
    if (r == 0) break;
    lu += r;
  }
  if (lu == 0 && n > 0) return std::nullopt;
  o.resize(lu);
  return o;
}

// Gives the number of bytes to skip after the keyword: 2 for CR LF, 1 for a lone CR, LF or space,
// 0 when the data starts at once.
int sautEOL(const Source& ra, std::int64_t offset, std::int64_t taille) {
  std::uint8_t b[2] = {0, 0};
  const std::size_t n = lireA(ra, b, offset, taille);
  if (n >= 2 && b[0] == '\r' && b[1] == '\n') return 2;
  if (n >= 1 && (b[0] == '\n' || b[0] == '\r' || b[0] == ' ')) return 1;
  return 0;
}

// Returns the absolute offset of the keyword, or -1 when it is not met before taille or reading
// stops. The buffer belongs to the caller so that repeated searches reuse its memory.
std::int64_t chercherEndstream(const Source& ra, std::vector<std::uint8_t>& tampon, std::int64_t offset,
                               std::int64_t taille) {
  tampon.resize(kTamponFin);
  for (std::int64_t p = offset; p < taille;) {
    const std::size_t n = lireA(ra, tampon, p, taille);
    if (n == 0) return -1;
    const std::string_view v = vue(std::span<const std::uint8_t>(tampon).first(n));
    if (const std::size_t e = v.find(kEndstream); e != std::string_view::npos) return p + static_cast<std::int64_t>(e);
    if (n < kTamponFin) return -1;
    // Successive windows overlap by 8 bytes, one less than the 9 of "endstream", so a keyword cut
    // by the window's end is found whole in the next one.
    p += static_cast<std::int64_t>(n - (kEndstream.size() - 1));
  }
  return -1;
}

// ---- Stream headers ----

std::string_view dictionnaireAvant(std::span<const std::uint8_t> fenetre, std::size_t position) {
  // Finds the last ">>" before the position and walks back, counting nesting, to the "<<" that
  // closes the count. On "<</A<</B 1>>>>" the level goes 1, 2, then 1 at the inner "<<" and 0 at
  // the first byte, so the outer dictionary is returned whole. Without a balanced pair the whole
  // look-back zone is returned, and callers then search their keys in that raw text.
  position = std::min(position, fenetre.size());
  const std::size_t debut = position > kAvantDico ? position - kAvantDico : 0;
  const std::string_view z = vue(fenetre.subspan(debut, position - debut));
  const std::size_t der = z.rfind(">>");
  if (der == std::string_view::npos) return z;
  int niveau = 0;
  for (std::size_t k = der + 1; k >= 1;) {
    if (z[k] == '>' && z[k - 1] == '>') {
      ++niveau;
      // k is unsigned: taking 2 from 1 would wrap round and index far outside the zone.
      if (k < 2) break;
      // Both bytes of the pair are consumed, so ">>>>" counts as two closings and not three.
      k -= 2;
    } else if (z[k] == '<' && z[k - 1] == '<') {
      if (--niveau == 0) return z.substr(k - 1, der + 2 - (k - 1));
      if (k < 2) break;
      k -= 2;
    } else {
      --k;
    }
  }
  return z;
}

std::optional<std::int64_t> numeroObjetAvant(std::span<const std::uint8_t> fenetre, std::size_t position) {
  position = std::min(position, fenetre.size());
  const std::size_t debut = position > kAvantObjet ? position - kAvantObjet : 0;
  const auto z = fenetre.subspan(debut, position - debut);
  // The nearest "obj" behind the keyword is taken as the header of the object that holds the
  // stream.
  const std::size_t o = vue(z).rfind("obj");
  if (o == std::string_view::npos) return std::nullopt;
  auto n = numeroObjetA(z, o);
  if (!n) return std::nullopt;
  return n->first;
}

// Reads "12 0 R" from p and gives 12. The generation must be present for the form to match, but
// its value is dropped. Anything else, such as a name in place of the number, gives nullopt.
std::optional<std::int64_t> reference(std::span<const std::uint8_t> b, std::size_t p) {
  auto blancs = [&] {
    const std::size_t d = p;
    while (p < b.size() && blanc(b[p])) ++p;
    return p > d;
  };
  auto nombre = [&](std::int64_t& v) {
    const std::size_t d = p;
    v = 0;
    while (p < b.size() && p - d < 9 && chiffre(b[p])) v = v * 10 + (b[p++] - '0');
    // At most nine digits are read, and a tenth fails the number instead of splitting it in two.
    return p > d && (p >= b.size() || !chiffre(b[p]));
  };
  std::int64_t num = 0, gen = 0;
  // Blanks before the first number are optional, so this result is ignored; the later ones are
  // required as separators.
  blancs();
  if (!nombre(num) || !blancs() || !nombre(gen) || !blancs()) return std::nullopt;
  if (p >= b.size() || b[p] != 'R') return std::nullopt;
  return num;
}

void repererCidGid(std::span<const std::uint8_t> fenetre, recolte& r) {
  constexpr std::string_view kCle = "/CIDToGIDMap";
  const std::string_view v = vue(fenetre);
  for (std::size_t p = v.find(kCle); p != std::string_view::npos && r.refsCidGid.size() < kRefsCidGidMax;
       p = v.find(kCle, p + 1)) {
    // A key followed by a name such as /Identity is no reference and is passed over. The numbers
    // kept are only resolved in resoudreCidGid, because the stream they point to may lie later in
    // the file.
    if (auto n = reference(fenetre, p + kCle.size())) r.refsCidGid.insert(*n);
  }
}

void recolte::noterFlux(std::int64_t num, std::int64_t debut, std::int64_t fin, std::string_view dico) {
  // The first stream noted under a number keeps it; a later one with the same number is ignored.
  if (num < 1 || flux.size() >= kFluxIndexes || flux.contains(num)) return;
  flux[num] = plageFlux{debut, fin, contient(dico, "/FlateDecode")};
}

// ---- Filters ----

std::vector<std::string> filtres(std::string_view dico) {
  // An empty list means no filter, and deflitrer then hands the bytes back unchanged. "/Filter
  // [/A85 /Fl]" gives A85 then Fl, the order in which they are undone.
  std::vector<std::string> r;
  std::size_t p = dico.find("/Filter");
  if (p == std::string_view::npos) return r;
  p += 7;
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(dico[i]); };
  while (p < dico.size() && blanc(u(p))) ++p;
  auto nom = [&] {
    ++p;  // the slash
    const std::size_t d = p;
    while (p < dico.size() && !delimBalayage(u(p))) ++p;
    r.emplace_back(dico.substr(d, p - d));
  };
  if (p < dico.size() && dico[p] == '/') {
    nom();
  } else if (p < dico.size() && dico[p] == '[') {
    ++p;
    while (r.size() < kFiltresMax) {
      while (p < dico.size() && blanc(u(p))) ++p;
      // The closing bracket ends the list here, as does anything else that is not a name.
      if (p >= dico.size() || dico[p] != '/') break;
      nom();
    }
  }
  return r;
}

std::pair<octetsPDF, bool> deflitrer(std::span<const std::uint8_t> donnees, std::string_view dico, recolte* r) {
  // Undoing a predictor is not supported: the inflated rows would still be difference-coded, so
  // the stream is refused before any work.
  if (contient(dico, "/Predictor")) return {{}, false};
  const auto liste = filtres(dico);
  octetsPDF o(donnees.begin(), donnees.end());
  for (const std::string& f : liste) {
    if (o.empty()) return {{}, false};
    // Checked before each stage because compter charges an output only once it exists; a single
    // stage may therefore overshoot, and is then refused below.
    if (!budget(r)) return {{}, false};
    if (f == "Fl" || f == "FlateDecode") {
      o = inflater(o);
    } else if (f == "A85" || f == "ASCII85Decode") {
      auto d = ascii85Lecteur(nettoyerASCII85(o));
      o = deroule(*d);
    } else if (f == "AHx" || f == "ASCIIHexDecode") {
      o = hexaFiltre(o);
    } else {
      // One unknown filter refuses the whole stream, since a half-decoded result would be read as
      // content.
      return {{}, false};
    }
    if (!compter(r, o)) return {{}, false};
  }
  return {std::move(o), true};
}

bool fluxDeTexte(std::string_view dico) {
  // These are substring tests over the whole dictionary, nested parts included, so "/Width" also
  // rejects a dictionary holding "/Widths".
  for (const char* m : {"/Image", "/Width", "/FontFile", "/Metadata", "/ObjStm", "/XRef", "/DCTDecode", "/JPXDecode",
                        "/CCITTFaxDecode", "/JBIG2Decode", "/RunLengthDecode", "/EmbeddedFile", "/ICCBased", "/Type1C",
                        "/OpenType"})
    if (contient(dico, m)) return false;
  return true;
}

bool policeEmbarquee(std::string_view dico) { return contient(dico, "/Length1") || contient(dico, "/FontFile"); }

// ---- Content operators ----

void recolte::garder(std::span<const std::uint8_t> o) {
  // Once the harvest is full, strings and breaks are dropped silently; texteContenu tests the same
  // condition to stop its loop.
  if (rassasie()) return;
  chaines.emplace_back(o.begin(), o.end());
  volume += o.size();
}

void recolte::coupure() {
  if (rassasie()) return;
  // An empty string is the mark of a word break among the kept strings, and decoderGlyphes turns
  // it into a space.
  chaines.emplace_back();
}

// Operands wait in attente until an operator word decides their fate: a text-showing operator
// sends them on, and any word clears them. Shown strings go two ways, decoded into local and as
// raw bytes into the harvest, where the glyph text can reread them through other tables.
void texteContenu(std::span<const std::uint8_t> b, std::string& local, recolte& r) {
  std::vector<octetsPDF> attente;
  auto coupure = [&] {
    local.push_back(' ');
    r.coupure();
  };
  auto montrer = [&](const octetsPDF& o) {
    if (o.empty()) return coupure();
    local += decoderChainePDF(o);
    r.garder(o);
  };
  std::size_t p = 0;
  while (p < b.size() && local.size() < r.limite && !r.rassasie()) {
    const std::uint8_t c = b[p];
    // Brackets are merely skipped, so the pieces of a TJ array pile up in attente like separate
    // operands.
    if (c <= 32 || c == '%' || c == ')' || c == '/' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}') {
      ++p;
    } else if (c == '(') {
      auto [s, suite] = lireChaine(b, p);
      attente.push_back(std::move(s));
      // Taking at least p + 1 guarantees progress even if the string reader returns no advance.
      p = std::max(suite, p + 1);
    } else if (c == '<') {
      if (p + 1 < b.size() && b[p + 1] == '<') {
        // A dictionary opening must not reach the hexadecimal string reader.
        p += 2;
        continue;
      }
      auto [s, suite] = lireHexa(b, p);
      attente.push_back(std::move(s));
      p = std::max(suite, p + 1);
    } else if (c == '-' || c == '.' || chiffre(c)) {
      const std::size_t d = p;
      while (p < b.size() && (b[p] == '+' || b[p] == '-' || b[p] == '.' || chiffre(b[p]))) ++p;
      const char* debut = reinterpret_cast<const char*>(b.data() + d);
      const char* fin = reinterpret_cast<const char*>(b.data() + p);
      double x = 0;
      auto [q, ec] = std::from_chars(debut, fin, x);
      // In a TJ array a large negative adjustment widens the gap, so it is queued as an empty
      // string and becomes a space: [(Hel) -20 (lo) -250 (you)] TJ gives "Hello you". Before other
      // operators the entry is cleared unused.
      if (ec == std::errc() && q == fin && x <= -120) attente.emplace_back();
    } else {
      // The branches above consume each byte that delimBalayage accepts, so a word has at least
      // one byte here. A delimiter added there but not above would stall this loop.
      const std::size_t d = p;
      while (p < b.size() && !delimBalayage(b[p])) ++p;
      const std::string_view mot = vue(b.subspan(d, p - d));
      if (mot == "Tj" || mot == "TJ") {
        for (const auto& o : attente) montrer(o);
      } else if (mot == "'" || mot == "\"") {
        for (const auto& o : attente) montrer(o);
        coupure();
      } else if (mot == "T*" || mot == "ET") {
        coupure();
      } else if (mot == "BI") {
        // Inline image data would be misread as strings and operators, so the scan jumps past the
        // next "EI"; without one the rest of the stream is given up, keeping the text already
        // gathered.
        const std::size_t e = vue(b).find("EI", p);
        if (e == std::string_view::npos) return;
        p = e + 2;
      }
      attente.clear();
    }
  }
}

// ---- Streams ----

void lireFlux(const Source& ra, std::string_view dico, std::int64_t debut, std::int64_t fin, recolte& r) {
  auto brut = lireIntervalle(ra, debut, fin, kFluxTexteMax);
  if (!brut) return;
  auto [d, ok] = deflitrer(*brut, dico, &r);
  if (!ok || d.empty()) return;
  const std::string_view v = vue(d);
  // A ToUnicode map is recognised by its decoded content, not by its dictionary, and feeds the map
  // instead of the text.
  if (contient(v, "beginbfchar") || contient(v, "beginbfrange")) {
    r.carteUnicode.analyser(d);
    return;
  }
  std::string local;
  texteContenu(d, local, r);
  std::string t = nettoyer(local, static_cast<int>(std::min<std::size_t>(r.limite, 1u << 30)));
  // Text that does not pass as readable is left out of the direct text, but the raw strings
  // texteContenu has kept remain available for the glyph text.
  if (!t.empty() && lisible(t, 4)) {
    r.texteDirect += t;
    r.texteDirect.push_back(' ');
  }
}

void lirePoliceFlux(const Source& ra, std::string_view dico, std::int64_t debut, std::int64_t fin, recolte& r) {
  // Tested before reading, so that no decoding budget goes to a font that could not be stored.
  if (r.tablesGlyphes.size() >= kTablesGlyphesMax) return;
  auto brut = lireIntervalle(ra, debut, fin, kPoliceFluxMax);
  if (!brut) return;
  auto [d, ok] = deflitrer(*brut, dico, &r);
  if (!ok) return;
  if (auto t = lirePoliceTT(d); t && !t->empty()) r.tablesGlyphes.push_back(std::move(*t));
}

// Slides a window over the file, finds each "stream" keyword, looks behind it for the header and
// ahead for the end, then sends the data to the font or text reader. It must run before
// resoudreCidGid and texteParGlyphes, which use what it gathers.
void balayer(const Source& ra, std::int64_t taille, recolte& r) {
  const std::int64_t borne = std::min(taille, kBalayageMax);
  // A window never larger than what there is to scan.
  std::vector<std::uint8_t> fenetre(static_cast<std::size_t>(std::clamp<std::int64_t>(borne, 0, kFenetre)));
  std::vector<std::uint8_t> tampon;
  std::int64_t i = 0;
  while (i < borne && r.texteDirect.size() < r.limite) {
    const std::size_t n = lireA(ra, fenetre, i, borne);
    if (n == 0) return;
    const auto w = std::span<const std::uint8_t>(fenetre).first(n);
    const bool pleine = n == kFenetre;
    repererCidGid(w, r);
    // b is where the next window starts by default. A full window leaves its tail to be seen
    // again, so a header or key cut by the edge is met whole next time.
    const std::int64_t b = i + static_cast<std::int64_t>(pleine ? n - kRecouvrement : n);
    const std::int64_t finFenetre = i + static_cast<std::int64_t>(n);
    std::int64_t suivant = b;
    const std::string_view v = vue(w);
    // Where the previous stream of this window ended: a header never lies
    // before it, so the searches behind a keyword stop there and the window
    // costs its length, however many keywords it holds.
    std::size_t plancher = 0;
    std::size_t c = 0;
    while (r.texteDirect.size() < r.limite) {
      const std::size_t p = v.find(kStream, c);
      if (p == std::string_view::npos) break;
      // This match is the tail of an "endstream", not the start of a stream.
      if (p >= 3 && v.substr(p - 3, 3) == "end") {
        c = p + 6;
        continue;
      }
      const auto tete = w.subspan(plancher, p - plancher);
      const std::string_view dico = dictionnaireAvant(tete, tete.size());
      const std::int64_t pos = i + static_cast<std::int64_t>(p) + 6;
      int eol = 0;
      // Both bytes after the keyword must be in the window to tell CR LF from a lone CR; otherwise
      // they are read from the file.
      if (p + 7 < n) eol = w[p + 6] == '\r' && w[p + 7] == '\n' ? 2 : (w[p + 6] == '\n' || w[p + 6] == '\r' || w[p + 6] == ' ');
      else eol = sautEOL(ra, pos, borne);
      const std::int64_t f = pos + eol;
      // The end keyword is sought in the window first, then read beyond it.
      std::int64_t g = -1;
      if (f <= finFenetre) {
        const std::size_t e = v.find(kEndstream, static_cast<std::size_t>(f - i));
        if (e != std::string_view::npos) g = i + static_cast<std::int64_t>(e);
        else if (pleine) g = chercherEndstream(ra, tampon, std::max(f, finFenetre - 8), borne);
      } else {
        g = chercherEndstream(ra, tampon, f, borne);
      }
      // No end keyword lies between here and the bound, so no later stream could be closed either
      // and the scan stops.
      if (g < 0) return;
      // Noted for streams of any kind, even those read by neither branch below, since a
      // CID-to-glyph array may be one of them.
      if (auto num = numeroObjetAvant(tete, tete.size())) r.noterFlux(*num, f, g, dico);
      // The font test comes first: a dictionary marked only by /Length1 would also pass
      // fluxDeTexte and be parsed as content.
      if (policeEmbarquee(dico)) lirePoliceFlux(ra, dico, f, g, r);
      else if (fluxDeTexte(dico)) lireFlux(ra, dico, f, g, r);
      const std::int64_t reprise = g + static_cast<std::int64_t>(kEndstream.size());
      // A stream ending in the overlap or beyond the window moves the next start past its end, so
      // it is not read twice and its data is not searched for keywords.
      if (reprise >= b) {
        suivant = reprise;
        break;
      }
      c = static_cast<std::size_t>(reprise - i);
      plancher = c;
    }
    i = suivant > i ? suivant : i + 1;
  }
}

// ---- Glyph text ----

void recolte::resoudreCidGid(const Source& ra) {
  for (const std::int64_t num : refsCidGid) {
    if (tablesCidGid.size() >= kTablesCidGidMax) return;
    auto it = flux.find(num);
    if (it == flux.end()) continue;
    auto o = lireIntervalle(ra, it->second.debut, it->second.fin, kCidGidFluxMax);
    if (!o) continue;
    if (it->second.comprime) {
      // Only compressed arrays are skipped when the budget is spent; later ones stored plain can
      // still be taken.
      if (decodeRestant <= 0) continue;
      *o = inflater(*o);
      decodeRestant -= static_cast<std::int64_t>(o->size());
    }
    // Each entry takes two bytes, high byte first, so an odd length is no valid array. The bytes
    // 00 05 01 02 give glyph 5 for CID 0 and glyph 258 for CID 1.
    if (o->size() < 4 || o->size() % 2 != 0) continue;
    std::vector<std::uint16_t> t(o->size() / 2);
    for (std::size_t k = 0; k < t.size(); ++k)
      t[k] = static_cast<std::uint16_t>((std::uint32_t{(*o)[2 * k]} << 8) | (*o)[2 * k + 1]);
    tablesCidGid.push_back(std::move(t));
  }
}

// Reads the kept strings as two-byte codes, passes them through cidGid when given, or else uses
// them directly as glyph numbers, and looks up the characters. The second result is the share of
// codes that found one: 3 out of 4 gives 0.75.
std::pair<std::string, double> decoderGlyphes(const std::vector<octetsPDF>& chaines, const tableGlyphes& table,
                                              const std::vector<std::uint16_t>* cidGid, int max) {
  std::string t;
  std::int64_t comptes = 0, trouves = 0;
  const std::size_t plafond = 6 * static_cast<std::size_t>(max > 0 ? max : 0);
  for (const octetsPDF& s : chaines) {
    if (s.empty()) {
      t.push_back(' ');
    } else {
      // A last odd byte is ignored.
      for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
        const std::uint32_t code = (std::uint32_t{s[k]} << 8) | s[k + 1];
        // Counted before the lookups, so a code outside the array or the table lowers the ratio.
        ++comptes;
        std::uint32_t glyphe = code;
        if (cidGid) {
          if (code >= cidGid->size()) continue;
          glyphe = (*cidGid)[code];
        }
        if (auto it = table.find(static_cast<std::uint16_t>(glyphe)); it != table.end()) {
          texte::encoder(t, static_cast<std::int32_t>(it->second));
          ++trouves;
        }
      }
    }
    // Checked between strings, so the text may pass the ceiling by the length of one string.
    if (t.size() > plafond) break;
  }
  // With no code read there is no ratio to compute, and 0 makes the caller discard the attempt.
  if (comptes == 0) return {{}, 0};
  return {std::move(t), static_cast<double>(trouves) / static_cast<double>(comptes)};
}

// Nothing here links a string to its font, so each glyph table is tried with each CID array and
// the longest result that reads as text wins. Two fonts and one array make 3 tables, union
// included, by 2 mappings: 6 attempts.
std::string recolte::texteParGlyphes(int max) const {
  if (tablesGlyphes.empty() || chaines.empty()) return {};
  std::vector<const tableGlyphes*> tables;
  for (const auto& t : tablesGlyphes) tables.push_back(&t);
  tableGlyphes reunion;
  if (tablesGlyphes.size() >= 2) {
    for (const auto& t : tablesGlyphes) reunion.insert(t.begin(), t.end());
    // The union serves documents whose strings use several fonts. It comes last, so the attempt
    // limit can be reached before it is tried.
    tables.push_back(&reunion);
  }
  // The null entry stands for no array, the codes being glyph numbers already.
  std::vector<const std::vector<std::uint16_t>*> tableaux{nullptr};
  for (const auto& a : tablesCidGid) tableaux.push_back(&a);
  std::string meilleur;
  int essais = 0;
  for (const tableGlyphes* t : tables) {
    for (const auto* a : tableaux) {
      if (essais++ >= kEssaisGlyphes) return meilleur;
      auto [texte, ratio] = decoderGlyphes(chaines, *t, a, max);
      if (ratio < 0.75) continue;
      std::string n = nettoyer(texte, max);
      // Strictly longer is required, so on equal length the earlier attempt stays.
      if (n.size() > meilleur.size() && lisible(n, 12) && plausible(n)) meilleur = std::move(n);
    }
  }
  return meilleur;
}

}  // namespace sorvane::extract
