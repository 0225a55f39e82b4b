#include "archive/lots.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <system_error>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "archive/chemins.h"
#include "archive/deplacement.h"
#include "archive/equipe.h"
#include "archive/manifeste.h"
#include "archive/operations.h"
#include "archive/reprise.h"
#include "lecture/lecture.h"
#include "plateforme/bail.h"
#include "plateforme/dessous.h"
#include "plateforme/fichier.h"
#include "protection/protection.h"

namespace sorvane::archive {

namespace {

const char* const kNonValide = "ce lot n'a pas été validé : rien ne se déplace";
const char* const kSansDestination = "aucune destination d'archive";
const char* const kIndexDeTest = "index de test : aucun fichier n'est déplacé";
const char* const kPasDeTest = "simulation refusée : l'index n'est pas une copie de test";
const char* const kEcarte = "Modifié pendant l'archivage : l'archivage de ce fichier a été annulé, il attend une décision.";
const char* const kEcarteOccupe =
    "Fichier en cours d'utilisation : il reste à sa place, son archivage a été annulé, il attend une décision.";

bool arrete(const OptionsArchivage& o) { return o.Contexte.stop_possible() && o.Contexte.stop_requested(); }

void refuser(BilanArchivage& b, std::string message) {
  ++b.Refuses;
  b.Messages.push_back(std::move(message));
}

void compter(BilanArchivage& b, const model::Fichier& f) {
  ++b.Deplaces;
  b.Octets += f.Taille;
}

// The checks of the lot and its destination shared by archiving and its simulation.
std::optional<Erreur> verifierDestination(const OptionsArchivage& o) {
  if (auto r = VerifierPerimetre(o.Racine, o.Destination); !r) return r.error();
  if (auto p = ProblemeChemin(o.Destination); !p.empty()) return Erreur("destination d'archive inutilisable : " + p);
  // Made protected with its lot, it may have been opened to others since: links could then be planted inside.
  if (auto r = protection::VerifierExistant(o.Destination); !r)
    return Erreur::enveloppe("destination d'archive inutilisable", r.error());
  return std::nullopt;
}

std::string texteDe(const Erreur& e) { return e.message(); }

}  // namespace

bool indexDeTest(const Journaliseur& j) {
  auto* s = dynamic_cast<const SondeTest*>(&j);
  return s && s->EstTest();
}

std::string jetonDe(Suivi* suivi, std::int64_t fichier, const std::string& chemin, int fd) {
  if (!suivi) return "";
  if (auto j = fd >= 0 ? suivi->LireJetonDe(fd, chemin) : suivi->LireJeton(chemin); j && !j->empty()) return *j;
  return suivi->Connu(fichier).Jeton;
}

void noterAvis(const Journaliseur& j, const std::vector<std::string>& avis, std::int64_t fichier, std::int64_t lot,
               const std::string& qui, const std::string& avant, const std::string& apres, const std::string& quoi) {
  for (const auto& a : avis) {
    model::EntreeJournal e;
    e.Quoi = quoi;
    e.FichierID = fichier;
    e.LotID = lot;
    e.Qui = qui;
    e.Detail = a;
    e.Avant = avant;
    e.Apres = apres;
    (void)j.Journaliser(e);
  }
}

bool revenuIntact(const model::Fichier& f, const std::string& chemin) {
  if (f.Empreinte.empty() || !present(chemin)) return false;
  auto h = empreinte(chemin);
  return h && *h == f.Empreinte;
}

bool Change(const model::Fichier& f) {
  if (f.Modifie == 0) return false;
  auto m = plateforme::Statx(AT_FDCWD, f.Chemin);
  if (!m) return false;
  if (m->taille != f.Taille) return true;
  return m->modifie.sec != f.Modifie;
}

Verification Verifier(bool rehacher, const model::Fichier& f, const OptionsArchivage& o, plateforme::Dossiers* dossiers) {
  auto chemin = cheminArchive(o, f);
  if (!chemin) return {1, texteDe(chemin.error())};
  auto manque = [&]() -> Verification {
    if (revenuIntact(f, f.Chemin)) return {4, "revenu à sa place d'origine, intact"};
    return {1, "introuvable à " + *chemin};
  };
  auto taille = [&](std::int64_t t) -> std::optional<Verification> {
    if (f.Taille > 0 && t != f.Taille) return Verification{2, fmt::format("taille {} au lieu de {}", t, f.Taille)};
    if (f.Empreinte.empty()) return Verification{3, "aucune empreinte enregistrée au moment de l'archivage"};
    return std::nullopt;
  };
  // The copy opened once, its size read on the open file and its content
  // hashed from it; a link or a special file there is looked at by name.
  if (rehacher) {
    auto d = dossiers ? lecture::Ouvrir(*chemin, "/", *dossiers) : lecture::Ouvrir(*chemin, "/");
    if (!d && d.error().numeroSysteme() == ENOENT) return manque();
    if (d) {
      struct stat st {};
      if (::fstat(d->fd(), &st) != 0) return {1, "illisible : stat " + *chemin + " : " + texteSysteme(errno)};
      if (auto v = taille(static_cast<std::int64_t>(st.st_size))) return *v;
      auto h = empreinteDe(d->fd(), static_cast<std::int64_t>(st.st_size), *chemin);
      if (!h) return {1, "illisible : " + h.error().message()};
      if (*h != f.Empreinte) return {2, "le contenu a changé depuis le dépôt"};
      return {0, ""};
    }
  }
  struct stat st {};
  if (::stat(chemin->c_str(), &st) != 0) return manque();
  if (auto v = taille(static_cast<std::int64_t>(st.st_size))) return *v;
  if (rehacher) {
    auto h = empreinte(*chemin);
    if (!h) return {1, "illisible : " + h.error().message()};
    if (*h != f.Empreinte) return {2, "le contenu a changé depuis le dépôt"};
  }
  return {0, ""};
}

Clotures::Clotures() = default;

Clotures::~Clotures() { (void)finir(); }

void Clotures::executer(Travail& t) {
  Travail travail = std::exchange(t, nullptr);
  if (!travail) return;
  std::optional<Erreur> e;
  BilanArchivage faits;
  try {
    e = travail(faits);
  } catch (const std::exception& x) {
    e = Erreur(std::string("erreur interne pendant l'enregistrement des déplacements : ") + x.what());
  } catch (...) {
    e = Erreur("erreur interne pendant l'enregistrement des déplacements");
  }
  std::lock_guard l(m_);
  bilan_.Deplaces += faits.Deplaces;
  bilan_.Octets += faits.Octets;
  if (e && !erreur_) erreur_ = std::move(e);
}

std::optional<Erreur> Clotures::erreur() const {
  std::lock_guard l(m_);
  return erreur_;
}

BilanArchivage Clotures::bilan() const {
  std::lock_guard l(m_);
  return bilan_;
}

void Clotures::laisser(Travail travail) {
  if (enAttente_) lancer();
  enAttente_ = std::move(travail);
}

void Clotures::lancer() {
  // With nothing left, the records under way go on: a page of several groups
  // waits for them only where it has records of its own to start.
  if (!enAttente_) return;
  attendre();
  auto travail = std::make_shared<Travail>(std::exchange(enAttente_, nullptr));
  try {
    enCours_ = std::jthread([this, travail] { executer(*travail); });
  } catch (const std::system_error&) {
    executer(*travail);  // no thread to be had: closed here, now
  }
}

void Clotures::attendre() {
  if (enCours_.joinable()) enCours_.join();
}

std::optional<Erreur> Clotures::finir() {
  attendre();
  executer(enAttente_);
  return erreur();
}

namespace {

// A group of copies is made durable together. Each copy keeps its source open
// under a read lease until the original is erased, and three descriptors (the
// source, the target's folder and the copy): a group holds at most as many
// copies as there are leases, and takes at most half of the process's limit
// of open files, less what the team's posts keep open. It is also closed once
// it holds enough bytes, or has lasted long enough, for the leases to be let
// go soon (well within the system's lease-break time, though a break lets go
// at once anyway).
constexpr std::int64_t kOctetsParGroupe = std::int64_t{256} << 20;
constexpr auto kDureeGroupe = std::chrono::seconds(5);
// Renames keep no lease: their group is bounded by the page and by the time alone.
constexpr std::size_t kRenommagesParGroupe = 1000;
// A group is prepared in waves of at most this many files per thread.
constexpr std::size_t kParFil = 32;

std::size_t copiesParGroupe(std::size_t postes) {
  struct rlimit rl {};
  std::uint64_t limite = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    limite = rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : rl.rlim_cur;
  const std::uint64_t gardes = static_cast<std::uint64_t>(postes) * kDescripteursParPoste;
  const std::uint64_t moitie = limite / 2 > gardes ? limite / 2 - gardes : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(moitie / 3, 1, std::min<std::uint64_t>(plateforme::kBauxMax, kRenommagesParGroupe)));
}

// One file of an archiving or restoring run, from its checks to its record.
struct Mouvement {
  const model::Fichier* f = nullptr;
  model::Fichier retour;              // restoring: the record as it comes back (its place, its folder)
  std::string de, cible, securite;    // from, to; the original's rights (archiving)
  model::Intention i;
  bool aDeplacer = false;             // passed the checks: an intent is due
  bool occupee = false;               // restoring: the file is already back in place
  std::optional<std::string> refus;   // the message of a file left in place
  bool archiveModifiee = false;       // restoring: refused for a copy changed since it was stored, to journal
  std::vector<std::string> avis, remarques;
  std::optional<Preparation> prep;
  std::optional<Erreur> erreur;       // the move failed: settled at once
  std::string hash;
  bool fait = false;                  // in place, to be recorded
  bool compte = false;                // counted as moved
};

// What the records of a finished archiving need, copied from its move: they
// may run once the page is over.
struct Releve {
  model::Fichier f;
  std::string cible, hash, securite;
  std::int64_t intention = 0;
  std::vector<std::string> avis;
};

// The records of a page's archivings, in the order the crash guarantees
// need: the folders their erasures and renames changed flushed, their stubs
// left, every manifest line on disk, then their intents closed together and
// their notices journaled. What they finish is counted in `bilan`; gives the
// failure that stopped them.
std::optional<Erreur> consignerArchivages(const Journaliseur& j, Env& env, Manifeste& manifeste,
                                          const std::vector<std::string>& dossiers,
                                          const std::vector<Releve>& releves, const model::Lot& lot,
                                          const std::string& qui, bool marqueur, BilanArchivage& bilan) {
  synchroniserDossiers(dossiers, env);
  std::vector<Manifeste::Ligne> lignes;
  std::vector<Journaliseur::FinArchivage> fins;
  for (const Releve& r : releves) {
    if (marqueur) ecrireMarqueur(r.cible, lot.Nom, r.securite, r.f);
    lignes.push_back({r.cible, r.hash, &r.f});
    fins.push_back({r.intention, r.f.ID, r.hash});
  }
  if (auto r = manifeste.ajouterGroupe(lignes, lot.Nom, qui); !r) return Erreur::enveloppe("manifeste d'archive", r.error());
  std::size_t faits = 0;
  auto r = j.TerminerArchivages(fins, faits);
  for (std::size_t n = 0; n < faits && n < releves.size(); ++n) {
    const Releve& c = releves[n];
    noterAvis(j, c.avis, c.f.ID, lot.ID, qui, c.f.Chemin, c.cible, "proprietaire_non_repris");
    ++bilan.Deplaces;
    bilan.Octets += c.f.Taille;
  }
  if (!r && faits < releves.size()) return Erreur::enveloppe("fin de l'archivage de " + releves[faits].f.Chemin, r.error());
  return std::nullopt;
}

// What the records of a finished restoring need: the file's record as it is
// back (its place, its lot), its intent, its size and its notices.
struct ReleveRetour {
  model::Fichier f;
  model::Intention i;
  std::int64_t taille = 0;
  std::vector<std::string> avis;
};

// The records of a page's restorings: the folders flushed first, then each
// own stub removed and every returns line on disk (a line that cannot be
// written is journaled, the file being back all the same), then the intents
// closed together and their notices journaled. Counts in `bilan` what they
// finish; gives the failure that stopped them.
std::optional<Erreur> consignerRestitutions(const Journaliseur& j, Env& env, Retours& retours,
                                            const std::vector<std::string>& dossiers,
                                            const std::vector<ReleveRetour>& releves, const std::string& qui,
                                            BilanArchivage& bilan) {
  synchroniserDossiers(dossiers, env);
  auto nonNote = [&](const ReleveRetour& r, const Erreur& e) {
    model::EntreeJournal ej;
    ej.Quoi = "retour_non_note";
    ej.FichierID = r.i.FichierID;
    ej.LotID = r.i.LotID;
    ej.Qui = r.i.Qui;
    ej.Detail = "fichier rendu, mais le journal des retours de l'archive n'a pas pu être écrit : " + e.message();
    ej.Avant = r.i.De;
    ej.Apres = r.i.Vers;
    (void)j.Journaliser(ej);
  };
  std::vector<const ReleveRetour*> notes;
  std::vector<Journaliseur::FinRestitution> fins;
  for (const ReleveRetour& r : releves) {
    retirerMarqueur(r.i.Vers, r.i.FichierID);
    if (!retours.Destination.empty()) {
      if (auto e = retours.ecrire(r.i.De, qui, r.f); !e) nonNote(r, e.error());
      else notes.push_back(&r);
    }
    fins.push_back({r.i.ID, r.i.FichierID});
  }
  if (!notes.empty())
    if (auto e = retours.synchroniser(); !e)
      for (const ReleveRetour* r : notes) nonNote(*r, e.error());
  std::size_t faits = 0;
  auto r = j.TerminerRestitutions(fins, faits);
  for (std::size_t n = 0; n < faits && n < releves.size(); ++n) {
    const ReleveRetour& c = releves[n];
    noterAvis(j, c.avis, c.i.FichierID, c.i.LotID, qui, c.i.De, c.i.Vers, "proprietaire_non_repris");
    ++bilan.Deplaces;
    bilan.Octets += c.taille;
  }
  if (!r && faits < releves.size()) return Erreur::enveloppe("fin de la restitution de " + releves[faits].i.Vers, r.error());
  return std::nullopt;
}

// Runs a page's records: left to the run's closes when it keeps them, to run
// beside the next page; else here, now, their counts added to `b` and their
// failure stopping the run unless it stopped already.
void consigner(Clotures* clotures, Clotures::Travail travail, BilanArchivage& b, std::optional<Erreur>& arret) {
  if (clotures) {
    clotures->laisser(std::move(travail));
    return;
  }
  BilanArchivage faits;
  if (auto e = travail(faits); e && !arret) arret = std::move(e);
  b.Deplaces += faits.Deplaces;
  b.Octets += faits.Octets;
}

// Gives each chosen move its partial copy's token, drawn together.
void donnerJetons(std::vector<Mouvement>& mv, const std::vector<std::size_t>& choisis,
                  std::vector<model::Intention>& intentions) {
  auto jetons = jetonsAuHasard(choisis.size());
  for (std::size_t n = 0; n < choisis.size(); ++n) mv[choisis[n]].i.Partiel = intentions[n].Partiel = jetons[n];
}

// Records the intents of the chosen moves (all passed their checks) in one
// transaction. Those recorded get their ids and wait in `ouvertes`; the others
// are never touched (no intent, no message). Gives the failure, if any.
std::optional<Erreur> enregistrerIntentions(const Journaliseur& j, std::vector<Mouvement>& mv,
                                            const std::vector<std::size_t>& choisis,
                                            const std::vector<model::Intention>& intentions,
                                            std::deque<std::size_t>& ouvertes) {
  auto ids = j.OuvrirIntentions(intentions);
  const std::size_t recus = ids ? ids->size() : 0;
  for (std::size_t n = 0; n < choisis.size(); ++n) {
    Mouvement& m = mv[choisis[n]];
    m.aDeplacer = n < recus;
    if (n < recus) {
      m.i.ID = (*ids)[n];
      ouvertes.push_back(choisis[n]);
    }
  }
  if (!ids) return Erreur::enveloppe("journal", ids.error());
  return std::nullopt;
}

// Fills one group from the moves whose intents wait in `ouvertes`, within the
// group's bounds (copies, renames, bytes, time), in waves that the team's
// threads prepare together. `avant` runs on the caller's thread as a move
// joins a wave and may settle it there (false); `preparerUn` gives its
// preparation on a team thread. Cancellation is polled before each file: a
// move not begun when it comes stays untouched in `ouvertes`, the moves
// already begun finish with their group.
template <class Arrete, class Avant, class Preparer>
std::vector<std::size_t> formerGroupe(std::vector<Mouvement>& mv, std::deque<std::size_t>& ouvertes, Equipe& equipe,
                                      const std::stop_token& contexte, Arrete arrete, Avant avant,
                                      Preparer preparerUn) {
  std::vector<std::size_t> groupe;
  std::size_t nCopies = 0, nRenommes = 0;
  const std::size_t maxCopies = copiesParGroupe(equipe.taille());
  std::int64_t octets = 0;
  const auto debut = std::chrono::steady_clock::now();
  while (!ouvertes.empty() && !arrete() && nCopies < maxCopies && nRenommes < kRenommagesParGroupe &&
         octets < kOctetsParGroupe && std::chrono::steady_clock::now() - debut < kDureeGroupe) {
    // No more files than the group may still take, whichever road each takes;
    // the bytes are counted at their recorded sizes.
    const std::size_t place =
        std::min({maxCopies - nCopies, kRenommagesParGroupe - nRenommes, equipe.taille() * kParFil});
    std::vector<std::size_t> vague;
    std::int64_t prevu = octets;
    while (!ouvertes.empty() && vague.size() < place && prevu < kOctetsParGroupe && !arrete()) {
      const std::size_t k = ouvertes.front();
      ouvertes.pop_front();
      if (!avant(k, mv[k])) continue;
      vague.push_back(k);
      prevu += std::max<std::int64_t>(mv[k].f->Taille, 0);
    }
    std::vector<std::optional<Resultat<Preparation>>> prets(vague.size());
    auto pannes = equipe.executer(vague.size(), [&](std::size_t n, Equipe::Poste& poste) {
      if (contexte.stop_requested()) return;  // not begun: stays untouched
      prets[n].emplace(preparerUn(vague[n], mv[vague[n]], poste));
    });
    for (auto& [n, e] : pannes) prets[n].emplace(std::unexpected(std::move(e)));
    for (std::size_t n = vague.size(); n-- > 0;)
      if (!prets[n]) ouvertes.push_front(vague[n]);
    for (std::size_t n = 0; n < vague.size(); ++n) {
      if (!prets[n]) continue;
      Mouvement& m = mv[vague[n]];
      groupe.push_back(vague[n]);
      if (!*prets[n]) { m.erreur = prets[n]->error(); continue; }
      m.prep.emplace(std::move(**prets[n]));
      if (m.prep->renomme || m.prep->fini) ++nRenommes;
      else { ++nCopies; octets += m.prep->octets(); }
    }
  }
  return groupe;
}

// Closes the intents of the files recorded but never touched: nothing moved.
template <class Stopper>
void abandonnerIntouchees(const Journaliseur& j, std::vector<Mouvement>& mv, const std::deque<std::size_t>& ouvertes,
                          Stopper stopper) {
  for (std::size_t k : ouvertes) {
    mv[k].aDeplacer = false;
    if (auto r = j.AbandonnerIntention(mv[k].i.ID, "rien n'avait bougé"); !r) stopper(Erreur::enveloppe("journal", r.error()));
  }
}

bool memeVolume(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev;
}

// The prepared moves of a group finished: the copies made durable together
// (one flush of their volume for several, the copy's own flush for one), their
// hashes noted on their intents in one transaction, laid into place, their
// folders flushed, and only then each original checked and erased. The
// laying and the erasures are spread over the team's threads; the flushes
// and the index records stay with the caller, between them. A move that
// fails keeps its error; a finished one its hash. The folders that the
// erasures and renames changed are added to `dossiers`, to be flushed before
// the intents are closed.
void finirGroupe(const std::vector<Mouvement*>& groupe, const Journaliseur& j, Env& env, Equipe& equipe,
                 std::vector<std::string>& dossiers) {
  std::vector<Mouvement*> copies;
  for (auto* m : groupe)
    if (m->prep && !m->prep->renomme && !m->prep->fini) copies.push_back(m);
  if (copies.size() == 1) {
    Preparation& p = *copies.front()->prep;
    if (auto r = env.Synchroniser(p.copieFd()); !r)
      copies.front()->erreur = abandonner(p, Erreur::enveloppe("fsync " + p.partiel, r.error()));
  } else if (copies.size() > 1) {
    std::map<dev_t, std::vector<Mouvement*>> parVolume;
    for (auto* m : copies) {
      struct stat st {};
      if (::fstat(m->prep->copieFd(), &st) == 0) parVolume[st.st_dev].push_back(m);
      else m->erreur = abandonner(*m->prep, Erreur::systeme(errno, "stat " + m->prep->partiel + " : " + texteSysteme(errno)));
    }
    for (auto& [volume, liste] : parVolume)
      if (auto r = env.SynchroniserVolume(liste.front()->prep->copieFd()); !r)
        for (auto* m : liste) m->erreur = abandonner(*m->prep, Erreur::enveloppe("syncfs " + m->cible, r.error()));
  }
  std::vector<std::pair<std::int64_t, std::string>> hashes;
  for (auto* m : copies)
    if (!m->erreur) hashes.emplace_back(m->i.ID, m->prep->hash);
  if (!hashes.empty()) {
    std::size_t notes = 0;
    if (auto r = j.NoterCopies(hashes, notes); !r)
      for (auto* m : copies)
        if (!m->erreur) m->erreur = abandonner(*m->prep, r.error());
  }
  std::vector<Mouvement*> aPoser;
  for (auto* m : copies)
    if (!m->erreur) aPoser.push_back(m);
  for (auto& [n, e] : equipe.executer(aPoser.size(), [&](std::size_t n, Equipe::Poste&) {
         if (auto r = poser(*aPoser[n]->prep); !r) aPoser[n]->erreur = r.error();
       }))
    aPoser[n]->erreur = abandonner(*aPoser[n]->prep, e);
  std::vector<std::string> cibles;
  for (auto* m : aPoser)
    if (!m->erreur) cibles.push_back(m->prep->dossierCible);
  synchroniserDossiers(cibles, env);
  struct Fin {
    Mouvement* m;
    bool copie;
    std::string dossierSource, dossierCible;
  };
  std::vector<Fin> fins;
  for (auto* m : groupe)
    if (m->prep && !m->erreur)
      fins.push_back({m, !m->prep->renomme && !m->prep->fini, m->prep->dossierSource, m->prep->dossierCible});
  for (auto& [n, e] : equipe.executer(fins.size(), [&](std::size_t n, Equipe::Poste&) {
         Mouvement& m = *fins[n].m;
         auto h = achever(*m.prep, false);
         m.prep.reset();
         if (!h) { m.erreur = h.error(); return; }
         m.hash = *h;
         m.fait = true;
       })) {
    fins[n].m->fait = false;
    fins[n].m->erreur = e;
  }
  for (const auto& f : fins) {
    if (!f.m->fait) continue;
    if (!f.copie) dossiers.push_back(f.dossierCible);
    dossiers.push_back(f.dossierSource);
  }
  for (auto* m : groupe) m->prep.reset();
}

}  // namespace

BilanArchivage Archiver(const std::vector<model::Fichier>& fichiers, const Journaliseur& j, const model::Lot& lot,
                        const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (!o.Blanc) {
    if (lot.Valide == 0) { erreur = Erreur(kNonValide); return b; }
    if (o.Destination.empty()) { erreur = Erreur(kSansDestination); return b; }
    if (indexDeTest(j)) { erreur = Erreur(kIndexDeTest); return b; }
  }
  if (auto e = verifierDestination(o)) { erreur = *e; return b; }
  Env& env = envDe(o.Env);
  std::unique_ptr<Manifeste> manifeste;
  if (!o.Blanc) {
    auto m = ouvrirManifeste(o.Destination, lot.Nom, env);
    if (!m) { erreur = Erreur::enveloppe("manifeste d'archive", m.error()); return b; }
    manifeste = std::move(*m);
  }

  // The erased originals' last closes: the run's, which go on beside its next
  // pages, else this page's own, waited for before it returns.
  std::optional<FermeturesDifferees> propres;
  if (!o.Fermetures) propres.emplace();
  FermeturesDifferees& fermetures = o.Fermetures ? *o.Fermetures : *propres;
  Equipe equipe(filsVoulus(o.Paralleles));  // the threads of the per-file work
  // The checks that touch nothing, file by file.
  std::vector<Mouvement> mv(fichiers.size());
  std::size_t vus = 0;  // the files reached before a stop
  for (std::size_t k = 0; k < fichiers.size(); ++k) {
    const auto& f = fichiers[k];
    Mouvement& m = mv[k];
    m.f = &f;
    if (f.Sensible) { m.refus = f.Chemin + " : données personnelles, non déplacé"; continue; }
    auto cible = cheminArchive(o, f);
    if (!cible) { m.refus = texteDe(cible.error()); continue; }
    m.cible = *cible;
    if (o.Blanc) { m.compte = true; continue; }
    m.aDeplacer = true;
  }

  // The moves done but not yet recorded, and the folders their erasures and renames changed.
  std::vector<std::size_t> aEnregistrer;
  std::vector<std::string> dossiers;
  std::optional<Erreur> arret;
  auto stopper = [&](Erreur e) {
    if (!arret) arret = std::move(e);
  };

  // The manifest lines and the index records of the moves done: the folders
  // flushed first, then every line on disk, then the intents closed together.
  auto enregistrer = [&]() {
    if (aEnregistrer.empty()) return;
    std::vector<Releve> releves;
    for (std::size_t k : std::exchange(aEnregistrer, {})) {
      Mouvement& m = mv[k];
      releves.push_back({*m.f, m.cible, m.hash, m.securite, m.i.ID, std::move(m.avis)});
    }
    auto travail = [&j, &env, manifeste = std::shared_ptr<Manifeste>(std::move(manifeste)),
                    dossiers = std::exchange(dossiers, {}), releves = std::move(releves), lot, qui = o.Qui,
                    marqueur = o.Marqueur](BilanArchivage& bilan) {
      auto e = consignerArchivages(j, env, *manifeste, dossiers, releves, lot, qui, marqueur, bilan);
      (void)manifeste->fermer();
      return e;
    };
    consigner(o.Clotures, std::move(travail), b, arret);
  };

  // A failed move settled at once, as a resume would.
  auto regler = [&](Mouvement& m) {
    const Erreur& e = *m.erreur;
    // The previous page's records write the same manifest: over first.
    if (o.Clotures) o.Clotures->attendre();
    auto issue = reprendreUne(j, *m.f, nullptr, m.i, o.Env);
    if (issue.erreur) { stopper(*issue.erreur); return; }
    if (issue.texte == "archivé") { m.compte = true; return; }
    const bool occupe = e.est(Genre::en_cours_utilisation);
    if (occupe || e.est(Genre::modifie_pendant_archivage))
      if (auto r = j.Ecarter(m.f->ID, occupe ? kEcarteOccupe : kEcarte, false); !r) {
        stopper(Erreur::enveloppe("mise à l'écart de " + m.f->Chemin, r.error()));
        return;
      }
    m.refus = m.f->Chemin + " : " + e.message();
    model::EntreeJournal ej;
    ej.Quoi = "archivage_echec";
    ej.FichierID = m.f->ID;
    ej.LotID = lot.ID;
    ej.Detail = e.message();
    ej.Avant = m.f->Chemin;
    ej.Apres = m.cible;
    (void)j.Journaliser(ej);
  };

  // One group: every file prepared (renamed, or copied beside its target),
  // then finished together; each failure settled at once.
  auto traiterGroupe = [&](const std::vector<std::size_t>& groupe) {
    std::vector<Mouvement*> liste;
    for (std::size_t k : groupe) liste.push_back(&mv[k]);
    finirGroupe(liste, j, env, equipe, dossiers);
    for (std::size_t k : groupe) {
      Mouvement& m = mv[k];
      noterAvis(j, m.remarques, m.f->ID, lot.ID, o.Qui, m.f->Chemin, m.cible, "attribut_non_repris");
      if (m.fait) aEnregistrer.push_back(k);
      else if (m.erreur && !arret) regler(m);
    }
  };

  std::deque<std::size_t> ouvertes;  // intents recorded, files not yet touched
  std::size_t suivant = 0;           // the next file whose intent is still to record
  // Records, in one transaction, the intents of the next files: as many as
  // one group can take. Their rights are read first, by the team together.
  auto ouvrirSuivantes = [&]() {
    while (suivant < mv.size() && !mv[suivant].aDeplacer) ++suivant;
    if (suivant >= mv.size()) return;
    const bool renommages = memeVolume(dossierDe(mv[suivant].f->Chemin), o.Destination);
    const std::size_t voulu = renommages ? kRenommagesParGroupe : copiesParGroupe(equipe.taille());
    std::vector<std::size_t> choisis;
    std::vector<model::Intention> intentions;
    while (suivant < mv.size() && choisis.size() < voulu) {
      std::vector<std::size_t> candidats;
      for (; suivant < mv.size() && candidats.size() < voulu - choisis.size(); ++suivant)
        if (mv[suivant].aDeplacer) candidats.push_back(suivant);
      std::vector<std::optional<Resultat<std::string>>> lus(candidats.size());
      for (auto& [n, e] : equipe.executer(candidats.size(), [&](std::size_t n, Equipe::Poste&) {
             lus[n].emplace(env.LireSecurite(mv[candidats[n]].f->Chemin));
           }))
        lus[n].emplace(std::unexpected(std::move(e)));
      for (std::size_t n = 0; n < candidats.size(); ++n) {
        Mouvement& m = mv[candidats[n]];
        const auto& f = *m.f;
        const Resultat<std::string>& securite = *lus[n];
        if (!securite) {
          m.aDeplacer = false;
          m.refus = f.Chemin + " : droits NTFS illisibles, le fichier reste à sa place (" + securite.error().message() + ")";
          continue;
        }
        m.securite = *securite;
        m.i.Sens = "archivage";
        m.i.FichierID = f.ID;
        m.i.LotID = lot.ID;
        m.i.LotNom = lot.Nom;
        m.i.De = f.Chemin;
        m.i.Vers = m.cible;
        m.i.Destination = o.Destination;
        m.i.Qui = o.Qui;
        m.i.Marqueur = o.Marqueur;
        m.i.Securite = m.securite;
        choisis.push_back(candidats[n]);
        intentions.push_back(m.i);
      }
    }
    if (choisis.empty()) return;
    donnerJetons(mv, choisis, intentions);
    // The ones that were recorded before a failure are settled now: nothing of them moved.
    if (auto e = enregistrerIntentions(j, mv, choisis, intentions, ouvertes)) stopper(std::move(*e));
  };

  for (;;) {
    if (arret || arrete(o)) break;
    if (ouvertes.empty()) ouvrirSuivantes();
    if (arret || ouvertes.empty()) break;
    // The previous page's closes start now that this group's intents are recorded.
    if (o.Clotures) o.Clotures->lancer();
    auto groupe = formerGroupe(
        mv, ouvertes, equipe, o.Contexte, [&] { return arrete(o); },
        [&](std::size_t k, Mouvement&) {
          vus = std::max(vus, k + 1);
          return true;
        },
        [&](std::size_t, Mouvement& m, Equipe::Poste& poste) {
          ParametresDeplacement p;
          p.Securite = m.securite;
          p.Droits = 0;
          p.Suivi = o.Suivi;
          // The token is read only for a copy: a rename keeps the file's own.
          p.AvantCopie = [&o, &m](ParametresDeplacement& q, int source) {
            q.Jeton = jetonDe(o.Suivi, m.f->ID, m.f->Chemin, source);
          };
          p.Avis = [&m](const std::string& a) { m.avis.push_back(a); };
          p.Remarque = [&m](const std::string& a) { m.remarques.push_back(a); };
          p.UnSeulNom = true;
          p.Env = o.Env;
          p.Dossiers = &poste.sources;
          p.Cibles = &poste.cibles;
          p.Fermetures = &fermetures;
          return preparer(m.f->Chemin, m.cible, o.Empreintes, m.i.Partiel, p, false);
        });
    traiterGroupe(groupe);
    // A page's records wait for its end, unless the run stops or a group grew long.
    if (arret) break;
  }
  abandonnerIntouchees(j, mv, ouvertes, stopper);
  enregistrer();
  if (!arret && !arrete(o)) vus = mv.size();
  if (o.Blanc) vus = mv.size();

  for (std::size_t k = 0; k < vus; ++k) {
    Mouvement& m = mv[k];
    if (m.compte) compter(b, *m.f);
    else if (m.refus) refuser(b, *m.refus);
  }
  if (manifeste) (void)manifeste->fermer();
  if (arret) erreur = std::move(arret);
  return b;
}

BilanArchivage Restaurer(const std::vector<model::Fichier>& fichiers, const Journaliseur& j,
                         const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (indexDeTest(j)) { erreur = Erreur(kIndexDeTest); return b; }
  Env& env = envDe(o.Env);
  // The returns file: this page's, handed with its records to the run's closes.
  auto retours = std::make_shared<Retours>(o.Destination, o.Env);
  const std::string occupe = " : un autre fichier porte déjà ce nom, restitution refusée — rien n'est écrasé";

  // The erased copies' last closes: the run's, else this page's own.
  std::optional<FermeturesDifferees> propres;
  if (!o.Fermetures) propres.emplace();
  FermeturesDifferees& fermetures = o.Fermetures ? *o.Fermetures : *propres;
  Equipe equipe(filsVoulus(o.Paralleles));  // the threads of the per-file work
  std::vector<Mouvement> mv(fichiers.size());
  for (std::size_t k = 0; k < fichiers.size(); ++k) mv[k].f = &fichiers[k];
  std::size_t vus = 0;  // the files reached before a stop
  std::vector<std::size_t> aEnregistrer;
  std::vector<std::string> dossiers;
  std::optional<Erreur> arret;
  auto stopper = [&](Erreur e) {
    if (!arret) arret = std::move(e);
  };

  // The checks of one file, which touch nothing: its places, the copy found
  // in the archive and its recorded hash. Run on a team thread: a copy found
  // changed is journaled afterwards by the caller.
  auto examiner = [&](Mouvement& m, Equipe::Poste& poste) {
    m.retour = *m.f;
    model::Fichier& f = m.retour;
    auto archive = cheminArchive(o, f);
    if (!archive) { m.refus = texteDe(archive.error()); return; }
    std::string retour = f.Chemin;
    if (!o.AutreRacine.empty()) {
      auto rel = cheminRelatif(o.Racine, f.Chemin);
      if (!rel) { m.refus = texteDe(rel.error()); return; }
      retour = o.AutreRacine.back() == '/' ? o.AutreRacine + *rel : o.AutreRacine + "/" + *rel;
      f.Dossier = dossierDe(retour);
    }
    m.de = *archive;
    m.cible = retour;
    struct stat st {};
    const bool copie = ::stat(archive->c_str(), &st) == 0;
    struct stat sr {};
    m.occupee = ::lstat(retour.c_str(), &sr) == 0;
    if (!copie && !revenuIntact(f, retour)) {
      m.refus = f.Nom + " : introuvable dans l'archive (" + *archive + ")";
      return;
    }
    if (copie && m.occupee && !revenuIntact(f, retour)) { m.refus = retour + occupe; return; }
    if (!f.Empreinte.empty() && copie) {
      auto d = lecture::Ouvrir(*archive, "/", poste.sources);
      auto h = d ? empreinteDe(d->fd(), static_cast<std::int64_t>(st.st_size), *archive) : Resultat<std::string>(std::unexpected(d.error()));
      if (!h) { m.refus = f.Nom + " : archive illisible (" + h.error().message() + ")"; return; }
      if (*h != f.Empreinte) {
        m.refus = f.Nom + " : l'archive a été modifiée depuis son dépôt, restitution refusée";
        m.archiveModifiee = true;
        return;
      }
    }
    m.aDeplacer = true;
  };

  // A move that failed, or a file found already back, settled at once by the resume.
  auto regler = [&](Mouvement& m, const std::string& sinon) {
    // The previous page's records write the same returns file: over first.
    if (o.Clotures) o.Clotures->attendre();
    auto issue = reprendreUne(j, m.retour, retours.get(), m.i, o.Env);
    if (issue.erreur) { stopper(*issue.erreur); return; }
    if (issue.texte == "restitué") m.compte = true;
    else if (m.occupee && issue.texte == "abandon") m.refus = m.cible + occupe;
    else m.refus = m.cible + " : " + (sinon.empty() ? issue.texte : sinon);
  };

  // The records of the returns done: the folders flushed first, then each
  // own stub removed and every returns line on disk, then the intents closed together.
  auto enregistrer = [&]() {
    if (aEnregistrer.empty()) return;
    std::vector<ReleveRetour> releves;
    for (std::size_t k : std::exchange(aEnregistrer, {})) {
      Mouvement& m = mv[k];
      model::Fichier fi = m.retour;
      fi.Chemin = m.cible;
      fi.LotID = m.i.LotID;
      releves.push_back({std::move(fi), m.i, m.f->Taille, std::move(m.avis)});
    }
    auto travail = [&j, &env, retours, dossiers = std::exchange(dossiers, {}), releves = std::move(releves),
                    qui = o.Qui](BilanArchivage& bilan) {
      auto e = consignerRestitutions(j, env, *retours, dossiers, releves, qui, bilan);
      (void)retours->fermer();
      return e;
    };
    consigner(o.Clotures, std::move(travail), b, arret);
  };

  std::deque<std::size_t> ouvertes;  // intents recorded, files not yet touched
  std::size_t suivant = 0;           // the next file to examine
  // Examines the next files and records, in one transaction, the intents of
  // those that pass: as many as one group can take.
  auto ouvrirSuivantes = [&]() {
    const std::string place = o.AutreRacine.empty() ? o.Racine : o.AutreRacine;
    const std::size_t voulu =
        memeVolume(o.Destination, place) ? kRenommagesParGroupe : copiesParGroupe(equipe.taille());
    std::vector<std::size_t> choisis;
    std::vector<model::Intention> intentions;
    while (suivant < mv.size() && choisis.size() < voulu && !arrete(o)) {
      // The next files examined by the team together, each only while no stop
      // came; the run goes on from the first one left unexamined.
      const std::size_t debut = suivant, fin = std::min(mv.size(), suivant + (voulu - choisis.size()));
      std::vector<char> examine(fin - debut, 0);
      for (auto& [n, e] : equipe.executer(fin - debut, [&](std::size_t n, Equipe::Poste& poste) {
             if (arrete(o)) return;
             examine[n] = 1;
             examiner(mv[debut + n], poste);
           })) {
        Mouvement& m = mv[debut + n];
        m.aDeplacer = false;
        m.refus = m.f->Nom + " : " + e.message();
      }
      bool suite = true;
      for (std::size_t k = debut; k < fin; ++k) {
        Mouvement& m = mv[k];
        suite = suite && examine[k - debut];
        if (!suite) {
          m.aDeplacer = false;
          continue;
        }
        suivant = k + 1;
        vus = std::max(vus, k + 1);
        if (m.archiveModifiee) {
          model::EntreeJournal e;
          e.Quoi = "restauration_refusee";
          e.FichierID = m.f->ID;
          e.LotID = m.f->LotID;
          e.Qui = o.Qui;
          e.Detail = "empreinte différente de celle enregistrée";
          e.Avant = m.de;
          e.Apres = m.cible;
          (void)j.Journaliser(e);
        }
        if (!m.aDeplacer) continue;
        m.i.Sens = "restitution";
        m.i.FichierID = m.f->ID;
        m.i.LotID = m.f->LotID;
        m.i.De = m.de;
        m.i.Vers = m.cible;
        m.i.Destination = o.Destination;
        m.i.Empreinte = m.f->Empreinte;
        m.i.Qui = o.Qui;
        choisis.push_back(k);
        intentions.push_back(m.i);
      }
      if (!suite) break;
    }
    if (choisis.empty()) return;
    donnerJetons(mv, choisis, intentions);
    if (auto e = enregistrerIntentions(j, mv, choisis, intentions, ouvertes)) stopper(std::move(*e));
  };

  // The parameters of one return. The rights and token recorded (or the
  // copy's own) are read only for a copy: a rename keeps the file's own.
  auto parametres = [&](Mouvement& m, Equipe::Poste& poste) {
    ParametresDeplacement p;
    p.AvantCopie = [&o, &env, &m](ParametresDeplacement& q, int source) {
      if (o.Suivi) {
        auto connu = o.Suivi->Connu(m.f->ID);
        q.Securite = connu.Securite;
        q.Jeton = connu.Jeton;
        if (auto lu = o.Suivi->LireJetonDe(source, m.de); lu && !lu->empty()) q.Jeton = *lu;
      }
      q.Droits = 1;
      if (q.Securite.empty()) {
        if (auto s = env.LireSecurite(m.de, source); s && !s->empty()) {
          q.Securite = *s;
          q.Droits = 2;
        }
      }
    };
    p.Suivi = o.Suivi;
    p.Env = o.Env;
    p.Dossiers = &poste.sources;
    p.Cibles = &poste.cibles;
    p.Fermetures = &fermetures;
    p.Avis = [&m](const std::string& a) { m.avis.push_back(a); };
    p.Remarque = [&m](const std::string& a) { m.remarques.push_back(a); };
    return p;
  };

  for (;;) {
    if (arret || arrete(o)) break;
    if (ouvertes.empty()) ouvrirSuivantes();
    if (arret || ouvertes.empty()) break;
    // The previous page's closes start now that this group's intents are recorded.
    if (o.Clotures) o.Clotures->lancer();
    auto groupe = formerGroupe(
        mv, ouvertes, equipe, o.Contexte, [&] { return arret || arrete(o); },
        [&](std::size_t, Mouvement& m) {
          if (!m.occupee) return true;
          regler(m, "");  // found back in place: the resume finds it there
          return false;
        },
        [&](std::size_t, Mouvement& m, Equipe::Poste& poste) {
          return preparer(m.de, m.cible, false, m.i.Partiel, parametres(m, poste), false);
        });
    std::vector<Mouvement*> liste;
    for (std::size_t k : groupe) liste.push_back(&mv[k]);
    finirGroupe(liste, j, env, equipe, dossiers);
    for (std::size_t k : groupe) {
      Mouvement& m = mv[k];
      noterAvis(j, m.remarques, m.f->ID, m.f->LotID, o.Qui, m.de, m.cible, "attribut_non_repris");
      if (m.fait) aEnregistrer.push_back(k);
      else if (m.erreur && !arret) regler(m, m.erreur->message());
    }
  }
  abandonnerIntouchees(j, mv, ouvertes, stopper);
  enregistrer();
  (void)retours->fermer();
  if (!arret && !arrete(o)) vus = mv.size();
  for (std::size_t k = 0; k < vus; ++k) {
    Mouvement& m = mv[k];
    if (m.compte) compter(b, *m.f);
    else if (m.refus) refuser(b, *m.refus);
  }
  if (arret) erreur = std::move(arret);
  return b;
}

BilanArchivage SimulerArchivage(const std::vector<model::Fichier>& fichiers, const Simulateur& s,
                                const model::Lot& lot, const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (!s.EstTest()) { erreur = Erreur(kPasDeTest); return b; }
  if (lot.Valide == 0) { erreur = Erreur(kNonValide); return b; }
  if (o.Destination.empty()) { erreur = Erreur(kSansDestination); return b; }
  if (auto e = verifierDestination(o)) { erreur = *e; return b; }
  for (const auto& f : fichiers) {
    if (arrete(o)) break;
    if (f.Sensible) { refuser(b, f.Chemin + " : données personnelles, non déplacé"); continue; }
    auto cible = cheminArchive(o, f);
    if (!cible) { refuser(b, texteDe(cible.error())); continue; }
    auto m = plateforme::Statx(AT_FDCWD, f.Chemin);
    if (!m) { refuser(b, f.Chemin + " : " + m.error().message()); continue; }
    if (!m->fichier()) {
      refuser(b, f.Chemin + " : ce n'est pas un fichier ordinaire : " + nature(*m));
      continue;
    }
    std::string h;
    if (o.Empreintes) {
      auto e = empreinte(f.Chemin);
      if (!e) { refuser(b, f.Chemin + " : " + e.error().message()); continue; }
      h = *e;
    }
    if (auto r = s.SimulerArchivage(f.ID, lot.ID, o.Qui, *cible, h); !r) {
      erreur = Erreur::enveloppe("simulation de l'archivage de " + f.Chemin, r.error());
      return b;
    }
    ++b.Simules;
    b.Octets += f.Taille;
  }
  return b;
}

BilanArchivage SimulerRestitution(const std::vector<model::Fichier>& fichiers, const Simulateur& s,
                                  const OptionsArchivage& o, std::optional<Erreur>& erreur) {
  BilanArchivage b;
  erreur.reset();
  if (!s.EstTest()) { erreur = Erreur(kPasDeTest); return b; }
  for (const auto& f : fichiers) {
    if (arrete(o)) break;
    if (auto r = s.SimulerRestitution(f.ID, f.LotID, o.Qui); !r) {
      erreur = Erreur::enveloppe("simulation de la restitution de " + f.Chemin, r.error());
      return b;
    }
    ++b.Simules;
    b.Octets += f.Taille;
  }
  return b;
}

}  // namespace sorvane::archive
