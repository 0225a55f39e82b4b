// The test copy of the index: made beside the real index with VACUUM INTO,
// marked inside, recognised and reopened; and the moves simulated in it.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "store/deplacements.h"
#include "store/store.h"

namespace sorvane::store {

namespace {

namespace fs = std::filesystem;

// The absolute, lexically clean form of a path, for comparisons.
std::string absolu(const std::string& chemin) {
  std::error_code ec;
  fs::path p = fs::absolute(chemin, ec);
  if (ec) p = chemin;
  return p.lexically_normal().string();
}

// The test copies this process opened through OuvrirTest, by absolute path: a
// copy held open here is never deleted or replaced under its handle.
class CopiesOuvertes {
 public:
  // Notes a handle's connection on the copy at that path.
  void noter(const std::string& chemin, const std::shared_ptr<Connexion>& c) {
    std::lock_guard v(mutex_);
    connexions_.emplace(absolu(chemin), c);
  }
  // True when a connection of this process on that copy is still open.
  bool tenue(const std::string& chemin) {
    std::vector<std::shared_ptr<Connexion>> vivantes;
    {
      std::lock_guard v(mutex_);
      auto [debut, fin] = connexions_.equal_range(absolu(chemin));
      for (auto it = debut; it != fin;) {
        if (auto c = it->second.lock()) {
          vivantes.push_back(std::move(c));
          ++it;
        } else {
          it = connexions_.erase(it);
        }
      }
    }
    // Looked at outside the registry's lock: taking a connection may wait.
    for (const auto& c : vivantes)
      if (Acces(*c).brut() != nullptr) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::string, std::weak_ptr<Connexion>> connexions_;
};

CopiesOuvertes& copiesOuvertes() {
  static CopiesOuvertes registre;
  return registre;
}

// Removes a file; one already missing is fine.
Resultat<void> supprimer(const std::string& chemin) {
  if (::unlink(chemin.c_str()) != 0 && errno != ENOENT)
    return echecSysteme(errno, "suppression de " + chemin);
  return {};
}

// A connection of its own to a file, with the busy wait; closed with the value.
Resultat<std::unique_ptr<Connexion>> connecter(const std::string& chemin, int drapeaux) {
  sqlite3* brut = nullptr;
  int rc = sqlite3_open_v2(chemin.c_str(), &brut, drapeaux | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Erreur e = erreurSqlite(brut, rc);
    sqlite3_close_v2(brut);
    return echec(std::move(e));
  }
  sqlite3_busy_timeout(brut, 10000);
  return std::make_unique<Connexion>(brut);
}

// Marks the preparation file as a test copy: no open intent, no read-only
// attribute to put back, no sign-in session of the real console.
Resultat<void> marquer(const std::string& prepa) {
  auto c = connecter(prepa, SQLITE_OPEN_READWRITE);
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
  if (auto r = Acces(**c).executer("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return r;
  return (*c)->fermer();
}

}  // namespace

std::string Store::Chemin() const {
  auto a = DB();
  auto st = a.preparer("SELECT file FROM pragma_database_list WHERE name = 'main'");
  if (!st) return "";
  auto la = st->suivante();
  if (!la || !*la) return "";
  return st->texte(0);
}

std::string CheminTest(const std::string& index) {
  fs::path dossier = fs::path(index).parent_path();
  return dossier.empty() ? std::string("sorvane-test.db") : (dossier / "sorvane-test.db").string();
}

bool EstCopieDeTest(const std::string& chemin) {
  std::error_code ec;
  if (!fs::is_regular_file(chemin, ec)) return false;
  auto c = connecter(chemin, SQLITE_OPEN_READONLY);
  if (!c) return false;
  auto mode = LireModeTest(**c);
  return mode && mode->first;
}

Resultat<void> Store::CopierPourTest(const std::string& cible) const {
  if (test) return echec("une copie de test ne se recopie pas");
  if (std::string moi = Chemin(); !moi.empty() && absolu(moi) == absolu(cible))
    return echec("la copie de test ne peut pas remplacer l'index réel");
  if (copiesOuvertes().tenue(cible)) return echec("copie de test ouverte : rien n'est remplacé");

  std::error_code ec;
  if (fs::exists(cible, ec)) {
    if (!EstCopieDeTest(cible))
      return echec(fmt::format("{} existe et n'est pas une copie de test : rien n'est remplacé", cible));
    for (const char* suffixe : {"", "-wal", "-shm"})
      if (auto r = supprimer(cible + suffixe); !r) return r;
  }
  const std::string prepa = cible + ".prepa";
  for (const char* suffixe : {"", "-wal", "-shm"}) (void)supprimer(prepa + suffixe);

  {
    auto a = DB();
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

Resultat<std::unique_ptr<Store>> OuvrirTest(const Store& reel, bool neuve) {
  if (reel.EstTest()) return echec("l'index ouvert est déjà une copie de test");
  const std::string chemin = reel.Chemin();
  if (chemin.empty()) return echec("index en mémoire : pas de copie de test");
  const std::string copie = CheminTest(chemin);

  std::error_code ec;
  const bool existe = fs::exists(copie, ec) && !ec;
  if (existe && !neuve && !EstCopieDeTest(copie))
    return echec(fmt::format("{} existe et n'est pas une copie de test : rien n'est remplacé", copie));
  if (!existe || neuve)
    if (auto r = reel.CopierPourTest(copie); !r) return echec(r.error());

  auto s = Ouvrir(copie);
  if (!s) return s;
  if (!(*s)->EstTest()) {
    (void)(*s)->Fermer();
    if (!existe || neuve) return echec("copie de test sans marque");
    return echec(fmt::format("{} existe et n'est pas une copie de test : rien n'est remplacé", copie));
  }
  copiesOuvertes().noter(copie, (*s)->db);
  return s;
}

namespace {

// Records one simulated move in one transaction: the file's row read by `lecture`
// completes the journal line (`remplir`), the line is appended, then the row is
// updated by `maj` with the values that `lier` binds.
template <class Remplir, class Lier>
Resultat<void> simuler(const Store& s, model::EntreeJournal e, const char* lecture, Remplir remplir,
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

Resultat<void> Store::SimulerArchivage(std::int64_t fichier, std::int64_t lot, const std::string& qui,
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

Resultat<void> Store::SimulerRestitution(std::int64_t fichier, std::int64_t lot, const std::string& qui) const {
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

Resultat<std::set<std::string>> Store::OriginesArchivees() const {
  auto a = DB();
  auto st = a.preparer("SELECT origine FROM fichiers WHERE etat = 'archive' AND origine <> ''");
  if (!st) return echec(st.error());
  std::set<std::string> origines;
  if (auto r = st->pourChaque([&] { origines.insert(st->texte(0)); }); !r) return echec(r.error());
  return origines;
}

}  // namespace sorvane::store
