#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "plateforme/verrou.h"
#include "taches/interne.h"
#include "texte/texte.h"

namespace sorvane::taches {

namespace {

using json = nlohmann::ordered_json;

// SQLite's primary result codes for a busy and a locked database.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

// Opens (creating it owner-only when missing) the lock file of an index. The
// program often runs as root beside files others can write: a link planted there
// is never followed, and only a regular file with one name is used, so that the
// truncation and the record never reach another file.
Resultat<plateforme::Descripteur> ouvrirFichier(const std::string& index) {
  std::string chemin = index + ".verrou";
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return echec(Erreur::systeme(e, "open " + chemin + " : lien symbolique, refusé"));
    return echecSysteme(e, "open " + chemin);
  }
  plateforme::Descripteur d(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return echecSysteme(errno, "stat " + chemin);
  if (!S_ISREG(st.st_mode))
    return echec(Erreur::systeme(EINVAL, "open " + chemin + " : pas un fichier ordinaire, refusé"));
  if (st.st_nlink > 1)
    return echec(Erreur::systeme(EMLINK, "open " + chemin + " : fichier à plusieurs noms (liens physiques), refusé"));
  return d;
}

// True when the lock file's path still names the open file.
bool toujoursLa(int fd, const std::string& index) {
  struct stat ouvert {}, nomme {};
  return ::fstat(fd, &ouvert) == 0 && ::lstat((index + ".verrou").c_str(), &nomme) == 0 &&
         ouvert.st_dev == nomme.st_dev && ouvert.st_ino == nomme.st_ino;
}

// Decodes one holder record; nothing when the text is not such a record.
std::optional<Occupant> decoder(std::string_view texte) {
  json j = json::parse(texte, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Occupant o;
  auto texteDe = [&](const char* cle, std::string& champ) {
    auto it = j.find(cle);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    champ = it->get<std::string>();
    return true;
  };
  if (!texteDe("quoi", o.Quoi) || !texteDe("programme", o.Programme) || !texteDe("depuis", o.Depuis))
    return std::nullopt;
  if (auto it = j.find("pid"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    o.PID = it->get<std::int64_t>();
  }
  if (!o.Depuis.empty() && !texte::lireRfc3339(o.Depuis)) return std::nullopt;
  return o;
}

}  // namespace

std::string programmeDe(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {};
  std::string nom = texte::nomDe(arguments[0]);
  if (nom.ends_with(".exe")) nom.resize(nom.size() - 4);
  if (arguments.size() > 1 && !arguments[1].starts_with('-')) nom += " " + arguments[1];
  return nom;
}

std::string programme() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string brut(std::istreambuf_iterator<char>(f), {});
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < brut.size() && arguments.size() < 2) {
    std::size_t j = brut.find('\0', i);
    if (j == std::string::npos) j = brut.size();
    arguments.push_back(brut.substr(i, j - i));
    i = j + 1;
  }
  return programmeDe(arguments);
}

Occupant lireOccupant(int fd) {
  Occupant lu;
  for (int essai = 0; essai < 40; ++essai) {
    char tampon[4096];
    ssize_t n = ::pread(fd, tampon, sizeof tampon, 0);
    if (n > 0) {
      if (auto o = decoder(std::string_view(tampon, static_cast<std::size_t>(n)))) {
        lu = std::move(*o);
        if (lu.PID != 0) return lu;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lu;
}

bool occupeParSQLite(const Erreur& e) {
  for (const Erreur* c = &e; c; c = c->cause()) {
    if (c->domaine() == Domaine::sqlite) {
      int primaire = c->code() & 0xff;
      if (primaire == kSqliteBusy || primaire == kSqliteLocked) return true;
    }
    const std::string& m = c->message();
    if (m.find("SQLITE_BUSY") != std::string::npos || m.find("database is locked") != std::string::npos ||
        m.find("SQLITE_LOCKED") != std::string::npos)
      return true;
  }
  return false;
}

Resultat<bool> verrouiller(int fd) { return plateforme::VerrouillerOctets(fd, kOctetVerrou, 1); }

Resultat<bool> tenu(int fd) { return plateforme::OctetsTenus(fd, kOctetVerrou, 1); }

Resultat<void> deverrouiller(int fd) { return plateforme::DeverrouillerOctets(fd, kOctetVerrou, 1); }

nlohmann::ordered_json VersJson(const Occupant& o) {
  return json{{"quoi", o.Quoi}, {"programme", o.Programme}, {"pid", o.PID}, {"depuis", o.Depuis}};
}

std::string ErrIndexOccupe::Error() const {
  if (PID == 0) return "une autre opération écrit dans l'index : attendez qu'elle se termine";
  // Depuis is RFC 3339: its own digits give the date in the offset it was written with.
  std::string date = Depuis;
  if (Depuis.size() >= 19)
    date = Depuis.substr(8, 2) + "/" + Depuis.substr(5, 2) + "/" + Depuis.substr(0, 4) + " " + Depuis.substr(11, 8);
  return "une autre opération écrit dans l'index : " + Quoi + " (" + Programme + ", processus " + std::to_string(PID) +
         ", depuis " + date + ")";
}

Erreur ErrIndexOccupe::erreur() const { return Erreur(Error(), Genre::index_occupe); }

std::string ErrOccupe::Error() const { return "une opération est déjà en cours : " + Nom; }

Erreur ErrOccupe::erreur() const { return Erreur(Error(), Genre::tache_en_cours); }

void Verrou::Rendre() {
  if (!f_.valide()) return;
  (void)::ftruncate(f_.fd(), 0);
  (void)deverrouiller(f_.fd());
  f_.fermer();
}

Resultat<Verrou> prendreAvec(const std::string& index, std::string_view quoi,
                             const std::function<void()>& entreOuvertureEtVerrou) {
  // A lock taken on a file that another has since deleted or replaced guards
  // nothing: the path must still name it, else the lock is taken again.
  constexpr int kEssais = 8;
  for (int essai = 0; essai < kEssais; ++essai) {
    auto f = ouvrirFichier(index);
    if (!f) return echec("verrou de l'index", f.error());
    if (entreOuvertureEtVerrou) entreOuvertureEtVerrou();
    auto pris = verrouiller(f->fd());
    if (!pris) return echec("verrou de l'index", pris.error());
    if (!*pris) {
      ErrIndexOccupe e{lireOccupant(f->fd())};
      return echec(e.erreur());
    }
    if (!toujoursLa(f->fd(), index)) {
      (void)deverrouiller(f->fd());
      continue;
    }
    Occupant o{std::string(quoi), programme(), static_cast<std::int64_t>(::getpid()),
               Horodatage(std::chrono::system_clock::now())};
    std::string texte = VersJson(o).dump(-1, ' ', false, json::error_handler_t::replace);
    // A record that cannot be written leaves the lock held all the same.
    if (::ftruncate(f->fd(), 0) == 0) (void)::pwrite(f->fd(), texte.data(), texte.size(), 0);
    return Verrou(std::move(*f));
  }
  return echec("verrou de l'index : " + index + ".verrou change de fichier à chaque prise");
}

Resultat<Verrou> Prendre(const std::string& index, std::string_view quoi) { return prendreAvec(index, quoi, {}); }

Erreur Traduire(const std::string& index, const Erreur& e) {
  if (index.empty() || !occupeParSQLite(e) || e.est(Genre::index_occupe)) return e;
  ErrIndexOccupe occ;
  if (auto f = ouvrirFichier(index)) {
    // Only looks at the lock: taking it even for a moment would refuse a Prendre
    // made at that instant. Free: a record left by a dead holder is not trusted.
    auto occupe = tenu(f->fd());
    if (!occupe || *occupe) occ = ErrIndexOccupe{lireOccupant(f->fd())};
  }
  return Erreur::avecCause(occ.Error(), e, Genre::index_occupe);
}

}  // namespace sorvane::taches
