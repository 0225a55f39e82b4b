/*
 * Keeps the CSV records of an archive destination and their read-me, all placed in its ".sorvane"
 * folder. Opening a record prepares the folder, lays or repairs the header through a first
 * descriptor, then hands a second, append-only descriptor to FichierCSV. A line then travels as a
 * vector of cells through the tableur writer to env.Ecrire, and becomes durable at Synchroniser.
 * The header and the read-me bypass Env and use system calls directly. Manifeste holds a mutex
 * around its file, while Retours has no lock and opens its file on demand.
 */
#include "archive/manifeste.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

#include "archive/operations.h"
#include "protection/protection.h"
#include "texte/texte.h"

namespace sorvane::archive {

namespace {

// UTF-8 byte order mark, put before the CSV headers and the read-me so that spreadsheets and
// editors detect the encoding and show the accents correctly.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string joindre(const std::string& a, const std::string& b) {
  // An empty base must give a relative path: without this case, "" and "x" would become "/x", at
  // the root of the file system.
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Closes the descriptor on whichever return poserEnTete takes. The result of close is dropped
// here, because the path that writes has already checked fsync.
class Fermeture {
 public:
  explicit Fermeture(int fd) : fd_(fd) {}
  ~Fermeture() { if (fd_ >= 0) ::close(fd_); }
 private:
  int fd_;
};

// pwrite may take fewer bytes than asked, so the view and the position advance together: if 4 of
// 10 bytes go out at position 0, the next call writes the other 6 at position 4.
Resultat<void> toutEcrire(int fd, std::string_view o, off_t pos, const std::string& chemin) {
  while (!o.empty()) {
    ssize_t n = ::pwrite(fd, o.data(), o.size(), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return echecSysteme(errno, "write " + chemin);
    }
    o.remove_prefix(static_cast<std::size_t>(n));
    pos += n;
  }
  return {};
}

// A time of 0 stands for "no date" and gives the caller's replacement text, where formatting it
// would show a day around 1 January 1970.
std::string date(model::Temps t, const char* format, const char* zero) {
  return t == 0 ? std::string(zero) : texte::dateLocale(t, format);
}

std::string maintenant() { return texte::dateLocale(static_cast<std::int64_t>(std::time(nullptr)), "%Y-%m-%d %H:%M"); }

// Passes the header through the same writer as the data lines, so separators, quoting and line
// ending agree with them and poserEnTete can compare raw bytes. Vider must run before the return,
// or bytes still in the writer's buffer would be missing from h.
std::string octetsEnTete(const std::vector<std::string>& cellules) {
  std::string h(kBOM);
  tableur::Ecrivain e([&](std::string_view o) -> Resultat<void> { h += o; return {}; });
  (void)e.Ecrire(cellules);
  (void)e.Vider();
  return h;
}

}  // namespace

// The text cites column names (chemin_origine, chemin_archive, empreinte_sha256, chemin_retour),
// so renaming one in enTeteManifeste or enTeteRetours means changing it here too.
const char* const kModeDEmploi =
    "Ce dossier décrit les archives déposées ici par Sorvane.\n"
    "\n"
    "Chaque bordereau (lot-....csv) liste, pour une campagne d'archivage, les fichiers\n"
    "déplacés : référence, nom, emplacement avant l'archivage (chemin_origine),\n"
    "emplacement ici (chemin_archive), taille et date de dernière modification,\n"
    "empreinte SHA-256, nature, motif de l'archivage, qui a validé et quand.\n"
    "Ces fichiers CSV s'ouvrent dans un tableur avec le point-virgule (;) comme\n"
    "séparateur.\n"
    "\n"
    "REMETTRE UN FICHIER EN PLACE SANS AUCUN LOGICIEL\n"
    "Copiez le fichier de l'emplacement de la colonne chemin_archive vers celui de la\n"
    "colonne chemin_origine. Aucun fichier n'a été transformé, compressé ni chiffré.\n"
    "\n"
    "VÉRIFIER QU'UN FICHIER EST INTACT\n"
    "Sous Windows : certutil -hashfile \"<le fichier>\" SHA256\n"
    "Sous Linux : sha256sum \"<le fichier>\"\n"
    "Comparez le résultat à la colonne empreinte_sha256. Une colonne vide signifie\n"
    "que la campagne a été menée avec l'option --empreintes=false : les copies\n"
    "archivées sont présentes et restituables, mais leur intégrité ne peut pas être\n"
    "vérifiée après coup.\n"
    "\n"
    "LES FICHIERS DÉJÀ REPARTIS\n"
    "Le fichier retours.csv, quand il existe, liste chaque fichier remis à son\n"
    "emplacement d'origine. Une référence présente dans un bordereau et dans\n"
    "retours.csv est revenue ; la colonne chemin_retour dit où.\n"
    "\n"
    "Ces archives restent lisibles et restituables sans Sorvane et sans son éditeur.\n";

// The callback keeps its own copy of the descriptor and a reference to env. So env must outlive
// this object, and the buffer has to be flushed before the descriptor is closed, since resetting
// fd_ does not reach that copy.
FichierCSV::FichierCSV(int fd, Env& env)
    : fd_(fd), env_(&env), ecriv_([fd, &env](std::string_view o) -> Resultat<void> {
        // Through the seam, as every write of the archive.
        while (!o.empty()) {
          ssize_t n = env.Ecrire(fd, o.data(), o.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because the call that builds the message may itself change errno.
            const int e = errno;
            return echec(Erreur::systeme(e, texteSysteme(e)));
          }
          o.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
      }) {}

FichierCSV::~FichierCSV() {
  if (fd_ >= 0) (void)fermer();
}

Resultat<void> FichierCSV::fermer() {
  if (fd_ < 0) return {};
  (void)ecriv_.Vider();
  int fd = fd_;
  // Cleared before the close and whatever its result, so that a second fermer or the destructor
  // cannot close a number the system has since given to another file.
  fd_ = -1;
  if (::close(fd) != 0) return echecSysteme(errno, "close");
  return {};
}

// Flushing after every line leaves nothing in the buffer for a later synchroniser to miss. An
// error the writer still holds is returned even when both calls succeeded.
Resultat<void> FichierCSV::ecrire(const std::vector<std::string>& cellules) {
  auto r = ecriv_.Ecrire(cellules);
  if (r) r = ecriv_.Vider();
  if (!r) return r;
  if (ecriv_.EnAttente()) return echec(*ecriv_.EnAttente());
  return {};
}

Resultat<void> FichierCSV::synchroniser() { return env_->Synchroniser(fd_); }

Resultat<void> FichierCSV::ligne(const std::vector<std::string>& cellules) {
  if (auto r = ecrire(cellules); !r) return r;
  return synchroniser();
}

// The order must match Manifeste::cellules, which fills the twelve cells by position. A file that
// already has a complete header keeps it, so after a change of columns new lines would land under
// the old names.
const std::vector<std::string>& enTeteManifeste() {
  static const std::vector<std::string> h{"reference", "nom",          "chemin_origine", "chemin_archive",
                                          "taille_octets", "modifie_le", "empreinte_sha256", "nature",
                                          "motif",     "lot",          "valide_par",     "archive_le"};
  return h;
}

// Filled by position in Retours::ecrire. The record's Chemin goes to chemin_retour here, whereas
// in a manifest the same field fills chemin_origine.
const std::vector<std::string>& enTeteRetours() {
  static const std::vector<std::string> h{"reference", "nom", "chemin_archive", "chemin_retour",
                                          "lot",       "rendu_par", "rendu_le"};
  return h;
}

std::string reference(std::int64_t fichier) { return "sorvane-" + std::to_string(fichier); }

std::string dossierManifestes(const std::string& destination) { return joindre(destination, ".sorvane"); }

std::string cheminManifeste(const std::string& destination, const std::string& lot) {
  std::string sur;
  for (std::size_t i = 0; i < lot.size();) {
    unsigned char c = static_cast<unsigned char>(lot[i]);
    std::size_t avant = i;
    texte::decoder(lot, i);
    // decoder moves i past one whole character, and a character is kept only if it took a single
    // byte. One of several bytes thus gives one dash: "été" becomes "-t-". Different names can
    // share a path, as "a b" and "a/b" both give "lot-a-b.csv"; the lot column still holds the
    // name as given.
    bool garde = i == avant + 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '_');
    sur += garde ? static_cast<char>(c) : '-';
  }
  if (sur.empty()) sur = "sans-nom";
  return joindre(dossierManifestes(destination), "lot-" + sur + ".csv");
}

std::string cheminRetours(const std::string& destination) {
  return joindre(dossierManifestes(destination), "retours.csv");
}

Resultat<void> poserEnTete(const std::string& chemin, const std::string& h) {
  int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  Fermeture f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return echecSysteme(errno, "stat " + chemin);
  auto s = static_cast<std::size_t>(st.st_size);
  // With at least the header's length, the file is left alone without being read. Below that, it
  // is either a beginning of the header, the empty file included, or foreign content, and the
  // comparison further down tells which.
  if (s >= h.size()) return {};
  std::string lu(s, '\0');
  std::size_t n = 0;
  while (n < s) {
    ssize_t k = ::pread(fd, lu.data() + n, s - n, static_cast<off_t>(n));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return echecSysteme(errno, "read " + chemin);
    // The file shrank after fstat. The resize that follows keeps just the bytes really read, so
    // the padding zeros do not enter the comparison.
    if (k == 0) break;
    n += static_cast<std::size_t>(k);
  }
  lu.resize(n);
  if (h.compare(0, lu.size(), lu) != 0) return {};  // other content: lines follow it
  // Starts again from nothing: a header cut at 40 bytes is rewritten whole, then synced before any
  // line is appended.
  if (::ftruncate(fd, 0) != 0) return echecSysteme(errno, "truncate " + chemin);
  if (auto r = toutEcrire(fd, h, 0, chemin); !r) return r;
  if (::fsync(fd) != 0) return echecSysteme(errno, "fsync " + chemin);
  return {};
}

Resultat<std::unique_ptr<FichierCSV>> ouvrirCSV(const std::string& chemin, const std::vector<std::string>& enTete,
                                                Env& env) {
  if (auto r = poserEnTete(chemin, octetsEnTete(enTete)); !r) return echec(r.error());
  // O_APPEND sends each write to the end of the file, after the lines of earlier openings. O_CREAT
  // is not needed, since poserEnTete has just created the file if it was absent.
  int fd = ::open(chemin.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  return std::make_unique<FichierCSV>(fd, env);
}

Resultat<void> ecrireModeDEmploi(const std::string& dossier) {
  std::string chemin = joindre(dossier, "LISEZ-MOI.txt");
  std::string partiel = chemin + ".sorvane-partiel";
  std::string texte = std::string(kBOM) + kModeDEmploi;
  ::unlink(partiel.c_str());  // replaced, never followed if a link sits there
  // O_EXCL makes the open fail if something has reappeared under this name since the unlink, which
  // also cleared what an interrupted run may have left.
  int fd = ::open(partiel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return echecSysteme(errno, "open " + partiel);
  auto r = toutEcrire(fd, texte, 0, partiel);
  // The first error wins: a failed close counts only if the writing succeeded. After any failure
  // before the rename, the read-me already in place stays untouched and the partial file is
  // removed.
  if (::close(fd) != 0 && r) r = echecSysteme(errno, "close " + partiel);
  if (r && ::rename(partiel.c_str(), chemin.c_str()) != 0) r = echecSysteme(errno, "rename " + partiel);
  if (!r) ::unlink(partiel.c_str());
  return r;
}

Resultat<void> preparerDossierManifeste(const std::string& dossier) {
  auto p = protection::Preparer(dossier);
  if (p.erreur) return echec(Erreur::enveloppe("dossier des bordereaux", *p.erreur));
  return ecrireModeDEmploi(dossier);
}

Resultat<std::unique_ptr<Manifeste>> ouvrirManifeste(const std::string& destination, const std::string& lot,
                                                     Env& env) {
  // Must come first: opening the CSV can create the file but not its folder. It also rewrites the
  // read-me at each opening.
  if (auto r = preparerDossierManifeste(dossierManifestes(destination)); !r) return echec(r.error());
  auto f = ouvrirCSV(cheminManifeste(destination, lot), enTeteManifeste(), env);
  if (!f) return echec(f.error());
  return std::make_unique<Manifeste>(std::move(*f));
}

Resultat<void> Manifeste::ajouter(const std::string& cheminArchive, const std::string& empreinte,
                                  const std::string& lot, const std::string& validePar, const model::Fichier& f) {
  std::lock_guard garde(mu_);
  if (!fichier_) return echec("manifeste fermé");
  return fichier_->ligne(cellules(cheminArchive, empreinte, lot, validePar, f));
}

std::vector<std::string> Manifeste::cellules(const std::string& cheminArchive, const std::string& empreinte,
                                             const std::string& lot, const std::string& validePar,
                                             const model::Fichier& f) {
  return {reference(f.ID), f.Nom, f.Chemin, cheminArchive, std::to_string(f.Taille),
          date(f.Modifie, "%Y-%m-%d", "0001-01-01"), empreinte, f.Etiquette, f.Motif, lot,
          validePar, maintenant()};
}

// The lock covers the whole group, so its lines stay together. Each fichier pointer must be
// non-null. If a line fails, the function returns without syncing and the lines before it may
// already be in the file, so an error does not mean that nothing was written.
Resultat<void> Manifeste::ajouterGroupe(const std::vector<Ligne>& lignes, const std::string& lot,
                                        const std::string& validePar) {
  std::lock_guard garde(mu_);
  if (!fichier_) return echec("manifeste fermé");
  if (lignes.empty()) return {};
  for (const auto& l : lignes)
    if (auto r = fichier_->ecrire(cellules(l.cheminArchive, l.empreinte, lot, validePar, *l.fichier)); !r) return r;
  return fichier_->synchroniser();
}

Resultat<void> Manifeste::fermer() {
  std::lock_guard garde(mu_);
  if (!fichier_) return {};
  auto r = fichier_->fermer();
  // Dropped even if the close failed; later additions then answer "manifeste fermé".
  fichier_.reset();
  return r;
}

// Does nothing while the file is open. After a failure fichier_ stays null, so the next line tries
// the whole opening again.
Resultat<void> Retours::ouvrir() {
  if (fichier_) return {};
  if (auto r = preparerDossierManifeste(dossierManifestes(Destination)); !r) return r;
  auto o = ouvrirCSV(cheminRetours(Destination), enTeteRetours(), envDe(env_));
  if (!o) return echec(o.error());
  fichier_ = std::move(*o);
  return {};
}

Resultat<void> Retours::ecrire(const std::string& cheminArchive, const std::string& qui, const model::Fichier& f) {
  if (auto r = ouvrir(); !r) return r;
  return fichier_->ecrire({reference(f.ID), f.Nom, cheminArchive, f.Chemin, std::to_string(f.LotID), qui,
                           maintenant()});
}

Resultat<void> Retours::synchroniser() {
  if (!fichier_) return {};
  return fichier_->synchroniser();
}

Resultat<void> Retours::noter(const std::string& cheminArchive, const std::string& qui, const model::Fichier& f) {
  if (auto r = ecrire(cheminArchive, qui, f); !r) return r;
  return fichier_->synchroniser();
}

// Closing does not sync: after ecrire, call synchroniser first if the lines must be durable.
Resultat<void> Retours::fermer() {
  if (!fichier_) return {};
  auto r = fichier_->fermer();
  fichier_.reset();
  return r;
}

}  // namespace sorvane::archive
