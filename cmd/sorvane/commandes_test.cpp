// The dispatch of the first word, the exit codes and streams of each outcome, the
// usage text, the progress line and the count formats.
#include "commandes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>

namespace sorvane::cmd {
namespace {

using Args = std::vector<std::string>;

// Stand-in commands that record how they were called and end as the test asks, then
// the real table.
struct Banc {
  // The streams must stay declared before the context, which binds references to them at
  // construction. The box callback captures only the object's address and reaches the vector
  // declared below when it is called.
  std::ostringstream out, err;
  Contexte c{out, err, false, {}, [this](const std::string& t) { boites.push_back(t); }};
  std::vector<std::string> boites;
  std::vector<std::pair<std::string, Args>> appels;
  Fin reponse;  // what every stand-in command returns
  std::vector<Commande> commandes;

  // The handlers and the box callback hold this object's address, so a bench has to stay where it
  // was built and is neither copied nor moved.
  Banc() {
    // The stand-ins come first, so that they answer in place of the real commands.
    for (std::string_view mot : {"demarrer", "fiche", "scan"}) {
      commandes.push_back({{mot}, [this, mot](Contexte&, std::span<const std::string> a) {
                             appels.emplace_back(std::string(mot), Args(a.begin(), a.end()));
                             // The answer is read when the command runs, so a test can set it
                             // after construction; left alone, it is a success.
                             return reponse;
                           }});
    }
    commandes.insert(commandes.end(), table().begin(), table().end());
  }
  int lancer(const Args& args) { return executer(args, commandes, c); }
};

TEST(Dispatch, PremierMot) {
  const std::string usage(kUsage);
  struct Cas {
    Args args;
    int code;
    std::string commande;  // the stand-in that must run, empty for none
    // The command word itself is not part of what a handler receives.
    Args recu = {};
    std::string out = "", err = "";
  } cas[] = {
      {{}, 0, "demarrer"},
      {{"--sans-navigateur"}, 0, "demarrer", {"--sans-navigateur"}},
      {{"--sans-navigateur", "--connexion"}, 0, "demarrer", {"--sans-navigateur", "--connexion"}},
      {{"demarrer", "--connexion"}, 0, "demarrer", {"--connexion"}},
      {{"fiche", "/srv/a.pdf"}, 0, "fiche", {"/srv/a.pdf"}},
      {{"scan", "--racine", "/srv", "--sans-navigateur"}, 0, "scan", {"--racine", "/srv", "--sans-navigateur"}},
      {{"--index", "a.db"}, 2, "", {}, "", usage},
      {{"--connexion"}, 2, "", {}, "", usage},
      {{"Scan"}, 2, "", {}, "", usage},
      {{"DEMARRER"}, 2, "", {}, "", usage},
      {{""}, 2, "", {}, "", usage},
      {{"aide"}, 0, "", {}, "", usage},
      {{"-h"}, 0, "", {}, "", usage},
      {{"--help", "scan"}, 0, "", {}, "", usage},
      {{"-help"}, 2, "", {}, "", usage},
      {{"-v"}, 0, "", {}, "sorvane 0.1.0\n"},
      {{"version"}, 0, "", {}, "sorvane 0.1.0\n"},
      {{"--version", "x"}, 0, "", {}, "sorvane 0.1.0\n"},
  };
  // A new bench for each case keeps the calls and stream contents of one from leaking into the
  // next.
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Banc b;
    EXPECT_EQ(b.lancer(c.args), c.code);
    if (c.commande.empty()) {
      EXPECT_TRUE(b.appels.empty());
    } else {
      ASSERT_EQ(b.appels.size(), 1u);
      EXPECT_EQ(b.appels[0].first, c.commande);
      EXPECT_EQ(b.appels[0].second, c.recu);
    }
    EXPECT_EQ(b.out.str(), c.out);
    EXPECT_EQ(b.err.str(), c.err);
    EXPECT_TRUE(b.boites.empty());
  }
}

// Runs a failing command and checks that the error line is printed for each word, while the box
// appears only for "demarrer", typed or implied, and for "fiche".
TEST(Dispatch, EchecDUneCommande) {
  struct Cas {
    Args args;
    std::string boite;  // empty: no message box
  } cas[] = {
      {{}, "Sorvane ne s'ouvre pas.\n\nindex introuvable : /x"},
      {{"--sans-navigateur"}, "Sorvane ne s'ouvre pas.\n\nindex introuvable : /x"},
      {{"fiche", "/srv/a.pdf"}, "Sorvane ne s'ouvre pas.\n\nindex introuvable : /x"},
      {{"scan"}, ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Banc b;
    b.reponse = echec("index introuvable : /x");
    EXPECT_EQ(b.lancer(c.args), 1);
    EXPECT_EQ(b.err.str(), "erreur : index introuvable : /x\n");
    EXPECT_EQ(b.out.str(), "");
    EXPECT_EQ(b.boites, c.boite.empty() ? Args{} : Args{c.boite});
  }

  // Without a message box the failure still reaches the error stream.
  Banc b;
  // An empty std::function throws when called, so this holds the dispatcher to testing it first.
  b.c.boite = nullptr;
  b.reponse = echec("refus");
  EXPECT_EQ(b.lancer({}), 1);
  EXPECT_EQ(b.err.str(), "erreur : refus\n");

  // An exit code of the command's own is passed on and nothing more is printed.
  for (int code : {0, 2}) {
    // "fiche" is used because an ordinary error there would open a box, which makes the empty list
    // of boxes meaningful.
    Banc a;
    a.reponse = std::unexpected(Arret{code});
    EXPECT_EQ(a.lancer({"fiche"}), code);
    EXPECT_EQ(a.err.str(), "");
    EXPECT_TRUE(a.boites.empty());
  }
}

// A busy index error is shown as the index-busy error, once an index was opened.
TEST(Dispatch, IndexOccupeTraduit) {
  // The process number keeps parallel runs from sharing a path. The test itself creates no index
  // there.
  const auto dossier = std::string(::testing::TempDir()) + "occupe-" + std::to_string(::getpid());
  for (bool ouvert : {false, true}) {
    Banc b;
    if (ouvert) b.c.cheminIndex = dossier + ".db";
    // 5 is SQLite's busy code. With no path recorded the original message passes through; with
    // one, the translated message replaces it.
    b.reponse = std::unexpected(Echec(Erreur::sqlite(5, "database is locked")));
    EXPECT_EQ(b.lancer({"scan"}), 1);
    EXPECT_EQ(b.err.str(), ouvert ? "erreur : une autre opération écrit dans l'index : attendez qu'elle se termine\n"
                                  : "erreur : database is locked\n");
  }
}

// A command that reads its flags ends the process with the parser's code.
TEST(Dispatch, DrapeauxDUneCommande) {
  // Passes real flag parsing through the dispatcher, with a command added to the bench that copies
  // its flag out only once the parsing has succeeded.
  Banc b;
  std::string racine;
  b.commandes.push_back({{"lister"}, [&](Contexte& c, std::span<const std::string> a) -> Fin {
                           Drapeaux d("lister");
                           std::string& r = d.texte("racine", "", "racine du partage à inventorier");
                           auto pos = d.analyser(a, c.erreurs);
                           if (!pos) return std::unexpected(pos.error());
                           // An empty copy later proves that the handler stopped at the parsing
                           // error, even though "--racine /srv" had been read before "-h".
                           racine = r;
                           return {};
                         }});
  const std::string usage = "Usage of lister:\n  -racine string\n    \tracine du partage à inventorier\n";
  EXPECT_EQ(b.lancer({"lister", "--racine"}), 2);
  EXPECT_EQ(b.err.str(), "flag needs an argument: -racine\n" + usage);
  // Emptied between runs, so that each comparison sees the output of a single run.
  b.err.str("");
  EXPECT_EQ(b.lancer({"lister", "--racine", "/srv", "-h"}), 0);
  EXPECT_EQ(b.err.str(), usage);
  EXPECT_EQ(racine, "");  // the command did not run
  b.err.str("");
  // Parsing stops at the first word that is not a flag: after "reste", "-h" is an ordinary
  // argument, so no usage is printed and the command runs.
  EXPECT_EQ(b.lancer({"lister", "--racine", "/srv", "reste", "-h"}), 0);
  EXPECT_EQ(b.err.str(), "");
  EXPECT_EQ(racine, "/srv");
}

TEST(Table, UnMotNeNommeQuUneCommande) {
  // A word listed twice would make insert report false; the later entry could never be reached by
  // that word, since the dispatcher takes the first match.
  std::set<std::string_view> vus;
  for (const Commande& c : table())
    for (std::string_view mot : c.mots) EXPECT_TRUE(vus.insert(mot).second) << mot;
  for (std::string_view mot : {"aide", "-h", "--help", "version", "-v", "--version"}) EXPECT_TRUE(vus.count(mot)) << mot;
}

TEST(Usage, VingtHuitLignesAlignees) {
  std::vector<std::string> lignes;
  std::string_view u = kUsage;
  // The loop below relies on this final line break: without it, find would return npos, and npos +
  // 1 wraps to 0, which would start the split again without end.
  ASSERT_TRUE(u.ends_with('\n'));
  for (std::size_t debut = 0, fin; debut < u.size(); debut = fin + 1) {
    fin = u.find('\n', debut);
    lignes.emplace_back(u.substr(debut, fin - debut));
  }
  ASSERT_EQ(lignes.size(), 28u);
  EXPECT_EQ(lignes[0], "sorvane 0.1.0 — archivage qualifié d'un serveur de fichiers");
  EXPECT_EQ(lignes[1], "");
  EXPECT_EQ(lignes[23], "");
  EXPECT_EQ(lignes[27], "La clé Dov peut aussi venir de la variable d'environnement SORVANE_DOV_CLE.");
  // Descriptions in the fortieth column.
  EXPECT_EQ(lignes[2], "  sorvane" + std::string(30, ' ') + "premier lancement : l'assistant ; ensuite, la console");
  // Positions are counted in bytes, which equal columns here because the first 39 characters are
  // ASCII; an accented letter takes two bytes in UTF-8 and would shift the rest.
  EXPECT_EQ(lignes[3].substr(0, 39), "  sorvane demarrer  [--connexion]      ");
  EXPECT_TRUE(lignes[3].substr(39).starts_with("la même chose"));
  EXPECT_EQ(lignes[21], std::string(39, ' ') + "la console pour les postes du réseau, en HTTPS (Windows)");
  EXPECT_EQ(lignes[25], "range sa configuration et son index dans %ProgramData%\\Sorvane (~/.sorvane hors Windows),");
}

TEST(Avancement, SeulementSurUnTerminal) {
  for (bool terminal : {false, true}) {
    std::ostringstream out, err;
    Contexte c{out, err, terminal, {}, {}};
    avancement(c, "  {}", "1,5 Mo · 3 dossiers");
    avancement(c, "  {} / {}", nombre(1200), nombre(3000));
    finAvancement(c);
    // Each progress line begins with a carriage return and ends with a blank, and the single line
    // break comes from finAvancement. Off a terminal all three calls write nothing.
    EXPECT_EQ(out.str(), terminal ? "\r  1,5 Mo · 3 dossiers \r  1 200 / 3 000 \n" : "");
    EXPECT_EQ(err.str(), "");
  }
}

// Goes through the kinds of descriptor one by one: regular file, pipe, null device, invalid
// number, then a real terminal made from a pseudo-terminal pair.
TEST(Terminal, FichierTubeEtConsole) {
  char modele[] = "/tmp/sorvane-terminal-XXXXXX";
  int f = mkstemp(modele);
  ASSERT_GE(f, 0);
  // The name is removed at once while the descriptor stays usable, so the file disappears when it
  // is closed, even if a check fails.
  unlink(modele);
  EXPECT_FALSE(estTerminal(f));
  close(f);

  int tube[2];
  ASSERT_EQ(pipe(tube), 0);
  EXPECT_FALSE(estTerminal(tube[1]));
  close(tube[0]);
  close(tube[1]);

  int nul = open("/dev/null", O_WRONLY);
  ASSERT_GE(nul, 0);
  EXPECT_FALSE(estTerminal(nul));  // a character device, but no console
  close(nul);
  EXPECT_FALSE(estTerminal(-1));

  // O_NOCTTY keeps the test process from taking the new terminal as its controlling one.
  int maitre = posix_openpt(O_RDWR | O_NOCTTY);
  // The slave side can be opened only after grantpt and unlockpt succeed. A system without
  // pseudo-terminals skips this last part instead of failing.
  if (maitre < 0 || grantpt(maitre) != 0 || unlockpt(maitre) != 0) {
    if (maitre >= 0) close(maitre);
    GTEST_SKIP() << "pas de pseudo-terminal ici";
  }
  int esclave = open(ptsname(maitre), O_RDWR | O_NOCTTY);
  ASSERT_GE(esclave, 0);
  EXPECT_TRUE(estTerminal(esclave));
  close(esclave);
  close(maitre);
}

// 999 and 1000 frame the first separator, and 1000000 checks that groups of zeros keep their three
// digits. Zero takes no "s", as in French.
TEST(Comptes, NombreEtPluriel) {
  struct { std::int64_t n; std::string_view texte; } cas[] = {
      {0, "0"}, {999, "999"}, {1000, "1 000"}, {1234567, "1 234 567"}, {1000000, "1 000 000"},
  };
  for (auto& c : cas) EXPECT_EQ(nombre(c.n), c.texte);
  EXPECT_EQ(pluriel(0), "");
  EXPECT_EQ(pluriel(1), "");
  EXPECT_EQ(pluriel(2), "s");
  EXPECT_EQ(pluriel(1000), "s");
}

}  // namespace
}  // namespace sorvane::cmd
