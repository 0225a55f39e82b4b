// Each finder over normalised strings: what it finds, where, and under which
// mask; and what it must leave alone.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensitive/normaliser.h"
#include "sensitive/trouveurs.h"

namespace sorvane::sensitive {
namespace {

using Trouveur = std::vector<candidat> (*)(const Texte&);

// The table compares findings by type and mask alone; span and priority are left to the Bornes
// test. The defaulted equality also makes whole vectors comparable, so a row fails on a missing,
// extra or misordered finding as well as on a wrong mask.
struct Attendu {
  std::string typ;
  std::string masque;
  bool operator==(const Attendu&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print both
// vectors when a row fails.
std::ostream& operator<<(std::ostream& o, const Attendu& a) { return o << a.typ << " " << a.masque; }

// One row of the table: the finder to run, the text to give it and the findings expected in order.
// An empty `attendu` means the finder must return nothing at all.
struct Cas {
  const char* nom;
  Trouveur trouver;
  std::string texte;
  std::vector<Attendu> attendu;
};

// Builds a new Texte for each call, so no row depends on what an earlier one left behind. The text
// is passed as it stands: nothing here normalises it, which is why the rows are written in lower
// case.
std::vector<Attendu> lancer(Trouveur f, const std::string& s) {
  std::vector<Attendu> r;
  for (const candidat& c : f(Texte(s))) r.push_back({c.typ, c.masque});
  return r;
}

// 27 characters in seven groups, so 33 bytes with the six spaces. The mask below shows the last
// four characters of the compacted form, 0189, whose first 0 comes from the group 7890.
const std::string kIban = "fr76 3000 6000 0112 3456 7890 189";
const Attendu kIbanFR{"iban", "FR76 •••• •••• 0189"};

// Rows mostly come in pairs that differ by one detail, so that each rule is seen both accepting
// and refusing: a right and a wrong key, a context word present and absent, a number standing
// alone and one glued to a letter. When a rule changes, both sides of its pair need a look.
TEST(Trouveurs, TableDesCas) {
  // The padded rows put the context word just out of reach: 301 spaces for the RIB, 41 for the
  // SIREN and the birth date. In the IBAN rows, a token ab12 parted from the number by a mere
  // space prevents the finding, while a comma between them restores it. For the lexicon, a term
  // inside a longer word does not count, but a later standalone occurrence does.
  const Cas cas[] = {
      // IBAN
      {"iban seul", trouverIBAN, "iban " + kIban + "\n", {kIbanFR}},
      {"iban collé en un bloc", trouverIBAN, "fr7630006000011234567890189", {kIbanFR}},
      {"iban suivi de bic et du code banque", trouverIBAN, "iban " + kIban + " bic bnpafrpp 30006 fin", {kIbanFR}},
      {"iban précédé d'un jeton ab12", trouverIBAN, "ref ab12 " + kIban, {}},
      {"iban après une virgule", trouverIBAN, "ref ab12, " + kIban, {kIbanFR}},
      {"iban clé fausse", trouverIBAN, "fr77 3000 6000 0112 3456 7890 189", {}},
      {"iban pays inconnu", trouverIBAN, "zz76 3000 6000 0112 3456 7890 189", {}},
      {"iban allemand", trouverIBAN, "de89 3704 0044 0532 0130 00", {{"iban", "DE89 •••• •••• 3000"}}},
      {"iban trop court pour son pays", trouverIBAN, "fr76 3000 6000 0112", {}},
      // RIB
      {"rib avec le mot", trouverRIB, "rib : 30006 00001 12345678901 89", {{"iban", "•••••••••••••••••••••89"}}},
      {"rib compte à lettre", trouverRIB, "code banque 30006 00001 0001234a567 60", {{"iban", "•••••••••••••••••••••60"}}},
      {"rib sans aucun mot", trouverRIB, "compte 30006 00001 12345678901 89", {}},
      {"rib mot trop loin", trouverRIB, "cle rib" + std::string(301, ' ') + "30006 00001 12345678901 89", {}},
      {"rib clé fausse", trouverRIB, "rib 30006 00001 12345678901 88", {}},
      // RIB in columns
      {"rib en colonnes", trouverRIBColonnes,
       "code banque;code guichet;numero de compte;cle\n30006;00001;12345678901;89\n",
       {{"iban", "•••••••••••••••••••••89"}}},
      {"rib en colonnes, une seule entête", trouverRIBColonnes,
       "code banque;guichet;compte;cle\n30006;00001;12345678901;89\n", {}},
      {"rib en colonnes, compte à lettre", trouverRIBColonnes,
       "code banque;code guichet\n30006;00001;0001234a567;60\n", {}},
      // NIR
      {"nir", trouverNIR, "secu 1 85 05 78 006 084 91", {{"nir", "1••••••••••••••"}}},
      {"nir Corse 2a", trouverNIR, "n° 2 90 01 2a 004 012 02.", {{"nir", "2••••••••••••••"}}},
      {"nir Corse 2b", trouverNIR, "290012b00401229", {{"nir", "2••••••••••••••"}}},
      {"nir Corse clé fausse", trouverNIR, "290012b00401202", {}},
      {"nir collé à une lettre", trouverNIR, "x185057800608491", {}},
      // Cards
      {"carte 16 chiffres", trouverNumerosLongs, "4111 1111 1111 1111", {{"carte", "••••••••••••1111"}}},
      {"carte hors Luhn", trouverNumerosLongs, "4111 1111 1111 1112", {}},
      {"carte commençant par 1", trouverNumerosLongs, "1111 1111 1111 1117", {}},
      {"carte 13 chiffres sans mot", trouverNumerosLongs, "n 4222222222222", {}},
      {"carte 13 chiffres avec visa", trouverNumerosLongs, "visa 4222222222222", {{"carte", "•••••••••2222"}}},
      {"14 chiffres jamais une carte", trouverNumerosLongs, "visa 42222222222220", {}},
      {"carte collée à une lettre", trouverNumerosLongs, "a4111111111111111", {}},
      {"plus de 19 chiffres", trouverNumerosLongs, "41111111111111111111111", {}},
      // SIRET and SIREN
      {"siret", trouverSIRET, "siret 732 829 320 00074", {{"siret", "732•••••••••••"}}},
      {"siret La Poste", trouverSIRET, "356 000 000 00001", {{"siret", "356•••••••••••"}}},
      {"siret faux", trouverSIRET, "732 829 320 00075", {}},
      {"siren avec le mot", trouverSIREN, "siren 732 829 320", {{"siren", "732••••••"}}},
      {"siren sans le mot", trouverSIREN, "numero 732 829 320", {}},
      {"siren mot trop loin", trouverSIREN, "siren" + std::string(41, ' ') + "732 829 320", {}},
      // Identity documents
      {"zone de lecture automatique", trouverIdentite, "p<fradupont<<jean", {{"piece_identite", "zone de lecture automatique"}}},
      {"le mot identifiant", trouverIdentite, "votre identifiant", {{"piece_identite", "zone de lecture automatique"}}},
      {"passeport", trouverIdentite, "passeport 12ab34567", {{"piece_identite", "12•••••••"}}},
      {"passeport sans le mot", trouverIdentite, "ref 12ab34567", {}},
      {"carte d'identité", trouverIdentite, "cni 123456789012", {{"piece_identite", "12••••••••••"}}},
      {"titre de séjour", trouverIdentite, "titre de sejour 1234567890", {{"piece_identite", "12••••••••"}}},
      {"titre de séjour sans chiffre", trouverIdentite, "titre de sejour abcdefghij", {}},
      // Lexicon
      {"termes de paie une fois chacun", trouverLexique, "net a payer, urssaf, urssaf, smic",
       {{"paie", "net a payer"}, {"paie", "urssaf"}, {"paie", "smic"}}},
      {"cotisation pas dans cotisations", trouverLexique, "cotisations", {{"paie", "cotisations"}}},
      {"terme collé puis seul", trouverLexique, "mutuelles et mutuelle", {{"sante", "mutuelle"}}},
      {"ald dans un mot", trouverLexique, "baldaquin", {}},
      // Contact data
      {"telephone", trouverCoordonnees, "tel 06 12 34 56 78", {{"telephone", "06••••••••"}}},
      {"telephone international", trouverCoordonnees, "+33 6 12 34 56 78", {{"telephone", "+3••••••••••"}}},
      {"telephone collé", trouverCoordonnees, "0612345678901", {}},
      {"email", trouverCoordonnees, "ecrire a jean.dupont@exemple.fr.", {{"email", "j••••••••••@•••••••.fr"}}},
      {"date de naissance", trouverCoordonnees, "date de naissance : 12/03/1985", {{"date_naissance", "••/••/1985"}}},
      {"ne le dans une lettre", trouverCoordonnees, "une lettre du 01.02.2003", {{"date_naissance", "••/••/2003"}}},
      {"date loin du mot", trouverCoordonnees, "nee le" + std::string(41, ' ') + "12/03/1985", {}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name
  // tells which one failed.
  for (const auto& c : cas) EXPECT_EQ(lancer(c.trouver, c.texte), c.attendu) << c.nom;
}

// Where the candidates start and end, for the cases where the span matters.
TEST(Trouveurs, Bornes) {
  // The text goes on after the IBAN with characters that could extend a greedy match, so the end
  // offset is really put to the test.
  std::string s = "iban " + kIban + " bic bnpafrpp 30006";
  auto iban = trouverIBAN(Texte(s));
  ASSERT_EQ(iban.size(), 1u);
  // Offsets are bytes in the text given to the finder, and "iban " takes five of them.
  EXPECT_EQ(iban[0].debut, 5u);
  // The end is exclusive and counts the inner spaces: 5 + 33 = 38, not 5 + 27.
  EXPECT_EQ(iban[0].fin, 5 + kIban.size()) << "fin après le 27e caractère";
  EXPECT_EQ(iban[0].priorite, 0);

  // The first occurrence is standalone because "!" is not a word character, so it is the one
  // reported, and the repetition adds no second candidate.
  auto lex = trouverLexique(Texte("urssaf! urssaf"));
  ASSERT_EQ(lex.size(), 1u);
  EXPECT_EQ(lex[0].debut, 0u);
  EXPECT_EQ(lex[0].fin, 6u);
  // 9 is the value priorite() gives to the types it does not list, the lexicon's among them.
  EXPECT_EQ(lex[0].priorite, 9);
}

// A French telephone number yields nothing but a "telephone" finding, whichever finder runs.
TEST(Trouveurs, TelephoneSeulementTelephone) {
  // One number is spaced and the other dotted, since both separators must lead to the same type.
  auto c = candidats("appeler le 01 23 45 67 89 ou le 06.12.34.56.78");
  // The count is asserted first: with no candidate at all, the loop below would pass without
  // checking anything.
  ASSERT_EQ(c.size(), 2u);
  for (const auto& x : c) EXPECT_EQ(x.typ, "telephone");
}

TEST(Trouveurs, MotifsCompiles) {
  // Every list has the count its data needs.
  EXPECT_EQ(mots(MotsCarte).size(), 14u);
  // These counts are fixed by hand, so adding or removing a word in a list means changing its
  // number here too.
  EXPECT_EQ(mots(MotsRIB).size(), 11u);
  EXPECT_EQ(mots(EntetesRIB).size(), 8u);
  EXPECT_EQ(mots(TermesPaie).size(), 30u);
  EXPECT_EQ(mots(TermesSante).size(), 27u);
  // The length is that of the whole IBAN without spaces, as with the 27 characters of kIban. XK is
  // the last entry of the table, which shows that the search reaches its end, and US is not in it,
  // hence the 0.
  EXPECT_EQ(longueurIBANAttendue("FR"), 27);
  EXPECT_EQ(longueurIBANAttendue("XK"), 20);
  EXPECT_EQ(longueurIBANAttendue("US"), 0);
}

}  // namespace
}  // namespace sorvane::sensitive

namespace sorvane::sensitive {
namespace {

// The searches limited to the landmarks find exactly what one pass over the
// whole text finds, for every pattern, on texts dense in digits, separators,
// letters, "@" and "<".
TEST(Correspondances, CommeUnePasseComplete) {
  // Digits and spaces are repeated to make them more frequent than letters. The last two bytes
  // form one accented letter but are drawn separately, so the texts also contain broken UTF-8,
  // which the searches must get through with the same results.
  const std::string alphabet = "0123456789012345     ..--\t\n+/@<abcdefghijklmnopqrstuvwxyzabpid_,;:'\xc3\xa9";
  // A fixed seed keeps the sequence repeatable from run to run. The arithmetic is unsigned, so its
  // overflow wraps by definition.
  std::uint32_t graine = 12345;
  auto hasard = [&] {
    graine = graine * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very short cycles, so they are dropped before
    // the value is used with a modulo.
    return (graine >> 8) & 0xFFFF;
  };
  // Written by hand so that well-formed values appear for sure, next to near misses such as "a@b"
  // or an IBAN glued to "ab12"; random text alone would seldom form a complete one.
  std::vector<std::string> textes{
      "iban fr76 3000 6000 0112 3456 7890 189 bic bnpafrpp 30006",
      "tel +33 6 12 34 56 78, 0033612345678 ou 06.12.34.56.78; ne le 01/02/1985",
      "p<fradupont<<jean<<<< idfra12345<<<< ab12fr7630006000011234567890189",
      "jean.dupont@exemple.fr, a@b, x@y.z, @@@ .@.fr paie-rh@societe.co.uk",
      "siren 732 829 320 siret 73282932000074 cni 123456789012 1 85 05 2a 006 084 91 12ab34567",
  };
  // Three texts are added per round, so 900 random ones join the five above.
  for (int k = 0; k < 300; ++k) {
    std::string s;
    // From 20 to 419 characters.
    std::size_t n = 20 + hasard() % 400;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[hasard() % alphabet.size()];
    textes.push_back(s);
    // Long digit runs with separators, where the numbers patterns work hardest.
    std::string chiffres;
    // Half of the draws take only the ten digits and the other half the full fifteen characters,
    // so about five characters in six are digits and long runs are common.
    for (std::size_t i = 0; i < n; ++i) chiffres += "0123456789 .-ab"[hasard() % (hasard() % 2 ? 10 : 15)];
    textes.push_back(chiffres);
    // Pieces of dates, telephone numbers, zones and identifiers, where the
    // patterns' alternatives and optional separators have to be tried in order.
    static const char* const pieces[] = {"0", "1", "2", "3", "9", "12", "31", "10", "19", "20", "/", ".", "-",
                                         " ", "+33", "0033", "2a", "2b", "p<", "id", "fr", "ab", "<", "_", "x",
                                         "00000", "4567", "\t", "\n"};
    std::string morceaux;
    // Half as many draws as above, 10 to 209, because a piece can hold several characters.
    for (std::size_t i = 0; i < n / 2; ++i) morceaux += pieces[hasard() % std::size(pieces)];
    textes.push_back(morceaux);
  }
  // Indexed by the value of Motif, so Motif::Date may be at most 12. A pattern added before it
  // needs a larger array.
  std::array<std::size_t, 13> trouvees{};
  // One Texte reused from text to text, as each thread of the detector does.
  Texte t;
  for (const std::string& s : textes) {
    // Anything that lire() failed to reset from the previous text would show up below as a
    // difference.
    t.lire(s);
    for (int m = 0; m <= int(Motif::Date); ++m) {
      // The reference works on the plain string, without the Texte, so an error in the landmarks
      // cannot affect both sides alike.
      auto attendu = correspondancesCompletes(Motif(m), s);
      trouvees[m] += attendu.size();
      // Stops at the first difference, since one faulty pattern could otherwise print hundreds of
      // long texts.
      ASSERT_EQ(correspondances(Motif(m), t), attendu) << "motif " << m << " sur " << s;
    }
  }
  // Two empty results are equal too, so the comparison proves something only for a pattern that
  // matched at least once over all the texts.
  for (int m = 0; m <= int(Motif::Date); ++m) EXPECT_GT(trouvees[m], 0u) << "motif " << m << " jamais exercé";
}

}  // namespace
}  // namespace sorvane::sensitive

namespace sorvane::sensitive {
namespace {

// The one-pass word search gives, for every list, what the plain substring
// searches give: presence anywhere and the first standalone occurrence; and
// the digit runs it notes are those of the plain cut.
TEST(Texte, CommeLesRecherchesSimples) {
  // Chosen to combine into hard cases: "cotisation" followed by "s" builds the longer word, "secu"
  // followed by "rite" hides the shorter one, "_" and digits glue to their neighbours, while the
  // accented letter and "-" leave a term standalone.
  const std::string_view morceaux[] = {"cotisation", "cotisations", "s", " ", "_", "rib", "n\xc2\xb0 de ",
                                       "carte", " de ", "compte", "ald", "b", "ne le", "e", "secu", "rite",
                                       "cb :", "siren", "2", "30006", "12345678901", "net a payer", "\xc3\xa9", "mutuelle", "-"};
  std::uint32_t graine = 7;
  auto hasard = [&](std::uint32_t n) {
    graine = graine * 1103515245u + 12345u;
    // The result lies in 0 to n - 1, so n must not be zero.
    return (graine >> 8) % n;
  };
  for (int essai = 0; essai < 300; ++essai) {
    // Made of 0 to 149 pieces; a draw of zero leaves the text empty, which the search must accept
    // too.
    std::string s;
    // Up to some 700 bytes: the longer texts are scanned as two halves at once.
    for (int k = 0, n = int(hasard(150)); k < n; ++k) s += morceaux[hasard(std::size(morceaux))];
    Texte t(s);
    auto attendues = suitesDeChiffres(s);
    // Asserted before the loop, which indexes both vectors with the same k.
    ASSERT_EQ(t.suites.size(), attendues.size()) << s;
    for (std::size_t k = 0; k < attendues.size(); ++k) {
      EXPECT_EQ(t.suites[k].debut, attendues[k].debut) << s;
      EXPECT_EQ(t.suites[k].fin, attendues[k].fin) << s;
    }
    for (int l = 0; l < NombreDeListes; ++l) {
      auto liste = mots(Liste(l));
      // Presence ignores word boundaries: a term buried in a longer word counts here, though not
      // for premierSeul().
      EXPECT_EQ(t.contient(l), contientUnDe(s, liste)) << s;
      // Counts the distinct terms present, glued or not and however often each occurs. With a list
      // holding both words, the text "cotisations" gives 2, because it also contains "cotisation".
      int differents = 0;
      for (std::size_t i = 0; i < liste.size(); ++i) {
        differents += s.find(liste[i]) != s.npos;
        auto p = positionsTerme(s, liste[i]);
        // -1 says that the term has no standalone occurrence, even if it is present inside another
        // word. In the text "cotisations", that is the answer for "cotisation".
        EXPECT_EQ(t.premierSeul(l, i), p.empty() ? -1 : std::int64_t(p[0])) << liste[i] << " dans " << s;
      }
      EXPECT_EQ(t.combien(l), differents) << s;
    }
  }
}

}  // namespace
}  // namespace sorvane::sensitive
