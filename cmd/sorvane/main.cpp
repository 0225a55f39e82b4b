// The program's entry point: reads the command line and runs its command. The
// desktop window (GTK and WebKitGTK) is a module beside the program, loaded
// only when a window or a dialog is wanted: the other commands start without
// those libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "commandes.h"
#include "fenetre/appli.h"
#include "hote/hote.h"
#include "natif.h"

namespace {

using namespace sorvane;

struct Chargement {
  const hote::Module* module = nullptr;
  std::string erreur;
};

// The window's module, loaded once. The file beside the program is opened
// without following a link and loaded through that descriptor only when it
// belongs to root or to this user and no one else may write it: the program
// often runs as root.
const Chargement& chargement() {
  static Chargement c;
  static std::once_flag une;
  std::call_once(une, [] {
    std::error_code ec;
    const auto programme = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      c.erreur = "lecture de /proc/self/exe : " + ec.message();
      return;
    }
    const std::string chemin = (programme.parent_path() / hote::kModule).string();
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      c.erreur = echecSysteme(errno, "ouverture de " + chemin).error().message();
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & 022) != 0) {
      ::close(fd);
      c.erreur = chemin + " : pas un fichier ordinaire du propriétaire, modifiable par lui seul";
      return;
    }
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    void* bib = ::dlopen(proc, RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!bib) {
      const char* e = ::dlerror();
      c.erreur = "chargement de " + chemin + " : " + (e ? e : "erreur inconnue");
      return;
    }
    using Entree = const hote::Module* (*)();
    auto entree = reinterpret_cast<Entree>(::dlsym(bib, hote::kEntree));
    if (!entree) {
      c.erreur = chemin + " : point d'entrée absent";
      return;
    }
    c.module = entree();
  });
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorvane::cmd;
  Contexte c{std::cout, std::cerr, estTerminal(STDOUT_FILENO), {}, {}};
  // The message box of a failed start: on the error stream, and in a dialog when a display exists.
  c.boite = [](const std::string& texte) {
    std::cerr << texte << '\n' << std::flush;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((x && *x) || (w && *w))
      if (const auto& m = chargement(); m.module) m.module->Dialogue(texte);
  };
  poserFenetreNative(Fenetre{
      [](const std::string& chemin) { return fenetre::Instance(chemin); },
      [](fenetre::Pont& pont, const std::string& depart, const std::string& titre) -> Resultat<void> {
        const auto& m = chargement();
        if (!m.module) return echec("fenêtre indisponible : " + m.erreur);
        return m.module->Lancer(fenetre::Options{&pont, depart, titre, ""});
      },
  });
  const std::vector<std::string> args(argv + 1, argv + argc);
  return executer(args, table(), c);
}
