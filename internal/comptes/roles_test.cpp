// Roles and rights, protected categories, the partition loaded from a policy,
// the reader's view (blocking, masking, the closed SQL clause) and the folder
// shown for a masked file, with the roots made ready once for many folders.
#include <gtest/gtest.h>

#include <algorithm>

#include "comptes/comptes.h"
#include "texte/texte.h"

namespace sorvane::comptes {
namespace {

using Liste = std::vector<std::string>;

// Leaves `Tout` at its default, so the view built goes through the partition, unlike VueTotale().
Vue vue(std::string role, Cloisonnement regle, Liste racines = {}) {
  Vue v;
  v.Role = std::move(role);
  v.Regle = std::move(regle);
  v.Racines = std::move(racines);
  return v;
}

TEST(Roles, LabelsRightsAndActions) {
  EXPECT_EQ(Roles(), (Liste{"admin", "direction", "paie", "comptabilite", "dsi", "lecture"}));
  EXPECT_TRUE(RoleValide("dsi"));
  // Role ids are matched exactly, so a capital or a leading space is enough to make one unknown.
  for (const char* r : {"Admin", " admin", "", "stagiaire"}) EXPECT_FALSE(RoleValide(r)) << r;
  EXPECT_EQ(LibelleRole("comptabilite"), "Comptabilité");
  EXPECT_EQ(LibelleRole("dsi"), "DSI");
  EXPECT_EQ(LibelleRole("ADMIN"), "Rôle non répertorié");

  // Alphabetical order, not that of the rights table: Actions() and ActionsDe() sort their
  // results.
  const Liste tout = {"analyser", "archiver", "decider", "doublons", "interrompre",
                      "lot", "reclasser", "restaurer", "valider", "verifier"};
  EXPECT_EQ(Actions(), tout);
  EXPECT_EQ(ActionsDe("admin"), tout);
  EXPECT_EQ(ActionsDe("dsi"), tout);
  EXPECT_EQ(ActionsDe("direction"), (Liste{"decider", "reclasser"}));
  // Three valid roles without any action sit beside an empty and an unknown one: to the rights
  // table they look the same.
  for (const char* r : {"paie", "comptabilite", "lecture", "", "inconnu"}) {
    EXPECT_TRUE(ActionsDe(r).empty()) << r;
    EXPECT_FALSE(PeutAgir(r)) << r;
  }
  EXPECT_TRUE(PeutAgir("direction"));
  EXPECT_TRUE(PeutLancer("direction", "decider"));
  EXPECT_FALSE(PeutLancer("direction", "archiver"));
  // Even admin can't launch an action that has no row.
  EXPECT_FALSE(PeutLancer("admin", "formater"));
}

TEST(Categories, FromLabelAndMotifs) {
  // The fifth case gives its motifs out of order, and two of them fall in "piece_identite": the
  // expected list follows the category table and names that category once.
  struct Cas {
    std::string etiquette;
    Liste motifs, attendu;
  } cas[] = {
      {"PAIE", {}, {"paie"}},
      {" paie", {}, {}},  // the label is not trimmed
      {"facture", {"rib"}, {"iban"}},
      {"facture", {"IBAN"}, {}},  // motifs compare case included
      {"paie", {"iban", "nir", "paie", "passeport", "cni"}, {"paie", "piece_identite", "nir", "iban"}},
      {"", {"carte", "sante", "titre_sejour"}, {"piece_identite", "sante", "carte"}},
  };
  for (const auto& c : cas) EXPECT_EQ(categories(c.etiquette, c.motifs), c.attendu) << c.etiquette;
  EXPECT_EQ(NomMasque("iban"), "Document protégé — coordonnées bancaires");
  EXPECT_EQ(NomMasque("autre"), "Document protégé — autre");
}

TEST(Cloisonnement, BuiltInPartitionPerRole) {
  const auto c = CloisonnementParDefaut();
  // Each row lists the categories closed to a role, in table order. "dsi" has nearly all the
  // actions' rights yet reads no protected category, since rights and partition are separate
  // tables. The empty role is treated like any role found in no list.
  struct Cas {
    const char* role;
    Liste fermees;
  } cas[] = {
      {"admin", {}},
      {"direction", {}},
      {"paie", {"carte"}},
      {"comptabilite", {"paie", "piece_identite", "sante", "nir"}},
      {"dsi", {"paie", "piece_identite", "sante", "nir", "carte", "iban"}},
      {"lecture", {"paie", "piece_identite", "sante", "nir", "carte", "iban"}},
      {"", {"paie", "piece_identite", "sante", "nir", "carte", "iban"}},
  };
  for (const auto& x : cas) {
    Vue v = vue(x.role, c);
    EXPECT_EQ(v.Fermees(), x.fermees) << x.role;
  }
  // A category with no entry is closed to an ordinary role, while admin is let through before the
  // lookup.
  EXPECT_FALSE(c.Ouvre("lecture", "inconnue"));
  EXPECT_TRUE(c.Ouvre("admin", "inconnue"));
}

TEST(Cloisonnement, ConfiguredEntriesReplaceTheirCategoryOnly) {
  // The key and role with spaces and capitals check that both are normalised before use.
  auto c = Charger({{"paie", {}}, {" IBAN ", {" LECTURE "}}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Listes.at("paie"), Liste{});
  EXPECT_EQ(c->Listes.at("iban"), Liste{"lecture"});
  EXPECT_EQ(c->Listes.at("nir"), (Liste{"paie", "direction", "admin"}));
  // Still six entries: " IBAN " replaced the list of "iban" and did not add a seventh key.
  EXPECT_EQ(c->Listes.size(), 6u);
  // The configured list for "paie" is empty, so the default readers lose it and admin keeps it.
  // For "iban" the new list replaces the old one whole, hence the refusals to "paie" and
  // "comptabilite".
  EXPECT_TRUE(c->Ouvre("admin", "paie"));
  EXPECT_FALSE(c->Ouvre("direction", "paie"));
  EXPECT_TRUE(c->Ouvre("lecture", "iban"));
  EXPECT_FALSE(c->Ouvre("paie", "iban"));
  EXPECT_FALSE(c->Ouvre("comptabilite", "iban"));
  EXPECT_TRUE(c->Ouvre("comptabilite", "carte"));

  auto inconnue = Charger({{"salaire", {"paie"}}});
  ASSERT_FALSE(inconnue);
  EXPECT_EQ(inconnue.error().message(),
            "cloisonnement : catégorie inconnue \"salaire\" (connues : paie, piece_identite, sante, nir, carte, iban)");
  // The category is accepted as "sante", so the error concerns the role. The message quotes the
  // role once normalised but the key as it was written.
  auto role = Charger({{"Sante", {"paie", " Stagiaire"}}});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message(),
            "cloisonnement : rôle inconnu \"stagiaire\" pour Sante (connus : admin, direction, paie, comptabilite, "
            "dsi, lecture)");
}

// One sample whose label and motifs alone vary between tests. The remaining fields are filled in
// so that a test can tell which ones masking clears and which it keeps.
model::Fichier fichier(std::string etiquette, Liste motifs) {
  model::Fichier f;
  f.ID = 7;
  f.Chemin = "/srv/partage/RH/Paie/2023/bulletin.pdf";
  f.Dossier = "/srv/partage/RH/Paie/2023";
  f.Nom = "bulletin.pdf";
  f.Taille = 1234;
  f.Modifie = 1600000000;
  f.Proprietaire = "claire";
  f.Extrait = "salaire brut";
  f.Empreinte = "abcd";
  f.Etiquette = std::move(etiquette);
  f.MotifsSensibles = std::move(motifs);
  f.Decision_ = "garder";
  return f;
}

TEST(Vue, BlocksInCategoryOrderAndMasksOnlyWhatIsClosed) {
  const auto defaut = CloisonnementParDefaut();
  const Vue compta = vue("comptabilite", defaut, {"/srv/partage"});
  const Vue paie = vue("paie", defaut);
  // "iban" is open to accounting and is passed over; "nir" is closed and blocks the file. The
  // payroll role may read both.
  EXPECT_EQ(compta.Bloque(fichier("", {"iban", "nir"})), "nir");
  EXPECT_EQ(paie.Bloque(fichier("", {"iban", "nir"})), "");

  // admin is never blocked, even by a partition that omits it everywhere.
  Cloisonnement vide = defaut;
  // Empties each list but keeps the keys, so admin's access can't come from being named in one of
  // them.
  for (auto& [_, l] : vide.Listes) l.clear();
  const Vue admin = vue("admin", vide);
  EXPECT_EQ(admin.Bloque(fichier("paie", {"nir"})), "");
  EXPECT_TRUE(admin.Fermees().empty());
  EXPECT_TRUE(admin.ClauseFermee().first.empty());
  const Vue totale = VueTotale();
  EXPECT_EQ(totale.Bloque(fichier("paie", {"nir"})), "");
  EXPECT_TRUE(totale.ClauseFermee().first.empty());
  EXPECT_TRUE(totale.ClauseFermee().second.empty());

  // "carte" is open to accounting, so masking must leave the file as it was; the copy serves as
  // the point of comparison.
  auto ouvert = fichier("facture", {"carte"});
  const auto avant = ouvert;
  EXPECT_EQ(compta.Masquer(ouvert), "");
  EXPECT_EQ(ouvert.Nom, avant.Nom);
  EXPECT_EQ(ouvert.Extrait, avant.Extrait);

  // "paie" is closed to accounting and "iban" is open: the closed one decides, and its label goes
  // into the masked name.
  auto ferme = fichier("paie", {"iban"});
  EXPECT_EQ(compta.Masquer(ferme), "paie");
  EXPECT_EQ(ferme.Nom, "Document protégé — paie");
  // The root "/srv/partage" plus one level. "Paie", the year and the file name disappear, and the
  // path is the same as the folder.
  EXPECT_EQ(ferme.Chemin, "/srv/partage/RH");
  EXPECT_EQ(ferme.Dossier, "/srv/partage/RH");
  EXPECT_EQ(ferme.Proprietaire, "");
  EXPECT_EQ(ferme.Extrait, "");
  EXPECT_EQ(ferme.Empreinte, "");
  // Masking hides what identifies the document. The size, date, decision, label and motifs must
  // come through unchanged.
  EXPECT_EQ(ferme.Taille, 1234);
  EXPECT_EQ(ferme.Modifie, 1600000000);
  EXPECT_EQ(ferme.Decision_, "garder");
  EXPECT_EQ(ferme.Etiquette, "paie");
  EXPECT_EQ(ferme.MotifsSensibles, Liste{"iban"});
}

TEST(Vue, ClosedClausePerRole) {
  const auto defaut = CloisonnementParDefaut();
  const Vue lecture = vue("lecture", defaut);
  // Six closed categories give eleven terms: one for the "paie" label and ten for the motifs, with
  // one value for each question mark in the same order.
  auto [sql, valeurs] = lecture.ClauseFermee();
  EXPECT_EQ(sql,
            "(LOWER(etiquette) = ? OR motifs_sensibles LIKE ? OR motifs_sensibles LIKE ? OR motifs_sensibles LIKE ? "
            "OR motifs_sensibles LIKE ? OR motifs_sensibles LIKE ? OR motifs_sensibles LIKE ? OR motifs_sensibles "
            "LIKE ? OR motifs_sensibles LIKE ? OR motifs_sensibles LIKE ? OR motifs_sensibles LIKE ?)");
  EXPECT_EQ(valeurs, (Liste{"paie", "%\"paie\"%", "%\"cni\"%", "%\"passeport\"%", "%\"piece_identite\"%",
                            "%\"titre_sejour\"%", "%\"sante\"%", "%\"nir\"%", "%\"carte\"%", "%\"iban\"%",
                            "%\"rib\"%"}));
  // Three letters, two quotes and two percent signs. The quotes delimit the motif, so a longer one
  // that merely contains "nir" doesn't match.
  EXPECT_EQ(valeurs[7].size(), 7u);

  const Vue compta = vue("comptabilite", defaut);
  // Accounting reads "carte" and "iban", so the list stops after "nir": eight values instead of
  // eleven.
  EXPECT_EQ(compta.ClauseFermee().second,
            (Liste{"paie", "%\"paie\"%", "%\"cni\"%", "%\"passeport\"%", "%\"piece_identite\"%",
                   "%\"titre_sejour\"%", "%\"sante\"%", "%\"nir\"%"}));
  const Vue paie = vue("paie", defaut);
  // A single term keeps its parentheses, and no label term appears since "paie" is open to this
  // role.
  EXPECT_EQ(paie.ClauseFermee(), (std::pair<std::string, Liste>{"(motifs_sensibles LIKE ?)", {"%\"carte\"%"}}));
  const Vue direction = vue("direction", defaut);
  EXPECT_TRUE(direction.ClauseFermee().first.empty());
}

TEST(Vue, FolderShownForAMaskedFile) {
  // The first two cases take the same folder with and without its root. With it, the share and its
  // backslashes are kept and one level is added; without it, the leading slashes go and two levels
  // remain, written with forward slashes. "/srv/partagex" shows that a root must end at a slash to
  // match.
  struct Cas {
    std::string dossier;
    Liste racines;
    std::string attendu;
  } cas[] = {
      {"\\\\serveur\\partage\\RH\\Paie\\2023", {"\\\\serveur\\partage"}, "\\\\serveur\\partage\\RH"},
      {"\\\\serveur\\partage\\RH\\Paie\\2023", {}, "serveur/partage"},
      {"D:\\Data\\RH\\x", {}, "D:/Data"},
      {"/SRV/Partage", {"/srv/partage/"}, "/SRV/Partage"},  // equal to a root, case differing
      {"/srv/partage/RH/Paie", {"", "/autre", "/srv/partage"}, "/srv/partage/RH"},
      {"/srv/partagex/RH", {"/srv/partage"}, "/srv/partagex"},
      // A native absolute path outside every root keeps its root.
      {"/srv/partage/RH/Paie", {}, "/srv/partage"},
      {"//srv/partage/RH", {}, "/srv/partage"},
      {"/srv", {}, "/srv"},
      {"/", {}, "/"},
      {"/a//b/c", {}, "/a//b/c"},
      {"./RH/Paie/2023", {}, "RH/Paie"},
      {"RH", {}, "RH"},
      {"a//b/c", {}, "a//b/c"},
  };
  for (const auto& c : cas) EXPECT_EQ(PremierNiveauSous(c.dossier, c.racines), c.attendu) << c.dossier;
}

// The placing by its plain definition: each root and the folder's start
// lowered whole, for every folder.
std::string placementDeReference(std::string_view dossier, const Liste& racines) {
  auto barres = [](std::string_view x) {
    std::string r(x);
    std::replace(r.begin(), r.end(), '\\', '/');
    return r;
  };
  // Replacing bytes one for one keeps positions aligned with `dossier`, which the final substr
  // depends on.
  const std::string d = barres(dossier);
  for (const auto& brute : racines) {
    std::string r = barres(brute);
    while (!r.empty() && r.back() == '/') r.pop_back();
    if (r.empty()) continue;
    if (texte::minuscules(d) == texte::minuscules(r)) return std::string(dossier);
    // Lowers both sides in full on each pass, without the ASCII shortcut, so a mistake in the
    // shortcut shows up as a difference between the two.
    if (r.size() < d.size() && d[r.size()] == '/' && texte::minuscules(d.substr(0, r.size())) == texte::minuscules(r)) {
      std::string_view reste = std::string_view(d).substr(r.size() + 1);
      reste = reste.substr(0, reste.find('/'));
      const char sep = dossier.find('\\') != std::string_view::npos ? '\\' : '/';
      return std::string(dossier.substr(0, r.size())) + sep + std::string(reste);
    }
  }
  return PremierNiveau(dossier);
}

// One set of roots made ready once places every folder as the plain
// definition does: accents and case, a root that starts another, trailing
// slashes, backslashes, letters whose lowering changes their length, bytes
// that are not UTF-8.
TEST(Vue, PreparedRootsPlaceEveryFolderAsThePlainDefinition) {
  // The roots come in as a user might write them. The three bytes E2 84 AA are the Kelvin sign,
  // which lowers to a one-byte "k"; FF can't occur in valid UTF-8. The literals with backslashes
  // check that roots are converted as folders are.
  const Liste racines = {"/srv/partage-rh/", "/SRV/Comptabilité", "/srv/partage///", "\\\\serveur\\Été",
                         "/srv/\xE2\x84\xAA", "/srv/\xC4\xB0le", "/srv/x\xFF"};
  // For "/srv/k/RH" the Kelvin root is 8 bytes long, and position 8 of the folder holds "H", not a
  // slash. The root is therefore passed over and the two-level rule gives "/srv/k".
  struct Cas {
    std::string dossier, attendu;
  } cas[] = {
      {"/srv/partage-rh/Paie/2023", "/srv/partage-rh/Paie"},  // the longer root first, as the index gives them
      {"/srv/PARTAGE/RH/Paie", "/srv/PARTAGE/RH"},
      {"/srv/partage", "/srv/partage"},
      {"/srv/partagex/RH", "/srv/partagex"},
      {"/srv/comptabilité/Bilans/2020", "/srv/comptabilité/Bilans"},
      {"/SRV/COMPTABILITÉ/Bilans/2020", "/SRV/COMPTABILITÉ/Bilans"},  // É lowers to é
      {"/srv/comptabilite/Bilans", "/srv/comptabilite"},               // no accent: another folder
      {"\\\\serveur\\été\\RH\\Paie", "\\\\serveur\\été\\RH"},
      {"//serveur/ÉTÉ/RH/Paie", "//serveur/ÉTÉ/RH"},
      {"/srv/k/RH", "/srv/k"},               // the Kelvin sign lowers to one byte: never the same start
      {"/srv/\xE2\x84\xAA/RH/Paie", "/srv/\xE2\x84\xAA/RH"},
      {"/srv/ile/RH", "/srv/ile"},
      {"/srv/\xC4\xB0LE/RH/Paie", "/srv/\xC4\xB0LE/RH"},
      {"/srv/X\xFF/RH/Paie", "/srv/X\xFF/RH"},
      {"/srv/x\xFE/RH", "/srv/x\xFE"},
      {"/autre/RH/Paie", "/autre/RH"},
      {"", ""},
  };
  // A single object serves the whole table, which also shows that placing one folder leaves
  // nothing behind that alters the next.
  const RacinesPreparees preparees(racines);
  for (const auto& c : cas) {
    // The written expectation guards against the fast form and the reference being wrong in the
    // same way; the comparison after it guards against a slip in the table.
    EXPECT_EQ(preparees.PremierNiveau(c.dossier), c.attendu) << c.dossier;
    EXPECT_EQ(preparees.PremierNiveau(c.dossier), placementDeReference(c.dossier, racines)) << c.dossier;
  }
  // Every start of every case's folder, against each root alone: the fast
  // comparison stops wherever the plain one decides.
  for (const auto& racine : racines)
    for (const auto& c : cas)
      for (std::size_t n = 0; n <= c.dossier.size(); ++n) {
        // `n` counts bytes, so some starts end in the middle of an accented letter. The two forms
        // must agree on those incomplete sequences too, and on the empty folder at n = 0.
        const std::string d = c.dossier.substr(0, n);
        EXPECT_EQ(RacinesPreparees({racine}).PremierNiveau(d), placementDeReference(d, {racine})) << d << " " << racine;
      }
  EXPECT_EQ(RacinesPreparees({}).PremierNiveau("/srv/partage/RH/Paie"), "/srv/partage");
  // Both roots are dropped as empty, so the result is the same as with no roots.
  EXPECT_EQ(RacinesPreparees({"", "/"}).PremierNiveau("/srv/partage/RH"), "/srv/partage");
}

}  // namespace
}  // namespace sorvane::comptes
