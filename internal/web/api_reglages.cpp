// The screens apart from daily work: the settings in force, the backup of the
// index, the about page and the per-account console preferences.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/version.hpp>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "comptes/comptes.h"
#include "erreur/erreur.h"
#include "rules/rules.h"
#include "scan/scan.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/reglages.h"
#include "web/web.h"

namespace sorvane::web {

namespace {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

// Largest request bodies, in bytes, handed to route() below. A longer body reaches the handler
// with tropLong set, and the handler refuses it before parsing.
constexpr std::size_t kCorpsSauvegarde = 4096;
constexpr std::size_t kCorpsPreference = 32768;
// Keys one account may hold. PoserPreference receives it and answers false when a new key would
// exceed it.
constexpr int kPreferencesMax = 64;
constexpr std::string_view kReserve = "réservé à l'administrateur";
constexpr std::string_view kPreferenceRefusee = "préférence refusée";

// Refusal as a JSON object with an "erreur" key, whereas refuser() answers in plain text. The
// backup route uses this one for problems with the path or the copy, and plain text for rights and
// unreadable bodies.
void refuserJSON(Reponse& w, unsigned statut, std::string_view message) {
  envoyerCode(w, statut, OJ{{"erreur", message}});
}

// ---- Settings

OJ politiqueJSON(const rules::Politique& p) {
  // Natures kept for 0 years or less are left out. The others are copied to a vector because the
  // order wanted is that of the durations and labels, not that of the policy's keys.
  std::vector<std::pair<std::string, std::int64_t>> durees;
  for (const auto& [nature, ans] : p.Conservation)
    if (ans > 0) durees.emplace_back(rules::LibelleNature(nature), ans);
  std::sort(durees.begin(), durees.end(), [](const auto& a, const auto& b) {
    // Longest first, then by label. Durations of 30, 10 and 10 give the 30 first and the two 10s
    // in label order, so the output does not depend on the container.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  OJ liste = OJ::array();
  for (const auto& [libelle, ans] : durees) liste.push_back(OJ{{"nature", libelle}, {"ans", ans}});
  return OJ{{"nom", p.Nom},
            {"seuil", p.SeuilCertitude},
            {"ageMinimumJours", p.AgeMinimumJours},
            {"tailleMinimale", p.TailleMinimaleOctets},
            {"ibanSeulBloque", p.IBANSeulBloque},
            {"durees", std::move(liste)}};
}

OJ dovJSON(serveur& srv) {
  const auto& d = srv.politique.Dov;
  // Stays null when the store cannot be read as well as when no run has been recorded; the rest of
  // the section is sent either way.
  OJ derniere = nullptr;
  if (auto b = srv.s.DernierBilan(); b && *b) {
    std::vector<std::pair<std::string, int>> sources((*b)->Sources.begin(), (*b)->Sources.end());
    // Most frequent source first. The stable sort leaves equal counts in the order the report gave
    // them.
    std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    OJ liste = OJ::array();
    for (const auto& [source, n] : sources)
      liste.push_back(OJ{{"source", rules::LibelleSourceNature(source, 0)}, {"n", n}});
    // The cost is worked out from the tokens at 0.042 dollars per million: 5 000 000 tokens give
    // 0.21. The conversion to double comes first, so small runs keep their fraction.
    derniere = OJ{{"fin", (*b)->Fin},
                  {"fichiers", (*b)->Fichiers},
                  {"appels", (*b)->Appels},
                  {"jetons", (*b)->Jetons},
                  {"dollars", static_cast<double>((*b)->Jetons) * 0.042 / 1'000'000},
                  {"plafondAtteint", (*b)->Plafond},
                  {"sources", std::move(liste)}};
  }
  return OJ{{"derniere", std::move(derniere)},
            {"plafondDollars", d.PlafondDollars},
            {"horizonJours", d.HorizonJours},
            {"extrait", d.ExtraitCaracteres},
            {"parDossier", d.ParDossier}};
}

OJ destinationsJSON(serveur& srv) {
  // The map sorts the destinations by path and holds each path once. try_emplace leaves an
  // existing entry alone, so a destination also named in the policy keeps its support and delay.
  std::map<std::string, rules::Destination> toutes(srv.politique.Destinations.begin(),
                                                   srv.politique.Destinations.end());
  if (auto d = srv.laDestination(); !d.empty()) toutes.try_emplace(d);  // listed once, without support nor delay
  OJ liste = OJ::array();
  for (const auto& [chemin, d] : toutes) {
    OJ x{{"chemin", chemin}};
    // An empty support or delay is left out of the object instead of being sent as an empty
    // string.
    if (!d.Support.empty()) x["support"] = d.Support;
    if (!d.Delai.empty()) x["delai"] = d.Delai;
    liste.push_back(std::move(x));
  }
  return liste;
}

OJ cloisonnementJSON(const comptes::Cloisonnement& c) {
  OJ liste = OJ::array();
  for (const auto& cat : comptes::Categories()) {
    OJ roles = OJ::array();
    // The administrator is listed for every category without asking the policy; the other roles
    // appear only where it opens the category to them.
    for (const auto& role : comptes::Roles())
      if (role == "admin" || c.Ouvre(role, cat)) roles.push_back(role);
    liste.push_back(OJ{{"categorie", comptes::LibelleCategorie(cat)}, {"roles", std::move(roles)}});
  }
  return liste;
}

// An error from the store becomes an empty path, which the settings page treats as unknown: no
// size, no date and no proposed backup.
std::string cheminIndex(const store::Store& s) {
  auto c = s.Chemin();
  return c ? *c : std::string();
}

void apiParametres(serveur& srv, Reponse& w, Requete& r) {
  // The role is checked before anything is read. Read-only mode is not tested here, since an
  // administrator may consult the settings in that mode.
  if (!administre(srv.lecteurDe(r))) return refuser(w, 403, kReserve);
  const cout::Politique c = srv.leCout();
  std::string racine = srv.laRacine();
  // Without a configured root, the root of the last recorded analysis is shown; failing that, it
  // stays empty.
  if (racine.empty())
    if (auto a = srv.s.DerniereAnalyseTrace()) racine = a->Racine;
  const std::string chemin = cheminIndex(srv.s);
  std::int64_t taille = 0, modifie = 0;
  struct stat st{};
  // If the index file cannot be examined, size and date stay at 0 and the page is still served.
  if (!chemin.empty() && ::stat(chemin.c_str(), &st) == 0) {
    taille = st.st_size;
    modifie = st.st_mtime;
  }
  OJ j;
  j["politique"] = politiqueJSON(srv.politique);
  j["dov"] = dovJSON(srv);
  j["racine"] = racine;
  j["destinations"] = destinationsJSON(srv);
  j["exclusions"] = srv.politique.DossiersExclus;
  j["cout"] = OJ{{"actuelNom", c.ActuelNom},     {"actuelToAn", c.ActuelToAn}, {"auVolume", c.ActuelFactureAuVolume},
                 {"archiveNom", c.ArchiveNom},   {"archiveToAn", c.ArchiveToAn}, {"memeDisque", c.MemeDisque}};
  j["cloisonnement"] = cloisonnementJSON(srv.cloison);
  j["index"] = OJ{{"chemin", chemin}, {"o", taille}, {"modifie", modifie}};
  j["sauvegarde"] = sauvegardeProposee(chemin, std::time(nullptr));
  j["lecture"] = srv.lecture;
  // The mail state shows a stored password as true or false, never its text.
  j["courrier"] = srv.etatCourrier(r);
  envoyer(w, j);
}

// ---- Backup

// Creates the missing folders of the path, owner-only; gives the system's error, 0 when done.
int creerDossiers(const fs::path& dossier) {
  // The path is rebuilt one component at a time from the root, because mkdir creates a single
  // level. For /a/b it tries /, /a, then /a/b; those already there answer EEXIST and are passed
  // over.
  fs::path courant;
  for (const auto& part : dossier) {
    courant /= part;
    if (::mkdir(courant.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is also what mkdir answers for an ordinary file, so the final target is checked. stat
  // follows links: a link to a folder is accepted, a file gives ENOTDIR.
  struct stat st{};
  if (::stat(dossier.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

void apiSauvegarder(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  if (!administre(l)) return refuser(w, 403, kReserve);
  // Tested after the role, so a reader who is not an administrator gets the same refusal whether
  // or not the console is read-only.
  if (srv.lecture) return refuser(w, 403, "Console en lecture seule");
  if (r.tropLong) return refuser(w, 400, "demande illisible");
  // With exceptions turned off, malformed text gives a discarded value, answered with a 400 like
  // any other unreadable body.
  auto corps = nlohmann::json::parse(r.corps(), nullptr, false);
  if (corps.is_discarded() || !corps.is_object()) return refuser(w, 400, "demande illisible");
  auto it = corps.find("destination");
  // A number or an object is an unreadable request. A missing or null destination goes on as an
  // empty one and gets the message about the full path instead.
  if (it != corps.end() && !it->is_null() && !it->is_string()) return refuser(w, 400, "demande illisible");
  const std::string destination(texte::rogner(it != corps.end() && it->is_string() ? it->get<std::string>() : ""));
  if (destination.empty() || destination.front() != '/') return refuserJSON(w, 400, "Chemin complet attendu");
  const std::string chemin = cheminSauvegarde(destination);

  struct stat st{};
  // lstat looks at the link itself, so even a link whose target does not exist counts as present.
  // Coming before creerDossiers, it also refuses without creating folders.
  if (::lstat(chemin.c_str(), &st) == 0) return refuserJSON(w, 409, "Fichier déjà présent");
  if (int e = creerDossiers(fs::path(chemin).parent_path()); e != 0)
    return refuserJSON(w, 400, "Dossier non créé : " + texteSysteme(e));

  // The copy holds password hashes and session keys: the file is ours, owner-only,
  // made here and nowhere else (a file or link planted meanwhile is refused), and
  // SQLite fills the empty file.
  const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Reached when something appeared at the path after the lstat above; the answer is the same as
    // if it had been there from the start.
    if (errno == EEXIST) return refuserJSON(w, 409, "Fichier déjà présent");
    return refuserJSON(w, 500, "création de la sauvegarde " + chemin + " : " + texteSysteme(errno));
  }
  ::close(fd);
  const auto debut = std::chrono::steady_clock::now();
  // The file created above is removed when the copy fails; left behind, it would make the next
  // attempt at the same path answer 409.
  if (auto fait = srv.s.Sauvegarder(chemin); !fait) {
    ::unlink(chemin.c_str());
    return refuserJSON(w, 500, fait.error().message());
  }
  const auto ecoule = std::chrono::steady_clock::now() - debut;
  std::int64_t taille = 0;
  // The copy is already complete here, so a failed stat only shows a size of zero and does not
  // turn the backup into an error.
  if (::stat(chemin.c_str(), &st) == 0) taille = st.st_size;
  const std::string lisible = scan::TailleLisible(taille);

  // The entry names the account, or "console" when the reader has none. The result of writing it
  // is ignored: the backup exists and is reported even if the journal refuses the line.
  model::EntreeJournal e;
  e.Quoi = "sauvegarde";
  e.Qui = l.compte.empty() ? std::string("console") : l.compte;
  e.Detail = lisible;
  e.Apres = chemin;
  (void)srv.s.Journaliser(e);

  envoyer(w, OJ{{"message", "Sauvegardé · " + lisible + " · " + dureeArrondie(ecoule)}, {"chemin", chemin}});
}

// ---- About

// The libraries the program is built with, their versions at build time and licences.
std::vector<Composant> composants() {
  // BOOST_VERSION packs three numbers into one: 123456 would read 1.234.56, from 123456 / 100000,
  // then 1234 % 1000, then 123456 % 100.
  std::vector<Composant> c = {
      {"Boost (Beast, Asio)", fmt::format("{}.{}.{}", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100),
       "BSL-1.0"},
      {"fmt", SORVANE_VERSION_FMT, "MIT"},
      {"libacl", SORVANE_VERSION_ACL, "LGPL-2.1-or-later"},
      {"libargon2", SORVANE_VERSION_ARGON2, "CC0-1.0 OR Apache-2.0"},
      {"libcurl", SORVANE_VERSION_CURL, "curl"},
      {"libzip", SORVANE_VERSION_ZIP, "BSD-3-Clause"},
      {"nlohmann-json", fmt::format("{}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                                    NLOHMANN_JSON_VERSION_PATCH),
       "MIT"},
      {"OpenSSL", SORVANE_VERSION_OPENSSL, "Apache-2.0"},
      {"RE2", SORVANE_VERSION_RE2, "BSD-3-Clause"},
      {"SQLite", SORVANE_VERSION_SQLITE, "domaine public"},
      {"utf8proc", SORVANE_VERSION_UTF8PROC, "MIT"},
      {"zlib", SORVANE_VERSION_ZLIB, "Zlib"},
      {"Geist, Geist Mono (polices)", "", "OFL-1.1"},
  };
  // The comparison is by bytes, so names with a capital come before those in lower case: SQLite
  // precedes fmt.
  std::sort(c.begin(), c.end(), [](const Composant& a, const Composant& b) { return a.nom < b.nom; });
  return c;
}

void apiAPropos(serveur& srv, Reponse& w, Requete&) {
  OJ liste = OJ::array();
  for (const auto& c : composants()) liste.push_back(OJ{{"nom", c.nom}, {"version", c.version}, {"licence", c.licence}});
  envoyer(w, OJ{{"version", srv.version},
                {"empreinte", empreinteBinaire()},
                {"go", "g++ " __VERSION__},
                {"editeur", "Talveno"},
                {"composants", std::move(liste)}});
}

// ---- Preferences

// The account the reader's preferences are kept under; none when they are not kept.
std::optional<std::int64_t> compteDesPreferences(const lecteur& l) {
  // Readers without an account of their own share the preferences kept under 0. An account whose
  // identifier is 0 gets none, so it cannot land in that shared set.
  if (l.mode == "jeton" || l.mode == "libre") return 0;
  if (l.mode == "compte" && l.id != 0) return l.id;
  return std::nullopt;
}

void apiPreferences(serveur& srv, Reponse& w, Requete& r) {
  const auto compte = compteDesPreferences(srv.lecteurDe(r));
  if (r.methode() == "GET") {
    nlohmann::json prefs = nlohmann::json::object();
    if (compte) {
      auto lues = srv.s.Preferences(*compte);
      if (!lues) return refuser(w, 500, lues.error().message());
      for (const auto& [cle, texte] : *lues) {
        auto v = nlohmann::json::parse(texte, nullptr, false);
        // One damaged text drops its own key only; the remaining preferences are still returned.
        if (!v.is_discarded()) prefs[cle] = std::move(v);
      }
    }
    // The "garde" flag tells the page whether a change would be kept. Without an account, reading
    // succeeds with an empty object while writing is refused below.
    return envoyer(w, OJ{{"preferences", std::move(prefs)}, {"garde", compte.has_value()}});
  }

  if (!compte) return refuser(w, 403, "préférences non gardées en démonstration");
  if (r.tropLong) return refuser(w, 400, kPreferenceRefusee);
  auto corps = nlohmann::json::parse(r.corps(), nullptr, false);
  if (corps.is_discarded() || !corps.is_object()) return refuser(w, 400, kPreferenceRefusee);
  auto cle = corps.find("cle");
  auto valeur = corps.find("valeur");
  // A missing "valeur" is refused, but a null one passes, since null is how a preference is
  // deleted.
  if (cle == corps.end() || !cle->is_string() || !clePreferenceValide(cle->get<std::string>()) || valeur == corps.end())
    return refuser(w, 400, kPreferenceRefusee);
  const std::string c = cle->get<std::string>();

  if (valeur->is_null()) {
    if (auto x = srv.s.OterPreference(*compte, c); !x) return refuser(w, 500, x.error().message());
  } else {
    // The value is stored as compact JSON text and parsed again on reading. The replace handler
    // keeps dump from throwing on invalid UTF-8.
    auto pose = srv.s.PoserPreference(*compte, c, valeur->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                      kPreferencesMax);
    // Two different failures: no result means the store failed, a false result means that the cap
    // on keys was reached.
    if (!pose) return refuser(w, 500, pose.error().message());
    if (!*pose) return refuser(w, 400, kPreferenceRefusee);
  }
  envoyer(w, OJ{{"ok", true}});
}

}  // namespace

// ---- Helpers shared with the tests

std::string cheminSauvegarde(std::string_view destination) {
  std::string chemin(destination);
  // Both separators count, so the dot in C:\b.d\x belongs to the folder and the name still
  // receives its .db.
  const auto barre = chemin.find_last_of("/\\");
  // This view points into chemin, which the append below may reallocate: it must not be read after
  // that.
  const std::string_view dernier = std::string_view(chemin).substr(barre == std::string::npos ? 0 : barre + 1);
  const auto point = dernier.rfind('.');
  // The comparison ignores case, so x.DB is kept as it is, while x.db.old ends in another
  // extension and becomes x.db.old.db.
  const std::string ext = point == std::string_view::npos ? "" : texte::minuscules(dernier.substr(point));
  if (ext != ".db") chemin += ".db";
  return chemin;
}

std::string sauvegardeProposee(const std::string& index, std::time_t maintenant) {
  if (index.empty()) return "";
  // The proposal is a Sauvegardes folder beside the index. The name stops at the minute, so two
  // proposals within the same minute are identical.
  const fs::path dossier = fs::path(index).parent_path();
  return (dossier / "Sauvegardes" / ("sorvane-" + texte::dateLocale(maintenant, "%Y-%m-%d-%H%M") + ".db")).string();
}

std::string dureeArrondie(std::chrono::nanoseconds d) {
  constexpr std::int64_t dixieme = 100'000'000;
  // Adding half a step before the integer division rounds to the nearest tenth of a second: 349 ms
  // gives 300 ms, 62 460 ms gives 62.5 s, and 40 ms gives zero.
  const std::int64_t n = (d.count() + dixieme / 2) / dixieme * dixieme;
  return texte::duree(std::chrono::nanoseconds(n));
}

bool clePreferenceValide(std::string_view cle) {
  if (cle == "recherches") return true;
  constexpr std::string_view kColonnes = "colonnes.";
  // The limit of 40 includes the nine characters of the prefix, which leaves 1 to 31 letters. The
  // bare prefix is refused.
  if (!cle.starts_with(kColonnes) || cle.size() == kColonnes.size() || cle.size() > 40) return false;
  return std::all_of(cle.begin() + kColonnes.size(), cle.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string empreinteBinaire() {
  static std::once_flag une;
  static std::string empreinte;
  // The digest is computed on the first call and kept for the life of the process; simultaneous
  // callers wait for it. If the file cannot be opened or read, the result stays empty and is not
  // tried again.
  std::call_once(une, [] {
    // The running program itself, through the kernel's link: not a path anyone else chooses.
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // The program is read in blocks of 1 MiB, so its size does not decide how much memory is used.
    std::vector<unsigned char> tampon(1 << 20);
    while (ok) {
      const ssize_t n = ::read(fd, tampon.data(), tampon.size());
      // A read interrupted by a signal is repeated. End of file leaves the loop with ok still
      // true, while a real error clears it so that no partial digest is kept.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      ok = EVP_DigestUpdate(ctx.get(), tampon.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int lg = 0;
    if (ok && EVP_DigestFinal_ex(ctx.get(), md, &lg) == 1) empreinte = texte::hexa(md, lg);
  });
  return empreinte;
}

// Ties the four addresses to the handlers above, each with its body limit. methodes answers 405
// with an Allow header before the handler runs. The handlers keep a pointer to this serveur, which
// must outlive its routes.
void serveur::brancherReglages() {
  route("/api/parametres", kSansCorps, [this](Reponse& w, Requete& r) { apiParametres(*this, w, r); });
  route("/api/parametres/sauvegarder", kCorpsSauvegarde,
        methodes({"POST"}, "la sauvegarde demande un POST",
                 [this](Reponse& w, Requete& r) { apiSauvegarder(*this, w, r); }));
  route("/api/apropos", kSansCorps, [this](Reponse& w, Requete& r) { apiAPropos(*this, w, r); });
  route("/api/preferences", kCorpsPreference,
        methodes({"GET", "POST"}, "GET ou POST", [this](Reponse& w, Requete& r) { apiPreferences(*this, w, r); }));
}

}  // namespace sorvane::web
