// The retention policy: built-in values, strict JSON loading, bounds, keeping
// durations and folder exclusions.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lecture/lecture.h"
#include "rules/interne.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::rules {

using json = nlohmann::ordered_json;

// One of these names is enough to make IBANSeul answer false. The set is built once, on the first
// call, and shared by later callers.
const std::set<std::string, std::less<>>& MotifsForts() {
  static const std::set<std::string, std::less<>> s{"nir",    "paie", "sante",        "piece_identite", "passeport",
                                                    "cni",    "titre_sejour", "carte", "naissance"};
  return s;
}

// Serves both as the base of a load and as the fallback of a failed one: a key absent from the
// file keeps the value set here. Each call returns a fresh copy, so reading a file over it cannot
// alter the defaults of the next load.
Politique PolitiqueParDefaut() {
  Politique p;
  p.Nom = "Politique française prudente";
  // Years per label. The keys must be in the form cleEtiquette returns, because DureeConservation
  // searches by that form; an entry written otherwise would never be found and its documents would
  // take the default years.
  p.Conservation = {
      {"facture", 10},          {"facture_fournisseur", 10}, {"bilan", 10},
      {"compte_resultat", 10},  {"livre_journal", 10},       {"grand_livre", 10},
      {"piece_comptable", 10},  {"releve_bancaire", 10},     {"declaration_fiscale", 6},
      {"tva", 6},               {"justificatif_fiscal", 6},  {"paie", 50},
      {"bulletin_paie", 50},    {"dossier_personnel", 5},    {"contrat_travail", 5},
      {"charges_sociales", 5},  {"contrat", 5},              {"contrat_client", 10},
      {"statuts", 5},           {"proces_verbal", 5},        {"correspondance", 5},
      {"courrier", 5},          {"dossier_client", 10},      {"appel_offres", 10},
      {"contrat_assurance", 2}, {"marche_travaux", 10},      {"plan", 10},
      {"acte_propriete", 99},   {"comptabilite", 10},        {"juridique", 5},
      {"commercial", 3},        {"rapport", 0},              {"technique", 0},
      {"media", 0},             {"donnees_applicatives", 0}, {"autre", 0},
      {"devis", 3},             {"brouillon", 0},            {"photo", 0},
      {"doublon", 0},           {"temporaire", 0},           {"note", 0},
  };
  p.ConservationDefautAns = 0;
  p.SeuilCertitude = 0.8;
  // A star does not cross "/", but dossierExclu also tries each component of the path. "*paie*"
  // therefore excludes "compta/paie 2023" through its second component, whereas "rh" needs a
  // component of exactly that name and leaves "rhone" alone.
  p.DossiersExclus = {"*paie*",    "*ressources humaines*", "rh", "*juridique*", "*direction*", "$recycle.bin",
                      "*system volume information*"};
  p.AgeMinimumJours = 1095;
  p.TailleMinimaleOctets = 65536;
  p.IBANSeulBloque = true;
  p.Dov = {.PlafondDollars = 0, .HorizonJours = 365, .ExtraitCaracteres = 1500, .ParDossier = true};
  return p;
}

namespace {

// ---- Strict reading of the JSON object over the built-in values -------------

// "clé inconnue \"x\"" and where it was found.
std::unexpected<Erreur> cleInconnue(std::string_view cle, std::string_view dans) {
  return echec(fmt::format("clé inconnue {}{}", texte::q(cle), dans));
}

// Reads the "dov" settings over their built-in values.
Resultat<void> lireDov(const json& v, ReglagesDov& d) {
  // Here null keeps the built-in settings, unlike in the table readers below, where null empties
  // the table.
  if (v.is_null()) return {};
  if (auto r = lireObjet(v, "dov"); !r) return r;
  for (const auto& [cle, val] : v.items()) {
    // Keys are compared in lower case, so "Par_Dossier" is accepted; the error for an unknown key
    // still shows it as written.
    const std::string k = minuscules(cle);
    Resultat<void> r;
    if (k == "plafond_dollars") r = lireNombre(val, "dov.plafond_dollars", d.PlafondDollars);
    else if (k == "horizon_jours") r = lireEntier(val, "dov.horizon_jours", d.HorizonJours);
    else if (k == "extrait_caracteres") r = lireEntier(val, "dov.extrait_caracteres", d.ExtraitCaracteres);
    else if (k == "par_dossier") r = lireBooleen(val, "dov.par_dossier", d.ParDossier);
    else return cleInconnue(cle, " dans « dov »");
    // Settings read before a refusal stay changed in `d`. ChargerPolitique copes with this by
    // dropping the whole policy on error.
    if (!r) return r;
  }
  return {};
}

// Reads the destination table, refusing unknown keys inside a destination.
Resultat<void> lireDestinations(const json& v, std::map<std::string, Destination, std::less<>>& dest) {
  if (v.is_null()) {
    dest.clear();
    return {};
  }
  if (auto r = lireObjet(v, "destinations"); !r) return r;
  for (const auto& [chemin, val] : v.items()) {
    // The entry is created before its value is looked at, so a path set to null still becomes a
    // destination, with nothing filled in. The path is kept as written, without changing case or
    // slashes.
    Destination& d = dest[chemin];
    if (val.is_null()) continue;
    const std::string ou = "destinations « " + chemin + " »";
    if (auto r = lireObjet(val, ou); !r) return r;
    for (const auto& [cle, champ] : val.items()) {
      const std::string k = minuscules(cle);
      Resultat<void> r;
      if (k == "support") r = lireTexte(champ, ou + ".support", d.Support);
      else if (k == "delai") r = lireTexte(champ, ou + ".delai", d.Delai);
      else return cleInconnue(cle, " dans la destination " + texte::q(chemin));
      if (!r) return r;
    }
  }
  return {};
}

// Reads the table from protected category to role names.
Resultat<void> lireCloisonnement(const json& v, std::map<std::string, std::vector<std::string>, std::less<>>& dest) {
  if (v.is_null()) {
    dest.clear();
    return {};
  }
  if (auto r = lireObjet(v, "cloisonnement"); !r) return r;
  // A category is created even when its list is null or empty, and then has no roles. A refused
  // list stops the reading at once.
  for (const auto& [categorie, roles] : v.items())
    if (auto r = lireTextes(roles, "cloisonnement « " + categorie + " »", dest[categorie]); !r) return r;
  return {};
}

// The file's retention entries, as written and in the file's order.
using Entrees = std::vector<std::pair<std::string, std::int64_t>>;

// Collects the file's retention entries; null removes the whole table.
Resultat<void> lireConservation(const json& v, Politique& p, Entrees& entrees) {
  if (v.is_null()) {
    // null removes the table: every label then takes the default years.
    p.Conservation.clear();
    // Keys differing only in letter case count as the same setting but are separate members of the
    // object. A later null must therefore also discard the entries an earlier spelling collected.
    entrees.clear();
    return {};
  }
  if (auto r = lireObjet(v, "conservation_ans"); !r) return r;
  for (const auto& [etiquette, ans] : v.items()) {
    const std::string ou = "conservation_ans « " + etiquette + " »";
    // Refused here because lireEntier accepts null and would leave `n` at 0, turning a missing
    // duration into zero years.
    if (ans.is_null()) return mauvaisType(ou, "nombre entier attendu", ans);
    std::int64_t n = 0;
    if (auto r = lireEntier(ans, ou, n); !r) return r;
    // Only collected for now: rangerConservation compares the different spellings of a label once
    // the whole document has been read.
    entrees.emplace_back(etiquette, n);
  }
  return {};
}

// Reads the JSON object over `p`; the retention entries go to `entrees`.
Resultat<void> lireJSON(std::string_view octets, Politique& p, Entrees& entrees) {
  auto lu = analyserJSON(octets);
  if (!lu) return std::unexpected(lu.error());
  // `doc` refers into `lu`, which has to stay alive until the loop ends.
  const json& doc = *lu;
  // A document that is just null keeps every built-in value. Empty text is not valid JSON and has
  // already failed in analyserJSON.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return mauvaisType("contenu", "objet attendu", doc);
  // Settings are applied in the order of the document, so the later of two spellings of a simple
  // key wins. The first refused value or unknown key ends the reading.
  for (const auto& [cle, val] : doc.items()) {
    const std::string k = minuscules(cle);
    Resultat<void> r;
    if (k == "nom") r = lireTexte(val, "nom", p.Nom);
    else if (k == "conservation_ans") r = lireConservation(val, p, entrees);
    else if (k == "conservation_defaut_ans") r = lireEntier(val, "conservation_defaut_ans", p.ConservationDefautAns);
    else if (k == "seuil_certitude") r = lireNombre(val, "seuil_certitude", p.SeuilCertitude);
    else if (k == "dossiers_exclus") r = lireTextes(val, "dossiers_exclus", p.DossiersExclus);
    else if (k == "age_minimum_jours") r = lireEntier(val, "age_minimum_jours", p.AgeMinimumJours);
    else if (k == "taille_minimale_octets") r = lireEntier(val, "taille_minimale_octets", p.TailleMinimaleOctets);
    else if (k == "iban_seul_bloque") r = lireBooleen(val, "iban_seul_bloque", p.IBANSeulBloque);
    else if (k == "cloisonnement") r = lireCloisonnement(val, p.Cloisonnement);
    else if (k == "destinations") r = lireDestinations(val, p.Destinations);
    else if (k == "dov") r = lireDov(val, p.Dov);
    else return cleInconnue(cle, "");
    if (!r) return r;
  }
  return {};
}

// Puts the file's retention entries under their label keys, refusing empty
// keys, two spellings of one label with different years and unknown natures.
Resultat<void> rangerConservation(const Entrees& entrees, Politique& p) {
  std::map<std::string, std::pair<std::string, std::int64_t>, std::less<>> vus;  // key -> first spelling, years
  for (const auto& [ecrit, ans] : entrees) {
    const std::string cle = cleEtiquette(ecrit);
    if (cle.empty()) return echec("une durée de conservation est écrite sans étiquette");
    if (const auto it = vus.find(cle); it != vus.end()) {
      // Two spellings with the same years agree and the first is kept. Different years are
      // refused, since picking either would silently ignore what the file says.
      if (it->second.second != ans)
        return echec(fmt::format(
            "« {} » et « {} » désignent la même étiquette mais portent des durées différentes ({} ans et {} ans) : "
            "choisissez-en une",
            it->second.first, ecrit, it->second.second, ans));
      continue;
    }
    // Without this check a misspelt label would be stored but never found, and the documents it
    // was meant for would keep their former duration unnoticed.
    if (!LibellesNatures().contains(cle))
      return echec(fmt::format(
          "nature inconnue « {} » dans conservation_ans : les natures sont celles de la table des libellés "
          "(facture, bulletin_paie, contrat_client…)",
          ecrit));
    vus.emplace(cle, std::pair{ecrit, ans});
  }
  // Runs only once every entry has passed. Labels in the file replace the built-in years and the
  // others stay: "facture": 12 turns 10 into 12, while "bilan" keeps 10.
  for (const auto& [cle, v] : vus) p.Conservation[cle] = v.second;
  return {};
}

// The bounded value of `n` within lo..hi.
std::int64_t borner(std::int64_t n, std::int64_t lo, std::int64_t hi) { return std::min(std::max(n, lo), hi); }

}  // namespace

// Loading is all or nothing. The order matters: lireJSON may clear the built-in table,
// rangerConservation then adds the file's years, and Valider judges the merged result. On any
// failure the caller gets the untouched built-in policy together with the error, never a half-read
// one.
PolitiqueLue ChargerPolitique(std::string_view octets) {
  Politique p = PolitiqueParDefaut();
  Entrees entrees;
  if (auto r = lireJSON(octets, p, entrees); !r)
    return {PolitiqueParDefaut(), Erreur::enveloppe("politique illisible", r.error())};
  if (auto r = rangerConservation(entrees, p); !r) return {PolitiqueParDefaut(), r.error()};
  if (auto r = p.Valider(); !r) return {PolitiqueParDefaut(), r.error()};
  return {std::move(p), std::nullopt};
}

PolitiqueLue ChargerPolitiqueFichier(const std::string& chemin) {
  auto octets = lecture::Lire(chemin);
  if (!octets) return {PolitiqueParDefaut(), Erreur::enveloppe("politique introuvable", octets.error())};
  // The bytes are viewed as text without a copy; `octets` lives until the call returns, and the
  // resulting policy owns its strings.
  return ChargerPolitique(
      std::string_view(reinterpret_cast<const char*>(octets->data()), octets->size()));
}

// Checks the policy without changing it and returns the first broken rule. The two range limits
// kJoursMax and kAnsMax exist because days and years are later multiplied into a Duree.
Resultat<void> Politique::Valider() const {
  // Written so that a NaN threshold or ceiling is refused too.
  if (!(SeuilCertitude >= 0 && SeuilCertitude <= 1))
    return echec("seuil de certitude hors bornes : " + texte::v(SeuilCertitude));
  if (AgeMinimumJours < 0) return echec(fmt::format("âge minimum négatif : {}", AgeMinimumJours));
  if (AgeMinimumJours > kJoursMax)
    return echec(fmt::format("âge minimum de {} jours : au-delà de {} jours la durée ne peut plus être calculée",
                             AgeMinimumJours, kJoursMax));
  if (TailleMinimaleOctets < 0) return echec(fmt::format("taille minimale négative : {}", TailleMinimaleOctets));
  if (!(Dov.PlafondDollars >= 0) || Dov.HorizonJours < 0 || Dov.HorizonJours > kJoursMax || Dov.ExtraitCaracteres < 0)
    return echec(fmt::format("réglages Dov hors bornes : plafond {} $, horizon {} jours, extrait {} caractères",
                             texte::v(Dov.PlafondDollars), Dov.HorizonJours, Dov.ExtraitCaracteres));
  for (const auto& [cle, ans] : Conservation) {
    if (ans < 0) return echec(fmt::format("durée de conservation négative pour « {} »", cle));
    if (ans > kAnsMax)
      return echec(fmt::format(
          "durée de conservation de {} ans pour « {} » : au-delà de {} ans la durée ne peut plus être calculée", ans,
          cle, kAnsMax));
  }
  for (const auto& motif : DossiersExclus) {
    // Checked in the normalised form because dossierExclu matches that form. Blank patterns are
    // skipped in both places.
    const std::string n = normaliser(motif);
    if (n.empty()) continue;
    // The text "x" is arbitrary, as only the syntax counts: a mismatch is a plain false, while a
    // malformed class such as "[a-" is an error. Left unrefused, correspond would compare such a
    // pattern literally and the exclusion would quietly miss its folders.
    if (auto r = essayerMotif(n, "x"); !r)
      return echec(Erreur::avecCause(fmt::format("motif d'exclusion « {} » mal écrit : {}", motif, r.error().message()),
                                     r.error()));
  }
  return {};
}

// The clamp also covers a policy that was filled in by hand and never went through Valider:
// negative days count as 0 and excess days as kJoursMax.
Duree Politique::AgeMinimum() const { return borner(AgeMinimumJours, 0, kJoursMax) * kJour; }

// Looks the label up by its key and falls back to the default years when the table has none. With
// the built-in policy "bulletin_paie" gives 50 times kAn, and a label absent from the table gives
// zero.
Duree Politique::DureeConservation(std::string_view etiquette) const {
  const auto it = Conservation.find(cleEtiquette(etiquette));
  const std::int64_t ans = it != Conservation.end() ? it->second : ConservationDefautAns;
  return borner(ans, 0, kAnsMax) * kAn;
}

namespace {

std::pair<bool, std::string> dossierExclu(const std::vector<std::string>& motifs, std::string_view dossier) {
  const std::string d = normaliser(dossier);
  if (d.empty()) return {false, {}};
  // The components are views into `d`, which must not change while they are used.
  const std::vector<std::string_view> composants = decouper(d, "/");
  for (const auto& motif : motifs) {
    const std::string n = normaliser(motif);
    if (n.empty()) continue;
    // A pattern containing a literal "/" can succeed only here or on the leading parts, since a
    // component holds no slash.
    bool exclu = correspond(n, d);
    // The leading parts: the first 1, 2, ... components joined with "/".
    for (std::size_t p = d.find('/'); !exclu && p != std::string::npos; p = d.find('/', p + 1))
      exclu = correspond(n, std::string_view(d).substr(0, p));
    for (std::size_t i = 0; !exclu && i < composants.size(); ++i) exclu = correspond(n, composants[i]);
    // The pattern is returned as the policy writes it, not in its normalised form.
    if (exclu) return {true, motif};
  }
  return {false, {}};
}

}  // namespace

std::pair<bool, std::string> Politique::DossierExclu(std::string_view dossier) const {
  // A folder's files come one after another and each asks several times: every
  // thread keeps its last answer with the question it answered.
  struct Dernier {
    // Owned copies, because the caller's text may be gone by the next call.
    std::string dossier;
    // The memory is shared by all policies used on the thread. Comparing the patterns keeps
    // another policy, or one edited since, from receiving a stale answer.
    std::vector<std::string> motifs;
    std::pair<bool, std::string> reponse;
  };
  thread_local std::optional<Dernier> dernier;
  if (dernier && dernier->dossier == dossier && dernier->motifs == DossiersExclus) return dernier->reponse;
  auto reponse = dossierExclu(DossiersExclus, dossier);
  // Only one answer is kept, so alternating between two folders computes each time.
  dernier = Dernier{std::string(dossier), DossiersExclus, reponse};
  return reponse;
}

// True when "iban" or "rib" is present and none of the MotifsForts is; other names do not count.
// {"iban", "email"} gives true, {"iban", "nir"} gives false, and so does an empty list.
bool IBANSeul(const std::vector<std::string>& motifs) {
  bool banque = false;
  for (const auto& m : motifs) {
    // The loop cannot stop at the first bank name, because a strong one may still follow it.
    if (MotifsForts().contains(m)) return false;
    if (m == "iban" || m == "rib") banque = true;
  }
  return banque;
}

// Uses the key names lireJSON accepts, so a setting that is added or renamed has to change in
// both. Assignment order fixes the order of the output, as ordered_json keeps it.
void to_json(nlohmann::ordered_json& j, const Politique& p) {
  j = json::object();
  j["nom"] = p.Nom;
  j["conservation_ans"] = json::object();
  for (const auto& [cle, ans] : p.Conservation) j["conservation_ans"][cle] = ans;
  j["conservation_defaut_ans"] = p.ConservationDefautAns;
  j["seuil_certitude"] = p.SeuilCertitude;
  j["dossiers_exclus"] = p.DossiersExclus;
  j["age_minimum_jours"] = p.AgeMinimumJours;
  j["taille_minimale_octets"] = p.TailleMinimaleOctets;
  j["iban_seul_bloque"] = p.IBANSeulBloque;
  // An empty table is left out altogether, and on reading an absent key leaves the built-in table
  // in place.
  if (!p.Cloisonnement.empty()) {
    j["cloisonnement"] = json::object();
    for (const auto& [categorie, roles] : p.Cloisonnement) j["cloisonnement"][categorie] = roles;
  }
  if (!p.Destinations.empty()) {
    j["destinations"] = json::object();
    for (const auto& [chemin, d] : p.Destinations) {
      json e = json::object();
      // Empty texts are omitted; a destination with neither is still written, as an empty object,
      // so its path is not lost.
      if (!d.Support.empty()) e["support"] = d.Support;
      if (!d.Delai.empty()) e["delai"] = d.Delai;
      j["destinations"][chemin] = std::move(e);
    }
  }
  // The list becomes an object because every element is a pair starting with a string; one element
  // of another shape would turn the whole into an array.
  j["dov"] = json{{"plafond_dollars", p.Dov.PlafondDollars},
                  {"horizon_jours", p.Dov.HorizonJours},
                  {"extrait_caracteres", p.Dov.ExtraitCaracteres},
                  {"par_dossier", p.Dov.ParDossier}};
}

}  // namespace sorvane::rules
