// The escaping of the page's values and the template helpers of the report page.
#include "page.h"

#include <openssl/evp.h>

#include <cmath>

#include <fmt/format.h>

#include "rapport.h"
#include "texte/texte.h"

namespace sorvane::rapport {

// The latin Geist WOFF2, generated from the installed font at build time.
extern const unsigned char kPoliceGeist[];
extern const std::size_t kTaillePoliceGeist;

std::string echapper(std::string_view valeur) {
  std::string s;
  s.reserve(valeur.size());
  for (std::size_t i = 0; i < valeur.size();) {
    // The start is kept because decoder moves i past the character it reads. The default case can
    // then copy that character's original bytes unchanged, and the loop ends only because each
    // call advances i, even on invalid input.
    const std::size_t debut = i;
    const std::int32_t cp = texte::decoder(valeur, i);
    switch (cp) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&#34;"; break;
      case '\'': s += "&#39;"; break;
      case 0:
      case -1: s += "\xEF\xBF\xBD"; break;
      default: s.append(valeur.substr(debut, i - debut));
    }
  }
  return s;
}

std::string eurosNombre(double montant) {
  std::string s = cout::Euros(montant);
  const std::string fin = std::string(texte::kInsecable) + "€";
  // Both sizes are in bytes, and the suffix is cut only when it is really there, so a differently
  // formatted amount comes back whole.
  if (s.ends_with(fin)) s.resize(s.size() - fin.size());
  return s;
}

std::string majuscule(std::string_view s) {
  std::size_t i = 0;
  // After decoding, i is the byte length of the first character, which may be more than 1. Empty
  // text or an invalid first sequence is returned as it came.
  if (s.empty() || texte::decoder(s, i) < 0) return std::string(s);
  return texte::majuscules(s.substr(0, i)) + std::string(s.substr(i));
}

// Without a space, find gives npos and substr keeps the whole text, while tailleUnite then gives
// an empty string.
std::string tailleNombre(std::string_view taille) { return std::string(taille.substr(0, taille.find(' '))); }

std::string tailleUnite(std::string_view taille) {
  const auto p = taille.find(' ');
  return p == std::string_view::npos ? std::string() : std::string(taille.substr(p + 1));
}

std::string pct(double x) {
  // Rounding alone would show 0.4 as "0"; an exact 0 still prints "0".
  if (x > 0 && x < 1) return "< 1";
  return fmt::format("{:.0f}", x);
}

std::string policeEmbarquee() {
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL:
  // 10 bytes need 4 * 4 + 1 = 17. The returned length leaves out that NUL, so the resize below
  // drops it.
  std::string b64(4 * ((kTaillePoliceGeist + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), kPoliceGeist,
                                  static_cast<int>(kTaillePoliceGeist));
  b64.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "@font-face{font-family:\"Geist\";font-style:normal;font-weight:400 600;src:url(data:font/woff2;base64," +
         b64 + ") format(\"woff2\")}";
}

// The order matters, as the first reason that holds wins. The last sentence is reached by
// elimination, with no look at the amount, so call this only when no saving is shown.
std::string sansEco(const cout::Calcul& c) {
  if (c.MemeDisque) return "Même disque — aucune place libérée";
  if (!c.Connu) return "Tarif actuel non renseigné : aucune économie chiffrée";
  if (!c.Supprimable) return "Stockage déjà payé : aucune dépense supprimée";
  return "Économie inférieure à 1 € par an : non chiffrée";
}

Resultat<void> ecrirePage(const std::function<Resultat<std::string>()>& construire, const Sortie& sortie) {
  auto page = construire();
  if (!page) return echec(page.error());
  return sortie(*page);
}

}  // namespace sorvane::rapport
