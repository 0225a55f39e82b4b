// The bridge: the page's requests checked, served internally or forwarded to
// the connected console with the jar's cookies, the answers filtered and their
// redirects kept on the internal origin; the bridge's own failure answers; the
// JSON calls of the window and the start-up code.
#include <curl/curl.h>

#include "fenetre/client.h"
#include "rapport/page.h"
#include "texte/texte.h"

namespace sorvane::fenetre {

namespace {

// Compares lower-cased copies, so it suits hosts and header names, whose case carries no meaning;
// paths go through exact comparisons instead.
bool egalSansCasse(std::string_view a, std::string_view b) { return texte::minuscules(a) == texte::minuscules(b); }

// The parts of a URL the bridge uses (raw, as written).
struct Adresse {
  std::string schema, hote, port, chemin, requete, fragment;
};

// libcurl reports an absent component as an error, which becomes "" here, the same as an empty
// one.
std::string partie(CURLU* u, CURLUPart p) {
  char* v = nullptr;
  if (::curl_url_get(u, p, &v, 0) != CURLUE_OK) return "";
  // The text belongs to libcurl's allocator, so it is copied before curl_free releases it.
  std::string s(v ? v : "");
  ::curl_free(v);
  return s;
}

// The first flag lets schemes libcurl cannot transfer still parse; the second keeps "/../" as
// written instead of folding it, so the prefix test and the forwarded path see the page's own
// path.
constexpr unsigned kDrapeaux = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// The handle stays the caller's to free. The values are positional and must follow the order of
// the fields in Adresse.
std::optional<Adresse> decouper(CURLU* u) {
  Adresse a{partie(u, CURLUPART_SCHEME), partie(u, CURLUPART_HOST),  partie(u, CURLUPART_PORT),
            partie(u, CURLUPART_PATH),   partie(u, CURLUPART_QUERY), partie(u, CURLUPART_FRAGMENT)};
  return a;
}

// An absolute URL; none when it does not parse.
std::optional<Adresse> analyser(const std::string& url) {
  CURLU* u = ::curl_url();
  if (!u) return std::nullopt;
  std::optional<Adresse> a;
  // c_str() ends at the first NUL, so the text after one would silently be ignored; such input is
  // refused before parsing. The explicit length 3 is needed because the set itself starts with a
  // NUL and would otherwise read as empty.
  if (url.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos &&
      ::curl_url_set(u, CURLUPART_URL, url.c_str(), kDrapeaux) == CURLUE_OK)
    a = decouper(u);
  ::curl_url_cleanup(u);
  return a;
}

// A reference resolved against an absolute base; none when it does not parse.
std::optional<Adresse> resoudre(const std::string& base, const std::string& reference) {
  CURLU* u = ::curl_url();
  if (!u) return std::nullopt;
  std::optional<Adresse> a;
  if (reference.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos &&
      ::curl_url_set(u, CURLUPART_URL, base.c_str(), kDrapeaux) == CURLUE_OK &&
      ::curl_url_set(u, CURLUPART_URL, reference.c_str(), kDrapeaux) == CURLUE_OK)
    a = decouper(u);
  ::curl_url_cleanup(u);
  return a;
}

// Serves as the identity of a server when redirects are compared: "localhost" and "localhost:8099"
// are different.
std::string hotePort(const Adresse& a) { return a.port.empty() ? a.hote : a.hote + ":" + a.port; }

// The parts are joined raw, without encoding them again. An empty path becomes "/", and "?" or "#"
// appears only before a non-empty part.
std::string recomposer(const Adresse& a) {
  std::string s = a.schema + "://" + hotePort(a) + (a.chemin.empty() ? "/" : a.chemin);
  if (!a.requete.empty()) s += "?" + a.requete;
  if (!a.fragment.empty()) s += "#" + a.fragment;
  return s;
}

// An HTTP token (RFC 9110), as a method must be.
bool jeton(std::string_view m) {
  if (m.empty()) return false;
  // The bytes are read as unsigned because isalnum is undefined for negative values, which a plain
  // char can give for UTF-8 bytes.
  for (unsigned char c : m)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

// The request headers forwarded to the console, in this order; "X-Sorvane-Mode"
// carries the page's mode so that the console's test-mode check holds here too.
constexpr std::string_view kTransmises[] = {"Accept",        "Accept-Language",   "Content-Type", "Range",
                                            "If-None-Match", "If-Modified-Since", "X-Sorvane-Mode"};
// The answer headers the page never sees.
constexpr std::string_view kRetenues[] = {"Set-Cookie", "Content-Length",   "Transfer-Encoding",        "Connection",
                                          "Keep-Alive", "Content-Encoding", "Strict-Transport-Security"};

// Every value of a header, whatever the case its name was given in.
std::vector<std::string> valeurs(const Entetes& e, std::string_view nom) {
  // Entries whose names differ only in case are merged, in the order the container yields them; an
  // absent header gives an empty list.
  std::vector<std::string> r;
  for (const auto& [n, v] : e)
    if (egalSansCasse(n, nom)) r.insert(r.end(), v.begin(), v.end());
  return r;
}

constexpr std::string_view kPasDeReponse = "Le serveur Sorvane ne répond pas.";
// Chosen by injoignable when the error text contains kCertificatChange; other send failures get
// kPasDeReponse.
constexpr std::string_view kAutreCertificat =
    "Le serveur présente un autre certificat que celui accepté sur ce poste. Si le service a été réinstallé, "
    "comparez la nouvelle empreinte avec celle affichée sur le serveur avant de l'accepter.";

// The header name that carries the bridge's own failures.
constexpr std::string_view kEntetePont = "X-Sorvane-Pont";

}  // namespace

// Ends without a slash, so a path starting with "/" can be appended directly, as Appeler does.
std::string OrigineInterne() { return std::string(kSchemaInterne) + "://" + std::string(kHoteInterne); }

// Raises the first ASCII letter and each one after a hyphen, and lowers the rest: "content-LENGTH"
// becomes "Content-Length". Traiter relies on this form for its exact comparisons with kRetenues
// and its lookup of "Location".
std::string Canonique(std::string_view nom) {
  std::string s(nom);
  bool haut = true;
  for (char& c : s) {
    if (haut && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!haut && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    haut = c == '-';
  }
  return s;
}

// Gives the first value only; an absent header and an empty value both read as "".
std::string Reponse::entete(std::string_view nom) const {
  auto v = valeurs(Entetes_, nom);
  return v.empty() ? "" : v.front();
}

// Writes one line per value, so a repeated header stays repeated, with no status line and no
// closing blank line. CR and LF are dropped from values so that each one stays on its line.
std::string EntetesBruts(const Reponse& r) {
  std::string s;
  for (const auto& [nom, vals] : r.Entetes_)
    for (const auto& v : vals) {
      s += nom;
      s += ": ";
      for (char c : v)
        if (c != '\r' && c != '\n') s += c;
      s += "\r\n";
    }
  return s;
}

Reponse jsonCode(int code, const nlohmann::ordered_json& valeur) {
  Reponse r;
  r.Code = code;
  r.Entetes_["Content-Type"] = {"application/json; charset=utf-8"};
  // The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw, so an
  // answer can be built from any text.
  r.Corps = valeur.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

// Shares its name with the namespace texte. A name before "::" is looked up only among namespaces,
// types and templates, so texte::q still reaches the namespace.
Reponse texte(int code, std::string_view message) {
  Reponse r;
  r.Code = code;
  r.Entetes_["Content-Type"] = {"text/plain; charset=utf-8"};
  r.Corps = std::string(message);
  return r;
}

// ---- The bridge

Pont::Pont() : Sessions(DossierSessions()) { interne = pages(); }

Pont::~Pont() { arreterGoogle(); }

std::unique_ptr<Pont> NouveauPont() { return std::unique_ptr<Pont>(new Pont()); }

// The copy is made before the lock is released, so the caller's value does not change when the
// bridge is connected elsewhere.
Mode Pont::LeMode() const {
  std::shared_lock l(mu_);
  return mode_;
}

struct Poste Pont::LePoste() const {
  std::shared_lock l(mu_);
  return poste_;
}

void Pont::BrancherLocal(std::shared_ptr<Ecoute> ecoute) {
  // Taken before the listener is moved into the lambda below, after which ecoute is null. The
  // lambda then shares ownership of the listener for as long as the transport keeps it.
  auto taches = ecoute->Taches;
  auto composer = [ecoute = std::move(ecoute)] { return ecoute->Composer(); };
  auto client = std::make_shared<Client>(Transport{std::move(composer), ""}, false);
  // The jar is handed over before the client is published, so no request can use this client ahead
  // of this step. The fields then change under one exclusive lock, and a reader never sees the
  // base of one console with the client of another.
  restaurer("local", client->bocal, "http://localhost");
  std::unique_lock l(mu_);
  mode_ = "local";
  base_ = "http://localhost";
  client_ = std::move(client);
  poste_ = {};
  cle_ = "local";
  taches_ = std::move(taches);
}

void Pont::BrancherPoste(const std::string& adresse, const std::string& empreinte, const std::string& accepte) {
  auto client = std::make_shared<Client>(TransportEpingle(empreinte), true);
  // The key holds the fingerprint as well as the address, so the same address with another
  // certificate does not share a key with the old one.
  std::string cle = "poste " + adresse + " " + empreinte;
  restaurer(cle, client->bocal, "https://" + adresse);
  std::unique_lock l(mu_);
  mode_ = "poste";
  base_ = "https://" + adresse;
  client_ = std::move(client);
  poste_ = {adresse, empreinte, accepte};
  cle_ = std::move(cle);
  // With no registry in this process, OperationEnCours and Interrompre go through the console's
  // HTTP routes.
  taches_.reset();
}

// The empty mode is what Traiter reads as "not connected". A request already under way holds its
// own reference to the client and can finish.
void Pont::Debrancher() {
  std::unique_lock l(mu_);
  mode_.clear();
  base_.clear();
  client_.reset();
  poste_ = {};
  cle_.clear();
  taches_.reset();
}

// Turns the page's request into the web layer's own type and calls the handler directly, without a
// socket. The target holds the path and query, never the fragment.
Reponse Pont::servirInterne(const Requete& r, std::string_view cible) {
  web::Requete q;
  q.message.method_string(r.Methode.empty() ? "GET" : r.Methode);
  q.message.target(std::string(cible));
  q.message.version(11);
  for (const auto& [nom, vals] : r.Entetes_)
    for (const auto& v : vals) q.message.insert(nom, v);
  q.message.body() = r.Corps;
  q.distant = "127.0.0.1:0";
  Reponse rep;
  if (!q.preparer()) return texte(400, "adresse illisible");
  web::Reponse w;
  // Only the handler is covered here; what is thrown elsewhere in this method reaches the catches
  // in Traiter.
  try {
    interne(w, q);
  } catch (...) {
    return texte(500, "erreur interne du pont");
  }
  rep.Code = static_cast<int>(w.statut());
  for (const auto& f : w.entetes())
    rep.Entetes_[Canonique(std::string_view(f.name_string().data(), f.name_string().size()))].emplace_back(
        f.value().data(), f.value().size());
  // A HEAD answer keeps its status and headers but loses its body.
  if (q.methode() != "HEAD") rep.Corps = w.corps();
  return rep;
}

// Calls LePoste, which locks mu_, so the caller must not hold that mutex; Traiter releases it
// before sending.
Reponse Pont::injoignable(const Requete& r, const Erreur& e) {
  const std::string_view message =
      e.message().find(kCertificatChange) != std::string::npos ? kAutreCertificat : kPasDeReponse;
  std::string accept;
  for (const auto& x : valeurs(r.Entetes_, "Accept")) accept += x + ",";
  Reponse rep;
  // Without "text/html" in some Accept value, or with no Accept at all, the failure is JSON, which
  // suits calls made by scripts.
  if (accept.find("text/html") == std::string::npos) {
    rep = jsonCode(502, nlohmann::ordered_json{{"erreur", message}});
  } else {
    using rapport::echapper;
    rep.Code = 502;
    rep.Entetes_["Content-Type"] = {"text/html; charset=utf-8"};
    rep.Corps = "<!doctype html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<title>Sorvane</title>\n<link rel=\"stylesheet\" href=\"/_sorvane/static/pages.css\">\n</head>\n"
                "<body>\n<header class=\"marque\">" + std::string(Logo()) +
                "<span class=\"nom\">Sorvane</span></header>\n<main>\n<section class=\"carte\">\n<h1>" +
                echapper(message) + "</h1>\n<dl>\n<dt>Serveur</dt><dd>" + echapper(LePoste().Adresse) +
                "</dd>\n<dt>Détail</dt><dd>" + echapper(e.message()) +
                "</dd>\n</dl>\n<p class=\"actions\"><a class=\"bouton sombre\" href=\"/\">Réessayer</a> "
                "<a class=\"bouton\" href=\"/_sorvane/connexion\">Changer de serveur</a></p>\n</section>\n</main>\n"
                "</body>\n</html>\n";
  }
  // Must come after both branches, since the JSON one replaces the whole answer. Appeler uses this
  // header to tell a failure of the bridge from a 502 sent by the console.
  rep.Entetes_[std::string(kEntetePont)] = {std::string(message)};
  return rep;
}

Reponse Pont::Traiter(const Requete& r) {
  try {
    auto u = analyser(r.URL);
    // A URL that does not parse and a foreign host get the same answer. Only the host is compared,
    // whole, not the scheme or port.
    if (!u || !egalSansCasse(u->hote, kHoteInterne)) return texte(403, "adresse hors de Sorvane");
    const std::string chemin = u->chemin.empty() ? "/" : u->chemin;
    const std::string cible = u->requete.empty() ? chemin : chemin + "?" + u->requete;
    // Tested before the mode, so these routes answer with no console connected.
    if (chemin.starts_with("/_sorvane/")) return servirInterne(r, cible);

    std::string mode, base, cle;
    std::shared_ptr<Client> client;
    {
      // One consistent snapshot, taken so that no lock is held during the network exchange; the
      // shared pointer keeps the client alive if Debrancher runs meanwhile.
      std::shared_lock l(mu_);
      mode = mode_;
      base = base_;
      client = client_;
      cle = cle_;
    }
    if (mode.empty()) {
      // A fresh request is built, so the page's method, query, headers and body do not reach the
      // home page.
      if (chemin == "/") return servirInterne(Requete{"GET", "", {}, ""}, "/_sorvane/accueil");
      return jsonCode(503, nlohmann::ordered_json{{"erreur", "aucune console branchée"}});
    }

    Envoi e;
    e.methode = r.Methode.empty() ? "GET" : r.Methode;
    // The method is checked before anything is sent; an empty one has already become GET.
    if (!jeton(e.methode)) return texte(400, "méthode invalide " + texte::q(e.methode));
    e.url = base + cible;
    e.corps = r.Corps;
    // A value that would cut the header line is not sent.
    for (auto nom : kTransmises)
      for (auto& x : valeurs(r.Entetes_, nom))
        if (x.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
          e.entetes.emplace_back(std::string(nom), std::move(x));

    auto recu = client->Envoyer(e);
    if (!recu) return injoignable(r, recu.error());
    std::vector<std::string> cookies;
    for (const auto& [nom, valeur] : recu->entetes)
      if (egalSansCasse(nom, "Set-Cookie")) cookies.push_back(valeur);
    // Uses the key from the snapshot, so the cookies go with the console that answered even if
    // another was connected meanwhile. It comes before the loop below, which moves the header
    // values away.
    retenir(cle, cookies);

    Reponse rep;
    rep.Code = recu->code;
    for (auto& [nom, valeur] : recu->entetes) {
      std::string c = Canonique(nom);
      bool retenue = false;
      for (auto x : kRetenues) retenue = retenue || c == x;
      if (!retenue) rep.Entetes_[c].push_back(std::move(valeur));
    }
    if (auto it = rep.Entetes_.find("Location"); it != rep.Entetes_.end() && !it->second.empty()) {
      auto b = analyser(base);
      if (auto loc = resoudre(base, it->second.front()); loc && b) {
        if (hotePort(*loc) == hotePort(*b)) {
          loc->schema = kSchemaInterne;
          loc->hote = kHoteInterne;
          loc->port.clear();
        }
        it->second.front() = recomposer(*loc);
      }
    }
    rep.Corps = std::move(recu->corps);
    return rep;
  } catch (const std::exception& x) {
    return texte(500, std::string("erreur interne du pont : ") + x.what());
  } catch (...) {
    return texte(500, "erreur interne du pont");
  }
}

// Goes through Traiter like a request of the page, so the same checks, jar and filtering apply.
Appel Pont::Appeler(std::string_view methode, std::string_view chemin, const std::optional<nlohmann::json>& corps) {
  Requete q;
  q.Methode = std::string(methode);
  q.URL = OrigineInterne() + std::string(chemin);
  q.Entetes_["Accept"] = {"application/json"};
  if (corps) {
    try {
      // Unlike jsonCode, this dump throws on invalid UTF-8; the call then ends with code 0 and an
      // error, and nothing is sent.
      q.Corps = corps->dump();
    } catch (const std::exception& x) {
      return Appel{0, "", Erreur(std::string("encodage JSON : ") + x.what())};
    }
    q.Entetes_["Content-Type"] = {"application/json"};
  }
  Reponse rep = Traiter(q);
  Appel a{rep.Code, std::move(rep.Corps), std::nullopt};
  if (rep.Code == 502) {
    std::string pont = rep.entete(kEntetePont);
    if (!pont.empty()) a.Err = Erreur(pont);
  }
  return a;
}

// An answer of an unexpected shape gives the idle default, not an error. Parsing without
// exceptions yields a discarded value, which fails is_object.
Operation Occupation(int code, std::string_view corps, const Erreur* e) {
  if (e || code != 200) return {};
  auto j = nlohmann::json::parse(corps, nullptr, false);
  if (!j.is_object() || !j.contains("occupe") || !j["occupe"].is_boolean() || !j.contains("tache")) return {};
  const auto& t = j["tache"];
  std::string nom;
  if (!t.is_null()) {
    if (!t.is_object() || !t.contains("nom") || !t["nom"].is_string() || !t.contains("etat") || !t["etat"].is_string())
      return {};
    if (t["etat"].get<std::string>() == taches::EtatEnCours) nom = t["nom"].get<std::string>();
  }
  // A running task counts as busy even when "occupe" is false; a finished one leaves the name
  // empty.
  return {j["occupe"].get<bool>() || !nom.empty(), nom};
}

Resultat<Operation> Pont::OperationEnCours() {
  std::shared_ptr<taches::Registre> registre;
  {
    std::shared_lock l(mu_);
    registre = taches_;
  }
  // In local mode the registry is read directly, without an HTTP request or a session.
  if (registre) {
    Operation o;
    if (auto t = registre->Courante(); t && t->Etat_ == taches::EtatEnCours) o.Nom = t->Nom;
    o.Occupe = registre->Occupe();
    return o;
  }
  Appel a = Appeler("GET", "/api/tache");
  if (a.Err) return std::unexpected(*a.Err);
  if (a.Code != 200) return echec("état des opérations : " + std::to_string(a.Code));
  return Occupation(a.Code, a.Corps, nullptr);
}

// False can only come from the local registry. Over HTTP, 200 gives true and any other code
// becomes an error carrying the trimmed body.
Resultat<bool> Pont::Interrompre() {
  std::shared_ptr<taches::Registre> registre;
  {
    std::shared_lock l(mu_);
    registre = taches_;
  }
  if (registre) return registre->Interrompre();
  Appel a = Appeler("POST", "/api/action/interrompre", nlohmann::json::object());
  if (a.Err) return std::unexpected(*a.Err);
  if (a.Code == 200) return true;
  return echec(std::string(texte::rogner(a.Corps)));
}

}  // namespace sorvane::fenetre
