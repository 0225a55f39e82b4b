// What the assistant proposes so that the person installing rarely types a
// path: the share to analyse and the archive destination, ranked and tested;
// whether a share looks synchronised with a cloud service; and the creation of
// the folders chosen in the folder browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "erreur/erreur.h"
#include "installation/verification.h"

namespace sorvane::installation {

// One proposed share or destination.
struct Proposition {
  std::string Chemin;
  std::string Nom;
  std::string Source;  // "Partage réseau", "Dossier", "Documents", "Existant" or "Nouveau"
  bool Existe = false;
  std::int64_t Libre = 0;  // left out of the JSON when 0
  std::int64_t Total = 0;  // left out of the JSON when 0
  std::int64_t Dossiers = 0;
  bool Probable = false;                 // left out when false
  std::optional<Destination> Test;       // left out when absent
};
void to_json(nlohmann::ordered_json& j, const Proposition& p);

// One network share of the machine (a Samba share).
struct PartageSMB {
  std::string Nom;
  std::string Chemin;
  bool Disque = true;
};

// One volume: its mount point, the bytes free for the caller, whether it is the system's ("/").
struct Volume {
  std::string Racine;
  std::int64_t Libre = 0;
  bool Systeme = false;
};

// The proposed shares: the Samba shares, else the ranked folders of the volumes
// and the home folder's "Documents"; the first one probable.
std::vector<Proposition> ProposerPartages();
// The proposed destinations for a share (which may be empty), each tested with
// the write probe, or without it (test mode).
std::vector<Proposition> ProposerDestinations(const std::string& partage);
std::vector<Proposition> ProposerDestinationsSansEcrire(const std::string& partage);
std::vector<Proposition> proposerDestinations(const std::string& partage, bool essai);

// The disk shares with a local path and a name that is not administrative, by lower-case name.
std::vector<PartageSMB> FiltrerPartages(std::vector<PartageSMB> partages);
// The flat form of a folder name: lower case, French accents dropped, letters and digits only.
std::string plat(std::string_view nom);
// True when a folder name names an archive folder ("Archives", "2024 - Archives", "Archive_2023").
bool EstDossierArchives(std::string_view nom);
// The volumes whose free space can be read, in the order of `racines`.
std::vector<Volume> volumes();
// The folder of a volume looked into for proposals: "/srv" on the system volume, else its mount point.
std::string lieuDe(const Volume& v);

// True when the share looks synchronised with OneDrive or SharePoint.
bool DetecterM365(const std::string& partage);
// The rules of DetecterM365 on a normalised share, the names of its folders
// (two levels) and the values of the OneDrive variables.
bool SembleM365(const std::string& partage, const std::vector<std::string>& noms,
                const std::vector<std::string>& variables);

// A destination and the failure of its preparation, if any.
struct Creation {
  Destination test;
  std::optional<Erreur> erreur;
};
// Prepares the destination folder (owner-only when created) and tests it with the probe.
Creation CreerDestination(const std::string& chemin, const std::string& partage);
// The preparation alone: whether the folder was created.
Resultat<bool> PrepareDestination(const std::string& chemin);
// The test of a destination without writing; `Existe` set when nothing refuses it.
Destination SimulerDestination(const std::string& chemin, const std::string& partage);

// Creates one named folder (0755) in an existing parent; the path is given even on failure.
std::pair<std::string, std::optional<Erreur>> NouveauDossier(const std::string& parent, const std::string& nom);
// The same checks and path, nothing created: an existing path is refused with EEXIST.
std::pair<std::string, std::optional<Erreur>> SimulerNouveauDossier(const std::string& parent, const std::string& nom);
// "Nom invalide", "Existe déjà", or the wording of `raison`.
std::string RaisonNom(const Erreur& e);

namespace crochets {
// The Samba configuration read for the machine's shares, and the default usershares folder.
extern std::string smbConf;
extern std::string usershares;
}  // namespace crochets

}  // namespace sorvane::installation
