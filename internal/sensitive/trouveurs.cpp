// The finders: patterns and word lists built once, then one function per kind
// of personal data over the normalised string.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include <cstring>

#include <emmintrin.h>
#include <re2/re2.h>

#include "sensitive/trouveurs.h"

namespace sorvane::sensitive {

namespace {

using namespace std::string_view_literals;

constexpr std::array kMotsCarte{
    "carte bancaire"sv, "carte de credit"sv, "carte de paiement"sv, "numero de carte"sv,
    "n\xc2\xb0 de carte"sv, "cryptogramme"sv, "date d'expiration"sv, "expire fin"sv,
    "titulaire de la carte"sv, "visa"sv, "mastercard"sv, "american express"sv,
    "paiement par carte"sv, "cb :"sv};
constexpr std::array kMotsRIB{
    "rib"sv, "releve d'identite bancaire"sv, "code banque"sv, "code guichet"sv, "domiciliation"sv,
    "banque"sv, "guichet"sv, "coordonnees bancaires"sv, "n\xc2\xb0 de compte"sv,
    "numero de compte"sv, "cle rib"sv};
constexpr std::array kEntetesRIB{
    "code banque"sv, "code guichet"sv, "cle rib"sv, "releve d'identite bancaire"sv,
    "numero de compte"sv, "n\xc2\xb0 de compte"sv, "domiciliation"sv, "code etablissement"sv};
constexpr std::array kMotsCNI{
    "carte nationale d'identite"sv, "carte d'identite"sv, "piece d'identite"sv, "cni"sv,
    "numero d'identite"sv, "n\xc2\xb0 identite"sv, "justificatif d'identite"sv};
constexpr std::array kMotsSejour{
    "titre de sejour"sv, "carte de sejour"sv, "recepisse de demande de titre"sv,
    "autorisation provisoire de sejour"sv, "carte de resident"sv};
constexpr std::array kMotsPasseport{
    "passeport"sv, "passport"sv, "document de voyage"sv, "titre de voyage"sv};
constexpr std::array kMotsNaissance{
    "date de naissance"sv, "ne le"sv, "nee le"sv, "naissance le"sv, "naissance :"sv};
constexpr std::array kTermesPaie{
    "bulletin de paie"sv, "bulletin de salaire"sv, "fiche de paie"sv, "fiche de salaire"sv,
    "net a payer"sv, "net imposable"sv, "net social"sv, "salaire brut"sv, "brut mensuel"sv,
    "cotisation"sv, "cotisations"sv, "urssaf"sv, "agirc"sv, "arrco"sv,
    "prelevement a la source"sv, "conges payes"sv, "heures supplementaires"sv,
    "convention collective"sv, "anciennete"sv, "smic"sv, "charges patronales"sv,
    "charges salariales"sv, "taux horaire"sv, "remuneration"sv, "matricule salarie"sv,
    "periode d'emploi"sv, "assiette de cotisation"sv, "solde de tout compte"sv,
    "contrat de travail"sv, "salaire net"sv};
constexpr std::array kTermesSante{
    "arret de travail"sv, "arret maladie"sv, "mutuelle"sv, "complementaire sante"sv,
    "affection de longue duree"sv, "ald"sv, "carte vitale"sv, "rqth"sv, "invalidite"sv,
    "medecin traitant"sv, "ordonnance medicale"sv, "cpam"sv, "ameli"sv, "feuille de soins"sv,
    "taux d'incapacite"sv, "accident du travail"sv, "maladie professionnelle"sv,
    "medecine du travail"sv, "inaptitude"sv, "hospitalisation"sv, "arret prescrit"sv, "secu"sv,
    "securite sociale"sv, "assurance maladie"sv, "prescription medicale"sv,
    "certificat medical"sv, "travailleur handicape"sv};
constexpr std::array kMotSiren{"siren"sv};

const std::array<std::span<const std::string_view>, NombreDeListes> kListes{
    kMotsCarte, kMotsRIB, kEntetesRIB, kMotsCNI, kMotsSejour, kMotsPasseport, kMotsNaissance,
    kTermesPaie, kTermesSante, kMotSiren};

// Every context word of every list, found together in one pass over a text
// (an Aho-Corasick automaton over byte classes). Each list's word gets the
// number of its entry in the shared vocabulary.
class Vocabulaire {
 public:
  Vocabulaire() {
    for (int l = 0; l < NombreDeListes; ++l) {
      for (std::string_view m : kListes[l]) {
        int id = -1;
        for (std::size_t k = 0; k < mots_.size(); ++k)
          if (mots_[k] == m) id = int(k);
        if (id < 0) {
          id = int(mots_.size());
          mots_.push_back(m);
        }
        ids_[l].push_back(id);
      }
    }
    // The starts of a machine-readable zone, found by the same scan.
    debutZLA_ = int(mots_.size());
    mots_.push_back("id");
    mots_.push_back("p<");
    for (std::string_view m : mots_) longueurMax_ = std::max(longueurMax_, m.size());
    construire();
  }

  // Whether a word is one of the zone starts rather than a list's word.
  bool debutZLA(int mot) const { return mot >= debutZLA_; }

  std::size_t taille() const { return mots_.size(); }
  int id(int liste, std::size_t i) const { return ids_[liste][i]; }
  const std::vector<int>& ids(int liste) const { return ids_[liste]; }

  // Calls f(word, end offset) for every occurrence of every word, by increasing end.
  template <class F>
  void balayer(std::string_view s, F&& f) const {
    const std::size_t n = s.size();
    // The scan is one load after another: a long text is read as two halves
    // at once, whose loads the processor overlaps. The second half starts
    // from the root a word's length before its first byte, by which its state
    // is the one a single scan would have there; what it finds is held back
    // until the first half has reported, to keep the order by end.
    const std::size_t recul = longueurMax_;
    if (n < 8 * recul) {
      std::uint32_t e = 0;
      for (std::size_t i = 0; i < n; ++i) avancer(e, s[i], i, f);
      return;
    }
    const std::size_t milieu = n / 2, debut2 = milieu - recul;
    thread_local std::vector<std::pair<int, std::size_t>> retenus;
    retenus.clear();
    auto retenir = [&](int mot, std::size_t fin) {
      if (fin > milieu) retenus.emplace_back(mot, fin);
    };
    std::uint32_t e1 = 0, e2 = 0;
    std::size_t i = 0;
    for (; i < milieu; ++i) {
      avancer(e1, s[i], i, f);
      avancer(e2, s[debut2 + i], debut2 + i, retenir);
    }
    for (std::size_t j = debut2 + i; j < n; ++j) avancer(e2, s[j], j, retenir);
    for (const auto& [mot, fin] : retenus) f(mot, fin);
  }

  std::size_t longueur(int mot) const { return mots_[mot].size(); }

 private:
  void construire() {
    // Byte classes: class 0 for every byte that no word holds.
    classe_.fill(0);
    classes_ = 1;
    for (std::string_view m : mots_)
      for (char c : m)
        if (classe_[static_cast<unsigned char>(c)] == 0) classe_[static_cast<unsigned char>(c)] = classes_++;
    // The trie.
    std::vector<std::vector<std::int32_t>> fils(1, std::vector<std::int32_t>(classes_, -1));
    terminal_.assign(1, -1);
    for (std::size_t k = 0; k < mots_.size(); ++k) {
      std::int32_t n = 0;
      for (char c : mots_[k]) {
        auto& suivant = fils[n][classe_[static_cast<unsigned char>(c)]];
        if (suivant < 0) {
          suivant = std::int32_t(fils.size());
          fils.emplace_back(classes_, -1);
          terminal_.push_back(-1);
        }
        n = suivant;
      }
      terminal_[n] = std::int32_t(k);
    }
    // Failure links breadth first, turning the trie into a full transition table.
    std::size_t noeuds = fils.size();
    transitions_.assign(noeuds * classes_, 0);
    std::vector<std::int32_t> echec(noeuds, 0);
    lienMot_.assign(noeuds, 0);
    std::deque<std::int32_t> file;
    for (std::size_t c = 0; c < classes_; ++c) {
      std::int32_t f = c == 0 ? -1 : fils[0][c];
      if (f > 0) {
        transitions_[c] = f;
        file.push_back(f);
      }
    }
    while (!file.empty()) {
      std::int32_t n = file.front();
      file.pop_front();
      std::int32_t e = echec[n];
      lienMot_[n] = terminal_[e] >= 0 ? e : lienMot_[e];
      for (std::size_t c = 0; c < classes_; ++c) {
        std::int32_t f = c == 0 ? -1 : fils[n][c];
        if (f > 0) {
          echec[f] = transitions_[std::size_t(e) * classes_ + c];
          transitions_[std::size_t(n) * classes_ + c] = f;
          file.push_back(f);
        } else {
          transitions_[std::size_t(n) * classes_ + c] = transitions_[std::size_t(e) * classes_ + c];
        }
      }
    }
    sauts_.resize(transitions_.size());
    for (std::size_t k = 0; k < transitions_.size(); ++k) {
      std::int32_t f = transitions_[k];
      bool sortie = terminal_[f] >= 0 || lienMot_[f] > 0;
      sauts_[k] = std::uint32_t(std::size_t(f) * classes_) << 1 | (sortie ? 1u : 0u);
    }
  }

  // One byte of the scan from state e (the row offset), reporting what ends there.
  template <class F>
  void avancer(std::uint32_t& e, char c, std::size_t i, F&& f) const {
    std::uint32_t v = sauts_[e + classe_[static_cast<unsigned char>(c)]];
    e = v >> 1;
    if (v & 1) [[unlikely]] {
      auto n = std::int32_t(e / classes_);
      for (std::int32_t m = terminal_[n] >= 0 ? n : lienMot_[n]; m > 0; m = lienMot_[m]) f(terminal_[m], i + 1);
    }
  }

  std::vector<std::string_view> mots_;
  std::size_t longueurMax_ = 0;
  int debutZLA_ = 0;
  std::array<std::vector<int>, NombreDeListes> ids_;
  std::array<std::uint8_t, 256> classe_{};
  std::size_t classes_ = 1;
  std::vector<std::int32_t> transitions_;
  // The transitions as the scan reads them: the target's row offset, shifted
  // left by one, with the low bit set when some word ends at the target.
  std::vector<std::uint32_t> sauts_;
  std::vector<std::int32_t> terminal_;  // word ending at the node, -1 if none
  std::vector<std::int32_t> lienMot_;   // nearest proper suffix node ending a word, 0 if none
};

const Vocabulaire& vocabulaire() {
  static const Vocabulaire v;
  return v;
}

// RE2 over bytes (Latin-1): the patterns are ASCII, and a byte-level matcher
// keeps offsets exact on any input.
RE2::Options optionsMotifs() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The thirteen patterns as written, in the order of Motif.
constexpr std::array<const char*, 13> kSources{
    R"(\b[a-z]{2}[0-9]{2}(?:[ .\t\n\r-]*[a-z0-9])+)",
    R"([12][ .\t\n\r-]*[0-9]{2}[ .\t\n\r-]*[0-9]{2}[ .\t\n\r-]*(?:[0-9]{2}|2[ab])[ .\t\n\r-]*[0-9]{3}[ .\t\n\r-]*[0-9]{3}[ .\t\n\r-]*[0-9]{2})",
    R"([0-9](?:[ .\t\n\r-]*[0-9]){12,18})",
    R"(\b[0-9]{3}[ .\t\n\r-]*[0-9]{3}[ .\t\n\r-]*[0-9]{3}[ .\t\n\r-]*[0-9]{5}\b)",
    R"(\b[0-9]{3}[ .]?[0-9]{3}[ .]?[0-9]{3}\b)",
    R"(\b[0-9]{2}[a-z]{2}[0-9]{5}\b)",
    R"(\b[0-9]{12}\b)",
    R"(\b[0-9a-z]{9,13}\b)",
    R"(\b[0-9]{5}[ .\t\n\r-]*[0-9]{5}[ .\t\n\r-]*[0-9a-z]{11}[ .\t\n\r-]*[0-9]{2}\b)",
    R"(\b(?:p<[a-z]{3}|id[a-z]{3}[0-9a-z<]{6,}))",
    R"(\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}\b)",
    R"((?:\+33|0033|0)[ .\-]?[1-9](?:[ .\-]?[0-9]{2}){4})",
    R"(\b(?:0?[1-9]|[12][0-9]|3[01])[/.\-](?:0?[1-9]|1[0-2])[/.\-](?:19|20)[0-9]{2}\b)",
};

// The patterns compiled by RE2, in the order of Motif: the e-mail search, and
// the one-pass search of any pattern that the written-out matchers below are
// held to. Each thread compiles its own, and only those it uses, at their first
// use: a shared RE2 object makes every search take its cache's lock, whose cache
// line then bounces between the cores, and compiling all thirteen would cost
// every new worker more than many of its texts (the workers only ever need the
// e-mail pattern).
class Motifs {
 public:
  const RE2& operator[](Motif m) {
    auto& re = motifs_[std::size_t(m)];
    if (!re) re = std::make_unique<RE2>(kSources[std::size_t(m)], optionsMotifs());
    return *re;
  }

 private:
  std::array<std::unique_ptr<RE2>, 13> motifs_;
};

Motifs& motifs() {
  thread_local Motifs m;
  return m;
}

// Byte classes of the landmark pass.
enum : std::uint8_t { kChiffre = 1, kGrappe = 2, kMot = 4, kLettre = 8, kCourriel = 16 };

constexpr std::array<std::uint8_t, 256> classesOctets() {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kChiffre | kGrappe | kMot | kCourriel;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kMot | kLettre | kCourriel;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kMot;
  t['_'] = kMot;
  t['a'] |= kGrappe;
  t['b'] |= kGrappe;
  for (char c : {' ', '.', '\t', '\n', '\r', '-', '+', '/'}) t[static_cast<unsigned char>(c)] |= kGrappe;
  for (char c : {'.', '_', '%', '+', '-', '@'}) t[static_cast<unsigned char>(c)] |= kCourriel;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = classesOctets();

std::uint8_t classe(std::string_view s, std::size_t i) {
  return i < s.size() ? kClasses[static_cast<unsigned char>(s[i])] : 0;
}

// Each search starts where the previous match ended, inside [debut, fin).
void chercherDans(const RE2& re, std::string_view s, std::size_t debut, std::size_t fin,
                  std::vector<Correspondance>& r) {
  re2::StringPiece texte(s.data(), s.size());
  re2::StringPiece m;
  std::size_t pos = debut;
  while (pos <= fin && re.Match(texte, pos, fin, RE2::UNANCHORED, &m, 1)) {
    std::size_t d = std::size_t(m.data() - s.data());
    std::size_t e = d + m.size();
    r.push_back({d, e});
    pos = e > pos ? e : pos + 1;
  }
}

// The patterns written out as code: each function gives the end of the match
// that its pattern, anchored at `p`, finds with RE2's rules (leftmost-first
// alternation, greedy repetition), or kAucune. Every repetition of these
// patterns is followed by a byte that the repeated class never holds, so greed
// never has to give anything back, and the alternations left to try are few:
// the work for one start is bounded by the bytes it reads.
constexpr std::size_t kAucune = std::string_view::npos;

bool estChiffre(char c) { return c >= '0' && c <= '9'; }
bool estLettre(char c) { return c >= 'a' && c <= 'z'; }
bool estSeparateur(char c) { return c == ' ' || c == '.' || c == '\t' || c == '\n' || c == '\r' || c == '-'; }
bool estAlnum(char c) { return estChiffre(c) || estLettre(c); }
// motDeCaractere through the byte table, inlined in the scans.
bool estMot(char c) { return kClasses[static_cast<unsigned char>(c)] & kMot; }

// The offset of the first ASCII digit at or after i, or the length: sixteen
// bytes at a time, since most of a prose holds none.
std::size_t prochainChiffre(std::string_view s, std::size_t i) {
  const __m128i zero = _mm_set1_epi8('0'), neuf = _mm_set1_epi8(9);
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), zero);
    // A digit is a byte whose distance above "0", unsigned, is at most 9.
    auto m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, neuf), v)));
    if (m) return i + std::size_t(__builtin_ctz(m));
  }
  while (i < s.size() && !estChiffre(s[i])) ++i;
  return i;
}

// Whether the text holds the short literal l at offset i.
bool prefixe(std::string_view s, std::size_t i, std::string_view l) {
  if (i > s.size() || s.size() - i < l.size()) return false;
  for (std::size_t k = 0; k < l.size(); ++k)
    if (s[i + k] != l[k]) return false;
  return true;
}

// A reading head over the text: each step consumes or fails, and a failed
// head stays failed.
struct Tete {
  std::string_view s;
  std::size_t i;
  bool ok = true;

  bool fin() const { return i >= s.size(); }
  // `n` bytes of the class.
  template <class C>
  Tete& n(std::size_t k, C&& classe) {
    for (std::size_t j = 0; ok && j < k; ++j, ++i) ok = !fin() && classe(s[i]);
    return *this;
  }
  Tete& chiffres(std::size_t k) { return n(k, estChiffre); }
  Tete& lettres(std::size_t k) { return n(k, estLettre); }
  // [ .\t\n\r-]*
  Tete& separateurs() {
    while (ok && !fin() && estSeparateur(s[i])) ++i;
    return *this;
  }
  // One optional byte of the set (a few bytes, compared in place: this runs
  // at every start inside the runs of digits).
  Tete& peutEtre(std::string_view ensemble) {
    if (ok && !fin())
      for (char c : ensemble)
        if (s[i] == c) {
          ++i;
          break;
        }
    return *this;
  }
  Tete& litteral(std::string_view l) {
    ok = ok && prefixe(s, i, l);
    if (ok) i += l.size();
    return *this;
  }
  // \b
  Tete& frontiere() {
    bool avant = i > 0 && estMot(s[i - 1]);
    bool apres = !fin() && estMot(s[i]);
    ok = ok && avant != apres;
    return *this;
  }
  std::size_t resultat() const { return ok ? i : kAucune; }
};

std::size_t finIBAN(std::string_view s, std::size_t p) {
  Tete t{s, p};
  t.frontiere().lettres(2).chiffres(2);
  if (!t.ok) return kAucune;
  // (?:[ .\t\n\r-]*[a-z0-9])+
  std::size_t fin = kAucune;
  for (std::size_t j = t.i;;) {
    while (j < s.size() && estSeparateur(s[j])) ++j;
    if (j >= s.size() || !estAlnum(s[j])) break;
    fin = ++j;
  }
  return fin;
}

std::size_t finNIR(std::string_view s, std::size_t p) {
  Tete t{s, p};
  t.peutEtre("12");
  if (t.i == p) return kAucune;
  t.separateurs().chiffres(2).separateurs().chiffres(2).separateurs();
  // (?:[0-9]{2}|2[ab])
  if (!t.ok || t.i + 1 >= s.size()) return kAucune;
  if (estChiffre(s[t.i]) && estChiffre(s[t.i + 1])) t.i += 2;
  else if (s[t.i] == '2' && (s[t.i + 1] == 'a' || s[t.i + 1] == 'b')) t.i += 2;
  else return kAucune;
  return t.separateurs().chiffres(3).separateurs().chiffres(3).separateurs().chiffres(2).resultat();
}

std::size_t finLongs(std::string_view s, std::size_t p) {
  if (p >= s.size() || !estChiffre(s[p])) return kAucune;
  std::size_t fin = p + 1, n = 1;
  // (?:[ .\t\n\r-]*[0-9]){12,18}
  for (std::size_t j = fin; n < 19;) {
    while (j < s.size() && estSeparateur(s[j])) ++j;
    if (j >= s.size() || !estChiffre(s[j])) break;
    fin = ++j;
    ++n;
  }
  return n >= 13 ? fin : kAucune;
}

std::size_t finSIRET(std::string_view s, std::size_t p) {
  Tete t{s, p};
  return t.frontiere().chiffres(3).separateurs().chiffres(3).separateurs().chiffres(3).separateurs()
      .chiffres(5).frontiere().resultat();
}

std::size_t finSIREN(std::string_view s, std::size_t p) {
  Tete t{s, p};
  return t.frontiere().chiffres(3).peutEtre(" .").chiffres(3).peutEtre(" .").chiffres(3).frontiere().resultat();
}

std::size_t finPasseport(std::string_view s, std::size_t p) {
  Tete t{s, p};
  return t.frontiere().chiffres(2).lettres(2).chiffres(5).frontiere().resultat();
}

std::size_t finCNI(std::string_view s, std::size_t p) {
  Tete t{s, p};
  return t.frontiere().chiffres(12).frontiere().resultat();
}

std::size_t finSejour(std::string_view s, std::size_t p) {
  Tete t{s, p};
  if (!t.frontiere().ok) return kAucune;
  // [0-9a-z]{9,13}\b: the run must end within 13 bytes at a boundary.
  std::size_t j = p;
  while (j < s.size() && j - p < 14 && estAlnum(s[j])) ++j;
  if (j - p < 9 || j - p > 13) return kAucune;
  t.i = j;
  return t.frontiere().resultat();
}

std::size_t finRIB(std::string_view s, std::size_t p) {
  Tete t{s, p};
  return t.frontiere().chiffres(5).separateurs().chiffres(5).separateurs().n(11, estAlnum).separateurs()
      .chiffres(2).frontiere().resultat();
}

std::size_t finZLA(std::string_view s, std::size_t p) {
  if (!Tete{s, p}.frontiere().ok) return kAucune;
  // p<[a-z]{3}
  if (std::size_t f = Tete{s, p}.litteral("p<").lettres(3).resultat(); f != kAucune) return f;
  // id[a-z]{3}[0-9a-z<]{6,}
  Tete t{s, p};
  t.litteral("id").lettres(3);
  if (!t.ok) return kAucune;
  std::size_t j = t.i;
  while (j < s.size() && (estAlnum(s[j]) || s[j] == '<')) ++j;
  return j - t.i >= 6 ? j : kAucune;
}

std::size_t finTelephone(std::string_view s, std::size_t p) {
  // [ .\-]?[1-9](?:[ .\-]?[0-9]{2}){4} after the first prefix that lets it match.
  auto suite = [&](std::size_t i) {
    Tete t{s, i};
    t.peutEtre(" .-").n(1, [](char c) { return c >= '1' && c <= '9'; });
    for (int k = 0; k < 4; ++k) t.peutEtre(" .-").chiffres(2);
    return t.resultat();
  };
  if (p >= s.size() || (s[p] != '+' && s[p] != '0')) return kAucune;
  for (std::string_view debut : {"+33", "0033", "0"}) {
    if (!prefixe(s, p, debut)) continue;
    if (std::size_t f = suite(p + debut.size()); f != kAucune) return f;
  }
  return kAucune;
}

std::size_t finDate(std::string_view s, std::size_t p) {
  if (!Tete{s, p}.frontiere().ok) return kAucune;
  // The alternatives of day and month in the order RE2 tries them.
  auto jour = [&](std::size_t i, int k) -> std::size_t {
    auto c = [&](std::size_t j) { return j < s.size() ? s[j] : '\0'; };
    switch (k) {
      case 0: return c(i) == '0' && c(i + 1) >= '1' && c(i + 1) <= '9' ? i + 2 : kAucune;
      case 1: return c(i) >= '1' && c(i) <= '9' ? i + 1 : kAucune;
      case 2: return (c(i) == '1' || c(i) == '2') && estChiffre(c(i + 1)) ? i + 2 : kAucune;
      default: return c(i) == '3' && (c(i + 1) == '0' || c(i + 1) == '1') ? i + 2 : kAucune;
    }
  };
  auto mois = [&](std::size_t i, int k) -> std::size_t {
    auto c = [&](std::size_t j) { return j < s.size() ? s[j] : '\0'; };
    switch (k) {
      case 0: return c(i) == '0' && c(i + 1) >= '1' && c(i + 1) <= '9' ? i + 2 : kAucune;
      case 1: return c(i) >= '1' && c(i) <= '9' ? i + 1 : kAucune;
      default: return c(i) == '1' && c(i + 1) >= '0' && c(i + 1) <= '2' ? i + 2 : kAucune;
    }
  };
  for (int j = 0; j < 4; ++j) {
    std::size_t a = jour(p, j);
    if (a == kAucune) continue;
    for (int m = 0; m < 3; ++m) {
      Tete t{s, a};
      t.peutEtre("/.-");
      if (t.i == a) break;
      std::size_t b = mois(t.i, m);
      if (b == kAucune) continue;
      Tete u{s, b};
      u.peutEtre("/.-");
      if (u.i == b) continue;
      if (!u.litteral("19").ok) u = Tete{s, b + 1}.litteral("20");
      if (std::size_t f = u.chiffres(2).frontiere().resultat(); f != kAucune) return f;
    }
  }
  return kAucune;
}

// The starts of the words of 9 to 13 digits and lower-case letters, in order
// (the residence permit numbers' landmarks, looked for only when a residence
// permit word occurs).
std::vector<std::size_t> debutsMotsAlnum(std::string_view s) {
  std::vector<std::size_t> r;
  for (std::size_t i = 0; i < s.size();) {
    if (!estMot(s[i])) {
      ++i;
      continue;
    }
    std::size_t debut = i;
    bool alnum = true;
    for (; i < s.size() && estMot(s[i]); ++i) alnum = alnum && estAlnum(s[i]);
    if (alnum && i - debut >= 9 && i - debut <= 13) r.push_back(debut);
  }
  return r;
}

using Fin = std::size_t (*)(std::string_view, std::size_t);

// Successive leftmost matches from the starts given in order, each search
// starting where the previous match ended.
template <class Debuts>
void chercherAux(Fin fin, std::string_view s, const Debuts& debuts, std::vector<Correspondance>& r) {
  std::size_t pos = 0;
  for (std::size_t x : debuts) {
    if (x < pos) continue;
    if (std::size_t e = fin(s, x); e != kAucune) {
      r.push_back({x, e});
      pos = e;
    }
  }
}

// The same from the words that start on a digit: the runs of digits that no
// word character precedes.
template <Fin fin>
void chercherAuxMotsChiffre(const Texte& t, std::vector<Correspondance>& r) {
  std::size_t pos = 0;
  for (const suite& x : t.suites) {
    if (x.debut < pos || (x.debut > 0 && estMot(t.s[x.debut - 1]))) continue;
    if (std::size_t e = fin(t.s, x.debut); e != kAucune) {
      r.push_back({x.debut, e});
      pos = e;
    }
  }
}

// Every start inside the digit runs holding enough digits for the pattern. A
// match of these patterns is made of run bytes only, so it lies wholly inside
// one run.
// (The pattern is a template argument so that its first tests, which turn
// down most starts, are inlined into this loop.)
template <Fin fin>
void chercherDansGrappes(const Texte& t, std::size_t chiffres, std::vector<Correspondance>& r) {
  for (const Texte::Grappe& g : t.grappes) {
    if (g.chiffres < chiffres) continue;
    for (std::size_t x = g.debut; x < g.fin;) {
      std::size_t e = fin(t.s, x);
      if (e == kAucune) {
        ++x;
        continue;
      }
      r.push_back({x, e});
      x = e;
    }
  }
}

// Find-all inside the runs of address bytes that hold an "@".
void chercherCourriels(const RE2& re, const Texte& t, std::vector<Correspondance>& r) {
  std::size_t dernier = 0;
  for (std::size_t a : t.arobases) {
    if (a < dernier) continue;
    std::size_t debut = a, fin = a + 1;
    while (debut > 0 && (classe(t.s, debut - 1) & kCourriel)) --debut;
    while (fin < t.s.size() && (classe(t.s, fin) & kCourriel)) ++fin;
    chercherDans(re, t.s, debut, fin, r);
    dernier = fin;
  }
}

}  // namespace

void preparerTables() {
  vocabulaire();
  motifs()[Motif::Email];
}

const char* sourceMotif(Motif m) { return kSources[std::size_t(m)]; }

std::vector<Correspondance> correspondancesCompletes(Motif m, std::string_view s) {
  std::vector<Correspondance> r;
  chercherDans(motifs()[m], s, 0, s.size(), r);
  return r;
}

std::vector<Correspondance> correspondances(Motif m, const Texte& t) {
  std::vector<Correspondance> r;
  switch (m) {
    case Motif::IBAN: chercherAux(finIBAN, t.s, t.debutsIBAN, r); break;
    case Motif::ZLA: chercherAux(finZLA, t.s, t.debutsZLA, r); break;
    case Motif::Email: chercherCourriels(motifs()[m], t, r); break;
    // The fewest digits a match of each holds.
    case Motif::NIR: chercherDansGrappes<finNIR>(t, 13, r); break;
    case Motif::Longs: chercherDansGrappes<finLongs>(t, 13, r); break;
    case Motif::SIRET: chercherDansGrappes<finSIRET>(t, 14, r); break;
    case Motif::SIREN: chercherDansGrappes<finSIREN>(t, 9, r); break;
    case Motif::CNI: chercherDansGrappes<finCNI>(t, 12, r); break;
    case Motif::Telephone: chercherDansGrappes<finTelephone>(t, 10, r); break;
    case Motif::Date: chercherDansGrappes<finDate>(t, 6, r); break;
    case Motif::Passeport: chercherAuxMotsChiffre<finPasseport>(t, r); break;
    case Motif::Sejour: chercherAux(finSejour, t.s, debutsMotsAlnum(t.s), r); break;
    case Motif::RIB: chercherAuxMotsChiffre<finRIB>(t, r); break;
  }
  return r;
}

namespace {

// Calls f(start, end) for each match of the pattern, in order.
template <class F>
void pourChaque(Motif m, const Texte& t, F&& f) {
  for (const Correspondance& c : correspondances(m, t)) f(c.debut, c.fin);
}

candidat faire(std::string_view typ, std::size_t debut, std::size_t fin, std::string masque) {
  return candidat{std::string(typ), debut, fin, std::move(masque), priorite(typ)};
}

}  // namespace

std::span<const std::string_view> mots(Liste liste) { return kListes[liste]; }

Texte::Texte(std::string_view texte) { lire(texte); }

void Texte::lire(std::string_view texte) {
  s = texte;
  grappes.clear();
  debutsIBAN.clear();
  debutsZLA.clear();
  arobases.clear();
  suites.clear();
  const Vocabulaire& v = vocabulaire();
  premier_.assign(v.taille(), -1);
  premierSeul_.assign(v.taille(), -1);
  v.balayer(s, [&](int mot, std::size_t fin) {
    std::size_t debut = fin - v.longueur(mot);
    if (v.debutZLA(mot)) {
      if (debut == 0 || !estMot(s[debut - 1])) debutsZLA.push_back(debut);
      return;
    }
    if (premier_[mot] < 0) premier_[mot] = std::int64_t(debut);
    if (premierSeul_[mot] < 0 && seul(s, debut, fin)) premierSeul_[mot] = std::int64_t(debut);
  });
  reperer();
}

void Texte::reperer() {
  const std::size_t n = s.size();
  // Room for as many runs and clusters as the text can hold (a cluster has at
  // least six digits and a byte after it), so that no list is copied as it
  // grows: a new worker then faults in only the pages it writes.
  suites.reserve(n / 2 + 1);
  grappes.reserve(n / 7 + 1);
  for (std::size_t i = prochainChiffre(s, 0); i < n; i = prochainChiffre(s, i)) {
    std::size_t debut = i;
    while (i < n && estChiffre(s[i])) ++i;
    suites.push_back({std::uint32_t(debut), std::uint32_t(i)});
  }
  for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '@', n - std::size_t(p - s.data()))));
       ++p)
    arobases.push_back(std::size_t(p - s.data()));

  auto enGrappe = [&](std::size_t k) { return (kClasses[static_cast<unsigned char>(s[k])] & kGrappe) != 0; };
  Grappe g{0, 0, 0};
  bool ouverte = false;
  for (const suite& x : suites) {
    const std::size_t d = x.debut;
    // Two letters starting a word, then the first two digits of a run.
    if (x.fin - d >= 2 && d >= 2 && estLettre(s[d - 1]) && estLettre(s[d - 2]) && (d == 2 || !estMot(s[d - 3])))
      debutsIBAN.push_back(d - 2);
    // The run of digits, separators, "+", "/", "a" and "b" around the digits:
    // the digits that the bytes after the previous run reach join it.
    if (!ouverte || g.fin != d) {
      if (ouverte && g.chiffres >= 6) grappes.push_back(g);
      g.debut = d;
      while (g.debut > 0 && enGrappe(g.debut - 1)) --g.debut;
      g.chiffres = 0;
      ouverte = true;
    }
    g.chiffres += x.fin - d;
    g.fin = x.fin;
    while (g.fin < n && enGrappe(g.fin) && !estChiffre(s[g.fin])) ++g.fin;
  }
  if (ouverte && g.chiffres >= 6) grappes.push_back(g);
}

bool Texte::contient(int liste) const { return combien(liste) > 0; }

int Texte::combien(int liste) const {
  int n = 0;
  for (int id : vocabulaire().ids(liste))
    if (premier_[id] >= 0) ++n;
  return n;
}

std::int64_t Texte::premierSeul(int liste, std::size_t i) const {
  return premierSeul_[vocabulaire().id(liste, i)];
}

std::vector<candidat> trouverIBAN(const Texte& t) {
  std::vector<candidat> r;
  pourChaque(Motif::IBAN, t, [&](std::size_t d, std::size_t e) {
    std::string_view m = t.s.substr(d, e - d);
    std::string c = majuscules(compacter(m));
    if (c.size() < 15) return;
    std::size_t l = std::size_t(longueurIBANAttendue(std::string_view(c).substr(0, 2)));
    if (l == 0 || c.size() < l) return;
    c.resize(l);
    if (!ibanValide(c)) return;
    r.push_back(faire("iban", d, d + finApresNCaracteres(m, l), masquerIBAN(c)));
  });
  return r;
}

std::vector<candidat> trouverRIB(const Texte& t) {
  std::vector<candidat> r;
  if (!t.contient(MotsRIB)) return r;
  pourChaque(Motif::RIB, t, [&](std::size_t d, std::size_t e) {
    if (!seul(t.s, d, e)) return;
    std::string c = majuscules(compacter(t.s.substr(d, e - d)));
    if (c.size() != 23 || !ribValide(c)) return;
    if (!motProche(t.s, d, e, mots(MotsRIB), 300)) return;
    r.push_back(faire("iban", d, e, masquerNombre(c, 0, 2)));
  });
  return r;
}

std::vector<candidat> trouverRIBColonnes(const Texte& t) {
  std::vector<candidat> r;
  if (t.combien(EntetesRIB) < 2) return r;
  const std::vector<suite>& suites = t.suites;
  for (std::size_t i = 0; i + 3 < suites.size(); ++i) {
    static constexpr std::size_t kLongueurs[4] = {5, 5, 11, 2};
    bool forme = true;
    for (std::size_t k = 0; k < 4 && forme; ++k)
      forme = suites[i + k].fin - suites[i + k].debut == kLongueurs[k];
    if (!forme) continue;
    std::string chiffres;
    for (std::size_t k = 0; k < 4; ++k)
      chiffres += t.s.substr(suites[i + k].debut, suites[i + k].fin - suites[i + k].debut);
    if (ribValide(chiffres))
      r.push_back(faire("iban", suites[i].debut, suites[i + 3].fin, masquerNombre(chiffres, 0, 2)));
  }
  return r;
}

std::vector<candidat> trouverNIR(const Texte& t) {
  std::vector<candidat> r;
  pourChaque(Motif::NIR, t, [&](std::size_t d, std::size_t e) {
    if (!seul(t.s, d, e)) return;
    std::string c = majuscules(compacter(t.s.substr(d, e - d)));
    if (!nirValide(c)) return;
    r.push_back(faire("nir", d, e, masquerNombre(c, 1, 0)));
  });
  return r;
}

std::vector<candidat> trouverNumerosLongs(const Texte& t) {
  std::vector<candidat> r;
  pourChaque(Motif::Longs, t, [&](std::size_t d, std::size_t e) {
    if (!seul(t.s, d, e)) return;
    std::string c = compacter(t.s.substr(d, e - d));
    std::size_t n = c.size();
    if (n != 13 && n != 15 && n != 16 && n != 19) return;
    if (c[0] < '2' || c[0] > '6' || !luhn(c)) return;
    if (n == 13 && !motProche(t.s, d, e, mots(MotsCarte), 120)) return;
    r.push_back(faire("carte", d, e, masquerNombre(c, 0, 4)));
  });
  return r;
}

std::vector<candidat> trouverSIRET(const Texte& t) {
  std::vector<candidat> r;
  pourChaque(Motif::SIRET, t, [&](std::size_t d, std::size_t e) {
    std::string c = compacter(t.s.substr(d, e - d));
    if (siretValide(c)) r.push_back(faire("siret", d, e, masquerNombre(c, 3, 0)));
  });
  return r;
}

std::vector<candidat> trouverSIREN(const Texte& t) {
  std::vector<candidat> r;
  if (!t.contient(MotSiren)) return r;
  pourChaque(Motif::SIREN, t, [&](std::size_t d, std::size_t e) {
    std::string c = compacter(t.s.substr(d, e - d));
    if (!luhn(c) || !motProche(t.s, d, e, mots(MotSiren), 40)) return;
    r.push_back(faire("siren", d, e, masquerNombre(c, 3, 0)));
  });
  return r;
}

std::vector<candidat> trouverIdentite(const Texte& t) {
  std::vector<candidat> r;
  pourChaque(Motif::ZLA, t, [&](std::size_t d, std::size_t e) {
    r.push_back(faire("piece_identite", d, e, "zone de lecture automatique"));
  });
  // A number shape with its context words within 120 bytes.
  auto chercher = [&](Motif motif, Liste liste, bool chiffreExige, bool enMajuscules) {
    if (!t.contient(liste)) return;
    pourChaque(motif, t, [&](std::size_t d, std::size_t e) {
      std::string_view m = t.s.substr(d, e - d);
      if (chiffreExige && !contientChiffre(m)) return;
      if (!motProche(t.s, d, e, mots(liste), 120)) return;
      r.push_back(faire("piece_identite", d, e, masquerNombre(enMajuscules ? majuscules(m) : std::string(m), 2, 0)));
    });
  };
  chercher(Motif::Passeport, MotsPasseport, false, true);
  chercher(Motif::CNI, MotsCNI, false, false);
  chercher(Motif::Sejour, MotsSejour, true, true);
  return r;
}

std::vector<candidat> trouverLexique(const Texte& t) {
  std::vector<candidat> r;
  for (auto [liste, typ] : {std::pair{TermesPaie, "paie"sv}, std::pair{TermesSante, "sante"sv}}) {
    std::span<const std::string_view> termes = mots(liste);
    for (std::size_t i = 0; i < termes.size(); ++i) {
      std::int64_t p = t.premierSeul(liste, i);
      if (p < 0) continue;
      r.push_back(faire(typ, std::size_t(p), std::size_t(p) + termes[i].size(), std::string(termes[i])));
    }
  }
  return r;
}

std::vector<candidat> trouverCoordonnees(const Texte& t) {
  std::vector<candidat> r;
  pourChaque(Motif::Email, t, [&](std::size_t d, std::size_t e) {
    r.push_back(faire("email", d, e, masquerEmail(t.s.substr(d, e - d))));
  });
  pourChaque(Motif::Telephone, t, [&](std::size_t d, std::size_t e) {
    if (!seul(t.s, d, e)) return;
    r.push_back(faire("telephone", d, e, masquerNombre(compacter(t.s.substr(d, e - d)), 2, 0)));
  });
  if (t.contient(MotsNaissance)) {
    pourChaque(Motif::Date, t, [&](std::size_t d, std::size_t e) {
      if (!motProche(t.s, d, e, mots(MotsNaissance), 40)) return;
      std::string_view m = t.s.substr(d, e - d);
      r.push_back(faire("date_naissance", d, e, "\xe2\x80\xa2\xe2\x80\xa2/\xe2\x80\xa2\xe2\x80\xa2/" + std::string(m.substr(m.size() - 4))));
    });
  }
  return r;
}

}  // namespace sorvane::sensitive
