// The first administrator's form, the storage-cost choice and the
// getting-started checklist.
#include "installation/assistant.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "texte/texte.h"

namespace sorvane::installation {

namespace {

using OJ = nlohmann::ordered_json;

// Reads a text field when present and not null; another kind is an error.
Resultat<void> texteDe(const nlohmann::json& j, const char* cle, std::string& v) {
  auto it = j.find(cle);
  // An absent key and an explicit null both leave v as the caller set it, so the struct's own
  // default survives a partial form.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return echec(std::string("champ ") + texte::q(cle) + " : texte attendu");
  v = it->get<std::string>();
  return {};
}

// The boolean counterpart of texteDe, with the same rule for absent and null. There is no
// conversion: 0, 1 or "true" is an error.
Resultat<void> drapeauDe(const nlohmann::json& j, const char* cle, bool& v) {
  auto it = j.find(cle);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return echec(std::string("champ ") + texte::q(cle) + " : vrai ou faux attendu");
  v = it->get<bool>();
  return {};
}

// Called before the fields are read because find() on an array or a string just returns end():
// without this check, such input would pass as a form with nothing filled in.
Resultat<void> objetAttendu(const nlohmann::json& j) {
  if (!j.is_object()) return echec("un objet JSON est attendu");
  return {};
}

}  // namespace

// ---- The administrator's form

void to_json(OJ& j, const Admin& a) {
  j = OJ{{"google", a.Google}, {"email", a.Email}, {"nom", a.Nom}, {"mdp", a.Mdp}, {"confirmation", a.Confirmation}};
  // Code and Renvoyer are written only when set; adminDe reads a missing key as the default, so
  // the form still survives a round trip.
  if (!a.Code.empty()) j["code"] = a.Code;
  if (a.Renvoyer) j["renvoyer"] = true;
}

// A null document gives a default Admin, not an error. The first field of the wrong kind stops the
// reading, and keys not named here are ignored. Content is judged later, by Verifier.
Resultat<Admin> adminDe(const nlohmann::json& j) {
  Admin a;
  if (j.is_null()) return a;
  if (auto o = objetAttendu(j); !o) return std::unexpected(o.error());
  // Each key is paired with a pointer into a, so one loop fills the five text fields.
  for (auto [cle, champ] : {std::pair{"email", &a.Email}, std::pair{"nom", &a.Nom}, std::pair{"mdp", &a.Mdp},
                            std::pair{"confirmation", &a.Confirmation}, std::pair{"code", &a.Code}})
    if (auto r = texteDe(j, cle, *champ); !r) return std::unexpected(r.error());
  if (auto r = drapeauDe(j, "google", a.Google); !r) return std::unexpected(r.error());
  if (auto r = drapeauDe(j, "renvoyer", a.Renvoyer); !r) return std::unexpected(r.error());
  return a;
}

// The password is judged together with the account name that comptes::NomDeCompte derives from nom
// and email, so the result can change when either of them does.
std::vector<comptes::Critere> Criteres(std::string_view nom, std::string_view email, std::string_view mdp) {
  return comptes::Criteres(comptes::NomDeCompte(nom, email), mdp);
}

// Checks run in a fixed order and the first failure is returned. A blank name is accepted, and
// with Google set the email, password and confirmation are not looked at.
Resultat<void> Admin::Verifier() const {
  const std::string_view nom = texte::rogner(Nom);
  if (!nom.empty())
    if (auto r = comptes::ValiderNom(nom); !r) return r;
  if (Google) return {};
  const std::string_view email = texte::rogner(Email);
  if (auto r = comptes::ValiderEmail(email); !r) return r;
  // Name and email are trimmed, but the password is passed as typed, spaces included.
  for (const auto& c : Criteres(nom, email, Mdp))
    if (!c.OK) return echec("mot de passe : " + texte::minuscules(c.Libelle));
  if (Confirmation != Mdp) return echec("la confirmation ne correspond pas");
  return {};
}

// ---- The cost choice

void to_json(OJ& j, const ChoixCout& c) {
  j = OJ{{"type", c.Type}, {"prix", c.Prix}, {"nom", c.Nom}, {"archive", c.Archive}};
}

Resultat<ChoixCout> choixCoutDe(const nlohmann::json& j) {
  ChoixCout c;
  if (j.is_null()) return c;
  if (auto o = objetAttendu(j); !o) return std::unexpected(o.error());
  for (auto [cle, champ] : {std::pair{"type", &c.Type}, std::pair{"nom", &c.Nom}, std::pair{"archive", &c.Archive}})
    if (auto r = texteDe(j, cle, *champ); !r) return std::unexpected(r.error());
  if (auto it = j.find("prix"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return echec("champ \"prix\" : nombre attendu");
    c.Prix = it->get<double>();
  }
  return c;
}

// The match is exact, including case, and the caller gets a copy of the entry.
std::optional<cout::Tarif> Tarif(std::string_view nom) {
  for (const auto& t : cout::Tarifs())
    if (t.Nom == nom) return t;
  return std::nullopt;
}

// Both accessors depend on the order of cout::Tarifs(): M365 must stay first and the server last,
// and the list must never be empty.
const cout::Tarif& TarifM365() { return cout::Tarifs().front(); }
const cout::Tarif& TarifServeur() { return cout::Tarifs().back(); }

Resultat<cout::Politique> ChoixCout::Politique() const {
  // NaN fails both bounds.
  if (!(Prix > 0 && Prix <= 100000)) return echec("prix par To et par an : entre 0 et 100 000 €");
  cout::Politique p;
  if (Type == "m365") {
    p.ActuelNom = TarifM365().Nom;
    p.ActuelFactureAuVolume = true;
  } else if (Type == "autre") {
    const std::string_view nom = texte::rogner(Nom);
    // The name is already trimmed, so one made only of spaces is refused too. A width of 80
    // passes, 81 does not.
    if (nom.empty()) return echec("indiquez le nom de l'hébergeur");
    if (texte::largeur(nom) > 80) return echec("nom de l'hébergeur : 80 caractères au plus");
    p.ActuelNom = std::string(nom);
    p.ActuelFactureAuVolume = true;
  } else if (Type == "serveur") {
    p.ActuelNom = "Serveur de fichiers déjà payé";
  } else {
    return echec("type de stockage inconnu " + texte::q(Type));
  }
  p.ActuelToAn = Prix;
  // The default goes through the same lookup as a chosen name, so kArchiveDefaut must match a
  // tariff in the table.
  const std::string archive = Archive.empty() ? std::string(kArchiveDefaut) : Archive;
  auto t = Tarif(archive);
  if (!t) return echec("tarif d'archive inconnu " + texte::q(archive));
  // Name and price both come from the table entry; the form only selects which one.
  p.ArchiveNom = t->Nom;
  p.ArchiveToAn = t->EurosToAn;
  return p;
}

// ---- The checklist

void to_json(OJ& j, const PremiersPas& p) {
  OJ points = OJ::array();
  for (const auto& x : p.Points)
    points.push_back(OJ{{"cle", x.Cle}, {"libelle", x.Libelle}, {"ecran", x.Ecran}, {"fait", x.Fait}});
  j = OJ{{"points", std::move(points)}, {"faits", p.Faits}, {"masque", p.Masque}, {"visible", p.Visible}};
}

Resultat<PremiersPas> LirePremiersPas(const store::Store& s, std::string_view compteBrut) {
  auto parSorte = s.CompterJournal();
  if (!parSorte) return std::unexpected(parSorte.error());
  auto nbComptes = s.NbComptes();
  if (!nbComptes) return std::unexpected(nbComptes.error());
  auto lots = s.Lots();
  if (!lots) return std::unexpected(lots.error());
  // A kind missing from the journal counts as zero.
  auto combien = [&](const char* sorte) {
    auto it = parSorte->find(sorte);
    return it == parSorte->end() ? 0 : it->second;
  };

  PremiersPas p;
  // One account is not enough for the second point: a count of 1 leaves it open, 2 marks it done.
  p.Points = {
      {"decisions", "Relire les décisions", "revue", combien("decision") > 0},
      {"comptes", "Ajouter les comptes", "comptes", *nbComptes > 1},
      {"lot", "Préparer le premier lot", "lots", !lots->empty()},
      {"rapport", "Télécharger le rapport d'audit", "audit", combien("rapport") > 0},
  };
  for (const auto& x : p.Points) p.Faits += x.Fait;

  // Trimmed as in MasquerPremiersPas, so that hiding and reading use the same account key.
  auto masque = s.PremiersPasMasques(texte::rogner(compteBrut));
  if (!masque) return std::unexpected(masque.error());
  p.Masque = *masque;
  // The 4 is the number of points listed above and must change with them. With 3 done the list
  // still shows, with 4 it goes away, and a masked list stays hidden whatever the count.
  p.Visible = !p.Masque && p.Faits < 4;
  return p;
}

Resultat<void> MasquerPremiersPas(const store::Store& s, std::string_view compte) {
  return s.MasquerPremiersPas(texte::rogner(compte));
}

}  // namespace sorvane::installation
