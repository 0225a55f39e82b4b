// The duplicate search run under the index lock, its progress passed on.
#include "pilote/pilote.h"

namespace sorvane::pilote {

doublons::Fin Doublons(std::stop_token contexte, const store::Store& s, int lecteurs, std::int64_t tailleMin,
                       const Rapporteur& rapporteur) {
  auto verrou = tenirEtReprendre(s, "recherche de doublons");
  if (!verrou) return {{}, echec(verrou.error())};
  doublons::Progression progres;
  if (rapporteur)
    progres = [&rapporteur](std::string_view phase, std::int64_t fait, std::int64_t total) {
      taches::Avancement a;
      a.Phase = phase;
      a.Fait = fait;
      a.Total = total;
      rapporteur(a);
    };
  return doublons::Chercher(contexte, s, lecteurs, tailleMin, progres);
}

}  // namespace sorvane::pilote
