// The first-run assistant's state in the console server: its phase, the
// install token of this start, what the steps learn on the way, and the body
// reader of the assistant's POST routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "erreur/erreur.h"
#include "installation/assistant.h"
#include "web/web.h"

namespace sorvane::web {

// The Google identity a sign-in for the installation obtained.
struct identiteInstallation {
  std::string sujet;
  std::string email;
  std::string nom;
};

// The confirmation of the administrator's address by a mailed code.
struct verificationAdresse {
  std::string email;
  std::string empreinte;
  std::chrono::system_clock::time_point expire{};
  int essais = 0;
  std::chrono::system_clock::time_point envoi{};
  std::string confirmee;
};

// One per console server started in installation mode. The fields after `mu`
// are read and written under it, never while calling out, and never with the
// server's own mutex held.
struct installationEtat {
  std::string rep;      // the configuration folder
  std::string jeton;    // the install token of this start
  std::string adresse;  // the console's listen address

  mutable std::mutex mu;
  std::string phase = "assistant";  // "assistant", "analyse" or "fini"
  std::int64_t tache = 0;
  std::string racine;
  bool engage = false;
  std::optional<identiteInstallation> google;
  verificationAdresse verif;

  std::string laPhase() const;
  void poser(std::string p);
  // Whether the request's first "sorvane_installation" cookie is this start's
  // token (compared in constant time); false when there is no token.
  bool autorise(const Requete& r) const;
  bool adresseConfirmee(std::string_view adresse) const;
  std::optional<identiteInstallation> identiteGoogle() const;
};

// A state in phase "assistant".
std::shared_ptr<installationEtat> nouvelleInstallation(std::string rep, std::string jeton, std::string adresse);

// The body cap of the assistant's POST routes.
inline constexpr std::size_t kCorpsInstallation = 16384;

// The body of an assistant's POST route as one JSON value; a malformed or
// oversized body gives "demande illisible : " and the reason.
Resultat<nlohmann::json> lireInstallation(const Requete& r);
// The same, decoded into a record by `de` (whose errors are worded the same way).
template <class T>
Resultat<T> lireInstallation(const Requete& r, Resultat<T> (*de)(const nlohmann::json&)) {
  auto j = lireInstallation(r);
  if (!j) return std::unexpected(j.error());
  auto v = de(*j);
  if (!v) return echec("demande illisible : " + v.error().message());
  return v;
}

// Registers the folder, proposal and creation routes under both names, and the checklist routes.
void brancherDossiersServeur(serveur& srv);

// The "/api/installation" reply.
void apiInstallation(serveur& srv, Reponse& w, Requete& r);

// The administrator step, the launch and the resume.
void apiInstCompte(serveur& srv, Reponse& w, Requete& r);
void apiInstLancer(serveur& srv, Reponse& w, Requete& r);
void apiInstReprendre(serveur& srv, Reponse& w, Requete& r);
// The administrator checks of the step and of the launch.
Resultat<void> verifierAdmin(serveur& srv, const Requete& r, const installation::Admin& a);
// The confirmation of a password form's address: "confirmee", "envoye",
// "sans_courrier" or empty after a failed send, and the refusal if any.
std::pair<std::string, std::optional<Erreur>> confirmerAdresse(serveur& srv, const Requete& r,
                                                               const installation::Admin& a);
// The first administrator: taken over when the index already holds it, else created.
Resultat<comptes::Compte> compteAdmin(serveur& srv, const installation::Admin& a);
// Starts the first analysis of the share as the registry's task and records its id.
Resultat<taches::Tache> premiereAnalyse(serveur& srv, const std::string& racine, const std::string& compte);
// Stores the Google identity of an installation sign-in; false once the assistant phase is over.
bool poserIdentiteGoogle(serveur& srv, identiteInstallation id);

}  // namespace sorvane::web
