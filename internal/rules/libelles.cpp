// Labels of natures, motifs, reading states and sources, legal bases, label keys.
#include <fmt/format.h>

#include "rules/interne.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::rules {

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Keys are lower case, unaccented and joined by underscores, and lookups compare them
// exactly. Every nature that has an entry in Fondements needs one here too.
const Table& LibellesNatures() {
  static const Table t{
      {"comptabilite", "Comptabilité"},
      {"facture", "Facture"},
      {"contrat", "Contrat"},
      {"paie", "Paie"},
      {"juridique", "Juridique"},
      {"commercial", "Commercial"},
      {"technique", "Technique"},
      {"correspondance", "Correspondance"},
      {"rapport", "Rapport"},
      {"media", "Média"},
      {"donnees_applicatives", "Données applicatives"},
      {"brouillon", "Brouillon"},
      {"autre", "Autre"},
      {"non_classe", "Non classé"},
      {"facture_fournisseur", "Facture fournisseur"},
      {"livre_journal", "Livre-journal"},
      {"impot", "Impôts"},
      {"piece_comptable", "Pièce comptable"},
      {"releve_bancaire", "Relevé bancaire"},
      {"declaration_fiscale", "Déclaration fiscale"},
      {"tva", "TVA"},
      {"justificatif_fiscal", "Justificatif fiscal"},
      {"bulletin_paie", "Bulletin de paie"},
      {"dossier_personnel", "Dossier du personnel"},
      {"contrat_travail", "Contrat de travail"},
      {"charges_sociales", "Charges sociales"},
      {"contrat_client", "Contrat client"},
      {"statuts", "Statuts"},
      {"proces_verbal", "Procès-verbal"},
      {"courrier", "Courrier"},
      {"bilan", "Bilan"},
      {"compte_resultat", "Compte de résultat"},
      {"grand_livre", "Grand livre"},
      {"dsn", "DSN"},
      {"dossier_client", "Dossier client"},
      {"appel_offres", "Appel d'offres"},
      {"contrat_assurance", "Contrat d'assurance"},
      {"marche_travaux", "Marché de travaux"},
      {"plan", "Plan"},
      {"acte_propriete", "Acte de propriété"},
      {"devis", "Devis"},
      {"photo", "Photo"},
      {"doublon", "Doublon"},
      {"temporaire", "Fichier temporaire"},
      {"note", "Note"},
      {"fiscal", "Fiscalité"},
      {"facture_client", "Facture client"},
      {"balance", "Balance"},
      {"immobilisations", "Immobilisations"},
      {"liasse_fiscale", "Liasse fiscale"},
      {"urssaf", "Urssaf"},
  };
  return t;
}

// Keys are the codes found between the parentheses of the personal-data sentence. Lire splits them
// on commas, so a code must not contain one.
const Table& LibellesMotifs() {
  static const Table t{
      {"iban", "IBAN"},
      {"rib", "RIB"},
      {"nir", "Numéro de sécurité sociale"},
      {"carte", "Carte bancaire"},
      {"siret", "SIRET"},
      {"siren", "SIREN"},
      {"piece_identite", "Pièce d'identité"},
      {"cni", "Carte d'identité"},
      {"titre_sejour", "Titre de séjour"},
      {"paie", "Bulletin de paie"},
      {"sante", "Donnée de santé"},
      {"email", "Adresse électronique"},
      {"telephone", "Numéro de téléphone"},
      {"date_naissance", "Date de naissance"},
      {"passeport", "Passeport"},
  };
  return t;
}

// These labels are read in both directions: cleDeLibelleLecture turns a label back into its key.
// They must therefore differ by more than case, and hold no closing parenthesis, at which the
// pattern in Lire stops capturing. The key "non_renseigne" has to stay, since LibelleLecture falls
// back on it.
const Table& LibellesLectures() {
  static const Table t{
      {"image", "Image"},
      {"video", "Vidéo"},
      {"son", "Son"},
      {"programme", "Programme"},
      {"vide", "Fichier vide"},
      {"dossier", "Dossier"},
      {"scan", "Document scanné, texte non reconnu"},
      {"archive", "Archive compressée, contenu non lu"},
      {"archive_anormale", "Archive anormale, non ouverte"},
      {"protege", "Protégé par mot de passe"},
      {"non_renseigne", "Non renseigné"},
      {"corrompu", "Fichier endommagé"},
      {"format", "Format non lu"},
      {"ancien", "Ancien format, non lu"},
      {"trop_gros", "Trop volumineux, lu en partie"},
      {"acces", "Accès refusé"},
      {"lecture_impossible", "Lecture impossible"},
      {"boite", "Boîte aux lettres, lecture partielle"},
      {"base", "Base de données, non lue"},
      {"binaire", "Format inconnu"},
      {"sans_texte", "Aucun texte lisible"},
  };
  return t;
}

const Table& Fondements() {
  static const Table t = [] {
    // Written by legal basis, then turned round into nature to basis, so that each text appears
    // once. The wording matters to FondementCourt, which cuts at " ;" and looks for the names of
    // the codes.
    const std::pair<std::string_view, std::vector<std::string_view>> groupes[] = {
        {"article L123-22 du code de commerce",
         {"facture", "facture_fournisseur", "bilan", "compte_resultat", "livre_journal", "grand_livre",
          "piece_comptable", "comptabilite", "releve_bancaire"}},
        {"article L102 B du livre des procédures fiscales",
         {"declaration_fiscale", "tva", "justificatif_fiscal", "fiscal"}},
        {"article L3243-4 du code du travail ; 50 ans pour la carrière du salarié", {"paie", "bulletin_paie"}},
        {"article 2224 du code civil",
         {"dossier_personnel", "contrat_travail", "charges_sociales", "contrat", "statuts", "proces_verbal",
          "correspondance", "courrier", "juridique"}},
        {"article L110-4 du code de commerce", {"contrat_client", "dossier_client", "appel_offres"}},
        {"article L114-1 du code des assurances", {"contrat_assurance"}},
        {"article 1792-4-1 du code civil (garantie décennale)", {"marche_travaux", "plan"}},
        {"conservation sans limite", {"acte_propriete"}},
        {"aucune obligation légale — durée commerciale usuelle", {"commercial", "devis"}},
    };
    Table m;
    // emplace does not replace an existing key: a nature listed in two groups would keep the first
    // basis.
    for (const auto& [fondement, natures] : groupes)
      for (auto n : natures) m.emplace(std::string(n), std::string(fondement));
    return m;
  }();
  return t;
}

namespace {

// The label under `code`, or `defaut`.
std::string libelleOu(const Table& t, std::string_view code, std::string_view defaut) {
  // Both branches are views so that the conditional has one type; the copy into a string frees the
  // result from the table and from `defaut`.
  const auto it = t.find(code);
  return std::string(it != t.end() ? std::string_view(it->second) : defaut);
}

}  // namespace

// Lowers the case and reduces each run of spaces, hyphens and underscores to one underscore:
// "FACTURE__client-" gives "facture_client" and " - " gives an empty key. Accents are kept.
std::string cleEtiquette(std::string_view etiquette) {
  const std::string bas = minuscules(rogner(etiquette));
  std::string cle;
  std::size_t debut = 0;
  // The loop goes one step past the end so that the last word, which has no separator after it, is
  // added as well.
  for (std::size_t i = 0; i <= bas.size(); ++i) {
    if (i == bas.size() || bas[i] == ' ' || bas[i] == '-' || bas[i] == '_') {
      if (i > debut) {
        // The underscore goes in front of every word but the first, so the key never starts or
        // ends with one.
        if (!cle.empty()) cle += '_';
        cle.append(bas, debut, i - debut);
      }
      debut = i + 1;
    }
  }
  return cle;
}

// An empty result means no basis is listed; Lire then leaves the field out.
std::string Fondement(std::string_view nature) { return libelleOu(Fondements(), cleEtiquette(nature), ""); }

std::string LibelleNature(std::string_view code) {
  // Blanks are trimmed but case is kept, so "Facture" is an unlisted code while " facture " is
  // found. A blank code is named as not classified, which differs from a code the table does not
  // know.
  code = rogner(code);
  if (code.empty()) code = "non_classe";
  return libelleOu(LibellesNatures(), code, "Nature non répertoriée");
}

std::string LibelleMotif(std::string_view code) { return libelleOu(LibellesMotifs(), code, "Motif non répertorié"); }

std::string LibelleLecture(std::string_view etat) {
  // The fallback is looked up on each call, even when `etat` is found, and at() throws if
  // "non_renseigne" is absent.
  return libelleOu(LibellesLectures(), etat, LibellesLectures().at("non_renseigne"));
}

std::optional<std::string> cleDeLibelleLecture(std::string_view libelle) {
  // Both sides are put in lower case, because the sentences write the label without its capital. A
  // text that matches no label, the empty one included, gives nullopt.
  const std::string bas = minuscules(libelle);
  for (const auto& [code, l] : LibellesLectures())
    if (minuscules(l) == bas) return code;
  return std::nullopt;
}

std::string LibelleSourceNature(std::string_view source, int lus) {
  // The folder source is handled apart because it is the one that uses `lus`; a count of zero or
  // less is left out. A source missing from the table below gives an empty label.
  if (source == "dossier") return lus <= 0 ? "Dossier" : fmt::format("Dossier ({} fichiers lus)", lus);
  static const Table t{
      {"extension", "Extension"},
      {"sans_enjeu", "Classement local (sans effet sur la décision)"},
      {"dov", "Dov"},
      {"doublon", "Doublon"},
      {"echec", "Dov sans réponse"},
      {"plafond", "Classement local (plafond de dépense atteint)"},
      {"local", "Classement local"},
  };
  return libelleOu(t, source, "");
}

// The comparison is exact: the extension must already be in lower case, as Lecture ensures.
bool SansTexteParNature(std::string_view extension) { return model::ExtensionsSansTexte().contains(extension); }

std::string Lecture(const model::Fichier& f) {
  // A stored state takes precedence over the extension and the flags. It is returned only if it
  // stands for an unread content; one such as "image" gives an empty result.
  if (!f.Lecture.empty()) return model::NonAnalyse(f.Lecture) ? f.Lecture : std::string();
  const std::string ext = minuscules(f.Extension);
  // Mailboxes come before the Extractible test: text taken from one is still a partial reading, so
  // the reason is reported anyway.
  if (model::ExtensionsBoites().contains(ext)) return "boite";
  // No reason is given for a file that is extractible, or for one still at the inventory stage.
  if (f.Extractible || f.Etat_ == model::EtatInventorie) return {};
  if (SansTexteParNature(ext)) return {};
  // Text was expected from this extension, none is available and no state explains it.
  return "non_renseigne";
}

std::string FondementCourt(std::string_view fondement) {
  std::string_view garde = fondement;
  // Drops the remark after the semicolon: the payroll basis keeps "article L3243-4 du code du
  // travail" and ends as "Art. L3243-4 C. trav.".
  if (const auto p = garde.find(" ;"); p != std::string_view::npos) garde = garde.substr(0, p);
  if (garde.starts_with("aucune obligation")) return "usage, aucune obligation";
  std::string s(garde);
  const std::pair<std::string_view, std::string_view> abreges[] = {
      {"article ", "Art. "},
      {" du code de commerce", " C. com."},
      {" du code du travail", " C. trav."},
      {" du code civil", " C. civ."},
      {" du livre des procédures fiscales", " LPF"},
  };
  // Each replacement is applied at most once and they add up: "article 2224 du code civil" becomes
  // "Art. 2224 du code civil", then "Art. 2224 C. civ.". A code without an abbreviation, such as
  // that of insurance, stays in full.
  for (const auto& [de, vers] : abreges)
    if (const auto p = s.find(de); p != std::string::npos) s.replace(p, de.size(), vers);
  return std::string(rogner(s));
}

std::string natureDePhrase(std::string_view nature) {
  // This is the wording the sentences use for a blank label; as a code it would come out as an
  // unlisted nature.
  if (nature == "type non identifié") return "Non classé";
  std::string code(nature);
  // Undoes the spacing of the sentence: "bulletin paie" becomes the key "bulletin_paie", shown as
  // "Bulletin de paie".
  for (char& c : code)
    if (c == ' ') c = '_';
  return LibelleNature(code);
}

std::string dossierDuMotif(std::string_view motif) {
  std::vector<std::string_view> morceaux;
  std::size_t debut = 0;
  // Cuts at both kinds of slash, since rules may come from Windows or Unix paths, and drops empty
  // parts.
  for (std::size_t i = 0; i <= motif.size(); ++i) {
    if (i == motif.size() || motif[i] == '/' || motif[i] == '\\') {
      if (i > debut) morceaux.push_back(motif.substr(debut, i - debut));
      debut = i + 1;
    }
  }
  constexpr std::string_view jokers = "*?[] ";
  std::string nom;
  for (auto it = morceaux.rbegin(); it != morceaux.rend(); ++it) {
    std::string_view m = *it;
    m = texte::rognerOctets(m, jokers);
    if (m.empty()) continue;
    nom.assign(m);
    break;
  }
  if (nom.empty()) return "Dossier exclu par la politique";
  for (char& c : nom)
    if (c == '_') c = ' ';
  // A short name is an acronym ("RH"); a longer one takes a capital first letter.
  if (texte::largeur(nom) < 4) return majuscules(nom);
  std::size_t i = 0;
  // Moves `i` past the first whole character, so a leading accented letter is capitalised without
  // being cut in two.
  texte::decoder(nom, i);
  return majuscules(std::string_view(nom).substr(0, i)) + nom.substr(i);
}

std::string tailleDePhrase(std::string_view taille) {
  std::string s(taille);
  // Turns the decimal point into a comma, "1.0 Mo" becoming "1,0 Mo"; whole sizes such as "64 Ko"
  // pass unchanged.
  if (const auto p = s.find('.'); p != std::string::npos) s[p] = ',';
  return s;
}

}  // namespace sorvane::rules
