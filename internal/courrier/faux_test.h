// Fakes of the outside services a mail meets, on loopback ports the system
// chooses: an SMTP server (STARTTLS or TLS from the first byte, PLAIN and
// LOGIN, a variant without STARTTLS, a slow greeting) and an HTTP endpoint
// standing in for the relay. Both record what they receive.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::courrier::faux {

// A self-signed certificate for 127.0.0.1 and localhost, as PEM texts, and the
// file of it that libcurl is told to trust.
struct Certificat {
  std::string cert, cle, fichier;

  static const Certificat& commun() {
    static const Certificat c = [] {
      Certificat r;
      EVP_PKEY* k = EVP_EC_gen("P-256");
      X509* x = X509_new();
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
      X509_gmtime_adj(X509_getm_notBefore(x), -3600);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400);
      X509_set_pubkey(x, k);
      X509_NAME* n = X509_get_subject_name(x);
      X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("faux"), -1, -1, 0);
      X509_set_issuer_name(x, n);
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
      for (auto [nid, val] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, val);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
      }
      X509_sign(x, k, EVP_sha256());
      auto pem = [](auto ecrire) {
        BIO* b = BIO_new(BIO_s_mem());
        ecrire(b);
        char* d = nullptr;
        long n = BIO_get_mem_data(b, &d);
        std::string s(d, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
      };
      r.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
      r.cle = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
      X509_free(x);
      EVP_PKEY_free(k);
      r.fichier = (std::filesystem::temp_directory_path() / ("faux-ca-" + std::to_string(::getpid()) + ".pem")).string();
      FILE* f = std::fopen(r.fichier.c_str(), "w");
      std::fputs(r.cert.c_str(), f);
      std::fclose(f);
      return r;
    }();
    return c;
  }
};

inline std::string base64(std::string_view s) {
  std::string r(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  r.resize(static_cast<std::size_t>(n));
  return r;
}
inline std::string debase64(std::string_view s) {
  std::string r(3 * (s.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  std::size_t pad = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pad;
  r.resize(static_cast<std::size_t>(n) - pad);
  return r;
}

// Accepts on 127.0.0.1 and serves one connection at a time on its own thread
// (the network side is compiled once, in faux_essai.cpp).
class Ecouteur {
 public:
  Ecouteur();
  virtual ~Ecouteur();
  int port = 0;

 protected:
  struct Connexion;  // one accepted socket
  void lancer();
  void arreter();
  bool arret();
  // Waits, woken early by the stop.
  void patienter(std::chrono::milliseconds d);
  virtual void servir(Connexion& connexion) = 0;

 private:
  struct Reseau;
  std::unique_ptr<Reseau> reseau_;

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arret_ = false;
  std::thread fil_;
};

struct ReglageSMTP {
  bool starttls = true;       // offers STARTTLS
  bool implicite = false;     // TLS from the first byte
  std::string auth = "PLAIN LOGIN";
  std::string utilisateur = "robot", mdp = "Secret-2026";
  std::chrono::milliseconds accueil{0};  // delay before the greeting
};

class SMTP : public Ecouteur {
 public:
  using Reglage = ReglageSMTP;
  struct Recu {
    std::string ehlo, mecanisme, utilisateur, mdp, de, a, donnees;
    bool chiffreALAuth = false;
  };

  explicit SMTP(Reglage r = Reglage());
  ~SMTP() override;

  std::vector<Recu> recus() {
    std::lock_guard v(mu_);
    return recus_;
  }
  int connexions() {
    std::lock_guard v(mu_);
    return connexions_;
  }

 private:
  struct Tls;  // the server's TLS context
  void servir(Connexion& connexion) override;

  Reglage r_;
  std::unique_ptr<Tls> tls_;
  std::vector<Recu> recus_;
  int connexions_ = 0;
};

// An HTTP endpoint answering every request with the status and body of its
// function, and recording each request (method, target, headers lower-cased, body).
class HTTP : public Ecouteur {
 public:
  struct Requete {
    std::string methode, cible, corps;
    std::map<std::string, std::string> entetes;
  };
  using Reponse = std::function<std::pair<int, std::string>(const Requete&)>;

  explicit HTTP(Reponse f) : f_(std::move(f)) { lancer(); }
  ~HTTP() override { arreter(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<Requete> recues() {
    std::lock_guard v(mu_);
    return recues_;
  }
  void changer(Reponse f) {
    std::lock_guard v(mu_);
    f_ = std::move(f);
  }

 private:
  void servir(Connexion& connexion) override;

  Reponse f_;
  std::vector<Requete> recues_;
};

}  // namespace sorvane::courrier::faux
