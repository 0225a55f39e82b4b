// One mail through an SMTP server, spoken by libcurl: TLS from the first byte
// or STARTTLS required, TLS 1.2 at least with the system's authorities, EHLO
// "localhost", PLAIN when offered and LOGIN otherwise, never before TLS.
#include <curl/curl.h>

#include <mutex>

#include "courrier/courrier.h"
#include "sortant/sortant.h"

namespace sorvane::courrier {
namespace {

// Guards autoritesDeTest, which AutoritesDeTest may replace while another thread is sending.
std::mutex muAutorites;
std::string autoritesDeTest;

std::string autorites() {
  std::lock_guard v(muAutorites);
  return autoritesDeTest;
}

// The part of the message not yet handed to libcurl. It is a view, so the message must outlive the
// transfer.
struct Lecture {
  std::string_view reste;
};

// libcurl's read callback: copies what fits and advances the view. A 100,000-byte message read
// through a 65,536-byte buffer gives 65,536, then 34,464, then 0, which libcurl takes as the end.
std::size_t lire(char* b, std::size_t taille, std::size_t n, void* p) {
  auto* l = static_cast<Lecture*>(p);
  std::size_t k = std::min(taille * n, l->reste.size());
  std::copy_n(l->reste.data(), k, b);
  l->reste.remove_prefix(k);
  return k;
}

// A nonzero return makes libcurl abort the transfer; this is how a stop request interrupts a send
// under way.
int progression(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Contexte*>(p)->fini() ? 1 : 0;
}

}  // namespace

void AutoritesDeTest(std::string pem) {
  std::lock_guard v(muAutorites);
  autoritesDeTest = std::move(pem);
}

Resultat<void> EnvoyerSMTP(const Contexte& ctx, const SMTP& s, const Message& m) {
  // Checked before any connection. The address goes as it is between angle brackets in the
  // envelope, so it must hold no bracket or line break.
  if (!AdresseValide(m.A)) return echec("adresse de destination invalide");
  // The setting may be "Name <address>": the envelope takes the bare address, while the From
  // header keeps the whole text.
  const std::string expediteur = partieAdresse(s.Expediteur);
  if (!AdresseValide(expediteur)) return echec("expéditeur invalide");
  const auto [sujet, corps] = Rediger(m);
  const std::string message = composer(s.Expediteur, m.A, sujet, corps);

  // Any other value of Securite means STARTTLS.
  const bool tls = s.Securite == "tls";
  const std::string hote = s.Hote.find(':') != std::string::npos ? "[" + s.Hote + "]" : s.Hote;
  // The path names the client in EHLO.
  const std::string url = std::string(tls ? "smtps://" : "smtp://") + hote + ":" + std::to_string(s.Port) + "/localhost";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return echec("serveur de mail injoignable : libcurl indisponible");
  CURL* h = c.get();
  char tampon[CURL_ERROR_SIZE] = {};
  Lecture l{message};
  curl_slist* destinataires = curl_slist_append(nullptr, ("<" + m.A + ">").c_str());
  // libcurl keeps the pointer to the list without copying it, so the list must live until the
  // transfer ends; garde frees it on every return.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> garde(destinataires, curl_slist_free_all);
  const std::string de = "<" + expediteur + ">";
  const std::string ca = autorites();

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, tampon);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Makes the transfer fail when STARTTLS is not offered, instead of going on in clear with the
  // password.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  sortant::ReglerTLS(h, ca);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ctx.restant(15'000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ctx.restant(60'000));
  // libcurl calls the progress function only when this option is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progression);
  // Without a user name no authentication is set up, which suits a server that accepts mail
  // without it.
  if (!s.Utilisateur.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.Utilisateur.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.MotDePasse.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, de.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, destinataires);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, lire);
  curl_easy_setopt(h, CURLOPT_READDATA, &l);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

  // The dial gets 15 seconds and the dialogue 45 more; the caller's limit and stop bound both.
  const Contexte dialogue = ctx.borne(std::chrono::milliseconds(45'000 + 15'000));
  // Passed by address, so dialogue must stay alive until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &dialogue);
  const CURLcode r = curl_easy_perform(h);
  if (r == CURLE_OK) return {};

  // The buffer holds the detailed message when libcurl wrote one; otherwise the general text of
  // the code serves.
  std::string cause = tampon[0] ? tampon : curl_easy_strerror(r);
  curl_off_t connecte = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connecte);
  long reponse = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reponse);
  switch (r) {
    case CURLE_USE_SSL_FAILED:
      return echec("le serveur de mail ne propose pas STARTTLS");
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return echec("authentification refusée par le serveur de mail : " + cause);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      // The same TLS errors arise in both modes; for STARTTLS the prefix tells that the upgrade
      // failed, not the connection.
      if (tls) return echec("serveur de mail injoignable : " + cause);
      return echec("STARTTLS : " + cause);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return echec("serveur de mail injoignable : " + cause);
    default:
      // No connection time and no server reply mean the server was not reached, as when the dial
      // times out. Past that point the cause stands alone, for instance a refused recipient.
      if (connecte == 0 && reponse == 0) return echec("serveur de mail injoignable : " + cause);
      return echec(cause);
  }
}

}  // namespace sorvane::courrier
