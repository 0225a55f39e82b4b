// Classification memory and qualification records: the remembered natures,
// the write of a file's nature with its source, the run summaries and the
// paged walk of the files whose nature is to be decided again.
#include <ctime>
#include <nlohmann/json.hpp>

#include "store/memoire.h"

namespace sorvane::store {

namespace {

constexpr std::size_t kTrancheCles = 400;
constexpr int kPageReportes = 1000;

// "?, ?, ..., ?" with n placeholders.
std::string marques(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

}  // namespace

Resultat<std::map<std::string, Souvenir>> IndexMemoire::LireMemoire(const std::vector<std::string>& cles) const {
  std::map<std::string, Souvenir> trouves;
  for (std::size_t debut = 0; debut < cles.size(); debut += kTrancheCles) {
    std::size_t n = std::min(kTrancheCles, cles.size() - debut);
    auto a = DB();
    auto st = a.preparer("SELECT cle, etiquette, certitude, source, appui FROM dov_memoire WHERE cle IN (" +
                         marques(n) + ")");
    if (!st) return echec(st.error());
    for (std::size_t i = 0; i < n; ++i) st->lierUn(static_cast<int>(i + 1), cles[debut + i]);
    auto r = st->pourChaque([&] {
      Souvenir s{st->texte(0), st->texte(1), st->reel(2), st->texte(3), static_cast<int>(st->entier(4))};
      trouves[s.Cle] = std::move(s);
    });
    if (!r) return echec(r.error());
  }
  return trouves;
}

Resultat<void> IndexMemoire::EcrireMemoire(const std::vector<Souvenir>& souvenirs) const {
  if (souvenirs.empty()) return {};
  auto maintenant = static_cast<std::int64_t>(std::time(nullptr));
  auto tx = Debuter();
  if (!tx) return echec(tx.error());
  auto st = tx->acces().preparer(
      "INSERT OR REPLACE INTO dov_memoire (cle, etiquette, certitude, source, appui, quand) VALUES (?, ?, ?, ?, ?, ?)");
  if (!st) return echec(st.error());
  for (const auto& s : souvenirs) {
    st->lier(s.Cle, s.Etiquette, s.Certitude, s.Source.empty() ? std::string("dov") : s.Source, s.Appui, maintenant);
    if (auto r = st->executer(); !r) return r;
  }
  return tx->valider();
}

Resultat<void> IndexMemoire::MajQualificationNature(const model::Fichier& f) const {
  auto a = DB();
  auto st = a.preparer(
      "UPDATE fichiers SET etiquette = ?, entite = ?, certitude = ?, decision = ?, motif = ?, source_nature = ?, "
      "appui_nature = ?, etat = 'qualifie' WHERE id = ?");
  if (!st) return echec(st.error());
  st->lier(f.Etiquette, f.Entite, f.Certitude, f.Decision_, f.Motif, f.SourceNature, f.AppuiNature, f.ID);
  return st->executer();
}

namespace {

// Runs `un` on each element inside one immediate transaction, which the calls join
// (the connection's mutex is recursive).
template <class T, class F>
Resultat<void> enUneTransaction(const Noyau& s, const std::vector<T>& v, std::string_view quoi, F un) {
  if (v.empty()) return {};
  auto tx = s.Debuter();
  if (!tx) return echec(quoi, tx.error());
  for (const T& x : v)
    if (auto r = un(x); !r) return echec(quoi, r.error());
  if (auto r = tx->valider(); !r) return echec(quoi, r.error());
  return {};
}

}  // namespace

Resultat<void> IndexMemoire::MajExtraits(const std::vector<std::pair<std::int64_t, model::Extrait>>& extraits) const {
  return enUneTransaction(*this, extraits, "enregistrement des extraits",
                          [this](const auto& x) { return MajExtrait(x.first, x.second); });
}

Resultat<void> IndexMemoire::MarquerSensibles(const std::vector<std::pair<std::int64_t, std::vector<std::string>>>& l) const {
  return enUneTransaction(*this, l, "marquage des fichiers sensibles",
                          [this](const auto& x) { return MarquerSensible(x.first, x.second); });
}

Resultat<void> IndexMemoire::MajQualificationsNature(const std::vector<model::Fichier>& fichiers) const {
  return enUneTransaction(*this, fichiers, "enregistrement des qualifications",
                          [this](const model::Fichier& f) { return MajQualificationNature(f); });
}

Resultat<void> IndexMemoire::EnregistrerBilan(const BilanQualification& b) const {
  auto a = DB();
  auto st = a.preparer(
      "INSERT INTO qualifications (debut, fin, fichiers, appels, jetons, plafond, sources) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!st) return echec(st.error());
  std::string sources =
      nlohmann::json(b.Sources).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  st->lier(b.Debut, b.Fin, b.Fichiers, b.Appels, b.Jetons, b.Plafond, sources);
  return st->executer();
}

Resultat<std::optional<BilanQualification>> IndexMemoire::DernierBilan() const {
  auto a = DB();
  auto st = a.preparer(
      "SELECT debut, fin, fichiers, appels, jetons, plafond, sources FROM qualifications ORDER BY id DESC LIMIT 1");
  if (!st) return echec(st.error());
  auto r = st->suivante();
  if (!r) return echec(r.error());
  if (!*r) return std::optional<BilanQualification>{};
  BilanQualification b;
  b.Debut = st->entier(0);
  b.Fin = st->entier(1);
  b.Fichiers = static_cast<int>(st->entier(2));
  b.Appels = static_cast<int>(st->entier(3));
  b.Jetons = st->entier(4);
  b.Plafond = st->drapeau(5);
  auto j = nlohmann::json::parse(st->texte(6), nullptr, false);
  if (j.is_object()) {
    for (const auto& [cle, n] : j.items()) {
      if (!n.is_number_integer()) {
        b.Sources.clear();
        break;
      }
      b.Sources[cle] = n.get<int>();
    }
  }
  return std::optional<BilanQualification>(std::move(b));
}

Resultat<void> IndexMemoire::NaturesReportees(
    const std::vector<std::string>& sources,
    const std::function<Resultat<void>(const std::vector<Reporte>&)>& traiter) const {
  if (sources.empty()) return {};
  // `source_nature <> ''` lets the partial index on the nature source serve.
  const std::string sql =
      "SELECT f.id, f.chemin, f.dossier, f.nom, f.extension, f.taille, f.modifie, f.accede, f.cree, "
      "f.acces_fiable, f.extractible, f.lecture, f.sensible, "
      "IFNULL(d.applicatif, 0), IFNULL(d.decision, ''), IFNULL(d.motif, '') "
      "FROM fichiers f LEFT JOIN dossiers d ON d.chemin = f.dossier "
      "WHERE f.etat = 'qualifie' AND f.lot_id = 0 AND f.source_nature <> '' AND f.source_nature IN (" +
      marques(sources.size()) + ") AND f.id > ? ORDER BY f.id LIMIT " + std::to_string(kPageReportes);
  std::int64_t apres = 0;
  for (;;) {
    std::vector<Reporte> page;
    {
      auto a = DB();
      auto st = a.preparer(sql);
      if (!st) return echec(st.error());
      int i = 0;
      for (const auto& s : sources) st->lierUn(++i, s);
      st->lierUn(++i, apres);
      auto r = st->pourChaque([&] {
        Reporte p;
        auto& f = p.Fichier;
        LireIdentite(*st, f);
        f.Accede = st->entier(7);
        f.Cree = st->entier(8);
        f.AccesFiable = st->drapeau(9);
        f.Extractible = st->drapeau(10);
        f.Lecture = st->texte(11);
        f.Sensible = st->drapeau(12);
        f.Etat_.clear();  // only the fields read are filled
        p.Dossier.Chemin = f.Dossier;
        p.Dossier.Applicatif = st->drapeau(13);
        p.Dossier.Decision_ = st->texte(14);
        p.Dossier.Motif = st->texte(15);
        page.push_back(std::move(p));
      });
      if (!r) return echec(r.error());
    }
    // The connection is free again: the function may write to the index.
    if (page.empty()) return {};
    if (auto r = traiter(page); !r) return r;
    apres = page.back().Fichier.ID;
  }
}

}  // namespace sorvane::store
