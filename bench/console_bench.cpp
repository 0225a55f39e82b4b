// Serves the console on a loopback port chosen by the system over a fresh
// index in the given folder, prints "port N" once listening, and serves until
// killed. bench/console.sh drives it with wrk beside nginx.
#include <cstdio>
#include <string>

#include "store/store.h"
#include "web/web.h"

int main(int argc, char** argv) {
  using namespace sorvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage : bench_console DOSSIER\n");
    return 2;
  }
  auto index = store::Ouvrir(std::string(argv[1]) + "/index.db");
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message().c_str());
    return 1;
  }
  auto ecoute = web::EcouterTCP("127.0.0.1:0");
  if (!ecoute) {
    std::fprintf(stderr, "%s\n", ecoute.error().message().c_str());
    return 1;
  }
  web::Options o;
  o.Version = "0.1.0";
  o.Ecoute = std::move(*ecoute);
  const std::string adresse = o.Ecoute->Adresse();
  std::printf("port %s\n", adresse.substr(adresse.rfind(':') + 1).c_str());
  std::fflush(stdout);
  auto fin = web::Servir(**index, o);
  std::fprintf(stderr, "%s\n", fin ? "fin" : fin.error().message().c_str());
  return 1;
}
