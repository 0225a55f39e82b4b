// The query side of the search: the raw tokens of a query, its period, its
// words corrected against the index's vocabulary, and the ranked request with
// its fall back from all words to any word.
#include <algorithm>
#include <cmath>

#include "francais/francais.h"
#include "recherche/recherche.h"
#include "texte/texte.h"

namespace sorvane::recherche {

namespace {

// A search starts in Chercher, which cuts the text into raw tokens and keeps a folded copy of each
// at the same position. The period reader marks the positions it uses in a shared flag vector, and
// the unmarked tokens become stemmed words. Each stem absent from the index may then receive a
// replacement from the vocabulary, after which the words become quoted terms in one store request.
// That request runs a second time, in a looser mode, if it finds nothing for several words.
constexpr std::int64_t kJour = 86400;
// Stands for an open end of an interval. At half the positive 64-bit range, it can be negated or
// widened by a margin without overflow.
constexpr std::int64_t kSansBorne = std::int64_t{1} << 62;

// The number of code points of a text.
std::size_t caracteres(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) texte::decoder(s, i);
  return n;
}

// The first `n` code points of a text.
std::string_view debut(std::string_view s, std::size_t n) {
  // The result is a view into `s`, cut between code points; a text shorter than `n` comes back
  // whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) texte::decoder(s, i);
  return s.substr(0, i);
}

bool approximation(std::string_view mot) {
  return mot == "vers" || mot == "environ" || mot == "autour" || mot == "circa" || mot == "approx";
}

// The raw tokens from `de` to `a` (included), joined by single spaces.
std::string joindreBruts(const std::vector<std::string>& bruts, std::size_t de, std::size_t a) {
  std::string t;
  for (std::size_t i = de; i <= a; ++i) t += (i > de ? " " : "") + bruts[i];
  return t;
}

// The row of the qualifier table for the token before a year.
struct Qualifie {
  // Bounds and margin are in seconds. `precision` views a string literal, so it outlives the row.
  std::int64_t de, a, marge;
  std::string_view precision;
};
std::optional<Qualifie> qualifier(std::string_view mot, int y) {
  using themes::MinuitLocal;
  auto saison = [&](int a1, int m1, int j1, int a2, int m2, int j2, int jours) {
    return Qualifie{MinuitLocal(a1, m1, j1), MinuitLocal(a2, m2, j2), jours * kJour, "saison"};
  };
  if (mot == "ete") return saison(y, 6, 21, y, 9, 23, 31);
  // Winter starts in the year before the one named: "hiver 2020" runs from 21 December 2019 to 20
  // March 2020.
  if (mot == "hiver") return saison(y - 1, 12, 21, y, 3, 20, 31);
  if (mot == "printemps") return saison(y, 3, 20, y, 6, 21, 31);
  if (mot == "automne") return saison(y, 9, 23, y, 12, 21, 31);
  if (mot == "rentree") return saison(y, 8, 25, y, 10, 1, 15);
  if (mot == "debut") return saison(y, 1, 1, y, 5, 1, 31);
  if (mot == "fin") return saison(y, 9, 1, y + 1, 1, 1, 31);
  if (const int m = themes::MoisNomme(mot))
    if (auto d = themes::Mois(y, m)) return Qualifie{d->De, d->A, 15 * kJour, "mois"};
  return std::nullopt;
}

Periode periode(std::string texte, std::int64_t de, std::int64_t a, std::int64_t marge, std::string_view precision) {
  return Periode{std::move(texte), de, a, std::chrono::seconds(marge), std::string(precision)};
}

}  // namespace

// Tokens keep their original bytes, so they can be shown again as typed. "l'été 2020-05,
// porte-clé" gives "l'été", "2020-05" and "porte-clé".
std::vector<std::string> decouperBrut(std::string_view texte) {
  std::vector<std::string> jetons;
  std::string jeton;
  bool chiffreAvant = false;  // the previous character was a decimal digit
  for (std::size_t i = 0; i < texte.size();) {
    const std::size_t debutCar = i;
    const std::int32_t cp = texte::decoder(texte, i);
    std::size_t j = i;
    // Looks one character ahead through `j`, leaving `i` in place; -1 means the end of the text.
    const std::int32_t suivant = i < texte.size() ? texte::decoder(texte, j) : -1;
    const bool chiffre = cp >= 0 && francais::EstChiffre(cp);
    bool joint = cp >= 0 && (francais::EstLettre(cp) || chiffre || cp == '\'' || cp == 0x2019);
    // These signs stay only between two digits: "2020-05" is one token, while the full stop after
    // "2020." is dropped.
    if (!joint && (cp == '-' || cp == '.' || cp == '/'))
      joint = chiffreAvant && suivant >= 0 && francais::EstChiffre(suivant);
    // A hyphen inside a token also stays before a letter, but "covid-19" splits in two because a
    // digit follows a letter.
    if (!joint && cp == '-') joint = !jeton.empty() && suivant >= 0 && francais::EstLettre(suivant);
    if (joint) {
      jeton.append(texte, debutCar, i - debutCar);
    } else if (!jeton.empty()) {
      jetons.push_back(std::move(jeton));
      // A moved-from string has an unspecified value, so it is emptied before the next token.
      jeton.clear();
    }
    chiffreAvant = chiffre;
  }
  if (!jeton.empty()) jetons.push_back(std::move(jeton));
  return jetons;
}

// Drops an elided article or preposition, so "d'octobre" becomes "octobre". A final apostrophe
// cuts nothing, as the token would end up empty.
std::string plierJeton(std::string_view brut) {
  std::string plie = francais::Plier(brut);
  const auto p = plie.rfind('\'');
  if (p != std::string::npos && p + 1 < plie.size()) plie.erase(0, p + 1);
  return plie;
}

// Returns 0 for anything but four ASCII digits from 1980 to 2040, so callers can test the result
// as a condition.
int annee(std::string_view jeton) {
  if (jeton.size() != 4) return 0;
  int y = 0;
  for (char c : jeton) {
    if (c < '0' || c > '9') return 0;
    y = y * 10 + (c - '0');
  }
  return y >= 1980 && y <= 2040 ? y : 0;
}

// Exactly one separator is accepted, so a full date such as "12/05/2020" is not taken for a month.
std::optional<themes::Date> moisChiffre(std::string_view jeton) {
  for (char sep : {'-', '/', '.'}) {
    const auto p = jeton.find(sep);
    if (p == std::string_view::npos || jeton.find(sep, p + 1) != std::string_view::npos) continue;
    std::string_view a = jeton.substr(0, p), b = jeton.substr(p + 1);
    // The year may stand on either side: "5/2020" is swapped to year "2020" and month "5".
    if (a.size() != 4) std::swap(a, b);
    const int y = annee(a);
    if (!y || b.empty() || b.size() > 2 || !std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int m = b.size() == 1 ? b[0] - '0' : (b[0] - '0') * 10 + (b[1] - '0');
    if (auto d = themes::Mois(y, m)) return d;
  }
  return std::nullopt;
}

// `bruts` and `plies` must have the same length. Ranges are tried first, otherwise "entre 2019 et
// 2021" would stop at 2019; the first match ends the reading.
std::optional<Periode> lirePeriode(const std::vector<std::string>& bruts, const std::vector<std::string>& plies,
                                   std::vector<bool>& utilises) {
  const std::size_t n = plies.size();
  // Done before any return, so the caller can index every token even when no period is found.
  utilises.resize(n, false);
  // A range of years.
  for (std::size_t k = 0; k + 3 < n; ++k) {
    const auto& p = plies;
    const bool entre = p[k] == "entre" && p[k + 2] == "et";
    const bool de = (p[k] == "de" || p[k] == "depuis") && (p[k + 2] == "a" || p[k + 2] == "au");
    if (!entre && !de) continue;
    const int y1 = annee(p[k + 1]), y2 = annee(p[k + 3]);
    // A reversed range is passed over here, and the loop below then reads its first year alone.
    if (!y1 || !y2 || y2 < y1) continue;
    for (std::size_t i = k; i < k + 4; ++i) utilises[i] = true;
    return periode(joindreBruts(bruts, k, k + 3), themes::AnneeEntiere(y1).De, themes::AnneeEntiere(y2).A, 0,
                   "plage");
  }
  for (std::size_t l = 0; l < n; ++l) {
    if (const int y = annee(plies[l])) {
      std::size_t premier = l;
      const auto an = themes::AnneeEntiere(y);
      Qualifie q{an.De, an.A, 0, "annee"};
      if (l > 0)
        if (auto r = qualifier(plies[l - 1], y)) {
          q = *r;
          premier = l - 1;
        }
      // An approximation word shortly before, over stop words.
      for (std::size_t p = premier, pas = 0; p > 0 && pas < 2; ++pas) {
        --p;
        if (approximation(plies[p])) {
          // A bare year has no margin to double, so it gets 366 days. With "vers fin 2020" the 31
          // days become 62.
          q.marge = q.precision == "annee" ? 366 * kJour : 2 * q.marge;
          premier = p;
          break;
        }
        if (!francais::EstMotVide(plies[p])) break;
      }
      // Stop words between the approximation and the year are marked too, since they belong to the
      // period's text.
      for (std::size_t i = premier; i <= l; ++i) utilises[i] = true;
      return periode(joindreBruts(bruts, premier, l), q.de, q.a, q.marge, q.precision);
    }
    if (auto m = moisChiffre(plies[l])) {
      utilises[l] = true;
      return periode(bruts[l], m->De, m->A, 15 * kJour, "mois");
    }
  }
  return std::nullopt;
}

RequeteAnalysee Analyser(std::string_view texte) {
  RequeteAnalysee r;
  r.Texte = std::string(texte);
  const auto bruts = decouperBrut(texte);
  std::vector<std::string> plies;
  plies.reserve(bruts.size());
  for (const auto& b : bruts) plies.push_back(plierJeton(b));
  std::vector<bool> utilises;
  r.Periode = lirePeriode(bruts, plies, utilises);
  for (std::size_t i = 0; i < bruts.size(); ++i) {
    if (utilises[i]) continue;
    // One raw token may yield several words; each keeps that whole token beside its own stem.
    for (const auto& mot : francais::Decouper(bruts[i])) {
      if (francais::EstMotVide(mot))
        r.Ignores.push_back(bruts[i]);
      else
        r.Mots.push_back(Mot{bruts[i], francais::Racine(mot), "", false});
    }
  }
  // Without a closing space the last word may still be in the middle of typing, so it also matches
  // longer words. Stems of one or two characters would match too widely. Having a word implies
  // that `texte` is not empty, which `back()` requires.
  if (!r.Mots.empty() && texte.back() != ' ' && caracteres(r.Mots.back().Racine) > 2) r.Mots.back().Prefixe = true;
  return r;
}

// Quotes are removed from the term so that it cannot close its own quoting. The stem "factur" as a
// prefix gives "factur"* with the star outside the quotes.
std::string Mot::expression() const {
  std::string terme = Corrige.empty() ? Racine : Corrige;
  std::erase(terme, '"');
  return "\"" + terme + "\"" + (Prefixe ? "*" : "");
}

// Success with `m` unchanged is the normal outcome for a word that is found, too short, not
// starting with a letter, or without a close neighbour.
Resultat<void> corriger(const store::Store& s, Mot& m) {
  auto frequence = s.FrequenceMot(m.Racine, m.Prefixe);
  if (!frequence) return echec(frequence.error());
  if (*frequence > 0) return {};
  const std::size_t longueur = caracteres(m.Racine);
  std::size_t i = 0;
  // The length is tested first, so an empty stem is never decoded.
  if (longueur <= 3 || !francais::EstLettre(texte::decoder(m.Racine, i))) return {};
  // The star keeps prefix and whole-word corrections apart, since they compare different parts of
  // a term.
  const std::string cle = m.Racine + (m.Prefixe ? "*" : "");
  // An empty term records that nothing close exists. A replacement is a complete vocabulary term,
  // so the prefix mark is cleared.
  auto retenir = [&](const std::string& terme) {
    if (terme.empty()) return;
    m.Corrige = terme;
    m.Prefixe = false;
  };
  if (auto r = suivreIndex(s); !r) return r;
  if (auto connue = correctionConnue(s, cle)) {
    retenir(*connue);
    return {};
  }
  auto v = vocabulaire(s);
  if (!v) return echec(v.error());
  // One edit is allowed for 4 to 7 characters, two from 8 on.
  const int borne = longueur < 8 ? 1 : 2;
  // The vocabulary is walked in byte order and only a strictly better term
  // replaces the best: between equals the smallest term wins.
  const std::string* meilleur = nullptr;
  int distance = borne + 1;
  std::int64_t documents = 0;
  for (const auto& [terme, doc] : **v) {
    // A prefix is compared with only the start of each term, though the whole term is what gets
    // retained.
    const std::string_view compare = m.Prefixe ? debut(terme, longueur) : std::string_view(terme);
    // A code point takes one to four bytes: a text too short or too long in
    // bytes is out of reach without decoding it.
    if (compare.size() + borne < longueur || compare.size() > 4 * (longueur + borne)) continue;
    const int d = francais::Distance(m.Racine, compare, borne);
    if (d > borne) continue;
    // Distance comes before frequency: one edit in 4 documents beats two edits in 900, but at
    // equal distance the 900 win.
    if (!meilleur || d < distance || (d == distance && doc > documents)) {
      meilleur = &terme;
      distance = d;
      documents = doc;
    }
  }
  const std::string trouve = meilleur ? *meilleur : std::string();
  // Failures are stored as well, which spares the next identical word a walk through the
  // vocabulary.
  retenirCorrection(s, cle, trouve);
  retenir(trouve);
  return {};
}

Resultat<ResultatRecherche> Chercher(const store::Store& s, std::string_view texte,
                                     const std::optional<store::Portee>& portee, int page,
                                     const FiltresRecherche& filtres) {
  const auto depart = std::chrono::steady_clock::now();
  ResultatRecherche r;
  r.Requete = Analyser(texte);
  auto& mots = r.Requete.Mots;
  // A query of more words than the index takes is refused by it, uncorrected.
  if (mots.size() <= store::kMotsRechercheMax)
    for (auto& m : mots)
      if (auto c = corriger(s, m); !c) return echec(c.error());

  store::RequeteRecherche q;
  q.Tous = true;
  q.Limite = kParPage;
  // Pages count from 1 and lower values mean the first. The cast comes before the product so that
  // it is computed in 64 bits.
  q.Decalage = static_cast<std::int64_t>(std::max(page, 1) - 1) * kParPage;
  q.Poids = kPoids;
  q.Theme = filtres.Theme;
  q.Nature = filtres.Nature;
  q.Proprietaire = filtres.Proprietaire;
  q.Etat = filtres.Etat;
  q.Portee = portee;
  for (const auto& m : mots) {
    q.Mots.push_back(m.expression());
    // Runs parallel to `q.Mots`, one factor for each term.
    q.Facteurs.push_back(m.Corrige.empty() ? 1.0 : kFacteurCorrige);
  }
  // The period read from the text carries its margin, whereas the filter dates below form a
  // separate interval with none. There, 0 means that a bound is not set.
  if (const auto& p = r.Requete.Periode) q.Periode = store::Intervalle{p->De, p->A, p->Marge.count()};
  if (filtres.De != 0 || filtres.A != 0)
    q.Entre = store::Intervalle{filtres.De != 0 ? filtres.De : -kSansBorne, filtres.A != 0 ? filtres.A : kSansBorne, 0};
  if (!mots.empty()) r.Mode = "tous";

  auto trouve = s.ChercherIndex(q);
  if (!trouve) return echec("recherche", trouve.error());
  // The total is tested, not the page's list, so a page past the end does not loosen the search.
  // With a single word both modes would ask the same thing.
  if (trouve->second == 0 && mots.size() > 1) {
    q.Tous = false;
    r.Mode = "certains";
    trouve = s.ChercherIndex(q);
    if (!trouve) return echec("recherche", trouve.error());
  }
  r.Trouves = std::move(trouve->first);
  r.Total = trouve->second;
  r.Duree = std::chrono::steady_clock::now() - depart;
  return r;
}

// Scores above 1 are capped at 100, and halves round away from zero: 0.125 gives 13.
int Pertinence(const store::TrouveRecherche& t) {
  return static_cast<int>(std::lround(100.0 * std::min(1.0, t.Score)));
}

// Bit k selects name k, so the order of the names must follow the mask: 5 gives "nom" and "thème".
// Higher bits are ignored.
std::vector<std::string> Champs(int masque) {
  static constexpr const char* kNoms[] = {"nom", "dossier", "thème", "nature", "contenu"};
  std::vector<std::string> noms;
  for (int k = 0; k < 5; ++k)
    if (masque & (1 << k)) noms.emplace_back(kNoms[k]);
  return noms;
}

}  // namespace sorvane::recherche
