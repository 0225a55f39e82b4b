// Records every subsystem passes around (file, folder, lot, move intent,
// journal entry, text extract, personal-data finding, classification request
// and answer), the classifier interface, the stage and decision vocabularies
// and the fixed sets of reading reasons and extensions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"

namespace sorvane::model {

// Unix seconds; 0 stands for no time.
using Temps = std::int64_t;

// A file's stage.
using Etat = std::string;
inline constexpr std::string_view EtatInventorie = "inventorie";
inline constexpr std::string_view EtatExtrait = "extrait";
inline constexpr std::string_view EtatQualifie = "qualifie";
inline constexpr std::string_view EtatValide = "valide";
inline constexpr std::string_view EtatArchive = "archive";
inline constexpr std::string_view EtatRestaure = "restaure";

// A file's or folder's decision; empty before the first one.
using Decision = std::string;
inline constexpr std::string_view DecisionArchiver = "archiver";
inline constexpr std::string_view DecisionGarder = "garder";
inline constexpr std::string_view DecisionADecider = "a_decider";
inline constexpr std::string_view DecisionDependant = "dependant";
inline constexpr std::string_view DecisionSensible = "sensible";

struct Fichier {
  std::int64_t ID = 0;
  std::string Chemin;
  std::string Dossier;
  std::string Nom;
  std::string Extension;
  std::int64_t Taille = 0;
  Temps Modifie = 0;
  Temps Accede = 0;
  Temps Cree = 0;
  bool AccesFiable = false;
  std::string Proprietaire;
  Etat Etat_{EtatInventorie};
  std::string Extrait;
  bool Extractible = false;
  std::string Lecture;
  bool Sensible = false;
  std::vector<std::string> MotifsSensibles;
  std::string Etiquette;
  std::string Entite;
  double Certitude = 0;
  Decision Decision_;
  std::string Motif;
  std::string SourceNature;
  int AppuiNature = 0;
  std::string Empreinte;
  std::int64_t LotID = 0;
};

struct Dossier {
  std::int64_t ID = 0;
  std::string Chemin;
  int NbFichiers = 0;
  std::int64_t Taille = 0;
  Temps DernierAcces = 0;
  bool Applicatif = false;
  bool Homogene = false;
  std::string TypeDominant;
  Decision Decision_;
  std::string Motif;
};

struct Lot {
  std::int64_t ID = 0;
  std::string Nom;
  Temps Cree = 0;
  std::string ValidePar;
  Temps Valide = 0;
  std::string Destination;
  int NbFichiers = 0;
  std::int64_t Taille = 0;
  std::string Dossier;
};

struct Intention {
  std::int64_t ID = 0;
  Temps Quand = 0;
  std::string Sens;  // "archivage" or "restitution"
  std::int64_t FichierID = 0;
  std::int64_t LotID = 0;
  std::string LotNom;
  std::string De;
  std::string Vers;
  std::string Destination;
  std::string Empreinte;
  std::string Qui;
  bool Marqueur = false;
  std::string Securite;
  std::string Partiel;
  std::string EmpreinteCopie;
};

struct EntreeJournal {
  std::int64_t ID = 0;
  Temps Quand = 0;
  std::string Quoi;
  std::int64_t FichierID = 0;
  std::int64_t LotID = 0;
  std::string Qui;
  std::string Detail;
  std::string Avant;
  std::string Apres;
};

struct Extrait {
  std::string Texte;
  bool Extractible = false;
  std::string Raison;
};

struct Trouvaille {
  std::string Type;
  std::string Extrait;
  int Position = 0;
};

struct DemandeQualification {
  std::string Nom;
  std::string Extension;
  std::string CheminRelatif;
  std::string Extrait;
  std::string ContexteDossier;
  std::vector<std::string> Etiquettes;
};

// One remembered classification, under its memory key.
struct Souvenir {
  std::string Cle;
  std::string Etiquette;
  double Certitude = 0;
  std::string Source;
  int Appui = 0;
};

struct ReponseQualification {
  std::string Etiquette;
  double Certitude = 0;
  std::string Source;
  int Jetons = 0;
};

// A classifier of files.
class Classifieur {
 public:
  virtual ~Classifieur() = default;
  virtual std::string Nom() const = 0;
  virtual Resultat<ReponseQualification> Qualifier(const DemandeQualification& demande) = 0;
};

// The six no-text natures.
const std::set<std::string, std::less<>>& NaturesSansTexte();
// The 33 lower-case extensions whose files never carry text.
const std::set<std::string, std::less<>>& ExtensionsSansTexte();
// The mailbox extensions ".pst" and ".ost".
const std::set<std::string, std::less<>>& ExtensionsBoites();

// The 15 not-analysed reasons, always in the same order.
const std::vector<std::string>& LecturesNonAnalysees();
// True when the reason is not empty and is not a no-text nature.
bool NonAnalyse(std::string_view lecture);

}  // namespace sorvane::model
