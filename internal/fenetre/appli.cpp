// The window application: the user-interface queue, the hand-over received,
// the page messages, the close protocol and the folder request. Everything
// that touches a window runs on the user-interface thread; the checks of the
// close protocol run on worker threads and report through the queue.
#include "fenetre/appli.h"

#include <curl/curl.h>

#include <condition_variable>
#include <future>

#include "texte/texte.h"

namespace sorvane::fenetre {

namespace {

using namespace std::chrono_literals;

// An "ouvrir" address made into one of the internal origin: its host must be
// the internal host (in any case) without a port; empty otherwise.
std::string adresseInterne(const std::string& url) {
  // The explicit length 3 keeps the leading NUL in the set. A NUL inside `url` would otherwise cut
  // the text that c_str() hands to curl.
  if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return "";
  CURLU* u = ::curl_url();
  if (!u) return "";
  std::string r;
  // A part that is absent makes curl_url_get fail and comes back as an empty string, so absent and
  // empty are treated alike.
  auto partie = [&](CURLUPart p) {
    char* v = nullptr;
    if (::curl_url_get(u, p, &v, 0) != CURLUE_OK) return std::string();
    std::string s(v ? v : "");
    ::curl_free(v);
    return s;
  };
  if (::curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK &&
      texte::minuscules(partie(CURLUPART_HOST)) == kHoteInterne && partie(CURLUPART_PORT).empty() &&
      partie(CURLUPART_USER).empty()) {
    std::string chemin = partie(CURLUPART_PATH);
    r = OrigineInterne() + (chemin.empty() ? "/" : chemin);
    if (auto q = partie(CURLUPART_QUERY); !q.empty()) r += "?" + q;
    if (auto f = partie(CURLUPART_FRAGMENT); !f.empty()) r += "#" + f;
  }
  ::curl_url_cleanup(u);
  return r;
}

std::string chaineJson(const nlohmann::json& j, std::string_view cle) {
  auto it = j.find(cle);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Console ConsoleDe(Pont& p) {
  // The three functions hold a reference to the bridge, so it must outlive the Console and its
  // copies.
  return Console{[&p] { return p.LeMode(); }, [&p] { return p.OperationEnCours(); }, [&p] { return p.Interrompre(); }};
}

Appli::Appli(Hote& hote, Console console, Options options, Delais delais)
    : hote_(hote), console_(std::move(console)), o_(std::move(options)), d_(std::move(delais)) {
  if (o_.Depart.empty()) o_.Depart = "/";
  if (o_.Titre.empty()) o_.Titre = std::string(kTitre);
}

Appli::~Appli() {
  // Order matters: the bridge's callback and the hand-over are cut first so that they queue
  // nothing more, then the workers are ended.
  if (o_.Pont_) o_.Pont_->AuRetour = nullptr;
  accueil_.reset();
  std::vector<std::jthread> t;
  {
    std::lock_guard l(muTravaux_);
    t.swap(travaux_);
  }
  // All workers are asked to stop before any is waited for; clear() then joins them one by one,
  // outside the lock.
  for (auto& x : t) x.request_stop();
  t.clear();
}

Resultat<void> Appli::demarrer(bool accueil) {
  auto f = hote_.ouvrir(true, o_.Titre, OrigineInterne() + o_.Depart);
  if (!f) return std::unexpected(f.error());
  principale_ = *f;
  ouverte_ = true;
  if (accueil) {
    // Only a failure to open the main window fails the start. Without a hand-over socket the
    // application runs on and the reason is logged.
    std::string prise = o_.Prise;
    if (prise.empty()) {
      auto d = DossierSession();
      if (d) prise = PriseSession(*d);
      else journal("prise de transmission : " + d.error().message());
    }
    if (!prise.empty()) {
      auto a = Accueil::Ouvrir(prise, [this](std::uint32_t e, std::string_view c) { return recu(e, c); });
      if (a) accueil_ = std::move(*a);
      else journal("prise de transmission : " + a.error().message());
    }
  }
  if (o_.Pont_) o_.Pont_->AuRetour = [this] { surFil([this] { recevoir(""); }); };
  return {};
}

// ---- The queue

void Appli::surFil(std::function<void()> f) {
  {
    std::lock_guard l(mu_);
    file_.push_back(std::move(f));
  }
  // With no window nothing is woken: the closure waits for a later flush.
  if (ouverte_) hote_.reveiller();
}

// The queue is swapped out and run without the lock, so a closure may call surFil itself; what it
// adds waits for the next flush. Closures run in the order they were queued.
void Appli::vider() {
  std::vector<std::function<void()>> f;
  {
    std::lock_guard l(mu_);
    f.swap(file_);
  }
  for (auto& x : f) x();
}

// ---- Hand-over and page messages

int Appli::recu(std::uint32_t etiquette, std::string_view contenu) {
  if (etiquette != kEtiquette || !ouverte_) return 0;
  // The content is only a view, so it is decoded into a string of its own before the closure is
  // queued. The result is 1 when the message is taken, 0 when its label is wrong or no window is
  // open.
  std::string chemin = DecoderMessage(contenu);
  surFil([this, chemin = std::move(chemin)] { recevoir(chemin); });
  return 1;
}

// The window is brought forward even when the path is empty or unusable; an empty path is how the
// bridge's callback asks for just that.
void Appli::recevoir(const std::string& chemin) {
  if (!principale_) return;
  hote_.presenter(principale_);
  if (chemin.empty() || chemin[0] != '/' || !hote_.prete(principale_)) return;
  // "/a" is navigated to on the internal origin, while "/a#b" is handed to the loaded page as a
  // script.
  if (chemin.find('#') == std::string::npos) hote_.naviguer(principale_, OrigineInterne() + chemin);
  else hote_.executer(principale_, ScriptChemin(chemin));
}

// Parsing runs without exceptions: bad JSON gives a value that is not an object and is ignored.
// The keys are tried in the order dossier, ouvrir, fermer and one message does one thing: with
// both "ouvrir" and "fermer" set, only the first is considered, even if its address is refused.
void Appli::message(IdFenetre f, std::string_view texte) {
  auto j = nlohmann::json::parse(texte, nullptr, false);
  if (!j.is_object()) return;
  if (auto d = j.find("dossier"); d != j.end()) {
    // The reply is matched by its id, so a request without a string id gets no answer.
    if (!d->is_object() || !d->contains("id") || !(*d)["id"].is_string()) return;
    std::string id = (*d)["id"].get<std::string>(), depart = chaineJson(*d, "depart");
    surFil([this, f, id = std::move(id), depart = std::move(depart)] { dossier(f, id, depart); });
    return;
  }
  if (std::string url = chaineJson(j, "ouvrir"); !url.empty()) {
    std::string interne = adresseInterne(url);
    if (interne.empty()) return;
    surFil([this, interne = std::move(interne)] {
      auto s = hote_.ouvrir(false, std::string(kTitre), interne);
      // The window is remembered so that folder replies can reach it and so that it is closed
      // along with the main one.
      if (!s) journal("seconde fenêtre : " + s.error().message());
      else secondes_.push_back(*s);
    });
    return;
  }
  if (std::string choix = chaineJson(j, "fermer"); !choix.empty())
    surFil([this, choix = std::move(choix)] { choixFermeture(choix); });
}

void Appli::changerServeur(IdFenetre f) {
  if (hote_.prete(f)) hote_.naviguer(f, OrigineInterne() + "/_sorvane/connexion");
}

void Appli::dossier(IdFenetre f, const std::string& id, const std::string& depart) {
  // The picker may answer after the asking window has gone, so the reply is sent only if the
  // window is still known. An empty path tells the page that no folder was obtained.
  auto repondre = [this, f, id](const std::string& chemin) {
    if (f == principale_ || std::find(secondes_.begin(), secondes_.end(), f) != secondes_.end())
      hote_.executer(f, ReponseDossier(id, chemin));
  };
  // A workstation picks the server's folders in the page: its own paths mean nothing there.
  if (!console_.mode || console_.mode() != "local") return repondre("");
  hote_.choisirDossier(f, DepartDossier(depart), [this, repondre](Resultat<std::string> r) {
    if (!r) {
      journal("sélecteur de dossier : " + r.error().message());
      return repondre("");
    }
    repondre(*r);
  });
}

// ---- Close protocol

void Appli::travailler(std::function<void(std::stop_token)> f) {
  std::lock_guard l(muTravaux_);
  std::erase_if(travaux_, [](std::jthread& t) { return !t.joinable(); });
  travaux_.emplace_back([f = std::move(f)](std::stop_token fin) {
    // An exception leaving a thread's function would end the whole process, so it is logged here.
    try {
      f(fin);
    } catch (const std::exception& x) {
      journal(std::string("fenêtre : ") + x.what());
    } catch (...) {
      journal("fenêtre : erreur inattendue");
    }
  });
}

void Appli::pause(std::chrono::milliseconds d) {
  // A sleep function supplied with the delays replaces the real wait.
  if (d_.dormir) return d_.dormir(d);
  std::this_thread::sleep_for(d);
}

// Closes at once when closing was already granted or the mode is not "local". Otherwise a worker
// asks whether an operation is running, and the decision returns to the queue: idle closes, busy
// asks the page, whose answer comes back through `message` as "fermer".
void Appli::demanderFermeture() {
  if (accordee_ || !console_.mode || console_.mode() != "local") return fermer();
  travailler([this](std::stop_token) {
    // The check runs in a task of its own: one that hangs is left behind.
    auto promesse = std::make_shared<std::promise<Resultat<Operation>>>();
    auto futur = promesse->get_future();
    // The detached thread captures a shared promise and a copy of the function, never `this`, so
    // it can still deliver its result after the wait below has given up.
    std::thread([promesse, enCours = console_.enCours] {
      try {
        promesse->set_value(enCours());
      } catch (...) {
        promesse->set_value(echec("vérification des opérations : erreur inattendue"));
      }
    }).detach();
    // A check that times out counts as busy with no name, so the user is asked; one that returns
    // an error counts as idle, so the window closes.
    Resultat<Operation> r = futur.wait_for(d_.verification) == std::future_status::ready
                                ? futur.get()
                                : Resultat<Operation>(Operation{true, ""});
    const bool occupe = r && r->Occupe;
    std::string nom = r ? r->Nom : "";
    surFil([this, occupe, nom = std::move(nom)] {
      // The window may have been destroyed between the check and this closure.
      if (!principale_) return;
      if (!occupe) return fermer();
      operation_ = nom;
      // Without a ready page nobody can be asked, so the operation is left running and the window
      // goes to the background.
      if (hote_.prete(principale_)) hote_.executer(principale_, ScriptFermeture(nom));
      else choixFermeture("arriere-plan");
    });
  });
}

// Any choice other than the two below is ignored.
void Appli::choixFermeture(const std::string& choix) {
  if (!principale_) return;
  if (choix == "interrompre") {
    travailler([this](std::stop_token fin) {
      auto r = console_.interrompre ? console_.interrompre() : echec("pas de console");
      if (!r) {
        std::string texte = std::string(kInterruptionRefusee) + "\n\n" + r.error().message();
        // When the interruption is refused the window stays open: the page gets the abandon script
        // and a box shows the reason.
        surFil([this, texte = std::move(texte)] {
          if (principale_ && hote_.prete(principale_)) hote_.executer(principale_, std::string(kScriptAbandon));
          hote_.boite(texte);
        });
        return;
      }
      // Polls until the operation ends or the tries run out, then closes in either case. With 3
      // tries and a pause of 100 ms, that is at most about 300 ms of pauses.
      for (int i = 0; i < d_.essaisInterruption && !fin.stop_requested(); ++i) {
        auto o = console_.enCours();
        if (!o || !o->Occupe) break;
        pause(d_.pauseInterruption);
      }
      surFil([this] { fermer(); });
    });
  } else if (choix == "arriere-plan") {
    // Set before the worker starts, because `surveiller` runs only while this flag holds.
    arrierePlan_ = true;
    if (hote_.prete(principale_)) hote_.executer(principale_, std::string(kScriptAbandon));
    hote_.reduire(principale_);
    hote_.titrer(principale_, std::string(kTitre) + " \u2014 " + (operation_.empty() ? "Opération" : operation_) +
                                  " en cours");
    travailler([this](std::stop_token fin) { surveiller(fin); });
  }
}

void Appli::surveiller(std::stop_token fin) {
  // The first check is made at once and the later ones after a pause. The flag is read again after
  // each pause, as the window may have been restored meanwhile.
  for (bool premier = true; arrierePlan_ && !fin.stop_requested(); premier = false) {
    if (!premier) {
      pause(d_.pauseVeille);
      if (!arrierePlan_) return;
    }
    auto o = console_.enCours();
    if (!o || !o->Occupe) {
      surFil([this] {
        // Tested once more on the user-interface thread: a restore that ran before this closure
        // cancels the automatic close.
        if (arrierePlan_) fermer();
      });
      return;
    }
  }
}

void Appli::fermer() {
  // Granting first lets a further close request go straight through without a new check.
  accordee_ = true;
  if (principale_) hote_.detruire(principale_);
}

void Appli::restauree() {
  // The exchange reads and clears the flag in one step; clearing it also ends the watcher's loop.
  // A window that was not in the background keeps its title.
  if (!arrierePlan_.exchange(false)) return;
  if (principale_) hote_.titrer(principale_, std::string(kTitre));
}

void Appli::detruite(IdFenetre f) {
  if (f && f == principale_) {
    // The list is moved out first, since destroying a window may lead back here and erase from
    // `secondes_` during the loop.
    auto s = std::move(secondes_);
    secondes_.clear();
    for (auto x : s) hote_.detruire(x);
    // Zero makes the closures still queued for the main window do nothing, and clearing `ouverte_`
    // stops wake-ups and refuses new hand-overs.
    principale_ = 0;
    ouverte_ = false;
    hote_.quitter();
    return;
  }
  std::erase(secondes_, f);
}

}  // namespace sorvane::fenetre
