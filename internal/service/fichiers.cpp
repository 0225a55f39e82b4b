// The state-file manager, for machines where systemd does not run (containers,
// CI): a root-owned folder holds the installed settings ("service.json"), the
// started process with its start time read from /proc ("processus.json"), what
// that process says of itself ("etat.json") and its output ("sortie.log").
// Starting runs "<programme> service executer --port N" detached; stopping
// sends SIGTERM. The folder is readable by everyone, so that the state can be
// told without root; only root may write it or signal the service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "interne.h"
#include "lecture/lecture.h"
#include "service/controle.h"

// Keeps the whole state of a service in one folder that is read again at each call, so separate
// runs of the command agree without sharing memory. Inscrire writes the settings; Lancer reads
// them, spawns the program and records its pid and start time. Lancer, Stopper and Interroger all
// go through processus(), which decides whether that record still names a live process. The
// spawned program learns the folder from its environment and reports through notifierFichier, and
// Interroger combines that report with the record.
extern char** environ;

namespace sorvane::service {

namespace {

constexpr const char* kReglages = "service.json";
constexpr const char* kProcessus = "processus.json";
constexpr const char* kEtat = "etat.json";
constexpr const char* kSortie = "sortie.log";
// Lancer sets this variable for the program it starts, and notifierFichier reads it there.
constexpr const char* kVariableEtat = "SORVANE_SERVICE_ETAT";

std::string dans(const std::string& dossier, const char* nom) { return dossier + "/" + nom; }

// The start time of a live process (field 22 of /proc/<pid>/stat); none when it
// does not exist or has ended (a zombie).
std::optional<std::uint64_t> debutProcessus(pid_t pid) {
  auto octets = lecture::Lire("/proc/" + std::to_string(pid) + "/stat");
  if (!octets) return std::nullopt;
  const std::string_view stat(reinterpret_cast<const char*>(octets->data()), octets->size());
  // The program's name stands in parentheses and may itself contain spaces or ")", so the fields
  // are counted from the last one: in "12 (a) b) S 1" the state is "S".
  const auto fin = stat.rfind(')');
  if (fin == std::string_view::npos) return std::nullopt;
  // After ")": state (field 3), then fields 4 to 21, then the start time.
  std::string_view reste = stat.substr(fin + 1);
  std::vector<std::string_view> champs;
  std::size_t i = 0;
  // Field 3 lands in champs[0], so field 22 is champs[19] and twenty fields are enough.
  while (i < reste.size() && champs.size() < 20) {
    while (i < reste.size() && reste[i] == ' ') ++i;
    std::size_t j = i;
    while (j < reste.size() && reste[j] != ' ') ++j;
    if (j > i) champs.push_back(reste.substr(i, j - i));
    i = j;
  }
  if (champs.size() < 20) return std::nullopt;
  // A zombie keeps its /proc entry until its parent reaps it, and nothing here does; counted as
  // alive, it would make a wait for the stop run out.
  if (champs[0] == "Z" || champs[0] == "X") return std::nullopt;
  return std::strtoull(std::string(champs[19]).c_str(), nullptr, 10);
}

Resultat<nlohmann::json> lireJSON(const std::string& chemin) {
  auto octets = lecture::Lire(chemin);
  // The read error is passed on as it is, because callers look at its system number with absent().
  if (!octets) return std::unexpected(octets.error());
  // Parsing without exceptions gives a discarded value for bad text. Arrays and plain values are
  // refused too, since the callers' value() throws on anything but an object.
  auto j = nlohmann::json::parse(octets->begin(), octets->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return echec(chemin + " illisible");
  return j;
}

bool absent(const Erreur& e) { return e.numeroSysteme() == ENOENT || e.numeroSysteme() == ENOTDIR; }

Resultat<void> ecrireJSON(const std::string& chemin, const nlohmann::json& j) {
  // Bytes that are not valid UTF-8, possible in a path, are written as a replacement character; by
  // default dump() would throw.
  if (auto r = ecrireRemplacer(chemin, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0644,
                               false);
      !r)
    return echec(refusOuErreur(r.error()));
  return {};
}

class Fichiers final : public Gerant {
 public:
  explicit Fichiers(std::string dossier) : dossier_(std::move(dossier)) {}

  Resultat<bool> Existe() override {
    struct stat st {};
    const std::string chemin = dans(dossier_, kReglages);
    // The settings file alone makes the service registered; whether a process runs plays no part.
    if (::lstat(chemin.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return echecSysteme(errno, "lecture de " + chemin);
  }

  Resultat<void> Inscrire(const Reglages& r) override {
    if (auto d = creerDossiers(dossier_, 0755); !d) return echec(refusOuErreur(d.error()));
    // The folder may have existed already, so its owner and rights are checked before anything is
    // written into it.
    if (auto s = sur(); !s) return s;
    nlohmann::json j;
    j["programme"] = r.Programme;
    j["port"] = r.Port;
    j["configuration"] = r.Configuration;
    if (!r.Proxy.empty()) j["proxy"] = r.Proxy;
    return ecrireJSON(dans(dossier_, kReglages), j);
  }

  Resultat<void> Retirer() override {
    // A file that is already missing counts as removed, as for a service that was never started.
    // The process record goes too, so the service must be stopped beforehand.
    for (const char* nom : {kReglages, kProcessus, kEtat, kSortie}) {
      const std::string chemin = dans(dossier_, nom);
      if (::unlink(chemin.c_str()) != 0 && errno != ENOENT)
        return echec(refusOuErreur(echecSysteme(errno, "suppression de " + chemin).error()));
    }
    // rmdir removes only an empty folder: a file that is not one of the four stays, and gives an
    // error.
    if (::rmdir(dossier_.c_str()) != 0 && errno != ENOENT)
      return echec(refusOuErreur(echecSysteme(errno, "suppression de " + dossier_).error()));
    return {};
  }

  Resultat<void> Lancer() override {
    if (auto p = processus(); !p) {
      return std::unexpected(p.error());
    } else if (*p) {
      return {};  // already running
    }
    // What is run as root comes from this folder: it must be root's alone.
    if (auto s = sur(); !s) return s;
    auto reglages = lireJSON(dans(dossier_, kReglages));
    if (!reglages) return std::unexpected(reglages.error());
    const std::string programme = reglages->value("programme", std::string());
    const int port = reglages->value("port", 0);
    const std::string configuration = reglages->value("configuration", std::string());
    // Missing keys read as "" and 0, so settings without a program or a port stop here.
    if (programme.empty() || port <= 0) return echec(dans(dossier_, kReglages) + " incomplet");

    const std::string etat = dans(dossier_, kEtat);
    // Done before the spawn, so that a "marche" left by an earlier run is not taken for the new
    // process's and the new report is not deleted.
    if (::unlink(etat.c_str()) != 0 && errno != ENOENT)
      return echec(refusOuErreur(echecSysteme(errno, "suppression de " + etat).error()));
    const std::string sortie = dans(dossier_, kSortie);
    // Appending keeps the output of earlier runs, and a symbolic link in place of the file is
    // refused. Unlike the JSON files, it is readable by its owner only.
    plateforme::Descripteur journal(
        ::open(sortie.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!journal.valide()) return echec(refusOuErreur(echecSysteme(errno, "ouverture de " + sortie).error()));

    std::vector<std::string> args = {programme, "service", "executer", "--port", std::to_string(port)};
    if (const std::string proxy = reglages->value("proxy", std::string()); !proxy.empty()) {
      args.push_back("--proxy");
      args.push_back(proxy);
    }
    std::vector<std::string> env;
    // These three are dropped from the caller's environment: a second SORVANE_CONFIG or state
    // folder would compete with the ones added below, and NOTIFY_SOCKET would send the reports to
    // another manager.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("SORVANE_CONFIG=") || v.starts_with(std::string(kVariableEtat) + "=") ||
          v.starts_with("NOTIFY_SOCKET="))
        continue;
      env.emplace_back(v);
    }
    env.push_back("SORVANE_CONFIG=" + configuration);
    env.push_back(std::string(kVariableEtat) + "=" + dossier_);
    // These arrays point into the strings of `args` and `env`, which must not change until the
    // spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Detached: a session of its own, no terminal, its output in sortie.log.
    posix_spawn_file_actions_t actions;
    // The child applies the file actions in the order they are added: the log must be copied onto
    // 1 and 2 before everything from 3 up, the log's own descriptor included, is closed.
    posix_spawnattr_t attributs;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributs);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, journal.fd(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, journal.fd(), STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);  // nothing of the caller's stays open
    ::posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno, hence `e` in
    // the message.
    const int e = ::posix_spawn(&pid, programme.c_str(), &actions, &attributs, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributs);
    if (e != 0) return echecSysteme(e, "lancement de " + programme);

    nlohmann::json j;
    j["pid"] = pid;
    // A program that has already ended has no start time; the 0 recorded matches no live process,
    // so the next query says arrete.
    j["debut"] = debutProcessus(pid).value_or(0);
    return ecrireJSON(dans(dossier_, kProcessus), j);
  }

  Resultat<void> Stopper() override {
    auto p = processus();
    if (!p) return std::unexpected(p.error());
    if (!*p) return {};
    if (::kill(**p, SIGTERM) != 0) {
      // The process ended between the check and the signal: that is the stop asked for.
      if (errno == ESRCH) return {};
      return echec(refusOuErreur(echecSysteme(errno, "arrêt du processus " + std::to_string(**p)).error()));
    }
    return {};
  }

  Resultat<EtatProcessus> Interroger() override {
    auto p = processus();
    if (!p) return std::unexpected(p.error());
    if (!*p) return EtatProcessus::arrete;
    auto etat = lireJSON(dans(dossier_, kEtat));
    if (!etat) {
      if (absent(etat.error())) return EtatProcessus::demarrage;
      return std::unexpected(etat.error());
    }
    // A report by another pid is not about this process: with 500 recorded and 420 in etat.json,
    // the service is still starting.
    if (etat->value("pid", 0) != **p) return EtatProcessus::demarrage;
    const std::string e = etat->value("etat", std::string());
    if (e == "marche") return EtatProcessus::marche;
    if (e == "arret") return EtatProcessus::arret;
    return EtatProcessus::demarrage;
  }

 private:
  // The recorded process when it still runs: the same pid and start time.
  Resultat<std::optional<pid_t>> processus() {
    auto j = lireJSON(dans(dossier_, kProcessus));
    if (!j) {
      // No record means that nothing was started, which is an answer and not an error.
      if (absent(j.error())) return std::optional<pid_t>();
      return std::unexpected(j.error());
    }
    const pid_t pid = j->value("pid", 0);
    const std::uint64_t debut = j->value("debut", std::uint64_t{0});
    if (pid <= 0) return std::optional<pid_t>();
    auto lu = debutProcessus(pid);
    // If pid 500 was recorded with start 9000 and the live 500 started at 1200, it is another
    // program, which Stopper must not signal.
    if (!lu || *lu != debut) return std::optional<pid_t>();
    return std::optional<pid_t>(pid);
  }

  // The folder is a real folder owned by this user, which no one else may write.
  Resultat<void> sur() {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder fails the test below. Rights of
    // 0755 pass; 0775 is refused for its group write bit.
    if (::lstat(dossier_.c_str(), &st) != 0) return echecSysteme(errno, "lecture de " + dossier_);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return echec(dossier_ + " n'est pas un dossier réservé à " + (::geteuid() == 0 ? "root" : "cet utilisateur"));
    return {};
  }

  std::string dossier_;
};

}  // namespace

std::unique_ptr<Gerant> GerantFichiers(std::string dossier) { return std::make_unique<Fichiers>(std::move(dossier)); }

std::unique_ptr<Gerant> GerantDuSysteme() {
  // An empty variable counts as unset.
  if (const char* r = std::getenv("SORVANE_SERVICE_RACINE"); r && *r)
    return GerantFichiers(std::string(r) + "/var/lib/sorvane-service");
  struct stat st {};
  if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return GerantSystemd();
  return GerantFichiers("/var/lib/sorvane-service");
}

// The state-file manager's side of Notifier: "etat.json" with this process's id.
void notifierFichier(EtatProcessus e) {
  const char* dossier = std::getenv(kVariableEtat);
  if (!dossier || !*dossier) return;
  nlohmann::json j;
  j["pid"] = ::getpid();
  // Any state other than marche and arret is written as "demarrage".
  j["etat"] = e == EtatProcessus::marche ? "marche" : e == EtatProcessus::arret ? "arret" : "demarrage";
  (void)ecrireJSON(dans(dossier, kEtat), j);
}

}  // namespace sorvane::service
