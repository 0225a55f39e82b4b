// The console's page route and its static files.
#pragma once

#include "web/embarque.h"
#include "web/web.h"

namespace sorvane::web {

// "/": the page for exactly "/", else 404 "404 page not found".
void console(Reponse& w, Requete& r);
// "/static/": a file of the console's folder by its name under the prefix.
void statique(Reponse& w, Requete& r);
// Serves an embedded file: its content type by extension, "no-store", HEAD and one byte range.
void servirFichier(Reponse& w, const Requete& r, const Embarque& f);

}  // namespace sorvane::web
