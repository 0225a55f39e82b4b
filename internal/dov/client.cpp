// The client of the Dov classification service and the sensitive-extract guard.
#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <curl/curl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "dov/dov.h"
#include "sortant/sortant.h"
#include "texte/texte.h"

namespace sorvane::dov {

namespace {

// 1 MiB (1,048,576 bytes), given to the exchange as the ceiling on the answer's body.
constexpr std::size_t kCorpsMax = 1 << 20;
// Empreinte hashes kVersionConsigne and not this text, so a new wording leaves the memory keys as
// they were unless the version changes with it.
constexpr std::string_view kConsigne = "Nature de ce document d'entreprise, d'après son nom, son dossier et son extrait.";

// The keys must be spelled as in Natures(). The order here has no effect on a request, whose
// criteria follow the labels of the request itself.
const std::vector<std::pair<std::string_view, std::string_view>>& descriptions() {
  static const std::vector<std::pair<std::string_view, std::string_view>> d = {
      {"comptabilite", "Bilan, grand livre, pièce comptable."},
      {"facture", "Facture, avoir, relance."},
      {"contrat", "Contrat, avenant, convention, bail."},
      {"paie", "Bulletin de paie, dossier du personnel."},
      {"juridique", "Statuts, procès-verbal, contentieux."},
      {"commercial", "Devis, proposition, appel d'offres."},
      {"technique", "Plan, schéma, procédure."},
      {"correspondance", "Courrier, courriel, note interne."},
      {"rapport", "Rapport, étude, compte rendu."},
      {"media", "Photo, vidéo, son, visuel."},
      {"donnees_applicatives", "Base, export ou sauvegarde de logiciel."},
      {"brouillon", "Version de travail, copie temporaire."},
      {"autre", "Aucune des natures ci-dessus."},
  };
  return d;
}

// A label without an entry gives an empty text; it is still offered to the service, with "" as its
// criterion.
std::string_view description(std::string_view nature) {
  for (const auto& [n, d] : descriptions())
    if (n == nature) return d;
  return "";
}

// Byte offsets of the code points of `s`, with s.size() last.
std::vector<std::size_t> positions(std::string_view s) {
  // For "aé" this gives {0, 1, 3}: the number of code points is the size less one, and an empty
  // text gives {0}. The loop ends because texte::decoder moves `i` forward.
  std::vector<std::size_t> p;
  std::size_t i = 0;
  while (i < s.size()) {
    p.push_back(i);
    texte::decoder(s, i);
  }
  p.push_back(s.size());
  return p;
}

// Whether the address may carry the key: HTTPS anywhere, plain HTTP only to this machine.
Resultat<void> adresseSure(const std::string& url) {
  CURLU* u = ::curl_url();
  if (!u) return echec("adresse de Dov illisible");
  char* schema = nullptr;
  char* hote = nullptr;
  // The chain stops at the first failure, which can leave either pointer null; `ok` is therefore
  // tested before they are read.
  bool ok = ::curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            ::curl_url_get(u, CURLUPART_SCHEME, &schema, 0) == CURLUE_OK &&
            ::curl_url_get(u, CURLUPART_HOST, &hote, 0) == CURLUE_OK;
  // Both strings are copied here because the next lines free libcurl's buffers.
  std::string s = ok ? texte::minuscules(schema) : "", h = ok ? texte::minuscules(hote) : "";
  ::curl_free(schema);
  ::curl_free(hote);
  ::curl_url_cleanup(u);
  if (!ok) return echec("adresse de Dov illisible : " + url);
  if (s == "https") return {};
  if (s == "http") {
    // libcurl hands back an IPv6 host in its brackets, which inet_pton refuses: "[::1]" becomes
    // "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    // Names are not resolved: "localhost" passes by its spelling, and another name is refused even
    // if it leads to this machine.
    if (h == "localhost") return {};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return {};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return {};
  }
  return echec("la clé n'est envoyée qu'en HTTPS, ou en HTTP à cette machine : " + url);
}

// Keeps nothing but the delay, so successive calls share no state through this object.
class Curl : public Transport {
 public:
  explicit Curl(std::chrono::seconds delai) : delai_(delai) {}

  Resultat<ReponseHTTP> Poster(std::stop_token arret, const std::string& url, const std::vector<std::string>& entetes,
                               const std::string& corps) override {
    sortant::Reglages r;
    r.protocoles = "http,https";
    r.delaiMs = static_cast<long>(std::chrono::milliseconds(delai_).count());
    r.plafond = kCorpsMax;
    // Polled through a reference to the by-value parameter, which lives until Poster returns.
    r.arret = [&arret] { return arret.stop_requested(); };
    sortant::Issue x = sortant::Executer({"POST", url, entetes, corps}, r);
    if (x.fin == sortant::Fin::indisponible) return echec("initialisation de libcurl");
    // Cancellation has its own Genre, so a caller can tell it from a failed service.
    if (x.fin == sortant::Fin::annulee) return echec("opération annulée", Genre::annule);
    // A body cut at its limit, or a read that broke once the status came, keeps what was read.
    if (x.fin != sortant::Fin::reponse && !(x.statut != 0 && x.lectureRompue)) return echec(x.cause);
    // Whatever the HTTP status, an answer counts as a success at this level; QualifierCtx judges
    // the status.
    return ReponseHTTP{x.statut, std::move(x.corps)};
  }

 private:
  std::chrono::seconds delai_;
};

// Throws on a string such as "0.9" or on a boolean; QualifierCtx calls it inside its try block,
// which turns the exception into an error.
double nombre(const nlohmann::json& j) {
  if (!j.is_number()) throw std::runtime_error("un nombre est attendu");
  return j.get<double>();
}

// A certainty in 0..1; what is not a finite number reads 0.
double borner(double x) {
  // Tested first because std::clamp would let NaN through and would turn infinity into 1. Finite
  // values are clamped: 95 gives 1 and -2 gives 0.
  if (!std::isfinite(x)) return 0;
  return std::clamp(x, 0.0, 1.0);
}

}  // namespace

Erreur ErrSensible() { return Erreur(std::string(kErrSensible), Genre::extrait_sensible); }

std::string URLParDefaut() {
  const char* h = std::getenv("SORVANE_DOV_HOTE");
  // A variable set to an empty string counts as unset. The value is a bare host, since the scheme
  // and the path are added around it.
  return "https://" + std::string(h && *h ? h : "api.dov.example") + "/v1/systemone";
}

std::shared_ptr<Transport> TransportCurl(std::chrono::seconds delai) { return std::make_shared<Curl>(delai); }

// An empty key is accepted here and refused at the first qualification. ExtraitMax stays 0, which
// Etat reads as 1500.
Client Nouveau(std::string cle, std::string url) {
  Client c;
  c.URL = url.empty() ? URLParDefaut() : std::move(url);
  c.Cle = std::move(cle);
  c.Modele = "dov-latest";
  c.HTTP = TransportCurl(std::chrono::seconds(30));
  return c;
}

std::string Couper(std::string_view s, int n) {
  // Zero or less means no limit.
  if (n <= 0) return std::string(s);
  const auto p = positions(s);
  const std::size_t nb = p.size() - 1;
  if (nb <= static_cast<std::size_t>(n)) return std::string(s);
  // With n = 1500 the search covers characters 1499 down to 1440; for n under 60 it goes down to
  // the first one.
  const long bas = std::max(0L, static_cast<long>(n) - 60);
  for (long i = n - 1; i >= bas; --i) {
    // Reading one byte at the start of a code point is enough, as no byte of a multi-byte UTF-8
    // sequence equals a space or a line feed.
    const char c = s[p[i]];
    if (c == ' ' || c == '\n') {
      std::string_view t = s.substr(0, p[i]);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.remove_suffix(1);
      return std::string(t);
    }
  }
  // No break in the window: cut hard at n characters. p[n] exists because nb > n, and it falls
  // between characters: ten "a" and four "é" cut at 12 keep 14 bytes.
  return std::string(s.substr(0, p[n]));
}

// The same text feeds the request, the memory key and the token estimate, so a change of layout
// here changes the keys as well.
std::string Client::Etat(const model::DemandeQualification& d) const {
  std::string t = "Nom : " + d.Nom + "\n";
  if (!d.Extension.empty()) {
    // Compared in lower case, so "BAIL.PDF" with ".pdf" gets no extension line.
    const std::string nom = texte::minuscules(d.Nom), ext = texte::minuscules(d.Extension);
    if (!nom.ends_with(ext)) t += "Extension : " + d.Extension + "\n";
  }
  if (!d.CheminRelatif.empty()) t += "Dossier : " + d.CheminRelatif + "\n";
  if (!d.ContexteDossier.empty() && d.ContexteDossier != d.CheminRelatif)
    t += "Contexte : " + d.ContexteDossier + "\n";
  // Couper always gets a positive limit here, so its "no limit" case does not arise.
  const std::string extrait = Couper(d.Extrait, ExtraitMax > 0 ? ExtraitMax : 1500);
  if (!extrait.empty()) t += "\nExtrait :\n" + extrait;
  return t;
}

// URL and Cle stay out of the key, so changing the endpoint or the credentials keeps it. Two
// extracts that differ only past the cut share a key.
std::string Client::Empreinte(const model::DemandeQualification& d) const {
  std::string etiquettes;
  // The order of the labels counts: the same set in another order gives another key.
  for (std::size_t i = 0; i < d.Etiquettes.size(); ++i) {
    if (i) etiquettes += ',';
    etiquettes += d.Etiquettes[i];
  }
  std::string donnees = Modele;
  // The NUL bytes keep neighbouring fields apart, so that "ab" + "c" and "a" + "bc" differ.
  // push_back is needed because appending the literal "\0" would add nothing.
  donnees.push_back('\0');
  donnees += kVersionConsigne;
  donnees.push_back('\0');
  donnees += etiquettes;
  donnees.push_back('\0');
  donnees += Etat(d);
  unsigned char h[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(donnees.data()), donnees.size(), h);
  // `h` is an array, so sizeof gives its 32 bytes, hence 64 digits.
  return texte::hexa(h, sizeof h);
}

std::int64_t Client::EstimerJetons(const model::DemandeQualification& d) const {
  const double c = static_cast<double>(texte::largeur(Etat(d)));
  // Adding 0.5 before floor rounds to the nearest: a width of 8 gives 2.25, then 2, then 603.
  return static_cast<std::int64_t>(std::floor(c / 3.55 + 0.5)) + 601;
}

Resultat<model::ReponseQualification> Client::Qualifier(const model::DemandeQualification& d) {
  // A default stop_token has no stop state, so this call cannot be cancelled.
  return QualifierCtx(std::stop_token(), d);
}

Resultat<model::ReponseQualification> Client::QualifierCtx(std::stop_token arret,
                                                           const model::DemandeQualification& d) {
  if (Cle.empty()) return echec("clé Dov absente");
  if (d.Etiquettes.empty()) return echec("aucune étiquette proposée");
  // Checked on each call, since URL is a public field that can change after Nouveau, and before
  // the key is put into a header.
  if (auto r = adresseSure(URL); !r) return echec("appel à Dov", r.error());
  if (!HTTP) return echec("appel à Dov : aucun client HTTP");

  // ordered_json keeps insertion order, so the criteria follow d.Etiquettes; a repeated label
  // yields a single entry.
  nlohmann::ordered_json criteres = nlohmann::ordered_json::object();
  for (const auto& e : d.Etiquettes) criteres[e] = description(e);
  nlohmann::ordered_json question;
  question["type"] = "choice";
  question["instructions"] = kConsigne;
  if (!criteres.empty()) question["criteria"] = std::move(criteres);
  nlohmann::ordered_json requete;
  requete["state"] = Etat(d);
  requete["model"] = Modele;
  requete["questions"]["nature"] = std::move(question);
  // Invalid UTF-8 in a name or an extract becomes U+FFFD. The default handler would throw, and
  // this line is outside the try block.
  const std::string corps = requete.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto r = HTTP->Poster(arret, URL, {"Authorization: Bearer " + Cle, "Content-Type: application/json"}, corps);
  if (!r) return echec("appel à Dov", r.error());
  // Any status but 200 is an error, other 2xx codes included.
  if (r->Statut != 200)
    return echec("dov a répondu " + std::to_string(r->Statut) + " : " + std::string(texte::rogner(r->Corps)));

  model::ReponseQualification rep;
  // Parsing, a wrong type and nombre all report by throwing; the handler below makes one kind of
  // error of them.
  try {
    const auto j = nlohmann::json::parse(r->Corps);
    if (!j.is_object()) throw std::runtime_error("un objet est attendu");
    // Stays null when "answers" or "nature" is missing or null, which ends as "no choice"; a wrong
    // type throws instead. It points into `j`, which must outlive it.
    const nlohmann::json* choix = nullptr;
    if (auto a = j.find("answers"); a != j.end() && !a->is_null()) {
      if (!a->is_object()) throw std::runtime_error("\"answers\" doit être un objet");
      if (auto n = a->find("nature"); n != a->end() && !n->is_null()) {
        if (!n->is_object()) throw std::runtime_error("\"nature\" doit être un objet");
        choix = &*n;
      }
    }
    std::string etiquette;
    double confiance = 0;
    std::optional<double> probabilite;
    if (choix) {
      if (auto c = choix->find("choice"); c != choix->end() && !c->is_null()) etiquette = c->get<std::string>();
      if (auto c = choix->find("confidence"); c != choix->end() && !c->is_null()) confiance = nombre(*c);
      if (auto p = choix->find("probabilities"); p != choix->end() && !p->is_null()) {
        if (!p->is_object()) throw std::runtime_error("\"probabilities\" doit être un objet");
        for (auto it = p->begin(); it != p->end(); ++it) {
          // Every value is checked, so a non-number under another label also rejects the answer.
          const double v = nombre(it.value());
          if (it.key() == etiquette) probabilite = v;
        }
      }
    }
    double jetons = 0;
    // A missing "usage", or one that is not an object, counts as 0 tokens, but an "input_tokens"
    // that is not a number throws.
    if (auto u = j.find("usage"); u != j.end() && u->is_object())
      if (auto t = u->find("input_tokens"); t != u->end() && !t->is_null()) jetons = nombre(*t);
    if (etiquette.empty()) return echec("dov n'a rendu aucun choix");
    // The label is returned as received, even when it is not among d.Etiquettes; callers must not
    // assume that it is.
    rep.Etiquette = etiquette;
    // The chosen label's own probability wins over "confidence": 0.93 against 0.5 gives 0.93.
    rep.Certitude = borner(probabilite ? *probabilite : confiance);
    rep.Source = "dov";
    // Clamped before the cast, because converting a double outside the range of int is undefined.
    rep.Jetons = std::isfinite(jetons) ? static_cast<int>(std::clamp(jetons, 0.0, double(std::numeric_limits<int>::max()))) : 0;
  } catch (const std::exception& e) {
    return echec("réponse de Dov illisible : " + std::string(e.what()));
  }
  return rep;
}

Resultat<model::ReponseQualification> Garde::Qualifier(const model::DemandeQualification& d) {
  return QualifierCtx(std::stop_token(), d);
}

Resultat<model::ReponseQualification> Garde::QualifierCtx(std::stop_token arret,
                                                          const model::DemandeQualification& d) {
  // The test reads the whole extract, not the part that Couper would keep. An empty EstSensible
  // lets every request through.
  if (EstSensible && EstSensible(d.Extrait).first) return std::unexpected(ErrSensible());
  // Sous must not be null. Going back through QualifierArretable carries the stop token to the
  // wrapped client, even under several guards.
  return QualifierArretable(*Sous, std::move(arret), d);
}

Resultat<model::ReponseQualification> QualifierArretable(model::Classifieur& c, std::stop_token arret,
                                                         const model::DemandeQualification& d) {
  // The types are probed because Qualifier of the interface takes no stop token; a classifier of
  // another type runs to its end whatever `arret` says.
  if (auto* g = dynamic_cast<Garde*>(&c)) return g->QualifierCtx(std::move(arret), d);
  if (auto* k = dynamic_cast<Client*>(&c)) return k->QualifierCtx(std::move(arret), d);
  return c.Qualifier(d);
}

}  // namespace sorvane::dov
