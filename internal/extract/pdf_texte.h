// Text of a PDF: the page text read through the document model, the
// reordering of right-to-left lines stored in visual order, the raw scan of
// the file's streams with its three candidate texts, and the entry that
// chooses among them. Internal to package extract.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract/pdf.h"
#include "extract/pdf_polices.h"
#include "model/model.h"

namespace sorvane::extract {

// ---- Right-to-left lines ----

bool estDroiteGauche(char32_t c);
bool estFinaleHebreu(char32_t c);
bool estGaucheDroite(char32_t c);
// Whether the character at `i` is a joiner standing between two left-to-right characters.
bool estLiantLatin(std::u32string_view s, std::size_t i);
// Whether the text holds a right-to-left character.
bool aDuBidi(std::string_view texte);
// Whether the text's Hebrew is stored in visual order (final forms beginning words).
bool ecritALEnvers(std::string_view texte);
// The characters reversed by clusters (a mark stays after its base).
std::u32string inverser(std::u32string_view s);
// Puts each left-to-right run of a reversed line back in its order, in place.
void remettreLatin(std::u32string& s);
// One line put into logical order.
std::string retournerLigne(std::string_view ligne);
// The text with its right-to-left lines in logical order; unchanged when it needs nothing.
std::string ordreLogique(std::string_view texte);

// ---- Page text through the document model ----

inline constexpr int kProfondeurPages = 32;
inline constexpr std::size_t kContenusPage = 24;
inline constexpr int kProfondeurFormes = 6;
inline constexpr std::size_t kOperandesMax = 64;
inline constexpr std::size_t kSegmentsTexte = 200000;
inline constexpr int kPolicesMax = 64;
inline constexpr int kPagesMax = 10000;
// Content objects (operands and operators) interpreted per document, over pages and forms.
inline constexpr std::int64_t kObjetsContenuMax = 50000000;
// Content bytes interpreted per document, a form's content counting each time it is drawn.
inline constexpr std::int64_t kOctetsContenuMax = 256LL * 1024 * 1024;

// One piece of page text and the font current when it was produced (-1: none).
struct segment {
  int police = -1;
  std::string texte;
};

// The position tracker of one content interpretation. `avance` is how far
// the text shown since the last positioning moved, in text space, when the
// font gives its widths (0 otherwise), with the character and word spacing
// (`espaceCar`, `espaceMot`: Tc and Tw) that the glyphs shown add.
struct suiviLigne {
  double x = 0, y = 0;
  double corps = 0;
  bool ouvert = false;
  double avance = 0;
  double espaceCar = 0, espaceMot = 0;
};

// The glyph widths of a font (thousandths of text space) by code, or by CID
// for a composite font.
struct chassePolice {
  bool connue = false;
  bool cid = false;
  std::map<std::uint32_t, std::pair<std::uint32_t, double>> plages;  // low code to (high code, width)
  double defaut = 0;
  double largeur(std::uint32_t code) const;
};
// The widths a font dictionary gives: Widths and FirstChar, or the W and DW of its descendant.
chassePolice lireChasse(docPDF& doc, const dicoPDF& police);

// One font judged unreliable: its subtype and base font name, its codes met and found.
struct policeNonFiable {
  std::string nom;
  std::int64_t codes = 0, resolus = 0;
};

// How a structured reading ended, for the diagnostic tool: the codes its fonts
// met and found, the fonts judged unreliable, and the tests of its text.
struct bilanStructure {
  std::int64_t codes = 0, resolus = 0;
  int polices = 0, nonFiables = 0, pages = 0;
  std::vector<policeNonFiable> detailNonFiables;
  std::string texte;          // the assembled text, when the reading got that far
  const char* echec = nullptr;  // why it was refused (French), none when taken
};

// The state of one structured reading of a document.
class lecteurTexte {
 public:
  // `objets` and `octets` are the document's content budgets (tests give smaller ones).
  lecteurTexte(docPDF& doc, int max, std::int64_t objets = kObjetsContenuMax, std::int64_t octets = kOctetsContenuMax);

  void parcourirPages();
  void descendre(const valeurPDF& noeud, std::shared_ptr<const dicoPDF> ressources, int profondeur);
  void lirePage(const dicoPDF& page, const std::shared_ptr<const dicoPDF>& ressources, int profondeur);
  void interpreter(std::span<const std::uint8_t> contenu, const std::shared_ptr<const dicoPDF>& ressources,
                   int profondeur);
  void forme(const std::shared_ptr<const dicoPDF>& ressources, const std::string& nom, int profondeur);
  // The font of a resource name (an index of `polices_`), or -1.
  int policeDe(const dicoPDF* ressources, const std::string& nom);
  std::pair<std::string, bool> assembler(int max, bilanStructure* bilan = nullptr);

  const std::vector<segment>& segments() const { return segments_; }
  std::int64_t longueur() const { return longueur_; }
  int nbPolices() const { return nbPolices_; }
  int pagesLues() const { return pages_; }
  bool budgetEpuise() const { return objetsRestants_ <= 0 || octetsRestants_ <= 0; }

 private:
  void separateur(const char* s, int police);
  void montrer(const valeurPDF& v, int police, suiviLigne& l);
  void montrerChaine(const octetsPDF& o, int police, suiviLigne& l);
  void ouvrir(suiviLigne& l, int police);
  void ligneSuivante(suiviLigne& l, int police);
  void deplacer(suiviLigne& l, double tx, double ty, int police);
  void poser(suiviLigne& l, double e, double f, int police);
  bool plein() const { return longueur_ > limite_; }

  docPDF& doc_;
  std::vector<segment> segments_;
  std::map<std::string, int> cles_;             // font key to an index of polices_, -1 for none
  std::deque<std::optional<policeDoc>> polices_;
  std::deque<chassePolice> chasses_;
  std::deque<std::string> nomsPolices_;  // "Subtype BaseFont" of each font, for the diagnostic
  int nbPolices_ = 0;
  std::int64_t limite_ = 0;
  std::int64_t longueur_ = 0;
  int pages_ = 0;
  std::unordered_set<std::int64_t> noeudsVus_;  // by object number
  std::unordered_set<const void*> directsVus_;  // nodes written in their parent
  std::unordered_map<std::int64_t, std::optional<octetsPDF>> formes_;  // decoded forms by data offset
  std::int64_t objetsRestants_;
  std::int64_t octetsRestants_;
};

// The page text of a loaded document, and whether it may be kept.
std::pair<std::string, bool> texteStructure(docPDF& doc, int max, bilanStructure* bilan = nullptr);

// ---- Raw scan ----

inline constexpr std::int64_t kBalayageMax = 512LL * 1024 * 1024;
inline constexpr std::size_t kFenetre = 1 << 20;
inline constexpr std::size_t kRecouvrement = 1024;
inline constexpr std::size_t kTamponFin = 64 * 1024;
inline constexpr std::size_t kAvantDico = 2000;
inline constexpr std::size_t kAvantObjet = 4000;
inline constexpr std::size_t kFluxTexteMax = 8u << 20;
inline constexpr std::size_t kVolumeMax = 65536;
inline constexpr std::size_t kChainesMax = 65536;  // entries of `chaines`, word breaks included
inline constexpr std::size_t kTablesGlyphesMax = 8;
inline constexpr std::size_t kRefsCidGidMax = 8;
inline constexpr std::size_t kTablesCidGidMax = 2;
inline constexpr std::size_t kFluxIndexes = 4096;
inline constexpr std::size_t kPoliceFluxMax = 24u << 20;
inline constexpr std::size_t kCidGidFluxMax = 8u << 20;
inline constexpr int kEssaisGlyphes = 12;
inline constexpr std::int64_t kDecodeBalayageMax = 256LL * 1024 * 1024;

// One stream found by the raw scan.
struct plageFlux {
  std::int64_t debut = 0;
  std::int64_t fin = 0;
  bool comprime = false;
};

// What the raw scan gathers for the candidate texts.
struct recolte {
  std::string texteDirect;
  std::vector<octetsPDF> chaines;
  std::size_t volume = 0;
  std::size_t limite = 0;
  cmap carteUnicode;
  std::vector<tableGlyphes> tablesGlyphes;
  std::vector<std::vector<std::uint16_t>> tablesCidGid;
  std::set<std::int64_t> refsCidGid;
  std::unordered_map<std::int64_t, plageFlux> flux;
  std::int64_t decodeRestant = kDecodeBalayageMax;  // decoded bytes the scan may still make

  void garder(std::span<const std::uint8_t> o);
  void coupure();
  bool rassasie() const { return volume >= kVolumeMax || chaines.size() >= kChainesMax; }
  void noterFlux(std::int64_t num, std::int64_t debut, std::int64_t fin, std::string_view dico);
  void resoudreCidGid(const Source& ra);
  std::string texteParGlyphes(int max) const;
};

void balayer(const Source& ra, std::int64_t taille, recolte& r);
void lireFlux(const Source& ra, std::string_view dico, std::int64_t debut, std::int64_t fin, recolte& r);
// The decoded data and whether the filters could be undone; counts against the harvest's budget when given.
std::pair<octetsPDF, bool> deflitrer(std::span<const std::uint8_t> donnees, std::string_view dico,
                                     recolte* r = nullptr);
std::vector<std::string> filtres(std::string_view dico);
bool fluxDeTexte(std::string_view dico);
void texteContenu(std::span<const std::uint8_t> contenu, std::string& local, recolte& r);
std::size_t lireA(const Source& ra, std::span<std::uint8_t> tampon, std::int64_t offset, std::int64_t taille);
std::optional<octetsPDF> lireIntervalle(const Source& ra, std::int64_t debut, std::int64_t fin, std::size_t cap);
int sautEOL(const Source& ra, std::int64_t offset, std::int64_t taille);
std::int64_t chercherEndstream(const Source& ra, std::vector<std::uint8_t>& tampon, std::int64_t offset,
                               std::int64_t taille);
std::string_view dictionnaireAvant(std::span<const std::uint8_t> fenetre, std::size_t position);
bool policeEmbarquee(std::string_view dico);
void lirePoliceFlux(const Source& ra, std::string_view dico, std::int64_t debut, std::int64_t fin, recolte& r);
void repererCidGid(std::span<const std::uint8_t> fenetre, recolte& r);
std::optional<std::int64_t> reference(std::span<const std::uint8_t> b, std::size_t position);
std::optional<std::int64_t> numeroObjetAvant(std::span<const std::uint8_t> fenetre, std::size_t position);
std::pair<std::string, double> decoderGlyphes(const std::vector<octetsPDF>& chaines, const tableGlyphes& table,
                                              const std::vector<std::uint16_t>* cidGid, int max);

// ---- Entry ----

inline constexpr std::size_t kTestChiffre = 64 * 1024;
inline constexpr std::size_t kPorteeChiffre = 24;

// Whether the file declares encryption in its first or last 64 KiB.
bool chiffrePDF(const Source& ra, std::int64_t taille);

// The road a PDF reading took and what each candidate text gave, for the
// diagnostic tool. Texts are the candidates as judged (normalised, capped).
struct routePDF {
  bool chiffre = false;
  bool modele = false;  // the document model loaded
  bilanStructure structure;
  bool balayage = false;
  std::string direct, carte, glyphes;
  double ratioCarte = 0;
  bool directBon = false, carteBonne = false, glyphesTentes = false;
  const char* prise = "";  // "structure", "direct", "carte", "glyphes", or "" for none
};
// `extrairePDF` telling its road in `route`.
model::Extrait extrairePDFSuivi(const Source& ra, std::int64_t taille, int max, routePDF* route);

}  // namespace sorvane::extract
