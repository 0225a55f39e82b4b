// The page builder of the report: markup written by the page's own code goes in
// as it is, every value is escaped for its place, and only the two pieces built
// here with their own escaping (the ring, the typeface rule) go in unescaped.
#pragma once

#include <string>
#include <string_view>

namespace sorvane::rapport {

struct Rapport;

// The text with &, <, >, " and ' as character references and invalid UTF-8
// (or a NUL) as U+FFFD: safe in element text, SVG text and a quoted attribute.
std::string echapper(std::string_view valeur);

// A piece of the page's own markup: only a literal of the code can make one.
class Balisage {
 public:
  consteval Balisage(const char* s) : s_(s) {}
  std::string_view vue() const { return s_; }

 private:
  const char* s_;
};

// The page being built, whole in memory.
class Page {
 public:
  // The page's own markup.
  Page& m(Balisage b) {
    html_ += b.vue();
    return *this;
  }
  // A value shown as text (HTML or SVG).
  Page& t(std::string_view valeur) {
    html_ += echapper(valeur);
    return *this;
  }
  // A value inside a double-quoted attribute the markup opened.
  Page& a(std::string_view valeur) {
    html_ += echapper(valeur);
    return *this;
  }
  // Markup built by this package with its values already escaped (the ring, the
  // typeface rule).
  Page& sur(std::string_view balisage) {
    html_ += balisage;
    return *this;
  }
  std::string& html() { return html_; }

 private:
  std::string html_;
};

// The whole report page.
std::string pageRapport(const Rapport& r);

}  // namespace sorvane::rapport
