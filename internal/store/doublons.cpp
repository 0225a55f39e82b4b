// Folder activity, natures and duplicate queries: the per-folder counts of the
// activity table, the derived nature of each file for the misplaced-file search,
// and the shared sizes, files and groups of the duplicate search. They read the
// whole `fichiers` table, whatever the handle's scope.

#include <algorithm>
#include <ctime>

#include "store/doublons.h"

namespace sorvane::store {

namespace {

// The motifs that give an unlabelled sensitive file a nature, the first row that
// applies winning.
struct NatureParMotifs {
  std::vector<const char*> motifs;
  const char* nature;
};
const NatureParMotifs kNaturesParMotifs[] = {
    {{"paie", "nir", "piece_identite", "cni", "passeport", "titre_sejour"}, "paie"},
    {{"iban", "rib"}, "facture"},
};
// An unlabelled (or "autre") sensitive file: its nature comes from its motifs.
constexpr const char* kSansNature = "(etiquette IN ('', 'autre') AND sensible = 1)";
// The certainty given to a nature derived from motifs.
constexpr const char* kCertitudeMotifs = "0.6";

// Groups' columns (number, name, copies, smallest size, label) and the lost bytes.
constexpr const char* kColonnesGroupe =
    "SELECT groupe_doublon, MIN(nom), COUNT(*), MIN(taille), MIN(etiquette) FROM fichiers "
    "WHERE groupe_doublon <> 0 GROUP BY groupe_doublon";
constexpr const char* kPerdu = "(COUNT(*) - 1) * MIN(taille)";

// A point in time moved back by whole calendar days, same clock time, in Unix seconds.
std::int64_t joursAvant(model::Temps t, int jours) {
  std::time_t brut = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&brut, &tm);
  tm.tm_mday -= jours;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Reads the FichierNature columns (id, nom, chemin, dossier, nature, extension,
// taille, modifie, certainty, sensible, decision).
FichierNature lireNature(const Instruction& st) {
  FichierNature f;
  f.ID = st.entier(0);
  f.Nom = st.texte(1);
  f.Chemin = st.texte(2);
  f.Dossier = st.texte(3);
  f.Nature = st.texte(4);
  f.Extension = st.texte(5);
  f.Taille = st.entier(6);
  f.Modifie = st.entier(7);
  f.Certitude = st.reel(8);
  f.Sensible = st.drapeau(9);
  f.Decision = st.texte(10);
  return f;
}

// The selection read by lireNature.
std::string colonnesNature() {
  return "SELECT id, nom, chemin, dossier, " + NatureDerivee() + ", extension, taille, modifie, " +
         CertitudeDerivee() + ", sensible, decision FROM fichiers ";
}

// Runs a query of the FichierNature selection.
template <class Lier>
Resultat<std::vector<FichierNature>> lireNatures(const Noyau& s, const std::string& sql, Lier&& lier) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  lier(*st);
  std::vector<FichierNature> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(lireNature(*st)); }); !r) return echec(r.error());
  return liste;
}

// Reads the groups of a kColonnesGroupe query, then each group's paths; no group
// at all when the paths of one cannot be read.
Resultat<std::vector<GroupeDoublon>> lireGroupes(const IndexDoublons& s, const std::string& sql,
                                                 const std::vector<std::int64_t>& valeurs, int chemins) {
  std::vector<GroupeDoublon> groupes;
  {
    auto a = s.DB();
    auto st = a.preparer(sql);
    if (!st) return echec(st.error());
    int i = 0;
    for (std::int64_t v : valeurs) st->lierUn(++i, v);
    auto r = st->pourChaque([&] {
      GroupeDoublon g{st->entier(0), st->texte(1), static_cast<int>(st->entier(2)), st->entier(3), 0, st->texte(4),
                      {}};
      g.OctetsPerd = (g.Copies - 1) * g.Taille;
      groupes.push_back(std::move(g));
    });
    if (!r) return echec(r.error());
  }
  for (auto& g : groupes) {
    auto c = s.CheminsDuGroupe(g.Groupe, chemins);
    if (!c) return echec(c.error());
    g.Chemins = std::move(*c);
  }
  return groupes;
}

}  // namespace

const std::string& NatureDerivee() {
  static const std::string sql = [] {
    std::string s = "CASE";
    for (const auto& ligne : kNaturesParMotifs) {
      std::string tient;
      for (const char* m : ligne.motifs)
        tient += std::string(tient.empty() ? "" : " OR ") + "instr(motifs_sensibles, '\"" + m + "\"') > 0";
      s += std::string(" WHEN ") + kSansNature + " AND (" + tient + ") THEN '" + ligne.nature + "'";
    }
    return s + " ELSE etiquette END";
  }();
  return sql;
}

const std::string& CertitudeDerivee() {
  static const std::string sql =
      std::string("CASE WHEN ") + kSansNature + " THEN " + kCertitudeMotifs + " ELSE certitude END";
  return sql;
}

const TableTris& TrisDoublons() {
  static const TableTris t = {
      {"copies", {"COUNT(*)", false}},
      {"taille", {"MIN(taille)", false}},
      {"perdu", {kPerdu, false}},
  };
  return t;
}

Resultat<std::vector<ActiviteDossier>> IndexDoublons::ActiviteParDossier(model::Temps reference) const {
  const std::int64_t l30 = joursAvant(reference, 30), l90 = joursAvant(reference, 90),
                     l365 = joursAvant(reference, 365);
  auto a = DB();
  auto st = a.preparer(R"sql(
SELECT dossier,
  SUM(etat <> 'archive'), SUM(CASE WHEN etat <> 'archive' THEN taille ELSE 0 END),
  SUM(etat <> 'archive' AND modifie >= ?1), SUM(etat <> 'archive' AND modifie >= ?2),
  SUM(etat <> 'archive' AND modifie >= ?3),
  SUM(CASE WHEN etat <> 'archive' AND modifie >= ?1 THEN taille ELSE 0 END),
  SUM(CASE WHEN etat <> 'archive' AND modifie >= ?2 THEN taille ELSE 0 END),
  SUM(CASE WHEN etat <> 'archive' AND modifie >= ?3 THEN taille ELSE 0 END),
  SUM(etat <> 'archive' AND accede >= ?1), SUM(etat <> 'archive' AND accede >= ?2),
  SUM(etat <> 'archive' AND accede >= ?3),
  MAX(CASE WHEN etat <> 'archive' THEN modifie ELSE 0 END),
  SUM(etat = 'archive'), SUM(CASE WHEN etat = 'archive' THEN taille ELSE 0 END)
FROM fichiers GROUP BY dossier ORDER BY dossier
)sql");
  if (!st) return echec(st.error());
  st->lier(l30, l90, l365);
  std::vector<ActiviteDossier> liste;
  auto r = st->pourChaque([&] {
    ActiviteDossier d;
    d.Dossier = st->texte(0);
    d.N = st->entier(1);
    d.Octets = st->entier(2);
    for (int i = 0; i < 3; ++i) {
      d.ModN[i] = st->entier(3 + i);
      d.ModOctets[i] = st->entier(6 + i);
      d.AccN[i] = st->entier(9 + i);
    }
    d.DernierMod = st->entier(12);
    d.ArchivesN = st->entier(13);
    d.ArchivesOct = st->entier(14);
    liste.push_back(std::move(d));
  });
  if (!r) return echec(r.error());
  return liste;
}

Resultat<std::pair<std::string, std::string>> IndexDoublons::BornesDossiers() const {
  auto a = DB();
  auto st = a.preparer("SELECT IFNULL(MIN(dossier), ''), IFNULL(MAX(dossier), '') FROM fichiers");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  return std::pair{st->texte(0), st->texte(1)};
}

Resultat<std::vector<NatureDossier>> IndexDoublons::NaturesParDossier() const {
  auto a = DB();
  auto st = a.preparer("SELECT f.dossier, " + NatureDerivee() +
                       " AS nature, COUNT(*), EXISTS (SELECT 1 FROM dossiers d WHERE d.chemin = f.dossier AND "
                       "(d.applicatif = 1 OR d.decision = 'dependant')) "
                       "FROM fichiers f WHERE f.etat <> 'archive' GROUP BY f.dossier, nature");
  if (!st) return echec(st.error());
  std::vector<NatureDossier> liste;
  auto r = st->pourChaque(
      [&] { liste.push_back(NatureDossier{st->texte(0), st->texte(1), st->entier(2), st->drapeau(3)}); });
  if (!r) return echec(r.error());
  return liste;
}

Resultat<std::vector<FichierNature>> IndexDoublons::FichiersDeNature(std::string_view dossier,
                                                             std::string_view nature) const {
  return lireNatures(*this,
                     colonnesNature() + "WHERE etat <> 'archive' AND dossier = ? AND " + NatureDerivee() +
                         " = ? ORDER BY nom",
                     [&](Instruction& st) { st.lier(dossier, nature); });
}

Resultat<std::vector<FichierNature>> IndexDoublons::FichiersNommesComme(
    const std::vector<std::string>& mots, const std::vector<std::string>& extensionsExclues) const {
  if (mots.empty()) return std::vector<FichierNature>{};
  // instr, not LIKE: a "_" or "%" in a word stands for itself.
  std::string sql = colonnesNature() + "WHERE etat <> 'archive' AND (";
  for (std::size_t i = 0; i < mots.size(); ++i) sql += std::string(i ? " OR " : "") + "instr(LOWER(nom), ?) > 0";
  sql += ")";
  if (!extensionsExclues.empty()) {
    sql += " AND extension NOT IN (";
    for (std::size_t i = 0; i < extensionsExclues.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
  }
  return lireNatures(*this, sql + " ORDER BY id LIMIT 5000", [&](Instruction& st) {
    int i = 0;
    for (const auto& m : mots) st.lierUn(++i, m);
    for (const auto& e : extensionsExclues) st.lierUn(++i, e);
  });
}

Resultat<std::vector<std::int64_t>> IndexDoublons::TaillesPartagees(std::int64_t minimum) const {
  auto a = DB();
  auto st = a.preparer(
      "SELECT taille FROM fichiers WHERE etat <> 'archive' AND taille >= ? AND taille > 0 "
      "GROUP BY taille HAVING COUNT(*) > 1 ORDER BY taille DESC");
  if (!st) return echec(st.error());
  st->lier(minimum);
  std::vector<std::int64_t> tailles;
  if (auto r = st->pourChaque([&] { tailles.push_back(st->entier(0)); }); !r) return echec(r.error());
  return tailles;
}

Resultat<std::vector<FichierCourt>> IndexDoublons::FichiersDeTaille(std::int64_t taille) const {
  // On a read-only connection of the index when one can be had: the duplicate
  // search reads the files of each size while its groups are being written.
  auto a = Lire();
  auto st = a.preparer(
      "SELECT id, chemin, taille, modifie FROM fichiers WHERE taille = ? AND etat <> 'archive' ORDER BY id");
  if (!st) return echec(st.error());
  st->lier(taille);
  std::vector<FichierCourt> liste;
  auto r = st->pourChaque(
      [&] { liste.push_back(FichierCourt{st->entier(0), st->texte(1), st->entier(2), st->entier(3), ""}); });
  if (!r) return echec(r.error());
  return liste;
}

Resultat<void> IndexDoublons::OublierDoublons() const {
  auto a = DB();
  // Two ranges rather than "<> 0", so that the index on groupe_doublon finds the
  // grouped files instead of a scan of the whole table.
  auto st = a.preparer("UPDATE fichiers SET groupe_doublon = 0 WHERE groupe_doublon > 0 OR groupe_doublon < 0");
  if (!st) return echec(st.error());
  return st->executer();
}

Resultat<void> IndexDoublons::PoserGroupeDoublon(std::int64_t groupe, const std::vector<std::int64_t>& ids,
                                         std::string_view sha) const {
  return PoserGroupesDoublons({GroupeAPoser{groupe, ids, std::string(sha)}});
}

Resultat<void> IndexDoublons::PoserGroupesDoublons(const std::vector<GroupeAPoser>& groupes) const {
  // Duplicate marks are rebuilt by every search: their commit is not synced to disk
  // on its own (the index stays whole after a crash, the last marks may be lost).
  // The connection is held throughout, so no other write runs without its sync.
  auto a = DB();
  if (auto r = a.executer("PRAGMA synchronous = NORMAL"); !r) return r;
  struct Retour {
    const Acces& a;
    ~Retour() { (void)a.executer("PRAGMA synchronous = FULL"); }
  } retour{a};
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  auto st = tx->acces().preparer("UPDATE fichiers SET groupe_doublon = ?, sha_contenu = ? WHERE id = ?");
  if (!st) return echec(st.error());
  // Files in id order: the table's pages are then each visited once, one after the other.
  std::vector<std::pair<std::int64_t, const GroupeAPoser*>> parId;
  for (const auto& g : groupes)
    for (std::int64_t id : g.IDs) parId.push_back({id, &g});
  std::stable_sort(parId.begin(), parId.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, g] : parId) {
    st->lier(g->Groupe, g->SHA, id);
    if (auto r = st->executer(); !r) return r;  // the transaction rolls back
  }
  return tx->valider();
}

Resultat<std::vector<GroupeDoublon>> IndexDoublons::Doublons(int n) const {
  return lireGroupes(*this, std::string(kColonnesGroupe) + " ORDER BY " + kPerdu + " DESC LIMIT ?", {n}, 4);
}

Resultat<std::vector<GroupeDoublon>> IndexDoublons::ListerDoublons(std::string_view tri, bool desc, int decalage, int limite,
                                                           int chemins) const {
  auto cle = TrisDoublons().find(tri);
  const std::string ordre = tri.empty() || cle == TrisDoublons().end()
                                ? std::string(kPerdu) + " DESC"
                                : cle->second.Expression + (desc ? " DESC" : "");
  std::string sql = std::string(kColonnesGroupe) + " ORDER BY " + ordre + ", groupe_doublon";
  std::vector<std::int64_t> valeurs;
  if (limite > 0) {
    sql += " LIMIT ? OFFSET ?";
    valeurs = {limite, decalage < 1 ? 0 : decalage};
  }
  return lireGroupes(*this, sql, valeurs, chemins);
}

Resultat<std::vector<std::string>> IndexDoublons::CheminsDuGroupe(std::int64_t groupe, int n) const {
  auto a = DB();
  auto st = a.preparer("SELECT chemin FROM fichiers WHERE groupe_doublon = ? ORDER BY modifie, id LIMIT ?");
  if (!st) return echec(st.error());
  st->lier(groupe, n);
  std::vector<std::string> chemins;
  if (auto r = st->pourChaque([&] { chemins.push_back(st->texte(0)); }); !r) return echec(r.error());
  return chemins;
}

Resultat<std::tuple<int, int, std::int64_t>> IndexDoublons::ResumeDoublons() const {
  auto a = DB();
  // Two ranges instead of "<> 0", so that the group index is searched rather
  // than read whole on an index of files most of which are in no group.
  auto st = a.preparer(
      "SELECT COUNT(*), IFNULL(SUM(c - 1), 0), IFNULL(SUM((c - 1) * t), 0) FROM "
      "(SELECT COUNT(*) AS c, MIN(taille) AS t FROM fichiers WHERE groupe_doublon > 0 GROUP BY groupe_doublon "
      "UNION ALL SELECT COUNT(*), MIN(taille) FROM fichiers WHERE groupe_doublon < 0 GROUP BY groupe_doublon)");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  return std::tuple{static_cast<int>(st->entier(0)), static_cast<int>(st->entier(1)), st->entier(2)};
}

Resultat<std::map<std::int64_t, model::Fichier>> IndexDoublons::MembresFermes(const std::vector<std::int64_t>& groupes,
                                                                      std::string_view fermee,
                                                                      const std::vector<std::string>& fermeeArgs) const {
  std::map<std::int64_t, model::Fichier> membres;
  if (fermee.empty() || groupes.empty()) return membres;
  std::string sql = "SELECT groupe_doublon, etiquette, motifs_sensibles FROM fichiers WHERE groupe_doublon IN (";
  for (std::size_t i = 0; i < groupes.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") AND (" + std::string(fermee) + ")";
  auto a = DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  int i = 0;
  for (std::int64_t g : groupes) st->lierUn(++i, g);
  for (const auto& v : fermeeArgs) st->lierUn(++i, v);
  auto r = st->pourChaque([&] {
    model::Fichier f;
    f.Etiquette = st->texte(1);
    f.MotifsSensibles = ListeJson(st->texte(2));
    membres.try_emplace(st->entier(0), std::move(f));
  });
  if (!r) return echec(r.error());
  return membres;
}

Resultat<std::vector<model::Fichier>> IndexDoublons::FichiersDuGroupe(std::int64_t groupe, int n) const {
  auto a = DB();
  auto st = a.preparer("SELECT " + ColonnesFichier() +
                       " FROM fichiers WHERE groupe_doublon = ? ORDER BY modifie, id LIMIT ?");
  if (!st) return echec(st.error());
  st->lier(groupe, n);
  std::vector<model::Fichier> liste;
  auto r = st->pourChaque([&] {
    liste.push_back(LireFichier(*st));
    liste.back().Extrait.clear();
  });
  if (!r) return echec(r.error());
  return liste;
}

}  // namespace sorvane::store
