// One window per user session: a lock file held with flock for the life of the
// process, and a Unix socket beside it on which a second launch hands its
// start path over. A message is taken only from this user's or root's process
// (SO_PEERCRED); every other peer is answered 0.
//
// On the socket: the tag (4 bytes, little-endian), the content's length (4
// bytes, little-endian), the content; the answer is one byte, '1' or '0'.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fenetre/appli.h"
#include "plateforme/systeme.h"

namespace sorvane::fenetre {

namespace {

using Horloge = std::chrono::steady_clock;

// Whether the folder is a real folder of ours that nobody else may enter.
bool dossierSur(const std::string& d) {
  struct stat st{};
  return ::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Writes all the bytes, failing at the deadline.
bool ecrireTout(int fd, std::string_view o, Horloge::time_point limite) {
  while (!o.empty()) {
    auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now()).count();
    pollfd p{fd, POLLOUT, 0};
    if (reste <= 0 || ::poll(&p, 1, static_cast<int>(reste)) <= 0) return false;
    ssize_t n = ::send(fd, o.data(), o.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    o.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly n bytes (into `dans` when given), failing at the deadline or the end.
bool lireTout(int fd, std::size_t n, std::string* dans, Horloge::time_point limite) {
  char tampon[16384];
  while (n > 0) {
    auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (reste <= 0 || ::poll(&p, 1, static_cast<int>(reste)) <= 0) return false;
    ssize_t k = ::recv(fd, tampon, std::min(n, sizeof tampon), MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) return false;
    if (dans) dans->append(tampon, static_cast<std::size_t>(k));
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

std::uint32_t lireU32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Resultat<sockaddr_un> adresse(const std::string& prise) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (prise.size() >= sizeof a.sun_path) return echec("chemin de prise trop long : " + prise);
  std::memcpy(a.sun_path, prise.c_str(), prise.size() + 1);
  return a;
}

// The lock kept by Instance until the process ends.
plateforme::Descripteur& verrouDuProcessus() {
  static plateforme::Descripteur garde;
  return garde;
}

}  // namespace

bool PairAdmis(uid_t pair, uid_t moi) { return pair == moi || pair == 0; }

Resultat<std::string> DossierSession() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') return std::string(x);
  const uid_t moi = ::geteuid();
  // Root under sudo asks the window of the user who called sudo.
  if (const char* s = std::getenv("SUDO_UID"); moi == 0 && s && *s) {
    std::string d = "/run/user/" + std::string(s);
    struct stat st{};
    if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
  }
  std::string d = "/run/user/" + std::to_string(moi);
  if (dossierSur(d)) return d;
  // Not a folder of /tmp, where another user could create it first and so
  // block the window: one under the user's own home.
  std::string maison;
  if (const char* h = std::getenv("HOME"); h && *h == '/') {
    maison = h;
  } else {
    auto p = plateforme::DossierPersonnel(moi);
    if (!p) return echec("dossier de session", p.error());
    maison = std::move(*p);
  }
  return DossierSessionSous(maison);
}

Resultat<std::string> DossierSessionSous(const std::string& maison) {
  if (maison.empty() || maison[0] != '/') return echec("dossier de session : dossier personnel inconnu");
  std::string d = maison;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  for (const char* partie : {"/.cache", "/sorvane", "/session"}) {
    d += partie;
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return echecSysteme(errno, "dossier de session " + d);
  }
  if (!dossierSur(d))
    return echec("dossier de session " + d + " : il doit être un dossier de cet utilisateur, fermé aux autres");
  return d;
}

std::string VerrouSession(const std::string& dossier) { return dossier + "/sorvane-fenetre.verrou"; }
std::string PriseSession(const std::string& dossier) { return dossier + "/sorvane-fenetre.prise"; }

Resultat<bool> InstanceDans(const std::string& dossier, const std::string& chemin, plateforme::Descripteur& garde,
                            int essais, std::chrono::milliseconds pause,
                            const std::function<void(std::chrono::milliseconds)>& dormir) {
  const std::string v = VerrouSession(dossier);
  plateforme::Descripteur fd(::open(v.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valide()) return echecSysteme(errno, "verrou de session " + v);
  if (::flock(fd.fd(), LOCK_EX | LOCK_NB) == 0) {
    garde = std::move(fd);
    return true;
  }
  if (errno != EWOULDBLOCK) return echecSysteme(errno, "verrou de session " + v);
  fd.fermer();
  const std::string contenu = EncoderMessage(chemin);
  for (int i = 0; i < essais; ++i) {
    if (TransmettreA(PriseSession(dossier), kEtiquette, contenu, kAttenteTransmission)) return false;
    dormir(pause);
  }
  return echec(std::string(kDejaEnCours));
}

Resultat<bool> Instance(const std::string& chemin) {
  auto d = DossierSession();
  if (!d) return std::unexpected(d.error());
  if (verrouDuProcessus().valide()) return true;
  return InstanceDans(*d, chemin, verrouDuProcessus(), kEssaisTransmission, kPauseTransmission,
                      [](std::chrono::milliseconds p) { std::this_thread::sleep_for(p); });
}

bool TransmettreA(const std::string& prise, std::uint32_t etiquette, std::string_view contenu,
                  std::chrono::milliseconds attente) {
  auto a = adresse(prise);
  if (!a) return false;
  plateforme::Descripteur s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valide() || ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return false;
  const auto limite = Horloge::now() + attente;
  std::string trame(8, '\0');
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(contenu.size(), UINT32_MAX));
  for (int i = 0; i < 4; ++i) {
    trame[i] = static_cast<char>((etiquette >> (8 * i)) & 0xff);
    trame[4 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  }
  trame.append(contenu.substr(0, n));
  if (!ecrireTout(s.fd(), trame, limite)) return false;
  std::string reponse;
  return lireTout(s.fd(), 1, &reponse, limite) && reponse == "1";
}

bool Transmettre(const std::string& chemin) {
  auto d = DossierSession();
  return d && TransmettreA(PriseSession(*d), kEtiquette, EncoderMessage(chemin), kAttenteTransmission);
}

// ---- The running window's socket

Resultat<std::unique_ptr<Accueil>> Accueil::Ouvrir(const std::string& prise,
                                                   std::function<int(std::uint32_t, std::string_view)> recu) {
  auto a = adresse(prise);
  if (!a) return std::unexpected(a.error());
  std::unique_ptr<Accueil> r(new Accueil());
  r->prise_ = prise;
  r->recu_ = std::move(recu);
  r->ecoute_ = plateforme::Descripteur(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!r->ecoute_.valide()) return echecSysteme(errno, "prise " + prise);
  // The session lock is ours: a socket file left by an ended window is stale.
  ::unlink(prise.c_str());
  const mode_t avant = ::umask(0177);
  const int lie = ::bind(r->ecoute_.fd(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  const int numero = errno;
  ::umask(avant);
  if (lie != 0) return echecSysteme(numero, "prise " + prise);
  if (::listen(r->ecoute_.fd(), 16) != 0) return echecSysteme(errno, "prise " + prise);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return echecSysteme(errno, "prise " + prise);
  r->reveil_[0] = plateforme::Descripteur(p[0]);
  r->reveil_[1] = plateforme::Descripteur(p[1]);
  Accueil* soi = r.get();
  r->fil_ = std::jthread([soi](std::stop_token fin) { soi->servir(fin); });
  return r;
}

Accueil::~Accueil() {
  fil_.request_stop();
  (void)!::write(reveil_[1].fd(), "x", 1);
  if (fil_.joinable()) fil_.join();
  ::unlink(prise_.c_str());
}

void Accueil::servir(std::stop_token fin) {
  while (!fin.stop_requested()) {
    pollfd p[2] = {{ecoute_.fd(), POLLIN, 0}, {reveil_[0].fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    plateforme::Descripteur c(::accept4(ecoute_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valide()) continue;
    try {
      ucred cred{};
      socklen_t n = sizeof cred;
      const auto limite = Horloge::now() + kAttenteTransmission;
      if (::getsockopt(c.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || !PairAdmis(cred.uid, ::geteuid())) {
        (void)ecrireTout(c.fd(), "0", limite);
        continue;
      }
      std::string entete;
      if (!lireTout(c.fd(), 8, &entete, limite)) continue;
      const auto* o = reinterpret_cast<const unsigned char*>(entete.data());
      const std::uint32_t etiquette = lireU32(o), taille = lireU32(o + 4);
      std::string contenu;
      // A content beyond the limit is read and dropped: the window still comes forward.
      if (taille > kMessageMax) {
        if (!lireTout(c.fd(), taille, nullptr, limite)) continue;
        contenu.assign(kMessageMax + 1, ' ');
      } else if (!lireTout(c.fd(), taille, &contenu, limite)) {
        continue;
      }
      const int reponse = recu_ ? recu_(etiquette, contenu) : 0;
      (void)ecrireTout(c.fd(), reponse == 1 ? "1" : "0", limite);
    } catch (...) {
      // One bad connection never stops the socket.
    }
  }
}

}  // namespace sorvane::fenetre
