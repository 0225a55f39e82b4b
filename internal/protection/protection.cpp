#include "protection/protection.h"

#include <cerrno>
#include <sys/stat.h>

#include "canon/canon.h"
#include "plateforme/acces.h"
#include "plateforme/plateforme.h"

namespace sorvane::protection {

namespace {

// Case-insensitive equality with "sorvane" (ASCII letters).
bool estSorvane(std::string_view s) {
  constexpr std::string_view nom = "sorvane";
  if (s.size() != nom.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != nom[i]) return false;
  }
  return true;
}

// Creates a folder and its missing ancestors with mode 0755.
Resultat<void> creerParents(const std::string& dossier) {
  struct stat st {};
  if (::stat(dossier.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return echec(Erreur::systeme(ENOTDIR, "mkdir " + dossier + " : " + texteSysteme(ENOTDIR)));
  }
  auto k = dossier.rfind('/');
  if (k != std::string::npos && k > 0)
    if (auto r = creerParents(dossier.substr(0, k)); !r) return r;
  if (::mkdir(dossier.c_str(), 0755) != 0 && errno != EEXIST) return echecSysteme(errno, "mkdir " + dossier);
  return {};
}

}  // namespace

std::string Destination(std::string_view dossier) {
  std::string propre = canon::Nettoyer(dossier);
  auto k = propre.rfind('/');
  std::string_view dernier = k == std::string::npos ? std::string_view(propre) : std::string_view(propre).substr(k + 1);
  if (estSorvane(dernier)) return propre;
  return canon::Nettoyer(propre + "/Sorvane");
}

Preparation Preparer(const std::string& dossier) {
  if (auto v = plateforme::VerifierChemin(dossier); !v) return {false, v.error()};
  struct stat st {};
  if (::lstat(dossier.c_str(), &st) == 0) return {};
  std::string propre = canon::Nettoyer(dossier);
  auto k = propre.rfind('/');
  if (k != std::string::npos && k > 0)
    if (auto r = creerParents(propre.substr(0, k)); !r) return {false, r.error()};
  if (::mkdir(propre.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return {false, echecSysteme(errno, "mkdir " + propre).error()};
  }
  auto r = plateforme::RestreindreAuProprietaire(propre);
  if (!r) return {true, r.error()};
  return {true, std::nullopt};
}

}  // namespace sorvane::protection
