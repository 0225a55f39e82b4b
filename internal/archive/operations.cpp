/*
 * Passes file-system operations to the kernel or to the archive helpers, behind virtual methods a
 * subclass can override. Methods returning a Resultat report failure as an error value, while
 * those returning int or ssize_t hand back the raw result and leave errno for the caller to read
 * at once. Defaut reads one process-wide pointer that Installer swaps, and falls back to the real
 * system while it is null.
 */
#include "archive/operations.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/chemins.h"
#include "archive/deplacement.h"
#include "archive/droits.h"

namespace sorvane::archive {

namespace {

// Not owned: an installed object must outlive every call made through it.
std::atomic<Env*> gDefaut{nullptr};

}  // namespace

Env::~Env() = default;

Resultat<void> Env::Renommer(const std::string& de, const std::string& vers, int dDe, int dVers) {
  // One descriptor alone is ignored: dDe = 5 with dVers = -1 still renames by full paths.
  if (dDe < 0 || dVers < 0) return renommerSansEcraser(de, vers);
  return renommerSansEcraserDans(dDe, de, dVers, vers);
}

Resultat<void> Env::Effacer(const std::string& chemin) {
  if (::unlink(chemin.c_str()) != 0) return echecSysteme(errno, "remove " + chemin);
  return {};
}

Resultat<std::string> Env::Empreinte(const std::string& chemin, int dossier, int fd) {
  if (dossier < 0 && fd < 0) return empreinte(chemin);
  // Opened where it was made, by its last name, never through a link.
  plateforme::Descripteur d;
  // A descriptor passed in wins over the folder. O_NONBLOCK keeps the open from waiting on a FIFO
  // with no writer, which the S_ISREG test then refuses.
  if (fd < 0) {
    d = plateforme::Descripteur(
        ::openat(dossier, nomDe(chemin).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!d.valide()) return echecSysteme(errno, "open " + chemin);
    fd = d.fd();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return echecSysteme(errno, "stat " + chemin);
  if (!S_ISREG(st.st_mode)) return echec(Erreur::systeme(EINVAL, chemin + " : pas un fichier ordinaire"));
  return empreinteDepuisDebut(fd, static_cast<std::int64_t>(st.st_size), chemin);
}

Resultat<void> Env::Synchroniser(int fd) {
  if (::fsync(fd) != 0) return echecSysteme(errno, "fsync");
  return {};
}

Resultat<void> Env::SynchroniserVolume(int fd) {
  if (::syncfs(fd) != 0) return echecSysteme(errno, "syncfs");
  return {};
}

Resultat<void> Env::SynchroniserDossier(int fd) {
  if (::fsync(fd) != 0) return echecSysteme(errno, "fsync");
  return {};
}

Resultat<std::string> Env::LireSecurite(const std::string& chemin, int fd) { return lireSecuriteSysteme(chemin, fd); }

Resultat<void> Env::PoserSecurite(const std::string& chemin, const std::string& sddl, bool protege,
                                  const std::string& groupe, int fd) {
  return poserSecuriteSysteme(chemin, sddl, protege, groupe, fd);
}

int Env::CreerA(int dossier, const char* nom, int drapeaux, mode_t mode) {
  // Without O_EXCL in drapeaux, an existing file is opened instead of refused.
  return ::openat(dossier, nom, drapeaux | O_CREAT, mode);
}

int Env::CreerDossierA(int dossier, const char* nom, mode_t mode) { return ::mkdirat(dossier, nom, mode); }

// May write fewer than n bytes, so the caller must continue from the count returned.
ssize_t Env::Ecrire(int fd, const void* octets, std::size_t n) { return ::write(fd, octets, n); }

int Env::RenommerA(int dDe, const char* de, int dVers, const char* vers) {
  return ::renameat2(dDe, de, dVers, vers, RENAME_NOREPLACE);
}

// Both names exist afterwards, until the old one is removed.
int Env::LierA(int dDe, const char* de, int dVers, const char* vers) { return ::linkat(dDe, de, dVers, vers, 0); }

int Env::RetirerA(int dossier, const char* nom) { return ::unlinkat(dossier, nom, 0); }

Env& Env::Systeme() {
  static Env e;
  return e;
}

Env& Env::Defaut() {
  Env* e = gDefaut.load();
  return e ? *e : Systeme();
}

Env* Env::Installer(Env* e) { return gDefaut.exchange(e); }

}  // namespace sorvane::archive
