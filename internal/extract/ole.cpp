#include "extract/ole.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "extract/lecteurs.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

constexpr std::uint64_t kSignature = 0xE11AB1A1E011CFD0ULL;
constexpr std::int64_t kDirMax = 0x800000;  // 8 MiB of directory
constexpr std::size_t kEntree = 128;

// A visited set over n numbers, one bit each.
class vus {
 public:
  explicit vus(std::size_t n) : n_(n), mots_((n + 63) / 64) {}
  // Marks i and answers true when i is within the set and not yet marked.
  bool poser(std::uint64_t i) {
    if (i >= n_) return false;
    std::uint64_t& m = mots_[i / 64];
    std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (m & bit) return false;
    m |= bit;
    return true;
  }

 private:
  std::size_t n_;
  std::vector<std::uint64_t> mots_;
};

// A visited set sized for n numbers.
vus nouveauxVus(std::size_t n) { return vus(n); }

// Little-endian reads inside a buffer known to be large enough.
std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint64_t>(le32(b, o)) | (static_cast<std::uint64_t>(le32(b, o + 4)) << 32);
}

// A code point folded for caseless comparison.
std::int32_t plier(std::int32_t c) { return utf8proc_tolower(utf8proc_toupper(c)); }

// Whether two UTF-8 names are equal without regard to case.
bool memeNom(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::int32_t x = texte::decoder(a, i);
    std::int32_t y = texte::decoder(b, j);
    if (x != y && (x < 0 || y < 0 || plier(x) != plier(y))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

std::int64_t ole::decalage(std::uint32_t n, bool mini) const {
  if (!mini) return (static_cast<std::int64_t>(n) + 1) * ss_;
  std::size_t k = static_cast<std::size_t>(ss_) / kMiniSecteur;
  return ss_ * (static_cast<std::int64_t>(racine_[n / k]) + 1) + static_cast<std::int64_t>(n % k) * 64;
}

std::size_t ole::lireUnites(std::span<const std::uint32_t> unites, bool mini, std::span<std::uint8_t> tampon) const {
  const std::size_t u = tailleUnite(mini);
  const std::size_t k = static_cast<std::size_t>(ss_) / kMiniSecteur;
  std::size_t fait = 0;
  while (fait < unites.size() && (fait + 1) * u <= tampon.size()) {
    // A unit out of the file ends the reading.
    std::uint32_t n = unites[fait];
    if (mini ? n / k >= racine_.size() : n >= nbSecteurs_) return fait;
    // The run of units that follow the first one in the file.
    std::int64_t debut = decalage(n, mini);
    std::size_t lot = 1;
    while (fait + lot < unites.size() && (fait + lot + 1) * u <= tampon.size() && lot < 4096) {
      std::uint32_t m = unites[fait + lot];
      if (mini ? m / k >= racine_.size() : m >= nbSecteurs_) break;
      if (decalage(m, mini) != debut + static_cast<std::int64_t>(lot * u)) break;
      ++lot;
    }
    auto dst = tampon.subspan(fait * u, lot * u);
    std::size_t lu = 0;
    try {
      lu = ra_->lireA(dst, debut);
    } catch (const Defaut&) {
      return fait;
    }
    // A short read succeeds for every unit that got at least one byte; the
    // rest of such a unit is zeroed.
    std::size_t entiers = (lu + u - 1) / u;
    std::fill(dst.begin() + static_cast<std::ptrdiff_t>(lu), dst.begin() + static_cast<std::ptrdiff_t>(std::min(entiers * u, dst.size())), 0);
    fait += entiers;
    if (entiers < lot) return fait;
  }
  return fait;
}

bool ole::lireUnite(std::uint32_t n, bool mini, std::span<std::uint8_t> tampon) const {
  if (tampon.size() < tailleUnite(mini)) return false;
  std::array<std::uint32_t, 1> un{n};
  return lireUnites(un, mini, tampon) == 1;
}

bool ole::lireSecteur(std::uint32_t n, std::span<std::uint8_t> tampon) const { return lireUnite(n, false, tampon); }

std::vector<std::uint32_t> ole::chaine(std::uint32_t debut, std::size_t n) const {
  std::vector<std::uint32_t> l;
  // Numbers beyond the FAT end the walk before the set is asked.
  auto v = nouveauxVus(std::min<std::size_t>(nbSecteurs_, fat_.size()));
  std::uint32_t cur = debut;
  while (cur < fat_.size() && cur < nbSecteurs_ && l.size() < n && v.poser(cur)) {
    l.push_back(cur);
    cur = fat_[cur];
  }
  return l;
}

std::vector<std::uint32_t> ole::chaineMini(std::uint32_t debut, std::size_t n) const {
  std::vector<std::uint32_t> l;
  auto v = nouveauxVus(minifat_.size());
  std::uint32_t cur = debut;
  while (cur < minifat_.size() && l.size() < n && v.poser(cur)) {
    l.push_back(cur);
    cur = minifat_[cur];
  }
  return l;
}

bool ole::lireChaine(std::uint32_t debut, std::int64_t limite, std::vector<std::uint8_t>& sortie) const {
  sortie.clear();
  // The walk first, then the reads, so that neighbouring sectors go together.
  std::vector<std::uint32_t> l;
  auto v = nouveauxVus(std::min<std::size_t>(nbSecteurs_, fat_.size()));
  std::uint32_t cur = debut;
  while (cur != kFinChaine && static_cast<std::int64_t>(l.size()) * ss_ < limite) {
    if (cur >= nbSecteurs_ || cur >= fat_.size() || !v.poser(cur)) {
      if (l.empty()) return false;
      break;
    }
    l.push_back(cur);
    cur = fat_[cur];
  }
  sortie.resize(l.size() * static_cast<std::size_t>(ss_));
  std::size_t lus = lireUnites(l, false, sortie);
  sortie.resize(lus * static_cast<std::size_t>(ss_));
  if (lus < l.size()) return false;
  if (static_cast<std::int64_t>(sortie.size()) > limite) sortie.resize(static_cast<std::size_t>(limite));
  return true;
}

bool ole::lireMini(std::uint32_t debut, std::int64_t longueur, std::vector<std::uint8_t>& sortie) const {
  sortie.clear();
  std::size_t voulu = static_cast<std::size_t>((longueur + 63) / 64);
  std::vector<std::uint32_t> l = chaineMini(debut, voulu);
  std::vector<std::uint8_t> tampon(l.size() * kMiniSecteur);
  std::size_t lus = lireUnites(l, true, tampon);
  std::size_t octets = std::min(lus * kMiniSecteur, static_cast<std::size_t>(longueur));
  sortie.assign(tampon.begin(), tampon.begin() + static_cast<std::ptrdiff_t>(octets));
  return lus == voulu;
}

bool ole::lireDans(int index, std::int64_t limite, std::vector<std::uint8_t>& sortie) const {
  sortie.clear();
  if (index <= 0 || static_cast<std::size_t>(index) >= dir_.size()) return false;
  const entreeOLE& e = dir_[static_cast<std::size_t>(index)];
  if (e.typ != 2) return false;
  std::int64_t n = std::min<std::int64_t>(limite, kFluxMax);
  if (e.taille < static_cast<std::uint64_t>(n)) n = static_cast<std::int64_t>(e.taille);
  if (n <= 0) return true;
  if (e.taille < coupure_) return lireMini(e.debut, n, sortie);
  if (!lireChaine(e.debut, n, sortie)) return false;
  return static_cast<std::int64_t>(sortie.size()) >= n;
}

Resultat<std::vector<std::uint8_t>> ole::lire(int index, std::int64_t limite) const {
  std::vector<std::uint8_t> b;
  if (!lireDans(index, limite, b)) return echec(std::string(kOLEIllisible));
  return b;
}

std::vector<std::uint8_t> ole::lirePartiel(int index, std::int64_t limite) const {
  std::vector<std::uint8_t> b;
  lireDans(index, limite, b);
  return b;
}

Resultat<std::vector<std::uint8_t>> ole::lireNomme(int parent, std::string_view nom, std::int64_t limite) const {
  int i = trouver(parent, nom);
  if (i < 0) return std::vector<std::uint8_t>{};
  return lire(i, limite);
}

int ole::trouver(int parent, std::string_view nom) const {
  for (std::size_t i = 1; i < dir_.size(); ++i) {
    if (dir_[i].parent == parent && memeNom(dir_[i].nom, nom)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<int> ole::enfants(int index) const {
  std::vector<int> l;
  for (std::size_t i = 1; i < dir_.size(); ++i) {
    if (dir_[i].parent == index) l.push_back(static_cast<int>(i));
  }
  return l;
}

void ole::rattacher() {
  std::vector<bool> vu(dir_.size(), false);
  vu[0] = true;
  std::vector<std::size_t> stockages{0};
  while (!stockages.empty()) {
    std::size_t s = stockages.back();
    stockages.pop_back();
    std::vector<std::uint32_t> pile{dir_[s].enfant};
    while (!pile.empty()) {
      std::uint32_t id = pile.back();
      pile.pop_back();
      if (id == kSansFlux || id >= dir_.size() || vu[id]) continue;
      vu[id] = true;
      entreeOLE& e = dir_[id];
      e.parent = static_cast<int>(s);
      pile.push_back(e.gauche);
      pile.push_back(e.droite);
      if (e.typ == 1) stockages.push_back(id);
    }
  }
}

Resultat<ole> ouvrirOLE(const Source& ra, std::int64_t taille) {
  auto illisible = [] { return echec(std::string(kOLEIllisible)); };
  if (taille < 512) return illisible();
  std::array<std::uint8_t, 512> h{};
  try {
    if (ra.lireA(h, 0) != h.size()) return illisible();
  } catch (const Defaut&) {
    return illisible();
  }
  if (u64(h, 0) != kSignature) return illisible();
  std::uint16_t decal = le16(h, 30);
  if (decal != 9 && decal != 12) return illisible();

  ole c(ra);
  c.taille_ = taille;
  c.ss_ = std::int64_t{1} << decal;
  std::int64_t nb = (taille - 1) / c.ss_;
  if (nb < 1 || nb > (std::int64_t{1} << 31)) return illisible();
  c.nbSecteurs_ = static_cast<std::uint32_t>(nb);
  std::uint32_t coupure = le32(h, 56);
  c.coupure_ = (coupure == 0 || coupure > 0x100000) ? 4096 : coupure;

  // The FAT sectors: the header's DIFAT array, then the DIFAT chain.
  std::uint64_t voulu = std::min<std::uint64_t>(le32(h, 44), (4 * static_cast<std::uint64_t>(nb) + c.ss_ - 1) / c.ss_ + 1);
  std::vector<std::uint32_t> secteursFat;
  for (std::size_t i = 0; i < 109 && secteursFat.size() < voulu; ++i) {
    std::uint32_t s = le32(h, 76 + 4 * i);
    if (s >= c.nbSecteurs_) break;
    secteursFat.push_back(s);
  }
  const std::size_t parSecteur = static_cast<std::size_t>(c.ss_) / 4;
  std::vector<std::uint8_t> tampon(static_cast<std::size_t>(c.ss_));
  auto vusDifat = nouveauxVus(c.nbSecteurs_);
  std::uint32_t cur = le32(h, 68);
  while (cur < c.nbSecteurs_ && secteursFat.size() < voulu && vusDifat.poser(cur)) {
    if (!c.lireSecteur(cur, tampon)) return illisible();
    for (std::size_t i = 0; i + 1 < parSecteur && secteursFat.size() < voulu; ++i) {
      std::uint32_t s = le32(tampon, 4 * i);
      if (s < c.nbSecteurs_) secteursFat.push_back(s);
    }
    cur = le32(tampon, 4 * (parSecteur - 1));
  }
  if (secteursFat.empty()) return illisible();
  std::vector<std::uint8_t> brut(secteursFat.size() * static_cast<std::size_t>(c.ss_));
  if (c.lireUnites(secteursFat, false, brut) != secteursFat.size()) return illisible();
  c.fat_.resize(brut.size() / 4);
  for (std::size_t i = 0; i < c.fat_.size(); ++i) c.fat_[i] = le32(brut, 4 * i);

  // The directory.
  std::vector<std::uint8_t> d;
  if (!c.lireChaine(le32(h, 48), kDirMax, d) || d.size() < kEntree) return illisible();
  c.dir_.reserve(d.size() / kEntree);
  for (std::size_t o = 0; o + kEntree <= d.size(); o += kEntree) {
    std::span<const std::uint8_t> b(d.data() + o, kEntree);
    entreeOLE e;
    std::size_t lg = std::min<std::size_t>(le16(b, 64), 64);
    std::vector<std::uint8_t> unites;
    for (std::size_t i = 0; i + 1 < lg; i += 2) {
      if (le16(b, i) == 0) continue;
      unites.push_back(b[i]);
      unites.push_back(b[i + 1]);
    }
    e.nom = decoderUTF16(unites, false);
    e.typ = b[66];
    e.gauche = le32(b, 68);
    e.droite = le32(b, 72);
    e.enfant = le32(b, 76);
    e.debut = le32(b, 116);
    e.taille = u64(b, 120);
    if (decal == 9) e.taille &= 0xFFFFFFFFULL;
    c.dir_.push_back(std::move(e));
  }
  if (c.dir_[0].typ != 5) return illisible();
  c.rattacher();

  // The mini FAT; a failed read leaves it empty.
  std::uint32_t nbMini = le32(h, 64);
  if (nbMini != 0) {
    std::vector<std::uint8_t> m;
    if (c.lireChaine(le32(h, 60), static_cast<std::int64_t>(nbMini) * c.ss_, m)) {
      c.minifat_.resize(m.size() / 4);
      for (std::size_t i = 0; i < c.minifat_.size(); ++i) c.minifat_[i] = le32(m, 4 * i);
    }
  }
  std::uint64_t tRacine = c.dir_[0].taille;
  c.racine_ = c.chaine(c.dir_[0].debut, static_cast<std::size_t>(std::min<std::uint64_t>(
                                            (tRacine + static_cast<std::uint64_t>(c.ss_) - 1) / static_cast<std::uint64_t>(c.ss_), c.nbSecteurs_)));
  return c;
}

}  // namespace sorvane::extract
