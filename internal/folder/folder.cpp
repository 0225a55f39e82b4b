/*
 * Groups a flat list of files by normalised folder key, decides which folders belong to an
 * application, and carries those decisions back to the files. Analyser feeds each file to compter,
 * which fills one accumulator per folder; the companion search, the dominant type and the scoring
 * then work from these counts alone. Propagation to subfolders runs last and relies on the records
 * being sorted by key, so that a parent comes before its children. AppliquerAuxFichiers is a
 * second pass over the files: it takes the finished records, and looks at a file's own name and
 * extension only when its folder carries no decision.
 */
#include "folder/folder.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::folder {

namespace {

using Ensemble = std::set<std::string, std::less<>>;

// Extensions in these sets are lowercase with their dot, because lookups go through bas() first;
// an uppercase entry would not match.
const Ensemble kExecutables = {".exe", ".msi", ".com", ".cpl", ".jar", ".scr", ".bat", ".cmd"};
const Ensemble kBibliotheques = {".dll", ".ocx", ".sys", ".drv", ".so", ".tlb", ".vbd"};
// Lock and log files count as databases too, so a folder holding only a leftover ".ldb" still
// scores as one with a database.
const Ensemble kBases = {".mdb", ".accdb", ".ldb", ".laccdb", ".db",  ".sqlite", ".sqlite3", ".dbf",
                         ".mdf", ".ldf",   ".fdb", ".gdb",    ".myd", ".frm",    ".dbc"};
const Ensemble kVerrousBases = {".ldb", ".laccdb", ".ldf"};
// Each companion extension replaces the database's own after the same root: "stock.db" goes with
// "stock.db-wal". The search runs from the database to its companions, so a companion without its
// database proves nothing.
const std::map<std::string, std::vector<std::string>, std::less<>> kCompagnons = {
    {".mdb", {".ldb"}},
    {".accdb", {".laccdb"}},
    {".mdf", {".ldf"}},
    {".dbf", {".idx", ".cdx", ".fpt", ".mdx", ".ntx"}},
    {".db", {".db-wal", ".db-shm"}},
    {".sqlite", {".sqlite-wal", ".sqlite-shm"}},
    {".sqlite3", {".sqlite3-wal", ".sqlite3-shm"}},
};
const Ensemble kConfiguration = {".ini", ".config", ".conf", ".cfg", ".properties",
                                 ".yaml", ".yml",   ".toml", ".xml", ".json"};
const Ensemble kDonneesTech = {".dat", ".idx", ".bin", ".pak", ".res", ".cache", ".lock", ".pid", ".chm"};
// Compared with whole path elements: "bin" matches "/outils/bin/x64" but not "/outils/binaires".
const Ensemble kNomsApplicatifs = {"bin",          "lib",           "libs",     "obj",      "include",
                                   "includes",     "node_modules",  "vendor",   "packages", "site-packages",
                                   "system32",     "syswow64",      "program files", "program files (x86)",
                                   "programdata",  "appdata",       "plugins",  "wwwroot",  "webapps",
                                   "debug",        "release",       ".git",     ".svn",     ".vs"};
// Searched anywhere in the lowercase name, not as whole words. The underscore in "maj_" and "_maj"
// keeps those three letters from matching inside an ordinary word.
const std::vector<std::string_view> kMotsInstalleur = {"setup", "install", "instal", "update",  "upgrade",
                                                       "patch", "redist",  "vcredist", "driver", "pilote",
                                                       "webinstall", "hotfix", "maj_", "_maj", "correctif"};
// Whole lowercase names. They are tested before the extension sets, otherwise "thumbs.db" would
// count as a database and "desktop.ini" as configuration.
const Ensemble kBruit = {"iconr",      ".ds_store",   "thumbs.db",   "folder.jpg",  "picasa.ini",
                         "desktop.ini", "ehthumbs.db", ".picasa.ini", "autorun.inf", "albumart.jpg"};

const std::map<std::string, std::string, std::less<>>& familles() {
  // Built once, on the first call, by turning the readable table round into extension to family.
  // emplace keeps the first family if an extension is listed twice.
  static const std::map<std::string, std::string, std::less<>> f = [] {
    std::map<std::string, std::string, std::less<>> m;
    const std::vector<std::pair<std::string, std::vector<std::string>>> t = {
        {"image", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".heic", ".raw", ".cr2", ".nef", ".webp"}},
        {"document texte", {".doc", ".docx", ".odt", ".rtf", ".txt", ".pdf"}},
        {"tableur", {".xls", ".xlsx", ".xlsm", ".ods", ".csv"}},
        {"présentation", {".ppt", ".pptx", ".odp"}},
        {"courriel", {".msg", ".eml", ".pst"}},
        {"vidéo", {".mp4", ".avi", ".mov", ".mkv"}},
        {"audio", {".mp3", ".wav", ".m4a"}},
        {"archive compressée", {".zip", ".rar", ".7z", ".tar", ".gz"}},
    };
    for (const auto& [famille, exts] : t)
      for (const auto& e : exts) m.emplace(e, famille);
    return m;
  }();
  return f;
}

std::string bas(std::string_view s) { return texte::minuscules(texte::rogner(s)); }

bool bruitDeSysteme(std::string_view nom) {
  const std::string n = bas(nom);
  return n.starts_with("~$") || n.starts_with("._") || kBruit.contains(n);
}

// The extension must already be in lowercase, as the name is lowered here: "Compta.MDB" with
// ".mdb" gives "compta". A name that does not end with it is returned whole.
std::string racineNom(std::string_view nom, std::string_view extension) {
  std::string n = bas(nom);
  if (!extension.empty() && n.ends_with(extension)) n.resize(n.size() - extension.size());
  return n;
}

// Tests every element of the path, not just the last, so a folder below "bin" is recognised even
// when "bin" itself holds no file and has no record.
bool nomApplicatif(std::string_view chemin) {
  const std::string cle = rules::normaliser(chemin);
  std::string_view reste = cle;
  for (;;) {
    const auto p = reste.find('/');
    if (kNomsApplicatifs.contains(texte::rogner(reste.substr(0, p)))) return true;
    if (p == std::string_view::npos) return false;
    reste.remove_prefix(p + 1);
  }
}

// The last element of a path written with "\" or "/", trailing separators ignored.
std::string_view dernierElement(std::string_view chemin) {
  while (!chemin.empty() && (chemin.back() == '/' || chemin.back() == '\\')) chemin.remove_suffix(1);
  const auto p = chemin.find_last_of("/\\");
  return p == std::string_view::npos ? chemin : chemin.substr(p + 1);
}

// A file adds to nb and to at most one of the other counters; a plain document adds to nb alone.
struct Indices {
  std::string chemin;
  std::int64_t nb = 0, nbExecutables = 0, nbInstalleurs = 0, nbBibliotheques = 0, nbBases = 0, nbConfig = 0,
               nbBruit = 0, nbDonneesTech = 0;
  bool basesAvecSatellite = false;
  std::string exempleExecutable, exempleInstalleur, exempleBase, exempleSatellite;

  // Noise leaves the denominator; installers stay in it but are not in the numerator. With
  // Thumbs.db, Desktop.ini, outil.exe and a.pdf the share is 1 / (4 - 2) = 0.5. A folder of noise
  // alone gives 0 rather than a division by zero.
  double partTechnique() const {
    const std::int64_t d = nb - nbBruit;
    if (d <= 0) return 0;
    return static_cast<double>(nbExecutables + nbBibliotheques + nbBases + nbConfig + nbDonneesTech) /
           static_cast<double>(d);
  }
};

struct Accumulateur {
  Indices indices;
  std::int64_t taille = 0;
  model::Temps dernierAcces = 0;
  std::map<std::string, std::int64_t, std::less<>> parExtension, parFamille;
  // Lowercase name without extension, to the extensions seen with it; this is how a database is
  // paired with its companions.
  std::map<std::string, Ensemble, std::less<>> extensionsPa;
};

// Totals, type tables and last activity take in every file, noise included; only the clues below
// leave noise out. The order of the tests decides the class of a file.
void compter(Accumulateur& a, const model::Fichier& f) {
  Indices& i = a.indices;
  const std::string ext = bas(f.Extension);
  i.nb++;
  a.taille += f.Taille;
  a.parExtension[ext]++;
  const auto fam = familles().find(ext);
  // Files of no known family are counted under the empty key, which meilleur() skips.
  a.parFamille[fam == familles().end() ? std::string() : fam->second]++;
  a.extensionsPa[racineNom(f.Nom, ext)].insert(ext);
  model::Temps activite = f.Modifie;
  // An access date counts only when marked reliable, and only if later than the modification.
  if (f.AccesFiable && f.Accede > activite) activite = f.Accede;
  if (activite > a.dernierAcces) a.dernierAcces = activite;

  if (bruitDeSysteme(f.Nom)) {
    i.nbBruit++;
  } else if (kBases.contains(ext)) {
    i.nbBases++;
    // The first database is the example, but a lock file gives way to a later real database:
    // "base.ldb" then "base.mdb" names "base.mdb".
    if (i.exempleBase.empty() || (kVerrousBases.contains(texte::extensionDe(i.exempleBase)) && !kVerrousBases.contains(ext)))
      i.exempleBase = f.Nom;
  } else if (kBibliotheques.contains(ext)) {
    i.nbBibliotheques++;
  } else if (kExecutables.contains(ext)) {
    // Installers are counted apart and earn no points: a folder of downloaded setups is not an
    // application.
    if (estInstalleur(f.Nom, ext)) {
      if (i.nbInstalleurs++ == 0) i.exempleInstalleur = f.Nom;
    } else if (i.nbExecutables++ == 0) {
      i.exempleExecutable = f.Nom;
    }
  } else if (kConfiguration.contains(ext)) {
    i.nbConfig++;
  } else if (kDonneesTech.contains(ext)) {
    i.nbDonneesTech++;
  }
}

void chercherSatellite(Accumulateur& a) {
  std::optional<std::string> meilleur;
  for (const auto& [racine, exts] : a.extensionsPa)
    for (const auto& e : exts) {
      auto c = kCompagnons.find(e);
      if (c == kCompagnons.end()) continue;
      for (const auto& compagnon : c->second)
        if (exts.contains(compagnon)) {
          std::string candidat = racine + compagnon;
          // The smallest full name wins, whatever the order of the files. Roots in order are not
          // enough: "a" comes before "a.b", yet "a.b.ldb" comes before "a.ldb".
          if (!meilleur || candidat < *meilleur) meilleur = std::move(candidat);
        }
    }
  if (meilleur) {
    a.indices.exempleSatellite = *meilleur;
    a.indices.basesAvecSatellite = true;
  }
}

// The leading key of a count table among non-empty keys: most files, smallest key on a tie.
std::pair<std::string, std::int64_t> meilleur(const std::map<std::string, std::int64_t, std::less<>>& t) {
  std::pair<std::string, std::int64_t> m{"", 0};
  for (const auto& [k, n] : t)
    if (!k.empty() && n > m.second) m = {k, n};
  return m;
}

// Returns the type and whether the folder is homogeneous, which needs at least 5 files and 80 % of
// one type. An empty type means no file has an extension.
std::pair<std::string, bool> typeDominant(const Accumulateur& a) {
  const std::int64_t nb = a.indices.nb;
  if (nb == 0) return {"", false};
  const auto famille = meilleur(a.parFamille);
  const auto extension = meilleur(a.parExtension);
  if (nb >= 5) {
    // The 80 % test in whole numbers: 8 spreadsheets out of 10 give 40 >= 40 and pass. The family
    // is tried before the extension, so a mix of .doc and .pdf can still be homogeneous.
    if (!famille.first.empty() && famille.second * 5 >= nb * 4) return {famille.first, true};
    if (!extension.first.empty() && extension.second * 5 >= nb * 4) return {extension.first, true};
  }
  // Without such a majority the family wins a tie, and an extension is named only when it
  // outnumbers every family.
  if (!famille.first.empty() && famille.second >= extension.second) return {famille.first, false};
  return {extension.first, false};
}

// Adds up points for each clue and needs 4. A program beside one document reaches 2 + 2; beside
// four documents its share is 20 %, so it stays at 2.
std::optional<std::string> evaluerApplicatif(const Indices& i) {
  std::vector<std::string> raisons;
  int points = 0;
  auto ajouter = [&](std::string r, int p) {
    raisons.push_back(std::move(r));
    points += p;
  };
  // Noise files also enter the companion search, so nbBases must be checked as well, or the
  // sentence could name an empty example. The two database clues exclude each other.
  if (i.nbBases > 0 && i.basesAvecSatellite)
    ajouter(fmt::format("une base de données ({}) est en service ici, avec ses fichiers compagnons ({})", i.exempleBase,
                        i.exempleSatellite),
            5);
  else if (i.nbBases > 0)
    ajouter(fmt::format("il contient une base de données ({})", i.exempleBase), 3);
  if (i.nbExecutables > 0)
    ajouter(fmt::format("il contient un programme ({}) qui n'est pas un installeur", i.exempleExecutable), 2);
  if (i.nbBibliotheques >= 2)
    ajouter(fmt::format("{} bibliothèques de programme (.dll et apparentées) l'accompagnent", i.nbBibliotheques), 2);
  if (i.nbConfig > 0 && i.nbDonneesTech > 0)
    ajouter("il contient une configuration à côté de fichiers de données qu'un programme s'écrit à lui-même", 2);
  if (i.nbExecutables > 0 && i.nbConfig > 0) ajouter("le programme a sa configuration à côté de lui", 1);
  const double part = i.partTechnique();
  // From 30 % the share earns 2 points, from 60 % it earns 3.
  if (part >= 0.3)
    ajouter(fmt::format("{:.0f} % de ses fichiers appartiennent à un programme", 100 * part), part >= 0.6 ? 3 : 2);
  // Enough on its own. The sentence quotes the last element even when a higher one matched: "x64"
  // for a path ending in "bin/x64".
  if (nomApplicatif(i.chemin))
    ajouter(fmt::format("le nom « {} » est celui d'un dossier d'application installée", dernierElement(i.chemin)), 4);
  if (points < 4 || raisons.empty()) return std::nullopt;
  std::string jointes;
  for (std::size_t k = 0; k < raisons.size(); ++k) {
    if (k) jointes += " ; ";
    jointes += raisons[k];
  }
  return fmt::format(
      "Ce dossier est celui d'une application : {}. Ses fichiers ne se déplacent pas séparément, sinon l'application "
      "casse.",
      jointes);
}

// Marks the folders below an application that are not recognised by themselves. The outermost
// application comes first in key order, so it is the one named in the sentence.
void propagerApplicatif(std::vector<model::Dossier>& dossiers) {
  for (std::size_t i = 0; i < dossiers.size(); ++i) {
    if (!dossiers[i].Applicatif) continue;
    const std::string phrase = fmt::format(
        "Ce dossier est contenu dans « {} », qui est le dossier d'une application : son contenu ne se déplace pas "
        "séparément.",
        std::string(texte::dernierElement(rules::normaliser(dossiers[i].Chemin))));
    // Starting after i is enough only because a parent's key sorts before those of its children.
    for (std::size_t j = i + 1; j < dossiers.size(); ++j) {
      model::Dossier& d = dossiers[j];
      // Goes on instead of stopping at the first stranger: "/a-b" sorts between "/a" and "/a/c",
      // because "-" comes before "/". A folder with its own reason keeps it.
      if (d.Applicatif || !estSous(d.Chemin, dossiers[i].Chemin)) continue;
      d.Applicatif = true;
      d.Decision_ = std::string(model::DecisionDependant);
      d.Motif = phrase;
    }
  }
}

}  // namespace

bool estInstalleur(std::string_view nom, std::string_view extension) {
  if (texte::minuscules(extension) == ".msi") return true;
  const std::string n = texte::minuscules(nom);
  for (auto m : kMotsInstalleur)
    if (n.find(m) != std::string::npos) return true;
  return false;
}

bool estSous(std::string_view chemin, std::string_view parent) {
  const std::string c = rules::normaliser(chemin);
  std::string p = rules::normaliser(parent);
  if (c == p) return false;
  // Exactly one slash must end the prefix: with it "d:/ab" is not below "d:/a", and a parent
  // already ending in "/" does not get two.
  if (!p.empty() && p.back() == '/') p.pop_back();
  return c.starts_with(p + "/");
}

std::vector<model::Dossier> Analyser(const std::vector<model::Fichier>& fichiers) {
  std::map<std::string, Accumulateur> parCle;  // sorted by key, byte order
  // A folder's files mostly come together: its key is made once for them.
  const std::string* dossier = nullptr;
  Accumulateur* courant = nullptr;
  for (const auto& f : fichiers) {
    // Compares the raw spelling, so "D:\Compta" followed by "d:/compta/" costs another lookup but
    // lands in the same accumulator. Map nodes do not move, so courant stays valid across
    // insertions.
    if (!dossier || f.Dossier != *dossier) {
      auto [it, nouveau] = parCle.try_emplace(rules::normaliser(f.Dossier));
      // The record shows the first spelling met, not the key.
      if (nouveau) it->second.indices.chemin = f.Dossier;
      dossier = &f.Dossier;
      courant = &it->second;
    }
    compter(*courant, f);
  }
  std::vector<model::Dossier> dossiers;
  dossiers.reserve(parCle.size());
  for (auto& [cle, a] : parCle) {
    chercherSatellite(a);
    model::Dossier d;
    d.Chemin = a.indices.chemin;
    d.NbFichiers = static_cast<int>(a.indices.nb);
    d.Taille = a.taille;
    d.DernierAcces = a.dernierAcces;
    std::tie(d.TypeDominant, d.Homogene) = typeDominant(a);
    if (auto motif = evaluerApplicatif(a.indices)) {
      d.Applicatif = true;
      d.Decision_ = std::string(model::DecisionDependant);
      d.Motif = *motif;
    }
    dossiers.push_back(std::move(d));
  }
  // Must wait until every folder has been scored, and needs the order of the map.
  propagerApplicatif(dossiers);
  return dossiers;
}

// Noise goes first so that "Thumbs.db" is not set aside as a database. A library is reported as a
// program even if its name holds an installer word.
std::optional<std::string> fichierTechniqueIsole(std::string_view nom, std::string_view extension) {
  const std::string ext = bas(extension);
  if (bruitDeSysteme(nom)) return std::nullopt;
  if (kBases.contains(ext))
    return fmt::format("« {} » est un fichier de base de données isolé dans un dossier de documents : il est mis de "
                       "côté pour décision, sans bloquer le reste du dossier.",
                       nom);
  if (kExecutables.contains(ext) && estInstalleur(bas(nom), ext))
    return fmt::format("« {} » est un installeur téléchargé, laissé dans un dossier de documents : il est mis de côté "
                       "pour décision, sans bloquer le reste du dossier.",
                       nom);
  if (kExecutables.contains(ext) || kBibliotheques.contains(ext))
    return fmt::format("« {} » est un programme isolé dans un dossier de documents : il est mis de côté pour décision, "
                       "sans bloquer le reste du dossier.",
                       nom);
  return std::nullopt;
}

std::vector<model::Fichier> AppliquerAuxFichiers(const std::vector<model::Dossier>& dossiers,
                                                 std::vector<model::Fichier> fichiers) {
  std::map<std::string, const model::Dossier*, std::less<>> parCle;
  // The map points into dossiers and keeps the first record if two share a key.
  for (const auto& d : dossiers) parCle.emplace(rules::normaliser(d.Chemin), &d);
  // Files come folder by folder: a folder's record is looked up once for its run of files.
  const std::string* dernier = nullptr;
  const model::Dossier* sien = nullptr;
  for (auto& f : fichiers) {
    // A sensitive file keeps its decision even inside an application folder.
    if (f.Decision_ == model::DecisionSensible) continue;
    if (!dernier || *dernier != f.Dossier) {
      auto it = parCle.find(rules::normaliser(f.Dossier));
      sien = it == parCle.end() ? nullptr : it->second;
      dernier = &f.Dossier;
    }
    if (!sien) continue;
    const model::Dossier& d = *sien;
    // The folder's decision replaces any other one, "garder" included, since moving one file would
    // break the application.
    if (!d.Decision_.empty()) {
      f.Decision_ = d.Decision_;
      f.Motif = d.Motif;
      continue;
    }
    // Outside an application, only files undecided or bound for archiving can be set aside; other
    // decisions stand.
    if (!f.Decision_.empty() && f.Decision_ != model::DecisionArchiver) continue;
    if (auto phrase = fichierTechniqueIsole(f.Nom, f.Extension)) {
      f.Decision_ = std::string(model::DecisionADecider);
      f.Motif = *phrase;
    }
  }
  return fichiers;
}

}  // namespace sorvane::folder
