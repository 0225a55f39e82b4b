// The pieces of the settings, backup, about and preferences routes that their
// tests check one by one.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace sorvane::web {

// One library of the about page.
struct Composant {
  std::string nom, version, licence;
};

// The backup file of an absolute destination: ".db" appended unless the last
// element already ends with it (in any case).
std::string cheminSauvegarde(std::string_view destination);
// The proposed backup file: "Sauvegardes/sorvane-YYYY-MM-DD-HHMM.db" beside the
// index, in local time; empty for an empty index path.
std::string sauvegardeProposee(const std::string& index, std::time_t maintenant);
// A duration rounded to the nearest tenth of a second, written as "0s", "300ms", "1.2s", "1m2.5s".
std::string dureeArrondie(std::chrono::nanoseconds d);
// Whether a preference key is accepted: "recherches", or "colonnes." and lower-case
// letters a to z, at most 40 bytes in all.
bool clePreferenceValide(std::string_view cle);
// The SHA-256 of the running program's file in lower-case hexadecimal, computed
// once; empty for the life of the process when it failed.
std::string empreinteBinaire();

}  // namespace sorvane::web
