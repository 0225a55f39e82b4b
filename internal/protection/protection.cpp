#include "protection/protection.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canon/canon.h"
#include "plateforme/acces.h"
#include "plateforme/plateforme.h"
#include "texte/texte.h"

namespace sorvane::protection {

namespace {

// Case-insensitive equality with "sorvane" (ASCII letters).
bool estSorvane(std::string_view s) {
  constexpr std::string_view nom = "sorvane";
  if (s.size() != nom.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != nom[i]) return false;
  }
  return true;
}

// Creates a folder and its missing ancestors with mode 0755.
Resultat<void> creerParents(const std::string& dossier) {
  struct stat st {};
  if (::stat(dossier.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return echec(Erreur::systeme(ENOTDIR, "mkdir " + dossier + " : " + texteSysteme(ENOTDIR)));
  }
  auto k = dossier.rfind('/');
  if (k != std::string::npos && k > 0)
    if (auto r = creerParents(dossier.substr(0, k)); !r) return r;
  if (::mkdir(dossier.c_str(), 0755) != 0 && errno != EEXIST) return echecSysteme(errno, "mkdir " + dossier);
  return {};
}

// Refuses, as a protected folder, anything but a real folder owned by this
// process's user or by root: a share user who made the place first (or put a
// link or a file there) would otherwise choose where archives go.
Resultat<void> notre(const struct stat& st, const std::string& chemin) {
  const std::string debut = texte::q(chemin) + " existe déjà et ";
  const std::string fin = " : refusé comme dossier protégé, rien n'est changé";
  if (S_ISLNK(st.st_mode)) return echec(Erreur::systeme(ELOOP, debut + "est un lien symbolique" + fin));
  if (!S_ISDIR(st.st_mode)) return echec(Erreur::systeme(ENOTDIR, debut + "n'est pas un dossier" + fin));
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return echec(Erreur::systeme(
        EPERM, debut + "appartient à un autre utilisateur (uid " + std::to_string(st.st_uid) + ")" + fin));
  // Group or other write bits (with a POSIX list, the group bits are its mask, so a
  // named entry that may write shows there too): anyone could plant a link inside.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char droits[8];
    std::snprintf(droits, sizeof droits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return echec(Erreur::systeme(EPERM, debut + "d'autres que son propriétaire peuvent y écrire (droits " + droits +
                                            ", retirez-leur ce droit : chmod go-w)" + fin));
  }
  return {};
}

}  // namespace

std::string Destination(std::string_view dossier) {
  std::string propre = canon::Nettoyer(dossier);
  if (estSorvane(texte::nomDe(propre))) return propre;
  return canon::Nettoyer(propre + "/Sorvane");
}

Resultat<void> VerifierExistant(const std::string& dossier) {
  const std::string propre = canon::Nettoyer(dossier);
  struct stat st {};
  if (::lstat(propre.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return echecSysteme(errno, "stat " + propre);
  }
  return notre(st, propre);
}

Preparation Preparer(const std::string& dossier) {
  if (auto v = plateforme::VerifierChemin(dossier); !v) return {false, v.error()};
  std::string propre = canon::Nettoyer(dossier);
  // What is already there is looked at without following a link.
  struct stat st {};
  if (::lstat(propre.c_str(), &st) == 0) {
    if (auto r = notre(st, propre); !r) return {false, r.error()};
    return {};
  }
  const std::string parent = texte::dossierDe(propre);
  const std::string nom = texte::nomDe(propre);
  if (auto r = creerParents(parent); !r) return {false, r.error()};

  plateforme::Descripteur p(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!p.valide()) return {false, echecSysteme(errno, "open " + parent).error()};
  if (::mkdirat(p.fd(), nom.c_str(), 0700) != 0) {
    const int e = errno;
    if (e != EEXIST) return {false, echecSysteme(e, "mkdir " + propre).error()};
    // Made by someone else meanwhile: accepted only on the same terms.
    if (::fstatat(p.fd(), nom.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return {false, echecSysteme(errno, "stat " + propre).error()};
    if (auto r = notre(st, propre); !r) return {false, r.error()};
    return {};
  }
  // The new folder is opened the same way, checked, and protected through that descriptor only.
  plateforme::Descripteur d(::openat(p.fd(), nom.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.valide()) return {true, echecSysteme(errno, "open " + propre).error()};
  if (::fstat(d.fd(), &st) != 0) return {true, echecSysteme(errno, "stat " + propre).error()};
  if (auto r = notre(st, propre); !r) return {true, r.error()};
  if (auto r = plateforme::RestreindreAuProprietaire(d.fd()); !r) return {true, Erreur::enveloppe(propre, r.error())};
  return {true, std::nullopt};
}

}  // namespace sorvane::protection
