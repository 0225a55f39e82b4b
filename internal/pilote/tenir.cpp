// The first step of every operation of the driver: the index lock, then the
// resumption of the moves a crash interrupted.
#include "pilote/pilote.h"

namespace sorvane::pilote {

Resultat<taches::Verrou> tenirEtReprendre(const store::Store& s, std::string_view quoi) {
  // A path that cannot be read is an error, never taken for an index in memory.
  auto chemin = s.Chemin();
  if (!chemin) return echec(chemin.error());
  if (chemin->empty()) return taches::Verrou{};  // an index in memory takes no lock
  auto verrou = taches::Prendre(*chemin, quoi);
  if (!verrou) return verrou;
  if (s.EstTest()) return verrou;  // interrupted moves are never resumed on a test copy
  // TODO(archive): resume every open move intent here (archive::Reprendre, the index as
  // the resumer) once archiving exists; on failure give the lock back and return
  // "reprise des opérations interrompues : " followed by the cause; the Reprise goes
  // back to the caller with the lock.
  return verrou;
}

}  // namespace sorvane::pilote
