// What the console tells about sign-in: the who-am-I record, the actions a
// reader may launch, the demonstration roles and the throttling message.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "comptes/comptes.h"
#include "texte/texte.h"

namespace sorvane::comptes {

// Turns a reader's mode, role and view into the record sent to the page, without touching the
// index. Moi takes its actions from ActionsPermises and its offered roles from RolesDemo, which
// filters Roles() on first use and keeps the list for the process. The throttling helpers turn the
// end of a block into text and seconds.
const std::vector<std::string>& RolesDemo() {
  static const std::vector<std::string> r = [] {
    std::vector<std::string> v;
    for (const auto& role : Roles())
      if (role != "admin") v.push_back(role);
    return v;
  }();
  return r;
}

bool RoleDemoPermis(std::string_view role) {
  return std::find(RolesDemo().begin(), RolesDemo().end(), role) != RolesDemo().end();
}

std::vector<std::string> ActionsPermises(std::string_view mode, std::string_view compte, std::string_view role) {
  if (mode == "demo" || !compte.empty()) return ActionsDe(role);
  return Actions();
}

nlohmann::ordered_json Moi(const EtatMoi& e) {
  nlohmann::ordered_json fermees = nlohmann::ordered_json::array();
  for (const auto& c : e.VueLecteur.Fermees()) fermees.push_back(LibelleCategorie(c));
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (auto& a : ActionsPermises(e.Mode, e.Nom, e.Role)) actions.push_back(std::move(a));
  nlohmann::ordered_json rolesDemo = nlohmann::ordered_json::array();
  if (e.Choix)
    for (const auto& r : RolesDemo()) rolesDemo.push_back(r);

  const bool compte = e.Mode == "compte";
  nlohmann::ordered_json j;
  j["mode"] = e.Mode;
  // Only account mode without a name counts as not connected; "libre" and "jeton" report true with
  // an empty name.
  j["connecte"] = !(compte && e.Nom.empty());
  j["nom"] = e.Nom;
  j["role"] = e.Role;
  j["roles"] = Roles();
  j["fermees"] = std::move(fermees);
  // An empty role is tested first, so a reader without a role is read-only only when the console
  // is.
  j["lecture"] = e.LectureSeule || (!e.Role.empty() && !PeutAgir(e.Role));
  j["actions"] = std::move(actions);
  j["gereComptes"] = compte && e.Role == "admin";
  j["demo"] = e.Mode == "demo";
  j["site"] = e.Mode == "demo" ? e.Site : "";
  j["test"] = e.Test;
  j["bascule"] = e.Bascule;
  j["rolesDemo"] = std::move(rolesDemo);
  if (compte && e.Nom.empty()) {
    j["google"] = e.Google;
    j["googleWeb"] = e.GoogleWeb;
    j["courrier"] = e.Courrier;
  }
  // An account gone from the index leaves Lu empty, and both keys are then omitted.
  if (compte && e.ID != 0 && e.Lu) {
    j["email"] = e.Lu->Email;
    j["motDePasse"] = !e.Lu->Hash.empty() || e.Lu->AMotDePasse;
  }
  return j;
}

std::string MessageTropDEssais(Instant jusqua) {
  const auto unix = std::chrono::floor<std::chrono::seconds>(jusqua.time_since_epoch()).count();
  return "trop d'essais : réessayez après " + texte::dateLocale(unix, "%H:%M");
}

std::int64_t SecondesAvant(Instant jusqua, Instant maintenant) {
  // The cast truncates toward zero: 999 ms gives 0, then 1 after the addition. A block already
  // over is clamped to 0 and also gives 1.
  const auto reste = std::chrono::duration_cast<std::chrono::seconds>(jusqua - maintenant).count();
  return std::max<std::int64_t>(reste, 0) + 1;
}

}  // namespace sorvane::comptes
