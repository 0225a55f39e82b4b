// The duplicate search on small real files: what is read in each pass and counted,
// the minimum size's edge, empty, archived and unreadable files, the groups and
// hashes left in the index, progress and cancellation, index errors, and the summary.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <limits>
#include <fstream>
#include <map>

#include "doublons/doublons.h"
#include "doublons/interne.h"
#include "store/store.h"

namespace sorvane::doublons {
namespace {

namespace fs = std::filesystem;

class Duplicates : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::temp_directory_path() / ("doublons-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    auto s = store::Ouvrir((base_ / "index.db").string());
    ASSERT_TRUE(s) << s.error().message();
    index = std::move(*s);
  }
  void TearDown() override {
    index.reset();
    fs::remove_all(base_);
  }
  // Writes a file and records it in the index; gives its id.
  std::int64_t ecrire(const std::string& nom, const std::string& contenu, const std::string& etat = "qualifie") {
    const std::string chemin = (base_ / nom).string();
    std::ofstream(chemin, std::ios::binary) << contenu;
    auto a = index->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, etat) "
        "VALUES (?, ?, ?, '', ?, 0, 0, 0, ?)");
    EXPECT_TRUE(st);
    st->lier(chemin, base_.string(), nom, static_cast<std::int64_t>(contenu.size()), etat);
    EXPECT_TRUE(st->executer());
    return a.dernierId();
  }
  // The files of each group, as "group:id" texts in id order.
  std::vector<std::string> groupes() {
    std::vector<std::string> v;
    auto a = index->DB();
    auto st = a.preparer("SELECT groupe_doublon, id FROM fichiers WHERE groupe_doublon <> 0 ORDER BY id");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->pourChaque(
        [&] { v.push_back(std::to_string(st->entier(0)) + ":" + std::to_string(st->entier(1))); }));
    return v;
  }
  fs::path base_;
  std::unique_ptr<store::Store> index;
};

// Content of n bytes of one letter, the last one (or the one at `ou`) changed.
std::string octets(std::size_t n, char c = 'a', std::size_t ou = std::string::npos, char autre = 'z') {
  std::string s(n, c);
  if (ou != std::string::npos) s[ou] = autre;
  return s;
}

TEST_F(Duplicates, WhatEachPassReadsAndCounts) {
  struct Cas {
    const char* nom;
    std::vector<std::string> contenus;
    std::int64_t tailleMin;
    Resultat attendu;  // Candidats, Relus, OctetsLus, Groupes, EnTrop, Recuperable, Erreurs
  } cas[] = {
      {"three copies of 10 000 bytes and one differing in its last byte",
       {octets(10000), octets(10000), octets(10000), octets(10000, 'a', 9999)},
       0,
       {4, 8, 4 * 4096 + 4 * 10000, 1, 2, 20000, 0}},
      {"two copies of 100 bytes: the first pass is enough", {octets(100), octets(100)}, 0, {2, 2, 200, 1, 1, 100, 0}},
      {"same first 4096 bytes, different afterwards",
       {octets(5000), octets(5000, 'a', 4500)},
       0,
       {2, 4, 2 * 4096 + 2 * 5000, 0, 0, 0, 0}},
      {"different in the first 4096 bytes: never read whole",
       {octets(9000), octets(9000, 'a', 10)},
       0,
       {2, 2, 2 * 4096, 0, 0, 0, 0}},
      {"empty files are never grouped", {"", ""}, 0, {0, 0, 0, 0, 0, 0, 0}},
      {"65 535 bytes are below the default minimum", {octets(65535), octets(65535)}, 65536, {0, 0, 0, 0, 0, 0, 0}},
      {"65 536 bytes are examined", {octets(65536), octets(65536)}, 65536,
       {2, 4, 2 * 4096 + 2 * 65536, 1, 1, 65536, 0}},
      {"a unique size is never read", {octets(10), octets(11)}, 0, {0, 0, 0, 0, 0, 0, 0}},
      // More than 32 files of one size: each pass is shared out among the readers.
      {"40 files of 5000 bytes: 20 copies, 19 other copies alike in their first 4096 bytes, one apart",
       [] {
         std::vector<std::string> v(20, octets(5000));
         v.insert(v.end(), 19, octets(5000, 'a', 4500));
         v.push_back(octets(5000, 'a', 10));
         return v;
       }(),
       0,
       {40, 40 + 39, 40 * 4096 + 39 * 5000, 2, 19 + 18, (19 + 18) * 5000, 0}},
      {"34 copies of 100 bytes: the first pass is enough", std::vector<std::string>(34, octets(100)), 0,
       {34, 34, 34 * 100, 1, 33, 3300, 0}},
  };
  // With descriptors kept from the first pass to the second, then with a limit of
  // open files so low that every whole file is opened again.
  struct Limite {
    struct rlimit avant {};
    ~Limite() { (void)::setrlimit(RLIMIT_NOFILE, &avant); }
  } limiteDOrigine;
  const struct rlimit& avant = limiteDOrigine.avant;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limiteDOrigine.avant), 0);
  for (const rlim_t limite : {avant.rlim_cur, std::min<rlim_t>(avant.rlim_cur, 256)}) {
    SCOPED_TRACE("limite de fichiers ouverts " + std::to_string(limite));
    struct rlimit r = avant;
    r.rlim_cur = limite;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    int k = 0;
    for (const auto& c : cas) {
      SCOPED_TRACE(c.nom);
      ASSERT_TRUE(index->DB().executer("DELETE FROM fichiers"));
      for (const auto& contenu : c.contenus) ecrire("f" + std::to_string(++k), contenu);
      Fin f = Chercher({}, *index, 4, c.tailleMin, {});
      ASSERT_TRUE(f.erreur) << f.erreur.error().message();
      const Resultat& r = f.resultat;
      const Resultat& a = c.attendu;
      EXPECT_EQ(r.Candidats, a.Candidats);
      EXPECT_EQ(r.Relus, a.Relus);
      EXPECT_EQ(r.OctetsLus, a.OctetsLus);
      EXPECT_EQ(r.Groupes, a.Groupes);
      EXPECT_EQ(r.EnTrop, a.EnTrop);
      EXPECT_EQ(r.Recuperable, a.Recuperable);
      EXPECT_EQ(r.Erreurs, a.Erreurs);
    }
  }
}

// Thousands of sizes, more files than the readers are handed at once and more
// groups than one write holds: every group recorded, numbered largest size first.
TEST_F(Duplicates, ManySizesAreNumberedLargestFirst) {
  constexpr int kTailles = 2100;
  ASSERT_TRUE(index->DB().executer("BEGIN"));
  for (int t = 1; t <= kTailles; ++t)
    for (const char* copie : {"a", "b"}) ecrire(std::to_string(t) + copie, octets(static_cast<std::size_t>(t), 'x'));
  ASSERT_TRUE(index->DB().executer("COMMIT"));

  Fin f = Chercher({}, *index, 3, 0, {});
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Candidats, 2 * kTailles);
  EXPECT_EQ(f.resultat.Groupes, kTailles);
  EXPECT_EQ(f.resultat.EnTrop, kTailles);
  auto a = index->DB();
  auto st = a.preparer("SELECT COUNT(*) FROM fichiers WHERE groupe_doublon <> ? - taille");
  ASSERT_TRUE(st);
  st->lier(kTailles + 1);
  ASSERT_TRUE(*st->suivante());
  EXPECT_EQ(st->entier(0), 0);  // the files of size t are group kTailles + 1 - t
}

// A write refused by the index ends the search with its error; the groups of the
// refused transaction are neither left in the index nor counted.
TEST_F(Duplicates, RefusedWriteEndsTheSearchAndCountsOnlyWhatWasWritten) {
  ecrire("a", octets(200));
  ecrire("b", octets(200));
  const auto c = ecrire("c", octets(100));
  ecrire("d", octets(100));
  ASSERT_TRUE(index->DB().executer("CREATE TRIGGER refus BEFORE UPDATE OF groupe_doublon ON fichiers WHEN NEW.id = " +
                                   std::to_string(c) + " AND NEW.groupe_doublon <> 0 BEGIN SELECT RAISE(ABORT, 'refus'); END"));
  Fin f = Chercher({}, *index, 2, 0, {});
  ASSERT_FALSE(f.erreur);
  EXPECT_NE(f.erreur.error().message().find("enregistrement des groupes de doublons"), std::string::npos)
      << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Groupes, 0);
  EXPECT_EQ(f.resultat.EnTrop, 0);
  EXPECT_EQ(f.resultat.Relus, 4);
  EXPECT_TRUE(groupes().empty());
}

TEST_F(Duplicates, GroupsAndContentHashesAreRecordedAndEarlierGroupsForgotten) {
  const auto a = ecrire("a", octets(100)), b = ecrire("b", octets(100));
  const auto ancien = ecrire("ancien", "seul");
  ecrire("archive", octets(100), "archive");  // archived files are not compared
  const auto c = ecrire("c", octets(5000)), d = ecrire("d", octets(5000));
  ASSERT_TRUE(index->PoserGroupeDoublon(9, {ancien}, "vieux"));

  Fin f = Chercher({}, *index, 0, 0, {});  // 0 readers: the default 4
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Groupes, 2);
  // Sizes largest first: the 5000-byte group is number 1.
  EXPECT_EQ(groupes(), (std::vector<std::string>{"2:" + std::to_string(a), "2:" + std::to_string(b),
                                                 "1:" + std::to_string(c), "1:" + std::to_string(d)}));
  auto v = index->DB();
  auto st = v.preparer("SELECT sha_contenu FROM fichiers WHERE id = ?");
  ASSERT_TRUE(st);
  st->lier(a);
  ASSERT_TRUE(*st->suivante());
  EXPECT_EQ(st->texte(0), "2816597888e4a0d3a36b82b83316ab32680eb8f00f8cd3b904d681246d285a0e");
}

TEST_F(Duplicates, UnreadableFileIsCountedAndTheOthersStillGroup) {
  ecrire("a", octets(300));
  ecrire("b", octets(300));
  ecrire("parti", octets(300));
  fs::remove(base_ / "parti");
  Fin f = Chercher({}, *index, 3, 0, {});
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Erreurs, 1);
  EXPECT_EQ(f.resultat.Relus, 2);
  EXPECT_EQ(f.resultat.Groupes, 1);
  EXPECT_EQ(groupes().size(), 2u);
  EXPECT_EQ(f.resultat.String(), "Groupes 1 · En trop 1 · Récupérable 300 o · Relus 2 · Erreurs 1");
}

TEST_F(Duplicates, ProgressAndACancelledSearchKeepingItsGroups) {
  ecrire("a", octets(200));
  ecrire("b", octets(200));
  ecrire("c", octets(100));
  ecrire("d", octets(100));
  std::vector<std::string> vus;
  Fin f = Chercher({}, *index, 2, 0, [&](std::string_view phase, std::int64_t fait, std::int64_t total) {
    vus.push_back(std::string(phase) + " " + std::to_string(fait) + "/" + std::to_string(total));
  });
  ASSERT_TRUE(f.erreur);
  EXPECT_EQ(vus, (std::vector<std::string>{"Tailles identiques 2/0", "Comparaison 1/2", "Comparaison 2/2"}));

  std::stop_source arret;
  f = Chercher(arret.get_token(), *index, 2, 0, [&](std::string_view phase, std::int64_t, std::int64_t) {
    if (phase == "Comparaison") arret.request_stop();
  });
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Groupes, 1);
  EXPECT_EQ(f.resultat.Candidats, 2);
  EXPECT_EQ(groupes().size(), 2u);
  // Both sizes were hashed in one lot before the stop: the reads are counted, the second size's group is not.
  EXPECT_EQ(f.resultat.String(), "Groupes 1 · En trop 1 · Récupérable 200 o · Relus 4");
}

TEST_F(Duplicates, IndexErrorEndsTheSearchWithZeroCounters) {
  ecrire("a", octets(100));
  ecrire("b", octets(100));
  ASSERT_TRUE(index->Fermer());
  Fin f = Chercher({}, *index, 2, 0, {});
  ASSERT_FALSE(f.erreur);
  EXPECT_EQ(f.resultat.Relus, 0);
  EXPECT_EQ(f.resultat.Groupes, 0);
}

TEST_F(Duplicates, HashOfTheFirstBytesOrTheWholeFile) {
  ecrire("x", octets(100));
  const std::string chemin = (base_ / "x").string();
  auto tout = empreinte(chemin, 0);
  ASSERT_TRUE(tout);
  EXPECT_EQ(tout->first, "2816597888e4a0d3a36b82b83316ab32680eb8f00f8cd3b904d681246d285a0e");
  EXPECT_EQ(tout->second, 100);
  auto debut = empreinte(chemin, 40);
  ASSERT_TRUE(debut);
  EXPECT_EQ(debut->second, 40);
  EXPECT_NE(debut->first, tout->first);
  EXPECT_FALSE(empreinte((base_ / "absent").string(), 0));
  fs::create_symlink(chemin, base_ / "lien");
  EXPECT_FALSE(empreinte((base_ / "lien").string(), 0));  // links are never followed

  // Many files through few readers: each result once; a cancelled context feeds nothing.
  std::vector<store::FichierCourt> fichiers;
  for (int i = 0; i < 50; ++i) fichiers.push_back({i, i % 5 == 0 ? "/absent" : chemin, 100, 0, ""});
  std::vector<std::int64_t> recus;
  Lecteurs lecteurs(3);
  ASSERT_EQ(lecteurs.taille(), 3);
  auto c = lecteurs.empreintes({}, fichiers, 0, [&](store::FichierCourt&& f) {
    EXPECT_EQ(f.SHA, tout->first);
    recus.push_back(f.ID);
  });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Relus, 40);
  EXPECT_EQ(c->Erreurs, 10);
  EXPECT_EQ(c->Octets, 4000);
  EXPECT_EQ(recus.size(), 40u);
  std::stop_source arret;
  arret.request_stop();
  c = lecteurs.empreintes(arret.get_token(), fichiers, 0, [](store::FichierCourt&&) {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Relus + c->Erreurs, 0);
}

// Runs of files of one folder go to one reader at a time: however the list mixes
// folders, each file gets its own hash, a link put in a file's place is not
// followed, and the calling thread works while the readers read.
TEST_F(Duplicates, ReadersGiveEachFileItsOwnHashWhateverTheFolders) {
  struct Dossier {
    const char* nom;
    int fichiers;
  } dossiers[] = {{"grand", 40}, {"moyen", 5}, {"petit", 1}};
  std::vector<store::FichierCourt> liste;
  std::int64_t id = 0;
  for (int tour = 0; tour < 2; ++tour)  // each folder twice in the list, in two runs
    for (const auto& d : dossiers) {
      fs::create_directories(base_ / d.nom);
      for (int i = tour; i < d.fichiers; i += 2) {
        const fs::path chemin = base_ / d.nom / ("f" + std::to_string(i));
        std::ofstream(chemin, std::ios::binary) << std::string(static_cast<std::size_t>(100 + i), d.nom[0]);
        liste.push_back({++id, chemin.string(), 0, 0, ""});
      }
    }
  fs::create_symlink(base_ / "grand" / "f0", base_ / "moyen" / "lien");
  liste.push_back({++id, (base_ / "moyen" / "lien").string(), 0, 0, ""});

  std::map<std::int64_t, std::string> recus;
  Liste lue(liste, 0);
  Lecteurs lecteurs(3);
  lue.lancer(lecteurs, {});
  std::map<std::int64_t, std::string> attendus;  // computed here while the readers read
  for (const auto& f : liste)
    if (auto h = empreinte(f.Chemin, 0)) attendus[f.ID] = h->first;
  while (!lue.finie()) lecteurs.attendre();
  const Comptes c = lue.recueillir([&](store::FichierCourt&& f) { recus[f.ID] = f.SHA; });
  EXPECT_EQ(c.Relus, id - 1);
  EXPECT_EQ(c.Erreurs, 1);  // the link
  EXPECT_EQ(recus, attendus);
  EXPECT_EQ(attendus.size(), liste.size() - 1);

  // A pool ending with a list still being read ends cleanly: what was begun is waited for.
  Liste coupee(liste, 0);
  {
    Lecteurs court(2);
    coupee.lancer(court, {});
  }
}

// The readers' share of a limit of open files: never more than half of it
// together, whatever number was asked, and at least one reader.
TEST(Readers, ShareOfTheOpenFileLimit) {
  struct Cas {
    std::size_t lecteurs;
    std::uint64_t limite;
    Partage attendu;
  } cas[] = {
      {1024, 1024, {85, 1, 0}},  // far too many asked: as many as one folder each allows
      {4, 256, {4, 14, 0}},      // no file kept between the passes
      {4, 1024, {4, 32, 32}},
      {4, std::numeric_limits<std::uint64_t>::max(), {4, 32, 32}},
      {0, 1024, {1, 32, 32}},
      {8, 4, {1, 1, 0}},  // a limit below one reader's needs still leaves one
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::to_string(c.lecteurs) + " lecteurs, limite " + std::to_string(c.limite));
    const Partage p = partager(c.lecteurs, c.limite);
    EXPECT_EQ(p.lecteurs, c.attendu.lecteurs);
    EXPECT_EQ(p.dossiers, c.attendu.dossiers);
    EXPECT_EQ(p.gardes, c.attendu.gardes);
  }
  for (std::uint64_t limite : {64u, 256u, 1000u, 1024u, 4096u})
    for (std::size_t lecteurs : {1u, 3u, 64u, 1024u}) {
      const Partage p = partager(lecteurs, limite);
      EXPECT_LE(p.lecteurs * (2 * p.dossiers + 4 + p.gardes), limite / 2) << lecteurs << " / " << limite;
    }
}

// A thousand readers asked under a low limit of open files, over files in folders
// of their own: the pool is cut down to what the limit holds, and no file fails to open.
TEST_F(Duplicates, ManyReadersUnderALowOpenFileLimitOpenEveryFile) {
  constexpr int kTailles = 150;
  for (int i = 0; i < kTailles; ++i)
    for (const char* copie : {"a", "b"}) {
      const std::string nom = "d" + std::to_string(i) + copie + "/x/y/f";
      fs::create_directories((base_ / nom).parent_path());
      ecrire(nom, octets(static_cast<std::size_t>(100 + i)));
    }
  struct Limite {
    struct rlimit avant {};
    ~Limite() { (void)::setrlimit(RLIMIT_NOFILE, &avant); }
  } limite;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limite.avant), 0);
  struct rlimit r = limite.avant;
  r.rlim_cur = std::min<rlim_t>(r.rlim_cur, 128);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  Fin f = Chercher({}, *index, 1024, 0, {});
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.resultat.Erreurs, 0);
  EXPECT_EQ(f.resultat.Relus, 2 * kTailles);
  EXPECT_EQ(f.resultat.Groupes, kTailles);
}

TEST(Summary, CountsGroupedAndErrorsOnlyWhenThereAreSome) {
  const std::string nb = "\xc2\xa0";
  struct Cas {
    Resultat r;
    std::string attendu;
  } cas[] = {
      {{}, "Groupes 0 · En trop 0 · Récupérable 0 o · Relus 0"},
      {{10, 8, 327680, 1, 2, 204800, 0}, "Groupes 1 · En trop 2 · Récupérable 200 Ko · Relus 8"},
      {{0, 12345, 0, 1234, 5678, 1536, 1}, "Groupes 1" + nb + "234 · En trop 5" + nb + "678 · Récupérable 1,5 Ko · Relus 12" + nb + "345 · Erreurs 1"},
  };
  for (const auto& c : cas) EXPECT_EQ(c.r.String(), c.attendu);
}

}  // namespace
}  // namespace sorvane::doublons
