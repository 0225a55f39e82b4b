// The soundness of an extract, shared by the random tests and the fuzz
// harnesses: valid UTF-8 on one line, within the limit, `Extractible` agreeing
// with the text, and a reason from the vocabulary when there is no text. The
// mailbox reader alone gives its reason "boite" together with a text.
// Internal to package extract.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "extract/lecteurs.h"
#include "model/model.h"
#include "texte/texte.h"

namespace sorvane::extract {

// Every reason code an extract without text may carry.
inline constexpr std::string_view kRaisons[] = {
    kAcces, kLectureImpossible, kDossier, kVide,      kCorrompu, kProtege, kAncien,  kFormat,           kSansTexte, kScan,
    kTropGros, kImage,          kVideo,   kSon,       kProgramme, kArchive, kBase,   kBinaire, kArchiveAnormale, kBoite,
};

// What is wrong with an extract made under `limite` (empty when it is sound).
inline std::string defautExtrait(const model::Extrait& e, int limite) {
  const std::size_t cap = static_cast<std::size_t>(limite > 0 ? limite : kLimiteParDefaut);
  if (e.Texte.size() > cap)
    return "texte de " + std::to_string(e.Texte.size()) + " octets pour une limite de " + std::to_string(cap);
  if (!texte::utf8Valide(e.Texte)) return "texte en UTF-8 invalide";
  if (e.Texte.find_first_of("\r\n\t") != std::string::npos) return "texte sur plusieurs lignes";
  if (e.Extractible != !e.Texte.empty()) return "Extractible en désaccord avec le texte";
  if (e.Extractible) {
    if (!e.Raison.empty() && e.Raison != kBoite) return "raison \"" + e.Raison + "\" pour un texte extrait";
  } else if (std::find(std::begin(kRaisons), std::end(kRaisons), e.Raison) == std::end(kRaisons)) {
    return "raison hors du vocabulaire : \"" + e.Raison + "\"";
  }
  return {};
}

// Whether two readings of the same bytes gave the same outcome.
inline bool memeExtrait(const model::Extrait& a, const model::Extrait& b) {
  return a.Texte == b.Texte && a.Extractible == b.Extractible && a.Raison == b.Raison;
}

}  // namespace sorvane::extract
