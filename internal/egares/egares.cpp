// Misplaced files: nature counts per folder and per subtree, the homes of each
// nature, then the rare natures, the documents in media folders and the names
// that read like media, filed once each and ordered by confidence.

#include "egares/egares.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "canon/canon.h"

namespace sorvane::egares {

namespace {

// Natures that never found a home and are never reported as misleading names.
const std::set<std::string, std::less<>> naturesNeutres = {"", "autre", "media", "donnees_applicatives"};
// Words of a media file's name, sought literally in the lower-cased name.
const std::vector<std::string> motsMedia = {"photo", "img_", "dsc_", "dscn", "video", "vidéo", "image"};
// Extensions of media files.
const std::vector<std::string> extensionsMedia = {".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff", ".bmp",
                                                  ".heic", ".cr2", ".nef", ".raw", ".svg", ".mp4", ".mov",
                                                  ".avi", ".mkv", ".wmv", ".mp3", ".wav"};

// The separators of a path: "/" and "\" in Windows form, "/" alone otherwise.
std::string_view separateurs(std::string_view chemin) { return canon::FormeWindows(chemin) ? "/\\" : "/"; }

// The nature counts of one place.
struct groupe {
  // Same path as the group's key in the map, kept here so that a group handed out by contexte can
  // still name its folder.
  std::string chemin;
  // Files without a nature count here too, so every share computed from it is a share of all the
  // files.
  std::int64_t total = 0;
  std::map<std::string, std::int64_t, std::less<>> natures;
  // On a subtree this speaks of its top folder alone: an application folder deeper down leaves it
  // false.
  bool applicatif = false;

  void ajouter(const std::string& nature, std::int64_t n) {
    total += n;
    natures[nature] += n;
  }
  std::int64_t compte(std::string_view nature) const {
    // find leaves the map as it is, where operator[] would insert a zero count for each nature
    // asked about.
    auto it = natures.find(nature);
    return it == natures.end() ? 0 : it->second;
  }
};

// A candidate home for a nature.
struct maison {
  std::string chemin;
  std::int64_t n = 0;
  double part = 0;
};

// The dominant nature of a group and its count; the empty nature never dominates.
std::pair<std::string, std::int64_t> dominante(const groupe& g) {
  // Starting from an empty name and 0 means that a group holding only files without a nature
  // returns them unchanged. With 10 such files, 2 "contrat" and 2 "paie", the result is "contrat"
  // and 2.
  std::pair<std::string, std::int64_t> d{"", 0};
  for (const auto& [nature, n] : g.natures)  // by name: the first of equal counts wins
    if (!nature.empty() && n > d.second) d = {nature, n};
  return d;
}

// The home closest to the folder by common components, then with most files, then longest.
std::optional<maison> meilleureMaison(std::string_view dossier, const std::vector<maison>& maisons) {
  const maison* gagnant = nullptr;
  int communes = -1;
  for (const auto& m : maisons) {
    // Homes that are the folder itself, lie above it or lie inside it are passed over, so a
    // proposal leads out of the file's own branch.
    if (m.chemin == dossier || contient(m.chemin, dossier) || contient(dossier, m.chemin)) continue;
    const int c = composantesCommunes(m.chemin, dossier);
    // The size test settles a subtree against its own parent: for a file in /a/x, homes /b and
    // /b/c with 6 files each both share 0 components, and /b/c wins as the longer path. On a full
    // tie the earlier home stays, and compter lists homes in path order.
    if (!gagnant || c > communes || (c == communes && m.n > gagnant->n) ||
        (c == communes && m.n == gagnant->n && m.chemin.size() > gagnant->chemin.size())) {
      gagnant = &m;
      communes = c;
    }
  }
  if (!gagnant) return std::nullopt;
  return *gagnant;
}

// The search's state: the counts, the homes and what was filed.
class Recherche {
 public:
  // The threshold goes into the result at once, so a search stopped by an index error still
  // reports it. The index is held by reference and must outlive the search.
  Recherche(const store::IndexDoublons& s, Options o) : s_(s), o_(o) { r_.Seuil = o.Seuil; }

  Fin mener() {
    // The order matters: compter fills the maps both later steps read, and a file found by both
    // steps keeps the reason of the first. On an error the result leaves as it stands, unsorted
    // and with Total still 0.
    if (auto e = compter(); !e) return finir(e);
    if (auto e = raresEtMediatheques(); !e) return finir(e);
    if (auto e = nomsTrompeurs(); !e) return finir(e);
    // Equal confidences fall back on the path, which keeps the order the same from run to run.
    std::sort(r_.Egares.begin(), r_.Egares.end(), [](const Egare& a, const Egare& b) {
      if (a.Confiance != b.Confiance) return a.Confiance > b.Confiance;
      return a.Chemin < b.Chemin;
    });
    // Taken before the cut below, so the caller can tell that the limit hid findings.
    r_.Total = static_cast<std::int64_t>(r_.Egares.size());
    if (o_.Limite > 0 && static_cast<std::size_t>(o_.Limite) < r_.Egares.size()) r_.Egares.resize(o_.Limite);
    return finir({});
  }

 private:
  // Moves the result out, so a Recherche serves for one run.
  Fin finir(::sorvane::Resultat<void> e) { return Fin{std::move(r_), std::move(e)}; }

  ::sorvane::Resultat<void> compter() {
    auto lignes = s_.NaturesParDossier();
    if (!lignes) return echec("natures par dossier", lignes.error());
    for (const auto& l : *lignes) {
      groupe& g = propres_[l.Dossier];
      g.chemin = l.Dossier;
      g.ajouter(l.Nature, l.N);
      if (l.Applicatif) g.applicatif = true;
      // Each row is added to every prefix of its folder: 6 files in /srv/a count for "/", "/srv"
      // and "/srv/a". A subtree's counts thus include the top folder's own files.
      for (const auto& p : ascendants(l.Dossier)) {
        groupe& st = sousArbres_[p];
        st.chemin = p;
        st.ajouter(l.Nature, l.N);
        // Only a row of the folder itself marks its subtree. Marking every prefix would let one
        // application folder rule out all its parents, up to the volume.
        if (p == l.Dossier && l.Applicatif) st.applicatif = true;
      }
    }
    for (const auto& [chemin, g] : sousArbres_) {
      // A folder qualifies through its whole subtree, so one holding only subfolders can be a home
      // as well.
      if (g.total < o_.MinFichiers || g.applicatif) continue;
      for (const auto& [nature, n] : g.natures) {
        if (naturesNeutres.contains(nature)) continue;
        const double part = static_cast<double>(n) / static_cast<double>(g.total);
        // With PartMaison at 0.5 one folder can be home to two natures, for instance 3 contracts
        // and 3 invoices among 6 files.
        if (part >= o_.PartMaison) maisons_[nature].push_back({chemin, n, part});
      }
    }
    return {};
  }

  // The surroundings of a folder: its own files when enough, else the nearest subtree
  // with enough files below the volume; none when that subtree is an application's.
  const groupe* contexte(const groupe& propre) const {
    // The pointer returned leads into propres_ or sousArbres_, which nothing changes once compter
    // is done.
    if (propre.total >= o_.MinFichiers) return &propre;
    const auto prefixes = ascendants(propre.chemin);
    // Goes from the folder's own subtree upwards and stops before index 0, the volume. For /srv/rh
    // the prefixes are "/", "/srv" and "/srv/rh", so indexes 2 and 1 are tried; a bare "D:" has
    // index 0 alone and gets no surroundings.
    for (std::size_t i = prefixes.size(); i-- > 1;) {
      auto it = sousArbres_.find(prefixes[i]);
      if (it == sousArbres_.end() || it->second.total < o_.MinFichiers) continue;
      // The first subtree that is large enough decides: an application there ends the search
      // instead of passing it to the parent.
      return it->second.applicatif ? nullptr : &it->second;
    }
    return nullptr;
  }

  std::optional<maison> maisonPour(std::string_view dossier, const std::string& nature) const {
    auto it = maisons_.find(nature);
    if (it == maisons_.end()) return std::nullopt;
    return meilleureMaison(dossier, it->second);
  }

  ::sorvane::Resultat<void> raresEtMediatheques() {
    for (const auto& [dossier, propre] : propres_) {
      if (propre.applicatif) continue;
      const groupe* ctx = contexte(propre);
      if (!ctx) continue;
      const auto [D, nD] = dominante(*ctx);
      // When no file of the surroundings has a nature, D is empty and this share is 0, so neither
      // the media rule nor the lone-file rule can apply.
      const double l = static_cast<double>(nD) / static_cast<double>(ctx->total);
      const bool mediatheque = D == "media" && l >= 0.8;
      for (const auto& [k, nk] : propre.natures) {
        // "autre" is let through, unlike in compter, because an unclassified document still stands
        // out in a media folder.
        if (k.empty() || k == "media" || k == "donnees_applicatives" || k == D) continue;
        // Counted over the surroundings, not the folder: when these are a parent's subtree, files
        // of the same nature in sibling folders make it less rare.
        const std::int64_t ici = ctx->compte(k);
        const double t = static_cast<double>(ici) / static_cast<double>(ctx->total);
        // Lets small surroundings yield a finding: 1 file in 13 is a share of 0.077, above the
        // default 0.05, yet it passes when one nature holds at least 0.6 of the files.
        const bool seul = ici == 1 && l >= 0.6 && D != "autre";
        if (!(t <= o_.PartRare || seul)) continue;
        std::optional<maison> m = maisonPour(dossier, k);
        std::string raison;
        // Without a home to propose, a rare nature is reported only among media. compter records
        // no home for "autre", so that nature always takes this branch.
        if (!m || k == "autre") {
          if (!mediatheque) continue;
          raison = "document_en_mediatheque";
          m.reset();
        } else {
          raison = mediatheque ? "document_en_mediatheque" : "nature_rare";
        }
        // Lists the files of this folder alone, even when the surroundings are a wider subtree;
        // the other folders have their own turn in the loop.
        auto fichiers = s_.FichiersDeNature(dossier, k);
        if (!fichiers) return echec("fichiers de nature " + k + " dans " + dossier, fichiers.error());
        for (const auto& f : *fichiers) {
          // An uncertain nature needs a rarer setting: at certainty 0.3 and the default 0.05, a
          // share of 1/21 (0.048) exceeds 0.025 and is only counted, while 1/50 goes on to the
          // confidence below.
          if (f.Certitude < 0.5 && (t > o_.PartRare / 2 || (seul && t > o_.PartRare))) {
            ++r_.SousSeuil;
            continue;
          }
          // Among media, the share of media carries the weight: 30/31 × 0.9 gives 0.87. Otherwise
          // rarity and the home's purity scale the certainty: 0.8 × 20/21 × (0.5 × 6/7 + 0.5)
          // gives 0.71. Here m is set, since the branch without a home leaves only the media
          // reason.
          const double confiance = raison == "document_en_mediatheque"
                                       ? l * std::max(f.Certitude, 0.5)
                                       : f.Certitude * (1 - t) * (0.5 * m->part + 0.5);
          deposer(egare(f, raison, D, l, ctx->chemin, m, confiance), f.Sensible);
        }
      }
    }
    return {};
  }

  ::sorvane::Resultat<void> nomsTrompeurs() {
    auto fichiers = s_.FichiersNommesComme(motsMedia, extensionsMedia);
    if (!fichiers) return echec("fichiers aux noms de médias", fichiers.error());
    for (const auto& f : *fichiers) {
      if (naturesNeutres.contains(f.Nature)) continue;
      // Needs the counts of compter: a folder absent from them, or an application's, yields no
      // finding.
      auto it = propres_.find(f.Dossier);
      if (it == propres_.end() || it->second.applicatif) continue;
      // May be empty: a misleading name is reported even with no home to propose.
      const auto m = maisonPour(f.Dossier, f.Nature);
      // These values stay when the folder has no surroundings: its own path, no dominant nature
      // and a share of 0.
      std::string D, ctx = f.Dossier;
      double part = 0;
      if (const groupe* g = contexte(it->second)) {
        std::int64_t n = 0;
        std::tie(D, n) = dominante(*g);
        ctx = g->chemin;
        part = static_cast<double>(n) / static_cast<double>(g->total);
      }
      // The floor of 0.5 lies above the default threshold of 0.4, so an uncertain nature alone
      // does not drop the finding there.
      deposer(egare(f, "nom_trompeur", D, part, ctx, m, std::max(f.Certitude, 0.5)), f.Sensible);
    }
    return {};
  }

  // Without a home the proposal stays empty and its share and count stay 0.
  static Egare egare(const store::FichierNature& f, const std::string& raison, const std::string& ici,
                     double partIci, const std::string& contexte, const std::optional<maison>& m,
                     double confiance) {
    Egare e;
    e.ID = f.ID;
    e.Nom = f.Nom;
    e.Chemin = f.Chemin;
    e.Dossier = f.Dossier;
    e.Nature = f.Nature;
    e.Taille = f.Taille;
    e.Modifie = f.Modifie;
    e.Raison = raison;
    e.NatureIci = ici;
    e.PartIci = partIci;
    e.Contexte = contexte;
    if (m) {
      e.Proposition = m->chemin;
      e.PartLaBas = m->part;
      e.FichiersLa = m->n;
    }
    e.Confiance = confiance;
    return e;
  }

  // Files a finding once: below the threshold it is counted, on personal data held back.
  void deposer(Egare e, bool sensible) {
    // The ID is recorded before the outcome is known, so a file already counted or held back is
    // not counted again by the later step. The threshold comes first: personal data below it goes
    // to SousSeuil, not to Retenus.
    if (!deposes_.insert(e.ID).second) return;
    if (e.Confiance < o_.Seuil)
      ++r_.SousSeuil;
    else if (sensible)
      ++r_.Retenus;
    else
      r_.Egares.push_back(std::move(e));
  }

  const store::IndexDoublons& s_;
  Options o_;
  Resultat r_;
  // Ordered maps make the walk, and so the order of homes, follow the paths; their nodes do not
  // move, which keeps the pointers of contexte valid.
  std::map<std::string, groupe, std::less<>> propres_, sousArbres_;
  std::map<std::string, std::vector<maison>, std::less<>> maisons_;
  std::set<std::int64_t> deposes_;
};

// The path's components, empty ones dropped.
std::vector<std::string_view> composantes(std::string_view chemin, std::string_view seps) {
  // The views point into the caller's path and must not outlive it.
  std::vector<std::string_view> v;
  std::size_t i = 0;
  // Ends because a last component without a separator sets f to the size and i one past it.
  // "/srv//a" gives "srv" and "a".
  while (i <= chemin.size()) {
    std::size_t f = chemin.find_first_of(seps, i);
    if (f == std::string_view::npos) f = chemin.size();
    if (f > i) v.push_back(chemin.substr(i, f - i));
    i = f + 1;
  }
  return v;
}

}  // namespace

Options ParDefaut() { return Options{}; }

std::vector<std::string> ascendants(std::string_view chemin) {
  std::vector<std::string> v;
  const std::string_view seps = separateurs(chemin);
  // The loop below starts at index 1 and would miss the leading "/", so the volume is added by
  // hand.
  if (chemin.size() > 1 && chemin.front() == '/' && seps == "/") v.emplace_back("/");
  // Cuts before each separator: "D:\Compta\2024" yields "D:" and "D:\Compta", and the whole path
  // follows after the loop. A trailing separator would make the folder appear twice, with and
  // without it.
  for (std::size_t i = 1; i < chemin.size(); ++i)
    if (seps.find(chemin[i]) != std::string_view::npos) v.emplace_back(chemin.substr(0, i));
  v.emplace_back(chemin);
  return v;
}

bool contient(std::string_view maison, std::string_view dossier) {
  // "/" ends in its own separator, so the test below would look at the first letter of "/srv" and
  // fail.
  if (maison == "/") return dossier.size() > 1 && dossier.front() == '/';
  // The character after the prefix must be a separator, which keeps /srv/partage2 out of
  // /srv/partage. The size test comes first and keeps that index in range.
  return dossier.size() > maison.size() && dossier.starts_with(maison) &&
         separateurs(maison).find(dossier[maison.size()]) != std::string_view::npos;
}

int composantesCommunes(std::string_view a, std::string_view b) {
  // Each path is split by its own separators, so "D:\a\b" and "D:/a/c" share 2 components. Letter
  // case counts.
  const auto ca = composantes(a, separateurs(a)), cb = composantes(b, separateurs(b));
  int n = 0;
  while (static_cast<std::size_t>(n) < ca.size() && static_cast<std::size_t>(n) < cb.size() && ca[n] == cb[n]) ++n;
  return n;
}

Fin Chercher(const store::IndexDoublons& s, Options o) {
  // A threshold of 0 or below discards the caller's other settings too, not just the threshold.
  if (o.Seuil <= 0) o = ParDefaut();
  return Recherche(s, o).mener();
}

}  // namespace sorvane::egares
