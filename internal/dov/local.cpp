// The local classifier: media and application data by extension, every other
// file by French keywords in its name, folder and extract.
#include <array>
#include <set>

#include "dov/dov.h"
#include "texte/texte.h"

namespace sorvane::dov {

namespace {

// The words are searched as substrings of text that went through sansAccent, so they must be
// written in lower case without accents.
struct MotsCles {
  std::string_view nature;
  std::vector<std::string_view> mots;
};

// On equal scores the earlier entry wins: "bilan annuel" scores for comptabilite through "bilan"
// and for rapport, and comptabilite is kept. "paie" is listed only with a neighbour, so "paiement"
// alone matches none of its forms. "brouillon" has no words, so the local classifier does not
// return it.
const std::vector<MotsCles>& motsCles() {
  static const std::vector<MotsCles> t = {
      {"comptabilite", {"bilan", "grand livre", "balance", "liasse", "compte de resultat", "ecriture", "fec", "tva",
                        "amortissement"}},
      {"facture", {"facture", "avoir", "echeance", "montant ht", "montant ttc", "relance", "reglement"}},
      {"contrat", {"contrat", "avenant", "convention", "bail", "signataire", "clause", "resiliation", "engagement"}},
      {"paie", {"bulletin", "salaire", "net a payer", "cotisation", "urssaf", "conge", "anciennete", "paie ", "paie.",
                "paie_", "paie-", "de paie", "paies"}},
      {"juridique", {"statuts", "assemblee generale", "proces verbal", "greffe", "kbis", "mandataire", "contentieux",
                     "mecenat"}},
      {"commercial", {"devis", "proposition", "offre", "tarif", "remise", "prospect", "appel d'offres"}},
      {"technique", {"schema", "procedure", "installation", "configuration", "maintenance", "plan",
                     "cahier des charges"}},
      {"correspondance", {"courrier", "objet :", "cordialement", "veuillez agreer", "de :", "a :"}},
      {"rapport", {"rapport", "compte rendu", "synthese", "bilan annuel", "indicateur", "analyse"}},
  };
  return t;
}

using Ensemble = std::set<std::string, std::less<>>;

// Extensions are looked up with their leading dot and in lower case.
const Ensemble& extensionsMedia() {
  static const Ensemble e = {".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff", ".bmp", ".cr2", ".nef", ".raw",
                             ".heic", ".svg", ".mp4", ".mov", ".avi", ".mkv", ".wmv", ".mp3", ".wav"};
  return e;
}

const Ensemble& extensionsDonnees() {
  static const Ensemble e = {".mdb", ".accdb", ".db", ".sqlite", ".dbf", ".ldb",
                             ".bak", ".dat", ".idx", ".log", ".dll", ".exe"};
  return e;
}

// Signs that an image or a data file is really a scanned document; NatureSansTexte declines when
// it finds one. These are fragments: "numeris" covers "numerise" and "numerisation".
const std::vector<std::string_view>& motsDocument() {
  static const std::vector<std::string_view> m = {
      "scan",  "numeris",     "document", "doc ",   "piece",  "justificatif", "attestation", "certificat", "carte",
      "identite", "passeport", "cni",     "permis", "titre",  "sejour",       "rib",         "releve",     "fiche",
      "formulaire", "lettre",  "signe",   "signature", "ordonnance", "avis",  "declaration", "recu",       "ticket",
      "quittance", "acte",     "diplome", "bordereau", "cheque", "bon de"};
  return m;
}

bool contient(std::string_view texte, std::string_view mot) { return texte.find(mot) != std::string_view::npos; }

model::ReponseQualification reponse(std::string etiquette, double certitude) {
  // The last field is the token count, 0 because no service is called.
  return {std::move(etiquette), certitude, "local", 0};
}

}  // namespace

// Scoring walks motsCles() and not this list, so both must keep the same order for this one to
// tell how ties are settled.
const std::vector<std::string>& Natures() {
  static const std::vector<std::string> n = {"comptabilite", "facture",   "contrat", "paie",  "juridique",
                                             "commercial",   "technique", "correspondance", "rapport", "media",
                                             "donnees_applicatives", "brouillon", "autre"};
  return n;
}

std::string sansAccent(std::string_view s) {
  // Lowered first, because the switch below lists lower-case letters only.
  const std::string bas = texte::minuscules(s);
  std::string o;
  o.reserve(bas.size());
  std::size_t i = 0;
  while (i < bas.size()) {
    const std::size_t debut = i;
    const std::int32_t cp = texte::decoder(bas, i);
    char remplace = 0;
    switch (cp) {
      case U'é': case U'è': case U'ê': case U'ë': remplace = 'e'; break;
      case U'à': case U'â': remplace = 'a'; break;
      case U'î': case U'ï': remplace = 'i'; break;
      case U'ô': case U'ö': remplace = 'o'; break;
      case U'û': case U'ù': case U'ü': remplace = 'u'; break;
      case U'ç': remplace = 'c'; break;
      default: break;
    }
    // Other characters are copied as their original bytes, from `debut` to where the decoder
    // stopped. A letter followed by a combining accent keeps that accent.
    if (remplace) o.push_back(remplace);
    else o.append(bas, debut, i - debut);
  }
  return o;
}

model::ReponseQualification QualifierLocal(const model::DemandeQualification& d) {
  const std::string ext = texte::minuscules(d.Extension);
  // The extension decides before any word is read: "facture.jpg" is media.
  if (extensionsMedia().contains(ext)) return reponse("media", 0.9);
  if (extensionsDonnees().contains(ext)) return reponse("donnees_applicatives", 0.88);

  std::string nom = d.Nom;
  // The spaces keep words of neighbouring fields from joining, and let a name that is just "Paie"
  // match the keyword "paie ".
  nom += ' ';
  // Only the last folder of the path counts; an empty path is replaced by ".".
  nom += d.CheminRelatif.empty() ? std::string_view(".") : texte::dernierElement(d.CheminRelatif);
  nom += ' ';
  nom += d.ContexteDossier;
  const std::string texteNom = sansAccent(nom);
  const std::string texteContenu = sansAccent(d.Extrait);

  std::string_view meilleure;
  int meilleurScore = 0;
  for (const auto& [nature, mots] : motsCles()) {
    int score = 0;
    for (auto m : mots) {
      // A word counts once per text however often it occurs: 2 points in the name, folder or
      // context, 1 in the extract, so 3 at most.
      if (contient(texteNom, m)) score += 2;
      if (contient(texteContenu, m)) score += 1;
    }
    // The strict comparison keeps the first nature on a tie.
    if (score > meilleurScore) {
      meilleurScore = score;
      meilleure = nature;
    }
  }
  if (meilleurScore == 0) return reponse("autre", 0.25);
  // "Contrat bail.pdf" in "Baux", with no keyword in its extract, scores 2 + 2 = 4 for contrat,
  // which gives 0.4 + 0.2 = 0.6. The ceiling of 0.75 is reached at a score of 7.
  return reponse(std::string(meilleure), std::min(0.75, 0.4 + 0.05 * meilleurScore));
}

Resultat<model::ReponseQualification> Local::Qualifier(const model::DemandeQualification& d) {
  return QualifierLocal(d);
}

// Decides only when the extension is known and no word hints at a document; otherwise the flag is
// false and the answer is empty. Unlike QualifierLocal, it searches the whole relative path.
std::pair<model::ReponseQualification, bool> NatureSansTexte(const model::DemandeQualification& d) {
  const std::string ext = texte::minuscules(d.Extension);
  if (!extensionsMedia().contains(ext) && !extensionsDonnees().contains(ext)) return {{}, false};
  // The outer spaces and the replacement of separators let words that end with a space match
  // anywhere: "scan_doc.jpg" is searched as " scan doc jpg ".
  std::string t = " " + sansAccent(d.Nom + " " + d.CheminRelatif + " " + d.ContexteDossier) + " ";
  for (char& c : t)
    if (c == '_' || c == '-' || c == '.') c = ' ';
  for (auto m : motsDocument())
    if (contient(t, m)) return {{}, false};
  // A single keyword of any nature is enough to decline, so "facture.jpg" is not settled here.
  for (const auto& [nature, mots] : motsCles())
    for (auto m : mots)
      if (contient(t, m)) return {{}, false};
  // The extension is in one of the two sets, so QualifierLocal returns from one of its first two
  // tests and never reaches the scoring.
  return {QualifierLocal(d), true};
}

}  // namespace sorvane::dov
