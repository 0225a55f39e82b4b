#include "archive/deplacement.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "archive/chemins.h"
#include "archive/droits.h"
#include "archive/operations.h"
#include "canon/canon.h"
#include "lecture/lecture.h"
#include "plateforme/bail.h"
#include "plateforme/condense.h"
#include "plateforme/dessous.h"
#include "texte/texte.h"

namespace sorvane::archive {

namespace {

constexpr std::size_t kTampon = 1 << 20;
constexpr std::string_view kPremiereLigne = "Ce fichier a été archivé.";
constexpr std::size_t kMarqueurMax = 64 * 1024;  // a stub is far smaller: anything bigger is not ours

// A SHA-256 in progress.
class Hacheur {
 public:
  Hacheur() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_, plateforme::Sha256(), nullptr);
  }
  ~Hacheur() { EVP_MD_CTX_free(ctx_); }
  Hacheur(const Hacheur&) = delete;
  Hacheur& operator=(const Hacheur&) = delete;
  bool ajouter(const void* d, std::size_t n) { return ctx_ && EVP_DigestUpdate(ctx_, d, n) == 1; }
  std::string fin() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return "";
    return texte::hexa(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Reads up to n bytes, retrying after an interruption.
ssize_t lire(int fd, void* tampon, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, tampon, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The hash of an open file: from its current offset on, or with `depuisDebut`
// from its start by positioned reads, which leave the offset where it was.
Resultat<std::string> hacher(int fd, std::int64_t taille, const std::string& chemin, bool depuisDebut) {
  Hacheur h;
  // Sized to the file (one byte more sees its end), so that small files cost no large buffer.
  const std::size_t n = taille < 0 ? kTampon : std::min<std::size_t>(kTampon, static_cast<std::size_t>(taille) + 1);
  auto tampon = std::make_unique_for_overwrite<char[]>(n);
  for (off_t position = 0;;) {
    ssize_t lu = depuisDebut ? ::pread(fd, tampon.get(), n, position) : lire(fd, tampon.get(), n);
    if (lu < 0 && errno == EINTR) continue;
    if (lu < 0) return echecSysteme(errno, "read " + chemin);
    if (lu == 0) break;
    h.ajouter(tampon.get(), static_cast<std::size_t>(lu));
    position += lu;
  }
  std::string r = h.fin();
  if (r.empty()) return echec("SHA-256 indisponible pour " + chemin);
  return r;
}

// Writes all n bytes.
bool ecrireTout(int fd, const char* d, std::size_t n, Env& env = Env::Defaut()) {
  while (n > 0) {
    ssize_t r = env.Ecrire(fd, d, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    d += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Gives the owner the write bit, never through a link; keeps the old mode in `avant`.
Resultat<void> leverLectureSeule(const std::string& chemin, mode_t& avant) {
  auto m = plateforme::Statx(AT_FDCWD, chemin);
  if (!m) return std::unexpected(m.error());
  if (!m->fichier()) return echec(Erreur::systeme(EINVAL, chemin + " : pas un fichier ordinaire"));
  avant = m->mode & 07777;
  if (::fchmodat(AT_FDCWD, chemin.c_str(), avant | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
    return echecSysteme(errno, "chmod " + chemin);
  return {};
}

void remettreMode(const std::string& chemin, mode_t mode) {
  ::fchmodat(AT_FDCWD, chemin.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

bool memeFichier(const plateforme::Metadonnees& a, const plateforme::Metadonnees& b) {
  return a.volume == b.volume && a.inode == b.inode;
}

bool memeInstant(const plateforme::Instant& a, const plateforme::Instant& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

}  // namespace

Resultat<plateforme::Descripteur> ouvrirDossiers(const std::string& dossier, Env& env) {
  const std::string d = canon::Nettoyer(dossier);
  if (d.empty() || d[0] != '/') return echec(Erreur::systeme(EINVAL, texte::q(d) + " : chemin non absolu"));
  plateforme::Descripteur courant(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!courant.valide()) return echecSysteme(errno, "ouverture de /");
  std::string fait;
  for (std::size_t i = 1; i < d.size();) {
    std::size_t fin = d.find('/', i);
    if (fin == std::string::npos) fin = d.size();
    const std::string nom = d.substr(i, fin - i);
    i = fin + 1;
    if (nom.empty()) continue;
    fait += "/" + nom;
    constexpr int kDossier = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(courant.fd(), nom.c_str(), kDossier);
    if (fd < 0 && errno == ENOENT) {
      if (env.CreerDossierA(courant.fd(), nom.c_str(), 0755) != 0 && errno != EEXIST)
        return echecSysteme(errno, "création du dossier " + fait);
      fd = ::openat(courant.fd(), nom.c_str(), kDossier);
    }
    if (fd < 0) {
      const int e = errno;
      struct stat st {};
      if ((e == ELOOP || e == ENOTDIR) && ::fstatat(courant.fd(), nom.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          return echec(Erreur::systeme(ELOOP, fmt::format("« {} » est un lien : il n'est pas suivi, rien n'est "
                                                          "déplacé au travers",
                                                          fait)));
        return echec(Erreur::systeme(ENOTDIR, fmt::format("l'arborescence d'archive ne peut pas être créée : « {} » est un "
                                                          "fichier, alors qu'il faudrait un dossier de ce nom — "
                                                          "déplacez ou renommez-le",
                                                          fait)));
      }
      return echecSysteme(e, "ouverture du dossier " + fait);
    }
    courant = plateforme::Descripteur(fd);
  }
  return courant;
}

Resultat<plateforme::Descripteur> DossiersCibles::ouvrir(const std::string& dossier, Env& env) {
  constexpr std::size_t kGardes = 16;
  auto dupliquer = [&](int fd) -> Resultat<plateforme::Descripteur> {
    plateforme::Descripteur d(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!d.valide()) return echecSysteme(errno, "ouverture du dossier " + dossier);
    return d;
  };
  for (auto it = ouverts_.begin(); it != ouverts_.end(); ++it) {
    if (it->chemin != dossier) continue;
    // Its name must still lead to the folder kept, not through a link: a folder
    // swapped since is opened again from "/", which refuses the link.
    struct stat st {};
    if (::lstat(dossier.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == it->volume &&
        st.st_ino == it->inode) {
      std::rotate(it, it + 1, ouverts_.end());
      return dupliquer(ouverts_.back().d.fd());
    }
    ouverts_.erase(it);
    break;
  }
  auto d = ouvrirDossiers(dossier, env);
  if (!d) return d;
  struct stat st {};
  if (::fstat(d->fd(), &st) != 0) return d;
  if (ouverts_.size() >= kGardes) ouverts_.erase(ouverts_.begin());
  ouverts_.push_back({dossier, st.st_dev, st.st_ino, std::move(*d)});
  return dupliquer(ouverts_.back().d.fd());
}

struct FermeturesDifferees::Etat {
  // A few threads: the disk serves several of these waits at once.
  static constexpr std::size_t kFils = 4;
  // The descriptors waiting, within an eighth of the process's limit of open
  // files: as many as a group erases, so that a group's closes go on while
  // the run records it and prepares the next one instead of holding up its erasures.
  std::size_t enAttenteMax = 1024;
  std::mutex m;
  std::condition_variable plein, vide;
  std::deque<plateforme::Descripteur> file;
  bool fin = false;
  std::vector<std::thread> fils;

  void servir() {
    for (;;) {
      plateforme::Descripteur d;
      {
        std::unique_lock l(m);
        vide.wait(l, [&] { return fin || !file.empty(); });
        if (file.empty()) return;
        d = std::move(file.front());
        file.pop_front();
      }
      plein.notify_one();
      d.fermer();
    }
  }
};

FermeturesDifferees::FermeturesDifferees() : etat_(std::make_unique<Etat>()) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    etat_->enAttenteMax = std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 8), 1, etat_->enAttenteMax);
}

FermeturesDifferees::~FermeturesDifferees() {
  {
    std::lock_guard l(etat_->m);
    etat_->fin = true;
  }
  etat_->vide.notify_all();
  for (auto& t : etat_->fils) t.join();
}

void FermeturesDifferees::confier(plateforme::Descripteur d) {
  std::unique_lock l(etat_->m);
  // Threads are started as they are needed; one that cannot be started leaves the close to the caller.
  if (etat_->fils.size() < Etat::kFils && etat_->file.size() >= etat_->fils.size()) {
    try {
      etat_->fils.emplace_back([e = etat_.get()] { e->servir(); });
    } catch (const std::system_error&) {
      if (etat_->fils.empty()) {
        l.unlock();
        d.fermer();
        return;
      }
    }
  }
  etat_->plein.wait(l, [&] { return etat_->file.size() < etat_->enAttenteMax; });
  etat_->file.push_back(std::move(d));
  l.unlock();
  etat_->vide.notify_one();
}

namespace {

// A wrapped fixed error: "<its text> : <detail>".
Erreur fixe(const Erreur& base, const std::string& detail) {
  return Erreur::avecCause(base.message() + " : " + detail, base);
}

// Removes the file at `chemin` only if it is still the one open as `fd`.
void retirerSiMeme(const std::string& chemin, int fd) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) == 0 && ::lstat(chemin.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    ::unlink(chemin.c_str());
}

// True when nothing is left at the path.
bool disparu(const std::string& chemin) {
  auto m = plateforme::Statx(AT_FDCWD, chemin);
  return !m && m.error().numeroSysteme() == ENOENT;
}

}  // namespace


Erreur ErrEnCoursDUtilisation() {
  return Erreur("fichier en cours d'utilisation : il reste à sa place", Genre::en_cours_utilisation);
}

namespace {

// Says, once in the process, that leases cannot be taken here and that the
// usual checks alone guard the moves.
void signalerSansBail(const std::string& source, int numero, const ParametresDeplacement& p) {
  static std::atomic<bool> dit{false};
  if (!p.Remarque || dit.exchange(true)) return;
  p.Remarque(fmt::format("bail de lecture impossible sur {} ({}) : un fichier ouvert en écriture par un autre "
                         "programme n'est reconnu qu'à ses changements de taille, de date et de contenu",
                         source, texteSysteme(numero)));
}

// The partial copy opened again in the folder open as `dossier` that made it
// (read-only suffices for attributes, lists and modes).
Resultat<plateforme::Descripteur> ouvrirCopie(int dossier, const std::string& partiel) {
  plateforme::Descripteur d(
      ::openat(dossier, nomDe(partiel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!d.valide()) return echecSysteme(errno, "ouverture de la copie " + partiel);
  return d;
}

// Lays on the copy the POSIX list the source has, as it is (mask and masked
// entries included), when it grants the same rights as the ones just laid
// from the record (`avant`, as they were read back); then the setuid, setgid
// and sticky bits, each only while the copy keeps the owner or group it had.
Resultat<void> reporterListeEtBits(const std::string& partiel, int de, int vers, const plateforme::Metadonnees& es,
                                   const ParametresDeplacement& p, const std::string& avant) {
  if (!p.Securite.empty()) {
    Env& env = envDe(p.Env);
    auto copiee = plateforme::CopierListeAcces(de, vers);
    if (!copiee) return std::unexpected(copiee.error());
    if (*copiee) {
      auto apres = env.LireSecurite(partiel, vers);
      // The record decides: a list changed since gives way to the rights it holds.
      if (!apres || *apres != avant)
        if (auto r = appliquerSecurite(partiel, p.Securite, p.Droits, env, nullptr, vers); !r) return r;
    }
  }
  const mode_t speciaux = es.mode & (S_ISUID | S_ISGID | S_ISVTX);
  if (speciaux == 0) return {};
  auto m = plateforme::Statx(vers, "");
  if (!m) return std::unexpected(m.error());
  mode_t garde = es.mode & S_ISVTX;
  if (m->uid == es.uid) garde |= es.mode & S_ISUID;
  if (m->gid == es.gid) garde |= es.mode & S_ISGID;
  if (garde == 0) return {};
  return plateforme::ChangerMode(vers, (m->mode & 0777) | garde);
}

}  // namespace

Erreur ErrPasFichierOrdinaire() { return Erreur("ce n'est pas un fichier ordinaire", Genre::pas_fichier_ordinaire); }
Erreur ErrModifie() { return Erreur("modifié pendant l'archivage", Genre::modifie_pendant_archivage); }
Erreur ErrCopieDifferente() { return Erreur("la copie ne correspond pas à l'original", Genre::copie_differente); }

Resultat<std::string> empreinte(const std::string& chemin) {
  // Paths here are canonical: a link on the way means a folder was swapped, and it is not followed.
  auto d = lecture::Ouvrir(chemin, "/");
  if (!d) return std::unexpected(d.error());
  struct stat st {};
  const std::int64_t taille = ::fstat(d->fd(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  return empreinteDe(d->fd(), taille, chemin);
}

Resultat<std::string> empreinteDepuisDebut(int fd, std::int64_t taille, const std::string& chemin) {
  return hacher(fd, taille, chemin, true);
}

Resultat<std::string> empreinteDe(int fd, std::int64_t taille, const std::string& chemin) {
  return hacher(fd, taille, chemin, false);
}

std::vector<std::string> jetonsAuHasard(std::size_t n) {
  // One draw for them all: the random source costs far more per call than per byte.
  std::vector<unsigned char> octets(8 * n);
  const bool tires = n == 0 || RAND_bytes(octets.data(), static_cast<int>(octets.size())) == 1;
  std::vector<std::string> jetons;
  jetons.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    unsigned char* o = octets.data() + 8 * k;
    if (!tires) {
      // Without the random source, the partial name must still be unique in this process and folder.
      std::timespec t {};
      std::timespec_get(&t, TIME_UTC);
      std::uint64_t v = static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
      v ^= static_cast<std::uint64_t>(::getpid()) << 48;
      v += k;
      for (int i = 0; i < 8; ++i) o[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    jetons.push_back(texte::hexa(o, 8));
  }
  return jetons;
}

std::string jetonAuHasard() { return jetonsAuHasard(1).front(); }

void synchroniserDossier(const std::string& dossier, Env& env) {
  plateforme::Descripteur d(::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.valide()) (void)env.SynchroniserDossier(d.fd());
}

void synchroniserDossiers(const std::vector<std::string>& dossiers, Env& env) {
  // Up to this many folders of a volume are flushed one by one; beyond, one
  // syncfs of the volume costs less than the folders' flushes, each of which
  // waits for a commit of the file system's journal.
  constexpr std::size_t kParDossier = 2;
  std::map<dev_t, std::vector<plateforme::Descripteur>> parVolume;
  std::set<std::string> vus;
  for (const auto& dossier : dossiers) {
    if (!vus.insert(dossier).second) continue;
    plateforme::Descripteur d(::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!d.valide() || ::fstat(d.fd(), &st) != 0) continue;
    parVolume[st.st_dev].push_back(std::move(d));
  }
  for (auto& [volume, liste] : parVolume) {
    if (liste.size() > kParDossier) {
      (void)env.SynchroniserVolume(liste.front().fd());
      continue;
    }
    for (auto& d : liste) (void)env.SynchroniserDossier(d.fd());
  }
}

std::string premierNonDossier(const std::string& dossier) {
  for (std::string p = canon::Nettoyer(dossier);; p = dossierDe(p)) {
    struct stat l {}, s {};
    if (::lstat(p.c_str(), &l) == 0) return ::stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode) ? "" : p;
    if (p == "/" || p == ".") return "";
  }
}

Resultat<void> retirerCopie(const std::string& chemin, Env& env) {
  // The copy's folder is reached from "/" without following a link, as it was
  // made: a folder swapped for a link since then is refused, not removed through.
  auto retirer = [&] {
    auto place = plateforme::OuvrirDossierDe("/", chemin);
    if (!place) {
      errno = place.error().numeroSysteme() != 0 ? place.error().numeroSysteme() : EIO;
      return -1;
    }
    return env.RetirerA(place->dossier.fd(), place->nom.c_str());
  };
  if (retirer() == 0) return {};
  const int e = errno;
  auto premiere = echecSysteme(e, "remove " + chemin);
  if (e == ENOENT) return premiere;
  mode_t avant = 0;
  if (!leverLectureSeule(chemin, avant)) return premiere;
  if (retirer() == 0) return {};
  auto seconde = echecSysteme(errno, "remove " + chemin);
  remettreMode(chemin, avant);
  return seconde;
}

Resultat<void> nettoyerCopiePartielle(const std::string& chemin, Env& env) {
  auto r = retirerCopie(chemin, env);
  if (r || r.error().numeroSysteme() == ENOENT) return {};
  return echec(Erreur::avecCause(
      fmt::format("copie incomplète laissée à {} : la prochaine opération la retirera", chemin), r.error()));
}

Resultat<void> effacerOriginal(const std::string& chemin, Env& env) {
  auto premiere = env.Effacer(chemin);
  if (premiere) return {};
  mode_t avant = 0;
  if (!leverLectureSeule(chemin, avant))
    return echec(Erreur::avecCause(fmt::format("copie vérifiée, mais l'original ({}) n'a pas pu être effacé : {}",
                                               chemin, premiere.error().message()),
                                   premiere.error()));
  auto seconde = env.Effacer(chemin);
  if (seconde) return {};
  remettreMode(chemin, avant);
  return echec(Erreur::avecCause(
      fmt::format("copie vérifiée, mais l'original ({}) n'a pas pu être effacé, même après avoir levé la lecture "
                  "seule — il est probablement ouvert par quelqu'un : {}",
                  chemin, seconde.error().message()),
      seconde.error()));
}

Resultat<void> inchange(const std::string& source, const plateforme::Metadonnees& avant, const std::string& hash,
                        int fd) {
  auto m = plateforme::Statx(AT_FDCWD, source);
  if (!m) return std::unexpected(m.error());
  if (!memeFichier(*m, avant) || m->taille != avant.taille || !memeInstant(m->modifie, avant.modifie))
    return echec(ErrModifie());
  if (hash.empty()) return {};
  // The name still holds the file examined: the descriptor held on it reads the same content.
  auto h = fd >= 0 ? empreinteDepuisDebut(fd, m->taille, source) : empreinte(source);
  if (!h) return std::unexpected(h.error());
  if (*h != hash) return echec(ErrModifie());
  return {};
}

Resultat<std::optional<std::string>> reprendreCopie(const std::string& source, const std::string& cible,
                                                    const plateforme::Metadonnees& es,
                                                    const plateforme::Metadonnees& ec, Env& env) {
  if (!ec.fichier() || ec.taille != es.taille) return std::optional<std::string>{};
  auto hs = empreinte(source);
  if (!hs) return std::unexpected(hs.error());
  auto hc = empreinte(cible);
  if (!hc || *hc != *hs) return std::optional<std::string>{};
  if (auto r = inchange(source, es, *hc); !r) return std::unexpected(r.error());
  if (auto r = effacerOriginal(source, env); !r) return std::unexpected(r.error());
  return std::optional<std::string>(*hc);
}

Resultat<plateforme::Descripteur> creerProvisoire(int dossier, const std::string& chemin, bool protege, Env& env) {
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  int fd = env.CreerA(dossier, nomDe(chemin).c_str(), O_RDWR | O_EXCL | O_NOFOLLOW | O_CLOEXEC, protege ? 0600 : 0666);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  return plateforme::Descripteur(fd);
}

plateforme::Instant accesDe(const plateforme::Metadonnees& m) { return m.accede; }

Resultat<void> poserAttributs(int fd, const std::string& chemin, const plateforme::Metadonnees& source) {
  if (!source.lectureSeule()) return {};
  auto m = plateforme::Statx(fd, "");
  if (!m) return std::unexpected(m.error());
  if (::fchmod(fd, m->mode & 07777 & ~S_IWUSR) != 0) return echecSysteme(errno, "chmod " + chemin);
  return {};
}

namespace {

// The no-replace rename between two folders open as descriptors (or AT_FDCWD
// with full paths); `quoi` names it in the error.
Resultat<void> renommerDans(int dDe, const std::string& de, int dVers, const std::string& vers,
                            const std::string& quoi, Env& env) {
  if (env.RenommerA(dDe, de.c_str(), dVers, vers.c_str()) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return echecSysteme(errno, quoi);
  // A file system without the no-replace rename: a hard link never replaces either.
  if (env.LierA(dDe, de.c_str(), dVers, vers.c_str()) != 0) return echecSysteme(errno, quoi);
  if (env.RetirerA(dDe, de.c_str()) != 0) {
    int e = errno;
    env.RetirerA(dVers, vers.c_str());
    return echecSysteme(e, quoi);
  }
  return {};
}

}  // namespace

Resultat<void> renommerSansEcraser(const std::string& de, const std::string& vers) {
  if (auto v = plateforme::VerifierChemin(de); !v) return v;
  if (auto v = plateforme::VerifierChemin(vers); !v) return v;
  // The real system's rename: the seam's own Renommer stands in front of this one.
  return renommerDans(AT_FDCWD, de, AT_FDCWD, vers, "rename " + de + " " + vers, Env::Systeme());
}

Resultat<void> renommerSansEcraserDans(int dDe, const std::string& de, int dVers, const std::string& vers) {
  if (auto v = plateforme::VerifierChemin(de); !v) return v;
  if (auto v = plateforme::VerifierChemin(vers); !v) return v;
  return renommerDans(dDe, nomDe(de), dVers, nomDe(vers), "rename " + de + " " + vers, Env::Systeme());
}

Resultat<void> poserSansEcraser(int dossier, const std::string& partiel, const std::string& cible, Env& env) {
  return renommerDans(dossier, nomDe(partiel), dossier, nomDe(cible), "rename " + partiel + " " + cible, env);
}

std::string nature(const plateforme::Metadonnees& m) {
  if (S_ISDIR(m.mode)) return "un dossier";
  if (S_ISLNK(m.mode)) return "un lien (raccourci, jonction ou lien symbolique)";
  if (S_ISFIFO(m.mode)) return "un tube nommé";
  if (S_ISSOCK(m.mode)) return "une socket";
  if (S_ISCHR(m.mode) || S_ISBLK(m.mode)) return "un périphérique";
  return "un objet spécial";
}

std::string proprietaire(const std::string& texte) {
  auto d = lireSDDL(texte);
  return d ? d->proprietaire : "";
}

struct Preparation::Tenue {
  std::optional<plateforme::Descripteur> source;  // the original, open under its lease
  plateforme::Bail bail;
  plateforme::Descripteur dossier;  // the target's folder
  plateforme::Descripteur copie;    // the partial copy, kept open until it is durable
  explicit Tenue(int fdSource) : bail(fdSource) {}
  // The source's closing lets its lease go.
  ~Tenue() {
    if (!source) return;
    bail.oublier();
    source.reset();
  }
};

Preparation::Preparation() = default;
Preparation::Preparation(Preparation&&) noexcept = default;
Preparation& Preparation::operator=(Preparation&&) noexcept = default;
Preparation::~Preparation() = default;
int Preparation::dossierFd() const { return tenue ? tenue->dossier.fd() : -1; }
int Preparation::copieFd() const { return tenue && tenue->copie.valide() ? tenue->copie.fd() : -1; }

Erreur abandonner(Preparation& m, const Erreur& e) {
  m.tenue.reset();
  if (m.partiel.empty() || m.pose) return e;
  auto r = nettoyerCopiePartielle(m.partiel, envDe(m.p.Env));
  if (r) return e;
  return Erreur::avecCause(e.message() + " (" + r.error().message() + ")", e);
}

Resultat<Preparation> preparer(const std::string& source, const std::string& cible, bool empreinteDAbord,
                               const std::string& jetonPartiel, const ParametresDeplacement& donnes,
                               bool synchroniser) {
  Env& env = envDe(donnes.Env);
  Preparation m;
  m.source = source;
  m.cible = cible;
  m.p = donnes;
  ParametresDeplacement& p = m.p;
  // 1-2. The source, open once and examined on that descriptor, must be a
  // regular file. It is held, under a read lease taken below, until it is
  // erased or renamed: a program writing to it keeps it in place.
  auto src = p.Dossiers ? lecture::Ouvrir(source, "/", *p.Dossiers) : lecture::Ouvrir(source, "/");
  // Another program's write lease: opened without waiting, the file stays for it.
  if (!src && src.error().numeroSysteme() == EWOULDBLOCK) return echec(ErrEnCoursDUtilisation());
  // What could not be opened is looked at by name, to say what it is.
  auto es = src ? plateforme::Statx(src->fd(), "") : plateforme::Statx(AT_FDCWD, source);
  if (!es) return std::unexpected(es.error());
  if (!es->fichier()) return echec(fixe(ErrPasFichierOrdinaire(), nature(*es)));
  if (p.UnSeulNom && es->liens > 1)
    return echec(fmt::format("fichier à {} noms (liens physiques) : déplacer un nom ne déplacerait pas les autres, "
                             "il reste à sa place",
                             es->liens));
  if (!src) return std::unexpected(src.error());
  m.es = *es;

  // 4. The target's folders, created and entered by descriptor: a link planted on the way is refused.
  m.dossierCible = dossierDe(cible);
  m.dossierSource = dossierDe(source);
  auto dossier = p.Cibles ? p.Cibles->ouvrir(m.dossierCible, env) : ouvrirDossiers(m.dossierCible, env);
  if (!dossier) return std::unexpected(dossier.error());
  const std::string nomCible = nomDe(cible);

  // 3. Something at the target (looked at in its folder just opened): finish a
  // move whose copy is already there, else touch nothing.
  if (auto ec = plateforme::Statx(dossier->fd(), nomCible)) {
    auto fini = reprendreCopie(source, cible, *es, *ec, env);
    if (!fini) return std::unexpected(fini.error());
    if (!*fini) return echec(cible + " existe déjà : rien n'est écrasé");
    m.hash = **fini;
    m.fini = true;
    return m;
  }

  // The source under its lease.
  m.tenue = std::make_unique<Preparation::Tenue>(src->fd());
  m.tenue->source.emplace(std::move(*src));
  m.tenue->dossier = std::move(*dossier);
  plateforme::Bail& bail = m.tenue->bail;
  const int fdSource = m.tenue->source->fd();
  if (bail.etat() == plateforme::Bail::Etat::occupe) return echec(ErrEnCoursDUtilisation());
  if (bail.etat() == plateforme::Bail::Etat::impossible) signalerSansBail(source, bail.erreur(), p);

  // 5. The first hash, read on the source held open.
  std::string premiere;
  if (empreinteDAbord) {
    auto h = empreinteDepuisDebut(fdSource, es->taille, source);
    if (!h) return std::unexpected(h.error());
    premiere = *h;
  }

  // 6. Same volume: a rename, compared with the entry read before it. A file
  // opened for writing around the rename goes back too: its writes belong
  // where their program expects them. Both names are taken in their folders
  // open as descriptors (the source's from the run's kept folders, the one it
  // was opened in): the file renamed is the one opened, and no path is walked again.
  if (bail.rompu()) return echec(ErrEnCoursDUtilisation());
  int dSource = -1;
  if (p.Dossiers)
    if (auto d = p.Dossiers->DossierDe("/", source)) dSource = d->first;
  const int dCible = m.tenue->dossier.fd();
  if (env.Renommer(source, cible, dSource, dCible)) {
    auto apres = dSource >= 0 ? plateforme::Statx(dCible, nomCible) : plateforme::Statx(AT_FDCWD, cible);
    const bool change = apres && (!memeFichier(*apres, *es) || apres->taille != es->taille ||
                                  !memeInstant(apres->modifie, es->modifie));
    if (apres && (change || bail.rompu())) {
      synchroniserDossier(m.dossierCible, env);
      if (env.Renommer(cible, source, dCible, dSource)) {
        synchroniserDossier(m.dossierSource, env);
        return echec(change ? ErrModifie() : ErrEnCoursDUtilisation());
      }
      auto h = empreinte(cible);
      if (!h) return std::unexpected(h.error());
      premiere = *h;
    }
    m.hash = premiere;
    m.renomme = true;
    m.tenue.reset();
    return m;
  }

  // 7. Another volume: a partial copy beside the target, with what only a copy needs.
  if (p.AvantCopie) std::exchange(p.AvantCopie, nullptr)(p, fdSource);
  m.partiel = cheminPartiel(cible, jetonPartiel.empty() ? jetonAuHasard() : jetonPartiel);
  const std::string& partiel = m.partiel;
  auto dst = creerProvisoire(m.tenue->dossier.fd(), partiel, !p.Securite.empty(), env);
  if (!dst) {
    const std::string pris = std::exchange(m.partiel, std::string());  // not ours: left alone
    if (dst.error().numeroSysteme() == EEXIST)
      return echec(fmt::format("une copie provisoire porte déjà le nom {} : rien n'est écrasé", pris));
    return std::unexpected(dst.error());
  }

  // 7.3 One pass feeds the partial file and the hasher.
  Hacheur h;
  std::int64_t copies = 0;
  std::optional<Erreur> erreurCopie;
  {
    const std::size_t taille = std::min<std::size_t>(kTampon, static_cast<std::size_t>(std::max<std::int64_t>(es->taille, 0)) + 1);
    auto tampon = std::make_unique_for_overwrite<char[]>(taille);
    for (;;) {
      ssize_t n = lire(fdSource, tampon.get(), taille);
      if (n < 0) {
        erreurCopie = Erreur::systeme(errno, "read " + source + " : " + texteSysteme(errno));
        break;
      }
      if (n == 0) break;
      if (!ecrireTout(dst->fd(), tampon.get(), static_cast<std::size_t>(n), env)) {
        erreurCopie = Erreur::systeme(errno, "write " + partiel + " : " + texteSysteme(errno));
        break;
      }
      h.ajouter(tampon.get(), static_cast<std::size_t>(n));
      copies += n;
    }
  }
  if (!erreurCopie && synchroniser)
    if (auto r = env.Synchroniser(dst->fd()); !r)
      erreurCopie = Erreur::systeme(r.error().numeroSysteme(), "fsync " + partiel + " : " +
                                                                   texteSysteme(r.error().numeroSysteme()));
  if (int e = dst->fermer(); e != 0 && !erreurCopie)
    erreurCopie = Erreur::systeme(e, "close " + partiel + " : " + texteSysteme(e));
  if (erreurCopie) return echec(abandonner(m, *erreurCopie));

  if (copies != es->taille)
    return echec(abandonner(
        m, Erreur(fmt::format("copie incomplète de {} : {} octets sur {}", source, copies, es->taille))));
  const std::string hash = h.fin();
  if (hash.empty()) return echec(abandonner(m, Erreur("SHA-256 indisponible pour " + source)));
  if (!premiere.empty() && premiere != hash)
    return echec(abandonner(m, fixe(ErrModifie(), nomDe(source) + " a changé pendant la copie")));

  // 7.6 Read back, on the copy opened again in the folder that made it; the
  // same descriptor then serves every step up to its name.
  auto copie = ouvrirCopie(m.tenue->dossier.fd(), partiel);
  if (!copie) return echec(abandonner(m, Erreur::enveloppe("relecture de la copie impossible", copie.error())));
  const int fdCopie = copie->fd();
  auto relu = env.Empreinte(partiel, m.tenue->dossier.fd(), fdCopie);
  if (!relu) return echec(abandonner(m, Erreur::enveloppe("relecture de la copie impossible", relu.error())));
  if (*relu != hash) return echec(abandonner(m, fixe(ErrCopieDifferente(), nomDe(source))));

  // 7.7-7.10 Extended attributes, token, times, read-only bit, rights.
  if (auto r = plateforme::CopierAttributsEtendus(fdSource, fdCopie, p.Remarque); !r)
    return echec(abandonner(m, Erreur::enveloppe("attributs étendus non recopiés, le fichier reste à sa place", r.error())));
  if (!p.Jeton.empty() && p.Suivi) (void)p.Suivi->EcrireJetonSur(fdCopie, partiel, p.Jeton);
  if (auto r = plateforme::ReposerDates(fdCopie, accesDe(*es), es->modifie); !r)
    return echec(abandonner(m, Erreur::enveloppe("dates de la copie impossibles à poser", r.error())));
  if (auto r = poserAttributs(fdCopie, partiel, *es); !r)
    return echec(abandonner(m, Erreur::enveloppe("attributs de la copie impossibles à poser", r.error())));
  std::string lu;  // the copy's rights as read back once laid
  if (!p.Securite.empty()) {
    if (auto r = appliquerSecurite(partiel, p.Securite, p.Droits, env, &lu, fdCopie); !r)
      return echec(abandonner(m, Erreur::enveloppe("droits NTFS non recopiés, le fichier reste à sa place", r.error())));
    if (p.Avis) {
      if (!lu.empty()) {
        const std::string voulu = proprietaire(p.Securite), obtenu = proprietaire(lu);
        if (!voulu.empty() && voulu != obtenu)
          p.Avis(fmt::format("propriétaire d'origine ({}) non reposé, faute du privilège CAP_CHOWN : le fichier "
                             "appartient à {}",
                             voulu, obtenu));
      }
    }
  }

  if (auto r = reporterListeEtBits(partiel, fdSource, fdCopie, *es, p, lu); !r)
    return echec(abandonner(m, Erreur::enveloppe("droits de la copie impossibles à poser", r.error())));
  m.tenue->copie = std::move(*copie);
  m.hash = hash;
  return m;
}

Resultat<void> poser(Preparation& m) {
  if (m.renomme || m.fini || m.pose) return {};
  // 7.11 The caller keeps the hash on the intent before the copy takes its name.
  if (m.p.NoterEmpreinte)
    if (auto r = m.p.NoterEmpreinte(m.hash); !r) return echec(abandonner(m, r.error()));
  // 7.12 Into place, never replacing.
  if (auto r = poserSansEcraser(m.dossierFd(), m.partiel, m.cible, envDe(m.p.Env)); !r)
    return echec(abandonner(m, r.error()));
  m.pose = true;
  if (m.tenue) m.tenue->copie = plateforme::Descripteur();
  return {};
}

Resultat<std::string> achever(Preparation& m, bool synchroniser) {
  if (m.renomme || m.fini) {
    m.tenue.reset();
    return m.hash;
  }
  Env& env = envDe(m.p.Env);
  const std::string& source = m.source;
  const std::string& cible = m.cible;
  // 7.13 The source must still be the file copied, and nobody may have opened it for writing.
  // A failed check or erasure withdraws the copy; a source gone meanwhile,
  // whatever the error said, leaves the verified copy as the only one: kept.
  auto retirer = [&](const Erreur& e, const char* suite) -> Resultat<std::string> {
    m.tenue.reset();
    if (disparu(source)) {
      synchroniserDossier(m.dossierSource, env);
      return m.hash;
    }
    auto retrait = retirerCopie(cible, env);
    if (retrait) {
      synchroniserDossier(m.dossierCible, env);
      return std::unexpected(e);
    }
    return echec(Erreur::avecCause(fmt::format("{} — et la copie faite à {} n'a pas pu être retirée ({}) : {}",
                                               e.message(), cible, retrait.error().message(), suite),
                                   e));
  };
  auto intact = inchange(source, m.es, m.hash, m.tenue && m.tenue->source ? m.tenue->source->fd() : -1);
  if (intact && m.tenue && m.tenue->bail.rompu()) intact = echec(ErrEnCoursDUtilisation());
  if (!intact) return retirer(intact.error(), "la prochaine opération la reprendra");

  // 7.14 Erase the original, under the lease. Once erased, its lease is let
  // go and its last close, which frees its blocks, is left to the closers.
  auto efface = effacerOriginal(source, env);
  if (efface && m.p.Fermetures && m.tenue && m.tenue->source) {
    m.tenue->bail.lacher();
    m.p.Fermetures->confier(std::move(*m.tenue->source));
    m.tenue->source.reset();
  }
  m.tenue.reset();
  if (!efface) return retirer(efface.error(), "la campagne suivante la reprendra");
  if (synchroniser) synchroniserDossier(m.dossierSource, env);
  return m.hash;
}

Resultat<std::string> deplacer(const std::string& source, const std::string& cible, bool empreinteDAbord,
                               const std::string& jetonPartiel, const ParametresDeplacement& p) {
  auto m = preparer(source, cible, empreinteDAbord, jetonPartiel, p, true);
  if (!m) return std::unexpected(m.error());
  Env& env = envDe(p.Env);
  if (m->fini) return m->hash;
  if (m->renomme) {
    synchroniserDossier(m->dossierCible, env);
    return m->hash;
  }
  if (auto r = poser(*m); !r) return std::unexpected(r.error());
  synchroniserDossier(m->dossierCible, env);
  return achever(*m, true);
}

namespace {

// True when the open file is a regular file holding the stub of file `fichier`.
bool marqueurDe(int fd, std::int64_t fichier) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMarqueurMax)) return false;
  std::string contenu(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t lus = 0;
  while (lus < contenu.size()) {
    ssize_t n = ::pread(fd, contenu.data() + lus, contenu.size() - lus, static_cast<off_t>(lus));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lus += static_cast<std::size_t>(n);
  }
  contenu.resize(lus);
  const std::string reference = "\r\nRéférence       : sorvane-" + std::to_string(fichier) + "\r\n";
  return contenu.starts_with(std::string(kPremiereLigne) + "\r\n") && contenu.find(reference) != std::string::npos;
}

}  // namespace

void retirerMarqueur(const std::string& chemin, std::int64_t fichier) {
  const std::string stub = chemin + ".sorvane.txt";
  int fd = ::open(stub.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  plateforme::Descripteur garde(fd);
  if (marqueurDe(fd, fichier)) retirerSiMeme(stub, fd);
}

std::string texteMarqueur(const model::Fichier& f, const std::string& cheminArchive, const std::string& lot) {
  const std::string pieces[] = {
      std::string(kPremiereLigne),
      "",
      "Nom d'origine   : " + f.Nom,
      "Emplacement     : " + f.Chemin,
      "Archivé le      : " + texte::dateLocale(std::time(nullptr), "%d/%m/%Y à %H:%M"),
      "Lot             : " + lot,
      "Emplacement d'archive : " + cheminArchive,
      "Référence       : sorvane-" + std::to_string(f.ID),
      "",
      "Pour le récupérer, demandez la référence ci-dessus à votre service",
      "informatique. Le fichier n'a pas été supprimé : il a été déplacé, et",
      "il revient à sa place d'origine.",
      "",
  };
  std::string t;
  for (const auto& p : pieces) t += p + "\r\n";
  t.resize(t.size() - 2);  // thirteen pieces joined: the empty last one leaves one final CR LF
  return t;
}

void ecrireMarqueur(const std::string& cheminArchive, const std::string& lot, const std::string& securite,
                    const model::Fichier& f) {
  const std::string chemin = f.Chemin + ".sorvane.txt";
  if (!plateforme::VerifierChemin(chemin)) return;
  int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
  } else {
    if (errno != EEXIST) return;
    // A file of that name is replaced only when it is this file's own stub.
    fd = ::open(chemin.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    plateforme::Descripteur garde(fd);
    if (!marqueurDe(fd, f.ID)) return;
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return;
    fd = garde.liberer();
  }
  plateforme::Descripteur stub(fd);
  const std::string t = texteMarqueur(f, cheminArchive, lot);
  if (!ecrireTout(fd, t.data(), t.size())) {
    retirerSiMeme(chemin, fd);
    return;
  }
  if (!securite.empty() && !appliquerSecurite(chemin, securite, 1)) retirerSiMeme(chemin, fd);
}

}  // namespace sorvane::archive
