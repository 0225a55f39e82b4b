// Formatting rules shared by every message and summary of the program:
// quoted texts (%q), plain float values (%v), durations, RFC 3339 date-times,
// local dates, padding counted in code points and digit grouping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "erreur/erreur.h"

namespace sorvane::texte {

// A text between double quotes, with backslashes, double quotes, control
// characters, non-printable characters and invalid UTF-8 bytes escaped (%q).
std::string q(std::string_view s);

// A float in its shortest exact decimal form (%v): "0.8", "12", "1e+06".
std::string v(double x);
// A flag as "true" or "false" (%v of a boolean).
inline std::string v(bool b) { return b ? "true" : "false"; }

// A duration as "1h0m5s", "2m0s", "45s", "1.5s", "250ms", "0s".
std::string duree(std::chrono::nanoseconds d);

// Unix seconds as an RFC 3339 date-time in local time ("2026-12-15T21:04:05+01:00");
// 0 gives the zero date-time "0001-01-01T00:00:00Z".
std::string rfc3339(std::int64_t unix);
// Reads an RFC 3339 date-time back to Unix seconds; the zero date-time gives 0.
Resultat<std::int64_t> lireRfc3339(std::string_view s);
inline constexpr std::string_view kDateZero = "0001-01-01T00:00:00Z";

// Unix seconds in local time through strftime ("%d/%m/%Y %H:%M").
std::string dateLocale(std::int64_t unix, const char* format);

// Number of code points of a UTF-8 text (an invalid byte counts as one).
std::size_t largeur(std::string_view s);
// `s` followed (gauche) or preceded (droite) by spaces up to `n` code points.
std::string aGauche(std::string_view s, std::size_t n);
std::string aDroite(std::string_view s, std::size_t n);

// The digits of `n` grouped by threes with `separateur` ("1 234 567").
std::string groupe(std::int64_t n, std::string_view separateur);

// The no-break space U+00A0 in UTF-8.
inline constexpr std::string_view kInsecable = "\xc2\xa0";

// Decodes one code point at `i`; returns its value and advances `i`, or -1 and
// advances one byte on invalid UTF-8 (overlong forms and surrogates included).
std::int32_t decoder(std::string_view s, std::size_t& i);
// Appends the UTF-8 of a code point; a surrogate or a value above U+10FFFF gives U+FFFD.
void encoder(std::string& sortie, std::int32_t cp);
// True when the text is valid UTF-8.
bool utf8Valide(std::string_view s);

// The text lower-cased (or upper-cased) code point by code point with Unicode
// rules; an invalid byte stays as it is.
std::string minuscules(std::string_view s);
std::string majuscules(std::string_view s);

// The text without surrounding Unicode white space.
std::string_view rogner(std::string_view s);

// The ASCII white space: space, tab, CR, LF, VT and FF.
inline constexpr std::string_view kBlancsAscii = " \t\r\n\v\f";
// The text without any of the bytes `octets` at either end (ASCII white space by default).
std::string_view rognerOctets(std::string_view s, std::string_view octets = kBlancsAscii);

// ---- Paths as text, "/" alone separating

// The folder of a path: what comes before its last "/" ("/" for "/x", "." without "/").
std::string dossierDe(std::string_view chemin);
// The name of a path: what follows its last "/" (the whole path without "/").
std::string nomDe(std::string_view chemin);
// The last element of a path, trailing "/" ignored: "b" for "/a/b/", "/" for "/", "" for "".
std::string_view dernierElement(std::string_view chemin);

// The extension of a path: from the last "." of its name (what follows the
// last "/" or "\"), dot included, lower-cased; empty when the name has no dot.
std::string extensionDe(std::string_view chemin);

// The bytes in lower-case hexadecimal, two digits each.
std::string hexa(const unsigned char* octets, std::size_t n);

}  // namespace sorvane::texte
