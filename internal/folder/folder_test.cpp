// Tests of the folder analysis: clues, application folders, propagation and
// the decisions carried to files.
#include "folder/folder.h"

#include <gtest/gtest.h>

using namespace sorvane;
using namespace sorvane::folder;

namespace {

// Splits the extension off at the last dot, case kept, as the analysis lowers it itself. Every
// file weighs 100, so a folder's expected size is 100 times its count.
model::Fichier fichier(std::string dossier, std::string nom, model::Decision decision = "") {
  model::Fichier f;
  f.Dossier = std::move(dossier);
  f.Nom = std::move(nom);
  const auto p = f.Nom.rfind('.');
  if (p != std::string::npos) f.Extension = f.Nom.substr(p);
  f.Taille = 100;
  f.Decision_ = std::move(decision);
  return f;
}

// The files of one folder from their names.
std::vector<model::Fichier> dossier(const std::string& chemin, const std::vector<std::string>& noms) {
  std::vector<model::Fichier> f;
  for (const auto& n : noms) f.push_back(fichier(chemin, n, "archiver"));
  return f;
}

// The fixed ends of the reason sentence; a case supplies only the clues between them, which makes
// their order part of what is checked.
const std::string kDebut = "Ce dossier est celui d'une application : ";
const std::string kFin = ". Ses fichiers ne se déplacent pas séparément, sinon l'application casse.";

}  // namespace

// Each case sits on one side of the 4-point threshold, and the whole sentence is compared, so a
// change of weight, wording or order shows up here.
TEST(Dossiers, ApplicationOuNon) {
  struct Cas {
    std::string nom;
    std::vector<std::string> fichiers;
    std::string motif;  // empty: no application's folder
  };
  // Scores, in order: 2 + 2 = 4; 2 with a share of only 20 %; 0 for installers; 5 + 3 = 8; 3 with
  // a share of 10 %; 3 + 3 = 6; 8 again with the lock file first; 2 + 2 = 4 once the noise is left
  // out; and 2 + 2 + 2 + 1 + 3 = 10 with every clue but a database and a folder name.
  const std::vector<Cas> cas = {
      {"un programme et un document",
       {"outil.exe", "notice.pdf"},
       kDebut + "il contient un programme (outil.exe) qui n'est pas un installeur ; 50 % de ses fichiers appartiennent à un programme" + kFin},
      {"quatre documents et un programme", {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "outil.exe"}, ""},
      {"installeurs seulement", {"setup_v2.exe", "produit.msi", "vcredist_x64.exe"}, ""},
      {"base en service",
       {"compta.mdb", "compta.ldb"},
       kDebut + "une base de données (compta.mdb) est en service ici, avec ses fichiers compagnons (compta.ldb) ; 100 % de ses fichiers appartiennent à un programme" + kFin},
      {"base seule parmi neuf documents",
       {"compta.mdb", "1.pdf", "2.pdf", "3.pdf", "4.pdf", "5.pdf", "6.pdf", "7.pdf", "8.pdf", "9.pdf"},
       ""},
      {"une base et rien d'autre",
       {"base.mdb"},
       kDebut + "il contient une base de données (base.mdb) ; 100 % de ses fichiers appartiennent à un programme" + kFin},
      {"verrou puis base: la base sert d'exemple",
       {"base.ldb", "base.mdb"},
       kDebut + "une base de données (base.mdb) est en service ici, avec ses fichiers compagnons (base.ldb) ; 100 % de ses fichiers appartiennent à un programme" + kFin},
      {"bruit hors du compte",
       {"Thumbs.db", "Desktop.ini", "outil.exe", "a.pdf"},
       kDebut + "il contient un programme (outil.exe) qui n'est pas un installeur ; 50 % de ses fichiers appartiennent à un programme" + kFin},
      {"bibliothèques, configuration et données",
       {"a.dll", "b.dll", "reglages.ini", "cache.dat", "outil.exe"},
       kDebut + "il contient un programme (outil.exe) qui n'est pas un installeur ; 2 bibliothèques de programme (.dll et apparentées) l'accompagnent ; il contient une configuration à côté de fichiers de données qu'un programme s'écrit à lui-même ; le programme a sa configuration à côté de lui ; 100 % de ses fichiers appartiennent à un programme" + kFin},
  };
  for (const auto& c : cas) {
    // The path holds no application name, which alone would give 4 points and hide the clues under
    // test.
    auto d = Analyser(dossier("/srv/partage/x", c.fichiers));
    ASSERT_EQ(d.size(), 1u) << c.nom;
    EXPECT_EQ(d[0].Applicatif, !c.motif.empty()) << c.nom;
    EXPECT_EQ(d[0].Motif, c.motif) << c.nom;
    EXPECT_EQ(d[0].Decision_, c.motif.empty() ? "" : "dependant") << c.nom;
    // Analyser leaves the identifier at its default.
    EXPECT_EQ(d[0].ID, 0);
  }
}

// Eight .xlsx out of ten files is exactly 80 %, the lowest share that counts as homogeneous.
TEST(Dossiers, TypeDominantEtComptes) {
  std::vector<std::string> noms(8, "");
  for (int i = 0; i < 8; ++i) noms[i] = "t" + std::to_string(i) + ".xlsx";
  noms.push_back("a.pdf");
  noms.push_back("b.docx");
  auto fichiers = dossier("/srv/p/tableaux", noms);
  // File 3 offers 500 and file 4 offers 900, its reliable access being later than its modification
  // at 100. The folder's last activity is the larger, 900.
  fichiers[3].Modifie = 500;
  fichiers[4].Modifie = 100;
  fichiers[4].Accede = 900;
  fichiers[4].AccesFiable = true;
  fichiers[5].Accede = 2000;  // access date not reliable: ignored
  auto d = Analyser(fichiers);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].TypeDominant, "tableur");
  EXPECT_TRUE(d[0].Homogene);
  EXPECT_EQ(d[0].NbFichiers, 10);
  EXPECT_EQ(d[0].Taille, 1000);
  EXPECT_EQ(d[0].DernierAcces, 900);

  // All four files are of one family, yet a folder under five files is not called homogeneous.
  auto pdf = Analyser(dossier("/srv/p/pdf", {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}));
  EXPECT_EQ(pdf[0].TypeDominant, "document texte");
  EXPECT_FALSE(pdf[0].Homogene);
  // Without a family, the leading extension.
  auto sans = Analyser(dossier("/srv/p/x", {"a.abc", "b.abc", "c.xyz"}));
  EXPECT_EQ(sans[0].TypeDominant, ".abc");
  EXPECT_TRUE(Analyser({}).empty());
}

// Backslashes, case and a trailing slash do not make a new folder. The record keeps the first
// spelling, and "d:/autre" sorts before "d:/compta" although it was met last.
TEST(Dossiers, DeuxEcrituresUnDossier) {
  std::vector<model::Fichier> f = {fichier("D:\\Compta", "a.pdf"), fichier("d:/compta/", "b.pdf"),
                                   fichier("D:\\Autre", "c.pdf")};
  auto d = Analyser(f);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Chemin, "D:\\Autre");  // sorted by key
  EXPECT_EQ(d[1].Chemin, "D:\\Compta");
  EXPECT_EQ(d[1].NbFichiers, 2);
}

// The files of a folder need not come together: the records are those of the
// files grouped by folder.
TEST(Dossiers, FichiersMelesUnDossierChacun) {
  // Every file changes folder from the one before, so the shortcut for runs of files does not
  // apply, and "/p/Appli/" must join "/p/appli".
  const std::vector<model::Fichier> meles = {
      fichier("/p/appli", "appli.exe"), fichier("/p/docs", "a.pdf"),   fichier("/p/Appli/", "un.dll"),
      fichier("/p/docs", "b.pdf"),      fichier("/p/appli", "deux.dll"), fichier("/p/docs", "c.txt")};
  std::vector<model::Fichier> groupes;
  // Groups by raw spelling, with "/p/appli" first as in the mixed list; otherwise the path kept in
  // the record would differ.
  for (const char* d : {"/p/appli", "/p/Appli/", "/p/docs"})
    for (const auto& f : meles)
      if (f.Dossier == d) groupes.push_back(f);
  const auto attendu = Analyser(groupes);
  // Three spellings give two records. The application scores 2 for the program, 2 for the two
  // libraries and 3 for a share of 100 %.
  ASSERT_EQ(attendu.size(), 2u);
  EXPECT_TRUE(attendu[0].Applicatif);
  EXPECT_EQ(attendu[0].NbFichiers, 3);
  EXPECT_EQ(attendu[1].NbFichiers, 3);
  const auto d = Analyser(meles);
  ASSERT_EQ(d.size(), attendu.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].Chemin, attendu[i].Chemin);
    EXPECT_EQ(d[i].NbFichiers, attendu[i].NbFichiers);
    EXPECT_EQ(d[i].Taille, attendu[i].Taille);
    EXPECT_EQ(d[i].Applicatif, attendu[i].Applicatif);
    EXPECT_EQ(d[i].TypeDominant, attendu[i].TypeDominant);
    EXPECT_EQ(d[i].Motif, attendu[i].Motif);
  }
}

// Covers the two ways a folder without technical files becomes an application's: an element of its
// path, or a parent already recognised.
TEST(Dossiers, NomsEtPropagation) {
  std::vector<model::Fichier> f;
  for (auto& x : dossier("D:\\Partage\\Outils\\bin", {"lisezmoi.txt"})) f.push_back(x);
  for (auto& x : dossier("D:\\Partage\\Outils\\bin\\x64", {"notes.txt"})) f.push_back(x);
  // Scores 2 for the program, 1 for the configuration beside it and 3 for the share, so its
  // subfolder Donnees inherits the decision.
  for (auto& x : dossier("D:\\Partage\\Appli", {"appli.exe", "appli.ini"})) f.push_back(x);
  for (auto& x : dossier("D:\\Partage\\Appli\\Donnees", {"rapport.pdf"})) f.push_back(x);
  for (auto& x : dossier("D:\\Partage\\Applications", {"rapport.pdf"})) f.push_back(x);
  auto d = Analyser(f);
  ASSERT_EQ(d.size(), 5u);
  std::map<std::string, model::Dossier> par;
  // Looked up by the path as given, since Chemin keeps the original spelling and not the key.
  for (auto& x : d) par[x.Chemin] = x;
  EXPECT_EQ(par["D:\\Partage\\Outils\\bin"].Motif,
            kDebut + "le nom « bin » est celui d'un dossier d'application installée" + kFin);
  // "x64" is recognised through "bin" in its own path, so it has the full reason and not the
  // sentence about a containing folder.
  EXPECT_EQ(par["D:\\Partage\\Outils\\bin\\x64"].Motif,
            kDebut + "le nom « x64 » est celui d'un dossier d'application installée" + kFin);
  EXPECT_TRUE(par["D:\\Partage\\Appli"].Applicatif);
  // The parent is quoted in lowercase because its name is taken from the normalised key.
  EXPECT_EQ(par["D:\\Partage\\Appli\\Donnees"].Motif,
            "Ce dossier est contenu dans « appli », qui est le dossier d'une application : son contenu ne se déplace "
            "pas séparément.");
  EXPECT_EQ(par["D:\\Partage\\Appli\\Donnees"].Decision_, "dependant");
  EXPECT_FALSE(par["D:\\Partage\\Applications"].Applicatif);  // a sibling whose name begins alike
}

// Follows the order of precedence: sensitive, then the folder's decision, then the file's existing
// decision, then its technical nature.
TEST(Fichiers, DecisionsPortees) {
  std::vector<model::Fichier> f = {
      fichier("/srv/p/appli", "appli.exe", "archiver"),
      fichier("/srv/p/appli", "paie.pdf", "sensible"),
      fichier("/srv/p/appli", "vieux.pdf", "garder"),
      fichier("/srv/p/docs", "compta.mdb", "archiver"),
      fichier("/srv/p/docs", "setup.exe", ""),
      fichier("/srv/p/docs", "outil.dll", "archiver"),
      fichier("/srv/p/docs", "ancien.accdb", "garder"),
      fichier("/srv/p/docs", "Thumbs.db", "archiver"),
  };
  // These documents keep the folder from being an application: without Thumbs.db it has 14 files,
  // of which two databases and a library make 3 / 14, about 21 %. The database clue alone gives 3
  // points, one short.
  for (int i = 0; i < 10; ++i) f.push_back(fichier("/srv/p/docs", "doc" + std::to_string(i) + ".pdf", "archiver"));
  f.push_back(fichier("/srv/p/appli", "appli.ini", "archiver"));
  f.push_back(fichier("/ailleurs", "x.exe", "archiver"));
  const auto avant = f;
  // The last file is left out of the analysis so that its folder has no record.
  auto dossiers = Analyser(std::vector<model::Fichier>(f.begin(), f.end() - 1));
  // Passing f by name copies it into the parameter, so the original can be compared afterwards.
  auto r = AppliquerAuxFichiers(dossiers, f);
  ASSERT_EQ(r.size(), f.size());
  EXPECT_EQ(f[0].Decision_, avant[0].Decision_);  // inputs unchanged

  EXPECT_EQ(r[0].Decision_, "dependant");
  EXPECT_EQ(r[1].Decision_, "sensible");
  // In an application folder "garder" gives way; in the folder of documents below, the same
  // decision holds for a database.
  EXPECT_EQ(r[2].Decision_, "dependant");
  EXPECT_EQ(r[3].Decision_, "a_decider");
  EXPECT_EQ(r[3].Motif,
            "« compta.mdb » est un fichier de base de données isolé dans un dossier de documents : il est mis de côté "
            "pour décision, sans bloquer le reste du dossier.");
  EXPECT_EQ(r[4].Decision_, "a_decider");
  EXPECT_EQ(r[4].Motif,
            "« setup.exe » est un installeur téléchargé, laissé dans un dossier de documents : il est mis de côté pour "
            "décision, sans bloquer le reste du dossier.");
  EXPECT_EQ(r[5].Motif,
            "« outil.dll » est un programme isolé dans un dossier de documents : il est mis de côté pour décision, sans "
            "bloquer le reste du dossier.");
  EXPECT_EQ(r[6].Decision_, "garder");
  EXPECT_EQ(r[7].Decision_, "archiver");  // noise is no technical file
  EXPECT_EQ(r[8].Decision_, "archiver");
  EXPECT_EQ(r[r.size() - 2].Decision_, "dependant");  // its folder met again after another's files
  EXPECT_EQ(r.back().Decision_, "archiver");  // its folder is not in the list
}

// The installer words are found inside names, "_maj" included, while ".MSI" is enough whatever its
// case.
TEST(Petites, InstalleurEtSous) {
  EXPECT_TRUE(estInstalleur("produit.msi", ".MSI"));
  EXPECT_TRUE(estInstalleur("Firefox Setup 120.exe", ".exe"));
  EXPECT_TRUE(estInstalleur("logiciel_maj_2.exe", ".exe"));
  EXPECT_FALSE(estInstalleur("outil.exe", ".exe"));
  EXPECT_TRUE(estSous("D:\\A\\B", "d:/a/"));
  // A folder is not below itself, and in the next line a shared beginning without a slash is not
  // enough.
  EXPECT_FALSE(estSous("D:\\A", "d:/a"));
  EXPECT_FALSE(estSous("D:\\AB", "d:/a"));
  // The first is noise; the second belongs to none of the technical sets.
  EXPECT_FALSE(fichierTechniqueIsole("desktop.ini", ".ini"));
  EXPECT_FALSE(fichierTechniqueIsole("note.txt", ".txt"));
}
