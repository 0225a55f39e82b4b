// The folder activity table: the index's per-folder counts summed per line under
// the analysed root, or under the common prefix of the folders when that root
// does not fit.

#include "activite/activite.h"

#include <algorithm>
#include <map>

#include "canon/canon.h"

namespace sorvane::activite {

namespace {

// The order has to match the index's ModN, ModOctets and AccN arrays, since one subscript reads
// them all: 0 is 30 days, 1 is 90, 2 is 365.
constexpr std::array<int, 3> kJours = {30, 90, 365};

// The separators of paths under a root: "/" and "\" in Windows form, "/" alone otherwise.
std::string_view separateurs(std::string_view racine) { return canon::FormeWindows(racine) ? "/\\" : "/"; }

// A share, 0 for a zero denominator.
double part(std::int64_t n, std::int64_t sur) {
  return sur == 0 ? 0 : static_cast<double>(n) / static_cast<double>(sur);
}

// A line being summed.
struct ligne {
  // Only sums are kept while folders are added; shares are worked out once in finir, because
  // shares of separate folders cannot be added up.
  Entite e;
  std::array<std::int64_t, 3> mod{}, modOctets{}, acc{};
  model::Temps dernier = 0;

  void ajouter(const store::ActiviteDossier& d) {
    e.Fichiers += d.N;
    e.Octets += d.Octets;
    e.ArchivesN += d.ArchivesN;
    e.ArchivesOct += d.ArchivesOct;
    for (int i = 0; i < 3; ++i) {
      mod[i] += d.ModN[i];
      modOctets[i] += d.ModOctets[i];
      acc[i] += d.AccN[i];
    }
    dernier = std::max(dernier, d.DernierMod);
  }

  // Moves the entity out, so it is callable only on an expiring line and the line is spent
  // afterwards. Unreliable access counts become 0, which to_json then leaves out.
  Entite finir(bool accesFiable) && {
    for (int i = 0; i < 3; ++i) {
      Fenetre& f = e.Fenetres[i];
      f.Jours = kJours[i];
      f.Modifies = mod[i];
      f.OctetsMod = modOctets[i];
      f.PartMod = part(mod[i], e.Fichiers);
      f.PartModVol = part(modOctets[i], e.Octets);
      f.Consultes = accesFiable ? acc[i] : 0;
      f.PartConsult = accesFiable ? part(acc[i], e.Fichiers) : 0;
    }
    e.DernierMod = dernier;
    return std::move(e);
  }
};

// One folder under the root is enough to keep it; with no folders at all the answer is false.
bool dansRacine(const std::vector<store::ActiviteDossier>& lignes, std::string_view racine) {
  return std::any_of(lignes.begin(), lignes.end(),
                     [&](const store::ActiviteDossier& d) { return relatif(d.Dossier, racine).has_value(); });
}

}  // namespace

std::optional<std::string> relatif(std::string_view dossier, std::string_view racine) {
  if (dossier == racine) return std::string();
  for (char sep : separateurs(racine)) {
    // A trailing separator is removed before one is added, so "D:\" and "D:\Partage" follow the
    // same rule and "/" does not become "//". Ending the prefix with a separator keeps
    // "/srv/partage2" out of "/srv/partage". Case counts.
    std::string prefixe(racine.ends_with(sep) ? racine.substr(0, racine.size() - 1) : racine);
    prefixe += sep;
    if (dossier.starts_with(prefixe)) return std::string(dossier.substr(prefixe.size()));
  }
  return std::nullopt;
}

std::vector<std::string> decouper(std::string_view rel, std::string_view racine) {
  const std::string_view seps = separateurs(racine);
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t f = rel.find_first_of(seps, i);
    if (f == std::string_view::npos) f = rel.size();
    // Drops the empty piece between two separators: "compta//a" cuts at 6, then finds nothing at
    // 7, and gives "compta" and "a".
    if (f > i) pieces.emplace_back(rel.substr(i, f - i));
    i = f + 1;
  }
  return pieces;
}

std::string joindre(std::string_view racine, const std::vector<std::string>& pieces) {
  if (pieces.empty()) return std::string(racine);
  // A Windows-form root written without any backslash is continued with "/", so the result keeps
  // the root's own style.
  const char sep = canon::FormeWindows(racine) && racine.find('\\') != std::string_view::npos ? '\\' : '/';
  std::string r(racine.ends_with(sep) ? racine.substr(0, racine.size() - 1) : racine);
  for (const auto& p : pieces) (r += sep) += p;
  return r;
}

Resultat<Tableau> Calculer(const store::Store& s, std::string_view entite, model::Temps maintenant) {
  Tableau t;
  t.Calcule = maintenant;
  t.Entite = std::string(entite);
  auto analyse = s.DerniereAnalyseTrace();
  if (!analyse) return echec("lecture de la dernière analyse", analyse.error());
  // Kept from the latest analysis even when its root is set aside below.
  t.AccesFiable = analyse->AccesFiable;
  auto dossiers = s.ActiviteParDossier(maintenant);
  if (!dossiers) return echec("activité par dossier", dossiers.error());
  t.Racine = analyse->Racine;
  // For folders /srv/partage/compta and /srv/partage/rh/paies, an analysis of /mnt/ancien does not
  // fit and the root becomes /srv/partage.
  if (t.Racine.empty() || !dansRacine(*dossiers, t.Racine)) {
    auto bornes = s.BornesDossiers();
    if (!bornes) return echec("bornes des dossiers", bornes.error());
    // An index without folders has no root.
    t.Racine = bornes->first.empty() && bornes->second.empty()
                   ? std::string()
                   : store::PrefixeCommun(bornes->first, bornes->second);
  }

  std::vector<ligne> lignes;
  // Maps a name to a position and not to a pointer, since the vector may move its lines as it
  // grows.
  std::map<std::string, std::size_t> parNom;
  ligne total;
  for (const auto& d : *dossiers) {
    auto rel = relatif(d.Dossier, t.Racine);
    // A folder outside the root is missing from the total as well as from the lines.
    if (!rel) continue;
    const auto pieces = decouper(*rel, t.Racine);
    std::string nom;
    std::vector<std::string> chemin;
    // For the whole root, compta/2024 is summed under "compta"; for the entity "compta" it is
    // summed under "2024". Files lying directly at the level above share the line with the empty
    // name.
    if (entite.empty()) {
      if (!pieces.empty()) nom = pieces[0];
      if (!pieces.empty()) chemin = {pieces[0]};
    } else {
      if (pieces.empty() || pieces[0] != entite) continue;
      chemin = {pieces[0]};
      if (pieces.size() > 1) {
        nom = pieces[1];
        chemin.push_back(pieces[1]);
      }
    }
    // The size is read before the line is added, so it is the position the new line will take.
    auto [it, neuf] = parNom.try_emplace(nom, lignes.size());
    if (neuf) {
      lignes.emplace_back();
      lignes.back().e.Entite = nom;
      lignes.back().e.Chemin = joindre(t.Racine, chemin);
    }
    lignes[it->second].ajouter(d);
    total.ajouter(d);
  }
  // Stable, so lines of equal size keep the order in which they were first met.
  std::stable_sort(lignes.begin(), lignes.end(),
                   [](const ligne& a, const ligne& b) { return a.e.Octets > b.e.Octets; });
  // Comes after the sort, because finir empties each line.
  for (auto& l : lignes) t.Lignes.push_back(std::move(l).finir(t.AccesFiable));
  total.e.Entite = t.Entite;
  // The total's path is the root even when a single entity was asked for.
  total.e.Chemin = t.Racine;
  t.Total = std::move(total).finir(t.AccesFiable);
  return t;
}

Resultat<std::string> CheminDe(const store::Store& s, std::string_view entite, model::Temps maintenant) {
  auto t = Calculer(s, "", maintenant);
  if (!t) return echec(t.error());
  for (const auto& l : t->Lignes)
    if (l.Entite == entite) return l.Chemin;
  // An unknown entity is a success with an empty path, so callers have to test for it apart from
  // errors.
  return std::string();
}

}  // namespace sorvane::activite
