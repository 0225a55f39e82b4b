// The header fields and the request message of the handlers.
#include "web/message.h"

#include <algorithm>

namespace sorvane::web {

namespace {

// Only ASCII letters change, whatever the locale; other bytes must match exactly.
char minuscule(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool memeNom(Champ::vue a, Champ::vue b) {
  // The size test must come first: std::equal with three iterators would read past the end of a
  // shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return minuscule(x) == minuscule(y);
         });
}

// Whether a field bears that name.
auto deNom(Champ::vue nom) {
  // The lambda holds a view, not a copy, so the name must outlive the search that uses it.
  return [nom](const Champ& c) { return memeNom(c.name_string(), nom); };
}

}  // namespace

Champs::const_iterator Champs::find(http::field nom) const { return find(http::to_string(nom)); }

Champs::const_iterator Champs::find(vue nom) const {
  return std::find_if(champs_.begin(), champs_.end(), deNom(nom));
}

std::size_t Champs::count(http::field nom) const { return count(http::to_string(nom)); }

std::size_t Champs::count(vue nom) const {
  return static_cast<std::size_t>(std::count_if(champs_.begin(), champs_.end(), deNom(nom)));
}

Champs::vue Champs::operator[](http::field nom) const { return (*this)[http::to_string(nom)]; }

Champs::vue Champs::operator[](vue nom) const {
  auto it = find(nom);
  // The view points into the stored field and lasts only while that field is unchanged.
  return it == end() ? vue{} : it->value();
}

void Champs::set(http::field nom, vue valeur) { placer(nom, http::to_string(nom), valeur, true); }
void Champs::set(vue nom, vue valeur) { placer(http::string_to_field(nom), nom, valeur, true); }
void Champs::insert(http::field nom, vue valeur) { placer(nom, http::to_string(nom), valeur, false); }
void Champs::insert(vue nom, vue valeur) { placer(http::string_to_field(nom), nom, valeur, false); }

std::size_t Champs::erase(http::field nom) { return erase(http::to_string(nom)); }

std::size_t Champs::erase(vue nom) {
  return static_cast<std::size_t>(std::erase_if(champs_, deNom(nom)));
}

void Champs::placer(http::field code, vue nom, vue valeur, bool remplacer) {
  // Copied first: the name or the value may be a view into a field removed here.
  Champ c(code, nom, valeur);
  // The copy's name is used because `nom` may dangle once erase has run.
  if (remplacer) erase(c.name_string());
  auto dernier = std::find_if(champs_.rbegin(), champs_.rend(), deNom(c.name_string()));
  // The base of a reverse iterator is the position just after its element: adding "cookie" to
  // Cookie, Host gives Cookie, cookie, Host. After a replacement no such name is left, so the
  // field goes last.
  champs_.insert(dernier == champs_.rend() ? champs_.end() : dernier.base(), std::move(c));
}

void Message::method(http::verb v) {
  verbe_ = v;
  auto s = http::to_string(v);
  methode_.assign(s.data(), s.size());
}

void Message::method_string(vue s) {
  // An unlisted text gives the unknown verb, while the text itself is kept for method_string().
  verbe_ = http::string_to_verb(s);
  methode_.assign(s.data(), s.size());
}

}  // namespace sorvane::web
