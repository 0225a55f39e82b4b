// The program's entry point: reads the command line and runs its command. It is
// the one program that links the desktop window (GTK and WebKitGTK).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "commandes.h"
#include "fenetre/appli.h"
#include "hote/hote.h"
#include "natif.h"

int main(int argc, char** argv) {
  using namespace sorvane;
  using namespace sorvane::cmd;
  Contexte c{std::cout, std::cerr, estTerminal(STDOUT_FILENO), {}, {}};
  // The message box of a failed start: on the error stream, and in a dialog when a display exists.
  c.boite = [](const std::string& texte) { hote::Boite(texte); };
  poserFenetreNative(Fenetre{
      [](const std::string& chemin) { return fenetre::Instance(chemin); },
      [](fenetre::Pont& pont, const std::string& depart, const std::string& titre) {
        return hote::Lancer(fenetre::Options{&pont, depart, titre, ""});
      },
  });
  const std::vector<std::string> args(argv + 1, argv + argc);
  return executer(args, table(), c);
}
