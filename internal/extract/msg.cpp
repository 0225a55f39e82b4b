// The Outlook message reader: subject, sender, recipients, their addresses,
// the body (plain text, else compressed RTF, else HTML) and the attachment
// names of a message file, as one labelled text. Rights-protected and
// encrypted messages are recognised by their class and not read.
#include "extract/msg.h"

#include <array>
#include <cstdio>

#include "extract/doc.h"
#include "extract/lecteurs.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

constexpr std::size_t kMio = 1048576;
constexpr std::size_t kMaxAdresses = 64;
constexpr std::size_t kMaxPieces = 64;
constexpr std::uint32_t kTagPageMessage = 0x3FFD0003;
constexpr std::uint32_t kTagPageInternet = 0x3FDE0003;
constexpr std::uint32_t kMELA = 0x414C454D;
constexpr std::uint32_t kLZFu = 0x75465A4C;

// The string that every LZFu dictionary starts with.
constexpr std::string_view kDictionnaireInitial =
    R"({\rtf1\ansi\mac\deff0\deftab720{\fonttbl;}{\f0\fnil \froman \fswiss \fmodern \fscript \fdecor )"
    R"(MS Sans SerifSymbolArialTimes New RomanCourier{\colortbl\red0\green0\blue0)"
    "\r\n"
    R"(\par \pard\plain\f0\fs20\b\i\u\tab\tx)";
static_assert(kDictionnaireInitial.size() == 207);

// The name of a property stream: "__substg1.0_", the identifier and the type in upper-case hexadecimal.
std::string nomFlux(std::uint16_t identifiant, std::uint16_t type) {
  std::array<char, 24> n{};
  std::snprintf(n.data(), n.size(), "__substg1.0_%04X%04X", identifiant, type);
  return n.data();
}

// A storage of the root whose name, in lower case, begins with `prefixe`.
bool stockageNomme(const ole& f, int index, std::string_view prefixe) {
  const entreeOLE& e = f.dir()[static_cast<std::size_t>(index)];
  return e.typ == 1 && minuscules(e.nom).starts_with(prefixe);
}

// An address worth showing: an at sign, and not an Exchange distinguished name.
bool adresseInternet(std::string_view a) { return a.find('@') != std::string_view::npos && !a.starts_with("/"); }

// Whether `a` is, case aside, one of the whole words of the sender text (its
// address, or its name when that is an address): a mere piece of it
// (an@x.fr inside jean@x.fr) is another address.
bool adresseDeLExpediteur(std::string_view expediteur, std::string_view a) {
  constexpr std::string_view kBornes = " \t<>,;:\"'()[]";
  const std::string cherchee = minuscules(a);
  std::size_t i = 0;
  while (i < expediteur.size()) {
    const std::size_t debut = expediteur.find_first_not_of(kBornes, i);
    if (debut == std::string_view::npos) break;
    std::size_t fin = expediteur.find_first_of(kBornes, debut);
    if (fin == std::string_view::npos) fin = expediteur.size();
    if (fin - debut == cherchee.size() && minuscules(expediteur.substr(debut, fin - debut)) == cherchee) return true;
    i = fin;
  }
  return false;
}

// The UTF-16 units of UTF-8 text, as the plausibility test of one-byte text counts them.
std::vector<std::uint16_t> unites(std::string_view s) {
  std::vector<std::uint16_t> u;
  u.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t c = texte::decoder(s, i);
    if (c < 0) {
      u.push_back(0xFFFD);
    } else if (c >= 0x10000) {
      u.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      u.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      u.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return u;
}

// The texts joined with ", ".
std::string joindre(const std::vector<std::string>& l) {
  std::string s;
  for (const auto& x : l) {
    if (!s.empty()) s += ", ";
    s += x;
  }
  return s;
}

}  // namespace

std::string chaineMAPI16(std::span<const std::uint8_t> octets) {
  std::size_t n = 0;
  while (n + 1 < octets.size() && (octets[n] != 0 || octets[n + 1] != 0)) n += 2;
  return decoderUTF16(octets.first(n), false);
}

void ajouterEtiquette(std::string& texte, std::string_view etiquette, std::string_view valeur, std::size_t plafond) {
  valeur = texte::rogner(valeur);
  if (valeur.empty() || texte.size() >= plafond) return;
  texte += etiquette;
  texte += valeur;
  texte += " \n";
}

TexteDecode proprieteMsg(const ole& f, int stockage, std::uint16_t identifiant, std::size_t limite,
                         const Decodeur8& decodeur) {
  const auto limiteOctets = static_cast<std::int64_t>(limite);
  const auto large = f.lirePartiel(f.trouver(stockage, nomFlux(identifiant, 0x001F)), 2 * limiteOctets);
  if (large.size() > 1) return {chaineMAPI16(large), true};
  const int index = f.trouver(stockage, nomFlux(identifiant, 0x001E));
  const auto etroit = f.lirePartiel(index, limiteOctets);
  if (etroit.empty()) return {};
  // A value ends at its first NUL byte or at the end of its stream; one cut
  // by its limit or by a broken chain may end inside a character.
  const bool entier = f.dir()[static_cast<std::size_t>(index)].taille == etroit.size() ||
                      std::find(etroit.begin(), etroit.end(), 0) != etroit.end();
  return chaineMAPI8(std::span<const std::uint8_t>(etroit),
                     [&](std::span<const std::uint8_t> o) { return decodeur(o, entier); });
}

PagesDeCode pagesDeCodeMsg(const ole& f) {
  PagesDeCode p;
  const auto b = f.lirePartiel(f.trouver(0, "__properties_version1.0"), 65536);
  const std::span<const std::uint8_t> o(b);
  for (std::size_t k = 32; k + 16 <= o.size(); k += 16) {
    const std::uint32_t tag = le32(o, k);
    if (tag == kTagPageMessage) p.message = le32(o, k + 8);
    if (tag == kTagPageInternet) p.internet = le32(o, k + 8);
  }
  return p;
}

TexteDecode decoder8Msg(std::span<const std::uint8_t> octets, std::uint32_t page, bool entier) {
  switch (page) {
    case 1252: case 20127: case 28591: case 28605:
      return {decoderTexte(octets, entier), true};
    case 65001:
      if (texte::utf8Valide(vue(octets))) return {std::string(vue(octets)), true};
      [[fallthrough]];
    case 0: {
      std::string t = decoderTexte(octets, entier);
      if (plausibleWin1252(unites(t))) return {std::move(t), true};
      return {{}, false};
    }
    default:
      if (std::all_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b < 0x80; }))
        return {std::string(vue(octets)), true};
      return {{}, false};
  }
}

std::optional<std::vector<std::uint8_t>> decompresserRTF(std::span<const std::uint8_t> octets, std::size_t limite) {
  if (octets.size() < 16) return std::nullopt;
  const std::uint32_t tailleCompressee = le32(octets, 0), tailleBrute = le32(octets, 4), type = le32(octets, 8);
  auto donnees = octets.subspan(16);
  if (tailleCompressee >= 12 && donnees.size() > tailleCompressee - 12) donnees = donnees.first(tailleCompressee - 12);
  limite = std::min<std::size_t>(limite, tailleBrute);
  if (type == kMELA) {
    const auto n = std::min(donnees.size(), limite);
    return std::vector<std::uint8_t>(donnees.begin(), donnees.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (type != kLZFu) return std::nullopt;

  std::array<std::uint8_t, 4096> dico{};
  std::copy(kDictionnaireInitial.begin(), kDictionnaireInitial.end(), dico.begin());
  std::size_t ecriture = kDictionnaireInitial.size();
  std::vector<std::uint8_t> sortie;
  // Eight references of 17 bytes per control byte: at most eight times the input comes out.
  sortie.reserve(std::min(limite, 8 * donnees.size()));
  auto ecrire = [&](std::uint8_t c) {
    sortie.push_back(c);
    dico[ecriture] = c;
    ecriture = (ecriture + 1) % dico.size();
  };
  std::size_t i = 0;
  while (i < donnees.size() && sortie.size() < limite) {
    const std::uint8_t controle = donnees[i++];
    for (int bit = 0; bit < 8 && i < donnees.size() && sortie.size() < limite; ++bit) {
      if (((controle >> bit) & 1) == 0) {
        ecrire(donnees[i++]);
        continue;
      }
      if (i + 1 >= donnees.size()) {
        if (sortie.empty()) return std::nullopt;
        return sortie;
      }
      const std::size_t reference = (std::size_t{donnees[i]} << 8) | donnees[i + 1];
      i += 2;
      const std::size_t decalage = reference >> 4, longueur = (reference & 0xF) + 2;
      // A reference to the write position marks the end of the data.
      if (decalage == ecriture) return sortie;
      for (std::size_t k = 0; k < longueur && sortie.size() < limite; ++k) ecrire(dico[(decalage + k) % dico.size()]);
    }
  }
  return sortie;
}

model::Extrait extraireMsg(const ole& f, int limite) {
  const Decodeur8 brut = [](std::span<const std::uint8_t> o, bool entier) {
    return TexteDecode{decoderTexte(o, entier), true};
  };
  const std::string classe = texte::majuscules(proprieteMsg(f, 0, 0x001A, 256, brut).texte);
  if ((classe.starts_with("IPM.NOTE.SMIME") && classe.find("MULTIPARTSIGNED") == std::string::npos) ||
      classe.find("RPMSG") != std::string::npos)
    return sansTexte(kProtege);

  const PagesDeCode pages = pagesDeCodeMsg(f);
  const std::uint32_t pageTexte = pages.message != 0 || pages.internet == 65001 ? pages.message : pages.internet;
  const std::uint32_t pageHTML = pages.internet != 0 ? pages.internet : pages.message;
  const Decodeur8 huitBits = [pageTexte](std::span<const std::uint8_t> o, bool entier) {
    return decoder8Msg(o, pageTexte, entier);
  };
  bool indecodable = false;
  auto lire = [&](int stockage, std::uint16_t identifiant, std::size_t lim) {
    TexteDecode r = proprieteMsg(f, stockage, identifiant, lim, huitBits);
    if (!r.decode) indecodable = true;
    return std::move(r.texte);
  };

  std::string t;
  const std::size_t plafond = 6 * static_cast<std::size_t>(std::max(limite, 0));
  auto ajouter = [&](std::string_view etiquette, std::string_view valeur) {
    ajouterEtiquette(t, etiquette, valeur, plafond);
  };
  ajouter(kEtiquetteObjet, lire(0, 0x0037, 4096));

  const std::string nom = lire(0, 0x0C1A, 1024);
  std::string adresse = lire(0, 0x5D01, 1024);
  if (adresse.empty()) adresse = lire(0, 0x0C1F, 1024);
  const std::string expediteur =
      adresseInternet(adresse) && nom.find(adresse) == std::string::npos ? nom + " <" + adresse + ">" : nom;
  ajouter(kEtiquetteDe, expediteur);
  ajouter(kEtiquetteA, lire(0, 0x0E04, 8192));
  ajouter(kEtiquetteCc, lire(0, 0x0E03, 8192));

  std::vector<std::string> adresses, pieces;
  for (int e : f.enfants(0)) {
    if (stockageNomme(f, e, "__recip_version1.0_")) {
      if (adresses.size() >= kMaxAdresses) continue;
      std::string a = lire(e, 0x39FE, 1024);
      if (a.empty()) a = lire(e, 0x3003, 1024);
      // The sender's own address is already shown.
      if (adresseInternet(a) && !adresseDeLExpediteur(expediteur, a)) adresses.push_back(std::move(a));
    } else if (stockageNomme(f, e, "__attach_version1.0_") && pieces.size() < kMaxPieces) {
      std::string n = lire(e, 0x3707, 1024);
      if (n.empty()) n = lire(e, 0x3704, 1024);
      if (n.empty()) n = lire(e, 0x3001, 1024);
      if (!n.empty()) pieces.push_back(std::move(n));
    }
  }
  ajouter(kEtiquetteAdresses, joindre(adresses));

  std::string corps = lire(0, 0x1000, kMio);
  if (texte::rogner(corps).empty()) {
    const auto rtf = f.lirePartiel(f.trouver(0, "__substg1.0_10090102"), kMio);
    if (!rtf.empty()) {
      if (auto d = decompresserRTF(rtf, kMio)) corps = retirerRTF(*d);
    }
  }
  if (texte::rogner(corps).empty()) {
    const auto html = f.lirePartiel(f.trouver(0, "__substg1.0_10130102"), kMio);
    if (!html.empty()) {
      TexteDecode h = decoder8Msg(html, pageHTML, html.size() < kMio);
      if (h.decode) corps = retirerBalises(h.texte);
      else indecodable = true;
    } else if (std::string h = lire(0, 0x1013, kMio); !h.empty()) {
      corps = retirerBalises(h);
    }
  }
  ajouter("", corps);
  if (!pieces.empty()) ajouter(kEtiquettePieces, joindre(pieces));

  model::Extrait r = finir(t, limite);
  if (r.Raison == kSansTexte && indecodable) return sansTexte(kFormat);
  return r;
}

}  // namespace sorvane::extract
