#include "canon/samba.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "lecture/lecture.h"
#include "plateforme/systeme.h"

namespace sorvane::canon {

namespace {

// A text without its surrounding blanks.
std::string_view sansBlancs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A Samba parameter name in its comparable form: lower case, no blanks
// ("Usershare Path" and "usersharepath" are one parameter).
std::string cle(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '_') continue;
    r += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return r;
}

// True for Samba's boolean yes.
bool vrai(std::string_view v) {
  std::string c = cle(v);
  return c == "yes" || c == "true" || c == "1" || c == "on";
}

// Caps on what a Samba file may make us read: Samba's own for a usershare file,
// a generous one for a configuration file.
constexpr std::size_t kPlafondUsershare = 10 * 1024;
constexpr std::size_t kPlafondConf = 1 << 20;
// Includes followed one inside another at most.
constexpr int kProfondeurInclusions = 10;

// The whole content of a regular file opened once, never through a final link;
// nothing when it cannot be read or is larger than the cap.
std::optional<std::string> lireBorne(const std::string& chemin, std::size_t plafond) {
  auto fd = lecture::Ouvrir(chemin);
  if (!fd) return std::nullopt;
  std::string texte;
  char tampon[4096];
  for (;;) {
    ssize_t n = ::read(fd->fd(), tampon, sizeof tampon);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return texte;
    if (texte.size() + static_cast<std::size_t>(n) > plafond) return std::nullopt;
    texte.append(tampon, static_cast<std::size_t>(n));
  }
}

// The logical lines of a text: a line ending with "\" continues on the next,
// except a comment line, which ends where it ends (as Samba reads it).
std::vector<std::string> lignes(std::string_view texte) {
  std::vector<std::string> r;
  std::string courante;
  std::size_t i = 0;
  while (i < texte.size()) {
    std::size_t j = texte.find('\n', i);
    if (j == std::string_view::npos) j = texte.size();
    std::string_view l = texte.substr(i, j - i);
    i = j + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const std::string_view debut = sansBlancs(l);
    const bool commentaire = courante.empty() && !debut.empty() && (debut.front() == '#' || debut.front() == ';');
    if (!commentaire && !l.empty() && l.back() == '\\') {
      courante.append(l.substr(0, l.size() - 1));
      continue;
    }
    courante.append(l);
    r.push_back(std::move(courante));
    courante.clear();
  }
  if (!courante.empty()) r.push_back(std::move(courante));
  return r;
}

// The octal escapes of the mount table ("\040" for a space) decoded.
std::string desechapper(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      r += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      r += s[i];
    }
  }
  return r;
}

// True when `chemin` is `point` or lies below it.
bool sous(std::string_view chemin, std::string_view point) {
  if (point == "/") return chemin.starts_with('/');
  return chemin == point || (chemin.starts_with(point) && chemin.size() > point.size() && chemin[point.size()] == '/');
}

}  // namespace

const std::vector<std::string>& hotes() {
  static const std::vector<std::string> liste = [] {
    std::vector<std::string> r;
    auto h = plateforme::NomHote();
    if (!h || h->empty()) return r;
    r.push_back(*h);
    if (auto p = h->find('.'); p != std::string::npos && p > 0) r.push_back(h->substr(0, p));
    return r;
  }();
  return liste;
}

const std::vector<Partage>& partagesLocaux() {
  static std::mutex mu;
  static bool fait = false;
  static std::vector<Partage> liste;
  std::lock_guard verrou(mu);
  if (!fait) {
    fait = true;
    liste = partagesSamba("/etc/samba/smb.conf", "/var/lib/samba/usershares");
  }
  return liste;
}

namespace {

// One section of smb.conf as read so far.
struct Section {
  std::string nom, chemin;
  bool imprimante = false;
  bool disponible = true;
};

// The reading of one configuration and of the files it includes.
struct Lecture {
  const Inclusion& inclure;
  std::string* usershares;
  std::vector<Section> sections;
  std::map<std::string, std::size_t> parNom;  // a section seen again is the same section
  std::optional<std::size_t> courante;
  bool globale = false;

  void lire(std::string_view texte, int profondeur) {
    for (const auto& brute : lignes(texte)) {
      std::string_view l = sansBlancs(brute);
      if (l.empty() || l.front() == '#' || l.front() == ';') continue;
      if (l.front() == '[') {
        section(l);
        continue;
      }
      auto eg = l.find('=');
      if (eg == std::string_view::npos) continue;
      std::string k = cle(l.substr(0, eg));
      std::string_view v = sansBlancs(l.substr(eg + 1));
      if (k == "include") {
        // A path with substitutions names no single file; "registry" is no file.
        if (inclure && profondeur < kProfondeurInclusions && !v.empty() && v.find('%') == std::string_view::npos &&
            cle(v) != "registry")
          if (auto t = inclure(std::string(v))) lire(*t, profondeur + 1);
        continue;
      }
      if (globale) {
        if (k == "usersharepath" && usershares) *usershares = std::string(v);
        continue;
      }
      if (!courante) continue;
      Section& s = sections[*courante];
      if (k == "path" || k == "directory") s.chemin = std::string(v);
      else if (k == "printable" || k == "printok") s.imprimante = vrai(v);
      else if (k == "available") s.disponible = vrai(v);
    }
  }

  // Opens the section of a "[name]" line; a name met before reopens its section,
  // whose later values then win.
  void section(std::string_view l) {
    courante.reset();
    globale = false;
    auto f = l.find(']');
    if (f == std::string_view::npos) return;
    std::string nom(sansBlancs(l.substr(1, f - 1)));
    std::string c = cle(nom);
    globale = c == "global";
    // The home and printer sections are templates, not folders.
    if (globale || c == "homes" || c == "printers" || c == "print$") return;
    auto [it, neuf] = parNom.try_emplace(c, sections.size());
    if (neuf) sections.push_back({nom, "", false, true});
    courante = it->second;
  }
};

}  // namespace

std::vector<Partage> lireSmbConf(std::string_view texte, std::string* usershares, const Inclusion& inclure) {
  Lecture l{inclure, usershares, {}, {}, {}, false};
  l.lire(texte, 0);
  std::vector<Partage> r;
  for (auto& s : l.sections) {
    // A path with substitutions ("%U", "%S") names no single folder.
    if (s.imprimante || !s.disponible || s.chemin.empty() || s.chemin.find('%') != std::string::npos) continue;
    r.push_back({std::move(s.nom), std::move(s.chemin)});
  }
  return r;
}

std::optional<Partage> lireUsershare(std::string_view nomFichier, std::string_view texte) {
  Partage p{std::string(nomFichier), ""};
  for (const auto& brute : lignes(texte)) {
    std::string_view l = sansBlancs(brute);
    if (l.empty() || l.front() == '#') continue;
    auto eg = l.find('=');
    if (eg == std::string_view::npos) continue;
    std::string k = cle(l.substr(0, eg));
    std::string_view v = l.substr(eg + 1);
    if (k == "path") p.Chemin = std::string(v);
    else if (k == "sharename" && !v.empty()) p.Nom = std::string(v);
  }
  if (p.Chemin.empty() || p.Nom.empty()) return std::nullopt;
  return p;
}

std::vector<Partage> partagesSamba(const std::string& smbConf, const std::string& usersharesParDefaut) {
  auto texte = lireBorne(smbConf, kPlafondConf);
  if (!texte) return {};
  std::string dossier = usersharesParDefaut;
  std::vector<Partage> r =
      lireSmbConf(*texte, &dossier, [](const std::string& chemin) { return lireBorne(chemin, kPlafondConf); });
  std::vector<std::string> noms;
  if (DIR* d = ::opendir(dossier.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.empty() || n.front() == '.') continue;
      noms.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(noms.begin(), noms.end());
  for (const auto& n : noms) {
    auto t = lireBorne(dossier + "/" + n, kPlafondUsershare);
    if (!t) continue;
    if (auto u = lireUsershare(n, *t)) r.push_back(std::move(*u));
  }
  return r;
}

std::optional<std::string> uncDeMontage(std::string_view chemin, std::string_view mountinfo) {
  std::string point, racine, type, source;
  for (const auto& ligne : lignes(mountinfo)) {
    std::vector<std::string_view> champs;
    std::string_view l = ligne;
    while (!l.empty()) {
      auto e = l.find(' ');
      if (e != 0) champs.push_back(l.substr(0, e));
      if (e == std::string_view::npos) break;
      l.remove_prefix(e + 1);
    }
    auto tiret = std::find(champs.begin(), champs.end(), "-");
    if (champs.size() < 6 || tiret == champs.end() || champs.end() - tiret < 3) continue;
    std::string p = desechapper(champs[4]);
    // The longest mount point holding the path wins; a later mount covers an earlier one.
    if (!sous(chemin, p) || p.size() < point.size()) continue;
    point = p;
    racine = desechapper(champs[3]);
    type = std::string(*(tiret + 1));
    source = desechapper(*(tiret + 2));
  }
  if (point.empty() || (type != "cifs" && type != "smb3")) return std::nullopt;
  for (auto& c : source)
    if (c == '\\') c = '/';
  if (!source.starts_with("//")) return std::nullopt;
  while (source.size() > 2 && source.back() == '/') source.pop_back();
  std::string unc = source;
  if (racine != "/" && !racine.empty()) unc += racine;
  std::string_view reste = point == "/" ? chemin.substr(1) : chemin.substr(std::min(chemin.size(), point.size() + 1));
  if (!reste.empty()) {
    unc += '/';
    unc += reste;
  }
  return unc;
}

}  // namespace sorvane::canon
