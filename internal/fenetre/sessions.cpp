// Sign-in sessions kept across launches of the window: the cookies of a
// connection meant to last over 12 hours are written, sealed with the user's
// key, to one file per connection, and put back into the jar of the next
// connection with the same key.
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "fenetre/appli.h"
#include "fenetre/client.h"
#include "lecture/lecture.h"
#include "plateforme/ecriture.h"
#include "plateforme/sceau.h"
#include "texte/texte.h"

namespace sorvane::fenetre {

namespace {

constexpr std::int64_t kSeuilRetenue = 43200;  // 12 h
constexpr std::string_view kCle = "sessions.cle";

std::int64_t unixMaintenant() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The user's sealing key, beside the session files.
Resultat<plateforme::Sceau> sceauDe(const std::string& fichier) {
  return plateforme::Sceau::Ouvrir(texte::dossierDe(fichier) + "/" + std::string(kCle));
}

}  // namespace

// Empty unless XDG_CACHE_HOME or HOME is an absolute path. An empty folder makes fichierSessions
// return "", and retaining, restoring, reading and writing then do nothing.
std::string DossierSessions() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* maison = std::getenv("HOME");
  if ((cache && *cache == '/') || (maison && *maison == '/')) return DossierUtilisateur();
  return "";
}

// The key may hold spaces, colons or a fingerprint, so only its digest goes into the name: the
// first 8 bytes of the SHA-256, written as 16 hexadecimal digits.
std::string fichierSessions(const std::string& dossier, const std::string& cle) {
  if (dossier.empty() || cle.empty()) return "";
  unsigned char h[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(cle.data()), cle.size(), h);
  return dossier + "/session-" + texte::hexa(h, 8) + ".bin";
}

// A missing file, a damaged one and one sealed with another key all give the same empty map;
// callers cannot tell them apart.
Retenues lireRetenues(const std::string& chemin) {
  if (chemin.empty()) return {};
  auto octets = lecture::Lire(chemin);
  if (!octets || octets->empty()) return {};
  auto sceau = sceauDe(chemin);
  if (!sceau) return {};
  const std::string clair =
      sceau->Desceller(std::string_view(reinterpret_cast<const char*>(octets->data()), octets->size()));
  auto j = nlohmann::json::parse(clair, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  Retenues r;
  for (const auto& [nom, v] : j.items()) {
    // One malformed record discards the whole file, including the records already read.
    if (!v.is_object() || !v.contains("valeur") || !v["valeur"].is_string() || !v.contains("chemin") ||
        !v["chemin"].is_string() || !v.contains("expire") || !v["expire"].is_number_integer())
      return {};
    r[nom] = Retenue{v["valeur"].get<std::string>(), v["chemin"].get<std::string>(), v["expire"].get<std::int64_t>()};
  }
  return r;
}

void ecrireRetenues(const std::string& chemin, const Retenues& m) {
  if (chemin.empty()) return;
  // An empty map is represented by no file at all.
  if (m.empty()) {
    (void)::unlink(chemin.c_str());
    return;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [nom, r] : m) j[nom] = {{"valeur", r.valeur}, {"chemin", r.chemin}, {"expire", r.expire}};
  std::string clair;
  try {
    // dump throws on a string that is not valid UTF-8; the previous file is then left as it was.
    clair = j.dump();
  } catch (...) {
    return;
  }
  // The folder comes before the key, because the key file lives in it.
  if (!plateforme::CreerDossiers(texte::dossierDe(chemin), 0700)) return;
  auto sceau = sceauDe(chemin);
  if (!sceau) return;
  auto scelle = sceau->Sceller(clair);
  if (!scelle) return;
  (void)plateforme::RemplacerFichier(chemin, *scelle, 0600);
}

void Pont::retenir(const std::string& cle, const std::vector<std::string>& setCookies) {
  const std::string chemin = fichierSessions(Sessions, cle);
  if (chemin.empty() || setCookies.empty()) return;
  // Held from the read to the write, so that two calls cannot start from the same map and lose one
  // another's change.
  std::lock_guard l(muSessions_);
  Retenues m = lireRetenues(chemin);
  bool change = false;
  const std::int64_t t = unixMaintenant();
  for (const auto& s : setCookies) {
    auto c = LireSetCookie(s);
    if (!c) continue;
    // The comparison is strict: Max-Age=43201 is kept, 43200 is not. A shorter life, no Max-Age or
    // an empty value removes a retained cookie of the same name, which is how signing out clears
    // it.
    if (!c->valeur.empty() && c->maxAge && *c->maxAge > kSeuilRetenue) {
      // Stored as an absolute time, so the time spent with the window closed counts.
      m[c->nom] = Retenue{c->valeur, c->chemin.value_or("/"), t + *c->maxAge};
      change = true;
    } else if (m.erase(c->nom) > 0) {
      change = true;
    }
  }
  if (change) ecrireRetenues(chemin, m);
}

void Pont::restaurer(const std::string& cle, Bocal& bocal, std::string_view base) {
  const std::string chemin = fichierSessions(Sessions, cle);
  if (chemin.empty()) return;
  std::lock_guard l(muSessions_);
  Retenues m = lireRetenues(chemin);
  const std::int64_t t = unixMaintenant();
  std::erase_if(m, [&](const auto& e) { return e.second.expire <= t; });
  for (const auto& [nom, r] : m) {
    Biscuit b;
    b.nom = nom;
    b.valeur = r.valeur;
    b.chemin = r.chemin.empty() ? "/" : r.chemin;
    b.expire = std::chrono::system_clock::time_point(std::chrono::seconds(r.expire));
    // A record holds only value, path and expiry, so the flags are set anew: HttpOnly in every
    // case, Secure from the scheme of the new base.
    b.httpOnly = true;
    b.secure = base.starts_with("https:");
    bocal.Poser(std::move(b));
  }
  // While a live record remains, expired ones are dropped from memory only and the file is
  // untouched. With none left this call deletes the file, even one that could not be read.
  if (m.empty()) ecrireRetenues(chemin, m);
}

}  // namespace sorvane::fenetre
