// Counts and byte sizes for people, and the judgement of last-access dates.
#include <cmath>
#include <cstdlib>
#include <set>

#include "scan/scan.h"
#include "texte/texte.h"

namespace sorvane::scan {

std::string Nombre(std::int64_t n) { return texte::groupe(n, texte::kInsecable); }

namespace {

// One truncated decimal after a decimal comma, dropped when it is 0.
std::string trim(std::int64_t dixiemes) {
  const std::int64_t chiffre = dixiemes % 10;
  std::string s = Nombre(dixiemes / 10);
  if (chiffre != 0) {
    s.push_back(',');
    s.push_back(static_cast<char>('0' + chiffre));
  }
  return s;
}

}  // namespace

std::string TailleLisible(std::int64_t octets) {
  if (octets < 1024) return Nombre(octets) + " o";
  static const char* const kUnites[] = {"Ko", "Mo", "Go", "To", "Po"};
  int divisions = 0;
  // Beyond the petabyte the size stays in "Po".
  for (std::int64_t q = octets; q >= 1024 && divisions < 5; q /= 1024) ++divisions;
  const double valeur = static_cast<double>(octets) / std::pow(1024.0, divisions);
  return trim(static_cast<std::int64_t>(valeur * 10)) + " " + kUnites[divisions - 1];
}

bool AccesFiable(const std::vector<model::Fichier>& fichiers) {
  if (fichiers.size() < 20) return false;
  std::int64_t proches = 0;
  std::set<std::int64_t> jours;
  for (const auto& f : fichiers) {
    if (f.Accede == 0) continue;
    if (std::llabs(f.Accede - f.Modifie) < 2) ++proches;
    jours.insert(f.Accede / 86400);
  }
  const std::int64_t part = proches * 100 / static_cast<std::int64_t>(fichiers.size());
  return part <= 90 && jours.size() > 2;
}

}  // namespace sorvane::scan
