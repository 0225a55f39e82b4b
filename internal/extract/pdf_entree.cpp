// The PDF reader the dispatch calls: encryption first, then the page text
// through the document model, else the best candidate of the raw scan.
#include <algorithm>

#include "extract/lecteurs.h"
#include "extract/pdf_texte.h"

namespace sorvane::extract {

namespace {

bool blanc(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Whether one piece shows an "/Encrypt" followed by a reference or a dictionary.
bool montreChiffrement(std::span<const std::uint8_t> b) {
  constexpr std::string_view kCle = "/Encrypt";
  const std::string_view v = vue(b);
  // A failed match does not end the search: "/EncryptMetadata" stops at its "M", and a real
  // "/Encrypt 9 0 R" further on is still found.
  for (std::size_t p = v.find(kCle); p != std::string_view::npos; p = v.find(kCle, p + 1)) {
    const std::size_t debut = p + kCle.size();
    for (std::size_t k = debut; k < b.size() && k - debut < kPorteeChiffre; ++k) {
      if (blanc(b[k])) continue;
      if ((b[k] >= '0' && b[k] <= '9') || b[k] == '<') return true;
      break;
    }
  }
  return false;
}

}  // namespace

// Looks only at the first and last kTestChiffre bytes; a key in the middle of a longer file is not
// seen here.
bool chiffrePDF(const Source& ra, std::int64_t taille) {
  std::vector<std::uint8_t> tampon(kTestChiffre);
  const auto morceau = [&](std::int64_t debut) {
    // The buffer serves both reads, so only the n bytes just read may be searched.
    const std::size_t n = lireA(ra, tampon, debut, taille);
    return montreChiffrement(std::span<const std::uint8_t>(tampon).first(n));
  };
  if (morceau(0)) return true;
  const auto t = static_cast<std::int64_t>(kTestChiffre);
  return taille > t && morceau(taille - t);
}

model::Extrait extrairePDFSuivi(const Source& ra, std::int64_t taille, int max, routePDF* route) {
  if (max <= 0) max = kLimiteParDefaut;
  routePDF sansSuivi;
  // Without a route the notes go to a local, so they can be written unconditionally; only the
  // copies of candidate texts are guarded by route.
  routePDF& suivi = route ? *route : sansSuivi;
  auto lisibleAvec = [](std::string t) {
    model::Extrait e;
    e.Texte = std::move(t);
    e.Extractible = true;
    return e;
  };
  if (chiffrePDF(ra, taille)) {
    suivi.chiffre = true;
    return sansTexte(kProtege);
  }
  if (auto doc = ouvrirPDF(ra, taille)) {
    suivi.modele = true;
    // Asked again because chiffrePDF can miss a key lying between the two ends.
    if (doc->chiffre()) {
      suivi.chiffre = true;
      return sansTexte(kProtege);
    }
    auto [t, ok] = texteStructure(*doc, max, route ? &suivi.structure : nullptr);
    // A refused structured text is dropped and the raw scan starts afresh.
    if (ok) {
      suivi.prise = "structure";
      return lisibleAvec(std::move(t));
    }
  }

  suivi.balayage = true;
  recolte r;
  // max is no longer negative here, so the cast cannot wrap; 4000 gives 24000.
  r.limite = 6 * static_cast<std::size_t>(max);
  balayer(ra, taille, r);
  std::string direct = nettoyer(r.texteDirect, max);
  const bool directBon = lisible(direct, 12) && plausible(direct);
  auto [brut, ratio] = r.carteUnicode.decoder(r.chaines);
  std::string carte = nettoyer(brut, max);
  const bool carteBonne = recevable(carte, ratio);
  // These copies must come before the moves below, which empty direct and carte.
  if (route) {
    suivi.direct = direct;
    suivi.directBon = directBon;
    suivi.carte = carte;
    suivi.ratioCarte = ratio;
    suivi.carteBonne = carteBonne;
  }
  std::string choisi;
  // When both candidates are acceptable the longer in bytes wins, and the direct one wins a tie.
  if (directBon && (!carteBonne || direct.size() >= carte.size())) {
    choisi = std::move(direct);
    suivi.prise = "direct";
  } else if (carteBonne) {
    choisi = std::move(carte);
    suivi.prise = "carte";
  }
  // The glyph text is tried when nothing was kept or the kept text is not plausible, and replaces
  // it only if strictly longer.
  if (choisi.empty() || !plausible(choisi)) {
    suivi.glyphesTentes = true;
    r.resoudreCidGid(ra);
    std::string g = r.texteParGlyphes(max);
    if (route) suivi.glyphes = g;
    if (g.size() > choisi.size()) {
      choisi = std::move(g);
      suivi.prise = "glyphes";
    }
  }
  // Reading order is restored last, on the chosen text only, so the candidates are judged in their
  // stored order.
  if (!choisi.empty()) return lisibleAvec(ordreLogique(choisi));
  // No candidate survived: the route names none, and the reason depends on whether the file
  // exceeds kBalayageMax.
  suivi.prise = "";
  return sansTexte(taille <= kBalayageMax ? kScan : kTropGros);
}

model::Extrait extrairePDF(const Source& ra, std::int64_t taille, int max) {
  return extrairePDFSuivi(ra, taille, max, nullptr);
}

}  // namespace sorvane::extract
