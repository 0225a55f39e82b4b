/*
 * Maps a file's path under the perimeter to its path in the archive, and refuses results that
 * Windows or a network share could not hold. cheminArchive chains the steps: cheminRelatif takes
 * the part under the root, the join adds destination and lot folder, and ProblemeChemin strips the
 * volume and checks each component with ProblemeNomWindows. Containment tests clean both paths,
 * then compare prefixes that end in a slash. No state is kept between calls; a naming problem is
 * returned as text, empty for none, which cheminArchive turns into an error.
 */
#include "archive/chemins.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "canon/canon.h"
#include "texte/texte.h"

namespace sorvane::archive {

namespace {

// The device names Windows reserves, lower case.
constexpr std::array<std::string_view, 22> kReserves = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

constexpr std::string_view kInterditsNom = "<>:\"|?*";
// Separators are listed here but not above: a lot name must become one single folder, while the
// names checked against the other list were already cut at their separators.
constexpr std::string_view kInterditsLot = "<>:\"/\\|?*";
// Counted in characters, not bytes, and applied to network paths only.
constexpr std::size_t kLimiteReseau = 259;

// The comparison is exact, so the caller must lower the case and cut the extension first.
bool reserve(std::string_view nom) {
  for (auto r : kReserves)
    if (r == nom) return true;
  return false;
}

bool separateur(char c) { return c == '/' || c == '\\'; }

// A network path: two leading separators of the same kind.
bool estUNC(std::string_view p) { return p.starts_with("\\\\") || p.starts_with("//"); }

// White space at both ends, as Unicode counts it for the usual cases
// (ASCII spaces, NEL and the no-break space).
std::string_view sansBlancs(std::string_view s) {
  // Gives the length in bytes of the blank at the front, 0 when there is none. The two non-ASCII
  // blanks take two bytes in UTF-8; removing one byte would leave a broken character.
  auto blancDebut = [](std::string_view t) -> std::size_t {
    if (!t.empty() && std::string_view(" \t\n\v\f\r").find(t.front()) != std::string_view::npos) return 1;
    if (t.starts_with("\xc2\x85") || t.starts_with("\xc2\xa0")) return 2;
    return 0;
  };
  auto blancFin = [](std::string_view t) -> std::size_t {
    if (!t.empty() && std::string_view(" \t\n\v\f\r").find(t.back()) != std::string_view::npos) return 1;
    if (t.ends_with("\xc2\x85") || t.ends_with("\xc2\xa0")) return 2;
    return 0;
  };
  for (std::size_t n; (n = blancDebut(s)) != 0;) s.remove_prefix(n);
  for (std::size_t n; (n = blancFin(s)) != 0;) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string dossierDe(std::string_view chemin) { return texte::dossierDe(canon::Nettoyer(chemin)); }

std::string nomDe(std::string_view chemin) { return texte::nomDe(canon::Nettoyer(chemin)); }

Resultat<std::string> cheminRelatif(std::string_view racine, std::string_view chemin) {
  std::string r = canon::Nettoyer(racine);
  // Cleaning comes before the prefix test: "/srv/Partage/../etc/passwd" becomes "/srv/etc/passwd"
  // and is then seen to be outside "/srv/Partage".
  const std::string c = canon::Nettoyer(chemin);
  // An empty root is cleaned to ".", so this one test catches it.
  if (r == ".") return echec("aucune racine de périmètre n'a été donnée");
  if (c == r) return echec(std::string(chemin) + " est la racine du périmètre, pas un fichier");
  // The final slash keeps "/srv/Partage" from matching "/srv/Partage2/a.pdf". The root "/" already
  // has one, and a second would match nothing under it.
  if (!r.ends_with('/')) r += '/';
  if (c.size() <= r.size() || !c.starts_with(r))
    return echec(fmt::format("{} est hors du périmètre {}", chemin, racine));
  return c.substr(r.size());
}

bool sousChemin(std::string_view parent, std::string_view enfant) {
  std::string p = canon::Nettoyer(parent);
  const std::string e = canon::Nettoyer(enfant);
  // Equality is tested before the slash is added, since "/srv/a" does not start with "/srv/a/".
  if (p == e) return true;
  if (!p.ends_with('/')) p += '/';
  return e.starts_with(p);
}

std::string ProblemeNomWindows(std::string_view nom) {
  if (nom.empty()) return "";
  std::string court = texte::minuscules(nom);
  // Cut at the first dot, so "nul.tar.gz" is judged as "nul". A leading dot is not a cut: ".aux"
  // stays whole and is accepted.
  if (auto point = court.find('.'); point != std::string::npos && point > 0) court.resize(point);
  if (reserve(court))
    return fmt::format("« {} » porte un nom réservé par Windows ({}) : il ne peut pas être recréé à la destination",
                       nom, texte::majuscules(court));
  if (nom.back() == ' ' || nom.back() == '.')
    return fmt::format("« {} » finit par un point ou une espace : Windows l'enlèverait en silence, et le fichier "
                       "ne serait plus retrouvable sous son nom d'origine",
                       nom);
  for (char c : nom) {
    // The cast matters where char is signed: the bytes of "é" would be negative and pass for
    // control characters.
    if (static_cast<unsigned char>(c) < 32)
      return fmt::format("« {} » contient un caractère de contrôle, interdit dans un nom de fichier Windows", nom);
    if (kInterditsNom.find(c) != std::string_view::npos)
      return fmt::format("« {} » contient le caractère '{}', interdit dans un nom de fichier Windows", nom, c);
  }
  return "";
}

std::string DossierDuLot(std::string_view nom) {
  // Trimming comes before the replacement below, or a tab at either end would turn into a dash. "
  // Clôture 2024 : ventes / achats.  " loses its outer spaces, then gets two dashes, then loses
  // its final dot.
  std::string d(sansBlancs(nom));
  for (char& c : d)
    if (static_cast<unsigned char>(c) < 32 || kInterditsLot.find(c) != std::string_view::npos) c = '-';
  while (!d.empty() && (d.back() == '.' || d.back() == ' ')) d.pop_back();
  if (d.empty()) return "Lot";
  // Only a reserved name can still fail here, the other problems having been replaced or trimmed.
  // The prefix changes the part before the first dot: "nul.2024" becomes "Lot nul.2024".
  if (!ProblemeNomWindows(d).empty()) return "Lot " + d;
  return d;
}

std::string sansVolume(std::string_view chemin) {
  if (estUNC(chemin)) {
    std::string_view reste = chemin.substr(2);
    // One turn drops the server, the next the share, each with the separator after it.
    // "\\srv\partage" has none after the share, so nothing is left.
    for (int i = 0; i < 2; ++i) {
      auto s = std::find_if(reste.begin(), reste.end(), separateur);
      if (s == reste.end()) return "";
      reste.remove_prefix(static_cast<std::size_t>(s - reste.begin()) + 1);
    }
    return std::string(reste);
  }
  // Only the letter and the colon go: "C:\Partage" keeps its leading separator, and "1:\a" is not
  // a drive.
  if (chemin.size() >= 2 && chemin[1] == ':' &&
      ((chemin[0] >= 'A' && chemin[0] <= 'Z') || (chemin[0] >= 'a' && chemin[0] <= 'z')))
    return std::string(chemin.substr(2));
  return std::string(chemin);
}

std::string ProblemeChemin(std::string_view chemin) {
  if (estUNC(chemin)) {
    if (auto n = texte::largeur(chemin); n > kLimiteReseau)
      return fmt::format("le chemin d'archive ferait {} caractères, au-delà de la limite de {} des partages réseau "
                         "Windows : choisissez une destination au chemin plus court",
                         n, kLimiteReseau);
  }
  // Without this the colon of "C:" would be reported as a forbidden character.
  const std::string reste = sansVolume(chemin);
  std::size_t debut = 0;
  // The index goes up to the size itself, so the last component is checked although no separator
  // follows it.
  for (std::size_t i = 0; i <= reste.size(); ++i) {
    if (i < reste.size() && !separateur(reste[i])) continue;
    // Doubled or leading separators give empty components, which are skipped.
    if (i > debut)
      if (auto p = ProblemeNomWindows(std::string_view(reste).substr(debut, i - debut)); !p.empty()) return p;
    debut = i + 1;
  }
  return "";
}

Resultat<void> VerifierPerimetre(std::string_view racine, std::string_view destination) {
  if (racine.empty() || destination.empty()) return {};
  // Both sides are brought to their canonical form first, so a destination that is a link to the
  // perimeter is recognised as the perimeter.
  const std::string r = canon::Comparable(canon::Canonique(racine));
  const std::string d = canon::Comparable(canon::Canonique(destination));
  if (r == d)
    return echec(fmt::format("la destination d'archive ({}) est le périmètre lui-même : il n'y a nulle part où "
                             "déplacer",
                             destination));
  // The order of the arguments matters: the perimeter under the destination is refused, while a
  // destination under the perimeter is accepted.
  if (sousChemin(d, r))
    return echec(fmt::format("le périmètre scanné ({}) est à l'intérieur de la destination d'archive ({})", racine,
                             destination));
  return {};
}

Resultat<std::string> cheminArchive(const OptionsArchivage& options, const model::Fichier& fichier) {
  auto relatif = cheminRelatif(options.Racine, fichier.Chemin);
  if (!relatif) return std::unexpected(relatif.error());
  std::string joint = options.Destination;
  if (!options.DossierLot.empty()) joint += "/" + options.DossierLot;
  joint = canon::Nettoyer(joint + "/" + *relatif);
  // The error names the source file, because the problem text quotes only the component at fault.
  if (auto p = ProblemeChemin(joint); !p.empty()) return echec(fichier.Chemin + " : " + p);
  return joint;
}

std::string cheminPartiel(std::string_view cible, std::string_view jeton) {
  // The copy sits in the target's own folder, so giving it its final name is a rename within one
  // folder. Cleaning folds the doubled slash when that folder is "/".
  return canon::Nettoyer(dossierDe(cible) + "/.sorvane-partiel-" + std::string(jeton));
}

}  // namespace sorvane::archive
