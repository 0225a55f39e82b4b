// The test copy: made beside the real index without its open intents, recognised,
// reopened or made afresh, never made over a file that is not one nor while it is
// held open, here or in another process, whatever the threads calling at once;
// and the simulated moves, which change the copy only.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/deplacements.h"
#include "store/deplacements_test.h"

namespace sorvane::store {
namespace {


class TestCopy : public DossierTemporaire {
 protected:
  // A real index with one journal line, one file of a lot, one open intent, one
  // read-only attribute to put back and one sign-in session.
  std::unique_ptr<Store> indexReel();
};

std::unique_ptr<Store> TestCopy::indexReel() {
  auto s = ouvrir();
  ajouter(*s, {.chemin = "/srv/p/a.txt", .decision = "archiver", .lot = 1, .etat = "valide"});
  model::EntreeJournal e;
  e.Quoi = "scan";
  EXPECT_TRUE(s->Journaliser(e));
  model::Intention i;
  i.Sens = "archivage";
  i.FichierID = 1;
  i.De = "/srv/p/a.txt";
  i.Vers = "/archives/a.txt";
  EXPECT_TRUE(s->OuvrirIntention(i));
  executerSql(*s, "INSERT INTO lecture_seule (chemin, quand) VALUES ('/srv/p/a.txt', 1)");
  executerSql(*s, "CREATE TABLE sessions (id TEXT PRIMARY KEY); INSERT INTO sessions VALUES ('console-reelle')");
  return s;
}

TEST_F(TestCopy, MadeWithoutOpenIntentsAndRecognised) {
  auto reel = indexReel();
  ASSERT_EQ(CheminTest(chemin()), chemin("sorvane-test.db"));
  EXPECT_EQ(reel->Chemin(), chemin());
  EXPECT_FALSE(EstCopieDeTest(chemin()));

  auto t = OuvrirTest(*reel, false);
  ASSERT_TRUE(t) << t.error().message();
  auto& copie = **t;
  EXPECT_TRUE(copie.EstTest());
  EXPECT_EQ(copie.Chemin(), chemin("sorvane-test.db"));
  EXPECT_TRUE(EstCopieDeTest(chemin("sorvane-test.db")));
  EXPECT_FALSE(std::filesystem::exists(chemin("sorvane-test.db.prepa")));
  EXPECT_EQ(SondeStore::testDepuis(copie), 1);
  EXPECT_TRUE(copie.IntentionsOuvertes()->empty());
  EXPECT_EQ(valeur(copie, "SELECT issue || ':' || (fin > 0) FROM intentions"), "copie de test:1");
  EXPECT_EQ(valeur(copie, "SELECT COUNT(*) FROM lecture_seule"), "0");
  EXPECT_EQ(valeur(copie, "SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(valeur(*reel, "SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(valeur(copie, "SELECT source || ':' || depuis || ':' || (cree > 0) FROM mode_test"), "copie:1:1");
  EXPECT_EQ(reel->IntentionsOuvertes()->size(), 1u);
  EXPECT_EQ(valeur(*reel, "SELECT COUNT(*) FROM lecture_seule"), "1");

  // Journal lines: copied ones are not the copy's own.
  model::EntreeJournal e;
  e.Quoi = "lot";
  ASSERT_TRUE(copie.Journaliser(e));
  EXPECT_FALSE(copie.LigneDeTest(1));
  EXPECT_TRUE(copie.LigneDeTest(2));
  EXPECT_FALSE(reel->LigneDeTest(2));

  // Other test copies and in-memory indexes are refused.
  auto encore = OuvrirTest(copie, false);
  ASSERT_FALSE(encore);
  EXPECT_EQ(encore.error().message(), "l'index ouvert est déjà une copie de test");
  auto recopie = copie.CopierPourTest(chemin("autre.db"));
  ASSERT_FALSE(recopie);
  EXPECT_EQ(recopie.error().message(), "une copie de test ne se recopie pas");
  auto surMoi = reel->CopierPourTest(dossier_.string() + "/./index.db");
  ASSERT_FALSE(surMoi);
  EXPECT_EQ(surMoi.error().message(), "la copie de test ne peut pas remplacer l'index réel");
  auto memoire = Ouvrir(":memory:");
  ASSERT_TRUE(memoire);
  EXPECT_EQ((*memoire)->Chemin(), "");
  auto enMemoire = OuvrirTest(**memoire, false);
  ASSERT_FALSE(enMemoire);
  EXPECT_EQ(enMemoire.error().message(), "index en mémoire : pas de copie de test");
}

TEST_F(TestCopy, ReusedThenMadeAfreshButNeverUnderAnOpenHandle) {
  auto reel = indexReel();
  {
    auto t = OuvrirTest(*reel, false);
    ASSERT_TRUE(t);
    executerSql(**t, "UPDATE fichiers SET decision = 'garder'");

    // Held open by this process: neither a fresh copy nor a copy over it.
    const auto avant = contenu(chemin("sorvane-test.db"));
    auto neuve = OuvrirTest(*reel, true);
    ASSERT_FALSE(neuve);
    EXPECT_EQ(neuve.error().message(), "copie de test ouverte : rien n'est remplacé");
    auto copie = reel->CopierPourTest(chemin("sorvane-test.db"));
    ASSERT_FALSE(copie);
    EXPECT_EQ(copie.error().message(), "copie de test ouverte : rien n'est remplacé");
    EXPECT_EQ(contenu(chemin("sorvane-test.db")), avant);
    EXPECT_EQ(valeur(**t, "SELECT decision FROM fichiers"), "garder");

    // A second handle on the same copy is fine.
    auto deux = OuvrirTest(*reel, false);
    ASSERT_TRUE(deux);
    EXPECT_EQ(valeur(**deux, "SELECT decision FROM fichiers"), "garder");
    ASSERT_TRUE((*t)->Fermer());
    EXPECT_FALSE(OuvrirTest(*reel, true));  // the second handle still holds it
  }
  auto reprise = OuvrirTest(*reel, false);
  ASSERT_TRUE(reprise);
  EXPECT_EQ(valeur(**reprise, "SELECT decision FROM fichiers"), "garder");
  ASSERT_TRUE((*reprise)->Fermer());

  // Closed everywhere: a fresh copy replaces it.
  std::ofstream(chemin("sorvane-test.db.prepa")) << "reste d'une copie interrompue";
  auto neuve = OuvrirTest(*reel, true);
  ASSERT_TRUE(neuve) << neuve.error().message();
  EXPECT_EQ(valeur(**neuve, "SELECT decision FROM fichiers"), "archiver");
  EXPECT_FALSE(std::filesystem::exists(chemin("sorvane-test.db.prepa")));
}

TEST_F(TestCopy, NeverMadeOverAFileThatIsNotOne) {
  auto reel = indexReel();
  const std::string cible = chemin("sorvane-test.db");
  const std::string message = cible + " existe et n'est pas une copie de test : rien n'est remplacé";
  struct Cas {
    const char* nom;
    std::function<void()> poser;
  } cas[] = {
      {"base sans marque", [&] { sqlBrut(cible, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"); }},
      {"pas une base", [&] { std::ofstream(cible) << "des notes personnelles"; }},
  };
  for (const auto& c : cas) {
    std::filesystem::remove(cible);
    c.poser();
    const auto avant = contenu(cible);
    EXPECT_FALSE(EstCopieDeTest(cible)) << c.nom;
    for (bool neuve : {false, true}) {
      auto t = OuvrirTest(*reel, neuve);
      ASSERT_FALSE(t) << c.nom;
      EXPECT_EQ(t.error().message(), message) << c.nom;
    }
    auto r = reel->CopierPourTest(cible);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(contenu(cible), avant) << c.nom;
  }
  EXPECT_FALSE(EstCopieDeTest(chemin("absent.db")));
}

// The modes of the files created in a folder while `f` runs, each read as soon
// as its creation is seen (a file gone by then is left out).
std::map<std::string, mode_t> modesCrees(const std::string& dossier, const std::function<void()>& f) {
  std::map<std::string, mode_t> modes;
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int dir = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(in, 0);
  EXPECT_GE(::inotify_add_watch(in, dossier.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const auto lire = [&] {
    alignas(inotify_event) char tampon[8192];
    for (;;) {
      const ssize_t n = ::read(in, tampon, sizeof tampon);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(tampon + i);
        struct stat st {};
        if (ev->len > 0 && ::fstatat(dir, ev->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          modes.emplace(ev->name, st.st_mode & 07777);
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  };
  std::atomic<bool> fini{false};
  std::thread guet([&] {
    while (!fini.load()) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) lire();
    }
    lire();
  });
  f();
  fini = true;
  guet.join();
  ::close(dir);
  ::close(in);
  return modes;
}

// The copy holds every account's hash and every path: the preparation file, the
// copy and their -wal and -shm are owner-only from their creation, whatever the
// process umask; only the guard file, which holds nothing, stays readable.
TEST_F(TestCopy, OwnerOnlyFromCreation) {
  auto reel = indexReel();
  const mode_t umaskAvant = ::umask(022);
  const auto modes = modesCrees(dossier_.string(), [&] {
    for (bool neuve : {false, true}) {
      auto t = OuvrirTest(*reel, neuve);
      ASSERT_TRUE(t) << t.error().message();
      model::EntreeJournal e;
      e.Quoi = "lot";
      ASSERT_TRUE((*t)->Journaliser(e));
      for (const char* suffixe : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(chemin(std::string("sorvane-test.db") + suffixe).c_str(), &st), 0) << suffixe;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << suffixe;
      }
      ASSERT_TRUE((*t)->Fermer());
    }
  });
  ::umask(umaskAvant);
  for (const auto& [nom, mode] : modes)
    if (!nom.ends_with(".garde") && nom.starts_with("sorvane-test.db")) {
      EXPECT_EQ(mode, 0600u) << nom;
    }
}

// A hard link planted at the copy's -wal or -shm (or any of its side files that
// is not a plain file of its own) is refused before SQLite opens it, with the
// file named, whether the copy is still to be made or already there.
TEST_F(TestCopy, PlantedSideFilesOfTheCopyAreRefused) {
  auto reel = indexReel();
  const std::string copie = chemin("sorvane-test.db");
  const std::string victime = chemin("victime");
  const std::string garde = "des données d'un autre, à garder intactes";
  for (bool existante : {false, true}) {
    for (const char* suffixe : {"-wal", "-shm", "-journal"}) {
      const std::string trace = std::string(suffixe) + (existante ? " copie existante" : " copie à faire");
      std::filesystem::remove(copie);
      if (existante) {
        auto t = OuvrirTest(*reel, false);
        ASSERT_TRUE(t) << trace << " : " << t.error().message();
        ASSERT_TRUE((*t)->Fermer());
      }
      std::ofstream(victime) << garde;
      const std::string annexe = copie + suffixe;
      std::filesystem::remove(annexe);
      ASSERT_EQ(::link(victime.c_str(), annexe.c_str()), 0) << trace;
      const std::string refus =
          "copie de test : \"" + annexe + "\" : fichier à plusieurs noms (liens physiques), refusé";
      for (bool neuve : {false, true}) {
        auto t = OuvrirTest(*reel, neuve);
        ASSERT_FALSE(t) << trace;
        EXPECT_EQ(t.error().message(), refus) << trace;
      }
      auto r = reel->CopierPourTest(copie);
      ASSERT_FALSE(r) << trace;
      EXPECT_EQ(r.error().message(), refus) << trace;
      EXPECT_FALSE(EstCopieDeTest(copie)) << trace;
      EXPECT_EQ(contenu(victime), garde) << trace;
      ASSERT_EQ(::unlink(annexe.c_str()), 0);
    }
  }
}

TEST_F(TestCopy, SimulatedMovesChangeTheCopyOnly) {
  auto reel = indexReel();
  const auto fichiersReels = lignes(*reel, "SELECT * FROM fichiers");
  const auto journalReel = lignes(*reel, "SELECT * FROM journal");
  for (auto r : {reel->SimulerArchivage(1, 1, "Claire", "/archives/a.txt", "h"),
                 reel->SimulerRestitution(1, 1, "Claire")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "simulation refusée : l'index n'est pas une copie de test");
  }

  auto t = OuvrirTest(*reel, false);
  ASSERT_TRUE(t);
  auto& copie = **t;
  // The archive mover reaches the copy through its simulation interface.
  const archive::Simulateur& simulateur = copie;
  ASSERT_TRUE(simulateur.EstTest());
  ASSERT_TRUE(simulateur.SimulerArchivage(1, 1, "Claire", "/archives/Sorvane/l/a.txt", "h"));
  EXPECT_EQ(lignes(copie, "SELECT etat, empreinte, origine, chemin, lot_id, dossier FROM fichiers"),
            (std::vector<std::vector<std::string>>{
                {"archive", "h", "/srv/p/a.txt", "/archives/Sorvane/l/a.txt", "1", "/srv/p"}}));
  EXPECT_EQ(*copie.OriginesArchivees(), (std::set<std::string>{"/srv/p/a.txt"}));
  ASSERT_TRUE(simulateur.SimulerRestitution(1, 1, "Claire"));
  EXPECT_EQ(lignes(copie, "SELECT etat, origine, chemin, lot_id, decision, motif FROM fichiers"),
            (std::vector<std::vector<std::string>>{
                {"restaure", "", "/srv/p/a.txt", "0", "garder", std::string(kMotifRendu)}}));
  EXPECT_EQ(lignes(copie, "SELECT quoi, fichier_id, lot_id, qui, detail, avant, apres FROM journal WHERE id > 1"),
            (std::vector<std::vector<std::string>>{
                {"archivage", "1", "1", "Claire", "facture — parce que", "/srv/p/a.txt", "/archives/Sorvane/l/a.txt"},
                {"restauration", "1", "1", "Claire", "", "/archives/Sorvane/l/a.txt", "/srv/p/a.txt"}}));
  EXPECT_TRUE(copie.OriginesArchivees()->empty());
  auto absent = copie.SimulerArchivage(42, 1, "Claire", "/archives/x", "h");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().est(Genre::aucune_ligne));

  EXPECT_EQ(lignes(*reel, "SELECT * FROM fichiers"), fichiersReels);
  EXPECT_EQ(lignes(*reel, "SELECT * FROM journal"), journalReel);
  EXPECT_FALSE(std::filesystem::exists("/archives/Sorvane"));
}

TEST_F(TestCopy, PathOfAClosedIndexIsAnErrorNotAnIndexInMemory) {
  auto reel = indexReel();
  ASSERT_TRUE(reel->Fermer());
  auto c = reel->Chemin();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "chemin de l'index : index fermé");
  auto t = OuvrirTest(*reel, false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "chemin de l'index : index fermé");
}

TEST_F(TestCopy, ThreadsMakingAndOpeningCopiesAtOnce) {
  // Four threads, each making a fresh copy and opening the copy in turn. A copy
  // is never replaced under a handle: every line written through a handle is in
  // the file at the copy's path. Making a copy while one is open is refused.
  auto reel = indexReel();
  const std::string cible = chemin("sorvane-test.db");
  std::atomic<int> copies = 0, refus = 0, ouvertures = 0;
  auto fil = [&](int n) {
    for (int i = 0; i < 25; ++i) {
      if (i % 2 == 0) {
        auto r = reel->CopierPourTest(cible);
        if (r) {
          ++copies;
        } else {
          EXPECT_EQ(r.error().message(), "copie de test ouverte : rien n'est remplacé");
          ++refus;
        }
        continue;
      }
      auto t = OuvrirTest(*reel, false);
      if (!t) {
        ADD_FAILURE() << t.error().message();
        continue;
      }
      ++ouvertures;
      const std::string marque = "fil " + std::to_string(n) + " tour " + std::to_string(i);
      model::EntreeJournal e;
      e.Quoi = "lot";
      e.Detail = marque;
      auto j = (*t)->Journaliser(e);
      EXPECT_TRUE(j) << (j ? "" : j.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Read back from the file now at the copy's path, by a connection of its own.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(cible.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM journal WHERE detail = ?", -1, &st, nullptr), SQLITE_OK);
      sqlite3_bind_text(st, 1, marque.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(st, 0), 1) << marque;
      sqlite3_finalize(st);
      sqlite3_close(db);
      EXPECT_EQ(valeur(**t, "SELECT COUNT(*) FROM journal WHERE detail = '" + marque + "'"), "1") << marque;
      EXPECT_TRUE((*t)->Fermer());
    }
  };
  {
    std::vector<std::jthread> fils;
    for (int n = 0; n < 4; ++n) fils.emplace_back(fil, n);
  }
  EXPECT_EQ(ouvertures.load(), 4 * 12);
  EXPECT_EQ(copies + refus, 4 * 13);
  EXPECT_GT(copies.load(), 0);
  EXPECT_TRUE(EstCopieDeTest(cible));
  EXPECT_FALSE(std::filesystem::exists(cible + ".prepa"));
}

TEST_F(TestCopy, ACopyOpenInAnotherProcessIsNotReplaced) {
  auto reel = indexReel();
  const std::string cible = chemin("sorvane-test.db");
  ASSERT_TRUE(reel->CopierPourTest(cible));
  int pret[2], fin[2];
  ASSERT_EQ(::pipe(pret), 0);
  ASSERT_EQ(::pipe(fin), 0);
  pid_t enfant = ::fork();
  ASSERT_GE(enfant, 0);
  if (enfant == 0) {
    // The other process: its own handle on the real index, the copy open and written.
    ::close(pret[0]);
    ::close(fin[1]);
    char c = 'n';
    auto r = Ouvrir(chemin());
    std::unique_ptr<Store> t;
    if (r) {
      auto o = OuvrirTest(**r, false);
      if (o) {
        t = std::move(*o);
        model::EntreeJournal e;
        e.Quoi = "lot";
        e.Detail = "écrit par l'autre processus";
        if (t->Journaliser(e)) c = 'o';
      }
    }
    (void)::write(pret[1], &c, 1);
    (void)::read(fin[0], &c, 1);
    ::_exit(0);
  }
  ::close(pret[1]);
  ::close(fin[0]);
  char c = 0;
  ASSERT_EQ(::read(pret[0], &c, 1), 1);
  ::close(pret[0]);
  ASSERT_EQ(c, 'o');

  const auto avant = contenu(cible);
  auto neuve = OuvrirTest(*reel, true);
  ASSERT_FALSE(neuve);
  EXPECT_EQ(neuve.error().message(), "copie de test ouverte : rien n'est remplacé");
  auto copie = reel->CopierPourTest(cible);
  ASSERT_FALSE(copie);
  EXPECT_EQ(copie.error().message(), "copie de test ouverte : rien n'est remplacé");
  EXPECT_EQ(contenu(cible), avant);
  {
    // Opening the same copy beside the other process is fine.
    auto aussi = OuvrirTest(*reel, false);
    ASSERT_TRUE(aussi) << aussi.error().message();
    EXPECT_EQ(valeur(**aussi, "SELECT COUNT(*) FROM journal WHERE detail = 'écrit par l''autre processus'"), "1");
  }

  ASSERT_EQ(::write(fin[1], "x", 1), 1);
  ::close(fin[1]);
  int statut = 0;
  ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
  // Closed everywhere: a fresh copy replaces it.
  auto apres = OuvrirTest(*reel, true);
  ASSERT_TRUE(apres) << apres.error().message();
  EXPECT_EQ(valeur(**apres, "SELECT COUNT(*) FROM journal WHERE detail = 'écrit par l''autre processus'"), "0");
}

}  // namespace
}  // namespace sorvane::store
