// Share and destination tests, the wording of file-system failures and the
// folder browser.
#include "installation/verification.h"

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "canon/canon.h"
#include "lecture/lecture.h"
#include "plateforme/plateforme.h"
#include "texte/texte.h"

namespace sorvane::installation {

namespace crochets {
// Checks whether a share can be listed and read and whether a destination can be written, words an
// errno in French, and lists folders for a browser. Typed paths go through Normaliser first;
// lister and statut then work on the result. TesterPartage hands the names of one listing to
// candidatsLecture and tries the candidates through lireUnOctet until one reads. testerDestination
// compares the two paths, measures the nearest existing ancestor, and calls essaiEcriture when a
// real write is wanted. Both tests report failures as text in their record instead of returning an
// error. The two hooks here are global and read without a lock, so they must not change while a
// test runs.
std::function<Resultat<void>(const std::string&, const std::string&)> lecture;
std::function<void(const std::string&)> avantNettoyage;
}  // namespace crochets

namespace {

// One cap for the share's own files and those of its folders together; it bounds the opens
// TesterPartage makes on a large share.
constexpr std::size_t kMaxEchantillon = 10;
// Applied after sorting, so a longer listing keeps its first names in lower-case order, not
// whichever the disk returned first.
constexpr std::size_t kMaxListe = 1000;

// Kept in lower case because callers lower the name before looking it up. "$recycle.bin" matters
// to candidatsLecture, which has no general test for "$".
constexpr std::array kDossiersSysteme{"appdata",      "windows",       "recovery",
                                      "programdata",  "$recycle.bin",  "program files",
                                      "program files (x86)", "system volume information"};
// Finding one of these sets Systeme and nothing else. "users" is not in the list above, so such a
// folder flags the share yet is still shown and sampled.
constexpr std::array kRacineSysteme{"windows", "program files", "programdata", "users"};
// Matched on the name alone, whatever the type: a folder called PAGEFILE.SYS is hidden too.
constexpr std::array kFichiersSysteme{"pagefile.sys", "hiberfil.sys", "swapfile.sys", "dumpstack.log",
                                      "dumpstack.log.tmp"};

// An exact, case-sensitive search; the caller folds the case. Comparing with a std::string
// compares the text, not the pointers held in the array.
template <class T>
bool dans(const T& ensemble, const std::string& nom) {
  return std::find(ensemble.begin(), ensemble.end(), nom) != ensemble.end();
}

// The slash test serves the root: "/" and "srv" give "/srv", not "//srv".
std::string joindre(const std::string& dossier, const std::string& nom) {
  if (dossier.ends_with('/')) return dossier + nom;
  return dossier + "/" + nom;
}

// stat (links followed) with the NUL check first; the errno on failure.
int statut(const std::string& chemin, struct stat& st) {
  // c_str() ends at the first NUL, so without this check stat would answer for a shorter path than
  // the one given.
  if (!plateforme::VerifierChemin(chemin)) return EINVAL;
  return ::stat(chemin.c_str(), &st) == 0 ? 0 : errno;
}

// One entry of a folder and its type as lstat gives it (links not followed).
struct Brute {
  std::string nom;
  // Stays 0 when the entry could not be looked at; S_ISDIR, S_ISREG and S_ISLNK are then all false
  // and later choices pass over it.
  mode_t type = 0;
};

// The entries of a folder, "." and ".." left out, sorted by name. `sansLien`
// refuses a folder that is itself a link (for the folders under the share).
Resultat<std::vector<Brute>> lister(const std::string& dossier, bool sansLien = false) {
  if (auto v = plateforme::VerifierChemin(dossier); !v) return std::unexpected(v.error());
  // O_DIRECTORY turns a plain file into ENOTDIR. O_NOFOLLOW looks at the last component only;
  // links higher in the path are still followed.
  int drapeaux = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (sansLien ? O_NOFOLLOW : 0);
  int fd = ::open(dossier.c_str(), drapeaux);
  if (fd < 0) return echecSysteme(errno, "ouverture du dossier " + dossier);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // close may overwrite errno, so it is saved first. The descriptor is still ours here; once
    // fdopendir succeeds, closedir closes it.
    int e = errno;
    ::close(fd);
    return echecSysteme(e, "lecture du dossier " + dossier);
  }
  std::vector<Brute> r;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset on each turn because the fstatat below may have left it set.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int n = errno;
        ::closedir(d);
        return echecSysteme(n, "lecture du dossier " + dossier);
      }
      break;
    }
    std::string nom = e->d_name;
    if (nom == "." || nom == "..") continue;
    struct stat st {};
    mode_t type = 0;
    // Looked up relative to the open folder, so the path is not resolved again. An entry deleted
    // since readdir keeps type 0 instead of failing the whole listing.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
    r.push_back({std::move(nom), type});
  }
  ::closedir(d);
  // readdir promises no order; candidatsLecture depends on this one to pick the same sample each
  // time.
  std::sort(r.begin(), r.end(), [](const Brute& a, const Brute& b) { return a.nom < b.nom; });
  return r;
}

// True when an entry is hidden: a name beginning with "." or a system file's name.
bool cacheNom(const std::string& nom) {
  // The dot rule also covers the probe files of essaiEcriture, so one present during a share test
  // is not sampled.
  return nom.starts_with('.') || dans(kFichiersSysteme, texte::minuscules(nom));
}

// The mount table of this process: (mount point, file system type).
std::vector<std::pair<std::string, std::string>> montages() {
  // If the table cannot be opened the loop below ends at once and the result is empty, which
  // leaves racines with "/" alone.
  std::ifstream f("/proc/self/mountinfo");
  std::vector<std::pair<std::string, std::string>> r;
  std::string ligne;
  // Mount points escape blanks, tabs, newlines and "\" as octal.
  auto desechapper = [](const std::string& s) {
    std::string o;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Decodes a backslash followed by three octal digits: "/mnt/mes\040docs" becomes "/mnt/mes
      // docs", since octal 040 is 32, a blank. Any other backslash is copied as it is.
      if (s[i] == '\\' && i + 3 < s.size() &&
          std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        o += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
        // Skips the three digits; the loop's own step skips the backslash.
        i += 3;
      } else {
        o += s[i];
      }
    }
    return o;
  };
  while (std::getline(f, ligne)) {
    std::istringstream in(ligne);
    // Splitting on blanks is sound because blanks inside a mount point are escaped, which is also
    // why decoding comes after the split.
    std::vector<std::string> champs{std::istream_iterator<std::string>(in), {}};
    // A varying number of optional fields precedes the lone "-", so the type is found from the
    // dash, while the mount point is at fixed index 4.
    auto tiret = std::find(champs.begin(), champs.end(), "-");
    if (champs.size() < 5 || tiret == champs.end() || std::next(tiret) == champs.end()) continue;
    r.emplace_back(desechapper(champs[4]), *std::next(tiret));
  }
  return r;
}

// File systems that hold no one's files: kernel views, memory and pseudo file systems.
bool pseudo(const std::string& type) {
  // "overlay" is often the root of a container; racines adds "/" before asking here, so the root
  // is listed all the same.
  static constexpr std::array kPseudo{"proc",      "sysfs",    "cgroup",     "cgroup2",  "devtmpfs",
                                      "devpts",    "mqueue",   "debugfs",    "tracefs",  "securityfs",
                                      "pstore",    "bpf",      "configfs",   "fusectl",  "hugetlbfs",
                                      "autofs",    "binfmt_misc", "efivarfs", "selinuxfs", "rpc_pipefs",
                                      "nsfs",      "tmpfs",    "ramfs",      "overlay"};
  return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end() || type.starts_with("fuse.gvfs");
}

bool lettre(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// White space, then double quotes at either end, removed.
std::string rogne(std::string_view chemin) {
  // Blanks go before quotes, so blanks inside the quotes stay. A pair of quotes with nothing
  // between them gives an empty string.
  std::string_view s = texte::rogner(chemin);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---- records ----

void to_json(nlohmann::ordered_json& j, const Partage& p) {
  j = nlohmann::ordered_json::object();
  j["chemin"] = p.Chemin;
  j["accessible"] = p.Accessible;
  j["lecture"] = p.Lecture;
  j["dossiers"] = p.Dossiers;
  j["fichiers"] = p.Fichiers;
  j["systeme"] = p.Systeme;
  // The key is present only on failure, so a reader must test for it. ordered_json writes keys in
  // the order they are assigned here.
  if (!p.Erreur.empty()) j["erreur"] = p.Erreur;
  j["ok"] = p.OK;
}

void to_json(nlohmann::ordered_json& j, const Destination& d) {
  j = nlohmann::ordered_json::object();
  j["chemin"] = d.Chemin;
  j["existe"] = d.Existe;
  j["ecriture"] = d.Ecriture;
  j["libre"] = d.Libre;
  j["total"] = d.Total;
  j["dansPartage"] = d.DansPartage;
  j["contientPartage"] = d.ContientPartage;
  j["memeVolume"] = d.MemeVolume;
  if (!d.Erreur.empty()) j["erreur"] = d.Erreur;
  j["ok"] = d.OK;
}

void to_json(nlohmann::ordered_json& j, const Entree& e) {
  j = nlohmann::ordered_json::object();
  j["nom"] = e.Nom;
  j["chemin"] = e.Chemin;
}

void to_json(nlohmann::ordered_json& j, const Liste& l) {
  j = nlohmann::ordered_json::object();
  j["chemin"] = l.Chemin;
  j["parent"] = l.Parent;
  // Set before the loop so that a listing without folders carries [] instead of lacking the key.
  j["dossiers"] = nlohmann::ordered_json::array();
  for (const auto& e : l.Dossiers) j["dossiers"].push_back(e);
}

// ---- paths ----

std::string NormaliserWindows(std::string_view chemin) {
  std::string s = rogne(chemin);
  if (s.empty()) return {};
  // A lone letter is taken as a drive: "c" becomes "c:", which the next line turns into "C:\".
  if (s.size() == 1 && lettre(s[0])) s += ':';
  // Returns before the cleaning step: a bare drive is given its root, where Windows itself would
  // read "C:" as the current folder of that drive.
  if (s.size() == 2 && lettre(s[0]) && s[1] == ':') return std::string(1, texte::majuscules(s.substr(0, 1))[0]) + ":\\";
  std::replace(s.begin(), s.end(), '/', '\\');
  return canon::NettoyerWindows(s);
}

std::string Normaliser(std::string_view chemin) {
  std::string s = rogne(chemin);
  if (s.empty()) return {};
  // Must precede the test for a leading "/": "D:\x" has none and would be glued to the working
  // folder.
  if (canon::FormeWindows(s)) return NormaliserWindows(s);
  if (s.front() != '/') {
    char tampon[PATH_MAX];
    // When getcwd fails the path stays relative and is merely cleaned.
    if (::getcwd(tampon, sizeof tampon)) s = std::string(tampon) + "/" + s;
  }
  return canon::Nettoyer(s);
}

bool memeChemin(std::string_view a, std::string_view b) {
  // Two blank paths are not the same place; without this, two missing values would count as a
  // match.
  if (a.empty() || b.empty()) return false;
  return canon::Meme(a, b);
}

bool sousChemin(std::string_view enfant, std::string_view parent) {
  if (enfant.empty() || parent.empty()) return false;
  const std::string p = canon::Comparable(canon::Canonique(parent));
  const std::string e = canon::Comparable(canon::Canonique(enfant));
  // Strictly below: a path is not under itself. testerDestination therefore asks memeChemin as
  // well.
  if (p.empty() || e == p) return false;
  // Adding a slash to the root would give the prefix "//", which an ordinary absolute path does
  // not start with.
  if (p == "/") return e.starts_with('/');
  // The slash stops at a component boundary: "/srv/partage2" is not under "/srv/partage".
  return e.starts_with(p + "/");
}

std::string ancetreExistant(const std::string& chemin) {
  if (chemin.empty()) return {};
  std::string c = canon::Nettoyer(chemin);
  for (;;) {
    struct stat st {};
    // Any failure climbs, not just ENOENT: a path that cannot be looked at, or a dangling link,
    // counts as missing here.
    if (statut(c, st) == 0) return c;
    std::string p = texte::dossierDe(c);
    // dossierDe gives back its input at the top, and this is what ends the loop when nothing
    // exists.
    if (p == c) return {};
    c = p;
  }
}

std::string premierManquant(const std::string& chemin) {
  if (chemin.empty()) return {};
  std::string c = canon::Nettoyer(chemin);
  struct stat st {};
  if (statut(c, st) == 0) return {};
  for (;;) {
    std::string p = texte::dossierDe(c);
    if (p == c) return {};
    // With /t/a present, "/t/a/b/c" steps to "/t/a/b", whose parent exists, so "/t/a/b" is
    // returned.
    if (statut(p, st) == 0) return c;
    c = p;
  }
}

Resultat<std::pair<std::int64_t, std::int64_t>> espace(const std::string& chemin) {
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  struct statvfs sv {};
  if (::statvfs(chemin.c_str(), &sv) != 0) return echecSysteme(errno, "espace libre de " + chemin);
  // f_bavail leaves out blocks reserved for root, and the counts are in units of f_frsize: 1000
  // blocks of 4096 bytes give 4,096,000.
  auto libre = static_cast<std::int64_t>(sv.f_bavail * sv.f_frsize);
  auto total = static_cast<std::int64_t>(sv.f_blocks * sv.f_frsize);
  return std::pair{libre, total};
}

Resultat<std::string> volumeDe(const std::string& chemin) {
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  // Links must be resolved before climbing, because the textual parent of a link may lie on
  // another volume than its target. realpath allocates the buffer, hence the free after the copy.
  char* r = ::realpath(chemin.c_str(), nullptr);
  if (!r) return echecSysteme(errno, "volume de " + chemin);
  std::string c(r);
  std::free(r);
  struct stat st {};
  if (::stat(c.c_str(), &st) != 0) return echecSysteme(errno, "volume de " + chemin);
  // Up the tree while the parent lies on the same device.
  while (c != "/") {
    std::string p = texte::dossierDe(c);
    struct stat sp {};
    // A change of device means c is the mount point. A parent that cannot be looked at also ends
    // the climb, at the highest folder reached.
    if (::stat(p.c_str(), &sp) != 0 || sp.st_dev != st.st_dev) break;
    c = p;
  }
  return c;
}

Resultat<bool> memeVolume(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // Comparing ancestors lets a destination that does not exist yet be placed on the volume where
  // it would be created.
  const std::string ea = ancetreExistant(a), eb = ancetreExistant(b);
  if (ea.empty() || statut(ea, sa) != 0) return echec("volume de " + a + " : chemin introuvable");
  if (eb.empty() || statut(eb, sb) != 0) return echec("volume de " + b + " : chemin introuvable");
  return sa.st_dev == sb.st_dev;
}

std::vector<std::string> racines() {
  std::vector<std::string> r{"/"};
  for (const auto& [point, type] : montages()) {
    // Mounting twice on one point lists it twice in the table; the search keeps one.
    if (pseudo(type) || std::find(r.begin(), r.end(), point) != r.end()) continue;
    // Files bound over files (containers) are no folders to browse.
    struct stat st {};
    if (statut(point, st) != 0 || !S_ISDIR(st.st_mode)) continue;
    r.push_back(point);
  }
  return r;
}

// ---- wording ----

std::string raison(const Erreur& e) {
  // An Erreur without an errno falls to the default, as does any number not named. The
  // "verrouillé" group holds the same three codes that TesterPartage treats as a file in use.
  switch (e.numeroSysteme()) {
    case ENOENT:
    case ENOTDIR:
      return "Chemin introuvable";
    case EACCES:
    case EPERM:
      return "Accès refusé";
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return "Fichier verrouillé";
    case ENOSPC:
    case EDQUOT:
      return "Disque plein";
    default:
      return "Opération impossible";
  }
}

std::string Raison(const Erreur& e) { return raison(e); }

// ---- hidden and visible entries ----

bool cache(const std::string& /*dossier*/, const std::string& nom) { return cacheNom(nom); }

bool visible(const std::string& dossier, const std::string& nom) {
  // The name tests come first, so a refused name costs no disk access.
  if (nom.empty() || nom.starts_with('$') || dans(kDossiersSysteme, texte::minuscules(nom)) || cache(dossier, nom))
    return false;
  struct stat st {};
  // stat follows links, so a link to a folder passes while a dangling link or a link to a file
  // does not.
  return statut(joindre(dossier, nom), st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> SousDossiersVisibles(const std::string& dossier) {
  std::vector<std::string> r;
  if (dossier.empty()) return r;
  auto l = lister(dossier);
  // A folder that cannot be listed gives the same empty result as one without subfolders; callers
  // cannot tell which.
  if (!l) return r;
  for (auto& e : *l)
    if (visible(dossier, e.nom)) r.push_back(std::move(e.nom));
  return r;
}

// ---- share test ----

Resultat<void> lireUnOctet(const std::string& chemin, const std::string& partage) {
  // The hook replaces the opening as well as the read, so a test can return any errno for a file
  // that is in fact readable.
  if (crochets::lecture) return crochets::lecture(chemin, partage);
  auto d = lecture::Ouvrir(chemin, partage);
  if (!d) return std::unexpected(d.error());
  char octet;
  for (;;) {
    // Zero bytes also counts as success: an empty file that opens proves the right to read.
    if (::read(d->fd(), &octet, 1) >= 0) return {};
    if (errno != EINTR) return echecSysteme(errno, "read " + chemin);
  }
}

std::vector<std::string> candidatsLecture(const std::string& partage, const std::vector<std::string>& entrees) {
  std::vector<std::string> r;
  auto fichiersDe = [&](const std::string& dossier, const std::vector<Brute>& liste) {
    for (const auto& e : liste) {
      if (r.size() >= kMaxEchantillon) return;
      // The types come from lstat, so links are left out, as are FIFOs, whose opening could block.
      if (S_ISREG(e.type) && !cacheNom(e.nom)) r.push_back(joindre(dossier, e.nom));
    }
  };
  std::vector<Brute> propres;
  for (const auto& n : entrees) {
    struct stat st {};
    mode_t type = 0;
    const std::string p = joindre(partage, n);
    if (plateforme::VerifierChemin(p) && ::lstat(p.c_str(), &st) == 0) type = st.st_mode & S_IFMT;
    propres.push_back({n, type});
  }
  // First the share's own files, then its folders in order. One file at the top and twelve in the
  // first folder give that one file and nine of the twelve.
  fichiersDe(partage, propres);
  for (const auto& e : propres) {
    if (r.size() >= kMaxEchantillon) break;
    if (!S_ISDIR(e.type) || cacheNom(e.nom) || dans(kDossiersSysteme, texte::minuscules(e.nom))) continue;
    const std::string sous = joindre(partage, e.nom);
    // Refuses links because the folder may have been replaced by one since the lstat above. A
    // folder that cannot be listed is passed over without an error.
    auto liste = lister(sous, true);
    if (liste) fichiersDe(sous, *liste);
  }
  return r;
}

Partage TesterPartage(const std::string& chemin) {
  Partage p;
  p.Chemin = Normaliser(chemin);
  if (p.Chemin.empty()) {
    p.Erreur = "Chemin vide";
    return p;
  }
  struct stat st {};
  if (int e = statut(p.Chemin, st); e != 0) {
    p.Erreur = raison(Erreur::systeme(e, "stat " + p.Chemin));
    return p;
  }
  if (!S_ISDIR(st.st_mode)) {
    p.Erreur = "Pas un dossier";
    return p;
  }
  // Set before listing: a folder that can be looked at but not listed ends with Accessible true
  // and Lecture false.
  p.Accessible = true;
  auto liste = lister(p.Chemin);
  if (!liste) {
    p.Erreur = raison(liste.error());
    return p;
  }
  std::vector<std::string> noms;
  noms.reserve(liste->size());
  for (const auto& e : *liste) {
    if (S_ISDIR(e.type)) {
      ++p.Dossiers;
      if (dans(kRacineSysteme, texte::minuscules(e.nom))) p.Systeme = true;
    } else if (S_ISREG(e.type)) {
      ++p.Fichiers;
    }
    // Names of every type go in, in the order lister sorted them; candidatsLecture looks the types
    // up again itself.
    noms.push_back(e.nom);
  }
  // Assumed readable until a sample refuses, so a share with no file to sample, or with busy files
  // only, passes.
  p.Lecture = true;
  std::optional<Erreur> premiere;
  bool lu = false;
  for (const auto& f : candidatsLecture(p.Chemin, noms)) {
    auto r = lireUnOctet(f, p.Chemin);
    if (r) {
      lu = true;
      break;
    }
    const int n = r.error().numeroSysteme();
    // A file in use by another program shows that the share is readable.
    if (n == EBUSY || n == ETXTBSY || n == EAGAIN) continue;
    // Keeps the first real refusal: EBUSY, EPERM, EBUSY reports EPERM. It counts only if no
    // candidate reads, so EACCES followed by a success still passes.
    if (!premiere) premiere = r.error();
  }
  if (!lu && premiere) {
    p.Lecture = false;
    p.Erreur = raison(*premiere);
  }
  p.OK = p.Accessible && p.Lecture;
  return p;
}

// ---- destination test ----

Resultat<void> essaiEcriture(const std::string& chemin) {
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  // One test at a time: a test that removes the folders it made would pull the
  // folder from under another test of the same destination (two launches at once).
  static std::mutex unParUn;
  // Held until return, so it covers the cleanup too. The lock is per process; another program can
  // still act in the folder.
  std::lock_guard verrou(unParUn);
  const std::string dossier = canon::Nettoyer(chemin);
  const std::string manquant = premierManquant(dossier);

  // The folders to create, outermost first; those this call made, kept for removal.
  std::vector<std::string> aCreer;
  if (!manquant.empty()) {
    // For /t/a/b/c with /t/a missing this collects c, b, a; reversing gives the order mkdir needs.
    // The "/" test ends the climb in any case.
    for (std::string c = dossier;; c = texte::dossierDe(c)) {
      aCreer.push_back(c);
      if (c == manquant || c == "/") break;
    }
    std::reverse(aCreer.begin(), aCreer.end());
  }
  std::vector<std::string> crees;
  // Goes from the innermost folder outwards, since a parent cannot be removed while its child
  // exists. Failures of rmdir are ignored.
  auto nettoyer = [&] {
    if (crochets::avantNettoyage && !crees.empty()) crochets::avantNettoyage(crees.front());
    // rmdir removes only an empty folder: whatever someone put there meanwhile stays.
    for (auto it = crees.rbegin(); it != crees.rend(); ++it) ::rmdir(it->c_str());
  };

  for (const auto& c : aCreer) {
    if (::mkdir(c.c_str(), 0755) == 0) {
      // Only folders this call made are recorded. On EEXIST someone else made it meanwhile, so it
      // is used but not removed.
      crees.push_back(c);
    } else if (errno != EEXIST) {
      // The error is built before nettoyer runs, because its rmdir calls may change errno.
      auto e = echecSysteme(errno, "création du dossier " + c);
      nettoyer();
      return e;
    }
  }

  unsigned char alea[6];
  if (::RAND_bytes(alea, sizeof alea) != 1) {
    nettoyer();
    return echec("aléa indisponible pour le fichier d'essai");
  }
  const std::string nom = ".sorvane-essai-" + texte::hexa(alea, sizeof alea);
  const std::string fichier = joindre(dossier, nom);

  Resultat<void> resultat;
  // O_EXCL makes the open fail if the name exists, even as a link, so no existing file is
  // truncated and the later unlink removes our own file.
  int fd = ::open(fichier.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    resultat = echecSysteme(errno, "création du fichier d'essai " + fichier);
  } else {
    // The size less one drops the closing NUL: 7 bytes are written.
    static constexpr char kContenu[] = "sorvane";
    ssize_t n;
    do n = ::write(fd, kContenu, sizeof kContenu - 1);
    while (n < 0 && errno == EINTR);
    // A short write sets no errno, so it is reported as ENOSPC and worded "Disque plein".
    if (n < 0)
      resultat = echecSysteme(errno, "écriture du fichier d'essai " + fichier);
    else if (n != static_cast<ssize_t>(sizeof kContenu - 1))
      resultat = echec(Erreur::systeme(ENOSPC, "écriture du fichier d'essai " + fichier + " : écriture incomplète"));
    // Some file systems report a failed write only at close. Testing resultat keeps the first
    // failure from being replaced by a later one.
    if (::close(fd) != 0 && resultat) resultat = echecSysteme(errno, "écriture du fichier d'essai " + fichier);
    // The probe file goes whatever became of its write.
    if (::unlink(fichier.c_str()) != 0 && resultat)
      resultat = echecSysteme(errno, "suppression du fichier d'essai " + fichier);
  }
  // Has to follow the unlink: with the probe file still inside, rmdir would refuse the folder.
  nettoyer();
  return resultat;
}

Destination testerDestination(const std::string& chemin, const std::string& partage, bool essai) {
  Destination d;
  d.Chemin = Normaliser(chemin);
  if (d.Chemin.empty()) {
    d.Erreur = "Chemin vide";
    return d;
  }
  const std::string share = Normaliser(partage);
  if (!share.empty()) {
    // Note the argument order: the second test asks whether the share lies under the destination.
    // The function goes on, so the size and volume fields are still filled.
    if (memeChemin(d.Chemin, share) || sousChemin(share, d.Chemin)) {
      d.ContientPartage = true;
      d.Erreur = "Contient le dossier analysé";
    } else if (sousChemin(d.Chemin, share)) {
      // Information only: a destination inside the share can still be OK.
      d.DansPartage = true;
    }
  }
  struct stat st {};
  const int e = statut(d.Chemin, st);
  if (e == 0 && !S_ISDIR(st.st_mode)) {
    d.Erreur = "Pas un dossier";
    return d;
  }
  // A path that cannot even be looked at (NUL, too long, a folder on the way
  // that refuses) cannot be written either.
  if (e != 0 && e != ENOENT) {
    // Keeps "Contient le dossier analysé" if it is already set, as that is the more telling
    // reason.
    if (d.Erreur.empty()) d.Erreur = raison(Erreur::systeme(e, "stat " + d.Chemin));
    return d;
  }
  d.Existe = e == 0;
  // statvfs needs a path that exists, so a destination still to be created is measured at its
  // nearest ancestor.
  const std::string ancetre = ancetreExistant(d.Chemin);
  if (!ancetre.empty()) {
    // A failure here is not reported; Libre and Total just stay 0.
    if (auto es = espace(ancetre)) {
      d.Libre = es->first;
      d.Total = es->second;
    }
    if (!share.empty()) {
      auto m = memeVolume(ancetre, share);
      // A volume that cannot be determined counts as a different one.
      d.MemeVolume = m && *m;
    }
  }
  if (essai) {
    auto r = essaiEcriture(d.Chemin);
    if (r)
      d.Ecriture = true;
    else if (d.Erreur.empty())
      d.Erreur = raison(r.error());
  } else {
    // Without the probe this says only that some ancestor exists, not that a write would succeed.
    d.Ecriture = !ancetre.empty();
  }
  d.OK = d.Ecriture && !d.ContientPartage;
  return d;
}

Destination TesterDestination(const std::string& chemin, const std::string& partage) {
  return testerDestination(chemin, partage, true);
}

Destination EvaluerDestination(const std::string& chemin, const std::string& partage) {
  return testerDestination(chemin, partage, false);
}

// ---- folder browser ----

Resultat<Liste> ListerDossiers(const std::string& chemin) {
  Liste l;
  if (texte::rogner(chemin).empty()) {
    for (const auto& r : racines()) l.Dossiers.push_back({r, r});
    return l;
  }
  l.Chemin = Normaliser(chemin);
  // Reached by input made of quotes alone, which is not blank but normalises to nothing; the
  // listing is then empty.
  if (l.Chemin.empty()) return l;
  auto liste = lister(l.Chemin);
  if (!liste) return std::unexpected(liste.error());
  l.Parent = l.Chemin == "/" ? "" : texte::dossierDe(l.Chemin);
  std::vector<std::pair<std::string, Entree>> tri;
  for (const auto& e : *liste) {
    // Only folders and links are looked at further; a link's target is only stat'ed, never listed.
    if (!S_ISDIR(e.type) && !S_ISLNK(e.type)) continue;
    if (!visible(l.Chemin, e.nom)) continue;
    // The lower-case name is kept beside the entry so that it is computed once, not at each
    // comparison.
    tri.push_back({texte::minuscules(e.nom), {e.nom, joindre(l.Chemin, e.nom)}});
  }
  // Stable, so names that differ only in case keep the byte order of lister: "Docs" before "docs".
  std::stable_sort(tri.begin(), tri.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (tri.size() > kMaxListe) tri.resize(kMaxListe);
  for (auto& [cle, e] : tri) l.Dossiers.push_back(std::move(e));
  return l;
}

}  // namespace sorvane::installation
