// Statistics and projections on a small index, and the folder scope: which
// queries it limits, which still see the whole index, and its bounds.
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "store/commun_test.h"
#include "store/totaux.h"
#include "store/tableau.h"

namespace sorvane::store {
namespace {

// Mid-June of a year, UTC, in Unix seconds.
std::int64_t juin(int annee) {
  // The braces zero every other field, so the result is midnight on the 15th. Mid-month also keeps
  // the date within its year whether it is later read in UTC or in local time.
  std::tm tm{};
  tm.tm_year = annee - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The current local year.
int anneeLocale() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// A list of groups as (key, count, bytes) triples, for comparison.
std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> triplets(const Resultat<std::vector<Part>>& r) {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> t;
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A failed
  // query is reported here and gives an empty list, so the caller's comparison still runs.
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (r)
    for (const auto& p : *r) t.emplace_back(p.Cle, p.N, p.Octets);
  return t;
}
using T = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

// The dashboard's figures of a scope ("" for all) against the separate
// queries over the same files.
void memesFigures(const Store& s, const std::string& portee) {
  // The scope goes in by two routes: the separate queries run on a handle limited by `Sous`, while
  // `LireTableau` takes the unlimited store and the scope as an argument.
  const Store vue = s.Sous(portee);
  // Both sides read the clock, and some files lie on an age boundary: the
  // pass and the queries are read again until they fall in the same second.
  Resultat<Tableau> t = echec(std::string("non lu"));
  Resultat<Resume> resume = echec(std::string("non lu"));
  Resultat<std::vector<Tranche>> tranches = echec(std::string("non lu"));
  // Ten tries at most. If each one crosses a second, the last readings are compared as they are.
  // The "non lu" errors set above are overwritten on the first turn.
  for (int essai = 0; essai < 10; ++essai) {
    const std::time_t avant = std::time(nullptr);
    t = LireTableau(s, portee);
    resume = vue.Resumer();
    tranches = vue.ParTrancheAge();
    // The clock has whole-second steps, so equal values before and after mean the pass and the two
    // queries that follow it shared one "now".
    if (std::time(nullptr) == avant) break;
  }
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(resume);
  const Resume& a = t->Resume_;
  const Resume& b = *resume;
  // `std::tie` builds tuples of references, so the ten figures are compared in one check and a
  // mismatch prints both sides whole.
  EXPECT_EQ(std::tie(a.NbFichiers, a.TailleTotale, a.NbArchivables, a.TailleArchivable, a.NbSensibles, a.NbADecider,
                     a.NbDependants, a.NbNonExtraits, a.NbNonAnalyses, a.TailleNonAnalysee),
            std::tie(b.NbFichiers, b.TailleTotale, b.NbArchivables, b.TailleArchivable, b.NbSensibles, b.NbADecider,
                     b.NbDependants, b.NbNonExtraits, b.NbNonAnalyses, b.TailleNonAnalysee));
  EXPECT_EQ(a.PartDormante, b.PartDormante);
  EXPECT_EQ(triplets(t->Decisions), triplets(vue.ParDecision()));
  // The limit of 100 is far above the handful of labels these tests insert, so it cuts nothing
  // from this side of the comparison.
  EXPECT_EQ(triplets(t->Etiquettes), triplets(vue.ParEtiquette(100)));
  EXPECT_EQ(triplets(t->Annees), triplets(vue.ParAnnee()));
  EXPECT_EQ(triplets(t->Motifs), triplets(vue.ParMotifSensible()));
  EXPECT_EQ(triplets(t->Lectures), triplets(vue.ParLecture()));
  ASSERT_TRUE(tranches);
  // The sizes must be equal before the loop, which indexes both lists with the same `i`. ASSERT
  // leaves the function here rather than read past the shorter one.
  ASSERT_EQ(t->Tranches.size(), tranches->size());
  for (std::size_t i = 0; i < tranches->size(); ++i)
    EXPECT_EQ(std::tie(t->Tranches[i].Cle, t->Tranches[i].N, t->Tranches[i].Octets),
              std::tie((*tranches)[i].Cle, (*tranches)[i].N, (*tranches)[i].Octets));
}

// Fixture that gives each test its own index, opened in a temporary folder. `ajouter` writes rows
// by plain SQL, so a test chooses exact column values without going through the store's own
// writing operations.
class Statistics : public DossierTemporaire {
 protected:
  void SetUp() override {
    DossierTemporaire::SetUp();
    s = ouvrir();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `s` without
    // checking it first.
    ASSERT_TRUE(s);
  }
  // Inserts one file row with the columns the statistics read.
  void ajouter(std::int64_t id, const std::string& dossier, const std::string& etiquette, const std::string& decision,
               std::int64_t modifie, const std::string& lecture, const std::string& motifs,
               const std::string& proprietaire, std::int64_t taille, const std::string& etat, std::int64_t lot) {
    auto a = s->DB();
    // Thirteen placeholders, bound below in this order. The name is 'f' on each row, and access
    // and creation times are 0, so only the parameters make rows differ.
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, etiquette, "
        "decision, lecture, sensible, motifs_sensibles, proprietaire, etat, lot_id) "
        "VALUES (?, ?, ?, 'f', '', ?, ?, 0, 0, ?, ?, ?, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(st);
    // The path ends in the id, which keeps paths distinct: id 3 in "/d/Fin/Archives" gives
    // "/d/Fin/Archives/f3". The sensitive flag is derived from the reasons: text other than
    // exactly "[]" sets it, so the flag and the list agree on insertion.
    st->lier(id, dossier + "/f" + std::to_string(id), dossier, taille, modifie, etiquette, decision, lecture,
             motifs != "[]", motifs, proprietaire, etat, lot);
    ASSERT_TRUE(st->executer());
  }
  // The small index shared by the scope tests.
  void peupler() {
    // The first three files lie in "/d/Fin" or below it, with sizes 100, 200 and 400. Changing a
    // size, date or key here changes the literal figures expected by several tests.
    ajouter(1, "/d/Fin", "facture", "archiver", juin(2020), "", "[]", "alice", 100, "qualifie", 0);
    ajouter(2, "/d/Fin/2024", "facture", "garder", juin(2021), "scan", "[]", "bob", 200, "qualifie", 0);
    ajouter(3, "/d/Fin/Archives", "paie", "sensible", juin(2021), "", R"(["nir","iban"])", "alice", 400,
            "qualifie", 0);
    // "/d/Fin 2" and, on the next row, "/d/Finance" begin with the text "/d/Fin" but are sibling
    // folders. They catch a scope that compares prefixes without stopping at a slash.
    ajouter(4, "/d/Fin 2", "contrat", "archiver", juin(2019), "protege", R"(["nir"])", "carol", 1000, "archive", 7);
    ajouter(5, "/d/Finance", "", "", juin(2022), "boite", "[]", "", 2000, "inventorie", 0);
    // This row has a quote in its folder name and the same reason listed twice, so it tests both
    // the quoting of a scope and the counting of repeated reasons.
    ajouter(6, "/d/l'été/x", "rapport", "garder", juin(2020), "image", R"(["sante", "sante"])", "alice", 50,
            "archive", 8);
    // A modification time of 0 stands for a file without a usable date: it belongs to no year. The
    // empty label and decision must appear under their fallback keys.
    ajouter(7, "/autre", "", "", 0, "", "[]", "dave", 10, "qualifie", 0);
    // The table is empty, so these lines get ids 1 to 9 in the order written;
    // `ArchivesRestorationsAndJournal` relies on that. Times are out of order on purpose: the scan
    // at 200 comes last, after a line at 300.
    ASSERT_TRUE(s->DB().executer(
        "INSERT INTO journal (quand, quoi, fichier_id, lot_id) VALUES "
        "(10, 'archivage', 4, 7), (11, 'archivage', 1, 0), (12, 'archivage', 6, 8), (100, 'scan', 0, 0), "
        "(13, 'restauration', 4, 7), (14, 'restauration', 4, 7), (15, 'restauration', 6, 8), "
        "(300, 'qualification', 0, 0), (200, 'scan', 0, 0)"));
  }
  std::unique_ptr<Store> s;
};

TEST_F(Statistics, WholeIndex) {
  peupler();
  // Groups come largest first by bytes, not by count: "paie" with one file of 400 precedes
  // "facture" with two files totalling 300. "non_classe" gathers the empty labels of files 5 and
  // 7, 2000 + 10.
  EXPECT_EQ(triplets(s->ParEtiquette(10)), (T{{"non_classe", 2, 2010},
                                              {"contrat", 1, 1000},
                                              {"paie", 1, 400},
                                              {"facture", 2, 300},
                                              {"rapport", 1, 50}}));
  // The limit drops the smaller groups outright; their files are not gathered into a remainder
  // group.
  EXPECT_EQ(triplets(s->ParEtiquette(2)), (T{{"non_classe", 2, 2010}, {"contrat", 1, 1000}}));
  EXPECT_EQ(triplets(s->ParDecision()), (T{{"non_qualifie", 2, 2010},
                                           {"archiver", 2, 1100},
                                           {"sensible", 1, 400},
                                           {"garder", 2, 250}}));
  // Years are sorted by date, not by size. The counts add up to six of the seven files because
  // file 7 is dated 0.
  EXPECT_EQ(triplets(s->ParAnnee()),
            (T{{"2019", 1, 1000}, {"2020", 2, 150}, {"2021", 2, 600}, {"2022", 1, 2000}}));
  // Empty readings are left out, and so is "image" on file 6. Being archived is not the reason,
  // since file 4 is archived too and still counts under "protege".
  EXPECT_EQ(triplets(s->ParLecture()), (T{{"boite", 1, 2000}, {"protege", 1, 1000}, {"scan", 1, 200}}));
  // A file counts in full under each reason it lists, so these bytes add up to more than the files
  // hold. File 6 lists "sante" twice and is counted twice: 2 entries and 2 x 50 bytes.
  EXPECT_EQ(triplets(s->ParMotifSensible()), (T{{"nir", 2, 1400}, {"iban", 1, 400}, {"sante", 2, 100}}));
  EXPECT_EQ(triplets(s->ParProprietaire(10)),
            (T{{"inconnu", 1, 2000}, {"carol", 1, 1000}, {"alice", 3, 550}, {"bob", 1, 200}, {"dave", 1, 10}}));
  auto parDossier = s->FichiersParDossier();
  ASSERT_TRUE(parDossier);
  // The keys are exact folders, not subtrees: the seven files sit in seven different folders, and
  // a parent does not absorb its children.
  EXPECT_EQ(parDossier->size(), 7u);
  EXPECT_EQ(parDossier->at("/d/Fin 2"), 1);
}

TEST_F(Statistics, ScopeLimitsTheFileGroupingsOnly) {
  peupler();
  // On a POSIX path a backslash is a character of a name: "/d/Fin\\" names another folder.
  EXPECT_EQ(triplets(s->Sous("/d/Fin\\").ParEtiquette(10)), T{});
  // Both spellings must be reduced to the same stored scope. A trailing slash left in place would
  // make "/d/Fin//" match nothing.
  for (const char* portee : {"/d/Fin", "/d/Fin//"}) {
    Store f = s->Sous(portee);
    EXPECT_EQ(SondeStore::portee(f), "/d/Fin");
    // The scope takes the folder itself and what is below it: file 3 gives 400, files 1 and 2 give
    // 100 + 200. The neighbours "/d/Fin 2" and "/d/Finance" stay out.
    EXPECT_EQ(triplets(f.ParEtiquette(10)), (T{{"paie", 1, 400}, {"facture", 2, 300}})) << portee;
    EXPECT_EQ(triplets(f.ParDecision()), (T{{"sensible", 1, 400}, {"garder", 1, 200}, {"archiver", 1, 100}}));
    EXPECT_EQ(triplets(f.ParAnnee()), (T{{"2020", 1, 100}, {"2021", 2, 600}}));
    EXPECT_EQ(triplets(f.ParLecture()), (T{{"scan", 1, 200}}));
    // Both reasons tie at one file and 400 bytes. The tie follows the order in the file's list,
    // "nir" before "iban", not the alphabet.
    EXPECT_EQ(triplets(f.ParMotifSensible()), (T{{"nir", 1, 400}, {"iban", 1, 400}}));
    auto tranches = f.ParTrancheAge();
    ASSERT_TRUE(tranches);
    // Only the sum over the bands is checked. The files have fixed years, so they move from one
    // band to the next as the clock advances, but all three always fall in some band.
    std::int64_t n = 0;
    for (const auto& t : *tranches) n += t.N;
    EXPECT_EQ(n, 3);

    // These still see the whole index.
    EXPECT_EQ(triplets(f.ParProprietaire(1)), (T{{"inconnu", 1, 2000}}));
    auto archivees = f.CompterArchivees();
    ASSERT_TRUE(archivees);
    // The two archived files are 4 and 6, 1000 + 50 bytes, and both lie outside "/d/Fin". A scoped
    // count would give 0.
    EXPECT_EQ(archivees->N, 2);
    EXPECT_EQ(archivees->Octets, 1050);
    auto parLot = f.ArchivesParLot();
    ASSERT_TRUE(parLot);
    EXPECT_EQ(parLot->size(), 2u);
    auto journal = f.CompterJournal();
    ASSERT_TRUE(journal);
    // This counts journal lines whatever has become of the file: the line about file 1 is included
    // although that file is not archived.
    EXPECT_EQ(journal->at("archivage"), 3);
    // The values are bound to the question marks in order. The quotes inside the LIKE pattern
    // match a whole entry of the JSON list. File 3 matches by its label and file 6 by its reason,
    // the latter from outside the scope.
    auto ferme = f.ContenuFerme("(LOWER(etiquette) = ? OR motifs_sensibles LIKE ?)", {"paie", "%\"sante\"%"});
    ASSERT_TRUE(ferme);
    ASSERT_EQ(ferme->size(), 2u);
    EXPECT_EQ(f.FichiersParDossier()->size(), 7u);
  }

  // A folder whose name holds a quote.
  Store ete = s->Sous("/d/l'été/");
  EXPECT_EQ(triplets(ete.ParEtiquette(10)), (T{{"rapport", 1, 50}}));
  EXPECT_EQ(triplets(ete.ParMotifSensible()), (T{{"sante", 2, 100}}));
  // "/d/l'" is the beginning of a real folder's name but not a folder that holds files, so nothing
  // matches. The lone quote must not break the query either.
  EXPECT_EQ(triplets(s->Sous("/d/l'").ParEtiquette(10)), T{});

  // "/" and "" give the whole inventory; copies share the connection and the accounts flag.
  for (const char* tout : {"/", "", "//"}) {
    Store t = s->Sous(tout);
    // The whole inventory has one stored form, the empty string, whichever way it was asked for.
    EXPECT_EQ(SondeStore::portee(t), "");
    EXPECT_EQ(triplets(t.ParEtiquette(1)), (T{{"non_classe", 2, 2010}}));
    EXPECT_EQ(SondeStore::comptesPrets(t), SondeStore::comptesPrets(*s));
  }
}

TEST_F(Statistics, YearsKeepTheNewestFortyOldestFirst) {
  // The year also serves as id and size, so a group's byte total tells which year it holds.
  for (int annee = 1971; annee <= 2025; ++annee)
    ajouter(annee, "/a", "", "", juin(annee), "", "[]", "", annee, "qualifie", 0);
  auto annees = s->ParAnnee();
  ASSERT_TRUE(annees);
  // 1971 to 2025 makes 55 years; keeping the newest 40 drops the first 15 and leaves 1986 to 2025.
  // Taking the first 40 in ascending order would end at 2010 instead.
  ASSERT_EQ(annees->size(), 40u);
  EXPECT_EQ(annees->front().Cle, "1986");
  EXPECT_EQ(annees->back().Cle, "2025");
  EXPECT_EQ(annees->back().Octets, 2025);
}

TEST_F(Statistics, AgeBands) {
  std::int64_t maintenant = std::time(nullptr);
  constexpr std::int64_t jour = 86400;
  // The sizes are powers of two, so a band's byte total identifies the files in it.
  ajouter(1, "/a", "", "", maintenant - 100 * jour, "", "[]", "", 1, "qualifie", 0);
  ajouter(2, "/a", "", "", maintenant - 400 * jour, "", "[]", "", 2, "qualifie", 0);
  ajouter(3, "/a", "", "", maintenant - 4 * 365 * jour, "", "[]", "", 4, "qualifie", 0);
  ajouter(4, "/a", "", "", maintenant - 20 * 365 * jour, "", "[]", "", 8, "qualifie", 0);
  ajouter(5, "/a", "", "", 0, "", "[]", "", 16, "qualifie", 0);
  ajouter(6, "/a", "", "", maintenant + 1000, "", "[]", "", 32, "qualifie", 0);
  auto tranches = s->ParTrancheAge();
  ASSERT_TRUE(tranches);
  std::vector<std::tuple<std::string, int, int, std::int64_t, std::int64_t>> r;
  for (const auto& t : *tranches) r.emplace_back(t.Cle, t.Depuis, t.Jusqua, t.N, t.Octets);
  // Empty bands stay in the list with zeros, and an end of 0 marks the last band as open. Its 24
  // bytes are 8 + 16: the file from 20 years back and the one dated 0. The file dated in the
  // future, 32 bytes, is in no band.
  EXPECT_EQ(r, (std::vector<std::tuple<std::string, int, int, std::int64_t, std::int64_t>>{
                   {"moins d'un an", 0, 1, 1, 1},
                   {"1 à 2 ans", 1, 2, 1, 2},
                   {"2 à 3 ans", 2, 3, 0, 0},
                   {"3 à 5 ans", 3, 5, 1, 4},
                   {"5 à 10 ans", 5, 10, 0, 0},
                   {"plus de 10 ans", 10, 0, 2, 24},
               }));
  // A file dated 0 counts in no year.
  EXPECT_EQ(s->ParAnnee()->size(), 4u);
}

TEST_F(Statistics, Projection) {
  const int y = anneeLocale();
  const std::string pasAssez =
      "Pas assez d'années complètes dans l'inventaire pour extrapoler quoi que ce soit : il faut deux années pleines "
      "de fichiers encore présents.";
  // The current year is not complete, so its 5000 bytes must not feed the average. With the next
  // file, that leaves one full year where two are needed.
  ajouter(1, "/a", "", "", juin(y), "", "[]", "", 5000, "qualifie", 0);
  ajouter(2, "/a", "", "", juin(y - 1), "", "[]", "", 1000, "qualifie", 0);
  auto p = s->Projeter(6000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SurNAnnees, 0);
  EXPECT_EQ(p->MoyenneAn, 0);
  EXPECT_EQ(p->Dans12Mois, 0);
  EXPECT_EQ(p->Fiabilite, pasAssez);
  // The list of years is filled in even when no projection is made, and it includes the current
  // year.
  EXPECT_EQ(p->Annees.size(), 2u);

  // The year y - 2 has no file at all. It is skipped rather than counted as a year of zero bytes,
  // which would lower the average.
  ajouter(3, "/a", "", "", juin(y - 3), "", "[]", "", 2001, "qualifie", 0);
  ajouter(4, "/a", "", "", juin(y - 5), "", "[]", "", 9999, "qualifie", 0);
  p = s->Projeter(6000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SurNAnnees, 2);
  // (1000 + 2001) / 2 is 1500.5, cut down to 1500. The file from y - 5 is left out; with it the
  // average would be 13000 / 3, or 4333.
  EXPECT_EQ(p->MoyenneAn, 1500);
  // Linear growth from the size passed in: 6000 + 1500 after one year and 6000 + 3 x 1500 = 10500
  // after three. The growth rate is 1500 / 6000, so 25 percent.
  EXPECT_EQ(p->Dans12Mois, 7500);
  EXPECT_EQ(p->Dans36Mois, 10500);
  EXPECT_DOUBLE_EQ(p->Croissance, 25.0);
  EXPECT_EQ(p->Fiabilite,
            "Extrapolation sur les 2 dernières années pleines, calculée à partir des fichiers encore présents. Elle "
            "ne voit pas ce qui a été supprimé et prend un changement d'habitude pour de la croissance.");
  EXPECT_EQ(p->Annees.size(), 4u);

  // A current size of 0 would be the divisor of the growth rate. The rate is then 0, while the
  // projected sizes still grow from zero by 1500 a year.
  p = s->Projeter(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Croissance, 0);
  EXPECT_EQ(p->Dans12Mois, 1500);
  EXPECT_EQ(p->Dans36Mois, 4500);

  // `ordered_json` keeps keys in the order they were added. A plain `json` object would sort them,
  // and the key order checked below would prove nothing.
  nlohmann::ordered_json j = *p;
  // The oldest year comes first although its file was inserted last.
  EXPECT_EQ(j["annees"][0].dump(), R"({"cle":")" + std::to_string(y - 5) + R"(","n":1,"o":9999})");
  EXPECT_EQ(std::vector<std::string>({"annees", "moyenne_an", "dans_12", "dans_36", "sur_annees", "fiabilite",
                                      "croissance"}),
            [&] {
              std::vector<std::string> cles;
              for (auto& [k, v] : j.items()) cles.push_back(k);
              return cles;
            }());
}

// The dashboard's one pass gives what the separate queries give, ties and
// empty keys included, over the whole index and in a scope: sizes that tie
// between decisions and labels, empty decisions and labels, times at 0, on the
// age bands' edges and past the year 9999, reasons left unread, personal-data
// reasons in the order first met.
TEST_F(Statistics, DashboardPassMatchesTheSeparateQueries) {
  const std::int64_t maintenant = std::time(nullptr);
  const std::int64_t temps[] = {0,
                                juin(2011),
                                juin(2011) + 1,
                                AnneesAvant(maintenant, 1),
                                AnneesAvant(maintenant, 5),
                                AnneesAvant(maintenant, 5) - 1,
                                AnneesAvant(maintenant, 10) + 1,
                                253402300799,
                                253402300800,
                                maintenant - 100};
  // "contrat" and "Contrat" differ only in case, so the pass and the query must treat case alike
  // for their groups to agree.
  const char* etiquettes[] = {"", "facture", "contrat", "paie", "Contrat"};
  const char* decisions[] = {"", "archiver", "garder", "a_decider", "dependant", "sensible"};
  const char* lectures[] = {"", "scan", "protege", "boite"};
  std::int64_t id = 1;
  // The label, decision, time, reading, size and folder cycles fit together once in 60 rows. For i
  // = 5: folder "/p/a", an empty label, "sensible", the sixth time, "scan", 10 bytes and the
  // reasons "nir" and "sante". Sizes of only 0, 10, 20 or 30 produce ties.
  for (int i = 0; i < 60; ++i, ++id)
    ajouter(id, i % 3 ? "/p/a" : "/p/b", etiquettes[i % 5], decisions[i % 6], temps[i % 10], lectures[i % 4],
            i % 7 ? (i % 5 ? "[]" : R"(["nir", "sante"])") : "[\"iban\"]", "", 10 * (i % 4),
            i % 8 ? "qualifie" : "inventorie", 0);
  // `ajouter` does not set this column. Alternating it by id puts both values in the whole index
  // and in the "/p/a" scope.
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET extractible = id % 2"));
  for (const auto& portee : {std::string(), std::string("/p/a")}) {
    SCOPED_TRACE(portee);
    memesFigures(*s, portee);
  }
}

// The whole inventory's figures come from totals kept as the file rows change:
// after each write of the table, by the store's own operations, by raw SQL on
// the handle or from another connection, they are what the separate queries
// count afresh; a test copy carries them; totals lost are filled again.
TEST_F(Statistics, KeptTotalsFollowEveryWrite) {
  peupler();
  const std::int64_t maintenant = std::time(nullptr);
  // The returned lambda copies `q`: the argument is a temporary string that is gone by the time
  // the write runs. An ASSERT inside leaves only the lambda, and the loop goes on to compare the
  // figures.
  auto sql = [&](const std::string& q) { return [this, q] { ASSERT_TRUE(s->DB().executer(q)); }; };
  auto ok = [](const Resultat<void>& r) { ASSERT_TRUE(r) << r.error().message(); };
  model::Fichier neuf, revu;
  // "/d/Neuf/n.txt" is a path the index does not hold, while "/d/Fin/f1" is exactly the path
  // `ajouter` built for file 1. One record therefore adds a row and the other changes one.
  neuf.Chemin = "/d/Neuf/n.txt", neuf.Dossier = "/d/Neuf", neuf.Nom = "n.txt", neuf.Taille = 77;
  neuf.Modifie = AnneesAvant(maintenant, 10);
  revu.Chemin = "/d/Fin/f1", revu.Dossier = "/d/Fin", revu.Nom = "f1", revu.Taille = 150;
  // One second younger than the two-year limit, where the new file above sits exactly on the
  // ten-year limit: both sides of an edge are covered.
  revu.Modifie = AnneesAvant(maintenant, 2) + 1;
  // The writes run in this order on one index and build on each other, so moving or removing an
  // entry changes the rows that later ones meet. The lambdas hold references to the locals above
  // and must not outlive the test.
  const std::pair<const char*, std::function<void()>> ecritures[] = {
      {"insertion", [&] {
         ajouter(20, "/d/n", "devis", "a_decider", AnneesAvant(maintenant, 3), "scan", R"(["iban", "nir"])", "eve",
                 70, "qualifie", 0);
       }},
      {"parcours : un fichier neuf, un autre changé", [&] { ok(s->EnregistrerFichiers({neuf, revu})); }},
      {"décision manuelle", [&] {
         auto d = s->DeciderManuellement({1, 2, 5}, "a_decider", "test");
         ASSERT_TRUE(d) << d.error().message();
       }},
      {"nature", sql("UPDATE fichiers SET etiquette = 'plan' WHERE id IN (2, 5)")},
      {"lecture du contenu", [&] { ok(s->MajExtrait(5, model::Extrait{"", false, "scan"})); }},
      {"extraits d'un lot, un fichier donné deux fois", [&] {
         model::Fichier lu, sensible, relu;
         // File 2 appears twice with opposite extraction states. The totals must move from the
         // state before the batch to the final one, not once for each entry.
         lu.ID = 2, lu.Extrait = "texte", lu.Extractible = true, lu.Lecture = "";
         sensible.ID = 4, sensible.Extractible = true, sensible.Sensible = true, sensible.MotifsSensibles = {"iban"};
         relu.ID = 2, relu.Extractible = false, relu.Lecture = "protege";
         ok(s->MajExtraits({lu, sensible, relu}));
       }},
      {"qualifications d'un lot", [&] {
         model::Fichier a, b;
         a.ID = 1, a.Etiquette = "devis", a.Decision_ = "garder";
         b.ID = 7, b.Etiquette = "", b.Decision_ = "archiver";
         // The second `a` repeats the first, so it must add nothing to the totals.
         ok(s->MajQualificationsNature({a, b, a}));
       }},
      {"parcours d'un lot : fichiers neufs, changés, un chemin deux fois", [&] {
         model::Fichier autre = neuf, change = revu;
         autre.Chemin = "/d/Neuf/m.txt", autre.Nom = "m.txt", autre.Taille = 9, autre.Modifie = 0;
         change.Taille = 151, change.Modifie = AnneesAvant(maintenant, 7);
         Vu premier, second, encore;
         premier.Chemin = autre.Chemin, premier.Nouveau = true, second.Chemin = change.Chemin;
         encore.Chemin = autre.Chemin;
         // The first `autre` creates the row and the second meets it within the same batch, so the
         // file must count once with its 9 bytes.
         ok(s->EnregistrerEtNoter({autre, change, autre}, 1, {premier, second, encore}));
         autre.Taille = 11;
         // The path is now known and only the size differs, 9 to 11: the byte totals move by 2 and
         // the counts stay. The list of notes may be empty.
         ok(s->EnregistrerEtNoter({autre}, 1, {}));
       }},
      {"parcours d'un lot de plus de 500 fichiers, le premier redonné à la fin", [&] {
         std::vector<model::Fichier> lot(600, neuf);
         for (std::size_t i = 0; i < lot.size(); ++i) {
           lot[i].Chemin = "/d/Grand/f" + std::to_string(i), lot[i].Dossier = "/d/Grand";
           lot[i].Taille = static_cast<std::int64_t>(i), lot[i].Modifie = juin(2000 + static_cast<int>(i % 20));
         }
         // The batch now has 601 entries for 600 paths. The repeated one lies more than 500
         // entries after its first appearance, so handling the batch in smaller pieces must still
         // count it once.
         lot.push_back(lot.front());
         ok(s->EnregistrerEtNoter(lot, 1, {}));
       }},
      {"date sur une limite d'âge", sql("UPDATE fichiers SET modifie = " + std::to_string(AnneesAvant(maintenant, 5)) +
                                        " WHERE id = 3")},
      {"date nulle et au-delà de l'an 9999", sql("UPDATE fichiers SET modifie = CASE id WHEN 1 THEN 0 ELSE "
                                                 "253402300800 END WHERE id IN (1, 2)")},
      {"taille", sql("UPDATE fichiers SET taille = taille + 5 WHERE id IN (1, 3)")},
      {"plusieurs totaux et la taille à la fois",
       sql("UPDATE fichiers SET taille = taille * 2, decision = 'garder', etiquette = 'devis', lecture = 'scan', "
           "modifie = modifie - 86400, sensible = 1 - sensible, extractible = 1 - extractible, etat = 'qualifie' "
           "WHERE id IN (3, 5, 7)")},
      {"colonnes sans total", sql("UPDATE fichiers SET extrait = 'x', motifs_sensibles = motifs_sensibles, "
                                  "certitude = 0.5, decision = decision WHERE id IN (2, 4)")},
      {"données personnelles", [&] { ok(s->MarquerSensible(7, {"nir", "nir"})); }},
      {"données personnelles retirées", sql("UPDATE fichiers SET sensible = 0, motifs_sensibles = '[]' WHERE id = 3")},
      {"archivage", [&] { ok(s->MarquerArchive(1, "abc")); }},
      {"restauration", [&] { ok(s->MarquerRestaure(4)); }},
      {"disparition", [&] { ok(s->Disparaitre(2, "test")); }},
      {"autre connexion", [&] { sqlBrut(chemin(), "UPDATE fichiers SET decision = 'archiver' WHERE id = 5"); }},
      {"suppression", sql("DELETE FROM fichiers WHERE id = 6")},
  };
  for (const auto& [nom, ecrire] : ecritures) {
    SCOPED_TRACE(nom);
    ecrire();
    // The comparison follows each write, not just the last, so that two errors cannot cancel out
    // and the trace names the write at fault.
    memesFigures(*s, "");
  }

  auto copie = OuvrirTest(*s, true);
  ASSERT_TRUE(copie) << copie.error().message();
  {
    SCOPED_TRACE("copie de test");
    memesFigures(**copie, "");
    // Writing on the copy shows that it follows changes itself, and did not merely receive correct
    // totals when it was made.
    ASSERT_TRUE((*copie)->DB().executer("UPDATE fichiers SET decision = 'garder' WHERE id = 7"));
    memesFigures(**copie, "");
  }
  // The first loss removes one group of totals and leaves the rest, the second removes them all.
  // Both must be noticed and refilled, though they come from another connection.
  for (const char* perte : {"DELETE FROM statistiques WHERE axe = 'base'", "DELETE FROM statistiques"}) {
    SCOPED_TRACE(perte);
    sqlBrut(chemin(), perte);
    memesFigures(*s, "");
  }
  SCOPED_TRACE("table vidée");
  ASSERT_TRUE(s->DB().executer("DELETE FROM fichiers"));
  memesFigures(*s, "");
  auto t = LireTableau(*s, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Resume_.NbFichiers, 0);
  // A group whose count has fallen to zero must disappear from the lists, not remain as an empty
  // entry.
  EXPECT_TRUE(t->Decisions.empty() && t->Annees.empty() && t->Motifs.empty());
}

// An index made by earlier versions (one trigger kept every total on update;
// later, triggers that did not stand aside for a batch) gets the triggers of
// today at its next opening, and its totals go on following every change.
TEST_F(Statistics, OpeningReplacesTheTriggersOfEarlierIndexes) {
  // Each earlier trigger reduced to what the opening must see: its name and a body.
  const std::pair<const char*, std::string> anciens[] = {
      {"un seul déclencheur de mise à jour",
       "CREATE TRIGGER statistiques_changement AFTER UPDATE ON fichiers BEGIN SELECT 1; END;"},
      {"déclencheurs aveugles aux lots",
       "DROP TRIGGER statistiques_ajout; CREATE TRIGGER statistiques_ajout AFTER INSERT ON fichiers BEGIN "
       "INSERT INTO statistiques (axe, cle, n, o) VALUES ('tout', '', 1, NEW.taille) "
       "ON CONFLICT (axe, cle) DO UPDATE SET n = n + excluded.n, o = o + excluded.o; END;"
       "DROP TRIGGER statistiques_changement_date; CREATE TRIGGER statistiques_changement_date AFTER UPDATE OF "
       "modifie ON fichiers BEGIN SELECT 1; END;"},
  };
  peupler();
  std::int64_t id = 30;
  for (const auto& [nom, sql] : anciens) {
    SCOPED_TRACE(nom);
    std::string sqlAncien = "BEGIN;";
    // The single update trigger predates the split ones, so those are dropped to recreate that
    // state. In LIKE the final underscore stands for one character, so the pattern needs something
    // after "statistiques_changement" and misses the old trigger's own name.
    if (std::string_view(nom).starts_with("un seul"))
      for (auto& l : lignes(*s, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                "'statistiques_changement_%'"))
        sqlAncien += "DROP TRIGGER " + l[0] + ";";
    sqlAncien += sql + "COMMIT;";
    // The handle is closed before the triggers are swapped through another connection, then opened
    // again: the replacement under test happens at opening.
    s.reset();
    sqlBrut(chemin(), sqlAncien);
    s = ouvrir();
    ASSERT_TRUE(s);
    // Lists the triggers whose text does not mention the batch table. With none left,
    // `group_concat` has no rows and its NULL reads as an empty string. The old single trigger, if
    // still there, would show up here.
    EXPECT_EQ(lignes(*s, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = "
                         "'trigger' AND instr(sql, 'statistiques_lot') = 0)")[0][0],
              "");
    EXPECT_EQ(lignes(*s, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'statistiques_changement_%'")[0][0], "7");
    // The decision is already 'archiver' on the second round, but the size still grows, from 201
    // to 202, so each round has a change to follow.
    ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET decision = 'archiver', taille = taille + 1 WHERE id = 2"));
    memesFigures(*s, "");
    model::Fichier f;
    // The id goes up on each round, giving f31 then f32, so the batch below always inserts a new
    // file.
    f.Chemin = "/d/lot/f" + std::to_string(++id), f.Dossier = "/d/lot", f.Nom = "f", f.Taille = 5;
    f.Modifie = juin(2018);
    ASSERT_TRUE(s->EnregistrerEtNoter({f}, 1, {}));
    memesFigures(*s, "");
  }
}

// A batch that fails or throws part-way keeps nothing: neither its rows nor a
// move of the totals, and the triggers count the next write again.
TEST_F(Statistics, ABatchThatFailsKeepsNothingAndTheTriggersCountAgain) {
  peupler();
  const std::pair<const char*, std::function<Resultat<void>()>> pannes[] = {
      {"échec", [] { return Resultat<void>(echec(std::string("panne provoquée"))); }},
      {"exception", []() -> Resultat<void> { throw std::runtime_error("panne provoquée"); }},
  };
  // A snapshot of the kept totals. Comparing with it shows that the stored rows themselves did not
  // move, whereas `memesFigures` checks only the figures read from them.
  const auto avant = lignes(*s, "SELECT axe, cle, n, o FROM statistiques ORDER BY axe, cle");
  for (const auto& [nom, panne] : pannes) {
    SCOPED_TRACE(nom);
    {
      auto tx = s->Debuter();
      ASSERT_TRUE(tx);
      const Acces& a = tx->acces();
      auto ecrire = [&]() -> Resultat<void> {
        // The write succeeds before the failure is raised, so there are real changes to both rows
        // and totals to undo.
        if (auto r = a.executer("UPDATE fichiers SET decision = 'garder', taille = 3 WHERE id IN (1, 5)"); !r)
          return r;
        return panne();
      };
      if (std::string_view(nom) == "exception") {
        EXPECT_THROW((void)EcrireEnLot(a, {1, 5}, ecrire), std::runtime_error);
      } else {
        auto r = EcrireEnLot(a, {1, 5}, ecrire);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "panne provoquée");
      }
      // The triggers stand aside for the files in this table. A row left here would keep later
      // changes to that file out of the totals.
      EXPECT_EQ(lignes(*s, "SELECT COUNT(*) FROM statistiques_lot")[0][0], "0");
      // The outer transaction is committed, not abandoned. What the next checks find restored was
      // therefore undone by `EcrireEnLot` itself, and a caller can carry on with its transaction
      // after a failed batch.
      ASSERT_TRUE(tx->valider());
    }
    EXPECT_EQ(lignes(*s, "SELECT axe, cle, n, o FROM statistiques ORDER BY axe, cle"), avant);
    EXPECT_EQ(lignes(*s, "SELECT taille FROM fichiers WHERE id IN (1, 5) ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"100"}, {"2000"}}));
  }
  // The same update as in the failed batches, now outside one: it must go through and be counted
  // by the triggers.
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET decision = 'garder', taille = 3 WHERE id IN (1, 5)"));
  memesFigures(*s, "");
}

// The dashboard's pass and the file list's count are kept between calls only
// while the file table stays as it was: a change through the handle, a change
// by another connection, the table emptied at once, and the scope each give
// the new figures.
TEST_F(Statistics, DashboardPassAndListCountFollowEveryChangeOfTheFiles) {
  peupler();
  auto n = [&](std::string_view portee = "") {
    auto t = LireTableau(*s, portee);
    EXPECT_TRUE(t) << t.error().message();
    auto liste = s->Sous(portee).ListerFichiers(FiltreFichiers{});
    EXPECT_TRUE(liste);
    if (t && liste) {
      // The list's count and the dashboard's are obtained separately, so each call also checks
      // that neither is out of date against the other.
      EXPECT_EQ(liste->second, t->Resume_.NbFichiers);
    }
    return t ? std::pair{t->Resume_.NbFichiers, t->Resume_.TailleArchivable} : std::pair<std::int64_t, std::int64_t>{};
  };
  const auto depart = n();
  // A second call with nothing changed in between must give the same figures, kept or not.
  EXPECT_EQ(n(), depart);
  // Asked right after the whole index, the scope must not receive the figures kept for it.
  EXPECT_NE(n("/d/Fin"), depart);
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET decision = 'archiver' WHERE id = 2"));
  // File 2 goes from 'garder' to 'archiver', so its 200 bytes become archivable while the number
  // of files stays the same.
  EXPECT_EQ(n(), std::pair(depart.first, depart.second + 200)) << "a change through the handle";
  sqlBrut(chemin(), "DELETE FROM fichiers WHERE id = 1");
  // File 1 held 100 archivable bytes, so the gain over the start falls from 200 to 100 and there
  // is one file fewer.
  EXPECT_EQ(n(), std::pair(depart.first - 1, depart.second + 100)) << "a change by another connection";
  ASSERT_TRUE(s->DB().executer("DELETE FROM fichiers"));
  EXPECT_EQ(n(), std::pair(std::int64_t{0}, std::int64_t{0})) << "the table emptied at once";
}

TEST_F(Statistics, ArchivesRestorationsAndJournal) {
  peupler();
  auto parLot = s->ArchivesParLot();
  ASSERT_TRUE(parLot);
  EXPECT_EQ(parLot->at(7).N, 1);
  EXPECT_EQ(parLot->at(7).Octets, 1000);
  EXPECT_EQ(parLot->at(8).Octets, 50);
  auto restaures = s->RestauresParLot();
  ASSERT_TRUE(restaures);
  // Restorations are counted by journal line, not by file: file 4 was restored twice from lot 7,
  // which gives 2.
  EXPECT_EQ(*restaures, (std::map<std::int64_t, std::int64_t>{{7, 2}, {8, 1}}));

  // Lines of files no longer archived are left out; newest first, below an id.
  auto ids = [](const Resultat<std::vector<model::EntreeJournal>>& r) {
    std::vector<std::int64_t> v;
    EXPECT_TRUE(r);
    if (r)
      for (const auto& e : *r) v.push_back(e.ID);
    return v;
  };
  EXPECT_EQ(ids(s->Archivees(0, 10)), (std::vector<std::int64_t>{3, 1}));
  // The first argument is an exclusive upper bound for paging: passing the last id seen gives the
  // next page. 0 means start from the newest.
  EXPECT_EQ(ids(s->Archivees(3, 10)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(s->Archivees(0, 1)), (std::vector<std::int64_t>{3}));
  auto lignes = s->Archivees(0, 1);
  ASSERT_TRUE(lignes);
  EXPECT_EQ((*lignes)[0].Quand, 12);
  EXPECT_EQ((*lignes)[0].FichierID, 6);
  EXPECT_EQ((*lignes)[0].LotID, 8);

  auto journal = s->CompterJournal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, (std::map<std::string, std::int64_t>{
                          {"archivage", 3}, {"qualification", 1}, {"restauration", 3}, {"scan", 2}}));
  // The most recent of the two scans, at 100 and 200; the qualification at 300 is of another kind.
  // A kind never recorded gives 0, not an error.
  EXPECT_EQ(s->DerniereAnalyse("scan").value(), 200);
  EXPECT_EQ(s->DerniereAnalyse("aucune").value(), 0);
}

TEST_F(Statistics, ClosedContentPerFolder) {
  peupler();
  // An empty condition means that nothing is closed and gives an empty list. It must not be read
  // as a query without a filter, which would return every folder.
  auto vide = s->ContenuFerme("", {});
  ASSERT_TRUE(vide);
  EXPECT_TRUE(vide->empty());
  // This text is not a JSON list. File 4 still matches through its label, and its folder must come
  // back with no reasons instead of making the whole call fail.
  ASSERT_TRUE(s->DB().executer("UPDATE fichiers SET motifs_sensibles = 'cassé' WHERE id = 4"));
  auto r = s->ContenuFerme("(motifs_sensibles LIKE ? OR LOWER(etiquette) = ?)", {"%\"nir\"%", "contrat"});
  ASSERT_TRUE(r);
  std::map<std::string, ContenuDeDossier> parDossier;
  for (const auto& c : *r) parDossier[c.Dossier] = c;
  // The size is checked first because `operator[]` on a map silently creates missing entries, and
  // a missing folder would then look like one with empty values.
  ASSERT_EQ(parDossier.size(), 2u);
  EXPECT_EQ(parDossier["/d/Fin/Archives"].Etiquette, "paie");
  EXPECT_EQ(parDossier["/d/Fin/Archives"].Motifs, (std::vector<std::string>{"nir", "iban"}));
  EXPECT_EQ(parDossier["/d/Fin/Archives"].N, 1);
  EXPECT_EQ(parDossier["/d/Fin/Archives"].Octets, 400);
  EXPECT_TRUE(parDossier["/d/Fin 2"].Motifs.empty());
  EXPECT_EQ(parDossier["/d/Fin 2"].Octets, 1000);
}

TEST(StatisticsJson, PartsAndBandsKeepTheirKeys) {
  nlohmann::ordered_json p = Part{"facture", 2, 300};
  // The short keys and their order are compared as exact text, so renaming or moving one fails
  // here even if the C++ side still agrees with itself.
  EXPECT_EQ(p.dump(), R"({"cle":"facture","n":2,"o":300})");
  nlohmann::ordered_json t = Tranche{"1 à 2 ans", 1, 2, 3, 4};
  EXPECT_EQ(t.dump(), R"({"cle":"1 à 2 ans","depuis":1,"jusqua":2,"n":3,"o":4})");
}

}  // namespace
}  // namespace sorvane::store
