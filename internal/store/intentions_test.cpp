// Move intents: opening, noting and closing with their journal lines, one close
// per intent, the crash that leaves an intent open, vanished rows brought back,
// taking files out of lots, and lot roots.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "store/deplacements.h"
#include "store/deplacements_test.h"
#include "texte/texte.h"

namespace sorvane::store {
namespace {

using Intents = DossierTemporaire;

// Every row of the files, the journal and the intents.
std::vector<std::vector<std::string>> instantane(const Store& s) {
  // The rows of the three tables go into one flat list, so a single comparison of two snapshots
  // catches a row added, removed or altered in the files, the journal or the intents. Totals and
  // lots are left out of it.
  auto tout = lignes(s, "SELECT * FROM fichiers");
  for (const char* table : {"journal", "intentions"})
    for (auto& l : lignes(s, std::string("SELECT * FROM ") + table)) tout.push_back(std::move(l));
  return tout;
}

// An intent with fixed details around the four values that matter to a test. Its hash "abc"
// differs from the hashes the tests pass at closing, so a row shows which one was stored. Lot 7
// and the security record come back on the journal line and the file row when the intent is
// closed.
model::Intention intention(std::int64_t fichier, const std::string& sens, const std::string& de,
                           const std::string& vers) {
  model::Intention i;
  i.Sens = sens;
  i.FichierID = fichier;
  i.LotID = 7;
  i.LotNom = "printemps";
  i.De = de;
  i.Vers = vers;
  i.Destination = "/archives";
  i.Empreinte = "abc";
  i.Qui = "Claire";
  i.Marqueur = true;
  i.Securite = "O:S-1-22-1-1000";
  i.Partiel = "jeton42";
  return i;
}

// OuvrirIntention compares the direction letter for letter before it prepares its insert, so a
// refused intent leaves the table empty.
TEST_F(Intents, DirectionIsCheckedExactly) {
  auto s = ouvrir();
  // A capital letter, an empty direction, and "restauration", which is the word the journal uses
  // for a restoring while intents say "restitution".
  for (const std::string sens : {"Archivage", "", "restauration"}) {
    auto r = s->OuvrirIntention(intention(1, sens, "/a", "/b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "intention : sens inconnu " + texte::q(sens));
  }
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM intentions"), "0");
}

TEST_F(Intents, OpenedNotedAndClosedWithItsJournalLine) {
  auto s = ouvrir();
  auto f = ajouter(*s, {.chemin = "/srv/p/c/a.txt", .decision = "archiver", .lot = 7, .etat = "valide"});
  // The archive mover records its moves through its journaliser interface.
  const archive::Journaliseur& j = *s;
  // The closing further down receives just the intent's id, the file's id and a hash: the paths,
  // the lot, the person and the security record it writes are those stored here.
  auto id = j.OuvrirIntention(intention(f, "archivage", "/srv/p/c/a.txt", "/archives/Sorvane/printemps/c/a.txt"));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(j.NoterCopie(*id, "def"));

  // The row is read back through the column list that lireIntention depends on, so a column out of
  // order there would show up as a value in the wrong field below.
  auto ouvertes = s->IntentionsOuvertes();
  ASSERT_TRUE(ouvertes);
  ASSERT_EQ(ouvertes->size(), 1u);
  const auto& i = ouvertes->front();
  EXPECT_EQ(i.ID, *id);
  EXPECT_GT(i.Quand, 0);
  EXPECT_EQ(i.Sens, "archivage");
  EXPECT_EQ(i.FichierID, f);
  EXPECT_EQ(i.LotNom, "printemps");
  EXPECT_EQ(i.Vers, "/archives/Sorvane/printemps/c/a.txt");
  EXPECT_TRUE(i.Marqueur);
  EXPECT_EQ(i.Partiel, "jeton42");
  // This hash comes from NoterCopie, since opening an intent does not write that column.
  EXPECT_EQ(i.EmpreinteCopie, "def");
  auto enCours = s->FichiersEnCours();
  ASSERT_TRUE(enCours);
  // The map is keyed by file: with two open intents on one file, the one with the higher id would
  // give the direction, as rows are read by ascending id.
  EXPECT_EQ(*enCours, (std::map<std::int64_t, std::string>{{f, "archivage"}}));

  ASSERT_TRUE(j.TerminerArchivage(*id, f, "sha-source"));
  // The hash kept is the one given at closing, neither the intent's "abc" nor the copy's "def".
  // The origin was empty, so it takes the path the row had before the update. The folder stays
  // "/srv/p/c" although the path now lies in the archives, and a later restoring relies on that.
  EXPECT_EQ(lignes(*s, "SELECT etat, empreinte, securite, origine, chemin, lot_id, dossier FROM fichiers"),
            (std::vector<std::vector<std::string>>{{"archive", "sha-source", "O:S-1-22-1-1000", "/srv/p/c/a.txt",
                                                    "/archives/Sorvane/printemps/c/a.txt", "7", "/srv/p/c"}}));
  // The detail is the row's label and reason joined by a dash, read from the file's row by the
  // closing; the person, the lot and both paths come from the intent.
  EXPECT_EQ(lignes(*s, "SELECT quoi, fichier_id, lot_id, qui, detail, avant, apres FROM journal"),
            (std::vector<std::vector<std::string>>{{"archivage", std::to_string(f), "7", "Claire",
                                                    "facture — parce que", "/srv/p/c/a.txt",
                                                    "/archives/Sorvane/printemps/c/a.txt"}}));
  EXPECT_EQ(valeur(*s, "SELECT issue || ':' || (fin > 0) FROM intentions"), "archivé:1");
  EXPECT_TRUE(s->IntentionsOuvertes()->empty());
  EXPECT_TRUE(s->FichiersEnCours()->empty());
}

// Whichever way an intent was closed first, neither closing direction may write anything for it
// again.
TEST_F(Intents, AnIntentEndsOnce) {
  auto s = ouvrir();
  auto f = ajouter(*s, {.chemin = "/srv/a.txt", .lot = 7, .etat = "valide"});
  struct Cas {
    const char* nom;
    std::function<Resultat<void>(std::int64_t)> fermer;
  } cas[] = {
      {"abandon", [&](std::int64_t i) { return s->AbandonnerIntention(i, "rien n'avait bougé"); }},
      {"archivage", [&](std::int64_t i) { return s->TerminerArchivage(i, f, "h"); }},
  };
  // Both directions are tried because they share terminerDans, which looks at the intent's end
  // time before it reads the file's row or writes a journal line.
  std::function<Resultat<void>(std::int64_t)> secondes[] = {
      [&](std::int64_t i) { return s->TerminerArchivage(i, f, "autre"); },
      [&](std::int64_t i) { return s->TerminerRestitution(i, f); },
  };
  // Abandoning comes first because it leaves the file's row as it was, so the same file can be
  // archived under a second intent in the next round.
  for (const auto& c : cas) {
    auto id = s->OuvrirIntention(intention(f, "archivage", "/srv/a.txt", "/archives/a.txt"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(c.fermer(*id)) << c.nom;
    // Taken after the first close and compared after the refused ones, so that a stray journal
    // line, a changed path or a new end time would be seen.
    auto avant = instantane(*s);
    for (const auto& seconde : secondes) {
      auto r = seconde(*id);
      ASSERT_FALSE(r) << c.nom;
      EXPECT_EQ(r.error().message(), fmt::format("intention {} : déjà close", *id));
    }
    // Abandoning a closed intent is quietly nothing.
    ASSERT_TRUE(s->AbandonnerIntention(*id, "encore"));
    // The abandon update is limited to intents whose end is still 0, so the first outcome and its
    // time survive the call above.
    EXPECT_EQ(instantane(*s), avant) << c.nom;
  }
  EXPECT_EQ(valeur(*s, "SELECT group_concat(issue, '|') FROM intentions"), "abandon : rien n'avait bougé|archivé");

  // No intent has the id 99. The message gains the intent's number while the kind of error is
  // still recognised underneath, so callers can tell a missing intent from one already closed.
  auto r = s->TerminerArchivage(99, f, "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "intention 99 : aucune ligne trouvée");
  EXPECT_TRUE(r.error().est(Genre::aucune_ligne));
}

// The group forms: a group of intents opened, noted and closed together;
// a closed intent in the middle of a group keeps the ones before it, stops
// there with its error and leaves the ones after it open, as one by one would.
TEST_F(Intents, GroupsKeepWhatOneByOneWouldKeep) {
  // Four files with an intent each; the one at index 1 will be closed ahead of the group to make
  // the group stumble on it.
  auto s = ouvrir();
  std::vector<std::int64_t> f;
  std::vector<model::Intention> liste;
  for (int k = 0; k < 4; ++k) {
    const std::string chemin = "/srv/g" + std::to_string(k) + ".txt";
    f.push_back(ajouter(*s, {.chemin = chemin, .decision = "archiver", .lot = 7, .etat = "valide"}));
    liste.push_back(intention(f.back(), "archivage", chemin, "/archives/g" + std::to_string(k) + ".txt"));
  }
  auto ids = s->OuvrirIntentions(liste);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM intentions WHERE fin = 0"), "4");
  std::size_t faits = 0;
  ASSERT_TRUE(s->NoterCopies({{(*ids)[0], "h0"}, {(*ids)[1], "h1"}, {(*ids)[2], "h2"}, {(*ids)[3], "h3"}}, faits));
  EXPECT_EQ(faits, 4u);
  EXPECT_EQ(valeur(*s, "SELECT group_concat(empreinte_copie, ',') FROM intentions"), "h0,h1,h2,h3");

  // Closed alone beforehand, this intent makes the second item of the next group fail.
  ASSERT_TRUE(s->TerminerArchivage((*ids)[1], f[1], "h1"));
  // The group first runs in one transaction, which is undone when the second item is refused. The
  // items are then run singly: the first is committed, the second fails again and ends the run, so
  // the third is not reached and the count is 1.
  auto r = s->TerminerArchivages({{(*ids)[0], f[0], "h0"}, {(*ids)[1], f[1], "h1"}, {(*ids)[2], f[2], "h2"}}, faits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("intention {} : déjà close", (*ids)[1]));
  EXPECT_EQ(faits, 1u);
  EXPECT_EQ(valeur(*s, "SELECT group_concat(issue, ',') FROM intentions WHERE fin <> 0 ORDER BY id"), "archivé,archivé");
  // One line from the intent closed alone and one from the group's first item. The line that item
  // wrote in the undone transaction is gone, otherwise there would be three.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal WHERE quoi = 'archivage'"), "2");
  EXPECT_EQ(valeur(*s, fmt::format("SELECT etat FROM fichiers WHERE id = {}", f[2])), "valide");

  // The group is taken up again from what is still open. The count starts from 0 at each call,
  // hence 2 here and not a sum with the earlier 1.
  ASSERT_TRUE(s->TerminerArchivages({{(*ids)[2], f[2], "h2"}, {(*ids)[3], f[3], "h3"}}, faits));
  EXPECT_EQ(faits, 2u);
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM intentions WHERE fin = 0"), "0");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE etat = 'archive'"), "4");
}

// A group of closes moves the totals as closes one by one do
// and leaves the same rows: archiving, one close bringing a vanished row back;
// restoring, one close also taking a place held by another row, which goes.
TEST_F(Intents, GroupClosesMoveTheTotalsAsSingleClosesDo) {
  for (const bool archivage : {true, false}) {
    SCOPED_TRACE(archivage ? "archivage" : "restitution");
    const std::string sens = archivage ? "archivage" : "restitution";
    // Index 0 holds the grouped run and index 1 the single closes, each list being compared once
    // both runs are done.
    std::vector<std::vector<std::vector<std::string>>> rangs, totaux;
    for (const bool groupe : {true, false}) {
      SCOPED_TRACE(groupe ? "en groupe" : "une à une");
      // Each run gets a database of its own, filled by the same steps, so that ids and totals can
      // be compared directly between the two.
      auto s = ouvrir(sens + (groupe ? "-groupe.db" : "-seules.db"));
      std::vector<std::int64_t> f;
      std::vector<model::Intention> liste;
      for (int k = 0; k < 3; ++k) {
        const std::string ici = "/srv/t" + std::to_string(k) + ".txt", la = "/archives/t" + std::to_string(k) + ".txt";
        // The sizes 100, 101 and 102 differ so that a total moved for the wrong file does not
        // cancel out. When archiving, the second file starts in another state than its neighbours,
        // so the closes do not all leave from the same one.
        f.push_back(ajouter(*s, {.chemin = archivage ? ici : la, .decision = "archiver", .taille = 100 + k, .lot = 7,
                                 .etat = archivage ? (k == 1 ? "inventorie" : "valide") : "archive",
                                 .extractible = 0}));
        if (!archivage) executerSql(*s, fmt::format("UPDATE fichiers SET origine = '{}' WHERE id = {}", ici, f.back()));
        liste.push_back(intention(f.back(), sens, archivage ? ici : la, archivage ? la : ici));
      }
      // The place the second file returns to, held by another row.
      if (!archivage) ajouter(*s, {.chemin = "/srv/t1.txt", .decision = "garder", .taille = 5000});
      // A row known just to the vanished table, with the id 40, well above those of the files
      // added so far: it has to come back under that very id without meeting another row.
      executerSql(*s, fmt::format("INSERT INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, "
                                  "cree, etat, etiquette, decision, motif, jeton, disparu) VALUES (40, '{}', '{}', "
                                  "'v.txt', '.txt', 77, 1, 2, 3, '{}', 'contrat', 'archiver', 'vieux', 'j1', 99)",
                                  archivage ? "/srv/p/v.txt" : "/archives/v.txt", archivage ? "/srv/p" : "/archives",
                                  archivage ? "valide" : "archive"));
      f.push_back(40);
      liste.push_back(intention(40, sens, archivage ? "/srv/p/v.txt" : "/archives/v.txt",
                                archivage ? "/archives/v.txt" : "/srv/p/v.txt"));
      auto ids = s->OuvrirIntentions(liste);
      ASSERT_TRUE(ids) << ids.error().message();
      std::vector<archive::Journaliseur::FinArchivage> allers;
      std::vector<archive::Journaliseur::FinRestitution> retours;
      // Both lists are built whatever the direction, and the branch below picks the one it needs.
      for (std::size_t k = 0; k < f.size(); ++k) {
        allers.push_back({(*ids)[k], f[k], "h" + std::to_string(k)});
        retours.push_back({(*ids)[k], f[k]});
      }
      if (groupe) {
        std::size_t faits = 0;
        ASSERT_TRUE(archivage ? s->TerminerArchivages(allers, faits) : s->TerminerRestitutions(retours, faits));
        EXPECT_EQ(faits, f.size());
      } else {
        // The archiving list serves both directions here; a restoring simply leaves the hash
        // unused.
        for (const auto& x : allers)
          ASSERT_TRUE(archivage ? s->TerminerArchivage(x.Intention, x.Fichier, x.Empreinte)
                                : s->TerminerRestitution(x.Intention, x.Fichier));
      }
      EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM statistiques_lot"), "0");
      EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM intentions WHERE fin = 0"), "0");
      rangs.push_back(lignes(*s, "SELECT id, chemin, origine, etat, decision, empreinte, taille FROM fichiers ORDER BY id"));
      // Entries at zero are skipped, so a total that rose and fell back to zero in one run equals
      // one that was not written at all in the other.
      totaux.push_back(lignes(*s, "SELECT axe, cle, n, o FROM statistiques WHERE n <> 0 OR o <> 0 ORDER BY axe, cle"));
    }
    EXPECT_EQ(rangs[0], rangs[1]);
    EXPECT_EQ(totaux[0], totaux[1]);
    // Two empty lists would also be equal, so this makes sure the comparison above had totals to
    // compare.
    EXPECT_FALSE(totaux[0].empty());
  }
}

// A close that fails part way, after its journal line is written, in the
// middle of a group: the closes before it are kept, nothing of it (no journal
// line, no file change, its intent open), and the ones after it stay open.
TEST_F(Intents, GroupCloseFailingPartWayKeepsNothingOfIt) {
  // Unlike a closed intent, which is refused before any write, this failure strikes once the
  // journal line is in, so it tests the undoing itself.
  for (const bool archivage : {true, false}) {
    SCOPED_TRACE(archivage ? "archivage" : "restitution");
    auto s = ouvrir(archivage ? "aller.db" : "retour.db");
    const std::string sens = archivage ? "archivage" : "restitution";
    std::vector<std::int64_t> f;
    std::vector<model::Intention> liste;
    for (int k = 0; k < 3; ++k) {
      const std::string ici = "/srv/g" + std::to_string(k) + ".txt", la = "/archives/g" + std::to_string(k) + ".txt";
      f.push_back(ajouter(*s, {.chemin = archivage ? ici : la, .decision = "archiver", .lot = 7,
                               .etat = archivage ? "valide" : "archive"}));
      liste.push_back(intention(f.back(), sens, archivage ? ici : la, archivage ? la : ici));
    }
    auto ids = s->OuvrirIntentions(liste);
    ASSERT_TRUE(ids) << ids.error().message();
    // The file's row refuses to change, after the journal line went in.
    executerSql(*s, fmt::format("CREATE TEMP TRIGGER refus BEFORE UPDATE OF etat ON fichiers WHEN NEW.id = {} "
                                "BEGIN SELECT RAISE(ABORT, 'refusé'); END",
                                f[1]));
    std::size_t faits = 0;
    // The trigger's abort cancels its own statement and leaves the transaction open, so the
    // journal line written just before disappears because that transaction is not committed. This
    // happens twice for the second file: in the group, then when it is run alone.
    auto r = archivage ? s->TerminerArchivages({{(*ids)[0], f[0], "h0"}, {(*ids)[1], f[1], "h1"}, {(*ids)[2], f[2], "h2"}},
                                               faits)
                       : s->TerminerRestitutions({{(*ids)[0], f[0]}, {(*ids)[1], f[1]}, {(*ids)[2], f[2]}}, faits);
    ASSERT_FALSE(r);
    EXPECT_EQ(faits, 1u);
    // The first file alone has a line: what the failed group wrote for it was undone, and its
    // single run wrote it once.
    EXPECT_EQ(valeur(*s, "SELECT group_concat(fichier_id, ',') FROM journal WHERE quoi IN ('archivage', 'restauration')"),
              std::to_string(f[0]));
    EXPECT_EQ(valeur(*s, "SELECT group_concat(id, ',') FROM intentions WHERE fin = 0 ORDER BY id"),
              fmt::format("{},{}", (*ids)[1], (*ids)[2]));
    EXPECT_EQ(valeur(*s, fmt::format("SELECT etat FROM fichiers WHERE id = {}", f[1])), archivage ? "valide" : "archive");
    // With the obstacle gone, the same closes must pass on the intents left open, which shows that
    // the failure left nothing behind that blocks a later attempt.
    executerSql(*s, "DROP TRIGGER refus");
    ASSERT_TRUE(archivage ? s->TerminerArchivages({{(*ids)[1], f[1], "h1"}, {(*ids)[2], f[2], "h2"}}, faits)
                          : s->TerminerRestitutions({{(*ids)[1], f[1]}, {(*ids)[2], f[2]}}, faits));
    // Three files, three lines: the failed attempts added none.
    EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal WHERE quoi IN ('archivage', 'restauration')"), "3");
    EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM intentions WHERE fin = 0"), "0");
  }
}

// The child opens the index, records an intent and dies without closing
// anything, as a crash in the middle of a move would.
TEST_F(Intents, StaysOpenAfterACrash) {
  {
    // The block ends this handle before the fork, because an open SQLite connection must not be
    // carried over into a child process.
    auto s = ouvrir();
    ajouter(*s, {.chemin = "/srv/a.txt", .lot = 7, .etat = "valide"});
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through its exit code, 2 when the index does not open and 3 when a write
    // fails, since a test assertion failing here would be recorded in the child's memory alone.
    auto s = Ouvrir(chemin());
    if (!s) ::_exit(2);
    auto id = (*s)->OuvrirIntention(intention(1, "archivage", "/srv/a.txt", "/archives/a.txt"));
    // Ending with _exit runs no destructors, so the index is not closed in an orderly way and the
    // intent is left as a sudden death would leave it.
    if (!id || !(*s)->NoterCopie(*id, "copie-ecrite")) ::_exit(3);
    ::_exit(0);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  ASSERT_TRUE(WIFEXITED(statut));
  ASSERT_EQ(WEXITSTATUS(statut), 0);

  auto s = ouvrir();
  auto ouvertes = s->IntentionsOuvertes();
  ASSERT_TRUE(ouvertes);
  ASSERT_EQ(ouvertes->size(), 1u);
  // Opening and noting are separate statements outside any larger transaction, so each was already
  // committed when the child died.
  EXPECT_EQ(ouvertes->front().EmpreinteCopie, "copie-ecrite");
  EXPECT_EQ(valeur(*s, "SELECT etat FROM fichiers"), "valide");
  // The resumption can then finish it.
  ASSERT_TRUE(s->TerminerArchivage(ouvertes->front().ID, 1, "h"));
  EXPECT_EQ(valeur(*s, "SELECT chemin FROM fichiers"), "/archives/a.txt");
}

TEST_F(Intents, VanishedRowIsBroughtBackBeforeTheMove) {
  auto s = ouvrir();
  // The row is given no lot here; the lot 7 found on it afterwards is the one of the intent.
  executerSql(*s,
              "INSERT INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, "
              "etiquette, decision, motif, jeton, disparu) VALUES (12, '/srv/p/a.txt', '/srv/p', 'a.txt', '.txt', "
              "5, 1, 2, 3, 'valide', 'contrat', 'archiver', 'vieux', 'j1', 99)");
  auto id = s->OuvrirIntention(intention(12, "archivage", "/srv/p/a.txt", "/archives/a.txt"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(s->TerminerArchivage(*id, 12, "h")) << "";
  // The row comes back with a placeholder path built from its id and its former path as origin.
  // The archiving then replaces the path and, as the origin is already filled, leaves it: this is
  // how "/srv/p/a.txt" survives instead of the placeholder.
  EXPECT_EQ(lignes(*s, "SELECT id, chemin, origine, etat, lot_id, jeton, taille FROM fichiers"),
            (std::vector<std::vector<std::string>>{
                {"12", "/archives/a.txt", "/srv/p/a.txt", "archive", "7", "j1", "5"}}));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM disparus"), "0");
  // The order matters: the row is brought back first and then read again, which is why the
  // archiving line can carry the label and reason of the vanished row.
  EXPECT_EQ(lignes(*s, "SELECT quoi, fichier_id, lot_id, detail FROM journal ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"fiche_retablie", "12", "7",
                 "déclaré disparu pendant qu'un déplacement était en cours : la fiche est rétablie"},
                {"archivage", "12", "7", "contrat — vieux"}}));
}

TEST_F(Intents, FileInNeitherTableLeavesEverythingAsItWas) {
  auto s = ouvrir();
  auto id = s->OuvrirIntention(intention(5, "restitution", "/archives/a.txt", "/srv/a.txt"));
  ASSERT_TRUE(id);
  // Both closings run before the loop body starts, the second on an intent the first had to leave
  // open. Each stops before the journal line of the move is written.
  for (auto r : {s->TerminerRestitution(*id, 5), s->TerminerArchivage(*id, 5, "h")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "fiche 5 introuvable, ni dans l'inventaire ni parmi les disparus : l'intention reste ouverte");
  }
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM journal"), "0");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers"), "0");
  EXPECT_EQ(s->IntentionsOuvertes()->size(), 1u);
}

TEST_F(Intents, RestoringTakesBackAPlaceHeldByAnotherRow) {
  auto s = ouvrir();
  auto f = ajouter(*s, {.chemin = "/archives/a.txt", .decision = "archiver", .lot = 7, .etat = "archive"});
  // The origin differs from the intent's target on purpose: the row must go where the intent says,
  // "/srv/q", and not back to "/srv/p".
  executerSql(*s, "UPDATE fichiers SET origine = '/srv/p/a.txt' WHERE id = " + std::to_string(f));
  auto autre = ajouter(*s, {.chemin = "/srv/q/a.txt"});
  auto id = s->OuvrirIntention(intention(f, "restitution", "/archives/a.txt", "/srv/q/a.txt"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(s->TerminerRestitution(*id, f));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM fichiers WHERE id = " + std::to_string(autre)), "0");
  // The folder and name are worked out again from the target: "/srv/q/a.txt" gives "/srv/q" and
  // "a.txt". The origin is emptied and the lot reset to 0, so the file no longer belongs to a lot.
  EXPECT_EQ(lignes(*s, "SELECT chemin, dossier, nom, origine, etat, lot_id, decision, motif FROM fichiers"),
            (std::vector<std::vector<std::string>>{{"/srv/q/a.txt", "/srv/q", "a.txt", "", "restaure", "0", "garder",
                                                    std::string(kMotifRendu)}}));
  // A restoring writes no detail; the label and reason are copied for archivings alone.
  EXPECT_EQ(lignes(*s, "SELECT quoi, detail, avant, apres FROM journal"),
            (std::vector<std::vector<std::string>>{{"restauration", "", "/archives/a.txt", "/srv/q/a.txt"}}));
  EXPECT_EQ(valeur(*s, "SELECT issue FROM intentions"), "restitué");

  // Without an intent nor a target, the file goes back to its former path.
  auto g = ajouter(*s, {.chemin = "/archives/b.txt", .lot = 7, .etat = "archive"});
  executerSql(*s, "UPDATE fichiers SET origine = '/srv/p/b.txt' WHERE id = " + std::to_string(g));
  // An intent id of 0 skips the reading and the closing of an intent, which leaves the target
  // empty, so the update falls back on the row's origin.
  ASSERT_TRUE(s->TerminerRestitution(0, g));
  EXPECT_EQ(valeur(*s, "SELECT chemin || '|' || origine || '|' || etat FROM fichiers WHERE id = " + std::to_string(g)),
            "/srv/p/b.txt||restaure");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM intentions"), "1");
}

// A file archived keeps its folder and name columns; coming back, the row
// takes the place it returns to, the same folder or another, a name differing
// only in case included.
TEST_F(Intents, RestoringSetsTheFolderAndNameOfThePlaceReturnedTo) {
  auto s = ouvrir();
  // The first case returns to the folder and name the row already has and takes the update that
  // leaves those two columns out. The other two differ by the case of one letter or by the folder,
  // and must take the update that sets them.
  const struct {
    const char* vers;
    const char* dossier;
    const char* nom;
  } cas[] = {
      {"/srv/p/c.txt", "/srv/p", "c.txt"},
      {"/srv/p/C.txt", "/srv/p", "C.txt"},
      {"/srv/autre/c.txt", "/srv/autre", "c.txt"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.vers);
    auto f = ajouter(*s, {.chemin = "/archives/c.txt", .decision = "archiver", .lot = 7, .etat = "archive"});
    // Puts the row in the state an archiving leaves: the path in the archives, the folder and name
    // still those of the former place.
    executerSql(*s, "UPDATE fichiers SET dossier = '/srv/p', nom = 'c.txt', origine = '/srv/p/c.txt' WHERE id = " +
                        std::to_string(f));
    auto id = s->OuvrirIntention(intention(f, "restitution", "/archives/c.txt", c.vers));
    ASSERT_TRUE(id);
    ASSERT_TRUE(s->TerminerRestitution(*id, f));
    EXPECT_EQ(lignes(*s, "SELECT chemin, dossier, nom, origine, etat FROM fichiers WHERE id = " + std::to_string(f)),
              (std::vector<std::vector<std::string>>{{c.vers, c.dossier, c.nom, "", "restaure"}}));
    // Found through the folder's index as the listings look for it.
    EXPECT_EQ(valeur(*s, std::string("SELECT COUNT(*) FROM fichiers INDEXED BY idx_fichiers_dossier WHERE dossier = '") +
                             c.dossier + "'"),
              "1");
    // The table is emptied so that the count of 1 above holds for the next case, which may use the
    // same folder.
    executerSql(*s, "DELETE FROM fichiers");
  }
}

TEST_F(Intents, EcarterLeavesArchivedFilesAlone) {
  auto s = ouvrir();
  auto archive = ajouter(*s, {.chemin = "/a", .decision = "archiver", .lot = 3, .etat = "archive"});
  auto valide = ajouter(*s, {.chemin = "/b", .decision = "archiver", .lot = 3, .etat = "valide"});
  auto autre = ajouter(*s, {.chemin = "/c", .decision = "archiver", .lot = 3, .etat = "valide"});
  // Succeeds although no row changes: the update leaves out archived files, and matching nothing
  // is not an error.
  ASSERT_TRUE(s->Ecarter(archive, "changé", true));
  ASSERT_TRUE(s->Ecarter(valide, "changé", true));
  // The last argument chooses the state: true sends the file back to "inventorie", false to
  // "qualifie". The decision becomes "a_decider" either way.
  ASSERT_TRUE(s->Ecarter(autre, "modifié pendant", false));
  EXPECT_EQ(lignes(*s, "SELECT lot_id, etat, decision, motif FROM fichiers ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"3", "archive", "archiver", "parce que"},
                                                    {"0", "inventorie", "a_decider", "changé"},
                                                    {"0", "qualifie", "a_decider", "modifié pendant"}}));
  executerSql(*s, "UPDATE fichiers SET jeton = 'j', securite = 'sd' WHERE id = " + std::to_string(archive));
  EXPECT_EQ(s->Connu(archive), (std::pair<std::string, std::string>{"j", "sd"}));
  // An unknown id gives the same empty pair as a failed read, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(s->Connu(999), (std::pair<std::string, std::string>{}));
}

// Whole parts are compared, so "/srv/p/cx" and "/srv/p/c" share "/srv/p" and not "/srv/p/c". For
// "/a/x" and "/b/y" the empty part before the first slash is equal and the next differs, which
// gives "/"; "rel/a" and "autre/a" differ at once and give nothing.
TEST(PrefixeCommun, PartByPart) {
  // POSIX paths split at "/" only ("\\" is a character of a name) and share at least "/";
  // Windows-form paths split at "\\".
  struct Cas {
    std::string a, b, attendu;
  } cas[] = {
      {"/srv/p/c/y1", "/srv/p/c/y2", "/srv/p/c"},
      {"/srv/p/c", "/srv/p/c/y2", "/srv/p/c"},
      {"/srv/p/cx", "/srv/p/c", "/srv/p"},
      {"/srv/P", "/srv/p", "/srv"},
      {"/a/x", "/b/y", "/"},
      {"/", "/srv", "/"},
      {"/srv/a\\b/x", "/srv/a\\b/y", "/srv/a\\b"},
      {"/srv/a\\b", "/srv/a\\c", "/srv"},
      {"C:\\Données\\A", "C:\\Données\\B", "C:\\Données"},
      {"C:\\x", "D:\\x", ""},
      {"rel/a", "autre/a", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(PrefixeCommun(c.a, c.b), c.attendu) << c.a << " " << c.b;
}

TEST(Racine, ContainmentAndParent) {
  struct Dans {
    std::string racine, chemin;
    bool dedans;
  } dans[] = {
      {"/srv/p/", "/srv/p", true},    {"/srv/p", "/srv/p/c", true},    {"C:\\p", "C:\\p\\c", true},
      {"C:\\p\\", "C:\\p/c", true}, {"/srv/p", "/srv/pc", false},    {"", "/srv", false},
      {"/", "/srv", true},            {"/", "/", true},                {"/", "rel", false},
      {"/srv/a", "/srv/a\\b", false}, {"/srv/a\\b", "/srv/a\\b/c", true}, {"/srv/a\\", "/srv/a\\/c", true},
  };
  // A folder contains itself, with or without a trailing separator. "/srv/pc" begins with "/srv/p"
  // but goes on with "c" where a separator is required, so it is outside. An empty root contains
  // nothing, and "/" contains absolute paths, not "rel".
  for (const auto& c : dans) EXPECT_EQ(Dedans(c.racine, c.chemin), c.dedans) << c.racine << " " << c.chemin;
  struct Cas {
    std::string chemin, parent;
  } cas[] = {{"/srv/p/c", "/srv/p"}, {"/srv/p/c//", "/srv/p"}, {"C:\\p", "C:\\"},    {"/srv", "/"},
             {"/", "/"},             {"/srv/a\\b", "/srv"},     {"nom", "nom"},      {"\\\\x", "\\\\"},
             {"C:\\p\\c", "C:\\p"}};
  // Trailing separators are dropped first, so "/srv/p/c//" gives "/srv/p". A drive root keeps its
  // backslash: in "C:\p" the last separator follows the colon, hence "C:\". A path with no
  // separator is its own parent, as is "/".
  for (const auto& c : cas) EXPECT_EQ(ParentDe(c.chemin), c.parent) << c.chemin;
  // The folder and name of a restored file: a POSIX "a\\b.txt" keeps its name.
  struct Nom {
    std::string chemin, dossier, nom;
  } noms[] = {
      {"/srv/p/a\\b.txt", "/srv/p", "a\\b.txt"}, {"/x", "/", "x"},           {"/srv//x", "/srv", "x"},
      {"nom", ".", "nom"},                       {"C:\\x", "C:\\", "x"},     {"C:\\p\\a/b.txt", "C:\\p\\a", "b.txt"},
      {"\\\\h\\s\\x", "\\\\h\\s", "x"},
  };
  // Here a bare name gives the folder ".", where ParentDe gives the name back. Doubled slashes are
  // trimmed from the folder, so "/srv//x" gives "/srv".
  for (const auto& c : noms)
    EXPECT_EQ(dossierEtNom(c.chemin), (std::pair<std::string, std::string>{c.dossier, c.nom})) << c.chemin;
}

TEST_F(Intents, LotRootFromItsFilesAndTheAnalysedRoots) {
  // The analysed roots, in the order they are inserted, and the lot root expected from them. Two
  // cases list the same pair in both orders, to show that the longest container wins and not the
  // first.
  struct Cas {
    std::vector<std::string> analyses;
    std::string racine;
  } cas[] = {
      {{"/srv/P"}, "/srv/P"},
      {{}, "/srv/P"},  // no analysed root contains C: its parent
      {{"/srv/P", "/srv/P/C"}, "/srv/P/C"},
      {{"/srv/P/C", "/srv/P"}, "/srv/P/C"},
      {{"/srv/P/Cx"}, "/srv/P"},  // same first letters, not a container
      {{"/srv/P/"}, "/srv/P/"},
  };
  int n = 0;
  for (const auto& c : cas) {
    auto s = ouvrir("index" + std::to_string(n++) + ".db");
    for (const auto& r : c.analyses) executerSql(*s, "INSERT INTO analyses (racine, debut) VALUES ('" + r + "', 1)");
    ajouter(*s, {.chemin = "/srv/P/C/Y1/a.txt", .decision = "archiver"});
    // With the file above, the common folder of the lot is "/srv/P/C", the starting point for the
    // search among the analysed roots.
    ajouter(*s, {.chemin = "/srv/P/C/Y2/b.txt", .decision = "archiver"});
    auto lot = s->CreerLot("l", "/archives");
    ASSERT_TRUE(lot);
    EXPECT_EQ(valeur(*s, "SELECT racine FROM lots"), "/srv/P/C");
    ASSERT_TRUE(s->OrganiserLot(lot->ID, "l"));
    // A container is kept as it was written, so "/srv/P/" keeps its slash. When none contains
    // "/srv/P/C", its parent "/srv/P" is stored.
    EXPECT_EQ(valeur(*s, "SELECT racine || '|' || dossier FROM lots"), c.racine + "|l");
  }
}

TEST_F(Intents, RootIsFixedOnceALotFileIsArchived) {
  auto s = ouvrir();
  auto f = ajouter(*s, {.chemin = "/srv/p/c/a.txt", .decision = "archiver"});
  auto lot = s->CreerLot("l", "/archives");
  ASSERT_TRUE(lot);
  // Emptied so that the next call has to compute the root from the files instead of returning a
  // stored one.
  executerSql(*s, "UPDATE lots SET racine = ''");
  auto r = s->RacineDuLot(lot->ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/srv/p/c");
  EXPECT_EQ(valeur(*s, "SELECT racine FROM lots"), "/srv/p/c");

  // The former path is left empty, which makes the closing take it from the file's row.
  auto id = s->OuvrirIntention(intention(f, "archivage", "", "/archives/c/a.txt"));
  ASSERT_TRUE(id);
  // The helper writes lot 7. The archiving line must name the real lot, since the guard that fixes
  // the root looks for an archiving of that lot in the journal.
  executerSql(*s, "UPDATE intentions SET lot_id = " + std::to_string(lot->ID));
  ASSERT_TRUE(s->TerminerArchivage(*id, f, "h"));
  // The journal line's former path came from the file row.
  EXPECT_EQ(valeur(*s, "SELECT avant FROM journal"), "/srv/p/c/a.txt");
  // Both calls succeed and change nothing, because their updates require that the lot has no
  // archiving in the journal.
  ASSERT_TRUE(s->PoserRacineDuLot(lot->ID, "/ailleurs"));
  ASSERT_TRUE(s->OrganiserLot(lot->ID, "autre"));
  // Nothing follows the bar: the folder was refused together with the root, as OrganiserLot sets
  // both in one guarded update.
  EXPECT_EQ(valeur(*s, "SELECT racine || '|' || dossier FROM lots"), "/srv/p/c|");
  EXPECT_EQ(*s->RacineDuLot(lot->ID), "/srv/p/c");

  auto absent = s->RacineDuLot(9);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "lot 9 introuvable");
}

TEST_F(Intents, RootReadBesideAnotherWriter) {
  // Another connection commits every 2 ms; the stored root is emptied before
  // each read, which computes it and stores it again: none fails.
  auto s = ouvrir();
  ajouter(*s, {.chemin = "/srv/p/c/a.txt", .decision = "archiver"});
  auto lot = s->CreerLot("l", "/archives");
  ASSERT_TRUE(lot);
  // Files in many folders, so that computing the root takes a while.
  executerSql(*s, fmt::format("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
                              "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, "
                              "lot_id) SELECT '/srv/p/c/d' || x || '/a.txt', '/srv/p/c/d' || x, 'a.txt', '.txt', "
                              "1, 1, 1, 1, {} FROM n",
                              lot->ID));
  executerSql(*s, "UPDATE lots SET racine = ''");
  executerSql(*s, "PRAGMA synchronous = OFF");  // durability is not what is tried here: no sync per commit
  std::atomic<bool> fin = false;
  std::atomic<int> commits = 0;
  std::jthread autre([&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(chemin().c_str(), &db), SQLITE_OK);
    // This writer waits up to ten seconds for the lock, so its inserts are not given up as soon as
    // the tested side is writing.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    while (!fin) {
      // Successful inserts alone are counted, and the main thread waits for the first one so that
      // the loop starts with the other writer already at work.
      if (sqlite3_exec(db, "INSERT INTO journal (quand, quoi) VALUES (1, 'scan')", nullptr, nullptr, nullptr) ==
          SQLITE_OK)
        ++commits;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sqlite3_close(db);
  });
  while (commits == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int echecs = 0;
  std::string premier;
  for (int i = 0; i < 300; ++i) {
    // Without this, the first read would return the stored root at once and the transaction that
    // computes and stores it would run in the first pass alone.
    executerSql(*s, "UPDATE lots SET racine = ''");
    auto r = s->RacineDuLot(lot->ID);
    if (!r) {
      // Failures are counted instead of ending the loop, and the first message is kept to explain
      // the final check.
      if (echecs++ == 0) premier = r.error().message();
    } else {
      EXPECT_EQ(*r, "/srv/p/c");
    }
  }
  // Set before the join, as the other thread leaves its loop on this flag alone and the join would
  // otherwise wait for ever.
  fin = true;
  autre.join();
  EXPECT_EQ(echecs, 0) << premier;
  EXPECT_GT(commits.load(), 0);
}

}  // namespace
}  // namespace sorvane::store
