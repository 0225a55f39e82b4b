// One tracked analysis: the comparison of each walked batch with what the index
// knows, and the close that recognises renamed, moved, copied, returned and
// vanished files.
#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <thread>

#include "canon/canon.h"
#include "lecture/lecture.h"
#include "trace/trace.h"
#include "texte/texte.h"

#include "recherche/recherche.h"
#include "store/requetes.h"

namespace sorvane::trace {

namespace {

constexpr int kPage = 1000;
constexpr std::size_t kPageIds = 900;  // the rows not seen again read by id, a statement's worth
constexpr std::size_t kDossiersGardes = 256;
constexpr std::int64_t kTailleMinRapprochement = 16;
// The threads that read the look-alikes' fingerprints at the close.
constexpr std::size_t kLecteursEmpreintes = 4;
// The threads that make the search rows of the touched files at the close (the
// same rows whatever their number; the index is written on the close's thread).
constexpr int kFabricantsRecherche = 4;

// Appends a journal line about one file, or about the root when id is 0.
Resultat<void> journaliser(const store::Store& s, std::string quoi, std::string detail, std::int64_t id,
                           std::string avant, std::string apres) {
  model::EntreeJournal e;
  e.Quoi = std::move(quoi);
  e.Detail = std::move(detail);
  e.FichierID = id;
  e.Avant = std::move(avant);
  e.Apres = std::move(apres);
  return s.Journaliser(e);
}

// Gathers the close's changes of identity (each all-or-nothing in a savepoint of
// its own) into write transactions of at most kOperationsParTransaction, each
// also committed once kDureeParTransaction has passed, so that the reads and
// fingerprints between operations never hold the index long. A crash loses at
// most the open group, whose rows the next analysis finds again unreconciled.
constexpr int kOperationsParTransaction = 2000;
constexpr std::chrono::milliseconds kDureeParTransaction{1000};
// The walk's batches share one commit for this long at most: a few waits for the
// disk a second instead of one per batch, the connection held no longer than that.
constexpr std::chrono::milliseconds kDureeDesLots{250};
// The look-alikes' fingerprints written by one transaction at most.
constexpr std::size_t kEmpreintesParTransaction = 20000;
class Regroupement {
 public:
  explicit Regroupement(const store::Store& s) : s_(s) {}
  // Before an operation: opens a transaction unless one is open.
  Resultat<void> avant() {
    if (tx_) return {};
    auto tx = s_.Debuter();
    if (!tx) return echec(tx.error());
    tx_.emplace(std::move(*tx));
    n_ = 0;
    debut_ = std::chrono::steady_clock::now();
    return {};
  }
  // After a successful operation: commits when the group is full or old enough.
  Resultat<void> apres() {
    if (++n_ < kOperationsParTransaction && std::chrono::steady_clock::now() - debut_ < kDureeParTransaction)
      return {};
    return finir();
  }
  // Commits what is open.
  Resultat<void> finir() {
    if (!tx_) return {};
    auto r = tx_->valider();
    tx_.reset();
    return r;
  }
  // Commits what was done before a failure, as if each had committed alone, and
  // gives the failure back.
  Resultat<void> echouer(Erreur e) {
    (void)finir();
    return echec(std::move(e));
  }

 private:
  const store::Store& s_;
  std::optional<store::Transaction> tx_;
  int n_ = 0;
  std::chrono::steady_clock::time_point debut_;
};

// The first 128 bits of the SHA-256 of a text.
std::pair<std::uint64_t, std::uint64_t> condense(std::string_view t) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(t.data(), t.size(), h, &n, EVP_sha256(), nullptr);
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, h, sizeof a);
  std::memcpy(&b, h + sizeof a, sizeof b);
  return {a, b};
}

// The journal's kind of a change of identity and its French label, from the
// folders and names before and after.
std::pair<std::string, std::string> changement(const std::string& dossierAvant, const std::string& nomAvant,
                                               const std::string& dossierApres, const std::string& nomApres) {
  if (dossierApres == dossierAvant) return {"renomme", "renommé"};
  return {"deplace", nomApres == nomAvant ? "déplacé" : "déplacé et renommé"};
}

}  // namespace

Resultat<void> remettreLecturesSeules(const store::Store& s) {
  auto chemins = s.LecturesSeulesARemettre();
  if (!chemins) return echec(chemins.error());
  for (const auto& c : *chemins) {
    auto r = scan::RemettreLectureSeule(c, "/");  // stored paths are canonical: no link on the way
    const int e = r ? 0 : r.error().numeroSysteme();
    if (!r && e != ENOENT && e != ENOTDIR) continue;  // kept for a later run
    if (auto f = s.LectureSeuleRemise(c); !f) return f;
  }
  return {};
}

Resultat<std::unique_ptr<Suivi>> Commencer(const store::Store& s, const std::string& racine, bool jeton,
                                           bool incremental) {
  auto deja = s.JetonsDejaPoses(racine);
  if (!deja) return echec(deja.error());
  if (s.EstTest()) jeton = false;
  auto ouverte = s.OuvrirAnalyse(racine, incremental, jeton);
  if (!ouverte) return echec(ouverte.error());
  if (!s.EstTest())
    if (auto r = remettreLecturesSeules(s); !r) return echec(r.error());
  std::unique_ptr<Suivi> suivi(new Suivi(s, Options{racine, jeton, incremental}));
  suivi->b_.Analyse = ouverte->first;
  suivi->b_.Premier = !ouverte->second;
  suivi->lireJetons_ = *deja || jeton;
  // Into an empty table, the indexes the walk never reads and whose keys it brings
  // in no order are made once at its end, a sort each, instead of row by row.
  if (suivi->b_.Premier) {
    auto differes = s.DiffererIndex();
    if (!differes) return echec(differes.error());
    suivi->differes_ = std::move(*differes);
  }
  // The walk's next batch is read while one is written: its known files are read
  // on a reader connection beside the writer's, which an index in a file has.
  if (auto chemin = s.Chemin(); chemin && !chemin->empty()) {
    suivi->parallele_ = true;
    suivi->fil_ = std::jthread([p = suivi.get()](std::stop_token arret) { p->ecrivain(arret); });
  }
  return suivi;
}

Resultat<const Suivi::Dossier*> Suivi::connus(const std::string& dossier) {
  // On a first pass the index held no file under the root, and the rows this walk
  // writes are never met again under the same name: no folder is read back.
  if (b_.Premier) return &aucun_;
  if (auto i = cache_.find(dossier); i != cache_.end()) return &i->second;
  if (cache_.size() > kDossiersGardes) cache_.clear();
  // A folder whose known files cannot be read is never taken as empty: its files
  // would all count as new and its rows would be rewritten as such.
  auto lu = s_.ConnusDuDossier(dossier);
  if (!lu) return echec("lecture des fichiers connus de " + dossier, lu.error());
  Dossier d(lu->begin(), lu->end());
  return &cache_.emplace(dossier, std::move(d)).first->second;
}

bool Suivi::Connu(const std::string& chemin, std::int64_t taille, std::int64_t modifie) {
  auto d = connus(texte::dossierDe(chemin));
  if (!d) return false;  // read in full; the batch then fails on the same read
  auto i = (*d)->find(texte::nomDe(chemin));
  return i != (*d)->end() && i->second.Taille == taille && i->second.Modifie == modifie;
}

void Suivi::SurErreur(const std::string& chemin) {
  ++b_.Illisibles;
  std::lock_guard<std::mutex> verrou(illisiblesMutex_);
  illisibles_.insert(canon::Nettoyer(chemin));
}

bool Suivi::illisible(const std::string& chemin) const {
  std::lock_guard<std::mutex> verrou(illisiblesMutex_);
  if (illisibles_.empty()) return false;
  std::string c = canon::Nettoyer(chemin);
  for (;;) {
    if (illisibles_.contains(c)) return true;
    std::string parent = texte::dossierDe(c);
    if (parent == c) return false;
    c = std::move(parent);
  }
}

void Suivi::releverDroits(const std::string& dossier, std::vector<std::pair<std::string, std::string>>& releves) {
  if (droitsParLaMarche_ || dossier == dernierDossier_) return;  // a folder's files mostly follow each other
  dernierDossier_ = dossier;
  if (!droitsVus_.insert(condense(dossier)).second) return;
  auto droits = scan::DroitsDossier(dossier);
  if (!droits || droits->empty()) return;
  releves.emplace_back(dossier, scan::DroitsEnJson(*droits));
}

void Suivi::DroitsDe(int fd, const std::string& dossier) {
  // Read on the walk's descriptor, no path resolved again: a walk that tells of
  // every folder leaves nothing for the batch's own pass.
  droitsParLaMarche_ = true;
  if (!droitsVus_.insert(condense(dossier)).second) return;
  auto droits = scan::DroitsDossier(fd, dossier);
  if (!droits || droits->empty()) return;
  droitsLus_.emplace_back(dossier, scan::DroitsEnJson(*droits));
}

struct Suivi::Lecture {
  enum class Quoi : char { jeton, contenu, nouveau };
  Quoi quoi = Quoi::nouveau;
  bool poser = false;  // for a file whose content changed: a token laid when none is read
  std::string jeton, empreinte;
  bool lu = false;       // the token was read off the file
  bool differe = false;  // a read-only file, whose token is laid by the batch's thread
  std::int64_t poses = 0, echecs = 0;
};

namespace {

// The guard of a reader thread: it lifts no read-only attribute, whose note
// goes through the index; such a file's token is left for the batch's thread.
class Differer : public scan::Garde {
 public:
  bool refuse = false;
  Resultat<void> Noter(const std::string&) override {
    refuse = true;
    return echec("fichier en lecture seule : jeton laissé au fil du lot");
  }
  Resultat<void> Remise(const std::string&) override { return {}; }
};

// Lays a token on the opened file unless it carries one (read first when `lire`):
// (token, fingerprint), both empty on failure; counted in `l`.
std::pair<std::string, std::string> poserJeton(const Resultat<plateforme::Descripteur>& fd, const std::string& chemin,
                                               bool lire, scan::Garde* garde, const Differer* differer,
                                               Suivi::Lecture& l);

}  // namespace

void Suivi::lire(const model::Fichier& f, Lecture& l, plateforme::Dossiers& dossiers, scan::Garde* garde) const {
  Differer differer;
  const Differer* refus = garde ? nullptr : &differer;
  if (!garde) garde = &differer;
  const auto fd = lecture::Ouvrir(canon::CheminLong(f.Chemin), o_.Racine, dossiers);
  switch (l.quoi) {
    case Lecture::Quoi::jeton:
      std::tie(l.jeton, l.empreinte) = poserJeton(fd, f.Chemin, true, garde, refus, l);
      break;
    case Lecture::Quoi::contenu:
      if (fd) l.empreinte = EmpreinteDe(fd->fd());
      if (l.poser) l.jeton = poserJeton(fd, f.Chemin, true, garde, refus, l).first;
      break;
    case Lecture::Quoi::nouveau:
      // The token read, laid and the fingerprint taken on one descriptor. Tokens
      // laid imply tokens read: the one just read is not read again.
      if (lireJetons_ && fd)
        if (auto j = scan::LireJetonDe(fd->fd()); j && !j->empty()) {
          l.jeton = std::move(*j);
          l.lu = true;
        }
      if (l.jeton.empty() && o_.Jeton)
        std::tie(l.jeton, l.empreinte) = poserJeton(fd, f.Chemin, false, garde, refus, l);
      if (l.empreinte.empty() && !b_.Premier && fd) l.empreinte = EmpreinteDe(fd->fd());
      break;
  }
}

namespace {

std::pair<std::string, std::string> poserJeton(const Resultat<plateforme::Descripteur>& fd, const std::string& chemin,
                                               bool lire, scan::Garde* garde, const Differer* differer,
                                               Suivi::Lecture& l) {
  if (!fd) {  // the file cannot be opened: no token can be written on it
    ++l.echecs;
    return {"", ""};
  }
  if (lire)
    if (auto lu = scan::LireJetonDe(fd->fd()); lu && !lu->empty()) return {*lu, ""};
  std::string empreinte = EmpreinteDe(fd->fd());
  std::string jeton = NouveauJeton();
  if (!scan::EcrireJetonSur(fd->fd(), chemin, jeton, garde)) {
    if (differer && differer->refuse) {
      l.differe = true;  // nothing changed on the file: its thread does it all again
      return {"", ""};
    }
    ++l.echecs;
    return {"", ""};
  }
  ++l.poses;
  return {jeton, empreinte};
}

}  // namespace

Resultat<std::optional<store::Trace>> Suivi::parti(std::vector<store::Trace>& offerts,
                                                   const std::set<std::int64_t>& pris) {
  using Reponse = std::optional<store::Trace>;
  // Several rows with the token, or one already taken by this batch: the close decides.
  if (offerts.size() != 1 || pris.contains(offerts.front().ID)) return Reponse{};
  store::Trace& t = offerts.front();
  // Its path must be gone: a file still there, not walked yet, is the original
  // and the walked one its copy. A path that cannot be checked is left to the close.
  // A whole folder moved: once its absence is known, its other files' paths are
  // known gone without asking again (a missing folder holds no path).
  const std::string dossier = texte::dossierDe(t.Chemin);
  if (dossier != dossierParti_ || !dossierPartiAbsent_) {
    struct stat st {};
    if (::lstat(t.Chemin.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return Reponse{};
    if (dossier != dossierParti_) {
      dossierParti_ = dossier;
      dossierPartiAbsent_ = ::lstat(dossier.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
  }
  if (illisible(t.Chemin)) return Reponse{};
  Reponse r{std::move(t)};
  offerts.clear();  // taken: another file with the token is offered nothing
  return r;
}

// One batch from its comparison with the index to its writes: the walk's files
// (kept apart when the writer's thread takes them, copied or moved out of the
// walk's list), the sightings and lists the comparison makes, and the files whose
// reads wait.
struct Suivi::Travail {
  // A file whose comparison waits for its reads, with what it needs of the index's row.
  struct Attente {
    std::size_t k = 0;
    Lecture l;
    std::int64_t id = 0, taille = 0;
    std::string empreinte;
    bool adopte = false, marquable = false;
  };
  std::vector<model::Fichier> copie;
  const std::vector<model::Fichier>* fichiers = nullptr;
  // Per file: 0 an unchanged file only marked seen, 1 written, 2 taken into the
  // row it moved from (written as a new one if that cannot be done).
  std::vector<char> ecrit;
  std::vector<store::Vu> vus;
  std::vector<std::int64_t> aMarquer, aRequalifier;
  std::vector<std::pair<std::string, std::string>> droits;
  std::vector<Attente> attentes;
};

Resultat<void> Suivi::EnregistrerFichiers(const std::vector<model::Fichier>& fichiers) {
  return remettre(fichiers, [&](std::vector<model::Fichier>& copie) { copie = fichiers; });
}

Resultat<void> Suivi::PrendreFichiers(std::vector<model::Fichier>& fichiers) {
  return remettre(fichiers, [&](std::vector<model::Fichier>& copie) { copie = std::move(fichiers); });
}

Resultat<void> Suivi::remettre(const std::vector<model::Fichier>& fichiers,
                               const std::function<void(std::vector<model::Fichier>&)>& garder) {
  if (!parallele_) {
    Travail t;
    t.fichiers = &fichiers;
    if (auto r = preparer(t); !r) return r;
    return ecrire(t);
  }
  {
    // A batch that failed stops the walk at the next one, which is not written.
    std::lock_guard<std::mutex> verrou(ecrivainMutex_);
    if (!echecEcrivain_) return echecEcrivain_;
  }
  auto t = std::make_unique<Travail>();
  garder(t->copie);
  t->fichiers = &t->copie;
  if (auto r = preparer(*t); !r) return r;
  std::unique_lock<std::mutex> verrou(ecrivainMutex_);
  // One batch waits while another is written: the walk is at most two batches ahead.
  ecrivainSignal_.wait(verrou, [&] { return !enAttente_; });
  if (!echecEcrivain_) return echecEcrivain_;
  enAttente_ = std::move(t);
  ecrivainSignal_.notify_all();
  return {};
}

Resultat<void> Suivi::preparer(Travail& t) {
  const std::vector<model::Fichier>& fichiers = *t.fichiers;
  t.ecrit.assign(fichiers.size(), 1);
  t.vus.resize(fichiers.size());
  t.droits = std::move(droitsLus_);
  droitsLus_.clear();
  auto& attentes = t.attentes;
  using Attente = Travail::Attente;

  for (std::size_t k = 0; k < fichiers.size(); ++k) {
    const model::Fichier& f = fichiers[k];
    releverDroits(f.Dossier, t.droits);
    // Into the folder cache, which the next file's folder may replace, not before.
    const store::Connu* connu = nullptr;
    {
      auto d = connus(f.Dossier);
      if (!d) return echec(d.error());
      if (auto i = (*d)->find(f.Nom); i != (*d)->end()) connu = &i->second;
    }
    store::Vu& vu = t.vus[k];
    vu.Chemin = f.Chemin;
    vu.Nouveau = !connu;
    // A row adopted from a run cut off before its close is new in this one: the
    // close counts it among the new files, so it is not counted again here.
    const bool adopte = connu && connu->VuPremier == b_.Analyse;

    if (connu && connu->Taille == f.Taille && connu->Modifie == f.Modifie) {
      if (!adopte) ++b_.Inchanges;
      // Nothing to write but the seen mark: incremental, or dates and owner read
      // again and found as the index has them.
      const bool memes = (f.Accede == 0 || f.Accede == connu->Accede) &&
                         (f.Proprietaire.empty() || f.Proprietaire == connu->Proprietaire);
      if (o_.Jeton && connu->Jeton.empty()) {
        Attente a{k, {}, connu->ID, 0, "", adopte, o_.Incremental || memes};
        a.l.quoi = Lecture::Quoi::jeton;
        attentes.push_back(std::move(a));
      } else if (o_.Incremental || memes) {
        t.aMarquer.push_back(connu->ID);
        t.ecrit[k] = 0;
      }
    } else if (connu) {
      Attente a{k, {}, connu->ID, connu->Taille, connu->Empreinte, adopte, false};
      a.l.quoi = Lecture::Quoi::contenu;
      a.l.poser = o_.Jeton && connu->Jeton.empty();
      attentes.push_back(std::move(a));
    } else if (lireJetons_ || !b_.Premier) {
      Attente a;
      a.k = k;
      attentes.push_back(std::move(a));
    }
  }

  // The reads wait on the disk more than on the processor: a few threads, each on
  // a run of neighbouring files with a folder cache of its own; a read-only file
  // whose token is to be laid is done again here, where its note can be written.
  const std::size_t fils = std::min<std::size_t>(kLecteursEmpreintes, (attentes.size() + 63) / 64);
  if (fils <= 1) {
    for (auto& a : attentes) lire(fichiers[a.k], a.l, dossiers_, &garde_);
  } else {
    if (dossiersLecteurs_.size() < fils - 1) dossiersLecteurs_.resize(fils - 1);
    const std::size_t part = (attentes.size() + fils - 1) / fils;
    auto faire = [&](std::size_t f, plateforme::Dossiers& dossiers) {
      for (std::size_t i = std::min(attentes.size(), f * part); i < std::min(attentes.size(), (f + 1) * part); ++i)
        lire(fichiers[attentes[i].k], attentes[i].l, dossiers, nullptr);
    };
    {
      std::vector<std::jthread> equipe;
      for (std::size_t f = 1; f < fils; ++f) equipe.emplace_back([&, f] { faire(f, dossiersLecteurs_[f - 1]); });
      faire(0, dossiers_);
    }
    for (auto& a : attentes)
      if (a.l.differe) {
        Lecture encore;
        encore.quoi = a.l.quoi;
        encore.poser = a.l.poser;
        a.l = std::move(encore);
        lire(fichiers[a.k], a.l, dossiers_, &garde_);
      }
  }
  return {};
}

Resultat<void> Suivi::ecrire(Travail& t) {
  const std::vector<model::Fichier>& fichiers = *t.fichiers;
  std::vector<char>& ecrit = t.ecrit;
  std::vector<store::Vu>& vus = t.vus;
  std::vector<std::pair<std::int64_t, std::string>> modifs;
  std::vector<std::pair<std::size_t, store::Trace>> suiviesEnMarche;
  std::set<std::int64_t> pris;
  dossierParti_.clear();  // a folder's absence is not taken from an earlier batch

  // The rows the tokens read may come from, for the whole batch at once, on the
  // connection that writes (its cache holds the pages the batches before touched,
  // and it sees what they did, committed or not): not on the walk's thread, whose
  // reader's cache is dropped at each commit.
  std::map<std::string, std::vector<store::Trace>, std::less<>> offerts;
  if (!b_.Premier) {
    std::vector<std::string> jetons;
    for (const auto& a : t.attentes)
      if (a.l.quoi == Lecture::Quoi::nouveau && a.l.lu) jetons.push_back(a.l.jeton);
    if (!jetons.empty()) {
      auto lus = s_.NonRevusParJetons(o_.Racine, b_.Analyse, std::move(jetons));
      if (!lus) return echec(lus.error());
      offerts = std::move(*lus);
    }
  }

  for (auto& a : t.attentes) {
    const std::size_t k = a.k;
    const model::Fichier& f = fichiers[k];
    store::Vu& vu = vus[k];
    b_.JetonsPoses += a.l.poses;
    b_.EchecsJeton += a.l.echecs;
    switch (a.l.quoi) {
      case Lecture::Quoi::jeton:
        vu.Jeton = std::move(a.l.jeton);
        vu.Empreinte = std::move(a.l.empreinte);
        if (a.marquable && vu.Jeton.empty() && vu.Empreinte.empty()) {
          t.aMarquer.push_back(a.id);
          ecrit[k] = 0;
        }
        break;
      case Lecture::Quoi::contenu:
        vu.Empreinte = std::move(a.l.empreinte);
        if (a.adopte) {
          // new in this run: neither same nor modified
        } else if (!a.empreinte.empty() && a.empreinte == vu.Empreinte && a.taille == f.Taille) {
          ++b_.Identiques;
        } else {
          ++b_.Modifies;
          t.aRequalifier.push_back(a.id);
          modifs.emplace_back(a.id, f.Chemin);
        }
        if (a.l.poser) vu.Jeton = std::move(a.l.jeton);
        break;
      case Lecture::Quoi::nouveau:
        vu.Jeton = std::move(a.l.jeton);
        vu.Empreinte = std::move(a.l.empreinte);
        // A file that carries a token and whose row's path is gone moved: its row
        // follows it now, instead of a new row the close would merge into it.
        if (auto o = offerts.find(vu.Jeton); a.l.lu && !b_.Premier && o != offerts.end()) {
          auto depart = parti(o->second, pris);
          if (!depart) return echec(depart.error());
          if (*depart) {
            pris.insert((*depart)->ID);
            suiviesEnMarche.emplace_back(k, std::move(**depart));
            ecrit[k] = 2;
          }
        }
        break;
    }
  }

  // The batches of kDureeDesLots written in one transaction, one wait for the disk.
  // A batch gets no savepoint of its own (a nested one would make every savepoint
  // inside it cost the length of the journal): a failed batch rolls back the
  // whole group. A crash or a failure thus leaves each batch either recorded or
  // absent, and the next analysis counts an absent one's files as new or follows
  // them again.
  if (!lots_) {
    auto t = s_.Debuter();
    if (!t) return echec(t.error());
    lots_.emplace(std::move(*t));
    lotsDepuis_ = std::chrono::steady_clock::now();
    lotsPremier_ = fichiers.empty() ? "" : fichiers.front().Chemin;
    lotsFichiers_ = 0;
  }
  lotsFichiers_ += static_cast<std::int64_t>(fichiers.size());
  auto abandonner = [&](Erreur e) -> Resultat<void> {
    lots_.reset();  // rolled back
    return echec(std::move(e));
  };
  for (const auto& [dossier, json] : t.droits) (void)s_.EnregistrerDroits(dossier, json);  // rights are best effort
  std::int64_t renommes = 0, deplaces = 0;
  std::vector<std::int64_t> suivis;
  std::vector<store::Reprise> reprises;
  reprises.reserve(suiviesEnMarche.size());
  for (auto& [k, t] : suiviesEnMarche) {
    const model::Fichier& f = fichiers[k];
    auto [quoi, libelle] = changement(t.Dossier, t.Nom, f.Dossier, f.Nom);
    reprises.push_back({std::move(t), &f, &vus[k], std::move(quoi), libelle + " — reconnu à son jeton"});
  }
  auto faits = s_.ReprendreTous(reprises, b_.Analyse);
  if (!faits) return abandonner(faits.error());
  for (std::size_t i = 0; i < reprises.size(); ++i) {
    const std::size_t k = suiviesEnMarche[i].first;
    if (!(*faits)[i]) {
      ecrit[k] = 1;
      continue;
    }
    ecrit[k] = 0;
    suivis.push_back(reprises[i].Ancien.ID);
    ++(reprises[i].Quoi == "renomme" ? renommes : deplaces);
  }
  // The batch as given when every file is rewritten, without a copy.
  std::vector<model::Fichier> filtre;
  std::vector<store::Vu> vusEcrits;
  const bool tous = std::all_of(ecrit.begin(), ecrit.end(), [](char e) { return e == 1; });
  if (!tous)
    for (std::size_t k = 0; k < fichiers.size(); ++k)
      if (ecrit[k] == 1) {
        filtre.push_back(fichiers[k]);
        vusEcrits.push_back(std::move(vus[k]));
      }
  if (auto r = s_.EnregistrerEtNoter(tous ? fichiers : filtre, b_.Analyse, tous ? vus : vusEcrits); !r)
    return abandonner(r.error());
  if (auto r = s_.MarquerVus(b_.Analyse, t.aMarquer); !r) return abandonner(r.error());
  if (auto r = s_.Requalifier(t.aRequalifier); !r) return abandonner(r.error());
  for (const auto& [id, chemin] : modifs)
    if (auto r = journaliser(s_, "modifie", "contenu changé depuis l'analyse précédente", id, chemin, chemin); !r)
      return abandonner(r.error());
  b_.Requalifies += static_cast<std::int64_t>(t.aRequalifier.size() + suivis.size());
  b_.Renommes += renommes;
  b_.Deplaces += deplaces;
  touches_.insert(touches_.end(), suivis.begin(), suivis.end());
  if (std::chrono::steady_clock::now() - lotsDepuis_ >= kDureeDesLots) return validerIci();
  return {};
}

Resultat<void> Suivi::validerIci() {
  if (!lots_) return {};
  auto r = lots_->valider();
  lots_.reset();
  if (r) return {};
  std::string quoi = "enregistrement de " + lotsPremier_;
  if (lotsFichiers_ > 1) quoi += " et des " + std::to_string(lotsFichiers_ - 1) + " fichiers suivants";
  return echec(quoi, r.error());
}

Resultat<void> Suivi::attendreEcrivain(std::unique_lock<std::mutex>& verrou) {
  ecrivainSignal_.wait(verrou, [&] { return !enAttente_ && !occupe_ && !validerDemande_; });
  return echecEcrivain_;
}

Resultat<void> Suivi::ValiderLots() {
  if (!parallele_) return validerIci();
  std::unique_lock<std::mutex> verrou(ecrivainMutex_);
  if (auto r = attendreEcrivain(verrou); !r) return r;
  validerDemande_ = true;
  ecrivainSignal_.notify_all();
  return attendreEcrivain(verrou);
}

void Suivi::ecrivain(std::stop_token arret) {
  std::unique_lock<std::mutex> verrou(ecrivainMutex_);
  // Every thread entry turns what escapes into a failure of its own.
  auto garder = [&](Resultat<void> r) {
    if (!r && echecEcrivain_) echecEcrivain_ = std::move(r);
  };
  auto faire = [&](auto&& travail) {
    occupe_ = true;
    verrou.unlock();
    Resultat<void> r;
    try {
      r = travail();
    } catch (const std::exception& e) {
      lots_.reset();
      r = echec(std::string("écriture des fichiers parcourus : ") + e.what());
    } catch (...) {
      lots_.reset();
      r = echec("écriture des fichiers parcourus : erreur inconnue");
    }
    verrou.lock();
    occupe_ = false;
    garder(std::move(r));
    ecrivainSignal_.notify_all();
  };
  while (!arret.stop_requested()) {
    if (enAttente_) {
      std::unique_ptr<Travail> t = std::move(enAttente_);
      ecrivainSignal_.notify_all();  // the walk may hand the next one over
      // After a failure the batches still handed over are not written.
      if (echecEcrivain_) faire([&] { return ecrire(*t); });
      continue;
    }
    if (validerDemande_) {
      faire([&] { return validerIci(); });
      validerDemande_ = false;
      ecrivainSignal_.notify_all();
      continue;
    }
    // An open group is committed once it is old enough even when no batch comes:
    // the connection is never held long for a walk that has stopped handing over.
    if (lots_) {
      const auto echeance = lotsDepuis_ + kDureeDesLots;
      if (!ecrivainSignal_.wait_until(verrou, echeance, [&] {
            return enAttente_ || validerDemande_ || arret.stop_requested();
          }))
        faire([&] { return validerIci(); });
      continue;
    }
    ecrivainSignal_.wait(verrou, [&] { return enAttente_ || validerDemande_ || arret.stop_requested(); });
  }
}

Suivi::Suivi(const store::Store& s, Options o)
    : s_(s), o_(std::move(o)), garde_(s, [this] { return avantNote(); }) {}

Suivi::~Suivi() {
  (void)ValiderLots();
  if (fil_.joinable()) {
    {
      std::lock_guard<std::mutex> verrou(ecrivainMutex_);
      fil_.request_stop();
    }
    ecrivainSignal_.notify_all();
    fil_.join();
  }
  if (!differes_.empty()) (void)s_.RetablirIndex(differes_);
}

Resultat<void> Suivi::FinirMarche() {
  if (auto r = ValiderLots(); !r) return r;
  if (differes_.empty()) return {};
  if (auto r = s_.RetablirIndex(differes_); !r) return echec("construction des index des fichiers", r.error());
  differes_.clear();
  return {};
}

Cloture Suivi::Clore(bool accesFiable) {
  auto fin = [&](Resultat<void> r) { return Cloture{b_, std::move(r)}; };
  if (auto r = FinirMarche(); !r) return fin(r);

  auto marqueurs = s_.OublierMarqueurs(".sorvane.txt");
  if (!marqueurs) return fin(echec(marqueurs.error()));
  touches_.insert(touches_.end(), marqueurs->begin(), marqueurs->end());

  if (!b_.Premier) {
    if (auto r = revenus(); !r) return fin(r);
    if (auto r = rapprocher(); !r) return fin(r);
  }

  if (!touches_.empty())
    if (auto r = recherche::MettreAJour(std::stop_token{}, s_, touches_, kFabricantsRecherche); !r)
      return fin(echec(Erreur::enveloppe("mise à jour de l'index de recherche", r.error())));

  if (auto r = copies(); !r) return fin(r);
  if (auto r = empreintesDesSosies(); !r) return fin(r);

  auto neufs = s_.CompterNeufs(b_.Analyse);
  if (!neufs) return fin(echec(neufs.error()));
  b_.Nouveaux = *neufs;

  if (o_.Jeton) {
    const std::string detail = std::to_string(b_.JetonsPoses) +
                               " jetons posés sur les fichiers (attribut étendu user.sorvane.jeton), " +
                               std::to_string(b_.EchecsJeton) +
                               " refusés par le volume ; contenu et date de modification inchangés";
    if (auto r = journaliser(s_, "jeton", detail, 0, o_.Racine, ""); !r) return fin(r);
  }

  store::Analyse a;
  a.ID = b_.Analyse;
  // Files recognised as renamed or moved are no longer rows of their own: they
  // count through the merge.
  a.Fichiers = b_.Nouveaux + b_.Inchanges + b_.Modifies + b_.Identiques + b_.Renommes + b_.Deplaces;
  a.Nouveaux = b_.Nouveaux;
  a.Modifies = b_.Modifies;
  a.Renommes = b_.Renommes;
  a.Deplaces = b_.Deplaces;
  a.Disparus = b_.Disparus;
  a.Revenus = b_.Revenus;
  a.JetonsPoses = b_.JetonsPoses;
  a.EchecsJeton = b_.EchecsJeton;
  a.AccesFiable = accesFiable;
  return fin(s_.CloreAnalyse(a));
}

Resultat<void> Suivi::revenus() {
  Regroupement groupe(s_);
  for (std::int64_t curseur = 0;;) {
    auto page = s_.NeufsAvecJeton(b_.Analyse, curseur, kPage);
    if (!page) return groupe.echouer(page.error());
    if (page->empty()) return groupe.finir();
    curseur = page->back().ID;
    for (const auto& t : *page) {
      auto parti = s_.DisparuParJeton(t.Jeton);
      if (!parti) return groupe.echouer(parti.error());
      if (parti->first == 0) continue;
      if (auto r = groupe.avant(); !r) return groupe.echouer(r.error());
      if (auto r = s_.Revenir(t, parti->first, parti->second); !r) return groupe.echouer(r.error());
      if (auto r = groupe.apres(); !r) return r;
      touches_.push_back(t.ID);
      touches_.push_back(parti->first);
      ++b_.Revenus;
    }
  }
}

Resultat<void> Suivi::rapprocher() {
  // The ids once, then each page by id: a page read by a cursor would sort every
  // row under the root again.
  auto ids = s_.NonRevusIds(o_.Racine, b_.Analyse);
  if (!ids) return echec(ids.error());
  Regroupement groupe(s_);
  for (std::size_t debut = 0; debut < ids->size(); debut += kPageIds) {
    const std::span<const std::int64_t> lot(ids->data() + debut, std::min(kPageIds, ids->size() - debut));
    auto page = s_.NonRevus(o_.Racine, b_.Analyse, lot);
    if (!page) return groupe.echouer(page.error());
    for (const auto& t : *page) {
      if (illisible(t.Chemin)) continue;  // under an unreadable place: neither found nor vanished
      auto trouve = retrouver(t);
      if (!trouve) return groupe.echouer(trouve.error());
      if (auto r = groupe.avant(); !r) return groupe.echouer(r.error());
      if (*trouve) {
        const auto& [m, raison] = **trouve;
        const auto [quoi, libelle] = changement(t.Dossier, t.Nom, m.Dossier, m.Nom);
        if (auto r = s_.Fusionner(t, m, b_.Analyse, quoi, libelle + " — reconnu à " + raison, true); !r)
          return groupe.echouer(r.error());
        if (auto r = groupe.apres(); !r) return r;
        touches_.push_back(t.ID);
        touches_.push_back(m.ID);
        ++b_.Requalifies;
        ++(quoi == "renomme" ? b_.Renommes : b_.Deplaces);
        continue;
      }
      if (auto r = s_.Disparaitre(t.ID, "absent de l'analyse : supprimé, ou sorti du périmètre"); !r)
        return groupe.echouer(r.error());
      if (auto r = groupe.apres(); !r) return r;
      partis_.emplace(t.Taille, t.Modifie);
      touches_.push_back(t.ID);
      ++b_.Disparus;
    }
  }
  return groupe.finir();
}

Resultat<std::optional<std::pair<store::Trace, std::string>>> Suivi::retrouver(const store::Trace& t) {
  using Reponse = std::optional<std::pair<store::Trace, std::string>>;
  if (!t.Jeton.empty()) {
    auto c = s_.NeufsParJeton(b_.Analyse, t.Jeton);
    if (!c) return echec(c.error());
    if (auto m = departager(std::move(*c), true, t)) return Reponse{{std::move(*m), "son jeton"}};
  }
  if (t.Taille < kTailleMinRapprochement) return Reponse{};
  auto c = s_.NeufsParTailleDate(b_.Analyse, t.Taille, t.Modifie);
  if (!c) return echec(c.error());
  std::vector<store::Trace> candidats;
  for (auto& m : *c)
    if (m.Jeton.empty() || t.Jeton.empty() || m.Jeton == t.Jeton) candidats.push_back(std::move(m));
  if (candidats.empty()) return Reponse{};
  if (t.Empreinte.empty()) {
    auto m = sansEmpreinte(candidats, t);
    if (!m) return echec(m.error());
    if (!*m) return Reponse{};
    return Reponse{{std::move(**m), "sa taille et sa date de modification, seules de leur espèce"}};
  }
  if (auto m = departager(std::move(candidats), false, t)) return Reponse{{std::move(*m), "son empreinte et sa taille"}};
  return Reponse{};
}

std::optional<store::Trace> Suivi::departager(std::vector<store::Trace> candidats, bool parJeton,
                                              const store::Trace& t) {
  if (!t.Empreinte.empty()) {
    std::vector<store::Trace> memes;
    for (const auto& c : candidats) {
      const std::string e = c.Empreinte.empty() ? EmpreinteRapide(c.Chemin, o_.Racine, dossiers_) : c.Empreinte;
      if (e == t.Empreinte) memes.push_back(c);
    }
    if (!parJeton || !memes.empty()) candidats = std::move(memes);
  }
  if (candidats.size() == 1) return std::move(candidats[0]);
  std::optional<store::Trace> gagnant;
  for (auto& c : candidats) {
    if (c.Nom != t.Nom) continue;
    if (gagnant) return std::nullopt;
    gagnant = std::move(c);
  }
  return gagnant;
}

Resultat<std::optional<store::Trace>> Suivi::sansEmpreinte(const std::vector<store::Trace>& candidats,
                                                           const store::Trace& t) {
  if (candidats.size() != 1) return std::optional<store::Trace>{};
  auto n = s_.NonRevusParTailleDate(o_.Racine, b_.Analyse, t.Taille, t.Modifie);
  if (!n) return echec(n.error());
  const store::Trace& m = candidats[0];
  if (*n != 1 || partis_.contains({t.Taille, t.Modifie}) || (m.Dossier != t.Dossier && m.Nom != t.Nom))
    return std::optional<store::Trace>{};
  return std::optional<store::Trace>{m};
}

Resultat<void> Suivi::copies() {
  auto partages = s_.JetonsPartages(b_.Analyse);
  if (!partages) return echec(partages.error());
  Regroupement groupe(s_);
  // A copy's token may lift its read-only attribute: the group is committed first.
  groupeOuvert_ = [&groupe] { return groupe.finir(); };
  struct Fin {
    std::function<Resultat<void>()>& f;
    ~Fin() { f = nullptr; }
  } fin{groupeOuvert_};
  for (const auto& p : *partages) {
    for (const auto& copie : p.Copies) {
      std::string jeton;
      if (o_.Jeton) {
        jeton = NouveauJeton();
        if (scan::EcrireJetonGarde(copie.Chemin, jeton, &garde_, o_.Racine)) {
          ++b_.JetonsPoses;
        } else {
          ++b_.EchecsJeton;
          jeton.clear();
        }
      }
      if (auto r = groupe.avant(); !r) return groupe.echouer(r.error());
      if (auto r = copie1(copie, jeton, p.Original); !r) return groupe.echouer(r.error());
      if (auto r = groupe.apres(); !r) return r;
      ++b_.Copies;
    }
  }
  return groupe.finir();
}

// One copy's new token and its journal line, together or not at all.
Resultat<void> Suivi::copie1(const store::Trace& copie, const std::string& jeton, const std::string& original) {
  auto sp = s_.Debuter();
  if (!sp) return echec(sp.error());
  if (auto r = s_.RemplacerJeton(copie.ID, jeton); !r) return r;
  if (auto r = journaliser(s_, "copie", "porte le jeton d'un autre fichier : c'en est une copie", copie.ID, original,
                           copie.Chemin);
      !r)
    return r;
  return sp->valider();
}

std::vector<std::pair<store::Trace, std::string>> Suivi::empreintesDe(std::vector<store::Trace>& lignes) {
  // The reads wait on the disk more than on the processor: a few threads, each
  // on a run of neighbouring rows with a folder cache of its own.
  std::vector<std::pair<store::Trace, std::string>> r(lignes.size());
  const std::size_t fils = std::min<std::size_t>(kLecteursEmpreintes, (lignes.size() + 63) / 64);
  auto faire = [&](std::size_t debut, std::size_t fin, plateforme::Dossiers& dossiers) {
    for (std::size_t i = debut; i < fin; ++i) {
      r[i].second = EmpreinteRapide(lignes[i].Chemin, o_.Racine, dossiers);
      r[i].first = std::move(lignes[i]);
    }
  };
  if (fils <= 1) {
    faire(0, lignes.size(), dossiers_);
    return r;
  }
  const std::size_t part = (lignes.size() + fils - 1) / fils;
  {
    std::vector<std::jthread> equipe;
    for (std::size_t f = 1; f < fils; ++f)
      equipe.emplace_back([&, f] {
        plateforme::Dossiers dossiers;
        faire(std::min(lignes.size(), f * part), std::min(lignes.size(), (f + 1) * part), dossiers);
      });
    faire(0, std::min(lignes.size(), part), dossiers_);
  }
  return r;
}

Resultat<void> Suivi::empreintesDesSosies() {
  // The (size, time) pairs that more than one row seen by this analysis shares, read
  // once: stamping fingerprints changes none of them.
  auto sosies = s_.TaillesDatesPartagees(b_.Analyse, kTailleMinRapprochement);
  if (!sosies) return echec(sosies.error());
  if (sosies->empty()) return {};
  // The candidate rows by id from the cursor, 1000 at a time, kept when their pair
  // is shared. Their stamps are written kEmpreintesParTransaction at a time (or
  // once kDureeParTransaction has passed), each write its own transaction: a crash
  // loses only fingerprints, which the next analysis takes again.
  std::vector<store::Vu> vus;
  auto debut = std::chrono::steady_clock::now();
  auto ecrire = [&]() -> Resultat<void> {
    if (vus.empty()) return {};
    if (auto r = s_.NoterVus(b_.Analyse, vus); !r) return r;
    vus.clear();
    debut = std::chrono::steady_clock::now();
    return {};
  };
  // A page's files are read while the page before is stamped and the next one
  // looked up: one page at a time in the readers' hands (they share the folder
  // cache), its result taken before the next is handed over.
  using Empreintes = std::vector<std::pair<store::Trace, std::string>>;
  std::future<Empreintes> enCours;
  auto ajouter = [&](Empreintes lues) -> Resultat<void> {
    for (auto& [l, empreinte] : lues) vus.push_back({std::move(l.Chemin), false, "", std::move(empreinte), l.ID});
    if (vus.size() >= kEmpreintesParTransaction || std::chrono::steady_clock::now() - debut >= kDureeParTransaction)
      return ecrire();
    return {};
  };
  for (std::int64_t curseur = 0;;) {
    auto lignes = s_.SansEmpreinteRapide(b_.Analyse, kTailleMinRapprochement, curseur, kPage);
    if (!lignes) return echec(lignes.error());
    Empreintes lues = enCours.valid() ? enCours.get() : Empreintes{};
    if (lignes->empty()) {
      if (auto r = ajouter(std::move(lues)); !r) return r;
      return ecrire();
    }
    curseur = lignes->back().ID;
    std::vector<store::Trace> page;
    for (auto& l : *lignes)
      if (sosies->contains({l.Taille, l.Modifie})) page.push_back(std::move(l));
    enCours = std::async(std::launch::async, [this, page = std::move(page)]() mutable { return empreintesDe(page); });
    if (auto r = ajouter(std::move(lues)); !r) return r;
  }
}

std::string Bilan::String() const {
  const std::string sep = " · ";
  std::string s;
  if (Premier) {
    s = "premier passage, " + scan::Nombre(Nouveaux) + " fichiers";
  } else {
    s = scan::Nombre(Nouveaux) + " nouveaux" + sep + scan::Nombre(Modifies) + " modifiés" + sep +
        scan::Nombre(Renommes) + " renommés" + sep + scan::Nombre(Deplaces) + " déplacés" + sep +
        scan::Nombre(Disparus) + " disparus";
    if (Revenus > 0) s += sep + scan::Nombre(Revenus) + " revenus";
    if (Copies > 0) s += sep + "dont " + scan::Nombre(Copies) + " copies";
  }
  if (JetonsPoses + EchecsJeton > 0)
    s += sep + scan::Nombre(JetonsPoses) + " jetons posés" + sep + scan::Nombre(EchecsJeton) + " refus du volume";
  return s;
}

}  // namespace sorvane::trace
