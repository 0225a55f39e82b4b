// sorvane-extraire: prints the reading reason and the extract of each file
// given, so that every reader can be checked by hand; for a PDF, also the
// road its text came by and the figures each test judged.
//   sorvane-extraire [-l LIMITE] FICHIER...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "extract/extract.h"
#include "extract/pdf_texte.h"
#include "extract/source.h"

namespace {

using namespace sorvane::extract;

// A share as "12,5 %".
std::string pourcent(double part, double tout) {
  char b[32];
  // An empty total gives 0.0 rather than a division by zero; 1 out of 8 gives "12.5 %" before the
  // comma is put in.
  std::snprintf(b, sizeof b, "%.1f %%", tout > 0 ? 100.0 * part / tout : 0.0);
  std::string s = b;
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

std::string oui(bool b) { return b ? "oui" : "non"; }

// The figures of the readability and plausibility tests on one candidate.
void jugement(const char* nom, const std::string& t) {
  // The measures are printed beside the verdicts, so a refusal can be traced to the share that
  // caused it.
  const mesureLisible l = mesurerLisible(t);
  const mesurePlausible p = mesurerPlausible(t);
  std::printf("  %s : %zu octets, %zu caractères ; lisible %s (lettres en mots %s, caractères plausibles %s) ; "
              "plausible %s (mots %zu, latins %zu, probables %s, lettres non latines %zu)\n",
              nom, t.size(), l.caracteres, oui(lisible(t, 12)).c_str(),
              pourcent(static_cast<double>(l.lettresMots), static_cast<double>(l.total)).c_str(),
              pourcent(static_cast<double>(l.plausibles), static_cast<double>(l.total)).c_str(),
              oui(plausible(t)).c_str(), p.mots, p.latins,
              pourcent(static_cast<double>(p.probables), static_cast<double>(p.latins)).c_str(), p.horsLatin);
}

// Reads a PDF again with its road followed, and prints that road.
void routeDuPDF(const char* chemin, int limite) {
  // With O_NOFOLLOW a symbolic link does not open, and its road is then silently left out.
  const int fd = ::open(chemin, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  char tete[512];
  // Stays 0 unless the path is a regular file, so the test below also covers a failed fstat and
  // other kinds of file.
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, tete, sizeof tete, 0);
  if (n <= 0 || std::string_view(tete, static_cast<std::size_t>(n)).find("%PDF-") == std::string_view::npos) {
    ::close(fd);
    return;
  }
  // Declared outside the try so that what was recorded before a Defaut can still be printed after
  // it.
  routePDF r;
  try {
    SourceFichier source(fd, st.st_size);
    extrairePDFSuivi(source, st.st_size, limite, &r);
  } catch (const Defaut&) {
    std::printf("  route : lecture interrompue par un défaut du fichier\n");
  }
  ::close(fd);
  // An empty string means that no road was taken, hence the test on its first character.
  const char* prise = *r.prise ? r.prise : "aucune";
  std::printf("  route : %s\n", prise);
  // Nothing further is printed for an encrypted document.
  if (r.chiffre) {
    std::printf("  chiffrement déclaré\n");
    return;
  }
  if (!r.modele) {
    std::printf("  structure : modèle du document non chargé\n");
  } else {
    const bilanStructure& b = r.structure;
    // A null echec means that the structured text was kept; otherwise it names the reason for the
    // refusal.
    std::printf("  structure : %s ; pages %d, polices %d dont %d non fiables, codes traduits %lld sur %lld (%s)\n",
                b.echec ? b.echec : "retenue", b.pages, b.polices, b.nonFiables, static_cast<long long>(b.resolus),
                static_cast<long long>(b.codes),
                pourcent(static_cast<double>(b.resolus), static_cast<double>(b.codes)).c_str());
    for (const policeNonFiable& p : b.detailNonFiables)
      std::printf("  police non fiable : %s ; codes traduits %lld sur %lld\n", p.nom.empty() ? "(sans nom)" : p.nom.c_str(),
                  static_cast<long long>(p.resolus), static_cast<long long>(p.codes));
    if (!b.texte.empty()) jugement("texte structuré", b.texte);
    if (b.echec && !b.texte.empty()) std::printf("  texte structuré refusé : %s\n", b.texte.c_str());
  }
  // The candidates below belong to the scan, so there is nothing to judge when it did not run.
  if (!r.balayage) return;
  jugement(r.directBon ? "direct (acceptable)" : "direct (refusé)", r.direct);
  // The ratio is already a share, hence the total of 1: 0.5 prints as "50,0 %".
  std::printf("  carte : codes connus %s\n", pourcent(r.ratioCarte, 1).c_str());
  jugement(r.carteBonne ? "carte (acceptable)" : "carte (refusée)", r.carte);
  if (r.glyphesTentes) jugement("glyphes", r.glyphes);
}

int usage() {
  std::fputs("usage : sorvane-extraire [-l LIMITE] FICHIER...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Left at 0 when no -l is given, and passed on as it is.
  int limite = 0;
  int i = 1;
  // The option is recognised in first place only; later on, "-l" is taken as a file name.
  if (i < argc && std::string_view(argv[i]) == "-l") {
    if (i + 1 >= argc) return usage();
    const std::string_view v = argv[i + 1];
    auto [fin, ec] = std::from_chars(v.data(), v.data() + v.size(), limite);
    // from_chars stops at the first character it cannot use, so "40x" yields 40 without an error;
    // comparing the end position is what refuses it.
    if (ec != std::errc{} || fin != v.data() + v.size()) {
      std::fprintf(stderr, "erreur : limite invalide : %s\n", argv[i + 1]);
      return 2;
    }
    i += 2;
  }
  if (i >= argc) return usage();
  int code = 0;
  for (; i < argc; ++i) {
    // A file in error sets the exit code to 1 but does not stop the loop, so the remaining files
    // are still printed. Code 2 is kept for a wrong command line.
    const auto r = sorvane::extract::Extraire(argv[i], limite);
    std::printf("%s\n", argv[i]);
    std::printf("  raison : %s\n", r.extrait.Raison.empty() ? "(aucune)" : r.extrait.Raison.c_str());
    if (r.erreur) {
      std::printf("  erreur : %s\n", r.erreur->message().c_str());
      code = 1;
    }
    std::printf("  octets : %zu\n", r.extrait.Texte.size());
    // Opens and reads the file a second time, apart from the extraction above, and prints nothing
    // for a file without a PDF header in its first 512 bytes.
    routeDuPDF(argv[i], limite);
    std::printf("  texte : %s\n", r.extrait.Texte.c_str());
  }
  return code;
}
