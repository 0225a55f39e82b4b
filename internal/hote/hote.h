// The desktop window on GTK 3 and WebKitGTK: every page comes from the window's
// own URI scheme, answered by the bridge on worker threads; the window logic
// of package fenetre (queue, hand-over, close protocol, folder request) runs
// on the GTK main loop. Only the window's program links this package.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "fenetre/appli.h"

namespace sorvane::hote {

// The message of a start without a display.
inline constexpr std::string_view kSansAffichage =
    "aucun affichage graphique n'est disponible : lancez « sorvane demarrer --sans-navigateur » "
    "pour servir la console dans un navigateur";

// Opens the main window and runs the GTK main loop until it is destroyed.
Resultat<void> Lancer(const fenetre::Options& o);

// The warning dialog, when a display exists (the program writes the text on
// standard error itself).
void Dialogue(const std::string& texte);

// ---- The package as a module

// The program loads this package (and GTK and WebKitGTK with it) from the file
// kModule beside itself, only when a window or a dialog is wanted; the module's
// entry kEntree, a C function without arguments, gives these operations.
struct Module {
  Resultat<void> (*Lancer)(const fenetre::Options& o);
  void (*Dialogue)(const std::string& texte);
};
inline constexpr const char* kModule = "sorvane-fenetre.so";
inline constexpr const char* kEntree = "sorvane_hote_module";

// ---- Test hook

// What a test may do with the running windows, from its own thread: every call
// runs on the main loop and waits for its outcome.
class Essai {
 public:
  virtual ~Essai() = default;
  // The windows, the main one first.
  virtual std::vector<fenetre::IdFenetre> fenetres() = 0;
  // The value of a script run in the window's page, as JSON; "!" and the
  // error's text when it failed.
  virtual std::string evaluer(fenetre::IdFenetre f, const std::string& script) = 0;
  virtual std::string adresse(fenetre::IdFenetre f) = 0;
  virtual std::string titre(fenetre::IdFenetre f) = 0;
  virtual fenetre::Rect cadre(fenetre::IdFenetre f) = 0;
  // Whether the window was asked to minimise and not restored since.
  virtual bool reduite(fenetre::IdFenetre f) = 0;
  // The user's close of the main window (its delete event).
  virtual void fermer() = 0;
  // The user's restoring of the main window.
  virtual void restaurer() = 0;
  // The open file chooser: its title and folder; empty title when none.
  virtual std::pair<std::string, std::string> selecteur() = 0;
  // Answers the open file chooser with a path, or cancels it with an empty one.
  virtual void repondre(const std::string& chemin) = 0;
  // The texts of the warning boxes shown.
  virtual std::vector<std::string> boites() = 0;
  // Writes a PNG snapshot of the window's web view.
  virtual Resultat<void> capture(fenetre::IdFenetre f, const std::string& png) = 0;
  // Whether the main window is gone.
  virtual bool fini() = 0;
  // Whether the window's developer extras (the inspector) are on.
  virtual bool outils(fenetre::IdFenetre f) = 0;
};

// Lancer with a scenario run on its own thread once the main window's first
// page has loaded; the main window is closed (granted) when the scenario ends
// if it still stands. `delais` are the close protocol's time limits.
Resultat<void> LancerEssai(const fenetre::Options& o, std::function<void(Essai&)> scenario,
                           fenetre::Delais delais = {});

}  // namespace sorvane::hote
