// Reading a stored reason sentence back as a rule with labelled fields.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <memory>

#include "rules/interne.h"
#include "rules/rules.h"

namespace sorvane::rules {

// ordered_json keeps the order of insertion, so "l" is written before "v".
void to_json(nlohmann::ordered_json& j, const Champ& c) { j = nlohmann::ordered_json{{"l", c.L}, {"v", c.V}}; }

void to_json(nlohmann::ordered_json& j, const Regle& r) {
  j = nlohmann::ordered_json::object();
  j["code"] = r.Code;
  // No fields are written as null rather than an empty array. This is the form of the rule Lire
  // returns for a blank sentence.
  if (r.Champs.empty())
    j["champs"] = nullptr;
  else
    j["champs"] = r.Champs;
}

namespace {

// A rule whose first field is "Règle" with its title.
Regle regle(std::string code, std::string titre, std::vector<Champ> champs = {}) {
  // The title always comes first, and the fields given by the caller follow in their order.
  Regle r{std::move(code), {{"Règle", std::move(titre)}}};
  for (auto& c : champs) r.Champs.push_back(std::move(c));
  return r;
}

// The patterns, compiled once.
struct Motifs {
  // The patterns are tied to the start of the sentence and repeat the wording of the decision, so
  // a change on one side needs the same change here or the sentence falls to "autre". The
  // bracketed list is optional: without it the captured text is empty.
  RE2 personnelle{R"(^Ce fichier contient une donnée personnelle(?: \(([^)]*)\))? :)"};
  RE2 exclu{R"(^Ce dossier est exclu de l'archivage par votre politique \(règle « (.*) »\)\.$)"};
  RE2 contenu{R"(^Ce dossier est contenu dans « (.*) », qui est le dossier d'une application)"};
  RE2 application{R"(^Ce dossier est celui d'une application : (.*)\. Ses fichiers ne se déplacent pas séparément)"};
  RE2 ensemble{R"(^Ce fichier appartient à un ensemble applicatif)"};
  RE2 isole{R"(^« (.*) » est (un fichier de base de données isolé|un installeur téléchargé|un programme isolé))"};
  RE2 perdue{R"(^Ce fichier n'a pas de date exploitable)"};
  RE2 future{R"(^La date de ce fichier est dans le futur \(([^)]*)\))"};
  // The first group is greedy and may hold parentheses of its own, since a nature is free text.
  // The fixed words that follow mark where it ends.
  RE2 legale{R"(^Ce document \((.*)\) doit être conservé (.*) ; il en a (.*)\. Il reste à disposition immédiate\.$)"};
  RE2 nonLu{R"(^Le contenu de ce fichier n'a pas pu être lu(?: \(([^)]*)\))?)"};
  RE2 seuil{R"(^La nature de ce fichier n'est pas assez sûre \((\d+) % de certitude, seuil de (\d+) %\))"};
  RE2 recent{R"(^Ce fichier a encore servi il y a (.*) : il travaille)"};
  RE2 petit{R"(^Ce fichier est trop petit \((.*)\) pour que)"};
  RE2 archivable{
      R"(^Ce document \((.*)\) n'a plus servi depuis (.*) et n'est soumis à aucune obligation de conservation : proposé à l'archivage \((.*) libérés\)\.$)"};
  // The evidence of an application folder, in order, with its short form.
  RE2 baseEnService{R"(une base de données \(([^)]*)\) est en service ici, avec ses fichiers compagnons \(([^)]*)\))"};
  RE2 base{R"(il contient une base de données \(([^)]*)\))"};
  RE2 programme{R"(il contient un programme \(([^)]*)\))"};
  RE2 bibliotheques{R"((\d+) bibliothèques de programme)"};
  RE2 configuration{R"(configuration à côté)"};
  RE2 technique{R"((\d+) % de ses fichiers appartiennent à un programme)"};
  RE2 nom{R"(le nom « ([^»]*) » est celui d'un dossier d'application)"};
};

const Motifs& motifs() {
  // Built on the first call and shared afterwards; RE2 allows concurrent matching on a const
  // object, so callers need no lock.
  static const Motifs m;
  return m;
}

// The short form of one piece of application evidence, empty when none matches.
std::string indice(std::string_view piece) {
  const Motifs& m = motifs();
  std::string a, b;
  // Gives the database and its companion files, as "base " followed by both names joined with " +
  // ".
  if (RE2::PartialMatch(piece, m.baseEnService, &a, &b)) return "base " + a + " + " + b;
  if (RE2::PartialMatch(piece, m.base, &a)) return "base " + a;
  if (RE2::PartialMatch(piece, m.programme, &a)) return "programme " + a;
  if (RE2::PartialMatch(piece, m.bibliotheques, &a)) return a + " bibliothèques";
  if (RE2::PartialMatch(piece, m.configuration)) return "configuration";
  if (RE2::PartialMatch(piece, m.technique, &a)) return a + " % technique";
  if (RE2::PartialMatch(piece, m.nom, &a)) return "nom " + a;
  // A piece of unknown wording yields nothing, and Lire drops it instead of showing it raw.
  return {};
}

// Non-empty texts joined with " · ".
std::string joindre(const std::vector<std::string>& morceaux) {
  std::string o;
  for (const auto& m : morceaux) {
    // The separator depends on what is already written, not on the position, so an empty first
    // piece would leave no stray mark.
    if (!o.empty()) o += " · ";
    o += m;
  }
  return o;
}

}  // namespace

// Tries the patterns in turn and returns at the first match. The captures are shared strings, and
// each branch reads only those its own pattern fills.
Regle Lire(std::string_view phrase) {
  const std::string_view s = rogner(phrase);
  // A blank sentence gives a rule with no code or fields, which is distinct from the "autre" of an
  // unknown one.
  if (s.empty()) return {};
  const Motifs& m = motifs();
  std::string a, b, c;

  if (RE2::PartialMatch(s, m.personnelle, &a)) {
    Regle r = regle("donnees_personnelles", "Données personnelles");
    std::vector<std::string> trouves;
    // "iban, nir" is cut at the comma and trimmed, then shown as "IBAN · Numéro de sécurité
    // sociale". Splitting an empty capture yields one empty piece, which the test below discards.
    for (auto piece : decouper(a, ","))
      if (auto p = rogner(piece); !p.empty()) trouves.push_back(LibelleMotif(p));
    if (!trouves.empty()) r.Champs.push_back({"Trouvé", joindre(trouves)});
    r.Champs.push_back({"Sortie réseau", "aucune"});
    return r;
  }
  // The captured text is the policy rule itself, wildcards included, so "*juridique*" is shown as
  // "Juridique".
  if (RE2::PartialMatch(s, m.exclu, &a)) return regle("exclu", "Dossier exclu", {{"Dossier", dossierDuMotif(a)}});
  if (RE2::PartialMatch(s, m.contenu, &a))
    return regle("application", "Dossier d'application", {{"Application", a}});
  if (RE2::PartialMatch(s, m.application, &a)) {
    Regle r = regle("application", "Dossier d'application");
    std::vector<std::string> indices;
    // The evidence is a list separated by " ; ". "il contient un programme (app.exe) qui n'est pas
    // un installeur" comes out as "programme app.exe".
    for (auto piece : decouper(a, " ; "))
      if (auto i = indice(piece); !i.empty()) indices.push_back(std::move(i));
    if (!indices.empty()) r.Champs.push_back({"Indices", joindre(indices)});
    return r;
  }
  if (RE2::PartialMatch(s, m.ensemble)) return regle("application", "Dossier d'application");
  if (RE2::PartialMatch(s, m.isole, &a, &b)) {
    // The pattern admits three wordings, so the last branch can only be the isolated program.
    const std::string type = b == "un fichier de base de données isolé" ? "Base de données"
                             : b == "un installeur téléchargé"          ? "Installeur"
                                                                        : "Programme";
    return regle("technique_isole", "Fichier technique isolé", {{"Type", type}});
  }
  if (RE2::PartialMatch(s, m.perdue)) return regle("date", "Date inexploitable", {{"Date", "perdue"}});
  if (RE2::PartialMatch(s, m.future, &a)) return regle("date", "Date inexploitable", {{"Date", a + " (future)"}});
  if (RE2::PartialMatch(s, m.legale, &a, &b, &c)) {
    // For an invoice held 10 years and aged 2, the fields are "Facture", "10 ans" and "2 ans",
    // followed by "Art. L123-22 C. com.".
    Regle r = regle("duree_legale", "Durée légale", {{"Nature", natureDePhrase(a)}, {"Durée", b}, {"Âge", c}});
    std::string code = a;
    for (char& ch : code)
      if (ch == ' ') ch = '_';
    // A file held by the default period alone, such as one of unidentified type, has no legal
    // basis and gets no such field.
    if (const std::string f = Fondement(code); !f.empty()) r.Champs.push_back({"Fondement", FondementCourt(f)});
    return r;
  }
  if (RE2::PartialMatch(s, m.nonLu, &a)) {
    Regle r = regle("texte_non_extrait", "Texte non extrait", {{"Contenu", "non vérifié"}});
    // The bracketed reason is in lower case; going through the key restores the capital of the
    // label. If the reason is absent or unknown, the field is omitted and the rule still stands.
    if (const auto etat = cleDeLibelleLecture(a)) r.Champs.push_back({"Raison", LibelleLecture(*etat)});
    return r;
  }
  if (RE2::PartialMatch(s, m.seuil, &a, &b))
    return regle("seuil", "Sous le seuil", {{"Certitude", a + " %"}, {"Seuil", b + " %"}});
  if (RE2::PartialMatch(s, m.recent, &a))
    return regle("recent", "Trop récent", {{"Dernier usage", "il y a " + a}});
  if (RE2::PartialMatch(s, m.petit, &a)) return regle("petit", "Trop petit", {{"Taille", tailleDePhrase(a)}});
  // The size loses its point for a comma, so "1.0 Mo" is shown as "1,0 Mo", while the duration is
  // kept as written.
  if (RE2::PartialMatch(s, m.archivable, &a, &b, &c))
    return regle("archivable", "Aucune obligation",
                 {{"Nature", natureDePhrase(a)}, {"Sans usage depuis", b}, {"Libéré", tailleDePhrase(c)}});
  // Sentences with an unknown wording still get a code and a title, so a reader of stored reasons
  // need not handle a failure.
  return regle("autre", "Autre");
}

}  // namespace sorvane::rules
