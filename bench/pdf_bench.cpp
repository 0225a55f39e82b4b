// Speed of the PDF reader: extracts the committed PDF fixtures (LibreOffice,
// groff, cairo, ghostscript and qpdf's rewrites of them) at the default limit
// and prints files/s and MB/s beside `pdftotext` run on the same files in the
// same run, with the ratio.
//   bench_pdf [rounds (default 20)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "extract/extract.h"

namespace fs = std::filesystem;

namespace {

double secondes(std::chrono::steady_clock::time_point debut) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int tours = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<std::string> fichiers;
  std::uintmax_t octets = 0;
  for (const auto& e : fs::directory_iterator(std::string(SORVANE_SOURCE) + "/internal/extract/testdata/pdf"))
    if (e.path().extension() == ".pdf") {
      fichiers.push_back(e.path().string());
      octets += e.file_size();
    }
  if (fichiers.empty()) return 1;
  const double mo = static_cast<double>(octets) / 1e6;

  auto debut = std::chrono::steady_clock::now();
  std::size_t texte = 0;
  for (int t = 0; t < tours; ++t)
    for (const auto& f : fichiers) texte += sorvane::extract::Extraire(f, 0).extrait.Texte.size();
  const double nous = secondes(debut) / tours;

  double eux = 0;
  if (std::system("command -v pdftotext >/dev/null 2>&1") == 0) {
    debut = std::chrono::steady_clock::now();
    for (int t = 0; t < tours; ++t)
      for (const auto& f : fichiers)
        if (std::system(("pdftotext -enc UTF-8 '" + f + "' - >/dev/null 2>&1").c_str()) != 0)
          std::fprintf(stderr, "pdftotext a échoué sur %s\n", f.c_str());
    eux = secondes(debut) / tours;
  }
  const double n = static_cast<double>(fichiers.size());
  std::printf("%-8s %12s %12s %14s %14s %8s\n", "fichiers", "sorvane/s", "sorvane MB/s", "pdftotext/s",
              "pdftotext MB/s", "rapport");
  std::printf("%-8zu %12.1f %12.2f %14.1f %14.2f %8.1f   (%zu octets de texte)\n", fichiers.size(), n / nous, mo / nous,
              eux > 0 ? n / eux : 0.0, eux > 0 ? mo / eux : 0.0, eux > 0 ? eux / nous : 0.0, texte / tours);
  return 0;
}
