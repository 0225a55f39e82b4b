// The console's page on "/" and its folder under "/static/", served from the
// bytes compiled into the program: content type by extension, HEAD, and a
// single byte range.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/embarque.h"
#include "web/statique.h"

namespace sorvane::web {

// Walks the table up to the entry whose name is null. Names are compared exactly and never
// resolved as paths, so "../x" simply matches no entry unless the table holds that very name.
const Embarque* fichierConsole(std::string_view nom) {
  for (const Embarque* f = kConsole; f->nom; ++f)
    if (nom == f->nom) return f;
  return nullptr;
}

namespace {

std::string_view typeDe(std::string_view nom) {
  // Takes the last dot and what follows: "a.min.js" gives ".js". The comparison is case-sensitive,
  // so ".JS" falls through to the generic binary type, like a name without a dot.
  auto point = nom.rfind('.');
  std::string_view ext = point == std::string_view::npos ? "" : nom.substr(point);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::uint64_t> nombre(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // For an unsigned type from_chars takes no sign and reports overflow. The check on p rejects
  // trailing characters, so "12x" is no number.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Plage {
  std::uint64_t debut = 0, fin = 0;  // inclusive
};
enum class Demande { Tout, Plage, Impossible };

// Reads a "Range" header: one "bytes=a-b", "a-" or "-n" range. Several ranges
// or a malformed header are ignored (the whole file is sent), as HTTP allows.
Demande lirePlage(std::string_view h, std::uint64_t taille, Plage& p) {
  if (h.empty() || !h.starts_with("bytes=")) return Demande::Tout;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return Demande::Tout;
  auto tiret = h.find('-');
  if (tiret == std::string_view::npos) return Demande::Tout;
  auto a = h.substr(0, tiret), b = h.substr(tiret + 1);
  if (a.empty()) {
    auto n = nombre(b);
    if (!n) return Demande::Tout;
    // Also protects the subtraction below: with an empty file, taille - 1 would wrap around.
    if (*n == 0 || taille == 0) return Demande::Impossible;
    // The last n bytes: "-500" of 2000 gives 1500 to 1999. A count larger than the file gives all
    // of it.
    p.debut = *n >= taille ? 0 : taille - *n;
    p.fin = taille - 1;
    return Demande::Plage;
  }
  auto d = nombre(a);
  if (!d) return Demande::Tout;
  std::uint64_t f = taille == 0 ? 0 : taille - 1;
  if (!b.empty()) {
    auto fb = nombre(b);
    // A reversed range such as "9-5" counts as malformed, so it yields the whole file rather than
    // a 416.
    if (!fb || *fb < *d) return Demande::Tout;
    // An end past the file is clipped: "990-2000" of 1000 bytes gives 990 to 999.
    f = std::min(*fb, f);
  }
  // Comes after the checks on the end, so a malformed range is ignored even if its start is out of
  // bounds. For an empty file any start lands here.
  if (*d >= taille) return Demande::Impossible;
  p.debut = *d;
  p.fin = f;
  return Demande::Plage;
}

}  // namespace

void servirFichier(Reponse& w, const Requete& r, const Embarque& f) {
  auto& e = w.entetes();
  std::string_view type = typeDe(f.nom);
  e.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
  e.set(http::field::cache_control, "no-store");
  e.set(http::field::accept_ranges, "bytes");
  std::string_view tout(reinterpret_cast<const char*>(f.octets), f.taille);
  Plage p;
  switch (lirePlage(r.champ("Range"), f.taille, p)) {
    case Demande::Tout:
      w.ecrire(tout);
      return;
    case Demande::Impossible:
      // Tells the client the real size, so it can ask again with a valid range.
      e.set(http::field::content_range, "bytes */" + std::to_string(f.taille));
      refuser(w, 416, "plage demandée hors du fichier");
      return;
    case Demande::Plage:
      w.statut(206);
      e.set(http::field::content_range,
            "bytes " + std::to_string(p.debut) + "-" + std::to_string(p.fin) + "/" + std::to_string(f.taille));
      // Both ends are inclusive, hence the + 1: 990 to 999 is 10 bytes.
      w.ecrire(tout.substr(p.debut, p.fin - p.debut + 1));
      return;
  }
}

void console(Reponse& w, Requete& r) {
  // The "/" route also receives the paths no other route claims, so anything but the exact root is
  // a 404.
  if (r.chemin() != "/") return refuser(w, 404, "404 page not found");
  const Embarque* page = fichierConsole("index.html");
  if (!page) {
    w.statut(500);
    w.entetes().set(http::field::content_type, "text/plain; charset=utf-8");
    w.ecrire("page de la console absente du programme\n");
    return;
  }
  w.entetes().set(http::field::content_type, "text/html; charset=utf-8");
  w.entetes().set(http::field::cache_control, "no-store");
  w.ecrire(std::string_view(reinterpret_cast<const char*>(page->octets), page->taille));
}

void statique(Reponse& w, Requete& r) {
  std::string_view nom = r.chemin();
  if (!nom.starts_with("/static/")) return refuser(w, 404, "404 page not found");
  // 8 is the length of "/static/"; the rest is the name as the table holds it.
  nom.remove_prefix(8);
  // Only files are served: the prefix itself and folders such as "polices" are not in the table.
  const Embarque* f = nom.empty() ? nullptr : fichierConsole(nom);
  if (!f) return refuser(w, 404, "404 page not found");
  servirFichier(w, r, *f);
}

}  // namespace sorvane::web
