// Natures of files: the local classifier that decides on the machine from
// extensions and French keywords, the client of the outside classification
// service Dov, and the guard that never lets a sensitive extract leave.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"

namespace sorvane::dov {

// The thirteen natures, in the order of scoring (which decides ties).
const std::vector<std::string>& Natures();

// Lower case without French accents (é è ê ë → e, à â → a, î ï → i, ô ö → o,
// û ù ü → u, ç → c); other characters stay.
std::string sansAccent(std::string_view s);

// The classifier that decides on the machine, never failing.
class Local : public model::Classifieur {
 public:
  std::string Nom() const override { return "local"; }
  Resultat<model::ReponseQualification> Qualifier(const model::DemandeQualification& d) override;
};
// The local answer, without the interface.
model::ReponseQualification QualifierLocal(const model::DemandeQualification& d);

// The nature of a file without text (media, application data) from its
// extension and name alone; the flag says whether it decided.
std::pair<model::ReponseQualification, bool> NatureSansTexte(const model::DemandeQualification& d);

// ---- Dov client -------------------------------------------------------------

// The answer of one HTTP exchange.
struct ReponseHTTP {
  long Statut = 0;
  std::string Corps;  // at most 1 MiB
};

// Posts a body; a transport failure is an error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Resultat<ReponseHTTP> Poster(std::stop_token arret, const std::string& url,
                                       const std::vector<std::string>& entetes, const std::string& corps) = 0;
};

// Transport through libcurl with a whole-call time-out; cancellation ends a call under way.
std::shared_ptr<Transport> TransportCurl(std::chrono::seconds delai);

// The fixed refusal of a sensitive extract.
inline constexpr std::string_view kErrSensible = "extrait marqué sensible : il ne sort pas du réseau du client";
Erreur ErrSensible();

// The prompt version mixed into every memory key.
inline constexpr std::string_view kVersionConsigne = "nature-2026-09-23";

// The endpoint when none is given: https://<host>/v1/systemone, the host read
// from SORVANE_DOV_HOTE when set.
std::string URLParDefaut();

class Client : public model::Classifieur {
 public:
  std::string URL;
  std::string Cle;
  std::string Modele;
  std::shared_ptr<Transport> HTTP;
  int ExtraitMax = 0;

  std::string Nom() const override { return "dov"; }
  // The text sent for a request.
  std::string Etat(const model::DemandeQualification& d) const;
  // The request's memory key, 64 lower-case hexadecimal digits.
  std::string Empreinte(const model::DemandeQualification& d) const;
  // The estimated token count of a call.
  std::int64_t EstimerJetons(const model::DemandeQualification& d) const;
  Resultat<model::ReponseQualification> Qualifier(const model::DemandeQualification& d) override;
  Resultat<model::ReponseQualification> QualifierCtx(std::stop_token arret, const model::DemandeQualification& d);
};

// A client for a key and an endpoint (the default one when empty), model
// "dov-latest", a 30-second time-out.
Client Nouveau(std::string cle, std::string url);

// The text cut near `n` characters, at a space or line feed among the last 60.
std::string Couper(std::string_view s, int n);

// Whether a text is sensitive, with its motifs.
using TestSensible = std::function<std::pair<bool, std::vector<std::string>>(std::string_view)>;

// Wraps a classifier and refuses, without calling it, a request whose extract
// the test finds sensitive.
class Garde : public model::Classifieur {
 public:
  Garde(std::shared_ptr<model::Classifieur> sous, TestSensible estSensible)
      : Sous(std::move(sous)), EstSensible(std::move(estSensible)) {}
  std::shared_ptr<model::Classifieur> Sous;
  TestSensible EstSensible;

  std::string Nom() const override { return Sous->Nom() + "+garde"; }
  Resultat<model::ReponseQualification> Qualifier(const model::DemandeQualification& d) override;
  Resultat<model::ReponseQualification> QualifierCtx(std::stop_token arret, const model::DemandeQualification& d);
};

// One qualification by the classifier, a Dov call under way (through its guard
// or not) ended when the stop is asked; the other classifiers wait on nothing.
Resultat<model::ReponseQualification> QualifierArretable(model::Classifieur& c, std::stop_token arret,
                                                         const model::DemandeQualification& d);

}  // namespace sorvane::dov
