// PDF object syntax: the value model's accessors and the lenient parser
// `analyseur`, bounded in name length, element count and nesting depth.
#include <charconv>
#include <cmath>
#include <limits>

#include "extract/lecteurs.h"
#include "extract/pdf.h"

namespace sorvane::extract {

// ---- Values ----

std::int64_t valeurPDF::entier() const {
  // Integers pass through unchanged and reals lose their fraction toward zero, so 3.9 gives 3 and
  // -3.9 gives -3. A value of another kind counts as 0 rather than as an error.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // NaN compares false with both bounds below and would reach the cast, where converting it to
    // an integer is undefined.
    if (std::isnan(*d)) return 0;
    // 2^63 as a double: anything at or beyond it does not fit.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

double valeurPDF::reel() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return 0;
}

// The pointer refers to storage inside this value, so it must not be used after the value is
// destroyed or reassigned. Null means the value is of another kind.
const std::string* valeurPDF::nom() const {
  const auto* n = std::get_if<nomPDF>(&v);
  return n ? &n->n : nullptr;
}

const octetsPDF* valeurPDF::chaine() const {
  const auto* c = std::get_if<chainePDF>(&v);
  return c ? &c->o : nullptr;
}

const listePDF* valeurPDF::liste() const {
  const auto* l = std::get_if<std::shared_ptr<const listePDF>>(&v);
  return l ? l->get() : nullptr;
}

const dicoPDF* valeurPDF::dico() const {
  const auto* d = std::get_if<std::shared_ptr<const dicoPDF>>(&v);
  return d ? d->get() : nullptr;
}

// Hands out shared ownership, so the dictionary stays alive after the value it came from is gone,
// which the bare pointer of dico() does not ensure.
std::shared_ptr<const dicoPDF> valeurPDF::dicoPartage() const {
  const auto* d = std::get_if<std::shared_ptr<const dicoPDF>>(&v);
  return d ? *d : nullptr;
}

const std::string* valeurPDF::mot() const {
  const auto* o = std::get_if<operateur>(&v);
  return o ? &o->mot : nullptr;
}

bool valeurPDF::estNom(std::string_view n) const {
  const auto* s = nom();
  return s && *s == n;
}

const valeurPDF* dicoPDF::trouver(std::string_view cle) const {
  auto it = m_.find(cle);
  return it == m_.end() ? nullptr : &it->second;
}

// A missing key yields a reference to one shared null value, so a lookup needs no test before its
// result is used. To tell a missing key from one holding null, use trouver().
const valeurPDF& dicoPDF::operator[](std::string_view cle) const {
  static const valeurPDF rien;
  const valeurPDF* v = trouver(cle);
  return v ? *v : rien;
}

void dicoPDF::retirer(std::string_view cle) {
  auto it = m_.find(cle);
  if (it != m_.end()) m_.erase(it);
}

// ---- Character classes ----

bool espacePDF(std::uint8_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool delimPDF(std::uint8_t c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}

namespace {

int hexa(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool chiffre(std::uint8_t c) { return c >= '0' && c <= '9'; }

// The end of the data ends a token too, so a caller may pass a position one past the last byte
// without checking it first.
bool finDeJeton(std::span<const std::uint8_t> b, std::size_t p) {
  return p >= b.size() || espacePDF(b[p]) || delimPDF(b[p]);
}

// Raises the depth for the life of a scope.
struct niveau {
  explicit niveau(int& p) : p_(p) { ++p_; }
  ~niveau() { --p_; }
  int& p_;
};

}  // namespace

// ---- Parser ----

void analyseur::sauter() {
  while (pos_ < b_.size()) {
    const std::uint8_t c = b_[pos_];
    if (espacePDF(c)) {
      ++pos_;
    } else if (c == '%') {
      while (pos_ < b_.size() && b_[pos_] != '\r' && b_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
}

// Without a budget there is no limit. Otherwise each call to objet() that finds something to read
// costs one unit, nested elements included. Once nothing is left the position jumps to the end,
// which also stops the loops of the enclosing containers.
bool analyseur::epuise() {
  if (!budget_) return false;
  if (*budget_ <= 0) {
    pos_ = b_.size();
    return true;
  }
  --*budget_;
  return false;
}

valeurPDF analyseur::objet() {
  sauter();
  if (fini()) return {};
  if (epuise()) return {};
  // Lists and dictionaries recurse through this method, so the depth test bounds the stack. One
  // byte is consumed so that the caller still advances.
  if (profondeur_ > kProfondeurMax) {
    ++pos_;
    return {};
  }
  const std::uint8_t c = b_[pos_];
  switch (c) {
    case '/': return nom();
    case '(': return chaineLitterale();
    case '<':
      if (pos_ + 1 < b_.size() && b_[pos_ + 1] == '<') return dictionnaire();
      return chaineHexa();
    case '[': return tableau();
    case ')': case '>': case ']': case '}':
      ++pos_;
      return {};
    default: break;
  }
  if (c == '+' || c == '-' || c == '.' || chiffre(c)) return nombreOuReference();
  std::string m = motCle();
  // Only "{" gets here: the other delimiters were handled above and sauter() consumes comments.
  // Without the step the position would never pass it.
  if (m.empty()) {
    ++pos_;
    return {};
  }
  if (m == "null") return {};
  if (m == "true") return true;
  if (m == "false") return false;
  return operateur{std::move(m)};
}

std::string analyseur::motCle() {
  sauter();
  const std::size_t debut = pos_;
  while (!finDeJeton(b_, pos_)) ++pos_;
  return std::string(vue(b_.subspan(debut, pos_ - debut)));
}

// Must be called with the position on the slash.
nomPDF analyseur::nom() {
  ++pos_;  // the slash
  nomPDF n;
  // At the length limit the rest of the name stays unread and comes back as a separate value.
  while (!finDeJeton(b_, pos_) && n.n.size() < kNomMax) {
    const std::uint8_t c = b_[pos_];
    // "#42" becomes 4 << 4 | 2, the letter B. A "#" without two hexadecimal digits after it is
    // kept as an ordinary character. Decoding comes after the delimiter test, so "#2F" puts a
    // slash inside the name instead of ending it.
    if (c == '#' && pos_ + 2 < b_.size() && hexa(b_[pos_ + 1]) >= 0 && hexa(b_[pos_ + 2]) >= 0) {
      n.n.push_back(static_cast<char>(hexa(b_[pos_ + 1]) << 4 | hexa(b_[pos_ + 2])));
      pos_ += 3;
    } else {
      n.n.push_back(static_cast<char>(c));
      ++pos_;
    }
  }
  return n;
}

listePDF analyseur::tableau() {
  ++pos_;  // "["
  niveau n(profondeur_);
  listePDF l;
  // When the element limit is reached the loop stops without looking for "]", so the remaining
  // elements are left for the next read.
  while (l.size() < kElementsMax) {
    sauter();
    if (fini()) break;
    if (b_[pos_] == ']') {
      ++pos_;
      break;
    }
    const std::size_t avant = pos_;
    valeurPDF v = objet();
    if (pos_ == avant) {
      ++pos_;
      continue;
    }
    // A stray operator is dropped, while null is kept because it holds a place in the list.
    if (v.mot()) continue;
    l.push_back(std::move(v));
  }
  return l;
}

dicoPDF analyseur::dictionnaire() {
  pos_ += 2;  // "<<"
  niveau n(profondeur_);
  dicoPDF d;
  while (d.taille() < kElementsMax) {
    sauter();
    if (fini()) break;
    const std::uint8_t c = b_[pos_];
    // One ">" is enough to close. In "<</A>>" the value read for A consumes the first ">" and
    // returns null, and the second one ends the dictionary.
    if (c == '>') {
      ++pos_;
      if (pos_ < b_.size() && b_[pos_] == '>') ++pos_;
      break;
    }
    const std::size_t avant = pos_;
    if (c == '/') {
      nomPDF cle = nom();
      const std::size_t apresCle = pos_;
      valeurPDF v = objet();
      if (pos_ == apresCle) {
        if (pos_ < b_.size()) ++pos_;
        continue;
      }
      // A keyword in the place of a value drops the key along with it.
      if (v.mot()) continue;
      d.mettre(std::move(cle.n), std::move(v));
      continue;
    }
    // Something other than a key where a key is due is read as a whole value and discarded, so in
    // "<</A 1 2 /B 3>>" the 2 is lost and B is still found.
    objet();
    if (pos_ == avant) ++pos_;
  }
  return d;
}

valeurPDF analyseur::nombreOuReference() {
  bool negatif = false;
  if (b_[pos_] == '+' || b_[pos_] == '-') {
    negatif = b_[pos_] == '-';
    ++pos_;
  }
  const std::size_t corps = pos_;
  bool reelle = false;
  // Signs and exponent letters are taken anywhere in the run, so a malformed "1-2" is consumed as
  // one token and yields a single null instead of two numbers.
  while (pos_ < b_.size()) {
    const std::uint8_t c = b_[pos_];
    if (chiffre(c)) {
      ++pos_;
    } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      reelle = true;
      ++pos_;
    } else {
      break;
    }
  }
  const char* d = reinterpret_cast<const char*>(b_.data()) + corps;
  const char* f = reinterpret_cast<const char*>(b_.data()) + pos_;
  if (!reelle && f > d) {
    std::uint64_t u = 0;
    auto [fin, ec] = std::from_chars(d, f, u);
    // The magnitude is parsed unsigned because that of -2^63 is one more than the largest signed
    // value. An integer out of range falls through and is read as a real.
    const std::uint64_t max = negatif ? (1ull << 63) : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (ec == std::errc() && fin == f && u <= max) {
      const std::int64_t i = negatif ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
      if (auto gen = essayerReference()) return refPDF{i, *gen};
      return i;
    }
  }
  // from_chars accepts a leading minus itself, so without this test "--5" would be negated twice
  // and read as 5.
  if (f == d || *d == '+' || *d == '-') return {};
  double x = 0;
  auto [fin, ec] = std::from_chars(d, f, x, std::chars_format::general);
  if (ec != std::errc() || fin != f) return {};
  return negatif ? -x : x;
}

// Looks ahead for a generation number and "R" after an integer. On failure the position is
// restored, so "12 0 obj" still gives 12, then 0, then the operator.
std::optional<int> analyseur::essayerReference() {
  const std::size_t garde = pos_;
  sauter();
  int gen = 0;
  int n = 0;
  // Six digits at most keep the result within an int. A seventh digit stands where "R" is
  // expected, and the attempt fails.
  while (n < 6 && pos_ < b_.size() && chiffre(b_[pos_])) {
    gen = gen * 10 + (b_[pos_] - '0');
    ++pos_;
    ++n;
  }
  if (n > 0) {
    sauter();
    // "R" must be a whole token: "12 0 R/F" holds a reference, "12 0 Rx" does not.
    if (pos_ < b_.size() && b_[pos_] == 'R' && finDeJeton(b_, pos_ + 1)) {
      ++pos_;
      return gen;
    }
  }
  pos_ = garde;
  return std::nullopt;
}

chainePDF analyseur::chaineLitterale() {
  auto [o, p] = lireChaine(b_, pos_);
  pos_ = p;
  return chainePDF{std::move(o)};
}

chainePDF analyseur::chaineHexa() {
  auto [o, p] = lireHexa(b_, pos_);
  pos_ = p;
  return chainePDF{std::move(o)};
}

}  // namespace sorvane::extract
