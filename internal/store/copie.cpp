// The test copy of the index: made beside the real index with VACUUM INTO,
// marked inside, recognised and reopened; and the moves simulated in it. Also
// the backup, a compacted copy of the index written into a file made for it.
//
// A copy is never replaced under a handle open on it, in this process or in
// another: every handle holds a shared lock on the copy's guard file (the
// copy's name followed by ".garde") for as long as its connection is open, and
// a copy is made only under the exclusive lock, taken without waiting. In the
// process, one mutex serialises the making and the opening of copies.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "plateforme/plateforme.h"
#include "plateforme/verrou.h"
#include "store/deplacements.h"
#include "store/copie.h"
#include "store/store.h"

namespace sorvane::store {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOuverte = "copie de test ouverte : rien n'est remplacé";

// The absolute, lexically clean form of a path, for comparisons.
std::string absolu(const std::string& chemin) {
  std::error_code ec;
  fs::path p = fs::absolute(chemin, ec);
  if (ec) p = chemin;
  return p.lexically_normal().string();
}

// The mutex under which this process makes and opens test copies.
std::recursive_mutex& gardeCopies() {
  static std::recursive_mutex m;
  return m;
}

// Opens (creating it when missing) the guard file of a copy. It stays empty;
// readable by all, like the copy, so that another account opening the copy can
// take the shared lock, which a reading open allows; replacing needs writing.
Resultat<plateforme::Descripteur> ouvrirGarde(const std::string& copie) {
  const std::string chemin = copie + ".garde";
  if (auto v = plateforme::VerifierChemin(chemin); !v) return echec(v.error());
  int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EACCES) fd = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return echecSysteme(errno, "ouverture de " + chemin);
  return plateforme::Descripteur(fd);
}

// Takes the guard exclusively without waiting: the refusal when a handle, here
// or in another process, holds the copy open.
Resultat<void> garderSeul(const plateforme::Descripteur& garde) {
  auto pris = plateforme::VerrouillerOctets(garde.fd(), 0, 1);
  if (!pris) return echec("garde de la copie de test", pris.error());
  if (!*pris) return echec(kOuverte);
  return {};
}

// Takes the guard in shared mode, waiting while a copy is being made.
Resultat<void> garderPartage(const plateforme::Descripteur& garde) {
  if (auto r = plateforme::PartagerOctets(garde.fd(), 0, 1); !r) return echec("garde de la copie de test", r.error());
  return {};
}

// Removes a file; one already missing is fine.
Resultat<void> supprimer(const std::string& chemin) {
  if (::unlink(chemin.c_str()) != 0 && errno != ENOENT)
    return echecSysteme(errno, "suppression de " + chemin);
  return {};
}

// Refuses planted side files of a copy (or of its preparation file) before
// SQLite opens them: they must be absent or owned like the file itself.
Resultat<void> annexesSures(const std::string& copie) {
  struct stat st {};
  const uid_t proprietaire = ::lstat(copie.c_str(), &st) == 0 ? st.st_uid : ::geteuid();
  if (auto r = VerifierAnnexes(copie, proprietaire); !r) return echec("copie de test", r.error());
  return {};
}

// Creates the preparation file empty and owner-only, new only: the copy holds the
// whole index (password hashes, sealed secrets, every path), and SQLite gives its
// -wal and -shm files the mode of the file they belong to.
Resultat<void> creerPrepa(const std::string& prepa) {
  if (auto v = plateforme::VerifierChemin(prepa); !v) return echec(v.error());
  const int fd = ::open(prepa.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return echecSysteme(errno, "création de " + prepa);
  // Whatever the process umask left, the mode is exactly owner read and write.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    (void)::unlink(prepa.c_str());
    return echecSysteme(e, "droits de " + prepa);
  }
  ::close(fd);
  return {};
}

// Marks the preparation file as a test copy: no open intent, no read-only
// attribute to put back, no sign-in session of the real console.
Resultat<void> marquer(const std::string& prepa) {
  auto c = Connecter(prepa, SQLITE_OPEN_READWRITE);
  if (!c) return echec(c.error());
  {
    auto tx = Transaction::debuter(**c);
    if (!tx) return echec(tx.error());
    const Acces& a = tx->acces();
    const auto contexte = "préparation de la copie de test";
    auto haut = a.preparer("SELECT IFNULL(MAX(id), 0) FROM journal");
    if (!haut) return echec(contexte, haut.error());
    auto la = haut->suivante();
    if (!la) return echec(contexte, la.error());
    const std::int64_t depuis = haut->entier(0);
    haut->reinitialiser();
    const auto maintenant = static_cast<std::int64_t>(std::time(nullptr));

    if (auto r = a.executer("CREATE TABLE IF NOT EXISTS mode_test (id INTEGER PRIMARY KEY CHECK (id = 1), "
                            "depuis INTEGER NOT NULL, cree INTEGER NOT NULL, source TEXT NOT NULL)");
        !r)
      return echec(contexte, r.error());
    auto fermer = a.preparer("UPDATE intentions SET fin = ?, issue = 'copie de test' WHERE fin = 0");
    if (!fermer) return echec(contexte, fermer.error());
    fermer->lier(maintenant);
    if (auto r = fermer->executer(); !r) return echec(contexte, r.error());
    if (auto r = a.executer("DELETE FROM lecture_seule"); !r) return echec(contexte, r.error());

    auto sessions = a.preparer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sessions'");
    if (!sessions) return echec(sessions.error());
    auto ls = sessions->suivante();
    if (!ls) return echec(ls.error());
    const bool avecSessions = sessions->entier(0) > 0;
    sessions->reinitialiser();
    if (avecSessions)
      if (auto r = a.executer("DELETE FROM sessions"); !r) return echec(r.error());

    auto marque = a.preparer("INSERT INTO mode_test (id, depuis, cree, source) VALUES (1, ?, ?, 'copie')");
    if (!marque) return echec(marque.error());
    marque->lier(depuis, maintenant);
    if (auto r = marque->executer(); !r) return echec(r.error());
    if (auto r = tx->valider(); !r) return r;
  }
  if (auto r = (*c)->tronquerWal(); !r) return r;
  return (*c)->fermer();
}

// The refusals before any copy: a test copy is not copied again, and the copy
// never takes the place of the index itself.
Resultat<void> recevable(const IndexCopie& s, const std::string& cible) {
  if (s.EstTest()) return echec("une copie de test ne se recopie pas");
  auto moi = s.Chemin();
  if (!moi) return echec(moi.error());
  if (!moi->empty() && absolu(*moi) == absolu(cible)) return echec("la copie de test ne peut pas remplacer l'index réel");
  return {};
}

// Makes the copy at `cible` afresh; the caller holds its guard exclusively.
Resultat<void> remplacer(const IndexCopie& s, const std::string& cible) {
  if (auto r = annexesSures(cible); !r) return r;
  std::error_code ec;
  if (fs::exists(cible, ec)) {
    if (!EstCopieDeTest(cible))
      return echec(fmt::format("{} existe et n'est pas une copie de test : rien n'est remplacé", cible));
    for (const char* suffixe : {"", "-wal", "-shm"})
      if (auto r = supprimer(cible + suffixe); !r) return r;
  }
  const std::string prepa = cible + ".prepa";
  for (const char* suffixe : {"", "-wal", "-shm"}) (void)supprimer(prepa + suffixe);
  if (auto r = creerPrepa(prepa); !r) return r;
  if (auto r = annexesSures(prepa); !r) {
    (void)supprimer(prepa);
    return r;
  }

  {
    auto a = s.DB();
    auto st = a.preparer("VACUUM INTO ?");
    if (!st) return echec("copie de l'index", st.error());
    st->lier(prepa);
    if (auto r = st->executer(); !r) return echec("copie de l'index", r.error());
  }
  if (auto r = marquer(prepa); !r) {
    for (const char* suffixe : {"", "-wal", "-shm"}) (void)supprimer(prepa + suffixe);
    return r;
  }
  if (::rename(prepa.c_str(), cible.c_str()) != 0)
    return echecSysteme(errno, fmt::format("renommage de {} en {}", prepa, cible));
  return {};
}

}  // namespace

Resultat<std::string> IndexCopie::Chemin() const {
  auto a = DB();
  auto st = a.preparer("SELECT file FROM pragma_database_list WHERE name = 'main'");
  if (!st) return echec("chemin de l'index", st.error());
  auto la = st->suivante();
  if (!la) return echec("chemin de l'index", la.error());
  if (!*la) return std::string();
  return st->texte(0);
}

Resultat<void> IndexCopie::Sauvegarder(const std::string& chemin) const {
  auto a = DB();
  auto stmt = a.preparer("VACUUM INTO ?");
  if (!stmt) return echec(stmt.error());
  stmt->lier(chemin);
  return stmt->executer();
}

std::string CheminTest(const std::string& index) {
  fs::path dossier = fs::path(index).parent_path();
  return dossier.empty() ? std::string("sorvane-test.db") : (dossier / "sorvane-test.db").string();
}

bool EstCopieDeTest(const std::string& chemin) {
  std::error_code ec;
  if (!fs::is_regular_file(chemin, ec)) return false;
  if (!annexesSures(chemin)) return false;
  auto c = Connecter(chemin, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!c) return false;
  auto mode = LireModeTest(**c);
  return mode && mode->first;
}

Resultat<void> IndexCopie::CopierPourTest(const std::string& cible) const {
  std::lock_guard serie(gardeCopies());
  if (auto r = recevable(*this, cible); !r) return r;
  auto garde = ouvrirGarde(cible);
  if (!garde) return echec(garde.error());
  if (auto r = garderSeul(*garde); !r) return r;
  return remplacer(*this, cible);
}  // the guard is let go with its descriptor

Resultat<std::unique_ptr<Store>> OuvrirTest(const Store& reel, bool neuve) {
  std::lock_guard serie(gardeCopies());
  if (reel.EstTest()) return echec("l'index ouvert est déjà une copie de test");
  auto chemin = reel.Chemin();
  if (!chemin) return echec(chemin.error());
  if (chemin->empty()) return echec("index en mémoire : pas de copie de test");
  const std::string copie = CheminTest(*chemin);
  const std::string pasUneCopie = fmt::format("{} existe et n'est pas une copie de test : rien n'est remplacé", copie);

  auto garde = ouvrirGarde(copie);
  if (!garde) return echec(garde.error());
  std::error_code ec;
  bool faite = false;
  if (neuve || !fs::exists(copie, ec) || ec) {
    if (auto r = recevable(reel, copie); !r) return echec(r.error());
    if (auto r = garderSeul(*garde); !r) return echec(r.error());
    if (auto r = remplacer(reel, copie); !r) return echec(r.error());
    faite = true;
  }
  // Shared from here on (an exclusive lock becomes shared): held by the handle.
  if (auto r = garderPartage(*garde); !r) return echec(r.error());
  if (!faite) {
    if (auto r = annexesSures(copie); !r) return echec(r.error());
    if (!EstCopieDeTest(copie)) return echec(pasUneCopie);
  }

  auto s = Ouvrir(copie);
  if (!s) return s;
  if (!(*s)->EstTest()) {
    (void)(*s)->Fermer();
    return echec(faite ? std::string("copie de test sans marque") : pasUneCopie);
  }
  (*s)->db->garder(garde->liberer());
  return s;
}

namespace {

// Records one simulated move in one transaction: the file's row read by `lecture`
// completes the journal line (`remplir`), the line is appended, then the row is
// updated by `maj` with the values that `lier` binds.
template <class Remplir, class Lier>
Resultat<void> simuler(const IndexCopie& s, model::EntreeJournal e, const char* lecture, Remplir remplir,
                       const char* maj, Lier lier) {
  if (!s.EstTest()) return echec("simulation refusée : l'index n'est pas une copie de test");
  auto tx = s.Debuter();
  if (!tx) return echec(tx.error());
  const Acces& a = tx->acces();
  e.Quand = static_cast<model::Temps>(std::time(nullptr));
  {
    auto st = a.preparer(lecture);
    if (!st) return echec(st.error());
    st->lier(e.FichierID);
    auto la = st->suivante();
    if (!la) return echec(la.error());
    if (!*la) return echec(AucuneLigne());
    remplir(*st, e);
  }
  if (auto r = s.Journaliser(e); !r) return r;
  auto st = a.preparer(maj);
  if (!st) return echec(st.error());
  lier(*st, e);
  if (auto r = st->executer(); !r) return r;
  return tx->valider();
}

// A journal line of a move, before its paths and detail.
model::EntreeJournal ligne(const char* quoi, std::int64_t fichier, std::int64_t lot, const std::string& qui) {
  model::EntreeJournal e;
  e.Quoi = quoi;
  e.FichierID = fichier;
  e.LotID = lot;
  e.Qui = qui;
  return e;
}

}  // namespace

Resultat<void> IndexCopie::SimulerArchivage(std::int64_t fichier, std::int64_t lot, const std::string& qui,
                                       const std::string& cheminArchive, const std::string& empreinte) const {
  return simuler(
      *this, ligne("archivage", fichier, lot, qui), "SELECT etiquette, motif, chemin FROM fichiers WHERE id = ?",
      [&](const Instruction& l, model::EntreeJournal& e) {
        e.Detail = l.texte(0) + " — " + l.texte(1);
        e.Avant = l.texte(2);
        e.Apres = cheminArchive;
      },
      "UPDATE fichiers SET etat = 'archive', empreinte = ?, "
      "origine = CASE WHEN origine = '' THEN chemin ELSE origine END, chemin = ? WHERE id = ?",
      [&](Instruction& st, const model::EntreeJournal&) { st.lier(empreinte, cheminArchive, fichier); });
}

Resultat<void> IndexCopie::SimulerRestitution(std::int64_t fichier, std::int64_t lot, const std::string& qui) const {
  return simuler(
      *this, ligne("restauration", fichier, lot, qui), "SELECT chemin, origine FROM fichiers WHERE id = ?",
      [](const Instruction& l, model::EntreeJournal& e) {
        e.Avant = l.texte(0);
        e.Apres = l.texte(1).empty() ? e.Avant : l.texte(1);
      },
      "UPDATE fichiers SET etat = 'restaure', lot_id = 0, decision = 'garder', motif = ?, chemin = ?, "
      "origine = '' WHERE id = ?",
      [&](Instruction& st, const model::EntreeJournal& e) { st.lier(kMotifRendu, e.Apres, fichier); });
}

Resultat<std::set<std::string>> IndexCopie::OriginesArchivees() const {
  auto a = DB();
  auto st = a.preparer("SELECT origine FROM fichiers WHERE etat = 'archive' AND origine <> ''");
  if (!st) return echec(st.error());
  std::set<std::string> origines;
  if (auto r = st->pourChaque([&] { origines.insert(st->texte(0)); }); !r) return echec(r.error());
  return origines;
}

}  // namespace sorvane::store
