#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "taches/interne.h"
#include "taches/taches.h"
#include "texte/texte.h"

namespace sorvane::taches {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kHistorique = 20;

}  // namespace

std::string Horodatage(Instant t) {
  if (t == Instant{}) return std::string(texte::kDateZero);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --s;
  }
  std::string r = texte::rfc3339(s);
  if (frac != 0 && r.size() >= 19) {
    char chiffres[16];
    std::snprintf(chiffres, sizeof chiffres, ".%09lld", static_cast<long long>(frac));
    std::string f = chiffres;
    while (f.back() == '0') f.pop_back();
    r.insert(19, f);
  }
  return r;
}

json VersJson(const Avancement& a) {
  json j{{"phase", a.Phase}, {"fait", a.Fait}};
  if (a.Total != 0) j["total"] = a.Total;
  if (!a.Detail.empty()) j["detail"] = a.Detail;
  if (a.Octets != 0) j["octets"] = a.Octets;
  if (!a.Dossier.empty()) j["dossier"] = a.Dossier;
  return j;
}

json VersJson(const Tache& t) {
  json j{{"id", t.ID},
         {"nom", t.Nom},
         {"etat", t.Etat_},
         {"debut", Horodatage(t.Debut)},
         {"fin", Horodatage(t.Fin)},
         {"avancement", VersJson(t.Av)}};
  if (!t.Resultat_.empty()) j["resultat"] = t.Resultat_;
  if (!t.Erreur_.empty()) j["erreur"] = t.Erreur_;
  if (!t.Par.empty()) j["par"] = t.Par;
  return j;
}

Registre::~Registre() {
  std::stop_source annuler;
  std::jthread fil;
  {
    std::lock_guard g(mu_);
    annuler = annuler_;
    fil = std::move(fil_);
  }
  annuler.request_stop();
}  // the thread is joined here

std::jthread demarrerFil(std::function<void()> corps) { return std::jthread(std::move(corps)); }

Resultat<Tache> Registre::Lancer(std::string nom, std::string par, Travail travail) {
  std::jthread precedent;
  Tache copie;
  {
    std::lock_guard g(mu_);
    if (courante_ && courante_->Etat_ == EtatEnCours) return echec(ErrOccupe{courante_->Nom}.erreur());
    auto t = std::make_shared<Tache>();
    t->ID = suivant_;
    t->Nom = std::move(nom);
    t->Etat_ = EtatEnCours;
    t->Debut = std::chrono::system_clock::now();
    t->Par = std::move(par);
    std::stop_source annuler;
    // The thread exists before the task is made current: when it cannot be
    // made, the registry is left as it was and the next Lancer may run. The
    // thread waits for the mutex before it records anything.
    std::jthread fil;
    try {
      fil = demarreur.load()([this, t, annuler, travail = std::move(travail)] { executer(t, annuler, travail); });
    } catch (const std::system_error& e) {
      return echecSysteme(e.code().value(), "démarrage de la tâche « " + t->Nom + " »");
    } catch (const std::exception& e) {
      return echec("démarrage de la tâche « " + t->Nom + " » : " + e.what());
    }
    ++suivant_;
    courante_ = t;
    annuler_ = annuler;
    // The thread handle changes with the current task under the mutex, so
    // that it always belongs to the current task.
    precedent = std::move(fil_);
    fil_ = std::move(fil);
    copie = *t;
  }
  // Joined outside the mutex: the previous task has recorded its end; at most
  // its cancellation is left to run. Called from that very thread (a stop
  // callback of the previous work), it cannot be joined and is let go.
  if (precedent.joinable() && precedent.get_id() == std::this_thread::get_id()) precedent.detach();
  return copie;
}

void Registre::executer(std::shared_ptr<Tache> t, std::stop_source annuler, const Travail& travail) {
  Rapport rapport = [this, t](const Avancement& a) {
    std::lock_guard g(mu_);
    t->Av = a;
  };
  Resultat<std::string> r;
  try {
    r = travail(annuler.get_token(), rapport);
  } catch (const std::exception& e) {
    r = echec(std::string("erreur interne : ") + e.what());
  } catch (...) {
    r = echec("erreur interne");
  }
  {
    std::lock_guard g(mu_);
    t->Fin = std::chrono::system_clock::now();
    if (annuler.stop_requested()) {
      t->Etat_ = EtatInterrompue;
      t->Resultat_ = r ? *r : "";
    } else if (!r) {
      t->Etat_ = EtatEchouee;
      t->Erreur_ = r.error().message();
    } else {
      t->Etat_ = EtatTerminee;
      t->Resultat_ = *r;
    }
    passees_.push_front(t);
    if (passees_.size() > kHistorique) passees_.pop_back();
  }
  annuler.request_stop();
}

std::optional<Tache> Registre::Courante() const {
  std::lock_guard g(mu_);
  if (courante_) return *courante_;
  if (!passees_.empty()) return *passees_.front();
  return std::nullopt;
}

std::vector<Tache> Registre::Passees() const {
  std::lock_guard g(mu_);
  std::vector<Tache> r;
  r.reserve(passees_.size());
  for (const auto& t : passees_) r.push_back(*t);
  return r;
}

bool Registre::Interrompre() {
  std::stop_source annuler;
  {
    std::lock_guard g(mu_);
    if (!courante_ || courante_->Etat_ != EtatEnCours) return false;
    annuler = annuler_;
  }
  // Outside the mutex: the work's stop callbacks run here and may call the registry.
  annuler.request_stop();
  return true;
}

bool Registre::Occupe() const {
  std::lock_guard g(mu_);
  return courante_ && courante_->Etat_ == EtatEnCours;
}

}  // namespace sorvane::taches
