// Fakes of the outside services a mail meets, on loopback ports the system
// chooses: an SMTP server (STARTTLS or TLS from the first byte, PLAIN and
// LOGIN, a variant without STARTTLS, a slow greeting) and an HTTP endpoint
// standing in for the relay. Both record what they receive.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::courrier::faux {

namespace asio = boost::asio;
using asio::ip::tcp;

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

// Accepts on 127.0.0.1 and serves one connection at a time on its own thread.
class Ecouteur {
 public:
  Ecouteur() : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acc_.local_endpoint().port();
  }
  virtual ~Ecouteur() = default;
  int port = 0;

 protected:
  void lancer() {
    fil_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code e;
        acc_.accept(s, e);
        if (arret() || e) return;
        try {
          servir(s);
        } catch (...) {
        }
      }
    });
  }
  void arreter() {
    {
      std::lock_guard v(mu_);
      arret_ = true;
    }
    cv_.notify_all();
    boost::system::error_code e;
    tcp::socket reveil(io_);
    reveil.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), e);
    if (fil_.joinable()) fil_.join();
  }
  bool arret() {
    std::lock_guard v(mu_);
    return arret_;
  }
  // Waits, woken early by the stop.
  void patienter(std::chrono::milliseconds d) {
    std::unique_lock v(mu_);
    cv_.wait_for(v, d, [this] { return arret_; });
  }
  virtual void servir(tcp::socket& s) = 0;

  asio::io_context io_;
  tcp::acceptor acc_;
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

  explicit SMTP(Reglage r = Reglage()) : r_(std::move(r)), tls_(asio::ssl::context::tls_server) {
    const auto& c = Certificat::commun();
    tls_.use_certificate_chain(asio::buffer(c.cert));
    tls_.use_private_key(asio::buffer(c.cle), asio::ssl::context::pem);
    lancer();
  }
  ~SMTP() override { arreter(); }

  std::vector<Recu> recus() {
    std::lock_guard v(mu_);
    return recus_;
  }
  int connexions() {
    std::lock_guard v(mu_);
    return connexions_;
  }

 private:
  void servir(tcp::socket& s) override {
    {
      std::lock_guard v(mu_);
      ++connexions_;
    }
    asio::ssl::stream<tcp::socket&> chiffre(s, tls_);
    bool enTLS = false;
    std::string tampon;
    auto ecrire = [&](const std::string& t) {
      if (enTLS) asio::write(chiffre, asio::buffer(t));
      else asio::write(s, asio::buffer(t));
    };
    auto ligne = [&]() {
      for (;;) {
        auto fin = tampon.find("\r\n");
        if (fin != std::string::npos) {
          std::string l = tampon.substr(0, fin);
          tampon.erase(0, fin + 2);
          return l;
        }
        char b[4096];
        std::size_t n = enTLS ? chiffre.read_some(asio::buffer(b)) : s.read_some(asio::buffer(b));
        tampon.append(b, n);
      }
    };
    if (r_.implicite) {
      chiffre.handshake(asio::ssl::stream_base::server);
      enTLS = true;
    }
    patienter(r_.accueil);
    if (arret()) return;
    ecrire("220 faux ESMTP\r\n");
    Recu recu;
    for (;;) {
      std::string l = ligne();
      std::string verbe = l.substr(0, l.find(' '));
      for (auto& c : verbe) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string reste = l.size() > verbe.size() ? l.substr(verbe.size() + 1) : "";
      if (verbe == "EHLO" || verbe == "HELO") {
        recu.ehlo = reste;
        std::string t = "250-faux\r\n";
        if (r_.starttls && !enTLS) t += "250-STARTTLS\r\n";
        if (!r_.auth.empty()) t += "250-AUTH " + r_.auth + "\r\n";
        ecrire(t + "250 8BITMIME\r\n");
      } else if (verbe == "STARTTLS" && r_.starttls && !enTLS) {
        ecrire("220 vas-y\r\n");
        chiffre.handshake(asio::ssl::stream_base::server);
        enTLS = true;
        tampon.clear();
      } else if (verbe == "AUTH") {
        std::string mec = reste.substr(0, reste.find(' '));
        std::string initial = reste.size() > mec.size() ? reste.substr(mec.size() + 1) : "";
        recu.mecanisme = mec;
        recu.chiffreALAuth = enTLS;
        if (mec == "PLAIN") {
          if (initial.empty()) {
            ecrire("334 \r\n");
            initial = ligne();
          }
          std::string d = debase64(initial);
          auto a = d.find('\0'), b = d.find('\0', a + 1);
          if (a != std::string::npos && b != std::string::npos) {
            recu.utilisateur = d.substr(a + 1, b - a - 1);
            recu.mdp = d.substr(b + 1);
          }
        } else if (mec == "LOGIN") {
          if (initial.empty()) {
            ecrire("334 VXNlcm5hbWU6\r\n");
            initial = ligne();
          }
          recu.utilisateur = debase64(initial);
          ecrire("334 UGFzc3dvcmQ6\r\n");
          recu.mdp = debase64(ligne());
        } else {
          ecrire("504 mecanisme inconnu\r\n");
          continue;
        }
        if (recu.utilisateur == r_.utilisateur && recu.mdp == r_.mdp) ecrire("235 ok\r\n");
        else ecrire("535 5.7.8 identifiants refuses\r\n");
      } else if (verbe == "MAIL") {
        recu.de = reste;
        ecrire("250 ok\r\n");
      } else if (verbe == "RCPT") {
        recu.a = reste;
        ecrire("250 ok\r\n");
      } else if (verbe == "DATA") {
        ecrire("354 go\r\n");
        for (;;) {
          std::string d = ligne();
          if (d == ".") break;
          if (d.starts_with('.')) d.erase(0, 1);
          recu.donnees += d + "\r\n";
        }
        {
          std::lock_guard v(mu_);
          recus_.push_back(recu);
        }
        ecrire("250 recu\r\n");
      } else if (verbe == "QUIT") {
        ecrire("221 au revoir\r\n");
        return;
      } else if (verbe == "RSET" || verbe == "NOOP") {
        ecrire("250 ok\r\n");
      } else {
        ecrire("502 inconnu\r\n");
      }
    }
  }

  Reglage r_;
  asio::ssl::context tls_;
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
  void servir(tcp::socket& s) override {
    asio::streambuf b;
    asio::read_until(s, b, "\r\n\r\n");
    std::string tout(asio::buffers_begin(b.data()), asio::buffers_end(b.data()));
    auto fin = tout.find("\r\n\r\n");
    Requete q;
    std::string tete = tout.substr(0, fin);
    q.corps = tout.substr(fin + 4);
    auto l1 = tete.find("\r\n");
    std::string premiere = tete.substr(0, l1);
    q.methode = premiere.substr(0, premiere.find(' '));
    q.cible = premiere.substr(q.methode.size() + 1, premiere.rfind(' ') - q.methode.size() - 1);
    std::size_t i = l1;
    while (i != std::string::npos && i < tete.size()) {
      auto j = tete.find("\r\n", i + 2);
      std::string l = tete.substr(i + 2, j == std::string::npos ? std::string::npos : j - i - 2);
      auto deux = l.find(':');
      if (deux != std::string::npos) {
        std::string nom = l.substr(0, deux);
        for (auto& c : nom) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string v = l.substr(deux + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        q.entetes[nom] = v;
      }
      i = j;
    }
    std::size_t attendu = q.entetes.count("content-length") ? std::stoul(q.entetes["content-length"]) : 0;
    while (q.corps.size() < attendu) {
      char t[4096];
      std::size_t n = s.read_some(asio::buffer(t));
      q.corps.append(t, n);
    }
    Reponse f;
    {
      std::lock_guard v(mu_);
      recues_.push_back(q);
      f = f_;
    }
    auto [statut, corps] = f(q);
    std::string r = "HTTP/1.1 " + std::to_string(statut) + " X\r\nContent-Length: " + std::to_string(corps.size()) +
                    "\r\nConnection: close\r\n\r\n" + corps;
    asio::write(s, asio::buffer(r));
  }

  Reponse f_;
  std::vector<Requete> recues_;
};

}  // namespace sorvane::courrier::faux
