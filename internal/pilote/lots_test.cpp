// The lot runs of the driver on a small share: files changed since validation
// leaving the lot (more refusals than messages kept), the restitutions a
// resumption just finished counted as moved, the dry run of a lot not validated,
// the verification of no lot and of a move left pending, and lot names whose
// folder or manifest would be another lot's, and index failures of each lot
// operation said with the lot or file they were about.
#include <filesystem>
#include <functional>
#include <fstream>

#include "archive/manifeste.h"
#include "canon/canon.h"
#include "pilote/pilote.h"
#include "trace/partage_test.h"

namespace sorvane::pilote {
namespace {

namespace fs = std::filesystem;

class Lots : public trace::PartageEssai {
 protected:
  // Writes `n` files "f<i>.txt" under "Compta", inventories them and decides them "archiver".
  void preparer(int n) {
    for (int i = 0; i < n; ++i) ecrire("Compta/f" + std::to_string(i) + ".txt", "contenu du fichier " + std::to_string(i));
    OptionsAnalyse o;
    o.Racine = racine;
    FinAnalyse a = Analyser({}, *index, {}, o);
    ASSERT_TRUE(a.erreur) << a.erreur.error().message();
    executer("UPDATE fichiers SET etat = 'qualifie', decision = 'archiver'");
  }
  void executer(const std::string& sql) {
    auto a = index->DB();
    auto st = a.preparer(sql);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->executer());
  }
  std::string destination() const { return (base_ / "archives").string(); }
  // A lot of every file decided, validated when asked.
  model::Lot lot(bool valider = true) {
    FinLot l = CreerLot(*index, "L", destination());
    EXPECT_TRUE(l.erreur) << l.erreur.error().message();
    if (valider) {
      FinLot v = ValiderLot(*index, "L", "Direction financière");
      EXPECT_TRUE(v.erreur) << v.erreur.error().message();
    }
    return l.lot;
  }
  FinArchivage archiver(bool blanc = false, bool marqueur = true) {
    OptionsArchiverLot o;
    o.Lot = "L";
    o.Blanc = blanc;
    o.Marqueur = marqueur;
    o.Empreintes = true;
    return Archiver({}, *index, {}, o);
  }
  std::string archive(const std::string& rel) const { return (base_ / "archives" / "Sorvane" / "L" / rel).string(); }
  std::string original(const std::string& rel) const { return racine + "/" + rel; }
};

TEST_F(Lots, FichiersModifiesDepuisLaValidationRepassentParLaQualification) {
  preparer(62);
  const model::Lot l = lot();
  EXPECT_EQ(l.NbFichiers, 62);
  for (int i = 0; i < 60; ++i) std::ofstream(original("Compta/f" + std::to_string(i) + ".txt"), std::ios::app) << " modifié";

  FinArchivage f = archiver();
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.bilan.Refuses, 60);
  ASSERT_EQ(f.bilan.Messages.size(), 50u);
  EXPECT_EQ(f.bilan.Messages[0], original("Compta/f0.txt") + " : modifié depuis la validation, il repasse par la qualification");
  EXPECT_EQ(f.bilan.Deplaces, 2);
  EXPECT_TRUE(fs::exists(archive("Compta/f60.txt")));
  EXPECT_TRUE(fs::exists(archive("Compta/f61.txt")));
  EXPECT_TRUE(fs::exists(original("Compta/f0.txt")));
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE lot_id = 0 AND etat = 'inventorie' AND decision = 'a_decider'"),
            "60");
  EXPECT_EQ(valeur("SELECT motif FROM fichiers WHERE nom = 'f0.txt'"),
            "Modifié, renommé ou déplacé depuis la validation du lot : il n'est pas parti et repasse par la "
            "qualification.");

  // A second run moves nothing and counts what is archived.
  FinArchivage encore = archiver();
  ASSERT_TRUE(encore.erreur) << encore.erreur.error().message();
  EXPECT_EQ(encore.bilan.Deplaces, 0);
  EXPECT_EQ(encore.bilan.Refuses, 0);
  EXPECT_EQ(encore.bilan.DejaFaits, 2);
}

TEST_F(Lots, RestitutionsFiniesParLaRepriseComptentCommeDeplacees) {
  preparer(3);
  const model::Lot l = lot();
  FinArchivage a = archiver(false, false);
  ASSERT_TRUE(a.erreur) << a.erreur.error().message();
  ASSERT_EQ(a.bilan.Deplaces, 3);

  // Two restitutions stopped once their copy was back in place, the archive copy still there.
  for (int i = 0; i < 2; ++i) {
    const std::string rel = "Compta/f" + std::to_string(i) + ".txt";
    fs::copy_file(archive(rel), original(rel));
    model::Intention in;
    in.Sens = "restitution";
    in.FichierID = std::stoll(valeur("SELECT id FROM fichiers WHERE nom = 'f" + std::to_string(i) + ".txt'"));
    in.LotID = l.ID;
    in.LotNom = "L";
    in.De = archive(rel);
    in.Vers = original(rel);
    in.Destination = l.Destination;
    in.Empreinte = valeur("SELECT empreinte FROM fichiers WHERE nom = 'f" + std::to_string(i) + ".txt'");
    in.Partiel = "0123456789abcdef";
    ASSERT_TRUE(index->OuvrirIntention(in));
  }

  std::vector<taches::Avancement> vus;
  FinArchivage r = RestaurerVers({}, *index, "L", "Marie", "", [&](const taches::Avancement& x) { vus.push_back(x); });
  ASSERT_TRUE(r.erreur) << r.erreur.error().message();
  EXPECT_EQ(r.bilan.Deplaces, 3);
  EXPECT_EQ(r.bilan.DejaFaits, 0);
  EXPECT_EQ(r.bilan.Refuses, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string rel = "Compta/f" + std::to_string(i) + ".txt";
    EXPECT_TRUE(fs::exists(original(rel))) << rel;
    EXPECT_FALSE(fs::exists(archive(rel))) << rel;
  }
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM intentions WHERE fin = 0"), "0");
  ASSERT_FALSE(vus.empty());
  EXPECT_EQ(vus.back().Phase, "Restitution");
  EXPECT_EQ(vus.back().Fait, 3);
  EXPECT_EQ(vus.back().Total, 3);
}

// A lot of more than one page goes and comes back whole: each page's records
// run beside the next page, and every file is counted, recorded in the
// manifest and closed exactly once, the last page's included. (1 001 small
// files: the fewest that make two pages; a few seconds under the sanitizers.)
TEST_F(Lots, UnLotDeDeuxPagesVaEtRevientEntier) {
  constexpr int n = 1001;
  preparer(n);
  const model::Lot l = lot();
  std::vector<taches::Avancement> vus;
  auto noter = [&](const taches::Avancement& x) { vus.push_back(x); };
  OptionsArchiverLot o;
  o.Lot = "L";
  o.Empreintes = true;
  FinArchivage a = Archiver({}, *index, noter, o);
  ASSERT_TRUE(a.erreur) << a.erreur.error().message();
  EXPECT_EQ(a.bilan.Deplaces, n);
  EXPECT_EQ(a.bilan.Refuses, 0);
  ASSERT_FALSE(vus.empty());
  EXPECT_EQ(vus.back().Fait, n);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE etat = 'archive'"), std::to_string(n));
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM journal WHERE quoi = 'archivage'"), std::to_string(n));
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM intentions WHERE fin = 0"), "0");
  auto lignes = [](const std::string& chemin) {
    std::ifstream f(chemin);
    int k = 0;
    for (std::string ligne; std::getline(f, ligne);) k += ligne.starts_with("sorvane-");
    return k;
  };
  EXPECT_EQ(lignes(archive::cheminManifeste(l.Destination, "L")), n);

  vus.clear();
  FinArchivage r = RestaurerVers({}, *index, "L", "Marie", "", noter);
  ASSERT_TRUE(r.erreur) << r.erreur.error().message();
  EXPECT_EQ(r.bilan.Deplaces, n);
  ASSERT_FALSE(vus.empty());
  EXPECT_EQ(vus.back().Fait, n);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE etat = 'restaure'"), std::to_string(n));
  EXPECT_EQ(lignes(archive::cheminRetours(l.Destination)), n);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM intentions WHERE fin = 0"), "0");
  for (int i : {0, 999, 1000}) EXPECT_TRUE(fs::exists(original("Compta/f" + std::to_string(i) + ".txt"))) << i;
}

TEST_F(Lots, PasseABlancDUnLotNonValide) {
  preparer(2);
  const model::Lot l = lot(false);
  const std::string racineAvant = *index->RacineDuLot(l.ID);
  std::ofstream(original("Compta/f0.txt"), std::ios::app) << " modifié";

  OptionsArchiverLot o;
  o.Lot = "L";
  o.Blanc = true;
  o.Racine = base_.string();
  FinArchivage f = Archiver({}, *index, {}, o);
  ASSERT_TRUE(f.erreur) << f.erreur.error().message();
  EXPECT_EQ(f.bilan.Deplaces, 2);  // the changed file is not looked at
  EXPECT_EQ(f.bilan.Refuses, 0);
  EXPECT_FALSE(fs::exists(base_ / "archives" / "Sorvane" / "L"));
  EXPECT_EQ(*index->RacineDuLot(l.ID), racineAvant);
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM fichiers WHERE lot_id = " + std::to_string(l.ID)), "2");

  // Outside a dry run the lot must be validated.
  FinArchivage refuse = archiver();
  ASSERT_FALSE(refuse.erreur);
  EXPECT_EQ(refuse.erreur.error().message(), "lot L non validé");
  FinArchivage inconnu = RestaurerVers({}, *index, "X", "", "", {});
  ASSERT_FALSE(inconnu.erreur);
  EXPECT_EQ(inconnu.erreur.error().message(), "lot X introuvable");
}

TEST_F(Lots, VerificationSansLotEtDeplacementEnSuspens) {
  preparer(2);
  const model::Lot l = lot();
  ASSERT_TRUE(archiver().erreur);

  FinVerification rien = Verifier({}, *index, "X", true, {});
  ASSERT_TRUE(rien.erreur) << rien.erreur.error().message();
  EXPECT_EQ(rien.resultat.String(), "Intacts 0");
  EXPECT_EQ(valeur("SELECT detail FROM journal WHERE quoi = 'verification' ORDER BY id DESC LIMIT 1"),
            "0 intacts, 0 manquants, 0 abîmés, 0 sans empreinte, 0 revenus à leur place, 0 en suspens");

  // One copy gone under an archiving intent the resumption cannot settle, one gone outright.
  fs::remove(archive("Compta/f0.txt"));
  fs::remove(archive("Compta/f1.txt"));
  model::Intention in;
  in.Sens = "archivage";
  in.FichierID = std::stoll(valeur("SELECT id FROM fichiers WHERE nom = 'f0.txt'"));
  in.LotID = l.ID;
  in.LotNom = "L";
  in.De = original("Compta/f0.txt") + ".absent";
  in.Vers = archive("Compta/f0.txt");
  in.Destination = l.Destination;
  in.Partiel = "0123456789abcdef";
  ASSERT_TRUE(index->OuvrirIntention(in));

  FinVerification v = Verifier({}, *index, "", true, {});
  ASSERT_TRUE(v.erreur) << v.erreur.error().message();
  EXPECT_EQ(v.resultat.EnSuspens, 1);
  EXPECT_EQ(v.resultat.Manquants, 1);
  ASSERT_EQ(v.resultat.Messages.size(), 2u);
  EXPECT_EQ(v.resultat.Messages[0], "f0.txt : archivage interrompu(e), en attente de reprise");
  EXPECT_EQ(v.resultat.Messages[1], "f1.txt : introuvable à " + archive("Compta/f1.txt"));
  EXPECT_EQ(v.resultat.String(), "Intacts 0 · Déplacement en suspens 1 · MANQUANTS 1");
}

TEST_F(Lots, NomsDontLeDossierOuLeBordereauSeraientCeuxDUnAutreLot) {
  preparer(1);
  ASSERT_TRUE(CreerLot(*index, "L1*", destination()).erreur);
  struct Cas {
    std::string nom, destination, erreur;
  } cas[] = {
      {"L1?", destination(),
       "le lot L1? partagerait le dossier ou le bordereau du lot L1* : choisissez un autre nom"},
      {"l1-", destination() + "/Sorvane",
       "le lot l1- partagerait le dossier ou le bordereau du lot L1* : choisissez un autre nom"},
      {"L1*", (base_ / "ailleurs").string(), "le lot L1* existe déjà"},
      {"", destination(), "le nom et la destination sont obligatoires"},
      {"L2", (base_ / "ailleurs").string() + "/../archives", ""},
      {"L1?", (base_ / "ailleurs").string(), ""},
  };
  for (const auto& c : cas) {
    FinLot f = CreerLot(*index, c.nom, c.destination);
    if (c.erreur.empty()) {
      EXPECT_TRUE(f.erreur) << c.nom << " : " << f.erreur.error().message();
    } else {
      ASSERT_FALSE(f.erreur) << c.nom;
      EXPECT_EQ(f.erreur.error().message(), c.erreur);
    }
  }
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM lots"), "3");
}

TEST_F(Lots, DecisionManuelleSousLeVerrouDeLIndex) {
  preparer(2);
  const std::int64_t id = std::stoll(valeur("SELECT id FROM fichiers WHERE nom = 'f0.txt'"));
  {
    auto tenu = taches::Prendre(cheminIndex, "qualification");
    ASSERT_TRUE(tenu) << tenu.error().message();
    auto r = Decider(*index, {id}, "garder", "Marie");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().est(Genre::index_occupe)) << r.error().message();
  }
  auto r = Decider(*index, {id}, "garder", "Marie");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(valeur("SELECT decision FROM fichiers WHERE id = " + std::to_string(id)), "garder");
}

// A write the index refuses (a trigger) or a table gone: each lot operation says what it did on which lot or file,
// the index's own text kept at the end of the chain.
TEST_F(Lots, ErreursDeLIndexDisentQuelLotOuQuelFichier) {
  preparer(1);
  const std::string refus = "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END";
  auto sous = [&](const std::string& piege, const std::string& leve, const std::function<Resultat<void>()>& operation,
                  const std::string& attendu, const std::string& cause) {
    executer(piege);
    const Resultat<void> r = operation();
    executer(leve);
    ASSERT_FALSE(r) << attendu;
    EXPECT_TRUE(r.error().message().starts_with(attendu)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(cause)) << r.error().message();
    EXPECT_NE(r.error().codeSqlite(), 0) << r.error().message();
  };
  auto creer = [&] {
    FinLot f = CreerLot(*index, "L", destination());
    EXPECT_FALSE(f.cree);  // failed before the lot was recorded
    return f.erreur;
  };
  sous("ALTER TABLE lots RENAME TO lots_ailleurs", "ALTER TABLE lots_ailleurs RENAME TO lots", creer,
       "lecture des lots : ", "no such table: lots");
  sous("CREATE TRIGGER piege BEFORE INSERT ON lots " + refus, "DROP TRIGGER piege", creer, "enregistrement du lot L : ",
       "écriture refusée");
  lot(false);
  sous("CREATE TRIGGER piege BEFORE UPDATE ON lots " + refus, "DROP TRIGGER piege",
       [&] { return ValiderLot(*index, "L", "Marie").erreur; }, "validation du lot L : ", "écriture refusée");
  ASSERT_TRUE(ValiderLot(*index, "L", "Marie").erreur);
  sous("CREATE TRIGGER piege BEFORE UPDATE OF etat ON fichiers WHEN NEW.etat = 'archive' " + refus,
       "DROP TRIGGER piege", [&] { return archiver().erreur; },
       "fin de l'archivage de " + original("Compta/f0.txt") + " : ", "écriture refusée");
}

// A journal line the index refuses leaves the lot created: its error comes back
// with the lot, told apart from a failure to create it.
TEST_F(Lots, LotCreeDontLaLigneDeJournalEchoue) {
  preparer(2);
  executer("CREATE TRIGGER piege BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'journal plein'); END");
  FinLot f = CreerLot(*index, "L", destination());
  executer("DROP TRIGGER piege");
  ASSERT_FALSE(f.erreur);
  EXPECT_TRUE(f.erreur.error().message().ends_with("journal plein")) << f.erreur.error().message();
  EXPECT_TRUE(f.cree);
  EXPECT_EQ(f.lot.Nom, "L");
  EXPECT_EQ(f.lot.NbFichiers, 2);
  auto lu = index->LotParNom("L");
  ASSERT_TRUE(lu) << lu.error().message();
  EXPECT_EQ(lu->ID, f.lot.ID);
}

}  // namespace
}  // namespace sorvane::pilote
