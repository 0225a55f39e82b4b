// The PDF document structure: the file read once, the cross-reference chain
// (tables, streams, hybrids), object streams, objects read on demand and
// cached, and the repair scan that rebuilds the tables from the "obj" keywords.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "extract/lecteurs.h"
#include "extract/pdf.h"

namespace sorvane::extract {

namespace {

// Opens a PDF held whole in memory and hands out its objects by number. ouvrirPDF reads the bytes,
// follows the cross-reference chain from the newest section to the oldest, and falls back on the
// repair scan when no usable catalog comes out. Both fill the same two maps, pos_ for objects at a
// file offset and dansStm_ for those inside object streams, which objet consults on demand before
// caching the value. Reading a stream can call objet again for its Length, so marks on objects
// under way stop cycles. Budgets for values and decoded bytes are shared across the document.
constexpr std::string_view kEndstream = "endstream";

// The last occurrence of `mot` that begins at or after `debut`, or npos.
std::size_t derniere(std::span<const std::uint8_t> b, std::string_view mot, std::size_t debut = 0) {
  if (mot.empty() || b.size() < mot.size() || debut > b.size() - mot.size()) return std::string_view::npos;
  const auto premier = static_cast<std::uint8_t>(mot.front());
  std::size_t fin = b.size() - mot.size() + 1;  // candidates lie in [debut, fin)
  while (fin > debut) {
    const void* p = memrchr(b.data() + debut, premier, fin - debut);
    if (!p) break;
    const auto i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - b.data());
    if (std::memcmp(b.data() + i, mot.data(), mot.size()) == 0) return i;
    fin = i;
  }
  return std::string_view::npos;
}

// Whether a + b stays within int64 (both non-negative).
bool somme(std::int64_t a, std::int64_t b, std::int64_t& r) { return !__builtin_add_overflow(a, b, &r); }

// Removes an object's under-way mark on every way out.
struct marque {
  std::vector<std::int64_t>& s;
  // The last mark is the right one because nested readings finish before the one that began them.
  ~marque() { s.pop_back(); }
};

}  // namespace

// ---- Opening ----

std::unique_ptr<docPDF> ouvrirPDF(const Source& ra, std::int64_t taille) {
  if (taille <= 0 || taille > kTaillePDFMax) return nullptr;
  auto doc = std::unique_ptr<docPDF>(new docPDF());
  octetsPDF& b = doc->b_;
  b.resize(static_cast<std::size_t>(taille));
  constexpr std::size_t kMorceau = 1 << 20;
  std::size_t lu = 0;
  bool erreur = false;
  while (lu < b.size()) {
    const std::size_t n = std::min(kMorceau, b.size() - lu);
    std::size_t r = 0;
    try {
      r = ra.lireA(std::span<std::uint8_t>(b.data() + lu, n), static_cast<std::int64_t>(lu));
    } catch (const Defaut&) {
      erreur = true;
      break;
    }
    lu += std::min(r, n);
    if (r < n) break;
  }
  b.resize(lu);
  // A failed read is tolerated if at least 32 bytes came in: the document goes on as a truncated
  // file, and the repair scan may still open it.
  if (erreur && b.size() < 32) return nullptr;
  if (vue(b).substr(0, 5) != "%PDF-") {
    // The header may begin at offset 1024 at the latest, the 5 extra bytes being its own length.
    const auto p = vue(b).substr(0, 1024 + 5).find("%PDF-");
    if (p == std::string_view::npos) return nullptr;
  }
  doc->lireChaineXref();
  // The repair runs only when the chain gave no catalog, since it throws the collected tables
  // away.
  if (!doc->racine()) doc->reconstruire();
  if (!doc->racine()) return nullptr;
  return doc;
}

// ---- Catalog, objects, streams ----

std::shared_ptr<const dicoPDF> docPDF::racine() {
  // A root counts only if it and its Pages both resolve to dictionaries; ouvrirPDF and the repair
  // use this as their test of success.
  const valeurPDF r = resoudre(trailer_["Root"]);
  auto d = r.dicoPartage();
  if (!d) return nullptr;
  if (!resoudre((*d)["Pages"]).dico()) return nullptr;
  return d;
}

bool docPDF::chiffre() const { return !trailer_["Encrypt"].nul(); }

valeurPDF docPDF::objet(std::int64_t num) {
  // The cache comes before the budget test, so objects already read stay available once the budget
  // is spent.
  if (auto it = cache_.find(num); it != cache_.end()) return it->second;
  if (valeursRestantes_ <= 0) return {};
  // An object asked for while it is being read gives null, which ends cycles such as a stream
  // whose Length is itself. The cap also bounds the depth of the recursion.
  if (encours_.size() >= kEnCoursMax || std::find(encours_.begin(), encours_.end(), num) != encours_.end()) return {};
  valeurPDF v;
  {
    encours_.push_back(num);
    marque m{encours_};
    if (auto p = pos_.find(num); p != pos_.end()) {
      v = lireObjetVerifie(p->second, num);
    } else if (auto s = dansStm_.find(num); s != dansStm_.end()) {
      v = objetDeStm(s->second.first, s->second.second);
    } else {
      return {};
    }
  }
  // A reading cut short by the document's value budget gives nothing.
  if (valeursRestantes_ <= 0) return {};
  cache_[num] = v;
  return v;
}

valeurPDF docPDF::resoudre(const valeurPDF& v) {
  valeurPDF r = v;
  // ref points into r, so its number is used before r is replaced. Each turn follows one
  // reference; a value that is still a reference after kReferencesMax turns gives null, which also
  // ends loops between references.
  for (int n = 0; const refPDF* ref = r.ref(); ++n) {
    if (n == kReferencesMax) return {};
    r = objet(ref->num);
  }
  return r;
}

std::optional<octetsPDF> docPDF::contenuFlux(const fluxPDF& f) {
  if (!f.dico || f.long_ < 0 || f.long_ > kFluxMaxPDF || f.debut < 0) return std::nullopt;
  if (f.debut > static_cast<std::int64_t>(b_.size()) - f.long_) return std::nullopt;
  if (decodeRestant_ <= 0) return std::nullopt;
  const auto donnees = std::span<const std::uint8_t>(b_).subspan(static_cast<std::size_t>(f.debut),
                                                                 static_cast<std::size_t>(f.long_));
  std::optional<octetsPDF> r;
  if (!(*f.dico)["Filter"].nul() || !(*f.dico)["F"].nul()) {
    r = derouleFiltres(donnees, *f.dico, this);
  } else {
    r = octetsPDF(donnees.begin(), donnees.end());
  }
  if (!r) return std::nullopt;
  // The budget is charged after decoding. The stream that overruns it is refused, and as the rest
  // stays negative all later ones are refused at once.
  decodeRestant_ -= static_cast<std::int64_t>(r->size());
  if (decodeRestant_ < 0) return std::nullopt;
  return r;
}

valeurPDF docPDF::lireObjetA(std::int64_t off) { return lireObjet(off, std::nullopt, b_.size()); }

valeurPDF docPDF::lireObjetVerifie(std::int64_t off, std::int64_t num) { return lireObjet(off, num, b_.size()); }

valeurPDF docPDF::lireObjet(std::int64_t off, std::optional<std::int64_t> num, std::size_t fin) {
  if (off < 0 || static_cast<std::uint64_t>(off) >= fin) return {};
  analyseur a(std::span<const std::uint8_t>(b_).first(fin), static_cast<std::size_t>(off), &valeursRestantes_);
  const valeurPDF n = a.objet();
  if (!n.nombre()) return {};
  // A table entry that leads to another object's header gives null rather than the wrong value.
  if (num && n.entier() != *num) return {};
  return lireCorpsObjet(a, fin);
}

valeurPDF docPDF::lireCorpsObjet(analyseur& a, std::size_t fin) {
  if (!a.objet().nombre()) return {};
  if (a.motCle() != "obj") return {};
  valeurPDF v = a.objet();
  const std::size_t avant = a.pos();
  if (a.motCle() != "stream") {
    // The word read was not stream, so it is given back: it belongs to whatever follows the
    // object.
    a.aller(avant);
    return v;
  }
  auto dico = v.dicoPartage();
  if (!dico) return v;
  std::size_t debut = a.pos();
  if (debut < fin && b_[debut] == '\r') ++debut;
  if (debut < fin && b_[debut] == '\n') ++debut;
  const valeurPDF l = resoudre((*dico)["Length"]);
  if (l.nombre() && l.entier() >= 0 && static_cast<std::uint64_t>(l.entier()) <= fin - debut) {
    const auto longueur = static_cast<std::size_t>(l.entier());
    analyseur apres(std::span<const std::uint8_t>(b_).first(fin), debut + longueur);
    // Length is believed only if endstream follows the data it measures; otherwise the end is
    // searched for below.
    if (apres.motCle() == kEndstream) {
      a.aller(apres.pos());
      return fluxPDF{dico, static_cast<std::int64_t>(debut), static_cast<std::int64_t>(longueur)};
    }
  }
  const std::size_t e = finFlux(debut, fin);
  if (e == std::string_view::npos) return {};
  // Line ends before endstream are taken off, since without a valid Length they cannot be told
  // from data.
  std::size_t f = e;
  while (f > debut && (b_[f - 1] == '\r' || b_[f - 1] == '\n')) --f;
  a.aller(e + kEndstream.size());
  return fluxPDF{dico, static_cast<std::int64_t>(debut), static_cast<std::int64_t>(f - debut)};
}

std::size_t docPDF::finFlux(std::size_t p, std::size_t fin) {
  // The positions are gathered once, in ascending order, so each later question is a binary search
  // and not a new scan of the file. b_ must not change after this.
  if (!finsConnues_) {
    finsConnues_ = true;
    const std::string_view v = vue(b_);
    for (auto q = v.find(kEndstream); q != std::string_view::npos; q = v.find(kEndstream, q + 1))
      finsFlux_.push_back(q);
  }
  auto it = std::lower_bound(finsFlux_.begin(), finsFlux_.end(), p);
  // The whole word has to fit below fin, or it belongs to a later object.
  if (it == finsFlux_.end() || *it + kEndstream.size() > fin) return std::string_view::npos;
  return *it;
}

// ---- Cross-reference chain ----

bool docPDF::noter(std::int64_t num, std::int64_t off) {
  // The first entry for a number wins. The chain is read from newest to oldest, so an older
  // section cannot replace an updated object.
  if (num <= 0 || pos_.contains(num) || dansStm_.contains(num)) return false;
  if (pos_.size() + dansStm_.size() >= kObjetsMax) return false;
  pos_[num] = off;
  return true;
}

bool docPDF::noterStm(std::int64_t num, std::int64_t stm, std::int64_t index) {
  if (num <= 0 || pos_.contains(num) || dansStm_.contains(num)) return false;
  if (pos_.size() + dansStm_.size() >= kObjetsMax) return false;
  dansStm_[num] = {stm, index};
  return true;
}

void docPDF::fusionnerTrailer(const dicoPDF& d) {
  for (const char* cle : {"Root", "Encrypt", "Info", "ID"}) {
    if (!trailer_[cle].nul()) continue;
    const valeurPDF& v = d[cle];
    if (!v.nul()) trailer_.mettre(cle, v);
  }
}

void docPDF::lireChaineXref() {
  const std::size_t zone = b_.size() > 2048 ? b_.size() - 2048 : 0;
  const std::size_t p = derniere(b_, "startxref", zone);
  if (p == std::string_view::npos) return;
  analyseur a(b_, p + 9);
  const valeurPDF v = a.objet();
  if (!v.nombre()) return;
  std::int64_t off = v.entier();
  std::unordered_set<std::int64_t> vues;
  const auto longueur = static_cast<std::int64_t>(b_.size());
  // An offset of 0, which a section without Prev returns, ends the walk; an offset already visited
  // ends it too, so sections that point at each other cannot loop.
  while (vues.size() < kSectionsMax && off > 0 && off < longueur && !vues.contains(off)) {
    vues.insert(off);
    auto [prec, lisible] = lireSectionXref(off);
    if (!lisible) break;
    off = prec;
  }
}

std::pair<std::int64_t, bool> docPDF::lireSectionXref(std::int64_t off) {
  if (off < 0 || static_cast<std::uint64_t>(off) >= b_.size()) return {0, false};
  analyseur a(b_, static_cast<std::size_t>(off), &valeursRestantes_);
  a.sauter();
  const std::size_t debut = a.pos();
  if (a.motCle() == "xref") return lireTableXref(a);
  const valeurPDF v = lireObjetA(static_cast<std::int64_t>(debut));
  if (const auto* f = v.flux()) return lireFluxXref(*f);
  return {0, false};
}

std::pair<std::int64_t, bool> docPDF::lireTableXref(analyseur& a) {
  const auto longueur = static_cast<std::int64_t>(b_.size());
  while (true) {
    a.sauter();
    if (a.fini()) return {0, false};
    if (b_[a.pos()] == 't') {
      a.motCle();
      const valeurPDF t = a.objet();
      const dicoPDF* d = t.dico();
      if (!d) return {0, false};
      fusionnerTrailer(*d);
      const valeurPDF& x = (*d)["XRefStm"];
      if (x.nombre() && x.entier() > 0 && x.entier() < longueur) {
        // The hybrid stream comes after this table's own entries and before Prev, so it fills gaps
        // in the table yet still wins over older sections. Its own Prev is ignored.
        const valeurPDF s = lireObjetA(x.entier());
        if (const auto* f = s.flux()) lireFluxXref(*f);
      }
      const valeurPDF& prec = (*d)["Prev"];
      return {prec.nombre() ? prec.entier() : 0, true};
    }
    const valeurPDF premier = a.objet();
    const valeurPDF nombre = a.objet();
    if (!premier.nombre() || !nombre.nombre()) return {0, false};
    const std::int64_t n = nombre.entier();
    if (n < 0 || n > kEntreesSousSection) return {0, false};
    const std::int64_t p0 = premier.entier();
    for (std::int64_t k = 0; k < n; ++k) {
      a.sauter();
      const std::size_t p = a.pos();
      if (b_.size() - p < 18) return {0, false};
      std::string_view champ = vue(std::span<const std::uint8_t>(b_).subspan(p, 10));
      while (!champ.empty() && espacePDF(static_cast<std::uint8_t>(champ.front()))) champ.remove_prefix(1);
      while (!champ.empty() && espacePDF(static_cast<std::uint8_t>(champ.back()))) champ.remove_suffix(1);
      // Ten digits, a space, five digits and a space put the type at offset 17. Moving on by 18
      // leaves the line end to sauter, which lets entries of 19 and 20 bytes both work.
      const std::uint8_t type = b_[p + 17];
      a.aller(p + 18);
      std::int64_t off = 0;
      auto [fin, ec] = std::from_chars(champ.data(), champ.data() + champ.size(), off);
      std::int64_t num = 0;
      if (type == 'n' && !champ.empty() && ec == std::errc() && fin == champ.data() + champ.size() && off > 0 &&
          off < longueur && somme(p0, k, num))
        noter(num, off);
    }
  }
}

std::pair<std::int64_t, bool> docPDF::lireFluxXref(const fluxPDF& f) {
  const dicoPDF& d = *f.dico;
  // Merged before decoding, so the keys count even if the data cannot be read.
  fusionnerTrailer(d);
  const auto donnees = contenuFlux(f);
  if (!donnees) return {0, false};
  const valeurPDF w = resoudre(d["W"]);
  const listePDF* lw = w.liste();
  if (!lw || lw->size() < 3) return {0, false};
  int largeurs[3];
  int largeur = 0;
  for (int i = 0; i < 3; ++i) {
    const valeurPDF& e = (*lw)[static_cast<std::size_t>(i)];
    // Eight bytes is the most that champ can gather in 64 bits.
    if (!e.nombre() || e.entier() < 0 || e.entier() > 8) return {0, false};
    largeurs[i] = static_cast<int>(e.entier());
    largeur += largeurs[i];
  }
  // A row of no bytes would never use up the data, leaving the loop bounded by the declared count
  // alone.
  if (largeur <= 0) return {0, false};

  std::vector<std::pair<std::int64_t, std::int64_t>> plages;
  const valeurPDF index = resoudre(d["Index"]);
  if (const listePDF* li = index.liste(); li && li->size() >= 2) {
    for (std::size_t i = 0; i + 1 < li->size(); i += 2)
      if ((*li)[i].nombre() && (*li)[i + 1].nombre()) plages.emplace_back((*li)[i].entier(), (*li)[i + 1].entier());
  } else {
    const valeurPDF taille = resoudre(d["Size"]);
    plages.emplace_back(0, taille.nombre() ? taille.entier() : 0);
  }

  const octetsPDF& o = *donnees;
  const auto longueur = static_cast<std::int64_t>(b_.size());
  std::size_t p = 0;
  // Reads a big-endian number: the bytes 01 2C give 1 * 256 + 44 = 300. The loop below checks that
  // a full row remains before it calls this.
  auto champ = [&](int largeurChamp) {
    std::uint64_t v = 0;
    for (int i = 0; i < largeurChamp; ++i) v = (v << 8) | o[p++];
    return v;
  };
  for (const auto& [premier, compte] : plages) {
    for (std::int64_t k = 0; k < compte && o.size() - p >= static_cast<std::size_t>(largeur); ++k) {
      // A type field of width 0 means type 1, an object at an offset.
      const std::uint64_t type = largeurs[0] == 0 ? 1 : champ(largeurs[0]);
      const std::uint64_t deux = champ(largeurs[1]);
      const std::uint64_t trois = champ(largeurs[2]);
      std::int64_t num = 0;
      // Skipped only after its three fields were consumed, so the next row stays aligned.
      if (!somme(premier, k, num)) continue;
      if (type == 1 && deux > 0 && deux < static_cast<std::uint64_t>(longueur)) {
        noter(num, static_cast<std::int64_t>(deux));
      } else if (type == 2 && deux > 0 && deux <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        noterStm(num, static_cast<std::int64_t>(deux),
                 static_cast<std::int64_t>(std::min<std::uint64_t>(trois, std::numeric_limits<std::int64_t>::max())));
      }
    }
  }
  const valeurPDF& prec = d["Prev"];
  return {prec.nombre() ? prec.entier() : 0, true};
}

// ---- Object streams ----

std::map<std::int64_t, valeurPDF> docPDF::derouleObjStm(std::int64_t num) {
  std::map<std::int64_t, valeurPDF> m;
  const valeurPDF v = objet(num);
  const fluxPDF* f = v.flux();
  if (!f) return m;
  const auto donnees = contenuFlux(*f);
  if (!donnees) return m;
  const valeurPDF n = resoudre((*f->dico)["N"]);
  const valeurPDF premier = resoudre((*f->dico)["First"]);
  if (!n.nombre() || n.entier() < 1 || n.entier() > kObjStmN) return m;
  if (!premier.nombre() || premier.entier() < 0 || static_cast<std::uint64_t>(premier.entier()) > donnees->size())
    return m;
  const auto debut = static_cast<std::size_t>(premier.entier());
  const std::span<const std::uint8_t> o(*donnees);
  // The header is parsed on its own slice, so it cannot run into the objects. With the header "3 0
  // 4 8 " and First 8, object 3 starts at byte 8 and object 4 at 16.
  analyseur tete(o.first(debut), 0, &valeursRestantes_);
  std::vector<entree> entrees;
  for (std::int64_t i = 0; i < n.entier(); ++i) {
    const valeurPDF a = tete.objet();
    const valeurPDF b = tete.objet();
    if (!a.nombre() || !b.nombre()) break;
    entrees.push_back({a.entier(), b.entier()});
  }
  for (std::size_t i = 0; i < entrees.size(); ++i) {
    const std::int64_t off = entrees[i].off;
    if (off < 0 || static_cast<std::uint64_t>(off) >= o.size() - debut) continue;
    analyseur a(o, debut + static_cast<std::size_t>(off), &valeursRestantes_);
    // Keyed by rank in the header, the index that cross-reference entries use; a skipped entry
    // leaves a gap and shifts nothing.
    m[static_cast<std::int64_t>(i)] = a.objet();
  }
  return m;
}

valeurPDF docPDF::objetDeStm(std::int64_t stm, std::int64_t index) {
  auto it = stm_.find(stm);
  if (it == stm_.end()) {
    if (nStm_ >= kObjStmMax) return {};
    auto m = derouleObjStm(stm);
    // A stream that gave nothing is stored as an empty map and counts toward the cap, so it is not
    // unpacked again.
    ++nStm_;
    it = stm_.emplace(stm, std::move(m)).first;
  }
  auto v = it->second.find(index);
  return v == it->second.end() ? valeurPDF{} : v->second;
}

// Returns the object numbers in header order without reading the objects, so that the repair can
// use each rank as an index.
std::vector<std::int64_t> docPDF::numerosObjStm(const fluxPDF& f) {
  std::vector<std::int64_t> nums;
  const valeurPDF n = resoudre((*f.dico)["N"]);
  if (!n.nombre() || n.entier() < 1 || n.entier() > kObjStmN) return nums;
  const auto donnees = contenuFlux(f);
  if (!donnees) return nums;
  analyseur a(*donnees, 0, &valeursRestantes_);
  for (std::int64_t i = 0; i < n.entier(); ++i) {
    const valeurPDF x = a.objet();
    const valeurPDF y = a.objet();
    if (!x.nombre() || !y.nombre()) break;
    nums.push_back(x.entier());
  }
  return nums;
}

// ---- Repair ----

std::optional<std::pair<std::int64_t, std::size_t>> numeroObjetA(std::span<const std::uint8_t> b, std::size_t pos) {
  std::size_t i = std::min(pos, b.size());
  auto blancs = [&] {
    while (i > 0 && espacePDF(b[i - 1])) --i;
  };
  // Takes up to 9 digits going backwards, which always fits. A longer number loses its front:
  // 1234567890 gives 234567890, and i stops at the second digit.
  auto chiffres = [&](std::int64_t& v) {
    const std::size_t fin = i;
    while (i > 0 && fin - i < 9 && b[i - 1] >= '0' && b[i - 1] <= '9') --i;
    if (i == fin) return false;
    v = 0;
    for (std::size_t k = i; k < fin; ++k) v = v * 10 + (b[k] - '0');
    return true;
  };
  std::int64_t gen = 0, num = 0;
  blancs();
  if (!chiffres(gen)) return std::nullopt;
  blancs();
  if (!chiffres(num) || num <= 0) return std::nullopt;
  return std::make_pair(num, i);
}

void docPDF::reconstruire() {
  // trailer_ is left alone: a Root read by the chain can still serve with rebuilt tables.
  pos_.clear();
  dansStm_.clear();
  cache_.clear();
  const std::string_view v = vue(b_);
  for (auto p = v.find("obj"); p != std::string_view::npos && pos_.size() <= kObjetsMax - 1;
       p = v.find("obj", p + 1)) {
    const std::size_t apres = p + 3;
    // obj followed by an ordinary character is part of a longer word. An endobj can pass this test
    // but has no number before it, so numeroObjetA turns it away.
    if (apres < b_.size() && !espacePDF(b_[apres]) && !delimPDF(b_[apres])) continue;
    // Going forward, a later definition overwrites an earlier one, as an incremental update
    // requires.
    if (auto n = numeroObjetA(b_, p)) pos_[n->first] = static_cast<std::int64_t>(n->second);
  }

  // Each recorded object is read only up to the next recorded offset, and not
  // cached, so that objects without their "endstream" cost one pass in all.
  std::vector<std::pair<std::int64_t, std::int64_t>> parOffset;
  parOffset.reserve(pos_.size());
  for (const auto& [num, off] : pos_) parOffset.emplace_back(off, num);
  std::sort(parOffset.begin(), parOffset.end());
  for (std::size_t i = 0; i < parOffset.size() && dansStm_.size() <= kObjetsMax - 1; ++i) {
    const auto [off, num] = parOffset[i];
    std::size_t fin = b_.size();
    for (std::size_t j = i + 1; j < parOffset.size(); ++j)
      if (parOffset[j].first > off) {
        fin = static_cast<std::size_t>(parOffset[j].first);
        break;
      }
    // A stream needs an "endstream" below the next object: without one the
    // object cannot be an object stream, and reading it is spared.
    if (finFlux(static_cast<std::size_t>(off), fin) == std::string_view::npos) continue;
    const valeurPDF o = lireObjet(off, num, fin);
    const fluxPDF* f = o.flux();
    if (!f || !resoudre((*f->dico)["Type"]).estNom("ObjStm")) continue;
    const auto nums = numerosObjStm(*f);
    // Objects found directly in the file take precedence; among object streams the one later in
    // the file wins.
    for (std::size_t k = 0; k < nums.size() && dansStm_.size() <= kObjetsMax - 1; ++k)
      if (!pos_.contains(nums[k])) dansStm_[nums[k]] = {num, static_cast<std::int64_t>(k)};
  }
  if (trailer_["Root"].nul()) retrouverRacine();
}

void docPDF::retrouverRacine() {
  const std::size_t p = derniere(b_, "/Root");
  if (p != std::string_view::npos) {
    analyseur a(b_, p + 5, &valeursRestantes_);
    const valeurPDF v = a.objet();
    if (v.ref()) {
      trailer_.mettre("Root", v);
      if (racine()) return;
    }
  }
  std::vector<std::int64_t> candidats;
  candidats.reserve(pos_.size() + dansStm_.size());
  for (const auto& e : pos_) candidats.push_back(e.first);
  for (const auto& e : dansStm_) candidats.push_back(e.first);
  for (const std::int64_t num : candidats) {
    const valeurPDF o = objet(num);
    const dicoPDF* d = o.dico();
    if (!d || !(*d)["Type"].estNom("Catalog")) continue;
    // Each candidate is tried by installing it as Root. If none holds, the key is removed at the
    // end, so no failed trial stays.
    trailer_.mettre("Root", refPDF{num, 0});
    if (racine()) return;
  }
  trailer_.retirer("Root");
}

}  // namespace sorvane::extract
