// The file card: a file's record, token, first sighting, vanishing, past places
// and journal, found by id, token or path (a path it no longer has included).
#include <set>

#include "store/fichiers.h"
#include "texte/texte.h"

namespace sorvane::store {

namespace {

constexpr int kLignesJournal = 500;

// The file columns of the card in the order LireFichier reads them (the extract
// left out), then the token, the first sighting and a vanishing time of 0.
constexpr const char* kColonnesPresent =
    "id, chemin, dossier, nom, extension, taille, modifie, accede, cree, acces_fiable, proprietaire, etat, '', "
    "extractible, sensible, motifs_sensibles, etiquette, entite, certitude, decision, motif, empreinte, lot_id, "
    "lecture, source_nature, appui_nature, jeton, premiere_vue, 0";

// The same columns from the vanished files: what they do not keep reads empty.
constexpr const char* kColonnesDisparu =
    "id, chemin, dossier, nom, extension, taille, modifie, accede, cree, 0, proprietaire, etat, '', "
    "0, sensible, motifs_sensibles, etiquette, '', certitude, decision, motif, '', 0, "
    "'', '', 0, jeton, premiere_vue, disparu";

// Reads the record part of a card from the columns above.
Fiche lireFiche(const Instruction& st) {
  Fiche f;
  f.Fichier = LireFichier(st);
  f.Jeton = st.texte(26);
  f.PremiereVue = st.entier(27);
  f.Disparu = st.entier(28);
  return f;
}

// Reads the first row of a query with one value, as a card; none when no row.
template <class V>
Resultat<std::optional<Fiche>> premiere(const Noyau& s, const std::string& sql, const V& valeur) {
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  st->lier(valeur);
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r) return std::optional<Fiche>{};
  return std::optional<Fiche>{lireFiche(*st)};
}

// Adds the past places, the current place and the journal to a card.
Resultat<void> completer(const Noyau& s, Fiche& f) {
  const std::int64_t id = f.Fichier.ID;
  {
    auto a = s.DB();
    auto st = a.preparer("SELECT chemin, depuis, jusqu FROM chemins WHERE fichier_id = ? ORDER BY jusqu, id");
    if (!st) return echec(st.error());
    st->lier(id);
    auto r = st->pourChaque([&] { f.Chemins.push_back({st->texte(0), st->entier(1), st->entier(2)}); });
    if (!r) return r;
  }
  const model::Temps depuis = f.Chemins.empty() ? f.PremiereVue : f.Chemins.back().Jusqu;
  f.Chemins.push_back({f.Fichier.Chemin, depuis, f.Disparu});

  auto a = s.DB();
  auto st = a.preparer("SELECT " + ColonnesJournal() + " FROM journal WHERE fichier_id = ? ORDER BY id LIMIT ?");
  if (!st) return echec(st.error());
  st->lier(id, kLignesJournal);
  return st->pourChaque([&] { f.Chronologie.push_back(LireEntree(*st)); });
}

// The card of the first file row meeting `condition` (a column name), else of the
// vanished row meeting it that vanished last; none when neither table has one.
template <class V>
Resultat<std::optional<Fiche>> fiche(const Noyau& s, std::string_view condition, const V& valeur) {
  const std::string c(condition);
  auto f = premiere(s, std::string("SELECT ") + kColonnesPresent + " FROM fichiers WHERE " + c + " = ? LIMIT 1",
                    valeur);
  if (!f) return f;
  if (!*f) {
    f = premiere(s,
                 std::string("SELECT ") + kColonnesDisparu + " FROM disparus WHERE " + c +
                     " = ? ORDER BY disparu DESC LIMIT 1",
                 valeur);
    if (!f || !*f) return f;
  }
  if (auto r = completer(s, **f); !r) return echec(r.error());
  return f;
}

// The components of a path cut at every "/" and "\", empty ones dropped.
std::vector<std::string> composants(std::string_view chemin) {
  std::vector<std::string> c;
  std::string courant;
  for (char ch : chemin) {
    if (ch == '/' || ch == '\\') {
      if (!courant.empty()) c.push_back(std::move(courant));
      courant.clear();
    } else {
      courant += ch;
    }
  }
  if (!courant.empty()) c.push_back(std::move(courant));
  return c;
}

// The ids of the files named like the last component whose path ends with the
// last n components, joined by "\" then by "/"; at most 2 rows per separator.
Resultat<std::set<std::int64_t>> idsParFin(const Noyau& s, const std::vector<std::string>& c, std::size_t n) {
  std::set<std::int64_t> ids;
  auto a = s.DB();
  auto st = a.preparer("SELECT id FROM fichiers WHERE nom = ?1 AND substr(chemin, -?2) = ?3 LIMIT 2");
  if (!st) return echec(st.error());
  for (const char* sep : {"\\", "/"}) {
    std::string fin;
    for (std::size_t i = c.size() - n; i < c.size(); ++i) {
      fin += sep;
      fin += c[i];
    }
    st->lier(c.back(), static_cast<std::int64_t>(texte::largeur(fin)), fin);
    if (auto r = st->pourChaque([&] { ids.insert(st->entier(0)); }); !r) return echec(r.error());
    st->reinitialiser();
  }
  return ids;
}

}  // namespace

Resultat<std::optional<Fiche>> IndexFichiers::FicheParID(std::int64_t id) const { return fiche(*this, "id", id); }

Resultat<std::optional<Fiche>> IndexFichiers::FicheParJeton(std::string_view jeton) const {
  if (jeton.empty()) return std::optional<Fiche>{};
  return fiche(*this, "jeton", jeton);
}

Resultat<std::optional<Fiche>> IndexFichiers::FicheParChemin(std::string_view chemin) const {
  if (chemin.empty()) return std::optional<Fiche>{};
  auto f = fiche(*this, "chemin", chemin);
  if (!f || *f) return f;

  // The newest past place with exactly that path; a failed look goes on below.
  std::optional<std::int64_t> ancien;
  {
    auto a = DB();
    auto st = a.preparer("SELECT fichier_id FROM chemins WHERE chemin = ? ORDER BY jusqu DESC, id DESC LIMIT 1");
    if (st) {
      st->lier(chemin);
      auto r = st->suivante();
      if (r && *r) ancien = st->entier(0);
    }
  }
  if (ancien) return FicheParID(*ancien);

  const auto c = composants(chemin);
  for (std::size_t n = std::min<std::size_t>(3, c.size()); n >= 1; --n) {
    auto ids = idsParFin(*this, c, n);
    if (!ids) return echec(ids.error());
    if (ids->size() == 1) return FicheParID(*ids->begin());
    if (ids->size() > 1) return std::optional<Fiche>{};
  }
  return std::optional<Fiche>{};
}

}  // namespace sorvane::store
