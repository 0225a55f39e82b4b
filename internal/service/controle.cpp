// The operations of the `service` command over a manager, the firewall rule,
// the running of tools, the control handler and the service's log.
#include "service/controle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "interne.h"
#include "texte/texte.h"

// Installs, starts, stops and removes the service through a Gerant, and also runs its body once
// launched. The operations on the manager first ask whether the service exists; starting and
// stopping then poll its state until it settles or the tries run out. Installing and removing also
// adjust a firewall table by running nft through Outil(), without a shell. Executer() works inside
// the service process: it runs the body on a thread, turns SIGTERM or SIGINT into a stop request
// and reports the states with Notifier().
extern char** environ;

namespace sorvane::service {

Erreur ErrAccesRefuse() {
  return Erreur("accès refusé : à lancer depuis une invite de commandes ouverte en administrateur");
}

// Both codes mean missing rights, which the user can cure by running the command differently, so
// they share one message. Other errors pass through unchanged.
Erreur refusOuErreur(const Erreur& e) {
  const int n = e.numeroSysteme();
  return n == EACCES || n == EPERM ? ErrAccesRefuse() : e;
}

// ---- Operations

namespace {

Erreur nonInstalle() { return Erreur("le service Sorvane n'est pas installé"); }

// Queries up to `n` times `pas` apart until the state is `voulu`; gives the last state.
Resultat<EtatProcessus> attendreEtat(Gerant& g, EtatProcessus voulu, int n, std::chrono::milliseconds pas,
                                     bool arretEstFin) {
  // Returned as it is if `n` is 0, when no query is made.
  EtatProcessus e = EtatProcessus::demarrage;
  for (int i = 0; i < n; ++i) {
    // Sleeps before each query, the first included, so the order just given has time to take
    // effect. The wait lasts about n * pas at most.
    std::this_thread::sleep_for(pas);
    auto q = g.Interroger();
    if (!q) return std::unexpected(q.error());
    e = *q;
    // With `arretEstFin`, a stopped service also ends the wait: one that died while starting will
    // not reach the wanted state, and the caller can tell the two apart from the state returned.
    if (e == voulu || (arretEstFin && e == EtatProcessus::arrete)) return e;
  }
  return e;
}

}  // namespace

// The value tells whether the firewall rule was added: false means that nft is not on the path,
// which is not an error.
Resultat<bool> Installer(Gerant& g, const Reglages& r) {
  auto existe = g.Existe();
  if (!existe) return std::unexpected(existe.error());
  if (*existe) return echec("le service Sorvane est déjà installé (sorvane service desinstaller pour le retirer)");
  if (auto i = g.Inscrire(r); !i) return std::unexpected(i.error());
  // nft appends a rule to a table that already exists, so a table left by an earlier installation
  // is removed first to avoid a duplicate or an old port.
  FermerPort();
  auto ouvert = OuvrirPort(r.Port);
  // The registration is not undone, and the message says so: the service exists even though the
  // call failed.
  if (!ouvert) return echec(Erreur::enveloppe("service inscrit, mais le pare-feu refuse la règle", ouvert.error()));
  return *ouvert;
}

Resultat<void> Desinstaller(Gerant& g, std::chrono::milliseconds pas) {
  auto existe = g.Existe();
  if (!existe) return std::unexpected(existe.error());
  if (*existe) {
    (void)Arreter(g, pas);
    // The result of the stop just above is ignored, so a service that is already stopped or does
    // not respond can still be removed. A failed removal returns here and leaves the port open.
    if (auto r = g.Retirer(); !r) return r;
  }
  // Also done when the service is not registered, which clears a rule left behind.
  FermerPort();
  return {};
}

Resultat<void> Demarrer(Gerant& g, std::chrono::milliseconds pas) {
  auto existe = g.Existe();
  if (!existe) return std::unexpected(existe.error());
  if (!*existe) return std::unexpected(nonInstalle());
  if (auto l = g.Lancer(); !l) return l;
  // At most 60 queries, with a stop counted as an end, so a service that fails at once is reported
  // without using up the whole wait.
  auto e = attendreEtat(g, EtatProcessus::marche, 60, pas, true);
  if (!e) return std::unexpected(e.error());
  if (*e == EtatProcessus::marche) return {};
  if (*e == EtatProcessus::arrete)
    return echec("le service s'est arrêté au démarrage : voir service.log dans le répertoire de configuration");
  return echec("le service ne répond pas au démarrage");
}

Resultat<void> Arreter(Gerant& g, std::chrono::milliseconds pas) {
  auto existe = g.Existe();
  if (!existe) return std::unexpected(existe.error());
  if (!*existe) return std::unexpected(nonInstalle());
  auto q = g.Interroger();
  if (!q) return std::unexpected(q.error());
  // Stopping a stopped service succeeds without an order to the manager.
  if (*q == EtatProcessus::arrete) return {};
  if (auto s = g.Stopper(); !s) return s;
  // Twice as many tries as for a start.
  auto e = attendreEtat(g, EtatProcessus::arrete, 120, pas, false);
  if (!e) return std::unexpected(e.error());
  if (*e == EtatProcessus::arrete) return {};
  return echec("le service ne s'arrête pas");
}

Resultat<EtatService> Etat(Gerant& g) {
  auto existe = g.Existe();
  // A failed existence check gives the same default state as an absent service; only a failed
  // state query is passed on as an error.
  if (!existe || !*existe) return EtatService{};
  auto q = g.Interroger();
  if (!q) return std::unexpected(q.error());
  return EtatService{true, *q == EtatProcessus::marche};
}

// ---- Tools and the firewall

std::string SurChemin(std::string_view nom) {
  const char* chemin = std::getenv("PATH");
  // Used only when PATH is not set at all; a PATH that is set but empty is searched as one empty
  // entry.
  std::string_view reste = chemin ? chemin : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    const auto deux = reste.find(':');
    std::string dossier(reste.substr(0, deux));
    // By convention an empty entry in PATH means the current directory.
    if (dossier.empty()) dossier = ".";
    const std::string candidat = dossier + "/" + std::string(nom);
    struct stat st {};
    // The file type is tested as well because a directory usually passes the execute check.
    if (::stat(candidat.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidat.c_str(), X_OK) == 0)
      return candidat;
    if (deux == std::string_view::npos) return {};
    reste.remove_prefix(deux + 1);
  }
}

// Runs a program and gives its output, standard output and errors mixed. It waits for the end
// without a time limit. Arguments are passed as they are, so no quoting or expansion takes place.
Resultat<std::string> Outil(const std::string& programme, const std::vector<std::string>& args) {
  const std::string chemin = programme.find('/') == std::string::npos ? SurChemin(programme) : programme;
  if (chemin.empty()) return echecSysteme(ENOENT, programme);
  int tube[2];
  // Close-on-exec keeps both ends out of any other program started meanwhile. The copies made by
  // dup2 in the child do not carry the flag.
  if (::pipe2(tube, O_CLOEXEC) != 0) return echecSysteme(errno, programme);
  plateforme::Descripteur lecture(tube[0]), ecriture(tube[1]);
  // argv needs writable pointers, so they point into this copy, which must stay alive and
  // unchanged until the spawn.
  std::vector<std::string> copie = args;
  std::vector<char*> argv{const_cast<char*>(programme.c_str())};
  for (auto& a : copie) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child performs these actions in the order they are added: closing everything from
  // descriptor 3 up must come last, after the pipe has been copied onto 1 and 2.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, ecriture.fd(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, ecriture.fd(), STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  // posix_spawn returns the error code itself, so errno is not read here.
  const int e = ::posix_spawn(&pid, chemin.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return echecSysteme(e, programme);
  // The parent must give up its writing end before it reads: while one is open, read() would not
  // report the end and the loop would hang.
  ecriture.fermer();
  std::string sortie;
  char tampon[4096];
  for (;;) {
    const ssize_t n = ::read(lecture.fd(), tampon, sizeof tampon);
    if (n > 0) {
      // Beyond 1 MiB the output is read but dropped: if reading stopped, the child could block on
      // a full pipe and never exit. The limit is tested before appending, so it can be passed by
      // less than one buffer.
      if (sortie.size() < (1 << 20)) sortie.append(tampon, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int statut = 0;
  // Collects the child so that it does not remain as a zombie; a signal merely restarts the wait.
  while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(statut) && WEXITSTATUS(statut) == 0) return sortie;
  const std::string cause = WIFEXITED(statut) ? programme + " : code de sortie " + std::to_string(WEXITSTATUS(statut))
                                              : programme + " : arrêté par le signal " + std::to_string(WTERMSIG(statut));
  return echec(cause + " : " + std::string(texte::rogner(sortie)));
}

// nft joins its arguments into one script, so ";" and the braces are words of their own. The
// quotes around the comment belong to that script, as no shell is there to strip them. The chain's
// policy is accept, so it blocks nothing by itself.
std::vector<std::string> CommandeOuverture(int port) {
  return {"add",  "table",  "inet", "sorvane", ";",
          "add",  "chain",  "inet", "sorvane", "entree", "{", "type", "filter", "hook", "input", "priority", "0", ";",
          "policy", "accept", ";", "}", ";",
          "add",  "rule",   "inet", "sorvane", "entree", "tcp", "dport", std::to_string(port), "accept",
          "comment", "\"Sorvane - console reseau\""};
}

// Deleting the table takes its chain and rule with it, so neither the port nor a rule number has
// to be remembered.
std::vector<std::string> CommandeFermeture() { return {"delete", "table", "inet", "sorvane"}; }

Resultat<bool> OuvrirPort(int port) {
  if (SurChemin("nft").empty()) return false;
  auto r = Outil("nft", CommandeOuverture(port));
  if (!r) return std::unexpected(r.error());
  return true;
}

void FermerPort() {
  // The result of the command is ignored, because deleting a table that does not exist fails and
  // that is an ordinary case here.
  if (SurChemin("nft").empty()) return;
  (void)Outil("nft", CommandeFermeture());
}

// ---- The control handler

namespace {

// systemd's notification protocol: one datagram to NOTIFY_SOCKET.
void notifierSystemd(std::string_view message) {
  const char* chemin = std::getenv("NOTIFY_SOCKET");
  // Without the variable the process was not started by systemd with notification, and there is
  // nobody to tell.
  if (!chemin || (chemin[0] != '/' && chemin[0] != '@')) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // This length also goes into the address size: for an abstract name every byte counts, so
  // passing the full structure size would name another socket.
  const std::size_t n = std::strlen(chemin);
  // A path that would fill the field completely is refused too, which leaves room for the final
  // zero.
  if (n >= sizeof a.sun_path) return;
  std::memcpy(a.sun_path, chemin, n);
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';  // abstract namespace
  plateforme::Descripteur fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valide()) return;
  (void)::sendto(fd.fd(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
}

// What the body's worker and the handler share.
struct Partage {
  std::mutex m;
  // The end is announced twice because it is awaited in two ways: the descriptor can be polled
  // next to the signals, while the condition serves the timed wait after a stop request.
  std::condition_variable cv;
  // Empty as long as the body runs; written once, under the mutex.
  std::optional<Resultat<void>> resultat;
  plateforme::Descripteur fini;  // eventfd raised when the result is there
};

}  // namespace

// systemd hears only of running and stopping, while every state goes to notifierFichier().
void Notifier(EtatProcessus e) {
  if (e == EtatProcessus::marche) notifierSystemd("READY=1");
  if (e == EtatProcessus::arret) notifierSystemd("STOPPING=1");
  notifierFichier(e);
}

// Gives the body's own result if it ends by itself, and success if it ends within `delai` after a
// stop signal. Past that time the call does not return: the process exits with code 0.
Resultat<void> Executer(Corps corps, std::chrono::milliseconds delai) {
  // The stop signals are read from a descriptor; blocked before any thread
  // starts, so that every thread of the process inherits the mask.
  sigset_t signaux;
  ::sigemptyset(&signaux);
  ::sigaddset(&signaux, SIGTERM);
  ::sigaddset(&signaux, SIGINT);
  sigset_t ancien;
  if (::pthread_sigmask(SIG_BLOCK, &signaux, &ancien) != 0) return echecSysteme(errno, "signaux du service");
  // Gives the caller its mask back, unless a stop signal waits: unblocked, it would kill the process.
  auto rendreMasque = [&] {
    sigset_t enAttente;
    ::sigemptyset(&enAttente);
    ::sigpending(&enAttente);
    if (!::sigismember(&enAttente, SIGTERM) && !::sigismember(&enAttente, SIGINT))
      ::pthread_sigmask(SIG_SETMASK, &ancien, nullptr);
  };
  // A signal has to be blocked to be read here; otherwise its default action would end the process
  // first.
  plateforme::Descripteur sfd(::signalfd(-1, &signaux, SFD_CLOEXEC));
  auto p = std::make_shared<Partage>();
  p->fini = plateforme::Descripteur(::eventfd(0, EFD_CLOEXEC));
  if (!sfd.valide() || !p->fini.valide()) {
    // Saved at once, since the calls made while restoring the mask may change errno.
    const int e = errno;
    rendreMasque();
    return echecSysteme(e, "signaux du service");
  }

  std::stop_source arret;
  // The thread owns its share of the state and its own token, so it relies on no local variable of
  // this function.
  std::thread travailleur([p, corps = std::move(corps), jeton = arret.get_token()] {
    Resultat<void> r;
    // An exception leaving a thread's function would terminate the process, so each one becomes an
    // error result.
    try {
      r = corps(jeton, [] { Notifier(EtatProcessus::marche); });
    } catch (const std::exception& e) {
      r = echec(std::string("service : ") + e.what());
    } catch (...) {
      r = echec("service : erreur inattendue");
    }
    // The result is stored before the descriptor is raised and under the lock, so whoever is woken
    // finds it there.
    std::lock_guard l(p->m);
    p->resultat = std::move(r);
    // An eventfd takes exactly eight bytes. It is never read back, so it stays readable once
    // raised.
    const std::uint64_t un = 1;
    (void)::write(p->fini.fd(), &un, sizeof un);
    p->cv.notify_all();
  });

  for (;;) {
    pollfd attente[2] = {{sfd.fd(), POLLIN, 0}, {p->fini.fd(), POLLIN, 0}};
    if (::poll(attente, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; fall to the stop
    }
    // Tested before the signals: if the body ended just as a stop arrived, its own result is
    // returned.
    if (attente[1].revents != 0) {
      travailleur.join();
      rendreMasque();
      std::lock_guard l(p->m);
      return *p->resultat;
    }
    if (attente[0].revents != 0) break;
  }

  // Stop asked: the body gets its time, then the process ends with success.
  Notifier(EtatProcessus::arret);
  // Only a request: the body has to watch its token. The stopping state is announced first, so
  // systemd knows before the wait begins.
  arret.request_stop();
  std::unique_lock l(p->m);
  // The predicate is tested before sleeping, so a body that ended in the meantime causes no wait,
  // and a spurious wake-up does not count as an end.
  if (p->cv.wait_for(l, delai, [&] { return p->resultat.has_value(); })) {
    l.unlock();
    travailleur.join();
    // The body's result is dropped, since a requested stop counts as success. The signal was only
    // polled, not read, so it is still pending and the mask stays in place: unblocking it would
    // kill the process.
    return {};
  }
  // What still runs ends with the process, never after the body gave up its resources.
  std::cout << std::flush;
  // _exit flushes no stream and runs no destructor, hence the flush by hand. Returning instead
  // would destroy a thread that is still joinable, which terminates the program.
  std::cerr << std::flush;
  ::_exit(0);
}

// ---- The log

Journal::Journal(const std::string& dossier) {
  // If the directory or the file cannot be opened, the descriptor stays invalid and Ecrire() does
  // nothing: a missing log does not stop the service.
  if (creerDossiers(dossier, 0700)) {
    const std::string chemin = dossier + "/service.log";
    // Append mode keeps earlier runs and puts each write at the current end. O_NOFOLLOW makes the
    // opening fail if service.log is a symbolic link.
    fd_ = plateforme::Descripteur(
        ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  }
}

void Journal::Ecrire(std::string_view message) {
  if (!fd_.valide()) return;
  // The whole line is built first and written in one call, so lines from several threads do not
  // mix piece by piece.
  const std::string ligne =
      texte::dateLocale(static_cast<std::int64_t>(std::time(nullptr)), "%Y-%m-%d %H:%M:%S") + "  " +
      std::string(message) + "\n";
  (void)::write(fd_.fd(), ligne.data(), ligne.size());
}

}  // namespace sorvane::service
