// The detector: normalisation, the finders in their order, arbitration and the
// judgement of the findings.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <emmintrin.h>
#include <utf8proc.h>

#include "sensitive/normaliser.h"
#include "sensitive/sensitive.h"
#include "texte/texte.h"

namespace sorvane::sensitive {

namespace {

// What the accent table writes for a lowered character, empty when it is not there.
std::string_view accent(std::int32_t c) {
  switch (c) {
    case 0xE0: case 0xE2: case 0xE4: case 0xE1: case 0xE3: case 0xE5: return "a";
    case 0xE9: case 0xE8: case 0xEA: case 0xEB: return "e";
    case 0xEE: case 0xEF: case 0xED: return "i";
    case 0xF4: case 0xF6: case 0xF3: case 0xF5: return "o";
    case 0xF9: case 0xFB: case 0xFC: case 0xFA: return "u";
    case 0xE7: return "c";
    case 0xFF: return "y";
    case 0xF1: return "n";
    case 0x153: return "oe";
    case 0xE6: return "ae";
    case 0x2019: case 0x2018: return "'";
    case 0xA0: return " ";
    default: return {};
  }
}

// What normalisation writes for a character: lowered, then the accent table,
// a space for a space separator, a hyphen for a dash, nothing for a format
// character, else the lowered character in UTF-8 (in `tampon`).
std::string_view transcrire(std::int32_t c, std::string& tampon) {
  c = utf8proc_tolower(c);
  if (std::string_view a = accent(c); !a.empty()) return a;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS: return " ";
    case UTF8PROC_CATEGORY_PD: return "-";
    case UTF8PROC_CATEGORY_CF: return {};
    default:
      tampon.clear();
      texte::encoder(tampon, c);
      return tampon;
  }
}

// The transcription of every two-byte character (U+0080 to U+07FF: the
// accented Latin letters, the no-break space...), worked out once.
struct Transcription {
  std::uint8_t taille = 0;
  char octets[4] = {};
};
using TableDeuxOctets = std::array<Transcription, 0x800>;

const TableDeuxOctets& deuxOctets() {
  static const TableDeuxOctets t = [] {
    TableDeuxOctets r;
    std::string tampon;
    for (std::int32_t c = 0x80; c < 0x800; ++c) {
      std::string_view e = transcrire(c, tampon);
      r[std::size_t(c)].taille = std::uint8_t(e.size());
      std::copy(e.begin(), e.end(), r[std::size_t(c)].octets);
    }
    return r;
  }();
  return t;
}

}  // namespace

void normaliserDans(std::string_view entree, texteNormalise& n) {
  n.origine = entree;
  n.transcrits.clear();
  const auto* octets = reinterpret_cast<const unsigned char*>(entree.data());
  const std::size_t taille = entree.size();
  std::string code;
  // No character writes more than three bytes for each of its own (an invalid
  // byte becomes U+FFFD); the string is written in place, never zeroed first.
  n.texte.resize_and_overwrite(3 * taille, [&](char* sortie, std::size_t) {
    char* o = sortie;
    std::size_t i = 0;
    const __m128i A = _mm_set1_epi8('A'), vingtCinq = _mm_set1_epi8(25), ecart = _mm_set1_epi8(0x20);
    while (i < taille) {
      // ASCII is copied sixteen bytes at a time, its capitals lowered, up to
      // the first byte that is not.
      while (i + 16 <= taille) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(octets + i));
        // A capital is a byte at most 25 above "A", unsigned.
        __m128i d = _mm_sub_epi8(v, A);
        __m128i capitale = _mm_cmpeq_epi8(_mm_min_epu8(d, vingtCinq), d);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(v, _mm_and_si128(capitale, ecart)));
        auto haut = unsigned(_mm_movemask_epi8(v));
        if (haut) {
          unsigned k = unsigned(__builtin_ctz(haut));
          o += k;
          i += k;
          break;
        }
        o += 16;
        i += 16;
      }
      while (i < taille && octets[i] < 0x80) {
        char c = char(octets[i++]);
        *o++ = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
      }
      if (i == taille) break;
      std::size_t debut = i;
      unsigned char tete = octets[i];
      std::string_view ecrit;
      if (tete >= 0xC2 && tete <= 0xDF && i + 1 < taille && (octets[i + 1] & 0xC0) == 0x80) {
        const Transcription& t = deuxOctets()[std::size_t((tete & 0x1F) << 6 | (octets[i + 1] & 0x3F))];
        ecrit = std::string_view(t.octets, t.taille);
        i += 2;
      } else {
        std::int32_t c = texte::decoder(entree, i);
        ecrit = transcrire(c < 0 ? 0xFFFD : c, code);
      }
      n.transcrits.push_back({std::uint32_t(o - sortie), std::uint32_t(debut), std::uint8_t(ecrit.size()),
                              std::uint8_t(i - debut)});
      o = std::copy(ecrit.begin(), ecrit.end(), o);
    }
    return std::size_t(o - sortie);
  });
}

texteNormalise normaliser(std::string_view entree) {
  texteNormalise n;
  normaliserDans(entree, n);
  return n;
}

std::size_t posOrigine(const texteNormalise& n, std::int64_t i) {
  if (i <= 0) return 0;
  if (std::size_t(i) >= n.texte.size()) return n.origine.size();
  const auto p = std::uint32_t(i);
  // The last character transcribed at or before i (one that wrote nothing
  // shares its offset with the next, and the later of them holds).
  auto it = std::ranges::upper_bound(n.transcrits, p, {}, &transcrit::normalise);
  if (it == n.transcrits.begin()) return p;
  --it;
  if (p < it->normalise + it->ecrits) return it->origine;
  return it->origine + it->lus + (p - it->normalise - it->ecrits);
}

std::vector<candidat> departager(std::vector<candidat> tous) {
  std::stable_sort(tous.begin(), tous.end(), [](const candidat& a, const candidat& b) {
    if (a.priorite != b.priorite) return a.priorite < b.priorite;
    return a.debut < b.debut;
  });
  // The spans kept by the earlier priorities, disjoint and sorted by start (so
  // by end too); those of the current priority join them when it is done.
  std::vector<suite> avant, courant;
  auto chevaucheAvant = [&](const candidat& c) {
    auto it = std::ranges::upper_bound(avant, c.debut, {}, &suite::fin);
    return it != avant.end() && it->debut < c.fin;
  };
  auto fusionner = [&] {
    std::vector<suite> tout;
    tout.reserve(avant.size() + courant.size());
    std::ranges::merge(avant, courant, std::back_inserter(tout), {}, &suite::debut, &suite::debut);
    avant = std::move(tout);
    courant.clear();
  };
  std::vector<candidat> r;
  r.reserve(tous.size());
  for (std::size_t i = 0; i < tous.size(); ++i) {
    candidat& c = tous[i];
    if (i > 0 && c.priorite != tous[i - 1].priorite) fusionner();
    // Within one priority the candidates come by start: only the last kept can overlap.
    if (!courant.empty() && c.debut < courant.back().fin) continue;
    if (chevaucheAvant(c)) continue;
    courant.push_back({std::uint32_t(c.debut), std::uint32_t(c.fin)});
    r.push_back(std::move(c));
  }
  return r;
}

std::vector<candidat> candidats(std::string_view normalise) {
  // The landmarks' buffers are kept by each thread from one text to the next:
  // a fresh allocation of their size per text costs page faults that every
  // thread of the process waits on.
  thread_local Texte t;
  t.lire(normalise);
  std::vector<std::vector<candidat>> parTrouveur;
  std::size_t total = 0;
  for (auto trouver : {trouverIBAN, trouverRIB, trouverRIBColonnes, trouverNIR, trouverNumerosLongs,
                       trouverSIRET, trouverSIREN, trouverIdentite, trouverLexique, trouverCoordonnees}) {
    parTrouveur.push_back(trouver(t));
    total += parTrouveur.back().size();
  }
  std::vector<candidat> tous;
  tous.reserve(total);
  for (auto& c : parTrouveur) std::move(c.begin(), c.end(), std::back_inserter(tous));
  std::vector<candidat> gardes = departager(std::move(tous));
  std::stable_sort(gardes.begin(), gardes.end(),
                   [](const candidat& a, const candidat& b) { return a.debut < b.debut; });
  return gardes;
}

Detecteur Nouveau() {
  preparerTables();
  deuxOctets();
  return Detecteur{3, 2};
}

int seuilPreuve(const Detecteur* d) { return d && d->SeuilPreuve > 0 ? d->SeuilPreuve : 3; }

int seuilFaisceau(const Detecteur* d) { return d && d->SeuilFaisceau > 0 ? d->SeuilFaisceau : 2; }

std::vector<model::Trouvaille> Detecteur::Analyser(std::string_view texte) const {
  // Kept by each thread from one text to the next, like the landmarks.
  thread_local texteNormalise n;
  normaliserDans(texte.substr(0, std::min(texte.size(), kTailleMax)), n);
  std::vector<candidat> gardes = candidats(n.texte);
  std::vector<model::Trouvaille> r;
  r.reserve(gardes.size());
  for (candidat& c : gardes)
    r.push_back({std::move(c.typ), std::move(c.masque), int(posOrigine(n, std::int64_t(c.debut)))});
  return r;
}

Verdict Detecteur::EstSensible(std::string_view texte) const { return juger(Analyser(texte)); }

Verdict Detecteur::juger(const std::vector<model::Trouvaille>& trouvailles) const {
  std::map<std::string, int> nombre;
  std::map<std::string, std::set<std::string>> termes;
  for (const model::Trouvaille& t : trouvailles) {
    if (t.Type == "paie" || t.Type == "sante") {
      auto& vus = termes[t.Type];
      vus.insert(t.Extrait);
      nombre[t.Type] = int(vus.size());
    } else {
      ++nombre[t.Type];
    }
  }
  auto compte = [&](const char* typ) {
    auto it = nombre.find(typ);
    return it == nombre.end() ? 0 : it->second;
  };
  std::vector<std::string> motifs;
  for (const char* typ : {"iban", "nir", "carte", "piece_identite"})
    if (compte(typ) > 0) motifs.push_back(typ);
  for (const char* typ : {"paie", "sante"})
    if (compte(typ) >= seuilPreuve(this)) motifs.push_back(typ);
  if (motifs.empty()) {
    bool faisceau = compte("date_naissance") > 0 || (compte("email") > 0 && compte("telephone") > 0);
    if (faisceau)
      for (const char* typ : {"paie", "sante"})
        if (compte(typ) >= seuilFaisceau(this)) motifs.push_back(typ);
  }
  std::ranges::sort(motifs);
  return Verdict{!motifs.empty(), std::move(motifs)};
}

}  // namespace sorvane::sensitive
