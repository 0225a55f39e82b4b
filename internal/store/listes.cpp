// Listings, filters and masked queries: the console's file and journal lists with
// their filters, sort keys, pages and walks, the archived files, the lookups by id
// or path, and the analysed roots. A reader's closed clause is placed in fixed
// ways only: negated beside a search text, as the first sort term of a revealing
// key, and in the closed counts. Every request value is bound.

#include "store/requetes.h"
#include "store/listes.h"
#include "store/suivi.h"

namespace sorvane::store {

namespace {

// Rows per page of the walks, and values per statement of the lookups.
constexpr int kPageParcours = 1000;
constexpr std::size_t kMorceau = 500;

// The archiving lines of files still archived (the state bound).
constexpr const char* kSourceArchivees =
    "journal j JOIN fichiers f ON f.id = j.fichier_id WHERE j.quoi = 'archivage' AND f.etat = ?";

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


// The page's limit and offset, when it has a limit.
std::string limiter(int limite, int decalage, std::vector<ValeurSql>& valeurs) {
  if (limite <= 0) return "";
  valeurs.emplace_back(std::int64_t{limite});
  valeurs.emplace_back(std::int64_t{decalage < 1 ? 0 : decalage});
  return " LIMIT ? OFFSET ?";
}

// Reads every row of a query of the file columns.
Resultat<std::vector<model::Fichier>> lireFichiers(const Noyau& s, const std::string& sql,
                                                   const std::vector<ValeurSql>& valeurs) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  lierValeurs(*st, valeurs);
  std::vector<model::Fichier> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(LireFichier(*st)); }); !r) return echec(r.error());
  return liste;
}

// Reads every row of a query of the journal columns.
Resultat<std::vector<model::EntreeJournal>> lireJournal(const Noyau& s, const std::string& sql,
                                                        const std::vector<ValeurSql>& valeurs) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  lierValeurs(*st, valeurs);
  std::vector<model::EntreeJournal> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(LireEntree(*st)); }); !r) return echec(r.error());
  return liste;
}

// The single whole number of a query.
Resultat<std::int64_t> compter(const Noyau& s, const std::string& sql, const std::vector<ValeurSql>& valeurs) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  lierValeurs(*st, valeurs);
  auto r = st->suivante();
  if (!r) return echec(r.error());
  return *r ? st->entier(0) : 0;
}

// A count over the file table alone, kept on the connection while that table
// stays as it was: the total of a list is then not counted again at each page.
Resultat<std::int64_t> compterFichiers(const Noyau& s, const std::string& sql,
                                       const std::vector<ValeurSql>& valeurs) {
  const std::string cle = cleRequete(sql, valeurs);
  auto a = s.DB();
  Suivi* suivi = SuiviDe(a.brut());
  if (!suivi) return compter(s, sql, valeurs);
  auto etat = EtatDesFichiers(a, *suivi);
  if (!etat) return echec(etat.error());
  ComptesFichiers& c = suivi->Comptes;
  {
    std::lock_guard verrou(c.M);
    if (auto it = c.ParRequete.find(cle); it != c.ParRequete.end() && it->second.first == *etat)
      return it->second.second;
  }
  auto n = compter(s, sql, valeurs);
  if (!n) return n;
  std::lock_guard verrou(c.M);
  if (c.ParRequete.size() >= kComptesGardes && !c.ParRequete.contains(cle)) c.ParRequete.clear();
  c.ParRequete[cle] = {*etat, *n};
  return n;
}

// One term of a sort order: an SQL expression (collation included), its
// direction, and the values of its placeholders.
struct Terme {
  std::string Expression;
  bool Desc = false;
  std::vector<ValeurSql> Valeurs;
};
using Termes = std::vector<Terme>;

// The ORDER BY text of the terms, with their values in placeholder order.
Condition joindre(const Termes& termes) {
  Condition c;
  for (const auto& t : termes) {
    if (!c.Sql.empty()) c.Sql += ", ";
    c.Sql += t.Expression + (t.Desc ? " DESC" : "");
    c.Valeurs.insert(c.Valeurs.end(), t.Valeurs.begin(), t.Valeurs.end());
  }
  return c;
}

// A value of a walk's statement: a sort value of the last row read (NULL never
// bound, the conditions test it with IS NULL), or a value of a filter or a term.
using Borne = std::variant<std::monostate, std::int64_t, double, std::string>;

// The values of a condition as values of a walk.
void ajouterBornes(std::vector<Borne>& bornes, const std::vector<ValeurSql>& valeurs) {
  for (const auto& v : valeurs) std::visit([&](const auto& x) { bornes.emplace_back(x); }, v);
}

// An SQL text with the values of a walk.
struct Suite {
  std::string Sql;
  std::vector<Borne> Valeurs;
};

// The condition that a row comes after the one whose sort values are `bornes`:
// lexicographic over the terms, NULL before any value as SQLite sorts it. The
// first term also gets a plain range, so that an index on it serves.
Suite apres(const Termes& termes, const std::vector<Borne>& bornes) {
  Suite c;
  auto terme = [&](const Terme& t) {
    c.Sql += "(" + t.Expression + ")";
    ajouterBornes(c.Valeurs, t.Valeurs);
  };
  auto valeur = [&](const Borne& b) {
    c.Sql += "?";
    c.Valeurs.push_back(b);
  };
  const bool nul0 = std::holds_alternative<std::monostate>(bornes[0]);
  if (!nul0) {
    terme(termes[0]);
    c.Sql += termes[0].Desc ? " <= " : " >= ";
    valeur(bornes[0]);
    if (termes[0].Desc) {
      c.Sql += " OR ";
      terme(termes[0]);
      c.Sql += " IS NULL";
    }
    c.Sql = "(" + c.Sql + ") AND ";
  }
  std::string fin;
  for (std::size_t i = 0; i < termes.size(); ++i) {
    const Terme& t = termes[i];
    const bool nul = std::holds_alternative<std::monostate>(bornes[i]);
    c.Sql += "(";
    // After the bound on this term.
    if (nul && t.Desc) {
      c.Sql += "0";
    } else if (nul) {
      terme(t);
      c.Sql += " IS NOT NULL";
    } else {
      terme(t);
      c.Sql += t.Desc ? " < " : " > ";
      valeur(bornes[i]);
      if (t.Desc) {
        c.Sql += " OR ";
        terme(t);
        c.Sql += " IS NULL";
      }
    }
    if (i + 1 == termes.size()) break;
    // Or equal on it, and after on the next ones.
    c.Sql += " OR (";
    terme(t);
    c.Sql += nul ? " IS NULL" : " = ";
    if (!nul) valeur(bornes[i]);
    c.Sql += " AND ";
    fin += "))";
  }
  c.Sql += ")" + fin;
  return c;
}

// Hands every row of a query to the callback in pages of 1000, each page read
// whole with the index then released. A page starts after the last row of the
// one before on the sort terms, which end with a unique id, so that each page
// costs the same wherever it lies. `source` is the FROM and WHERE text; its
// values come after those of the terms in the select list.
template <class T, class Lire>
Resultat<void> parcourir(const Noyau& s, const std::string& colonnes, const std::string& source,
                         const std::vector<ValeurSql>& valeursSource, const Termes& termes, Lire&& lire,
                         const std::function<Resultat<void>(const std::vector<T>&)>& rappel) {
  std::string cles;
  std::vector<Borne> valeursCles;
  for (const auto& t : termes) {
    cles += ", " + t.Expression + ", typeof(" + t.Expression + ")";
    for (int k = 0; k < 2; ++k) ajouterBornes(valeursCles, t.Valeurs);
  }
  const Condition ordre = joindre(termes);
  std::vector<Borne> bornes;
  for (;;) {
    std::vector<Borne> valeurs = valeursCles;
    ajouterBornes(valeurs, valeursSource);
    std::string sql = "SELECT " + colonnes + cles + " FROM " + source;
    if (!bornes.empty()) {
      Suite suite = apres(termes, bornes);
      sql += " AND " + suite.Sql;
      valeurs.insert(valeurs.end(), suite.Valeurs.begin(), suite.Valeurs.end());
    }
    sql += " ORDER BY " + ordre.Sql + " LIMIT " + std::to_string(kPageParcours);
    ajouterBornes(valeurs, ordre.Valeurs);
    std::vector<T> page;
    {
      auto a = s.DB();
      auto st = a.preparer(sql);
      if (!st) return echec(st.error());
      int i = 0;
      for (const auto& v : valeurs)
        std::visit(
            [&](const auto& x) {
              ++i;
              if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) st->lierUn(i, x);
            },
            v);
      const int premiere = st->colonnes() - 2 * static_cast<int>(termes.size());
      auto r = st->pourChaque([&] {
        page.push_back(lire(*st));
        if (page.size() < static_cast<std::size_t>(kPageParcours)) return;
        bornes.clear();
        for (std::size_t t = 0; t < termes.size(); ++t) {
          const int k = premiere + 2 * static_cast<int>(t);
          const std::string type = st->texte(k + 1);
          if (type == "integer") bornes.emplace_back(st->entier(k));
          else if (type == "real") bornes.emplace_back(st->reel(k));
          else if (type == "null") bornes.emplace_back(std::monostate{});
          else bornes.emplace_back(st->texte(k));
        }
      });
      if (!r) return echec(r.error());
    }
    if (!page.empty())
      if (auto r = rappel(page); !r) return r;
    if (page.size() < static_cast<std::size_t>(kPageParcours)) return {};
  }
}

// Reads the rows of a lookup in chunks of 500 values, one statement each.
template <class V, class F>
Resultat<void> parMorceaux(const Noyau& s, const std::vector<V>& liste, const std::string& debut, F&& ligne) {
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
Termes ordreJournal(std::string_view tri, bool desc, std::string_view fermee,
                    const std::vector<std::string>& fermeeArgs) {
  auto cle = TrisJournal().find(tri);
  if (tri.empty() || cle == TrisJournal().end()) return {{"j.id", true, {}}};
  const Terme e{"j." + cle->second.Expression, desc, {}};
  if (!cle->second.Revelatrice || fermee.empty()) return {e, {"j.id", desc, {}}};
  // Hidden lines after the visible ones, among themselves by id: their place tells nothing.
  const std::string cache = ligneCachee(std::string(fermee));
  std::vector<ValeurSql> valeurs;
  for (int i = 0; i < 2; ++i) ajouterTextes(valeurs, fermeeArgs);
  return {{"CASE WHEN " + cache + " THEN 1 ELSE 0 END", false, valeurs},
          {"CASE WHEN " + cache + " THEN j.id ELSE 0 END", false, valeurs},
          e,
          {"j.id", desc, {}}};
}

// The file order of a filter.
Termes ordreFichiers(const FiltreFichiers& f) {
  auto cle = TrisFichiers().find(f.Tri);
  if (f.Tri.empty() || cle == TrisFichiers().end()) return {{"id", false, {}}};
  const Terme e{cle->second.Expression, f.Desc, {}};
  if (!cle->second.Revelatrice || f.Fermee.empty()) return {e, {"id", f.Desc, {}}};
  // Closed files after the open ones, among themselves by id: their place tells nothing.
  std::vector<ValeurSql> valeurs;
  ajouterTextes(valeurs, f.FermeeArgs);
  return {{"CASE WHEN (" + f.Fermee + ") THEN 1 ELSE 0 END", false, valeurs},
          {"CASE WHEN (" + f.Fermee + ") THEN id ELSE 0 END", false, valeurs},
          e,
          {"id", false, {}}};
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

Condition FiltreFichiers::ordre() const { return joindre(ordreFichiers(*this)); }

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

Resultat<std::pair<std::vector<model::Fichier>, std::int64_t>> IndexListes::ListerFichiers(const FiltreFichiers& f) const {
  const Condition ou = f.ou();
  auto total = compterFichiers(*this, "SELECT COUNT(*) FROM " + fichiers() + " WHERE " + ou.Sql, ou.Valeurs);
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

Resultat<void> IndexListes::ParcourirFichiers(
    const FiltreFichiers& f, const std::function<Resultat<void>(const std::vector<model::Fichier>&)>& page) const {
  const Condition ou = f.ou();
  return parcourir<model::Fichier>(
      *this, colonnesSansExtrait(), fichiers() + " WHERE " + ou.Sql, ou.Valeurs, ordreFichiers(f),
      [](const Instruction& st) { return LireFichier(st); }, page);
}

Resultat<std::int64_t> IndexListes::CompterFermesListe(const FiltreFichiers& f) const {
  if (f.Fermee.empty()) return 0;
  Condition ou = f.ou();
  ajouterTextes(ou.Valeurs, f.FermeeArgs);
  return compterFichiers(*this, "SELECT COUNT(*) FROM " + fichiers() + " WHERE " + ou.Sql + " AND (" + f.Fermee + ")",
                 ou.Valeurs);
}

Resultat<std::pair<std::vector<model::EntreeJournal>, std::int64_t>> IndexListes::ListerJournal(
    const FiltreJournal& f) const {
  const Condition ou = f.ou();
  auto total = compter(*this, "SELECT COUNT(*) FROM journal j WHERE " + ou.Sql, ou.Valeurs);
  if (!total) return echec(total.error());
  const Condition ordre = joindre(ordreJournal(f.Tri, f.Desc, f.Fermee, f.FermeeArgs));
  std::vector<ValeurSql> valeurs = ou.Valeurs;
  valeurs.insert(valeurs.end(), ordre.Valeurs.begin(), ordre.Valeurs.end());
  const std::string sql = "SELECT " + ColonnesJournal("j") + " FROM journal j WHERE " + ou.Sql + " ORDER BY " +
                          ordre.Sql + limiter(f.Limite, f.Decalage, valeurs);
  auto page = lireJournal(*this, sql, valeurs);
  if (!page) return echec(page.error());
  return std::pair{std::move(*page), *total};
}

Resultat<void> IndexListes::ParcourirJournal(
    const FiltreJournal& f,
    const std::function<Resultat<void>(const std::vector<model::EntreeJournal>&)>& page) const {
  const Condition ou = f.ou();
  return parcourir<model::EntreeJournal>(
      *this, ColonnesJournal("j"), "journal j WHERE " + ou.Sql, ou.Valeurs,
      ordreJournal(f.Tri, f.Desc, f.Fermee, f.FermeeArgs), [](const Instruction& st) { return LireEntree(st); },
      page);
}

Resultat<std::vector<model::EntreeJournal>> IndexListes::ListerArchivees(std::string_view tri, bool desc,
                                                                   std::string_view fermee,
                                                                   const std::vector<std::string>& fermeeArgs,
                                                                   int decalage, int limite) const {
  const Condition ordre = joindre(ordreJournal(tri, desc, fermee, fermeeArgs));
  std::vector<ValeurSql> valeurs{std::string(model::EtatArchive)};
  valeurs.insert(valeurs.end(), ordre.Valeurs.begin(), ordre.Valeurs.end());
  const std::string sql = "SELECT " + ColonnesJournal("j") + " FROM " + kSourceArchivees + " ORDER BY " +
                          ordre.Sql + limiter(limite, decalage, valeurs);
  return lireJournal(*this, sql, valeurs);
}

Resultat<void> IndexListes::ParcourirArchivees(
    std::string_view tri, bool desc, std::string_view fermee, const std::vector<std::string>& fermeeArgs,
    const std::function<Resultat<void>(const std::vector<model::EntreeJournal>&)>& page) const {
  return parcourir<model::EntreeJournal>(
      *this, ColonnesJournal("j"), kSourceArchivees, {std::string(model::EtatArchive)},
      ordreJournal(tri, desc, fermee, fermeeArgs), [](const Instruction& st) { return LireEntree(st); }, page);
}

Resultat<std::map<std::int64_t, model::Fichier>> IndexListes::FichiersParIDs(const std::vector<std::int64_t>& ids) const {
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

Resultat<std::map<std::string, model::Fichier>> IndexListes::FichiersParChemins(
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

Resultat<std::optional<model::Fichier>> IndexListes::FichierParID(std::int64_t id) const {
  auto liste = lireFichiers(*this, "SELECT " + ColonnesFichier() + " FROM fichiers WHERE id = ?", {id});
  if (!liste) return echec(liste.error());
  if (liste->empty()) return std::optional<model::Fichier>{};
  return std::optional<model::Fichier>(std::move(liste->front()));
}

Resultat<std::map<std::int64_t, model::Fichier>> IndexListes::DisparusParIDs(const std::vector<std::int64_t>& ids) const {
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

Resultat<std::vector<std::string>> IndexListes::RacinesAnalysees() const {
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

Resultat<std::vector<model::Fichier>> IndexListes::Chercher(std::string_view decision, std::string_view recherche,
                                                      bool sensible, bool illisible, std::int64_t apres,
                                                      int limite) const {
  return ChercherMasque(decision, recherche, sensible, illisible, apres, limite, {}, {});
}

Resultat<std::int64_t> IndexListes::CompterRecherche(std::string_view decision, std::string_view recherche, bool sensible,
                                               bool illisible) const {
  const Condition ou = filtreMasque(decision, recherche, sensible, illisible).ou();
  return compter(*this, "SELECT COUNT(*) FROM " + fichiers() + " WHERE " + ou.Sql, ou.Valeurs);
}

Resultat<std::vector<model::Fichier>> IndexListes::ChercherMasque(std::string_view decision, std::string_view recherche,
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

Resultat<std::int64_t> IndexListes::CompterRechercheMasque(std::string_view decision, std::string_view recherche,
                                                     bool sensible, bool illisible, std::string_view fermee,
                                                     const std::vector<std::string>& fermeeArgs) const {
  const Condition ou = filtreMasque(decision, recherche, sensible, illisible, fermee, fermeeArgs).ou();
  return compter(*this, "SELECT COUNT(*) FROM fichiers WHERE " + ou.Sql, ou.Valeurs);
}

Resultat<std::int64_t> IndexListes::CompterFermes(std::string_view fermee, const std::vector<std::string>& fermeeArgs) const {
  if (fermee.empty()) return 0;
  std::vector<ValeurSql> valeurs;
  ajouterTextes(valeurs, fermeeArgs);
  return compter(*this, "SELECT COUNT(*) FROM fichiers WHERE (" + std::string(fermee) + ")", valeurs);
}

Resultat<std::vector<model::EntreeJournal>> IndexListes::JournalPage(std::string_view quoi, std::int64_t avant,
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
