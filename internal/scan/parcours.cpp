// The walk of a share: folders depth-first in byte order of names, regular
// files only, handed to the receiver in batches with throttled progress.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plateforme/plateforme.h"
#include "plateforme/securite.h"
#include "scan/interne.h"
#include "texte/texte.h"

namespace sorvane::scan {

namespace {

// A listed entry: its name and the type the listing gave (DT_UNKNOWN when none).
struct Entree {
  std::string nom;
  unsigned char type;
};

// The names a walk never hands over: archive stubs and partial copies.
bool nomReserve(const std::string& nom) {
  return nom.ends_with(".sorvane.txt") || nom.starts_with(".sorvane-partiel-");
}

// The path of an entry under a folder path.
std::string joindre(const std::string& dossier, const std::string& nom) {
  return dossier.ends_with('/') ? dossier + nom : dossier + "/" + nom;
}

// Folder descriptors the walk keeps open at most: deeper folders close the
// shallowest ones, which are opened again through ".." on the way back up.
constexpr std::size_t kDossiersOuverts = 32;
// Unreadable entries whose cause the walk keeps for the user.
constexpr std::size_t kIllisiblesGardes = 10;

// One folder of the walk's stack: its sorted entries, the next one to visit,
// its descriptor (closed while the folder is far above the deepest one) and
// its identity, checked when it is opened again.
struct Niveau {
  std::string nom;          // its name in its parent; empty for the root
  std::size_t longueur = 0; // length of its path in the walk's current path
  std::vector<Entree> entrees;
  std::size_t suivante = 0;
  plateforme::Descripteur fd;
  dev_t volume = 0;
  ino_t inode = 0;
  bool signale = false;  // the caller was told of it (SurDossier)
};

class Marche {
 public:
  Marche(Ecrivain& e, const std::function<void(const Progression&)>& progres, const Options& o)
      : ecrivain_(e),
        progres_(progres),
        o_(o),
        groupe_(o.Groupe < 1 ? 2000 : o.Groupe),
        dossiersExclus_(o.DossiersExclus),
        fichiersExclus_(o.FichiersExclus),
        cheminsExclus_(o.CheminsExclus) {
    lot_.reserve(static_cast<std::size_t>(groupe_));
  }

  // Walks from the root to the end, or to the first fatal error.
  Bilan lancer() {
    racine_ = o_.Racine;
    while (racine_.size() > 1 && racine_.back() == '/') racine_.pop_back();
    if (dossiersExclus_.contient(std::string(texte::dernierElement(racine_))) || cheminsExclus_.contient(racine_)) return fin({});
    Niveau n;
    Resultat<void> liste = ouvrir(::open(racine_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), n, "open " + racine_);
    if (!liste)
      return fin(echec(Erreur::avecCause("racine " + o_.Racine + " illisible : " + liste.error().message(),
                                         liste.error())));
    ++p_.Dossiers;
    n.longueur = racine_.size();
    chemin_ = racine_;
    pile_.push_back(std::move(n));
    if (auto r = parcourir(); !r) return fin(r);
    if (!lot_.empty())
      if (auto r = ecrivain_.PrendreFichiers(lot_); !r) return fin(r);
    if (progres_) progres_(p_);
    return fin({});
  }

 private:
  Bilan fin(Resultat<void> r) { return {p_, std::move(r), std::move(illisibles_)}; }

  // Reads every entry of a folder just opened, sorted by name bytes, straight from
  // its descriptor: no second descriptor or directory stream per folder.
  static Resultat<void> lister(int fd, std::vector<Entree>& entrees) {
    alignas(struct dirent64) char tampon[32768];
    for (;;) {
      const ssize_t n = ::getdents64(fd, tampon, sizeof tampon);
      if (n < 0) {
        if (errno == EINTR) continue;
        return echecSysteme(errno, "lecture du dossier");
      }
      if (n == 0) break;
      for (ssize_t p = 0; p < n;) {
        const auto* de = reinterpret_cast<const struct dirent64*>(tampon + p);
        p += de->d_reclen;
        const std::string_view nom = de->d_name;
        if (nom != "." && nom != "..") entrees.push_back({std::string(nom), de->d_type});
      }
    }
    std::sort(entrees.begin(), entrees.end(), [](const Entree& a, const Entree& b) { return a.nom < b.nom; });
    return {};
  }

  // Takes an opened folder descriptor (negative: errno tells why) into a level: its identity and entries.
  static Resultat<void> ouvrir(int fd, Niveau& n, const std::string& contexte = "ouverture du dossier") {
    if (fd < 0) return echecSysteme(errno, contexte);
    n.fd = plateforme::Descripteur(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return echecSysteme(errno, "ouverture du dossier");
    n.volume = st.st_dev;
    n.inode = st.st_ino;
    return lister(fd, n.entrees);
  }

  // Notes an entry that could not be read, keeping the first causes.
  void erreur(const std::string& chemin, const Erreur& cause) {
    ++p_.Erreurs;
    if (illisibles_.size() < kIllisiblesGardes) illisibles_.push_back({chemin, cause.message()});
    if (o_.SurErreur) o_.SurErreur(chemin);
  }

  // Visits the stack's folders depth-first until it is empty.
  Resultat<void> parcourir() {
    while (!pile_.empty()) {
      Niveau& n = pile_.back();
      if (n.suivante == n.entrees.size()) {
        remonter();
        continue;
      }
      Entree e = std::move(n.entrees[n.suivante++]);
      if (e.type == DT_DIR) {
        entrer(e.nom);
        continue;
      }
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;  // links and special files
      std::string cheminEntree = joindre(chemin_, e.nom);
      if (e.type == DT_REG && !retenu(e.nom, cheminEntree)) continue;
      auto m = plateforme::Statx(n.fd.fd(), e.nom);
      if (!m) {
        erreur(cheminEntree, m.error());
        continue;
      }
      if (m->dossier()) {
        entrer(e.nom);
        continue;
      }
      if (!m->fichier()) continue;
      if (e.type == DT_UNKNOWN && !retenu(e.nom, cheminEntree)) continue;
      if (auto r = ajouter(std::move(e.nom), std::move(cheminEntree), *m); !r) return r;
    }
    return {};
  }

  // Enters a sub-folder of the deepest level: exclusion, counting, listing. The
  // current path grows in place, so a deep tree costs no copy of it per level.
  void entrer(const std::string& nom) {
    const std::size_t avant = chemin_.size();
    if (!chemin_.ends_with('/')) chemin_ += '/';
    chemin_ += nom;
    if (dossiersExclus_.contient(nom) || cheminsExclus_.contient(chemin_)) {
      chemin_.resize(avant);
      return;
    }
    ++p_.Dossiers;
    Niveau n;
    n.nom = nom;
    n.longueur = chemin_.size();
    const int parent = pile_.back().fd.fd();
    if (auto r = ouvrir(::openat(parent, nom.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), n); !r) {
      erreur(chemin_, r.error());
      chemin_.resize(avant);
      return;
    }
    pile_.push_back(std::move(n));
    if (pile_.size() - premierOuvert_ > kDossiersOuverts) pile_[premierOuvert_++].fd.fermer();
  }

  // Leaves the deepest level, opening its parent again when it was closed.
  void remonter() {
    const std::size_t i = pile_.size() - 1;
    if (i > 0 && premierOuvert_ >= i) {
      rouvrir(i - 1, pile_[i].fd.fd());
      premierOuvert_ = i - 1;
    }
    pile_.pop_back();
    if (!pile_.empty()) chemin_.resize(pile_.back().longueur);
  }

  // Opens level i again: through ".." of its child, else down from the root by
  // names; it must still be the folder listed. A folder that cannot be reached
  // again is an error and its remaining entries are passed over.
  void rouvrir(std::size_t i, int enfant) {
    Niveau& n = pile_[i];
    auto meme = [&](int fd) {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && st.st_dev == n.volume && st.st_ino == n.inode;
    };
    if (enfant >= 0) {
      plateforme::Descripteur d(::openat(enfant, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (d.valide() && meme(d.fd())) {
        n.fd = std::move(d);
        return;
      }
    }
    plateforme::Descripteur d(::open(racine_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t k = 1; k <= i && d.valide(); ++k)
      d = plateforme::Descripteur(
          ::openat(d.fd(), pile_[k].nom.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int e = d.valide() ? ESTALE : errno;
    if (d.valide() && meme(d.fd())) {
      n.fd = std::move(d);
      return;
    }
    erreur(chemin_.substr(0, n.longueur), echecSysteme(e, "retour au dossier").error());
    n.suivante = n.entrees.size();
  }

  // False for the files the walk leaves out by name or by the caller's test.
  bool retenu(const std::string& nom, const std::string& chemin) const {
    if (nomReserve(nom) || fichiersExclus_.contient(nom)) return false;
    return !(o_.Ignorer && o_.Ignorer(chemin));
  }

  // The owner's account name, the last one kept: a folder's files mostly share theirs.
  const std::string& proprietaire(std::uint32_t uid) {
    if (!dernierUid_ || *dernierUid_ != uid) {
      dernierProprietaire_ = plateforme::NomDuSID(plateforme::SidUtilisateur(uid));
      dernierUid_ = uid;
    }
    return dernierProprietaire_;
  }

  // Makes the file's record, adds it to the batch and hands a full batch over.
  Resultat<void> ajouter(std::string nom, std::string chemin, const plateforme::Metadonnees& m) {
    if (m.taille < o_.TailleMin) return {};
    if (Niveau& n = pile_.back(); o_.SurDossier && !n.signale) {
      n.signale = true;
      o_.SurDossier(n.fd.fd(), chemin_);
    }
    model::Fichier f;
    f.Chemin = std::move(chemin);
    f.Dossier = chemin_;
    f.Extension = texte::extensionDe(nom);
    f.Nom = std::move(nom);
    f.Taille = m.taille;
    f.Modifie = m.modifie.sec;
    if (!o_.Connu || !o_.Connu(f.Chemin, f.Taille, f.Modifie)) {
      f.Accede = m.accede.sec;
      f.Cree = m.cree.sec;
      f.Proprietaire = proprietaire(m.uid);
    }
    p_.Courant = f.Chemin;
    lot_.push_back(std::move(f));
    ++p_.Fichiers;
    p_.Octets += m.taille;
    if (static_cast<int>(lot_.size()) >= groupe_) {
      if (auto r = ecrivain_.PrendreFichiers(lot_); !r) return r;
      lot_.clear();
      lot_.reserve(static_cast<std::size_t>(groupe_));  // its storage may have gone with the files
    }
    if (progres_) {
      const std::int64_t seconde = std::time(nullptr);
      if (dernier_.exchange(seconde) != seconde) progres_(p_);
    }
    return {};
  }

  Ecrivain& ecrivain_;
  const std::function<void(const Progression&)>& progres_;
  const Options& o_;
  const int groupe_;
  const ListeNoms dossiersExclus_, fichiersExclus_;
  const ListeChemins cheminsExclus_;
  std::string racine_;
  std::string chemin_;  // the path of the deepest level
  std::vector<Niveau> pile_;
  std::size_t premierOuvert_ = 0;  // levels from here to the deepest hold their descriptor
  std::vector<Illisible> illisibles_;
  std::vector<model::Fichier> lot_;
  Progression p_;
  std::atomic<std::int64_t> dernier_{-1};
  std::optional<std::uint32_t> dernierUid_;
  std::string dernierProprietaire_;
};

}  // namespace

Options OptionsParDefaut(const std::string& racine) {
  Options o;
  o.Racine = racine;
  o.Groupe = 2000;
  o.DossiersExclus = {"$RECYCLE.BIN", "System Volume Information", "Windows", "Program Files",
                      "Program Files (x86)", "ProgramData", "AppData", ".git", "node_modules", "~snapshot",
                      ".sorvane"};
  o.FichiersExclus = {"pagefile.sys", "hiberfil.sys", "swapfile.sys", "DumpStack.log", "DumpStack.log.tmp"};
  return o;
}

Bilan Parcourir(Ecrivain& ecrivain, const std::function<void(const Progression&)>& progres, const Options& o) {
  return Marche(ecrivain, progres, o).lancer();
}

}  // namespace sorvane::scan
