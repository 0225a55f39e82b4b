/*
 * Turns values into the text the program shows, and reads dates back from it. The functions that
 * treat text as code points (validation, case, white space, quoting, width) all step through it
 * with decoder, so they agree on which bytes are invalid, and each failed step still advances one
 * byte. The path, query and byte-set functions look at single bytes instead; that suits UTF-8,
 * where an ASCII byte such as "/" never occurs inside a longer sequence. No function keeps state
 * between calls, but the local dates depend on the time zone of the process.
 */
#include "texte/texte.h"
#include "texte/requete.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utf8proc.h>

namespace sorvane::texte {

// The caller must pass i below s.size(), since the first byte is read unchecked. A failure
// consumes one byte whatever the lead byte announced, so decoding resumes at the very next byte
// and a loop over i always ends.
std::int32_t decoder(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n;
  std::int32_t cp, min;
  // The lead byte gives n, the continuation bytes still to come, and min, the smallest value that
  // needs this length. C3 A9 gives n = 1 and cp = 3, then (3 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; min = 0x10000; }
  else { ++i; return -1; }
  // Checked before the loop, so a sequence cut off by the end of the text never reads past it.
  if (i + n >= s.size()) { ++i; return -1; }
  for (int k = 1; k <= n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) { ++i; return -1; }
    cp = (cp << 6) | (d & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below 0x80. The upper limit also
  // stops the lead bytes F5 to F7, which pass the mask above.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return -1; }
  i += n + 1;
  return cp;
}

void encoder(std::string& o, std::int32_t cp) {
  // Runs before the length is chosen, so the output is valid UTF-8 for any input, including the -1
  // that decoder returns on failure.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    o += static_cast<char>(cp);
  } else if (cp < 0x800) {
    o += static_cast<char>(0xC0 | (cp >> 6));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o += static_cast<char>(0xE0 | (cp >> 12));
    o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    o += static_cast<char>(0xF0 | (cp >> 18));
    o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool utf8Valide(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (decoder(s, i) < 0) return false;
  return true;
}

namespace {

// Applies f to each valid code point and copies invalid bytes through untouched. One code point
// gives exactly one, but its encoded length may change, so the reserved size is only a first
// estimate.
template <class F>
std::string convertir(std::string_view s, F f) {
  std::string o;
  o.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t debut = i;
    const std::int32_t cp = decoder(s, i);
    if (cp < 0)
      o.append(s.substr(debut, i - debut));
    else
      encoder(o, f(cp));
  }
  return o;
}

}  // namespace

std::string minuscules(std::string_view s) { return convertir(s, utf8proc_tolower); }
std::string majuscules(std::string_view s) { return convertir(s, utf8proc_toupper); }

namespace {

// Whether a code point is Unicode white space (the White_Space property).
bool blanc(std::int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A on purpose: U+200B, the zero width space, does not have the
      // property.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// The result is a view into the caller's text, which must outlive it. A text made only of white
// space is used up by the first loop, and the second then has nothing to do.
std::string_view rogner(std::string_view s) {
  std::size_t debut = 0;
  while (debut < s.size()) {
    std::size_t i = debut;
    const std::int32_t cp = decoder(s, i);
    if (cp < 0 || !blanc(cp)) break;
    debut = i;
  }
  s.remove_prefix(debut);
  // From the end: step back over one code point at a time.
  while (!s.empty()) {
    // Moves d back from the last byte over continuation bytes to a possible lead byte, looking at
    // four bytes at most, the longest UTF-8 sequence.
    std::size_t d = s.size() - 1;
    while (d > 0 && (static_cast<unsigned char>(s[d]) & 0xC0) == 0x80 && s.size() - d < 4) --d;
    std::size_t i = d;
    const std::int32_t cp = decoder(s, i);
    // The decoded code point must end exactly at the end of the text. With a space followed by a
    // stray 80, d lands on the space but i stops one byte short, so nothing is removed.
    if (cp < 0 || i != s.size() || !blanc(cp)) break;
    s.remove_suffix(s.size() - d);
  }
  return s;
}

std::string dossierDe(std::string_view chemin) {
  const std::size_t k = chemin.rfind('/');
  if (k == std::string_view::npos) return ".";
  // A slash at position 0 is the root itself; cutting before it would give an empty folder.
  return k == 0 ? std::string("/") : std::string(chemin.substr(0, k));
}

std::string nomDe(std::string_view chemin) {
  const std::size_t k = chemin.rfind('/');
  return std::string(k == std::string_view::npos ? chemin : chemin.substr(k + 1));
}

std::string_view dernierElement(std::string_view chemin) {
  while (chemin.size() > 1 && chemin.back() == '/') chemin.remove_suffix(1);
  // The loop above keeps one character, so "///" arrives here as "/". Without this return the
  // search below would give an empty name.
  if (chemin == "/") return chemin;
  const std::size_t k = chemin.rfind('/');
  return k == std::string_view::npos ? chemin : chemin.substr(k + 1);
}

std::string extensionDe(std::string_view chemin) {
  // The name is isolated first so that a dot in a folder, as in "dossier.v2/LISEZMOI", does not
  // count. Unlike the other path functions, this one also splits on a backslash.
  const std::size_t barre = chemin.find_last_of("/\\");
  const std::string_view nom = barre == std::string_view::npos ? chemin : chemin.substr(barre + 1);
  const std::size_t point = nom.rfind('.');
  if (point == std::string_view::npos) return {};
  return minuscules(nom.substr(point));
}

std::string_view rognerOctets(std::string_view s, std::string_view octets) {
  const std::size_t debut = s.find_first_not_of(octets);
  // Reached when the text is empty or made only of bytes of the set. Past this point one byte is
  // known to stay, so the search from the end cannot fail.
  if (debut == std::string_view::npos) return {};
  return s.substr(debut, s.find_last_not_of(octets) - debut + 1);
}

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool imprimable(std::int32_t cp) {
  // The ASCII space belongs to the space separators, a category left out below, so it needs its
  // own test. The no-break space shares that category and is therefore escaped by q.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void hex(std::string& o, const char* prefixe, unsigned long v, int chiffres) {
  // The longest result is "\U" with eight digits, 10 characters and the final zero.
  char t[16];
  std::snprintf(t, sizeof t, "%s%0*lx", prefixe, chiffres, v);
  o += t;
}

}  // namespace

std::string q(std::string_view s) {
  std::string o = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t debut = i;
    std::int32_t cp = decoder(s, i);
    if (cp < 0) {
      hex(o, "\\x", static_cast<unsigned char>(s[debut]), 2);
      continue;
    }
    switch (cp) {
      // Each continue here goes on with the for loop, past the printable test below.
      case '"': o += "\\\""; continue;
      case '\\': o += "\\\\"; continue;
      case '\a': o += "\\a"; continue;
      case '\b': o += "\\b"; continue;
      case '\f': o += "\\f"; continue;
      case '\n': o += "\\n"; continue;
      case '\r': o += "\\r"; continue;
      case '\t': o += "\\t"; continue;
      case '\v': o += "\\v"; continue;
      default: break;
    }
    if (imprimable(cp)) {
      o.append(s.substr(debut, i - debut));
    } else if (cp < 0x80) {
      hex(o, "\\x", static_cast<unsigned long>(cp), 2);
    } else if (cp < 0x10000) {
      hex(o, "\\u", static_cast<unsigned long>(cp), 4);
    } else {
      hex(o, "\\U", static_cast<unsigned long>(cp), 8);
    }
  }
  o += '"';
  return o;
}

std::string v(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char t[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // code below only rearranges them: -2.5 arrives as "-2.5e+00" and is split into the sign, the
  // digits "25" and the exponent 0.
  auto r = std::to_chars(t, t + sizeof t, x, std::chars_format::scientific);
  std::string_view sci(t, static_cast<std::size_t>(r.ptr - t));
  std::string signe;
  if (!sci.empty() && sci[0] == '-') {
    signe = "-";
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string chiffres;
  for (char c : sci.substr(0, e))
    if (c != '.') chiffres += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (chiffres == "0") exp = 0;
  const int nd = static_cast<int>(chiffres.size());
  std::string o = signe;
  // Shortest %g: exponent form below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) {
    o += chiffres[0];
    if (nd > 1) {
      o += '.';
      o += chiffres.substr(1);
    }
    o += 'e';
    o += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) o += '0';
    o += std::to_string(a);
    return o;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // Three layouts: 0.0001 has dp = -3 and gives "0." + "000" + "1"; 100 has the single digit "1"
  // and dp = 3, so two zeros follow; 2.5 has dp = 1 and is cut after the "2".
  if (dp <= 0) {
    o += "0.";
    o.append(static_cast<std::size_t>(-dp), '0');
    o += chiffres;
  } else if (dp >= nd) {
    o += chiffres;
    o.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    o += chiffres.substr(0, static_cast<std::size_t>(dp));
    o += '.';
    o += chiffres.substr(static_cast<std::size_t>(dp));
  }
  return o;
}

namespace {

// Go's fractional part: v/10^prec with trailing zeros dropped, then the integer.
std::string fraction(std::uint64_t v, int prec, std::uint64_t& reste) {
  std::string f;
  bool imprime = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t c = v % 10;
    // Digits come out lowest first, so zeros are skipped until the first non-zero digit and kept
    // after it. With prec = 6, 1050000 gives ".05" and leaves 1 in reste.
    imprime = imprime || c != 0;
    if (imprime) f.insert(f.begin(), static_cast<char>('0' + c));
    v /= 10;
  }
  if (imprime) f.insert(f.begin(), '.');
  reste = v;
  return f;
}

}  // namespace

std::string duree(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool negatif = n < 0;
  // Adding 1 before the negation keeps the smallest 64-bit value from overflowing, as its opposite
  // does not fit in a signed integer.
  std::uint64_t u = negatif ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string o;
  if (u == 0) return "0s";
  if (u < 1000000000ULL) {
    std::string unite;
    int prec;
    if (u < 1000ULL) {
      o = std::to_string(u) + "ns";
      return negatif ? "-" + o : o;
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign U+00B5 in UTF-8, then "s".
      unite = "\xc2\xb5s";
    } else {
      prec = 6;
      unite = "ms";
    }
    std::uint64_t reste;
    std::string f = fraction(u, prec, reste);
    o = std::to_string(reste) + f + unite;
  } else {
    std::uint64_t reste;
    std::string f = fraction(u, 9, reste);
    // Built from the right, larger units being put in front only when something remains. 3605 s
    // gives "5s", then 60 minutes give "0m", then "1h": "1h0m5s". Hours are never turned into
    // days.
    o = std::to_string(reste % 60) + f + "s";
    reste /= 60;
    if (reste > 0) {
      o = std::to_string(reste % 60) + "m" + o;
      reste /= 60;
      if (reste > 0) o = std::to_string(reste) + "h" + o;
    }
  }
  return negatif ? "-" + o : o;
}

std::string rfc3339(std::int64_t unix) {
  if (unix == 0) return std::string(kDateZero);
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string o = b;
  long off = tm.tm_gmtoff;
  // Any zone at offset zero is written "Z", not "+00:00".
  if (off == 0) return o + "Z";
  char s = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The buffer can be reused because o already holds a copy of the date. An offset of 19800 s
  // gives "+05:30".
  std::snprintf(b, sizeof b, "%c%02ld:%02ld", s, off / 3600, (off / 60) % 60);
  return o + b;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t jours(std::int64_t a, unsigned m, unsigned j) {
  // Years are counted from March, so that the leap day falls at the end of the year and month
  // lengths follow one formula.
  a -= m <= 2;
  // Division truncates toward zero; the shift by 399 makes it round down for negative years, which
  // keeps ae within 0 to 399.
  const std::int64_t ere = (a >= 0 ? a : a - 399) / 400;
  const unsigned ae = static_cast<unsigned>(a - ere * 400);
  const unsigned ja = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + j - 1;
  const unsigned je = ae * 365 + ae / 4 - ae / 100 + ja;
  // A 400-year era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For that
  // last date, ere = 4 and je = 135080, so 584388 + 135080 - 719468 = 0.
  return ere * 146097 + static_cast<std::int64_t>(je) - 719468;
}

// Accepts digits only, without sign or space, and writes out only on success.
bool nombreFixe(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Resultat<std::int64_t> lireRfc3339(std::string_view s) {
  if (s == kDateZero) return 0;
  auto mauvais = [&] { return echec("date-heure invalide : " + q(s)); };
  int a, mo, j, h, mi, se;
  // The order matters: the length test precedes the first direct index, and 20 is the length of
  // the shortest form, ending in "Z".
  if (!nombreFixe(s, 0, 4, a) || s.size() < 20 || s[4] != '-' || !nombreFixe(s, 5, 2, mo) || s[7] != '-' ||
      !nombreFixe(s, 8, 2, j) || (s[10] != 'T' && s[10] != 't') || !nombreFixe(s, 11, 2, h) || s[13] != ':' ||
      !nombreFixe(s, 14, 2, mi) || s[16] != ':' || !nombreFixe(s, 17, 2, se))
    return mauvais();
  // A second of 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || j < 1 || j > 31 || h > 23 || mi > 59 || se > 60) return mauvais();
  std::size_t p = 19;
  // The fraction needs at least one digit, but its value is dropped.
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t d = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == d) return mauvais();
  }
  std::int64_t decalage = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!nombreFixe(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !nombreFixe(s, p + 4, 2, om))
      return mauvais();
    decalage = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return mauvais();
  }
  if (p != s.size()) return mauvais();
  std::int64_t t = jours(a, static_cast<unsigned>(mo), static_cast<unsigned>(j)) * 86400 + h * 3600 + mi * 60 + se;
  // The fields give local time, so the offset is subtracted: 22:04:05+01:00 becomes 21:04:05 UTC.
  return t - decalage;
}

std::string dateLocale(std::int64_t unix, const char* format) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[128];
  std::size_t n = std::strftime(b, sizeof b, format, &tm);
  // strftime returns 0 when the result does not fit, leaving the buffer unspecified; building from
  // n then gives an empty text.
  return std::string(b, n);
}

std::size_t largeur(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decoder(s, i);
  return n;
}

std::string aGauche(std::string_view s, std::size_t n) {
  std::string o(s);
  std::size_t l = largeur(s);
  // A text already at or over n is returned whole, never cut.
  if (l < n) o.append(n - l, ' ');
  return o;
}

std::string aDroite(std::string_view s, std::size_t n) {
  std::size_t l = largeur(s);
  std::string o;
  if (l < n) o.assign(n - l, ' ');
  o.append(s);
  return o;
}

std::string groupe(std::int64_t n, std::string_view separateur) {
  std::string chiffres = std::to_string(n);
  std::string signe;
  // The sign is set apart so it does not count as a digit; otherwise -123456 would get a separator
  // right after the minus.
  if (!chiffres.empty() && chiffres[0] == '-') {
    signe = "-";
    chiffres.erase(0, 1);
  }
  std::string o = signe;
  const std::size_t l = chiffres.size();
  for (std::size_t i = 0; i < l; ++i) {
    // A separator goes where the digits left form whole groups: for 1234567, at i = 1 (six left)
    // and i = 4 (three left).
    if (i > 0 && (l - i) % 3 == 0) o.append(separateur);
    o += chiffres[i];
  }
  return o;
}

std::string hexa(const unsigned char* octets, std::size_t n) {
  static constexpr char kChiffres[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kChiffres[octets[i] >> 4];
    s += kChiffres[octets[i] & 0xF];
  }
  return s;
}

std::string echapperRequete(std::string_view s) {
  static constexpr char kChiffres[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for bytes from 0x80 on. A literal "+" is
  // escaped as "%2B", which keeps it distinct from a space.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else if (c == ' ') {
      r += '+';
    } else {
      r += '%';
      r += kChiffres[c >> 4];
      r += kChiffres[c & 0xF];
    }
  }
  return r;
}

std::string requete(const std::map<std::string, std::string>& valeurs) {
  std::string r;
  for (const auto& [cle, valeur] : valeurs) {
    // Each pair adds at least "=", so r is empty only before the first one, even with an empty key
    // and value.
    if (!r.empty()) r += '&';
    r += echapperRequete(cle) + "=" + echapperRequete(valeur);
  }
  return r;
}

}  // namespace sorvane::texte
