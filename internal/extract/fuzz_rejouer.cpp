// Replays files through a fuzz harness without libFuzzer: each argument is a
// file or a folder of files, each file is given to the harness whole and must
// end within two seconds. The harness aborts on a failed check.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> fichiers;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::directory_iterator(argv[i], ec))
        if (e.is_regular_file()) fichiers.push_back(e.path());
    } else if (fs::is_regular_file(argv[i], ec)) {
      fichiers.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "introuvable : %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(fichiers.begin(), fichiers.end());
  if (fichiers.empty()) {
    std::fprintf(stderr, "aucun fichier à rejouer\n");
    return 2;
  }
  int lents = 0;
  for (const auto& p : fichiers) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", p.c_str());
    const auto debut = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    if (s > 2.0) {
      std::fprintf(stderr, "trop lent : %s en %.2f s\n", p.c_str(), s);
      ++lents;
    }
  }
  std::printf("%zu fichiers rejoués, %d trop lents\n", fichiers.size(), lents);
  return lents ? 1 : 0;
}
