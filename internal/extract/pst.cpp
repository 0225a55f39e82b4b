// The Outlook mailbox reader: the subject, sender, recipients and body of
// the first messages of a Unicode personal or offline store, found through
// the node and block B-trees, the heaps and the property contexts. Every
// read passes the budget of pages, blocks and time first, so a hostile or
// huge store costs at most that budget.
#include "extract/pst.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract/lecteurs.h"
#include "extract/msg.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

constexpr std::size_t kTailleEnTete = 516;
constexpr std::int64_t kTaillePage = 512;
constexpr int kMaxPages = 20000;
constexpr int kMaxBlocs = 20000;
constexpr auto kDelai = std::chrono::seconds(3);
constexpr int kMaxMessages = 400;
constexpr int kMaxProfondeur = 12;
constexpr std::size_t kMaxDonnees = 0x400000;
constexpr std::size_t kMaxValeur = 0x100000;
constexpr int kMaxAllocations = 4096;
constexpr std::size_t kMaxProprietes = 4096;
constexpr std::uint8_t kTypeBBT = 0x80;
constexpr std::uint8_t kTypeNBT = 0x81;
constexpr std::uint32_t kNidBoite = 0x21;
constexpr std::uint32_t kTypeMessage = 4;

// Why a read of the store failed; neither leaves the reader.
enum class EchecPST {
  budget,    // budget de lecture épuisé
  illisible  // pst illisible
};

template <class T>
using ResultatPST = std::expected<T, EchecPST>;

std::uint16_t lu16(std::span<const std::uint8_t> d, std::size_t i) {
  if (i + 2 > d.size()) throw Defaut("lecture hors limites");
  return static_cast<std::uint16_t>(d[i] | (d[i + 1] << 8));
}
std::uint32_t lu32(std::span<const std::uint8_t> d, std::size_t i) {
  return lu16(d, i) | (static_cast<std::uint32_t>(lu16(d, i + 2)) << 16);
}
std::uint64_t lu64(std::span<const std::uint8_t> d, std::size_t i) {
  return lu32(d, i) | (static_cast<std::uint64_t>(lu32(d, i + 4)) << 32);
}

// A BID as the trees compare it: without its bit 0.
std::uint64_t cleBID(std::uint64_t bid) { return bid & ~std::uint64_t{1}; }
bool interne(std::uint64_t bid) { return (bid & 2) != 0; }

struct Page {
  std::vector<std::uint8_t> entrees;
  std::size_t cbEnt = 0;
  int cLevel = 0;
  std::size_t nombre() const { return entrees.size() / cbEnt; }
  std::span<const std::uint8_t> entree(std::size_t i) const {
    return std::span<const std::uint8_t>(entrees).subspan(i * cbEnt, cbEnt);
  }
};

struct Noeud {
  std::uint32_t nid = 0;
  std::uint64_t bidData = 0;
  std::uint64_t bidSub = 0;
};

struct Emplacement {
  std::uint64_t ib = 0;
  std::size_t cb = 0;
};

// A page to visit in the node walk.
struct cadre {
  std::uint64_t ib = 0;
  int niv = 0;
};

class LecteurPST;

// The heap blocks of a property context.
struct tasPST {
  std::vector<std::vector<std::uint8_t>> blocs;

  // The bytes of allocation `hid`; nothing when the HID or the page map is wrong.
  std::optional<std::span<const std::uint8_t>> allocation(std::uint32_t hid) const {
    const std::uint32_t index = (hid >> 5) & 0x7FF;
    const std::size_t bloc = hid >> 16;
    if ((hid & 0x1F) != 0 || index < 1 || bloc >= blocs.size()) return std::nullopt;
    const std::span<const std::uint8_t> b = blocs[bloc];
    if (b.size() < 2) return std::nullopt;
    const std::size_t ibHnpm = lu16(b, 0);
    if (ibHnpm + 4 > b.size()) return std::nullopt;
    const std::size_t cAlloc = lu16(b, ibHnpm);
    if (cAlloc < index || ibHnpm + 4 + 2 * (cAlloc + 1) > b.size()) return std::nullopt;
    const std::size_t debut = lu16(b, ibHnpm + 4 + 2 * (index - 1));
    const std::size_t fin = lu16(b, ibHnpm + 4 + 2 * index);
    if (debut > fin || fin > b.size()) return std::nullopt;
    return b.subspan(debut, fin - debut);
  }
};

// One property of a property context.
struct valeurPST {
  std::uint16_t typ = 0;
  std::uint32_t brut = 0;
};

// A property context: the properties of one node.
struct proprietesPST {
  LecteurPST* lecteur = nullptr;
  Noeud noeud;
  tasPST tas;
  std::unordered_map<std::uint16_t, valeurPST> valeurs;

  std::vector<std::uint8_t> octets(std::uint16_t identifiant) const;
  std::string texte(std::uint16_t identifiant) const;
  std::optional<std::uint32_t> entier(std::uint16_t identifiant) const {
    const auto v = valeurs.find(identifiant);
    if (v == valeurs.end() || v->second.typ != 3) return std::nullopt;
    return v->second.brut;
  }
};

class LecteurPST {
 public:
  LecteurPST(const Source& ra, std::int64_t taille, int methode, std::uint64_t ibNBT, std::uint64_t ibBBT,
             const HorlogePST& horloge)
      : ra_(ra), taille_(taille), methode_(methode), ibNBT_(ibNBT), ibBBT_(ibBBT), horloge_(horloge),
        echeance_(horloge() + kDelai) {}

  bool budget() const { return pages_ < kMaxPages && blocs_ < kMaxBlocs && horloge_() < echeance_; }

  ResultatPST<Page> lirePage(std::uint64_t ib, std::uint8_t ptype) {
    if (!budget()) return std::unexpected(EchecPST::budget);
    ++pages_;
    if (ib < static_cast<std::uint64_t>(kTaillePage) ||
        ib > static_cast<std::uint64_t>(taille_ - kTaillePage))
      return std::unexpected(EchecPST::illisible);
    const auto p = lire(ib, static_cast<std::size_t>(kTaillePage));
    if (!p) return std::unexpected(EchecPST::illisible);
    const std::span<const std::uint8_t> d = *p;
    if (d[496] != ptype || d[497] != ptype) return std::unexpected(EchecPST::illisible);
    Page r;
    const std::size_t cEnt = d[488];
    r.cbEnt = d[490];
    r.cLevel = d[491];
    if (r.cbEnt == 0 || cEnt * r.cbEnt > 488) return std::unexpected(EchecPST::illisible);
    r.entrees.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(cEnt * r.cbEnt));
    return r;
  }

  // Where a block lies, from the block B-tree.
  ResultatPST<Emplacement> chercherBloc(std::uint64_t bid) {
    const std::uint64_t cle = cleBID(bid);
    std::uint64_t ib = ibBBT_;
    for (int niveau = 0; niveau < kMaxProfondeur; ++niveau) {
      auto p = lirePage(ib, kTypeBBT);
      if (!p) return std::unexpected(p.error());
      if (p->cLevel > 0) {
        auto enfant = enfantDe(*p, cle);
        if (!enfant) return std::unexpected(EchecPST::illisible);
        ib = *enfant;
        continue;
      }
      if (p->cbEnt < 18) return std::unexpected(EchecPST::illisible);
      for (std::size_t i = 0; i < p->nombre(); ++i) {
        const auto e = p->entree(i);
        if (cleBID(lu64(e, 0)) == cle) return Emplacement{lu64(e, 8), lu16(e, 16)};
      }
      return std::unexpected(EchecPST::illisible);
    }
    return std::unexpected(EchecPST::illisible);
  }

  // A node of the node B-tree.
  std::optional<Noeud> chercherNoeud(std::uint32_t nid) {
    std::uint64_t ib = ibNBT_;
    for (int niveau = 0; niveau < kMaxProfondeur; ++niveau) {
      auto p = lirePage(ib, kTypeNBT);
      if (!p) return std::nullopt;
      if (p->cLevel > 0) {
        auto enfant = enfantDe(*p, nid);
        if (!enfant) return std::nullopt;
        ib = *enfant;
        continue;
      }
      if (p->cbEnt < 24) return std::nullopt;
      for (std::size_t i = 0; i < p->nombre(); ++i) {
        const Noeud n = noeudDe(p->entree(i));
        if (n.nid == nid) return n;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Hands every leaf entry of the node B-tree, in key order, to `visiteur`
  // until it answers false. True when the walk went through or was stopped
  // by the visitor; false on a page that cannot be read.
  template <class Visiteur>
  bool parcourirNoeuds(Visiteur&& visiteur) {
    std::vector<cadre> pile{{ibNBT_, 0}};
    std::unordered_set<std::uint64_t> vues;
    while (!pile.empty()) {
      const cadre c = pile.back();
      pile.pop_back();
      if (c.niv >= kMaxProfondeur || !vues.insert(c.ib).second) continue;
      auto p = lirePage(c.ib, kTypeNBT);
      if (!p || p->cbEnt < 24) return false;
      if (p->cLevel == 0) {
        for (std::size_t i = 0; i < p->nombre(); ++i)
          if (!visiteur(noeudDe(p->entree(i)))) return true;
      } else {
        for (std::size_t i = p->nombre(); i-- > 0;) pile.push_back({lu64(p->entree(i), 16), c.niv + 1});
      }
    }
    return true;
  }

  ResultatPST<std::vector<std::uint8_t>> lireBloc(std::uint64_t bid) {
    auto ou = chercherBloc(bid);
    if (!ou) return std::unexpected(ou.error());
    if (!budget()) return std::unexpected(EchecPST::budget);
    ++blocs_;
    const std::size_t cb = ou->cb;
    const std::size_t etendue = (cb + 79) / 64 * 64;
    if (cb < 1 || cb > 8192 || ou->ib < static_cast<std::uint64_t>(kTaillePage) ||
        ou->ib > static_cast<std::uint64_t>(taille_) || etendue > static_cast<std::uint64_t>(taille_) - ou->ib)
      return std::unexpected(EchecPST::illisible);
    auto d = lire(ou->ib, etendue);
    if (!d || lu16(*d, etendue - 16) != cb || cleBID(lu64(*d, etendue - 8)) != cleBID(bid))
      return std::unexpected(EchecPST::illisible);
    d->resize(cb);
    if (!interne(bid)) decoderPST(*d, methode_, bid);
    return std::move(*d);
  }

  // The data blocks of a data tree (a block, an XBLOCK or an XXBLOCK).
  ResultatPST<std::vector<std::vector<std::uint8_t>>> donnees(std::uint64_t bid) {
    std::vector<std::vector<std::uint8_t>> blocs;
    std::size_t total = 0;
    const auto echec = rassembler(bid, 0, blocs, total);
    if (echec && !(*echec == EchecPST::budget && !blocs.empty())) return std::unexpected(*echec);
    return blocs;
  }

  // The node `nid` of the subnode tree at `bidSub`.
  std::optional<Noeud> sousNoeud(std::uint64_t bidSub, std::uint32_t nid) {
    std::uint64_t bid = bidSub;
    for (int niveau = 0; niveau < kMaxProfondeur; ++niveau) {
      auto d = lireBloc(bid);
      if (!d || d->size() < 8 || (*d)[0] != 2) return std::nullopt;
      const std::span<const std::uint8_t> b = *d;
      const std::size_t cEnt = lu16(b, 2);
      if (b[1] == 0) {
        for (std::size_t i = 0; i < cEnt && 8 + 24 * (i + 1) <= b.size(); ++i) {
          const auto e = b.subspan(8 + 24 * i, 24);
          if (lu32(e, 0) == nid) return Noeud{nid, lu64(e, 8), lu64(e, 16)};
        }
        return std::nullopt;
      }
      if (b[1] != 1) return std::nullopt;
      std::optional<std::uint64_t> suivant;
      for (std::size_t i = 0; i < cEnt && 8 + 16 * (i + 1) <= b.size(); ++i) {
        const auto e = b.subspan(8 + 16 * i, 16);
        if (lu32(e, 0) <= nid) suivant = lu64(e, 8);
      }
      if (!suivant) return std::nullopt;
      bid = *suivant;
    }
    return std::nullopt;
  }

  // The property context of a node.
  ResultatPST<proprietesPST> lirePC(const Noeud& n) {
    auto blocs = donnees(n.bidData);
    if (!blocs) return std::unexpected(blocs.error());
    if (blocs->empty()) return std::unexpected(EchecPST::illisible);
    proprietesPST pc;
    pc.lecteur = this;
    pc.noeud = n;
    pc.tas.blocs = std::move(*blocs);
    const std::span<const std::uint8_t> premier = pc.tas.blocs.front();
    if (premier.size() < 12 || premier[2] != 0xEC || premier[3] != 0xBC) return std::unexpected(EchecPST::illisible);
    const auto entete = pc.tas.allocation(lu32(premier, 4));
    if (!entete || entete->size() < 8 || (*entete)[0] != 0xB5 || (*entete)[1] != 2 || (*entete)[2] != 6 ||
        (*entete)[3] > 4)
      return std::unexpected(EchecPST::illisible);
    // The BTH walked without recursion; children pushed in reverse keep the records' order.
    std::vector<std::pair<std::uint32_t, int>> pile{{lu32(*entete, 4), (*entete)[3]}};
    int allocations = 0;
    while (!pile.empty() && pc.valeurs.size() < kMaxProprietes) {
      const auto [hid, niveau] = pile.back();
      pile.pop_back();
      if (hid == 0) continue;
      if (++allocations > kMaxAllocations) return std::unexpected(EchecPST::illisible);
      const auto a = pc.tas.allocation(hid);
      if (!a) return std::unexpected(EchecPST::illisible);
      if (niveau > 0) {
        for (std::size_t i = a->size() / 6; i-- > 0;) pile.emplace_back(lu32(*a, 6 * i + 2), niveau - 1);
        continue;
      }
      for (std::size_t i = 0; i + 8 <= a->size() && pc.valeurs.size() < kMaxProprietes; i += 8)
        pc.valeurs[lu16(*a, i)] = valeurPST{lu16(*a, i + 2), lu32(*a, i + 4)};
    }
    return pc;
  }

 private:
  std::optional<std::vector<std::uint8_t>> lire(std::uint64_t ib, std::size_t n) const {
    try {
      std::vector<std::uint8_t> d(n);
      if (ra_.lireA(d, static_cast<std::int64_t>(ib)) != n) return std::nullopt;
      return d;
    } catch (const Defaut&) {
      return std::nullopt;
    }
  }

  // The child of an intermediate page for `cle`: that of the last entry whose key is not above it.
  static std::optional<std::uint64_t> enfantDe(const Page& p, std::uint64_t cle) {
    if (p.cbEnt < 24) return std::nullopt;
    std::optional<std::uint64_t> enfant;
    for (std::size_t i = 0; i < p.nombre(); ++i) {
      const auto e = p.entree(i);
      if (lu64(e, 0) <= cle) enfant = lu64(e, 16);
    }
    return enfant;
  }

  static Noeud noeudDe(std::span<const std::uint8_t> e) { return {lu32(e, 0), lu64(e, 8), lu64(e, 16)}; }

  std::optional<EchecPST> rassembler(std::uint64_t bid, int niveau, std::vector<std::vector<std::uint8_t>>& blocs,
                                     std::size_t& total) {
    auto d = lireBloc(bid);
    if (!d) return d.error();
    if (interne(bid)) {
      const std::span<const std::uint8_t> b = *d;
      if (b.size() < 8 || b[0] != 1 || (b[1] != 1 && b[1] != 2) || niveau > 1) return EchecPST::illisible;
      const std::size_t cEnt = lu16(b, 2);
      if (8 + 8 * cEnt > b.size()) return EchecPST::illisible;
      for (std::size_t i = 0; i < cEnt; ++i) {
        const std::uint64_t enfant = lu64(b, 8 + 8 * i);
        if (b[1] == 1 && interne(enfant)) return EchecPST::illisible;
        if (auto e = rassembler(enfant, b[1] == 2 ? niveau + 1 : 2, blocs, total)) return e;
      }
      return std::nullopt;
    }
    if (total + d->size() > kMaxDonnees) return EchecPST::budget;
    total += d->size();
    blocs.push_back(std::move(*d));
    return std::nullopt;
  }

  const Source& ra_;
  std::int64_t taille_;
  int methode_;
  std::uint64_t ibNBT_;
  std::uint64_t ibBBT_;
  const HorlogePST& horloge_;
  std::chrono::steady_clock::time_point echeance_;
  int pages_ = 0;
  int blocs_ = 0;
};

std::vector<std::uint8_t> proprietesPST::octets(std::uint16_t identifiant) const {
  const auto v = valeurs.find(identifiant);
  if (v == valeurs.end() || v->second.brut == 0) return {};
  const std::uint32_t hnid = v->second.brut;
  if ((hnid & 0x1F) != 0) {
    const auto sous = lecteur->sousNoeud(noeud.bidSub, hnid);
    if (!sous) return {};
    const auto blocs = lecteur->donnees(sous->bidData);
    if (!blocs) return {};
    std::vector<std::uint8_t> r;
    for (const auto& b : *blocs) {
      r.insert(r.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), kMaxValeur - r.size())));
      if (r.size() >= kMaxValeur) break;
    }
    return r;
  }
  const auto a = tas.allocation(hnid);
  if (!a) return {};
  return {a->begin(), a->end()};
}

std::string proprietesPST::texte(std::uint16_t identifiant) const {
  const auto v = valeurs.find(identifiant);
  if (v == valeurs.end()) return {};
  if (v->second.typ == 30) {
    const auto o = octets(identifiant);
    return chaineMAPI8(o, [&](std::span<const std::uint8_t> b) { return decoderTexte(b, o.size() < kMaxValeur); });
  }
  if (v->second.typ == 31) return chaineMAPI16(octets(identifiant));
  return {};
}

// The text of one message, with the labels of the message reader.
void ecrireMessagePST(std::string& t, const proprietesPST& pc) {
  std::string objet = pc.texte(0x0037);
  // A subject that starts with U+0001 carries a length character after it, not text.
  if (objet.size() >= 2 && objet[0] == '\x01') {
    const auto c = static_cast<unsigned char>(objet[1]);
    const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    objet.erase(0, std::min(objet.size(), 1 + n));
  }
  ajouterEtiquette(t, kEtiquetteObjet, objet);
  ajouterEtiquette(t, kEtiquetteDe, pc.texte(0x0C1A));
  ajouterEtiquette(t, kEtiquetteA, pc.texte(0x0E04));
  ajouterEtiquette(t, kEtiquetteCc, pc.texte(0x0E03));
  std::string corps = pc.texte(0x1000);
  if (texte::rogner(corps).empty()) {
    const auto html = pc.octets(0x1013);
    if (!html.empty()) corps = retirerBalises(decoderTexte(html, html.size() < kMaxValeur));
  }
  ajouterEtiquette(t, "", corps);
  t += '\n';
}

}  // namespace

void decoderPST(std::span<std::uint8_t> d, int methode, std::uint64_t bid) {
  if (methode == 1) {
    for (auto& b : d) b = kPermutationI[b];
  } else if (methode == 2) {
    const auto cle = static_cast<std::uint32_t>(bid);
    auto w = static_cast<std::uint16_t>(cle ^ (cle >> 16));
    for (auto& o : d) {
      auto b = static_cast<std::uint8_t>(o + static_cast<std::uint8_t>(w));
      b = kPermutationR[b];
      b = static_cast<std::uint8_t>(b + static_cast<std::uint8_t>(w >> 8));
      b = kPermutationS[b];
      b = static_cast<std::uint8_t>(b - static_cast<std::uint8_t>(w >> 8));
      b = kPermutationI[b];
      o = static_cast<std::uint8_t>(b - static_cast<std::uint8_t>(w));
      ++w;
    }
  }
}

model::Extrait extrairePSTAvec(const Source& ra, std::int64_t taille, int limite, const HorlogePST& horloge) {
  if (limite <= 0) limite = kLimiteParDefaut;
  if (taille < static_cast<std::int64_t>(kTailleEnTete)) return sansTexte(kCorrompu);
  std::vector<std::uint8_t> e(kTailleEnTete);
  try {
    if (ra.lireA(e, 0) != kTailleEnTete) return sansTexte(kCorrompu);
  } catch (const Defaut&) {
    return sansTexte(kCorrompu);
  }
  if (vue(std::span(e).first(4)) != "!BDN" || lu16(e, 8) != 0x4D53) return sansTexte(kCorrompu);
  const std::uint16_t version = lu16(e, 10);
  if (version == 14 || version == 15 || version < 23 || version > 35) return sansTexte(kFormat);
  const int methode = e[513];
  if (methode == 0x10) return sansTexte(kProtege);
  if (methode > 2) return sansTexte(kCorrompu);

  LecteurPST l(ra, taille, methode, lu64(e, 224), lu64(e, 240), horloge);
  const auto boite = l.chercherNoeud(kNidBoite);
  if (!boite) return sansTexte(kCorrompu);
  const auto pc = l.lirePC(*boite);
  if (!pc && pc.error() == EchecPST::illisible) return sansTexte(kCorrompu);
  if (pc) {
    const auto motDePasse = pc->entier(0x67FF);
    if (motDePasse && *motDePasse != 0) return sansTexte(kProtege);
  }

  const std::size_t plafond = 6 * static_cast<std::size_t>(limite);
  std::string t;
  int messages = 0;
  const bool parcouru = l.parcourirNoeuds([&](const Noeud& n) {
    if ((n.nid & 0x1F) != kTypeMessage) return true;
    ++messages;
    const auto m = l.lirePC(n);
    if (!m) return messages < kMaxMessages;
    ecrireMessagePST(t, *m);
    return t.size() < plafond && messages < kMaxMessages;
  });

  model::Extrait r = finir(t, limite);
  if (r.Extractible) {
    r.Raison = std::string(kBoite);
    return r;
  }
  return sansTexte(parcouru || messages > 0 ? kBoite : kCorrompu);
}

model::Extrait extrairePST(const Source& ra, std::int64_t taille, int limite) {
  return extrairePSTAvec(ra, taille, limite, [] { return std::chrono::steady_clock::now(); });
}

}  // namespace sorvane::extract
