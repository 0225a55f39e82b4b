// Index lock across processes (held, refused with the holder's name, released
// when the holder gives it back or dies) and the busy-error translation.
#include "taches/interne.h"
#include "taches/taches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "texte/texte.h"

namespace sorvane::taches {
namespace {

namespace fs = std::filesystem;

const std::string kSansOccupant = "une autre opération écrit dans l'index : attendez qu'elle se termine";

class VerrouIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    dossier_ = fs::temp_directory_path() / ("taches-" + std::to_string(::getpid()));
    fs::create_directories(dossier_);
    index_ = (dossier_ / "sorvane.db").string();
  }
  void TearDown() override {
    if (enfant_ > 0) {
      ::kill(enfant_, SIGKILL);
      ::waitpid(enfant_, nullptr, 0);
    }
    fs::remove_all(dossier_);
  }

  // Starts a process that takes the lock for "qualification", says so on a
  // pipe, then waits for a byte on another pipe to give it back and end.
  void lancerDetenteur() {
    int pret[2], fin[2];
    ASSERT_EQ(::pipe(pret), 0);
    ASSERT_EQ(::pipe(fin), 0);
    avant_ = std::time(nullptr);
    enfant_ = ::fork();
    ASSERT_GE(enfant_, 0);
    if (enfant_ == 0) {
      ::close(pret[0]);
      ::close(fin[1]);
      auto v = Prendre(index_, "qualification");
      char c = v ? 'o' : 'n';
      (void)::write(pret[1], &c, 1);
      (void)::read(fin[0], &c, 1);
      if (v) v->Rendre();
      ::_exit(0);
    }
    ::close(pret[1]);
    ::close(fin[0]);
    fin_ = fin[1];
    char c = 0;
    ASSERT_EQ(::read(pret[0], &c, 1), 1);
    ::close(pret[0]);
    ASSERT_EQ(c, 'o');
    apres_ = std::time(nullptr);
  }

  // The long busy messages that the holder started between avant_ and apres_ may give.
  std::set<std::string> messagesPossibles() const {
    std::set<std::string> r;
    for (std::time_t t = avant_; t <= apres_; ++t) {
      std::tm tm{};
      localtime_r(&t, &tm);
      char date[32];
      std::strftime(date, sizeof date, "%d/%m/%Y %H:%M:%S", &tm);
      r.insert("une autre opération écrit dans l'index : qualification (" + programme() + ", processus " +
               std::to_string(enfant_) + ", depuis " + date + ")");
    }
    return r;
  }

  void attendreFin(bool tuer) {
    if (tuer) {
      ::kill(enfant_, SIGKILL);
    } else {
      char c = 'x';
      ASSERT_EQ(::write(fin_, &c, 1), 1);
    }
    ::close(fin_);
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant_, &statut, 0), enfant_);
    enfant_ = -1;
  }

  std::string contenu() const {
    std::ifstream f(index_ + ".verrou");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dossier_;
  std::string index_;
  pid_t enfant_ = -1;
  int fin_ = -1;
  std::time_t avant_ = 0, apres_ = 0;
};

TEST_F(VerrouIndex, SecondProcessusRefuseAvecLeNomDuDetenteurPuisLibreQuandIlRend) {
  lancerDetenteur();
  auto r = Prendre(index_, "analyse de /srv");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().est(Genre::index_occupe));
  EXPECT_TRUE(messagesPossibles().contains(r.error().message())) << r.error().message();

  // A SQLite busy error met meanwhile names the same holder.
  auto t = Traduire(index_, Erreur::enveloppe("écriture", Erreur::sqlite(5, "database is locked")));
  EXPECT_TRUE(t.est(Genre::index_occupe));
  EXPECT_TRUE(messagesPossibles().contains(t.message())) << t.message();

  attendreFin(false);
  EXPECT_TRUE(fs::exists(index_ + ".verrou"));
  EXPECT_EQ(contenu(), "");
  auto v = Prendre(index_, "analyse de /srv");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->tenu());
}

TEST_F(VerrouIndex, LibreQuandLeDetenteurMeurtEtSonRecordNEstPlusCru) {
  lancerDetenteur();
  EXPECT_FALSE(Prendre(index_, "lot"));
  attendreFin(true);
  EXPECT_NE(contenu(), "") << "le record du processus tué reste dans le fichier";
  // The lock is free: the stale record is not trusted.
  EXPECT_EQ(Traduire(index_, Erreur::sqlite(5, "database is locked")).message(), kSansOccupant);
  auto v = Prendre(index_, "lot");
  ASSERT_TRUE(v) << v.error().message();
  plateforme::Descripteur f(::open((index_ + ".verrou").c_str(), O_RDONLY | O_CLOEXEC));
  auto o = lireOccupant(f.fd());
  EXPECT_EQ(o.Quoi, "lot");
  EXPECT_EQ(o.PID, ::getpid());
}

TEST_F(VerrouIndex, NonReentrantDansLeMemeProcessusEtRecordEcrit) {
  auto v = Prendre(index_, "qualification");
  ASSERT_TRUE(v) << v.error().message();
  auto second = Prendre(index_, "autre");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().est(Genre::index_occupe));
  EXPECT_TRUE(second.error().message().starts_with("une autre opération écrit dans l'index : qualification (" +
                                                   programme() + ", processus " + std::to_string(::getpid()) +
                                                   ", depuis "))
      << second.error().message();

  auto j = nlohmann::ordered_json::parse(contenu());
  std::vector<std::string> cles;
  for (auto it = j.begin(); it != j.end(); ++it) cles.push_back(it.key());
  EXPECT_EQ(cles, (std::vector<std::string>{"quoi", "programme", "pid", "depuis"}));
  EXPECT_EQ(contenu().find('\n'), std::string::npos);
  EXPECT_TRUE(texte::lireRfc3339(j["depuis"].get<std::string>()));

  v->Rendre();
  v->Rendre();  // a second give-back does nothing
  EXPECT_FALSE(v->tenu());
  Verrou absent;
  absent.Rendre();
  EXPECT_TRUE(Prendre(index_, "autre"));
}

TEST_F(VerrouIndex, FichierDeVerrouImpossible) {
  auto r = Prendre((dossier_ / "absent" / "sorvane.db").string(), "qualification");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().est(Genre::index_occupe));
  EXPECT_TRUE(r.error().message().starts_with("verrou de l'index : open ")) << r.error().message();
  EXPECT_EQ(r.error().numeroSysteme(), ENOENT);
  r = Prendre(index_ + std::string("\0x", 2), "qualification");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeroSysteme(), EINVAL);
  EXPECT_FALSE(fs::exists(index_ + ".verrou"));
  // Translating then falls back to the message without a holder.
  EXPECT_EQ(Traduire((dossier_ / "absent" / "sorvane.db").string(), Erreur("SQLITE_BUSY")).message(), kSansOccupant);
}

// What a share user may plant at the lock file's name: the operation is refused
// with the lock file named, and a link's target keeps its content and mode.
TEST_F(VerrouIndex, CeQuiEstPlanteALaPlaceDuFichierDeVerrouEstRefuse) {
  const std::string verrou = index_ + ".verrou";
  const fs::path cible = dossier_ / "cible";
  std::ofstream(cible) << "à garder";
  fs::permissions(cible, fs::perms::owner_read | fs::perms::owner_write);
  struct Cas {
    std::string nom;
    std::function<void()> planter;
    std::string fin;
  } cas[] = {
      {"lien", [&] { fs::create_symlink(cible, verrou); }, " : lien symbolique, refusé"},
      {"lien pendant", [&] { fs::create_symlink(dossier_ / "nulle-part", verrou); }, " : lien symbolique, refusé"},
      {"tube", [&] { ASSERT_EQ(::mkfifo(verrou.c_str(), 0600), 0); }, " : pas un fichier ordinaire, refusé"},
      {"second nom", [&] { fs::create_hard_link(cible, verrou); },
       " : fichier à plusieurs noms (liens physiques), refusé"},
  };
  for (const auto& c : cas) {
    c.planter();
    auto r = Prendre(index_, "analyse");
    ASSERT_FALSE(r) << c.nom;
    EXPECT_EQ(r.error().message(), "verrou de l'index : open " + verrou + c.fin) << c.nom;
    EXPECT_FALSE(r.error().est(Genre::index_occupe));
    // A busy error met on that index is translated without trusting the planted file.
    EXPECT_EQ(Traduire(index_, Erreur("SQLITE_BUSY")).message(), kSansOccupant);
    fs::remove(verrou);
  }
  EXPECT_FALSE(fs::exists(dossier_ / "nulle-part"));
  std::ifstream lu(cible);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lu), {}), "à garder");
  EXPECT_EQ(fs::status(cible).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Created fresh, it is the owner's only.
  ASSERT_TRUE(Prendre(index_, "analyse"));
  struct stat st {};
  ASSERT_EQ(::stat(verrou.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The lock file is deleted and made again between a taker's opening and its
// locking, while another operation holds the new file: the taker, whose lock
// lies on a file that no longer has the name, takes it again and is refused.
TEST_F(VerrouIndex, FichierRemplaceEntreOuvertureEtVerrou) {
  const std::string verrou = index_ + ".verrou";
  std::ofstream(verrou).flush();
  Resultat<Verrou> autre = echec("pas encore");
  auto r = prendreAvec(index_, "analyse", [&, premier = true]() mutable {
    if (!std::exchange(premier, false)) return;
    ASSERT_EQ(::unlink(verrou.c_str()), 0);
    autre = Prendre(index_, "qualification");
  });
  ASSERT_TRUE(autre) << autre.error().message();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().est(Genre::index_occupe)) << r.error().message();
  EXPECT_NE(r.error().message().find("qualification"), std::string::npos) << r.error().message();
}

TEST_F(VerrouIndex, TraduireNeToucheQueLesErreursOccupees) {
  struct Cas {
    Erreur e;
    bool occupee;
  } cas[] = {
      {Erreur::sqlite(5, "database is locked"), true},
      {Erreur::sqlite(6, "database table is locked"), true},
      {Erreur::sqlite(517, "busy snapshot"), true},         // SQLITE_BUSY_SNAPSHOT
      {Erreur::sqlite(262, "shared cache locked"), true},   // SQLITE_LOCKED_SHAREDCACHE
      {Erreur::enveloppe("lot", Erreur::enveloppe("écriture", Erreur::sqlite(261, "x"))), true},
      {Erreur::avecCause("échec", Erreur::sqlite(1, "x"), Genre::aucun), false},
      {Erreur("step: SQLITE_BUSY"), true},
      {Erreur("step: SQLITE_LOCKED"), true},
      {Erreur::avecCause("autre", Erreur("database is locked")), true},
      {Erreur::sqlite(1, "SQL logic error"), false},
      {Erreur::sqlite(13, "database or disk is full"), false},
      {Erreur("fichier introuvable"), false},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(occupeParSQLite(c.e), c.occupee) << c.e.message();
    auto t = Traduire(index_, c.e);
    EXPECT_EQ(t.message(), c.occupee ? kSansOccupant : c.e.message()) << c.e.message();
    if (c.occupee) {
      EXPECT_EQ(t.codeSqlite(), c.e.codeSqlite()) << "la cause reste sous le message";
    }
  }
  // Unchanged: an empty index path, and an index-busy error already translated.
  EXPECT_EQ(Traduire("", Erreur::sqlite(5, "database is locked")).message(), "database is locked");
  ErrIndexOccupe deja{{"qualification", "sorvane scan", 42, "2026-12-15T21:04:05.5+01:00"}};
  auto d = Erreur::enveloppe("scan", Erreur::avecCause(deja.Error(), Erreur::sqlite(5, "x"), Genre::index_occupe));
  EXPECT_EQ(Traduire(index_, d).message(), d.message());
}

TEST_F(VerrouIndex, TraduireNeFaitJamaisRefuserUnVerrouLibre) {
  // Threads translating busy errors only look at the lock: a Prendre made at the
  // same instant finds it free.
  std::atomic<int> restants = 4;
  std::vector<std::jthread> fils;
  for (int i = 0; i < 4; ++i)
    fils.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) (void)Traduire(index_, Erreur::sqlite(5, "database is locked"));
      --restants;
    });
  int prises = 0, refus = 0;
  std::string dernierRefus;
  while (restants > 0) {
    auto v = Prendre(index_, "analyse de /srv");
    if (v) {
      ++prises;
      v->Rendre();
      // Held for a moment only: the translations mostly find it free.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      ++refus;
      dernierRefus = v.error().message();
    }
  }
  fils.clear();
  EXPECT_EQ(refus, 0) << dernierRefus;
  EXPECT_GT(prises, 0);
}

TEST(Messages, OccupeEtIndexOccupe) {
  EXPECT_EQ(ErrOccupe{"Première analyse"}.Error(), "une opération est déjà en cours : Première analyse");
  EXPECT_TRUE(ErrOccupe{"x"}.erreur().est(Genre::tache_en_cours));
  EXPECT_EQ(ErrIndexOccupe{}.Error(), "une autre opération écrit dans l'index : attendez qu'elle se termine");
  // The date is written in the offset the holder recorded.
  ErrIndexOccupe e{{"analyse de /srv/partage", "sorvane scan", 4242, "2026-03-07T09:05:02.123456789-05:00"}};
  EXPECT_EQ(e.Error(),
            "une autre opération écrit dans l'index : analyse de /srv/partage (sorvane scan, processus 4242, "
            "depuis 07/03/2026 09:05:02)");
  EXPECT_TRUE(e.erreur().est(Genre::index_occupe));
}

TEST(Programme, NomEtCommande) {
  struct Cas {
    std::vector<std::string> args;
    std::string attendu;
  } cas[] = {
      {{"/opt/sorvane/sorvane", "scan", "/srv"}, "sorvane scan"},
      {{"sorvane.exe", "qualifier"}, "sorvane qualifier"},
      {{"C:/Programmes/SORVANE.EXE", "scan"}, "SORVANE.EXE scan"},
      {{"/usr/bin/sorvane", "--sans-navigateur"}, "sorvane"},
      {{"/usr/bin/sorvane"}, "sorvane"},
      {{}, ""},
  };
  for (const auto& c : cas) EXPECT_EQ(programmeDe(c.args), c.attendu);
  EXPECT_EQ(programme(), "test_taches");  // the test program runs with gtest flags only
}

TEST(Occupant, RecordIlisibleOuVide) {
  auto p = fs::temp_directory_path() / ("occupant-" + std::to_string(::getpid()));
  struct Cas {
    std::string texte;
    std::int64_t pid;
    std::string quoi;
  } cas[] = {
      {R"({"quoi":"lot","programme":"sorvane lot","pid":12,"depuis":"2026-12-15T21:04:05+01:00"})", 12, "lot"},
      {R"({"quoi":"lot","pid":"douze"})", 0, ""},
      {R"({"quoi":"lot","pid":12,"depuis":"hier"})", 0, ""},
      {R"({"quoi":"lot","programme":"sorv)", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cas) {
    std::ofstream(p, std::ios::trunc) << c.texte;
    plateforme::Descripteur f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    auto debut = std::chrono::steady_clock::now();
    auto o = lireOccupant(f.fd());
    auto duree = std::chrono::steady_clock::now() - debut;
    EXPECT_EQ(o.PID, c.pid) << c.texte;
    EXPECT_EQ(o.Quoi, c.quoi) << c.texte;
    if (c.pid == 0) {
      EXPECT_LT(duree, std::chrono::seconds(1)) << "attente bornée";
    }
  }
  fs::remove(p);
}

}  // namespace
}  // namespace sorvane::taches
