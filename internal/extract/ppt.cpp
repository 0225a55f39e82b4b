// The PowerPoint presentation reader: one walk over the record tree of the
// "PowerPoint Document" stream, in file order, gathering the text atoms of
// slides, notes, masters and hidden slides, without the sample texts of
// master placeholders.
#include "extract/ppt.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "extract/lecteurs.h"
#include "extract/ole.h"

namespace sorvane::extract {

namespace {

constexpr std::int64_t kFluxMaxPpt = 0x1000000;  // 16 MiB of records
constexpr std::size_t kEnregistrementsMax = 0x100000;
constexpr std::size_t kPileMax = 32;
constexpr std::uint32_t kJetonChiffre = 0xF3D1C4DF;

// Record types.
constexpr std::uint16_t kTextCharsAtom = 0x0FA0;
constexpr std::uint16_t kTextBytesAtom = 0x0FA8;
constexpr std::uint16_t kCryptSession10Container = 0x2F14;
constexpr std::uint16_t kSpContainer = 0xF004;

// The header of a PlaceholderAtom: version and instance 0, type 0x0BC3, 8 bytes of data.
constexpr std::array<std::uint8_t, 8> kEnteteEspaceReserve = {0x00, 0x00, 0xC3, 0x0B, 0x08, 0x00, 0x00, 0x00};

// One open container: where it ends and whether its text is left out.
struct cadre {
  std::size_t fin;
  bool masque;
};

}  // namespace

bool estMasque(std::span<const std::uint8_t> donnees, std::uint16_t type) {
  if (type != kSpContainer) return false;
  auto it = donnees.begin();
  while ((it = std::search(it, donnees.end(), kEnteteEspaceReserve.begin(), kEnteteEspaceReserve.end())) != donnees.end()) {
    const std::size_t debut = static_cast<std::size_t>(it - donnees.begin());
    if (donnees.size() - debut < 13) break;
    // Placement ids 1 to 10 are the placeholders of masters.
    const std::uint8_t id = donnees[debut + 12];
    if (id >= 1 && id <= 10) return true;
    ++it;
  }
  return false;
}

model::Extrait extrairePpt(const ole& f, int limite) {
  if (f.trouver(0, "EncryptedSummary") >= 0) return sansTexte(kProtege);
  if (auto utilisateur = f.lireNomme(0, "Current User", 64); utilisateur && utilisateur->size() >= 16 &&
                                                                  le32(*utilisateur, 12) == kJetonChiffre)
    return sansTexte(kProtege);
  const int index = f.trouver(0, "PowerPoint Document");
  if (index < 0) return sansTexte(kCorrompu);
  auto lu = f.lire(index, kFluxMaxPpt);
  if (!lu || lu->size() < 8) return sansTexte(kCorrompu);
  const std::span<const std::uint8_t> d = *lu;

  const std::size_t plafond = 6 * static_cast<std::size_t>(limite);
  std::string texte, dernier;
  std::vector<cadre> pile;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kEnregistrementsMax && d.size() - pos >= 8 && texte.size() < plafond; ++n) {
    while (!pile.empty() && pile.back().fin <= pos) pile.pop_back();
    const std::uint16_t verInst = le16(d, pos), type = le16(d, pos + 2);
    std::size_t fin = pos + 8 + std::min<std::size_t>(le32(d, pos + 4), d.size());
    fin = std::min(fin, pile.empty() ? d.size() : pile.back().fin);
    fin = std::max(std::min(fin, d.size()), pos + 8);
    if (type == kCryptSession10Container) return sansTexte(kProtege);
    const std::span<const std::uint8_t> donnees = d.subspan(pos + 8, fin - pos - 8);
    if ((verInst & 0xF) == 0xF) {
      if (pile.size() == kPileMax) {
        pos = fin;
        continue;
      }
      const bool masque = (!pile.empty() && pile.back().masque) || estMasque(donnees, type);
      pile.push_back({fin, masque});
      pos += 8;
      continue;
    }
    pos = fin;
    if (!pile.empty() && pile.back().masque) continue;
    std::string s;
    if (type == kTextCharsAtom) s = decoderUTF16(donnees, false);
    else if (type == kTextBytesAtom) s = latin1(donnees);
    else continue;
    if (sorvane::texte::rognerOctets(s) == "*" || s == dernier) continue;
    dernier = s;
    std::replace(s.begin(), s.end(), '\r', ' ');
    texte += s;
    texte += ' ';
  }
  return finir(texte, limite);
}

}  // namespace sorvane::extract
