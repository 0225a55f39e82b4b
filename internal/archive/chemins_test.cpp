// Archive paths: the path under the perimeter, Windows names, lot folders,
// volume parts, path problems, the perimeter check and the partial copy's name.
#include "archive/chemins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace sorvane::archive {
namespace {

// Covers both outcomes of cheminRelatif, then sousChemin. The expected errors quote the paths as
// they were given, with their ".." or final slash, although the comparison works on cleaned forms.
TEST(Chemins, RelatifALaRacine) {
  const struct {
    const char* racine;
    const char* chemin;
    const char* relatif;  // nullptr: refused with `erreur`
    const char* erreur;
  } cas[] = {
      {"/srv/Partage", "/srv/Partage/Compta/a.pdf", "Compta/a.pdf", nullptr},
      {"/srv/Partage/", "/srv/Partage//Compta/./x/../a.pdf", "Compta/a.pdf", nullptr},
      {"/", "/srv/a.pdf", "srv/a.pdf", nullptr},
      // Paths are compared exactly: another case is another folder.
      {"/srv/Partage", "/srv/PARTAGE/Compta/a.pdf", nullptr, "/srv/PARTAGE/Compta/a.pdf est hors du périmètre /srv/Partage"},
      {"/srv/Partage", "/srv/Partage2/a.pdf", nullptr, "/srv/Partage2/a.pdf est hors du périmètre /srv/Partage"},
      {"/srv/Partage", "/srv/Partage/../etc/passwd", nullptr, "/srv/Partage/../etc/passwd est hors du périmètre /srv/Partage"},
      {"/srv/Partage", "/srv/Partage/", nullptr, "/srv/Partage/ est la racine du périmètre, pas un fichier"},
      {"", "/srv/a.pdf", nullptr, "aucune racine de périmètre n'a été donnée"},
  };
  for (const auto& c : cas) {
    auto r = cheminRelatif(c.racine, c.chemin);
    // A row with an expected path must succeed; the others must fail with exactly their message.
    if (c.relatif) {
      // ASSERT rather than EXPECT: the next line dereferences the result, which must not happen on
      // an error.
      ASSERT_TRUE(r) << c.chemin << " : " << r.error().message();
      EXPECT_EQ(*r, c.relatif);
    } else {
      ASSERT_FALSE(r) << c.chemin;
      EXPECT_EQ(r.error().message(), c.erreur);
    }
  }
  EXPECT_TRUE(sousChemin("/srv/a", "/srv/a"));
  EXPECT_TRUE(sousChemin("/srv/a/", "/srv/a/b/c"));
  EXPECT_TRUE(sousChemin("/", "/srv"));
  // Sharing the first letters is not enough: "/srv/ab" is a sibling of "/srv/a", not a child.
  EXPECT_FALSE(sousChemin("/srv/a", "/srv/ab"));
  EXPECT_FALSE(sousChemin("/srv/a", "/srv/A/b"));
}

// The messages quote the name as given but the reserved part in upper case, so "Com3.log" is
// reported with COM3. "com0.txt" passes because the reserved list starts at com1, and an empty
// name counts as no problem.
TEST(Chemins, NomsQueWindowsNeRecreePas) {
  const struct {
    const char* nom;
    const char* probleme;
  } cas[] = {
      {"", ""},
      {"aux.txt", "« aux.txt » porte un nom réservé par Windows (AUX) : il ne peut pas être recréé à la destination"},
      {"AUX", "« AUX » porte un nom réservé par Windows (AUX) : il ne peut pas être recréé à la destination"},
      {"Com3.log", "« Com3.log » porte un nom réservé par Windows (COM3) : il ne peut pas être recréé à la destination"},
      {"com0.txt", ""},
      {".aux", ""},
      {"lpt9", "« lpt9 » porte un nom réservé par Windows (LPT9) : il ne peut pas être recréé à la destination"},
      {"rapport.", "« rapport. » finit par un point ou une espace : Windows l'enlèverait en silence, et le fichier ne "
                   "serait plus retrouvable sous son nom d'origine"},
      {"rapport ", "« rapport  » finit par un point ou une espace : Windows l'enlèverait en silence, et le fichier ne "
                   "serait plus retrouvable sous son nom d'origine"},
      {"a?b.txt", "« a?b.txt » contient le caractère '?', interdit dans un nom de fichier Windows"},
      {"a\"b", "« a\"b » contient le caractère '\"', interdit dans un nom de fichier Windows"},
      {"a\tb", "« a\tb » contient un caractère de contrôle, interdit dans un nom de fichier Windows"},
      {"Clôture été.docx", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(ProblemeNomWindows(c.nom), c.probleme) << c.nom;
}

// In the row with a backslash, a bar, a star and the control byte \x01, each of the four becomes a
// dash; the last dash stays, as only dots and spaces are trimmed from the end. The name ".." has
// nothing left after that trim and gives "Lot", so a lot cannot lead to the destination's parent
// folder.
TEST(Chemins, DossierDuLot) {
  const struct {
    const char* lot;
    const char* dossier;
  } cas[] = {
      {"  Clôture 2024 : ventes / achats.  ", "Clôture 2024 - ventes - achats"},
      {"...", "Lot"},
      {"", "Lot"},
      {"CON", "Lot CON"},
      {"nul.2024", "Lot nul.2024"},
      {"a\\b|c*d\x01", "a-b-c-d-"},
      {"..", "Lot"},
      {"\xc2\xa0Paie 2020\xc2\xa0", "Paie 2020"},
  };
  for (const auto& c : cas) EXPECT_EQ(DossierDuLot(c.lot), c.dossier) << c.lot;
}

// The two leading separators must be of the same kind, but those after the server and the share
// may be either, as the row mixing both shows. A network path that stops at its share has an empty
// rest.
TEST(Chemins, SansVolume) {
  const struct {
    const char* chemin;
    const char* reste;
  } cas[] = {
      {"\\\\srv\\partage\\Compta\\a.pdf", "Compta\\a.pdf"}, {"//srv/partage/a", "a"}, {"\\\\srv\\partage", ""},
      {"\\\\srv/partage/x", "x"}, {"C:\\Partage\\a.pdf", "\\Partage\\a.pdf"}, {"z:a", "a"},
      {"1:\\a", "1:\\a"}, {"/srv/a", "/srv/a"},
  };
  for (const auto& c : cas) EXPECT_EQ(sansVolume(c.chemin), c.reste) << c.chemin;
}

TEST(Chemins, ProblemeDeChemin) {
  // A network path is measured in characters: "é" is two bytes and one character.
  const std::string debut = "//srv/archives/";
  // Builds a path of n characters and n + 1 bytes. For 259, the fill stops at 258 bytes and "é"
  // adds one character in two bytes, so a limit counted in bytes would wrongly refuse it.
  auto reseau = [&](std::size_t n) {
    std::string p = debut;
    while (p.size() < n - 1) p += "a";
    return p + "é";
  };
  EXPECT_EQ(ProblemeChemin(reseau(259)), "");
  EXPECT_EQ(ProblemeChemin(reseau(260)),
            "le chemin d'archive ferait 260 caractères, au-delà de la limite de 259 des partages réseau Windows : "
            "choisissez une destination au chemin plus court");
  EXPECT_EQ(ProblemeChemin("/mnt/archives/" + std::string(400, 'a')), "") << "un chemin local n'a pas de limite";
  EXPECT_EQ(ProblemeChemin("/mnt/archives/Lot/Compta/aux.txt"),
            "« aux.txt » porte un nom réservé par Windows (AUX) : il ne peut pas être recréé à la destination");
  // Two components are at fault here, "bon." and "x?.txt": the path is read from the left and the
  // first problem is the one returned.
  EXPECT_EQ(ProblemeChemin("/mnt/archives/bon./x?.txt"),
            "« bon. » finit par un point ou une espace : Windows l'enlèverait en silence, et le fichier ne serait plus "
            "retrouvable sous son nom d'origine");
  EXPECT_EQ(ProblemeChemin("C:\\Archives\\a.pdf"), "") << "le « : » du lecteur n'est pas dans un nom";
  // The empty component between the doubled slashes is not taken for a name.
  EXPECT_EQ(ProblemeChemin("/mnt//archives/Lot/a.pdf"), "");
}

TEST(Chemins, CheminArchiveEtPartiel) {
  OptionsArchivage o;
  o.Destination = "/mnt/archives/Sorvane";
  o.DossierLot = "Clôture 2024";
  o.Racine = "/srv/partage";
  model::Fichier f;
  f.Chemin = "/srv/partage/Compta/2019/a.pdf";
  auto a = cheminArchive(o, f);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "/mnt/archives/Sorvane/Clôture 2024/Compta/2019/a.pdf");
  // Without a lot folder the file goes straight under the destination, with no empty component
  // left in the path.
  o.DossierLot.clear();
  EXPECT_EQ(cheminArchive(o, f).value_or(""), "/mnt/archives/Sorvane/Compta/2019/a.pdf");
  f.Chemin = "/srv/partage/Compta/con.txt";
  // A naming problem is prefixed with the source path, as the problem itself quotes only
  // "con.txt".
  EXPECT_EQ(cheminArchive(o, f).error().message(),
            "/srv/partage/Compta/con.txt : « con.txt » porte un nom réservé par Windows (CON) : il ne peut pas être "
            "recréé à la destination");
  f.Chemin = "/srv/ailleurs/a.pdf";
  // An error from cheminRelatif comes through unchanged, since it already names the whole path.
  EXPECT_EQ(cheminArchive(o, f).error().message(), "/srv/ailleurs/a.pdf est hors du périmètre /srv/partage");

  EXPECT_EQ(cheminPartiel("/mnt/archives/Lot/a.pdf", "0123456789abcdef"),
            "/mnt/archives/Lot/.sorvane-partiel-0123456789abcdef");
  // At the root, the folder "/" and the added slash must fold into one.
  EXPECT_EQ(cheminPartiel("/a.pdf", "42"), "/.sorvane-partiel-42");
}

TEST(Chemins, Perimetre) {
  namespace fs = std::filesystem;
  // The process id keeps two runs at the same time from sharing the folder.
  const fs::path base = fs::temp_directory_path() / ("archive-perimetre-" + std::to_string(::getpid()));
  fs::create_directories(base / "partage" / "archives");
  // This link leads to the perimeter itself. The row that uses it as destination, with a final
  // slash besides, must be refused just like the direct path.
  fs::create_directory_symlink(base / "partage", base / "lien");
  const std::string partage = (base / "partage").string();
  // "Partage" differs from "partage" only by case and is accepted as another folder. The
  // "archives" folder shows that a destination inside the perimeter is allowed, and the last two
  // rows that an empty side skips the check.
  const struct {
    std::string racine, destination;
    const char* erreur;  // nullptr: accepted
  } cas[] = {
      {partage, partage, "la destination d'archive ({d}) est le périmètre lui-même : il n'y a nulle part où déplacer"},
      {partage, (base / "lien").string() + "/",
       "la destination d'archive ({d}) est le périmètre lui-même : il n'y a nulle part où déplacer"},
      {partage + "/sous/dossier", partage, "le périmètre scanné ({r}) est à l'intérieur de la destination d'archive ({d})"},
      {partage, partage + "/archives", nullptr},
      {partage, (base / "Partage").string(), nullptr},
      {"", partage, nullptr},
      {partage, "", nullptr},
  };
  for (const auto& c : cas) {
    auto r = VerifierPerimetre(c.racine, c.destination);
    if (!c.erreur) {
      EXPECT_TRUE(r) << c.racine << " → " << c.destination;
      continue;
    }
    ASSERT_FALSE(r) << c.racine << " → " << c.destination;
    std::string attendu = c.erreur;
    // Puts the row's own paths in place of the markers, since the temporary folder is known only
    // at run time. Both markers are three characters long, hence the 3, and a message without one
    // of them is left as it is.
    for (auto [cle, v] : {std::pair{"{d}", c.destination}, std::pair{"{r}", c.racine}})
      if (auto i = attendu.find(cle); i != std::string::npos) attendu.replace(i, 3, v);
    EXPECT_EQ(r.error().message(), attendu);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace sorvane::archive
