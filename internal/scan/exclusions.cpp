// Exclusion tests of the walk: names and patterns without regard to case, and full folder paths
// (exact for POSIX paths); the lists are folded once per walk.
#include <algorithm>
#include <optional>
#include <utf8proc.h>

#include "canon/canon.h"
#include "scan/interne.h"
#include "texte/texte.h"

namespace sorvane::scan {

namespace {

// The code points of a text; an invalid byte stands as itself, negated, so it matches only itself.
std::vector<std::int32_t> points(std::string_view s) {
  std::vector<std::int32_t> r;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t d = i;
    std::int32_t c = texte::decoder(s, i);
    r.push_back(c < 0 ? -1 - static_cast<std::uint8_t>(s[d]) : c);
  }
  return r;
}

using Points = std::vector<std::int32_t>;

// Reads one class at p (just after "["); sets fin after "]". False when malformed.
bool lireClasse(const Points& m, std::size_t p, std::size_t& fin, bool& nie,
                std::vector<std::pair<std::int32_t, std::int32_t>>& plages) {
  nie = p < m.size() && m[p] == '^';
  if (nie) ++p;
  for (bool premier = true;; premier = false) {
    if (p >= m.size()) return false;
    if (m[p] == ']' && !premier) {
      fin = p + 1;
      return true;
    }
    if (m[p] == '-' || m[p] == ']') return false;
    std::int32_t lo = m[p++], hi = lo;
    if (p < m.size() && m[p] == '-') {
      if (p + 1 >= m.size() || m[p + 1] == ']' || m[p + 1] == '-') return false;
      hi = m[p + 1];
      p += 2;
    }
    plages.emplace_back(lo, hi);
  }
}

// True when the whole pattern is well formed.
bool valide(const Points& m) {
  for (std::size_t p = 0; p < m.size();) {
    if (m[p] != '[') {
      ++p;
      continue;
    }
    std::size_t fin = 0;
    bool nie = false;
    std::vector<std::pair<std::int32_t, std::int32_t>> plages;
    if (!lireClasse(m, p + 1, fin, nie, plages)) return false;
    p = fin;
  }
  return true;
}

// True when the pattern item at p accepts the code point c; sets suite after the item.
bool accepte(const Points& m, std::size_t p, std::int32_t c, std::size_t& suite) {
  suite = p + 1;
  if (m[p] == '?') return true;
  if (m[p] != '[') return m[p] == c;
  bool nie = false;
  std::vector<std::pair<std::int32_t, std::int32_t>> plages;
  lireClasse(m, p + 1, suite, nie, plages);
  bool dedans = std::any_of(plages.begin(), plages.end(),
                            [&](const auto& pl) { return pl.first <= c && c <= pl.second; });
  return dedans != nie;
}

// Matches the whole name against the whole pattern, "*" by backtracking on its last position.
bool accorder(const Points& m, const Points& n) {
  std::size_t p = 0, q = 0, etoileP = std::string::npos, etoileQ = 0, suite = 0;
  while (q < n.size()) {
    if (p < m.size() && m[p] == '*') {
      etoileP = ++p;
      etoileQ = q;
    } else if (p < m.size() && accepte(m, p, n[q], suite)) {
      p = suite;
      ++q;
    } else if (etoileP != std::string::npos) {
      p = etoileP;
      q = ++etoileQ;
    } else {
      return false;
    }
  }
  while (p < m.size() && m[p] == '*') ++p;
  return p == m.size();
}

}  // namespace

std::string plie(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII folds to its lower case: the common name costs no allocation by utf8proc.
    std::string r(s);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  }
  utf8proc_uint8_t* sortie = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &sortie, UTF8PROC_CASEFOLD);
  if (n < 0) {
    // Not valid UTF-8: fold the ASCII letters only.
    std::string r(s);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  }
  std::string r(reinterpret_cast<char*>(sortie), static_cast<std::size_t>(n));
  std::free(sortie);
  return r;
}

bool correspond(std::string_view motif, std::string_view nom) {
  const Points m = points(motif);
  return valide(m) && accorder(m, points(nom));
}

ListeNoms::ListeNoms(const std::vector<std::string>& liste) {
  for (const auto& e : liste) {
    Motif m{plie(e), {}};
    if (m.plie.find_first_of("*?[") != std::string::npos) {
      Points p = points(m.plie);
      if (valide(p)) m.points = std::move(p);
    }
    motifs_.push_back(std::move(m));
  }
}

bool ListeNoms::contient(std::string_view nom) const {
  if (motifs_.empty()) return false;
  const std::string n = plie(nom);
  std::optional<Points> pn;
  for (const auto& m : motifs_) {
    if (m.plie == n) return true;
    if (m.points.empty()) continue;
    if (!pn) pn = points(n);
    if (accorder(m.points, *pn)) return true;
  }
  return false;
}

bool exclu(const std::string& nom, const std::vector<std::string>& liste) { return ListeNoms(liste).contient(nom); }

namespace {

// The form compared by cheminExclu, without trailing "/": a POSIX path cleaned
// and kept exactly; a Windows-form path with "/" separators and folded.
std::string formeChemin(const std::string& chemin) {
  std::string s = chemin;
  const bool windows = canon::FormeWindows(s);
  if (windows) std::replace(s.begin(), s.end(), '\\', '/');
  s = canon::Nettoyer(s);
  return windows ? plie(s) : s;
}

}  // namespace

ListeChemins::ListeChemins(const std::vector<std::string>& liste) {
  for (const auto& e : liste)
    if (!e.empty()) formes_.push_back(formeChemin(e));
}

bool ListeChemins::contient(const std::string& chemin) const {
  if (formes_.empty()) return false;
  const std::string f = formeChemin(chemin);
  return std::find(formes_.begin(), formes_.end(), f) != formes_.end();
}

bool cheminExclu(const std::string& chemin, const std::vector<std::string>& liste) {
  return ListeChemins(liste).contient(chemin);
}

}  // namespace sorvane::scan
