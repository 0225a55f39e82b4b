// Tests of the service certificate, its description file and the index mutex.
#include "service/service.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace sorvane;
using namespace sorvane::service;

namespace {

struct Dossier {
  fs::path p;
  Dossier() {
    char modele[] = "/tmp/sorvane-service-XXXXXX";
    p = ::mkdtemp(modele);
  }
  ~Dossier() { fs::remove_all(p); }
  std::string operator/(const char* nom) const { return (p / nom).string(); }
};

std::string lire(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Standard output of a shell command.
std::string commande(const std::string& c) {
  std::string sortie;
  FILE* f = ::popen(c.c_str(), "r");
  if (!f) return sortie;
  std::array<char, 4096> t;
  while (std::size_t n = std::fread(t.data(), 1, t.size(), f)) sortie.append(t.data(), n);
  ::pclose(f);
  return sortie;
}

bool aOpenssl() { return ::access("/usr/bin/openssl", X_OK) == 0; }

}  // namespace

TEST(Empreinte, FormeLisibleEnSeizeGroupes) {
  const std::string e = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string l = Lisible(e);
  EXPECT_EQ(l.size(), 79u);
  EXPECT_EQ(l.substr(0, 15), "0123 4567 89AB ");
  EXPECT_EQ(std::count(l.begin(), l.end(), ' '), 15);
  EXPECT_EQ(l.find_first_of("abcdef"), std::string::npos);
}

TEST(Certificat, FaitUneFoisPuisReutilise) {
  Dossier d;
  const std::string conf = (d.p / "conf" / "sous").string();
  auto e1 = Engendrer(conf, {"serveur", "127.0.0.1"});
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_EQ(e1->size(), 64u);
  const std::string cle = lire(conf + "/service.key");
  const std::string crt = lire(conf + "/service.crt");
  EXPECT_EQ(cle.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(crt.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

  struct stat st{};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((conf + "/service.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((conf + "/service.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No access-list entry beyond the mode bits.
  acl_t acl = ::acl_get_file((conf + "/service.key").c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(::acl_equiv_mode(acl, nullptr), 0);
  ::acl_free(acl);
  EXPECT_FALSE(fs::exists(conf + "/service.key.tmp"));

  auto e2 = Engendrer(conf, {"autre"});
  ASSERT_TRUE(e2);
  EXPECT_EQ(*e2, *e1);
  EXPECT_EQ(lire(conf + "/service.key"), cle);
  EXPECT_EQ(lire(conf + "/service.crt"), crt);
  EXPECT_EQ(*EmpreinteDe(conf), *e1);

  // A certificate without its key gets a new pair.
  fs::remove(conf + "/service.key");
  auto sansCle = EmpreinteDe(conf);
  ASSERT_FALSE(sansCle);
  auto e3 = Engendrer(conf, {"serveur"});
  ASSERT_TRUE(e3);
  EXPECT_NE(*e3, *e1);
  EXPECT_TRUE(fs::exists(conf + "/service.key"));
}

TEST(Certificat, IllisibleRemplace) {
  Dossier d;
  { std::ofstream(d / "service.crt") << "pas un certificat\n"; }
  { std::ofstream(d / "service.key") << "x\n"; }
  auto e = EmpreinteDe(d.p.string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "certificat illisible");
  auto n = Engendrer(d.p.string(), {});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*EmpreinteDe(d.p.string()), *n);
}

TEST(Certificat, ContenuSelonOpenssl) {
  if (!aOpenssl()) GTEST_SKIP() << "openssl absent";
  Dossier d;
  auto e = Engendrer(d.p.string(), {"poste-compta", "localhost", "127.0.0.1", "::1", "10.1.2.3"});
  ASSERT_TRUE(e);
  const std::string crt = d / "service.crt";
  const std::string texte = commande("openssl x509 -noout -text -in " + crt);
  for (const char* attendu : {"prime256v1", "CN = poste-compta", "O = Sorvane", "Digital Signature",
                              "TLS Web Server Authentication", "CA:FALSE", "DNS:poste-compta", "DNS:localhost",
                              "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "IP Address:10.1.2.3",
                              "ecdsa-with-SHA256"})
    EXPECT_NE(texte.find(attendu), std::string::npos) << attendu << "\n" << texte;

  // Ten years of validity, starting an hour ago.
  const std::string debut = commande("date -d \"$(openssl x509 -noout -startdate -in " + crt + " | cut -d= -f2)\" +%s");
  const std::string fin = commande("date -d \"$(openssl x509 -noout -enddate -in " + crt + " | cut -d= -f2)\" +%s");
  const long long a = std::stoll(debut), b = std::stoll(fin), maintenant = std::time(nullptr);
  EXPECT_NEAR(static_cast<double>(maintenant - a), 3600.0, 60.0);
  const double ans = static_cast<double>(b - a - 3600) / (365.2425 * 86400);
  EXPECT_NEAR(ans, 10.0, 0.01);

  // The fingerprint is SHA-256 of the DER bytes, as openssl computes it.
  std::string f = commande("openssl x509 -noout -fingerprint -sha256 -in " + crt);
  f = f.substr(f.find('=') + 1);
  std::string sans;
  for (char c : f)
    if (std::isxdigit(static_cast<unsigned char>(c))) sans.push_back(static_cast<char>(std::tolower(c)));
  EXPECT_EQ(sans, *e);

  // No host list: the common name is "Sorvane".
  Dossier vide;
  ASSERT_TRUE(Engendrer(vide.p.string(), {}));
  EXPECT_NE(commande("openssl x509 -noout -subject -in " + (vide / "service.crt")).find("CN = Sorvane"),
            std::string::npos);
}

TEST(Hotes, NomBoucleEtAdressesRoutables) {
  const std::vector<std::string> attendu = {"poste", "localhost", "127.0.0.1", "::1", "10.0.0.5", "2001:db8::7"};
  EXPECT_EQ(HotesDe("poste", {"127.0.0.1", "169.254.3.4", "10.0.0.5", "::1", "fe80::1", "febf::2", "2001:db8::7"}),
            attendu);
  // A machine whose name is unknown starts with "localhost", the certificate's common name.
  EXPECT_EQ(HotesDe("", {}).front(), "localhost");
  auto h = Hotes();
  ASSERT_GE(h.size(), 3u);
  for (const auto& x : h) EXPECT_NE(x.rfind("169.254.", 0), 0u) << x;
}

TEST(ConfigTLS, PoigneeDeMainTLS12) {
  if (!aOpenssl()) GTEST_SKIP() << "openssl absent";
  Dossier d;
  auto e = Engendrer(d.p.string(), {"localhost", "127.0.0.1"});
  ASSERT_TRUE(e);
  auto ctx = ConfigTLS(d.p.string());
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(::SSL_CTX_get_min_proto_version((*ctx)->native_handle()), TLS1_2_VERSION);

  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  std::thread serveur([&] {
    try {
      asio::ip::tcp::socket s(io);
      acc.accept(s);
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(s), **ctx);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      tls.shutdown(ec);
    } catch (...) {
    }
  });
  const std::string sortie = commande("openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(port) +
                                      " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  serveur.join();
  std::string sans;
  for (char c : sortie.substr(sortie.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) sans.push_back(static_cast<char>(std::tolower(c)));
  EXPECT_EQ(sans, *e);

  Dossier vide;
  EXPECT_FALSE(ConfigTLS(vide.p.string()));
}

TEST(Info, EcritLuEtEfface) {
  Dossier d;
  const std::string e(64, 'a');
  ASSERT_TRUE(EcrireInfo(d.p.string(), {8443, e, "2026-12-16T10:00:00+01:00"}));
  EXPECT_EQ(lire(d / "service.json"),
            "{\n  \"port\": 8443,\n  \"empreinte\": \"" + e + "\",\n  \"installe\": \"2026-12-16T10:00:00+01:00\"\n}\n");
  EXPECT_FALSE(fs::exists(d / "service.json.tmp"));
  auto i = LireInfo(d.p.string());
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Port, 8443);
  EXPECT_EQ(i->Empreinte, e);

  struct Cas {
    int port;
    std::size_t longueur;
  };
  for (Cas c : {Cas{0, 64}, Cas{8443, 63}, Cas{8443, 65}}) {
    ASSERT_TRUE(EcrireInfo(d.p.string(), {c.port, std::string(c.longueur, 'b'), ""}));
    auto r = LireInfo(d.p.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "service.json incomplet");
  }
  { std::ofstream(d / "service.json") << "{"; }
  EXPECT_FALSE(LireInfo(d.p.string()));

  ASSERT_TRUE(EffacerInfo(d.p.string()));
  EXPECT_FALSE(fs::exists(d / "service.json"));
  EXPECT_TRUE(EffacerInfo(d.p.string()));
  EXPECT_FALSE(LireInfo(d.p.string()));
}

TEST(VerrouIndex, FormesDuChemin) {
  Dossier d;
  auto a = FichierMutex((d.p / "x.db").string());
  ASSERT_TRUE(a);
  const auto ici = fs::current_path();
  fs::current_path(d.p);
  auto b = FichierMutex("./x.db");
  auto c = FichierMutex("X.db");
  fs::current_path(ici);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);

  auto v = VerrouIndex((d.p / "x.db").string());
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->has_value());
  // The same index is held, another one is free; once released, it is free again.
  auto w = VerrouIndex((d.p / "x.db").string());
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->has_value());
  auto autre = VerrouIndex((d.p / "X.db").string());
  ASSERT_TRUE(autre && autre->has_value());
  (**v)();
  auto x = VerrouIndex((d.p / "x.db").string());
  ASSERT_TRUE(x && x->has_value());
}

TEST(VerrouIndex, LienPlanteRefuse) {
  Dossier d;
  { std::ofstream(d / "cible") << "contenu"; }
  ::chmod((d / "cible").c_str(), 0600);
  fs::create_symlink(d / "cible", d / "x.db.instance");
  auto v = VerrouIndex(d / "x.db");
  EXPECT_FALSE(v);
  EXPECT_EQ(lire(d / "cible"), "contenu");
  struct stat st{};
  ::stat((d / "cible").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whether another process, as `uid` with its own runtime folder, finds the mutex
// held: 1 held, 0 free, other values an error.
int testerAilleurs(const std::string& index, uid_t uid) {
  pid_t p = ::fork();
  if (p == 0) {
    ::setenv("XDG_RUNTIME_DIR", "/tmp/sorvane-autre-session", 1);
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    auto v = VerrouIndex(index);
    ::_exit(!v ? 2 : v->has_value() ? 0 : 1);
  }
  int st = 0;
  ::waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 4;
}

TEST(VerrouIndex, AutreUtilisateurEtFinBrutale) {
  if (::geteuid() != 0) GTEST_SKIP() << "demande root pour prendre l'identité de nobody";
  Dossier d;
  ::chmod(d.p.c_str(), 0755);
  const std::string index = d / "x.db";
  const uid_t nobody = 65534;

  // A holder that ends by SIGKILL.
  int tube[2];
  ASSERT_EQ(::pipe(tube), 0);
  pid_t detenteur = ::fork();
  if (detenteur == 0) {
    auto v = VerrouIndex(index);
    char c = (v && v->has_value()) ? 'o' : 'n';
    (void)!::write(tube[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(tube[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  EXPECT_EQ(testerAilleurs(index, nobody), 1);
  ::kill(detenteur, SIGKILL);
  ::waitpid(detenteur, nullptr, 0);
  EXPECT_EQ(testerAilleurs(index, nobody), 0);
  ::close(tube[0]);
  ::close(tube[1]);
}
