// For tests of access refusals: root reads every file and walks every folder,
// so a test that must meet a refusal runs its body as the user nobody.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace sorvane::plateforme {

// Runs f as an unprivileged user (nobody, 65534) in a child process when the
// tests run as root, else in place; gives what f returned, or a failure text.
inline std::string sansPrivilege(const std::function<std::string()>& f) {
  if (::geteuid() != 0) return f();
  int tube[2];
  if (::pipe(tube) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(tube[0]);
    std::string r = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? f() : "setuid";
    (void)!::write(tube[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(tube[1]);
  std::string r;
  char tampon[512];
  for (ssize_t n; (n = ::read(tube[0], tampon, sizeof tampon)) > 0;) r.append(tampon, static_cast<std::size_t>(n));
  ::close(tube[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace sorvane::plateforme
