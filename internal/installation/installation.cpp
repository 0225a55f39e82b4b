// The configuration folder and its JSON files.
#include "installation/installation.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "lecture/lecture.h"
#include "plateforme/plateforme.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::installation {
namespace {

// Finds the configuration folder, reads its main file into a Config, and writes the set of files
// for an installation. Nothing is kept in memory between calls: the folder's content is the only
// state. Repertoire picks the folder, and its path is then handed to Lire or Ecrire. Ecrire saves
// "sorvane.json" last, because Lire treats that file as the sign of a configured folder and it
// points to the others. Each file goes through ecrireJSON, which leaves the old content in place
// until the new one is complete.
constexpr const char* kConfig = "sorvane.json";
constexpr const char* kPolitique = "politique.json";
constexpr const char* kCout = "cout.json";

std::string dans(const std::string& dossier, const char* nom) {
  return (std::filesystem::path(dossier) / nom).string();
}

// The folder of the running program, from /proc/self/exe.
std::optional<std::string> dossierDuProgramme() {
  std::error_code ec;
  // The link gives the real path of the executable, so a program started through a symbolic link
  // still finds the folder it is installed in. An error only means no answer, and Repertoire moves
  // on to the home folder.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.parent_path().string();
}

// The user's home folder: HOME, else the password database.
std::string maison() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {}, *res = nullptr;
  char tampon[4096];
  // getpwuid_r returns 0 even when the user has no entry, so res must be tested as well. pw_dir
  // points into tampon and is copied into the returned string before the buffer goes away.
  if (::getpwuid_r(::geteuid(), &pw, tampon, sizeof tampon, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

// Creates the folder and its missing parents, owner-only.
Resultat<void> creerDossiers(const std::string& dossier) {
  std::filesystem::path chemin;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Folders that already exist are accepted
  // and keep their permissions; 0700 applies to new ones only.
  for (const auto& partie : std::filesystem::path(dossier)) {
    chemin /= partie;
    if (::mkdir(chemin.c_str(), 0700) != 0 && errno != EEXIST)
      return echecSysteme(errno, "création du dossier " + chemin.string());
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked here. stat
  // follows links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(dossier.c_str(), &st) != 0) return echecSysteme(errno, "création du dossier " + dossier);
  if (!S_ISDIR(st.st_mode)) return echecSysteme(ENOTDIR, "création du dossier " + dossier);
  return {};
}

// The text of a key, which must be a string when present.
bool texteDe(const nlohmann::json& j, const char* cle, std::string& v) {
  // A missing or null key leaves v as it was and counts as success; only a value of another type
  // gives false.
  auto it = j.find(cle);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  v = it->get<std::string>();
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Config& c) {
  // ordered_json keeps the order of insertion, so the order of these statements is the order of
  // keys in the file.
  j = nlohmann::ordered_json{{"version", c.Version}, {"index", c.Index}, {"racine", c.Racine},
                             {"destination", c.Destination}, {"politique", c.Politique}};
  if (!c.Cout.empty()) j["cout"] = c.Cout;
  j["adresse"] = c.Adresse;
  j["installe"] = c.Installe;
  j["par"] = c.Par;
}

Erreur ErrAucuneConfiguration() { return Erreur("aucune configuration", Genre::sans_configuration); }

Resultat<std::string> Repertoire() {
  // The variable wins even if its folder doesn't exist yet, which lets a first installation choose
  // where to go. A relative path is resolved against the current folder at the time of the call.
  if (const char* e = std::getenv("SORVANE_CONFIG"); e && *e) {
    std::error_code ec;
    auto p = std::filesystem::absolute(e, ec);
    if (ec) return echecSysteme(ec.value(), std::string("chemin de SORVANE_CONFIG ") + e);
    return p.string();
  }
  if (auto d = dossierDuProgramme()) {
    struct stat st {};
    if (::stat(dans(*d, kConfig).c_str(), &st) == 0) return *d;
  }
  return dans(maison(), ".sorvane");
}

std::string IndexDe(const std::string& dossier) { return dans(dossier, "sorvane.db"); }

Resultat<Config> Lire(const std::string& dossier) {
  const std::string chemin = dans(dossier, kConfig);
  auto octets = lecture::Lire(chemin);
  if (!octets) {
    // Only a missing file means "not configured". Other read errors, such as a refused permission,
    // are passed on so that they are not mistaken for a first run.
    if (octets.error().numeroSysteme() == ENOENT) return echec(ErrAucuneConfiguration());
    return echec(octets.error());
  }
  Config c;
  std::string pourquoi;
  try {
    const auto j = nlohmann::json::parse(octets->begin(), octets->end());
    if (!j.is_object()) {
      pourquoi = "un objet JSON est attendu";
    } else {
      if (auto v = j.find("version"); v != j.end() && !v->is_null()) {
        if (v->is_number_integer()) c.Version = v->get<int>();
        else pourquoi = "\"version\" n'est pas un entier";
      }
      const std::pair<const char*, std::string*> textes[] = {
          {"index", &c.Index},     {"racine", &c.Racine},   {"destination", &c.Destination},
          {"politique", &c.Politique}, {"cout", &c.Cout}, {"adresse", &c.Adresse},
          {"installe", &c.Installe}, {"par", &c.Par}};
      // The first problem found is the one reported: once pourquoi is set, later keys are not
      // read. Keys outside this table are ignored.
      for (const auto& [cle, v] : textes)
        if (pourquoi.empty() && !texteDe(j, cle, *v)) pourquoi = std::string("\"") + cle + "\" n'est pas un texte";
    }
  } catch (const std::exception& e) {
    pourquoi = e.what();
  }
  if (!pourquoi.empty()) return echec(Erreur::avecCause(chemin + " illisible : " + pourquoi, Erreur(pourquoi)));
  // Covers both a file without "index" and one where it is empty.
  if (c.Index.empty()) c.Index = IndexDe(dossier);
  return c;
}

Resultat<void> ecrireJSON(const std::string& chemin, const nlohmann::ordered_json& valeur) {
  // Paths on Linux may hold bytes that are not valid UTF-8. With "replace" they are written as the
  // replacement character, where the default handler would throw.
  const std::string texte = valeur.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // The temporary file sits beside its target because rename replaces a file in one step only
  // within one filesystem.
  const std::string tmp = chemin + ".tmp";
  // A fresh file, never through a link left at that name.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return echecSysteme(errno, "suppression de " + tmp);
  plateforme::Descripteur d(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!d.valide()) return echecSysteme(errno, "création de " + tmp);
  std::size_t fait = 0;
  // write may take only part of the text or be interrupted by a signal, so the loop resumes from
  // the bytes already written.
  while (fait < texte.size()) {
    const ssize_t n = ::write(d.fd(), texte.data() + fait, texte.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return echecSysteme(errno, "écriture de " + tmp);
    fait += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(d.fd()) != 0) return echecSysteme(errno, "synchronisation de " + tmp);
  if (int e = d.fermer(); e != 0) return echecSysteme(e, "fermeture de " + tmp);
  if (::rename(tmp.c_str(), chemin.c_str()) != 0) return echecSysteme(errno, "renommage de " + tmp);
  return {};
}

Ecriture Ecrire(const std::string& dossier, const std::string& racine, const std::string& destination,
                const std::string& adresse, const std::string& par, const cout::Politique* cout) {
  Ecriture e;
  // Returns the configuration as filled so far together with the error, so a caller can see what
  // was being attempted.
  auto echoue = [&](Erreur err) {
    e.erreur = std::move(err);
    return e;
  };
  if (auto r = creerDossiers(dossier); !r) return echoue(r.error());
  Config& c = e.config;
  c.Version = 1;
  c.Index = IndexDe(dossier);
  c.Racine = racine;
  c.Destination = destination;
  c.Adresse = adresse;
  c.Politique = dans(dossier, kPolitique);
  c.Installe = texte::rfc3339(static_cast<std::int64_t>(std::time(nullptr)));
  c.Par = par;

  struct stat st {};
  // lstat makes even a dangling link count as an existing policy, so defaults are written only
  // when nothing has that name.
  if (::lstat(c.Politique.c_str(), &st) != 0) {
    if (errno != ENOENT) return echoue(echecSysteme(errno, "lecture de " + c.Politique).error());
    const rules::Politique p = rules::PolitiqueParDefaut();
    nlohmann::ordered_json j{{"age_minimum_jours", p.AgeMinimumJours},
                             {"dossiers_exclus", p.DossiersExclus},
                             {"iban_seul_bloque", p.IBANSeulBloque},
                             {"nom", p.Nom},
                             {"seuil_certitude", p.SeuilCertitude},
                             {"taille_minimale_octets", p.TailleMinimaleOctets}};
    if (auto r = ecrireJSON(c.Politique, j); !r) return echoue(r.error());
  }
  // Run on a kept policy and on a new one alike. A refusal stops here, before the cost file and
  // "sorvane.json" are touched.
  if (auto lue = rules::ChargerPolitiqueFichier(c.Politique); lue.erreur) return echoue(*lue.erreur);

  const std::string cheminCout = dans(dossier, kCout);
  if (cout) {
    nlohmann::ordered_json j;
    // The parameter cout doesn't get in the way: before "::" the language looks up only namespaces
    // and types.
    cout::to_json(j, *cout);
    if (auto r = ecrireJSON(cheminCout, j); !r) return echoue(r.error());
    // Set only when a cost policy was written. Without one, the old file is removed and the empty
    // path keeps the "cout" key out of "sorvane.json".
    c.Cout = cheminCout;
  } else if (::unlink(cheminCout.c_str()) != 0 && errno != ENOENT) {
    return echoue(echecSysteme(errno, "suppression de " + cheminCout).error());
  }
  nlohmann::ordered_json j;
  to_json(j, c);
  if (auto r = ecrireJSON(dans(dossier, kConfig), j); !r) return echoue(r.error());
  return e;
}

}  // namespace sorvane::installation
