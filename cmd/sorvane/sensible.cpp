// The "sensible" command.
#include "sensible.h"

#include <iostream>

#include "extract/extract.h"
#include "pilote/pilote.h"
#include "rules/rules.h"
#include "sensitive/sensitive.h"
#include "texte/texte.h"

namespace sorvane::cmd {

namespace {

// The extraction limit of the command, in characters.
constexpr int kLimiteExtrait = 200000;

// Prints the verdict and the findings of one file.
void passer(const sensitive::Detecteur& d, const std::string& chemin, std::ostream& sortie) {
  // Extraction comes back as a value carrying both an optional error and the extract, so a bad
  // file becomes a printed line instead of ending the command.
  extract::Extraction x = pilote::ExtraireSansPanique(chemin, kLimiteExtrait);
  const model::Extrait& e = x.extrait;
  std::string libelle = rules::LibelleLecture(e.Raison);
  if (x.erreur || !e.Extractible) {
    // The label of the reason is preferred; the error's own message serves when there is an error
    // but no reason.
    const std::string& detail = e.Raison.empty() && x.erreur ? x.erreur->message() : libelle;
    sortie << chemin << "\n  pas de texte exploitable (" << detail << ")\n\n";
    return;
  }
  // A reason may accompany usable text; it is then printed as a note and the analysis goes on.
  if (!e.Raison.empty()) sortie << chemin << "\n  " << libelle << "\n";
  std::vector<model::Trouvaille> trouvailles = d.Analyser(e.Texte);
  // The verdict is drawn from the same findings that are listed below it, so the two cannot
  // disagree.
  sensitive::Verdict v = d.juger(trouvailles);
  sortie << chemin << "\n  ";
  if (v.Sensible) {
    sortie << "DONNÉE PERSONNELLE : reste sur place, son texte ne sortira pas (";
    // The separator goes before each reason but the first.
    for (std::size_t i = 0; i < v.Motifs.size(); ++i) sortie << (i ? ", " : "") << v.Motifs[i];
    sortie << ")\n";
  } else {
    sortie << "rien de personnel repéré — l'extrait pourra être qualifié\n";
  }
  for (const model::Trouvaille& t : trouvailles)
    sortie << "    " << texte::aGauche(t.Type, 14) << " " << t.Extrait << "\n";
  sortie << "\n";
}

}  // namespace

Resultat<void> cmdSensible(const std::vector<std::string>& args) { return cmdSensible(args, std::cout); }

Resultat<void> cmdSensible(const std::vector<std::string>& args, std::ostream& sortie) {
  if (args.empty()) return echec("donne au moins un fichier");
  const sensitive::Detecteur d = sensitive::Nouveau();
  // Files are handled in the order given, and an unreadable one does not change the result, which
  // is still success.
  for (const std::string& chemin : args) passer(d, chemin, sortie);
  return {};
}

}  // namespace sorvane::cmd
