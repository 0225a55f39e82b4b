#include "erreur/erreur.h"

#include <cerrno>
#include <cstring>

namespace sorvane {

Erreur Erreur::sqlite(int code, std::string message) {
  Erreur e(std::move(message));
  e.domaine_ = Domaine::sqlite;
  e.code_ = code;
  return e;
}

Erreur Erreur::systeme(int numero, std::string message) {
  Erreur e(std::move(message));
  e.domaine_ = Domaine::systeme;
  e.code_ = numero;
  return e;
}

Erreur Erreur::enveloppe(std::string_view contexte, const Erreur& cause) {
  std::string m(contexte);
  m += " : ";
  m += cause.message_;
  return avecCause(std::move(m), cause);
}

Erreur Erreur::avecCause(std::string message, const Erreur& cause, Genre genre) {
  Erreur e(std::move(message), genre);
  e.cause_ = std::make_shared<const Erreur>(cause);
  return e;
}

bool Erreur::est(Genre g) const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->genre_ == g) return true;
  return false;
}

int Erreur::codeSqlite() const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->domaine_ == Domaine::sqlite) return e->code_;
  return 0;
}

int Erreur::numeroSysteme() const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->domaine_ == Domaine::systeme) return e->code_;
  return 0;
}

namespace {

// The errors people meet on a file server, in French whatever the locale.
const char* texteFrancais(int numero) {
  switch (numero) {
    case EPERM: return "opération non permise";
    case ENOENT: return "aucun fichier ou dossier de ce nom";
    case EINTR: return "appel système interrompu";
    case EIO: return "erreur d'entrée-sortie";
    case EBADF: return "descripteur de fichier invalide";
    case EAGAIN: return "ressource temporairement indisponible";
    case ENOMEM: return "mémoire insuffisante";
    case EACCES: return "accès refusé";
    case EBUSY: return "périphérique ou ressource occupé";
    case EEXIST: return "le fichier existe";
    case EXDEV: return "lien entre volumes impossible";
    case ENOTDIR: return "n'est pas un dossier";
    case EISDIR: return "est un dossier";
    case EINVAL: return "argument invalide";
    case ENFILE: case EMFILE: return "trop de fichiers ouverts";
    case ETXTBSY: return "fichier en cours d'utilisation";
    case EFBIG: return "fichier trop gros";
    case ENOSPC: return "plus de place sur le volume";
    case EROFS: return "volume en lecture seule";
    case ENAMETOOLONG: return "nom de fichier trop long";
    case ENOTEMPTY: return "dossier non vide";
    case ELOOP: return "trop de niveaux de liens symboliques";
    case ENODATA: return "aucune donnée disponible";
    case ENOTSUP: return "opération non prise en charge";
    case EDQUOT: return "quota de disque dépassé";
    case ESTALE: return "descripteur de fichier NFS périmé";
    default: return nullptr;
  }
}

}  // namespace

std::string texteSysteme(int numero) {
  if (const char* t = texteFrancais(numero)) return t;
  char tampon[256];
  // GNU strerror_r returns the text, possibly not in the buffer.
  const char* t = strerror_r(numero, tampon, sizeof tampon);
  return t ? std::string(t) : std::string("erreur ") + std::to_string(numero);
}

std::unexpected<Erreur> echecSysteme(int numero, std::string_view contexte) {
  std::string m(contexte);
  m += " : ";
  m += texteSysteme(numero);
  return std::unexpected<Erreur>(Erreur::systeme(numero, std::move(m)));
}

}  // namespace sorvane
