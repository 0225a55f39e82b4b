// The folder activity table: per first-level folder of the analysed root (or,
// for one of them, per folder directly under it) the files and bytes held, how
// many were modified or consulted within 30, 90 and 365 days, the latest
// modification and what was already archived.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "model/model.h"
#include "store/store.h"

namespace sorvane::activite {

// One window of days.
struct Fenetre {
  int Jours = 0;
  std::int64_t Modifies = 0, OctetsMod = 0;
  double PartMod = 0, PartModVol = 0;
  std::int64_t Consultes = 0;  // 0 when access dates are not reliable
  double PartConsult = 0;
};

// One line of the table.
struct Entite {
  std::string Entite;  // the line's folder name, empty for files lying at the level above
  std::string Chemin;
  std::int64_t Fichiers = 0, Octets = 0;  // not archived
  std::array<Fenetre, 3> Fenetres{};      // 30, 90 and 365 days
  std::int64_t DernierMod = 0;            // Unix seconds, 0 when none
  std::int64_t ArchivesN = 0, ArchivesOct = 0;
};

// The table.
struct Tableau {
  std::string Racine;
  bool AccesFiable = false;
  std::int64_t Calcule = 0;  // Unix seconds of the reference time
  std::string Entite;        // the entity asked for, empty for the whole root
  std::vector<::sorvane::activite::Entite> Lignes;  // by bytes, largest first
  ::sorvane::activite::Entite Total;
};

// The table of the whole root (empty entity) or of one entity, at a reference time.
Resultat<Tableau> Calculer(const store::Store& s, std::string_view entite, model::Temps maintenant);
// The folder of an entity of the whole-root table; empty when there is no such line.
Resultat<std::string> CheminDe(const store::Store& s, std::string_view entite, model::Temps maintenant);

template <class J>
void to_json(J& j, const Fenetre& f) {
  j = J{{"jours", f.Jours},
        {"modifies", f.Modifies},
        {"octets_modifies", f.OctetsMod},
        {"part_modifiee", f.PartMod},
        {"part_modifiee_volume", f.PartModVol}};
  if (f.Consultes != 0) j["consultes"] = f.Consultes;
  if (f.PartConsult != 0) j["part_consultee"] = f.PartConsult;
}

template <class J>
void to_json(J& j, const Entite& e) {
  J fenetres = J::array();
  for (const auto& f : e.Fenetres) fenetres.push_back(J(f));
  j = J{{"entite", e.Entite}, {"chemin", e.Chemin}, {"fichiers", e.Fichiers}, {"octets", e.Octets},
        {"fenetres", std::move(fenetres)}};
  if (e.DernierMod != 0) j["dernier_modifie"] = e.DernierMod;
  j["archives_fichiers"] = e.ArchivesN;
  j["archives_octets"] = e.ArchivesOct;
}

// "entite" is left out when empty; "lignes" is an empty array when there is none.
template <class J>
void to_json(J& j, const Tableau& t) {
  j = J{{"racine", t.Racine}, {"acces_fiable", t.AccesFiable}, {"calcule", t.Calcule}};
  if (!t.Entite.empty()) j["entite"] = t.Entite;
  J lignes = J::array();
  for (const auto& l : t.Lignes) lignes.push_back(J(l));
  j["lignes"] = std::move(lignes);
  j["total"] = J(t.Total);
}

// ---- Path rules, shared with the tests. A root in Windows form is cut at "/" and
// "\"; any other path at "/" alone.

// The folder's path under the root ("" for the root itself); none when it is not under it.
std::optional<std::string> relatif(std::string_view dossier, std::string_view racine);
// The pieces of a relative path, empty ones dropped.
std::vector<std::string> decouper(std::string_view relatif, std::string_view racine);
// The root followed by the pieces; the root itself when there is none.
std::string joindre(std::string_view racine, const std::vector<std::string>& pieces);

}  // namespace sorvane::activite
