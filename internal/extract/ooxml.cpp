/*
 * Gathers the raw text of an OOXML package and holds pieces that any package reader can share. The
 * entry names and declared sizes are judged before a part is opened; then the extension picks the
 * parts and separator elements, and each part is walked into one string under a common cap. A
 * refusal travels as a reason inside Brut, and conclure turns either outcome into the final
 * extract. The chosen entries are held as pointers into the package, which must outlive them.
 */
#include "extract/ooxml.h"

#include "extract/lecteurs.h"

#include <algorithm>
#include <array>

namespace sorvane::extract {

namespace {

constexpr std::array<std::string_view, 1> kTextesOOXML = {"t"};
constexpr std::array<std::string_view, 3> kSepDocx = {"p", "br", "tab"};
constexpr std::array<std::string_view, 2> kSepPptx = {"p", "br"};
constexpr std::array<std::string_view, 3> kSepXlsx = {"si", "c", "row"};

bool parmi(std::string_view nom, std::span<const std::string_view> noms) {
  return std::find(noms.begin(), noms.end(), nom) != noms.end();
}

// The parts to read for an extension, in order, and the separator elements.
struct Choix {
  std::vector<const EntreeZip*> parties;
  std::span<const std::string_view> separateurs;
};

Choix choisirParties(const PaquetZip& p, std::string_view ext) {
  Choix c;
  if (ext == ".docx" || ext == ".docm") {
    c.parties = choisir(p, [](std::string_view n) { return n == "word/document.xml"; });
    c.separateurs = kSepDocx;
  } else if (ext == ".pptx" || ext == ".pptm") {
    // Both tests are needed: "ppt/slides/slide1.xml" passes, while
    // "ppt/slides/_rels/slide1.xml.rels" fails at the prefix.
    c.parties = choisir(p, [](std::string_view n) { return n.starts_with("ppt/slides/slide") && n.ends_with(".xml"); });
    c.separateurs = kSepPptx;
  } else if (ext == ".xlsx" || ext == ".xlsm") {
    c.parties = choisir(p, [](std::string_view n) { return n == "xl/sharedStrings.xml"; });
    auto feuilles =
        choisir(p, [](std::string_view n) { return n.starts_with("xl/worksheets/") && n.ends_with(".xml"); });
    // Appending the sheets keeps the shared strings first; either group may be missing, and just
    // both missing leaves the list empty.
    c.parties.insert(c.parties.end(), feuilles.begin(), feuilles.end());
    c.separateurs = kSepXlsx;
  }
  // An extension outside the three families leaves the list empty, which brutOOXML reports as
  // kCorrompu.
  return c;
}

}  // namespace

bool bombe(const EntreeZip& e) {
  if (e.taille > kPartieMax) return true;
  // The zero test guards the division, which drops the remainder: 1048577 / 1048 gives 1000 and
  // passes, 1048577 / 1047 gives 1001 and is abnormal.
  return e.compresse != 0 && e.taille > 1048576 && e.taille / e.compresse > 1000;
}

std::vector<const EntreeZip*> choisir(const PaquetZip& p, const std::function<bool(std::string_view)>& test) {
  std::vector<const EntreeZip*> r;
  for (const auto& e : p.entrees())
    if (test(e.nom)) r.push_back(&e);
  std::stable_sort(r.begin(), r.end(), [](const EntreeZip* a, const EntreeZip* b) { return a->nom < b->nom; });
  return r;
}

void texteXML(const LecteurXML::Remplir& partie, std::span<const std::string_view> textes,
              std::span<const std::string_view> separateurs, std::string& recueil, std::size_t plafond) {
  LecteurXML lx(partie);
  JetonXML j;
  // A depth rather than a flag, so closing an inner text element does not end the outer one.
  int ouverts = 0;
  // The cap is tested between tokens, so the last text appended may run past it.
  while (recueil.size() < plafond && lx.suivant(j)) {
    switch (j.sorte) {
      case SorteJeton::Ouverture: {
        auto n = nomLocal(j.nom);
        if (parmi(n, textes)) ++ouverts;
        else if (parmi(n, separateurs)) recueil += ' ';
        break;
      }
      case SorteJeton::Fermeture: {
        auto n = nomLocal(j.nom);
        if (parmi(n, textes)) {
          if (ouverts > 0) --ouverts;
        } else if (parmi(n, separateurs)) {
          recueil += ' ';
        }
        break;
      }
      case SorteJeton::Texte:
        if (ouverts > 0) recueil.append(j.texte);
        break;
    }
  }
}

std::size_t plafondBrut(int limite) {
  return 6 * static_cast<std::size_t>(limite > 0 ? limite : kLimiteParDefaut);
}

// A package read to its raw text, then normalised; or the reason it has none.
model::Extrait conclure(const Brut& b, int limite) {
  if (!b.raison.empty()) return sansTexte(b.raison);
  return finir(b.texte, limite > 0 ? limite : kLimiteParDefaut);
}

model::Extrait extraireOOXML(const Source& r, std::int64_t taille, std::string_view extension, int limite) {
  return conclure(brutOOXML(r, taille, extension, limite), limite);
}

Brut brutOOXML(const Source& r, std::int64_t taille, std::string_view extension, int limite) {
  auto p = PaquetZip::ouvrir(r, taille);
  if (!p || p->entrees().empty()) return {{}, kCorrompu};
  std::uint64_t somme = 0;
  for (const auto& e : p->entrees()) {
    // Returning from inside the loop lets an encryption entry win over the sum, which is judged
    // after the last name.
    if (e.nom.starts_with("EncryptedPackage") || e.nom == "EncryptionInfo") return {{}, kProtege};
    // The sum sticks at the largest value instead of wrapping to a small one.
    somme = e.taille > UINT64_MAX - somme ? UINT64_MAX : somme + e.taille;
  }
  if (somme > kSommeMax) return {{}, kArchiveAnormale};
  Choix c = choisirParties(*p, extension);
  if (c.parties.empty()) return {{}, kCorrompu};
  const std::size_t plafond = plafondBrut(limite);
  Brut b;
  std::size_t prises = 0;
  for (const EntreeZip* e : c.parties) {
    if (prises >= kPartiesMax || b.texte.size() >= plafond) break;
    ++prises;
    // Text already gathered from earlier parts is dropped here, whereas a part that cannot be
    // opened is merely skipped.
    if (bombe(*e)) return {{}, kArchiveAnormale};
    auto f = p->ouvrirEntree(*e, kPartieMax);
    if (!f) continue;
    texteXML([&f](std::span<char> d) { return f->lire(d); }, kTextesOOXML, c.separateurs, b.texte, plafond);
  }
  return b;
}

}  // namespace sorvane::extract
