// The bridge's HTTP client: one per connection, with its cookie jar and its
// transport (the in-memory listener or pinned HTTPS), over libcurl. It never
// follows redirects and keeps at most 8 idle connections for 90 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fenetre/fenetre.h"

namespace sorvane::fenetre {

using Champs = std::vector<std::pair<std::string, std::string>>;

// One cookie of the jar.
struct Biscuit {
  std::string nom, valeur, chemin = "/";
  std::optional<std::chrono::system_clock::time_point> expire;  // none: the session's
  bool secure = false, httpOnly = false;
};

// One "Set-Cookie" value as read: name, value and the attributes the jar uses.
struct CookieRecu {
  std::string nom, valeur;
  std::optional<std::string> chemin;  // a "Path" beginning with "/"
  std::optional<std::int64_t> maxAge;
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false, httpOnly = false;
};
// None when the value has no "name=" part or an empty name.
std::optional<CookieRecu> LireSetCookie(std::string_view setCookie);

// The cookies of one base address; safe for concurrent use.
class Bocal {
 public:
  // Stores the cookie of a "Set-Cookie" value received for a request path;
  // one already expired removes the stored one of that name and path.
  void Recevoir(std::string_view setCookie, std::string_view chemin);
  // Adds or replaces a cookie.
  void Poser(Biscuit b);
  // The "Cookie" value for a request path: longer paths first; empty when none.
  std::string Pour(std::string_view chemin, bool https) const;
  // The live cookies.
  std::vector<Biscuit> Tous() const;

 private:
  mutable std::mutex mu_;
  std::vector<Biscuit> biscuits_;
};

// A request to send and the answer read.
struct Envoi {
  std::string methode, url;
  Champs entetes;
  std::string corps;
};
struct Recu {
  int code = 0;
  Champs entetes;  // in their order, names as sent
  std::string corps;
};

class Client {
 public:
  explicit Client(Transport t, bool https);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request with the jar's cookies, stores the answer's cookies and
  // gives the answer as it came (redirects included); a transport failure
  // (refused, closed, time-out, another certificate) is the error.
  Resultat<Recu> Envoyer(const Envoi& e);

  Bocal bocal;

  struct Poignee;
  struct Local;

 private:
  // Over the dialler's connections (the in-memory listener's socket pairs), with Beast.
  Resultat<Recu> envoyerLocal(const Envoi& e);
  // Over pinned HTTPS, with libcurl.
  Resultat<Recu> envoyerHTTPS(const Envoi& e);
  Poignee* prendre();
  void rendre(Poignee* p, bool garder);

  Transport transport_;
  bool https_;
  std::mutex mu_;
  std::vector<Poignee*> libres_;  // idle handles, each with its connection
  std::unique_ptr<Local> local_;  // idle connections of the dialler
};

}  // namespace sorvane::fenetre
