// Counting of failed attempts per key, and the rules that block sign-in, code sending and code entry.
#include <algorithm>

#include "comptes/comptes.h"
#include "texte/texte.h"

namespace sorvane::comptes {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A failure stays recorded at least this long, whatever its rule's window.
constexpr std::chrono::nanoseconds kGardeMin = minutes(15);

std::string normal(std::string_view s) { return texte::minuscules(texte::rogner(s)); }

}  // namespace

// The prefixes keep the rules apart in one shared map. Normalising the name makes " Marc" and
// "marc" share a count. Five failures in 15 minutes block an address; the name alone, whatever the
// address, takes 30 in 2 minutes.
std::vector<Regle> ReglesConnexion(std::string_view adresse, std::string_view nom) {
  const std::string n = normal(nom);
  const std::string a(adresse);
  return {{"ip:" + a, 5, minutes(15)}, {"nomip:" + n + "|" + a, 5, minutes(15)}, {"nom:" + n, 30, minutes(2)}};
}

std::vector<Regle> ReglesCode(std::string_view adresse, std::string_view email) {
  return {{"code:" + normal(email), 5, hours(1)}, {"codeip:" + std::string(adresse), 30, hours(1)}};
}

std::vector<Regle> ReglesSaisieCode(std::string_view adresse) {
  return {{"saisie:" + std::string(adresse), 20, minutes(15)}};
}

Tentatives::Tentatives(Horloge maintenant) : maintenant_(std::move(maintenant)) {}

std::unique_ptr<Tentatives> NouvellesTentatives() { return std::make_unique<Tentatives>(); }

// A failure exactly fenetre old no longer counts. Results keep the order of recording, oldest
// first, which bloque relies on. The caller holds mutex_.
std::vector<Instant> Tentatives::recentsSur(const std::string& cle, Instant maintenant,
                                           std::chrono::nanoseconds fenetre) const {
  std::vector<Instant> r;
  auto it = echecs_.find(cle);
  if (it == echecs_.end()) return r;
  for (const Echec& e : it->second)
    if (maintenant - e.quand < fenetre) r.push_back(e.quand);
  return r;
}

// With Max 5 and 15 minutes, failures at minutes 0, 1, 2, 3, 4 and 6 block until minute 16: the
// one at minute 1 then drops out, leaving four. Among several blocking rules, the latest end wins.
std::optional<Instant> Tentatives::bloque(const std::vector<Regle>& regles, Instant maintenant) const {
  std::optional<Instant> jusqua;
  for (const Regle& r : regles) {
    // Zero or less means no limit; converted to size_t, a negative Max would become huge.
    if (r.Max <= 0) continue;
    const auto recents = recentsSur(r.Cle, maintenant, r.Fenetre);
    if (recents.size() < static_cast<std::size_t>(r.Max)) continue;
    // The Max-th most recent failure opens the way again once its window has passed.
    const Instant fin = recents[recents.size() - static_cast<std::size_t>(r.Max)] + r.Fenetre;
    if (!jusqua || fin > *jusqua) jusqua = fin;
  }
  return jusqua;
}

void Tentatives::noter(const std::vector<Regle>& regles, Instant maintenant, std::uint64_t numero) {
  for (const Regle& r : regles) {
    const auto garde = std::max(r.Fenetre, kGardeMin);
    // Keys do not store their window, so the sweep below uses the longest retention seen so far,
    // lest it drop failures that still count.
    plusLongue_ = std::max(plusLongue_, garde);
    auto& liste = echecs_[r.Cle];
    std::erase_if(liste, [&](const Echec& e) { return maintenant - e.quand >= garde; });
    liste.push_back({maintenant, numero});
  }
  // Keys that only ever failed once would otherwise stay for the life of the process.
  if (echecs_.size() >= seuilMenage_) {
    std::erase_if(echecs_, [&](const auto& e) {
      return e.second.empty() || maintenant - e.second.back().quand >= plusLongue_;
    });
    // Doubling spreads the cost of full sweeps: with 3000 keys left, the next one waits for 6000.
    seuilMenage_ = std::max<std::size_t>(1024, 2 * echecs_.size());
  }
}

std::optional<Instant> Tentatives::BloqueSelon(const std::vector<Regle>& regles) {
  const Instant maintenant = maintenant_();
  std::lock_guard v(mutex_);
  return bloque(regles, maintenant);
}

void Tentatives::EchecSelon(const std::vector<Regle>& regles) {
  const Instant maintenant = maintenant_();
  std::lock_guard v(mutex_);
  noter(regles, maintenant, 0);
}

// Forgets all failures under this exact key, prefix included, whichever attempt recorded them.
void Tentatives::Reussite(std::string_view cle) {
  std::lock_guard v(mutex_);
  echecs_.erase(std::string(cle));
}

// Checks and records under one lock, counting the attempt as failed in advance, so parallel
// attempts cannot all pass before one is noted. A blocked attempt records nothing and does not
// prolong the block.
Tentatives::Essai Tentatives::Tenter(const std::vector<Regle>& regles) {
  const Instant maintenant = maintenant_();
  std::lock_guard v(mutex_);
  Essai e;
  if (auto jusqua = bloque(regles, maintenant)) {
    e.Bloque = true;
    e.Jusqua = *jusqua;
    return e;
  }
  e.Billet.Numero = ++dernier_;
  for (const Regle& r : regles) e.Billet.Cles.push_back(r.Cle);
  noter(regles, maintenant, e.Billet.Numero);
  return e;
}

// Takes back this ticket's own entries and leaves other failures under the same keys. Number 0,
// used by EchecSelon, is refused because it would match unrelated failures. Entries already gone
// are skipped, so a second call changes nothing.
void Tentatives::Rendre(const Ticket& billet) {
  if (billet.Numero == 0) return;
  std::lock_guard v(mutex_);
  for (const std::string& cle : billet.Cles) {
    auto it = echecs_.find(cle);
    if (it == echecs_.end()) continue;
    std::erase_if(it->second, [&](const Echec& e) { return e.numero == billet.Numero; });
    if (it->second.empty()) echecs_.erase(it);
  }
}

}  // namespace sorvane::comptes
