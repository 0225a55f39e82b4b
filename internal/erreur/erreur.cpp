/*
 * Builds error values and reads them back through the chain of causes they carry. An error begins
 * as a leaf whose low-level code is tagged with a domain; wrapping copies it below a new message
 * as a shared, constant cause. The queries walk from the outermost error towards the root, so a
 * kind or a code set deep in the chain stays visible after it is wrapped. An errno is also turned
 * into French text here, which echecSysteme joins to the caller's context and returns as an
 * unexpected value.
 */
#include "erreur/erreur.h"

#include <cerrno>

namespace sorvane {

// The result is a leaf: its kind stays aucun and it has no cause. A caller gives it a kind by
// wrapping it with avecCause. Setting the domain is what lets codeSqlite() find the code; the
// number alone would not say whether 5 is a SQLite result or an errno.
Erreur Erreur::sqlite(int code, std::string message) {
  Erreur e(std::move(message));
  e.domaine_ = Domaine::sqlite;
  e.code_ = code;
  return e;
}

// The number is an argument and errno is not read here, so the caller must pick it up before
// another call can change it. The message is kept as given; echecSysteme is the one that adds the
// French text.
Erreur Erreur::systeme(int numero, std::string message) {
  Erreur e(std::move(message));
  e.domaine_ = Domaine::systeme;
  e.code_ = numero;
  return e;
}

// Only the direct cause's message is joined, because that text already holds what its own wrapping
// added: "a" around "b : c" gives "a : b : c". The new level has the kind aucun and no code, so
// both are still found on the cause below.
Erreur Erreur::enveloppe(std::string_view contexte, const Erreur& cause) {
  std::string m(contexte);
  m += " : ";
  m += cause.message_;
  return avecCause(std::move(m), cause);
}

// The cause's text is left out of the message, so a reader sees just the caller's sentence while
// est() and the code queries still reach below it. The new level keeps the domain aucun and code
// 0, which makes those queries step over it.
Erreur Erreur::avecCause(std::string message, const Erreur& cause, Genre genre) {
  Erreur e(std::move(message), genre);
  // This copies the cause, so the caller's object may die first. Deeper levels are not cloned: the
  // copy shares them through its own cause_ pointer, which is sound because they are const.
  e.cause_ = std::make_shared<const Erreur>(cause);
  return e;
}

// Asking for Genre::aucun does not mean "no kind at all": it is true as soon as one level of the
// chain has no kind, as a level made by enveloppe does.
bool Erreur::est(Genre g) const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->genre_ == g) return true;
  return false;
}

// The test is on the domain and not on a non-zero code, so plain wrappers and errno levels are
// skipped. The level nearest the outside wins when several carry a SQLite code.
int Erreur::codeSqlite() const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->domaine_ == Domaine::sqlite) return e->code_;
  return 0;
}

// Independent of codeSqlite(): a chain with an errno level above a SQLite level answers both
// queries, each with its own number.
int Erreur::numeroSysteme() const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->domaine_ == Domaine::systeme) return e->code_;
  return 0;
}

namespace {

// Every errno a person may read, in French whatever the locale.
const char* texteFrancais(int numero) {
  // Each value may appear once. On Linux EWOULDBLOCK equals EAGAIN and EOPNOTSUPP equals ENOTSUP,
  // so adding a label for such an alias would not compile; the alias already gets the text of its
  // twin.
  switch (numero) {
    case EPERM: return "opération non permise";
    case ENOENT: return "aucun fichier ou dossier de ce nom";
    case ESRCH: return "aucun processus de ce numéro";
    case EINTR: return "appel système interrompu";
    case EIO: return "erreur d'entrée-sortie";
    case ENXIO: return "aucun périphérique ou adresse de ce nom";
    case E2BIG: return "liste d'arguments trop longue";
    case ENOEXEC: return "format d'exécutable invalide";
    case EBADF: return "descripteur de fichier invalide";
    case ECHILD: return "aucun processus enfant";
    case EAGAIN: return "ressource temporairement indisponible";
    case ENOMEM: return "mémoire insuffisante";
    case EACCES: return "accès refusé";
    case EFAULT: return "adresse invalide";
    case ENOTBLK: return "périphérique de bloc requis";
    case EBUSY: return "périphérique ou ressource occupé";
    case EEXIST: return "le fichier existe";
    case EXDEV: return "lien entre volumes impossible";
    case ENODEV: return "aucun périphérique de ce type";
    case ENOTDIR: return "n'est pas un dossier";
    case EISDIR: return "est un dossier";
    case EINVAL: return "argument invalide";
    // The system-wide limit and the per-process limit share one text; the code kept in the error
    // still tells them apart.
    case ENFILE: case EMFILE: return "trop de fichiers ouverts";
    case ENOTTY: return "opération inadaptée à ce fichier";
    case ETXTBSY: return "fichier en cours d'utilisation";
    case EFBIG: return "fichier trop gros";
    case ENOSPC: return "plus de place sur le volume";
    case ESPIPE: return "déplacement dans le fichier impossible";
    case EROFS: return "volume en lecture seule";
    case EMLINK: return "trop de liens";
    case EPIPE: return "tube rompu";
    case EDOM: return "argument hors du domaine";
    case ERANGE: return "résultat hors limites";
    case EDEADLK: return "interblocage évité";
    case ENAMETOOLONG: return "nom de fichier trop long";
    case ENOLCK: return "aucun verrou disponible";
    case ENOSYS: return "fonction non prise en charge par le système";
    case ENOTEMPTY: return "dossier non vide";
    case ELOOP: return "trop de niveaux de liens symboliques";
    case ENOMSG: return "aucun message du type voulu";
    case EIDRM: return "identifiant supprimé";
    case ENOSTR: return "n'est pas un flux";
    case ENODATA: return "aucune donnée disponible";
    case ETIME: return "délai dépassé";
    case ENOSR: return "plus de ressources de flux";
    case EREMOTE: return "l'objet est distant";
    case ENOLINK: return "le lien a été coupé";
    case EPROTO: return "erreur de protocole";
    case EBADMSG: return "message invalide";
    case EOVERFLOW: return "valeur trop grande pour le type de données";
    case EILSEQ: return "suite d'octets invalide";
    case EUSERS: return "trop d'utilisateurs";
    case ENOTSOCK: return "n'est pas une socket";
    case EDESTADDRREQ: return "adresse de destination requise";
    case EMSGSIZE: return "message trop long";
    case EPROTOTYPE: return "mauvais type de protocole pour la socket";
    case ENOPROTOOPT: return "protocole non disponible";
    case EPROTONOSUPPORT: return "protocole non pris en charge";
    case ENOTSUP: return "opération non prise en charge";
    case EAFNOSUPPORT: return "famille d'adresses non prise en charge";
    case EADDRINUSE: return "adresse déjà utilisée";
    case EADDRNOTAVAIL: return "adresse indisponible";
    case ENETDOWN: return "le réseau est hors service";
    case ENETUNREACH: return "réseau inaccessible";
    case ENETRESET: return "connexion coupée par le réseau";
    case ECONNABORTED: return "connexion abandonnée";
    case ECONNRESET: return "connexion réinitialisée par le correspondant";
    case ENOBUFS: return "plus de mémoire tampon disponible";
    case EISCONN: return "la socket est déjà connectée";
    case ENOTCONN: return "la socket n'est pas connectée";
    case ESHUTDOWN: return "envoi impossible après la fermeture";
    case ETIMEDOUT: return "délai de connexion dépassé";
    case ECONNREFUSED: return "connexion refusée";
    case EHOSTDOWN: return "l'hôte est hors service";
    case EHOSTUNREACH: return "aucune route vers l'hôte";
    case EALREADY: return "opération déjà en cours";
    case EINPROGRESS: return "opération en cours";
    case ESTALE: return "descripteur de fichier NFS périmé";
    case EUCLEAN: return "la structure a besoin d'être nettoyée";
    case EREMOTEIO: return "erreur d'entrée-sortie distante";
    case EDQUOT: return "quota de disque dépassé";
    case ENOMEDIUM: return "aucun support trouvé";
    case EMEDIUMTYPE: return "mauvais type de support";
    case ECANCELED: return "opération annulée";
    case ENOKEY: return "clé non disponible";
    case EKEYEXPIRED: return "la clé a expiré";
    case EKEYREVOKED: return "la clé a été révoquée";
    case EKEYREJECTED: return "la clé a été refusée";
    case EOWNERDEAD: return "le propriétaire est mort";
    case ENOTRECOVERABLE: return "état irrécupérable";
    case ERFKILL: return "opération impossible à cause du coupe-radio";
    case EHWPOISON: return "page mémoire en erreur matérielle";
    // Null tells texteSysteme to fall back on the number, which includes 0 and negative values.
    default: return nullptr;
  }
}

}  // namespace

std::string texteSysteme(int numero) {
  if (const char* t = texteFrancais(numero)) return t;
  // Never the C library's English: a rare number is shown as such.
  return "erreur système n° " + std::to_string(numero);
}

// The number is used twice: as text for people and as the code that numeroSysteme() returns.
// ENOENT with "lecture de x" gives "lecture de x : aucun fichier ou dossier de ce nom".
std::unexpected<Erreur> echecSysteme(int numero, std::string_view contexte) {
  std::string m(contexte);
  m += " : ";
  m += texteSysteme(numero);
  return std::unexpected<Erreur>(Erreur::systeme(numero, std::move(m)));
}

}  // namespace sorvane
