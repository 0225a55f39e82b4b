#include "archive/deplacement.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/chemins.h"
#include "archive/droits.h"
#include "archive/operations.h"
#include "canon/canon.h"
#include "lecture/lecture.h"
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
    if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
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

// Writes all n bytes.
bool ecrireTout(int fd, const char* d, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, d, n);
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

// Creates a folder and its missing parents (0755).
Resultat<void> creerDossiers(const std::string& dossier) {
  const std::string d = canon::Nettoyer(dossier);
  for (std::size_t i = 1; i <= d.size(); ++i) {
    if (i < d.size() && d[i] != '/') continue;
    const std::string p = d.substr(0, i);
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return echecSysteme(e == EEXIST ? ENOTDIR : e, "mkdir " + p);
  }
  return {};
}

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

Operations operationsReelles() {
  return Operations{
      renommerSansEcraser,
      [](const std::string& chemin) -> Resultat<void> {
        if (::unlink(chemin.c_str()) != 0) return echecSysteme(errno, "remove " + chemin);
        return {};
      },
      empreinte,
      [](int fd) -> Resultat<void> {
        if (::fsync(fd) != 0) return echecSysteme(errno, "fsync");
        return {};
      },
      lireSecuriteSysteme,
      poserSecuriteSysteme,
  };
}

Operations operations = operationsReelles();

Erreur ErrPasFichierOrdinaire() { return Erreur("ce n'est pas un fichier ordinaire", Genre::pas_fichier_ordinaire); }
Erreur ErrModifie() { return Erreur("modifié pendant l'archivage", Genre::modifie_pendant_archivage); }
Erreur ErrCopieDifferente() { return Erreur("la copie ne correspond pas à l'original", Genre::copie_differente); }

Resultat<std::string> empreinte(const std::string& chemin) {
  // Paths here are canonical: a link on the way means a folder was swapped, and it is not followed.
  auto d = lecture::Ouvrir(chemin, "/");
  if (!d) return std::unexpected(d.error());
  Hacheur h;
  std::vector<char> tampon(kTampon);
  for (;;) {
    ssize_t n = lire(d->fd(), tampon.data(), tampon.size());
    if (n < 0) return echecSysteme(errno, "read " + chemin);
    if (n == 0) break;
    h.ajouter(tampon.data(), static_cast<std::size_t>(n));
  }
  std::string r = h.fin();
  if (r.empty()) return echec("SHA-256 indisponible pour " + chemin);
  return r;
}

std::string jetonAuHasard() {
  unsigned char octets[8] = {};
  if (RAND_bytes(octets, sizeof octets) != 1) {
    // Without the random source, the partial name must still be unique in this process and folder.
    std::timespec t {};
    std::timespec_get(&t, TIME_UTC);
    std::uint64_t v = static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
    v ^= static_cast<std::uint64_t>(::getpid()) << 48;
    for (int i = 0; i < 8; ++i) octets[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return texte::hexa(octets, sizeof octets);
}

void synchroniserDossier(const std::string& dossier) {
  int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string premierNonDossier(const std::string& dossier) {
  for (std::string p = canon::Nettoyer(dossier);; p = dossierDe(p)) {
    struct stat l {}, s {};
    if (::lstat(p.c_str(), &l) == 0) return ::stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode) ? "" : p;
    if (p == "/" || p == ".") return "";
  }
}

Resultat<void> retirerCopie(const std::string& chemin) {
  if (::unlink(chemin.c_str()) == 0) return {};
  const int e = errno;
  auto premiere = echecSysteme(e, "remove " + chemin);
  if (e == ENOENT) return premiere;
  mode_t avant = 0;
  if (!leverLectureSeule(chemin, avant)) return premiere;
  if (::unlink(chemin.c_str()) == 0) return {};
  auto seconde = echecSysteme(errno, "remove " + chemin);
  remettreMode(chemin, avant);
  return seconde;
}

Resultat<void> nettoyerCopiePartielle(const std::string& chemin) {
  auto r = retirerCopie(chemin);
  if (r || r.error().numeroSysteme() == ENOENT) return {};
  return echec(Erreur::avecCause(
      fmt::format("copie incomplète laissée à {} : la prochaine opération la retirera", chemin), r.error()));
}

Resultat<void> effacerOriginal(const std::string& chemin) {
  auto premiere = operations.Effacer(chemin);
  if (premiere) return {};
  mode_t avant = 0;
  if (!leverLectureSeule(chemin, avant))
    return echec(Erreur::avecCause(fmt::format("copie vérifiée, mais l'original ({}) n'a pas pu être effacé : {}",
                                               chemin, premiere.error().message()),
                                   premiere.error()));
  auto seconde = operations.Effacer(chemin);
  if (seconde) return {};
  remettreMode(chemin, avant);
  return echec(Erreur::avecCause(
      fmt::format("copie vérifiée, mais l'original ({}) n'a pas pu être effacé, même après avoir levé la lecture "
                  "seule — il est probablement ouvert par quelqu'un : {}",
                  chemin, seconde.error().message()),
      seconde.error()));
}

Resultat<void> inchange(const std::string& source, const plateforme::Metadonnees& avant, const std::string& hash) {
  auto m = plateforme::Statx(AT_FDCWD, source);
  if (!m) return std::unexpected(m.error());
  if (!memeFichier(*m, avant) || m->taille != avant.taille || !memeInstant(m->modifie, avant.modifie))
    return echec(ErrModifie());
  if (hash.empty()) return {};
  auto h = empreinte(source);
  if (!h) return std::unexpected(h.error());
  if (*h != hash) return echec(ErrModifie());
  return {};
}

Resultat<std::optional<std::string>> reprendreCopie(const std::string& source, const std::string& cible,
                                                    const plateforme::Metadonnees& es,
                                                    const plateforme::Metadonnees& ec) {
  if (!ec.fichier() || ec.taille != es.taille) return std::optional<std::string>{};
  auto hs = empreinte(source);
  if (!hs) return std::unexpected(hs.error());
  auto hc = empreinte(cible);
  if (!hc || *hc != *hs) return std::optional<std::string>{};
  if (auto r = inchange(source, es, *hc); !r) return std::unexpected(r.error());
  if (auto r = effacerOriginal(source); !r) return std::unexpected(r.error());
  return std::optional<std::string>(*hc);
}

Resultat<plateforme::Descripteur> creerProvisoire(const std::string& chemin, bool protege) {
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, protege ? 0600 : 0666);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  return plateforme::Descripteur(fd);
}

plateforme::Instant accesDe(const plateforme::Metadonnees& m) { return m.accede; }

Resultat<void> poserDates(const std::string& chemin, const plateforme::Metadonnees& source) {
  plateforme::Descripteur d(::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!d.valide()) return echecSysteme(errno, "open " + chemin);
  return plateforme::ReposerDates(d.fd(), accesDe(source), source.modifie);
}

Resultat<void> poserAttributs(const std::string& chemin, const plateforme::Metadonnees& source) {
  if (!source.lectureSeule()) return {};
  auto m = plateforme::Statx(AT_FDCWD, chemin);
  if (!m) return std::unexpected(m.error());
  if (::fchmodat(AT_FDCWD, chemin.c_str(), m->mode & 07777 & ~S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
    return echecSysteme(errno, "chmod " + chemin);
  return {};
}

Resultat<void> renommerSansEcraser(const std::string& de, const std::string& vers) {
  const std::string quoi = "rename " + de + " " + vers;
  if (auto v = plateforme::VerifierChemin(de); !v) return v;
  if (auto v = plateforme::VerifierChemin(vers); !v) return v;
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, vers.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return echecSysteme(errno, quoi);
  // A file system without the no-replace rename: a hard link never replaces either.
  if (::link(de.c_str(), vers.c_str()) != 0) return echecSysteme(errno, quoi);
  if (::unlink(de.c_str()) != 0) {
    int e = errno;
    ::unlink(vers.c_str());
    return echecSysteme(e, quoi);
  }
  return {};
}

Resultat<void> poserSansEcraser(const std::string& partiel, const std::string& cible) {
  return renommerSansEcraser(partiel, cible);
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

Resultat<std::string> deplacer(const std::string& source, const std::string& cible, bool empreinteDAbord,
                               const std::string& jetonPartiel, const ParametresDeplacement& p) {
  // 1-2. The source must be a regular file.
  auto es = plateforme::Statx(AT_FDCWD, source);
  if (!es) return std::unexpected(es.error());
  if (!es->fichier()) return echec(fixe(ErrPasFichierOrdinaire(), nature(*es)));

  // 3. Something at the target: finish a move whose copy is already there, else touch nothing.
  if (auto ec = plateforme::Statx(AT_FDCWD, cible)) {
    auto fini = reprendreCopie(source, cible, *es, *ec);
    if (!fini) return std::unexpected(fini.error());
    if (*fini) return **fini;
    return echec(cible + " existe déjà : rien n'est écrasé");
  }

  // 4. The target's folders.
  const std::string dossierCible = dossierDe(cible), dossierSource = dossierDe(source);
  if (auto r = creerDossiers(dossierCible); !r) {
    if (auto f = premierNonDossier(dossierCible); !f.empty())
      return echec(fmt::format("l'arborescence d'archive ne peut pas être créée : « {} » est un fichier, alors qu'il "
                               "faudrait un dossier de ce nom — déplacez ou renommez-le",
                               f));
    return std::unexpected(r.error());
  }

  // 5. The first hash.
  std::string premiere;
  if (empreinteDAbord) {
    auto h = empreinte(source);
    if (!h) return std::unexpected(h.error());
    premiere = *h;
  }

  // 6. Same volume: a rename, compared with the entry read before it.
  if (operations.Renommer(source, cible)) {
    synchroniserDossier(dossierCible);
    auto apres = plateforme::Statx(AT_FDCWD, cible);
    if (!apres) return premiere;
    if (apres->taille != es->taille || !memeInstant(apres->modifie, es->modifie)) {
      if (operations.Renommer(cible, source)) {
        synchroniserDossier(dossierSource);
        return echec(ErrModifie());
      }
      return empreinte(cible);
    }
    return premiere;
  }

  // 7. Another volume: a partial copy beside the target.
  const std::string partiel = cheminPartiel(cible, jetonPartiel.empty() ? jetonAuHasard() : jetonPartiel);
  auto abandonner = [&](const Erreur& e) -> std::unexpected<Erreur> {
    auto r = nettoyerCopiePartielle(partiel);
    if (r) return echec(e);
    return echec(Erreur::avecCause(e.message() + " (" + r.error().message() + ")", e));
  };

  auto src = lecture::Ouvrir(source, "/");
  if (!src) return std::unexpected(src.error());
  struct stat ouvert {};
  if (::fstat(src->fd(), &ouvert) != 0) return echecSysteme(errno, "stat " + source);
  // The file opened must be the one examined: a swap in between is a change.
  if (ouvert.st_dev != es->volume || ouvert.st_ino != es->inode)
    return echec(fixe(ErrModifie(), nomDe(source) + " a changé pendant la copie"));

  auto dst = creerProvisoire(partiel, !p.Securite.empty());
  if (!dst) {
    if (dst.error().numeroSysteme() == EEXIST)
      return echec(fmt::format("une copie provisoire porte déjà le nom {} : rien n'est écrasé", partiel));
    return std::unexpected(dst.error());
  }

  // 7.3 One pass feeds the partial file and the hasher.
  Hacheur h;
  std::int64_t copies = 0;
  std::optional<Erreur> erreurCopie;
  {
    std::vector<char> tampon(kTampon);
    for (;;) {
      ssize_t n = lire(src->fd(), tampon.data(), tampon.size());
      if (n < 0) {
        erreurCopie = Erreur::systeme(errno, "read " + source + " : " + texteSysteme(errno));
        break;
      }
      if (n == 0) break;
      if (!ecrireTout(dst->fd(), tampon.data(), static_cast<std::size_t>(n))) {
        erreurCopie = Erreur::systeme(errno, "write " + partiel + " : " + texteSysteme(errno));
        break;
      }
      h.ajouter(tampon.data(), static_cast<std::size_t>(n));
      copies += n;
    }
  }
  src->fermer();
  if (!erreurCopie && ::fsync(dst->fd()) != 0)
    erreurCopie = Erreur::systeme(errno, "fsync " + partiel + " : " + texteSysteme(errno));
  if (int e = dst->fermer(); e != 0 && !erreurCopie)
    erreurCopie = Erreur::systeme(e, "close " + partiel + " : " + texteSysteme(e));
  if (erreurCopie) return abandonner(*erreurCopie);

  if (copies != es->taille)
    return abandonner(Erreur(fmt::format("copie incomplète de {} : {} octets sur {}", source, copies, es->taille)));
  const std::string hash = h.fin();
  if (hash.empty()) return abandonner(Erreur("SHA-256 indisponible pour " + source));
  if (!premiere.empty() && premiere != hash)
    return abandonner(fixe(ErrModifie(), nomDe(source) + " a changé pendant la copie"));

  // 7.6 Read back.
  auto relu = operations.Empreinte(partiel);
  if (!relu) return abandonner(Erreur::enveloppe("relecture de la copie impossible", relu.error()));
  if (*relu != hash) return abandonner(fixe(ErrCopieDifferente(), nomDe(source)));

  // 7.7-7.10 Token, times, read-only bit, rights.
  if (!p.Jeton.empty() && p.Suivi) (void)p.Suivi->EcrireJeton(partiel, p.Jeton);
  if (auto r = poserDates(partiel, *es); !r)
    return abandonner(Erreur::enveloppe("dates de la copie impossibles à poser", r.error()));
  if (auto r = poserAttributs(partiel, *es); !r)
    return abandonner(Erreur::enveloppe("attributs de la copie impossibles à poser", r.error()));
  if (!p.Securite.empty()) {
    if (auto r = appliquerSecurite(partiel, p.Securite, p.Droits); !r)
      return abandonner(Erreur::enveloppe("droits NTFS non recopiés, le fichier reste à sa place", r.error()));
    if (p.Avis) {
      auto lu = operations.LireSecurite(partiel);
      if (lu && !lu->empty()) {
        const std::string voulu = proprietaire(p.Securite), obtenu = proprietaire(*lu);
        if (!voulu.empty() && voulu != obtenu)
          p.Avis(fmt::format("propriétaire d'origine ({}) non reposé, faute du privilège CAP_CHOWN : le fichier "
                             "appartient à {}",
                             voulu, obtenu));
      }
    }
  }

  // 7.11 The caller keeps the hash on the intent before the copy takes its name.
  if (p.NoterEmpreinte)
    if (auto r = p.NoterEmpreinte(hash); !r) return abandonner(r.error());

  // 7.12 Into place, never replacing.
  if (auto r = poserSansEcraser(partiel, cible); !r) return abandonner(r.error());
  synchroniserDossier(dossierCible);

  // 7.13 The source must still be the file copied.
  if (auto r = inchange(source, *es, hash); !r) {
    // A source that vanished meanwhile leaves the verified copy as the only one: keep it.
    if (disparu(source)) {
      synchroniserDossier(dossierSource);
      return hash;
    }
    auto retrait = retirerCopie(cible);
    if (retrait) {
      synchroniserDossier(dossierCible);
      return std::unexpected(r.error());
    }
    return echec(Erreur::avecCause(
        fmt::format("{} — et la copie faite à {} n'a pas pu être retirée ({}) : la prochaine opération la reprendra",
                    r.error().message(), cible, retrait.error().message()),
        r.error()));
  }

  // 7.14 Erase the original.
  if (auto r = effacerOriginal(source); !r) {
    // Whatever the error said, a source that is gone leaves the copy as the only one: keep it.
    if (disparu(source)) {
      synchroniserDossier(dossierSource);
      return hash;
    }
    auto retrait = retirerCopie(cible);
    if (retrait) return std::unexpected(r.error());
    return echec(Erreur::avecCause(
        fmt::format("{} — et la copie faite à {} n'a pas pu être retirée ({}) : la campagne suivante la reprendra",
                    r.error().message(), cible, retrait.error().message()),
        r.error()));
  }
  synchroniserDossier(dossierSource);
  return hash;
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
