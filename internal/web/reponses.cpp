// Requests as handlers read them, answers as they write them, the reply
// conventions and the route table.
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {

namespace {

// Gives -1 for a character that is not a hexadecimal digit; decoder relies on that sign to reject
// an escape.
int chiffreHexa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" is a space in form encoding only. None on a malformed escape.
std::optional<std::string> decoder(std::string_view s, bool formulaire) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%": "%4" is refused, while "%41" passes and gives 4 * 16 +
      // 1 = 65, the letter "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int h = chiffreHexa(s[i + 1]), l = chiffreHexa(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      r.push_back(static_cast<char>(h * 16 + l));
      // This lands on the second digit, and the loop's own increment then moves past it.
      i += 2;
    } else if (c == '+' && formulaire) {
      r.push_back(' ');
    } else {
      r.push_back(c);
    }
  }
  return r;
}

std::string_view cible(const Message& m) {
  return std::string_view(m.target().data(), m.target().size());
}

}  // namespace

// ---- Requete

bool Requete::preparer() {
  std::string_view t = cible(message);
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
  // starting a query.
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  auto d = decoder(t, false);
  // On a malformed escape chemin_ keeps its former value, so the caller must heed the result.
  if (!d) return false;
  chemin_ = std::move(*d);
  return true;
}

// The view points into the message's target and is valid only while that target is unchanged.
std::string_view Requete::requete() const {
  std::string_view t = cible(message);
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string> Requete::parametre(std::string_view nom) const {
  std::string_view q = requete();
  while (!q.empty()) {
    auto fin = q.find('&');
    std::string_view paire = q.substr(0, fin);
    q = fin == std::string_view::npos ? std::string_view{} : q.substr(fin + 1);
    auto egal = paire.find('=');
    // Without "=" the position is npos, so the whole pair is taken as the key.
    auto cle = decoder(paire.substr(0, egal), true);
    if (!cle || *cle != nom) continue;
    // "?a" gives an empty text, which callers can tell from an absent parameter.
    if (egal == std::string_view::npos) return std::string();
    auto v = decoder(paire.substr(egal + 1), true);
    // A value that cannot be decoded is passed over and the search goes on: "a=%zz&a=1" gives "1".
    if (v) return v;
  }
  return std::nullopt;
}

std::string_view Requete::champ(std::string_view nom) const {
  auto it = message.find(boost::beast::string_view(nom.data(), nom.size()));
  if (it == message.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string> Requete::cookie(std::string_view nom) const {
  // Stopping at the first field of another name is enough because Champs keeps fields of one name
  // next to each other.
  for (auto it = message.find(http::field::cookie); it != message.end() && it->name() == http::field::cookie; ++it) {
    std::string_view ligne(it->value().data(), it->value().size());
    while (!ligne.empty()) {
      auto fin = ligne.find(';');
      std::string_view part = texte::rogner(ligne.substr(0, fin));
      ligne = fin == std::string_view::npos ? std::string_view{} : ligne.substr(fin + 1);
      auto egal = part.find('=');
      if (egal == std::string_view::npos) continue;
      if (texte::rogner(part.substr(0, egal)) != nom) continue;
      std::string_view v = texte::rogner(part.substr(egal + 1));
      // One pair of surrounding quotes is removed. The size test keeps a lone quote from counting
      // as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// ---- Reponse

std::string Reponse::enteteBrut(std::optional<std::size_t> longueur) const {
  auto raison = http::obsolete_reason(static_cast<http::status>(statut_));
  std::string s = fmt::format("HTTP/1.1 {} {}\r\n", statut_, std::string_view(raison.data(), raison.size()));
  for (const auto& f : entetes_) {
    s.append(f.name_string().data(), f.name_string().size());
    s += ": ";
    s.append(f.value().data(), f.value().size());
    s += "\r\n";
  }
  // The body is framed either by its length or by chunks, never both, since HTTP/1.1 does not
  // allow the two headers together.
  if (longueur) {
    s += fmt::format("Content-Length: {}\r\n", *longueur);
  } else {
    s += "Transfer-Encoding: chunked\r\n";
  }
  if (fermer_) s += "Connection: close\r\n";
  s += "\r\n";
  return s;
}

bool Reponse::morceau(std::string_view octets) {
  if (echoue_ || abandonne_) return false;
  // With no channel to write to, the pieces gather in corps_ and the call succeeds.
  if (!canal_) {
    corps_.append(octets);
    enFlux_ = true;
    return true;
  }
  // The header leaves with the first piece, even an empty one, so status and fields must be
  // settled before the first call.
  if (!enFlux_) {
    enFlux_ = true;
    // The assignment records the failure and makes the result false, so later calls give up at
    // once.
    if (!canal_->ecrire(enteteBrut(std::nullopt))) return !(echoue_ = true);
  }
  // An empty piece must not be written: a chunk of size zero marks the end of a chunked body.
  if (tete_ || octets.empty()) return true;
  // Slices bound what one write holds, so a stalled client is seen per slice.
  constexpr std::size_t kTranche = 64 * 1024;
  while (!octets.empty()) {
    std::string_view t = octets.substr(0, kTranche);
    octets.remove_prefix(t.size());
    // Each slice is preceded by its size in hexadecimal: 70000 bytes leave as a chunk "10000"
    // (65536) and a chunk "1170" (4464).
    std::string m = fmt::format("{:x}\r\n", t.size());
    m.append(t);
    m += "\r\n";
    if (!canal_->ecrire(m)) return !(echoue_ = true);
  }
  return true;
}

// ---- Reply conventions

namespace {

template <class J>
void envoyerJson(Reponse& w, unsigned statut, const J& v) {
  std::string corps;
  try {
    // Invalid UTF-8 is replaced rather than thrown on. The text is complete before the answer is
    // touched, so a failure can still become a plain 500.
    corps = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    refuser(w, 500, e.what());
    return;
  }
  w.entetes().set(http::field::content_type, "application/json; charset=utf-8");
  w.entetes().set(http::field::cache_control, "no-store");
  w.statut(statut);
  w.ecrire(corps);
  w.ecrire("\n");
}

}  // namespace

void envoyer(Reponse& w, const nlohmann::ordered_json& v) { envoyerJson(w, 200, v); }
void envoyer(Reponse& w, const nlohmann::json& v) { envoyerJson(w, 200, v); }
void envoyerCode(Reponse& w, unsigned statut, const nlohmann::ordered_json& v) { envoyerJson(w, statut, v); }
void envoyerCode(Reponse& w, unsigned statut, const nlohmann::json& v) { envoyerJson(w, statut, v); }

bool erreur(Reponse& w, const Erreur* e) {
  // A null pointer means no error. True tells the caller that the answer has been written and that
  // it must stop there.
  if (!e) return false;
  refuser(w, 500, e->message());
  return true;
}

void refuser(Reponse& w, unsigned statut, std::string_view message) {
  w.entetes().set(http::field::content_type, "text/plain; charset=utf-8");
  w.entetes().set("X-Content-Type-Options", "nosniff");
  w.statut(statut);
  w.ecrire(message);
  w.ecrire("\n");
}

void refuserMethode(Reponse& w, std::string_view allow, std::string_view message) {
  w.entetes().set(http::field::allow, boost::beast::string_view(allow.data(), allow.size()));
  refuser(w, 405, message);
}

Gestionnaire methodes(std::initializer_list<std::string_view> acceptees, std::string message, Gestionnaire h) {
  // The names are copied into strings because the returned handler outlives the initializer list
  // and may outlive the text behind its views.
  std::vector<std::string> liste(acceptees.begin(), acceptees.end());
  std::string allow;
  for (const auto& m : liste) allow += (allow.empty() ? "" : ", ") + m;
  return [liste = std::move(liste), allow = std::move(allow), message = std::move(message), h = std::move(h)](
             Reponse& w, Requete& r) {
    for (const auto& m : liste)
      if (r.methode() == m) return h(w, r);
    refuserMethode(w, allow, message);
  };
}

void poserCookie(Reponse& w, const Cookie& c) {
  std::string s = c.nom + "=" + c.valeur;
  if (!c.chemin.empty()) s += "; Path=" + c.chemin;
  // The test is for presence, not for the number: a zero is still written as "Max-Age=0", which
  // makes the browser drop the cookie.
  if (c.maxAge) s += fmt::format("; Max-Age={}", *c.maxAge);
  if (c.httpOnly) s += "; HttpOnly";
  if (c.secure) s += "; Secure";
  if (!c.sameSite.empty()) s += "; SameSite=" + c.sameSite;
  // insert rather than set, so that a second cookie adds its own Set-Cookie field instead of
  // replacing the first.
  w.entetes().insert(http::field::set_cookie, s);
}

// ---- Route table

void Routes::ajouter(std::string motif, std::size_t plafond, Gestionnaire h) {
  // A pattern is held once; adding it again replaces its limit and handler in place. Two prefixes
  // that take the same path therefore always differ in length.
  for (auto& r : routes_)
    if (r.motif == motif) {
      r.plafond = plafond;
      r.h = std::move(h);
      return;
    }
  routes_.push_back({std::move(motif), plafond, std::move(h)});
}

// The pointer leads into routes_, so a later ajouter may invalidate it.
const Routes::Route* Routes::trouver(std::string_view chemin) const {
  const Route* meilleur = nullptr;
  for (const auto& r : routes_) {
    // A pattern ending in "/" takes everything below it: "/api/" takes "/api/x" but not "/api".
    bool prend = r.motif.ends_with('/') ? chemin.starts_with(r.motif) : chemin == r.motif;
    if (!prend) continue;
    // An exact path wins over a prefix; a longer prefix over a shorter one.
    if (!r.motif.ends_with('/')) return &r;
    // With "/" and "/api/" both registered, "/api/x" goes to "/api/" in whatever order they were
    // added.
    if (!meilleur || r.motif.size() > meilleur->motif.size()) meilleur = &r;
  }
  return meilleur;
}

Gestionnaire Routes::gestionnaire() const {
  // The handler keeps a pointer to this table, which must outlive it and stay in place. Lookup
  // happens at each request, so routes added later are found too.
  return [this](Reponse& w, Requete& r) {
    const Route* route = trouver(r.chemin());
    // A route registered with an empty handler answers like an unknown path, since calling an
    // empty std::function would throw.
    if (!route || !route->h) return refuser(w, 404, "404 page not found");
    route->h(w, r);
  };
}

}  // namespace sorvane::web
