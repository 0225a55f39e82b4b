// Crashes inside a group of moves. An Env that forgets, at a chosen call, every
// write and every folder change not yet flushed to disk (what a power cut
// leaves), or that kills the process there (kill -9), is handed to a lot
// archiving, or restoring, of several files; the resume then runs on what is
// left. At every call of the run, on both roads, both ways: each file exists
// exactly once, whole, its manifest line (archiving) or returns line
// (restoring) present exactly when it moved, no intent left open, no partial
// copy left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/chemins.h"
#include "archive/deplacement.h"
#include "archive/env_essai_test.h"
#include "archive/fichiers_essai_test.h"
#include "archive/index_factice_test.h"
#include "archive/lots.h"
#include "archive/manifeste.h"
#include "archive/reprise.h"
#include "plateforme/fichier.h"

namespace sorvane::archive {
namespace {

namespace fs = std::filesystem;

std::string cheminDe(int fd) {
  char b[4096];
  const std::string lien = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(lien.c_str(), b, sizeof b - 1);
  return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : "";
}

std::string dans(int dossier, const char* nom) {
  if (nom[0] == '/') return nom;
  return (dossier == AT_FDCWD ? fs::current_path().string() : cheminDe(dossier)) + "/" + nom;
}

// The file system as a crash leaves it: the Env counts the calls that change
// or flush something; at call number `panne` it either forgets what was not
// flushed and fails that call and every later one (a power cut), or kills the
// process (kill -9). A file's data counts as flushed up to its size at its
// last fsync or syncfs; a folder change (a creation, a rename, a removal)
// once every folder it touched was flushed, or its volume. The mover's
// threads call it at once: one call at a time is served. With `rendezVous`,
// the first that many renames wait for each other (each thread holding its
// file), and the crash is then set `decalage` calls after their release.
class EnvPanne : public Env {
 public:
  EnvPanne(bool copie, std::string cache) : copie_(copie), cache_(std::move(cache)) {}

  int panne = -1;      // the call that fails (0: the first); -1: none
  bool tuer = false;   // kill -9 at that call instead of forgetting
  int appels = 0;      // calls counted so far
  std::atomic<bool> tombe{false};  // the crash happened
  std::size_t rendezVous = 0;  // renames that wait for each other; 0: none
  int decalage = -1;           // the crash, in calls after the renames' release; -1: none
  int auRendezVous = -1;       // the calls counted when they were released

  // The power cut after the run's last call: what it left unflushed is lost too.
  void couper() {
    std::lock_guard l(m_);
    if (!tombe) tomber();
  }

  // A file whose data is tracked from its present size on (one made before the run).
  void suivre(const std::string& chemin) {
    std::lock_guard l(m_);
    donnees_[chemin] = static_cast<off_t>(fs::file_size(chemin));
  }

  Resultat<void> Renommer(const std::string& de, const std::string& vers, int dDe, int dVers) override {
    attendreLesAutres();
    std::lock_guard l(m_);
    if (!compter()) return echecSysteme(EIO, "rename");
    if (copie_) return echec(Erreur::systeme(EXDEV, "rename " + de + " " + vers));
    auto r = Env::Systeme().Renommer(de, vers, dDe, dVers);
    if (r) renomme(de, vers);
    return r;
  }
  Resultat<void> Effacer(const std::string& chemin) override {
    std::lock_guard l(m_);
    if (!compter()) return echecSysteme(EIO, "remove " + chemin);
    if (!retirer(chemin)) return echecSysteme(errno, "remove " + chemin);
    return {};
  }
  Resultat<std::string> Empreinte(const std::string& chemin, int dossier, int fd) override {
    std::lock_guard l(m_);
    if (tombe) return echecSysteme(EIO, "read " + chemin);
    return Env::Systeme().Empreinte(chemin, dossier, fd);
  }
  Resultat<void> Synchroniser(int fd) override {
    std::lock_guard l(m_);
    if (!compter()) return echecSysteme(EIO, "fsync");
    struct stat st {};
    ::fstat(fd, &st);
    const std::string c = cheminDe(fd);
    if (S_ISDIR(st.st_mode)) dossierSynchronise(c);
    else donnees_[c] = st.st_size;
    return Env::Systeme().Synchroniser(fd);
  }
  Resultat<void> SynchroniserDossier(int fd) override {
    std::lock_guard l(m_);
    if (!compter()) return echecSysteme(EIO, "fsync");
    dossierSynchronise(cheminDe(fd));
    return Env::Systeme().SynchroniserDossier(fd);
  }
  Resultat<void> SynchroniserVolume(int fd) override {
    std::lock_guard l(m_);
    if (!compter()) return echecSysteme(EIO, "syncfs");
    changements_.clear();
    for (auto& [c, taille] : donnees_)
      if (fs::exists(c)) taille = static_cast<off_t>(fs::file_size(c));
    return Env::Systeme().SynchroniserVolume(fd);
  }
  Resultat<std::string> LireSecurite(const std::string& c, int fd) override {
    std::lock_guard l(m_);
    if (tombe) return echecSysteme(EIO, "getxattr " + c);
    return Env::Systeme().LireSecurite(c, fd);
  }
  Resultat<void> PoserSecurite(const std::string& c, const std::string& t, bool p, const std::string& g,
                               int fd) override {
    std::lock_guard l(m_);
    if (tombe) return echecSysteme(EIO, "setxattr " + c);
    return Env::Systeme().PoserSecurite(c, t, p, g, fd);
  }
  int CreerA(int dossier, const char* nom, int drapeaux, mode_t mode) override {
    std::lock_guard l(m_);
    if (!compter()) return errno = EIO, -1;
    int fd = Env::Systeme().CreerA(dossier, nom, drapeaux, mode);
    if (fd >= 0) {
      const std::string c = dans(dossier, nom);
      donnees_[c] = 0;
      changements_.push_back({Changement::creation, c, "", "", {dossierDe(c)}});
    }
    return fd;
  }
  int CreerDossierA(int dossier, const char* nom, mode_t mode) override {
    std::lock_guard l(m_);
    // A folder another thread made first is refused uncounted: only a
    // creation is a call, whichever thread comes first.
    struct stat st {};
    if (!tombe && ::fstatat(dossier, nom, &st, AT_SYMLINK_NOFOLLOW) == 0) return errno = EEXIST, -1;
    if (!compter()) return errno = EIO, -1;
    int r = Env::Systeme().CreerDossierA(dossier, nom, mode);
    if (r == 0) {
      const std::string c = dans(dossier, nom);
      changements_.push_back({Changement::dossier, c, "", "", {dossierDe(c)}});
    }
    return r;
  }
  ssize_t Ecrire(int fd, const void* o, std::size_t n) override {
    std::lock_guard l(m_);
    if (!compter()) return errno = EIO, -1;
    return Env::Systeme().Ecrire(fd, o, n);
  }
  int RenommerA(int dDe, const char* de, int dVers, const char* vers) override {
    std::lock_guard l(m_);
    if (!compter()) return errno = EIO, -1;
    int r = Env::Systeme().RenommerA(dDe, de, dVers, vers);
    if (r == 0) renomme(dans(dDe, de), dans(dVers, vers));
    return r;
  }
  int LierA(int dDe, const char* de, int dVers, const char* vers) override {
    std::lock_guard l(m_);
    if (!compter()) return errno = EIO, -1;
    int r = Env::Systeme().LierA(dDe, de, dVers, vers);
    if (r == 0) {
      const std::string c = dans(dVers, vers);
      changements_.push_back({Changement::creation, c, "", "", {dossierDe(c)}});
    }
    return r;
  }
  int RetirerA(int dossier, const char* nom) override {
    std::lock_guard l(m_);
    if (!compter()) return errno = EIO, -1;
    return retirer(dans(dossier, nom)) ? 0 : -1;
  }

 private:
  // The first `rendezVous` renames wait here until all of them came; the
  // crash is then set from the calls counted so far.
  void attendreLesAutres() {
    std::unique_lock l(rv_);
    if (arrives_ >= rendezVous) return;
    if (++arrives_ == rendezVous) {
      std::lock_guard g(m_);
      auRendezVous = appels;
      if (decalage >= 0) panne = appels + decalage;
      tous_.notify_all();
      return;
    }
    tous_.wait(l, [&] { return arrives_ >= rendezVous; });
  }

  struct Changement {
    enum Genre { creation, dossier, renommage, retrait } genre;
    std::string a, b, garde;     // the path(s); for a removal, where the file is kept to be put back
    std::set<std::string> dossiers;  // the folders still to flush
  };

  // False once the crash has happened (the call must fail).
  bool compter() {
    if (tombe) return false;
    if (appels++ != panne) return true;
    if (tuer) ::raise(SIGKILL);
    tomber();
    return false;
  }

  void renomme(const std::string& de, const std::string& vers) {
    if (auto n = donnees_.extract(de)) {
      n.key() = vers;
      donnees_.insert(std::move(n));
    }
    changements_.push_back({Changement::renommage, de, vers, "", {dossierDe(de), dossierDe(vers)}});
  }

  bool retirer(const std::string& c) {
    const std::string garde = cache_ + "/" + std::to_string(changements_.size()) + "-" + std::to_string(appels);
    if (::link(c.c_str(), garde.c_str()) != 0) return false;
    if (::unlink(c.c_str()) != 0) {
      ::unlink(garde.c_str());
      return false;
    }
    changements_.push_back({Changement::retrait, c, "", garde, {dossierDe(c)}});
    return true;
  }

  void dossierSynchronise(const std::string& d) {
    for (auto& ch : changements_) ch.dossiers.erase(d);
    std::erase_if(changements_, [](const Changement& ch) { return ch.dossiers.empty(); });
  }

  // What a power cut leaves: the data past each file's flushed size, then the
  // folder changes not flushed, undone from the last one.
  void tomber() {
    tombe = true;
    for (const auto& [c, taille] : donnees_)
      if (fs::exists(c) && static_cast<off_t>(fs::file_size(c)) > taille) ::truncate(c.c_str(), taille);
    for (auto it = changements_.rbegin(); it != changements_.rend(); ++it) {
      switch (it->genre) {
        case Changement::creation: ::unlink(it->a.c_str()); break;
        case Changement::dossier: ::rmdir(it->a.c_str()); break;
        case Changement::renommage: ::renameat2(AT_FDCWD, it->b.c_str(), AT_FDCWD, it->a.c_str(), RENAME_NOREPLACE); break;
        case Changement::retrait: ::link(it->garde.c_str(), it->a.c_str()); break;
      }
    }
    changements_.clear();
  }

  std::recursive_mutex m_;
  std::mutex rv_;
  std::condition_variable tous_;
  std::size_t arrives_ = 0;
  bool copie_;
  std::string cache_;
  std::map<std::string, off_t> donnees_;
  std::vector<Changement> changements_;
};

// An index whose every record reaches the disk at once (as SQLite's commits
// do), written as lines to a file so that it outlives a killed process; it
// refuses every change once the Env has crashed. A page's closes, run beside
// the next page, reach it from another thread: one call at a time is served.
class IndexDurable : public IndexFactice {
 public:
  IndexDurable(std::string journal, const EnvPanne& env) : journal_(std::move(journal)), env_(env) {}

  Resultat<std::int64_t> OuvrirIntention(const model::Intention& i) const override {
    std::lock_guard l(m_);
    if (env_.tombe) return echec("index arrêté");
    auto id = IndexFactice::OuvrirIntention(i);
    noter("O " + std::to_string(*id) + " " + std::to_string(i.FichierID) + " " + i.Partiel);
    return id;
  }
  Resultat<void> NoterCopie(std::int64_t i, const std::string& h) const override {
    std::lock_guard l(m_);
    if (env_.tombe) return echec("index arrêté");
    noter("C " + std::to_string(i) + " " + h);
    return {};
  }
  Resultat<void> AbandonnerIntention(std::int64_t i, const std::string& raison) const override {
    std::lock_guard l(m_);
    if (env_.tombe) return echec("index arrêté");
    noter("F " + std::to_string(i));
    return IndexFactice::AbandonnerIntention(i, raison);
  }
  Resultat<void> TerminerArchivage(std::int64_t i, std::int64_t f, const std::string& h) const override {
    std::lock_guard l(m_);
    if (env_.tombe) return echec("index arrêté");
    noter("F " + std::to_string(i) + " archive");
    return IndexFactice::TerminerArchivage(i, f, h);
  }
  Resultat<void> TerminerRestitution(std::int64_t i, std::int64_t f) const override {
    std::lock_guard l(m_);
    if (env_.tombe) return echec("index arrêté");
    noter("F " + std::to_string(i) + " rendu");
    return IndexFactice::TerminerRestitution(i, f);
  }
  Resultat<void> Ecarter(std::int64_t f, const std::string& raison, bool relire) const override {
    std::lock_guard l(m_);
    if (env_.tombe) return echec("index arrêté");
    return IndexFactice::Ecarter(f, raison, relire);
  }
  Resultat<void> Journaliser(const model::EntreeJournal& e) const override {
    std::lock_guard l(m_);
    if (env_.tombe) return echec("index arrêté");
    return IndexFactice::Journaliser(e);
  }

  // The intents still open after the run, as the index holds them, from its
  // lines; `faits` gets the files whose move was closed as done.
  static std::vector<model::Intention> ouvertes(const std::string& journal, const std::vector<model::Intention>& modeles,
                                                std::set<std::int64_t>& faits) {
    std::map<std::int64_t, model::Intention> parId;
    std::istringstream in(lire(journal));
    for (std::string l; std::getline(in, l);) {
      std::istringstream c(l);
      std::string genre;
      std::int64_t id = 0;
      c >> genre >> id;
      if (genre == "O") {
        std::int64_t fichier = 0;
        std::string partiel;
        c >> fichier >> partiel;
        for (const auto& m : modeles)
          if (m.FichierID == fichier) parId[id] = m;
        parId[id].ID = id;
        parId[id].Partiel = partiel;
      } else if (genre == "C") {
        c >> parId[id].EmpreinteCopie;
      } else if (genre == "F") {
        std::string quoi;
        c >> quoi;
        if (quoi == "archive" || quoi == "rendu") faits.insert(parId[id].FichierID);
        parId.erase(id);
      }
    }
    std::vector<model::Intention> r;
    for (auto& [id, i] : parId) r.push_back(i);
    return r;
  }

 private:
  void noter(const std::string& ligne) const {
    int fd = ::open(journal_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string l = ligne + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
  }
  std::string journal_;
  const EnvPanne& env_;
  mutable std::mutex m_;
};

class Pannes : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("pannes-" + std::to_string(::getpid()));
    lot_.ID = 12;
    lot_.Nom = "L";
    lot_.Valide = 1'700'000'000;
  }
  void TearDown() override { fs::remove_all(base_); }

  // A fresh share of three files, in two folders, and an empty archive.
  void preparer() {
    fs::remove_all(base_);
    fs::create_directories(base_ / "cache");
    o_ = OptionsArchivage{};
    o_.Racine = (base_ / "partage").string();
    o_.Destination = (base_ / "arch").string();
    o_.DossierLot = "lot";
    o_.Qui = "marie";
    o_.Empreintes = true;
    fichiers_.clear();
    const char* rels[] = {"a/un.txt", "a/deux.txt", "b/trois.bin"};
    for (int k = 0; k < 3; ++k) {
      model::Fichier f;
      f.ID = k + 1;
      f.Chemin = o_.Racine + "/" + rels[k];
      f.Nom = fs::path(f.Chemin).filename().string();
      ecrire(f.Chemin, contenu(k));
      auto m = plateforme::Statx(AT_FDCWD, f.Chemin);
      f.Taille = m->taille;
      f.Modifie = m->modifie.sec;
      f.LotID = lot_.ID;
      fichiers_.push_back(f);
    }
    fs::create_directories(o_.Destination);
    // The manifest made beforehand: its header is on disk before the run.
    auto m = ouvrirManifeste(o_.Destination, lot_.Nom);
    ASSERT_TRUE(m);
    (void)(*m)->fermer();
  }

  // The same share archived without a fault, every file's hash recorded, and
  // the returns file made beforehand: the start of a restoring run.
  void archiver() {
    preparer();
    IndexFactice idx;
    std::optional<Erreur> e;
    auto b = Archiver(fichiers_, idx, lot_, o_, e);
    ASSERT_FALSE(e) << e->message();
    ASSERT_EQ(b.Deplaces, 3);
    for (auto& f : fichiers_) f.Empreinte = *empreinte(archive(f));
    auto r = ouvrirCSV(cheminRetours(o_.Destination), enTeteRetours());
    ASSERT_TRUE(r);
    (void)(*r)->fermer();
  }
  static std::string contenu(int k) { return std::string(static_cast<std::size_t>(3000 + 70000 * k), static_cast<char>('a' + k)); }
  std::string archive(const model::Fichier& f) const { return *cheminArchive(o_, f); }
  std::string journal() const { return (base_ / "index.txt").string(); }

  // The intents the run records, as the index would give them back.
  std::vector<model::Intention> modeles(bool rendre) const {
    std::vector<model::Intention> r;
    for (const auto& f : fichiers_) {
      model::Intention i;
      i.Sens = rendre ? "restitution" : "archivage";
      i.FichierID = f.ID;
      i.LotID = lot_.ID;
      i.LotNom = rendre ? "" : lot_.Nom;
      i.De = rendre ? archive(f) : f.Chemin;
      i.Vers = rendre ? f.Chemin : archive(f);
      i.Destination = o_.Destination;
      i.Empreinte = rendre ? f.Empreinte : "";
      i.Qui = o_.Qui;
      r.push_back(i);
    }
    return r;
  }

  // After the crash, the resume on what the index kept; then every file once,
  // whole, and its manifest or returns line there exactly when it moved.
  void verifier(const std::string& cas, bool rendre) {
    std::set<std::int64_t> faits;
    IndexFactice idx;
    idx.fichiers = fichiers_;
    idx.intentions = IndexDurable::ouvertes(journal(), modeles(rendre), faits);
    std::optional<Erreur> e;
    auto r = Reprendre(idx, e);
    ASSERT_FALSE(e) << cas << " : " << e->message();
    EXPECT_TRUE(r.Messages.empty()) << cas << " : " << r.Messages.front();
    for (const auto& f : r.Faits) faits.insert(f.FichierID);
    const std::string m = lire(rendre ? cheminRetours(o_.Destination) : cheminManifeste(o_.Destination, lot_.Nom));
    for (int k = 0; k < 3; ++k) {
      const auto& f = fichiers_[static_cast<std::size_t>(k)];
      const bool ici = fs::exists(f.Chemin), la = fs::exists(archive(f));
      EXPECT_NE(ici, la) << cas << " " << f.Nom;
      EXPECT_EQ(lire(ici ? f.Chemin : archive(f)), contenu(k)) << cas << " " << f.Nom;
      EXPECT_EQ(faits.contains(f.ID), rendre ? ici : la) << cas << " " << f.Nom;
      std::size_t lignes = 0;
      for (std::size_t p = m.find("\nsorvane-" + std::to_string(f.ID) + ";"); p != std::string::npos;
           p = m.find("\nsorvane-" + std::to_string(f.ID) + ";", p + 1))
        ++lignes;
      EXPECT_EQ(lignes, (rendre ? ici : la) ? 1u : 0u) << cas << " " << f.Nom << "\n" << m;
    }
    for (auto& p : fs::recursive_directory_iterator(base_))
      EXPECT_EQ(p.path().filename().string().find(".sorvane-partiel-"), std::string::npos) << cas << " " << p.path();
  }

  // One archiving (or restoring) run with the Env failing at call `panne`;
  // gives the number of calls it made.
  int lancer(bool copie, int panne, bool tuer, bool rendre) {
    EnvPanne env(copie, (base_ / "cache").string());
    env.panne = panne;
    env.tuer = tuer;
    env.rendezVous = rendezVous_;
    env.decalage = decalage_;
    o_.Paralleles = rendezVous_ > 0 ? static_cast<int>(rendezVous_) : 0;
    env.suivre(cheminManifeste(o_.Destination, lot_.Nom));
    if (rendre) env.suivre(cheminRetours(o_.Destination));
    o_.Env = &env;
    IndexDurable idx(journal(), env);
    std::optional<Erreur> e;
    if (pages_) {
      // As the driver runs it: one file, then the two others, each page's
      // closes left to run beside the next page, the erased files' last
      // closes kept for the whole run.
      FermeturesDifferees fermetures;
      Clotures clotures;
      o_.Fermetures = &fermetures;
      o_.Clotures = &clotures;
      for (const auto& page : {std::vector{fichiers_[0]}, std::vector{fichiers_[1], fichiers_[2]}}) {
        if (rendre) (void)Restaurer(page, idx, o_, e);
        else (void)Archiver(page, idx, lot_, o_, e);
        if (e || clotures.erreur()) break;
      }
      (void)clotures.finir();
      o_.Clotures = nullptr;
      o_.Fermetures = nullptr;
    } else if (rendre) {
      (void)Restaurer(fichiers_, idx, o_, e);
    } else {
      (void)Archiver(fichiers_, idx, lot_, o_, e);
    }
    if ((panne >= 0 || decalage_ >= 0) && !tuer) env.couper();  // a cut past the last call leaves the disk as the run left it flushed
    o_.Env = nullptr;
    auRendezVous_ = env.auRendezVous;
    return env.appels;
  }

  // A fresh start for the way tested.
  void depart(bool rendre) {
    if (rendre) archiver();
    else preparer();
  }

  std::string nomCas(bool rendre, bool copie) const {
    return std::string(rendre ? "restitution" : "archivage") + (copie ? " par copie" : " par renommage") +
           (pages_ ? " en deux pages" : "");
  }

  bool pages_ = false;          // the files in two pages, as the driver runs them
  std::size_t rendezVous_ = 0;  // renames held until that many files are in flight; 0: none
  int decalage_ = -1;           // the crash, in calls after their release; -1: by `panne` alone
  int auRendezVous_ = -1;       // the calls the last run had counted at their release
  fs::path base_;
  OptionsArchivage o_;
  model::Lot lot_;
  std::vector<model::Fichier> fichiers_;
};

// A power cut at every call of the run, on both roads, both ways, in one
// page or in two (the first page's closes then run beside the second page).
TEST_F(Pannes, CoupureDeCourantAChaqueAppel) {
  for (bool pages : {false, true})
    for (bool rendre : {false, true})
      for (bool copie : {true, false}) {
        pages_ = pages;
        depart(rendre);
        if (HasFatalFailure()) return;
        const int total = lancer(copie, -1, false, rendre);
        ASSERT_GT(total, 3);
        verifier(nomCas(rendre, copie) + " sans panne", rendre);
        for (int panne = 0; panne <= total; ++panne) {
          depart(rendre);
          (void)lancer(copie, panne, false, rendre);
          verifier(nomCas(rendre, copie) + ", coupure à l'appel " + std::to_string(panne), rendre);
          if (HasFailure()) return;
        }
      }
}

// kill -9 at every call of the run: nothing is forgotten, but the process
// stops wherever it is, also between two files of a group, and, in two
// pages, while the first page's records run beside the second page's moves.
// One process forked per call of each run: the longest of these tests (about
// half a minute under the sanitizers), for a kill at every point there is.
TEST_F(Pannes, TueAChaqueAppel) {
  for (bool pages : {false, true})
    for (bool rendre : {false, true})
      for (bool copie : {true, false}) {
        pages_ = pages;
        depart(rendre);
        if (HasFatalFailure()) return;
        const int total = lancer(copie, -1, false, rendre);
        for (int panne = 0; panne < total; ++panne) {
          depart(rendre);
          pid_t pid = ::fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            (void)lancer(copie, panne, true, rendre);
            ::_exit(3);
          }
          int statut = 0;
          ::waitpid(pid, &statut, 0);
          ASSERT_TRUE(WIFSIGNALED(statut)) << panne;
          verifier(nomCas(rendre, copie) + ", tué à l'appel " + std::to_string(panne), rendre);
          if (HasFailure()) return;
        }
      }
}

// A power cut, or a kill -9, while the three files of a group are in flight
// at once: three threads each hold one of them at its rename (on the copy
// road, the refused one that sends it to the copy), released together, and
// the crash lands at each call that follows, on both roads, both ways.
TEST_F(Pannes, CrashPendantUnGroupeEnVol) {
  rendezVous_ = 3;
  for (bool tuer : {false, true})
    for (bool rendre : {false, true})
      for (bool copie : {true, false}) {
        depart(rendre);
        if (HasFatalFailure()) return;
        decalage_ = -1;
        const int total = lancer(copie, -1, false, rendre);
        verifier(nomCas(rendre, copie) + " en vol, sans panne", rendre);
        ASSERT_GE(auRendezVous_, 0) << nomCas(rendre, copie) << " : les trois fichiers ne sont pas partis ensemble";
        const int apres = total - auRendezVous_;
        ASSERT_GT(apres, 3) << nomCas(rendre, copie);
        for (decalage_ = 0; decalage_ < apres + (tuer ? 0 : 1); ++decalage_) {
          depart(rendre);
          const std::string cas = nomCas(rendre, copie) + (tuer ? ", tué " : ", coupure ") +
                                  std::to_string(decalage_) + " appels après le départ des trois fichiers";
          if (tuer) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
              (void)lancer(copie, -1, true, rendre);
              ::_exit(3);
            }
            int statut = 0;
            ::waitpid(pid, &statut, 0);
            ASSERT_TRUE(WIFSIGNALED(statut)) << cas;
          } else {
            (void)lancer(copie, -1, false, rendre);
          }
          verifier(cas, rendre);
          if (HasFailure()) return;
        }
      }
}

}  // namespace
}  // namespace sorvane::archive
