/*
 * Reads a folder path and a file name in two independent ways. For themes and people, the path is
 * cut into parts and then raw words, which are folded and stemmed so they can be matched against
 * word tables stemmed the same way. Person names are gathered over the whole path before any
 * candidate is chosen, because a name found in one part is excluded from the others. Dates come
 * from a separate scan that tries readings from the most precise to the coarsest and turns the
 * first valid one into local midnights. The tables are built on first use and then only read;
 * computed midnights are kept per thread.
 */
#include "themes/themes.h"

#include <utf8proc.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "francais/francais.h"
#include "texte/texte.h"

namespace sorvane::themes {

namespace {

using Table = std::unordered_set<std::string>;

// A table of stems of folded words, looked up as the words of paths are.
Table racines(std::string_view mots) {
  Table t;
  // Entries go in as stems because lookups use stems: "nicolas" is stored as "nicola", which is
  // also what a path containing Nicolas gives.
  for (const auto& m : francais::ensemble(mots)) t.insert(francais::Racine(m));
  return t;
}

const Table& particules() {
  static const Table t = racines("de da du di del des la le van von der den dos");
  return t;
}

// One-letter and two-letter entries work here because personnesDe applies no minimum length: "M."
// is cut to "M", folds to "m" and matches.
const Table& civilites() {
  static const Table t = racines("m mr mme mlle mrs monsieur madame mademoiselle dr docteur me maitre");
  return t;
}

const Table& prenoms() {
  static const Table t = racines(
      "jean pierre michel philippe alain nicolas patrick christophe christian daniel bernard eric frederic "
      "laurent stephane david olivier julien sebastien thomas francois pascal thierry vincent antoine "
      "guillaume romain maxime alexandre lucas hugo louis paul marie nathalie isabelle sylvie catherine "
      "francoise martine christine sophie sandrine valerie celine anne monique veronique julie aurelie "
      "camille emilie laura sarah lea chloe manon emma ines claire caroline helene elodie delphine virginie "
      "stephanie karine jeanne jacqueline brigitte agnes josiane odile genevieve annie denise yves gerard "
      "andre rene jacques marc georges henri claude dominique robert roger serge didier gilles joel");
  return t;
}

// Besides rejecting candidates, this table stops a run of names after a civility, so a word added
// here can also shorten what Personnes returns.
const Table& bruit() {
  static const Table t = racines(
      "img image dsc dscn dcim pict photo vid video mov scan scanne numerisation copie copy vf v1 v2 v3 "
      "definitif definitive final finale version new nouveau nouvelle doc document fichier dossier divers "
      "tmp temp backup old ancien thumbs desktop ini partage partages supprimer garder surtout ok bis ter "
      "annee mois jour janvier fevrier mars avril mai juin juillet aout septembre octobre novembre decembre "
      "jan fev avr juil sept oct nov dec sauvegarde sauvegardes seagate drive disque externe usb plus "
      "western digital lacie documents bureau telechargement downloads mes perso users utilisateurs public "
      "commun exercice note service ordre compte rendu cr pv proces verbal plan charge suivi general "
      "generale interne confidentiel diffusion restreinte projet brouillon modele reunion point hebdo "
      "mensuel annuel trimestriel budget previsionnel facture avoir devis relance avenant bon commande "
      "proposition commerciale contrat cadre courrier lettre mail email fax attestation formulaire annexe "
      "piece jointe liste tableau bulletin salaire fiche paie bilan grand livre balance liasse fiscale "
      "declaration rapport synthese presentation dossier recap recapitulatif memo travail resultat "
      "rapprochement bancaire client clients data donnees fournisseur fournisseurs");
  return t;
}

// Folding has to come before stemming, since the tables are written in lower case without accents.
std::string racineDe(std::string_view mot) { return francais::Racine(francais::Plier(mot)); }

// The name without its extension (from its last "." on, when no "/" follows).
std::string_view sansExtension(std::string_view nom) {
  const auto point = nom.rfind('.');
  // A dot inside a folder part is not an extension: "a.b/c" comes back whole, while "c.tar.gz"
  // loses only ".gz".
  if (point == std::string_view::npos || nom.find('/', point) != std::string_view::npos) return nom;
  return nom.substr(0, point);
}

// The non-empty parts of a folder path cut at "/" and "\".
std::vector<std::string_view> parties(std::string_view dossier) {
  // The views point into the caller's characters, so they must not outlive the string behind
  // `dossier`.
  std::vector<std::string_view> p;
  std::size_t debut = 0;
  // The index runs one past the end so that the last part is closed like the others. Doubled,
  // leading or trailing separators give empty stretches, which are skipped.
  for (std::size_t i = 0; i <= dossier.size(); ++i) {
    if (i == dossier.size() || dossier[i] == '/' || dossier[i] == '\\') {
      if (i > debut) p.push_back(dossier.substr(debut, i - debut));
      debut = i + 1;
    }
  }
  return p;
}

// The raw words of one path part, in their own case: runs of letters or of
// digits; a run ended by an apostrophe is kept only from three characters on.
std::vector<std::string> motsBruts(std::string_view partie) {
  std::vector<std::string> mots;
  std::string mot;
  std::size_t longueur = 0;  // in characters
  bool chiffres = false;
  // Closes the current word, dropping it when `garder` is false. The clear after the move matters,
  // as a moved-from string has no guaranteed content.
  auto fermer = [&](bool garder) {
    if (!mot.empty() && garder) mots.push_back(std::move(mot));
    mot.clear();
    longueur = 0;
  };
  for (std::size_t i = 0; i < partie.size();) {
    const std::size_t debut = i;
    // The decoder moves `i` past what it read, and `debut` keeps the start so the original bytes
    // can be copied. A negative code is neither letter nor digit, so it ends the word.
    const std::int32_t cp = texte::decoder(partie, i);
    const bool lettre = cp >= 0 && francais::EstLettre(cp);
    const bool chiffre = cp >= 0 && !lettre && francais::EstChiffre(cp);
    if (lettre || chiffre) {
      // A switch between letters and digits cuts the word without any separator: "Hôtel2024Nantes"
      // gives "Hôtel", "2024" and "Nantes".
      if (!mot.empty() && chiffre != chiffres) fermer(true);
      chiffres = chiffre;
      mot.append(partie, debut, i - debut);
      ++longueur;
    } else if (cp == '\'' || cp == 0x2019) {
      // "l'Hôtel" loses its one-character "l", while "aujourd'hui" keeps "aujourd" as well as
      // "hui". Counting characters rather than bytes keeps an accented letter from weighing
      // double.
      fermer(longueur >= 3);
    } else {
      fermer(true);
    }
  }
  fermer(true);
  return mots;
}

// Whether the word begins with an upper-case letter.
bool majuscule(std::string_view mot) {
  if (mot.empty()) return false;
  std::size_t i = 0;
  const std::int32_t cp = texte::decoder(mot, i);
  if (cp < 0) return false;
  const auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LT;
}

// Whether every character of the word is a letter.
bool toutesLettres(std::string_view mot) {
  // An empty word passes, so a caller that needs content must check the length itself.
  for (std::size_t i = 0; i < mot.size();) {
    const std::int32_t cp = texte::decoder(mot, i);
    if (cp < 0 || !francais::EstLettre(cp)) return false;
  }
  return true;
}

// The person names of one path part, appended to `sortie`.
void personnesDe(std::string_view partie, std::vector<std::string>& sortie) {
  // `mots` and `r` run in parallel: the first keeps the case needed by majuscule, the second holds
  // the stems that are compared and returned.
  const auto mots = motsBruts(partie);
  std::vector<std::string> r;
  r.reserve(mots.size());
  for (const auto& m : mots) r.push_back(racineDe(m));
  for (std::size_t i = 0; i < mots.size(); ++i) {
    // A first name is recorded wherever it stands, even when a civility before it already recorded
    // it: "Mme Marie Durand" gives marie and durand from the civility, then marie again on its own
    // turn.
    if (prenoms().contains(r[i])) sortie.push_back(r[i]);
    if (!civilites().contains(r[i])) continue;
    // Up to four words after a civility: first names and particles carry the
    // run on, and so does a capitalised name followed by another one.
    for (std::size_t j = i + 1; j <= i + 4 && j < mots.size(); ++j) {
      sortie.push_back(r[j]);
      if (prenoms().contains(r[j]) || particules().contains(r[j])) continue;
      // Only the word right after the civility can use this rule. "M. Dupont Martin" goes on to
      // martin, "M. Dupont Facture" stops at dupont because the next word is noise, and "M. dupont
      // Martin" stops for want of a capital.
      if (j == i + 1 && j + 1 < mots.size() && majuscule(mots[j]) && majuscule(mots[j + 1]) &&
          !bruit().contains(r[j + 1]))
        continue;
      break;
    }
  }
}

// Local midnight of a day; mktime carries an out-of-range day or month over,
// and `obtenu` receives the day of the month it landed on. Each thread keeps the
// days it asked for: without TZ, every mktime looks at /etc/localtime again
// under a lock all threads share, which a page of dated names pays many times.
// The kept days go when TZ changes and after a minute, so that a change of the
// system's zone is seen as before.
std::int64_t minuitLocal(int annee, int mois, int j, int* obtenu = nullptr) {
  struct Minuit {
    std::time_t r;
    int jour;
  };
  struct Jours {
    std::string tz;
    bool avecTz = false;
    std::chrono::steady_clock::time_point depuis;
    std::unordered_map<std::int64_t, Minuit> jours;
  };
  auto calculer = [&] {
    std::tm t{};
    t.tm_year = annee - 1900;
    t.tm_mon = mois - 1;
    t.tm_mday = j;
    // A negative value makes mktime work out whether daylight saving applies on that day; a fixed
    // value would shift midnights by an hour for part of the year.
    t.tm_isdst = -1;
    const std::time_t r = std::mktime(&t);
    return Minuit{r, t.tm_mday};
  };
  // Month 13 and day 32 are let into the cache because interval ends ask for the month or day
  // after the last one. Values further out are computed directly, as they might not fit the
  // packing of the key.
  if (mois < 1 || mois > 13 || j < 1 || j > 32) {
    const Minuit m = calculer();
    if (obtenu) *obtenu = m.jour;
    return m.r;
  }
  thread_local Jours cache;
  const char* tz = std::getenv("TZ");
  const auto maintenant = std::chrono::steady_clock::now();
  // `avecTz` tells an unset TZ from an empty one, which `tz` alone stores identically. The size
  // test keeps a long-lived thread from piling up days without limit.
  if (cache.avecTz != (tz != nullptr) || (tz && cache.tz != tz) || maintenant - cache.depuis > std::chrono::minutes(1) ||
      cache.jours.size() > 4096) {
    cache.jours.clear();
    cache.avecTz = tz != nullptr;
    cache.tz = tz ? tz : "";
    cache.depuis = maintenant;
  }
  // Month and day both stay below 64, so different dates cannot share a key: 2023-05-12 gives
  // (2023 * 64 + 5) * 64 + 12 = 8286540.
  const std::int64_t cle = (static_cast<std::int64_t>(annee) * 64 + mois) * 64 + j;
  // The placeholder entry must be filled at once when it is new, otherwise later calls would read
  // zero as that day's midnight.
  auto [i, neuf] = cache.jours.try_emplace(cle, Minuit{0, 0});
  if (neuf) i->second = calculer();
  if (obtenu) *obtenu = i->second.jour;
  return i->second.r;
}

// Day and month intervals; none when the date is not a real one.
std::optional<Date> jour(std::int64_t annee, std::int64_t m, std::int64_t j) {
  // The bounds are checked on the wide values, before the casts to int.
  if (annee < 1980 || annee > 2040 || m < 1 || m > 12 || j < 1 || j > 31) return std::nullopt;
  const int a = static_cast<int>(annee), n = static_cast<int>(m), d = static_cast<int>(j);
  int obtenu = 0;
  const std::int64_t de = minuitLocal(a, n, d, &obtenu);
  if (obtenu != d) return std::nullopt;  // 31 February lands in March
  // The end is the next local midnight rather than 24 hours later, since a day lasts 23 or 25
  // hours when the clocks change. For 31 December, day 32 carries over to 1 January.
  return Date{de, minuitLocal(a, n, d + 1), kJour};
}

std::optional<Date> mois(std::int64_t annee, std::int64_t m) {
  if (annee < 1980 || annee > 2040 || m < 1 || m > 12) return std::nullopt;
  const int a = static_cast<int>(annee), n = static_cast<int>(m);
  // In December, `n + 1` is 13, which mktime carries to January of the next year.
  return Date{minuitLocal(a, n, 1), minuitLocal(a, n + 1, 1), kMois};
}

// One run of digits and the separator ("-", "_", ".", "/") that joins it to
// the next run, 0 when none does.
struct morceau {
  std::string chiffres;
  std::int32_t sep = 0;
};

// The value of a run of digits, each digit counting as its code minus "0".
std::int64_t atoi(std::string_view chiffres) {
  // Callers pass at most four bytes, so the sum cannot overflow. Digits outside ASCII take several
  // bytes and give values out of range: the four bytes of "٢٠" come to 182202, which is refused as
  // a year.
  std::int64_t v = 0;
  for (const char c : chiffres) v = v * 10 + (static_cast<unsigned char>(c) - '0');
  return v;
}

std::optional<Date> tirerDate(std::string_view s) {
  // The scan splits the text into digit runs and folded words; the passes below then go from exact
  // days to months to a bare year. The order matters, since a coarser pass run earlier would hide
  // a full date.
  std::vector<morceau> morceaux;
  std::vector<std::string> mots;
  std::string chiffres, lettres;
  auto fermerLettres = [&] {
    if (!lettres.empty()) mots.push_back(francais::Plier(lettres));
    lettres.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t debut = i;
    const std::int32_t cp = texte::decoder(s, i);
    if (cp >= 0 && francais::EstChiffre(cp)) {
      // A digit also ends a word, so "Décembre2024" yields both a month name and a year.
      fermerLettres();
      chiffres.append(s, debut, i - debut);
      continue;
    }
    if (!chiffres.empty()) {
      std::int32_t sep = 0;
      if (cp == '-' || cp == '_' || cp == '.' || cp == '/') {
        // Looks ahead on a copy of the index, leaving the next digit for the main loop. The
        // separator counts only when it touches digits on both sides: in "2023 - 05" the space has
        // already closed the run with no separator.
        std::size_t j = i;
        if (j < s.size()) {
          const std::int32_t suivant = texte::decoder(s, j);
          if (suivant >= 0 && francais::EstChiffre(suivant)) sep = cp;
        }
      }
      morceaux.push_back({std::move(chiffres), sep});
      chiffres.clear();
    }
    if (cp >= 0 && francais::EstLettre(cp))
      lettres.append(s, debut, i - debut);
    else
      fermerLettres();
  }
  if (!chiffres.empty()) morceaux.push_back({std::move(chiffres), 0});
  fermerLettres();

  const std::size_t n = morceaux.size();
  for (const auto& p : morceaux) {
    // Sizes are in bytes and the match is exact. An impossible date such as 20231399 does not end
    // the search; later runs and passes still get their turn.
    if (p.chiffres.size() != 8) continue;
    const std::string_view c = p.chiffres;
    if (auto d = jour(atoi(c.substr(0, 4)), atoi(c.substr(4, 2)), atoi(c.substr(6, 2)))) return d;
  }
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const auto &p = morceaux[i], &q = morceaux[i + 1], &r = morceaux[i + 2];
    // Both joints must be present, but they need not be the same character. The four-digit run
    // decides the order, year first or day first; "25-12-23" has none and fits neither.
    if (!p.sep || !q.sep) continue;
    const auto lp = p.chiffres.size(), lq = q.chiffres.size(), lr = r.chiffres.size();
    std::optional<Date> d;
    if (lp == 4 && lq <= 2 && lr <= 2)
      d = jour(atoi(p.chiffres), atoi(q.chiffres), atoi(r.chiffres));
    else if (lp <= 2 && lq <= 2 && lr == 4)
      d = jour(atoi(r.chiffres), atoi(q.chiffres), atoi(p.chiffres));
    if (d) return d;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto &p = morceaux[i], &q = morceaux[i + 1];
    // The month needs two digits here, so "2023-5" falls through to the year alone.
    if (p.sep && p.chiffres.size() == 4 && q.chiffres.size() == 2)
      if (auto d = mois(atoi(p.chiffres), atoi(q.chiffres))) return d;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto &p = morceaux[i], &q = morceaux[i + 1];
    // This pass also rescues impossible days: "31-02-2023" fails as a day, then the pair 02 and
    // 2023 gives February 2023.
    if (p.sep && p.chiffres.size() <= 2 && q.chiffres.size() == 4)
      if (auto d = mois(atoi(q.chiffres), atoi(p.chiffres))) return d;
  }
  for (const auto& m : mots) {
    // The name and the year need not be neighbours or in a set order. With "mars 1975 2001", 1975
    // is out of range and the search moves on to 2001.
    const int numero = MoisNomme(m);
    if (numero == 0) continue;
    for (const auto& p : morceaux)
      if (p.chiffres.size() == 4)
        if (auto d = mois(atoi(p.chiffres), numero)) return d;
  }
  for (const auto& p : morceaux) {
    if (p.chiffres.size() != 4) continue;
    const auto annee = atoi(p.chiffres);
    // AnneeEntiere checks no range, so the limits applied to days and months are repeated here.
    // For "2019-2020" the first year wins.
    if (annee >= 1980 && annee <= 2040) return AnneeEntiere(static_cast<int>(annee));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Personnes(std::string_view dossier, std::string_view nom) {
  std::vector<std::string> p;
  for (const auto partie : parties(dossier)) personnesDe(partie, p);
  // Only the file name loses its extension; a folder part is read with its dots.
  personnesDe(sansExtension(nom), p);
  return p;
}

std::vector<Candidat> Candidats(std::string_view dossier, std::string_view nom) {
  const auto liste = Personnes(dossier, nom);
  // Built from the whole path before any word is read, so a surname found after a civility in one
  // folder is also refused where it stands alone elsewhere.
  const Table personnes(liste.begin(), liste.end());
  Table vus;
  std::vector<Candidat> c;
  auto lire = [&](std::string_view partie, bool duNom) {
    for (const auto& w : motsBruts(partie)) {
      const std::string f = francais::Plier(w);
      // The length is in bytes of the folded word. The letter test drops digit runs such as
      // "2023", which motsBruts returns as words.
      if (f.size() < 3 || francais::EstMotVide(f) || !toutesLettres(f)) continue;
      std::string r = francais::Racine(f);
      if (bruit().contains(r) || bruit().contains(f) || civilites().contains(r) || prenoms().contains(r) ||
          personnes.contains(r) || vus.contains(r))
        continue;
      // Must precede the move of `r` on the next line. The first sighting fixes the label and
      // origin, and folders are read first, so a word in both a folder and the name is marked as
      // coming from the folder.
      vus.insert(r);
      c.push_back({std::move(r), texte::minuscules(w), duNom});
    }
  };
  for (const auto partie : parties(dossier)) lire(partie, false);
  lire(sansExtension(nom), true);
  return c;
}

// Dropping the extension means "rapport.2023" has no date as a file name, although a folder of
// that name does.
std::optional<Date> DateDuNom(std::string_view nom) { return tirerDate(sansExtension(nom)); }

std::optional<Date> DateDuDossier(std::string_view dossier) {
  const auto p = parties(dossier);
  // Walks from the deepest folder up and reads parts separately: in "2021/Dupont/Mars", "Mars" has
  // no year of its own, so the result is the whole of 2021.
  for (auto it = p.rbegin(); it != p.rend(); ++it)
    if (auto d = tirerDate(*it)) return d;
  return std::nullopt;
}

// No range is enforced: a day or month outside the calendar carries over as mktime does.
std::int64_t MinuitLocal(int annee, int mois, int jour) { return minuitLocal(annee, mois, jour); }

Date AnneeEntiere(int annee) { return {minuitLocal(annee, 1, 1), minuitLocal(annee + 1, 1, 1), kAnnee}; }

std::optional<Date> Mois(int annee, int m) { return mois(annee, m); }

// The match is exact, so the caller folds first: "février" and "Mars" give 0, as does an empty
// word.
int MoisNomme(std::string_view mot) {
  static const std::unordered_map<std::string, int> t = {
      {"janvier", 1}, {"janv", 1}, {"jan", 1},   {"fevrier", 2}, {"fevr", 2},      {"fev", 2},
      {"mars", 3},    {"avril", 4}, {"avr", 4},  {"mai", 5},     {"juin", 6},      {"juillet", 7},
      {"juil", 7},    {"aout", 8},  {"septembre", 9}, {"sept", 9}, {"octobre", 10}, {"oct", 10},
      {"novembre", 11}, {"nov", 11}, {"decembre", 12}, {"dec", 12}};
  const auto it = t.find(std::string(mot));
  return it == t.end() ? 0 : it->second;
}

}  // namespace sorvane::themes
