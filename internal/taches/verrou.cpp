#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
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

// Opens (creating it when missing) the lock file of an index.
Resultat<plateforme::Descripteur> ouvrirFichier(const std::string& index) {
  std::string chemin = index + ".verrou";
  if (auto v = plateforme::VerifierChemin(chemin); !v) return std::unexpected(v.error());
  int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  return plateforme::Descripteur(fd);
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
  std::string nom = arguments[0];
  if (auto k = nom.rfind('/'); k != std::string::npos) nom = nom.substr(k + 1);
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

Resultat<Verrou> Prendre(const std::string& index, std::string_view quoi) {
  auto f = ouvrirFichier(index);
  if (!f) return echec("verrou de l'index", f.error());
  auto pris = verrouiller(f->fd());
  if (!pris) return echec("verrou de l'index", pris.error());
  if (!*pris) {
    ErrIndexOccupe e{lireOccupant(f->fd())};
    return echec(e.erreur());
  }
  Occupant o{std::string(quoi), programme(), static_cast<std::int64_t>(::getpid()),
             Horodatage(std::chrono::system_clock::now())};
  std::string texte = VersJson(o).dump(-1, ' ', false, json::error_handler_t::replace);
  // A record that cannot be written leaves the lock held all the same.
  if (::ftruncate(f->fd(), 0) == 0) (void)::pwrite(f->fd(), texte.data(), texte.size(), 0);
  return Verrou(std::move(*f));
}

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
