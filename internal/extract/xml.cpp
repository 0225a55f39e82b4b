#include "extract/xml.h"

#include <algorithm>
#include <cstdint>

#include "texte/texte.h"

namespace sorvane::extract {

namespace {

constexpr std::size_t kTampon = 64 * 1024;
// Longest entity name or number looked at; a longer run is ordinary text.
constexpr std::size_t kEntiteMax = 32;

// Bytes that may appear in a tag or entity name (any byte of a multi-byte character too).
bool octetDeNom(int c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':' || c == '.' || c == '-';
}

bool blanc(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of one hexadecimal or decimal digit, or -1.
int chiffre(char c, bool hexa) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hexa) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character of a predefined entity name, or 0.
char entiteStandard(std::string_view nom) {
  if (nom == "lt") return '<';
  if (nom == "gt") return '>';
  if (nom == "amp") return '&';
  if (nom == "apos") return '\'';
  if (nom == "quot") return '"';
  return 0;
}

}  // namespace

std::string_view nomLocal(std::string_view nom) {
  auto i = nom.find(':');
  if (i == std::string_view::npos || i == 0 || i + 1 == nom.size()) return nom;
  if (nom.find(':', i + 1) != std::string_view::npos) return nom;
  return nom.substr(i + 1);
}

LecteurXML::LecteurXML(Remplir remplir) : remplir_(std::move(remplir)), tampon_(kTampon) {}

// Refills the buffer; false when the input is over.
bool LecteurXML::recharger() {
  if (epuise_) return false;
  pos_ = 0;
  fin_ = remplir_(std::span<char>(tampon_.data(), tampon_.size()));
  if (fin_ == 0) epuise_ = true;
  return fin_ > 0;
}

// The next byte without taking it, or -1 at the end.
int LecteurXML::regarder() {
  if (pos_ == fin_ && !recharger()) return -1;
  return static_cast<unsigned char>(tampon_[pos_]);
}

// Takes the next byte, or -1 at the end.
int LecteurXML::octet() {
  int c = regarder();
  if (c >= 0) ++pos_;
  return c;
}

// Marks a syntax error and stops the tokenizer.
bool LecteurXML::echouer() {
  erreur_ = true;
  arret_ = true;
  return false;
}

void LecteurXML::empiler(std::string_view nom) {
  debuts_.push_back(pile_.size());
  pile_.append(nom);
}

std::string_view LecteurXML::sommet() const {
  return std::string_view(pile_).substr(debuts_.back());
}

bool LecteurXML::suivant(JetonXML& j) {
  if (arret_) return false;
  if (fermerEnAttente_) {
    fermerEnAttente_ = false;
    nom_.swap(aFermer_);
    j = JetonXML{SorteJeton::Fermeture, nom_, {}};
    return true;
  }
  if (dansCDATA_) return lireCDATA(j);
  for (;;) {
    int c = regarder();
    if (c < 0) {
      arret_ = true;
      // The end inside an open element is a truncated document.
      erreur_ = !debuts_.empty();
      return false;
    }
    if (c != '<') return lireTexte(j);
    ++pos_;
    if (lireBalise(j)) return true;
    if (arret_) return false;
  }
}

// Character data up to the next "<" or the end, entities decoded.
bool LecteurXML::lireTexte(JetonXML& j) {
  texte_.clear();
  // Long character data comes in several tokens, so that no part is held whole.
  while (texte_.size() < kTampon) {
    if (pos_ == fin_ && !recharger()) break;
    const char* d = tampon_.data() + pos_;
    std::size_t n = std::min(fin_ - pos_, kTampon - texte_.size()), k = 0;
    while (k < n && d[k] != '<' && d[k] != '&') ++k;
    texte_.append(d, k);
    pos_ += k;
    if (k < n) {
      if (d[k] == '<') break;
      ++pos_;
      lireEntite();
    }
  }
  j = JetonXML{SorteJeton::Texte, {}, texte_};
  return true;
}

// After "&": appends the decoded character, or the entity as written when it
// is unknown or malformed (what follows is then read as ordinary text).
void LecteurXML::lireEntite() {
  std::size_t avant = texte_.size();
  texte_ += '&';
  if (regarder() == '#') {
    texte_ += static_cast<char>(octet());
    bool hexa = false;
    if (regarder() == 'x') {
      texte_ += static_cast<char>(octet());
      hexa = true;
    }
    std::size_t debut = texte_.size();
    for (int c = regarder(); c >= 0 && chiffre(static_cast<char>(c), hexa) >= 0 && texte_.size() - debut < kEntiteMax;
         c = regarder())
      texte_ += static_cast<char>(octet());
    std::size_t chiffres = texte_.size() - debut;
    if (regarder() != ';') return;
    texte_ += static_cast<char>(octet());
    if (chiffres == 0 || chiffres > 8) return;
    std::int32_t cp = 0;
    for (std::size_t i = debut; i < debut + chiffres; ++i) cp = cp * (hexa ? 16 : 10) + chiffre(texte_[i], hexa);
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
    texte_.resize(avant);
    texte::encoder(texte_, cp);
    return;
  }
  std::size_t debut = texte_.size();
  for (int c = regarder(); c >= 0 && octetDeNom(c) && texte_.size() - debut < kEntiteMax; c = regarder())
    texte_ += static_cast<char>(octet());
  if (regarder() != ';') return;
  char r = entiteStandard(std::string_view(texte_).substr(debut));
  texte_ += static_cast<char>(octet());
  if (r == 0) return;
  texte_.resize(avant);
  texte_ += r;
}

// Reads a name made of name bytes; false when there is none.
bool LecteurXML::lireNom(std::string& nom) {
  nom.clear();
  for (int c = regarder(); c >= 0 && octetDeNom(c); c = regarder()) nom += static_cast<char>(octet());
  return !nom.empty();
}

// After "<": a tag gives a token (true); a skipped construct gives false with
// the tokenizer still running; a syntax error stops it.
bool LecteurXML::lireBalise(JetonXML& j) {
  int c = regarder();
  if (c == '/') {
    ++pos_;
    return lireFermeture(j);
  }
  if (c == '?') {
    ++pos_;
    return sauterJusqua("?>") ? false : echouer();
  }
  if (c == '!') {
    ++pos_;
    return lireSpecial(j);
  }
  return lireOuverture(j);
}

// "</name>": closes the open element of that name, or, when the names differ,
// the innermost open element all the same.
bool LecteurXML::lireFermeture(JetonXML& j) {
  if (!lireNom(nom_)) return echouer();
  int c = octet();
  while (blanc(c)) c = octet();
  if (c != '>' || debuts_.empty()) return echouer();
  if (sommet() != nom_) nom_.assign(sommet());
  pile_.resize(debuts_.back());
  debuts_.pop_back();
  j = JetonXML{SorteJeton::Fermeture, nom_, {}};
  return true;
}

// "<name attributes>" or "<name attributes/>"; attribute values are skipped,
// quoted or not, and an attribute may lack its value.
bool LecteurXML::lireOuverture(JetonXML& j) {
  if (!lireNom(nom_)) return echouer();
  for (;;) {
    int c = octet();
    while (blanc(c)) c = octet();
    if (c < 0) return echouer();
    if (c == '>') {
      empiler(nom_);
      j = JetonXML{SorteJeton::Ouverture, nom_, {}};
      return true;
    }
    if (c == '/') {
      if (octet() != '>') return echouer();
      aFermer_ = nom_;
      fermerEnAttente_ = true;
      j = JetonXML{SorteJeton::Ouverture, nom_, {}};
      return true;
    }
    if (!octetDeNom(c)) return echouer();
    while (octetDeNom(regarder())) ++pos_;
    while (blanc(regarder())) ++pos_;
    if (regarder() != '=') continue;
    ++pos_;
    while (blanc(regarder())) ++pos_;
    int q = regarder();
    if (q == '"' || q == '\'') {
      ++pos_;
      for (c = octet(); c >= 0 && c != q; c = octet()) {
      }
      if (c < 0) return echouer();
    } else {
      for (c = regarder(); c >= 0 && !blanc(c) && c != '>'; c = regarder()) ++pos_;
    }
  }
}

// After "<!": a comment or a declaration is skipped; a CDATA section is
// character data, given unchanged.
bool LecteurXML::lireSpecial(JetonXML& j) {
  if (regarder() == '-') {
    ++pos_;
    if (octet() != '-') return echouer();
    return sauterJusqua("-->") ? false : echouer();
  }
  if (regarder() == '[') {
    for (char attendu : std::string_view("[CDATA[")) {
      if (octet() != static_cast<unsigned char>(attendu)) return echouer();
    }
    dansCDATA_ = true;
    report_.clear();
    return lireCDATA(j);
  }
  return sauterDeclaration() ? false : echouer();
}

// The content of a CDATA section up to "]]>", unchanged; a long section comes
// in several tokens, the last two bytes held back in case they begin the end.
bool LecteurXML::lireCDATA(JetonXML& j) {
  texte_.swap(report_);
  report_.clear();
  for (;;) {
    int c = octet();
    if (c < 0) return echouer();
    texte_ += static_cast<char>(c);
    if (c == '>' && texte_.size() >= 3 && texte_.compare(texte_.size() - 3, 3, "]]>") == 0) {
      texte_.resize(texte_.size() - 3);
      dansCDATA_ = false;
      break;
    }
    if (texte_.size() >= kTampon) {
      report_.assign(texte_, texte_.size() - 2, 2);
      texte_.resize(texte_.size() - 2);
      break;
    }
  }
  j = JetonXML{SorteJeton::Texte, {}, texte_};
  return true;
}

// Skips bytes up to and including the marker (at most 3 bytes long); false
// when the input ends first.
bool LecteurXML::sauterJusqua(std::string_view marque) {
  char fenetre[3] = {0, 0, 0};
  const std::size_t n = marque.size();
  for (std::size_t lus = 1;; ++lus) {
    int c = octet();
    if (c < 0) return false;
    for (std::size_t i = 0; i + 1 < n; ++i) fenetre[i] = fenetre[i + 1];
    fenetre[n - 1] = static_cast<char>(c);
    if (lus >= n && std::string_view(fenetre, n) == marque) return true;
  }
}

// Skips a declaration such as a document type, whose internal subset may hold
// nested "<...>" and quoted text; false when the input ends first.
bool LecteurXML::sauterDeclaration() {
  int profondeur = 1;
  int guillemet = 0;
  for (;;) {
    int c = octet();
    if (c < 0) return false;
    if (guillemet) {
      if (c == guillemet) guillemet = 0;
    } else if (c == '"' || c == '\'') {
      guillemet = c;
    } else if (c == '<') {
      ++profondeur;
    } else if (c == '>') {
      if (--profondeur == 0) return true;
    }
  }
}

}  // namespace sorvane::extract
