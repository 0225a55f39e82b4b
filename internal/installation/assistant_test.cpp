// The administrator's form, the cost choice and the getting-started checklist.
#include "installation/assistant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/connexion.h"
#include "store/store.h"

namespace sorvane::installation {
namespace {

namespace fs = std::filesystem;

// Feeds tables of inputs to Verifier and Politique and compares the exact French message, where an
// empty expected text means the call must succeed. Those checks need no disk. The checklist test
// works on a real store in a folder of its own: it reads the list, records actions in the store,
// reads again, then hides the list and counts the rows left in the table. kBon is exactly 12
// characters long, the least the form accepts.
constexpr const char* kBon = "Bonjour-2026";

Admin formulaire(bool google, std::string email, std::string nom, std::string mdp, std::string confirmation) {
  Admin a;
  a.Google = google;
  a.Email = std::move(email);
  a.Nom = std::move(nom);
  a.Mdp = std::move(mdp);
  a.Confirmation = std::move(confirmation);
  return a;
}

TEST(Admin, VerifierGivesTheFirstFailureWorded) {
  struct Cas {
    const char* nom;
    Admin a;
    std::string attendu;  // empty: passes
  };
  const std::string long81(81, 'e');
  // "court" misses more than the length, yet the length must be the criterion named.
  // "Claire-2026xx" has 13 characters, so it gets past the length and fails for holding "claire",
  // taken from the address because the name is empty. A Google form needs no address or password,
  // but its name is still checked.
  const std::vector<Cas> cas = {
      {"password form", formulaire(false, "claire@x.fr", "Claire", kBon, kBon), ""},
      {"blank name allowed", formulaire(false, " claire@x.fr ", "   ", kBon, kBon), ""},
      {"Google, nothing else", formulaire(true, "", "", "", ""), ""},
      {"Google and a name on two lines", formulaire(true, "", "Claire\nM", "", ""), "le nom tient sur une ligne"},
      {"name too long", formulaire(false, "claire@x.fr", long81, kBon, kBon), "nom trop long : 80 caractères au plus"},
      {"no address", formulaire(false, "", "Claire", kBon, kBon), "indiquez l'adresse e-mail"},
      {"bad address", formulaire(false, "claire", "Claire", kBon, kBon), "adresse e-mail invalide"},
      {"two criteria missed: the first named", formulaire(false, "claire@x.fr", "", "court", "court"),
       "mot de passe : 12 caractères au moins"},
      {"password holding the account name", formulaire(false, "claire@x.fr", "", "Claire-2026xx", "Claire-2026xx"),
       "mot de passe : sans le nom du compte"},
      {"confirmation one character off", formulaire(false, "claire@x.fr", "Claire", kBon, "Bonjour-2027"),
       "la confirmation ne correspond pas"},
  };
  for (const auto& c : cas) {
    auto r = c.a.Verifier();
    // error() is read only after a failure. A success counts as an empty text, so a form that
    // passes when it should not shows up as a plain mismatch of messages.
    if (c.attendu.empty())
      EXPECT_TRUE(r) << c.nom << " : " << (r ? "" : r.error().message());
    else
      EXPECT_EQ(r ? "" : r.error().message(), c.attendu) << c.nom;
  }
}

TEST(Admin, CriteriaFollowTheAccountNameOfNameAndAddress) {
  // Gives false for a missing key too, so the EXPECT_TRUE below also proves that a criterion keyed
  // "nom" exists.
  auto critere = [](const std::vector<comptes::Critere>& l, const char* cle) {
    for (const auto& c : l)
      if (c.Cle == cle) return c.OK;
    return false;
  };
  EXPECT_EQ(Criteres("", "", "").size(), 4u);
  EXPECT_FALSE(critere(Criteres("", "claire@x.fr", "Xclaire-2026ab"), "nom"));
  // The same password passes once a name is given: the account name is then "Bob", and "claire"
  // from the address no longer counts.
  EXPECT_TRUE(critere(Criteres("Bob", "claire@x.fr", "Xclaire-2026ab"), "nom"));
}

TEST(ChoixCout, PolitiqueBoundsTypesAndArchive) {
  struct Cas {
    const char* nom;
    ChoixCout c;
    std::string erreur;  // empty: passes
  };
  // The limit counts letters, not bytes: "é" takes two bytes in UTF-8, so 80 of them fill 160
  // bytes and still pass, while one more letter fails.
  std::string accents80, accents81;
  for (int i = 0; i < 80; ++i) accents80 += "é";
  accents81 = accents80 + "é";
  std::vector<Cas> cas;
  for (const char* type : {"m365", "autre", "serveur"}) {
    // The price range leaves out 0 and includes 100000, whatever the type. A host name is given
    // for each type so that the price alone decides the result.
    cas.push_back({type, {type, 0, "Hôte", ""}, "prix par To et par an : entre 0 et 100 000 €"});
    cas.push_back({type, {type, 100000, "Hôte", ""}, ""});
    cas.push_back({type, {type, 100000.01, "Hôte", ""}, "prix par To et par an : entre 0 et 100 000 €"});
    cas.push_back({type, {type, -5, "Hôte", ""}, "prix par To et par an : entre 0 et 100 000 €"});
  }
  cas.push_back({"80 accented letters", {"autre", 50, accents80, ""}, ""});
  cas.push_back({"81 accented letters", {"autre", 50, accents81, ""}, "nom de l'hébergeur : 80 caractères au plus"});
  cas.push_back({"blank host", {"autre", 50, "  ", ""}, "indiquez le nom de l'hébergeur"});
  cas.push_back({"unknown type", {"nuage \"x\"", 50, "", ""}, "type de stockage inconnu \"nuage \\\"x\\\"\""});
  // Archive names are matched exactly, so a difference of case makes the tariff unknown instead of
  // falling back to the default offer.
  cas.push_back({"archive differing by case", {"serveur", 50, "", "ovhcloud cold archive (france)"},
                 "tarif d'archive inconnu \"ovhcloud cold archive (france)\""});
  for (const auto& c : cas) {
    auto p = c.c.Politique();
    if (c.erreur.empty())
      EXPECT_TRUE(p) << c.nom << " " << c.c.Prix << " : " << (p ? "" : p.error().message());
    else
      EXPECT_EQ(p ? "" : p.error().message(), c.erreur) << c.nom << " " << c.c.Prix;
  }

  // The company's own server ignores the typed name and is not billed by volume. The empty archive
  // field selects the default offer, whose price must be the one in the tariff table.
  auto serveur = ChoixCout{"serveur", 120, "ignoré", ""}.Politique();
  ASSERT_TRUE(serveur);
  EXPECT_EQ(serveur->ActuelNom, "Serveur de fichiers déjà payé");
  EXPECT_FALSE(serveur->ActuelFactureAuVolume);
  EXPECT_EQ(serveur->ActuelToAn, 120);
  EXPECT_EQ(serveur->ArchiveNom, "OVHcloud Cold Archive (France)");
  EXPECT_EQ(serveur->ArchiveToAn, Tarif("OVHcloud Cold Archive (France)")->EurosToAn);
  EXPECT_EQ(serveur->FactureAnnuelle, 0);

  auto m365 = ChoixCout{"m365", 2200, "", "Wasabi"}.Politique();
  ASSERT_TRUE(m365);
  EXPECT_EQ(m365->ActuelNom, TarifM365().Nom);
  EXPECT_TRUE(m365->ActuelFactureAuVolume);
  EXPECT_EQ(m365->ArchiveNom, "Wasabi");

  // The spaces around the host's name are trimmed before it enters the policy.
  auto autre = ChoixCout{"autre", 40, "  Hébergeur local ", ""}.Politique();
  ASSERT_TRUE(autre);
  EXPECT_EQ(autre->ActuelNom, "Hébergeur local");
  EXPECT_TRUE(autre->ActuelFactureAuVolume);
}

class PremiersPasTest : public ::testing::Test {
 protected:
  // The process number and the test name keep parallel runs apart. If the store can't be opened,
  // the fatal assertion skips the test body and s_ stays null, which TearDown has to allow for.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dossier_ = fs::current_path() / ("premiers-pas-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    auto s = store::Ouvrir((dossier_ / "index.db").string());
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
  }
  void TearDown() override {
    // The store is closed before its folder is removed, so no database file is still open when it
    // is deleted.
    if (s_) (void)s_->Fermer();
    fs::remove_all(dossier_);
  }
  // A failed ASSERT here only leaves this helper: the calling test records the failure and goes
  // on.
  void journal(const char* quoi) {
    model::EntreeJournal e;
    e.Quoi = quoi;
    ASSERT_TRUE(s_->Journaliser(e));
  }
  fs::path dossier_;
  std::unique_ptr<store::Store> s_;
};

TEST_F(PremiersPasTest, PointsDoneHiddenByNameInAnyCaseOneRowKept) {
  // Stored with a capital and read back without one. This first account alone completes no point,
  // as Faits is still 0 below.
  ASSERT_TRUE(s_->AjouterCompte("Admin@x.fr", "admin", ""));
  auto p = LirePremiersPas(*s_, "admin@x.fr");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Points.size(), 4u);
  EXPECT_EQ(p->Points[0].Cle, "decisions");
  EXPECT_EQ(p->Points[3].Libelle, "Télécharger le rapport d'audit");
  EXPECT_EQ(p->Points[3].Ecran, "audit");
  EXPECT_EQ(p->Faits, 0);
  EXPECT_FALSE(p->Masque);
  EXPECT_TRUE(p->Visible);

  // Two journal entries, a second account and a lot together take Faits from 0 to 4.
  journal("decision");
  journal("rapport");
  ASSERT_TRUE(s_->AjouterCompte("Bob", "direction", ""));
  ASSERT_TRUE(s_->CreerLot("Lot 1", ""));
  p = LirePremiersPas(*s_, "admin@x.fr");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Faits, 4);
  for (const auto& x : p->Points) EXPECT_TRUE(x.Fait) << x.Cle;
  EXPECT_FALSE(p->Visible);  // all done

  // The two spellings differ by case and outer spaces but name one account, so the second call
  // must update the first one's row.
  ASSERT_TRUE(MasquerPremiersPas(*s_, " Admin@x.fr "));
  ASSERT_TRUE(MasquerPremiersPas(*s_, "admin@x.fr"));
  for (const char* nom : {"admin@x.fr", "ADMIN@X.FR"}) {
    p = LirePremiersPas(*s_, nom);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Masque) << nom;
    EXPECT_FALSE(p->Visible);
  }
  EXPECT_FALSE(LirePremiersPas(*s_, "bob")->Masque);
  // The table is queried directly because LirePremiersPas would not reveal a duplicate row.
  auto a = s_->DB();
  auto st = a.preparer("SELECT COUNT(*), MAX(masque) FROM premiers_pas");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->suivante());
  EXPECT_EQ(st->entier(0), 1);
  EXPECT_GT(st->entier(1), 0);
}

}  // namespace
}  // namespace sorvane::installation
