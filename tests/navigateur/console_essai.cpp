// The program as the browser tests run it: the same command table, in this
// process, with two test settings read from this program's environment only.
//   SORVANE_ESSAI_GOOGLE     base address of a fake Google provider (faux_services):
//                            every start signs in with Google through it;
//   SORVANE_ESSAI_AUTORITES  a PEM file of the authorities trusted for SMTP in
//                            place of the system's (the fake SMTP server's).
// Every other argument and variable is the program's own, e.g.
//   console_essai console --index i.db --adresse 127.0.0.1:8123
//   console_essai demarrer --sans-navigateur
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "commandes.h"
#include "console.h"
#include "courrier/courrier.h"
#include "oidc/faux_test.h"

int main(int argc, char** argv) {
  using namespace sorvane;
  if (const char* f = std::getenv("SORVANE_ESSAI_AUTORITES"); f && *f) courrier::AutoritesDeTest(f);
  if (const char* g = std::getenv("SORVANE_ESSAI_GOOGLE"); g && *g) {
    const std::string base = g;
    cmd::poserGoogleDeTest([base] { return oidc::faux::Fournisseur::clientVers(base); });
  }
  cmd::Contexte c{std::cout, std::cerr, cmd::estTerminal(STDOUT_FILENO), {}, {}};
  const std::vector<std::string> args(argv + 1, argv + argc);
  return cmd::executer(args, cmd::table(), c);
}
