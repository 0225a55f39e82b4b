// The assistant's administrator step with the confirmation of its address by a
// mailed code, the launch that turns the four steps into an installed console,
// the first administrator's account, the first analysis as the registry's task,
// and its resume.
#include <chrono>
#include <cstdlib>

#include "installation/assistant.h"
#include "installation/installation.h"
#include "installation/propositions.h"
#include "installation/verification.h"
#include "pilote/pilote.h"
#include "recherche/recherche.h"
#include "store/store.h"
#include "texte/texte.h"
#include "web/installation.h"

namespace sorvane::web {

namespace {

using OJ = nlohmann::ordered_json;
using Horloge = std::chrono::system_clock;

// The mail states this duration through a separate literal, m.Duree = "30 minutes", so the two
// must change together.
constexpr auto kValiditeCode = std::chrono::minutes(30);
constexpr int kEssaisCode = 5;
constexpr auto kDelaiRenvoi = std::chrono::seconds(30);
// Serves both as the mail's type and as an input of the code's digest: EmpreinteCode and CodeEgal
// must receive the same value or no code would match.
constexpr std::string_view kBut = "verification";
constexpr std::string_view kCodeFaux = "code incorrect ou expiré";
constexpr std::string_view kArchiveFroide = "archive froide";

std::string adresseNormale(std::string_view brut) { return texte::minuscules(texte::rogner(brut)); }

// The launch body.
struct demandeInstallation {
  installation::Admin admin;
  std::string partage, destination;
  std::optional<installation::ChoixCout> cout;
};

// A null body gives an empty request and absent fields keep their defaults, so a missing share or
// destination is left to the later checks, which can name a step. The first malformed field ends
// the reading.
Resultat<demandeInstallation> demandeDe(const nlohmann::json& j) {
  demandeInstallation d;
  if (j.is_null()) return d;
  if (!j.is_object()) return echec("un objet JSON est attendu");
  if (auto it = j.find("admin"); it != j.end()) {
    auto a = installation::adminDe(*it);
    if (!a) return echec("admin : " + a.error().message());
    d.admin = std::move(*a);
  }
  for (auto [cle, champ] : {std::pair{"partage", &d.partage}, std::pair{"destination", &d.destination}}) {
    auto it = j.find(cle);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return echec(std::string("champ \"") + cle + "\" : texte attendu");
    *champ = it->get<std::string>();
  }
  if (auto it = j.find("cout"); it != j.end() && !it->is_null()) {
    auto c = installation::choixCoutDe(*it);
    if (!c) return echec("cout : " + c.error().message());
    d.cout = std::move(*c);
  }
  return d;
}

void refusEtape(Reponse& w, std::string_view message, int etape) {
  envoyerCode(w, 400, OJ{{"erreur", message}, {"etape", etape}});
}

// The price of today's storage as the journal writes it: whole euros in groups of three, no euro sign.
std::string eurosSansSigne(double montant) {
  std::string s = cout::Euros(montant);
  // The ending is removed only if it is there whole, separator included; other text comes back
  // unchanged. The journal then adds its own " €/To/an", so 120 reads "120 €/To/an".
  const std::string fin = std::string(texte::kInsecable) + "€";
  if (s.ends_with(fin)) s.resize(s.size() - fin.size());
  return s;
}

// Marks a launch as running, and clears the mark however the request ends.
struct lancement {
  // Empty until the request has won the mark, so a request refused before that point clears
  // nothing and leaves the other launch's mark in place.
  std::shared_ptr<installationEtat> e;
  ~lancement() {
    if (!e) return;
    std::lock_guard verrou(e->mu);
    e->engage = false;
  }
};

}  // namespace

// ---- Administrator step

Resultat<void> verifierAdmin(serveur& srv, const Requete&, const installation::Admin& a) {
  // A typed address needs confirming only where mail can be sent; with no mail service, or outside
  // installation, the form checks are enough. The Google choice instead needs the identity already
  // held in the installation state.
  if (auto v = a.Verifier(); !v) return v;
  if (a.Google) {
    if (!srv.install || !srv.install->identiteGoogle()) return echec("connexion Google à refaire");
    return {};
  }
  if (!srv.install) return {};
  const std::string email = adresseNormale(a.Email);
  if (!srv.install->adresseConfirmee(email) && srv.courrierDisponible({}))
    return echec("adresse e-mail à confirmer par le code reçu");
  return {};
}

std::pair<std::string, std::optional<Erreur>> confirmerAdresse(serveur& srv, const Requete& r,
                                                               const installation::Admin& a) {
  // The first value is the address's state for the page, the second a refusal. Both can be set, as
  // after a wrong code: "envoye" with an error. Only a failed mail gives an empty state.
  const std::string email = adresseNormale(a.Email);
  if (!srv.install) return {"sans_courrier", std::nullopt};
  installationEtat& e = *srv.install;
  if (e.adresseConfirmee(email)) return {"confirmee", std::nullopt};
  if (!srv.courrierDisponible({})) return {"sans_courrier", std::nullopt};

  const std::string saisi = comptes::NormaliserCode(a.Code);
  const auto maintenant = Horloge::now();
  // Takes no lock: callers pass a copy or hold mu. Comparing the address makes a pending code
  // useless as soon as another address is typed.
  auto vivant = [&](const verificationAdresse& v) {
    return !v.empreinte.empty() && v.email == email && maintenant < v.expire && v.essais < kEssaisCode;
  };
  verificationAdresse copie;
  {
    std::lock_guard verrou(e.mu);
    copie = e.verif;
  }

  // A live code is kept, whatever its age, unless a resend is asked. With a resend, a code sent 10
  // s ago is kept and one sent 45 s ago is replaced. A code typed together with a resend request
  // is not looked at.
  if (saisi.empty() || a.Renvoyer) {
    if (vivant(copie) && (!a.Renvoyer || maintenant - copie.envoi < kDelaiRenvoi)) return {"envoye", std::nullopt};
    // Reached only when a mail is about to leave, so repeats answered by the live code do not use
    // up the quota counted by client address and e-mail.
    if (srv.tentatives->Tenter(comptes::ReglesCode(adresseDe(r), email)).Bloque)
      return {"envoye", Erreur("trop de codes demandés : réessayez dans une heure")};
    const std::string code = comptes::NouveauCode();
    courrier::Message m;
    m.Type = kBut;
    m.A = email;
    m.Code = code;
    m.Duree = "30 minutes";
    // Sent before the state is touched: if sending fails, the previous pending code and its count
    // stay as they were.
    if (!srv.envoyerMessage({}, m)) return {"", Erreur("envoi du code impossible — vérifiez l'adresse")};
    std::lock_guard verrou(e.mu);
    // Only the digest is kept, bound to purpose and address. The new record starts with no try
    // used, and its 30 minutes run from the start of the request, not from the end of sending.
    e.verif = verificationAdresse{email, comptes::EmpreinteCode(kBut, email, code), maintenant + kValiditeCode, 0,
                                  maintenant, ""};
    return {"envoye", std::nullopt};
  }

  // A try is taken from the pending code before the comparison, so that guesses
  // sent together cannot pass its five tries; only the right code clears it.
  std::string empreinte;
  {
    std::lock_guard verrou(e.mu);
    if (vivant(e.verif)) {
      ++e.verif.essais;
      empreinte = e.verif.empreinte;
    }
  }
  if (empreinte.empty()) return {"envoye", Erreur(std::string(kCodeFaux))};
  if (srv.avantComparaison) srv.avantComparaison();
  if (!comptes::CodeEgal(empreinte, kBut, email, saisi)) return {"envoye", Erreur(std::string(kCodeFaux))};
  std::lock_guard verrou(e.mu);
  // Another request may have put a new code in place during the comparison; that one is left
  // alone, yet the address is confirmed either way.
  if (e.verif.empreinte == empreinte) e.verif = verificationAdresse{};
  e.verif.confirmee = email;
  return {"confirmee", std::nullopt};
}

void apiInstCompte(serveur& srv, Reponse& w, Requete& r) {
  auto a = lireInstallation(r, installation::adminDe);
  if (!a) return refuser(w, 400, a.error().message());
  std::optional<Erreur> refus;
  std::optional<std::string> adresse;
  bool ok = true;
  if (auto v = a->Verifier(); !v) {
    refus = v.error();
  } else if (a->Google) {
    if (auto g = verifierAdmin(srv, r, *a); !g) refus = g.error();
  } else {
    auto [etat, e] = confirmerAdresse(srv, r, *a);
    adresse = etat;
    refus = std::move(e);
    // A code still awaited blocks the step without being an error: the first request answers ok
    // false with no "erreur". Without a mail service the state is "sans_courrier" and ok stays
    // true.
    if (etat == "envoye") ok = false;
  }
  if (refus) ok = false;
  OJ j{{"criteres", installation::Criteres(texte::rogner(a->Nom), texte::rogner(a->Email), a->Mdp)}, {"ok", ok}};
  if (refus) j["erreur"] = refus->message();
  if (adresse) j["adresse"] = *adresse;
  envoyer(w, j);
}

// ---- The first administrator

Resultat<comptes::Compte> compteAdmin(serveur& srv, const installation::Admin& a) {
  std::string nom(texte::rogner(a.Nom));
  std::string email, sujet;
  if (a.Google) {
    auto id = srv.install ? srv.install->identiteGoogle() : std::nullopt;
    if (!id) return echec("connexion Google à refaire");
    if (nom.empty()) nom = id->nom;
    email = id->email;
    sujet = id->sujet;
  } else {
    email = a.Email;
  }
  email = adresseNormale(email);
  auto n = srv.s.NbComptes();
  if (!n) return std::unexpected(n.error());
  // An index that already has accounts gets no new one here: its administrator is matched by
  // address, role and either password or Google identity. This also lets a launch be retried when
  // the account was created but a later step failed.
  if (*n > 0) {
    auto c = srv.s.CompteParEmail(email);
    if (!c) return std::unexpected(c.error());
    if (*c && (*c)->Role == "admin") {
      const comptes::Compte& compte = **c;
      const bool repris = a.Google ? (compte.GoogleSub.empty() || compte.GoogleSub == sujet)
                                   : comptes::VerifierOuLeurre(compte.Hash, a.Mdp);
      if (repris) return compte;
    }
    return echec("cet index a déjà des comptes : reprenez celui de l'administrateur");
  }
  std::string hash;
  if (!a.Google) {
    auto h = comptes::Hacher(a.Mdp);
    if (!h) return std::unexpected(h.error());
    hash = std::move(*h);
  }
  // An invalid name is dropped rather than refused; the journal and the caller use the name the
  // store gives back.
  if (!nom.empty() && !comptes::ValiderNom(nom)) nom.clear();
  auto c = srv.s.AjouterCompteEmail(email, nom, "admin", hash, sujet);
  if (!c) return std::unexpected(c.error());
  journaliser(srv, "compte", c->Nom,
              "Compte " + c->Nom + " (" + c->Email + ") créé, rôle " + comptes::LibelleRole(c->Role) +
                  ", à l'installation · " + (a.Google ? "Google" : "mot de passe") + ".");
  return c;
}

// ---- The first analysis

namespace {

// The files the qualification will take: those inventoried or extracted.
std::int64_t aQualifier(const store::Store& s) {
  auto n = s.NbAQualifier();
  return n ? *n : 0;
}

// The analysis, the qualification and the search rebuild, on the task's thread.
Resultat<std::string> corpsPremiereAnalyse(std::stop_token contexte, const taches::Registre::Rapport& avance,
                                           const store::Store& s, const std::shared_ptr<installationEtat>& etat,
                                           const std::string& racine, const std::string& destination,
                                           const rules::Politique& politique) {
  // Runs on each way out, error and interruption included, so the phase does not remain "analyse"
  // once the body has ended.
  struct fin {
    std::shared_ptr<installationEtat> e;
    ~fin() {
      if (e) e->poser("fini");
    }
  } phaseFinie{etat};

  const auto rapporteur = pont(avance);
  pilote::OptionsAnalyse o;
  o.Racine = racine;
  if (!destination.empty()) o.Exclus.push_back(destination);
  pilote::FinAnalyse analyse = pilote::Analyser(contexte, s, rapporteur, o);
  const std::string resume = analyse.resultat.String();
  // The error comes before the stop here, the reverse of the order after the qualification: an
  // analysis that failed is a failure even if an interruption was asked.
  if (!analyse.erreur) return std::unexpected(analyse.erreur.error());
  if (contexte.stop_requested()) return resume;

  // Counted after the analysis, which brings in the files, and before the qualification; each
  // progress report then gets this fixed total in place of its own.
  const std::int64_t total = aQualifier(s);
  pilote::OptionsQualification q;
  if (const char* cle = std::getenv("SORVANE_DOV_CLE")) q.Cle = cle;
  q.Politique = politique;
  q.Groupe = 500;
  pilote::FinQualification qualif = pilote::Qualifier(
      contexte, s,
      [&rapporteur, total](const taches::Avancement& a) {
        taches::Avancement b = a;
        b.Total = total;
        if (rapporteur) rapporteur(b);
      },
      q);
  // Stopped, the qualification reports the search update it gave up as a failure:
  // the interrupted task keeps the analysis summary as its result.
  if (contexte.stop_requested()) return resume;
  if (!qualif.erreur) return std::unexpected(qualif.erreur.error());
  const std::string combine = resume + " — " + qualif.resultat.String();

  // A failed freshness check is treated as out of date, so doubt leads to a rebuild.
  auto ajour = recherche::AJour(s);
  if (!ajour || !*ajour) {
    const std::int64_t octets = analyse.resultat.Octets;
    auto fait = recherche::Reindexer(contexte, s, [&rapporteur, octets](std::string_view, std::int64_t n, std::int64_t t) {
      taches::Avancement a;
      a.Phase = "Recherche";
      a.Fait = n;
      a.Total = t;
      a.Octets = octets;
      if (rapporteur) rapporteur(a);
    });
    if (!fait) return std::unexpected(fait.error());
  }
  return combine;
}

}  // namespace

Resultat<taches::Tache> premiereAnalyse(serveur& srv, const std::string& racine, const std::string& compte) {
  // The task outlives the request, so it captures copies and the shared installation state, not
  // srv. The store alone goes by pointer and must outlive the task.
  const store::Store* s = &srv.s;
  std::shared_ptr<installationEtat> etat = srv.install;
  const std::string destination = srv.laDestination();
  const rules::Politique politique = srv.politique;
  auto t = srv.taches->Lancer(
      "Première analyse", compte,
      [s, etat, racine, destination, politique](std::stop_token contexte,
                                               const taches::Registre::Rapport& avance) -> Resultat<std::string> {
        return corpsPremiereAnalyse(contexte, avance, *s, etat, racine, destination, politique);
      });
  if (!t) return std::unexpected(t.error());
  if (etat) {
    std::lock_guard verrou(etat->mu);
    etat->tache = t->ID;
  }
  return t;
}

// ---- Launch

void apiInstLancer(serveur& srv, Reponse& w, Requete& r) {
  auto d = lireInstallation(r, demandeDe);
  if (!d) return refuser(w, 400, d.error().message());
  installation::Admin& admin = d->admin;
  admin.Nom = std::string(texte::rogner(admin.Nom));
  installationEtat& e = *srv.install;

  // A check that fails while another launch runs, or once one has gone through,
  // may see that launch's half-made state (its account, its destination): the
  // answer is then that the installation is already launched.
  auto refus = [&](std::string_view message, int etape) {
    bool lancee;
    {
      std::lock_guard verrou(e.mu);
      lancee = e.engage || e.phase != "assistant";
    }
    if (lancee) return envoyerCode(w, 409, OJ{{"erreur", "installation déjà lancée"}});
    refusEtape(w, message, etape);
  };
  if (auto v = verifierAdmin(srv, r, admin); !v) return refus(v.error().message(), 1);
  const installation::Partage partage = installation::TesterPartage(d->partage);
  if (!partage.OK) return refus("partage : " + partage.Erreur, 2);
  const installation::Destination dest = installation::TesterDestination(d->destination, partage.Chemin);
  if (!dest.OK) return refus("destination : " + dest.Erreur, 3);
  std::optional<cout::Politique> politique;
  if (d->cout) {
    auto p = d->cout->Politique();
    if (!p) return refus(p.error().message(), 4);
    politique = std::move(*p);
  }
  // On the same volume a policy is built even without a cost answer, because MemeDisque has to be
  // recorded. Only a separate volume with no cost leaves politique empty.
  if (dest.MemeVolume) {
    if (!politique) {
      politique = cout::Politique{};
      politique->ArchiveNom = kArchiveFroide;
    }
    politique->MemeDisque = true;
  }

  lancement marque;
  {
    // Test and set happen under one lock, so of two launches arriving together one gets the mark.
    // Once it is cleared, the phase, no longer "assistant", keeps refusing; after a failure before
    // that change, a retry is accepted.
    std::lock_guard verrou(e.mu);
    if (!e.engage && e.phase == "assistant") {
      e.engage = true;
      marque.e = srv.install;
    }
  }
  if (!marque.e) return envoyerCode(w, 409, OJ{{"erreur", "installation déjà lancée"}});

  auto compte = compteAdmin(srv, admin);
  // From here the request holds the mark itself, so refus would answer 409 to its own failure;
  // refusEtape gives the step.
  if (!compte) return refusEtape(w, compte.error().message(), 1);
  if (auto p = installation::PrepareDestination(dest.Chemin); !p)
    return refusEtape(w, "destination : " + installation::Raison(p.error()), 3);

  auto ecrit = installation::Ecrire(e.rep, partage.Chemin, dest.Chemin, e.adresse, compte->Nom,
                                    politique ? &*politique : nullptr);
  if (ecrit.erreur) return (void)erreur(w, &*ecrit.erreur);

  model::EntreeJournal j;
  j.Quoi = "installation";
  j.Qui = compte->Nom;
  j.Detail = (politique ? politique->ActuelNom + ", " + eurosSansSigne(politique->ActuelToAn) + " €/To/an"
                        : std::string("coût du stockage non renseigné")) +
             " · configuration " + e.rep;
  j.Avant = partage.Chemin;
  j.Apres = dest.Chemin;
  (void)srv.s.Journaliser(j);

  cout::Politique enVigueur;
  if (politique) {
    enVigueur = *politique;
  } else {
    enVigueur.ArchiveNom = kArchiveFroide;
  }
  // Has to precede premiereAnalyse, which reads the destination and the policy back from srv.
  srv.changer(enVigueur, partage.Chemin, dest.Chemin);

  auto jeton = srv.sessions->Ouvrir(*compte, false);
  if (erreur(w, jeton)) return;
  (void)srv.s.NoterConnexion(compte->ID);
  poserCookie(w, cookie(r, "sorvane_session", *jeton, dureeCookie(false)));

  {
    // Set before the task starts: set afterwards, "analyse" could overwrite the "fini" of a task
    // that ended quickly, and the phase would stay stuck.
    std::lock_guard verrou(e.mu);
    e.racine = partage.Chemin;
    e.phase = "analyse";
  }
  auto t = premiereAnalyse(srv, partage.Chemin, compte->Nom);
  if (!t) {
    // The installation itself stands: racine is kept, so the analysis can be started later through
    // apiInstReprendre.
    e.poser("fini");
    return envoyerCode(w, 409, OJ{{"erreur", t.error().message()}});
  }
  // Built by hand because the session cookie is only now being set by this answer and is not in
  // the request.
  const lecteur l{"compte", compte->Nom, compte->ID, compte->Role, srv.vuePour(compte->Role)};
  envoyer(w, OJ{{"tache", taches::VersJson(*t)}, {"moi", srv.moi(r, l)}});
}

// ---- Resume

void apiInstReprendre(serveur& srv, Reponse& w, Requete& r) {
  const lecteur l = srv.lecteurDe(r);
  if (l.mode != "compte" || l.role != "admin" || l.compte.empty() || srv.lecture || !srv.install)
    return envoyerCode(w, 403, OJ{{"erreur", "réservé à l'administrateur, après l'installation"}});
  installationEtat& e = *srv.install;
  std::string racine;
  {
    std::lock_guard verrou(e.mu);
    // Phase and root are read together under the lock; an unlaunched assistant or an empty root
    // leaves racine empty, which gives the 409 below.
    if (e.phase != "assistant" && !e.racine.empty()) {
      e.phase = "analyse";
      racine = e.racine;
    }
  }
  if (racine.empty()) return envoyerCode(w, 409, OJ{{"erreur", "aucune première analyse à reprendre"}});
  auto t = premiereAnalyse(srv, racine, l.compte);
  if (!t) {
    e.poser("fini");
    return envoyerCode(w, 409, OJ{{"erreur", t.error().message()}});
  }
  envoyer(w, OJ{{"tache", taches::VersJson(*t)}});
}

}  // namespace sorvane::web
