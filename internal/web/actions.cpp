// The console's actions: the common guard of the "/api/action/" routes, the
// short operations answered at once, the long ones started as the process's
// background task, and the task-state route the page polls.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "archive/archive.h"
#include "canon/canon.h"
#include "egares/egares.h"
#include "pilote/pilote.h"
#include "scan/scan.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/web.h"

namespace sorvane::web {
namespace {

using json = nlohmann::ordered_json;
using Action = std::function<void(Reponse&, Requete&, demande&)>;

// The most tasks "/api/tache" lists as ended.
constexpr std::size_t kPassees = 20;

// Reads one optional text field; null leaves it empty.
Resultat<void> lireTexte(const nlohmann::json& j, const char* cle, std::string& dans) {
  // An absent key and an explicit null both succeed without touching `dans`, so the caller's
  // default stands; a value of another type is refused instead of being converted.
  auto it = j.find(cle);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return echec(fmt::format("« {} » doit être un texte", cle));
  dans = it->get<std::string>();
  return {};
}

// Accepts JSON booleans alone: 1 or "true" is refused, so a confirmation can't come from a loosely
// typed value. Absent or null keeps the current value.
Resultat<void> lireDrapeau(const nlohmann::json& j, const char* cle, bool& dans) {
  auto it = j.find(cle);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return echec(fmt::format("« {} » doit être vrai ou faux", cle));
  dans = it->get<bool>();
  return {};
}

// Appends the ids in the order received, duplicates and negatives included. A refusal can come
// after some ids were appended, so the caller must drop the whole request on error, as lireDemande
// does.
Resultat<void> lireIDs(const nlohmann::json& j, std::vector<std::int64_t>& dans) {
  auto it = j.find("ids");
  if (it == j.end() || it->is_null()) return {};
  const auto refus = [] { return echec("« ids » doit être une liste d'identifiants entiers"); };
  if (!it->is_array()) return refus();
  for (const auto& v : *it) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
    // branches. A number written with a fraction, even 3.0, matches neither and is refused.
    if (v.is_number_unsigned()) {
      // Checked before the cast: 9223372036854775808, one past INT64_MAX, would otherwise turn
      // into a negative id.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return refus();
      dans.push_back(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    } else if (v.is_number_integer()) {
      dans.push_back(v.get<std::int64_t>());
    } else {
      return refus();
    }
  }
  return {};
}

std::string rogne(const std::string& s) { return std::string(texte::rogner(s)); }

// A driver's failure: 409 when another operation holds the index, else 400.
void refus(Reponse& w, const Erreur& e) { refuser(w, e.est(Genre::index_occupe) ? 409 : 400, e.message()); }

// Starts a task; 409 {"erreur"} while another runs, else {"tache": the new task}.
void lancer(serveur& srv, Reponse& w, std::string nom, std::string par, taches::Registre::Travail travail) {
  auto t = srv.taches->Lancer(std::move(nom), std::move(par), std::move(travail));
  if (!t) {
    // Only the "already running" failure gets the 409 that the page can tell apart; any other
    // failure takes the general error path.
    if (t.error().est(Genre::tache_en_cours)) return envoyerCode(w, 409, json{{"erreur", t.error().message()}});
    erreur(w, &t.error());
    return;
  }
  envoyer(w, json{{"tache", taches::VersJson(*t)}});
}

// The common guard of the actions: POST only, a writable console, a readable
// body, the role's right, and the signed-in account as the person acting.
Gestionnaire actionPOST(serveur& srv, std::string nom, Action action) {
  // The handler outlives this call, so it owns the name and the action but keeps a reference to
  // the server, which must live as long as its routes. Method and read-only checks come before the
  // body is parsed, so a request refused there costs no parsing.
  return [&srv, nom = std::move(nom), action = std::move(action)](Reponse& w, Requete& r) {
    if (r.methode() != "POST") return refuserMethode(w, "POST", "cette action demande un POST");
    if (srv.lecture) return refuser(w, 403, "Console en lecture seule");
    auto d = lireDemande(r);
    if (!d) return refuser(w, 400, "demande illisible : " + d.error().message());
    const lecteur l = srv.lecteurDe(r);
    // In account mode the right is checked against the action's route name, then the account
    // overwrites any "qui" sent in the body: nobody can sign as someone else. In other modes the
    // body's "qui" goes on to the action as read.
    if (l.mode == "compte" && !l.compte.empty()) {
      if (!comptes::PeutLancer(l.role, nom)) return refuser(w, 403, "Opération fermée au rôle " + l.role);
      d->Qui = l.compte;
    }
    action(w, r, *d);
  };
}

// The label of a decision in the decider's message.
std::string libelleDecision(std::string_view decision) {
  if (decision == model::DecisionArchiver) return "Proposés à l'archivage";
  if (decision == model::DecisionGarder) return "Gardés sur place";
  if (decision == model::DecisionADecider) return "Remis en attente";
  return std::string(decision);
}

// ---- Long actions

void apiAnalyser(serveur& srv, Reponse& w, Requete&, demande& d) {
  // The root in the request is optional and falls back to the configured share. What can be
  // refused at once is checked here, before a task exists; the analysis and the qualification then
  // run one after the other in a single task.
  auto partage = srv.racineConfiguree();
  if (erreur(w, partage)) return;
  if (partage->empty()) return refuser(w, 400, "Aucun partage configuré");
  const std::string racine = d.Racine.empty() ? *partage : d.Racine;
  // Comes before the stat, so a path outside the share is refused without the disk being asked
  // about it.
  if (auto dedans = dansLePartage(*partage, racine); !dedans) return refuser(w, 403, dedans.error().message());
  struct stat st {};
  if (::stat(racine.c_str(), &st) != 0)
    return refuser(w, 400, "racine illisible : " + echecSysteme(errno, racine).error().message());

  // The task runs on after this request has been answered: it takes copies of the texts and the
  // policy, and a pointer to the store, which must outlive it. A later change of configuration
  // doesn't reach a task already started.
  const store::Store* s = &srv.s;
  const std::string destination = srv.laDestination();
  const rules::Politique politique = srv.politique;
  lancer(srv, w, "Analyse de " + racine, d.Qui,
         [s, racine, destination, politique](std::stop_token contexte,
                                             const taches::Registre::Rapport& avance) -> Resultat<std::string> {
           const auto rapporteur = pont(avance);
           pilote::OptionsAnalyse o;
           o.Racine = racine;
           // With an archive destination set, the analysis is told to leave it out, since it may
           // lie under the root being read.
           if (!destination.empty()) o.Exclus.push_back(destination);
           pilote::FinAnalyse analyse = pilote::Analyser(contexte, *s, rapporteur, o);
           // `erreur` is a Resultat, so a false value means that there is an error; the other
           // tasks test it the same way. Qualification starts only after an analysis that ended
           // without one.
           if (!analyse.erreur) return echec(analyse.erreur.error());

           pilote::OptionsQualification q;
           // Read when the task runs. The null test matters: building a std::string from the null
           // pointer of an unset variable is undefined behaviour.
           if (const char* cle = std::getenv("SORVANE_DOV_CLE")) q.Cle = cle;
           q.Politique = politique;
           // A share analysed again without change leaves nothing to qualify: that is no failure.
           q.Incremental = true;
           pilote::FinQualification qualif = pilote::Qualifier(contexte, *s, rapporteur, q);
           // Built before the error test so that an interrupted run can still return both
           // summaries.
           std::string ligne = analyse.resultat.String() + " — " + qualif.resultat.String();
           // Interrupted, the task keeps what was reached.
           if (!qualif.erreur && !contexte.stop_requested()) return echec(qualif.erreur.error());
           return ligne;
         });
}

// A dry run ("blanc") needs neither a confirmation nor a validated lot; a real run needs both. The
// lot is looked up before the task starts, so an unknown name is answered at once instead of
// ending as a failed task.
void apiArchiver(serveur& srv, Reponse& w, Requete&, demande& d) {
  if (d.Lot.empty()) return refuser(w, 400, "Lot à archiver requis");
  if (!d.Blanc && !d.Confirme) return refuser(w, 400, "Confirmation requise");
  auto lot = srv.s.LotParNom(d.Lot);
  if (!lot) {
    // A missing row is the caller's mistake and gets a 400; other store failures go through the
    // general error path.
    if (lot.error().est(Genre::aucune_ligne)) return refuser(w, 400, "Lot " + d.Lot + " introuvable");
    erreur(w, lot);
    return;
  }
  if (lot->Valide == 0 && !d.Blanc) return refuser(w, 400, "Lot " + d.Lot + " non validé");

  const store::Store* s = &srv.s;
  pilote::OptionsArchiverLot o;
  o.Lot = d.Lot;
  o.Blanc = d.Blanc;
  o.Marqueur = true;
  o.Empreintes = true;
  lancer(srv, w, (d.Blanc ? "Passe à blanc du lot " : "Archivage du lot ") + d.Lot, d.Qui,
         [s, o](std::stop_token contexte, const taches::Registre::Rapport& avance) -> Resultat<std::string> {
           pilote::FinArchivage fin = pilote::Archiver(contexte, *s, pont(avance), o);
           // An error counts as a failure only if no stop was asked for. After a stop, the task
           // ends normally with the tally of what was done.
           if (!fin.erreur && !contexte.stop_requested()) return echec(fin.erreur.error());
           return archive::Bilan(o.Blanc ? "À déplacer" : "Déplacés", true, fin.bilan);
         });
}

void apiRestaurer(serveur& srv, Reponse& w, Requete&, demande& d) {
  // Confirmation is required in every case here: the "blanc" flag isn't looked at, so there is no
  // dry run of a restitution.
  if (d.Lot.empty()) return refuser(w, 400, "Lot à restituer requis");
  if (!d.Confirme) return refuser(w, 400, "Confirmation requise");
  const store::Store* s = &srv.s;
  lancer(srv, w, "Restitution du lot " + d.Lot, d.Qui,
         [s, lot = d.Lot, qui = d.Qui](std::stop_token contexte,
                                      const taches::Registre::Rapport& avance) -> Resultat<std::string> {
           pilote::FinArchivage fin = pilote::RestaurerVers(contexte, *s, lot, qui, "", pont(avance));
           if (!fin.erreur && !contexte.stop_requested()) return echec(fin.erreur.error());
           return archive::Bilan("Restitués", false, fin.bilan);
         });
}

void apiVerifier(serveur& srv, Reponse& w, Requete&, demande& d) {
  const store::Store* s = &srv.s;
  // Needs no confirmation, and the lot is passed on as read, even when empty.
  lancer(srv, w, "Contrôle d'intégrité", d.Qui,
         [s, lot = d.Lot](std::stop_token contexte,
                          const taches::Registre::Rapport& avance) -> Resultat<std::string> {
           pilote::FinVerification fin = pilote::Verifier(contexte, *s, lot, true, pont(avance));
           if (!fin.erreur && !contexte.stop_requested()) return echec(fin.erreur.error());
           return fin.resultat.String();
         });
}

void apiDoublons(serveur& srv, Reponse& w, Requete&, demande& d) {
  const store::Store* s = &srv.s;
  lancer(srv, w, "Recherche de doublons", d.Qui,
         [s](std::stop_token contexte, const taches::Registre::Rapport& avance) -> Resultat<std::string> {
           doublons::Fin fin = pilote::Doublons(contexte, *s, 4, 65536, pont(avance));
           if (!fin.erreur && !contexte.stop_requested()) return echec(fin.erreur.error());
           return fin.resultat.String();
         });
}

// ---- Short actions

// The action took effect: a journal line that could not be written is said beside it, not as a refusal.
void avertirJournal(json& reponse, const Resultat<void>& journal) {
  if (!journal) reponse["avertissement"] = "journal non écrit : " + journal.error().message();
}

void apiLot(serveur& srv, Reponse& w, Requete&, demande& d) {
  if (d.Destination.empty()) return refuser(w, 400, "Destination d'archive requise");
  // Without a name, the lot is named after the local time to the second, so two unnamed requests
  // within the same second ask for the same name.
  const std::string nom = d.Lot.empty() ? texte::dateLocale(std::time(nullptr), "%Y-%m-%d-%H%M%S") : d.Lot;
  pilote::FinLot fin = pilote::CreerLot(srv.s, nom, d.Destination);
  // Two outcomes hide behind an error. With `cree` false nothing was created and the request is
  // refused; with `cree` true the lot exists and the error becomes a warning in the answer.
  // Testing `erreur` alone would report an existing lot as refused.
  if (!fin.erreur && !fin.cree) return refus(w, fin.erreur.error());
  const model::Lot& l = fin.lot;
  json reponse{{"lot", json{{"nom", l.Nom}, {"n", l.NbFichiers}, {"o", l.Taille}, {"destination", l.Destination}}},
               {"message", fmt::format("Lot {} · Fichiers {} · {} · À valider", l.Nom, scan::Nombre(l.NbFichiers),
                                       scan::TailleLisible(l.Taille))}};
  avertirJournal(reponse, fin.erreur);
  envoyer(w, reponse);
}

void apiValider(serveur& srv, Reponse& w, Requete&, demande& d) {
  if (d.Qui.empty()) return refuser(w, 400, "Qui valide — requis");
  pilote::FinLot fin = pilote::ValiderLot(srv.s, d.Lot, d.Qui);
  // Same rule as for creation: an error with `valide` true means that the validation holds, and it
  // is reported as a warning.
  if (!fin.erreur && !fin.valide) return refus(w, fin.erreur.error());
  json reponse{{"message", fmt::format("Lot {} · Validé par {} · Fichiers {}", fin.lot.Nom, d.Qui,
                                       scan::Nombre(fin.lot.NbFichiers))}};
  avertirJournal(reponse, fin.erreur);
  envoyer(w, reponse);
}

void apiDecider(serveur& srv, Reponse& w, Requete& r, demande& d) {
  if (d.Qui.empty()) return refuser(w, 400, "Qui tranche — requis");
  // A role may not decide on a file it may not see: the whole request is refused.
  const lecteur l = srv.lecteurDe(r);
  // The files are loaded only when the role's view closes something and ids were sent; otherwise
  // the request goes straight to the decision.
  if (!l.vue.Fermees().empty() && !d.IDs.empty()) {
    auto fichiers = srv.s.FichiersParIDs(d.IDs);
    if (erreur(w, fichiers)) return;
    for (const auto& [id, f] : *fichiers)
      if (!l.vue.Bloque(f).empty()) return refuser(w, 403, "Fichier protégé : décision fermée à ce rôle");
  }
  // The count in the message is the one returned by Decider, not the number of ids sent.
  auto n = pilote::Decider(srv.s, d.IDs, d.Decision, d.Qui);
  if (!n) return refus(w, n.error());
  envoyer(w, json{{"message", fmt::format("{} {} · Par {}", libelleDecision(d.Decision), scan::Nombre(*n), d.Qui)}});
}

// Journals a proposed move for each selected misplaced file the reader may see;
// nothing moves.
void apiReclasser(serveur& srv, Reponse& w, Requete& r, demande& d) {
  if (d.Qui.empty()) return refuser(w, 400, "Qui propose — requis");
  if (d.IDs.empty()) return refuser(w, 400, "Aucun fichier coché");
  // The search is run again here instead of trusting the page: path, proposal and confidence all
  // come from its result, and the request supplies nothing but ids. A selected id that the search
  // doesn't return is skipped without an error.
  egares::Options o = egares::ParDefaut();
  o.Limite = 5000;
  const egares::Fin trouves = egares::Chercher(srv.s, o);
  if (!trouves.erreur) return (void)erreur(w, &trouves.erreur.error());
  // The set makes each lookup cheap and merges repeated ids: 7, 7, 9 counts as two files.
  const std::set<std::int64_t> voulus(d.IDs.begin(), d.IDs.end());
  std::int64_t notees = 0;
  for (const auto& e : trouves.resultat.Egares) {
    if (!voulus.contains(e.ID)) continue;
    // A partial record, filled with what the search result offers, just to ask whether this reader
    // may see the file.
    model::Fichier f;
    f.ID = e.ID;
    f.Chemin = e.Chemin;
    f.Dossier = e.Dossier;
    f.Nom = e.Nom;
    f.Etiquette = e.Nature;
    // A hidden file is passed over and the rest goes on, unlike apiDecider, which refuses the
    // whole request.
    if (!srv.masquer(r, f).empty()) continue;
    model::EntreeJournal j;
    j.Quoi = "reclassement";
    j.FichierID = e.ID;
    j.Qui = d.Qui;
    // Confidence is a fraction: 0.87 is written as "87 %".
    j.Detail = fmt::format("reclassement proposé, confiance {:.0f} %", e.Confiance * 100);
    j.Avant = e.Chemin;
    j.Apres = e.Proposition + "/" + e.Nom;
    // A failed write ends the request with an error at once, even if earlier proposals of the same
    // request were already noted.
    if (auto ecrit = srv.s.Journaliser(j); !ecrit) return (void)erreur(w, &ecrit.error());
    ++notees;
  }
  // Reached when no selected id was found by the search, or when those found were all hidden from
  // the reader.
  if (notees == 0) return refuser(w, 400, "Fichiers déjà décidés");
  envoyer(w, json{{"message", fmt::format("Propositions notées {} · Par {} · Déplacés 0", scan::Nombre(notees), d.Qui)}});
}

void apiInterrompre(serveur& srv, Reponse& w, Requete&, demande&) {
  // Only asks for the stop and answers without waiting for the task to end. Having nothing to stop
  // is a normal answer, not an error.
  if (srv.taches->Interrompre())
    return envoyer(w, json{{"message", "Arrêt demandé — fichier en cours terminé avant l'arrêt"}});
  envoyer(w, json{{"message", "Aucune opération en cours"}});
}

// ---- Task state

void apiTache(serveur& srv, Reponse& w, Requete&) {
  // The current task may be present and yet no longer running, which is why "occupe" tests its
  // state as well as its presence. With no current task, "tache" is null.
  const auto courante = srv.taches->Courante();
  json passees = json::array();
  for (const auto& t : srv.taches->Passees()) {
    if (passees.size() >= kPassees) break;
    passees.push_back(taches::VersJson(t));
  }
  envoyer(w, json{{"tache", courante ? taches::VersJson(*courante) : json(nullptr)},
                  {"passees", std::move(passees)},
                  {"occupe", courante && courante->Etat_ == taches::EtatEnCours},
                  {"lecture", srv.lecture},
                  {"racine", srv.laRacine()},
                  {"destination", srv.laDestination()}});
}

}  // namespace

Resultat<demande> lireDemande(const Requete& r) {
  // Tested first, so an oversized body is never parsed.
  if (r.tropLong) return echec(fmt::format("corps de plus de {} octets", kCorpsAction));
  demande d;
  // An empty or blank body is a valid request with default values, so an action without parameters
  // can be posted with no JSON; a literal null further down is treated alike.
  if (texte::rognerOctets(r.corps()).empty()) return d;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(r.corps());
  } catch (const nlohmann::json::parse_error& e) {
    // Gives the position of the fault but not the parser's own message.
    return echec(fmt::format("JSON mal formé (octet {})", e.byte));
  } catch (const std::exception&) {
    return echec("JSON mal formé");
  }
  if (j.is_null()) return d;
  if (!j.is_object()) return echec("un objet JSON est attendu");
  // Pairs each key with the field it fills; the first bad value stops the reading. Keys not read
  // here are ignored, so a misspelt one goes unreported.
  for (auto [cle, champ] : {std::pair{"racine", &d.Racine}, std::pair{"decision", &d.Decision},
                            std::pair{"lot", &d.Lot}, std::pair{"destination", &d.Destination},
                            std::pair{"qui", &d.Qui}})
    if (auto lu = lireTexte(j, cle, *champ); !lu) return std::unexpected(lu.error());
  if (auto lu = lireIDs(j, d.IDs); !lu) return std::unexpected(lu.error());
  if (auto lu = lireDrapeau(j, "blanc", d.Blanc); !lu) return std::unexpected(lu.error());
  if (auto lu = lireDrapeau(j, "confirme", d.Confirme); !lu) return std::unexpected(lu.error());
  // Trimmed so that a value made of blanks counts as missing in the actions' empty() tests. The
  // decision isn't trimmed and must match exactly.
  d.Racine = rogne(d.Racine);
  d.Lot = rogne(d.Lot);
  d.Destination = rogne(d.Destination);
  d.Qui = rogne(d.Qui);
  return d;
}

Resultat<void> dansLePartage(std::string_view partage, std::string_view chemin) {
  // Both sides are put in canonical form before they are compared; the message below quotes the
  // paths as received.
  const std::string p = canon::Canonique(partage);
  const std::string c = canon::Canonique(chemin);
  // The slash test stops a sibling from passing as a child: for the share "/srv/part",
  // "/srv/part/a" is accepted, but "/srv/partage" has 'a' at index 9 and is refused. The root "/"
  // needs its own case because its only character is already the slash.
  if (c == p || p == "/" || (c.size() > p.size() && c.starts_with(p) && c[p.size()] == '/')) return {};
  return echec(fmt::format("{} n'est pas dans le partage configuré ({})", chemin, partage));
}

// Hands the callback back unchanged; it is the one point where the task registry's progress
// reports meet those of the operations.
taches::Registre::Rapport pont(taches::Registre::Rapport avance) { return avance; }

Resultat<std::string> serveur::racineConfiguree() {
  // The configured root wins; without one, the root of the last recorded analysis is used. The
  // result may still be empty, which callers must test, as apiAnalyser does.
  std::string r = laRacine();
  if (!r.empty()) return r;
  auto a = s.DerniereAnalyseTrace();
  if (!a) return echec("lecture de la dernière analyse", a.error());
  return a->Racine;
}

void serveur::brancherActions() {
  // Each name serves both as the end of the route and as the operation checked against the role's
  // rights, so renaming an entry changes both.
  const std::pair<const char*, void (*)(serveur&, Reponse&, Requete&, demande&)> actions[] = {
      {"analyser", apiAnalyser}, {"lot", apiLot},           {"valider", apiValider},
      {"archiver", apiArchiver}, {"restaurer", apiRestaurer}, {"verifier", apiVerifier},
      {"doublons", apiDoublons}, {"decider", apiDecider},     {"reclasser", apiReclasser},
      {"interrompre", apiInterrompre},
  };
  for (const auto& [nom, h] : actions)
    route(std::string("/api/action/") + nom, kCorpsAction,
          actionPOST(*this, nom, [this, h](Reponse& w, Requete& r, demande& d) { h(*this, w, r, d); }));
  // Registered without the actions' guard, so the page can still poll the task state on a
  // read-only console.
  route("/api/tache", kSansCorps, [this](Reponse& w, Requete& r) { apiTache(*this, w, r); });
}

}  // namespace sorvane::web
