// GET "/api/etat" on loopback right after one manual decision, on a generated
// index of N files (its folders under one analysed root), beside the same
// summary counted by one plain SELECT over the file table in the same process:
// runs in turn (decision, our answer, decision, the plain count, decision, the
// dashboard's figures alone as the handler reads them, and the folder table
// read whole), medians, the ratio of the first two and each run of our answer.
// The index is generated once per size in the given folder and kept there.
// Usage: bench_etat DOSSIER N [runs] (default 7 runs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/tableau.h"
#include "web/web.h"

namespace {

using namespace sorvane;
using Horloge = std::chrono::steady_clock;

double ms(Horloge::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double mediane(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void mourir(const std::string& quoi) {
  std::fprintf(stderr, "%s\n", quoi.c_str());
  std::exit(1);
}

// N files in folders of 20 under five services, modified over 25 years, a
// label, a decision and a reading state each from small rotations, one in 20
// with personal data, an extract of a few hundred bytes; the folder table and a
// journal of one line per 100 files.
void generer(store::Store& s, std::int64_t n) {
  const char* etiquettes[] = {"facture", "contrat", "bulletin_paie", "devis", "courrier", "", "plan", "note"};
  const char* decisions[] = {"garder", "archiver", "a_decider", "", "dependant", "garder", "archiver"};
  const char* lectures[] = {"", "", "", "scan", "", "protege", "", "trop_gros", "", ""};
  const char* motifs[] = {R"(["iban"])", R"(["nir", "sante"])", R"(["piece_identite"])"};
  const std::string extrait(400, 'x');
  const std::int64_t debut = 1'000'000'000;  // 2001
  auto tx = s.Debuter();
  if (!tx) mourir(tx.error().message());
  auto st = tx->acces().preparer(
      "INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, extrait, "
      "extractible, lecture, sensible, motifs_sensibles, etiquette, decision) "
      "VALUES (?, ?, ?, 'txt', ?, ?, ?, ?, 'qualifie', ?, ?, ?, ?, ?, ?, ?)");
  if (!st) mourir(st.error().message());
  for (std::int64_t k = 0; k < n; ++k) {
    const std::string dossier =
        "/partage/service-" + std::to_string((k / 20) % 5) + "/dossier-" + std::to_string(k / 20);
    const std::string nom = "document-" + std::to_string(k) + ".txt";
    const std::int64_t modifie = debut + (k * 7919) % (25 * 365 * 86400LL);
    const bool sensible = k % 20 == 0;
    st->lier(dossier + "/" + nom, dossier, nom, 1000 + (k * 37) % 500000, modifie, modifie, modifie, extrait,
             k % 9 != 0, lectures[k % 10], sensible, sensible ? motifs[(k / 20) % 3] : "[]", etiquettes[k % 8],
             decisions[k % 7]);
    if (auto r = st->executer(); !r) mourir(r.error().message());
  }
  for (const char* sql :
       {"INSERT INTO dossiers (chemin, nb_fichiers, taille, dernier_acces) "
        "SELECT dossier, COUNT(*), SUM(taille), MAX(accede) FROM fichiers GROUP BY dossier",
        "INSERT INTO journal (quand, quoi, fichier_id, qui) SELECT modifie, 'qualification', id, 'banc' "
        "FROM fichiers WHERE id % 100 = 0",
        "INSERT INTO journal (quand, quoi, qui) VALUES (unixepoch(), 'scan', 'banc')"})
    if (auto r = tx->acces().executer(sql); !r) mourir(r.error().message());
  if (auto r = tx->valider(); !r) mourir(r.error().message());
}

// One GET on loopback with a fresh connection; the answer's size, or -1.
long obtenir(int port, const std::string& chemin) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in adr{};
  adr.sin_family = AF_INET;
  adr.sin_port = htons(static_cast<std::uint16_t>(port));
  adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET " + chemin + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
                          "Connection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string rep;
  char tampon[65536];
  for (ssize_t lu; (lu = ::read(fd, tampon, sizeof tampon)) > 0;) rep.append(tampon, static_cast<std::size_t>(lu));
  ::close(fd);
  if (rep.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "%s\n", rep.substr(0, 300).c_str());
    return -1;
  }
  return static_cast<long>(rep.size());
}

// The plain count: the summary's figures in one SELECT over every file.
constexpr const char* kCompte =
    "SELECT COUNT(*), IFNULL(SUM(taille), 0), SUM(decision = 'archiver'), SUM(sensible = 1), "
    "SUM(decision = 'a_decider'), SUM(extractible = 0 AND etat <> 'inventorie') FROM fichiers";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) mourir("usage : bench_etat DOSSIER N [essais]");
  const std::string dossier = argv[1];
  const std::int64_t n = std::atoll(argv[2]);
  const int essais = argc > 3 ? std::atoi(argv[3]) : 7;
  std::filesystem::create_directories(dossier);
  const std::string chemin = dossier + "/etat-" + std::to_string(n) + ".db";
  const bool neuf = !std::filesystem::exists(chemin);

  auto index = store::Ouvrir(chemin);
  if (!index) mourir(index.error().message());
  store::Store& s = **index;
  if (neuf) {
    const auto t0 = Horloge::now();
    generer(s, n);
    std::printf("index de %lld fichiers généré en %.1f s\n", static_cast<long long>(n), ms(Horloge::now() - t0) / 1000);
  }

  // The share's root as an analysis records it: the dashboard's folders are
  // grouped under it (an index generated before this row existed gets it here).
  if (auto r = s.DB().executer("INSERT INTO analyses (racine, debut, fin) SELECT '/partage', 1, 1 "
                               "WHERE NOT EXISTS (SELECT 1 FROM analyses WHERE racine = '/partage')");
      !r)
    mourir(r.error().message());

  auto ecoute = web::EcouterTCP("127.0.0.1:0");
  if (!ecoute) mourir(ecoute.error().message());
  web::Options o;
  o.Version = "banc";
  o.Ecoute = std::move(*ecoute);
  const std::string adresse = o.Ecoute->Adresse();
  const int port = std::atoi(adresse.substr(adresse.rfind(':') + 1).c_str());
  std::thread([&s, o]() mutable { (void)web::Servir(s, std::move(o)); }).detach();

  // The first answer after opening, totals filled if the index lacked them.
  const auto t0 = Horloge::now();
  if (obtenir(port, "/api/etat") < 0) mourir("api/etat n'a pas répondu");
  const double premier = ms(Horloge::now() - t0);

  std::vector<double> etat, compte, figures, dossiers;
  long taille = 0;
  for (int i = 0; i < essais; ++i) {
    // One manual decision, then our answer; another, then the plain count.
    // File k + 1 holds personal data when k is a multiple of 20: never decided from a list.
    std::int64_t id = 1 + (i * 7919) % n;
    if ((id - 1) % 20 == 0) ++id;
    const std::vector<std::int64_t> ids{id};
    if (auto d = s.DeciderManuellement(ids, i % 2 ? "archiver" : "garder", "banc"); !d) mourir(d.error().message());
    auto t = Horloge::now();
    taille = obtenir(port, "/api/etat");
    if (taille < 0) mourir("api/etat n'a pas répondu");
    etat.push_back(ms(Horloge::now() - t));

    if (auto d = s.DeciderManuellement(ids, i % 2 ? "garder" : "archiver", "banc"); !d) mourir(d.error().message());
    t = Horloge::now();
    {
      auto a = s.DB();
      auto st = a.preparer(kCompte);
      if (!st) mourir(st.error().message());
      if (auto r = st->suivante(); !r) mourir(r.error().message());
    }
    compte.push_back(ms(Horloge::now() - t));

    // And the dashboard's figures alone, as the handler reads them from the store.
    if (auto d = s.DeciderManuellement(ids, i % 2 ? "archiver" : "garder", "banc"); !d) mourir(d.error().message());
    t = Horloge::now();
    if (auto l = store::LireTableau(s, ""); !l) mourir(l.error().message());
    figures.push_back(ms(Horloge::now() - t));

    // And the folder table alone, read whole as the dashboard's perimeter reads it.
    t = Horloge::now();
    if (auto l = s.Dossiers(); !l) mourir(l.error().message());
    dossiers.push_back(ms(Horloge::now() - t));
  }
  const double me = mediane(etat), mc = mediane(compte), mf = mediane(figures), md = mediane(dossiers);
  std::printf("%lld fichiers : premier api/etat %.0f ms ; après une décision : api/etat %.1f ms (%ld octets), "
              "SELECT simple du résumé %.1f ms, rapport %.2f ; dont les figures du tableau lues dans l'index "
              "%.1f ms et la table des dossiers lue entière %.1f ms (médianes de %d essais)\n",
              static_cast<long long>(n), premier, me, taille, mc, me / mc, mf, md, essais);
  std::printf("  api/etat à chaque essai :");
  for (double x : etat) std::printf(" %.1f", x);
  std::printf(" ms\n");
  std::fflush(stdout);
  std::_Exit(0);
}
