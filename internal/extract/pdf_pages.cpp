// Page text through the document model: the page tree walked in order, each
// page's content and the forms it draws interpreted with the document's fonts,
// line breaks and word spaces inferred from the positioning operators, and
// the pieces joined when their fonts decoded enough of their codes.
#include <cmath>
#include <cstring>

#include "extract/lecteurs.h"
#include "extract/pdf_texte.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

double nombre(const valeurPDF& v) { return v.nombre() ? v.reel() : 0; }

// The position just after the next "EI" at or after `p`, or npos.
std::size_t apresEI(std::span<const std::uint8_t> b, std::size_t p) {
  const std::string_view v = vue(b);
  const std::size_t e = v.find("EI", p);
  return e == std::string_view::npos ? e : e + 2;
}

}  // namespace

// The limit is six times max, so 1000 gives 6000, and a negative max counts as 0. The 6LL makes
// the product 64 bits wide, so a large max cannot overflow an int.
lecteurTexte::lecteurTexte(docPDF& doc, int max, std::int64_t objets, std::int64_t octets)
    : doc_(doc), limite_(6LL * (max > 0 ? max : 0)), objetsRestants_(objets), octetsRestants_(octets) {}

// The separator carries the font in use, since assembler() decides segment by segment, by font,
// what goes into the text. Repeated separators are not merged here.
void lecteurTexte::separateur(const char* s, int police) {
  if (segments_.size() >= kSegmentsTexte) return;
  segments_.push_back({police, s});
  longueur_ += 1;
}

// Clearing ouvert makes the next poser() take its position as a starting point, without comparing
// it with the previous text block.
void lecteurTexte::ouvrir(suiviLigne& l, int police) {
  l.ouvert = false;
  l.avance = 0;
  separateur("\n", police);
}

void lecteurTexte::ligneSuivante(suiviLigne& l, int police) {
  l.ouvert = true;
  l.avance = 0;
  separateur("\n", police);
}

void lecteurTexte::deplacer(suiviLigne& l, double tx, double ty, int police) {
  l.ouvert = true;
  l.x += tx;
  l.y += ty;
  // The move counts from the line start: when the widths of the text shown
  // since are known, only the gap after that text can be a word space.
  const double avance = l.avance;
  l.avance = 0;
  // Any real vertical move starts a new line. Otherwise, with a size of 10 and 45 units of text
  // shown, a move of 50 leaves a gap of 5, above the threshold of 2, and gives a space. After 49
  // units the gap is 1 and the word goes on.
  if (std::fabs(ty) > 0.01) separateur("\n", police);
  else if (avance > 0) {
    if (l.corps > 0 && tx - avance > 0.2 * l.corps) separateur(" ", police);
  } else if (l.corps > 0 && tx > 1.2 * l.corps) {
    // With no known advance the move includes the width of the text itself, so the threshold is
    // much higher: more than 12 units at size 10.
    separateur(" ", police);
  }
}

void lecteurTexte::poser(suiviLigne& l, double e, double f, int police) {
  l.avance = 0;
  // The first position after ouvrir() has nothing to be compared with, and the line break has
  // already been added.
  if (!l.ouvert) {
    l.x = e;
    l.y = f;
    l.ouvert = true;
    return;
  }
  // A change of baseline or a step back to the left means a new line. The 0.01 tolerance absorbs
  // rounding in the coordinates.
  if (std::fabs(f - l.y) > 0.01 || e < l.x - 0.01) separateur("\n", police);
  else if (l.corps > 0 && e - l.x > 1.2 * l.corps) separateur(" ", police);
  l.x = e;
  l.y = f;
}

void lecteurTexte::montrerChaine(const octetsPDF& o, int police, suiviLigne& l) {
  // An index of -1 means no usable font was selected. Without one the codes cannot be decoded, so
  // the string is dropped.
  if (police < 0 || segments_.size() >= kSegmentsTexte) return;
  auto& p = polices_[static_cast<std::size_t>(police)];
  if (!p) return;
  // chasses_ and polices_ share their indexes. When the widths are unknown the advance is left as
  // it is, and deplacer() falls back on its coarser threshold.
  if (const chassePolice& c = chasses_[static_cast<std::size_t>(police)]; c.connue) {
    const std::size_t w = p->codeCID && p->tailleCode >= 1 ? static_cast<std::size_t>(p->tailleCode) : (p->deuxOctets ? 2 : 1);
    double somme = 0, espaces = 0;
    // An incomplete code at the end of the string is ignored, which agrees with the integer
    // division that counts the codes below.
    for (std::size_t k = 0; k + w <= o.size(); k += w) {
      std::uint32_t code = valeurHexa(std::span<const std::uint8_t>(o).subspan(k, w));
      if (w == 1 && code == 32) espaces += l.espaceMot;  // word spacing: the one-byte code 32 only
      // Composite fonts list their widths by CID and not by the code in the string, so the code is
      // mapped first. A code without a mapping uses CID 0.
      if (c.cid && p->codeCID) code = p->codeCID->trouver(code).value_or(0);
      somme += c.largeur(code);
    }
    // Widths are in thousandths of the font size: two codes of 500 at size 10 advance by 10 units,
    // plus the character spacing twice and the word spacing collected above.
    l.avance += somme / 1000 * l.corps + static_cast<double>(o.size() / w) * l.espaceCar + espaces;
  }
  std::u32string u;
  p->decoder(o, u);
  if (u.empty()) return;
  std::string t;
  t.reserve(u.size());
  for (const char32_t c : u) texte::encoder(t, static_cast<std::int32_t>(c));
  longueur_ += static_cast<std::int64_t>(t.size());
  segments_.push_back({police, std::move(t)});
}

void lecteurTexte::montrer(const valeurPDF& v, int police, suiviLigne& ligne) {
  if (const octetsPDF* o = v.chaine()) return montrerChaine(*o, police, ligne);
  const listePDF* l = v.liste();
  if (!l) return;
  for (const valeurPDF& e : *l) {
    if (const octetsPDF* o = e.chaine()) {
      montrerChaine(*o, police, ligne);
    } else if (e.nombre()) {
      // A number in the array moves the text back when positive and forward when negative, so -250
      // at size 10 adds 2.5 units to the advance. It is applied only if a width has been measured,
      // because zero stands for unknown.
      if (ligne.avance > 0) ligne.avance -= e.reel() / 1000 * ligne.corps;
      // The comparison is in thousandths of the font size, so the same threshold serves every
      // size.
      if (e.reel() <= -120) separateur(" ", police);
    }
  }
}

void lecteurTexte::parcourirPages() {
  const auto racine = doc_.racine();
  if (!racine) return;
  const valeurPDF& pages = (*racine)["Pages"];
  descendre(pages, nullptr, 0);
}

// Walks the tree depth first in the order of Kids, which gives the order of the pages. The
// resources are passed by value, so what one branch sets does not reach its siblings.
void lecteurTexte::descendre(const valeurPDF& entree, std::shared_ptr<const dicoPDF> ressources, int profondeur) {
  if (profondeur > kProfondeurPages || plein() || pages_ >= kPagesMax) return;
  // Each node is walked once: shared or cyclic Kids would otherwise multiply the work.
  if (const refPDF* r = entree.ref()) {
    if (!noeudsVus_.insert(r->num).second) return;
  }
  const valeurPDF v = doc_.resoudre(entree);
  const auto noeud = v.dicoPartage();
  if (!noeud) return;
  // A node written directly in its parent has no object number, so the address of its dictionary
  // identifies it.
  if (!entree.ref() && !directsVus_.insert(noeud.get()).second) return;
  // A node's own resources replace the inherited ones entirely; the two dictionaries are not
  // merged.
  if (auto res = doc_.resoudre((*noeud)["Resources"]).dicoPartage()) ressources = std::move(res);
  const valeurPDF kids = doc_.resoudre((*noeud)["Kids"]);
  // The presence of children decides, not a declared type: a node with no Kids, or with an empty
  // list, is read as a page.
  if (const listePDF* l = kids.liste(); l && !l->empty()) {
    for (const valeurPDF& k : *l) {
      if (plein() || pages_ >= kPagesMax) break;
      descendre(k, ressources, profondeur + 1);
    }
    return;
  }
  lirePage(*noeud, ressources, profondeur);
}

void lecteurTexte::lirePage(const dicoPDF& page, const std::shared_ptr<const dicoPDF>& ressources, int) {
  if (pages_ >= kPagesMax) return;
  // A page counts toward the limit even if no content can be read from it.
  ++pages_;
  const valeurPDF c = doc_.resoudre(page["Contents"]);
  octetsPDF contenu;
  bool trouve = false;
  auto ajouter = [&](const fluxPDF& f) {
    auto d = doc_.contenuFlux(f);
    if (!d) return;
    // The line break keeps tokens of neighbouring streams apart: "12" at the end of one and "0" at
    // the start of the next must not become 120.
    if (trouve) contenu.push_back('\n');
    contenu.insert(contenu.end(), d->begin(), d->end());
    trouve = true;
  };
  if (const fluxPDF* f = c.flux()) {
    ajouter(*f);
  } else if (const listePDF* l = c.liste()) {
    for (std::size_t i = 0; i < l->size() && i < kContenusPage; ++i) {
      const valeurPDF e = doc_.resoudre((*l)[i]);
      if (const fluxPDF* f = e.flux()) ajouter(*f);
    }
  }
  if (!trouve) return;
  interpreter(contenu, ressources, 0);
}

void lecteurTexte::interpreter(std::span<const std::uint8_t> contenu, const std::shared_ptr<const dicoPDF>& ressources,
                               int profondeur) {
  // The size is charged after this test, so the last content accepted may take the counter below
  // zero; later ones are then refused.
  if (octetsRestants_ <= 0) return;
  octetsRestants_ -= static_cast<std::int64_t>(contenu.size());
  // Font and line state are local to the call. A form therefore starts with no font selected and
  // cannot disturb the state of the content that draws it.
  int police = -1;
  listePDF operandes;
  suiviLigne ligne;
  // The object budget is shared by all pages and forms. Once it is spent the parser jumps to the
  // end of the content, and this loop ends.
  analyseur a(contenu, 0, &objetsRestants_);
  while (!a.fini() && !plein()) {
    const std::size_t avant = a.pos();
    valeurPDF v = a.objet();
    if (a.pos() == avant) {
      a.aller(avant + 1);
      continue;
    }
    const std::string* mot = v.mot();
    if (!mot) {
      if (operandes.size() < kOperandesMax) operandes.push_back(std::move(v));
      continue;
    }
    const std::string& op = *mot;
    // Operands are taken from the end of the list, so surplus ones in front of the expected ones
    // do no harm.
    const std::size_t n = operandes.size();
    if (op == "Tf") {
      if (n >= 2) {
        if (const std::string* nom = operandes[n - 2].nom()) police = policeDe(ressources.get(), *nom);
        const double t = nombre(operandes[n - 1]);
        // Only the magnitude serves as a unit for measuring gaps, so the sign is dropped. A size
        // of zero keeps the previous one, since the thresholds would be meaningless.
        if (t != 0) ligne.corps = std::fabs(t);
      }
    } else if (op == "Tj" || op == "TJ") {
      if (n >= 1) montrer(operandes[n - 1], police, ligne);
    } else if (op == "Tc" || op == "Tw") {
      if (n >= 1) (op == "Tc" ? ligne.espaceCar : ligne.espaceMot) = nombre(operandes[n - 1]);
    } else if (op == "'" || op == "\"") {
      // This operator carries word spacing, character spacing and the string, in that order. Both
      // spacings must be set before the string is measured.
      if (op == "\"" && n >= 3) {
        ligne.espaceMot = nombre(operandes[n - 3]);
        ligne.espaceCar = nombre(operandes[n - 2]);
      }
      ligneSuivante(ligne, police);
      if (n >= 1) montrer(operandes[n - 1], police, ligne);
    } else if (op == "T*" || op == "TL") {
      ligneSuivante(ligne, police);
    } else if (op == "Td" || op == "TD") {
      if (n >= 2) deplacer(ligne, nombre(operandes[n - 2]), nombre(operandes[n - 1]), police);
    } else if (op == "Tm") {
      if (n >= 6) poser(ligne, nombre(operandes[n - 2]), nombre(operandes[n - 1]), police);
    } else if (op == "BT") {
      ouvrir(ligne, police);
    } else if (op == "ET") {
      separateur("\n", police);
    } else if (op == "Do") {
      // A form may draw itself, directly or through others, so the depth limit is what ends the
      // recursion.
      if (profondeur < kProfondeurFormes && n >= 1)
        if (const std::string* nom = operandes[n - 1].nom()) forme(ressources, *nom, profondeur);
    } else if (op == "BI") {
      // Image bytes are not PDF syntax and would be parsed as random tokens, so reading resumes
      // after the end marker. If there is none, the rest of the content is given up.
      const std::size_t suite = apresEI(contenu, a.pos());
      if (suite == std::string_view::npos) break;
      a.aller(suite);
    }
    operandes.clear();
  }
}

void lecteurTexte::forme(const std::shared_ptr<const dicoPDF>& ressources, const std::string& nom, int profondeur) {
  if (!ressources) return;
  // The resolved values are kept in locals because d and f point inside them.
  const valeurPDF xo = doc_.resoudre((*ressources)["XObject"]);
  const dicoPDF* d = xo.dico();
  if (!d) return;
  const valeurPDF v = doc_.resoudre((*d)[nom]);
  const fluxPDF* f = v.flux();
  if (!f || !doc_.resoudre((*f->dico)["Subtype"]).estNom("Form")) return;
  // A form drawn many times is decoded once.
  auto it = formes_.find(f->debut);
  // The start offset of the stream is the key. A failed decoding is stored as well, so a broken
  // form drawn repeatedly is not tried again.
  if (it == formes_.end()) it = formes_.emplace(f->debut, doc_.contenuFlux(*f)).first;
  if (!it->second) return;
  auto propres = doc_.resoudre((*f->dico)["Resources"]).dicoPartage();
  // The cached content stays in place while it is read: the map only grows.
  const octetsPDF& contenu = *it->second;
  interpreter(contenu, propres ? propres : ressources, profondeur + 1);
}

// Each range is stored under its first code, with its last code and width. With ranges 10 to 20
// and 30 to 30, code 25 finds 30 as the next start and steps back to 10; 25 is beyond 20, so the
// default applies.
double chassePolice::largeur(std::uint32_t code) const {
  auto it = plages.upper_bound(code);
  if (it == plages.begin()) return defaut;
  --it;
  return code <= it->second.first ? it->second.second : defaut;
}

chassePolice lireChasse(docPDF& doc, const dicoPDF& police) {
  chassePolice c;
  auto nombreDe = [&](const valeurPDF& v) { return doc.resoudre(v).reel(); };
  if (doc.resoudre(police["Subtype"]).estNom("Type0")) {
    const auto d = premierDescendant(doc, police);
    if (!d) return c;
    c.connue = true;
    c.cid = true;
    const valeurPDF dw = doc.resoudre((*d)["DW"]);
    c.defaut = dw.nombre() ? dw.reel() : 1000;
    const valeurPDF w = doc.resoudre((*d)["W"]);
    const listePDF* l = w.liste();
    if (!l) return c;
    // Two layouts may alternate: a first code with a list of widths, or a first code, a last code
    // and one width. For [1 [500 600] 10 20 250], code 1 gets 500, code 2 gets 600 and codes 10 to
    // 20 get 250. A malformed entry ends the reading, and the widths found before it are kept.
    for (std::size_t i = 0; i + 1 < l->size();) {
      const valeurPDF premier = doc.resoudre((*l)[i]);
      const valeurPDF suivant = doc.resoudre((*l)[i + 1]);
      if (!premier.nombre() || premier.entier() < 0 || premier.entier() > 0xFFFFFFFF) break;
      const auto bas = static_cast<std::uint32_t>(premier.entier());
      if (const listePDF* ws = suivant.liste()) {
        for (std::size_t k = 0; k < ws->size() && bas + k <= 0xFFFFFFFFu; ++k)
          c.plages[bas + static_cast<std::uint32_t>(k)] = {bas + static_cast<std::uint32_t>(k), nombreDe((*ws)[k])};
        i += 2;
      } else if (i + 2 < l->size() && suivant.nombre() && suivant.entier() >= premier.entier() &&
                 suivant.entier() <= 0xFFFFFFFF) {
        c.plages[bas] = {static_cast<std::uint32_t>(suivant.entier()), nombreDe((*l)[i + 2])};
        i += 3;
      } else {
        break;
      }
    }
    return c;
  }
  const valeurPDF widths = doc.resoudre(police["Widths"]);
  const listePDF* l = widths.liste();
  const valeurPDF premier = doc.resoudre(police["FirstChar"]);
  // Without a width list and a first code that fits in one byte, the widths cannot be matched to
  // codes, so the font is returned with its widths unknown.
  if (!l || l->empty() || !premier.nombre() || premier.entier() < 0 || premier.entier() > 255) return c;
  c.connue = true;
  const auto fc = static_cast<std::uint32_t>(premier.entier());
  // One-byte codes end at 255: with a first code of 250 and ten widths, only the first six are
  // used.
  for (std::size_t k = 0; k < l->size() && fc + k <= 255; ++k)
    c.plages[fc + static_cast<std::uint32_t>(k)] = {fc + static_cast<std::uint32_t>(k), nombreDe((*l)[k])};
  const valeurPDF fd = doc.resoudre(police["FontDescriptor"]);
  if (const dicoPDF* d = fd.dico()) c.defaut = nombreDe((*d)["MissingWidth"]);
  return c;
}

int lecteurTexte::policeDe(const dicoPDF* ressources, const std::string& nom) {
  if (!ressources) return -1;
  const valeurPDF fonts = doc_.resoudre((*ressources)["Font"]);
  const dicoPDF* d = fonts.dico();
  if (!d) return -1;
  const valeurPDF& entree = (*d)[nom];
  // A referenced font is keyed by its object, so pages that give it different names share one
  // entry. The leading letter keeps a font named "12 0" from matching the reference 12 0.
  std::string cle(1, 'N');
  if (const refPDF* r = entree.ref()) {
    cle[0] = 'R';
    cle += std::to_string(r->num);
    cle += ' ';
    cle += std::to_string(r->gen);
  } else {
    cle += nom;
  }
  if (auto it = cles_.find(cle); it != cles_.end()) return it->second;
  // At the limit new fonts are refused, but those already loaded are still found by the lookup
  // above.
  if (nbPolices_ >= kPolicesMax) return -1;
  const valeurPDF p = doc_.resoudre(entree);
  ++nbPolices_;
  const int index = static_cast<int>(polices_.size());
  // polices_, chasses_ and nomsPolices_ must each grow by one entry here, even for a font that
  // could not be built, because one index is used for all three.
  polices_.push_back(doc_.construirePolice(p.dico()));
  chasses_.push_back(p.dico() ? lireChasse(doc_, *p.dico()) : chassePolice{});
  std::string nomPolice;
  if (const dicoPDF* d = p.dico()) {
    for (const char* cle : {"Subtype", "BaseFont"}) {
      const valeurPDF v = doc_.resoudre((*d)[cle]);
      if (const std::string* n = v.nom()) nomPolice += (nomPolice.empty() ? "" : " ") + *n;
    }
  }
  // The name comes from the file: kept short and without control bytes, as it is printed to a terminal.
  if (nomPolice.size() > 128) nomPolice.resize(128);
  for (char& c : nomPolice)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  nomsPolices_.push_back(std::move(nomPolice));
  cles_[cle] = index;
  return index;
}

std::pair<std::string, bool> lecteurTexte::assembler(int max, bilanStructure* bilan) {
  bilanStructure b;
  b.pages = pages_;
  // Moves the report out, so it may be called only once, as the last act before returning.
  const auto refus = [&](const char* pourquoi) -> std::pair<std::string, bool> {
    b.echec = pourquoi;
    if (bilan) *bilan = std::move(b);
    return {{}, false};
  };
  std::vector<bool> vue(polices_.size(), false);
  // A font that has shown no codes gives no reason for doubt. Otherwise at least 80 % must be
  // resolved: 80 of 100 passes, 79 does not.
  auto fiable = [&](int i) {
    const auto& p = polices_[static_cast<std::size_t>(i)];
    if (!p || p->total == 0) return true;
    return static_cast<double>(p->resolus) / static_cast<double>(p->total) >= 0.8;
  };
  for (const segment& s : segments_) {
    // The counts belong to the font and not to the segment, so each font is added only at its
    // first segment; otherwise the totals would grow with the number of strings.
    if (s.police < 0 || vue[static_cast<std::size_t>(s.police)]) continue;
    vue[static_cast<std::size_t>(s.police)] = true;
    if (const auto& p = polices_[static_cast<std::size_t>(s.police)]) {
      b.codes += p->total;
      b.resolus += p->resolus;
      ++b.polices;
      if (!fiable(s.police)) {
        ++b.nonFiables;
        if (bilan) b.detailNonFiables.push_back({nomsPolices_[static_cast<std::size_t>(s.police)], p->total, p->resolus});
      }
    }
  }
  if (b.codes == 0) return refus("aucun code montré avec une police");
  std::string brut;
  for (const segment& s : segments_) {
    // Each segment of an unreliable font becomes one space, so the words on either side do not run
    // together.
    if (s.police < 0 || fiable(s.police)) brut += s.texte;
    else brut += ' ';
  }
  // This ratio covers all fonts together, including those left out above. With 100 of 100 codes
  // resolved in one font and 40 of 100 in another, it is 0.70 and the whole text is refused. The
  // zero test above protects the division.
  if (static_cast<double>(b.resolus) / static_cast<double>(b.codes) < 0.75)
    return refus("moins de 75 % des codes traduits par les polices");
  std::string t = nettoyer(ordreLogique(brut), max);
  // Copied before the last two checks, so the report still shows the text when they refuse it.
  if (bilan) b.texte = t;
  if (!lisible(t, 12)) return refus("texte illisible");
  if (!plausible(t)) return refus("mots improbables");
  if (bilan) *bilan = std::move(b);
  return {std::move(t), true};
}

std::pair<std::string, bool> texteStructure(docPDF& doc, int max, bilanStructure* bilan) {
  lecteurTexte l(doc, max);
  // The walk must come first: assembler() reads only the segments and font counts it leaves
  // behind.
  l.parcourirPages();
  return l.assembler(max, bilan);
}

}  // namespace sorvane::extract
