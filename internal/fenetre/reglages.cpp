// The window's pure pieces: the hand-over content, the placement of windows,
// the per-user files and settings, the log, and the scripts run in the page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "fenetre/appli.h"
#include "plateforme/acces.h"
#include "texte/texte.h"
#include "web/embarque.h"

namespace sorvane::fenetre {

namespace {

// Quotes a text as a JSON string, which the scripts below insert as a JavaScript literal: a"b
// becomes "a\"b". Invalid UTF-8 is replaced instead of throwing.
std::string json(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// An empty path gives "{}", which DecoderMessage reads back as an empty string.
std::string EncoderMessage(const std::string& chemin) {
  nlohmann::json j = nlohmann::json::object();
  if (!chemin.empty()) j["chemin"] = chemin;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Empty, oversized or malformed content, a root that is not an object and a path that is not a
// string all give "", the same answer as a message without a path. Parsing is asked not to throw;
// its failure value is not an object.
std::string DecoderMessage(std::string_view contenu) {
  if (contenu.empty() || contenu.size() > kMessageMax) return "";
  auto j = nlohmann::json::parse(contenu, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("chemin");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- Placement

Rect Placer(Rect travail, int dpi, bool principale) {
  if (dpi <= 0) dpi = 96;
  // Sizes are given for 96 dpi and multiplied before dividing, to keep the precision. At 144 dpi
  // the main window wants 2220 by 1410; in a 1920 by 1040 work area the 94 % limit brings it to
  // 1804 by 977.
  const int l = (principale ? 1480 : 1120) * dpi / 96, h = (principale ? 940 : 860) * dpi / 96;
  Rect r;
  r.l = std::min(l, travail.l * 94 / 100);
  r.h = std::min(h, travail.h * 94 / 100);
  // Other windows are shifted from the centre, by 48 pixels at 144 dpi, so they do not sit exactly
  // over the main one.
  const int decalage = principale ? 0 : 32 * dpi / 96;
  r.x = travail.x + (travail.l - r.l) / 2 + decalage;
  r.y = travail.y + (travail.h - r.h) / 2 + decalage;
  return r;
}

Rect TailleMinimale(int dpi) {
  if (dpi <= 0) dpi = 96;
  // Only the size is meaningful, x and y stay 0. At 144 dpi it is 1440 by 900.
  return Rect{0, 0, 960 * dpi / 96, 600 * dpi / 96};
}

// ---- Per-user files and settings

std::string DossierUtilisateur() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::string(cache) + "/sorvane";
  const char* maison = std::getenv("HOME");
  return std::string(maison && *maison ? maison : "/tmp") + "/.cache/sorvane";
}

// Exactly "1" turns the tools on; null, "true" or "01" do not.
bool OutilsActifs(const char* valeur) { return valeur && std::string_view(valeur) == "1"; }
bool OutilsActifs() { return OutilsActifs(std::getenv("SORVANE_OUTILS")); }

std::string PortEssai(const std::string& dossier) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a symbolic
  // link.
  plateforme::Descripteur fd(::open((dossier + "/essai.port").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valide()) return "";
  char tampon[64];
  ssize_t n = ::read(fd.fd(), tampon, sizeof tampon);
  // A full buffer may hold only the start of the file, so it is refused rather than read as a
  // shortened value.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof tampon)) return "";
  std::string_view t = texte::rogner(std::string_view(tampon, static_cast<std::size_t>(n)));
  if (t.empty() || t.size() > 5) return "";
  for (char c : t)
    if (c < '0' || c > '9') return "";
  // At most five digits reach this point, so stoi cannot overflow; "65536" is still too large for
  // a port.
  if (std::stoi(std::string(t)) > 65535) return "";
  return std::string(t);
}

void journalDans(const std::string& dossier, const std::string& message) {
  // Logging is best effort: failures are dropped silently. mkdir makes one level only, so the
  // parent folder must exist.
  if (::mkdir(dossier.c_str(), 0700) != 0 && errno != EEXIST) return;
  plateforme::Descripteur fd(
      ::open((dossier + "/fenetre.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valide()) return;
  // The line is completed first and handed over in one write, which O_APPEND places at the end of
  // the file.
  std::string ligne = texte::dateLocale(std::time(nullptr), "%Y-%m-%d %H:%M:%S") + "  " + message + "\n";
  (void)!::write(fd.fd(), ligne.data(), ligne.size());
}

void journal(const std::string& message) { journalDans(DossierUtilisateur(), message); }

// ---- Scripts

std::string ScriptPont(const Mode& mode) {
  // pont.js is one function expression taking whether the folder picker is offered.
  const web::Embarque* f = FichierPages("pont.js");
  // If the page is absent, an empty function takes its place so that the call added below is still
  // a valid script.
  std::string s = f ? std::string(reinterpret_cast<const char*>(f->octets), f->taille) : std::string("(function () {})");
  while (!s.empty() && (s.back() == '\n' || s.back() == ';')) s.pop_back();
  // The trailing semicolons had to go first: the arguments must follow the function expression
  // directly, as in "(function () {})(true);".
  return s + (mode == "local" ? "(true);\n" : "(false);\n");
}

std::string ReponseDossier(const std::string& id, const std::string& chemin) {
  return "window.__sorvane && window.__sorvane.dossierChoisi(" + json(id) + ", " + json(chemin) + ")";
}

std::string ScriptFermeture(const std::string& operation) {
  nlohmann::json info = {{"operation", operation}};
  // The page closes itself when its object is there; otherwise the script posts the background
  // request straight to the window's channel.
  return "if (window.__sorvane) window.__sorvane.fermer(" +
         info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "); else window.webkit.messageHandlers." + std::string(kCanal) +
         ".postMessage(JSON.stringify({\"fermer\": \"arriere-plan\"}))";
}

std::string ScriptChemin(const std::string& chemin) {
  // For "/#/a" this is "#/a". On the root page changing the hash is enough and avoids a reload;
  // elsewhere the full internal URL is loaded.
  const std::string diese = chemin.substr(chemin.find('#'));
  return "if (location.pathname === \"/\") location.hash = " + json(diese) + "; else location.href = " +
         json(OrigineInterne() + chemin) + ";";
}

std::string DepartDossier(std::string_view texte) {
  std::string_view t = texte::rogner(texte);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string s(t);
  if (s.empty()) return "";
  // A Unix path loses its trailing slashes, but "/" itself stays.
  if (s[0] == '/') {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  // "C:" alone becomes "C:\". Beyond that, only a drive followed by a separator or a "\\" network
  // path is accepted, so "C:data" gives "".
  if (s.size() == 2 && s[1] == ':') s += '\\';
  if (!s.starts_with("\\\\") && (s.size() < 3 || s[1] != ':' || (s[2] != '\\' && s[2] != '/'))) return "";
  // Slashes are converted before the trimming, so "C:/Data/" ends as "C:\Data" while the root
  // "C:\" keeps its backslash.
  for (char& c : s)
    if (c == '/') c = '\\';
  while (s.size() >= 4 && s.back() == '\\' && !s.ends_with(":\\")) s.pop_back();
  return s;
}

}  // namespace sorvane::fenetre
