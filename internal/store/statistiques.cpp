// Statistics and projections: the read-only counts and sizes of the dashboard
// and the report, and the folder scope `Sous` that limits some of them.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>

#include "canon/canon.h"
#include "store/suivi.h"
#include "store/requetes.h"
#include "store/store.h"
#include "store/tableau.h"
#include "texte/texte.h"

namespace sorvane::store {

namespace {

// The current local year.
int anneeCourante() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// The reasons of a stored list, read loosely (see ParMotifSensible).
std::vector<std::string> motifsDe(std::string_view stocke) {
  std::vector<std::string> motifs;
  std::string_view reste = texte::rognerOctets(texte::rognerOctets(stocke), "[]");
  if (reste.empty()) return motifs;
  while (true) {
    auto virgule = reste.find(',');
    std::string_view morceau = texte::rognerOctets(texte::rognerOctets(reste.substr(0, virgule)), "\"");
    if (!morceau.empty()) motifs.emplace_back(morceau);
    if (virgule == std::string_view::npos) break;
    reste.remove_prefix(virgule + 1);
  }
  return motifs;
}

// Runs a grouping whose rows give a key (text or integer) and a count.
template <class K>
Resultat<std::map<K, std::int64_t>> compteParCle(const Noyau& s, const char* sql) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  std::map<K, std::int64_t> m;
  auto r = st->pourChaque([&] {
    if constexpr (std::is_same_v<K, std::string>)
      m[st->texte(0)] = st->entier(1);
    else
      m[st->entier(0)] = st->entier(1);
  });
  if (!r) return echec(r.error());
  return m;
}

// The scope of a folder: its path without the trailing separators ("" for all).
std::string porteeDe(std::string_view dossier) {
  // On a POSIX path only "/" separates; "\\" is a character of a name.
  const bool windows = canon::FormeWindows(dossier);
  while (!dossier.empty() && (dossier.back() == '/' || (windows && dossier.back() == '\\'))) dossier.remove_suffix(1);
  return std::string(dossier);
}

// The files of a scope as a table of the FROM clause, named `fichiers`.
std::string fichiersSous(const std::string& portee) {
  if (portee.empty()) return "fichiers";
  const std::string& s = portee;
  std::string sql = "(SELECT * FROM fichiers WHERE dossier = " + Litteral(s) + " OR (dossier >= " + Litteral(s + "/") +
                    " AND dossier < " + Litteral(s + "0") + ")";
  if (canon::FormeWindows(s))
    sql += " OR (dossier >= " + Litteral(s + "\\") + " AND dossier < " + Litteral(s + "]") + ")";
  return sql + ") AS fichiers";
}

// The UTC year of a time after 1970, as the year of strftime('%Y', t,
// 'unixepoch'); 0 past the last second of 9999, where that gives NULL.
int anneeUtc(std::int64_t t) {
  if (t > 253402300799) return 0;
  // Days to civil date (proleptic Gregorian), from 1970-01-01.
  const std::int64_t z = t / 86400 + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// The parts of a grouping, bytes descending, ties by key descending as the
// grouping queries give them; the first `limite`.
std::vector<Part> classer(std::map<std::string, Part>& groupes, std::size_t limite) {
  std::vector<Part> liste;
  for (auto& [_, p] : groupes) liste.push_back(std::move(p));
  std::sort(liste.begin(), liste.end(),
            [](const Part& a, const Part& b) { return a.Octets != b.Octets ? a.Octets > b.Octets : a.Cle > b.Cle; });
  if (liste.size() > limite) liste.resize(limite);
  return liste;
}

}  // namespace

std::int64_t AnneesAvant(std::time_t t, int annees) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_year -= annees;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::vector<Tranche> TranchesAge() {
  return {{"moins d'un an", 0, 1, 0, 0}, {"1 à 2 ans", 1, 2, 0, 0},   {"2 à 3 ans", 2, 3, 0, 0},
          {"3 à 5 ans", 3, 5, 0, 0},     {"5 à 10 ans", 5, 10, 0, 0}, {"plus de 10 ans", 10, 0, 0, 0}};
}

Store Store::Sous(std::string_view dossier) const {
  Store copie = *this;
  copie.portee = porteeDe(dossier);
  return copie;
}

std::string Noyau::fichiers() const { return fichiersSous(portee); }

Resultat<std::vector<Part>> IndexStatistiques::parts(const std::string& sql, int limite) const {
  auto a = DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  st->lier(limite);
  std::vector<Part> liste;
  auto r = st->pourChaque([&] { liste.push_back(Part{st->texte(0), st->entier(1), st->entier(2)}); });
  if (!r) return echec(r.error());
  return liste;
}

Resultat<std::vector<Part>> IndexStatistiques::ParEtiquette(int limite) const {
  return parts("SELECT CASE WHEN etiquette = '' THEN 'non_classe' ELSE etiquette END AS cle, COUNT(*), "
               "IFNULL(SUM(taille), 0) AS o FROM " +
                   fichiers() + " GROUP BY cle ORDER BY o DESC LIMIT ?",
               limite);
}

Resultat<std::vector<Part>> IndexStatistiques::ParDecision() const {
  return parts("SELECT CASE WHEN decision = '' THEN 'non_qualifie' ELSE decision END AS cle, COUNT(*), "
               "IFNULL(SUM(taille), 0) AS o FROM " +
                   fichiers() + " GROUP BY cle ORDER BY o DESC LIMIT ?",
               20);
}

Resultat<std::vector<Part>> IndexStatistiques::ParAnnee() const {
  // The newest 40 years, given back oldest first.
  return parts("SELECT cle, n, o FROM (SELECT strftime('%Y', modifie, 'unixepoch') AS cle, COUNT(*) AS n, "
               "IFNULL(SUM(taille), 0) AS o FROM " +
                   fichiers() + " WHERE modifie > 0 GROUP BY cle ORDER BY cle DESC LIMIT ?) ORDER BY cle",
               40);
}

Resultat<std::vector<Part>> IndexStatistiques::ParLecture() const {
  // `lecture <> ''` lets the partial index on the reading reason serve.
  return parts("SELECT lecture, COUNT(*), IFNULL(SUM(taille), 0) AS o FROM " + fichiers() +
                   " WHERE lecture <> '' AND " + ClauseNonAnalyse() + " GROUP BY lecture ORDER BY o DESC LIMIT ?",
               40);
}

Resultat<std::vector<Part>> IndexStatistiques::ParProprietaire(int limite) const {
  return parts("SELECT CASE WHEN proprietaire = '' THEN 'inconnu' ELSE proprietaire END AS cle, COUNT(*), "
               "IFNULL(SUM(taille), 0) AS o FROM fichiers GROUP BY cle ORDER BY o DESC LIMIT ?",
               limite);
}

Resultat<std::vector<Part>> IndexStatistiques::ParMotifSensible() const {
  std::vector<Part> liste;
  std::map<std::string, std::size_t> rang;
  auto a = DB();
  // In the order of the files, whatever index serves the condition.
  auto st = a.preparer("SELECT IFNULL(motifs_sensibles, ''), taille FROM " + fichiers() +
                       " WHERE sensible = 1 ORDER BY id");
  if (!st) return echec(st.error());
  auto r = st->pourChaque([&] {
    std::int64_t taille = st->entier(1);
    for (auto& m : motifsDe(st->texte(0))) {
      auto [it, neuf] = rang.try_emplace(m, liste.size());
      if (neuf) liste.push_back(Part{m, 0, 0});
      liste[it->second].N += 1;
      liste[it->second].Octets += taille;
    }
  });
  if (!r) return echec(r.error());
  return liste;
}

Resultat<std::vector<Tranche>> IndexStatistiques::ParTrancheAge() const {
  auto tranches = TranchesAge();
  std::time_t maintenant = std::time(nullptr);
  auto a = DB();
  auto st = a.preparer("SELECT COUNT(*), IFNULL(SUM(taille), 0) FROM " + fichiers() +
                       " WHERE modifie > ? AND modifie <= ?");
  if (!st) return echec(st.error());
  for (auto& t : tranches) {
    std::int64_t haut = AnneesAvant(maintenant, t.Depuis);
    std::int64_t bas = t.Jusqua == 0 ? -(std::int64_t{1} << 62) : AnneesAvant(maintenant, t.Jusqua);
    st->lier(bas, haut);
    auto r = st->suivante();
    if (!r) return echec(r.error());
    t.N = st->entier(0);
    t.Octets = st->entier(1);
    st->reinitialiser();
  }
  return tranches;
}

namespace {

// One pass over a scope's files: every figure that does not depend on the
// current time, and the modification times sorted with the running total of
// their sizes, from which the age bands and the dormant share are read at any
// time.
struct Passe {
  Tableau Fixe;  // without age bands and dormant share
  std::vector<std::int64_t> Modifies;
  std::vector<std::int64_t> Cumul;  // Cumul[i]: bytes of the files Modifies[0..i)
};

using Etat = EtatFichiers;

// The last pass of each scope on one connection (a few scopes at most).
struct Memo {
  std::mutex M;
  std::map<std::string, std::pair<Etat, std::shared_ptr<const Passe>>> ParPortee;
};
constexpr std::size_t kPorteesGardees = 8;

Resultat<std::shared_ptr<const Passe>> lirePasse(const Acces& a, const std::string& portee) {
  auto p = std::make_shared<Passe>();
  Tableau& t = p->Fixe;
  const auto& nonAnalysees = model::LecturesNonAnalysees();
  std::map<std::string, Part> decisions, etiquettes, lectures;
  std::map<std::string, std::size_t> rangMotif;
  std::map<int, Part> annees;  // 0: the NULL year
  std::vector<std::pair<std::int64_t, std::int64_t>> temps;
  Resume& r = t.Resume_;
  auto ajouter = [](Part& x, std::int64_t taille) {
    ++x.N;
    x.Octets += taille;
  };
  auto st = a.preparer(
      "SELECT decision, etiquette, modifie, taille, sensible, extractible, etat, lecture, "
      "IFNULL(motifs_sensibles, '') FROM " +
      fichiersSous(portee));
  if (!st) return echec(st.error());
  std::string decision, etiquette, lecture;
  auto fait = st->pourChaque([&] {
    decision = st->texte(0);
    etiquette = st->texte(1);
    const std::int64_t modifie = st->entier(2), taille = st->entier(3);
    lecture = st->texte(7);
    ++r.NbFichiers;
    r.TailleTotale += taille;
    if (decision == "archiver") {
      ++r.NbArchivables;
      r.TailleArchivable += taille;
    }
    if (st->drapeau(4)) {
      ++r.NbSensibles;
      for (auto& m : motifsDe(st->texte(8))) {
        auto [it, neuf] = rangMotif.try_emplace(m, t.Motifs.size());
        if (neuf) t.Motifs.push_back(Part{m, 0, 0});
        ajouter(t.Motifs[it->second], taille);
      }
    }
    if (decision == "a_decider") ++r.NbADecider;
    if (decision == "dependant") ++r.NbDependants;
    if (st->entier(5) == 0 && st->texte(6) != "inventorie") ++r.NbNonExtraits;
    if (std::find(nonAnalysees.begin(), nonAnalysees.end(), lecture) != nonAnalysees.end()) {
      ++r.NbNonAnalyses;
      r.TailleNonAnalysee += taille;
      ajouter(lectures.try_emplace(lecture, Part{lecture, 0, 0}).first->second, taille);
    }
    temps.emplace_back(modifie, taille);
    if (decision.empty()) decision = "non_qualifie";
    ajouter(decisions.try_emplace(decision, Part{decision, 0, 0}).first->second, taille);
    if (etiquette.empty()) etiquette = "non_classe";
    ajouter(etiquettes.try_emplace(etiquette, Part{etiquette, 0, 0}).first->second, taille);
    if (modifie > 0) ajouter(annees[anneeUtc(modifie)], taille);
  });
  if (!fait) return echec(fait.error());
  t.Decisions = classer(decisions, 20);
  t.Etiquettes = classer(etiquettes, etiquettes.size());
  t.Lectures = classer(lectures, 40);
  // The newest 40 years (the NULL year last among them), given back oldest first.
  for (auto it = annees.rbegin(); it != annees.rend() && t.Annees.size() < 40; ++it) {
    it->second.Cle = it->first == 0 ? "" : std::to_string(it->first);
    t.Annees.push_back(std::move(it->second));
  }
  std::reverse(t.Annees.begin(), t.Annees.end());
  std::sort(temps.begin(), temps.end());
  p->Modifies.reserve(temps.size());
  p->Cumul.reserve(temps.size() + 1);
  p->Cumul.push_back(0);
  for (const auto& [m, taille] : temps) {
    p->Modifies.push_back(m);
    p->Cumul.push_back(p->Cumul.back() + taille);
  }
  return std::shared_ptr<const Passe>(std::move(p));
}

// The number of files of the pass modified at or before `t`.
std::size_t jusqua(const Passe& p, std::int64_t t) {
  return static_cast<std::size_t>(std::upper_bound(p.Modifies.begin(), p.Modifies.end(), t) - p.Modifies.begin());
}

// ---- The totals kept by the file table's triggers (the second migration list
// of ouverture.cpp): the whole inventory's figures read from a few hundred rows
// instead of a pass over every file.

// Fills the totals from the files; the row "base" says they are there.
constexpr const char* kRemplir = R"sql(
INSERT INTO statistiques (axe, cle, n, o)
SELECT 'tout', '', COUNT(*), IFNULL(SUM(taille), 0) FROM fichiers
UNION ALL SELECT 'decision', decision, COUNT(*), SUM(taille) FROM fichiers GROUP BY decision
UNION ALL SELECT 'etiquette', etiquette, COUNT(*), SUM(taille) FROM fichiers GROUP BY etiquette
UNION ALL SELECT 'lecture', lecture, COUNT(*), SUM(taille) FROM fichiers GROUP BY lecture
UNION ALL SELECT 'annee', a, COUNT(*), SUM(taille) FROM (SELECT CASE WHEN modifie > 0 THEN
  IFNULL(strftime('%Y', modifie, 'unixepoch'), '') ELSE '-' END AS a, taille FROM fichiers) GROUP BY a
UNION ALL SELECT 'jour', j, COUNT(*), SUM(taille) FROM (SELECT (modifie - ((modifie % 86400) + 86400) % 86400) / 86400
  AS j, taille FROM fichiers) GROUP BY j
UNION ALL SELECT 'sensible', '', COUNT(*), IFNULL(SUM(taille), 0) FROM fichiers WHERE sensible = 1
UNION ALL SELECT 'non_extrait', '', COUNT(*), 0 FROM fichiers WHERE extractible = 0 AND etat <> 'inventorie'
UNION ALL SELECT 'base', '', 1, 0
)sql";

// The day of a time, rounded down (the triggers' 'jour' key).
std::int64_t jourDe(std::int64_t t) { return (t - ((t % 86400) + 86400) % 86400) / 86400; }

// Fills the totals in one write transaction, unless another connection did
// while this one waited for the lock.
Resultat<void> remplirTotaux(const Noyau& s) {
  auto tx = s.Debuter();
  if (!tx) return echec(tx.error());
  auto deja = entierSur(tx->acces(), "SELECT COUNT(*) FROM statistiques WHERE axe = 'base'");
  if (!deja) return echec(deja.error());
  if (*deja == 0) {
    if (auto r = tx->acces().executer("DELETE FROM statistiques"); !r) return r;
    if (auto r = tx->acces().executer(kRemplir); !r) return r;
  }
  return tx->valider();
}

// The whole inventory's figures at `maintenant` from the totals, the sensitive
// files' reason lists grouped (with the first file of each list, for the order
// in which reasons are met) and, for each age limit, the files of its day up to
// it: one statement, so that all come from one state of the index. Nothing when
// the totals are not filled.
Resultat<std::optional<Tableau>> lireTotaux(const Acces& a, std::time_t maintenant) {
  // The limits: each band's edges, the day before the dormancy limit, and the
  // lowest bound of the oldest band.
  const std::int64_t dormance = AnneesAvant(maintenant, 5);
  std::vector<std::int64_t> limites{-(std::int64_t{1} << 62), dormance - 1};
  for (const auto& b : TranchesAge()) limites.push_back(AnneesAvant(maintenant, b.Depuis));
  for (const auto& b : TranchesAge())
    if (b.Jusqua != 0) limites.push_back(AnneesAvant(maintenant, b.Jusqua));
  std::sort(limites.begin(), limites.end());
  limites.erase(std::unique(limites.begin(), limites.end()), limites.end());

  std::string sql =
      "SELECT axe, cle, n, o, 0 FROM statistiques "
      "UNION ALL SELECT 'motifs', motifs_sensibles, COUNT(*), IFNULL(SUM(taille), 0), MIN(id) FROM fichiers "
      "WHERE sensible = 1 GROUP BY motifs_sensibles";
  for (std::size_t i = 0; i < limites.size(); ++i)
    sql += " UNION ALL SELECT 'limite', '" + std::to_string(i) + "', COUNT(*), IFNULL(SUM(taille), 0), 0 FROM fichiers " +
           "WHERE modifie >= " + std::to_string(jourDe(limites[i]) * 86400) + " AND modifie <= " +
           std::to_string(limites[i]);
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());

  Tableau t;
  Resume& r = t.Resume_;
  const auto& nonAnalysees = model::LecturesNonAnalysees();
  bool rempli = false;
  std::map<std::string, Part> decisions, etiquettes, lectures, annees;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> jours;
  std::vector<std::pair<std::int64_t, Part>> listes;  // first file, reason list with count and bytes
  std::vector<std::pair<std::int64_t, std::int64_t>> partiels(limites.size());
  // An empty key shown under a name that a stored key may also carry: both add up.
  auto ajouter = [](std::map<std::string, Part>& m, const std::string& cle, std::int64_t n, std::int64_t o) {
    Part& p = m.try_emplace(cle, Part{cle, 0, 0}).first->second;
    p.N += n;
    p.Octets += o;
  };
  auto fait = st->pourChaque([&] {
    const std::string axe = st->texte(0);
    std::string cle = st->texte(1);
    const std::int64_t n = st->entier(2), o = st->entier(3);
    if (axe == "base") rempli = true;
    if (axe == "limite") {
      partiels[static_cast<std::size_t>(std::stoul(cle))] = {n, o};
      return;
    }
    if (n == 0) return;  // a key whose files all went
    if (axe == "tout") {
      r.NbFichiers = n;
      r.TailleTotale = o;
    } else if (axe == "decision") {
      if (cle == "archiver") {
        r.NbArchivables = n;
        r.TailleArchivable = o;
      }
      if (cle == "a_decider") r.NbADecider = n;
      if (cle == "dependant") r.NbDependants = n;
      if (cle.empty()) cle = "non_qualifie";
      ajouter(decisions, cle, n, o);
    } else if (axe == "etiquette") {
      if (cle.empty()) cle = "non_classe";
      ajouter(etiquettes, cle, n, o);
    } else if (axe == "lecture") {
      if (std::find(nonAnalysees.begin(), nonAnalysees.end(), cle) == nonAnalysees.end()) return;
      r.NbNonAnalyses += n;
      r.TailleNonAnalysee += o;
      lectures[cle] = Part{cle, n, o};
    } else if (axe == "annee") {
      if (cle != "-") annees[cle] = Part{cle, n, o};
    } else if (axe == "jour") {
      std::int64_t jour = 0;
      auto [fin, ec] = std::from_chars(cle.data(), cle.data() + cle.size(), jour);
      if (ec == std::errc() && fin == cle.data() + cle.size()) jours[jour] = {n, o};
    } else if (axe == "sensible") {
      r.NbSensibles = n;
    } else if (axe == "non_extrait") {
      r.NbNonExtraits = n;
    } else if (axe == "motifs") {
      listes.emplace_back(st->entier(4), Part{std::move(cle), n, o});
    }
  });
  if (!fait) return echec(fait.error());
  if (!rempli) return std::optional<Tableau>();

  t.Decisions = classer(decisions, 20);
  t.Etiquettes = classer(etiquettes, etiquettes.size());
  t.Lectures = classer(lectures, 40);
  // The newest 40 years ("" for a time past the year 9999 sorts first), oldest first.
  for (auto it = annees.rbegin(); it != annees.rend() && t.Annees.size() < 40; ++it) t.Annees.push_back(it->second);
  std::reverse(t.Annees.begin(), t.Annees.end());
  // Reasons in the order a walk of the files by id meets them: lists by their
  // first file, each list's reasons in its order; a reason listed twice in a
  // file counts twice.
  std::sort(listes.begin(), listes.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::map<std::string, std::size_t> rang;
  for (const auto& [_, l] : listes)
    for (auto& m : motifsDe(l.Cle)) {
      auto [it, neuf] = rang.try_emplace(m, t.Motifs.size());
      if (neuf) t.Motifs.push_back(Part{m, 0, 0});
      t.Motifs[it->second].N += l.N;
      t.Motifs[it->second].Octets += l.Octets;
    }

  // Files and bytes modified at or before a limit: the whole days before its
  // day, then its day up to it.
  std::vector<std::pair<std::int64_t, std::int64_t>> avant(limites.size());
  {
    std::size_t i = 0;
    std::pair<std::int64_t, std::int64_t> cumul{0, 0};
    for (const auto& [jour, no] : jours) {
      while (i < limites.size() && jourDe(limites[i]) <= jour) avant[i++] = cumul;
      cumul.first += no.first;
      cumul.second += no.second;
    }
    while (i < limites.size()) avant[i++] = cumul;
  }
  auto auPlus = [&](std::int64_t limite) {
    const auto i = static_cast<std::size_t>(std::lower_bound(limites.begin(), limites.end(), limite) - limites.begin());
    return std::pair{avant[i].first + partiels[i].first, avant[i].second + partiels[i].second};
  };
  t.Tranches = TranchesAge();
  for (auto& b : t.Tranches) {
    const std::int64_t bas = b.Jusqua == 0 ? -(std::int64_t{1} << 62) : AnneesAvant(maintenant, b.Jusqua);
    const std::int64_t haut = AnneesAvant(maintenant, b.Depuis);
    if (haut <= bas) continue;
    const auto [nh, oh] = auPlus(haut);
    const auto [nb, ob] = auPlus(bas);
    b.N = nh - nb;
    b.Octets = oh - ob;
  }
  if (r.NbFichiers > 0)
    r.PartDormante = static_cast<double>(auPlus(dormance - 1).first) / static_cast<double>(r.NbFichiers);
  return std::optional<Tableau>(std::move(t));
}

}  // namespace

Resultat<Tableau> LireTableau(const Store& s, std::string_view dossier) {
  const std::string portee = porteeDe(dossier);
  if (portee.empty()) {
    // The whole inventory from the kept totals, filled on first need. Where they
    // cannot be filled (an index opened read-only) the pass below serves.
    for (int essai = 0; essai < 2; ++essai) {
      std::optional<Tableau> t;
      {
        auto a = s.DB();
        auto lu = lireTotaux(a, std::time(nullptr));
        if (!lu) return echec(lu.error());
        t = std::move(*lu);
      }
      if (t) return std::move(*t);
      if (essai == 0 && !remplirTotaux(s)) break;
    }
  }
  std::shared_ptr<const Passe> passe;
  {
    auto a = s.DB();
    // The pass is read again only when the file table may have changed since the
    // last one; the state is noted before the pass, so a change made meanwhile
    // only makes the next call read again.
    std::shared_ptr<Memo> memo;
    std::optional<Etat> etat;
    if (Suivi* suivi = SuiviDe(a.brut())) {
      {
        std::lock_guard verrou(suivi->M);
        if (!suivi->Memo) suivi->Memo = std::make_shared<Memo>();
        memo = std::static_pointer_cast<Memo>(suivi->Memo);
      }
      auto e = EtatDesFichiers(a, *suivi);
      if (!e) return echec(e.error());
      etat = *e;
      std::lock_guard verrou(memo->M);
      if (auto it = memo->ParPortee.find(portee); it != memo->ParPortee.end() && it->second.first == *etat)
        passe = it->second.second;
    }
    if (!passe) {
      auto lue = lirePasse(a, portee);
      if (!lue) return echec(lue.error());
      passe = std::move(*lue);
      if (memo) {
        std::lock_guard verrou(memo->M);
        if (memo->ParPortee.size() >= kPorteesGardees && !memo->ParPortee.contains(portee)) memo->ParPortee.clear();
        memo->ParPortee[portee] = {*etat, passe};
      }
    }
  }

  // The age bands and the dormant share at the current time.
  const std::time_t maintenant = std::time(nullptr);
  Tableau t = passe->Fixe;
  t.Tranches = TranchesAge();
  for (auto& b : t.Tranches) {
    const std::int64_t bas = b.Jusqua == 0 ? -(std::int64_t{1} << 62) : AnneesAvant(maintenant, b.Jusqua);
    const std::int64_t haut = AnneesAvant(maintenant, b.Depuis);
    if (haut <= bas) continue;
    const std::size_t i = jusqua(*passe, bas), j = jusqua(*passe, haut);
    b.N = static_cast<std::int64_t>(j - i);
    b.Octets = passe->Cumul[j] - passe->Cumul[i];
  }
  const std::int64_t dormance = AnneesAvant(maintenant, 5);
  const auto dormants = std::lower_bound(passe->Modifies.begin(), passe->Modifies.end(), dormance) -
                        passe->Modifies.begin();
  if (t.Resume_.NbFichiers > 0)
    t.Resume_.PartDormante = static_cast<double>(dormants) / static_cast<double>(t.Resume_.NbFichiers);
  return t;
}

Resultat<Projection> IndexStatistiques::Projeter(std::int64_t actuel) const {
  auto annees = ParAnnee();
  if (!annees) return echec(annees.error());
  Projection p;
  int y = anneeCourante();
  std::int64_t somme = 0;
  int k = 0;
  for (const auto& a : *annees) {
    int annee = 0;
    auto [fin, ec] = std::from_chars(a.Cle.data(), a.Cle.data() + a.Cle.size(), annee);
    if (ec != std::errc() || fin != a.Cle.data() + a.Cle.size()) continue;  // not a year
    if (annee >= y - 3 && annee <= y - 1) {
      somme += a.Octets;
      ++k;
    }
  }
  if (k >= 2 && somme != 0) {
    p.MoyenneAn = somme / k;
    p.Dans12Mois = actuel + p.MoyenneAn;
    p.Dans36Mois = actuel + 3 * p.MoyenneAn;
    p.SurNAnnees = k;
    p.Croissance = actuel > 0 ? static_cast<double>(p.MoyenneAn) / static_cast<double>(actuel) * 100 : 0;
    p.Fiabilite = "Extrapolation sur les " + std::to_string(k) +
                  " dernières années pleines, calculée à partir des fichiers encore présents. Elle ne voit pas ce "
                  "qui a été supprimé et prend un changement d'habitude pour de la croissance.";
  } else {
    p.Fiabilite =
        "Pas assez d'années complètes dans l'inventaire pour extrapoler quoi que ce soit : il faut deux années "
        "pleines de fichiers encore présents.";
  }
  p.Annees = std::move(*annees);
  return p;
}

Resultat<EnArchive> IndexStatistiques::CompterArchivees() const {
  auto a = DB();
  auto st = a.preparer("SELECT COUNT(*), IFNULL(SUM(taille), 0) FROM fichiers WHERE etat = 'archive'");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  return EnArchive{static_cast<int>(st->entier(0)), st->entier(1)};
}

Resultat<std::map<std::int64_t, EnArchive>> IndexStatistiques::ArchivesParLot() const {
  auto a = DB();
  auto st = a.preparer(
      "SELECT lot_id, COUNT(*), IFNULL(SUM(taille), 0) FROM fichiers WHERE etat = 'archive' AND lot_id <> 0 "
      "GROUP BY lot_id");
  if (!st) return echec(st.error());
  std::map<std::int64_t, EnArchive> m;
  auto r = st->pourChaque([&] { m[st->entier(0)] = EnArchive{static_cast<int>(st->entier(1)), st->entier(2)}; });
  if (!r) return echec(r.error());
  return m;
}

Resultat<std::map<std::int64_t, std::int64_t>> IndexStatistiques::RestauresParLot() const {
  return compteParCle<std::int64_t>(*this,
                                    "SELECT lot_id, COUNT(*) FROM journal WHERE quoi = 'restauration' GROUP BY lot_id");
}

Resultat<std::vector<model::EntreeJournal>> IndexStatistiques::Archivees(std::int64_t avant, int max) const {
  auto a = DB();
  std::string sql = "SELECT " + ColonnesJournal("j") +
                    " FROM journal j JOIN fichiers f ON f.id = j.fichier_id "
                    "WHERE j.quoi = 'archivage' AND f.etat = ?" +
                    std::string(avant > 0 ? " AND j.id < ?" : "") + " ORDER BY j.id DESC LIMIT ?";
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  if (avant > 0)
    st->lier(model::EtatArchive, avant, max);
  else
    st->lier(model::EtatArchive, max);
  std::vector<model::EntreeJournal> liste;
  auto r = st->pourChaque([&] { liste.push_back(LireEntree(*st)); });
  if (!r) return echec(r.error());
  return liste;
}

Resultat<std::map<std::string, std::int64_t>> IndexStatistiques::CompterJournal() const {
  return compteParCle<std::string>(*this, "SELECT quoi, COUNT(*) FROM journal GROUP BY quoi");
}

Resultat<model::Temps> IndexStatistiques::DerniereAnalyse(std::string_view quoi) const {
  return entierSur(DB(), "SELECT IFNULL(MAX(quand), 0) FROM journal WHERE quoi = ?", quoi);
}

Resultat<std::int64_t> IndexStatistiques::NbDossiers() const { return entierSur(DB(), "SELECT COUNT(*) FROM dossiers"); }

Resultat<std::vector<ContenuDeDossier>> IndexStatistiques::ContenuFerme(std::string_view clause,
                                                            const std::vector<std::string>& valeurs) const {
  std::vector<ContenuDeDossier> liste;
  if (clause.empty()) return liste;
  auto a = DB();
  auto st = a.preparer("SELECT dossier, etiquette, motifs_sensibles, COUNT(*), IFNULL(SUM(taille), 0) "
                       "FROM fichiers WHERE " +
                       std::string(clause) + " GROUP BY dossier, etiquette, motifs_sensibles");
  if (!st) return echec(st.error());
  int i = 0;
  for (const auto& v : valeurs) st->lierUn(++i, v);
  auto r = st->pourChaque([&] {
    liste.push_back(ContenuDeDossier{st->texte(0), st->texte(1), ListeJson(st->texte(2)),
                                     static_cast<int>(st->entier(3)), st->entier(4)});
  });
  if (!r) return echec(r.error());
  return liste;
}

Resultat<std::map<std::string, std::int64_t>> IndexStatistiques::FichiersParDossier() const {
  return compteParCle<std::string>(*this, "SELECT dossier, COUNT(*) FROM fichiers GROUP BY dossier");
}

}  // namespace sorvane::store
