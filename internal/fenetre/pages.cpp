// The bridge's own routes under "/_sorvane/": the pages set (home page,
// connection page, their style sheet and scripts, the console's fonts), the
// state of the connection, the installation hook, and the probe, acceptance
// and forgetting of a paired server. The Google sign-in relay adds its routes
// here too (google.cpp).
#include <utility>
#include <vector>

#include "fenetre/fenetre.h"
#include "web/embarque.h"
#include "web/statique.h"

namespace sorvane::fenetre {

// The folder "pages", compiled into the program.
extern const web::Embarque kPages[];

namespace {

using OJ = nlohmann::ordered_json;

// The product mark, drawn in the current text colour.
constexpr std::string_view kLogo =
    "<svg class=\"logo\" viewBox=\"0 0 100 100\" aria-hidden=\"true\" focusable=\"false\">"
    "<path fill=\"currentColor\" fill-rule=\"evenodd\" d=\"M50 4 90 27v46L50 96 10 73V27Zm0 15L23 34.5v31L50 81l27-15.5v-31Z\"/>"
    "<path fill=\"currentColor\" d=\"M36 40h28v7H36Zm0 13h28v7H36Z\"/></svg>";

// The console's fonts that the pages set shares, by their name in the set.
constexpr std::pair<std::string_view, std::string_view> kPolices[] = {
    {"geist-latin.woff2", "polices/geist-latin.woff2"},
    {"geist-mono-latin.woff2", "polices/geist-mono-latin.woff2"},
};

// Returns void like the handlers, so a route can refuse and leave in one statement: `return
// refusJSON(...)`. The body is {"erreur": message}.
void refusJSON(web::Reponse& w, unsigned statut, std::string_view message) {
  web::envoyerCode(w, statut, OJ{{"erreur", message}});
}

// The JSON object of the body; none when it is not one.
std::optional<nlohmann::json> objetDe(const web::Requete& r) {
  // The last argument turns parse exceptions off: a malformed body comes back as a discarded
  // value. A body such as [1] parses but is not an object, so it is refused as well.
  auto j = nlohmann::json::parse(r.corps(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text member: empty when absent, none when it is not a text.
std::optional<std::string> texteDe(const nlohmann::json& j, const char* nom) {
  // contains() must come first, because operator[] on a const object is undefined for a missing
  // key. A null counts as absent: {"adresse": null} gives "", while {"adresse": 3} gives none.
  if (!j.contains(nom) || j[nom].is_null()) return std::string();
  if (!j[nom].is_string()) return std::nullopt;
  return j[nom].get<std::string>();
}

// One of the two pages, its first "{{logo}}" replaced by the mark.
void page(web::Reponse& w, std::string_view nom) {
  const web::Embarque* f = FichierPages(nom);
  if (!f) return web::refuser(w, 404, "404 page not found");
  // Works on a copy, as the compiled-in bytes are const; the static route therefore still serves
  // the page with its marker.
  std::string html(reinterpret_cast<const char*>(f->octets), f->taille);
  // 8 is the length of "{{logo}}". A page without the marker is sent unchanged.
  if (auto i = html.find("{{logo}}"); i != std::string::npos) html.replace(i, 8, kLogo);
  w.entetes().set(web::http::field::content_type, "text/html; charset=utf-8");
  w.entetes().set(web::http::field::cache_control, "no-store");
  w.statut(200);
  w.ecrire(html);
}

}  // namespace

std::string_view Logo() { return kLogo; }

// Exact-name lookup, first in the pages set, then among the shared fonts, so a name present in
// both would give the set's own file. Null when neither has it; callers must test for that.
const web::Embarque* FichierPages(std::string_view nom) {
  // The table has no stored length: an entry with a null name ends it.
  for (const web::Embarque* f = kPages; f->nom; ++f)
    if (nom == f->nom) return f;
  // Only the short name on the left is matched: "geist-latin.woff2" is found,
  // "polices/geist-latin.woff2" is not.
  for (const auto& [ici, console] : kPolices)
    if (nom == ici) return web::fichierConsole(console);
  return nullptr;
}

// Builds the route table once and returns a handler that owns it. Several routes capture `this`,
// so the bridge must outlive the returned handler.
web::Gestionnaire Pont::pages() {
  std::vector<RouteInterne> routes;
  const std::vector<std::string_view> get{"GET", "HEAD"}, post{"POST"};

  routes.push_back({"/_sorvane/static/", get, [](web::Reponse& w, web::Requete& r) {
                      // 17 is the length of "/_sorvane/static/". The prefix match made before this
                      // handler runs guarantees that many characters, so substr cannot throw; the
                      // bare prefix leaves an empty name, answered 404.
                      const std::string_view nom = std::string_view(r.chemin()).substr(17);
                      const web::Embarque* f = nom.empty() ? nullptr : FichierPages(nom);
                      if (!f) return web::refuser(w, 404, "404 page not found");
                      web::servirFichier(w, r, *f);
                    }});
  routes.push_back({"/_sorvane/accueil", get, [](web::Reponse& w, web::Requete&) { page(w, "accueil.html"); }});
  routes.push_back({"/_sorvane/connexion", get, [](web::Reponse& w, web::Requete&) { page(w, "connexion.html"); }});
  routes.push_back({"/_sorvane/etat", get, [this](web::Reponse& w, web::Requete&) {
                      std::string mode;
                      struct Poste p;
                      {
                        // Mode and pairing are copied under one lock, so the answer cannot pair an
                        // old mode with a new address. The lock is released before anything is
                        // sent.
                        std::shared_lock l(mu_);
                        mode = mode_;
                        p = poste_;
                      }
                      web::envoyer(w, OJ{{"mode", mode}, {"adresse", p.Adresse}, {"lisible", EmpreinteLisible(p.Empreinte)}});
                    }});
  routes.push_back({"/_sorvane/installer", post, [this](web::Reponse& w, web::Requete&) {
                      // Held until the answer is written: a second request arriving meanwhile
                      // waits, then sees the mode set by the first and gets 409 instead of running
                      // the hook twice.
                      std::lock_guard un(muInstaller_);
                      if (!Installer) return refusJSON(w, 501, "installation impossible depuis cette fenêtre");
                      if (!LeMode().empty()) return refusJSON(w, 409, "une console est déjà branchée");
                      if (auto r = Installer(); !r) return refusJSON(w, 500, r.error().message());
                      web::envoyer(w, OJ{{"ok", true}});
                    }});
  routes.push_back({"/_sorvane/sonder", post, [](web::Reponse& w, web::Requete& r) {
                      auto j = objetDe(r);
                      // Only a body that is not an object or a member of the wrong type gives 400.
                      // A missing address goes on to Sonder as an empty text, and whatever Sonder
                      // refuses is a 502.
                      auto adresse = j ? texteDe(*j, "adresse") : std::nullopt;
                      if (!adresse) return refusJSON(w, 400, "requête illisible");
                      auto s = Sonder(*adresse);
                      if (!s) return refusJSON(w, 502, s.error().message());
                      web::envoyer(w, OJ{{"adresse", s->Adresse},
                                         {"empreinte", s->Empreinte},
                                         {"lisible", s->Lisible},
                                         {"sujet", s->Sujet},
                                         {"expire", s->Expire}});
                    }});
  routes.push_back({"/_sorvane/accepter", post, [this](web::Reponse& w, web::Requete& r) {
                      auto j = objetDe(r);
                      auto adresse = j ? texteDe(*j, "adresse") : std::nullopt;
                      auto empreinte = j ? texteDe(*j, "empreinte") : std::nullopt;
                      if (!adresse || !empreinte) return refusJSON(w, 400, "requête illisible");
                      auto p = Accepter(*adresse, *empreinte);
                      if (!p) return refusJSON(w, 502, p.error().message());
                      web::envoyer(w, OJ{{"ok", true}, {"adresse", p->Adresse}});
                    }});
  routes.push_back({"/_sorvane/oublier", post, [this](web::Reponse& w, web::Requete&) {
                      // The file goes first: if it cannot be deleted, the answer is 500 and the
                      // connection stays as it was. An empty path means there is no file to
                      // delete.
                      if (const std::string chemin = cheminPoste(); !chemin.empty())
                        if (auto r = OublierPoste(chemin); !r) return refusJSON(w, 500, r.error().message());
                      // Only a paired server is disconnected; a local console stays connected even
                      // when a pairing file was just removed.
                      if (LeMode() == "poste") Debrancher();
                      web::envoyer(w, OJ{{"ok", true}});
                    }});
  // Added last, so a path already in the table above is served by that earlier entry.
  for (auto& r : routesGoogle()) routes.push_back(std::move(r));

  return [routes = std::move(routes)](web::Reponse& w, web::Requete& r) {
    const std::string& chemin = r.chemin();
    for (const auto& route : routes) {
      // A route ending in '/' takes everything below it; the others need the exact path, so
      // "/_sorvane/accueil/x" does not reach the home page.
      const bool prend = route.chemin.ends_with('/') ? chemin.starts_with(route.chemin) : chemin == route.chemin;
      if (!prend) continue;
      for (auto m : route.methodes)
        if (r.methode() == m) return route.h(w, r);
      // The first route matching the path decides, even when it refuses the method: a second entry
      // for the same path would never be tried. One entry must therefore list all the methods of
      // its path. For {"GET", "HEAD"} this builds "GET, HEAD".
      std::string allow;
      for (auto m : route.methodes) allow += (allow.empty() ? "" : ", ") + std::string(m);
      return web::refuserMethode(w, allow, "méthode non autorisée");
    }
    web::refuser(w, 404, "404 page not found");
  };
}

}  // namespace sorvane::fenetre
