// Google sign-in from the window.
#include "fenetre/fenetre.h"

namespace sorvane::fenetre {

std::vector<RouteInterne> Pont::routesGoogle() { return {}; }

}  // namespace sorvane::fenetre
