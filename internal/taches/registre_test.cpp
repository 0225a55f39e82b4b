// Task registry: progress, interruption, the one-task rule, how tasks end,
// the history of 20 and the JSON the console reads.
#include "taches/taches.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "taches/interne.h"

#include <atomic>
#include <condition_variable>

#include "texte/texte.h"

namespace sorvane::taches {
namespace {

using namespace std::chrono_literals;

// Waits until the current task has left "en_cours" and returns it.
Tache attendreFin(const Registre& r) {
  // The deadline uses the steady clock, so a change of the system time can neither cut the wait
  // short nor stretch it.
  auto limite = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limite) {
    auto t = r.Courante();
    // An ended task stays readable through Courante until the next Lancer, so polling every
    // millisecond can't miss a short one. The test on t covers a registry that has run nothing
    // yet.
    if (t && t->Etat_ != EtatEnCours) return *t;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "la tâche ne se termine pas";
  // Reached only on timeout. The default Tache has an empty state, so the caller's own state
  // checks fail as well.
  return {};
}

// A work that reports one file more every millisecond until it is stopped.
Registre::Travail jusquALArret() {
  return [](std::stop_token arret, const Registre::Rapport& rapport) -> Resultat<std::string> {
    std::int64_t n = 0;
    // The stop token is the one way out of this loop: a test using this work must call Interrompre
    // or let the registry's destructor request the stop.
    while (!arret.stop_requested()) {
      // Total stays 0 (unknown), and Octets is tied to Fait so that a reader can check that both
      // come from the same report: n = 3 gives 300 bytes.
      rapport({"Inventaire", ++n, 0, "fichier " + std::to_string(n), n * 100, "/srv/partage"});
      std::this_thread::sleep_for(1ms);
    }
    return "arrêtée après " + std::to_string(n) + " fichiers";
  };
}

TEST(Registre, AvancementInterruptionEtUneSeuleTache) {
  Registre r;
  EXPECT_FALSE(r.Courante());
  EXPECT_FALSE(r.Interrompre());
  EXPECT_FALSE(r.Occupe());

  auto t = r.Lancer("Première analyse", "marie", jusquALArret());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ID, 1);
  EXPECT_EQ(t->Nom, "Première analyse");
  EXPECT_EQ(t->Par, "marie");
  EXPECT_EQ(t->Etat_, EtatEnCours);
  EXPECT_EQ(t->Fin, Instant{});

  // Progress reaches the registry while the work runs.
  auto limite = std::chrono::steady_clock::now() + 10s;
  while (r.Courante()->Av.Fait < 3 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(1ms);
  // One copy serves the checks below. Calling Courante for each would mix reports, since the work
  // keeps sending them.
  auto c = r.Courante();
  ASSERT_GE(c->Av.Fait, 3);
  EXPECT_EQ(c->Av.Phase, "Inventaire");
  EXPECT_EQ(c->Av.Octets, c->Av.Fait * 100);
  EXPECT_TRUE(r.Occupe());

  // The refusal names the task that is running, not the one asked for, and leaves the running task
  // in place.
  auto second = r.Lancer("Qualification", "paul", jusquALArret());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().est(Genre::tache_en_cours));
  EXPECT_EQ(second.error().message(), "une opération est déjà en cours : Première analyse");
  EXPECT_EQ(r.Courante()->ID, 1);

  EXPECT_TRUE(r.Interrompre());
  // Interrompre only asks: the work still has to notice the token and return, hence the wait
  // before the final state is read.
  auto fin = attendreFin(r);
  EXPECT_EQ(fin.Etat_, EtatInterrompue);
  // The work returned a value, not an error, yet the state is "interrompue": the stop request
  // decides the state and the text is kept. The file count depends on timing, so only the start is
  // compared.
  EXPECT_TRUE(fin.Resultat_.starts_with("arrêtée après ")) << fin.Resultat_;
  EXPECT_EQ(fin.Erreur_, "");
  EXPECT_GE(fin.Fin, fin.Debut);
  EXPECT_NE(fin.Fin, Instant{});
  EXPECT_FALSE(r.Occupe());
  EXPECT_FALSE(r.Interrompre());
  ASSERT_EQ(r.Passees().size(), 1u);

  // Once it has ended a new task may start and gets the next number.
  auto suivante = r.Lancer("Qualification", "paul", jusquALArret());
  ASSERT_TRUE(suivante) << suivante.error().message();
  // The refused launch used up no number, so this is 2 and not 3.
  EXPECT_EQ(suivante->ID, 2);
}  // the registry stops and waits for the running task

TEST(Registre, CommentSeTermineUneTache) {
  struct Cas {
    std::string nom;
    Registre::Travail travail;
    // Whether the test calls Interrompre after the launch; such a work must run until stopped, or
    // the call could come too late and return false.
    bool interrompre;
    Etat etat;
    std::string resultat, erreur;
  } cas[] = {
      {"réussie", [](std::stop_token, const Registre::Rapport&) -> Resultat<std::string> { return "12 fichiers"; },
       false, std::string(EtatTerminee), "12 fichiers", ""},
      {"échouée",
       [](std::stop_token, const Registre::Rapport&) -> Resultat<std::string> {
         return echec("lecture de l'index : disque plein");
       },
       false, std::string(EtatEchouee), "", "lecture de l'index : disque plein"},
      {"exception",
       [](std::stop_token, const Registre::Rapport&) -> Resultat<std::string> { throw std::runtime_error("boum"); },
       false, std::string(EtatEchouee), "", "erreur interne : boum"},
      {"erreur après interruption",
       [](std::stop_token a, const Registre::Rapport&) -> Resultat<std::string> {
         while (!a.stop_requested()) std::this_thread::sleep_for(1ms);
         // An error of kind annule that follows a stop request counts as an interruption, and its
         // text "annulé" must not show up in Erreur_.
         return echec("annulé", Genre::annule);
       },
       true, std::string(EtatInterrompue), "", ""},
  };
  for (auto& c : cas) {
    Registre r;
    ASSERT_TRUE(r.Lancer(c.nom, "", c.travail)) << c.nom;
    if (c.interrompre) {
      EXPECT_TRUE(r.Interrompre());
    }
    auto t = attendreFin(r);
    EXPECT_EQ(t.Etat_, c.etat) << c.nom;
    EXPECT_EQ(t.Resultat_, c.resultat) << c.nom;
    EXPECT_EQ(t.Erreur_, c.erreur) << c.nom;
  }
}

TEST(Registre, HistoriqueDeVingt) {
  Registre r;
  // One task more than the history holds, so that exactly one has to be dropped.
  for (int i = 1; i <= 21; ++i) {
    auto t = r.Lancer("tâche " + std::to_string(i), "",
                      [i](std::stop_token, const Registre::Rapport&) -> Resultat<std::string> {
                        return std::to_string(i);
                      });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ID, i);
    // Without this wait the next Lancer could be refused because the previous task still runs.
    attendreFin(r);
  }
  auto p = r.Passees();
  // Newest first: 21 down to 2, task 1 having been pushed out.
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p.front().ID, 21);
  EXPECT_EQ(p.back().ID, 2);
  EXPECT_EQ(r.Courante()->ID, 21);
  EXPECT_EQ(r.Courante()->Etat_, EtatTerminee);
}

TEST(Registre, AppelsDePlusieursFils) {
  Registre r;
  std::atomic<int> lances = 0;
  {
    // The inner block joins the four threads when it closes, so lances is final before it is read
    // below.
    std::vector<std::jthread> fils;
    for (int i = 0; i < 4; ++i)
      fils.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
          // Of the 200 attempts many may be refused because a task is running; only the accepted
          // ones are counted.
          if (r.Lancer("t", "", [](std::stop_token, const Registre::Rapport& rap) -> Resultat<std::string> {
                 rap({"Phase", 1, 2, "", 0, ""});
                 return "ok";
               }))
            ++lances;
          (void)r.Courante();
          (void)r.Passees();
          (void)r.Occupe();
          // May stop a task launched by another thread, or find none; both are fine here, so the
          // result is ignored.
          r.Interrompre();
        }
      });
  }
  attendreFin(r);
  EXPECT_GE(lances.load(), 1);
  // Numbers start at 1 and grow only with accepted launches, so the last ID equals their count: 7
  // accepted launches end on ID 7.
  EXPECT_EQ(r.Courante()->ID, lances.load());
}

TEST(Registre, LancerDepuisLaFinDeLaTachePrecedente) {
  // A stop callback of a work runs on its thread once the task has ended;
  // starting the next task from there must neither hang nor abort.
  Registre r;
  std::shared_ptr<void> garde;  // keeps the callback past the work's return
  std::optional<Resultat<Tache>> suivante;
  std::mutex mu;
  std::condition_variable cv;
  ASSERT_TRUE(r.Lancer("première", "", [&](std::stop_token arret, const Registre::Rapport&) -> Resultat<std::string> {
    // A stop_callback can be neither copied nor moved and unregisters itself when destroyed, so it
    // lives behind a shared_ptr that garde can hold after the work returns.
    auto rappel = std::make_shared<std::stop_callback<std::function<void()>>>(arret, std::function<void()>([&] {
      auto t = r.Lancer("suivante", "", [](std::stop_token, const Registre::Rapport&) -> Resultat<std::string> {
        return "ok";
      });
      // Taken only after Lancer has returned: the mutex guards suivante alone, and the test thread
      // waits on it.
      std::lock_guard g(mu);
      suivante = std::move(t);
      cv.notify_all();
    }));
    garde = rappel;
    return "fini";
  }));
  std::unique_lock g(mu);
  // The predicate covers a callback that ran before this wait began, whose notification would
  // otherwise be lost.
  ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return suivante.has_value(); }));
  ASSERT_TRUE(*suivante) << suivante->error().message();
  EXPECT_EQ((*suivante)->ID, 2);
  g.unlock();
  EXPECT_EQ(attendreFin(r).Resultat_, "ok");
  // The oldest entry is the first task. The stop that fired its callback came after its work had
  // returned, so it stays "terminee".
  EXPECT_EQ(r.Passees().back().Etat_, EtatTerminee);
}

TEST(Registre, FilImpossibleACreer) {
  // The system refuses the thread: Lancer says so, and the registry is not left
  // believing a task runs.
  Registre r;
  // Lancer starts its thread through this replaceable function; the exception is of the type
  // std::jthread itself throws when no thread can be made.
  demarreur = [](std::function<void()>) -> std::jthread {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  };
  auto refus = r.Lancer("Première analyse", "marie", [](std::stop_token, const Registre::Rapport&) -> Resultat<std::string> {
    ADD_FAILURE() << "le travail ne devait pas tourner";
    return "";
  });
  // Put back before the first ASSERT, which would leave the test early and make launches in later
  // tests fail.
  demarreur = &demarrerFil;
  ASSERT_FALSE(refus);
  EXPECT_TRUE(refus.error().message().starts_with("démarrage de la tâche « Première analyse » : "))
      << refus.error().message();
  EXPECT_FALSE(r.Occupe());
  EXPECT_FALSE(r.Courante());

  auto t = r.Lancer("Première analyse", "marie", [](std::stop_token, const Registre::Rapport&) -> Resultat<std::string> {
    return "3 fichiers";
  });
  ASSERT_TRUE(t) << t.error().message();
  // The failed start gave its number back: the first task that really runs is still 1.
  EXPECT_EQ(t->ID, 1);
  auto fin = attendreFin(r);
  EXPECT_EQ(fin.Etat_, EtatTerminee);
  EXPECT_EQ(fin.Resultat_, "3 fichiers");
}

TEST(Json, ClesDeTacheEtDAvancement) {
  Tache t;
  t.ID = 3;
  t.Nom = "Qualification";
  t.Etat_ = std::string(EtatEnCours);
  t.Debut = std::chrono::system_clock::from_time_t(1765830245) + 250ms;
  // Zero and empty fields must leave no key, so only "phase" and "fait" appear in the expected
  // text.
  t.Av = {"Qualification", 10, 0, "", 0, ""};
  auto j = VersJson(t);
  // The first 19 characters are the date and time down to the second, so the fraction goes in just
  // before the offset. 250 ms is written ".25", without its trailing zero.
  EXPECT_EQ(j.dump(), R"({"id":3,"nom":"Qualification","etat":"en_cours","debut":")" +
                          texte::rfc3339(1765830245).insert(19, ".25") +
                          R"(","fin":"0001-01-01T00:00:00Z","avancement":{"phase":"Qualification","fait":10}})");

  t.Etat_ = std::string(EtatEchouee);
  t.Fin = std::chrono::system_clock::from_time_t(1765830300);
  t.Av = {"Qualification", 10, 40, "facture.pdf", 2048, "/srv/compta"};
  t.Erreur_ = "disque plein";
  t.Resultat_ = "";
  t.Par = "marie";
  std::vector<std::string> cles;
  j = VersJson(t);
  for (auto it = j.begin(); it != j.end(); ++it) cles.push_back(it.key());
  // The order counts too, as does the absence of "resultat", which is empty here.
  EXPECT_EQ(cles, (std::vector<std::string>{"id", "nom", "etat", "debut", "fin", "avancement", "erreur", "par"}));
  EXPECT_EQ(j["fin"], texte::rfc3339(1765830300));
  EXPECT_EQ(j["avancement"].dump(),
            R"({"phase":"Qualification","fait":10,"total":40,"detail":"facture.pdf","octets":2048,"dossier":"/srv/compta"})");
}

TEST(Json, HorodatageAvecFraction) {
  auto base = std::chrono::system_clock::from_time_t(1765830245);
  const std::string s = texte::rfc3339(1765830245);
  EXPECT_EQ(Horodatage(base), s);
  // All nine digits are kept when needed, while 500 ms below shrinks to ".5" and a whole second
  // has no fraction at all.
  EXPECT_EQ(Horodatage(base + 123456789ns), std::string(s).insert(19, ".123456789"));
  EXPECT_EQ(Horodatage(base + 500ms), std::string(s).insert(19, ".5"));
  EXPECT_EQ(Horodatage(Instant{}), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace sorvane::taches
