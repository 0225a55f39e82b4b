// Programs started without a shell and reaped by a thread: the browser opener
// through a fake xdg-open first on PATH, and the detached start.
#include "plateforme/processus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace sorvane::plateforme {
namespace {

namespace fs = std::filesystem;

std::string lireTout(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

bool attendreFichier(const fs::path& p) {
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(p);
}

class Processus : public testing::Test {
 protected:
  void SetUp() override {
    dossier_ = fs::temp_directory_path() / ("plateforme-processus-" + std::to_string(::getpid()));
    fs::remove_all(dossier_);
    fs::create_directories(dossier_ / "bin");
    const char* p = std::getenv("PATH");
    path_ = p ? p : "";
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    fs::remove_all(dossier_);
  }
  // An executable script in the fake bin folder, which goes first on PATH (alone with `seul`).
  void script(const std::string& nom, const std::string& corps, bool seul = false) {
    { std::ofstream(dossier_ / "bin" / nom) << "#!/bin/sh\n" << corps; }
    fs::permissions(dossier_ / "bin" / nom, fs::perms::owner_all);
    ::setenv("PATH", ((dossier_ / "bin").string() + (seul ? "" : ":/usr/bin:/bin")).c_str(), 1);
  }
  fs::path dossier_;
  std::string path_;
};

TEST_F(Processus, BrowserGetsTheAddressAsItsOnlyArgumentAndIsNotWaitedFor) {
  const fs::path trace = dossier_ / "arguments";
  // Waits, then writes each argument followed by a NUL byte.
  script("xdg-open", "sleep 1\nprintf '%s\\0' \"$@\" > " + trace.string() + ".tmp\nmv " + trace.string() +
                         ".tmp " + trace.string() + "\n");
  const std::string adresse = "http://127.0.0.1:8099/a;b c$(id)`id` 'x' \"y\" \\z|&*";
  std::promise<void> fini;
  auto apres = fini.get_future();
  const auto debut = std::chrono::steady_clock::now();
  ASSERT_TRUE(OuvrirNavigateur(adresse, [&fini] { fini.set_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(trace));  // still sleeping
  ASSERT_EQ(apres.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(lireTout(trace), adresse + std::string(1, '\0'));
}

TEST_F(Processus, BrowserRefusals) {
  script("autre", "exit 0\n", true);  // PATH now holds no xdg-open
  auto absent = OuvrirNavigateur("http://127.0.0.1:8099/");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().numeroSysteme(), ENOENT);
  EXPECT_NE(absent.error().message().find("lancement de xdg-open"), std::string::npos);
  script("xdg-open", "exit 0\n");
  EXPECT_FALSE(OuvrirNavigateur("--help"));
  EXPECT_FALSE(OuvrirNavigateur(""));
  EXPECT_FALSE(OuvrirNavigateur(std::string("http://a/\0b", 11)));
}

TEST_F(Processus, DetachedProgramHasItsOwnSessionNullStreamsAndIsReaped) {
  // A descriptor this process leaves inheritable must not reach the program.
  const int fuite = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(fuite, 3);
  const fs::path trace = dossier_ / "etat";
  const std::string corps = "s=$(cat /proc/$$/stat); f=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                            "[ -e /proc/$$/fd/" + std::to_string(fuite) + " ] && f=\"$f fuite\"; "
                            "printf '%s\\n%s\\n' \"$s\" \"$f\" > " + trace.string() + ".tmp; mv " + trace.string() +
                            ".tmp " + trace.string();
  std::promise<void> fini;
  auto apres = fini.get_future();
  auto pid = Lancer("/bin/sh", "sh", {"-c", corps}, {.detache = true, .variables = {}, .apres = [&fini] { fini.set_value(); }});
  ::close(fuite);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(apres.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(attendreFichier(trace));
  std::istringstream etat(lireTout(trace));
  std::string stat, nul0, nul1, nul2, reste;
  std::getline(etat, stat);
  etat >> nul0 >> nul1 >> nul2 >> reste;
  // Fields after the command name: state, parent, process group, session.
  std::istringstream champs(stat.substr(stat.rfind(')') + 2));
  char etatProc;
  long parent, groupe, session;
  champs >> etatProc >> parent >> groupe >> session;
  EXPECT_EQ(session, *pid);
  EXPECT_EQ(groupe, *pid);
  EXPECT_EQ(nul0, "/dev/null");
  EXPECT_EQ(nul1, "/dev/null");
  EXPECT_EQ(nul2, "/dev/null");
  EXPECT_EQ(reste, "");
  // The reaping thread took its exit status: nothing is left to wait for.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto absent = Lancer((dossier_ / "absent").string(), "absent", {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().numeroSysteme(), ENOENT);
}

// Variables handed to the program replace the inherited ones of the same name;
// the others are inherited as they are.
TEST_F(Processus, VariablesGivenReachTheProgramOverTheInheritedOnes) {
  ::setenv("SORVANE_ESSAI_HERITE", "hérité", 1);
  ::setenv("SORVANE_ESSAI_SECRET", "ancien", 1);
  const fs::path trace = dossier_ / "variables";
  const std::string corps = "printf '%s|%s' \"$SORVANE_ESSAI_HERITE\" \"$SORVANE_ESSAI_SECRET\" > " +
                            trace.string() + ".tmp; mv " + trace.string() + ".tmp " + trace.string();
  std::promise<void> fini;
  auto apres = fini.get_future();
  auto pid = Lancer("/bin/sh", "sh", {"-c", corps},
                    {.detache = true, .variables = {"SORVANE_ESSAI_SECRET=nouveau=1"},
                     .apres = [&fini] { fini.set_value(); }});
  ::unsetenv("SORVANE_ESSAI_HERITE");
  ::unsetenv("SORVANE_ESSAI_SECRET");
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(apres.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(attendreFichier(trace));
  EXPECT_EQ(lireTout(trace), "hérité|nouveau=1");
}

}  // namespace
}  // namespace sorvane::plateforme
