// What the bridge tests share: an index in a temporary folder, a real console
// server served on an in-memory listener (or over TLS on a loopback port with
// a certificate made for the test), and a bridge connected to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fenetre/fenetre.h"
#include "service/service.h"
#include "store/store.h"
#include "web/web.h"

namespace sorvane::fenetre {

using J = nlohmann::json;

// Routes the tests add to the real console: the headers and body size it
// received, a redirect to ?vers=, and a 502 of its own.
inline void routesDEssai(web::serveur& s) {
  s.route("/essai/entetes", 32 << 20, [](web::Reponse& w, web::Requete& r) {
    J e = J::object(), ordre = J::array();
    for (const auto& f : r.message) {
      e[std::string(f.name_string())].push_back(std::string(f.value()));
      ordre.push_back(std::string(f.name_string()));
    }
    web::envoyer(w, J{{"entetes", e}, {"ordre", ordre}, {"taille", r.corps().size()}, {"methode", r.methode()}});
  });
  s.route("/essai/aller", web::kSansCorps, [](web::Reponse& w, web::Requete& r) {
    w.statut(303);
    w.entetes().set(web::http::field::location, r.parametre("vers").value_or("/"));
  });
  s.route("/essai/panne", web::kSansCorps, [](web::Reponse& w, web::Requete&) {
    web::refuser(w, 502, "panne de la console");
  });
}

// One console served in a thread on a listener, stopped with the object.
struct ConsoleServie {
  std::shared_ptr<web::Ecoute> ecoute;
  std::thread fil;

  ConsoleServie(store::Store& index, std::shared_ptr<web::Ecoute> e, web::Options o = {}) : ecoute(std::move(e)) {
    o.Adresse = ecoute->Adresse();
    if (!o.Taches) o.Taches = ecoute->Registre();
    auto srv = web::construire(index, o);
    EXPECT_TRUE(srv) << srv.error().message();
    routesDEssai(**srv);
    std::shared_ptr<web::serveur> partage(std::move(*srv));
    fil = std::thread([partage, e = ecoute] { (void)web::servir(partage, e); });
  }
  ~ConsoleServie() { arreter(); }
  void arreter() {
    ecoute->Fermer();
    if (fil.joinable()) fil.join();
  }
};

class Banc : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dossier_ = std::filesystem::temp_directory_path() /
               ("fenetre-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dossier_);
    std::filesystem::create_directories(dossier_);
    auto s = store::Ouvrir((dossier_ / "index.db").string());
    ASSERT_TRUE(s) << s.error().message();
    index_ = std::move(*s);
    pont_ = NouveauPont();
    // Nothing of a test reaches the user's own files.
    pont_->Sessions = (dossier_ / "sessions").string();
    pont_->FichierPoste = (dossier_ / "config" / "poste.json").string();
  }
  void TearDown() override {
    pont_.reset();
    consoles_.clear();
    if (index_) (void)index_->Fermer();
    std::filesystem::remove_all(dossier_);
  }

  // The console of this process on an in-memory listener, and the bridge connected to it.
  void brancherLocal(web::Options o = {}) {
    ecoute_ = NouvelleEcoute(registre_);
    consoles_.push_back(std::make_unique<ConsoleServie>(*index_, ecoute_, std::move(o)));
    pont_->BrancherLocal(ecoute_);
  }

  // A certificate made in its own folder: the folder and the fingerprint.
  std::pair<std::string, std::string> certificat(const std::string& nom) {
    const std::string d = (dossier_ / nom).string();
    auto e = service::Engendrer(d, {"localhost", "127.0.0.1"});
    EXPECT_TRUE(e) << e.error().message();
    return {d, e ? *e : ""};
  }
  // A console over TLS on a loopback port (0: one the system picks); gives its address.
  std::string servirTLS(const std::string& dossierCertificat, const std::string& adresse = "127.0.0.1:0",
                        web::Options o = {}) {
    auto tls = service::ConfigTLS(dossierCertificat);
    EXPECT_TRUE(tls) << tls.error().message();
    auto e = web::EcouterTCP(adresse, *tls);
    EXPECT_TRUE(e) << e.error().message();
    std::shared_ptr<web::Ecoute> ecoute(std::move(*e));
    consoles_.push_back(std::make_unique<ConsoleServie>(*index_, ecoute, std::move(o)));
    return ecoute->Adresse();
  }

  static Requete requete(std::string methode, std::string chemin, Entetes e = {}, std::string corps = "") {
    return Requete{std::move(methode), "https://" + std::string(kHoteInterne) + chemin, std::move(e), std::move(corps)};
  }
  Reponse get(const std::string& chemin, Entetes e = {}) { return pont_->Traiter(requete("GET", chemin, std::move(e))); }
  Reponse post(const std::string& chemin, const J& corps, Entetes e = {}) {
    e["Content-Type"] = {"application/json"};
    return pont_->Traiter(requete("POST", chemin, std::move(e), corps.dump()));
  }
  static J json(const Reponse& r) { return J::parse(r.Corps, nullptr, false); }

  std::filesystem::path dossier_;
  std::unique_ptr<store::Store> index_;
  std::shared_ptr<taches::Registre> registre_ = std::make_shared<taches::Registre>();
  std::shared_ptr<Ecoute> ecoute_;
  std::vector<std::unique_ptr<ConsoleServie>> consoles_;
  std::unique_ptr<Pont> pont_;
};

}  // namespace sorvane::fenetre
