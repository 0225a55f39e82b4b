// Tracking in the index: root prefixes and overlaps, opening with the repair
// of cut analyses, sightings, the reconciliation queries, merges, vanishing
// and returns, shared tokens, stubs, folder rights and read-only notes.
#include <algorithm>
#include <set>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

using Suivi = DossierTemporaire;

// A walked file under a folder.
model::Fichier fichier(const std::string& dossier, const std::string& nom, std::int64_t taille = 10,
                       std::int64_t modifie = 1000) {
  model::Fichier f;
  f.Dossier = dossier;
  f.Nom = nom;
  f.Chemin = dossier + (dossier.find('\\') != std::string::npos ? "\\" : "/") + nom;
  f.Taille = taille;
  f.Modifie = modifie;
  f.Proprietaire = "alice";
  return f;
}

// Records the files as seen (new) by an analysis; gives nothing, fails the test on error.
void voir(Store& s, std::int64_t analyse, const std::vector<model::Fichier>& fs, bool nouveau = true,
          const std::string& jeton = "") {
  std::vector<Vu> vus;
  for (const auto& f : fs) vus.push_back({f.Chemin, nouveau, jeton, ""});
  auto r = s.EnregistrerEtNoter(fs, analyse, vus);
  ASSERT_TRUE(r) << r.error().message();
}

// The one trace of a path.
Trace trace(const Store& s, const std::string& chemin) {
  auto t = lignes(s, "SELECT id FROM fichiers WHERE chemin = " + Litteral(chemin));
  EXPECT_EQ(t.size(), 1u) << chemin;
  Trace r;
  if (t.empty()) return r;
  auto a = s.DB();
  auto st = a.preparer("SELECT id, chemin, dossier, nom, taille, modifie, jeton, empreinte_rapide, etat, lot_id, "
                       "premiere_vue FROM fichiers WHERE chemin = ?");
  st->lier(chemin);
  EXPECT_TRUE(*st->suivante());
  return {st->entier(0), st->texte(1), st->texte(2), st->texte(3), st->entier(4), st->entier(5),
          st->texte(6),  st->texte(7), st->texte(8), st->entier(9), st->entier(10)};
}

TEST(Racines, PrefixeEtComparaison) {
  // Windows-form roots keep their rules; in a POSIX root only "/" separates.
  struct Cas {
    std::string racine, prefixe;
  } cas[] = {
      {"D:\\Partage", "D:\\Partage\\"},       {"D:\\Partage\\", "D:\\Partage\\"},
      {"d:/partage", "d:/partage/"},             {"\\\\serveur\\partage", "\\\\serveur\\partage\\"},
      {"//serveur/partage", "//serveur/partage/"}, {"", "/"},
      {"/", "/"},                                {"/srv", "/srv/"},
      {"/srv/Compta\\2023", "/srv/Compta\\2023/"}, {"/srv/a\\", "/srv/a\\/"},
      {"bs\\x", "bs\\x/"},
  };
  for (const auto& c : cas) EXPECT_EQ(prefixe(c.racine), c.prefixe) << c.racine;
  EXPECT_EQ(racineComparable("  D:\\Partage\\\\ "), "d:/partage/");
  EXPECT_EQ(racineComparable("d:/partage/"), racineComparable("D:\\Partage"));
  // POSIX roots compare exactly, as paths do everywhere else in the program.
  EXPECT_NE(racineComparable("/srv/A"), racineComparable("/srv/a"));
  EXPECT_EQ(racineComparable("/srv/A//"), "/srv/A/");
  EXPECT_EQ(racineComparable("/"), "/");
}

TEST_F(Suivi, RacinesPosixSansCasseNiAntiBarreCommeSeparateur) {
  auto s = ouvrir();
  auto n1 = s->OuvrirAnalyse("/srv/A", false, true)->first;
  auto y = fichier("/srv/a\\b", "y.txt");
  y.Chemin = "/srv/a\\b/y.txt";  // "\" is a character of the folder's name
  voir(*s, n1, {fichier("/srv/A", "x.txt"), y, fichier("/srv/a", "z.txt")});
  // Tokens laid on /srv/A say nothing of /srv/a.
  EXPECT_FALSE(*s->JetonsDejaPoses("/srv/a"));
  EXPECT_TRUE(*s->JetonsDejaPoses("/srv/A/sous"));
  // A cut run on /srv/A is not adopted by a run on /srv/a.
  auto n2 = s->OuvrirAnalyse("/srv/a", false, false);
  ASSERT_TRUE(n2 && n2->second);
  EXPECT_EQ(valeur(*s, "SELECT vu_premier FROM fichiers WHERE nom = 'z.txt'"), std::to_string(n1));
  // Rows under /srv/a\b lie under that root.
  auto n3 = s->OuvrirAnalyse("/srv/a\\b", false, false);
  ASSERT_TRUE(n3 && n3->second);
  auto ids = s->NonRevusIds("/srv/a\\b", n3->first);
  ASSERT_TRUE(ids);
  auto non = s->NonRevus("/srv/a\\b", n3->first, *ids);
  ASSERT_TRUE(non);
  ASSERT_EQ(non->size(), 1u);
  EXPECT_EQ((*non)[0].Nom, "y.txt");
}

TEST_F(Suivi, OuvertureEtReprisesDesAnalysesCoupees) {
  auto s = ouvrir();
  auto jp = s->JetonsDejaPoses("d:/partage/");
  ASSERT_TRUE(jp);
  EXPECT_FALSE(*jp);
  auto coupee = s->OuvrirAnalyse("D:\\Partage", false, true);
  ASSERT_TRUE(coupee);
  EXPECT_FALSE(coupee->second);
  voir(*s, coupee->first,
       {fichier("D:\\Partage\\Compta", "a.pdf"), fichier("D:\\Partage", "b.pdf"), fichier("D:\\Partage2", "c.pdf")});
  EXPECT_TRUE(*s->JetonsDejaPoses("d:/partage/"));
  EXPECT_TRUE(*s->JetonsDejaPoses("D:\\Partage\\Compta"));
  EXPECT_FALSE(*s->JetonsDejaPoses("D:\\Autre"));

  // A run on a different case overlaps, but its prefix test adopts nothing.
  auto casse = s->OuvrirAnalyse("d:\\partage", false, false);
  ASSERT_TRUE(casse);
  EXPECT_FALSE(casse->second);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE vu_premier = " + std::to_string(casse->first)), "0");

  auto compta = s->OuvrirAnalyse("D:\\Partage\\Compta", true, false);
  ASSERT_TRUE(compta);
  EXPECT_TRUE(compta->second);
  EXPECT_EQ(lignes(*s, "SELECT nom, vu_premier FROM fichiers ORDER BY nom"),
            (std::vector<std::vector<std::string>>{{"a.pdf", std::to_string(compta->first)},
                                                   {"b.pdf", std::to_string(coupee->first)},
                                                   {"c.pdf", std::to_string(coupee->first)}}));
  EXPECT_EQ(*s->CompterNeufs(compta->first), 1);

  // Only closed analyses are read back.
  auto vide = s->DerniereAnalyseTrace();
  ASSERT_TRUE(vide);
  EXPECT_EQ(vide->ID, 0);
  Analyse a;
  a.ID = compta->first;
  a.Fichiers = 7;
  a.Revenus = 2;
  a.EchecsJeton = 3;
  a.AccesFiable = true;
  a.Racine = "ignorée";
  ASSERT_TRUE(s->CloreAnalyse(a));
  auto lue = s->DerniereAnalyseTrace();
  ASSERT_TRUE(lue);
  EXPECT_EQ(lue->ID, compta->first);
  EXPECT_EQ(lue->Racine, "D:\\Partage\\Compta");
  EXPECT_TRUE(lue->Incremental);
  EXPECT_FALSE(lue->Jeton);
  EXPECT_GT(lue->Fin, 0);
  EXPECT_EQ(lue->Fichiers, 7);
  EXPECT_EQ(lue->Revenus, 2);
  EXPECT_EQ(lue->EchecsJeton, 3);
  EXPECT_TRUE(lue->AccesFiable);
}

TEST_F(Suivi, VusMarquesEtRequalifies) {
  auto s = ouvrir();
  auto n = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n, {fichier("/p", "a.txt")}, true, "0123456789abcdef0123456789abcdef");
  const std::string premiere = valeur(*s, "SELECT premiere_vue FROM fichiers");
  sqlBrut(chemin(), "UPDATE fichiers SET premiere_vue = 5");
  voir(*s, n, {fichier("/p", "a.txt")}, true);  // stamped twice as new: the first sighting stays
  EXPECT_EQ(valeur(*s, "SELECT premiere_vue || ' ' || jeton FROM fichiers"), "5 0123456789abcdef0123456789abcdef");
  EXPECT_NE(premiere, "0");
  ASSERT_TRUE(s->NoterVus(n + 1, {{"/p/a.txt", false, "", "emp"}, {"/p/absent", true, "", ""}}));
  EXPECT_EQ(valeur(*s, "SELECT vu_analyse || ' ' || vu_premier || ' ' || empreinte_rapide FROM fichiers"),
            std::to_string(n + 1) + " " + std::to_string(n) + " emp");

  // 1801 ids: every one stamped (three statements of 900, 900 and 1).
  std::vector<model::Fichier> fs;
  for (int i = 0; i < 1801; ++i) fs.push_back(fichier("/p/m", "f" + std::to_string(i)));
  ASSERT_TRUE(s->EnregistrerFichiers(fs));
  std::vector<std::int64_t> ids;
  for (auto& l : lignes(*s, "SELECT id FROM fichiers WHERE dossier = '/p/m'")) ids.push_back(std::stoll(l[0]));
  ASSERT_TRUE(s->MarquerVus(42, ids));
  ASSERT_TRUE(s->MarquerVus(43, {}));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE vu_analyse = 42"), "1801");

  // Requalification by state and lot.
  sqlBrut(chemin(),
          "UPDATE fichiers SET etat = 'valide', lot_id = 3, decision = 'archiver' WHERE nom = 'f0';"
          "UPDATE fichiers SET etat = 'qualifie', decision = 'garder' WHERE nom = 'f1';"
          "UPDATE fichiers SET etat = 'archive', lot_id = 3 WHERE nom = 'f2';"
          "UPDATE fichiers SET etat = 'restaure', lot_id = 3 WHERE nom = 'f3';");
  ASSERT_TRUE(s->Requalifier({ids[0], ids[1], ids[2], ids[3]}));
  EXPECT_EQ(lignes(*s, "SELECT nom, etat, lot_id, decision, motif FROM fichiers WHERE nom IN ('f0','f1','f2','f3') "
                       "ORDER BY nom"),
            (std::vector<std::vector<std::string>>{
                {"f0", "inventorie", "0", "a_decider",
                 "Modifié, renommé ou déplacé depuis la validation du lot : il repasse par la qualification."},
                {"f1", "inventorie", "0", "garder", ""},
                {"f2", "archive", "3", "", ""},
                {"f3", "restaure", "3", "", ""}}));
}

TEST_F(Suivi, EchecDUnVuAnnuleToutLeLot) {
  auto s = ouvrir();
  auto n = s->OuvrirAnalyse("/p", false, false)->first;
  sqlBrut(chemin(),
          "CREATE TRIGGER refus BEFORE UPDATE OF vu_analyse ON fichiers WHEN NEW.chemin = '/p/b' "
          "BEGIN SELECT RAISE(ABORT, 'refus'); END;"
          // the sighting of a new file is written with the file itself
          "CREATE TRIGGER refus_neuf BEFORE INSERT ON fichiers WHEN NEW.chemin = '/p/b' AND NEW.vu_analyse <> 0 "
          "BEGIN SELECT RAISE(ABORT, 'refus'); END;");
  auto fs = std::vector<model::Fichier>{fichier("/p", "a"), fichier("/p", "b")};
  auto r = s->EnregistrerEtNoter(fs, n, {{"/p/a", true, "", ""}, {"/p/b", true, "", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers"), "0");
  ASSERT_TRUE(s->EnregistrerFichiers(fs));
  EXPECT_FALSE(s->NoterVus(n, {{"/p/a", false, "j", ""}, {"/p/b", true, "", ""}}));
  EXPECT_EQ(valeur(*s, "SELECT jeton FROM fichiers"), "");
}

TEST_F(Suivi, RequetesDeRapprochement) {
  auto s = ouvrir();
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n1, {fichier("/p", "a", 10, 100), fichier("/p", "b", 10, 100), fichier("/p", "c", 20, 100),
                fichier("/p2", "d", 10, 100)});
  sqlBrut(chemin(),
          "UPDATE fichiers SET etat = 'archive' WHERE nom = 'c';"
          "INSERT INTO intentions (quand, sens, fichier_id, de, vers) SELECT 1, 'archivage', id, chemin, 'x' "
          "FROM fichiers WHERE nom = 'b';");
  Analyse close;
  close.ID = n1;
  ASSERT_TRUE(s->CloreAnalyse(close));  // closed: its new-file marks stay its own
  auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n2, {fichier("/p/neuf", "a", 10, 100)}, true, "0123456789abcdef0123456789abcdef");

  auto ids = s->NonRevusIds("/p", n2);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);  // b has an open intent, c is archived, d lies outside, a's new row is seen
  auto nr = s->NonRevus("/p", n2, *ids);
  ASSERT_TRUE(nr);
  ASSERT_EQ(nr->size(), 1u);
  EXPECT_EQ((*nr)[0].Chemin, "/p/a");
  EXPECT_EQ((*nr)[0].Etat_, "inventorie");
  // Read again by id, a row seen since, or outside the root, is left out.
  const std::vector<std::int64_t> tous = {(*nr)[0].ID, trace(*s, "/p2/d").ID, trace(*s, "/p/neuf/a").ID};
  EXPECT_EQ(s->NonRevus("/p", n2, tous)->size(), 1u);
  EXPECT_EQ(*s->NonRevusParTailleDate("/p", n2, 10, 100), 1);
  EXPECT_EQ(s->NeufsParTailleDate(n2, 10, 100)->size(), 1u);
  EXPECT_EQ(s->NeufsParJeton(n2, "0123456789abcdef0123456789abcdef")->at(0).Chemin, "/p/neuf/a");
  EXPECT_TRUE(s->NeufsParJeton(n1, "0123456789abcdef0123456789abcdef")->empty());
  EXPECT_EQ(s->NeufsAvecJeton(n2, 0, 10)->size(), 1u);

  auto connus = s->ConnusDuDossier("/p");
  ASSERT_TRUE(connus);
  EXPECT_EQ(connus->size(), 2u);  // c is archived
  EXPECT_EQ(connus->at("a").Taille, 10);
  ASSERT_TRUE(s->MarquerVus(n2, {(*nr)[0].ID}));
  EXPECT_TRUE(s->NonRevus("/p", n2, tous)->empty());
}

TEST_F(Suivi, FusionsSuccessives) {
  auto s = ouvrir();
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n1, {fichier("/p", "a.DOC")}, true, "0123456789abcdef0123456789abcdef");
  sqlBrut(chemin(), "UPDATE fichiers SET premiere_vue = 50, lot_id = 4, etat = 'valide'");
  auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
  auto neuf = fichier("/p/x", "b.TXT");
  neuf.Proprietaire = "";
  voir(*s, n2, {neuf});
  const Trace ancien = trace(*s, "/p/a.DOC");
  ASSERT_TRUE(s->Fusionner(ancien, trace(*s, "/p/x/b.TXT"), n2, "deplace", "reconnu à son jeton", true));
  EXPECT_EQ(lignes(*s, "SELECT id, chemin, extension, jeton, proprietaire, vu_analyse, etat, lot_id FROM fichiers"),
            (std::vector<std::vector<std::string>>{{std::to_string(ancien.ID), "/p/x/b.TXT", ".txt",
                                                    "0123456789abcdef0123456789abcdef", "alice",
                                                    std::to_string(n2), "inventorie", "0"}}));
  EXPECT_EQ(lignes(*s, "SELECT quoi, fichier_id, lot_id, detail, avant, apres FROM journal"),
            (std::vector<std::vector<std::string>>{{"deplace", std::to_string(ancien.ID), "4",
                                                    "reconnu à son jeton", "/p/a.DOC", "/p/x/b.TXT"}}));
  // The second rename starts where the first ended.
  voir(*s, n2, {fichier("/p", "c.txt")});
  ASSERT_TRUE(s->Fusionner(trace(*s, "/p/x/b.TXT"), trace(*s, "/p/c.txt"), n2, "renomme", "même contenu", false));
  auto ch = lignes(*s, "SELECT chemin, depuis, jusqu FROM chemins ORDER BY id");
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0][0], "/p/a.DOC");
  EXPECT_EQ(ch[0][1], "50");
  EXPECT_EQ(ch[1][0], "/p/x/b.TXT");
  EXPECT_EQ(ch[1][1], ch[0][2]);
  // A missing newer or older row: the no-row error, and the index as it was.
  const std::string comptes =
      "SELECT (SELECT COUNT(*) FROM fichiers) || ' ' || (SELECT COUNT(*) FROM chemins) || ' ' || "
      "(SELECT COUNT(*) FROM journal)";
  const std::string avant = valeur(*s, comptes);
  Trace absent;
  absent.ID = 999;
  absent.Chemin = "/p/ailleurs.txt";
  for (auto [ancienne, nouvelle] : {std::pair{trace(*s, "/p/c.txt"), absent}, std::pair{absent, trace(*s, "/p/c.txt")}}) {
    auto r = s->Fusionner(ancienne, nouvelle, n2, "renomme", "", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().est(Genre::aucune_ligne));
    EXPECT_EQ(valeur(*s, comptes), avant);
  }
}

TEST_F(Suivi, FusionDUnFichierModifieEntreDeuxAnalyses) {
  auto s = ouvrir();
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  auto vieux = fichier("/p", "a.txt", 10, 1000);
  vieux.Cree = 900;
  voir(*s, n1, {vieux}, true, "0123456789abcdef0123456789abcdef");
  sqlBrut(chemin(), "UPDATE fichiers SET etat = 'qualifie'");
  auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
  auto edite = fichier("/p/x", "a.txt", 25, 2000);
  edite.Cree = 1900;
  voir(*s, n2, {edite});
  // The moved file was also rewritten: its row takes the new size and times.
  ASSERT_TRUE(s->Fusionner(trace(*s, "/p/a.txt"), trace(*s, "/p/x/a.txt"), n2, "deplace", "son jeton", true));
  EXPECT_EQ(lignes(*s, "SELECT chemin, taille, modifie, cree, etat, jeton FROM fichiers"),
            (std::vector<std::vector<std::string>>{
                {"/p/x/a.txt", "25", "2000", "1900", "inventorie", "0123456789abcdef0123456789abcdef"}}));
}

// A walked file carrying a token takes the row it moved from: only a row under
// the root, not seen again, not new in the analysis, not archived and without
// open intent is offered; the adopted row takes the file's path, size and times
// with its history and journal line, and a path already held leaves all as it was.
TEST_F(Suivi, UnFichierSuiviPendantLaMarcheReprendSaLigne) {
  auto s = ouvrir();
  const std::string j = "0123456789abcdef0123456789abcdef";
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n1, {fichier("/p", "a.txt"), fichier("/p", "vu.txt"), fichier("/p", "archive.txt"), fichier("/p", "intention.txt"),
                fichier("/p2", "dehors.txt"), fichier("/p/x", "occupe.txt")},
       true, j);
  sqlBrut(chemin(),
          "UPDATE fichiers SET etat = 'archive' WHERE nom IN ('archive.txt', 'occupe.txt');"
          "UPDATE fichiers SET premiere_vue = 50, lot_id = 4, etat = 'valide' WHERE nom = 'a.txt';"
          "INSERT INTO intentions (quand, sens, fichier_id, de, vers) SELECT 1, 'archivage', id, chemin, 'x' "
          "FROM fichiers WHERE nom = 'intention.txt';");
  Analyse close;
  close.ID = n1;
  ASSERT_TRUE(s->CloreAnalyse(close));
  auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
  ASSERT_TRUE(s->MarquerVus(n2, {trace(*s, "/p/vu.txt").ID}));
  voir(*s, n2, {fichier("/p/neuf", "nouveau.txt")}, true, j);  // new in this analysis
  auto offerts = s->NonRevusParJeton("/p", n2, j);
  ASSERT_TRUE(offerts);
  ASSERT_EQ(offerts->size(), 1u);
  EXPECT_EQ(offerts->front().Chemin, "/p/a.txt");
  EXPECT_TRUE(s->NonRevusParJeton("/p", n2, "fedcba9876543210fedcba9876543210")->empty());

  const std::string comptes =
      "SELECT (SELECT COUNT(*) FROM fichiers) || ' ' || (SELECT COUNT(*) FROM chemins) || ' ' || "
      "(SELECT COUNT(*) FROM journal) || ' ' || (SELECT group_concat(chemin) FROM fichiers WHERE nom = 'a.txt')";
  const std::string avant = valeur(*s, comptes);
  const Trace ancien = offerts->front();
  auto occupe = fichier("/p/x", "occupe.txt");
  auto r = s->Reprendre(ancien, occupe, {occupe.Chemin, true, j, ""}, n2, "deplace", "déplacé — reconnu à son jeton");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(valeur(*s, comptes), avant);

  auto f = fichier("/p/y", "b.TXT", 25, 2000);
  f.Cree = 1900;
  f.Accede = 2100;
  f.Proprietaire = "";
  r = s->Reprendre(ancien, f, {f.Chemin, true, "", "empreinte"}, n2, "deplace", "déplacé et renommé — reconnu à son jeton");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(lignes(*s, "SELECT id, chemin, dossier, nom, extension, taille, modifie, cree, accede, proprietaire, jeton, "
                       "empreinte_rapide, vu_analyse, vu_premier, etat, lot_id FROM fichiers WHERE chemin = '/p/y/b.TXT'"),
            (std::vector<std::vector<std::string>>{{std::to_string(ancien.ID), "/p/y/b.TXT", "/p/y", "b.TXT", ".txt",
                                                    "25", "2000", "1900", "2100", "alice", j, "empreinte",
                                                    std::to_string(n2), std::to_string(n1), "inventorie", "0"}}));
  EXPECT_EQ(lignes(*s, "SELECT fichier_id, chemin, depuis FROM chemins"),
            (std::vector<std::vector<std::string>>{{std::to_string(ancien.ID), "/p/a.txt", "50"}}));
  EXPECT_EQ(lignes(*s, "SELECT quoi, fichier_id, lot_id, avant, apres FROM journal"),
            (std::vector<std::vector<std::string>>{{"deplace", std::to_string(ancien.ID), "4", "/p/a.txt", "/p/y/b.TXT"}}));
  // Seen now: offered no more; a row gone meanwhile is not adopted.
  EXPECT_TRUE(s->NonRevusParJeton("/p", n2, j)->empty());
  Trace absent = ancien;
  absent.ID = 999;
  auto g = fichier("/p/z", "c.txt");
  r = s->Reprendre(absent, g, {g.Chemin, true, j, ""}, n2, "deplace", "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE chemin = '/p/z/c.txt'"), "0");
}

// A batch of walked files taken into their rows at once leaves the index as the
// same files taken one by one, in the batch's order: a path held by a row that
// has not left yet, or by another, and a row gone leave their entry untaken; a
// row may take the path an earlier entry's row has just left.
TEST_F(Suivi, UnLotDeReprisesFaitCommeUneAUne) {
  const std::string j = "0123456789abcdef0123456789abcdef";
  // The rows a, b, c, d, e and o under /p, seen by a first analysis; a second one open.
  auto preparer = [&](Store& s) {
    auto n1 = s.OuvrirAnalyse("/p", false, true)->first;
    voir(s, n1, {fichier("/p", "a"), fichier("/p", "b"), fichier("/p", "c"), fichier("/p", "d"), fichier("/p", "e"),
                 fichier("/p/x", "o")},
         true, j);
    sqlBrut(s.Chemin().value(), "UPDATE fichiers SET lot_id = 3, etat = 'valide' WHERE nom IN ('a', 'e');"
                                "UPDATE fichiers SET etat = 'extrait' WHERE nom = 'c';"
                                "INSERT INTO chemins (fichier_id, chemin, depuis, jusqu) SELECT id, '/p/avant', 5, 60 "
                                "FROM fichiers WHERE nom = 'c'");
    Analyse close;
    close.ID = n1;
    EXPECT_TRUE(s.CloreAnalyse(close));
    return s.OuvrirAnalyse("/p", false, true)->first;
  };
  struct Cas {
    std::string ancien;  // the row's path; empty: a row gone
    model::Fichier f;
    bool pris;
  };
  auto agrandi = fichier("/p/z", "e", 40, 3000);
  agrandi.Accede = 3100;
  const std::vector<Cas> cas = {
      {"/p/b", fichier("/p", "c"), false},    // c has not left yet
      {"/p/a", fichier("/p/y", "a"), true},
      {"/p/c", fichier("/p", "a"), true},     // where a was, a has left
      {"/p/d", fichier("/p/x", "o"), false},  // held by o
      {"", fichier("/p/w", "g"), false},
      {"/p/e", agrandi, true},                // edited too: other columns change
  };
  auto lot = ouvrir("lot.db");
  auto un = ouvrir("un.db");
  const auto nLot = preparer(*lot), nUn = preparer(*un);
  ASSERT_EQ(nLot, nUn);
  std::vector<Vu> vus;
  for (const auto& c : cas) vus.push_back({c.f.Chemin, true, j, "empreinte-" + c.f.Nom});
  std::vector<Reprise> liste;
  for (std::size_t i = 0; i < cas.size(); ++i) {
    Trace t;
    if (cas[i].ancien.empty()) {
      t = trace(*lot, "/p/a");
      t.ID = 999;
    } else {
      t = trace(*lot, cas[i].ancien);
    }
    liste.push_back({t, &cas[i].f, &vus[i], "deplace", "déplacé — " + cas[i].f.Nom});
  }
  auto pris = lot->ReprendreTous(liste, nLot);
  ASSERT_TRUE(pris) << pris.error().message();
  std::vector<bool> attendu, unAUn;
  for (std::size_t i = 0; i < cas.size(); ++i) {
    attendu.push_back(cas[i].pris);
    auto r = un->Reprendre(liste[i].Ancien, cas[i].f, vus[i], nUn, "deplace", liste[i].Detail);
    ASSERT_TRUE(r) << r.error().message();
    unAUn.push_back(*r);
  }
  EXPECT_EQ(*pris, attendu);
  EXPECT_EQ(unAUn, attendu);
  for (const std::string sql : {
           "SELECT id, chemin, dossier, nom, extension, taille, modifie, cree, accede, proprietaire, jeton, "
           "empreinte_rapide, vu_analyse, etat, lot_id, decision FROM fichiers ORDER BY id",
           "SELECT id, fichier_id, chemin, depuis FROM chemins ORDER BY id",
           "SELECT id, quoi, fichier_id, lot_id, detail, avant, apres FROM journal ORDER BY id",
           "SELECT axe, cle, n, o FROM statistiques ORDER BY axe, cle"})
    EXPECT_EQ(lignes(*lot, sql), lignes(*un, sql)) << sql;
  EXPECT_EQ(valeur(*lot, "SELECT group_concat(chemin, ' ') FROM (SELECT chemin FROM fichiers ORDER BY chemin)"),
            "/p/a /p/b /p/d /p/x/o /p/y/a /p/z/e");
  // Taken rows go back to qualification: out of their lot, to be decided again
  // (a and e), or only their state for a row in none (c, now at /p/a); a row's
  // new history line starts where its last one ended.
  EXPECT_EQ(lignes(*lot, "SELECT chemin, etat, lot_id, decision FROM fichiers WHERE nom IN ('a', 'c', 'e') ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"/p/y/a", "inventorie", "0", "a_decider"},
                                                   {"/p/a", "inventorie", "0", ""},
                                                   {"/p/z/e", "inventorie", "0", "a_decider"}}));
  EXPECT_EQ(lignes(*lot, "SELECT c.chemin, c.depuis FROM chemins c JOIN fichiers f ON f.id = c.fichier_id "
                         "WHERE f.chemin = '/p/a' ORDER BY c.id"),
            (std::vector<std::vector<std::string>>{{"/p/avant", "5"}, {"/p/c", "60"}}));
}

TEST_F(Suivi, DisparitionEtRetour) {
  auto s = ouvrir();
  const std::string jeton = "0123456789abcdef0123456789abcdef";
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n1, {fichier("/p", "a"), fichier("/p", "b")}, true, jeton);
  sqlBrut(chemin(), "UPDATE fichiers SET premiere_vue = 77, lot_id = 2 WHERE nom = 'a'");
  const Trace a = trace(*s, "/p/a"), b = trace(*s, "/p/b");
  ASSERT_TRUE(s->Disparaitre(b.ID, "absent"));
  sqlBrut(chemin(), "UPDATE disparus SET disparu = 10");
  ASSERT_TRUE(s->Disparaitre(a.ID, "absent de l'analyse : supprimé, ou sorti du périmètre"));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers"), "0");
  EXPECT_EQ(lignes(*s, "SELECT quoi, lot_id, avant, apres FROM journal ORDER BY id DESC LIMIT 1"),
            (std::vector<std::vector<std::string>>{{"disparu", "2", "/p/a", ""}}));
  auto dj = s->DisparuParJeton(jeton);
  ASSERT_TRUE(dj);
  EXPECT_EQ(dj->first, a.ID);  // vanished last
  EXPECT_EQ(dj->second, "/p/a");
  EXPECT_EQ(s->DisparuParJeton("autre")->first, 0);

  auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n2, {fichier("/q", "a")}, true, jeton);
  const Trace neuf = trace(*s, "/q/a");
  EXPECT_NE(neuf.ID, a.ID);
  ASSERT_TRUE(s->Revenir(neuf, a.ID, "/p/a"));
  EXPECT_EQ(valeur(*s, "SELECT id || ' ' || premiere_vue || ' ' || chemin FROM fichiers"),
            std::to_string(a.ID) + " 77 /q/a");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM disparus"), "1");
  auto ch = lignes(*s, "SELECT fichier_id, chemin, depuis FROM chemins");
  EXPECT_EQ(ch, (std::vector<std::vector<std::string>>{{std::to_string(a.ID), "/p/a", "77"}}));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal WHERE fichier_id = " + std::to_string(a.ID)), "2");
  EXPECT_TRUE(s->Revenir(neuf, 12345, "/x").error().est(Genre::aucune_ligne));
}

TEST_F(Suivi, JetonsPartagesEtMarqueurs) {
  auto s = ouvrir();
  const std::string j1 = "11111111111111111111111111111111", j2 = "22222222222222222222222222222222";
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n1, {fichier("/p", "ancien")}, true, j1);
  auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n2, {fichier("/p", "copie1")}, true, j1);
  voir(*s, n2, {fichier("/p", "n1"), fichier("/p", "n2")}, true, j2);
  auto jp = s->JetonsPartages(n2);
  ASSERT_TRUE(jp);
  ASSERT_EQ(jp->size(), 2u);
  const auto& p1 = (*jp)[0].Jeton == j1 ? (*jp)[0] : (*jp)[1];
  const auto& p2 = (*jp)[0].Jeton == j1 ? (*jp)[1] : (*jp)[0];
  EXPECT_EQ(p1.Original, "/p/ancien");  // the row not new in the analysis comes first
  ASSERT_EQ(p1.Copies.size(), 1u);
  EXPECT_EQ(p1.Copies[0].Chemin, "/p/copie1");
  EXPECT_EQ(p2.Original, "/p/n1");  // only new rows: the lowest id
  ASSERT_TRUE(s->RemplacerJeton(p1.Copies[0].ID, ""));
  EXPECT_EQ(s->JetonsPartages(n2)->size(), 1u);

  voir(*s, n2, {fichier("/p", "rapport.pdf.sorvane.txt"), fichier("/p", "rapport.pdf.SORVANE.TXT")});
  auto oublies = s->OublierMarqueurs(".sorvane.txt");
  ASSERT_TRUE(oublies);
  EXPECT_EQ(oublies->size(), 1u);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE nom LIKE 'rapport%'"), "1");
  EXPECT_TRUE(s->OublierMarqueurs(".sorvane.txt")->empty());
}

// The shared tokens are the same whether the new rows are few beside the table
// (their tokens looked up one by one) or many (one pass over the token index):
// a token shared by old rows alone is never one, nor a new row's own token.
TEST_F(Suivi, JetonsPartagesParmiPeuOuBeaucoupDeNeufs) {
  auto jeton = [](char c, int i) {
    std::string j = std::to_string(i);
    return std::string(32 - j.size(), c) + j;
  };
  const struct {
    const char* cas;
    int anciens, neufsSeuls;
  } cas[] = {{"peu de neufs", 60, 1}, {"beaucoup de neufs", 2, 30}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    auto s = ouvrir(std::to_string(c.anciens) + ".db");
    auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
    for (int i = 0; i < c.anciens; ++i) voir(*s, n1, {fichier("/p/ancien", "f" + std::to_string(i))}, true, jeton('a', i));
    voir(*s, n1, {fichier("/p/ancien", "double1"), fichier("/p/ancien", "double2")}, true, jeton('d', 0));
    Analyse close;
    close.ID = n1;
    ASSERT_TRUE(s->CloreAnalyse(close));
    auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
    voir(*s, n2, {fichier("/p/ancien", "f0")}, false, "");  // seen again, not new
    voir(*s, n2, {fichier("/p/neuf", "copie")}, true, jeton('a', 1));
    for (int i = 0; i < c.neufsSeuls; ++i) voir(*s, n2, {fichier("/p/neuf", "s" + std::to_string(i))}, true, jeton('n', i));
    auto jp = s->JetonsPartages(n2);
    ASSERT_TRUE(jp) << jp.error().message();
    ASSERT_EQ(jp->size(), 1u);
    EXPECT_EQ((*jp)[0].Jeton, jeton('a', 1));
    EXPECT_EQ((*jp)[0].Original, "/p/ancien/f1");
    ASSERT_EQ((*jp)[0].Copies.size(), 1u);
    EXPECT_EQ((*jp)[0].Copies[0].Chemin, "/p/neuf/copie");
  }
  auto s = ouvrir("aucun.db");
  auto n = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n, {fichier("/p", "a"), fichier("/p", "b")}, false, jeton('z', 0));  // no new row: none
  EXPECT_TRUE(s->JetonsPartages(n)->empty());
}

TEST_F(Suivi, DroitsEtLecturesSeules) {
  auto s = ouvrir();
  auto vide = s->DroitsDuDossier("/p");
  ASSERT_TRUE(vide);
  EXPECT_EQ(vide->first, "");
  EXPECT_EQ(vide->second, 0);
  ASSERT_TRUE(s->EnregistrerDroits("/p", "[]"));
  ASSERT_TRUE(s->EnregistrerDroits("/p", R"([{"compte":"alice","droits":"Lecture"}])"));
  auto d = s->DroitsDuDossier("/p");
  EXPECT_EQ(d->first, R"([{"compte":"alice","droits":"Lecture"}])");
  EXPECT_GT(d->second, 0);

  ASSERT_TRUE(s->NoterLectureSeule("/p/b"));
  ASSERT_TRUE(s->NoterLectureSeule("/p/a"));
  ASSERT_TRUE(s->NoterLectureSeule("/p/a"));
  EXPECT_EQ(*s->LecturesSeulesARemettre(), (std::vector<std::string>{"/p/a", "/p/b"}));
  ASSERT_TRUE(s->LectureSeuleRemise("/p/a"));
  ASSERT_TRUE(s->LectureSeuleRemise("/p/absent"));
  EXPECT_EQ(*s->LecturesSeulesARemettre(), std::vector<std::string>{"/p/b"});
}

// Changes of identity gathered in one transaction: each stays whole on its own,
// a failed one leaves nothing and the others are committed together.
TEST_F(Suivi, ChangementsDIdentiteRegroupesDansUneTransaction) {
  auto s = ouvrir();
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  voir(*s, n1, {fichier("/p", "a"), fichier("/p", "b"), fichier("/p", "c")});
  const Trace a = trace(*s, "/p/a"), b = trace(*s, "/p/b"), c = trace(*s, "/p/c");
  {
    auto tx = s->Debuter();
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(s->Disparaitre(a.ID, "absent"));
    Trace fantome = b;
    fantome.ID = 987654;  // no such older row: the merge fails after deleting the newer row
    auto r = s->Fusionner(fantome, c, n1, "deplace", "x", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().est(Genre::aucune_ligne));
    ASSERT_TRUE(s->Disparaitre(b.ID, "absent"));
    ASSERT_TRUE(tx->valider());
  }
  EXPECT_EQ(valeur(*s, "SELECT group_concat(nom) FROM (SELECT nom FROM fichiers ORDER BY nom)"), "c");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM disparus"), "2");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal WHERE quoi = 'deplace'"), "0");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal WHERE quoi = 'disparu'"), "2");
}

// The plans of every statement the tracking runs once per file, per page or per
// change of identity, read back from the statements themselves (traced on the
// connection), on a moved folder: none may walk the rows new in the analysis,
// those not seen again, every path under the root or a whole table, nor sort at
// each call, with or without the planner's statistics. The queries run once per
// close (the ids not seen again, the shared sizes and tokens, the count of new
// rows, the stubs) read what they must once and are left out.
TEST_F(Suivi, ChaqueRequeteDuSuiviPasseParUnIndexAJuste) {
  auto s = ouvrir();
  constexpr int kFichiers = 400;
  auto jeton = [](int i) {
    std::string j = std::to_string(i);
    return std::string(32 - j.size(), 'a') + j;
  };
  auto n1 = s->OuvrirAnalyse("/p", false, true)->first;
  for (const std::string dossier : {"/p/avant", "/p/parti"}) {
    std::vector<model::Fichier> fs;
    std::vector<Vu> vus;
    for (int i = 0; i < kFichiers; ++i) {
      fs.push_back(fichier(dossier, "f" + std::to_string(i), 100 + i, 5000 + i));
      vus.push_back({fs.back().Chemin, true, jeton(dossier == "/p/avant" ? i : kFichiers + i), ""});
    }
    ASSERT_TRUE(s->EnregistrerEtNoter(fs, n1, vus));
  }
  for (int i = 0; i < kFichiers; ++i) ASSERT_TRUE(s->Disparaitre(trace(*s, "/p/parti/f" + std::to_string(i)).ID, "x"));
  Analyse close;
  close.ID = n1;
  ASSERT_TRUE(s->CloreAnalyse(close));
  auto n2 = s->OuvrirAnalyse("/p", false, true)->first;
  {
    std::vector<model::Fichier> fs;
    std::vector<Vu> vus;
    for (int i = 0; i < kFichiers; ++i) {
      fs.push_back(fichier("/p/apres", "f" + std::to_string(i), 100 + i, 5000 + i));
      vus.push_back({fs.back().Chemin, true, jeton(i), ""});
    }
    for (int i : {7, 8}) {  // two vanished files come back with their tokens
      fs.push_back(fichier("/p/retour", "f" + std::to_string(i), 9000 + i, 9000 + i));
      vus.push_back({fs.back().Chemin, true, jeton(kFichiers + i), ""});
    }
    ASSERT_TRUE(s->EnregistrerEtNoter(fs, n2, vus));
  }

  // A plan line that reads what the call does not need: a whole table or index,
  // every path under the root, or the analysis's rows without a cursor; and a
  // sort of rows found by a range (sorting the rows of one key is a few rows).
  auto mauvaise = [](const std::string& l) {
    return l.find("SCAN ") != std::string::npos ||
           l.find("sqlite_autoindex_fichiers_1 (chemin>") != std::string::npos ||
           ((l.find("idx_fichiers_vu ") != std::string::npos || l.find("idx_fichiers_vu_premier") != std::string::npos) &&
            l.find("rowid>") == std::string::npos);
  };
  auto parPlage = [](const std::string& l) {
    return l.starts_with("SEARCH") && (l.find('>') != std::string::npos || l.find('<') != std::string::npos);
  };
  for (const bool statistiques : {false, true}) {
    SCOPED_TRACE(statistiques ? "après ANALYZE" : "sans statistiques");
    if (statistiques) {
      ASSERT_TRUE(s->DB().executer("ANALYZE"));
    }
    std::set<std::string> requetes;
    auto a = s->DB();
    auto suivre = [&] {
      requetes.clear();
      sqlite3_trace_v2(
          a.brut(), SQLITE_TRACE_STMT,
          [](unsigned, void* ctx, void* st, void*) {
            static_cast<std::set<std::string>*>(ctx)->insert(sqlite3_sql(static_cast<sqlite3_stmt*>(st)));
            return 0;
          },
          &requetes);
    };
    const Trace t = trace(*s, "/p/avant/f" + std::to_string(statistiques ? 8 : 7));
    const Trace parti = trace(*s, "/p/avant/f" + std::to_string(statistiques ? 10 : 9));
    const Trace m = trace(*s, "/p/apres/f" + std::to_string(statistiques ? 8 : 7));
    // The queries run once per close, untraced.
    auto ids = s->NonRevusIds("/p", n2);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), static_cast<std::size_t>(statistiques ? kFichiers - 3 : kFichiers));
    suivre();
    // Per file, per page, per change of identity.
    ASSERT_EQ(s->NonRevus("/p", n2, *ids)->size(), ids->size());
    ASSERT_EQ(s->NeufsParJeton(n2, t.Jeton)->size(), 1u);
    ASSERT_EQ(s->NeufsParTailleDate(n2, t.Taille, t.Modifie)->size(), 1u);
    ASSERT_EQ(*s->NonRevusParTailleDate("/p", n2, t.Taille, t.Modifie), 1);
    ASSERT_FALSE(s->NeufsAvecJeton(n2, m.ID - 1, 1000)->empty());
    ASSERT_TRUE(s->SansEmpreinteRapide(n2, 16, m.ID - 1, 1000));
    ASSERT_EQ(s->ConnusDuDossier("/p/apres")->size(), static_cast<std::size_t>(kFichiers));
    const Trace revenu = trace(*s, "/p/retour/f" + std::to_string(statistiques ? 8 : 7));
    auto disparu = s->DisparuParJeton(revenu.Jeton);
    ASSERT_NE(disparu->first, 0);
    ASSERT_TRUE(s->Revenir(revenu, disparu->first, disparu->second));
    ASSERT_TRUE(s->Fusionner(t, m, n2, "deplace", "reconnu à son jeton", true));
    const Trace suivi = trace(*s, "/p/avant/f" + std::to_string(statistiques ? 12 : 11));
    ASSERT_EQ(s->NonRevusParJeton("/p", n2, suivi.Jeton)->size(), 1u);
    auto plusieurs = s->NonRevusParJetons("/p", n2, {jeton(99999), suivi.Jeton, t.Jeton});
    ASSERT_TRUE(plusieurs);
    ASSERT_TRUE(plusieurs->contains(suivi.Jeton));
    const model::Fichier ailleurs = fichier("/p/ailleurs", suivi.Nom, suivi.Taille, suivi.Modifie);
    auto repris = s->Reprendre(suivi, ailleurs, {ailleurs.Chemin, true, suivi.Jeton, ""}, n2, "deplace", "x");
    ASSERT_TRUE(repris && *repris);
    ASSERT_TRUE(s->Disparaitre(parti.ID, "x"));
    ASSERT_TRUE(s->NoterVus(n2, {{m.Chemin, false, "", "e"}}));
    ASSERT_TRUE(s->MarquerVus(n2, {t.ID}));
    ASSERT_TRUE(s->Requalifier({t.ID}));
    ASSERT_TRUE(s->RemplacerJeton(t.ID, jeton(9999)));
    sqlite3_trace_v2(a.brut(), 0, nullptr, nullptr);
    ASSERT_GE(requetes.size(), 20u);
    for (const auto& sql : requetes) {
      if (sql.starts_with("--")) continue;  // a trigger's program, traced by its name
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(a.brut(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK)
          << sql;
      std::string plan;
      bool bon = true, plage = false, tri = false;
      while (sqlite3_step(st) == SQLITE_ROW) {
        const std::string l = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        plan += l + "\n";
        bon = bon && !mauvaise(l);
        plage = plage || parPlage(l);
        tri = tri || l.find("TEMP B-TREE") != std::string::npos;
      }
      sqlite3_finalize(st);
      bon = bon && !(tri && plage);
      EXPECT_TRUE(bon) << sql << "\n" << plan;
    }
  }
}

// A batch whose sightings follow its files is written one statement per file;
// any other order takes the file write, then the stamps. Both leave the same
// rows, through a first sighting, a rescan (new token, fingerprint, changed
// size) and a rescan that brings nothing new (token and fingerprint kept).
TEST_F(Suivi, UnLotEcritEnUneInstructionLaisseLesMemesLignes) {
  auto s = ouvrir();
  struct Etape {
    const char* nom;
    std::int64_t taille;
    bool nouveau;
    const char* jeton;
    const char* empreinte;
  };
  const std::vector<std::vector<Etape>> etapes = {
      {{"a", 10, true, "", ""}, {"b", 20, true, "jb", "eb"}},
      {{"a", 11, false, "ja", "ea"}, {"b", 20, false, "", ""}, {"c", 30, true, "", "ec"}},
      {{"a", 11, false, "", ""}, {"b", 21, false, "", ""}, {"c", 30, false, "", ""}},
  };
  for (const auto& lot : etapes) {
    for (const std::string racine : {"/p", "/q"}) {
      auto n = s->OuvrirAnalyse(racine, false, false);
      ASSERT_TRUE(n);
      std::vector<model::Fichier> fs;
      std::vector<Vu> vus;
      for (const auto& e : lot) {
        fs.push_back(fichier(racine, e.nom, e.taille));
        vus.push_back({fs.back().Chemin, e.nouveau, e.jeton, e.empreinte});
      }
      if (racine == "/q") std::reverse(vus.begin(), vus.end());  // not in the files' order
      ASSERT_TRUE(s->EnregistrerEtNoter(fs, n->first, vus));
      Analyse a;
      a.ID = n->first;
      ASSERT_TRUE(s->CloreAnalyse(a));
    }
  }
  const std::string colonnes =
      "nom, taille, modifie, proprietaire, etat, vu_analyse - (SELECT MIN(vu_analyse) FROM fichiers WHERE dossier = "
      "f.dossier), vu_premier - (SELECT MIN(vu_premier) FROM fichiers WHERE dossier = f.dossier), "
      "premiere_vue > 0, jeton, empreinte_rapide";
  auto p = lignes(*s, "SELECT " + colonnes + " FROM fichiers f WHERE dossier = '/p' ORDER BY nom");
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p, lignes(*s, "SELECT " + colonnes + " FROM fichiers f WHERE dossier = '/q' ORDER BY nom"));
  EXPECT_EQ(lignes(*s, "SELECT nom, taille, jeton, empreinte_rapide FROM fichiers WHERE dossier = '/p' ORDER BY nom"),
            (std::vector<std::vector<std::string>>{{"a", "11", "ja", "ea"}, {"b", "21", "jb", "eb"},
                                                   {"c", "30", "", "ec"}}));
}

// The indexes a first walk leaves aside come back the same, whether the walk ends
// and makes them again, a crash leaves them to the next opening, or another
// process's opening makes some of them meanwhile; the rows the walk wrote without
// them are all found through them. A table that holds a row keeps its indexes.
TEST_F(Suivi, LesIndexLaissesDeCoteParUnPremierParcoursReviennentTels) {
  auto schemaDe = [](const Store& s) {
    return lignes(s, "SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name");
  };
  auto indexFichiers = [](const Store& s) {
    return lignes(s, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'fichiers'")[0][0];
  };
  enum class Retour { parLaFin, parLOuverture, apresUneAutreOuverture };
  for (const Retour retour : {Retour::parLaFin, Retour::parLOuverture, Retour::apresUneAutreOuverture}) {
    SCOPED_TRACE(static_cast<int>(retour));
    const std::string nom = "index-" + std::to_string(static_cast<int>(retour)) + ".db";
    auto s = ouvrir(nom);
    ASSERT_TRUE(s);
    const auto neuf = schemaDe(*s);
    const std::string tous = indexFichiers(*s);
    auto n = s->OuvrirAnalyse("/p", false, false);
    ASSERT_TRUE(n);
    auto differes = s->DiffererIndex();
    ASSERT_TRUE(differes) << differes.error().message();
    ASSERT_FALSE(differes->empty());
    EXPECT_EQ(std::stoi(indexFichiers(*s)), std::stoi(tous) - static_cast<int>(differes->size()));
    // The walk's writes go on without them: 3 folders of 400 files, sizes and dates shared by pairs.
    std::vector<model::Fichier> fs;
    for (int i = 0; i < 1200; ++i)
      fs.push_back(fichier("/p/d" + std::to_string(i % 3), "f" + std::to_string(i), 16 + i / 2, 1000 + i / 2));
    voir(*s, n->first, fs, true, "");
    if (retour == Retour::parLaFin) {
      ASSERT_TRUE(s->RetablirIndex(*differes));
    } else {
      if (retour == Retour::apresUneAutreOuverture) {
        auto autre = Ouvrir(chemin(nom));
        ASSERT_TRUE(autre);
        EXPECT_EQ(indexFichiers(**autre), tous);
      }
      if (retour == Retour::apresUneAutreOuverture) ASSERT_TRUE(s->RetablirIndex(*differes));
      s.reset();
      s = ouvrir(nom);
      ASSERT_TRUE(s);
    }
    EXPECT_EQ(schemaDe(*s), neuf);
    EXPECT_EQ(lignes(*s, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(s->ConnusDuDossier("/p/d1")->size(), 400u);
    EXPECT_EQ(*s->CompterNeufs(n->first), 1200);
    EXPECT_EQ(s->TaillesDatesPartagees(n->first, 16)->size(), 600u);
    EXPECT_EQ(s->NeufsParTailleDate(n->first, 16 + 7, 1000 + 7)->size(), 2u);
    // Now that the table holds rows, nothing is left aside.
    auto encore = s->DiffererIndex();
    ASSERT_TRUE(encore);
    EXPECT_TRUE(encore->empty());
    EXPECT_EQ(schemaDe(*s), neuf);
  }
}

}  // namespace
}  // namespace sorvane::store
