// Speed of the Outlook mailbox reader: reads generated stores of 500 and
// 20 000 messages at the default limit and prints stores/s and MB/s beside
// `readpst -q -o <dir>` on the same stores in the same run, with the ratio.
// The time per store should stay flat from 500 to 20 000 messages: a store
// costs at most its budgets.
//   bench_pst [rounds (default 5)]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract/lecteurs.h"
#include "extract/pst_ecrivain_test.h"

namespace fs = std::filesystem;
using namespace sorvane::extract;

namespace {

// Builds the store in memory and returns its bytes. The message number goes into the subject and
// every body line, so no two messages have the same text.
std::string boite(int messages) {
  essai::StorePST s;
  s.methode = 1;
  for (int i = 0; i < messages; ++i) {
    std::string corps;
    for (int k = 0; k < 40; ++k) corps += "ligne " + std::to_string(k) + " du message " + std::to_string(i) + ". ";
    s.message(static_cast<std::uint32_t>(i),
              {essai::unicode(0x001A, "IPM.Note"), essai::unicode(0x0037, "Objet " + std::to_string(i)),
               essai::unicode(0x0C1A, "Expéditeur"), essai::unicode(0x0E04, "Destinataire"),
               essai::unicode(0x1000, corps)});
  }
  return s.construire();
}

double secondes(std::chrono::steady_clock::time_point debut) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round: an argument that is not a number reads as 0 and becomes 1, so the
  // divisions by `tours` hold.
  const int tours = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dossier = fs::temp_directory_path() / ("bench_pst_" + std::to_string(::getpid()));
  fs::create_directories(dossier);
  // The shell's `command -v` returns 0 only when readpst is found; otherwise the peer is skipped
  // and its columns print 0.0.
  const bool readpst = std::system("command -v readpst >/dev/null 2>&1") == 0;
  std::printf("%-10s %12s %12s %12s %12s %8s\n", "messages", "sorvane/s", "sorvane MB/s", "readpst/s", "readpst MB/s",
              "rapport");
  for (int messages : {500, 20000}) {
    const fs::path chemin = dossier / ("boite" + std::to_string(messages) + ".pst");
    // The temporary stream is closed at the end of this statement, so the size read next is that
    // of the whole file.
    std::ofstream(chemin, std::ios::binary) << boite(messages);
    const double mo = static_cast<double>(fs::file_size(chemin)) / 1e6;

    const int fd = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 1;
    SourceFichier source(fd, static_cast<std::int64_t>(fs::file_size(chemin)));
    auto debut = std::chrono::steady_clock::now();
    std::size_t octets = 0;
    // The text sizes are summed over the rounds and divided by `tours` when printed, which gives
    // the bytes of text of one reading.
    for (int t = 0; t < tours; ++t) octets += extrairePST(source, source.taille(), kLimiteParDefaut).Texte.size();
    const double nous = secondes(debut) / tours;
    ::close(fd);

    // Stays 0 when the peer does not run; the printing below tests it before dividing.
    double eux = 0;
    if (readpst) {
      const fs::path sortie = dossier / "sortie";
      debut = std::chrono::steady_clock::now();
      for (int t = 0; t < tours; ++t) {
        // Each round starts from an empty output folder. This removal, the start of the shell and
        // the writing of the output all count in the peer's time.
        fs::remove_all(sortie);
        fs::create_directories(sortie);
        const std::string c = "readpst -q -o '" + sortie.string() + "' '" + chemin.string() + "' >/dev/null 2>&1";
        if (std::system(c.c_str()) != 0) std::fprintf(stderr, "readpst a échoué sur %s\n", chemin.c_str());
      }
      eux = secondes(debut) / tours;
    }
    // Both times are seconds per store, so their inverse is stores per second. The last ratio is
    // the peer's time over ours, above 1 when this reader is faster: 0.5 s against 0.1 s prints
    // 5.0.
    std::printf("%-10d %12.1f %12.1f %12.1f %12.1f %8.1f   (%zu octets de texte)\n", messages, 1 / nous, mo / nous,
                eux > 0 ? 1 / eux : 0.0, eux > 0 ? mo / eux : 0.0, eux > 0 ? eux / nous : 0.0, octets / tours);
  }
  fs::remove_all(dossier);
  return 0;
}
