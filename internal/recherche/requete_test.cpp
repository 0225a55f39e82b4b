// Reading a query (tokens, periods, words, prefixes), correcting its words
// against the index's vocabulary, and the search with its fall back, its pages,
// the empty query and hostile input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "recherche/recherche.h"

namespace sorvane::recherche {
namespace {

using themes::MinuitLocal;
using namespace std::string_literals;
// Seconds in a day. The margins in the tables below are days times this constant because Marge
// counts seconds: 15 * kJ is 1296000.
constexpr std::int64_t kJ = 86400;

// Cutting keeps case, accents and apostrophes; folding them is left to plierJeton. A slash or a
// dot joins digits but not letters, so "03/2023" stays whole while "a/b" gives two tokens. A
// joining sign at the edge of a token is dropped, as in "-facture", "/3" and "2023-".
TEST(Requete, RawTokens) {
  struct Cas {
    const char* texte;
    std::vector<std::string> jetons;
  };
  const std::vector<Cas> cas = {
      {"l'été 2022", {"l'été", "2022"}},
      {"l’été", {"l’été"}},
      {"compte-rendu -facture", {"compte-rendu", "facture"}},
      {"03/2023 15.03.2023 3-2023", {"03/2023", "15.03.2023", "3-2023"}},
      {"a/b 3/ /3 2023- x.y", {"a", "b", "3", "3", "2023", "x", "y"}},
      {"facture\"OR\"x NEAR(a,b) col:mot*", {"facture", "OR", "x", "NEAR", "a", "b", "col", "mot"}},
      {"", {}},
      {"  ,;  ", {}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.texte);
    EXPECT_EQ(decouperBrut(c.texte), c.jetons);
  }
  // The length is given because a view made from the bare literal would stop at the NUL: 3
  // letters, the NUL and 4 letters make 8. The NUL parts two tokens as a space would.
  EXPECT_EQ(decouperBrut(std::string_view("fac\0ture", 8)), (std::vector<std::string>{"fac", "ture"}));
  // The literal is in two pieces because a, b and c are hexadecimal digits and would otherwise be
  // read as part of the \xfe escape. The invalid bytes and the unfinished sequence at the end
  // leave no token.
  EXPECT_EQ(decouperBrut("\xff\xfe" "abc\xc3"), std::vector<std::string>{"abc"});
}

TEST(Requete, NumericMonthsAndYears) {
  // The reference bounds for March 2023. moisChiffre must reach the same ones whichever side the
  // year is on, and with one or two digits for the month.
  const auto mars = themes::Mois(2023, 3);
  ASSERT_TRUE(mars);
  for (const char* t : {"03/2023", "3-2023", "2023.03", "2023-3", "2023/03"}) {
    SCOPED_TRACE(t);
    auto m = moisChiffre(t);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->De, mars->De);
    EXPECT_EQ(m->A, mars->A);
  }
  // Refused forms: a full date in three parts, months 0 and 13, a year before 1980, a number with
  // one digit too many, a missing half and a letter.
  for (const char* t : {"15/03/2023", "13/2023", "0/2023", "03/1975", "003/2023", "03/20234", "2023", "03-", "a/2023"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(moisChiffre(t));
  }
  // The accepted years run from 1980 to 2040, both ends included; 0 means that the token is not a
  // year.
  EXPECT_EQ(annee("1980"), 1980);
  EXPECT_EQ(annee("2040"), 2040);
  EXPECT_EQ(annee("1979"), 0);
  EXPECT_EQ(annee("2041"), 0);
  EXPECT_EQ(annee("２０２０"), 0);  // full-width digits are not a year
  // Folding lowers the case, strips the accents and drops what stands before an apostrophe,
  // straight or curly. With nothing after the apostrophe the token stays whole, so "l'" does not
  // become an empty word.
  EXPECT_EQ(plierJeton("l'Été"), "ete");
  EXPECT_EQ(plierJeton("aujourd’hui"), "hui");
  EXPECT_EQ(plierJeton("l'"), "l'");
}

// One expected word: raw token, stem, prefix.
struct MotAttendu {
  std::string tape, racine;
  bool prefixe = false;
  // Lets EXPECT_EQ compare whole lists of words, order included.
  bool operator==(const MotAttendu&) const = default;
};
// GoogleTest finds this function by argument-dependent lookup, so a failed comparison shows words
// such as factures/facture* instead of raw bytes.
void PrintTo(const MotAttendu& m, std::ostream* o) { *o << m.tape << "/" << m.racine << (m.prefixe ? "*" : ""); }

// What the period takes from the query does not come back as a word: "factures 2023" leaves the
// single word "factures". Words too common to search go to Ignores instead of vanishing, and so
// does a "vers" that is not followed by a date.
TEST(Requete, Analysis) {
  // The expected period. Its text is the stretch of the query it was read from, as typed, with any
  // leading "vers" or "entre"; the margin is in seconds.
  struct Per {
    std::string texte;
    std::int64_t de, a, marge;
    std::string precision;
  };
  struct Cas {
    std::string requete;
    std::vector<MotAttendu> mots;
    std::vector<std::string> ignores;
    // Absent when no period can be read. The first one wins: "2020 2021" keeps 2020 and leaves
    // 2021 as a word. A reversed range is not a range, so "entre 2021 et 2019" gives the year 2021
    // and the word 2019. An approximation word doubles the margin of a month (15 to 30 days) or a
    // season (31 to 62), and gives a plain year 366 days.
    std::optional<Per> periode;
  };
  // The upper bound is the first midnight after the period: 2023 ends at 1 January 2024, and
  // "entre 2019 et 2021" at 1 January 2022.
  const std::int64_t an2023 = MinuitLocal(2023, 1, 1), an2024 = MinuitLocal(2024, 1, 1);
  const auto mars = *themes::Mois(2023, 3);
  // The last kept word is a prefix, since its typing may not be over, even when a year or an
  // ignored word follows it. A trailing space ends it, and the two letters of "va" are too few. A
  // compound token gives several words that share the same raw text, as "compte-rendu" does.
  const std::vector<Cas> cas = {
      {"factures 2023", {{"factures", "facture", true}}, {}, Per{"2023", an2023, an2024, 0, "annee"}},
      {"factures 2023 ", {{"factures", "facture", false}}, {}, Per{"2023", an2023, an2024, 0, "annee"}},
      {"entre 2019 et 2021 contrat", {{"contrat", "contrat", true}}, {},
       Per{"entre 2019 et 2021", MinuitLocal(2019, 1, 1), MinuitLocal(2022, 1, 1), 0, "plage"}},
      {"de 2019 à 2021 contrat", {{"contrat", "contrat", true}}, {},
       Per{"de 2019 à 2021", MinuitLocal(2019, 1, 1), MinuitLocal(2022, 1, 1), 0, "plage"}},
      {"depuis 2019 au 2019", {}, {}, Per{"depuis 2019 au 2019", MinuitLocal(2019, 1, 1), MinuitLocal(2020, 1, 1), 0, "plage"}},
      {"entre 2021 et 2019", {{"2019", "2019", true}}, {"entre", "et"},
       Per{"2021", MinuitLocal(2021, 1, 1), MinuitLocal(2022, 1, 1), 0, "annee"}},
      {"l'été 2022", {}, {}, Per{"l'été 2022", MinuitLocal(2022, 6, 21), MinuitLocal(2022, 9, 23), 31 * kJ, "saison"}},
      {"hiver 2023", {}, {}, Per{"hiver 2023", MinuitLocal(2022, 12, 21), MinuitLocal(2023, 3, 20), 31 * kJ, "saison"}},
      {"printemps 2023", {}, {}, Per{"printemps 2023", MinuitLocal(2023, 3, 20), MinuitLocal(2023, 6, 21), 31 * kJ, "saison"}},
      {"Automne 2023", {}, {}, Per{"Automne 2023", MinuitLocal(2023, 9, 23), MinuitLocal(2023, 12, 21), 31 * kJ, "saison"}},
      {"rentrée 2023", {}, {}, Per{"rentrée 2023", MinuitLocal(2023, 8, 25), MinuitLocal(2023, 10, 1), 15 * kJ, "saison"}},
      {"début 2023", {}, {}, Per{"début 2023", an2023, MinuitLocal(2023, 5, 1), 31 * kJ, "saison"}},
      {"fin 2023", {}, {}, Per{"fin 2023", MinuitLocal(2023, 9, 1), an2024, 31 * kJ, "saison"}},
      {"juin 2023", {}, {}, Per{"juin 2023", MinuitLocal(2023, 6, 1), MinuitLocal(2023, 7, 1), 15 * kJ, "mois"}},
      {"vers 2020", {}, {}, Per{"vers 2020", MinuitLocal(2020, 1, 1), MinuitLocal(2021, 1, 1), 366 * kJ, "annee"}},
      {"environ mars 2021", {}, {}, Per{"environ mars 2021", MinuitLocal(2021, 3, 1), MinuitLocal(2021, 4, 1), 30 * kJ, "mois"}},
      {"facture vers 2020", {{"facture", "facture", true}}, {},
       Per{"vers 2020", MinuitLocal(2020, 1, 1), MinuitLocal(2021, 1, 1), 366 * kJ, "annee"}},
      {"autour de l'été 2022", {}, {},
       Per{"autour de l'été 2022", MinuitLocal(2022, 6, 21), MinuitLocal(2022, 9, 23), 62 * kJ, "saison"}},
      {"vers facture 2020", {{"facture", "facture", true}}, {"vers"},
       Per{"2020", MinuitLocal(2020, 1, 1), MinuitLocal(2021, 1, 1), 0, "annee"}},
      {"03/2023", {}, {}, Per{"03/2023", mars.De, mars.A, 15 * kJ, "mois"}},
      {"15/03/2023", {{"15/03/2023", "15"}, {"15/03/2023", "03"}, {"15/03/2023", "2023", true}}, {}, std::nullopt},
      {"1975", {{"1975", "1975", true}}, {}, std::nullopt},
      {"2041 ", {{"2041", "2041"}}, {}, std::nullopt},
      {"2020 2021", {{"2021", "2021", true}}, {}, Per{"2020", MinuitLocal(2020, 1, 1), MinuitLocal(2021, 1, 1), 0, "annee"}},
      {"les factures de", {{"factures", "facture", true}}, {"les", "de"}, std::nullopt},
      {"les factures", {{"factures", "facture", true}}, {"les"}, std::nullopt},
      {"compte-rendu l'avocat", {{"compte-rendu", "compte"}, {"compte-rendu", "rendu"}, {"l'avocat", "avocat", true}},
       {}, std::nullopt},
      {"va", {{"va", "va", false}}, {}, std::nullopt},
      {"", {}, {}, std::nullopt},
      {"\"OR\" NOT", {{"OR", "or"}, {"NOT", "not", true}}, {}, std::nullopt},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.requete);
    const auto r = Analyser(c.requete);
    EXPECT_EQ(r.Texte, c.requete);
    std::vector<MotAttendu> mots;
    // Corrige is left out of the comparison: correcting needs the vocabulary of an index, and
    // Analyser receives nothing but the text.
    for (const auto& m : r.Mots) mots.push_back({m.Tape, m.Racine, m.Prefixe});
    EXPECT_EQ(mots, c.mots);
    EXPECT_EQ(r.Ignores, c.ignores);
    // This must be an ASSERT: the lines below dereference r.Periode, which would be undefined if a
    // period were expected and none found.
    ASSERT_EQ(r.Periode.has_value(), c.periode.has_value());
    if (!c.periode) continue;
    EXPECT_EQ(r.Periode->Texte, c.periode->texte);
    EXPECT_EQ(r.Periode->De, c.periode->de);
    EXPECT_EQ(r.Periode->A, c.periode->a);
    EXPECT_EQ(r.Periode->Marge.count(), c.periode->marge);
    EXPECT_EQ(r.Periode->Precision, c.periode->precision);
  }
}

TEST(Requete, ExpressionPertinenceAndChamps) {
  // The term goes between quotes so that the full-text engine reads it as a string and not as
  // syntax; the prefix star stays outside them. A quote inside the term is removed, and a
  // correction, when there is one, replaces the stem.
  EXPECT_EQ((Mot{"factures", "factur", "", true}).expression(), "\"factur\"*");
  EXPECT_EQ((Mot{"x", "fac\"ture", "", false}).expression(), "\"facture\"");
  EXPECT_EQ((Mot{"factrue", "factrue", "facture", false}).expression(), "\"facture\"");
  store::TrouveRecherche t;
  // The score becomes a rounded percentage capped at 100: 0.456 gives 46, 0.005 gives 1 and 1.7
  // gives 100.
  for (auto [score, pc] : std::vector<std::pair<double, int>>{{0.456, 46}, {1.7, 100}, {0, 0}, {0.005, 1}, {0.83, 83}}) {
    t.Score = score;
    EXPECT_EQ(Pertinence(t), pc) << score;
  }
  // The argument is a bit mask: 5 is 1 + 4 and yields the first and third of the five names that
  // 31 lists.
  EXPECT_EQ(Champs(5), (std::vector<std::string>{"nom", "thème"}));
  EXPECT_EQ(Champs(31), (std::vector<std::string>{"nom", "dossier", "thème", "nature", "contenu"}));
  EXPECT_TRUE(Champs(0).empty());
}

class Recherche : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test name keep tests that run at the same time out of each
    // other's index.
    dossier_ = std::filesystem::temp_directory_path() /
               ("requete-" + std::to_string(::getpid()) + "-" + info->name());
    // A run that was killed may have left a folder under the same process number; its rows would
    // mix with the new ones.
    std::filesystem::remove_all(dossier_);
    std::filesystem::create_directories(dossier_);
    auto o = store::Ouvrir((dossier_ / "index.db").string());
    ASSERT_TRUE(o) << o.error().message();
    s = std::move(*o);
  }
  void TearDown() override {
    // The store is released before the folder that holds its database is deleted.
    s.reset();
    std::filesystem::remove_all(dossier_);
  }

  // A file whose name and extract make its search row through a real build.
  void fichier(std::int64_t id, const std::string& nom, const std::string& extrait = "", std::int64_t modifie = 0) {
    auto a = s->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree, extrait) "
        "VALUES (?,?,'/p',?,'pdf',10,?,0,0,?)");
    ASSERT_TRUE(st);
    // The id is part of the path so that two files of the same name, like the two "contrat.pdf"
    // below, still have different paths. The five values follow the order of the question marks.
    st->lier(id, "/p/" + nom + "#" + std::to_string(id), nom, modifie, extrait);
    ASSERT_TRUE(st->executer());
  }
  // Inserted rows can be searched once this has run, so a test calls it after its last fichier().
  void construire() {
    auto e = Reindexer({}, *s);
    ASSERT_TRUE(e) << e.error().message();
  }

  // ASSERT_TRUE cannot be used in a function that returns a value, so an error is recorded as a
  // failure and an empty result is handed back.
  ResultatRecherche chercher(std::string_view texte, int page = 1, const FiltresRecherche& f = {}) {
    auto r = Chercher(*s, texte, std::nullopt, page, f);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : ResultatRecherche{};
  }
  // Keeps the order of the hits, so that comparing ids also checks the ranking.
  static std::vector<std::int64_t> ids(const ResultatRecherche& r) {
    std::vector<std::int64_t> v;
    for (const auto& t : r.Trouves) v.push_back(t.ID);
    return v;
  }

  std::filesystem::path dossier_;
  std::unique_ptr<store::Store> s;
};

TEST_F(Recherche, Corrections) {
  fichier(1, "a.pdf", "facture atlas comptabilite");
  fichier(2, "b.pdf", "facture contrat marche");
  fichier(3, "c.pdf", "contrat marcha");
  fichier(4, "d.pdf", "contral");
  construire();
  // An empty corrige means that the word is left as it is. prefixeApres shows that a corrected
  // word stops being a prefix.
  struct Cas {
    std::string mot;
    bool prefixe;
    std::string corrige;
    bool prefixeApres;
  };
  // The four files give facture and contrat a frequency of 2, and marche, marcha and contral a
  // frequency of 1. Hence "contrak" goes to contrat rather than contral, and "marchu" to marcha,
  // first in order. Swapping two neighbouring letters counts as one change, or the seven letters
  // of "factrue" would be too short to be corrected.
  const std::vector<Cas> cas = {
      {"factrue", false, "facture", false},
      {"factrue", true, "facture", false},   // the term cut to the stem's length
      {"factr", true, "facture", false},
      {"facture", false, "", false},         // known
      {"factu", true, "", true},             // known as a prefix
      {"contrak", false, "contrat", false},  // two at distance 1: the more frequent
      {"marchu", false, "marcha", false},    // two of the same frequency: the smaller
      {"cantrit", false, "", false},         // distance 2 with fewer than 8 characters
      {"conptabilitr", false, "comptabilite", false},  // distance 2 with 8 or more
      {"fax", false, "", false},             // three characters
      {"1234", false, "", false},            // begins with a digit
      {"zzzzzzz", false, "", false},
  };
  for (int tour = 0; tour < 2; ++tour)  // the second time from the remembered corrections
    for (const auto& c : cas) {
      SCOPED_TRACE(c.mot + (c.prefixe ? "*" : "") + " tour " + std::to_string(tour));
      // A new word for each call, because corriger writes its result into it.
      Mot m{c.mot, c.mot, "", c.prefixe};
      ASSERT_TRUE(corriger(*s, m));
      EXPECT_EQ(m.Corrige, c.corrige);
      EXPECT_EQ(m.Prefixe, c.prefixeApres);
    }
  // The star in the key keeps a prefix apart from the same whole word. Three answers are possible:
  // a correction, an empty string when the search for one found nothing, and no value when nothing
  // was remembered.
  EXPECT_EQ(correctionConnue(*s, "factrue*"), "facture");
  EXPECT_EQ(correctionConnue(*s, "zzzzzzz"), "");
  EXPECT_FALSE(correctionConnue(*s, "facture"));  // known words are not remembered
  // A rebuild drops what was remembered.
  construire();
  EXPECT_FALSE(correctionConnue(*s, "factrue*"));

  // Before any build, the frequency's error comes back unchanged.
  ASSERT_TRUE(s->DB().executer("DROP TABLE recherche_vocab"));
  Mot m{"x", "factrue", "", false};
  auto r = corriger(*s, m);
  ASSERT_FALSE(r);
  // rfind from position 0 tests the start of the message: SQLite's text must come first, with
  // nothing added before it.
  EXPECT_EQ(r.error().message().rfind("no such table", 0), 0u) << r.error().message();
}

// Another process rebuilding or updating the search index (a scan beside a
// running console): the console's remembered corrections and vocabulary are
// dropped at its next correction, never used against the new index.
TEST_F(Recherche, CachesFollowARebuildOrUpdateByAnotherHandle) {
  fichier(1, "facture atlas.pdf");
  for (int i = 10; i < 20; ++i) fichier(i, "releve " + std::to_string(i) + ".pdf");
  construire();
  // A second handle on the same database file plays the other process: nothing it writes passes
  // through s.
  auto autre = store::Ouvrir((dossier_ / "index.db").string());
  ASSERT_TRUE(autre) << autre.error().message();
  const auto inserer = [&](std::int64_t id, const std::string& nom) {
    auto a = (*autre)->DB();
    auto st = a.preparer(
        "INSERT INTO fichiers (id, chemin, dossier, nom, extension, taille, modifie, accede, cree) "
        "VALUES (?,?,'/p',?,'pdf',10,0,0,0)");
    ASSERT_TRUE(st);
    st->lier(id, "/p/" + nom, nom);
    ASSERT_TRUE(st->executer());
  };
  // The misspelt words end with a space so that they are searched whole and not as prefixes. The
  // second case runs on the index that the first one left.
  struct Cas {
    const char* quoi;
    std::function<void()> changer;
    const char* mot;
    const char* corrige;
  } cas[] = {
      {"reconstruction", [&] { inserer(2, "contrat zephyr.pdf"); ASSERT_TRUE(Reindexer({}, **autre)); },
       "contrst ", "contrat"},
      // A file renamed in place: the same count and the same largest id.
      {"mise à jour",
       [&] {
         ASSERT_TRUE((*autre)->DB().executer("UPDATE fichiers SET nom = 'bordereau nord.pdf' WHERE id = 10"));
         ASSERT_TRUE(MettreAJour({}, **autre, {10}));
       },
       "bordereax ", "bordereau"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    // This first search is needed to fill the memory: the word has no near neighbour yet, and that
    // answer is what must not survive the change.
    auto avant = chercher(c.mot);
    EXPECT_EQ(ids(avant), std::vector<std::int64_t>{});
    ASSERT_EQ(avant.Requete.Mots.size(), 1u);
    EXPECT_EQ(correctionConnue(*s, avant.Requete.Mots[0].Racine), "");  // the absence of a correction is remembered
    c.changer();
    // The same query on the same handle. If the remembered absence were still used, Corrige would
    // be empty and no file would be found.
    auto r = chercher(c.mot);
    ASSERT_EQ(r.Requete.Mots.size(), 1u);
    EXPECT_EQ(r.Requete.Mots[0].Corrige, c.corrige);
    EXPECT_EQ(r.Trouves.size(), 1u);
  }
  ASSERT_TRUE((*autre)->Fermer());
}

TEST_F(Recherche, SearchCorrectsFallsBackAndPages) {
  fichier(1, "facture atlas.pdf", "", 100);
  fichier(2, "facture zephyr.pdf", "", 200);
  fichier(3, "note.pdf", "une facture", 300);
  fichier(4, "contrat atlas.pdf", "", 400);
  // The modification time grows with the id, so these sixty files come out from 69 down to 10.
  for (int i = 10; i < 70; ++i) fichier(i, "releve banque " + std::to_string(i) + ".pdf", "", 1000 + i);
  construire();

  // A misspelt word finds the corrected word's hits, with the factor 0.8.
  auto r = chercher("factrue");
  EXPECT_EQ(r.Mode, "tous");
  ASSERT_EQ(r.Requete.Mots.size(), 1u);
  EXPECT_EQ(r.Requete.Mots[0].Corrige, "facture");
  EXPECT_FALSE(r.Requete.Mots[0].Prefixe);
  // Files 1 and 2 match by name and come before file 3, which matches by its extract, although 3
  // is the newest. At equal scores the later modification goes first, so 2 (200) precedes 1 (100).
  EXPECT_EQ(ids(r), (std::vector<std::int64_t>{2, 1, 3}));
  EXPECT_EQ(r.Total, 3);
  EXPECT_NEAR(r.Trouves[0].Score, 0.8, 1e-9);
  EXPECT_NEAR(r.Trouves[2].Score, 0.6 * 0.8, 1e-9);
  EXPECT_EQ(ids(chercher("facture")), ids(r));
  EXPECT_NEAR(chercher("facture").Trouves[0].Score, 1.0, 1e-9);

  // Two words never together: any word, half-scores.
  r = chercher("zephyr contrat");
  EXPECT_EQ(r.Mode, "certains");
  EXPECT_EQ(ids(r), (std::vector<std::int64_t>{4, 2}));
  EXPECT_NEAR(r.Trouves[0].Score, 0.5, 1e-9);
  // Together somewhere: all words only.
  r = chercher("atlas facture");
  EXPECT_EQ(r.Mode, "tous");
  EXPECT_EQ(ids(r), std::vector<std::int64_t>{1});
  // One word found nowhere: all words, nothing.
  r = chercher("xylophone");
  EXPECT_EQ(r.Mode, "tous");
  EXPECT_EQ(r.Total, 0);
  EXPECT_TRUE(r.Trouves.empty());

  // Pages of 50; page 0 is page 1; a page past the end keeps the real total
  // and does not fall back to any word.
  struct Cas {
    int page;
    std::size_t n;
    std::int64_t premier;
  };
  // Sixty hits make a page of 50, from 69 to 20, then one of 10, from 19 to 10. Page 3 is empty
  // but still reports 60, and a negative page counts as the first.
  for (const Cas& c : {Cas{0, 50, 69}, Cas{1, 50, 69}, Cas{2, 10, 19}, Cas{3, 0, 0}, Cas{-4, 50, 69}}) {
    SCOPED_TRACE(c.page);
    r = chercher("releve banque", c.page);
    EXPECT_EQ(r.Mode, "tous");
    EXPECT_EQ(r.Total, 60);
    // The size is asserted before the first hit is read, which on an empty page would be out of
    // bounds.
    ASSERT_EQ(r.Trouves.size(), c.n);
    if (c.n) {
      EXPECT_EQ(r.Trouves[0].ID, c.premier);
    }
  }
}

TEST_F(Recherche, PeriodsAndDateFilters) {
  // Files 1 and 2 carry modification times of 1970, so the year in their name is what can place
  // them in a period. Files 3 and 4 have no year in their name and rely on their modification.
  fichier(1, "contrat 2020.pdf", "", 50);
  fichier(2, "contrat 2015.pdf", "", 60);
  fichier(3, "contrat.pdf", "", MinuitLocal(2020, 5, 5));
  fichier(4, "contrat.pdf", "", MinuitLocal(2021, 2, 1));
  construire();
  auto r = chercher("contrat 2020 ");
  ASSERT_TRUE(r.Requete.Periode);
  EXPECT_EQ(ids(r), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(r.Trouves[1].DatePar, "nom");
  r = chercher("contrat vers 2020 ");
  // The 366 days of margin reach file 4, modified 31 days after the end of 2020. It comes last,
  // with 0.8 for lying outside the period itself.
  EXPECT_EQ(ids(r), (std::vector<std::int64_t>{3, 1, 4}));
  EXPECT_NEAR(r.Trouves[2].Score, 0.8, 1e-9);
  // The console's range, with a missing bound.
  FiltresRecherche f;
  f.De = MinuitLocal(2020, 1, 1);
  EXPECT_EQ(ids(chercher("contrat ", 1, f)), (std::vector<std::int64_t>{4, 3, 1}));
  f.A = MinuitLocal(2021, 1, 1);
  EXPECT_EQ(ids(chercher("contrat ", 1, f)), (std::vector<std::int64_t>{3, 1}));
  // Without this reset the lower bound of 2020 would remain beside an upper bound of 2019, and no
  // file could match.
  f = {};
  f.A = MinuitLocal(2019, 1, 1);
  EXPECT_EQ(ids(chercher("contrat ", 1, f)), std::vector<std::int64_t>{2});
}

// Quotes, operators, NUL, invalid bytes and very long queries: the words
// are searched as words, or the query is refused with a clear error.
TEST_F(Recherche, HostileAndEmptyQueries) {
  fichier(1, "facture atlas.pdf", "", 100);
  // This name is made of operator words, so the file comes out when NEAR and OR are searched as
  // plain words.
  fichier(2, "near or.pdf", "", 200);
  fichier(3, "autre.pdf", "", 300);
  construire();

  // The empty query, or one of stop words only: every file, score 0.
  for (const char* q : {"", "   ", "les de la", "\"\"", "*"}) {
    SCOPED_TRACE(q);
    auto r = chercher(q);
    EXPECT_EQ(r.Mode, "");
    // With no word to rank by, the most recently modified file comes first.
    EXPECT_EQ(ids(r), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(r.Total, 3);
  }

  struct Cas {
    std::string requete;
    std::vector<std::int64_t> ids;
  };
  // "facture NOT atlas" tells words from operators: as an operator NOT would exclude file 1,
  // whereas as a word it is found nowhere and the search falls back to any word, which finds file
  // 1. In the NUL case "fac" is a whole word, not a prefix, so it does not reach "facture".
  const std::vector<Cas> cas = {
      {"facture\" OR \"autre", {3, 2, 1}},  // any of "facture", "or", "autre"
      {"\"facture\" OR autre", {3, 2, 1}},
      {"facture NOT atlas", {1}},
      {"NEAR(facture atlas)", {1, 2}},
      {"nom:autre", {3}},
      {"autr*", {3}},
      {"^facture", {1}},
      {"fac\0ture"s, {}},
      {"factu\xff\xfe", {1}},
      {"{nom dossier}:autre", {3}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.requete);
    auto r = Chercher(*s, c.requete, std::nullopt, 1, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ids(*r), c.ids);
  }

  // One very long word: no match, no correction, no error.
  auto r = Chercher(*s, std::string(100000, 'a'), std::nullopt, 1, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Trouves.empty());
  // Too many words: refused before any correction.
  std::string longue;
  // Each of the 10000 tokens counts as two words, which gives the 20000 of the message.
  for (int i = 0; i < 10000; ++i) longue += "mot" + std::to_string(i % 26 + 10) + " ";
  r = Chercher(*s, longue, std::nullopt, 1, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recherche : requête de 20000 mots : au plus 50");
}

}  // namespace
}  // namespace sorvane::recherche
