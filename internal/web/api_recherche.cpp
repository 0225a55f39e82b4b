// The console's full-text search and its themes: a request becomes a search,
// what the reader's role may not see is kept out or masked, and the search
// index is brought up to date first (inline when small, else in the background
// while the page is told to retry).
#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "canon/canon.h"
#include "recherche/recherche.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/recherche.h"
#include "web/web.h"

namespace sorvane::web {

namespace {

using OJ = nlohmann::ordered_json;

// Up to this many files the search index is rebuilt while the request waits.
constexpr std::int64_t kReindexationEnLigne = 20000;
// Counted in bytes. apiRecherche cuts a longer query to this length and searches what remains,
// without an error.
constexpr std::size_t kRequeteMax = 200;

// An absent parameter and an empty one both come back as an empty string, so callers treat them
// alike.
std::string premier(const Requete& r, std::string_view cle) {
  auto v = r.parametre(cle);
  return v ? *v : std::string();
}

// A decimal integer, or none.
std::optional<std::int64_t> entier(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  // One leading sign is skipped here and applied on return. A sign with no digit after it is not a
  // number.
  std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    // The bound is tested before the multiplication, so v never passes 10^13 + 9 and cannot
    // overflow. Ten to the twelfth may take one more digit, and the digit after that gives none.
    if (s[i] < '0' || s[i] > '9' || v > 1'000'000'000'000LL) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

OJ periodeJSON(const recherche::Periode& p) {
  OJ j;
  if (!p.Texte.empty()) j["texte"] = p.Texte;
  j["de"] = p.De;
  j["a"] = p.A;
  if (p.Marge.count() != 0) j["marge"] = p.Marge.count();
  j["precision"] = p.Precision;
  return j;
}

// Serves both the empty answer and the full one. The "corrige" key is written only for a non-empty
// Corrige, so clearing that field is enough to hide a correction from the reader.
OJ requeteJSON(const std::vector<recherche::Mot>& mots, const std::vector<std::string>& ignores,
               const std::optional<recherche::Periode>& periode) {
  OJ liste = OJ::array();
  for (const auto& m : mots) {
    OJ x{{"tape", m.Tape}};
    if (!m.Corrige.empty()) x["corrige"] = m.Corrige;
    if (m.Prefixe) x["debut"] = true;
    liste.push_back(std::move(x));
  }
  OJ j{{"mots", std::move(liste)}};
  if (!ignores.empty()) j["ignores"] = ignores;
  if (periode) j["periode"] = periodeJSON(*periode);
  return j;
}

// The form under which two destinations are compared: trimmed, "\" as "/",
// cleaned; lower case only for the Windows forms, whose case does not count.
std::string normaliserDestination(std::string_view chemin) {
  std::string c(texte::rogner(chemin));
  // Tested on the path before its separators are rewritten, because the result decides whether
  // case is dropped below.
  const bool windows = canon::FormeWindows(c);
  std::replace(c.begin(), c.end(), '\\', '/');
  if (windows) c = texte::minuscules(c);
  return canon::Nettoyer(c);
}

bool memePlace(std::string_view a, std::string_view b) {
  return canon::Meme(a, b) || normaliserDestination(a) == normaliserDestination(b);
}

}  // namespace

// Reads AAAA, AAAA-MM or AAAA-MM-JJ as local time. Without fin the result is the first instant of
// that year, month or day; with fin it is the first instant after it, so "2024-02" gives 1
// February or 1 March 2024 at midnight.
std::optional<std::int64_t> lireDate(std::string_view texte, bool fin) {
  const std::string t(texte::rogner(texte));
  // Takes digits only, so a sign or a space inside a field makes the whole date unreadable.
  auto chiffres = [&](std::size_t debut, std::size_t n) -> std::optional<int> {
    if (debut + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = debut; i < debut + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  std::optional<int> an, mois, jour;
  if (t.size() == 10 && t[4] == '-' && t[7] == '-') {
    an = chiffres(0, 4), mois = chiffres(5, 2), jour = chiffres(8, 2);
    if (!an || !mois || !jour) return std::nullopt;
  } else if (t.size() == 7 && t[4] == '-') {
    an = chiffres(0, 4), mois = chiffres(5, 2);
    if (!an || !mois) return std::nullopt;
  } else if (t.size() == 4) {
    an = chiffres(0, 4);
    if (!an) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A missing month or day counts as 1. The day is only bounded by 31 here; the month's real
  // length is checked further down.
  const int m = mois.value_or(1), j = jour.value_or(1);
  if (m < 1 || m > 12 || j < 1 || j > 31) return std::nullopt;
  auto instant = [](int a, int m, int j) -> std::optional<std::int64_t> {
    std::tm tm{};
    tm.tm_year = a - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = j;
    // Lets the library decide whether summer time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t x = std::mktime(&tm);  // normalises the day or month past the end
    if (x == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(x);
  };
  {
    // A day the month does not have (2024-02-30) does not read.
    std::tm tm{};
    tm.tm_year = *an - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = j;
    // Noon keeps a clock change around midnight from moving the date, which would make a real day
    // look invalid.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    // mktime turns 2024-02-30 into 1 March, so the day no longer matches what was typed and the
    // date is refused.
    if (tm.tm_mday != j || tm.tm_mon != m - 1) return std::nullopt;
  }
  if (!fin) return instant(*an, m, j);
  // The end relies on mktime carrying over: 2023-12-31 asks for 32 December and 2023-12 for month
  // 13, and both give 1 January 2024. Stepping by calendar day, not by 86400 seconds, stays right
  // on days with a clock change.
  if (jour) return instant(*an, m, j + 1);
  if (mois) return instant(*an, m + 1, 1);
  return instant(*an + 1, 1, 1);
}

std::optional<std::pair<std::string, std::string>> destinationDe(
    const std::map<std::string, rules::Destination, std::less<>>& destinations, std::string_view chemin) {
  // An exact key wins. Only without one are the destinations compared one by one, and then the
  // first match in key order is returned.
  if (auto it = destinations.find(chemin); it != destinations.end())
    return std::pair{it->second.Support, it->second.Delai};
  for (const auto& [cle, d] : destinations) {
    // An archive may name the configured folder or its Sorvane subfolder: the key "/mnt/froid"
    // also answers for "/mnt/froid/Sorvane".
    const std::string sous = cle + (canon::FormeWindows(cle) ? "\\Sorvane" : "/Sorvane");
    if (memePlace(cle, chemin) || memePlace(sous, chemin)) return std::pair{d.Support, d.Delai};
  }
  return std::nullopt;
}

// None means the reader has no restriction. Otherwise Voir selects what the closing clause leaves
// out and Existence what it covers. NOT is put directly before the clause, so the clause must hold
// together as one SQL term.
std::optional<store::Portee> serveur::porteeRecherche(const Requete& r) {
  auto [clause, valeurs] = lecteurDe(r).vue.ClauseFermee();
  if (clause.empty()) return std::nullopt;
  store::Portee p;
  p.Voir.Sql = "NOT " + clause;
  p.Existence.Sql = clause;
  // Each condition contains the clause once, so both need the same values in the same order.
  for (const auto& v : valeurs) {
    p.Voir.Valeurs.emplace_back(v);
    p.Existence.Valeurs.emplace_back(v);
  }
  return p;
}

// True lets the caller search. On false the response is already written, an error or a 503, and
// the caller must return without adding to it.
bool serveur::indexPret(Reponse& w) {
  auto a = recherche::AJour(s);
  if (erreur(w, a)) return false;
  if (*a) return true;
  auto [enCours, derniere] = recherche::Construction(s);
  if (!enCours) {
    if (!derniere) {
      auto n = s.CouvertureFichiers();
      if (erreur(w, n)) return false;
      // The inline build is tried only when none is running and no last one is reported: 20000
      // files are indexed here, 20001 go to the background.
      if (n->first <= kReindexationEnLigne) {
        auto r = recherche::Reindexer(std::stop_token{}, s);
        return !erreur(w, r);
      }
    }
    recherche::Assurer(s);
  }
  OJ j{{"construction", true}};
  // Read again after Assurer, so that a build just started can already report its progress.
  if (auto p = recherche::Construction(s).first) {
    j["phase"] = p->Phase;
    j["fait"] = p->Fait;
    j["total"] = p->Total;
  }
  w.entetes().set(http::field::retry_after, "2");
  envoyerCode(w, 503, j);
  return false;
}

namespace {

// Parameters are checked before indexPret, so a bad one gets its 400 even while the index is being
// built, and an empty search never starts a build.
void apiRecherche(serveur& srv, Reponse& w, Requete& r) {
  std::string q = premier(r, "q");
  if (q.size() > kRequeteMax) q.resize(kRequeteMax);
  recherche::FiltresRecherche f;
  f.Theme = texte::rogner(premier(r, "theme"));
  f.Nature = texte::rogner(premier(r, "nature"));
  f.Proprietaire = texte::rogner(premier(r, "proprietaire"));
  f.Etat = premier(r, "etat");
  if (!f.Etat.empty() && f.Etat != "vivant" && f.Etat != "archive")
    return refuser(w, 400, "État invalide (vivant ou archive)");
  const std::string de = premier(r, "de"), a = premier(r, "a");
  // The upper bound is read with fin set: "a=2024" becomes the start of 2025, so that the whole
  // year is covered.
  for (auto [cle, valeur, fin] : {std::tuple{"de", &de, false}, std::tuple{"a", &a, true}}) {
    if (valeur->empty()) continue;
    auto t = lireDate(*valeur, fin);
    if (!t) return refuser(w, 400, std::string(cle) + " : AAAA, AAAA-MM ou AAAA-MM-JJ");
    (fin ? f.A : f.De) = *t;
  }
  // An unreadable page counts as 1 and the rest is clamped, which also keeps the value within an
  // int for Chercher.
  auto page = entier(premier(r, "page")).value_or(1);
  if (page < 1 || page > 1'000'000) page = page < 1 ? 1 : 1'000'000;

  // Used here only to recognise and echo an empty search; Chercher receives the text itself.
  const auto analyse = recherche::Analyser(q);
  if (analyse.Mots.empty() && !analyse.Periode && f.Theme.empty() && f.Nature.empty() && f.Proprietaire.empty() &&
      f.Etat.empty() && de.empty() && a.empty()) {
    envoyer(w, OJ{{"requete", requeteJSON(analyse.Mots, analyse.Ignores, analyse.Periode)},
                  {"lignes", OJ::array()},
                  {"total", 0},
                  {"page", 1},
                  {"parPage", recherche::kParPage},
                  {"pages", 0},
                  {"vide", true},
                  {"ms", 0}});
    return;
  }
  if (!srv.indexPret(w)) return;

  const auto portee = srv.porteeRecherche(r);
  auto res = recherche::Chercher(srv.s, q, portee, static_cast<int>(page), f);
  if (erreur(w, res)) return;
  // Themes are fetched only for hits shown in clear, archive records for masked hits too, since
  // their support and delay are still shown.
  std::vector<std::int64_t> visibles, archives;
  for (const auto& t : res->Trouves) {
    if (!t.Masque) visibles.push_back(t.ID);
    if (t.Etat == "archive") archives.push_back(t.ID);
  }
  auto themes = srv.s.ThemesDe(visibles);
  if (erreur(w, themes)) return;
  std::map<std::int64_t, store::Archivage> archivages;
  if (!archives.empty()) {
    auto x = srv.s.ArchivagesDe(archives);
    if (erreur(w, x)) return;
    archivages = std::move(*x);
  }

  // A reference into the result: corrections cleared after the loop also vanish from the request
  // echoed in the answer.
  auto& mots = res->Requete.Mots;
  // A search by filters alone has nothing to rank, so its lines carry neither relevance nor
  // matched words.
  const bool classe = !mots.empty() || res->Requete.Periode.has_value();
  std::vector<bool> vu(mots.size(), false);
  const cout::Politique cout = srv.leCout();
  OJ lignes = OJ::array();
  for (const auto& t : res->Trouves) {
    std::string nom = t.Nom, dossier = t.Dossier, proprietaire = t.Proprietaire;
    std::string ext = t.Extension.starts_with('.') ? t.Extension.substr(1) : t.Extension;
    // masquer works on a temporary record, whose name, folder and owner then replace the real
    // ones. Themes, name date, date source and archive location are left out separately below, so
    // a new field that reveals content needs its own test of Masque.
    if (t.Masque) {
      model::Fichier m;
      m.ID = t.ID;
      m.Nom = t.Nom;
      m.Chemin = t.Dossier + "/" + t.Nom;
      m.Dossier = t.Dossier;
      m.Etiquette = t.Etiquette;
      m.MotifsSensibles = store::ListeJson(t.Motifs);
      m.Proprietaire = t.Proprietaire;
      if (srv.masquer(r, m).empty()) {
        // Closed by the search's own clause all the same: masked without a category.
        m.Nom = "Document protégé";
        m.Dossier = srv.premierNiveau(t.Dossier);
        m.Proprietaire.clear();
      }
      nom = m.Nom, dossier = m.Dossier, proprietaire = m.Proprietaire;
      ext.clear();
    }
    OJ j{{"id", t.ID}};
    if (t.Masque) j["masque"] = true;
    j["nom"] = nom;
    j["dossier"] = dossier;
    j["ext"] = ext;
    j["taille"] = t.Taille;
    j["modifie"] = t.Modifie;
    if (!t.Masque && t.NomDe != 0) j["dateNom"] = OJ{{"de", t.NomDe}, {"a", t.NomA}, {"precision", t.NomPrec}};
    j["nature"] = t.Etiquette;
    j["etat"] = t.Etat == "archive" ? "archive" : "vivant";
    if (!proprietaire.empty()) j["proprietaire"] = proprietaire;
    if (t.Sensible) j["sensible"] = true;
    if (!t.Masque)
      if (auto it = themes->find(t.ID); it != themes->end() && !it->second.empty()) j["themes"] = it->second;
    if (classe) {
      j["pertinence"] = recherche::Pertinence(t);
      OJ trouve = OJ::array();
      for (std::size_t i = 0; i < mots.size(); ++i) {
        // Champs holds one mask per word, in the order of mots. A missing entry counts as not
        // found.
        const int masque = i < t.Champs.size() ? t.Champs[i] : 0;
        if (masque == 0) continue;
        vu[i] = true;
        OJ x{{"mot", mots[i].Tape}, {"dans", recherche::Champs(masque)}};
        if (!mots[i].Corrige.empty()) x["pour"] = mots[i].Corrige;
        trouve.push_back(std::move(x));
      }
      if (!trouve.empty()) j["trouve"] = std::move(trouve);
    }
    if (t.Periode == 1) j["periode"] = "proche";
    if (t.Periode == 2) j["periode"] = "dedans";
    if (!t.Masque && !t.DatePar.empty()) j["datePar"] = t.DatePar;
    if (t.Etat == "archive") {
      // An archived hit without a record gets an empty one, so "depuis" is left out and the
      // defaults below apply unless a destination matches.
      const store::Archivage arch = archivages.count(t.ID) ? archivages[t.ID] : store::Archivage{};
      std::string support = cout.ArchiveNom, delai = "non renseigné";
      bool connu = false;
      // Support and delay are replaced independently: a destination with only a support keeps "non
      // renseigné", and delaiConnu stays false.
      if (auto d = destinationDe(srv.politique.Destinations, arch.Destination)) {
        if (!d->first.empty()) support = d->first;
        if (!d->second.empty()) delai = d->second, connu = true;
      }
      OJ x;
      if (arch.Quand != 0) x["depuis"] = arch.Quand;
      x["lot"] = arch.Lot;
      x["destination"] = arch.Destination;
      if (!t.Masque) x["emplacement"] = arch.Apres;
      x["support"] = support;
      x["delai"] = delai;
      x["delaiConnu"] = connu;
      j["archive"] = std::move(x);
    }
    lignes.push_back(std::move(j));
  }
  // A correction no hit of the page shows would tell a scoped reader that the
  // word exists in files closed to it.
  if (portee)
    for (std::size_t i = 0; i < mots.size(); ++i)
      if (!vu[i]) mots[i].Corrige.clear();

  // Pages are rounded up: no hit gives 0, and one hit beyond a full page adds a page.
  envoyer(w, OJ{{"requete", requeteJSON(mots, res->Requete.Ignores, res->Requete.Periode)},
                {"mode", res->Mode},
                {"lignes", std::move(lignes)},
                {"total", res->Total},
                {"page", page},
                {"parPage", recherche::kParPage},
                {"pages", (res->Total + recherche::kParPage - 1) / recherche::kParPage},
                {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(res->Duree).count()}});
}

void apiThemes(serveur& srv, Reponse& w, Requete& r) {
  auto limite = entier(premier(r, "limite")).value_or(0);
  // Out of range falls back to 100 instead of the nearest bound: 500 is kept, 501 gives 100.
  if (limite < 1 || limite > 500) limite = 100;
  if (!srv.indexPret(w)) return;
  const auto portee = srv.porteeRecherche(r);
  // A null scope means no restriction; otherwise the pointer refers to the local portee, which
  // outlives the call.
  auto t = srv.s.ThemesPrincipaux(static_cast<int>(limite), portee ? &*portee : nullptr);
  if (erreur(w, t)) return;
  OJ liste = OJ::array();
  for (const auto& x : t->first) liste.push_back(OJ(x));
  envoyer(w, OJ{{"themes", std::move(liste)}, {"total", t->second}});
}

}  // namespace

void serveur::brancherRecherche() {
  route("/api/recherche", kSansCorps, [this](Reponse& w, Requete& r) { apiRecherche(*this, w, r); });
  route("/api/themes", kSansCorps, [this](Reponse& w, Requete& r) { apiThemes(*this, w, r); });
}

}  // namespace sorvane::web
