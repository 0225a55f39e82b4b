// The "qualifier" command run as a user would, after "scan": with the local
// classifier alone, and with a fake Dov service on loopback for the paid calls,
// the personal-data guard, the spending cap and the folder rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dov/faux_dov_test.h"
#include "programme.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using sorvane::dov::FauxDov;

// Builds a throwaway share and index for each test, runs commands through lancer, then checks the
// printed text, the bodies the fake service received and the rows left in the index. Order
// matters: files are written first, scan records them, and only then does qualifier have rows to
// work on. Whether SORVANE_DOV_CLE is set at the moment of the call decides between the local
// classifier and the paid service, so tests set it just around a run and clear it afterwards.
// Later runs in a test start from the states left in the same index by earlier ones.
class Qualifier : public ::testing::Test {
 protected:
  // Clears the key first, so that one inherited from the developer's shell cannot turn a
  // local-classifier test into one with paid calls.
  void SetUp() override {
    ::unsetenv("SORVANE_DOV_CLE");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep tests run in parallel out of each other's folders; the
    // removal that follows clears what a killed run with the same id may have left.
    base_ = fs::current_path() / ("qualifier-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Only the path is set here. The share itself comes into being with the first call to ecrire,
    // so a test that writes no file has no share at all.
    racine = (base_ / "partage").string();
    index = (base_ / "X.db").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  // A file of at least 64 KiB whose text starts with `tete`, modified ten years ago.
  void ecrire(const std::string& rel, const std::string& tete, std::size_t taille = 70000) {
    fs::path p = fs::path(racine) / rel;
    fs::create_directories(p.parent_path());
    // Padding is appended in whole sentences until the size is reached, so the file ends slightly
    // above taille. The filler is deliberately neutral: only the opening text and the name tell
    // one file from another.
    std::string contenu = tete + "\n";
    while (contenu.size() < taille) contenu += "Ligne de texte ordinaire sans rien de particulier. ";
    std::ofstream(p, std::ios::binary) << contenu;
    // Ten times 365 days, leap days ignored, so the date falls two or three days short of ten
    // calendar years. It must be set after the write, which would otherwise reset it to now.
    const std::time_t t = std::time(nullptr) - 10L * 365 * 86400;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // Returns the path so that the call can sit inside an argument list. The stream is a temporary,
  // closed before the return, so the command finds the whole file. A second call in the same test
  // overwrites the first policy.
  std::string politique(const std::string& json) {
    const std::string p = (base_ / "politique.json").string();
    std::ofstream(p) << json;
    return p;
  }
  Execution scan() { return lancer({"scan", "--racine", racine, "--index", index}); }

  struct Ligne {
    std::string etat, etiquette, source, decision, motif;
  };
  // Reads the outcome straight from the index, keyed by bare file name: two files of the same name
  // in different folders would collapse into one entry. A failed opening or query gives an empty
  // map, which shows up as a wrong size or as an exception from at().
  std::map<std::string, Ligne> lignes() {
    std::map<std::string, Ligne> m;
    auto s = sorvane::store::Ouvrir(index);
    if (!s) return m;
    auto a = (*s)->DB();
    // The column order must follow the field order of Ligne, because the row is stored by
    // position: column 0 is the key and columns 1 to 5 fill the structure.
    auto st = a.preparer("SELECT nom, etat, etiquette, source_nature, decision, motif FROM fichiers");
    if (!st) return m;
    (void)st->pourChaque([&] { m[st->texte(0)] = {st->texte(1), st->texte(2), st->texte(3), st->texte(4), st->texte(5)}; });
    return m;
  }

  fs::path base_;
  std::string racine, index;
};

TEST_F(Qualifier, SansCleLeClassifieurLocalDecide) {
  ecrire("Compta/facture-2015.txt", "Facture numéro 2015-001, montant TTC 1200 euros");
  ecrire("Compta/releve.txt", "Relevé de compte du mois de mars");
  ecrire("Projets/rapport.txt", "Rapport annuel et synthèse des indicateurs");
  ASSERT_EQ(scan().code, 0);

  Execution e = lancer({"qualifier", "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(e.sortie.starts_with("Aucune clé Dov : qualification par le classifieur local.\n"
                                   "  Le classifieur local ne dépasse jamais 75 % de certitude, et votre seuil est\n"
                                   "  à 80 % : les documents texte partiront tous en « à décider ». C'est voulu —\n"
                                   "  sans vrai classifieur, on ne décide pas d'archiver à votre place.\n"
                                   "Qualification terminée en "))
      << e.sortie;
  // All three files count as qualified even though the local classifier stays under the threshold:
  // being left to decide is an outcome, not a failure.
  EXPECT_NE(e.sortie.find("\n  Qualifiés 3 · Données personnelles 0 · Sans texte 0 · Échecs 0\n"), std::string::npos)
      << e.sortie;

  const auto l = lignes();
  ASSERT_EQ(l.size(), 3u);
  for (const auto& [nom, x] : l) {
    EXPECT_EQ(x.etat, "qualifie") << nom;
    EXPECT_FALSE(x.etiquette.empty()) << nom;
    EXPECT_FALSE(x.source.empty()) << nom;
    EXPECT_FALSE(x.decision.empty()) << nom;
  }
  EXPECT_EQ(l.at("facture-2015.txt").etiquette, "facture");
  {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s);
    auto j = (*s)->Journal(5);
    ASSERT_TRUE(j);
    // One run must leave one journal line, whatever the number of files; each comparison adds 0 or
    // 1 to the count.
    int qualifications = 0;
    for (const auto& x : *j) qualifications += x.Quoi == "qualification";
    EXPECT_EQ(qualifications, 1);
    auto b = (*s)->DernierBilan();
    // Two levels to check: the read itself may fail, and it may succeed with no report stored.
    ASSERT_TRUE(b && b->has_value());
    EXPECT_EQ((*b)->Fichiers, 3);
  }

  // A threshold of 0.7 is below the classifier's 75 % ceiling, so the warning seen in the first
  // run must be gone. Nothing has changed since, so the incremental run stops after two lines,
  // still with code 0.
  Execution encore = lancer({"qualifier", "--index", index, "--incremental", "--seuil", "0.7"});
  EXPECT_EQ(encore.code, 0) << encore.erreurs;
  EXPECT_EQ(encore.sortie,
            "Aucune clé Dov : qualification par le classifieur local.\nRien de nouveau depuis la dernière analyse.\n");
}

TEST_F(Qualifier, RienAQualifierEtPolitiqueIllisible) {
  Execution vide = lancer({"qualifier", "--index", index});
  EXPECT_EQ(vide.code, 1);
  EXPECT_NE(vide.erreurs.find("erreur : rien à qualifier : aucune analyse"), std::string::npos) << vide.erreurs;

  // The index still holds no scan, yet the error is about the policy: the policy is checked before
  // the search for files to qualify.
  Execution mauvaise = lancer({"qualifier", "--index", index, "--politique", politique("{\"seuil_certitude\": 7}")});
  EXPECT_EQ(mauvaise.code, 1);
  EXPECT_NE(mauvaise.erreurs.find("erreur : seuil de certitude hors bornes : 7"), std::string::npos) << mauvaise.erreurs;
}

TEST_F(Qualifier, AvecDovGroupeGardeEtRegleDuDossier) {
  // Numbers 100 to 139 give forty names that differ only in their digits, all in one folder, which
  // is what lets them be treated as a group.
  for (int i = 0; i < 40; ++i)
    ecrire("Contrats/Contrat client " + std::to_string(100 + i) + ".txt",
           "Contrat de prestation numéro " + std::to_string(i) + " entre les parties.");
  // This file carries two kinds of personal data and the next one an IBAN alone; the second half
  // of the test relies on that difference.
  ecrire("Divers/personnel.txt", "IBAN FR76 3000 6000 0112 3456 7890 189, N° sécu 1 85 05 78 006 084 91");
  ecrire("Divers/fournisseur.txt", "Règlement par virement, IBAN FR76 3000 6000 0112 3456 7890 189");
  ecrire("Projets/setup_logiciel.exe", "MZ binaire");
  for (int i = 0; i < 5; ++i) ecrire("Projets/compte rendu " + std::to_string(i) + ".txt", "Compte rendu de réunion " + std::to_string(i));
  ASSERT_EQ(scan().code, 0);

  FauxDov faux;
  // The same answer serves every request, reports included. At 0.95 it clears the default
  // threshold of 80 %, so low confidence cannot explain an undecided file.
  faux.repondre(200, R"({"answers":{"nature":{"type":"choice","choice":"contrat","confidence":0.95}},"usage":{"input_tokens":1000}})");
  ::setenv("SORVANE_DOV_CLE", "cle-essai", 1);
  Execution e = lancer({"qualifier", "--index", index, "--url", faux.url()});
  ::unsetenv("SORVANE_DOV_CLE");
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_TRUE(e.sortie.starts_with("Qualification par Dov, 8 fichiers de front.\n")) << e.sortie;
  // The printed total is compared with what the fake really received, so a call missing from the
  // count, or counted twice, is caught.
  const int appels = faux.requetes();
  EXPECT_NE(e.sortie.find("  Appels à Dov " + std::to_string(appels) + " · Jetons "), std::string::npos) << e.sortie;

  // The 40 like-named contracts cost 5 calls; the rest is 5 reports asked one by one.
  int contrats = 0;
  for (const auto& c : faux.corps()) contrats += c.find("Contrat client") != std::string::npos;
  EXPECT_EQ(contrats, 5);
  // No extract with personal data left the machine (the IBAN alone is held back by default).
  for (const auto& c : faux.corps()) EXPECT_EQ(c.find("FR76"), std::string::npos) << c;

  const auto l = lignes();
  int parDossier = 0;
  for (const auto& [nom, x] : l) parDossier += x.source == "dossier";
  // Forty contracts less the five that were asked leaves 35 settled by the folder rule, and no
  // other file may have been labelled that way.
  EXPECT_EQ(parDossier, 35);
  EXPECT_EQ(l.at("personnel.txt").decision, "sensible");
  EXPECT_EQ(l.at("setup_logiciel.exe").decision, "a_decider");
  EXPECT_EQ(l.at("setup_logiciel.exe").motif,
            "« setup_logiciel.exe » est un installeur téléchargé, laissé dans un dossier de documents : il est mis de "
            "côté pour décision, sans bloquer le reste du dossier.");
  // A report beside the installer still gets its own decision, which shows the installer does not
  // hold back its folder.
  EXPECT_NE(l.at("compte rendu 0.txt").decision, "a_decider");

  // With "iban_seul_bloque" false, the IBAN alone may be asked about; the rest never.
  {
    auto s = sorvane::store::Ouvrir(index);
    ASSERT_TRUE(s);
    auto a = (*s)->DB();
    // Puts just these two rows back to their state before qualification, without a new scan. The
    // other rows keep their result, so they must not be paid for again.
    auto st = a.preparer("UPDATE fichiers SET etat = 'inventorie', sensible = 0, decision = '' WHERE nom IN ('personnel.txt', 'fournisseur.txt')");
    ASSERT_TRUE(st && st->executer());
  }
  FauxDov second;
  // This reply has neither a type nor a usage block, and the run must still accept it.
  second.repondre(200, R"({"answers":{"nature":{"choice":"facture","confidence":0.9}}})");
  ::setenv("SORVANE_DOV_CLE", "cle-essai", 1);
  Execution f = lancer({"qualifier", "--index", index, "--url", second.url(), "--politique",
                        politique(R"({"iban_seul_bloque": false})")});
  ::unsetenv("SORVANE_DOV_CLE");
  ASSERT_EQ(f.code, 0) << f.erreurs;
  // Two files were put back but one request is expected: personnel.txt also holds a social
  // security number, so the relaxed IBAN rule does not release it.
  ASSERT_EQ(second.requetes(), 1) << f.sortie;
  EXPECT_NE(second.dernierCorps().find("fournisseur.txt"), std::string::npos);
  EXPECT_NE(f.sortie.find("  1 fichier porte un IBAN seul (factures fournisseurs) et a été qualifié\n"), std::string::npos)
      << f.sortie;
}

TEST_F(Qualifier, PlafondEtCout) {
  ecrire("Projets/rapport.txt", "Rapport d'activité");
  ASSERT_EQ(scan().code, 0);
  FauxDov faux;
  faux.repondre(200, R"({"answers":{"nature":{"choice":"rapport","confidence":0.9}},"usage":{"input_tokens":1500000}})");
  ::setenv("SORVANE_DOV_CLE", "cle-essai", 1);
  // The later figures, 0.06 $ for 1,500,000 tokens, imply about 0.04 $ per million, so this cap
  // covers some 250 tokens. The call must be refused before it is sent, and the run still ends
  // normally.
  Execution cap = lancer({"qualifier", "--index", index, "--url", faux.url(), "--politique",
                          politique(R"({"dov": {"plafond_dollars": 0.00001}})")});
  ASSERT_EQ(cap.code, 0) << cap.erreurs;
  EXPECT_EQ(faux.requetes(), 0);
  EXPECT_NE(cap.sortie.find("  Appels à Dov 0 · Jetons 0 · Coût estimé 0.00 $ · Plafond atteint\n"), std::string::npos)
      << cap.sortie;
  EXPECT_EQ(lignes().at("rapport.txt").source, "plafond");

  // Asked again without a cap (the capped nature is sent back to qualification).
  Execution paye = lancer({"qualifier", "--index", index, "--url", faux.url()});
  ::unsetenv("SORVANE_DOV_CLE");
  ASSERT_EQ(paye.code, 0) << paye.erreurs;
  // The fake is shared with the capped run, so a total of 1 means that run sent nothing and this
  // one sent a single request.
  EXPECT_EQ(faux.requetes(), 1);
  EXPECT_NE(paye.sortie.find("  Appels à Dov 1 · Jetons 1500000 · Coût estimé 0.06 $\n"), std::string::npos)
      << paye.sortie;
}

TEST_F(Qualifier, DossierRemplaceParUnLienNestPasLu) {
  ecrire("Public/note.txt", "Note de service");
  ASSERT_EQ(scan().code, 0);
  // After the scan, the folder becomes a link to a private folder holding a file of the same name.
  const fs::path prive = base_ / "prive";
  fs::create_directories(prive);
  // The file starts with an IBAN, so reading it would leave traces in the extract and the
  // sensitive flag. The test owns the folder, so its permissions would not stop the read: the
  // refusal has to come from the link.
  std::ofstream(prive / "note.txt") << "IBAN FR76 3000 6000 0112 3456 7890 189 secret";
  ::chmod(prive.c_str(), 0700);
  fs::remove_all(fs::path(racine) / "Public");
  fs::create_directory_symlink(prive, fs::path(racine) / "Public");

  Execution e = lancer({"qualifier", "--index", index});
  ASSERT_EQ(e.code, 0) << e.erreurs;
  EXPECT_EQ(e.sortie.find("FR76"), std::string::npos);
  auto s = sorvane::store::Ouvrir(index);
  ASSERT_TRUE(s);
  auto a = (*s)->DB();
  auto st = a.preparer("SELECT lecture, extrait, sensible FROM fichiers WHERE nom = 'note.txt'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->suivante());
  // The row stays in the index, marked unreadable, with no extract and no sensitive flag, so
  // nothing of the private file is revealed even indirectly.
  EXPECT_EQ(st->texte(0), "lecture_impossible");
  EXPECT_EQ(st->texte(1), "");
  EXPECT_EQ(st->entier(2), 0);
}

}  // namespace
