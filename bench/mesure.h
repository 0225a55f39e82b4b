// What the benchmark programs share: files per second per core of a reader
// over a folder of files, on a given number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::banc {

// Files per second per core over `tours` rounds of the folder on `fils` threads (best round).
inline double mesurer(const std::vector<std::string>& fichiers, int tours, unsigned fils,
                      const std::function<std::size_t(const std::string&)>& lire) {
  double meilleur = 0;
  for (int t = 0; t < tours; ++t) {
    std::atomic<std::size_t> suivant{0}, octets{0};
    auto debut = std::chrono::steady_clock::now();
    std::vector<std::jthread> travailleurs;
    for (unsigned i = 0; i < fils; ++i)
      travailleurs.emplace_back([&] {
        for (std::size_t k; (k = suivant++) < fichiers.size();) octets += lire(fichiers[k]);
      });
    travailleurs.clear();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    meilleur = std::max(meilleur, static_cast<double>(fichiers.size()) / s / fils);
  }
  return meilleur;
}

}  // namespace sorvane::banc
