// Speed of the Excel and PowerPoint 97-2003 readers: extracts a folder of
// generated .xls and .ppt files at the default limit and prints files per
// second per core, beside xls2csv and catppt (catdoc) run on the same files in
// the same run, one process per share of the folder.
//   bench_bureau97 [files of each kind (default 400)] [rounds (default 3)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extract/lecteurs.h"
#include "mesure.h"
#include "extract/ole.h"
#include "extract/ole_ecrivain_test.h"

// Builds workbooks and presentations byte by byte in memory, writes them to a temporary folder,
// then times the text extraction on them beside an external tool. Small helpers assemble records
// from the inside out, each length being taken from a finished body, and fichierSimple wraps the
// resulting streams into a file. Main runs one untimed pass to size the extracted text, then
// measures both sides with the same files, rounds and degree of parallelism. A single random
// generator feeds all the contents, so the order of generation decides what each file holds.
extern char** environ;

namespace fs = std::filesystem;
using namespace sorvane::extract;
using sorvane::banc::mesurer;
using essai::CFB;

namespace {

// The result line in main spells 4000 out in its text, so the two change together.
constexpr int kLimite = 4000;

// Words may hold only ASCII and letters whose UTF-8 form starts with 0xC3, the one lead byte
// phrase converts.
const char* kMots[] = {"facture", "contrat", "client", "montant", "échéance", "règlement", "prestation",
                       "société", "période", "annexe", "article", "paiement", "livraison", "délai",
                       "conditions", "générales", "référence", "commande", "devis", "signature"};

// Low byte first: 0x0809 becomes 09 08.
std::string o16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Widens each byte to one 16-bit unit, so the input must hold one byte per character. The cast to
// unsigned char keeps a byte such as 0xE9 from being sign-extended to 0xFFE9.
std::string utf16(const std::string& ascii) {
  std::string b;
  for (char c : ascii) b += o16(static_cast<unsigned char>(c));
  return b;
}

// A phrase of `n` words, in Latin-1 (the words' accents included).
std::string phrase(std::mt19937& alea, int n) {
  std::uniform_int_distribution<int> mot(0, std::size(kMots) - 1);
  std::string utf8;
  for (int i = 0; i < n; ++i) utf8 += std::string(i ? " " : "") + kMots[mot(alea)];
  std::string latin;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // After 0xC3 the second byte runs from 0x80 to 0xBF, and adding 0x40 gives the Latin-1 code: é
    // is C3 A9, hence E9. The increment inside the expression consumes that second byte.
    if (c == 0xC3 && i + 1 < utf8.size()) latin += static_cast<char>(0x40 + static_cast<unsigned char>(utf8[++i]));
    else latin += static_cast<char>(c);
  }
  return latin;
}

// ---- Workbooks: globals with XFs, sheet names and shared strings; sheets of labels and numbers ----

std::string rec(std::uint16_t type, const std::string& d) { return o16(type) + o16(static_cast<std::uint16_t>(d.size())) + d; }
std::string bof(std::uint16_t dt) { return rec(0x0809, o16(0x0600) + o16(dt) + std::string(12, '\0')); }

std::string classeur(std::mt19937& alea, int lignes) {
  std::string g = bof(5) + rec(0x0042, o16(1200));
  // Only the last of the 21 records, index 20, carries 14. The fourth column selects it through xf
  // 20, while the other cells use 15.
  for (int i = 0; i < 21; ++i) g += rec(0x00E0, o16(0) + o16(i == 20 ? 14 : 0) + std::string(16, '\0'));
  for (const char* nom : {"Ventes", "Clients"}) g += rec(0x0085, CFB::mot(0) + o16(0) + std::string(1, static_cast<char>(std::strlen(nom))) + '\0' + nom);
  // Shared strings, kept within one record.
  std::vector<std::string> chaines;
  std::string sst;
  while (chaines.size() < 400) {
    std::string s = phrase(alea, 1 + chaines.size() % 4);
    // Three bytes go with each string: two for its length and one zero. The cap can end the loop
    // before 400 strings, so the counts written below come from chaines. The first phrase is one
    // short word and fits, which keeps the upper bound of idx from wrapping below zero.
    if (sst.size() + s.size() + 3 > 8000) break;
    sst += o16(static_cast<std::uint16_t>(s.size())) + '\0' + s;
    chaines.push_back(s);
  }
  g += rec(0x00FC, CFB::mot(static_cast<std::uint32_t>(chaines.size())) + CFB::mot(static_cast<std::uint32_t>(chaines.size())) + sst);
  g += rec(0x000A, "");
  std::uniform_int_distribution<std::uint32_t> idx(0, static_cast<std::uint32_t>(chaines.size() - 1));
  for (int f = 0; f < 2; ++f) {
    g += bof(0x10);
    for (int r = 0; r < lignes; ++r) {
      auto cellule = [&](int c, int xf) { return o16(static_cast<std::uint16_t>(r)) + o16(static_cast<std::uint16_t>(c)) + o16(static_cast<std::uint16_t>(xf)); };
      g += rec(0x00FD, cellule(0, 15) + CFB::mot(idx(alea)));
      g += rec(0x00FD, cellule(1, 15) + CFB::mot(idx(alea)));
      // Spreads the amounts without drawing from the generator: row 13 gives 102947, then 2947
      // after the modulo, hence 29.47.
      double v = (r * 7919 % 100000) / 100.0;
      std::string n(8, '\0');
      std::memcpy(n.data(), &v, 8);
      g += rec(0x0203, cellule(2, 15) + n);
      // The integer sits above two low bits, set here to 2: row 0 gives 44000 * 4 + 2 = 176002.
      g += rec(0x027E, cellule(3, 20) + CFB::mot(((44000u + r) << 2) | 2));
    }
    g += rec(0x000A, "");
  }
  return essai::fichierSimple({{u"Workbook", g}});
}

// ---- Presentations: a document container with its text lists, a master with placeholders, slides ----

std::string enr(std::uint16_t verInst, std::uint16_t type, const std::string& d) {
  return o16(verInst) + o16(type) + CFB::mot(static_cast<std::uint32_t>(d.size())) + d;
}
// The low four bits, all set, mark a record whose body is itself a run of records.
std::string conteneur(std::uint16_t type, const std::string& d) { return enr(0x000F, type, d); }
// The placement byte lies at offset 4 of an 8-byte atom. The text passes through utf16, so it must
// be one byte per character.
std::string forme(int placement, const std::string& texte) {
  std::string atome = CFB::mot(0) + std::string(1, static_cast<char>(placement)) + std::string(3, '\0');
  return conteneur(0xF004, enr(0, 0xF00A, std::string(8, '\0')) + conteneur(0xF011, enr(0, 0x0BC3, atome)) +
                               conteneur(0xF00D, enr(0, 0x0F9F, CFB::mot(0)) + enr(0, 0x0FA0, utf16(texte)) +
                                                     enr(0, 0x0FA1, std::string(18, '\0'))));
}
std::string dessin(const std::string& formes) { return conteneur(0x040C, conteneur(0xF002, conteneur(0xF003, formes))); }

std::string presentation(std::mt19937& alea, int diapos) {
  std::string liste, diapositives;
  for (int i = 0; i < diapos; ++i) {
    std::string titre = "Diapositive " + std::to_string(i + 1), corps = phrase(alea, 25);
    // In Latin-1 an accented letter is one byte, so each is replaced one for one and the length
    // stays the same.
    for (char& c : corps) if (static_cast<unsigned char>(c) >= 0x80) c = 'e';
    // The title is stored twice, in the document's list and in the slide's own shape; the body is
    // stored in the slide alone.
    liste += enr(0, 0x03F3, std::string(20, '\0')) + enr(0, 0x0F9F, CFB::mot(0)) + enr(0, 0x0FA0, utf16(titre));
    diapositives += conteneur(0x03EE, enr(2, 0x03EF, std::string(24, '\0')) + dessin(forme(13, titre) + forme(14, corps)));
  }
  std::string document = conteneur(0x03E8, enr(0, 0x03E9, std::string(40, '\0')) + conteneur(0x0FF0, liste));
  std::string masque = conteneur(0x03F8, dessin(forme(1, "Cliquez pour modifier le titre") + forme(2, "Cliquez pour modifier le texte")));
  std::string utilisateur(20, '\0');
  CFB::poser32(utilisateur, 0, 20);
  CFB::poser32(utilisateur, 12, 0xE391C05F);
  return essai::fichierSimple({{u"PowerPoint Document", document + masque + diapositives}, {u"Current User", utilisateur}});
}

// ---- Measures ----

// The reader under test: what the dispatch does once the file is open.
std::size_t extraire(const std::string& chemin) {
  int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  // The source is given the open descriptor, so the close comes after the extraction.
  SourceFichier s(fd, st.st_size);
  auto e = extraireOLE(s, st.st_size, kLimite);
  ::close(fd);
  return e.Texte.size();
}

// The peer: `outil -d utf-8` on the folder, split among `fils` processes
// (several files per process, so that starting them weighs little); best
// round, or 0 when the tool cannot be started.
double mesurerOutil(const char* outil, const std::vector<std::string>& fichiers, int tours, unsigned fils) {
  double meilleur = 0;
  for (int t = 0; t < tours; ++t) {
    auto debut = std::chrono::steady_clock::now();
    std::vector<pid_t> enfants;
    for (unsigned i = 0; i < fils; ++i) {
      std::vector<std::string> args = {outil, "-d", "utf-8"};
      // Deals the files out in turn: with 400 files and 4 processes, process 1 takes 1, 5, 9 and
      // so on up to 397, 100 in all.
      for (std::size_t k = i; k < fichiers.size(); k += fils) args.push_back(fichiers[k]);
      std::vector<char*> argv;
      // These pointers lead into args, which must not change or go away before the spawn.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid;
      const int r = posix_spawnp(&pid, outil, &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      // posix_spawnp returns the error number itself rather than -1.
      if (r != 0) return 0;
      enfants.push_back(pid);
    }
    for (pid_t pid : enfants) {
      int statut = 0;
      ::waitpid(pid, &statut, 0);
      if (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0) return 0;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    // The slowest process sets the time. 400 files in 0.5 s over 4 processes count as 200 per
    // second per core.
    meilleur = std::max(meilleur, static_cast<double>(fichiers.size()) / s / fils);
  }
  return meilleur;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 400;
  const int tours = argc > 2 ? std::atoi(argv[2]) : 3;
  // A writable array, because mkdtemp replaces the X's in place.
  char modele[] = "/tmp/sorvane-bench-bureau97.XXXXXX";
  if (::mkdtemp(modele) == nullptr) return 1;
  const fs::path dossier(modele);

  // The fixed seed repeats the same draws at each run. The braced list below is evaluated left to
  // right, so the workbook draws before the presentation.
  std::mt19937 alea(42);
  struct Sorte {
    const char* ext;
    const char* pair;
    std::vector<std::string> fichiers;
    std::uintmax_t octets = 0;
  } sortes[] = {{".xls", "xls2csv", {}, 0}, {".ppt", "catppt", {}, 0}};
  // For i = 11 the workbook gets 5 + 7 = 12 rows per sheet and the presentation 2 + 23 = 25
  // slides.
  for (int i = 0; i < n; ++i) {
    // From a few rows to a few hundred, from a few slides to about forty.
    const std::string contenus[] = {classeur(alea, 5 + (i * 37) % 400), presentation(alea, 2 + (i * 13) % 40)};
    // The index s pairs contenus with sortes, so both keep the order .xls, .ppt.
    for (int s = 0; s < 2; ++s) {
      std::string nom = std::to_string(i);
      nom += sortes[s].ext;
      fs::path p = dossier / nom;
      // The temporary stream is destroyed at the end of the statement, which closes the file
      // before it is read.
      std::ofstream(p, std::ios::binary) << contenus[s];
      sortes[s].fichiers.push_back(p.string());
      sortes[s].octets += contenus[s].size();
    }
  }
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned coeurs = std::max(1u, std::thread::hardware_concurrency());
  for (auto& s : sortes) {
    std::size_t texte = 0;
    for (const auto& f : s.fichiers) texte += extraire(f);
    std::printf("%d fichiers %s générés : %.1f Ko en moyenne, %.0f octets de texte extraits en moyenne\n", n, s.ext,
                s.octets / 1024.0 / n, static_cast<double>(texte) / n);
    for (unsigned fils : {1u, coeurs}) {
      const double nous = mesurer(s.fichiers, tours, fils, extraire);
      const double pair = mesurerOutil(s.pair, s.fichiers, tours, fils);
      std::printf("  extraireOLE (limite 4000) %2u fil(s) : %8.0f fichiers/s par cœur\n", fils, nous);
      // Zero stands for a failed peer, and the test also keeps the ratio from dividing by it.
      if (pair > 0)
        std::printf("  pair : %-17s %2u fil(s) : %8.0f fichiers/s par cœur (rapport %.1f)\n", s.pair, fils, pair, nous / pair);
      else
        std::printf("  pair : %s absent ou en échec\n", s.pair);
    }
  }
  fs::remove_all(dossier);
  return 0;
}
