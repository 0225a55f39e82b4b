// Classification memory and qualification records: the remembered natures,
// the write of a file's nature with its source, the run summaries and the
// paged walk of the files whose nature is to be decided again.
#include <bit>
#include <ctime>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "store/memoire.h"
#include "store/requetes.h"
#include "store/totaux.h"

namespace sorvane::store {

namespace {

constexpr std::size_t kTrancheCles = 400;
constexpr int kPageReportes = 1000;

// "?, ?, ..., ?" with n placeholders.
std::string marques(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

}  // namespace

Resultat<std::map<std::string, Souvenir>> IndexMemoire::LireMemoire(const std::vector<std::string>& cles) const {
  std::map<std::string, Souvenir> trouves;
  for (std::size_t debut = 0; debut < cles.size(); debut += kTrancheCles) {
    std::size_t n = std::min(kTrancheCles, cles.size() - debut);
    auto a = DB();
    auto st = a.preparer("SELECT cle, etiquette, certitude, source, appui FROM dov_memoire WHERE cle IN (" +
                         marques(n) + ")");
    if (!st) return echec(st.error());
    for (std::size_t i = 0; i < n; ++i) st->lierUn(static_cast<int>(i + 1), cles[debut + i]);
    auto r = st->pourChaque([&] {
      Souvenir s{st->texte(0), st->texte(1), st->reel(2), st->texte(3), static_cast<int>(st->entier(4))};
      trouves[s.Cle] = std::move(s);
    });
    if (!r) return echec(r.error());
  }
  return trouves;
}

Resultat<void> IndexMemoire::EcrireMemoire(const std::vector<Souvenir>& souvenirs) const {
  if (souvenirs.empty()) return {};
  auto maintenant = static_cast<std::int64_t>(std::time(nullptr));
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  auto st = tx->acces().preparer(
      "INSERT OR REPLACE INTO dov_memoire (cle, etiquette, certitude, source, appui, quand) VALUES (?, ?, ?, ?, ?, ?)");
  if (!st) return echec(st.error());
  for (const auto& s : souvenirs) {
    st->lier(s.Cle, s.Etiquette, s.Certitude, s.Source.empty() ? std::string("dov") : s.Source, s.Appui, maintenant);
    if (auto r = st->executer(); !r) return r;
  }
  return tx->valider();
}

Resultat<void> IndexMemoire::MajQualificationNature(const model::Fichier& f) const {
  auto a = DB();
  auto st = a.preparer(
      "UPDATE fichiers SET etiquette = ?, entite = ?, certitude = ?, decision = ?, motif = ?, source_nature = ?, "
      "appui_nature = ?, etat = 'qualifie' WHERE id = ?");
  if (!st) return echec(st.error());
  st->lier(f.Etiquette, f.Entite, f.Certitude, f.Decision_, f.Motif, f.SourceNature, f.AppuiNature, f.ID);
  return st->executer();
}

namespace {

// Rows given to one batched UPDATE: its statement is kept prepared for that size.
constexpr std::size_t kTrancheLignes = 200;

// The rows of the next slice when `reste` are left: a whole slice, else the
// largest power of two in `reste`. A batch's last rows thus go in a few
// statements of sizes met before, found prepared in the connection's cache,
// rather than in one statement of a size of their own, compiled again for
// nearly every batch.
std::size_t tranche(std::size_t reste) {
  if (reste >= kTrancheLignes) return kTrancheLignes;
  return std::bit_floor(reste);
}

// Runs "UPDATE fichiers SET <affectations> FROM (VALUES ...) AS v WHERE fichiers.id = v.column1"
// over the chosen files, a slice at a time: one statement per slice rather
// than one per row, so that the pages a row's triggers and indexes touch are saved
// for the statement's undo once per slice. `lier(st, i, f)` binds a file's values
// from position i on, its id first; `valeurs` is how many that makes.
template <class T, class L>
Resultat<void> majParTranches(const Acces& a, std::string_view affectations, int valeurs,
                              const std::vector<const T*>& lignes, L lier) {
  for (std::size_t debut = 0, n = 0; debut < lignes.size(); debut += n) {
    n = tranche(lignes.size() - debut);
    std::string sql = "UPDATE fichiers SET ";
    sql += affectations;
    sql += " FROM (VALUES ";
    std::string ligne = "(?";
    for (int k = 1; k < valeurs; ++k) ligne += ", ?";
    ligne += ")";
    for (std::size_t i = 0; i < n; ++i) sql += (i == 0 ? "" : ", ") + ligne;
    sql += ") AS v WHERE fichiers.id = v.column1";
    auto st = a.preparer(sql);
    if (!st) return echec(st.error());
    for (std::size_t i = 0; i < n; ++i) lier(*st, static_cast<int>(i) * valeurs + 1, *lignes[debut + i]);
    if (auto r = st->executer(); !r) return r;
  }
  return {};
}

// One entry per id, the last given: an UPDATE joined to its values would take any
// one of an id's rows, where single updates in turn leave the last.
template <class T, class Id>
std::vector<const T*> derniers(const std::vector<T>& v, Id id) {
  std::vector<const T*> l;
  l.reserve(v.size());
  std::unordered_map<std::int64_t, std::size_t> place;
  place.reserve(v.size());
  for (const T& x : v) {
    auto [it, neuf] = place.try_emplace(id(x), l.size());
    if (neuf) l.push_back(&x);
    else l[it->second] = &x;
  }
  return l;
}

// What MajQualificationNature writes, from `v.column<premiere>` on, and its values
// bound from position i on, in the same order.
std::string affectationsNature(int premiere) {
  std::string s;
  int c = premiere;
  for (const char* colonne :
       {"etiquette", "entite", "certitude", "decision", "motif", "source_nature", "appui_nature"})
    s += std::string(colonne) + " = v.column" + std::to_string(c++) + ", ";
  return s + "etat = 'qualifie'";
}
constexpr int kValeursNature = 7;
void lierNature(Instruction& st, int i, const model::Fichier& f) {
  st.lierUn(i, f.Etiquette);
  st.lierUn(i + 1, f.Entite);
  st.lierUn(i + 2, f.Certitude);
  st.lierUn(i + 3, f.Decision_);
  st.lierUn(i + 4, f.Motif);
  st.lierUn(i + 5, f.SourceNature);
  st.lierUn(i + 6, f.AppuiNature);
}

// The ids of the records, in their order.
std::vector<std::int64_t> idsDe(const std::vector<const model::Fichier*>& l) {
  std::vector<std::int64_t> ids;
  ids.reserve(l.size());
  for (const model::Fichier* f : l) ids.push_back(f->ID);
  return ids;
}

// The text stage of a batch, in one transaction and one batch write: a read
// file's row by `pourLus` with its id, extract, readability and reading reason,
// then `plusLus` values bound by `lierPlusLu`; a sensitive one's by
// `pourSensibles` with its id, readability, reading reason and kinds, then
// `plusSensibles` values bound by `lierPlusSensible`. A later record of an id
// replaces an earlier one.
template <class L, class S>
Resultat<void> etapeTexte(const Noyau& noyau, std::string_view quoi, const std::vector<model::Fichier>& lot,
                          std::string_view pourLus, int plusLus, L lierPlusLu, std::string_view pourSensibles,
                          int plusSensibles, S lierPlusSensible) {
  if (lot.empty()) return {};
  const auto tous = derniers(lot, [](const model::Fichier& f) { return f.ID; });
  std::vector<const model::Fichier*> lus, sensibles;
  for (const model::Fichier* f : tous) (f->Sensible ? sensibles : lus).push_back(f);
  auto tx = noyau.Debuter();
  if (!tx) return echec(quoi, tx.error());
  const Acces& a = tx->acces();
  auto r = EcrireEnLot(a, idsDe(tous), [&]() -> Resultat<void> {
    if (auto e = majParTranches(a, pourLus, 4 + plusLus, lus,
                                [&](Instruction& st, int i, const model::Fichier& f) {
                                  st.lierUn(i, f.ID);
                                  st.lierUn(i + 1, f.Extrait);
                                  st.lierUn(i + 2, f.Extractible);
                                  st.lierUn(i + 3, f.Lecture);
                                  lierPlusLu(st, i + 4, f);
                                });
        !e)
      return e;
    return majParTranches(a, pourSensibles, 4 + plusSensibles, sensibles,
                          [&](Instruction& st, int i, const model::Fichier& f) {
                            st.lierUn(i, f.ID);
                            st.lierUn(i + 1, f.Extractible);
                            st.lierUn(i + 2, f.Lecture);
                            st.lierUn(i + 3, EnJson(f.MotifsSensibles));
                            lierPlusSensible(st, i + 4, f);
                          });
  });
  if (!r) return echec(quoi, r.error());
  if (auto v = tx->valider(); !v) return echec(quoi, v.error());
  return {};
}

}  // namespace

Resultat<void> IndexMemoire::MajExtraits(const std::vector<model::Fichier>& lot) const {
  // MajExtrait of each file, followed, for a sensitive one, by MarquerSensible in the same statement.
  return etapeTexte(
      *this, "enregistrement des extraits", lot,
      "extrait = v.column2, extractible = v.column3, lecture = v.column4, etat = 'extrait'", 0,
      [](Instruction&, int, const model::Fichier&) {},
      "extrait = '', extractible = v.column2, lecture = v.column3, etat = 'extrait', sensible = 1, "
      "motifs_sensibles = v.column4, decision = 'sensible', motif = v.column5",
      1, [](Instruction& st, int i, const model::Fichier& f) { st.lierUn(i, MotifSensible(f.MotifsSensibles)); });
}

Resultat<void> IndexMemoire::MajQualificationsNature(const std::vector<model::Fichier>& fichiers) const {
  if (fichiers.empty()) return {};
  constexpr std::string_view quoi = "enregistrement des qualifications";
  const auto tous = derniers(fichiers, [](const model::Fichier& f) { return f.ID; });
  auto tx = Debuter();
  if (!tx) return echec(quoi, tx.error());
  static const std::string affectations = affectationsNature(2);
  auto r = EcrireEnLot(tx->acces(), idsDe(tous), [&] {
    return majParTranches(tx->acces(), affectations, 1 + kValeursNature, tous,
                          [](Instruction& st, int i, const model::Fichier& f) {
                            st.lierUn(i, f.ID);
                            lierNature(st, i + 1, f);
                          });
  });
  if (!r) return echec(quoi, r.error());
  if (auto v = tx->valider(); !v) return echec(quoi, v.error());
  return {};
}

Resultat<void> IndexMemoire::MajExtraitsEtNatures(const std::vector<model::Fichier>& lot) const {
  // MarquerSensible's decision and reason are left out: the nature's write replaces them.
  static const std::string pourLus =
      "extrait = v.column2, extractible = v.column3, lecture = v.column4, " + affectationsNature(5);
  static const std::string pourSensibles =
      "extrait = '', extractible = v.column2, lecture = v.column3, sensible = 1, motifs_sensibles = v.column4, " +
      affectationsNature(5);
  return etapeTexte(*this, "enregistrement des extraits", lot, pourLus, kValeursNature,
                    lierNature, pourSensibles, kValeursNature, lierNature);
}

Resultat<void> IndexMemoire::EcrireLotDecide(const std::vector<model::Fichier>& lot,
                                             const std::vector<model::Dossier>& dossiers) const {
  constexpr std::string_view quoi = "enregistrement des extraits";
  auto a = DB();
  if (auto r = a.executer("PRAGMA synchronous = NORMAL"); !r) return echec(quoi, r.error());
  struct Retour {
    const Acces& a;
    ~Retour() { (void)a.executer("PRAGMA synchronous = FULL"); }
  } retour{a};
  auto tx = Debuter();
  if (!tx) return echec(quoi, tx.error());
  if (auto r = MajExtraitsEtNatures(lot); !r) return r;
  if (auto r = EnregistrerDossiers(dossiers); !r) return echec("dossiers", r.error());
  if (auto r = tx->valider(); !r) return echec(quoi, r.error());
  return {};
}

Resultat<bool> IndexMemoire::ReporterJournal() const { return db->reporterWal(); }

Resultat<std::int64_t> IndexMemoire::CompterAQualifier() const {
  return entierSur(DB(), "SELECT COUNT(*) FROM fichiers WHERE etat IN ('inventorie', 'extrait')");
}

Resultat<void> IndexMemoire::EnregistrerBilan(const BilanQualification& b) const {
  auto a = DB();
  auto st = a.preparer(
      "INSERT INTO qualifications (debut, fin, fichiers, appels, jetons, plafond, sources) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!st) return echec(st.error());
  std::string sources =
      nlohmann::json(b.Sources).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  st->lier(b.Debut, b.Fin, b.Fichiers, b.Appels, b.Jetons, b.Plafond, sources);
  return st->executer();
}

Resultat<std::optional<BilanQualification>> IndexMemoire::DernierBilan() const {
  auto a = DB();
  auto st = a.preparer(
      "SELECT debut, fin, fichiers, appels, jetons, plafond, sources FROM qualifications ORDER BY id DESC LIMIT 1");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r) return std::optional<BilanQualification>{};
  BilanQualification b;
  b.Debut = st->entier(0);
  b.Fin = st->entier(1);
  b.Fichiers = static_cast<int>(st->entier(2));
  b.Appels = static_cast<int>(st->entier(3));
  b.Jetons = st->entier(4);
  b.Plafond = st->drapeau(5);
  auto j = nlohmann::json::parse(st->texte(6), nullptr, false);
  if (j.is_object()) {
    for (const auto& [cle, n] : j.items()) {
      if (!n.is_number_integer()) {
        b.Sources.clear();
        break;
      }
      b.Sources[cle] = n.get<int>();
    }
  }
  return std::optional<BilanQualification>(std::move(b));
}

Resultat<void> IndexMemoire::NaturesReportees(
    const std::vector<std::string>& sources,
    const std::function<Resultat<void>(const std::vector<Reporte>&)>& traiter) const {
  if (sources.empty()) return {};
  // Most runs have nothing deferred, which the partial index on the nature
  // source tells at once, where the paged walk below (led by the batch column)
  // would read every row of the table before the run may start. The check is
  // broader than the walk: when it finds a row, the walk decides.
  {
    auto a = DB();
    auto st = a.preparer("SELECT EXISTS (SELECT 1 FROM fichiers WHERE source_nature <> '' AND source_nature IN (" +
                         marques(sources.size()) + ") AND +etat = 'qualifie' AND +lot_id = 0)");
    if (!st) return echec(st.error());
    int i = 0;
    for (const auto& s : sources) st->lierUn(++i, s);
    bool aucun = true;
    if (auto r = st->pourChaque([&] { aucun = st->entier(0) == 0; }); !r) return echec(r.error());
    if (aucun) return {};
  }
  // `source_nature <> ''` lets the partial index on the nature source serve.
  const std::string sql =
      "SELECT f.id, f.chemin, f.dossier, f.nom, f.extension, f.taille, f.modifie, f.accede, f.cree, "
      "f.acces_fiable, f.extractible, f.lecture, f.sensible, "
      "IFNULL(d.applicatif, 0), IFNULL(d.decision, ''), IFNULL(d.motif, '') "
      "FROM fichiers f LEFT JOIN dossiers d ON d.chemin = f.dossier "
      "WHERE f.etat = 'qualifie' AND f.lot_id = 0 AND f.source_nature <> '' AND f.source_nature IN (" +
      marques(sources.size()) + ") AND f.id > ? ORDER BY f.id LIMIT " + std::to_string(kPageReportes);
  std::int64_t apres = 0;
  for (;;) {
    std::vector<Reporte> page;
    {
      auto a = DB();
      auto st = a.preparer(sql);
      if (!st) return echec(st.error());
      int i = 0;
      for (const auto& s : sources) st->lierUn(++i, s);
      st->lierUn(++i, apres);
      auto r = st->pourChaque([&] {
        Reporte p;
        auto& f = p.Fichier;
        LireIdentite(*st, f);
        f.Accede = st->entier(7);
        f.Cree = st->entier(8);
        f.AccesFiable = st->drapeau(9);
        f.Extractible = st->drapeau(10);
        f.Lecture = st->texte(11);
        f.Sensible = st->drapeau(12);
        f.Etat_.clear();  // only the fields read are filled
        p.Dossier.Chemin = f.Dossier;
        p.Dossier.Applicatif = st->drapeau(13);
        p.Dossier.Decision_ = st->texte(14);
        p.Dossier.Motif = st->texte(15);
        page.push_back(std::move(p));
      });
      if (!r) return echec(r.error());
    }
    // The connection is free again: the function may write to the index.
    if (page.empty()) return {};
    if (auto r = traiter(page); !r) return r;
    apres = page.back().Fichier.ID;
  }
}

}  // namespace sorvane::store
