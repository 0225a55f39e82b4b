// Sign-in sessions: memory table in front of the index, keyed by the SHA-256 of the token.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "comptes/comptes.h"
#include "comptes/interne.h"
#include "texte/texte.h"

namespace sorvane::comptes {
namespace {

using std::chrono::seconds;

// A limit is passed when the age is greater than it, so an age equal to it still lives. kLongue
// and kCourte count from Debut; kInactive counts from Vu and applies to short sessions alone.
constexpr auto kLongue = std::chrono::days(30);
constexpr auto kCourte = std::chrono::hours(12);
constexpr auto kInactive = std::chrono::hours(2);
// How often a session in memory is compared with the index, and its last use written there.
constexpr auto kVerification = seconds(3);
constexpr auto kEcriture = seconds(60);
constexpr std::size_t kOctetsJeton = 32;

// Gives the 32 raw bytes of the digest, which key m_ and the closings. The index takes the same
// key in hex, so both forms must come from this function.
std::string condense(std::string_view jeton) {
  std::string h(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(jeton.data()), jeton.size(),
           reinterpret_cast<unsigned char*>(h.data()));
  return h;
}

std::string hexaDe(const std::string& cle) {
  return texte::hexa(reinterpret_cast<const unsigned char*>(cle.data()), cle.size());
}

model::Temps secondes(Instant t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

Instant instant(model::Temps unix) { return Instant(seconds(unix)); }

}  // namespace

Instant HorlogeSysteme() { return std::chrono::system_clock::now(); }

// A long session ignores Vu: left unused for 29 days, it still answers. A short one used each hour
// lives at exactly 12 h and ends 1 ns later; left unused, it ends just past 2 h.
bool Expire(const Session& s, Instant maintenant) {
  if (s.Longue) return maintenant - instant(s.Debut) > kLongue;
  return maintenant - instant(s.Debut) > kCourte || maintenant - instant(s.Vu) > kInactive;
}

std::string CleSession(std::string_view jeton) { return hexaDe(condense(jeton)); }

Sessions::Sessions(const Magasin* magasin, Horloge maintenant)
    : magasin_(magasin), maintenant_(std::move(maintenant)) {}

std::unique_ptr<Sessions> NouvellesSessionsDans(const Magasin* magasin) {
  return std::make_unique<Sessions>(magasin);
}

void Sessions::purger(Instant maintenant) {
  std::erase_if(m_, [&](const auto& e) { return Expire(e.second.s, maintenant); });
}

Resultat<std::string> Sessions::Ouvrir(const Compte& compte, bool garder) {
  std::string octets(kOctetsJeton, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(octets.data()), static_cast<int>(octets.size())) != 1) {
    ::ERR_clear_error();
    return echec("ouverture de session : aléa indisponible");
  }
  const std::string jeton = interne::base64(octets, true);

  const Instant maintenant = maintenant_();
  Fiche f;
  f.s.CompteID = compte.ID;
  f.s.Nom = compte.Nom;
  f.s.Role = compte.Role;
  f.s.Debut = f.s.Vu = secondes(maintenant);
  f.s.Longue = garder;
  // Opening counts as a check and a write, so the first comparison with the index is due after 3 s
  // and the first touch after 60 s.
  f.ecrit = f.verifie = maintenant;

  std::string cle = condense(jeton);
  if (magasin_)
    if (auto r = magasin_->EcrireSession(hexaDe(cle), f.s); !r)
      return echec(r.error().contexte("ouverture de session"));

  std::lock_guard v(mutex_);
  // A session whose token is not presented again would otherwise stay in memory. This clears
  // memory alone; rows in the index are left as they are.
  purger(maintenant);
  m_[std::move(cle)] = std::move(f);
  return jeton;
}

// Works in three steps: look in memory under the lock, read the index without it if the session is
// absent or due for a check, then lock again and reconcile the two. Other threads may open, read
// or close sessions between the steps, so the last one trusts nothing seen in the first except
// enMemoire.
std::optional<Session> Sessions::Lire(std::string_view jeton) {
  if (jeton.empty()) return std::nullopt;
  const Instant maintenant = maintenant_();
  const std::string cle = condense(jeton);

  bool enMemoire = false;
  bool aVerifier = false;
  {
    std::lock_guard v(mutex_);
    if (auto it = m_.find(cle); it != m_.end()) {
      enMemoire = true;
      aVerifier = magasin_ && maintenant - it->second.verifie >= kVerification;
    }
  }
  if (!enMemoire && !magasin_) return std::nullopt;

  std::optional<Resultat<std::optional<Session>>> lu;
  if (!enMemoire || aVerifier) {
    {
      std::lock_guard v(mutex_);
      // Raised before the read starts, so that terminer keeps the closings this read may have
      // missed. Whatever the read returns, the count must come down again below, or finished
      // closings would pile up.
      ++lecturesEnCours_;
    }
    lu = magasin_->LireSession(hexaDe(cle));
  }

  bool supprimer = false;
  bool toucher = false;
  std::optional<Session> rendu;
  {
    std::lock_guard v(mutex_);
    // Searched anew, because the entry found in the first step may have been erased while the lock
    // was free.
    auto it = m_.find(cle);
    // Decided before the closings done are forgotten: this read may be the last under way.
    const bool refusee = lu && *lu && **lu && fermee(cle, ***lu);
    if (lu) {
      --lecturesEnCours_;
      // Passing end() marks no closing as done; it just drops the finished ones if this was the
      // last read.
      terminer(fermetures_.end(), false);
      if (!*lu) {
        // The index cannot say: a session memory holds goes on, any other is refused.
        if (!enMemoire || it == m_.end()) {
          if (it != m_.end()) m_.erase(it);
          return std::nullopt;
        }
        // A failed read counts as a check, so a failing index is asked again after 3 s and not at
        // each use.
        it->second.verifie = maintenant;
      } else if (!**lu) {
        if (it != m_.end()) m_.erase(it);
        return std::nullopt;
      } else if (it == m_.end()) {
        // Closed here while the index was read: it stays closed.
        if (enMemoire || refusee) return std::nullopt;
        const Session& stocke = ***lu;
        // The write time starts from the stored Vu: if that is 60 s old or more, this same call
        // touches the index.
        Fiche f{stocke, instant(stocke.Vu), maintenant};
        it = m_.emplace(cle, std::move(f)).first;
      } else {
        // Another process may have used the session since we last did: the later use counts.
        const Session& stocke = ***lu;
        Session& s = it->second.s;
        s.CompteID = stocke.CompteID;
        s.Nom = stocke.Nom;
        s.Role = stocke.Role;
        s.Longue = stocke.Longue;
        s.Debut = stocke.Debut;
        s.Vu = std::max(s.Vu, stocke.Vu);
        it->second.verifie = maintenant;
      }
    }
    if (it == m_.end()) return std::nullopt;
    // Tested after the merge, so a use in another process counts, and before Vu moves to now,
    // which would hide any inactivity.
    if (Expire(it->second.s, maintenant)) {
      m_.erase(it);
      supprimer = true;
    } else {
      it->second.s.Vu = secondes(maintenant);
      if (magasin_ && maintenant - it->second.ecrit >= kEcriture) {
        // Set under the lock before the write happens, so concurrent readers do not touch the row
        // too. A failed touch also waits for the next 60 s.
        it->second.ecrit = maintenant;
        toucher = true;
      }
      rendu = it->second.s;
    }
  }
  if (supprimer && magasin_) (void)magasin_->SupprimerSession(hexaDe(cle));
  if (toucher) (void)magasin_->ToucherSession(hexaDe(cle), secondes(maintenant));
  return rendu;
}

// An empty key stands for a whole account: sessions begun up to jusqua are refused, while one
// opened in a later second passes. Otherwise the key itself must match. The caller holds mutex_.
bool Sessions::fermee(const std::string& cle, const Session& s) const {
  return std::any_of(fermetures_.begin(), fermetures_.end(), [&](const Fermeture& f) {
    return f.cle.empty() ? f.compte == s.CompteID && s.Debut <= f.jusqua : f.cle == cle;
  });
}

// Erases from memory and records the closing under one lock, held by the caller, before the index
// is asked to delete. A read that still finds the row therefore meets the record. The returned
// iterator stays valid while unlocked, since list changes elsewhere do not move it and an entry
// not yet done is not removed.
std::list<Sessions::Fermeture>::iterator Sessions::fermer(Fermeture f) {
  if (f.cle.empty())
    std::erase_if(m_, [&](const auto& e) { return e.second.s.CompteID == f.compte; });
  else
    m_.erase(f.cle);
  // Without an index nothing can bring the session back.
  if (!magasin_) return fermetures_.end();
  fermetures_.push_back(std::move(f));
  return std::prev(fermetures_.end());
}

// A closing whose removal failed keeps faite false and stays listed, so its row, still in the
// index, goes on being refused here.
void Sessions::terminer(std::list<Fermeture>::iterator f, bool faite) {
  if (f != fermetures_.end()) f->faite = faite;
  // A read still under way may have found the row before it was removed.
  if (lecturesEnCours_ == 0) fermetures_.remove_if([](const Fermeture& x) { return x.faite; });
}

void Sessions::Fermer(std::string_view jeton) {
  const std::string cle = condense(jeton);
  std::list<Fermeture>::iterator f;
  {
    std::lock_guard v(mutex_);
    f = fermer({cle, 0, 0, false});
  }
  if (!magasin_) return;
  const bool faite = magasin_->SupprimerSession(hexaDe(cle)).has_value();
  std::lock_guard v(mutex_);
  terminer(f, faite);
}

void Sessions::FermerCompte(std::int64_t compte) {
  const model::Temps maintenant = secondes(maintenant_());
  std::list<Fermeture>::iterator f;
  {
    std::lock_guard v(mutex_);
    f = fermer({std::string(), compte, maintenant, false});
  }
  if (!magasin_) return;
  const bool faite = magasin_->SupprimerSessionsCompte(compte).has_value();
  std::lock_guard v(mutex_);
  terminer(f, faite);
}

}  // namespace sorvane::comptes
