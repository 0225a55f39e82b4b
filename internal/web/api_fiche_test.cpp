// The file card, misplaced-files and activity routes as the console calls them:
// the three ways of finding a card, the card masked for a role that may not see
// the file (and refused by path), the misplaced files dropped for such a role,
// their CSV, and the activity rows of an entity folded by category.
#include <nlohmann/json.hpp>

#include "client_test.h"
#include "web/fiche.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;

// Stored in lowercase; one case below sends it in mixed case between spaces to check that the
// route normalises it.
constexpr const char* kJeton = "0123456789abcdef0123456789abcdef";
// The refusal text as it arrives over HTTP, with the newline that the handler's own constant does
// not have.
constexpr const char* kAucune = "aucun fichier de l'index ne correspond\n";

// Shared ground for the suites below. A test first records its files with poser or sql, then calls
// servir, which opens the sessions, and only then reads routes through lire or json.
class Trace : public Console {
 protected:
  void SetUp() override {
    // The base set-up comes first, as sql needs the index it opens. The analysis row gives the
    // root "/srv/partage" and reliable access dates, which the card reports.
    Console::SetUp();
    sql("INSERT INTO analyses (racine, debut, fin, acces_fiable) VALUES ('/srv/partage', 1, 2, 1)");
  }
  void sql(const std::string& script) {
    // ASSERT_TRUE leaves only this helper: the test is marked as failed, but its caller goes on.
    auto r = index_->DB().executer(script);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Records a file with a nature and gives its id.
  std::int64_t poser(const std::string& chemin, const std::string& nature, double certitude = 0.9,
                     std::string_view motif = "") {
    model::Fichier f;
    f.Chemin = chemin;
    // The path is cut at its last "/" and the extension at the last ".", so the path needs a slash
    // and the name a dot; substr would throw on a name without one.
    f.Dossier = chemin.substr(0, chemin.rfind('/'));
    f.Nom = chemin.substr(chemin.rfind('/') + 1);
    f.Extension = f.Nom.substr(f.Nom.rfind('.'));
    f.Taille = 100;
    f.Modifie = 1700000000;
    f.Proprietaire = "alice";
    EXPECT_TRUE(index_->EnregistrerFichiers({f}));
    // The id is assigned by the index, so the file is read back by its path to learn it. The
    // nature is set afterwards, by id, in a separate call.
    auto lus = index_->FichiersParChemins({chemin});
    EXPECT_TRUE(lus && lus->contains(chemin));
    const std::int64_t id = lus->at(chemin).ID;
    EXPECT_TRUE(index_->MajQualification(id, nature, "", certitude, "garder", motif));
    return id;
  }
  // Serves with one signed-in account per role.
  void servir() {
    serveur* srv = nullptr;
    // The callback is the only place where the server object is handed over; its address is kept
    // so that sessions can be opened directly, without a login request.
    demarrer({}, {}, [&](serveur& s) { srv = &s; });
    ASSERT_TRUE(srv);
    srv_ = srv;
    for (const auto& role : comptes::Roles()) {
      auto c = index_->AjouterCompte("compte-" + role, role, "");
      ASSERT_TRUE(c) << c.error().message();
      auto jeton = srv->sessions->Ouvrir(*c, false);
      ASSERT_TRUE(jeton);
      // A complete header line with its line ending, ready to be placed in the raw request.
      cookies_[role] = "Cookie: sorvane_session=" + *jeton + "\r\n";
    }
  }
  Lu lire(const std::string& chemin, const std::string& role) {
    // at() throws for a role without a cookie, so calling this before servir fails at once.
    return client().demander(requete("GET", chemin, cookies_.at(role)));
  }
  J json(const std::string& chemin, const std::string& role) {
    Lu r = lire(chemin, role);
    EXPECT_EQ(r.statut, 200) << chemin << " " << r.corps;
    // Parsing does not throw: a body that is not JSON gives a discarded value, and the checks of
    // the caller then fail.
    return J::parse(r.corps, nullptr, false);
  }
  // Counts journal entries of one kind. Tests compare the count before and after a request, so
  // entries written during set-up do not matter.
  std::int64_t lignesJournal(std::string_view quoi) {
    auto j = index_->Journal(1000);
    EXPECT_TRUE(j);
    return std::count_if(j->begin(), j->end(), [&](const auto& e) { return e.Quoi == quoi; });
  }

  serveur* srv_ = nullptr;
  std::map<std::string, std::string> cookies_;
};

// A payroll slip renamed once, with its folder's rights and journal; a plain
// invoice whose folder's stored rights are unreadable; a vanished file.
class Fiches : public Trace {
 protected:
  void SetUp() override {
    Trace::SetUp();
    // The word "bulletin" stands in the reason on purpose: the masked test searches the rule for
    // it.
    paie_ = poser("/srv/partage/RH/paie/bulletin.pdf", "paie", 0.9, "Règle : paie · Raison : bulletin");
    const std::string n = std::to_string(paie_);
    sql("UPDATE fichiers SET jeton = '" + std::string(kJeton) + "', premiere_vue = 100 WHERE id = " + n);
    // The former path ends at 300, the moment of the rename journalled below and the start of the
    // present path on the card.
    sql("INSERT INTO chemins (fichier_id, chemin, depuis, jusqu) VALUES (" + n +
        ", '/srv/partage/RH/paie/brouillon.pdf', 100, 300)");
    sql("INSERT INTO journal (quand, quoi, fichier_id, detail, avant, apres) VALUES (300, 'renomme', " + n +
        ", 'brouillon.pdf renommé', '/srv/partage/RH/paie/brouillon.pdf', '/srv/partage/RH/paie/bulletin.pdf')");
    // One folder has valid rights with one flag of each kind; the other holds text that is not
    // JSON, to reach the null answer.
    sql(R"(INSERT INTO droits_dossiers (dossier, entrees, releve) VALUES ('/srv/partage/RH/paie', )"
        R"('[{"compte":"rh","droits":"Modification","herite":true},{"compte":"stagiaire","droits":"Lecture","refus":true}]', 250), )"
        R"(('/srv/partage/Compta', 'pas du json', 260))");
    facture_ = poser("/srv/partage/Compta/facture.pdf", "facture");
    // A payroll file lying at the top of the share, moved from there.
    racine_ = poser("/srv/partage/paie-2024.pdf", "paie");
    // Both names start with "paie-20", so a single search through the whole card shows whether
    // either of them leaks.
    sql("INSERT INTO journal (quand, quoi, fichier_id, detail, avant, apres) VALUES (400, 'deplace', " +
        std::to_string(racine_) + ", 'déplacé', '/srv/partage/paie-2023.pdf', '/srv/partage/paie-2024.pdf')");
    // Written straight into the table of vanished files with a fixed id, 500, and a disappearance
    // at 900.
    sql("INSERT INTO disparus (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, proprietaire, "
        "etat, sensible, motifs_sensibles, etiquette, certitude, decision, motif, jeton, premiere_vue, disparu) VALUES "
        "(500, '/srv/partage/Vieux/parti.pdf', '/srv/partage/Vieux', 'parti.pdf', '.pdf', 5, 10, 0, 0, 'bob', "
        "'qualifie', 0, '[]', 'facture', 0.9, 'garder', '', '', 50, 900)");
  }
  std::int64_t paie_ = 0, facture_ = 0, racine_ = 0;
};

TEST_F(Fiches, TrouveeParIdJetonOuChemin) {
  servir();
  const std::string id = std::to_string(paie_);
  // The cases follow the fallback order. An id that is 0, not a number or unknown gives way to the
  // token, an unknown token to the path, and a token of blanks counts as none.
  struct Cas {
    std::string requete;
    std::int64_t attendu;  // 0: 404
  } cas[] = {
      {"id=" + id, paie_},
      {"id=0&jeton=%20%200123456789ABCDEF0123456789abcdef%20", paie_},
      {"id=abc&jeton=" + std::string(kJeton), paie_},
      {"id=999&jeton=" + std::string(kJeton), paie_},
      {"chemin=/srv/partage/RH/paie/brouillon.pdf", paie_},  // a past path
      {"chemin=paie/bulletin.pdf", paie_},                    // a unique end of path
      {"jeton=ffffffffffffffffffffffffffffffff&chemin=/srv/partage/Compta/facture.pdf", facture_},
      {"id=500", 500},
      {"id=999", 0},
      {"jeton=%20%20", 0},
      {"", 0},
  };
  for (const auto& c : cas) {
    Lu r = lire("/api/fiche?" + c.requete, "admin");
    // The body is compared as well as the status, since a closed file found by path must give
    // exactly this answer.
    if (c.attendu == 0) {
      EXPECT_EQ(r.statut, 404) << c.requete;
      EXPECT_EQ(r.corps, kAucune);
      continue;
    }
    ASSERT_EQ(r.statut, 200) << c.requete << " " << r.corps;
    EXPECT_EQ(J::parse(r.corps)["id"], c.attendu) << c.requete;
  }
}

TEST_F(Fiches, CarteEntiere) {
  servir();
  J c = json("/api/fiche?id=" + std::to_string(paie_), "admin");
  EXPECT_EQ(c["jeton"], kJeton);
  EXPECT_EQ(c["masque"], false);
  EXPECT_EQ(c["protege"], "");
  EXPECT_EQ(c["nom"], "bulletin.pdf");
  // The name comes from the oldest path, not from the journal.
  EXPECT_EQ(c["nom_origine"], "brouillon.pdf");
  EXPECT_EQ(c["chemin"], "/srv/partage/RH/paie/bulletin.pdf");
  EXPECT_EQ(c["ext"], "pdf");
  EXPECT_EQ(c["etat"], "vivant");
  EXPECT_EQ(c["proprietaire"], "alice");
  // The present path starts where the former one ends and has no "jusqu", because an open end is
  // stored as 0 and left out.
  EXPECT_EQ(c["chemins"], J::parse(R"([{"chemin":"/srv/partage/RH/paie/brouillon.pdf","depuis":100,"jusqu":300},
                                       {"chemin":"/srv/partage/RH/paie/bulletin.pdf","depuis":300}])"));
  // Only flags that are true come back: "rh" has no "refus" and "stagiaire" no "herite".
  EXPECT_EQ(c["droits"], J::parse(R"({"dossier":"/srv/partage/RH/paie","releve":250,"entrees":[
      {"compte":"rh","droits":"Modification","herite":true},{"compte":"stagiaire","droits":"Lecture","refus":true}]})"));
  EXPECT_EQ(c["dates"]["acces_fiable"], true);
  EXPECT_EQ(c["dates"]["premiere_vue"], 100);
  EXPECT_EQ(c["dates"]["disparu"], 0);
  EXPECT_EQ(c["nature"], "paie");
  EXPECT_EQ(c["motif"], "Règle : paie · Raison : bulletin");
  ASSERT_EQ(c["chronologie"].size(), 1u);
  EXPECT_EQ(c["chronologie"][0]["avant"], "/srv/partage/RH/paie/brouillon.pdf");
  // The entry belongs to no batch, so the key is missing rather than 0.
  EXPECT_FALSE(c["chronologie"][0].contains("lot"));

  // Never moved: its first name is its name; its folder's stored rights do not decode.
  J f = json("/api/fiche?id=" + std::to_string(facture_), "admin");
  EXPECT_EQ(f["nom_origine"], "facture.pdf");
  // A file that never moved still lists its current path, which is why the original name needs
  // more than one path to differ.
  EXPECT_EQ(f["chemins"].size(), 1u);
  EXPECT_TRUE(f["droits"].is_null());
  // The invoice was recorded with an empty reason, so no rule code can be read from it.
  EXPECT_TRUE(f["regle"].is_null());

  J d = json("/api/fiche?id=500", "admin");
  EXPECT_EQ(d["etat"], "disparu");
  EXPECT_EQ(d["dates"]["disparu"], 900);
  EXPECT_EQ(d["lecture"], "");
  // The last path of a vanished file ends at the moment it disappeared.
  EXPECT_EQ(d["chemins"][0]["jusqu"], 900);
}

TEST_F(Fiches, MasqueeParIdOuJetonIntrouvableParChemin) {
  servir();
  // Taken before any request, to show that neither refused nor masked cards are journalled as
  // consultations.
  const std::int64_t avant = lignesJournal("consultation");
  // The present path, the former one and a bare end of path must all be refused: each would
  // otherwise confirm that the file exists.
  for (const std::string chemin : {"/srv/partage/RH/paie/bulletin.pdf", "/srv/partage/RH/paie/brouillon.pdf",
                                   "bulletin.pdf"}) {
    Lu r = lire("/api/fiche?chemin=" + chemin, "comptabilite");
    EXPECT_EQ(r.statut, 404) << chemin;
    EXPECT_EQ(r.corps, kAucune);
  }
  // An id or token already points at the file, so the card is served, but masked.
  for (const std::string& q : {"id=" + std::to_string(paie_), "jeton=" + std::string(kJeton)}) {
    J c = json("/api/fiche?" + q, "comptabilite");
    EXPECT_EQ(c["masque"], true) << q;
    EXPECT_EQ(c["protege"], "paie");
    EXPECT_EQ(c["jeton"], "");
    EXPECT_TRUE(c["droits"].is_null());
    EXPECT_TRUE(c["nom"].get<std::string>().starts_with("Document protégé")) << c["nom"];
    EXPECT_EQ(c["nom_origine"], c["nom"]);
    // Only the first level under the root is left; the "paie" folder, which would tell the nature,
    // is cut.
    EXPECT_EQ(c["chemin"], "/srv/partage/RH");
    EXPECT_EQ(c["proprietaire"], "");
    EXPECT_EQ(c["motif"], "");
    EXPECT_EQ(c["lecture"], "");
    for (const auto& p : c["chemins"]) EXPECT_EQ(p["chemin"], "/srv/partage/RH");
    ASSERT_EQ(c["chronologie"].size(), 1u);
    const J& e = c["chronologie"][0];
    EXPECT_EQ(e["avant"], "/srv/partage/RH");
    EXPECT_EQ(e["apres"], "/srv/partage/RH");
    // The stored detail quotes "brouillon.pdf", so it must have been replaced by the masked name.
    EXPECT_EQ(e["detail"], c["nom"]);
    EXPECT_EQ(c["regle"].dump().find("bulletin"), std::string::npos) << c["regle"];
  }
  EXPECT_EQ(lignesJournal("consultation"), avant);

  // A closed file at the top of the share: its names stay out of its history and journal.
  J haut = json("/api/fiche?id=" + std::to_string(racine_), "comptabilite");
  // The file lies directly in the share, so removing its name leaves the share itself. Cutting to
  // the first level before removing the name would have kept "paie-2023.pdf".
  EXPECT_EQ(haut["chronologie"][0]["avant"], "/srv/partage");
  EXPECT_EQ(haut["chronologie"][0]["apres"], "/srv/partage");
  EXPECT_EQ(haut.dump().find("paie-20"), std::string::npos) << haut.dump();

  // A role that opens payroll sees the card whole, and its opening is journalled.
  J rh = json("/api/fiche?chemin=/srv/partage/RH/paie/bulletin.pdf", "paie");
  EXPECT_EQ(rh["masque"], false);
  EXPECT_EQ(rh["jeton"], kJeton);
  // Exactly one more entry: the single opening in clear, after all the masked ones.
  EXPECT_EQ(lignesJournal("consultation"), avant + 1);
}

// A media folder holding an invoice and a payslip, both misplaced there.
class Egares : public Trace {
 protected:
  void SetUp() override {
    Trace::SetUp();
    // Thirty images make "media" the dominant nature of the folder, so the two documents added
    // next stand out.
    for (int i = 1; i <= 30; ++i) poser("/srv/partage/photos/IMG_" + std::to_string(i) + ".jpg", "media");
    // 30 media of 32 files: the confidence is 30/32 of the certainty, 0.666 here.
    poser("/srv/partage/photos/facture-2024.pdf", "facture", 0.666 * 32 / 30);
    // Its confidence is 0.9 * 30 / 32, about 0.84, well above the 0.666 of the invoice; a
    // threshold between the two separates them.
    poser("/srv/partage/photos/bulletin-mars.pdf", "paie", 0.9);
  }
};

TEST_F(Egares, FermesRetenusSeuilEtLimite) {
  servir();
  J admin = json("/api/egares", "admin");
  ASSERT_EQ(admin["egares"].size(), 2u) << admin.dump();
  EXPECT_EQ(admin["total"], 2);
  EXPECT_EQ(admin["retenus"], 0);
  EXPECT_EQ(admin["seuil"], 0.4);

  // The payslip is closed to this role: it leaves the list and the total, and is counted as
  // withheld.
  J compta = json("/api/egares", "comptabilite");
  ASSERT_EQ(compta["egares"].size(), 1u);
  EXPECT_EQ(compta["egares"][0]["nom"], "facture-2024.pdf");
  EXPECT_EQ(compta["total"], 1);
  EXPECT_EQ(compta["retenus"], 1);

  // Refused values fall back to the default, 0.4 here. A threshold of 0.7 keeps only the payslip,
  // and the limits 0 and 5001 lie just outside the accepted range.
  struct Cas {
    const char* requete;
    double seuil;
    std::size_t listes;
  } cas[] = {
      {"seuil=0", 0.4, 2},     {"seuil=1.5", 0.4, 2},   {"seuil=abc", 0.4, 2},  {"seuil=0.7", 0.7, 1},
      {"limite=1", 0.4, 1},    {"limite=0", 0.4, 2},    {"limite=5000", 0.4, 2}, {"limite=5001", 0.4, 2},
      {"limite=1x", 0.4, 2},
  };
  for (const auto& c : cas) {
    J r = json(std::string("/api/egares?") + c.requete, "admin");
    EXPECT_EQ(r["seuil"], c.seuil) << c.requete;
    EXPECT_EQ(r["egares"].size(), c.listes) << c.requete;
  }
  // The limit shortens the list but not the total.
  EXPECT_EQ(json("/api/egares?limite=1", "admin")["total"], 2);
}

TEST_F(Egares, ExportCSV) {
  servir();
  const std::int64_t avant = lignesJournal("export");
  Lu r = lire("/api/egares?format=csv", "comptabilite");
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_NE(r.entete("Content-Disposition").find("fichiers-egares-"), std::string::npos);
  EXPECT_NE(r.corps.find("Nom;Nature;Dossier actuel;Dossier proposé;Confiance;Taille (octets);Modifié"),
            std::string::npos)
      << r.corps;
  EXPECT_NE(r.corps.find("facture-2024.pdf;"), std::string::npos);
  // The two semicolons in a row are the proposed folder, empty here. The confidence of 0.666 is
  // rounded to 67 %.
  EXPECT_NE(r.corps.find(";/srv/partage/photos;;67 %;100;" + dateUnixCSV(1700000000)), std::string::npos) << r.corps;
  // The export passes through the same filter as the JSON, so the closed payslip is missing from
  // it too.
  EXPECT_EQ(r.corps.find("bulletin-mars"), std::string::npos);
  EXPECT_EQ(lignesJournal("export"), avant + 1);
}

// Activity rows of the entity "RH": "paie" (10 files, 6 closed, one of them
// deeper down) and "bulletins" (4 files, 3 closed) fold into one payroll row;
// "pai" keeps its own 2 closed files of 10 and is not fooled by its neighbour's;
// an empty folder stays as it is.
TEST_F(Trace, ActiviteDUneEntiteRepliee) {
  // Eleven payroll files in all: 6 under "paie", one of them in a subfolder, 3 in "bulletins" and
  // 2 in "pai". The index supplies the closed counts, while the rows below bring their own totals.
  for (int i = 0; i < 5; ++i) poser("/srv/partage/RH/paie/b" + std::to_string(i) + ".pdf", "paie");
  poser("/srv/partage/RH/paie/2024/b.pdf", "paie");
  for (int i = 0; i < 3; ++i) poser("/srv/partage/RH/bulletins/b" + std::to_string(i) + ".pdf", "paie");
  for (int i = 0; i < 2; ++i) poser("/srv/partage/RH/pai/b" + std::to_string(i) + ".pdf", "paie");
  servir();

  // Every share is set to 0.5, which does not match the counts, so a recomputed share can be told
  // from one left alone.
  auto ligne = [](std::string nom, std::int64_t fichiers, std::int64_t octets, std::int64_t modifies,
                  std::int64_t consultes) {
    activite::Entite e;
    e.Entite = nom;
    e.Chemin = "/srv/partage/RH/" + nom;
    e.Fichiers = fichiers;
    e.Octets = octets;
    e.DernierMod = 1700000000;
    e.ArchivesN = 1;
    e.ArchivesOct = 7;
    for (std::size_t i = 0; i < 3; ++i)
      e.Fenetres[i] = activite::Fenetre{std::array{30, 90, 365}[i], modifies, modifies * 10, 0.5, 0.5, consultes, 0.5};
    return e;
  };
  // Closed against total: "paie" 6 of 10 and "bulletins" 3 of 4 are over half and fold; "pai" 2 of
  // 10 stays.
  const std::vector<activite::Entite> lignes = {ligne("paie", 10, 1000, 2, 0), ligne("pai", 10, 500, 1, 0),
                                                ligne("bulletins", 4, 600, 1, 3), ligne("vide", 0, 0, 0, 0)};

  Requete r;
  // The reader is attached to the request by hand, so the function can be called directly with
  // chosen rows.
  avecLecteur(r, lecteur{"compte", "compte-comptabilite", 1, "comptabilite", srv_->vuePour("comptabilite")});
  auto vues = activiteVue(*srv_, r, lignes);
  ASSERT_TRUE(vues) << vues.error().message();
  // Four rows become three; the masked one takes the place of "paie", the first row folded.
  ASSERT_EQ(vues->size(), 3u);
  const activite::Entite& m = (*vues)[0];
  EXPECT_EQ(m.Entite, "Dossier protégé — " + comptes::LibelleCategorie("paie"));
  EXPECT_EQ(m.Chemin, "/srv/partage/RH/" + m.Entite);
  EXPECT_EQ(m.Fichiers, 14);
  EXPECT_EQ(m.Octets, 1600);
  EXPECT_EQ(m.DernierMod, 0);
  EXPECT_EQ(m.ArchivesN, 2);
  EXPECT_EQ(m.ArchivesOct, 14);
  for (const auto& f : m.Fenetres) {
    // Sums of the two rows: 2 + 1 modified, 20 + 10 bytes and 0 + 3 consulted. The shares are then
    // taken over 14 files and 1600 bytes, not averaged.
    EXPECT_EQ(f.Modifies, 3);
    EXPECT_EQ(f.OctetsMod, 30);
    EXPECT_EQ(f.Consultes, 3);
    EXPECT_DOUBLE_EQ(f.PartMod, 3.0 / 14);
    EXPECT_DOUBLE_EQ(f.PartModVol, 30.0 / 1600);
    EXPECT_DOUBLE_EQ(f.PartConsult, 3.0 / 14);
  }
  EXPECT_EQ((*vues)[1].Entite, "pai");
  // Still 0.5 although 1 of 10 files was modified: a row that is kept is not recomputed.
  EXPECT_DOUBLE_EQ((*vues)[1].Fenetres[0].PartMod, 0.5);
  EXPECT_EQ((*vues)[2].Entite, "vide");

  Requete admin;
  avecLecteur(admin, lecteur{"compte", "compte-admin", 2, "admin", srv_->vuePour("admin")});
  auto toutes = activiteVue(*srv_, admin, lignes);
  ASSERT_TRUE(toutes);
  // Nothing is closed to the admin, so the four rows come back as they were.
  EXPECT_EQ(toutes->size(), 4u);

  // Over HTTP: the whole root is never folded; the entity is.
  J racine = json("/api/activite", "comptabilite");
  ASSERT_EQ(racine["lignes"].size(), 1u) << racine.dump();
  EXPECT_EQ(racine["lignes"][0]["entite"], "RH");
  J rh = json("/api/activite?entite=RH", "comptabilite");
  EXPECT_EQ(rh["entite"], "RH");
  ASSERT_EQ(rh["lignes"].size(), 1u) << rh.dump();
  EXPECT_EQ(rh["lignes"][0]["entite"], m.Entite);
  // Here the totals come from the index, where the three folders hold nothing but payroll files,
  // so "pai" folds as well: 6 + 3 + 2.
  EXPECT_EQ(rh["lignes"][0]["fichiers"], 11);
  EXPECT_EQ(rh["lignes"].dump().find("bulletins"), std::string::npos) << rh.dump();
}

}  // namespace
}  // namespace sorvane::web
