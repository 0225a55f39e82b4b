// The request guards, the access modes, the reader of a request and the small
// address helpers they share.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {

namespace {

// Host and port as Go's SplitHostPort cuts them; none when the text has no port.
std::optional<std::string_view> hotePort(std::string_view s) {
  // With brackets, "[::1]:8099" gives "::1"; "[::1]" without a port or with an unclosed bracket
  // gives none.
  if (s.starts_with('[')) {
    auto fin = s.find(']');
    if (fin == std::string_view::npos || fin + 1 >= s.size() || s[fin + 1] != ':') return std::nullopt;
    if (s.substr(fin + 2).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return s.substr(1, fin - 1);
  }
  auto deux = s.rfind(':');
  if (deux == std::string_view::npos) return std::nullopt;
  std::string_view h = s.substr(0, deux);
  // A bare "::1" ends here: its last colon leaves ":" as host, so partieHote keeps the text whole.
  if (h.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (h.find_first_of("[]") != std::string_view::npos || s.substr(deux + 1).find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return h;
}

// The host part of host:port, or the whole text when it has no port.
std::string_view partieHote(std::string_view s) {
  // An empty host is still a value: ":8099" gives "" here, not the whole text.
  auto h = hotePort(s);
  return h ? *h : s;
}

// Needed after partieHote, which leaves "[::1]" whole when there is no port. The result is a view
// into the caller's text, which must outlive it.
std::string_view sansCrochets(std::string_view h) {
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  return h;
}

// Whether the text is an IP address in a loopback range (127.0.0.0/8, ::1, or 127/8 mapped in IPv6).
bool ipBoucle(std::string_view h) {
  // inet_pton reads up to a null byte, which a string_view does not promise, hence the copy.
  std::string t(h);
  unsigned char a[16];
  if (inet_pton(AF_INET, t.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, t.c_str(), a) == 1) {
    static constexpr unsigned char un[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(a, a + 16, un)) return true;
    static constexpr unsigned char mappe[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The mapped IPv4 address sits in the last four bytes, so byte 12 is its first octet.
    return std::equal(a, a + 12, mappe) && a[12] == 127;
  }
  return false;
}

// Folds ASCII letters only, whatever the locale; other bytes, UTF-8 accents included, must match
// exactly.
bool egalSansCasse(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Standard base64 as basic authentication sends it; none when malformed.
std::optional<std::string> base64(std::string_view s) {
  // '=' also gives -1, so padding is refused wherever the loop below does not accept it first.
  auto valeur = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is mandatory, so a length such as 6 is refused. An empty text passes and decodes to an
  // empty string.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string r;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int n = 4;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding is accepted in the last two places of the last group only. n keeps where it
      // starts: "YQ==" gives n = 2 and one byte, "YWI=" gives n = 3 and two.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        n = std::min(n, k);
        continue;
      }
      if (n < 4) return std::nullopt;  // data after padding
      v[k] = valeur(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, then three bytes: "YWJj" is 24, 22, 9, 35, so 0x616263,
    // "abc".
    std::uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    r.push_back(static_cast<char>(x >> 16));
    if (n > 2) r.push_back(static_cast<char>((x >> 8) & 0xff));
    if (n > 3) r.push_back(static_cast<char>(x & 0xff));
  }
  return r;
}

// The password of the basic-authentication credentials; none without them.
std::optional<std::string> motDePasseBasique(const Requete& r) {
  std::string_view a = r.champ("Authorization");
  constexpr std::string_view kSchema = "Basic ";
  if (a.size() < kSchema.size() || !egalSansCasse(a.substr(0, kSchema.size()), kSchema)) return std::nullopt;
  auto d = base64(a.substr(kSchema.size()));
  if (!d) return std::nullopt;
  // The first colon ends the user name, so the password may contain colons. The name is dropped:
  // whatever name is typed will do.
  auto deux = d->find(':');
  if (deux == std::string::npos) return std::nullopt;
  return d->substr(deux + 1);
}

// The host and port of an Origin value; none when it does not parse as an absolute URL.
std::optional<std::string_view> hoteOrigine(std::string_view o) {
  auto sep = o.find("://");
  // The Origin "null" that browsers send for an opaque origin has no "://" and stops here.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : o.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view reste = o.substr(sep + 3);
  std::string_view autorite = reste.substr(0, reste.find_first_of("/?#"));
  auto at = autorite.rfind('@');
  if (at != std::string_view::npos) autorite = autorite.substr(at + 1);
  return autorite;
}

// A path listed here passes garde without a session once accounts exist, with a reader that has no
// role. Its handler must cope with that.
const std::array<std::string_view, 11>& ouvertes() {
  static const std::array<std::string_view, 11> r = {
      "/",          "/api/moi",        "/api/connexion",   "/api/deconnexion",           "/api/mdp/oubli",
      "/api/mdp/nouveau", "/api/google/debut", "/api/google/code", "/api/connexion/code",
      "/api/connexion/code/demande", "/api/invitation/accepter"};
  return r;
}

}  // namespace

// ---- Tokens and addresses

Resultat<std::string> NouveauJeton() {
  unsigned char octets[15];
  if (RAND_bytes(octets, sizeof octets) != 1) return echec("jeton : la source aléatoire du système est illisible");
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string b32;
  // Five bytes are 40 bits, exactly eight characters of 5 bits: the 15 bytes give 24 characters
  // with no padding and no biased remainder.
  for (std::size_t i = 0; i < sizeof octets; i += 5) {
    std::uint64_t bloc = 0;
    for (int k = 0; k < 5; ++k) bloc = (bloc << 8) | octets[i + k];
    for (int k = 7; k >= 0; --k) b32.push_back(kAlphabet[(bloc >> (5 * k)) & 31]);
  }
  std::string r;
  // A dash goes before each group but the first: 24 characters and 3 dashes, 27 in all.
  for (std::size_t i = 0; i < b32.size(); i += 6) {
    if (i > 0) r.push_back('-');
    r.append(b32, i, 6);
  }
  return r;
}

// Judges a listening address. An empty host or a wildcard listens on all interfaces, so it is not
// loopback. "localhost" is matched with its case here, unlike in hoteLocal.
bool Boucle(std::string_view adresse) {
  std::string_view h = sansCrochets(partieHote(adresse));
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "*") return false;
  if (h == "localhost") return true;
  return ipBoucle(h);
}

bool hoteLocal(std::string_view hote) {
  std::string_view h = sansCrochets(partieHote(hote));
  return egalSansCasse(h, "localhost") || ipBoucle(h);
}

// Parses and prints again, so that two spellings of an address compare equal: "2001:DB8::0:1"
// becomes "2001:db8::1". A trailing port makes it none.
std::optional<std::string> adresseIP(std::string_view brut) {
  std::string t(sansCrochets(texte::rogner(brut)));
  unsigned char a[16];
  char sortie[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, t.c_str(), a) == 1) return std::string(inet_ntop(AF_INET, a, sortie, sizeof sortie));
  if (inet_pton(AF_INET6, t.c_str(), a) != 1) return std::nullopt;
  // An IPv4 peer of a dual-stack listener arrives mapped into IPv6: it is the same client.
  static constexpr unsigned char mappe[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a, a + 12, mappe)) return std::string(inet_ntop(AF_INET, a + 12, sortie, sizeof sortie));
  return std::string(inet_ntop(AF_INET6, a, sortie, sizeof sortie));
}

// Gives the key under which protege counts failures: the peer's address, unless the peer is the
// named proxy and its header holds a valid last hop.
std::string adresseDe(const Requete& r) {
  const std::string pair(sansCrochets(partieHote(r.distant)));
  if (r.proxy.empty()) return pair;
  const auto direct = adresseIP(pair);
  if (!direct || direct != adresseIP(r.proxy)) return pair;
  // The named proxy appends the address it took the connection from: only the
  // last hop is its own word, the items before it are the client's.
  std::string_view dernier;
  // The loop does not stop at the first match: with several lines of that name, the last one wins.
  for (const auto& champ : r.message)
    if (egalSansCasse(std::string_view(champ.name_string().data(), champ.name_string().size()), "X-Forwarded-For"))
      dernier = std::string_view(champ.value().data(), champ.value().size());
  if (auto virgule = dernier.rfind(','); virgule != std::string_view::npos) dernier.remove_prefix(virgule + 1);
  if (auto client = adresseIP(dernier)) return *client;
  return pair;
}

bool https(const Requete& r) { return r.tls || egalSansCasse(r.champ("X-Forwarded-Proto"), "https"); }

// The static folder is matched by prefix, final slash needed; the other paths are matched exactly,
// so "/api/moi/" stays closed.
bool routeOuverte(std::string_view chemin) {
  if (chemin.starts_with("/static/")) return true;
  for (auto o : ouvertes())
    if (chemin == o) return true;
  return false;
}

// Modes "libre" and "jeton" have no roles, so their readers administer. Mode "demo" never does,
// even with the role "admin".
bool administre(const lecteur& l) {
  return l.mode == "libre" || l.mode == "jeton" || (l.mode == "compte" && l.role == "admin");
}

// Must run before the inner handler: lecteurDe gives the total view to a request that has no
// reader attached.
void avecLecteur(Requete& r, lecteur l) { r.lu = std::move(l); }

// ---- Guards

void entetes(Reponse& w) {
  // set replaces an existing value, so a second call, as when protege follows garde, does not
  // double the headers.
  auto& e = w.entetes();
  e.set(http::field::cache_control, "no-store");
  e.set("Referrer-Policy", "no-referrer");
  e.set("X-Content-Type-Options", "nosniff");
  e.set("X-Frame-Options", "DENY");
  e.set("Content-Security-Policy", boost::beast::string_view(kCSP.data(), kCSP.size()));
}

// Returns the reason of a refusal, or an empty string when the write is accepted.
std::string refusEcriture(const Requete& r) {
  std::string_view type = r.champ("Content-Type");
  // Parameters are cut off: "Application/JSON; charset=utf-8" passes. An HTML form cannot send
  // this type, and a script of another origin needs a CORS preflight to do so.
  type = texte::rogner(type.substr(0, type.find(';')));
  if (texte::minuscules(type) != "application/json") return "corps JSON attendu";
  const auto& m = r.message;
  // When present, this header decides alone and Origin is not read. "same-site" is refused too: a
  // sibling host is another origin.
  if (m.find("Sec-Fetch-Site") != m.end()) {
    std::string_view site = r.champ("Sec-Fetch-Site");
    if (site == "none" || site == "same-origin") return "";
    return "demande venue d'une autre origine";
  }
  // With neither header, as from a command-line client, the content type alone has to be right.
  if (m.find(http::field::origin) == m.end()) return "";
  auto hote = hoteOrigine(r.champ("Origin"));
  std::string_view h = r.champ("Host");
  if (hote && !hote->empty() && egalSansCasse(*hote, h)) return "";
  return "demande venue d'une autre origine";
}

Gestionnaire gardeRequete(bool boucle, Gestionnaire suivant) {
  return [boucle, suivant = std::move(suivant)](Reponse& w, Requete& r) {
    if (boucle && !hoteLocal(r.champ("Host"))) {
      // The refusal does not go through suivant, so the headers have to be set here.
      entetes(w);
      return refuser(w, 403, "hôte refusé");
    }
    auto m = r.message.method();
    // The test lists the reading methods, so an unfamiliar method is treated as a write.
    if (m != http::verb::get && m != http::verb::head && m != http::verb::options) {
      std::string raison = refusEcriture(r);
      if (!raison.empty()) {
        entetes(w);
        return refuser(w, 403, raison);
      }
    }
    suivant(w, r);
  };
}

Gestionnaire protege(std::string jeton, std::shared_ptr<comptes::Tentatives> freins, Gestionnaire suivant) {
  // Without a password there is nothing to check, and the handler is returned unwrapped.
  if (jeton.empty()) return suivant;
  return [jeton = std::move(jeton), freins = std::move(freins), suivant = std::move(suivant)](Reponse& w, Requete& r) {
    auto mdp = motDePasseBasique(r);
    // The address rule of the sign-in form, checked before the comparison: an
    // address that keeps guessing is held off even with the right password.
    std::vector<comptes::Regle> regles;
    // Without credentials or freins, regles stays empty, which also skips the failure count
    // further down.
    if (freins && mdp) {
      regles = {comptes::ReglesConnexion(adresseDe(r), "").front()};
      if (auto jusqua = freins->BloqueSelon(regles)) return repondreTropDEssais(w, *jusqua);
    }
    // The sizes must be equal first, because CRYPTO_memcmp reads the same length on both sides.
    // Its duration does not tell where the first difference is.
    if (mdp && mdp->size() == jeton.size() && CRYPTO_memcmp(mdp->data(), jeton.data(), jeton.size()) == 0) {
      entetes(w);
      return suivant(w, r);
    }
    // A request without credentials is the browser asking for the prompt, not a guess.
    if (!regles.empty()) freins->EchecSelon(regles);
    // This header makes the browser open its prompt. The security headers are already set by
    // garde, which runs before this handler.
    w.entetes().set(http::field::www_authenticate, "Basic realm=\"Sorvane\", charset=\"UTF-8\"");
    refuser(w, 401, "mot de passe requis");
  };
}

// Holds for the report path whatever the method. The reader must be attached before this runs, or
// lecteurDe would answer with the total view.
Gestionnaire serveur::refusRapport(Gestionnaire suivant) {
  return [this, suivant = std::move(suivant)](Reponse& w, Requete& r) {
    if (r.chemin() == "/api/rapport" && !lecteurDe(r).vue.Fermees().empty())
      return refuser(w, 403, "réservé aux rôles qui ouvrent toutes les catégories protégées");
    suivant(w, r);
  };
}

Gestionnaire serveur::garde(std::string jeton, Gestionnaire suivant) {
  // The chains are built once and one is picked per request: password then report check for the
  // demonstration, report check alone with accounts, password alone without them.
  auto rapport = refusRapport(suivant);
  auto demo = protege(jeton, tentatives, rapport);
  auto sansCompte = protege(jeton, tentatives, suivant);
  const bool libre = jeton.empty();
  return [this, libre, rapport, demo, sansCompte](Reponse& w, Requete& r) {
    entetes(w);
    // The demonstration comes first, so it applies even when the index holds accounts.
    if (!roleDemo.empty()) {
      std::string role = roleDeLaDemo(r);
      avecLecteur(r, lecteur{"demo", "", 0, role, vuePour(role)});
      return demo(w, r);
    }
    // Counted on each request, so the first account switches a running console over at once. A
    // failed count answers 500 instead of falling back to the modes without accounts.
    auto n = s.NbComptes();
    if (!n) return refuser(w, 500, n.error().message());
    if (*n > 0) {
      if (auto session = sessionDe(r)) {
        avecLecteur(r, lecteur{"compte", session->Nom, session->CompteID, session->Role, vuePour(session->Role)});
      } else if (!routeOuverte(r.chemin())) {
        // No WWW-Authenticate here, so the browser opens no prompt; the body names the mode
        // instead.
        w.entetes().set(http::field::content_type, "application/json; charset=utf-8");
        w.statut(401);
        w.ecrire("{\"erreur\":\"connexion requise\",\"mode\":\"compte\"}\n");
        return;
      } else {
        avecLecteur(r, lecteur{"compte", "", 0, "", comptes::Vue{}});
      }
      return rapport(w, r);
    }
    avecLecteur(r, lecteur{libre ? "libre" : "jeton", "", 0, "", comptes::VueTotale()});
    sansCompte(w, r);
  };
}

// ---- The reader

lecteur serveur::lecteurDe(const Requete& r) const {
  // Only requests that went through garde carry a reader, so a route where closed categories
  // matter must sit behind it.
  if (r.lu) return *r.lu;
  return lecteur{"libre", "", 0, "", comptes::VueTotale()};
}

// Tout is false for all roles, "admin" included: what a role opens is left to cloison.
comptes::Vue serveur::vuePour(std::string_view role) {
  comptes::Vue v;
  v.Role = std::string(role);
  v.Tout = false;
  v.Regle = cloison;
  v.Racines = racinesAnalysees();
  return v;
}

// The lock is held during the read, so simultaneous callers wait for one read instead of each
// making their own. Callers get a copy.
std::vector<std::string> serveur::racinesAnalysees() {
  std::lock_guard verrou(mu);
  auto maintenant = std::chrono::steady_clock::now();
  // The flag tells "never read" from an empty list. A duration of zero makes each call read again.
  if (racinesLuesUneFois && maintenant - racinesLues < dureeRacines) return racines;
  auto lues = s.RacinesAnalysees();
  // A failed read leaves the list and its time as they were, so the next call tries again.
  if (lues) {
    racines = std::move(*lues);
    racinesLues = maintenant;
    racinesLuesUneFois = true;
  }
  return racines;
}

comptes::RacinesPreparees serveur::racinesPreparees() { return comptes::RacinesPreparees(racinesAnalysees()); }

// Prepares the roots anew on each call; for many paths, take racinesPreparees once and reuse it.
std::string serveur::premierNiveau(std::string_view chemin) { return racinesPreparees().PremierNiveau(chemin); }

// A cookie counts only under "choix". "admin", an unknown role or no cookie all give "direction".
std::string serveur::roleDeLaDemo(const Requete& r) const {
  if (roleDemo != "choix") return roleDemo;
  auto c = r.cookie("sorvane_role_demo");
  if (c && *c != "admin" && comptes::RoleValide(*c)) return *c;
  return "direction";
}

}  // namespace sorvane::web
