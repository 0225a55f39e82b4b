// A lenient streaming XML tokenizer for the package readers: it pulls bytes
// from a filling function as they come, decodes the standard entities and
// character references, keeps any other entity as written, and lets an end
// tag that does not match the open element close that element.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::extract {

// What a token is.
enum class SorteJeton { Ouverture, Fermeture, Texte };

// One token; the views stay valid until the next call of `suivant`.
struct JetonXML {
  SorteJeton sorte = SorteJeton::Texte;
  std::string_view nom;    // qualified name of a start or end tag
  std::string_view texte;  // decoded character data (CDATA sections included)
};

// The local part of a qualified name ("w:t" gives "t").
std::string_view nomLocal(std::string_view nom);

// Pull tokenizer over bytes delivered by a filling function.
class LecteurXML {
 public:
  // Fills the span with the next bytes and returns how many; 0 ends the input.
  using Remplir = std::function<std::size_t(std::span<char>)>;

  explicit LecteurXML(Remplir remplir);

  // Reads the next start tag, end tag or character data; comments, processing
  // instructions and declarations are skipped. False at the end of the input
  // or on a syntax error (erreur() then tells which).
  bool suivant(JetonXML& j);
  // Whether reading stopped on a syntax error rather than at the end.
  bool erreur() const { return erreur_; }

 private:
  int octet();
  int regarder();
  bool recharger();
  bool echouer();
  bool lireNom(std::string& nom);
  bool lireTexte(JetonXML& j);
  void lireEntite();
  bool lireBalise(JetonXML& j);
  bool lireFermeture(JetonXML& j);
  bool lireOuverture(JetonXML& j);
  bool lireSpecial(JetonXML& j);
  bool lireCDATA(JetonXML& j);
  bool sauterJusqua(std::string_view fin);
  bool sauterDeclaration();
  void empiler(std::string_view nom);
  std::string_view sommet() const;

  Remplir remplir_;
  std::vector<char> tampon_;
  std::size_t pos_ = 0;
  std::size_t fin_ = 0;
  bool epuise_ = false;
  bool erreur_ = false;
  bool arret_ = false;

  std::string nom_;      // name of the current tag
  std::string texte_;    // decoded character data of the current token
  std::string pile_;     // open element names, end to end
  std::vector<std::size_t> debuts_;  // where each open name starts in pile_
  bool fermerEnAttente_ = false;     // a self-closing tag's end is due
  bool dansCDATA_ = false;           // a long CDATA section goes on
  std::string report_;               // its bytes held back for the next token
  std::string aFermer_;
};

}  // namespace sorvane::extract
