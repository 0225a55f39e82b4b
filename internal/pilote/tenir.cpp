// The first step of every operation of the driver: the index lock, then the
// resumption of the moves a crash interrupted.
#include "pilote/pilote.h"

namespace sorvane::pilote {

Resultat<Tenue> tenirEtReprendre(const store::Store& s, std::string_view quoi) {
  // A path that cannot be read is an error, never taken for an index in memory.
  auto chemin = s.Chemin();
  if (!chemin) return echec(chemin.error());
  Tenue t;
  if (chemin->empty()) return t;  // an index in memory takes no lock
  auto verrou = taches::Prendre(*chemin, quoi);
  if (!verrou) return echec(verrou.error());
  t.Verrou = std::move(*verrou);
  if (s.EstTest()) return t;  // interrupted moves are never resumed on a test copy
  std::optional<Erreur> erreur;
  t.Reprise = archive::Reprendre(s, erreur);
  if (erreur) return echec(Erreur::enveloppe("reprise des opérations interrompues", *erreur));  // the lock goes with t
  return t;
}

}  // namespace sorvane::pilote
