/*
 * Turns rows of cells into ";" lines and hands them to a sink in blocks of at most kTampon bytes.
 * Each cell passes the guard before the quoting, so an added "'" ends up inside the quotes. Ecrire
 * builds the whole line first, then pousser cuts it to fit the buffer without regard to cells or
 * lines. Vider alone calls the sink and records its failure, so a caller ends with Vider to send
 * the last partial block.
 */
#include "tableur/tableur.h"

#include <cerrno>
#include <unistd.h>

#include "texte/texte.h"

namespace sorvane::tableur {

namespace {

bool aGarder(std::string_view c) {
  if (c.empty()) return false;
  switch (c.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
  }
}

bool contientSpecial(std::string_view c) { return c.find_first_of(";\"\r\n") != std::string_view::npos; }

// The Unicode White_Space property.
bool espace(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

void entreGuillemets(std::string& sortie, std::string_view c) {
  sortie += '"';
  for (char ch : c) {
    if (ch == '"') sortie += '"';
    sortie += ch;
  }
  sortie += '"';
}

}  // namespace

std::string Neutraliser(std::string_view cellule) {
  if (aGarder(cellule)) return "'" + std::string(cellule);
  return std::string(cellule);
}

std::string Cellule(std::string_view cellule) {
  std::string g = Neutraliser(cellule);
  if (!contientSpecial(g)) return g;
  std::string s;
  entreGuillemets(s, g);
  return s;
}

void ecrireCellule(std::string& sortie, std::string_view cellule) {
  std::string g = Neutraliser(cellule);
  bool citer = false;
  if (!g.empty()) {
    std::size_t i = 0;
    // Judged on the guarded text: a cell starting with a tab now starts with "'", so the
    // white-space rule leaves it unquoted, while a leading CR is still found by contientSpecial.
    citer = contientSpecial(g) || g == "\\." || espace(texte::decoder(g, i));
  }
  if (citer) entreGuillemets(sortie, g);
  else sortie += g;
}

Ecrivain::Ecrivain(Sortie sortie, FinDeLigne fin) : sortie_(std::move(sortie)), fin_(fin) {
  tampon_.reserve(kTampon);
}

Resultat<void> EcrireTout(int fd, std::string_view o) {
  while (!o.empty()) {
    ssize_t n = ::write(fd, o.data(), o.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied at once, since a later library call may change errno.
      int e = errno;
      return echec(::sorvane::Erreur::systeme(e, texteSysteme(e)));
    }
    o.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Ecrivain Ecrivain::SurDescripteur(int fd, FinDeLigne fin) {
  return Ecrivain([fd](std::string_view o) { return EcrireTout(fd, o); }, fin);
}

Resultat<void> Ecrivain::pousser(std::string_view octets) {
  while (!octets.empty()) {
    // Never zero: a full buffer is emptied before the next turn. With 4090 bytes held, a 10-byte
    // line gives 6, goes out at 4096, and leaves 4.
    std::size_t place = kTampon - tampon_.size();
    std::size_t n = std::min(place, octets.size());
    tampon_.append(octets.substr(0, n));
    octets.remove_prefix(n);
    if (tampon_.size() == kTampon) {
      auto r = Vider();
      if (!r) return r;
    }
  }
  return {};
}

Resultat<void> Ecrivain::Ecrire(const std::vector<std::string>& cellules) {
  if (erreur_) return echec(*erreur_);
  std::string ligne;
  for (std::size_t i = 0; i < cellules.size(); ++i) {
    if (i > 0) ligne += ';';
    ecrireCellule(ligne, cellules[i]);
  }
  ligne += fin_ == FinDeLigne::CRLF ? "\r\n" : "\n";
  return pousser(ligne);
}

Resultat<void> Ecrivain::Vider() {
  if (erreur_) return echec(*erreur_);
  if (tampon_.empty()) return {};
  auto r = sortie_(tampon_);
  // Emptied even on failure, so a refused block is never offered again.
  tampon_.clear();
  if (!r) {
    erreur_ = r.error();
    return r;
  }
  return {};
}

}  // namespace sorvane::tableur
