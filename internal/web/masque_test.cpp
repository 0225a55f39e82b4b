// Masking by role: file records, journal entries (about present, vanished and
// forgotten files) and duplicate groups as each reader receives them, the
// "consultation" line of an opened protected file, and the index left alone
// for a reader who sees everything.
#include <nlohmann/json.hpp>

#include "client_test.h"

namespace sorvane::web {
namespace {

// Every test starts from the rows SetUp writes and calls the server's masking methods directly, on
// requests that already carry their reader. Those methods rewrite the record or list they are
// given, so the tests work on copies.
class Masquage : public Console {
 protected:
  void SetUp() override {
    Console::SetUp();
    // The masked paths expected below stop one level under this root: "/srv/partage/RH/paie/2026"
    // becomes "/srv/partage/RH".
    sql("INSERT INTO analyses (racine, debut) VALUES ('/srv/partage', 1)");
    // 1: payroll, 2: a plain invoice, 3: a scanned identity card, the three in groups 7 and 8.
    poser(1, "/srv/partage/RH/paie/2026", "bulletin.pdf", "paie", "[]", 7);
    // Sharing group 7 with the payslip makes a mixed group, one member closed to "dsi" and one
    // open.
    poser(2, "/srv/partage/Compta/2026", "facture.pdf", "facture", "[]", 7);
    // The label is empty, so only the sensitive motif "cni" can put this file in a category.
    poser(3, "/srv/partage/RH/dossiers", "cni.jpg", "", "[\"cni\"]", 8);
    // Id 4 exists in this table alone, so a journal entry about it is resolved by the second
    // lookup, the one over vanished files.
    sql("INSERT INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, disparu) "
        "VALUES (4, '/srv/partage/RH/paie/vieux.pdf', '/srv/partage/RH/paie', 'vieux.pdf', '.pdf', 1, 1, 1, 1, "
        "'paie', 5)");
    auto srv = construire(*index_, Options{});
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
  }
  void sql(const std::string& script) {
    // A failed ASSERT leaves only this helper, but googletest does not run the test body once
    // SetUp has recorded a fatal failure.
    auto r = index_->DB().executer(script);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The path is built from folder and name so the three columns agree. Owner and fingerprint are
  // filled in for every file, which lets a test see them emptied by masking.
  void poser(std::int64_t id, const std::string& dossier, const std::string& nom, const std::string& etiquette,
             const std::string& motifs, std::int64_t groupe) {
    auto a = index_->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "motifs_sensibles, proprietaire, empreinte, groupe_doublon, etat) "
        "VALUES (?, ?, ?, ?, '.pdf', 10, 100, 100, 100, ?, ?, 'alice', 'abc', ?, 'qualifie')");
    ASSERT_TRUE(st);
    // The values follow the order of the question marks: id, path, folder, name, label, motifs,
    // group.
    st->lier(id, dossier + "/" + nom, dossier, nom, etiquette, motifs, groupe);
    ASSERT_TRUE(st->executer());
  }
  // A request read by a signed-in account of that role, or in free mode when the role is empty.
  Requete par(const std::string& role, const std::string& compte = "claire") {
    // An empty role drops the account too, whatever `compte` says. consulter needs a non-empty
    // account before it journals, so free mode leaves no line.
    Requete r;
    if (role.empty())
      avecLecteur(r, lecteur{"libre", "", 0, "", comptes::VueTotale()});
    else
      avecLecteur(r, lecteur{"compte", compte, 1, role, srv_->vuePour(role)});
    return r;
  }
  model::Fichier fichier(std::int64_t id) {
    // The first check is for the query, the second for the row. EXPECT is used because a function
    // returning a value cannot hold an ASSERT, hence the blank record on failure.
    auto f = index_->FichierParID(id);
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : model::Fichier{};
  }
  std::vector<model::EntreeJournal> consultations() {
    auto j = index_->Journal(100);
    EXPECT_TRUE(j);
    std::vector<model::EntreeJournal> r;
    for (const auto& e : *j)
      if (e.Quoi == "consultation") r.push_back(e);
    return r;
  }

  std::unique_ptr<serveur> srv_;
};

TEST_F(Masquage, ClosedFileLosesWhatNamesItOpenFileStaysWhole) {
  auto f = fichier(1);
  auto r = par("dsi");
  // The returned text is the category that closed the file; an empty one means the file is open to
  // this reader.
  EXPECT_EQ(srv_->masquer(r, f), "paie");
  EXPECT_EQ(f.Nom, "Document protégé — paie");
  // Folder and path both shrink to the same first-level folder, so neither the file name nor the
  // subfolders remain.
  EXPECT_EQ(f.Dossier, "/srv/partage/RH");
  EXPECT_EQ(f.Chemin, "/srv/partage/RH");
  EXPECT_EQ(f.Proprietaire, "");
  EXPECT_EQ(f.Empreinte, "");
  // The label survives masking, so the record still tells its category.
  EXPECT_EQ(f.Etiquette, "paie");

  // A fresh record is read because masquer has already overwritten the first one.
  auto g = fichier(1);
  auto d = par("direction");
  EXPECT_EQ(srv_->masquer(d, g), "");
  EXPECT_EQ(g.Nom, "bulletin.pdf");
  EXPECT_EQ(g.Chemin, "/srv/partage/RH/paie/2026/bulletin.pdf");
  EXPECT_TRUE(consultations().empty()) << "masquer journals nothing";
}

TEST_F(Masquage, OpeningAProtectedFileJournalsOneConsultationForASignedInReader) {
  auto f = fichier(1);
  auto d = par("direction");
  // A line is written here because three things hold: the role opens the file, the file has a
  // category and the account is not empty.
  EXPECT_EQ(srv_->consulter(d, f), "");
  EXPECT_EQ(f.Nom, "bulletin.pdf");
  auto c = consultations();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Qui, "claire");
  EXPECT_EQ(c[0].Detail, "Fichier protégé ouvert — paie (rôle Direction)");
  EXPECT_EQ(c[0].FichierID, 1);
  // The journal keeps the full path; masquerEntrees shortens it later for each reader whose role
  // does not open the file.
  EXPECT_EQ(c[0].Avant, "/srv/partage/RH/paie/2026/bulletin.pdf");

  // Masked for dsi, free mode without account, a file in no category: no line.
  auto g = fichier(1);
  auto dsi = par("dsi");
  // A masked file returns its category before the journal is reached.
  EXPECT_EQ(srv_->consulter(dsi, g), "paie");
  EXPECT_EQ(g.Nom, "Document protégé — paie");
  auto h = fichier(1);
  auto libre = par("");
  EXPECT_EQ(srv_->consulter(libre, h), "");
  // The label "facture" puts file 2 in no category, so even a signed-in reader leaves no trace.
  auto i = fichier(2);
  EXPECT_EQ(srv_->consulter(d, i), "");
  EXPECT_EQ(consultations().size(), 1u);
}

TEST_F(Masquage, JournalEntriesAboutClosedVanishedAndForgottenFiles) {
  // The fourth value is the file id and decides the lookup: 1 and 2 are present, 4 has vanished,
  // 98 and 99 are in neither table, and 0 means the entry concerns no file.
  const std::vector<model::EntreeJournal> avant = {
      {10, 1, "archivage", 1, 0, "paul", "archivé", "/srv/partage/RH/paie/2026/bulletin.pdf", "/arch/RH/b.pdf"},
      {11, 1, "archivage", 2, 0, "paul", "archivé", "/srv/partage/Compta/2026/facture.pdf", "/arch/f.pdf"},
      {12, 1, "disparu", 4, 0, "", "disparu", "/srv/partage/RH/paie/vieux.pdf", ""},
      {13, 1, "disparu", 99, 0, "", "disparu", "/srv/partage/Secret/x/y.pdf", ""},
      {14, 1, "scan", 0, 0, "", "/srv/partage", "", ""},
      {15, 1, "disparu", 98, 0, "", "disparu", "/srv/partage/salaires 2026.xlsx", "/arch/salaires 2026.xlsx"},
  };
  auto e = avant;
  auto dsi = par("dsi");
  ASSERT_TRUE(srv_->masquerEntrees(dsi, e));
  EXPECT_EQ(e[0].Detail, "Document protégé — paie");
  EXPECT_EQ(e[0].Avant, "/srv/partage/RH");
  // Both paths are cut: "/arch/RH/b.pdf" first loses its name, which leaves "/arch/RH".
  EXPECT_EQ(e[0].Apres, "/arch/RH");
  EXPECT_EQ(e[1].Detail, "archivé");
  EXPECT_EQ(e[1].Avant, avant[1].Avant);
  EXPECT_EQ(e[2].Detail, "Document protégé — paie") << "a vanished payroll file";
  EXPECT_EQ(e[2].Avant, "/srv/partage/RH");
  // An id found in neither table keeps the category "inconnue", which is not empty, so the entry
  // is masked under the name that gives no category.
  EXPECT_EQ(e[3].Detail, "Document protégé") << "a file the index no longer knows";
  EXPECT_EQ(e[3].Avant, "/srv/partage/Secret");
  // Entries with file id 0 are skipped, so a detail that is itself a path stays readable.
  EXPECT_EQ(e[4].Detail, "/srv/partage");
  EXPECT_EQ(e[5].Avant, "/srv/partage") << "a closed file straight in the analysed root keeps its name hidden";
  EXPECT_EQ(e[5].Apres, "/arch");

  // "comptabilite" opens cards and bank details, neither payroll nor identity papers.
  auto compta = par("comptabilite");
  auto f = avant;
  ASSERT_TRUE(srv_->masquerEntrees(compta, f));
  EXPECT_EQ(f[0].Detail, "Document protégé — paie");
  // The category of a forgotten file cannot be checked, so it is hidden from every role that has
  // at least one closed category.
  EXPECT_EQ(f[3].Detail, "Document protégé");

  auto admin = par("admin");
  auto g = avant;
  ASSERT_TRUE(srv_->masquerEntrees(admin, g));
  // The admin view closes nothing and returns before the lookup, so even the forgotten file keeps
  // its detail.
  EXPECT_EQ(g[3].Detail, "disparu");
  EXPECT_EQ(g[0].Avant, avant[0].Avant);
}

TEST_F(Masquage, DuplicateGroupsLoseClosedNamesAndPaths) {
  std::vector<store::GroupeDoublon> avant = {
      {7, "facture.pdf", 2, 10, 10, "",
       {"/srv/partage/Compta/2026/facture.pdf", "/srv/partage/RH/paie/2026/bulletin.pdf"}},
      {8, "cni.jpg", 1, 10, 0, "", {"/srv/partage/RH/dossiers/cni.jpg"}},
      {9, "libre.txt", 2, 10, 10, "", {"/ailleurs/libre.txt"}},
  };
  auto g = avant;
  auto dsi = par("dsi");
  ASSERT_TRUE(srv_->masquerDoublons(dsi, g));
  // The group's name belonged to the open invoice, yet one closed member is enough to replace it.
  EXPECT_EQ(g[0].Nom, "Document protégé — paie");
  // Paths are judged one by one: the invoice keeps its own while the payslip's becomes its
  // first-level folder.
  EXPECT_EQ(g[0].Chemins, (std::vector<std::string>{"/srv/partage/Compta/2026/facture.pdf", "/srv/partage/RH"}));
  EXPECT_EQ(g[1].Nom, "Document protégé — pièce d'identité");
  EXPECT_EQ(g[1].Chemins, (std::vector<std::string>{"/srv/partage/RH"}));
  // No row belongs to group 9 and none has its path, so nothing marks it as closed. Unlike a
  // journal entry, an unknown path is left as it is.
  EXPECT_EQ(g[2].Nom, "libre.txt");
  EXPECT_EQ(g[2].Chemins, avant[2].Chemins);

  auto paie = par("paie");
  auto h = avant;
  ASSERT_TRUE(srv_->masquerDoublons(paie, h));
  EXPECT_EQ(h[0].Nom, "facture.pdf");
  EXPECT_EQ(h[1].Chemins, avant[1].Chemins);
}

// A reader who sees everything gets entries and groups untouched without a
// query: they pass even over a closed index, which fails every other reader.
TEST_F(Masquage, TotalViewNeverQueriesTheIndexOtherViewsReportItsError) {
  // Id 99 is unknown, so any view with a closed category would have to query the index and then
  // mask this entry.
  std::vector<model::EntreeJournal> e = {{10, 1, "disparu", 99, 0, "", "disparu", "/a/b/c", ""}};
  std::vector<store::GroupeDoublon> g = {{7, "facture.pdf", 2, 10, 10, "", {"/srv/partage/Compta/2026/facture.pdf"}}};
  auto dsi = par("dsi");
  (void)srv_->vuePour("dsi");  // the analysed roots are cached before the index closes
  // From here a success shows that no query was made, since a query on the closed index fails.
  ASSERT_TRUE(index_->Fermer());
  std::vector<Requete> voientTout;
  // Free mode and the admin role reach the total view by different ways, and both must return
  // early.
  voientTout.push_back(par(""));
  voientTout.push_back(par("admin"));
  for (auto& r : voientTout) {
    auto e2 = e;
    auto g2 = g;
    EXPECT_TRUE(srv_->masquerEntrees(r, e2));
    EXPECT_TRUE(srv_->masquerDoublons(r, g2));
    EXPECT_EQ(e2[0].Detail, "disparu");
    EXPECT_EQ(g2[0].Nom, "facture.pdf");
  }
  // The "dsi" view has closed categories and the entry has a file id, so the lookup runs, fails,
  // and its error comes back behind the operation's name.
  auto je = srv_->masquerEntrees(dsi, e);
  ASSERT_FALSE(je);
  EXPECT_TRUE(je.error().message().starts_with("masquage du journal : ")) << je.error().message();
  auto jd = srv_->masquerDoublons(dsi, g);
  ASSERT_FALSE(jd);
  EXPECT_TRUE(jd.error().message().starts_with("masquage des doublons : ")) << jd.error().message();
  index_.reset();
}

}  // namespace
}  // namespace sorvane::web
