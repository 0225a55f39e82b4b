// What the document readers of the package share: the reason codes, the
// file categories, the text decoders, the final normalisation `nettoyer`
// (the only place where the byte cap of an extract applies) and the
// signature of every reader the dispatch calls. Internal to package extract.
#pragma once

#include "texte/texte.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "erreur/erreur.h"
#include "extract/source.h"
#include "model/model.h"

namespace sorvane::extract {

// Reason codes of an extract without text.
inline constexpr std::string_view kAcces = "acces";
inline constexpr std::string_view kLectureImpossible = "lecture_impossible";
inline constexpr std::string_view kDossier = "dossier";
inline constexpr std::string_view kVide = "vide";
inline constexpr std::string_view kCorrompu = "corrompu";
inline constexpr std::string_view kProtege = "protege";
inline constexpr std::string_view kAncien = "ancien";
inline constexpr std::string_view kFormat = "format";
inline constexpr std::string_view kSansTexte = "sans_texte";
inline constexpr std::string_view kScan = "scan";
inline constexpr std::string_view kTropGros = "trop_gros";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kSon = "son";
inline constexpr std::string_view kProgramme = "programme";
inline constexpr std::string_view kArchive = "archive";
inline constexpr std::string_view kBase = "base";
inline constexpr std::string_view kBinaire = "binaire";
inline constexpr std::string_view kArchiveAnormale = "archive_anormale";
inline constexpr std::string_view kBoite = "boite";

// Bytes seen as characters, and characters seen as bytes.
inline std::string_view vue(std::span<const std::uint8_t> o) {
  return {reinterpret_cast<const char*>(o.data()), o.size()};
}
inline std::span<const std::uint8_t> octetsDe(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The limit used when a caller gives 0 or less.
inline constexpr int kLimiteParDefaut = 4000;

// An extract without text, for a reason code.
model::Extrait sansTexte(std::string_view raison);
// The extract of raw text: `nettoyer` with the limit, then the text, or
// "sans_texte" when nothing is left.
model::Extrait finir(std::string_view brut, int limite);

// ---- Normalisation and text decoding ----

// One line of text: invalid UTF-8, white space and control characters folded
// into single spaces, U+FEFF and U+FFFD dropped, ligatures expanded, no space
// at either end, at most `limite` bytes, never a cut character.
std::string nettoyer(std::string_view texte, int limite);

// Text bytes of unknown encoding (UTF-8 with or without byte order mark,
// UTF-16 with a byte order mark or by its NUL bytes, else Windows-1252) as UTF-8.
// A head cut from a file may end inside a character, which is dropped before
// the UTF-8 test; a value read `entier` (whole) is tested on all its bytes.
std::string decoderTexte(std::span<const std::uint8_t> octets, bool entier = false);
// UTF-16 in the given byte order as UTF-8; pairs joined, a lone surrogate is U+FFFD.
std::string decoderUTF16(std::span<const std::uint8_t> octets, bool grosBoutien);
// Windows-1252 as UTF-8; the five undefined bytes give U+FFFD.
std::string decoderWin1252(std::span<const std::uint8_t> octets);
// The character of one Windows-1252 byte.
char32_t runeWin1252(std::uint8_t octet);
// Bytes as UTF-8, each the Latin-1 character of the same value.
std::string latin1(std::span<const std::uint8_t> octets);
// The same bytes without a character cut at their end (at most four bytes dropped).
std::span<const std::uint8_t> rognerRunePartielle(std::span<const std::uint8_t> octets);

// Whether a head looks like text: no NUL byte and at least 90 % printable bytes.
bool semblerTexte(std::span<const std::uint8_t> tete);
// Whether a head looks like an HTML or XML document.
bool sembleHTML(std::span<const std::uint8_t> tete);

// The text of HTML: scripts, styles and comments removed, tags become spaces,
// the entities of the fixed table replaced.
std::string retirerBalises(std::string_view html);
// The text without its sections from `ouverture` to `fermeture` (ASCII case ignored).
std::string retirerSection(std::string_view texte, std::string_view ouverture, std::string_view fermeture);
// The text of an RTF document (at most 1048576 characters).
std::string retirerRTF(std::span<const std::uint8_t> rtf);

// ---- Categories ----

using texte::minuscules;

// File categories by extension.
enum categorieFichier : int {
  catInconnue = 0,
  catTexte = 1,
  catOOXML = 2,
  catPDF = 3,
  catOffice97 = 4,
  catImage = 5,
  catVideo = 6,
  catSon = 7,
  catProgramme = 8,
  catArchive = 9,
  catBase = 10,
  catODF = 11,
};
// The category of a lower-case extension; catInconnue when it is not in the table.
categorieFichier categorie(std::string_view ext);

// ---- Readers (each returns an extract, never an error; a fault may throw Defaut) ----

// Plain text, HTML, XML and RTF, read by `ext` (".rtf", ".html", ".txt" or the file's own).
model::Extrait extraireTexte(const Source& ra, std::int64_t taille, std::string_view ext, int limite);
// An OOXML package, read by `ext` (".docx", ".xlsx", ".pptx" and their macro forms).
model::Extrait extraireOOXML(const Source& ra, std::int64_t taille, std::string_view ext, int limite);
// An OpenDocument package.
model::Extrait extraireODF(const Source& ra, std::int64_t taille, int limite);
// A PDF document.
model::Extrait extrairePDF(const Source& ra, std::int64_t taille, int limite);
// An Outlook mailbox.
model::Extrait extrairePST(const Source& ra, std::int64_t taille, int limite);
// A compound file, handed to the reader its root streams call for.
model::Extrait extraireOLE(const Source& ra, std::int64_t taille, int limite);

// The open compound file (defined with the container reader).
class ole;
// Opens a compound file; fails with "conteneur OLE2 illisible".
Resultat<ole> ouvrirOLE(const Source& ra, std::int64_t taille);
// Readers of the documents a compound file holds.
model::Extrait extraireDoc(const ole& f, int limite);
model::Extrait extraireXls(const ole& f, int limite);
model::Extrait extrairePpt(const ole& f, int limite);
model::Extrait extraireMsg(const ole& f, int limite);

// Calls a reader slot; an empty slot is a reader not built in yet, which
// answers "format".
template <class Fonction, class... Args>
model::Extrait appeler(Fonction f, Args&&... args) {
  if (!f) return sansTexte(kFormat);
  return f(std::forward<Args>(args)...);
}

// The slots of the readers of the documents a compound file holds.
template <class Conteneur>
struct LecteursOLE {
  using Lecteur = model::Extrait (*)(const Conteneur&, int);
  Lecteur doc = nullptr;  // extraireDoc
  Lecteur xls = nullptr;  // extraireXls
  Lecteur ppt = nullptr;  // extrairePpt
  Lecteur msg = nullptr;  // extraireMsg
};

// The reader that the streams under a compound file's root call for: any
// container with `trouver(parent, nom)` (index, or -1 when absent).
template <class Conteneur>
model::Extrait routerOLE(const Conteneur& f, int limite, const LecteursOLE<Conteneur>& l) {
  auto present = [&](std::string_view nom) { return f.trouver(0, nom) >= 0; };
  if (present("EncryptedPackage") || present("EncryptionInfo")) return sansTexte(kProtege);
  if (present("WordDocument")) return appeler(l.doc, f, limite);
  if (present("Workbook") || present("Book")) return appeler(l.xls, f, limite);
  if (present("PowerPoint Document")) return appeler(l.ppt, f, limite);
  if (present("__properties_version1.0")) return appeler(l.msg, f, limite);
  return sansTexte(kFormat);
}

// Opens a compound file with `ouvrir` and routes it; "corrompu" when it cannot be opened.
template <class Conteneur>
model::Extrait ouvrirEtRouterOLE(const Source& ra, std::int64_t taille, int limite,
                                 Resultat<Conteneur> (*ouvrir)(const Source&, std::int64_t),
                                 const LecteursOLE<Conteneur>& l) {
  auto f = ouvrir(ra, taille);
  if (!f) return sansTexte(kCorrompu);
  return routerOLE(*f, limite, l);
}

// The readers the dispatch reaches through a slot: an empty slot is a reader
// not built in yet, and its branch answers "format". Plugging a reader in is
// one line in `branchements()` (aiguillage.cpp), for example
//   b.pdf = &extrairePDF;
//   b.compose = [](const Source& ra, std::int64_t t, int l) {
//     return ouvrirEtRouterOLE<ole>(ra, t, l, &ouvrirOLE, branchements().documents);
//   };
//   b.documents.doc = &extraireDoc;
struct Branchements {
  using Lecteur = model::Extrait (*)(const Source&, std::int64_t, int);
  using LecteurExt = model::Extrait (*)(const Source&, std::int64_t, std::string_view, int);
  Lecteur pdf = nullptr;         // extrairePDF
  Lecteur pst = nullptr;         // extrairePST
  LecteurExt ooxml = nullptr;    // extraireOOXML
  Lecteur odf = nullptr;         // extraireODF
  Lecteur compose = nullptr;     // ouvrirEtRouterOLE<ole> with ouvrirOLE and `documents`
  LecteursOLE<ole> documents;    // the readers behind a compound file
};
// The slots in use, fixed at build time.
const Branchements& branchements();

// The dispatch under its crash net: any fault of a reader gives "corrompu".
model::Extrait sousFilet(const Source& ra, std::int64_t taille, std::string_view ext,
                         std::span<const std::uint8_t> tete, int limite);
// Chooses the reader by the head's signature and the extension's category.
model::Extrait aiguiller(const Source& ra, std::int64_t taille, std::string_view ext,
                         std::span<const std::uint8_t> tete, int limite);
// The same choice over the given reader slots.
model::Extrait aiguiller(const Branchements& b, const Source& ra, std::int64_t taille, std::string_view ext,
                         std::span<const std::uint8_t> tete, int limite);

}  // namespace sorvane::extract
