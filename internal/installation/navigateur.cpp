// Opening an address in the user's default browser through xdg-open.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "installation/installation.h"
#include "plateforme/plateforme.h"
#include "plateforme/processus.h"
#include "texte/texte.h"

namespace sorvane::installation {
namespace {

// How long a redirect page stays after xdg-open ended: time for the browser to read it.
constexpr auto kDureePage = std::chrono::seconds(30);

// The text for an HTML attribute between double quotes.
std::string attribut(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#39;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      default: r += c;
    }
  }
  return r;
}

// A folder only its owner may enter: $XDG_RUNTIME_DIR, else the configuration folder.
Resultat<std::string> dossierPrive() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    struct stat st {};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
      return std::string(x);
  }
  auto d = Repertoire();
  if (!d) return d;
  if (::mkdir(d->c_str(), 0700) != 0 && errno != EEXIST) return echecSysteme(errno, "création du dossier " + *d);
  return d;
}

// Writes an owner-only page that sends the browser on to the address; gives its path.
Resultat<std::string> pageDeRedirection(const std::string& adresse) {
  auto dossier = dossierPrive();
  if (!dossier) return dossier;
  unsigned char alea[12];
  if (::RAND_bytes(alea, sizeof alea) != 1) return echec("aléa indisponible pour la page d'ouverture");
  const std::string nom = "sorvane-ouverture-" + texte::hexa(alea, sizeof alea);
  const std::string chemin = (std::filesystem::path(*dossier) / (nom + ".html")).string();
  const std::string a = attribut(adresse);
  const std::string page = "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
                           "<meta name=\"referrer\" content=\"no-referrer\">"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + a + "\"><title>Sorvane</title></head>"
                           "<body><p><a href=\"" + a + "\">Ouvrir Sorvane</a></p></body></html>\n";
  plateforme::Descripteur d(::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!d.valide()) return echecSysteme(errno, "création de " + chemin);
  std::size_t fait = 0;
  while (fait < page.size()) {
    const ssize_t n = ::write(d.fd(), page.data() + fait, page.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::unlink(chemin.c_str());
      return echecSysteme(e, "écriture de " + chemin);
    }
    fait += static_cast<std::size_t>(n);
  }
  if (int e = d.fermer(); e != 0) {
    ::unlink(chemin.c_str());
    return echecSysteme(e, "fermeture de " + chemin);
  }
  return chemin;
}

}  // namespace

Resultat<void> OuvrirNavigateur(const std::string& adresse) {
  if (auto r = plateforme::VerifierChemin(adresse); !r) return r;
  if (adresse.empty() || adresse[0] == '-') return echec("adresse à ouvrir invalide : " + adresse);
  // Every user can read a process's arguments in /proc: a token stays off them.
  if (adresse.find_first_of("?#") == std::string::npos) return plateforme::OuvrirNavigateur(adresse);
  auto page = pageDeRedirection(adresse);
  if (!page) return echec(page.error());
  // Once xdg-open ended, the page is removed when the browser had time to read it.
  auto r = plateforme::OuvrirNavigateur(*page, [p = *page] {
    std::this_thread::sleep_for(kDureePage);
    ::unlink(p.c_str());
  });
  if (!r) ::unlink(page->c_str());
  return r;
}

}  // namespace sorvane::installation
