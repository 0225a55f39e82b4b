// Listings, filters and masked queries: the console's file and journal lists with
// their filters, sort keys, pages and walks, the archived files, the lookups by id
// or path, and the analysed roots. A reader's closed clause is placed in fixed
// ways only: negated beside a search text, as the first sort term of a revealing
// key, and in the closed counts. Every request value is bound.

#include "store/store.h"

namespace sorvane::store {

namespace {

// Rows per page of the walks, and values per statement of the lookups.
constexpr int kPageParcours = 1000;
constexpr std::size_t kMorceau = 500;

// Binds the values from position 1 on.
void lierTout(Instruction& st, const std::vector<ValeurSql>& valeurs) {
  int i = 0;
  for (const auto& v : valeurs) std::visit([&](const auto& x) { st.lierUn(++i, x); }, v);
}

// Appends the values of a closed clause.
void ajouterTextes(std::vector<ValeurSql>& valeurs, const std::vector<std::string>& textes) {
  valeurs.insert(valeurs.end(), textes.begin(), textes.end());
}

// "?, ?, ?": n placeholders.
std::string marqueurs(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// The file columns with an empty text in place of the extract.
const std::string& colonnesSansExtrait() {
  static const std::string colonnes = [] {
    std::string c = ColonnesFichier();
    const std::string extrait = ", extrait, ";
    c.replace(c.find(extrait), extrait.size(), ", '', ");
    return c;
  }();
  return colonnes;
}

// The page's limit and offset, when it has a limit.
std::string limiter(int limite, int decalage, std::vector<ValeurSql>& valeurs) {
  if (limite <= 0) return "";
  valeurs.emplace_back(std::int64_t{limite});
  valeurs.emplace_back(std::int64_t{decalage < 1 ? 0 : decalage});
  return " LIMIT ? OFFSET ?";
}

// Reads every row of a query of the file columns.
Resultat<std::vector<model::Fichier>> lireFichiers(const Store& s, const std::string& sql,
                                                   const std::vector<ValeurSql>& valeurs) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  lierTout(*st, valeurs);
  std::vector<model::Fichier> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(LireFichier(*st)); }); !r) return echec(r.error());
  return liste;
}

// Reads every row of a query of the journal columns.
Resultat<std::vector<model::EntreeJournal>> lireJournal(const Store& s, const std::string& sql,
                                                        const std::vector<ValeurSql>& valeurs) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  lierTout(*st, valeurs);
  std::vector<model::EntreeJournal> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(LireEntree(*st)); }); !r) return echec(r.error());
  return liste;
}

// The single whole number of a query.
Resultat<std::int64_t> compter(const Store& s, const std::string& sql, const std::vector<ValeurSql>& valeurs) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  lierTout(*st, valeurs);
  auto r = st->suivante();
  if (!r) return echec(r.error());
  return *r ? st->entier(0) : 0;
}

// Hands every page read at offsets 0, 1000, 2000... to the callback; stops after a
// short page, at a query's error or at the callback's.
template <class T, class Lire>
Resultat<void> parcourir(Lire&& lire, const std::function<Resultat<void>(const std::vector<T>&)>& rappel) {
  for (int decalage = 0;; decalage += kPageParcours) {
    Resultat<std::vector<T>> page = lire(decalage);
    if (!page) return echec(page.error());
    if (!page->empty())
      if (auto r = rappel(*page); !r) return r;
    if (page->size() < static_cast<std::size_t>(kPageParcours)) return {};
  }
}

// Reads the rows of a lookup in chunks of 500 values, one statement each.
template <class V, class F>
Resultat<void> parMorceaux(const Store& s, const std::vector<V>& liste, const std::string& debut, F&& ligne) {
  for (std::size_t i = 0; i < liste.size(); i += kMorceau) {
    const std::size_t n = std::min(kMorceau, liste.size() - i);
    auto a = s.DB();
    auto st = a.preparer(debut + " IN (" + marqueurs(n) + ")");
    if (!st) return echec(st.error());
    for (std::size_t k = 0; k < n; ++k) st->lierUn(static_cast<int>(k + 1), liste[i + k]);
    if (auto r = st->pourChaque([&] { ligne(*st); }); !r) return echec(r.error());
  }
  return {};
}

// The test that a journal line names a file of which neither `fichiers` nor
// `disparus` holds a row outside the closed clause.
std::string ligneCachee(const std::string& fermee) {
  return "(j.fichier_id <> 0 AND NOT EXISTS (SELECT 1 FROM fichiers ff WHERE ff.id = j.fichier_id AND NOT (" +
         fermee + ")) AND NOT EXISTS (SELECT 1 FROM disparus dd WHERE dd.id = j.fichier_id AND NOT (" + fermee +
         ")))";
}

// The journal order (also the archives list's), over the journal aliased j.
Condition ordreJournal(std::string_view tri, bool desc, std::string_view fermee,
                       const std::vector<std::string>& fermeeArgs) {
  auto cle = TrisJournal().find(tri);
  if (tri.empty() || cle == TrisJournal().end()) return {"j.id DESC", {}};
  const std::string d = desc ? " DESC" : "";
  const std::string e = "j." + cle->second.Expression + d;
  if (!cle->second.Revelatrice || fermee.empty()) return {e + ", j.id" + d, {}};
  // Hidden lines after the visible ones, among themselves by id: their place tells nothing.
  const std::string cache = ligneCachee(std::string(fermee));
  Condition c{"CASE WHEN " + cache + " THEN 1 ELSE 0 END, CASE WHEN " + cache + " THEN j.id ELSE 0 END, " + e +
                  ", j.id" + d,
              {}};
  for (int i = 0; i < 4; ++i) ajouterTextes(c.Valeurs, fermeeArgs);
  return c;
}

// The conditions of a search of the uncalled family (decision, text, two flags,
// and the closed clause beside a search text).
FiltreFichiers filtreMasque(std::string_view decision, std::string_view recherche, bool sensible, bool illisible,
                            std::string_view fermee = {}, const std::vector<std::string>& fermeeArgs = {}) {
  FiltreFichiers f;
  f.Decision = decision;
  f.Recherche = recherche;
  f.Sensible = sensible;
  f.Illisible = illisible;
  f.Fermee = fermee;
  f.FermeeArgs = fermeeArgs;
  return f;
}

}  // namespace

const TableTris& TrisFichiers() {
  static const TableTris t = {
      {"nom", {"nom COLLATE NOCASE", true}},    {"dossier", {"dossier COLLATE NOCASE", true}},
      {"taille", {"taille", false}},            {"modifie", {"modifie", false}},
      {"decision", {"decision", false}},        {"nature", {"etiquette", false}},
      {"certitude", {"certitude", false}},      {"motifs", {"motifs_sensibles", true}},
      {"lecture", {"lecture", true}},
  };
  return t;
}

const TableTris& TrisJournal() {
  static const TableTris t = {
      {"quand", {"quand", false}},
      {"quoi", {"quoi", false}},
      {"qui", {"qui COLLATE NOCASE", false}},
      {"avant", {"avant COLLATE NOCASE", true}},
      {"apres", {"apres COLLATE NOCASE", true}},
  };
  return t;
}

Condition FiltreFichiers::ou() const {
  Condition c{"1=1", {}};
  if (!Decision.empty()) {
    c.Sql += " AND decision = ?";
    c.Valeurs.emplace_back(Decision);
  }
  if (Sensible) c.Sql += " AND sensible = 1";
  if (Illisible) c.Sql += " AND extractible = 0 AND decision = 'a_decider'";
  if (NonAnalyse) c.Sql += " AND " + ClauseNonAnalyse();
  if (!Lecture.empty()) {
    c.Sql += " AND lecture = ?";
    c.Valeurs.emplace_back(Lecture);
  }
  if (!Motif.empty()) {
    // The column holds a JSON list: the quoted name is what is looked for.
    c.Sql += " AND motifs_sensibles LIKE ?";
    c.Valeurs.emplace_back("%\"" + Motif + "\"%");
  }
  if (Lot != 0) {
    c.Sql += " AND lot_id = ?";
    c.Valeurs.emplace_back(Lot);
  }
  if (!IDs.empty()) {
    c.Sql += " AND id IN (" + marqueurs(IDs.size()) + ")";
    c.Valeurs.insert(c.Valeurs.end(), IDs.begin(), IDs.end());
  }
  if (!Recherche.empty()) {
    const std::string motif = "%" + Recherche + "%";
    c.Sql += " AND (nom LIKE ? OR dossier LIKE ?)";
    c.Valeurs.emplace_back(motif);
    c.Valeurs.emplace_back(motif);
    // A search never returns a file closed to its reader.
    if (!Fermee.empty()) {
      c.Sql += " AND NOT (" + Fermee + ")";
      ajouterTextes(c.Valeurs, FermeeArgs);
    }
  }
  return c;
}

Condition FiltreFichiers::ordre() const {
  auto cle = TrisFichiers().find(Tri);
  if (Tri.empty() || cle == TrisFichiers().end()) return {"id", {}};
  const std::string d = Desc ? " DESC" : "";
  const std::string e = cle->second.Expression + d;
  if (!cle->second.Revelatrice || Fermee.empty()) return {e + ", id" + d, {}};
  // Closed files after the open ones, among themselves by id: their place tells nothing.
  Condition c{"CASE WHEN (" + Fermee + ") THEN 1 ELSE 0 END, CASE WHEN (" + Fermee + ") THEN id ELSE 0 END, " + e +
                  ", id",
              {}};
  ajouterTextes(c.Valeurs, FermeeArgs);
  ajouterTextes(c.Valeurs, FermeeArgs);
  return c;
}

Condition FiltreJournal::ou() const {
  Condition c{"1=1", {}};
  if (!Quoi.empty()) {
    c.Sql += " AND j.quoi IN (" + marqueurs(Quoi.size()) + ")";
    ajouterTextes(c.Valeurs, Quoi);
  }
  if (!Exclure.empty()) {
    c.Sql += " AND j.quoi NOT IN (" + marqueurs(Exclure.size()) + ")";
    ajouterTextes(c.Valeurs, Exclure);
  }
  return c;
}

Resultat<std::pair<std::vector<model::Fichier>, std::int64_t>> Store::ListerFichiers(const FiltreFichiers& f) const {
  const Condition ou = f.ou();
  auto total = compter(*this, "SELECT COUNT(*) FROM " + fichiers() + " WHERE " + ou.Sql, ou.Valeurs);
  if (!total) return echec(total.error());
  const Condition ordre = f.ordre();
  std::vector<ValeurSql> valeurs = ou.Valeurs;
  valeurs.insert(valeurs.end(), ordre.Valeurs.begin(), ordre.Valeurs.end());
  const std::string sql = "SELECT " + colonnesSansExtrait() + " FROM " + fichiers() + " WHERE " + ou.Sql +
                          " ORDER BY " + ordre.Sql + limiter(f.Limite, f.Decalage, valeurs);
  auto page = lireFichiers(*this, sql, valeurs);
  if (!page) return echec(page.error());
  return std::pair{std::move(*page), *total};
}

Resultat<void> Store::ParcourirFichiers(
    const FiltreFichiers& f, const std::function<Resultat<void>(const std::vector<model::Fichier>&)>& page) const {
  const Condition ou = f.ou();
  const Condition ordre = f.ordre();
  return parcourir<model::Fichier>(
      [&](int decalage) {
        std::vector<ValeurSql> valeurs = ou.Valeurs;
        valeurs.insert(valeurs.end(), ordre.Valeurs.begin(), ordre.Valeurs.end());
        const std::string sql = "SELECT " + colonnesSansExtrait() + " FROM " + fichiers() + " WHERE " + ou.Sql +
                                " ORDER BY " + ordre.Sql + limiter(kPageParcours, decalage, valeurs);
        return lireFichiers(*this, sql, valeurs);
      },
      page);
}

Resultat<std::int64_t> Store::CompterFermesListe(const FiltreFichiers& f) const {
  if (f.Fermee.empty()) return 0;
  Condition ou = f.ou();
  ajouterTextes(ou.Valeurs, f.FermeeArgs);
  return compter(*this, "SELECT COUNT(*) FROM " + fichiers() + " WHERE " + ou.Sql + " AND (" + f.Fermee + ")",
                 ou.Valeurs);
}

Resultat<std::pair<std::vector<model::EntreeJournal>, std::int64_t>> Store::ListerJournal(
    const FiltreJournal& f) const {
  const Condition ou = f.ou();
  auto total = compter(*this, "SELECT COUNT(*) FROM journal j WHERE " + ou.Sql, ou.Valeurs);
  if (!total) return echec(total.error());
  const Condition ordre = ordreJournal(f.Tri, f.Desc, f.Fermee, f.FermeeArgs);
  std::vector<ValeurSql> valeurs = ou.Valeurs;
  valeurs.insert(valeurs.end(), ordre.Valeurs.begin(), ordre.Valeurs.end());
  const std::string sql = "SELECT " + ColonnesJournal("j") + " FROM journal j WHERE " + ou.Sql + " ORDER BY " +
                          ordre.Sql + limiter(f.Limite, f.Decalage, valeurs);
  auto page = lireJournal(*this, sql, valeurs);
  if (!page) return echec(page.error());
  return std::pair{std::move(*page), *total};
}

Resultat<void> Store::ParcourirJournal(
    const FiltreJournal& f,
    const std::function<Resultat<void>(const std::vector<model::EntreeJournal>&)>& page) const {
  return parcourir<model::EntreeJournal>(
      [&](int decalage) {
        FiltreJournal p = f;
        p.Limite = kPageParcours;
        p.Decalage = decalage;
        auto r = ListerJournal(p);
        return r ? Resultat<std::vector<model::EntreeJournal>>(std::move(r->first))
                 : Resultat<std::vector<model::EntreeJournal>>(echec(r.error()));
      },
      page);
}

Resultat<std::vector<model::EntreeJournal>> Store::ListerArchivees(std::string_view tri, bool desc,
                                                                   std::string_view fermee,
                                                                   const std::vector<std::string>& fermeeArgs,
                                                                   int decalage, int limite) const {
  const Condition ordre = ordreJournal(tri, desc, fermee, fermeeArgs);
  std::vector<ValeurSql> valeurs{std::string(model::EtatArchive)};
  valeurs.insert(valeurs.end(), ordre.Valeurs.begin(), ordre.Valeurs.end());
  const std::string sql = "SELECT " + ColonnesJournal("j") +
                          " FROM journal j JOIN fichiers f ON f.id = j.fichier_id "
                          "WHERE j.quoi = 'archivage' AND f.etat = ? ORDER BY " +
                          ordre.Sql + limiter(limite, decalage, valeurs);
  return lireJournal(*this, sql, valeurs);
}

Resultat<void> Store::ParcourirArchivees(
    std::string_view tri, bool desc, std::string_view fermee, const std::vector<std::string>& fermeeArgs,
    const std::function<Resultat<void>(const std::vector<model::EntreeJournal>&)>& page) const {
  return parcourir<model::EntreeJournal>(
      [&](int decalage) { return ListerArchivees(tri, desc, fermee, fermeeArgs, decalage, kPageParcours); }, page);
}

Resultat<std::map<std::int64_t, model::Fichier>> Store::FichiersParIDs(const std::vector<std::int64_t>& ids) const {
  std::map<std::int64_t, model::Fichier> m;
  auto r = parMorceaux(*this, ids, "SELECT " + colonnesSansExtrait() + " FROM fichiers WHERE id",
                       [&](const Instruction& st) {
                         model::Fichier f = LireFichier(st);
                         const std::int64_t id = f.ID;
                         m.insert_or_assign(id, std::move(f));
                       });
  if (!r) return echec(r.error());
  return m;
}

Resultat<std::map<std::string, model::Fichier>> Store::FichiersParChemins(
    const std::vector<std::string>& chemins) const {
  std::map<std::string, model::Fichier> m;
  auto r = parMorceaux(*this, chemins, "SELECT " + colonnesSansExtrait() + " FROM fichiers WHERE chemin",
                       [&](const Instruction& st) {
                         model::Fichier f = LireFichier(st);
                         std::string chemin = f.Chemin;
                         m.insert_or_assign(std::move(chemin), std::move(f));
                       });
  if (!r) return echec(r.error());
  return m;
}

Resultat<std::optional<model::Fichier>> Store::FichierParID(std::int64_t id) const {
  auto liste = lireFichiers(*this, "SELECT " + ColonnesFichier() + " FROM fichiers WHERE id = ?", {id});
  if (!liste) return echec(liste.error());
  if (liste->empty()) return std::optional<model::Fichier>{};
  return std::optional<model::Fichier>(std::move(liste->front()));
}

Resultat<std::map<std::int64_t, model::Fichier>> Store::DisparusParIDs(const std::vector<std::int64_t>& ids) const {
  std::map<std::int64_t, model::Fichier> m;
  auto r = parMorceaux(*this, ids,
                       "SELECT id, chemin, dossier, nom, etiquette, motifs_sensibles, sensible FROM disparus WHERE id",
                       [&](const Instruction& st) {
                         model::Fichier f;
                         f.ID = st.entier(0);
                         f.Chemin = st.texte(1);
                         f.Dossier = st.texte(2);
                         f.Nom = st.texte(3);
                         f.Etiquette = st.texte(4);
                         f.MotifsSensibles = ListeJson(st.texte(5));
                         f.Sensible = st.drapeau(6);
                         m.insert_or_assign(f.ID, std::move(f));
                       });
  if (!r) return echec(r.error());
  return m;
}

Resultat<std::vector<std::string>> Store::RacinesAnalysees() const {
  auto a = DB();
  std::vector<std::string> racines;
  auto st = a.preparer("SELECT DISTINCT racine FROM analyses WHERE racine <> '' ORDER BY LENGTH(racine) DESC");
  Resultat<void> r = st ? st->pourChaque([&] { racines.push_back(st->texte(0)); })
                        : Resultat<void>(echec(st.error()));
  if (r) return racines;
  // An index older than the analysis records has no roots to give.
  if (r.error().message().find("no such table") != std::string::npos) return std::vector<std::string>{};
  return echec(r.error());
}

Resultat<std::vector<model::Fichier>> Store::Chercher(std::string_view decision, std::string_view recherche,
                                                      bool sensible, bool illisible, std::int64_t apres,
                                                      int limite) const {
  return ChercherMasque(decision, recherche, sensible, illisible, apres, limite, {}, {});
}

Resultat<std::int64_t> Store::CompterRecherche(std::string_view decision, std::string_view recherche, bool sensible,
                                               bool illisible) const {
  const Condition ou = filtreMasque(decision, recherche, sensible, illisible).ou();
  return compter(*this, "SELECT COUNT(*) FROM " + fichiers() + " WHERE " + ou.Sql, ou.Valeurs);
}

Resultat<std::vector<model::Fichier>> Store::ChercherMasque(std::string_view decision, std::string_view recherche,
                                                            bool sensible, bool illisible, std::int64_t apres,
                                                            int limite, std::string_view fermee,
                                                            const std::vector<std::string>& fermeeArgs) const {
  const Condition ou = filtreMasque(decision, recherche, sensible, illisible, fermee, fermeeArgs).ou();
  std::vector<ValeurSql> valeurs{apres};
  valeurs.insert(valeurs.end(), ou.Valeurs.begin(), ou.Valeurs.end());
  valeurs.emplace_back(std::int64_t{limite});
  return lireFichiers(*this,
                      "SELECT " + ColonnesFichier() + " FROM fichiers WHERE id > ? AND " + ou.Sql +
                          " ORDER BY id LIMIT ?",
                      valeurs);
}

Resultat<std::int64_t> Store::CompterRechercheMasque(std::string_view decision, std::string_view recherche,
                                                     bool sensible, bool illisible, std::string_view fermee,
                                                     const std::vector<std::string>& fermeeArgs) const {
  const Condition ou = filtreMasque(decision, recherche, sensible, illisible, fermee, fermeeArgs).ou();
  return compter(*this, "SELECT COUNT(*) FROM fichiers WHERE " + ou.Sql, ou.Valeurs);
}

Resultat<std::int64_t> Store::CompterFermes(std::string_view fermee, const std::vector<std::string>& fermeeArgs) const {
  if (fermee.empty()) return 0;
  std::vector<ValeurSql> valeurs;
  ajouterTextes(valeurs, fermeeArgs);
  return compter(*this, "SELECT COUNT(*) FROM fichiers WHERE (" + std::string(fermee) + ")", valeurs);
}

Resultat<std::vector<model::EntreeJournal>> Store::JournalPage(std::string_view quoi, std::int64_t avant,
                                                               int limite) const {
  std::string sql = "SELECT " + ColonnesJournal() + " FROM journal WHERE 1=1";
  std::vector<ValeurSql> valeurs;
  if (!quoi.empty()) {
    sql += " AND quoi = ?";
    valeurs.emplace_back(std::string(quoi));
  }
  if (avant > 0) {
    sql += " AND id < ?";
    valeurs.emplace_back(avant);
  }
  valeurs.emplace_back(std::int64_t{limite});
  return lireJournal(*this, sql + " ORDER BY id DESC LIMIT ?", valeurs);
}

}  // namespace sorvane::store
