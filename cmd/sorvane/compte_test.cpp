// The "compte" command run as a person runs it: the password from a redirected
// input or asked twice without echo on a terminal, the messages and exit codes,
// and what each operation leaves in the index (accounts, sessions, journal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "compte.h"
#include "store/store.h"

// Runs the built program as a child process, compares its exit code and texts with what is
// expected, then opens the index it left to check accounts, sessions and journal. Each test has
// its own folder, and the child's environment points its configuration there. lancer feeds a file
// as standard input and waits for the end, while the terminal test pairs demarrer and attendre
// itself because it must type while the child runs. pid_ holds a single child, so a started one
// must be waited for before the next start.
extern char** environ;

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;

// code stays at -1 when the child could not be started or did not exit normally, a value no exit
// status can take.
struct Issue {
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing output looks the same as a
// silent command.
std::string lireTout(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

class Compte : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test name keep tests run in parallel apart; the folder is still
    // emptied first, as a process number can come back after an aborted run.
    dossier_ = fs::temp_directory_path() / ("compte-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dossier_);
    fs::create_directories(dossier_);
    index_ = (dossier_ / "X.db").string();
  }
  void TearDown() override { fs::remove_all(dossier_); }

  // An inherited SORVANE_CONFIG is dropped before the test's own is added, since with two entries
  // the one the child reads would be uncertain. The "config" folder it names does not exist unless
  // a test creates it.
  std::vector<std::string> environnement() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("SORVANE_CONFIG=")) env.emplace_back(*e);
    env.push_back("SORVANE_CONFIG=" + (dossier_ / "config").string());
    return env;
  }

  // Runs "sorvane compte ..." to its end with `entree` as its standard input (a file).
  Issue lancer(std::vector<std::string> args, const std::string& entree = "") {
    // The three files are reused by each run in a test. The input stream closes at the end of its
    // block, so its bytes are on file before the child opens it.
    const fs::path in = dossier_ / "in", out = dossier_ / "out", err = dossier_ / "err";
    { std::ofstream(in, std::ios::binary) << entree; }
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_addopen(&a, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&a, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Issue r;
    if (demarrer(std::move(args), &a)) r.code = attendre();
    posix_spawn_file_actions_destroy(&a);
    r.out = lireTout(out);
    r.err = lireTout(err);
    return r;
  }

  // Starts "sorvane compte ..." with the streams the actions give.
  bool demarrer(std::vector<std::string> args, posix_spawn_file_actions_t* actions) {
    // argv will hold pointers into these strings, so the insertion comes first and args must not
    // change until posix_spawn returns.
    args.insert(args.begin(), {SORVANE_PROGRAMME, "compte"});
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    auto env = environnement();
    std::vector<char*> envp;
    for (auto& x : env) envp.push_back(x.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, SORVANE_PROGRAMME, actions, nullptr, argv.data(), envp.data()) != 0) return false;
    pid_ = pid;
    return true;
  }

  int attendre() {
    int statut = 0;
    // A child killed by a signal gives -1 like a failed wait, so a crash cannot pass for one of
    // the expected codes.
    if (waitpid(pid_, &statut, 0) == pid_ && WIFEXITED(statut)) return WEXITSTATUS(statut);
    return -1;
  }

  // Opens the file anew at each call, so what is read comes from the index on disk. Gives null,
  // with a test failure recorded, when it does not open.
  std::unique_ptr<store::Store> index() {
    auto s = store::Ouvrir(index_);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }

  fs::path dossier_;
  std::string index_;
  pid_t pid_ = -1;
};

TEST_F(Compte, AddingFromARedirectedInput) {
  struct Cas {
    std::vector<std::string> args;
    std::string entree;
    int code;
    std::string out, err;
  } cas[] = {
      {{"ajouter", "a@b.fr", "--role", "admin", "--index", index_}, "", 1, "",
       "erreur : mot de passe attendu sur l'entrée standard\n"},
      {{"ajouter", "a@b.fr", "--role", "admin", "--index", index_}, "\n", 1, "",
       "erreur : mot de passe : 12 caractères au moins\n"},
      {{"ajouter", "a@b.fr", "--role", "admin", "--index", index_}, "xa-Secret-1234\n", 1, "",
       "erreur : mot de passe : sans le nom du compte\n"},
      {{"ajouter", "a@b.fr", "--index", index_}, "Secret-123456\n", 1, "",
       "erreur : indiquez --role (admin, direction, paie, comptabilite, dsi, lecture)\n"},
      {{"ajouter", "a@b", "--role", "admin", "--index", index_}, "Secret-123456\n", 1, "",
       "erreur : adresse e-mail invalide\n"},
      {{"ajouter", "a@b.fr", "--role", "chef", "--index", index_}, "Secret-123456\n", 1, "",
       "erreur : rôle inconnu \"chef\" (connus : admin, direction, paie, comptabilite, dsi, lecture)\n"},
      {{"ajouter", "a@b.fr", "--role", "admin", "--index", index_}, "Secret-123456\r\nreste", 0,
       "Compte a@b.fr créé, rôle Admin.\n"
       "C'est le premier compte : la console demande désormais à chacun de se connecter.\n",
       ""},
      {{"ajouter", "Paul", "--nom", "Paul", "--role", "DSI", "--index", index_}, "Bonjour-Secret-1", 0,
       "Compte Paul créé, rôle DSI.\n", ""},
      {{"ajouter", "paul", "--nom", "paul", "--role", "dsi", "--index", index_}, "Bonjour-Secret-1\n", 1, "",
       "erreur : un compte \"paul\" existe déjà\n"},
      {{"supprimer", "a@b.fr", "--index", index_}, "", 1, "",
       "erreur : c'est le dernier compte admin : créez-en un autre avant\n"},
      {{"supprimer", "--index", index_, "--email", "personne@b.fr"}, "", 1, "",
       "erreur : aucun compte \"personne@b.fr\"\n"},
  };
  for (const auto& c : cas) {
    auto r = lancer(c.args, c.entree);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << c.entree;
    EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.entree;
    EXPECT_EQ(r.err, c.err) << c.args[1] << " " << c.entree;
  }
  auto s = index();
  auto a = s->CompteParEmail("a@b.fr");
  // The first test is for a failed read, the second for an account that does not exist.
  ASSERT_TRUE(a && *a);
  // Without --nom, the address serves as the name too.
  EXPECT_EQ((*a)->Nom, "a@b.fr");
  // The input was "Secret-123456\r\nreste": the password stops before the carriage return, and the
  // rest is ignored.
  EXPECT_TRUE(comptes::Verifier((*a)->Hash, "Secret-123456"));
  auto p = s->CompteParNom("Paul");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Role, "dsi");
  EXPECT_EQ((*p)->Email, "");
  auto j = s->Journal(10);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ((*j)[1].Quoi, "compte");
  EXPECT_EQ((*j)[1].Qui, "ligne de commande");
  EXPECT_EQ((*j)[1].Detail, "Compte a@b.fr créé, rôle Admin.");
  const std::string hash = (*a)->Hash;
  // "Secret" occurs in both accepted passwords, so this one search finds either of them in the
  // journal.
  for (const auto& e : *j) EXPECT_EQ(e.Detail.find("Secret"), std::string::npos);

  // A first account without admin role warns; lister shows the columns.
  index_ = (dossier_ / "Y.db").string();
  auto r = lancer({"ajouter", "l@b.fr", "--role", "LECTURE", "--index", index_}, "Secret-123456\n");
  EXPECT_EQ(r.out,
            "Compte l@b.fr créé, rôle Lecture.\n"
            "C'est le premier compte : la console demande désormais à chacun de se connecter.\n"
            "⚠ Aucun compte admin : personne ne pourra gérer les comptes depuis la console.\n");
  // Notes a connection for the single account of Y.db, so that lister has a last connection to
  // show.
  ASSERT_TRUE(index()->NoterConnexion(1));
  r = lancer({"lister", "--index", index_}, "");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("l@b.fr" + std::string(24, ' ') + " l@b.fr" + std::string(28, ' ') + " lecture" +
                                std::string(6, ' ') + " dernière connexion "))
      << r.out;
  r = lancer({"lister", "--index", (dossier_ / "Z.db").string()}, "");
  EXPECT_EQ(r.out, "Aucun compte : la console garde son mot de passe unique.\n");
}

TEST_F(Compte, ArgumentsOperationsAndSessions) {
  auto r = lancer({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "erreur : sorvane compte ajouter|lister|supprimer|mot-de-passe|adresse [<adresse>] [--index] [--email] "
            "[--nom] [--role]\n");
  r = lancer({"-h", "--index", index_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "erreur : opération inconnue \"-h\" : ajouter, lister, supprimer, mot-de-passe, adresse\n");
  EXPECT_TRUE(fs::exists(index_));  // opened before the word was refused
  // Asking for help succeeds and opens no account; its text goes to the error stream. No
  // configuration exists here, hence the plain "sorvane.db" default.
  r = lancer({"ajouter", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("Usage of compte ajouter:"), std::string::npos);
  EXPECT_NE(r.err.find("(default \"sorvane.db\")"), std::string::npos);
  // A flag that does not parse exits with 2, where a refused operation exits with 1.
  EXPECT_EQ(lancer({"lister", "--inconnu"}).code, 2);

  {
    auto s = index();
    auto claire = s->AjouterCompteEmail("claire@b.fr", "Claire", "admin", "h", "");
    ASSERT_TRUE(claire);
    // A second admin, without whom deleting Claire at the end would be refused as removing the
    // last one.
    ASSERT_TRUE(s->AjouterCompte("Paul", "admin", "h"));
    comptes::Session se;
    se.CompteID = claire->ID;
    // Stamped with the current time, so that age cannot explain the session's absence later.
    se.Debut = se.Vu = std::time(nullptr);
    ASSERT_TRUE(s->EcrireSession("k1", se));
    ASSERT_TRUE(s->EcrireSession("k2", se));
  }
  r = lancer({"mot-de-passe", "Claire", "--index", index_}, "Nouveau-Secret-1\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Mot de passe de Claire changé. Ses sessions sont fermées.\n");
  {
    auto s = index();
    EXPECT_TRUE(comptes::Verifier((*s->CompteParNom("Claire"))->Hash, "Nouveau-Secret-1"));
    // The star unwraps a successful read; what is false is the session inside, so a failed read is
    // not taken for a closed session.
    EXPECT_FALSE(*s->LireSession("k1"));
    auto j = s->Journal(1);
    ASSERT_EQ(j->size(), 1u);
    EXPECT_EQ((*j)[0].Quoi, "mot_de_passe");
    EXPECT_EQ((*j)[0].Qui, "Claire");
    EXPECT_EQ((*j)[0].Detail, "par la ligne de commande");
    comptes::Session se;
    se.CompteID = (*s->CompteParNom("Claire"))->ID;
    se.Debut = se.Vu = std::time(nullptr);
    // The password change closed the earlier sessions; this new one shows that changing the
    // address closes them as well.
    ASSERT_TRUE(s->EcrireSession("k3", se));
  }
  r = lancer({"mot-de-passe", "personne", "--index", index_}, "Nouveau-Secret-1\n");
  EXPECT_EQ(r.err, "erreur : aucun compte \"personne\"\n");

  r = lancer({"adresse", "--nom", "Claire", "--email", " Claire.M@B.fr", "--index", index_});
  EXPECT_EQ(r.err, "erreur : aucun compte \"Claire.M@B.fr\"\n");  // --email designates first
  r = lancer({"adresse", "Claire", "--email", " Claire.M@B.fr", "--index", index_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Compte Claire : adresse claire.m@b.fr.\n");
  EXPECT_FALSE(*index()->LireSession("k3"));

  r = lancer({"supprimer", "--email", "claire.m@b.fr", "--index", index_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Compte Claire supprimé. Une console déjà lancée le déconnecte à sa prochaine demande.\n");
  auto j = index()->Journal(2);
  EXPECT_EQ((*j)[0].Detail, "Compte Claire supprimé.");
  EXPECT_EQ((*j)[1].Detail, "Compte Claire : adresse claire.m@b.fr.");
}

TEST_F(Compte, DefaultIndexFromTheInstalledConfiguration) {
  // Creates the folder SORVANE_CONFIG names, with a file holding just the index path; the help
  // text is enough to see that default used.
  fs::create_directories(dossier_ / "config");
  { std::ofstream(dossier_ / "config" / "sorvane.json") << "{\"index\": \"" << index_ << "\"}"; }
  auto r = lancer({"ajouter", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("(default \"" + index_ + "\")"), std::string::npos) << r.err;
}

// Reads what the terminal shows until `attendu` appears (or 20 s pass).
std::string lireJusqua(int maitre, std::string& vu, std::string_view attendu) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // vu keeps everything read since the start, so text that arrived along with an earlier prompt
  // still counts.
  while (vu.find(attendu) == std::string::npos && std::chrono::steady_clock::now() < fin) {
    pollfd p{maitre, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at its deadline even when the terminal stays
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char t[256];
    const ssize_t n = read(maitre, t, sizeof t);
    // Reading the master side fails once the child has closed its side, which ends the wait early.
    if (n <= 0) break;
    vu.append(t, static_cast<std::size_t>(n));
  }
  return vu;
}

TEST_F(Compte, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
  // The first row must create nothing, since the second adds the same account to the same index.
  struct Cas {
    std::string premiere, seconde;
    int code;
    std::string sortie;
  } cas[] = {
      {"Secret-123456", "Secret-654321", 1, "erreur : les deux saisies diffèrent"},
      {"Secret-123456", "Secret-123456", 0, "Compte a@b.fr créé, rôle Admin."},
  };
  for (const auto& c : cas) {
    // O_NOCTTY keeps this terminal from becoming the test process's own controlling terminal. The
    // slave side can be opened only after grantpt and unlockpt.
    const int maitre = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(maitre, 0);
    ASSERT_EQ(grantpt(maitre), 0);
    ASSERT_EQ(unlockpt(maitre), 0);
    const std::string esclave = ptsname(maitre);
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_addopen(&a, 0, esclave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&a, 1, esclave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&a, 2, esclave.c_str(), O_RDWR | O_NOCTTY, 0);
    ASSERT_TRUE(demarrer({"ajouter", "a@b.fr", "--role", "admin", "--index", index_}, &a));
    posix_spawn_file_actions_destroy(&a);
    std::string vu;
    // Typing waits for the prompt: characters sent while echo is still on would appear in vu and
    // fail the last check.
    lireJusqua(maitre, vu, "Mot de passe : ");
    ASSERT_EQ(write(maitre, (c.premiere + "\n").data(), c.premiere.size() + 1), static_cast<ssize_t>(c.premiere.size() + 1));
    lireJusqua(maitre, vu, "Encore une fois : ");
    ASSERT_EQ(write(maitre, (c.seconde + "\n").data(), c.seconde.size() + 1), static_cast<ssize_t>(c.seconde.size() + 1));
    lireJusqua(maitre, vu, c.sortie);
    EXPECT_EQ(attendre(), c.code);
    close(maitre);
    EXPECT_NE(vu.find(c.sortie), std::string::npos) << vu;
    EXPECT_EQ(vu.find("Secret"), std::string::npos) << vu;  // never echoed
  }
}

}  // namespace
}  // namespace sorvane::cmd
