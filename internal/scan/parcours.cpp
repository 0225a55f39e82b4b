// The walk of a share: folders depth-first in byte order of names, regular
// files only, handed to the receiver in batches with throttled progress.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "extract/extract.h"
#include "plateforme/plateforme.h"
#include "plateforme/securite.h"
#include "scan/interne.h"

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

// The last component of a path, trailing separators ignored.
std::string dernierNom(std::string chemin) {
  while (chemin.size() > 1 && chemin.back() == '/') chemin.pop_back();
  auto i = chemin.rfind('/');
  return i == std::string::npos ? chemin : chemin.substr(i + 1);
}

// The path of an entry under a folder path.
std::string joindre(const std::string& dossier, const std::string& nom) {
  return dossier.ends_with('/') ? dossier + nom : dossier + "/" + nom;
}

class Marche {
 public:
  Marche(Ecrivain& e, const std::function<void(const Progression&)>& progres, const Options& o)
      : ecrivain_(e), progres_(progres), o_(o), groupe_(o.Groupe < 1 ? 2000 : o.Groupe) {
    lot_.reserve(static_cast<std::size_t>(groupe_));
  }

  // Walks from the root to the end, or to the first fatal error.
  Bilan lancer() {
    std::string racine = o_.Racine;
    while (racine.size() > 1 && racine.back() == '/') racine.pop_back();
    if (exclu(dernierNom(racine), o_.DossiersExclus) || cheminExclu(racine, o_.CheminsExclus))
      return {p_, {}};
    int fd = ::open(racine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<Entree> entrees;
    Resultat<void> liste = fd < 0 ? echecSysteme(errno, "open " + racine) : lister(fd, entrees);
    if (!liste) {
      if (fd >= 0) ::close(fd);
      return {p_, echec(Erreur::avecCause("racine " + o_.Racine + " illisible : " + liste.error().message(),
                                          liste.error()))};
    }
    ++p_.Dossiers;
    if (auto r = parcourir(plateforme::Descripteur(fd), racine, entrees); !r) return {p_, r};
    if (!lot_.empty())
      if (auto r = ecrivain_.EnregistrerFichiers(lot_); !r) return {p_, r};
    if (progres_) progres_(p_);
    return {p_, {}};
  }

 private:
  // Reads every entry of an open folder, sorted by name bytes.
  static Resultat<void> lister(int fd, std::vector<Entree>& entrees) {
    int copie = ::dup(fd);
    if (copie < 0) return echecSysteme(errno, "dup");
    DIR* d = ::fdopendir(copie);
    if (!d) {
      int e = errno;
      ::close(copie);
      return echecSysteme(e, "fdopendir");
    }
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") entrees.push_back({std::string(n), de->d_type});
      errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return echecSysteme(e, "readdir");
    std::sort(entrees.begin(), entrees.end(), [](const Entree& a, const Entree& b) { return a.nom < b.nom; });
    return {};
  }

  // Notes an entry that could not be read.
  void erreur(const std::string& chemin) {
    ++p_.Erreurs;
    if (o_.SurErreur) o_.SurErreur(chemin);
  }

  // Enters a sub-folder: exclusion, counting, listing, then its entries.
  Resultat<void> sousDossier(int parent, const std::string& nom, const std::string& chemin) {
    if (exclu(nom, o_.DossiersExclus) || cheminExclu(chemin, o_.CheminsExclus)) return {};
    ++p_.Dossiers;
    int fd = ::openat(parent, nom.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    plateforme::Descripteur d(fd);
    std::vector<Entree> entrees;
    if (fd < 0 || !lister(fd, entrees)) {
      erreur(chemin);
      return {};
    }
    return parcourir(std::move(d), chemin, entrees);
  }

  // Visits the sorted entries of a folder.
  Resultat<void> parcourir(plateforme::Descripteur dossier, const std::string& chemin,
                           const std::vector<Entree>& entrees) {
    for (const auto& e : entrees) {
      const std::string cheminEntree = joindre(chemin, e.nom);
      if (e.type == DT_DIR) {
        if (auto r = sousDossier(dossier.fd(), e.nom, cheminEntree); !r) return r;
        continue;
      }
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;  // links and special files
      if (e.type == DT_REG && !retenu(e.nom, cheminEntree)) continue;
      auto m = plateforme::Statx(dossier.fd(), e.nom);
      if (!m) {
        erreur(cheminEntree);
        continue;
      }
      if (m->dossier()) {
        if (auto r = sousDossier(dossier.fd(), e.nom, cheminEntree); !r) return r;
        continue;
      }
      if (!m->fichier()) continue;
      if (e.type == DT_UNKNOWN && !retenu(e.nom, cheminEntree)) continue;
      if (auto r = ajouter(chemin, e.nom, cheminEntree, *m); !r) return r;
    }
    return {};
  }

  // False for the files the walk leaves out by name or by the caller's test.
  bool retenu(const std::string& nom, const std::string& chemin) const {
    if (nomReserve(nom) || exclu(nom, o_.FichiersExclus)) return false;
    return !(o_.Ignorer && o_.Ignorer(chemin));
  }

  // Makes the file's record, adds it to the batch and hands a full batch over.
  Resultat<void> ajouter(const std::string& dossier, const std::string& nom, const std::string& chemin,
                         const plateforme::Metadonnees& m) {
    if (m.taille < o_.TailleMin) return {};
    model::Fichier f;
    f.Chemin = chemin;
    f.Dossier = dossier;
    f.Nom = nom;
    f.Extension = extract::extensionDe(nom);
    f.Taille = m.taille;
    f.Modifie = m.modifie.sec;
    if (!o_.Connu || !o_.Connu(chemin, f.Taille, f.Modifie)) {
      f.Accede = m.accede.sec;
      f.Cree = m.cree.sec;
      f.Proprietaire = plateforme::NomDuSID(plateforme::SidUtilisateur(m.uid));
    }
    lot_.push_back(std::move(f));
    ++p_.Fichiers;
    p_.Octets += m.taille;
    p_.Courant = chemin;
    if (static_cast<int>(lot_.size()) >= groupe_) {
      if (auto r = ecrivain_.EnregistrerFichiers(lot_); !r) return r;
      lot_.clear();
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
  std::vector<model::Fichier> lot_;
  Progression p_;
  std::atomic<std::int64_t> dernier_{-1};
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
