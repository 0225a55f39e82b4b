// Files, folders and journal: the upsert of walked files, the writes of each
// qualification stage, the readers, the passing down of "dependant" and the
// append-only journal.

#include <ctime>
#include <nlohmann/json.hpp>

#include "canon/canon.h"
#include "store/requetes.h"
#include "store/fichiers.h"
#include "texte/texte.h"

namespace sorvane::store {

namespace {

// The order is a contract: LireFichier reads these 26 columns by position, 0 to 25. The column
// lists of the file card repeat the same order and put their own columns from 26 on, so a column
// added here has to be added there and in LireFichier too.
constexpr const char* kColonnes[] = {
    "id",        "chemin",       "dossier",   "nom",       "extension",  "taille",           "modifie",
    "accede",    "cree",         "acces_fiable", "proprietaire", "etat",  "extrait",          "extractible",
    "sensible",  "motifs_sensibles", "etiquette", "entite", "certitude",  "decision",         "motif",
    "empreinte", "lot_id",       "lecture",   "source_nature", "appui_nature"};

// LireEntree reads these by position, 0 to 8; change both together.
constexpr const char* kColonnesJournal[] = {"id",  "quand",  "quoi",  "fichier_id", "lot_id",
                                            "qui", "detail", "avant", "apres"};

// The columns joined by ", ", each prefixed by `alias.` when given.
template <std::size_t N>
std::string joindreColonnes(const char* const (&colonnes)[N], std::string_view alias) {
  // The separator goes in front of every column but the first, so no trailing comma is left. With
  // alias "f" the result begins "f.id, f.chemin".
  std::string s;
  for (const char* c : colonnes) {
    if (!s.empty()) s += ", ";
    if (!alias.empty()) {
      s += alias;
      s += ".";
    }
    s += c;
  }
  return s;
}

// The kind words of the sensitive reason, by code.
const std::map<std::string, std::string, std::less<>>& libellesMotifs() {
  // Built once, at the first call. A code missing here is not an error: MotifSensible then shows
  // the code itself.
  static const std::map<std::string, std::string, std::less<>> t = {
      {"iban", "un identifiant bancaire (IBAN)"},
      {"rib", "un relevé d'identité bancaire"},
      {"nir", "un numéro de sécurité sociale"},
      {"carte", "un numéro de carte bancaire"},
      {"paie", "des termes de bulletin de paie"},
      {"sante", "des données de santé"},
      {"piece_identite", "un numéro de pièce d'identité"},
      {"passeport", "un numéro de passeport"},
      {"cni", "un numéro de carte d'identité"},
      {"titre_sejour", "un numéro de titre de séjour"},
      {"siret", "un numéro SIRET"},
      {"siren", "un numéro SIREN"},
      {"naissance", "une date de naissance"},
      {"email", "une adresse électronique"},
      {"telephone", "un numéro de téléphone"},
  };
  return t;
}

// Runs a query of the full file selection and reads every row.
template <class... A>
Resultat<std::vector<model::Fichier>> lireFichiers(const Noyau& s, const std::string& sql, const A&... valeurs) {
  // The query must select the columns in the order of ColonnesFichier, starting at position 0, and
  // its placeholders take the values in argument order. A failure partway drops the rows read so
  // far and returns the error.
  auto a = s.DB();
  auto st = a.preparer(sql);
  if (!st) return echec(st.error());
  st->lier(valeurs...);
  std::vector<model::Fichier> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(LireFichier(*st)); }); !r) return echec(r.error());
  return liste;
}

}  // namespace

std::string ColonnesFichier(std::string_view alias) { return joindreColonnes(kColonnes, alias); }

std::string ColonnesJournal(std::string_view alias) { return joindreColonnes(kColonnesJournal, alias); }

// Reads the first seven columns of the file selection. The offset d is the position of id, so a
// query can put columns of its own in front.
void LireIdentite(const Instruction& st, model::Fichier& f, int d) {
  f.ID = st.entier(d + 0);
  f.Chemin = st.texte(d + 1);
  f.Dossier = st.texte(d + 2);
  f.Nom = st.texte(d + 3);
  f.Extension = st.texte(d + 4);
  f.Taille = st.entier(d + 5);
  f.Modifie = st.entier(d + 6);
}

// Each field is tied to a position in kColonnes, shifted by d. A wrong order in the query would
// not fail, it would fill the wrong fields.
model::Fichier LireFichier(const Instruction& st, int d) {
  model::Fichier f;
  LireIdentite(st, f, d);
  f.Accede = st.entier(d + 7);
  f.Cree = st.entier(d + 8);
  f.AccesFiable = st.drapeau(d + 9);
  f.Proprietaire = st.texte(d + 10);
  f.Etat_ = st.texte(d + 11);
  f.Extrait = st.texte(d + 12);
  f.Extractible = st.drapeau(d + 13);
  f.Sensible = st.drapeau(d + 14);
  // A damaged list reads as empty, so one bad row does not make the whole query fail.
  f.MotifsSensibles = ListeJson(st.texte(d + 15));
  f.Etiquette = st.texte(d + 16);
  f.Entite = st.texte(d + 17);
  f.Certitude = st.reel(d + 18);
  f.Decision_ = st.texte(d + 19);
  f.Motif = st.texte(d + 20);
  f.Empreinte = st.texte(d + 21);
  f.LotID = st.entier(d + 22);
  f.Lecture = st.texte(d + 23);
  f.SourceNature = st.texte(d + 24);
  f.AppuiNature = static_cast<int>(st.entier(d + 25));
  return f;
}

std::vector<std::string> ListeJson(std::string_view texte) {
  if (texte == "[]") return {};  // the common case, without a parser
  // With exceptions turned off, invalid text gives a discarded value, which is not an array and so
  // ends as an empty list.
  auto j = nlohmann::json::parse(texte, nullptr, false);
  std::vector<std::string> liste;
  if (!j.is_array()) return liste;
  for (const auto& e : j) {
    // One element that is not a string voids the list: ["iban", 3] gives nothing, not "iban"
    // alone.
    if (!e.is_string()) return {};
    liste.push_back(e.get<std::string>());
  }
  return liste;
}

std::string EnJson(const std::vector<std::string>& liste) {
  // Invalid UTF-8 is replaced by the replacement character, where the default handler would throw.
  // An empty list gives "[]", the text that ListeJson recognises without parsing.
  return nlohmann::json(liste).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works inside the caller's transaction and never commits. The first failure stops the loop, and
// undoing the rows already written is left to the caller.
Resultat<void> Noyau::enregistrer(const Transaction& tx, const std::vector<model::Fichier>& fichiers) const {
  // A path already known keeps its id, state, label, decision, creation time and access flag, so
  // walking the tree again does not undo a qualification. A walk that could not give an access
  // time or an owner keeps the stored one: with 1100 stored and 0 walked, accede stays 1100.
  auto st = tx.acces().preparer(R"sql(
INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, acces_fiable, proprietaire, etat)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'inventorie')
ON CONFLICT(chemin) DO UPDATE SET
  taille = excluded.taille,
  modifie = excluded.modifie,
  accede = CASE WHEN excluded.accede > 0 THEN excluded.accede ELSE fichiers.accede END,
  proprietaire = CASE WHEN excluded.proprietaire <> '' THEN excluded.proprietaire ELSE fichiers.proprietaire END
)sql");
  if (!st) return echec(st.error());
  for (const auto& f : fichiers) {
    // The extension is stored in lower case, ".PDF" as ".pdf", so later comparisons need not fold
    // it. This applies on insertion; the conflict branch does not write it.
    st->lier(f.Chemin, f.Dossier, f.Nom, texte::minuscules(f.Extension), f.Taille, f.Modifie, f.Accede, f.Cree,
             f.AccesFiable, f.Proprietaire);
    if (auto r = st->executer(); !r) return echec("enregistrement de " + f.Chemin, r.error());
  }
  return {};
}

// Wording for a failed commit, which concerns the whole batch and not one file. Three files give
// the first path followed by "et des 2 fichiers suivants".
std::string enregistrementDe(const std::vector<model::Fichier>& fichiers) {
  if (fichiers.empty()) return "enregistrement";
  std::string s = "enregistrement de " + fichiers.front().Chemin;
  if (fichiers.size() > 1) s += " et des " + std::to_string(fichiers.size() - 1) + " fichiers suivants";
  return s;
}

Resultat<void> IndexFichiers::EnregistrerFichiers(const std::vector<model::Fichier>& fichiers) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  if (auto r = enregistrer(*tx, fichiers); !r) return r;  // the transaction rolls back
  // Nothing is kept until this succeeds. The message names the batch here, whereas enregistrer
  // names the single file that failed.
  if (auto r = tx->valider(); !r) return echec(enregistrementDe(fichiers), r.error());
  return {};
}

// The state becomes 'extrait' even when no text could be taken; extractible and the reason in
// lecture tell the two outcomes apart.
Resultat<void> IndexFichiers::MajExtrait(std::int64_t id, const model::Extrait& e) const {
  return executerSur(DB(),
                     "UPDATE fichiers SET extrait = ?, extractible = ?, lecture = ?, etat = 'extrait' WHERE id = ?",
                     e.Texte, e.Extractible, e.Raison, id);
}

// The mark, the reason and the removal of the stored text go in one UPDATE, so no reader sees a
// row marked by this call that still holds its extract. The state is not changed.
Resultat<void> IndexFichiers::MarquerSensible(std::int64_t id, const std::vector<std::string>& motifs) const {
  return executerSur(DB(),
                     "UPDATE fichiers SET sensible = 1, motifs_sensibles = ?, extrait = '', decision = 'sensible', "
                     "motif = ? WHERE id = ?",
                     EnJson(motifs), MotifSensible(motifs), id);
}

std::string IndexFichiers::MotifSensible(const std::vector<std::string>& motifs) {
  // Has to come before the bank test: all_of is true on an empty list, which would otherwise get
  // the bank wording.
  if (motifs.empty())
    return "Une donnée personnelle a été repérée sur votre serveur : ce fichier reste sur place et son texte "
           "n'est jamais sorti.";
  // "iban" and "rib", alone or together, pass; "iban" with "nir" does not, and goes on to the full
  // enumeration.
  bool bancaireSeul = std::all_of(motifs.begin(), motifs.end(), [](const std::string& m) {
    return m == "iban" || m == "rib";
  });
  if (bancaireSeul)
    return "Un identifiant bancaire (IBAN) a été repéré, sans aucune autre donnée personnelle autour : c'est le "
           "plus souvent une facture fournisseur. Le fichier reste sur place et son texte n'est jamais sorti. "
           "Votre politique peut autoriser l'archivage de ces fichiers-là.";
  const auto& libelles = libellesMotifs();
  std::string liste;
  for (std::size_t i = 0; i < motifs.size(); ++i) {
    // The last item is joined by " et " and the others by commas. Thus nir, email, paie reads "un
    // numéro de sécurité sociale, une adresse électronique et des termes de bulletin de paie".
    if (i > 0) liste += (i + 1 == motifs.size()) ? " et " : ", ";
    auto l = libelles.find(motifs[i]);
    liste += l == libelles.end() ? motifs[i] : l->second;
  }
  return "Ce fichier contient " + liste + " : il reste sur place et son texte n'est jamais sorti.";
}

// Moving the state to 'qualifie' takes the file out of the count of NbAQualifier. The decision and
// its reason are replaced whatever they were, while the sensitive mark and its motifs stay as they
// are.
Resultat<void> IndexFichiers::MajQualification(std::int64_t id, std::string_view etiquette, std::string_view entite,
                                       double certitude, std::string_view decision,
                                       std::string_view motif) const {
  return executerSur(DB(),
                     "UPDATE fichiers SET etiquette = ?, entite = ?, certitude = ?, decision = ?, motif = ?, "
                     "etat = 'qualifie' WHERE id = ?",
                     etiquette, entite, certitude, decision, motif, id);
}

// There is no cursor: the same call returns the same first n rows until their state changes, so a
// caller advances by moving the rows on to another state.
Resultat<std::vector<model::Fichier>> IndexFichiers::FichiersParEtat(std::string_view etat, int n) const {
  return lireFichiers(*this, "SELECT " + ColonnesFichier() + " FROM fichiers WHERE etat = ? ORDER BY id LIMIT ?",
                      etat, n);
}

// Counts the two states that come before 'qualifie'.
Resultat<std::int64_t> IndexFichiers::NbAQualifier() const {
  return entierSur(DB(), "SELECT COUNT(*) FROM fichiers WHERE etat IN ('inventorie', 'extrait')");
}

Resultat<std::vector<model::Fichier>> IndexFichiers::TousLesFichiers() const {
  // Loading everything includes the extracts, so the size is checked first and a large index
  // refused. Exactly 50000 files still load; 50001 give the error.
  constexpr std::int64_t kPlafond = 50000;
  std::int64_t n = 0;
  {
    auto a = DB();
    auto st = a.preparer("SELECT COUNT(*) FROM fichiers");
    if (!st) return echec(st.error());
    auto r = st->suivante();
    if (!r) return echec(r.error());
    // COUNT(*) always yields one row, so success of the step is enough to read it.
    n = st->entier(0);
  }
  if (n > kPlafond)
    return echec("index de " + std::to_string(n) + " fichiers : trop gros pour être chargé d'un bloc (plafond " +
                 std::to_string(kPlafond) + "), passe par Page ou FichiersDuDossierEtat");
  return lireFichiers(*this, "SELECT " + ColonnesFichier() + " FROM fichiers ORDER BY chemin");
}

Resultat<std::vector<model::Fichier>> IndexFichiers::FichiersDuDossier(std::string_view dossier) const {
  return lireFichiers(*this, "SELECT " + ColonnesFichier() + " FROM fichiers WHERE dossier = ? ORDER BY nom",
                      dossier);
}

// LireFichier reads this selection too, so the place of the extract must stay filled for the later
// columns to keep their positions.
Resultat<std::vector<model::Fichier>> IndexFichiers::FichiersDuDossierSansExtrait(std::string_view dossier) const {
  return lireFichiers(*this, "SELECT " + colonnesSansExtrait() + " FROM fichiers WHERE dossier = ? ORDER BY nom",
                      dossier);
}

Resultat<std::vector<model::Fichier>> IndexFichiers::FichiersDuDossierEtat(std::string_view dossier,
                                                                   std::string_view etat) const {
  return lireFichiers(
      *this, "SELECT " + ColonnesFichier() + " FROM fichiers WHERE dossier = ? AND etat = ? ORDER BY nom", dossier,
      etat);
}

Resultat<std::vector<std::string>> IndexFichiers::DossiersATraiter(std::string_view etat) const {
  auto a = DB();
  auto st = a.preparer("SELECT DISTINCT dossier FROM fichiers WHERE etat = ? ORDER BY dossier");
  if (!st) return echec(st.error());
  st->lier(etat);
  std::vector<std::string> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(st->texte(0)); }); !r) return echec(r.error());
  return liste;
}

// Pages by id: apres is the last id already seen, 0 for the first page. Unlike an offset, this
// neither skips nor repeats rows when earlier ones are added or removed in between.
Resultat<std::vector<model::Fichier>> IndexFichiers::Page(std::string_view decision, std::int64_t apres, int limite) const {
  // A limit out of range becomes 200 and is not clamped: 5000 gives 200 rows, not 1000.
  if (limite < 1 || limite > 1000) limite = 200;
  // An empty decision means no filter, not the files without a decision.
  if (decision.empty())
    return lireFichiers(*this, "SELECT " + ColonnesFichier() + " FROM fichiers WHERE id > ? ORDER BY id LIMIT ?",
                        apres, limite);
  return lireFichiers(
      *this, "SELECT " + ColonnesFichier() + " FROM fichiers WHERE decision = ? AND id > ? ORDER BY id LIMIT ?",
      decision, apres, limite);
}

// All folders are written or none: returning before valider leaves the transaction to roll back.
// For a known path the decision and reason are overwritten as well, including a 'dependant' passed
// down earlier, so PropagerDossiersApplicatifs has to run after this.
Resultat<void> IndexFichiers::EnregistrerDossiers(const std::vector<model::Dossier>& dossiers) const {
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  auto st = tx->acces().preparer(R"sql(
INSERT INTO dossiers (chemin, nb_fichiers, taille, dernier_acces, applicatif, homogene, type_dominant, decision, motif)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(chemin) DO UPDATE SET
  nb_fichiers = excluded.nb_fichiers, taille = excluded.taille, dernier_acces = excluded.dernier_acces,
  applicatif = excluded.applicatif, homogene = excluded.homogene, type_dominant = excluded.type_dominant,
  decision = excluded.decision, motif = excluded.motif
)sql");
  if (!st) return echec(st.error());
  for (const auto& d : dossiers) {
    st->lier(d.Chemin, d.NbFichiers, d.Taille, d.DernierAcces, d.Applicatif, d.Homogene, d.TypeDominant,
             d.Decision_, d.Motif);
    if (auto r = st->executer(); !r) return r;
  }
  return tx->valider();
}

Resultat<std::vector<model::Dossier>> IndexFichiers::Dossiers() const {
  auto a = DB();
  auto st = a.preparer(
      "SELECT id, chemin, nb_fichiers, taille, dernier_acces, applicatif, homogene, type_dominant, decision, motif "
      "FROM dossiers ORDER BY chemin");
  if (!st) return echec(st.error());
  std::vector<model::Dossier> liste;
  // The positions follow the column list just above, which is separate from the one for files.
  auto r = st->pourChaque([&] {
    model::Dossier d;
    d.ID = st->entier(0);
    d.Chemin = st->texte(1);
    d.NbFichiers = static_cast<int>(st->entier(2));
    d.Taille = st->entier(3);
    d.DernierAcces = st->entier(4);
    d.Applicatif = st->drapeau(5);
    d.Homogene = st->drapeau(6);
    d.TypeDominant = st->texte(7);
    d.Decision_ = st->texte(8);
    d.Motif = st->texte(9);
    liste.push_back(std::move(d));
  });
  if (!r) return echec(r.error());
  return liste;
}

// Marks what lies below application folders and below folders already decided 'dependant'. Rows
// that carry the decision are skipped, so a second run over the same data changes nothing and
// returns 0.
Resultat<std::int64_t> IndexFichiers::PropagerDossiersApplicatifs() const {
  // The sources are read in full before any update, because the updates write to the table being
  // read; folders marked during the scan could otherwise turn up in it as new sources.
  std::vector<std::pair<std::string, std::string>> sources;
  {
    auto a = DB();
    auto st = a.preparer("SELECT chemin, motif FROM dossiers WHERE applicatif = 1 OR decision = 'dependant'");
    if (!st) return echec(st.error());
    if (auto r = st->pourChaque([&] { sources.emplace_back(st->texte(0), st->texte(1)); }); !r)
      return echec(r.error());
  }
  std::int64_t total = 0;
  auto a = DB();
  // Selects by a range of folder names instead of LIKE, so "%" and "_" in a path have no special
  // meaning. Sensitive files keep their decision and reason, whether known by the flag or by the
  // decision.
  auto fichiers = a.preparer(
      "UPDATE fichiers SET decision = 'dependant', motif = ?1 "
      "WHERE dossier >= ?2 AND dossier < ?3 AND sensible = 0 AND decision NOT IN ('dependant', 'sensible')");
  if (!fichiers) return echec(fichiers.error());
  auto dossiers = a.preparer(
      "UPDATE dossiers SET decision = 'dependant', motif = ?1 "
      "WHERE chemin >= ?2 AND chemin < ?3 AND decision <> 'dependant'");
  if (!dossiers) return echec(dossiers.error());
  for (const auto& [chemin, motif] : sources) {
    // Below the folder, compared on bytes; on a POSIX path only "/" separates.
    const bool windows = canon::FormeWindows(chemin);
    // A Windows path may be followed by either separator, so it gets two ranges; any other path
    // gets the one for "/".
    for (const char* sep : {"/", "\\"}) {
      if (!windows && *sep == '\\') continue;
      // A path that already ends with the separator, such as the root "/", does not get a second
      // one.
      const std::string prefixe = chemin.ends_with(sep) ? chemin : chemin + sep;
      std::string apres = prefixe;
      // The upper bound is the prefix with its last byte raised by one: "/" becomes "0" and "\"
      // becomes "]". For "/app" the range goes from "/app/" up to but excluding "/app0", so it
      // takes "/app/lib" and leaves "/app2" and "/app" itself.
      apres.back() = static_cast<char>(apres.back() + 1);
      // The reason of the source folder is handed down; the general sentence serves when it has
      // none.
      const std::string raison =
          motif.empty() ? "Ce fichier est sous un dossier d'application : il ne peut pas être déplacé séparément."
                        : motif;
      fichiers->lier(raison, prefixe, apres);
      if (auto r = fichiers->executer(); !r) return echec(r.error());
      // Must be read before the folder update runs, since that statement sets its own count. The
      // returned total is therefore of files alone.
      total += a.changements();
      dossiers->lier(raison, prefixe, apres);
      if (auto r = dossiers->executer(); !r) return echec(r.error());
    }
  }
  return total;
}

// Adds a line and changes none. A time of 0 means now; any other value is kept, so an event can be
// recorded with the time it happened.
Resultat<void> Noyau::Journaliser(const model::EntreeJournal& e) const {
  model::Temps quand = e.Quand != 0 ? e.Quand : static_cast<model::Temps>(std::time(nullptr));
  return executerSur(DB(),
                     "INSERT INTO journal (quand, quoi, fichier_id, lot_id, qui, detail, avant, apres) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     quand, e.Quoi, e.FichierID, e.LotID, e.Qui, e.Detail, e.Avant, e.Apres);
}

// Reads one journal line from the journal columns.
model::EntreeJournal LireEntree(const Instruction& st) {
  // The positions are those of kColonnesJournal with no offset, so a query has to put these
  // columns first.
  model::EntreeJournal e;
  e.ID = st.entier(0);
  e.Quand = st.entier(1);
  e.Quoi = st.texte(2);
  e.FichierID = st.entier(3);
  e.LotID = st.entier(4);
  e.Qui = st.texte(5);
  e.Detail = st.texte(6);
  e.Avant = st.texte(7);
  e.Apres = st.texte(8);
  return e;
}

Resultat<std::vector<model::EntreeJournal>> IndexFichiers::Journal(int n) const {
  auto a = DB();
  // Newest first by id, the order of writing, because quand may be given by the caller and need
  // not increase. The file card reads the same table in the opposite order.
  auto st = a.preparer("SELECT " + ColonnesJournal() + " FROM journal ORDER BY id DESC LIMIT ?");
  if (!st) return echec(st.error());
  st->lier(n);
  std::vector<model::EntreeJournal> liste;
  if (auto r = st->pourChaque([&] { liste.push_back(LireEntree(*st)); }); !r) return echec(r.error());
  return liste;
}

}  // namespace sorvane::store
