// Folder keys and the shell-style matching of exclusion patterns: "*" any run
// of characters other than "/", "?" one character other than "/", "[...]" a
// class with ranges and a leading "^" for negation, over the whole text.
#include <optional>

#include "rules/interne.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::rules {

std::string normaliser(std::string_view chemin) {
  std::string s(rogner(chemin));
  for (char& c : s)
    if (c == '\\') c = '/';
  s = minuscules(s);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {

constexpr std::string_view kMalEcrit = "syntaxe du motif invalide";

// One code point of a class bound; none when the class is malformed there.
std::optional<std::int32_t> borne(std::string_view& m) {
  if (m.empty() || m[0] == '-' || m[0] == ']') return std::nullopt;
  std::size_t i = 0;
  const std::int32_t cp = texte::decoder(m, i);
  if (cp < 0) return std::nullopt;
  m.remove_prefix(i);
  if (m.empty()) return std::nullopt;  // the class is never closed
  return cp;
}

// Reads the class that follows a "[" from `m` and tells whether `cp` is in it;
// none when the class is malformed.
std::optional<bool> classe(std::string_view& m, std::int32_t cp) {
  bool nie = false;
  if (!m.empty() && m[0] == '^') {
    nie = true;
    m.remove_prefix(1);
  }
  bool dedans = false;
  for (int n = 0;; ++n) {
    if (!m.empty() && m[0] == ']' && n > 0) {
      m.remove_prefix(1);
      break;
    }
    const auto bas = borne(m);
    if (!bas) return std::nullopt;
    std::int32_t haut = *bas;
    if (m[0] == '-') {
      m.remove_prefix(1);
      const auto h = borne(m);
      if (!h) return std::nullopt;
      haut = *h;
    }
    if (*bas <= cp && cp <= haut) dedans = true;
  }
  return dedans != nie;
}

// Matches one piece of pattern without "*" at the start of `t`: what remains
// of `t` on success, none on failure. `mal` is set when the piece is malformed.
std::optional<std::string_view> morceau(std::string_view m, std::string_view t, bool& mal) {
  bool rate = false;
  while (!m.empty()) {
    if (!rate && t.empty()) rate = true;
    std::int32_t cp = -1;
    std::size_t n = 0;
    if (!rate) cp = texte::decoder(t, n);
    if (m[0] == '[') {
      m.remove_prefix(1);
      const auto ok = classe(m, cp);
      if (!ok) {
        mal = true;
        return std::nullopt;
      }
      if (!*ok) rate = true;
    } else if (m[0] == '?') {
      m.remove_prefix(1);
      if (!rate && t[0] == '/') rate = true;
    } else {
      // A literal character, compared byte for byte.
      std::size_t l = 0;
      texte::decoder(m, l);
      if (!rate && t.substr(0, l) != m.substr(0, l)) rate = true;
      n = l;
      m.remove_prefix(l);
    }
    if (!rate) t.remove_prefix(std::min(n, t.size()));
  }
  if (rate) return std::nullopt;
  return t;
}

// Splits off the leading stars and the piece that follows them.
bool couperMorceau(std::string_view& m, std::string_view& piece) {
  bool etoile = false;
  while (!m.empty() && m[0] == '*') {
    m.remove_prefix(1);
    etoile = true;
  }
  std::size_t i = 0;
  bool dansClasse = false;
  for (; i < m.size(); ++i) {
    if (m[i] == '[')
      dansClasse = true;
    else if (m[i] == ']')
      dansClasse = false;
    else if (m[i] == '*' && !dansClasse)
      break;
  }
  piece = m.substr(0, i);
  m.remove_prefix(i);
  return etoile;
}

// True when every class of the pattern is well written.
bool bienEcrit(std::string_view m) {
  while (!m.empty()) {
    std::string_view piece;
    couperMorceau(m, piece);
    bool mal = false;
    morceau(piece, {}, mal);
    if (mal) return false;
  }
  return true;
}

}  // namespace

Resultat<bool> essayerMotif(std::string_view motif, std::string_view texte) {
  if (!bienEcrit(motif)) return echec(std::string(kMalEcrit));
  std::string_view m = motif, t = texte;
  while (!m.empty()) {
    std::string_view piece;
    const bool etoile = couperMorceau(m, piece);
    if (etoile && piece.empty()) return t.find('/') == std::string_view::npos;
    bool mal = false;
    if (auto reste = morceau(piece, t, mal); reste && (reste->empty() || !m.empty())) {
      t = *reste;
      continue;
    }
    bool trouve = false;
    if (etoile) {
      // The star takes one more character at a time, never a "/".
      for (std::size_t i = 0; i < t.size() && t[i] != '/';) {
        texte::decoder(t, i);
        auto reste = morceau(piece, t.substr(i), mal);
        if (reste && (!m.empty() || reste->empty())) {
          t = *reste;
          trouve = true;
          break;
        }
      }
    }
    if (!trouve) return false;
  }
  return t.empty();
}

bool correspond(std::string_view motif, std::string_view texte) {
  const auto r = essayerMotif(motif, texte);
  return r ? *r : motif == texte;
}

}  // namespace sorvane::rules
