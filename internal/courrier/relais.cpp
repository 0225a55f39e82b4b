// The maker's mail relay: one signed JSON POST per mail, and a readiness check
// cached 10 minutes, never under the mutex while the network is asked.
#include <arpa/inet.h>
#include <nlohmann/json.hpp>
#include <openssl/hmac.h>

#include <cstdlib>

#include "courrier/courrier.h"
#include "sortant/sortant.h"
#include "texte/texte.h"

namespace sorvane::courrier {
namespace {

// Cap on an answer's size, given to sortant for POST and GET alike; the readiness object is the
// one body read here.
constexpr std::size_t kPlafondReponse = 4096;

// Adapts the ClientHTTP interface to sortant. Any method other than "POST" goes out as a GET, and
// its body is dropped.
class ClientCurl : public ClientHTTP {
 public:
  Resultat<ReponseHTTP> Faire(const Contexte& ctx, std::string_view methode, const std::string& url,
                              const std::vector<std::string>& entetes, const std::string& corps) override {
    sortant::Reglages r;
    r.protocoles = "http,https";
    // At most 10 seconds, and less when the context ends sooner: with 3 s left, about 3000 is
    // passed.
    r.delaiMs = ctx.restant(10'000);
    r.plafond = kPlafondReponse;
    r.arret = [&ctx] { return ctx.fini(); };
    const bool poste = methode == "POST";
    sortant::Issue x = sortant::Executer({poste ? "POST" : "GET", url, entetes, poste ? corps : ""}, r);
    // Only a request that got no answer is an error here. A status such as 500 comes back as a
    // value, so callers must test statut themselves.
    if (x.fin != sortant::Fin::reponse) return echec(x.cause);
    return ReponseHTTP{x.statut, std::move(x.corps)};
  }
};

std::string sansBarreFinale(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

std::shared_ptr<ClientHTTP> ClientParDefaut() { return std::make_shared<ClientCurl>(); }

bool HoteBoucle(std::string_view url) {
  auto debut = url.find("://");
  if (debut == std::string_view::npos) return false;
  std::string_view reste = url.substr(debut + 3);
  reste = reste.substr(0, reste.find_first_of("/?#"));
  if (reste.find('@') != std::string_view::npos) return false;
  std::string hote;
  if (reste.starts_with('[')) {
    auto fin = reste.find(']');
    if (fin == std::string_view::npos) return false;
    hote = std::string(reste.substr(1, fin - 1));
  } else {
    hote = std::string(reste.substr(0, reste.find(':')));
  }
  if (hote == "localhost") return true;
  unsigned char a[16];
  if (inet_pton(AF_INET, hote.c_str(), a) == 1) return a[0] == 127;
  static constexpr unsigned char un[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Compared in binary, so other spellings of ::1, such as 0:0:0:0:0:0:0:1, match as well.
  return inet_pton(AF_INET6, hote.c_str(), a) == 1 && std::equal(a, a + 16, un);
}

// HMAC-SHA256 over the decimal time, a newline and the body, written as 64 lower-case hex digits.
// Since the time is part of the signed text, changing the timestamp header alone breaks the
// signature.
std::string Signer(std::string_view cle, std::int64_t unix, std::string_view corps) {
  std::string donnee = std::to_string(unix) + "\n" + std::string(corps);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), cle.data(), static_cast<int>(cle.size()), reinterpret_cast<const unsigned char*>(donnee.data()),
       donnee.size(), mac, &n);
  std::string r;
  for (unsigned int i = 0; i < n; ++i) {
    r += "0123456789abcdef"[mac[i] >> 4];
    r += "0123456789abcdef"[mac[i] & 15];
  }
  return r;
}

Relais::Relais(std::string url, std::string cle, std::shared_ptr<ClientHTTP> http, Horloge horloge)
    : URL(std::move(url)), Cle(std::move(cle)), http_(http ? std::move(http) : ClientParDefaut()),
      horloge_(std::move(horloge)) {}

std::string Relais::Installation() const {
  std::lock_guard v(mu_);
  return installation_;
}

void Relais::PoserInstallation(std::string id) {
  std::lock_guard v(mu_);
  installation_ = std::move(id);
}

// The body is serialised once and that same string is both signed and sent; dumping it again for
// one of the two could break the match. Invalid UTF-8 is replaced instead of making dump throw.
Resultat<void> Relais::Envoyer(const Contexte& ctx, const Message& m) {
  const std::string corps = EnJSON(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Read once, because the header and the signature must carry the same second.
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(horloge_().time_since_epoch()).count();
  std::vector<std::string> entetes{"Content-Type: application/json",
                                   "X-Sorvane-Horodatage: " + std::to_string(t),
                                   "X-Sorvane-Installation: " + Installation(),
                                   "X-Sorvane-Signature: " + Signer(Cle, t, corps)};
  auto r = http_->Faire(ctx, "POST", URL, entetes, corps);
  if (!r) return echec(Erreur::avecCause("relais injoignable : " + r.error().message(), r.error()));
  // Any status but 200 is a failure, other 2xx codes included.
  if (r->statut != 200) return echec("relais : " + std::to_string(r->statut));
  return {};
}

// Two callers that both find the cache stale may both ask the network; the last to finish sets the
// kept answer. A failure is cached like a refusal, so after a network error the relay stays "not
// ready" for 10 minutes.
bool Relais::Pret(const Contexte& ctx) {
  {
    std::lock_guard v(mu_);
    if (vu_ && horloge_() - *vu_ < std::chrono::minutes(10)) return pret_;
  }
  bool pret = false;
  auto r = http_->Faire(ctx.borne(std::chrono::seconds(3)), "GET", sansBarreFinale(URL) + "/etat", {}, "");
  if (r && r->statut == 200) {
    // Parsing without exceptions: malformed text gives a discarded value, which is not an object
    // and leaves pret false.
    auto j = nlohmann::json::parse(r->corps, nullptr, false);
    if (j.is_object())
      if (auto p = j.find("pret"); p != j.end() && p->is_boolean()) pret = p->get<bool>();
  }
  std::lock_guard v(mu_);
  pret_ = pret;
  // Read after the answer, so the 10 minutes run from its arrival.
  vu_ = horloge_();
  return pret;
}

// Gives nullptr unless the key has exactly 17 bytes and the URL is https, or http to a loopback
// host. Eight characters are enough to hold either scheme; they are lower-cased for this test
// alone, and the URL is kept as written.
std::shared_ptr<Relais> NouveauRelais(std::string_view url, std::string_view cle, std::shared_ptr<ClientHTTP> http) {
  if (url.empty() || cle.size() != 17) return nullptr;
  const std::string u = texte::minuscules(url.substr(0, 8));
  if (!u.starts_with("https://") && !(u.starts_with("http://") && HoteBoucle(url))) return nullptr;
  return std::make_shared<Relais>(std::string(url), std::string(cle), std::move(http));
}

// An unset variable becomes an empty string, which NouveauRelais turns into nullptr.
std::pair<std::string, std::string> RelaisDeLEnvironnement() {
  const char* u = std::getenv("SORVANE_RELAIS_URL");
  const char* c = std::getenv("SORVANE_RELAIS_CLE");
  return {u ? u : "", c ? c : ""};
}

}  // namespace sorvane::courrier
