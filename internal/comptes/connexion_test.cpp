// The who-am-I record per kind of reader, the actions it may launch, the
// demonstration roles and the throttling message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "comptes/comptes.h"

namespace sorvane::comptes {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

// Checks Moi against a table of reader states, each listing the keys to compare and the keys that
// must be missing, so a case states only what sets it apart. A separate pass over one signed-in
// record fixes the key order. The demonstration roles are compared as an exact list, and the
// throttling helpers are run on one fixed instant under a forced time zone. These two constants
// hold the full lists expected before sign-in.
const J kSixCategories = {"paie", "pièce d'identité", "santé", "numéro de sécurité sociale", "carte bancaire",
                          "coordonnées bancaires"};
const J kDixActions = {"analyser", "archiver", "decider",   "doublons", "interrompre",
                       "lot",      "reclasser", "restaurer", "valider",  "verifier"};

// Tout stays false, so what is closed depends on the built-in partition and the role, unlike
// VueTotale.
Vue vueDe(std::string role) {
  Vue v;
  v.Role = std::move(role);
  v.Regle = CloisonnementParDefaut();
  return v;
}

// The records are built first and changed one field at a time, then the table refers to them; Moi
// gets no store, so each state is entirely set by hand.
TEST(Moi, EachKindOfReader) {
  auto etat = [](std::string mode, std::string nom, std::int64_t id, std::string role, Vue vue) {
    EtatMoi e;
    e.Mode = std::move(mode);
    e.Nom = std::move(nom);
    e.ID = id;
    e.Role = std::move(role);
    e.VueLecteur = std::move(vue);
    return e;
  };
  // The default view has no role and is not total, so all six categories are expected closed,
  // while the actions are still all ten.
  EtatMoi sansSession = etat("compte", "", 0, "", Vue{});
  sansSession.Google = sansSession.Courrier = true;
  EtatMoi libre = etat("libre", "", 0, "", VueTotale());
  EtatMoi jeton = etat("jeton", "", 0, "", VueTotale());
  jeton.LectureSeule = true;
  EtatMoi lecture = etat("compte", "claire", 3, "lecture", vueDe("lecture"));
  lecture.Lu = Compte{};
  lecture.Lu->Email = "claire@exemple.fr";
  // Moi only looks at whether the hash is empty, so this text need not be a valid one.
  lecture.Lu->Hash = "$argon2id$...";
  EtatMoi direction = etat("compte", "marc", 4, "direction", vueDe("direction"));
  // An account that is present but blank keeps both keys, with "email" empty and "motDePasse"
  // false.
  direction.Lu = Compte{};
  // Lu stays empty here: "gereComptes" is still true because it rests on the mode and role alone.
  EtatMoi disparu = etat("compte", "paul", 5, "admin", vueDe("admin"));
  EtatMoi demo = etat("demo", "", 0, "dsi", vueDe("dsi"));
  // Read-only does not shorten the action list: "lecture" is true while "dsi" still gets its ten
  // actions.
  demo.LectureSeule = demo.Choix = true;
  demo.Site = "https://exemple.fr";
  EtatMoi demoFixe = etat("demo", "", 0, "paie", vueDe("paie"));
  demoFixe.LectureSeule = true;
  EtatMoi pasDemo = etat("libre", "", 0, "", VueTotale());
  // A site set outside the demonstration must come out as an empty string.
  pasDemo.Site = "https://exemple.fr";

  struct Cas {
    const char* nom;
    // A reference, so the records above must outlive the table.
    const EtatMoi& e;
    J attendu;  // the keys to compare
    std::vector<std::string> absentes;
  } cas[] = {
      {"sans session",
       sansSession,
       {{"mode", "compte"}, {"connecte", false}, {"nom", ""}, {"role", ""}, {"fermees", kSixCategories},
        {"lecture", false}, {"actions", kDixActions}, {"gereComptes", false}, {"rolesDemo", J::array()},
        {"google", true}, {"googleWeb", false}, {"courrier", true}},
       {"email", "motDePasse"}},
      {"libre",
       libre,
       {{"mode", "libre"}, {"connecte", true}, {"fermees", J::array()}, {"lecture", false}, {"actions", kDixActions}},
       {"google", "googleWeb", "courrier", "email", "motDePasse"}},
      {"jeton en lecture seule", jeton, {{"mode", "jeton"}, {"connecte", true}, {"lecture", true}}, {"google"}},
      {"lecture",
       lecture,
       {{"connecte", true}, {"nom", "claire"}, {"role", "lecture"}, {"lecture", true}, {"actions", J::array()},
        {"email", "claire@exemple.fr"}, {"motDePasse", true}},
       {"google", "googleWeb", "courrier"}},
      {"direction",
       direction,
       {{"lecture", false}, {"actions", {"decider", "reclasser"}}, {"fermees", J::array()}, {"gereComptes", false},
        {"email", ""}, {"motDePasse", false}},
       {"google"}},
      {"compte disparu de l'index", disparu, {{"gereComptes", true}, {"lecture", false}}, {"email", "motDePasse"}},
      {"démonstration au choix",
       demo,
       {{"mode", "demo"}, {"connecte", true}, {"role", "dsi"}, {"demo", true}, {"site", "https://exemple.fr"},
        {"lecture", true}, {"rolesDemo", {"direction", "paie", "comptabilite", "dsi", "lecture"}},
        {"actions", {"analyser", "archiver", "decider", "doublons", "interrompre", "lot", "reclasser", "restaurer",
                     "valider", "verifier"}}},
       {"google", "email"}},
      {"démonstration fixe",
       demoFixe,
       {{"rolesDemo", J::array()}, {"actions", J::array()}, {"fermees", {"carte bancaire"}}},
       {}},
      {"site hors démonstration", pasDemo, {{"site", ""}, {"demo", false}}, {}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const J j = Moi(c.e);
    // A missing key yields null instead of throwing, so it shows up as a mismatch under its own
    // name.
    for (const auto& [cle, valeur] : c.attendu.items()) EXPECT_EQ(j.value(cle, J()), valeur) << cle;
    for (const auto& cle : c.absentes) EXPECT_FALSE(j.contains(cle)) << cle;
    EXPECT_EQ(j["roles"], J({"admin", "direction", "paie", "comptabilite", "dsi", "lecture"}));
  }
  // The page reads the keys in this order.
  std::vector<std::string> ordre;
  // Kept in a named constant because items() refers to the object it walks, and a temporary could
  // be destroyed before the loop reads it.
  const J record = Moi(lecture);
  for (const auto& [cle, v] : record.items()) ordre.push_back(cle);
  // The whole list is compared, so a key added to Moi or moved there fails here until this list
  // follows.
  EXPECT_EQ(ordre, (std::vector<std::string>{"mode", "connecte", "nom", "role", "roles", "fermees", "lecture",
                                             "actions", "gereComptes", "demo", "site", "test", "bascule",
                                             "rolesDemo", "email", "motDePasse"}));
}

TEST(RolesDemo, FiveRolesButAdmin) {
  EXPECT_EQ(RolesDemo(), (std::vector<std::string>{"direction", "paie", "comptabilite", "dsi", "lecture"}));
  EXPECT_TRUE(RoleDemoPermis("dsi"));
  EXPECT_FALSE(RoleDemoPermis("admin"));
  // The match is exact, case included.
  EXPECT_FALSE(RoleDemoPermis("DSI"));
  EXPECT_FALSE(RoleDemoPermis(""));
}

TEST(TropDEssais, MessageInLocalTimeAndRetryAfter) {
  const char* avant = std::getenv("TZ");
  // Copied because the setenv below may invalidate the text getenv points to.
  const std::string ancien = avant ? avant : "";
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // 1800000000 is 2027-01-15T08:00:00Z, 09:00 at UTC+1.
  const Instant t = Instant(std::chrono::seconds(1'800'000'000) + 7min + 59s + 999ms);
  // The instant is 09:07:59.999 local time; seconds are dropped, not rounded up to 09:08.
  EXPECT_EQ(MessageTropDEssais(t), "trop d'essais : réessayez après 09:07");
  // The old pointer now only tells whether TZ was set, so an unset variable is removed rather than
  // left empty.
  if (avant) ::setenv("TZ", ancien.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  // Whole seconds left, plus one: 1 s gives 2, 59.999 s gives 59 + 1 = 60, and 15 minutes give 900
  // + 1 = 901.
  struct Cas {
    std::chrono::nanoseconds reste;
    std::int64_t secondes;
  } cas[] = {{1ns, 1}, {999ms, 1}, {1s, 2}, {59s + 999ms, 60}, {15min, 901}};
  for (const auto& c : cas) EXPECT_EQ(SecondesAvant(t, t - c.reste), c.secondes) << c.reste.count();
}

}  // namespace
}  // namespace sorvane::comptes
