#include "natif.h"

#include <chrono>
#include <future>

#include "console.h"
#include "rapport.h"
#include "rules/rules.h"

namespace sorvane::cmd {
namespace {

constexpr auto kDemarrage = std::chrono::milliseconds(300);
// How often the release looks whether the interrupted task has ended.
constexpr auto kAttenteTache = std::chrono::milliseconds(10);

}  // namespace

Fin demarrerNatif(Contexte&, const std::string&) {
  return std::unexpected(Echec(Erreur("la fenêtre de Sorvane n'est pas encore disponible sur ce système")));
}

Resultat<std::jthread> demarrerConsole(std::function<Resultat<void>()> servir) {
  auto promesse = std::make_shared<std::promise<Resultat<void>>>();
  auto resultat = promesse->get_future();
  std::jthread fil([servir = std::move(servir), promesse] {
    Resultat<void> r;
    try {
      r = servir();
    } catch (const std::exception& e) {
      r = echec(std::string("console : ") + e.what());
    } catch (...) {
      r = echec("console : erreur inconnue");
    }
    promesse->set_value(std::move(r));
  });
  if (resultat.wait_for(kDemarrage) == std::future_status::timeout) return fil;
  fil.join();
  auto r = resultat.get();
  if (!r) return std::unexpected(r.error());
  return echec("la console s'est arrêtée au démarrage");
}

Resultat<std::jthread> servirEnMemoire(store::Store& index, std::shared_ptr<fenetre::Ecoute> ecoute, web::Options o) {
  o.Ecoute = std::move(ecoute);
  return demarrerConsole([&index, o = std::move(o)]() mutable { return web::Servir(index, std::move(o)); });
}

Resultat<std::shared_ptr<Locale>> ouvrirLocale(const std::string& index, web::Options o, service::Liberation mutex) {
  auto s = store::Ouvrir(index);
  if (!s) {
    mutex();
    return std::unexpected(s.error());
  }
  auto l = std::make_shared<Locale>();
  l->index = std::move(*s);
  l->taches = std::make_shared<taches::Registre>();
  l->ecoute = fenetre::NouvelleEcoute(l->taches);
  auto console = servirEnMemoire(*l->index, l->ecoute, std::move(o));
  if (!console) {
    (void)l->index->Fermer();
    mutex();
    return std::unexpected(console.error());
  }
  l->console = std::move(*console);
  l->mutex = std::move(mutex);
  return l;
}

std::function<void()> liberation(std::shared_ptr<Locale> l) {
  return [l] {
    // The window may be gone with a task still running: the index stays open
    // until that task has ended, and until the console serving it has stopped.
    l->taches->Interrompre();
    while (l->taches->Occupe()) std::this_thread::sleep_for(kAttenteTache);
    l->ecoute->Close();
    if (l->console.joinable()) l->console.join();
    (void)l->index->Fermer();
    if (l->mutex) std::exchange(l->mutex, nullptr)();
  };
}

Resultat<std::function<void()>> brancherLocal(fenetre::Pont& pont, const std::string& dossier,
                                              const installation::Config& config, std::ostream& erreurs) {
  auto verrou = service::VerrouIndex(config.Index);
  if (!verrou) return std::unexpected(verrou.error());
  if (!*verrou) {
    // The service serves this index: the window reaches it as a workstation would.
    auto info = service::LireInfo(dossier);
    if (!info) return echec(std::string(kIndexDejaOuvert));
    pont.BrancherPoste("localhost:" + std::to_string(info->Port), info->Empreinte, "");
    return [] {};
  }
  service::Liberation mutex = std::move(**verrou);

  rules::Politique politique;
  if (!config.Politique.empty()) {
    auto lue = rules::ChargerPolitiqueFichier(config.Politique);
    if (lue.erreur) {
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

}  // namespace sorvane::cmd
