// The road of a lot run as a user would, on a small share of old invoices of at
// least 64 KiB: "scan", "qualifier --seuil 0.4", "lot", "valider", "archiver"
// (refused before validation, dry, with a file changed since validation, then
// again), "verifier" and "restaurer" with every file back as it was; "--test" on
// the five commands leaving the share and the destination untouched; a missing
// copy found by "verifier"; lot names that would share a folder or a manifest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "programme.h"

namespace {

namespace fs = std::filesystem;

// What must survive an archiving and its restoring.
struct Etat {
  std::string contenu;
  struct timespec acces {}, modifie {};
  uid_t proprietaire = 0;
  gid_t groupe = 0;
  mode_t mode = 0;
  std::string acl;
  // Everything but the bytes, as text, so that a difference shows which it is.
  std::string meta() const {
    return "accès " + std::to_string(acces.tv_sec) + "." + std::to_string(acces.tv_nsec) + ", modifié " +
           std::to_string(modifie.tv_sec) + "." + std::to_string(modifie.tv_nsec) + ", " +
           std::to_string(proprietaire) + ":" + std::to_string(groupe) + ", mode " + std::to_string(mode) +
           ", acl " + acl;
  }
};

// A file's bytes, read without moving its access time where the system allows it.
std::string lire(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string s = toutLire(fd);
  ::close(fd);
  return s;
}

Etat etat(const fs::path& p) {
  Etat e;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return e;
  e.contenu = lire(p);
  e.acces = st.st_atim;
  e.modifie = st.st_mtim;
  e.proprietaire = st.st_uid;
  e.groupe = st.st_gid;
  e.mode = st.st_mode;
  if (acl_t a = acl_get_file(p.c_str(), ACL_TYPE_ACCESS)) {
    if (char* t = acl_to_text(a, nullptr)) {
      e.acl = t;
      acl_free(t);
    }
    acl_free(a);
  }
  return e;
}

// Every file under a folder with its bytes and modification time: what "unchanged" compares.
std::map<std::string, std::string> instantane(const fs::path& dossier) {
  std::map<std::string, std::string> m;
  if (!fs::exists(dossier)) return m;
  for (const auto& e : fs::recursive_directory_iterator(dossier)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    m[e.path().string()] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                           (e.is_regular_file() ? lire(e.path()) : std::string("<dossier>"));
  }
  return m;
}

class Lots : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SORVANE_DOV_CLE");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::weakly_canonical(fs::current_path() / ("lots-" + std::to_string(::getpid()) + "-" + info->name()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    racine = (base_ / "partage").string();
    destination = (base_ / "D").string();
    index = (base_ / "X.db").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  // An invoice of 70 000 bytes, modified twelve years ago, read eleven years ago.
  void facture(const std::string& rel, int numero) {
    fs::path p = fs::path(racine) / rel;
    fs::create_directories(p.parent_path());
    std::string contenu = "Facture numéro 2013-" + std::to_string(numero) + ", montant TTC 1200 euros, TVA 20 %\n";
    while (contenu.size() < 70000) contenu += "Designation : prestation de conseil, quantite 1, prix unitaire HT. ";
    contenu.resize(70000);
    std::ofstream(p, std::ios::binary) << contenu;
    const std::time_t t = std::time(nullptr) - 12L * 365 * 86400;
    struct timespec ts[2] = {{t + 86400 * 365, 123456789}, {t, 987654321}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // Three invoices, inventoried and qualified as a user would.
  void partage() {
    facture("Compta/2013/facture-1.txt", 1);
    facture("Compta/2013/facture-2.txt", 2);
    facture("Compta/facture-3.txt", 3);
    Execution s = lancer({"scan", "--racine", racine, "--index", index});
    ASSERT_EQ(s.code, 0) << s.erreurs;
    Execution q = lancer({"qualifier", "--index", index, "--seuil", "0.4"});
    ASSERT_EQ(q.code, 0) << q.erreurs;
  }
  Execution sorvane(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.end(), {"--index", index});
    return lancer(args, terminal);
  }
  std::string archive(const std::string& lot, const std::string& rel) const {
    return destination + "/Sorvane/" + lot + "/" + rel;
  }

  fs::path base_;
  std::string racine, destination, index;
};

TEST_F(Lots, DuLotALaRestitution) {
  partage();
  const std::vector<std::string> fichiers = {"Compta/2013/facture-1.txt", "Compta/2013/facture-2.txt",
                                             "Compta/facture-3.txt"};
  // Each file gets its own mode and owner, and an access list where the volume takes one.
  const bool root = ::geteuid() == 0;
  for (std::size_t i = 0; i < fichiers.size(); ++i) {
    const std::string p = racine + "/" + fichiers[i];
    ::chmod(p.c_str(), i == 0 ? 0640 : 0604);
    if (root) {
      ASSERT_EQ(::chown(p.c_str(), 1234 + i, 2345 + i), 0);
    }
    if (acl_t a = acl_from_text("u::rw-,u:4321:r--,g::r--,m::r--,o::---")) {
      (void)acl_set_file(p.c_str(), ACL_TYPE_ACCESS, a);
      acl_free(a);
    }
  }
  std::map<std::string, Etat> avant;
  for (const auto& f : fichiers) avant[f] = etat(racine + "/" + f);

  Execution l = sorvane({"lot", "--nom", "L1", "--destination", destination});
  ASSERT_EQ(l.code, 0) << l.erreurs;
  EXPECT_EQ(l.sortie, "Lot L1 : 3 fichiers, 205 Ko, destination " + destination +
                          "/Sorvane\nCe lot n'est pas validé. Rien ne bougera avant « sorvane valider ».\n");

  Execution refuse = sorvane({"archiver", "--lot", "L1"});
  EXPECT_EQ(refuse.code, 1);
  EXPECT_EQ(refuse.erreurs, "erreur : lot L1 non validé\n");
  Execution blanc = sorvane({"archiver", "--lot", "L1", "--blanc"});
  ASSERT_EQ(blanc.code, 0) << blanc.erreurs;
  EXPECT_EQ(blanc.sortie, "À déplacer 3 · 205 Ko\n");
  EXPECT_FALSE(fs::exists(destination + "/Sorvane/L1"));

  Execution v = sorvane({"valider", "--lot", "L1", "--qui", "Direction financière"});
  ASSERT_EQ(v.code, 0) << v.erreurs;
  EXPECT_EQ(v.sortie, "Lot L1 validé par Direction financière : 3 fichiers.\n");

  // The third invoice is changed after validation: it stays and goes back to qualification.
  const std::string change = racine + "/Compta/facture-3.txt";
  std::ofstream(change, std::ios::app) << "Avoir : -100 euros\n";
  // On a console, the progress line comes first, ended by a line break.
  Execution a = sorvane({"archiver", "--lot", "L1"}, true);
  ASSERT_EQ(a.code, 0) << a.erreurs;
  EXPECT_EQ(a.sortie, "\r  2 fichiers · 136,7 Ko \nDéplacés 2 · 136,7 Ko · Refus 1\n  refusé : " + change +
                          " : modifié depuis la validation, il repasse par la qualification\n");
  EXPECT_TRUE(fs::exists(change));
  for (const auto& f : {fichiers[0], fichiers[1]}) {
    EXPECT_EQ(lire(archive("L1", f)), avant[f].contenu) << f;
    EXPECT_FALSE(fs::exists(racine + "/" + f)) << f;
    EXPECT_TRUE(fs::exists(racine + "/" + f + ".sorvane.txt")) << f;
  }
  const std::string manifeste = lire(destination + "/Sorvane/.sorvane/lot-L1.csv");
  EXPECT_NE(manifeste.find("facture-1.txt"), std::string::npos) << manifeste;
  EXPECT_EQ(manifeste.find("facture-3.txt"), std::string::npos) << manifeste;

  Execution encore = sorvane({"archiver", "--lot", "L1"});
  ASSERT_EQ(encore.code, 0) << encore.erreurs;
  EXPECT_EQ(encore.sortie, "Déplacés 0 · Déjà archivés 2\n");

  Execution ok = sorvane({"verifier", "--lot", "L1"});
  ASSERT_EQ(ok.code, 0) << ok.erreurs;
  EXPECT_EQ(ok.sortie, "  2 intacts\n\n");

  Execution r = sorvane({"restaurer", "--lot", "L1", "--qui", "Marie"}, true);
  ASSERT_EQ(r.code, 0) << r.erreurs;
  EXPECT_EQ(r.sortie, "\r  2 fichiers sur 3 \nRestitués 2 · 136,7 Ko\n");
  for (const auto& f : {fichiers[0], fichiers[1]}) {
    const Etat apres = etat(racine + "/" + f);
    EXPECT_TRUE(apres.contenu == avant[f].contenu) << f;
    EXPECT_EQ(apres.meta(), avant[f].meta()) << f;
    EXPECT_FALSE(fs::exists(racine + "/" + f + ".sorvane.txt")) << f;
    EXPECT_FALSE(fs::exists(archive("L1", f))) << f;
  }
  if (root) {
    EXPECT_EQ(etat(racine + "/" + fichiers[1]).proprietaire, 1235u);
  }
}

TEST_F(Lots, ModeTestPuisCopieManquanteEtNomsVoisins) {
  partage();
  const auto share = instantane(racine);
  const std::vector<std::vector<std::string>> commandes = {
      {"lot", "--nom", "T", "--destination", destination},
      {"valider", "--lot", "T", "--qui", "Direction financière"},
      {"archiver", "--lot", "T"},
      {"verifier", "--lot", "T"},
      {"restaurer", "--lot", "T"},
  };
  const std::vector<std::string> attendus = {
      "Lot T : 3 fichiers, 205 Ko, destination " + destination +
          "/Sorvane\nCe lot n'est pas validé. Rien ne bougera avant « sorvane valider ».\n",
      "Lot T validé par Direction financière : 3 fichiers.\n",
      "Déplacés 0 · Simulés 3 · 205 Ko\n",
      "  3 intacts\n\n",
      "Restitués 0 · Simulés 3 · 205 Ko\n",
  };
  for (std::size_t i = 0; i < commandes.size(); ++i) {
    auto args = commandes[i];
    args.push_back("--test");
    Execution e = sorvane(args);
    ASSERT_EQ(e.code, 0) << args[0] << " : " << e.erreurs;
    EXPECT_EQ(e.sortie, "Mode test — aucun fichier n'est déplacé\n" + attendus[i]) << args[0];
  }
  EXPECT_EQ(instantane(racine), share);
  EXPECT_FALSE(fs::exists(destination));

  // On the real index: a copy deleted after archiving is missing.
  ASSERT_EQ(sorvane({"lot", "--nom", "L1*", "--destination", destination}).code, 0);
  Execution voisin = sorvane({"lot", "--nom", "L1?", "--destination", destination});
  EXPECT_EQ(voisin.code, 1);
  EXPECT_EQ(voisin.erreurs,
            "erreur : le lot L1? partagerait le dossier ou le bordereau du lot L1* : choisissez un autre nom\n");
  ASSERT_EQ(sorvane({"valider", "--lot", "L1*", "--qui", "Direction financière"}).code, 0);
  Execution a = sorvane({"archiver", "--lot", "L1*", "--empreintes=false", "--marqueur=false"});
  ASSERT_EQ(a.code, 0) << a.erreurs;
  EXPECT_EQ(a.sortie, "Déplacés 3 · 205 Ko\n");
  EXPECT_FALSE(fs::exists(racine + "/Compta/facture-3.txt.sorvane.txt"));
  const std::string copie = archive("L1-", "Compta/facture-3.txt");
  ASSERT_TRUE(fs::exists(copie));
  fs::remove(copie);

  Execution manque = sorvane({"verifier"});
  EXPECT_EQ(manque.code, 1);
  EXPECT_EQ(manque.sortie,
            "  0 intacts\n"
            "  2 présents mais sans empreinte enregistrée : leur intégrité n'est pas vérifiable\n"
            "  1 MANQUANTS — ils ne sont plus à l'emplacement d'archive\n"
            "  facture-3.txt : introuvable à " + copie + "\n\n");
  EXPECT_EQ(manque.erreurs, "erreur : 1 fichier(s) d'archive manquant(s) ou abîmé(s)\n");

  Execution aucun = sorvane({"verifier", "--lot", "X"});
  EXPECT_EQ(aucun.code, 0) << aucun.erreurs;
  EXPECT_EQ(aucun.sortie, "  0 intacts\n\n");
}

}  // namespace
