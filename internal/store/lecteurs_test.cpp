// The read-only connections lent to the search reads: what they see of the
// main connection's writes, searches of several readers side by side each
// with its own scope, and the index closed, in memory or replaced on disk.
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

class Lectures : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }

  // Files 1..n, every third a payslip, each with the word "alpha" in its name
  // (and in its nature for a payslip), and the search index over them.
  void construire(int n) {
    std::vector<LigneIndex> lignes;
    {
      auto tx = s->Debuter();
      ASSERT_TRUE(tx);
      auto st = tx->acces().preparer(
          "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette) "
          "VALUES (?,?,'/p',?,'pdf',1,?,0,0,?)");
      ASSERT_TRUE(st);
      for (int i = 1; i <= n; ++i) {
        const std::string nom = "f" + std::to_string(i) + ".pdf";
        st->lier(i, "/p/" + nom, nom, 1000 + i, i % 3 == 0 ? "bulletin de paie" : "facture");
        ASSERT_TRUE(st->executer());
        LigneIndex l;
        l.ID = i;
        l.Mots = {"alpha", "", "", i % 3 == 0 ? "alpha paie" : "facture", ""};
        lignes.push_back(std::move(l));
      }
      ASSERT_TRUE(tx->valider());
    }
    ASSERT_TRUE(s->DebuterIndexRecherche());
    ASSERT_TRUE(s->EcrireThemesRecherche({}));
    ASSERT_TRUE(s->EcrireIndexRecherche(lignes));
    ASSERT_TRUE(s->BasculerIndexRecherche(EtatRecherche{1, "5", n, n, {}}));
  }

  static RequeteRecherche requete(std::optional<Portee> portee) {
    RequeteRecherche q;
    q.Mots = {"\"alpha\""};
    q.Poids = {1.0, 0.8, 0.9, 0.85, 0.6};
    q.Tous = true;
    q.Limite = 50;
    q.Portee = std::move(portee);
    return q;
  }

  // A reader to whom payslips are closed: they show only as existing.
  static Portee sansPaie() {
    Portee p;
    p.Voir = {"NOT LOWER(etiquette) = ?", {std::string("bulletin de paie")}};
    p.Existence = {"LOWER(etiquette) = ?", {std::string("bulletin de paie")}};
    return p;
  }

  // The page as "id" or "id*" for a masked hit, and the total.
  static std::pair<std::string, std::int64_t> page(const Resultat<std::pair<std::vector<TrouveRecherche>, std::int64_t>>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    std::string t;
    for (const auto& x : r->first) t += std::to_string(x.ID) + (x.Masque ? "* " : " ");
    return {t, r->second};
  }

  std::unique_ptr<Store> s;
};

// A read sees what the main connection committed; within this thread's own
// transaction it sees the transaction's writes, which another thread's read
// does not see, and that read does not wait for the transaction.
TEST_F(Lectures, WhatAReadSeesOfTheMainConnection) {
  construire(3);
  auto c = s->CouvertureFichiers();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::pair<std::int64_t, std::int64_t>{3, 3}));
  ASSERT_TRUE(s->DB().executer("INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, "
                               "cree) VALUES (4, '/p/g', '/p', 'g', '', 0, 0, 0, 0)"));
  EXPECT_EQ(s->CouvertureFichiers()->first, 4);

  auto tx = s->Debuter();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->acces().executer("DELETE FROM fichiers WHERE id = 4"));
  EXPECT_EQ(s->CouvertureFichiers()->first, 3);
  std::pair<std::string, std::int64_t> ailleurs;
  std::int64_t fichiersAilleurs = 0;
  auto fait = std::async(std::launch::async, [&] {
    fichiersAilleurs = s->CouvertureFichiers().value_or(std::pair<std::int64_t, std::int64_t>{-1, -1}).first;
    ailleurs = page(s->ChercherIndex(requete(std::nullopt)));
  });
  // Waiting for the transaction would only end with it.
  const bool avant = fait.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  tx->annuler();
  fait.wait();
  EXPECT_TRUE(avant);
  EXPECT_EQ(fichiersAilleurs, 4);
  EXPECT_EQ(ailleurs, (std::pair<std::string, std::int64_t>{"3 2 1 ", 3}));
}

// Searches of several threads, each reader with its own scope, while another
// thread writes: every answer is the one the same search gives alone.
TEST_F(Lectures, ConcurrentSearchesKeepTheirOwnScope) {
  construire(60);
  const auto seul = page(s->ChercherIndex(requete(std::nullopt)));
  const auto cloisonne = page(s->ChercherIndex(requete(sansPaie())));
  ASSERT_NE(seul, cloisonne);
  ASSERT_NE(cloisonne.first.find("60* "), std::string::npos);
  ASSERT_EQ(seul.first.find('*'), std::string::npos);

  std::atomic<int> ecarts{0}, echecs{0};
  std::atomic<bool> fini{false};
  std::thread ecrivain([&] {
    for (int i = 0; !fini; ++i)
      if (!s->DB().executer("UPDATE fichiers SET accede = " + std::to_string(i) + " WHERE id = 1")) ++echecs;
  });
  {
    std::vector<std::jthread> lecteurs;
    for (int t = 0; t < kLecteurs + 4; ++t)
      lecteurs.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          const bool cloison = (t + i) % 2 == 0;
          const auto r = page(s->ChercherIndex(requete(cloison ? std::optional<Portee>(sansPaie()) : std::nullopt)));
          if (r != (cloison ? cloisonne : seul)) ++ecarts;
        }
      });
  }
  fini = true;
  ecrivain.join();
  EXPECT_EQ(ecarts, 0);
  EXPECT_EQ(echecs, 0);
}

// A closed index fails its reads; an index in memory reads on its one connection.
TEST_F(Lectures, ClosedOrInMemory) {
  construire(2);
  ASSERT_TRUE(s->ChercherIndex(requete(std::nullopt)));
  ASSERT_TRUE(s->Fermer());
  auto r = s->ChercherIndex(requete(std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("index fermé"), std::string::npos) << r.error().message();
  EXPECT_FALSE(s->CouvertureFichiers());

  auto m = Ouvrir(":memory:");
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->DB().executer("INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, "
                                  "cree) VALUES ('/a', '/', 'a', '', 0, 0, 0, 0)"));
  auto c = (*m)->CouvertureFichiers();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->first, 1);
}

// A handle whose file was replaced under its name (a fresh copy made in its
// place) keeps reading its own file, never the new one.
TEST_F(Lectures, AReplacedFileIsNotRead) {
  construire(2);
  namespace fs = std::filesystem;
  fs::create_directories(dossier_ / "ancien");
  for (const char* suffixe : {"", "-wal", "-shm"})
    if (fs::exists(chemin() + suffixe)) fs::rename(chemin() + suffixe, (dossier_ / "ancien" / "index.db").string() + suffixe);
  {
    auto neuf = ouvrir();
    ASSERT_TRUE(neuf);
    ASSERT_TRUE(neuf->DB().executer("INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, "
                                    "cree) VALUES ('/a', '/', 'a', '', 0, 0, 0, 0)"));
    ASSERT_TRUE(neuf->Fermer());
  }
  auto c = s->CouvertureFichiers();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->first, 2);
  EXPECT_EQ(page(s->ChercherIndex(requete(std::nullopt))).second, 2);
}

}  // namespace
}  // namespace sorvane::store
