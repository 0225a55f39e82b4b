// The extraction entry: metadata, opening without access update, the head,
// the extension and its category, and the dispatch to the reader that the
// head's signature and the extension point to, under a crash net.
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/extract.h"
#include "extract/lecteurs.h"
#include "extract/ole.h"
#include "lecture/lecture.h"
#include "texte/texte.h"

namespace sorvane::extract {

namespace {

// Upper bound of the bytes read for the dispatch. The signature tests see no further, and a
// shorter file gives a shorter head.
constexpr std::size_t kTete = 512;

// The 106 extensions of the category table.
struct ExtensionCategorie {
  // With its leading dot and in lower case: categorie() compares exactly.
  std::string_view ext;
  categorieFichier cat;
};
// The count must follow the rows. One row too many does not compile, but one too few leaves an
// element with an empty extension, which would then match a name that has none.
constexpr std::array<ExtensionCategorie, 106> kCategories = {{
    {".txt", catTexte}, {".md", catTexte}, {".csv", catTexte}, {".log", catTexte}, {".json", catTexte},
    {".xml", catTexte}, {".html", catTexte}, {".htm", catTexte}, {".tsv", catTexte}, {".ini", catTexte},
    {".yml", catTexte}, {".yaml", catTexte}, {".rtf", catTexte}, {".eml", catTexte}, {".srt", catTexte},
    {".sql", catTexte},
    {".docx", catOOXML}, {".xlsx", catOOXML}, {".pptx", catOOXML}, {".docm", catOOXML}, {".xlsm", catOOXML},
    {".pptm", catOOXML},
    {".pdf", catPDF},
    {".doc", catOffice97}, {".xls", catOffice97}, {".ppt", catOffice97}, {".dot", catOffice97},
    {".xlt", catOffice97}, {".pot", catOffice97}, {".pps", catOffice97}, {".msg", catOffice97},
    {".pub", catOffice97}, {".vsd", catOffice97}, {".wpd", catOffice97},
    {".jpg", catImage}, {".jpeg", catImage}, {".png", catImage}, {".gif", catImage}, {".bmp", catImage},
    {".tif", catImage}, {".tiff", catImage}, {".webp", catImage}, {".heic", catImage}, {".ico", catImage},
    {".psd", catImage}, {".ai", catImage}, {".eps", catImage}, {".raw", catImage}, {".cr2", catImage},
    {".nef", catImage},
    {".mp4", catVideo}, {".avi", catVideo}, {".mkv", catVideo}, {".mov", catVideo}, {".wmv", catVideo},
    {".flv", catVideo}, {".webm", catVideo}, {".mpg", catVideo}, {".mpeg", catVideo}, {".m4v", catVideo},
    {".mp3", catSon}, {".wav", catSon}, {".flac", catSon}, {".aac", catSon}, {".ogg", catSon},
    {".wma", catSon}, {".m4a", catSon}, {".aif", catSon},
    {".exe", catProgramme}, {".dll", catProgramme}, {".msi", catProgramme}, {".com", catProgramme},
    {".sys", catProgramme}, {".so", catProgramme}, {".dylib", catProgramme}, {".apk", catProgramme},
    {".ocx", catProgramme},
    {".zip", catArchive}, {".rar", catArchive}, {".7z", catArchive}, {".tar", catArchive}, {".gz", catArchive},
    {".bz2", catArchive}, {".xz", catArchive}, {".iso", catArchive}, {".cab", catArchive}, {".tgz", catArchive},
    {".mdb", catBase}, {".accdb", catBase}, {".db", catBase}, {".sqlite", catBase}, {".mdf", catBase},
    {".ldf", catBase}, {".dbf", catBase}, {".bak", catBase}, {".pst", catBase}, {".ost", catBase},
    {".edb", catBase},
    {".odt", catODF}, {".ods", catODF}, {".odp", catODF}, {".odg", catODF}, {".ott", catODF},
    {".ots", catODF}, {".otp", catODF}, {".otg", catODF},
}};

// Whether the head begins with the given bytes.
bool commencePar(std::span<const std::uint8_t> tete, std::string_view debut) {
  return vue(tete).starts_with(debut);
}

// The ZIP and compound-file signatures.
bool estZIP(std::span<const std::uint8_t> tete) { return commencePar(tete, "PK\x03\x04"); }
bool estCompose(std::span<const std::uint8_t> tete) { return commencePar(tete, "\xd0\xcf\x11\xe0"); }

// An OpenDocument package: a ZIP whose stored first entry is its "mimetype".
bool estODF(std::span<const std::uint8_t> tete) {
  if (!estZIP(tete)) return false;
  // A ZIP local header is 30 bytes long and the entry's name follows it. With no extra field and
  // no compression, the content comes right after the name, so "mimetype" and its value read as
  // one string from offset 30, well within these 128 bytes.
  return vue(tete.first(std::min<std::size_t>(tete.size(), 128)))
             .find("mimetypeapplication/vnd.oasis.opendocument.") != std::string_view::npos;
}

// The OOXML extension that an Office 97-2003 extension holding a ZIP is read by.
std::string_view moderniser(std::string_view ext) {
  if (ext == ".ppt") return ".pptx";
  if (ext == ".xls") return ".xlsx";
  return ".docx";
}

// "acces" for a permission error, "lecture_impossible" for any other.
std::string_view raisonErreur(const Erreur& e) {
  // numeroSysteme() searches the whole cause chain, so a permission error is still recognised
  // after being wrapped with context.
  const int n = e.numeroSysteme();
  return n == EACCES || n == EPERM ? kAcces : kLectureImpossible;
}

Extraction echecLecture(const Erreur& e) { return {sansTexte(raisonErreur(e)), e}; }

}  // namespace

const Branchements& branchements() {
  // Built once, on the first call; the language makes that initialisation safe across threads, and
  // the table is constant afterwards.
  static const Branchements b = [] {
    Branchements b;
    // Readers plug in here as they are built into the package.
    b.compose = [](const Source& ra, std::int64_t t, int l) {
      // branchements() is called here when a document is read, not while the table is being built:
      // entering it again during its own initialisation would be undefined. Going through the
      // table gives the compound-file router the document readers set below.
      return ouvrirEtRouterOLE<ole>(ra, t, l, &ouvrirOLE, branchements().documents);
    };
    b.documents.doc = &extraireDoc;
    b.documents.msg = &extraireMsg;
    b.documents.xls = &extraireXls;
    b.documents.ppt = &extrairePpt;
    b.ooxml = &extraireOOXML;
    b.odf = &extraireODF;
    b.pst = &extrairePST;
    b.pdf = &extrairePDF;
    return b;
  }();
  return b;
}

categorieFichier categorie(std::string_view ext) {
  for (const auto& e : kCategories)
    if (e.ext == ext) return e.cat;
  return catInconnue;
}

bool sembleHTML(std::span<const std::uint8_t> tete) {
  std::string_view s = vue(tete);
  // Blanks and byte order marks are stripped in whatever order they come, so a mark followed by a
  // line break and "<HTML" is still recognised.
  for (;;) {
    if (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
    else if (s.starts_with("\xef\xbb\xbf")) s.remove_prefix(3);
    else break;
  }
  // The lower-case copy needs a name of its own, because `b` is only a view into it.
  const std::string bas = minuscules(s);
  const std::string_view b = bas;
  // The tags must open the text, while the Office namespace may stand anywhere in the head.
  // "<?xml" counts too, so an XML document saved under an Office 97 extension goes to the HTML
  // reader.
  return b.starts_with("<!doctype html") || b.starts_with("<html") || b.starts_with("<table") ||
         b.starts_with("<?xml") || b.find("urn:schemas-microsoft-com:office") != std::string_view::npos;
}

model::Extrait extraireOLE(const Source& ra, std::int64_t taille, int limite) {
  return appeler(branchements().compose, ra, taille, limite);
}

model::Extrait aiguiller(const Source& ra, std::int64_t taille, std::string_view ext,
                         std::span<const std::uint8_t> tete, int limite) {
  return aiguiller(branchements(), ra, taille, ext, tete, limite);
}

// The content outranks the name: PDF, RTF and "!BDN" signatures are tested before the extension is
// looked at, so a PDF named .docx still goes to the PDF reader. After that the extension's
// category decides, with the ZIP and compound signatures choosing the reader inside it. An unknown
// extension leaves the switch and is judged by content alone.
model::Extrait aiguiller(const Branchements& b, const Source& ra, std::int64_t taille, std::string_view ext,
                         std::span<const std::uint8_t> tete, int limite) {
  const bool zip = estZIP(tete), compose = estCompose(tete);
  auto ole = [&] { return appeler(b.compose, ra, taille, limite); };
  // Searched through the whole head and not just at its start, so bytes placed before the PDF
  // header do not hide it.
  if (vue(tete).find("%PDF-") != std::string_view::npos) return appeler(b.pdf, ra, taille, limite);
  if (commencePar(tete, "{\\rtf")) return extraireTexte(ra, taille, ".rtf", limite);
  if (commencePar(tete, "!BDN")) return appeler(b.pst, ra, taille, limite);
  switch (categorie(ext)) {
    case catTexte:
      return extraireTexte(ra, taille, ext, limite);
    case catOOXML:
      // An OOXML name over a compound file is not taken as damage: a password-protected document
      // is stored that way.
      if (compose) return ole();
      if (zip) return appeler(b.ooxml, ra, taille, ext, limite);
      return sansTexte(kCorrompu);
    case catPDF:
      // A PDF was already dispatched above, so a .pdf that gets here has no "%PDF-" in its head.
      return sansTexte(kCorrompu);
    case catOffice97:
      if (compose) return ole();
      if (zip) {
        // Tested before OOXML because both are ZIP packages and the ZIP signature alone cannot
        // separate them.
        if (estODF(tete)) return appeler(b.odf, ra, taille, limite);
        return appeler(b.ooxml, ra, taille, moderniser(ext), limite);
      }
      // These three tests go from the most specific to the least: a MIME message and an HTML page
      // may both look like text, so the plain text test has to come last.
      if (commencePar(tete, "MIME-Version:")) return sansTexte(kFormat);
      if (sembleHTML(tete)) return extraireTexte(ra, taille, ".html", limite);
      if (semblerTexte(tete)) return extraireTexte(ra, taille, ".txt", limite);
      return sansTexte(kAncien);
    case catImage:
      return sansTexte(ext == ".tif" || ext == ".tiff" ? kScan : kImage);
    case catVideo:
      return sansTexte(kVideo);
    case catSon:
      return sansTexte(kSon);
    case catProgramme:
      return sansTexte(kProgramme);
    case catArchive:
      return sansTexte(kArchive);
    case catBase:
      return sansTexte(kBase);
    case catODF:
      if (zip) return appeler(b.odf, ra, taille, limite);
      return sansTexte(kCorrompu);
    case catInconnue:
      break;
  }
  // Without a known extension, a ZIP that is not OpenDocument is reported as an archive, even if
  // it holds an OOXML document.
  if (zip) return estODF(tete) ? appeler(b.odf, ra, taille, limite) : sansTexte(kArchive);
  if (compose) return ole();
  if (semblerTexte(tete)) return extraireTexte(ra, taille, ".txt", limite);
  return sansTexte(kBinaire);
}

model::Extrait sousFilet(const Source& ra, std::int64_t taille, std::string_view ext,
                         std::span<const std::uint8_t> tete, int limite) {
  // A reader may throw on bad data without further care: the exception becomes a result for this
  // one file and does not reach the caller.
  try {
    return aiguiller(ra, taille, ext, tete, limite);
  } catch (...) {
    // Any fault of a reader (out-of-range access, malformed data, memory) is a finding about the file.
    return sansTexte(kCorrompu);
  }
}

namespace {

Extraction extraire(const std::string& chemin, int limite, const std::string& racine, plateforme::Dossiers* dossiers) {
  if (limite <= 0) limite = kLimiteParDefaut;
  struct stat st {};
  // The type and size are settled before the file is opened. stat follows symbolic links, so a
  // link is judged by its target.
  if (::stat(chemin.c_str(), &st) != 0) return echecLecture(echecSysteme(errno, "stat " + chemin).error());
  if (S_ISDIR(st.st_mode)) return {sansTexte(kDossier), std::nullopt};
  // A FIFO, a socket or a device is never opened: reading it could block a worker.
  if (!S_ISREG(st.st_mode))
    return echecLecture(Erreur::systeme(EINVAL, "stat " + chemin + " : pas un fichier ordinaire"));
  // Answered without opening: an empty file has no head to dispatch on.
  if (st.st_size == 0) return {sansTexte(kVide), std::nullopt};

  auto fd = dossiers ? lecture::Ouvrir(chemin, racine, *dossiers) : lecture::Ouvrir(chemin, racine);
  if (!fd) return echecLecture(fd.error());
  std::array<std::uint8_t, kTete> tampon{};
  std::size_t lu = 0;
  while (lu < tampon.size()) {
    // pread may return fewer bytes than asked, hence the loop: after 200 bytes it asks for the
    // other 312 at offset 200. The explicit offset leaves the descriptor's own position alone.
    const ssize_t n = ::pread(fd->fd(), tampon.data() + lu, tampon.size() - lu, static_cast<off_t>(lu));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      return echecLecture(echecSysteme(errno, "read " + chemin).error());
    }
    // End of file, the normal exit for a file shorter than the buffer.
    if (n == 0) break;
    lu += static_cast<std::size_t>(n);
  }
  // Given just the descriptor's number, so `fd` has to stay in scope until the readers have
  // finished.
  const SourceFichier source(fd->fd(), st.st_size);
  // Only the `lu` bytes really read are passed on; the zeros left in the buffer would otherwise be
  // taken for content by the tests on the head. A reader's finding comes back without an Erreur,
  // unlike the failures to read above.
  return {sousFilet(source, st.st_size, texte::extensionDe(chemin), std::span(tampon).first(lu), limite), std::nullopt};
}

}  // namespace

Extraction Extraire(const std::string& chemin, int limite, const std::string& racine) {
  return extraire(chemin, limite, racine, nullptr);
}

Extraction Extraire(const std::string& chemin, int limite, const std::string& racine, plateforme::Dossiers& dossiers) {
  return extraire(chemin, limite, racine, &dossiers);
}

}  // namespace sorvane::extract
