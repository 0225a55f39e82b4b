// The in-memory listener: Composer makes a connected socket pair and waits
// until an Accept takes its server end (a rendezvous, nothing queued for later);
// the close wakes both sides.
#include <sys/socket.h>

#include "fenetre/fenetre.h"

namespace sorvane::fenetre {

namespace {
constexpr std::string_view kFermee = "écoute en mémoire fermée";
}

// A server end offered by Composer, and whether an Accept took it.
struct Ecoute::Offre {
  plateforme::Descripteur serveur;
  bool prise = false;
};

Ecoute::Ecoute(std::shared_ptr<taches::Registre> taches) : Taches(std::move(taches)) {}

std::shared_ptr<Ecoute> NouvelleEcoute(std::shared_ptr<taches::Registre> taches) {
  return std::make_shared<Ecoute>(std::move(taches));
}

std::string Ecoute::Addr() const { return "127.0.0.1:8099"; }

void Ecoute::Close() {
  std::lock_guard l(mu_);
  if (fin_) return;
  fin_ = true;
  cv_.notify_all();
}

Resultat<web::Connexion> Ecoute::Accept() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return fin_ || !entrantes_.empty(); });
  if (fin_) return echec(std::string(kFermee));
  auto o = std::move(entrantes_.front());
  entrantes_.pop_front();
  o->prise = true;
  cv_.notify_all();
  // Every in-memory peer stands for a local one.
  return web::Connexion{std::move(o->serveur), "127.0.0.1:0"};
}

Resultat<plateforme::Descripteur> Ecoute::Composer(std::stop_token fin) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return echecSysteme(errno, "connexion en mémoire");
  plateforme::Descripteur client(fds[0]);
  auto o = std::make_shared<Offre>();
  o->serveur = plateforme::Descripteur(fds[1]);
  // Registered before the lock: a token already stopped runs it at once.
  std::stop_callback reveil(fin, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  if (fin_) return echec(std::string(kFermee));
  entrantes_.push_back(o);
  cv_.notify_all();
  cv_.wait(l, [&] { return o->prise || fin_ || fin.stop_requested(); });
  if (o->prise) return client;
  std::erase(entrantes_, o);
  if (fin_) return echec(std::string(kFermee));
  return echec("connexion en mémoire abandonnée", Genre::annule);
}

}  // namespace sorvane::fenetre
