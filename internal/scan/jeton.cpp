// File tokens: 32 lower-case hexadecimal characters in the extended attribute
// "user.sorvane.jeton", read without touching the access date and written
// without changing the file's content, times or mode.
#include <cerrno>
#include <sys/stat.h>

#include "canon/canon.h"
#include "lecture/lecture.h"
#include "scan/interne.h"
#include "texte/texte.h"

namespace sorvane::scan {

namespace {

// True when the errno of a failed write says the volume keeps no such attribute.
bool refusDuVolume(const Erreur& e) {
  // EPERM counts as a refusal by the volume too, while an error such as ENOSPC stays an ordinary
  // write failure.
  const int n = e.numeroSysteme();
  return n == ENOTSUP || n == EOPNOTSUPP || n == EPERM;
}

}  // namespace

// Built once on first use and returned by reference. ecrireJetonSurAvec attaches it as the cause,
// so callers can recognise the case by its Genre instead of by the message.
const Erreur& ErrVolume() {
  static const Erreur e("ce volume n'accepte pas de jeton", Genre::refus_volume);
  return e;
}

// Strict on purpose: no trimming and no upper case here, so a reader must strip white space first.
bool jetonValide(std::string_view jeton) {
  if (jeton.size() != 32) return false;
  for (char c : jeton)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Only a failed read is an error. A missing attribute and a malformed value both give an empty
// string: 32 digits followed by "\r\n" are accepted once trimmed, 31 digits are not.
Resultat<std::string> LireJetonDe(int fd) {
  auto valeur = plateforme::LireAttribut(fd, kAttributJeton);
  if (!valeur) return std::unexpected(valeur.error());
  if (!*valeur) return std::string();
  std::string_view t = texte::rognerOctets(**valeur);
  // `t` only views the bytes held by `valeur`, so the token is copied before that goes out of
  // scope.
  return jetonValide(t) ? std::string(t) : std::string();
}

Resultat<std::string> LireJeton(const std::string& chemin, const std::string& racine) {
  auto fd = lecture::Ouvrir(canon::CheminLong(chemin), racine);
  if (!fd) {
    const int n = fd.error().numeroSysteme();
    // A file that is gone simply has no token; other failures, such as ELOOP for a link below the
    // root, reach the caller.
    if (n == ENOENT || n == ENOTDIR) return std::string();
    return std::unexpected(fd.error());
  }
  return LireJetonDe(fd->fd());
}

OperationsJeton operationsSysteme() {
  // Filled by position: the order must stay that of the fields of OperationsJeton, lire, mode,
  // ecrire, dates.
  return {
      [](int fd) { return plateforme::Statx(fd, ""); },
      plateforme::ChangerMode,
      [](int fd, const std::string& j) { return plateforme::EcrireAttribut(fd, kAttributJeton, j); },
      plateforme::ReposerDates,
  };
}

Resultat<void> ecrireJetonAvec(const OperationsJeton& ops, const std::string& cheminDonne, const std::string& jeton,
                               Garde* garde, const std::string& racine) {
  const std::string chemin = canon::CheminLong(cheminDonne);
  // One descriptor for every step: a name swapped for a link meanwhile changes nothing else.
  auto fd = lecture::Ouvrir(chemin, racine);
  if (!fd) return std::unexpected(fd.error());
  // `fd` stays in scope for the whole call, which works on the bare number.
  return ecrireJetonSurAvec(ops, fd->fd(), chemin, jeton, garde);
}

// Reads the state, lifts read-only if needed, writes, then restores mode and dates before looking
// at any result. When several steps fail, the write error is reported first, then the dates, then
// the mode or the guard.
Resultat<void> ecrireJetonSurAvec(const OperationsJeton& ops, int f, const std::string& chemin,
                                  const std::string& jeton, Garde* garde) {
  // The operations name no path: their errors get the file's in front.
  auto ici = [&](const Erreur& e) { return Erreur::enveloppe(chemin, e); };
  auto avant = ops.lire(f);
  if (!avant) return echec(ici(avant.error()));
  if (!avant->fichier())
    return echec(Erreur::systeme(EINVAL, "jeton " + chemin + " : pas un fichier ordinaire"));
  const bool lectureSeule = avant->lectureSeule();
  if (lectureSeule) {
    // The guard is told before the mode changes, so an interruption leaves a trace of the file; if
    // it refuses, nothing has been touched yet.
    if (garde)
      if (auto r = garde->Noter(chemin); !r) return r;
    // Adds only the owner's write bit: 0444 becomes 0644.
    if (auto r = ops.mode(f, avant->mode | S_IWUSR); !r)
      return echec(Erreur::enveloppe("fichier en lecture seule, attribut impossible à lever", ici(r.error())));
  }
  // Kept and not returned at once, so that a failed write still goes through the restoration
  // below.
  const Resultat<void> ecrit = ops.ecrire(f, jeton);

  // The mode is put back, then the times, whatever the write gave.
  Resultat<void> enAttente;
  // The mode is read again and compared on its permission bits, so it is also put back when
  // something other than the lifting above changed it.
  if (auto apres = ops.lire(f); apres && (apres->mode & 07777) != (avant->mode & 07777)) {
    if (auto r = ops.mode(f, avant->mode); !r)
      enAttente = echec(Erreur::enveloppe("jeton posé, mais les attributs n'ont pas pu être rétablis", ici(r.error())));
    else if (lectureSeule && garde)
      enAttente = garde->Remise(chemin);
  } else if (apres && lectureSeule && garde) {
    // The mode is already right, but the guard was told of the file and must still hear that it is
    // restored.
    enAttente = garde->Remise(chemin);
  }
  const Resultat<void> dates = ops.dates(f, avant->accede, avant->modifie);

  if (!ecrit) {
    const Erreur cause = ici(ecrit.error());
    // The message keeps the system's reason, while the cause becomes ErrVolume, which is what
    // est(Genre::refus_volume) finds.
    if (refusDuVolume(cause))
      return echec(Erreur::avecCause(ErrVolume().message() + " : " + cause.message(), ErrVolume()));
    return echec(Erreur::avecCause("jeton non écrit : " + cause.message(), cause));
  }
  if (!dates) return echec(Erreur::enveloppe("jeton posé, mais les dates n'ont pas pu être remises", ici(dates.error())));
  return enAttente;
}

Resultat<void> EcrireJetonGarde(const std::string& chemin, const std::string& jeton, Garde* garde,
                                const std::string& racine) {
  static const OperationsJeton ops = operationsSysteme();
  return ecrireJetonAvec(ops, chemin, jeton, garde, racine);
}

// The path is put in the same long form as in ecrireJetonAvec, so the guard sees one spelling
// whichever way the file was opened.
Resultat<void> EcrireJetonSur(int fd, const std::string& chemin, const std::string& jeton, Garde* garde) {
  static const OperationsJeton ops = operationsSysteme();
  return ecrireJetonSurAvec(ops, fd, canon::CheminLong(chemin), jeton, garde);
}

// With no guard, the brief lifting of read-only is recorded nowhere; with no root, the path is
// taken as given.
Resultat<void> EcrireJeton(const std::string& chemin, const std::string& jeton) {
  return EcrireJetonGarde(chemin, jeton, nullptr);
}

// Can be repeated without harm: 0664 becomes 0464, and a second call changes nothing. Only the
// owner's write bit goes; unlike LireJeton, a missing file is an error here.
Resultat<void> RemettreLectureSeule(const std::string& cheminDonne, const std::string& racine) {
  const std::string chemin = canon::CheminLong(cheminDonne);
  auto fd = lecture::Ouvrir(chemin, racine);
  if (!fd) return std::unexpected(fd.error());
  auto m = plateforme::Statx(fd->fd(), "");
  if (!m) return echec(chemin, m.error());
  if (m->lectureSeule()) return {};
  if (auto r = plateforme::ChangerMode(fd->fd(), m->mode & ~S_IWUSR); !r) return echec(chemin, r.error());
  return {};
}

}  // namespace sorvane::scan
