// The first step of every operation of the driver: the index lock, then the
// resumption of the moves a crash interrupted.
#include "pilote/pilote.h"

namespace sorvane::pilote {

Resultat<taches::Verrou> tenirEtReprendre(const store::Store& s, std::string_view quoi) {
  const std::string chemin = s.Chemin();
  if (chemin.empty()) return taches::Verrou{};  // an index in memory takes no lock
  auto verrou = taches::Prendre(chemin, quoi);
  if (!verrou) return verrou;
  if (s.EstTest()) return verrou;  // interrupted moves are never resumed on a test copy
  // À BRANCHER : reprise des intentions ouvertes (archive::Reprendre, l'index servant de
  // repreneur) dès que l'archivage existe ; en cas d'échec, rendre le verrou et renvoyer
  // "reprise des opérations interrompues : " suivi de la cause ; la Reprise obtenue
  // revient à l'appelant avec le verrou.
  return verrou;
}

}  // namespace sorvane::pilote
