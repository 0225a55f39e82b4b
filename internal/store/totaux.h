// The whole inventory's totals kept in the table "statistiques": by the file
// table's triggers as rows come, change and go, or once for a batch of rows by
// the writer of that batch (totaux.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/connexion.h"

namespace sorvane::store {

// Makes the totals table, the table that holds a row while a batch keeps its
// own totals, the triggers and the indexes of the totals when any is missing,
// and replaces the triggers of an earlier index (a single update trigger, or
// triggers blind to a batch's own totals). The first look takes no write lock,
// so that the usual opening of an index up to date never waits for a writer.
Resultat<void> AssurerTotaux(Connexion& c);

// Runs `ecrire` with the triggers standing aside and moves the totals once, by
// what the batch's rows held before and hold after: a few upserts for the
// batch instead of several per row. The batch's rows are those of the given ids,
// or of the given files' paths; `ecrire` may insert or delete rows among them,
// and must change no totals column of any other row. All of it is one savepoint
// of `a`: on a failure nothing of it is kept, the triggers' stand-aside included.
Resultat<void> EcrireEnLot(const Acces& a, const std::vector<std::int64_t>& ids,
                           const std::function<Resultat<void>()>& ecrire);
Resultat<void> EcrireEnLot(const Acces& a, const std::vector<model::Fichier>& parChemin,
                           const std::function<Resultat<void>()>& ecrire);

}  // namespace sorvane::store
