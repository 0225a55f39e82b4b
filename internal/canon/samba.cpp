#include "canon/samba.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>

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

// The whole content of a small file, empty when it cannot be read.
std::string lire(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The logical lines of a text: a line ending with "\" continues on the next.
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
    if (!l.empty() && l.back() == '\\') {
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

std::vector<Partage> lireSmbConf(std::string_view texte, std::string* usershares) {
  struct Section {
    std::string nom, chemin;
    bool imprimante = false;
    bool disponible = true;
  };
  std::vector<Section> sections;
  Section* courante = nullptr;
  bool globale = false;
  for (const auto& brute : lignes(texte)) {
    std::string_view l = sansBlancs(brute);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      auto f = l.find(']');
      if (f == std::string_view::npos) {
        courante = nullptr;
        globale = false;
        continue;
      }
      std::string nom(sansBlancs(l.substr(1, f - 1)));
      std::string c = cle(nom);
      globale = c == "global";
      courante = nullptr;
      // The home and printer sections are templates, not folders.
      if (globale || c == "homes" || c == "printers" || c == "print$") continue;
      sections.push_back({nom, "", false, true});
      courante = &sections.back();
      continue;
    }
    auto eg = l.find('=');
    if (eg == std::string_view::npos) continue;
    std::string k = cle(l.substr(0, eg));
    std::string_view v = sansBlancs(l.substr(eg + 1));
    if (globale) {
      if (k == "usersharepath" && usershares) *usershares = std::string(v);
      continue;
    }
    if (!courante) continue;
    if (k == "path" || k == "directory") courante->chemin = std::string(v);
    else if (k == "printable" || k == "printok") courante->imprimante = vrai(v);
    else if (k == "available") courante->disponible = vrai(v);
  }
  std::vector<Partage> r;
  for (auto& s : sections) {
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
  struct stat st {};
  if (::stat(smbConf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string dossier = usersharesParDefaut;
  std::vector<Partage> r = lireSmbConf(lire(smbConf), &dossier);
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
    std::string p = dossier + "/" + n;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto u = lireUsershare(n, lire(p))) r.push_back(std::move(*u));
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
