// Path forms: Windows long-path rules as text, POSIX canonical forms and keys,
// UNC paths of this machine mapped to local folders, Samba shares and SMB mounts.
#include "canon/canon.h"
#include "canon/samba.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane::canon {
namespace {

namespace fs = std::filesystem;

// The "\\?\" prefix turns off Windows' own path normalisation, so ".", "..", doubled separators
// and "/" have to be settled before it is added. For example "C:/a/b" becomes "C:\a\b" and then
// takes the prefix, and "\\srv\..\x" keeps its host and becomes "\\?\UNC\srv\x".
TEST(CheminLong, FormesLongues) {
  struct Cas {
    std::string entree, attendu;
  } cas[] = {
      {R"(C:\Partage\.\a\..\b\)", R"(\\?\C:\Partage\b)"},
      {R"(C:\)", R"(\\?\C:\)"},
      {"C:/a/b", R"(\\?\C:\a\b)"},
      {R"(\\srv\data\x)", R"(\\?\UNC\srv\data\x)"},
      {"//srv/data/x/", R"(\\?\UNC\srv\data\x)"},
      {R"(C:\..\x)", R"(\\?\C:\x)"},
      {R"(\\srv\..\x)", R"(\\?\UNC\srv\x)"},
      {R"(\\?\C:\x)", R"(\\?\C:\x)"},
      {R"(\\.\PhysicalDrive0)", R"(\\.\PhysicalDrive0)"},
      {"rel/dossier", "rel/dossier"},
      {"C:rel", "C:rel"},
      {"", ""},
  };
  for (const auto& c : cas) {
    auto r = CheminLong(c.entree);
    EXPECT_EQ(r, c.attendu) << c.entree;
    // A second pass must neither stack a prefix on a path that has one nor alter a path the first
    // pass left alone, such as "C:rel".
    EXPECT_EQ(CheminLong(r), r) << "idempotence : " << c.entree;
  }
}

// The UNC form needs its own rule: removing just "\\?\" would leave "UNC\srv\data\x", so the whole
// "\\?\UNC\" gives way to "\\".
TEST(CheminLong, SansPrefixeEtNettoyage) {
  EXPECT_EQ(SansPrefixeLong(R"(\\?\UNC\srv\data\x)"), R"(\\srv\data\x)");
  EXPECT_EQ(SansPrefixeLong(R"(\\?\C:\x)"), R"(C:\x)");
  EXPECT_EQ(SansPrefixeLong(R"(C:\x)"), R"(C:\x)");
}

// The root decides how far ".." may climb. "C:\a\..\..\.." loses "a" and then stops at "C:\",
// while "a\..\.." has no root and ends empty; the POSIX cleaning differs here, as it keeps the
// surplus ".." of a relative path.
TEST(NettoyerWindows, RacineGardee) {
  struct Cas {
    std::string entree, attendu;
  } cas[] = {
      {R"(C:\a\..\..\..)", R"(C:\)"},
      {R"(C:\)", R"(C:\)"},
      {R"(D:\a\.\b\..\c\\)", R"(D:\a\c)"},
      {"C:", "C:"},
      {R"(C:a\..\b)", "C:b"},  // drive-relative: the drive stays
      {R"(\\srv\partage\x\)", R"(\\srv\partage\x)"},
      {R"(\\srv\partage\..\..\x)", R"(\\srv\x)"},  // the host stays
      {R"(\\srv\..)", R"(\\srv)"},
      {R"(a\\b\.\c\)", R"(a\b\c)"},
      {R"(a\..\..)", ""},
      {"", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(NettoyerWindows(c.entree), c.attendu) << c.entree;
}

// In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it stays
// and gives "../b". At the root a trailing "/" is the path itself and is kept.
TEST(Comparable, ClesPosix) {
  struct Cas {
    std::string entree, attendu;
  } cas[] = {
      {"/srv/Dossier/", "/srv/Dossier"},
      {"/srv//Dossier/./x/..", "/srv/Dossier"},
      {"/", "/"},
      {"//", "/"},
      {"/srv/DOSSIER", "/srv/DOSSIER"},  // case-sensitive file systems: case kept
      {"a/../../b", "../b"},
      {"", "."},
  };
  for (const auto& c : cas) EXPECT_EQ(Comparable(c.entree), c.attendu) << c.entree;
}

TEST(VersLocal, PartagesDeCetteMachine) {
  const std::vector<std::string> h = {"serveur"};
  // Each entry sets up an edge: a share with an empty folder maps nothing, the trailing "/" must
  // not be doubled when a rest is joined, and of two names differing in case the first wins, so
  // "/ailleurs" is never returned.
  const std::vector<Partage> p = {{"Vide", ""}, {"Compta", "/srv/partages/Compta/"}, {"compta", "/ailleurs"}};
  struct Cas {
    std::string entree;
    std::optional<std::string> attendu;
  } cas[] = {
      {R"(\\SERVEUR\Compta\2024)", "/srv/partages/Compta/2024"},
      {R"(\\serveur\compta\2024\janvier)", "/srv/partages/Compta/2024/janvier"},
      {"//localhost/COMPTA/a", "/srv/partages/Compta/a"},
      {R"(\\127.0.0.1\compta)", "/srv/partages/Compta/"},
      {R"(\\127.0.0.1\compta\)", "/srv/partages/Compta/"},
      {R"(\\autre\Compta\x)", std::nullopt},
      {R"(\\serveur\Inconnu\x)", std::nullopt},
      {R"(\\serveur\Vide\x)", std::nullopt},
      {R"(\\serveur)", std::nullopt},
      {"/srv/partages/Compta", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(VersLocal(c.entree, h, p), c.attendu) << c.entree;
  // An empty host name never matches an empty host.
  EXPECT_EQ(VersLocal(R"(\\\Compta\x)", {""}, p), std::nullopt);
}

// Gives each test a fresh tree on disk: the real folder "Reel/Sous" and a link "lien" to "Reel",
// so one place can be reached by two spellings.
class Dossier : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    racine_ = fs::temp_directory_path() / ("canon-" + std::to_string(::getpid()));
    fs::create_directories(racine_ / "Reel" / "Sous");
    // The temporary folder may itself lie behind a link. Resolving the root once it exists lets
    // expected values built from it be compared as text with canonical results.
    racine_ = fs::canonical(racine_);
    fs::create_directory_symlink(racine_ / "Reel", racine_ / "lien");
  }
  // Links are removed as links, without following them, so the clean-up stays inside the tree.
  void TearDown() override { fs::remove_all(racine_); }
  std::string ecrire(const std::string& nom, const std::string& texte) {
    auto p = (racine_ / nom).string();
    // The stream is a temporary destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is returned to a caller that will read it.
    std::ofstream(p) << texte;
    return p;
  }
  fs::path racine_;
};

TEST_F(Dossier, CanoniqueResoutLAncetreEtGardeLaFinManquante) {
  const std::string r = racine_.string();
  fs::create_directories(racine_ / "partage");
  fs::create_directories(racine_ / "ailleurs" / "cible");
  // The link and its target have different parents, which tells the two readings of ".." apart:
  // "partage/lien/../secret" is "ailleurs/secret" once the link is followed, but would be
  // "partage/secret" if cleaned as text first.
  fs::create_directory_symlink(racine_ / "ailleurs" / "cible", racine_ / "partage" / "lien");
  struct Cas {
    std::string entree, attendu;
  } cas[] = {
      {r + "/lien/Sous", r + "/Reel/Sous"},
      {r + "/lien/Sous/", r + "/Reel/Sous"},
      {r + "/lien/Sous/Absent/Fichier.TXT", r + "/Reel/Sous/Absent/Fichier.TXT"},
      {r + "/lien/./Sous/../Sous//Absent", r + "/Reel/Sous/Absent"},
      {"/absent-sorvane/a/b", "/absent-sorvane/a/b"},
      {"/absent-sorvane/a/../b/./c", "/absent-sorvane/b/c"},
      // ".." after a link is the parent of the link's target, as the system opens it.
      {r + "/partage/lien/../secret", r + "/ailleurs/secret"},
      {r + "/partage/lien/../secret/x/../y", r + "/ailleurs/secret/y"},
      {r + "/partage/lien/..", r + "/ailleurs"},
      {r + "/partage/absent/../secret", r + "/partage/secret"},
      // A part holding a NUL is never queried (the call would stop at the NUL): kept as typed.
      {r + "/lien/Sous" + std::string("\0x", 2) + "/y", r + "/Reel/Sous" + std::string("\0x", 2) + "/y"},
      {"", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(Canonique(c.entree), c.attendu) << c.entree;

  // The current folder belongs to the whole process, so it is saved here and put back before the
  // tree is removed. The checks in between are EXPECT, which do not leave the test early and skip
  // that step.
  auto avant = fs::current_path();
  fs::current_path(racine_ / "lien");
  EXPECT_EQ(Canonique("Sous/x"), r + "/Reel/Sous/x");
  EXPECT_EQ(Canonique("."), r + "/Reel");
  fs::current_path(avant);
}

// Missing tails are compared as typed: "Absent" matches through the link and through the real
// folder, whereas "sous" differs from "Sous" by case. A parent and its child are not the same
// place.
TEST_F(Dossier, MemePlace) {
  const std::string r = racine_.string();
  EXPECT_TRUE(Meme(r + "/lien/Sous/", r + "/Reel/Sous"));
  EXPECT_TRUE(Meme(r + "/lien/Absent", r + "/Reel/Absent/"));
  EXPECT_FALSE(Meme(r + "/Reel/sous", r + "/Reel/Sous"));
  EXPECT_FALSE(Meme(r + "/Reel", r + "/Reel/Sous"));
}

// Of nine sections two survive. The global, homes and printers sections never become shares; the
// others fall to "print ok", a "%" in the path, "available = no" or a missing path. "Long" checks
// the joining of lines: the final "\" is dropped and the next line appended, giving "/srv/long".
TEST(Samba, SectionsDeSmbConf) {
  const std::string texte =
      "[global]\n"
      "   workgroup = GROUPE\n"
      "   Usershare Path = /var/lib/samba/partages-perso\n"
      "; commentaire\n"
      "[homes]\n   path = /home\n"
      "[printers]\n   path = /var/spool/samba\n   printable = yes\n"
      "[Compta]\n   comment = Comptabilité\n   path = /srv/partages/Compta/\n"
      "[Imprimante]\n   path = /var/spool/x\n   print ok = Yes\n"
      "[Perso]\n   path = /home/%U\n"
      "[Ferme]\n   path = /srv/ferme\n   available = no\n"
      "[Sans chemin]\n   read only = no\n"
      "[Long]\n   path = /srv/\\\nlong\n";
  std::string us;
  auto p = lireSmbConf(texte, &us);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Nom, "Compta");
  EXPECT_EQ(p[0].Chemin, "/srv/partages/Compta/");
  EXPECT_EQ(p[1].Nom, "Long");
  EXPECT_EQ(p[1].Chemin, "/srv/long");
  EXPECT_EQ(us, "/var/lib/samba/partages-perso");

  // The file name "docs" is just the default name; the sharename line replaces it with "Docs". A
  // usershare without a path yields nothing.
  auto u = lireUsershare("docs", "#VERSION 2\npath=/home/marie/Docs\ncomment=\nusershare_acl=S-1-1-0:R\nsharename=Docs\n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Nom, "Docs");
  EXPECT_EQ(u->Chemin, "/home/marie/Docs");
  EXPECT_FALSE(lireUsershare("x", "#VERSION 2\ncomment=rien\n"));
}

TEST_F(Dossier, PartagesSambaEtPartagesUtilisateur) {
  const std::string r = racine_.string();
  // An unreadable configuration ends the search at once, before the usershares folder is looked
  // at.
  EXPECT_TRUE(partagesSamba(r + "/absent.conf", r).empty());
  fs::create_directory(racine_ / "us");
  ecrire("us/photos", "#VERSION 2\npath=/home/paul/Photos\nsharename=Photos\n");
  ecrire("us/archives", "#VERSION 2\npath=/srv/archives\n");
  auto conf = ecrire("smb.conf", "[global]\nusershare path = " + r + "/us\n[Compta]\npath=/srv/compta\n");
  // The "usershare path" read from the configuration replaces this default folder, which is why
  // the two files are still found.
  auto p = partagesSamba(conf, "/nulle-part");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].Nom, "Compta");
  // Configured shares come first, then usershares in the sorted order of their file names, so the
  // result does not depend on directory order. "archives" has no sharename line and keeps its file
  // name.
  EXPECT_EQ(p[1].Nom, "archives");
  EXPECT_EQ(p[1].Chemin, "/srv/archives");
  EXPECT_EQ(p[2].Nom, "Photos");
}

// As Samba reads it: a comment ends at its line even after a "\", an included
// file is read where it is named (to a bounded depth), and a section met again
// is the same section, its later values winning.
TEST(Samba, CommentairesInclusionsEtSectionsRepetees) {
  std::map<std::string, std::string> fichiers = {
      {"/etc/samba/projets.conf", "[Projets]\n path = /srv/projets\n"},
      {"/etc/samba/boucle.conf", "include = /etc/samba/boucle.conf\n[Boucle]\n path = /srv/boucle\n"},
  };
  // Records each path asked for, including those not found, so that the number of reads can be
  // checked as well as the shares.
  std::vector<std::string> lus;
  Inclusion inclure = [&](const std::string& c) -> std::optional<std::string> {
    lus.push_back(c);
    auto it = fichiers.find(c);
    if (it == fichiers.end()) return std::nullopt;
    return it->second;
  };
  const std::string texte =
      "[global]\n"
      "# un commentaire qui finit par une barre \\\n"
      "[Compta]\n path = /srv/compta\n"
      "; un autre \\\n"
      " include = /etc/samba/projets.conf\n"
      "[compta]\n path = /srv/compta-2024\n"
      "[Inclus]\n include = /etc/samba/%m.conf\n include = /etc/samba/absent.conf\n path = /srv/inclus\n"
      "include = /etc/samba/boucle.conf\n";
  auto p = lireSmbConf(texte, nullptr, inclure);
  std::vector<std::pair<std::string, std::string>> vus;
  for (const auto& x : p) vus.emplace_back(x.Nom, x.Chemin);
  // Shares stand in the order their sections were first opened. "[compta]" reopens the first one
  // and changes its path without moving it, and "Projets" comes second because its file is read in
  // the middle of the text.
  EXPECT_EQ(vus, (std::vector<std::pair<std::string, std::string>>{{"Compta", "/srv/compta-2024"},
                                                                   {"Projets", "/srv/projets"},
                                                                   {"Inclus", "/srv/inclus"},
                                                                   {"Boucle", "/srv/boucle"}}));
  // The file including itself is followed a bounded number of times; "%m" never.
  EXPECT_EQ(std::count(lus.begin(), lus.end(), "/etc/samba/boucle.conf"), 10);
  EXPECT_EQ(std::count(lus.begin(), lus.end(), "/etc/samba/%m.conf"), 0);
  // Without a reader, includes are left aside.
  EXPECT_EQ(lireSmbConf(texte, nullptr).size(), 2u);
}

// Samba files are opened once, never through a link, and read only when they
// are regular files of bounded size: a planted link, a FIFO (which must not
// block) or an oversized usershare file is passed over.
TEST_F(Dossier, FichiersSambaPlantesSontIgnores) {
  const std::string r = racine_.string();
  fs::create_directory(racine_ / "us");
  ecrire("us/bon", "#VERSION 2\npath=/srv/bon\n");
  ecrire("secret", "#VERSION 2\npath=/root\nsharename=Secret\n");
  fs::create_symlink(racine_ / "secret", racine_ / "us" / "lien");
  // The path line is valid and comes first, so size alone rules the file out: it exceeds the
  // 10240-byte cap, and an oversized file is refused whole, not cut short.
  ecrire("us/gros", "#VERSION 2\npath=/srv/gros\n#" + std::string(20000, 'x') + "\n");
  ASSERT_EQ(::mkfifo((racine_ / "us" / "tube").c_str(), 0600), 0);
  ecrire("inclus.conf", "[Inclus]\npath=/srv/inclus\n");
  fs::create_symlink(racine_ / "inclus.conf", racine_ / "lien.conf");
  ASSERT_EQ(::mkfifo((racine_ / "tube.conf").c_str(), 0600), 0);
  // The link and the FIFO are named before the good include, so "Inclus" in the result shows that
  // a refused include is skipped and reading goes on. The link points to that same good file, so
  // it is refused for being a link, not for its content.
  auto conf = ecrire("smb.conf", "[global]\nusershare path = " + r + "/us\ninclude = " + r +
                                     "/lien.conf\ninclude = " + r + "/tube.conf\ninclude = " + r +
                                     "/inclus.conf\n[Compta]\npath=/srv/compta\n");
  auto p = partagesSamba(conf, "/nulle-part");
  std::vector<std::string> noms;
  for (const auto& x : p) noms.push_back(x.Nom);
  EXPECT_EQ(noms, (std::vector<std::string>{"Inclus", "Compta", "bon"}));
  fs::create_symlink(conf, racine_ / "smb-lien.conf");
  // The folder passed here holds the valid "bon", yet the list is empty: a refused main
  // configuration stops everything.
  EXPECT_TRUE(partagesSamba(r + "/smb-lien.conf", r + "/us").empty());
}

// Samba itself as the oracle: the shares testparm lists for a configuration with
// a continued comment, an include and a repeated section.
TEST_F(Dossier, CommeSambaLeLit) {
  if (::access("/usr/bin/testparm", X_OK) != 0) GTEST_SKIP() << "testparm absent (samba-common-bin)";
  const std::string r = racine_.string();
  // This file reopens "Compta" without giving a path, so the path already read must survive until
  // the later "[compta]" replaces it.
  ecrire("projets.conf", "[Projets]\n  path = /srv/projets\n[Compta]\n  comment = vu dans l'inclusion\n");
  auto conf = ecrire("smb.conf", "[global]\n  workgroup = GROUPE\n"
                                 "# un commentaire qui finit par une barre \\\n"
                                 "[Compta]\n  path = /srv/compta\n  include = " + r + "/projets.conf\n"
                                 "; encore \\\n"
                                 "[Archives]\n  path = /srv/archives\n"
                                 "[compta]\n  path = /srv/compta-2024\n"
                                 "[Ferme]\n  path = /srv/ferme\n  available = no\n"
                                 "[Imprimante]\n  path = /var/spool/x\n  printable = yes\n");
  // The dumped configuration goes to standard output; messages on standard error are dropped so
  // they do not mix with the text parsed below.
  const std::string commande = "testparm -s --suppress-prompt '" + conf + "' 2>/dev/null";
  std::FILE* f = ::popen(commande.c_str(), "r");
  ASSERT_TRUE(f);
  std::string sortie;
  char tampon[4096];
  while (std::size_t n = std::fread(tampon, 1, sizeof tampon, f)) sortie.append(tampon, n);
  // The output is read to its end before closing, since pclose waits for the command; its status
  // then tells a real dump from a failed run.
  ASSERT_EQ(::pclose(f), 0) << sortie;
  // testparm's sections and their path, less what is no disk share.
  std::vector<std::pair<std::string, std::string>> samba;
  std::string nom, chemin;
  bool partage = false;
  // Closes the section being read. It keeps the section only if it is still a share and has a
  // path, then clears both so that nothing leaks into the next one.
  auto finir = [&] {
    if (partage && !chemin.empty()) samba.emplace_back(nom, chemin);
    partage = false;
    chemin.clear();
  };
  std::istringstream lignesSortie(sortie);
  for (std::string l; std::getline(lignesSortie, l);) {
    auto d = l.find_first_not_of(" \t");
    if (d == std::string::npos) continue;
    l = l.substr(d);
    if (l.front() == '[') {
      finir();
      // For "[Compta]" the bracket is at 7, so 6 characters are taken from position 1.
      nom = l.substr(1, l.find(']') - 1);
      partage = nom != "global" && nom != "homes" && nom != "printers";
    } else if (l.starts_with("path = ")) {
      chemin = l.substr(7);
    } else if (l == "available = No" || l == "printable = Yes") {
      partage = false;
    }
  }
  // The last section has no header after it to close it.
  finir();
  // The configuration defines usable shares, so an empty list means the output was not understood.
  ASSERT_FALSE(samba.empty()) << sortie;
  std::vector<std::pair<std::string, std::string>> nous;
  for (const auto& x : partagesSamba(conf, "/nulle-part")) nous.emplace_back(x.Nom, x.Chemin);
  EXPECT_EQ(nous, samba) << sortie;
}

// The mount root goes between the source and the rest: "\040" decodes to 4*8 = 32, a space, so
// "/mnt/annee en cours/x" with root "/2024" gives "//serveur/Compta/2024/x". The longest mount
// point wins, so the ext4 mount below "/mnt/compta" hides the share there, and "/mnt/comptabilite"
// fails for want of a "/" after the mount point.
TEST(Montages, CheminUncDUnMontageSmb) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:50 / /mnt/compta rw,relatime shared:9 - cifs //SERVEUR/Compta rw,vers=3.1.1\n"
      "41 22 0:51 /2024 /mnt/annee\\040en\\040cours rw - smb3 //serveur/Compta rw\n"
      "42 40 0:52 / /mnt/compta/local rw - ext4 /dev/sdb1 rw\n";
  struct Cas {
    std::string chemin;
    std::optional<std::string> attendu;
  } cas[] = {
      {"/mnt/compta", "//SERVEUR/Compta"},
      {"/mnt/compta/2024/janv", "//SERVEUR/Compta/2024/janv"},
      {"/mnt/annee en cours/x", "//serveur/Compta/2024/x"},
      {"/mnt/compta/local/x", std::nullopt},
      {"/mnt/comptabilite", std::nullopt},
      {"/home", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(uncDeMontage(c.chemin, table), c.attendu) << c.chemin;
  // Chains the two steps that lead a mounted share back to its folder: the mount gives
  // "//SERVEUR/Compta/2024", then host and share match without case and leave "2024" to join to
  // "/srv/compta".
  auto local = VersLocal(*uncDeMontage("/mnt/compta/2024", table), {"serveur"}, {{"compta", "/srv/compta"}});
  EXPECT_EQ(local, "/srv/compta/2024");
}

TEST(Hotes, NomEtNomCourt) {
  const auto& h = hotes();
  ASSERT_FALSE(h.empty());
  auto point = h[0].find('.');
  // A short name is added only when something precedes the first dot: "poste.exemple" gives two
  // entries, "poste" one.
  EXPECT_EQ(h.size(), point != std::string::npos && point > 0 ? 2u : 1u);
  // Equal addresses show that the list is built once and then shared by reference.
  EXPECT_EQ(&h, &hotes());
}

}  // namespace
}  // namespace sorvane::canon
