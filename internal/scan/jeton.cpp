// File tokens: 32 lower-case hexadecimal characters in the extended attribute
// "user.sorvane.jeton", read without touching the access date and written
// without changing the file's content, times or mode.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "canon/canon.h"
#include "lecture/lecture.h"
#include "scan/interne.h"

namespace sorvane::scan {

namespace {

// The text without white space at both ends.
std::string_view rogner(std::string_view s) {
  constexpr std::string_view blancs = " \t\r\n\v\f";
  auto d = s.find_first_not_of(blancs);
  if (d == std::string_view::npos) return {};
  return s.substr(d, s.find_last_not_of(blancs) - d + 1);
}

// True when the errno of a failed write says the volume keeps no such attribute.
bool refusDuVolume(const Erreur& e) {
  const int n = e.numeroSysteme();
  return n == ENOTSUP || n == EOPNOTSUPP || n == EPERM;
}

}  // namespace

const Erreur& ErrVolume() {
  static const Erreur e("ce volume n'accepte pas de jeton", Genre::refus_volume);
  return e;
}

bool jetonValide(std::string_view jeton) {
  if (jeton.size() != 32) return false;
  for (char c : jeton)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Resultat<std::string> LireJeton(const std::string& chemin) {
  auto fd = lecture::Ouvrir(canon::CheminLong(chemin));
  if (!fd) {
    const int n = fd.error().numeroSysteme();
    if (n == ENOENT || n == ENOTDIR) return std::string();
    return std::unexpected(fd.error());
  }
  auto valeur = plateforme::LireAttribut(fd->fd(), kAttributJeton);
  if (!valeur) return std::unexpected(valeur.error());
  if (!*valeur) return std::string();
  std::string_view t = rogner(**valeur);
  return jetonValide(t) ? std::string(t) : std::string();
}

OperationsJeton operationsSysteme() {
  return {
      [](const std::string& c) { return plateforme::Statx(AT_FDCWD, c); },
      plateforme::ChangerMode,
      [](const std::string& c, const std::string& j) { return plateforme::EcrireAttribut(c, kAttributJeton, j); },
      plateforme::ReposerDates,
  };
}

Resultat<void> ecrireJetonAvec(const OperationsJeton& ops, const std::string& cheminDonne, const std::string& jeton,
                               Garde* garde) {
  const std::string chemin = canon::CheminLong(cheminDonne);
  auto avant = ops.lire(chemin);
  if (!avant) return std::unexpected(avant.error());
  if (!avant->fichier())
    return echec(Erreur::systeme(EINVAL, "jeton " + chemin + " : pas un fichier ordinaire"));
  const bool lectureSeule = avant->lectureSeule();
  if (lectureSeule) {
    if (garde)
      if (auto r = garde->Noter(chemin); !r) return r;
    if (auto r = ops.mode(chemin, avant->mode | S_IWUSR); !r)
      return echec(Erreur::avecCause("fichier en lecture seule, attribut impossible à lever : " + r.error().message(),
                                     r.error()));
  }
  const Resultat<void> ecrit = ops.ecrire(chemin, jeton);

  // The mode is put back, then the times, whatever the write gave.
  Resultat<void> enAttente;
  if (auto apres = ops.lire(chemin); apres && (apres->mode & 07777) != (avant->mode & 07777)) {
    if (auto r = ops.mode(chemin, avant->mode); !r)
      enAttente = echec(Erreur::avecCause(
          "jeton posé, mais les attributs n'ont pas pu être rétablis : " + r.error().message(), r.error()));
    else if (lectureSeule && garde)
      enAttente = garde->Remise(chemin);
  } else if (apres && lectureSeule && garde) {
    enAttente = garde->Remise(chemin);
  }
  const Resultat<void> dates = ops.dates(chemin, avant->accede, avant->modifie);

  if (!ecrit) {
    const Erreur& cause = ecrit.error();
    if (refusDuVolume(cause))
      return echec(Erreur::avecCause(ErrVolume().message() + " : " + cause.message(), ErrVolume()));
    return echec(Erreur::avecCause("jeton non écrit : " + cause.message(), cause));
  }
  if (!dates)
    return echec(Erreur::avecCause("jeton posé, mais les dates n'ont pas pu être remises : " + dates.error().message(),
                                   dates.error()));
  return enAttente;
}

Resultat<void> EcrireJetonGarde(const std::string& chemin, const std::string& jeton, Garde* garde) {
  static const OperationsJeton ops = operationsSysteme();
  return ecrireJetonAvec(ops, chemin, jeton, garde);
}

Resultat<void> EcrireJeton(const std::string& chemin, const std::string& jeton) {
  return EcrireJetonGarde(chemin, jeton, nullptr);
}

Resultat<void> RemettreLectureSeule(const std::string& cheminDonne) {
  const std::string chemin = canon::CheminLong(cheminDonne);
  auto m = plateforme::Statx(AT_FDCWD, chemin);
  if (!m) return std::unexpected(m.error());
  if (m->lectureSeule()) return {};
  return plateforme::ChangerMode(chemin, m->mode & ~S_IWUSR);
}

}  // namespace sorvane::scan
