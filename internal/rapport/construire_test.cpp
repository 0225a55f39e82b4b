// The report gathered from a small index: the summary's fields, the owners
// emptied for a single owner, the default number of duplicate groups, and the
// natures kept under a legal keeping duration.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "rapport/rapport.h"
#include "rules/rules.h"
#include "store/commun_test.h"

namespace sorvane::rapport {
namespace {

class Construction : public store::DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    ASSERT_TRUE(s);
  }
  // One file row with the columns the report reads.
  void ajouter(const std::string& etiquette, const std::string& decision, const std::string& proprietaire,
               std::int64_t taille, std::int64_t groupe = 0) {
    ++id;
    auto a = s->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "decision, proprietaire, etat, groupe_doublon) VALUES (?, ?, '/srv', ?, 'txt', ?, ?, 0, 0, ?, ?, ?, "
        "'qualifie', ?)");
    ASSERT_TRUE(st);
    const std::string nom = "f" + std::to_string(id) + ".txt";
    st->lier(id, "/srv/" + nom, nom, taille, static_cast<std::int64_t>(std::time(nullptr)) - 86400, etiquette,
             decision, proprietaire, groupe);
    ASSERT_TRUE(st->executer());
  }

  std::unique_ptr<store::Store> s;
  std::int64_t id = 0;
};

TEST_F(Construction, ChampsDuResumeEtOptions) {
  ajouter("facture", "archiver", "alice", 1000);
  ajouter("facture", "a_decider", "alice", 500);
  ajouter("contrat", "dependant", "alice", 250);
  OptionsRapport o;
  o.Client = "Cabinet";
  o.Serveur = "srv";
  o.Cout.ActuelToAn = 100;
  o.Cout.ArchiveNom = "";
  auto r = Construire(*s, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Client, "Cabinet");
  EXPECT_EQ(r->NbFichiers, 3);
  EXPECT_EQ(r->Octets, 1750);
  EXPECT_EQ(r->Archivables, 1);
  EXPECT_EQ(r->OctetsArchivable, 1000);
  EXPECT_EQ(r->ADecider, 1);
  EXPECT_EQ(r->Dependants, 1);
  EXPECT_FALSE(r->Test);
  EXPECT_EQ(r->Date.size(), 10u);
  EXPECT_EQ(r->Date[2], '/');
  EXPECT_EQ(r->DerniereAnalyse, "");
  EXPECT_EQ(r->CoutNomActuel, "stockage actuel");
  EXPECT_EQ(r->CoutNomArchive, "archive froide");
  EXPECT_EQ(r->Cout.Octets, 1000);
  EXPECT_TRUE(r->Cout.Connu);
  EXPECT_EQ(r->Tarifs.size(), cout::Tarifs().size());
  EXPECT_EQ(r->Tranches.size(), 6u);
  ASSERT_EQ(r->Etiquettes.size(), 2u);
  EXPECT_EQ(r->Etiquettes[0].Cle, "facture");
  // A single owner gives no owner table.
  EXPECT_TRUE(r->Proprietaires.empty());
  ASSERT_EQ(r->Retentions.size(), 2u);
  EXPECT_EQ(r->Retentions[0].Etiquette, "facture");
  EXPECT_EQ(r->Retentions[0].Annees, 10);
  EXPECT_EQ(r->Retentions[0].Octets, 1500);
  EXPECT_EQ(r->Retentions[0].Fondement, rules::Fondement("facture"));

  ajouter("facture", "archiver", "bob", 10);
  o.Test = true;
  r = Construire(*s, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Proprietaires.size(), 2u);
  EXPECT_TRUE(r->Test);
}

TEST_F(Construction, VingtGroupesDeDoublonsParDefaut) {
  for (int g = 1; g <= 25; ++g) {
    ajouter("autre", "", "alice", 100 + g, g);
    ajouter("autre", "", "alice", 100 + g, g);
  }
  OptionsRapport o;
  auto r = Construire(*s, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Doublons.size(), 20u);
  EXPECT_EQ(r->Doublons[0].Taille, 125);  // the one that wastes most first
  o.Doublons = 3;
  EXPECT_EQ(Construire(*s, o)->Doublons.size(), 3u);
}

TEST_F(Construction, RetentionsSansDureeOuHorsDesQuaranteAbsentes) {
  // Every nature the built-in policy keeps has a legal basis; one it does not keep is left out.
  ajouter("rapport", "", "alice", 1'000'000);
  ajouter("paie", "", "alice", 2'000'000);
  // Forty larger natures push "facture" out of the forty largest.
  for (int i = 0; i < 40; ++i) ajouter("nature" + std::to_string(i), "", "alice", 10'000 + i);
  ajouter("facture", "", "alice", 5);
  const auto r = Retentions(*s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Etiquette, "paie");
  EXPECT_EQ(r[0].Annees, 50);
  EXPECT_EQ(r[0].N, 1);

}

}  // namespace
}  // namespace sorvane::rapport
