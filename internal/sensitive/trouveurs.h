// The ten finders of the personal-data detector, the published checks that
// confirm what they find (IBAN, NIR, RIB, Luhn, SIRET) and the masks under which
// a finding is shown. Everything reads the normalised string; offsets are bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::sensitive {

// What a finder returns: a type code, a span [debut, fin) of the normalised
// string, the mask shown in place of the data and the arbitration priority.
struct candidat {
  std::string typ;
  std::size_t debut = 0;
  std::size_t fin = 0;
  std::string masque;
  int priorite = 9;
};

// A maximal run of ASCII digits.
struct suite {
  // 32 bits: a normalised text stays far below 4 GiB (512 KiB given, at most
  // three bytes written for each), and the list is as long as the text's runs.
  std::uint32_t debut = 0;
  std::uint32_t fin = 0;
};

// Builds the word tables, and the calling thread's e-mail pattern, now rather than
// at the first detection.
void preparerTables();

// The arbitration priority of a type code (9 for a type outside the table).
int priorite(std::string_view typ);
// The length of a country's IBAN, 0 for a code outside the table.
int longueurIBANAttendue(std::string_view pays);

// --- Shared functions -------------------------------------------------------

// An ASCII letter, an ASCII digit or "_".
bool motDeCaractere(char c);
// The byte just before `debut` exists and is a word character.
bool collePrecedent(std::string_view s, std::size_t debut);
// The byte at `fin` exists and is a word character.
bool colleSuivant(std::string_view s, std::size_t fin);
// Neither collePrecedent nor colleSuivant holds.
bool seul(std::string_view s, std::size_t debut, std::size_t fin);
// The string without tab, line feed, carriage return, space, "-" and ".".
std::string compacter(std::string_view s);
// The string with its ASCII letters in upper case.
std::string majuscules(std::string_view s);
// True when any of the words occurs anywhere in the text.
bool contientUnDe(std::string_view s, std::span<const std::string_view> mots);
// True when a word lies wholly inside [debut - distance, fin + distance).
bool motProche(std::string_view s, std::size_t debut, std::size_t fin,
               std::span<const std::string_view> mots, std::size_t distance);
// Offsets of every occurrence of the term that stands alone.
std::vector<std::size_t> positionsTerme(std::string_view s, std::string_view terme);
// True when the string holds an ASCII digit.
bool contientChiffre(std::string_view s);
// Offset just after the n-th byte that is not a separator, or the length.
std::size_t finApresNCaracteres(std::string_view s, std::size_t n);
// The maximal runs of ASCII digits, in order.
std::vector<suite> suitesDeChiffres(std::string_view s);

// --- Validators -------------------------------------------------------------

// ISO 13616 check (MOD 97-10) of an upper-case IBAN.
bool ibanValide(std::string_view s);
// Key of a 15-character French social security number (Corsica 2A/2B).
bool nirValide(std::string_view s);
// The value of a RIB letter (A-I 1-9, J-R 1-9, S-Z 2-9), -1 for another byte.
int lettreRIB(char c);
// Key of a 23-character French RIB.
bool ribValide(std::string_view s);
// Luhn check of a string of digits.
bool luhn(std::string_view s);
// SIRET check: the La Poste rule for "356000000...", else Luhn.
bool siretValide(std::string_view s);

// --- Masks ------------------------------------------------------------------

// Keeps `debut` and `fin` characters (each at most 4), bullets elsewhere.
std::string masquerNombre(std::string_view s, std::size_t debut, std::size_t fin);
// "FR76 •••• •••• 0189": four characters, two bullet groups, four characters.
std::string masquerIBAN(std::string_view s);
// First character, "@", last dot and top-level domain shown.
std::string masquerEmail(std::string_view s);

// --- The finders ------------------------------------------------------------

// The normalised string with what the finders look up in it: one scan finds
// the context words that occur (and where) and the starts of machine-readable
// zones; the runs of digits and the "@", found sixteen bytes at a time, give
// the other landmarks that tell where a pattern can match, so that no pattern
// has to read the whole text.
class Texte {
 public:
  explicit Texte(std::string_view s);
  Texte() = default;
  // Looks up another text, reusing the buffers.
  void lire(std::string_view texte);
  std::string_view s;
  // True when some word of the list occurs anywhere in the text.
  bool contient(int liste) const;
  // How many different words of the list occur in the text.
  int combien(int liste) const;
  // Offset of the first standalone occurrence of a list's i-th word, -1 if none.
  std::int64_t premierSeul(int liste, std::size_t i) const;

  // A maximal run of digits, separators, "+", "/", "a" and "b", with its digit count.
  struct Grappe {
    std::size_t debut, fin, chiffres;
  };
  std::vector<Grappe> grappes;          // those with at least 6 digits
  std::vector<std::size_t> debutsIBAN;  // word starts of two letters then two digits
  std::vector<std::size_t> debutsZLA;   // word starts "p<" or "id"
  std::vector<std::size_t> arobases;    // every "@"
  std::vector<suite> suites;            // every maximal run of digits (suitesDeChiffres)

 private:
  // Fills the landmarks from the runs of digits and the "@" (the zone starts
  // come with the words).
  void reperer();
  std::vector<std::int64_t> premier_;
  std::vector<std::int64_t> premierSeul_;
};

// The thirteen patterns of the finders.
enum class Motif { IBAN, NIR, Longs, SIRET, SIREN, Passeport, CNI, Sejour, RIB, ZLA, Email, Telephone, Date };
// A pattern as written (RE2 syntax).
const char* sourceMotif(Motif m);
// A match [debut, fin).
struct Correspondance {
  std::size_t debut, fin;
  bool operator==(const Correspondance&) const = default;
};
// Every match of the pattern, successive leftmost and never overlapping, each
// search starting where the previous match ended: one pass over the whole text.
std::vector<Correspondance> correspondancesCompletes(Motif m, std::string_view s);
// The same matches, searched only around the landmarks where one can lie.
std::vector<Correspondance> correspondances(Motif m, const Texte& t);

// Names of the word lists that Texte looks for.
enum Liste : int {
  MotsCarte, MotsRIB, EntetesRIB, MotsCNI, MotsSejour, MotsPasseport, MotsNaissance,
  TermesPaie, TermesSante, MotSiren, NombreDeListes
};
// The words of a list, in their own order.
std::span<const std::string_view> mots(Liste liste);

std::vector<candidat> trouverIBAN(const Texte& t);
std::vector<candidat> trouverRIB(const Texte& t);
std::vector<candidat> trouverRIBColonnes(const Texte& t);
std::vector<candidat> trouverNIR(const Texte& t);
std::vector<candidat> trouverNumerosLongs(const Texte& t);
std::vector<candidat> trouverSIRET(const Texte& t);
std::vector<candidat> trouverSIREN(const Texte& t);
std::vector<candidat> trouverIdentite(const Texte& t);
std::vector<candidat> trouverLexique(const Texte& t);
std::vector<candidat> trouverCoordonnees(const Texte& t);

}  // namespace sorvane::sensitive
