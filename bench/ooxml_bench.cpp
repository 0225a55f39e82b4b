// Speed of the OOXML word-processing reader: extracts a folder of generated
// .docx files at the default limit and prints files per second per core,
// beside a plain libzip + zlib inflate of the same "word/document.xml" parts.
//   bench_ooxml [files (default 400)] [rounds (default 5)]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extract/lecteurs.h"
#include "mesure.h"

namespace fs = std::filesystem;
using namespace sorvane::extract;
using sorvane::banc::mesurer;

namespace {

// Passed to `extraireOOXML` alone; `gonfler` has no limit and inflates the part to its end, so the
// two readers don't do equal work.
constexpr int kLimite = 4000;

const char* kMots[] = {"facture", "contrat", "client", "montant", "échéance", "règlement", "prestation",
                       "société", "période", "annexe", "article", "paiement", "livraison", "délai",
                       "conditions", "générales", "référence", "commande", "devis", "signature"};

// A run as word processors write it: properties, then the text.
std::string run(const std::string& texte, bool gras) {
  // `texte` goes in without XML escaping, which holds because no word of `kMots` contains an
  // ampersand or an angle bracket.
  std::string r = "<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>";
  if (gras) r += "<w:b/><w:bCs/>";
  // `xml:space` is needed because each generated text ends with a space, which separates it from
  // the next run.
  r += "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"fr-FR\"/></w:rPr><w:t xml:space=\"preserve\">";
  return r + texte + "</w:t></w:r>";
}

// A document.xml of about `paragraphes` paragraphs of varied words.
std::string documentXml(std::mt19937& alea, int paragraphes) {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
  // Both distributions include their upper bound, hence the - 1 on the word index.
  std::uniform_int_distribution<int> mot(0, std::size(kMots) - 1), nb(6, 14);
  for (int p = 0; p < paragraphes; ++p) {
    d += "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00A1B2C3\"><w:pPr><w:pStyle w:val=\"Normal\"/><w:spacing "
         "w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/><w:jc w:val=\"both\"/></w:pPr>";
    // A draw of 6 to 14 gives 3 to 5 runs (6 / 3 + 1 = 3, 14 / 3 + 1 = 5), and each run then draws
    // its own 6 to 14 words. Only the first run of every fifth paragraph is bold.
    for (int r = 0, n = nb(alea) / 3 + 1; r < n; ++r) {
      std::string t;
      for (int m = 0, k = nb(alea); m < k; ++m) t += std::string(kMots[mot(alea)]) + " ";
      d += run(t, r == 0 && p % 5 == 0);
    }
    d += "</w:p>";
  }
  return d + "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
}

// Builds 150 near-identical styles, so that the package also carries a sizeable part besides the
// document itself.
std::string stylesXml() {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles xmlns:w=\"urn:w\">";
  for (int i = 0; i < 150; ++i)
    s += "<w:style w:type=\"paragraph\" w:styleId=\"Style" + std::to_string(i) + "\"><w:name w:val=\"Style " +
         std::to_string(i) + "\"/><w:rPr><w:sz w:val=\"22\"/></w:rPr></w:style>";
  return s + "</w:styles>";
}

// Writes a .docx with the usual parts.
void ecrireDocx(const fs::path& chemin, const std::string& document, const std::string& styles) {
  int err = 0;
  zip_t* z = zip_open(chemin.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) std::exit(1);
  // Owns the bytes of every part until `zip_close`: libzip keeps pointers into these strings, so
  // the vector must neither change nor go away before then.
  std::vector<std::pair<std::string, std::string>> parties = {
      {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
      {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships><Relationship Id=\"rId1\" Target=\"word/document.xml\"/></Relationships>"},
      {"docProps/core.xml", "<?xml version=\"1.0\"?><cp:coreProperties><dc:title>Contrat</dc:title></cp:coreProperties>"},
      {"docProps/app.xml", "<?xml version=\"1.0\"?><Properties><Application>Traitement de texte</Application></Properties>"},
      {"word/_rels/document.xml.rels", "<?xml version=\"1.0\"?><Relationships/>"},
      {"word/document.xml", document},
      {"word/styles.xml", styles},
      {"word/settings.xml", "<?xml version=\"1.0\"?><w:settings><w:zoom w:percent=\"100\"/></w:settings>"},
      {"word/fontTable.xml", "<?xml version=\"1.0\"?><w:fonts><w:font w:name=\"Calibri\"/></w:fonts>"},
  };
  for (const auto& [nom, contenu] : parties) {
    // The final 0 tells libzip not to free the buffer, which still belongs to `parties`.
    zip_source_t* s = zip_source_buffer(z, contenu.data(), contenu.size(), 0);
    zip_file_add(z, nom.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  // The parts are read, compressed and written only here, so an error on the data or the disk
  // shows up at this call.
  if (zip_close(z) != 0) std::exit(1);
}

// The reader under test: what the dispatch does once the file is open.
std::size_t extraire(const std::string& chemin) {
  // Opening the file and asking for its size happen on every call, so they count in the measured
  // time, as `zip_open` does for the peer.
  int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  SourceFichier s(fd, st.st_size);
  auto e = extraireOOXML(s, st.st_size, ".docx", kLimite);
  ::close(fd);
  // The size goes back to `mesurer`, which adds it to its byte total.
  return e.Texte.size();
}

// The peer: libzip opens the package and zlib inflates the whole document.xml.
std::size_t gonfler(const std::string& chemin) {
  int err = 0;
  zip_t* z = zip_open(chemin.c_str(), ZIP_RDONLY, &err);
  zip_file_t* f = zip_fopen(z, "word/document.xml", 0);
  // One buffer per thread: the workers of `mesurer` call this function at the same time and would
  // otherwise overwrite each other's data. It is allocated once per thread and reused from file to
  // file.
  static thread_local std::vector<char> tampon(65536);
  std::size_t total = 0;
  // `zip_fread` returns 0 at the end and a negative value on error, and both end the loop. Each
  // block overwrites the one before, since only the count matters.
  for (zip_int64_t n; (n = zip_fread(f, tampon.data(), tampon.size())) > 0;) total += static_cast<std::size_t>(n);
  zip_fclose(f);
  // The archive was only read, so it is released without the write step of `zip_close`.
  zip_discard(z);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 400;
  const int tours = argc > 2 ? std::atoi(argv[2]) : 5;
  // `mkdtemp` replaces the six X in place, so this must be a writable array and not a pointer to a
  // literal.
  char modele[] = "/tmp/sorvane-bench-ooxml.XXXXXX";
  if (::mkdtemp(modele) == nullptr) return 1;
  const fs::path dossier(modele);

  // With a fixed seed, the same build generates the same documents on each run for a given number
  // of files.
  std::mt19937 alea(42);
  const std::string styles = stylesXml();
  std::vector<std::string> fichiers;
  std::uintmax_t octetsFichiers = 0, octetsXml = 0;
  // 37 and 300 share no factor, so the first 300 files take each length from 10 to 309 paragraphs
  // once, in scattered order: i = 9 gives 10 + 333 % 300 = 43. Later files go through the same
  // lengths again.
  for (int i = 0; i < n; ++i) {
    // From one page to about thirty.
    std::string doc = documentXml(alea, 10 + (i * 37) % 300);
    fs::path p = dossier / ("doc" + std::to_string(i) + ".docx");
    ecrireDocx(p, doc, styles);
    fichiers.push_back(p.string());
    // The size on disk is final here because `ecrireDocx` has already closed the archive.
    octetsFichiers += fs::file_size(p);
    octetsXml += doc.size();
  }
  std::printf("%d fichiers .docx générés : %.1f Ko en moyenne, document.xml de %.1f Ko en moyenne\n", n,
              octetsFichiers / 1024.0 / n, octetsXml / 1024.0 / n);

  // `hardware_concurrency` may return 0 when the count is unknown; the floor of 1 keeps a worker
  // running and avoids a division by zero in `mesurer`.
  const unsigned coeurs = std::max(1u, std::thread::hardware_concurrency());
  // Both readers go through the same `std::function` type, so the cost of the indirect call is the
  // same on each side.
  struct Ligne {
    const char* nom;
    std::function<std::size_t(const std::string&)> lire;
  } lignes[] = {{"extraireOOXML (limite 4000)", extraire}, {"pair : libzip + zlib, document.xml entier", gonfler}};
  // One thread first, then one per core. The figure is already divided by the thread count, so
  // perfect scaling would print the same value twice, and a drop shows what the threads lose to
  // each other.
  for (unsigned fils : {1u, coeurs}) {
    for (const auto& l : lignes) {
      double v = mesurer(fichiers, tours, fils, l.lire);
      std::printf("%-45s %2u fil(s) : %8.0f fichiers/s par cœur\n", l.nom, fils, v);
    }
  }
  // `mesurer` joins its workers before it returns, so no thread still has a file to open when the
  // folder goes.
  fs::remove_all(dossier);
  return 0;
}
