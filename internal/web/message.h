// The header fields of a request or an answer, and the request as handlers read
// and build it. Names, methods and values keep the HTTP library's types and
// rules (a name compared without case, a repeated name kept beside its first
// occurrence, `set` moving the name to the end), so that only the serving loop
// parses the library's own message headers.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace sorvane::web {

namespace http = boost::beast::http;

// One header field: its name as written, the name's code (unknown when the
// library does not list it) and its value.
class Champ {
 public:
  using vue = boost::beast::string_view;
  Champ(http::field code, vue nom, vue valeur)
      : code_(code), nom_(nom.data(), nom.size()), valeur_(valeur.data(), valeur.size()) {}
  http::field name() const { return code_; }
  vue name_string() const { return nom_; }
  vue value() const { return valeur_; }

 private:
  http::field code_;
  std::string nom_;
  std::string valeur_;
};

// The fields of a header, in their order on the wire.
class Champs {
 public:
  using vue = boost::beast::string_view;
  using const_iterator = std::vector<Champ>::const_iterator;
  using iterator = const_iterator;

  const_iterator begin() const { return champs_.begin(); }
  const_iterator end() const { return champs_.end(); }
  // The first field of that name; end() when none. The fields of one name follow each other.
  const_iterator find(http::field nom) const;
  const_iterator find(vue nom) const;
  std::size_t count(http::field nom) const;
  std::size_t count(vue nom) const;
  // The first value of that name; empty when none.
  vue operator[](http::field nom) const;
  vue operator[](vue nom) const;
  // Replaces every field of that name by one, placed last.
  void set(http::field nom, vue valeur);
  void set(vue nom, vue valeur);
  // Adds a field: after the last one of the same name, else last.
  void insert(http::field nom, vue valeur);
  void insert(vue nom, vue valeur);
  // Removes every field of that name; gives how many there were.
  std::size_t erase(http::field nom);
  std::size_t erase(vue nom);
  void clear() { champs_.clear(); }

 private:
  void placer(http::field code, vue nom, vue valeur, bool remplacer);
  std::vector<Champ> champs_;
};

// A request: method, target, version, fields and a whole body.
class Message : public Champs {
 public:
  http::verb method() const { return verbe_; }
  void method(http::verb v);
  // The method's text: the known verb's, else the one given.
  vue method_string() const { return methode_; }
  void method_string(vue s);
  vue target() const { return cible_; }
  void target(vue s) { cible_.assign(s.data(), s.size()); }
  unsigned version() const { return version_; }
  void version(unsigned v) { version_ = v; }
  std::string& body() { return corps_; }
  const std::string& body() const { return corps_; }

 private:
  http::verb verbe_ = http::verb::unknown;
  std::string methode_;
  std::string cible_;
  unsigned version_ = 11;
  std::string corps_;
};

}  // namespace sorvane::web
