// The fake provider's network side: its listener, its loop and the answers of
// its three endpoints (Asio and Beast stay out of the tests that include it).
#include <utility>  // Boost.Asio's awaitable.hpp needs it and does not include it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "oidc/faux_test.h"

namespace sorvane::oidc::faux {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Runs the fake provider on one background thread: the constructor opens the listener and starts
// the loop, which accepts a connection, answers its single request and closes it before taking the
// next. The authorisation step stores a nonce and a challenge under a fresh code, and the token
// step consumes them. Tests change the answers while the thread runs, so the shared state is read
// under the mutex.
struct Fournisseur::Reseau {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

struct Fournisseur::Connexion {
  tcp::socket s;
};

Fournisseur::Fournisseur() : reseau_(std::make_unique<Reseau>()) {
  // Binding to port 0 lets the system choose, so the real port is known only once the acceptor is
  // bound.
  port = reseau_->acc.local_endpoint().port();
  emettre = [this](const std::string& nonce) {
    return jeton(J{{"alg", "RS256"}, {"kid", "k2048"}}, revendications(nonce, horloge()));
  };
  // Started last, because the loop uses the acceptor and the callbacks set above.
  fil_ = std::thread([this] { boucle(); });
}

Fournisseur::~Fournisseur() {
  {
    std::lock_guard v(mu);
    arret_ = true;
  }
  // The loop blocks in accept, so a throwaway connection wakes it. The flag must be set first, or
  // the loop would serve that connection and block again, and the join would never return.
  boost::system::error_code e;
  tcp::socket reveil(reseau_->io);
  reveil.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), e);
  fil_.join();
}

// Splits a query or form body: "a=b%20c&d" gives a = "b c" and d = "". A repeated name keeps its
// last value.
std::map<std::string, std::string> Fournisseur::champs(std::string_view q) {
  std::map<std::string, std::string> r;
  auto decoder = [](std::string_view s) {
    std::string o;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') o += ' ';
      else if (s[i] == '%' && i + 2 < s.size()) {
        o += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else o += s[i];
    }
    return o;
  };
  while (!q.empty()) {
    auto et = q.find('&');
    std::string_view p = q.substr(0, et);
    auto eg = p.find('=');
    r[decoder(p.substr(0, eg))] = eg == std::string_view::npos ? "" : decoder(p.substr(eg + 1));
    if (et == std::string_view::npos) break;
    q.remove_prefix(et + 1);
  }
  return r;
}

void Fournisseur::boucle() {
  for (;;) {
    Connexion c{tcp::socket(reseau_->io)};
    boost::system::error_code e;
    reseau_->acc.accept(c.s, e);
    {
      std::lock_guard v(mu);
      if (arret_ || e) return;
    }
    try {
      servir(c);
    } catch (...) {
    }
  }
}

void Fournisseur::servir(Connexion& connexion) {
  tcp::socket& s = connexion.s;
  boost::beast::flat_buffer b;
  bhttp::request<bhttp::string_body> req;
  bhttp::read(s, b, req);
  bhttp::response<bhttp::string_body> rep;
  rep.version(11);
  rep.keep_alive(false);
  rep.set(bhttp::field::content_type, "application/json");
  const std::string chemin(req.target());
  if (chemin == "/cles") {
    std::lock_guard v(mu);
    ++compte_[chemin];
    rep.result(statutCles);
    rep.set(bhttp::field::cache_control, cacheControl);
    rep.body() = J{{"keys", {cle2048().jwk("k2048"), cle1024().jwk("k1024")}}}.dump();
  } else if (chemin == "/jeton" && req.method() == bhttp::verb::post) {
    auto f = champs(req.body());
    std::string nonce;
    std::function<std::string(const std::string&)> e;
    {
      std::lock_guard v(mu);
      ++compte_[chemin];
      echange_ = f;
      auto it = attentes_.find(f["code"]);
      // An unknown or already used code leaves the nonce empty, and a token is still issued.
      if (it != attentes_.end()) {
        nonce = it->second.first;
        unsigned char d[SHA256_DIGEST_LENGTH];
        const std::string& ver = f["code_verifier"];
        SHA256(reinterpret_cast<const unsigned char*>(ver.data()), ver.size(), d);
        // One mismatch is remembered for the provider's whole life.
        if (base64url(std::string(reinterpret_cast<char*>(d), sizeof d)) != it->second.second) pkce_ = false;
        attentes_.erase(it);
      }
      // Copied under the lock but called after it, so a test's callback may itself use methods
      // that take the mutex.
      e = emettre;
      rep.result(statutJeton);
      rep.body() = corpsJeton;
    }
    if (rep.body().empty()) rep.body() = J{{"id_token", e(nonce)}}.dump();
  } else if (chemin.starts_with("/auth?") && req.method() == bhttp::verb::get) {
    // A browser on the authorisation page: sent straight back with a code.
    rep.result(302);
    // No lock is held here, since autoriser takes the mutex itself.
    rep.set(bhttp::field::location, autoriser(chemin));
  } else {
    std::lock_guard v(mu);
    ++compte_[chemin];
    rep.result(404);
  }
  rep.prepare_payload();
  bhttp::write(s, rep);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace sorvane::oidc::faux
