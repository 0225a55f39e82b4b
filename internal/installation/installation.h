// The configuration folder of an installation and its files ("sorvane.json",
// "politique.json", "cout.json"), and the opening of an address in the user's
// default browser.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cout/cout.h"
#include "erreur/erreur.h"

namespace sorvane::installation {

// The content of "sorvane.json", keys in this order.
struct Config {
  int Version = 0;
  std::string Index;
  std::string Racine;
  std::string Destination;
  std::string Politique;
  std::string Cout;  // left out of the file when empty
  std::string Adresse;
  std::string Installe;
  std::string Par;
};
void to_json(nlohmann::ordered_json& j, const Config& c);

// "aucune configuration", kind sans_configuration: the folder holds no "sorvane.json".
Erreur ErrAucuneConfiguration();

// The configuration folder: SORVANE_CONFIG made absolute, else the program's
// folder when it holds "sorvane.json", else ~/.sorvane.
Resultat<std::string> Repertoire();
// The configuration of a folder; ErrAucuneConfiguration when it has none.
// On success Index is never empty.
Resultat<Config> Lire(const std::string& dossier);
// "sorvane.db" in the folder.
std::string IndexDe(const std::string& dossier);

// What Ecrire wrote, and its first failure.
struct Ecriture {
  Config config;
  std::optional<Erreur> erreur;
};
// Writes the files of a first installation: keeps an existing "politique.json"
// (and checks it), writes or removes "cout.json", then "sorvane.json".
Ecriture Ecrire(const std::string& dossier, const std::string& racine, const std::string& destination,
                const std::string& adresse, const std::string& par, const cout::Politique* cout);

// Replaces a JSON file in one step, through "<chemin>.tmp" made owner-only.
Resultat<void> ecrireJSON(const std::string& chemin, const nlohmann::ordered_json& valeur);

// Opens an address in the default browser with xdg-open, without a shell and
// without waiting. An address with a query or fragment (a token) never goes on
// a command line: it is written into an owner-only redirect page, which is opened.
Resultat<void> OuvrirNavigateur(const std::string& adresse);

}  // namespace sorvane::installation
