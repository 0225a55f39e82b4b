// The qualification run over several batches: the team prepares a batch while
// the run's thread writes the one before, and the index, the progress lines and
// a failed write must come out as if the batches went one after the other; a
// stop writes whole the batches already taken.

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pilote/pilote.h"
#include "pilote/qualification.h"
#include "trace/partage_test.h"

namespace sorvane::pilote {
namespace {

namespace fs = std::filesystem;

class Qualification : public trace::PartageEssai {
 protected:
  // Five folders of three files; B and D each hold one file with an IBAN.
  void SetUp() override {
    trace::PartageEssai::SetUp();
    for (const char* d : {"A", "B", "C", "D", "E"})
      for (int i = 0; i < 3; ++i) {
        std::string texte = "Compte rendu de la réunion " + std::to_string(i) + " du service " + d + ".\n";
        if (i == 1 && (std::string(d) == "B" || std::string(d) == "D"))
          texte += "Virement sur IBAN FR76 3000 6000 0112 3456 7890 189 avant la fin du mois.\n";
        ecrire(std::string(d) + "/note-" + std::to_string(i) + ".txt", texte);
      }
  }

  // Analyses the share into `s`, then qualifies it with `groupe` files per batch.
  FinQualification qualifier(const store::Store& s, int groupe, int parallele, std::vector<taches::Avancement>* vus) {
    OptionsAnalyse a;
    a.Racine = racine;
    FinAnalyse fa = Analyser({}, s, {}, a);
    EXPECT_TRUE(fa.erreur) << fa.erreur.error().message();
    OptionsQualification o;
    o.Groupe = groupe;
    o.Parallele = parallele;
    o.Maintenant = 1'700'000'000;
    Rapporteur r;
    if (vus) r = [vus](const taches::Avancement& x) { vus->push_back(x); };
    return Qualifier({}, s, r, o);
  }

  // Every row as the run leaves it, by path.
  static std::vector<std::string> lignes(const store::Store& s) {
    std::vector<std::string> l;
    auto a = s.DB();
    auto st = a.preparer(
        "SELECT chemin, etat, extrait, extractible, lecture, sensible, motifs_sensibles, etiquette, certitude, "
        "decision, motif, source_nature, appui_nature FROM fichiers ORDER BY chemin");
    EXPECT_TRUE(st);
    if (!st) return l;
    (void)st->pourChaque([&] {
      std::string ligne;
      for (int c = 0; c < 13; ++c) ligne += st->texte(c) + "|";
      l.push_back(ligne);
    });
    return l;
  }

  // Every folder record as the run leaves it, by path.
  static std::vector<std::string> dossiers(const store::Store& s) {
    std::vector<std::string> l;
    auto a = s.DB();
    auto st = a.preparer("SELECT * FROM dossiers ORDER BY chemin");
    EXPECT_TRUE(st);
    if (!st) return l;
    (void)st->pourChaque([&] {
      std::string ligne;
      for (int c = 1; c < st->colonnes(); ++c) ligne += st->texte(c) + "|";
      l.push_back(ligne);
    });
    return l;
  }

  // The log's pages between two checkpoints: SQLite's 1 000 once a run is over,
  // whatever way it ended.
  static std::string rythme(const store::Store& s) {
    auto a = s.DB();
    auto st = a.preparer("PRAGMA wal_autocheckpoint");
    EXPECT_TRUE(st);
    if (!st) return {};
    auto r = st->suivante();
    return r && *r ? st->texte(0) : "<aucun>";
  }

  // The stored path of the share's folder `d`.
  static std::string dossier(const store::Store& s, const std::string& d) {
    auto a = s.DB();
    auto st = a.preparer("SELECT DISTINCT dossier FROM fichiers WHERE dossier LIKE '%/' || ?");
    EXPECT_TRUE(st);
    if (!st) return {};
    st->lier(d);
    auto r = st->suivante();
    return r && *r ? st->texte(0) : "<aucun>";
  }
};

TEST_F(Qualification, BatchesPreparedAheadWriteWhatOneBatchWritesAndReportEachInTurn) {
  auto seul = store::Ouvrir((base_ / "un-lot.db").string());
  ASSERT_TRUE(seul) << seul.error().message();
  FinQualification un = qualifier(**seul, 100000, 3, nullptr);
  ASSERT_TRUE(un.erreur) << un.erreur.error().message();

  for (const int parallele : {1, 3, 8}) {
    SCOPED_TRACE("parallele " + std::to_string(parallele));
    auto s = store::Ouvrir((base_ / ("p" + std::to_string(parallele) + ".db")).string());
    ASSERT_TRUE(s) << s.error().message();
    std::vector<taches::Avancement> vus;
    FinQualification f = qualifier(**s, 1, parallele, &vus);
    ASSERT_TRUE(f.erreur) << f.erreur.error().message();
    EXPECT_EQ(lignes(**s), lignes(**seul));
    EXPECT_EQ(dossiers(**s), dossiers(**seul));
    EXPECT_EQ(f.resultat.Qualifies, un.resultat.Qualifies);
    EXPECT_EQ(f.resultat.Sources, un.resultat.Sources);
    EXPECT_EQ(f.resultat.Sensibles, 2);
    EXPECT_EQ(f.resultat.Vus, 15);
    EXPECT_EQ(f.resultat.Traites, un.resultat.Traites);
    EXPECT_EQ(rythme(**s), "1000");

    // One line per folder, each telling only what the batches up to it did.
    const char* noms[] = {"A", "B", "C", "D", "E"};
    const int sensibles[] = {0, 1, 1, 2, 2};
    ASSERT_EQ(vus.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(noms[k]);
      EXPECT_EQ(vus[k].Fait, std::int64_t(3 * (k + 1)));
      EXPECT_EQ(vus[k].Dossier, dossier(**s, noms[k]));
      EXPECT_EQ(vus[k].Detail,
                std::to_string(k + 1) + " dossiers · " + std::to_string(sensibles[k]) + " données personnelles");
    }
  }
}

TEST_F(Qualification, AFailedWriteStopsTheRunAndNothingOfTheBatchesAfterItIsWritten) {
  for (const int parallele : {1, 3}) {
    SCOPED_TRACE("parallele " + std::to_string(parallele));
    auto s = store::Ouvrir((base_ / ("panne" + std::to_string(parallele) + ".db")).string());
    ASSERT_TRUE(s) << s.error().message();
    OptionsAnalyse a;
    a.Racine = racine;
    ASSERT_TRUE(Analyser({}, **s, {}, a).erreur);
    const std::string b = dossier(**s, "B");
    ASSERT_TRUE((*s)->DB().executer("CREATE TRIGGER refus BEFORE UPDATE OF extrait ON fichiers WHEN NEW.dossier = '" +
                                    b + "' BEGIN SELECT RAISE(ABORT, 'refus'); END"));

    std::vector<taches::Avancement> vus;
    OptionsQualification o;
    o.Groupe = 1;
    o.Parallele = parallele;
    FinQualification f = Qualifier({}, **s, [&](const taches::Avancement& x) { vus.push_back(x); }, o);
    ASSERT_FALSE(f.erreur);
    EXPECT_NE(f.erreur.error().message().find("qualification des fichiers jusqu'au dossier " + b), std::string::npos)
        << f.erreur.error().message();
    ASSERT_EQ(vus.size(), 1u);
    EXPECT_EQ(rythme(**s), "1000");

    // A is written whole; B rolled back; C, prepared meanwhile, and the rest untouched.
    auto acces = (*s)->DB();
    auto st = acces.preparer(
        "SELECT substr(dossier, -1), group_concat(etat || '/' || sensible, ' ') FROM "
        "(SELECT dossier, etat, sensible FROM fichiers ORDER BY chemin) GROUP BY dossier ORDER BY dossier");
    ASSERT_TRUE(st);
    std::vector<std::string> etats;
    (void)st->pourChaque([&] { etats.push_back(st->texte(0) + ": " + st->texte(1)); });
    EXPECT_EQ(etats, (std::vector<std::string>{"A: qualifie/0 qualifie/0 qualifie/0",
                                               "B: inventorie/0 inventorie/0 inventorie/0",
                                               "C: inventorie/0 inventorie/0 inventorie/0",
                                               "D: inventorie/0 inventorie/0 inventorie/0",
                                               "E: inventorie/0 inventorie/0 inventorie/0"}));
  }
}

TEST_F(Qualification, AStopWritesTheBatchesAlreadyTakenWholeAndTakesNoOther) {
  OptionsAnalyse a;
  a.Racine = racine;
  ASSERT_TRUE(Analyser({}, *index, {}, a).erreur);
  std::stop_source arret;
  OptionsQualification o;
  o.Groupe = 1;
  o.Parallele = 3;
  // Asked while the first batch is reported: the second is taken already, the third not yet.
  FinQualification f = Qualifier(arret.get_token(), *index, [&](const taches::Avancement&) { arret.request_stop(); }, o);
  // The search update, given the same stop, ends the run.
  ASSERT_FALSE(f.erreur);
  EXPECT_EQ(f.erreur.error().message(), "mise à jour de l'index de recherche : opération annulée");
  EXPECT_EQ(f.resultat.Vus, 6);
  EXPECT_EQ(valeur("SELECT group_concat(substr(dossier, -1) || etat, ' ') FROM "
                   "(SELECT DISTINCT dossier, etat FROM fichiers ORDER BY dossier)"),
            "Aqualifie Bqualifie Cinventorie Dinventorie Einventorie");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE sensible = 1"), "1");
}

// Without a key, batches close before `Groupe` files so that the workers start
// early, but never between an application folder and a folder below it: the
// study of the one decides the other's files. The share root holds a file, so
// every folder lies below a folder already taken; "outil" is an application's
// folder (a program and two libraries) and "outil/donnees" is not by itself.
// Every row must be the one a single batch writes, whether the application's
// folder comes before the folder below it or, waiting as extracted, after it.
TEST_F(Qualification, EarlyBatchesKeepAnApplicationFolderWithTheFoldersBelowIt) {
  ecrire("lisezmoi.txt", "Organisation du partage.\n");
  for (const char* n : {"outil.exe", "un.dll", "deux.dll"}) ecrire(std::string("outil/") + n, "MZ");
  for (int i = 0; i < 5; ++i) ecrire("outil/note-" + std::to_string(i) + ".txt", "Notes de l'outil.\n");
  for (int i = 0; i < 6; ++i) ecrire("outil/donnees/releve-" + std::to_string(i) + ".txt", "Relevé d'essai.\n");
  const std::string contenu =
      "Ce dossier est contenu dans « outil », qui est le dossier d'une application : son contenu ne se déplace pas "
      "séparément.";
  for (const bool outilApres : {false, true}) {
    SCOPED_TRACE(outilApres ? "outil en attente comme extrait" : "outil en attente comme inventorié");
    const std::string suffixe = outilApres ? "-apres" : "";
    // Qualifies a fresh index in batches of `groupe`, the folders of its batches' ends in `fins`.
    auto qualifie = [&](const std::string& nom, int groupe, std::vector<std::string>* fins) {
      auto s = store::Ouvrir((base_ / (nom + suffixe + ".db")).string());
      EXPECT_TRUE(s) << s.error().message();
      OptionsAnalyse a;
      a.Racine = racine;
      EXPECT_TRUE(Analyser({}, **s, {}, a).erreur);
      if (outilApres) {
        EXPECT_TRUE((*s)->DB().executer("UPDATE fichiers SET etat = 'extrait' WHERE dossier LIKE '%/outil'"));
      }
      OptionsQualification o;
      o.Groupe = groupe;
      o.Parallele = 3;
      o.Maintenant = 1'700'000'000;
      std::vector<taches::Avancement> vus;
      FinQualification f = Qualifier({}, **s, [&](const taches::Avancement& x) { vus.push_back(x); }, o);
      EXPECT_TRUE(f.erreur) << f.erreur.error().message();
      // Written in batch order, each line telling what the batches up to it took.
      for (std::size_t k = 0; k < vus.size(); ++k) {
        if (k > 0) {
          EXPECT_GT(vus[k].Fait, vus[k - 1].Fait);
        }
        fins->push_back(vus[k].Dossier);
      }
      if (!vus.empty()) {
        EXPECT_EQ(vus.back().Fait, f.resultat.Vus);
      }
      return std::move(*s);
    };
    std::vector<std::string> finsSeul, fins;
    auto seul = qualifie("seul", 100000, &finsSeul);
    auto lots = qualifie("lots", 64, &fins);
    EXPECT_EQ(finsSeul.size(), 1u);
    EXPECT_GE(fins.size(), 3u) << "the batches did not close early: the fixture shows nothing";
    const std::string outil = dossier(*lots, "outil"), donnees = dossier(*lots, "donnees");
    for (std::size_t k = 0; k < fins.size(); ++k) {
      SCOPED_TRACE(fins[k]);
      EXPECT_NE(fins[k], outilApres ? donnees : outil);
    }
    EXPECT_EQ(lignes(*lots), lignes(*seul));
    auto a = lots->DB();
    auto st = a.preparer("SELECT motif FROM fichiers WHERE dossier = ?");
    ASSERT_TRUE(st);
    st->lier(donnees);
    std::vector<std::string> motifs;
    (void)st->pourChaque([&] { motifs.push_back(st->texte(0)); });
    EXPECT_EQ(motifs, std::vector<std::string>(6, contenu));
  }
}

// A folder's waiting files are taken inventoried first, then extracted, each by
// name; a file in another state is only context and is not taken.
TEST_F(Qualification, AFolderIsTakenInventoriedThenExtractedEachByName) {
  OptionsAnalyse a;
  a.Racine = racine;
  ASSERT_TRUE(Analyser({}, *index, {}, a).erreur);
  ASSERT_TRUE(index->DB().executer("UPDATE fichiers SET etat = 'extrait' WHERE nom = 'note-0.txt' AND dossier LIKE '%/A'; "
                                   "UPDATE fichiers SET etat = 'qualifie' WHERE nom = 'note-1.txt' AND dossier LIKE '%/B'"));
  auto nom = [&](std::int64_t id) {
    return valeur("SELECT substr(dossier, -1) || '/' || nom FROM fichiers WHERE id = " + std::to_string(id));
  };
  OptionsQualification o;
  o.Parallele = 3;
  FinQualification f = Qualifier({}, *index, {}, o);
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  std::vector<std::string> pris;
  for (auto id : f.resultat.Traites) pris.push_back(nom(id));
  EXPECT_EQ(pris, (std::vector<std::string>{"A/note-1.txt", "A/note-2.txt", "A/note-0.txt", "B/note-0.txt",
                                             "B/note-2.txt", "C/note-0.txt", "C/note-1.txt", "C/note-2.txt",
                                             "D/note-0.txt", "D/note-1.txt", "D/note-2.txt", "E/note-0.txt",
                                             "E/note-1.txt", "E/note-2.txt"}));
  EXPECT_EQ(f.resultat.Vus, 14);
  EXPECT_EQ(f.resultat.Dossiers, 5);
}

// The flags of the mapping holding `adresse`, from the process's smaps; empty when none holds it.
std::string drapeauxDe(const void* adresse) {
  const auto a = reinterpret_cast<std::uintptr_t>(adresse);
  std::ifstream in("/proc/self/smaps");
  bool dedans = false;
  for (std::string ligne; std::getline(in, ligne);) {
    if (ligne.rfind("VmFlags:", 0) == 0) {
      if (dedans) return ligne;
      continue;
    }
    std::uintptr_t debut = 0, fin = 0;
    char tiret = 0;
    std::istringstream l(ligne);
    if (ligne.find(':') > ligne.find(' ') && (l >> std::hex >> debut >> tiret >> fin) && tiret == '-')
      dedans = debut <= a && a < fin;
  }
  return {};
}

// The heap of the thread that asks is marked for huge pages, whether it is the
// process's main heap or a thread's own arena, and an allocation made after
// the mark lands in the marked range: a change in the allocator's layout that
// moved the mark elsewhere would leave the runs' faults as they were.
TEST(GrandesPages, TheAskingThreadsHeapIsMarkedAndServesItsNextAllocations) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps heaps of its own";
#endif
  if (!fs::exists("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no huge pages here";
  (void)::mallopt(M_TOP_PAD, 32 << 20);  // as the qualifier command sets it
  std::string fil;
  std::thread([&] {
    TasEnGrandesPages();
    void* p = std::malloc(4000);
    fil = drapeauxDe(p);
    std::free(p);
  }).join();
  EXPECT_NE(fil.find(" hg"), std::string::npos) << fil;

  TasEnGrandesPages();
  void* fin = static_cast<char*>(::sbrk(0)) - 1;
  const std::string principal = drapeauxDe(fin);
  EXPECT_NE(principal.find(" hg"), std::string::npos) << principal;
}

}  // namespace
}  // namespace sorvane::pilote
