// Roles, rights, protected categories, the partition and the reader's view.
#include <algorithm>
#include <array>

#include "comptes/comptes.h"
#include "texte/texte.h"

namespace sorvane::comptes {
namespace {

// The views point at string literals, which live as long as the program, so entries can be copied
// and returned freely.
struct Libelle {
  std::string_view id, libelle;
};

// The order here is the order of Roles() and of the list in error messages. The ids are compared
// byte for byte, so they must stay in lower case for the roles that Charger normalises to be
// found.
constexpr std::array<Libelle, 6> kLibellesRoles = {{
    {"admin", "Admin"},
    {"direction", "Direction"},
    {"paie", "Paie"},
    {"comptabilite", "Comptabilité"},
    {"dsi", "DSI"},
    {"lecture", "Lecture"},
}};

struct Droit {
  std::string_view action;
  std::vector<std::string_view> roles;
};

// An action has one row. PeutLancer stops at the first row that matches, whereas ActionsDe walks
// through them all, so a second row for the same action would make the two disagree. A role named
// in no row can launch nothing.
const std::vector<Droit>& droits() {
  static const std::vector<Droit> d = {
      {"analyser", {"admin", "dsi"}},    {"lot", {"admin", "dsi"}},
      {"valider", {"admin", "dsi"}},     {"archiver", {"admin", "dsi"}},
      {"restaurer", {"admin", "dsi"}},   {"verifier", {"admin", "dsi"}},
      {"doublons", {"admin", "dsi"}},    {"interrompre", {"admin", "dsi"}},
      {"decider", {"admin", "dsi", "direction"}}, {"reclasser", {"admin", "dsi", "direction"}},
  };
  return d;
}

struct Categorie {
  std::string_view id, libelle;
  std::vector<std::string_view> motifs;  // in byte order
  std::vector<std::string_view> defaut;  // roles of the built-in partition
};

// The order of the rows is visible outside: categories() follows it, and Bloque returns the first
// closed category. For "dsi", with both closed, a file carrying "iban" and "nir" is reported as
// "nir". Adding a row here also extends the default partition, the names Charger accepts and the
// closed SQL clause.
const std::vector<Categorie>& tableCategories() {
  static const std::vector<Categorie> c = {
      {"paie", "paie", {"paie"}, {"paie", "direction", "admin"}},
      {"piece_identite", "pièce d'identité", {"cni", "passeport", "piece_identite", "titre_sejour"},
       {"paie", "direction", "admin"}},
      {"sante", "santé", {"sante"}, {"paie", "direction", "admin"}},
      {"nir", "numéro de sécurité sociale", {"nir"}, {"paie", "direction", "admin"}},
      {"carte", "carte bancaire", {"carte"}, {"comptabilite", "direction", "admin"}},
      {"iban", "coordonnées bancaires", {"iban", "rib"}, {"paie", "comptabilite", "direction", "admin"}},
  };
  return c;
}

// The one classification label that puts a file in a category.
constexpr std::string_view kEtiquettePaie = "paie";

std::string joindre(const std::vector<std::string>& v) {
  std::string r;
  for (const auto& s : v) {
    if (!r.empty()) r += ", ";
    r += s;
  }
  return r;
}

std::string normal(std::string_view s) { return texte::minuscules(texte::rogner(s)); }

// One byte replaces one byte, so a position in the result is valid in the original.
// RacinesPreparees::PremierNiveau relies on this to cut the folder as it was written.
std::string barresObliques(std::string_view s) {
  std::string r(s);
  std::replace(r.begin(), r.end(), '\\', '/');
  return r;
}

// Whether texte::minuscules(x) equals `basse`, without building it while x is
// ASCII: an ASCII byte lowers to one byte on its own, so the first differing
// ASCII byte settles it; the first other byte falls back to the full lowering.
bool egalEnMinuscules(std::string_view x, std::string_view basse) {
  // The shorter length bounds the loop, since either string may end first. The test of the sizes
  // after it then refuses a mere common start.
  const std::size_t n = std::min(x.size(), basse.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(x[i]);
    if (c >= 0x80) return texte::minuscules(x) == basse;
    const auto b = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    if (b != static_cast<unsigned char>(basse[i])) return false;
  }
  // An equal ASCII start: whatever is left of x lowers to at least one byte.
  return x.size() == basse.size();
}

}  // namespace

const std::vector<std::string>& Roles() {
  static const std::vector<std::string> r = [] {
    std::vector<std::string> v;
    for (const auto& l : kLibellesRoles) v.emplace_back(l.id);
    return v;
  }();
  return r;
}

std::string RolesJoints() { return joindre(Roles()); }

// The comparison is exact, case and spaces included; callers holding configured text must
// normalise it first, as Charger does.
bool RoleValide(std::string_view role) {
  return std::any_of(kLibellesRoles.begin(), kLibellesRoles.end(), [&](const Libelle& l) { return l.id == role; });
}

std::string LibelleRole(std::string_view role) {
  for (const auto& l : kLibellesRoles)
    if (l.id == role) return std::string(l.libelle);
  return "Rôle non répertorié";
}

// An unknown action is refused to admin as well: admin's rights come from the table, without a
// shortcut like the one in Cloisonnement::Ouvre.
bool PeutLancer(std::string_view role, std::string_view action) {
  for (const auto& d : droits())
    if (d.action == action) return std::find(d.roles.begin(), d.roles.end(), role) != d.roles.end();
  return false;
}

std::vector<std::string> ActionsDe(std::string_view role) {
  std::vector<std::string> r;
  for (const auto& d : droits())
    if (std::find(d.roles.begin(), d.roles.end(), role) != d.roles.end()) r.emplace_back(d.action);
  // Sorted by name so that the result does not depend on the order of the table.
  std::sort(r.begin(), r.end());
  return r;
}

std::vector<std::string> Actions() {
  std::vector<std::string> r;
  for (const auto& d : droits()) r.emplace_back(d.action);
  std::sort(r.begin(), r.end());
  return r;
}

bool PeutAgir(std::string_view role) { return !ActionsDe(role).empty(); }

const std::vector<std::string>& Categories() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> v;
    for (const auto& x : tableCategories()) v.emplace_back(x.id);
    return v;
  }();
  return c;
}

// The label is compared without regard to case but is not trimmed, and motifs must match exactly.
// Looping over the table rather than over the motifs gives each category at most once: "cni" and
// "passeport" together yield a single "piece_identite".
std::vector<std::string> categories(std::string_view etiquette, const std::vector<std::string>& motifs) {
  const bool paie = texte::minuscules(etiquette) == kEtiquettePaie;
  std::vector<std::string> r;
  for (const auto& c : tableCategories()) {
    bool dedans = paie && c.id == "paie";
    for (const auto& m : motifs)
      if (std::find(c.motifs.begin(), c.motifs.end(), m) != c.motifs.end()) dedans = true;
    if (dedans) r.emplace_back(c.id);
  }
  return r;
}

std::vector<std::string> CategoriesDe(const model::Fichier& f) { return categories(f.Etiquette, f.MotifsSensibles); }

std::string NomMasque(std::string_view categorie) {
  for (const auto& c : tableCategories())
    if (c.id == categorie) return "Document protégé — " + std::string(c.libelle);
  // An id not in the table still gives a masked name, built from the id itself.
  return "Document protégé — " + std::string(categorie);
}

// Closed by default: a category without an entry opens to admin alone. The shortcut for admin
// comes before the lookup, so a configured list that omits admin can't lock it out.
bool Cloisonnement::Ouvre(std::string_view role, std::string_view categorie) const {
  if (role == "admin") return true;
  auto it = Listes.find(categorie);
  if (it == Listes.end()) return false;
  return std::find(it->second.begin(), it->second.end(), role) != it->second.end();
}

Cloisonnement CloisonnementParDefaut() {
  Cloisonnement c;
  for (const auto& x : tableCategories()) c.Listes[std::string(x.id)] = {x.defaut.begin(), x.defaut.end()};
  return c;
}

// Starts from the default partition and replaces whole lists, without merging: a category set to
// an empty list is closed to all but admin, and categories not mentioned keep their default. The
// first unknown name fails the whole load. If two keys normalise to the same category, the later
// one in map order wins: "iban" over " IBAN ".
Resultat<Cloisonnement> Charger(const std::map<std::string, std::vector<std::string>, std::less<>>& configure) {
  Cloisonnement c = CloisonnementParDefaut();
  for (const auto& [cle, roles] : configure) {
    const std::string categorie = normal(cle);
    if (!c.Listes.contains(categorie))
      return echec("cloisonnement : catégorie inconnue " + texte::q(cle) + " (connues : " + joindre(Categories()) +
                   ")");
    std::vector<std::string> liste;
    for (const auto& r : roles) {
      std::string role = normal(r);
      if (!RoleValide(role))
        return echec("cloisonnement : rôle inconnu " + texte::q(role) + " pour " + cle + " (connus : " +
                     RolesJoints() + ")");
      liste.push_back(std::move(role));
    }
    c.Listes[categorie] = std::move(liste);
  }
  return c;
}

// An unknown category gives an empty string, unlike NomMasque, which falls back to the id.
std::string LibelleCategorie(std::string_view categorie) {
  for (const auto& c : tableCategories())
    if (c.id == categorie) return std::string(c.libelle);
  return {};
}

Vue VueTotale() {
  Vue v;
  v.Tout = true;
  return v;
}

// The empty string means the file may be shown; otherwise the result is the first closed category.
// One closed category is enough to block, even when the file's others are open to the role.
std::string Vue::Bloque(const model::Fichier& f) const {
  if (Tout) return {};
  for (const auto& c : CategoriesDe(f))
    if (!Regle.Ouvre(Role, c)) return c;
  return {};
}

std::vector<std::string> Vue::Fermees() const {
  std::vector<std::string> r;
  if (Tout) return r;
  for (const auto& c : Categories())
    if (!Regle.Ouvre(Role, c)) r.push_back(c);
  return r;
}

// The file is changed in place, and an empty result means it was left untouched. Size, date, label
// and motifs are kept.
std::string Vue::Masquer(model::Fichier& f) const {
  std::string c = Bloque(f);
  if (c.empty()) return c;
  f.Nom = NomMasque(c);
  // The folder is shortened before being copied into the path: the other way round, the path would
  // still carry the full folder. The file name is dropped from the path as well.
  f.Dossier = PremierNiveauSous(f.Dossier, Racines);
  f.Chemin = f.Dossier;
  f.Proprietaire.clear();
  f.Extrait.clear();
  f.Empreinte.clear();
  return c;
}

// The same rule as Bloque, in a form the database can filter with. An empty clause means nothing
// is closed, so the caller must leave the condition out rather than insert it. The parentheses
// keep the ORs together when it is combined with other conditions.
std::pair<std::string, std::vector<std::string>> Vue::ClauseFermee() const {
  std::string sql;
  std::vector<std::string> valeurs;
  // Adds the text and its value together, so the placeholders and `valeurs` keep the same count
  // and order.
  auto terme = [&](std::string_view t, std::string v) {
    if (!sql.empty()) sql += " OR ";
    sql += t;
    valeurs.push_back(std::move(v));
  };
  for (const auto& id : Fermees()) {
    if (id == "paie") terme("LOWER(etiquette) = ?", std::string(kEtiquettePaie));
    for (const auto& c : tableCategories())
      if (c.id == id)
        for (const auto& m : c.motifs) terme("motifs_sensibles LIKE ?", "%\"" + std::string(m) + "\"%");
  }
  if (sql.empty()) return {};
  return {"(" + sql + ")", std::move(valeurs)};
}

// Prepares the roots again on each call. To place many folders, build one RacinesPreparees and
// reuse it.
std::string PremierNiveauSous(std::string_view dossier, const std::vector<std::string>& racines) {
  return RacinesPreparees(racines).PremierNiveau(dossier);
}

RacinesPreparees::RacinesPreparees(const std::vector<std::string>& racines) {
  for (const auto& brute : racines) {
    std::string r = barresObliques(brute);
    while (!r.empty() && r.back() == '/') r.pop_back();
    // "" and "/" end up empty here and are dropped; kept, an empty root would match any folder
    // starting with a slash.
    if (r.empty()) continue;
    // The lowered form is built before `r` is moved from on the next line. Doing it once per root
    // spares the work for each folder.
    std::string basse = texte::minuscules(r);
    liste_.push_back(Racine{std::move(r), std::move(basse)});
  }
}

// The first root that matches wins, so a root lying inside another must come before it. With
// "/srv/partage", 12 bytes long, the folder "/srv/partage/RH/Paie" has its slash at position 12;
// what follows is cut to "RH", giving "/srv/partage/RH".
std::string RacinesPreparees::PremierNiveau(std::string_view dossier) const {
  if (liste_.empty()) return comptes::PremierNiveau(dossier);
  const std::string d = barresObliques(dossier);
  for (const auto& [r, basse] : liste_) {
    if (egalEnMinuscules(d, basse)) return std::string(dossier);
    // The slash is required right after the root's length, so "/srv/partagex" is not taken for a
    // folder of "/srv/partage". It is also the cheap test, made before any comparison of text.
    if (r.size() < d.size() && d[r.size()] == '/' && egalEnMinuscules(std::string_view(d).substr(0, r.size()), basse)) {
      std::string_view reste = std::string_view(d).substr(r.size() + 1);
      reste = reste.substr(0, reste.find('/'));
      // The result keeps the style and case of the folder received, not those of the root.
      const char sep = dossier.find('\\') != std::string_view::npos ? '\\' : '/';
      return std::string(dossier.substr(0, r.size())) + sep + std::string(reste);
    }
  }
  return comptes::PremierNiveau(dossier);
}

std::string PremierNiveau(std::string_view dossier) {
  // A native absolute path (a slash first, no backslash) keeps its root: the
  // trimming of leading slashes serves Windows forms such as \\serveur\partage.
  const bool posix = dossier.starts_with('/') && dossier.find('\\') == std::string_view::npos;
  std::string d = barresObliques(dossier);
  if (d.starts_with("./")) d.erase(0, 2);
  // A folder made of slashes alone is emptied; the "/" put back at the end then restores a native
  // root.
  d.erase(0, d.find_first_not_of('/') == std::string::npos ? d.size() : d.find_first_not_of('/'));
  const auto un = d.find('/');
  // Keeps two levels: "D:/Data/RH/x" is cut at its second slash, giving "D:/Data". When a second
  // slash follows the first at once, as in "a//b/c", nothing is cut.
  if (un != std::string::npos && !(un + 1 < d.size() && d[un + 1] == '/')) {
    const auto deux = d.find('/', un + 1);
    if (deux != std::string::npos) d.resize(deux);
  }
  return posix ? "/" + d : d;
}

}  // namespace sorvane::comptes
