// The read endpoints as the console calls them over HTTP, for each kind of
// reader: the dashboard and its scope, the file record and its consultation,
// the folder view, the lists with their filters and sorts, and the CSV
// downloads (headers, cell guard, names, journal line, a walk cut by an index
// fault).
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "client_test.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;

// One file row: folder under the share, name, size, label and motifs.
struct Rangee {
  // Fixed by hand so that the tests can name a row, as in id=1 or ids=1,2,3.
  std::int64_t id;
  std::string dossier, nom;
  std::int64_t taille = 10;
  // motifs is JSON text and "[]" means none; poser() derives the sensible column from it. A
  // payroll file is marked by its label, a bank-detail file by its motif.
  std::string etiquette = "", motifs = "[]", decision = "";
  std::int64_t lot = 0;
  // A fraction from 0 to 1, shown in the CSV as a rounded percentage: 0.856 becomes "86 %".
  double certitude = 0;
};

// The share: /srv/partage/RH/paie holds 3 payroll files of 4, RH/anciens one
// payroll file, Compta/banque 2 bank-detail files of 4, Mixte one payroll and one
// bank-detail file, Compta one plain spreadsheet named as a formula.
const std::vector<Rangee>& partage() {
  // Built once and shared by reference. Many expected totals come from these rows: the payroll
  // label marks 5 files and the iban motif 3, hence the 8 protected files dsi is told about.
  // Adding or changing a row shifts those numbers.
  static const std::vector<Rangee> r = {
      {1, "RH/paie", "bulletin-01.pdf", 100, "paie", "[]", "archiver", 1, 0.856},
      {2, "RH/paie", "bulletin-02.pdf", 100, "paie", "[]", "archiver", 1},
      {3, "RH/paie", "bulletin-03.pdf", 100, "paie"},
      {4, "RH/paie", "note.txt", 5},
      {5, "RH/anciens", "bulletin-1999.pdf", 50, "paie"},
      {6, "Compta/banque", "rib-a.pdf", 20, "", "[\"iban\"]"},
      {7, "Compta/banque", "rib-b.pdf", 20, "", "[\"iban\"]"},
      {8, "Compta/banque", "releve.pdf", 20},
      {9, "Compta/banque", "releve2.pdf", 20},
      {10, "Mixte", "paie.pdf", 30, "paie"},
      {11, "Mixte", "iban.pdf", 30, "", "[\"iban\"]"},
      {12, "Compta", "=cmd.xlsx", 7, "", "[]", "", 0, 0.5},
  };
  return r;
}

// Fills an index with the share above, then serves it over HTTP. A test adds its own rows first if
// it needs them, calls servir(), then reads with lire() or json().
class Lecture : public Console {
 protected:
  void SetUp() override {
    Console::SetUp();
    // The root is the prefix poser() puts before each folder, which makes RH, Compta and Mixte the
    // top folders of the share.
    sql("INSERT INTO analyses (racine, debut, fin) VALUES ('/srv/partage', 1, 2)");
    // The counts match rows 1 and 2, of 100 bytes each. The slash, colon and question mark in the
    // name are there for the download name, which cannot keep them.
    sql("INSERT INTO lots (id, nom, cree, destination, nb_fichiers, taille) VALUES (1, 'Lot 3/2026: RH?', 5, "
        "'/arch', 2, 200)");
    // The folder table is filled by hand, so its figures are added up from the same rows to agree
    // with the files: RH/paie gets 4 files and 100 + 100 + 100 + 5 = 305 bytes.
    std::map<std::string, std::pair<int, std::int64_t>> dossiers;
    for (const auto& f : partage()) {
      poser(f);
      dossiers[f.dossier].first++;
      dossiers[f.dossier].second += f.taille;
    }
    // Just folders that hold files directly get a row, five in all; RH has none of its own.
    for (const auto& [d, m] : dossiers)
      sql("INSERT INTO dossiers (chemin, nb_fichiers, taille) VALUES ('/srv/partage/" + d + "', " +
          std::to_string(m.first) + ", " + std::to_string(m.second) + ")");
  }
  // The ASSERT leaves this helper but not its caller, so a failed script is reported while the
  // test goes on.
  void sql(const std::string& script) {
    auto r = index_->DB().executer(script);
    ASSERT_TRUE(r) << r.error().message();
  }
  void poser(const Rangee& f) {
    auto a = index_->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "motifs_sensibles, sensible, decision, lot_id, certitude, proprietaire, empreinte, extractible, etat, "
        "extrait) VALUES (?, ?, ?, ?, ?, ?, 1700000000, 0, 0, ?, ?, ?, ?, ?, ?, 'alice', 'e3b0c4', 1, 'qualifie', "
        "'texte')");
    ASSERT_TRUE(st);
    const std::string dossier = "/srv/partage/" + f.dossier;
    // The order follows the question marks of the statement. The extension runs from the last dot,
    // dot included, as in ".pdf"; a name without a dot would make substr throw.
    st->lier(f.id, dossier + "/" + f.nom, dossier, f.nom, f.nom.substr(f.nom.rfind('.')), f.taille, f.etiquette,
             f.motifs, f.motifs != "[]", f.decision, f.lot, f.certitude);
    ASSERT_TRUE(st->executer());
  }
  // Serves, with one signed-in account per role; `sansComptes` keeps the console free.
  void servir(bool sansComptes = false) {
    serveur* srv = nullptr;
    demarrer({}, {}, [&](serveur& s) { srv = &s; });
    ASSERT_TRUE(srv);
    // Stopping before any account is created is what leaves the console in free mode.
    if (sansComptes) return;
    for (const auto& role : comptes::Roles()) {
      // This name is what the journal tests expect to find as the author of a line.
      auto c = index_->AjouterCompte("compte-" + role, role, "");
      ASSERT_TRUE(c) << c.error().message();
      auto jeton = srv->sessions->Ouvrir(*c, false);
      ASSERT_TRUE(jeton);
      cookies_[role] = "Cookie: sorvane_session=" + *jeton + "\r\n";
    }
  }
  // GET of a path as a role ("" : without cookie).
  Lu lire(const std::string& chemin, const std::string& role = "") {
    // A role that servir() did not sign in makes at() throw.
    return client().demander(requete("GET", chemin, role.empty() ? "" : cookies_.at(role)));
  }
  J json(const std::string& chemin, const std::string& role = "") {
    Lu r = lire(chemin, role);
    EXPECT_EQ(r.statut, 200) << chemin << " " << r.corps;
    // Exceptions are turned off: a body that is not JSON gives a discarded value, after the status
    // check above has printed it.
    return J::parse(r.corps, nullptr, false);
  }

  std::map<std::string, std::string> cookies_;
};

// Plain functions are tested here, with neither an index nor a server, hence TEST and not TEST_F.
TEST(LectureTextes, RecordsAndTexts) {
  model::Fichier f;
  f.ID = 3;
  f.Nom = "b.pdf";
  f.Extension = ".pdf";
  f.Etiquette = "paie";
  f.Motif = "Règle : conservation. Raison : bulletin de paie";
  f.Extractible = true;
  const auto j = versJSON(f);
  EXPECT_EQ(j["ext"], "pdf");
  EXPECT_EQ(j["protege"], "paie");
  EXPECT_FALSE(j.contains("masque"));
  EXPECT_FALSE(j.contains("accede"));
  // A date alone is not enough: accede appears once AccesFiable is set as well.
  f.Accede = 9;
  EXPECT_FALSE(versJSON(f).contains("accede")) << "access times not reliable";
  f.AccesFiable = true;
  EXPECT_EQ(versJSON(f)["accede"], 9);

  // The same record with its content held back. The motif above carries a rule and a reason; the
  // rule may remain, but the "Raison" field must not, as it would tell what the file is.
  const auto m = versJSONMasque(f);
  EXPECT_EQ(m["masque"], true);
  EXPECT_FALSE(m.contains("motif"));
  EXPECT_FALSE(m.contains("lecture"));
  if (m.contains("regle")) {
    for (const auto& c : m["regle"]["champs"]) EXPECT_NE(c["l"], "Raison");
  }

  // The length is given because the text starts with a zero byte, where a C string would end: 1 +
  // 6 + 1 = 8 bytes. The zero and the line feed are both dropped.
  EXPECT_EQ(texteLibre(std::string("\0Dupont\n", 8)), "Dupont");
  // Once trimmed the text has 130 characters. The result has 120, é and 119 x, which is 121 bytes
  // in UTF-8: the limit counts characters and does not split the é.
  EXPECT_EQ(texteLibre("  é" + std::string(129, 'x') + " "), "é" + std::string(119, 'x'));
  // Each of the three characters is replaced by a dash, while the spaces stay.
  EXPECT_EQ(nomDeFichier("Lot 3/2026: RH?"), "Lot 3-2026- RH-");
  EXPECT_EQ(libelleDecision("garder"), "Reste sur place");
  // A code without a label is returned as it stands, so a new one still shows something.
  EXPECT_EQ(libelleDecision("autre"), "autre");
  EXPECT_EQ(libelleJournal("inconnu"), "inconnu");
  EXPECT_EQ(libelleJournal("restauration"), "Restitution");
  // Zero means no date and gives an empty cell.
  EXPECT_EQ(dateCSV(0), "");
  EXPECT_EQ(dateCSV(1700000000).size(), 16u);
}

TEST_F(Lecture, FoldersMostlyClosedBecomeOneEntryPerTopFolderAndCategory) {
  servir();
  auto d = json("/api/dossiers", "dsi")["dossiers"];
  // Indexed by path so that the order of the entries does not matter.
  std::map<std::string, J> parChemin;
  for (const auto& x : d) parChemin[x["chemin"]] = x;
  // RH/paie (3 of 4) and RH/anciens (1 of 1) merge; Compta/banque (2 of 4) stays; Mixte ties on paie.
  ASSERT_TRUE(parChemin.contains("/srv/partage/RH/Dossier protégé — paie")) << d.dump();
  // 4 files of RH/paie and 1 of RH/anciens, 305 + 50 bytes. The merged entry counts whole folders,
  // so note.txt is in it although it is not payroll.
  EXPECT_EQ(parChemin["/srv/partage/RH/Dossier protégé — paie"]["n"], 5);
  EXPECT_EQ(parChemin["/srv/partage/RH/Dossier protégé — paie"]["o"], 355);
  EXPECT_EQ(parChemin["/srv/partage/RH/Dossier protégé — paie"]["protege"], "paie");
  // Exactly half closed is not enough to merge: the closed files have to be the majority.
  EXPECT_TRUE(parChemin.contains("/srv/partage/Compta/banque"));
  EXPECT_TRUE(parChemin.contains("/srv/partage/Mixte/Dossier protégé — paie"));
  EXPECT_FALSE(parChemin.contains("/srv/partage/RH/paie"));
  // The merged RH entry, Compta/banque, the protected Mixte entry and Compta, from five folders in
  // the index.
  EXPECT_EQ(d.size(), 4u);

  // The bank-detail role opens the bank details but not payroll.
  auto c = json("/api/dossiers", "comptabilite")["dossiers"];
  std::set<std::string> chemins;
  for (const auto& x : c) chemins.insert(x["chemin"]);
  EXPECT_TRUE(chemins.contains("/srv/partage/Mixte")) << "1 of 2 closed stays";
  // The administrator has no closed category, so the folders come as they are in the index.
  EXPECT_EQ(json("/api/dossiers", "admin")["dossiers"].size(), 5u);

  // The CSV goes through the same merging as the JSON, with the file count followed by the size.
  Lu csv = lire("/api/dossiers?format=csv", "dsi");
  EXPECT_NE(csv.corps.find("/srv/partage/RH/Dossier protégé — paie;5;355;"), std::string::npos) << csv.corps;
}

TEST_F(Lecture, DashboardScopeAndSignInCounts) {
  // One line of each kind, of which connexion and mot_de_passe are the sign-in kinds that dsi must
  // not see.
  sql("INSERT INTO journal (quand, quoi, qui) VALUES (1, 'connexion', 'x'), (2, 'scan', ''), (3, 'mot_de_passe', '')");
  servir();
  auto tout = json("/api/etat", "admin");
  EXPECT_EQ(tout["resume"]["n"], 12);
  EXPECT_EQ(tout["entite"], "");
  EXPECT_EQ(tout["journal"]["connexion"], 1);
  EXPECT_EQ(tout["cloisonnement"], "actif");
  // A parameter made of one space counts as no scope, not as an unknown entity.
  EXPECT_EQ(json("/api/etat?entite=%20", "admin")["resume"]["n"], 12);

  auto rh = json("/api/etat?entite=RH", "admin");
  EXPECT_EQ(rh["entite"], "RH");
  // The 4 files of RH/paie and the one of RH/anciens: the scope covers the subfolders.
  EXPECT_EQ(rh["resume"]["n"], 5);
  EXPECT_EQ(rh["resume"]["dossiers"], 5) << "the folder count covers the whole index";
  // The scope narrows the summary but leaves the list of entities whole.
  EXPECT_EQ(rh["perimetre"].size(), tout["perimetre"].size());

  Lu inconnue = lire("/api/etat?entite=Nulle", "admin");
  EXPECT_EQ(inconnue.statut, 404);
  EXPECT_EQ(inconnue.corps, "entité inconnue\n");

  auto dsi = json("/api/etat", "dsi");
  // The keys must be absent: a zero would still tell the reader that such a count exists.
  EXPECT_FALSE(dsi["journal"].contains("connexion"));
  EXPECT_FALSE(dsi["journal"].contains("mot_de_passe"));
  EXPECT_EQ(dsi["journal"]["scan"], 1);
  // value() supplies false where masque is missing, and protege is read after that test alone,
  // because [] on a const object with a missing key is undefined. RH is masked since 4 of its 5
  // files are closed to dsi.
  bool rhMasque = false;
  for (const auto& p : dsi["perimetre"])
    if (p["chemin"] == "/srv/partage/RH") rhMasque = p.value("masque", false) && p["protege"] == "paie";
  EXPECT_TRUE(rhMasque) << dsi["perimetre"].dump();
}

TEST_F(Lecture, FileRecordMaskedForDsiPlainForDirectionWithOneConsultation) {
  servir();
  auto dsi = json("/api/fichier?id=1", "dsi");
  EXPECT_EQ(dsi["fichier"]["masque"], true);
  EXPECT_EQ(dsi["fichier"]["nom"], "Document protégé — paie");
  EXPECT_FALSE(dsi["fichier"].contains("empreinte"));
  // The folder is cut back to the top one and loses its counts, so that the record does not give
  // away the name "paie".
  EXPECT_EQ(dsi["dossier"], (J{{"chemin", "/srv/partage/RH"}}));
  // This has to be checked before direction opens the file, which adds a line. A masked record is
  // not a consultation.
  EXPECT_TRUE(journal("consultation").empty());

  auto dir = json("/api/fichier?id=1", "direction");
  EXPECT_EQ(dir["fichier"]["nom"], "bulletin-01.pdf");
  EXPECT_EQ(dir["fichier"]["empreinte"], "e3b0c4");
  // These figures come from the folder table filled in SetUp().
  EXPECT_EQ(dir["dossier"], (J{{"chemin", "/srv/partage/RH/paie"}, {"n", 4}, {"o", 305}}));
  auto c = journal("consultation");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Qui, "compte-direction");
  EXPECT_EQ(c[0].Detail, "Fichier protégé ouvert — paie (rôle Direction)");

  // "1x" must not be read as 1, a file that exists. Unreadable, empty and unknown ids get the same
  // answer.
  for (const char* id : {"abc", "", "99", "1x"}) {
    Lu r = lire(std::string("/api/fichier?id=") + id, "direction");
    EXPECT_EQ(r.statut, 404) << id;
    EXPECT_EQ(r.corps, "404 page not found\n");
  }
}

TEST_F(Lecture, ReportRefusedToReadersWithClosedCategories) {
  servir();
  Lu lecture = lire("/api/rapport", "lecture");
  EXPECT_EQ(lecture.statut, 403);
  EXPECT_EQ(lecture.corps, "réservé aux rôles qui ouvrent toutes les catégories protégées\n");
  Lu page = lire("/api/rapport", "admin");
  EXPECT_EQ(page.statut, 200);
  EXPECT_EQ(page.entete("Content-Type"), "text/html; charset=utf-8");
  // Without telecharger=1 the report has no attachment header, so the browser shows it as a page.
  EXPECT_FALSE(page.a("Content-Disposition"));
  Lu csv = lire("/api/rapport?format=csv&telecharger=1", "admin");
  EXPECT_EQ(csv.entete("Content-Type"), "text/csv; charset=utf-8");
  // The fixed start and the extension are compared; what lies between them is left out.
  EXPECT_TRUE(csv.entete("Content-Disposition").starts_with("attachment; filename=\"audit-20"));
  EXPECT_TRUE(csv.entete("Content-Disposition").ends_with(".csv\""));
}

TEST_F(Lecture, FileListFiltersSortsAndPages) {
  servir();
  struct Cas {
    std::string requete;
    int statut;
  };
  // Exactly the largest list of ids accepted; the last case of the table adds one more and is
  // refused as a whole instead of being cut.
  std::string cinqMille = "1";
  for (int i = 2; i <= 5000; ++i) cinqMille += "," + std::to_string(i);
  // An empty decision means no filter, but an unknown value is refused rather than ignored. An
  // empty item in the ids spoils the whole list, as a letter does.
  for (const Cas& c : std::vector<Cas>{{"decision=non_qualifie", 400},
                                       {"decision=", 200},
                                       {"lecture=autre", 400},
                                       {"motif=inconnu", 400},
                                       {"ids=1,,2", 400},
                                       {"ids=1,a", 400},
                                       {"ids=" + cinqMille, 200},
                                       {"ids=" + cinqMille + ",5001", 400}}) {
    Lu r = lire("/api/fichiers?" + c.requete, "admin");
    // The message is cut because the long id lists run to more than 20,000 characters.
    EXPECT_EQ(r.statut, c.statut) << c.requete.substr(0, 40);
    if (c.statut == 400) {
      EXPECT_EQ(r.corps, "filtre inconnu\n");
    }
  }
  // A space around an id is accepted, unlike the empty item above.
  auto ids = json("/api/fichiers?ids=1,%202,3", "admin");
  EXPECT_EQ(ids["lignes"].size(), 3u);

  // The smallest size is that of note.txt, 5 bytes; the largest is a payroll file of 100.
  auto tri = json("/api/fichiers?tri=taille&sens=DESC", "admin")["lignes"];
  EXPECT_EQ(tri.front()["taille"], 5) << "only \"desc\" in lower case is descending";
  EXPECT_EQ(json("/api/fichiers?tri=taille&sens=desc", "admin")["lignes"].front()["taille"], 100);
  // A negative or unreadable offset falls back to the first page without an error.
  EXPECT_EQ(json("/api/fichiers?decalage=-3", "admin")["decalage"], 0);
  EXPECT_EQ(json("/api/fichiers?decalage=abc", "admin")["decalage"], 0);

  // A search of 130 bytes is cut to 120: a name holding those 120 is found.
  const std::string long120 = std::string(120, 'z');
  sql("UPDATE fichiers SET nom = 'a" + long120 + "b' WHERE id = 4");
  // The ten y are not in the name, so the uncut search would find nothing.
  EXPECT_EQ(json("/api/fichiers?q=" + long120 + std::string(10, 'y'), "admin")["total"], 1);

  // Payroll closed to dsi: listed masked and counted; not found by name.
  auto dsi = json("/api/fichiers", "dsi");
  // Closed files stay in the list and in the total; 8 is 5 payroll files plus 3 with bank details.
  EXPECT_EQ(dsi["total"], 12);
  EXPECT_EQ(dsi["proteges"], 8);
  auto q = json("/api/fichiers?q=bulletin", "dsi");
  EXPECT_EQ(q["total"], 0);
  // The protected count is zero as well: otherwise it would tell dsi that some closed file carries
  // the word searched.
  EXPECT_EQ(q["proteges"], 0);
  // No result is an empty array, not null, so a page can loop over it directly.
  EXPECT_TRUE(q["lignes"].is_array());

  // Without an id the answer is the one lot of the index. Its two files are closed to dsi, but the
  // number that have a fingerprint is still given.
  auto lot = json("/api/lot", "dsi");
  EXPECT_EQ(lot["lot"]["nom"], "Lot 3/2026: RH?");
  EXPECT_EQ(lot["fichiers"].size(), 2u);
  EXPECT_EQ(lot["avecEmpreinte"], 2);
  EXPECT_EQ(lire("/api/lot?id=9", "dsi").statut, 404);
  auto vide = json("/api/doublons", "dsi");
  EXPECT_TRUE(vide["groupes"].is_array());
  EXPECT_TRUE(json("/api/archives", "dsi")["entrees"].is_array());
}

TEST_F(Lecture, JournalSignInKindsByReader) {
  sql("INSERT INTO journal (quand, quoi, qui) VALUES (1, 'connexion', 'x'), (2, 'scan', ''), "
      "(3, 'reinitialisation', '')");
  servir();
  auto quoi = [&](const std::string& requete, const std::string& role) {
    // A multiset ignores the order of the lines but keeps repeats, so a line listed twice would
    // fail the comparison.
    std::multiset<std::string> k;
    // The answer is kept in a variable because looping over a part of a temporary would read it
    // after its destruction.
    const J j = json("/api/journal" + requete, role);
    for (const auto& e : j["entrees"]) k.insert(e["quoi"].get<std::string>());
    return k;
  };
  using M = std::multiset<std::string>;
  EXPECT_EQ(quoi("", "dsi"), (M{"scan"}));
  EXPECT_EQ(quoi("?quoi=tout", "dsi"), (M{"scan"}));
  // Asking for a closed kind gives an empty list, not an error.
  EXPECT_EQ(quoi("?quoi=connexion", "dsi"), M{});
  EXPECT_EQ(quoi("?quoi=connexions", "dsi"), M{});
  // Even for the administrator the sign-in kinds are left out by default. "tout" adds them,
  // "connexions" asks for the whole group and "connexion" for that single kind.
  EXPECT_EQ(quoi("", "admin"), (M{"scan"}));
  EXPECT_EQ(quoi("?quoi=tout", "admin"), (M{"connexion", "reinitialisation", "scan"}));
  EXPECT_EQ(quoi("?quoi=connexions", "admin"), (M{"connexion", "reinitialisation"}));
  EXPECT_EQ(quoi("?quoi=connexion", "admin"), (M{"connexion"}));
  // The counts follow the reader's rights, not the default list: the administrator sees the
  // connexion count although the list leaves it out.
  EXPECT_FALSE(json("/api/journal", "dsi")["compte"].contains("connexion"));
  EXPECT_TRUE(json("/api/journal", "admin")["compte"].contains("connexion"));
}

TEST_F(Lecture, ExportsWriteGuardedCellsUnderTheirNamesAndJournalTheSignedIn) {
  servir();
  Lu r = lire("/api/fichiers?format=csv", "dsi");
  EXPECT_EQ(r.statut, 200);
  EXPECT_TRUE(r.complet);
  EXPECT_EQ(r.entete("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(r.entete("Content-Disposition").starts_with("attachment; filename=\"inventaire-20"));
  ASSERT_TRUE(r.corps.starts_with("\xEF\xBB\xBFNom;Emplacement;Type;Taille (octets);Taille;Modifié;Nature;"
                                  "Décision;Certitude;Données personnelles;Protégé;Contenu non analysé\r\n"));
  // The quote before the equals sign makes a spreadsheet read the name as text and not as a
  // formula. The search starts at the line ending, so the quote must open the cell.
  EXPECT_NE(r.corps.find("\r\n'=cmd.xlsx;/srv/partage/Compta;xlsx;7;"), std::string::npos) << r.corps;
  EXPECT_NE(r.corps.find(";50 %;"), std::string::npos);
  // 0.856 rounded. Its one row is a payroll file, so a masked line keeps its certainty.
  EXPECT_NE(r.corps.find(";86 %;"), std::string::npos);
  // The masked line has the category for a name, the top folder, an empty type and the true size.
  EXPECT_NE(r.corps.find("Document protégé — paie;/srv/partage/RH;;100;"), std::string::npos);
  EXPECT_EQ(r.corps.find("bulletin"), std::string::npos) << "no closed name in the export";
  // The byte order mark comes first, so a line feed is never at position 0 and i - 1 stays inside
  // the text.
  for (std::size_t i = r.corps.find('\n'); i != std::string::npos; i = r.corps.find('\n', i + 1))
    EXPECT_EQ(r.corps[i - 1], '\r');

  // The double dash is the one that replaced the question mark, followed by the separator before
  // the date.
  Lu lot = lire("/api/lot?format=csv", "dsi");
  EXPECT_TRUE(lot.entete("Content-Disposition").starts_with("attachment; filename=\"lot-Lot 3-2026- RH--20"))
      << lot.entete("Content-Disposition");
  EXPECT_EQ(lire("/api/journal?format=csv", "dsi").statut, 200);
  // The newest line comes first, so the three exports appear in reverse order. Their details
  // repeat the download name without its date.
  auto e = journal("export");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Detail, "journal");
  EXPECT_EQ(e[1].Detail, "lot-Lot 3-2026- RH-");
  EXPECT_EQ(e[2].Detail, "inventaire");
  EXPECT_EQ(e[2].Qui, "compte-dsi");
}

TEST_F(Lecture, FreeModeExportsLeaveNoJournalLine) {
  // No account and no cookie: the export works, but there is no signed-in person to write in the
  // journal. The sensible filter also changes the name of the download.
  servir(true);
  Lu r = lire("/api/fichiers?format=csv&sensible=1");
  EXPECT_TRUE(r.entete("Content-Disposition").starts_with("attachment; filename=\"donnees-personnelles-"));
  EXPECT_TRUE(journal("export").empty());
  EXPECT_EQ(json("/api/etat")["cloisonnement"], "inactif");
}

// Interrupts the statement that reads the second page of an export walk.
struct Panne {
  // Once true it stays true, so each later statement on the connection is interrupted until the
  // handlers are removed.
  bool armee = false;
  int pages = 0;
  // Static because SQLite calls it as a plain C function: moi is the Panne given at registration
  // and st the statement that is starting.
  static int trace(unsigned, void* moi, void* st, void*) {
    auto* p = static_cast<Panne*>(moi);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(st));
    // The counter comes last in the condition, so just the statements that page through the files
    // advance it; the second one arms the fault.
    if (sql && std::string_view(sql).find("LIMIT") != std::string_view::npos &&
        std::string_view(sql).find("FROM fichiers") != std::string_view::npos && ++p->pages == 2)
      p->armee = true;
    return 0;
  }
  // A result other than zero makes SQLite abandon the running statement with an interrupt error.
  static int progres(void* moi) { return static_cast<Panne*>(moi)->armee ? 1 : 0; }
};

TEST_F(Lecture, ExportCutByAnIndexFaultEndsWithoutItsClosingChunk) {
  // 1500 files: two pages of the walk.
  sql("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1587) "
      "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree) "
      "SELECT i, '/srv/partage/Vrac/f' || i || '.txt', '/srv/partage/Vrac', 'f' || i || '.txt', '.txt', 1, 0, 0, 0 "
      "FROM n");
  servir(true);
  Panne panne;
  {
    // The block lets go of the connection before the request, which has to read through it.
    auto a = index_->DB();
    sqlite3_trace_v2(a.brut(), SQLITE_TRACE_STMT, &Panne::trace, &panne);
    // Called about every 10 steps of the SQLite engine, a small number so that the second page is
    // cut soon after it starts.
    sqlite3_progress_handler(a.brut(), 10, &Panne::progres, &panne);
  }
  Lu r = lire("/api/fichiers?format=csv");
  {
    // Both handlers point to a local variable, so they are removed before it goes away, and later
    // statements are no longer interrupted.
    auto a = index_->DB();
    sqlite3_trace_v2(a.brut(), 0, nullptr, nullptr);
    sqlite3_progress_handler(a.brut(), 0, nullptr, nullptr);
  }
  EXPECT_TRUE(panne.armee);
  // The status had already been sent when the fault came, so the missing closing chunk is the one
  // sign of it.
  EXPECT_EQ(r.statut, 200);
  EXPECT_FALSE(r.complet) << "the download must show as incomplete";
  std::size_t lignes = 0;
  for (char c : r.corps) lignes += c == '\n';
  // One header line and 1000 rows, the size of a page; nothing of the interrupted page is written.
  EXPECT_EQ(lignes, 1001u) << "the header and the first page stay whole";
  EXPECT_TRUE(r.corps.ends_with("\r\n"));
}

}  // namespace
}  // namespace sorvane::web
