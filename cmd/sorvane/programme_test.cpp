// The built program run as a person runs it: exit codes and what lands on each stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "commandes.h"

// Spawns the built program as a child process, waits for it, then compares its exit code and
// captured output with what is expected. One helper does the spawning and returns the three
// results in a small struct. Runs share no files, since each gets its own temporary directory. The
// environment declared here is handed to the child unchanged, so variables set around the test run
// reach the program too.
extern char** environ;

namespace sorvane::cmd {
namespace {

struct Issue {
  // Stays at -1 when the directory cannot be made, the spawn fails or a signal ends the child; an
  // exit status lies between 0 and 255, so the two cannot be confused.
  int code = -1;
  std::string out, err;
};

// The whole content of a file.
std::string lireTout(const std::string& chemin) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream f(chemin, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// Runs the program with the arguments, both streams sent to files.
Issue lancer(const std::vector<std::string>& args) {
  // mkdtemp rewrites the six X in place, so this must be a writable array, and the returned
  // pointer refers to it.
  char modele[] = "/tmp/sorvane-programme-XXXXXX";
  const char* dossier = mkdtemp(modele);
  if (dossier == nullptr) return {};
  const std::string out = std::string(dossier) + "/out", err = std::string(dossier) + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the program's own path. The pointers below aim into these strings, so the vector
  // must not change once they are taken.
  std::vector<std::string> tous{SORVANE_PROGRAMME};
  tous.insert(tous.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : tous) argv.push_back(a.data());
  argv.push_back(nullptr);
  Issue r;
  pid_t pid;
  if (posix_spawn(&pid, SORVANE_PROGRAMME, &actions, nullptr, argv.data(), environ) == 0) {
    int statut = 0;
    // The wait comes before the files are read, so that all the child wrote is in them.
    if (waitpid(pid, &statut, 0) == pid && WIFEXITED(statut)) r.code = WEXITSTATUS(statut);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = lireTout(out);
  r.err = lireTout(err);
  // rmdir takes an empty directory, so both files go first.
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dossier);
  return r;
}

TEST(Programme, CodesDeSortieEtFlux) {
  const std::string usage(kUsage);
  // The usage goes to the error stream whether asked for (exit 0) or provoked by an unknown word
  // (exit 2). "Scan" shows that command names are case-sensitive.
  struct Cas {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cas[] = {
      {{"-v"}, 0, "sorvane 0.1.0\n", ""},
      {{"version"}, 0, "sorvane 0.1.0\n", ""},
      {{"--version"}, 0, "sorvane 0.1.0\n", ""},
      {{"aide"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"Scan"}, 2, "", usage},
      {{"--index", "sorvane.db"}, 2, "", usage},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Issue r = lancer(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The local personal-data filter on a file, and without any file.
TEST(Programme, Sensible) {
  const std::string chemin = std::string(::testing::TempDir()) + "sensible-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(chemin) << "IBAN FR76 3000 6000 0112 3456 7890 189\n";
  Issue r = lancer({"sensible", chemin});
  unlink(chemin.c_str());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("DONNÉE PERSONNELLE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(iban)"), std::string::npos) << r.out;
  // The mask keeps the first group and the last four digits: the number ends in 7890 189, hence
  // 0189.
  EXPECT_NE(r.out.find("FR76 •••• •••• 0189"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("0112 3456"), std::string::npos) << r.out;

  // A PDF holding the same number, read through its page text.
  Issue pdf = lancer({"sensible", std::string(SORVANE_SOURCE) + "/internal/extract/testdata/pdf/cairo.pdf"});
  EXPECT_EQ(pdf.code, 0) << pdf.err;
  EXPECT_NE(pdf.out.find("DONNÉE PERSONNELLE"), std::string::npos) << pdf.out;
  EXPECT_NE(pdf.out.find("(iban)"), std::string::npos) << pdf.out;

  Issue vide = lancer({"sensible"});
  // A known command that fails exits with 1, unlike the 2 of a usage error.
  EXPECT_EQ(vide.code, 1);
  EXPECT_EQ(vide.err, "erreur : donne au moins un fichier\n");
  EXPECT_EQ(vide.out, "");
}

}  // namespace
}  // namespace sorvane::cmd
