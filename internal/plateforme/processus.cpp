/*
 * Starts programs through posix_spawn and leaves each to a detached thread that waits for its end.
 * Lancer checks the strings, builds argv and the environment, spawns, then hands the pid and
 * `apres` to that thread; OuvrirNavigateur is a thin caller of it.
 */
#include "plateforme/processus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "plateforme/plateforme.h"

extern char** environ;

namespace sorvane::plateforme {

Resultat<pid_t> Lancer(const std::string& programme, const std::string& argv0, const std::vector<std::string>& args,
                       Lancement l) {
  if (auto r = VerifierChemin(programme); !r) return std::unexpected(r.error());
  for (const auto& a : args)
    if (auto r = VerifierChemin(a); !r) return echec("lancement de " + programme, r.error());
  // `tous` owns the strings that argv points into, so it is complete before the first pointer is
  // taken and must outlive the spawn.
  std::vector<std::string> tous{argv0};
  tous.insert(tous.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : tous) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The inherited environment less the names given, then the entries given.
  auto nom = [](std::string_view entree) { return entree.substr(0, entree.find('=')); };
  std::vector<char*> envp;
  for (char** v = environ; *v != nullptr; ++v) {
    bool remplacee = false;
    // Names are compared up to the first "=", so "A=x=1" replaces an inherited "A=y" but not
    // "AB=y".
    for (const auto& n : l.variables) remplacee = remplacee || nom(n) == nom(*v);
    if (!remplacee) envp.push_back(*v);
  }
  // These pointers reach into `l.variables`, which must stay untouched until the spawn has
  // returned.
  for (auto& n : l.variables) envp.push_back(n.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributs;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributs);
  if (l.detache) {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETSID);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  // Only posix_spawnp searches PATH, and it uses this process's PATH, not one given in
  // `variables`.
  const int e = programme.find('/') == std::string::npos
                    ? ::posix_spawnp(&pid, programme.c_str(), &actions, &attributs, argv.data(), envp.data())
                    : ::posix_spawn(&pid, programme.c_str(), &actions, &attributs, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributs);
  // posix_spawn returns its error number instead of setting errno.
  if (e != 0) return echecSysteme(e, "lancement de " + programme);

  std::thread([pid, apres = std::move(l.apres)] {
    // An exception from `apres` leaving the thread would terminate the whole process.
    try {
      int statut = 0;
      while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
      }
      if (apres) apres();
    } catch (...) {
    }
  }).detach();
  return pid;
}

Resultat<void> OuvrirNavigateur(const std::string& adresse, std::function<void()> apres) {
  // An address read as an option would change what xdg-open does.
  if (adresse.empty() || adresse[0] == '-') return echec("adresse à ouvrir invalide : " + adresse);
  // `apres` runs on the reaping thread, so what it captures must still be alive then.
  auto r = Lancer("xdg-open", "xdg-open", {adresse}, {.detache = false, .variables = {}, .apres = std::move(apres)});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace sorvane::plateforme
