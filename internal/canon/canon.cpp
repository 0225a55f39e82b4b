#include "canon/canon.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utf8proc.h>

#include "canon/samba.h"
#include "erreur/erreur.h"
#include "plateforme/plateforme.h"

namespace sorvane::canon {

namespace {

// Magic numbers of the SMB client file systems (statfs f_type).
constexpr long kMagieCifs = 0xFF534D42;
constexpr long kMagieSmb2 = 0xFE534D42;

// The parts of a path between separators, empty parts and "." left out.
std::vector<std::string_view> composants(std::string_view chemin, char sep) {
  std::vector<std::string_view> r;
  std::size_t i = 0;
  while (i <= chemin.size()) {
    std::size_t j = chemin.find(sep, i);
    if (j == std::string_view::npos) j = chemin.size();
    std::string_view p = chemin.substr(i, j - i);
    i = j + 1;
    if (!p.empty() && p != ".") r.push_back(p);
  }
  return r;
}

// Parts joined with a separator.
std::string joindre(const std::vector<std::string_view>& parts, char sep) {
  std::string r;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) r += sep;
    r += parts[k];
  }
  return r;
}

// The current directory, or nothing when it cannot be read.
std::optional<std::string> repertoireCourant() {
  std::string tampon(PATH_MAX, '\0');
  if (!::getcwd(tampon.data(), tampon.size())) return std::nullopt;
  tampon.resize(std::char_traits<char>::length(tampon.c_str()));
  return tampon;
}

// Full Unicode case folding; invalid UTF-8 folds its ASCII letters only.
std::string replier(std::string_view s) {
  utf8proc_uint8_t* sortie = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &sortie, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  if (n < 0) {
    std::string r(s);
    for (auto& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  }
  std::string r(reinterpret_cast<char*>(sortie), static_cast<std::size_t>(n));
  std::free(sortie);
  return r;
}

// True when two texts are equal without regard to case.
bool egauxSansCasse(std::string_view a, std::string_view b) { return replier(a) == replier(b); }

// The whole content of a small system file, empty when it cannot be read.
std::string lireFichier(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The final path of an existing file or folder: links resolved, and a folder
// reached through an SMB mount of one of this machine's own shares mapped back
// to the local folder that share publishes.
Resultat<std::string> resoudre(const std::string& chemin) {
  char* r = ::realpath(chemin.c_str(), nullptr);
  if (!r) return echecSysteme(errno, "realpath " + chemin);
  std::string final(r);
  std::free(r);
  struct statfs sf {};
  if (::statfs(final.c_str(), &sf) == 0 &&
      (static_cast<long>(sf.f_type) == kMagieCifs || static_cast<long>(sf.f_type) == kMagieSmb2)) {
    if (auto unc = uncDeMontage(final, lireFichier("/proc/self/mountinfo")))
      if (auto local = VersLocal(*unc, hotes(), partagesLocaux())) return *local;
  }
  return final;
}

}  // namespace

std::string Nettoyer(std::string_view chemin) {
  if (chemin.empty()) return ".";
  const bool racine = chemin.front() == '/';
  std::vector<std::string_view> parts;
  for (auto p : composants(chemin, '/')) {
    if (p != "..")
      parts.push_back(p);
    else if (!parts.empty() && parts.back() != "..")
      parts.pop_back();
    else if (!racine)
      parts.push_back(p);
  }
  std::string r = racine ? "/" : "";
  r += joindre(parts, '/');
  return r.empty() ? "." : r;
}

std::string Canonique(std::string_view chemin) {
  if (chemin.empty()) return {};
  // "/" repeated and "." folded, ".." kept: a ".." after a link names the parent
  // of the link's target, as the system opens it, never the folder beside the link.
  std::string absolu;
  if (chemin.front() != '/') {
    auto cwd = repertoireCourant();
    if (!cwd) return Nettoyer(chemin);
    absolu = *cwd;
  }
  for (auto p : composants(chemin, '/')) {
    absolu += '/';
    absolu += p;
  }
  if (absolu.empty()) absolu = "/";

  // The deepest ancestor that exists as written; the missing tail is kept.
  std::string courant = absolu;
  std::string reste;
  struct stat st {};
  // A part holding a NUL cannot be queried (the call would cut the path there).
  while (!plateforme::VerifierChemin(courant) || ::stat(courant.c_str(), &st) != 0) {
    std::size_t k = courant.rfind('/');
    std::string parent = k == 0 || k == std::string::npos ? "/" : courant.substr(0, k);
    if (parent == courant) return Nettoyer(absolu);
    std::string base = courant.substr(k + 1);
    reste = reste.empty() ? base : base + "/" + reste;
    courant = parent;
  }
  if (auto r = resoudre(courant); r && !r->empty())
    courant = *r;
  else
    courant = Nettoyer(courant);
  // Only in the missing tail, where no link can be, is ".." applied to the text.
  if (reste.empty()) return courant;
  return Nettoyer(courant + "/" + reste);
}

std::string Comparable(std::string_view chemin) {
  std::string c = Nettoyer(chemin);
  if (c.size() < 2) return c;
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

bool FormeWindows(std::string_view chemin) {
  if (chemin.starts_with("\\\\")) return true;
  return chemin.size() >= 2 && chemin[1] == ':' &&
         ((chemin[0] >= 'A' && chemin[0] <= 'Z') || (chemin[0] >= 'a' && chemin[0] <= 'z'));
}

bool Meme(std::string_view a, std::string_view b) { return Comparable(Canonique(a)) == Comparable(Canonique(b)); }

std::string NettoyerWindows(std::string_view chemin) {
  std::size_t racine = 0;
  std::size_t fixes = 0;  // steps that ".." cannot remove: the host of a UNC path
  if (chemin.starts_with("\\\\")) {
    racine = 2;
    fixes = 1;
  } else if (chemin.size() >= 2 && chemin[1] == ':') {
    racine = chemin.size() > 2 && chemin[2] == '\\' ? 3 : 2;
  }
  std::vector<std::string_view> gardes;
  for (auto p : composants(chemin.substr(racine), '\\')) {
    if (p != "..")
      gardes.push_back(p);
    else if (gardes.size() > fixes)
      gardes.pop_back();
  }
  return std::string(chemin.substr(0, racine)) + joindre(gardes, '\\');
}

std::string CheminLong(std::string_view chemin) {
  if (chemin.starts_with("\\\\?\\") || chemin.starts_with("\\\\.\\")) return std::string(chemin);
  std::string s(chemin);
  for (auto& c : s)
    if (c == '/') c = '\\';
  if (s.starts_with("\\\\")) return "\\\\?\\UNC\\" + NettoyerWindows(s).substr(2);
  if (s.size() > 2 && s[1] == ':' && s[2] == '\\') return "\\\\?\\" + NettoyerWindows(s);
  return std::string(chemin);
}

std::string SansPrefixeLong(std::string_view chemin) {
  if (chemin.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(chemin.substr(8));
  if (chemin.starts_with("\\\\?\\")) return std::string(chemin.substr(4));
  return std::string(chemin);
}

std::optional<std::string> VersLocal(std::string_view chemin, const std::vector<std::string>& hotes,
                                     const std::vector<Partage>& partages) {
  std::string s(chemin);
  for (auto& c : s)
    if (c == '\\') c = '/';
  if (!s.starts_with("//")) return std::nullopt;
  std::string_view corps = std::string_view(s).substr(2);
  std::size_t a = corps.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view hote = corps.substr(0, a);
  std::string_view suite = corps.substr(a + 1);
  std::size_t b = suite.find('/');
  std::string_view nom = suite.substr(0, b);
  std::string_view reste = b == std::string_view::npos ? std::string_view{} : suite.substr(b + 1);

  std::vector<std::string_view> candidats = {"localhost", "127.0.0.1", "."};
  for (const auto& h : hotes) candidats.push_back(h);
  for (auto c : candidats) {
    if (c.empty() || !egauxSansCasse(c, hote)) continue;
    for (const auto& p : partages) {
      if (p.Chemin.empty() || !egauxSansCasse(p.Nom, nom)) continue;
      if (reste.empty()) return p.Chemin;
      std::string base = p.Chemin;
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base + "/" + std::string(reste);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sorvane::canon
