// The share walk: what is recorded of a nested tree, what is skipped (links,
// special files, stubs, excluded names and folders, small files), batching,
// progress and the errors of the root and of unreadable folders.
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "plateforme/privilege_test.h"
#include "scan/commun_test.h"
#include "scan/interne.h"

namespace sorvane::scan {
namespace {

namespace fs = std::filesystem;

// Keeps every batch it receives.
struct Collecteur : Ecrivain {
  std::vector<std::size_t> tailles;
  std::vector<model::Fichier> fichiers;
  Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& lot) override {
    tailles.push_back(lot.size());
    fichiers.insert(fichiers.end(), lot.begin(), lot.end());
    return {};
  }
  std::vector<std::string> noms() const {
    std::vector<std::string> r;
    for (const auto& f : fichiers) r.push_back(f.Nom);
    return r;
  }
};

using Parcours = DossierTest;

TEST_F(Parcours, ArbreImbriqueFichiersOrdinairesSeulement) {
  fichier("b/profond/c/d.TXT", 10);
  fichier("a.pdf", 5);
  fichier("b/e.docx", 7);
  fichier(".bashrc", 3);
  fs::create_symlink(racine_ / "a.pdf", racine_ / "b/lien.pdf");
  fs::create_directory_symlink(racine_ / "b", racine_ / "lien-dossier");
  ASSERT_EQ(::mkfifo((racine_ / "b/tube").c_str(), 0644), 0);
  struct timespec t[2] = {{1700000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (racine_ / "a.pdf").c_str(), t, 0), 0);

  Collecteur c;
  std::vector<Progression> vus;
  auto b = Parcourir(c, [&](const Progression& p) { vus.push_back(p); }, OptionsParDefaut(racine_.string()));
  ASSERT_TRUE(b.resultat) << b.resultat.error().message();
  // Depth-first, byte order of names, a folder before its contents.
  EXPECT_EQ(c.noms(), (std::vector<std::string>{".bashrc", "a.pdf", "e.docx", "d.TXT"}));
  EXPECT_EQ(b.progression.Fichiers, 4);
  EXPECT_EQ(b.progression.Octets, 25);
  EXPECT_EQ(b.progression.Dossiers, 4);  // root, b, profond, c
  EXPECT_EQ(b.progression.Erreurs, 0);
  ASSERT_FALSE(vus.empty());
  EXPECT_EQ(vus.back().Fichiers, 4);

  const auto& a = c.fichiers[1];
  EXPECT_EQ(a.Chemin, (racine_ / "a.pdf").string());
  EXPECT_EQ(a.Dossier, racine_.string());
  EXPECT_EQ(a.Extension, ".pdf");
  EXPECT_EQ(a.Taille, 5);
  EXPECT_EQ(a.Modifie, 1600000000);
  EXPECT_EQ(a.Accede, 1700000000);
  EXPECT_EQ(a.Etat_, "inventorie");
  EXPECT_FALSE(a.Proprietaire.empty());
  // The creation date is the file's birth time where the file system keeps one (the file was made
  // by this test, so it is recent), else 0.
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, a.Chemin.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(a.Cree, sx.stx_btime.tv_sec);
    EXPECT_GT(a.Cree, std::time(nullptr) - 3600);
  } else {
    EXPECT_EQ(a.Cree, 0);
  }
  EXPECT_EQ(c.fichiers[0].Extension, ".bashrc");  // a name whose only dot is its first character
  EXPECT_EQ(c.fichiers[3].Extension, ".txt");
  EXPECT_EQ(c.fichiers[3].Dossier, (racine_ / "b/profond/c").string());
}

TEST_F(Parcours, ProprietaireEtDatesSautesPourUnFichierConnu) {
  fichier("connu.txt", 4);
  fichier("neuf.txt", 4);
  auto o = OptionsParDefaut(racine_.string());
  o.Connu = [](const std::string& chemin, std::int64_t taille, std::int64_t) {
    return chemin.ends_with("connu.txt") && taille == 4;
  };
  Collecteur c;
  ASSERT_TRUE(Parcourir(c, nullptr, o).resultat);
  ASSERT_EQ(c.fichiers.size(), 2u);
  EXPECT_EQ(c.fichiers[0].Proprietaire, "");
  EXPECT_EQ(c.fichiers[0].Accede, 0);
  EXPECT_GT(c.fichiers[0].Modifie, 0);
  EXPECT_NE(c.fichiers[1].Proprietaire, "");
  EXPECT_GT(c.fichiers[1].Accede, 0);
}

TEST_F(Parcours, NomsExclusEtMarqueurs) {
  fichier("rapport.sorvane.txt");
  fichier(".sorvane-partiel-0123");
  fichier("RAPPORT.SORVANE.TXT");
  fichier("a.tmp");
  fichier("A.Tmp");
  fichier("garde.doc");
  fichier("pagefile.sys");
  fichier("node_modules/x.js");
  fichier("Sous/AppData/y.txt");
  fichier("exclu/z.txt");
  fichier("EXCLU/w.txt");  // another folder: full paths compare exactly
  fichier("ignore.me");
  auto o = OptionsParDefaut(racine_.string());
  o.FichiersExclus.push_back("*.TMP");
  o.CheminsExclus = {"", (racine_ / "exclu").string() + "/"};
  o.Ignorer = [](const std::string& c) { return c.ends_with("ignore.me"); };
  Collecteur c;
  auto b = Parcourir(c, nullptr, o);
  ASSERT_TRUE(b.resultat);
  EXPECT_EQ(c.noms(), (std::vector<std::string>{"w.txt", "RAPPORT.SORVANE.TXT", "garde.doc"}));
  EXPECT_EQ(b.progression.Dossiers, 3);  // the root, EXCLU and Sous
}

TEST_F(Parcours, TailleMinimale) {
  fichier("petit", 99);
  fichier("juste", 100);
  auto o = OptionsParDefaut(racine_.string());
  o.TailleMin = 100;
  Collecteur c;
  auto b = Parcourir(c, nullptr, o);
  EXPECT_EQ(c.noms(), std::vector<std::string>{"juste"});
  EXPECT_EQ(b.progression.Fichiers, 1);
  EXPECT_EQ(b.progression.Octets, 100);
  EXPECT_EQ(b.progression.Erreurs, 0);
}

TEST_F(Parcours, LotsDe2000Par2000Puis500) {
  for (int i = 0; i < 4500; ++i) fichier("f" + std::to_string(i));
  auto o = OptionsParDefaut(racine_.string());
  o.Groupe = 0;
  Collecteur c;
  auto b = Parcourir(c, nullptr, o);
  ASSERT_TRUE(b.resultat);
  EXPECT_EQ(c.tailles, (std::vector<std::size_t>{2000, 2000, 500}));
}

// A receiver that takes the batch's files out of the walk's list, whichever way
// it does, leaves the walk's next batches whole and free of the files taken.
TEST_F(Parcours, LotsPrisParLeReceveur) {
  for (const char* nom : {"a/1", "a/2", "a/3", "b/4", "b/5"}) fichier(nom);
  enum class Prise { liste, unParUn, echange };
  struct Preneur : Ecrivain {
    Prise prise;
    std::vector<std::size_t> tailles;
    std::vector<model::Fichier> pris;
    Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>&) override {
      return echec("lot copié au lieu d'être pris");
    }
    Resultat<void> PrendreFichiers(std::vector<model::Fichier>& lot) override {
      tailles.push_back(lot.size());
      switch (prise) {
        case Prise::liste: {
          std::vector<model::Fichier> l = std::move(lot);
          pris.insert(pris.end(), l.begin(), l.end());
          break;
        }
        case Prise::unParUn:
          for (auto& f : lot) pris.push_back(std::move(f));
          break;
        case Prise::echange: {
          // the walk is handed back a list of its own with a stale file in it
          std::vector<model::Fichier> l(1);
          l[0].Nom = "perime";
          l.swap(lot);
          pris.insert(pris.end(), l.begin(), l.end());
          break;
        }
      }
      return {};
    }
  };
  for (Prise prise : {Prise::liste, Prise::unParUn, Prise::echange}) {
    SCOPED_TRACE(static_cast<int>(prise));
    Preneur p;
    p.prise = prise;
    auto o = OptionsParDefaut(racine_.string());
    o.Groupe = 2;
    auto b = Parcourir(p, nullptr, o);
    ASSERT_TRUE(b.resultat) << b.resultat.error().message();
    EXPECT_EQ(p.tailles, (std::vector<std::size_t>{2, 2, 1}));
    std::vector<std::string> chemins;
    for (const auto& f : p.pris) chemins.push_back(f.Dossier + "/" + f.Nom + "=" + f.Chemin);
    std::vector<std::string> attendus;
    for (const char* nom : {"a/1", "a/2", "a/3", "b/4", "b/5"}) {
      const std::string c = (racine_ / nom).string();
      attendus.push_back(c + "=" + c);
    }
    EXPECT_EQ(chemins, attendus);
  }
}

TEST_F(Parcours, ErreurDuReceveurArreteSansDernierLot) {
  for (int i = 0; i < 5; ++i) fichier("f" + std::to_string(i));
  struct Refus : Ecrivain {
    int appels = 0;
    Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>&) override {
      ++appels;
      return echec("disque plein");
    }
  } r;
  auto o = OptionsParDefaut(racine_.string());
  o.Groupe = 2;
  auto b = Parcourir(r, nullptr, o);
  ASSERT_FALSE(b.resultat);
  EXPECT_EQ(b.resultat.error().message(), "disque plein");
  EXPECT_EQ(r.appels, 1);
  EXPECT_EQ(b.progression.Fichiers, 2);
}

TEST_F(Parcours, Racines) {
  Collecteur c;
  // A root whose own name is excluded: nothing, no error.
  fichier("Windows/system.ini");
  auto b = Parcourir(c, nullptr, OptionsParDefaut((racine_ / "Windows").string()));
  EXPECT_TRUE(b.resultat);
  EXPECT_EQ(b.progression.Dossiers, 0);
  EXPECT_TRUE(c.fichiers.empty());

  const std::string absente = (racine_ / "absente").string();
  b = Parcourir(c, nullptr, OptionsParDefaut(absente));
  ASSERT_FALSE(b.resultat);
  EXPECT_EQ(b.resultat.error().message(),
            "racine " + absente + " illisible : open " + absente + " : " + texteSysteme(ENOENT));
  EXPECT_EQ(b.resultat.error().numeroSysteme(), ENOENT);
}

TEST_F(Parcours, DossierIllisibleCompteEtSignale) {
  fichier("ferme/a.txt");
  fichier("ouvert/b.txt");
  fs::permissions(racine_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(racine_ / "ouvert", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(racine_ / "ferme", fs::perms::none);
  const std::string resume = plateforme::sansPrivilege([&] {
    std::vector<std::string> signales;
    auto o = OptionsParDefaut(racine_.string());
    o.SurErreur = [&](const std::string& c) { signales.push_back(c); };
    Collecteur c;
    auto b = Parcourir(c, nullptr, o);
    std::string r = b.resultat ? "ok" : b.resultat.error().message();
    for (const auto& n : c.noms()) r += " " + n;
    r += " dossiers=" + std::to_string(b.progression.Dossiers) + " erreurs=" + std::to_string(b.progression.Erreurs);
    for (const auto& s : signales) r += " signalé=" + s;
    for (const auto& i : b.illisibles) r += " cause=" + i.Chemin + " : " + i.Cause;
    // An unreadable root is the walk's error.
    auto racine = Parcourir(c, nullptr, OptionsParDefaut((racine_ / "ferme").string()));
    r += racine.resultat ? " racine-lue" : " racine-illisible";
    return r;
  });
  fs::permissions(racine_ / "ferme", fs::perms::owner_all);
  EXPECT_EQ(resume, "ok b.txt dossiers=3 erreurs=1 signalé=" + (racine_ / "ferme").string() + " cause=" +
                        (racine_ / "ferme").string() + " : ouverture du dossier : accès refusé racine-illisible");
}

// The open descriptors of the process.
int descripteursOuverts() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The caller is told of each folder once, before the first of its handed files
// joins a batch, with a descriptor on that very folder, also when the folder was
// closed and opened again on the way back from a deep branch; folders whose files
// are all left out, or that hold none, are not told.
TEST_F(Parcours, ChaqueDossierSignaleUneFoisAvantSesFichiers) {
  constexpr int kProfondeur = 40;  // beyond the folders the walk keeps open
  fichier("a/x.txt");
  fichier("a/y.txt");
  fichier("a/exclu/pagefile.sys");
  fichier("a/petit/p", 0);
  fs::create_directories(racine_ / "a/vide");
  fichier("b.txt");
  std::string profond = "c";
  for (int i = 0; i < kProfondeur; ++i) profond += "/d";
  fichier(profond + "/e.txt");
  fichier("c/f.txt");

  std::vector<std::string> evenements;
  struct Journal : Ecrivain {
    std::vector<std::string>* e;
    Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& lot) override {
      for (const auto& f : lot) e->push_back("lot " + f.Chemin);
      return {};
    }
  } j;
  j.e = &evenements;
  auto o = OptionsParDefaut(racine_.string());
  o.Groupe = 1;
  o.TailleMin = 1;
  o.SurDossier = [&](int fd, const std::string& dossier) {
    struct stat parFd {}, parChemin {};
    ASSERT_EQ(::fstat(fd, &parFd), 0) << dossier;
    ASSERT_EQ(::stat(dossier.c_str(), &parChemin), 0) << dossier;
    EXPECT_EQ(parFd.st_ino, parChemin.st_ino) << dossier;
    evenements.push_back("dossier " + dossier);
  };
  auto b = Parcourir(j, nullptr, o);
  ASSERT_TRUE(b.resultat) << b.resultat.error().message();
  const std::string r = racine_.string();
  EXPECT_EQ(evenements, (std::vector<std::string>{"dossier " + r + "/a", "lot " + r + "/a/x.txt",
                                                  "lot " + r + "/a/y.txt", "dossier " + r, "lot " + r + "/b.txt",
                                                  "dossier " + r + "/" + profond, "lot " + r + "/" + profond + "/e.txt",
                                                  "dossier " + r + "/c", "lot " + r + "/c/f.txt"}));
}

TEST_F(Parcours, ArbreProfondSansPileNiDescripteurParNiveau) {
  // 3 000 nested folders, a file at the bottom, another halfway, and entries after
  // the deep branch at each end, which the walk reaches by climbing back up.
  constexpr int kNiveaux = 3000;
  // In memory when possible: removing nested folders from a disk takes seconds.
  if (fs::is_directory("/dev/shm")) {
    fs::remove_all(racine_);
    racine_ = fs::path("/dev/shm") / racine_.filename();
    fs::create_directories(racine_);
  }
  fichier("a.txt");
  fichier("z.txt");
  fichier("b/c.txt");
  int fd = ::open((racine_ / "b").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kNiveaux && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    if (i == kNiveaux / 2) ::close(::openat(fd, "milieu.txt", O_WRONLY | O_CREAT, 0644));
    int sous = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = sous;
  }
  ASSERT_GE(fd, 0);
  ::close(::openat(fd, "fond.txt", O_WRONLY | O_CREAT, 0644));
  ::close(fd);

  struct Compteur : Ecrivain {
    std::vector<std::string> noms;
    int plusOuverts = 0;
    Resultat<void> EnregistrerFichiers(const std::vector<model::Fichier>& lot) override {
      for (const auto& f : lot) noms.push_back(f.Nom);
      plusOuverts = std::max(plusOuverts, descripteursOuverts());
      return {};
    }
  } c;
  const int avant = descripteursOuverts();
  auto o = OptionsParDefaut(racine_.string());
  o.Groupe = 1;
  auto b = Parcourir(c, nullptr, o);
  ASSERT_TRUE(b.resultat) << b.resultat.error().message();
  EXPECT_EQ(c.noms, (std::vector<std::string>{"a.txt", "c.txt", "fond.txt", "milieu.txt", "z.txt"}));
  EXPECT_EQ(b.progression.Erreurs, 0);
  EXPECT_EQ(b.progression.Dossiers, kNiveaux + 2);
  EXPECT_LT(c.plusOuverts - avant, 40);  // a bounded window of folders, not one per level
  EXPECT_EQ(descripteursOuverts(), avant);
  // Removed through descriptors: the path is beyond what rm and remove_all reach.
  fd = ::open((racine_ / "b").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kNiveaux; ++i) {
    int sous = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = sous;
  }
  ::unlinkat(fd, "fond.txt", 0);
  for (int i = 0; i < kNiveaux; ++i) {
    int haut = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = haut;
    ::unlinkat(fd, "milieu.txt", 0);
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

TEST(Exclusion, NomsEtMotifs) {
  struct Cas {
    std::string nom, entree;
    bool exclu;
  } cas[] = {
      {"WINDOWS", "Windows", true},     {"a.tmp", "*.TMP", true},      {"A.Tmp", "*.TMP", true},
      {"a.tmpx", "*.TMP", false},       {"b1", "b?", true},            {"b12", "b?", false},
      {"x", "[a-z]", true},             {"X", "[^a-z]", false},        {"5", "[^a-z]", true},
      {"[abc", "[abc", true},           {"a", "[abc", false},          {"a\\b", "a\\b", true},
      {"Éte", "éTE", true},             {"abc", "a*c", true},          {"abd", "a*c", false},
      {"a]", "[]]", false},
  };
  for (const auto& c : cas) EXPECT_EQ(exclu(c.nom, {c.entree}), c.exclu) << c.nom << " / " << c.entree;
}

TEST(Exclusion, Chemins) {
  // POSIX paths compare exactly once cleaned; Windows-form paths with "\\" as "/" and without case.
  struct Cas {
    std::string chemin, entree;
    bool exclu;
  } cas[] = {
      {"/srv/Archives", "/srv/Archives", true},
      {"/srv/archives", "/srv/Archives", false},
      {"/srv/Partage/Compta", "/srv/partage/compta/", false},
      {"/srv/partage/./compta", "/srv/partage/compta//", true},
      {"/srv/partage/compta2", "/srv/partage/compta", false},
      {"/srv/Compta\\2023", "/srv/Compta\\2023", true},
      {"/srv/Compta/2023", "/srv/Compta\\2023", false},
      {"/srv/partage", "", false},
      {"D:\\Partage\\Compta", "d:/partage/compta/", true},
      {"\\\\serveur\\Partage", "\\\\SERVEUR\\partage\\", true},
  };
  for (const auto& c : cas) EXPECT_EQ(cheminExclu(c.chemin, {c.entree}), c.exclu) << c.chemin << " / " << c.entree;
}

}  // namespace
}  // namespace sorvane::scan
