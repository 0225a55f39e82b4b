// The program's entry point: reads the command line and runs its command.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "commandes.h"

int main(int argc, char** argv) {
  using namespace sorvane::cmd;
  Contexte c{std::cout, std::cerr, estTerminal(STDOUT_FILENO), {}, {}};
  // The message box of a failed start: on this system it is the error stream; the
  // desktop window's dialog, shown when a display exists, is called from here once
  // the window package is built.
  c.boite = [](const std::string& texte) { std::cerr << texte << '\n' << std::flush; };
  const std::vector<std::string> args(argv + 1, argv + argc);
  return executer(args, table(), c);
}
