/*
 * Joins the window to a console, either one served by a worker thread in this process or the local
 * service that already holds the index. The index mutex is taken first and travels with the
 * connection: ouvrirLocale puts it in a Locale together with the index, the task registry, the
 * listener and the worker, and liberation undoes these in a fixed order. The start keeps that
 * release in an Emplacement while the window runs, because an install made from the window can
 * supply it late. Errors come back as Resultat values, and failure paths that hold the mutex give
 * it back before returning.
 */
#include "natif.h"

#include <chrono>
#include <future>
#include <mutex>
#include <utility>

#include "console.h"
#include "cout/cout.h"
#include "plateforme/ecriture.h"
#include "rapport.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::cmd {
namespace {

constexpr auto kDemarrage = std::chrono::milliseconds(300);
// How often the release looks whether the interrupted task has ended.
constexpr auto kAttenteTache = std::chrono::milliseconds(10);

// The release slot: empty at first, it runs what it holds once, at the latest when it goes.
class Emplacement {
 public:
  Emplacement() = default;
  Emplacement(const Emplacement&) = delete;
  Emplacement& operator=(const Emplacement&) = delete;
  ~Emplacement() { vider(); }
  void poser(std::function<void()> f) {
    std::lock_guard g(mu_);
    f_ = std::move(f);
  }
  void vider() {
    std::function<void()> f;
    {
      // The function is taken out under the lock but run after it, so a long release does not hold
      // mu_, and a second call finds the slot empty.
      std::lock_guard g(mu_);
      f = std::exchange(f_, nullptr);
    }
    if (f) f();
  }

 private:
  std::mutex mu_;
  std::function<void()> f_;
};

}  // namespace

namespace {
Fenetre& laFenetre() {
  static Fenetre f;
  return f;
}
}  // namespace

SuiviLocale& leSuivi() {
  static SuiviLocale s;
  return s;
}

Fenetre fenetreNative() { return laFenetre(); }
void poserSuiviLocale(SuiviLocale s) { leSuivi() = std::move(s); }
void poserFenetreNative(Fenetre f) { laFenetre() = std::move(f); }

Fin demarrerNatif(Contexte& c, const std::string& depart) {
  if (auto r = demarrerNatif(fenetreNative(), depart, c.erreurs); !r) return std::unexpected(Echec(r.error()));
  return {};
}

Resultat<void> demarrerNatif(const Fenetre& f, const std::string& depart, std::ostream& erreurs) {
  if (!f.Instance || !f.Lancer) return echec("la fenêtre de Sorvane n'est pas encore disponible sur ce système");
  // The home path is handed over as an empty string; "/#fiche?chemin=%2Fa" goes as it is.
  auto seul = f.Instance(depart == "/" ? "" : depart);
  if (!seul) return std::unexpected(seul.error());
  if (!*seul) return {};  // the session's window shows it

  auto pont = fenetre::NouveauPont();
  pont->OuvrirNavigateur = installation::OuvrirNavigateur;
  auto dossier = installation::Repertoire();
  if (!dossier) return std::unexpected(dossier.error());
  Emplacement liberation;  // runs before the bridge goes
  auto config = installation::Lire(*dossier);
  if (!config) {
    // Only the absence of a configuration leads to the install path; one that exists but fails to
    // load is returned as an error.
    if (!config.error().est(installation::ErrAucuneConfiguration().genre())) return std::unexpected(config.error());
    // The server this user paired with, when its file reads; otherwise the home page.
    if (auto fichier = fenetre::FichierPoste()) {
      if (auto poste = fenetre::LirePoste(*fichier)) pont->BrancherPoste(poste->Adresse, poste->Empreinte, poste->Accepte);
    }
    // The hook refers to the bridge and to the slot, both locals of this call, so it must not be
    // used after the window has closed. The folder is copied into it.
    pont->Installer = [&pont = *pont, &liberation, d = *dossier]() -> Resultat<void> {
      auto r = installerLocal(pont, d);
      if (!r) return std::unexpected(r.error());
      liberation.poser(std::move(*r));
      return {};
    };
  } else {
    auto r = brancherLocal(*pont, *dossier, *config, erreurs);
    if (!r) return std::unexpected(r.error());
    liberation.poser(std::move(*r));
  }
  // The outcome is kept while the release runs, so a window that fails still gives the index back
  // before its error is returned.
  auto fin = f.Lancer(*pont, depart, "");
  liberation.vider();
  return fin;
}

Resultat<std::jthread> demarrerConsole(std::function<Resultat<void>()> servir) {
  // The promise is shared because the worker may outlive this call once it is handed back.
  auto promesse = std::make_shared<std::promise<Resultat<void>>>();
  auto resultat = promesse->get_future();
  std::jthread fil([servir = std::move(servir), promesse] {
    Resultat<void> r;
    // An exception leaving a thread's function would end the process, so it is turned into an
    // ordinary error here.
    try {
      r = servir();
    } catch (const std::exception& e) {
      r = echec(std::string("console : ") + e.what());
    } catch (...) {
      r = echec("console : erreur inconnue");
    }
    promesse->set_value(std::move(r));
  });
  // wait_for returns as soon as a result is there, so a failure after 5 ms is reported without
  // waiting out the 300. Past that limit the future is dropped, and a later error reaches nobody
  // through it.
  if (resultat.wait_for(kDemarrage) == std::future_status::timeout) return fil;
  fil.join();
  auto r = resultat.get();
  if (!r) return std::unexpected(r.error());
  // Even an end without error counts as a failure, since the console was meant to go on serving.
  return echec("la console s'est arrêtée au démarrage");
}

Resultat<std::jthread> servirEnMemoire(store::Store& index, std::shared_ptr<fenetre::Ecoute> ecoute, web::Options o) {
  o.Ecoute = std::move(ecoute);
  // The worker uses the index by reference, so the index must stay open until the worker has
  // ended. mutable lets o be moved out, which is sound as servir is called once.
  return demarrerConsole([&index, o = std::move(o)]() mutable { return web::Servir(index, std::move(o)); });
}

Resultat<std::shared_ptr<Locale>> ouvrirLocale(const std::string& index, web::Options o, service::Liberation mutex) {
  auto s = store::Ouvrir(index);
  if (!s) {
    // The mutex belongs to this function from its entry, so callers do not give it back when it
    // fails.
    mutex();
    return std::unexpected(s.error());
  }
  auto l = std::make_shared<Locale>();
  l->index = std::move(*s);
  l->taches = std::make_shared<taches::Registre>();
  l->ecoute = fenetre::NouvelleEcoute(l->taches);
  auto console = servirEnMemoire(*l->index, l->ecoute, std::move(o));
  // demarrerConsole has joined its worker before giving an error, so nothing is serving the index
  // when it closes.
  if (!console) {
    (void)l->index->Fermer();
    mutex();
    return std::unexpected(console.error());
  }
  l->console = std::move(*console);
  l->mutex = std::move(mutex);
  if (leSuivi().ouverte) leSuivi().ouverte(l);
  return l;
}

std::function<void()> liberation(std::shared_ptr<Locale> l) {
  // The captured pointer keeps the Locale alive for as long as the release function exists.
  return [l] {
    // The window may be gone with a task still running: the index stays open
    // until that task has ended, and until the console serving it has stopped.
    l->taches->Interrompre();
    while (l->taches->Occupe()) std::this_thread::sleep_for(kAttenteTache);
    if (auto t = l->taches->Courante(); t && leSuivi().etape) leSuivi().etape("tâche " + t->Etat_);
    l->ecoute->Close();
    if (l->console.joinable()) l->console.join();
    (void)l->index->Fermer();
    if (leSuivi().etape) leSuivi().etape("index fermé");
    // The stored function is emptied as it is called, so the mutex is given back once.
    if (l->mutex) std::exchange(l->mutex, nullptr)();
  };
}

Resultat<std::function<void()>> brancherLocal(fenetre::Pont& pont, const std::string& dossier,
                                              const installation::Config& config, std::ostream& erreurs) {
  // Three outcomes: an error, an empty value when the index is held elsewhere, or the function
  // that gives the mutex back.
  auto verrou = service::VerrouIndex(config.Index);
  if (!verrou) return std::unexpected(verrou.error());
  if (!*verrou) {
    // The service serves this index: the window reaches it as a workstation would.
    auto info = service::LireInfo(dossier);
    if (!info) return echec(std::string(kIndexDejaOuvert));
    pont.BrancherPoste("localhost:" + std::to_string(info->Port), info->Empreinte, "");
    // This process holds nothing on this path, so the release does nothing.
    return [] {};
  }
  service::Liberation mutex = std::move(**verrou);

  rules::Politique politique;
  if (!config.Politique.empty()) {
    auto lue = rules::ChargerPolitiqueFichier(config.Politique);
    if (lue.erreur) {
      // ouvrirLocale has not taken the mutex over yet, so this path gives it back itself.
      mutex();
      return std::unexpected(*lue.erreur);
    }
    politique = std::move(lue.politique);
  }
  web::Options o = modele();
  o.Racine = config.Racine;
  o.Destination = config.Destination;
  o.Politique = std::move(politique);
  o.Cout = politiqueCout(config.Cout, erreurs);
  auto l = ouvrirLocale(config.Index, std::move(o), std::move(mutex));
  if (!l) return std::unexpected(l.error());
  pont.BrancherLocal((*l)->ecoute);
  return liberation(*l);
}

Resultat<std::function<void()>> installerLocal(fenetre::Pont& pont, const std::string& dossier) {
  // The folder is made before the lock and the index, with 0700 keeping it to its owner.
  if (auto r = plateforme::CreerDossiers(dossier, 0700); !r) return std::unexpected(r.error());
  const std::string index = installation::IndexDe(dossier);
  auto verrou = service::VerrouIndex(index);
  if (!verrou) return std::unexpected(verrou.error());
  if (!*verrou) return echec(std::string(kIndexDejaOuvert));
  service::Liberation mutex = std::move(**verrou);
  auto jeton = web::NouveauJeton();
  if (!jeton) {
    mutex();
    return echec("tirage du jeton d'installation", jeton.error());
  }
  web::Options o = modele();
  o.Politique = rules::PolitiqueParDefaut();
  o.Cout = cout::ParDefaut();
  o.Installation = dossier;
  o.JetonInstallation = *jeton;
  auto l = ouvrirLocale(index, std::move(o), std::move(mutex));
  if (!l) return std::unexpected(l.error());
  pont.BrancherLocal((*l)->ecoute);
  // The assistant's gate answers with the cookie that the bridge keeps.
  auto appel = pont.Appeler("GET", "/?installation=" + *jeton);
  // Any code under 400 counts as admitted, so a redirect such as 302 passes.
  if (!appel.Err && appel.Code < 400) return liberation(*l);
  // The console is stopped and the index given back first, then the bridge is detached from the
  // closed listener.
  liberation(*l)();
  pont.Debrancher();
  return echec("l'assistant refuse le jeton (" + std::to_string(appel.Code) +
               ") : " + (appel.Err ? appel.Err->message() : std::string(texte::rognerOctets(appel.Corps))));
}

}  // namespace sorvane::cmd
