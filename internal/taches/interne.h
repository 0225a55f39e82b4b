// Internal to taches: the parts of the index lock that its tests reach.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "erreur/erreur.h"
#include "taches/taches.h"

namespace sorvane::taches {

// The offset of the locked byte, far beyond the record so that it stays readable.
inline constexpr off_t kOctetVerrou = 0x40000000;

// The name this process writes as Programme.
std::string programme();
// The program name made of a command line: the program file's name without a
// lower-case ".exe", and the second argument when it does not begin with "-".
std::string programmeDe(const std::vector<std::string>& arguments);

// The holder record of an open lock file, waiting up to about 200 ms for a
// holder that has not written it yet; all zero when it cannot be read.
Occupant lireOccupant(int fd);

// True when the error is a SQLite busy or locked error.
bool occupeParSQLite(const Erreur& e);

// Locks the lock byte: true when obtained, false when held by another open.
Resultat<bool> verrouiller(int fd);
// True when another open holds the lock byte; looks without taking it.
Resultat<bool> tenu(int fd);
// Unlocks the lock byte.
Resultat<void> deverrouiller(int fd);

// Starts a task's thread. A slot so that the tests can make the creation fail
// as the system does when it runs out of threads (std::system_error).
using Demarreur = std::jthread (*)(std::function<void()> corps);
std::jthread demarrerFil(std::function<void()> corps);
inline std::atomic<Demarreur> demarreur{&demarrerFil};

// Prendre, calling `entreOuvertureEtVerrou` (when given) between the opening of
// the lock file and the locking of its byte.
Resultat<Verrou> prendreAvec(const std::string& index, std::string_view quoi,
                             const std::function<void()>& entreOuvertureEtVerrou);

}  // namespace sorvane::taches
