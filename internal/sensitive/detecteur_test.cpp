// The detector: normalisation and its byte map, arbitration, the judgement and
// whole texts through Analyser and EstSensible.
#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensitive/normaliser.h"
#include "sensitive/sensitive.h"

namespace sorvane::sensitive {
namespace {

using model::Trouvaille;

// Where each byte of the normalised string comes from.
std::vector<std::size_t> carte(const texteNormalise& n) {
  // One entry per normalised byte, so an empty text gives an empty list and the offset one past
  // the end is left out.
  std::vector<std::size_t> r;
  for (std::size_t i = 0; i < n.texte.size(); ++i) r.push_back(posOrigine(n, std::int64_t(i)));
  return r;
}

// Each row goes through normaliser, which starts from an empty object, and through normaliserDans
// into an object still holding the previous row. Both must give the same text and the same byte
// map.
TEST(Normaliser, Table) {
  struct Cas {
    std::string entree, attendu;
  } cas[] = {
      {"À L\u2019ÉCOLE, Née", "a l'ecole, nee"},
      {"Œuvre Æther", "oeuvre aether"},
      {"co\u00adtisation\u200b", "cotisation"},
      {"a\u2014b\u2013c", "a-b-c"},
      {"a\u00a0b\u2003c\td\n", "a b c\td\n"},
      {"Łódź ß", "łodź ß"},
      {"x\xff" "y", "x\uFFFDy"},
      {"fin\xc3", "fin\uFFFD"},
      // Two-byte characters: one that lowers to three bytes, a dash outside
      // the common ones, a title-case pair, a lead byte without its follower,
      // an overlong form.
      {"\u023A\u058A\u01F1", "\u2C65-\u01F3"},
      {"\xc2" "a\xc0\x80", "\uFFFD" "a\uFFFD\uFFFD"},
      // Longer than the sixteen bytes read at once: the bytes around "A" and
      // "Z" stay, a character outside ASCII inside a block, an invalid byte last.
      {"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[`az{ MÉLANGE DE PLUS DE 32 OCTETS\xff",
       "@abcdefghijklmnopqrstuvwxyz[`az{ melange de plus de 32 octets\uFFFD"},
  };
  // One object reused from a longer text to a shorter one keeps nothing of it.
  texteNormalise reutilise;
  // This leaves 301 bytes of text and one entry in transcrits, for the "é" at offset 300. Kept by
  // mistake, that entry would come before those of the next row and break the increasing order
  // that posOrigine's binary search needs.
  normaliserDans(std::string(300, 'Z') + "é", reutilise);
  for (const auto& c : cas) {
    texteNormalise n = normaliser(c.entree);
    EXPECT_EQ(n.texte, c.attendu) << c.entree;
    normaliserDans(c.entree, reutilise);
    EXPECT_EQ(reutilise.texte, n.texte) << c.entree;
    // Equal texts are not enough: the string is rewritten whole on each call, so a stale entry in
    // transcrits would show only through the positions.
    EXPECT_EQ(carte(reutilise), carte(n)) << c.entree;
  }
}

// In the first row the "b" is normalised byte 3. The last entry at or before it is the soft
// hyphen, which wrote nothing from the two bytes at offset 4, so posOrigine answers 4 + 2 + 0 = 6.
TEST(Normaliser, CarteDesPositions) {
  struct Cas {
    std::string entree;
    std::vector<std::size_t> attendu;  // posOrigine of each byte of the normalised string
  } cas[] = {
      {"Éœ\u00adb\xff", {0, 2, 2, 6, 7, 7, 7}},
      {"ab", {0, 1}},
      // Format characters write nothing, at the start, between and at the end;
      // offset 0 is 0 whatever wrote it.
      {"\u200b\u00ad" "a\u200bb\u00ad", {0, 9}},
      {"x\u023Ay", {0, 1, 1, 1, 3}},
      {"\xc3" "a\xc0\x80z", {0, 0, 0, 1, 2, 2, 2, 3, 3, 3, 4}},
  };
  for (const auto& c : cas) EXPECT_EQ(carte(normaliser(c.entree)), c.attendu) << c.entree;
  std::string s = "Éœ\u00adb\xff";
  texteNormalise n = normaliser(s);
  // Seven normalised bytes stand for eight given ones, so the two lengths differ and the end cases
  // below show which one is returned.
  ASSERT_EQ(n.texte, "eoeb\uFFFD");
  EXPECT_EQ(posOrigine(n, -3), 0u);
  EXPECT_EQ(posOrigine(n, 0), 0u);
  // Byte 2 is the second half of the "oe" written for "œ"; it maps to the start of that character,
  // not inside it.
  EXPECT_EQ(posOrigine(n, 2), 2u);
  EXPECT_EQ(posOrigine(n, 3), 6u);
  EXPECT_EQ(posOrigine(n, 7), s.size());
  EXPECT_EQ(posOrigine(n, 100), s.size());
}

// The card [5,24) falls to the IBAN [0,27), whose priority number is lower. Within priority 9 the
// earlier start wins, so the e-mail at 45 removes the telephone at 50 although the telephone is
// listed first.
TEST(Departager, PrioriteEtDebut) {
  std::vector<candidat> tous{
      {"carte", 5, 24, "c", 3},     {"iban", 0, 27, "i", 0},     {"siret", 30, 44, "s", 4},
      {"telephone", 50, 60, "t", 9}, {"email", 45, 55, "e", 9},  {"paie", 60, 65, "p", 9},
  };
  std::vector<std::string> gardes;
  for (const auto& c : departager(tous)) gardes.push_back(c.typ);
  const std::vector<std::string> attendu{"iban", "siret", "email", "paie"};
  EXPECT_EQ(gardes, attendu) << "spans [a,b) et [b,c) ne se chevauchent pas";
}

// Against the plain rule, on many random spans: walk by priority then start and
// keep what overlaps nothing kept.
TEST(Departager, CommeLaRegleSimple) {
  // The fixed seed makes each run draw the same spans, so a failing trial can be replayed. The low
  // bits of such a generator repeat quickly, hence the shift by 8 before the modulo.
  std::uint32_t graine = 99;
  auto hasard = [&](std::uint32_t n) {
    graine = graine * 1103515245u + 12345u;
    return (graine >> 8) % n;
  };
  for (int essai = 0; essai < 200; ++essai) {
    std::vector<candidat> tous;
    for (int k = 0, n = int(hasard(40)); k < n; ++k) {
      // Starts run from 0 to 199 and lengths from 1 to 30, so no span is empty and up to 39 of
      // them overlap often.
      std::size_t d = hasard(200);
      int p = std::array{0, 1, 2, 3, 4, 5, 9}[hasard(7)];
      // The index in the name makes each candidate unique, so comparing names compares which spans
      // were kept and in what order.
      tous.push_back({"t" + std::to_string(k), d, d + 1 + hasard(30), "", p});
    }
    std::vector<candidat> ordre = tous;
    // The sort must be stable, as in departager: of two candidates with equal priority and start,
    // the one given first is kept.
    std::stable_sort(ordre.begin(), ordre.end(), [](const candidat& a, const candidat& b) {
      return a.priorite != b.priorite ? a.priorite < b.priorite : a.debut < b.debut;
    });
    std::vector<std::string> attendu;
    std::vector<candidat> gardes;
    for (const candidat& c : ordre) {
      // Half-open spans overlap when each starts before the other ends; [0,5) and [5,9) do not.
      bool libre = std::ranges::none_of(gardes, [&](const candidat& g) { return c.debut < g.fin && g.debut < c.fin; });
      if (libre) {
        gardes.push_back(c);
        attendu.push_back(c.typ);
      }
    }
    std::vector<std::string> obtenu;
    for (const candidat& c : departager(tous)) obtenu.push_back(c.typ);
    ASSERT_EQ(obtenu, attendu) << "essai " << essai;
  }
}

TEST(Juger, Seuils) {
  // juger reads the extract only for "paie" and "sante", where it counts distinct terms, so the
  // default "x" serves the other types. The position plays no part.
  auto t = [](std::string typ, std::string extrait = "x") { return Trouvaille{typ, extrait, 0}; };
  struct Cas {
    const char* nom;
    std::vector<Trouvaille> trouvailles;
    std::vector<std::string> motifs;
  } cas[] = {
      {"rien", {}, {}},
      {"iban et nir", {t("nir"), t("iban")}, {"iban", "nir"}},
      {"siret et siren ne comptent pas", {t("siret"), t("siren")}, {}},
      {"deux termes de paie seuls", {t("paie", "smic"), t("paie", "urssaf")}, {}},
      {"trois termes de paie", {t("paie", "smic"), t("paie", "urssaf"), t("paie", "agirc")}, {"paie"}},
      {"un terme répété", {t("paie", "smic"), t("paie", "smic"), t("paie", "smic")}, {}},
      {"deux termes et date de naissance",
       {t("paie", "smic"), t("paie", "urssaf"), t("date_naissance")}, {"paie"}},
      {"deux termes, email et telephone",
       {t("paie", "smic"), t("email"), t("paie", "urssaf"), t("telephone")}, {"paie"}},
      {"email et deux termes de santé sans telephone",
       {t("email"), t("sante", "cpam"), t("sante", "ald")}, {}},
      {"faisceau inutile quand un motif existe",
       {t("carte"), t("paie", "smic"), t("paie", "urssaf"), t("date_naissance")}, {"carte"}},
      {"santé et paie au seuil",
       {t("sante", "cpam"), t("sante", "ald"), t("sante", "secu"), t("paie", "smic"),
        t("paie", "urssaf"), t("paie", "agirc"), t("piece_identite")},
       {"paie", "piece_identite", "sante"}},
  };
  // Zero and negative thresholds fall back to 3 and 2, so every row must give the same motifs as
  // with Nouveau().
  const Detecteur zero{0, -4};
  for (const auto& c : cas) {
    Verdict v = Nouveau().juger(c.trouvailles);
    EXPECT_EQ(v.Motifs, c.motifs) << c.nom;
    EXPECT_EQ(v.Sensible, !c.motifs.empty()) << c.nom;
    EXPECT_EQ(zero.juger(c.trouvailles).Motifs, c.motifs) << c.nom << " (seuils nuls)";
  }
  EXPECT_EQ(seuilPreuve(nullptr), 3);
  EXPECT_EQ(seuilFaisceau(nullptr), 2);
  // With a proof threshold of 1, a single term is enough without any e-mail, telephone or birth
  // date beside it.
  const Detecteur un{1, 1};
  EXPECT_EQ(un.juger({t("sante", "cpam")}).Motifs, std::vector<std::string>{"sante"});
}

TEST(Analyser, IbanSeul) {
  Detecteur d = Nouveau();
  auto r = d.Analyser("IBAN FR76 3000 6000 0112 3456 7890 189\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Type, "iban");
  // The last four characters are counted without spaces, so "0189" joins the end of "7890" to
  // "189".
  EXPECT_EQ(r[0].Extrait, "FR76 •••• •••• 0189");
  EXPECT_EQ(r[0].Position, 5);
  Verdict v = d.EstSensible("IBAN FR76 3000 6000 0112 3456 7890 189\n");
  EXPECT_TRUE(v.Sensible);
  EXPECT_EQ(v.Motifs, std::vector<std::string>{"iban"});
}

// These rows depend on the finders as well as the judgement. The payroll text with an e-mail and a
// telephone holds two terms, "fiche de paie" and "net a payer": below 3, but enough once the
// contact pair forms a cluster.
TEST(Analyser, TextesEntiers) {
  Detecteur d = Nouveau();
  struct Cas {
    const char* nom;
    std::string texte;
    std::vector<std::string> motifs;
  } cas[] = {
      {"vide", "", {}},
      {"siret seul", "SIRET 732 829 320 00074", {}},
      {"siren près du mot", "Siren : 732 829 320", {}},
      {"iban puis nir", "N° sécu 1 85 05 78 006 084 91, IBAN FR76 3000 6000 0112 3456 7890 189",
       {"iban", "nir"}},
      {"paie avec e-mail et téléphone",
       "Fiche de paie, Net à payer. Écrire à paie@societe.fr ou au 01 23 45 67 89.", {"paie"}},
      {"paie à deux termes sans faisceau", "Fiche de paie, Net à payer.", {}},
      {"paie avec naissance", "Fiche de paie. Né le 12/03/1985. Net à payer.", {"paie"}},
      {"santé en capitales accentuées", "SÉCURITÉ SOCIALE, MUTUELLE, ARRÊT MALADIE", {"sante"}},
      {"carte hors Luhn", "Carte bancaire 4111 1111 1111 1112", {}},
      {"carte", "Carte bancaire 4111 1111 1111 1111", {"carte"}},
  };
  for (const auto& c : cas) {
    Verdict v = d.EstSensible(c.texte);
    EXPECT_EQ(v.Motifs, c.motifs) << c.nom;
    EXPECT_EQ(v.Sensible, !c.motifs.empty()) << c.nom;
  }
}

TEST(Analyser, PositionDansLeTexteDonne) {
  // "é" is two bytes in the given text and one once normalised.
  auto r = Nouveau().Analyser("Née le 12/03/1985");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Type, "date_naissance");
  EXPECT_EQ(r[0].Extrait, "••/••/1985");
  // The date starts at normalised byte 7. The entry for "é" wrote one byte from two at offset 1,
  // so the position is 1 + 2 + (7 - 1 - 1) = 8.
  EXPECT_EQ(r[0].Position, 8);
}

TEST(Analyser, CoupeA512Kio) {
  const std::string iban = "IBAN FR76 3000 6000 0112 3456 7890 189";
  // The IBAN text is 38 bytes long and ends 61 bytes before the limit, so the cut leaves it whole.
  std::string avant(kTailleMax - 100, 'x');
  avant += ' ';
  std::string dedans = avant + iban;
  EXPECT_EQ(Nouveau().Analyser(dedans).size(), 1u);
  std::string apres(kTailleMax, 'x');
  apres += ' ' + iban;
  EXPECT_TRUE(Nouveau().Analyser(apres).empty());
  // A cut inside a multi-byte character reads as U+FFFD, without fault.
  std::string coupe(kTailleMax - 1, 'a');
  // The "é" starts on the last byte kept, so only its lead byte reaches normalisation.
  coupe += "é";
  EXPECT_TRUE(Nouveau().Analyser(coupe).empty());
}

// One detector shared without a lock by eight workers gives each of them what
// it gives a single caller.
TEST(Analyser, PartageEntreFils) {
  const Detecteur d = Nouveau();
  std::vector<std::string> textes;
  // The padding, the telephone's last digit and the e-mail differ from text to text, so a result
  // mixed up between threads would show in a position or a mask.
  for (int i = 0; i < 8; ++i)
    textes.push_back(std::string(i * 997, 'x') + " IBAN FR76 3000 6000 0112 3456 7890 189, tel 06 12 34 56 7" +
                     std::to_string(i) + ", smic, urssaf, agirc, contact" + std::to_string(i) + "@exemple.fr");
  std::vector<std::vector<Trouvaille>> seuls;
  for (const auto& t : textes) seuls.push_back(d.Analyser(t));
  // Sized before the threads start: each worker assigns only its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<Trouvaille>> partages(textes.size());
  {
    // Leaving this block destroys the jthreads, which joins them, so the comparisons below read
    // finished results.
    std::vector<std::jthread> fils;
    // The index is captured by value because the loop moves on while the workers run.
    for (std::size_t i = 0; i < textes.size(); ++i)
      fils.emplace_back([&, i] {
        // Repeated calls reuse the thread's own buffers; the last round's result is the one
        // compared.
        for (int k = 0; k < 20; ++k) partages[i] = d.Analyser(textes[i]);
      });
  }
  for (std::size_t i = 0; i < textes.size(); ++i) {
    ASSERT_EQ(partages[i].size(), seuls[i].size());
    // Six findings: the IBAN, the telephone, the three payroll terms and the e-mail. Both sizes
    // are asserted first, since the loop below indexes the two lists together.
    ASSERT_EQ(seuls[i].size(), 6u);
    for (std::size_t k = 0; k < seuls[i].size(); ++k) {
      EXPECT_EQ(partages[i][k].Type, seuls[i][k].Type);
      EXPECT_EQ(partages[i][k].Extrait, seuls[i][k].Extrait);
      EXPECT_EQ(partages[i][k].Position, seuls[i][k].Position);
    }
  }
}

}  // namespace
}  // namespace sorvane::sensitive
