// The checks of a first installation, run with the rights of the account that
// runs the program: can the share be listed and read, can the archive
// destination be written, on which volume, does it swallow the share; the
// French wording of file-system failures; and the server's folder browser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "erreur/erreur.h"

namespace sorvane::installation {

// The result of a share test.
struct Partage {
  std::string Chemin;
  bool Accessible = false;
  bool Lecture = false;
  std::int64_t Dossiers = 0;
  std::int64_t Fichiers = 0;
  bool Systeme = false;
  std::string Erreur;  // left out of the JSON when empty
  bool OK = false;
};
void to_json(nlohmann::ordered_json& j, const Partage& p);

// The result of a destination test.
struct Destination {
  std::string Chemin;
  bool Existe = false;
  bool Ecriture = false;
  std::int64_t Libre = 0;
  std::int64_t Total = 0;
  bool DansPartage = false;
  bool ContientPartage = false;
  bool MemeVolume = false;
  std::string Erreur;  // left out of the JSON when empty
  bool OK = false;
};
void to_json(nlohmann::ordered_json& j, const Destination& d);

// One folder of a listing.
struct Entree {
  std::string Nom;
  std::string Chemin;
};
void to_json(nlohmann::ordered_json& j, const Entree& e);

// A folder listing; for the list of volumes Chemin and Parent are empty.
struct Liste {
  std::string Chemin;
  std::string Parent;
  std::vector<Entree> Dossiers;
};
void to_json(nlohmann::ordered_json& j, const Liste& l);

// A path as typed, normalised: white space and outer double quotes removed,
// made absolute against the working folder and cleaned; empty for a blank input.
// Windows-form paths (drive letter, "\\") keep the Windows rules.
std::string Normaliser(std::string_view chemin);
// The Windows rules of Normaliser on text: "c" and "c:" give "C:\", "/" turns
// into "\", "." and ".." steps, doubled and trailing separators are removed.
std::string NormaliserWindows(std::string_view chemin);

// Tests a share: exists, is a folder, can be listed, a sample of its files read.
Partage TesterPartage(const std::string& chemin);

// Tests a destination against the share; with `essai`, writes a probe file there.
Destination testerDestination(const std::string& chemin, const std::string& partage, bool essai);
// With the write probe.
Destination TesterDestination(const std::string& chemin, const std::string& partage);
// Without it: nothing is written (test mode).
Destination EvaluerDestination(const std::string& chemin, const std::string& partage);

// Creates the folder (and its missing parents, 0755), writes and deletes a probe
// file in it, then removes the folders it created if they are empty again.
Resultat<void> essaiEcriture(const std::string& chemin);

// The French wording of a file-system failure, from its errno.
std::string raison(const Erreur& e);
// The same, for the console server.
std::string Raison(const Erreur& e);

// The visible folders of a folder (the volumes for an empty path), sorted by
// lower-case name, at most 1000.
Resultat<Liste> ListerDossiers(const std::string& chemin);

// True when an entry of a folder is hidden: a name beginning with "." or a system file's name.
bool cache(const std::string& dossier, const std::string& nom);
// True when an entry is a folder (or a link to one) that the browser shows.
bool visible(const std::string& dossier, const std::string& nom);
// The visible folders directly inside a folder, in byte order of their names;
// none when it cannot be listed.
std::vector<std::string> SousDossiersVisibles(const std::string& dossier);

// Up to 10 regular files to sample: the share's own, then those of its folders
// one level down, in name order. `entrees` are the share's names, sorted.
std::vector<std::string> candidatsLecture(const std::string& partage, const std::vector<std::string>& entrees);
// Opens a file of the share without moving its last-access date and reads one byte.
Resultat<void> lireUnOctet(const std::string& chemin, const std::string& partage);

// The path itself when it exists, else its nearest existing ancestor.
std::string ancetreExistant(const std::string& chemin);
// Empty when the path exists; else its highest missing folder (whose parent exists).
std::string premierManquant(const std::string& chemin);
// (bytes free for the caller, total bytes) of the volume holding the path.
Resultat<std::pair<std::int64_t, std::int64_t>> espace(const std::string& chemin);
// The mount point of the volume holding an existing path.
Resultat<std::string> volumeDe(const std::string& chemin);
// True when a and b's nearest existing ancestors lie on the same volume.
Resultat<bool> memeVolume(const std::string& a, const std::string& b);
// "/" then the mount points of the machine's real file systems.
std::vector<std::string> racines();

// On canonical paths (links resolved), compared exactly, component by component:
// a and b name the same place; `enfant` lies strictly below `parent`.
bool memeChemin(std::string_view a, std::string_view b);
bool sousChemin(std::string_view enfant, std::string_view parent);

// Seams for tests: the read of one byte, and a call between the probe file's
// removal and the removal of the folders the probe created (given the highest).
namespace crochets {
extern std::function<Resultat<void>(const std::string& chemin, const std::string& partage)> lecture;
extern std::function<void(const std::string& premierCree)> avantNettoyage;
}  // namespace crochets

}  // namespace sorvane::installation
