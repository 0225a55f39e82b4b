// The fakes' network side: the listener and its loop, the SMTP dialogue with its
// TLS, and the HTTP endpoint (Asio stays out of the tests that include them).
#include <utility>  // Boost.Asio's awaitable.hpp needs it and does not include it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "courrier/faux_test.h"

namespace sorvane::courrier::faux {

namespace asio = boost::asio;
using asio::ip::tcp;

// Port 0 lets the system choose a free port, so several fakes can run at once. The acceptor is
// built on io, which must stay declared before it.
struct Ecouteur::Reseau {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

struct Ecouteur::Connexion {
  tcp::socket s;
};

Ecouteur::Ecouteur() : reseau_(std::make_unique<Reseau>()) { port = reseau_->acc.local_endpoint().port(); }

// Does not stop the thread: a derived class has to call arreter() in its own destructor, while the
// members its servir() uses still exist.
Ecouteur::~Ecouteur() = default;

// Serves one connection after another on a single thread. Asio reports a client that hangs up by
// throwing, and the catch limits this to the connection concerned.
void Ecouteur::lancer() {
  fil_ = std::thread([this] {
    for (;;) {
      Connexion c{tcp::socket(reseau_->io)};
      boost::system::error_code e;
      reseau_->acc.accept(c.s, e);
      if (arret() || e) return;
      try {
        servir(c);
      } catch (...) {
      }
    }
  });
}

// The order matters: the flag is set first, then the notification ends a wait in patienter(), and
// the connection to our own port releases a blocked accept(), after which the loop sees the flag
// and returns. Only then can the join finish.
void Ecouteur::arreter() {
  {
    std::lock_guard v(mu_);
    arret_ = true;
  }
  cv_.notify_all();
  boost::system::error_code e;
  tcp::socket reveil(reseau_->io);
  reveil.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), e);
  if (fil_.joinable()) fil_.join();
}

bool Ecouteur::arret() {
  std::lock_guard v(mu_);
  return arret_;
}

void Ecouteur::patienter(std::chrono::milliseconds d) {
  std::unique_lock v(mu_);
  // The predicate ends the wait early on a stop, and at once if the stop came before the call.
  cv_.wait_for(v, d, [this] { return arret_; });
}

struct SMTP::Tls {
  asio::ssl::context c{asio::ssl::context::tls_server};
};

SMTP::SMTP(Reglage r) : r_(std::move(r)), tls_(std::make_unique<Tls>()) {
  const auto& c = Certificat::commun();
  tls_->c.use_certificate_chain(asio::buffer(c.cert));
  tls_->c.use_private_key(asio::buffer(c.cle), asio::ssl::context::pem);
  // Last, because the thread may serve a client immediately and needs the certificate and key
  // loaded.
  lancer();
}

SMTP::~SMTP() { arreter(); }

void SMTP::servir(Connexion& connexion) {
  tcp::socket& s = connexion.s;
  {
    std::lock_guard v(mu_);
    ++connexions_;
  }
  // Wraps the same socket by reference, so the dialogue can begin in clear and go on encrypted
  // over one connection.
  asio::ssl::stream<tcp::socket&> chiffre(s, tls_->c);
  bool enTLS = false;
  std::string tampon;
  auto ecrire = [&](const std::string& t) {
    if (enTLS) asio::write(chiffre, asio::buffer(t));
    else asio::write(s, asio::buffer(t));
  };
  // Returns one line without its CRLF and keeps what was read beyond it for the next call:
  // "NOOP\r\nQU" gives "NOOP" and leaves "QU". A closed connection throws and so ends servir().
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
    // "MAIL FROM:<x>" splits into "MAIL" and "FROM:<x>". Without a space the whole line is the
    // verb and the rest is empty.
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
      // This reply must leave in clear, before the handshake. Whatever the client sent in clear
      // after the command is then dropped, so it can't be taken for an encrypted one.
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
        // For "\0robot\0" and a password, a is 0 and b is 6: the name is the 5 bytes from 1, the
        // password starts at 7. With no zero byte, a + 1 wraps to 0 and b is not found either.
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
        // Undoes the dot doubling of SMTP: "..x" becomes ".x", while a lone "." has already ended
        // the mail.
        if (d.starts_with('.')) d.erase(0, 1);
        recu.donnees += d + "\r\n";
      }
      {
        // Recorded before the final reply, so a client that has its 250 will find the mail in the
        // list.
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

void HTTP::servir(Connexion& connexion) {
  tcp::socket& s = connexion.s;
  asio::streambuf b;
  asio::read_until(s, b, "\r\n\r\n");
  // read_until may read past the empty line, so everything received is taken and the start of the
  // body is cut from it.
  std::string tout(asio::buffers_begin(b.data()), asio::buffers_end(b.data()));
  auto fin = tout.find("\r\n\r\n");
  Requete q;
  std::string tete = tout.substr(0, fin);
  q.corps = tout.substr(fin + 4);
  auto l1 = tete.find("\r\n");
  std::string premiere = tete.substr(0, l1);
  q.methode = premiere.substr(0, premiere.find(' '));
  // For "POST /envoi HTTP/1.1" the last space is at 11, so the target is the 11 - 4 - 1 = 6
  // characters from 5.
  q.cible = premiere.substr(q.methode.size() + 1, premiere.rfind(' ') - q.methode.size() - 1);
  std::size_t i = l1;
  while (i != std::string::npos && i < tete.size()) {
    // i stands on the CRLF before a header, hence the + 2. The last header has none after it, so j
    // is npos and the loop ends.
    auto j = tete.find("\r\n", i + 2);
    std::string l = tete.substr(i + 2, j == std::string::npos ? std::string::npos : j - i - 2);
    auto deux = l.find(':');
    if (deux != std::string::npos) {
      std::string nom = l.substr(0, deux);
      // Header names ignore case, so they are stored in lower case, the form the tests look up.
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
    // Copied under the lock and called outside it, so changer() can replace the handler while a
    // request is being answered.
    f = f_;
  }
  auto [statut, corps] = f(q);
  std::string r = "HTTP/1.1 " + std::to_string(statut) + " X\r\nContent-Length: " + std::to_string(corps.size()) +
                  "\r\nConnection: close\r\n\r\n" + corps;
  asio::write(s, asio::buffer(r));
}

}  // namespace sorvane::courrier::faux
