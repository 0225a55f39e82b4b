// One outbound exchange against a loopback server that answers raw bytes:
// the body cap, the last answer's headers, the pin, the header wait and the stop.
#include "sortant/sortant.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "courrier/faux_test.h"

namespace sorvane::sortant {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using courrier::faux::Certificat;

// Serves every connection with the same raw answer once the request's head is
// read (none: it keeps the connection open and silent until stopped), over TLS
// with the shared test certificate when asked.
class Serveur {
 public:
  // The acceptor is already bound and listening through its member initializer, so url() is valid
  // as soon as the constructor returns. Connections are served one after the other on a single
  // thread.
  Serveur(std::string reponse, bool tls) : reponse_(std::move(reponse)), tls_(tls) {
    if (tls_) {
      ctx_.use_certificate_chain(asio::buffer(Certificat::commun().cert));
      ctx_.use_private_key(asio::buffer(Certificat::commun().cle), asio::ssl::context::pem);
    }
    // Started last, once the TLS context holds its certificate and key, because the thread uses
    // the members at once.
    fil_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code e;
        acc_.accept(s, e);
        if (fini_ || e) return;
        // The asio calls in servir throw when the client hangs up early, as it does at the body
        // cap; swallowing this keeps the loop alive for the next case.
        try {
          if (!tls_) {
            servir(s);
          } else {
            asio::ssl::stream<tcp::socket&> t(s, ctx_);
            t.handshake(asio::ssl::stream_base::server, e);
            if (!e) servir(t);
          }
        } catch (...) {
        }
      }
    });
  }
  // The flag is set before the wake-up connection, so the accept it releases sees fini_ and
  // returns; without that connection, join would wait forever on a blocked accept.
  ~Serveur() {
    fini_ = true;
    boost::system::error_code e;
    tcp::socket reveil(io_);
    reveil.connect(acc_.local_endpoint(), e);
    fil_.join();
  }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + "/";
  }

 private:
  template <class Flux>
  void servir(Flux& f) {
    // Reading stops at the blank line ending the head; a request body is never waited for.
    asio::streambuf b;
    asio::read_until(f, b, "\r\n\r\n");
    if (reponse_.empty()) {
      char c;
      boost::system::error_code e;
      while (!fini_ && !e) f.read_some(asio::buffer(&c, 1), e);  // until the client gives up
      return;
    }
    asio::write(f, asio::buffer(reponse_));
  }

  std::string reponse_;
  bool tls_;
  asio::io_context io_;
  // Port 0 lets the system pick a free port, read back by url(). io_ must stay declared before it.
  tcp::acceptor acc_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  std::atomic<bool> fini_ = false;
  std::thread fil_;
};

// Converts the PEM certificate to DER, the form verifierFeuille hashes, so both digests cover the
// same bytes. With der null, i2d_X509 allocates the buffer, hence OPENSSL_free.
std::string empreinteDuCertificat() {
  BIO* b = BIO_new_mem_buf(Certificat::commun().cert.data(), static_cast<int>(Certificat::commun().cert.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::string e = Empreinte(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  X509_free(x);
  BIO_free(b);
  return e;
}

Reglages enClair() {
  Reglages r;
  r.protocoles = "http";
  // Bounds a hung exchange to 20 seconds, so it fails the test instead of blocking it.
  r.delaiMs = 20'000;
  return r;
}

TEST(Echange, LeCorpsSArreteAuPlafondEtLeStatutResteLu) {
  Serveur s("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false);
  struct Cas {
    std::size_t plafond;
    std::string corps;
    bool tronque;
  };
  // With a cap of 4, surCorps keeps "0123" and returns 0; libcurl reports a write error, which
  // Executer still counts as an answer because tronque is set. Ten bytes under a cap of 10 fit
  // exactly and are not truncated.
  for (const Cas& c : {Cas{4, "0123", true}, Cas{0, "", true}, Cas{10, "0123456789", false}}) {
    Reglages r = enClair();
    r.plafond = c.plafond;
    Issue x = Executer({"GET", s.url(), {}, ""}, r);
    EXPECT_EQ(x.fin, Fin::reponse) << c.plafond << " " << x.cause;
    EXPECT_EQ(x.statut, 200);
    EXPECT_EQ(x.corps, c.corps);
    EXPECT_EQ(x.tronque, c.tronque);
  }
}

TEST(Echange, SeulesLesEntetesDeLaDerniereReponseComptent) {
  Serveur s("HTTP/1.1 100 Continue\r\nX-Avant: oui\r\n\r\n"
            "HTTP/1.1 201 Created\r\nCache-Control:  no-store \r\nX-Vide:\r\nContent-Length: 0\r\n\r\n",
            false);
  // The second status line clears the headers gathered so far, so X-Avant disappears; X-Vide stays
  // with an empty value.
  Issue x = Executer({"POST", s.url(), {"Expect: 100-continue"}, "corps"}, enClair());
  ASSERT_EQ(x.fin, Fin::reponse) << x.cause;
  EXPECT_EQ(x.statut, 201);
  EXPECT_EQ(x.entetes, (Entetes{{"Cache-Control", "no-store"}, {"X-Vide", ""}, {"Content-Length", "0"}}));
}

TEST(Echange, LEpingleNAccepteQueLaFeuilleAttendue) {
  Serveur s("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true);
  const std::string bonne = empreinteDuCertificat();
  // Sixty-four 'a' pass the length check and fail the comparison, while the empty pin fails on
  // length; both set refuse, hence certificat. Without a pin, verifierFeuille is not installed and
  // the failure stays transport.
  struct Cas {
    std::optional<std::string> epingle;
    Fin fin;
  };
  // Without a pin the certificate is checked against the authorities: this one is unknown to the system.
  for (const Cas& c : {Cas{bonne, Fin::reponse}, Cas{std::string(64, 'a'), Fin::certificat},
                       Cas{std::string(), Fin::certificat}, Cas{std::nullopt, Fin::transport}}) {
    Reglages r;
    r.delaiMs = 20'000;
    r.tls.epingle = c.epingle;
    Issue x = Executer({"GET", s.url(), {}, ""}, r);
    EXPECT_EQ(x.fin, c.fin) << c.epingle.value_or("(aucune)") << " " << x.cause;
  }
  Reglages r;
  r.delaiMs = 20'000;
  r.tls.autorites = Certificat::commun().fichier;
  EXPECT_EQ(Executer({"GET", s.url(), {}, ""}, r).statut, 204);
}

TEST(Echange, UnServeurMuetFinitParLAttenteDesEntetesOuParLArret) {
  Serveur s("", false);
  Reglages r = enClair();
  // A GET uploads nothing, so 0 >= 0 starts this wait at the first progress call.
  r.attenteEntetes = std::chrono::milliseconds(50);
  EXPECT_EQ(Executer({"GET", s.url(), {}, ""}, r).fin, Fin::entetes);

  // Fresh settings drop the header wait, leaving arret to end the exchange: false three times,
  // then true on the fourth call.
  r = enClair();
  std::atomic<int> appels = 0;
  r.arret = [&] { return ++appels > 3; };
  Issue x = Executer({"GET", s.url(), {}, ""}, r);
  EXPECT_EQ(x.fin, Fin::annulee);
  EXPECT_FALSE(x.cause.empty());
}

TEST(Echange, UnProtocoleNonPermisNeSortPas) {
  Serveur s("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
  Reglages r = enClair();
  // libcurl accepts the setting and refuses the http URL only when performing, hence transport
  // rather than reglage.
  r.protocoles = "https";
  Issue x = Executer({"GET", s.url(), {}, ""}, r);
  EXPECT_EQ(x.fin, Fin::transport);
  EXPECT_EQ(x.statut, 0);
}

// libcurl is not linked: it is mapped at the first handle asked for, and a
// process that never goes out never maps it.
TEST(Chargement, LibcurlNEstChargeeQuAuPremierBesoin) {
  auto chargee = [] {
    std::ifstream f("/proc/self/maps");
    for (std::string l; std::getline(f, l);)
      if (l.find("libcurl") != std::string::npos) return true;
    return false;
  };
  // Holds only in a process where no earlier test made a handle, since the library stays mapped
  // once loaded.
  EXPECT_FALSE(chargee());
  Poignee p;
  EXPECT_TRUE(p);
  EXPECT_TRUE(chargee());
}

}  // namespace
}  // namespace sorvane::sortant
