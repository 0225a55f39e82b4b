// Reading stored reason sentences back as rules with labelled fields.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rules/rules.h"

namespace sorvane::rules {
namespace {

// The fields of a rule as "label=value" lines, for compact comparison.
std::string champs(const Regle& r) {
  // Writes one line per field in the order of r.Champs, each ended by a newline, so a missing,
  // extra or reordered field changes the text. A rule with the single field "Règle" of value
  // "Autre" gives "Règle=Autre\n", and a rule without fields gives the empty string.
  std::string o;
  for (const auto& c : r.Champs) o += c.L + "=" + c.V + "\n";
  return o;
}

// Blank text must give an empty code and no field, while text of no known form gives "autre".
// Details are rewritten on the way: in "(adn, , email)" the empty entry is dropped and "adn"
// becomes "Motif non répertorié", and the decimal point turns into a comma, so "1.5 Mo" is
// expected as "1,5 Mo".
TEST(Lire, Phrases) {
  // Rows are filled by position, so their values must keep the order sentence, code, fields.
  // Details such as "rien", "sans indice connu" and "illisible" are expected to add no field,
  // while the rest of the sentence is still read.
  struct {
    // The views point at string literals, which outlive the loop. The expected fields must list
    // every line champs() writes, including the final newline; a "Fondement" line is expected for
    // "bulletin paie" but not for "rapport" or an unidentified type.
    std::string_view phrase, code, champs;
  } cas[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"Une phrase inconnue.", "autre", "Règle=Autre\n"},
      {"Ce fichier contient une donnée personnelle (iban, nir) : il reste sur place et son contenu n'est jamais "
       "envoyé à l'extérieur.",
       "donnees_personnelles",
       "Règle=Données personnelles\nTrouvé=IBAN · Numéro de sécurité sociale\nSortie réseau=aucune\n"},
      {"Ce fichier contient une donnée personnelle (adn, , email) : il reste sur place.", "donnees_personnelles",
       "Règle=Données personnelles\nTrouvé=Motif non répertorié · Adresse électronique\nSortie réseau=aucune\n"},
      {"Ce fichier contient une donnée personnelle : il reste sur place et son contenu n'est jamais envoyé à "
       "l'extérieur.",
       "donnees_personnelles", "Règle=Données personnelles\nSortie réseau=aucune\n"},
      {"Ce dossier est exclu de l'archivage par votre politique (règle « compta/* »).", "exclu",
       "Règle=Dossier exclu\nDossier=Compta\n"},
      {"Ce dossier est contenu dans « D:\\Logiciels\\Sage », qui est le dossier d'une application.", "application",
       "Règle=Dossier d'application\nApplication=D:\\Logiciels\\Sage\n"},
      {"Ce dossier est celui d'une application : il contient un programme (app.exe) qui n'est pas un installeur ; "
       "12 bibliothèques de programme (.dll et apparentées) l'accompagnent. Ses fichiers ne se déplacent pas "
       "séparément.",
       "application", "Règle=Dossier d'application\nIndices=programme app.exe · 12 bibliothèques\n"},
      {"Ce dossier est celui d'une application : une base de données (compta.mdf) est en service ici, avec ses "
       "fichiers compagnons (compta.ldf) ; sa configuration à côté ; 85 % de ses fichiers appartiennent à un "
       "programme ; le nom « Sage » est celui d'un dossier d'application ; rien. Ses fichiers ne se déplacent pas "
       "séparément.",
       "application",
       "Règle=Dossier d'application\nIndices=base compta.mdf + compta.ldf · configuration · 85 % technique · nom "
       "Sage\n"},
      {"Ce dossier est celui d'une application : il contient une base de données (gestion.mdb). Ses fichiers ne se "
       "déplacent pas séparément.",
       "application", "Règle=Dossier d'application\nIndices=base gestion.mdb\n"},
      {"Ce dossier est celui d'une application : sans indice connu. Ses fichiers ne se déplacent pas séparément.",
       "application", "Règle=Dossier d'application\n"},
      {"Ce fichier appartient à un ensemble applicatif : il ne peut pas être déplacé séparément.", "application",
       "Règle=Dossier d'application\n"},
      {"« base.mdb » est un fichier de base de données isolé dans un dossier de documents.", "technique_isole",
       "Règle=Fichier technique isolé\nType=Base de données\n"},
      {"« setup.exe » est un installeur téléchargé.", "technique_isole",
       "Règle=Fichier technique isolé\nType=Installeur\n"},
      {"« outil.exe » est un programme isolé.", "technique_isole", "Règle=Fichier technique isolé\nType=Programme\n"},
      {"Ce fichier n'a pas de date exploitable (date perdue) : son âge ne peut pas être établi.", "date",
       "Règle=Date inexploitable\nDate=perdue\n"},
      {"La date de ce fichier est dans le futur (16/06/2026) : son âge ne peut pas être établi.", "date",
       "Règle=Date inexploitable\nDate=16/06/2026 (future)\n"},
      {"Ce document (bulletin paie) doit être conservé 50 ans ; il en a 3 ans. Il reste à disposition immédiate.",
       "duree_legale",
       "Règle=Durée légale\nNature=Bulletin de paie\nDurée=50 ans\nÂge=3 ans\nFondement=Art. L3243-4 C. trav.\n"},
      {"Ce document (type non identifié) doit être conservé 5 ans ; il en a 2 ans. Il reste à disposition "
       "immédiate.",
       "duree_legale", "Règle=Durée légale\nNature=Non classé\nDurée=5 ans\nÂge=2 ans\n"},
      {"Ce document (rapport) doit être conservé 1 an ; il en a 3 mois. Il reste à disposition immédiate.",
       "duree_legale", "Règle=Durée légale\nNature=Rapport\nDurée=1 an\nÂge=3 mois\n"},
      {"Le contenu de ce fichier n'a pas pu être lu (protégé par mot de passe). Son texte n'a donc jamais pu être "
       "vérifié : il vous est soumis plutôt qu'archivé.",
       "texte_non_extrait", "Règle=Texte non extrait\nContenu=non vérifié\nRaison=Protégé par mot de passe\n"},
      {"Le contenu de ce fichier n'a pas pu être lu (illisible). Son texte n'a donc jamais pu être vérifié.",
       "texte_non_extrait", "Règle=Texte non extrait\nContenu=non vérifié\n"},
      {"La nature de ce fichier n'est pas assez sûre (42 % de certitude, seuil de 80 %) : il vous est soumis.",
       "seuil", "Règle=Sous le seuil\nCertitude=42 %\nSeuil=80 %\n"},
      {"Ce fichier a encore servi il y a 3 mois : il travaille et reste sur place.", "recent",
       "Règle=Trop récent\nDernier usage=il y a 3 mois\n"},
      {"Ce fichier est trop petit (1.5 Mo) pour que son déplacement économise quoi que ce soit.", "petit",
       "Règle=Trop petit\nTaille=1,5 Mo\n"},
      {"  Ce document (facture client) n'a plus servi depuis 12 ans et n'est soumis à aucune obligation de "
       "conservation : proposé à l'archivage (2.5 Go libérés).  ",
       "archivable",
       "Règle=Aucune obligation\nNature=Facture client\nSans usage depuis=12 ans\nLibéré=2,5 Go\n"},
  };
  for (const auto& c : cas) {
    // Surrounding blanks belong to the input on purpose: the last row starts and ends with two
    // spaces and must read like the bare sentence.
    const Regle r = Lire(c.phrase);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // sentence tells which row failed.
    EXPECT_EQ(r.Code, c.code) << c.phrase;
    EXPECT_EQ(champs(r), c.champs) << c.phrase;
  }
}

TEST(Lire, JSON) {
  // The exact text is compared, which works because ordered_json keeps keys in insertion order. An
  // empty rule writes its fields as null, not as an empty list, and readers of this JSON have to
  // expect that.
  EXPECT_EQ(nlohmann::ordered_json(Lire("")).dump(), R"({"code":"","champs":null})");
  // With at least one field the list becomes an array of objects with the keys "l" and "v", in the
  // order of the fields.
  EXPECT_EQ(nlohmann::ordered_json(Lire("?")).dump(), R"({"code":"autre","champs":[{"l":"Règle","v":"Autre"}]})");
}

}  // namespace
}  // namespace sorvane::rules
