// Starting other programs without a shell and without waiting for them: a
// thread of this process reaps each one when it ends, so that no zombie stays
// while this process lives.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "erreur/erreur.h"

namespace sorvane::plateforme {

struct Lancement {
  // Its own session (setsid), standard streams on /dev/null: it outlives the
  // terminal and the shell that started this process.
  bool detache = false;
  // "NOM=valeur" entries set in the program's environment over the inherited
  // ones: a secret handed this way stays out of its command line, which every
  // user of the machine can read.
  std::vector<std::string> variables;
  // Run by the reaping thread once the program has ended (may be empty).
  std::function<void()> apres;
};

// Starts `programme` (looked up on PATH when it holds no "/") with `argv0` as
// its name and `args` after it, nothing of this process's descriptors beyond
// the three standard ones; gives its process id at once.
Resultat<pid_t> Lancer(const std::string& programme, const std::string& argv0, const std::vector<std::string>& args,
                       Lancement l = {});

// Opens the address in the user's default browser: xdg-open with the address
// as its only argument; returns once it is started.
Resultat<void> OuvrirNavigateur(const std::string& adresse, std::function<void()> apres = {});

}  // namespace sorvane::plateforme
