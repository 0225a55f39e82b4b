// Requests per second of one console route on 8 threads: through the bridge's
// Traiter in mode local (in-memory listener), and with the same HTTP client
// over loopback TCP to a console on the same index, in the same run.
// usage : bench_pont [ROUTE [SECONDES]]   (default "/api/tache", 3 s)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "fenetre/client.h"
#include "fenetre/fenetre.h"
#include "store/store.h"
#include "web/web.h"

using namespace sorvane;

namespace {

// Requests per second of `une` on `fils` threads for `duree`; counts the statuses seen.
double mesurer(int fils, std::chrono::duration<double> duree, const std::function<int()>& une,
               std::map<int, long>& statuts) {
  std::atomic<long> n{0};
  std::atomic<bool> fin{false};
  std::mutex mu;
  auto debut = std::chrono::steady_clock::now();
  // Declared after the counters, the flag and the mutex, so it is destroyed, and its threads
  // joined, before anything they refer to.
  std::vector<std::jthread> t;
  for (int i = 0; i < fils; ++i)
    t.emplace_back([&] {
      // Each thread counts into its own map, so the lock is taken once, at its end, and not on
      // each request. A request under way when `fin` is set still completes and is counted.
      std::map<int, long> vus;
      while (!fin) {
        ++vus[une()];
        ++n;
      }
      std::lock_guard l(mu);
      for (auto [k, v] : vus) statuts[k] += v;
    });
  std::this_thread::sleep_for(duree);
  // Must come before the clear: the loops watch this flag and not the jthread's stop token, so
  // joining first would wait without end.
  fin = true;
  // Destroying the jthreads joins them, so `n` and `statuts` are final afterwards. The clock is
  // read after the join, so the last requests weigh in both terms: 24 000 requests in 3.01 s give
  // about 7 973 req/s.
  t.clear();
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

void afficher(const char* nom, double debit, const std::map<int, long>& statuts) {
  std::printf("%-40s %10.0f req/s  (statuts :", nom, debit);
  for (auto [k, v] : statuts) std::printf(" %d×%ld", k, v);
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string route = argc > 1 ? argv[1] : "/api/tache";
  const double secondes = argc > 2 ? std::atof(argv[2]) : 3.0;
  auto dossier = std::filesystem::temp_directory_path() / ("bench-pont-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dossier);
  auto index = store::Ouvrir((dossier / "index.db").string());
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message().c_str());
    return 1;
  }
  auto registre = std::make_shared<taches::Registre>();

  // The console on the in-memory listener, and the bridge connected to it.
  auto memoire = fenetre::NouvelleEcoute(registre);
  web::Options o;
  o.Version = "0.1.0";
  o.Adresse = memoire->Addr();
  o.Taches = registre;
  auto srvM = web::construire(**index, o);
  // The same console on a loopback port.
  auto tcp = web::EcouterTCP("127.0.0.1:0");
  if (!srvM || !tcp) {
    std::fprintf(stderr, "console impossible à démarrer\n");
    return 1;
  }
  std::shared_ptr<web::Ecoute> ecouteTCP(std::move(*tcp));
  o.Adresse = ecouteTCP->Adresse();
  auto srvT = web::construire(**index, o);
  if (!srvT) return 1;
  std::shared_ptr<web::serveur> m(std::move(*srvM)), t(std::move(*srvT));
  // Both threads capture locals of main by reference and are joined before main ends. No return
  // stands between here and the joins, since destroying a joinable std::thread ends the process.
  std::thread filM([&] { (void)web::servir(m, memoire); });
  std::thread filT([&] { (void)web::servir(t, ecouteTCP); });

  auto pont = fenetre::NouveauPont();
  pont->BrancherLocal(memoire);
  const fenetre::Requete q{"GET", fenetre::OrigineInterne() + route, {{"Accept", {"application/json"}}}, ""};

  const int port = std::stoi(ecouteTCP->Adresse().substr(ecouteTCP->Adresse().rfind(':') + 1));
  auto composerTCP = [port]() -> Resultat<plateforme::Descripteur> {
    plateforme::Descripteur fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valide() || ::connect(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return echecSysteme(errno, "connexion TCP");
    // Without Nagle's algorithm a small request leaves at once rather than waiting for an
    // acknowledgement, which would weigh on the TCP figure.
    int un = 1;
    ::setsockopt(fd.fd(), IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    return fd;
  };
  fenetre::Client client(fenetre::Transport{composerTCP, ""}, false);
  const fenetre::Envoi e{"GET", "http://localhost" + route, {{"Accept", "application/json"}}, ""};

  std::printf("GET %s, 8 fils, %.1f s chacun\n", route.c_str(), secondes);
  std::map<int, long> sM, sT;
  // The two measures run one after the other, so that they do not compete for the cores.
  double dM = mesurer(8, std::chrono::duration<double>(secondes), [&] { return pont->Traiter(q).Code; }, sM);
  double dT = mesurer(8, std::chrono::duration<double>(secondes), [&] {
    auto r = client.Envoyer(e);
    // A request that got no response is counted under status 0, so failures show in the printed
    // statuses.
    return r ? r->code : 0;
  }, sT);
  afficher("Traiter, écoute en mémoire", dM, sM);
  afficher("même client, TCP 127.0.0.1 (pair)", dT, sT);

  // The listeners are closed before the joins so that the serving threads can finish; the index is
  // closed and its folder removed only once nothing serves from it.
  memoire->Close();
  ecouteTCP->Fermer();
  filM.join();
  filT.join();
  (void)(*index)->Fermer();
  std::filesystem::remove_all(dossier);
  return 0;
}
