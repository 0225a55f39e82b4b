#include "service/service.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "interne.h"
#include "lecture/lecture.h"
#include "plateforme/acces.h"
#include "plateforme/ecriture.h"
#include "plateforme/plateforme.h"
#include "plateforme/systeme.h"
#include "texte/texte.h"

namespace sorvane::service {

namespace {

constexpr const char* kCertificat = "service.crt";
constexpr const char* kCle = "service.key";
constexpr const char* kInfo = "service.json";

std::string dans(const std::string& dossier, const char* nom) { return (std::filesystem::path(dossier) / nom).string(); }

// The last OpenSSL error as text, behind what was being done.
Erreur erreurSSL(std::string_view contexte) {
  unsigned long e = ::ERR_get_error();
  char texte[256] = "erreur inconnue";
  if (e != 0) ::ERR_error_string_n(e, texte, sizeof texte);
  ::ERR_clear_error();
  return Erreur(std::string(contexte) + " : " + texte);
}

template <class T, void (*Liberer)(T*)>
struct Libere {
  void operator()(T* p) const { Liberer(p); }
};
using Cle = std::unique_ptr<EVP_PKEY, Libere<EVP_PKEY, EVP_PKEY_free>>;
using Certificat = std::unique_ptr<X509, Libere<X509, X509_free>>;
using Flux = std::unique_ptr<BIO, Libere<BIO, BIO_free_all>>;
using Nombre = std::unique_ptr<BIGNUM, Libere<BIGNUM, BN_free>>;

std::string empreinteDER(const unsigned char* der, std::size_t n) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  ::SHA256(der, n, h);
  return texte::hexa(h, sizeof h);
}

// Ten calendar years after `t`, in UTC.
std::time_t dixAns(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  tm.tm_year += 10;
  if (tm.tm_mon == 1 && tm.tm_mday == 29) tm.tm_mday = 28;  // 29 February of a year that has none
  return ::timegm(&tm);
}

bool estAdresseIP(const std::string& h) {
  unsigned char tampon[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), tampon) == 1 || ::inet_pton(AF_INET6, h.c_str(), tampon) == 1;
}

Resultat<void> ajouterExtension(X509* c, int nid, const std::string& valeur) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  X509_EXTENSION* ext = ::X509V3_EXT_conf_nid(nullptr, &ctx, nid, valeur.c_str());
  if (!ext) return std::unexpected(erreurSSL("extension du certificat"));
  int ok = ::X509_add_ext(c, ext, -1);
  ::X509_EXTENSION_free(ext);
  if (!ok) return std::unexpected(erreurSSL("extension du certificat"));
  return {};
}

// The alternative names: an IP address entry for each host that reads as one,
// a DNS name for every other non-empty one, in the order given.
Resultat<void> ajouterNoms(X509* c, const std::vector<std::string>& hotes) {
  GENERAL_NAMES* noms = sk_GENERAL_NAME_new_null();
  if (!noms) return std::unexpected(erreurSSL("noms du certificat"));
  auto fin = [&] { ::GENERAL_NAMES_free(noms); };
  for (const auto& h : hotes) {
    if (h.empty()) continue;
    GENERAL_NAME* g = nullptr;
    if (estAdresseIP(h)) {
      ASN1_OCTET_STRING* ip = ::a2i_IPADDRESS(h.c_str());
      if (!ip) continue;
      g = ::GENERAL_NAME_new();
      ::GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ::ASN1_IA5STRING_new();
      ::ASN1_STRING_set(dns, h.data(), static_cast<int>(h.size()));
      g = ::GENERAL_NAME_new();
      ::GENERAL_NAME_set0_value(g, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(noms, g);
  }
  if (sk_GENERAL_NAME_num(noms) > 0 && !::X509_add1_ext_i2d(c, NID_subject_alt_name, noms, 0, X509V3_ADD_DEFAULT)) {
    fin();
    return std::unexpected(erreurSSL("noms du certificat"));
  }
  fin();
  return {};
}

struct Paire {
  std::string cle;         // PEM "EC PRIVATE KEY"
  std::string certificat;  // PEM "CERTIFICATE"
  std::string empreinte;
};

Resultat<Paire> fabriquer(const std::vector<std::string>& hotes) {
  Cle cle(::EVP_EC_gen("P-256"));
  if (!cle) return std::unexpected(erreurSSL("tirage de la clé"));
  Certificat c(::X509_new());
  if (!c) return std::unexpected(erreurSSL("création du certificat"));
  ::X509_set_version(c.get(), 2);

  // Serial number uniform in [0, 2^127).
  Nombre serie(::BN_new());
  if (!serie || !::BN_rand(serie.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !::BN_to_ASN1_INTEGER(serie.get(), ::X509_get_serialNumber(c.get())))
    return std::unexpected(erreurSSL("numéro de série"));

  const std::time_t maintenant = std::time(nullptr);
  if (!::ASN1_TIME_set(::X509_getm_notBefore(c.get()), maintenant - 3600) ||
      !::ASN1_TIME_set(::X509_getm_notAfter(c.get()), dixAns(maintenant)))
    return std::unexpected(erreurSSL("validité du certificat"));

  const std::string nomCommun = hotes.empty() ? "Sorvane" : hotes.front();
  X509_NAME* sujet = ::X509_get_subject_name(c.get());
  auto texte = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
  if (!::X509_NAME_add_entry_by_txt(sujet, "CN", MBSTRING_UTF8, texte(nomCommun), -1, -1, 0) ||
      !::X509_NAME_add_entry_by_txt(sujet, "O", MBSTRING_UTF8, texte("Sorvane"), -1, -1, 0) ||
      !::X509_set_issuer_name(c.get(), sujet) || !::X509_set_pubkey(c.get(), cle.get()))
    return std::unexpected(erreurSSL("nom du certificat"));

  if (auto r = ajouterExtension(c.get(), NID_basic_constraints, "critical,CA:FALSE"); !r) return std::unexpected(r.error());
  if (auto r = ajouterExtension(c.get(), NID_key_usage, "critical,digitalSignature"); !r) return std::unexpected(r.error());
  if (auto r = ajouterExtension(c.get(), NID_ext_key_usage, "serverAuth"); !r) return std::unexpected(r.error());
  if (auto r = ajouterNoms(c.get(), hotes); !r) return std::unexpected(r.error());
  if (::X509_sign(c.get(), cle.get(), ::EVP_sha256()) <= 0) return std::unexpected(erreurSSL("signature du certificat"));

  Paire p;
  {
    Flux b(::BIO_new(::BIO_s_mem()));
    if (!b || !::PEM_write_bio_PrivateKey_traditional(b.get(), cle.get(), nullptr, nullptr, 0, nullptr, nullptr))
      return std::unexpected(erreurSSL("encodage de la clé"));
    char* d = nullptr;
    long n = BIO_get_mem_data(b.get(), &d);
    p.cle.assign(d, static_cast<std::size_t>(n));
  }
  {
    Flux b(::BIO_new(::BIO_s_mem()));
    if (!b || !::PEM_write_bio_X509(b.get(), c.get())) return std::unexpected(erreurSSL("encodage du certificat"));
    char* d = nullptr;
    long n = BIO_get_mem_data(b.get(), &d);
    p.certificat.assign(d, static_cast<std::size_t>(n));
  }
  unsigned char* der = nullptr;
  int n = ::i2d_X509(c.get(), &der);
  if (n <= 0) return std::unexpected(erreurSSL("encodage du certificat"));
  p.empreinte = empreinteDER(der, static_cast<std::size_t>(n));
  ::OPENSSL_free(der);
  return p;
}

}  // namespace

Resultat<void> ecrireRemplacer(const std::string& chemin, std::string_view contenu, mode_t mode,
                               bool proteger) {
  if (!proteger) return plateforme::RemplacerFichier(chemin, contenu, mode);
  return plateforme::RemplacerFichier(chemin, contenu, 0600, [](int fd, const std::string& tmp) -> Resultat<void> {
    if (auto r = plateforme::RestreindreFichierAuProprietaire(fd, tmp); !r)
      return echec("protection de la clé", r.error());
    return {};
  });
}

Resultat<void> creerDossiers(const std::string& dossier, mode_t mode) { return plateforme::CreerDossiers(dossier, mode); }

Resultat<std::string> EmpreinteDe(const std::string& dossier) {
  const std::string chemin = dans(dossier, kCertificat);
  auto contenu = lecture::Lire(chemin);
  if (!contenu) return std::unexpected(contenu.error());
  Flux b(::BIO_new_mem_buf(contenu->data(), static_cast<int>(contenu->size())));
  char* nom = nullptr;
  char* entete = nullptr;
  unsigned char* donnees = nullptr;
  long n = 0;
  const bool lu = b && ::PEM_read_bio(b.get(), &nom, &entete, &donnees, &n) == 1;
  ::ERR_clear_error();
  const bool certificat = lu && std::strcmp(nom, "CERTIFICATE") == 0;
  std::string empreinte = certificat ? empreinteDER(donnees, static_cast<std::size_t>(n)) : "";
  ::OPENSSL_free(nom);
  ::OPENSSL_free(entete);
  ::OPENSSL_free(donnees);
  if (!certificat) return echec("certificat illisible");
  struct stat st{};
  const std::string cle = dans(dossier, kCle);
  if (::lstat(cle.c_str(), &st) != 0) return echecSysteme(errno, cle);
  return empreinte;
}

Resultat<std::string> Engendrer(const std::string& dossier, const std::vector<std::string>& hotes) {
  if (auto e = EmpreinteDe(dossier)) return *e;
  auto paire = fabriquer(hotes);
  if (!paire) return std::unexpected(paire.error());
  if (auto r = creerDossiers(dossier, 0700); !r) return std::unexpected(r.error());
  if (auto r = ecrireRemplacer(dans(dossier, kCle), paire->cle, 0600, true); !r) return std::unexpected(r.error());
  if (auto r = ecrireRemplacer(dans(dossier, kCertificat), paire->certificat, 0644, false); !r)
    return std::unexpected(r.error());
  return paire->empreinte;
}

std::vector<std::string> HotesDe(std::string_view nom, const std::vector<std::string>& adresses) {
  std::vector<std::string> h;
  if (!nom.empty()) h.emplace_back(nom);
  h.insert(h.end(), {"localhost", "127.0.0.1", "::1"});
  for (const auto& a : adresses) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      const std::uint32_t x = ntohl(v4.s_addr);
      if ((x >> 24) == 127 || (x >> 16) == 0xA9FE) continue;  // 127/8, 169.254/16
    } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        const std::uint8_t* o = v6.s6_addr + 12;
        if (o[0] == 127 || (o[0] == 169 && o[1] == 254)) continue;
      }
    } else {
      continue;
    }
    h.push_back(a);
  }
  return h;
}

std::vector<std::string> Hotes() {
  std::string nom;
  if (auto n = plateforme::NomHote()) nom = *n;
  std::vector<std::string> adresses;
  ifaddrs* liste = nullptr;
  if (::getifaddrs(&liste) == 0) {
    for (ifaddrs* i = liste; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      char texte[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, texte, sizeof texte);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, texte, sizeof texte);
      } else {
        continue;
      }
      adresses.emplace_back(texte);
    }
    ::freeifaddrs(liste);
  }
  return HotesDe(nom, adresses);
}

Resultat<std::shared_ptr<boost::asio::ssl::context>> ConfigTLS(const std::string& dossier) {
  try {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                     boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                     boost::asio::ssl::context::no_tlsv1_1);
    if (::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
      return std::unexpected(erreurSSL("version minimale de TLS"));
    ctx->use_certificate_chain_file(dans(dossier, kCertificat));
    ctx->use_private_key_file(dans(dossier, kCle), boost::asio::ssl::context::pem);
    return ctx;
  } catch (const std::exception& e) {
    return echec(std::string("certificat du service : ") + e.what());
  }
}

std::string Lisible(std::string_view empreinte) {
  std::string s;
  for (std::size_t i = 0; i < empreinte.size(); ++i) {
    if (i > 0 && i % 4 == 0) s.push_back(' ');
    char c = empreinte[i];
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return s;
}

Resultat<Info> LireInfo(const std::string& dossier) {
  const std::string chemin = dans(dossier, kInfo);
  auto contenu = lecture::Lire(chemin);
  if (!contenu) return std::unexpected(contenu.error());
  Info info;
  try {
    auto j = nlohmann::json::parse(contenu->begin(), contenu->end());
    if (!j.is_object()) return echec("service.json : un objet JSON est attendu");
    info.Port = j.value("port", 0);
    info.Empreinte = j.value("empreinte", std::string());
    info.Installe = j.value("installe", std::string());
  } catch (const std::exception& e) {
    return echec(std::string("service.json illisible : ") + e.what());
  }
  if (info.Port == 0 || info.Empreinte.size() != 64) return echec("service.json incomplet");
  return info;
}

Resultat<void> EcrireInfo(const std::string& dossier, const Info& info) {
  nlohmann::ordered_json j;
  j["port"] = info.Port;
  j["empreinte"] = info.Empreinte;
  j["installe"] = info.Installe;
  const std::string texte = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return ecrireRemplacer(dans(dossier, kInfo), texte, 0644, false);
}

Resultat<void> EffacerInfo(const std::string& dossier) {
  const std::string chemin = dans(dossier, kInfo);
  if (::unlink(chemin.c_str()) != 0 && errno != ENOENT) return echecSysteme(errno, "suppression de " + chemin);
  return {};
}

Resultat<std::string> FichierMutex(const std::string& index) {
  if (auto r = plateforme::VerifierChemin(index); !r) return std::unexpected(r.error());
  std::error_code ec;
  auto absolu = std::filesystem::absolute(index, ec);
  if (ec) return echecSysteme(ec.value(), "chemin absolu de " + index);
  return absolu.lexically_normal().string() + ".instance";
}

Resultat<std::optional<Liberation>> VerrouIndex(const std::string& index) {
  auto chemin = FichierMutex(index);
  if (!chemin) return std::unexpected(chemin.error());
  const char* c = chemin->c_str();
  // Created readable by everyone, so that every user and the service test the same
  // file; a user who may not write it opens it for reading, which flock accepts.
  int fd = ::open(c, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
  } else if (errno == EEXIST) {
    fd = ::open(c, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(c, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) {
    if (errno == EACCES) return std::optional<Liberation>();  // refused: someone else's, held
    return echecSysteme(errno, "verrou de l'index " + *chemin);
  }
  auto d = std::make_shared<plateforme::Descripteur>(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return echecSysteme(errno, "verrou de l'index " + *chemin);
  if (!S_ISREG(st.st_mode)) return echec("verrou de l'index " + *chemin + " : pas un fichier ordinaire");
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<Liberation>();
    return echecSysteme(errno, "verrou de l'index " + *chemin);
  }
  return std::optional<Liberation>(Liberation([d] { d->fermer(); }));
}

}  // namespace sorvane::service
