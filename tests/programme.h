// Runs the built program as a user would, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Three old meeting reports of some 70 kB in `dossier`, dated ten years back: files that
// a qualification sends to the classification service.
inline void ecrireVieuxComptesRendus(const std::filesystem::path& dossier) {
  for (int i = 0; i < 3; ++i) {
    const std::filesystem::path f = dossier / ("compte rendu " + std::to_string(i) + ".txt");
    std::string texte = "Compte rendu de réunion " + std::to_string(i) + "\n";
    while (texte.size() < 70000) texte += "Ligne de texte ordinaire sans rien de particulier. ";
    std::ofstream(f, std::ios::binary) << texte;
    const std::time_t t = std::time(nullptr) - 10L * 365 * 86400;
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
  }
}

// What one run of the program gave.
struct Execution {
  int code = -1;
  std::string sortie;
  std::string erreurs;
};

// Reads a descriptor to its end (EIO ends a terminal whose other side closed).
inline std::string toutLire(int fd) {
  std::string s;
  char tampon[4096];
  for (;;) {
    ssize_t n = ::read(fd, tampon, sizeof tampon);
    if (n > 0) {
      s.append(tampon, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return s;
  }
}

// Runs the program with the arguments; its standard output is a terminal when asked,
// else a pipe; `entree`, when given, is its standard input. The error stream is read
// after the output: the runs here write little.
// `avant` runs in the child just before the program starts (another user, say);
// `fichier` is the program file run, the built one unless given.
inline Execution lancer(const std::vector<std::string>& args, bool terminal = false, const std::string& entree = "",
                        const std::function<void()>& avant = {}, const std::string& fichier = SORVANE_PROGRAMME) {
  std::vector<char*> argv;
  std::string programme = fichier;
  argv.push_back(programme.data());
  std::vector<std::string> copie = args;
  for (auto& a : copie) argv.push_back(a.data());
  argv.push_back(nullptr);

  int err[2], in[2] = {-1, -1};
  if (::pipe(err) != 0) return {};
  if (!entree.empty() && ::pipe(in) != 0) return {};
  int maitre = -1, esclave = -1, sortie[2] = {-1, -1};
  if (terminal) {
    struct termios t {};
    cfmakeraw(&t);  // no translation of line breaks
    if (::openpty(&maitre, &esclave, nullptr, &t, nullptr) != 0) return {};
  } else if (::pipe(sortie) != 0) {
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(terminal ? esclave : sortie[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (in[0] >= 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::close(in[1]);
    }
    if (avant) avant();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  if (in[0] >= 0) {
    ::close(in[0]);
    (void)!::write(in[1], entree.data(), entree.size());  // a few bytes: the pipe holds them
    ::close(in[1]);
  }
  int lecture = terminal ? maitre : sortie[0];
  ::close(terminal ? esclave : sortie[1]);
  Execution e;
  e.sortie = toutLire(lecture);
  e.erreurs = toutLire(err[0]);
  ::close(lecture);
  ::close(err[0]);
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  e.code = WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
  return e;
}

}  // namespace
