// The service's body in this process: its refusals written to "service.log",
// the console it serves over TLS, and its stop, which interrupts the running
// task and waits for it before the index closes. Also the access notice.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "service.h"
#include "service/service.h"
#include "service_outils.h"
#include "store/store.h"

namespace sorvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A configuration folder whose index holds the given number of accounts.
struct Configuration {
  fs::path dossier;
  explicit Configuration(int comptes, const std::string& json = "{\"version\":1}") {
    // mkdtemp writes the folder's final name over the X's in place, so the template has to be a
    // writable array and not a pointer to a literal.
    char modele[] = "/tmp/sorvane-corps-XXXXXX";
    dossier = ::mkdtemp(modele);
    std::ofstream(dossier / "sorvane.json") << json;
    auto s = store::Ouvrir((dossier / "sorvane.db").string());
    EXPECT_TRUE(s);
    // Accounts are named admin0, admin1 and so on; with 0 accounts the loop leaves an index that
    // exists but holds none, which is the first refusal case.
    for (int i = 0; i < comptes; ++i) EXPECT_TRUE((*s)->AjouterCompte("admin" + std::to_string(i), "admin", ""));
    (void)(*s)->Fermer();
    EXPECT_TRUE(service::Engendrer(dossier.string(), {"localhost", "127.0.0.1"}));
  }
  ~Configuration() { fs::remove_all(dossier); }
  std::string journal() const { return lire(dossier / "service.log"); }
};

// The last line of a text, without its line break.
std::string derniereLigne(const std::string& t) {
  std::string s = t;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  // "a\nb\n" gives "b"; a text without any line break comes back whole, and an empty one stays
  // empty.
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

// Each case gets its own folder and expects the same three things: an error returned, the ready
// callback not called, and the error's text as the log's last line.
TEST(ServiceCorps, Refus) {
  struct Cas {
    const char* nom;
    int comptes;
    std::string json;
    bool mutex;
    std::string refus;  // after the date and "refus : "; a "…" first: held within; last: a beginning
  } cas[] = {
      {"sans compte", 0, "{\"version\":1}", false,
       "aucun compte dans l'index : le service refuse d'ouvrir la console au réseau"},
      {"index tenu", 1, "{\"version\":1}", true,
       "l'index est ouvert par la fenêtre Sorvane sur ce serveur : fermez-la, puis relancez le service"},
      {"configuration illisible", 1, "{pas du json", false, "…/sorvane.json illisible : "},
      {"politique absente", 1, "{\"politique\":\"/nulle/part/politique.json\"}", false, "politique introuvable : …"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Configuration conf(c.comptes, c.json);
    std::optional<service::Liberation> tenu;
    // The lock is taken here, before the body starts, to stand for a window that holds the index.
    // The first test of v is that the call succeeded, the second that the lock was obtained.
    if (c.mutex) {
      auto v = service::VerrouIndex((conf.dossier / "sorvane.db").string());
      ASSERT_TRUE(v && *v);
      tenu = **v;
    }
    bool pret = false;
    std::stop_source arret;
    auto r = servirService(conf.dossier.string(), portLibre(), "", arret.get_token(), [&] { pret = true; });
    ASSERT_FALSE(r);
    EXPECT_FALSE(pret);
    const std::string ligne = derniereLigne(conf.journal());
    // 19 characters of date and time plus the 10 of "  refus : " make 29, so the message starts at
    // index 29; a shorter line would make the substr calls below meaningless or throw.
    ASSERT_GE(ligne.size(), 29u) << ligne;
    EXPECT_EQ(ligne.substr(19, 10), "  refus : ") << ligne;
    const std::string refus = ligne.substr(29);
    EXPECT_EQ(refus, r.error().message());
    std::string attendu = c.refus;
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut from either end. "…/sorvane.json
    // illisible : " is searched without its first three bytes, because the folder's random name
    // comes before it.
    if (attendu.starts_with("…")) {
      EXPECT_NE(refus.find(attendu.substr(3)), std::string::npos) << refus;
    } else if (attendu.ends_with("…")) {
      EXPECT_TRUE(refus.starts_with(attendu.substr(0, attendu.size() - 3))) << refus;
    } else {
      EXPECT_EQ(refus, attendu);
    }
    // The lock is given back before conf's destructor removes the folder that holds the index.
    if (tenu) (*tenu)();
  }
}

// libcurl may call this several times for one body, so it appends. It must return the number of
// bytes received, since another count makes libcurl abort the transfer.
size_t garder(char* p, size_t t, size_t n, void* s) {
  static_cast<std::string*>(s)->append(p, t * n);
  return t * n;
}

TEST(ServiceCorps, ServirPuisArreterSousUneTache) {
  Configuration conf(1);
  const int port = portLibre();
  // Guards pret and etapes, which the callbacks change on the body's thread.
  std::mutex m;
  std::condition_variable cv;
  bool pret = false;
  std::vector<std::string> etapes;
  std::atomic<bool> tacheVue{false};
  TemoinsService t;
  std::shared_ptr<taches::Registre> registre;
  // Stored without the mutex: the test reads registre only after it has seen pret under the lock,
  // so the body has to hand over the registry before it calls the ready callback.
  t.registre = [&](std::shared_ptr<taches::Registre> r) { registre = std::move(r); };
  t.etape = [&](std::string_view e) {
    std::lock_guard l(m);
    etapes.emplace_back(e);
  };
  std::stop_source arret;
  // Written by the body's thread and read only after the join, which is what makes the unguarded
  // access valid.
  Resultat<void> fin;
  std::thread corps([&] {
    fin = servirService(conf.dossier.string(), port, "", arret.get_token(), [&] {
      std::lock_guard l(m);
      pret = true;
      cv.notify_all();
    }, t);
  });
  {
    std::unique_lock l(m);
    // The predicate covers a notification sent before the wait begins as well as spurious
    // wake-ups; the 30 seconds keep a body that never gets ready from blocking the test.
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return pret; }));
  }
  ASSERT_TRUE(registre);
  // A task that still works on the index a moment after it is asked to stop.
  auto lancee = registre->Lancer("qualification", "admin0", [&](std::stop_token a, const taches::Registre::Rapport&)
                                                                   -> Resultat<std::string> {
    // Tells the test that the task has really begun, so that the stop cannot arrive before there
    // is a running task to interrupt.
    tacheVue = true;
    while (!a.stop_requested()) std::this_thread::sleep_for(5ms);
    // Keeps the task alive for 100 ms after the stop request, so a body that closed the index
    // without waiting would report its steps in the wrong order.
    std::this_thread::sleep_for(100ms);
    // The task ends with a success value, yet its expected state is "interrompue", because a stop
    // was asked of it.
    return std::string("arrêtée");
  });
  ASSERT_TRUE(lancee);

  // The console answers over TLS 1.2 or later, with the folder's certificate.
  CURL* h = curl_easy_init();
  std::string corpsReponse;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/moi";
  const std::string ca = (conf.dossier / "service.crt").string();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Peer verification stays on, as is libcurl's default, so the transfer succeeds only if the
  // server's certificate is verified with this file.
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, garder);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &corpsReponse);
  // Keeps libcurl from using signals, which do not mix well with a process running several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // CURLE_OK only says that the exchange completed: without CURLOPT_FAILONERROR a 401 counts as a
  // completed transfer, so the status is checked apart.
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  long statut = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &statut);
  curl_easy_cleanup(h);
  // The request carries no session, so the refusal itself shows that the console is answering.
  EXPECT_EQ(statut, 401);
  EXPECT_NE(corpsReponse.find("\"connecte\":false"), std::string::npos) << corpsReponse;

  while (!tacheVue) std::this_thread::sleep_for(5ms);
  arret.request_stop();
  corps.join();
  EXPECT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(etapes, (std::vector<std::string>{"tâche interrompue", "fermeture de l'index"}));
  const std::string journal = conf.journal();
  const auto ecoute = journal.find("  console en HTTPS sur le port " + std::to_string(port) + "\n");
  ASSERT_NE(ecoute, std::string::npos) << journal;
  // The stop, then the task it ended: the log's last two lines, after their time.
  std::vector<std::string> lignes;
  // Each turn adds an empty string and reads into it, so the read that fails at the end leaves one
  // too many, dropped just below: "a\nb\n" gives "a", "b", "" and then two lines.
  for (std::istringstream flux(journal); std::getline(flux, lignes.emplace_back());) {}
  lignes.pop_back();
  ASSERT_GE(lignes.size(), 2u) << journal;
  EXPECT_EQ(lignes[lignes.size() - 2].substr(19), "  arrêt demandé") << journal;
  EXPECT_EQ(lignes.back().substr(19), "  tâche « qualification » : interrompue") << journal;
  // The mutex is given back: the window may take the index again.
  auto v = service::VerrouIndex((conf.dossier / "sorvane.db").string());
  ASSERT_TRUE(v);
  // A successful call may still hold no lock, so the optional is checked too.
  EXPECT_TRUE(v->has_value());
  if (*v) (**v)();
}

TEST(ServiceAcces, Avis) {
  std::ostringstream o;
  // 64 lowercase hexadecimal digits, expected in the notice as sixteen groups of four in capitals.
  const std::string e = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  afficherAcces(o, "srv-fichiers", 8443, e);
  EXPECT_EQ(o.str(),
            "Sur chaque poste : Sorvane → « Se connecter à un serveur »\n\n"
            "    adresse   : srv-fichiers:8443\n"
            "    empreinte : 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF\n\n"
            "Le poste affiche l'empreinte à la première connexion : elle doit être celle-ci.\n");
  // The brackets keep the address's own colons apart from the one before the port.
  EXPECT_EQ(hotePort("fe80::1", 9443), "[fe80::1]:9443");
  EXPECT_EQ(hotePort("", 8443), ":8443");
}

}  // namespace
}  // namespace sorvane::cmd
